/*
 * Claims a place in a shared count and leaves giving it back to the connSlot.
 */
#include "protocol/pbws/slots.h"

namespace bellwick::pbws {

std::optional<connSlot> acquireConnSlot(std::atomic<int64_t>& counter, int64_t max) {
  // fetch_add returns the old count; the +1 makes it this caller's own position.
  const int64_t now = counter.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (now > max) {
    counter.fetch_sub(1, std::memory_order_acq_rel);
    return std::nullopt;
  }
  return std::optional<connSlot>(std::in_place, &counter);
}

}  // namespace bellwick::pbws
