/*
 * Drives the run transitions of one conversation, c1 of agent-1, and checks the events stored, the
 * current activity and the run records left behind. The fixture's helpers call the store's Locked
 * methods through WithLock, while Report calls onRuntimeStatus directly, since that method takes
 * the store's mutex itself. Time moves only where a test calls Advance, so the silence limits are
 * hit to the second. Expected sequence numbers follow from counting stored events: queueing stores
 * none, and finishing a run while nothing is current stores two.
 */
#include <gtest/gtest.h>

#include "session/conv_store.h"
#include "session/internal/chat_test_support.h"

namespace bellwick::session {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::DrainNow;
using testing::StoreTest;

class RunLifecycleTest : public StoreTest {
 protected:
  // Gives fn both the store and the stream of c1, looked up anew on each call, so no stream
  // reference outlives the lock.
  template <class F>
  void Locked(F fn) {
    store_->WithLock(
        [&](conversationStreamStore& s) { fn(s, *s.streamLocked("agent-1", "c1", Now())); });
  }
  void Start(const std::string& run, const std::string& workdir = "") {
    Locked([&](auto& s, auto& st) { s.runStartedLocked(st, run, workdir, Now()); });
  }
  void Finish(const std::string& run, const std::string& status = "completed",
              const std::string& code = "", json extra = nullptr) {
    Locked(
        [&](auto& s, auto& st) { s.runFinishedLocked(st, run, status, code, extra, "", Now()); });
  }
  void Queue(const std::string& run, const std::string& client = "") {
    Locked([&](auto& s, auto& st) { s.markRunQueuedLocked(st, run, client, Now()); });
  }
  bool Resurrect(const std::string& run) {
    bool ok = false;
    Locked([&](auto& s, auto& st) { ok = s.resurrectRunLocked(st, run); });
    return ok;
  }
  // The agent id is padded with blanks on purpose: the streams are found only because
  // onRuntimeStatus trims it before building the key prefix.
  void Report(std::vector<std::string> active, std::vector<std::string> finished = {}) {
    v2::RuntimeStatusEvent r;
    for (auto& id : active) r.add_active_runs()->set_run_id(id);
    for (auto& id : finished) r.add_finished_runs()->set_run_id(id);
    store_->onRuntimeStatus(" agent-1 ", &r, Now());
  }
  std::vector<std::string> Types() { return StoreTest::Types("c1"); }
  json Payload(int64_t seq) { return Stream("c1").eventAt(seq)->ParsedPayload(); }
  std::optional<RunActivity> Current() { return Stream("c1").activity; }
};

TEST_F(RunLifecycleTest, StartingARunStoresRunStartedWithItsWorkdir) {
  auto activity = store_->SubscribeChatActivity();
  Start("r1", " /repo ");
  EXPECT_EQ(Types(), std::vector<std::string>{"run_started"});
  EXPECT_EQ(Payload(1).at("workdir"), "/repo");
  EXPECT_FALSE(Payload(1).contains("client_request_id"));
  ASSERT_TRUE(Current());
  EXPECT_EQ(Current()->State, "running");
  EXPECT_EQ(Current()->StartedSeq, 1);
  // r1 is current and no longer queued, so runStartedLocked returns before it looks at the
  // workdir; /repo stays and no second activity event is published.
  Start("r1", "/elsewhere");  // already running: nothing
  EXPECT_EQ(Stream("c1").lastSeq, 1);
  EXPECT_EQ(Stream("c1").workdir, "/repo");
  auto events = DrainNow(activity.Queue);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (ConversationActivityEvent{"c1", "agent-1", "r1", "", true, "running",
                                                  "/repo", Now()}));
}

TEST_F(RunLifecycleTest, FinishingARunNeverSeenStartsItFirst) {
  // The extra object's "status" loses because runFinishedLocked copies only keys its payload
  // lacks, while "reason" is new and gets through. With nothing current, run_started takes seq 1
  // and run_finished seq 2.
  Finish("r1", "failed", "boom", json{{"reason", "x"}, {"status", "ignored"}});
  EXPECT_EQ(Types(), (std::vector<std::string>{"run_started", "run_finished"}));
  EXPECT_EQ(Payload(2), (json{{"conversation_id", "c1"},
                              {"run_id", "r1"},
                              {"seq", 2},
                              {"type", "run_finished"},
                              {"status", "failed"},
                              {"error_code", "boom"},
                              {"reason", "x"}}));
  EXPECT_TRUE(Stream("c1").runFinishedRecently("r1"));
  EXPECT_FALSE(Current());
  Finish("r1");  // a run finishes once
  Start("r1");   // and is not started again
  EXPECT_EQ(Stream("c1").lastSeq, 2);
}

TEST_F(RunLifecycleTest, FinishingAQueuedRunStoresOnlyRunFinished) {
  Queue("r1", "cr-1");
  EXPECT_EQ(Current()->State, "queued");
  EXPECT_EQ(Stream("c1").lastSeq, 0);
  // The queued activity counts as current, so runFinishedLocked skips startNewRunLocked and no
  // run_started is stored.
  Finish("r1", "cancelled");
  EXPECT_EQ(Types(), std::vector<std::string>{"run_finished"});
  EXPECT_FALSE(Current());
}

TEST_F(RunLifecycleTest, QueueingNeedsAnIdleConversation) {
  Start("r1");
  Queue("r2");
  EXPECT_EQ(Current()->RunID, "r1");
  Finish("r1");
  Queue("r1");  // finished: never queued again
  EXPECT_FALSE(Current());
}

TEST_F(RunLifecycleTest, StartingAnotherRunSupersedesOrReplacesTheCurrentOne) {
  Start("r1");
  Start("r2");
  EXPECT_EQ(Types(), (std::vector<std::string>{"run_started", "run_finished", "run_started"}));
  EXPECT_EQ(Payload(2).at("status"), "completed");
  EXPECT_EQ(Payload(2).at("reason"), "superseded");
  EXPECT_EQ(Payload(2).at("run_id"), "r1");
  EXPECT_EQ(Current()->RunID, "r2");

  Finish("r2");
  Queue("r3");
  Start("r4");  // a queued other run is dropped silently
  EXPECT_EQ(Types().back(), "run_started");
  // r1 and r2 each stored a start and a finish, which makes four; queueing r3 and dropping it
  // stored nothing, so r4's run_started is the fifth.
  EXPECT_EQ(Stream("c1").lastSeq, 5);
  EXPECT_EQ(Current()->RunID, "r4");
}

TEST_F(RunLifecycleTest, FinishingAnotherRunLeavesTheCurrentOne) {
  Start("r1");
  // With r1 current, an unseen run gets its run_finished without a run_started, and the activity
  // stays because its RunID differs.
  Finish("r-other");
  EXPECT_EQ(Current()->RunID, "r1");
  EXPECT_EQ(Types(), (std::vector<std::string>{"run_started", "run_finished"}));
  EXPECT_TRUE(Stream("c1").runFinishedRecently("r-other"));
}

TEST_F(RunLifecycleTest, NinthFinishedRunPushesTheOldestOutWithItsRecord) {
  // The ninth finish makes the list one too long, so r1 leaves it and its record is erased with
  // it. Nothing then tells r1 from a new run, which is why it can start again below.
  for (int i = 1; i <= 9; ++i) Finish("r" + std::to_string(i));
  const auto& finished = Stream("c1").finishedRuns;
  ASSERT_EQ(finished.size(), kFinishedRunsKept);
  EXPECT_EQ(finished.front(), "r2");
  EXPECT_FALSE(store_->WithLock([](auto& s) { return s.findRunRecordLocked("agent-1", "r1"); }));
  EXPECT_TRUE(store_->WithLock([](auto& s) { return s.findRunRecordLocked("agent-1", "r2"); }));
  const int64_t before = Stream("c1").lastSeq;
  Start("r1");  // like a run never seen
  EXPECT_EQ(Stream("c1").lastSeq, before + 1);
  EXPECT_EQ(Current()->RunID, "r1");
}

TEST_F(RunLifecycleTest, FinishedSnapshotIsKeptOnlyForTheHeadlessRuntime) {
  for (bool retain : {false, true}) {
    SCOPED_TRACE(retain);
    // Both rounds finish a run named r1, so the second needs a stream that has not finished it
    // yet; otherwise Start and runFinishedLocked would return at once.
    Make({});
    retain_ = retain;
    Start("r1");
    Locked([&](auto&, auto& st) {
      st.latestSnapshot = RunSnapshot{"r1", 1, "[]", "", false, "", 1, Now()};
    });
    Locked([&](auto& s, auto& st) {
      s.runFinishedLocked(st, "r1", "failed", "x", nullptr, "why", Now());
    });
    EXPECT_EQ(Stream("c1").latestSnapshot.has_value(), retain);
    EXPECT_EQ(Stream("c1").retainedFinishStatus, retain ? "failed" : "");
    EXPECT_EQ(Stream("c1").retainedFinishMessage, retain ? "why" : "");
  }
}

TEST_F(RunLifecycleTest, RuntimeReportRenewsListedRunsAndFailsSilentOnes) {
  // Counted from the start, the reports come at 14, 28, 42 and 43 s. The one at 28 s renews the
  // run last, so at 42 s it has been silent for 14 s and at 43 s for 15 s, which reaches the
  // limit.
  Start("r1");
  Advance(14s);
  Report({"r1"});  // active: renewed
  Advance(14s);
  Report({}, {"r1"});  // finished on the agent: renewed as well
  Advance(14s);
  Report({});
  EXPECT_TRUE(Current());  // silent for only 14 s
  Advance(1s);
  Report({"some-other-run"});
  EXPECT_FALSE(Current());
  EXPECT_EQ(Types().back(), "run_finished");
  const json& fin = Payload(Stream("c1").lastSeq);
  EXPECT_EQ(fin.at("status"), "failed");
  EXPECT_EQ(fin.at("error_code"), "desktop_run_lost");
  EXPECT_EQ(fin.at("message"), "The desktop runtime stopped reporting this run.");
}

TEST_F(RunLifecycleTest, RuntimeReportLeavesQueuedRunsAndRecentEventsAlone) {
  Queue("r1");
  Advance(1h);
  Report({});
  EXPECT_EQ(Current()->State, "queued");
  Locked([&](auto& s, auto& st) { s.runStartedLocked(st, "r1", "", Now()); });
  Advance(20s);
  // The activity is 20 s old by now, past the limit, but both ages must reach it and this event
  // has just renewed the stream's.
  Append("c1", "r1", "token");  // the conversation shows life
  Report({});
  EXPECT_TRUE(Current());
  // Another agent's report touches nothing here.
  Advance(20s);
  // Both ages are past the limit again, so only the agent prefix of the stream keys keeps this
  // empty report from failing the run.
  v2::RuntimeStatusEvent other;
  store_->onRuntimeStatus("agent-2", &other, Now());
  EXPECT_TRUE(Current());
}

TEST_F(RunLifecycleTest, LostRunComesBackWhenReportedAgain) {
  Start("r1");
  Advance(15s);
  Report({});
  ASSERT_FALSE(Current());
  EXPECT_TRUE(store_->WithLock(
      [](auto& s) { return s.findRunRecordLocked("agent-1", "r1")->lostInferred; }));

  // A later sign of life for the lost run.
  EXPECT_TRUE(Resurrect("r1"));
  EXPECT_FALSE(Stream("c1").runFinishedRecently("r1"));
  EXPECT_TRUE(Stream("c1").runNeedsSnapshot);
  // Resurrecting only lifts the ban on the run id and leaves the conversation idle; this start
  // makes r1 current again and stores a second run_started.
  Start("r1");
  EXPECT_EQ(Types(), (std::vector<std::string>{"run_started", "run_finished", "run_started"}));
  EXPECT_EQ(Current()->RunID, "r1");

  // A revived run is never failed by the report check.
  Advance(1h);
  // An hour of silence would fail an ordinary run; the record's revived flag makes onRuntimeStatus
  // skip this one.
  Report({});
  EXPECT_TRUE(Current());
  // Finishing it for good clears the revival.
  Finish("r1", "completed");
  // The lambda returns the record by value, so the checks below read a copy and not a pointer used
  // after the lock is gone.
  auto rec = store_->WithLock([](auto& s) { return *s.findRunRecordLocked("agent-1", "r1"); });
  EXPECT_FALSE(rec.lostInferred);
  EXPECT_FALSE(rec.revived);
  EXPECT_FALSE(Resurrect("r1"));  // not lost
}

TEST_F(RunLifecycleTest, OnlyLostRunsAreResurrected) {
  Finish("r1", "failed", "boom");
  EXPECT_FALSE(Resurrect("r1"));
  // The code stale_run passes IsLostRunCode where boom does not, so r2 is marked as lost. It still
  // has to wait until r3 has finished, because a run is resurrected only while nothing is current.
  Finish("r2", "failed", "stale_run");
  Start("r3");
  EXPECT_FALSE(Resurrect("r2"));  // the conversation is busy
  Finish("r3");
  EXPECT_TRUE(Resurrect("r2"));
}

}  // namespace
}  // namespace bellwick::session
