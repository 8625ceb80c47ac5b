// The mesh agent when NATS or its JetStream state fails under it: calls made
// while the connection is down are refused before anything is sent (and
// never go out after the reconnection), and a mailbox backlog is handled in
// full when its agent starts.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "mesh/agent.h"
#include "mesh/internal/test_mesh.h"
#include "mesh/nats.h"

namespace bellwick::mesh {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

using internal::Eventually;
using internal::IdentityFor;
using internal::QuickConfig;

class MeshNatsFaultsTest : public internal::MeshNatsTest {};

// What a peer ran, by the "n" of each input: on its inbox and from its mailbox.
struct ranLog {
  std::mutex mu;
  std::vector<std::string> inbox, mailbox;
  void add(std::vector<std::string>& to, const json& in) {
    std::lock_guard lk(mu);
    to.push_back(in.value("n", ""));
  }
  std::vector<std::string> of(const std::vector<std::string>& v) {
    std::lock_guard lk(mu);
    return v;
  }
};

TEST_F(MeshNatsFaultsTest, CallsWhileNatsIsDownFailAtOnceAndAreNeverSentLater) {
  Config cb = QuickConfig(nats.url(), "b");
  cb.MailboxEnabled = true;
  Config ca = cb;
  ca.AgentID = ca.Name = "a";
  ranLog ran;
  auto b = NewAgent(IdentityFor("b"), cb);
  b->RegisterSkill("work", [&](rt::ContextPtr, const json& in, const RequestMeta&) -> rt::Result<ojson> {
    ran.add(ran.inbox, in);
    return ojson{{"done", true}};
  });
  b->RegisterSkill("note", [&](rt::ContextPtr, const json& in, const RequestMeta&) -> rt::Result<ojson> {
    ran.add(ran.mailbox, in);
    return ojson{{"seen", true}};
  });
  auto a = NewAgent(IdentityFor("a"), ca);
  ASSERT_FALSE(a->Start(rt::Background()));
  ASSERT_FALSE(b->Start(rt::Background()));

  nats.Kill();
  ASSERT_TRUE(Eventually([&] { return !a->Connected(); }));
  std::vector<std::future<rt::Error>> calls;
  for (int i = 0; i < 5; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      return a->Dispatch("b", "work", json{{"n", "ghost" + std::to_string(i)}}, 2s).err;
    }));
    calls.push_back(std::async(std::launch::async, [&, i] {
      rt::Result<uint64_t> seq = a->SendMailboxMessage("b", "note", json{{"n", "ghost" + std::to_string(i)}}, "");
      return seq ? rt::Error{} : seq.error();
    }));
  }
  for (auto& c : calls) {
    rt::Error err = c.get();
    EXPECT_TRUE(rt::Is(err, ErrNotConnected)) << (err ? err.Message() : "no failure");
  }

  ASSERT_TRUE(nats.Restart()) << nats.failure();
  ASSERT_TRUE(Eventually([&] { return a->Connected() && b->Connected(); }));
  ASSERT_TRUE(Eventually([&] { return b->MailboxStatus()["running"].get<bool>(); }));
  // A call made now goes out after anything the client held back, and is
  // handled after it: once it is seen, a ghost would have been seen too.
  ASSERT_TRUE(Eventually([&] { return !a->Dispatch("b", "work", json{{"n", "live"}}, 2s).err; }));
  ASSERT_TRUE(Eventually([&] { return a->SendMailboxMessage("b", "note", json{{"n", "live"}}, "").ok(); }));
  ASSERT_TRUE(Eventually([&] { return !ran.of(ran.mailbox).empty(); }));
  for (const std::string& n : ran.of(ran.inbox)) EXPECT_EQ(n, "live");
  EXPECT_EQ(ran.of(ran.mailbox), std::vector<std::string>{"live"});
  a->Stop();
  b->Stop();
}

TEST_F(MeshNatsFaultsTest, AMailboxBacklogIsHandledInFullAtStart) {
  Config cb = QuickConfig(nats.url(), "b");
  cb.MailboxEnabled = true;
  Config ca = cb;
  ca.AgentID = ca.Name = "a";
  auto a = NewAgent(IdentityFor("a"), ca);
  ASSERT_FALSE(a->Start(rt::Background()));
  // More than a sender's burst waits while b is away.
  constexpr int kWaiting = 300;
  ASSERT_GT(kWaiting, ca.RateLimit.Burst);
  for (int i = 0; i < kWaiting; ++i) {
    ASSERT_TRUE(a->SendMailboxMessage("b", "note", json{{"i", i}}, "")) << i;
  }
  std::atomic<int> handled{0};
  auto b = NewAgent(IdentityFor("b"), cb);
  b->RegisterSkill("note", [&](rt::ContextPtr, const json&, const RequestMeta&) -> rt::Result<ojson> {
    ++handled;
    return ojson{{"seen", true}};
  });
  internal::LogCapture logs;
  ASSERT_FALSE(b->Start(rt::Background()));
  auto conn = *natsx::Connect(nats.url(), {});
  auto js = *conn->NewJetStream();
  ASSERT_TRUE(Eventually([&] {
    auto c = js->GetConsumer(cb.MailboxStream, mailboxDurableName("b"));
    return c.ok() && c->pending == 0 && c->ackPending == 0;
  }));
  EXPECT_EQ(handled.load(), kWaiting);
  EXPECT_EQ(logs.Count("refusing mailbox message"), 0u);
  a->Stop();
  b->Stop();
}

}  // namespace
}  // namespace bellwick::mesh
