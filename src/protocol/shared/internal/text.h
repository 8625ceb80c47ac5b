// Small text helpers of the shared package.
#pragma once

#include <string_view>

namespace bellwick::shared::internal {

// `s` without surrounding ASCII white space (space, tab, CR, LF, VT, FF), as
// the session manager trims the ids it keeps.
inline std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

}  // namespace bellwick::shared::internal
