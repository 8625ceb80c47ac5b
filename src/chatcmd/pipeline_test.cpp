// The probe, delivery and start-up watch against a real session manager with
// an agent session whose writer follows the agent connection's protocol.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "chatcmd/chatcmd.h"
#include "observability/log_capture.h"
#include "rt/runtime.h"
#include "session/internal/chat_access.h"
#include "session/internal/test_support.h"

namespace bellwick::chatcmd {
namespace {

using namespace std::chrono_literals;
using session::testing::Ag;
using session::testing::Await;
using session::testing::ManualClock;
using session::testing::Next;
using session::testing::Start;

// Runs the probe, delivery and start-up watch on a small thread pool, with the test itself playing
// the agent. Connect registers a session and starts a writer; a test reads the sent envelope from
// that writer and may reply through Answer. PipelineTest owns the pool, manager and clock, and
// DeliveryTest adds short time-outs and helpers that accept and dispatch a command. Coroutines run
// on pool threads while the test thread waits on futures and channels, so a value has to be
// awaited before it is checked.
constexpr const char* kAgent = "agent-1";

class PipelineTest : public ::testing::Test {
 protected:
  // Writers share conn_, so cancelling it first tells them to end. Their futures are awaited while
  // the pool still runs, since a stopped pool could not finish them.
  void TearDown() override {
    conn_->Cancel();
    // Every writer ends before the pool stops (a gated one once its gate closes).
    for (auto& [w, done] : writers_) {
      if (w->gate) w->gate->Close();
      Await(done);
    }
    pool_.Stop();
    pool_.Join();
  }

  // Registers a session of kAgent and starts its writer; a gated writer
  // waits for a value from gate before each write.
  session::AgentSessionPtr Connect(std::vector<std::string> caps = {"CHAT_INGRESS_V1"},
                                   bool gated = false) {
    // Each call uses a new session id, sess-1, then sess-2, under the same agent id, so a second
    // Connect brings in a different session for that agent.
    auto s = session::testing::MakeSession(kAgent, "sess-" + std::to_string(++sessions_), caps);
    EXPECT_TRUE(manager_->setSession(s, nullptr, true));
    auto writer = std::make_shared<session::testing::TestWriter>();
    if (gated) writer->gate = rt::MakeChan<bool>(16);
    // writer_ names only the latest writer, while writers_ keeps each one for TearDown. Tests that
    // read writer_ therefore see the newest session's traffic.
    writer_ = writer;
    writers_.emplace_back(writer, Start(pool_, writer->Run(s, conn_)));
    return s;
  }

  // The agent answers `env` as its dispatcher would hand it over.
  void Answer(const session::AgentSessionPtr& s, session::AgentEnvelopePtr env) {
    auto f = Start(pool_, manager_->dispatchFromAgent(s, std::move(env)));
    Await(f);
  }

  // The limit becomes the context's deadline, so a probe that gets no answer ends by itself.
  // forCommand selects the entry point that may reuse an earlier probe.
  std::future<rt::Error> Probe(bool forCommand, std::chrono::nanoseconds limit = 5s) {
    auto ctx = rt::Context::WithTimeout(rt::Background(),
                                        std::chrono::duration_cast<rt::Clock::duration>(limit));
    return Start(pool_, forCommand ? ProbeRuntimeForCommand(ctx, manager_, kAgent)
                                   : ProbeRuntime(ctx, manager_, kAgent));
  }

  // Declared before manager_, whose initialiser takes this pool's executor. Members are built in
  // declaration order and destroyed in reverse, so the manager also goes first.
  rt::IoPool pool_{2};
  // The manager reads time from here, so a probe's age changes only when a test advances this
  // clock; context deadlines such as the 50ms one do not wait for it.
  ManualClock clock_;
  session::ManagerPtr manager_ = session::NewManager(pool_.Executor(), [this] {
    session::ManagerOptions o;
    o.clock = clock_.Fn();
    return o;
  }());
  rt::ContextPtr conn_ = rt::Context::WithCancel(rt::Background());
  std::shared_ptr<session::testing::TestWriter> writer_;
  std::vector<std::pair<std::shared_ptr<session::testing::TestWriter>, std::future<void>>> writers_;
  int sessions_ = 0;
};

// ---- Probe ----------------------------------------------------------------------

TEST_F(PipelineTest, ProbeAnsweredByPongStampsTheAgent) {
  auto s = Connect();
  auto f = Probe(false);
  auto ping = Next(writer_->written);
  ASSERT_TRUE(ping);
  EXPECT_TRUE((*ping)->request_id().starts_with("chat-runtime-wake-"));
  // The prefix has 18 characters and a hyphenated UUID 36, so the id is 54 long.
  EXPECT_EQ((*ping)->request_id().size(), std::string("chat-runtime-wake-").size() + 36);
  ASSERT_TRUE((*ping)->has_ping());
  EXPECT_GT((*ping)->ping().timestamp(), 0);
  // Sending the ping must not count as a successful probe; only the pong handled below may make it
  // fresh.
  EXPECT_FALSE(manager_->ChatRuntimeProbeFresh(kAgent, 2s));
  Answer(s, session::testing::Pong((*ping)->request_id()));
  auto err = Await(f);
  // Two layers are checked: Await yields a value if the probe finished at all, and the error
  // inside it is false on success.
  ASSERT_TRUE(err);
  EXPECT_FALSE(*err) << err->Message();
  EXPECT_TRUE(manager_->ChatRuntimeProbeFresh(kAgent, 2s));
}

TEST_F(PipelineTest, ProbeFailures) {
  // Unknown agent.
  {
    // Nothing has connected yet in this test, so the probe stops at its readiness check.
    auto f = Probe(false);
    auto err = Await(f);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->SameAs(session::ErrAgentOffline)) << err->Message();
  }
  // Online without the chat-ingress capability: refused without a ping.
  {
    Connect({"SOMETHING_ELSE"});
    // The command entry point finds no fresh stamp here, so it goes on to the full probe and gets
    // that probe's refusal.
    auto f = Probe(true);
    auto err = Await(f);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->SameAs(ErrChatProtocolIncompatible)) << err->Message();
    EXPECT_FALSE(writer_->taken->TryRecv());
  }
  // An error payload is not a pong.
  {
    auto s = Connect();
    auto f = Probe(false);
    auto ping = Next(writer_->written);
    ASSERT_TRUE(ping);
    // The reply carries the ping's own id, so it reaches the waiting probe and is turned down for
    // its payload, not for a mismatch.
    Answer(s, Ag((*ping)->request_id(),
                 [](v2::AgentEnvelope& e) { e.mutable_error()->set_message("nope"); }));
    auto err = Await(f);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->SameAs(ErrInvalidProbeResponse)) << err->Message();
    EXPECT_FALSE(manager_->ChatRuntimeProbeFresh(kAgent, 2s));
  }
  // No answer in time: the wait's own deadline error.
  {
    Connect();
    auto f = Probe(false, 50ms);
    // Seeing the ping first shows that the probe was already past its readiness checks, so the
    // deadline strikes during the wait for an answer.
    ASSERT_TRUE(Next(writer_->written));
    auto err = Await(f);
    ASSERT_TRUE(err);
    EXPECT_TRUE(rt::Is(*err, rt::ErrDeadlineExceeded)) << err->Message();
  }
  // The probed session is replaced before it answers.
  {
    auto old = Connect();
    auto f = Probe(false);
    auto ping = Next(writer_->written);
    ASSERT_TRUE(ping);
    Connect();
    // The pong arrives through the replaced session, so it must not make the agent's new session
    // look fresh.
    Answer(old, session::testing::Pong((*ping)->request_id()));
    auto err = Await(f);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->SameAs(session::ErrAgentOffline)) << err->Message();
    EXPECT_FALSE(manager_->ChatRuntimeProbeFresh(kAgent, 2s));
  }
}

TEST_F(PipelineTest, ProbeReusedForTwoSeconds) {
  auto s = Connect();
  auto first = Probe(true);
  auto ping = Next(writer_->written);
  ASSERT_TRUE(ping);
  Answer(s, session::testing::Pong((*ping)->request_id()));
  ASSERT_TRUE(Await(first));
  // Clears what the first probe left in the channel, so that a later TryRecv can only find a new
  // write.
  while (writer_->taken->TryRecv()) {
  }

  // Within 2 s (inclusive) no ping is sent, and a skip does not renew the stamp.
  for (auto step : {1s, 1s}) {
    clock_.Advance(step);
    auto again = Probe(true);
    auto err = Await(again);
    ASSERT_TRUE(err);
    EXPECT_FALSE(*err);
    EXPECT_FALSE(writer_->taken->TryRecv());
  }
  // Had the skip at 2s renewed the stamp, its age would now be only 500ms and no second ping would
  // come.
  clock_.Advance(500ms);  // 2.5 s after the probe
  auto late = Probe(true);
  auto ping2 = Next(writer_->written);
  ASSERT_TRUE(ping2);
  EXPECT_NE((*ping2)->request_id(), (*ping)->request_id());
  Answer(s, session::testing::Pong((*ping2)->request_id()));
  auto err = Await(late);
  ASSERT_TRUE(err);
  EXPECT_FALSE(*err);
}

// ---- Delivery and start-up watch ---------------------------------------------------

struct Delivered {
  std::future<void> done;
  // Shared with the stop callback, which runs on a pool thread: the shared pointer keeps the
  // counter alive, and the atomic lets the test thread read it.
  std::shared_ptr<std::atomic<int>> stops = std::make_shared<std::atomic<int>>(0);
};

class DeliveryTest : public PipelineTest {
 protected:
  // The coroutine gets a pointer to cfg_, so a test sets its time-outs before dispatching and
  // awaits done before changing them again.
  Delivered Dispatch(const session::ChatCommandStart& start, const ChatRequestBody& body,
                     std::optional<MessageRef> ref = std::nullopt) {
    Delivered d;
    auto stops = d.stops;
    d.done = Start(pool_, DispatchAcceptedCommand(
                              rt::Background(), &cfg_, manager_, kAgent,
                              [stops] { stops->fetch_add(1); }, ref, start, body, NewTraceID()));
    return d;
  }

  ChatRequestBody Body(std::string conversation, std::string clientRequestID) {
    ChatRequestBody b;
    b.ConversationID = std::move(conversation);
    b.ClientRequestID = std::move(clientRequestID);
    // The padding lets the delivery test show that the normalised text, "hello", is what reaches
    // the wire.
    b.Message = " hello ";
    EXPECT_FALSE(NormalizeRequestBody(b));
    return b;
  }

  session::ChatCommandStart Accept(const ChatRequestBody& body,
                                   std::optional<MessageRef> ref = std::nullopt) {
    // The manager is given the same seeds that a real command would get, including the rebase seed
    // when ref is set.
    return manager_->Chat().StartChatCommand(kAgent, NewRunID(), body.ConversationID, body.Workdir,
                                             body.ClientRequestID,
                                             BuildAcceptedCommandPayloads(ref, body));
  }

  // The conversation's next stored event of `type` within the test deadline.
  static std::optional<session::ConversationEventPtr> NextOfType(
      const session::ConversationSubscription& sub, std::string_view type) {
    // Events of other types are consumed on the way, so a later call cannot find them again.
    for (;;) {
      auto ev = Next(sub.EventCh);
      if (!ev) return std::nullopt;
      if ((*ev)->Type == type) return ev;
    }
  }

  Settings cfg_ = [] {
    Settings c;
    // Generous for the write to the test writer, which a loaded machine may
    // take a while to schedule; the failure test sets its own.
    c.ChatDeliveryTimeout = 5s;
    // Kept short because the timeout test waits them out in real time: 60ms plus 120ms.
    c.ChatStartTimeout = 60ms;
    c.ChatRenderStartTimeout = 120ms;
    return c;
  }();
};

TEST_F(DeliveryTest, DeliveredCommandThatNeverStartsFailsWithStartupTimeout) {
  observability::LogCapture log;
  Connect();
  ChatRequestBody body = Body("c1", "req-1");
  // Subscribed before the command is accepted, so the stream also carries the accepted command's
  // own events; NextOfType skips those to reach run_finished.
  auto sub = manager_->Chat().SubscribeConversationStream(kAgent, "c1", 0, "");
  ASSERT_TRUE(sub);
  session::ChatCommandStart start = Accept(body);
  ASSERT_TRUE(start.RunID.starts_with("chat-command-"));
  EXPECT_EQ(start.AcceptedSeq, 1);

  // Taken before the dispatch, so the measured time cannot be shorter than the two waits together.
  const auto begin = rt::Clock::now();
  Delivered d = Dispatch(start, body);
  auto env = Next(writer_->written);
  ASSERT_TRUE(env);
  EXPECT_EQ((*env)->request_id(), start.RunID);
  ASSERT_TRUE((*env)->has_chat_command());
  EXPECT_EQ((*env)->chat_command().type(), "chat.submit");
  EXPECT_EQ((*env)->chat_command().request().message(), "hello");
  EXPECT_EQ((*env)->chat_command().request().queue_policy(), "auto");

  auto finished = NextOfType(*sub, "run_finished");
  ASSERT_TRUE(finished);
  const auto p = (*finished)->ParsedPayload();
  EXPECT_EQ(p["status"], "failed");
  EXPECT_EQ(p["error_code"], "startup_timeout");
  EXPECT_EQ(p["message"], "The desktop app did not start the remote chat request. Please retry.");
  EXPECT_GE(rt::Clock::now() - begin, 180ms);  // start + render-start time-outs
  ASSERT_TRUE(Await(d.done));
  EXPECT_EQ(d.stops->load(), 1);

  // Counts the span lines, because exactly one is expected for each delivered command, even one
  // that later fails to start.
  int spans = 0;
  for (const auto& line : log.Lines()) {
    if (line.find("msg=chat_command_span") == std::string::npos) continue;
    ++spans;
    EXPECT_NE(line.find("span=command_delivered trace_id="), std::string::npos) << line;
    // Matching one joined string also fixes the order of the fields, not only their values.
    EXPECT_NE(line.find("run_id=" + start.RunID +
                        " conversation_id=c1 client_request_id=req-1 "
                        "command_type=chat.submit"),
              std::string::npos)
        << line;
  }
  EXPECT_EQ(spans, 1);
  sub->Cleanup();
}

TEST_F(DeliveryTest, RunThatSettlesBetweenTheChecksIsLeftAlone) {
  // The second check comes long after the first, so that the run's start
  // falls between them even when the test thread is scheduled late.
  cfg_.ChatStartTimeout = 30ms;
  cfg_.ChatRenderStartTimeout = 3s;
  Connect();
  ChatRequestBody body = Body("c2", "req-2");
  session::ChatCommandStart start = Accept(body);
  Delivered d = Dispatch(start, body);
  ASSERT_TRUE(Next(writer_->written));
  // The agent starts the run after the first check.
  ASSERT_TRUE(d.done.wait_for(200ms) == std::future_status::timeout);
  // The 200ms wait has passed the first check, and the dispatch is still pending. The store's
  // Locked functions are called under its lock, which WithLock takes.
  session::internal::ChatAccess::Store(manager_->Chat())
      .WithLock([&](session::conversationStreamStore& s) {
        auto* st = s.streamLocked(kAgent, "c2", s.now());
        s.runStartedLocked(*st, start.RunID, "", s.now());
      });
  ASSERT_TRUE(Await(d.done));
  EXPECT_EQ(d.stops->load(), 1);
  EXPECT_TRUE(manager_->Chat().ChatCommandSettled(kAgent, start.RunID));
  auto activities = manager_->Chat().ActiveConversationActivities();
  // A run wrongly failed by the second check would not be listed here as running.
  ASSERT_EQ(activities.size(), 1u);
  EXPECT_EQ(activities[0].RunID, start.RunID);
  EXPECT_EQ(activities[0].State, "running");
}

TEST_F(DeliveryTest, UndeliverableCommandFailsDesktopRuntimeUnavailable) {
  // Short, because here the send is meant to run into its deadline.
  cfg_.ChatDeliveryTimeout = 100ms;
  Connect({"CHAT_INGRESS_V1"}, /*gated=*/true);  // the writer never completes a write
  ChatRequestBody body = Body("", "req-3");      // pending: failure shows as a phase notice
  session::ChatCommandStart start = Accept(body);
  ASSERT_EQ(start.ConversationID, "");
  // Opened before the dispatch so that the failure notice cannot come before anyone is watching.
  session::ChatCommandWatch watch = manager_->Chat().WatchChatCommand(kAgent, start.RunID);

  Delivered d = Dispatch(start, body);
  auto update = Next(watch.Updates);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->Phase, "failed");
  EXPECT_EQ(update->ErrorCode, "desktop_runtime_unavailable");
  // The dispatcher passes on the send error's own text, so the deadline's message shows up
  // unchanged.
  EXPECT_EQ(update->Message, rt::ErrDeadlineExceeded.Message());
  ASSERT_TRUE(Await(d.done));
  // The stop callback must also run once when delivery fails and the watch is never entered.
  EXPECT_EQ(d.stops->load(), 1);
  watch.Cancel();
}

TEST_F(DeliveryTest, OfflineAgentAndEditResend) {
  // No session at all: "agent offline" is the failure's message.
  {
    ChatRequestBody body = Body("", "req-4");
    session::ChatCommandStart start = Accept(body);
    session::ChatCommandWatch watch = manager_->Chat().WatchChatCommand(kAgent, start.RunID);
    Delivered d = Dispatch(start, body);
    auto update = Next(watch.Updates);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->ErrorCode, "desktop_runtime_unavailable");
    EXPECT_EQ(update->Message, "agent offline");
    ASSERT_TRUE(Await(d.done));
    EXPECT_EQ(d.stops->load(), 1);
    watch.Cancel();
  }
  // An edit goes out as "chat.edit_resend" with its ref.
  {
    Connect();
    // No run ever starts in this block, so 1ms for each window lets the dispatch end soon after
    // delivery.
    cfg_.ChatStartTimeout = 1ms;
    cfg_.ChatRenderStartTimeout = 1ms;
    ChatRequestBody body = Body("c5", "req-5");
    const MessageRef ref{0, 1, "s", "m", "user", "h"};
    session::ChatCommandStart start = Accept(body, ref);
    Delivered d = Dispatch(start, body, ref);
    auto env = Next(writer_->written);
    ASSERT_TRUE(env);
    EXPECT_EQ((*env)->chat_command().type(), "chat.edit_resend");
    // Index 1 shows that the ref was really copied, since an unset protobuf integer would read 0.
    EXPECT_EQ((*env)->chat_command().base_message_ref().message_index(), 1);
    ASSERT_TRUE(Await(d.done));
  }
}

TEST(Pipeline, TraceIDAndTimeouts) {
  const std::string a = NewTraceID();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  // Without hyphens, the UUID's first two groups fill positions 0 to 11, so the version digit that
  // opens the third group is at 12.
  EXPECT_EQ(a[12], '4');  // version 4
  EXPECT_NE(a, NewTraceID());

  EXPECT_EQ(DeliveryTimeout(nullptr), 5s);
  EXPECT_EQ(StartTimeout(nullptr), 5s);
  EXPECT_EQ(RenderStartTimeout(nullptr), 10s);
  Settings c;
  // A negative setting is treated as unset and gives the 5s fallback, while the positive 7ms is
  // used as it is.
  c.ChatDeliveryTimeout = -1s;
  c.ChatStartTimeout = 7ms;
  EXPECT_EQ(DeliveryTimeout(&c), 5s);
  EXPECT_EQ(StartTimeout(&c), 7ms);
  EXPECT_EQ(RenderStartTimeout(&c), 10s);
}

TEST(Pipeline, WatchdogWait) {
  rt::IoPool pool(1);
  auto zero = Start(pool, waitCommandWatchdog(rt::Background(), 0ns));
  EXPECT_EQ(Await(zero), std::optional<bool>(true));
  // The context has ended before the wait begins, so the 10s sleep must return early and report
  // false.
  auto ended = rt::Context::WithCancel(rt::Background());
  ended->Cancel();
  auto cut = Start(pool, waitCommandWatchdog(ended, 10s));
  EXPECT_EQ(Await(cut), std::optional<bool>(false));
  auto elapsed = Start(pool, waitCommandWatchdog(rt::Background(), 5ms));
  EXPECT_EQ(Await(elapsed), std::optional<bool>(true));
}

}  // namespace
}  // namespace bellwick::chatcmd
