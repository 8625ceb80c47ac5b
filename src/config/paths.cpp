// Computed defaults: listen address and the paths of the database and the
// mesh identity file.
#include "config/config.h"
#include "rt/text.h"

namespace bellwick::config {

// Works on the text alone and never consults the file system. For "a/./b/../../../c", out grows to
// "a/b", shrinks to "a" and then to nothing, takes a ".." that cannot be backed over, and ends as
// "../c".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0, dotdot = 0;  // dotdot: where ".." may no longer back up
  if (rooted) {
    out += '/';
    // Starting at 1 protects the leading slash from being popped, so "/../x" gives "/x".
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        // Drops the separator as well, turning "/a/b" into "/a"; the next element adds its own.
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        // Moves the barrier past the ".." just written, so a following ".." is appended rather
        // than erasing it.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    // Skipping empty elements matters: an empty first one would otherwise add a leading slash and
    // make the path absolute.
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  // With nothing to join the result is empty, not the "." that CleanPath would give.
  if (!any) return "";
  return CleanPath(joined);
}

std::optional<std::string> userConfigDir(const Getenv& env) {
  std::string dir = env("XDG_CONFIG_HOME");
  if (!dir.empty()) {
    // HOME is not tried in this case; callers fall through to their bare file name.
    if (dir[0] != '/') return std::nullopt;  // a relative path is not used
    return dir;
  }
  std::string home = env("HOME");
  if (home.empty()) return std::nullopt;
  return home + "/.config";
}

namespace {

// The configuration directory when it is usable and not blank.
std::optional<std::string> ConfigDir(const Getenv& env) {
  auto dir = userConfigDir(env);
  if (!dir || rt::TrimSpace(*dir).empty()) return std::nullopt;
  return dir;
}

}  // namespace

std::string defaultHTTPAddr(const Getenv& env) {
  std::string port(rt::TrimSpace(env("PORT")));
  if (port.empty()) return ":443";
  // Both "8080" and ":8080" end up as ":8080".
  if (port[0] == ':') return port;
  return ":" + port;
}

std::string defaultAgentDBPath(const Getenv& env) {
  // data is a view into raw, so raw has to be a named string that lives as long as data is used.
  const std::string raw = env("BELLWICK_GATEWAY_DATA_DIR");
  std::string_view data = rt::TrimSpace(raw);
  if (!data.empty()) return JoinPath({data, "gateway.db"});
  if (auto dir = ConfigDir(env)) return JoinPath({*dir, "bellwick", "gateway.db"});
  // A bare name, resolved against the working directory.
  return "bellwick-gateway.db";
}

// Looks in the same places and order as defaultAgentDBPath, so with a data directory or
// configuration directory both files share one root.
std::string defaultMeshIdentityPath(const Getenv& env) {
  const std::string raw = env("BELLWICK_GATEWAY_DATA_DIR");
  std::string_view data = rt::TrimSpace(raw);
  if (!data.empty()) return JoinPath({data, "mesh", "ostrivo-identity.json"});
  if (auto dir = ConfigDir(env))
    return JoinPath({*dir, "bellwick", "mesh", "ostrivo-identity.json"});
  return "ostrivo-mesh-identity.json";
}

}  // namespace bellwick::config
