/*
 * Drives a real Client against a FakeGateway and checks what reaches the wire, the callbacks and
 * the log. Start builds the client from cfg_, points its callbacks at the fixture's vectors and
 * counter, and spawns Run on the pool; Stop cancels the root context and collects Run's result.
 * Callbacks fire on pool threads while the test body waits on its own, so mu_ and cv_ carry the
 * results across. Changes to cfg_ and the gateway's script have to be in place before Start, and a
 * test waits for a connection, an envelope or a log line before it checks what follows from it.
 */
#include "tervald/link.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "observability/log_capture.h"
#include "rt/runtime.h"
#include "rt/unix_time.h"
#include "tervald/fake_gateway.h"

namespace bellwick::tervald {
namespace {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;
// An upper bound, not a delay: a wait returns as soon as its condition holds, so only a failing
// test spends the full ten seconds.
constexpr Millis kLinkWait{10000};

class LinkTest : public ::testing::Test {
 protected:
  LinkTest() {
    cfg_.GatewayURL = gw_.URL();
    cfg_.AgentID = "agent-link";
    cfg_.Token = "tok-link";
    // With 50 ms and 200 ms the doubling delay runs 50, 100, 200 and then stays at 200, which the
    // retry test reads back from the log.
    cfg_.ReconnectMin = 50ms;
    cfg_.ReconnectMax = 200ms;
    cfg_.ConnectTimeout = 5s;
  }
  // Run must be over before the members go: its callbacks lock mu_, and mu_ is declared after
  // client_ and so destroyed before it.
  ~LinkTest() override { Stop(); }

  // May be called again after Stop. The client keeps a reference to cfg_, not a copy, so each
  // Start works with the values cfg_ holds by then.
  void Start(LinkLimits limits = {}) {
    client_ = std::make_unique<Client>(cfg_, pool_.Executor(), limits);
    // Request id and message are joined as "id|message", so one comparison shows both, including
    // any spaces left in the id.
    client_->onCommand = [this](const std::string& rid, const gw::ChatCommandRequest& c) {
      std::lock_guard<std::mutex> lock(mu_);
      commands_.push_back(rid + "|" + c.request().message());
      cv_.notify_all();
    };
    client_->onCancel = [this](const std::string& conv) {
      std::lock_guard<std::mutex> lock(mu_);
      cancels_.push_back(conv);
      cv_.notify_all();
    };
    client_->onDisconnect = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      ++disconnects_;
      cv_.notify_all();
    };
    // A fixed count, looked for again in the runtime status that the gateway receives.
    client_->activeRuns = [] { return 2u; };
    root_ = rt::WithCancel(nullptr);
    run_ = boost::asio::co_spawn(pool_.Executor(), client_->Run(root_), boost::asio::use_future);
  }
  // Does nothing when root_ is null, so the destructor can call it after a test has stopped the
  // link itself. A test that takes run_'s result directly must reset root_, because a future gives
  // its result only once.
  void Stop() {
    if (!root_) return;
    root_->Cancel();
    ASSERT_EQ(run_.wait_for(kLinkWait), std::future_status::ready);
    EXPECT_FALSE(run_.get());
    root_.reset();
  }
  // The predicate runs with mu_ held, so it may read the vectors and the counter but must not lock
  // mu_ itself.
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kLinkWait, pred);
  }
  // Finds an answer by the request id it echoes, so answers may arrive in any order among status
  // envelopes; empty when none comes in time.
  std::optional<gw::AgentEnvelope> Reply(const std::string& rid) {
    auto r = gw_.WaitEnvelope([&](const gw::AgentEnvelope& e) { return e.request_id() == rid; },
                              kLinkWait);
    if (!r) return std::nullopt;
    return r->envelope;
  }

  // Declared first and so destroyed last: the capture outlives the client, the pool and the
  // gateway.
  observability::LogCapture logs_;
  FakeGateway gw_;
  rt::IoPool pool_{2};
  Config cfg_;
  std::unique_ptr<Client> client_;
  rt::ContextPtr root_;
  std::future<rt::Error> run_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> commands_;
  std::vector<std::string> cancels_;
  int disconnects_ = 0;
};

TEST_F(LinkTest, SignsInAndAnswersEachKindOfEnvelope) {
  LinkLimits limits;
  // Shortened from the default 5 s so that a status arrives soon. The check below asks for at
  // least 250 ms after sign-in, which leaves 50 ms of slack for timing.
  limits.statusPeriod = 300ms;
  Start(limits);
  auto conn = gw_.WaitConnection(1, kLinkWait);
  ASSERT_TRUE(conn && conn->hello);
  EXPECT_EQ(conn->user_agent, "ostrivo-tervald/0.3.0");
  EXPECT_EQ(conn->subprotocols, "");
  const gw::ClientHello& h = *conn->hello;
  EXPECT_EQ(h.protocol_version(), 2u);
  EXPECT_EQ(h.role(), gw::CLIENT_ROLE_AGENT);
  EXPECT_EQ(h.token(), "tok-link");
  EXPECT_EQ(h.agent_id(), "agent-link");
  EXPECT_EQ(h.agent_version(), "0.3.0");
  EXPECT_EQ(h.client_name(), "ostrivo-tervald");
  EXPECT_EQ(h.client_version(), "0.3.0");
  EXPECT_EQ(std::vector<std::string>(h.capabilities().begin(), h.capabilities().end()),
            (std::vector<std::string>{"CHAT_INGRESS_V1", "task", "tervald"}));
  ASSERT_TRUE(logs_.Wait({"msg=\"tervald signed into the gateway\"", "agent_id=agent-link",
                          "session=session-1", "capabilities=CHAT_INGRESS_V1"}));

  auto send = [&](const std::string& rid, const std::function<void(gw::GatewayEnvelope&)>& fill) {
    gw::GatewayEnvelope env;
    env.set_request_id(rid);
    fill(env);
    ASSERT_TRUE(gw_.Send(env));
  };
  // Taken before the ping goes out, so the pong's time must lie between this value and the clock
  // read after the answer.
  const int64_t before = rt::UnixNow();
  send("p-1", [](gw::GatewayEnvelope& e) { e.mutable_ping(); });
  auto pong = Reply("p-1");
  ASSERT_TRUE(pong && pong->has_pong()) << (pong ? pong->ShortDebugString() : "none");
  EXPECT_GE(pong->pong().timestamp(), before);
  EXPECT_LE(pong->pong().timestamp(), rt::UnixNow());
  EXPECT_GE(pong->timestamp(), before);

  // History gets a proper empty list even though a page of 5 was asked for, not the 501 answer
  // that settings get.
  send("h-1", [](gw::GatewayEnvelope& e) { e.mutable_history_list()->set_page_size(5); });
  auto history = Reply("h-1");
  ASSERT_TRUE(history && history->has_history_list_resp());
  EXPECT_EQ(history->history_list_resp().conversations_size(), 0);
  EXPECT_EQ(history->history_list_resp().total_count(), 0);

  const std::string notImplemented =
      "the headless agent runtime (ostrivo-tervald 0.3.0) does not implement this operation; it is "
      "an "
      "executor, not a desktop — chat commands and skills are served, desktop settings and history "
      "are not";
  // size() counts bytes, and the dash takes three in UTF-8, so 196 bytes are 194 characters. The
  // count also catches a space lost where the literal's pieces join.
  EXPECT_EQ(notImplemented.size(), 196u);
  send("s-1", [](gw::GatewayEnvelope& e) { e.mutable_settings_get(); });
  // An envelope with no payload set is answered like an unsupported one, with its request id
  // echoed, and is not dropped.
  send("e-1", [](gw::GatewayEnvelope&) {});
  for (const char* rid : {"s-1", "e-1"}) {
    auto err = Reply(rid);
    ASSERT_TRUE(err && err->has_error()) << rid;
    EXPECT_EQ(err->error().code(), 501);
    EXPECT_EQ(err->error().message(), notImplemented);
  }

  // The type is trimmed before it is matched, but the request id is passed on untouched: the
  // callback must see " run-1 " with both spaces.
  send(" run-1 ", [](gw::GatewayEnvelope& e) {
    e.mutable_chat_command()->set_type("  chat.submit\t");
    e.mutable_chat_command()->mutable_request()->set_message("hi");
  });
  // Matching is case-sensitive, so this one is logged as unknown and never reaches onCommand.
  send("run-2", [](gw::GatewayEnvelope& e) { e.mutable_chat_command()->set_type("Chat.Submit"); });
  // The conversation id is trimmed on its way to onCancel: "  conv-9 " arrives as "conv-9".
  send("c-1", [](gw::GatewayEnvelope& e) {
    e.mutable_chat_command()->set_type("chat.cancel");
    e.mutable_chat_command()->mutable_cancel()->set_conversation_id("  conv-9 ");
  });
  // An acknowledgement without an error code leaves no log line, even when its action asks for a
  // replay. The next one carries a code and is logged, with the code trimmed.
  send("a-1", [](gw::GatewayEnvelope& e) {
    e.mutable_chat_ingress_ack()->set_action(gw::ChatIngressAck::REPLAY_FROM_EXPECTED);
  });
  send("a-2", [](gw::GatewayEnvelope& e) {
    auto* a = e.mutable_chat_ingress_ack();
    a->set_run_id("run-x");
    a->set_error_code(" stale_checkpoint ");
    a->set_error_message("checkpoint revision 1 is older than committed revision 2");
  });
  // Frames are dispatched in order and the cancel was sent after run-2. Once the cancel is in,
  // run-2 has been handled too, so the exact comparison of commands_ proves that it was not
  // delivered.
  ASSERT_TRUE(WaitFor([&] { return !commands_.empty() && !cancels_.empty(); }));
  EXPECT_EQ(commands_, (std::vector<std::string>{" run-1 |hi"}));
  EXPECT_EQ(cancels_, (std::vector<std::string>{"conv-9"}));
  EXPECT_TRUE(
      logs_.Wait({"msg=\"tervald received an unknown chat command type\"", "type=Chat.Submit"}));
  EXPECT_TRUE(
      logs_.Wait({"msg=\"tervald ingress record refused\"", "run=run-x", "code=stale_checkpoint",
                  "message=\"checkpoint revision 1 is older than committed revision 2\""}));
  // The acknowledgement a-1 was sent before a-2, so by the time a-2's line is there, a-1 can no
  // longer add one.
  EXPECT_EQ(logs_.Count("ingress record refused"), 1u);

  // Status every period from sign-in, with the active-run count.
  auto status = gw_.WaitEnvelope([](const gw::AgentEnvelope& e) { return e.has_runtime_status(); },
                                 kLinkWait);
  ASSERT_TRUE(status);
  EXPECT_GE(status->at - *conn->signed_in, 250ms);
  const auto& st = status->envelope.runtime_status();
  // The status names itself after its own timestamp: a timestamp of 1700000000 gives
  // "status-1700000000".
  EXPECT_EQ(status->envelope.request_id(), "status-" + std::to_string(st.timestamp()));
  EXPECT_EQ(st.worker_id(), "agent-link");
  EXPECT_EQ(st.state(), "ready");
  EXPECT_FALSE(st.visible());
  EXPECT_EQ(st.active_run_count(), 2u);
  EXPECT_EQ(st.active_runs_size(), 0);
  // No envelope went out for the commands and acknowledgements.
  for (const auto& r : gw_.Envelopes()) {
    for (const char* rid : {" run-1 ", "run-2", "c-1", "a-1", "a-2"})
      EXPECT_NE(r.envelope.request_id(), rid);
  }
}

TEST_F(LinkTest, SendIngressWritesOneRecordPerBatchAndFailsWhileDown) {
  gw::ChatIngressRecord rec;
  rec.mutable_heartbeat();
  // This client is never run and so has no connection; the call must fail at once instead of
  // waiting for one.
  Client idle(cfg_, pool_.Executor());
  EXPECT_TRUE(rt::Is(idle.SendIngress("run-1", "conv-1", 1, rec), ErrLinkDown));
  EXPECT_EQ(idle.SendIngress("run-1", "conv-1", 1, rec).Message(), "gateway link is down");

  Start();
  ASSERT_TRUE(gw_.WaitConnection(1, kLinkWait));
  // A connection seen by the gateway does not show that the client has read the hello's answer.
  // Its own log line does, and from then on a write is expected to succeed.
  ASSERT_TRUE(logs_.Wait({"tervald signed into the gateway"}));
  rec.mutable_delta()->set_event_json("{}");
  EXPECT_FALSE(client_->SendIngress("run-7", "conv-7", 42, rec));
  // The request id is built from run and sequence number, here "run-7" and 42.
  auto got = Reply("ingress-run-7-42");
  ASSERT_TRUE(got && got->has_chat_ingress_batch());
  const auto& b = got->chat_ingress_batch();
  EXPECT_EQ(b.run_id(), "run-7");
  EXPECT_EQ(b.conversation_id(), "conv-7");
  EXPECT_EQ(b.first_seq(), 42u);
  ASSERT_EQ(b.records_size(), 1);
  EXPECT_EQ(b.records(0).delta().event_json(), "{}");
  EXPECT_GT(got->timestamp(), 0);
}

// A record whose frame would be over the gateway's message limit (here the
// 1 MiB its hello announces) is refused before anything is written: the
// connection stays, and the records after it go out.
TEST_F(LinkTest, ARecordOverTheGatewaysMessageLimitIsRefusedAndTheLinkStays) {
  // A second gateway with a smaller limit takes the place of gw_, whose URL is overwritten before
  // Start.
  FakeGateway small(FakeGateway::Options{.read_limit = 1 << 20});
  cfg_.GatewayURL = small.URL();
  Start();
  ASSERT_TRUE(small.WaitConnection(1, kLinkWait));
  ASSERT_TRUE(logs_.Wait({"tervald signed into the gateway"}));
  gw::ChatIngressRecord big;
  // The payload alone fills the 1048576 bytes, so the fields around it push the frame over the
  // limit.
  big.mutable_checkpoint()->set_compressed_projection(std::string(1 << 20, 'z'));
  rt::Error err = client_->SendIngress("run-1", "conv-1", 1, big);
  ASSERT_TRUE(rt::Is(err, ErrRecordTooLarge)) << err.Message();
  EXPECT_EQ(err.Message().rfind("record of ", 0), 0u) << err.Message();
  EXPECT_NE(err.Message().find(" bytes is over the gateway's message limit of 1048576 bytes"),
            std::string::npos)
      << err.Message();

  gw::ChatIngressRecord fits;
  // 4096 bytes below the limit, 1044480 in all, leaves room for the ids, the timestamp and the
  // field headers.
  fits.mutable_checkpoint()->set_compressed_projection(std::string((1 << 20) - 4096, 'z'));
  // Sequence number 1 is used again: the refused record never went out, so the gateway sees this
  // one as the first.
  EXPECT_FALSE(client_->SendIngress("run-1", "conv-1", 1, fits));
  auto got = small.WaitEnvelope(
      [](const gw::AgentEnvelope& e) { return e.request_id() == "ingress-run-1-1"; }, kLinkWait);
  ASSERT_TRUE(got);
  EXPECT_EQ(
      got->envelope.chat_ingress_batch().records(0).checkpoint().compressed_projection().size(),
      (1u << 20) - 4096);
  EXPECT_EQ(small.Connections(), 1u);
  // A zero wait only asks whether the connection has ended by now.
  EXPECT_FALSE(small.WaitConnectionEnd(1, Millis(0)));
  // The gateway is local to this test and would be gone before the fixture's destructor runs, so
  // the link has to end here.
  Stop();
}

// The gateway's heartbeat period is a setting of its own and may be slower
// than the idle limit (scaled down here: a ping every 500 ms against an idle
// limit of 200 ms, as 200 s against 120 s): a silent but healthy gateway
// answers the runtime's WebSocket ping and keeps its link for many of its
// periods; a gateway that hangs answers nothing, and the link ends.
TEST_F(LinkTest, ASlowGatewayHeartbeatKeepsTheLinkAndAHungGatewayLosesIt) {
  // Each 500 ms gap is longer than two idle limits, so the link survives it only if its own ping
  // is sent and answered in between.
  Start({.readIdle = 200ms, .pingAnswer = 1s});
  ASSERT_TRUE(gw_.WaitConnection(1, kLinkWait));
  ASSERT_TRUE(logs_.Wait({"tervald signed into the gateway"}));
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(500ms);  // the gateway's silence between two of its pings
    gw::GatewayEnvelope ping;
    ping.set_request_id("hb-" + std::to_string(i));
    ping.mutable_ping();
    ASSERT_TRUE(gw_.Send(ping)) << "the link was cut before ping " << i;
    auto pong = Reply("hb-" + std::to_string(i));
    ASSERT_TRUE(pong && pong->has_pong()) << i;
  }
  // Still the first connection, so the pongs were not collected across a silent reconnect.
  EXPECT_EQ(gw_.Connections(), 1u);
  EXPECT_EQ(logs_.Count("tervald gateway link dropped; reconnecting"), 0u);

  gw_.Freeze();
  gw::ChatIngressRecord rec;
  rec.mutable_heartbeat();
  EXPECT_FALSE(client_->SendIngress("run-1", "conv-1", 1, rec));  // ends the gateway's last read
  auto dropped =
      logs_.Wait({"tervald gateway link dropped; reconnecting", "and no answer to a ping"});
  ASSERT_TRUE(dropped);
  EXPECT_NE(dropped->find("no message from the gateway for 1s and no answer to a ping"),
            std::string::npos)
      << *dropped;
  EXPECT_TRUE(gw_.WaitConnection(2, kLinkWait)) << "the runtime dials again";
}

TEST_F(LinkTest, RefusalsAndLostConnectionsAreRetriedWithDoublingDelays) {
  // The script covers the first three connections; the fourth is accepted. An empty refusal leaves
  // the log text ending after the colon, and an envelope in place of the answer gets a fixed text.
  gw_.Script({FakeGateway::Refuse(""), FakeGateway::Refuse("unauthorized"),
              FakeGateway::EnvelopeInstead()});
  LinkLimits limits;
  limits.readLimit = 1024;
  Start(limits);
  ASSERT_TRUE(logs_.Wait({"backoff=50ms", "error=\"handshake refused: \""}));
  ASSERT_TRUE(logs_.Wait({"backoff=100ms", "error=\"handshake refused: unauthorized\""}));
  ASSERT_TRUE(logs_.Wait(
      {"backoff=200ms", "error=\"handshake refused: the gateway refused the handshake\""}));
  auto c1 = gw_.WaitConnection(1, kLinkWait), c2 = gw_.WaitConnection(2, kLinkWait),
       c3 = gw_.WaitConnection(3, kLinkWait), c4 = gw_.WaitConnection(4, kLinkWait);
  ASSERT_TRUE(c1 && c2 && c3 && c4);
  // Only lower bounds are checked, since dialling and the handshake add time to each delay.
  EXPECT_GE(c2->at - c1->at, 50ms);
  EXPECT_GE(c3->at - c2->at, 100ms);
  EXPECT_GE(c4->at - c3->at, 200ms);
  ASSERT_TRUE(logs_.Wait({"tervald signed into the gateway", "session=session-4"}));
  EXPECT_EQ(disconnects_, 0) << "only a signed-in connection reports its end";

  // A message over the read limit ends the connection like a read error;
  // the delay stays at its cap.
  ASSERT_TRUE(gw_.SendRaw(std::string(2048, 'x')));
  ASSERT_TRUE(gw_.WaitConnectionEnd(4, kLinkWait));
  ASSERT_TRUE(WaitFor([&] { return disconnects_ == 1; }));
  // Connection 4 had signed in, yet the delay is still 200 ms: a short-lived sign-in does not set
  // it back to 50 ms.
  ASSERT_TRUE(logs_.Wait({"backoff=200ms", "error=\"websocket: read limit exceeded\""}));
  ASSERT_TRUE(gw_.WaitConnection(5, kLinkWait));
  ASSERT_TRUE(logs_.Wait({"tervald signed into the gateway", "session=session-5"}));
}

// Two runtimes with one id knock each other off: each replaced session says
// so, thinned, and the link signs in again.
TEST_F(LinkTest, AReplacedSessionIsLoggedThinnedAndTheLinkSignsInAgain) {
  const std::string replaced = "tervald session replaced by a newer sign-in of the same agent id";
  Start();
  // Each round waits for both the connection's end and its onDisconnect, so the next round closes
  // the new session and not the old one.
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(gw_.WaitConnection(n, kLinkWait));
    ASSERT_TRUE(
        logs_.Wait({"tervald signed into the gateway", "session=session-" + std::to_string(n)}));
    ASSERT_TRUE(gw_.CloseNewest(kCloseReplaced, "replaced by a newer sign-in"));
    ASSERT_TRUE(gw_.WaitConnectionEnd(n, kLinkWait));
    ASSERT_TRUE(WaitFor([&] { return disconnects_ == static_cast<int>(n); }));
  }
  ASSERT_TRUE(logs_.Wait({"tervald signed into the gateway", "session=session-4"}));
  const std::vector<std::string> lines = logs_.Matching(replaced);
  ASSERT_GE(lines.size(), 1u) << "the first replacement is logged";
  // Three replacements may give one or two lines; how the thinning falls within that is left open.
  EXPECT_LT(lines.size(), 3u) << "later ones are thinned";
  EXPECT_NE(lines[0].find("level=WARN"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("agent_id=agent-link"), std::string::npos) << lines[0];
  // Another end of the connection is not taken for a replacement.
  const size_t before = logs_.Count(replaced);
  gw_.Drop();
  ASSERT_TRUE(gw_.WaitConnectionEnd(4, kLinkWait));
  ASSERT_TRUE(logs_.Wait({"tervald signed into the gateway", "session=session-5"}));
  EXPECT_EQ(logs_.Count(replaced), before);
}

TEST_F(LinkTest, DialAndHelloFailuresNameTheirCause) {
  // This entry serves the second Start, which gets a connection but no answer to its hello.
  gw_.Script({FakeGateway::Silent()});
  // This timeout also bounds the wait for the hello's answer, so the silent gateway is given up
  // after 300 ms.
  cfg_.ConnectTimeout = 300ms;
  cfg_.GatewayURL = "ws://someone:secret@127.0.0.1:" + std::to_string(gw_.port()) + "/nope";
  Start();
  auto refused = logs_.Wait({"tervald gateway link dropped; reconnecting", "dial ws://127.0.0.1:"});
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("/nope: websocket: bad handshake (HTTP 404) (404 Not Found)"),
            std::string::npos)
      << *refused;
  EXPECT_EQ(refused->find("secret"), std::string::npos) << *refused;
  // The link must have ended before cfg_ changes, because the client reads it by reference on
  // another thread.
  Stop();

  cfg_.GatewayURL = gw_.URL();
  Start();
  EXPECT_TRUE(logs_.Wait(
      {"tervald gateway link dropped; reconnecting", "error=\"read hello: i/o timeout\""}));
}

TEST_F(LinkTest, TheEndOfTheRootContextCutsAnIdleConnectionAtOnce) {
  Start();
  ASSERT_TRUE(logs_.Wait({"tervald signed into the gateway"}));
  const auto t0 = std::chrono::steady_clock::now();
  root_->Cancel();
  ASSERT_EQ(run_.wait_for(kLinkWait), std::future_status::ready);
  // Three seconds is below the 5 s status period and far below the 120 s idle limit, so neither
  // timer can be what ended the run.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(run_.get());
  // The future's result is already taken; a null root_ keeps the destructor's Stop from waiting on
  // it again.
  root_.reset();
  EXPECT_EQ(disconnects_, 1);
  EXPECT_TRUE(gw_.WaitConnectionEnd(1, kLinkWait));
  // An end through the root context is a normal end and must not be logged as a lost link.
  EXPECT_EQ(logs_.Count("reconnecting"), 0u);
}

}  // namespace
}  // namespace bellwick::tervald
