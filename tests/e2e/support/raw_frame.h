// Client frames built field by field, for tests that send what a conforming
// client never would: RSV bits, reserved opcodes, unmasked frames, length
// fields that announce more (or other) than follows or use a longer form
// than needed.
//
//   std::string bytes = e2e::RawFrame{.opcode = 0x9, .payload = "p", .fin = false}.Encode();
//   std::string huge = e2e::RawFrame{.declared = (uint64_t{1} << 63) - 1}.Encode();   // header
//   only std::string close = e2e::RawFrame{.opcode = 0x8, .payload = e2e::CloseBody(999)}.Encode();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bellwick::e2e {

struct RawFrame {
  int opcode = 0x2;
  std::string payload;
  bool fin = true;
  int rsv = 0;  // the three RSV bits: 4 is RSV1, 2 RSV2, 1 RSV3
  bool masked = true;
  // The length the header announces; unset: the payload's own.
  std::optional<uint64_t> declared;
  // The length field's width in bytes (0, 2 or 8); unset: the shortest for
  // the announced length.
  std::optional<int> width;

  // Header and payload, masked with a fixed key when `masked`.
  std::string Encode() const;
};

// A close frame's payload: the code, big-endian, and the reason.
std::string CloseBody(uint16_t code, std::string_view reason = "");

}  // namespace bellwick::e2e
