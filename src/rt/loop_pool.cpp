/*
 * Runs a fixed set of io_contexts, each on a thread started by the constructor, and hands out
 * their executors either in turn or by least weight. Each thread records its loop in a
 * thread-local, which Current and WeighCurrent read. Weights are atomic counters held by shared
 * pointer, so a share can be given back without touching the pool. Teardown has a fixed order:
 * stop, join, then wait for other threads that still have completions to queue, and only then free
 * the contexts.
 */
#include "rt/loop_pool.h"

#include <algorithm>
#include <exception>

#include "rt/failure.h"
#include "rt/internal/post.h"
#include "rt/runtime.h"

namespace bellwick::rt {

thread_local LoopPool::Loop* LoopPool::current_ = nullptr;

boost::asio::io_context* LoopPool::Current() { return current_ ? &current_->io : nullptr; }

LoopPool::LoopPool(size_t loops) {
  if (loops == 0) loops = UsableCores();
  loops_.reserve(loops);
  for (size_t i = 0; i < loops; ++i) loops_.push_back(std::make_unique<Loop>());
  for (auto& loop : loops_) {
    Loop* l = loop.get();
    l->thread = std::thread([l] {
      detail::t_current_context = &l->io;
      current_ = l;
      // An exception from a handler leaves run() without stopping the context, so it is reported
      // and run() entered again; otherwise one throwing handler would end the loop for everything
      // on it. The work guard keeps run() from returning for lack of work.
      for (;;) {
        try {
          l->io.run();
          return;
        } catch (...) {
          detail::ReportHandlerFailure(std::current_exception());
        }
      }
    });
  }
}

LoopPool::~LoopPool() {
  Stop();
  Join();
  // Offloaded jobs and posts from other threads may still be about to queue into these contexts,
  // so they must land before loops_ is destroyed.
  for (auto& loop : loops_) {
    detail::WaitForOffloads(loop->io);
    detail::WaitForForeignPosts(&loop->io);
  }
}

LoopPool::Executor LoopPool::Next() {
  size_t i = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[i]->io.get_executor();
}

LoopPool::Weight::Weight(std::shared_ptr<std::atomic<int64_t>> weight, int64_t amount)
    : weight_(std::move(weight)), amount_(amount) {
  if (weight_) weight_->fetch_add(amount_, std::memory_order_relaxed);
}

LoopPool::Weight& LoopPool::Weight::operator=(Weight&& o) noexcept {
  if (this != &o) {
    // The old share is given back before the new one is taken over; otherwise its amount would
    // stay on the old loop for good.
    Release();
    weight_ = std::move(o.weight_);
    amount_ = o.amount_;
    o.amount_ = 0;
  }
  return *this;
}

// The pointer is cleared after the subtraction, so a second call, such as the destructor's after
// an explicit Release, subtracts nothing.
void LoopPool::Weight::Release() {
  if (weight_) weight_->fetch_sub(amount_, std::memory_order_relaxed);
  weight_.reset();
  amount_ = 0;
}

// Scans all loops from a start that moves on by one per call. Only a strictly smaller weight
// replaces the best so far, so ties go to the first one met: with weights 1, 0, 0 a start at 2
// picks loop 2, a start at 0 or 1 picks loop 1.
LoopPool::Placement LoopPool::Place(int64_t amount) {
  const size_t n = loops_.size();
  const size_t start = next_.fetch_add(1, std::memory_order_relaxed) % n;
  size_t best = start;
  int64_t least = loops_[start]->weight->load(std::memory_order_relaxed);
  for (size_t k = 1; k < n; ++k) {
    const size_t i = (start + k) % n;
    const int64_t w = loops_[i]->weight->load(std::memory_order_relaxed);
    if (w < least) {
      least = w;
      best = i;
    }
  }
  return Placement{loops_[best]->io.get_executor(), Weight(loops_[best]->weight, amount)};
}

LoopPool::Weight LoopPool::WeighCurrent(int64_t amount) {
  if (!current_) return Weight();
  return Weight(current_->weight, amount);
}

std::vector<LoopPool::Executor> LoopPool::Executors() {
  std::vector<Executor> out;
  out.reserve(loops_.size());
  for (auto& loop : loops_) out.push_back(loop->io.get_executor());
  return out;
}

void LoopPool::Stop() {
  for (auto& loop : loops_) loop->io.stop();
}

void LoopPool::Join() {
  for (auto& loop : loops_) {
    // A thread that joins itself gets an exception, hence the id check; joinable() lets the
    // destructor call Join again after the owner did.
    if (loop->thread.joinable() && loop->thread.get_id() != std::this_thread::get_id()) {
      loop->thread.join();
    }
  }
}

}  // namespace bellwick::rt
