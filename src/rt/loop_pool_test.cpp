#include "rt/loop_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "rt/chan.h"
#include "rt/runtime.h"

namespace bellwick::rt {
namespace {

using namespace std::chrono_literals;

// The thread that runs a handler posted to `ex`.
std::thread::id ThreadOf(LoopPool::Executor ex) {
  std::promise<std::thread::id> p;
  auto f = p.get_future();
  boost::asio::post(ex, [&p] { p.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
  return f.get();
}

TEST(LoopPoolTest, EachLoopRunsOnOneThreadOfItsOwnAndNextTakesThemInTurn) {
  LoopPool loops(3);
  ASSERT_EQ(loops.Size(), 3u);
  std::set<std::thread::id> threads;
  for (size_t i = 0; i < loops.Size(); ++i) {
    std::thread::id first = ThreadOf(loops.At(i));
    for (int k = 0; k < 5; ++k) EXPECT_EQ(ThreadOf(loops.At(i)), first);
    EXPECT_NE(first, std::this_thread::get_id());
    threads.insert(first);
  }
  EXPECT_EQ(threads.size(), 3u);

  std::vector<LoopPool::Executor> all = loops.Executors();
  ASSERT_EQ(all.size(), 3u);
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(loops.Next(), all[i]);
  }
}

// A pool sized by default has one loop per core the process may run on: a
// thread limited to one core makes a pool of one.
TEST(LoopPoolTest, DefaultSizeFollowsTheCpuAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(UsableCores(), static_cast<size_t>(CPU_COUNT(&all)));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  size_t limited = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    limited = UsableCores();
    LoopPool loops;
    EXPECT_EQ(loops.Size(), 1u);
  }).join();
  EXPECT_EQ(limited, 1u);
}

// Placement goes to the lightest loop, ties in turn; a weight counts while it
// is held (moved ones once), and WeighCurrent weighs only on a loop's thread.
TEST(LoopPoolTest, PlaceTakesTheLightestLoopAndWeightsCountWhileHeld) {
  LoopPool loops(3);
  std::vector<LoopPool::Executor> all = loops.Executors();
  std::vector<LoopPool::Weight> held;
  for (size_t i = 0; i < 3; ++i) {
    LoopPool::Placement p = loops.Place();
    held.push_back(std::move(p.weight));
  }
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(loops.WeightOf(i), 1) << i;

  // A heavy share on loop 1, taken on its thread: new work goes elsewhere.
  std::promise<LoopPool::Weight> heavy;
  boost::asio::post(all[1], [&heavy] { heavy.set_value(LoopPool::WeighCurrent(10)); });
  LoopPool::Weight onLoop1 = heavy.get_future().get();
  EXPECT_EQ(loops.WeightOf(1), 11);
  {
    LoopPool::Weight none = LoopPool::WeighCurrent(10);  // not a loop's thread: weighs nothing
    EXPECT_EQ(loops.WeightOf(0) + loops.WeightOf(1) + loops.WeightOf(2), 13);
  }
  for (int k = 0; k < 4; ++k) {
    LoopPool::Placement p = loops.Place();
    EXPECT_NE(p.executor, all[1]);
    held.push_back(std::move(p.weight));
  }
  EXPECT_EQ(loops.WeightOf(0) + loops.WeightOf(2), 6);
  EXPECT_EQ(loops.WeightOf(0), loops.WeightOf(2));

  LoopPool::Weight moved = std::move(onLoop1);
  EXPECT_EQ(loops.WeightOf(1), 11);
  moved = LoopPool::Weight();
  EXPECT_EQ(loops.WeightOf(1), 1);
  held.clear();
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(loops.WeightOf(i), 0) << i;
}

// Coroutines on different loops and on the shared pool hand items to each
// other through channels; every item arrives once and in order.
TEST(LoopPoolTest, CoroutinesOnLoopsAndOnThePoolTalkThroughChannels) {
  IoPool pool(2);
  LoopPool loops(2);
  constexpr int kItems = 2000;
  auto to_pool = MakeChan<int>(8);
  auto back = MakeChan<int>(8);
  std::promise<int> got;
  Spawn(
      loops.At(0),
      [](ChanPtr<int> out) -> boost::asio::awaitable<void> {
        for (int i = 0; i < kItems; ++i) co_await out->Send(i);
        out->Close();
      }(to_pool),
      "producer on loop 0");
  Spawn(
      pool.Executor(),
      [](ChanPtr<int> in, ChanPtr<int> out) -> boost::asio::awaitable<void> {
        for (;;) {
          RecvResult<int> r = co_await in->Recv();
          if (!r.ok()) break;
          co_await out->Send(*r.item);
        }
        out->Close();
      }(to_pool, back),
      "relay on the pool");
  Spawn(
      loops.At(1),
      [](ChanPtr<int> in, std::promise<int>* got, LoopPool* loops) -> boost::asio::awaitable<void> {
        int next = 0;
        bool in_order = true;
        for (;;) {
          RecvResult<int> r = co_await in->Recv();
          if (!r.ok()) break;
          in_order = in_order && *r.item == next && loops->At(1).running_in_this_thread();
          ++next;
        }
        got->set_value(in_order ? next : -1);
      }(back, &got, &loops),
      "consumer on loop 1");
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), kItems);
}

TEST(LoopPoolTest, StopEndsEveryLoopAlsoFromInsideOne) {
  LoopPool loops(2);
  boost::asio::post(loops.At(1), [&loops] { loops.Stop(); });
  auto joined = std::async(std::launch::async, [&loops] { loops.Join(); });
  EXPECT_EQ(joined.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace bellwick::rt
