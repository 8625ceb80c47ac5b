#include "protocol/shared/agent_frame.h"

#include <climits>
#include <cstdint>
#include <utility>

namespace bellwick::shared {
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

// The last field of the encoded message in [begin, end), when that field is
// length-delimited, has the given number and its value runs to `end`.
struct lastField {
  const char* tag = nullptr;    // where its tag starts
  const char* value = nullptr;  // where its value starts
};

// False unless the bytes are a plain run of fields (no groups, no bad wire
// types, nothing cut short) whose last one is that field: everything else
// is left to the ordinary decoding, which also words its errors.
bool LastFieldIs(const char* begin, const char* end, uint32_t number, lastField& out) {
  const char* p = begin;
  bool matched = false;
  while (p < end) {
    const char* tag = p;
    uint64_t key = 0;
    if (!ReadVarint(p, end, key)) return false;
    const uint64_t field = key >> 3;
    if (field == 0 || field > 0x1fffffff) return false;
    matched = false;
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
        matched = field == number;
        out = lastField{tag, p};
        p += len;
        break;
      }
      default:
        return false;
    }
  }
  return matched;
}

}  // namespace

rt::Error DecodeAgentClientFrame(std::string bytes, gw::AgentClientFrame& frame) {
  if (bytes.size() < kLiftedTunnelBodyMin || bytes.size() > static_cast<size_t>(INT_MAX)) {
    return DecodeInto(bytes, frame);
  }
  const char* begin = bytes.data();
  const char* end = begin + bytes.size();
  lastField envelope, tunnel, body;
  if (!LastFieldIs(begin, end, gw::AgentClientFrame::kEnvelopeFieldNumber, envelope) ||
      !LastFieldIs(envelope.value, end, gw::AgentEnvelope::kTunnelFrameFieldNumber, tunnel) ||
      !LastFieldIs(tunnel.value, end, gw::TunnelFrame::kBodyFieldNumber, body) ||
      static_cast<size_t>(end - body.value) < kLiftedTunnelBodyMin) {
    return DecodeInto(bytes, frame);
  }
  // The same message without that last body field: what comes before each
  // of the three fields as it was, the two enclosing lengths made anew. An
  // earlier body (or frame, or envelope) in it is decoded as it would be;
  // the last body then replaces the body, as the last value of a field does.
  const size_t tunnelKept = static_cast<size_t>(body.tag - tunnel.value);
  const uint64_t tunnelTag = (uint64_t{gw::AgentEnvelope::kTunnelFrameFieldNumber} << 3) | kLengthDelimited;
  const size_t envelopeKept = static_cast<size_t>(tunnel.tag - envelope.value);
  const size_t envelopeLen = envelopeKept + VarintSize(tunnelTag) + VarintSize(tunnelKept) + tunnelKept;
  std::string head;
  head.reserve(static_cast<size_t>(body.tag - begin) + 16);
  head.append(begin, envelope.tag);
  PutVarint(head, (uint64_t{gw::AgentClientFrame::kEnvelopeFieldNumber} << 3) | kLengthDelimited);
  PutVarint(head, envelopeLen);
  head.append(envelope.value, envelopeKept);
  PutVarint(head, tunnelTag);
  PutVarint(head, tunnelKept);
  head.append(tunnel.value, tunnelKept);
  if (DecodeInto(head, frame)) return DecodeInto(bytes, frame);  // the error as the whole message gives it
  bytes.erase(0, static_cast<size_t>(body.value - begin));
  frame.mutable_envelope()->mutable_tunnel_frame()->set_body(std::move(bytes));
  return {};
}

}  // namespace bellwick::shared
