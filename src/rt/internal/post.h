// Posting a completion to an executor from any thread.
//
// An offloaded job (rt::Offload) holds a ticket of the execution context its
// coroutine runs on from the moment it is handed over until its completion
// has been queued there; IoPool and LoopPool wait for their tickets before
// they destroy an io_context, so a job still running when its pool goes away
// completes into a live (stopped) io_context, never into freed memory.
//
// asio signals a sleeping event-loop thread after it has released the
// scheduler's lock, so a post made from outside the pool can still be inside
// the scheduler when the handler it queued has already run. PostTo counts such
// posts (per io_context, in striped counters) so that IoPool can wait for the
// ones in flight before it destroys its io_context.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <type_traits>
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

// The offloads begun by coroutines of one execution context whose completion
// has not yet been queued there.
class OffloadsInFlight : public boost::asio::execution_context::service {
 public:
  using key_type = OffloadsInFlight;
  static inline boost::asio::execution_context::id id;
  explicit OffloadsInFlight(boost::asio::execution_context& ctx) : service(ctx) {}

  void Begin();
  // The last touch of this object by the job that began.
  void End();
  // Returns once every offload begun has ended.
  void Wait();

 private:
  void shutdown() override {}
  std::mutex mu_;
  std::condition_variable idle_;
  size_t n_ = 0;
};

// Held by an offloaded job from its hand-over (on the context's own thread,
// while the context lives) until its completion is queued.
class OffloadTicket {
 public:
  explicit OffloadTicket(boost::asio::execution_context& ctx);
  OffloadTicket(OffloadTicket&& o) noexcept : of_(o.of_) { o.of_ = nullptr; }
  OffloadTicket(const OffloadTicket&) = delete;
  OffloadTicket& operator=(const OffloadTicket&) = delete;
  OffloadTicket& operator=(OffloadTicket&&) = delete;
  ~OffloadTicket() { Release(); }
  void Release() {
    if (of_) std::exchange(of_, nullptr)->End();
  }

 private:
  OffloadsInFlight* of_;
};

// Waits until every offload begun from `ctx` has queued its completion there.
void WaitForOffloads(boost::asio::execution_context& ctx);

// Queues `handler` on `ex`; never runs it inline. From a thread of the same
// io_context it is queued as a continuation (asio's defer: kept on this
// thread's queue, no other thread woken); from elsewhere it is a plain post.
template <class Executor, class Handler>
void PostTo(const Executor& ex, Handler&& handler) {
  using IoExecutor = boost::asio::io_context::executor_type;
  using TrackedIoExecutor = decltype(boost::asio::prefer(
      std::declval<IoExecutor>(), boost::asio::execution::outstanding_work.tracked));
  // A plain io_context executor behind the type erasure is used directly.
  const IoExecutor* io = nullptr;
  std::optional<IoExecutor> plain;
  if constexpr (std::is_same_v<Executor, boost::asio::any_io_executor>) {
    if (const auto* e = ex.template target<IoExecutor>()) {
      io = e;
    } else if (const auto* t = ex.template target<TrackedIoExecutor>()) {
      plain.emplace(boost::asio::require(*t, boost::asio::execution::outstanding_work.untracked));
      io = &*plain;
    }
  }
  const boost::asio::execution_context* target =
      &boost::asio::query(ex, boost::asio::execution::context);
  if (target == t_current_context) {
    if (io) {
      boost::asio::defer(*io, [h = std::forward<Handler>(handler)]() mutable { std::move(h)(); });
    } else {
      boost::asio::defer(ex, std::forward<Handler>(handler));
    }
    return;
  }
  PostCounter& c = ForeignPostsOf(target);
  c.n.fetch_add(1, std::memory_order_relaxed);
  if (io) {
    boost::asio::post(*io, [h = std::forward<Handler>(handler)]() mutable { std::move(h)(); });
  } else {
    boost::asio::post(ex, std::forward<Handler>(handler));
  }
  c.n.fetch_sub(1, std::memory_order_release);
}

}  // namespace bellwick::rt::detail
