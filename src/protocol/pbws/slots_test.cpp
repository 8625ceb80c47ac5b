/*
 * Exercises the slot count through refusal, repeated release, moves and concurrent callers,
 * reading the shared counter to see what is still held.
 */
#include "protocol/pbws/slots.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace bellwick::pbws {
namespace {

TEST(ConnSlots, RefusesAboveTheMaximumAndLeavesTheCounter) {
  // Declared before the slots, so it outlives them: b is still held at the end and its destructor
  // writes here.
  std::atomic<int64_t> counter{0};
  auto a = acquireConnSlot(counter, 1);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(counter.load(), 1);
  EXPECT_FALSE(acquireConnSlot(counter, 1).has_value());
  EXPECT_EQ(counter.load(), 1);
  a->Release();
  EXPECT_EQ(counter.load(), 0);
  auto b = acquireConnSlot(counter, 1);
  EXPECT_TRUE(b.has_value());
}

TEST(ConnSlots, ReleaseTakesEffectOnce) {
  std::atomic<int64_t> counter{0};
  auto a = acquireConnSlot(counter, 5);
  auto b = acquireConnSlot(counter, 5);
  ASSERT_TRUE(a && b);
  a->Release();
  a->Release();
  EXPECT_EQ(counter.load(), 1);
  {
    // The move nulls the counter pointer inside *b, but b itself still has a value, so calling
    // through it stays valid.
    connSlot moved = std::move(*b);
    b->Release();  // moved-from: nothing
    EXPECT_EQ(counter.load(), 1);
  }  // destructor releases
  EXPECT_EQ(counter.load(), 0);
}

TEST(ConnSlots, ConcurrentBurstNeverGrantsMoreThanTheMaximum) {
  constexpr int kMax = 7;
  std::atomic<int64_t> counter{0};
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  // Sized up front, so each thread writes only its own element and needs no lock.
  std::vector<std::optional<connSlot>> held(64);
  for (int i = 0; i < 64; ++i) {
    threads.emplace_back([&, i] {
      held[i] = acquireConnSlot(counter, kMax);
      if (held[i]) granted.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  // Exactly 7: the first seven additions see 1 to 7, and no holder releases during the burst, so
  // later ones see at least 8.
  EXPECT_EQ(granted.load(), kMax);
  EXPECT_EQ(counter.load(), kMax);
  held.clear();
  EXPECT_EQ(counter.load(), 0);
}

}  // namespace
}  // namespace bellwick::pbws
