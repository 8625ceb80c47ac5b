// Trimming of tokens and ids in auth: the process-wide rule of rt/text.h.
#pragma once

#include "rt/text.h"

namespace bellwick::auth::internal {

using rt::SpaceAt;
using rt::TrimSpace;

}  // namespace bellwick::auth::internal
