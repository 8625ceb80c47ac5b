// Decoding an agent's frame without copying a large tunnel body, and with
// the repeated members an agent fills (records of a batch, runs of a resume,
// terminal sessions of a list, desired tunnels) bounded before the decode.
//
//   std::string bytes = ...;                           // one WebSocket message
//   gw::AgentClientFrame frame;
//   if (rt::Error err = pbws::DecodeAgentClientFrame(std::move(bytes), frame)) ...
//
// The result is what DecodeInto gives for the same bytes, errors included,
// except that a bounded member keeps at most its first RepeatedCaps() entries:
// one more than the receiver accepts, so that it still sees the excess and
// refuses the message, but a frame of millions of empty entries (each a
// 2-byte field on the wire, a hundred bytes decoded) costs no more than that.
// The entries are counted by a walk over the encoded fields before anything
// is decoded; a frame within every bound is decoded as it came.
// A tunnel frame whose body field is the last thing in the message (the
// layout an encoder writes for a body frame: the body is the frame's last
// set field, the frame the envelope's, the envelope the message's) has
// everything before the body decoded, and the message's own buffer becomes
// the body: no second buffer of the body's size, no copy into it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/shared/wire.h"
#include "rt/error.h"

namespace bellwick::pbws {

namespace gw = ::bellwick::gateway::v2;

// Bodies below this size are decoded the ordinary way.
inline constexpr size_t kLiftedTunnelBodyMin = 16 << 10;

// One bounded repeated member: the field numbers from AgentClientFrame down
// to it (every step a message field) and how many entries a decode keeps.
struct repeatedCap {
  std::array<uint32_t, 3> path;
  size_t keep;
};
std::span<const repeatedCap> RepeatedCaps();

// Entries of the member at `path` in the encoded message, over every
// occurrence of every step (a message field sent twice is merged by a
// decode); none when the bytes are not a plain run of fields.
std::optional<uint64_t> CountRepeated(std::string_view bytes, std::span<const uint32_t> path);

rt::Error DecodeAgentClientFrame(std::string bytes, gw::AgentClientFrame& frame);

}  // namespace bellwick::pbws
