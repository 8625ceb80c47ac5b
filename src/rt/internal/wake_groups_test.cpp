/*
 * Parks coroutines of one loop on a channel, wakes them from a handler on another loop, and checks
 * how the wake-ups travel: in one post, flushed by a stopping source, destroyed with a target that
 * never runs them, or posted singly. ParkReceivers fixes the order of the waiters before a handler
 * sends; the receivers report into a shared Resumed, on which AllResumed waits. The grouping
 * counters cover the whole process, so tests compare readings taken before and after the sends.
 */
#include "rt/internal/wake_groups.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "rt/chan.h"
#include "rt/internal/test_util.h"
#include "rt/loop_pool.h"
#include "rt/runtime.h"

namespace bellwick::rt {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

struct Resumed {
  // Guards `items`, which receivers fill on their own loop's thread while the test thread reads
  // it.
  std::mutex mu;
  std::vector<int> items;  // in the order the receivers resumed
  // Gets one item per resumed receiver, after `items` is updated. Its capacity is far above the 40
  // receivers of the largest test, so TrySend does not find it full.
  ChanPtr<int> done = MakeChan<int>(1024);
};

// A receiver on the target loop: records what it got once resumed.
awaitable<void> Receiver(ChanPtr<int> ch, std::shared_ptr<Resumed> out) {
  RecvResult<int> r = co_await ch->Recv();
  if (!r.ok()) co_return;
  {
    std::lock_guard<std::mutex> lock(out->mu);
    out->items.push_back(*r.item);
  }
  (void)out->done->TrySend(*r.item);
}

// `n` receivers parked on `ch` in order, on `target`.
void ParkReceivers(LoopPool& target, const ChanPtr<int>& ch, const std::shared_ptr<Resumed>& out, int n) {
  for (int i = 0; i < n; ++i) {
    Spawn(target.At(0), Receiver(ch, out), "receiver");
    // Waiting for each receiver to park before spawning the next makes the channel's queue follow
    // the spawn order, which the order check relies on.
    ASSERT_TRUE(testing::WaitForWaiters(*ch, static_cast<size_t>(i + 1)));
  }
}

// Takes `n` reports from `done`, so afterwards the matching entries are already in `items`. The
// deadline applies to each receive, not to the whole loop.
bool AllResumed(const std::shared_ptr<Resumed>& out, int n) {
  for (int i = 0; i < n; ++i) {
    if (!out->done->RecvBlocking(testing::kTestDeadline).ok()) return false;
  }
  return true;
}

TEST(WakeGroupsTest, WakeUpsFromOneLoopReachAnotherInOnePostInTheOrderMade) {
  constexpr int kN = 40;
  LoopPool source(1), target(1);
  auto ch = MakeChan<int>(1);
  auto out = std::make_shared<Resumed>();
  ParkReceivers(target, ch, out, kN);

  const detail::WakeGroupStats before = detail::WakeGroupStatsForTest();
  // One handler of the source loop hands an item to every receiver.
  boost::asio::post(source.At(0), [ch] {
    // All 40 sends happen inside one handler. The deferred flush needs the same single thread, so
    // it cannot run in between, and 40 stays below kWakeGroupMax, so no early flush splits the
    // group.
    for (int i = 0; i < kN; ++i) ASSERT_EQ(ch->TrySend(i), SendStatus::kOk);
  });
  ASSERT_TRUE(AllResumed(out, kN));
  const detail::WakeGroupStats after = detail::WakeGroupStatsForTest();

  std::vector<int> want;
  for (int i = 0; i < kN; ++i) want.push_back(i);
  std::lock_guard<std::mutex> lock(out->mu);
  EXPECT_EQ(out->items, want);
  EXPECT_EQ(after.grouped - before.grouped, static_cast<size_t>(kN));
  EXPECT_EQ(after.posts - before.posts, 1u);
}

TEST(WakeGroupsTest, WakeUpsHeldByALoopThatStopsStillReachTheirLoop) {
  constexpr int kN = 8;
  LoopPool source(1), target(1);
  auto ch = MakeChan<int>(1);
  auto out = std::make_shared<Resumed>();
  ParkReceivers(target, ch, out, kN);

  // The source stops in the same handler, before its flush could run.
  boost::asio::post(source.At(0), [ch, &source] {
    for (int i = 0; i < kN; ++i) ASSERT_EQ(ch->TrySend(i), SendStatus::kOk);
    source.Stop();
  });
  ASSERT_TRUE(AllResumed(out, kN));
  source.Join();
  std::lock_guard<std::mutex> lock(out->mu);
  EXPECT_EQ(out->items.size(), static_cast<size_t>(kN));
}

// A waiter whose loop never runs the group is destroyed with it, unresumed.
TEST(WakeGroupsTest, AGroupItsStoppedLoopNeverRunsDestroysItsWaiters) {
  struct Flag {
    std::shared_ptr<std::atomic<int>> destroyed;
    ~Flag() { destroyed->fetch_add(1); }
  };
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  auto resumed = std::make_shared<std::atomic<int>>(0);
  auto ch = MakeChan<int>(1);
  {
    LoopPool source(1);
    auto target = std::make_unique<LoopPool>(1);
    for (int i = 0; i < 3; ++i) {
      Spawn(
          target->At(0),
          [](ChanPtr<int> c, std::shared_ptr<std::atomic<int>> d,
             std::shared_ptr<std::atomic<int>> r) -> awaitable<void> {
            // Lives in the coroutine frame, so its destructor counts the destruction of the frame.
            Flag f{d};
            (void)co_await c->Recv();
            r->fetch_add(1);
          }(ch, destroyed, resumed),
          "receiver");
      ASSERT_TRUE(testing::WaitForWaiters(*ch, static_cast<size_t>(i + 1)));
    }
    // The target ends before the sends, so the group posted to it later stays in its queue.
    target->Stop();
    target->Join();
    auto sent = MakeChan<int>(1);
    boost::asio::post(source.At(0), [ch, sent] {
      for (int i = 0; i < 3; ++i) (void)ch->TrySend(i);
      (void)sent->TrySend(1);
    });
    // Without this wait the source could stop before the handler ran, and there would be no
    // wake-ups to drop.
    ASSERT_TRUE(sent->RecvBlocking(testing::kTestDeadline).ok());
    source.Stop();
    source.Join();  // the group is now queued on the stopped target
    // Destroying the io_context destroys the queued GroupRun, whose destructor calls Drop on each
    // node still linked.
    target.reset();
  }
  EXPECT_EQ(resumed->load(), 0);
  EXPECT_EQ(destroyed->load(), 3);
}

// Wake-ups for a multi-threaded pool and for the loop itself are not grouped.
TEST(WakeGroupsTest, WakeUpsForAPoolOrTheSameLoopArePostedAsBefore) {
  LoopPool source(1);
  IoPool pool(2);
  auto poolCh = MakeChan<int>(1);
  auto loopCh = MakeChan<int>(1);
  auto out = std::make_shared<Resumed>();
  Spawn(pool.Executor(), Receiver(poolCh, out), "pool receiver");
  ASSERT_TRUE(testing::WaitForWaiters(*poolCh, 1));
  Spawn(source.At(0), Receiver(loopCh, out), "loop receiver");
  ASSERT_TRUE(testing::WaitForWaiters(*loopCh, 1));

  const detail::WakeGroupStats before = detail::WakeGroupStatsForTest();
  // Runs on the source's thread, where grouping is on. GroupWake still declines both: the pool is
  // no marked loop, and the other target is the calling loop itself.
  boost::asio::post(source.At(0), [poolCh, loopCh] {
    (void)poolCh->TrySend(1);
    (void)loopCh->TrySend(2);
  });
  ASSERT_TRUE(AllResumed(out, 2));
  EXPECT_EQ(detail::WakeGroupStatsForTest().grouped, before.grouped);
}

}  // namespace
}  // namespace bellwick::rt
