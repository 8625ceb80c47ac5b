// The named character references of HTML, as the standard lists them.
//
//   const internal::HTMLEntity* e = internal::FindHTMLEntity("amp;");   // e->value == "&"
//
// Names are looked up without the leading "&" and with their ";" when they
// have one; the legacy names are listed both with and without it. The table
// is generated at build time by gen_html_entities.py.
#pragma once

#include <cstddef>
#include <string_view>

namespace bellwick::server::internal {

struct HTMLEntity {
  std::string_view name;   // "amp;", "amp", "NotNestedGreaterGreater;"
  std::string_view value;  // UTF-8, one or two code points
};

// The entry named exactly `name`, or nullptr.
const HTMLEntity* FindHTMLEntity(std::string_view name);

// The longest name in the table, ";" included.
inline constexpr size_t kMaxHTMLEntityName = 32;

}  // namespace bellwick::server::internal
