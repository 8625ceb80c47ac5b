#include "transport/wscore/conn.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "observability/log_capture.h"
#include "observability/proto_usage.h"
#include "rt/runtime.h"
#include "transport/wscore/internal/fake_socket.h"

// Settings are written with designated initializers that leave the rest at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace bellwick::wscore {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using internal::FakeSocket;

constexpr auto kDeadline = 10s;

// Polls `cond` until it holds or kDeadline passes.
template <class Cond>
bool EventuallyTrue(Cond cond) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

Frame MakeFrame(FrameClass cls, std::string payload, std::string_view kind = "test") {
  return Frame{
      .Class = cls, .Kind = kind, .Data = std::make_shared<const std::string>(std::move(payload))};
}

class ConnTest : public ::testing::Test {
 protected:
  ConnPtr Make(Config cfg) {
    cfg.OnClose = [this] { onClose_.fetch_add(1); };
    return NewConn(pool_.Executor(), sock_, std::move(cfg));
  }
  // Enqueue run on the pool, waited for from the test thread.
  rt::Error Enqueue(const ConnPtr& c, Frame f) { return EnqueueAsync(c, std::move(f)).get(); }
  std::future<rt::Error> EnqueueAsync(const ConnPtr& c, Frame f) {
    return boost::asio::co_spawn(
        pool_.Executor(),
        [](ConnPtr c, Frame f) -> awaitable<rt::Error> {
          co_return co_await c->Enqueue(std::move(f));
        }(c, std::move(f)),
        boost::asio::use_future);
  }

  rt::IoPool pool_{2};
  std::shared_ptr<FakeSocket> sock_ = std::make_shared<FakeSocket>();
  std::atomic<int> onClose_{0};
};

// ---- Byte budget -------------------------------------------------------------------

TEST_F(ConnTest, FrameOfExactlyTheByteBudgetFitsOneByteMoreIsRefusedAtOnce) {
  struct Case {
    FrameClass cls;
    int64_t size;
    rt::Error want;  // empty: queued
    bool closes;
  };
  const int64_t budget = 1000;
  const int64_t ctrlBudget = 300;
  const std::vector<Case> cases = {
      {FrameClassEvent, budget, {}, false},
      {FrameClassEvent, budget + 1, ErrFrameExceedsQueue, false},
      {FrameClassControl, ctrlBudget, {}, false},
      {FrameClassControl, ctrlBudget + 1, ErrFrameExceedsQueue, false},
      {FrameClassResponse, budget, {}, false},
      {FrameClassResponse, budget + 1, ErrFrameExceedsQueue, true},
      {FrameClassHeartbeat, ctrlBudget + 1, {}, false},  // dropped, no error
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::Message() << "class " << int(tc.cls) << " size " << tc.size);
    onClose_ = 0;
    sock_ = std::make_shared<FakeSocket>();
    // A long wait time-out: a refusal that came from waiting would fail the check on time.
    ConnPtr c = Make({.WriteTimeout = 30s, .QueueBytes = budget, .CtrlQueueBytes = ctrlBudget});
    const auto start = rt::Clock::now();
    rt::Error err = Enqueue(c, MakeFrame(tc.cls, std::string(tc.size, 'x')));
    EXPECT_LT(rt::Clock::now() - start, 5s);
    if (tc.want) {
      EXPECT_TRUE(rt::Is(err, tc.want)) << err.Message();
      EXPECT_EQ(c->QueueByteOverflows(), 1);
      EXPECT_EQ(c->DroppedFrames(), 1);
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    EXPECT_EQ(c->Closed(), tc.closes);
    EXPECT_EQ(onClose_.load(), tc.closes ? 1 : 0);
    EXPECT_LE(c->DataBytes(), budget);
    EXPECT_LE(c->ControlBytes(), ctrlBudget);
    c->Close();
  }
}

// ---- The bounded wait ----------------------------------------------------------------

TEST_F(ConnTest, FullLaneRefusesAfterTheWriteTimeoutEventStaysResponseCloses) {
  const auto timeout = 150ms;
  for (FrameClass cls : {FrameClassEvent, FrameClassControl, FrameClassResponse}) {
    SCOPED_TRACE(int(cls));
    onClose_ = 0;
    sock_ = std::make_shared<FakeSocket>();
    // No writer runs: a browser that reads nothing.
    ConnPtr c = Make({.WriteTimeout = timeout, .QueueSize = 1, .CtrlQueueSize = 1});
    ASSERT_FALSE(Enqueue(c, MakeFrame(cls, "first")));
    const auto start = rt::Clock::now();
    rt::Error err = Enqueue(c, MakeFrame(cls, "second"));
    const auto waited = rt::Clock::now() - start;
    EXPECT_TRUE(rt::Is(err, ErrWriteQueueFull)) << err.Message();
    EXPECT_GE(waited, timeout);
    EXPECT_LT(waited, kDeadline);
    EXPECT_EQ(c->DroppedFrames(), 1);
    EXPECT_EQ(c->QueueByteOverflows(), 0);  // the frame queue was full, not the bytes
    const bool closes = cls == FrameClassResponse;
    EXPECT_EQ(c->Closed(), closes);
    EXPECT_EQ(onClose_.load(), closes ? 1 : 0);
    // The refused frame's bytes were given back.
    EXPECT_EQ(cls == FrameClassControl ? c->ControlBytes() : c->DataBytes(), 5);
    c->Close();
  }
}

TEST_F(ConnTest, ByteBudgetFullForTheWholeTimeoutIsAnOverflowAndAShed) {
  observability::LogCapture logs;
  const int64_t overflowsBefore =
      observability::Usage().websocket_queue_byte_overflows_total.load();
  ConnPtr c = Make({.WriteTimeout = 100ms, .QueueBytes = 10});
  ASSERT_FALSE(Enqueue(c, MakeFrame(FrameClassEvent, "12345678")));
  rt::Error err = Enqueue(c, MakeFrame(FrameClassEvent, "abc", "chat_event"));
  EXPECT_TRUE(rt::Is(err, ErrWriteQueueFull)) << err.Message();
  EXPECT_EQ(c->QueueByteOverflows(), 1);
  EXPECT_EQ(c->DroppedFrames(), 1);
  EXPECT_EQ(observability::Usage().websocket_queue_byte_overflows_total.load(),
            overflowsBefore + 1);
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("msg=websocket_queue_byte_overflow lane=data"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("size=3 reason=byte_limit"), std::string::npos) << lines[0];
  EXPECT_NE(
      lines[1].find("msg=\"websocket: shed frame for slow client\" lane=data kind=chat_event"),
      std::string::npos)
      << lines[1];
  EXPECT_NE(lines[1].find("size=3 reason=queue_full"), std::string::npos) << lines[1];
  EXPECT_FALSE(c->Closed());
  EXPECT_EQ(c->DataBytes(), 8);
}

TEST_F(ConnTest, WaitingProducerGetsConnectionClosedWhenTheConnectionEnds) {
  ConnPtr c = Make({.WriteTimeout = 30s, .QueueSize = 1});
  ASSERT_FALSE(Enqueue(c, MakeFrame(FrameClassEvent, "a")));
  auto waiting = EnqueueAsync(c, MakeFrame(FrameClassEvent, "b"));
  ASSERT_EQ(waiting.wait_for(50ms), std::future_status::timeout);  // it is waiting for room
  c->Close();
  ASSERT_EQ(waiting.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(rt::Is(waiting.get(), ErrConnectionClosed));
  EXPECT_EQ(c->DroppedFrames(), 0);  // not a shed frame
  EXPECT_EQ(c->DataBytes(), 1);
}

TEST_F(ConnTest, ReleaseWakesAtMostOneProducerWaitingForBytes) {
  sock_->Hold();
  // A wait long enough that the woken producer always gets its turn first.
  ConnPtr c = Make({.WriteTimeout = 3s, .QueueBytes = 100});
  ASSERT_FALSE(Enqueue(c, MakeFrame(FrameClassEvent, std::string(100, 'a'))));
  c->StartWriteLoop();  // takes the frame and holds in its write
  // The producers run on a loop of their own with one thread: once a job
  // posted after them has run, each has found the budget full and waits.
  rt::IoPool producers(1);
  std::vector<std::future<rt::Error>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(boost::asio::co_spawn(
        producers.Executor(),
        [](ConnPtr c, Frame f) -> awaitable<rt::Error> {
          co_return co_await c->Enqueue(std::move(f));
        }(c, MakeFrame(FrameClassEvent, std::string(30, 'b'))),
        boost::asio::use_future));
  }
  std::promise<void> parked;
  boost::asio::post(producers.Executor(), [&parked] { parked.set_value(); });
  ASSERT_EQ(parked.get_future().wait_for(kDeadline), std::future_status::ready);
  for (auto& w : waiting) ASSERT_EQ(w.wait_for(0ms), std::future_status::timeout);
  sock_->Release(1);  // the 100 bytes are written and released: one poke
  int ok = 0, full = 0;
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(kDeadline), std::future_status::ready);
    rt::Error err = w.get();
    ok += !err;
    full += rt::Is(err, ErrWriteQueueFull);
  }
  // Room for all three, but one release wakes one producer; the other two
  // wait for a release that never comes (the second write is held).
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(full, 2);
  EXPECT_EQ(c->DataBytes(), 30);
  c->Close();
}

// ---- Heartbeat frames -------------------------------------------------------------------

TEST_F(ConnTest, HeartbeatFrameOnAFullControlLaneIsDroppedWithoutErrorUntilClosed) {
  ConnPtr c = Make({.WriteTimeout = 30s, .CtrlQueueSize = 1});
  ASSERT_FALSE(Enqueue(c, MakeFrame(FrameClassHeartbeat, "ping-1", "ping")));
  const auto start = rt::Clock::now();
  EXPECT_FALSE(Enqueue(c, MakeFrame(FrameClassHeartbeat, "ping-2", "ping")));
  EXPECT_LT(rt::Clock::now() - start, 5s);
  EXPECT_EQ(c->DroppedFrames(), 1);
  EXPECT_EQ(c->ControlBytes(), 6);  // only the first is held
  c->Close();
  EXPECT_TRUE(
      rt::Is(Enqueue(c, MakeFrame(FrameClassHeartbeat, "ping-3", "ping")), ErrConnectionClosed));
  EXPECT_EQ(c->DroppedFrames(), 1);
}

TEST_F(ConnTest, ShedAndOverflowNotesAreThinnedToTheFirstAndEveryHundredth) {
  observability::LogCapture logs;
  ConnPtr c = Make({.CtrlQueueSize = 1, .CtrlQueueBytes = 4});
  ASSERT_FALSE(Enqueue(c, MakeFrame(FrameClassHeartbeat, "p", "ping")));
  // 250 frames too large for the control lane: each is an overflow and a shed.
  for (int i = 0; i < 250; ++i)
    ASSERT_FALSE(Enqueue(c, MakeFrame(FrameClassHeartbeat, "large", "ping")));
  EXPECT_EQ(c->DroppedFrames(), 250);
  EXPECT_EQ(c->QueueByteOverflows(), 250);
  EXPECT_EQ(logs.Count("msg=\"websocket: shed frame for slow client\""), 3u);  // 1st, 100th, 200th
  EXPECT_EQ(logs.Count("msg=websocket_queue_byte_overflow"), 3u);
  EXPECT_EQ(logs.Count("reason=frame_too_large"), 3u);
  EXPECT_EQ(logs.Count("reason=queue_full"), 3u);
  c->Close();
}

// ---- Writer -----------------------------------------------------------------------------

TEST_F(ConnTest, WriterBurstTakesControlFramesFirstThenData) {
  ConnPtr c = Make({.QueueSize = 100});
  for (int i = 0; i <= 70; ++i)
    ASSERT_FALSE(Enqueue(c, MakeFrame(FrameClassEvent, "d" + std::to_string(i))));
  for (int i = 0; i < 3; ++i)
    ASSERT_FALSE(Enqueue(c, MakeFrame(FrameClassControl, "c" + std::to_string(i))));
  c->StartWriteLoop();
  std::vector<std::string> order;
  for (int i = 0; i < 74; ++i) {
    auto w = sock_->NextWritten(kDeadline);
    ASSERT_TRUE(w) << "frame " << i;
    order.push_back(*w);
  }
  std::vector<std::string> want = {"d0", "c0", "c1", "c2"};
  for (int i = 1; i <= 70; ++i) want.push_back("d" + std::to_string(i));
  EXPECT_EQ(order, want);
  // d0 and its burst of 64 (c0-c2, d1-d61), then d62 and the rest.
  EXPECT_EQ(sock_->Batches(), (std::vector<int>{65, 9}));
  // The counts fall once the last batch's write has ended, just after its bytes landed.
  EXPECT_TRUE(EventuallyTrue([&] { return c->DataBytes() == 0 && c->ControlBytes() == 0; }));
  c->Close();
}

// What waits while a write is held goes out as one batch in the burst
// order; the frames' bytes stay counted until the batch's write ended.
TEST_F(ConnTest, WriterTakesWhatWaitsIntoOneBatchInBurstOrder) {
  sock_->Hold();
  ConnPtr c = Make({.WriteTimeout = 10s});
  ASSERT_FALSE(Enqueue(c, MakeFrame(FrameClassControl, "c0")));
  c->StartWriteLoop();
  ASSERT_TRUE(EventuallyTrue([&] { return sock_->Attempts() == 1; }));  // c0 alone, held
  ASSERT_FALSE(Enqueue(c, MakeFrame(FrameClassControl, "c1")));
  ASSERT_FALSE(Enqueue(c, MakeFrame(FrameClassControl, "c2")));
  sock_->Release(1);
  ASSERT_TRUE(EventuallyTrue([&] { return sock_->Attempts() == 2; }));  // c1 c2, held
  ASSERT_FALSE(Enqueue(c, MakeFrame(FrameClassEvent, "d0")));
  ASSERT_FALSE(Enqueue(c, MakeFrame(FrameClassResponse, "d1-long")));
  ASSERT_FALSE(Enqueue(c, MakeFrame(FrameClassControl, "c3")));
  sock_->Release(1);
  ASSERT_TRUE(EventuallyTrue([&] { return sock_->Attempts() == 3; }));  // d0 c3 d1, held
  EXPECT_EQ(c->DataBytes(), 2 + 7);
  EXPECT_EQ(c->ControlBytes(), 2);
  sock_->Release(1);
  std::vector<std::string> order;
  for (int i = 0; i < 6; ++i) {
    auto w = sock_->NextWritten(kDeadline);
    ASSERT_TRUE(w) << "frame " << i;
    order.push_back(*w);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"c0", "c1", "c2", "d0", "c3", "d1-long"}));
  EXPECT_EQ(sock_->Batches(), (std::vector<int>{2, 3}));  // c0 went through Write
  ASSERT_TRUE(EventuallyTrue([&] { return c->DataBytes() == 0 && c->ControlBytes() == 0; }));
  c->Close();
}

// A batch that holds kBatchBytes takes nothing more: the next frame waits
// in its lane for the next write.
TEST_F(ConnTest, LargeFrameEndsItsBatch) {
  sock_->Hold();
  ConnPtr c = Make({.WriteTimeout = 10s});
  ASSERT_FALSE(Enqueue(c, MakeFrame(FrameClassEvent, "s0")));
  ASSERT_FALSE(Enqueue(c, MakeFrame(FrameClassEvent, std::string(kBatchBytes, 'b'))));
  ASSERT_FALSE(Enqueue(c, MakeFrame(FrameClassEvent, "s1")));
  c->StartWriteLoop();
  ASSERT_TRUE(EventuallyTrue([&] { return sock_->Attempts() == 1; }));
  EXPECT_EQ(sock_->Batches(), std::vector<int>{2});  // s0 and the large one
  EXPECT_EQ(c->DataBytes(), 2 + kBatchBytes + 2);    // s1 still queued
  sock_->Release(2);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sock_->NextWritten(kDeadline)) << i;
  EXPECT_EQ(sock_->Attempts(), 2);  // s1 went alone
  c->Close();
}

TEST_F(ConnTest, WriteErrorClosesOnceAndDropsTheRest) {
  observability::LogCapture logs;
  const int64_t before = observability::Usage().websocket_writer_closes_total.load();
  sock_->FailWrites();
  ConnPtr c = Make({});
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(Enqueue(c, MakeFrame(FrameClassEvent, "frame")));
  c->StartWriteLoop();
  c->StartWriteLoop();  // a second start does nothing
  ASSERT_TRUE(c->Done()->WaitBlocking(kDeadline));
  // The done signal fires first; the close callback and the socket's close
  // follow on the closing thread.
  ASSERT_TRUE(EventuallyTrue([&] { return onClose_.load() == 1 && sock_->Closes() == 1; }));
  EXPECT_EQ(onClose_.load(), 1);
  EXPECT_EQ(c->WriterCloses(), 1);
  EXPECT_EQ(observability::Usage().websocket_writer_closes_total.load(), before + 1);
  EXPECT_EQ(sock_->Attempts(), 1);
  EXPECT_EQ(sock_->Written(), 0);
  EXPECT_EQ(sock_->Closes(), 1);
  // The three frames were one batch write: one note with the batch's bytes.
  EXPECT_EQ(sock_->Batches(), std::vector<int>{3});
  EXPECT_EQ(
      logs.Count("level=ERROR msg=websocket_writer_closed lane=data size=15 reason=write_failed"),
      1u);
  EXPECT_EQ(logs.Count("websocket_writer_closed"), 1u);
  EXPECT_EQ(c->DataBytes(), 0);
  // A producer after the close is told so, and nothing more is written.
  EXPECT_TRUE(rt::Is(Enqueue(c, MakeFrame(FrameClassResponse, "late")), ErrConnectionClosed));
  EXPECT_EQ(sock_->Attempts(), 1);
}

TEST_F(ConnTest, CloseFromManyThreadsRunsOnCloseOnce) {
  ConnPtr c = Make({});
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([c] { c->Close(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(onClose_.load(), 1);
  EXPECT_EQ(sock_->Closes(), 1);
  EXPECT_TRUE(c->Done()->Done());
}

// ---- Heartbeat and idle time-out -------------------------------------------------------

TEST(IdleTimeoutTest, ThreePeriodsPlusGraceWithFallbacks) {
  struct Case {
    Duration period, grace, want;
  };
  const std::vector<Case> cases = {
      {15s, 5s, 50s}, {0s, 0s, 50s}, {-1s, -1s, 50s}, {10ms, 2ms, 32ms}, {30s, 0s, 95s},
  };
  rt::IoPool pool(1);
  for (const Case& tc : cases) {
    ConnPtr c = NewConn(pool.Executor(), nullptr,
                        {.HeartbeatPeriod = tc.period, .HeartbeatGrace = tc.grace});
    EXPECT_EQ(c->IdleTimeout(), tc.want);
  }
}

TEST_F(ConnTest, SilentConnectionIsClosedAfterTheIdleTimeout) {
  // Idle after 1.3 s: the first tick (due at 100 ms) pings well before that
  // even when ticks come late on a loaded machine.
  ConnPtr c = Make({.HeartbeatPeriod = 100ms, .HeartbeatGrace = 1s});
  c->SetAuthorized();
  c->TouchInboundActivity();
  const auto touched = rt::Clock::now();
  EXPECT_EQ(sock_->ReadDeadlineMoves(), 1);  // authorized: the read deadline follows
  c->StartHeartbeat();
  ASSERT_TRUE(c->Done()->WaitBlocking(kDeadline));
  EXPECT_GE(rt::Clock::now() - touched, c->IdleTimeout());
  EXPECT_EQ(onClose_.load(), 1);
  EXPECT_GE(sock_->Pings(), 1);  // pinged at the ticks before it went idle
}

TEST_F(ConnTest, ConnectionAnsweringPingsStaysAndGetsPingFrames) {
  // Idle after 550 ms: a tick may come up to 500 ms late before the answered
  // connection would be taken for a silent one.
  ConnPtr c = Make({.HeartbeatPeriod = 50ms, .HeartbeatGrace = 400ms});
  std::weak_ptr<Conn> weak = c;
  sock_->OnPing([weak] {
    if (auto conn = weak.lock()) conn->TouchInboundActivity();  // the browser's pong
  });
  c->TouchInboundActivity();
  EXPECT_EQ(sock_->ReadDeadlineMoves(), 0);  // not authorized: the deadline stays
  // The heartbeat task may run one more tick after the test body has returned:
  // its builder owns what it counts.
  auto built = std::make_shared<std::atomic<int>>(0);
  c->StartHeartbeat([built]() -> std::optional<Frame> {
    built->fetch_add(1);
    return MakeFrame(FrameClassHeartbeat, "ping", "ping");
  });
  c->StartWriteLoop();
  // Twenty-five pings span 1.25 s, over twice the idle time-out.
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(sock_->NextPing(kDeadline)) << i;
  EXPECT_FALSE(c->Closed());
  ASSERT_TRUE(sock_->NextWritten(kDeadline));  // a ping frame reached the socket
  EXPECT_GE(built->load(), 1);
  c->Close();
}

}  // namespace
}  // namespace bellwick::wscore
