// History of a headless agent answered by the gateway: a browser asks
// `history_list` of an agent ("tervald") whose 100 conversations of 50
// entries each came in over the reliable chat ingress (a checkpoint and a
// terminal per run), and a second agent streams one-delta batches meanwhile.
//
//   build-rel/bench/history_list_benchmark
//
// Cases:
//   BM_HistoryList              one browser asks history_list (page size 200)
//                               again and again
//   BM_AckWhileListing          the second agent's batch -> acknowledgement
//                               round trip, in blocks alternating between no
//                               listing and a browser listing in a loop
// Figures (counters):
//   p50_ms, p99_ms              history_list request -> answer at the browser
//   ack_p50_us, ack_p99_us      without the listing loop
//   ack_p50_loop_us, ack_p99_loop_us   with it
//   ack_p99_ratio               ack p99 with the loop / without it
//   lists_per_s                 listings answered during the loop blocks
// Runs against the gateway program of the same build tree; build it in
// Release without sanitizers for meaningful figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "proto/v2/gateway_ws.pb.h"
#include "session/internal/history_bench_support.h"
#include "support/gateway_process.h"
#include "support/ingress_agent.h"
#include "support/peers.h"

namespace bellwick {
namespace {

using namespace std::chrono_literals;
namespace gw = ::bellwick::gateway::v2;
using SteadyClock = std::chrono::steady_clock;
using session::testing::BenchTranscript;
using session::testing::Percentile;

constexpr int kConversations = 100;
constexpr int kEntries = 50;
constexpr int kAckBlock = 500;
constexpr int kAckBlocks = 6;  // alternating: without, with, without, ...

// A gateway with the headless agent's conversations in place and a browser.
struct Setup {
  std::unique_ptr<e2e::GatewayProcess> gateway;
  std::unique_ptr<e2e::IngressAgent> headless;
  std::unique_ptr<e2e::TestBrowser> browser;

  bool Start(benchmark::State& state) {
    auto g = e2e::GatewayProcess::Start({});
    if (!g.ok()) {
      state.SkipWithError(g.error().Message().c_str());
      return false;
    }
    gateway = std::move(*g);
    headless = std::make_unique<e2e::IngressAgent>(
        gateway->port(), "agent-headless",
        std::vector<std::string>{"CHAT_INGRESS_V1", "task", "tervald"});
    browser = e2e::TestBrowser::SignIn(gateway->port());
    if (!headless->ok() || !browser) {
      state.SkipWithError("peers did not sign in");
      return false;
    }
    for (int c = 0; c < kConversations; ++c) {
      const std::string conv = "conv-" + std::to_string(c);
      const std::string rid =
          headless->Batch("run-" + std::to_string(c), conv, 1,
                          {e2e::Checkpoint(0, 1, BenchTranscript(c, kEntries / 2)),
                           e2e::Terminal(1, 2, BenchTranscript(c, kEntries))});
      auto ack = headless->AckFor(rid);
      if (!ack || !ack->terminal_committed()) {
        state.SkipWithError("a run was not committed");
        return false;
      }
    }
    return true;
  }
  ~Setup() {
    browser.reset();
    headless.reset();
    if (gateway) gateway->Stop(SIGTERM, 10s);
  }
};

// One history_list round trip; its time in ms, or a negative value.
double ListOnce(e2e::TestBrowser& b) {
  const auto t0 = SteadyClock::now();
  const std::string rid = b.Request("agent-headless", [](gw::WebClientFrame& f) {
    f.mutable_agent_request()->mutable_history_list()->set_page_size(200);
  });
  auto answer = b.Answer(rid, 30s);
  if (!answer || !answer->has_agent_response() ||
      answer->agent_response().history_list_resp().total_count() != kConversations) {
    std::fprintf(stderr, "history_list: %s\n",
                 answer ? answer->ShortDebugString().substr(0, 400).c_str() : "no answer");
    return -1;
  }
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

void BM_HistoryList(benchmark::State& state) {
  Setup s;
  if (!s.Start(state)) return;
  if (ListOnce(*s.browser) < 0) {
    state.SkipWithError("history_list failed");
    return;
  }
  // A browser may send 100 frames a second (a burst of 200): the requests
  // start 11 ms apart, so the rate limit never answers in the gateway's place.
  std::vector<double> ms;
  auto next = SteadyClock::now();
  for (auto _ : state) {
    std::this_thread::sleep_until(next);
    next = SteadyClock::now() + std::chrono::milliseconds(11);
    const double t = ListOnce(*s.browser);
    if (t < 0) {
      state.SkipWithError("history_list failed");
      return;
    }
    ms.push_back(t);
  }
  state.counters["p50_ms"] = Percentile(ms, 0.50);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
}
BENCHMARK(BM_HistoryList)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The second agent: one-delta batches, each waiting for its acknowledgement.
class Streamer {
 public:
  explicit Streamer(uint16_t port) {
    e2e::AgentOptions o;
    o.id = "agent-streamer";
    o.on_envelope = [this](e2e::TestAgent&, const gw::GatewayEnvelope& env) {
      if (!env.has_chat_ingress_ack()) return;
      std::lock_guard<std::mutex> lock(mu_);
      acked_ = env.request_id();
      cv_.notify_all();
    };
    agent_ = e2e::TestAgent::SignIn(port, std::move(o));
  }
  bool ok() const { return agent_ != nullptr; }

  // The round trip of the next batch in µs, or a negative value.
  double Next() {
    gw::AgentEnvelope env;
    const std::string rid = "b-" + std::to_string(seq_);
    env.set_request_id(rid);
    auto* b = env.mutable_chat_ingress_batch();
    b->set_run_id("stream-run");
    b->set_conversation_id("stream-conv");
    b->set_first_seq(seq_++);
    *b->add_records() = e2e::Token("delta " + std::to_string(seq_));
    const auto t0 = SteadyClock::now();
    if (!agent_->SendEnvelope(env)) return -1;
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, 30s, [&] { return acked_ == rid; })) return -1;
    return std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count();
  }

 private:
  std::unique_ptr<e2e::TestAgent> agent_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string acked_;
  uint64_t seq_ = 1;
};

void BM_AckWhileListing(benchmark::State& state) {
  Setup s;
  if (!s.Start(state)) return;
  Streamer streamer(s.gateway->port());
  if (!streamer.ok()) {
    state.SkipWithError("streamer did not sign in");
    return;
  }
  for (int i = 0; i < 200; ++i) (void)streamer.Next();  // warm up
  std::vector<double> quiet, busy;
  int64_t lists = 0;
  double loopSeconds = 0;
  for (auto _ : state) {
    for (int block = 0; block < kAckBlocks; ++block) {
      const bool loop = block % 2 == 1;
      std::atomic<bool> stop{false};
      std::atomic<int64_t> done{0};
      std::thread lister;
      if (loop) {
        lister = std::thread([&] {
          while (!stop.load()) {
            if (ListOnce(*s.browser) < 0) break;
            done.fetch_add(1);
          }
        });
      }
      const auto t0 = SteadyClock::now();
      for (int i = 0; i < kAckBlock; ++i) {
        const double us = streamer.Next();
        if (us < 0) {
          stop = true;
          if (lister.joinable()) lister.join();
          state.SkipWithError("an acknowledgement did not come");
          return;
        }
        (loop ? busy : quiet).push_back(us);
      }
      if (loop) {
        loopSeconds += std::chrono::duration<double>(SteadyClock::now() - t0).count();
        stop = true;
        lister.join();
        lists += done.load();
      }
    }
  }
  state.counters["ack_p50_us"] = Percentile(quiet, 0.50);
  state.counters["ack_p99_us"] = Percentile(quiet, 0.99);
  state.counters["ack_p50_loop_us"] = Percentile(busy, 0.50);
  state.counters["ack_p99_loop_us"] = Percentile(busy, 0.99);
  state.counters["ack_p99_ratio"] = Percentile(busy, 0.99) / std::max(1.0, Percentile(quiet, 0.99));
  state.counters["lists_per_s"] = loopSeconds > 0 ? static_cast<double>(lists) / loopSeconds : 0;
}
BENCHMARK(BM_AckWhileListing)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bellwick

BENCHMARK_MAIN();
