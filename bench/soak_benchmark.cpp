// A soak of one gateway: an hour of mixed load, then a long rest, with the
// gateway's resident memory, open descriptors and counters sampled all along.
// It answers two questions: does memory stay flat once the retention
// windows are full (1800 s for idle streams and ingress cursors), and does
// it go back down once the load has gone and those windows have emptied.
//
//   build-rel/bench/soak_benchmark                       # 3600 s of load, 1900 s of rest
//   build-rel/bench/soak_benchmark --seconds 300 --idle-seconds 1900
//
// The load (each figure a flag of the same name):
//   --agents 200            agents signed in on "/ws/v2/agent"
//   --browsers 1000         browsers on "/ws/v2", each following one streamed conversation
//   --streamers 20          of the agents, those streaming runs over the reliable chat ingress
//   --delta-rate 200        deltas per second of each streamer (runs of 2000 and a terminal)
//   --relay-rate 500        browser requests per second relayed to the other agents and answered
//   --reconnect-rate 5      connections per second cut (an idle agent or a browser), which then
//   sign in again
//   --malformed-rate 50     connections per second that send a frame that does not decode
//                           (half of them after their hello), which the gateway must end
//   --every 10              seconds between samples
// Every sample is one line: the phase, seconds, the gateway's RSS (MiB) and
// descriptors, its active agent and browser counts, and what the clients did
// since the last line. At the end: the RSS slope over the last 20 minutes of
// load (or the last third of a shorter load), in MiB per hour, and the share
// of what the load added that the rest gave back.
//
// Runs against the gateway program of the same build tree; build it in
// Release without sanitizers for meaningful figures. The load generator runs
// on the other half of the machine's cores.
#include <dirent.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "load_support.h"
#include "net/websocket.h"
#include "proto/v2/gateway.pb.h"
#include "proto/v2/gateway_ws.pb.h"
#include "rt/context.h"
#include "rt/loop_pool.h"
#include "rt/runtime.h"
#include "rt/timer.h"
#include "support/gateway_process.h"
#include "support/ingress_agent.h"
#include "support/peers.h"

namespace bellwick {
namespace {

using namespace std::chrono_literals;
namespace gw = ::bellwick::gateway::v2;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

struct Settings {
  double seconds = 3600, idleSeconds = 1900, every = 10;
  int agents = 200, browsers = 1000, streamers = 20;
  double deltaRate = 200, relayRate = 500, reconnectRate = 5, malformedRate = 50;
};

bool ParseArgs(int argc, char** argv, Settings& s) {
  struct Flag {
    const char* name;
    double* real;
    int* whole;
  };
  const Flag flags[] = {{"--seconds", &s.seconds, nullptr},
                        {"--idle-seconds", &s.idleSeconds, nullptr},
                        {"--every", &s.every, nullptr},
                        {"--agents", nullptr, &s.agents},
                        {"--browsers", nullptr, &s.browsers},
                        {"--streamers", nullptr, &s.streamers},
                        {"--delta-rate", &s.deltaRate, nullptr},
                        {"--relay-rate", &s.relayRate, nullptr},
                        {"--reconnect-rate", &s.reconnectRate, nullptr},
                        {"--malformed-rate", &s.malformedRate, nullptr}};
  for (int i = 1; i < argc; ++i) {
    const Flag* f = nullptr;
    for (const Flag& x : flags)
      if (std::strcmp(argv[i], x.name) == 0) f = &x;
    if (!f || i + 1 >= argc) {
      std::fprintf(stderr, "unknown or incomplete flag %s\n", argv[i]);
      return false;
    }
    const double v = std::atof(argv[++i]);
    if (f->real) *f->real = v;
    if (f->whole) *f->whole = static_cast<int>(v);
  }
  s.streamers = std::min(s.streamers, s.agents);
  return s.seconds > 0 && s.every > 0 && s.agents > s.streamers;
}

// What the clients did; the sampler prints the differences.
// Not formatted: clang-format rewraps this list differently on every pass.
// clang-format off
#define SOAK_TALLIES(X) \
  X(deltas) X(acks) X(refused_acks) X(events) X(resets) X(relays) X(answers) X(relay_errors) \
  X(cuts) X(signins) X(signin_failures) X(malformed) X(malformed_ended)
// clang-format on
struct Tallies {
#define SOAK_FIELD(n) std::atomic<int64_t> n{0};
  SOAK_TALLIES(SOAK_FIELD)
#undef SOAK_FIELD
};

// A client connection that the drivers may cut or write a request on.
struct Peer {
  explicit Peer(rt::LoopPool::Executor e) : ex(std::move(e)) {}
  rt::LoopPool::Executor ex;
  std::mutex mu;
  net::WebSocketPtr ws;
  void Set(net::WebSocketPtr w) {
    std::lock_guard lock(mu);
    ws = std::move(w);
  }
  net::WebSocketPtr Get() {
    std::lock_guard lock(mu);
    return ws;
  }
};

struct Soak {
  Settings cfg;
  uint16_t port = 0;
  rt::ContextPtr stop = rt::WithCancel(rt::Background());
  Tallies t;
};

constexpr uint64_t kRunDeltas = 2000;

std::string AgentID(int i) { return "soak-agent-" + std::to_string(i); }
std::string ConvID(int i) { return "soak-conv-" + std::to_string(i); }

awaitable<void> Pong(net::WebSocketPtr ws, const gw::GatewayEnvelope& env) {
  gw::AgentClientFrame out;
  out.mutable_envelope()->set_request_id(env.request_id());
  out.mutable_envelope()->mutable_pong()->set_timestamp(env.ping().timestamp());
  (void)co_await ws->WriteBinary(out.SerializeAsString(), 10s);
}

// Reads an agent's socket until it ends: pings answered, relayed settings
// requests answered, acknowledgements counted.
awaitable<void> AgentReads(std::shared_ptr<Soak> s, net::WebSocketPtr ws) {
  for (;;) {
    rt::Result<net::Message> m = co_await ws->ReadMessage();
    if (!m) co_return;
    gw::AgentServerFrame f;
    if (!f.ParseFromString(m->data) || !f.has_envelope()) continue;
    const gw::GatewayEnvelope& env = f.envelope();
    if (env.has_ping()) {
      co_await Pong(ws, env);
    } else if (env.has_settings_get()) {
      gw::AgentClientFrame out;
      out.mutable_envelope()->set_request_id(env.request_id());
      out.mutable_envelope()->mutable_settings_get_resp()->set_settings_json(R"({"theme":"dark"})");
      (void)co_await ws->WriteBinary(out.SerializeAsString(), 10s);
    } else if (env.has_chat_ingress_ack()) {
      s->t.acks++;
      if (env.chat_ingress_ack().action() != gw::ChatIngressAck::CONTINUE) s->t.refused_acks++;
    }
  }
}

// An agent that signs in again whenever its connection ends, until the load
// stops. A streamer sends runs of 2000 token deltas at its rate, one record
// per batch, and a terminal; after a cut it starts a new run.
awaitable<void> Agent(std::shared_ptr<Soak> s, std::shared_ptr<Peer> p, int index) {
  const bool streamer = index < s->cfg.streamers;
  const std::string id = AgentID(index);
  for (int run = 1; !s->stop->Done(); ++run) {
    net::WebSocketPtr ws = co_await bench::SignInAgent(s->port, id);
    if (!ws) {
      s->t.signin_failures++;
      (void)co_await rt::SleepFor(1s, s->stop);
      continue;
    }
    s->t.signins++;
    p->Set(ws);
    rt::Context::Registration onStop = s->stop->OnDone([ws] { ws->Abort(); });
    if (!streamer) {
      co_await AgentReads(s, ws);
      continue;
    }
    rt::Spawn(co_await boost::asio::this_coro::executor, AgentReads(s, ws), "soak agent reader");
    const std::string text(80, 'x');
    const std::string projection = R"([{"id":"a","kind":"assistant","text":")" + text + R"("}])";
    const auto start = Clock::now();
    uint64_t sent = 0;
    for (bool up = true; up; ++run) {
      const std::string runID = id + "-run-" + std::to_string(run);
      for (uint64_t seq = 1; seq <= kRunDeltas + 1; ++seq, ++sent) {
        const auto due =
            start + std::chrono::nanoseconds(static_cast<int64_t>(sent * 1e9 / s->cfg.deltaRate));
        if (co_await rt::SleepUntil(due, s->stop)) {
          up = false;
          break;
        }
        gw::AgentClientFrame f;
        auto* env = f.mutable_envelope();
        env->set_request_id(runID + "-" + std::to_string(seq));
        auto* b = env->mutable_chat_ingress_batch();
        b->set_run_id(runID);
        b->set_conversation_id(ConvID(index));
        b->set_first_seq(seq);
        auto* r = b->add_records();
        if (seq <= kRunDeltas) {
          r->mutable_delta()->set_event_json(R"({"type":"token","text":")" + text + R"("})");
        } else {
          e2e::Project(r->mutable_terminal(), projection, seq - 1, 1);
          r->mutable_terminal()->set_state("completed");
        }
        if (co_await ws->WriteBinary(f.SerializeAsString(), 10s)) {
          up = false;
          break;
        }
        s->t.deltas++;
      }
    }
    ws->Abort();
  }
}

// A browser following one conversation, signing in again whenever its
// connection ends; after a reset or a new connection it subscribes again
// from the last seq it has, in the epoch it saw.
awaitable<void> Browser(std::shared_ptr<Soak> s, std::shared_ptr<Peer> p, int streamer) {
  int64_t last = 0;
  std::string epoch;
  while (!s->stop->Done()) {
    net::WebSocketPtr ws = co_await bench::DialEndpoint(s->port, "/ws/v2");
    if (!ws) {
      s->t.signin_failures++;
      (void)co_await rt::SleepFor(1s, s->stop);
      continue;
    }
    rt::Context::Registration onStop = s->stop->OnDone([ws] { ws->Abort(); });
    gw::WebClientFrame hello;
    hello.set_request_id("hello");
    hello.mutable_hello()->set_protocol_version(2);
    hello.mutable_hello()->set_role(gw::CLIENT_ROLE_BROWSER);
    hello.mutable_hello()->set_token(e2e::kTestGatewayToken);
    if (co_await ws->WriteBinary(hello.SerializeAsString(), 10s)) continue;
    auto subscribe = [&]() -> awaitable<rt::Error> {
      gw::WebClientFrame sub;
      sub.set_request_id("sub");
      sub.set_agent_id(AgentID(streamer));
      sub.mutable_chat_subscribe()->set_conversation_id(ConvID(streamer));
      sub.mutable_chat_subscribe()->set_after_seq(last);
      sub.mutable_chat_subscribe()->set_stream_epoch(epoch);
      co_return co_await ws->WriteBinary(sub.SerializeAsString(), 10s);
    };
    for (;;) {
      rt::Result<net::Message> m = co_await ws->ReadMessage();
      if (!m) break;
      gw::WebServerFrame f;
      if (!f.ParseFromString(m->data)) continue;
      if (f.has_hello()) {
        if (!f.hello().ok()) break;
        s->t.signins++;
        p->Set(ws);
        if (co_await subscribe()) break;
      } else if (f.has_chat_subscribed()) {
        epoch = f.chat_subscribed().stream_epoch();
        s->t.events += f.chat_subscribed().events_json_size();
        last = f.chat_subscribed().latest_seq();
      } else if (f.has_chat_event()) {
        s->t.events++;
        last = std::max(last, f.chat_event().seq());
      } else if (f.has_chat_subscription_reset()) {
        s->t.resets++;
        if (co_await subscribe()) break;
      } else if (f.has_agent_response()) {
        s->t.answers++;
      } else if (f.has_local_error()) {
        s->t.relay_errors++;
      } else if (f.has_ping()) {
        gw::WebClientFrame pong;
        pong.mutable_pong()->set_timestamp(f.ping().timestamp());
        (void)co_await ws->WriteBinary(pong.SerializeAsString(), 10s);
      }
    }
    p->Set(nullptr);
  }
}

// A connection that says something that does not decode (a length-delimited
// field whose length runs past the frame), before or after its hello, and
// must then be ended by the gateway without an answer.
awaitable<void> Malformed(std::shared_ptr<Soak> s, int64_t k) {
  const bool agent = k % 2 == 0, afterHello = (k / 2) % 2 == 0;
  net::WebSocketPtr ws = co_await bench::DialEndpoint(s->port, agent ? "/ws/v2/agent" : "/ws/v2");
  if (!ws) co_return;
  s->t.malformed++;
  if (afterHello) {
    std::string hello = e2e::BrowserHello().SerializeAsString();
    if (agent) {
      gw::AgentClientFrame f;
      *f.mutable_hello() = e2e::AgentHello("soak-bad-" + std::to_string(k % 1000));
      hello = f.SerializeAsString();
    }
    if (co_await ws->WriteBinary(hello, 10s)) co_return;
    if (!co_await ws->ReadMessage(10s)) co_return;
  }
  if (co_await ws->WriteBinary(std::string("\x0a\x7f\x01\x02", 4), 10s)) co_return;
  for (;;) {
    rt::Result<net::Message> m = co_await ws->ReadMessage(10s);
    if (!m) {
      if (!rt::Is(m.error(), net::ErrTimeout)) s->t.malformed_ended++;
      break;
    }
  }
  ws->Abort();
}

// Calls `each` `rate` times a second, evenly spread, until the load stops.
awaitable<void> Paced(std::shared_ptr<Soak> s, double rate, std::function<void(int64_t)> each) {
  if (rate <= 0) co_return;
  const auto start = Clock::now();
  for (int64_t k = 0;; ++k) {
    if (co_await rt::SleepUntil(
            start + std::chrono::nanoseconds(static_cast<int64_t>(k * 1e9 / rate)), s->stop))
      co_return;
    each(k);
  }
}

int CountFds(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

nlohmann::json Usage(e2e::GatewayProcess& g) {
  auto r = g.Fetch({.target = "/api/status", .headers = {g.Bearer()}});
  if (!r.ok() || r->status != 200) return nlohmann::json::object();
  nlohmann::json j = nlohmann::json::parse(r->body, nullptr, false);
  return j.is_object() && j["protocol_usage"].is_object() ? j["protocol_usage"]
                                                          : nlohmann::json::object();
}

struct Sample {
  double t;
  double rssMiB;
};

// Least-squares slope of RSS over time, MiB per hour, of the samples in [from, to].
double SlopePerHour(const std::vector<Sample>& v, double from, double to) {
  double n = 0, st = 0, sr = 0, stt = 0, str = 0;
  for (const Sample& x : v) {
    if (x.t < from || x.t > to) continue;
    n += 1;
    st += x.t;
    sr += x.rssMiB;
    stt += x.t * x.t;
    str += x.t * x.rssMiB;
  }
  const double den = n * stt - st * st;
  return n < 2 || den == 0 ? 0 : (n * str - st * sr) / den * 3600;
}

int Main(int argc, char** argv) {
  Settings cfg;
  if (!ParseArgs(argc, argv, cfg)) return 2;
  bench::RaiseFileLimit();
  const bench::CoreSplit cores = bench::SplitCores();
  std::unique_ptr<e2e::GatewayProcess> gateway;
  {
    std::optional<bench::ScopedAffinity> pin;
    if (cores.ok) pin.emplace(cores.server);
    auto g = e2e::GatewayProcess::Start(
        {.args = {"-max-browser-connections=100000", "-max-agent-connections=100000",
                  "-max-http-connections=100000"}});
    if (!g.ok()) {
      std::fprintf(stderr, "gateway: %s\n", g.error().Message().c_str());
      return 1;
    }
    gateway = std::move(*g);
  }
  const pid_t pid = gateway->process().pid();
  auto s = std::make_shared<Soak>();
  s->cfg = cfg;
  s->port = gateway->port();

  std::vector<Sample> samples;
  const auto t0 = Clock::now();
  Tallies shown;
  auto sample = [&](const char* phase) {
    const double t = std::chrono::duration<double>(Clock::now() - t0).count();
    const double rss = static_cast<double>(bench::RssKiB(pid)) / 1024.0;
    samples.push_back({t, rss});
    nlohmann::json u = Usage(*gateway);
    std::string line;
    char buf[256];
    std::snprintf(buf, sizeof buf, "%-5s t=%6.0f rss_mib=%8.1f fds=%6d agents=%5lld browsers=%5lld",
                  phase, t, rss, CountFds(pid),
                  static_cast<long long>(u.value("v2_agent_active", int64_t{-1})),
                  static_cast<long long>(u.value("v2_browser_connections_active", int64_t{-1})));
    line = buf;
#define SOAK_SHOW(n)                                           \
  {                                                            \
    const int64_t now = s->t.n.load();                         \
    line += " " #n "=" + std::to_string(now - shown.n.load()); \
    shown.n = now;                                             \
  }
    SOAK_TALLIES(SOAK_SHOW)
#undef SOAK_SHOW
    for (const char* k : {"chat_ingress_gaps_total", "chat_ingress_terminals_committed_total",
                          "websocket_writer_closes_total", "v2_agent_inbound_overflows_total"})
      line += std::string(" ") + k + "=" + std::to_string(u.value(k, int64_t{-1}));
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  sample("base");
  const double base = samples.back().rssMiB;

  rt::LoopPool loops(4);
  if (cores.ok) bench::PinLoops(loops, cores.load);
  std::vector<std::shared_ptr<Peer>> agents, browsers;
  for (int i = 0; i < cfg.agents; ++i) {
    agents.push_back(std::make_shared<Peer>(loops.At(i % loops.Size())));
    rt::Spawn(agents.back()->ex, Agent(s, agents.back(), i), "soak agent");
  }
  for (int i = 0; i < cfg.browsers; ++i) {
    browsers.push_back(std::make_shared<Peer>(loops.At(i % loops.Size())));
    rt::Spawn(browsers.back()->ex, Browser(s, browsers.back(), i % cfg.streamers), "soak browser");
  }
  auto rng = std::make_shared<std::mt19937_64>(20261217);
  auto rngMu = std::make_shared<std::mutex>();
  auto pick = [rng, rngMu](size_t n) {
    std::lock_guard lock(*rngMu);
    return std::uniform_int_distribution<size_t>(0, n - 1)(*rng);
  };
  // Relayed requests: a random browser asks a random non-streaming agent for its settings.
  rt::Spawn(loops.At(0),
            Paced(s, cfg.relayRate,
                  [&, pick](int64_t k) {
                    std::shared_ptr<Peer> b = browsers[pick(browsers.size())];
                    net::WebSocketPtr ws = b->Get();
                    if (!ws) return;
                    gw::WebClientFrame f;
                    f.set_request_id("relay-" + std::to_string(k));
                    f.set_agent_id(AgentID(cfg.streamers +
                                           static_cast<int>(pick(cfg.agents - cfg.streamers))));
                    f.mutable_agent_request()->mutable_settings_get();
                    s->t.relays++;
                    rt::Spawn(
                        b->ex,
                        [](net::WebSocketPtr w, std::string bytes) -> awaitable<void> {
                          (void)co_await w->WriteBinary(bytes, 10s);
                        }(ws, f.SerializeAsString()),
                        "soak relay");
                  }),
            "soak relays");
  // Cuts: a random idle agent or browser loses its connection.
  rt::Spawn(loops.At(1),
            Paced(s, cfg.reconnectRate,
                  [&, pick](int64_t) {
                    const size_t n =
                        pick(static_cast<size_t>(cfg.agents - cfg.streamers + cfg.browsers));
                    std::shared_ptr<Peer> p = n < static_cast<size_t>(cfg.agents - cfg.streamers)
                                                  ? agents[cfg.streamers + n]
                                                  : browsers[n - (cfg.agents - cfg.streamers)];
                    if (net::WebSocketPtr ws = p->Get()) {
                      ws->Abort();
                      s->t.cuts++;
                    }
                  }),
            "soak cuts");
  rt::Spawn(loops.At(2),
            Paced(s, cfg.malformedRate,
                  [&](int64_t k) {
                    rt::Spawn(loops.At(static_cast<size_t>(k) % loops.Size()), Malformed(s, k),
                              "soak malformed");
                  }),
            "soak malformed");

  const auto loadEnd = t0 + std::chrono::duration<double>(cfg.seconds);
  for (auto next = Clock::now() + std::chrono::duration<double>(cfg.every); next < loadEnd;
       next +=
       std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(cfg.every))) {
    std::this_thread::sleep_until(next);
    sample("load");
  }
  std::this_thread::sleep_until(loadEnd);
  s->stop->Cancel();
  sample("load");
  const double loadSeconds = samples.back().t;
  const double loaded = samples.back().rssMiB;
  const auto idleEnd = Clock::now() + std::chrono::duration<double>(cfg.idleSeconds);
  for (auto next = Clock::now() + std::chrono::duration<double>(cfg.every); next < idleEnd;
       next +=
       std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(cfg.every))) {
    std::this_thread::sleep_until(next);
    sample("rest");
  }
  std::this_thread::sleep_until(idleEnd);
  sample("rest");
  const double rested = samples.back().rssMiB;

  const double window = std::min(1200.0, loadSeconds / 3);
  std::printf("summary: base_rss_mib=%.1f end_of_load_rss_mib=%.1f end_of_rest_rss_mib=%.1f\n",
              base, loaded, rested);
  std::printf("summary: rss_slope_mib_per_hour=%.2f over the last %.0f s of load\n",
              SlopePerHour(samples, loadSeconds - window, loadSeconds), window);
  std::printf("summary: given_back_pct=%.1f of the %.1f MiB the load added, after %.0f s of rest\n",
              loaded > base ? (loaded - rested) / (loaded - base) * 100 : 0.0, loaded - base,
              cfg.idleSeconds);
  std::fflush(stdout);
  (void)gateway->Stop(SIGTERM, 30s);
  loops.Stop();
  loops.Join();
  return 0;
}

}  // namespace
}  // namespace bellwick

int main(int argc, char** argv) { return bellwick::Main(argc, argv); }
