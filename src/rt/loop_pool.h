// Event loops that each run on one thread of their own.
//
//   rt::LoopPool loops;                       // one loop per usable core
//   net::ServerOptions opt;
//   opt.loops = &loops;                       // connections go to the lightest loop
//   rt::Spawn(loops.Next(), Serve(conn), "conn");
//   loops.Stop();
//   loops.Join();
//
// A loop is an io_context run by exactly one thread. Whatever runs on it is
// serialised without a strand, and a completion queued on it from its own
// thread never wakes another thread, so a connection pinned to a loop pays
// neither a strand nor a shared scheduler lock per operation. Work that may
// use several threads at once belongs on IoPool; a coroutine on a loop hands
// work to other executors (and takes it back) like any other coroutine.
//
// Each loop has a weight: what lives on it holds a share (a connection 1, a
// heavier one more) for as long as it lives, and Place puts new work on the
// loop with the least.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace bellwick::rt {

class LoopPool {
 public:
  using Executor = boost::asio::io_context::executor_type;

  // `loops` == 0: one per usable core (UsableCores).
  explicit LoopPool(size_t loops = 0);
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;
  // Stops and joins.
  ~LoopPool();

  size_t Size() const { return loops_.size(); }
  // The executor of loop `i` (i < Size()).
  Executor At(size_t i) { return loops_[i]->io.get_executor(); }
  // The loops in turn, round robin; safe from any thread.
  Executor Next();

  // A share of a loop's weight, held while it lives; movable, and empty when
  // default-made.
  class Weight {
   public:
    Weight() = default;
    Weight(Weight&& o) noexcept : weight_(std::move(o.weight_)), amount_(o.amount_) {
      o.amount_ = 0;
    }
    Weight& operator=(Weight&& o) noexcept;
    Weight(const Weight&) = delete;
    Weight& operator=(const Weight&) = delete;
    ~Weight() { Release(); }
    void Release();

   private:
    friend class LoopPool;
    Weight(std::shared_ptr<std::atomic<int64_t>> weight, int64_t amount);
    std::shared_ptr<std::atomic<int64_t>> weight_;
    int64_t amount_ = 0;
  };
  struct Placement {
    Executor executor;
    Weight weight;
  };
  // The loop with the least weight (ties in turn), which takes `amount` at
  // once, so that placements in a row spread. Safe from any thread.
  Placement Place(int64_t amount = 1);
  // Adds `amount` to the weight of the loop that runs the calling thread
  // while the result lives; an empty Weight on any other thread.
  static Weight WeighCurrent(int64_t amount);
  // The weight of loop `i` now.
  int64_t WeightOf(size_t i) const { return loops_[i]->weight->load(std::memory_order_relaxed); }
  // Every loop's executor, in order.
  std::vector<Executor> Executors();
  // The loop the calling thread runs (of any LoopPool), null on other threads.
  static boost::asio::io_context* Current();

  // Makes every loop return once its current handler is done; pending work
  // is not run. Safe from any thread, also from one of the loops.
  void Stop();
  // Waits for the loop threads to return (never call it from one of them).
  void Join();

 private:
  struct Loop {
    Loop() : io(1), work(boost::asio::make_work_guard(io)) {}
    boost::asio::io_context io;
    // Shared with the Weights taken on it, which may outlive the pool.
    std::shared_ptr<std::atomic<int64_t>> weight = std::make_shared<std::atomic<int64_t>>(0);
    boost::asio::executor_work_guard<Executor> work;  // run() returns only on Stop
    std::thread thread;
  };
  static thread_local Loop* current_;  // the loop the calling thread runs, if any
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};
};

}  // namespace bellwick::rt
