// The tervald program's runs: the chat-ingress records a run sends (read
// from a fake gateway), provider failures, cancellation, the run queue, tool
// calls, context budgeting, and a browser's chat turn through the real
// gateway, with a fake chat-completions provider in every case.
#include <gtest/gtest.h>
#include <zstd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/gateway_process.h"
#include "support/log_line.h"
#include "support/peers.h"
#include "support/tervald_process.h"
#include "tervald/fake_gateway.h"
#include "tervald/ingress.h"
#include "tervald/testing.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using tervald::FakeGateway;
using tervald::testing::FakeProvider;
using tervald::testing::Reply;

constexpr Millis kRunsWait{20000};

// One record as the fake gateway received it.
struct RunRec {
  uint64_t seq = 0;
  gw::ChatIngressRecord r;
  FakeGateway::Clock::time_point at;
  char kind() const {
    return r.has_checkpoint() ? 'C' : r.has_terminal() ? 'T' : r.has_heartbeat() ? 'H' : 'D';
  }
  json event() const { return json::parse(r.delta().event_json()); }
  // The projection, checked against its size and hash.
  json entries() const {
    const auto& z = r.has_terminal() ? r.terminal().compressed_projection()
                                     : r.checkpoint().compressed_projection();
    const uint64_t n =
        r.has_terminal() ? r.terminal().uncompressed_bytes() : r.checkpoint().uncompressed_bytes();
    const std::string& sha = r.has_terminal() ? r.terminal().sha256() : r.checkpoint().sha256();
    std::string text(n + 16, '\0');
    size_t got = ZSTD_decompress(text.data(), text.size(), z.data(), z.size());
    EXPECT_FALSE(ZSTD_isError(got));
    text.resize(ZSTD_isError(got) ? 0 : got);
    EXPECT_EQ(text.size(), n);
    EXPECT_EQ(tervald::Sha256Hex(text), sha);
    return json::parse(text);
  }
  std::string ids() const {
    std::string out;
    for (const auto& e : entries()) out += (out.empty() ? "" : ",") + e["id"].get<std::string>();
    return out;
  }
};

std::string Kinds(const std::vector<RunRec>& v) {
  std::string out;
  for (const RunRec& r : v) out += r.kind();
  return out;
}

class TervaldRuns : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> args = {}) {
    auto t = TervaldProcess::Start(
        {.gateway = gateway_.URL(), .provider_url = provider_.BaseURL(), .args = std::move(args)});
    ASSERT_TRUE(t.ok()) << t.error().Message();
    t_ = std::move(*t);
    ASSERT_TRUE(t_->process().WaitForStderr("tervald signed into the gateway", kRunsWait))
        << t_->process().Stderr();
  }
  void TearDown() override {
    if (t_) t_->Stop(SIGTERM, kRunsWait);
  }
  void Send(const std::string& rid, const std::function<void(gw::ChatCommandRequest&)>& fill) {
    gw::GatewayEnvelope env;
    env.set_request_id(rid);
    fill(*env.mutable_chat_command());
    ASSERT_TRUE(gateway_.Send(env));
  }
  void Submit(const std::string& run, const std::string& conv,
              const std::string& message = "hello") {
    Send(run, [&](gw::ChatCommandRequest& c) {
      c.set_type("chat.submit");
      c.mutable_request()->set_conversation_id(conv);
      c.mutable_request()->set_message(message);
    });
  }
  void Cancel(const std::string& conv) {
    Send("cancel-" + conv, [&](gw::ChatCommandRequest& c) {
      c.set_type("chat.cancel");
      c.mutable_cancel()->set_conversation_id(conv);
    });
  }
  // The run's record `seq`, checked for its framing: "ingress-<run>-<seq>",
  // one record per batch.
  std::optional<RunRec> Record(const std::string& run, uint64_t seq) {
    const std::string rid = "ingress-" + run + "-" + std::to_string(seq);
    auto got = gateway_.WaitEnvelope(
        [&](const gw::AgentEnvelope& e) { return e.request_id() == rid; }, kRunsWait);
    EXPECT_TRUE(got) << "no record " << seq << " of " << run;
    if (!got) return std::nullopt;
    const auto& b = got->envelope.chat_ingress_batch();
    EXPECT_EQ(b.run_id(), run);
    EXPECT_EQ(b.first_seq(), seq);
    EXPECT_EQ(b.records_size(), 1);
    if (b.records_size() != 1) return std::nullopt;
    RunRec r{seq, b.records(0), got->at};
    if (r.r.has_checkpoint()) {
      EXPECT_EQ(r.r.checkpoint().covers_through_seq(), seq - 1);
      EXPECT_EQ(r.r.checkpoint().revision(), seq);
    }
    if (r.r.has_terminal()) {
      EXPECT_EQ(r.r.terminal().covers_through_seq(), seq - 1);
      EXPECT_EQ(r.r.terminal().revision(), seq);
      EXPECT_TRUE(r.r.terminal().content_complete());
    }
    return r;
  }
  // The run's records up to its terminal, numbered 1, 2, 3, ...: those
  // after the ones already taken (`out`).
  std::vector<RunRec> Records(const std::string& run, std::vector<RunRec> out = {}) {
    for (uint64_t seq = out.size() + 1;; ++seq) {
      std::optional<RunRec> r = Record(run, seq);
      if (!r) {
        ADD_FAILURE() << "after " << Kinds(out);
        return out;
      }
      out.push_back(std::move(*r));
      if (out.back().r.has_terminal()) return out;
    }
  }
  // No record of `run` arrived beyond the `n` it sent up to its terminal
  // (received at `end`): looked at once a status envelope has come after it
  // (they come every 5 s).
  void ExpectNothingAfter(const std::string& run, size_t n, FakeGateway::Clock::time_point end) {
    for (;;) {
      auto status = gateway_.WaitEnvelope(
          [](const gw::AgentEnvelope& e) { return e.has_runtime_status(); }, kRunsWait);
      ASSERT_TRUE(status) << "no runtime status";
      if (status->at > end) break;
    }
    size_t count = 0;
    for (const auto& e : gateway_.Envelopes()) {
      count +=
          e.envelope.has_chat_ingress_batch() && e.envelope.chat_ingress_batch().run_id() == run;
    }
    EXPECT_EQ(count, n);
  }
  std::optional<LogLine> Log(const std::string& msg) {
    auto line = t_->process().WaitForStderrLine(
        [&](const std::string& l) {
          auto p = ParseLogLine(l);
          return p && p->msg == msg;
        },
        kRunsWait);
    if (!line) return std::nullopt;
    return ParseLogLine(*line);
  }

  FakeGateway gateway_;
  FakeProvider provider_;
  std::unique_ptr<TervaldProcess> t_;
};

TEST_F(TervaldRuns, ARunsRecordsFromFirstCheckpointToTerminal) {
  std::string euros;
  for (int i = 0; i < 48; ++i) euros += "€";
  // "Hel" goes at once; "X" after 150 ms; 48 characters at once; the pause
  // of 2.5 s brings a heartbeat; "lo" is flushed after the round.
  provider_.Push(Reply::Stream()
                     .Content("Hel")
                     .Pause(400ms)
                     .Content("X")
                     .Content(euros)
                     .Pause(2500ms)
                     .Content("lo")
                     .Finish()
                     .Done());
  Start();
  Submit("run-1", "conv-1", "  greet me \n");
  std::vector<RunRec> v = Records("run-1");
  ASSERT_GE(v.size(), 4u);
  std::string deltas;
  for (const RunRec& r : v) {
    if (r.kind() == 'D') deltas += "[" + r.event()["text"].get<std::string>() + "]";
  }
  EXPECT_EQ(deltas, "[Hel][X][" + euros + "][lo]");
  // Heartbeats come every 2 s wherever they fall; at least one falls in the
  // pause of 2.5 s between the third and the fourth delta.
  std::string k = Kinds(v), noBeats;
  for (char c : k)
    if (c != 'H') noBeats += c;
  EXPECT_EQ(noBeats, "CDDDDCT") << k;
  const size_t third = k.find('D', k.find('D', k.find('D') + 1) + 1);
  EXPECT_NE(k.substr(third, k.find('D', third + 1) - third).find('H'), std::string::npos) << k;
  EXPECT_EQ(v[0].entries(),
            json::parse(R"([{"id":"u1","kind":"user","text":"greet me","attachments":[]}])"));
  for (const RunRec& r : v) {
    if (r.kind() != 'D') continue;
    EXPECT_EQ(r.r.delta().worker_id(), "agent-tervald");
    EXPECT_EQ(r.event()["round"], 1);
    EXPECT_EQ(r.r.delta().event_json().rfind("{\"round\":1,\"text\":", 0), 0u);
  }
  const RunRec& last = v.back();
  EXPECT_EQ(last.r.terminal().state(), "completed");
  EXPECT_EQ(last.r.terminal().error_code(), "");
  EXPECT_EQ(last.ids(), "u1,a2");
  EXPECT_EQ(last.entries()[1]["text"], "HelX" + euros + "lo");
  EXPECT_EQ(v[v.size() - 2].entries(), last.entries());
  ExpectNothingAfter("run-1", v.size(), last.at);
}

TEST_F(TervaldRuns, ProviderFailuresCancellationAndOneShotReplies) {
  Start({"-request-timeout=2s"});
  auto terminal = [&](const std::string& run) { return Records(run).back().r.terminal(); };

  provider_.Push(Reply::Status(429, std::string(2000, 'z')));
  Submit("run-429", "conv-429");
  auto t429 = terminal("run-429");
  EXPECT_EQ(t429.state(), "failed");
  EXPECT_EQ(t429.error_code(), "internal");
  EXPECT_EQ(t429.error_message(),
            "round 1: provider status 429 Too Many Requests: " + std::string(512, 'z') +
                "\n…[truncated: output exceeded the tool output limit]");

  provider_.Push(Reply::Stream().Content("a").Stall());
  Submit("run-stall", "conv-stall");
  EXPECT_EQ(terminal("run-stall").error_message(),
            "round 1: provider response: provider stream stalled: no data from the provider for 2s "
            "(idle timeout)");
  provider_.Push(Reply::Silent());
  Submit("run-silent", "conv-silent");
  EXPECT_EQ(terminal("run-silent").error_message(),
            "round 1: provider request: provider stream stalled: no data from the provider for 2s "
            "(idle timeout)");
  ASSERT_TRUE(provider_.WaitForDisconnects(2, kRunsWait));

  // A cancel ends the run as cancelled (not as the stall 2 s later) and
  // closes the provider stream.
  provider_.Push(Reply::Stream().Content("b").Stall());
  Submit("run-c", "conv-c");
  ASSERT_TRUE(provider_.WaitForRequests(4, kRunsWait));
  Cancel("conv-c");
  auto tc = terminal("run-c");
  EXPECT_EQ(tc.state(), "cancelled");
  EXPECT_EQ(tc.error_code(), "cancelled");
  EXPECT_EQ(tc.error_message(), "the run was cancelled");
  EXPECT_TRUE(provider_.WaitForDisconnects(3, kRunsWait));

  // One JSON completion: no token deltas.
  provider_.Push(Reply::JSON(
      R"({"choices":[{"finish_reason":"stop","message":{"role":"assistant","content":" all at once "}}]})"));
  Submit("run-j", "conv-j");
  std::vector<RunRec> j = Records("run-j");
  EXPECT_EQ(Kinds(j), "CCT");
  EXPECT_EQ(j.back().entries()[1]["text"], "all at once");
}

// A reply far over the round's cap (90 MB that Zstandard cannot shrink under
// the gateway's 64 MiB message limit) fails its own run at the cap, while a
// run streaming beside it on the same link completes; the link is never cut.
TEST_F(TervaldRuns, AHugeReplyFailsItsOwnRunOnly) {
  tervald::testing::Gate gate;
  provider_.Push(
      Reply::Stream().Content("first half, ").Until(gate.ctx()).Content("second half").Done());
  provider_.Push(Reply::Stream().RandomContent(90'000'000).Done());
  Start();
  Submit("run-other", "conv-other");
  ASSERT_TRUE(provider_.WaitForRequests(1, kRunsWait));
  Submit("run-big", "conv-big");

  std::vector<RunRec> big = Records("run-big");
  ASSERT_FALSE(big.empty());
  ASSERT_TRUE(big.back().r.has_terminal()) << Kinds(big);
  EXPECT_EQ(big.back().r.terminal().state(), "failed");
  EXPECT_EQ(big.back().r.terminal().error_message(),
            "round 1: provider response: the reply is over the round's cap of 8 MiB of text and "
            "tool calls");
  EXPECT_EQ(big.back().ids(), "u1");

  gate.Open();
  std::vector<RunRec> other = Records("run-other");
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(other.back().r.terminal().state(), "completed");
  EXPECT_EQ(other.back().entries()[1]["text"], "first half, second half");
  EXPECT_EQ(gateway_.Connections(), 1u) << "the link was cut";
}

TEST_F(TervaldRuns, TheQueueCancelsWaitingRunsAndRefusesOrIgnoresCommands) {
  provider_.Push(Reply::Stream().Content("busy").Stall());
  Start({"-concurrency=1"});
  Submit("run-1", "conv-1");
  ASSERT_TRUE(provider_.WaitForRequests(1, kRunsWait));
  Submit("run-2", "conv-2");  // waits for the only worker, reported started at once
  std::optional<RunRec> started = Record("run-2", 1);
  ASSERT_TRUE(started);
  Submit("run-1b", "conv-1");
  ASSERT_TRUE(Log("tervald refused a second concurrent command for a conversation"));
  Send("run-u", [](gw::ChatCommandRequest& c) { c.set_type("chat.frobnicate"); });
  auto unknown = Log("tervald received an unknown chat command type");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->Attr("type"), "chat.frobnicate");
  Submit("run-blank", "conv-blank", " \t ");
  ASSERT_TRUE(Log("tervald ignored a chat command without a message"));
  Submit("run-noconv", "", "hi");
  ASSERT_TRUE(Log("tervald ignored a chat command without a run or conversation id"));

  Cancel("conv-2");
  Cancel("conv-1");
  std::vector<RunRec> one = Records("run-1");
  EXPECT_EQ(one.back().r.terminal().state(), "cancelled");
  // The queued run's first checkpoint came while it waited; its terminal
  // follows (heartbeats may come between) when the worker takes it.
  std::vector<RunRec> two = Records("run-2", {*started});
  ASSERT_GE(two.size(), 2u);
  EXPECT_TRUE(two[0].r.has_checkpoint());
  EXPECT_EQ(two[0].ids(), "u1");
  EXPECT_EQ(two.back().r.terminal().state(), "cancelled");
  EXPECT_EQ(two.back().r.terminal().error_message(), "the run was cancelled");
  EXPECT_EQ(two.back().ids(), "u1");
  ExpectNothingAfter("run-2", two.size(), two.back().at);
  for (const auto& e : gateway_.Envelopes()) {
    const std::string& rid = e.envelope.request_id();
    for (const char* r : {"run-1b", "run-u", "run-blank", "run-noconv"}) {
      EXPECT_EQ(rid.find(r), std::string::npos) << rid;
    }
  }
  EXPECT_EQ(provider_.Requests().size(), 1u);
}

TEST_F(TervaldRuns, ToolCallsContextBudgetAndTheRoundLimit) {
  // Round 1: three calls by index, out of order, names and arguments split.
  provider_.Push(Reply::Stream()
                     .ToolCall(2, "call_2", "function", "x", "{}")
                     .ToolCall(0, "call_0", "function", "rea", "{\"path\":")
                     .ToolCall(0, "", "", "d_note", "\"a\"}")
                     .ToolCall(1, "call_1", "function", "y", "{oops")
                     .Finish("tool_calls")
                     .Done());
  // Round 2: text and one more call; round 3: a call, and the rounds run out.
  provider_.Push(
      Reply::Stream().Content("step two").ToolCall(0, "call_3", "function", "z", "{}").Done());
  provider_.Push(Reply::Stream().ToolCall(0, "call_4", "function", "w", "{}").Done());
  Start({"-context-budget-tokens=100", "-context-keep-tool-results=1", "-max-rounds=3"});
  Submit("run-t", "conv-t", "use the tools");
  std::vector<RunRec> v = Records("run-t");
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v.back().r.terminal().state(), "completed");
  EXPECT_EQ(provider_.Requests().size(), 3u);

  // Transcript: the broken call leaves no entries.
  json entries = v.back().entries();
  EXPECT_EQ(v.back().ids(), "u1,t2,r3,t4,r5,a6,t7,r8,t9,r10");
  const std::string missing = "tool \"read_note\" is not available on this worker";
  EXPECT_EQ(entries[1]["text"], "read_note({\"path\":\"a\"})");
  EXPECT_EQ(entries[2]["text"], missing);
  EXPECT_EQ(entries[3]["text"], "x({})");
  EXPECT_EQ(entries[4]["text"], "tool \"x\" is not available on this worker");

  // What the model saw: the calls in index order and their answers.
  json r2 = provider_.Requests().at(1).JSON()["messages"];
  ASSERT_GE(r2.size(), 6u);
  EXPECT_EQ(r2[2]["tool_calls"][0]["id"], "call_0");
  EXPECT_EQ(r2[2]["tool_calls"][0]["function"]["name"], "read_note");
  EXPECT_EQ(r2[2]["tool_calls"][1]["id"], "call_1");
  EXPECT_EQ(r2[2]["tool_calls"][2]["id"], "call_2");
  // Round 2 starts over the budget: the two oldest results are elided.
  EXPECT_EQ(r2[3]["content"],
            "[tervald context management: elided a " + std::to_string(missing.size()) +
                "-byte tool result for read_note (call call_0); re-run the tool if you need it]");
  EXPECT_EQ(r2[4]["content"].get<std::string>().rfind("[tervald context management: elided a ", 0),
            0u);
  EXPECT_NE(r2[4]["content"].get<std::string>().find("for y (call call_1)"), std::string::npos);
  EXPECT_EQ(r2[5]["content"], "tool \"x\" is not available on this worker");
  // Round 3 drops the oldest exchange.
  json r3 = provider_.Requests().at(2).JSON()["messages"];
  EXPECT_EQ(r3.dump().find("call_0"), std::string::npos);
  EXPECT_NE(r3.dump().find("call_3"), std::string::npos);

  // Both tool_status events: the notice at the start of each compacted
  // round, the clearing before the text's checkpoint.
  std::vector<json> status;
  for (const RunRec& r : v)
    if (r.kind() == 'D' && r.event()["type"] == "tool_status") status.push_back(r.event());
  ASSERT_EQ(status.size(), 3u);
  EXPECT_EQ(
      status[0].dump(),
      R"j({"isCompaction":true,"status":"Compacting turn context (2 old tool outputs elided, 0 exchanges dropped)","type":"tool_status"})j");
  EXPECT_EQ(status[1].dump(), R"({"isCompaction":true,"status":null,"type":"tool_status"})");
  EXPECT_EQ(status[2]["status"],
            "Compacting turn context (1 old tool outputs elided, 1 exchanges dropped)");
  auto logged = FindLogLines(t_->process().StderrLines(), "tervald compacted turn context");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].Attr("run"), "run-t");
  EXPECT_EQ(logged[0].Attr("elided_tool_results"), "2");
  EXPECT_EQ(logged[0].Attr("dropped_exchanges"), "0");
  EXPECT_EQ(logged[1].Attr("elided_tool_results"), "1");
  EXPECT_EQ(logged[1].Attr("dropped_exchanges"), "1");
  EXPECT_GT(std::stoll(logged[1].Attr("tokens_before").value_or("0")),
            std::stoll(logged[1].Attr("tokens_after").value_or("0")));
}

// ---- Through the real gateway, to a browser ----------------------------------------------

TEST(TervaldGateway, ABrowsersChatTurnIsAnsweredByTheRuntime) {
  auto g = GatewayProcess::Start(
      {.args = {"-chat-start-timeout=30s", "-chat-render-start-timeout=30s"}});
  ASSERT_TRUE(g.ok()) << g.error().Message();
  std::unique_ptr<GatewayProcess> gateway = std::move(*g);
  FakeProvider provider;
  provider.Push(
      Reply::Stream().Content("Hel").Pause(300ms).Content("lo ").Content("world").Finish().Done());

  const std::string agent = "agent-tervald-e2e";
  auto t = TervaldProcess::StartSignedIn({.gateway = AgentEndpoint(gateway->port()),
                                          .agent_id = agent,
                                          .provider_url = provider.BaseURL() + "//"},
                                         kRunsWait);
  ASSERT_TRUE(t.ok()) << t.error().Message();

  auto browser = TestBrowser::SignIn(gateway->port());
  ASSERT_TRUE(browser);
  std::string sub = browser->SubscribeChat(agent, "conv-b");
  auto subscribed = browser->Answer(sub);
  ASSERT_TRUE(subscribed && subscribed->has_chat_subscribed());
  std::string rid = browser->SubmitChat(agent, "conv-b", "req-b", "say hello");
  auto accepted = browser->Answer(rid);
  ASSERT_TRUE(accepted && accepted->has_chat_accepted())
      << (accepted ? accepted->ShortDebugString() : "none");

  std::vector<json> events;
  for (;;) {
    auto f = browser->WaitFor(
        [](const gw::WebServerFrame& x) {
          return x.has_chat_event() && x.chat_event().conversation_id() == "conv-b";
        },
        kRunsWait);
    ASSERT_TRUE(f) << "events so far: " << events.size();
    events.push_back(json::parse(f->chat_event().payload_json()));
    if (events.back()["type"] == "run_finished") break;
  }
  // The token events (one or more) add up to the streamed text; the
  // snapshots are the first checkpoint's, the answer's and the terminal's.
  std::vector<std::string> types;
  std::string streamed;
  for (const json& e : events) {
    if (e["type"] == "token") {
      EXPECT_EQ(e["round"], 1);
      EXPECT_EQ(e["worker_id"], agent);
      streamed += e["text"].get<std::string>();
      if (!types.empty() && types.back() == "token") continue;
    }
    types.push_back(e["type"]);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"user_message", "run_started", "run_content_snapshot",
                                             "token", "run_content_snapshot",
                                             "run_content_snapshot", "run_finished"}));
  EXPECT_EQ(streamed, "Hello world");
  EXPECT_EQ(events.back()["status"], "completed");

  // The provider request.
  ASSERT_TRUE(provider.WaitForRequests(1, kRunsWait));
  auto req = provider.Requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/chat/completions");
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-e2e-provider");
  nlohmann::ordered_json body = nlohmann::ordered_json::parse(req.body);
  std::vector<std::string> keys;
  for (auto& [k, val] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "tools", "max_tokens", "stream"}));
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["messages"][1]["content"], "say hello");

  // The runtime's status reaches the gateway's status route.
  EXPECT_TRUE(Eventually(
      [&] {
        auto r = gateway->Fetch({.target = "/api/status", .headers = {gateway->Bearer()}});
        if (!r.ok()) return false;
        json st = json::parse(r->body, nullptr, false);
        for (const auto& a : st["agents"])
          if (a["agent_id"] == agent) return a.value("runtime_state", "") == "ready";
        return false;
      },
      kRunsWait));
  auto st = (*t)->Stop(SIGTERM, kRunsWait);
  ASSERT_TRUE(st && st->exited);
  EXPECT_EQ(st->code, 0);
  gateway->Stop(SIGTERM, Millis(10000));
}

// With the gateway's start window cut to 2 s and one worker, six commands
// wait up to 5 s in the runtime's queue, and a second message arrives for a
// busy conversation. Every run either completes or fails, and nothing of a
// run follows its run_finished (a run the gateway gave up is never run).
TEST(TervaldGateway, RunsThatWaitInTheRuntimesQueueAreNeverGivenUp) {
  auto g =
      GatewayProcess::Start({.args = {"-chat-start-timeout=1s", "-chat-render-start-timeout=1s"}});
  ASSERT_TRUE(g.ok()) << g.error().Message();
  std::unique_ptr<GatewayProcess> gateway = std::move(*g);
  FakeProvider provider;
  provider.SetFallback(Reply::Stream().Content("an answer").Pause(1s).Content(" at last").Done());
  const std::string agent = "agent-tervald-queue";
  auto t = TervaldProcess::StartSignedIn({.gateway = AgentEndpoint(gateway->port()),
                                          .agent_id = agent,
                                          .provider_url = provider.BaseURL(),
                                          .args = {"-concurrency=1"}},
                                         kRunsWait);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  auto browser = TestBrowser::SignIn(gateway->port());
  ASSERT_TRUE(browser);

  std::vector<std::string> convs = {"conv-q1", "conv-q2", "conv-q3",  "conv-q4",
                                    "conv-q5", "conv-q6", "conv-last"};
  for (const std::string& conv : convs) {
    auto sub = browser->Answer(browser->SubscribeChat(agent, conv));
    ASSERT_TRUE(sub && sub->has_chat_subscribed()) << conv;
  }
  std::map<std::string, std::string> convOf;  // run id -> conversation
  auto submit = [&](const std::string& conv, const std::string& message) {
    auto a =
        browser->Answer(browser->SubmitChat(agent, conv, "req-" + conv + "-" + message, message));
    ASSERT_TRUE(a) << conv;
    if (a->has_chat_accepted()) convOf[a->chat_accepted().run_id()] = conv;
  };
  for (size_t i = 0; i < 6; ++i) submit(convs[i], "question");
  ASSERT_TRUE(provider.WaitForRequests(1, kRunsWait));
  submit("conv-q1", "a second message");

  // Each run's events up to its run_finished, and whatever came after it.
  std::map<std::string, std::string> finished;  // run id -> status
  std::vector<std::string> late;
  std::string lastRun;
  while (lastRun.empty() || !finished.count(lastRun)) {
    auto f = browser->WaitFor([](const gw::WebServerFrame& x) { return x.has_chat_event(); },
                              Millis(30000));
    ASSERT_TRUE(f) << "finished so far: " << finished.size();
    json e = json::parse(f->chat_event().payload_json(), nullptr, false);
    const std::string run = e.value("run_id", "");
    if (finished.count(run))
      late.push_back(run + ": " + e.value("type", "") + " after run_finished");
    if (e.value("type", "") == "run_finished") finished[run] = e.value("status", "");
    if (lastRun.empty() && finished.size() == convOf.size()) {
      // Every run so far has ended; one more, behind all of them in the
      // runtime's queue, shows that nothing of theirs comes later.
      submit("conv-last", "the last question");
      for (const auto& [r, conv] : convOf) {
        if (conv == "conv-last") lastRun = r;
      }
      ASSERT_FALSE(lastRun.empty());
    }
  }
  EXPECT_TRUE(late.empty()) << late.front();
  for (const auto& [run, conv] : convOf) {
    ASSERT_TRUE(finished.count(run)) << run;
    EXPECT_TRUE(finished[run] == "completed" || finished[run] == "failed")
        << run << ": " << finished[run];
  }
  size_t completed = 0;
  for (const auto& [run, status] : finished) completed += status == "completed";
  EXPECT_GE(completed, 7u) << "the six queued runs and the last one all ran";
  EXPECT_EQ(provider.Requests().size(), completed) << "a run the gateway gave up was run anyway";
  auto st = (*t)->Stop(SIGTERM, kRunsWait);
  ASSERT_TRUE(st && st->exited);
  gateway->Stop(SIGTERM, Millis(10000));
}

}  // namespace
}  // namespace bellwick::e2e
