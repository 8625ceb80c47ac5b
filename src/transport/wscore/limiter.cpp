/*
 * Credits tokens lazily: no timer runs, and each Allow call adds what the time since the previous
 * call earned, with one mutex covering the balance, the refill time and the refusal count.
 */
#include "transport/wscore/limiter.h"

#include <utility>

namespace bellwick::wscore {

InboundRateLimiter::InboundRateLimiter(int maxViolations, double perSecond, double burst,
                                       Clock clock)
    : clock_(std::move(clock)) {
  maxViolations_ = maxViolations < 1 ? kDefaultMaxViolations : maxViolations;
  perSecond_ = perSecond > 0 ? perSecond : kDefaultPerSecond;
  // Needs perSecond_ already defaulted: zero for both arguments gives 2 x 100 = 200.
  burst_ = burst > 0 ? burst : 2 * perSecond_;
  tokens_ = burst_;
  lastRefill_ = clock_ ? clock_() : rt::Clock::now();
}

Allowance InboundRateLimiter::Allow() {
  std::lock_guard<std::mutex> lock(mu_);
  const rt::TimePoint now = clock_ ? clock_() : rt::Clock::now();
  const double elapsed = std::chrono::duration<double>(now - lastRefill_).count();
  if (elapsed > 0) tokens_ += elapsed * perSecond_;
  if (tokens_ > burst_) tokens_ = burst_;
  // Moves on refusals too, since the fraction earned is already in tokens_.
  lastRefill_ = now;
  if (tokens_ >= 1) {
    tokens_ -= 1;
    violations_ = 0;
    return {.allowed = true, .disconnect = false};
  }
  ++violations_;
  return {.allowed = false, .disconnect = violations_ >= maxViolations_};
}

}  // namespace bellwick::wscore
