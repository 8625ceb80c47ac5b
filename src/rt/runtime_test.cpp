#include "rt/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "observability/log.h"
#include "rt/chan.h"
#include "rt/context.h"
#include "rt/internal/test_util.h"
#include "rt/loop_pool.h"
#include "rt/timer.h"

namespace bellwick::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::RunOn;

struct CapturedLines {
  std::mutex mu;
  std::vector<std::string> lines;
  ChanPtr<int> arrived = MakeChan<int>(16);
  static void Sink(std::string_view line, void* arg) {
    auto* self = static_cast<CapturedLines*>(arg);
    {
      std::lock_guard<std::mutex> lock(self->mu);
      self->lines.emplace_back(line);
    }
    self->arrived->TrySend(1);
  }
};

TEST(RuntimeTest, SpawnLogsATaskThatThrows) {
  CapturedLines captured;
  observability::SetSinkForTest(&CapturedLines::Sink, &captured);
  {
    IoPool pool(2);
    Spawn(pool, []() -> awaitable<void> {
      co_await SleepFor(1ms);
      throw std::runtime_error("boom");
    }(), "agent reader");
    EXPECT_EQ(captured.arrived->RecvBlocking(testing::kTestDeadline).status, RecvStatus::kOk);
    // The pool is still serving after the failure.
    EXPECT_EQ(RunOn(pool, []() -> awaitable<int> { co_return 7; }()), 7);
  }
  observability::SetSinkForTest(nullptr, nullptr);
  std::lock_guard<std::mutex> lock(captured.mu);
  ASSERT_EQ(captured.lines.size(), 1u);
  const std::string& line = captured.lines[0];
  EXPECT_NE(line.find("level=ERROR"), std::string::npos) << line;
  EXPECT_NE(line.find("msg=\"task failed\""), std::string::npos) << line;
  EXPECT_NE(line.find("task=\"agent reader\""), std::string::npos) << line;
  EXPECT_NE(line.find("err=boom"), std::string::npos) << line;
}

TEST(RuntimeTest, OffloadRunsOnTheBlockingPoolAndComesBack) {
  IoPool pool(2);
  auto got = RunOn(pool, [](IoPool* pool) -> awaitable<std::string> {
    std::thread::id loop = std::this_thread::get_id();
    std::thread::id worker;
    int v = co_await Offload([&] {
      worker = std::this_thread::get_id();
      EXPECT_FALSE(pool->io().get_executor().running_in_this_thread());
      return 41 + 1;
    });
    EXPECT_EQ(v, 42);
    EXPECT_NE(worker, loop);
    EXPECT_TRUE(pool->io().get_executor().running_in_this_thread());

    std::atomic<bool> ran{false};
    co_await Offload([&] { ran = true; });
    EXPECT_TRUE(ran.load());

    std::string caught;
    try {
      co_await Offload([]() -> int { throw std::runtime_error("disk I/O error"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    co_return caught;
  }(&pool));
  EXPECT_EQ(got, "disk I/O error");
}

// A callable that owns what it captures is named and moved in; its captures
// reach the pool whole and are freed once.
TEST(RuntimeTest, OffloadTakesANamedLambdaThatOwnsItsCaptures) {
  IoPool pool(2);
  std::optional<std::string> got = RunOn(pool, []() -> awaitable<std::string> {
    std::string out;
    for (int i = 0; i < 50; ++i) {
      std::string a = "first value long enough to live on the heap " + std::to_string(i);
      std::string b = "second value long enough to live on the heap " + std::to_string(i);
      std::vector<std::string> list{a, b};
      auto joined = [=] { return a + "|" + b + "|" + list.back(); };
      out = co_await Offload(std::move(joined));
      auto concatenated = [a, b]() mutable { return std::move(a) + std::move(b); };
      std::string tail = co_await Offload(std::move(concatenated));
      if (tail != a + b) co_return "moved-in captures came back as " + tail;
    }
    co_return out;
  }());
  EXPECT_EQ(got.value_or("no answer"),
            "first value long enough to live on the heap 49|second value long enough to live on the heap 49|"
            "second value long enough to live on the heap 49");
}

TEST(RuntimeTest, SleepForEndsEarlyWithItsContext) {
  IoPool pool(2);
  bool ok = RunOn(pool, []() -> awaitable<void> {
    auto start = Clock::now();
    EXPECT_FALSE(co_await SleepFor(15ms));
    EXPECT_GE(Clock::now() - start, 15ms);

    ContextPtr ctx = Context::WithTimeout(nullptr, 10ms);
    start = Clock::now();
    Error err = co_await SleepFor(1h, ctx);
    EXPECT_TRUE(Is(err, ErrDeadlineExceeded));
    EXPECT_LT(Clock::now() - start, 10s);

    ContextPtr canceled = Context::WithCancel(nullptr);
    canceled->Cancel();
    EXPECT_TRUE(Is(co_await SleepFor(1h, canceled), ErrCanceled));
  }());
  EXPECT_TRUE(ok);
}

TEST(RuntimeTest, TickerKeepsItsScheduleAndStopsWithContext) {
  IoPool pool(2);
  auto ticks = RunOn(pool, []() -> awaitable<int> {
    ContextPtr ctx = Context::WithCancel(nullptr);
    Ticker tick(5ms);
    auto start = Clock::now();
    int n = 0;
    while (n < 4 && !(co_await tick.Next(ctx))) ++n;
    EXPECT_GE(Clock::now() - start, 20ms);
    ctx->Cancel();
    EXPECT_TRUE(Is(co_await tick.Next(ctx), ErrCanceled));
    co_return n;
  }());
  EXPECT_EQ(ticks, 4);
}

// Blocks the threads that call Wait until Open is called.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

constexpr int kOffloadsInFlight = 64;  // more than the blocking pool's threads

// Starts kOffloadsInFlight offloads from coroutines on `executors` (of
// `pool`), stops the pool while every one of them is still running or
// queued on the blocking pool, and destroys it as they finish: each one's
// completion must reach the pool before it is freed, never after.
template <class Pool>
void DestroyWhileOffloadsRun(std::unique_ptr<Pool> pool,
                             std::vector<boost::asio::io_context::executor_type> executors) {
  Gate gate;
  std::atomic<int> begun{0};
  std::atomic<int> resumed{0};
  for (int i = 0; i < kOffloadsInFlight; ++i) {
    Spawn(executors[i % executors.size()],
          [](Gate* gate, std::atomic<int>* begun, std::atomic<int>* resumed, int i) -> awaitable<void> {
            begun->fetch_add(1);
            if (i % 2 == 0) {
              co_await Offload([gate] { gate->Wait(); });
            } else {
              std::string s = co_await Offload([gate, i] {
                gate->Wait();
                return "a value long enough to live on the heap " + std::to_string(i);
              });
              EXPECT_FALSE(s.empty());
            }
            resumed->fetch_add(1);
          }(&gate, &begun, &resumed, i),
          "offload in flight");
  }
  const auto deadline = Clock::now() + testing::kTestDeadline;
  while (begun.load() != kOffloadsInFlight && Clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(begun.load(), kOffloadsInFlight);
  // Once the threads have returned, every coroutine has handed its job over.
  pool->Stop();
  pool->Join();
  std::thread opener([&gate] { gate.Open(); });
  pool.reset();
  opener.join();
  // The stopped pool resumed none of them; their frames went with it.
  EXPECT_EQ(resumed.load(), 0);
}

TEST(RuntimeTest, IoPoolOutlivesTheOffloadsBegunOnIt) {
  auto pool = std::make_unique<IoPool>(2);
  std::vector<boost::asio::io_context::executor_type> executors{pool->Executor()};
  DestroyWhileOffloadsRun(std::move(pool), std::move(executors));
}

TEST(RuntimeTest, LoopPoolOutlivesTheOffloadsBegunOnItsLoops) {
  auto pool = std::make_unique<LoopPool>(3);
  std::vector<boost::asio::io_context::executor_type> executors = pool->Executors();
  DestroyWhileOffloadsRun(std::move(pool), std::move(executors));
}

TEST(RuntimeTest, PoolStopsAndJoins) {
  IoPool pool(3);
  EXPECT_EQ(pool.Threads(), 3u);
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) boost::asio::post(pool.Executor(), [&] { ran++; });
  EXPECT_EQ(RunOn(pool, []() -> awaitable<int> { co_return 1; }()), 1);
  pool.Stop();
  pool.Join();
  EXPECT_EQ(ran.load(), 10);
}

}  // namespace
}  // namespace bellwick::rt
