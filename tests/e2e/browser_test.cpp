// Browsers on "/ws/v2" against the real gateway: sign-in, local requests,
// pushed status events, the rate limit, the bound on concurrent requests,
// the idle time-out, and a stalled browser beside a live one. Agents are
// played by the test on "/ws/v2/agent".
//
// The WebSocket peer here is written on plain sockets so that a test can
// shrink its receive buffer, stop reading, leave pings unanswered or send
// many frames in one write.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <atomic>
#include <string>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "proto/v2/gateway_ws.pb.h"
#include "support/gateway_process.h"
#include "support/temp_dir.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;
namespace gw = ::bellwick::gateway::v2;
using Clock = std::chrono::steady_clock;

constexpr Millis kWait = 10s;

// ---- A WebSocket peer on a plain socket ------------------------------------------------

struct WsMessage {
  int opcode = 0;  // 1 text, 2 binary
  std::string data;
};

struct WsOptions {
  std::string path = "/ws/v2";
  int rcvbuf = 0;            // SO_RCVBUF before connecting; 0 leaves the default
  bool answerPings = true;   // answer WebSocket pings with pongs
};

class WsPeer {
 public:
  static std::unique_ptr<WsPeer> Connect(uint16_t port, WsOptions opt = {}) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return nullptr;
    if (opt.rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &opt.rcvbuf, sizeof(opt.rcvbuf));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return nullptr;
    }
    auto p = std::unique_ptr<WsPeer>(new WsPeer(fd, opt));
    const std::string req = "GET " + opt.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Protocol: bellwick.v2.pb\r\n\r\n";
    if (!p->WriteAll(req)) return nullptr;
    const auto deadline = Clock::now() + kWait;
    size_t end;
    while ((end = p->buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!p->Fill(deadline)) return nullptr;
    }
    p->response_ = p->buf_.substr(0, end);
    p->buf_.erase(0, end + 4);
    if (p->response_.rfind("HTTP/1.1 101", 0) != 0) return nullptr;
    return p;
  }

  ~WsPeer() { ::close(fd_); }

  const std::string& HandshakeResponse() const { return response_; }

  // One masked client frame.
  static std::string Frame(int opcode, std::string_view payload) {
    std::string f;
    f.push_back(static_cast<char>(0x80 | opcode));
    const uint64_t n = payload.size();
    if (n < 126) {
      f.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xFFFF) {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(n >> 8));
      f.push_back(static_cast<char>(n));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(n >> (8 * i)));
    }
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(reinterpret_cast<const char*>(mask), 4);
    const size_t at = f.size();
    f.append(payload);
    for (size_t i = 0; i < n; ++i) f[at + i] = static_cast<char>(f[at + i] ^ mask[i % 4]);
    return f;
  }

  bool SendBinary(std::string_view payload) { return WriteAll(Frame(2, payload)); }
  bool SendText(std::string_view payload) { return WriteAll(Frame(1, payload)); }
  bool WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next text or binary message; pings are answered on the way (unless
  // turned off). Nothing when the connection closed or the time ran out
  // (Closed() tells which).
  std::optional<WsMessage> Next(Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string partial;
    int partialOp = 0;
    for (;;) {
      while (buf_.size() < 2 || !HaveFrame()) {
        if (closed_ || !Fill(deadline)) return std::nullopt;
      }
      auto [op, fin, payload] = TakeFrame();
      switch (op) {
        case 0x9:
          ++pings_;
          if (answerPings_) WriteAll(Frame(0xA, payload));
          continue;
        case 0xA:
          continue;
        case 0x8:
          if (payload.size() >= 2)
            closeCode_ = static_cast<uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                               static_cast<unsigned char>(payload[1]));
          closeReason_ = payload.size() > 2 ? payload.substr(2) : "";
          closed_ = true;
          return std::nullopt;
        case 0x0:
          partial += payload;
          break;
        default:
          partialOp = op;
          partial = std::move(payload);
          break;
      }
      if (fin) return WsMessage{partialOp, std::move(partial)};
    }
  }

  // Reads until the peer ends the connection; false when it is still open at the deadline.
  bool WaitClosed(Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!closed_) {
      if (Clock::now() >= deadline) return false;
      Next(std::chrono::duration_cast<Millis>(deadline - Clock::now()));
    }
    return true;
  }

  bool Closed() const { return closed_; }
  std::optional<uint16_t> CloseCode() const { return closeCode_; }
  const std::string& CloseReason() const { return closeReason_; }
  int Pings() const { return pings_; }

 private:
  WsPeer(int fd, const WsOptions& opt) : fd_(fd), answerPings_(opt.answerPings) {}

  // Reads more bytes; false on the deadline, an error or the end of the stream.
  bool Fill(Clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      char tmp[64 * 1024];
      ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
      if (n <= 0) {
        closed_ = true;
        return false;
      }
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }

  // Header length and payload length of the frame at the front, when complete.
  bool Parse(size_t* header, uint64_t* len) const {
    if (buf_.size() < 2) return false;
    const auto b = [&](size_t i) { return static_cast<unsigned char>(buf_[i]); };
    uint64_t n = b(1) & 0x7F;
    size_t h = 2;
    if (n == 126) {
      if (buf_.size() < 4) return false;
      n = (uint64_t(b(2)) << 8) | b(3);
      h = 4;
    } else if (n == 127) {
      if (buf_.size() < 10) return false;
      n = 0;
      for (int i = 0; i < 8; ++i) n = (n << 8) | b(2 + i);
      h = 10;
    }
    *header = h;
    *len = n;
    return buf_.size() >= h + n;
  }
  bool HaveFrame() const {
    size_t h;
    uint64_t n;
    return Parse(&h, &n);
  }
  std::tuple<int, bool, std::string> TakeFrame() {
    size_t h;
    uint64_t n;
    Parse(&h, &n);
    const int op = buf_[0] & 0x0F;
    const bool fin = (buf_[0] & 0x80) != 0;
    std::string payload = buf_.substr(h, n);
    buf_.erase(0, h + n);
    return {op, fin, std::move(payload)};
  }

  int fd_;
  bool answerPings_;
  std::string buf_;
  std::string response_;
  bool closed_ = false;
  std::optional<uint16_t> closeCode_;
  std::string closeReason_;
  int pings_ = 0;
};

// ---- Browser and agent helpers -----------------------------------------------------------

std::string HelloFrame(std::string_view requestID, std::string_view token, uint32_t version = 2) {
  gw::WebClientFrame f;
  f.set_request_id(std::string(requestID));
  f.mutable_hello()->set_protocol_version(version);
  f.mutable_hello()->set_role(gw::CLIENT_ROLE_BROWSER);
  f.mutable_hello()->set_token(std::string(token));
  return f.SerializeAsString();
}

std::string StatusGetFrame(std::string_view requestID, std::string_view agentID) {
  gw::WebClientFrame f;
  f.set_request_id(std::string(requestID));
  f.set_agent_id(std::string(agentID));
  f.mutable_status_get();
  return f.SerializeAsString();
}

std::string PongFrame() {
  gw::WebClientFrame f;
  f.mutable_pong()->set_timestamp(1);
  return f.SerializeAsString();
}

class Browser {
 public:
  explicit Browser(std::unique_ptr<WsPeer> peer) : peer_(std::move(peer)) {}
  static std::unique_ptr<Browser> Open(uint16_t port, WsOptions opt = {}) {
    auto p = WsPeer::Connect(port, std::move(opt));
    if (!p) return nullptr;
    return std::make_unique<Browser>(std::move(p));
  }
  WsPeer& peer() { return *peer_; }

  bool Send(const std::string& frame) { return peer_->SendBinary(frame); }

  // The next frame that is not a heartbeat ping.
  std::optional<gw::WebServerFrame> Next(Millis timeout = kWait) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
      if (left <= Millis(0)) return std::nullopt;
      std::optional<WsMessage> m = peer_->Next(left);
      if (!m) return std::nullopt;
      if (m->opcode != 2) continue;
      gw::WebServerFrame f;
      if (!f.ParseFromString(m->data)) {
        ADD_FAILURE() << "a frame that does not decode";
        return std::nullopt;
      }
      if (f.has_ping()) continue;
      return f;
    }
  }

  // Frames until one matches; the others are skipped.
  std::optional<gw::WebServerFrame> WaitFor(const std::function<bool(const gw::WebServerFrame&)>& match,
                                            Millis timeout = kWait) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
      std::optional<gw::WebServerFrame> f = Next(left);
      if (!f) return std::nullopt;
      if (match(*f)) return f;
    }
  }

  // Signs in and returns the ServerHello frame.
  std::optional<gw::WebServerFrame> SignIn(std::string_view token = kTestGatewayToken,
                                           std::string_view requestID = "hello-1") {
    if (!Send(HelloFrame(requestID, token))) return std::nullopt;
    return WaitFor([](const gw::WebServerFrame& f) { return f.has_hello(); });
  }

 private:
  std::unique_ptr<WsPeer> peer_;
};

// An agent signed in with the gateway token.
std::unique_ptr<WsPeer> ConnectAgent(uint16_t port, const std::string& agentID, const std::string& version = "1.0.0",
                                     gw::ServerHello* answer = nullptr) {
  auto p = WsPeer::Connect(port, {.path = "/ws/v2/agent"});
  if (!p) return nullptr;
  gw::AgentClientFrame f;
  auto* h = f.mutable_hello();
  h->set_protocol_version(2);
  h->set_role(gw::CLIENT_ROLE_AGENT);
  h->set_token(kTestGatewayToken);
  h->set_agent_id(agentID);
  h->set_agent_version(version);
  h->add_capabilities("CHAT_INGRESS_V1");
  if (!p->SendBinary(f.SerializeAsString())) return nullptr;
  for (;;) {
    std::optional<WsMessage> m = p->Next(kWait);
    if (!m) return nullptr;
    gw::AgentServerFrame s;
    if (m->opcode != 2 || !s.ParseFromString(m->data) || !s.has_hello()) continue;
    if (!s.hello().ok()) return nullptr;
    if (answer) *answer = s.hello();
    return p;
  }
}

bool IsStatusOf(const gw::WebServerFrame& f, std::string_view agent, bool online) {
  return f.has_status() && f.request_id().empty() && f.agent_id() == agent && f.status().online() == online;
}

bool IsLocalError(const gw::WebServerFrame& f, std::string_view requestID, std::string_view message) {
  return f.has_local_error() && f.request_id() == requestID && f.local_error().message() == message &&
         f.agent_id().empty() && f.local_error().code() == 0;
}

class BrowserTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> args = {}, std::string db = {}) {
    auto g = GatewayProcess::Start({.agent_db = std::move(db), .args = std::move(args)});
    ASSERT_TRUE(g.ok()) << g.error().Message();
    gw_ = std::move(*g);
  }
  uint16_t port() const { return gw_->port(); }
  std::unique_ptr<GatewayProcess> gw_;
};

// ---- Sign-in ------------------------------------------------------------------------------

TEST_F(BrowserTest, SignInAnswersServerHelloAndASecondHelloIsRefused) {
  Start();
  auto b = Browser::Open(port());
  ASSERT_TRUE(b);
  EXPECT_NE(b->peer().HandshakeResponse().find("Sec-WebSocket-Protocol: bellwick.v2.pb"), std::string::npos)
      << b->peer().HandshakeResponse();
  const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  std::optional<gw::WebServerFrame> h = b->SignIn(kTestGatewayToken, "r-hello-7");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->request_id(), "r-hello-7");
  EXPECT_EQ(h->agent_id(), "");
  EXPECT_TRUE(h->hello().ok());
  EXPECT_EQ(h->hello().message(), "");
  EXPECT_EQ(h->hello().session_id(), "");
  EXPECT_EQ(h->hello().max_message_bytes(), 4194304u);
  EXPECT_EQ(h->hello().heartbeat_period_seconds(), 15u);
  ASSERT_EQ(h->hello().capabilities_size(), 1);
  EXPECT_EQ(h->hello().capabilities(0), "CHAT_INGRESS_V1");
  EXPECT_GE(h->hello().server_time(), before);
  EXPECT_LE(h->hello().server_time(), before + 60);

  // A second hello is answered, with its request id as sent, and the connection stays.
  ASSERT_TRUE(b->Send(HelloFrame(" again ", kTestGatewayToken)));
  auto again = b->Next();
  ASSERT_TRUE(again);
  EXPECT_TRUE(IsLocalError(*again, " again ", "already authenticated")) << again->DebugString();
  // A text message is skipped; a frame without payload is answered.
  ASSERT_TRUE(b->peer().SendText("ignored"));
  gw::WebClientFrame empty;
  empty.set_request_id("e-1");
  ASSERT_TRUE(b->Send(empty.SerializeAsString()));
  auto e = b->Next();
  ASSERT_TRUE(e);
  EXPECT_TRUE(IsLocalError(*e, "e-1", "frame payload is required")) << e->DebugString();
  ASSERT_TRUE(b->Send(StatusGetFrame("s-1", "nobody")));
  auto st = b->Next();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->has_status()) << st->DebugString();
}

TEST_F(BrowserTest, RefusedHelloIsAnsweredThenClosedWith4401) {
  Start();
  struct Case {
    const char* name;
    std::string frame;
    std::string want;
  };
  gw::WebClientFrame statusFirst;
  statusFirst.set_request_id("x-1");
  statusFirst.mutable_status_get();
  const std::vector<Case> cases = {
      {"wrong token", HelloFrame("x-1", "not-the-token"), "unauthorized"},
      {"no token", HelloFrame("x-1", ""), "unauthorized"},
      {"protocol 3", HelloFrame("x-1", kTestGatewayToken, 3), "unsupported protocol version"},
      {"status_get first", statusFirst.SerializeAsString(), "hello frame is required"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto b = Browser::Open(port());
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->Send(tc.frame));
    auto h = b->Next();
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->has_hello());
    EXPECT_FALSE(h->hello().ok());
    EXPECT_EQ(h->hello().message(), tc.want);
    EXPECT_EQ(h->request_id(), "x-1");
    EXPECT_EQ(h->hello().session_id(), "");
    EXPECT_EQ(h->hello().max_message_bytes(), 4194304u);
    EXPECT_EQ(h->hello().capabilities_size(), 1);
    ASSERT_TRUE(b->peer().WaitClosed(kWait));
    EXPECT_EQ(b->peer().CloseCode(), 4401);
    EXPECT_EQ(b->peer().CloseReason(), "unauthorized");
  }
}

// ---- Local requests ------------------------------------------------------------------------

TEST_F(BrowserTest, AgentListMergesRegistryWithLiveStatusAndStatusGetAnswers) {
  TempDir dir;
  const std::string db = dir.path() + "/gateway.db";
  // A first gateway registers three agents (a gateway-token sign-in registers
  // the id); the second starts with them registered but unknown.
  Start({}, db);
  for (const char* id : {"zeta", "Alpha", "beta"}) ASSERT_TRUE(ConnectAgent(port(), id)) << id;
  ASSERT_TRUE(gw_->Stop(SIGTERM, kWait));
  gw_.reset();
  Start({}, db);

  gw::ServerHello agentHello;
  auto agent = ConnectAgent(port(), "zeta", "3.1.4", &agentHello);
  ASSERT_TRUE(agent);
  auto b = Browser::Open(port());
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->SignIn());

  gw::WebClientFrame list;
  list.set_request_id("  list-1 ");
  list.mutable_agent_list();
  ASSERT_TRUE(b->Send(list.SerializeAsString()));
  auto l = b->WaitFor([](const gw::WebServerFrame& f) { return f.has_agent_list(); });
  ASSERT_TRUE(l);
  EXPECT_EQ(l->request_id(), "list-1");
  EXPECT_EQ(l->agent_id(), "");
  ASSERT_EQ(l->agent_list().agents_size(), 3);
  const auto& a = l->agent_list().agents();
  EXPECT_EQ(a[0].agent_id(), "Alpha");  // byte order: upper case first
  EXPECT_EQ(a[1].agent_id(), "beta");
  EXPECT_EQ(a[2].agent_id(), "zeta");
  for (int i : {0, 1}) {
    EXPECT_FALSE(a[i].online());
    EXPECT_EQ(a[i].session_id(), "");
    EXPECT_EQ(a[i].name(), "");  // registered by sign-in, never named
  }
  EXPECT_TRUE(a[2].online());
  EXPECT_EQ(a[2].agent_version(), "3.1.4");
  EXPECT_EQ(a[2].session_id(), agentHello.session_id());

  struct Case {
    std::string requestID, agentID;
    std::string wantRequestID;
    bool error;
    std::string wantAgent;
    bool online;
  };
  const std::vector<Case> cases = {
      {" s-1 ", " zeta ", "s-1", false, "zeta", true},
      {"s-2", "nobody", "s-2", false, "", false},
      {" s-3", "   ", "s-3", true, "", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.requestID);
    ASSERT_TRUE(b->Send(StatusGetFrame(tc.requestID, tc.agentID)));
    auto f = b->WaitFor([&](const gw::WebServerFrame& f) { return f.request_id() == tc.wantRequestID; });
    ASSERT_TRUE(f);
    if (tc.error) {
      EXPECT_TRUE(IsLocalError(*f, tc.wantRequestID, "agent_id is required")) << f->DebugString();
      continue;
    }
    ASSERT_TRUE(f->has_status()) << f->DebugString();
    EXPECT_EQ(f->agent_id(), tc.wantAgent);
    EXPECT_EQ(f->status().agent_id(), tc.wantAgent);
    EXPECT_EQ(f->status().online(), tc.online);
    EXPECT_EQ(f->status().name(), "");
  }

  gw::WebClientFrame acts;
  acts.set_request_id("acts-1");
  acts.mutable_chat_activities();
  ASSERT_TRUE(b->Send(acts.SerializeAsString()));
  auto c = b->WaitFor([](const gw::WebServerFrame& f) { return f.has_chat_activities(); });
  ASSERT_TRUE(c);
  EXPECT_EQ(c->request_id(), "acts-1");
  EXPECT_EQ(c->chat_activities().running_conversations_size(), 0);
}

// ---- Pushed status ------------------------------------------------------------------------

TEST_F(BrowserTest, StatusIsReplayedAtHelloAndAnAgentGoingOfflineIsPushed) {
  Start();
  auto first = ConnectAgent(port(), "agent-a");
  ASSERT_TRUE(first);
  auto b = Browser::Open(port());
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->SignIn());
  // The replay: the online agent's status after the hello.
  auto replayed = b->Next();
  ASSERT_TRUE(replayed);
  EXPECT_TRUE(IsStatusOf(*replayed, "agent-a", true)) << replayed->DebugString();

  gw::ServerHello h;
  auto second = ConnectAgent(port(), "agent-b", "2.0.0", &h);
  ASSERT_TRUE(second);
  auto online = b->WaitFor([](const gw::WebServerFrame& f) { return IsStatusOf(f, "agent-b", true); });
  ASSERT_TRUE(online);
  EXPECT_EQ(online->status().session_id(), h.session_id());
  EXPECT_EQ(online->status().agent_version(), "2.0.0");

  second.reset();  // the agent's socket closes
  auto offline = b->WaitFor([](const gw::WebServerFrame& f) { return IsStatusOf(f, "agent-b", false); });
  ASSERT_TRUE(offline);
  // Offline keeps the identity of the last sign-in.
  EXPECT_EQ(offline->status().session_id(), h.session_id());
  EXPECT_EQ(offline->status().connected_since(), 0);
  EXPECT_FALSE(offline->status().agent_ready());
}

// ---- What ends a connection -----------------------------------------------------------------

TEST_F(BrowserTest, FramesBeyondTheRateLimitAreRefusedAndTheThirdRefusalInARowEnds) {
  Start();
  auto b = Browser::Open(port());
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->SignIn());
  // Far more frames than the burst of 200, in one write. Tokens refill at
  // 100 per second while the gateway works through them, so the exact frame
  // that is refused first depends on its speed; but a refused frame consumes
  // nothing, and three refusals in a row end the connection without a reply.
  // Answers still queued when it ends are dropped with it, so the last
  // refusals' answers may not arrive.
  std::string burst;
  gw::WebClientFrame pong;
  for (int i = 1; i <= 1000; ++i) {
    pong.set_request_id("p-" + std::to_string(i));
    pong.mutable_pong()->set_timestamp(i);
    burst += WsPeer::Frame(2, pong.SerializeAsString());
  }
  ASSERT_TRUE(b->peer().WriteAll(burst));
  std::vector<int> refused;
  while (auto f = b->Next()) {
    if (f->has_local_error() && f->local_error().message() == "too many requests")
      refused.push_back(std::stoi(f->request_id().substr(2)));
  }
  EXPECT_TRUE(b->peer().Closed());
  for (int id : refused) {
    EXPECT_GT(id, 200);   // the burst itself is taken
    EXPECT_LT(id, 1000);  // it ended before the last frame
  }
}

TEST_F(BrowserTest, UndecodableOrOversizedMessagesEndTheConnection) {
  Start();
  struct Case {
    const char* name;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not a frame", std::string("\xff\xff\xff\xff", 4)},
      {"over 4 MiB", std::string((4 << 20) + 1, '\0')},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto b = Browser::Open(port());
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->SignIn());
    b->Send(tc.message);
    EXPECT_TRUE(b->peer().WaitClosed(kWait));
  }
}

TEST_F(BrowserTest, SeventeenthConcurrentRequestIsRefused) {
  // Two online agents whose status frames are 4 MiB each: a browser that
  // reads nothing gets the first stuck in the socket and the second in its
  // one-frame data lane during the replay, so every later answer waits for
  // room and holds its request slot.
  Start({"-websocket-write-queue-size=1", "-websocket-write-timeout=30s"});
  const std::string big(4 << 20, 'v');
  auto a1 = ConnectAgent(port(), "big-1", big);
  auto a2 = ConnectAgent(port(), "big-2", big);
  ASSERT_TRUE(a1 && a2);
  auto b = Browser::Open(port(), {.rcvbuf = 65536});
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->Send(HelloFrame("h", kTestGatewayToken)));
  std::string burst;
  for (int i = 1; i <= 17; ++i) burst += WsPeer::Frame(2, StatusGetFrame("q-" + std::to_string(i), "nobody"));
  ASSERT_TRUE(b->peer().WriteAll(burst));

  std::vector<std::string> answered, refused;
  while (answered.size() + refused.size() < 17) {
    auto f = b->Next(30s);
    ASSERT_TRUE(f) << "answered " << answered.size() << ", refused " << refused.size();
    if (f->request_id().rfind("q-", 0) != 0) continue;
    if (f->has_status()) {
      answered.push_back(f->request_id());
    } else {
      ASSERT_TRUE(IsLocalError(*f, f->request_id(), "too many concurrent requests")) << f->DebugString();
      refused.push_back(f->request_id());
    }
  }
  EXPECT_EQ(answered.size(), 16u);
  EXPECT_EQ(refused, std::vector<std::string>{"q-17"});
}

TEST_F(BrowserTest, SilentBrowserIsClosedAfterTheIdleTimeout) {
  // Heartbeat every 100 ms, grace 50 ms: idle after 350 ms.
  Start({"-websocket-heartbeat-period=100ms", "-websocket-heartbeat-grace=50ms"});
  const Millis idle = 350ms;

  auto answering = Browser::Open(port());  // answers WebSocket pings, sends no frame
  auto silent = Browser::Open(port(), {.answerPings = false});
  auto noHello = Browser::Open(port());
  ASSERT_TRUE(answering && silent && noHello);
  ASSERT_TRUE(answering->SignIn());
  // Its reader answers every ping from here on, until told how long to go on.
  std::atomic<Clock::rep> readUntil{Clock::time_point::max().time_since_epoch().count()};
  std::thread reader([&] {
    while (Clock::now().time_since_epoch().count() < readUntil.load() && !answering->peer().Closed())
      answering->peer().Next(20ms);
  });
  const auto before = Clock::now();
  ASSERT_TRUE(silent->SignIn());

  EXPECT_TRUE(noHello->peer().WaitClosed(kWait));
  ASSERT_TRUE(silent->peer().WaitClosed(kWait));
  EXPECT_GE(Clock::now() - before, idle);
  EXPECT_GE(silent->peer().Pings(), 1);

  // The one that answers pings is still served, well past the idle time-out.
  readUntil = (Clock::now() + 3 * idle).time_since_epoch().count();
  reader.join();
  ASSERT_FALSE(answering->peer().Closed());
  ASSERT_TRUE(answering->Send(StatusGetFrame("alive", "nobody")));
  auto f = answering->WaitFor([](const gw::WebServerFrame& f) { return f.request_id() == "alive"; });
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->has_status());
}

TEST_F(BrowserTest, StalledBrowserNeverDelaysALiveOneOrTheAgent) {
  Start();
  auto stalled = Browser::Open(port(), {.rcvbuf = 65536});
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(stalled->Send(HelloFrame("h", kTestGatewayToken)));  // and never reads again
  auto live = Browser::Open(port());
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->SignIn());

  // Every sign-in of the agent broadcasts a 1 MiB status: the stalled
  // browser's socket and lane fill up while the live one keeps receiving.
  const std::string version(1 << 20, 'v');
  std::unique_ptr<WsPeer> agent;
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const auto start = Clock::now();
    gw::ServerHello h;
    agent = ConnectAgent(port(), "agent-s", version, &h);
    ASSERT_TRUE(agent);
    auto st = live->WaitFor(
        [&](const gw::WebServerFrame& f) { return IsStatusOf(f, "agent-s", true) && f.status().session_id() == h.session_id(); },
        5s);
    ASSERT_TRUE(st);
    EXPECT_LT(Clock::now() - start, 5s);
  }
  EXPECT_FALSE(live->peer().Closed());
}

}  // namespace
}  // namespace bellwick::e2e
