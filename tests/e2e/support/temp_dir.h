// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when
// the object dies.
//
//   e2e::TempDir dir;
//   std::string db = dir.Join("data/gateway.db");
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace bellwick::e2e {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel.
  std::string Join(std::string_view rel) const;

 private:
  std::string path_;
};

// Writes `content` to `path` (created or truncated); false on failure.
bool WriteFile(const std::string& path, std::string_view content);

// The permission bits of `path` (07777), or 0 when it does not exist.
mode_t FileMode(const std::string& path);

}  // namespace bellwick::e2e
