// Small text helpers of the shared package.
#pragma once

#include <string_view>

#include "rt/text.h"

namespace bellwick::shared::internal {

// `s` without surrounding white space, by the process-wide rule of
// rt/text.h, as the session manager trims the ids it keeps.
inline std::string_view Trim(std::string_view s) { return rt::TrimSpace(s); }

}  // namespace bellwick::shared::internal
