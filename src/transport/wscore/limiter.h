// The two inbound guards of a browser connection: a bound on the request
// tasks running at once, and a token-bucket rate limit on inbound frames
// with a count of refusals in a row.
//
//   wscore::DispatchLimiter slots(16);
//   if (!slots.TryAcquire()) refuse("too many concurrent requests");
//   ... run the request, then slots.Release();
//
//   wscore::InboundRateLimiter rate(3, 100, 200);   // 3 refusals, 100/s, burst 200
//   auto [allowed, disconnect] = rate.Allow();
//
// Both are safe for concurrent use and never wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "rt/context.h"

namespace bellwick::wscore {

inline constexpr int kDefaultDispatchLimit = 16;
inline constexpr int kDefaultMaxViolations = 3;
inline constexpr double kDefaultPerSecond = 100;

class DispatchLimiter {
 public:
  // A limit of zero or below means 16.
  explicit DispatchLimiter(int limit) : limit_(limit > 0 ? limit : kDefaultDispatchLimit) {}
  DispatchLimiter(const DispatchLimiter&) = delete;
  DispatchLimiter& operator=(const DispatchLimiter&) = delete;

  // True when a slot was free and is now held.
  bool TryAcquire() {
    int cur = held_.load(std::memory_order_relaxed);
    while (cur < limit_) {
      if (held_.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel,
                                      std::memory_order_relaxed))
        return true;
    }
    return false;
  }
  // Frees one held slot; does nothing when none is held.
  void Release() {
    int cur = held_.load(std::memory_order_relaxed);
    while (cur > 0) {
      if (held_.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel,
                                      std::memory_order_relaxed))
        return;
    }
  }
  int Held() const { return held_.load(std::memory_order_acquire); }
  int Limit() const { return limit_; }

 private:
  const int limit_;
  std::atomic<int> held_{0};
};

struct Allowance {
  bool allowed = false;
  bool disconnect = false;
};

class InboundRateLimiter {
 public:
  using Clock = std::function<rt::TimePoint()>;

  // maxViolations below 1 means 3; perSecond not positive means 100; burst
  // not positive means 2 x perSecond. The bucket starts full. `clock` is the
  // steady clock unless given (tests move time by hand).
  InboundRateLimiter(int maxViolations, double perSecond, double burst, Clock clock = nullptr);
  InboundRateLimiter(const InboundRateLimiter&) = delete;
  InboundRateLimiter& operator=(const InboundRateLimiter&) = delete;

  // Refills by the time passed, then takes one token: allowed (and the
  // refusal count reset), or refused without consuming anything, with
  // disconnect once maxViolations refusals came in a row.
  Allowance Allow();

 private:
  std::mutex mu_;
  double tokens_;
  double burst_;
  double perSecond_;
  rt::TimePoint lastRefill_;
  int violations_ = 0;
  int maxViolations_;
  Clock clock_;
};

}  // namespace bellwick::wscore
