// Idle agents held by one gateway: N agents sign in on "/ws/v2/agent" over
// loopback with the gateway token, then stay idle (their WebSocket layer
// answering the gateway's pings) while the gateway's resident memory and CPU
// time are read from /proc.
//
//   build-rel/bench/idle_agents_benchmark                    # N = 1000 and 8000
//   build-rel/bench/idle_agents_benchmark --benchmark_filter=/1000
//
// Figures per run (counters):
//   signins_per_s  agents signed in per second (dial, upgrade, hello,
//                  registry check, registration, ServerHello), bench::kSignInsInFlight (128)
//                  sign-ins in flight at a time
//   kib_per_idle   growth of the gateway's resident set per idle agent
//   cpu_pct_rest   gateway CPU (user + system, % of one core) over one
//                  heartbeat period (30 s) at rest, pings running
//   refused        sign-ins the gateway refused (any: the run is skipped,
//                  saying how many)
//   dropped        agents whose connection ended during the rest
// Runs against the gateway program of the same build tree; build it in
// Release without sanitizers for meaningful figures. Client and gateway
// together hold 2 N sockets: raise the open-file limit to match.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "load_support.h"
#include "net/websocket.h"
#include "proto/v2/gateway_ws.pb.h"
#include "rt/chan.h"
#include "rt/context.h"
#include "rt/runtime.h"
#include "support/gateway_process.h"

namespace bellwick {
namespace {

using bench::CpuSeconds;
using bench::Fleet;
using bench::RaiseFileLimit;
using bench::RssKiB;

using namespace std::chrono_literals;
namespace gw = ::bellwick::gateway::v2;
using boost::asio::awaitable;

// One agent: dial, hello, ServerHello, then read (the WebSocket layer answers
// the gateway's control pings; ping envelopes need no answer) until told to stop.
awaitable<void> Agent(std::shared_ptr<Fleet> fleet, uint16_t port, std::string id,
                      std::string token) {
  net::DialOptions d;
  d.url = "ws://127.0.0.1:" + std::to_string(port) + "/ws/v2/agent";
  d.subprotocols = {"bellwick.v2.pb"};
  rt::Result<net::WebSocketPtr> ws = co_await net::Dial(std::move(d));
  if (!ws) {
    fleet->Settle(false);
    co_return;
  }
  gw::AgentClientFrame hello;
  hello.mutable_hello()->set_protocol_version(2);
  hello.mutable_hello()->set_role(gw::CLIENT_ROLE_AGENT);
  hello.mutable_hello()->set_token(token);
  hello.mutable_hello()->set_agent_id(id);
  hello.mutable_hello()->set_agent_version("bench");
  hello.mutable_hello()->add_capabilities("CHAT_INGRESS_V1");
  if (co_await (*ws)->WriteBinary(hello.SerializeAsString(), 30s)) {
    fleet->Settle(false);
    co_return;
  }
  bool signed_in = false;
  rt::Context::Registration onStop = fleet->stop->OnDone([w = *ws] { w->Abort(); });
  for (;;) {
    rt::Result<net::Message> m = co_await (*ws)->ReadMessage();
    if (!m) break;
    if (signed_in) continue;
    gw::AgentServerFrame f;
    if (!f.ParseFromString(m->data) || !f.has_hello()) continue;
    signed_in = true;
    fleet->Settle(f.hello().ok());
    if (!f.hello().ok()) break;
  }
  if (!signed_in) {
    fleet->Settle(false);
  } else if (!fleet->stop->Done()) {
    fleet->ended.fetch_add(1);
  }
}

void BM_IdleAgents(benchmark::State& state) {
  RaiseFileLimit();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // The connection cap's default leaves descriptors for the endpoint's
    // maximum, which here is above the descriptor limit: the sign-ins in
    // flight need room of their own.
    auto g = e2e::GatewayProcess::Start(
        {.args = {"-max-agent-connections=100000", "-max-http-connections=4096"}});
    if (!g.ok()) {
      state.SkipWithError(g.error().Message().c_str());
      return;
    }
    auto& gateway = **g;
    const pid_t pid = gateway.process().pid();
    rt::IoPool pool(4);
    auto fleet = std::make_shared<Fleet>();
    fleet->slots = rt::MakeChan<int>(bench::kSignInsInFlight);

    const int64_t rssBefore = RssKiB(pid);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      if (fleet->slots->SendBlocking(1, 60s) != rt::SendStatus::kOk) break;
      char id[64];
      std::snprintf(id, sizeof id, "agent-%08x-0000-4000-8000-000000000000", i);
      rt::Spawn(pool, Agent(fleet, gateway.port(), id, e2e::kTestGatewayToken), "bench agent");
    }
    for (int i = 0; i < n; ++i) {
      if (!fleet->settled->RecvBlocking(300s).ok()) break;
    }
    const double signinSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(signinSeconds);
    if (!bench::ReportRefusals(state, fleet->failed.load(), n)) {
      bench::EndFleetRun(fleet->stop, gateway, pool);
      return;
    }

    // Let the sign-ins settle (first pings written, registry writes done),
    // then measure memory, and CPU at rest over one heartbeat period.
    std::this_thread::sleep_for(2s);
    const int64_t rssAfter = RssKiB(pid);
    const double cpu0 = CpuSeconds(pid);
    const auto rest0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(30s);
    const double cpu1 = CpuSeconds(pid);
    const double restSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - rest0).count();

    const int ok = fleet->signedIn.load();
    state.counters["agents"] = ok;
    state.counters["refused"] = fleet->failed.load();
    state.counters["signins_per_s"] = ok / signinSeconds;
    state.counters["rss_before_mib"] = rssBefore / 1024.0;
    state.counters["rss_after_mib"] = rssAfter / 1024.0;
    state.counters["kib_per_idle"] = ok > 0 ? static_cast<double>(rssAfter - rssBefore) / ok : 0;
    state.counters["cpu_pct_rest"] = 100.0 * (cpu1 - cpu0) / restSeconds;
    state.counters["dropped"] = fleet->ended.load();

    bench::EndFleetRun(fleet->stop, gateway, pool);
  }
}
BENCHMARK(BM_IdleAgents)
    ->Arg(1000)
    ->Arg(8000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace bellwick

BENCHMARK_MAIN();
