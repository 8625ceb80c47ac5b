#include "rt/internal/timer_service.h"

namespace bellwick::rt::detail {

TimerService& TimerService::Get() {
  // Never destroyed: waits and contexts may still use it while the process exits.
  static TimerService* service = new TimerService();
  return *service;
}

TimerService::TimerService() : thread_([this] { Run(); }) { thread_.detach(); }

void TimerService::Add(TimerNode* node, TimePoint when) {
  std::lock_guard<std::mutex> lock(mu_);
  node->it_ = queue_.emplace(when, node);
  node->armed_ = true;
  if (node->it_ == queue_.begin()) cv_.notify_one();
}

void TimerService::Remove(TimerNode* node) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (node->armed_) {
      queue_.erase(node->it_);
      node->armed_ = false;
      return;
    }
    if (!node->running_.load(std::memory_order_relaxed) ||
        node->runner_ == std::this_thread::get_id()) {
      return;
    }
  }
  // Fired and still running on the timer thread: OnTimer is short.
  while (node->running_.load(std::memory_order_acquire)) std::this_thread::yield();
}

void TimerService::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto it = queue_.begin();
    const TimePoint due = it->first;  // a copy: the entry may go while we wait
    if (due > Clock::now()) {
      cv_.wait_until(lock, due);
      continue;
    }
    TimerNode* node = it->second;
    queue_.erase(it);
    node->armed_ = false;
    node->runner_ = std::this_thread::get_id();
    node->running_.store(true, std::memory_order_relaxed);
    lock.unlock();
    node->OnTimer();
    node->running_.store(false, std::memory_order_release);  // last touch of node
    lock.lock();
  }
}

}  // namespace bellwick::rt::detail
