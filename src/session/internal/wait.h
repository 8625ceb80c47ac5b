// Builds an rt::WaitOn outside coroutine bodies: GCC 12 miscompiles the
// initializer-list form (`rt::WaitOn{a, b}`) inside a coroutine.
#pragma once

#include "rt/chan.h"

namespace bellwick::session::internal {

inline rt::WaitOn WaitOnBoth(const rt::ContextPtr& a, const rt::ContextPtr& b) {
  rt::WaitOn on(a);
  on.And(b);
  return on;
}

}  // namespace bellwick::session::internal
