/*
 * Builds, signs, writes and reads mesh envelopes. A builder fills the routing and trace fields and
 * signs, attachPayload sets the payload text and signs again, and marshal writes the JSON object.
 * On the way in, decodeEnvelope splits the object into members and keeps the payload as raw text.
 * SigningPayload ties both directions together: it hashes that raw text, so payload bytes must not
 * be reformatted between signing and verifying. A signed field changed after the last signature
 * needs a new one.
 */
#include "mesh/envelope.h"

#include <openssl/sha.h>

#include "mesh/identity.h"
#include "mesh/internal/nuid.h"
#include "mesh/mesh_time.h"
#include "rt/json_depth.h"
#include "rt/json_text.h"

namespace bellwick::mesh {
namespace {

using rt::AppendJSONString;

// The length prefix counts bytes and marks where a field ends, so a newline or colon inside a
// value cannot pass for the start of another field. "id1" gives "3:id1\n" and an empty text gives
// "0:\n".
void line(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out.push_back(':');
  out.append(text);
  out.push_back('\n');
}

Trace newTrace() { return Trace{internal::NextNUID(), internal::NextNUID()}; }

// Writes the key and colon only; the caller must append the value right after. `first` is shared
// by all calls for one object, so a comma goes before each member but the first.
void member(std::string& out, bool& first, std::string_view key) {
  if (!first) out.push_back(',');
  first = false;
  AppendJSONString(out, key);
  out.push_back(':');
}

rt::Error decodeFail(std::string_view why) {
  return rt::NewError("decode envelope: " + std::string(why));
}

// A string member: null leaves the value empty.
bool readString(std::string_view raw, std::string& out) {
  if (raw == "null") {
    out.clear();
    return true;
  }
  return rt::DecodeString(raw, out);
}

std::string tooLong(std::string_view member) {
  return "member " + rt::JSONString(member) + " is longer than " + std::to_string(kMaxPeerIDBytes) +
         " bytes";
}

nlohmann::json anyOrNull(const nlohmann::json& v) {
  return v.is_discarded() ? nlohmann::json() : v;
}

}  // namespace

std::string timestamp() { return mesh::FormatTime(Now()); }

nlohmann::ordered_json ToJSON(const RequestPayload& p) {
  nlohmann::ordered_json j;
  j["skill"] = p.Skill;
  // Written even when it is null, unlike the two texts below, which are left out when empty.
  // ordered_json keeps the order of these assignments.
  j["input"] = p.Input;
  if (!p.ReplyTo.empty()) j["reply_to"] = p.ReplyTo;
  if (!p.Text.empty()) j["text"] = p.Text;
  return j;
}

nlohmann::ordered_json ToJSON(const RespondPayload& p) {
  nlohmann::ordered_json j;
  j["output"] = p.Output;
  return j;
}

nlohmann::ordered_json ToJSON(const EventPayload& p) {
  nlohmann::ordered_json j;
  j["event_type"] = p.EventType;
  j["data"] = p.Data;
  return j;
}

nlohmann::ordered_json ToJSON(const HeartbeatPayload& p) {
  nlohmann::ordered_json j;
  j["ts"] = p.TS;
  return j;
}

nlohmann::ordered_json ToJSON(const DiscoverFilter& p) {
  // A default-constructed value is null, so without this an empty filter would be written as null
  // instead of {}.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!p.Capabilities.empty()) j["capabilities"] = p.Capabilities;
  if (!p.SkillIDs.empty()) j["skill_ids"] = p.SkillIDs;
  if (!p.Availability.empty()) j["availability"] = p.Availability;
  return j;
}

rt::Result<RequestPayload> ParseRequestPayload(std::string_view raw) {
  nlohmann::json j = rt::ParseJson<nlohmann::json>(raw);
  if (j.is_discarded() || !j.is_object())
    return rt::NewError("request payload is not a JSON object");
  RequestPayload p;
  // A missing or null member leaves the field at its default and counts as success; only a
  // non-null value that is not a string fails.
  auto text = [&](const char* key, std::string& out) -> bool {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("skill", p.Skill) || !text("reply_to", p.ReplyTo) || !text("text", p.Text)) {
    return rt::NewError("request payload has a member of the wrong type");
  }
  // Measured on the decoded bytes, so escapes in the raw text do not count against the limit.
  if (p.Skill.size() > kMaxPeerIDBytes) return rt::NewError(tooLong("skill"));
  if (auto it = j.find("input"); it != j.end()) p.Input = anyOrNull(*it);
  return p;
}

rt::Result<EventPayload> ParseEventPayload(std::string_view raw) {
  nlohmann::json j = rt::ParseJson<nlohmann::json>(raw);
  if (j.is_discarded() || !j.is_object()) return rt::NewError("event payload is not a JSON object");
  EventPayload p;
  if (auto it = j.find("event_type"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return rt::NewError("event payload has a member of the wrong type");
    p.EventType = it->get<std::string>();
    if (p.EventType.size() > kMaxPeerIDBytes) return rt::NewError(tooLong("event_type"));
  }
  // Moved, since the parsed tree is dropped on return; without the member Data stays null.
  if (auto it = j.find("data"); it != j.end()) p.Data = std::move(*it);
  return p;
}

Envelope newEnvelope(std::string_view agentID, const Identity* identity, std::string_view type,
                     std::string_view to, std::string_view taskID) {
  Envelope e;
  e.Version = std::string(kProtocolVersion);
  e.ID = internal::NextNUID();
  e.Type = std::string(type);
  e.To = std::string(to);
  e.TaskID = std::string(taskID);
  e.TS = timestamp();
  e.From = std::string(agentID);
  e.Trace = newTrace();
  // Comes last because the signature covers the fields set above. The payload is still empty here,
  // so one added later needs the new signature that attachPayload makes.
  if (identity) (void)identity->Sign(e);
  return e;
}

Envelope replyEnvelope(std::string_view agentID, const Identity* identity,
                       const Envelope* request) {
  Envelope e;
  e.Version = std::string(kProtocolVersion);
  e.ID = internal::NextNUID();
  e.Type = std::string(MessageType::kRespond);
  e.TS = timestamp();
  e.From = std::string(agentID);
  // Turns the request round: its sender becomes the addressee, its id becomes in_reply_to, and its
  // task and trace carry over so the exchange can be followed as one.
  if (request) {
    e.To = request->From;
    e.TaskID = request->TaskID;
    e.Trace = request->Trace;
    e.InReplyTo = request->ID;
  }
  // Covers both a null request and one that came without a trace, so a reply has a trace in either
  // case.
  if (!e.Trace) e.Trace = newTrace();
  if (identity) (void)identity->Sign(e);
  return e;
}

namespace {
// Shared body of both attachPayload overloads. An exception thrown while encoding becomes an error
// here and does not reach the caller.
template <class J>
rt::Error attach(const Identity* identity, Envelope& env, const std::optional<J>& payload) {
  std::string text;
  if (payload) {
    try {
      text = rt::WriteJSON(*payload);
    } catch (const std::exception& ex) {
      return rt::Wrap("encode payload", rt::NewError(ex.what()));
    }
  }
  // Assigned only once encoding has succeeded, so a failed encoding leaves the old payload and its
  // signature in place. An absent payload gives empty text, which marshal leaves out.
  env.Payload = std::move(text);
  // The payload digest is part of the signed bytes, so the earlier signature no longer fits. If
  // signing fails, the new payload stays in the envelope and the error goes back.
  if (identity) return identity->Sign(env);
  return {};
}
}  // namespace

rt::Error attachPayload(const Identity* identity, Envelope& env,
                        const std::optional<nlohmann::ordered_json>& payload) {
  return attach(identity, env, payload);
}

// Plain nlohmann::json sorts object members by key, so its text, and with it the signed digest,
// can differ from what the ordered overload gives for the same members.
rt::Error attachPayload(const Identity* identity, Envelope& env,
                        const std::optional<nlohmann::json>& payload) {
  return attach(identity, env, payload);
}

// Assembles the object by hand so that the payload goes out byte for byte; passing it through a
// JSON tree could change spacing or escapes and break the signature.
rt::Result<std::string> marshal(const Envelope& e) {
  // The payload is spliced in unescaped, so text that is not one JSON value would corrupt the
  // whole object.
  if (!e.Payload.empty() && !rt::ValidJSON(e.Payload)) {
    return rt::NewError("marshal envelope: payload is not valid JSON");
  }
  std::string out;
  out.reserve(512 + e.Payload.size() + e.PublicKey.size());
  out.push_back('{');
  bool first = true;
  // With `always` the member is written even when empty, as for the first five; the others are
  // dropped when empty and read back as empty.
  auto str = [&](std::string_view key, const std::string& v, bool always) {
    if (!always && v.empty()) return;
    member(out, first, key);
    AppendJSONString(out, v);
  };
  str("v", e.Version, true);
  str("id", e.ID, true);
  str("type", e.Type, true);
  str("ts", e.TS, true);
  str("from", e.From, true);
  str("to", e.To, false);
  str("task_id", e.TaskID, false);
  if (e.Trace) {
    member(out, first, "trace");
    out += "{\"trace_id\":";
    AppendJSONString(out, e.Trace->TraceID);
    out += ",\"span_id\":";
    AppendJSONString(out, e.Trace->SpanID);
    out.push_back('}');
  }
  if (!e.Payload.empty()) {
    member(out, first, "payload");
    out += e.Payload;
  }
  if (e.Error) {
    member(out, first, "error");
    out += "{\"code\":" + std::to_string(e.Error->Code) + ",\"message\":";
    AppendJSONString(out, e.Error->Message);
    out += e.Error->Retryable ? ",\"retryable\":true}" : ",\"retryable\":false}";
  }
  str("in_reply_to", e.InReplyTo, false);
  str("sig", e.Signature, false);
  str("pub", e.PublicKey, false);
  str("fp", e.Fingerprint, false);
  out.push_back('}');
  return out;
}

// Walks the scanned members once and stores each by its key. Unknown keys are skipped, an absent
// member leaves its field empty without an error, and a later value for the same field replaces an
// earlier one.
rt::Result<Envelope> decodeEnvelope(std::string_view bytes) {
  rt::Result<std::vector<rt::Member>> members = rt::ScanObject(bytes);
  if (!members) return rt::Wrap("decode envelope", members.error());
  Envelope e;
  for (const rt::Member& m : *members) {
    std::string* target = nullptr;
    const std::string& k = m.key;
    if (k == "v")
      target = &e.Version;
    else if (k == "id")
      target = &e.ID;
    else if (k == "type")
      target = &e.Type;
    else if (k == "ts")
      target = &e.TS;
    else if (k == "from")
      target = &e.From;
    else if (k == "to")
      target = &e.To;
    else if (k == "task_id")
      target = &e.TaskID;
    else if (k == "in_reply_to")
      target = &e.InReplyTo;
    else if (k == "sig")
      target = &e.Signature;
    else if (k == "pub")
      target = &e.PublicKey;
    else if (k == "fp")
      target = &e.Fingerprint;
    if (target) {
      // The raw bound below is 6 * 256 + 2 = 1538 bytes, the 2 being the quotes. It only limits
      // the decoding work, so the exact size is checked again afterwards.
      const bool isID = k == "id" || k == "from" || k == "to" || k == "type" || k == "task_id" ||
                        k == "in_reply_to";
      // Each character takes at most six bytes escaped: a longer text is not decoded at all.
      if (isID && m.raw.size() > 6 * kMaxPeerIDBytes + 2) return decodeFail(tooLong(k));
      if (!readString(m.raw, *target))
        return decodeFail("member " + rt::JSONString(k) + " is not a string");
      // An id of 300 plain letters has 302 raw bytes, well under the first bound, and is caught
      // only here.
      if (isID && target->size() > kMaxPeerIDBytes) return decodeFail(tooLong(k));
      continue;
    }
    if (k == "payload") {
      // Kept unparsed, spacing included, because the signature covers the hash of these bytes. A
      // null payload is stored as the text "null", which is not the same as none.
      e.Payload = std::string(m.raw);
    } else if (k == "trace") {
      if (m.raw == "null") {
        e.Trace.reset();
        continue;
      }
      rt::Result<std::vector<rt::Member>> tm = rt::ScanObject(m.raw);
      if (!tm) return decodeFail("member \"trace\" is not an object");
      // An object with neither id still sets Trace, with empty ids; unknown members in it are
      // ignored.
      Trace t;
      for (const rt::Member& f : *tm) {
        std::string* out = f.key == "trace_id"  ? &t.TraceID
                           : f.key == "span_id" ? &t.SpanID
                                                : nullptr;
        if (out && !readString(f.raw, *out))
          return decodeFail("member \"trace\" has a member of the wrong type");
      }
      e.Trace = t;
    } else if (k == "error") {
      if (m.raw == "null") {
        e.Error.reset();
        continue;
      }
      nlohmann::json j = rt::ParseJson<nlohmann::json>(m.raw);
      if (!j.is_object()) return decodeFail("member \"error\" is not an object");
      // Members that are missing or null keep the defaults: code 0, an empty message, not
      // retryable.
      mesh::Error er;
      if (auto it = j.find("code"); it != j.end() && !it->is_null()) {
        // Holds for signed and unsigned integers alike, so 4002 passes while 4002.0, parsed as a
        // float, is refused.
        if (!it->is_number_integer()) return decodeFail("error code is not an integer");
        er.Code = it->get<int64_t>();
      }
      if (auto it = j.find("message"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) return decodeFail("error message is not a string");
        er.Message = it->get<std::string>();
      }
      if (auto it = j.find("retryable"); it != j.end() && !it->is_null()) {
        if (!it->is_boolean()) return decodeFail("error retryable is not a boolean");
        er.Retryable = it->get<bool>();
      }
      e.Error = er;
    }
  }
  return e;
}

// Signer and verifier must both arrive at these bytes, so the order and number of lines are part
// of the protocol. An absent field still takes its line, which keeps the later ones in position.
std::string SigningPayload(const Envelope& e) {
  std::string out;
  out.reserve(256 + SHA256_DIGEST_LENGTH);
  line(out, e.Version);
  line(out, e.ID);
  line(out, e.Type);
  line(out, e.TS);
  line(out, e.From);
  line(out, e.To);
  line(out, e.TaskID);
  line(out, e.InReplyTo);
  line(out, e.Fingerprint);
  line(out, e.Trace ? std::string_view(e.Trace->TraceID) : std::string_view());
  line(out, e.Trace ? std::string_view(e.Trace->SpanID) : std::string_view());
  if (e.Error) {
    line(out, std::to_string(e.Error->Code));
    line(out, e.Error->Message);
    line(out, e.Error->Retryable ? "true" : "false");
  } else {
    // Empty lines tell a missing error from a present one with zero values, which gives
    // "1:0\n0:\n5:false\n".
    line(out, "");
    line(out, "");
    line(out, "");
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(e.Payload.data()), e.Payload.size(), digest);
  // Raw digest bytes, not hex. They need no length prefix, being of fixed size and last.
  out.append(reinterpret_cast<const char*>(digest), sizeof digest);
  return out;
}

}  // namespace bellwick::mesh
