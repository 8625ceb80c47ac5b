// The durable mailbox's redelivery: a retryable handler failure is offered
// again (the server is asked to wait 5 s), a permanent one is terminated for
// good.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "mesh/agent.h"
#include "mesh/internal/test_mesh.h"
#include "mesh/nats.h"

namespace bellwick::mesh {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

class MeshMailboxTest : public internal::MeshNatsTest {};

// Mailbox support is switched on in the one Config that both agents share: ca is copied from cfg
// after the flag is set. Agent b only handles and agent a only sends, so the log lines checked
// below all name a as the sender.
TEST_F(MeshMailboxTest, RetryableFailuresComeBackAfterTheDelayAndPermanentOnesEnd) {
  Config cfg = internal::QuickConfig(nats.url(), "b");
  cfg.MailboxEnabled = true;
  auto b = NewAgent(internal::IdentityFor("b"), cfg);
  // The handler and the polling lambda run on different threads, so flaky is read and written
  // under this lock.
  std::mutex mu;
  std::vector<SteadyClock::time_point> flaky;
  std::atomic<int> bad{0};
  b->RegisterSkill("flaky",
                   [&](rt::ContextPtr, const json&, const RequestMeta&) -> rt::Result<ojson> {
                     std::lock_guard lk(mu);
                     flaky.push_back(SteadyClock::now());
                     // The time is pushed before the check, so size 1 means the first delivery: it
                     // fails with 4002, and the second, at size 2, succeeds.
                     if (flaky.size() == 1) return codedError(4002, "slow down");
                     return ojson{{"ok", true}};
                   });
  b->RegisterSkill("bad",
                   [&](rt::ContextPtr, const json&, const RequestMeta&) -> rt::Result<ojson> {
                     ++bad;
                     return codedError(2001, "never valid");
                   });
  // Capturing begins before either agent starts, so no delivery can be logged unseen.
  internal::LogCapture logs;
  ASSERT_FALSE(b->Start(rt::Background()));
  Config ca = cfg;
  ca.AgentID = ca.Name = "a";
  auto a = NewAgent(internal::IdentityFor("a"), ca);
  ASSERT_FALSE(a->Start(rt::Background()));
  ASSERT_TRUE(a->SendMailboxMessage("b", "bad", nullptr, "t1").ok());
  ASSERT_TRUE(a->SendMailboxMessage("b", "flaky", json{{"n", 1}}, "t2").ok());

  ASSERT_TRUE(internal::Eventually([&] {
    std::lock_guard lk(mu);
    return flaky.size() == 2;
  }));
  auto conn = *natsx::Connect(nats.url(), {});
  auto js = *conn->NewJetStream();
  // The second flaky call is counted on entry, before its message is settled. Polling until
  // nothing is undelivered (pending) or unacknowledged (ackPending) makes the counts below final.
  EXPECT_TRUE(internal::Eventually([&] {
    auto c = js->GetConsumer("MESH_AGENT_MAILBOX", mailboxDurableName("b"));
    return c.ok() && c->pending == 0 && c->ackPending == 0;
  })) << "nothing waits for a redelivery";
  // The consumer has drained by now, so a count of 1 shows that the 2001 failure was not offered
  // again.
  EXPECT_EQ(bad.load(), 1);
  std::vector<std::string> retried = logs.With("mailbox delivery will be retried");
  ASSERT_EQ(retried.size(), 1u);
  EXPECT_NE(retried[0].find("from=a skill=flaky code=4002 reason=\"slow down\" retryIn=5s"),
            std::string::npos)
      << retried[0];
  std::vector<std::string> dropped =
      logs.With("discarding mailbox message after a permanent failure");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_NE(dropped[0].find("from=a skill=bad code=2001 reason=\"never valid\""), std::string::npos)
      << dropped[0];
  std::vector<std::string> handled = logs.With("mailbox message handled");
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_NE(
      handled[0].find("from=a skill=flaky taskId=t2 verified=true output=\"{\\\"ok\\\":true}\""),
      std::string::npos)
      << handled[0];
  a->Stop();
  // b is declared before mu, flaky and bad, so it is destroyed after them. Stopping it here
  // happens while the variables its handlers capture by reference still exist.
  b->Stop();
}

}  // namespace
}  // namespace bellwick::mesh
