/*
 * Checks the path of a remote task, from a caller's prompt through a run on an agent to a result
 * or an error. The first tests feed literal input to the pure helpers that map failures, cap and
 * extract text, build messages and accumulate events. The next group drives a manager in process,
 * with a writer that can be held at a gate, and the last uses a gateway and a fake agent over
 * WebSockets. A submit that starts a run blocks until it ends, so tests put it on another thread,
 * play the agent, then await the future. Many also read the stored events back to compare them
 * with what the caller received.
 */
#include "session/remote_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "protocol/pbws/internal/test_agent.h"
#include "protocol/pbws/internal/test_gateway.h"
#include "rt/runtime.h"
#include "session/internal/chat_access.h"
#include "session/internal/ingress_test_support.h"
#include "session/internal/test_support.h"
#include "session/manager.h"

namespace bellwick::session {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Outcome = rt::Result<LocalInvokeResult>;

using testing::TranscriptJSON;

// ---- Pieces ------------------------------------------------------------------------

TEST(RemoteTaskPieces, FailureMap) {
  struct Case {
    std::string status, code, message;
    remoteTaskFailureInfo want;
  };
  // Fallback for a failed run whose agent sent no message. A cancelled run has its own fallback
  // wording, and a message that is not blank replaces either one.
  const std::string couldNot = "the desktop agent could not complete the task";
  // The code is matched first, after trimming and lowercasing, and the status decides only when
  // the code is not known. So cancelled with "busy" gives overloaded, while cancelled with "weird"
  // falls through to timeout, and failed with "something_else" falls through to internal.
  for (const Case& c : std::vector<Case>{
           {"failed", " Busy ", "too busy", {"overloaded", "too busy"}},
           {"failed", "Busy", "", {"overloaded", couldNot}},
           {"failed", "overloaded", " spaced ", {"overloaded", "spaced"}},
           {"failed", "denied", "", {"denied", couldNot}},
           {"failed", "FORBIDDEN", "", {"denied", couldNot}},
           {"failed", "governance_denied", "", {"denied", couldNot}},
           {"failed", "invalid", "", {"invalid_request", couldNot}},
           {"failed", "invalid_request", "", {"invalid_request", couldNot}},
           {"failed", "offline", "", {"agent_offline", couldNot}},
           {"failed", "agent_offline", "", {"agent_offline", couldNot}},
           {"failed", "agent_unavailable", "", {"agent_offline", couldNot}},
           {"failed", "timeout", "", {"timeout", couldNot}},
           {"failed", "stale_run", "", {"timeout", couldNot}},
           {"failed", "cancel_timeout", "", {"timeout", couldNot}},
           {"failed", "startup_timeout", "", {"timeout", couldNot}},
           {"failed", "desktop_run_lost", "", {"timeout", couldNot}},
           {"failed", "unsupported", "", {"unsupported_operation", couldNot}},
           {"failed", "unsupported_task", "", {"unsupported_operation", couldNot}},
           {"failed", "unsupported_operation", "", {"unsupported_operation", couldNot}},
           {"failed", "skill_not_found", "", {"unsupported_operation", couldNot}},
           {"cancelled", "", "", {"timeout", "the desktop agent cancelled the task"}},
           {" Cancelled ", "weird", "stopped", {"timeout", "stopped"}},
           {"cancelled", "busy", "", {"overloaded", "the desktop agent cancelled the task"}},
           {"failed", "", "", {"internal", couldNot}},
           {"failed", "something_else", "boom", {"internal", "boom"}},
       }) {
    // The streamed fields name the row, since all rows share this one assertion.
    EXPECT_EQ(remoteTaskFailure(c.status, c.code, c.message), c.want)
        << c.status << "/" << c.code << "/" << c.message;
  }
}

TEST(RemoteTaskPieces, OutputCapNeverCutsACharacter) {
  EXPECT_EQ(capRemoteTaskOutput("short"), "short");
  // The limit is inclusive: a text of exactly that many bytes comes back unchanged and without the
  // notice.
  const std::string exact(kRemoteTaskOutputLimit, 'a');
  EXPECT_EQ(capRemoteTaskOutput(exact), exact);
  const std::string notice(kRemoteTaskTruncatedNotice);
  // The wording is pinned as a literal because it repeats the limit as a number: a change to
  // kRemoteTaskOutputLimit has to be matched in the notice.
  EXPECT_EQ(notice,
            "\n\n[truncated: the task output exceeded the gateway's 524288-byte delivery limit]");
  // The notice is added after the cut and does not count against the limit, so a capped text is
  // longer than 524288 bytes by the length of the notice.
  EXPECT_EQ(capRemoteTaskOutput(std::string(600000, 'a')), std::string(524288, 'a') + notice);
  // A three-byte character across the limit is left out whole.
  const std::string euro = "\xe2\x82\xac";
  // The character would fill bytes 524288 to 524290, so only its first byte is within the limit.
  // The cut moves back to 524287 bytes.
  std::string s = std::string(524287, 'a') + euro + "tail";
  EXPECT_EQ(capRemoteTaskOutput(s), std::string(524287, 'a') + notice);
  // Here the character ends exactly at the limit, 524285 + 3 = 524288, so it stays and only "tail"
  // is dropped.
  s = std::string(524285, 'a') + euro + "tail";
  EXPECT_EQ(capRemoteTaskOutput(s), std::string(524285, 'a') + euro + notice);
}

TEST(RemoteTaskPieces, AnswerText) {
  struct Case {
    std::string entries;
    bool ok;
    std::string want;
  };
  // Assistant texts are joined by a blank line and keep their own spaces, as in "second ". Tool
  // calls, blank texts and the entry with id "a1:err:1" add nothing, and kinds are compared
  // without regard to case or outer spaces. Empty input is a valid empty answer, but a text that
  // is not a string fails the whole extraction.
  for (const Case& c : std::vector<Case>{
           {"", true, ""},
           {" [] ", true, ""},
           {TranscriptJSON({{"u1", "user", "q"},
                            {"a1", "assistant", "first"},
                            {"t1", "tool_call", "ls"},
                            {"a2", "assistant", "second "}}),
            true, "first\n\nsecond "},
           // Only what follows the last user entry counts.
           {TranscriptJSON(
                {{"a0", "assistant", "old"}, {"u1", " USER ", "q"}, {"a1", "Assistant", "new"}}),
            true, "new"},
           {TranscriptJSON({{"a1", "assistant", "no user"}, {"a2", "assistant", "at all"}}), true,
            "no user\n\nat all"},
           {TranscriptJSON({{"u1", "user", "q"},
                            {"a1:err:1", "assistant", "failed"},
                            {"a2", "assistant", "  "},
                            {"a3", "assistant", " ok"}}),
            true, " ok"},
           {TranscriptJSON({{"u1", "user", "q"}}), true, ""},
           {"[{\"id\":\"a1\",\"kind\":\"assistant\",\"text\":5}]", false, ""},
           {"not json", false, ""},
       }) {
    // An empty answer and a failed decode are different outcomes, so ok() is compared for each row
    // and the text only where there is one.
    rt::Result<std::string> got = extractRemoteTaskText(c.entries);
    EXPECT_EQ(got.ok(), c.ok) << c.entries;
    if (got.ok()) {
      EXPECT_EQ(*got, c.want) << c.entries;
    }
  }
}

TEST(RemoteTaskPieces, SeededMessageAndCommandEnvelope) {
  // JSON equality tells a null or empty value from a missing key, so the nine keys must be present
  // even when they carry nothing.
  const json m = remoteTaskUserMessage("Do it");
  EXPECT_EQ(m, json::parse(R"({"type":"user_message","message":"Do it","runtime_controls":null,
      "selected_model":null,"uploaded_files":[],"referenced_conversations":[],"execution_mode":"",
      "workdir":"","command_safety_mode":""})"));
  EXPECT_EQ(m.size(), 9u);

  // The run id doubles as the envelope's request id. The tests further down rely on this when they
  // take the run from request_id().
  auto env =
      remoteTaskCommandEnvelope("remote-task-run-1", "conv", "remote-task-req-1", "Do it", 1234);
  v2::GatewayEnvelope want;
  want.set_request_id("remote-task-run-1");
  want.set_timestamp(1234);
  want.mutable_chat_command()->set_type("chat.submit");
  v2::ChatRequest* r = want.mutable_chat_command()->mutable_request();
  r->set_conversation_id("conv");
  r->set_client_request_id("remote-task-req-1");
  r->set_message("Do it");
  r->set_queue_policy("auto");
  // Comparing the serialized bytes also catches a field that was set without being expected here,
  // such as an empty optional submessage.
  EXPECT_EQ(env->SerializeAsString(), want.SerializeAsString()) << env->ShortDebugString();
}

ConversationEventPtr Event(int64_t seq, const std::string& run, const std::string& type,
                           json payload) {
  // The type goes into the payload as well as into the event's own field, so that both agree. The
  // payload is taken by value, so the caller's copy keeps its content.
  payload["type"] = type;
  return MakeConversationEvent("conv", run, seq, type, std::move(payload), WallTime{});
}

TEST(RemoteTaskPieces, AccumulatorProgressAndResult) {
  // Snapshot progress: the whole first text, then what was added, then
  // nothing for a rewrite of the same length.
  remoteTaskAccumulator acc("run", true);
  // Traced: "text" is reported whole, "text+2" adds "+2", and "TEXT+2" has the same length and
  // adds nothing. An empty transcript also reports nothing.
  std::vector<std::string> pieces;
  auto snap = [](const std::string& answer) {
    return json{
        {"entries_json", TranscriptJSON({{"u1", "user", "q"}, {"a1", "assistant", answer}})}};
  };
  acc.observe(*Event(1, "run", "run_content_snapshot", snap("text")), &pieces);
  acc.observe(*Event(2, "run", "run_content_snapshot", snap("text+2")), &pieces);
  acc.observe(*Event(3, "run", "snapshot", snap("TEXT+2")), &pieces);
  acc.observe(*Event(4, "run", "run_content_snapshot", json{{"entries_json", "[]"}}), &pieces);
  acc.observe(*Event(9, "other", "run_finished", json{{"status", "failed"}}), &pieces);
  EXPECT_EQ(pieces, (std::vector<std::string>{"text", "+2"}));
  // Another run's event moves lastSeq forward, but its run_finished does not settle this
  // accumulator. Position in the conversation and state of the run are tracked apart.
  EXPECT_EQ(acc.lastSeq, 9);
  EXPECT_FALSE(acc.settled);
  // The status is trimmed and compared without regard to case. An error_code that is a number, not
  // a string, is tolerated and leaves ErrorCode empty.
  acc.observe(*Event(10, "run", "run_finished", json{{"status", " Completed "}, {"error_code", 5}}),
              &pieces);
  EXPECT_TRUE(acc.settled);
  LocalInvokeResult r = acc.result();
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Result, R"({"text":"TEXT+2"})");  // "[]" did not replace the answer
  EXPECT_EQ(r.ErrorCode, "");

  // Tokens reach the caller unchanged; snapshots then stop giving progress.
  remoteTaskAccumulator tokens("run", true);
  pieces.clear();
  // A token of only spaces is not reported and does not count as token progress, so the snapshot
  // after it may still report "before". Once " Hel" has arrived, the snapshot with sequence 5
  // reports nothing.
  tokens.observe(*Event(1, "run", "token", json{{"text", "  "}}), &pieces);
  tokens.observe(*Event(2, "run", "run_content_snapshot", snap("before")), &pieces);
  tokens.observe(*Event(3, "run", "token", json{{"text", " Hel"}}), &pieces);
  tokens.observe(*Event(4, "run", "token", json{{"text", "lo\n"}}), &pieces);
  tokens.observe(*Event(5, "run", "run_content_snapshot", snap("before and after")), &pieces);
  // Sequence 4 is below the highest one seen, 5, so the event is ignored. A replay that overlaps
  // earlier events therefore cannot repeat a piece.
  tokens.observe(*Event(4, "run", "token", json{{"text", "again"}}), &pieces);  // seen already
  EXPECT_EQ(pieces, (std::vector<std::string>{"before", " Hel", "lo\n"}));

  // Without a caller for progress nothing is collected, and the failure map
  // makes the result of a run that did not complete.
  remoteTaskAccumulator quiet("run");
  quiet.observe(*Event(1, "run", "token", json{{"text", "x"}}), nullptr);
  quiet.observe(
      *Event(2, "run", "run_finished",
             json{{"status", "failed"}, {"error_code", " Busy "}, {"message", "queue full"}}),
      nullptr);
  EXPECT_FALSE(quiet.tokenFed);
  // The last field, the conversation id, is empty because the accumulator was given only a run id.
  // Results of submitted tasks carry the id.
  EXPECT_EQ(quiet.result(), (LocalInvokeResult{false, "", "overloaded", "queue full", ""}));

  remoteTaskAccumulator broken("run");
  // A snapshot that cannot be decoded does not settle the run by itself. It shows at the end,
  // where a completed status still gives an internal failure instead of an empty answer.
  broken.observe(*Event(1, "run", "run_content_snapshot", json{{"entries_json", "[{\"text\":1}]"}}),
                 nullptr);
  broken.observe(*Event(2, "run", "run_finished", json{{"status", "completed"}}), nullptr);
  EXPECT_EQ(broken.result(),
            (LocalInvokeResult{false, "", "internal", "the task result could not be decoded", ""}));
}

// ---- In process: a registered session and a writer of our own --------------------------

class RemoteTaskInProcess : public ::testing::Test {
 protected:
  // Must run before RunWriter, which uses the session and the connection made here. A failed
  // ASSERT only leaves this method, with conn_ still null, which is why TearDown tests it.
  void Start(std::function<std::string()> uuid) {
    ManagerOptions o;
    // Replaces the source of the unique part of the run, conversation and request ids. With
    // "fixed" the run becomes "remote-task-run-fixed". A null function leaves the option empty.
    o.remoteTaskUUID = std::move(uuid);
    m_ = NewManager(pool_.Executor(), std::move(o));
    s_ = testing::MakeSession("agent-1", "s1");
    ASSERT_TRUE(m_->setSession(s_, nullptr, true));
    conn_ = rt::WithCancel(rt::Background());
  }
  // The writer ends with the connection; a gated one is let go first.
  void TearDown() override {
    if (gate_) gate_->Close();
    if (conn_) conn_->Cancel();
    // valid() is false when the test never called RunWriter, and then there is no writer to wait
    // for.
    if (writer_.valid()) testing::Await(writer_);
  }
  void RunWriter() {
    // Keeps the gate for TearDown, so a test that wants held writes must set w_.gate before this
    // call.
    gate_ = w_.gate;
    writer_ = testing::Start(pool_, w_.Run(s_, conn_));
  }
  std::future<Outcome> Submit(std::string prompt, std::string conversation = "") {
    // A future from std::async waits in its destructor until the call returns. The context has no
    // deadline, so a test has to bring the run to an end before it leaves.
    return std::async(std::launch::async, [this, prompt, conversation] {
      return m_->RemoteTasks().submitRemoteTask(rt::Background(), "agent-1", conversation, prompt,
                                                "caller", nullptr);
    });
  }
  std::vector<json> Events(const std::string& conv) {
    std::vector<json> out;
    // Subscribing after sequence 0 replays the conversation from its start. The subscription is
    // dropped at once, so the result is a picture of this moment and does not follow later events.
    auto sub = m_->Chat().SubscribeConversationStream("agent-1", conv, 0, "");
    for (const auto& ev : sub->Events) out.push_back(ev->ParsedPayload());
    sub->Cleanup();
    return out;
  }

  // Declared first and so destroyed last, after the manager and the writer's future that use it.
  rt::IoPool pool_{2};
  ManagerPtr m_;
  AgentSessionPtr s_;
  rt::ContextPtr conn_;
  testing::TestWriter w_;
  // Null when writes are not held back.
  rt::ChanPtr<bool> gate_;
  std::future<void> writer_;
};

TEST_F(RemoteTaskInProcess, IdCollisionFailsNoCommand) {
  Start([] { return std::string("fixed"); });
  RunWriter();
  std::future<Outcome> first = Submit("first");
  // Seeing the first envelope written proves that the first run is registered before the second
  // task draws the same ids.
  auto sent = testing::Next(w_.written);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)->request_id(), "remote-task-run-fixed");

  // The second task draws the same ids: it is refused, and the first run
  // (someone else's) goes on untouched.
  Outcome second =
      m_->RemoteTasks().SubmitRemoteTask(rt::Background(), "agent-1", "second", "caller");
  // A refusal is a delivered result with OK false, not an error. It comes back without waiting for
  // a run, so this call can be made on the test's own thread.
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(*second, (LocalInvokeResult{false, "", "invalid_request",
                                        "the remote task could not be uniquely registered", ""}));
  // Exactly one event, the first task's message, shows that the refused task neither added its own
  // message nor ended the run that holds the id.
  std::vector<json> events = Events("remote-task-conv-fixed");
  for (const json& ev : events) EXPECT_NE(ev["type"], "run_finished") << ev.dump();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"], "first");

  // Ends the first run from the gateway's side so that its blocked caller returns. The code "busy"
  // passes through the failure map and arrives as overloaded.
  m_->Chat().ForceFinishRun("agent-1", "remote-task-run-fixed", "failed", "busy", "");
  auto r = testing::Await(first);
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ((*r)->ErrorCode, "overloaded");
  EXPECT_EQ((*r)->ConversationID, "remote-task-conv-fixed");
}

TEST_F(RemoteTaskInProcess, AgentLostBeforeTheWrite) {
  Start(nullptr);
  // Has to be set before RunWriter, which copies the gate. Nothing is sent into it during the
  // test, so the envelope stays unwritten.
  w_.gate = rt::MakeChan<bool>(1);  // every write waits for the gate
  RunWriter();
  std::future<Outcome> task = Submit("hello");
  // Waits until the writer has taken the envelope. Clearing the session any earlier could hit the
  // task before its envelope left the queue, which is a different case.
  auto taken = testing::Next(w_.taken);
  ASSERT_TRUE(taken);
  const std::string run = (*taken)->request_id();
  const std::string conv = (*taken)->chat_command().request().conversation_id();
  m_->ClearSession(s_);  // the connection ends while the envelope waits for its write

  auto r = testing::Await(task);
  ASSERT_TRUE(r);
  // A lost agent is reported as an error, unlike a refusal or a failed run, which arrive as
  // results with OK false.
  ASSERT_FALSE(r->ok());
  EXPECT_TRUE(rt::Is(r->error(), ErrAgentOffline)) << r->error().Message();
  // The run already has a user message in the store, so it must also be closed there. Otherwise
  // those who read the conversation would see a run that never ends.
  std::vector<json> events = Events(conv);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "run_finished");
  EXPECT_EQ(events.back()["status"], "failed");
  EXPECT_EQ(events.back()["error_code"], "agent_offline");
  EXPECT_EQ(events.back()["message"],
            "the remote task could not be delivered to the desktop agent");
  EXPECT_EQ(events.back()["run_id"], run);
}

// ---- Over real WebSockets: a gateway, a fake agent, a plain-thread caller ---------------

namespace gw = ::bellwick::gateway::v2;
using pbws::testing::TestGateway;

// The agent side of the tests: reads the gateway's envelopes and streams
// runs over the reliable chat ingress.
class FakeAgent {
 public:
  // Constructors cannot use ASSERT macros, because these return a value-less statement, so
  // failures are recorded with ADD_FAILURE. If dialing fails, agent_ stays null, and tests check
  // ok() before they go on.
  FakeAgent(TestGateway& g, const std::string& id, std::vector<std::string> caps) : g_(g), id_(id) {
    pbws::testing::AgentDialOptions dial;
    dial.port = g.port();
    auto a = pbws::testing::TestAgent::Dial(g.pool(), std::move(dial));
    if (!a) {
      ADD_FAILURE() << a.error().Message();
      return;
    }
    agent_ = std::move(*a);
    auto h =
        agent_->Hello(pbws::testing::AgentHello(id, pbws::testing::kGatewayToken, std::move(caps)));
    if (!h) {
      ADD_FAILURE() << h.error().Message();
      return;
    }
    agent_->StartReading();
    // A task submitted before the gateway lists the agent would end with ErrAgentOffline, so the
    // constructor waits for it.
    EXPECT_TRUE(pbws::testing::WaitFor([&] { return g.sm()->IsOnline(id); }));
  }
  bool ok() const { return agent_ != nullptr; }

  // The next envelope `want` accepts (others are kept for later calls).
  std::optional<gw::GatewayEnvelope> Next(
      const std::function<bool(const gw::GatewayEnvelope&)>& want) {
    // Kept envelopes are searched first and in order of arrival, so one that an earlier call
    // passed over, such as a command read while waiting for an acknowledgement, is not lost.
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (want(*it)) {
        gw::GatewayEnvelope e = std::move(*it);
        kept_.erase(it);
        return e;
      }
    }
    // One deadline covers the whole search. Envelopes that do not match use up the 15 seconds and
    // do not extend them.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto f = agent_->Recv(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!f) break;
      // Pings are dropped, not kept, since no test asks for them.
      if (!f->has_envelope() || f->envelope().has_ping()) continue;
      if (want(f->envelope())) return f->envelope();
      kept_.push_back(f->envelope());
    }
    return std::nullopt;
  }
  // The run and conversation of the next "chat.submit" (empty when none came).
  std::pair<std::string, std::string> NextRun() {
    auto cmd = NextCommand();
    if (!cmd) return {};
    return {cmd->request_id(), cmd->chat_command().request().conversation_id()};
  }
  std::optional<gw::GatewayEnvelope> NextCommand(const std::string& type = "chat.submit") {
    return Next([&](const gw::GatewayEnvelope& e) {
      return e.has_chat_command() && e.chat_command().type() == type;
    });
  }

  // Sends one batch of the run and waits for its acknowledgement.
  void Batch(const std::string& run, const std::string& conv,
             std::vector<gw::ChatIngressRecord> records) {
    gw::AgentEnvelope env;
    const std::string rid = "batch-" + std::to_string(++batches_);
    env.set_request_id(rid);
    gw::ChatIngressBatch* b = env.mutable_chat_ingress_batch();
    b->set_run_id(run);
    b->set_conversation_id(conv);
    // Sequences count per run and start at 1, while a new map entry starts at 0. A first batch of
    // three records is sent as 1 to 3 and leaves 4 for the next one.
    uint64_t& next = nextSeq_[run];
    if (next == 0) next = 1;
    b->set_first_seq(next);
    next += records.size();
    for (auto& r : records) *b->add_records() = std::move(r);
    ASSERT_FALSE(agent_->SendEnvelope(env));
    // Waiting here keeps batches in order and lets a test rely on the gateway having answered this
    // batch before it cancels, releases or sends more.
    auto ack = Next([&](const gw::GatewayEnvelope& e) {
      return e.has_chat_ingress_ack() && e.request_id() == rid;
    });
    ASSERT_TRUE(ack) << "no acknowledgement of " << rid;
    EXPECT_EQ(ack->chat_ingress_ack().error_code(), "") << ack->ShortDebugString();
  }
  // A terminal record with the projection of `entries` (covering what came before).
  gw::ChatIngressRecord Terminal(const std::string& run, const std::string& entries,
                                 const std::string& state = "completed",
                                 const std::string& code = "", const std::string& message = "") {
    // The record covers what earlier batches sent, because nextSeq_ moves only inside Batch.
    // Records placed before it in the same batch would not be counted, so the tests send it alone.
    // The revision rises across all runs of this agent.
    gw::ChatIngressRecord r = testing::TerminalRec(Covers(run), ++revision_, state, entries);
    r.mutable_terminal()->set_error_code(code);
    r.mutable_terminal()->set_error_message(message);
    return r;
  }
  gw::ChatIngressRecord Checkpoint(const std::string& run, const std::string& entries) {
    return testing::CheckpointRec(Covers(run), ++revision_, entries);
  }

  void Abort() { agent_->Abort(); }

 private:
  uint64_t Covers(const std::string& run) {
    // Highest sequence sent so far: 3 when the next is 4, and 0 for a run that has sent nothing.
    const uint64_t next = nextSeq_[run];
    return next > 1 ? next - 1 : 0;
  }

  TestGateway& g_;
  std::string id_;
  std::unique_ptr<pbws::testing::TestAgent> agent_;
  // Envelopes read but not yet wanted, oldest first.
  std::deque<gw::GatewayEnvelope> kept_;
  std::map<std::string, uint64_t> nextSeq_;
  int batches_ = 0;
  uint64_t revision_ = 0;
};

// Collects progress pieces on the caller's thread; can hold the caller (and
// with it the task's drain) until released.
class Progress {
 public:
  // Call it before the callback is handed to a task, since hold_ is written without the lock.
  void HoldAtFirst() { hold_ = true; }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mu_);
    // Returns false if no piece arrived within 15 seconds. The test then fails instead of
    // blocking.
    return cv_.wait_for(lock, 15s, [&] { return held_; });
  }
  RemoteTaskProgress Fn() {
    // The callback points back to this object, which must outlive the task. Tests declare it
    // before the future, whose destructor waits for the task.
    return [this](const std::string& piece) {
      std::unique_lock<std::mutex> lock(mu_);
      pieces_.push_back(piece);
      // The piece is stored before the hold, so it is visible while the caller is stuck. Waiting
      // gives up the mutex, which Release and Pieces need. After the release, later pieces pass
      // straight through.
      if (hold_ && !released_) {
        held_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, 30s, [&] { return released_; });
      }
    };
  }
  std::vector<std::string> Pieces() {
    std::lock_guard<std::mutex> lock(mu_);
    return pieces_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false, held_ = false, released_ = false;
  std::vector<std::string> pieces_;
};

class RemoteTaskOverWebSockets : public ::testing::Test {
 protected:
  // A task started on a plain thread, as a mesh worker calls it.
  std::future<Outcome> Submit(std::string agent, std::string prompt, std::string conversation = "",
                              RemoteTaskProgress progress = nullptr, rt::ContextPtr ctx = nullptr,
                              std::string caller = "peer-a/fp-1") {
    // The default deadline gives a task whose run never ends a way out after 60 seconds.
    if (!ctx) ctx = rt::WithTimeout(rt::Background(), 60s);
    // Arguments are copied into the closure, because the call outlives this method's parameters.
    return std::async(std::launch::async, [=, sm = g_.sm()] {
      return sm->RemoteTasks().submitRemoteTask(ctx, agent, conversation, prompt, caller, progress);
    });
  }
  std::vector<json> Events(const std::string& agent, const std::string& conv) {
    std::vector<json> out;
    auto sub = g_.sm()->Chat().SubscribeConversationStream(agent, conv, 0, "");
    // A null subscription counts as a conversation without events.
    if (!sub) return out;
    for (const auto& ev : sub->Events) out.push_back(ev->ParsedPayload());
    sub->Cleanup();
    return out;
  }
  // Runs one task to its end: the agent streams `records` and a terminal of `entries`.
  LocalInvokeResult RunToEnd(FakeAgent& a, const std::string& agent, const std::string& prompt,
                             const std::string& entries, const std::string& state = "completed",
                             const std::string& code = "", const std::string& message = "",
                             std::string conversation = "", std::string* sentPrompt = nullptr) {
    std::future<Outcome> task = Submit(agent, prompt, conversation);
    auto cmd = a.NextCommand();
    if (!cmd) {
      ADD_FAILURE() << "no command";
      return {};
    }
    // The message as the agent received it. It can differ from the prompt, which is trimmed and,
    // for some agents, put behind a transcript.
    if (sentPrompt) *sentPrompt = cmd->chat_command().request().message();
    const std::string run = cmd->request_id();
    const std::string conv = cmd->chat_command().request().conversation_id();
    a.Batch(run, conv, {a.Terminal(run, entries, state, code, message)});
    // The outer value tells whether the future delivered in time, the inner one whether the task
    // gave a result or an error.
    auto r = testing::Await(task);
    if (!r || !r->ok()) {
      ADD_FAILURE() << (r ? r->error().Message() : "no result");
      return {};
    }
    return **r;
  }

  // The framework builds a new fixture for each test, so each starts with its own gateway.
  TestGateway g_;
};

TEST_F(RemoteTaskOverWebSockets, CompletedTaskSeedsSubmitsAndAnswers) {
  FakeAgent a(g_, "agent-1", {"CHAT_INGRESS_V1", "task"});
  ASSERT_TRUE(a.ok());
  Progress progress;
  std::future<Outcome> task = Submit("agent-1", "  What is up?  ", "", progress.Fn());

  auto cmd = a.NextCommand();
  ASSERT_TRUE(cmd);
  const std::string run = cmd->request_id();
  ASSERT_EQ(run.rfind("remote-task-run-", 0), 0u) << run;
  // A UUID in its usual text form has 36 characters: 32 hex digits and 4 hyphens.
  EXPECT_EQ(run.size(), std::string("remote-task-run-").size() + 36);
  const gw::ChatRequest& req = cmd->chat_command().request();
  const std::string conv = req.conversation_id();
  EXPECT_EQ(conv.rfind("remote-task-conv-", 0), 0u) << conv;
  EXPECT_EQ(req.client_request_id().rfind("remote-task-req-", 0), 0u);
  EXPECT_EQ(req.message(), "What is up?");
  EXPECT_EQ(req.queue_policy(), "auto");
  EXPECT_EQ(req.execution_mode(), "");
  EXPECT_FALSE(req.has_selected_model());
  EXPECT_NE(cmd->timestamp(), 0);

  // The seeded user message, as the store keeps it.
  std::vector<json> events = Events("agent-1", conv);
  ASSERT_FALSE(events.empty());
  json seed = events[0];
  EXPECT_EQ(seed["type"], "user_message");
  EXPECT_EQ(seed["message"], "What is up?");
  EXPECT_EQ(seed["client_request_id"], req.client_request_id());
  // These keys are added to the seeded message when it is stored. Without them the rest must equal
  // the helper's output exactly.
  for (const char* k : {"conversation_id", "run_id", "seq", "client_request_id"}) seed.erase(k);
  EXPECT_EQ(seed, remoteTaskUserMessage("What is up?"));

  // The blank token is left out of the progress, which gives "Hel" and "lo".
  a.Batch(run, conv, {testing::TokenRec("Hel"), testing::TokenRec("  "), testing::TokenRec("lo")});
  a.Batch(run, conv,
          {a.Terminal(run, TranscriptJSON({{"u1", "user", "What is up?"},
                                           {"a1", "assistant", "first"},
                                           {"t1", "tool_call", "ls"},
                                           {"a2", "assistant", "second"}}))});
  auto r = testing::Await(task);
  ASSERT_TRUE(r && r->ok()) << (r ? r->error().Message() : "");
  // The result comes from the terminal's transcript, not from the tokens: "Hello" does not appear
  // in it. The two assistant texts around the tool call are joined by a blank line.
  EXPECT_EQ(**r, (LocalInvokeResult{true, R"({"text":"first\n\nsecond"})", "", "", conv}));
  EXPECT_EQ(progress.Pieces(), (std::vector<std::string>{"Hel", "lo"}));
}

TEST_F(RemoteTaskOverWebSockets, SettledResults) {
  FakeAgent a(g_, "agent-1", {"CHAT_INGRESS_V1", "task"});
  ASSERT_TRUE(a.ok());
  const std::string big(600000, 'x');
  LocalInvokeResult capped = RunToEnd(
      a, "agent-1", "long", TranscriptJSON({{"u1", "user", "long"}, {"a1", "assistant", big}}));
  ASSERT_TRUE(capped.OK);
  // The limit applies to the decoded text. The JSON in Result is longer, by its own syntax and by
  // the notice.
  EXPECT_EQ(json::parse(capped.Result)["text"],
            std::string(524288, 'x') + std::string(kRemoteTaskTruncatedNotice));

  struct Case {
    std::string state, code, message;
    std::string wantCode, wantMessage;
  };
  for (const Case& c : std::vector<Case>{
           {"failed", " Busy ", "try later", "overloaded", "try later"},
           {"failed", " Busy ", "", "overloaded", "the desktop agent could not complete the task"},
           {"cancelled", "", "", "timeout", "the desktop agent cancelled the task"},
       }) {
    LocalInvokeResult r = RunToEnd(a, "agent-1", "p", "[]", c.state, c.code, c.message);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Result, "");
    EXPECT_EQ(r.ErrorCode, c.wantCode) << c.state << "/" << c.code;
    EXPECT_EQ(r.ErrorMessage, c.wantMessage) << c.state << "/" << c.code;
    // A run that failed still names its conversation, whereas a refused task returns an empty id.
    EXPECT_EQ(r.ConversationID.rfind("remote-task-conv-", 0), 0u);
  }
}

TEST_F(RemoteTaskOverWebSockets, RefusalsRecordAndSendNothing) {
  FakeAgent a(g_, "agent-1", {"CHAT_INGRESS_V1", "task", "tervald"});
  ASSERT_TRUE(a.ok());
  const LocalInvokeResult blank{false, "", "invalid_request", "a remote task requires a prompt",
                                ""};
  auto blankTask = Submit("agent-1", " \n\t ");
  auto r = testing::Await(blankTask);
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(**r, blank);
  // Checked before any other task runs, as the first accepted one would fill these tables. A blank
  // prompt must leave no stream, no run and no deduplication entry.
  EXPECT_TRUE(internal::ChatAccess::Store(g_.sm()->Chat()).WithLock([](conversationStreamStore& s) {
    return s.streams.empty() && s.runs.empty() && s.commandDedup.empty();
  }));

  auto offline = Submit("nobody", "hello");
  r = testing::Await(offline);
  ASSERT_TRUE(r && !r->ok());
  EXPECT_TRUE(rt::Is(r->error(), ErrAgentOffline));
  // A blank agent id gives the same error as an unknown one.
  auto noAgent = Submit("  ", "hello");
  r = testing::Await(noAgent);
  ASSERT_TRUE(r && !r->ok());
  EXPECT_TRUE(rt::Is(r->error(), ErrAgentOffline));
  // The context has ended before the submit, so the task fails with its error although the agent
  // is online.
  rt::ContextPtr ended = rt::WithCancel(rt::Background());
  ended->Cancel();
  auto late = Submit("agent-1", "hello", "", nullptr, ended);
  r = testing::Await(late);
  ASSERT_TRUE(r && !r->ok());
  EXPECT_TRUE(rt::Is(r->error(), rt::ErrCanceled));

  // A conversation this caller did not create through a task: refused.
  LocalInvokeResult mine = RunToEnd(
      a, "agent-1", "start", TranscriptJSON({{"u1", "user", "start"}, {"a1", "assistant", "ok"}}));
  ASSERT_TRUE(mine.OK);
  const LocalInvokeResult refused{
      false, "", "invalid_request",
      "the remote task can only continue a conversation that its caller started", ""};
  // Three ways to miss the rule: another caller, an empty caller, and the right caller with a
  // conversation that no task created. All get the same answer, which does not reveal whether the
  // conversation exists.
  for (auto [conv, caller] :
       std::vector<std::pair<std::string, std::string>>{{mine.ConversationID, "peer-b/fp-2"},
                                                        {mine.ConversationID, ""},
                                                        {"browser-conversation", "peer-a/fp-1"}}) {
    auto other = Submit("agent-1", "read it to me", conv, nullptr, nullptr, caller);
    r = testing::Await(other);
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ(**r, refused) << conv << " by " << caller;
  }
  // None of these reached the agent or the store: the next command the agent
  // sees is this one, and the refused continuations left no user message.
  std::string sent;
  // NextCommand returns the oldest submit not yet taken. Had a refused task been sent, its prompt
  // would show up here in place of "after".
  LocalInvokeResult next = RunToEnd(a, "agent-1", "after", "[]", "completed", "", "", "", &sent);
  EXPECT_EQ(sent, "after");
  EXPECT_EQ(Events("agent-1", "browser-conversation").size(), 0u);
  size_t userMessages = 0;
  for (const json& ev : Events("agent-1", mine.ConversationID))
    userMessages += ev["type"] == "user_message";
  // The one message is "start". A refused continuation that was stored before the check would
  // raise the count.
  EXPECT_EQ(userMessages, 1u);
}

TEST_F(RemoteTaskOverWebSockets, ContinuationsOfHeadlessAndDesktopAgents) {
  for (bool headless : {true, false}) {
    SCOPED_TRACE(headless ? "tervald" : "desktop");
    const std::string agent = headless ? "agent-h" : "agent-d";
    std::vector<std::string> caps = {"CHAT_INGRESS_V1", "task"};
    // This capability alone separates the two passes, and it decides whether the earlier
    // transcript is put into the prompt.
    if (headless) caps.push_back("tervald");
    FakeAgent a(g_, agent, caps);
    ASSERT_TRUE(a.ok());
    LocalInvokeResult first =
        RunToEnd(a, agent, "What is 2+2?",
                 TranscriptJSON({{"u1", "user", "What is 2+2?"}, {"a1", "assistant", "4"}}));
    ASSERT_TRUE(first.OK);
    std::string sent;
    // Submit uses the same default caller for both tasks, so the second is allowed to continue the
    // first one's conversation.
    LocalInvokeResult second = RunToEnd(
        a, agent, " And 3+3? ", TranscriptJSON({{"u1", "user", "x"}, {"a1", "assistant", "6"}}),
        "completed", "", "", first.ConversationID, &sent);
    ASSERT_TRUE(second.OK);
    EXPECT_EQ(second.ConversationID, first.ConversationID);
    // The transcript holds only the finished first exchange, with the role before each text, and
    // the new prompt follows it trimmed. The desktop agent gets just the trimmed prompt.
    const std::string want =
        headless ? "You are continuing an existing conversation with the same requester. "
                   "The transcript of the conversation so far:\n\n"
                   "user: What is 2+2?\n\nassistant: 4\n\n"
                   "The requester's new message: And 3+3?"
                 : "And 3+3?";
    EXPECT_EQ(sent, want);
    // The seeded message is the prompt as sent.
    std::vector<std::string> seeded;
    for (const json& ev : Events(agent, first.ConversationID))
      if (ev["type"] == "user_message") seeded.push_back(ev["message"]);
    EXPECT_EQ(seeded, (std::vector<std::string>{"What is 2+2?", want}));
  }
}

TEST_F(RemoteTaskOverWebSockets, PassedDeadlineCancelsAndFailsTheRun) {
  FakeAgent a(g_, "agent-1", {"CHAT_INGRESS_V1", "task"});
  ASSERT_TRUE(a.ok());
  // Both ways a context can end lead to the same cleanup. Only the error returned to the caller
  // differs.
  for (bool deadline : {true, false}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancelled");
    // The agent never finishes the run.
    rt::ContextPtr ctx =
        deadline ? rt::WithTimeout(rt::Background(), 4s) : rt::WithCancel(rt::Background());
    std::future<Outcome> task = Submit("agent-1", "slow", "", nullptr, ctx);
    auto [run, conv] = a.NextRun();
    ASSERT_FALSE(run.empty());
    if (!deadline) {
      // In this pass the run has already streamed something when it is cancelled. In the deadline
      // pass the agent sends nothing at all.
      a.Batch(run, conv, {testing::TokenRec("working")});
      ctx->Cancel();
    }

    auto cancel = a.NextCommand("chat.cancel");
    ASSERT_TRUE(cancel);
    // The cancel command reuses the run id as its request id, so the agent can tell which run to
    // stop.
    EXPECT_EQ(cancel->request_id(), run);
    EXPECT_EQ(cancel->chat_command().cancel().conversation_id(), conv);
    auto r = testing::Await(task);
    ASSERT_TRUE(r && !r->ok());
    EXPECT_TRUE(rt::Is(r->error(), deadline ? rt::ErrDeadlineExceeded : rt::ErrCanceled))
        << r->error().Message();
    // Read after the task has returned, so the closing event must be in the store by then. It says
    // timeout in both passes, even where the caller's own error is a cancellation.
    std::vector<json> events = Events("agent-1", conv);
    ASSERT_FALSE(events.empty());
    const json& last = events.back();
    EXPECT_EQ(last["type"], "run_finished");
    EXPECT_EQ(last["status"], "failed");
    EXPECT_EQ(last["error_code"], "timeout");
    EXPECT_EQ(last["message"], "the remote task did not settle before the invocation deadline");
  }
}

// The run finishes while the caller's progress callback holds the task;
// the deadline passes before the task reads the buffered end: it still
// returns the run's result.
TEST_F(RemoteTaskOverWebSockets, RunFinishedBeforeTheDeadlineStillGivesTheResult) {
  FakeAgent a(g_, "agent-1", {"CHAT_INGRESS_V1", "task"});
  ASSERT_TRUE(a.ok());
  Progress progress;
  progress.HoldAtFirst();
  rt::ContextPtr ctx = rt::WithCancel(rt::Background());
  std::future<Outcome> task = Submit("agent-1", "quick", "", progress.Fn(), ctx);
  auto [run, conv] = a.NextRun();
  ASSERT_FALSE(run.empty());
  std::vector<gw::ChatIngressRecord> tokens;
  // Forty tokens and the end stay below the 256 events at which a subscription is ended, so the
  // finish waits in the buffer of the first subscription.
  for (int i = 0; i < 40; ++i) tokens.push_back(testing::TokenRec("t" + std::to_string(i)));
  a.Batch(run, conv, std::move(tokens));
  ASSERT_TRUE(progress.WaitHeld());
  a.Batch(
      run, conv,
      {a.Terminal(run, TranscriptJSON({{"u1", "user", "quick"}, {"a1", "assistant", "done"}}))});
  // The context is cancelled before the release. In the other order the task could read the end of
  // the run while its context was still live, and the test would prove nothing.
  ctx->Cancel();
  progress.Release();

  auto r = testing::Await(task);
  ASSERT_TRUE(r && r->ok()) << (r ? r->error().Message() : "");
  EXPECT_EQ(**r, (LocalInvokeResult{true, R"({"text":"done"})", "", "", conv}));
}

TEST_F(RemoteTaskOverWebSockets, SnapshotProgress) {
  FakeAgent a(g_, "agent-1", {"CHAT_INGRESS_V1", "task"});
  ASSERT_TRUE(a.ok());
  Progress progress;
  std::future<Outcome> task = Submit("agent-1", "go", "", progress.Fn());
  auto [run, conv] = a.NextRun();
  ASSERT_FALSE(run.empty());
  auto answer = [](const std::string& text) {
    return TranscriptJSON({{"u1", "user", "go"}, {"a1", "assistant", text}});
  };
  // Each checkpoint carries the whole answer so far, and the caller is told only the added part:
  // "text", then "+2", then nothing for the rewrite of equal length.
  a.Batch(run, conv, {a.Checkpoint(run, answer("text"))});
  a.Batch(run, conv, {a.Checkpoint(run, answer("text+2"))});
  a.Batch(run, conv, {a.Checkpoint(run, answer("TEXT+2"))});
  a.Batch(run, conv, {a.Terminal(run, answer("TEXT+2"))});
  auto r = testing::Await(task);
  ASSERT_TRUE(r && r->ok());
  // The result is the final text, so it can differ from the joined progress, which here reads
  // "text+2".
  EXPECT_EQ((*r)->Result, R"({"text":"TEXT+2"})");
  EXPECT_EQ(progress.Pieces(), (std::vector<std::string>{"text", "+2"}));
}

// While the callback holds the task, more than 256 events commit: the
// store ends the subscription, and the task resumes after the highest
// sequence it had seen, losing and repeating nothing.
TEST_F(RemoteTaskOverWebSockets, OverflowedSubscriptionResumes) {
  FakeAgent a(g_, "agent-1", {"CHAT_INGRESS_V1", "task"});
  ASSERT_TRUE(a.ok());
  Progress progress;
  progress.HoldAtFirst();
  // The store's counter for subscription ids serves as a count of subscriptions. Only the
  // difference from the value before the task matters.
  auto subscriptions = [&] {
    return internal::ChatAccess::Store(g_.sm()->Chat()).WithLock([](conversationStreamStore& s) {
      return s.nextSubID;
    });
  };
  const int64_t before = subscriptions();
  std::future<Outcome> task = Submit("agent-1", "stream", "", progress.Fn());
  auto [run, conv] = a.NextRun();
  ASSERT_FALSE(run.empty());
  a.Batch(run, conv, {testing::TokenRec("p0 ")});
  // The callback must be stuck before the large batch is sent. Otherwise the task could keep up
  // and the buffer might never fill.
  ASSERT_TRUE(progress.WaitHeld());
  std::string want = "p0 ";
  std::vector<gw::ChatIngressRecord> tokens;
  // With 600 tokens the limit of 256 is passed by a wide margin, and each token has its own
  // number, so a lost or repeated one changes the joined text.
  for (int i = 1; i <= 600; ++i) {
    const std::string t = "p" + std::to_string(i) + " ";
    want += t;
    tokens.push_back(testing::TokenRec(t));
  }
  a.Batch(run, conv, std::move(tokens));
  a.Batch(
      run, conv,
      {a.Terminal(run, TranscriptJSON({{"u1", "user", "stream"}, {"a1", "assistant", "all"}}))});
  progress.Release();

  auto r = testing::Await(task);
  ASSERT_TRUE(r && r->ok()) << (r ? r->error().Message() : "");
  EXPECT_EQ((*r)->Result, R"({"text":"all"})");
  // Joining the pieces checks content and order without depending on how the text was split.
  std::string got;
  for (const std::string& p : progress.Pieces()) got += p;
  EXPECT_EQ(got, want);
  // One subscription at the start and one to resume: the second delivered all that was left, or
  // the difference would be larger.
  EXPECT_EQ(subscriptions() - before, 2);  // the first one overflowed
}

}  // namespace
}  // namespace bellwick::session
