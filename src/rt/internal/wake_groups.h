// Wake-ups that one event loop sends to other event loops, grouped per
// target loop.
//
// A waiter woken from a loop thread (a channel hand-off, a context's end) is
// resumed on its own loop. Posted one by one, every wake-up locks the target
// loop's scheduler and, when that loop sleeps in epoll_wait, interrupts it
// with a system call; a burst of answers read from one socket for requests on
// a few loops would interrupt each of them several times. On a LoopPool
// thread the wake-ups for another LoopPool loop are therefore collected while
// the current burst of handlers runs and then sent with one post per target
// loop, which resumes them there in the order they were made.
//
//   // In a waiter's wake path (CoroWaiter does this):
//   if (!detail::GroupWake(executor, node)) PostTo(executor, resume);
//
// The burst: the first grouped wake-up defers a flush onto the waking loop.
// When the flush runs and wake-ups were added since it was queued, it queues
// itself once more (the loop is still busy with the same burst, for example a
// reader and a dispatcher handing envelopes to each other), up to
// kWakeFlushRounds times, kWakeGroupMax wake-ups or kWakeHoldMax after the
// first wake-up; otherwise it posts the groups. A loop that stops posts what it holds before its thread returns;
// a group that its target never runs resumes nothing and destroys its
// coroutines, as a dropped post would.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>

namespace bellwick::rt::detail {

// One wake-up waiting in a group: resumed on the target loop, or dropped.
class WakeNode {
 public:
  // Resumes the waiter on the calling thread (the target loop's); the node
  // is gone afterwards.
  virtual void RunHere() = 0;
  // Destroys the waiting completion without resuming it.
  virtual void Drop() = 0;
  WakeNode* next_wake = nullptr;

 protected:
  ~WakeNode() = default;
};

// Marks an io_context as a LoopPool loop (one thread): only wake-ups for such
// loops are grouped; a multi-threaded pool gets its posts one by one.
class LoopMarker final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit LoopMarker(boost::asio::execution_context& ctx) : service(ctx) {}

 private:
  void shutdown() override {}
};

inline constexpr int kWakeFlushRounds = 16;
inline constexpr size_t kWakeGroupMax = 256;
inline constexpr std::chrono::microseconds kWakeHoldMax{50};

// Takes `node` into the calling loop's groups when the calling thread runs a
// LoopPool loop and `ex` is another such loop's plain executor; false (the
// caller posts as usual) otherwise.
bool GroupWake(const boost::asio::any_io_executor& ex, WakeNode* node);

// The calling loop thread's grouping, installed by LoopPool for the life of
// its thread. FlushWakeGroups posts what it holds now.
void EnableWakeGroups(boost::asio::io_context* self);
void FlushWakeGroups();
void DisableWakeGroups();

// Wake-ups grouped since the process started and posts that carried them,
// for tests and benchmarks.
struct WakeGroupStats {
  size_t grouped = 0;
  size_t posts = 0;
};
WakeGroupStats WakeGroupStatsForTest();

}  // namespace bellwick::rt::detail
