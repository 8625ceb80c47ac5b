// The mesh's settings record: its defaults, normalisation, validation, the
// allow-list tests and the NATS connection options.
//
//   mesh::Config c = mesh::DefaultConfig();
//   c.Enabled = true;
//   c.URL = "nats://127.0.0.1:4222";
//   if (rt::Error err = c.Validate()) return err;   // the first failing check
//   mesh::Config n = c;
//   n.normalize();                                   // fills zero limits, never trims
//   n.servesSkill("ping");                           // allow-list test
//   std::vector<mesh::NATSOption> opts = n.natsOptions();
//
// The record is a plain value: every holder keeps its own copy. Validation
// runs on the record as the gateway's settings built it; the mesh agent and
// its inbound guard hold a normalised copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"

namespace bellwick::mesh {

using Duration = std::chrono::nanoseconds;

struct RateLimitConfig {
  bool Enabled = false;
  double PerSecond = 0;  // tokens added per second
  int64_t Burst = 0;     // bucket capacity
};

struct ReputationConfig {
  bool Enabled = false;
  double InitialScore = 0;
  double SuccessReward = 0;
  double FailurePenalty = 0;
  Duration DecayHalfLife{0};
  double MinScore = 0;
  double MaxScore = 0;
};

struct GovernanceConfig {
  bool Enabled = false;
  std::vector<std::string> RequireApprovalFor;
  Duration ApprovalTimeout{0};
  int64_t MaxHistory = 0;
};

// One NATS connection option, in the order the connection applies them.
struct NATSOption {
  enum class Kind {
    kName,             // Text: the connection name
    kMaxReconnect,     // Number: -1, no limit
    kReconnectWait,    // Wait
    kUserCredentials,  // Text: path of a user-credentials file
    kToken,            // Text
    kUserInfo,         // Text: user, Secret: password
  };
  Kind kind;
  std::string Text{};
  std::string Secret{};
  int64_t Number = 0;
  Duration Wait{0};

  friend bool operator==(const NATSOption&, const NATSOption&) = default;
};

struct Config {
  bool Enabled = false;
  std::string URL;
  std::string Token;
  std::string User;
  std::string Password;
  std::string CredsFile;
  std::string NamePrefix;
  std::string AgentID;
  std::string IdentityPath;
  std::string Name;
  std::string Description;
  std::vector<std::string> Capabilities;
  std::string RegistryMode;
  std::string RegistryBucket;
  Duration RegistryTTL{0};
  bool MailboxEnabled = false;
  std::string MailboxStream;
  Duration MailboxMaxAge{0};
  int64_t MailboxMaxMsgs = 0;
  Duration HeartbeatInterval{0};
  Duration RequestTimeout{0};
  Duration DiscoveryWindow{0};
  std::vector<std::string> AcceptedVersions;
  std::string VerifyMode;
  Duration ClockSkew{0};
  std::vector<std::string> TrustedPeers;
  bool TrustOnFirstUse = false;
  int64_t MaxEnvelopeBytes = 0;
  int64_t MaxSeenIDs = 0;
  int64_t MaxSenderStates = 0;
  RateLimitConfig RateLimit;
  ReputationConfig Reputation;
  GovernanceConfig Governance;
  bool SkillsEnabled = false;
  std::vector<std::string> SkillAllowlist;
  bool AllowRemoteInvoke = false;
  bool RequireVerifiedInvoke = false;
  std::vector<std::string> InvokeOperations;
  std::vector<std::string> SkillProxyTargets;
  Duration SkillProxyTimeout{0};
  Duration InvokeTimeout{0};
  Duration TaskMaxRuntime{0};
  Duration TaskRetention{0};
  std::string TaskWebhook;
  std::string TaskExecutorWebhook;
  std::vector<std::string> EventSubscriptions;

  // Nothing, or the first failing check's error. A disabled record is valid
  // whatever it holds.
  rt::Error Validate() const;
  // Fills zero and blank limits with their defaults, in place; never trims.
  void normalize();
  void normalizeRegistry();
  void normalizeMailbox();
  // RegistryMode trimmed and lower-cased; "auto" when that is empty.
  std::string registryMode() const;
  // True when the allow-list is empty or one entry, trimmed, equals `name`.
  bool servesSkill(std::string_view name) const;
  // True when one entry of InvokeOperations, trimmed, equals `op` trimmed.
  bool servesOperation(std::string_view op) const;
  // Name, unlimited reconnection, 2 s wait and at most one credential.
  std::vector<NATSOption> natsOptions() const;
};

Config DefaultConfig();

// "ostrivo-mesh" for an empty prefix, else the trimmed prefix, "-" and 8
// random characters.
std::string meshConnectionName(std::string_view prefix);

// The skills served here by name ("ping", "describe", "status") and every
// servable one (those, the four task skills, "invoke" and "skillproxy").
const std::vector<std::string>& BuiltinSkillNames();
const std::vector<std::string>& ServableSkillNames();

// True when `id` can stand in a NATS subject as it is: not empty, at most
// kMaxPeerIDBytes long, no blank or control character, no "*" or ">", no
// empty dot-separated part.
bool subjectSafeID(std::string_view id);

// The refusal of an id that is not subjectSafeID: "%s %q cannot be used in a
// NATS subject (…)" with `what` and the id (cut to 128 bytes, quoted by
// `quote`; JSON's escapes when none is given), its cause ErrNotSubjectSafe;
// nothing for a safe id.
inline const rt::Error ErrNotSubjectSafe = rt::NewError("id cannot be used in a NATS subject");
rt::Error checkSubjectID(std::string_view what, std::string_view id,
                         std::string (*quote)(std::string_view) = nullptr);

// True when `name` is a JetStream bucket name: letters, digits, "_" and "-".
bool validBucketName(std::string_view name);

}  // namespace bellwick::mesh
