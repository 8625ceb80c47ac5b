#include "rt/internal/timer_service.h"

namespace bellwick::rt::detail {

TimerService& TimerService::Get() {
  // Never destroyed: waits and contexts may still use it while the process exits.
  static TimerService* service = new TimerService();
  return *service;
}

TimerService::TimerService() : thread_([this] { Run(); }) {
  std::lock_guard<std::mutex> lock(mu_);
  thread_id_ = thread_.get_id();
  thread_.detach();
}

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
    if (running_.load(std::memory_order_acquire) != node ||
        thread_id_ == std::this_thread::get_id()) {
      return;
    }
  }
  // Fired and still running on the timer thread: OnTimer is short.
  while (running_.load(std::memory_order_acquire) == node) std::this_thread::yield();
}

void TimerService::Run() {
  std::unique_lock<std::mutex> lock(mu_);  // also waits for the constructor to finish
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
    running_.store(node, std::memory_order_relaxed);
    lock.unlock();
    node->OnTimer();  // may free node
    running_.store(nullptr, std::memory_order_release);
    lock.lock();
  }
}

}  // namespace bellwick::rt::detail
