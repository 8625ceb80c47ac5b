// The event-loop pool, task spawning and the blocking pool.
//
//   rt::IoPool pool;                          // one io_context, one thread per core
//   rt::Spawn(pool.Executor(), Serve(conn), "agent reader");   // exceptions are reported
//   ...
//   rt::Result<int64_t> n = co_await rt::Offload([&] { return db->Exec(sql, params); });
//   pool.Stop();
//   pool.Join();
//
// A coroutine lambda keeps only a reference to the lambda object, which dies
// when the full expression ends: give a spawned coroutine what it needs as
// parameters, not captures:
//   rt::Spawn(ex, [](rt::ChanPtr<int> q) -> boost::asio::awaitable<void> { ... }(q), "drain");
//
// Every coroutine runs on the shared io_context; blocking work (SQLite, file
// I/O, child processes) goes through Offload, which runs it on a separate
// thread pool and resumes the coroutine on its own executor afterwards.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "rt/internal/post.h"

namespace bellwick::rt {

// The cores this process may run on: those of its CPU affinity mask (a
// container's or taskset's limit), else every core of the machine; at least 1.
size_t UsableCores();

class IoPool {
 public:
  // `threads` == 0: one per usable core.
  explicit IoPool(size_t threads = 0);
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;
  // Stops and joins.
  ~IoPool();

  boost::asio::io_context::executor_type Executor() { return io_.get_executor(); }
  boost::asio::io_context& Context() { return io_; }
  boost::asio::io_context& io() { return io_; }
  size_t Threads() const { return threads_.size(); }

  // Makes the threads return as soon as they finish their current handler;
  // pending work is not run. Safe from any thread, also from inside the pool.
  void Stop();
  // Waits for the threads to return (never call it from one of them).
  void Join();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

namespace detail {
// Reports "task failed" for a spawned task that ended with an exception.
void LogTaskFailure(const std::string& name, std::exception_ptr e);
}  // namespace detail

// Starts `task` detached on `ex`. An exception that escapes it is caught and
// reported as "task failed" with the task's name (rt/failure.h); it never
// ends the process.
template <class Executor>
void Spawn(const Executor& ex, boost::asio::awaitable<void> task, std::string_view name) {
  boost::asio::co_spawn(ex, std::move(task), [name = std::string(name)](std::exception_ptr e) {
    if (e) detail::LogTaskFailure(name, e);
  });
}
inline void Spawn(IoPool& pool, boost::asio::awaitable<void> task, std::string_view name) {
  Spawn(pool.Executor(), std::move(task), name);
}

// Queues `handler` on `ex`; never runs it inline (from a thread of the same
// io_context it is queued as a continuation, from elsewhere it is a post that
// an IoPool waits for before it destroys its io_context).
template <class Executor, class Handler>
void Post(const Executor& ex, Handler&& handler) {
  detail::PostTo(ex, std::forward<Handler>(handler));
}

// For an io_context that no IoPool owns, before it is destroyed: waits until
// every offload begun from it and every post made into it from another
// thread has landed, as IoPool does for its own.
inline void WaitForPendingCompletions(boost::asio::io_context& ctx) {
  detail::WaitForOffloads(ctx);
  detail::WaitForForeignPosts(&ctx);
}

// The process-wide blocking pool used by Offload (16 threads unless
// SetOffloadThreads was called before its first use).
boost::asio::thread_pool& BlockingPool();
// Sizes the blocking pool; effective only before the pool's first use.
void SetOffloadThreads(size_t n);

// Runs `fn` on `pool` and resumes the calling coroutine on its own executor
// with fn's result. An exception thrown by fn is rethrown in the coroutine.
// (Offload below, on the blocking pool, is the usual form; the same rule on
// capturing callables holds.)
//
// The job holds a ticket of the calling coroutine's execution context until
// its completion is queued there, and IoPool and LoopPool wait for those
// tickets before they free their io_contexts: a job still running when its
// pool is destroyed finishes first, and its completion goes with the pool.
template <class F>
auto OffloadTo(boost::asio::thread_pool& pool, F fn)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, R>;
  std::optional<Slot> out;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(std::exception_ptr)>(
      [&fn, &out, &pool](auto handler) {
        auto ex = boost::asio::get_associated_executor(handler);
        detail::OffloadTicket ticket(boost::asio::query(ex, boost::asio::execution::context));
        boost::asio::post(pool, [job = std::optional<F>(std::move(fn)), &out,
                                 h = std::move(handler), ticket = std::move(ticket)]() mutable {
          std::exception_ptr e;
          try {
            if constexpr (std::is_void_v<R>) {
              (*job)();
              out.emplace(true);
            } else {
              out.emplace((*job)());
            }
          } catch (...) {
            e = std::current_exception();
          }
          // What the job captured goes before the ticket does.
          job.reset();
          auto ex = boost::asio::get_associated_executor(h);
          detail::PostTo(ex, [h = std::move(h), e]() mutable { std::move(h)(e); });
          ticket.Release();
        });
      },
      boost::asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

// Runs `fn` on the blocking pool and resumes the calling coroutine on its own
// executor with fn's result. An exception thrown by fn is rethrown in the
// coroutine.
//
// A callable that owns what it captures (strings, vectors, shared pointers)
// must be named and moved in, never written inline in the co_await
// expression: GCC 12 destroys such a temporary twice when it is a coroutine's
// argument inside co_await, freeing its captures while the pool still uses
// them. Lambdas that capture by reference or raw pointer are safe inline.
template <class F>
auto Offload(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  co_return co_await OffloadTo(BlockingPool(), std::move(fn));
}

}  // namespace bellwick::rt
