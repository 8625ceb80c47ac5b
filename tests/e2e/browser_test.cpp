// Browsers on "/ws/v2" against the real gateway: sign-in, local requests,
// pushed status events, the rate limit, the bound on concurrent requests,
// the idle time-out, and a stalled browser beside a live one. Agents are
// played by the test on "/ws/v2/agent".
//
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "proto/v2/gateway_ws.pb.h"
#include "support/gateway_process.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;
namespace gw = ::bellwick::gateway::v2;
using Clock = std::chrono::steady_clock;

constexpr Millis kWait = 10s;

// ---- Browser and agent helpers -----------------------------------------------------------

std::string HelloFrame(std::string_view requestID, std::string_view token, uint32_t version = 2) {
  return BrowserHello(requestID, token, version).SerializeAsString();
}

std::string StatusGetFrame(std::string_view requestID, std::string_view agentID) {
  gw::WebClientFrame f;
  f.set_request_id(std::string(requestID));
  f.set_agent_id(std::string(agentID));
  f.mutable_status_get();
  return f.SerializeAsString();
}

// A browser that has not signed in yet.
std::unique_ptr<TestBrowser> Open(uint16_t port, BrowserOptions opt = {}) {
  auto b = TestBrowser::Connect(port, std::move(opt));
  if (!b) {
    ADD_FAILURE() << b.error().Message();
    return nullptr;
  }
  return std::move(*b);
}

// An agent signed in with the gateway token.
std::unique_ptr<TestAgent> ConnectAgent(uint16_t port, const std::string& agentID,
                                        const std::string& version = "1.0.0",
                                        gw::ServerHello* answer = nullptr) {
  return TestAgent::SignIn(port, {.id = agentID, .version = version}, answer);
}

bool IsStatusOf(const gw::WebServerFrame& f, std::string_view agent, bool online) {
  return f.has_status() && f.request_id().empty() && f.agent_id() == agent &&
         f.status().online() == online;
}

// Makes the status of a signed-in agent `bytes` larger: the agent reports a
// runtime whose worker id is that long (a hello must stay small, the status
// browsers receive need not). Waits until `watcher` has seen the new status.
bool GrowStatus(TestAgent& agent, TestBrowser& watcher, size_t bytes) {
  gw::AgentEnvelope env;
  env.set_request_id("runtime-report");
  gw::RuntimeStatusEvent* rs = env.mutable_runtime_status();
  rs->set_worker_id(std::string(bytes, 'w'));
  rs->set_state("ready");
  if (!agent.SendEnvelope(env)) return false;
  const std::string id = agent.options().id;
  return watcher
      .WaitFor([&](const gw::WebServerFrame& f) {
        return IsStatusOf(f, id, true) && f.status().runtime_worker_id().size() == bytes;
      })
      .has_value();
}

bool IsLocalError(const gw::WebServerFrame& f, std::string_view requestID,
                  std::string_view message) {
  return f.has_local_error() && f.request_id() == requestID &&
         f.local_error().message() == message && f.agent_id().empty() &&
         f.local_error().code() == 0;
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
  auto b = Open(port());
  ASSERT_TRUE(b);
  EXPECT_NE(b->peer().HandshakeResponse().find("Sec-WebSocket-Protocol: bellwick.v2.pb"),
            std::string::npos)
      << b->peer().HandshakeResponse();
  const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  std::optional<gw::WebServerFrame> h = b->Hello(kTestGatewayToken, "r-hello-7");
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
  ASSERT_TRUE(b->SendBytes(HelloFrame(" again ", kTestGatewayToken)));
  auto again = b->Next();
  ASSERT_TRUE(again);
  EXPECT_TRUE(IsLocalError(*again, " again ", "already authenticated")) << again->DebugString();
  // A text message is skipped; a frame without payload is answered.
  ASSERT_TRUE(b->peer().SendText("ignored"));
  gw::WebClientFrame empty;
  empty.set_request_id("e-1");
  ASSERT_TRUE(b->SendBytes(empty.SerializeAsString()));
  auto e = b->Next();
  ASSERT_TRUE(e);
  EXPECT_TRUE(IsLocalError(*e, "e-1", "frame payload is required")) << e->DebugString();
  ASSERT_TRUE(b->SendBytes(StatusGetFrame("s-1", "nobody")));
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
    auto b = Open(port());
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->SendBytes(tc.frame));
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
  auto b = Open(port());
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->Hello());

  gw::WebClientFrame list;
  list.set_request_id("  list-1 ");
  list.mutable_agent_list();
  ASSERT_TRUE(b->SendBytes(list.SerializeAsString()));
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
    ASSERT_TRUE(b->SendBytes(StatusGetFrame(tc.requestID, tc.agentID)));
    auto f =
        b->WaitFor([&](const gw::WebServerFrame& f) { return f.request_id() == tc.wantRequestID; });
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
  ASSERT_TRUE(b->SendBytes(acts.SerializeAsString()));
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
  auto b = Open(port());
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->Hello());
  // The replay: the online agent's status after the hello.
  auto replayed = b->Next();
  ASSERT_TRUE(replayed);
  EXPECT_TRUE(IsStatusOf(*replayed, "agent-a", true)) << replayed->DebugString();

  gw::ServerHello h;
  auto second = ConnectAgent(port(), "agent-b", "2.0.0", &h);
  ASSERT_TRUE(second);
  auto online =
      b->WaitFor([](const gw::WebServerFrame& f) { return IsStatusOf(f, "agent-b", true); });
  ASSERT_TRUE(online);
  EXPECT_EQ(online->status().session_id(), h.session_id());
  EXPECT_EQ(online->status().agent_version(), "2.0.0");

  second.reset();  // the agent's socket closes
  auto offline =
      b->WaitFor([](const gw::WebServerFrame& f) { return IsStatusOf(f, "agent-b", false); });
  ASSERT_TRUE(offline);
  // Offline keeps the identity of the last sign-in.
  EXPECT_EQ(offline->status().session_id(), h.session_id());
  EXPECT_EQ(offline->status().connected_since(), 0);
  EXPECT_FALSE(offline->status().agent_ready());
}

// ---- What ends a connection -----------------------------------------------------------------

TEST_F(BrowserTest, FramesBeyondTheRateLimitAreRefusedAndTheThirdRefusalInARowEnds) {
  Start();
  auto b = Open(port());
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->Hello());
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
    auto b = Open(port());
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->Hello());
    b->SendBytes(tc.message);
    EXPECT_TRUE(b->peer().WaitClosed(kWait));
  }
}

TEST_F(BrowserTest, SeventeenthConcurrentRequestIsRefused) {
  // An online agent whose status frame is 7 MiB: a browser that reads
  // nothing has the writer stuck on it during the replay (more than the
  // socket buffers hold, less than the data lane's 8 MiB), and the replay's
  // last frame, the agent's tunnel state, then fills the one-frame data
  // lane, so every later answer waits for room and holds its request slot.
  Start({"-websocket-write-queue-size=1", "-websocket-write-timeout=30s"});
  auto watcher = TestBrowser::SignIn(port());
  ASSERT_TRUE(watcher);
  auto a1 = ConnectAgent(port(), "big-1");
  ASSERT_TRUE(a1);
  ASSERT_TRUE(GrowStatus(*a1, *watcher, 7 << 20));
  auto b = Open(port(), {.background = false, .peer = {.rcvbuf = 65536}});
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->SendBytes(HelloFrame("h", kTestGatewayToken)));
  std::string burst;
  for (int i = 1; i <= 17; ++i)
    burst += WsPeer::Frame(2, StatusGetFrame("q-" + std::to_string(i), "nobody"));
  ASSERT_TRUE(b->peer().WriteAll(burst));

  std::vector<std::string> answered, refused;
  while (answered.size() + refused.size() < 17) {
    auto f = b->Next(30s);
    ASSERT_TRUE(f) << "answered " << answered.size() << ", refused " << refused.size();
    if (f->request_id().rfind("q-", 0) != 0) continue;
    if (f->has_status()) {
      answered.push_back(f->request_id());
    } else {
      ASSERT_TRUE(IsLocalError(*f, f->request_id(), "too many concurrent requests"))
          << f->DebugString();
      refused.push_back(f->request_id());
    }
  }
  EXPECT_EQ(answered.size(), 16u);
  EXPECT_EQ(refused, std::vector<std::string>{"q-17"});
}

TEST_F(BrowserTest, SilentBrowserIsClosedAfterTheIdleTimeout) {
  // Heartbeat every 200 ms, grace 100 ms: idle after 700 ms.
  Start({"-websocket-heartbeat-period=200ms", "-websocket-heartbeat-grace=100ms"});
  const Millis idle = 700ms;

  // Each signs in right after connecting: a hello that comes later than the
  // idle time-out is too late.
  auto answering =
      Open(port());  // answers WebSocket pings (read in the background), sends no frame
  ASSERT_TRUE(answering);
  ASSERT_TRUE(answering->Hello()) << gw_->process().Stderr();
  auto silent = Open(port(), {.peer = {.answer_pings = false}});
  ASSERT_TRUE(silent);
  const auto before = Clock::now();
  ASSERT_TRUE(silent->Hello());
  auto noHello = Open(port());
  ASSERT_TRUE(noHello);

  EXPECT_TRUE(noHello->peer().WaitClosed(kWait));
  ASSERT_TRUE(silent->peer().WaitClosed(kWait));
  EXPECT_GE(Clock::now() - before, idle);
  EXPECT_GE(silent->peer().Pings(), 1);

  // The one that answers pings is still served, well past the idle time-out:
  // twelve more heartbeats (over three idle time-outs) while it stays open.
  const int seen = answering->peer().Pings();
  ASSERT_TRUE(Eventually(
      [&] { return answering->peer().Pings() >= seen + 12 || answering->peer().Closed(); }));
  ASSERT_FALSE(answering->peer().Closed());
  ASSERT_TRUE(answering->SendBytes(StatusGetFrame("alive", "nobody")));
  auto f =
      answering->WaitFor([](const gw::WebServerFrame& f) { return f.request_id() == "alive"; });
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->has_status());
}

TEST_F(BrowserTest, StalledBrowserNeverDelaysALiveOneOrTheAgent) {
  Start();
  auto stalled = Open(port(), {.background = false, .peer = {.rcvbuf = 65536}});
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(stalled->SendBytes(HelloFrame("h", kTestGatewayToken)));  // and never reads again
  auto live = Open(port());
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->Hello());

  // Every sign-in of the agent is followed by a 1 MiB status (its runtime
  // report): the stalled browser's socket and lane fill up while the live
  // one keeps receiving.
  const size_t big = 1 << 20;
  std::unique_ptr<TestAgent> agent;
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const auto start = Clock::now();
    gw::ServerHello h;
    agent = ConnectAgent(port(), "agent-s", "1.0.0", &h);
    ASSERT_TRUE(agent);
    gw::AgentEnvelope env;
    env.set_request_id("runtime-report");
    env.mutable_runtime_status()->set_worker_id(std::string(big, 'w'));
    env.mutable_runtime_status()->set_state("ready");
    ASSERT_TRUE(agent->SendEnvelope(env));
    auto st = live->WaitFor(
        [&](const gw::WebServerFrame& f) {
          return IsStatusOf(f, "agent-s", true) && f.status().session_id() == h.session_id() &&
                 f.status().runtime_worker_id().size() == big;
        },
        5s);
    ASSERT_TRUE(st);
    EXPECT_LT(Clock::now() - start, 5s);
  }
  EXPECT_FALSE(live->peer().Closed());
}

}  // namespace
}  // namespace bellwick::e2e
