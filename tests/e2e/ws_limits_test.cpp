// Peers that try to make the real gateway hold memory or connection slots
// without signing in, on "/ws/v2/agent" and "/ws/v2": frame headers that
// announce the largest message and send one byte of it, before and after the
// hello; a real agent message of 60 MiB; silent sockets that fill both
// endpoints before a real agent and a real browser sign in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "proto/v2/gateway_ws.pb.h"
#include "support/gateway_process.h"
#include "support/peers.h"
#include "support/process.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;
namespace gw = ::bellwick::gateway::v2;

constexpr int64_t kMiB = 1 << 20;

// The IPv4 sockets whose local port is `port` (the gateway's side of its
// connections and its listening socket): state and receive queue, from
// /proc/net/tcp.
struct ServerSocket {
  std::string state;  // "01" established, "0A" listening, ...
  uint64_t received = 0;
};
std::vector<ServerSocket> ServerSockets(uint16_t port) {
  std::vector<ServerSocket> out;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues;
    f >> slot >> local >> remote >> state >> queues;
    const size_t colon = local.find(':');
    const size_t q = queues.find(':');
    if (colon == std::string::npos || q == std::string::npos) continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    out.push_back({state, std::stoull(queues.substr(q + 1), nullptr, 16)});
  }
  return out;
}

// True when no connection of the gateway has bytes waiting to be read: it
// has read all that was sent to it.
bool GatewayReadEverything(uint16_t port) {
  for (const ServerSocket& s : ServerSockets(port)) {
    if (s.state == "01" && s.received != 0) return false;
  }
  return true;
}

// True when the gateway has closed every connection (its listening socket
// aside; sockets in TIME_WAIT belong to no process).
bool GatewayHoldsNoConnection(uint16_t port) {
  for (const ServerSocket& s : ServerSockets(port)) {
    if (s.state != "0A" && s.state != "06") return false;
  }
  return true;
}

// A masked binary frame header announcing `declared` payload bytes (the
// 14-byte form), followed by the first payload byte only.
std::string HeaderAndOneByte(uint64_t declared) {
  std::string f;
  f.push_back(static_cast<char>(0x82));
  f.push_back(static_cast<char>(0x80 | 127));
  for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(declared >> (8 * i)));
  f.append("\x12\x34\x56\x78", 4);
  f.push_back(static_cast<char>('x' ^ 0x12));
  return f;
}

class WsLimits : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> args = {}) {
    auto g = GatewayProcess::Start({.args = std::move(args), .env = {WithoutQuarantine()}});
    ASSERT_TRUE(g.ok()) << g.error().Message();
    gw_ = std::move(*g);
  }
  uint16_t port() const { return gw_->port(); }
  pid_t pid() { return gw_->process().pid(); }

  // The resident set once the gateway has read everything sent to it (a
  // buffer for what a read announces is made by the same step that reads
  // it).
  int64_t RssAfterReads() {
    EXPECT_TRUE(Eventually([&] { return GatewayReadEverything(port()); }));
    return RssKiB(pid());
  }

  std::unique_ptr<GatewayProcess> gw_;
};

// Before the hello every endpoint reads at most 64 KiB a message: 64
// sockets whose frame headers announce the endpoint's largest message
// (64 MiB on "/ws/v2/agent", 4 MiB on "/ws/v2") are refused at once (1009)
// and nothing is set aside for them.
TEST_F(WsLimits, LargeFrameHeadersBeforeTheHelloAreRefusedAndReserveNothing) {
  Start();
  struct Case {
    std::string path;
    uint64_t declared;
  };
  auto open = [&](const std::vector<Case>& cases, std::vector<std::unique_ptr<WsPeer>>& peers) {
    for (const Case& tc : cases) {
      for (int i = 0; i < 32; ++i) {
        auto p = WsPeer::Connect({.port = port(), .path = tc.path});
        ASSERT_TRUE(p.ok()) << p.error().Message();
        ASSERT_TRUE((*p)->WriteAll(HeaderAndOneByte(tc.declared)));
        peers.push_back(std::move(*p));
      }
    }
  };
  // A first round of the same connections, announcing just over the limit,
  // lets the gateway's allocator settle, so that the round measured below
  // shows only what the large announcements cost.
  {
    std::vector<std::unique_ptr<WsPeer>> warmup;
    open({{"/ws/v2/agent", 64 * 1024 + 1}, {"/ws/v2", 64 * 1024 + 1}}, warmup);
    for (auto& p : warmup) p->WaitClosed(10s);
  }
  ASSERT_TRUE(Eventually([&] { return GatewayHoldsNoConnection(port()); }));
  const int64_t before = RssKiB(pid());

  std::vector<std::unique_ptr<WsPeer>> peers;
  open({{"/ws/v2/agent", 64 * kMiB}, {"/ws/v2", 4 * kMiB}}, peers);
  for (auto& p : peers) {
    ASSERT_TRUE(p->WaitClosed(10s));
    std::optional<uint16_t> code = p->End().code;
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1009);
  }
  const int64_t growth = RssAfterReads() - before;
  RecordProperty("rss_growth_kib", std::to_string(growth));
  EXPECT_LT(growth, 16 * 1024) << "the gateway grew by " << growth << " KiB";
}

// After the hello a message may be as large as the endpoint allows, but its
// buffer grows with the bytes that arrive, not with what the header says.
TEST_F(WsLimits, AfterTheHelloBuffersGrowWithTheBytesThatArrive) {
  Start();
  std::vector<std::unique_ptr<TestAgent>> agents;
  std::vector<std::unique_ptr<TestBrowser>> browsers;
  for (int i = 0; i < 32; ++i) {
    agents.push_back(TestAgent::SignIn(port(), {.id = "agent-partial-" + std::to_string(i)}));
    ASSERT_TRUE(agents.back());
    browsers.push_back(TestBrowser::SignIn(port()));
    ASSERT_TRUE(browsers.back());
  }
  const int64_t before = RssAfterReads();
  for (auto& a : agents) ASSERT_TRUE(a->peer().WriteAll(HeaderAndOneByte(64 * kMiB)));
  for (auto& b : browsers) ASSERT_TRUE(b->peer().WriteAll(HeaderAndOneByte(4 * kMiB)));
  const int64_t growth = RssAfterReads() - before;
  RecordProperty("rss_growth_kib", std::to_string(growth));
  EXPECT_LT(growth, 16 * 1024) << "the gateway grew by " << growth << " KiB";
  // They are still connected, waiting for the rest of their messages.
  for (auto& a : agents) EXPECT_FALSE(a->peer().Closed());
  for (auto& b : browsers) EXPECT_FALSE(b->peer().Closed());
}

// A real agent message of 60 MiB is read whole and handled: the batch it
// carries is acknowledged under its request id.
TEST_F(WsLimits, SixtyMiBAgentMessageArrives) {
  Start();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> acked;
  AgentOptions o{.id = "agent-sixty"};
  o.on_envelope = [&](TestAgent&, const gw::GatewayEnvelope& env) {
    if (!env.has_chat_ingress_ack()) return;
    std::lock_guard lock(mu);
    acked.push_back(env.request_id());
    cv.notify_all();
  };
  auto agent = TestAgent::SignIn(port(), o);
  ASSERT_TRUE(agent);
  gw::AgentEnvelope env;
  env.set_request_id("sixty");
  auto* batch = env.mutable_chat_ingress_batch();
  batch->set_run_id("run-sixty");
  batch->set_conversation_id("conv-sixty");
  batch->set_first_seq(1);
  batch->add_records()->mutable_delta()->set_event_json(std::string(60 * kMiB, 'd'));
  ASSERT_TRUE(agent->SendEnvelope(env));
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 60s, [&] {
    return std::find(acked.begin(), acked.end(), "sixty") != acked.end();
  })) << gw_->process().Stderr();
  EXPECT_FALSE(agent->peer().Closed());
}

// Sockets that upgrade and say nothing fill their source's share of the
// pre-hello pools of both endpoints (a quarter: 64 of 256 agent places, 32
// of 128 browser ones); one more from that source is refused at once. A
// real agent and a real browser from the same address sign in as soon as
// the oldest silent sockets have waited longer than a hello needs (2 s):
// only a successful hello takes a slot.
TEST_F(WsLimits, SilentSocketsLeaveRoomForRealPeers) {
  Start();
  std::vector<std::unique_ptr<WsPeer>> silent;
  for (const auto& [path, share] :
       {std::pair<std::string, int>{"/ws/v2/agent", 64}, {"/ws/v2", 32}}) {
    for (int i = 0; i < share; ++i) {
      int status = 0;
      auto p = WsPeer::Connect({.port = port(), .path = path}, &status);
      ASSERT_TRUE(p.ok()) << path << " #" << i << ": " << p.error().Message() << " (HTTP " << status
                          << ")";
      silent.push_back(std::move(*p));
    }
    int status = 0;
    EXPECT_FALSE(WsPeer::Connect({.port = port(), .path = path}, &status).ok()) << path;
    EXPECT_EQ(status, 503) << path;
  }
  // Each try is refused (503) until the oldest silent socket may be pushed out.
  std::unique_ptr<TestAgent> agent;
  ASSERT_TRUE(Eventually([&] {
    int status = 0;
    auto a = TestAgent::Connect(port(), {.id = "agent-real"}, &status);
    if (!a.ok()) return false;
    rt::Result<gw::ServerHello> h = (*a)->Hello((*a)->Hello());
    if (!h.ok() || !h->ok()) return false;
    (*a)->Start();
    agent = std::move(*a);
    return true;
  }));
  std::unique_ptr<TestBrowser> browser;
  ASSERT_TRUE(Eventually([&] {
    auto b = TestBrowser::Connect(port());
    if (!b.ok()) return false;
    std::optional<gw::WebServerFrame> h = (*b)->Hello();
    if (!h || !h->hello().ok()) return false;
    browser = std::move(*b);
    return true;
  }));
  // The agent is served: a browser request for its status finds it online.
  std::string rid =
      browser->Request("agent-real", [](gw::WebClientFrame& f) { f.mutable_status_get(); });
  std::optional<gw::WebServerFrame> st = browser->Answer(rid);
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->has_status()) << st->ShortDebugString();
  EXPECT_TRUE(st->status().online());
}

}  // namespace
}  // namespace bellwick::e2e
