// URL pieces shared by the tunnel proxy's redirect and cookie rewriting and
// by the page rewriting: a URL reference split the way a browser splits it,
// and the path helpers that move a target's paths under "/t/" + slug.
//
//   tunnelRewrite rw{.slug = "s1", .targetURL = "http://127.0.0.1:3000/app/"};
//   rt::Result<TunnelURL> target = rw.parseTarget();           // host "127.0.0.1:3000", path
//   "/app/" std::optional<TunnelURL> v = parseTunnelURLReference("/app/docs?x=1#top"); std::string
//   path = stripTunnelTargetBasePath(v->path, target->path);   // "/docs" std::string out =
//   appendTunnelURLQueryAndFragment("/t/s1" + path, &*v);  // "/t/s1/docs?x=1#top"
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "rt/error.h"

namespace bellwick::server {

// A parsed URL reference.
struct TunnelURL {
  std::string scheme;          // as written; empty for a reference without one
  bool has_authority = false;  // "//" followed the scheme (or began the reference)
  std::string host;            // host and port as written, user info left out
  std::string path;            // escaped: blanks, controls, quotes, "<", ">", "`", "{", "}"
                               // and bytes above 0x7F as %XX, everything else as written
  std::string raw_query;       // as written, without the "?"
  std::string fragment;        // escaped like the path, without the "#"
};

// Splits a reference into scheme, authority, path, query and fragment. None
// for text that is no URL reference: a control byte, a ":" with no scheme
// before it, a host with a blank or another byte a host cannot hold, a port
// that is not a number.
std::optional<TunnelURL> parseTunnelURLReference(std::string_view ref);

// The same split as views into `ref`, path and fragment not yet escaped
// (for callers that write the pieces straight into a buffer).
struct TunnelURLParts {
  std::string_view scheme, host, path, raw_query, fragment;
  bool has_authority = false;
};
std::optional<TunnelURLParts> splitTunnelURLReference(std::string_view ref);

// Appends `part` (a path or a fragment) to `out` with the bytes that
// TunnelURL escapes written as %XX.
void appendTunnelEscapedURLPart(std::string_view part, std::string& out);

// The path trimmed; blank becomes "/", a path without a leading "/" gets one.
std::string normalizeTunnelPath(std::string_view path);

// An absolute path with its "." and ".." segments resolved as a browser
// resolves them (RFC 3986 remove_dot_segments; "%2e" in either case counts
// as a dot, and "\\" separates segments as "/" does): the path the browser
// will ask for. "/a/../../b/./" gives "/b/".
std::string removeTunnelDotSegments(std::string_view path);

// `path` with the target's base path taken off its front, both normalised
// first: a base of "/" changes nothing; a path equal to the base gives "/";
// a path under the base (base without its trailing "/", then "/") loses
// that base and keeps its own leading "/"; any other path stays. Byte for
// byte: base "/app/" maps "/app/x" to "/x", "/app/" to "/" and keeps "/other".
std::string stripTunnelTargetBasePath(std::string_view path, std::string_view base);

// stripTunnelTargetBasePath for a path and a base that are normalised
// already; the result is a view of `path` or the text "/".
std::string_view stripNormalizedTunnelBasePath(std::string_view path, std::string_view base);

// `text` + "?" + the raw query when there is one, then "#" + the escaped
// fragment when there is one. No URL: `text` as it is.
std::string appendTunnelURLQueryAndFragment(std::string text, const TunnelURL* url);

// The slug and target URL of one tunnel, as its rewriting rules see them.
struct tunnelRewrite {
  std::string_view slug;
  std::string_view targetURL;

  // The trimmed target URL, parsed; the slug plays no part.
  rt::Result<TunnelURL> parseTarget() const;
};

}  // namespace bellwick::server
