// The bound on ids the gateway takes from agents: run ids, conversation ids
// and the like are kept in tables, copied into every event and listed to
// browsers, so an id longer than kMaxPeerIDBytes (after trimming) is refused
// as invalid where it enters, before anything is stored under it.
//
//   if (!session::PeerIDWithinBound(runID)) return refuse("invalid_identity",
//   session::kPeerIDTooLong);
#pragma once

#include <cstddef>
#include <string_view>

#include "rt/text.h"

namespace bellwick::session {

// Longest id (bytes, trimmed) taken from an agent: a UUID with a prefix needs
// well under a fifth of it.
inline constexpr size_t kMaxPeerIDBytes = rt::kMaxPeerIDBytes;

// The refusal text for a longer one.
inline constexpr std::string_view kPeerIDTooLong =
    "run_id and conversation_id must not exceed 256 bytes";

// True when `id` (already trimmed) is within kMaxPeerIDBytes.
inline bool PeerIDWithinBound(std::string_view id) { return id.size() <= kMaxPeerIDBytes; }

}  // namespace bellwick::session
