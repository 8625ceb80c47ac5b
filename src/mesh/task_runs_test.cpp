// The task-run pool: its two bounds, places given back by a dropped slot
// and by a finished run, and no more threads than places.
#include "mesh/task_runs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "mesh/internal/test_mesh.h"

namespace bellwick::mesh {
namespace {

using namespace std::chrono_literals;

TEST(TaskRunPoolTest, BoundsPlacesAndThreads) {
  taskRunPool pool(4, 2);
  std::vector<taskRunPool::Slot> held;
  for (const char* caller : {"a", "a", "b", "b"}) {
    std::optional<taskRunPool::Slot> s = pool.reserve(caller);
    ASSERT_TRUE(s) << caller;
    held.push_back(std::move(*s));
  }
  EXPECT_FALSE(pool.reserve("a")) << "a has its two";
  EXPECT_FALSE(pool.reserve("c")) << "the pool has its four";
  held.pop_back();  // a dropped slot gives its place back
  EXPECT_EQ(pool.reserved(), 3u);
  EXPECT_FALSE(pool.reserve("a"));
  ASSERT_TRUE(pool.reserve("c"))
      << "the dropped place is free (and this one is dropped again at once)";

  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> done{0};
  for (taskRunPool::Slot& s : held) {
    ASSERT_TRUE(pool.run(std::move(s), [&] {
      std::unique_lock lk(mu);
      cv.wait_for(lk, 30s, [&] { return open; });
      ++done;
      throw std::runtime_error("a run that throws still frees its place");
    }));
  }
  held.clear();
  EXPECT_EQ(pool.reserved(), 3u);
  EXPECT_LE(pool.threads(), 3u) << "no more threads than places in use";
  {
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  EXPECT_TRUE(internal::Eventually([&] { return done == 3 && pool.reserved() == 0; }));
  // The threads are kept for the next runs.
  std::optional<taskRunPool::Slot> again = pool.reserve("a");
  ASSERT_TRUE(again);
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.run(std::move(*again), [&] { ran = true; }));
  EXPECT_TRUE(internal::Eventually([&] { return ran.load() && pool.reserved() == 0; }));
  EXPECT_LE(pool.threads(), 3u);
}

}  // namespace
}  // namespace bellwick::mesh
