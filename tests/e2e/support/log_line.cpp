/*
 * Parses key=value log lines back into time, level, message and further attributes. ParseLogLine
 * walks a line by shrinking a string_view: it takes a key up to '=', then ReadValue consumes the
 * value from the same view and undoes quotes and escapes. A line that does not fit the form gives
 * nullopt, and the two search functions pass over it, so other output may be mixed in with the
 * log.
 */
#include "support/log_line.h"

namespace bellwick::e2e {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Picks the shortest form for the code point. 0x20AC falls in the three-byte range and becomes E2
// 82 AC.
void AppendUtf8(std::string* out, unsigned cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads a value at `s` (quoted with escapes, or bare up to a blank).
std::optional<std::string> ReadValue(std::string_view& s) {
  std::string out;
  if (s.empty() || s.front() != '"') {
    // Stops before the blank, which the caller skips. When nothing stands before it, the value is
    // empty, not an error.
    size_t end = s.find(' ');
    out = std::string(s.substr(0, end));
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    return out;
  }
  s.remove_prefix(1);
  while (!s.empty()) {
    char c = s.front();
    s.remove_prefix(1);
    if (c == '"') return out;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (s.empty()) return std::nullopt;
    char e = s.front();
    s.remove_prefix(1);
    // Takes exactly `n` hex digits off `s`, or fails without consuming any. "0041" gives 65; eight
    // digits just fill 32 bits.
    auto hex = [&](size_t n) -> std::optional<unsigned> {
      if (s.size() < n) return std::nullopt;
      unsigned v = 0;
      for (size_t i = 0; i < n; ++i) {
        int d = HexDigit(s[i]);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<unsigned>(d);
      }
      s.remove_prefix(n);
      return v;
    };
    switch (e) {
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case 'x': {
        auto v = hex(2);
        if (!v) return std::nullopt;
        out.push_back(static_cast<char>(*v));
        break;
      }
      case 'u': {
        auto v = hex(4);
        if (!v) return std::nullopt;
        AppendUtf8(&out, *v);
        break;
      }
      case 'U': {
        auto v = hex(8);
        if (!v) return std::nullopt;
        AppendUtf8(&out, *v);
        break;
      }
      default:
        out.push_back(e);
        break;
    }
  }
  return std::nullopt;  // unterminated
}

}  // namespace

std::optional<std::string> LogLine::Attr(std::string_view key) const {
  for (const auto& [k, v] : attrs) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// `time=1 level=INFO msg="a b" n=2` gives four pairs: the first three fill the named fields, and
// n=2 goes to attrs. An empty line gives nullopt, as it has no pairs.
std::optional<LogLine> ParseLogLine(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!s.empty()) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    if (s.empty()) break;
    size_t eq = s.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    std::string key(s.substr(0, eq));
    // A blank inside the key means loose words came before the '=': "starting up a=1" would
    // otherwise give the key "starting up a".
    if (key.find(' ') != std::string::npos) return std::nullopt;
    s.remove_prefix(eq + 1);
    std::optional<std::string> value = ReadValue(s);
    if (!value) return std::nullopt;
    pairs.emplace_back(std::move(key), std::move(*value));
  }
  // The three leading keys must come in this order. The size is tested first, which makes the
  // indexing here and the begin() + 3 below valid.
  if (pairs.size() < 3 || pairs[0].first != "time" || pairs[1].first != "level" ||
      pairs[2].first != "msg") {
    return std::nullopt;
  }
  LogLine l;
  l.time = pairs[0].second;
  l.level = pairs[1].second;
  l.msg = pairs[2].second;
  l.attrs.assign(pairs.begin() + 3, pairs.end());
  return l;
}

std::vector<LogLine> FindLogLines(const std::vector<std::string>& lines, std::string_view msg) {
  std::vector<LogLine> out;
  for (const std::string& line : lines) {
    std::optional<LogLine> l = ParseLogLine(line);
    if (l && l->msg == msg) out.push_back(std::move(*l));
  }
  return out;
}

// The index counts all lines, including those that do not parse, so it can be used on `lines`
// directly or to compare the order of two messages.
int LogLineIndex(const std::vector<std::string>& lines, std::string_view msg) {
  for (size_t i = 0; i < lines.size(); ++i) {
    std::optional<LogLine> l = ParseLogLine(lines[i]);
    if (l && l->msg == msg) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace bellwick::e2e
