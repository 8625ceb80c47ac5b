// Golden frames shared by the wire tests and the frame fuzz targets (whose
// seeds they are), laid out one field per line with the bytes on the left.
//
//   rt::Result<gw::AgentClientFrame> f =
//   shared::Decode<gw::AgentClientFrame>(internal::kAgentHello);
#pragma once

#include <string>

// clang-format off
namespace bellwick::shared::internal {

using namespace std::string_literals;

inline const std::string kAgentHello =
    "\x0a\x56"                         // AgentClientFrame.hello (1), 86 bytes
    "\x08\x02"                         //   protocol_version (1) = 2
    "\x10\x02"                         //   role (2) = CLIENT_ROLE_AGENT
    "\x1a\x08" "gw-token"              //   token (3)
    "\x22\x07" "agent-1"               //   agent_id (4)
    "\x2a\x05" "0.3.0"                 //   agent_version (5)
    "\x32\x0f" "ostrivo-tervald"       //   client_name (6)
    "\x3a\x05" "0.3.0"                 //   client_version (7)
    "\x42\x0f" "CHAT_INGRESS_V1"       //   capabilities (8)
    "\x42\x04" "task"                  //   capabilities (8)
    "\x42\x07" "tervald"s;             //   capabilities (8)

// An agent's envelope carrying two numbers the schema does not know: 200
// (never used) and 67 (reserved). The runtime writes unknown fields after the
// known ones, so they sit at the end.
inline const std::string kEnvelopeWithUnknowns =
    "\x0a\x02" "q1"                    // request_id (1)
    "\x92\x03\x02"                     // pong (50), 2 bytes
    "\x08\x05"                         //   timestamp (1) = 5
    "\xc0\x0c\x07"                     // field 200, varint 7: unknown
    "\x9a\x04\x02" "zz"s;              // field 67, 2 bytes: reserved, unknown

}  // namespace bellwick::shared::internal
// clang-format on
