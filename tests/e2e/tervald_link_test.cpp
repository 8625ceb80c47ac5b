// The tervald program's settings and its link to the gateway: the usage and
// the validation rules with their exit statuses, the environment's place in
// the settings, and the link against a fake gateway (handshake, retries,
// answers, runtime status, read limit, TLS, shutdown).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "net/test_cert.h"
#include "support/log_line.h"
#include "support/tervald_process.h"
#include "tervald/fake_gateway.h"
#include "tervald/testing.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;
using tervald::FakeGateway;
using tervald::testing::FakeProvider;
using tervald::testing::Reply;
namespace gw = ::bellwick::gateway::v2;

// This one deadline of 15 s bounds the waits for output, exits and gateway traffic below. It is
// far too loose to show that something happened quickly, so tests that care about speed or delay
// measure that with a clock of their own.
constexpr Millis kLinkWait{15000};

// A line that does not come within the deadline turns into an empty string. The caller parses the
// result and asserts on it, so the failure is reported there together with the captured stderr.
std::string StartLine(Process& p) {
  auto line = p.WaitForStderr("ostrivo tervald starting", kLinkWait);
  return line.value_or("");
}

// This looks at the stderr collected so far and does not wait, so call it once the process has
// exited. With several matches the first one counts.
std::optional<LogLine> StoppedLine(Process& p) {
  std::vector<LogLine> hits = FindLogLines(p.StderrLines(), "ostrivo-tervald stopped");
  if (hits.empty()) return std::nullopt;
  return hits.front();
}

// ---- Settings --------------------------------------------------------------------------

TEST(TervaldSettings, HelpAndBadCommandLinesPrintTheUsageAndEndWith2) {
  // Each entry is searched for separately, so neither the order nor the layout of the usage is
  // fixed here. Adjacent literals without a comma between them form one entry, and the commas
  // decide where an entry ends.
  const std::vector<std::string> helps = {
      "agent WebSocket endpoint of the gateway (ws:// or wss://)",
      "this worker's agent id in the gateway's directory",
      "gateway token or per-agent token",
      "friendly name shown in the agent directory",
      "OpenAI-compatible chat-completions base URL (e.g. ",
      "provider API key held by this worker",
      "model id passed to the provider",
      "token cap for one completion request",
      "bound on one turn's tool-use rounds",
      "sandbox root for the file tools and shell working directory",
      "how many turns may execute at once (extra commands queue)",
      "enable the run_command tool",
      "enable the fetch_url tool",
      "directory of SKILL.md collections exposed to the worker (read-only; empty disables skills)",
      "directory of Lumbrex instances (sondrel_menu.json + bridge.py each); empty disables the "
      "Lumbrex tools",
      "path to the sondrel engine binary (default: \"sondrel\" on PATH)",
      "path to sondrel3.cact weights (default: sondrel3.cact beside the engine)",
      "python interpreter that runs instance bridges (default: python3)",
      "timeout for one shell command",
      "idle timeout for one streamed provider request (max silence between bytes; rounds are "
      "hard-capped at 15m)",
      "estimated-token budget for one turn's model-visible history; above it old tool results are "
      "elided and "
      "middle exchanges drop (0 disables)",
      "how many of the newest tool results stay verbatim when the context budget fires",
      "reserved: summarize over-budget regions via the provider instead of eliding (not yet "
      "implemented; the "
      "mechanical ladder applies)",
      "emit the provider's streamed content deltas as chat-ingress token records (best-effort; "
      "checkpoints and "
      "the terminal stay authoritative)",
  };
  // Two requests for help and two command lines that cannot be parsed share one outcome: the usage
  // on stderr and status 2.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"--help"}, {"-no-such-flag"}, {"-concurrency=many"}}) {
    // The token and the key get distinctive values so that the searches at the end of the loop can
    // show that the usage does not print the current secrets, for example as defaults.
    auto t = TervaldProcess::Start(
        {.token = "tok-secret-e2e", .provider_key = "key-secret-e2e", .args = args});
    ASSERT_TRUE(t.ok()) << t.error().Message();
    auto st = (*t)->process().WaitExit(kLinkWait);
    ASSERT_TRUE(st && st->exited) << args[0];
    EXPECT_EQ(st->code, 2) << args[0];
    const std::string err = (*t)->process().Stderr();
    const std::string head =
        "ostrivo-tervald — the Ostrivo headless agent runtime\n\n"
        "Signs into a ostrivo-gateway as an attached agent and serves\n"
        "remote chat turns with real tool use, several in parallel.\n\n";
    EXPECT_NE(err.find(head), std::string::npos) << err;
    // When help was asked for, the usage must be the very first output. After a bad flag other
    // text may come before it, so there only its presence is checked. "-h" is named separately
    // because it does not contain "help".
    if (args[0].find("help") != std::string::npos || args[0] == "-h") {
      EXPECT_EQ(err.rfind(head, 0), 0u);
    }
    for (const std::string& h : helps) EXPECT_NE(err.find(h), std::string::npos) << h;
    EXPECT_EQ(err.find("tok-secret-e2e"), std::string::npos);
    EXPECT_EQ(err.find("key-secret-e2e"), std::string::npos);
  }
}

// A boolean setting's variable with another word than the eight ends the
// program with 2 and says which setting and which words; nothing starts.
TEST(TervaldSettings, ABooleanVariableOutsideItsWordsEndsWith2) {
  // Both words sound like "off" but are not in the accepted list, so they show that an unknown
  // word is refused and not quietly read as false.
  for (const char* value : {"disabled", "none"}) {
    auto t = TervaldProcess::Start({.gateway = "ws://127.0.0.1:9/ws/v2/agent",
                                    .provider_url = "http://127.0.0.1:9/v1",
                                    .env = {std::string("BELLWICK_TERVALD_SHELL=") + value}});
    ASSERT_TRUE(t.ok()) << t.error().Message();
    auto st = (*t)->process().WaitExit(kLinkWait);
    ASSERT_TRUE(st && st->exited) << value;
    EXPECT_EQ(st->code, 2) << value;
    const std::string err = (*t)->process().Stderr();
    EXPECT_NE(
        err.find(
            std::string("ostrivo-tervald: BELLWICK_TERVALD_SHELL=\"") + value +
            "\": the setting \"shell\" takes 1, true, yes, on (true) or 0, false, no, off (false)"),
        std::string::npos)
        << err;
    // The start line must be absent, which shows that the bad variable ended the program before it
    // got as far as starting.
    EXPECT_EQ(err.find("ostrivo tervald starting"), std::string::npos) << err;
  }
}

// Status 1 is for settings that can be read but break a rule, status 2 for those that cannot be
// read. So "-concurrency=many" ends with 2 in the test above, while a concurrency of 0 ends with 1
// here.
TEST(TervaldSettings, EachRuleOfTheValidationStopsTheProgramWith1) {
  struct Case {
    TervaldOptions o;
    std::string text;
  };
  const std::string loopback = "ws://127.0.0.1:9/ws/v2/agent";
  // Each case breaks the rule whose exact text it expects, so a new rule or a reworded message
  // needs its entry here. The case with an empty agent id also sets BELLWICK_TERVALD_AGENT_ID and
  // still fails: that variable is not read as the id, which comes from BELLWICK_TERVALD_ID in the
  // next test.
  std::vector<Case> cases = {
      {{.provider_url = "http://127.0.0.1:9/v1", .args = {"-gateway", "  "}},
       "the gateway endpoint is required"},
      {{.gateway = "127.0.0.1:3000/ws", .provider_url = "http://127.0.0.1:9/v1"},
       "the gateway endpoint must be a ws:// or wss:// URL"},
      {{.gateway = loopback,
        .agent_id = "",
        .provider_url = "http://127.0.0.1:9/v1",
        .env = {"BELLWICK_TERVALD_AGENT_ID=agent-named-after-the-flag"}},
       "an agent id is required — this is the worker's address in the directory"},
      {{.gateway = loopback, .token = "", .provider_url = "http://127.0.0.1:9/v1"},
       "a gateway or per-agent token is required"},
      {{.gateway = loopback},
       "a provider base URL and model are required — the tervald executes real turns"},
      {{.gateway = loopback, .provider_url = "http://127.0.0.1:9/v1", .model = ""},
       "a provider base URL and model are required — the tervald executes real turns"},
      {{.gateway = loopback, .provider_url = "http://127.0.0.1:9/v1", .workdir = false},
       "a workdir is required — it is the sandbox root for the tools"},
      {{.gateway = loopback,
        .provider_url = "http://127.0.0.1:9/v1",
        .env = {"BELLWICK_TERVALD_CONCURRENCY=0"}},
       "concurrency must be at least 1"},
      {{.gateway = loopback, .provider_url = "http://127.0.0.1:9/v1", .args = {"-max-rounds=0"}},
       "max-rounds must be at least 1"},
      {{.gateway = loopback,
        .provider_url = "http://127.0.0.1:9/v1",
        .args = {"-context-budget-tokens=-1"}},
       "context-budget-tokens must be 0 (off) or a positive token estimate"},
      {{.gateway = loopback,
        .provider_url = "http://127.0.0.1:9/v1",
        .args = {"-context-budget-tokens=100", "-context-keep-tool-results=0"}},
       "context-keep-tool-results must be at least 1 when the context budget is on"},
      {{.gateway = "ws://gateway.example:3000/ws/v2/agent",
        .provider_url = "http://127.0.0.1:9/v1"},
       "a ws:// gateway endpoint must be a loopback host; use wss:// or allow-insecure-gateway"},
      {{.gateway = loopback, .provider_url = "127.0.0.1:9/v1"},
       "the provider base URL must be an http:// or https:// URL"},
      {{.gateway = loopback,
        .provider_url = "http://127.0.0.1:9/v1",
        .args = {"-workdir", "/nonexistent-e2e-workdir"}},
       "the workdir \"/nonexistent-e2e-workdir\" cannot be used: No such file or directory"},
  };
  for (Case& c : cases) {
    auto t = TervaldProcess::Start(c.o);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    auto st = (*t)->process().WaitExit(kLinkWait);
    ASSERT_TRUE(st && st->exited) << c.text;
    EXPECT_EQ(st->code, 1) << c.text;
    auto line = StoppedLine((*t)->process());
    ASSERT_TRUE(line) << (*t)->process().Stderr();
    EXPECT_EQ(line->level, "ERROR");
    // The whole text is compared, not a part of it, so a case that trips over a different rule
    // fails even though the status is 1 as well.
    EXPECT_EQ(line->Attr("error"), c.text);
  }
}

TEST(TervaldSettings, EnvironmentGivesDefaultsAndFlagsWin) {
  FakeGateway gateway;
  struct Case {
    std::vector<std::string> env, args;
    std::string agent, concurrency, model;
  };
  // In the first case the id is trimmed to "agent-from-env" and a concurrency of blanks counts as
  // unset, giving 4. In the second the flags win for id and model while the variable's 2 stands,
  // since no flag sets it. In the third the flag's 3 beats the variable's 2. The flags appear both
  // as "-name=value" and as "-name value", so both spellings are covered.
  const Case cases[] = {
      {{"BELLWICK_TERVALD_ID=  agent-from-env ", "BELLWICK_TERVALD_CONCURRENCY=   "},
       {},
       "agent-from-env",
       "4",
       "model-e2e"},
      {{"BELLWICK_TERVALD_ID=agent-from-env", "BELLWICK_TERVALD_CONCURRENCY=2"},
       {"-agent-id=agent-from-flag", "-provider-model", "model-flag"},
       "agent-from-flag",
       "2",
       "model-flag"},
      {{"BELLWICK_TERVALD_CONCURRENCY=2"},
       {"-concurrency", "3"},
       "agent-tervald",
       "3",
       "model-e2e"},
  };
  for (const Case& c : cases) {
    // No chat command is sent in this test, so no turn ever needs the provider address and nothing
    // has to listen on it.
    auto t = TervaldProcess::Start({.gateway = gateway.URL(),
                                    .provider_url = "http://127.0.0.1:9/v1",
                                    .args = c.args,
                                    .env = c.env});
    ASSERT_TRUE(t.ok()) << t.error().Message();
    // The start line reports the settings after defaults, environment and flags have been merged,
    // which makes it the place to read the outcome from.
    auto line = ParseLogLine(StartLine((*t)->process()));
    ASSERT_TRUE(line) << (*t)->process().Stderr();
    EXPECT_EQ(line->Attr("agent_id"), c.agent);
    EXPECT_EQ(line->Attr("concurrency"), c.concurrency);
    EXPECT_EQ(line->Attr("model"), c.model);
    EXPECT_EQ(line->Attr("workdir"), (*t)->workdir());
    EXPECT_EQ(line->Attr("gateway"), gateway.URL());
    EXPECT_EQ(line->Attr("tools"), "read_file,write_file,list_dir,run_command,fetch_url");
    EXPECT_EQ(line->Attr("skills"), "0");
    auto st = (*t)->Stop(SIGTERM, kLinkWait);
    ASSERT_TRUE(st && st->exited);
    EXPECT_EQ(st->code, 0) << (*t)->process().Stderr();
  }
}

// ---- The link, against a fake gateway --------------------------------------------------

class TervaldLink : public ::testing::Test {
 protected:
  // Only addresses left empty are filled in, so a test can pass its own gateway URL. A second call
  // replaces the process held in t_ and destroys the earlier object.
  void Start(TervaldOptions o = {}) {
    if (o.gateway.empty()) o.gateway = gateway_.URL();
    if (o.provider_url.empty()) o.provider_url = provider_.BaseURL();
    auto t = TervaldProcess::Start(std::move(o));
    ASSERT_TRUE(t.ok()) << t.error().Message();
    t_ = std::move(*t);
  }
  // The message and every listed attribute must match exactly, and an attribute the line lacks
  // counts as a mismatch. Attributes that are not listed are ignored, so an empty list matches on
  // the message alone.
  std::optional<LogLine> WaitLog(const std::string& msg,
                                 const std::vector<std::pair<std::string, std::string>>& attrs) {
    auto line = t_->process().WaitForStderrLine(
        [&](const std::string& l) {
          auto p = ParseLogLine(l);
          if (!p || p->msg != msg) return false;
          for (const auto& [k, v] : attrs)
            if (p->Attr(k) != v) return false;
          return true;
        },
        kLinkWait);
    if (!line) return std::nullopt;
    return ParseLogLine(*line);
  }
  // Answers are found by the request id they echo, so they may arrive in any order. On a timeout
  // the failure is recorded and an empty envelope returned, so the caller's has_...() checks fail
  // without touching a missing result.
  gw::AgentEnvelope AnswerTo(const std::string& rid) {
    auto r = gateway_.WaitEnvelope(
        [&](const gw::AgentEnvelope& e) { return e.request_id() == rid; }, kLinkWait);
    EXPECT_TRUE(r) << "no answer to " << rid;
    return r ? r->envelope : gw::AgentEnvelope();
  }
  // The callback fills in the payload. One that does nothing sends an envelope with only a request
  // id, which the "empty-1" request below relies on.
  bool Send(const std::string& rid, const std::function<void(gw::GatewayEnvelope&)>& fill) {
    gw::GatewayEnvelope env;
    env.set_request_id(rid);
    fill(env);
    return gateway_.Send(env);
  }
  // The run is named by the envelope's request id, while the conversation id travels inside the
  // command.
  void Submit(const std::string& run, const std::string& conv) {
    ASSERT_TRUE(Send(run, [&](gw::GatewayEnvelope& e) {
      e.mutable_chat_command()->set_type("chat.submit");
      e.mutable_chat_command()->mutable_request()->set_conversation_id(conv);
      e.mutable_chat_command()->mutable_request()->set_message("hello");
    }));
  }

  FakeGateway gateway_;
  FakeProvider provider_;
  // Members are destroyed in reverse order, so the process goes first, while the fake gateway and
  // provider it talks to still exist. Keep it declared after them.
  std::unique_ptr<TervaldProcess> t_;
};

// The delay doubles over the whole test: 500 ms after the first refusal, 1 s after the second, 2 s
// after the oversized frame. The short sign-in on the third connection does not reset it.
TEST_F(TervaldLink, RefusalsAreRetriedWithBackOffAndAnOversizedFrameEndsTheLink) {
  // The script covers the first two connections; the third and fourth are accepted, as their
  // sessions show.
  gateway_.Script({FakeGateway::Refuse(""), FakeGateway::EnvelopeInstead()});
  Start({.agent_id = "agent-link-e2e"});
  auto c1 = gateway_.WaitConnection(1, kLinkWait);
  ASSERT_TRUE(c1 && c1->hello);
  EXPECT_EQ(c1->user_agent, "ostrivo-tervald/0.3.0");
  EXPECT_EQ(c1->subprotocols, "");
  // Comparing the serialized bytes with a fully built message also catches an unexpected extra
  // field or a changed order of the capabilities, which checks on single fields would miss.
  gw::ClientHello want;
  want.set_protocol_version(2);
  want.set_role(gw::CLIENT_ROLE_AGENT);
  want.set_token(kTestGatewayToken);
  want.set_agent_id("agent-link-e2e");
  want.set_agent_version("0.3.0");
  want.set_client_name("ostrivo-tervald");
  want.set_client_version("0.3.0");
  for (const char* c : {"CHAT_INGRESS_V1", "task", "tervald"}) want.add_capabilities(c);
  EXPECT_EQ(c1->hello->SerializeAsString(), want.SerializeAsString())
      << c1->hello->ShortDebugString();

  // The refusal carries an empty reason, so the expected error ends in a colon and a space. The
  // comparison is exact and the trailing space matters.
  ASSERT_TRUE(WaitLog("tervald gateway link dropped; reconnecting",
                      {{"backoff", "500ms"}, {"error", "handshake refused: "}}));
  ASSERT_TRUE(WaitLog(
      "tervald gateway link dropped; reconnecting",
      {{"backoff", "1s"}, {"error", "handshake refused: the gateway refused the handshake"}}));
  auto c2 = gateway_.WaitConnection(2, kLinkWait), c3 = gateway_.WaitConnection(3, kLinkWait);
  ASSERT_TRUE(c2 && c3);
  // Only lower bounds are checked, since a slow machine may lengthen the gaps but must not shorten
  // them.
  EXPECT_GE(c2->at - c1->at, 500ms);
  EXPECT_GE(c3->at - c2->at, 1s);
  // The hello offered three capabilities, yet the sign-in line is expected to list only
  // CHAT_INGRESS_V1.
  ASSERT_TRUE(WaitLog("tervald signed into the gateway", {{"agent_id", "agent-link-e2e"},
                                                          {"session", "session-3"},
                                                          {"capabilities", "CHAT_INGRESS_V1"}}));
  ASSERT_TRUE(gateway_.WaitConnection(3, kLinkWait)->signed_in);

  // One byte over 128 MiB: the link ends as on a read error; the next dial
  // comes after the doubled delay and nothing is sent again.
  (void)gateway_.SendRaw(std::string((128u << 20) + 1, 'x'));
  ASSERT_TRUE(WaitLog("tervald gateway link dropped; reconnecting",
                      {{"backoff", "2s"}, {"error", "websocket: read limit exceeded"}}));
  auto c4 = gateway_.WaitConnection(4, kLinkWait);
  ASSERT_TRUE(c4);
  // The gap is counted from the third sign-in, which comes before the link drops, so the full 2 s
  // delay has to fit inside it.
  EXPECT_GE(c4->at - *c3->signed_in, 2s);
  ASSERT_TRUE(WaitLog("tervald signed into the gateway", {{"session", "session-4"}}));
  for (const auto& r : gateway_.Envelopes()) EXPECT_FALSE(r.envelope.has_chat_ingress_batch());

  const auto t0 = std::chrono::steady_clock::now();
  auto st = t_->Stop(SIGTERM, kLinkWait);
  ASSERT_TRUE(st && st->exited);
  EXPECT_EQ(st->code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  auto stopped = StoppedLine(t_->process());
  ASSERT_TRUE(stopped);
  // The same closing message is logged after a failure and after an orderly stop. The level tells
  // them apart: ERROR in the validation cases, INFO here.
  EXPECT_EQ(stopped->level, "INFO");
}

TEST_F(TervaldLink, AnswersRequestsReportsStatusAndStopsAtOnce) {
  // Both replies send one piece of text and then stall, which keeps the two runs alive through the
  // status report and up to the stop. They are queued before the program starts so that they are
  // ready for its requests.
  provider_.Push(Reply::Stream().Content("a").Stall());
  provider_.Push(Reply::Stream().Content("b").Stall());
  Start();
  auto c1 = gateway_.WaitConnection(1, kLinkWait);
  ASSERT_TRUE(c1 && c1->signed_in);
  ASSERT_TRUE(WaitLog("tervald signed into the gateway", {}));

  const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // The ping carries the timestamp 1, so a pong that merely echoed it would fail the comparison
  // with the current time in seconds.
  ASSERT_TRUE(Send("ping-7", [](gw::GatewayEnvelope& e) { e.mutable_ping()->set_timestamp(1); }));
  gw::AgentEnvelope pong = AnswerTo("ping-7");
  ASSERT_TRUE(pong.has_pong()) << pong.ShortDebugString();
  EXPECT_GE(pong.pong().timestamp(), before);
  EXPECT_GE(pong.timestamp(), before);

  ASSERT_TRUE(
      Send("hist-1", [](gw::GatewayEnvelope& e) { e.mutable_history_list()->set_page_size(10); }));
  gw::AgentEnvelope hist = AnswerTo("hist-1");
  ASSERT_TRUE(hist.has_history_list_resp());
  // A history request gets an empty but proper response of zero bytes, unlike the requests further
  // down, which get an error.
  EXPECT_EQ(hist.history_list_resp().ByteSizeLong(), 0u);

  const std::string notImplemented =
      "the headless agent runtime (ostrivo-tervald 0.3.0) does not implement this operation; it is "
      "an "
      "executor, not a desktop — chat commands and skills are served, desktop settings and history "
      "are not";
  // The text is pieced together from several literals, and its known length guards against a space
  // or word lost where they join.
  ASSERT_EQ(notImplemented.size(), 196u);
  ASSERT_TRUE(Send("settings-1", [](gw::GatewayEnvelope& e) { e.mutable_settings_get(); }));
  // An envelope without any payload is not dropped silently: it gets the same 501 answer as an
  // operation the runtime does not offer.
  ASSERT_TRUE(Send("empty-1", [](gw::GatewayEnvelope&) {}));
  // A relayed upload of 20 MiB is read whole and answered too.
  ASSERT_TRUE(Send("upload-1", [](gw::GatewayEnvelope& e) {
    auto* f = e.mutable_upload_readable_files()->add_files();
    f->set_file_name("big.bin");
    // This is 20,971,520 bytes, well under the limit of 128 MiB that ends the link in the test
    // above.
    f->set_content(std::string(20u << 20, 'u'));
  }));
  for (const char* rid : {"settings-1", "empty-1", "upload-1"}) {
    gw::AgentEnvelope err = AnswerTo(rid);
    ASSERT_TRUE(err.has_error()) << rid;
    EXPECT_EQ(err.error().code(), 501);
    EXPECT_EQ(err.error().message(), notImplemented);
  }

  // Two runs; the first status (5 s after sign-in) counts them.
  Submit("run-a", "conv-a");
  // The second run uses another conversation so that both can be active at once.
  Submit("run-b", "conv-b");
  // Two provider requests show that both runs are really under way before the status that has to
  // count them is read.
  ASSERT_TRUE(provider_.WaitForRequests(2, kLinkWait));
  auto status = gateway_.WaitEnvelope(
      [](const gw::AgentEnvelope& e) { return e.has_runtime_status(); }, kLinkWait);
  ASSERT_TRUE(status);
  // The 100 ms below the 5 s interval leave room for the gateway and the program noting the
  // sign-in at slightly different moments.
  EXPECT_GE(status->at - *c1->signed_in, 4900ms);
  const auto& rs = status->envelope.runtime_status();
  // The request id repeats the timestamp inside the status, so the two must come from the same
  // reading of the clock.
  EXPECT_EQ(status->envelope.request_id(), "status-" + std::to_string(rs.timestamp()));
  EXPECT_EQ(rs.worker_id(), "agent-tervald");
  EXPECT_EQ(rs.state(), "ready");
  EXPECT_FALSE(rs.visible());
  EXPECT_EQ(rs.active_run_count(), 2u);

  // SIGTERM cuts the link at once: the runs are dropped, the provider
  // streams closed, and the program ends with status 0.
  const auto t0 = std::chrono::steady_clock::now();
  auto st = t_->Stop(SIGTERM, kLinkWait);
  ASSERT_TRUE(st && st->exited);
  EXPECT_EQ(st->code, 0);
  // The limit of 3 s is what shows a prompt stop despite two stalled streams; the wait itself
  // would accept up to 15 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(provider_.WaitForDisconnects(2, kLinkWait));
  std::vector<LogLine> dropped =
      FindLogLines(t_->process().StderrLines(), "tervald dropped live runs");
  // One line covers all dropped runs and gives their number, so two runs must not produce two
  // lines. The reason is the lost link even though a signal caused the stop.
  ASSERT_EQ(dropped.size(), 1u) << t_->process().Stderr();
  EXPECT_EQ(dropped[0].Attr("count"), "2");
  EXPECT_EQ(dropped[0].Attr("reason"), "gateway link lost");
}

TEST_F(TervaldLink, PlainGatewayOffLoopbackNeedsTheSetting) {
  // An address the rule does not count as loopback that still reaches the
  // fake gateway on 127.0.0.1.
  const std::string url =
      "ws://[::ffff:127.0.0.1]:" + std::to_string(gateway_.port()) + "/ws/v2/agent";
  // Both starts use the same URL and differ only in the environment variable, so the setting alone
  // accounts for the different outcome.
  Start({.gateway = url});
  auto st = t_->process().WaitExit(kLinkWait);
  ASSERT_TRUE(st && st->exited);
  EXPECT_EQ(st->code, 1);
  EXPECT_EQ(
      StoppedLine(t_->process())->Attr("error"),
      "a ws:// gateway endpoint must be a loopback host; use wss:// or allow-insecure-gateway");

  Start({.gateway = url, .env = {"BELLWICK_TERVALD_ALLOW_INSECURE_GATEWAY=true"}});
  // With the setting on, the plain link is allowed but still reported as a warning.
  auto warn = WaitLog("tervald gateway link is not encrypted", {});
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->level, "WARN");
  auto stop = t_->Stop(SIGTERM, kLinkWait);
  ASSERT_TRUE(stop && stop->exited);
  EXPECT_EQ(stop->code, 0);
}

TEST(TervaldLinkTLS, TheGatewayCertificateIsVerified) {
  TempDir dir;
  rt::Result<net::TestCert> cert = net::MakeTestCert(dir.path());
  ASSERT_TRUE(cert) << cert.error().Message();
  FakeGateway gateway({.cert_file = cert->cert_file, .key_file = cert->key_file});
  FakeProvider provider;
  // The prefix confirms that the fake gateway really speaks TLS; otherwise the two starts below
  // would say nothing about certificates.
  ASSERT_EQ(gateway.URL().rfind("wss://", 0), 0u);

  // SSL_CERT_FILE points to a path other than the test certificate, so the program has no reason
  // to accept the gateway and must keep retrying.
  auto untrusted = TervaldProcess::Start({.gateway = gateway.URL(),
                                          .provider_url = provider.BaseURL(),
                                          .env = {"SSL_CERT_FILE=" + dir.Join("none.pem")}});
  ASSERT_TRUE(untrusted.ok());
  auto refused = (*untrusted)
                     ->process()
                     .WaitForStderr("tervald gateway link dropped; reconnecting", kLinkWait);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("TLS handshake"), std::string::npos) << *refused;
  // The handshake breaks off before the gateway counts a connection, so no hello, and with it no
  // token, reached a peer that was not verified.
  EXPECT_EQ(gateway.Connections(), 0u);
  (*untrusted)->Stop(SIGTERM, kLinkWait);

  // Only the trust file changes: it now names the gateway's own certificate, and the same endpoint
  // is accepted.
  auto trusted = TervaldProcess::Start({.gateway = gateway.URL(),
                                        .provider_url = provider.BaseURL(),
                                        .env = {"SSL_CERT_FILE=" + cert->cert_file}});
  ASSERT_TRUE(trusted.ok());
  ASSERT_TRUE((*trusted)->process().WaitForStderr("tervald signed into the gateway", kLinkWait))
      << (*trusted)->process().Stderr();
  // The first program made no counted connection and has been told to stop, so connection 1
  // belongs to this one.
  auto c = gateway.WaitConnection(1, kLinkWait);
  ASSERT_TRUE(c && c->hello);
  EXPECT_EQ(c->hello->token(), kTestGatewayToken);
  auto st = (*trusted)->Stop(SIGTERM, kLinkWait);
  ASSERT_TRUE(st && st->exited);
  EXPECT_EQ(st->code, 0);
}

}  // namespace
}  // namespace bellwick::e2e
