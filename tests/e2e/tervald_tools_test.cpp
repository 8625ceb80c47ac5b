// The tervald program's tools: the list its settings offer, the skills
// section of its system prompt, a failing skills library, and a browser's
// turn through the real gateway in which the model calls the file, command
// and skill tools and reads their results in the next round.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/gateway_process.h"
#include "support/log_line.h"
#include "support/peers.h"
#include "support/tervald_process.h"
#include "tervald/fake_gateway.h"
#include "tervald/runner.h"
#include "tervald/testing.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using tervald::FakeGateway;
using tervald::testing::FakeProvider;
using tervald::testing::Reply;
using tervald::testing::TempTree;

constexpr Millis kToolsWait{20000};

std::optional<LogLine> Logged(Process& p, const std::string& msg) {
  auto line = p.WaitForStderrLine(
      [&](const std::string& l) {
        auto parsed = ParseLogLine(l);
        return parsed && parsed->msg == msg;
      },
      kToolsWait);
  if (!line) return std::nullopt;
  return ParseLogLine(*line);
}

// The payload of the first "run_finished" among the browser's chat events,
// each of which must come within `each`; none when one does not.
std::optional<json> RunFinished(TestBrowser& browser, Millis each) {
  for (;;) {
    auto f = browser.WaitFor([](const gw::WebServerFrame& x) { return x.has_chat_event(); }, each);
    if (!f) return std::nullopt;
    json e = json::parse(f->chat_event().payload_json());
    if (e["type"] == "run_finished") return e;
  }
}

TEST(TervaldTools, TheSettingsChooseTheToolList) {
  FakeGateway gateway;
  TempTree t;
  t.Mkdir("lx");
  t.Write("skills/s/SKILL.md", "---\nname: s\n---\n");
  struct Case {
    std::vector<std::string> env, args;
    std::string tools, skills;
  };
  const Case cases[] = {
      {{}, {"-shell=false", "-fetch=false"}, "read_file,write_file,list_dir", "0"},
      {{"BELLWICK_TERVALD_SHELL=OFF"}, {}, "read_file,write_file,list_dir,fetch_url", "0"},
      {{"BELLWICK_TERVALD_SHELL=OFF"},
       {"-shell=true"},
       "read_file,write_file,list_dir,run_command,fetch_url",
       "0"},
      // Another word than the eight stops start-up
      // (TervaldSettings.ABooleanVariableOutsideItsWordsEndsWith2).
      {{"BELLWICK_TERVALD_LUMBREX_INSTANCES=" + t.Path("lx"),
        "BELLWICK_TERVALD_SKILLS_DIR=" + t.Path("skills")},
       {},
       "read_file,write_file,list_dir,run_command,fetch_url,lumbrex_instances,lumbrex_query,read_"
       "skill,"
       "read_skill_file",
       "1"},
  };
  for (const Case& c : cases) {
    auto p = TervaldProcess::Start({.gateway = gateway.URL(),
                                    .provider_url = "http://127.0.0.1:9/v1",
                                    .args = c.args,
                                    .env = c.env});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    auto line = Logged((*p)->process(), "ostrivo tervald starting");
    ASSERT_TRUE(line) << (*p)->process().Stderr();
    EXPECT_EQ(line->Attr("tools"), c.tools);
    EXPECT_EQ(line->Attr("skills"), c.skills);
    auto st = (*p)->Stop(SIGTERM, kToolsWait);
    ASSERT_TRUE(st && st->exited);
    EXPECT_EQ(st->code, 0);
  }

  // A skills directory that cannot be read stops the start-up.
  auto p = TervaldProcess::Start({.gateway = gateway.URL(),
                                  .provider_url = "http://127.0.0.1:9/v1",
                                  .args = {"-skills-dir", t.Path("missing")}});
  ASSERT_TRUE(p.ok());
  auto st = (*p)->process().WaitExit(kToolsWait);
  ASSERT_TRUE(st && st->exited);
  EXPECT_EQ(st->code, 1);
  std::vector<LogLine> stopped =
      FindLogLines((*p)->process().StderrLines(), "ostrivo-tervald stopped");
  ASSERT_EQ(stopped.size(), 1u) << (*p)->process().Stderr();
  EXPECT_EQ(stopped[0].Attr("error"), "read skills directory: No such file or directory");
}

// One round of tool calls, each {name, arguments}.
Reply Calls(const std::vector<std::pair<std::string, json>>& calls) {
  Reply r = Reply::Stream();
  for (size_t i = 0; i < calls.size(); ++i) {
    r.ToolCall(static_cast<int>(i), "call_" + std::to_string(i), "function", calls[i].first,
               calls[i].second.dump());
  }
  r.Finish("tool_calls").Done();
  return r;
}

// A transcript that compresses to almost nothing but is over the gateway's
// 64 MiB as JSON (control characters are six bytes each there): the runtime
// refuses it before it goes out, so the browser gets the run's own terminal
// at once rather than a lost run a minute later.
TEST(TervaldTools, ATranscriptOverTheProjectionLimitAsJSONReachesTheBrowserAsItsTerminal) {
  auto g = GatewayProcess::Start(
      {.args = {"-chat-start-timeout=30s", "-chat-render-start-timeout=30s"}});
  ASSERT_TRUE(g.ok()) << g.error().Message();
  std::unique_ptr<GatewayProcess> gateway = std::move(*g);

  FakeProvider provider;
  // 4 MiB, then 7.5 MiB (under the round's cap): 24 MiB, then 69 MiB of
  // JSON. The first round is the smaller, as the checkpoint and the
  // terminal that the gateway decodes carry it.
  const std::string piece(4096, '\x01');
  int pieces = 1024;
  for (int i = 1; i <= 2; ++i, pieces = 1920) {
    provider.Push(Reply::Stream()
                      .Repeat(piece, pieces)
                      .ToolCall(0, "c" + std::to_string(i), "function", "none", "{}")
                      .Done());
  }
  const std::string agent = "agent-tervald-big";
  auto t = TervaldProcess::StartSignedIn({.gateway = AgentEndpoint(gateway->port()),
                                          .agent_id = agent,
                                          .provider_url = provider.BaseURL(),
                                          .args = {"-stream-deltas=false"}},
                                         kToolsWait);
  ASSERT_TRUE(t.ok()) << t.error().Message();

  auto browser = TestBrowser::SignIn(gateway->port());
  ASSERT_TRUE(browser);
  std::string sub = browser->SubscribeChat(agent, "conv-big");
  ASSERT_TRUE(browser->Answer(sub));
  std::string rid = browser->SubmitChat(agent, "conv-big", "req-big", "grow");
  auto accepted = browser->Answer(rid);
  ASSERT_TRUE(accepted && accepted->has_chat_accepted());
  // Over 64 MiB of JSON go through the provider, tervald and the gateway's
  // decode: in the sanitizer build on a busy machine that alone takes a
  // minute; a run that never ends still fails here.
  std::optional<json> run = RunFinished(*browser, Millis(120000));
  ASSERT_TRUE(run) << "no run_finished";
  json finished = std::move(*run);
  EXPECT_EQ(finished["status"], "failed") << finished.dump();
  EXPECT_EQ(finished.dump().find("desktop_run_lost"), std::string::npos) << finished.dump();
  EXPECT_NE((*t)->process().Stderr().find("over the gateway's projection limit of 64 MiB"),
            std::string::npos);
}

TEST(TervaldTools, ABrowsersTurnUsesTheToolsThroughTheGateway) {
  auto g = GatewayProcess::Start(
      {.args = {"-chat-start-timeout=30s", "-chat-render-start-timeout=30s"}});
  ASSERT_TRUE(g.ok()) << g.error().Message();
  std::unique_ptr<GatewayProcess> gateway = std::move(*g);

  TempTree skills;
  skills.Write("lib/b-skill/SKILL.md",
               "---\r\ndescription: >-\r\n  Second\r\n  skill\r\n---\r\nB steps\r\n");
  skills.Write("lib/a-skill/SKILL.md",
               "---\nname: \"a-skill\"\nDescription: 'First' \n---\nA steps\n");

  FakeProvider provider;
  provider.Push(
      Calls({{"write_file", {{"path", "d1/f.txt"}, {"content", "abc"}}},
             {"run_command", {{"command", "cat d1/f.txt; pwd; env; cd /proc/$$/fd && ls"}}},
             {"run_command", {{"command", "sleep 30 & echo $! > d1/bg.pid; sleep 30"}}}}));
  provider.Push(Calls({{"read_skill", {{"skill", "b-skill"}}}, {"list_dir", {{"path", ""}}}}));
  provider.Push(Reply::Stream().Content("all done").Finish().Done());

  const std::string agent = "agent-tervald-tools";
  auto t = TervaldProcess::StartSignedIn(
      {.gateway = AgentEndpoint(gateway->port()),
       .agent_id = agent,
       .provider_url = provider.BaseURL(),
       .args = {"-command-timeout=2s", "-skills-dir", skills.Path("lib")}},
      kToolsWait);
  ASSERT_TRUE(t.ok()) << t.error().Message();

  auto browser = TestBrowser::SignIn(gateway->port());
  ASSERT_TRUE(browser);
  std::string sub = browser->SubscribeChat(agent, "conv-tools");
  ASSERT_TRUE(browser->Answer(sub));
  std::string rid = browser->SubmitChat(agent, "conv-tools", "req-tools", "use the tools");
  auto accepted = browser->Answer(rid);
  ASSERT_TRUE(accepted && accepted->has_chat_accepted());
  std::optional<json> run = RunFinished(*browser, Millis(60000));
  ASSERT_TRUE(run) << "no run_finished";
  json finished = std::move(*run);
  EXPECT_EQ(finished["status"], "completed");

  std::vector<tervald::testing::RecordedRequest> reqs = provider.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  json first = reqs[0].JSON();
  EXPECT_EQ(first["messages"][0]["content"],
            std::string(tervald::kSystemPrompt) +
                "\n\n## Skills\n\nA library of skills is available. Before performing a task that "
                "matches one, load "
                "it with the read_skill tool and follow its instructions. Available skills:\n"
                "- a-skill: First\n- b-skill: Second skill\n");
  std::string names;
  for (const json& tool : first["tools"])
    names += tool["function"]["name"].get<std::string>() + ",";
  EXPECT_EQ(names,
            "read_file,write_file,list_dir,run_command,fetch_url,read_skill,read_skill_file,");
  EXPECT_EQ(
      first["tools"][0],
      json::parse(
          R"({"type":"function","function":{"name":"read_file","description":"Read a text file inside the work )"
          R"(directory. Returns the file content.","parameters":{"type":"object","properties":{"path":{"type":)"
          R"("string","description":"Path relative to the work directory."}},"required":["path"]}}})"));

  // Round 2 reads the results of round 1.
  json m2 = reqs[1].JSON()["messages"];
  ASSERT_EQ(m2.size(), 6u);
  EXPECT_EQ(m2[3]["content"], "wrote 3 bytes to d1/f.txt");
  const std::string shell = m2[4]["content"];
  EXPECT_EQ(shell.rfind("abc" + (*t)->workdir() + "\n", 0), 0u) << shell;
  EXPECT_EQ(shell.find("BELLWICK_TERVALD_"), std::string::npos)
      << "a runtime secret reached the command";
  EXPECT_EQ(shell.substr(shell.size() - 6), "0\n1\n2\n") << "descriptors beyond the standard three";
  EXPECT_EQ(m2[5]["content"], "command failed: signal: killed\n");
  json m3 = reqs[2].JSON()["messages"];
  ASSERT_EQ(m3.size(), 9u);
  EXPECT_EQ(m3[7]["content"],
            "---\r\ndescription: >-\r\n  Second\r\n  skill\r\n---\r\nB steps\r\n");
  EXPECT_EQ(m3[8]["content"], "dir\td1");

  // The background sleep of the killed command did not survive it.
  std::ifstream pidFile((*t)->workdir() + "/d1/bg.pid");
  pid_t bg = 0;
  pidFile >> bg;
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(Eventually(
      [&] {
        std::ifstream stat("/proc/" + std::to_string(bg) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        return text.empty() || text.find(") Z ") != std::string::npos;
      },
      kToolsWait));
  auto ps = (*t)->Stop(SIGTERM, kToolsWait);
  ASSERT_TRUE(ps && ps->exited);
  EXPECT_EQ(ps->code, 0);
  gateway->Stop(SIGTERM, Millis(10000));
}

}  // namespace
}  // namespace bellwick::e2e
