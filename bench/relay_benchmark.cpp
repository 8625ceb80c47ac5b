// Browser requests relayed to an agent and answered back, on loopback:
// browser -> gateway -> agent -> gateway -> browser, with 1 and 64 requests
// in flight, against a plain WebSocket echo (client -> echo server -> client)
// on the same machine as the floor.
//
//   build-rel/bench/relay_benchmark
//   build-rel/bench/relay_benchmark --benchmark_filter=Relay/64
//
// Figures per run (counters):
//   rt_per_s   round trips per second
//   p50_us     median round trip, microseconds
//   p99_us     99th percentile round trip, microseconds
//   errors     round trips that did not come back as an answer
//   gw_cpu_us_per_event  the server's CPU time (user + system) per round
//              trip, microseconds: the gateway process's for the relay, the
//              echo server's event loops' for the echo
//   syscalls_per_event, switches_per_event  the gateway's system calls and
//              context switches per round trip (relay only; perf stat, left
//              out with a line saying so where perf cannot count them)
//   refused    browser sign-ins refused (relay only); any skips the run
// Browsers sign in one at a time, from bench::kSourceAddresses loopback
// addresses in turn.
// The relay runs against the gateway program of the same build tree (build it
// in Release without sanitizers for meaningful figures); the test agent
// answers every request at once and reads on while its answers are written,
// the answers that wait going out together with one socket write.
// Requests are spread over 1000 browser connections, each with at most one
// request in flight, so that no browser comes near its inbound rate limit
// (100 frames per second, burst 200). The echo uses the same number of client
// connections and the same frame size, and runs its connections on event
// loops as the gateway does; the load generator's connections sit on event
// loops of their own too (see ClientLoopOf), the same for relay and echo.
// Both split the machine the same way: the server (the gateway process, which
// sizes its loops by the cores it is given, or the echo's loops) runs on one
// half of the cores and the load generator on the other.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "load_support.h"
#include "net/server.h"
#include "net/websocket.h"
#include "proto/v2/gateway.pb.h"
#include "proto/v2/gateway_ws.pb.h"
#include "rt/chan.h"
#include "rt/context.h"
#include "rt/loop_pool.h"
#include "rt/runtime.h"
#include "support/gateway_process.h"

namespace bellwick {
namespace {

using bench::RaiseFileLimit;

using namespace std::chrono_literals;
namespace gw = ::bellwick::gateway::v2;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 1000;
constexpr const char* kAgentID = "agent-bench";

template <class T, class Executor>
T RunOn(const Executor& ex, awaitable<T> task) {
  auto done = rt::MakeChan<T>(1);
  rt::Spawn(
      ex,
      [](awaitable<T> t, rt::ChanPtr<T> out) -> awaitable<void> {
        (void)out->TrySend(co_await std::move(t));
      }(std::move(task), done),
      "bench task");
  rt::RecvResult<T> r = done->RecvBlocking(120s);
  return r.ok() ? std::move(*r.item) : T{};
}

// The load generator's event loops, one thread each, like the gateway's. The
// agent has loop 0 to itself; the browser (or echo client) connections and
// the lanes that drive them share the others. Lane i drives the connections
// i, i + inFlight, i + 2 * inFlight, ... and runs on their loop, so a round
// trip on the client side never changes threads.
constexpr size_t kClientLoops = 4;
constexpr size_t kAgentLoop = 0;

size_t ClientLoopOf(int conn, int inFlight) {
  return 1 + static_cast<size_t>(conn % inFlight) % (kClientLoops - 1);
}

awaitable<net::WebSocketPtr> Dial(uint16_t port, std::string path) {
  return bench::DialEndpoint(port, std::move(path));
}

awaitable<net::WebSocketPtr> SignInBrowser(uint16_t port, std::string from) {
  net::WebSocketPtr ws = co_await bench::DialEndpoint(port, "/ws/v2", std::move(from));
  if (!ws) co_return nullptr;
  gw::WebClientFrame hello;
  hello.set_request_id("hello");
  hello.mutable_hello()->set_protocol_version(2);
  hello.mutable_hello()->set_role(gw::CLIENT_ROLE_BROWSER);
  hello.mutable_hello()->set_token(e2e::kTestGatewayToken);
  if (co_await ws->WriteBinary(hello.SerializeAsString(), 10s)) co_return nullptr;
  for (;;) {
    rt::Result<net::Message> m = co_await ws->ReadMessage(10s);
    if (!m) co_return nullptr;
    gw::WebServerFrame f;
    if (f.ParseFromString(m->data) && f.has_hello()) co_return f.hello().ok() ? ws : nullptr;
  }
}

// The agent's writer: sends the queued answers in order, up to kAgentBatch
// with one socket write, as an agent that answers concurrent requests would;
// every request still gets its own answer frame. The reader hands over one
// answer per loop round (each read completes through the loop), so the
// writer goes round the loop while answers keep coming before it writes.
constexpr size_t kAgentBatch = 64;
constexpr int kAgentGatherRounds = 16;
constexpr int kAgentQuietRounds = 2;

awaitable<void> AgentWriter(net::WebSocketPtr ws, rt::ChanPtr<std::string> answers) {
  std::vector<std::string> batch;
  std::vector<net::OutgoingMessage> out;
  const auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    rt::RecvResult<std::string> r = co_await answers->Recv();
    if (!r.ok()) co_return;
    batch.clear();
    batch.push_back(std::move(*r.item));
    for (int round = 0, quiet = 0; round < kAgentGatherRounds && batch.size() < kAgentBatch;
         ++round) {
      const size_t before = batch.size();
      while (batch.size() < kAgentBatch) {
        std::optional<std::string> more = answers->TryRecv();
        if (!more) break;
        batch.push_back(std::move(*more));
      }
      quiet = batch.size() == before ? quiet + 1 : 0;
      if (quiet >= kAgentQuietRounds) break;  // the burst is over
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
    }
    out.clear();
    for (const std::string& b : batch) out.push_back({net::MessageType::kBinary, b});
    if (co_await ws->WriteMessages(out, 10s)) co_return;
  }
}

// The agent: answers every envelope at once under its id. The reader never
// waits for a write (the answers go to a writer of their own), so with many
// requests in flight the agent does not hold the next read back behind the
// last answer's write, as a real agent with concurrent requests would not.
awaitable<void> AgentLoop(net::WebSocketPtr ws) {
  auto answers = rt::MakeChan<std::string>(4096);  // more than the requests ever in flight
  rt::Spawn(co_await boost::asio::this_coro::executor, AgentWriter(ws, answers),
            "bench agent writer");
  for (;;) {
    rt::Result<net::Message> m = co_await ws->ReadMessage();
    if (!m) break;
    gw::AgentServerFrame in;
    if (!in.ParseFromString(m->data) || !in.has_envelope()) continue;
    gw::AgentClientFrame out;
    gw::AgentEnvelope* reply = out.mutable_envelope();
    reply->set_request_id(in.envelope().request_id());
    reply->set_timestamp(in.envelope().timestamp());
    reply->mutable_settings_get_resp()->set_settings_json(R"({"theme":"dark"})");
    if (answers->TrySend(out.SerializeAsString()) != rt::SendStatus::kOk) break;
  }
  answers->Close();
}

awaitable<net::WebSocketPtr> SignInAgent(uint16_t port) {
  return bench::SignInAgent(port, kAgentID);
}

// BELLWICK_BENCH_ROUND_TRIPS overrides the measured round trips (longer runs
// for profiling the gateway).
int RoundTrips(int fallback) {
  const char* v = std::getenv("BELLWICK_BENCH_ROUND_TRIPS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

// Round trips run before the measured ones: the first tens of milliseconds
// of a run have a tail of their own (seen at every concurrency, relay and
// echo alike), so with many in flight the warm-up covers about 0.2 s.
int WarmUp(int inFlight) { return inFlight == 1 ? 2000 : 20000; }

// One measured run: `total` round trips over `conns`, `inFlight` at a time.
struct Run {
  std::vector<net::WebSocketPtr> conns;
  bool relay = false;  // false: echo
  int inFlight = 1;
  int total = 0;
  std::atomic<int> next{0};
  std::atomic<int> errors{0};
  std::vector<int64_t> nanos;
  rt::ChanPtr<int> lanesDone = rt::MakeChan<int>(1024);
};

awaitable<void> Lane(std::shared_ptr<Run> run, int lane) {
  gw::WebClientFrame frame;
  frame.set_agent_id(kAgentID);
  frame.mutable_agent_request()->mutable_settings_get();
  int conn = lane;
  for (;;) {
    const int n = run->next.fetch_add(1);
    if (n >= run->total) break;
    const net::WebSocketPtr& ws = run->conns[conn];
    conn += run->inFlight;
    if (conn >= static_cast<int>(run->conns.size())) conn = lane;
    const std::string rid = "r" + std::to_string(n);
    frame.set_request_id(rid);
    const std::string bytes = frame.SerializeAsString();
    const auto t0 = Clock::now();
    bool ok = !co_await ws->WriteBinary(bytes, 10s);
    while (ok) {
      rt::Result<net::Message> m = co_await ws->ReadMessage(10s);
      if (!m) {
        ok = false;
        break;
      }
      if (!run->relay) break;  // the echo sends back exactly what it got
      gw::WebServerFrame f;
      if (!f.ParseFromString(m->data) || f.request_id() != rid) continue;  // pushed events, pings
      ok = f.has_agent_response();
      break;
    }
    run->nanos[n] = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    if (!ok) run->errors.fetch_add(1);
  }
  (void)run->lanesDone->TrySend(1);
}

void Measure(benchmark::State& state, rt::LoopPool& loops,
             const std::vector<net::WebSocketPtr>& conns, bool relay, int inFlight, int total) {
  auto run = std::make_shared<Run>();
  run->conns = conns;
  run->relay = relay;
  run->inFlight = inFlight;
  run->total = total;
  run->nanos.assign(total, 0);
  const auto start = Clock::now();
  for (int i = 0; i < inFlight; ++i)
    rt::Spawn(loops.At(ClientLoopOf(i, inFlight)), Lane(run, i), "bench lane");
  for (int i = 0; i < inFlight; ++i) (void)run->lanesDone->RecvBlocking(300s);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.SetIterationTime(seconds);
  std::vector<int64_t> sorted = run->nanos;
  std::sort(sorted.begin(), sorted.end());
  auto pct = [&](double p) {
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))] / 1e3;
  };
  state.counters["rt_per_s"] = total / seconds;
  state.counters["p50_us"] = pct(0.50);
  state.counters["p90_us"] = pct(0.90);
  state.counters["p99_us"] = pct(0.99);
  state.counters["errors"] = run->errors.load();
}

void BM_Relay(benchmark::State& state) {
  RaiseFileLimit();
  const int inFlight = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const bench::CoreSplit cores = bench::SplitCores();
    auto g = [&] {
      // The gateway sizes its event loops by the cores it is given.
      std::optional<bench::ScopedAffinity> onServerCores;
      if (cores.ok) onServerCores.emplace(cores.server);
      return e2e::GatewayProcess::Start({.args = {"-max-browser-connections=100000"}});
    }();
    if (!g.ok()) {
      state.SkipWithError(g.error().Message().c_str());
      return;
    }
    rt::LoopPool loops(kClientLoops);
    if (cores.ok) bench::PinLoops(loops, cores.load);
    net::WebSocketPtr agent = RunOn(loops.At(kAgentLoop), SignInAgent((*g)->port()));
    if (!agent) {
      state.SkipWithError("agent sign-in failed");
      return;
    }
    rt::Spawn(loops.At(kAgentLoop), AgentLoop(agent), "bench agent");
    std::vector<net::WebSocketPtr> browsers;
    int refused = 0;
    for (int i = 0; i < kConnections; ++i) {
      net::WebSocketPtr b = RunOn(loops.At(ClientLoopOf(i, inFlight)),
                                  SignInBrowser((*g)->port(), bench::SourceAddress(i)));
      if (!b) {
        ++refused;
        continue;
      }
      browsers.push_back(std::move(b));
    }
    if (!bench::ReportRefusals(state, refused, kConnections)) return;
    Measure(state, loops, browsers, /*relay=*/true, inFlight,
            WarmUp(inFlight));  // overwritten below
    const int total = RoundTrips(inFlight == 1 ? 20000 : 60000);
    const pid_t gatewayPid = (*g)->process().pid();
    bench::SyscallCounter calls;
    calls.Start(gatewayPid);
    const double cpu0 = bench::CpuSeconds(gatewayPid);
    Measure(state, loops, browsers, /*relay=*/true, inFlight, total);
    state.counters["gw_cpu_us_per_event"] = (bench::CpuSeconds(gatewayPid) - cpu0) * 1e6 / total;
    bench::ReportSyscalls(state, calls.Stop(), total);
    state.counters["refused"] = refused;
    agent->Abort();
    for (auto& b : browsers) b->Abort();
    (void)(*g)->Stop(SIGTERM, 10s);
    loops.Stop();
    loops.Join();
  }
}
BENCHMARK(BM_Relay)->Arg(1)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EchoFloor(benchmark::State& state) {
  RaiseFileLimit();
  const int inFlight = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // The echo server runs its connections on event loops of their own, as
    // the gateway does.
    rt::IoPool serverPool(1);
    const bench::CoreSplit cores = bench::SplitCores();
    rt::LoopPool serverLoops(cores.ok ? static_cast<size_t>(CPU_COUNT(&cores.server)) : 4);
    if (cores.ok) bench::PinLoops(serverLoops, cores.server);
    net::ServerOptions opt;
    opt.addr = "127.0.0.1:0";
    opt.loops = &serverLoops;
    opt.handler = [](net::Request& req, net::ResponseWriter& w) -> net::Task {
      net::UpgradeOptions up;
      up.subprotocols = {"bellwick.v2.pb"};
      rt::Result<net::WebSocketPtr> ws = co_await net::Upgrade(req, w, up);
      if (!ws) co_return;
      for (;;) {
        rt::Result<net::Message> m = co_await (*ws)->ReadMessage();
        if (!m) co_return;
        if (co_await (*ws)->WriteBinary(m->data, 10s)) co_return;
      }
    };
    auto server = std::make_shared<net::Server>(serverPool.Executor(), std::move(opt));
    if (rt::Error err = server->Listen()) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    rt::Spawn(
        serverPool.Executor(),
        [](std::shared_ptr<net::Server> s) -> awaitable<void> { co_await s->Serve(); }(server),
        "echo server");
    rt::LoopPool loops(kClientLoops);
    if (cores.ok) bench::PinLoops(loops, cores.load);
    std::vector<net::WebSocketPtr> clients;
    for (int i = 0; i < kConnections; ++i) {
      net::WebSocketPtr c =
          RunOn(loops.At(ClientLoopOf(i, inFlight)), Dial(server->Port(), "/echo"));
      if (!c) break;
      clients.push_back(std::move(c));
    }
    if (clients.size() != static_cast<size_t>(kConnections)) {
      state.SkipWithError("echo dial failed");
      return;
    }
    Measure(state, loops, clients, /*relay=*/false, inFlight, WarmUp(inFlight));
    const int total = RoundTrips(inFlight == 1 ? 20000 : 60000);
    const double cpu0 = bench::LoopCpuSeconds(serverLoops);
    Measure(state, loops, clients, /*relay=*/false, inFlight, total);
    state.counters["gw_cpu_us_per_event"] =
        (bench::LoopCpuSeconds(serverLoops) - cpu0) * 1e6 / total;
    for (auto& c : clients) c->Abort();
    server->Close();
    loops.Stop();
    loops.Join();
    serverLoops.Stop();
    serverLoops.Join();
    serverPool.Stop();
    serverPool.Join();
  }
}
BENCHMARK(BM_EchoFloor)
    ->Arg(1)
    ->Arg(64)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bellwick

BENCHMARK_MAIN();
