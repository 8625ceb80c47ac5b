/*
 * Checks the settings from their defaults to validation without reading the process environment.
 * Load builds a fresh Config and flag set, takes the variables from a map, parses an argument list
 * and captures what the flag set writes, so a test can look at the fields, the two kinds of error
 * and the usage text. The validation cases start from a Config that passes all rules and change
 * it, so the message that comes back belongs to that change. They do use the real file system:
 * /tmp must be a directory and /dev/null must exist.
 */
#include "tervald/config.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "flags/flags.h"

namespace bellwick::tervald {
namespace {

using namespace std::chrono_literals;

// The map moves into the closure, so the returned reader owns its variables and does not depend on
// the caller's argument.
Getenv Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& k) {
    auto it = vars.find(k);
    // A missing name gives the empty text, as ProcessEnv does for an unset variable.
    return it == vars.end() ? std::string() : it->second;
  };
}

// Registers and parses; the parse error (help included) or none.
struct Loaded {
  Config cfg;
  rt::Error err;
  std::string out;
  rt::Error setting;  // RegisterFlags's: an environment value a setting cannot take
};
// Goes on to parse even when registration reported an error, so that a test can see both results.
// The two are stored apart: `setting` for the environment, `err` for the command line.
Loaded Load(std::map<std::string, std::string> env, std::vector<std::string> args) {
  Loaded l;
  std::ostringstream out;
  flags::FlagSet fs("ostrivo-tervald", &out);
  // The temporary reader lasts until this call returns, which is enough because the variables are
  // read during registration and not during the parse.
  l.setting = l.cfg.RegisterFlags(fs, Env(std::move(env)));
  InstallUsage(fs);
  // The flags write into l.cfg, so the parse has to happen here, before `l` is handed to the
  // caller and the flag set is gone.
  l.err = fs.Parse(args);
  l.out = out.str();
  return l;
}

Config Valid() {
  Config c;
  c.AgentID = "agent-1";
  c.Token = "t";
  c.ProviderURL = "http://127.0.0.1:9/v1";
  c.ProviderModel = "m";
  c.Workdir = "/tmp";
  return c;
}

TEST(TervaldConfig, DefaultsEnvironmentAndFlagsInPrecedence) {
  // With no variables and no arguments, the fields must come through registration and parsing with
  // their built-in values.
  Loaded d = Load({}, {});
  ASSERT_FALSE(d.err);
  EXPECT_EQ(d.cfg.GatewayURL, "ws://127.0.0.1:3000/ws/v2/agent");
  EXPECT_EQ(d.cfg.Name, "Ostrivo Tervald");
  EXPECT_EQ(d.cfg.Concurrency, 4);
  EXPECT_EQ(d.cfg.MaxRounds, 16);
  EXPECT_EQ(d.cfg.MaxTokens, 4096);
  EXPECT_TRUE(d.cfg.ShellEnabled);
  EXPECT_TRUE(d.cfg.FetchEnabled);
  EXPECT_TRUE(d.cfg.StreamDeltas);
  EXPECT_FALSE(d.cfg.AllowInsecureGateway);
  EXPECT_EQ(d.cfg.ContextBudgetTokens, 65536);
  EXPECT_EQ(d.cfg.ContextKeepToolResults, 4);
  EXPECT_EQ(d.cfg.CommandTimeout, 3min);
  EXPECT_EQ(d.cfg.RequestTimeout, 2min);
  // This setting and the three after it have no flag, so neither the environment nor the command
  // line can change them and their defaults are all there is to check.
  EXPECT_EQ(d.cfg.Heartbeat, 2s);
  EXPECT_EQ(d.cfg.ConnectTimeout, 10s);
  EXPECT_EQ(d.cfg.ReconnectMin, 500ms);
  EXPECT_EQ(d.cfg.ReconnectMax, 30s);

  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::function<void(const Config&)> check;
  };
  // Each row gives the variables, the arguments and a check of the loaded Config. Rows that set
  // both show the flag winning, as with 7 in the environment and -concurrency=2. Rows with
  // unreadable text expect the built-in value: "0x10" leaves 4 and "90" without a unit leaves 2
  // minutes. A blank BELLWICK_TERVALD_SHELL counts as unset and is no wrong word, so the shell
  // stays enabled.
  const Case cases[] = {
      // Texts are trimmed from the environment, stored as typed from flags.
      {{{"BELLWICK_TERVALD_ID", "  agent-env \t"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.AgentID, "agent-env"); }},
      {{{"BELLWICK_TERVALD_AGENT_ID", "agent-wrong"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.AgentID, ""); }},
      {{{"BELLWICK_TERVALD_ID", "agent-env"}},
       {"-agent-id", " agent-flag "},
       [](const Config& c) { EXPECT_EQ(c.AgentID, " agent-flag "); }},
      {{{"BELLWICK_TERVALD_TOKEN", "   "}}, {}, [](const Config& c) { EXPECT_EQ(c.Token, ""); }},
      // Integers keep 0 and negatives; blanks and junk keep the default.
      {{{"BELLWICK_TERVALD_CONCURRENCY", "0"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.Concurrency, 0); }},
      {{{"BELLWICK_TERVALD_CONCURRENCY", " -3 "}},
       {},
       [](const Config& c) { EXPECT_EQ(c.Concurrency, -3); }},
      {{{"BELLWICK_TERVALD_CONCURRENCY", "   "}},
       {},
       [](const Config& c) { EXPECT_EQ(c.Concurrency, 4); }},
      {{{"BELLWICK_TERVALD_CONCURRENCY", "0x10"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.Concurrency, 4); }},
      {{{"BELLWICK_TERVALD_CONCURRENCY", "7"}},
       {"-concurrency=2"},
       [](const Config& c) { EXPECT_EQ(c.Concurrency, 2); }},
      // Booleans: the eight words in any case (see BooleanSettings... for others).
      {{{"BELLWICK_TERVALD_SHELL", "OFF"}},
       {},
       [](const Config& c) { EXPECT_FALSE(c.ShellEnabled); }},
      {{{"BELLWICK_TERVALD_SHELL", " No "}},
       {},
       [](const Config& c) { EXPECT_FALSE(c.ShellEnabled); }},
      {{{"BELLWICK_TERVALD_SHELL", "   "}},
       {},
       [](const Config& c) { EXPECT_TRUE(c.ShellEnabled); }},
      {{{"BELLWICK_TERVALD_SHELL", "off"}},
       {"-shell"},
       [](const Config& c) { EXPECT_TRUE(c.ShellEnabled); }},
      {{{"BELLWICK_TERVALD_SHELL", "yes"}},
       {"-shell=false"},
       [](const Config& c) { EXPECT_FALSE(c.ShellEnabled); }},
      {{{"BELLWICK_TERVALD_ALLOW_INSECURE_GATEWAY", "on"}},
       {},
       [](const Config& c) { EXPECT_TRUE(c.AllowInsecureGateway); }},
      // Durations.
      {{{"BELLWICK_TERVALD_REQUEST_TIMEOUT", " 1m30s "}},
       {},
       [](const Config& c) { EXPECT_EQ(c.RequestTimeout, 90s); }},
      {{{"BELLWICK_TERVALD_REQUEST_TIMEOUT", "90"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.RequestTimeout, 2min); }},
      {{{"BELLWICK_TERVALD_COMMAND_TIMEOUT", "0"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.CommandTimeout, 0s); }},
      {{}, {"-request-timeout=2s"}, [](const Config& c) { EXPECT_EQ(c.RequestTimeout, 2s); }},
  };
  for (const Case& tc : cases) {
    Loaded l = Load(tc.env, tc.args);
    ASSERT_FALSE(l.err) << l.err.Message();
    // Checked for all rows, so junk in a number or duration must keep the default without being
    // reported; that treatment is for boolean settings.
    ASSERT_FALSE(l.setting) << l.setting.Message();
    tc.check(l.cfg);
  }
}

// A boolean setting whose variable holds another word than the eight is an
// error that names the setting and the words, never a silent default.
TEST(TervaldConfig, BooleanSettingsRefuseOtherWords) {
  struct Case {
    std::string key, value, want;
  };
  // "none" and "nope" begin with "no" but are refused, because the whole word is compared. " nope
  // " is quoted as "nope", since the message shows the trimmed value.
  const Case cases[] = {
      {"BELLWICK_TERVALD_SHELL", "disabled",
       R"(BELLWICK_TERVALD_SHELL="disabled": the setting "shell" takes 1, true, yes, on (true) or 0, false, no, off (false))"},
      {"BELLWICK_TERVALD_SHELL", "none",
       R"(BELLWICK_TERVALD_SHELL="none": the setting "shell" takes 1, true, yes, on (true) or 0, false, no, off (false))"},
      {"BELLWICK_TERVALD_FETCH", " nope ",
       R"(BELLWICK_TERVALD_FETCH="nope": the setting "fetch" takes 1, true, yes, on (true) or 0, false, no, off (false))"},
  };
  for (const Case& c : cases) {
    Loaded l = Load({{c.key, c.value}}, {});
    // Compares the full text, so a change to kBoolWords or to the way the message is put together
    // has to be repeated in these rows.
    EXPECT_EQ(l.setting.Message(), c.want) << c.value;
  }
  // Every flag is registered all the same: the command line still parses.
  Loaded l = Load({{"BELLWICK_TERVALD_SHELL", "disabled"}}, {"-shell=false", "-fetch=false"});
  // The error stays although -shell=false gives a usable value: the environment is judged at
  // registration, before the command line is read.
  EXPECT_TRUE(l.setting);
  EXPECT_FALSE(l.err);
}

TEST(TervaldConfig, UsageListsEveryFlagButNeverTheSecrets) {
  Loaded l = Load({{"BELLWICK_TERVALD_TOKEN", "tok-secret"},
                   {"BELLWICK_TERVALD_PROVIDER_KEY", "key-secret"},
                   {"BELLWICK_TERVALD_ID", "agent-shown"}},
                  {"-h"});
  // Parse reports a help request as an error of its own kind, after the usage has been written to
  // the captured stream.
  ASSERT_TRUE(rt::Is(l.err, flags::ErrHelp));
  // rfind with position 0 can match at the start only, so this asks whether the output begins with
  // the heading.
  EXPECT_EQ(l.out.rfind("ostrivo-tervald — the Ostrivo headless agent runtime\n\n"
                        "Signs into a ostrivo-gateway as an attached agent and serves\n"
                        "remote chat turns with real tool use, several in parallel.\n\n",
                        0),
            0u)
      << l.out;
  for (const char* flag : {"gateway",
                           "agent-id",
                           "token",
                           "name",
                           "provider-url",
                           "provider-key",
                           "provider-model",
                           "max-tokens",
                           "max-rounds",
                           "workdir",
                           "concurrency",
                           "shell",
                           "fetch",
                           "skills-dir",
                           "lumbrex-instances",
                           "lumbrex-engine",
                           "lumbrex-cact",
                           "lumbrex-python",
                           "command-timeout",
                           "request-timeout",
                           "context-budget-tokens",
                           "context-keep-tool-results",
                           "context-summarize",
                           "stream-deltas",
                           "allow-insecure-gateway"}) {
    // The line break and indent tie the match to the start of an option's entry, and the space or
    // line break after the name keeps a longer name with the same beginning from counting.
    const std::string head = std::string("\n  -") + flag;
    EXPECT_TRUE(l.out.find(head + " ") != std::string::npos ||
                l.out.find(head + "\n") != std::string::npos)
        << flag;
  }
  // The field's default is empty; the name in this text comes from the help string itself.
  EXPECT_NE(l.out.find("path to the sondrel engine binary (default: \"sondrel\" on PATH)"),
            std::string::npos);
  // The counterpart to the next two checks: the agent id from the environment does appear as a
  // default, so the missing token and key are due to hiding and not to variables that were not
  // read.
  EXPECT_NE(l.out.find("agent-shown"), std::string::npos);
  EXPECT_EQ(l.out.find("tok-secret"), std::string::npos);
  EXPECT_EQ(l.out.find("key-secret"), std::string::npos);
}

TEST(TervaldConfig, ValidateGivesTheFirstFailingRule) {
  struct Case {
    // Applied to a fresh copy of the valid Config, so one row's change cannot affect another.
    std::function<void(Config&)> change;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {[](Config&) {}, ""},
      {[](Config& c) { c.GatewayURL = "  "; }, "the gateway endpoint is required"},
      {[](Config& c) { c.GatewayURL = "127.0.0.1:3000"; },
       "the gateway endpoint must be a ws:// or wss:// URL"},
      {[](Config& c) { c.GatewayURL = "ftp://gw.example/ws"; }, ""},
      {[](Config& c) { c.AgentID = " "; },
       "an agent id is required — this is the worker's address in the directory"},
      {[](Config& c) { c.Token = ""; }, "a gateway or per-agent token is required"},
      {[](Config& c) { c.ProviderURL = ""; },
       "a provider base URL and model are required — the tervald executes real turns"},
      {[](Config& c) { c.ProviderModel = "\t"; },
       "a provider base URL and model are required — the tervald executes real turns"},
      {[](Config& c) { c.ProviderURL = "127.0.0.1:9/v1"; },
       "the provider base URL must be an http:// or https:// URL"},
      {[](Config& c) { c.ProviderURL = "ftp://127.0.0.1:9/v1"; },
       "the provider base URL must be an http:// or https:// URL"},
      {[](Config& c) { c.ProviderURL = " HTTPS://api.example/v1"; }, ""},
      {[](Config& c) { c.Workdir = ""; },
       "a workdir is required — it is the sandbox root for the tools"},
      {[](Config& c) { c.Workdir = "/nonexistent-bellwick-workdir"; },
       "the workdir \"/nonexistent-bellwick-workdir\" cannot be used: No such file or directory"},
      {[](Config& c) { c.Workdir = "/dev/null"; }, "the workdir \"/dev/null\" is not a directory"},
      {[](Config& c) { c.Concurrency = 0; }, "concurrency must be at least 1"},
      {[](Config& c) { c.MaxRounds = 0; }, "max-rounds must be at least 1"},
      {[](Config& c) { c.ContextBudgetTokens = -1; },
       "context-budget-tokens must be 0 (off) or a positive token estimate"},
      {[](Config& c) { c.ContextBudgetTokens = 100, c.ContextKeepToolResults = 0; },
       "context-keep-tool-results must be at least 1 when the context budget is on"},
      {[](Config& c) { c.ContextBudgetTokens = 0, c.ContextKeepToolResults = 0; }, ""},
      // The order: an earlier rule wins over a later one.
      {[](Config& c) { c.Token = "", c.Concurrency = 0; },
       "a gateway or per-agent token is required"},
      // Plain ws:// only to loopback hosts, unless allowed.
      {[](Config& c) { c.GatewayURL = "ws://127.3.4.5:1/ws/v2/agent"; }, ""},
      {[](Config& c) { c.GatewayURL = "ws://[::1]:1/ws/v2/agent"; }, ""},
      {[](Config& c) { c.GatewayURL = "WS://LocalHost:1/ws/v2/agent"; }, ""},
      {[](Config& c) { c.GatewayURL = "wss://gw.example/ws/v2/agent"; }, ""},
      {[](Config& c) { c.GatewayURL = "ws://gw.example/ws/v2/agent"; },
       "a ws:// gateway endpoint must be a loopback host; use wss:// or allow-insecure-gateway"},
      {[](Config& c) { c.GatewayURL = "http://10.0.0.1:3000/ws/v2/agent"; },
       "a ws:// gateway endpoint must be a loopback host; use wss:// or allow-insecure-gateway"},
      {[](Config& c) { c.GatewayURL = "ws://localhost.evil.example/ws"; },
       "a ws:// gateway endpoint must be a loopback host; use wss:// or allow-insecure-gateway"},
      {[](Config& c) { c.GatewayURL = "ws://127.0.0.1@gw.example/ws"; },
       "a ws:// gateway endpoint must be a loopback host; use wss:// or allow-insecure-gateway"},
      {[](Config& c) { c.GatewayURL = "ws://gw.example/ws", c.AllowInsecureGateway = true; }, ""},
  };
  for (const Case& tc : cases) {
    Config c = Valid();
    tc.change(c);
    rt::Error err = c.Validate();
    // No error has an empty message, so one comparison covers both valid and refused rows. The URL
    // is printed because many rows differ in nothing else.
    EXPECT_EQ(err.Message(), tc.want) << c.GatewayURL;
  }
}

TEST(TervaldConfig, RedactURLDropsUserInfo) {
  // The first '@' ends the user-info and is removed with it; the second is in the query, past the
  // '/' where the search stops, and must survive.
  EXPECT_EQ(RedactURL("ws://user:pw@gw.example:3000/ws/v2/agent?x=@y"),
            "ws://gw.example:3000/ws/v2/agent?x=@y");
  EXPECT_EQ(RedactURL("wss://gw.example/ws"), "wss://gw.example/ws");
  // Without "://" there is no authority to search, so the text comes back whole even though it
  // contains an '@'.
  EXPECT_EQ(RedactURL("no-scheme@host"), "no-scheme@host");
}

}  // namespace
}  // namespace bellwick::tervald
