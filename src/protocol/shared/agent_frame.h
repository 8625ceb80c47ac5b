// Decoding an agent's frame without copying a large tunnel body.
//
//   std::string bytes = ...;                           // one WebSocket message
//   gw::AgentClientFrame frame;
//   if (rt::Error err = shared::DecodeAgentClientFrame(std::move(bytes), frame)) ...
//
// The result is what DecodeInto gives for the same bytes, errors included.
// A tunnel frame whose body field is the last thing in the message (the
// layout an encoder writes for a body frame: the body is the frame's last
// set field, the frame the envelope's, the envelope the message's) has
// everything before the body decoded, and the message's own buffer becomes
// the body: no second buffer of the body's size, no copy into it.
#pragma once

#include <string>

#include "protocol/shared/wire.h"
#include "rt/error.h"

namespace bellwick::shared {

// Bodies below this size are decoded the ordinary way.
inline constexpr size_t kLiftedTunnelBodyMin = 16 << 10;

rt::Error DecodeAgentClientFrame(std::string bytes, gw::AgentClientFrame& frame);

}  // namespace bellwick::shared
