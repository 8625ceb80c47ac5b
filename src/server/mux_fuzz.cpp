// Fuzz target of request path cleaning. Promises: CleanPath and
// CleanRequestPath are idempotent; a cleaned rooted path starts with "/", has
// no empty, "." or ".." element and no trailing "/" (but "/" itself);
// CleanRequestPath keeps a final "/" exactly when the input had one.
#include "fuzz/fuzz_target.h"
#include "server/mux.h"

namespace server = bellwick::server;
namespace fuzz = bellwick::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string clean = server::CleanPath(path);
  fuzz::Require(server::CleanPath(clean) == clean, "CleanPath is idempotent");
  fuzz::Require(!clean.empty(), "CleanPath never answers empty");

  const std::string rooted = server::CleanPath("/" + std::string(path));
  fuzz::Require(rooted.front() == '/', "a rooted path stays rooted");
  fuzz::Require(rooted == "/" || rooted.back() != '/', "a cleaned path has no trailing slash");
  for (std::string_view bad : {"//", "/./", "/../"}) {
    fuzz::Require(rooted == "/" || (rooted + "/").find(bad) == std::string::npos,
                  "a cleaned path has no empty, . or .. element");
  }

  const std::string request = server::CleanRequestPath(path);
  fuzz::Require(server::CleanRequestPath(request) == request, "CleanRequestPath is idempotent");
  fuzz::Require(!request.empty() && request.front() == '/', "a request path is rooted");
  if (!path.empty() && path.back() == '/')
    fuzz::Require(request.back() == '/', "a final slash is kept");
  return 0;
}

std::vector<std::string> bellwick::fuzz::Seeds() {
  return {
      "",   "/",  "//", "/a/b/../c/./d/", "a/../../..", "/ws/v2", "/t/slug/x/..//y", "/api/agents/",
      "./", "/.."};
}
