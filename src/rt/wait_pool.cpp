/*
 * Admission is an atomic count held below a bound, apart from the threads, which the first call to
 * run creates.
 */
#include "rt/wait_pool.h"

#include <algorithm>

namespace bellwick::rt {

WaitPool::WaitPool(size_t maxCalls) : max_(std::max<size_t>(maxCalls, 1)) {}

WaitPool::~WaitPool() {
  if (threads_) threads_->join();
}

std::optional<WaitPool::Slot> WaitPool::TryAcquire() {
  size_t n = busy_.load();
  do {
    // A failed exchange reloads n, so each retry checks the bound again.
    if (n >= max_) return std::nullopt;
  } while (!busy_.compare_exchange_weak(n, n + 1));
  return Slot(this);
}

boost::asio::thread_pool& WaitPool::Threads() {
  std::call_once(made_, [this] { threads_ = std::make_unique<boost::asio::thread_pool>(max_); });
  return *threads_;
}

}  // namespace bellwick::rt
