// The legacy chat path against the real gateway: a test agent that signs in
// without "CHAT_INGRESS_V1" reports its runs with chat events, controls and
// runtime snapshots, and a subscribed test browser receives them as shaped
// chat_event frames (large tool results cut, run lifecycle events added).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "proto/v2/gateway_ws.pb.h"
#include "support/gateway_process.h"
#include "support/peers.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using EventType = gw::ChatEvent;

const std::string kLegacyAgentID = "agent-legacy";
const std::string kConv = "conv-1";

gw::AgentEnvelope ChatEventEnvelope(const std::string& run, EventType::ChatEventType type,
                                    const json& data) {
  gw::AgentEnvelope env;
  env.set_request_id(run);
  gw::ChatEvent* ev = env.mutable_chat_event();
  ev->set_type(type);
  ev->set_conversation_id(kConv);
  ev->set_data(data.dump());
  return env;
}

gw::AgentEnvelope ControlEnvelope(const std::string& run, const std::string& kind,
                                  const std::string& code = "", const std::string& message = "") {
  gw::AgentEnvelope env;
  env.set_request_id(run);
  gw::ChatControlEvent* c = env.mutable_chat_control();
  c->set_conversation_id(kConv);
  c->set_type(kind);
  c->set_error_code(code);
  c->set_message(message);
  return env;
}

gw::AgentEnvelope SnapshotEnvelope(const std::string& run, int64_t revision,
                                   const std::string& entries) {
  gw::AgentEnvelope env;
  gw::ChatRuntimeSnapshot* s = env.mutable_chat_runtime_snapshot();
  s->set_conversation_id(kConv);
  s->set_run_id(run);
  s->set_state("running");
  s->set_revision(revision);
  s->set_entries_json(entries);
  s->set_tool_status("reading files");
  return env;
}

class LegacyIngressE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto g = GatewayProcess::Start({});
    ASSERT_TRUE(g.ok()) << g.error().Message();
    gateway_ = std::move(*g);
  }
  void TearDown() override {
    if (gateway_) gateway_->Stop(SIGTERM, 10s);
  }

  // A legacy agent: no capabilities announced.
  std::unique_ptr<TestAgent> LegacyAgent() {
    auto a = TestAgent::SignIn(gateway_->port(), {.id = kLegacyAgentID, .capabilities = {}});
    EXPECT_TRUE(a);
    return a;
  }
  std::unique_ptr<TestBrowser> Browser() {
    auto b = TestBrowser::SignIn(gateway_->port());
    EXPECT_TRUE(b);
    return b;
  }
  std::optional<gw::ChatSubscribeResult> Subscribe(TestBrowser& b) {
    auto a = b.Answer(b.Request(kLegacyAgentID, [](gw::WebClientFrame& f) {
      f.mutable_chat_subscribe()->set_conversation_id(kConv);
    }));
    EXPECT_TRUE(a && a->has_chat_subscribed()) << (a ? a->ShortDebugString() : "no answer");
    if (!a || !a->has_chat_subscribed()) return std::nullopt;
    return a->chat_subscribed();
  }
  // The next chat_event frame of the conversation: its number and payload text.
  std::optional<gw::ChatStreamEvent> NextEvent(TestBrowser& b) {
    auto f = b.WaitFor([](const gw::WebServerFrame& x) {
      return x.has_chat_event() && x.chat_event().conversation_id() == kConv;
    });
    if (!f) return std::nullopt;
    EXPECT_EQ(f->agent_id(), kLegacyAgentID);
    return f->chat_event();
  }
  // The payloads of the next `n` chat events, checking that each frame's
  // number is the payload's "seq" (0 and no "seq" for a live-only event).
  std::vector<json> NextEvents(TestBrowser& b, size_t n) {
    std::vector<json> out;
    for (size_t i = 0; i < n; ++i) {
      auto ev = NextEvent(b);
      if (!ev) {
        ADD_FAILURE() << "chat event " << i + 1 << " of " << n << " did not come";
        break;
      }
      json j = json::parse(ev->payload_json(), nullptr, false);
      EXPECT_TRUE(j.is_object()) << ev->payload_json();
      EXPECT_EQ(j.value("seq", int64_t{0}), ev->seq());
      out.push_back(std::move(j));
    }
    return out;
  }
  static std::vector<std::string> Types(const std::vector<json>& events) {
    std::vector<std::string> out;
    for (const json& j : events) out.push_back(j.value("type", "?"));
    return out;
  }

  std::unique_ptr<GatewayProcess> gateway_;
};

// Chat events of one run: the gateway starts the run, stores each event in
// the browser's shape (a large tool result cut to 200 bytes with its size
// recorded) and finishes the run on "done".
TEST_F(LegacyIngressE2E, ChatEventsReachTheBrowserShaped) {
  auto agent = LegacyAgent();
  auto browser = Browser();
  ASSERT_TRUE(agent && browser);
  ASSERT_TRUE(Subscribe(*browser));

  const std::string big =
      std::string(150, 'a') + std::string(100, 'b') + "\n" + std::string(4000, 'c');
  ASSERT_TRUE(agent->SendEnvelope(
      ChatEventEnvelope("run-1", EventType::USER_MESSAGE, {{"message", "hi"}})));
  ASSERT_TRUE(agent->SendEnvelope(
      ChatEventEnvelope("run-1", EventType::TOKEN, {{"text", "Hel"}, {"seq", 41}})));
  ASSERT_TRUE(agent->SendEnvelope(ChatEventEnvelope("run-1", EventType::TOOL_RESULT,
                                                    {{"tool_call_id", "t1"}, {"content", big}})));
  ASSERT_TRUE(agent->SendEnvelope(ChatEventEnvelope(
      "run-1", EventType::TOKEN,
      {{"type", "tool_result"},
       {"content", json::array({{{"type", "text"}, {"text", big}}, {{"type", "image"}}})}})));
  ASSERT_TRUE(agent->SendEnvelope(
      ChatEventEnvelope("run-1", EventType::DONE, {{"usage", {{"output_tokens", 3}}}})));

  std::vector<json> got = NextEvents(*browser, 6);
  ASSERT_EQ(Types(got), (std::vector<std::string>{"run_started", "user_message", "token",
                                                  "tool_result", "tool_result", "run_finished"}));
  EXPECT_EQ(got[0].dump(),
            R"({"conversation_id":"conv-1","run_id":"run-1","seq":1,"type":"run_started"})");
  EXPECT_EQ(
      got[1].dump(),
      R"({"conversation_id":"conv-1","message":"hi","run_id":"run-1","seq":2,"type":"user_message"})");
  EXPECT_EQ(got[2].dump(),
            R"({"conversation_id":"conv-1","run_id":"run-1","seq":3,"text":"Hel","type":"token"})");

  const std::string kept = std::string(150, 'a') + std::string(50, 'b');
  const json preview = {{"chars", 4251}, {"lines", 2}, {"truncated", true}};
  EXPECT_EQ(got[3], (json{{"__bellwick_stream_preview", {{"fields", {{"content", preview}}}}},
                          {"content", kept},
                          {"conversation_id", kConv},
                          {"run_id", "run-1"},
                          {"seq", 4},
                          {"tool_call_id", "t1"},
                          {"type", "tool_result"}}));
  EXPECT_EQ(got[4].at("content"),
            json::array({{{"__bellwick_stream_preview", {{"fields", {{"text", preview}}}}},
                          {"text", kept},
                          {"type", "text"}},
                         {{"type", "image"}}}));
  EXPECT_EQ(
      got[5].dump(),
      R"({"conversation_id":"conv-1","run_id":"run-1","seq":6,"status":"completed","type":"run_finished",)"
      R"("usage":{"output_tokens":3}})");

  // A later subscriber replays the same shaped events.
  auto late = Browser();
  ASSERT_TRUE(late);
  auto replay = Subscribe(*late);
  ASSERT_TRUE(replay);
  ASSERT_EQ(replay->events_json_size(), 6);
  EXPECT_EQ(json::parse(replay->events_json(3)), got[3]);
}

// Controls move a run through its lifecycle: accepted (queued, no event),
// started, then failed with its code and message; a "queued" control and a
// report for the finished run change nothing.
TEST_F(LegacyIngressE2E, ControlsStartAndFinishARun) {
  auto agent = LegacyAgent();
  auto browser = Browser();
  ASSERT_TRUE(agent && browser);
  ASSERT_TRUE(Subscribe(*browser));

  ASSERT_TRUE(agent->SendEnvelope(ControlEnvelope("run-2", "accepted")));
  ASSERT_TRUE(agent->SendEnvelope(ControlEnvelope("run-2", "queued")));
  ASSERT_TRUE(agent->SendEnvelope(ControlEnvelope("run-2", "started")));
  ASSERT_TRUE(agent->SendEnvelope(
      ChatEventEnvelope("run-2", EventType::TOOL_STATUS, {{"status", "thinking"}})));
  ASSERT_TRUE(agent->SendEnvelope(
      ControlEnvelope("run-2", "failed", " provider_error ", " The provider failed. ")));
  ASSERT_TRUE(agent->SendEnvelope(ControlEnvelope("run-2", "started")));  // finished: dropped
  ASSERT_TRUE(
      agent->SendEnvelope(ChatEventEnvelope("run-3", EventType::TOKEN, {{"text", "next"}})));

  std::vector<json> got = NextEvents(*browser, 5);
  ASSERT_EQ(Types(got), (std::vector<std::string>{"run_started", "tool_status", "run_finished",
                                                  "run_started", "token"}));
  EXPECT_EQ(got[0].at("run_id"), "run-2");
  EXPECT_EQ(
      got[2].dump(),
      R"({"conversation_id":"conv-1","error_code":"provider_error","message":"The provider failed.",)"
      R"("run_id":"run-2","seq":3,"status":"failed","type":"run_finished"})");
  EXPECT_EQ(got[3].at("run_id"), "run-3");
  EXPECT_EQ(got[4].at("seq"), 5) << "nothing stored for run-2 after it finished";
}

// Runtime snapshots: the first starts the run and is kept for subscribers
// that missed the run's beginning; after the agent reconnects during the run
// its next snapshot is pushed live as a "snapshot" event without a number.
TEST_F(LegacyIngressE2E, SnapshotsAreKeptAndPushedAfterReconnection) {
  auto agent = LegacyAgent();
  auto browser = Browser();
  ASSERT_TRUE(agent && browser);
  ASSERT_TRUE(Subscribe(*browser));

  ASSERT_TRUE(agent->SendEnvelope(SnapshotEnvelope("run-4", 1, R"([{"id":"e1"}])")));
  std::vector<json> started = NextEvents(*browser, 1);
  ASSERT_EQ(Types(started), std::vector<std::string>{"run_started"});

  auto late = Browser();
  ASSERT_TRUE(late);
  auto sub = Subscribe(*late);
  ASSERT_TRUE(sub);
  ASSERT_TRUE(sub->has_snapshot());
  EXPECT_EQ(sub->snapshot().run_id(), "run-4");
  EXPECT_EQ(sub->snapshot().revision(), 1);
  EXPECT_EQ(sub->snapshot().entries_json(), R"([{"id":"e1"}])");
  EXPECT_EQ(sub->activity().tool_status(), "reading files");

  // The agent comes back with a new session while the run goes on.
  agent.reset();
  auto again = LegacyAgent();
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->SendEnvelope(SnapshotEnvelope("run-4", 2, R"([{"id":"e1"},{"id":"e2"}])")));
  ASSERT_TRUE(again->SendEnvelope(ChatEventEnvelope("run-4", EventType::DONE, json::object())));

  for (TestBrowser* b : {browser.get(), late.get()}) {
    std::vector<json> got = NextEvents(*b, 2);
    ASSERT_EQ(Types(got), (std::vector<std::string>{"snapshot", "run_finished"}));
    EXPECT_EQ(
        got[0].dump(),
        R"({"as_of_seq":1,"conversation_id":"conv-1","entries_json":"[{\"id\":\"e1\"},{\"id\":\"e2\"}]",)"
        R"("revision":2,"run_id":"run-4","tool_status":"reading files","tool_status_is_compaction":false,)"
        R"("type":"snapshot"})");
    EXPECT_EQ(got[1].at("seq"), 2);
  }
}

}  // namespace
}  // namespace bellwick::e2e
