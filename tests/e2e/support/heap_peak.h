// The peak of this process's heap while a piece of work runs: the bytes the
// program holds allocated (rt::HeapBytesInUse), sampled every millisecond on
// a thread of its own from construction until Growth().
//
//   e2e::HeapPeak peak;
//   DoTheWork();
//   EXPECT_LT(peak.Growth(), 128 << 20);
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

#include "rt/heap.h"

namespace bellwick::e2e {

class HeapPeak {
 public:
  HeapPeak() : base_(rt::HeapBytesInUse()), peak_(base_), sampler_([this] { Sample(); }) {}
  ~HeapPeak() { Stop(); }
  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;

  // How far the heap rose above where it stood at construction; stops the sampling.
  size_t Growth() {
    Stop();
    return peak_ > base_ ? peak_ - base_ : 0;
  }

 private:
  void Sample() {
    while (!stop_.load()) {
      peak_ = std::max(peak_.load(), rt::HeapBytesInUse());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the sampling period
    }
  }
  void Stop() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
    peak_ = std::max(peak_.load(), rt::HeapBytesInUse());
  }

  const size_t base_;
  std::atomic<size_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

}  // namespace bellwick::e2e
