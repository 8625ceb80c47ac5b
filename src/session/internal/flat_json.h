// A quick parse of the JSON objects agents stream most: one flat object whose
// members are ASCII strings without escapes, small integers, true, false or
// null, such as {"type":"token","text":"Hello"}.
//
//   std::optional<nlohmann::json> v = internal::ParseFlatObject(text);
//   nlohmann::json value = v ? std::move(*v) : nlohmann::json::parse(text, nullptr, false);
//
// When it answers, the value is exactly what nlohmann::json::parse gives for
// the text (same members, same number types, the last of repeated names
// wins). Anything else (nesting, escapes, non-ASCII bytes, fractions and
// exponents, long numbers, text that is not JSON) gets no answer: the caller
// parses it in full.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace bellwick::session::internal {

namespace flatjson {

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }
  bool AtEnd() const { return i_ >= s_.size(); }
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool Take(char c) {
    if (Peek() != c || AtEnd()) return false;
    ++i_;
    return true;
  }
  bool TakeWord(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  // A string of printable ASCII without escapes; the opening quote is next.
  std::optional<std::string_view> PlainString() {
    if (!Take('"')) return std::nullopt;
    const size_t start = i_;
    for (; i_ < s_.size(); ++i_) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        std::string_view out = s_.substr(start, i_ - start);
        ++i_;
        return out;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) return std::nullopt;
    }
    return std::nullopt;
  }
  // An integer of at most 18 digits without a fraction or exponent.
  std::optional<nlohmann::json> SmallInteger() {
    const bool negative = Take('-');
    const size_t start = i_;
    uint64_t v = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      v = v * 10 + static_cast<uint64_t>(s_[i_] - '0');
      ++i_;
    }
    const size_t digits = i_ - start;
    if (digits == 0 || digits > 18 || (digits > 1 && s_[start] == '0')) return std::nullopt;
    const char next = Peek();
    if (next == '.' || next == 'e' || next == 'E') return std::nullopt;
    if (negative) return nlohmann::json(-static_cast<int64_t>(v));
    return nlohmann::json(v);
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace flatjson

inline std::optional<nlohmann::json> ParseFlatObject(std::string_view text) {
  flatjson::Scanner in(text);
  nlohmann::json out = nlohmann::json::object();
  in.SkipSpace();
  if (!in.Take('{')) return std::nullopt;
  in.SkipSpace();
  if (!in.Take('}')) {
    for (;;) {
      std::optional<std::string_view> key = in.PlainString();
      if (!key) return std::nullopt;
      in.SkipSpace();
      if (!in.Take(':')) return std::nullopt;
      in.SkipSpace();
      nlohmann::json value;
      const char c = in.Peek();
      if (c == '"') {
        std::optional<std::string_view> s = in.PlainString();
        if (!s) return std::nullopt;
        value = std::string(*s);
      } else if (c == 't') {
        if (!in.TakeWord("true")) return std::nullopt;
        value = true;
      } else if (c == 'f') {
        if (!in.TakeWord("false")) return std::nullopt;
        value = false;
      } else if (c == 'n') {
        if (!in.TakeWord("null")) return std::nullopt;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        std::optional<nlohmann::json> n = in.SmallInteger();
        if (!n) return std::nullopt;
        value = std::move(*n);
      } else {
        return std::nullopt;
      }
      out[std::string(*key)] = std::move(value);
      in.SkipSpace();
      if (in.Take(',')) {
        in.SkipSpace();
        continue;
      }
      if (in.Take('}')) break;
      return std::nullopt;
    }
  }
  in.SkipSpace();
  if (!in.AtEnd()) return std::nullopt;
  return out;
}

}  // namespace bellwick::session::internal
