/*
 * Checks the chat side of the browser endpoint through its free functions, with no WebSocket
 * involved. The first tests cover plain conversions: settings to durations, a session subscription
 * to its protobuf result, and an event to shared frame bytes. The CancelWatchTest cases run timed
 * coroutines on a one-thread pool through StartOn, while the test thread blocks on the returned
 * future or on a subscription's channel.
 */
#include "protocol/pbws/browser_chat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>

#include "rt/runtime.h"
#include "session/internal/chat_access.h"

namespace bellwick::pbws {
namespace {

using namespace std::chrono_literals;

// Runs `task` on the pool and returns a future that becomes ready once it has finished. The
// coroutine shares ownership of the promise, so a test that returns early on a failed ASSERT does
// not destroy it under a running task.
std::future<void> StartOn(rt::IoPool& pool, boost::asio::awaitable<void> task) {
  auto p = std::make_shared<std::promise<void>>();
  auto f = p->get_future();
  // The lambda takes its state as parameters because those live in the coroutine frame; captures
  // would die with the temporary lambda at the end of this statement.
  rt::Spawn(
      pool.Executor(),
      [](boost::asio::awaitable<void> t,
         std::shared_ptr<std::promise<void>> out) -> boost::asio::awaitable<void> {
        co_await std::move(t);
        out->set_value();
      }(std::move(task), p),
      "test task");
  return f;
}

TEST(BrowserChatSettings, FallbacksAndWatchWindow) {
  EXPECT_EQ(chatPrepareTimeout(nullptr), 2s);
  EXPECT_EQ(chatCommandWatchWindow(nullptr), 15s);
  ServerSettings c;
  // The watch window is the start time-out plus the render time-out: 1 s + the 10 s fallback = 11
  // s. The prepare time-out does not enter the sum.
  c.ChatPrepareTimeout = 250ms;
  c.ChatStartTimeout = 1s;
  c.ChatRenderStartTimeout = -1s;  // falls back to 10 s
  EXPECT_EQ(chatPrepareTimeout(&c), 250ms);
  EXPECT_EQ(chatCommandWatchWindow(&c), 11s);
}

TEST(BrowserChatConversions, SubscribeResultKeepsRunFieldsOnly) {
  session::ConversationSubscription sub;
  sub.AgentID = "agent-1";
  sub.ConversationID = "c1";
  sub.StreamEpoch = "epoch";
  sub.LatestSeq = 7;
  sub.Reset = true;
  sub.Activity = session::RunActivity{.ConversationID = "c1",
                                      .AgentID = "agent-1",
                                      .RunID = "run-1",
                                      .ClientRequestID = "req",
                                      .State = "running",
                                      .ToolStatus = "tool",
                                      .ToolStatusIsCompaction = true,
                                      .StartedSeq = 3,
                                      .Workdir = "/w",
                                      .UpdatedAt = session::WallTime(1'700'000'000'123ms)};
  sub.Snapshot =
      session::RunSnapshot{.RunID = "run-1", .Revision = 2, .EntriesJSON = "[]", .AsOfSeq = 6};
  auto good = std::make_shared<session::ConversationEvent>();
  good->Seq = 6;
  good->PayloadJSON = R"({"seq":6,"type":"token"})";
  auto bad = std::make_shared<session::ConversationEvent>();  // did not encode
  bad->Seq = 7;
  // Only `good` has a payload, so the result carries one of the two events, while latest_seq still
  // reports 7, the seq of the one left out.
  sub.Events = {good, bad};

  gw::ChatSubscribeResult r = chatSubscribeResult(sub);
  EXPECT_EQ(r.conversation_id(), "c1");
  EXPECT_EQ(r.stream_epoch(), "epoch");
  EXPECT_EQ(r.latest_seq(), 7);
  EXPECT_TRUE(r.reset());
  ASSERT_TRUE(r.has_activity());
  EXPECT_EQ(r.activity().run_id(), "run-1");
  EXPECT_EQ(r.activity().state(), "running");
  EXPECT_EQ(r.activity().started_seq(), 3);
  EXPECT_EQ(r.activity().updated_at_ms(), 1'700'000'000'123);
  EXPECT_TRUE(r.activity().tool_status_is_compaction());
  EXPECT_EQ(r.activity().client_request_id(), "req");
  // The source activity sets all three of these fields, so empty strings here show that the
  // conversion drops them; the conversation id is carried by the result itself.
  EXPECT_EQ(r.activity().conversation_id(), "");
  EXPECT_EQ(r.activity().workdir(), "");
  EXPECT_EQ(r.activity().agent_id(), "");
  ASSERT_TRUE(r.has_snapshot());
  EXPECT_EQ(r.snapshot().revision(), 2);
  EXPECT_EQ(r.snapshot().as_of_seq(), 6);
  ASSERT_EQ(r.events_json_size(), 1);
  EXPECT_EQ(r.events_json(0), good->PayloadJSON);

  session::ConversationSubscription empty;
  gw::ChatSubscribeResult e = chatSubscribeResult(empty);
  EXPECT_FALSE(e.has_activity());
  EXPECT_FALSE(e.has_snapshot());
}

// The shared chat_event frame is byte for byte the frame each forwarder
// used to build, and one encoding serves every follower of the stream.
TEST(BrowserChatConversions, ChatEventFrameIsEncodedOnceWithTheSameBytes) {
  auto ev = std::make_shared<session::ConversationEvent>();
  ev->Seq = 42;
  ev->PayloadJSON = R"({"conversation_id":"c1","seq":42,"type":"token"})";
  gw::WebServerFrame want;
  want.set_agent_id("agent-1");
  want.mutable_chat_event()->set_conversation_id("c1");
  want.mutable_chat_event()->set_seq(42);
  want.mutable_chat_event()->set_payload_json(ev->PayloadJSON);

  rt::Error err;
  wscore::Bytes b = chatEventFrame("agent-1", "c1", *ev, err);
  ASSERT_FALSE(err);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, want.SerializeAsString());

  const std::string key = session::agentScopedKey("agent-1", "c1");
  int encoded = 0;
  auto encode = [&] {
    ++encoded;
    return chatEventFrame("agent-1", "c1", *ev, err);
  };
  wscore::Bytes first = ev->BrowserFrame.GetOrMake(key, encode);
  wscore::Bytes second = ev->BrowserFrame.GetOrMake(key, encode);
  // Compares the shared pointers, not the text: both calls must hand out the same buffer, and the
  // counter confirms a single encoding.
  EXPECT_EQ(first, second);
  EXPECT_EQ(encoded, 1);
  EXPECT_EQ(*first, *b);
}

class CancelWatchTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The pool is stopped and joined before the members are destroyed, so no pool thread still
    // runs a coroutine that uses manager_ when it goes away.
    pool_.Stop();
    pool_.Join();
  }
  // Makes `run` the current, started run of the conversation.
  void StartRun(const std::string& conv, const std::string& run) {
    session::internal::ChatAccess::Store(manager_->Chat())
        .WithLock([&](session::conversationStreamStore& s) {
          auto* st = s.streamLocked("agent-1", conv, s.now());
          s.runStartedLocked(*st, run, "", s.now());
        });
  }
  rt::IoPool pool_{1};
  // Uses the pool's executor, so pool_ must stay declared above it: members are built in
  // declaration order and destroyed in reverse.
  session::ManagerPtr manager_ = session::NewManager(pool_.Executor());
};

TEST_F(CancelWatchTest, UnconfirmedCancelFinishesWithCancelTimeout) {
  StartRun("c1", "run-1");
  auto sub = manager_->Chat().SubscribeConversationStream("agent-1", "c1", 0, "");
  ASSERT_TRUE(sub);
  const auto begin = std::chrono::steady_clock::now();
  auto done = StartOn(pool_, watchChatCancel(manager_, "agent-1", "run-1", 30ms));
  auto ev = sub->EventCh->RecvBlocking(10s);
  ASSERT_TRUE(ev.ok());
  // Other events may arrive first. Each receive has its own 10 s limit, so a silent channel fails
  // the test instead of hanging it.
  while ((*ev.item)->Type != "run_finished") {
    ev = sub->EventCh->RecvBlocking(10s);
    ASSERT_TRUE(ev.ok());
  }
  // `begin` was read before the watch started, so the measured time can only exceed the real wait,
  // never fall short of it.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 30ms);
  const auto& p = (*ev.item)->ParsedPayload();
  EXPECT_EQ(p["status"], "cancelled");
  EXPECT_EQ(p["error_code"], "cancel_timeout");
  EXPECT_EQ(p["message"], "The desktop runtime did not confirm the cancellation in time.");
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  sub->Cleanup();
}

TEST_F(CancelWatchTest, RunFinishedByTheAgentIsLeftAlone) {
  StartRun("c2", "run-2");
  manager_->Chat().ForceFinishRun("agent-1", "run-2", "completed", "", "");
  auto sub = manager_->Chat().SubscribeConversationStream("agent-1", "c2", 0, "");
  ASSERT_TRUE(sub);
  // The run is already finished here; an unchanged LatestSeq after the watch has ended shows that
  // it added no event.
  const int64_t before = sub->LatestSeq;
  auto done = StartOn(pool_, watchChatCancel(manager_, "agent-1", "run-2", 1ms));
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto again = manager_->Chat().SubscribeConversationStream("agent-1", "c2", 0, "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->LatestSeq, before);
  EXPECT_EQ(again->Events.back()->ParsedPayload().at("status"), "completed");
  sub->Cleanup();
  again->Cleanup();
}

TEST_F(CancelWatchTest, DedupeWatchStopsAfterTheWindow) {
  ServerSettings c;
  c.ChatStartTimeout = 10ms;
  c.ChatRenderStartTimeout = 20ms;
  // Atomic because the pool thread increments it and the test thread reads it; shared so that the
  // callback keeps it alive.
  auto stops = std::make_shared<std::atomic<int>>(0);
  const auto begin = std::chrono::steady_clock::now();
  auto done = StartOn(pool_, cleanupChatCommandWatchAfter(&c, [stops] { stops->fetch_add(1); }));
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // 10 ms + 20 ms = 30 ms. Only the lower bound is checked, since a timer may fire late.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 30ms);
  EXPECT_EQ(stops->load(), 1);
}

}  // namespace
}  // namespace bellwick::pbws
