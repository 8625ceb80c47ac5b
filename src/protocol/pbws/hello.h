// The hello exchange shared by the three endpoints: vetting of a peer's
// ClientHello, the ServerHello the gateway answers with, and the refusal texts.
//
//   pbws::Vetted v = pbws::vetHello(frame.has_hello() ? &frame.hello() : nullptr,
//                                   gw::CLIENT_ROLE_AGENT, settings.token);
//   if (!v.ok) { write(serverHello(false, v.refusal, "", limit, period)); close 4401; }
//
// Refused answers carry the same fields as accepted ones, with `ok` false and
// no session id; every ServerHello lists the one capability "CHAT_INGRESS_V1"
// and announces the browser heartbeat period, whatever the endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "proto/v2/gateway_ws.pb.h"
#include "protocol/pbws/settings.h"

namespace bellwick::pbws {

namespace gw = ::bellwick::gateway::v2;

// The one subprotocol the endpoints offer.
inline constexpr std::string_view kSubprotocol = "bellwick.v2.pb";
// The protocol version a hello must name.
inline constexpr uint32_t kProtocolVersion = 2;
// The close frame after a refusal: code 4401, reason "unauthorized".
inline constexpr uint16_t kCloseUnauthorized = 4401;
inline constexpr std::string_view kCloseUnauthorizedReason = "unauthorized";
// The close frame of an agent connection whose session a newer sign-in of the
// same agent id replaced (sent within kCloseReplacedTimeout, then the socket
// is cut), so that the runtime can say why it was signed out.
inline constexpr uint16_t kCloseReplaced = 4409;
inline constexpr std::string_view kCloseReplacedReason = "replaced by a newer sign-in";
inline constexpr std::chrono::seconds kCloseReplacedTimeout{1};
// The capability every ServerHello announces.
inline constexpr std::string_view kGatewayCapability = "CHAT_INGRESS_V1";

// Refusal texts (the `message` of a refused ServerHello).
inline constexpr std::string_view kHelloRequired = "hello frame is required";
inline constexpr std::string_view kUnsupportedVersion = "unsupported protocol version";
inline constexpr std::string_view kUnexpectedRole = "unexpected client role";
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kAgentIDRequired = "agent_id is required";
inline constexpr std::string_view kStorageUnavailable = "gateway storage unavailable";

struct Vetted {
  bool ok = false;
  std::string_view refusal;  // one of the texts above when !ok
};

// The checks that need no registry, first failing one wins: a hello at all,
// protocol version 2, a role of 0 or the endpoint's own, then on the agent
// endpoint a non-blank agent id and on the others the gateway token.
Vetted vetHello(const gw::ClientHello* hello, gw::ClientRole endpointRole,
                std::string_view gatewayToken);

// A ServerHello: `message` and `sessionID` trimmed, the current time in Unix
// seconds, the browser heartbeat period in whole seconds (truncated), the
// given largest message size and the gateway's capability.
gw::ServerHello serverHello(bool ok, std::string_view message, std::string_view sessionID,
                            uint64_t maxMessageBytes, Duration browserHeartbeatPeriod);

}  // namespace bellwick::pbws
