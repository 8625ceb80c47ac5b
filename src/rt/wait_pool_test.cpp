#include "rt/wait_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "rt/chan.h"
#include "rt/internal/test_util.h"

namespace bellwick::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::RunOn;

// Calls that wait hold the pool's own threads, never the shared blocking
// pool; one over the bound is refused at once; each slot is given back with
// its Slot, and an exception reaches the caller.
TEST(WaitPool, LongCallsWaitOnTheirOwnThreadsAndOneOverTheBoundIsRefused) {
  constexpr size_t kCalls = 20;  // more than the shared pool's 16 threads
  IoPool io(2);
  WaitPool waits(kCalls);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto started = MakeChan<std::thread::id>(kCalls);
  auto finished = MakeChan<int>(kCalls);

  for (size_t i = 0; i < kCalls; ++i) {
    std::optional<WaitPool::Slot> slot = waits.TryAcquire();
    ASSERT_TRUE(slot) << i;
    Spawn(
        io.Executor(),
        [](WaitPool::Slot slot, std::shared_future<void> released, ChanPtr<std::thread::id> started,
           ChanPtr<int> finished) -> awaitable<void> {
          int n = 0;
          {
            WaitPool::Slot mine = std::move(slot);
            n = co_await mine.Run([&] {
              started->TrySend(std::this_thread::get_id());
              released.wait();
              return 7;
            });
          }  // the slot goes back before the end is reported
          finished->TrySend(n);
        }(std::move(*slot), released, started, finished),
        "waiting call");
  }
  EXPECT_EQ(waits.Busy(), kCalls);
  EXPECT_FALSE(waits.TryAcquire());

  // Every call runs at once, each on a thread of its own.
  std::vector<std::thread::id> threads;
  for (size_t i = 0; i < kCalls; ++i) {
    RecvResult<std::thread::id> id = started->RecvBlocking(10s);
    ASSERT_TRUE(id.ok()) << i;
    threads.push_back(*id.item);
  }
  std::sort(threads.begin(), threads.end());
  EXPECT_EQ(std::unique(threads.begin(), threads.end()), threads.end());

  // The shared pool is free meanwhile.
  EXPECT_EQ(RunOn(io, []() -> awaitable<int> { co_return co_await Offload([] { return 42; }); }()),
            std::optional<int>(42));

  release.set_value();
  for (size_t i = 0; i < kCalls; ++i) {
    RecvResult<int> n = finished->RecvBlocking(10s);
    ASSERT_TRUE(n.ok()) << i;
    EXPECT_EQ(*n.item, 7);
  }
  // The slots are back.
  EXPECT_EQ(waits.Busy(), 0u);
  std::optional<WaitPool::Slot> again = waits.TryAcquire();
  ASSERT_TRUE(again);
  EXPECT_THROW(
      RunOn(io,
            [](WaitPool::Slot& s) -> awaitable<int> {
              co_return co_await s.Run([]() -> int { throw std::runtime_error("peer gone"); });
            }(*again)),
      std::runtime_error);
  again.reset();
  EXPECT_EQ(waits.Busy(), 0u);
}

}  // namespace
}  // namespace bellwick::rt
