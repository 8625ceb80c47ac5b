// Small text helpers of the session package. Ids and names from peers are
// trimmed by the process-wide rule of rt/text.h (Unicode white space too), the
// same rule the token checks use.
#pragma once

#include <string>
#include <string_view>

#include "rt/text.h"

namespace bellwick::session::internal {

inline std::string_view TrimView(std::string_view s) { return rt::TrimSpace(s); }

inline std::string Trim(std::string_view s) { return rt::Trimmed(s); }

}  // namespace bellwick::session::internal
