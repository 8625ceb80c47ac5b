// The gateway's mesh start-up against the real program, without a NATS
// server: the settings' refusals, the mesh identity file it mints and reads
// back, and the connection failure it then runs on without.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "mesh/identity.h"
#include "support/gateway_process.h"
#include "support/log_line.h"
#include "support/temp_dir.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;

// The tests count on a refused connection here. The start-up test spells this address out again in
// its expected error prefix, so the two must change together.
constexpr const char* kURL = "nats://127.0.0.1:9";

// True for directories as well as files; any stat failure counts as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// A file that cannot be opened reads as an empty string rather than failing here, so the
// comparison in the caller has to catch it.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts a gateway with its mesh identity under `data`, waits until it
// serves, and returns its log lines after stopping it.
std::vector<std::string> RunMesh(const TempDir& data, std::vector<std::string> args) {
  // The data directory decides which identity a run sees: passing the same TempDir twice acts as a
  // restart, a new one as a first start.
  auto gw = GatewayProcess::Start(
      {.args = std::move(args), .env = {"BELLWICK_GATEWAY_DATA_DIR=" + data.path()}});
  EXPECT_TRUE(gw.ok()) << gw.error().Message();
  // EXPECT_TRUE only records the failure and carries on, so this return keeps the code below from
  // dereferencing a gateway that never started.
  if (!gw.ok()) return {};
  // Every run passes through this check, so each mesh failure tested below also shows that the
  // gateway still answers 200 without its mesh.
  auto health = (*gw)->Fetch({.target = "/healthz"});
  EXPECT_TRUE(health.ok() && health->status == 200);
  (*gw)->Stop(SIGTERM, 30s);
  return (*gw)->process().StderrLines();
}

// The err of the one "mesh bridge failed to start" line.
std::string FailedErr(const std::vector<std::string>& lines) {
  std::vector<LogLine> failed = FindLogLines(lines, "mesh bridge failed to start");
  EXPECT_EQ(failed.size(), 1u);
  // With no such line the count check has already failed the test; returning here avoids indexing
  // an empty vector. With several, the first is used.
  if (failed.empty()) return "";
  EXPECT_EQ(failed[0].level, "ERROR");
  return failed[0].Attr("err").value_or("");
}

TEST(GatewayMesh, BadSettingsAreRefusedWithTheirMessageAndMintNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string url[] = {"-mesh-url", kURL};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = {"-mesh-enabled", url[0], url[1]};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const Case cases[] = {
      {{"-mesh-enabled"}, "mesh is enabled but no NATS URL is configured"},
      {with({"-mesh-user", "u"}), "mesh user is set but the password is empty"},
      {with({"-mesh-verify-mode", "Prefer"}),
       R"(mesh verify mode "Prefer" is not one of "off", "prefer", "require")"},
      {with({"-mesh-registry", "kv"}),
       R"(mesh registry mode "kv" is not one of "auto", "jetstream", "broadcast")"},
      {with({"-mesh-registry-bucket", "bad.name"}),
       R"(mesh registry bucket "bad.name" is not a valid JetStream bucket name (letters, digits, underscores and dashes only))"},
      {with({"-mesh-trust-on-first-use=false"}),
       "mesh has trust-on-first-use disabled and no trusted peers configured: no peer could ever "
       "be authenticated"},
      {with({"-mesh-trusted-peers", "SHA256:cd"}),
       R"(trusted peer "SHA256:cd" is not a fingerprint (expected sha256:<hex>))"},
      {with({"-mesh-skills", "ping,nope"}),
       R"(mesh skill "nope" is not a servable skill (known: ping, describe, status, task.get, task.cancel, task.retry, task.input, invoke, skillproxy))"},
      {with({"-mesh-verify-mode", "off"}),
       "mesh allows remote invocation and requires a verified caller, but verify mode is off: no "
       "caller identity "
       "can ever be established, so every invocation would be refused. Set -mesh-verify-mode to "
       "prefer or require"},
      {with({"-mesh-agent-id", "ops/*"}),
       R"(mesh agent id "ops/*" cannot be used in a NATS subject (no blanks, "*", ">" or empty dot-separated parts))"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.err);
    // A new directory per case, so a file left by one case cannot affect the checks of the next.
    TempDir data;
    std::vector<std::string> lines = RunMesh(data, tc.args);
    EXPECT_EQ(FailedErr(lines), tc.err);
    // An index of -1 means no such line: the settings have to be refused before any identity is
    // created.
    EXPECT_EQ(LogLineIndex(lines, "minted mesh identity"), -1);
    EXPECT_FALSE(Exists(data.Join("mesh/ostrivo-identity.json")));
  }
}

TEST(GatewayMesh, DisabledMeshLogsOnlyTheDisabledLine) {
  TempDir data;
  // "junk" is not one of the accepted verify modes, so an enabled mesh would refuse it. The
  // absence of a failure line shows that a disabled mesh does not act on its other settings.
  std::vector<std::string> lines = RunMesh(data, {"-mesh-verify-mode", "junk"});
  EXPECT_EQ(FindLogLines(lines, "mesh bridge disabled; nothing will connect").size(), 1u);
  EXPECT_EQ(LogLineIndex(lines, "mesh bridge failed to start"), -1);
  EXPECT_FALSE(Exists(data.Join("mesh")));
}

TEST(GatewayMesh, FirstStartMintsTheIdentityAndARestartReadsIt) {
  TempDir data;
  const std::string path = data.Join("mesh/ostrivo-identity.json");
  const std::vector<std::string> args = {"-mesh-enabled", "-mesh-url", kURL, "-mesh-agent-id", "a"};

  std::vector<std::string> first = RunMesh(data, args);
  // rfind with position 0 can only match at the start, so this is a prefix test. The reason after
  // the prefix is left unchecked.
  EXPECT_EQ(FailedErr(first).rfind("connect to NATS at nats://127.0.0.1:9: ", 0), 0u)
      << FailedErr(first);
  std::vector<LogLine> minted = FindLogLines(first, "minted mesh identity");
  ASSERT_EQ(minted.size(), 1u);
  EXPECT_EQ(minted[0].level, "INFO");
  EXPECT_EQ(minted[0].Attr("agentId"), "a");
  EXPECT_EQ(minted[0].Attr("path"), path);
  EXPECT_EQ(FileMode(data.Join("mesh")), 0700u);
  EXPECT_EQ(FileMode(path), 0600u);

  const std::string text = ReadAll(path);
  std::smatch m;
  // The whole file must match, which pins key order, indentation and the final newline. Four
  // backslashes in the literal become two in the regex and match one in the file, so each PEM
  // header must be followed by an escaped \n, not a real line break. The only capture group is the
  // fingerprint.
  const std::regex shape(
      "\\{\n  \"identity\": \"a\",\n  \"privateKeyPem\": \"-----BEGIN PRIVATE "
      "KEY-----\\\\n[^\"]+\",\n"
      "  \"publicKeyPem\": \"-----BEGIN PUBLIC KEY-----\\\\n[^\"]+\",\n  \"fingerprint\": "
      "\"(sha256:[0-9a-f]{16})\"\n\\}\n");
  // The match results point into text, so text must outlive every use of m.
  ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
  EXPECT_EQ(minted[0].Attr("fingerprint"), m[1].str());
  auto parsed = mesh::ParseIdentity(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  // Recomputing from the agent id and the stored public key ties the logged, stored and derived
  // fingerprints together.
  EXPECT_EQ(mesh::FingerprintFor("a", (*parsed)->PublicKey()), m[1].str());

  std::vector<std::string> second = RunMesh(data, args);
  EXPECT_EQ(FailedErr(second).rfind("connect to NATS at nats://127.0.0.1:9: ", 0), 0u)
      << FailedErr(second);
  EXPECT_EQ(LogLineIndex(second, "minted mesh identity"), -1);
  EXPECT_EQ(ReadAll(path), text);

  // Same directory, different agent id: the stored identity must be neither adopted nor replaced.
  std::vector<std::string> other =
      RunMesh(data, {"-mesh-enabled", "-mesh-url", kURL, "-mesh-agent-id", "b"});
  EXPECT_EQ(FailedErr(other),
            "identity at " + path +
                " belongs to \"a\", not \"b\": the agent id is part of the fingerprint and "
                "cannot be reassigned");
  EXPECT_EQ(ReadAll(path), text);
}

TEST(GatewayMesh, DamagedIdentityFilesFailWithTheirMessage) {
  auto mine = mesh::GenerateIdentity("a");
  // Same agent id but a separately generated key pair, so swapping in its private key changes
  // nothing but the key.
  auto foreign = mesh::GenerateIdentity("a");
  ASSERT_TRUE(mine.ok() && foreign.ok());
  const std::string good = mesh::identityFileText(**mine);
  // Changes the first occurrence only, and returns the input untouched when nothing matches.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    size_t at = s.find(from);
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  // The file holds PEM line breaks as a backslash and an n, so a raw PEM would never be found in
  // it by replace.
  auto jsonText = [](const std::string& pem) {
    return std::regex_replace(pem, std::regex("\n"), "\\n");
  };
  struct Case {
    const char* name;
    std::string file;
    std::string err;
  };
  // Each case breaks one thing. Editing the id leaves the stored fingerprint computed for "a",
  // while swapping the private key leaves id, public key and fingerprint in agreement, so only the
  // key pair check can fail.
  const Case cases[] = {
      {"edited id", replace(good, "\"identity\": \"a\"", "\"identity\": \"b\""),
       "mesh identity fingerprint does not match: the agent id or key was modified"},
      {"foreign private key",
       replace(good, jsonText((*mine)->PrivateKeyPEM), jsonText((*foreign)->PrivateKeyPEM)),
       "identity private key does not match its public key"},
      {"bad public PEM", replace(good, jsonText((*mine)->PublicKeyPEM), "not a key"),
       "identity public key is not valid PEM"},
      {"not JSON", "identity: a\n", "parse identity: invalid JSON"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Catches a replacement that found nothing, which would otherwise test an undamaged file.
    ASSERT_NE(tc.file, good);
    TempDir data;
    const std::string path = data.Join("mesh/ostrivo-identity.json");
    ASSERT_EQ(mkdir(data.Join("mesh").c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(path, tc.file));
    // The agent id is "b" although most of these files say "a". The expected errors still name the
    // damage, so the file's contents must be checked before its owner is compared.
    std::vector<std::string> lines =
        RunMesh(data, {"-mesh-enabled", "-mesh-url", kURL, "-mesh-agent-id", "b"});
    EXPECT_EQ(FailedErr(lines), tc.err);
    EXPECT_EQ(ReadAll(path), tc.file) << "a failed load leaves the file alone";
  }
}

}  // namespace
}  // namespace bellwick::e2e
