// The web client: the single-page application built into the program,
// served at "/".
//
//   rt::Result<net::Handler> web = server::NewWebClientHandler(server::Embedded_webdist());
//   if (!web) fatal(...);            // the tree lacks "index.html"
//   mux->Handle("/", *web);
//
// A request path is cleaned ("/a/../b" → "b"); "" and "index.html" give the
// index; an existing file is served by ServeContent (files under "assets/",
// whose names carry content hashes, with "Cache-Control: public,
// max-age=31536000, immutable"); a missing file whose path looks like a
// static asset is 404 "404 page not found"; anything else gives the index, so
// the application's own routes load it. The index is read once and always
// sent with "Cache-Control: no-cache, no-store, must-revalidate".
#pragma once

#include <string_view>

#include "net/http.h"
#include "rt/error.h"
#include "server/embedded.h"

namespace bellwick::server {

inline constexpr std::string_view kAssetCacheControl = "public, max-age=31536000, immutable";
inline constexpr std::string_view kIndexCacheControl = "no-cache, no-store, must-revalidate";

// Fails when the tree is empty or has no "index.html". The tree must outlive
// the handler.
rt::Result<net::Handler> NewWebClientHandler(const EmbeddedTree& tree);

// On a cleaned path: "assets/..." and any path whose last element holds a
// "."; never "", "." or "index.html".
bool isWebUIStaticAssetPath(std::string_view cleaned);

}  // namespace bellwick::server
