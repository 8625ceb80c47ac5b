#include "tervald/toolset.h"

namespace bellwick::tervald {

std::vector<Tool> Toolset::Tools() const { return {}; }

std::optional<Tool> Toolset::Find(std::string_view name) const {
  for (Tool& t : Tools()) {
    if (t.Name == name) return std::move(t);
  }
  return std::nullopt;
}

std::string toolNames(const Toolset& tools) {
  std::string out;
  for (const Tool& t : tools.Tools()) {
    if (!out.empty()) out += ',';
    out += t.Name;
  }
  return out;
}

}  // namespace bellwick::tervald
