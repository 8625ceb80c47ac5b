// The gateway's settings record and its loader: every setting is a
// command-line option whose default comes from an environment variable.
//
//   config::LoadResult r = config::Load({"gateway", "-token", "s3cret", "--http-addr=:8080"},
//                                       {.getenv = my_env, .output = &err_stream});
//   if (!r.config) return r.exit_status;    // usage / messages already written
//   const config::Config& cfg = *r.config;  // read-only from here on
//
//   // In main: reads argv and the process environment, exits on failure.
//   config::Config cfg = config::Load(argc, argv, mesh::DefaultAgentID);
//
// Precedence: built-in default < environment variable (when it reads for the
// setting's type) < command line. After parsing, `Token`, `AgentDB`,
// `TLSCert` and `TLSKey` are trimmed (an empty `AgentDB` falls back to the
// default path), an empty token ends the load, and the clamped settings that
// are below 1 return to their built-in defaults. Mesh settings are stored as
// given; turning them into the mesh's own settings is the mesh's business.
//
// Environment variable of option "max-agent-connections":
// "BELLWICK_GATEWAY_MAX_AGENT_CONNECTIONS"; the "websocket-…" options use
// "BELLWICK_GATEWAY_WS_…"; "max-message-bytes" falls back to
// "BELLWICK_GATEWAY_GRPC_MAX_MESSAGE_BYTES"; "http-addr" falls back to "PORT";
// "BELLWICK_GATEWAY_DATA_DIR" moves the default database and identity paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/config.h"

namespace bellwick::config {

using Duration = std::chrono::nanoseconds;

// Reads one environment variable; the empty text when it is unset.
using Getenv = std::function<std::string(const std::string& name)>;
// The process environment.
Getenv ProcessEnv();

// Built-in defaults that the clamps return to and that readers fall back on.
inline constexpr int64_t kDefaultMaxAgentConnections = 256;
inline constexpr int64_t kDefaultMaxBrowserConnections = 128;
inline constexpr int64_t kDefaultMaxTerminalConnections = 512;
inline constexpr Duration kDefaultRequestTimeout = std::chrono::minutes(2);
inline constexpr Duration kDefaultChatPrepareTimeout = std::chrono::seconds(2);
inline constexpr Duration kDefaultChatDeliveryTimeout = std::chrono::seconds(5);
inline constexpr Duration kDefaultChatStartTimeout = std::chrono::seconds(5);
inline constexpr Duration kDefaultChatRenderStartTimeout = std::chrono::seconds(10);
inline constexpr Duration kDefaultHeartbeatPeriod = std::chrono::seconds(30);
inline constexpr Duration kDefaultWebSocketHeartbeatPeriod = std::chrono::seconds(15);
inline constexpr Duration kDefaultWebSocketHeartbeatGrace = std::chrono::seconds(5);
inline constexpr Duration kDefaultWebSocketWriteTimeout = std::chrono::seconds(10);
inline constexpr int64_t kDefaultWebSocketWriteQueueSize = 512;
inline constexpr int64_t kDefaultMaxMessageBytes = 64 << 20;
inline constexpr int64_t kDefaultRelayBufferSeconds = 30;
// "max-http-connections" of 0 (its default) takes the descriptor limit less
// the three WebSocket caps and kDescriptorReserve (files, the database,
// outbound connections), but never less than the three caps together (each
// WebSocket starts as an HTTP connection) nor kMinHTTPConnections.
inline constexpr int64_t kDescriptorReserve = 256;
inline constexpr int64_t kMinHTTPConnections = 64;

// The settings record. Filled once by Load, read-only afterwards.
struct Config {
  std::string Token;
  std::string AgentDB;
  int64_t MaxAgentConnections = 0;
  int64_t MaxBrowserConnections = 0;
  int64_t MaxTerminalConnections = 0;
  // Open HTTP connections, upgraded ones not counted (see kDescriptorReserve).
  int64_t MaxHTTPConnections = 0;
  std::string HTTPAddr;
  std::string TLSCert;
  std::string TLSKey;
  // Reverse proxies whose forwarding headers name the client ("-trusted-proxies":
  // addresses and CIDR ranges, comma or blank separated; empty: none).
  std::string TrustedProxies;
  // The host under which each tunnel is served as "<slug>.<TunnelHost>"
  // (lower case, no trailing dot); empty: tunnels only under "/t/<slug>/".
  std::string TunnelHost;
  Duration RequestTimeout{0};
  Duration ChatPrepareTimeout{0};
  Duration ChatDeliveryTimeout{0};
  Duration ChatStartTimeout{0};
  Duration ChatRenderStartTimeout{0};
  Duration HeartbeatPeriod{0};
  Duration WebSocketHeartbeatPeriod{0};
  Duration WebSocketHeartbeatGrace{0};
  Duration WebSocketWriteTimeout{0};
  int64_t WebSocketWriteQueueSize = 0;
  int64_t MaxMessageBytes = 0;
  int64_t RelayBufferSeconds = 0;

  // Mesh settings ("mesh-…" options), unclamped.
  bool MeshEnabled = false;
  std::string MeshURL;
  std::string MeshAgentID;
  std::string MeshIdentityPath;
  std::string MeshCapabilities;
  std::string MeshToken;
  std::string MeshUser;
  std::string MeshPassword;
  std::string MeshDisplayName;
  std::string MeshCredsFile;
  std::string MeshVerifyMode;
  Duration MeshClockSkew{0};
  std::string MeshTrustedPeers;
  bool MeshTrustOnFirstUse = false;
  int64_t MeshMaxEnvelopeBytes = 0;
  double MeshRateLimitPerSec = 0;
  int64_t MeshRateLimitBurst = 0;
  bool MeshSkillsEnabled = false;
  std::string MeshSkills;
  std::string MeshAcceptedVersions;
  std::string MeshRegistryMode;
  std::string MeshRegistryBucket;
  Duration MeshRegistryTTL{0};
  bool MeshMailbox = false;
  std::string MeshMailboxStream;
  Duration MeshMailboxMaxAge{0};
  int64_t MeshMailboxMaxMsgs = 0;
  bool MeshAllowRemoteInvoke = false;
  bool MeshRequireVerifiedInvoke = false;
  std::string MeshInvokeOperations;
  std::string MeshSkillProxyTargets;
  int64_t MeshSkillProxyTimeout = 0;  // seconds
  Duration MeshInvokeTimeout{0};
  Duration MeshTaskMaxRuntime{0};
  Duration MeshTaskRetention{0};
  std::string MeshTaskWebhook;
  std::string MeshTaskExecutorWebhook;
  int64_t MeshApprovalHistory = 0;
};

struct LoadOptions {
  Getenv getenv;                   // null: the process environment
  std::ostream* output = nullptr;  // usage and messages; null: standard error
  // Default of "mesh-agent-id" (the mesh's default agent id); null: empty.
  std::function<std::string()> default_mesh_agent_id;
  // The descriptor limit "max-http-connections" is derived from; 0: the
  // process's (ProcessDescriptorLimit).
  uint64_t descriptor_limit = 0;
};

struct LoadResult {
  std::optional<Config> config;  // set when the settings loaded
  // Otherwise the process's exit status: 0 after a help request, 2 for a bad
  // command line or a missing gateway token.
  int exit_status = 0;
};

// Loads the settings from `args` (args[0] is the program path, which names
// the program in the usage text) and the environment. Writes the parser's
// message and the usage text, or the usage text and "gateway token is
// required", to the output when it fails.
LoadResult Load(const std::vector<std::string>& args, const LoadOptions& options = {});

// Load on the process's command line and environment, writing to standard
// error; ends the process with the exit status when loading fails.
Config Load(int argc, char** argv, std::function<std::string()> default_mesh_agent_id = nullptr);

// The process's soft limit of open descriptors (RLIMIT_NOFILE); 1<<20 when
// it has none.
uint64_t ProcessDescriptorLimit();
// Raises the process's soft limit of open descriptors to its hard limit (at
// start-up, before Load derives from it) and returns the soft limit then in
// force (ProcessDescriptorLimit).
uint64_t RaiseDescriptorLimit();
// The derived "max-http-connections": `descriptor_limit` less the WebSocket
// caps of `c` and kDescriptorReserve, but at least the WebSocket caps
// together and at least kMinHTTPConnections.
int64_t DefaultMaxHTTPConnections(uint64_t descriptor_limit, const Config& c);
// The descriptors `c` may hold at once: kDescriptorReserve, the three
// WebSocket caps and the HTTP cap. Above the descriptor limit, the limit
// cannot hold the configured maxima.
int64_t DescriptorsNeeded(const Config& c);

// Environment readers: the effective default of a setting, `def` when the
// variable is unset or does not read for the type.
// Integers: a decimal integer (optional sign, no blanks) above 0.
int64_t getenvInt(const Getenv& env, const std::string& key, int64_t def);
int64_t getenvInt64(const Getenv& env, const std::string& key, int64_t def);
// Floats: trimmed, a floating-point number, not below 0.
double getenvFloat(const Getenv& env, const std::string& key, double def);
// Durations: untrimmed duration syntax; zero and negative values count.
Duration getenvDuration(const Getenv& env, const std::string& key, Duration def);
// Flags: trimmed, any case; 1/true/yes/on and 0/false/no/off.
bool getenvBool(const Getenv& env, const std::string& key, bool def);

// ":" + "PORT" (trimmed), "PORT" itself when it begins with ":", ":443" without it.
std::string defaultHTTPAddr(const Getenv& env);
// $BELLWICK_GATEWAY_DATA_DIR/gateway.db, else <user config dir>/bellwick/gateway.db,
// else "bellwick-gateway.db".
std::string defaultAgentDBPath(const Getenv& env);
// $BELLWICK_GATEWAY_DATA_DIR/mesh/ostrivo-identity.json, else
// <user config dir>/bellwick/mesh/ostrivo-identity.json, else "ostrivo-mesh-identity.json".
std::string defaultMeshIdentityPath(const Getenv& env);
// The user's configuration directory: $XDG_CONFIG_HOME when set (it must be an
// absolute path), else $HOME/.config; nothing when neither is usable.
std::optional<std::string> userConfigDir(const Getenv& env);

// Rewrites the older option names before parsing: "grpc-addr" and
// "command-queue-timeout" (with their values) are dropped, and
// "grpc-max-message-bytes" becomes "max-message-bytes" unless that is given
// too. args[0] is kept; "--" and everything after it pass unchanged.
std::vector<std::string> normalizeLegacyArgs(const std::vector<std::string>& args);

// Lexical path helpers: Clean collapses separators and "." and ".." elements
// ("" becomes "."); Join joins the non-empty elements with "/" and cleans.
std::string CleanPath(std::string_view path);
std::string JoinPath(std::initializer_list<std::string_view> elems);

// The mesh's own settings from the "mesh-…" options: the mesh defaults with
// each option applied by its rule (copied; only when not blank; only when
// above 0; or as a list). Normalisation and validation are the mesh's.
mesh::Config MeshConfig(const Config& c);
// The text split at every ",", items trimmed, empty items dropped; a blank
// text gives the empty list.
std::vector<std::string> splitList(std::string_view s);

}  // namespace bellwick::config
