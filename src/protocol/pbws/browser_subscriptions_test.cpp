// The bounds on the subscriptions one browser connection holds, over real
// WebSockets on 127.0.0.1 with an in-process gateway (so that the session
// manager's state can be looked at).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "protocol/pbws/browser_conn.h"
#include "protocol/pbws/internal/inbound_pacer.h"
#include "protocol/pbws/internal/test_agent.h"
#include "protocol/pbws/internal/test_browser.h"
#include "protocol/pbws/internal/test_gateway.h"
#include "session/internal/chat_access.h"

namespace bellwick::pbws {
namespace {

using namespace std::chrono_literals;
namespace gw = ::bellwick::gateway::v2;
using testing::AgentHello;
using testing::Browser;
using testing::kGatewayToken;
using testing::TestAgent;
using testing::TestGateway;

// Sends requests one at a time and waits for each answer, so a test knows the outcome of one
// subscribe before it makes the next. The test framework builds a new fixture for each test, so
// the request numbers start again at "r1".
class SubscriptionLimits : public ::testing::Test {
 protected:
  // Sends one request for agent "agent-1" and returns its answer.
  std::optional<gw::WebServerFrame> Ask(Browser& b,
                                        const std::function<void(gw::WebClientFrame&)>& fill) {
    gw::WebClientFrame f;
    // A fresh number per request keeps an earlier answer from being taken for this one, as answers
    // are looked up by id.
    f.set_request_id("r" + std::to_string(++next_));
    f.set_agent_id("agent-1");
    fill(f);
    // The tests send one request per subscription up to the bound, so each send first waits for
    // the pacer.
    pacer_.Wait();
    if (!b.Send(f)) return std::nullopt;
    return b.Answer(f.request_id());
  }
  static std::string Describe(const std::optional<gw::WebServerFrame>& f) {
    return f ? f->ShortDebugString() : "no answer";
  }
  // The padding makes byte order agree with number order up to 9999: "/w0002" sorts before
  // "/w0010", whereas "/w10" would sort before "/w2". The workspace test relies on this when it
  // compares a pushed set with its own list.
  static std::string Name(const char* prefix, size_t i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%04zu", prefix, i);
    return buf;
  }

  internal::InboundPacer pacer_;
  int next_ = 0;
};

// The agent's next watch-set push: its directories.
std::vector<std::string> NextWatchSet(TestAgent& agent) {
  // Takes exactly one envelope off the agent's queue, so a caller has to read once per expected
  // push or a later read returns an older set.
  rt::Result<gw::GatewayEnvelope> env = agent.RecvNonPing();
  EXPECT_TRUE(env.ok() && env->has_workspace_watch())
      << (env ? env->ShortDebugString() : env.error().Message());
  // The check above is not fatal, so this return keeps a failed result from being dereferenced
  // below.
  if (!env.ok()) return {};
  return {env->workspace_watch().workdirs().begin(), env->workspace_watch().workdirs().end()};
}

TEST_F(SubscriptionLimits, WorkspaceSubscriptionsBeyondTheBoundAreRefusedAndChangeNothing) {
  TestGateway g;
  auto dialed = TestAgent::Dial(g.pool(), {.port = g.port()});
  ASSERT_TRUE(dialed.ok());
  std::unique_ptr<TestAgent> agent = std::move(*dialed);
  // This test needs a connected agent because the pushes are read at its end; the chat test does
  // without one.
  ASSERT_TRUE(agent->Hello(AgentHello("agent-1", kGatewayToken)).ok());
  agent->StartReading();
  Browser b(g);
  ASSERT_TRUE(b.SignIn());
  auto subscribe = [&](const std::string& dir) {
    return Ask(b,
               [&](gw::WebClientFrame& f) { f.mutable_workspace_subscribe()->set_workdir(dir); });
  };

  std::vector<std::string> dirs;
  for (size_t i = 0; i < kMaxWorkspaceSubscriptions; ++i) {
    dirs.push_back(Name("/w", i));
    auto a = subscribe(dirs.back());
    ASSERT_TRUE(a && a->has_ack()) << dirs.back() << ": " << Describe(a);
    // A push carries the whole set and not just the change, hence i + 1 directories after
    // subscribe number i. Reading it in each round leaves nothing queued when the refusal is
    // tried.
    ASSERT_EQ(NextWatchSet(*agent).size(), i + 1);
  }

  // One more: refused, and no push (the next one the agent gets is the
  // unsubscribe's, without the refused directory).
  auto refused = subscribe("/refused");
  ASSERT_TRUE(refused && refused->has_local_error()) << Describe(refused);
  EXPECT_EQ(refused->local_error().message(), "too many subscriptions");
  // A key already held still replaces its subscription at the bound.
  auto again = subscribe(dirs[0]);
  // The handler subscribes anew before it closes the older subscription of the key, so the
  // directory is never without a subscriber in between.
  EXPECT_TRUE(again && again->has_ack()) << Describe(again);

  auto gone = Ask(
      b, [&](gw::WebClientFrame& f) { f.mutable_workspace_unsubscribe()->set_workdir(dirs[1]); });
  ASSERT_TRUE(gone && gone->has_ack()) << Describe(gone);
  std::vector<std::string> want(dirs.begin(), dirs.end());
  want.erase(want.begin() + 1);
  // A push caused by the refusal or by the repeated dirs[0] would be read here instead, still
  // holding dirs[1], and the comparison would fail.
  EXPECT_EQ(NextWatchSet(*agent), want);

  // The place freed takes a new directory.
  auto now = subscribe("/refused");
  ASSERT_TRUE(now && now->has_ack()) << Describe(now);
  // Goes to the front because the set is expected in byte order and "/r" sorts before "/w".
  want.insert(want.begin(), "/refused");
  EXPECT_EQ(NextWatchSet(*agent), want);
}

TEST_F(SubscriptionLimits, ChatSubscriptionsBeyondTheBoundAreRefusedAndChangeNothing) {
  TestGateway g;
  Browser b(g);
  ASSERT_TRUE(b.SignIn());
  auto subscribe = [&](const std::string& conv) {
    return Ask(
        b, [&](gw::WebClientFrame& f) { f.mutable_chat_subscribe()->set_conversation_id(conv); });
  };
  auto streams = [&] {
    // The gateway runs in this same process, so the store is read under its lock.
    return session::internal::ChatAccess::Store(g.sm()->Chat())
        .WithLock([](session::conversationStreamStore& s) { return s.streams.size(); });
  };
  auto hasStream = [&](const std::string& conv) {
    // Looks up one conversation by name, since the count alone can't tell whose record was made.
    return session::internal::ChatAccess::Store(g.sm()->Chat())
        .WithLock([&](session::conversationStreamStore& s) {
          return s.findStreamLocked("agent-1", conv) != nullptr;
        });
  };

  std::vector<std::string> convs;
  for (size_t i = 0; i < kMaxChatSubscriptions; ++i) {
    convs.push_back(Name("conv-", i));
    auto a = subscribe(convs.back());
    ASSERT_TRUE(a && a->has_chat_subscribed()) << convs.back() << ": " << Describe(a);
  }
  // One record per accepted conversation; the same count is expected again after the refusal.
  EXPECT_EQ(streams(), kMaxChatSubscriptions);

  auto refused = subscribe("conv-refused");
  ASSERT_TRUE(refused && refused->has_local_error()) << Describe(refused);
  EXPECT_EQ(refused->local_error().message(), "too many subscriptions");
  EXPECT_FALSE(hasStream("conv-refused")) << "the refused subscribe made a stream record";
  EXPECT_EQ(streams(), kMaxChatSubscriptions);

  // A key already held still replaces its subscription at the bound.
  auto again = subscribe(convs[0]);
  EXPECT_TRUE(again && again->has_chat_subscribed()) << Describe(again);
  // Unsubscribing frees a place for a new conversation.
  auto gone = Ask(b, [&](gw::WebClientFrame& f) {
    f.mutable_chat_unsubscribe()->set_conversation_id(convs[1]);
  });
  ASSERT_TRUE(gone && gone->has_ack()) << Describe(gone);
  auto now = subscribe("conv-refused");
  EXPECT_TRUE(now && now->has_chat_subscribed()) << Describe(now);
  // Finding the record now also shows that the earlier lookup used the right key, so its miss came
  // from the refusal.
  EXPECT_TRUE(hasStream("conv-refused"));
}

}  // namespace
}  // namespace bellwick::pbws
