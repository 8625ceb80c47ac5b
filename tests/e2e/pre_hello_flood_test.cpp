// Silent WebSocket upgrades from other loopback sources (127.0.0.2 and
// 127.0.0.3, to the gateway on 127.0.0.1), as fast as the test can make
// them, against real peers from 127.0.0.1 whose hello comes one slow round trip
// (300 ms) after the upgrade: every real peer signs in. The same behind a
// reverse proxy on the gateway's host (every connection from 127.0.0.1, the
// client named by "X-Forwarded-For"), and with a flood that forges that
// header from a peer that is no trusted proxy.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/gateway_process.h"
#include "support/peers.h"
#include "support/raw_sockets.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;

// Threads that each open a connection from their source address, send an
// upgrade request for `path` and never say anything more, as fast as they
// can. Each keeps its newest 512 sockets open (the gateway cuts or refuses
// the others itself).
class SilentFlood {
 public:
  // `extra`: header lines for the n-th upgrade ("X-Forwarded-For: ...\r\n").
  using Extra = std::function<std::string(uint64_t n)>;
  SilentFlood(uint16_t port, std::string path, std::vector<std::string> sources,
              Extra extra = nullptr) {
    threads_.Start(sources, [this, port, path, extra](const std::string& src) {
      Run(port, path, src, extra);
    });
  }
  void Stop() { threads_.Stop(); }
  uint64_t upgrades() const { return upgrades_.load(); }

 private:
  void Run(uint16_t port, const std::string& path, const std::string& source, const Extra& extra) {
    const std::string head =
        "GET " + path +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Protocol: bellwick.v2.pb\r\n";
    NewestSockets open(512);
    for (uint64_t n = 0; !threads_.Stopping(); ++n) {
      const std::string request = head + (extra ? extra(n) : std::string()) + "\r\n";
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) break;
      if (!ConnectToGateway(fd, port, source) ||
          ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(request.size())) {
        ::close(fd);
        continue;
      }
      upgrades_.fetch_add(1);
      open.Add(fd);
    }
  }

  std::atomic<uint64_t> upgrades_{0};
  SourceThreads threads_;  // last: its destructor joins the threads before the counter goes
};

// Where the flood and the real peers come from.
struct Setting {
  std::vector<std::string> args;          // the gateway's
  std::vector<std::string> floodSources;  // the flood's addresses
  SilentFlood::Extra floodHeaders;        // header lines of its n-th upgrade
  std::string peerSource;                 // the real peers' address
  // Header fields of the i-th real peer's upgrade.
  std::function<std::vector<std::pair<std::string, std::string>>(int i)> peerHeaders;
};

struct FloodCase {
  std::string name;
  std::string path;
  // Connects from `from` with `headers`, lets a slow round trip pass, says
  // hello: true when signed in.
  std::function<bool(uint16_t port, int i, const PeerOptions& peer, std::string* why)> signIn;
  Setting setting;
  friend void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }
};

class PreHelloFlood : public ::testing::TestWithParam<FloodCase> {};

constexpr auto kRoundTrip = 300ms;

TEST_P(PreHelloFlood, APeerWhoseHelloTakesARoundTripAlwaysGetsIn) {
  const FloodCase& tc = GetParam();
  const Setting& set = tc.setting;
  auto g = GatewayProcess::Start({.args = set.args});
  ASSERT_TRUE(g.ok()) << g.error().Message();
  const uint16_t port = (*g)->port();

  SilentFlood flood(port, tc.path, set.floodSources, set.floodHeaders);
  int signedIn = 0;
  std::string failures;
  for (int i = 0; i < 20; ++i) {
    std::string why;
    PeerOptions peer{.from = set.peerSource};
    if (set.peerHeaders) peer.headers = set.peerHeaders(i);
    if (tc.signIn(port, i, peer, &why)) {
      ++signedIn;
    } else {
      failures += " #" + std::to_string(i) + ": " + why;
    }
  }
  const uint64_t made = flood.upgrades();
  flood.Stop();
  EXPECT_EQ(signedIn, 20) << failures;
  // The flood did turn the pool over (256 agent places, 128 browser ones).
  EXPECT_GT(made, 2000u);
  std::cout << "silent upgrades during the run: " << made << "\n";
}

bool AgentSignsIn(uint16_t port, int i, const PeerOptions& peer, std::string* why) {
  int status = 0;
  AgentOptions o{.id = "agent-slow-" + std::to_string(i), .peer = peer};
  auto a = TestAgent::Connect(port, o, &status);
  if (!a.ok()) {
    *why = "HTTP " + std::to_string(status) + " " + a.error().Message();
    return false;
  }
  std::this_thread::sleep_for(kRoundTrip);  // the peer's round trip, not a wait for a condition
  rt::Result<gw::ServerHello> h = (*a)->Hello(AgentHello(o.id));
  if (!h.ok()) {
    *why = h.error().Message();
    return false;
  }
  if (!h->ok()) *why = h->message();
  return h->ok();
}

bool BrowserSignIn(uint16_t port, int, const PeerOptions& peer, std::string* why) {
  auto b = TestBrowser::Connect(port, {.background = false, .peer = peer});
  if (!b.ok()) {
    *why = b.error().Message();
    return false;
  }
  std::this_thread::sleep_for(kRoundTrip);  // the peer's round trip, not a wait for a condition
  std::optional<gw::WebServerFrame> h = (*b)->Hello();
  if (!h || !h->has_hello()) {
    *why = h ? h->ShortDebugString() : "no answer";
    return false;
  }
  if (!h->hello().ok()) *why = h->hello().message();
  return h->hello().ok();
}

// Other loopback sources flood; the real peers come from 127.0.0.1.
Setting OtherSources() {
  return {.floodSources = {"127.0.0.2", "127.0.0.3"}, .peerSource = "127.0.0.1"};
}

// A reverse proxy on the gateway's host: every connection comes from
// 127.0.0.1 and names its client in "X-Forwarded-For", the flood one
// outsider (203.0.113.9), each real peer one of its own.
Setting BehindAProxy() {
  return {.args = {"-trusted-proxies=127.0.0.1"},
          .floodSources = {"127.0.0.1", "127.0.0.1"},
          .floodHeaders = [](uint64_t) { return std::string("X-Forwarded-For: 203.0.113.9\r\n"); },
          .peerSource = "127.0.0.1",
          .peerHeaders =
              [](int i) {
                return std::vector<std::pair<std::string, std::string>>{
                    {"X-Forwarded-For", "198.51.100." + std::to_string(i + 1)}};
              }};
}

// A flood from a peer that is no trusted proxy, forging a new client in
// each upgrade's "X-Forwarded-For" and "Forwarded": taken as one source.
Setting ForgedForwarding() {
  return {.args = {"-trusted-proxies=127.0.0.1"},
          .floodSources = {"127.0.0.2", "127.0.0.2"},
          .floodHeaders =
              [](uint64_t n) {
                const std::string a =
                    "198.18." + std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
                return "X-Forwarded-For: " + a + "\r\nForwarded: for=" + a + "\r\n";
              },
          .peerSource = "127.0.0.3"};
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, PreHelloFlood,
    ::testing::Values(
        FloodCase{"Agent", "/ws/v2/agent", AgentSignsIn, OtherSources()},
        FloodCase{"Browser", "/ws/v2", BrowserSignIn, OtherSources()},
        FloodCase{"AgentBehindAProxy", "/ws/v2/agent", AgentSignsIn, BehindAProxy()},
        FloodCase{"BrowserBehindAProxy", "/ws/v2", BrowserSignIn, BehindAProxy()},
        FloodCase{"AgentForgedForwarding", "/ws/v2/agent", AgentSignsIn, ForgedForwarding()},
        FloodCase{"BrowserForgedForwarding", "/ws/v2", BrowserSignIn, ForgedForwarding()}),
    [](const ::testing::TestParamInfo<FloodCase>& p) { return p.param.name; });

}  // namespace
}  // namespace bellwick::e2e
