// Tunnel throughput on loopback: wrk -> gateway -> load agent -> nginx, against
// wrk straight at the same nginx in the same run.
//
//   build-rel/bench/tunnel_benchmark                 # needs nginx (nginx-light) and wrk
//   DURATION=20 ROUNDS=3 build-rel/bench/tunnel_benchmark
//   CASES=small,echo build-rel/bench/tunnel_benchmark   # some of big1, big16, small, echo, healthz
//   CASES=hold DURATION=300 build-rel/bench/tunnel_benchmark   # only serves, for probing by hand
//
// nginx serves a 100 MiB file and a 64-byte file from a temporary folder
// (keep-alive, sendfile). The load agent signs into a gateway of the same
// build tree (bin/gateway; build it in Release without sanitizers for
// meaningful figures), publishes one tunnel whose target is nginx, and serves
// each tunnelled request from nginx over a pool of kept-alive connections:
// the response's header as HTTP_RESPONSE_START, its body in frames of
// CHUNK_KIB (default 256) KiB, then HTTP_RESPONSE_END (the three in one
// write when the body came with the header), and stops on a CANCEL. wrk runs against
// "/t/<slug>/big" and "/t/<slug>/small" and against nginx's "/big" and
// "/small" in turn, ROUNDS times each (default 3):
//   large bodies, 1 and 16 connections: MB/s (medians), and tunnel / direct;
//   64-byte bodies, 16 connections: requests/s, p50 and p99 latency;
//   WebSocket echo of 64-byte messages, 16 connections each with one message
//   in flight: messages/s, p50 and p99 round trip, the load agent echoing
//   each WS_FRAME itself, against a WebSocket echo server of the same net
//   library in this process (one source holds 8 long-lived streams of an
//   agent: the other 8 clients are refused);
//   "healthz": the gateway's "/healthz" p99 on one connection, quiet and
//   while 16 connections (one source's share of an agent's requests) fetch
//   a 4 MiB HTML page through the tunnel, which the gateway rewrites.
// The figures are printed; nothing is asserted.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "load_support.h"
#include "net/server.h"
#include "net/websocket.h"
#include "proto/v2/gateway.pb.h"
#include "proto/v2/gateway_ws.pb.h"
#include "rt/chan.h"
#include "rt/runtime.h"
#include "support/gateway_process.h"
#include "support/peers.h"
#include "support/process.h"

namespace bellwick {
namespace {

namespace asio = boost::asio;
namespace gw = ::bellwick::gateway::v2;
using asio::awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kAgentID = "agent-tunnel-bench";
constexpr const char* kSlug = "tunnel-benchmark-slug-000001";

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

// ---- The load agent ---------------------------------------------------------------------

// One kept-alive connection to nginx.
struct upstream {
  explicit upstream(const asio::any_io_executor& ex) : sock(ex) {}
  tcp::socket sock;
  asio::streambuf in;
};

class LoadAgent {
 public:
  LoadAgent(asio::any_io_executor ex, uint16_t nginx, size_t chunk)
      : ex_(ex), nginx_(nginx), chunk_(chunk) {}

  awaitable<bool> SignIn(uint16_t gateway) {
    ws_ = co_await bench::SignInAgent(gateway, kAgentID);
    if (!ws_) co_return false;
    gw::AgentClientFrame desired;
    gw::TunnelSpec* t = desired.mutable_envelope()->mutable_tunnel_desired()->add_tunnels();
    t->set_id("bench");
    t->set_slug_hint(kSlug);
    t->set_target_url("http://127.0.0.1:" + std::to_string(nginx_) + "/");
    co_return !co_await ws_->WriteBinary(desired.SerializeAsString(), 10s);
  }

  // Reads the gateway's envelopes until the connection ends.
  awaitable<void> Run() {
    std::map<std::string, gw::TunnelFrame> starts;
    for (;;) {
      auto m = co_await ws_->ReadMessage();
      if (!m) co_return;
      gw::AgentServerFrame in;
      if (!in.ParseFromString(m->data) || !in.has_envelope()) continue;
      const gw::GatewayEnvelope& env = in.envelope();
      if (env.has_ping()) {
        gw::AgentClientFrame pong;
        pong.mutable_envelope()->set_request_id(env.request_id());
        pong.mutable_envelope()->mutable_pong()->set_timestamp(env.ping().timestamp());
        (void)co_await ws_->WriteBinary(pong.SerializeAsString(), 10s);
        continue;
      }
      if (env.has_tunnel_state()) {
        if (env.tunnel_state().tunnels_size() == 1) ready_->TrySend(true);
        continue;
      }
      if (!env.has_tunnel_frame()) continue;
      const gw::TunnelFrame& f = env.tunnel_frame();
      switch (f.kind()) {
        case gw::TUNNEL_FRAME_KIND_PING:
          co_await Send(Frame(f.stream_id(), gw::TUNNEL_FRAME_KIND_PONG));
          break;
        case gw::TUNNEL_FRAME_KIND_HTTP_REQUEST_START:
          starts[f.stream_id()] = f;
          break;
        case gw::TUNNEL_FRAME_KIND_HTTP_REQUEST_END: {
          auto it = starts.find(f.stream_id());
          if (it == starts.end()) break;
          auto canceled = std::make_shared<std::atomic<bool>>(false);
          {
            std::lock_guard lock(mu_);
            serving_[f.stream_id()] = canceled;
          }
          rt::Spawn(ex_, Serve(this, std::move(it->second), std::move(canceled)),
                    "bench tunnel stream");
          starts.erase(it);
          break;
        }
        case gw::TUNNEL_FRAME_KIND_CANCEL: {
          // The browser left (or the gateway gave the stream up): its answer
          // stops, as an agent's must, instead of holding the connection
          // with bytes nobody reads.
          starts.erase(f.stream_id());
          std::lock_guard lock(mu_);
          if (auto it = serving_.find(f.stream_id()); it != serving_.end()) it->second->store(true);
          break;
        }
        // WebSockets: the agent itself is the echo service behind the tunnel.
        case gw::TUNNEL_FRAME_KIND_WS_DIAL:
          co_await Send(Frame(f.stream_id(), gw::TUNNEL_FRAME_KIND_WS_DIAL_OK));
          break;
        case gw::TUNNEL_FRAME_KIND_WS_FRAME: {
          gw::TunnelFrame echo = Frame(f.stream_id(), gw::TUNNEL_FRAME_KIND_WS_FRAME);
          echo.set_ws_message_type(f.ws_message_type());
          echo.set_body(f.body());
          co_await Send(echo);
          break;
        }
        default:
          break;
      }
    }
  }

  rt::ChanPtr<bool> ready_ = rt::MakeChan<bool>(64);

 private:
  static gw::TunnelFrame Frame(const std::string& stream, gw::TunnelFrameKind kind) {
    gw::TunnelFrame f;
    f.set_stream_id(stream);
    f.set_kind(kind);
    return f;
  }

  static std::string Encode(const gw::TunnelFrame& f) {
    gw::AgentClientFrame out;
    *out.mutable_envelope()->mutable_tunnel_frame() = f;
    return out.SerializeAsString();
  }

  awaitable<void> Send(const gw::TunnelFrame& f) {
    (void)co_await ws_->WriteBinary(Encode(f), 30s);
  }

  awaitable<std::unique_ptr<upstream>> Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto u = std::move(idle_.back());
        idle_.pop_back();
        co_return u;
      }
    }
    auto u = std::make_unique<upstream>(ex_);
    boost::system::error_code ec;
    co_await u->sock.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), nginx_),
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return nullptr;
    u->sock.set_option(tcp::no_delay(true));
    co_return u;
  }
  void Give(std::unique_ptr<upstream> u) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(u));
  }

  void Served(const std::string& id) {
    std::lock_guard lock(mu_);
    serving_.erase(id);
  }

  // One request: to nginx over a kept-alive connection, the answer back as
  // frames (nginx answers static files with a Content-Length). A CANCEL
  // stops the body between two frames; the nginx connection, mid-body, is
  // then closed rather than kept.
  static awaitable<void> Serve(LoadAgent* self, gw::TunnelFrame start,
                               std::shared_ptr<std::atomic<bool>> canceled) {
    const std::string id = start.stream_id();
    struct done {
      LoadAgent* self;
      const std::string& id;
      ~done() { self->Served(id); }
    } forget{self, id};
    std::unique_ptr<upstream> u = co_await self->Take();
    if (!u) {
      co_await self->Send(Frame(id, gw::TUNNEL_FRAME_KIND_ERROR));
      co_return;
    }
    const std::string req =
        start.method() + " " + start.path() + " HTTP/1.1\r\nHost: nginx\r\n\r\n";
    boost::system::error_code ec;
    co_await asio::async_write(u->sock, asio::buffer(req),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (!ec)
      co_await asio::async_read_until(u->sock, u->in, "\r\n\r\n",
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_await self->Send(Frame(id, gw::TUNNEL_FRAME_KIND_ERROR));
      co_return;
    }
    // The header: status line and fields.
    std::string head(asio::buffers_begin(u->in.data()),
                     asio::buffers_begin(u->in.data()) + u->in.size());
    const size_t end = head.find("\r\n\r\n");
    u->in.consume(end + 4);
    head.resize(end);
    gw::TunnelFrame rs = Frame(id, gw::TUNNEL_FRAME_KIND_HTTP_RESPONSE_START);
    rs.set_status(static_cast<uint32_t>(std::atoi(head.c_str() + head.find(' ') + 1)));
    uint64_t length = 0;
    for (size_t at = head.find("\r\n"); at != std::string::npos;) {
      const size_t next = head.find("\r\n", at + 2);
      const std::string line =
          head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      at = next;
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon), value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "content-length") length = std::stoull(value);
      if (lower == "connection" || lower == "keep-alive") continue;
      gw::TunnelHeader* h = rs.add_headers();
      h->set_name(name);
      h->set_value(value);
    }
    // A body that came with the header (a small file) goes out with it and
    // the end, in one write.
    if (length <= u->in.size()) {
      gw::TunnelFrame body = Frame(id, gw::TUNNEL_FRAME_KIND_HTTP_RESPONSE_BODY);
      body.set_body(
          std::string(asio::buffers_begin(u->in.data()),
                      asio::buffers_begin(u->in.data()) + static_cast<std::ptrdiff_t>(length)));
      u->in.consume(length);
      const std::string frames[] = {Encode(rs), Encode(body),
                                    Encode(Frame(id, gw::TUNNEL_FRAME_KIND_HTTP_RESPONSE_END))};
      const net::OutgoingMessage batch[] = {{net::MessageType::kBinary, frames[0]},
                                            {net::MessageType::kBinary, frames[1]},
                                            {net::MessageType::kBinary, frames[2]}};
      if (!co_await self->ws_->WriteMessages(batch, 30s)) self->Give(std::move(u));
      co_return;
    }
    co_await self->Send(rs);
    // The body, in frames of `chunk_` bytes. The body field (8) is the last
    // one the frame sets and the envelope holds nothing else, so the encoded
    // frame ends with the body's bytes: one frame is laid out per body size,
    // and nginx's bytes are read straight into its tail.
    gw::AgentClientFrame out;
    gw::TunnelFrame* body = out.mutable_envelope()->mutable_tunnel_frame();
    body->set_stream_id(id);
    body->set_kind(gw::TUNNEL_FRAME_KIND_HTTP_RESPONSE_BODY);
    std::string bytes;
    size_t laidOut = 0;  // the body size `bytes` is laid out for
    while (length > 0) {
      if (canceled->load()) {
        u->sock.close(ec);
        co_return;
      }
      const size_t n = static_cast<size_t>(std::min<uint64_t>(self->chunk_, length));
      if (n != laidOut) {
        body->set_body(std::string(n, '\0'));
        out.SerializeToString(&bytes);
        laidOut = n;
      }
      char* tail = bytes.data() + bytes.size() - n;
      const size_t held = std::min(u->in.size(), n);
      asio::buffer_copy(asio::buffer(tail, held), u->in.data());
      u->in.consume(held);
      if (held < n) {
        co_await asio::async_read(u->sock, asio::buffer(tail + held, n - held),
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      length -= n;
      if (co_await self->ws_->WriteBinary(bytes, 30s)) co_return;
    }
    co_await self->Send(
        Frame(id, ec ? gw::TUNNEL_FRAME_KIND_ERROR : gw::TUNNEL_FRAME_KIND_HTTP_RESPONSE_END));
    if (!ec) self->Give(std::move(u));
  }

  asio::any_io_executor ex_;
  uint16_t nginx_;
  size_t chunk_;
  net::WebSocketPtr ws_;
  std::mutex mu_;  // guards idle_ and serving_
  std::vector<std::unique_ptr<upstream>> idle_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> serving_;  // stream id: canceled
};

// ---- nginx and wrk ------------------------------------------------------------------------

std::string Which(const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates) {
    if (access(c.c_str(), X_OK) == 0) return c;
  }
  return "";
}

uint16_t FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// wrk's figures: bytes per second ("Transfer/sec"), requests per second, and
// the 50th and 99th percentile latencies in microseconds (with --latency).
struct WrkResult {
  double bytesPerSec = 0;
  double requestsPerSec = 0;
  double p50us = 0, p99us = 0;
  bool ok = false;
};

double Scale(const std::string& unit) {
  if (unit == "KB") return 1024.0;
  if (unit == "MB") return 1024.0 * 1024;
  if (unit == "GB") return 1024.0 * 1024 * 1024;
  if (unit == "us") return 1;
  if (unit == "ms") return 1000;
  if (unit == "s") return 1e6;
  return 1;
}

WrkResult Wrk(const std::string& wrk, const std::string& url, int connections, int seconds) {
  auto p = e2e::Process::Start(
      {.path = wrk,
       .args = {"-t" + std::to_string(std::min(connections, 4)), "-c" + std::to_string(connections),
                "-d" + std::to_string(seconds) + "s", "--latency", "--timeout", "30s", url},
       .env = e2e::TestEnv({})});
  WrkResult r;
  if (!p) return r;
  auto st = (*p)->WaitExit(std::chrono::seconds(seconds + 60));
  const std::string out = (*p)->Stdout();
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Transfer/sec:\s+([0-9.]+)(B|KB|MB|GB))"))) {
    r.bytesPerSec = std::stod(m[1]) * Scale(m[2]);
  }
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
    r.requestsPerSec = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(\n\s+50%\s+([0-9.]+)(us|ms|s))")))
    r.p50us = std::stod(m[1]) * Scale(m[2]);
  if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s))")))
    r.p99us = std::stod(m[1]) * Scale(m[2]);
  r.ok = st && st->exited && st->code == 0 && r.requestsPerSec > 0;
  if (!r.ok || out.find("Non-2xx") != std::string::npos ||
      out.find("Socket errors") != std::string::npos) {
    std::fprintf(stderr, "wrk %s:\n%s\n", url.c_str(), out.c_str());
  }
  return r;
}

// ---- WebSocket echo --------------------------------------------------------------------

// A WebSocket echo server, the floor of the tunnelled echo.
net::Handler EchoHandler() {
  return [](net::Request& req, net::ResponseWriter& w) -> net::Task {
    auto ws = co_await net::Upgrade(req, w, net::UpgradeOptions{});
    if (!ws) co_return;
    for (;;) {
      auto m = co_await (*ws)->ReadMessage();
      if (!m) co_return;
      if (co_await (*ws)->WriteMessage(m->type, m->data, 10s)) co_return;
    }
  };
}

struct EchoResult {
  double messagesPerSec = 0;
  double p50us = 0, p99us = 0;
  int failed = 0;
};

// `connections` clients, each sending a 64-byte text message and waiting for
// its echo, again and again for `seconds`.
EchoResult EchoLoad(const std::string& url, int connections, int seconds) {
  rt::IoPool clients(2);
  std::mutex mu;
  std::vector<double> rtts;
  std::atomic<int> failed{0};
  std::vector<std::future<void>> done;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (int i = 0; i < connections; ++i) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    rt::Spawn(
        clients.Executor(),
        [](std::string url, std::chrono::steady_clock::time_point end, std::mutex* mu,
           std::vector<double>* rtts, std::atomic<int>* failed,
           std::shared_ptr<std::promise<void>> p) -> awaitable<void> {
          net::DialOptions d;
          d.url = url;
          auto ws = co_await net::Dial(std::move(d));
          std::vector<double> mine;
          if (!ws) {
            failed->fetch_add(1);
          } else {
            const std::string msg(64, 'e');
            while (std::chrono::steady_clock::now() < end) {
              const auto t0 = std::chrono::steady_clock::now();
              if (co_await (*ws)->WriteText(msg, 10s)) break;
              auto m = co_await (*ws)->ReadMessage(10s);
              if (!m) {
                failed->fetch_add(1);
                break;
              }
              mine.push_back(
                  std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                      .count());
            }
            (*ws)->Abort();
          }
          {
            std::lock_guard lock(*mu);
            rtts->insert(rtts->end(), mine.begin(), mine.end());
          }
          p->set_value();
        }(url, end, &mu, &rtts, &failed, p),
        "bench echo client");
  }
  for (auto& f : done) f.wait();
  EchoResult r;
  r.failed = failed.load();
  if (rtts.empty()) return r;
  std::sort(rtts.begin(), rtts.end());
  r.messagesPerSec = static_cast<double>(rtts.size()) / seconds;
  r.p50us = rtts[rtts.size() / 2];
  r.p99us = rtts[std::min(rtts.size() - 1, rtts.size() * 99 / 100)];
  return r;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Main() {
  bench::RaiseFileLimit();
  const int duration = EnvInt("DURATION", 10);
  const int rounds = EnvInt("ROUNDS", 3);
  const size_t chunk = static_cast<size_t>(EnvInt("CHUNK_KIB", 256)) * 1024;
  const std::string cases = std::getenv("CASES") ? std::getenv("CASES") : "big1,big16,small,echo";
  auto wanted = [&](std::string_view name) {
    for (size_t at = 0; at <= cases.size();) {
      const size_t comma = std::min(cases.find(',', at), cases.size());
      if (std::string_view(cases).substr(at, comma - at) == name) return true;
      at = comma + 1;
    }
    return false;
  };
  const std::string nginxBin = Which({"/usr/sbin/nginx", "/usr/bin/nginx"});
  const std::string wrkBin = Which({"/usr/bin/wrk", "/usr/local/bin/wrk"});
  // Held open for probing, SIGINT or SIGTERM ends it cleanly (nginx and the
  // gateway stopped, the folder removed): blocked here, before any thread
  // starts, and waited for below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  if (wanted("hold")) pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  if (nginxBin.empty() || wrkBin.empty()) {
    std::fprintf(stderr, "tunnel_benchmark needs nginx (nginx-light) and wrk\n");
    return 2;
  }

  // nginx with a 100 MiB and a 64-byte file.
  const std::filesystem::path work = std::filesystem::temp_directory_path() /
                                     ("bellwick-tunnel-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(work / "www");
  {
    std::ofstream big(work / "www" / "big", std::ios::binary);
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 100; ++i)
      big.write(block.data(), static_cast<std::streamsize>(block.size()));
    std::ofstream small(work / "www" / "small", std::ios::binary);
    small << std::string(64, 's');
    // A link-heavy page of 4 MiB, the largest the proxy rewrites.
    std::ofstream page(work / "www" / "page.html", std::ios::binary);
    std::string html = "<!doctype html><html><head><title>page</title></head><body>\n";
    for (int i = 0; html.size() < (4u << 20) - 128; ++i) {
      html += "<p><a href=\"/docs/" + std::to_string(i) + "\">doc</a> <img src=\"/img/" +
              std::to_string(i) + ".png\"></p>\n";
    }
    page << html << "</body></html>\n";
  }
  const uint16_t nginxPort = FreePort();
  {
    std::ofstream conf(work / "nginx.conf");
    conf << "worker_processes 2;\ndaemon off;\npid " << (work / "nginx.pid").string()
         << ";\nerror_log stderr warn;\nevents { worker_connections 4096; }\n"
         << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_requests "
            "1000000;\n"
         << "  keepalive_timeout 300s;\n  client_body_temp_path " << work.string()
         << ";\n  proxy_temp_path " << work.string() << ";\n  fastcgi_temp_path " << work.string()
         << ";\n  uwsgi_temp_path " << work.string() << ";\n  scgi_temp_path " << work.string()
         << ";\n  default_type application/octet-stream;\n"
         << "  types { text/html html; }\n"
         << "  server { listen 127.0.0.1:" << nginxPort << "; root " << (work / "www").string()
         << "; }\n}\n";
  }
  auto nginx =
      e2e::Process::Start({.path = nginxBin,
                           .args = {"-p", work.string(), "-c", (work / "nginx.conf").string()},
                           .env = e2e::TestEnv({})});
  if (!nginx) {
    std::fprintf(stderr, "nginx: %s\n", nginx.error().Message().c_str());
    return 1;
  }

  auto gateway = e2e::GatewayProcess::Start({});
  if (!gateway) {
    std::fprintf(stderr, "gateway: %s\n", gateway.error().Message().c_str());
    return 1;
  }
  const uint16_t gwPort = (*gateway)->port();

  rt::IoPool pool(2);
  LoadAgent agent(pool.Executor(), nginxPort, chunk);
  bool signedIn = e2e::RunOn(pool, agent.SignIn(gwPort));
  if (!signedIn) {
    std::fprintf(stderr, "load agent: sign-in failed\n");
    return 1;
  }
  rt::Spawn(pool.Executor(), agent.Run(), "bench load agent");
  if (!agent.ready_->RecvBlocking(10s).ok()) {
    std::fprintf(stderr, "load agent: no tunnel state\n");
    return 1;
  }

  // The floor of the tunnelled echo: a WebSocket echo server in this process.
  rt::IoPool echoPool(2);
  net::ServerOptions echoOpt;
  echoOpt.addr = "127.0.0.1:0";
  echoOpt.handler = EchoHandler();
  auto echo = std::make_shared<net::Server>(echoPool.Executor(), std::move(echoOpt));
  if (rt::Error err = echo->Listen()) {
    std::fprintf(stderr, "echo server: %s\n", err.Message().c_str());
    return 1;
  }
  rt::Spawn(
      echoPool.Executor(),
      [](std::shared_ptr<net::Server> s) -> awaitable<void> { (void)co_await s->Serve(); }(echo),
      "bench echo server");

  const std::string tunnel = "http://127.0.0.1:" + std::to_string(gwPort) + "/t/" + kSlug;
  const std::string direct = "http://127.0.0.1:" + std::to_string(nginxPort);
  std::fprintf(stderr, "tunnel %s, direct %s\n", tunnel.c_str(), direct.c_str());
  if (wanted("hold")) {
    const timespec limit{.tv_sec = duration, .tv_nsec = 0};
    (void)sigtimedwait(&stopSignals, nullptr, &limit);
    echo->Close();
    (*nginx)->Signal(SIGQUIT);
    (*nginx)->WaitExit(10s);
    std::filesystem::remove_all(work);
    return 0;
  }
  struct Side {
    std::vector<double> big1, big16, smallRps, p50, p99, echoRate, echoP50, echoP99;
  } tun, dir;
  std::vector<double> healthQuiet, healthLoaded, pageRps;
  const std::string healthz = "http://127.0.0.1:" + std::to_string(gwPort) + "/healthz";
  for (int round = 0; round < rounds; ++round) {
    for (auto [side, base] : {std::pair<Side*, std::string>{&tun, tunnel}, {&dir, direct}}) {
      const double gw0 = bench::CpuSeconds((*gateway)->process().pid()),
                   self0 = bench::CpuSeconds(getpid());
      WrkResult b1, b16, s16;
      b1.ok = b16.ok = s16.ok = true;
      if (wanted("big1")) b1 = Wrk(wrkBin, base + "/big", 1, duration);
      if (side == &tun && wanted("big1")) {
        const double mb = b1.bytesPerSec * duration / 1e6;
        std::fprintf(
            stderr,
            "round %d, 1 connection: gateway %.2f ms CPU per MB, load agent %.2f ms per MB\n",
            round, mb > 0 ? (bench::CpuSeconds((*gateway)->process().pid()) - gw0) * 1e3 / mb : 0.0,
            mb > 0 ? (bench::CpuSeconds(getpid()) - self0) * 1e3 / mb : 0.0);
      }
      if (wanted("big16")) b16 = Wrk(wrkBin, base + "/big", 16, duration);
      if (wanted("small")) s16 = Wrk(wrkBin, base + "/small", 16, duration);
      side->big1.push_back(b1.bytesPerSec / 1e6);
      side->big16.push_back(b16.bytesPerSec / 1e6);
      side->smallRps.push_back(s16.requestsPerSec);
      side->p50.push_back(s16.p50us);
      side->p99.push_back(s16.p99us);
      if (!b1.ok || !b16.ok || !s16.ok)
        std::fprintf(stderr, "round %d: a wrk run failed (%s)\n", round, base.c_str());
    }
    if (wanted("healthz")) {
      healthQuiet.push_back(Wrk(wrkBin, healthz, 1, duration).p99us);
      auto pages = std::async(std::launch::async,
                              [&] { return Wrk(wrkBin, tunnel + "/page.html", 16, duration + 2); });
      healthLoaded.push_back(Wrk(wrkBin, healthz, 1, duration).p99us);
      pageRps.push_back(pages.get().requestsPerSec);
    }
    if (!wanted("echo")) continue;
    EchoResult et = EchoLoad("ws://127.0.0.1:" + std::to_string(gwPort) + "/t/" + kSlug + "/echo",
                             16, duration);
    EchoResult ed =
        EchoLoad("ws://127.0.0.1:" + std::to_string(echo->Port()) + "/echo", 16, duration);
    if (et.failed || ed.failed)
      std::fprintf(stderr, "round %d: %d / %d echo clients failed\n", round, et.failed, ed.failed);
    tun.echoRate.push_back(et.messagesPerSec);
    tun.echoP50.push_back(et.p50us);
    tun.echoP99.push_back(et.p99us);
    dir.echoRate.push_back(ed.messagesPerSec);
    dir.echoP50.push_back(ed.p50us);
    dir.echoP99.push_back(ed.p99us);
  }
  auto row = [](const char* name, double t, double d, const char* unit) {
    std::printf("%-34s %12.1f %12.1f %s   ratio %.2f\n", name, t, d, unit, d > 0 ? t / d : 0.0);
  };
  std::printf(
      "tunnel benchmark: %d rounds of %d s, body frames of %zu KiB (medians; tunnel, direct)\n",
      rounds, duration, chunk / 1024);
  row("100 MiB bodies, 1 connection", Median(tun.big1), Median(dir.big1), "MB/s");
  row("100 MiB bodies, 16 connections", Median(tun.big16), Median(dir.big16), "MB/s");
  row("64-byte bodies, 16 connections", Median(tun.smallRps), Median(dir.smallRps), "req/s");
  row("64-byte bodies, p50", Median(tun.p50), Median(dir.p50), "us");
  row("64-byte bodies, p99", Median(tun.p99), Median(dir.p99), "us");
  std::printf("p99 difference (tunnel - direct): %.0f us\n", Median(tun.p99) - Median(dir.p99));
  row("WebSocket echo, 16 connections", Median(tun.echoRate), Median(dir.echoRate), "msg/s");
  row("WebSocket echo, p50", Median(tun.echoP50), Median(dir.echoP50), "us");
  row("WebSocket echo, p99", Median(tun.echoP99), Median(dir.echoP99), "us");
  if (wanted("healthz")) {
    row("/healthz p99, rewriting load / quiet", Median(healthLoaded), Median(healthQuiet), "us");
    std::printf("4 MiB pages rewritten meanwhile: %.1f req/s\n", Median(pageRps));
  }
  echo->Close();

  (*nginx)->Signal(SIGQUIT);
  (*nginx)->WaitExit(10s);
  std::filesystem::remove_all(work);
  return 0;
}

}  // namespace
}  // namespace bellwick

int main() { return bellwick::Main(); }
