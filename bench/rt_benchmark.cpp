// Channel hand-off against a bare asio::post, and logger lines per second.
//
// Each ping-pong case runs a batch of round trips per iteration and reports
// `per_hop` (seconds per hop): one hop is one hand-off (a post resuming the other side). The
// baseline cases do the same with plain asio::post. Compare, for the same
// thread count, ChanPingPong/N with PostPingPong/N (coroutine to coroutine)
// and ThreadChanPingPong with ThreadPostPingPong (thread to coroutine).
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string_view>

#include "observability/log.h"
#include "rt/chan.h"
#include "rt/context.h"
#include "rt/error.h"
#include "rt/runtime.h"
#include "rt/select.h"

namespace rt = bellwick::rt;
namespace obs = bellwick::observability;
using boost::asio::awaitable;

namespace {

constexpr int kRoundTrips = 2000;

// "per_hop": seconds per hand-off (printed as e.g. 850n).
void ReportHops(benchmark::State& state, int64_t hops_per_iteration) {
  state.counters["per_hop"] =
      benchmark::Counter(static_cast<double>(state.iterations() * hops_per_iteration),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// --- coroutine to coroutine -------------------------------------------------

// Two handlers bounce a token through asio::post; one hop per post.
struct PostBouncer {
  boost::asio::io_context::executor_type ex;
  int left = 0;
  std::promise<void> done;
  void Hop() {
    if (--left == 0) {
      done.set_value();
      return;
    }
    boost::asio::post(ex, [this] { Hop(); });
  }
};

void BM_PostPingPong(benchmark::State& state) {
  rt::IoPool pool(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    PostBouncer b{pool.Executor(), 2 * kRoundTrips, {}};
    auto f = b.done.get_future();
    boost::asio::post(b.ex, [&b] { b.Hop(); });
    f.wait();
  }
  ReportHops(state, 2 * kRoundTrips);
}
BENCHMARK(BM_PostPingPong)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

// A coroutine that reschedules itself through asio::post: one hop per post,
// including the coroutine suspend and resume a channel hand-off also pays.
awaitable<void> PostYields(int n) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < n; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

void BM_CoroPostPingPong(benchmark::State& state) {
  rt::IoPool pool(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto f = boost::asio::co_spawn(pool.Executor(), PostYields(2 * kRoundTrips),
                                   boost::asio::use_future);
    f.wait();
  }
  ReportHops(state, 2 * kRoundTrips);
}
BENCHMARK(BM_CoroPostPingPong)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

awaitable<void> Echo(rt::ChanPtr<int> in, rt::ChanPtr<int> out) {
  for (;;) {
    rt::RecvResult<int> r = co_await in->Recv();
    if (!r.ok()) co_return;
    co_await out->Send(*r.item);
  }
}

awaitable<void> Pinger(rt::ChanPtr<int> out, rt::ChanPtr<int> in, int n) {
  for (int i = 0; i < n; ++i) {
    co_await out->Send(i);
    co_await in->Recv();
  }
}

void BM_ChanPingPong(benchmark::State& state) {
  rt::IoPool pool(static_cast<size_t>(state.range(0)));
  auto ping = rt::MakeChan<int>(1);
  auto pong = rt::MakeChan<int>(1);
  rt::Spawn(pool, Echo(ping, pong), "echo");
  for (auto _ : state) {
    auto f = boost::asio::co_spawn(pool.Executor(), Pinger(ping, pong, kRoundTrips),
                                   boost::asio::use_future);
    f.wait();
  }
  ping->Close();
  ReportHops(state, 2 * kRoundTrips);
}
BENCHMARK(BM_ChanPingPong)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

// A select over a one-slot ping queue and an outbound queue, as a writer does.
awaitable<void> SelectEcho(rt::ChanPtr<int> ping, rt::ChanPtr<int> in, rt::ChanPtr<int> out,
                           rt::ContextPtr ctx) {
  for (;;) {
    auto r = co_await rt::RecvFirst(ctx, ping, in);
    if (!r.ok()) co_return;
    co_await out->Send(r.index);
  }
}

void BM_SelectPingPong(benchmark::State& state) {
  rt::IoPool pool(static_cast<size_t>(state.range(0)));
  auto slot = rt::MakeChan<int>(1);
  auto in = rt::MakeChan<int>(512);
  auto out = rt::MakeChan<int>(1);
  rt::ContextPtr ctx = rt::Context::WithCancel(nullptr);
  rt::Spawn(pool, SelectEcho(slot, in, out, ctx), "writer");
  for (auto _ : state) {
    auto f = boost::asio::co_spawn(pool.Executor(), Pinger(in, out, kRoundTrips),
                                   boost::asio::use_future);
    f.wait();
  }
  ctx->Cancel();
  ReportHops(state, 2 * kRoundTrips);
}
BENCHMARK(BM_SelectPingPong)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

// Buffered stream: a producer coroutine fills a channel of 64 that a consumer
// coroutine drains; items per second.
awaitable<void> Produce(rt::ChanPtr<int> out, int n) {
  for (int i = 0; i < n; ++i) co_await out->Send(i);
}
awaitable<int> Consume(rt::ChanPtr<int> in, int n) {
  int sum = 0;
  for (int i = 0; i < n; ++i) sum += *(co_await in->Recv()).item;
  co_return sum;
}

void BM_ChanStream64(benchmark::State& state) {
  rt::IoPool pool(static_cast<size_t>(state.range(0)));
  auto ch = rt::MakeChan<int>(64);
  constexpr int kItems = 20000;
  for (auto _ : state) {
    rt::Spawn(pool, Produce(ch, kItems), "producer");
    auto f = boost::asio::co_spawn(pool.Executor(), Consume(ch, kItems), boost::asio::use_future);
    benchmark::DoNotOptimize(f.get());
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ChanStream64)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

// --- thread to coroutine ----------------------------------------------------

// The benchmark thread posts a handler; the handler wakes the thread again.
void BM_ThreadPostPingPong(benchmark::State& state) {
  rt::IoPool pool(2);
  std::mutex mu;
  std::condition_variable cv;
  bool back = false;
  for (auto _ : state) {
    for (int i = 0; i < kRoundTrips; ++i) {
      boost::asio::post(pool.Executor(), [&] {
        std::lock_guard<std::mutex> lock(mu);
        back = true;
        cv.notify_one();
      });
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return back; });
      back = false;
    }
  }
  ReportHops(state, 2 * kRoundTrips);
}
BENCHMARK(BM_ThreadPostPingPong)->UseRealTime();

// The benchmark thread sends to a coroutine that answers on a second channel.
void BM_ThreadChanPingPong(benchmark::State& state) {
  rt::IoPool pool(2);
  auto ping = rt::MakeChan<int>(1);
  auto pong = rt::MakeChan<int>(1);
  rt::Spawn(pool, Echo(ping, pong), "echo");
  for (auto _ : state) {
    for (int i = 0; i < kRoundTrips; ++i) {
      ping->SendBlocking(i);
      benchmark::DoNotOptimize(pong->RecvBlocking());
    }
  }
  ping->Close();
  ReportHops(state, 2 * kRoundTrips);
}
BENCHMARK(BM_ThreadChanPingPong)->UseRealTime();

// One way only: a thread feeds a coroutine through a channel of 64.
void BM_ThreadToCoroutineStream64(benchmark::State& state) {
  rt::IoPool pool(2);
  auto ch = rt::MakeChan<int>(64);
  constexpr int kItems = 20000;
  for (auto _ : state) {
    auto f = boost::asio::co_spawn(pool.Executor(), Consume(ch, kItems), boost::asio::use_future);
    for (int i = 0; i < kItems; ++i) ch->SendBlocking(i);
    benchmark::DoNotOptimize(f.get());
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ThreadToCoroutineStream64)->UseRealTime();

// --- logger ------------------------------------------------------------------

std::atomic<uint64_t> sink_bytes{0};
void CountingSink(std::string_view line, void*) {
  sink_bytes.fetch_add(line.size(), std::memory_order_relaxed);
}

const rt::Error kErr = rt::NewError("connection reset by peer");

void BM_LoggerLines(benchmark::State& state) {
  if (state.thread_index() == 0) obs::SetSinkForTest(&CountingSink, nullptr);
  for (auto _ : state) {
    obs::Info("agent dropped", {{"agent_id", "agent-7f3a"},
                                {"session_id", "s-42"},
                                {"wait", std::chrono::milliseconds(1500)},
                                {"err", kErr}});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerLines)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
