/*
 * Checks the bounded channel as seen by coroutines on an IoPool, by plain threads, and by the two
 * mixed. RunOn drives a coroutine from the test thread and hands back its result, so an ASSERT on
 * that result comes before any use of it. Helper threads are joined before the final checks, and
 * where a test depends on somebody already waiting it either waits for that waiter to be counted
 * or is written so that both orders pass. Sends with a context or timeout use a full buffer to
 * force the wait, since a send with room finishes at once.
 */
#include "rt/chan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rt/context.h"
#include "rt/internal/test_util.h"
#include "rt/runtime.h"

namespace bellwick::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::RunOn;

TEST(ChanTest, TrySendTryRecvKeepOrderAndBound) {
  auto ch = MakeChan<int>(3);
  EXPECT_EQ(ch->Capacity(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ch->TrySend(i), SendStatus::kOk);
  EXPECT_EQ(ch->TrySend(99), SendStatus::kFull);
  EXPECT_EQ(ch->Size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ch->TryRecv(), i);
  EXPECT_EQ(ch->TryRecv(), std::nullopt);
  // A requested capacity of zero is raised to one, so a channel has at least one buffer slot.
  EXPECT_EQ(MakeChan<int>(0)->Capacity(), 1u);
}

TEST(ChanTest, MoveOnlyItemsWithoutDefaultConstructor) {
  // The explicit constructor removes the default one and the unique_ptr removes copying, so this
  // instantiates the channel only if it can store and hand out items by move alone.
  struct Frame {
    explicit Frame(int v) : bytes(std::make_unique<int>(v)) {}
    std::unique_ptr<int> bytes;
  };
  auto ch = MakeChan<Frame>(2);
  EXPECT_EQ(ch->TrySend(Frame(1)), SendStatus::kOk);
  EXPECT_EQ(ch->TrySend(Frame(2)), SendStatus::kOk);
  std::optional<Frame> dropped;
  // The buffer holds 1 and 2, so sending 3 pushes 1 out into `dropped` and leaves 2, 3.
  EXPECT_EQ(ch->SendDropOldest(Frame(3), &dropped), SendStatus::kOk);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped->bytes, 1);
  EXPECT_EQ(*ch->TryRecv()->bytes, 2);
  EXPECT_EQ(*ch->RecvBlocking(kForever).item->bytes, 3);
}

TEST(ChanTest, CloseKeepsBufferedItemsReadable) {
  IoPool pool(2);
  auto ch = MakeChan<std::string>(4);
  ASSERT_EQ(ch->TrySend("a"), SendStatus::kOk);
  ASSERT_EQ(ch->TrySend("b"), SendStatus::kOk);
  ch->Close();
  ch->Close();  // idempotent
  EXPECT_TRUE(ch->Closed());
  EXPECT_EQ(ch->TrySend("c"), SendStatus::kClosed);
  EXPECT_EQ(ch->TryRecv(), "a");
  auto got =
      RunOn(pool, [](ChanPtr<std::string> ch) -> awaitable<std::vector<RecvResult<std::string>>> {
        std::vector<RecvResult<std::string>> out;
        out.push_back(co_await ch->Recv());
        out.push_back(co_await ch->Recv());
        // The channel is closed and drained by now, so the result is kClosed, not a timeout after
        // 10ms.
        out.push_back(co_await ch->Recv(10ms));
        co_return out;
      }(ch));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].status, RecvStatus::kOk);
  EXPECT_EQ((*got)[0].item, "b");
  EXPECT_EQ((*got)[1].status, RecvStatus::kClosed);
  EXPECT_EQ((*got)[2].status, RecvStatus::kClosed);
  auto blocked = ch->RecvBlocking(10ms);
  EXPECT_EQ(blocked.status, RecvStatus::kClosed);
}

TEST(ChanTest, CloseWakesWaitingReceiversAndSenders) {
  IoPool pool(2);
  auto empty = MakeChan<int>(1);
  auto full = MakeChan<int>(1);
  ASSERT_EQ(full->TrySend(1), SendStatus::kOk);
  // The closer follows the coroutine's order, `empty` then `full`. Waiting for a counted waiter
  // before each Close makes sure the close has to wake somebody, instead of being noticed on entry
  // to Recv or Send.
  std::thread closer([&] {
    EXPECT_TRUE(testing::WaitForWaiters(*empty, 1));
    empty->Close();
    EXPECT_TRUE(testing::WaitForWaiters(*full, 1));
    full->Close();
  });
  auto got = RunOn(pool, [&]() -> awaitable<std::pair<RecvStatus, SendStatus>> {
    RecvResult<int> r = co_await empty->Recv();
    SendStatus s = co_await full->Send(2);
    co_return std::make_pair(r.status, s);
  }());
  closer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, RecvStatus::kClosed);
  EXPECT_EQ(got->second, SendStatus::kClosed);
  EXPECT_EQ(full->TryRecv(), 1);  // the buffered item survived the close
  // The woken sender must also have left the wait list, and its item 2 must not have been
  // buffered.
  EXPECT_EQ(full->WaitersForTest(), 0u);
}

TEST(ChanTest, CoroutineHandOffWakesWaitingReceiver) {
  IoPool pool(4);
  auto ch = MakeChan<int>(1);
  auto ready = MakeChan<int>(1);
  auto got = RunOn(pool, [&]() -> awaitable<int> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Coroutine lambdas take what they use as parameters: the lambda object
    // itself is gone once Spawn returns.
    Spawn(
        ex,
        [](ChanPtr<int> ch, ChanPtr<int> ready) -> awaitable<void> {
          co_await ready->Recv();  // the receiver is about to wait
          for (int i = 0; i < 100; ++i) co_await ch->Send(i);
        }(ch, ready),
        "sender");
    // `ready` has a free slot, so this succeeds even if the sender coroutine has not reached its
    // Recv yet.
    ready->TrySend(0);
    int sum = 0;
    for (int i = 0; i < 100; ++i) {
      RecvResult<int> r = co_await ch->Recv();
      EXPECT_EQ(r.status, RecvStatus::kOk);
      EXPECT_EQ(r.item, i);
      sum += *r.item;
    }
    co_return sum;
  }());
  ASSERT_TRUE(got);
  // 0 + 1 + ... + 99 = 4950.
  EXPECT_EQ(*got, 4950);
}

TEST(ChanTest, TimeoutsAndCancellation) {
  IoPool pool(2);
  auto ch = MakeChan<int>(1);
  // Capturing by reference works here because the lambda object lives until the end of the full
  // expression, which includes the RunOn call.
  auto got = RunOn(pool, [&]() -> awaitable<void> {
    auto start = Clock::now();
    RecvResult<int> r = co_await ch->Recv(20ms);
    EXPECT_EQ(r.status, RecvStatus::kTimeout);
    // Only the lower bound is checked, as a busy machine may resume the coroutine late.
    EXPECT_GE(Clock::now() - start, 20ms);

    ContextPtr ctx = Context::WithTimeout(nullptr, 15ms);
    r = co_await ch->Recv(ctx);
    EXPECT_EQ(r.status, RecvStatus::kCanceled);
    EXPECT_TRUE(Is(r.err, ErrDeadlineExceeded));

    EXPECT_EQ(co_await ch->Send(1, nullptr, 10ms), SendStatus::kOk);  // room: at once
    EXPECT_EQ(co_await ch->Send(2, nullptr, 10ms), SendStatus::kTimeout);
    ContextPtr cancel = Context::WithCancel(nullptr);
    // Cancel may run before or during the Send below. Item 1 keeps the buffer full, so either way
    // the send can end only by cancellation.
    std::thread t([cancel] { cancel->Cancel(); });
    EXPECT_EQ(co_await ch->Send(3, cancel), SendStatus::kCanceled);
    t.join();
    // A context that has ended wins over a ready item and leaves it queued.
    r = co_await ch->Recv(cancel);
    EXPECT_EQ(r.status, RecvStatus::kCanceled);
    EXPECT_TRUE(Is(r.err, ErrCanceled));
    EXPECT_EQ(ch->TryRecv(), 1);
  }());
  EXPECT_TRUE(got);
}

TEST(ChanTest, PlainThreadBlocksOnCoroutineFedChannel) {
  IoPool pool(2);
  auto ch = MakeChan<int>(2);
  constexpr int kItems = 500;
  Spawn(
      pool,
      [](ChanPtr<int> ch) -> awaitable<void> {
        // kItems needs no capture, being a constexpr whose value alone is used.
        for (int i = 0; i < kItems; ++i) co_await ch->Send(i);
        // Up to two items can still be buffered here; the reader gets them before it sees kClosed.
        ch->Close();
      }(ch),
      "feeder");
  int next = 0;
  for (;;) {
    // The time limit turns a stalled feeder into a failed kClosed check below rather than a hang.
    RecvResult<int> r = ch->RecvBlocking(testing::kTestDeadline);
    if (r.status != RecvStatus::kOk) {
      EXPECT_EQ(r.status, RecvStatus::kClosed);
      break;
    }
    EXPECT_EQ(*r.item, next);
    ++next;
  }
  EXPECT_EQ(next, kItems);
}

TEST(ChanTest, CoroutineWaitsForThreadSender) {
  IoPool pool(2);
  auto ch = MakeChan<int>(1);
  std::thread producer([ch] {
    for (int i = 0; i < 300; ++i) EXPECT_EQ(ch->SendBlocking(i), SendStatus::kOk);
    ch->Close();
  });
  auto got = RunOn(pool, [ch]() -> awaitable<int> {
    int n = 0;
    for (;;) {
      RecvResult<int> r = co_await ch->Recv();
      // Any status other than kOk ends the loop, so the count of 300 at the end is what reveals an
      // early stop.
      if (!r.ok()) break;
      EXPECT_EQ(*r.item, n);
      ++n;
    }
    co_return n;
  }());
  producer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 300);
}

TEST(ChanTest, BlockingCallsTimeOutAndCancel) {
  auto ch = MakeChan<int>(1);
  EXPECT_EQ(ch->RecvBlocking(5ms).status, RecvStatus::kTimeout);
  ASSERT_EQ(ch->TrySend(1), SendStatus::kOk);
  EXPECT_EQ(ch->SendBlocking(2, 5ms), SendStatus::kTimeout);
  ContextPtr ctx = Context::WithCancel(nullptr);
  std::thread t([ctx] { ctx->Cancel(); });
  // With no time limit and a full buffer, only the other thread's Cancel can end this call.
  EXPECT_EQ(ch->SendBlocking(2, kForever, ctx), SendStatus::kCanceled);
  t.join();
  EXPECT_EQ(ch->RecvBlocking(kForever).item, 1);
}

TEST(ChanTest, SendDropOldestMakesRoom) {
  auto ch = MakeChan<int>(2);
  std::optional<int> dropped;
  EXPECT_EQ(ch->SendDropOldest(1, &dropped), SendStatus::kOk);
  EXPECT_EQ(ch->SendDropOldest(2, &dropped), SendStatus::kOk);
  // Two sends just fill the capacity of 2, so nothing has been dropped and `dropped` is untouched.
  EXPECT_EQ(dropped, std::nullopt);
  EXPECT_EQ(ch->SendDropOldest(3, &dropped), SendStatus::kOk);
  EXPECT_EQ(dropped, 1);
  EXPECT_EQ(ch->TryRecv(), 2);
  EXPECT_EQ(ch->TryRecv(), 3);
  ch->Close();
  EXPECT_EQ(ch->SendDropOldest(4), SendStatus::kClosed);
}

TEST(ChanTest, WaitingSenderRefillsBufferInOrder) {
  auto ch = MakeChan<int>(1);
  ASSERT_EQ(ch->TrySend(1), SendStatus::kOk);
  // If this thread starts late, the first receive has already emptied the buffer and 2 goes
  // straight in; the order 1, 2 holds either way.
  std::thread sender([ch] { EXPECT_EQ(ch->SendBlocking(2), SendStatus::kOk); });
  // The sender is queued behind the full buffer; receiving makes room for it.
  EXPECT_EQ(ch->RecvBlocking().item, 1);
  // Item 2 may not have arrived yet when 1 is taken, hence a wait with a limit and not TryRecv.
  EXPECT_EQ(ch->RecvBlocking(testing::kTestDeadline).item, 2);
  sender.join();
}

}  // namespace
}  // namespace bellwick::rt
