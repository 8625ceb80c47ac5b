/*
 * Decides whether a peer's hello is acceptable and builds the gateway's answer to it. The two
 * functions share no state: a caller can hand the refusal text of the first to the second as its
 * message.
 */
#include "protocol/pbws/hello.h"

#include <chrono>

#include "auth/auth.h"
#include "rt/text.h"

namespace bellwick::pbws {

Vetted vetHello(const gw::ClientHello* hello, gw::ClientRole endpointRole,
                std::string_view gatewayToken) {
  // Has to come first, since the checks below dereference the pointer.
  if (hello == nullptr) return {false, kHelloRequired};
  if (hello->protocol_version() != kProtocolVersion) return {false, kUnsupportedVersion};
  if (hello->role() != gw::CLIENT_ROLE_UNSPECIFIED && hello->role() != endpointRole)
    return {false, kUnexpectedRole};
  if (endpointRole != gw::CLIENT_ROLE_AGENT) {
    // Any endpoint role but the agent's takes this branch; an agent's token is not compared here.
    if (!auth::ValidateToken(hello->token(), gatewayToken)) return {false, kUnauthorized};
  } else if (rt::TrimSpace(hello->agent_id()).empty()) {
    return {false, kAgentIDRequired};
  }
  return {true, {}};
}

gw::ServerHello serverHello(bool ok, std::string_view message, std::string_view sessionID,
                            uint64_t maxMessageBytes, Duration browserHeartbeatPeriod) {
  gw::ServerHello h;
  h.set_ok(ok);
  h.set_message(std::string(rt::TrimSpace(message)));
  h.set_session_id(std::string(rt::TrimSpace(sessionID)));
  h.set_server_time(std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
  // The cast drops the fraction, so 999 ms is announced as 0.
  h.set_heartbeat_period_seconds(static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(browserHeartbeatPeriod).count()));
  h.set_max_message_bytes(maxMessageBytes);
  h.add_capabilities(std::string(kGatewayCapability));
  return h;
}

}  // namespace bellwick::pbws
