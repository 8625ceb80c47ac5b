#include "tervald/text.h"

namespace bellwick::tervald {

std::string_view utf8Prefix(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

std::string capOutput(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  std::string out(utf8Prefix(s, limit));
  out.append(kOutputTruncatedNotice);
  return out;
}

}  // namespace bellwick::tervald
