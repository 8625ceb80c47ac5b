// The mesh envelope: one signed JSON object per message exchanged with
// peers, its payload records, the builders and the exact bytes that are
// signed.
//
//   mesh::Envelope e = mesh::newEnvelope(agentID, identity.get(), mesh::MessageType::kRequest,
//   "peer/b", ""); mesh::attachPayload(identity.get(), e, mesh::ToJSON(mesh::RequestPayload{.Skill
//   = "ping"})); rt::Result<std::string> wire = mesh::marshal(e); rt::Result<mesh::Envelope> back =
//   mesh::decodeEnvelope(*wire);   // payload kept byte for byte std::string signed_bytes =
//   mesh::SigningPayload(*back);
//
// Signed bytes: fourteen "<length>:<text>\n" lines (v, id, type, ts, from,
// to, task_id, in_reply_to, fp, trace ids, error code, message, retryable;
// empty for what is absent) followed by the 32-byte SHA-256 of the payload
// text exactly as it travels. "sig" and "pub" are not covered; "pub" is bound
// through "fp". The builders take the sender's agent id and its identity
// (absent: the envelope stays unsigned).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"
#include "rt/text.h"

namespace bellwick::mesh {

class Identity;

// Message types, as their wire texts.
namespace MessageType {
inline constexpr std::string_view kRegister = "register";
inline constexpr std::string_view kDiscover = "discover";
inline constexpr std::string_view kRequest = "request";
inline constexpr std::string_view kRespond = "respond";
inline constexpr std::string_view kEmit = "emit";
inline constexpr std::string_view kHeartbeat = "heartbeat";
}  // namespace MessageType

// The protocol version of every envelope built here.
inline constexpr std::string_view kProtocolVersion = "0.3.0";

// The longest id a peer may send: an envelope whose "id", "from", "to",
// "type", "task_id" or "in_reply_to", a request's skill or an event's type
// is longer is malformed. Ids stand in NATS subjects, so every id this side
// puts in one is held to the same limit (subjectSafeID).
inline constexpr size_t kMaxPeerIDBytes = rt::kMaxPeerIDBytes;
// A peer's text that a refusal or a log line quotes is cut to this many
// bytes, the cut marked with "…" (rt::CutText).
inline constexpr size_t kQuotedPeerTextBytes = 128;

// The addressee of registry traffic.
inline constexpr std::string_view kRegistryAddressee = "REGISTRY";

struct Trace {
  std::string TraceID;
  std::string SpanID;
  friend bool operator==(const Trace&, const Trace&) = default;
};

// The failure member of a reply; as an error its text is Message.
struct Error {
  int64_t Code = 0;
  std::string Message;
  bool Retryable = false;
  friend bool operator==(const Error&, const Error&) = default;
};

struct Envelope {
  std::string Version;
  std::string ID;
  std::string Type;
  std::string TS;
  std::string From;
  std::string To;
  std::string TaskID;
  std::optional<mesh::Trace> Trace;
  std::string Payload;  // the payload's exact JSON text; empty: none
  std::optional<mesh::Error> Error;
  std::string InReplyTo;
  std::string Signature;
  std::string PublicKey;
  std::string Fingerprint;
};

// Payload records. Values of "any JSON" members are nlohmann values; a
// missing one is null.
struct RequestPayload {
  std::string Skill;
  nlohmann::json Input;
  std::string ReplyTo;
  std::string Text;
};

struct RespondPayload {
  nlohmann::json Output;
};

struct EventPayload {
  std::string EventType;
  nlohmann::json Data;
};

struct HeartbeatPayload {
  std::string TS;
};

struct DiscoverFilter {
  std::vector<std::string> Capabilities;
  std::vector<std::string> SkillIDs;
  std::string Availability;
};

// JSON forms of the payload records, members in their wire order.
nlohmann::ordered_json ToJSON(const RequestPayload& p);
nlohmann::ordered_json ToJSON(const RespondPayload& p);
nlohmann::ordered_json ToJSON(const EventPayload& p);
nlohmann::ordered_json ToJSON(const HeartbeatPayload& p);
nlohmann::ordered_json ToJSON(const DiscoverFilter& p);
// A skill or an event type over kMaxPeerIDBytes is refused as malformed.
rt::Result<RequestPayload> ParseRequestPayload(std::string_view raw);
rt::Result<EventPayload> ParseEventPayload(std::string_view raw);

// The current time in the envelope format.
std::string timestamp();

// A new envelope from `agentID`, signed when `identity` is present (a failed
// signature leaves it unsigned).
Envelope newEnvelope(std::string_view agentID, const Identity* identity, std::string_view type,
                     std::string_view to, std::string_view taskID);
// A "respond" envelope answering `request` (may be null).
Envelope replyEnvelope(std::string_view agentID, const Identity* identity, const Envelope* request);
// Sets the payload to the compact JSON of `payload` (none: no payload) and
// signs again when `identity` is present; the signature's error is returned.
rt::Error attachPayload(const Identity* identity, Envelope& env,
                        const std::optional<nlohmann::ordered_json>& payload);
rt::Error attachPayload(const Identity* identity, Envelope& env,
                        const std::optional<nlohmann::json>& payload);

rt::Result<std::string> marshal(const Envelope& env);
// An id member over kMaxPeerIDBytes is refused.
rt::Result<Envelope> decodeEnvelope(std::string_view bytes);

// The bytes that "sig" covers.
std::string SigningPayload(const Envelope& env);

}  // namespace bellwick::mesh
