/*
 * Shortens text to a byte limit without splitting a valid UTF-8 character, and marks what was cut.
 */
#include "tervald/text.h"

#include "rt/text.h"
#include "rt/utf8.h"

namespace bellwick::tervald {

std::string capOutput(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  std::string out(rt::UTF8Prefix(s, limit));
  out.append(kOutputTruncatedNotice);
  return out;
}

std::string oneLine(std::string_view text, size_t limit) {
  std::string out;
  bool blank = false;
  // Once `out` exceeds `limit`, the rest of the text cannot change the result.
  for (size_t i = 0; i < text.size() && out.size() <= limit;) {
    if (size_t n = rt::SpaceAt(text, i)) {
      // Only noted here and written before the next character, so trailing space vanishes.
      blank = !out.empty();
      i += n;
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    const size_t start = i;
    rt::NextRune(text, i);
    out.append(text.substr(start, i - start));
  }
  if (out.size() <= limit) return out;
  std::string cut(rt::UTF8Prefix(out, limit));
  cut += "…";
  return cut;
}

}  // namespace bellwick::tervald
