#include "session/chat_activity.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "session/conv_store.h"
#include "session/internal/chat_access.h"
#include "session/internal/chat_test_support.h"
#include "session/manager.h"

namespace bellwick::session {
namespace {

using namespace std::chrono_literals;
using testing::DrainNow;
using testing::StoreTest;
using testing::UserMessage;

// ---- Chat activity ------------------------------------------------------------------

class ChatActivityTest : public StoreTest {};

TEST_F(ChatActivityTest, NewFollowerGetsEveryCurrentRunThenRoomFor64) {
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    store_->StartChatCommand("agent-" + n, "run-" + n, "c" + n, "/w" + n, "cr-" + n,
                             {UserMessage("x")});
  }
  store_->StartChatCommand("agent-9", "run-9", "", "", "cr-9", {});  // pending: no conversation
  ChatActivitySubscription sub = store_->SubscribeChatActivity();
  EXPECT_EQ(sub.Queue->Capacity(), 3 + kChatActivityQueueExtra);
  auto initial = DrainNow(sub.Queue);
  ASSERT_EQ(initial.size(), 3u);
  std::set<std::string> agents;
  for (const auto& ev : initial) {
    EXPECT_TRUE(ev.Running);
    EXPECT_EQ(ev.State, "queued");
    EXPECT_EQ(ev.AgentID, "agent-" + ev.ConversationID.substr(1));
    EXPECT_EQ(ev.Workdir, "/w" + ev.ConversationID.substr(1));
    agents.insert(ev.AgentID);
  }
  EXPECT_EQ(agents.size(), 3u);

  // Not drained: the oldest go, never the newest.
  for (const auto& ev : initial) (void)sub.Queue->TrySend(ev);
  for (int i = 0; i < 65; ++i) {
    Advance(1ms);
    store_->MarkConversationCancelling("agent-1", "c1", "");
  }
  auto got = DrainNow(sub.Queue);
  ASSERT_EQ(got.size(), 3 + kChatActivityQueueExtra);
  EXPECT_EQ(got.front().ConversationID, initial[1].ConversationID);  // the first one was dropped
  EXPECT_EQ(got.back().State, "cancelling");
  EXPECT_EQ(got.back().UpdatedAt, Now());
}

TEST_F(ChatActivityTest, EveryRunTransitionIsPublished) {
  ChatActivitySubscription sub = store_->SubscribeChatActivity();
  EXPECT_TRUE(DrainNow(sub.Queue).empty());
  store_->StartChatCommand("agent-1", "run-1", "c1", "/stream", "cr-1", {UserMessage("x")});
  store_->WithLock([&](conversationStreamStore& s) {
    conversationStream& st = *s.findStreamLocked("agent-1", "c1");
    s.runStartedLocked(st, "run-1", "", Now());
    st.activity->Workdir = "/run";  // a run's own workdir wins
  });
  store_->MarkConversationCancelling("agent-1", "c1", "run-1");
  store_->ForceFinishRun("agent-1", "run-1", "cancelled", "", "");

  auto got = DrainNow(sub.Queue);
  ASSERT_EQ(got.size(), 4u);
  const WallTime t = Now();
  EXPECT_EQ(got[0], (ConversationActivityEvent{"c1", "agent-1", "run-1", "cr-1", true, "queued",
                                               "/stream", t}));
  EXPECT_EQ(got[1].State, "running");
  EXPECT_EQ(got[2], (ConversationActivityEvent{"c1", "agent-1", "run-1", "cr-1", true, "cancelling",
                                               "/run", t}));
  EXPECT_EQ(got[3], (ConversationActivityEvent{"c1", "agent-1", "", "", false, "", "/stream", t}));
}

TEST_F(ChatActivityTest, CancelRemovesTheFollowerWithoutClosingItsQueue) {
  ChatActivitySubscription sub = store_->SubscribeChatActivity();
  EXPECT_EQ(store_->activityHub->SubscriberCount(), 1u);
  sub.Cancel();
  sub.Cancel();
  EXPECT_EQ(store_->activityHub->SubscriberCount(), 0u);
  EXPECT_FALSE(sub.Queue->Closed());
  store_->StartChatCommand("agent-1", "run-1", "c1", "", "cr-1", {});
  EXPECT_TRUE(DrainNow(sub.Queue).empty());
}

// ---- Chat queue ---------------------------------------------------------------------

class ChatQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = std::make_unique<rt::IoPool>(2);
    m_ = NewManager(pool_->Executor(), ManagerOptions{{}, clock_.Fn()});
  }
  void TearDown() override {
    m_.reset();
    pool_.reset();
  }
  AgentSessionPtr Connect(const std::string& agent) {
    auto s = testing::MakeSession(agent, "sess-" + std::to_string(++sessions_));
    EXPECT_TRUE(m_->setSession(s, nullptr, true));
    return s;
  }
  void Report(const std::string& agent, const std::string& conv, uint64_t revision,
              const std::string& snapshot = "{}") {
    auto ev = std::make_shared<v2::ChatQueueEvent>();
    ev->set_conversation_id(conv);
    ev->set_revision(revision);
    ev->set_snapshot_json(snapshot);
    testing::RunVoid(*pool_, m_->Chat().BroadcastChatQueueEvent(agent, ev));
  }
  // The agent's stored records (a copy; empty when it has none).
  std::map<std::string, chatQueueHub::record> Records(const std::string& agent) {
    chatQueueHub& hub = internal::ChatAccess::Queue(m_->Chat());
    std::lock_guard<std::mutex> lock(hub.chatQueueMu);
    auto it = hub.records.find(agent);
    if (it == hub.records.end()) return {};
    return it->second.byConversation;
  }
  std::optional<uint64_t> Stored(const std::string& agent, const std::string& conv) {
    auto records = Records(agent);
    auto it = records.find(conv);
    if (it == records.end()) return std::nullopt;
    return it->second.event->revision();
  }
  std::vector<std::string> Received(const Subscription<ChatQueueEventRef>& sub) {
    std::vector<std::string> out;
    for (const auto& t : DrainNow(sub.Queue))
      out.push_back(t.AgentID + "/" + t.Event->conversation_id() + "@" +
                    std::to_string(t.Event->revision()));
    return out;
  }

  testing::ManualClock clock_;
  std::unique_ptr<rt::IoPool> pool_;
  ManagerPtr m_;
  int sessions_ = 0;
};

TEST_F(ChatQueueTest, OlderRevisionsOfTheSameSessionAreDropped) {
  Connect("agent-1");
  auto sub = m_->Chat().SubscribeChatQueueEvents();
  Report("agent-1", " c1 ", 6);
  Report("agent-1", "c1", 4);  // older: neither stored nor sent
  Report("agent-1", "c1", 0);  // 0 after a non-zero revision: dropped too
  Report("agent-1", "c1", 6);  // equal: replaces
  EXPECT_EQ(Received(sub), (std::vector<std::string>{"agent-1/c1@6", "agent-1/c1@6"}));
  EXPECT_EQ(Stored("agent-1", "c1"), 6u);

  Connect("agent-1");  // a new session: any revision replaces
  Report("agent-1", "c1", 1);
  EXPECT_EQ(Stored("agent-1", "c1"), 1u);

  Report("agent-1", "c2", 0);
  Report("agent-1", "c2", 0);  // a stored 0 is replaced by a 0
  Report("agent-1", "c2", 3);
  Report("agent-1", "", 7);  // no conversation: forwarded, not stored
  EXPECT_EQ(Received(sub), (std::vector<std::string>{"agent-1/c1@1", "agent-1/c2@0", "agent-1/c2@0",
                                                     "agent-1/c2@3", "agent-1/@7"}));
  EXPECT_EQ(Stored("agent-1", "c2"), 3u);
  EXPECT_FALSE(Stored("agent-1", ""));

  Report(" ", "c1", 1);  // no agent: nothing
  EXPECT_TRUE(Received(sub).empty());
}

TEST_F(ChatQueueTest, NewFollowerGetsTheStoredReportsSortedAlsoOfOfflineAgents) {
  Report("agent-b", "c2", 1);  // agent-b never connects
  Report("agent-b", "c1", 1, R"({"items":[]})");
  Report("agent-a", "c9", 2);
  auto s = Connect("agent-c");
  Report("agent-c", "c0", 5);
  m_->ClearSession(s);

  auto sub = m_->Chat().SubscribeChatQueueEvents();
  EXPECT_EQ(sub.Queue->Capacity(), 4 + kChatQueueQueueExtra);
  auto got = DrainNow(sub.Queue);
  std::vector<std::string> order;
  for (const auto& t : got) order.push_back(t.AgentID + "/" + t.Event->conversation_id());
  EXPECT_EQ(order,
            (std::vector<std::string>{"agent-a/c9", "agent-b/c1", "agent-b/c2", "agent-c/c0"}));
  EXPECT_EQ(got[1].Event->snapshot_json(), R"({"items":[]})");
  // The stored record itself, shared read-only: a replay copies nothing.
  EXPECT_EQ(got[1].Event.get(), Records("agent-b").at("c1").event.get());
}

TEST_F(ChatQueueTest, FullFollowerMissesTheReportAfter50msAndOthersGetIt) {
  auto stuck = m_->Chat().SubscribeChatQueueEvents();
  for (size_t i = 0; i < kChatQueueQueueExtra; ++i) Report("agent-1", "", i);
  auto fresh = m_->Chat().SubscribeChatQueueEvents();

  const auto started = std::chrono::steady_clock::now();
  Report("agent-1", "", 999);
  EXPECT_GE(std::chrono::steady_clock::now() - started, kChatQueueSendWait);
  EXPECT_EQ(stuck.Queue->Size(), kChatQueueQueueExtra);
  EXPECT_EQ(Received(fresh), std::vector<std::string>{"agent-1/@999"});
  // Every follower shares the one stored event.
  stuck.Cancel();
  auto a = m_->Chat().SubscribeChatQueueEvents();
  auto b = m_->Chat().SubscribeChatQueueEvents();
  Report("agent-1", "c1", 1);
  auto ea = DrainNow(a.Queue), eb = DrainNow(b.Queue);
  ASSERT_EQ(ea.size(), 1u);
  ASSERT_EQ(eb.size(), 1u);
  EXPECT_EQ(ea[0].Event.get(), eb[0].Event.get());
}

// A follower that missed a report for a full queue is not waited on again
// until it has room (internal/lagging.h); its first report after it read
// something reaches it, and the other followers get every report meanwhile.
TEST_F(ChatQueueTest, AFollowerThatMissedReportsGetsTheFirstOneOnceItHasRoom) {
  auto stuck = m_->Chat().SubscribeChatQueueEvents();
  for (size_t i = 0; i < kChatQueueQueueExtra; ++i) Report("agent-1", "", i);
  auto reading = m_->Chat().SubscribeChatQueueEvents();
  for (uint64_t rev = 1; rev <= 20; ++rev) Report("agent-1", "c1", rev);
  EXPECT_EQ(Received(reading).size(), 20u);
  EXPECT_EQ(stuck.Queue->Size(), kChatQueueQueueExtra);

  ASSERT_TRUE(stuck.Queue->TryRecv());  // the browser takes one
  Report("agent-1", "c1", 21);
  Report("agent-1", "c1", 22);  // full again: missed
  std::vector<std::string> got = Received(stuck);
  ASSERT_EQ(got.size(), kChatQueueQueueExtra);
  EXPECT_EQ(got.back(), "agent-1/c1@21");
  EXPECT_EQ(Received(reading), (std::vector<std::string>{"agent-1/c1@21", "agent-1/c1@22"}));
}

TEST_F(ChatQueueTest, CancelRemovesTheFollower) {
  auto sub = m_->Chat().SubscribeChatQueueEvents();
  sub.Cancel();
  sub.Cancel();
  Report("agent-1", "c1", 1);
  EXPECT_TRUE(DrainNow(sub.Queue).empty());
  EXPECT_FALSE(sub.Queue->Closed());
}

TEST_F(ChatQueueTest, SessionEpochAndKnownAgents) {
  EXPECT_EQ(internal::RegistryView(*m_).SessionEpoch("agent-1"), 0u);
  auto s = Connect("agent-1");
  EXPECT_EQ(internal::RegistryView(*m_).SessionEpoch(" agent-1 "), 1u);
  Connect("agent-1");
  EXPECT_EQ(internal::RegistryView(*m_).SessionEpoch("agent-1"), 2u);
  Connect("agent-0");
  m_->entryOrCreate("agent-2");
  EXPECT_EQ(internal::RegistryView(*m_).KnownAgentIDs(),
            (std::vector<std::string>{"agent-0", "agent-1", "agent-2"}));
  EXPECT_EQ(internal::RegistryView(*m_).SessionEpoch("agent-2"), 0u);
}

// The manager wires the chat families into dispatch itself.
TEST_F(ChatQueueTest, DispatchReachesTheChatQueueAndTheRunReportCheck) {
  auto s = Connect("agent-1");
  auto sub = m_->Chat().SubscribeChatQueueEvents();
  testing::RunVoid(*pool_,
                   m_->dispatchFromAgent(s, testing::Ag("", [](v2::AgentEnvelope& e) {
                                           e.mutable_chat_queue_event()->set_conversation_id("c1");
                                           e.mutable_chat_queue_event()->set_revision(2);
                                         })));
  EXPECT_EQ(Received(sub), std::vector<std::string>{"agent-1/c1@2"});

  auto conv = m_->Chat().SubscribeConversationStream("agent-1", "c1", 0, "");
  m_->Chat().StartChatCommand("agent-1", "run-1", "c1", "", "cr-1", {});
  internal::ChatAccess::Store(m_->Chat()).WithLock([&](conversationStreamStore& st) {
    st.runStartedLocked(*st.findStreamLocked("agent-1", "c1"), "run-1", "", clock_.Now());
  });
  clock_.Advance(16s);
  testing::RunVoid(*pool_, m_->dispatchFromAgent(s, testing::Ag("", [](v2::AgentEnvelope& e) {
                                                   e.mutable_runtime_status()->set_state("ready");
                                                 })));
  EXPECT_TRUE(m_->Chat().ActiveConversationActivities().empty());
  auto events = DrainNow(conv->EventCh);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()->ParsedPayload().at("error_code"), "desktop_run_lost");
  conv->Cleanup();
}

// ---- Chat queue bounds --------------------------------------------------------------

class ChatQueueBoundsTest : public ChatQueueTest {
 protected:
  // What the agent's stored records hold, counted from the records themselves.
  std::pair<size_t, int64_t> Held(const std::string& agent) {
    auto records = Records(agent);
    int64_t bytes = 0;
    for (const auto& [conv, rec] : records)
      bytes += static_cast<int64_t>(rec.event->ByteSizeLong());
    return {records.size(), bytes};
  }
};

// Floods of reports under new conversation ids stay within the agent's
// count and byte bounds, the oldest records going first; another agent's
// records are not touched, and the accounting matches what is held.
TEST_F(ChatQueueBoundsTest, FloodsStayWithinThePerAgentBounds) {
  Report("agent-2", "keep", 1, R"({"items":[1]})");
  const std::string mib(1 << 20, 'q');
  for (int i = 0; i < 150; ++i) {
    clock_.Advance(1ms);
    Report("agent-1", "big-" + std::to_string(i), 1, mib);
  }
  auto [records, bytes] = Held("agent-1");
  EXPECT_LE(bytes, kMaxChatQueueBytesPerAgent);
  EXPECT_EQ(records, 15u);  // 16 MiB holds 15 reports of 1 MiB and a few bytes
  EXPECT_TRUE(Stored("agent-1", "big-149"));
  EXPECT_FALSE(Stored("agent-1", "big-0"));
  EXPECT_EQ(m_->Chat().ChatQueueUsageOf("agent-1").bytes, bytes);
  EXPECT_EQ(m_->Chat().ChatQueueUsageOf("agent-1").records, records);

  for (size_t i = 0; i < kMaxChatQueueRecordsPerAgent + 50; ++i) {
    clock_.Advance(1ms);
    Report("agent-1", "small-" + std::to_string(i), 1);
  }
  EXPECT_EQ(Held("agent-1").first, kMaxChatQueueRecordsPerAgent);
  EXPECT_FALSE(Stored("agent-1", "big-149"));
  EXPECT_FALSE(Stored("agent-1", "small-49"));
  EXPECT_TRUE(Stored("agent-1", "small-50"));
  EXPECT_EQ(m_->Chat().ChatQueueUsageOf("agent-1").bytes, Held("agent-1").second);
  EXPECT_EQ(Stored("agent-2", "keep"), 1u);
}

// A report larger than the agent's whole byte bound, or under an id longer
// than the id bound, is refused: neither stored nor forwarded, and what was
// stored stays.
TEST_F(ChatQueueBoundsTest, OversizedReportsAreRefused) {
  auto sub = m_->Chat().SubscribeChatQueueEvents();
  Report("agent-1", "c1", 1);
  Report("agent-1", "c1", 2, std::string(kMaxChatQueueBytesPerAgent, 'x'));
  Report("agent-1", std::string(300, 'c'), 1);
  EXPECT_EQ(Received(sub), std::vector<std::string>{"agent-1/c1@1"});
  EXPECT_EQ(Stored("agent-1", "c1"), 1u);
  EXPECT_EQ(Held("agent-1").first, 1u);
}

// The records go with the agent when it is deleted, and while it is offline
// they age out with the streams' idle retention at the reaper's pass; an
// online agent's records stay.
TEST_F(ChatQueueBoundsTest, RecordsGoWithTheAgentAndAgeOutWhileItIsOffline) {
  // Shared with the reaper, which may still run a pass as the test ends.
  struct Passes {
    std::mutex mu;
    std::condition_variable cv;
    WallTime at{};
  };
  auto passes = std::make_shared<Passes>();
  ManagerOptions o{{}, clock_.Fn()};
  o.chat.limits.reaperInterval = 10ms;
  o.chat.onReaped = [passes](WallTime t) {
    std::lock_guard<std::mutex> lock(passes->mu);
    passes->at = t;
    passes->cv.notify_all();
  };
  m_ = NewManager(pool_->Executor(), std::move(o));
  Connect("agent-on");
  Report("agent-on", "c1", 1);
  Report("agent-off", "c1", 1);
  Report("agent-gone", "c1", 1);
  AgentEntryPtr gone = m_->entryFor("agent-gone");
  ASSERT_TRUE(gone);
  m_->ForgetAgent("agent-gone");
  EXPECT_FALSE(m_->entryFor("agent-gone"));
  // Also while something still holds the forgotten entry.
  EXPECT_TRUE(Records("agent-gone").empty());
  EXPECT_EQ(m_->Chat().ChatQueueUsageOf("agent-gone").bytes, 0);
  auto fresh = m_->Chat().SubscribeChatQueueEvents();
  EXPECT_EQ(Received(fresh), (std::vector<std::string>{"agent-off/c1@1", "agent-on/c1@1"}));

  // The reaper starts with the store's first stream.
  internal::ChatAccess::Store(m_->Chat()).WithLock([&](conversationStreamStore& s) {
    s.streamLocked("agent-on", "x", clock_.Now());
  });
  clock_.Advance(ConvStoreLimits{}.idleRetention + 1s);
  const WallTime later = clock_.Now();
  std::unique_lock<std::mutex> lock(passes->mu);
  ASSERT_TRUE(passes->cv.wait_for(lock, 10s, [&] { return passes->at >= later; }))
      << "no reaper pass";
  lock.unlock();
  EXPECT_FALSE(Stored("agent-off", "c1"));
  EXPECT_EQ(m_->Chat().ChatQueueUsageOf("agent-off").bytes, 0);
  EXPECT_EQ(Stored("agent-on", "c1"), 1u);
}

}  // namespace
}  // namespace bellwick::session
