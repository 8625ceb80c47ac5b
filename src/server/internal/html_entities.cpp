/*
 * Finds a named character reference by binary search in a constant table compiled in from an
 * included list.
 */
#include "server/internal/html_entities.h"

#include <algorithm>
#include <iterator>

namespace bellwick::server::internal {

namespace {

// Rows must be in ascending byte order of name, or the binary search misses entries.
constexpr HTMLEntity kEntities[] = {
#include "html_entities.inc"
};

}  // namespace

const HTMLEntity* FindHTMLEntity(std::string_view name) {
  const HTMLEntity* end = std::end(kEntities);
  const HTMLEntity* it =
      std::lower_bound(std::begin(kEntities), end, name,
                       [](const HTMLEntity& e, std::string_view n) { return e.name < n; });
  // lower_bound gives the first name not less than the wanted one, so equality still has to be
  // checked.
  return it != end && it->name == name ? it : nullptr;
}

}  // namespace bellwick::server::internal
