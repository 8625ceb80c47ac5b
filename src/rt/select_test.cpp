/*
 * Checks that a wait on several channels and contexts ends through one source, names it correctly
 * and leaves the others as they were. The blocking form is called straight from the test thread,
 * while coroutine waits go through RunOn on an IoPool, whose result is tested before use. Helper
 * threads feed, close or cancel the sources, often after WaitForWaiters shows that the select is
 * queued. They are joined before leftovers are counted, since a helper may still be acting when
 * the select returns. Waiter and callback counts of zero then show that a finished wait has
 * unlinked itself.
 */
#include "rt/select.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "rt/internal/test_util.h"
#include "rt/runtime.h"
#include "rt/timer.h"

namespace bellwick::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::RunOn;

TEST(SelectTest, EarlierSourceWinsWhenSeveralAreReady) {
  auto ping = MakeChan<int>(1);
  auto out = MakeChan<std::string>(8);
  ASSERT_EQ(out->TrySend("env-1"), SendStatus::kOk);
  ASSERT_EQ(out->TrySend("env-2"), SendStatus::kOk);
  // Filled last on purpose: a win for index 0 then shows that argument order decides, not arrival
  // order.
  ASSERT_EQ(ping->TrySend(7), SendStatus::kOk);

  auto r = RecvFirstBlocking(nullptr, ping, out);
  ASSERT_TRUE(r.Got<0>());
  EXPECT_EQ(r.Item<0>(), 7);
  EXPECT_FALSE(std::get<1>(r.items));
  EXPECT_EQ(out->Size(), 2u);  // the other source kept its items

  // ping is empty now, so the same call falls through to out and takes its oldest item, leaving
  // env-2 queued.
  auto r2 = RecvFirstBlocking(nullptr, ping, out);
  ASSERT_TRUE(r2.Got<1>());
  EXPECT_EQ(r2.Item<1>(), "env-1");
}

TEST(SelectTest, WaitingSelectTakesFromWhicheverSourceFiresFirst) {
  IoPool pool(2);
  auto a = MakeChan<int>(1);
  auto b = MakeChan<int>(1);
  std::thread feeder;
  auto r = RunOn(pool, [&]() -> awaitable<Selected<int, int>> {
    feeder = std::thread([a, b] {
      // Feed b once the select waits on both, then a.
      testing::WaitForWaiters(*b, 1);
      EXPECT_EQ(b->TrySend(2), SendStatus::kOk);
      // The send to b has already completed the select, so this item has to stay in a's buffer.
      EXPECT_EQ(a->TrySend(1), SendStatus::kOk);
    });
    co_return co_await RecvFirst(nullptr, a, b);
  }());
  // The select can return before the feeder has sent to a; without the join, the TryRecv below
  // could find a still empty.
  feeder.join();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Got<1>());
  EXPECT_EQ(r->Item<1>(), 2);
  EXPECT_EQ(a->TryRecv(), 1);  // untouched by the finished select
  EXPECT_EQ(a->WaitersForTest() + b->WaitersForTest(), 0u);
}

awaitable<Selected<int, int>> SelectBoth(ChanPtr<int> a, ChanPtr<int> b, ContextPtr conn,
                                         ContextPtr session) {
  // Places follow the order in the braces: conn is 0 and session is 1, which is why cancelling
  // session must give ctx_index 1.
  co_return co_await RecvFirst(WaitOn{conn, session}.For(30ms), a, b);
}

TEST(SelectTest, EndingsReportTheirSource) {
  IoPool pool(2);
  struct Case {
    const char* name;
    RecvStatus status;
    int index;
    int ctx_index;
  };
  // An index of -1 means that kind of source did not end the wait; a timeout has neither a channel
  // nor a context to name, so both stay -1.
  const Case cases[] = {
      {"second channel closed", RecvStatus::kClosed, 1, -1},
      {"second context canceled", RecvStatus::kCanceled, -1, 1},
      {"deadline passed", RecvStatus::kTimeout, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = MakeChan<int>(1);
    auto b = MakeChan<int>(1);
    ContextPtr conn = Context::WithCancel(nullptr);
    ContextPtr session = Context::WithCancel(nullptr);
    std::thread actor([&] {
      if (c.status == RecvStatus::kTimeout) return;
      testing::WaitForWaiters(*a, 1);
      if (c.status == RecvStatus::kClosed) b->Close();
      if (c.status == RecvStatus::kCanceled) session->Cancel();
    });
    auto r = RunOn(pool, SelectBoth(a, b, conn, session));
    // Joined ahead of the ASSERT, because an early return with a joinable thread would terminate
    // the process.
    actor.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->index, c.index);
    EXPECT_EQ(r->ctx_index, c.ctx_index);
    if (c.status == RecvStatus::kCanceled) {
      EXPECT_TRUE(Is(r->err, ErrCanceled));
    }
    EXPECT_EQ(a->WaitersForTest() + b->WaitersForTest(), 0u);
    EXPECT_EQ(conn->CallbackCountForTest() + session->CallbackCountForTest(), 0u);
  }
}

TEST(SelectTest, NullChannelsNeverFireAndContextsAloneCanBeAwaited) {
  IoPool pool(2);
  ContextPtr a = Context::WithCancel(nullptr);
  // The deadline belongs to this context, not to the WaitOn, so its expiry is reported as
  // kCanceled with ErrDeadlineExceeded rather than as kTimeout.
  ContextPtr b = Context::WithTimeout(nullptr, 10ms);
  auto r = RunOn(pool, [](ContextPtr a, ContextPtr b) -> awaitable<Selected<int>> {
    co_return co_await RecvFirst(WaitOn{a, b}, ChanPtr<int>());
  }(a, b));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, RecvStatus::kCanceled);
  EXPECT_EQ(r->ctx_index, 1);
  EXPECT_TRUE(Is(r->err, ErrDeadlineExceeded));
  EXPECT_FALSE(a->Done());
}

TEST(SelectTest, ManyContextsBeyondTheInlineOnes) {
  std::vector<ContextPtr> ctxs;
  WaitOn on;
  for (int i = 0; i < 6; ++i) {
    ctxs.push_back(Context::WithCancel(nullptr));
    // Contexts are numbered in the order they are added, so ctxs[4] must come back as ctx_index 4.
    on.And(ctxs.back());
  }
  auto ch = MakeChan<int>(1);
  // The select links into the channel before it registers with the contexts;
  // cancelling meanwhile is fine either way.
  std::thread t([&] {
    testing::WaitForWaiters(*ch, 1);
    ctxs[4]->Cancel();
  });
  auto r = RecvFirstBlocking(on, ch);
  t.join();
  EXPECT_EQ(r.status, RecvStatus::kCanceled);
  EXPECT_EQ(r.ctx_index, 4);
  for (const ContextPtr& c : ctxs) EXPECT_EQ(c->CallbackCountForTest(), 0u);
}

// The losing side of an awaitable operator || is cancelled through asio's
// cancellation slot: a channel wait ends with kCanceled and leaves nothing
// queued, so the next item is buffered, not handed to the dead wait.
TEST(SelectTest, AsioCancellationEndsAWait) {
  using namespace boost::asio::experimental::awaitable_operators;
  IoPool pool(2);
  auto ch = MakeChan<int>(1);
  ContextPtr never = Context::WithCancel(nullptr);
  struct Out {
    size_t first_winner, waiters_after, second_winner;
    std::optional<int> item;
  };
  auto got = RunOn(pool, [](ChanPtr<int> ch, ContextPtr never) -> awaitable<Out> {
    Out out{};
    auto r = co_await (ch->Recv() || SleepFor(5ms));  // the sleep wins
    out.first_winner = r.index();
    out.waiters_after = ch->WaitersForTest();
    // With no waiter left, the item goes into the one-place buffer, where the second Recv finds
    // it.
    ch->TrySend(7);
    auto r2 = co_await (never->Wait() || ch->Recv());  // the item wins
    out.second_winner = r2.index();
    if (r2.index() == 1) out.item = std::get<1>(r2).item;
    co_return out;
  }(ch, never));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first_winner, 1u);
  EXPECT_EQ(got->waiters_after, 0u);
  EXPECT_EQ(got->second_winner, 1u);
  EXPECT_EQ(got->item, 7);
  EXPECT_EQ(never->CallbackCountForTest(), 0u);
  EXPECT_EQ(ch->Size(), 0u);
}

// A select waiting on two channels while both are fed at the same moment
// takes exactly one item; the other stays in its channel.
TEST(SelectTest, RacingSourcesDeliverExactlyOnce) {
  IoPool pool(4);
  constexpr int kRounds = 100;
  int taken = 0;
  int left = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto a = MakeChan<int>(1);
    auto b = MakeChan<int>(1);
    ContextPtr ctx = Context::WithCancel(nullptr);
    std::thread ta([&] { a->TrySend(1); });
    std::thread tb([&] { b->TrySend(2); });
    std::thread tc([&] {
      // Rounds 0, 3, 6 and so on add a cancel to the race; if it wins, the select takes nothing
      // and both items must remain.
      if (round % 3 == 0) ctx->Cancel();
    });
    auto r = RunOn(
        pool, [](ChanPtr<int> a, ChanPtr<int> b, ContextPtr ctx) -> awaitable<Selected<int, int>> {
          co_return co_await RecvFirst(ctx, a, b);
        }(a, b, ctx));
    ta.join();
    tb.join();
    tc.join();
    ASSERT_TRUE(r);
    int got = r->ok() ? 1 : 0;
    int remaining = static_cast<int>(a->Size() + b->Size());
    // Two items go in per round: a select that takes one leaves 1 + 1, a cancelled one 0 + 2. A
    // sum of 1 would mean a lost item, 3 a duplicated one.
    EXPECT_EQ(got + remaining, 2) << "round " << round;
    taken += got;
    left += remaining;
  }
  EXPECT_EQ(taken + left, 2 * kRounds);
}

}  // namespace
}  // namespace bellwick::rt
