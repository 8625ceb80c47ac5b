// ASCII character classes and the HTTP token rule, shared by the request
// router, the tunnel proxy and the HTML and CSS scanners of the page rewriter.
//
//   if (internal::IsToken(name)) ...                  // "X-Forwarded-For": yes, "a b": no
//   int v = internal::HexValue('F');                  // 15; -1 for a byte that is not a hex digit
#pragma once

#include <string_view>

namespace bellwick::server::internal {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// The value of a hex digit, or -1.
constexpr int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A non-empty HTTP token (RFC 9110 tchar: letters, digits and !#$%&'*+-.^_`|~).
constexpr bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsAlpha(c) && !IsDigit(c) &&
        std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

}  // namespace bellwick::server::internal
