/*
 * Builds, checks and completes the mesh settings record, then turns it into connection options. A
 * record starts from DefaultConfig, Validate tests it as written, and normalize fills what is
 * unset; the checks let blank registry names and an empty verify mode through because normalize
 * has defaults for them. The id rules guard text that becomes part of a NATS subject, where dots
 * and wildcards carry meaning. The allow-list tests trim their entries while comparing, so the
 * stored lists keep the text they were given.
 */
#include "mesh/config.h"

#include "flags/parse.h"
#include "mesh/agent_id.h"
#include "mesh/envelope.h"
#include "rt/json_text.h"
#include "rt/text.h"
#include "rt/utf8.h"

namespace bellwick::mesh {
namespace {

using namespace std::chrono_literals;

constexpr Duration kDay = 24h;

bool blank(std::string_view s) { return rt::TrimSpace(s).empty(); }

std::string joinComma(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

const std::vector<std::string>& BuiltinSkillNames() {
  static const std::vector<std::string> names = {"ping", "describe", "status"};
  return names;
}

// Starts from the built-in names and adds the rest once, on the first call. The order is visible
// to users: Validate's refusal of an unknown skill lists the names as they stand here.
const std::vector<std::string>& ServableSkillNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n = BuiltinSkillNames();
    for (const char* s :
         {"task.get", "task.cancel", "task.retry", "task.input", "invoke", "skillproxy"}) {
      n.emplace_back(s);
    }
    return n;
  }();
  return names;
}

bool validBucketName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Plain ASCII ranges keep the answer independent of the locale; "bad.name" fails at the dot.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool subjectSafeID(std::string_view id) {
  if (id.empty() || id.size() > kMaxPeerIDBytes) return false;
  // True while the current dot-separated part has no character yet. In "ops..a" the first dot sets
  // it and the second finds it still set, so the id is refused; "ops." ends with it set and fails
  // at the final return.
  bool partEmpty = true;
  for (char raw : id) {
    // Without the cast, bytes of 0x80 and above would be negative where char is signed, fall under
    // the 0x20 test and refuse UTF-8 ids.
    unsigned char c = static_cast<unsigned char>(raw);
    if (c <= 0x20 || c == 0x7f || c == '*' || c == '>') return false;
    if (c == '.') {
      if (partEmpty) return false;
      partEmpty = true;
      continue;
    }
    partEmpty = false;
  }
  // A Unicode blank is a blank too.
  for (size_t i = 0; i < id.size(); ++i) {
    if (rt::SpaceAt(id, i) != 0) return false;
  }
  return !partEmpty;
}

rt::Error checkSubjectID(std::string_view what, std::string_view id,
                         std::string (*quote)(std::string_view)) {
  if (subjectSafeID(id)) return {};
  if (!quote) quote = &rt::JSONString;
  // The id is cut before it is quoted, so a huge id cannot produce a huge message.
  std::string text = std::string(what) + " " + quote(rt::CutText(id, kQuotedPeerTextBytes)) +
                     " cannot be used in a NATS subject ";
  // Length is tested first: an id that is both too long and badly formed gets the length text.
  if (id.size() > kMaxPeerIDBytes) {
    text += "(it is " + std::to_string(id.size()) + " bytes long; ids are at most " +
            std::to_string(kMaxPeerIDBytes) + " bytes)";
  } else {
    text += "(no blanks, \"*\", \">\" or empty dot-separated parts)";
  }
  return rt::WithCause(std::move(text), ErrNotSubjectSafe);
}

// Leaves the mesh disabled and without a URL. TaskMaxRuntime and TaskRetention stay zero here and
// get their 30 minutes and 7 days from normalize.
Config DefaultConfig() {
  Config c;
  c.AgentID = DefaultAgentID();
  c.Name = "Ostrivo";
  c.Description = "Ostrivo desktop agent and gateway";
  c.Capabilities = {"agent", "ostrivo"};
  c.RegistryMode = "auto";
  c.RegistryBucket = "mesh_registry";
  c.RegistryTTL = 90s;
  c.MailboxStream = "MESH_AGENT_MAILBOX";
  c.MailboxMaxAge = 7 * kDay;
  c.MailboxMaxMsgs = 10000;
  c.HeartbeatInterval = 30s;
  c.RequestTimeout = 120s;
  c.DiscoveryWindow = 2s;
  c.VerifyMode = "prefer";
  c.ClockSkew = 5min;
  c.TrustOnFirstUse = true;
  c.MaxEnvelopeBytes = 1048576;
  c.MaxSeenIDs = 32768;
  c.MaxSenderStates = 4096;
  c.RateLimit = {.Enabled = true, .PerSecond = 50, .Burst = 100};
  c.Reputation = {.Enabled = true,
                  .InitialScore = 0.5,
                  .SuccessReward = 0.05,
                  .FailurePenalty = 0.1,
                  .DecayHalfLife = 24h,
                  .MinScore = 0,
                  .MaxScore = 1};
  c.Governance = {
      .Enabled = true, .RequireApprovalFor = {}, .ApprovalTimeout = 5min, .MaxHistory = 200};
  c.SkillsEnabled = true;
  c.AllowRemoteInvoke = true;
  c.RequireVerifiedInvoke = true;
  c.InvokeOperations = {"task"};
  c.SkillProxyTimeout = 90s;
  c.InvokeTimeout = 180s;
  return c;
}

void Config::normalize() {
  // Tests for empty, not blank: a mode of one space is left as it is.
  if (VerifyMode.empty()) VerifyMode = "prefer";
  if (ClockSkew <= Duration::zero()) ClockSkew = 5min;
  if (MaxEnvelopeBytes <= 0) MaxEnvelopeBytes = 1048576;
  if (MaxSeenIDs <= 0) MaxSeenIDs = 32768;
  if (MaxSenderStates <= 0) MaxSenderStates = 4096;
  // The two numbers are replaced as a pair: 10 per second with a burst of 0 becomes 50 and 100, so
  // the 10 is lost too. A disabled limit keeps its zeros.
  if (RateLimit.Enabled && (RateLimit.PerSecond <= 0 || RateLimit.Burst <= 0)) {
    RateLimit.PerSecond = 50;
    RateLimit.Burst = 100;
  }
  if (InvokeTimeout <= Duration::zero()) InvokeTimeout = 180s;
  if (TaskMaxRuntime <= Duration::zero()) TaskMaxRuntime = 30min;
  if (TaskRetention <= Duration::zero()) TaskRetention = 7 * kDay;
  normalizeRegistry();
  normalizeMailbox();
}

void Config::normalizeRegistry() {
  if (blank(RegistryMode)) RegistryMode = "auto";
  if (blank(RegistryBucket)) RegistryBucket = "mesh_registry";
  // Heartbeats rewrite the registry card, so its time to live follows their interval: 10 s gives
  // 30 s, which leaves room for a missed beat. Without an interval it is 90 s.
  if (RegistryTTL <= Duration::zero()) {
    RegistryTTL = HeartbeatInterval > Duration::zero() ? 3 * HeartbeatInterval : Duration(90s);
  }
}

void Config::normalizeMailbox() {
  if (blank(MailboxStream)) MailboxStream = "MESH_AGENT_MAILBOX";
  if (MailboxMaxAge <= Duration::zero()) MailboxMaxAge = 7 * kDay;
  if (MailboxMaxMsgs <= 0) MailboxMaxMsgs = 10000;
}

// Folds case and outer blanks but returns an unknown mode unchanged; refusing those is Validate's
// part.
std::string Config::registryMode() const {
  std::string m = flags::ToLowerASCII(rt::TrimSpace(RegistryMode));
  return m.empty() ? "auto" : m;
}

bool Config::servesSkill(std::string_view name) const {
  if (SkillAllowlist.empty()) return true;
  for (const std::string& s : SkillAllowlist) {
    // The entry is trimmed but the name is not: entry " ping " serves "ping" and refuses " ping".
    if (rt::TrimSpace(s) == name) return true;
  }
  return false;
}

// An empty list refuses every operation here, the opposite of servesSkill, where an empty list
// serves any name.
bool Config::servesOperation(std::string_view op) const {
  std::string_view want = rt::TrimSpace(op);
  if (want.empty()) return false;
  for (const std::string& s : InvokeOperations) {
    if (rt::TrimSpace(s) == want) return true;
  }
  return false;
}

rt::Error Config::Validate() const {
  using rt::Quote;
  if (!Enabled) return {};
  if (blank(URL)) return rt::NewError("mesh is enabled but no NATS URL is configured");
  if (blank(AgentID)) return rt::NewError("mesh is enabled but no agent id is configured");
  // The id is checked untrimmed: " ops/a" passes the blank test above and is refused here for its
  // leading space.
  if (rt::Error err = checkSubjectID("mesh agent id", AgentID, &rt::Quote)) return err;
  if (!User.empty() && Password.empty())
    return rt::NewError("mesh user is set but the password is empty");
  if (HeartbeatInterval < Duration::zero())
    return rt::NewError("mesh heartbeat interval cannot be negative");
  // The comparison is exact, so "Prefer" and " prefer" are refused, while an empty mode passes and
  // normalize makes it "prefer".
  if (!VerifyMode.empty() && VerifyMode != "off" && VerifyMode != "prefer" &&
      VerifyMode != "require") {
    return rt::NewError("mesh verify mode " + Quote(VerifyMode) + " is not one of " + Quote("off") +
                        ", " + Quote("prefer") + ", " + Quote("require"));
  }
  std::string mode = flags::ToLowerASCII(rt::TrimSpace(RegistryMode));
  if (!mode.empty() && mode != "auto" && mode != "jetstream" && mode != "broadcast") {
    return rt::NewError("mesh registry mode " + Quote(RegistryMode) + " is not one of " +
                        Quote("auto") + ", " + Quote("jetstream") + ", " + Quote("broadcast"));
  }
  // Trimmed before the check, so " bad.name " is reported as "bad.name". A blank name passes
  // because normalizeRegistry replaces it.
  std::string bucket = rt::Trimmed(RegistryBucket);
  if (!bucket.empty() && !validBucketName(bucket)) {
    return rt::NewError(
        "mesh registry bucket " + Quote(bucket) +
        " is not a valid JetStream bucket name (letters, digits, underscores and dashes only)");
  }
  // Verify mode "off" skips this check, but such a record can still fail the remote invocation
  // check at the end.
  if (!TrustOnFirstUse && TrustedPeers.empty() && VerifyMode != "off") {
    return rt::NewError(
        "mesh has trust-on-first-use disabled and no trusted peers configured: no peer could ever "
        "be "
        "authenticated");
  }
  for (const std::string& peer : TrustedPeers) {
    if (!rt::TrimSpace(peer).starts_with("sha256:")) {
      return rt::NewError("trusted peer " + Quote(peer) +
                          " is not a fingerprint (expected sha256:<hex>)");
    }
  }
  for (const std::string& skill : SkillAllowlist) {
    std::string_view s = rt::TrimSpace(skill);
    if (s.empty()) continue;
    bool known = false;
    for (const std::string& k : ServableSkillNames()) known = known || k == s;
    if (!known) {
      return rt::NewError("mesh skill " + Quote(skill) + " is not a servable skill (known: " +
                          joinComma(ServableSkillNames()) + ")");
    }
  }
  if (AllowRemoteInvoke && RequireVerifiedInvoke && VerifyMode == "off") {
    return rt::NewError(
        "mesh allows remote invocation and requires a verified caller, but verify mode is off: no "
        "caller "
        "identity can ever be established, so every invocation would be refused. Set "
        "-mesh-verify-mode to "
        "prefer or require");
  }
  return {};
}

std::vector<NATSOption> Config::natsOptions() const {
  using K = NATSOption::Kind;
  std::vector<NATSOption> opts;
  opts.push_back({.kind = K::kName, .Text = meshConnectionName(NamePrefix)});
  opts.push_back({.kind = K::kMaxReconnect, .Number = -1});
  opts.push_back({.kind = K::kReconnectWait, .Wait = 2s});
  // The credentials file wins over the token and the token over the user. When all three are blank
  // no credential is added and the connection is anonymous.
  if (!blank(CredsFile)) {
    opts.push_back({.kind = K::kUserCredentials, .Text = rt::Trimmed(CredsFile)});
  } else if (!blank(Token)) {
    opts.push_back({.kind = K::kToken, .Text = rt::Trimmed(Token)});
  } else if (!blank(User)) {
    // The user is trimmed but the password is passed as it is, since blanks can be part of a
    // password.
    opts.push_back({.kind = K::kUserInfo, .Text = rt::Trimmed(User), .Secret = Password});
  }
  return opts;
}

std::string meshConnectionName(std::string_view prefix) {
  std::string p = rt::Trimmed(prefix);
  if (p.empty()) return "ostrivo-mesh";
  // The random tail tells apart connections that share one prefix: " edge " gives "edge-" and
  // eight characters.
  return p + "-" + RandomAlnum(8);
}

}  // namespace bellwick::mesh
