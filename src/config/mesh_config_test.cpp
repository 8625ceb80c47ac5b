/*
 * Checks the path from command-line text to the mesh record by running real option parsing and
 * then the mapping, so option defaults and mapping rules are tested together. A helper builds a
 * fixed command line and a map-backed environment, loads the configuration and converts it. One
 * test pins the result with no mesh options, a table covers the mapping rules case by case, and
 * the last calls the list splitter directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>

#include "config/config.h"

namespace bellwick::config {
namespace {

using namespace std::chrono_literals;

// The mesh record of a gateway started with `args` (and an empty environment
// unless given).
mesh::Config MeshFrom(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  // Collects what Load writes, so that a failed load can show it in the assertion message.
  std::ostringstream out;
  LoadOptions opts;
  opts.descriptor_limit = 20000;
  opts.getenv = [env](const std::string& name) {
    auto it = env.find(name);
    // An absent name reads as empty, just as ProcessEnv reports an unset variable.
    return it == env.end() ? std::string() : it->second;
  };
  opts.output = &out;
  // A fixed id keeps the expected AgentID independent of the machine running the test.
  opts.default_mesh_agent_id = [] { return std::string("ostrivo/testhost"); };
  // The program name must come first, and the options of the case follow the token.
  args.insert(args.begin(), {"gw", "-token", "t"});
  LoadResult r = Load(args, opts);
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and would not
  // compile in this function. The next line therefore has to handle a missing config itself.
  EXPECT_TRUE(r.config.has_value()) << out.str();
  return r.config ? MeshConfig(*r.config) : mesh::Config{};
}

TEST(MeshConfigTest, DefaultsWithNoMeshOption) {
  // Setting the data directory pins the identity path below; without it the path would depend on
  // XDG_CONFIG_HOME or HOME.
  mesh::Config m = MeshFrom({}, {{"BELLWICK_GATEWAY_DATA_DIR", "/data"}});
  mesh::Config d = mesh::DefaultConfig();
  EXPECT_FALSE(m.Enabled);
  EXPECT_EQ(m.AgentID, "ostrivo/testhost");
  EXPECT_EQ(m.IdentityPath, "/data/mesh/ostrivo-identity.json");
  // This name comes from the option's default; the mesh's own default is "Ostrivo", which appears
  // only when the option is blank.
  EXPECT_EQ(m.Name, "Ostrivo Gateway");
  EXPECT_EQ(m.VerifyMode, "prefer");
  EXPECT_EQ(m.ClockSkew, 5min);
  EXPECT_EQ(m.MaxEnvelopeBytes, 1048576);
  EXPECT_TRUE(m.RateLimit.Enabled);
  EXPECT_EQ(m.RateLimit.PerSecond, 50);
  EXPECT_EQ(m.RateLimit.Burst, 100);
  EXPECT_EQ(m.InvokeOperations, std::vector<std::string>{"task"});
  EXPECT_EQ(m.InvokeTimeout, 3min);
  EXPECT_EQ(m.Governance.MaxHistory, 200);
  EXPECT_TRUE(m.TrustedPeers.empty() && m.SkillAllowlist.empty() && m.AcceptedVersions.empty() &&
              m.SkillProxyTargets.empty());
  // Compared with the default record instead of literals, so these checks follow a change of the
  // mesh defaults.
  EXPECT_EQ(m.Capabilities, d.Capabilities);
  EXPECT_EQ(m.RegistryTTL, d.RegistryTTL);
  EXPECT_EQ(m.MailboxMaxAge, d.MailboxMaxAge);
  EXPECT_EQ(m.MailboxMaxMsgs, d.MailboxMaxMsgs);
  EXPECT_EQ(m.TaskMaxRuntime, d.TaskMaxRuntime);
  EXPECT_EQ(m.TaskRetention, d.TaskRetention);
  EXPECT_EQ(m.SkillProxyTimeout, d.SkillProxyTimeout);
  EXPECT_TRUE(m.TrustOnFirstUse && m.SkillsEnabled && m.AllowRemoteInvoke &&
              m.RequireVerifiedInvoke);
}

TEST(MeshConfigTest, MappingRules) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(const mesh::Config&)> check;
  };
  // Each case gets a freshly loaded record, so no setting carries over from one case to the next.
  const Case cases[] = {
      {"capabilities of blanks and commas keep the default",
       {"-mesh-capabilities", " , ,"},
       [](const mesh::Config& m) {
         // Every item of " , ," trims to nothing, so splitList returns an empty list and the guard
         // leaves the default in place.
         EXPECT_EQ(m.Capabilities, mesh::DefaultConfig().Capabilities);
       }},
      {"capabilities list",
       {"-mesh-capabilities", "a, ,b"},
       [](const mesh::Config& m) {
         EXPECT_EQ(m.Capabilities, (std::vector<std::string>{"a", "b"}));
       }},
      {"empty invoke operations expose none",
       {"-mesh-invoke-operations", ""},
       [](const mesh::Config& m) { EXPECT_TRUE(m.InvokeOperations.empty()); }},
      {"blank name keeps the mesh default",
       {"-mesh-name", "  "},
       [](const mesh::Config& m) { EXPECT_EQ(m.Name, "Ostrivo"); }},
      {"name keeps its blanks",
       {"-mesh-name", " Edge "},
       [](const mesh::Config& m) { EXPECT_EQ(m.Name, " Edge "); }},
      {"rate 0 disables and keeps the burst",
       {"-mesh-rate-limit-per-second", "0", "-mesh-rate-limit-burst", "7"},
       [](const mesh::Config& m) {
         // The burst is asserted too, since it must survive even though the limiter is off.
         EXPECT_FALSE(m.RateLimit.Enabled);
         EXPECT_EQ(m.RateLimit.Burst, 7);
       }},
      {"proxy timeout in seconds",
       {"-mesh-skill-proxy-timeout", "15"},
       [](const mesh::Config& m) { EXPECT_EQ(m.SkillProxyTimeout, 15s); }},
      {"approval history -1 passes",
       {"-mesh-approval-history", "-1"},
       [](const mesh::Config& m) { EXPECT_EQ(m.Governance.MaxHistory, -1); }},
      {"approval history 0 keeps 200",
       {"-mesh-approval-history", "0"},
       [](const mesh::Config& m) { EXPECT_EQ(m.Governance.MaxHistory, 200); }},
      {"verify mode and registry trimmed",
       {"-mesh-verify-mode", " require ", "-mesh-registry", " broadcast ", "-mesh-registry-bucket",
        " b1 ", "-mesh-mailbox-stream", " S "},
       [](const mesh::Config& m) {
         // These four are trimmed on the way in, in contrast to the name case above.
         EXPECT_EQ(m.VerifyMode, "require");
         EXPECT_EQ(m.RegistryMode, "broadcast");
         EXPECT_EQ(m.RegistryBucket, "b1");
         EXPECT_EQ(m.MailboxStream, "S");
       }},
      {"blank verify mode keeps prefer",
       {"-mesh-verify-mode", " "},
       [](const mesh::Config& m) { EXPECT_EQ(m.VerifyMode, "prefer"); }},
      {"non-positive durations keep the defaults",
       {"-mesh-clock-skew", "-1s", "-mesh-invoke-timeout", "0s"},
       [](const mesh::Config& m) {
         // Both -1s and 0s fail the greater-than-zero test, so the 5 minute and 3 minute defaults
         // remain.
         EXPECT_EQ(m.ClockSkew, 5min);
         EXPECT_EQ(m.InvokeTimeout, 180s);
       }},
      {"lists and copies",
       {"-mesh-enabled", "-mesh-url", " nats://x ", "-mesh-trusted-peers", "sha256:a, sha256:a",
        "-mesh-skills", "ping,", "-mesh-task-webhook", " http://h/ ", "-mesh-user", " u ",
        "-mesh-trust-on-first-use=false"},
       [](const mesh::Config& m) {
         // Shows which texts are trimmed: the URL and user keep their blanks, while the webhook
         // loses them. The repeated peer stays twice, and the trailing comma in "ping," adds no
         // entry.
         EXPECT_TRUE(m.Enabled);
         EXPECT_EQ(m.URL, " nats://x ");
         EXPECT_EQ(m.TrustedPeers, (std::vector<std::string>{"sha256:a", "sha256:a"}));
         EXPECT_EQ(m.SkillAllowlist, std::vector<std::string>{"ping"});
         EXPECT_EQ(m.TaskWebhook, "http://h/");
         EXPECT_EQ(m.User, " u ");
         EXPECT_FALSE(m.TrustOnFirstUse);
       }},
  };
  for (const Case& tc : cases) {
    // Adds the case name to any failure, which would otherwise point only at a shared check.
    SCOPED_TRACE(tc.name);
    tc.check(MeshFrom(tc.args));
  }
}

TEST(MeshConfigTest, SplitList) {
  EXPECT_TRUE(splitList("   ").empty());
  // The pieces are " a ", "", " b" and "a ": the empty one goes, and the second "a" stays.
  EXPECT_EQ(splitList(" a ,, b,a "), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(splitList("x"), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace bellwick::config
