/*
 * Serialises one WebSocket frame exactly as its fields say, even where they contradict each other.
 */
#include "support/raw_frame.h"

namespace bellwick::e2e {

std::string RawFrame::Encode() const {
  const uint64_t n = declared.value_or(payload.size());
  // A length of 125 fits into the second header byte, 126 takes two further bytes, and 65536 takes
  // eight.
  const int w = width.value_or(n < 126 ? 0 : n <= 0xFFFF ? 2 : 8);
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | ((rsv & 7) << 4) | (opcode & 0x0F)));
  f.push_back(static_cast<char>((masked ? 0x80 : 0) | (w == 0 ? n : w == 2 ? 126 : 127)));
  for (int i = w - 1; i >= 0; --i) f.push_back(static_cast<char>(n >> (8 * i)));
  const unsigned char key[4] = {0x5a, 0x11, 0xc3, 0x7e};
  if (masked) f.append(reinterpret_cast<const char*>(key), 4);
  // Masking begins where the payload does, so its first byte pairs with key[0] and the header
  // stays readable.
  const size_t at = f.size();
  f += payload;
  if (masked) {
    for (size_t i = 0; i < payload.size(); ++i)
      f[at + i] = static_cast<char>(f[at + i] ^ key[i % 4]);
  }
  return f;
}

std::string CloseBody(uint16_t code, std::string_view reason) {
  std::string s{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  s += reason;
  return s;
}

}  // namespace bellwick::e2e
