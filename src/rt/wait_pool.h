// Threads of their own for blocking calls that may wait long (a remote
// peer's answer, an operator's approval), so that such calls never occupy
// the shared blocking pool (Offload) that short work needs, with a bound on
// the calls under way: one over it is refused at once, never queued.
//
//   rt::WaitPool& waits = ...;                       // e.g. one per kind of call, for the process
//   std::optional<rt::WaitPool::Slot> slot = waits.TryAcquire();
//   if (!slot) { answer 503 "too many ... waiting"; co_return; }
//   Result r = co_await slot->Run([&] { return client.CallAndWait(...); });
//
// The pool has as many threads as calls it takes, made on first use, so an
// admitted call starts at once. A slot is one call's right to a thread: it
// is given back when the Slot is destroyed. Thread-safe.
#pragma once

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "rt/runtime.h"

namespace bellwick::rt {

class WaitPool {
 public:
  // At most `maxCalls` calls (at least one) at once, each on its own thread.
  explicit WaitPool(size_t maxCalls);
  WaitPool(const WaitPool&) = delete;
  WaitPool& operator=(const WaitPool&) = delete;
  // Joins the threads (the calls under way finish first).
  ~WaitPool();

  class Slot {
   public:
    Slot(Slot&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot() {
      if (pool_) pool_->busy_.fetch_sub(1);
    }
    // Runs `fn` on one of the pool's threads (as Offload does on the shared
    // pool, with the same rule on capturing callables).
    template <class F>
    auto Run(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
      co_return co_await OffloadTo(pool_->Threads(), std::move(fn));
    }

   private:
    friend class WaitPool;
    explicit Slot(WaitPool* p) : pool_(p) {}
    WaitPool* pool_;
  };

  // A slot, or nothing when `maxCalls` are under way.
  std::optional<Slot> TryAcquire();

  size_t Capacity() const { return max_; }
  // Calls holding a slot now.
  size_t Busy() const { return busy_.load(); }

 private:
  boost::asio::thread_pool& Threads();

  const size_t max_;
  std::atomic<size_t> busy_{0};
  std::once_flag made_;
  std::unique_ptr<boost::asio::thread_pool> threads_;
};

}  // namespace bellwick::rt
