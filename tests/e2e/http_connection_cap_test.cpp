// The HTTP connection cap of the real gateway against peers that try to fill
// it: idle keep-alive connections (at the usual descriptor limit of 1024, at
// a soft limit the gateway raises, and at an explicit cap), and clients that
// pipeline requests and never read the answers. Real agents, browsers and
// "/healthz" must still get in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/gateway_process.h"
#include "support/http_client.h"
#include "support/peers.h"
#include "support/raw_sockets.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;

// The hard descriptor limit of this process, which the gateway inherits.
uint64_t HardDescriptorLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  return static_cast<uint64_t>(lim.rlim_max);
}

struct CapCase {
  std::string name;
  std::vector<std::string> launcher;
  std::vector<std::string> args;
  // The start-up line that reports the cap, and what it must hold.
  std::string level;
  std::string cap;    // "max_http_connections=..."; empty: not checked
  std::string limit;  // "descriptor_limit=..."
  bool evicts;        // the oldest idle connection makes room
  friend void PrintTo(const CapCase& c, std::ostream* os) { *os << c.name; }
};

class HttpConnectionCap : public ::testing::TestWithParam<CapCase> {};

// The loopback addresses the connections that fill the cap come from, in
// turn: one source may hold only a quarter of the cap, and the real peers
// come from 127.0.0.1.
const char* FillerSource(int i) {
  static const char* const kSources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  return kSources[i % 4];
}

// 64 idle keep-alive connections, then an agent, a browser and "/healthz".
TEST_P(HttpConnectionCap, IdleKeepAliveConnectionsLeaveRoomForRealPeers) {
  const CapCase& tc = GetParam();
  auto g = GatewayProcess::Start({.args = tc.args, .launcher = tc.launcher});
  ASSERT_TRUE(g.ok()) << g.error().Message();
  GatewayProcess& gw = **g;

  std::optional<std::string> line = gw.process().WaitForStderrLine(
      [](const std::string& l) {
        return l.find("msg=\"HTTP connection cap\"") != std::string::npos ||
               l.find("msg=\"descriptor limit cannot hold the connection maxima\"") !=
                   std::string::npos;
      },
      10s);
  EXPECT_TRUE(line);
  if (line) {
    EXPECT_NE(line->find("level=" + tc.level), std::string::npos) << *line;
    if (!tc.cap.empty()) {
      EXPECT_NE(line->find(tc.cap), std::string::npos) << *line;
    }
    EXPECT_NE(line->find(tc.limit), std::string::npos) << *line;
    if (tc.level == "WARN") {
      EXPECT_NE(line->find("hint=\"raise the open-files limit (LimitNOFILE= in a systemd unit, "
                           "ulimit -n in a shell)\""),
                std::string::npos)
          << *line;
    }
  }

  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < 64; ++i) {
    auto c = HttpConnection::Dial(gw.port(), {.from = FillerSource(i)});
    ASSERT_TRUE(c.ok()) << i << ": " << c.error().Message();
    rt::Result<HttpResponse> r = (*c)->RoundTrip({.target = "/healthz"});
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().Message();
    ASSERT_EQ(r->status, 200) << i;
    idle.push_back(std::move(*c));
  }

  auto agent = TestAgent::SignIn(gw.port(), {.id = "agent-real"});
  ASSERT_TRUE(agent);
  auto browser = TestBrowser::SignIn(gw.port());
  ASSERT_TRUE(browser);
  rt::Result<HttpResponse> health = gw.Fetch({.target = "/healthz"});
  ASSERT_TRUE(health.ok()) << health.error().Message();
  EXPECT_EQ(health->status, 200);

  if (tc.evicts) {
    EXPECT_TRUE(idle.front()->WaitClosed(10s));  // waited longest: made room
    rt::Result<HttpResponse> last = idle.back()->RoundTrip({.target = "/healthz"});
    ASSERT_TRUE(last.ok()) << last.error().Message();
    EXPECT_EQ(last->status, 200);
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, HttpConnectionCap,
                         ::testing::Values(
                             // Soft and hard 1024: the cap holds the endpoint maxima (256 + 128 +
                             // 512), which the limit cannot hold with them.
                             CapCase{"Nofile1024",
                                     {"/usr/bin/prlimit", "--nofile=1024:1024"},
                                     {},
                                     "WARN",
                                     "max_http_connections=896",
                                     "descriptor_limit=1024",
                                     false},
                             // A soft limit of 1024 goes up to the hard one.
                             CapCase{"SoftLimitRaised",
                                     {"/usr/bin/prlimit", "--nofile=1024:"},
                                     {},
                                     HardDescriptorLimit() >= 2048 ? "INFO" : "WARN",
                                     "",
                                     "descriptor_limit=" + std::to_string(HardDescriptorLimit()),
                                     false},
                             // An explicit cap of 64: the idle connections make room, oldest first.
                             CapCase{"ExplicitCap64",
                                     {},
                                     {"-max-http-connections=64"},
                                     HardDescriptorLimit() >= 1216 ? "INFO" : "WARN",
                                     "max_http_connections=64",
                                     "descriptor_limit=",
                                     true}),
                         [](const ::testing::TestParamInfo<CapCase>& p) { return p.param.name; });

// A client that pipelines GET requests on a socket with a 4 KiB receive
// buffer and never reads: it writes until the gateway stops reading (a send
// that cannot go on for 3 s), then watches for the gateway's end of the
// connection without reading. The gateway's send buffer grows to megabytes
// for such a client, and its writes stall only once that is full: the web
// client's page ("/") fills it in far fewer answers than "/healthz" does
// (both answers take the same write path), which keeps the test short.
class PipeliningNonReader {
 public:
  PipeliningNonReader(uint16_t port, const char* from) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    timeval stall{3, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof(stall));
    connected_ = ConnectToGateway(fd_, port, from);
  }
  ~PipeliningNonReader() { ::close(fd_); }
  bool connected() const { return connected_; }

  // Sends requests until a send stalls or the gateway cuts the connection
  // (on a loaded machine its write time may run out before our send's
  // stall is seen); false when neither happened within `budget` bytes (the
  // gateway kept reading) or a send failed otherwise.
  bool SendUntilStalled(size_t budget = 8 << 20) {
    std::string batch;
    for (int i = 0; i < 64; ++i) batch += "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (size_t sent = 0; sent < budget;) {
      ssize_t n = ::send(fd_, batch.data(), batch.size(), MSG_NOSIGNAL);
      if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNRESET || errno == EPIPE;
      sent += static_cast<size_t>(n);
    }
    return false;
  }
  // Whether the gateway ends the connection by `deadline`.
  bool CutBy(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) == 1 &&
           (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// 32 such clients from four sources fill a cap of 32; the answers' write time (the WebSocket
// write time-out, 10 s) closes them, and an agent signs in afterwards.
TEST(HttpWriteDeadline, PipeliningClientsThatNeverReadAreClosedWithinTheWriteTime) {
  constexpr int kClients = 32;
  auto g = GatewayProcess::Start({.args = {"-max-http-connections=32"}});
  ASSERT_TRUE(g.ok()) << g.error().Message();
  const uint16_t port = (*g)->port();

  std::vector<std::unique_ptr<PipeliningNonReader>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<PipeliningNonReader>(port, FillerSource(i)));
    ASSERT_TRUE(clients.back()->connected()) << i;
  }
  std::vector<char> stalled(kClients, 0);
  std::vector<std::chrono::steady_clock::time_point> since(kClients);
  {
    std::vector<std::thread> writers;
    for (int i = 0; i < kClients; ++i) {
      writers.emplace_back([&, i] {
        stalled[i] = clients[i]->SendUntilStalled();
        since[i] = std::chrono::steady_clock::now();
      });
    }
    for (auto& t : writers) t.join();
  }
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(stalled[i]) << i << ": the gateway read everything (or a send failed)";
    // The gateway stops reading once its write waits; that write stalls
    // when its send buffer is full, which a loaded machine may take a while
    // to reach after our send stalled: the write time plus a wide margin.
    EXPECT_TRUE(clients[i]->CutBy(since[i] + 10s + 50s)) << i;
  }

  auto agent = TestAgent::SignIn(port, {.id = "agent-after"});
  EXPECT_TRUE(agent);
}

// Threads, one per source address, that each keep up to `keep` connections
// open with a request header half sent: each connection is served one
// "/healthz" first, so the half-sent header is a kept-alive connection's
// next request, and then gets the start of another that never ends. A
// connection the gateway closes or refuses is replaced by a new one.
class HalfSentHeaders {
 public:
  HalfSentHeaders(uint16_t port, std::vector<std::string> sources, size_t keep) {
    threads_.Start(sources, [this, port, keep](const std::string& src) { Run(port, src, keep); });
  }
  void Stop() { threads_.Stop(); }
  // Connections that got as far as their half-sent header.
  uint64_t made() const { return made_.load(); }

 private:
  void Run(uint16_t port, const std::string& source, size_t keep) {
    static const std::string kFirst = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    static const std::string kHalf = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Never-Ends: ";
    NewestSockets open(keep);
    while (!threads_.Stopping()) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      timeval wait{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
      bool ok = ConnectToGateway(fd, port, source) &&
                ::send(fd, kFirst.data(), kFirst.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(kFirst.size());
      // The answer: its header and its short body arrive in one piece.
      char buf[4096];
      ok = ok && ::recv(fd, buf, sizeof(buf), 0) > 0 && std::string_view(buf, 12) == "HTTP/1.1 200";
      ok = ok && ::send(fd, kHalf.data(), kHalf.size(), MSG_NOSIGNAL) ==
                     static_cast<ssize_t>(kHalf.size());
      if (!ok) {
        ::close(fd);
        continue;
      }
      made_.fetch_add(1);
      open.Add(fd);
    }
  }

  std::atomic<uint64_t> made_{0};
  SourceThreads threads_;  // last: its destructor joins the threads before the counter goes
};

// Four sources holding half-sent headers try to fill a cap of 2,000 (a
// quarter each, their share): a connection still reading a header counts
// against its source's bound of connections not yet served, and at the cap
// the oldest such header makes room. Agents from a fifth source sign in.
TEST(HttpConnectionCapPartialHeaders, FourSourcesHoldingHalfSentHeadersLeaveRoomForAgents) {
  auto g = GatewayProcess::Start({.args = {"-max-http-connections=2000"}});
  ASSERT_TRUE(g.ok()) << g.error().Message();
  const uint16_t port = (*g)->port();

  HalfSentHeaders flood(port, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 600);
  // Enough half-sent headers to fill the cap, and more.
  ASSERT_TRUE(Eventually([&] { return flood.made() >= 2400; }, 60s)) << flood.made();
  int signedIn = 0;
  std::string failures;
  for (int i = 0; i < 20; ++i) {
    int status = 0;
    AgentOptions o{.id = "agent-cap-" + std::to_string(i)};
    auto a = TestAgent::Connect(port, o, &status);
    if (!a.ok()) {
      failures +=
          " #" + std::to_string(i) + ": HTTP " + std::to_string(status) + " " + a.error().Message();
      continue;
    }
    rt::Result<gw::ServerHello> h = (*a)->Hello(AgentHello(o.id));
    if (h.ok() && h->ok()) {
      ++signedIn;
    } else {
      failures += " #" + std::to_string(i) + ": " + (h.ok() ? h->message() : h.error().Message());
    }
  }
  const uint64_t made = flood.made();
  flood.Stop();
  EXPECT_EQ(signedIn, 20) << failures;
  std::cout << "half-sent headers made during the run: " << made << "\n";
}

}  // namespace
}  // namespace bellwick::e2e
