// Terminals against the real gateway: the hello of the terminal endpoint on
// both sides, the routing of stream frames between an agent side and its
// browser sides, slow and replaced peers, and the desktop Remote switches on
// terminal requests, answers, events, the replay at hello and the stream.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "proto/v2/gateway_ws.pb.h"
#include "support/gateway_process.h"
#include "support/gateway_test.h"
#include "support/peers.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;
namespace gw = ::bellwick::gateway::v2;

// Drives a real gateway from both ends of a terminal: a desktop agent with its agent endpoint and
// its terminal side, and browsers with theirs. Most tests start the gateway, sign in agent and
// browser, set the Remote switches and then open terminal sides, because the switches decide which
// requests, answers, events and stream frames get through. The gateway keeps its own copy of the
// announced sessions, and whether a session is local, SSH or unknown in that copy selects the
// switches it needs. Sequence numbers and frames sent as fences let the tests prove that something
// was dropped, not merely late.
const std::string kTerminalAgent = "agent-7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";
// The four settings the tests switch between. An absent switch counts as off, so `kNone` blocks
// both kinds.
constexpr const char* kBoth =
    R"({"remote":{"enableWebTerminal":true,"enableWebSshTerminal":true}})";
constexpr const char* kOnlyTerminal = R"({"remote":{"enableWebTerminal":true}})";
constexpr const char* kOnlySsh = R"({"remote":{"enableWebSshTerminal":true}})";
constexpr const char* kNone = R"({"remote":{}})";
// The message limits a hello answer reports, 1 MiB for browsers and 16 MiB for agents.
constexpr uint64_t kBrowserLimit = 1048576, kAgentLimit = 16777216;

// `created` matters wherever order is checked: the gateway's copy lists sessions by rising
// creation time, not in the order they were announced.
gw::TerminalSession Session(std::string id, std::string kind, std::string project = "p",
                            uint64_t created = 1) {
  gw::TerminalSession s;
  s.set_id(std::move(id));
  s.set_kind(std::move(kind));
  s.set_project_path_key(std::move(project));
  s.set_created_at(created);
  return s;
}

class TerminalTest : public WithGateway<> {
 protected:
  nlohmann::json ApiJSON(std::string method, std::string target) {
    rt::Result<HttpResponse> r =
        gw_->Fetch({.method = std::move(method), .target = target, .headers = {gw_->Bearer()}});
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // A failed fetch therefore records the failure and returns a null JSON value.
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << target << ": " << r->body;
    // With exceptions switched off, a body that is not JSON gives a discarded value instead of a
    // throw.
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  int64_t Counter(const std::string& name) {
    // A counter missing from the status reads as -1, which no real count equals, so a misspelt
    // name fails the comparison instead of passing as 0.
    return ApiJSON("GET", "/api/status")["protocol_usage"].value(name, int64_t{-1});
  }

  // The agent on the agent endpoint (settings, events, answers) and a
  // browser on the browser endpoint that sees what it announces.
  void SignInAgentAndBrowser(AgentOptions options = {}) {
    // Overwrites any id in the caller's options, because the terminal sides, requests and token
    // calls all use this one.
    options.id = kTerminalAgent;
    agent_ = TestAgent::SignIn(port(), std::move(options));
    ASSERT_TRUE(agent_);
    browser_ = TestBrowser::SignIn(port());
    ASSERT_TRUE(browser_);
  }
  // The agent synchronises `json` as its settings; returns once the browser
  // saw them, so everything the agent sent before is applied too.
  void Switches(const std::string& json) {
    gw::AgentEnvelope env;
    env.mutable_settings_sync()->set_settings_json(json);
    ASSERT_TRUE(agent_->SendEnvelope(env));
    // Compares the settings text exactly, so the gateway has to pass the JSON on unchanged.
    ASSERT_TRUE(browser_->WaitFor([&](const gw::WebServerFrame& f) {
      return f.has_settings_event() && f.settings_event().settings_json() == json;
    })) << "settings not applied";
  }
  // Returns as soon as the event is sent. A test that depends on its effect calls `Switches`
  // afterwards, which waits until the gateway has got that far.
  void AnnounceEvent(const gw::TerminalEvent& ev) {
    gw::AgentEnvelope env;
    *env.mutable_terminal_event() = ev;
    ASSERT_TRUE(agent_->SendEnvelope(env));
  }
  void AnnounceCreated(const gw::TerminalSession& s) {
    gw::TerminalEvent ev;
    ev.set_kind("created");
    ev.set_session_id(s.id());
    *ev.mutable_session() = s;
    AnnounceEvent(ev);
  }
  // Signs in on the terminal endpoint under the same agent id as `agent_`, but as a separate
  // connection: either can exist without the other. A small `rcvbuf` in `peer` makes a reader that
  // stalls early.
  std::unique_ptr<TestTerminal> AgentSide(const std::string& token = kTestGatewayToken,
                                          PeerOptions peer = {}) {
    return TestTerminal::SignIn(port(), TerminalHello(gw::CLIENT_ROLE_AGENT, kTerminalAgent, token),
                                std::move(peer));
  }
  std::unique_ptr<TestTerminal> BrowserSide(PeerOptions peer = {}) {
    return TestTerminal::SignIn(port(), TerminalHello(gw::CLIENT_ROLE_BROWSER, kTerminalAgent),
                                std::move(peer));
  }

  // Both stay null until `SignInAgentAndBrowser` runs; the hello tests do without them.
  std::unique_ptr<TestAgent> agent_;
  std::unique_ptr<TestBrowser> browser_;
};

bool SameFrame(const gw::TerminalStreamFrame& a, const gw::TerminalStreamFrame& b) {
  // Comparing the serialised bytes covers all fields at once, including spaces in ids and binary
  // data, so any rewriting by the gateway shows up.
  return a.SerializeAsString() == b.SerializeAsString();
}

// An error frame's text, or what came instead in angle brackets.
std::string ErrorOf(TestTerminal& t, Millis timeout = kPeerWait) {
  // Takes one frame off the connection whatever its kind, so an unexpected frame is used up and
  // its kind appears in the failed comparison.
  std::optional<gw::TerminalStreamFrame> f = t.Next(timeout);
  if (!f) return "<nothing>";
  if (f->kind() != "error") return "<" + f->kind() + ">";
  return f->error();
}

// ---- Hello ----------------------------------------------------------------------------------

TEST_F(TerminalTest, HelloTable) {
  Start();
  // A token issued for this agent alone. The table shows that it opens the agent role and is
  // refused for a browser.
  const std::string own = ApiJSON("POST", "/api/agents/" + kTerminalAgent + "/token")["token"];
  ASSERT_FALSE(own.empty());
  struct Case {
    std::string name;
    std::optional<gw::ClientHello> hello;  // none: a stream frame comes first
    bool textFirst;
    bool ok;
    std::string message;
    // Refused hellos report a limit as well. An agent with a wrong credential is told the agent
    // limit, but one with a blank id gets the browser limit.
    uint64_t max;
  };
  auto hello = [](gw::ClientRole role, std::string id, std::string token) {
    return TerminalHello(role, id, token);
  };
  const std::vector<Case> cases = {
      {"role 0", hello(gw::CLIENT_ROLE_UNSPECIFIED, kTerminalAgent, kTestGatewayToken), false, true,
       "", kBrowserLimit},
      {"browser", hello(gw::CLIENT_ROLE_BROWSER, kTerminalAgent, kTestGatewayToken), false, true,
       "", kBrowserLimit},
      {"text before the hello", hello(gw::CLIENT_ROLE_BROWSER, kTerminalAgent, kTestGatewayToken),
       true, true, "", kBrowserLimit},
      {"agent, gateway token", hello(gw::CLIENT_ROLE_AGENT, kTerminalAgent, kTestGatewayToken),
       false, true, "", kAgentLimit},
      {"agent, own token", hello(gw::CLIENT_ROLE_AGENT, kTerminalAgent, own), false, true, "",
       kAgentLimit},
      {"browser, wrong token", hello(gw::CLIENT_ROLE_BROWSER, kTerminalAgent, "wrong"), false,
       false, "unauthorized", kBrowserLimit},
      {"browser with the agent's token", hello(gw::CLIENT_ROLE_UNSPECIFIED, kTerminalAgent, own),
       false, false, "unauthorized", kBrowserLimit},
      {"agent, refused credential", hello(gw::CLIENT_ROLE_AGENT, kTerminalAgent, "wrong"), false,
       false, "unauthorized", kAgentLimit},
      {"browser, blank agent id", hello(gw::CLIENT_ROLE_BROWSER, " ", kTestGatewayToken), false,
       false, "agent_id is required", kBrowserLimit},
      {"agent, blank agent id", hello(gw::CLIENT_ROLE_AGENT, "", kTestGatewayToken), false, false,
       "agent_id is required", kBrowserLimit},
      {"stream frame first", std::nullopt, false, false, "hello frame is required", kBrowserLimit},
  };
  // Grows with each accepted row and is compared with the gateway's own counter at the end.
  int64_t accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = TestTerminal::Connect(port());
    ASSERT_TRUE(t.ok()) << t.error().Message();
    if (c.textFirst) {
      // A text message ahead of the hello must not count as the first frame: the row expects a
      // normal sign-in afterwards.
      ASSERT_TRUE((*t)->peer().SendText("hello?"));
    }
    rt::Result<gw::ServerHello> h = rt::NewError("not sent");
    if (c.hello) {
      h = (*t)->Hello(*c.hello);
    } else {
      ASSERT_TRUE((*t)->SendFrame(StreamFrame("attach", "terminal-1", "s1")));
      // `Hello` both sends and reads, so without a hello the answer has to be taken from the raw
      // connection and parsed here.
      auto m = (*t)->peer().Next();
      ASSERT_TRUE(m);
      gw::TerminalServerFrame f;
      ASSERT_TRUE(f.ParseFromString(m->data));
      // If another kind of frame came, `hello()` yields the default message, whose limit of 0 and
      // empty capabilities fail the checks below.
      h = f.hello();
    }
    ASSERT_TRUE(h.ok()) << h.error().Message();
    EXPECT_EQ(h->ok(), c.ok);
    EXPECT_EQ(h->message(), c.message);
    EXPECT_EQ(h->session_id(), "");
    EXPECT_EQ(h->max_message_bytes(), c.max);
    ASSERT_EQ(h->capabilities_size(), 1);
    if (c.ok) {
      ++accepted;
      continue;
    }
    // A refusal has two steps: the hello answer with the specific message, then the close. The
    // close reason is "unauthorized" for each refused row, even where the message was "agent_id is
    // required".
    std::optional<PeerEnd> end = (*t)->WaitEnd();
    ASSERT_TRUE(end) << "the connection did not end";
    ASSERT_TRUE(end->code.has_value());
    EXPECT_EQ(*end->code, 4401);
    EXPECT_EQ(end->reason, "unauthorized");
  }
  // Five of the eleven rows are accepted, so the counter has to reach 5; counting a refused hello
  // would push it past that. It is polled because it may lag behind the answers.
  EXPECT_TRUE(Eventually([&] { return Counter("v2_terminal_connects_total") == accepted; }))
      << Counter("v2_terminal_connects_total");
}

TEST_F(TerminalTest, AConnectionWithoutAHelloIsClosedAfterTheHelloTimeOut) {
  Start();
  auto t = TestTerminal::Connect(port());
  ASSERT_TRUE(t.ok());
  std::optional<PeerEnd> end = (*t)->WaitEnd(90s);  // the gateway's hello time-out is 50 s
  ASSERT_TRUE(end) << "still open";
  // Unlike a refused hello, which closes with 4401, a connection that says nothing ends without a
  // close code.
  EXPECT_FALSE(end->code.has_value());
}

// ---- Routing ------------------------------------------------------------------------------------

TEST_F(TerminalTest, FramesRouteBetweenTheAgentSideAndTheBrowsersThatAskedForThem) {
  Start();
  SignInAgentAndBrowser();
  // Session s1 is not announced in this test, so the gateway does not know its kind and demands
  // both switches.
  Switches(kBoth);
  auto agent = AgentSide();
  auto b1 = BrowserSide(), b2 = BrowserSide();
  ASSERT_TRUE(agent && b1 && b2);

  // Browser frames reach the agent side exactly as sent.
  gw::TerminalStreamFrame attach = StreamFrame("attach", " terminal-1 ", "s1", "p");
  // A value in a field that routing does not need, to show that it survives the relay.
  attach.set_max_bytes(7);
  gw::TerminalStreamFrame input = StreamFrame("input", "terminal-1", " s1 ", "p");
  // The explicit length of 5 keeps the NUL byte and the 0xff after it; without it the string would
  // end after the carriage return.
  input.set_data(std::string("ls\r\0\xff", 5));
  gw::TerminalStreamFrame resize = StreamFrame("resize", "terminal-1", "s1", "p");
  resize.set_cols(120);
  resize.set_rows(40);
  for (const auto* f : {&attach, &input, &resize}) {
    ASSERT_TRUE(b1->SendFrame(*f));
    // The spaces around the ids arrive untouched, yet the gateway matches on trimmed ids: the
    // attach named " terminal-1 ", and the resize for "terminal-1" still passes.
    auto got = agent->Next();
    ASSERT_TRUE(got) << f->kind();
    EXPECT_TRUE(SameFrame(*got, *f)) << got->DebugString();
  }
  ASSERT_TRUE(b2->SendFrame(StreamFrame("attach", "terminal-2", "s1", "p")));
  // Takes the forwarded attach off the agent side; otherwise the next read there would return it
  // in place of the attach of terminal-3.
  ASSERT_TRUE(agent->Next());

  // Refused frames: error frames with the offending frame's trimmed ids.
  ASSERT_TRUE(b1->SendFrame(StreamFrame("input", " terminal-9 ", " s2 ", " p ")));
  auto err = b1->Next();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), "error");
  EXPECT_EQ(err->error(), "terminal stream is not attached");
  EXPECT_EQ(err->stream_id(), "terminal-9");
  EXPECT_EQ(err->session_id(), "s2");
  EXPECT_EQ(err->project_path_key(), "p");
  // Stream and session are attached here, so the refusal can only come from the kind.
  ASSERT_TRUE(b1->SendFrame(StreamFrame("ping", "terminal-1", "s1")));
  EXPECT_EQ(ErrorOf(*b1), "unsupported terminal stream frame");

  // Agent frames: snapshots and errors to the stream's owner, output to
  // every browser attached to the session, nothing else.
  auto fromAgent = [&](gw::TerminalStreamFrame f, uint64_t seq) {
    f.set_seq(seq);
    ASSERT_TRUE(agent->SendFrame(f));
  };
  fromAgent(StreamFrame("snapshot", "terminal-1", "s1"), 1);
  fromAgent(StreamFrame("error", "terminal-2", "s1"), 2);
  fromAgent(StreamFrame("output", "", "s1"), 3);
  // No browser is attached to s3, so frame 4 has no receiver.
  fromAgent(StreamFrame("output", "", "s3"), 4);
  fromAgent(StreamFrame("ping", "terminal-1", "s1"), 5);
  // Sent last as a fence: reading 6 straight after 3 proves that 4 and 5 were dropped and are not
  // still on their way.
  fromAgent(StreamFrame("output", "", "s1"), 6);
  auto seqs = [](TestTerminal& t, size_t n) {
    std::vector<uint64_t> out;
    for (size_t i = 0; i < n; ++i) {
      auto f = t.Next();
      // Stops at the first frame that fails to come, so a shortfall shows as a shorter list in the
      // comparison.
      if (!f) break;
      out.push_back(f->seq());
    }
    return out;
  };
  // Frame 1 belongs to terminal-1 and so to b1, frame 2 to terminal-2 and so to b2; the outputs 3
  // and 6 go to both through session s1.
  EXPECT_EQ(seqs(*b1, 3), (std::vector<uint64_t>{1, 3, 6}));
  EXPECT_EQ(seqs(*b2, 3), (std::vector<uint64_t>{2, 3, 6}));

  // Another agent's frames never reach these browsers.
  auto other = TestTerminal::SignIn(port(), TerminalHello(gw::CLIENT_ROLE_AGENT, "agent-other"));
  ASSERT_TRUE(other);
  gw::TerminalStreamFrame foreign = StreamFrame("output", "", "s1");
  // The session id is the one both browsers watch, so only the agent id sets this frame apart. No
  // list below expects 90, so a leak would show there.
  foreign.set_seq(90);
  ASSERT_TRUE(other->SendFrame(foreign));

  // A second stream of b1 shows s1; "detach" of s1 stops its output for
  // both streams, while snapshots of the remaining stream still come.
  ASSERT_TRUE(b1->SendFrame(StreamFrame("attach", "terminal-3", "s1", "p")));
  ASSERT_TRUE(agent->Next());
  ASSERT_TRUE(b1->SendFrame(StreamFrame("detach", "terminal-1", "s1", "p")));
  // Detach is forwarded to the agent side too, and reading it here makes sure the gateway has
  // handled it before output 7 is sent.
  auto detach = agent->Next();
  ASSERT_TRUE(detach);
  EXPECT_EQ(detach->kind(), "detach");
  fromAgent(StreamFrame("output", "", "s1"), 7);
  fromAgent(StreamFrame("snapshot", "terminal-3", "s1"), 8);
  // terminal-1 is detached and has no owner any more, so this snapshot goes nowhere; terminal-3
  // still gets its own, frame 8.
  fromAgent(StreamFrame("snapshot", "terminal-1", "s1"), 9);
  EXPECT_EQ(seqs(*b1, 1), (std::vector<uint64_t>{8}));
  EXPECT_EQ(seqs(*b2, 1), (std::vector<uint64_t>{7}));
  EXPECT_FALSE(b1->Next(300ms)) << "nothing else for b1";
}

TEST_F(TerminalTest, SendFailures) {
  // Well above the 5 s wait for a queue place, so that the stalled agent side is not cut by a
  // write time-out before that wait can run out.
  Start({"-websocket-write-timeout=60s"});
  SignInAgentAndBrowser();
  Switches(kBoth);
  auto b = BrowserSide();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->SendFrame(StreamFrame("attach", "terminal-1", "s1")));
  // `agent_` is signed in on the agent endpoint, but that does not count here: stream frames need
  // an agent side on the terminal endpoint.
  EXPECT_EQ(ErrorOf(*b), "desktop agent is offline");

  // An agent side that stops reading: its socket fills with large frames,
  // then the agent's input budget (8 MiB held by the gateway): large frames
  // past it are refused at once. Small ones still fit the budget and fill
  // the queue; the next frame waits 5 s and is refused.
  auto agent = AgentSide(kTestGatewayToken, {.rcvbuf = 4096});
  ASSERT_TRUE(agent);
  agent->peer().StopReading();
  // Sent again now that an agent side is there, since input for a stream that is not attached
  // would be refused for that reason instead.
  ASSERT_TRUE(b->SendFrame(StreamFrame("attach", "terminal-1", "s1")));
  gw::TerminalStreamFrame big = StreamFrame("input", "terminal-1", "s1");
  // 512 KiB stays under the 1 MiB limit for browser messages, so it is the budget that refuses
  // these frames, not their size.
  big.set_data(std::string(512 << 10, 'x'));
  // 40 frames of 512 KiB make 20 MiB, well past the 8 MiB budget even after the sockets have taken
  // their share.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(b->SendFrame(big));
  EXPECT_EQ(ErrorOf(*b), "terminal input budget exceeded");
  gw::TerminalStreamFrame small = StreamFrame("input", "terminal-1", "s1");
  small.set_data("y");
  for (int i = 0; i < 4200; ++i) ASSERT_TRUE(b->SendFrame(small));
  // The refusal comes after a wait of 5 s in the gateway, so this allows far more time than the
  // default.
  std::string err = ErrorOf(*b, 60s);
  while (err == "terminal input budget exceeded") err = ErrorOf(*b, 60s);  // the other large ones
  EXPECT_EQ(err, "context deadline exceeded");
}

TEST_F(TerminalTest, ASecondAgentSideReplacesTheFirstAndAReissuedTokenClosesIt) {
  Start();
  SignInAgentAndBrowser();
  Switches(kBoth);
  auto first = AgentSide();
  ASSERT_TRUE(first);
  // Same agent id and same role as the first, which is what makes it a replacement and not a
  // further agent side.
  auto second = AgentSide();
  ASSERT_TRUE(second);
  // Waiting for the first to end before a browser attaches leaves the second as the one place the
  // frames can go.
  std::optional<PeerEnd> end = first->WaitEnd();
  ASSERT_TRUE(end) << "the first agent side is still open";
  auto b = BrowserSide();
  ASSERT_TRUE(b);
  gw::TerminalStreamFrame attach = StreamFrame("attach", "terminal-1", "s1");
  ASSERT_TRUE(b->SendFrame(attach));
  auto got = second->Next();
  ASSERT_TRUE(got);
  EXPECT_TRUE(SameFrame(*got, attach));
  // The way back is checked too: the replacement must be able to reach the stream's owner, not
  // just receive from it.
  ASSERT_TRUE(second->SendFrame(StreamFrame("snapshot", "terminal-1", "s1")));
  auto snap = b->Next();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->kind(), "snapshot");

  // Only the effect of the call matters here, so the new token is ignored. The agent side is
  // closed although it signed in with the gateway token, not with the agent's own.
  ApiJSON("POST", "/api/agents/" + kTerminalAgent + "/token");
  ASSERT_TRUE(second->WaitEnd()) << "re-issuing the token leaves the agent side open";
  ASSERT_TRUE(b->SendFrame(StreamFrame("input", "terminal-1", "s1")));
  // The browser side outlives the agent side and is told why its input goes nowhere.
  EXPECT_EQ(ErrorOf(*b), "desktop agent is offline");
}

TEST_F(TerminalTest, ABrowserSideThatStopsReadingIsCutWhileTheOthersGetEveryFrame) {
  Start();
  SignInAgentAndBrowser();
  Switches(kBoth);
  auto agent = AgentSide();
  auto slow = BrowserSide({.rcvbuf = 4096});
  auto fast = BrowserSide();
  ASSERT_TRUE(agent && slow && fast);
  for (auto* t : {slow.get(), fast.get()}) {
    // The stream id is left empty: output is handed out by session, so attaching to s1 is enough
    // to receive it.
    ASSERT_TRUE(t->SendFrame(StreamFrame("attach", "", "s1")));
    // Once the agent side has seen the attach, output can start without racing it.
    ASSERT_TRUE(agent->Next());
  }
  slow->peer().StopReading();
  // Bursts that the fast browser takes in full before the next is sent:
  // 48 MiB, more than the slow one's socket buffers and 1024 queued frames.
  gw::TerminalStreamFrame out = StreamFrame("output", "", "s1");
  out.set_data(std::string(16 << 10, 'o'));
  uint64_t seq = 0;
  // 30 bursts of 100 make 3000 frames. A single burst stays far below the 1024 queued frames, so
  // the fast browser, which empties its queue between bursts, cannot be cut by mistake.
  for (int burst = 0; burst < 30; ++burst) {
    for (int i = 0; i < 100; ++i) {
      out.set_seq(seq++);
      ASSERT_TRUE(agent->SendFrame(out));
    }
    // `seq` has already moved on, so the burst just sent is the last 100 numbers: after the second
    // burst it is 200 and frames 100 to 199 are checked, in order and without a gap.
    for (uint64_t want = seq - 100; want < seq; ++want) {
      auto f = fast->Next();
      ASSERT_TRUE(f) << "frame " << want;
      ASSERT_EQ(f->seq(), want);
    }
  }
  // The slow one reads again: what reached its socket, then the cut.
  slow->peer().ResumeReading();
  uint64_t received = 0;
  while (slow->Next(2s)) ++received;
  ASSERT_TRUE(slow->WaitEnd()) << "the slow browser side was not cut";
  // Fewer than the 3000 sent, which shows that the frames waiting in the gateway were dropped with
  // the connection.
  EXPECT_LT(received, seq);
  // One more frame after the cut shows that the agent side and the fast browser carry on
  // undisturbed.
  out.set_seq(seq);
  ASSERT_TRUE(agent->SendFrame(out));
  auto last = fast->Next();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->seq(), seq);
  EXPECT_FALSE(agent->peer().Closed());
}

// ---- Permissions
// ----------------------------------------------------------------------------------

TEST_F(TerminalTest, RequestGateThroughTheRelay) {
  Start();
  AgentOptions o;
  // Answers whatever it is sent with a terminal response that repeats the action, so a request
  // that passes the gate comes back as an agent answer.
  o.on_envelope = [](TestAgent& a, const gw::GatewayEnvelope& env) {
    gw::AgentEnvelope reply;
    reply.set_request_id(env.request_id());
    reply.mutable_terminal_response()->set_action(env.terminal_request().action());
    a.SendEnvelope(reply);
  };
  SignInAgentAndBrowser(std::move(o));
  const std::string term = "web terminal is disabled in desktop Remote settings";
  const std::string ssh = "web SSH terminal is disabled in desktop Remote settings";
  struct Case {
    std::string action, session;
    // The expected refusal under each of the four settings.
    std::string none, onlyTerminal, onlySsh, both;  // "" passes
  };
  // The session's kind picks the switch and the action picks the text: closing ssh-1 needs the SSH
  // switch but is refused with the web terminal text. Action names are matched exactly: with only
  // SSH on, "list" passes and "LIST" does not. An unknown session needs both switches.
  const std::vector<Case> cases = {
      {"list", "", term, "", "", ""},
      {"create", "", term, "", term, ""},
      {"create_ssh", "", ssh, ssh, "", ""},
      {"close", "ssh-1", term, term, "", ""},
      {"rename", "local-1", term, "", term, ""},
      {"close", "unknown", term, term, term, ""},
      {"LIST", "", term, "", term, ""},
      {"close_project", "", term, "", "", ""},  // its answer empties the copy: last
  };
  for (const char* settings : {kNone, kOnlyTerminal, kOnlySsh, kBoth}) {
    // Announced anew in each round, because a `close_project` that passed has emptied the copy in
    // the round before. They go ahead of `Switches`, whose wait then covers them too.
    AnnounceCreated(Session("ssh-1", "ssh"));
    AnnounceCreated(Session("local-1", "local"));
    Switches(settings);
    for (const Case& c : cases) {
      // Compares pointers, not text. That works because the loop runs over these very constants; a
      // settings string from elsewhere would fall through to `both`.
      const std::string& want = settings == kNone           ? c.none
                                : settings == kOnlyTerminal ? c.onlyTerminal
                                : settings == kOnlySsh      ? c.onlySsh
                                                            : c.both;
      gw::GatewayEnvelope env;
      env.mutable_terminal_request()->set_action(c.action);
      env.mutable_terminal_request()->set_session_id(c.session);
      const std::string rid = browser_->Request(
          kTerminalAgent, [&](gw::WebClientFrame& f) { *f.mutable_agent_request() = env; });
      auto answer = browser_->Answer(rid);
      ASSERT_TRUE(answer) << c.action;
      // A refusal by the gateway arrives as a local error; any other answer gives the empty text
      // that stands for "passes".
      const std::string got = answer->has_local_error() ? answer->local_error().message() : "";
      EXPECT_EQ(got, want) << c.action << " " << c.session << " with " << settings;
      // The empty text alone does not prove a pass, so the answer must also carry the agent's
      // response.
      if (want.empty()) {
        EXPECT_TRUE(answer->agent_response().has_terminal_response()) << c.action;
      }
    }
  }
}

TEST_F(TerminalTest, ListAnswersEventsAndTheReplayFollowTheSwitches) {
  Start();
  std::vector<gw::TerminalSession> own = {Session("agent-own", "local", "p", 9)};
  AgentOptions o;
  // `own` is copied into the callback, because the callback lives in `agent_`, a fixture member
  // that outlasts this test's locals.
  o.on_envelope = [own](TestAgent& a, const gw::GatewayEnvelope& env) {
    gw::AgentEnvelope reply;
    reply.set_request_id(env.request_id());
    for (const auto& s : own) *reply.mutable_terminal_response()->add_sessions() = s;
    a.SendEnvelope(reply);
  };
  SignInAgentAndBrowser(std::move(o));
  Switches(kBoth);
  // Announced out of creation order (2, 1, 3), so the lists below show which order the copy uses.
  AnnounceCreated(Session("local-b", "local", "p", 2));
  AnnounceCreated(Session("ssh-a", "ssh", "p", 1));
  AnnounceCreated(Session("gone", "local", "p", 3));
  gw::TerminalEvent closed;  // only `session`: removes "gone"
  closed.set_kind("closed");
  closed.set_project_path_key("p");
  *closed.mutable_session() = Session("gone", "local");
  AnnounceEvent(closed);
  // Announced events reach the browser (they name a session).
  ASSERT_TRUE(browser_->WaitFor([](const gw::WebServerFrame& f) {
    return f.has_terminal_event() && f.terminal_event().kind() == "closed";
  }));
  // An event naming neither session nor project reaches no browser.
  gw::TerminalEvent anonymous;
  anonymous.set_kind("note");
  AnnounceEvent(anonymous);
  // Doubles as a fence: the agent sent the anonymous event before these settings, so the gateway
  // has dealt with it by the time they show, and a short wait is enough for the check below.
  Switches(kOnlySsh);
  EXPECT_FALSE(browser_->WaitFor(
      [](const gw::WebServerFrame& f) {
        return f.has_terminal_event() && f.terminal_event().kind() == "note";
      },
      300ms));

  auto list = [&]() -> std::vector<std::string> {
    gw::GatewayEnvelope env;
    env.mutable_terminal_request()->set_action("list");
    const std::string rid = browser_->Request(
        kTerminalAgent, [&](gw::WebClientFrame& f) { *f.mutable_agent_request() = env; });
    auto answer = browser_->Answer(rid);
    std::vector<std::string> ids;
    // A marker that matches no expected list, so a refused or missing answer is not mistaken for
    // an empty one.
    if (!answer || !answer->has_agent_response()) return {"<no answer>"};
    for (const auto& s : answer->agent_response().terminal_response().sessions())
      ids.push_back(s.id());
    return ids;
  };
  // Only SSH: the local sessions leave the answer, not the copy.
  EXPECT_EQ(list(), (std::vector<std::string>{"ssh-a"}));
  Switches(kBoth);
  // The copy's missing sessions come after the agent's own, in the copy's order.
  EXPECT_EQ(list(), (std::vector<std::string>{"agent-own", "ssh-a", "local-b"}));

  // A browser saying hello gets the permitted sessions as "created" events,
  // before the agent's status frame.
  auto replayed = [&](const char* settings) {
    // Confirmed through `browser_` first, so the new browser's hello already meets the new
    // settings.
    Switches(settings);
    auto b = TestBrowser::SignIn(port());
    std::vector<std::string> ids;
    for (;;) {
      auto f = b->Next();
      // The status frame marks the end of the replay; the loop also ends if no further frame
      // comes.
      if (!f || f->has_status()) break;
      if (f->has_terminal_event()) {
        EXPECT_EQ(f->terminal_event().kind(), "created");
        EXPECT_EQ(f->agent_id(), kTerminalAgent);
        ids.push_back(f->terminal_event().session_id());
      }
    }
    return ids;
  };
  // agent-own was not announced; it entered the copy through the list answers. The creation times
  // 1, 2 and 9 give the order.
  EXPECT_EQ(replayed(kBoth), (std::vector<std::string>{"ssh-a", "local-b", "agent-own"}));
  EXPECT_EQ(replayed(kOnlySsh), (std::vector<std::string>{"ssh-a"}));
  EXPECT_EQ(replayed(kNone), (std::vector<std::string>{}));
}

TEST_F(TerminalTest, SwitchingTheWebTerminalOffStopsAnAttachedBrowsersOutputAndInput) {
  Start();
  SignInAgentAndBrowser();
  AnnounceCreated(Session("s1", "local"));
  // The web terminal switch is enough here, because s1 was announced as a local session.
  Switches(kOnlyTerminal);
  auto agent = AgentSide();
  auto b = BrowserSide();
  ASSERT_TRUE(agent && b);
  ASSERT_TRUE(b->SendFrame(StreamFrame("attach", "terminal-1", "s1")));
  ASSERT_TRUE(agent->Next());
  gw::TerminalStreamFrame out = StreamFrame("output", "", "s1");
  out.set_seq(1);
  ASSERT_TRUE(agent->SendFrame(out));
  // Proves that output flows before the switch is turned off, so that the silence afterwards means
  // something.
  auto first = b->Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->seq(), 1u);

  // The attach stays in place; the switches are applied to later frames in both directions, not
  // just when a stream is attached.
  Switches(kOnlySsh);
  out.set_seq(2);
  ASSERT_TRUE(agent->SendFrame(out));
  ASSERT_TRUE(b->SendFrame(StreamFrame("input", "terminal-1", "s1")));
  // `ErrorOf` takes the next frame of any kind, so output 2 ahead of the error would give
  // "<output>".
  EXPECT_EQ(ErrorOf(*b),
            "web terminal is disabled in desktop Remote settings");  // output 2 never came first
  // The text follows the frame's kind: an SSH action name gets the SSH text.
  ASSERT_TRUE(b->SendFrame(StreamFrame("ssh_latency", "terminal-1", "s1")));
  EXPECT_EQ(ErrorOf(*b), "web SSH terminal is disabled in desktop Remote settings");
  // A session unknown to the copy needs both switches.
  ASSERT_TRUE(b->SendFrame(StreamFrame("attach", "terminal-2", "unknown")));
  EXPECT_EQ(ErrorOf(*b), "web terminal is disabled in desktop Remote settings");
  // Covers the three frames refused above: input, ssh_latency and the attach of terminal-2.
  EXPECT_FALSE(agent->Next(300ms)) << "a refused frame reached the agent";
  Switches(kBoth);
  // The same attach as before, now let through, so it was the switches that held it back.
  ASSERT_TRUE(b->SendFrame(StreamFrame("attach", "terminal-2", "unknown")));
  auto passed = agent->Next();
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->session_id(), "unknown");
}

}  // namespace
}  // namespace bellwick::e2e
