// A route table of method-and-path patterns.
//
//   auto mux = std::make_shared<server::Mux>();
//   mux->Handle("GET /healthz", health);                 // GET also answers HEAD
//   mux->Handle("/api/", api);                           // the whole subtree, every method
//   mux->Handle("DELETE /api/agents/{id}", del);         // req.PathValue("id")
//   mux->Handle("GET /files/{rest...}", files);          // the rest of the path
//   net::Handler h = server::MuxHandler(mux);
//
// Patterns are "[METHOD ]PATH". A path ending in "/" takes its whole subtree;
// "{name}" takes one non-empty segment, "{name...}" (last only) the rest of
// the path, "{$}" (last, after a "/") only the path ending there. A pattern
// without a method takes every method. Among the patterns that match a
// request, the most specific wins: segment by segment a literal beats a
// wildcard and a wildcard beats a subtree, then an exact method beats GET
// (for HEAD) beats no method.
//
// Before matching, the path is cleaned: a path with repeated slashes or "."
// or ".." elements is redirected (301) to its clean form, and a path that
// only a subtree pattern would take with a final "/" ("/api" for "/api/") is
// redirected to that form. A path that matches only with another method is
// answered 405 with "Allow" listing the methods that would match; a path that
// matches nothing is answered 404 "404 page not found".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "rt/error.h"

namespace bellwick::server {

class Mux {
 public:
  // Errors for a malformed pattern and for one already registered.
  rt::Error Handle(std::string_view pattern, net::Handler handler);
  // Serves one request. The Mux must not change once serving starts.
  net::Task ServeHTTP(net::Request& req, net::ResponseWriter& w) const;

  struct Segment {
    enum class Kind { kLiteral, kWildcard, kMulti, kEnd };
    Kind kind = Kind::kLiteral;
    std::string text;  // literal text or wildcard name ("" for an anonymous subtree)
  };
  struct Route {
    std::string pattern;
    std::string method;  // "" for every method
    std::vector<Segment> segments;
    net::Handler handler;
  };

 private:
  const Route* Match(std::string_view method, std::string_view path,
                     std::vector<std::pair<std::string, std::string>>* values,
                     std::vector<std::string>* allowed) const;

  std::vector<Route> routes_;
};

// A handler that serves through `mux` (kept alive by the handler).
net::Handler MuxHandler(std::shared_ptr<const Mux> mux);

// path.Clean of a "/"-separated path: repeated slashes collapsed, "." and
// ".." elements resolved lexically, no trailing slash; "" becomes ".".
std::string CleanPath(std::string_view path);
// The route table's form: rooted ("/" added in front), cleaned, with a final
// "/" kept when the input had one.
std::string CleanRequestPath(std::string_view path);

// Answers a redirect as the HTTP platform does: "Location", and for GET a
// short HTML body.
void Redirect(const net::Request& req, net::ResponseWriter& w, std::string_view location,
              int status);

// The plain-text body of the route table's 404 (without its line feed).
inline constexpr std::string_view kNotFoundText = "404 page not found";

}  // namespace bellwick::server
