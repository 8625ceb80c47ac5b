// The tunnel proxy against outsiders who hold what they get: requests the
// agent never answers, clients that never read an answer, and tunnelled
// WebSockets whose browser never reads. One gateway under a descriptor
// limit of 1024, with short time-outs (response 6 s, writes 1 s) so that
// the rules show within a test's time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "support/gateway_process.h"
#include "support/gateway_test.h"
#include "support/http_client.h"
#include "support/peers.h"
#include "support/raw_sockets.h"
#include "support/tunnel_agent.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;

// Agent-side values of the gateway (session/tunnels.h): the requests one
// source may have open on one agent.
constexpr int kStreamsPerSource = 16;
constexpr size_t kStreamBudget = 16 << 20;

class TunnelLimits : public WithSuiteGateway<TunnelLimits> {
 public:
  static GatewayOptions Options() {
    return {.args = {"-request-timeout=6s", "-websocket-write-timeout=1s"},
            .launcher = {"/usr/bin/prlimit", "--nofile=1024"}};
  }

 protected:
  // An agent with one tunnel under `slug`, answered by the test.
  static std::unique_ptr<TunnelAgent> Publish(const std::string& agent, const std::string& slug) {
    TunnelAgentOptions o;
    o.agent.id = agent;
    auto a = TunnelAgent::SignIn(port(), std::move(o));
    if (!a) return nullptr;
    EXPECT_TRUE(a->Publish({TunnelSpecOf("tun-" + agent, "http://127.0.0.1:9/app/", slug)}));
    auto st = a->WaitState([&](const auto& s) { return s.tunnels_size() == 1 && s.has_relay(); });
    EXPECT_TRUE(st && st->tunnels(0).slug() == slug);
    return a;
  }

  // Whether the gateway still holds a descriptor of its end of the TCP
  // connection that comes from local port `client_port`.
  static bool HoldsConnectionFrom(uint16_t client_port) {
    std::string inode;
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the header
    while (std::getline(tcp, line)) {
      std::istringstream in(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, node;
      in >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> node;
      auto portOf = [](const std::string& addr) {
        return std::stoul(addr.substr(addr.find(':') + 1), nullptr, 16);
      };
      if (portOf(local) == port() && portOf(remote) == client_port) inode = node;
    }
    if (inode.empty()) return false;
    const std::string want = "socket:[" + inode + "]";
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(gateway_->process().pid()) + "/fd", ec)) {
      std::error_code lec;
      if (std::filesystem::read_symlink(fd.path(), lec).string() == want) return true;
    }
    return false;
  }
};

// 64 requests from one source the agent never answers: those over the
// source's share of the agent's streams are refused at once (and their connections closed), the
// others hold only their own places of the connection cap (64 at this descriptor limit), so an
// agent and a browser still sign in and /healthz answers; each waiting request then gets 504 and
// the agent a CANCEL.
TEST_F(TunnelLimits, HangingRequestsLeaveRoomForPeersAndTimeOut) {
  const std::string slug = "limits-hanging-slug-0123456789";
  auto a = Publish("limits-hanging", slug);
  ASSERT_TRUE(a);
  // Within the bound: they wait.
  std::vector<std::unique_ptr<HttpConnection>> waiting;
  for (int i = 0; i < kStreamsPerSource; ++i) {
    auto c = HttpConnection::Dial(port(), ClientOptions{.timeout = 10s});
    ASSERT_TRUE(c.ok()) << c.error().Message();
    ASSERT_FALSE((*c)->Write(
        SerializeRequest({.target = "/t/" + slug + "/hang/" + std::to_string(i)}, port())));
    waiting.push_back(std::move(*c));
  }
  std::vector<std::string> streams;
  for (int i = 0; i < kStreamsPerSource; ++i) {
    auto start = a->WaitFrame(KindIs(gw::TUNNEL_FRAME_KIND_HTTP_REQUEST_START));
    ASSERT_TRUE(start) << i;
    streams.push_back(start->stream_id());
  }
  // Over it: refused at once, the connection closed with the answer.
  for (int i = kStreamsPerSource; i < 64; ++i) {
    auto c = HttpConnection::Dial(port(), ClientOptions{.timeout = 2s});
    ASSERT_TRUE(c.ok()) << c.error().Message();
    ASSERT_FALSE((*c)->Write(
        SerializeRequest({.target = "/t/" + slug + "/over/" + std::to_string(i)}, port())));
    auto r = (*c)->ReadResponse();
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().Message();
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->Header("Retry-After"), "5");
    EXPECT_EQ(r->body, "too many tunnel streams");
    EXPECT_TRUE((*c)->WaitClosed(2s));
  }
  EXPECT_FALSE(a->WaitFrame(KindIs(gw::TUNNEL_FRAME_KIND_HTTP_REQUEST_START), 100ms))
      << "nothing over the bound";

  // While they wait: peers get in.
  auto fresh = TestAgent::SignIn(port(), AgentOptions{.id = "limits-fresh-agent"});
  EXPECT_NE(fresh, nullptr);
  auto browser = TestBrowser::SignIn(port());
  EXPECT_NE(browser, nullptr);
  auto health = Fetch(port(), {.target = "/healthz"});
  ASSERT_TRUE(health.ok()) << health.error().Message();
  EXPECT_EQ(health->status, 200);

  // Then each waiting request times out, and its stream is cancelled.
  for (auto& c : waiting) {
    auto r = c->ReadResponse();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->status, 504);
    EXPECT_EQ(r->body, "tunnel response timed out");
  }
  for (const std::string& id : streams) {
    auto cancel = a->WaitFrame(KindIs(gw::TUNNEL_FRAME_KIND_CANCEL, id));
    ASSERT_TRUE(cancel) << id;
    EXPECT_EQ(cancel->error(), "tunnel response timed out");
  }
  // The places are free again.
  auto again = HttpConnection::Dial(port(), ClientOptions{.timeout = 10s});
  ASSERT_TRUE(again.ok());
  ASSERT_FALSE((*again)->Write(SerializeRequest({.target = "/t/" + slug + "/after"}, port())));
  EXPECT_TRUE(a->WaitFrame(KindIs(gw::TUNNEL_FRAME_KIND_HTTP_REQUEST_START)));
}

// A client that asks for a large answer and never reads it: once its
// socket is full the stream falls behind and is cancelled, and the request
// ends within the write time-out, its connection (and what it held) gone.
TEST_F(TunnelLimits, AClientThatNeverReadsIsLetGoAfterTheWriteTimeOut) {
  const std::string slug = "limits-stalled-slug-0123456789";
  auto a = Publish("limits-stalled", slug);
  ASSERT_TRUE(a);

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int rcvbuf = 4 << 10;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  ASSERT_TRUE(ConnectToGateway(fd, port()));
  const std::string req = SerializeRequest({.target = "/t/" + slug + "/big"}, port());
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len), 0);
  const uint16_t clientPort = ntohs(mine.sin_port);
  ASSERT_TRUE(Eventually([&] { return HoldsConnectionFrom(clientPort); }, 5s))
      << "the gateway's end is found";

  // The stream ends either way a stalled client can end it: its queue
  // fills (backlog), or the write time-out (1 s) ends the write it is in.
  std::optional<gw::TunnelFrame> cancel = a->FloodNextResponse(std::string(64 * 1024, 'z'));
  ASSERT_TRUE(cancel);
  EXPECT_THAT(cancel->error(), ::testing::AnyOf("tunnel stream backlog exceeded", ""));
  // The handler held the stream's queued frames in a write that never
  // ends; the write time-out ends it and the connection goes.
  EXPECT_TRUE(Eventually([&] { return !HoldsConnectionFrom(clientPort); }, 10s));
  ::close(fd);
}

// A tunnelled WebSocket whose browser never reads: the agent's messages
// held for it stay within the stream's budget (the stream ends past it,
// long before its 256 frames), and the write that stopped is closed after
// the write time-out, the agent told so.
TEST_F(TunnelLimits, AWebSocketWhoseBrowserNeverReadsHoldsAtMostItsBudget) {
  const std::string slug = "limits-ws-slug-0123456789abc";
  auto a = Publish("limits-ws", slug);
  ASSERT_TRUE(a);
  TunnelWebSocket ws = OpenTunnelWebSocket(*a, port(), "/t/" + slug + "/ws",
                                           PeerOptions{.subprotocols = {}, .rcvbuf = 4 << 10});
  ASSERT_TRUE(ws.browser);
  const std::string& stream = ws.stream;

  const std::string message(1 << 20, 'w');
  auto ended = [&](Millis wait) {
    return a->WaitFrame(
        [&](const gw::TunnelFrame& f) {
          return f.stream_id() == stream && (f.kind() == gw::TUNNEL_FRAME_KIND_CANCEL ||
                                             f.kind() == gw::TUNNEL_FRAME_KIND_WS_CLOSE);
        },
        wait);
  };
  std::optional<gw::TunnelFrame> end;
  size_t sent = 0;
  for (int i = 0; i < 400 && !end; ++i) {
    gw::TunnelFrame f = FrameOf(stream, gw::TUNNEL_FRAME_KIND_WS_FRAME);
    f.set_ws_message_type(gw::TUNNEL_WS_MESSAGE_TYPE_BINARY);
    f.set_body(message);
    ASSERT_TRUE(a->Send(f));
    sent += message.size();
    if (i % 4 == 3) end = ended(20ms);
  }
  if (!end) end = ended(10s);
  ASSERT_TRUE(end);
  // What the browser's socket took, plus the budget, plus what was on its
  // way when the end was seen: far below 256 frames.
  EXPECT_LT(sent, 3 * kStreamBudget) << "sent " << sent << " bytes before the end";
  if (end->kind() == gw::TUNNEL_FRAME_KIND_CANCEL) {
    EXPECT_EQ(end->error(), "tunnel stream backlog exceeded");
  } else {
    EXPECT_EQ(end->ws_close_code(), 1001u);
  }
  EXPECT_TRUE(Eventually(
      [&] {
        // The browser's connection is cut; read what is there to see it.
        return !ws.browser->Next(10ms) && ws.browser->Closed();
      },
      10s));
}

// Uploads of 1 MiB each through a tunnel, from one thread per upload,
// until stopped; each connection's sends time out after 200 ms so that the
// threads notice the stop.
class TunnelUploads {
 public:
  TunnelUploads(uint16_t port, const std::string& path, int uploads) {
    for (int i = 0; i < uploads; ++i)
      threads_.emplace_back([this, port, path] { Run(port, path); });
  }
  ~TunnelUploads() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void Run(uint16_t port, const std::string& path) {
    constexpr size_t kBody = 1 << 20;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval wait{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
    if (ConnectToGateway(fd, port)) {
      const std::string head =
          "POST " + path +
          " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
          "Content-Length: " +
          std::to_string(kBody) + "\r\n\r\n";
      const std::string chunk(16 << 10, 'u');
      bool ok =
          ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
      for (size_t sent = 0; ok && sent < kBody && !stop_;) {
        const ssize_t n =
            ::send(fd, chunk.data(), std::min(chunk.size(), kBody - sent), MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<size_t>(n);
        ok = n > 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      }
    }
    ::close(fd);
  }

  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// An agent on a link of about 1 MB/s (it reads that fast, through a small
// receive buffer) while 120 outsiders upload through its public tunnel: the
// gateway keeps the backlog of tunnel frames in its writer's lanes, not in
// the socket, so the chat probe's ping, and the command after it, go out
// ahead of it and the chat is accepted.
TEST(TunnelSlowAgentLink, ChatIsAcceptedWhileUploadsFillTheLink) {
  auto g = GatewayProcess::Start({});
  ASSERT_TRUE(g.ok()) << g.error().Message();
  GatewayProcess& gw = **g;
  const std::string agentID = "agent-slow-link";
  TunnelAgentOptions o;
  o.agent.id = agentID;
  o.agent.peer.rcvbuf = 32 << 10;
  o.agent.peer.read_rate = 1 << 20;
  auto a = TunnelAgent::SignIn(gw.port(), std::move(o));
  ASSERT_TRUE(a);
  const std::string slug = "slow-link-slug-0123456789abc";
  ASSERT_TRUE(a->Publish({TunnelSpecOf("tun-slow", "http://127.0.0.1:9/app/", slug)}));
  ASSERT_TRUE(a->WaitState([&](const auto& s) { return s.tunnels_size() == 1 && s.has_relay(); }));

  TunnelUploads uploads(gw.port(), "/t/" + slug + "/upload", 120);
  // The link has carried a few seconds of uploads: whatever the gateway
  // keeps queued for it is queued by now.
  ASSERT_TRUE(Eventually([&] { return a->BodyBytes() >= (4u << 20); }, 60s)) << a->BodyBytes();

  auto browser = TestBrowser::SignIn(gw.port());
  ASSERT_TRUE(browser);
  const std::string rid = browser->Request(agentID, [](gw::WebClientFrame& f) {
    auto* c = f.mutable_chat_command();
    c->set_type("chat.submit");
    auto* r = c->mutable_request();
    r->set_conversation_id("conv-slow");
    r->set_client_request_id("req-slow");
    r->set_message("hello");
  });
  std::optional<gw::WebServerFrame> answer = browser->Answer(rid, 20s);
  uploads.Stop();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->has_chat_accepted()) << answer->ShortDebugString();
}

}  // namespace
}  // namespace bellwick::e2e
