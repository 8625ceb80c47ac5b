// The gateway's "mesh-…" options turned into the mesh's settings record.
#include "config/config.h"
#include "rt/text.h"

namespace bellwick::config {
namespace {

bool blank(std::string_view s) { return rt::TrimSpace(s).empty(); }

}  // namespace

// Order and duplicates are kept, and blank items are dropped, so "a,,b" gives two entries and ","
// gives none.
std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  if (blank(s)) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    std::string_view item =
        s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    item = rt::TrimSpace(item);
    // item only views the caller's text; emplace_back makes the owned copy that outlives it.
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Starts from the mesh's own defaults and lays the options over them. Fields assigned without a
// condition always replace the default, even with an empty or zero value; guarded ones keep it
// when the option is blank or out of range.
mesh::Config MeshConfig(const Config& c) {
  mesh::Config m = mesh::DefaultConfig();
  m.Enabled = c.MeshEnabled;
  m.URL = c.MeshURL;
  m.AgentID = c.MeshAgentID;
  // An empty list here keeps the default capabilities, whereas the lists assigned below become
  // empty.
  if (std::vector<std::string> caps = splitList(c.MeshCapabilities); !caps.empty())
    m.Capabilities = caps;
  m.IdentityPath = c.MeshIdentityPath;
  m.Token = c.MeshToken;
  m.User = c.MeshUser;
  m.Password = c.MeshPassword;
  // Blankness is only tested: the name is stored with its outer spaces, unlike the trimmed modes
  // below.
  if (!blank(c.MeshDisplayName)) m.Name = c.MeshDisplayName;
  m.CredsFile = c.MeshCredsFile;
  if (!blank(c.MeshVerifyMode)) m.VerifyMode = rt::Trimmed(c.MeshVerifyMode);
  if (c.MeshClockSkew > Duration::zero()) m.ClockSkew = c.MeshClockSkew;
  m.TrustedPeers = splitList(c.MeshTrustedPeers);
  m.TrustOnFirstUse = c.MeshTrustOnFirstUse;
  if (c.MeshMaxEnvelopeBytes > 0) m.MaxEnvelopeBytes = c.MeshMaxEnvelopeBytes;
  m.RateLimit.PerSecond = c.MeshRateLimitPerSec;
  // A rate of 0 turns limiting off, while the burst is still copied.
  m.RateLimit.Enabled = c.MeshRateLimitPerSec > 0;
  m.RateLimit.Burst = c.MeshRateLimitBurst;
  m.SkillsEnabled = c.MeshSkillsEnabled;
  m.SkillAllowlist = splitList(c.MeshSkills);
  m.AcceptedVersions = splitList(c.MeshAcceptedVersions);
  if (!blank(c.MeshRegistryMode)) m.RegistryMode = rt::Trimmed(c.MeshRegistryMode);
  if (!blank(c.MeshRegistryBucket)) m.RegistryBucket = rt::Trimmed(c.MeshRegistryBucket);
  if (c.MeshRegistryTTL > Duration::zero()) m.RegistryTTL = c.MeshRegistryTTL;
  m.MailboxEnabled = c.MeshMailbox;
  if (!blank(c.MeshMailboxStream)) m.MailboxStream = rt::Trimmed(c.MeshMailboxStream);
  if (c.MeshMailboxMaxAge > Duration::zero()) m.MailboxMaxAge = c.MeshMailboxMaxAge;
  if (c.MeshMailboxMaxMsgs > 0) m.MailboxMaxMsgs = c.MeshMailboxMaxMsgs;
  m.AllowRemoteInvoke = c.MeshAllowRemoteInvoke;
  m.RequireVerifiedInvoke = c.MeshRequireVerifiedInvoke;
  m.InvokeOperations = splitList(c.MeshInvokeOperations);
  m.SkillProxyTargets = splitList(c.MeshSkillProxyTargets);
  // The option is a plain count of seconds, so 15 becomes 15s; zero or less keeps the default.
  if (c.MeshSkillProxyTimeout > 0)
    m.SkillProxyTimeout = std::chrono::seconds(c.MeshSkillProxyTimeout);
  if (c.MeshInvokeTimeout > Duration::zero()) m.InvokeTimeout = c.MeshInvokeTimeout;
  if (c.MeshTaskMaxRuntime > Duration::zero()) m.TaskMaxRuntime = c.MeshTaskMaxRuntime;
  if (c.MeshTaskRetention > Duration::zero()) m.TaskRetention = c.MeshTaskRetention;
  m.TaskWebhook = rt::Trimmed(c.MeshTaskWebhook);
  m.TaskExecutorWebhook = rt::Trimmed(c.MeshTaskExecutorWebhook);
  // Tested against zero rather than for being positive, so that -1 reaches the mesh; only 0 keeps
  // the default.
  if (c.MeshApprovalHistory != 0) m.Governance.MaxHistory = c.MeshApprovalHistory;
  return m;
}

}  // namespace bellwick::config
