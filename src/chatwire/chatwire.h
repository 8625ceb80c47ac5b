// Chat events as the JSON objects that browsers receive.
//
//   // A legacy ChatEvent from an agent (sequence number 0, no working directory):
//   nlohmann::json ev = chatwire::EventPayload(&envelope.chat_event(), 0);
//
//   // An event object that arrived already as JSON: cut oversized tool results.
//   chatwire::TrimLargeToolResultContent(delta, delta_type);
//
//   // The JSON text of a browser frame (compact, keys in byte order).
//   rt::Result<std::string> text = chatwire::EncodePayload(ev);
//
// Payloads are plain `nlohmann::json` values (std::map-backed, so object keys
// are always in byte order). Integers read from JSON text stay integers.
// Functions here return by value and never keep references, so a caller can
// move the result into shared read-only storage.
//
// A tool result's "content" (or the "text" of each object in a "content" list)
// longer than `kPreviewCutBytes` bytes is cut to a prefix of at most that many
// bytes that never ends inside a UTF-8 character, and the object holding the
// field records the full text's size:
//
//   "__bellwick_stream_preview": {"fields": {"content":
//       {"chars": 5120, "lines": 88, "truncated": true}}}
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "rt/error.h"
#include "rt/json_depth.h"

namespace bellwick::gateway::v2 {
class ChatEvent;
}  // namespace bellwick::gateway::v2

namespace bellwick::chatwire {

// Longest text kept of a cut tool-result field, in bytes.
inline constexpr std::size_t kPreviewCutBytes = 200;
// Key under which an object describes its cut fields.
inline constexpr std::string_view kStreamPreviewKey = "__bellwick_stream_preview";
// Deepest nesting of arrays and objects accepted in event data and written by
// EncodePayload; deeper data is treated as invalid.
inline constexpr int kMaxNestingDepth = rt::kMaxJsonDepth;

// The "type" text of a ChatEvent.ChatEventType number: "token" through
// "user_message" for 0 to 8, "message" for every other number.
std::string_view EventTypeName(std::int32_t type);

// Shapes one chat event (a null `event` counts as an empty "token" event):
// "type" from the event type number (unknown numbers give "message"), "seq"
// when `seq` > 0, "workdir" when `workdir` is not blank, then every member of
// `data` (JSON text of one object; blank means "{}", and anything that is not
// a JSON object is ignored) overriding those, then "conversation_id" when the
// event's is not blank. Tool results are cut (TrimLargeToolResultContent)
// before the object is returned.
nlohmann::json EventPayload(const gateway::v2::ChatEvent* event, std::int64_t seq,
                            std::string_view workdir = {});

// The same from the event's parts: `type` is the ChatEvent.ChatEventType
// number, `data` its JSON text.
nlohmann::json EventPayload(std::int32_t type, std::string_view conversation_id,
                            std::string_view data, std::int64_t seq, std::string_view workdir = {});

// Cuts oversized tool-result text in place. Does nothing unless `object` is an
// object and either its "type" is "tool_result" or `event_type` is.
void TrimLargeToolResultContent(nlohmann::json& object, std::string_view event_type);

// Compact JSON text of a payload, without HTML escaping. Fails when a text
// holds invalid UTF-8 or the value nests deeper than kMaxNestingDepth.
rt::Result<std::string> EncodePayload(const nlohmann::json& payload);

}  // namespace bellwick::chatwire
