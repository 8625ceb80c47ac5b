// The agent endpoint over real WebSockets on 127.0.0.1: handshake and
// refusals, heartbeat and staleness, replacement, overflow, writes and
// replies, and the counters after every way a connection ends.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "observability/log_capture.h"
#include "observability/proto_usage.h"
#include "protocol/pbws/hello.h"
#include "protocol/pbws/internal/test_agent.h"
#include "protocol/pbws/internal/test_gateway.h"
#include "protocol/pbws/server.h"
#include "rt/select.h"

namespace bellwick::pbws {
namespace {

using namespace std::chrono_literals;
namespace gw = ::bellwick::gateway::v2;
using testing::AgentDialOptions;
using testing::AgentHello;
using testing::kGatewayToken;
using testing::StartTask;
using testing::TestAgent;
using testing::TestGateway;
using testing::WaitFor;

// The gauge belongs to the whole process, so tests take its value first and compare against that
// baseline. serveAgent raises it only after the handshake has returned, so just after a sign-in it
// may still be one short.
int64_t Active() { return observability::Usage().v2_agent_active.load(); }

// Overwrites opts.port with the gateway's port, so a caller sets only the other options. A failed
// dial is recorded as a test failure and gives null.
std::unique_ptr<TestAgent> Dial(TestGateway& g, AgentDialOptions opts = {}) {
  opts.port = g.port();
  auto a = TestAgent::Dial(g.pool(), std::move(opts));
  EXPECT_TRUE(a.ok()) << a.error().Message();
  return a ? std::move(*a) : nullptr;
}

// Signs in with the gateway token; the connection is then running.
std::unique_ptr<TestAgent> SignIn(TestGateway& g, const std::string& id,
                                  gw::ServerHello* out = nullptr) {
  // A null result means that the dial failed or that no ServerHello arrived. A refusing
  // ServerHello is recorded as a failure too, but the connection is still returned and `out` still
  // filled.
  auto a = Dial(g);
  if (!a) return nullptr;
  rt::Result<gw::ServerHello> h = a->Hello(AgentHello(id, kGatewayToken));
  EXPECT_TRUE(h.ok()) << h.error().Message();
  if (!h) return nullptr;
  EXPECT_TRUE(h->ok()) << h->message();
  if (out) *out = *h;
  return a;
}

// Waits for a status of `id` with the given online state on `sub`.
bool WaitStatus(session::Subscription<session::Status>& sub, const std::string& id, bool online) {
  // One deadline covers the whole search: statuses of other agents, or with the other online
  // state, are dropped, and the next receive waits only for what is left of the 10 seconds.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= 0s) return false;
    auto r = sub.Queue->RecvBlocking(left);
    if (!r.ok()) return false;
    if (r.item->AgentID == id && r.item->Event.Online == online) return true;
  }
}

// With a period of one hour no second heartbeat can fall into the test, so the ping seen below can
// only be the one the heartbeat loop queues before its first wait.
TEST(AgentSignIn, GatewayTokenGivesTheExactServerHelloAndAPingAtOnce) {
  TestGateway g([](ServerSettings& c) { c.HeartbeatPeriod = 1h; });
  const int64_t connects = observability::Usage().v2_agent_connects_total.load();
  const int64_t active = Active();
  // Taken in whole seconds before the dial, so that the server's time can be equal to it but not
  // smaller.
  const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  gw::ServerHello h;
  // The padding checks the trim in the handshake: the session is registered under the trimmed id,
  // the one the lookups below use.
  auto a = SignIn(g, " agent-any-id ", &h);
  ASSERT_TRUE(a);
  // The shape of a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      h.session_id(),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << h.session_id();
  EXPECT_EQ(h.message(), "");
  // The expected 15 stands although this gateway's period is set to one hour, so the announced
  // figure does not follow that setting.
  EXPECT_EQ(h.heartbeat_period_seconds(), 15u);
  // 64 MiB (64 * 1024 * 1024). The handshake announces readLimit(), the same value it then sets as
  // the socket's read limit.
  EXPECT_EQ(h.max_message_bytes(), 67108864u);
  ASSERT_EQ(h.capabilities_size(), 1);
  EXPECT_EQ(h.capabilities(0), "CHAT_INGRESS_V1");
  EXPECT_GE(h.server_time(), before);

  // The first ping envelope follows the answer without waiting for a period.
  rt::Result<gw::AgentServerFrame> ping = a->Recv(5s);
  ASSERT_TRUE(ping.ok()) << ping.error().Message();
  ASSERT_TRUE(ping->has_envelope() && ping->envelope().has_ping());
  EXPECT_EQ(ping->envelope().request_id().rfind("ping-", 0), 0u);
  // "ping-" has 5 characters and the UUID 36: 32 hex digits and 4 hyphens.
  EXPECT_EQ(ping->envelope().request_id().size(), 5u + 36u);
  // Both fields come from one reading of the clock in sendAgentHeartbeat, so they are equal even
  // across a change of second.
  EXPECT_EQ(ping->envelope().timestamp(), ping->envelope().ping().timestamp());

  EXPECT_TRUE(g.sm()->IsOnline("agent-any-id"));
  session::Status st = g.sm()->Status("agent-any-id");
  EXPECT_EQ(st.SessionID, h.session_id());
  EXPECT_EQ(st.AgentVersion, "9.9.9");
  EXPECT_EQ(st.RuntimeState, "");  // announced CHAT_INGRESS_V1, no runtime report yet
  // No wait is needed here: the ping received above was written by the writer, which serveAgent
  // starts only after raising both counters.
  EXPECT_EQ(observability::Usage().v2_agent_connects_total.load(), connects + 1);
  EXPECT_EQ(Active(), active + 1);
  EXPECT_EQ(g.server()->AgentConnections(), 1);

  // An agent that does not announce the capability is served too, on the
  // legacy chat path.
  auto old = Dial(g);
  // The empty last argument leaves the capability list of the hello empty; the sign-in itself must
  // not depend on it.
  rt::Result<gw::ServerHello> oh = old->Hello(AgentHello("agent-old", kGatewayToken, {}));
  ASSERT_TRUE(oh.ok());
  EXPECT_TRUE(oh->ok());
  EXPECT_EQ(g.sm()->Status("agent-old").RuntimeState, "protocol_incompatible");
  EXPECT_FALSE(g.sm()->ChatIngressV1Ready("agent-old"));
  EXPECT_TRUE(g.sm()->ChatIngressV1Ready("agent-any-id"));
  old->Abort();

  a->Abort();  // the agent goes away
  EXPECT_TRUE(WaitFor([&] { return !g.sm()->IsOnline("agent-any-id"); }));
  // The agent's abort is noticed by the server's pending read, and the release then runs on the
  // server's own loop, so the gauge and the slot count are waited for rather than read once.
  EXPECT_TRUE(WaitFor([&] { return Active() == active && g.server()->AgentConnections() == 0; }));
}

TEST(AgentSignIn, PerAgentTokenAndItsReissue) {
  TestGateway g;
  const std::string id = "agent-0b1f6a9e-2c3d-4e5f-8a9b-0c1d2e3f4a5b";
  // The token is bound to this one id. The cases below present it first with its own id, then with
  // another id, then after a new issue for the same id.
  rt::Result<std::string> token = g.store()->Issue(id, "Desk");
  ASSERT_TRUE(token) << token.error().Message();

  auto a = Dial(g);
  rt::Result<gw::ServerHello> h = a->Hello(AgentHello(id, *token));
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(h->ok()) << h->message();
  EXPECT_TRUE(g.sm()->IsOnline(id));

  // Another agent's token does not open this id.
  auto b = Dial(g);
  rt::Result<gw::ServerHello> hb =
      b->Hello(AgentHello("agent-1b1f6a9e-2c3d-4e5f-8a9b-0c1d2e3f4a5b", *token));
  ASSERT_TRUE(hb.ok());
  EXPECT_FALSE(hb->ok());
  EXPECT_EQ(hb->message(), "unauthorized");
  // The result has two layers: the outer one says whether the end was seen at all, the inner one
  // holds the close frame, or nothing when the socket was cut without one.
  auto end = b->WaitEnd();
  ASSERT_TRUE(end.ok());
  ASSERT_TRUE(end->has_value());
  EXPECT_EQ((*end)->code, 4401);
  EXPECT_EQ((*end)->reason, "unauthorized");

  // A re-issued token ends the old credential: the old token is refused.
  ASSERT_TRUE(g.store()->Issue(id, "Desk"));
  auto c = Dial(g);
  // `token` still holds the value of the first issue, since the result of the second was only
  // checked and not kept.
  rt::Result<gw::ServerHello> hc = c->Hello(AgentHello(id, *token));
  ASSERT_TRUE(hc.ok());
  EXPECT_EQ(hc->message(), "unauthorized");
}

// Table of hellos that must be refused. The refusal text differs from case to case, while the
// close code and reason are the same for all of them, because the handshake ends these refusals
// with refusalClose::kUnauthorized.
TEST(AgentSignIn, RefusalsCarryTheirTextAndClose4401) {
  TestGateway g;
  struct Case {
    const char* name;
    gw::AgentClientFrame frame;
    std::string want;
  };
  std::vector<Case> cases;
  auto hello = [](gw::ClientHello h) {
    gw::AgentClientFrame f;
    *f.mutable_hello() = std::move(h);
    return f;
  };
  {
    // Before each further change `h` is set again to a fresh hello with the right token, so that a
    // case has exactly one thing wrong and its text can only come from that.
    gw::ClientHello h = AgentHello("agent-x", "wrong-token");
    cases.push_back({"wrong token", hello(h), "unauthorized"});
    h = AgentHello("agent-x", kGatewayToken);
    h.set_protocol_version(1);
    cases.push_back({"protocol 1", hello(h), "unsupported protocol version"});
    h = AgentHello("agent-x", kGatewayToken);
    h.set_role(gw::CLIENT_ROLE_BROWSER);
    cases.push_back({"browser role", hello(h), "unexpected client role"});
    // Three spaces are trimmed to an empty id. The right token does not help: an agent must name
    // itself.
    h = AgentHello("   ", kGatewayToken);
    cases.push_back({"blank id with the gateway token", hello(h), "agent_id is required"});
    // A well-formed frame that carries an envelope instead of a hello. The handshake passes a null
    // hello to vetHello for it, so it is answered with a text, unlike a frame that cannot be
    // decoded.
    gw::AgentClientFrame env;
    env.mutable_envelope()->set_request_id("r1");
    cases.push_back({"envelope first", env, "hello frame is required"});
  }
  for (const Case& c : cases) {
    auto a = Dial(g);
    ASSERT_TRUE(a);
    // Send returns an error that converts to true on failure, hence ASSERT_FALSE for a send that
    // worked. SendText, SendBytes and SendEnvelope are checked the same way.
    ASSERT_FALSE(a->Send(c.frame)) << c.name;
    rt::Result<gw::AgentServerFrame> in = a->Recv();
    ASSERT_TRUE(in.ok()) << c.name << ": " << in.error().Message();
    ASSERT_TRUE(in->has_hello()) << c.name;
    EXPECT_FALSE(in->hello().ok()) << c.name;
    EXPECT_EQ(in->hello().message(), c.want) << c.name;
    EXPECT_EQ(in->hello().session_id(), "") << c.name;
    // A refusal announces the read limit as well, since refuseAgent builds its answer with the
    // same serverHello call as a success.
    EXPECT_EQ(in->hello().max_message_bytes(), 67108864u) << c.name;
    auto end = a->WaitEnd();
    ASSERT_TRUE(end.ok()) << c.name;
    ASSERT_TRUE(end->has_value()) << c.name << ": no close frame";
    EXPECT_EQ((*end)->code, 4401) << c.name;
    // The close reason stays "unauthorized" even where the text in the hello is more exact, for
    // example "agent_id is required".
    EXPECT_EQ((*end)->reason, "unauthorized") << c.name;
  }
  // setSession is called only after all of these checks, so a refused hello leaves no status
  // behind.
  EXPECT_TRUE(g.sm()->AgentStatuses().empty());
  EXPECT_TRUE(WaitFor([&] { return g.server()->AgentConnections() == 0; }));
}

TEST(AgentSignIn, TextBeforeTheHelloIsSkippedAndRole0Accepted) {
  TestGateway g;
  auto a = Dial(g);
  // readAgentFrame skips messages that are not binary and goes on waiting under the same deadline,
  // so the text neither fails the handshake nor gives the peer more time.
  ASSERT_FALSE(a->SendText("hello?"));
  gw::ClientHello h = AgentHello("agent-role0", kGatewayToken);
  h.set_role(gw::CLIENT_ROLE_UNSPECIFIED);
  rt::Result<gw::ServerHello> sh = a->Hello(h);
  ASSERT_TRUE(sh.ok());
  EXPECT_TRUE(sh->ok()) << sh->message();
}

TEST(AgentSignIn, UndecodableFirstFrameEndsSilently) {
  TestGateway g;
  auto a = Dial(g);
  // The length is given explicitly, so the string holds exactly these four bytes. The decode
  // fails, and the handshake returns before it reaches the code that builds a refusal.
  ASSERT_FALSE(a->SendBytes(std::string("\xff\xff\xff\xff", 4)));
  auto end = a->WaitEnd();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());  // no close frame, no answer
}

TEST(AgentSignIn, RegistryFailureAnswersStorageUnavailableWithoutCloseFrame) {
  TestGateway g;
  // With the database closed the credential check fails with an error other than
  // ErrUnauthorizedAgentCredential. That must be told apart from a wrong token: the agent gets the
  // storage text and no 4401, which would say that its credential is bad.
  g.db()->Close();
  auto a = Dial(g);
  // The gateway token would not do here: this one has to be looked up in the store for the failure
  // to show.
  rt::Result<gw::ServerHello> h = a->Hello(AgentHello("agent-new", "some-agent-token"));
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_FALSE(h->ok());
  EXPECT_EQ(h->message(), "gateway storage unavailable");
  auto end = a->WaitEnd();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value()) << "a close frame was sent";
  EXPECT_FALSE(g.sm()->IsOnline("agent-new"));
}

TEST(AgentSignIn, SilentPeerIsClosedAfterTheHelloTimeout) {
  ServerOptions opt;
  // A value above zero replaces kHelloTimeout, which keeps the test short.
  opt.helloTimeout = 150ms;
  TestGateway g(nullptr, opt);
  auto a = Dial(g);
  ASSERT_TRUE(a);
  // Waiting for its hello it holds a pre-hello place, not a slot.
  EXPECT_TRUE(WaitFor([&] { return g.server()->AgentPreHello().size() == 1; }));
  // The slot is taken by admit(), which the handshake calls only after the credential check.
  EXPECT_EQ(g.server()->AgentConnections(), 0);
  // The 5 seconds only bound the test; the server is expected to cut after 150 ms. The missing
  // close frame follows from the handshake returning without a refusal when no frame arrives in
  // time.
  auto end = a->WaitEnd(5s);
  ASSERT_TRUE(end.ok()) << end.error().Message();
  EXPECT_FALSE(end->has_value());
  EXPECT_TRUE(WaitFor([&] { return g.server()->AgentPreHello().size() == 0; }));
}

TEST(AgentHeartbeat, PongsKeepTheAgentAndSilenceClearsIt) {
  TestGateway g([](ServerSettings& c) { c.HeartbeatPeriod = 100ms; });
  // Subscribed before any sign-in, so that the offline status looked for later cannot be published
  // unseen.
  auto sub = g.sm()->SubscribeStatus();

  // A reading agent answers the WebSocket pings and sends nothing else.
  auto alive = SignIn(g, "agent-alive");
  ASSERT_TRUE(alive);
  // Without reading, the client would not process the WebSocket pings and so would send no pongs.
  // The server's control callback counts a pong as a sign of life through TouchHeartbeat.
  alive->StartReading();
  // Ten ping envelopes (nine periods, three times the staleness) later it is
  // still there.
  for (int i = 0; i < 10; ++i) {
    // The first envelope comes at once and the other nine at one per 100 ms, so the loop lasts
    // about 900 ms against a staleness limit of 300 ms.
    rt::Result<gw::AgentServerFrame> f = alive->Recv(5s);
    ASSERT_TRUE(f.ok()) << "ping " << i << ": " << f.error().Message();
    EXPECT_TRUE(f->envelope().has_ping());
  }
  EXPECT_TRUE(g.sm()->IsOnline("agent-alive"));

  // An agent that reads nothing after its hello sends no pongs: cleared
  // after three silent periods, and its socket closed.
  const int64_t active = Active();
  // Taken before the sign-in, so the time measured includes the dial and cannot come out shorter
  // than the silence itself.
  const auto dialed = std::chrono::steady_clock::now();
  auto silent = SignIn(g, "agent-silent");
  ASSERT_TRUE(silent);
  ASSERT_TRUE(WaitStatus(sub, "agent-silent", false));
  EXPECT_GT(std::chrono::steady_clock::now() - dialed, 300ms);  // more than three periods
  auto end = silent->WaitEnd();
  ASSERT_TRUE(end.ok()) << end.error().Message();
  // The session ended without being replaced, so the session watcher only cancels the connection,
  // which cuts the socket with no close frame.
  EXPECT_FALSE(end->has_value());
  EXPECT_TRUE(WaitFor([&] { return Active() == active; }));
  EXPECT_TRUE(g.sm()->IsOnline("agent-alive"));
  sub.Cancel();
}

TEST(AgentHeartbeat, TextMessagesAreNoSignOfLife) {
  TestGateway g([](ServerSettings& c) { c.HeartbeatPeriod = 40ms; });
  auto sub = g.sm()->SubscribeStatus();
  // This agent does not start reading, so it sends no pongs either, and the text messages are all
  // that arrives from it.
  auto a = SignIn(g, "agent-texter");
  ASSERT_TRUE(a);
  std::atomic<bool> stop{false};
  // Sends far more often than the 40 ms period, so if text counted as life the session would not
  // go stale. The loop ends at the flag or at the first failed send, once the server has cut the
  // socket.
  std::thread texter([&] {
    while (!stop && !a->SendText("still here")) std::this_thread::sleep_for(5ms);
  });
  // EXPECT and not ASSERT: an early return here would destroy a std::thread that was not joined,
  // which terminates the program.
  EXPECT_TRUE(WaitStatus(sub, "agent-texter", false));
  stop = true;
  texter.join();
  sub.Cancel();
}

TEST(AgentSession, NewerSessionReplacesAndClosesTheOlder) {
  TestGateway g([](ServerSettings& c) { c.HeartbeatPeriod = 1h; });
  const int64_t active = Active();
  auto first = SignIn(g, "agent-twice");
  ASSERT_TRUE(first);
  // The first connection has to read in order to receive the close frame it is checked for.
  first->StartReading();
  gw::ServerHello h2;
  auto second = SignIn(g, "agent-twice", &h2);
  ASSERT_TRUE(second);

  auto end = first->WaitEnd();
  ASSERT_TRUE(end.ok()) << end.error().Message();
  // The replaced connection is told why it ends.
  ASSERT_TRUE(end->has_value()) << "the replaced connection got no close frame";
  EXPECT_EQ((*end)->code, kCloseReplaced);
  EXPECT_EQ((*end)->reason, "replaced by a newer sign-in");
  EXPECT_EQ(g.sm()->Status("agent-twice").SessionID, h2.session_id());
  // The older connection is released after its close frame, on its own loop. One above the
  // baseline is the second connection alone.
  EXPECT_TRUE(WaitFor([&] { return Active() == active + 1; }));

  // The second keeps working: an envelope sent to the agent reaches it.
  auto env = std::make_shared<gw::GatewayEnvelope>();
  env->set_request_id("hello-second");
  env->mutable_ping()->set_timestamp(1);
  auto sent = StartTask(g.pool().Executor(), g.sm()->SendToAgentContext(
                                                 rt::WithTimeout(nullptr, 5s), "agent-twice", env));
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
  // No error means that the writer acknowledged the envelope after its WriteMessages succeeded,
  // not merely that it was queued.
  EXPECT_FALSE(sent.get());
  // Skips the heartbeat ping, which is queued at sign-in and may arrive ahead of this envelope.
  // The marker is a ping as well, so it is told apart by its request id.
  for (;;) {
    rt::Result<gw::AgentServerFrame> f = second->Recv(5s);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    if (f->envelope().request_id() == "hello-second") break;
  }
}

// The close frame waits for a write under way (here one the agent stops
// taking until it is replaced): the connection's other tasks, which see the
// session end at once, do not cut the socket under it.
TEST(AgentSession, TheReplacedConnectionsCloseFrameFollowsTheWriteUnderWay) {
  // The long period keeps staleness out of the test, so that only the replacement can end the
  // first session.
  TestGateway g([](ServerSettings& c) { c.HeartbeatPeriod = 1h; });
  auto first = SignIn(g, "agent-busy");
  ASSERT_TRUE(first);
  auto big = std::make_shared<gw::GatewayEnvelope>();
  big->set_request_id("big");
  // 4 MiB (4 << 20) while the first agent is not reading: too much to be taken at once, so the
  // write is meant to be still under way at the second sign-in. It is also above the batch's 1 MiB
  // cap, so the writer adds nothing to it.
  big->mutable_workspace_watch()->add_workdirs(std::string(4 << 20, 'w'));
  auto sent = StartTask(g.pool().Executor(), g.sm()->SendToAgentContext(
                                                 rt::WithTimeout(nullptr, 10s), "agent-busy", big));
  auto second = SignIn(g, "agent-busy");
  ASSERT_TRUE(second);

  // Here the first agent starts taking data again, which lets the pending write move on and the
  // close frame follow it.
  auto end = first->WaitEnd();
  ASSERT_TRUE(end.ok()) << end.error().Message();
  ASSERT_TRUE(end->has_value()) << "the replaced connection got no close frame";
  EXPECT_EQ((*end)->code, kCloseReplaced);
  // Only that the sender gets an answer is checked, not which one: depending on the timing the
  // write was completed or was cancelled with the connection.
  EXPECT_EQ(sent.wait_for(10s), std::future_status::ready);
}

// A request of the gateway to `agent`, waiting for its answer up to 10 s. The
// request keeps the view: pass a literal.
auto Ask(TestGateway& g, std::string_view agent, std::string rid) {
  auto env = std::make_shared<gw::GatewayEnvelope>();
  // The id is copied into the envelope here, before the return statement moves `rid` away; both
  // must be equal for the answer to be matched.
  env->set_request_id(rid);
  // Calling the mutable accessor is enough to select this payload, with its fields left empty.
  env->mutable_fs_list_dirs();
  return StartTask(g.pool().Executor(), g.sm()->AwaitUnaryResponse(rt::WithTimeout(nullptr, 10s),
                                                                   agent, std::move(rid), env));
}

TEST(AgentSession, RequestsWaitForTheirAnswerAndGetAgentOfflineAtTheEnd) {
  TestGateway g([](ServerSettings& c) { c.HeartbeatPeriod = 1h; });
  auto a = SignIn(g, "agent-replies");
  ASSERT_TRUE(a);
  a->StartReading();

  auto ask = [&](std::string rid) { return Ask(g, "agent-replies", std::move(rid)); };
  auto answered = ask("req-1");
  // Receiving the request first makes sure that the answers below are sent while it is waiting.
  rt::Result<gw::GatewayEnvelope> req = a->RecvNonPing();
  ASSERT_TRUE(req.ok()) << req.error().Message();
  EXPECT_EQ(req->request_id(), "req-1");
  gw::AgentEnvelope other;  // an answer under another id does not count
  other.set_request_id("req-other");
  other.mutable_pong();
  ASSERT_FALSE(a->SendEnvelope(other));
  gw::AgentEnvelope pong;
  pong.set_request_id("req-1");
  pong.mutable_pong()->set_timestamp(8);
  ASSERT_FALSE(a->SendEnvelope(pong));
  ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
  auto got = answered.get();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ((*got)->request_id(), "req-1");
  // The 8 tells the two answers apart: the one under the other id was sent without a timestamp.
  EXPECT_EQ((*got)->pong().timestamp(), 8);

  // A request still waiting when the session ends gets "agent offline".
  auto waiting = ask("req-2");
  // The request has reached the agent before the abort, so it ends as one waiting for an answer
  // and not as one that could not be sent.
  ASSERT_TRUE(a->RecvNonPing().ok());
  a->Abort();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto offline = waiting.get();
  ASSERT_FALSE(offline.ok());
  EXPECT_TRUE(rt::Is(offline.error(), session::ErrAgentOffline));
  EXPECT_EQ(errorMessage(offline.error()), "agent offline");
}

TEST(AgentInbound, AFrameAboveTheByteBudgetCutsWithByteLimit) {
  ServerOptions opt;
  opt.inboundBudgetBytes = 1024;
  TestGateway g([](ServerSettings& c) { c.HeartbeatPeriod = 1h; }, opt);
  observability::LogCapture logs;
  const int64_t overflows = observability::Usage().v2_agent_inbound_overflows_total.load();
  const int64_t active = Active();
  auto a = SignIn(g, "agent-big");
  ASSERT_TRUE(a);
  // A frame within the budget goes first and must not end the connection. Its bytes are reserved
  // on reading and released once it is dispatched.
  gw::AgentEnvelope small;
  small.set_request_id("fits");
  small.mutable_pong();
  ASSERT_FALSE(a->SendEnvelope(small));
  gw::AgentEnvelope big;
  // The id alone is larger than the whole budget of 1024 bytes, so the reservation fails even when
  // the bytes of the small frame have been given back.
  big.set_request_id(std::string(2000, 'x'));
  ASSERT_FALSE(a->SendEnvelope(big));
  auto end = a->WaitEnd();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
  EXPECT_TRUE(WaitFor([&] { return Active() == active; }));
  // Read without waiting: the reader counts and logs the overflow before it cancels the
  // connection, so both are in place once the agent sees its end.
  EXPECT_EQ(observability::Usage().v2_agent_inbound_overflows_total.load(), overflows + 1);
  EXPECT_FALSE(g.sm()->IsOnline("agent-big"));
  bool logged = false;
  // Matched in pieces, because the session id and the size between them are not fixed by the test.
  for (const std::string& l : logs.Lines()) {
    if (l.find("level=WARN msg=agent_inbound_overflow agent_id=agent-big session_id=") !=
            std::string::npos &&
        l.find(" lane=agent_inbound size=") != std::string::npos &&
        l.find(" reason=byte_limit") != std::string::npos)
      logged = true;
  }
  EXPECT_TRUE(logged);
}

TEST(AgentInbound, AStalledDispatcherCutsWithFrameLimitAndDispatchKeepsOrder) {
  // A dispatcher that records envelopes and stalls on "stall" until released.
  struct Gate {
    // The dispatcher appends to `seen` on a loop thread while the test thread reads it, so both
    // take this mutex.
    std::mutex mu;
    std::vector<std::string> seen;
    rt::ContextPtr release = rt::WithCancel(nullptr);
  };
  auto gate = std::make_shared<Gate>();
  ServerOptions opt;
  opt.inboundQueueSize = 3;
  // A custom dispatch also turns off the reader's direct routing of answers, so all envelopes here
  // pass through the queue of three.
  opt.dispatch = [gate](session::AgentSessionPtr,
                        session::AgentEnvelopePtr env) -> boost::asio::awaitable<void> {
    {
      // The inner block gives the mutex back before the co_await below. Held across the stall, it
      // would block the test thread and might be unlocked on another thread.
      std::lock_guard<std::mutex> lock(gate->mu);
      gate->seen.push_back(env->request_id());
    }
    if (env->request_id() == "stall") co_await gate->release->Wait();
  };
  TestGateway g([](ServerSettings& c) { c.HeartbeatPeriod = 1h; }, opt);
  observability::LogCapture logs;
  const int64_t overflows = observability::Usage().v2_agent_inbound_overflows_total.load();
  auto a = SignIn(g, "agent-flood");
  ASSERT_TRUE(a);
  // Three envelopes fit the queue even if the dispatcher has not yet taken any, so this part
  // cannot overflow.
  for (std::string rid : {"e1", "e2", "e3"}) {
    gw::AgentEnvelope e;
    e.set_request_id(rid);
    ASSERT_FALSE(a->SendEnvelope(e));
  }
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(gate->mu);
    return gate->seen.size() == 3;
  }));
  {
    std::lock_guard<std::mutex> lock(gate->mu);
    EXPECT_EQ(gate->seen, (std::vector<std::string>{"e1", "e2", "e3"}));
  }
  // One stalls the dispatcher, three fill the queue, the next one overflows.
  for (std::string rid : {"stall", "q1", "q2", "q3", "over"}) {
    gw::AgentEnvelope e;
    e.set_request_id(rid);
    if (a->SendEnvelope(e)) break;  // the server may cut before the last write
  }
  auto end = a->WaitEnd();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
  EXPECT_EQ(observability::Usage().v2_agent_inbound_overflows_total.load(), overflows + 1);
  bool logged = false;
  for (const std::string& l : logs.Lines())
    if (l.find("msg=agent_inbound_overflow agent_id=agent-flood") != std::string::npos &&
        l.find("reason=frame_limit") != std::string::npos)
      logged = true;
  EXPECT_TRUE(logged);
  // Lets the stalled dispatch coroutine finish before the gateway is torn down at the end of the
  // test.
  gate->release->Cancel();
  std::lock_guard<std::mutex> lock(gate->mu);
  // TrySend refused this envelope, or the reader had stopped before it, so even the released
  // dispatcher cannot have seen it.
  EXPECT_EQ(std::count(gate->seen.begin(), gate->seen.end(), "over"), 0);
}

// An answer is routed as soon as it is read only when nothing the agent sent
// before it is still being dispatched: behind an event that waits, it waits.
TEST(AgentInbound, AnAnswerBehindAWaitingEventWaitsForIt) {
  auto release = rt::WithCancel(nullptr);
  auto entered = rt::WithCancel(nullptr);
  session::internal::DispatchFake hooks;
  // The fake makes a history event wait inside its dispatch: `entered` reports that the dispatcher
  // has got there, and `release` lets it go on.
  hooks.broadcastHistorySync =
      [release, entered](std::string,
                         session::Ref<gw::HistorySyncEvent>) -> boost::asio::awaitable<void> {
    entered->Cancel();
    co_await release->Wait();
  };
  // The default options leave `dispatch` unset; a custom one would switch off the direct routing
  // that this test compares with the queued one.
  TestGateway g([](ServerSettings& c) { c.HeartbeatPeriod = 1h; }, {}, std::move(hooks));
  auto a = SignIn(g, "agent-order");
  ASSERT_TRUE(a);
  a->StartReading();
  auto ask = [&](std::string rid) { return Ask(g, "agent-order", std::move(rid)); };
  auto pong = [](std::string rid) {
    gw::AgentEnvelope e;
    e.set_request_id(std::move(rid));
    e.mutable_pong();
    return e;
  };

  // Nothing ahead: answered at once.
  auto first = ask("before");
  ASSERT_TRUE(a->RecvNonPing().ok());
  ASSERT_FALSE(a->SendEnvelope(pong("before")));
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(first.get().ok());

  auto second = ask("after");
  ASSERT_TRUE(a->RecvNonPing().ok());
  gw::AgentEnvelope history;
  history.mutable_history_sync()->set_kind("upsert");
  ASSERT_FALSE(a->SendEnvelope(history));
  // The event must be in the dispatcher's hands before the answer is sent. From then until its
  // dispatch returns, inbound->busy() stays true for the reader.
  ASSERT_TRUE(entered->WaitBlocking(10s));
  ASSERT_FALSE(a->SendEnvelope(pong("after")));
  // The answer has probably been read by now but sits in the queue behind the event. The 300 ms
  // are spent in full whenever the order is kept.
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  // The event's dispatch returns, the dispatcher takes the answer from the queue, and the request
  // completes.
  release->Cancel();
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  auto got = second.get();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ((*got)->request_id(), "after");
}

TEST(AgentWriter, SenderThatGaveUpIsNotWritten) {
  TestGateway g([](ServerSettings& c) { c.HeartbeatPeriod = 1h; });
  auto a = SignIn(g, "agent-w");
  ASSERT_TRUE(a);
  a->StartReading();
  auto ctx = rt::WithCancel(nullptr);
  // Cancelled before the send starts, so there is no moment at which the envelope could rightly be
  // written.
  ctx->Cancel();
  auto gone = std::make_shared<gw::GatewayEnvelope>();
  gone->set_request_id("never");
  auto late = StartTask(g.pool().Executor(), g.sm()->SendToAgentContext(ctx, "agent-w", gone));
  ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(rt::Is(late.get(), rt::ErrCanceled));
  // Sent after the abandoned envelope: had "never" been queued and written, it would arrive ahead
  // of this one.
  auto marker = std::make_shared<gw::GatewayEnvelope>();
  marker->set_request_id("marker");
  auto ok = StartTask(g.pool().Executor(), g.sm()->SendToAgentContext(nullptr, "agent-w", marker));
  ASSERT_EQ(ok.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(ok.get());
  rt::Result<gw::GatewayEnvelope> first = a->RecvNonPing();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->request_id(), "marker");
}

// Envelopes that wait together go out in batches (more than one batch's
// worth here), in queue order, and a waiting sender behind them is told its
// envelope was written.
TEST(AgentWriter, WaitingEnvelopesGoOutInOrderAndAreAcknowledged) {
  TestGateway g([](ServerSettings& c) { c.HeartbeatPeriod = 1h; });
  auto a = SignIn(g, "agent-batch");
  ASSERT_TRUE(a);
  a->StartReading();
  // The session is used directly because TrySendToAgent does not wait for the write, so the loop
  // can pile up envelopes faster than they leave.
  auto s = g.sm()->resolveSession("agent-batch");
  ASSERT_TRUE(s.ok());
  // A batch holds at most 64 envelopes, so these 300 and the marker need at least five writes (4 *
  // 64 = 256).
  constexpr int kQueued = 300;
  for (int i = 0; i < kQueued; ++i) {
    auto env = std::make_shared<gw::GatewayEnvelope>();
    env->set_request_id("t-" + std::to_string(i));
    ASSERT_TRUE((*s)->TrySendToAgent(env).queued) << i;
  }
  auto marker = std::make_shared<gw::GatewayEnvelope>();
  marker->set_request_id("marker");
  auto ok =
      StartTask(g.pool().Executor(), g.sm()->SendToAgentContext(nullptr, "agent-batch", marker));
  for (int i = 0; i < kQueued; ++i) {
    rt::Result<gw::GatewayEnvelope> got = a->RecvNonPing();
    ASSERT_TRUE(got.ok()) << i << ": " << got.error().Message();
    ASSERT_EQ(got->request_id(), "t-" + std::to_string(i));
  }
  rt::Result<gw::GatewayEnvelope> last = a->RecvNonPing();
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->request_id(), "marker");
  ASSERT_EQ(ok.wait_for(10s), std::future_status::ready);
  // The writer acknowledges a batch only after its write, so success here means that the marker's
  // batch, and those before it, were written.
  EXPECT_FALSE(ok.get());
}

TEST(AgentEndpoint, SlotsAnswer503WhenFull) {
  TestGateway g([](ServerSettings& c) {
    c.MaxAgentConnections = 1;
    c.HeartbeatPeriod = 1h;
  });
  auto first = SignIn(g, "agent-slot");
  ASSERT_TRUE(first);
  int status = 0;
  // With the one slot taken, the dial is answered with an HTTP status instead of an upgrade, and
  // `status` receives it.
  auto refused = TestAgent::Dial(g.pool(), {.port = g.port()}, &status);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(status, 503);
  EXPECT_EQ(g.server()->AgentConnections(), 1);
  first->Abort();
  // The slot comes back only when the server has released the first connection; a dial before that
  // could still get the 503.
  ASSERT_TRUE(WaitFor([&] { return g.server()->AgentConnections() == 0; }));
  auto again = SignIn(g, "agent-slot");
  EXPECT_TRUE(again);
}

TEST(AgentEndpoint, OriginAndSubprotocol) {
  TestGateway g([](ServerSettings& c) { c.HeartbeatPeriod = 1h; });
  int status = 0;
  AgentDialOptions evil{.port = g.port(), .headers = {{"Origin", "http://evil.example.com"}}};
  EXPECT_FALSE(TestAgent::Dial(g.pool(), evil, &status).ok());
  EXPECT_EQ(status, 403);
  EXPECT_TRUE(WaitFor([&] { return g.server()->AgentConnections() == 0; }));
  // "null" is the text a browser sends for an origin it will not name, so it must be refused like
  // a foreign one and not be treated as a missing header.
  AgentDialOptions null{.port = g.port(), .headers = {{"Origin", "null"}}};
  EXPECT_FALSE(TestAgent::Dial(g.pool(), null, &status).ok());
  EXPECT_EQ(status, 403);

  // A localhost origin is accepted although its port differs from the gateway's. The known
  // subprotocol is offered second, so the server has to search the list and not just take the
  // first entry.
  AgentDialOptions local{.port = g.port(),
                         .headers = {{"Origin", "http://localhost:5173"}},
                         .subprotocols = {"other", "bellwick.v2.pb"}};
  auto a = TestAgent::Dial(g.pool(), local, &status);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ((*a)->ws()->Subprotocol(), "bellwick.v2.pb");
  auto plain = TestAgent::Dial(g.pool(), {.port = g.port()});
  ASSERT_TRUE(plain.ok());
  // A client that offers no subprotocol is still accepted, and the answer names none.
  EXPECT_EQ((*plain)->ws()->Subprotocol(), "");
}

// A gateway torn down right after a dial has been answered: the server side
// may still be finishing the handshake (neither the HTTP server nor the
// endpoint counts the connection then). The teardown waits for it, so
// nothing of the connection is left when the pool stops (LeakSanitizer
// reports it otherwise, at the end of the program; a round hits the window
// only now and then, hence the rounds).
TEST(AgentEndpoint, TeardownRightAfterTheHandshakeLeavesNothingBehind) {
  constexpr int kRounds = 40;
  for (int i = 0; i < kRounds; ++i) {
    TestGateway g([](ServerSettings& c) { c.HeartbeatPeriod = 1h; });
    // The client sends no hello, and at the end of the round it is destroyed before the gateway,
    // since it was declared after it.
    auto a = TestAgent::Dial(g.pool(), {.port = g.port()});
    ASSERT_TRUE(a.ok()) << a.error().Message();
  }
}

TEST(OtherEndpoints, SignedInBrowserTakesTheSlotAndASilentTerminalIsClosedAfterTheHelloTimeOut) {
  TestGateway g([](ServerSettings& c) { c.MaxBrowserConnections = 1; },
                ServerOptions{.helloTimeout = std::chrono::milliseconds(200)});
  auto b = TestAgent::Dial(g.pool(), {.port = g.port(), .path = "/ws/v2"});
  ASSERT_TRUE(b.ok());
  rt::Result<gw::ServerHello> h = (*b)->BrowserHello(kGatewayToken);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  ASSERT_TRUE(h->ok()) << h->message();
  // 4 MiB (4 * 1024 * 1024), a sixteenth of the 64 MiB announced to agents.
  EXPECT_EQ(h->max_message_bytes(), 4194304u);
  EXPECT_EQ(g.server()->BrowserConnections(), 1);
  int status = 0;
  EXPECT_FALSE(TestAgent::Dial(g.pool(), {.port = g.port(), .path = "/ws/v2"}, &status).ok());
  EXPECT_EQ(status, 503);  // the one browser slot is taken
  // Drops the browser client itself, which ends its connection; the final check relies on that to
  // see the slot given back.
  b->reset();
  auto t = TestAgent::Dial(g.pool(), {.port = g.port(), .path = "/ws/v2/terminal"});
  ASSERT_TRUE(t.ok());
  auto end = (*t)->WaitEnd();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value()) << "cut without a close frame";
  EXPECT_TRUE(WaitFor([&] {
    return g.server()->BrowserConnections() == 0 && g.server()->TerminalConnections() == 0 &&
           g.server()->TerminalPreHello().size() == 0;
  }));
}

TEST(ErrorMessage, Table) {
  EXPECT_EQ(errorMessage(rt::Error()), "request failed");
  // The known error is found through the wrapping, and the "relay" prefix does not show in the
  // text.
  EXPECT_EQ(errorMessage(rt::Wrap("relay", rt::ErrDeadlineExceeded)), "request timed out");
  EXPECT_EQ(errorMessage(rt::ErrCanceled), "request canceled");
  EXPECT_EQ(errorMessage(rt::Wrap("send", session::ErrAgentOffline)), "agent offline");
  // An error without a text of its own in this table keeps its message, while the empty error
  // above gets the general one.
  EXPECT_EQ(errorMessage(rt::NewError("terminal not found")), "terminal not found");
}

TEST(EncodeAgentServerEnvelope, MatchesTheFrameEncoding) {
  // The sizes cover length prefixes of different widths: a protobuf varint holds up to 127 in one
  // byte and up to 16383 in two, so 10, 200 and 70000 need one, two and three bytes.
  for (size_t n : {size_t{0}, size_t{10}, size_t{200}, size_t{70000}}) {
    gw::GatewayEnvelope env;
    env.set_request_id(std::string(n, 'r'));
    env.set_timestamp(123);
    gw::AgentServerFrame frame;
    *frame.mutable_envelope() = env;
    std::string mine;
    ASSERT_FALSE(encodeAgentServerEnvelope(env, mine));
    // The writer sends the bytes of encodeAgentServerEnvelope directly and the agent parses them
    // as an AgentServerFrame, so they must equal what the whole frame would serialize to.
    EXPECT_EQ(mine, frame.SerializeAsString()) << n;
  }
}

}  // namespace
}  // namespace bellwick::pbws
