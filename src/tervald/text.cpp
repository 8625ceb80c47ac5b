#include "tervald/text.h"

#include "flags/parse.h"
#include "rt/utf8.h"

namespace bellwick::tervald {

std::string_view utf8Prefix(std::string_view s, size_t limit) { return rt::UTF8Prefix(s, limit); }

std::string capOutput(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  std::string out(utf8Prefix(s, limit));
  out.append(kOutputTruncatedNotice);
  return out;
}

std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  if (c >= 0xC2 && c <= 0xDF) {
    if (cont(1)) return {((c & 0x1F) << 6) | (b(1) & 0x3F), 2};
    return {-1, 1};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return {-1, 1};
    if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F)) return {-1, 1};
    return {((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {-1, 1};
    if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) > 0x8F)) return {-1, 1};
    return {((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
  }
  return {-1, 1};
}

size_t countChars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += decodeRune(s, i).second;
  return n;
}

std::string oneLine(std::string_view text, size_t limit) {
  std::string out;
  bool blank = false;
  for (size_t i = 0; i < text.size() && out.size() <= limit;) {
    if (size_t n = flags::SpaceAt(text, i)) {
      blank = !out.empty();
      i += n;
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    size_t n = decodeRune(text, i).second;
    out.append(text.substr(i, n));
    i += n;
  }
  if (out.size() <= limit) return out;
  std::string cut(utf8Prefix(out, limit));
  cut += "…";
  return cut;
}

}  // namespace bellwick::tervald
