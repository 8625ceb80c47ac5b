/*
 * Checks the two ledgers through their public methods: scores that are rewarded, penalised,
 * decayed, clamped and sorted, and approvals that are requested, decided, expired, restored and
 * trimmed. Tests that need exact times inject a hand-moved clock, while the expiry and race tests
 * leave the governor its default clock and rely on very short time-outs. Where a waiter is
 * involved, Wait runs on a second thread and the test thread decides, after polling the waiter
 * count so that the two really overlap. Recorder callbacks collect what was reported, which shows
 * that a change is reported once.
 */
#include "mesh/governance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "mesh/mesh_time.h"

namespace bellwick::mesh {
namespace {

using namespace std::chrono_literals;

// The function from fn() captures this, so the clock must outlive the store or governor that uses
// it and must not be moved. Nothing guards `now`: advance it while no other thread reads it.
struct FakeClock {
  Time now = mesh::ParseTime("2026-03-01T12:00:00Z").value();
  Clock fn() {
    return [this] { return now; };
  }
};

// With the defaults a score starts at 0.5, gains 0.05 on success and loses 0.1 on failure. Only
// the distance from 0.5 decays: after one hour of a 24 h half-life, 0.55 has become about 0.5486,
// and the failure leaves about 0.4486.
TEST(ReputationTest, RewardsPenaltiesDecayAndClamping) {
  FakeClock clock;
  ReputationStore rep(DefaultConfig().Reputation, clock.fn());
  std::vector<Reputation> recorded;
  rep.setRecorder([&](const Reputation& r) { recorded.push_back(r); });
  rep.RecordSuccess("b");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_DOUBLE_EQ(recorded[0].Score, 0.55);
  clock.now += 1h;
  rep.RecordFailure("b");
  const double decayed = 0.5 + 0.05 * std::pow(0.5, 1.0 / 24);
  EXPECT_DOUBLE_EQ(recorded[1].Score, decayed - 0.1);
  EXPECT_NEAR(recorded[1].Score, 0.45, 0.002);
  EXPECT_EQ(recorded[1].Successes, 1);
  EXPECT_EQ(recorded[1].Failures, 1);
  // Twenty penalties of 0.1 would take 0.5 far below zero, so the exact 0 shows the clamp at work.
  for (int i = 0; i < 20; ++i) rep.RecordFailure("c");
  EXPECT_EQ(recorded.back().Score, 0) << "clamped at the minimum";

  ReputationStore high(DefaultConfig().Reputation, clock.fn());
  // Three cases in one restore: a record to decay, one with an empty id that is dropped, and one
  // out of range with no time. After 24 h "top" has lost half its distance from 0.5, so 1.0
  // becomes 0.75.
  high.restore({{"top", 1.0, 3, 0, clock.now}, {"", 0.9, 0, 0, clock.now}, {"x", 7, 0, 0, Time{}}});
  clock.now += 24h;
  std::vector<Reputation> snap = high.Snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].AgentID, "x");
  EXPECT_EQ(snap[0].Score, 1) << "restored scores are clamped; no time: not decayed";
  EXPECT_EQ(snap[0].UpdatedAt, Time{});
  EXPECT_DOUBLE_EQ(snap[1].Score, 0.75);
  EXPECT_EQ(snap[1].UpdatedAt, clock.now) << "the snapshot moves the time on";
}

TEST(ReputationTest, ZeroBoundsTakeTheDefaultsAndTiesSortById) {
  // Both bounds are 0, so the whole configuration is replaced and not just the bounds: the initial
  // score of 3 and the reward of 1 are gone too.
  ReputationConfig odd{.Enabled = false,
                       .InitialScore = 3,
                       .SuccessReward = 1,
                       .FailurePenalty = 1,
                       .DecayHalfLife = 1h,
                       .MinScore = 0,
                       .MaxScore = 0};
  FakeClock clock;
  ReputationStore rep(odd, clock.fn());
  EXPECT_EQ(rep.config().SuccessReward, 0.05);
  rep.RecordSuccess("z");
  rep.RecordSuccess("a");
  // Equal scores fall back to the id, so "a" comes first although "z" was recorded first.
  std::vector<Reputation> snap = rep.Snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_DOUBLE_EQ(snap[0].Score, 0.55);
  EXPECT_EQ(snap[0].AgentID, "a");
  EXPECT_EQ(snap[1].AgentID, "z");
}

GovernanceConfig Gov(std::vector<std::string> skills, Duration timeout = 5min,
                     int64_t history = 200) {
  return {.Enabled = true,
          .RequireApprovalFor = std::move(skills),
          .ApprovalTimeout = timeout,
          .MaxHistory = history};
}

// True once a caller waits on the approval; false when it was decided
// (or nobody waited) before the deadline.
bool WaitingFor(const Governor& g, const std::string& id) {
  // Real time, not the fake clock, because this waits for another thread. The limit keeps a broken
  // Wait from hanging the test.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (g.waiters(id) > 0) return true;
    if (g.Decided(id)) return false;
    std::this_thread::yield();
  }
  return false;
}

TEST(GovernorTest, RequiresApprovalIsExact) {
  Governor g(Gov({"invoke"}));
  EXPECT_TRUE(g.RequiresApproval("invoke"));
  // The skill is compared as it stands, without case folding or trimming.
  EXPECT_FALSE(g.RequiresApproval("Invoke"));
  EXPECT_FALSE(g.RequiresApproval(" invoke"));
  GovernanceConfig off = Gov({"invoke"});
  off.Enabled = false;
  EXPECT_FALSE(Governor(off).RequiresApproval("invoke"));
  // A time-out of 0 and a history bound of 0 both mean the default; a negative bound is a
  // different case, tested further down.
  EXPECT_EQ(Governor(Gov({}, 0s)).approvalTimeout(), 5min);
  EXPECT_EQ(Governor(Gov({}, 0s, 0)).maxHistory(), 200);
}

TEST(GovernorTest, DecisionWakesTheWaiterAndIsFinal) {
  FakeClock clock;
  Governor g(Gov({"invoke"}, 10min), clock.fn());
  std::vector<Approval> recorded;
  g.setRecorder([&](const Approval& a) { recorded.push_back(a); });
  std::string id = g.Request("me", "acme/b", "invoke", nlohmann::json{{"q", 1}});
  EXPECT_EQ(id.size(), 22u);
  ASSERT_EQ(g.Pending().size(), 1u);
  EXPECT_TRUE(recorded.empty()) << "a request is not recorded";

  // Written by the waiter thread and read here only after join, which orders the two accesses.
  std::pair<Approval, rt::Error> got;
  std::thread waiter([&] { got = g.Wait(id); });
  // Without this the decision could come before Wait begins, and no wake-up would be tested.
  ASSERT_TRUE(WaitingFor(g, id));
  // An rt::Error converts to true when it holds an error, so EXPECT_FALSE means that resolve
  // succeeded.
  EXPECT_FALSE(g.resolve(id, ApprovalStatus::kDenied, "ops", "no"));
  waiter.join();
  EXPECT_TRUE(got.second.SameAs(ErrGovernanceDenied));
  EXPECT_EQ(got.first.Status, "denied");
  EXPECT_EQ(got.first.DecidedBy, "ops");
  EXPECT_EQ(g.resolve(id, ApprovalStatus::kApproved, "x", "").Message(),
            "unknown approval \"" + id + "\"");
  EXPECT_EQ(g.Decided(id)->Status, "denied");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].Input, (nlohmann::json{{"q", 1}}));
  EXPECT_EQ(g.Wait("nope").second.Message(), "unknown approval \"nope\"");
}

// The waiter and the recorder see different records: Wait returns a bare approval with id and
// status, while the recorded one also carries the reason.
TEST(GovernorTest, ExpiryIsRecordedOnce) {
  Governor g(Gov({"invoke"}, 1ms));
  std::vector<Approval> recorded;
  g.setRecorder([&](const Approval& a) { recorded.push_back(a); });
  std::string id = g.Request("me", "acme/b", "invoke", std::nullopt);
  auto [a, err] = g.Wait(id);
  EXPECT_TRUE(err.SameAs(ErrApprovalTimedOut));
  EXPECT_EQ(a.ID, id);
  EXPECT_EQ(a.Status, "expired");
  EXPECT_TRUE(a.Target.empty()) << "only the id and the status";
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].Status, "expired");
  EXPECT_EQ(recorded[0].DecidedBy, "");
  EXPECT_EQ(recorded[0].Reason, "no decision before the timeout");
  EXPECT_EQ(g.History().at(0).Status, "expired");
}

TEST(GovernorTest, DecisionAndTimeoutRaceHasOneWinner) {
  for (int i = 0; i < 200; ++i) {
    // Time-outs run from 50 to 170 microseconds in steps of 20, so that over the 200 rounds the
    // decision can fall on either side of the expiry.
    Governor g(Gov({"invoke"}, std::chrono::microseconds(50 + i % 7 * 20)));
    // Atomic because the recorder may run on the waiter thread (expiry) or on this one (decision).
    std::atomic<int> recorded{0};
    g.setRecorder([&](const Approval&) { ++recorded; });
    std::string id = g.Request("me", "b", "invoke", std::nullopt);
    std::pair<Approval, rt::Error> got;
    std::thread waiter([&] { got = g.Wait(id); });
    WaitingFor(g, id);  // or already expired
    rt::Error decide = g.resolve(id, ApprovalStatus::kApproved, "ops", "");
    waiter.join();
    ASSERT_EQ(recorded.load(), 1);
    ASSERT_EQ(g.History().size(), 1u);
    const std::string status = g.History()[0].Status;
    // An error from resolve means the time-out won; the history and the waiter must then agree on
    // that same outcome.
    if (decide) {
      ASSERT_EQ(status, "expired");
      ASSERT_TRUE(got.second.SameAs(ErrApprovalTimedOut));
    } else {
      ASSERT_EQ(status, "approved");
      ASSERT_FALSE(got.second) << "the waiter reports the decision that won";
      ASSERT_EQ(got.first.Status, "approved");
    }
  }
}

TEST(GovernorTest, JSONForms) {
  // Input, decidedBy, reason and decidedAt are left out while unset, but requester, target and
  // skill are written even when empty.
  Approval a;
  a.ID = "x";
  a.Status = "pending";
  a.RequestedAt = mesh::ParseTime("2026-03-01T12:00:00.5Z").value();
  EXPECT_EQ(
      ToJSON(a).dump(),
      R"({"id":"x","requester":"","target":"","skill":"","status":"pending","requestedAt":"2026-03-01T12:00:00.5Z"})");
  // Braces make this a JSON array, hence [1] and not 1 in the expected text.
  a.Input = nlohmann::json{1};
  a.DecidedBy = "ops";
  a.DecidedAt = a.RequestedAt;
  EXPECT_EQ(
      ToJSON(a).dump(),
      R"({"id":"x","requester":"","target":"","skill":"","input":[1],"status":"pending","decidedBy":"ops",)"
      R"("requestedAt":"2026-03-01T12:00:00.5Z","decidedAt":"2026-03-01T12:00:00.5Z"})");
  EXPECT_EQ(
      ToJSON(Reputation{"b", 0.5, 1, 2, a.RequestedAt}).dump(),
      R"({"agentId":"b","score":0.5,"successes":1,"failures":2,"updatedAt":"2026-03-01T12:00:00.5Z"})");
}

TEST(GovernorTest, HistoryOrderTrimAndRestore) {
  FakeClock clock;
  Governor g(Gov({}, 5min, 200), clock.fn());
  std::vector<Approval> stored;  // newest first, as the state store gives them
  // r199 was requested one minute ago and r0 200 minutes ago, so the list runs from newest to
  // oldest and exactly fills the bound of 200.
  for (int i = 199; i >= 0; --i) {
    Approval a;
    a.ID = "r" + std::to_string(i);
    a.Status = "approved";
    a.RequestedAt = clock.now - std::chrono::minutes(200 - i);
    a.DecidedAt = a.RequestedAt + 1s;
    stored.push_back(a);
  }
  g.restore(stored);
  ASSERT_EQ(g.History().size(), 200u);
  EXPECT_EQ(g.History().front().ID, "r199");
  std::string id = g.Request("me", "b", "s", std::nullopt);
  clock.now += 1s;
  // The 201st entry pushes out r0, the oldest, which Decided then no longer finds.
  ASSERT_FALSE(g.resolve(id, ApprovalStatus::kApproved, "ops", ""));
  std::vector<Approval> h = g.History();
  ASSERT_EQ(h.size(), 200u);
  EXPECT_EQ(h.front().ID, id);
  EXPECT_EQ(h.back().ID, "r1") << "the oldest restored approval was dropped";
  EXPECT_FALSE(g.Decided("r0"));

  Governor unbounded(Gov({}, 5min, -1), clock.fn());
  unbounded.restore(stored);
  std::string more = unbounded.Request("me", "b", "s", std::nullopt);
  ASSERT_FALSE(unbounded.resolve(more, ApprovalStatus::kDenied, "", ""));
  EXPECT_EQ(unbounded.History().size(), 201u) << "a negative bound never trims";

  std::string first = g.Request("me", "b", "s", std::nullopt);
  // The step gives the two requests different times, so their order does not hang on their ids.
  clock.now += 1s;
  std::string second = g.Request("me", "b", "s", std::nullopt);
  std::vector<Approval> p = g.Pending();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].ID, first);
  EXPECT_EQ(p[1].ID, second);
}

}  // namespace
}  // namespace bellwick::mesh
