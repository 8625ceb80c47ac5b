/*
 * Runs one io_context on several threads, reports exceptions that escape handlers and tasks, and
 * owns the process-wide blocking pool. Work that leaves a context for another thread is counted,
 * and the pool's destructor waits for those counts to reach zero after its threads have joined, so
 * no completion arrives in a freed context. Failures go through one function, to an installed hook
 * or else to stderr.
 */
#include "rt/runtime.h"

#include <sched.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "rt/failure.h"

namespace bellwick::rt {

size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  // Reached when the affinity call fails, for example because the kernel's mask is larger than
  // cpu_set_t. hardware_concurrency() may return 0, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

IoPool::IoPool(size_t threads) : work_(boost::asio::make_work_guard(io_)) {
  if (threads == 0) threads = UsableCores();
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      detail::t_current_context = &io_;
      // An exception takes only this thread out of run(); it is reported and the thread goes back
      // in, so the pool keeps its size.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          detail::ReportHandlerFailure(std::current_exception());
        }
      }
    });
  }
}

IoPool::~IoPool() {
  Stop();
  Join();
  // Comes after Join: jobs on other thread pools may still queue completions here, and io_ must
  // outlive that.
  detail::WaitForOffloads(io_);
  detail::WaitForForeignPosts(&io_);
}

void IoPool::Stop() { io_.stop(); }

void IoPool::Join() {
  for (std::thread& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

namespace detail {

thread_local const boost::asio::execution_context* t_current_context = nullptr;

std::array<PostCounter, kPostStripes>& ForeignPosts() {
  static std::array<PostCounter, kPostStripes> counters;
  return counters;
}

// Polls and yields instead of sleeping on a condition, so nobody has to notify it.
void WaitForForeignPosts(const boost::asio::execution_context* ctx) {
  PostCounter& c = ForeignPostsOf(ctx);
  while (c.n.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

void OffloadsInFlight::Begin() {
  std::lock_guard<std::mutex> lock(mu_);
  ++n_;
}

void OffloadsInFlight::End() {
  // Notified under the lock: once it is released, the waiter may free this.
  std::lock_guard<std::mutex> lock(mu_);
  if (--n_ == 0) idle_.notify_all();
}

// Returns at once when nothing is in flight; the predicate also covers spurious wake-ups.
void OffloadsInFlight::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this] { return n_ == 0; });
}

// The first ticket on a context creates its counting service. The count rises here, in the
// constructor, so a ticket taken before its job is posted leaves no gap for a waiter to slip
// through.
OffloadTicket::OffloadTicket(boost::asio::execution_context& ctx)
    : of_(&boost::asio::use_service<OffloadsInFlight>(ctx)) {
  of_->Begin();
}

void WaitForOffloads(boost::asio::execution_context& ctx) {
  // Asking first avoids creating the service in a context that never had an offload.
  if (boost::asio::has_service<OffloadsInFlight>(ctx))
    boost::asio::use_service<OffloadsInFlight>(ctx).Wait();
}

namespace {

std::atomic<FailureHook> failure_hook{nullptr};

// Rethrowing is the way to reach the exception's type. The text is returned as a copy, independent
// of the exception's lifetime; `e` must not be null.
std::string ExceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// An installed hook replaces the stderr line. Otherwise a task "drain" failing with "boom" prints
// "task failed task=drain err=boom"; an empty task name leaves its part out. The line is built
// first and written in one call, so lines from several threads do not mix.
void ReportFailure(const Failure& f) {
  if (FailureHook hook = failure_hook.load(std::memory_order_acquire)) {
    hook(f);
    return;
  }
  std::string line(f.what);
  if (!f.task.empty()) line.append(" task=").append(f.task);
  line.append(" err=").append(f.err).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void ReportHandlerFailure(std::exception_ptr e) {
  const std::string err = ExceptionText(e);
  ReportFailure({.what = "event loop handler failed", .task = "", .err = err});
}

void LogTaskFailure(const std::string& name, std::exception_ptr e) {
  const std::string err = ExceptionText(e);
  ReportFailure({.what = "task failed", .task = name, .err = err});
}

}  // namespace detail

void SetFailureHook(FailureHook hook) {
  // Pairs with the acquire load in ReportFailure: a thread that sees the hook also sees what was
  // set up before it was installed.
  detail::failure_hook.store(hook, std::memory_order_release);
}

namespace {
std::atomic<size_t> offload_threads{16};
}

// A size of 0 becomes 1, since a pool without threads would never run a job.
void SetOffloadThreads(size_t n) { offload_threads.store(n < 1 ? 1 : n); }

// The size is read in the static's initialiser, which runs once even when several threads make the
// first call together.
boost::asio::thread_pool& BlockingPool() {
  // Never destroyed: offloaded work may still be finishing while the process exits.
  static boost::asio::thread_pool* pool = new boost::asio::thread_pool(offload_threads.load());
  return *pool;
}

}  // namespace bellwick::rt
