#include "protocol/pbws/agent_frame.h"

#include <climits>
#include <cstdint>
#include <utility>

#include "session/ingress.h"
#include "session/terminals.h"
#include "session/tunnels.h"

namespace bellwick::pbws {
namespace {

constexpr int kLengthDelimited = 2;

bool ReadVarint(const char*& p, const char* end, uint64_t& out) {
  out = 0;
  for (int shift = 0; shift < 64 && p < end; shift += 7) {
    const auto byte = static_cast<uint8_t>(*p++);
    out |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// One field of an encoded message as the walk below reports it.
struct fieldAt {
  uint32_t number = 0;
  int wireType = 0;
  const char* tag = nullptr;    // where its tag starts
  const char* value = nullptr;  // a length-delimited field's value
  const char* end = nullptr;    // where the field ends
};

// Calls `fn` with every field of the message in [begin, end), in order;
// false when the bytes are not a run of fields. A group (an old encoding
// that only unknown fields can carry) is reported as one field of its start
// tag's number whose end is that of its end tag; what lies in it is skipped.
template <class Fn>
bool WalkFields(const char* begin, const char* end, Fn&& fn) {
  const char* p = begin;
  while (p < end) {
    fieldAt f;
    f.tag = p;
    uint64_t key = 0;
    if (!ReadVarint(p, end, key)) return false;
    const uint64_t number = key >> 3;
    if (number == 0 || number > 0x1fffffff) return false;
    f.number = static_cast<uint32_t>(number);
    f.wireType = static_cast<int>(key & 7);
    int groups = 0;  // groups open inside this field
    do {
      if (groups > 0) {  // a field inside a group: its tag first
        if (!ReadVarint(p, end, key) || (key >> 3) == 0) return false;
      }
      switch (key & 7) {
        case 0: {
          uint64_t ignored = 0;
          if (!ReadVarint(p, end, ignored)) return false;
          break;
        }
        case 1:
          if (end - p < 8) return false;
          p += 8;
          break;
        case 5:
          if (end - p < 4) return false;
          p += 4;
          break;
        case kLengthDelimited: {
          uint64_t len = 0;
          if (!ReadVarint(p, end, len) || len > static_cast<uint64_t>(end - p)) return false;
          if (groups == 0) f.value = p;
          p += len;
          break;
        }
        case 3:
          ++groups;
          break;
        case 4:
          if (groups == 0) return false;
          --groups;
          break;
        default:
          return false;
      }
    } while (groups > 0);
    f.end = p;
    fn(f);
  }
  return true;
}

// The last field of the encoded message in [begin, end), when that field is
// length-delimited, has the given number and its value runs to `end`.
struct lastField {
  const char* tag = nullptr;    // where its tag starts
  const char* value = nullptr;  // where its value starts
};

// False unless the bytes are a plain run of fields (nothing cut short, no
// bad wire types) whose last one is that field: everything else is left to
// the ordinary decoding, which also words its errors.
bool LastFieldIs(const char* begin, const char* end, uint32_t number, lastField& out) {
  bool matched = false;
  const bool walked = WalkFields(begin, end, [&](const fieldAt& f) {
    matched = f.wireType == kLengthDelimited && f.number == number;
    if (matched) out = lastField{f.tag, f.value};
  });
  return walked && matched;
}

bool Steps(const fieldAt& f, std::span<const uint32_t> path) {
  return f.wireType == kLengthDelimited && f.number == path.front();
}

bool CountIn(const char* begin, const char* end, std::span<const uint32_t> path, uint64_t& count) {
  bool inner = true;
  const bool ok = WalkFields(begin, end, [&](const fieldAt& f) {
    if (!Steps(f, path)) return;
    if (path.size() == 1) {
      ++count;
    } else if (inner) {
      inner = CountIn(f.value, f.end, path.subspan(1), count);
    }
  });
  return ok && inner;
}

// The message in [begin, end) with the entries of `path` past the first
// `keep` (counted in `kept` over every occurrence) left out; the enclosing
// lengths are written anew. Only called on bytes CountIn walked.
void CopyCapped(const char* begin, const char* end, std::span<const uint32_t> path, size_t keep,
                size_t& kept, std::string& out) {
  WalkFields(begin, end, [&](const fieldAt& f) {
    if (!Steps(f, path)) {
      out.append(f.tag, f.end);
    } else if (path.size() == 1) {
      if (kept < keep) out.append(f.tag, f.end);
      ++kept;
    } else {
      std::string inner;
      CopyCapped(f.value, f.end, path.subspan(1), keep, kept, inner);
      PutVarint(out, (uint64_t{f.number} << 3) | kLengthDelimited);
      PutVarint(out, inner.size());
      out.append(inner);
    }
  });
}

constexpr uint32_t kEnvelope = gw::AgentClientFrame::kEnvelopeFieldNumber;

constexpr repeatedCap kCaps[] = {
    {{kEnvelope, gw::AgentEnvelope::kChatIngressBatchFieldNumber,
      gw::ChatIngressBatch::kRecordsFieldNumber},
     session::kMaxChatIngressBatchRecords + 1},
    {{kEnvelope, gw::AgentEnvelope::kChatIngressResumeFieldNumber,
      gw::ChatIngressResume::kRunsFieldNumber},
     session::kMaxChatIngressResumeRuns + 1},
    {{kEnvelope, gw::AgentEnvelope::kTerminalResponseFieldNumber,
      gw::TerminalResponse::kSessionsFieldNumber},
     session::kMaxTerminalSessionsPerAgent + 1},
    {{kEnvelope, gw::AgentEnvelope::kTunnelDesiredFieldNumber,
      gw::TunnelDesiredState::kTunnelsFieldNumber},
     session::kMaxDesiredTunnels + 1},
};

// `bytes` with every bounded member cut to its cap; untouched (no copy) when
// all are within their caps or the bytes do not walk.
void CapRepeated(std::string& bytes) {
  for (const repeatedCap& cap : kCaps) {
    std::optional<uint64_t> n = CountRepeated(bytes, cap.path);
    if (!n || *n <= cap.keep) continue;
    std::string out;
    size_t kept = 0;
    CopyCapped(bytes.data(), bytes.data() + bytes.size(), cap.path, cap.keep, kept, out);
    bytes = std::move(out);
  }
}

}  // namespace

std::span<const repeatedCap> RepeatedCaps() { return kCaps; }

std::optional<uint64_t> CountRepeated(std::string_view bytes, std::span<const uint32_t> path) {
  if (path.empty()) return std::nullopt;
  uint64_t count = 0;
  if (!CountIn(bytes.data(), bytes.data() + bytes.size(), path, count)) return std::nullopt;
  return count;
}

rt::Error DecodeAgentClientFrame(std::string bytes, gw::AgentClientFrame& frame) {
  CapRepeated(bytes);
  if (bytes.size() < kLiftedTunnelBodyMin || bytes.size() > static_cast<size_t>(INT_MAX)) {
    return shared::DecodeInto(bytes, frame);
  }
  const char* begin = bytes.data();
  const char* end = begin + bytes.size();
  lastField envelope, tunnel, body;
  if (!LastFieldIs(begin, end, gw::AgentClientFrame::kEnvelopeFieldNumber, envelope) ||
      !LastFieldIs(envelope.value, end, gw::AgentEnvelope::kTunnelFrameFieldNumber, tunnel) ||
      !LastFieldIs(tunnel.value, end, gw::TunnelFrame::kBodyFieldNumber, body) ||
      static_cast<size_t>(end - body.value) < kLiftedTunnelBodyMin) {
    return shared::DecodeInto(bytes, frame);
  }
  // The same message without that last body field: what comes before each
  // of the three fields as it was, the two enclosing lengths made anew. An
  // earlier body (or frame, or envelope) in it is decoded as it would be;
  // the last body then replaces the body, as the last value of a field does.
  const size_t tunnelKept = static_cast<size_t>(body.tag - tunnel.value);
  const uint64_t tunnelTag =
      (uint64_t{gw::AgentEnvelope::kTunnelFrameFieldNumber} << 3) | kLengthDelimited;
  const size_t envelopeKept = static_cast<size_t>(tunnel.tag - envelope.value);
  const size_t envelopeLen =
      envelopeKept + VarintSize(tunnelTag) + VarintSize(tunnelKept) + tunnelKept;
  std::string head;
  head.reserve(static_cast<size_t>(body.tag - begin) + 16);
  head.append(begin, envelope.tag);
  PutVarint(head, (uint64_t{gw::AgentClientFrame::kEnvelopeFieldNumber} << 3) | kLengthDelimited);
  PutVarint(head, envelopeLen);
  head.append(envelope.value, envelopeKept);
  PutVarint(head, tunnelTag);
  PutVarint(head, tunnelKept);
  head.append(tunnel.value, tunnelKept);
  if (shared::DecodeInto(head, frame))
    return shared::DecodeInto(bytes, frame);  // the error as the whole message gives it
  bytes.erase(0, static_cast<size_t>(body.value - begin));
  frame.mutable_envelope()->mutable_tunnel_frame()->set_body(std::move(bytes));
  return {};
}

}  // namespace bellwick::pbws
