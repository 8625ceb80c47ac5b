/*
 * Runs the deadline task on a one-thread pool against real time and watches it through request
 * contexts and the two test accessors. The cases cover time-outs, finishing early, restarting
 * after the list empties, and the end of the connection. Upper waits are generous, so a slow
 * machine does not fail them.
 */
#include "protocol/pbws/internal/relay_deadlines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "rt/runtime.h"

namespace bellwick::pbws::internal {
namespace {

using namespace std::chrono_literals;

class RelayDeadlinesTest : public ::testing::Test {
 protected:
  std::shared_ptr<RelayDeadlines> Make(rt::Clock::duration timeout) {
    return std::make_shared<RelayDeadlines>(pool_.Executor(), conn_, timeout);
  }
  void TearDown() override { conn_->Cancel(); }  // ends the task
  rt::IoPool pool_{1};
  rt::ContextPtr conn_ = rt::WithCancel(nullptr);
};

TEST_F(RelayDeadlinesTest, RequestsTimeOutInOrderAndFinishedOnesDoNot) {
  auto d = Make(40ms);
  // Taken before the first Start, so the 40 ms lower bound below holds however late the waiter
  // wakes.
  const auto start = rt::Clock::now();
  auto first = d->Start();
  auto finished = d->Start();
  auto last = d->Start();
  EXPECT_EQ(d->PendingForTest(), 3u);
  d->Finish(finished);
  EXPECT_TRUE(finished->Context()->Done()) << "Finish ends the context";
  EXPECT_EQ(d->PendingForTest(), 2u);

  ASSERT_TRUE(first->Context()->WaitBlocking(5s));
  EXPECT_GE(rt::Clock::now() - start, 40ms);
  ASSERT_TRUE(last->Context()->WaitBlocking(5s));
  d->Finish(first);
  d->Finish(last);
  d->Finish(last);  // idempotent
  // The sweep sets the mark before it cancels, so a context seen to end by time-out already has
  // it.
  EXPECT_TRUE(first->TimedOut());
  EXPECT_TRUE(last->TimedOut());
  EXPECT_FALSE(finished->TimedOut());
  EXPECT_EQ(d->PendingForTest(), 0u);
  EXPECT_FALSE(conn_->Done());
}

TEST_F(RelayDeadlinesTest, ARequestInTimeKeepsItsContextUntilFinished) {
  auto d = Make(10s);
  auto r = d->Start();
  // Start sets the flag itself, so this does not depend on the task having run yet.
  EXPECT_TRUE(d->SweepingForTest());
  EXPECT_FALSE(r->Context()->WaitBlocking(30ms));
  d->Finish(r);
  EXPECT_TRUE(r->Context()->Done());
  EXPECT_FALSE(r->TimedOut());
  EXPECT_EQ(d->PendingForTest(), 0u);
}

// Once the task has woken to an empty list it ends; later requests time
// out all the same.
TEST_F(RelayDeadlinesTest, LaterRequestsTimeOutAfterTheListEmptied) {
  auto d = Make(20ms);
  for (int round = 0; round < 3; ++round) {
    // The sweep clears its running flag before cancelling the last context, so each round's Start
    // launches a new task.
    auto r = d->Start();
    ASSERT_TRUE(r->Context()->WaitBlocking(5s)) << "round " << round;
    d->Finish(r);
    EXPECT_TRUE(r->TimedOut()) << "round " << round;
  }
}

TEST_F(RelayDeadlinesTest, TheConnectionsEndEndsEveryRequest) {
  auto d = Make(10s);
  std::vector<RelayDeadlines::RequestPtr> rs = {d->Start(), d->Start()};
  conn_->Cancel();
  for (auto& r : rs) {
    ASSERT_TRUE(r->Context()->WaitBlocking(5s));
    // A time-out cancels with the same error; only TimedOut tells the two apart.
    EXPECT_TRUE(rt::Is(r->Context()->Err(), rt::ErrCanceled));
    d->Finish(r);
    EXPECT_FALSE(r->TimedOut());
  }
  auto late = d->Start();  // after the end: ended at once
  EXPECT_TRUE(late->Context()->Done());
  d->Finish(late);
}

}  // namespace
}  // namespace bellwick::pbws::internal
