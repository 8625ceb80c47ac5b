/*
 * Answers requests for the web client out of an embedded file tree. The checks for an empty tree
 * and a missing index run once, when the handler is built, so a request can no longer fail on
 * them. Each request then tries an exact file, next a 404 for a miss that looks like an asset, and
 * last the index page.
 */
#include "server/webui.h"

#include "rt/text.h"
#include "server/mux.h"
#include "server/static.h"

namespace bellwick::server {

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Only the last element is searched for a dot: "docs/app.js" counts as an asset, "v1.2/users" does
// not and so gets the index.
bool isWebUIStaticAssetPath(std::string_view cleaned) {
  std::string_view p = rt::TrimAny(cleaned, " \t\n\r");
  if (p.empty() || p == "." || p == "index.html") return false;
  if (StartsWith(p, "assets/")) return true;
  size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  return last.find('.') != std::string_view::npos;
}

rt::Result<net::Handler> NewWebClientHandler(const EmbeddedTree& tree) {
  if (tree.Empty()) return rt::NewError("open embedded " + tree.Name() + ": file does not exist");
  const EmbeddedFile* index = tree.Find("index.html");
  if (index == nullptr) {
    return rt::NewError("read embedded " + tree.Name() + "/index.html: file does not exist");
  }
  std::string_view index_bytes = index->data;
  const EmbeddedTree* t = &tree;
  return net::Handler([t, index_bytes](net::Request& req, net::ResponseWriter& w) -> net::Task {
    std::string_view path = req.Path();
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string cleaned = CleanPath(path);
    // The index skips the file lookup, so that a request for "/index.html" also leaves with the
    // no-store and framing headers set at the end.
    if (cleaned != "." && cleaned != "index.html") {
      if (const EmbeddedFile* f = t->Find(cleaned)) {
        if (StartsWith(cleaned, "assets/")) w.Header().Set("Cache-Control", kAssetCacheControl);
        w.Header().Set("ETag", f->etag);
        ServeContent(req, w, cleaned, f->data);
        co_return;
      }
      // Without this, a missing script would be answered with the index's HTML and status 200.
      if (isWebUIStaticAssetPath(cleaned)) {
        net::WriteText(w, 404, kNotFoundText);
        co_return;
      }
    }
    w.Header().Set("Cache-Control", kIndexCacheControl);
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    // Only the gateway's own pages may frame the web client (a tunnelled
    // page on a tunnel host may not).
    w.Header().Set("Content-Security-Policy", "frame-ancestors 'self'");
    w.Header().Set("X-Frame-Options", "SAMEORIGIN");
    ServeContent(req, w, "index.html", index_bytes);
  });
}

}  // namespace bellwick::server
