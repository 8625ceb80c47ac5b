// Keeps a test's or a benchmark's browser under the browser endpoint's
// inbound rate limit, so that many requests in a row are not refused "too
// many requests": a first burst, then frames a little slower than the refill.
//
//   pbws::internal::InboundPacer pacer;
//   for (...) { pacer.Wait(); browser.Send(frame); }
#pragma once

#include <chrono>
#include <thread>

#include "protocol/pbws/browser_conn.h"

namespace bellwick::pbws::internal {

class InboundPacer {
 public:
  // Blocks the calling thread until the next frame may go.
  void Wait() {
    if (++sent_ <= kBurst) return;
    std::this_thread::sleep_until(start_ + (sent_ - kBurst) * kGap);
  }

 private:
  // Three quarters of the burst, then 10 % below the refill rate.
  static constexpr int kBurst = static_cast<int>(kBrowserFrameBurst * 3 / 4);
  static constexpr std::chrono::microseconds kGap{
      static_cast<int64_t>(1.1e6 / kBrowserFramesPerSecond)};
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  int sent_ = 0;
};

}  // namespace bellwick::pbws::internal
