// Trimming as the endpoints apply it to every id and token a peer sends:
// ASCII white space and the Unicode white-space characters in UTF-8.
#pragma once

#include <cstddef>
#include <string_view>

namespace bellwick::pbws::internal {

// Byte length of the white-space character that starts at `s[i]`, or 0.
inline size_t SpaceAt(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  switch (b(0)) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
      return 1;
    case 0xC2:  // U+0085, U+00A0
      return left >= 2 && (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    case 0xE1:  // U+1680
      return left >= 3 && b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
      if (left < 3) return 0;
      if (b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
        return 3;
      return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;
    case 0xE3:  // U+3000
      return left >= 3 && b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

inline std::string_view Trim(std::string_view s) {
  while (size_t n = SpaceAt(s, 0)) s.remove_prefix(n);
  for (;;) {
    size_t n = 0;
    for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      if (SpaceAt(s, s.size() - len) == len) {
        n = len;
        break;
      }
    }
    if (n == 0) return s;
    s.remove_suffix(n);
  }
}

}  // namespace bellwick::pbws::internal
