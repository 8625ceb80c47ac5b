// The one trimming rule for text that comes from a peer: tokens, agent ids,
// conversation ids, run ids, slugs and names are compared and stored without
// the white space around them.
//
//   std::string_view id = rt::TrimSpace(hello.agent_id());   // "\u00a0agent-1 " -> "agent-1"
//   std::string key = rt::Trimmed(request.conversation_id());
//   std::string_view path = rt::TrimASCIISpace(setting);     // " a b\t" -> "a b"; ASCII only
//
// White space here is what Unicode calls so, in UTF-8: the ASCII blanks and
// controls (tab, LF, VT, FF, CR, space) and U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. Every place that
// takes an id from outside uses this rule, so that two spellings of one id can
// never name two things.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bellwick::rt {

// Byte length of the white-space character that starts at `s[i]`, or 0.
inline std::size_t SpaceAt(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  switch (b(0)) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
      return 1;
    case 0xC2:
      return left >= 2 && (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    case 0xE1:
      return left >= 3 && b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2:
      if (left < 3) return 0;
      if (b(1) == 0x80 &&
          ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
        return 3;
      return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;
    case 0xE3:
      return left >= 3 && b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// `s` without leading and trailing white space.
inline std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = SpaceAt(s, 0)) s.remove_prefix(n);
  for (;;) {
    std::size_t n = 0;
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      if (SpaceAt(s, s.size() - len) == len) {
        n = len;
        break;
      }
    }
    if (n == 0) return s;
    s.remove_suffix(n);
  }
}

// TrimSpace as an owned string.
inline std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// `s` without the leading and trailing bytes that are among `set`: for text
// whose own rule names its blanks (a header's, a path's, a file's).
inline std::string_view TrimAny(std::string_view s, std::string_view set) {
  const std::size_t start = s.find_first_not_of(set);
  if (start == std::string_view::npos) return s.substr(s.size());
  return s.substr(start, s.find_last_not_of(set) - start + 1);
}

// The ASCII white space: space, tab, LF, VT, FF and CR.
inline constexpr std::string_view kASCIISpace = " \t\n\v\f\r";

// `s` without the ASCII white space around it (no Unicode blanks).
inline std::string_view TrimASCIISpace(std::string_view s) { return TrimAny(s, kASCIISpace); }

// The longest id (bytes) taken from any peer, an agent or a mesh peer: ids
// are kept in tables, copied into records and put into subjects.
inline constexpr std::size_t kMaxPeerIDBytes = 256;

}  // namespace bellwick::rt
