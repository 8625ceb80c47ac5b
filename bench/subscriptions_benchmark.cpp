// What a browser's explicit subscriptions cost one gateway: one browser on
// "/ws/v2" subscribes to many work directories of one agent, or to many
// conversations, and the gateway's resident memory is read from /proc.
//
//   build-rel/bench/subscriptions_benchmark
//   build-rel/bench/subscriptions_benchmark --benchmark_filter=Chat
//
// Cases:
//   BM_WorkspaceSubscriptions/<n>  n work directories of one agent (a
//                                  connection holds at most 256)
//   BM_ChatSubscriptions/<n>       n conversations (at most 1,024)
// Each asks for 16 more than n at the end; beyond the bound they are refused.
// Figures per run (counters):
//   subscribed     subscriptions acknowledged
//   refused        subscribes answered "too many subscriptions"
//   kib_per_sub    growth of the gateway's resident set per subscription
//   watch_kib      bytes of the watch sets pushed to the agent (each change
//                  of the set sends the whole set), in KiB
//   subs_per_s     subscriptions answered per second; the browser keeps under
//                  the endpoint's inbound rate (100 frames a second after a
//                  burst), which bounds this figure
// Runs against the gateway program of the same build tree; build it in
// Release without sanitizers for meaningful figures.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "load_support.h"
#include "proto/v2/gateway.pb.h"
#include "proto/v2/gateway_ws.pb.h"
#include "protocol/pbws/internal/inbound_pacer.h"
#include "support/gateway_process.h"
#include "support/peers.h"

namespace bellwick {
namespace {

using bench::RssKiB;
using namespace std::chrono_literals;
namespace gw = ::bellwick::gateway::v2;

constexpr const char* kAgent = "agent-subscriptions";
constexpr int kExtra = 16;

enum class Kind { kWorkspace, kChat };

void RunSubscriptions(benchmark::State& state, Kind kind) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto g = e2e::GatewayProcess::Start({});
    if (!g.ok()) {
      state.SkipWithError(g.error().Message().c_str());
      return;
    }
    auto& gateway = **g;
    const pid_t pid = gateway.process().pid();
    auto watchBytes = std::make_shared<std::atomic<int64_t>>(0);
    e2e::AgentOptions o{.id = kAgent};
    o.on_envelope = [watchBytes](e2e::TestAgent&, const gw::GatewayEnvelope& env) {
      if (env.has_workspace_watch())
        watchBytes->fetch_add(static_cast<int64_t>(env.ByteSizeLong()));
    };
    auto agent = e2e::TestAgent::SignIn(gateway.port(), std::move(o));
    auto browser = e2e::TestBrowser::SignIn(gateway.port());
    if (!agent || !browser) {
      state.SkipWithError("sign-in failed");
      return;
    }
    std::this_thread::sleep_for(1s);  // the hello's replay and forwarders settle
    const int64_t rssBefore = RssKiB(pid);

    pbws::internal::InboundPacer pacer;
    int subscribed = 0, refused = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n + kExtra; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/sub-%05d", i);
      pacer.Wait();
      std::string rid = browser->Request(kAgent, [&](gw::WebClientFrame& f) {
        if (kind == Kind::kWorkspace) {
          f.mutable_workspace_subscribe()->set_workdir(name);
        } else {
          f.mutable_chat_subscribe()->set_conversation_id(name);
        }
      });
      auto a = browser->Answer(rid, 30s);
      if (!a) break;
      if (a->has_local_error()) {
        refused += a->local_error().message() == "too many subscriptions";
      } else {
        ++subscribed;
      }
      if (i == n - 1) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["subs_per_s"] = n / seconds;
        std::this_thread::sleep_for(1s);  // the forwarders and watch pushes settle
        const int64_t rssAfter = RssKiB(pid);
        state.counters["kib_per_sub"] = static_cast<double>(rssAfter - rssBefore) / n;
        state.counters["watch_kib"] = static_cast<double>(watchBytes->load()) / 1024.0;
      }
    }
    state.counters["subscribed"] = subscribed;
    state.counters["refused"] = refused;
    browser.reset();
    agent.reset();
    (void)gateway.Stop(SIGTERM, 10s);
  }
}

void BM_WorkspaceSubscriptions(benchmark::State& state) {
  RunSubscriptions(state, Kind::kWorkspace);
}
void BM_ChatSubscriptions(benchmark::State& state) { RunSubscriptions(state, Kind::kChat); }

BENCHMARK(BM_WorkspaceSubscriptions)
    ->Arg(64)
    ->Arg(256)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_ChatSubscriptions)
    ->Arg(256)
    ->Arg(1024)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace bellwick

BENCHMARK_MAIN();
