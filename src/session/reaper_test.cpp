#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "session/conv_store.h"
#include "session/internal/chat_access.h"
#include "session/internal/chat_test_support.h"
#include "session/manager.h"

namespace bellwick::session {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::DrainNow;
using testing::StoreTest;
using testing::UserMessage;

class ReapTest : public StoreTest {
 protected:
  bool HasStream(const std::string& conv) {
    return store_->WithLock(
        [&](auto& s) { return s.findStreamLocked("agent-1", conv) != nullptr; });
  }
  bool HasRecord(const std::string& run) {
    return store_->WithLock(
        [&](auto& s) { return s.findRunRecordLocked("agent-1", run) != nullptr; });
  }
};

struct SilentRunCase {
  std::string name;
  bool online;
  bool queued;
  std::chrono::seconds silence;
  std::chrono::seconds lastEventAfter;  // an event this long after the start (0: none)
  std::string wantCode;                 // empty: still current
};

TEST_F(ReapTest, SilentRunsAreFailedAsStaleOrLost) {
  const std::vector<SilentRunCase> cases = {
      {"online, 600 s", true, false, 600s, 0s, ""},
      {"online, 601 s", true, false, 601s, 0s, "stale_run"},
      {"online, queued and never started", true, true, 601s, 0s, "stale_run"},
      {"online, a later event counts as life", true, false, 900s, 400s, ""},
      {"offline, 601 s", false, false, 601s, 0s, ""},
      {"offline, 1800 s", false, false, 1800s, 0s, ""},
      {"offline, 1801 s", false, true, 1801s, 0s, "agent_offline"},
  };
  for (const SilentRunCase& c : cases) {
    SCOPED_TRACE(c.name);
    Make({});
    online_ = c.online;
    const ChatCommandStart start =
        store_->StartChatCommand("agent-1", "run-1", "c1", "", "cr-1", {UserMessage("x")});
    if (!c.queued) {
      store_->WithLock([&](auto& s) {
        s.runStartedLocked(*s.findStreamLocked("agent-1", "c1"), "run-1", "", Now());
      });
    }
    if (c.lastEventAfter > 0s) {
      Advance(c.lastEventAfter);
      Append("c1", "run-1", "token");
      Advance(c.silence - c.lastEventAfter);
    } else {
      Advance(c.silence);
    }
    store_->reap(Now());
    const conversationStream& st = Stream("c1");
    if (c.wantCode.empty()) {
      EXPECT_TRUE(st.activity);
      EXPECT_NE(st.events.back()->Type, "run_finished");
      continue;
    }
    EXPECT_FALSE(st.activity);
    const json fin = st.events.back()->ParsedPayload();
    EXPECT_EQ(fin.at("type"), "run_finished");
    EXPECT_EQ(fin.at("error_code"), c.wantCode);
    EXPECT_EQ(fin.at("message"), c.online ? "The desktop runtime stopped reporting this run."
                                          : "The desktop agent went offline during this run.");
    EXPECT_EQ(fin.at("client_request_id"), "cr-1");
    EXPECT_EQ(st.lastSeq, start.AcceptedSeq + (c.queued ? 1 : 2));
  }
}

TEST_F(ReapTest, IdleStreamGoesWithItsFinishedRunsAfter1800s) {
  store_->StartChatCommand("agent-1", "run-1", "c1", "", "cr-1", {UserMessage("x")});
  store_->FailChatCommand("agent-1", "run-1", "boom", "broken");
  const std::string oldEpoch = Stream("c1").streamEpoch;
  Advance(1800s);
  store_->reap(Now());
  EXPECT_TRUE(HasStream("c1"));
  Advance(1s);
  store_->reap(Now());
  EXPECT_FALSE(HasStream("c1"));
  EXPECT_FALSE(HasRecord("run-1"));

  // A later use makes a new record: new epoch, numbering from 1; a browser
  // holding the old epoch is reset.
  auto sub = store_->SubscribeConversationStream("agent-1", "c1", 2, oldEpoch);
  EXPECT_TRUE(sub->Reset);
  EXPECT_NE(sub->StreamEpoch, oldEpoch);
  EXPECT_EQ(Append("c1", "r2", "token")->Seq, 1);
}

TEST_F(ReapTest, StreamWithASubscriberOrARunStays) {
  auto sub = store_->SubscribeConversationStream("agent-1", "watched", 0, "");
  online_ = false;
  store_->StartChatCommand("agent-1", "run-1", "busy", "", "cr-1", {});
  Advance(1801s);
  EXPECT_EQ(store_->reap(Now()), 0u);
  EXPECT_TRUE(HasStream("watched"));
  // The run finished in this pass renewed its stream: it stays this pass.
  EXPECT_TRUE(HasStream("busy"));
  EXPECT_FALSE(Stream("busy").activity);
  Advance(1801s);
  EXPECT_EQ(store_->reap(Now()), 1u);
  EXPECT_FALSE(HasStream("busy"));
  sub->Cleanup();
  EXPECT_EQ(store_->reap(Now()), 1u);
  EXPECT_FALSE(HasStream("watched"));
}

TEST_F(ReapTest, LastNoticesAgeOutAfterTwentyFourHours) {
  store_->StartChatCommand("agent-1", "run-1", "", "", "cr-1", {});
  store_->FailChatCommand("agent-1", "run-1", "x", "y");  // a notice for the pending run
  Advance(24h);
  store_->reap(Now());
  EXPECT_EQ(store_->WithLock([](auto& s) { return s.commandUpdates.size(); }), 1u);
  Advance(1s);
  store_->reap(Now());
  EXPECT_TRUE(store_->WithLock([](auto& s) { return s.commandUpdates.empty(); }));
  EXPECT_TRUE(DrainNow(store_->WatchChatCommand("agent-1", "run-1").Updates).empty());
}

// ---- The reaper task of a manager -------------------------------------------------------

class ReaperTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = std::make_unique<rt::IoPool>(2);
    ManagerOptions opts{{}, clock_.Fn()};
    opts.chat.limits.reaperInterval = 5ms;
    opts.chat.onReaped = [q = passes_](WallTime t) { (void)q->TrySend(t); };
    m_ = NewManager(pool_->Executor(), std::move(opts));
  }
  void TearDown() override {
    m_.reset();
    pool_.reset();
  }
  // Waits for a reaper pass that ran at or after `t`.
  bool PassAtOrAfter(WallTime t) {
    const auto deadline = std::chrono::steady_clock::now() + testing::kTestDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = passes_->RecvBlocking(1s);
      if (r.ok() && *r.item >= t) return true;
    }
    return false;
  }
  AgentSessionPtr Online(const std::string& agent) {
    auto s = testing::MakeSession(agent, "sess-" + agent);
    EXPECT_TRUE(m_->setSession(s, nullptr, true));
    return s;
  }

  testing::ManualClock clock_;
  rt::ChanPtr<WallTime> passes_ = rt::MakeChan<WallTime>(1024);
  std::unique_ptr<rt::IoPool> pool_;
  ManagerPtr m_;
};

TEST_F(ReaperTaskTest, StartsOnFirstUseAndReapsOnItsOwn) {
  EXPECT_EQ(passes_->RecvBlocking(50ms).status, rt::RecvStatus::kTimeout);  // not started yet
  Online("agent-1");
  auto sub = m_->Chat().SubscribeConversationStream("agent-1", "c1", 0, "");
  ASSERT_TRUE(sub);
  m_->Chat().StartChatCommand("agent-1", "run-1", "c1", "", "cr-1", {UserMessage("x")});
  ASSERT_TRUE(PassAtOrAfter(clock_.Now()));

  clock_.Advance(601s);  // the queued run of an online agent goes stale
  auto ev = testing::Next(sub->EventCh);
  while (ev && (*ev)->Type != "run_finished") ev = testing::Next(sub->EventCh);
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)->ParsedPayload().at("error_code"), "stale_run");

  sub->Cleanup();
  clock_.Advance(1801s);
  ASSERT_TRUE(PassAtOrAfter(clock_.Now()));
  EXPECT_TRUE(
      internal::ChatAccess::Store(m_->Chat()).WithLock([](auto& s) { return s.streams.empty(); }));
}

TEST_F(ReaperTaskTest, OfflineAgentsRunIsFailedOnlyAfter1800s) {
  auto sub = m_->Chat().SubscribeConversationStream("agent-1", "c1", 0, "");
  m_->Chat().StartChatCommand("agent-1", "run-1", "c1", "", "cr-1", {UserMessage("x")});
  DrainNow(sub->EventCh);
  clock_.Advance(601s);
  ASSERT_TRUE(PassAtOrAfter(clock_.Now()));
  EXPECT_EQ(m_->Chat().ActiveConversationActivities().size(), 1u);
  clock_.Advance(1200s);
  auto ev = testing::Next(sub->EventCh);
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)->ParsedPayload().at("error_code"), "agent_offline");
  EXPECT_TRUE(m_->Chat().ActiveConversationActivities().empty());
  sub->Cleanup();
}

TEST_F(ReaperTaskTest, ReaperStopsWithItsManager) {
  m_->Chat().SubscribeConversationStream("agent-1", "c1", 0, "")->Cleanup();
  ASSERT_TRUE(PassAtOrAfter(clock_.Now()));
  m_.reset();
  // Passes already under way may finish; then none comes any more (a live
  // reaper would pass every 5 ms).
  int late = 0;
  while (passes_->RecvBlocking(100ms).ok() && ++late < 100) {
  }
  EXPECT_LT(late, 100);
}

// A pass that removed a stream trims the heap on the blocking pool. While
// that trim waits, the reaper holds neither its manager nor the store: the
// manager's last owner ends it at once (and with it the reaper), not the
// teardown of the event loop that resumes the reaper, which would destroy the
// manager inside the loop's own destruction.
TEST_F(ReaperTaskTest, AReaperWaitingForItsTrimDoesNotHoldItsManager) {
  // The blocking pool's threads wait on a gate, so the trim stays queued.
  // The gate outlives the test body: the jobs still wake from it afterwards.
  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto g = std::make_shared<gate>();
  struct openAtEnd {
    std::shared_ptr<gate> g;
    ~openAtEnd() {
      {
        std::lock_guard lk(g->mu);
        g->open = true;
      }
      g->cv.notify_all();
    }
  } opened{g};
  constexpr int kGated = 64;  // more than the pool's threads
  for (int i = 0; i < kGated; ++i) {
    boost::asio::post(rt::BlockingPool(), [g] {
      std::unique_lock lk(g->mu);
      g->cv.wait(lk, [&] { return g->open; });
    });
  }

  m_->Chat().SubscribeConversationStream("agent-1", "c1", 0, "")->Cleanup();
  clock_.Advance(1801s);  // the idle stream goes: the pass then trims the heap
  ASSERT_TRUE(PassAtOrAfter(clock_.Now()));
  std::weak_ptr<Manager> manager = m_;
  m_.reset();
  // A pass under way may still hold it for a moment, on its loop thread.
  const auto deadline = std::chrono::steady_clock::now() + testing::kTestDeadline;
  while (!manager.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_TRUE(manager.expired())
      << "the reaper's wait for the blocking pool kept the manager alive";
}

}  // namespace
}  // namespace bellwick::session
