/*
 * Checks the lock-free byte budget for inbound envelopes: exact limits, refused sizes, releases
 * larger than what is held, and balanced use from several threads.
 */
#include "protocol/pbws/internal/inbound.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace bellwick::pbws::internal {
namespace {

TEST(InboundBudget, ReservesUpToTheLimitExactly) {
  inboundBudget b(100);
  EXPECT_TRUE(b.TryReserve(60));
  EXPECT_TRUE(b.TryReserve(40));  // exactly at the limit
  EXPECT_FALSE(b.TryReserve(1));
  EXPECT_EQ(b.Used(), 100);
  b.Release(40);
  EXPECT_TRUE(b.TryReserve(40));
}

TEST(InboundBudget, RefusesAFrameLargerThanTheWholeBudget) {
  inboundBudget b(100);
  EXPECT_FALSE(b.TryReserve(101));
  EXPECT_EQ(b.Used(), 0);
  EXPECT_FALSE(b.TryReserve(-1));
  inboundBudget big(int64_t{64} << 20);
  EXPECT_TRUE(big.TryReserve(int64_t{64} << 20));
  // The maximum size already fails the comparison with the limit, before any arithmetic on the
  // bytes in use.
  EXPECT_FALSE(big.TryReserve(std::numeric_limits<int64_t>::max()));  // no overflow in the sum
}

TEST(InboundBudget, ReleaseNeverGoesBelowZero) {
  inboundBudget b(100);
  ASSERT_TRUE(b.TryReserve(10));
  b.Release(25);
  EXPECT_EQ(b.Used(), 0);
  EXPECT_TRUE(b.TryReserve(100));
}

// Eight threads hold at most 8 * 7 = 56 bytes together, so no reservation is refused; the
// contention exercises the compare-exchange retries, and a lost update could leave Used() above
// zero.
TEST(InboundBudget, ConcurrentReserveAndReleaseBalance) {
  inboundBudget b(1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        if (b.TryReserve(7)) {
          EXPECT_LE(b.Used(), 1000);
          b.Release(7);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(b.Used(), 0);
}

}  // namespace
}  // namespace bellwick::pbws::internal
