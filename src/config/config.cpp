/*
 * Builds the gateway's configuration from built-in defaults, environment variables and
 * command-line options, and works out connection limits from the process's descriptor limit. Each
 * option is registered with a default already looked up in the environment, so parsing the command
 * line afterwards gives it the last word. Load then trims text, insists on a token, replaces
 * out-of-range core values and finally derives the HTTP connection cap, which depends on the other
 * caps being settled. Failures come back as an exit status, and only the argc/argv form ends the
 * process. The descriptor functions read or raise the process-wide soft limit, so raising it
 * affects the derived cap only if done before Load.
 */
#include "config/config.h"

#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>

#include "flags/flags.h"
#include "flags/parse.h"
#include "rt/text.h"

namespace bellwick::config {
namespace {

using namespace std::chrono_literals;

// "BELLWICK_GATEWAY_" + the option name upper-cased with "_" for "-".
std::string EnvKey(std::string_view option) { return flags::EnvName("BELLWICK_GATEWAY_", option); }

// Registers options whose defaults come from the environment.
struct Registrar {
  // Both are references to objects owned by Load, so a Registrar must not outlive that call.
  flags::FlagSet& fs;
  const Getenv& env;

  // An empty variable counts as unset. Exporting an option's variable with no value therefore
  // gives the built-in default, not an empty setting.
  std::string EnvText(const std::string& key, std::string def) const {
    std::string v = env(key);
    return v.empty() ? def : v;
  }
  // The environment value is handed over as the option's default, which is what gives the order
  // command line, then environment, then built-in. The target must stay at the same address until
  // parsing is done.
  void Text(std::string* p, const char* name, std::string def, const char* help,
            unsigned opts = flags::kNone) {
    fs.StringVar(p, name, EnvText(EnvKey(name), std::move(def)), help, opts);
  }
  // A non-empty key replaces the derived variable name, for options whose variable does not follow
  // the option's spelling.
  void Int(int64_t* p, const char* name, int64_t def, const char* help, std::string key = "") {
    fs.IntVar(p, name, getenvInt(env, key.empty() ? EnvKey(name) : key, def), help);
  }
  void Int64(int64_t* p, const char* name, int64_t def, const char* help) {
    fs.IntVar(p, name, getenvInt64(env, EnvKey(name), def), help);
  }
  void Float(double* p, const char* name, double def, const char* help) {
    fs.Float64Var(p, name, getenvFloat(env, EnvKey(name), def), help);
  }
  // As with Int, the key is for variables that are not named after their option; the WebSocket
  // options use it for their shorter "WS" names.
  void Dur(Duration* p, const char* name, Duration def, const char* help, std::string key = "") {
    fs.DurationVar(p, name, getenvDuration(env, key.empty() ? EnvKey(name) : key, def), help);
  }
  void Bool(bool* p, const char* name, bool def, const char* help) {
    fs.BoolVar(p, name, getenvBool(env, EnvKey(name), def), help);
  }
};

// Zero or negative values are let through here. Load corrects many of them after parsing, so a new
// option that needs a lower bound also needs a line there.
void RegisterCore(Registrar& r, Config& c) {
  // The default may be the real token taken from the environment, hence kHideDefault. Load refuses
  // to go on while this is blank.
  r.Text(&c.Token, "token", "", "gateway authentication token", flags::kHideDefault);
  r.Text(&c.AgentDB, "agent-db", defaultAgentDBPath(r.env),
         "per-agent token SQLite database path (auto-created by default)");
  r.Int(&c.MaxAgentConnections, "max-agent-connections", kDefaultMaxAgentConnections,
        "maximum concurrent desktop agent connections");
  r.Int(&c.MaxBrowserConnections, "max-browser-connections", kDefaultMaxBrowserConnections,
        "maximum concurrent browser connections");
  r.Int(&c.MaxTerminalConnections, "max-terminal-connections", kDefaultMaxTerminalConnections,
        "maximum concurrent terminal data-plane connections");
  // Zero is a marker, not a limit: Load replaces anything below 1 with a value computed from the
  // descriptor limit and the three WebSocket caps.
  r.Int(&c.MaxHTTPConnections, "max-http-connections", 0,
        "maximum concurrent HTTP connections, upgraded WebSockets not counted (0: the descriptor "
        "limit less a reserve for agent, browser and terminal connections)");
  r.Text(&c.HTTPAddr, "http-addr", defaultHTTPAddr(r.env), "HTTP listen address");
  r.Text(&c.TLSCert, "tls-cert", "", "TLS certificate path");
  r.Text(&c.TLSKey, "tls-key", "", "TLS private key path");
  r.Text(&c.TrustedProxies, "trusted-proxies", "",
         "addresses or CIDR ranges of reverse proxies whose X-Forwarded-For or Forwarded header "
         "names the "
         "client (empty: none; every peer counts as what its socket says)");
  // Load trims this, drops trailing dots and lower-cases it, so code that reads the setting sees
  // one spelling.
  r.Text(&c.TunnelHost, "tunnel-host", "",
         "host name under which each tunnel is served as <slug>.<host> (empty: only under "
         "/t/<slug>/)");
  r.Dur(&c.RequestTimeout, "request-timeout", kDefaultRequestTimeout,
        "request timeout for non-streaming API calls");
  r.Dur(&c.ChatPrepareTimeout, "chat-prepare-timeout", kDefaultChatPrepareTimeout,
        "timeout for the pre-submit desktop agent liveness probe");
  r.Dur(&c.ChatDeliveryTimeout, "chat-delivery-timeout", kDefaultChatDeliveryTimeout,
        "timeout delivering an accepted chat command to the desktop agent stream");
  r.Dur(&c.ChatStartTimeout, "chat-start-timeout", kDefaultChatStartTimeout,
        "initial timeout waiting for a delivered remote chat request to start");
  r.Dur(&c.ChatRenderStartTimeout, "chat-render-start-timeout", kDefaultChatRenderStartTimeout,
        "additional timeout waiting for the desktop app to start a delivered remote chat request");
  r.Dur(&c.HeartbeatPeriod, "heartbeat-period", kDefaultHeartbeatPeriod,
        "ping interval for agent connection");
  // The explicit key is needed because the derived name would contain WEBSOCKET where the variable
  // has WS.
  r.Dur(&c.WebSocketHeartbeatPeriod, "websocket-heartbeat-period", kDefaultWebSocketHeartbeatPeriod,
        "ping interval for browser WebSocket connections", "BELLWICK_GATEWAY_WS_HEARTBEAT_PERIOD");
  r.Dur(&c.WebSocketHeartbeatGrace, "websocket-heartbeat-grace", kDefaultWebSocketHeartbeatGrace,
        "extra slack added to the browser WebSocket idle timeout (idle = 3x period + grace)",
        "BELLWICK_GATEWAY_WS_HEARTBEAT_GRACE");
  r.Dur(&c.WebSocketWriteTimeout, "websocket-write-timeout", kDefaultWebSocketWriteTimeout,
        "write timeout for browser WebSocket connections", "BELLWICK_GATEWAY_WS_WRITE_TIMEOUT");
  r.Int(&c.WebSocketWriteQueueSize, "websocket-write-queue-size", kDefaultWebSocketWriteQueueSize,
        "write queue buffer size for browser WebSocket connections",
        "BELLWICK_GATEWAY_WS_WRITE_QUEUE_SIZE");
  // The inner lookup supplies the default for the outer one. BELLWICK_GATEWAY_MAX_MESSAGE_BYTES
  // wins over the GRPC variable, which wins over the built-in size, and a command-line value beats
  // all three.
  r.Int(&c.MaxMessageBytes, "max-message-bytes",
        getenvInt(r.env, "BELLWICK_GATEWAY_GRPC_MAX_MESSAGE_BYTES", kDefaultMaxMessageBytes),
        "maximum WebSocket protobuf message size in bytes");
  r.Int(&c.RelayBufferSeconds, "relay-buffer-seconds", kDefaultRelayBufferSeconds,
        "seconds of chat events to buffer for brief reconnections");
}

// Load does not trim, clamp or check any of these after parsing, so zeros, negative numbers and
// unknown mode words reach the mesh code as given. Several options use zero to ask for a default
// that is chosen there.
void RegisterMesh(Registrar& r, Config& c, const std::string& default_agent_id) {
  r.Bool(&c.MeshEnabled, "mesh-enabled", false, "enable the NATS event mesh and Corvane bridge");
  r.Text(&c.MeshURL, "mesh-url", "", "NATS server URL for the mesh bridge");
  // The caller supplies this default, and it may be an empty string when it gave Load no function
  // for it.
  r.Text(&c.MeshAgentID, "mesh-agent-id", default_agent_id,
         "mesh agent id, unique across the mesh (fixed once the identity file exists)");
  r.Text(&c.MeshCapabilities, "mesh-capabilities", "",
         "comma-separated capabilities this edge advertises to the mesh");
  r.Text(&c.MeshIdentityPath, "mesh-identity-path", defaultMeshIdentityPath(r.env),
         "mesh identity file path (minted on first use)");
  // As with the gateway token, the default can be a secret from the environment; the password
  // below is marked for the same reason.
  r.Text(&c.MeshToken, "mesh-token", "", "NATS token authentication", flags::kHideDefault);
  r.Text(&c.MeshUser, "mesh-user", "", "NATS user authentication");
  r.Text(&c.MeshPassword, "mesh-password", "", "NATS password authentication", flags::kHideDefault);
  r.Text(&c.MeshDisplayName, "mesh-name", "Ostrivo Gateway", "mesh manifest display name");
  r.Text(&c.MeshCredsFile, "mesh-creds-file", "",
         "NATS credentials file for the mesh bridge (NKey/JWT; takes precedence over token and "
         "user/password)");
  r.Text(&c.MeshVerifyMode, "mesh-verify-mode", "prefer",
         "inbound envelope verification: off, prefer (verify when signed), or require (reject "
         "unsigned)");
  r.Dur(&c.MeshClockSkew, "mesh-clock-skew", 5min,
        "how far an envelope timestamp may drift before it is refused");
  r.Text(
      &c.MeshTrustedPeers, "mesh-trusted-peers", "",
      "comma-separated fingerprints (sha256:<hex>) of peers to trust without first-use learning");
  r.Bool(&c.MeshTrustOnFirstUse, "mesh-trust-on-first-use", true,
         "record a peer's identity fingerprint on its first verified message");
  // 1 << 20 is 1048576 bytes, one mebibyte.
  r.Int(&c.MeshMaxEnvelopeBytes, "mesh-max-envelope-bytes", 1 << 20,
        "maximum size of a single inbound mesh envelope in bytes");
  r.Float(&c.MeshRateLimitPerSec, "mesh-rate-limit-per-second", 50,
          "sustained inbound mesh messages per second allowed from one sender (0 disables)");
  r.Int(&c.MeshRateLimitBurst, "mesh-rate-limit-burst", 100,
        "inbound mesh burst allowance per sender");
  r.Bool(
      &c.MeshSkillsEnabled, "mesh-skills-enabled", true,
      "serve mesh skills at all (ping, describe, status and the gated invoke); false serves none");
  r.Text(&c.MeshSkills, "mesh-skills", "",
         "comma-separated built-in mesh skills to serve; empty serves all of them");
  r.Text(&c.MeshAcceptedVersions, "mesh-accepted-versions", "",
         "comma-separated protocol versions to accept from peers; empty accepts any");
  r.Text(&c.MeshRegistryMode, "mesh-registry", "auto",
         "mesh discovery registry: auto (JetStream KV when available, else broadcast), jetstream "
         "(required), or "
         "broadcast");
  r.Text(&c.MeshRegistryBucket, "mesh-registry-bucket", "mesh_registry",
         "JetStream KV bucket holding one manifest per mesh edge");
  // The zero stays in the configuration as it is, so whoever reads it has to apply the
  // three-interval rule.
  r.Dur(&c.MeshRegistryTTL, "mesh-registry-ttl", 0s,
        "how long a registry entry stays valid without a heartbeat (0 uses three heartbeat "
        "intervals)");
  r.Bool(&c.MeshMailbox, "mesh-mailbox", false,
         "keep mesh skill invocations for an absent agent in a JetStream stream "
         "(mesh.agent.*.mailbox) and "
         "deliver them when it returns; requires JetStream");
  r.Text(&c.MeshMailboxStream, "mesh-mailbox-stream", "MESH_AGENT_MAILBOX",
         "JetStream stream backing the durable mesh mailbox");
  r.Dur(&c.MeshMailboxMaxAge, "mesh-mailbox-max-age", 0s,
        "how long an undelivered mailbox message is retained (0 uses seven days)");
  r.Int64(&c.MeshMailboxMaxMsgs, "mesh-mailbox-max-msgs", 0,
          "how many mailbox messages are retained per stream (0 uses the built-in bound)");
  r.Bool(&c.MeshAllowRemoteInvoke, "mesh-allow-remote-invoke", true,
         "allow peers to invoke operations on desktop agents behind this edge");
  r.Bool(&c.MeshRequireVerifiedInvoke, "mesh-require-verified-invoke", true,
         "refuse remote invocation whose caller identity was not verified (needs a signed, trusted "
         "peer)");
  // An empty list has to be given on the command line. An empty environment variable counts as
  // unset and leaves "task" in place.
  r.Text(&c.MeshInvokeOperations, "mesh-invoke-operations", "task",
         "comma-separated operations a peer may invoke remotely; empty exposes none");
  r.Text(&c.MeshSkillProxyTargets, "mesh-skill-proxy-targets", "",
         "comma-separated local harness agent ids the skillproxy skill may reach; empty disables "
         "the proxy");
  r.Int(&c.MeshSkillProxyTimeout, "mesh-skill-proxy-timeout", 0,
        "seconds bounding one proxied request; 0 uses the mesh default");
  r.Dur(&c.MeshInvokeTimeout, "mesh-invoke-timeout", 3min,
        "how long one remote invocation may run before the edge gives up on it");
  r.Dur(&c.MeshTaskMaxRuntime, "mesh-task-max-runtime", 0s,
        "how long one async task may run before the edge fails it (0 uses thirty minutes)");
  r.Dur(&c.MeshTaskRetention, "mesh-task-retention", 0s,
        "how long a finished task stays queryable before it is pruned (0 uses seven days)");
  r.Text(&c.MeshTaskWebhook, "mesh-task-webhook", "",
         "default URL to POST a signed task notification to when a task this gateway created "
         "finishes (a "
         "per-task notifyUrl on the create takes precedence)");
  r.Text(&c.MeshTaskExecutorWebhook, "mesh-task-executor-webhook", "",
         "URL to POST a signed notification to when a task this gateway executes for a peer pauses "
         "for input "
         "(the task and its question are the payload)");
  r.Int(&c.MeshApprovalHistory, "mesh-approval-history", 200,
        "how many decided mesh approvals to retain in memory and on disk (negative removes the "
        "bound)");
}

// Replaces a value below one with the default, not with one: a cap of -5 becomes the built-in cap.
// It serves integers and durations alike; for a duration T(1) is a single tick, so zero and
// negative times are replaced while very short positive ones are kept.
template <class T>
void ClampBelowOne(T& v, T def) {
  if (v < T(1)) v = def;
}

}  // namespace

// Gives the soft limit as a finite number. When the limit is unlimited or cannot be read, 2^20 =
// 1048576 stands in, so callers can subtract from the result without a special case for infinity.
uint64_t ProcessDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
    return uint64_t{1} << 20;
  return static_cast<uint64_t>(lim.rlim_cur);
}

// Lifts the soft limit to the hard one, which needs no privilege, for the whole process. Call it
// before Load if the raised limit is to count in the derived HTTP cap.
uint64_t RaiseDescriptorLimit() {
  rlimit lim{};
  // An unlimited soft limit, or one already equal to the hard limit, leaves nothing to raise.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
      lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    // Only the soft value changes. With a soft limit of 1024 and a hard limit of 4096, the process
    // asks for 4096 and keeps 4096 as its ceiling.
    raised.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &raised);  // on failure the old soft limit stays, and counts
  }
  // The limit is read again instead of assumed, so the result is right whether or not the change
  // succeeded.
  return ProcessDescriptorLimit();
}

namespace {

// A quarter of the range leaves room for two capped amounts plus the descriptor reserve in one
// signed addition.
constexpr int64_t kMaxSum = INT64_MAX / 4;  // no sum below overflows

// The three WebSocket caps together.
int64_t WebSocketMaxima(const Config& c) {
  int64_t sum = 0;
  for (int64_t cap : {c.MaxAgentConnections, c.MaxBrowserConnections, c.MaxTerminalConnections}) {
    // A negative cap counts as zero. Both the running sum and the added cap are at most kMaxSum,
    // so the addition stays within half the range before it is capped again.
    sum = std::min(sum + std::clamp<int64_t>(cap, 0, kMaxSum), kMaxSum);
  }
  return sum;
}

}  // namespace

// Gives HTTP what remains of the descriptors after the reserve and the WebSocket caps, but never
// less than those caps together or kMinHTTPConnections. With a limit of 1000 and caps adding up to
// 900, the remainder is 100 less the reserve, so the 900 wins. The result can thus ask for more
// descriptors than the limit allows; DescriptorsNeeded gives the total to compare with it.
int64_t DefaultMaxHTTPConnections(uint64_t descriptor_limit, const Config& c) {
  const int64_t maxima = WebSocketMaxima(c);
  // The minimum is taken while the value is still unsigned. Converting first could turn a huge
  // limit into a negative number.
  const int64_t limit = static_cast<int64_t>(std::min<uint64_t>(descriptor_limit, kMaxSum));
  // Each WebSocket starts as an HTTP connection: the endpoints can fill up
  // at once only with this many places for their upgrades.
  return std::max({limit - kDescriptorReserve - maxima, maxima, kMinHTTPConnections});
}

// Adds up the reserve and all four caps. MaxHTTPConnections must already be settled, since a zero
// there adds nothing. When the derived cap is the plain remainder, the total comes out equal to
// the descriptor limit; when one of the lower bounds raised it, the total is larger.
int64_t DescriptorsNeeded(const Config& c) {
  return std::min(kDescriptorReserve + WebSocketMaxima(c) +
                      std::clamp<int64_t>(c.MaxHTTPConnections, 0, kMaxSum),
                  kMaxSum);
}

// Returns either a configuration with status 0 or no configuration with the exit status to use; it
// never ends the process itself. The order matters: options are registered before parsing, text is
// trimmed before the token check, and the caps are corrected before the HTTP cap is computed from
// them.
LoadResult Load(const std::vector<std::string>& args, const LoadOptions& options) {
  const Getenv env = options.getenv ? options.getenv : ProcessEnv();
  std::ostream& out = options.output ? *options.output : std::cerr;
  const std::vector<std::string> argv = normalizeLegacyArgs(args);

  // The option set writes into this object through pointers, so it must stay in place until
  // parsing is over. It is moved out only at the end.
  Config c;
  flags::FlagSet fs(argv.empty() ? std::string() : argv[0], &out);
  Registrar r{fs, env};
  RegisterCore(r, c);
  // The function runs before the command line is parsed, so anything it does also happens for a
  // help request or a bad option, and when another id is configured.
  RegisterMesh(r, c,
               options.default_mesh_agent_id ? options.default_mesh_agent_id() : std::string());

  std::vector<std::string> rest;
  // The first argument is the program name, not an option. The check matters because begin() + 1
  // is undefined on an empty vector.
  if (!argv.empty()) rest.assign(argv.begin() + 1, argv.end());
  if (rt::Error err = fs.Parse(rest)) {
    out.flush();
    // Asking for help is a normal end with status 0; every other parse error gives 2.
    return LoadResult{std::nullopt, rt::Is(err, flags::ErrHelp) ? 0 : 2};
  }

  // Trimming comes after parsing so that environment and command-line values are treated alike. A
  // token of spaces only becomes empty and is refused below.
  c.Token = std::string(rt::TrimSpace(c.Token));
  c.AgentDB = std::string(rt::TrimSpace(c.AgentDB));
  // A blank path given explicitly falls back to the default too, so the database path is not left
  // blank by an empty option.
  if (c.AgentDB.empty()) c.AgentDB = defaultAgentDBPath(env);
  c.TLSCert = std::string(rt::TrimSpace(c.TLSCert));
  c.TLSKey = std::string(rt::TrimSpace(c.TLSKey));
  // Host names ignore case and may end in a root dot. Trimming, dropping dots and lower-casing
  // turn " T.Example. " into "t.example"; a value of dots alone ends up empty, which means no
  // tunnel host.
  c.TunnelHost = std::string(rt::TrimSpace(c.TunnelHost));
  while (!c.TunnelHost.empty() && c.TunnelHost.back() == '.') c.TunnelHost.pop_back();
  // The step through unsigned char is required, because tolower is undefined for negative char
  // values.
  for (char& ch : c.TunnelHost)
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

  // This follows parsing so that a help request succeeds without a token.
  if (c.Token.empty()) {
    fs.Usage();
    out << "gateway token is required\n";
    out.flush();
    return LoadResult{std::nullopt, 2};
  }

  // The three connection caps must be corrected before the HTTP cap is derived below, which adds
  // them up; a zero left in one would make that sum too small.
  ClampBelowOne(c.MaxAgentConnections, kDefaultMaxAgentConnections);
  ClampBelowOne(c.MaxBrowserConnections, kDefaultMaxBrowserConnections);
  ClampBelowOne(c.MaxTerminalConnections, kDefaultMaxTerminalConnections);
  ClampBelowOne(c.ChatPrepareTimeout, kDefaultChatPrepareTimeout);
  ClampBelowOne(c.ChatDeliveryTimeout, kDefaultChatDeliveryTimeout);
  ClampBelowOne(c.ChatStartTimeout, kDefaultChatStartTimeout);
  ClampBelowOne(c.ChatRenderStartTimeout, kDefaultChatRenderStartTimeout);
  ClampBelowOne(c.WebSocketHeartbeatPeriod, kDefaultWebSocketHeartbeatPeriod);
  ClampBelowOne(c.WebSocketHeartbeatGrace, kDefaultWebSocketHeartbeatGrace);
  ClampBelowOne(c.WebSocketWriteTimeout, kDefaultWebSocketWriteTimeout);
  ClampBelowOne(c.WebSocketWriteQueueSize, kDefaultWebSocketWriteQueueSize);
  ClampBelowOne(c.MaxMessageBytes, kDefaultMaxMessageBytes);
  ClampBelowOne(c.RelayBufferSeconds, kDefaultRelayBufferSeconds);
  // An explicit value of 1 or more is kept as given, even if it exceeds what the descriptors
  // allow. A descriptor_limit of zero in the options means that the process's own limit is asked
  // for.
  if (c.MaxHTTPConnections < 1) {
    c.MaxHTTPConnections = DefaultMaxHTTPConnections(
        options.descriptor_limit ? options.descriptor_limit : ProcessDescriptorLimit(), c);
  }

  return LoadResult{std::move(c), 0};
}

// For use from main: it returns only with a usable configuration and otherwise exits with the
// status Load chose, 0 after help and 2 after an error. Output goes to standard error, as no other
// stream is set.
Config Load(int argc, char** argv, std::function<std::string()> default_mesh_agent_id) {
  std::vector<std::string> args;
  // A null entry becomes an empty string, since building a std::string from a null pointer is
  // undefined.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  LoadOptions options;
  options.default_mesh_agent_id = std::move(default_mesh_agent_id);
  LoadResult r = Load(args, options);
  if (!r.config) {
    std::cerr.flush();
    // std::exit does not unwind the stack, so destructors of the caller's local objects do not
    // run; call this before acquiring anything that needs cleaning up.
    std::exit(r.exit_status);
  }
  return std::move(*r.config);
}

}  // namespace bellwick::config
