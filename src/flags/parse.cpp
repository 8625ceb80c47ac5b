/*
 * Turns text into integers, booleans, floats and durations, and floats back into text. The parsers
 * must match the whole input, so surrounding white space or trailing characters make them fail.
 * Integers and durations are gathered as unsigned magnitudes and get their sign at the end, which
 * lets the lowest negative value be read although its magnitude has no positive counterpart.
 * Integers and floats share one underscore check, run on text that still has its base prefix.
 */
#include "flags/parse.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace bellwick::flags {
namespace {

// Works on byte ranges and not through tolower, so the locale has no say and non-ASCII bytes pass
// unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may stand only between digits, or between a base prefix and a
// digit ("1_000", "0x_ff"); never first, last or doubled.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // The prefix counts as a digit, which is what allows "0x_1f". It also decides whether a to f are
  // digits below.
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // In "1__0" the second underscore finds '_' and in "_10" the first finds '^', so both fail
      // here. A trailing one, as in "10_", is caught by the return after the loop.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Unsigned magnitude in the given base (0 = from the prefix), without sign.
rt::Result<uint64_t> ParseUnsigned(std::string_view s, int base) {
  if (s.empty()) return ErrParse;
  const bool base0 = base == 0;
  // Kept whole because the underscore rule needs the prefix that is stripped below.
  const std::string_view s0 = s;
  if (base0) {
    base = 10;
    // A prefix counts only with something after it, hence the size of 3. "0x" falls through to
    // octal, where 'x' is no digit, and fails; a lone "0" leaves no characters and yields 0.
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // The smallest n for which n * base no longer fits. For base 10 it is 1844674407370955162; one
  // less, times 10, is 18446744073709551610 and still fits.
  const uint64_t cutoff = max / static_cast<uint64_t>(base) + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return ErrParse;
    }
    // Letters got values from 10 to 35 above, so this one test refuses 'x' in base 10, '8' in
    // octal and 'g' in hex.
    if (d >= base) return ErrParse;
    if (n >= cutoff) return ErrRange;
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + static_cast<uint64_t>(d);
    // The product fits, but adding the digit can wrap, and a wrapped sum is smaller than n.
    if (n1 < n) return ErrRange;
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return ErrParse;
  return n;
}

}  // namespace

rt::Result<int64_t> ParseInt(std::string_view s, int base) {
  if (s.empty()) return ErrParse;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto un = ParseUnsigned(s, base);
  if (!un) return un.error();
  // 2^63: a positive value must stay below it, a negative one may reach it. For
  // -9223372036854775808 the magnitude is 2^63, and 0 - 2^63 in unsigned arithmetic is 2^63 again,
  // which converts to INT64_MIN. Negating it as a signed value would overflow.
  const uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && *un >= cutoff) return ErrRange;
  if (neg && *un > cutoff) return ErrRange;
  if (neg) return static_cast<int64_t>(uint64_t{0} - *un);
  return static_cast<int64_t>(*un);
}

rt::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False")
    return false;
  return ErrParse;
}

rt::Result<double> ParseFloat(std::string_view s) {
  if (s.empty()) return ErrParse;
  // Infinity and NaN, in any case; "inf" and "infinity" may carry a sign.
  {
    std::string_view t = s;
    double sign = 1;
    if (t[0] == '+' || t[0] == '-') {
      sign = t[0] == '-' ? -1 : 1;
      t.remove_prefix(1);
    }
    std::string low = ToLowerASCII(t);
    if (low == "inf" || low == "infinity") return sign * std::numeric_limits<double>::infinity();
    // Equal sizes mean that no sign was stripped: "nan" returns here, while "+nan" goes on and
    // fails the form check.
    if (low == "nan" && t.size() == s.size()) return std::numeric_limits<double>::quiet_NaN();
  }
  // Check the form: [sign] (digits [. digits] | . digits) [e [sign] digits], or
  // [sign] 0x hexdigits [. hexdigits] p [sign] digits.
  std::string clean;
  // strtod takes no separators, so it gets a copy without them. The copy also has the terminating
  // zero that a string_view need not have.
  clean.reserve(s.size());
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
    } else {
      clean += c;
    }
  }
  if (underscores && !UnderscoreOK(s)) return ErrParse;
  // The form is checked by hand because strtod alone would also take leading white space and a
  // hexadecimal number without an exponent.
  size_t i = 0;
  if (i < clean.size() && (clean[i] == '+' || clean[i] == '-')) ++i;
  bool hex = clean.size() - i >= 2 && clean[i] == '0' && Lower(clean[i + 1]) == 'x';
  if (hex) i += 2;
  auto is_digit = [&](char c) {
    return (c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f');
  };
  size_t mant_digits = 0;
  while (i < clean.size() && is_digit(clean[i])) ++i, ++mant_digits;
  if (i < clean.size() && clean[i] == '.') {
    ++i;
    while (i < clean.size() && is_digit(clean[i])) ++i, ++mant_digits;
  }
  // Digits on both sides of the point share one count, so "5." and ".5" pass and "." fails.
  if (mant_digits == 0) return ErrParse;
  const char exp_char = hex ? 'p' : 'e';
  if (i < clean.size() && Lower(clean[i]) == exp_char) {
    ++i;
    if (i < clean.size() && (clean[i] == '+' || clean[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < clean.size() && clean[i] >= '0' && clean[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return ErrParse;
  } else if (hex) {
    return ErrParse;  // a hexadecimal mantissa needs a "p" exponent
  }
  if (i != clean.size()) return ErrParse;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return ErrParse;
  // Written infinities have returned above, so an infinite result here means overflow, as with
  // "1e400".
  if (std::isinf(v)) return ErrRange;
  return v;
}

rt::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  constexpr uint64_t kMax = uint64_t{1} << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit. The sign is already gone, so "-0" passes too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return ErrParse;
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return ErrParse;
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Past this test v is at most 922337203685477580, so v * 10 + 9 fits in 64 bits and the next
      // comparison sees the true value.
      if (v > kMax / 10) return ErrParse;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return ErrParse;
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what fits are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Digits that no longer fit are still stepped over; left in place, they would leave the
        // unit empty and fail the parse.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return ErrParse;
    // Unit: everything up to the next digit or point.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return ErrParse;
    // "1hm" asks for the unit "hm" and fails, while "2h45m" stops at the 4 and goes round again
    // with "45m".
    std::string_view unit_name = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unit_name == "ns") {
      unit = 1;
    } else if (unit_name == "us" || unit_name == "\xC2\xB5s" || unit_name == "\xCE\xBCs") {
      unit = 1000;
    } else if (unit_name == "ms") {
      unit = 1000 * 1000;
    } else if (unit_name == "s") {
      unit = 1000 * 1000 * 1000;
    } else if (unit_name == "m") {
      unit = uint64_t{60} * 1000 * 1000 * 1000;
    } else if (unit_name == "h") {
      unit = uint64_t{3600} * 1000 * 1000 * 1000;
    } else {
      return ErrParse;
    }
    // Divides so that the product is never formed when too large: for hours the quotient is
    // 2562047, so 3000000h stops here.
    if (v > kMax / unit) return ErrParse;
    v *= unit;
    if (f > 0) {
      // For "1.5h" v is 3600000000000, f is 5 and scale is 10, so this adds 5 * 360000000000 =
      // 1800000000000, giving 90 minutes. The cast drops what is below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return ErrParse;
    }
    d += v;
    if (d > kMax) return ErrParse;
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(uint64_t{0} - d));
  // A magnitude of exactly 2^63 is valid only with a minus, which has returned above.
  if (d > kMax - 1) return ErrParse;
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest round-trip digits in scientific form, e.g. "-1.2345e+08".
  char buf[64];
  // 50 comes out as "5e+01", which gives the digits "5" and exp = 1 below.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = sci[0] == '-';
  size_t epos = sci.find('e');
  std::string mant = sci.substr(neg ? 1 : 0, epos - (neg ? 1 : 0));
  int exp = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  // Plain form: the point goes after digit number exp + 1.
  int dp = exp + 1;
  // Three positions of the point: 0.0001 has dp = -3 and gets "0." and three zeros before its
  // digit; 50 has dp = 2 with one digit and is padded with one zero; 2.5 has dp = 1 and is split
  // after the 2.
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (static_cast<size_t>(dp) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(dp) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(dp));
    out += '.';
    out.append(digits, static_cast<size_t>(dp));
  }
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string EnvName(std::string_view prefix, std::string_view option) {
  std::string key(prefix);
  // Characters other than "-" and lower-case letters are kept, so "a-b" and "a_b" end up with the
  // same variable name.
  for (char c : option) {
    if (c == '-') {
      key += '_';
    } else if (c >= 'a' && c <= 'z') {
      key += static_cast<char>(c - 'a' + 'A');
    } else {
      key += c;
    }
  }
  return key;
}

}  // namespace bellwick::flags
