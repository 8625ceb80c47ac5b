// The one depth limit for JSON taken from outside (peers, providers, engines,
// files): text that nests arrays and objects deeper than kMaxJsonDepth is
// refused before any recursive walk (parsing into a tree, copying, dumping)
// can overflow a thread's stack.
//
//   nlohmann::json v = rt::ParseJson<nlohmann::json>(body);
//   if (v.is_discarded()) return BadRequest("invalid JSON");
//
//   if (!rt::JsonDepthWithin(text)) return Refuse(...);   // before another parser
//
// The scan is one pass over the bytes without recursion; brackets inside
// strings (escapes included) do not count. Header only and independent of the
// JSON library: ParseJson works with any nlohmann::basic_json.
#pragma once

#include <cstddef>
#include <string_view>

namespace bellwick::rt {

// Deepest nesting of arrays and objects accepted: 512 levels pass, 513 do not.
inline constexpr int kMaxJsonDepth = 512;

// True when no array or object in `text` lies more than `limit` levels deep.
// Says nothing else about validity: malformed text within the limit is true.
inline bool JsonDepthWithin(std::string_view text, int limit = kMaxJsonDepth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped byte is never a quote that ends the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

// `text` parsed as one JSON value, or a discarded value (`is_discarded()`)
// when it is not valid JSON or nests deeper than `limit`. Never throws for bad
// input.
template <class Json>
Json ParseJson(std::string_view text, int limit = kMaxJsonDepth) {
  if (!JsonDepthWithin(text, limit)) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace bellwick::rt
