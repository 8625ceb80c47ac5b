// Mesh tasks between two real gateways on one real nats-server: gateway A
// starts tasks through its mesh API on gateway B, whose scripted agent on
// "/ws/v2/agent" runs them; B's signed task events keep A's stubs current,
// chunks stream, input pauses and resumes, cancel and retry answer, a
// restart fails what was running, and A's webhooks reach a local receiver.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "mesh/agent.h"
#include "mesh/envelope.h"
#include "mesh/identity.h"
#include "mesh/internal/test_mesh.h"
#include "mesh/internal/test_natsd.h"
#include "mesh/internal/test_receiver.h"
#include "mesh/nats.h"
#include "mesh/task.h"
#include "net/http.h"
#include "support/gateway_process.h"
#include "support/ingress_agent.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// An upper limit, not a delay: waits end as soon as their condition holds. It also serves as the
// HTTP timeout in Call and as the wait for a raw NATS reply.
constexpr Millis kTaskWait{40000};
constexpr const char* kTaskAgentID = "agent-7c1e4d2a-9b3f-4e5a-8c6d-0f1e2d3c4b5a";

// ---- the scripted agent -------------------------------------------------------------------

// Answers each task prompt by its first word:
//   "answer <text>"   completes with <text>;
//   "stream <n>"      sends n tokens of 10 characters, then completes with them all;
//   "ask"             completes with a request for input;
//   "hold"            says nothing until the run is canceled, then completes
//                     it anyway with "too late" (or until Release, which
//                     completes it with "released");
//   anything else     (a requester's answer) completes with "got: <its first line>".
// It records every chat command it gets.
class scriptedAgent {
 public:
  // The handler uses the TestAgent it is passed, not agent_, because an envelope could arrive
  // before SignIn has returned and agent_ is set. A failed sign-in leaves agent_ null, which ok()
  // reports.
  explicit scriptedAgent(uint16_t port) {
    AgentOptions o;
    o.id = kTaskAgentID;
    o.on_envelope = [this](TestAgent& a, const gw::GatewayEnvelope& env) { OnEnvelope(a, env); };
    agent_ = TestAgent::SignIn(port, std::move(o));
  }
  bool ok() const { return agent_ != nullptr; }
  // The chat commands of `type` seen so far.
  std::vector<gw::GatewayEnvelope> Commands(const std::string& type) {
    // Returns copies made under the lock, so a test can index the result while the handler goes on
    // recording.
    std::lock_guard lock(mu_);
    std::vector<gw::GatewayEnvelope> out;
    for (const auto& e : commands_) {
      if (e.chat_command().type() == type) out.push_back(e);
    }
    return out;
  }
  // Counts from the construction of this agent and accepts more than n. In the cancel test the
  // retry is awaited as submit number 3: "t-hold" was the first and "t-done" the second. A newly
  // built agent starts again at zero.
  bool WaitCommands(const std::string& type, size_t n) {
    return Eventually([&] { return Commands(type).size() >= n; }, kTaskWait);
  }
  // Completes every "hold" run with "released".
  void Release() {
    std::map<std::string, std::string> held;
    {
      std::lock_guard lock(mu_);
      // The swap empties the map under the lock and the answers are sent after it is released, so
      // sending does not block the handler. A second Release finds nothing to complete.
      held.swap(held_);
    }
    for (const auto& [run, conv] : held) Complete(*agent_, run, conv, "hold", {}, "released");
  }

 private:
  void OnEnvelope(TestAgent& a, const gw::GatewayEnvelope& env) {
    if (!env.has_chat_command()) return;
    {
      std::lock_guard lock(mu_);
      // Recorded before any answer goes out, so once a task has completed its command is already
      // in the list. Tests that count the submits after a completion rely on this.
      commands_.push_back(env);
    }
    const std::string run = env.request_id();
    if (env.chat_command().type() == "chat.cancel") {
      std::string conv;
      {
        std::lock_guard lock(mu_);
        // For a run that is not held the lookup yields an empty conversation, and the check below
        // then sends no answer. For a held run the late answer is deliberate: the gateway has to
        // discard it.
        conv = held_[run];
      }
      if (!conv.empty()) Complete(a, run, conv, "hold", {}, "too late");
      return;
    }
    if (env.chat_command().type() != "chat.submit") return;
    const std::string conv = env.chat_command().request().conversation_id();
    const std::string prompt = env.chat_command().request().message();
    // The gateway may put instructions below the prompt, as it does when input is allowed. Cutting
    // at the first line break lets "ask" still match exactly; without a line break the whole
    // prompt is kept.
    const std::string line = prompt.substr(0, prompt.find('\n'));
    std::string answer;
    std::vector<std::string> tokens;
    // rfind with position 0 is a prefix test. Both prefixes are 7 characters long, so "answer
    // forty-two" leaves "forty-two" and "stream 12" leaves "12".
    if (line.rfind("answer ", 0) == 0) {
      answer = line.substr(7);
    } else if (line.rfind("stream ", 0) == 0) {
      const int n = std::stoi(line.substr(7));
      for (int i = 0; i < n; ++i) {
        char piece[16];  // "piece" and at least five digits of any int
        std::snprintf(piece, sizeof piece, "piece%05d", i);
        tokens.push_back(piece);
        answer += piece;
      }
    } else if (line == "ask") {
      answer = "I need more.\n[[INPUT_REQUIRED: which file?]]";
    } else if (line == "hold") {
      // Nothing is sent, so the task stays in "working" until a cancel or Release supplies the
      // answer. The handler returns at once and remains free to receive that cancel.
      std::lock_guard lock(mu_);
      held_[run] = conv;
      return;
    } else {
      answer = "got: " + line;
    }
    Complete(a, run, conv, prompt, tokens, answer);
  }
  // Streams `tokens` (one batch each, so the gateway reports them piece by
  // piece) and the run's completed terminal with `answer`.
  void Complete(TestAgent& a, const std::string& run, const std::string& conv,
                const std::string& prompt, const std::vector<std::string>& tokens,
                const std::string& answer) {
    // Sequence numbers run across the batches of one run. For "stream 12" the tokens take 1 to 12
    // and the terminal is 13, covering 12. Without tokens the terminal is number 1 and covers 0,
    // and the task's result then comes from the assistant entry alone.
    uint64_t seq = 1;
    std::vector<gw::ChatIngressRecord> records;
    for (const std::string& t : tokens) records.push_back(Token(t));
    const uint64_t covers = records.size();
    const std::string entries =
        json::array({{{"id", "u1"}, {"kind", "user"}, {"text", prompt}},
                     {{"id", "a1"}, {"kind", "assistant"}, {"text", answer}}})
            .dump();
    gw::ChatIngressRecord last = Terminal(covers, 1, entries);
    last.mutable_terminal()->set_content_complete(true);
    // The batches go out one after another without waiting for acks, so their order on the
    // connection must match their sequence numbers.
    for (auto& r : records) Send(a, run, conv, seq++, {std::move(r)});
    Send(a, run, conv, seq, {std::move(last)});
  }
  void Send(TestAgent& a, const std::string& run, const std::string& conv, uint64_t first,
            std::vector<gw::ChatIngressRecord> records) {
    gw::AgentEnvelope env;
    // The counter is atomic because Complete runs on two paths: from the envelope handler, and
    // from a test that calls Release. Ids stay distinct across runs.
    env.set_request_id("batch-" + std::to_string(++batches_));
    gw::ChatIngressBatch* b = env.mutable_chat_ingress_batch();
    b->set_run_id(run);
    b->set_conversation_id(conv);
    b->set_first_seq(first);
    for (auto& r : records) *b->add_records() = std::move(r);
    EXPECT_TRUE(a.SendEnvelope(env));
  }

  std::unique_ptr<TestAgent> agent_;
  std::mutex mu_;
  std::vector<gw::GatewayEnvelope> commands_;
  std::map<std::string, std::string> held_;  // run -> conversation of the "hold" runs
  std::atomic<int> batches_{0};
};

// ---- the events on the wire --------------------------------------------------------------

// Every envelope published below "mesh.event.task.", in arrival order.
class eventTap {
 public:
  explicit eventTap(const std::string& url) {
    auto c = mesh::natsx::Connect(url, {});
    EXPECT_TRUE(c.ok());
    if (!c) return;
    conn_ = *c;
    // The ">" wildcard takes in both a task's own subject and the subjects below it, such as its
    // ".chunk" stream. On separates them again by exact match.
    auto sub = conn_->Subscribe("mesh.event.task.>", [this](mesh::natsx::Msg m) {
      rt::Result<mesh::Envelope> env = mesh::decodeEnvelope(m.data);
      if (!env) return;
      std::lock_guard lock(mu_);
      seen_.push_back({m.subject, *env});
    });
    EXPECT_TRUE(sub.ok());
    if (sub) sub_ = *sub;
  }
  std::vector<std::pair<std::string, mesh::Envelope>> On(const std::string& subject) {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, mesh::Envelope>> out;
    for (const auto& s : seen_) {
      if (s.first == subject) out.push_back(s);
    }
    return out;
  }
  // The task states published on the task's subject, in order.
  std::vector<std::string> States(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& [subject, env] : On("mesh.event.task." + id)) {
      json p = json::parse(env.Payload, nullptr, false);
      if (p.is_object() && p.contains("data")) out.push_back(p["data"].value("state", ""));
    }
    return out;
  }
  mesh::natsx::ConnPtr conn() const { return conn_; }

 private:
  mesh::natsx::ConnPtr conn_;
  mesh::natsx::SubPtr sub_;
  std::mutex mu_;
  std::vector<std::pair<std::string, mesh::Envelope>> seen_;
};

// ---- two gateways ------------------------------------------------------------------------

class MeshTasksTest : public ::testing::Test {
 protected:
  // The tap comes first so that it is subscribed before a gateway can publish, and the agent comes
  // last because it needs B's port. A is left to the tests, which call StartA with the flags they
  // need.
  void SetUp() override {
    ASSERT_TRUE(nats_.ok()) << nats_.failure();
    tap_ = std::make_unique<eventTap>(nats_.url());
    B_ = Gateway("b", dirB_);
    ASSERT_TRUE(B_);
    agent_ = std::make_unique<scriptedAgent>(B_->port());
    ASSERT_TRUE(agent_->ok());
  }
  // A goes down first, while B and the server are still running. The null checks cover a test that
  // failed before a gateway existed or while one was being replaced.
  void TearDown() override {
    if (A_) A_->Stop(SIGTERM, 30s);
    if (B_) B_->Stop(SIGTERM, 30s);
  }

  // The database and data directory both live in `dir`, so calling this again with the same
  // directory after a Stop is a restart that keeps tasks and identity. A process that does not
  // start gives null; one that starts but does not connect records a failure and is still
  // returned.
  std::unique_ptr<GatewayProcess> Gateway(const std::string& id, const TempDir& dir,
                                          std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"-mesh-enabled",  "-mesh-url", nats_.url(),
                                     "-mesh-agent-id", id,          "-mesh-registry",
                                     "broadcast",      "-agent-db", dir.Join("gateway.db")};
    args.insert(args.end(), more.begin(), more.end());
    auto gw = GatewayProcess::Start(
        {.args = std::move(args), .env = {"BELLWICK_GATEWAY_DATA_DIR=" + dir.path()}});
    EXPECT_TRUE(gw.ok()) << gw.error().Message();
    if (!gw.ok()) return nullptr;
    auto* g = gw->get();
    EXPECT_TRUE(Eventually([&] { return Status(*g).value("connected", false); }, kTaskWait))
        << id << " never connected";
    return std::move(*gw);
  }
  void StartA(std::vector<std::string> more = {}) {
    A_ = Gateway("a", dirA_, std::move(more));
    ASSERT_TRUE(A_);
  }
  // Anything but a 200 becomes an empty object, so a poll can read "connected" as false and try
  // again.
  static json Status(GatewayProcess& g) {
    auto r = Call(g, "GET", "/api/mesh/status");
    return r.status == 200 ? json::parse(r.body, nullptr, false) : json::object();
  }
  // Status 0 means that no HTTP response came; body then holds the error text and j is null.
  struct answer {
    int status = 0;
    std::string body;
    json j;
  };
  static answer Call(GatewayProcess& g, std::string method, std::string target,
                     std::string body = "") {
    HttpRequest req{.method = std::move(method),
                    .target = std::move(target),
                    .headers = {g.Bearer()},
                    .body = std::move(body)};
    // The type header goes with a body only, so GETs and the bodiless cancel and retry posts are
    // sent without it.
    if (!req.body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    ClientOptions o = g.Client();
    o.timeout = kTaskWait;
    rt::Result<HttpResponse> r = Fetch(g.port(), req, o);
    if (!r) return {0, r.error().Message(), json()};
    return {r->status, r->body, json::parse(r->body, nullptr, false)};
  }
  // Starts a task on B's agent through A; the body's other members merge in.
  answer Create(const std::string& id, const std::string& prompt, json more = json::object()) {
    json body{
        {"target", "b"},
        {"taskId", id},
        {"input",
         {{"target", kTaskAgentID}, {"operation", "task"}, {"arguments", {{"prompt", prompt}}}}}};
    // The merge is shallow: {"stream", true} adds a member next to "input", but a member named
    // "input" would replace the whole object, target and prompt included.
    body.update(more);
    return Call(*A_, "POST", "/api/mesh/tasks", body.dump());
  }
  // Asks without refresh=true, so it shows what A holds by itself. A stub that reaches a state
  // here got there without this request fetching it from B.
  json Stub(const std::string& id) { return Call(*A_, "GET", "/api/mesh/tasks/" + id).j["task"]; }
  bool StubReaches(const std::string& id, const std::string& state) {
    return Eventually([&] { return Stub(id).value("state", "") == state; }, kTaskWait);
  }
  // B keeps tasks per caller, so the id alone does not name one. The default caller is gateway A's
  // mesh id.
  json Executed(const std::string& id, const std::string& caller = "a") {
    return Call(*B_, "GET", "/api/mesh/tasks/" + id + "?caller=" + caller).j["task"];
  }
  // A counter missing from the status reads as 0, and a response that is not an object as -1.
  // Tests take a reading first and compare differences.
  int64_t Counter(GatewayProcess& g, const std::string& name) {
    answer r = Call(g, "GET", "/api/status");
    return r.j.is_object() ? r.j["protocol_usage"].value(name, int64_t{0}) : -1;
  }

  // Members are destroyed in reverse order, so the server and the two directories outlive the
  // gateway processes that use them.
  mesh::internal::TestNatsServer nats_;
  std::unique_ptr<eventTap> tap_;
  TempDir dirA_, dirB_;
  std::unique_ptr<GatewayProcess> A_, B_;
  std::unique_ptr<scriptedAgent> agent_;
};

TEST_F(MeshTasksTest, ATaskRunsOnThePeerAndTheStubFollowsItsSignedEvents) {
  StartA();
  answer created = Create("t-answer", "answer forty-two");
  ASSERT_EQ(created.status, 202) << created.body;
  EXPECT_EQ(created.j["note"],
            "accepted: the task runs on the peer; poll GET /api/mesh/tasks/t-answer (refresh=true "
            "fetches the current "
            "state from the peer)");
  EXPECT_EQ(created.j["task"]["task_id"], "t-answer");
  EXPECT_EQ(created.j["task"]["target"], "b");
  EXPECT_EQ(created.j["task"]["skill"], "invoke");
  // The handle said "queued"; B's own events may already have moved it on.
  const std::string first = created.j["task"].value("state", "");
  EXPECT_TRUE(first == "queued" || first == "working" || first == "completed") << first;
  EXPECT_FALSE(created.j["task"].contains("completed_sync"));

  ASSERT_TRUE(StubReaches("t-answer", "completed")) << Stub("t-answer").dump();
  // The tap and A are separate subscribers: a completed stub does not prove that the tap has the
  // third event yet.
  ASSERT_TRUE(Eventually([&] { return tap_->States("t-answer").size() >= 3; }, kTaskWait));
  EXPECT_EQ(tap_->States("t-answer"), (std::vector<std::string>{"queued", "working", "completed"}));
  // Comparing fingerprints ties the signature to the key that B reports in its own status; the
  // sender name alone would not show that.
  const std::string fingerprintB = Status(*B_)["fingerprint"];
  for (const auto& [subject, env] : tap_->On("mesh.event.task.t-answer")) {
    EXPECT_EQ(env.From, "b");
    EXPECT_FALSE(mesh::VerifyEnvelope(env)) << "every state event is signed by b";
    EXPECT_EQ(*mesh::EnvelopeFingerprint(env), fingerprintB);
  }
  // The stub got its state from the events; the result comes with a refresh.
  json fresh = Call(*A_, "GET", "/api/mesh/tasks/t-answer?refresh=true").j["task"];
  EXPECT_EQ(fresh["state"], "completed");
  EXPECT_EQ(fresh["result"], (json{{"text", "forty-two"}}));
  EXPECT_EQ(Stub("t-answer")["result"], (json{{"text", "forty-two"}}))
      << "the refreshed stub is kept";

  // B holds the task for caller a, with a's key.
  json task = Executed("t-answer");
  EXPECT_EQ(task["caller"], "a");
  EXPECT_EQ(task["caller_fingerprint"], Status(*A_)["fingerprint"]);
  EXPECT_EQ(task["agent"], kTaskAgentID);
  EXPECT_EQ(task["result"], (json{{"text", "forty-two"}}));

  // The same caller and id again is the same task.
  answer again = Create("t-answer", "answer another");
  ASSERT_EQ(again.status, 202) << again.body;
  EXPECT_EQ(again.j["task"]["state"], "completed");
  json listed = Call(*B_, "GET", "/api/mesh/tasks?role=executor").j;
  // The repeated create carried another prompt, yet B still holds one task and the agent got one
  // submit. The first request under a caller and id decides what runs.
  EXPECT_EQ(listed["count"], 1);
  EXPECT_EQ(agent_->Commands("chat.submit").size(), 1u);

  // Another caller with the same id gets a task of its own.
  mesh::Config cc = mesh::internal::QuickConfig(nats_.url(), "c");
  // This peer talks to B's skill directly, without a gateway and its HTTP API. Its "t-answer" has
  // the same id as A's task but a different caller, so the executor count rises to 2 and the
  // results stay apart: "for c" here, "forty-two" for a.
  auto c = mesh::NewAgent(*mesh::GenerateIdentity("c"), cc);
  ASSERT_FALSE(c->Start(rt::Background()));
  mesh::DispatchResult r = c->Dispatch("b", "invoke",
                                       json{{"async", true},
                                            {"task_id", "t-answer"},
                                            {"target", kTaskAgentID},
                                            {"operation", "task"},
                                            {"arguments", {{"prompt", "answer for c"}}}},
                                       30s);
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_TRUE(Eventually(
      [&] { return Executed("t-answer", "c").value("state", "") == "completed"; }, kTaskWait));
  EXPECT_EQ(Call(*B_, "GET", "/api/mesh/tasks?role=executor").j["count"], 2);
  EXPECT_EQ(Executed("t-answer", "c")["result"], (json{{"text", "for c"}}));
  c->Stop();
}

TEST_F(MeshTasksTest, AForgedUnsignedEventLeavesTheStubAsItWas) {
  StartA();
  ASSERT_EQ(Create("t-hold", "hold").status, 202);
  ASSERT_TRUE(StubReaches("t-hold", "working"));
  // The forgery and a real event of b (signed with b's key from its identity
  // file) on one connection: once the real one is applied the forgery was seen.
  auto identityB = mesh::LoadIdentity(dirB_.Join("mesh/ostrivo-identity.json"), "b");
  ASSERT_TRUE(identityB.ok()) << identityB.error().Message();
  auto publish = [&](const mesh::Identity* signer, std::string_view state,
                     const std::string& message) {
    // The event names the right task and caller, so the signer is the one thing that sets a
    // forgery apart from a real event.
    mesh::taskEvent e{"t-hold", "a", std::string(state), mesh::Now(), "", message};
    mesh::Envelope env = mesh::newEnvelope("b", signer, mesh::MessageType::kEmit, "", "");
    EXPECT_FALSE(mesh::attachPayload(signer, env,
                                     std::optional<ojson>(mesh::ToJSON(mesh::EventPayload{
                                         "task.t-hold", json::parse(mesh::MarshalTaskEvent(e))}))));
    EXPECT_FALSE(tap_->conn()->Publish("mesh.event.task.t-hold", *mesh::marshal(env)));
  };
  // Both forgeries claim a final state. Had either been applied, the stub would no longer be
  // "working".
  publish(nullptr, "completed", "forged");
  publish(nullptr, "canceled", "forged");
  // The real event repeats "working" and changes just the message. That message is the marker to
  // wait for, and the state can then be checked as untouched.
  publish(identityB->identity.get(), "working", "still going");
  ASSERT_TRUE(Eventually([&] { return Stub("t-hold").value("error_message", "") == "still going"; },
                         kTaskWait))
      << Stub("t-hold").dump();
  EXPECT_EQ(Stub("t-hold")["state"], "working");

  // Nor may an unsigned request that claims to be a read a's task on b.
  mesh::Envelope ask = mesh::newEnvelope("a", nullptr, mesh::MessageType::kRequest, "b", "");
  ASSERT_FALSE(mesh::attachPayload(nullptr, ask,
                                   std::optional<ojson>(mesh::ToJSON(mesh::RequestPayload{
                                       "task.get", json{{"task_id", "t-hold"}}, "", ""}))));
  const std::string inbox = tap_->conn()->NewInbox();
  // Subscribed before the request is published, since core NATS would drop a reply that nobody
  // listens for.
  auto replies = tap_->conn()->SubscribeSync(inbox);
  ASSERT_TRUE(replies.ok());
  ASSERT_FALSE(tap_->conn()->Publish("mesh.agent.b.inbox", *mesh::marshal(ask), inbox));
  rt::Result<mesh::natsx::Msg> reply = (*replies)->Next(mesh::natsx::Millis(kTaskWait.count()));
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  rt::Result<mesh::Envelope> refused = mesh::decodeEnvelope(reply->data);
  ASSERT_TRUE(refused.ok() && refused->Error);
  EXPECT_EQ(refused->Error->Code, 3004);
  EXPECT_EQ(refused->Error->Message,
            "sender \"a\" is unsigned but its identity is pinned; an unsigned envelope cannot "
            "speak for it");
}

TEST_F(MeshTasksTest, CancelRetryAndTheirRefusals) {
  StartA();
  ASSERT_EQ(Create("t-hold", "hold").status, 202);
  ASSERT_TRUE(StubReaches("t-hold", "working"));
  // The stub can say "working" before the agent has read its command. Waiting here ensures there
  // is a submit to compare the cancel with.
  ASSERT_TRUE(agent_->WaitCommands("chat.submit", 1));
  answer canceled = Call(*A_, "POST", "/api/mesh/tasks/t-hold/cancel");
  ASSERT_EQ(canceled.status, 200) << canceled.body;
  EXPECT_EQ(canceled.j["task"]["state"], "canceled");
  EXPECT_EQ(Executed("t-hold")["state"], "canceled");
  ASSERT_TRUE(agent_->WaitCommands("chat.cancel", 1)) << "the agent is asked to stop";
  // A cancel names its run by reusing the submit's request id, which is also the key under which
  // the agent holds the run.
  EXPECT_EQ(agent_->Commands("chat.cancel")[0].request_id(),
            agent_->Commands("chat.submit")[0].request_id());
  // The agent's late answer is discarded: no completed or failed event
  // follows (looked for a few seconds; a wrong event would come at once).
  ASSERT_TRUE(Eventually([&] { return tap_->States("t-hold").size() >= 3; }, kTaskWait));
  // Here the wait is expected to time out, so this line costs the full 3 seconds when the test
  // passes.
  EXPECT_FALSE(Eventually([&] { return tap_->States("t-hold").size() > 3; }, Millis(3000)));
  EXPECT_EQ(tap_->States("t-hold"), (std::vector<std::string>{"queued", "working", "canceled"}));
  EXPECT_EQ(Executed("t-hold")["state"], "canceled");

  ASSERT_EQ(Create("t-done", "answer fine").status, 202);
  ASSERT_TRUE(StubReaches("t-done", "completed"));
  // Sent to B, the executor, with the caller in the query. A completed task is refused with 502
  // and the reason, and a request without a caller with 400 before any task is looked at.
  answer done = Call(*B_, "POST", "/api/mesh/tasks/t-done/retry?caller=a");
  EXPECT_EQ(done.status, 502);
  EXPECT_EQ(done.j["error"], "only failed or canceled tasks can be retried; t-done is completed");
  answer noCaller = Call(*B_, "POST", "/api/mesh/tasks/t-done/retry");
  EXPECT_EQ(noCaller.status, 400);
  EXPECT_EQ(noCaller.j["error"], "caller is required (executor tasks are per-tenant)");

  // A canceled task runs again under its id.
  answer retried = Call(*B_, "POST", "/api/mesh/tasks/t-hold/retry?caller=a");
  ASSERT_EQ(retried.status, 202) << retried.body;
  EXPECT_EQ(retried.j["task"]["state"], "queued");
  EXPECT_EQ(retried.j["note"], "requeued: the task runs again under its original id and settings");
  // Submits so far are "t-hold", "t-done" and now the rerun of "t-hold". The prompt is again
  // "hold", so the rerun is left open when the test ends.
  EXPECT_TRUE(agent_->WaitCommands("chat.submit", 3));
}

TEST_F(MeshTasksTest, AStreamedAnswerComesAsChunksAndATail) {
  StartA();
  ASSERT_EQ(Create("t-stream", "stream 12", {{"stream", true}}).status, 202);
  ASSERT_TRUE(StubReaches("t-stream", "completed"));
  const std::string subject = "mesh.event.task.t-stream.chunk";
  ASSERT_TRUE(Eventually(
      [&] {
        // Chunks arrive on their own subject, apart from the state events, so a completed stub
        // does not mean they are all here. The chunk marked "last" closes the stream.
        auto c = tap_->On(subject);
        return !c.empty() && json::parse(c.back().second.Payload)["data"].value("last", false);
      },
      kTaskWait));
  std::vector<json> chunks;
  for (const auto& [s, env] : tap_->On(subject)) chunks.push_back(json::parse(env.Payload)["data"]);
  // "stream 12" makes 12 pieces of 10 characters, 120 in all. They are published as 50, 50 and 20,
  // so five tokens share a full chunk and the remainder goes out with the "last" mark.
  ASSERT_EQ(chunks.size(), 3u);
  std::string all;
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i]["seq"], i + 1);
    EXPECT_EQ(chunks[i]["last"], i == 2);
    all += chunks[i]["text"].get<std::string>();
  }
  EXPECT_EQ(chunks[0]["text"].get<std::string>().size(), 50u);
  EXPECT_EQ(chunks[1]["text"].get<std::string>().size(), 50u);
  EXPECT_EQ(chunks[2]["text"].get<std::string>().size(), 20u);
  EXPECT_EQ(Executed("t-stream")["result"], (json{{"text", all}}));

  // tail=2 returns the last two of the three chunks, numbers 2 and 3. Through A they stand beside
  // the task in the response; B's own answer below has them inside the task.
  answer tail = Call(*A_, "GET", "/api/mesh/tasks/t-stream?tail=2");
  ASSERT_EQ(tail.status, 200);
  ASSERT_EQ(tail.j["chunks"].size(), 2u);
  EXPECT_EQ(tail.j["chunks"][0]["seq"], 2);
  EXPECT_EQ(tail.j["chunks"][1]["seq"], 3);
  EXPECT_EQ(tail.j["chunks"][1]["last"], true);
  answer local = Call(*B_, "GET", "/api/mesh/tasks/t-stream?caller=a&tail=1");
  ASSERT_EQ(local.j["task"]["chunks"].size(), 1u);
  EXPECT_EQ(local.j["task"]["chunks"][0]["seq"], 3);
}

TEST_F(MeshTasksTest, InputPausesTheTaskAndTheAnswerResumesIt) {
  mesh::internal::testReceiver hooks;
  // The B from SetUp has no executor webhook, so it is restarted on the same directory with the
  // flag. The scripted agent was attached to the old process and has to be built again for the new
  // port.
  B_->Stop(SIGTERM, 30s);
  B_ = Gateway("b", dirB_, {"-mesh-task-executor-webhook", hooks.URL("/executor")});
  ASSERT_TRUE(B_);
  agent_ = std::make_unique<scriptedAgent>(B_->port());
  ASSERT_TRUE(agent_->ok());
  StartA({"-mesh-task-webhook", hooks.URL("/caller")});

  ASSERT_EQ(Create("t-ask", "ask", {{"allowInput", true}}).status, 202);
  ASSERT_TRUE(StubReaches("t-ask", "input-required")) << Stub("t-ask").dump();
  json task = Executed("t-ask");
  EXPECT_EQ(task["pending_input"], "which file?");
  // Both sides notify about the pause: B posts its own task record and A posts its stub, each to
  // the path given by its flag.
  std::vector<mesh::internal::receivedRequest> executor = hooks.At("/executor", 1);
  ASSERT_EQ(executor.size(), 1u);
  EXPECT_EQ(json::parse(executor[0].body)["pending_input"], "which file?");
  EXPECT_EQ(json::parse(executor[0].body)["caller"], "a") << "the executor sends its Task";
  std::vector<mesh::internal::receivedRequest> caller = hooks.At("/caller", 1);
  ASSERT_EQ(caller.size(), 1u);
  EXPECT_EQ(json::parse(caller[0].body)["pending_input"], "which file?")
      << "the stub's question is fetched first";

  answer resumed = Call(*A_, "POST", "/api/mesh/tasks/t-ask/input", R"({"input":"notes.txt"})");
  ASSERT_EQ(resumed.status, 202) << resumed.body;
  EXPECT_EQ(resumed.j["note"],
            "accepted: the answer was delivered to the owning edge; poll GET /api/mesh/tasks/t-ask "
            "(refresh=true "
            "fetches the current state from the peer)");
  ASSERT_TRUE(StubReaches("t-ask", "completed"));
  // The input becomes the prompt of the next run. "notes.txt" matches none of the scripted words,
  // so the agent echoes it with "got: " in front.
  EXPECT_EQ(Executed("t-ask")["result"], (json{{"text", "got: notes.txt"}}));
  EXPECT_EQ(hooks.At("/caller", 2).size(), 2u) << "and one terminal hook";

  // Without allow_input the same answer simply completes.
  ASSERT_EQ(Create("t-ask-no", "ask").status, 202);
  // The agent sends the same marker text, but without allowInput it is treated as an ordinary
  // answer and the task does not pause.
  ASSERT_TRUE(StubReaches("t-ask-no", "completed"));
}

TEST_F(MeshTasksTest, WebhooksAreSignedRetriedAndGuarded) {
  mesh::internal::testReceiver hooks;
  // The webhook set by flag may point at this loopback receiver, while a notifyUrl supplied with a
  // task may not. The test needs both to hold.
  StartA({"-mesh-task-webhook", hooks.URL("/hook")});
  // Readings taken before any delivery; the later checks are relative to them.
  const int64_t total = Counter(*A_, "mesh_task_webhook_total");
  const int64_t failed = Counter(*A_, "mesh_task_webhook_failed_total");

  // A loopback receiver of the caller's own is refused before anything is sent.
  answer refused = Create("t-guard", "answer x", {{"notifyUrl", "http://127.0.0.1:9/own"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.j["error"].get<std::string>().rfind("notifyUrl is not allowed: ", 0), 0u)
      << refused.body;
  // A refused the request itself: B holds no task, so nothing crossed the mesh.
  EXPECT_EQ(Call(*B_, "GET", "/api/mesh/tasks?role=executor").j["count"], 0);

  // A receiver that fails every time gets three tries about 5 s apart.
  hooks.Answer("/hook", {500, 500, 500});
  ASSERT_EQ(Create("t-500", "answer x").status, 202);
  std::vector<mesh::internal::receivedRequest> tries = hooks.At("/hook", 3);
  ASSERT_EQ(tries.size(), 3u);
  for (size_t i = 1; i < tries.size(); ++i) {
    auto gap = tries[i].at - tries[i - 1].at;
    // The limit is below the 5 s interval to leave room for timing jitter. It still fails if the
    // retries follow one another at once.
    EXPECT_GT(gap, 4s) << "attempt " << i + 1;
  }
  const mesh::internal::receivedRequest& r = tries[0];
  json status = Status(*A_);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("X-Ostrivo-Agent"), "a");
  EXPECT_EQ(r.Header("X-Ostrivo-Fingerprint"), status["fingerprint"]);
  EXPECT_EQ(r.Header("X-Ostrivo-Task-Id"), "t-500");
  EXPECT_EQ(r.Header("X-Ostrivo-Task-State"), "completed");
  EXPECT_EQ(r.Header("X-Ostrivo-Signature").size(), 128u);
  const std::string pem = mesh::internal::base64Decode(r.Header("X-Ostrivo-Public-Key"));
  EXPECT_TRUE(mesh::internal::signatureVerifies(pem, r.Header("X-Ostrivo-Signature"), r.body));
  // One added space must break verification, which shows that the signature covers the exact bytes
  // of the body. A receiver has to verify before it parses and reformats.
  EXPECT_FALSE(
      mesh::internal::signatureVerifies(pem, r.Header("X-Ostrivo-Signature"), r.body + " "));
  json body = json::parse(r.body);
  EXPECT_EQ(body["task_id"], "t-500");
  EXPECT_EQ(body["result"], (json{{"text", "x"}})) << "the result is fetched before delivery";
  // The counters count deliveries, not attempts: three failed tries raise the total by 1 and the
  // failures by 1. The wait is needed because the failure is counted after the third response,
  // which the receiver sees first.
  EXPECT_TRUE(Eventually(
      [&] { return Counter(*A_, "mesh_task_webhook_failed_total") == failed + 1; }, kTaskWait));
  EXPECT_EQ(Counter(*A_, "mesh_task_webhook_total"), total + 1);

  // 204 on the second try ends it there.
  hooks.Answer("/hook", {500});
  ASSERT_EQ(Create("t-204", "answer y").status, 202);
  ASSERT_TRUE(Eventually(
      [&] {
        // The receiver's list carries over: three requests for "t-500" plus two for "t-204" make
        // 5.
        std::vector<mesh::internal::receivedRequest> all = hooks.At("/hook", 5);
        return all.size() == 5;
      },
      kTaskWait));
  // Asks for a sixth request and expects to run out of time. 7 s is longer than the retry
  // interval, so a third try would have shown up.
  EXPECT_EQ(hooks.At("/hook", 6, 7s).size(), 5u) << "no third try after a 2xx";
  EXPECT_EQ(Counter(*A_, "mesh_task_webhook_total"), total + 2);
  EXPECT_EQ(Counter(*A_, "mesh_task_webhook_failed_total"), failed + 1);
}

TEST_F(MeshTasksTest, ARestartFailsTheRunningTaskAndTheStubFollows) {
  StartA();
  ASSERT_EQ(Create("t-hold", "hold").status, 202);
  ASSERT_TRUE(StubReaches("t-hold", "working"));
  ASSERT_EQ(Create("t-ask", "ask", {{"allowInput", true}}).status, 202);
  ASSERT_TRUE(StubReaches("t-ask", "input-required"));
  // Saved before the restart, to prove later that the resumed run continued this conversation and
  // did not open a new one.
  const json task_conversation = Executed("t-ask")["conversation"];
  ASSERT_TRUE(task_conversation.is_string() && !task_conversation.get<std::string>().empty())
      << Executed("t-ask").dump();

  // The agent goes before its gateway, so B stops with "t-hold" unanswered and "t-ask" waiting for
  // input. These are the two cases that the restart treats differently.
  agent_.reset();
  ASSERT_TRUE(B_->Stop(SIGTERM, 30s));
  // The same directory brings the stored tasks back. "t-hold" had a run in progress and is failed;
  // A hears of it without being asked.
  B_ = Gateway("b", dirB_);
  ASSERT_TRUE(B_);
  json task = Executed("t-hold");
  EXPECT_EQ(task["state"], "failed");
  EXPECT_EQ(task["error_code"], "edge-restarted");
  EXPECT_EQ(
      task["error_message"],
      "the edge restarted while this task was running; resumable execution is not implemented yet");
  ASSERT_TRUE(StubReaches("t-hold", "failed")) << Stub("t-hold").dump();
  EXPECT_EQ(
      Stub("t-hold")["error_message"],
      "the edge restarted while this task was running; resumable execution is not implemented yet");

  // A task waiting for input survives and still resumes.
  EXPECT_EQ(Executed("t-ask")["state"], "input-required");
  // A new agent with no memory of earlier runs. It can answer because the gateway sends it the
  // conversation id and the input.
  agent_ = std::make_unique<scriptedAgent>(B_->port());
  ASSERT_TRUE(agent_->ok());
  answer resumed = Call(*A_, "POST", "/api/mesh/tasks/t-ask/input", R"({"input":"a.txt"})");
  ASSERT_EQ(resumed.status, 202) << resumed.body;
  // The answer is taken and the run continues the agent conversation the
  // task paused in, which the restarted gateway knows only from the task.
  ASSERT_TRUE(StubReaches("t-ask", "completed"))
      << Stub("t-ask").dump() << Executed("t-ask").dump();
  json done = Executed("t-ask");
  // The input replaces the stored prompt: the task began with "ask" and now shows "a.txt".
  EXPECT_EQ(done["arguments"], (json{{"prompt", "a.txt"}}));
  EXPECT_EQ(done["result"], (json{{"text", "got: a.txt"}}));
  EXPECT_EQ(done["conversation"], task_conversation) << "the run continued the paused conversation";

  // A's stubs and its decided approvals survive a restart of A too.
  answer filed = Call(*A_, "POST", "/api/mesh/approvals", R"({"target":"b","skill":"deploy"})");
  ASSERT_EQ(filed.status, 202) << filed.body;
  const std::string approval = filed.j["approvalId"];
  ASSERT_EQ(
      Call(*A_, "POST", "/api/mesh/approvals/" + approval + "/decision", R"({"approver":"ops"})")
          .status,
      200);
  // A restarts on its own directory. The count of 2 below stands for the stubs "t-hold" and
  // "t-ask", and the approval has moved to the history with its decision.
  ASSERT_TRUE(A_->Stop(SIGTERM, 30s));
  StartA();
  EXPECT_EQ(Stub("t-hold")["state"], "failed");
  EXPECT_EQ(Call(*A_, "GET", "/api/mesh/tasks").j["count"], 2);
  json history = Call(*A_, "GET", "/api/mesh/history").j;
  ASSERT_EQ(history["count"], 1);
  EXPECT_EQ(history["approvals"][0]["id"], approval);
  EXPECT_EQ(history["approvals"][0]["status"], "approved");
  answer again =
      Call(*A_, "POST", "/api/mesh/approvals/" + approval + "/decision", R"({"approver":"ops"})");
  // The decision was loaded from storage, not just listed: a second one is refused as a conflict.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.j["error"], "approval \"" + approval + "\" was already approved");
}

// Task events go over core NATS once: an outcome sent while the caller or
// NATS was away is fetched by the caller itself, and notifies once.
TEST_F(MeshTasksTest, AnOutcomeMissedWhileNatsWasDownReachesTheStubAndOneWebhook) {
  mesh::internal::testReceiver hooks;
  StartA({"-mesh-task-webhook", hooks.URL("/hook")});
  ASSERT_EQ(Create("t-gap", "hold").status, 202);
  ASSERT_TRUE(StubReaches("t-gap", "working"));
  ASSERT_TRUE(agent_->WaitCommands("chat.submit", 1));

  // The agent is attached to B by WebSocket and Executed uses HTTP, so the run can finish and be
  // observed while NATS is down. What cannot get through is the event that would tell A.
  nats_.Kill();
  agent_->Release();
  ASSERT_TRUE(
      Eventually([&] { return Executed("t-gap").value("state", "") == "completed"; }, kTaskWait));
  // B goes down with the event it could not send, and comes back after NATS.
  agent_.reset();
  ASSERT_TRUE(B_->Stop(SIGTERM, 30s));
  // A has been running all along and is not restarted, so it must find its way back to the server
  // by itself before the stub can catch up.
  ASSERT_TRUE(nats_.Restart()) << nats_.failure();
  B_ = Gateway("b", dirB_);
  ASSERT_TRUE(B_);

  ASSERT_TRUE(StubReaches("t-gap", "completed")) << Stub("t-gap").dump();
  std::vector<mesh::internal::receivedRequest> got = hooks.At("/hook", 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("X-Ostrivo-Task-State"), "completed");
  EXPECT_EQ(json::parse(got[0].body)["result"], (json{{"text", "released"}}));
  // An explicit refresh sees the final state once more and must not cause a second delivery; the 3
  // s wait that follows checks this.
  EXPECT_EQ(Call(*A_, "GET", "/api/mesh/tasks/t-gap?refresh=true").j["task"]["state"], "completed");
  EXPECT_EQ(hooks.At("/hook", 2, 3s).size(), 1u) << "one webhook";
}

TEST_F(MeshTasksTest, AnOutcomeMissedWhileTheCallerWasDownReachesTheStubAtStart) {
  mesh::internal::testReceiver hooks;
  StartA({"-mesh-task-webhook", hooks.URL("/hook")});
  ASSERT_EQ(Create("t-away", "hold").status, 202);
  ASSERT_EQ(Create("t-done", "answer early").status, 202);
  ASSERT_TRUE(StubReaches("t-away", "working"));
  ASSERT_TRUE(StubReaches("t-done", "completed"));
  // The hook for "t-done" is awaited before A stops, so its delivery is finished and cannot be
  // confused with one sent after the restart.
  ASSERT_EQ(hooks.At("/hook", 1).size(), 1u);
  ASSERT_TRUE(agent_->WaitCommands("chat.submit", 2));

  ASSERT_TRUE(A_->Stop(SIGTERM, 30s));
  // A is down, so the "completed" event for "t-away" has no subscriber there and is lost to it.
  // The stub's state has to come from a fetch at start.
  agent_->Release();
  ASSERT_TRUE(
      Eventually([&] { return Executed("t-away").value("state", "") == "completed"; }, kTaskWait));
  StartA({"-mesh-task-webhook", hooks.URL("/hook")});

  ASSERT_TRUE(StubReaches("t-away", "completed")) << Stub("t-away").dump();
  EXPECT_EQ(Stub("t-away")["result"], (json{{"text", "released"}}));
  std::vector<mesh::internal::receivedRequest> got = hooks.At("/hook", 2);
  ASSERT_EQ(got.size(), 2u);
  // Index 0 is the delivery for "t-done" from before the restart, so the new one is at index 1.
  EXPECT_EQ(got[1].Header("X-Ostrivo-Task-Id"), "t-away");
  EXPECT_EQ(got[1].Header("X-Ostrivo-Task-State"), "completed");
  EXPECT_EQ(Call(*A_, "GET", "/api/mesh/tasks/t-away?refresh=true").j["task"]["state"],
            "completed");
  EXPECT_EQ(hooks.At("/hook", 3, 3s).size(), 2u)
      << "one webhook each; the stub final before the restart sends none";
}

}  // namespace
}  // namespace bellwick::e2e
