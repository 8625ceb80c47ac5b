/*
 * Writes strings and JSON trees as text, and checks or splits JSON text without building a tree.
 * The JSON string writers share appendJSONString; the quoted forms share appendQuoted and differ
 * in the predicate that picks which characters beyond ASCII are escaped. For reading, a walker
 * moves an index over the text and checks the grammar: ValidJSON runs it over a whole text, while
 * ScanObject steps through the top-level members itself and uses it for keys and values. Invalid
 * UTF-8 is replaced or escaped by the escaping writers, but passes through the walker and
 * DecodeString unchanged.
 */
#include "rt/json_text.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "rt/json_depth.h"
#include "rt/utf8.h"

namespace bellwick::rt {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Appends exactly `digits` hex digits, highest first and padded with zeros: 0x1f with 4 digits
// uses shifts 12, 8, 4, 0 and gives 001f. Higher bits would be cut off, so callers pick a width
// that holds the value.
void appendHex(std::string& out, std::string_view prefix, uint32_t v, int digits) {
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

void appendJSONString(std::string& out, std::string_view s, bool shortEscapes) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
        case '\f':
          if (shortEscapes) {
            out += c == '\b' ? "\\b" : "\\f";
            break;
          }
          [[fallthrough]];
        default:
          appendHex(out, "\\u", c, 4);
      }
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = DecodeRune(s, i, &cp);
    // Only one byte is skipped, so decoding starts again at the very next byte and a valid
    // character after a bad byte is kept. Two bad bytes in a row give two replacements.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // JSON allows these two separators unescaped, but older JavaScript treats them as line ends
    // inside a string literal.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

// Characters beyond ASCII that do not print: controls, format characters,
// separators other than the plain blank, private use, non-characters.
bool unprintable(char32_t r) {
  if (r <= 0xA0 || r == 0xAD) return true;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB))
    return true;
  // The second test takes in planes 15 and 16 whole, which are private use apart from their
  // non-characters.
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return true;
  // The mask ignores the plane and the lowest bit, so it matches the last two code points of every
  // plane: 0x1FFFE and 0x1FFFF both give 0xFFFE.
  return (r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF);
}

// Characters beyond ASCII that a log line shows escaped: blanks, controls and
// invisible format characters.
bool invisible(char32_t r) {
  if (r <= 0x9F) return true;                              // C1 controls
  if (r == 0xA0 || r == 0xAD || r == 0x1680) return true;  // no-break space, soft hyphen, ogham
  if (r >= 0x2000 && r <= 0x200F) return true;             // spaces, zero-width, marks
  if (r >= 0x2028 && r <= 0x202F) return true;             // separators, embeddings
  if (r >= 0x205F && r <= 0x2064) return true;
  return r == 0x3000 || r == 0xFEFF;
}

// The predicate for QuoteControls: valid characters beyond ASCII stay as they are, while
// appendQuoted itself still escapes ASCII controls and invalid bytes.
bool never(char32_t) { return false; }

// `s` in double quotes; a valid character beyond ASCII is escaped when
// `escape` says so.
void appendQuoted(std::string& out, std::string_view s, bool (*escape)(char32_t)) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (b < 0x20 || b == 0x7F) {
            appendHex(out, "\\x", b, 2);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    char32_t r;
    const size_t n = DecodeRune(s, i, &r);
    // Unlike the JSON writer, this keeps the value of an invalid byte: 0xFF is shown as \xff, so
    // different bad inputs stay distinguishable.
    if (n == 0) {
      appendHex(out, "\\x", b, 2);
      ++i;
      continue;
    }
    if (!escape(r)) {
      out.append(s.substr(i, n));
    } else if (r < 0x10000) {
      appendHex(out, "\\u", r, 4);
    } else {
      appendHex(out, "\\U", r, 8);
    }
    i += n;
  }
  out.push_back('"');
}

// Decides whether a log value can stand bare. An empty value needs quotes to be visible at all; a
// backslash alone does not force them, since bare text is copied without escaping.
bool needsLogQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // The range up to 0x20 covers the blank and the ASCII controls other than DEL, which is
      // tested separately.
      if (b <= 0x20 || b == 0x7F || b == '=' || b == '"') return true;
      ++i;
      continue;
    }
    char32_t r;
    const size_t n = DecodeRune(s, i, &r);
    if (n == 0 || invisible(r)) return true;
    i += n;
  }
  return false;
}

// A template because json and ordered_json are distinct types. Members come out in the container's
// own order: sorted by key for json, as inserted for ordered_json. It recurses once per nesting
// level, without a limit of its own, so stack use grows with the depth of the tree.
template <class J>
void write(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSONString(out, it.key());
        out.push_back(':');
        write(out, it.value());
      }
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        write(out, e);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::string:
      AppendJSONString(out, v.template get_ref<const std::string&>());
      return;
    // Numbers, booleans and null need none of the escaping above, so the library formats them; a
    // float that is not finite comes out as null.
    default:
      out += v.dump();
      return;
  }
}

// A strict JSON reader that only walks the text.
struct walker {
  std::string_view s;
  // The next unread byte. Each successful step leaves it just past what was read; after a failure
  // it stays wherever the check stopped, so the walk cannot be resumed.
  size_t i = 0;
  // Arrays and objects open around the position. It is lowered only by a successful close.
  int depth = 0;

  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  bool str() {
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i >= s.size()) return false;
        char e = s[i];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            if (++i >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
          }
        } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
                   e != 'r' && e != 't') {
          return false;
        }
      }
      ++i;
    }
    return false;
  }
  bool digits() {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  }
  bool num() {
    if (i < s.size() && s[i] == '-') ++i;
    if (i >= s.size()) return false;
    // A leading zero ends the integer part. For 01 this succeeds after the 0, and the caller then
    // rejects the 1 because it expects a separator or the end.
    if (s[i] == '0') {
      ++i;
    } else if (!digits()) {
      return false;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (!digits()) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (!digits()) return false;
    }
    return true;
  }
  bool lit(std::string_view w) {
    // substr shortens at the end of the text, so a cut-off word such as "tru" simply compares
    // unequal.
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }
  // Reads one value after optional blanks and leaves what follows to the caller. Nested values
  // recurse, and the depth check bounds that recursion on hostile or broken text.
  bool value() {
    ws();
    if (i >= s.size()) return false;
    switch (s[i]) {
      case '{': {
        // Counting before comparing lets level 512 through and refuses level 513, the same
        // boundary as JsonDepthWithin.
        if (++depth > rt::kMaxJsonDepth) return false;
        ++i;
        ws();
        // The empty object is handled apart because the loop below demands a key each time. That
        // is also why {"a":1,} fails: after the comma, str() finds a brace.
        if (i < s.size() && s[i] == '}') {
          ++i;
          --depth;
          return true;
        }
        for (;;) {
          ws();
          if (!str()) return false;
          ws();
          if (i >= s.size() || s[i] != ':') return false;
          ++i;
          if (!value()) return false;
          ws();
          if (i < s.size() && s[i] == ',') {
            ++i;
            continue;
          }
          if (i < s.size() && s[i] == '}') {
            ++i;
            --depth;
            return true;
          }
          return false;
        }
      }
      case '[': {
        if (++depth > rt::kMaxJsonDepth) return false;
        ++i;
        ws();
        // As with objects, only an array without elements may close here; in [1,] the bracket
        // after the comma reaches num(), which finds no digit.
        if (i < s.size() && s[i] == ']') {
          ++i;
          --depth;
          return true;
        }
        for (;;) {
          if (!value()) return false;
          ws();
          if (i < s.size() && s[i] == ',') {
            ++i;
            continue;
          }
          if (i < s.size() && s[i] == ']') {
            ++i;
            --depth;
            return true;
          }
          return false;
        }
      }
      case '"':
        return str();
      case 't':
        return lit("true");
      case 'f':
        return lit("false");
      case 'n':
        return lit("null");
      default:
        return num();
    }
  }
};

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) { appendJSONString(out, s, false); }

void AppendJSONStringShortEscapes(std::string& out, std::string_view s) {
  appendJSONString(out, s, true);
}

std::string JSONString(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  // Room for the text and both quotes; the string grows further only when something is escaped.
  out.reserve(s.size() + 2);
  appendQuoted(out, s, unprintable);
  return out;
}

std::string QuoteControls(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s, never);
  return out;
}

void AppendLogValue(std::string& out, std::string_view s) {
  if (needsLogQuoting(s)) {
    appendQuoted(out, s, invisible);
  } else {
    out += s;
  }
}

std::string WriteJSON(const nlohmann::json& v) {
  std::string out;
  write(out, v);
  return out;
}

std::string WriteJSON(const nlohmann::ordered_json& v) {
  std::string out;
  write(out, v);
  return out;
}

// Joins the items with one blank and copies them unescaped: a and b give [a b], no items give [].
std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

// Turns a JSON string, quotes included, into its bytes. It does not look for raw controls or stray
// quotes inside; ScanObject passes only text that walker::str accepted. `out` is untouched when
// the outer quotes are missing but may hold a partial result after a bad escape, and `raw` must
// not point into it, since it is cleared first.
bool DecodeString(std::string_view raw, std::string& out) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return false;
  out.clear();
  size_t i = 1, end = raw.size() - 1;
  while (i < end) {
    char c = raw[i];
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    // `end` is the closing quote, so a backslash right before it has nothing to escape and the
    // text is refused.
    if (++i >= end) return false;
    char e = raw[i++];
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        auto read4 = [&](size_t at, uint32_t& v) {
          // Bounded by `end`, so the four digits can never run into the closing quote.
          if (at + 4 > end) return false;
          v = 0;
          for (size_t k = at; k < at + 4; ++k) {
            int h = hexVal(raw[k]);
            if (h < 0) return false;
            v = v * 16 + static_cast<uint32_t>(h);
          }
          return true;
        };
        uint32_t cp;
        if (!read4(i, cp)) return false;
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          uint32_t lo;
          // The order matters: the bounds test comes before the reads, and read4 sets `lo` before
          // it is compared. When no low half follows, `i` stays put and whatever comes next is
          // decoded on its own.
          if (i + 1 < end && raw[i] == '\\' && raw[i + 1] == 'u' && read4(i + 2, lo) &&
              lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          // A low half without a high one before it is no character and has no valid UTF-8 form,
          // so it becomes U+FFFD.
          cp = 0xFFFD;
        }
        rt::AppendUTF8(out, static_cast<char32_t>(cp));
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

bool ValidJSON(std::string_view raw) {
  walker w{raw};
  if (!w.value()) return false;
  w.ws();
  // Only blanks may follow the value: "1 2" stops at the 2 and is refused.
  return w.i == raw.size();
}

// Returns the top-level members in text order, duplicate keys included, with each key decoded and
// each value left as raw text.
rt::Result<std::vector<Member>> ScanObject(std::string_view text) {
  static const rt::Error kInvalid = rt::NewError("invalid JSON");
  walker w{text};
  w.ws();
  if (w.i >= text.size() || text[w.i] != '{') {
    // Separates broken text from a well-formed value of another kind, so that [1] is reported as
    // not an object and [1 as invalid.
    if (!ValidJSON(text)) return kInvalid;
    return rt::NewError("JSON value is not an object");
  }
  std::vector<Member> members;
  ++w.i;
  w.depth = 1;  // the object itself: the limit counts every level, as rt::JsonDepthWithin does
  w.ws();
  if (w.i < text.size() && text[w.i] == '}') {
    ++w.i;
  } else {
    for (;;) {
      w.ws();
      size_t ks = w.i;
      if (!w.str()) return kInvalid;
      Member m;
      // The slice starts at the opening quote and ends after the closing one, the form
      // DecodeString requires.
      if (!DecodeString(text.substr(ks, w.i - ks), m.key)) return kInvalid;
      w.ws();
      if (w.i >= text.size() || text[w.i] != ':') return kInvalid;
      ++w.i;
      w.ws();
      size_t vs = w.i;
      if (!w.value()) return kInvalid;
      // Blanks were skipped before `vs` and value() stops right after the value, so {"a" : [1, 2]
      // } yields exactly [1, 2].
      m.raw = text.substr(vs, w.i - vs);
      members.push_back(std::move(m));
      w.ws();
      if (w.i < text.size() && text[w.i] == ',') {
        ++w.i;
        continue;
      }
      if (w.i < text.size() && text[w.i] == '}') {
        ++w.i;
        break;
      }
      return kInvalid;
    }
  }
  w.ws();
  if (w.i != text.size()) return kInvalid;
  return members;
}

}  // namespace bellwick::rt
