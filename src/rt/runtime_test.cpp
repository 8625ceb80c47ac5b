#include "rt/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rt/chan.h"
#include "rt/context.h"
#include "rt/failure.h"
#include "rt/internal/test_util.h"
#include "rt/loop_pool.h"
#include "rt/timer.h"

namespace bellwick::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::RunOn;

// Captures what the runtime reports to its failure hook for the life of the
// object (one at a time: the hook is process-wide).
class CapturedFailures {
 public:
  struct Record {
    std::string what, task, err;
  };
  CapturedFailures() {
    current_ = this;
    SetFailureHook(&CapturedFailures::Hook);
  }
  ~CapturedFailures() {
    SetFailureHook(nullptr);
    current_ = nullptr;
  }
  // Waits for the next record, failing the test after the deadline.
  std::optional<Record> Next() {
    auto r = arrived_->RecvBlocking(testing::kTestDeadline);
    if (r.status != RecvStatus::kOk) {
      ADD_FAILURE() << "no failure reported";
      return std::nullopt;
    }
    return std::move(*r.item);
  }
  size_t Pending() const { return arrived_->Size(); }

 private:
  static void Hook(const Failure& f) {
    current_->arrived_->TrySend(
        Record{std::string(f.what), std::string(f.task), std::string(f.err)});
  }
  static inline CapturedFailures* current_ = nullptr;
  ChanPtr<Record> arrived_ = MakeChan<Record>(16);
};

TEST(RuntimeTest, SpawnReportsATaskThatThrowsToTheFailureHook) {
  CapturedFailures failures;
  IoPool pool(2);
  Spawn(
      pool,
      []() -> awaitable<void> {
        co_await SleepFor(1ms);
        throw std::runtime_error("boom");
      }(),
      "agent reader");
  Spawn(
      pool,
      []() -> awaitable<void> {
        co_await SleepFor(1ms);
        throw 7;
      }(),
      "odd thrower");
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto f = failures.Next();
    ASSERT_TRUE(f);
    got.push_back(f->what + "|" + f->task + "|" + f->err);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"task failed|agent reader|boom",
                                           "task failed|odd thrower|unknown exception"}));
  // The pool is still serving after the failures.
  EXPECT_EQ(RunOn(pool, []() -> awaitable<int> { co_return 7; }()), 7);
}

// A handler that throws on an event loop is reported, and the loop's thread
// runs on: for both kinds of pool.
TEST(RuntimeTest, AThrowingHandlerIsReportedAndTheLoopRunsOn) {
  CapturedFailures failures;
  IoPool pool(1);
  LoopPool loops(1);
  for (boost::asio::io_context::executor_type ex : {pool.Executor(), loops.At(0)}) {
    boost::asio::post(ex, [] { throw std::runtime_error("handler broke"); });
    auto f = failures.Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->what, "event loop handler failed");
    EXPECT_EQ(f->task, "");
    EXPECT_EQ(f->err, "handler broke");
    std::future<int> after = boost::asio::post(ex, boost::asio::use_future([] { return 8; }));
    ASSERT_EQ(after.wait_for(testing::kTestDeadline), std::future_status::ready);
    EXPECT_EQ(after.get(), 8);
  }
  EXPECT_EQ(failures.Pending(), 0u);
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
            "first value long enough to live on the heap 49|second value long enough to live on "
            "the heap 49|"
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
    Spawn(
        executors[i % executors.size()],
        [](Gate* gate, std::atomic<int>* begun, std::atomic<int>* resumed,
           int i) -> awaitable<void> {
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
