// Small text helpers of the session package.
#pragma once

#include <string>
#include <string_view>

namespace bellwick::session::internal {

// `s` without surrounding white space (space, tab, CR, LF, VT, FF).
inline std::string_view TrimView(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

inline std::string Trim(std::string_view s) { return std::string(TrimView(s)); }

}  // namespace bellwick::session::internal
