// The file sandbox of the tools: lexical paths, the containment test, and
// file operations that open exactly what the test let through.
//
//   std::string p = tervald::cleanPath("a//b/../c/.");          // "a/c"
//   tervald::joinPath(root, "a/../x");                          // root + "/x", cleaned
//   if (!tervald::withinRoot(root, target)) ...                 // links followed first
//   std::optional<tervald::Beneath> b = tervald::containedIn(root, target);
//   rt::Result<std::string> text = tervald::readRegular(*b, 65537);   // at most 65,537 bytes
//
// `containedIn` resolves the links of the root and of the longest existing
// part of the target; the rest is taken as written. The operations below
// then open the resolved path component by component from the resolved
// root with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS): a link swapped
// in after the test makes them fail instead of leaving the root. Their
// errors are the system's texts ("No such file or directory", "Is a
// directory", ...), and "not a regular file" for anything read that is
// neither a regular file nor a directory (a FIFO is never waited on).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"

namespace bellwick::tervald {

// Lexical cleaning: repeated separators collapse, "." elements go, ".."
// folds against the element before it (and vanishes at the root of an
// absolute path); the empty path cleans to ".".
std::string cleanPath(std::string_view p);
// `dir` and `name` joined by "/" and cleaned; an empty part is left out.
std::string joinPath(std::string_view dir, std::string_view name);

// A place inside a root: the root with its links resolved, and the path
// below it ("" for the root itself), free of links as far as it existed.
struct Beneath {
  std::string root;
  std::string rel;
};

// Where `target` lies when it is inside `root`, else nothing (also when
// the root does not exist, or a link on the way dangles).
std::optional<Beneath> containedIn(const std::string& root, const std::string& target);
bool withinRoot(const std::string& root, const std::string& target);

// A place taken as it is, without the test (the work directory itself).
Beneath unchecked(const std::string& path);

// The content of a regular file, at most `limit` bytes of it.
rt::Result<std::string> readRegular(const Beneath& at, size_t limit);
// Creates the missing parent directories (0755) and writes `content` into
// the file, created 0644 or truncated.
rt::Error writeFile(const Beneath& at, std::string_view content);

struct DirEntry {
  std::string name;
  bool dir = false;  // a directory itself, not a link to one
};
// The entries of a directory, sorted by name in byte order.
rt::Result<std::vector<DirEntry>> listDir(const Beneath& at);

}  // namespace bellwick::tervald
