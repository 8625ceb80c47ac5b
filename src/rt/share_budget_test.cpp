#include "rt/share_budget.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace bellwick::rt {
namespace {

// One key never takes more than its share, nor all keys more than the
// total; what a Hold took comes back when it goes (moved holds count once).
TEST(ShareBudget, SharesTotalsAndGivingBack) {
  auto b = std::make_shared<ShareBudget>(100, 40);
  std::optional<ShareBudget::Hold> a1 = b->TryTake("a", 30);
  ASSERT_TRUE(a1);
  EXPECT_FALSE(b->TryTake("a", 11)) << "past a's share";
  EXPECT_FALSE(b->TryTake("c", 41)) << "more than any share";
  std::optional<ShareBudget::Hold> a2 = b->TryTake("a", 10);
  ASSERT_TRUE(a2);
  std::optional<ShareBudget::Hold> c1 = b->TryTake("c", 40);
  std::optional<ShareBudget::Hold> d1 = b->TryTake("d", 20);
  ASSERT_TRUE(c1 && d1);
  EXPECT_EQ(b->Held(), 100u);
  EXPECT_FALSE(b->TryTake("e", 1)) << "past the total";
  EXPECT_EQ(b->HeldBy("e"), 0u);

  ShareBudget::Hold moved = std::move(*a1);
  a1.reset();
  EXPECT_EQ(b->HeldBy("a"), 40u);
  moved.Release();
  moved.Release();
  EXPECT_EQ(b->HeldBy("a"), 10u);
  EXPECT_TRUE(b->TryTake("e", 30));  // taken and given back at once
  EXPECT_EQ(b->Held(), 70u);

  // Without a share per key only the total counts; a Hold outlives its handle.
  auto t = std::make_shared<ShareBudget>(10, 0);
  std::optional<ShareBudget::Hold> all = t->TryTake("x", 10);
  ASSERT_TRUE(all);
  EXPECT_FALSE(t->TryTake("y", 1));
  std::weak_ptr<ShareBudget> weak = t;
  t.reset();
  EXPECT_FALSE(weak.expired());
  all.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace bellwick::rt
