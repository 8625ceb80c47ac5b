// One outbound WebSocket message of a browser connection, with the class that
// decides its lane and what a failure to queue it costs.
//
//   auto bytes = std::make_shared<const std::string>(shared::Encode(frame));
//   wscore::Frame f{.Class = wscore::FrameClassEvent, .Kind = "status", .Data = bytes};
//   rt::Error err = co_await conn->Enqueue(std::move(f));
//   if (rt::Is(err, wscore::ErrWriteQueueFull)) ...   // shed; the connection stays
//
// The payload is already encoded and held by a shared pointer to const bytes:
// an event that goes to many connections is encoded once and every
// connection's frame shares the same bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "rt/error.h"

namespace bellwick::wscore {

// Lane and failure policy of a frame.
//   Event     data lane, waits up to the write time-out, shed on failure
//   Control   control lane, waits up to the write time-out, shed on failure
//   Heartbeat control lane, never waits, shed silently (no error) unless closed
//   Response  data lane, waits up to the write time-out; a failure closes the connection
// Any other value takes the data lane and fails like Event.
using FrameClass = uint8_t;
inline constexpr FrameClass FrameClassEvent = 0;
inline constexpr FrameClass FrameClassControl = 1;
inline constexpr FrameClass FrameClassHeartbeat = 2;
inline constexpr FrameClass FrameClassResponse = 3;

// WebSocket message types (the opcodes of RFC 6455).
inline constexpr int kTextMessage = 1;
inline constexpr int kBinaryMessage = 2;

using Bytes = std::shared_ptr<const std::string>;

struct Frame {
  FrameClass Class = FrameClassEvent;
  // The browser request this frame answers; empty for pushed frames. Logs only.
  std::string RequestID;
  // Short name of the payload ("chat_event", "local_error", "ping", ...): a
  // fixed text that outlives the frame. Logs only.
  std::string_view Kind;
  int MessageType = kBinaryMessage;
  // The encoded message; its length is the frame's size for every budget.
  Bytes Data;

  int64_t Size() const { return Data ? static_cast<int64_t>(Data->size()) : 0; }
};

// Fixed errors of Enqueue, compared by identity.
inline const rt::Error ErrWriteQueueFull = rt::NewError("write queue full");
inline const rt::Error ErrFrameExceedsQueue = rt::NewError("write frame exceeds queue byte limit");
inline const rt::Error ErrConnectionClosed = rt::NewError("connection closed");

}  // namespace bellwick::wscore
