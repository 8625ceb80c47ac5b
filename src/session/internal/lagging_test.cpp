#include "session/internal/lagging.h"

#include <gtest/gtest.h>

#include <chrono>

#include "session/internal/test_support.h"

namespace bellwick::session::internal {
namespace {

using namespace std::chrono_literals;

// Waits that no test may sit through: an offer that waits this long makes
// the test run into its deadline instead of passing.
constexpr auto kForever = std::chrono::hours(1);

class WaitedSubscriberTest : public ::testing::Test {
 protected:
  std::optional<bool> Offer(int item, rt::Clock::duration wait) {
    return testing::RunOn(pool_, sub_->Offer(
                                     [&] {
                                       ++made_;
                                       return item;
                                     },
                                     wait));
  }
  std::vector<int> Drain() {
    std::vector<int> out;
    while (auto i = sub_->Queue()->TryRecv()) out.push_back(*i);
    return out;
  }

  rt::IoPool pool_{1};
  std::shared_ptr<waitedSubscriber<int>> sub_ =
      std::make_shared<waitedSubscriber<int>>(rt::MakeChan<int>(2));
  int made_ = 0;
};

TEST_F(WaitedSubscriberTest, AQueueThatStayedFullIsNotWaitedOnUntilItHasRoom) {
  EXPECT_EQ(Offer(1, kForever), true);
  EXPECT_EQ(Offer(2, kForever), true);
  EXPECT_FALSE(sub_->Lagging());

  // Full for the whole wait: missed, and marked.
  EXPECT_EQ(Offer(3, 10ms), false);
  EXPECT_TRUE(sub_->Lagging());
  // Still full: missed at once, however long the wait would be, and the
  // item is not even built.
  const int made = made_;
  for (int i = 4; i < 10; ++i) EXPECT_EQ(Offer(i, kForever), false);
  EXPECT_EQ(made_, made);

  // The consumer takes one: the next offer goes in and clears the mark.
  ASSERT_EQ(sub_->Queue()->TryRecv(), 1);
  EXPECT_EQ(Offer(10, kForever), true);
  EXPECT_FALSE(sub_->Lagging());
  EXPECT_EQ(Drain(), (std::vector<int>{2, 10}));
}

TEST_F(WaitedSubscriberTest, AQueueThatIsBrieflyFullIsWaitedOn) {
  ASSERT_EQ(Offer(1, kForever), true);
  ASSERT_EQ(Offer(2, kForever), true);
  // Full when the offer starts; the consumer takes one while it waits.
  auto offered = testing::Start(pool_, sub_->Offer([] { return 3; }, kForever));
  ASSERT_TRUE(sub_->Queue()->RecvBlocking(std::chrono::seconds(20)).ok());
  EXPECT_EQ(testing::Await(offered), true);
  EXPECT_FALSE(sub_->Lagging());
  EXPECT_EQ(Drain(), (std::vector<int>{2, 3}));

  // After a miss and a recovery the wait applies again.
  ASSERT_EQ(Offer(4, kForever), true);
  ASSERT_EQ(Offer(5, kForever), true);
  EXPECT_EQ(Offer(6, 10ms), false);
  ASSERT_TRUE(sub_->Queue()->TryRecv());
  EXPECT_EQ(Offer(7, kForever), true);  // room: in, mark cleared
  auto waited = testing::Start(pool_, sub_->Offer([] { return 8; }, kForever));
  ASSERT_TRUE(sub_->Queue()->RecvBlocking(std::chrono::seconds(20)).ok());
  EXPECT_EQ(testing::Await(waited), true);
  EXPECT_EQ(Drain(), (std::vector<int>{7, 8}));
}

}  // namespace
}  // namespace bellwick::session::internal
