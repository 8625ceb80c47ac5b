#include "rt/loop_pool.h"

#include <algorithm>
#include <exception>

#include "observability/log.h"
#include "rt/internal/post.h"

namespace bellwick::rt {

namespace {
thread_local boost::asio::io_context* t_loop = nullptr;
}  // namespace

boost::asio::io_context* LoopPool::Current() { return t_loop; }

LoopPool::LoopPool(size_t loops) {
  if (loops == 0) loops = std::max(1u, std::thread::hardware_concurrency());
  loops_.reserve(loops);
  for (size_t i = 0; i < loops; ++i) loops_.push_back(std::make_unique<Loop>());
  for (auto& loop : loops_) {
    Loop* l = loop.get();
    l->thread = std::thread([l] {
      detail::t_current_context = &l->io;
      t_loop = &l->io;
      for (;;) {
        try {
          l->io.run();
          return;
        } catch (const std::exception& e) {
          observability::Error("event loop handler failed", {{"err", e.what()}});
        } catch (...) {
          observability::Error("event loop handler failed", {{"err", "unknown exception"}});
        }
      }
    });
  }
}

LoopPool::~LoopPool() {
  Stop();
  Join();
  for (auto& loop : loops_) detail::WaitForForeignPosts(&loop->io);
}

LoopPool::Executor LoopPool::Next() {
  size_t i = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[i]->io.get_executor();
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
    if (loop->thread.joinable() && loop->thread.get_id() != std::this_thread::get_id()) {
      loop->thread.join();
    }
  }
}

}  // namespace bellwick::rt
