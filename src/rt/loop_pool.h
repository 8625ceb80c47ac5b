// Event loops that each run on one thread of their own.
//
//   rt::LoopPool loops;                       // one loop per core
//   net::ServerOptions opt;
//   opt.loops = loops.Executors();            // connections are spread over the loops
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
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace bellwick::rt {

class LoopPool {
 public:
  using Executor = boost::asio::io_context::executor_type;

  // `loops` == 0: one per core.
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
    boost::asio::executor_work_guard<Executor> work;  // run() returns only on Stop
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};
};

}  // namespace bellwick::rt
