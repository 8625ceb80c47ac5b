// Read-only file trees built into the program (cmake/embed_dir.cmake).
//
//   const server::EmbeddedTree& web = server::Embedded_webdist();   // web/dist
//   if (const server::EmbeddedFile* f = web.Find("assets/index-3647892e.js")) use(f->data);
//   web.IsDir("assets");   // true: some file lives under "assets/"
//
// Paths are relative to the embedded folder, "/"-separated, without a
// leading "/". The bytes live in the program image for its whole life.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bellwick::server {

struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
  // A strong entity tag ("\"<16 hex digits of the SHA-256>\""), quotes included.
  std::string_view etag;
};

class EmbeddedTree {
 public:
  EmbeddedTree(std::string name, std::vector<EmbeddedFile> files);

  // The tree's name (the folder it was built from).
  const std::string& Name() const { return name_; }
  bool Empty() const { return files_.empty(); }
  size_t Size() const { return files_.size(); }
  // The file at `path`; null for none (and for folders).
  const EmbeddedFile* Find(std::string_view path) const;
  // True when some file lies below `path` ("." is the root).
  bool IsDir(std::string_view path) const;
  const std::vector<EmbeddedFile>& Files() const { return files_; }

 private:
  std::string name_;
  std::vector<EmbeddedFile> files_;  // sorted by name
};

// The web client tree (web/dist), generated at build time.
const EmbeddedTree& Embedded_webdist();

}  // namespace bellwick::server
