// Mesh round trips through one real nats-server, on loopback: "invoke" from
// a mesh agent A in this process to gateway B, which hands the task to a
// scripted agent on its "/ws/v2/agent" that answers at once, and back; "ping"
// to B the same way; each against a bare NATS request/reply with the same
// request and reply sizes through the same server, interleaved in the same
// run (one of each per round), so both see the same machine.
//
//   build-rel/bench/mesh_invoke_benchmark
//   build-rel/bench/mesh_invoke_benchmark --benchmark_filter=Invoke
//
// Figures per run (counters, microseconds):
//   mesh_p50_us, mesh_p99_us   the mesh round trip
//   bare_p50_us, bare_p99_us   the bare request/reply of the same sizes
//   added_p50_us, added_p99_us what the mesh adds (mesh minus bare)
//   req_bytes, reply_bytes     the sizes both carry
//   errors                     mesh round trips that failed
// A third figure, BM_GatewayInvoke, starts the invoke at gateway A's HTTP
// API ("POST /api/mesh/dispatch") instead of an in-process agent: the whole
// program's path, HTTP included. Target: the mesh adds under 2 ms at p99 to
// an invoke. Build in Release without sanitizers for meaningful figures (the
// gateway program of the same build tree is run); nats-server must be on the
// search path.
#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "mesh/agent.h"
#include "mesh/identity.h"
#include "mesh/internal/test_natsd.h"
#include "mesh/nats.h"
#include "support/gateway_process.h"
#include "support/mesh_peers.h"

namespace bellwick {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
namespace natsx = mesh::natsx;

constexpr int kRounds = 3000;
constexpr int kWarmup = 200;

// The servers, gateway B with its scripted agent, gateway A, agent A and the
// bare responder, made once for every benchmark of the run.
struct Mesh {
  mesh::internal::TestNatsServer nats;
  std::unique_ptr<e2e::GatewayProcess> a, b;
  std::unique_ptr<e2e::ScriptedTaskAgent> desk;
  mesh::AgentPtr agent;
  natsx::ConnPtr bare;
  natsx::SubPtr responder;
  std::atomic<size_t> replySize{0};
  std::string failure;

  Mesh() {
    if (!nats.ok()) {
      failure = nats.failure();
      return;
    }
    // B's per-sender rate limit (50 a second by default) would refuse most rounds.
    auto gb = e2e::StartMeshGateway(
        {.url = nats.url(),
         .id = "b",
         .args = {"-mesh-registry", "broadcast", "-mesh-rate-limit-per-second", "1000000",
                  "-mesh-rate-limit-burst", "1000000"}});
    auto ga = e2e::StartMeshGateway(
        {.url = nats.url(), .id = "a", .args = {"-mesh-registry", "broadcast"}});
    if (!gb.ok() || !ga.ok()) {
      failure = "gateway did not start";
      return;
    }
    b = std::move(*gb);
    a = std::move(*ga);
    desk = std::make_unique<e2e::ScriptedTaskAgent>(b->port(), "desk");
    mesh::Config cfg = mesh::DefaultConfig();
    cfg.Enabled = true;
    cfg.URL = nats.url();
    cfg.AgentID = "bench";
    cfg.RegistryMode = "broadcast";
    agent = mesh::NewAgent(*mesh::GenerateIdentity("bench"), cfg);
    if (rt::Error err = agent->Start(rt::Background())) {
      failure = err.Message();
      return;
    }
    rt::Result<natsx::ConnPtr> c = natsx::Connect(nats.url(), {});
    if (!c.ok()) {
      failure = c.error().Message();
      return;
    }
    bare = *c;
    // Answers every request with as many bytes as the last mesh reply had.
    rt::Result<natsx::SubPtr> s = bare->Subscribe("bench.bare", [this](natsx::Msg m) {
      (void)bare->Publish(m.reply, std::string(std::max<size_t>(1, replySize.load()), 'x'));
    });
    if (!s.ok()) {
      failure = s.error().Message();
      return;
    }
    responder = *s;
    (void)bare->Flush(natsx::Millis(5000));
    // Gateway B may take a moment to connect; the first answered ping says it does.
    auto deadline = Clock::now() + 30s;
    while (agent->Dispatch("b", "ping", nullptr, 2s).err) {
      if (Clock::now() > deadline) {
        failure = "gateway B does not answer";
        return;
      }
    }
  }
  ~Mesh() {
    if (agent) agent->Stop();
    if (a) a->Stop(SIGTERM, 30s);
    if (b) b->Stop(SIGTERM, 30s);
  }
};

Mesh& Shared() {
  static Mesh m;
  return m;
}

const json kInvoke = {
    {"target", "desk"}, {"operation", "task"}, {"arguments", {{"prompt", "ping"}}}};

double Pct(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The bytes of the request one Dispatch puts on B's inbox, read off the wire.
size_t RequestSize(Mesh& m, const std::string& skill, const json& input) {
  if (!m.failure.empty()) return 0;
  rt::Result<natsx::SubPtr> tap = m.bare->SubscribeSync("mesh.agent.b.inbox");
  if (!tap.ok() || m.bare->Flush(natsx::Millis(5000))) return 0;
  (void)m.agent->Dispatch("b", skill, input, 10s);
  rt::Result<natsx::Msg> seen = (*tap)->Next(natsx::Millis(5000));
  (*tap)->Unsubscribe();
  return seen.ok() ? seen->data.size() : 0;
}

// One bare request/reply of `bytes` through the same server.
bool Bare(Mesh& m, const std::string& body) {
  natsMsg* reply = nullptr;
  natsStatus s = natsConnection_Request(&reply, m.bare->raw(), "bench.bare", body.data(),
                                        static_cast<int>(body.size()), 10000);
  natsMsg_Destroy(reply);
  return s == NATS_OK;
}

// Rounds of one mesh round trip (run by `mesh`) and one bare one each.
template <class F>
void Interleaved(benchmark::State& state, size_t reqBytes, F mesh) {
  Mesh& m = Shared();
  if (!m.failure.empty()) {
    state.SkipWithError(m.failure.c_str());
    return;
  }
  std::vector<double> meshUs, bareUs;
  meshUs.reserve(kRounds);
  bareUs.reserve(kRounds);
  int errors = 0;
  const std::string body(reqBytes, 'x');
  for (auto _ : state) {
    for (int i = 0; i < kWarmup; ++i) {
      (void)mesh(m);
      (void)Bare(m, body);
    }
    for (int i = 0; i < kRounds; ++i) {
      auto t0 = Clock::now();
      if (!mesh(m)) ++errors;
      auto t1 = Clock::now();
      (void)Bare(m, body);
      auto t2 = Clock::now();
      meshUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      bareUs.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
  }
  const double m50 = Pct(meshUs, 0.50), m99 = Pct(meshUs, 0.99), b50 = Pct(bareUs, 0.50),
               b99 = Pct(bareUs, 0.99);
  state.counters["mesh_p50_us"] = m50;
  state.counters["mesh_p99_us"] = m99;
  state.counters["bare_p50_us"] = b50;
  state.counters["bare_p99_us"] = b99;
  state.counters["added_p50_us"] = m50 - b50;
  state.counters["added_p99_us"] = m99 - b99;
  state.counters["req_bytes"] = static_cast<double>(reqBytes);
  state.counters["reply_bytes"] = static_cast<double>(m.replySize.load());
  state.counters["errors"] = errors;
}

// A mesh round trip from agent A; notes the reply's size for the bare responder.
bool MeshRoundTrip(Mesh& m, const std::string& skill, const json& input) {
  mesh::DispatchResult r = m.agent->Dispatch("b", skill, input, 10s);
  if (r.err || !r.reply) return false;
  m.replySize = mesh::marshal(*r.reply)->size();
  return true;
}

void BM_MeshInvoke(benchmark::State& state) {
  Mesh& m = Shared();
  if (m.failure.empty()) (void)MeshRoundTrip(m, "invoke", kInvoke);  // the reply size
  Interleaved(state, RequestSize(m, "invoke", kInvoke),
              [](Mesh& m) { return MeshRoundTrip(m, "invoke", kInvoke); });
}

void BM_MeshPing(benchmark::State& state) {
  Mesh& m = Shared();
  if (m.failure.empty()) (void)MeshRoundTrip(m, "ping", nullptr);
  Interleaved(state, RequestSize(m, "ping", nullptr),
              [](Mesh& m) { return MeshRoundTrip(m, "ping", nullptr); });
}

// The invoke started at gateway A's HTTP API: HTTP to A, A's mesh to B, B's
// agent and back; the bare figure is the same request/reply as for BM_MeshInvoke.
void BM_GatewayInvoke(benchmark::State& state) {
  Mesh& m = Shared();
  if (m.failure.empty()) (void)MeshRoundTrip(m, "invoke", kInvoke);
  const std::string body = json{{"target", "b"}, {"skill", "invoke"}, {"input", kInvoke}}.dump();
  auto conn = m.failure.empty()
                  ? e2e::HttpConnection::Dial(m.a->port(), {.timeout = 10s})
                  : rt::Result<std::unique_ptr<e2e::HttpConnection>>(rt::NewError("no gateway"));
  if (!conn.ok()) {
    state.SkipWithError("cannot reach gateway A");
    return;
  }
  e2e::HttpRequest req{.method = "POST",
                       .target = "/api/mesh/dispatch",
                       .headers = {m.a->Bearer(), {"Content-Type", "application/json"}},
                       .body = body};
  Interleaved(state, RequestSize(m, "invoke", kInvoke), [&](Mesh&) {
    rt::Result<e2e::HttpResponse> r = (*conn)->RoundTrip(req);
    return r.ok() && r->status == 200;
  });
}

BENCHMARK(BM_MeshInvoke)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshPing)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GatewayInvoke)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bellwick

BENCHMARK_MAIN();
