// UTF-8: encoding one code point, and checking text before it goes into a
// protobuf string field or a JSON text (both must be valid UTF-8; a peer
// drops a message that is not).
//
//   std::string out;
//   rt::AppendUTF8(out, U'\u00e9');
//   if (!rt::IsValidUTF8(form.filename)) return BadRequest(...);
//   char32_t cp;
//   if (size_t n = rt::DecodeRune(text, i, &cp)) i += n;   // 0: no valid sequence at i
//   if (rt::RuneCount(name) > kMaxNameLength) return ErrTooLong;
//   std::string quoted = rt::CutText(peerText, 128);   // at most 128 bytes and "…"
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace bellwick::rt {

// Appends `cp` as UTF-8. The caller passes a code point (at most 0x10FFFF);
// surrogates and other values are encoded as they are.
inline void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length in bytes of the valid UTF-8 sequence starting at s[i], or 0 when the
// bytes there do not form one (bad lead byte, bad or missing continuation,
// overlong form, surrogate, or above U+10FFFF).
inline std::size_t ValidUTF8SequenceLength(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// Decodes the valid UTF-8 sequence at s[i]: stores its code point in `*out`
// and returns its length in bytes; returns 0 (and leaves `*out` as it is)
// where ValidUTF8SequenceLength finds none.
inline std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t* out) {
  const std::size_t n = ValidUTF8SequenceLength(s, i);
  if (n == 0) return 0;
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  char32_t cp = n == 1 ? b(0) : b(0) & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(k) & 0x3F);
  *out = cp;
  return n;
}

// The code point at s[i] (i < s.size()), moving `i` past it; where no valid
// sequence starts, U+FFFD, moving `i` on by one byte.
inline char32_t NextRune(std::string_view s, std::size_t& i) {
  char32_t cp = 0xFFFD;
  const std::size_t n = DecodeRune(s, i, &cp);
  i += n == 0 ? 1 : n;
  return cp;
}

// The number of characters in `s`, as NextRune steps through them: a byte
// that starts no valid sequence counts as one.
inline std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) NextRune(s, i);
  return n;
}

// True when all of `s` is valid UTF-8 (the empty text is). Runs of ASCII are
// checked eight bytes at a time: pages and bodies are mostly ASCII.
inline bool IsValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    while (s.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i == s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = ValidUTF8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// `s` with each byte that does not start a valid sequence replaced by U+FFFD.
inline std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = ValidUTF8SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The longest prefix of `s` of at most `limit` bytes that does not split a
// UTF-8 sequence.
inline std::string_view UTF8Prefix(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

// `s` itself when it is at most `limit` bytes long; else its UTF8Prefix of
// `limit` bytes followed by "…" (U+2026), which marks the cut. For quoting
// a peer's text in a log line or a refusal.
inline std::string CutText(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  std::string out(UTF8Prefix(s, limit));
  out += "\u2026";
  return out;
}

}  // namespace bellwick::rt
