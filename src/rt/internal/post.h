// Posting a completion to an executor from any thread.
//
// asio signals a sleeping event-loop thread after it has released the
// scheduler's lock, so a post made from outside the pool can still be inside
// the scheduler when the handler it queued has already run. PostTo counts such
// posts (per io_context, in striped counters) so that IoPool can wait for the
// ones in flight before it destroys its io_context.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <cstdint>
#include <utility>

namespace bellwick::rt::detail {

struct alignas(64) PostCounter {
  std::atomic<int> n{0};
};
inline constexpr size_t kPostStripes = 64;
std::array<PostCounter, kPostStripes>& ForeignPosts();
inline PostCounter& ForeignPostsOf(const boost::asio::execution_context* ctx) {
  return ForeignPosts()[(reinterpret_cast<uintptr_t>(ctx) >> 6) % kPostStripes];
}
// The io_context whose pool runs the calling thread (null elsewhere).
extern thread_local const boost::asio::execution_context* t_current_context;

// Waits until no post from outside its pool is in flight towards `ctx`.
void WaitForForeignPosts(const boost::asio::execution_context* ctx);

template <class Executor, class Handler>
void PostTo(const Executor& ex, Handler&& handler) {
  const boost::asio::execution_context* target =
      &boost::asio::query(ex, boost::asio::execution::context);
  if (target == t_current_context) {
    boost::asio::post(ex, std::forward<Handler>(handler));
    return;
  }
  PostCounter& c = ForeignPostsOf(target);
  c.n.fetch_add(1, std::memory_order_relaxed);
  boost::asio::post(ex, std::forward<Handler>(handler));
  c.n.fetch_sub(1, std::memory_order_release);
}

}  // namespace bellwick::rt::detail
