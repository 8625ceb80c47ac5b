// Fuzz target of the headers that cross a tunnel. Input: the slug, the
// tunnel's target URL, then header records (name and value fields, all
// NUL-separated). Promises: the response header set an agent's
// HTTP_RESPONSE_START turns into has canonical token names, no hop-by-hop
// header, no "Service-Worker-Allowed" or "Clear-Site-Data", no value with
// CR, LF or NUL, and no more values per name than records were sent; a
// Location the rewrite changed leads into the tunnel ("/t/" + slug, also
// once "." and ".." are resolved as a browser does); a Set-Cookie keeps its
// attributes, and one it changed is a Path now inside the tunnel; the
// request headers passed to the agent hold none of the client's hop-by-hop
// or forwarding headers and end with the gateway's own forwarding headers.
#include <algorithm>
#include <cctype>
#include <map>

#include "fuzz/fuzz_target.h"
#include "net/testing.h"
#include "proto/v2/gateway.pb.h"
#include "server/mux.h"
#include "server/tunnel_proxy.h"

namespace server = bellwick::server;
namespace fuzz = bellwick::fuzz;
namespace v2 = bellwick::gateway::v2;

namespace {

bool Lowered(std::string_view name, std::string_view want) { return fuzz::EqualFold(name, want); }

bool HopByHop(std::string_view n) {
  for (std::string_view h :
       {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization",
        "Te", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    if (Lowered(n, h)) return true;
  }
  return false;
}

bool TokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool SplitsHeader(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The path of a Location value, "." and ".." resolved, as a browser goes
// ("\\" is a "/" to it).
std::string ResolvedPath(std::string_view location) {
  std::string path(location.substr(0, location.find_first_of("?#")));
  std::replace(path.begin(), path.end(), '\\', '/');
  return server::CleanPath(path);
}

std::vector<std::string_view> Attributes(std::string_view cookie) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t semi = cookie.find(';');
    out.push_back(cookie.substr(0, semi));
    if (semi == std::string_view::npos) return out;
    cookie.remove_prefix(semi + 1);
  }
}

// What tunnelRequestHeaders passes on of `req`.
std::vector<v2::TunnelHeader> RequestHeaders(bellwick::net::testing::TestRequest req,
                                             const std::string& slug) {
  std::vector<v2::TunnelHeader> got;
  bellwick::net::Handler h = [&](bellwick::net::Request& r,
                                 bellwick::net::ResponseWriter&) -> bellwick::net::Task {
    got = server::tunnelRequestHeaders(r, slug);
    co_return;
  };
  bellwick::net::testing::Serve(h, std::move(req));
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  // Slugs are the gateway's own tokens, one path segment: letters, digits,
  // "-" and "_" (blanks around them are trimmed).
  std::string slug;
  for (char c : in.Field()) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ' ')
      slug.push_back(c);
  }
  const std::string target(in.Field());
  std::vector<std::pair<std::string, std::string>> records;
  while (!in.empty() && records.size() < 32) {
    std::string name(in.Field());
    std::string value(in.Field());
    records.emplace_back(std::move(name), std::move(value));
  }
  const std::string inside = "/t/" + std::string(fuzz::TrimSpace(slug));

  // The response side.
  v2::TunnelFrame start;
  std::map<std::string, size_t> sent;
  for (const auto& [name, value] : records) {
    v2::TunnelHeader* h = start.add_headers();
    h->set_name(name);
    h->set_value(value);
    ++sent[server::canonicalTunnelHeaderName(fuzz::TrimSpace(name))];
  }
  for (const auto& [name, values] : server::tunnelResponseHeaders(start, slug, target)) {
    fuzz::Require(!name.empty() && std::all_of(name.begin(), name.end(), TokenChar),
                  "a response header name is a token");
    fuzz::Require(server::canonicalTunnelHeaderName(name) == name,
                  "a response header name is canonical");
    fuzz::Require(!HopByHop(name), "no hop-by-hop header reaches the browser");
    fuzz::Require(!Lowered(name, "Service-Worker-Allowed") && !Lowered(name, "Clear-Site-Data"),
                  "no service worker scope or site data wipe reaches the browser");
    fuzz::Require(values.size() <= sent[name], "no more values than records");
    for (const std::string& v : values)
      fuzz::Require(!SplitsHeader(v), "no response header value holds CR, LF or NUL");
  }

  for (const auto& [name, value] : records) {
    if (fuzz::TrimSpace(slug).empty()) break;
    const std::string location = server::rewriteTunnelLocation(value, slug, target);
    if (location != value) {
      const std::string path = ResolvedPath(location);
      fuzz::Require(
          location.rfind(inside, 0) == 0 && (path == inside || path.rfind(inside + "/", 0) == 0),
          "a rewritten Location leads into the tunnel");
      fuzz::Require(SplitsHeader(location) == SplitsHeader(value),
                    "a rewritten Location adds no line break");
    }
    const std::string cookie = server::rewriteTunnelSetCookiePath(value, slug, target);
    const std::vector<std::string_view> before = Attributes(value), after = Attributes(cookie);
    fuzz::Require(before.size() == after.size(), "a cookie keeps its attributes");
    for (size_t i = 0; i < before.size(); ++i) {
      if (before[i] == after[i]) continue;
      const std::string_view attr = fuzz::TrimSpace(after[i]);
      fuzz::Require(attr.size() >= 5 && Lowered(attr.substr(0, 5), "path="),
                    "only a cookie's Path changes");
      const std::string_view p = fuzz::TrimSpace(attr.substr(5));
      fuzz::Require(
          p.rfind(inside, 0) == 0 && (p.size() == inside.size() || p[inside.size()] == '/'),
          "a moved cookie path is inside the tunnel");
    }
  }

  // The request side.
  bellwick::net::testing::TestRequest req = bellwick::net::testing::Req("GET", "/t/x/");
  for (const auto& [name, value] : records) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), TokenChar) || SplitsHeader(value))
      continue;
    req.headers.emplace_back(name, value);
  }
  const std::vector<v2::TunnelHeader> got = RequestHeaders(std::move(req), slug);
  size_t own = 0;
  while (own < got.size() &&
         Lowered(got[got.size() - 1 - own].name().substr(0, 12), "X-Forwarded-"))
    ++own;
  fuzz::Require(own >= 2, "the request headers end with the gateway's forwarding headers");
  if (!fuzz::TrimSpace(slug).empty()) {
    fuzz::Require(got.back().name() == "X-Forwarded-Prefix" && got.back().value() == inside,
                  "the last forwarding header names the tunnel's prefix");
  }
  for (size_t i = 0; i + own < got.size(); ++i) {
    const std::string& n = got[i].name();
    fuzz::Require(!HopByHop(n) && !Lowered(n, "Host") && !Lowered(n, "Forwarded") &&
                      !Lowered(n.substr(0, std::min<size_t>(n.size(), 12)), "X-Forwarded-"),
                  "no hop-by-hop or forwarding header of the client reaches the agent");
  }
  return 0;
}

std::vector<std::string> bellwick::fuzz::Seeds() {
  const std::string target = "http://127.0.0.1:3000/app/";
  return {
      fuzz::Fields({"s1",
                    target,
                    " content-type ",
                    "text/html",
                    "x-two",
                    "1",
                    "X-TWO",
                    "2",
                    "Keep-Alive",
                    "x",
                    "Location",
                    "/app/next",
                    "set-cookie",
                    "a=1; Path=/app/x",
                    "Bad:Name",
                    "v",
                    "Service-Worker-Allowed",
                    "/",
                    "Connection",
                    "close",
                    "X-Forwarded-For",
                    "10.0.0.1"}),
      fuzz::Fields({"s1", target, "Location", "http://127.0.0.1:3000/app/login?next=%2F#top",
                    "Location", "/../../x", "Location", "/app/../../t/other", "Location", "//cdn/x",
                    "Set-Cookie", "sid=1; path=/app/..;Secure", "Set-Cookie",
                    "sid=1; Path=", "Origin", "http://127.0.0.1:8080"}),
      fuzz::Fields({" s1 ", "http://h/", "Location", "/a b", "Location", "/t/s10", "Set-Cookie",
                    "x; PATH=/other"}),
  };
}
