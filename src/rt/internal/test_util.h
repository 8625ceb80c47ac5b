// Helpers for the runtime's own tests: run a coroutine on a pool and wait for
// its result from the test thread, with a deadline instead of a sleep.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "rt/chan.h"
#include "rt/runtime.h"

namespace bellwick::rt::testing {

inline constexpr std::chrono::seconds kTestDeadline{20};

// Runs `task` on `pool` and returns its result; fails the test when it takes
// longer than `limit`.
template <class T>
std::optional<T> RunOn(IoPool& pool, boost::asio::awaitable<T> task,
                       std::chrono::nanoseconds limit = kTestDeadline) {
  std::future<T> f =
      boost::asio::co_spawn(pool.Executor(), std::move(task), boost::asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish in time";
    return std::nullopt;
  }
  return f.get();
}

inline bool RunOn(IoPool& pool, boost::asio::awaitable<void> task,
                  std::chrono::nanoseconds limit = kTestDeadline) {
  std::future<void> f =
      boost::asio::co_spawn(pool.Executor(), std::move(task), boost::asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish in time";
    return false;
  }
  f.get();
  return true;
}

// Waits (yielding, never sleeping) until `ch` has `n` queued waiters, or
// fails after the test deadline.
inline bool WaitForWaiters(const detail::ChanBase& ch, size_t n) {
  auto deadline = Clock::now() + kTestDeadline;
  while (ch.WaitersForTest() != n) {
    if (Clock::now() > deadline) {
      ADD_FAILURE() << "channel never had " << n << " waiters";
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

}  // namespace bellwick::rt::testing
