// The endpoint server's settings: ServerSettings holds every value of the
// gateway's configuration that the three WebSocket endpoints read, as the
// server copies it; Settings is what they use, with the fixed fallback that
// applies when the settings are absent or hold zero or a negative value.
//
//   pbws::Settings s = pbws::SettingsFrom(&serverSettings);
//   s.maxAgentConnections   // MaxAgentConnections, else 256
//   s.heartbeatPeriod       // HeartbeatPeriod, else 30 s
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "chatcmd/chatcmd.h"

namespace bellwick::pbws {

using Duration = std::chrono::nanoseconds;

// Fixed sizes of the endpoints.
inline constexpr int64_t kBrowserReadLimit = 4 << 20;          // 4 MiB
inline constexpr int64_t kTerminalReadLimit = 1 << 20;         // 1 MiB
inline constexpr int64_t kTerminalAgentReadLimit = 16 << 20;   // 16 MiB once an agent said hello
inline constexpr int64_t kAgentInboundBudgetBytes = 64 << 20;  // queued inbound agent bytes
inline constexpr size_t kAgentInboundQueueSize = 512;          // queued inbound agent envelopes
// A connection is stale after this many heartbeat periods without a sign of life.
inline constexpr int kStalePeriods = 3;
// A connection that has not sent its hello within this time is closed.
inline constexpr Duration kHelloTimeout = std::chrono::seconds(50);
// The read limit of every endpoint until the hello has succeeded: room for
// the largest hello, so that a peer that has not signed in cannot make the
// gateway hold a large message; the endpoint's own limit follows the hello.
inline constexpr int64_t kHelloReadLimit = 64 << 10;
// The fewest places of an endpoint's pre-hello pool, so that a small
// maximum of connections does not make peers dialling at the same moment
// push one another out before their hellos arrive.
inline constexpr size_t kMinPreHelloPool = 64;
// A newcomer may take the pre-hello place of a connection only once that one
// has waited longer than this for its hello: more than an honest peer needs
// for one round trip, with room for a slow network.
inline constexpr Duration kPreHelloEvictAfter = std::chrono::seconds(2);
// One source address holds at most this share of an endpoint's pre-hello
// places (1/4), at least one: the other sources keep the rest.
inline constexpr size_t kPreHelloSourceShare = 4;
// Bytes an agent connection's socket keeps unsent at most (TCP_NOTSENT_LOWAT):
// a slow agent link's backlog (tunnel frames) stays in the writer's lanes,
// so a ping or a chat command written after it goes out within about this
// much rather than behind the megabytes a kernel send buffer grows to.
inline constexpr size_t kAgentUnsentBytes = 128 << 10;
// The answer (503) to an upgrade that finds no pre-hello place it may take.
inline constexpr std::string_view kPreHelloFullText =
    "too many connections waiting for their hello";

// The values the endpoints take from the gateway's configuration, under the
// same names; the chat pipeline's own are the base. Zero or negative: the
// fallback.
struct ServerSettings : chatcmd::Settings {
  std::string Token;
  int64_t MaxAgentConnections = 0;
  int64_t MaxBrowserConnections = 0;
  int64_t MaxTerminalConnections = 0;
  std::string TunnelHost;  // pages under it may not open the endpoints
  Duration RequestTimeout{0};
  Duration ChatPrepareTimeout{0};
  Duration HeartbeatPeriod{0};
  Duration WebSocketHeartbeatPeriod{0};
  Duration WebSocketHeartbeatGrace{0};
  Duration WebSocketWriteTimeout{0};
  int64_t WebSocketWriteQueueSize = 0;
  int64_t MaxMessageBytes = 0;
};

struct Settings {
  std::string token;  // the gateway token ("" without settings)
  int64_t maxAgentConnections = 256;
  int64_t maxBrowserConnections = 128;
  int64_t maxTerminalConnections = 512;
  int64_t readLimit = 64 << 20;  // agent endpoint read limit and ServerHello max_message_bytes
  Duration writeTimeout = std::chrono::seconds(10);
  Duration heartbeatPeriod = std::chrono::seconds(30);         // agent pings
  Duration browserHeartbeatPeriod = std::chrono::seconds(15);  // announced in every ServerHello
  Duration requestTimeout = std::chrono::seconds(120);

  // Three heartbeat periods: the largest age of an agent's last sign of life.
  Duration staleAfter() const { return heartbeatPeriod * kStalePeriods; }
};

// The settings with their fallbacks; `cfg` may be null.
Settings SettingsFrom(const ServerSettings* cfg);

}  // namespace bellwick::pbws
