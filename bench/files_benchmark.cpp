// File upload, directory import and the image proxy against their floors.
//
//   build-rel/bench/files_benchmark
//
// Cases:
//   BM_Upload        a 64 MiB file POSTed as a form to "/api/files/import"
//                    of the gateway, answered by a scripted agent on
//                    "/ws/v2/agent"; the floor is the same bytes POSTed over
//                    loopback to a Beast sink that reads and drops them
//   BM_Import        a 64 MiB file through "/api/files/import-directory"
//                    (START, 64 chunks, COMMIT), against the upload of the
//                    same bytes on the same gateway
//   BM_ImageProxy    a 64 KiB PNG through the image proxy at 16 concurrent
//                    clients, against GETs of the same upstream server. The
//                    proxy refuses loopback addresses, so this case runs in
//                    this process, with the client's resolver and connector
//                    seams mapping a name to a public address and that onto
//                    the loopback upstream.
// Figures (counters):
//   floor_MBps, upload_MBps, upload_vs_floor      (target: at least 0.4)
//   import_MBps, upload_MBps, import_vs_upload    (target: at least 0.5)
//   direct_rps, proxy_rps, proxy_vs_direct        (target: at least 0.5)
// The HTTP cases run against the gateway program of the same build tree;
// build it in Release without sanitizers for meaningful figures.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "handler/image_proxy.h"
#include "net/server.h"
#include "outbound/outbound.h"
#include "proto/v2/gateway.pb.h"
#include "proto/v2/gateway_ws.pb.h"
#include "rt/runtime.h"
#include "support/gateway_process.h"
#include "support/http_client.h"
#include "support/peers.h"

namespace bellwick {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace gw = ::bellwick::gateway::v2;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kFileBytes = 64 << 20;
constexpr const char* kBoundary = "bench-bOuNdArY";
constexpr int kRounds = 5;
constexpr int kProxyClients = 16;
constexpr int kProxyRequestsPerClient = 200;

double Seconds(SteadyClock::time_point since) {
  return std::chrono::duration<double>(SteadyClock::now() - since).count();
}
double MBps(size_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0;
}

// A file's bytes: not one repeated byte, so nothing on the way gains by it.
std::string FileBytes() {
  std::string b(kFileBytes, '\0');
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 2654435761u) >> 13);
  return b;
}

struct Field {
  std::string name, value, filename;
};
std::string Form(const std::vector<Field>& fields) {
  std::string b;
  for (const Field& f : fields) {
    b += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + f.name +
         "\"";
    if (!f.filename.empty())
      b += "; filename=\"" + f.filename + "\"\r\nContent-Type: application/octet-stream";
    b += "\r\n\r\n" + f.value + "\r\n";
  }
  return b + "--" + kBoundary + "--\r\n";
}

e2e::ClientOptions LongClient() {
  e2e::ClientOptions c;
  c.timeout = 120s;
  return c;
}

// The time of one POST answered 200, or a negative value.
double PostOnce(uint16_t port, const std::string& target, const std::string& body,
                const e2e::Headers& auth) {
  e2e::Headers h = auth;
  h.emplace_back("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
  const auto t0 = SteadyClock::now();
  rt::Result<e2e::HttpResponse> r =
      e2e::Fetch(port, {.method = "POST", .target = target, .headers = std::move(h), .body = body},
                 LongClient());
  const double s = Seconds(t0);
  if (!r.ok() || r->status != 200) {
    std::fprintf(stderr, "POST %s: %s\n", target.c_str(),
                 r.ok() ? (std::to_string(r->status) + " " + r->body.substr(0, 200)).c_str()
                        : r.error().Message().c_str());
    return -1;
  }
  return s;
}

// A Beast server on 127.0.0.1 that reads each request's body into a fixed
// buffer, drops it and answers 200; one connection at a time.
class BeastSink {
 public:
  BeastSink() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { Run(); });
  }
  ~BeastSink() {
    // A blocking accept does not see the acceptor closed: wake it with a
    // connection of its own.
    stop_ = true;
    {
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    }
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  void Run() {
    for (;;) {
      boost::system::error_code ec;
      asio::ip::tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      Serve(s);
    }
  }
  static void Serve(asio::ip::tcp::socket& s) {
    boost::beast::flat_buffer buf;
    std::vector<char> drop(1 << 20);
    for (;;) {
      boost::system::error_code ec;
      http::request_parser<http::buffer_body> p;
      p.body_limit(boost::none);
      http::read_header(s, buf, p, ec);
      if (ec) return;
      while (!p.is_done()) {
        p.get().body().data = drop.data();
        p.get().body().size = drop.size();
        http::read(s, buf, p, ec);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return;
      }
      http::response<http::string_body> res{http::status::ok, 11};
      res.body() = "ok";
      res.keep_alive(p.get().keep_alive());
      res.prepare_payload();
      http::write(s, res, ec);
      if (ec || !res.keep_alive()) return;
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A gateway with a scripted agent that answers uploads and import steps.
struct FilesSetup {
  std::unique_ptr<e2e::GatewayProcess> gateway;
  std::unique_ptr<e2e::TestAgent> agent;

  bool Start(benchmark::State& state) {
    // The 64 MiB upload travels in one envelope: the agents' message limit
    // must be above it.
    auto g =
        e2e::GatewayProcess::Start({.args = {"-max-message-bytes", std::to_string(128 << 20)}});
    if (!g.ok()) {
      state.SkipWithError(g.error().Message().c_str());
      return false;
    }
    gateway = std::move(*g);
    e2e::AgentOptions o{.id = "agent-files"};
    o.on_envelope = [](e2e::TestAgent& a, const gw::GatewayEnvelope& env) {
      gw::AgentEnvelope reply;
      reply.set_request_id(env.request_id());
      if (env.has_upload_readable_files()) {
        for (const auto& f : env.upload_readable_files().files()) {
          gw::ChatUploadedFile* out = reply.mutable_upload_readable_files_resp()->add_files();
          out->set_file_name(f.file_name());
          out->set_relative_path("uploads/" + f.file_name());
          out->set_size_bytes(static_cast<int64_t>(f.content().size()));
        }
      } else if (env.has_import_directory()) {
        gw::ImportDirectoryResponse* r = reply.mutable_import_directory_resp();
        if (env.import_directory().operation() == gw::IMPORT_DIRECTORY_OPERATION_COMMIT) {
          r->set_root_path("/w/bench");
          r->set_file_count(1);
        }
      } else {
        return;
      }
      a.SendEnvelope(reply);
    };
    agent = e2e::TestAgent::SignIn(gateway->port(), std::move(o));
    if (!agent) {
      state.SkipWithError("the agent did not sign in");
      return false;
    }
    return true;
  }
  ~FilesSetup() {
    agent.reset();
    if (gateway) gateway->Stop(SIGTERM, 10s);
  }
};

// The best of kRounds POSTs (the machine is shared: the best round is the
// one least disturbed), in MB/s of file bytes; negative on a failure.
double BestMBps(uint16_t port, const std::string& target, const std::string& body,
                const e2e::Headers& auth) {
  double best = 0;
  for (int i = 0; i < kRounds; ++i) {
    const double s = PostOnce(port, target, body, auth);
    if (s < 0) return -1;
    best = std::max(best, MBps(kFileBytes, s));
  }
  return best;
}

// One side of a comparison: POSTs of `body` to `target`, reported as `counter`.
struct Leg {
  uint16_t port;
  std::string target;
  const std::string* body;
  e2e::Headers auth;
  std::string counter;
};

// The rates of `base` and `measured` and `ratio` = measured / base.
void CompareRates(benchmark::State& state, const Leg& base, const Leg& measured,
                  const std::string& ratio) {
  for (auto _ : state) {
    const double b = BestMBps(base.port, base.target, *base.body, base.auth);
    const double m = BestMBps(measured.port, measured.target, *measured.body, measured.auth);
    if (b < 0 || m < 0) {
      state.SkipWithError("a POST failed");
      return;
    }
    state.counters[base.counter] = b;
    state.counters[measured.counter] = m;
    state.counters[ratio] = m / b;
  }
}

constexpr const char* kUploadTarget = "/api/files/import?agent_id=agent-files";

std::string UploadForm(const std::string& bytes) {
  return Form({{.name = "workdir", .value = "/w"},
               {.name = "files", .value = bytes, .filename = "big.bin"}});
}

void BM_Upload(benchmark::State& state) {
  const std::string body = UploadForm(FileBytes());
  BeastSink sink;
  FilesSetup s;
  if (!s.Start(state)) return;
  CompareRates(state, {sink.port(), "/sink", &body, {}, "floor_MBps"},
               {s.gateway->port(), kUploadTarget, &body, {s.gateway->Bearer()}, "upload_MBps"},
               "upload_vs_floor");
}
BENCHMARK(BM_Upload)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Import(benchmark::State& state) {
  const std::string bytes = FileBytes();
  const std::string upload = UploadForm(bytes);
  const std::string import = Form({{.name = "name", .value = "bench"},
                                   {.name = "target", .value = "workspace"},
                                   {.name = "files", .value = bytes, .filename = "big.bin"},
                                   {.name = "paths", .value = "big.bin"}});
  FilesSetup s;
  if (!s.Start(state)) return;
  const e2e::Headers auth = {s.gateway->Bearer()};
  CompareRates(state, {s.gateway->port(), kUploadTarget, &upload, auth, "upload_MBps"},
               {s.gateway->port(), "/api/files/import-directory?agent_id=agent-files", &import,
                auth, "import_MBps"},
               "import_vs_upload");
}
BENCHMARK(BM_Import)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The image proxy and its upstream in this process.
struct ProxySetup {
  rt::IoPool pool{4};
  std::unique_ptr<net::Server> upstream, front;
  std::vector<std::future<rt::Error>> served;
  std::string png;

  ProxySetup() {
    png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    png.resize(64 << 10, 'p');
  }
  std::unique_ptr<net::Server> Serve(net::Handler h) {
    net::ServerOptions opt;
    opt.addr = "127.0.0.1:0";
    opt.handler = std::move(h);
    auto s = std::make_unique<net::Server>(pool.Executor(), std::move(opt));
    if (s->Listen()) return nullptr;
    served.push_back(asio::co_spawn(pool.Executor(), s->Serve(), asio::use_future));
    return s;
  }
  bool Start() {
    upstream = Serve([this](net::Request&, net::ResponseWriter& w) -> net::Task {
      w.Header().Set("Content-Type", "image/png");
      w.Write(png);
      co_return;
    });
    if (!upstream) return false;
    const uint16_t up = upstream->Port();
    outbound::ClientOptions o;
    o.resolver =
        [](std::string host) -> asio::awaitable<rt::Result<std::vector<asio::ip::address>>> {
      if (host == "img.bench")
        co_return std::vector<asio::ip::address>{asio::ip::make_address("93.184.216.34")};
      co_return rt::NewError("lookup " + host + ": no such host");
    };
    o.connector =
        [up](asio::ip::tcp::endpoint) -> asio::awaitable<rt::Result<asio::ip::tcp::socket>> {
      asio::ip::tcp::socket s(co_await asio::this_coro::executor);
      auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), up},
                                           asio::as_tuple(asio::use_awaitable));
      if (ec) co_return rt::NewError("dial: " + ec.message());
      co_return std::move(s);
    };
    front = Serve(handler::imageProxyWithClient(outbound::newSafeOutboundHTTPClient(30s, o)));
    return front != nullptr;
  }
  ~ProxySetup() {
    for (auto* s : {front.get(), upstream.get()})
      if (s) s->Close();
    for (auto& f : served) f.wait_for(10s);
  }
};

// Requests per second of kProxyClients clients, each on its own kept-alive
// connection sending kProxyRequestsPerClient GETs; negative on a failure.
double ConcurrentRps(uint16_t port, const std::string& target, size_t want_bytes) {
  std::atomic<bool> failed{false};
  std::vector<std::thread> clients;
  const auto t0 = SteadyClock::now();
  for (int c = 0; c < kProxyClients; ++c) {
    clients.emplace_back([&] {
      rt::Result<std::unique_ptr<e2e::HttpConnection>> conn =
          e2e::HttpConnection::Dial(port, LongClient());
      if (!conn.ok()) {
        failed = true;
        return;
      }
      for (int i = 0; i < kProxyRequestsPerClient && !failed; ++i) {
        rt::Result<e2e::HttpResponse> r = (*conn)->RoundTrip({.target = target});
        if (!r.ok() || r->status != 200 || r->body.size() != want_bytes) {
          std::fprintf(stderr, "GET %s: %s\n", target.c_str(),
                       r.ok() ? (std::to_string(r->status) + " " + r->body.substr(0, 200)).c_str()
                              : r.error().Message().c_str());
          failed = true;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  const double s = Seconds(t0);
  if (failed) return -1;
  return static_cast<double>(kProxyClients * kProxyRequestsPerClient) / s;
}

void BM_ImageProxy(benchmark::State& state) {
  ProxySetup s;
  if (!s.Start()) {
    state.SkipWithError("the servers did not start");
    return;
  }
  const std::string proxied = "/api/image-proxy?url=http%3A%2F%2Fimg.bench%2Fa.png";
  for (auto _ : state) {
    double direct = 0, proxy = 0;
    for (int i = 0; i < kRounds; ++i) {
      const double d = ConcurrentRps(s.upstream->Port(), "/a.png", s.png.size());
      const double p = ConcurrentRps(s.front->Port(), proxied, s.png.size());
      if (d < 0 || p < 0) {
        state.SkipWithError("a GET failed");
        return;
      }
      direct = std::max(direct, d);
      proxy = std::max(proxy, p);
    }
    state.counters["direct_rps"] = direct;
    state.counters["proxy_rps"] = proxy;
    state.counters["proxy_vs_direct"] = proxy / direct;
  }
}
BENCHMARK(BM_ImageProxy)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bellwick

BENCHMARK_MAIN();
