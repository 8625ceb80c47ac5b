// Trimming as the endpoints apply it to every id and token a peer sends: the
// process-wide rule of rt/text.h (ASCII and Unicode white space).
#pragma once

#include <string_view>

#include "rt/text.h"

namespace bellwick::pbws::internal {

using rt::SpaceAt;

inline std::string_view Trim(std::string_view s) { return rt::TrimSpace(s); }

}  // namespace bellwick::pbws::internal
