#include "server/internal/css_scanner.h"

#include <array>
#include <cstring>

#include "server/internal/ascii.h"

namespace bellwick::server::internal {

namespace {

constexpr bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool IsNewline(char c) { return c == '\n' || c == '\r' || c == '\f'; }
constexpr bool IsSpace(char c) { return c == ' ' || c == '\t' || IsNewline(c); }
// Letters, "_", non-ASCII (every byte from 0x80) and U+0000, which the
// standard's preprocessing turns into U+FFFD.
constexpr bool IsIdentStart(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_' || b >= 0x80 || b == 0;
}
constexpr bool IsIdentChar(char c) { return IsIdentStart(c) || IsDigit(c) || c == '-'; }
// U+0000..U+0008, U+000B, U+000E..U+001F, U+007F.
constexpr bool IsNonPrintable(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1F) || b == 0x7F;
}

}  // namespace

bool CSSScanner::ValidEscape(size_t i) const {
  if (!Has(i) || in_[i] != '\\') return false;
  return !Has(i + 1) || !IsNewline(in_[i + 1]);
}

bool CSSScanner::StartsIdent(size_t i) const {
  if (!Has(i)) return false;
  const char c = in_[i];
  if (c == '-') {
    if (!Has(i + 1)) return false;
    return IsIdentStart(in_[i + 1]) || in_[i + 1] == '-' || ValidEscape(i + 1);
  }
  if (IsIdentStart(c)) return true;
  return ValidEscape(i);
}

bool CSSScanner::StartsNumber(size_t i) const {
  if (!Has(i)) return false;
  const char c = in_[i];
  if (c == '+' || c == '-') {
    if (Has(i + 1) && IsDigit(in_[i + 1])) return true;
    return Has(i + 2) && in_[i + 1] == '.' && IsDigit(in_[i + 2]);
  }
  if (c == '.') return Has(i + 1) && IsDigit(in_[i + 1]);
  return IsDigit(c);
}

// One newline; "\r\n" counts as one.
size_t CSSScanner::ConsumeNewline(size_t i) const {
  if (in_[i] == '\r' && Has(i + 1) && in_[i + 1] == '\n') return i + 2;
  return i + 1;
}

// After a "\": up to six hex digits and one white-space character, or one
// code point (a byte here; the bytes after it read the same either way), or
// nothing at the end of the input.
size_t CSSScanner::ConsumeEscape(size_t i) const {
  if (!Has(i)) return i;
  if (!IsHex(in_[i])) return i + 1;
  size_t p = i;
  while (p < i + 6 && Has(p) && IsHex(in_[p])) ++p;
  if (Has(p) && IsSpace(in_[p])) p = ConsumeNewline(p);
  return p;
}

size_t CSSScanner::ConsumeIdentSequence(size_t i) const {
  size_t p = i;
  while (Has(p)) {
    if (IsIdentChar(in_[p])) {
      ++p;
    } else if (ValidEscape(p)) {
      p = ConsumeEscape(p + 1);
    } else {
      break;
    }
  }
  return p;
}

size_t CSSScanner::ConsumeNumber(size_t i) const {
  size_t p = i;
  if (in_[p] == '+' || in_[p] == '-') ++p;
  while (Has(p) && IsDigit(in_[p])) ++p;
  if (Has(p + 1) && in_[p] == '.' && IsDigit(in_[p + 1])) {
    p += 2;
    while (Has(p) && IsDigit(in_[p])) ++p;
  }
  if (Has(p + 1) && (in_[p] == 'e' || in_[p] == 'E')) {
    size_t q = p + 1;
    if (in_[q] == '+' || in_[q] == '-') ++q;
    if (Has(q) && IsDigit(in_[q])) {
      p = q;
      while (Has(p) && IsDigit(in_[p])) ++p;
    }
  }
  return p;
}

CSSTokenKind CSSScanner::ConsumeNumeric(size_t i, size_t& end) const {
  size_t p = ConsumeNumber(i);
  if (StartsIdent(p)) {
    end = ConsumeIdentSequence(p);
    return CSSTokenKind::kDimension;
  }
  if (Has(p) && in_[p] == '%') {
    end = p + 1;
    return CSSTokenKind::kPercentage;
  }
  end = p;
  return CSSTokenKind::kNumber;
}

// i: just after the opening quote.
CSSTokenKind CSSScanner::ConsumeString(size_t i, size_t& end) const {
  const char quote = in_[i - 1];
  size_t p = i;
  const size_t n = in_.size();
  while (p < n) {
    const char c = in_[p];
    if (c == quote) {
      end = p + 1;
      return CSSTokenKind::kString;
    }
    if (IsNewline(c)) {
      end = p;  // the line break is not part of the bad string
      return CSSTokenKind::kBadString;
    }
    if (c == '\\') {
      if (!Has(p + 1)) {
        p = n;
      } else if (IsNewline(in_[p + 1])) {
        p = ConsumeNewline(p + 1);  // a continued line
      } else {
        p = ConsumeEscape(p + 1);
      }
      continue;
    }
    ++p;
  }
  end = n;  // the end of the input closes the string
  return CSSTokenKind::kString;
}

// The ident's value, escapes resolved, is "url" in any letter case.
bool CSSScanner::IdentIsURL(size_t begin, size_t end) const {
  if (end - begin == 3) {
    return Lower(in_[begin]) == 'u' && Lower(in_[begin + 1]) == 'r' && Lower(in_[begin + 2]) == 'l';
  }
  static constexpr char kWord[] = "url";
  size_t k = 0;
  size_t p = begin;
  while (p < end) {
    char c = in_[p];
    size_t next = p + 1;
    if (c == '\\') {
      next = ConsumeEscape(p + 1);
      if (Has(p + 1) && IsHex(in_[p + 1])) {
        unsigned value = 0;
        for (size_t q = p + 1; q < next && IsHex(in_[q]); ++q)
          value = value * 16 + HexValue(in_[q]);
        if (value > 0x7F) return false;
        c = static_cast<char>(value);
      } else {
        c = At(p + 1);
      }
    }
    if (k >= 3 || Lower(c) != kWord[k]) return false;
    ++k;
    p = next;
  }
  return k == 3;
}

// i: just after the "(" of url(, unquoted argument. The standard's url
// token, or a bad url that runs to its ")".
CSSTokenKind CSSScanner::ConsumeURL(size_t i, size_t& end) const {
  const size_t n = in_.size();
  size_t p = i;
  while (p < n && IsSpace(in_[p])) ++p;
  // The bytes that end or spoil an unquoted url: ")", white space,
  // quotes, "(", "\\" and the non-printable ones.
  static constexpr auto kStop = [] {
    std::array<bool, 256> t{};
    for (int b = 0; b < 256; ++b) {
      const char c = static_cast<char>(b);
      t[b] = c == ')' || IsSpace(c) || c == '"' || c == '\'' || c == '(' || c == '\\' ||
             IsNonPrintable(c);
    }
    return t;
  }();
  bool bad = false;
  while (p < n) {
    if (!bad) {
      while (p < n && !kStop[static_cast<unsigned char>(in_[p])]) ++p;
      if (p >= n) break;
    }
    const char c = in_[p];
    if (!bad) {
      if (c == ')') {
        end = p + 1;
        return CSSTokenKind::kURL;
      }
      if (IsSpace(c)) {
        while (p < n && IsSpace(in_[p])) ++p;
        if (p >= n) break;
        if (in_[p] == ')') {
          end = p + 1;
          return CSSTokenKind::kURL;
        }
        bad = true;
        continue;
      }
      if (c == '"' || c == '\'' || c == '(' || IsNonPrintable(c)) {
        bad = true;
        ++p;
        continue;
      }
      if (c == '\\') {
        if (!ValidEscape(p)) {
          bad = true;
          ++p;
          continue;
        }
        p = ConsumeEscape(p + 1);
        continue;
      }
      ++p;
      continue;
    }
    // The rest of a bad url: up to ")", escapes skipped.
    if (c == ')') {
      end = p + 1;
      return CSSTokenKind::kBadURL;
    }
    p = ValidEscape(p) ? ConsumeEscape(p + 1) : p + 1;
  }
  end = n;
  return bad ? CSSTokenKind::kBadURL : CSSTokenKind::kURL;
}

CSSTokenKind CSSScanner::ConsumeIdentLike(size_t i, size_t& end) const {
  const size_t ident_end = ConsumeIdentSequence(i);
  if (!Has(ident_end) || in_[ident_end] != '(') {
    end = ident_end;
    return CSSTokenKind::kIdent;
  }
  const size_t open = ident_end + 1;
  if (!IdentIsURL(i, ident_end)) {
    end = open;
    return CSSTokenKind::kFunction;
  }
  size_t p = open;
  while (Has(p) && IsSpace(in_[p])) ++p;
  if (Has(p) && (in_[p] == '"' || in_[p] == '\'')) {
    // url("…"): one URL token when white space alone follows the string up
    // to ")"; otherwise the function token of the standard.
    size_t string_end = 0;
    if (ConsumeString(p + 1, string_end) == CSSTokenKind::kString) {
      size_t q = string_end;
      while (Has(q) && IsSpace(in_[q])) ++q;
      if (Has(q) && in_[q] == ')') {
        end = q + 1;
        return CSSTokenKind::kURL;
      }
    }
    end = open;
    return CSSTokenKind::kFunction;
  }
  return ConsumeURL(open, end);
}

size_t CSSScanner::CommentEnd(size_t i) const {
  const size_t n = in_.size();
  for (size_t p = i + 2; p + 1 < n;) {
    const void* star = std::memchr(in_.data() + p, '*', n - 1 - p);
    if (star == nullptr) break;
    p = static_cast<size_t>(static_cast<const char*>(star) - in_.data());
    if (in_[p + 1] == '/') return p + 2;
    ++p;
  }
  return n;
}

// Where the token that holds the ident bytes just before `i` begins: back
// over ident bytes, not past the end of a "<!--" (a token of its own), and
// on to the start of the run when those bytes continue an escape.
size_t CSSScanner::RunStart(size_t i) const {
  size_t s = i;
  while (s > 0 && IsIdentChar(in_[s - 1])) --s;
  if (cdo_end_ > s && cdo_end_ <= i) s = cdo_end_;
  if (escape_end_ != 0 && s <= escape_end_ && escape_end_ <= i) s = escape_run_;
  return s;
}

bool CSSScanner::NextURL(CSSToken& token) {
  // The bytes that can change what the bytes after them mean.
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> t{};
    for (char c : std::string_view("/\"'\\<(")) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  const size_t n = in_.size();
  size_t p = pos_;
  while (p < n) {
    while (p < n && !kSpecial[static_cast<unsigned char>(in_[p])]) ++p;
    if (p >= n) break;
    switch (in_[p]) {
      case '/':
        p = Has(p + 1) && in_[p + 1] == '*' ? CommentEnd(p) : p + 1;
        break;
      case '"':
      case '\'': {
        size_t end = 0;
        ConsumeString(p + 1, end);
        p = end;
        break;
      }
      case '<':
        if (Has(p + 3) && in_[p + 1] == '!' && in_[p + 2] == '-' && in_[p + 3] == '-') {
          cdo_end_ = p + 4;
          p += 4;
        } else {
          ++p;
        }
        break;
      case '\\':
        if (!ValidEscape(p)) {
          ++p;
          break;
        }
        escape_run_ = RunStart(p);
        escape_end_ = ConsumeEscape(p + 1);
        p = escape_end_;
        break;
      default: {  // "("
        const size_t s = RunStart(p);
        // An ident-like token starts at s unless a "#" or "@" made it a hash
        // or an at-keyword, or a digit a dimension (so does "-" + digit,
        // whose value is no "url" either).
        if (s < p && !(s > 0 && (in_[s - 1] == '#' || in_[s - 1] == '@')) && !IsDigit(in_[s]) &&
            IdentIsURL(s, p)) {
          size_t end = 0;
          if (ConsumeIdentLike(s, end) == CSSTokenKind::kURL) {
            token = CSSToken{CSSTokenKind::kURL, s, end};
            pos_ = end;
            return true;
          }
          p = end;  // a function token ("url(" and a quoted argument) or a bad url
        } else {
          ++p;
        }
        break;
      }
    }
  }
  pos_ = n;
  return false;
}

bool CSSScanner::Next(CSSToken& token) {
  const size_t n = in_.size();
  if (pos_ >= n) return false;
  const size_t i = pos_;
  const char c = in_[i];
  size_t end = i + 1;
  CSSTokenKind kind = CSSTokenKind::kDelim;
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '\f':
      end = i + 1;
      while (end < n && IsSpace(in_[end])) ++end;
      kind = CSSTokenKind::kWhitespace;
      break;
    case '/':
      if (Has(i + 1) && in_[i + 1] == '*') {
        kind = CSSTokenKind::kComment;
        end = CommentEnd(i);
      }
      break;
    case '"':
    case '\'':
      kind = ConsumeString(i + 1, end);
      break;
    case '#':
      if (Has(i + 1) && (IsIdentChar(in_[i + 1]) || ValidEscape(i + 1))) {
        kind = CSSTokenKind::kHash;
        end = ConsumeIdentSequence(i + 1);
      }
      break;
    case '(':
      kind = CSSTokenKind::kLeftParen;
      break;
    case ')':
      kind = CSSTokenKind::kRightParen;
      break;
    case ',':
      kind = CSSTokenKind::kComma;
      break;
    case ':':
      kind = CSSTokenKind::kColon;
      break;
    case ';':
      kind = CSSTokenKind::kSemicolon;
      break;
    case '[':
      kind = CSSTokenKind::kLeftSquare;
      break;
    case ']':
      kind = CSSTokenKind::kRightSquare;
      break;
    case '{':
      kind = CSSTokenKind::kLeftCurly;
      break;
    case '}':
      kind = CSSTokenKind::kRightCurly;
      break;
    case '+':
    case '.':
      if (StartsNumber(i)) kind = ConsumeNumeric(i, end);
      break;
    case '-':
      if (StartsNumber(i)) {
        kind = ConsumeNumeric(i, end);
      } else if (Has(i + 2) && in_[i + 1] == '-' && in_[i + 2] == '>') {
        kind = CSSTokenKind::kCDC;
        end = i + 3;
      } else if (StartsIdent(i)) {
        kind = ConsumeIdentLike(i, end);
      }
      break;
    case '<':
      if (Has(i + 3) && in_[i + 1] == '!' && in_[i + 2] == '-' && in_[i + 3] == '-') {
        kind = CSSTokenKind::kCDO;
        end = i + 4;
      }
      break;
    case '@':
      if (StartsIdent(i + 1)) {
        kind = CSSTokenKind::kAtKeyword;
        end = ConsumeIdentSequence(i + 1);
      }
      break;
    case '\\':
      if (ValidEscape(i)) kind = ConsumeIdentLike(i, end);
      break;
    default:
      if (IsDigit(c)) {
        kind = ConsumeNumeric(i, end);
      } else if (IsIdentStart(c)) {
        kind = ConsumeIdentLike(i, end);
      }
      break;
  }
  token = CSSToken{kind, i, end};
  pos_ = end;
  return true;
}

}  // namespace bellwick::server::internal
