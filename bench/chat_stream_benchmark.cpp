// Chat streams through one gateway: agents on "/ws/v2/agent" stream runs of
// 100-byte token deltas over the reliable chat ingress (one record per
// batch), browsers on "/ws/v2" follow the conversations, everything over
// loopback with the load generator in this process.
//
//   build-rel/bench/chat_stream_benchmark
//   build-rel/bench/chat_stream_benchmark --benchmark_filter=Fanout/1000
//
// Cases:
//   BM_Fanout/<browsers>/<rate>   one agent, that many browsers on its
//                                 conversation; rate deltas per second (0:
//                                 as fast as the acknowledgement window of
//                                 256 batches allows, the agent writing up
//                                 to 64 one-delta batches per socket write)
//   BM_ManyAgents/<agents>/<rate> that many agents, each followed by its own browser
// Figures (counters):
//   committed_per_s   deltas acknowledged CONTINUE per second (all agents)
//   delivered_per_s   chat events received per second (all browsers)
//   p50_ms, p99_ms    agent send -> browser receipt (the send time rides in the delta)
//   resets            subscriptions reset because a browser fell behind (it
//                     then subscribes again after the last event it has)
//   refused           sign-ins refused; any skips the run, saying how many
//                     (clients sign in bench::kSignInsInFlight at a time,
//                     from bench::kSourceAddresses loopback addresses in turn)
//   gw_cpu_us_per_event  the gateway process's CPU time (user + system) over
//                     the measured window per delivered chat event,
//                     microseconds; gw_cpu_s is that CPU time in all
//   syscalls_per_event, switches_per_event  the gateway's system calls and
//                     context switches over the window per delivered event
//                     (perf stat; left out, with a line saying so, where
//                     perf cannot count them)
// Runs against the gateway program of the same build tree; build it in
// Release without sanitizers for meaningful figures.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "load_support.h"
#include "net/websocket.h"
#include "proto/v2/gateway.pb.h"
#include "proto/v2/gateway_ws.pb.h"
#include "rt/chan.h"
#include "rt/context.h"
#include "rt/loop_pool.h"
#include "rt/runtime.h"
#include "rt/timer.h"
#include "support/gateway_process.h"

namespace bellwick {
namespace {

using bench::RaiseFileLimit;

using namespace std::chrono_literals;
namespace gw = ::bellwick::gateway::v2;
using boost::asio::awaitable;
using SteadyClock = std::chrono::steady_clock;

constexpr int kWindow = 256;
constexpr size_t kClientLoops = 4;
constexpr size_t kPipeline = 64;  // batches an agent writes with one socket write
constexpr auto kStreamFor = 10s;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
      .count();
}

struct Run {
  rt::ContextPtr stop = rt::WithCancel(rt::Background());
  std::atomic<int64_t> committed{0};
  std::atomic<int64_t> delivered{0};
  std::atomic<int> resets{0};
  std::atomic<int> failed{0};
  rt::ChanPtr<int> ready = rt::MakeChan<int>(1 << 16);  // one item per client ready (or failed)
  // Sign-ins in flight (bench::kSignInsInFlight): a place is taken before a
  // client dials and given back once it is ready or has failed.
  rt::ChanPtr<int> slots = rt::MakeChan<int>(bench::kSignInsInFlight);
  void Ready(bool ok) {
    (void)ready->TrySend(ok ? 1 : 0);
    (void)slots->TryRecv();
  }
  std::mutex mu;
  std::vector<int64_t> latencies;                      // ns, merged from every browser at its end
  rt::ChanPtr<int> done = rt::MakeChan<int>(1 << 16);  // one item per finished client
};

awaitable<rt::Result<net::WebSocketPtr>> DialPath(uint16_t port, std::string path,
                                                  std::string from) {
  net::DialOptions d;
  d.url = "ws://127.0.0.1:" + std::to_string(port) + path;
  d.subprotocols = {"bellwick.v2.pb"};
  d.local_address = std::move(from);
  co_return co_await net::Dial(std::move(d));
}

// A browser that follows one conversation until the run stops.
awaitable<void> Browser(std::shared_ptr<Run> run, uint16_t port, std::string agent,
                        std::string conv, std::string from) {
  std::vector<int64_t> lat;
  int64_t lastSeq = 0;
  auto ws = co_await DialPath(port, "/ws/v2", std::move(from));
  bool ready = false;
  if (ws) {
    rt::Context::Registration onStop = run->stop->OnDone([w = *ws] { w->Abort(); });
    gw::WebClientFrame hello;
    hello.set_request_id("hello");
    hello.mutable_hello()->set_protocol_version(2);
    hello.mutable_hello()->set_role(gw::CLIENT_ROLE_BROWSER);
    hello.mutable_hello()->set_token(e2e::kTestGatewayToken);
    if (!co_await (*ws)->WriteBinary(hello.SerializeAsString(), 30s)) {
      for (;;) {
        rt::Result<net::Message> m = co_await (*ws)->ReadMessage();
        if (!m) break;
        gw::WebServerFrame f;
        if (!f.ParseFromString(m->data)) continue;
        if (f.has_hello() || f.has_chat_subscription_reset()) {
          // A browser that fell behind subscribes again from what it has.
          if (f.has_chat_subscription_reset()) run->resets.fetch_add(1);
          gw::WebClientFrame sub;
          sub.set_request_id("sub");
          sub.set_agent_id(agent);
          sub.mutable_chat_subscribe()->set_conversation_id(conv);
          sub.mutable_chat_subscribe()->set_after_seq(lastSeq);
          if (co_await (*ws)->WriteBinary(sub.SerializeAsString(), 30s)) break;
        } else if (f.has_chat_subscribed() && !ready) {
          ready = true;
          run->Ready(true);
        } else if (f.has_chat_event()) {
          lastSeq = std::max(lastSeq, f.chat_event().seq());
          const std::string& p = f.chat_event().payload_json();
          const size_t at = p.find("\"text\":\"");
          if (at != std::string::npos) {
            const int64_t sent = std::strtoll(p.c_str() + at + 8, nullptr, 10);
            if (sent > 0) {
              lat.push_back(NowNs() - sent);
              run->delivered.fetch_add(1, std::memory_order_relaxed);
            }
          }
        } else if (f.has_ping()) {
          gw::WebClientFrame pong;
          pong.mutable_pong()->set_timestamp(f.ping().timestamp());
          (void)co_await (*ws)->WriteBinary(pong.SerializeAsString(), 10s);
        }
      }
    }
  }
  if (!ready) {
    run->failed.fetch_add(1);
    run->Ready(false);
  }
  {
    std::lock_guard<std::mutex> lock(run->mu);
    run->latencies.insert(run->latencies.end(), lat.begin(), lat.end());
  }
  (void)run->done->TrySend(1);
}

// Reads the agent's socket: answers pings, counts acknowledgements and frees
// their window slots.
awaitable<void> AgentReader(std::shared_ptr<Run> run, net::WebSocketPtr ws, rt::ChanPtr<int> window,
                            rt::ChanPtr<int> hello) {
  for (;;) {
    rt::Result<net::Message> m = co_await ws->ReadMessage();
    if (!m) break;
    gw::AgentServerFrame f;
    if (!f.ParseFromString(m->data)) continue;
    if (f.has_hello()) {
      (void)hello->TrySend(f.hello().ok() ? 1 : 0);
      continue;
    }
    if (!f.has_envelope()) continue;
    const gw::GatewayEnvelope& env = f.envelope();
    if (env.has_ping()) {
      gw::AgentClientFrame out;
      out.mutable_envelope()->set_request_id(env.request_id());
      out.mutable_envelope()->mutable_pong()->set_timestamp(env.ping().timestamp());
      (void)co_await ws->WriteBinary(out.SerializeAsString(), 10s);
    } else if (env.has_chat_ingress_ack()) {
      if (env.chat_ingress_ack().action() == gw::ChatIngressAck::CONTINUE)
        run->committed.fetch_add(1, std::memory_order_relaxed);
      (void)window->TryRecv();
    }
  }
  (void)hello->TrySend(0);
}

// One agent: signs in, waits for `go`, then streams one run of 100-byte
// deltas for kStreamFor at `rate` per second (0: window-bound).
awaitable<void> Agent(std::shared_ptr<Run> run, uint16_t port, std::string id, std::string conv,
                      int64_t rate, rt::ChanPtr<int> go, std::string from) {
  auto ws = co_await DialPath(port, "/ws/v2/agent", std::move(from));
  if (!ws) {
    run->failed.fetch_add(1);
    run->Ready(false);
    (void)run->done->TrySend(1);
    co_return;
  }
  rt::Context::Registration onStop = run->stop->OnDone([w = *ws] { w->Abort(); });
  auto window = rt::MakeChan<int>(kWindow);
  auto hello = rt::MakeChan<int>(2);
  rt::Spawn(co_await boost::asio::this_coro::executor, AgentReader(run, *ws, window, hello),
            "bench agent reader");
  gw::AgentClientFrame h;
  auto* ch = h.mutable_hello();
  ch->set_protocol_version(2);
  ch->set_role(gw::CLIENT_ROLE_AGENT);
  ch->set_token(e2e::kTestGatewayToken);
  ch->set_agent_id(id);
  ch->set_agent_version("9.9.9");
  ch->add_capabilities("CHAT_INGRESS_V1");
  bool ok = !co_await (*ws)->WriteBinary(h.SerializeAsString(), 30s);
  if (ok) {
    auto r = co_await hello->Recv(run->stop, 30s);
    ok = r.ok() && *r.item == 1;
  }
  if (!ok) run->failed.fetch_add(1);
  run->Ready(ok);
  if (ok && (co_await go->Recv(run->stop)).ok()) {
    const std::string pad(60, 'x');
    const auto start = SteadyClock::now();
    gw::AgentClientFrame f;
    auto* env = f.mutable_envelope();
    auto* b = env->mutable_chat_ingress_batch();
    b->set_run_id("bench-run");
    b->set_conversation_id(conv);
    auto* delta = b->add_records()->mutable_delta();
    std::vector<std::string> frames;
    std::vector<net::OutgoingMessage> out;
    for (uint64_t seq = 1; SteadyClock::now() - start < kStreamFor;) {
      if (rate > 0) {
        const auto due = start + std::chrono::nanoseconds(static_cast<int64_t>(
                                     (seq - 1) * 1e9 / static_cast<double>(rate)));
        if (co_await rt::SleepUntil(due, run->stop)) break;
      }
      if (co_await window->Send(1, run->stop) != rt::SendStatus::kOk) break;
      // A window-bound agent has a backlog: it writes as many batches as the
      // window has room for (up to kPipeline) with one socket write. Each
      // batch is still one frame holding one delta.
      size_t n = 1;
      if (rate == 0)
        while (n < kPipeline && window->TrySend(1) == rt::SendStatus::kOk) ++n;
      frames.resize(n);
      out.resize(n);
      for (size_t i = 0; i < n; ++i) {
        env->set_request_id("b" + std::to_string(seq + i));
        b->set_first_seq(seq + i);
        // {"type":"token","text":"<ns>|xxx..."}: 100 bytes of event JSON.
        std::string ev = "{\"type\":\"token\",\"text\":\"" + std::to_string(NowNs()) + "|" + pad;
        ev.resize(98, 'x');
        ev += "\"}";
        delta->set_event_json(std::move(ev));
        frames[i] = f.SerializeAsString();
        out[i] = net::OutgoingMessage{net::MessageType::kBinary, frames[i]};
      }
      if (co_await (*ws)->WriteMessages(out, 10s)) break;
      seq += n;
    }
  }
  (void)run->done->TrySend(1);
}

struct Figures {
  double seconds = 0;
  int64_t committed = 0, delivered = 0;
  int resets = 0, failed = 0, clients = 0;
  double p50 = 0, p99 = 0;
  double gatewayCpuSeconds = 0;  // user + system of the gateway over the measured window
  std::optional<bench::SyscallCounter::Counts> calls;  // the gateway's, over the same window
};

// `agents` agents, each streaming into its own conversation, and `perAgent`
// browsers following each conversation.
Figures Measure(benchmark::State& state, int agents, int perAgent, int64_t rate) {
  Figures out;
  auto g = e2e::GatewayProcess::Start(
      {.args = {"-max-browser-connections=100000", "-max-agent-connections=100000"}});
  if (!g.ok()) {
    state.SkipWithError(g.error().Message().c_str());
    return out;
  }
  auto& gateway = **g;
  // Every client runs on one event loop, its socket's, as the gateway's
  // connections do: an agent's writes, its acknowledgements and a browser's
  // reads never wait for another thread. Clients are dealt to the loops in
  // turn, agents first.
  rt::LoopPool loops(kClientLoops);
  size_t dealt = 0;
  auto nextLoop = [&] { return loops.At(dealt++ % loops.Size()); };
  auto run = std::make_shared<Run>();
  auto go = rt::MakeChan<int>(agents);
  const int clients = agents + agents * perAgent;
  for (int a = 0; a < agents; ++a) {
    const std::string id = "bench-agent-" + std::to_string(a);
    const std::string conv = "bench-conv-" + std::to_string(a);
    (void)run->slots->SendBlocking(1, 60s);
    rt::Spawn(nextLoop(), Agent(run, gateway.port(), id, conv, rate, go, bench::SourceAddress(a)),
              "bench agent");
  }
  // Agents first, so browsers subscribe to known agents.
  for (int i = 0; i < agents; ++i) (void)run->ready->RecvBlocking(60s);
  for (int a = 0; a < agents; ++a) {
    for (int b = 0; b < perAgent; ++b) {
      (void)run->slots->SendBlocking(1, 120s);
      rt::Spawn(nextLoop(),
                Browser(run, gateway.port(), "bench-agent-" + std::to_string(a),
                        "bench-conv-" + std::to_string(a),
                        bench::SourceAddress(agents + a * perAgent + b)),
                "bench browser");
    }
  }
  for (int i = agents; i < clients; ++i) (void)run->ready->RecvBlocking(120s);

  const pid_t gatewayPid = gateway.process().pid();
  bench::SyscallCounter calls;
  calls.Start(gatewayPid);
  const double cpu0 = bench::CpuSeconds(gatewayPid);
  const auto start = SteadyClock::now();
  for (int a = 0; a < agents; ++a) (void)go->TrySend(1);
  for (int a = 0; a < agents; ++a) (void)run->done->RecvBlocking(kStreamFor + 60s);
  // Let the last deliveries arrive, then end the browsers.
  const int64_t expected = run->committed.load() * perAgent;
  for (int i = 0; i < 200 && run->delivered.load() < expected; ++i)
    std::this_thread::sleep_for(10ms);
  out.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  out.gatewayCpuSeconds = bench::CpuSeconds(gatewayPid) - cpu0;
  out.calls = calls.Stop();
  run->stop->Cancel();
  for (int i = agents; i < clients; ++i) (void)run->done->RecvBlocking(30s);

  out.committed = run->committed.load();
  out.delivered = run->delivered.load();
  out.resets = run->resets.load();
  out.failed = run->failed.load();
  out.clients = clients;
  {
    std::lock_guard<std::mutex> lock(run->mu);
    auto& l = run->latencies;
    if (!l.empty()) {
      std::sort(l.begin(), l.end());
      out.p50 = l[l.size() / 2] / 1e6;
      out.p99 = l[std::min(l.size() - 1, l.size() * 99 / 100)] / 1e6;
    }
  }
  (void)gateway.Stop(SIGTERM, 10s);
  loops.Stop();
  loops.Join();
  return out;
}

void Report(benchmark::State& state, const Figures& f) {
  state.SetIterationTime(f.seconds);
  if (f.clients == 0) return;  // the gateway did not start: skipped already
  if (!bench::ReportRefusals(state, f.failed, f.clients)) return;
  if (f.committed == 0) {
    state.SkipWithError("no delta was committed");
    return;
  }
  const double streamSeconds = std::chrono::duration<double>(kStreamFor).count();
  state.counters["committed_per_s"] = f.committed / streamSeconds;
  state.counters["delivered_per_s"] = f.delivered / streamSeconds;
  state.counters["p50_ms"] = f.p50;
  state.counters["p99_ms"] = f.p99;
  state.counters["resets"] = f.resets;
  state.counters["refused"] = f.failed;
  state.counters["gw_cpu_s"] = f.gatewayCpuSeconds;
  state.counters["gw_cpu_us_per_event"] =
      f.delivered > 0 ? f.gatewayCpuSeconds * 1e6 / f.delivered : 0;
  bench::ReportSyscalls(state, f.calls, static_cast<double>(f.delivered));
}

void BM_Fanout(benchmark::State& state) {
  RaiseFileLimit();
  for (auto _ : state)
    Report(state, Measure(state, 1, static_cast<int>(state.range(0)), state.range(1)));
}
BENCHMARK(BM_Fanout)
    ->Args({1, 0})
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({1000, 200})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_ManyAgents(benchmark::State& state) {
  RaiseFileLimit();
  for (auto _ : state)
    Report(state, Measure(state, static_cast<int>(state.range(0)), 1, state.range(1)));
}
BENCHMARK(BM_ManyAgents)
    ->Args({100, 0})
    ->Args({100, 200})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace bellwick

BENCHMARK_MAIN();
