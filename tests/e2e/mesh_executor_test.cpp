// The gateway as the executor of mesh tasks, seen from a signed peer on a
// real nats-server: the peer's asynchronous invocation runs as a chat run on
// an agent attached over "/ws/v2/agent", the gateway publishes signed state
// events, pauses for input and resumes in the agent's conversation, cancels
// the agent's run, and serves the task skills only to the signed caller.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mesh/agent.h"
#include "mesh/internal/test_mesh.h"
#include "mesh/internal/test_natsd.h"
#include "mesh/nats.h"
#include "support/gateway_process.h"
#include "support/ingress_agent.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Waits up to 30 s for `pred`: mesh round trips on a loaded machine.
bool Soon(const std::function<bool()>& pred) { return Eventually(pred, Millis(30000)); }

// Fixture with five parties: a nats-server, the gateway as mesh agent "b", the chat agent "desk"
// attached to it, a signing peer "a", and a separate connection that records task events. A test
// starts a task as the peer, plays the agent's part by hand through NextCommand and Answer, then
// compares the task as the peer reads it with the events the recorder saw.
class MeshExecutorE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nats_.ok()) << nats_.failure();
    auto gw =
        GatewayProcess::Start({.args = {"-mesh-enabled", "-mesh-url", nats_.url(), "-mesh-agent-id",
                                        "b", "-mesh-registry", "broadcast"}});
    ASSERT_TRUE(gw.ok()) << gw.error().Message();
    gateway_ = std::move(*gw);
    // A started process is not yet a connected mesh node, so the status endpoint is polled until
    // it says so. A dispatch made earlier could find nobody listening on b's subjects.
    ASSERT_TRUE(Soon([&] {
      auto r = gateway_->Fetch({.target = "/api/mesh/status", .headers = {gateway_->Bearer()}});
      return r.ok() && r->status == 200 && json::parse(r->body).value("connected", false);
    })) << "the gateway's mesh did not connect";
    agent_ = std::make_unique<IngressAgent>(gateway_->port(), "desk");
    ASSERT_TRUE(agent_->ok());

    events_ = *mesh::natsx::Connect(nats_.url(), {});
    auto sub = events_->Subscribe("mesh.event.task.>", [this](mesh::natsx::Msg m) {
      // The callback and the test body share seen_, hence the lock. Envelopes that do not decode
      // are dropped here, so the later checks on sender and signature cover the decodable ones.
      rt::Result<mesh::Envelope> env = mesh::decodeEnvelope(m.data);
      if (!env) return;
      std::lock_guard lk(mu_);
      seen_.push_back({m.subject, *env});
    });
    ASSERT_TRUE(sub.ok());
    eventsSub_ = *sub;
    // Core NATS keeps nothing for late subscribers. The flush makes a round trip to the server, so
    // the subscription is in place before the peer exists and the first "queued" event cannot slip
    // past. These mesh calls return an error that tests true on failure, which is why success is
    // ASSERT_FALSE.
    ASSERT_FALSE(events_->Flush(mesh::natsx::Millis(5000)));

    peer_ =
        mesh::NewAgent(*mesh::GenerateIdentity("a"), mesh::internal::QuickConfig(nats_.url(), "a"));
    ASSERT_FALSE(peer_->Start(rt::Background()));
  }
  // This runs even when SetUp stopped halfway, hence the null checks. The subscription is released
  // here by hand because mu_ and seen_ are declared after it: plain member destruction would
  // remove them first, while the callback could still write to them.
  void TearDown() override {
    if (peer_) peer_->Stop();
    eventsSub_.reset();
    events_.reset();
    agent_.reset();
    if (gateway_) gateway_->Stop(SIGTERM, 30s);
  }

  // Gives one of three shapes: "dispatch_error" when no reply came, "code" and "message" when b
  // refused, or the skill's output. Callers read fields with value("state", ""), so both error
  // shapes turn into a failed comparison that can print the reason instead of an exception.
  json Ask(const std::string& skill, const json& input) {
    mesh::DispatchResult r = peer_->Dispatch("b", skill, input, 30s);
    if (!r.reply) return json{{"dispatch_error", r.err.Message()}};
    if (r.reply->Error)
      return json{{"code", r.reply->Error->Code}, {"message", r.reply->Error->Message}};
    return json::parse(r.reply->Payload)["output"];
  }
  // Takes its input by value because it adds members to it. With "async" set the reply is a
  // handle, "queued" for a new task, and does not wait for the agent's answer.
  json Start(json input) {
    input["target"] = "desk";
    input["operation"] = "task";
    input["async"] = true;
    return Ask("invoke", input);
  }
  // Each poll is a full signed request to b. A state that the task merely passes through can fall
  // between two polls, so wait for states where it rests: a final one, "input-required", or
  // "working" while the agent stays silent.
  bool WaitState(const std::string& id, const std::string& state) {
    return Soon([&] { return Ask("task.get", {{"task_id", id}}).value("state", "") == state; });
  }
  // The agent's next chat command of `type`.
  std::optional<gw::ChatCommandRequest> NextCommand(const std::string& type,
                                                    std::string* run = nullptr) {
    // Envelopes that do not match are consumed and lost, so commands must be awaited in the order
    // they arrive. The 30 s limit applies to each envelope, not to the whole search.
    for (;;) {
      std::optional<gw::GatewayEnvelope> env = agent_->NextOther(Millis(30000));
      if (!env) return std::nullopt;
      if (!env->has_chat_command() || env->chat_command().type() != type) continue;
      if (run) *run = env->request_id();
      return env->chat_command();
    }
  }
  // Answers a chat run with `text`: one token, then the terminal record.
  void Answer(const std::string& run, const gw::ChatCommandRequest& cmd, const std::string& text) {
    const std::string& conv = cmd.request().conversation_id();
    // The token is record 1 and the terminal is record 2. The terminal's first argument, 1, says
    // that one record precedes it. Each batch waits for its ack before the next is sent.
    ExpectContinue(agent_->AckFor(agent_->Batch(run, conv, 1, {Token(text)})));
    json projection = json::array({{{"id", "u1"},
                                    {"kind", "user"},
                                    {"text", cmd.request().message()},
                                    {"attachments", json::array()}},
                                   {{"id", "a1"}, {"kind", "assistant"}, {"text", text}}});
    gw::ChatIngressRecord last = Terminal(1, 1, projection.dump());
    last.mutable_terminal()->set_content_complete(true);
    ExpectContinue(agent_->AckFor(agent_->Batch(run, conv, 2, {last})));
  }
  // A void helper because ASSERT_TRUE returns from the function it stands in. That return guards
  // the dereference below it but does not end the calling test.
  static void ExpectContinue(const std::optional<gw::ChatIngressAck>& ack) {
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->action(), gw::ChatIngressAck::CONTINUE) << ack->ShortDebugString();
  }
  // Compares the whole subject, so events of other tasks and of subjects below this one are left
  // out. The list is in arrival order.
  std::vector<std::string> States(const std::string& id) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [subject, env] : seen_) {
      if (subject == "mesh.event.task." + id)
        out.push_back(json::parse(env.Payload)["data"]["state"]);
    }
    return out;
  }

  // Declared first, so the server outlives the gateway, the peer and the recorder when members are
  // destroyed in reverse order.
  mesh::internal::TestNatsServer nats_;
  std::unique_ptr<GatewayProcess> gateway_;
  std::unique_ptr<IngressAgent> agent_;
  mesh::AgentPtr peer_;
  mesh::natsx::ConnPtr events_;
  mesh::natsx::SubPtr eventsSub_;
  std::mutex mu_;
  std::vector<std::pair<std::string, mesh::Envelope>> seen_;
};

TEST_F(MeshExecutorE2E, APeersTaskRunsOnTheAttachedAgentWithSignedStateEvents) {
  json handle = Start({{"task_id", "e2e-1"}, {"arguments", {{"prompt", "say hi"}}}});
  ASSERT_EQ(handle.value("state", ""), "queued") << handle.dump();
  std::string run;
  auto cmd = NextCommand("chat.submit", &run);
  ASSERT_TRUE(cmd) << "the agent got no chat command";
  EXPECT_TRUE(cmd->request().message().starts_with("say hi")) << cmd->request().message();
  Answer(run, *cmd, "hi there");

  ASSERT_TRUE(WaitState("e2e-1", "completed"));
  json task = Ask("task.get", {{"task_id", "e2e-1"}});
  EXPECT_EQ(task["result"], json({{"text", "hi there"}}));
  EXPECT_EQ(task["caller"], "a");
  EXPECT_EQ(task["caller_fingerprint"], peer_->Fingerprint());
  EXPECT_EQ(task["agent"], "desk");
  // The events come over the recorder's own connection, so a "completed" answer from task.get does
  // not mean that the third event has arrived there. Wait for the count, then compare the order.
  ASSERT_TRUE(Soon([&] { return States("e2e-1").size() == 3; }));
  EXPECT_EQ(States("e2e-1"), (std::vector<std::string>{"queued", "working", "completed"}));
  {
    std::lock_guard lk(mu_);
    for (const auto& [subject, env] : seen_) {
      EXPECT_EQ(env.From, "b") << subject;
      EXPECT_FALSE(mesh::VerifyEnvelope(env))
          << subject << ": state events are signed by the executor";
    }
  }
  // The same caller and id again: the same task, no second run.
  json again = Start({{"task_id", "e2e-1"}});
  EXPECT_EQ(again["state"], "completed");
  EXPECT_EQ(again["created_at"], handle["created_at"]);

  // An unsigned "task.get" that claims to come from "a" is refused.
  mesh::natsx::ConnPtr raw = *mesh::natsx::Connect(nats_.url(), {});
  // Both the envelope and its payload get a null signer: the sender field says "a" but no
  // signature backs it. The raw connection bypasses peer_, which would sign.
  mesh::Envelope e = mesh::newEnvelope("a", nullptr, mesh::MessageType::kRequest, "b", "");
  ASSERT_FALSE(mesh::attachPayload(nullptr, e,
                                   std::optional<ojson>(mesh::ToJSON(mesh::RequestPayload{
                                       "task.get", json{{"task_id", "e2e-1"}}, "", ""}))));
  // The reply inbox is subscribed before the request goes out, because a reply to a subject
  // without a subscriber would be lost.
  std::string inbox = raw->NewInbox();
  auto sub = *raw->SubscribeSync(inbox);
  ASSERT_FALSE(raw->Publish("mesh.agent.b.inbox", *mesh::marshal(e), inbox));
  rt::Result<mesh::natsx::Msg> m = sub->Next(mesh::natsx::Millis(10000));
  ASSERT_TRUE(m.ok());
  mesh::Envelope reply = *mesh::decodeEnvelope(m->data);
  ASSERT_TRUE(reply.Error);
  // B pinned a's key when a created the task: the guard refuses the claim.
  EXPECT_EQ(reply.Error->Code, 3004);
  EXPECT_EQ(reply.Error->Message,
            "sender \"a\" is unsigned but its identity is pinned; an unsigned envelope cannot "
            "speak for it");
  EXPECT_EQ(reply.Payload.find("hi there"), std::string::npos)
      << "nothing of the task was answered";
}

TEST_F(MeshExecutorE2E, AnInputRequestPausesTheTaskAndTheAnswerContinuesTheConversation) {
  ASSERT_EQ(Start({{"task_id", "e2e-ask"},
                   {"allow_input", true},
                   {"arguments", {{"prompt", "fix the bug"}}}})
                .value("state", ""),
            "queued");
  std::string run;
  auto first = NextCommand("chat.submit", &run);
  ASSERT_TRUE(first);
  // With allow_input the gateway adds instructions to the prompt, which is why the tests match the
  // start of a message and not the whole of it.
  EXPECT_NE(first->request().message().find("[[INPUT_REQUIRED: your question]]"), std::string::npos)
      << "the agent is told how to ask";
  Answer(run, *first, "Where is it?\n[[INPUT_REQUIRED: which file?]]");
  ASSERT_TRUE(WaitState("e2e-ask", "input-required"));
  // Just the text inside the marker becomes the question: "[[INPUT_REQUIRED: which file?]]" gives
  // "which file?", without the sentence before it.
  EXPECT_EQ(Ask("task.get", {{"task_id", "e2e-ask"}})["pending_input"], "which file?");

  json resumed = Ask("task.input", {{"task_id", "e2e-ask"}, {"input", "main.cpp"}});
  EXPECT_EQ(resumed.value("state", ""), "working") << resumed.dump();
  // The resumed turn is a fresh chat.submit, so its run id is read anew and the answer is sent
  // under run2, while the conversation id stays the same.
  std::string run2;
  auto second = NextCommand("chat.submit", &run2);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->request().message().starts_with("main.cpp")) << second->request().message();
  EXPECT_EQ(second->request().conversation_id(), first->request().conversation_id())
      << "the answer continues the conversation that asked";
  Answer(run2, *second, "fixed in main.cpp");
  ASSERT_TRUE(WaitState("e2e-ask", "completed"));
  EXPECT_EQ(Ask("task.get", {{"task_id", "e2e-ask"}})["result"],
            json({{"text", "fixed in main.cpp"}}));
  ASSERT_TRUE(Soon([&] { return States("e2e-ask").size() == 5; }));
  EXPECT_EQ(States("e2e-ask"), (std::vector<std::string>{"queued", "working", "input-required",
                                                         "working", "completed"}));
}

TEST_F(MeshExecutorE2E, CancelEndsTheTaskAtOnceAndCancelsTheAgentsRun) {
  ASSERT_EQ(Start({{"task_id", "e2e-long"}, {"arguments", {{"prompt", "take your time"}}}})
                .value("state", ""),
            "queued");
  std::string run;
  // The command is taken but not answered, which keeps the task in "working" until the cancel.
  ASSERT_TRUE(NextCommand("chat.submit", &run));
  ASSERT_TRUE(WaitState("e2e-long", "working"));

  json canceled = Ask("task.cancel", {{"task_id", "e2e-long"}});
  EXPECT_EQ(canceled.value("state", ""), "canceled") << canceled.dump();
  ASSERT_TRUE(NextCommand("chat.cancel")) << "the agent is asked to cancel its run";

  // A second task shows, once it is done, that every earlier event is in.
  Start({{"task_id", "e2e-marker"}, {"arguments", {{"prompt", "quick"}}}});
  std::string run2;
  auto quick = NextCommand("chat.submit", &run2);
  ASSERT_TRUE(quick);
  Answer(run2, *quick, "ok");
  ASSERT_TRUE(WaitState("e2e-marker", "completed"));
  // NATS delivers the messages of one publisher to a subscription in order. Once the marker's
  // three events are in, anything b had sent earlier for "e2e-long" is in the list too, so its
  // absence can be checked without a fixed sleep.
  ASSERT_TRUE(Soon([&] { return States("e2e-marker").size() == 3; }));
  EXPECT_EQ(States("e2e-long"), (std::vector<std::string>{"queued", "working", "canceled"}))
      << "no completed or failed event follows the cancel";
  EXPECT_EQ(Ask("task.get", {{"task_id", "e2e-long"}})["state"], "canceled");
}

}  // namespace
}  // namespace bellwick::e2e
