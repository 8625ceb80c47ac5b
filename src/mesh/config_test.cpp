/*
 * Pins down the behaviour of the settings record: which check of Validate answers first and with
 * what text, what normalize fills and leaves alone, how the allow-lists compare names, and which
 * connection options come out. The validation cases share one enabled, valid record that each case
 * spoils in its own way. The other tests build their records directly, from zero values where the
 * filling itself is under test and from the defaults elsewhere.
 */
#include "mesh/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace bellwick::mesh {
namespace {

using namespace std::chrono_literals;

// Supplies the least that turns the defaults into a valid enabled record. The agent id is fixed so
// that the cases do not depend on what DefaultAgentID returns.
Config Enabled() {
  Config c = DefaultConfig();
  c.Enabled = true;
  c.URL = "nats://127.0.0.1:4222";
  c.AgentID = "acme/site-1/edge";
  return c;
}

TEST(MeshConfigValidate, DisabledRecordIsValidWhateverItHolds) {
  Config c = DefaultConfig();
  c.URL = "";
  c.VerifyMode = "Prefer";
  c.RegistryBucket = "bad.name";
  // An rt::Error that tests false means no error. Each of the three edits above would be refused
  // in an enabled record.
  EXPECT_FALSE(c.Validate());
}

TEST(MeshConfigValidate, FirstFailingCheckWins) {
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    std::string want;  // empty: valid
  };
  // Spells out the whole list in order, so adding or moving a servable skill must be matched here.
  const std::string servable =
      "ping, describe, status, task.get, task.cancel, task.retry, task.input, invoke, skillproxy";
  const Case cases[] = {
      {"defaults", [](Config&) {}, ""},
      {"blank url", [](Config& c) { c.URL = "  "; },
       "mesh is enabled but no NATS URL is configured"},
      {"url before agent id",
       [](Config& c) {
         // Both fields are wrong, and the expected text shows that the URL is looked at before the
         // agent id.
         c.URL = "";
         c.AgentID = "";
       },
       "mesh is enabled but no NATS URL is configured"},
      {"blank agent id", [](Config& c) { c.AgentID = " \t"; },
       "mesh is enabled but no agent id is configured"},
      {"wildcard agent id", [](Config& c) { c.AgentID = "ops/*"; },
       R"(mesh agent id "ops/*" cannot be used in a NATS subject (no blanks, "*", ">" or empty dot-separated parts))"},
      {"tail wildcard", [](Config& c) { c.AgentID = "ops>"; }, "mesh agent id \"ops>\" cannot"},
      {"blank inside", [](Config& c) { c.AgentID = " ops/a"; }, "mesh agent id \" ops/a\" cannot"},
      {"empty dot part", [](Config& c) { c.AgentID = "ops..a"; },
       "mesh agent id \"ops..a\" cannot"},
      {"trailing dot", [](Config& c) { c.AgentID = "ops."; }, "mesh agent id \"ops.\" cannot"},
      {"dots allowed", [](Config& c) { c.AgentID = "acme.site.edge"; }, ""},
      {"user without password", [](Config& c) { c.User = "u"; },
       "mesh user is set but the password is empty"},
      {"blank user counts", [](Config& c) { c.User = " "; },
       "mesh user is set but the password is empty"},
      {"negative heartbeat", [](Config& c) { c.HeartbeatInterval = -1s; },
       "mesh heartbeat interval cannot be negative"},
      {"verify mode capital", [](Config& c) { c.VerifyMode = "Prefer"; },
       R"(mesh verify mode "Prefer" is not one of "off", "prefer", "require")"},
      {"verify mode blank lead", [](Config& c) { c.VerifyMode = " prefer"; },
       R"(mesh verify mode " prefer" is not one of "off", "prefer", "require")"},
      {"verify mode empty", [](Config& c) { c.VerifyMode = ""; }, ""},
      {"registry mixed case", [](Config& c) { c.RegistryMode = " JetStream "; }, ""},
      {"registry unknown", [](Config& c) { c.RegistryMode = " kv"; },
       R"(mesh registry mode " kv" is not one of "auto", "jetstream", "broadcast")"},
      {"bucket", [](Config& c) { c.RegistryBucket = " bad.name "; },
       R"(mesh registry bucket "bad.name" is not a valid JetStream bucket name (letters, digits, underscores and dashes only))"},
      {"bucket blank", [](Config& c) { c.RegistryBucket = "  "; }, ""},
      {"no tofu no peers", [](Config& c) { c.TrustOnFirstUse = false; },
       "mesh has trust-on-first-use disabled and no trusted peers configured: no peer could ever "
       "be authenticated"},
      {"no tofu verify off passes 8 fails 11",
       [](Config& c) {
         // With verify mode off the trusted peer check lets the record pass, and the remote
         // invocation check then refuses it, because the defaults both allow invocation and
         // require a verified caller.
         c.TrustOnFirstUse = false;
         c.VerifyMode = "off";
       },
       "mesh allows remote invocation and requires a verified caller, but verify mode is off: no "
       "caller identity "
       "can ever be established, so every invocation would be refused. Set -mesh-verify-mode to "
       "prefer or require"},
      {"no tofu verify off no invoke",
       [](Config& c) {
         // The same record as the case before, but without remote invocation the last check has
         // nothing to refuse.
         c.TrustOnFirstUse = false;
         c.VerifyMode = "off";
         c.AllowRemoteInvoke = false;
       },
       ""},
      {"peer upper prefix",
       [](Config& c) {
         // The first peer is accepted, so the error must name the second: the prefix is compared
         // with its case.
         c.TrustedPeers = {"sha256:ab", "SHA256:cd"};
       },
       R"(trusted peer "SHA256:cd" is not a fingerprint (expected sha256:<hex>))"},
      {"peer bare prefix", [](Config& c) { c.TrustedPeers = {" sha256:"}; }, ""},
      {"skill unknown",
       [](Config& c) {
         // "ping" is known, which leaves "nope" as the entry to be quoted in the message.
         c.SkillAllowlist = {"ping", "nope"};
       },
       "mesh skill \"nope\" is not a servable skill (known: " + servable + ")"},
      {"skill blanks and empty",
       [](Config& c) {
         // A padded name is trimmed before the lookup, and blank entries are skipped rather than
         // reported as unknown.
         c.SkillAllowlist = {" ping ", "", "  "};
       },
       ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh record for each case keeps one edit from leaking into the next.
    Config c = Enabled();
    tc.edit(c);
    rt::Error err = c.Validate();
    if (tc.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // A fatal assertion leaves the whole test, so the cases after a missing error are not run.
      ASSERT_TRUE(err);
      // Matching the start lets a case give just the head of a long message, such as the id
      // without the reason.
      EXPECT_THAT(err.Message(), ::testing::StartsWith(tc.want));
    }
  }
}

TEST(MeshConfigNormalize, FillsLimitsAndNeverTrims) {
  // A bare record, not DefaultConfig, so the limits start at zero and the values seen below come
  // from normalize.
  Config c;
  c.RateLimit = {.Enabled = true, .PerSecond = 10, .Burst = 0};
  c.RegistryMode = "  ";
  c.RegistryBucket = " b ";
  c.VerifyMode = " ";
  // Three times this interval is the 30 s expected for RegistryTTL.
  c.HeartbeatInterval = 10s;
  c.normalize();
  EXPECT_EQ(c.RateLimit.PerSecond, 50);
  EXPECT_EQ(c.RateLimit.Burst, 100);
  // Shows the difference between the two tests in use: a blank verify mode is kept, while the
  // blank registry mode becomes "auto".
  EXPECT_EQ(c.VerifyMode, " ");
  EXPECT_EQ(c.RegistryMode, "auto");
  EXPECT_EQ(c.RegistryBucket, " b ");
  EXPECT_EQ(c.RegistryTTL, 30s);
  EXPECT_EQ(c.ClockSkew, 5min);
  EXPECT_EQ(c.MaxEnvelopeBytes, 1048576);
  EXPECT_EQ(c.MaxSeenIDs, 32768);
  EXPECT_EQ(c.MaxSenderStates, 4096);
  EXPECT_EQ(c.InvokeTimeout, 180s);
  EXPECT_EQ(c.TaskMaxRuntime, 30min);
  EXPECT_EQ(c.TaskRetention, 168h);
  EXPECT_EQ(c.MailboxStream, "MESH_AGENT_MAILBOX");
  EXPECT_EQ(c.MailboxMaxAge, 168h);
  EXPECT_EQ(c.MailboxMaxMsgs, 10000);

  // The counterpart record: a disabled rate limit, an empty verify mode and no heartbeat interval.
  Config d;
  d.RateLimit = {.Enabled = false, .PerSecond = 0, .Burst = 0};
  d.normalize();
  EXPECT_EQ(d.RateLimit.PerSecond, 0) << "a disabled rate limit is left alone";
  EXPECT_EQ(d.VerifyMode, "prefer");
  EXPECT_EQ(d.RegistryTTL, 90s) << "no heartbeat interval: 90 s";
}

TEST(MeshConfigAllowLists, SkillsAndOperations) {
  Config c = DefaultConfig();
  // The default allow-list is empty, which serves any name.
  EXPECT_TRUE(c.servesSkill("anything"));
  c.SkillAllowlist = {" ping "};
  EXPECT_TRUE(c.servesSkill("ping"));
  // Blanks are removed from the entry but not from the name asked for.
  EXPECT_FALSE(c.servesSkill(" ping"));
  EXPECT_FALSE(c.servesSkill("Ping"));

  EXPECT_TRUE(c.servesOperation(" task "));
  EXPECT_FALSE(c.servesOperation(""));
  EXPECT_FALSE(c.servesOperation("Task"));
  // An empty operation list closes invocation, where an empty skill list opens all skills.
  c.InvokeOperations = {};
  EXPECT_FALSE(c.servesOperation("task"));
  EXPECT_EQ(c.registryMode(), "auto");
  c.RegistryMode = " BroadCast ";
  EXPECT_EQ(c.registryMode(), "broadcast");
}

TEST(MeshConfigNATS, OptionsTakeOneCredentialInOrder) {
  using K = NATSOption::Kind;
  Config c = DefaultConfig();
  // All three credentials are set at once, so the fourth option shows which one wins; each step
  // below blanks the winner to uncover the next.
  c.CredsFile = " /etc/creds ";
  c.Token = "tok";
  c.User = "u";
  c.Password = " pw ";
  std::vector<NATSOption> o = c.natsOptions();
  // Fatal, because the lines below index up to the fourth option.
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o[0].kind, K::kName);
  EXPECT_EQ(o[0].Text, "ostrivo-mesh");
  EXPECT_EQ(o[1].kind, K::kMaxReconnect);
  EXPECT_EQ(o[1].Number, -1);
  EXPECT_EQ(o[2].kind, K::kReconnectWait);
  EXPECT_EQ(o[2].Wait, 2s);
  EXPECT_EQ(o[3].kind, K::kUserCredentials);
  EXPECT_EQ(o[3].Text, "/etc/creds");

  c.CredsFile = " ";
  EXPECT_EQ(c.natsOptions()[3], (NATSOption{.kind = K::kToken, .Text = "tok"}));
  c.Token = "";
  // The password keeps its blanks, unlike the credentials path above, which was trimmed.
  EXPECT_EQ(c.natsOptions()[3], (NATSOption{.kind = K::kUserInfo, .Text = "u", .Secret = " pw "}));
  c.User = "";
  EXPECT_EQ(c.natsOptions().size(), 3u) << "anonymous";
}

TEST(MeshConfigNATS, ConnectionNameFromPrefix) {
  EXPECT_EQ(meshConnectionName("  "), "ostrivo-mesh");
  std::string n = meshConnectionName(" edge ");
  // The tail is random, so its form is checked. The pattern must match the whole name, which also
  // fixes its length.
  EXPECT_THAT(n, ::testing::MatchesRegex("edge-[0-9A-Za-z]{8}"));
}

}  // namespace
}  // namespace bellwick::mesh
