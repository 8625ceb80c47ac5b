/*
 * Checks how contexts end: by Cancel, by a deadline, or through their parent, with the first
 * reason kept. The tests build small trees and look at Done, Err and the number of callbacks
 * linked in the parent, which shows whether ended or destroyed children have unlinked themselves.
 * One-hour timeouts stand for deadlines that will not pass during the test, so another cause must
 * end those contexts. Waiting is tested both from a coroutine and from a plain thread.
 */
#include "rt/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "rt/internal/test_util.h"
#include "rt/runtime.h"

namespace bellwick::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::RunOn;

TEST(ContextTest, CancelReachesEveryDescendantButNotTheParent) {
  ContextPtr root = Context::WithCancel(Context::Background());
  ContextPtr child = Context::WithCancel(root);
  ContextPtr grandchild = Context::WithTimeout(child, 1h);
  ContextPtr sibling = Context::WithCancel(root);

  // A child's end stays with that child: root and its other branch keep running.
  sibling->Cancel();
  EXPECT_TRUE(sibling->Done());
  EXPECT_FALSE(root->Done());
  EXPECT_FALSE(child->Done());

  root->Cancel();
  // Each level passes on the error it was ended with, so the grandchild reports root's ErrCanceled
  // although it has a deadline of its own.
  for (const ContextPtr& c : {root, child, grandchild}) {
    EXPECT_TRUE(c->Done());
    EXPECT_TRUE(Is(c->Err(), ErrCanceled));
    EXPECT_EQ(c->Err().Message(), "context canceled");
  }
  // A context created under an ended parent is born ended.
  EXPECT_TRUE(Context::WithCancel(grandchild)->Done());
  EXPECT_FALSE(Context::Background()->Done());
  EXPECT_FALSE(Context::Background()->Err());
}

TEST(ContextTest, FirstReasonWins) {
  ContextPtr c = Context::WithTimeout(nullptr, 1h);
  c->Cancel();
  c->Cancel();
  EXPECT_TRUE(Is(c->Err(), ErrCanceled));
  EXPECT_FALSE(Is(c->Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, DeadlineFiresAndReachesChildren) {
  auto start = Clock::now();
  ContextPtr parent = Context::WithTimeout(nullptr, 20ms);
  ContextPtr child = Context::WithCancel(parent);
  // The child has no timer of its own, only the inherited deadline, so it can end only through the
  // callback linked in its parent. The parent stores its error before firing callbacks, which
  // makes it readable once the child is done.
  EXPECT_TRUE(child->WaitBlocking(testing::kTestDeadline));
  // `start` is taken before the context is made, and the bound sits 5ms below the timeout to leave
  // some slack.
  EXPECT_GE(Clock::now() - start, 15ms);
  EXPECT_TRUE(Is(parent->Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(child->Err(), ErrDeadlineExceeded));
  EXPECT_EQ(child->Err().Message(), "context deadline exceeded");
}

TEST(ContextTest, DeadlineIsTheEarlierOfOwnAndParents) {
  TimePoint now = Clock::now();
  ContextPtr parent = Context::WithDeadline(nullptr, now + 1h);
  ContextPtr later = Context::WithDeadline(parent, now + 2h);
  ContextPtr earlier = Context::WithDeadline(parent, now + 1min);
  ContextPtr plain = Context::WithCancel(parent);
  // The parent's 1h beats the requested 2h, so `later` gets no timer and relies on the parent's
  // end; `earlier` keeps its own 1min.
  EXPECT_EQ(later->Deadline(), now + 1h);
  EXPECT_EQ(earlier->Deadline(), now + 1min);
  EXPECT_EQ(plain->Deadline(), now + 1h);
  EXPECT_EQ(Context::WithCancel(nullptr)->Deadline(), std::nullopt);
  // A deadline in the past ends the context at once.
  ContextPtr past = Context::WithDeadline(nullptr, now - 1ms);
  EXPECT_TRUE(past->Done());
  EXPECT_TRUE(Is(past->Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, ChildrenThatEndFirstDoNotStayInTheParent) {
  ContextPtr parent = Context::WithCancel(nullptr);
  {
    std::vector<ContextPtr> kids;
    // Each child links one callback in the parent: 100 after this loop, 50 once half are
    // cancelled, 0 when the vector is gone.
    for (int i = 0; i < 100; ++i) kids.push_back(Context::WithTimeout(parent, 1h));
    EXPECT_EQ(parent->CallbackCountForTest(), 100u);
    for (int i = 0; i < 50; ++i) kids[i]->Cancel();  // ended children unlink at once
    EXPECT_EQ(parent->CallbackCountForTest(), 50u);
  }  // destroyed children unlink too
  EXPECT_EQ(parent->CallbackCountForTest(), 0u);
  std::weak_ptr<Context> weak;
  {
    ContextPtr kid = Context::WithCancel(parent);
    weak = kid;
  }
  EXPECT_TRUE(weak.expired());  // the parent does not own its children
  EXPECT_FALSE(parent->Done());
}

TEST(ContextTest, OnDoneRunsOnceAndUnregisters) {
  ContextPtr c = Context::WithCancel(nullptr);
  std::atomic<int> fired{0};
  std::atomic<int> dropped{0};
  Context::Registration keep = c->OnDone([&] { fired++; });
  {
    // Leaving the scope destroys the registration, which unlinks its callback before Cancel can
    // fire it.
    Context::Registration gone = c->OnDone([&] { dropped++; });
  }
  EXPECT_EQ(c->CallbackCountForTest(), 1u);
  c->Cancel();
  c->Cancel();
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(dropped.load(), 0);
  // Registering on an ended context runs the callback at once.
  Context::Registration late = c->OnDone([&] { fired++; });
  // One run from the first Cancel plus the immediate one for `late` gives 2; the repeated Cancel
  // added nothing.
  EXPECT_EQ(fired.load(), 2);
}

TEST(ContextTest, CoroutineWaitResumesOnCancelFromAnotherThread) {
  IoPool pool(2);
  ContextPtr parent = Context::WithCancel(nullptr);
  ContextPtr child = Context::WithCancel(parent);
  std::thread canceller;
  bool ok = RunOn(pool, [&]() -> awaitable<void> {
    // The cancel may land before or after Wait suspends, and Wait has to complete in both cases.
    // The thread object is declared outside the coroutine so that it can be joined after RunOn.
    canceller = std::thread([parent] { parent->Cancel(); });
    co_await child->Wait();
    EXPECT_TRUE(child->Done());
    co_await child->Wait();  // already ended: completes at once
  }());
  canceller.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(parent->CallbackCountForTest(), 0u);
  // Nothing ends this context, so the wait runs out after 5ms and returns false.
  EXPECT_FALSE(Context::WithCancel(nullptr)->WaitBlocking(5ms));
}

TEST(ContextTest, ManyDeadlinesAllFire) {
  constexpr int kContexts = 2000;
  ContextPtr root = Context::WithCancel(nullptr);
  std::vector<ContextPtr> ctxs;
  ctxs.reserve(kContexts);
  for (int i = 0; i < kContexts; ++i) {
    // Timeouts run from 5ms to 5.99ms in steps of 10 microseconds, each step used by 20 contexts,
    // so many timers fall due close together.
    ctxs.push_back(Context::WithTimeout(root, std::chrono::microseconds(10 * (i % 100)) + 5ms));
  }
  ContextPtr never = Context::WithTimeout(root, 1h);
  for (const ContextPtr& c : ctxs) {
    ASSERT_TRUE(c->WaitBlocking(testing::kTestDeadline));
    EXPECT_TRUE(Is(c->Err(), ErrDeadlineExceeded));
  }
  EXPECT_FALSE(never->Done());
  EXPECT_EQ(root->CallbackCountForTest(), 1u);  // only `never` is still linked
}

}  // namespace
}  // namespace bellwick::rt
