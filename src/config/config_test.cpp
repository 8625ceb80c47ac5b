/*
 * Runs `Load` on invented environments and command lines and checks the resulting `Config`, the
 * text written and the exit status, then checks the helpers behind it directly. Most cases are
 * table rows: a row's variables and arguments go through `LoadWith`, which builds the fake
 * environment, captures the output in a string and hands both back as `Loaded`. The process itself
 * comes into play in two places: the descriptor limit test, which lowers the real soft limit and
 * must restore it, and the last test, which lets the `argc`/`argv` form of `Load` end a child
 * process.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace bellwick::config {
namespace {

using namespace std::chrono_literals;
using EnvMap = std::map<std::string, std::string>;

// The returned reader owns its map, so it stays usable after the caller's map is gone. A missing
// name reads as the empty text, as `Getenv` asks, which means a variable set to "" and an unset
// one look the same to the loader.
Getenv FakeEnv(EnvMap vars) {
  return [vars = std::move(vars)](const std::string& name) {
    // `find` is needed rather than `[]`: the lambda is not mutable, so its captured map is const,
    // and a lookup must not add entries.
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// What one load gave and what it wrote. `output` holds usage text and messages together, in the
// order they were written.
struct Loaded {
  LoadResult result;
  std::string output;
};

// The descriptor limit the tests' loads derive "max-http-connections" from.
constexpr uint64_t kTestDescriptorLimit = 20000;

// Loads with nothing taken from the process: the environment, output, agent id and descriptor
// limit are all supplied. `args` leaves out the program name, which is added here. Passing 0 as
// `descriptor_limit` brings the process's own limit back in.
Loaded LoadWith(EnvMap env, std::vector<std::string> args,
                uint64_t descriptor_limit = kTestDescriptorLimit) {
  // `opts` keeps a bare pointer to this stream, so the stream has to live until `Load` has
  // returned.
  std::ostringstream out;
  LoadOptions opts;
  opts.descriptor_limit = descriptor_limit;
  opts.getenv = FakeEnv(std::move(env));
  opts.output = &out;
  // A fixed id keeps the expected settings and usage text the same on whichever host the tests
  // run.
  opts.default_mesh_agent_id = [] { return std::string("ostrivo/testhost"); };
  // `Load` takes `args[0]` as the program path. Without this element the first option of a case
  // would be swallowed as the name; with it the usage text begins "Usage of gw:".
  args.insert(args.begin(), "gw");
  LoadResult r = Load(args, opts);
  return {std::move(r), out.str()};
}

// A settings case: environment (the token is added unless the case sets
// one), command line after the program name, and the expectations.
struct Case {
  std::string name;
  EnvMap env;
  std::vector<std::string> args;
  // Runs only after the load is known to have succeeded, so it may read the settings without
  // checking for their presence.
  std::function<void(const Config&)> check;
};

// Each row is a load that must succeed without writing anything. Together the rows pin down the
// precedence of default, environment and command line, which values each reader refuses, which
// settings are clamped, and how the default paths are found. A row names only the variables it
// needs, since the loop supplies the token.
TEST(LoadTest, SettingsTable) {
  const Case cases[] = {
      {"built-in defaults",
       {{"HOME", "/home/u"}},
       {},
       [](const Config& c) {
         // This token is the one the loop below adds; there is no built-in token.
         EXPECT_EQ(c.Token, "tok");
         // With only HOME set, the path is built from `$HOME/.config`.
         EXPECT_EQ(c.AgentDB, "/home/u/.config/bellwick/gateway.db");
         EXPECT_EQ(c.MaxAgentConnections, 256);
         EXPECT_EQ(c.MaxBrowserConnections, 128);
         EXPECT_EQ(c.MaxTerminalConnections, 512);
         // The last 256 is `kDescriptorReserve`, not the agent cap a second time: 20000 less the
         // caps 256, 128 and 512 and less the reserve leaves 18848.
         EXPECT_EQ(c.MaxHTTPConnections, 20000 - 256 - 128 - 512 - 256);
         EXPECT_EQ(c.HTTPAddr, ":443");
         EXPECT_EQ(c.TLSCert, "");
         EXPECT_EQ(c.TLSKey, "");
         EXPECT_EQ(c.TunnelHost, "");
         EXPECT_EQ(c.RequestTimeout, 2min);
         EXPECT_EQ(c.ChatPrepareTimeout, 2s);
         EXPECT_EQ(c.ChatDeliveryTimeout, 5s);
         EXPECT_EQ(c.ChatStartTimeout, 5s);
         EXPECT_EQ(c.ChatRenderStartTimeout, 10s);
         EXPECT_EQ(c.HeartbeatPeriod, 30s);
         EXPECT_EQ(c.WebSocketHeartbeatPeriod, 15s);
         EXPECT_EQ(c.WebSocketHeartbeatGrace, 5s);
         EXPECT_EQ(c.WebSocketWriteTimeout, 10s);
         EXPECT_EQ(c.WebSocketWriteQueueSize, 512);
         // 64 << 20, the built-in default written out.
         EXPECT_EQ(c.MaxMessageBytes, 67108864);
         EXPECT_EQ(c.RelayBufferSeconds, 30);
         EXPECT_FALSE(c.MeshEnabled);
         // Comes from the callback set in `LoadWith`, which supplies the default when neither the
         // variable nor the option is given.
         EXPECT_EQ(c.MeshAgentID, "ostrivo/testhost");
         EXPECT_EQ(c.MeshIdentityPath, "/home/u/.config/bellwick/mesh/ostrivo-identity.json");
         EXPECT_EQ(c.MeshDisplayName, "Ostrivo Gateway");
         EXPECT_EQ(c.MeshVerifyMode, "prefer");
         EXPECT_EQ(c.MeshClockSkew, 5min);
         EXPECT_TRUE(c.MeshTrustOnFirstUse);
         EXPECT_EQ(c.MeshMaxEnvelopeBytes, 1048576);
         EXPECT_EQ(c.MeshRateLimitPerSec, 50);
         EXPECT_EQ(c.MeshRateLimitBurst, 100);
         EXPECT_TRUE(c.MeshSkillsEnabled);
         EXPECT_EQ(c.MeshRegistryMode, "auto");
         EXPECT_EQ(c.MeshRegistryBucket, "mesh_registry");
         EXPECT_EQ(c.MeshRegistryTTL, 0s);
         EXPECT_FALSE(c.MeshMailbox);
         EXPECT_EQ(c.MeshMailboxStream, "MESH_AGENT_MAILBOX");
         EXPECT_EQ(c.MeshMailboxMaxMsgs, 0);
         EXPECT_TRUE(c.MeshAllowRemoteInvoke);
         EXPECT_TRUE(c.MeshRequireVerifiedInvoke);
         EXPECT_EQ(c.MeshInvokeOperations, "task");
         EXPECT_EQ(c.MeshSkillProxyTimeout, 0);
         EXPECT_EQ(c.MeshInvokeTimeout, 3min);
         EXPECT_EQ(c.MeshTaskMaxRuntime, 0s);
         EXPECT_EQ(c.MeshApprovalHistory, 200);
       }},
      {"environment values become defaults",
       {{"BELLWICK_GATEWAY_MAX_AGENT_CONNECTIONS", "10"},
        {"BELLWICK_GATEWAY_REQUEST_TIMEOUT", "1m30s"},
        {"BELLWICK_GATEWAY_WS_HEARTBEAT_PERIOD", "3s"},
        {"BELLWICK_GATEWAY_WS_HEARTBEAT_GRACE", "1s"},
        {"BELLWICK_GATEWAY_WS_WRITE_TIMEOUT", "250ms"},
        {"BELLWICK_GATEWAY_WS_WRITE_QUEUE_SIZE", "64"},
        {"BELLWICK_GATEWAY_WEBSOCKET_WRITE_QUEUE_SIZE", "99"},  // not the variable of that option
        {"BELLWICK_GATEWAY_TLS_CERT", " /etc/cert.pem "},
        {"BELLWICK_GATEWAY_TUNNEL_HOST", " T.Example.COM. "},
        {"BELLWICK_GATEWAY_MESH_NAME", "  Edge  "},
        {"BELLWICK_GATEWAY_MESH_MAILBOX_MAX_MSGS", "1000"},
        {"BELLWICK_GATEWAY_MESH_RATE_LIMIT_PER_SECOND", " 2.5 "}},
       {},
       [](const Config& c) {
         EXPECT_EQ(c.MaxAgentConnections, 10);
         // 1m30s is 90 seconds; the duration syntax allows several units in one value.
         EXPECT_EQ(c.RequestTimeout, 90s);
         EXPECT_EQ(c.WebSocketHeartbeatPeriod, 3s);
         EXPECT_EQ(c.WebSocketHeartbeatGrace, 1s);
         EXPECT_EQ(c.WebSocketWriteTimeout, 250ms);
         // The 64 of the "_WS_" variable counts. The 99 under the longer "_WEBSOCKET_" name is
         // there to show that it is ignored.
         EXPECT_EQ(c.WebSocketWriteQueueSize, 64);
         EXPECT_EQ(c.TLSCert, "/etc/cert.pem");     // trimmed after parsing
         EXPECT_EQ(c.TunnelHost, "t.example.com");  // a host name: lower case, no trailing dot
         EXPECT_EQ(c.MeshDisplayName, "  Edge  ");  // other texts are kept as given
         EXPECT_EQ(c.MeshMailboxMaxMsgs, 1000);
         // Floats are trimmed before reading, so " 2.5 " counts, whereas the integer reader
         // refuses " 7" in a later row.
         EXPECT_EQ(c.MeshRateLimitPerSec, 2.5);
       }},
      {"command line wins over environment",
       {{"BELLWICK_GATEWAY_MAX_AGENT_CONNECTIONS", "10"},
        {"BELLWICK_GATEWAY_MESH_ENABLED", "true"}},
       {"-max-agent-connections", "20", "--mesh-enabled=false", "-token=cli"},
       [](const Config& c) {
         EXPECT_EQ(c.MaxAgentConnections, 20);
         // The joined "=false" is how a flag is switched off on the command line, here against a
         // variable that says true.
         EXPECT_FALSE(c.MeshEnabled);
         // The row sets no token variable, so the loop adds "tok"; the option still wins over it.
         EXPECT_EQ(c.Token, "cli");
       }},
      {"integer prefixes and bare flags on the command line",
       {},
       {"--max-browser-connections=0x10", "-max-terminal-connections", "010", "-mesh-enabled",
        "-mesh-mailbox"},
       [](const Config& c) {
         // The command line reads base prefixes, so 0x10 is 16. The environment reader takes
         // decimal only, and the same text there leaves the default of 128, as a later row shows.
         EXPECT_EQ(c.MaxBrowserConnections, 16);
         // A leading zero means octal on the command line: 010 is 8, not 10.
         EXPECT_EQ(c.MaxTerminalConnections, 8);
         // A bare flag means true and does not take the next argument as its value; otherwise
         // "-mesh-mailbox" would be lost and the next check would fail.
         EXPECT_TRUE(c.MeshEnabled);
         EXPECT_TRUE(c.MeshMailbox);
       }},
      {"zero agent connections in the environment",
       {{"BELLWICK_GATEWAY_MAX_AGENT_CONNECTIONS", "0"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.MaxAgentConnections, 256); }},
      {"negative agent connections in the environment",
       {{"BELLWICK_GATEWAY_MAX_AGENT_CONNECTIONS", "-5"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.MaxAgentConnections, 256); }},
      {"leading blank in the environment",
       {{"BELLWICK_GATEWAY_MAX_AGENT_CONNECTIONS", " 7"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.MaxAgentConnections, 256); }},
      {"word in the environment",
       {{"BELLWICK_GATEWAY_MAX_AGENT_CONNECTIONS", "many"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.MaxAgentConnections, 256); }},
      {"hex in the environment is not read",
       {{"BELLWICK_GATEWAY_MAX_BROWSER_CONNECTIONS", "0x10"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.MaxBrowserConnections, 128); }},
      {"clamps return to the built-in default, not the environment's",
       {{"BELLWICK_GATEWAY_MAX_AGENT_CONNECTIONS", "10"},
        {"BELLWICK_GATEWAY_CHAT_START_TIMEOUT", "9s"}},
       {"-max-agent-connections=0", "-max-browser-connections=-1", "-max-terminal-connections=0",
        "-chat-prepare-timeout=0", "-chat-delivery-timeout=-1s", "-chat-start-timeout=0s",
        "-chat-render-start-timeout=-1ns", "-websocket-heartbeat-period=0",
        "-websocket-heartbeat-grace=0", "-websocket-write-timeout=-3s",
        "-websocket-write-queue-size=0", "-max-message-bytes=-1", "-relay-buffer-seconds=0"},
       [](const Config& c) {
         // The variable says 10 and the option says 0. The clamp goes to the built-in 256, because
         // by then the option has already replaced the environment's value.
         EXPECT_EQ(c.MaxAgentConnections, 256);
         EXPECT_EQ(c.MaxBrowserConnections, 128);
         EXPECT_EQ(c.MaxTerminalConnections, 512);
         EXPECT_EQ(c.ChatPrepareTimeout, 2s);
         EXPECT_EQ(c.ChatDeliveryTimeout, 5s);
         // The same for a duration: the environment's 9s does not come back once the option has
         // set 0s.
         EXPECT_EQ(c.ChatStartTimeout, 5s);
         EXPECT_EQ(c.ChatRenderStartTimeout, 10s);
         EXPECT_EQ(c.WebSocketHeartbeatPeriod, 15s);
         EXPECT_EQ(c.WebSocketHeartbeatGrace, 5s);
         EXPECT_EQ(c.WebSocketWriteTimeout, 10s);
         EXPECT_EQ(c.WebSocketWriteQueueSize, 512);
         EXPECT_EQ(c.MaxMessageBytes, 67108864);
         EXPECT_EQ(c.RelayBufferSeconds, 30);
       }},
      {"HTTP connection cap from the environment, the command line winning",
       {{"BELLWICK_GATEWAY_MAX_HTTP_CONNECTIONS", "500"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.MaxHTTPConnections, 500); }},
      {"trusted proxies from the environment, the command line winning",
       {{"BELLWICK_GATEWAY_TRUSTED_PROXIES", "127.0.0.1"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.TrustedProxies, "127.0.0.1"); }},
      {"trusted proxies on the command line",
       {{"BELLWICK_GATEWAY_TRUSTED_PROXIES", "127.0.0.1"}},
       {"-trusted-proxies", "10.0.0.0/8, ::1"},
       [](const Config& c) { EXPECT_EQ(c.TrustedProxies, "10.0.0.0/8, ::1"); }},
      {"HTTP connection cap on the command line",
       {{"BELLWICK_GATEWAY_MAX_HTTP_CONNECTIONS", "500"}},
       {"-max-http-connections", "700"},
       [](const Config& c) { EXPECT_EQ(c.MaxHTTPConnections, 700); }},
      {"a derived HTTP connection cap leaves room for the WebSocket caps in force",
       {{"BELLWICK_GATEWAY_MAX_HTTP_CONNECTIONS", "500"}},
       {"-max-http-connections=0", "-max-agent-connections=1000", "-max-terminal-connections=2"},
       [](const Config& c) { EXPECT_EQ(c.MaxHTTPConnections, 20000 - 1000 - 128 - 2 - 256); }},
      {"smallest values pass the clamps",
       {},
       {"-chat-prepare-timeout=1ns", "-max-agent-connections=1"},
       [](const Config& c) {
         // Durations count in nanoseconds and the clamp replaces values below 1, so 1ns is the
         // smallest that survives.
         EXPECT_EQ(c.ChatPrepareTimeout, 1ns);
         EXPECT_EQ(c.MaxAgentConnections, 1);
       }},
      {"zero request timeout in the environment",
       {{"BELLWICK_GATEWAY_REQUEST_TIMEOUT", "0s"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.RequestTimeout, 0s); }},
      {"request timeout and heartbeat are not clamped",
       {},
       {"-request-timeout=0", "-heartbeat-period=-5s"},
       [](const Config& c) {
         // A plain "0" is accepted as a duration without a unit, while "10" is refused on the
         // command line and "30" in the environment.
         EXPECT_EQ(c.RequestTimeout, 0s);
         // This setting and the request timeout are outside the clamped group, so code that reads
         // them can meet zero or a negative value.
         EXPECT_EQ(c.HeartbeatPeriod, -5s);
       }},
      {"negative duration in the environment",
       {{"BELLWICK_GATEWAY_HEARTBEAT_PERIOD", "-2s"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.HeartbeatPeriod, -2s); }},
      {"duration with a blank in the environment",
       {{"BELLWICK_GATEWAY_REQUEST_TIMEOUT", " 5s"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.RequestTimeout, 2min); }},
      {"duration without unit in the environment",
       {{"BELLWICK_GATEWAY_REQUEST_TIMEOUT", "30"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.RequestTimeout, 2min); }},
      {"GRPC message size alone",
       {{"BELLWICK_GATEWAY_GRPC_MAX_MESSAGE_BYTES", "1048576"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.MaxMessageBytes, 1048576); }},
      {"both message sizes",
       {{"BELLWICK_GATEWAY_MAX_MESSAGE_BYTES", "2048"},
        {"BELLWICK_GATEWAY_GRPC_MAX_MESSAGE_BYTES", "1048576"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.MaxMessageBytes, 2048); }},
      {"invalid message size falls back to the GRPC one",
       {{"BELLWICK_GATEWAY_MAX_MESSAGE_BYTES", "0"},
        {"BELLWICK_GATEWAY_GRPC_MAX_MESSAGE_BYTES", "4096"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.MaxMessageBytes, 4096); }},
      {"invalid GRPC message size",
       {{"BELLWICK_GATEWAY_GRPC_MAX_MESSAGE_BYTES", "big"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.MaxMessageBytes, 67108864); }},
      {"PORT number",
       {{"PORT", "8080"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.HTTPAddr, ":8080"); }},
      {"PORT with colon",
       {{"PORT", ":9000"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.HTTPAddr, ":9000"); }},
      {"PORT with blanks",
       {{"PORT", " 8081 "}},
       {},
       [](const Config& c) { EXPECT_EQ(c.HTTPAddr, ":8081"); }},
      {"PORT with a host",
       {{"PORT", "127.0.0.1:80"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.HTTPAddr, ":127.0.0.1:80"); }},
      {"http-addr variable wins over PORT",
       {{"PORT", "8080"}, {"BELLWICK_GATEWAY_HTTP_ADDR", "127.0.0.1:7000"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.HTTPAddr, "127.0.0.1:7000"); }},
      {"http-addr option wins over both",
       {{"PORT", "8080"}, {"BELLWICK_GATEWAY_HTTP_ADDR", "127.0.0.1:7000"}},
       {"-http-addr", " :1 "},
       [](const Config& c) { EXPECT_EQ(c.HTTPAddr, " :1 "); }},  // not trimmed
      {"data directory moves both default paths",
       {{"BELLWICK_GATEWAY_DATA_DIR", " /srv/bw/ "}, {"HOME", "/home/u"}},
       {},
       [](const Config& c) {
         // The blanks around the directory are trimmed and its trailing slash disappears in the
         // join. HOME is set as well, to show that the data directory comes first.
         EXPECT_EQ(c.AgentDB, "/srv/bw/gateway.db");
         EXPECT_EQ(c.MeshIdentityPath, "/srv/bw/mesh/ostrivo-identity.json");
       }},
      {"relative data directory is cleaned",
       {{"BELLWICK_GATEWAY_DATA_DIR", "./data//x/../y"}},
       {},
       [](const Config& c) {
         // "x/.." cancels out and the doubled slash collapses, which leaves "data/y". The result
         // stays relative; it is not turned into an absolute path.
         EXPECT_EQ(c.AgentDB, "data/y/gateway.db");
         EXPECT_EQ(c.MeshIdentityPath, "data/y/mesh/ostrivo-identity.json");
       }},
      {"XDG configuration directory",
       {{"XDG_CONFIG_HOME", "/xdg/"}, {"HOME", "/home/u"}},
       {},
       [](const Config& c) {
         // `XDG_CONFIG_HOME` is used as it stands, without the ".config" element that is added
         // below HOME.
         EXPECT_EQ(c.AgentDB, "/xdg/bellwick/gateway.db");
         EXPECT_EQ(c.MeshIdentityPath, "/xdg/bellwick/mesh/ostrivo-identity.json");
       }},
      {"relative XDG directory is not a configuration directory",
       {{"XDG_CONFIG_HOME", "conf"}, {"HOME", "/home/u"}},
       {},
       [](const Config& c) {
         // A relative `XDG_CONFIG_HOME` does not fall through to HOME, although HOME is usable
         // here. `userConfigDir` gives nothing, so both paths become bare file names in the
         // working directory.
         EXPECT_EQ(c.AgentDB, "bellwick-gateway.db");
         EXPECT_EQ(c.MeshIdentityPath, "ostrivo-mesh-identity.json");
       }},
      {"no configuration directory",
       {},
       {},
       [](const Config& c) {
         EXPECT_EQ(c.AgentDB, "bellwick-gateway.db");
         EXPECT_EQ(c.MeshIdentityPath, "ostrivo-mesh-identity.json");
       }},
      {"blank agent-db option falls back to the default path",
       {{"HOME", "/h"}},
       {"-agent-db", "  "},
       [](const Config& c) { EXPECT_EQ(c.AgentDB, "/h/.config/bellwick/gateway.db"); }},
      {"empty agent-db option falls back to the default path",
       {},
       {"-agent-db="},
       [](const Config& c) { EXPECT_EQ(c.AgentDB, "bellwick-gateway.db"); }},
      {"agent-db from the environment is trimmed",
       {{"BELLWICK_GATEWAY_AGENT_DB", " /x/db.sqlite "}},
       {},
       [](const Config& c) { EXPECT_EQ(c.AgentDB, "/x/db.sqlite"); }},
      {"token is trimmed",
       {{"BELLWICK_GATEWAY_TOKEN", "  padded\t"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.Token, "padded"); }},
      {"older grpc-addr with a value before the token",
       {{"BELLWICK_GATEWAY_TOKEN", ""}},
       {"-grpc-addr", ":9090", "-token", "cli"},
       [](const Config& c) { EXPECT_EQ(c.Token, "cli"); }},
      {"older options with joined values are dropped",
       {},
       {"--grpc-addr=:9090", "-command-queue-timeout=5s", "--command-queue-timeout", "3s",
        "-relay-buffer-seconds=7"},
       [](const Config& c) { EXPECT_EQ(c.RelayBufferSeconds, 7); }},
      {"older message size option",
       {},
       {"-grpc-max-message-bytes", "1024"},
       [](const Config& c) { EXPECT_EQ(c.MaxMessageBytes, 1024); }},
      {"older message size option joined with two dashes",
       {},
       {"--grpc-max-message-bytes=4096"},
       [](const Config& c) { EXPECT_EQ(c.MaxMessageBytes, 4096); }},
      {"current message size option wins over the older one",
       {},
       {"-grpc-max-message-bytes", "1024", "--max-message-bytes", "2048"},
       [](const Config& c) { EXPECT_EQ(c.MaxMessageBytes, 2048); }},
      {"arguments after -- are passed through untouched",
       {},
       {"-max-agent-connections=3", "--", "-grpc-addr", ":1", "-max-agent-connections=4"},
       [](const Config& c) { EXPECT_EQ(c.MaxAgentConnections, 3); }},
      {"parsing stops at the first non-option",
       {},
       {"-relay-buffer-seconds=9", "serve", "-relay-buffer-seconds=1"},
       [](const Config& c) { EXPECT_EQ(c.RelayBufferSeconds, 9); }},
      {"flag variable Yes",
       {{"BELLWICK_GATEWAY_MESH_ENABLED", "Yes"}},
       {},
       [](const Config& c) { EXPECT_TRUE(c.MeshEnabled); }},
      {"flag variable ON between blanks",
       {{"BELLWICK_GATEWAY_MESH_MAILBOX", "  ON  "}},
       {},
       [](const Config& c) { EXPECT_TRUE(c.MeshMailbox); }},
      {"flag variable enabled keeps the default",
       {{"BELLWICK_GATEWAY_MESH_ENABLED", "enabled"},
        {"BELLWICK_GATEWAY_MESH_SKILLS_ENABLED", "disabled"}},
       {},
       [](const Config& c) {
         // "enabled" and "disabled" are not among the words the flag reader knows, so both
         // settings keep their defaults. Checking one setting that defaults to false and one that
         // defaults to true tells an unread word from one read as false.
         EXPECT_FALSE(c.MeshEnabled);
         EXPECT_TRUE(c.MeshSkillsEnabled);
       }},
      {"flag variables that turn defaults off",
       {{"BELLWICK_GATEWAY_MESH_TRUST_ON_FIRST_USE", "off"},
        {"BELLWICK_GATEWAY_MESH_ALLOW_REMOTE_INVOKE", "0"},
        {"BELLWICK_GATEWAY_MESH_REQUIRE_VERIFIED_INVOKE", "NO"}},
       {},
       [](const Config& c) {
         // These three default to true, so a false value proves that the words "off", "0" and "NO"
         // were read, in either case.
         EXPECT_FALSE(c.MeshTrustOnFirstUse);
         EXPECT_FALSE(c.MeshAllowRemoteInvoke);
         EXPECT_FALSE(c.MeshRequireVerifiedInvoke);
       }},
      {"zero rate limit in the environment disables it",
       {{"BELLWICK_GATEWAY_MESH_RATE_LIMIT_PER_SECOND", "0"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.MeshRateLimitPerSec, 0); }},
      {"negative rate limit in the environment is refused",
       {{"BELLWICK_GATEWAY_MESH_RATE_LIMIT_PER_SECOND", "-1"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.MeshRateLimitPerSec, 50); }},
      {"negative approval history only on the command line",
       {{"BELLWICK_GATEWAY_MESH_APPROVAL_HISTORY", "-1"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.MeshApprovalHistory, 200); }},
      {"mesh settings are not clamped",
       {},
       {"-mesh-approval-history=-1", "-mesh-max-envelope-bytes=0", "-mesh-clock-skew=-1s",
        "-mesh-rate-limit-per-second=0", "-mesh-skill-proxy-timeout", "15"},
       [](const Config& c) {
         // The environment reader refuses -1, as the row before shows, but the command line takes
         // it and no clamp follows.
         EXPECT_EQ(c.MeshApprovalHistory, -1);
         EXPECT_EQ(c.MeshMaxEnvelopeBytes, 0);
         EXPECT_EQ(c.MeshClockSkew, -1s);
         EXPECT_EQ(c.MeshRateLimitPerSec, 0);
         // A plain count of seconds, so the option takes "15" without a unit, unlike the settings
         // held as `Duration`.
         EXPECT_EQ(c.MeshSkillProxyTimeout, 15);
       }},
      {"mesh texts from the environment and the command line",
       {{"BELLWICK_GATEWAY_MESH_URL", "nats://127.0.0.1:4222"},
        {"BELLWICK_GATEWAY_MESH_AGENT_ID", "ostrivo/env"},
        {"BELLWICK_GATEWAY_MESH_REGISTRY", "broadcast"},
        {"BELLWICK_GATEWAY_MESH_TOKEN", "mt"}},
       {"-mesh-invoke-operations=", "-mesh-password", "pw", "-mesh-capabilities", "a, ,b"},
       [](const Config& c) {
         EXPECT_EQ(c.MeshURL, "nats://127.0.0.1:4222");
         EXPECT_EQ(c.MeshAgentID, "ostrivo/env");
         // The variable ends in "_MESH_REGISTRY", without the "Mode" of the field's name.
         EXPECT_EQ(c.MeshRegistryMode, "broadcast");
         EXPECT_EQ(c.MeshToken, "mt");
         // An option given with an empty value replaces the default "task" by the empty text.
         // Unlike `AgentDB`, this setting has no fallback for an empty value.
         EXPECT_EQ(c.MeshInvokeOperations, "");
         EXPECT_EQ(c.MeshPassword, "pw");
         // Lists are kept as the text given, empty item included. Splitting happens later, where
         // `splitList` would turn this one into "a" and "b".
         EXPECT_EQ(c.MeshCapabilities, "a, ,b");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvMap env = c.env;
    // `emplace` leaves an existing entry alone, so a row with its own token keeps it. That
    // includes the row that sets it to "", whose token must then come from the command line.
    env.emplace("BELLWICK_GATEWAY_TOKEN", "tok");
    Loaded l = LoadWith(env, c.args);
    // The check below dereferences the settings, so a failed load has to stop the test here; the
    // captured output then tells the reason.
    ASSERT_TRUE(l.result.config.has_value()) << l.output;
    // A successful load is silent, even when older option names were dropped or a variable could
    // not be read.
    EXPECT_EQ(l.output, "");
    c.check(*l.result.config);
  }
}

// Loads that must give no settings. The whole output is compared, so a change in the order of
// usage text and message, or an additional line, fails a row.
TEST(LoadTest, FailuresAndTheirExitStatus) {
  struct Failure {
    std::string name;
    EnvMap env;
    std::vector<std::string> args;
    // 0 for a help request, 2 for the other rows.
    int status;
    std::string last_line;  // "" = the output ends with the usage text
    bool token_message;     // the usage is followed by "gateway token is required"
  };
  // Two rows depend on order. "-h" without a token still ends with 0, because help is handled
  // before the token is checked. In the last row "-grpc-addr" is dropped together with the next
  // argument, here "-token"; the remaining "x" is not an option, so parsing stops there and the
  // load fails for lack of a token.
  const Failure cases[] = {
      {"unknown option",
       {{"BELLWICK_GATEWAY_TOKEN", "t"}},
       {"-nope"},
       2,
       "flag provided but not defined: -nope",
       false},
      {"bad integer",
       {{"BELLWICK_GATEWAY_TOKEN", "t"}},
       {"--max-agent-connections=abc"},
       2,
       "invalid value \"abc\" for flag -max-agent-connections: parse error",
       false},
      {"bad duration",
       {{"BELLWICK_GATEWAY_TOKEN", "t"}},
       {"-request-timeout", "10"},
       2,
       "invalid value \"10\" for flag -request-timeout: parse error",
       false},
      {"bad flag value",
       {{"BELLWICK_GATEWAY_TOKEN", "t"}},
       {"-mesh-enabled=yes"},
       2,
       "invalid boolean value \"yes\" for -mesh-enabled: parse error",
       false},
      {"missing value",
       {{"BELLWICK_GATEWAY_TOKEN", "t"}},
       {"-token"},
       2,
       "flag needs an argument: -token",
       false},
      {"help", {}, {"-h"}, 0, "", false},
      {"long help", {{"BELLWICK_GATEWAY_TOKEN", "t"}}, {"-help"}, 0, "", false},
      {"no token", {}, {}, 2, "", true},
      {"blank token in the environment", {{"BELLWICK_GATEWAY_TOKEN", "  \t "}}, {}, 2, "", true},
      {"blank token on the command line",
       {{"BELLWICK_GATEWAY_TOKEN", "t"}},
       {"-token", "   "},
       2,
       "",
       true},
      {"older option dropped with the token as its value",
       {},
       {"-grpc-addr", "-token", "x"},
       2,
       "",
       true},
  };
  std::string usage;
  {
    // The usage text of an environment without a token.
    Loaded help = LoadWith({}, {"-h"});
    // Rows that do set a token are compared with this same text, so it also proves that the
    // token's value never shows up as a default in the usage.
    usage = help.output;
  }
  // `rfind` from position 0 tests for a prefix. The rows below build their expected output on this
  // text, so there is no point in going on without it.
  ASSERT_EQ(usage.rfind("Usage of gw:\n", 0), 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l = LoadWith(c.env, c.args);
    EXPECT_FALSE(l.result.config.has_value());
    EXPECT_EQ(l.result.exit_status, c.status);
    std::string want = usage;
    // The usage text comes first and the parser's message after it.
    if (!c.last_line.empty()) want += c.last_line + "\n";
    if (c.token_message) want += "gateway token is required\n";
    EXPECT_EQ(l.output, want);
  }
}

// Checks the usage text under an environment that sets three secret values and two ordinary ones:
// the ordinary ones must appear as defaults, the secret ones must not.
TEST(LoadTest, UsageListsEveryOptionAndHidesSecrets) {
  Loaded l = LoadWith({{"BELLWICK_GATEWAY_TOKEN", "tok-secret"},
                       {"BELLWICK_GATEWAY_MESH_TOKEN", "mesh-secret"},
                       {"BELLWICK_GATEWAY_MESH_PASSWORD", "pw-secret"},
                       {"BELLWICK_GATEWAY_MESH_USER", "alice"},
                       {"PORT", "8080"}},
                      {"--help"});
  const std::string& u = l.output;
  EXPECT_EQ(l.result.exit_status, 0);
  // All three secret values contain the word "secret", so one search covers them. It also means
  // that no option's description may use that word.
  EXPECT_EQ(u.find("secret"), std::string::npos) << u;
  // The newline directly after the description is the point of this check: no "(default …)" may
  // follow, although the variable is set.
  EXPECT_NE(u.find("  -token string\n    \tgateway authentication token\n"), std::string::npos);
  EXPECT_NE(u.find("  -mesh-token string\n    \tNATS token authentication\n"), std::string::npos);
  EXPECT_NE(u.find("  -mesh-password string\n    \tNATS password authentication\n"),
            std::string::npos);
  EXPECT_NE(u.find("  -mesh-user string\n    \tNATS user authentication (default \"alice\")\n"),
            std::string::npos);
  // The default shown is the effective one, ":8080" taken from PORT, not the built-in ":443".
  EXPECT_NE(u.find("  -http-addr string\n    \tHTTP listen address (default \":8080\")\n"),
            std::string::npos);
  EXPECT_NE(u.find("  -max-agent-connections int\n    \tmaximum concurrent desktop agent "
                   "connections (default 256)\n"),
            std::string::npos);
  // The default of 0 is not printed; the description explains in its own words what 0 does.
  EXPECT_NE(
      u.find("  -max-http-connections int\n    \tmaximum concurrent HTTP connections, upgraded "
             "WebSockets not counted (0: the descriptor limit less a reserve for agent, "
             "browser and terminal connections)\n"),
      std::string::npos);
  EXPECT_NE(u.find("  -request-timeout duration\n    \trequest timeout for non-streaming API calls "
                   "(default 2m0s)\n"),
            std::string::npos);
  // A flag has no type word after its name, and a default of false is left out; the next check
  // shows that a default of true is printed.
  EXPECT_NE(u.find("  -mesh-enabled\n    \tenable the NATS event mesh and Corvane bridge\n"),
            std::string::npos);
  EXPECT_NE(u.find("  -mesh-trust-on-first-use\n    \trecord a peer's identity fingerprint on its "
                   "first verified "
                   "message (default true)\n"),
            std::string::npos);
  EXPECT_NE(u.find("  -mesh-rate-limit-per-second float\n    \tsustained inbound mesh messages per "
                   "second allowed "
                   "from one sender (0 disables) (default 50)\n"),
            std::string::npos);
  EXPECT_NE(u.find("  -mesh-mailbox-max-msgs int\n    \thow many mailbox messages are retained per "
                   "stream (0 uses "
                   "the built-in bound)\n"),
            std::string::npos);
  EXPECT_NE(u.find("  -mesh-agent-id string\n    \tmesh agent id, unique across the mesh (fixed "
                   "once the identity "
                   "file exists) (default \"ostrivo/testhost\")\n"),
            std::string::npos);

  // Every option once, in name order.
  std::vector<std::string> names;
  std::istringstream lines(u);
  for (std::string line; std::getline(lines, line);) {
    // Option lines begin with two spaces and a dash; description lines begin with four spaces and
    // are skipped. For "  -token string" the blank is at 8, so 8 - 3 = 5 characters give "token".
    // A flag's line has no blank after the name; `find` then gives `npos`, and the huge length
    // makes `substr` run to the end of the line.
    if (line.rfind("  -", 0) == 0) names.push_back(line.substr(3, line.find(' ', 3) - 3));
  }
  // One option for each field of `Config`: 23 gateway settings and 38 mesh settings. Adding or
  // removing an option means changing this number.
  EXPECT_EQ(names.size(), 61u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // `adjacent_find` sees only neighbours, so it finds all duplicates just because the names are
  // sorted, which the line before checks.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

// The derived cap takes what the descriptor limit leaves, but never less
// than the endpoint maxima together (256 + 128 + 512 by default), each
// WebSocket starting as an HTTP connection; DescriptorsNeeded says when the
// limit cannot hold it all.
TEST(LoadTest, DerivedHTTPConnectionCapFollowsTheDescriptorLimit) {
  // `want` is the derived HTTP cap and `needed` the result of `DescriptorsNeeded` for the loaded
  // settings. A `needed` above `limit` marks a limit that is too small for the configured maxima.
  struct Case {
    uint64_t limit;
    std::vector<std::string> args;
    int64_t want;
    int64_t needed;
  };
  // With default caps, 1152 is taken off: 256 + 128 + 512 and the reserve of 256. A limit of 2048
  // leaves 896, just the caps' sum; 1216 would leave 64, so the sum applies instead. With 30000
  // browsers the sum is 30768, and 256 + 30768 + 30768 = 61792 are needed. With caps of 1, a limit
  // of 1024 leaves 765, while 300 would leave 41, so `kMinHTTPConnections` raises it to 64 and 323
  // are needed.
  const Case cases[] = {
      {1u << 20, {}, (1 << 20) - 1152, 1 << 20},
      {2048, {}, 896, 2048},  // exactly the maxima
      {1216, {}, 896, 2048},  // below that: the maxima all the same
      {1024, {}, 896, 2048},  // the usual soft limit
      {20000, {"-max-browser-connections=30000"}, 30768, 61792},  // maxima above the limit
      {1024,
       {"-max-agent-connections=1", "-max-browser-connections=1", "-max-terminal-connections=1"},
       765,
       1024},
      {300,
       {"-max-agent-connections=1", "-max-browser-connections=1", "-max-terminal-connections=1"},
       64,
       323},
  };
  for (const Case& tc : cases) {
    Loaded l = LoadWith({{"BELLWICK_GATEWAY_TOKEN", "tok"}}, tc.args, tc.limit);
    ASSERT_TRUE(l.result.config.has_value()) << l.output;
    EXPECT_EQ(l.result.config->MaxHTTPConnections, tc.want) << tc.limit;
    EXPECT_EQ(DescriptorsNeeded(*l.result.config), tc.needed) << tc.limit;
  }

  // Without a given limit the process's soft limit counts.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Below 5000 the next step would raise the limit instead of lowering it, which the hard limit
  // may forbid. An unlimited soft limit is tested by name, not by its size. The table above has
  // already run by the time the test is skipped.
  if (saved.rlim_cur != RLIM_INFINITY && saved.rlim_cur < 5000)
    GTEST_SKIP() << "descriptor limit below 5000";
  rlimit lowered = saved;
  // Only the soft limit changes. An ordinary process cannot raise a lowered hard limit again, so
  // touching it would make the later raise and the restore impossible.
  lowered.rlim_cur = 5000;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // Has to run before the raise below, so that the cap is derived from 5000.
  Loaded l = LoadWith({{"BELLWICK_GATEWAY_TOKEN", "tok"}}, {}, /*descriptor_limit=*/0);
  // Start-up raises the soft limit to the hard one first.
  const uint64_t raised = RaiseDescriptorLimit();
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  // Restored before the checks that follow: a failing ASSERT leaves the function at once and would
  // leave later tests in this process with a changed limit. The raised value was read into `now`
  // just before.
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(l.result.config.has_value()) << l.output;
  // 5000 - 1152 = 3848, which is above the caps' sum of 896, so the subtraction decides.
  EXPECT_EQ(l.result.config->MaxHTTPConnections, 5000 - 1152);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  // The return value is not always the raw limit: `ProcessDescriptorLimit` reports 1 << 20 for an
  // unlimited one, while `now.rlim_cur` holds `RLIM_INFINITY` itself. That is why the two checks
  // differ.
  EXPECT_EQ(raised, saved.rlim_max == RLIM_INFINITY ? uint64_t{1} << 20
                                                    : static_cast<uint64_t>(saved.rlim_max));
}

// Checks the rewriting alone, without a parser behind it, so the rows may use options such as "-x"
// that the loader does not know.
TEST(NormalizeLegacyArgsTest, Table) {
  using Args = std::vector<std::string>;
  struct Case {
    Args in, want;
  };
  // A dropped option takes the next argument with it unless its value is joined by "="; at the end
  // of the line it goes alone. A renamed option comes out with one dash, and the value is split
  // off at the first "=", so "a=b" survives whole. A renamed option without a value is dropped.
  // Names must match in full, which leaves "-grpc-addrx" as it is.
  const Case cases[] = {
      {{}, {}},
      {{"gw"}, {"gw"}},
      {{"-grpc-addr"}, {"-grpc-addr"}},  // the program path is always kept
      {{"gw", "-grpc-addr", ":9", "-token", "t"}, {"gw", "-token", "t"}},
      {{"gw", "--grpc-addr"}, {"gw"}},
      {{"gw", "-grpc-addr=:9", "--command-queue-timeout=1s", "x"}, {"gw", "x"}},
      {{"gw", "--command-queue-timeout", "1s", "-b"}, {"gw", "-b"}},
      {{"gw", "-grpc-max-message-bytes", "1024"}, {"gw", "-max-message-bytes", "1024"}},
      {{"gw", "--grpc-max-message-bytes=4096"}, {"gw", "-max-message-bytes=4096"}},
      {{"gw", "-grpc-max-message-bytes=a=b"}, {"gw", "-max-message-bytes=a=b"}},
      {{"gw", "-grpc-max-message-bytes"}, {"gw"}},
      {{"gw", "-grpc-max-message-bytes", "1024", "-max-message-bytes", "2048"},
       {"gw", "-max-message-bytes", "2048"}},
      {{"gw", "--max-message-bytes=2048", "--grpc-max-message-bytes=1"},
       {"gw", "--max-message-bytes=2048"}},
      {{"gw", "-x", "--", "-grpc-addr", ":9", "--grpc-max-message-bytes=1"},
       {"gw", "-x", "--", "-grpc-addr", ":9", "--grpc-max-message-bytes=1"}},
      // The current name after "--" still counts as given.
      {{"gw", "-grpc-max-message-bytes", "1", "--", "-max-message-bytes=2"},
       {"gw", "--", "-max-message-bytes=2"}},
      {{"gw", "-grpc-addrx", "-max-message-bytesx"}, {"gw", "-grpc-addrx", "-max-message-bytesx"}},
  };
  for (const auto& c : cases) {
    std::string label;
    // These rows have no names, so the arguments serve as the label. The brackets show where each
    // one ends, blanks included.
    for (const auto& a : c.in) label += "[" + a + "]";
    SCOPED_TRACE(label);
    EXPECT_EQ(normalizeLegacyArgs(c.in), c.want);
  }
}

TEST(PathsTest, CleanJoinAndDefaults) {
  // A trailing slash goes, except for the root itself. ".." removes the element before it; at the
  // start of a relative path it has nothing to remove and stays, so "a/../.." gives "..", while
  // above the root it is dropped, so "/a/b/../../.." gives "/".
  const std::pair<std::string, std::string> clean[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"a/./b", "a/b"},
      {"a/../b", "b"},
      {"../a", "../a"},
      {"a/../..", ".."},
      {"/..", "/"},
      {"/a/b/../../..", "/"},
      {"./", "."},
      {"abc/..", "."},
      {"../../x/..", "../.."},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;
  // The empty element is skipped, and the slash ending "/data/" does not double the separator.
  EXPECT_EQ(JoinPath({"/data/", "", "gateway.db"}), "/data/gateway.db");
  // Joining nothing gives "", not the "." that `CleanPath` makes of an empty text, so the result
  // cannot simply be passed through `CleanPath`.
  EXPECT_EQ(JoinPath({"", ""}), "");

  EXPECT_EQ(defaultHTTPAddr(FakeEnv({})), ":443");
  // A blank PORT counts as unset; otherwise the address would be a lone ":".
  EXPECT_EQ(defaultHTTPAddr(FakeEnv({{"PORT", "  "}})), ":443");
  EXPECT_EQ(userConfigDir(FakeEnv({{"HOME", "/home/u"}})), "/home/u/.config");
  // Having no directory is an ordinary result here, and the path defaults answer it with bare file
  // names.
  EXPECT_EQ(userConfigDir(FakeEnv({})), std::nullopt);
  // A blank data directory is ignored; a blank configuration directory too.
  EXPECT_EQ(
      defaultAgentDBPath(FakeEnv({{"BELLWICK_GATEWAY_DATA_DIR", "  "}, {"XDG_CONFIG_HOME", "/c"}})),
      "/c/bellwick/gateway.db");
  // "/ " is absolute and not blank, so it is accepted and, unlike the data directory, not trimmed:
  // the blank stays as a path element of its own.
  EXPECT_EQ(defaultAgentDBPath(FakeEnv({{"XDG_CONFIG_HOME", "/ "}})), "/ /bellwick/gateway.db");
}

// Calls the readers with defaults that differ from the values set, so that a fallback can be told
// from a value that was read. "UNSET" is missing from the map on purpose.
TEST(GetenvTest, Readers) {
  Getenv env = FakeEnv({{"I", "12"},
                        {"NEG", "-3"},
                        {"BIG", "9223372036854775808"},
                        {"F", " 0.5\n"},
                        {"D", "-1h"},
                        {"B", "\tTrUe "}});
  EXPECT_EQ(getenvInt(env, "I", 1), 12);
  // -3 is a valid integer, but the reader accepts only values above 0 and so returns the default.
  EXPECT_EQ(getenvInt(env, "NEG", 1), 1);
  // One above the largest 64-bit signed value, 9223372036854775807. Overflow gives the default,
  // not the nearest value that fits.
  EXPECT_EQ(getenvInt64(env, "BIG", 1), 1);
  EXPECT_EQ(getenvInt(env, "UNSET", 5), 5);
  EXPECT_EQ(getenvFloat(env, "F", 1), 0.5);
  EXPECT_EQ(getenvFloat(env, "UNSET", 1.5), 1.5);
  // Unlike the integer and float readers, this one lets negative values through.
  EXPECT_EQ(getenvDuration(env, "D", 1s), -1h);
  EXPECT_EQ(getenvDuration(env, "UNSET", 1s), 1s);
  EXPECT_TRUE(getenvBool(env, "B", false));
  // The default is true here because a wrong fallback to false would go unnoticed with a false
  // one.
  EXPECT_TRUE(getenvBool(env, "UNSET", true));
}

}  // namespace
}  // namespace bellwick::config

namespace bellwick::config {
namespace {

// This form of `Load` ends the process, so `EXPECT_EXIT` runs it in a child and compares the
// child's exit status and standard error. It reads the real environment, yet the outcome does not
// depend on a token being set there: both command lines end the load before the token is checked.
TEST(LoadProcessTest, EndsTheProcessWithTheExitStatus) {
  // `argv` is an array of non-const `char*`, which string literals cannot supply; these strings
  // give writable, null-terminated storage and outlive the arrays that point into them.
  std::string prog = "gw", bad = "-nope", help = "-h";
  // The closing null follows the convention for `argv` and is not counted in the 2 passed as
  // `argc`.
  char* bad_argv[] = {prog.data(), bad.data(), nullptr};
  char* help_argv[] = {prog.data(), help.data(), nullptr};
  // The ".*" has to run across line breaks, since the whole usage text lies between its first line
  // and the message.
  EXPECT_EXIT(Load(2, bad_argv), testing::ExitedWithCode(2),
              "^Usage of gw:\n.*\nflag provided but not defined: -nope\n");
  EXPECT_EXIT(Load(2, help_argv), testing::ExitedWithCode(0), "^Usage of gw:\n");
}

}  // namespace
}  // namespace bellwick::config
