// Client frames written by hand, for tests that talk to a WebSocket server
// byte by byte (partial frames, fragments, control frames between them).
//
//   std::string f = net::internal::MaskedFrame(0x2, "payload");          // one binary frame
//   std::string first = net::internal::MaskedFrame(0x1, "he", /*fin=*/false);
//   std::string rest = net::internal::MaskedFrame(0x0, "llo");          // its continuation
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bellwick::net::internal {

// One client frame (masked with a fixed key) carrying `payload`.
inline std::string MaskedFrame(int opcode, std::string_view payload, bool fin = true) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const uint64_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(n >> (8 * i)));
  }
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(reinterpret_cast<const char*>(mask), 4);
  const size_t at = f.size();
  f.append(payload);
  for (size_t i = 0; i < n; ++i) f[at + i] = static_cast<char>(f[at + i] ^ mask[i % 4]);
  return f;
}

}  // namespace bellwick::net::internal
