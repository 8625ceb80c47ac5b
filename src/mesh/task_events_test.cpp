/*
 * Checks the rule for when an observed state replaces a stub's state, and the stash that holds
 * events of tasks without a stub yet. The fixture gives the stash a clock that reads a plain
 * member, so the tests move time by adding to it and never sleep. Events go in by stashing and
 * come out by draining, and the tests follow how age, the total bound and the shares per sender
 * and for new keys decide whether a stash is accepted.
 */
#include "mesh/task_events.h"

#include <gtest/gtest.h>

namespace bellwick::mesh {
namespace {

using namespace std::chrono_literals;

// Equal states are taken even when final, so a repeated "completed" passes; a change needs an
// allowed move, and an unknown name on either side is refused. "input-required" may go to
// "canceled" but not straight to "completed".
TEST(StubTakesState, SameStateOrAnAllowedMoveFromAnOpenState) {
  struct Case {
    std::string_view current, observed;
    bool taken;
  } cases[] = {
      {"working", "working", true},  // a repeat refreshes the stub
      {"completed", "completed", true},
      {"queued", "working", true},
      {"working", "input-required", true},
      {"input-required", "working", true},
      {"working", "completed", true},
      {"input-required", "canceled", true},
      {"completed", "working", false},  // final states keep their state
      {"failed", "queued", false},
      {"canceled", "completed", false},
      {"working", "queued", false},  // not in the table
      {"input-required", "completed", false},
      {"working", "finished", false},  // not a state
      {"bogus", "working", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stubTakesState(c.current, c.observed), c.taken) << c.current << " -> " << c.observed;
  }
}

class PendingTaskEventsTest : public ::testing::Test {
 protected:
  taskEvent Event(std::string id, std::string state = "completed") {
    return taskEvent{std::move(id), "acme/a", std::move(state), now_, "", ""};
  }
  // Declared before pending_ so that it is initialised before the clock that reads it.
  Time now_ = mesh::ParseTime("2026-03-01T12:00:00Z").value();
  PendingTaskEvents pending_{[this] { return now_; }};
};

TEST_F(PendingTaskEventsTest, DrainTakesTheNewestEventOfATaskWithItsSender) {
  EXPECT_FALSE(pending_.drainPendingTaskEvent("t1").has_value());
  ASSERT_TRUE(pending_.stashPendingTaskEvent(Event("t1", "working"), "acme/b"));
  now_ += 1s;
  ASSERT_TRUE(pending_.stashPendingTaskEvent(Event("t1", "completed"), "acme/b"));
  ASSERT_TRUE(pending_.stashPendingTaskEvent(Event("t2"), "acme/x"));
  EXPECT_EQ(pending_.size(), 2u);

  auto got = pending_.drainPendingTaskEvent("t1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->pending.event.State, "completed");
  // The arrival time is that of the second stash, one second after the first, so a replacement
  // also renews the age.
  EXPECT_EQ(got->pending.arrived, now_);
  EXPECT_EQ(got->sender, "acme/b");
  EXPECT_FALSE(pending_.drainPendingTaskEvent("t1").has_value()) << "a drained event is gone";

  // Draining does not look at the age.
  now_ += 10min;
  // t2 is 601 seconds or less old here but far past the 120 second limit, and is still handed out.
  auto old = pending_.drainPendingTaskEvent("t2");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->sender, "acme/x");
}

TEST_F(PendingTaskEventsTest, AtMost512EventsOfTheLast120Seconds) {
  // Senders of a full share each, as many as fill the stash.
  auto sender = [](size_t i) {
    return "acme/" + std::to_string(i / PendingTaskEvents::kMaxEventsPerSender);
  };
  for (size_t i = 0; i < PendingTaskEvents::kMaxEvents; ++i) {
    ASSERT_TRUE(pending_.stashPendingTaskEvent(Event("t" + std::to_string(i)), sender(i)));
  }
  now_ += 120s;
  // acme/b holds nothing yet, so only the full stash can refuse it.
  EXPECT_FALSE(pending_.stashPendingTaskEvent(Event("late"), "acme/b"))
      << "120 s old is not yet too old";
  EXPECT_FALSE(pending_.stashPendingTaskEvent(Event("t0", "failed"), sender(0)))
      << "a full stash replaces nothing";
  // This drain also frees the one place that the next stash of t0 needs.
  EXPECT_EQ(pending_.drainPendingTaskEvent("t0")->pending.event.State, "completed");

  ASSERT_TRUE(pending_.stashPendingTaskEvent(Event("t0"), sender(0)));
  // The 511 events left from the start are now 120 s and 1 ns old, just over the limit, while the
  // new t0 is 1 ns old and stays.
  now_ += 1ns;
  EXPECT_TRUE(pending_.stashPendingTaskEvent(Event("late"), "acme/b"));
  EXPECT_EQ(pending_.size(), 2u) << "the 511 older events were dropped";
  EXPECT_FALSE(pending_.drainPendingTaskEvent("t1").has_value());
}

// One sender, or all the senders met for the first time together, fill at
// most their share; the others keep the room, and a share comes back as
// its events are drained or grow old.
TEST_F(PendingTaskEventsTest, SendersKeepToTheirShares) {
  const size_t per = PendingTaskEvents::kMaxEventsPerSender;
  int n = 0;
  // The counter rises on refused calls too, so no id repeats and no call can pass as a
  // replacement.
  auto stash = [&](const std::string& sender, bool newKey) {
    return pending_.stashPendingTaskEvent(Event("t" + std::to_string(n++)), sender, "key " + sender,
                                          newKey);
  };
  for (size_t i = 0; i < per; ++i) ASSERT_TRUE(stash("flood", true));
  EXPECT_FALSE(stash("flood", true)) << "one sender's share is spent";
  EXPECT_TRUE(stash("other", false));
  // Self-made keys: the group fills, an established sender still finds room.
  size_t made = per;
  for (int k = 0; made < PendingTaskEvents::kMaxEventsNewKeys; ++k) {
    for (size_t i = 0; i < per && made < PendingTaskEvents::kMaxEventsNewKeys; ++i, ++made) {
      ASSERT_TRUE(stash("self-" + std::to_string(k), true));
    }
  }
  EXPECT_FALSE(stash("self-new", true)) << "the new keys' group is spent";
  EXPECT_TRUE(stash("configured", false));
  // The two extra events are those of "other" and "configured", which do not count towards the
  // group.
  EXPECT_EQ(pending_.size(), PendingTaskEvents::kMaxEventsNewKeys + 2);
  ASSERT_TRUE(pending_.drainPendingTaskEvent("t0"));
  EXPECT_TRUE(stash("self-new", true)) << "a drained event gives its place back";
  now_ += PendingTaskEvents::kMaxAge + 1s;
  for (size_t i = 0; i < per; ++i)
    EXPECT_TRUE(stash("flood", true)) << "old events gave their places back";
}

}  // namespace
}  // namespace bellwick::mesh
