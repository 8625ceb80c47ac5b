// The gateway's cost of a headless agent's history list, without sockets:
// an agent with 100 conversations of 50 entries (a checkpoint and a
// terminal per run, committed through the reliable chat ingress), listed
// through the session manager as the browser relay does; and the latency of
// a second agent's one-delta batches while a thread lists in a loop.
//
//   build-rel/src/session/headless_history_benchmark   (a Release build)
//
// Cases:
//   BM_HeadlessList/<cold>        one listing of all 100 (page size 200);
//                                 cold=1 drops the digests before each one,
//                                 so every snapshot is parsed again
//   BM_AckWhileListing            one delta batch of another agent committed
//                                 (its acknowledgement made), in blocks that
//                                 alternate between no listing and a thread
//                                 listing without pause
// Figures (counters): p50_us, p99_us per operation (with _listing: while the
// thread lists), p99_ratio (with / without), lists_per_s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "rt/runtime.h"
#include "session/ingress.h"
#include "session/internal/chat_access.h"
#include "session/internal/history_bench_support.h"
#include "session/internal/ingress_test_support.h"
#include "session/manager.h"

namespace bellwick::session {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConversations = 100;
constexpr int kEntries = 50;

// A manager whose headless agent has its conversations in place, and the
// ingress path the agents' batches take.
struct Fixture {
  rt::IoPool pool{2};
  ManagerPtr m = NewManager(pool.Executor());
  std::shared_ptr<chatIngress> ingress =
      std::make_shared<chatIngress>(internal::ChatAccess::Store(m->Chat()).shared_from_this());
  AgentSessionPtr session;

  AckRef Ingest(const std::string& agent, std::shared_ptr<v2::ChatIngressBatch> b) {
    auto f =
        boost::asio::co_spawn(pool.Executor(), ingress->ingestChatIngressBatch(agent, std::move(b)),
                              boost::asio::use_future);
    return f.get();
  }
  bool Fill() {
    // A live "tervald" session: the store keeps each finished run's snapshot.
    auto s = NewAgentSession("agent-headless", "1.0", "s1");
    s->SetCapabilities(std::vector<std::string>{"CHAT_INGRESS_V1", "tervald"});
    if (!m->setSession(s, nullptr, true)) return false;
    session = s;
    for (int c = 0; c < kConversations; ++c) {
      auto b = std::make_shared<v2::ChatIngressBatch>();
      b->set_run_id("run-" + std::to_string(c));
      b->set_conversation_id("conv-" + std::to_string(c));
      b->set_first_seq(1);
      *b->add_records() = testing::CheckpointRec(0, 1, testing::BenchTranscript(c, kEntries / 2));
      *b->add_records() =
          testing::TerminalRec(1, 2, "completed", testing::BenchTranscript(c, kEntries));
      AckRef ack = Ingest("agent-headless", b);
      if (!ack || !ack->terminal_committed()) return false;
    }
    return m->HeadlessHistory().HeadlessConversationList("agent-headless", 1, 200).total_count() ==
           kConversations;
  }
};

void BM_HeadlessList(benchmark::State& state) {
  const bool cold = state.range(0) != 0;
  Fixture fx;
  if (!fx.Fill()) {
    state.SkipWithError("conversations not in place");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    if (cold) {
      // A new generation of every latest snapshot: no digest matches.
      state.PauseTiming();
      internal::ChatAccess::Store(fx.m->Chat()).WithLock([](conversationStreamStore& s) {
        for (auto& [key, st] : s.streams) ++st.snapshotGeneration;
      });
      state.ResumeTiming();
    }
    const auto t0 = Clock::now();
    v2::HistoryListResponse r =
        fx.m->HeadlessHistory().HeadlessConversationList("agent-headless", 1, 200);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(r);
  }
  state.counters["p50_us"] = testing::Percentile(us, 0.50);
  state.counters["p99_us"] = testing::Percentile(us, 0.99);
}

// Blocks of batches alternate between no listing and a thread listing
// without pause, so that both see the same machine.
void BM_AckWhileListing(benchmark::State& state) {
  constexpr int kBlock = 2000;
  constexpr int kBlocks = 10;
  Fixture fx;
  if (!fx.Fill()) {
    state.SkipWithError("conversations not in place");
    return;
  }
  uint64_t seq = 1;
  std::vector<double> quiet, busy;
  int64_t lists = 0;
  double listingSeconds = 0;
  for (auto _ : state) {
    for (int block = 0; block < kBlocks; ++block) {
      const bool listing = block % 2 == 1;
      std::atomic<bool> stop{false};
      std::atomic<int64_t> done{0};
      std::thread lister;
      if (listing) {
        lister = std::thread([&] {
          while (!stop.load(std::memory_order_relaxed)) {
            benchmark::DoNotOptimize(
                fx.m->HeadlessHistory().HeadlessConversationList("agent-headless", 1, 200));
            done.fetch_add(1, std::memory_order_relaxed);
          }
        });
      }
      const auto start = Clock::now();
      for (int i = 0; i < kBlock; ++i) {
        auto b = std::make_shared<v2::ChatIngressBatch>();
        b->set_run_id("stream-run");
        b->set_conversation_id("stream-conv");
        b->set_first_seq(seq++);
        *b->add_records() = testing::TokenRec("delta " + std::to_string(seq));
        const auto t0 = Clock::now();
        AckRef ack = fx.Ingest("agent-streamer", std::move(b));
        (listing ? busy : quiet)
            .push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!ack || ack->action() != v2::ChatIngressAck::CONTINUE) {
          state.SkipWithError("batch refused");
          break;
        }
      }
      stop = true;
      if (lister.joinable()) lister.join();
      if (listing) {
        listingSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        lists += done.load();
      }
    }
  }
  state.counters["p50_us"] = testing::Percentile(quiet, 0.50);
  state.counters["p99_us"] = testing::Percentile(quiet, 0.99);
  state.counters["p50_listing_us"] = testing::Percentile(busy, 0.50);
  state.counters["p99_listing_us"] = testing::Percentile(busy, 0.99);
  state.counters["p99_ratio"] =
      testing::Percentile(busy, 0.99) / std::max(1e-3, testing::Percentile(quiet, 0.99));
  state.counters["lists_per_s"] =
      listingSeconds > 0 ? static_cast<double>(lists) / listingSeconds : 0;
}

BENCHMARK(BM_HeadlessList)->Arg(0)->Arg(1)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_AckWhileListing)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace bellwick::session
