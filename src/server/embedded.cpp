/*
 * Holds a named set of files sorted by name, which lets file and directory lookups be binary
 * searches; a directory exists only as a prefix of file names.
 */
#include "server/embedded.h"

#include <algorithm>

namespace bellwick::server {

EmbeddedTree::EmbeddedTree(std::string name, std::vector<EmbeddedFile> files)
    : name_(std::move(name)), files_(std::move(files)) {
  std::sort(files_.begin(), files_.end(),
            [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.name < b.name; });
}

const EmbeddedFile* EmbeddedTree::Find(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.name < p; });
  if (it == files_.end() || it->name != path) return nullptr;
  return &*it;
}

bool EmbeddedTree::IsDir(std::string_view path) const {
  if (path == "." || path.empty()) return !files_.empty();
  std::string prefix(path);
  prefix.push_back('/');
  // For "a", the search for "a/" passes "a-b/x" and lands on "a/y"; names sharing a prefix sort
  // together, so checking one entry is enough.
  auto it = std::lower_bound(files_.begin(), files_.end(), std::string_view(prefix),
                             [](const EmbeddedFile& f, std::string_view p) { return f.name < p; });
  return it != files_.end() && it->name.substr(0, prefix.size()) == prefix;
}

}  // namespace bellwick::server
