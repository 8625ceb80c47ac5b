/*
 * Checks the slot counter under single and contending threads, and the token bucket against a
 * clock moved by hand. The bucket tests first drain the full burst with time standing still, so
 * every later grant comes from an explicit advance. That makes token balances and refusal runs
 * exact without sleeping.
 */
#include "transport/wscore/limiter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace bellwick::wscore {
namespace {

using namespace std::chrono_literals;

TEST(DispatchLimiterTest, HoldsAtMostTheLimitAndReleaseFreesOne) {
  // Zero and -3 fall back to 16, so one set of expectations fits all three.
  for (int limit : {16, 0, -3}) {
    SCOPED_TRACE(limit);
    DispatchLimiter d(limit);
    d.Release();  // none held: nothing happens
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(d.TryAcquire()) << i;
    EXPECT_FALSE(d.TryAcquire());
    d.Release();
    EXPECT_TRUE(d.TryAcquire());
    EXPECT_FALSE(d.TryAcquire());
    EXPECT_EQ(d.Held(), 16);
  }
}

TEST(DispatchLimiterTest, ConcurrentAcquirersNeverExceedTheLimit) {
  DispatchLimiter d(4);
  std::atomic<int> granted{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      // Adds 1 per slot won. Nothing is released, so 8,000 attempts must yield exactly 4 grants.
      for (int k = 0; k < 1000; ++k) granted += d.TryAcquire();
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(granted.load(), 4);
  EXPECT_EQ(d.Held(), 4);
}

class FakeClock {
 public:
  rt::TimePoint Now() const { return now_; }
  void Advance(rt::Clock::duration d) { now_ += d; }
  InboundRateLimiter::Clock Fn() {
    // Captures this, so the clock must outlive the limiter; each test declares it first.
    return [this] { return now_; };
  }

 private:
  rt::TimePoint now_ = rt::TimePoint() + 1h;
};

TEST(InboundRateLimiterTest, BurstThenThreeRefusalsInARowDisconnect) {
  FakeClock clock;
  InboundRateLimiter rl(3, 100, 200, clock.Fn());
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(rl.Allow().allowed) << i;
  Allowance a201 = rl.Allow(), a202 = rl.Allow(), a203 = rl.Allow();
  EXPECT_FALSE(a201.allowed);
  EXPECT_FALSE(a201.disconnect);
  EXPECT_FALSE(a202.allowed);
  EXPECT_FALSE(a202.disconnect);
  EXPECT_FALSE(a203.allowed);
  EXPECT_TRUE(a203.disconnect);
}

TEST(InboundRateLimiterTest, OneAllowedMessageBetweenRefusalsResetsTheCount) {
  FakeClock clock;
  InboundRateLimiter rl(3, 100, 200, clock.Fn());
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(rl.Allow().allowed);
  EXPECT_FALSE(rl.Allow().allowed);
  EXPECT_FALSE(rl.Allow().allowed);
  clock.Advance(10ms);  // one token at 100 per second
  EXPECT_TRUE(rl.Allow().allowed);
  // The grant spent the only token and zeroed the count, so this refusal is number 1 and the third
  // one disconnects.
  Allowance a = rl.Allow();
  EXPECT_FALSE(a.allowed);
  EXPECT_FALSE(a.disconnect);  // a fresh run of refusals
  EXPECT_FALSE(rl.Allow().disconnect);
  EXPECT_TRUE(rl.Allow().disconnect);
}

TEST(InboundRateLimiterTest, RefillIsCappedAtTheBurstAndDefaultsApply) {
  FakeClock clock;
  InboundRateLimiter rl(0, 0, 0, clock.Fn());  // 3 refusals, 100 per second, burst 200
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(rl.Allow().allowed);
  EXPECT_FALSE(rl.Allow().allowed);
  // An hour earns 360,000 tokens, but the cap leaves 200.
  clock.Advance(1h);
  int allowed = 0;
  while (rl.Allow().allowed) ++allowed;
  EXPECT_EQ(allowed, 200);
  // A steady sender above the rate alternates: a refusal consumes nothing.
  clock.Advance(15ms);  // 1.5 tokens
  // The loop ended below one token, at 0, so 1.5 minus 1 leaves 0.5. The refusal keeps that half,
  // and 6 ms more brings it to 1.1.
  EXPECT_TRUE(rl.Allow().allowed);
  EXPECT_FALSE(rl.Allow().allowed);
  clock.Advance(6ms);  // 0.5 + 0.6
  EXPECT_TRUE(rl.Allow().allowed);
}

}  // namespace
}  // namespace bellwick::wscore
