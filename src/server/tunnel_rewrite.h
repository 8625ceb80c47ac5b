// Rewriting of the pages served through a tunnel so that they stay under
// "/t/" + slug: URLs in HTML and CSS bodies are moved into the tunnel, every
// rewritten HTML page gets the shim script that maps the page's own later
// fetches, XHRs, WebSockets and event streams, and the page's
// Content-Security-Policy gets the shim's hash so that it may run.
//
//   // At the response start: rewrite or stream?
//   TunnelRewriteKind kind = tunnelResponseRewriteKindFor(req.Method(), status, headers);
//   ...  // collect the body (at most 4 MiB) while kind != kNone
//   TunnelRewriteResult r = rewriteTunnelResponseBody(std::move(body), slug, target, kind);
//   if (r.changed && kind == TunnelRewriteKind::kHTML) {
//     amendTunnelCSP(headers, tunnelShimScriptBody(slug, target));
//   }
//   w.Write(r.text);   // an unchanged body comes back as it was, without a copy
//
// Every function here works on its arguments alone (amendTunnelCSP edits
// the header set it is given), so any number of responses can be rewritten
// at once. A blank slug leaves every input unchanged. Bad input never
// fails: a body that is not UTF-8 passes unchanged, and the tokenizers cut
// any text into tokens, copying what they do not understand as it came.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace bellwick::server {

enum class TunnelRewriteKind : uint8_t { kNone = 0, kHTML = 1, kCSS = 2 };

// A tunnelled response's header fields: canonical name ("Content-Type",
// "Etag") to its values in the order received.
using TunnelHeaderSet = std::map<std::string, std::vector<std::string>>;

// Text that a rewrite produced, and whether it differs from its input byte
// for byte.
struct TunnelRewriteResult {
  std::string text;
  bool changed = false;
};

// What to do with a response's body. None for a HEAD request (any letter
// case), a status below 200, 204, 304 or 206, a "Content-Range" header, a
// non-blank "Content-Encoding"; otherwise HTML for "text/html" and
// "application/xhtml+xml" and CSS for "text/css" (parameters and letter case
// aside), none for any other or no "Content-Type".
TunnelRewriteKind tunnelResponseRewriteKindFor(std::string_view method, int status,
                                               const TunnelHeaderSet& headers);

// The body rewritten by its kind. Unchanged (and handed back without a copy)
// when it is empty, the kind is none, the slug blank or the body not UTF-8.
TunnelRewriteResult rewriteTunnelResponseBody(std::string body, std::string_view slug,
                                              std::string_view targetURL, TunnelRewriteKind kind);

// An HTML page with its URL attributes ("src", "data", "href", "action",
// "poster", "formaction", "xlink:href") through rewriteTunnelBodyURL, its
// "style" attributes through the CSS rewriter, and the shim tag
// "<script data-bellwick-tunnel-shim>…</script>" once: before the first
// script start tag that comes before any head start tag, else right after
// the first head start tag, else at the beginning (after a doctype that
// opens the page, so the page keeps its standards mode). A tag whose values
// did not change keeps its bytes; a changed one is written anew with every
// value between double quotes.
std::string rewriteTunnelHTMLBody(std::string_view text, std::string_view slug,
                                  std::string_view targetURL);

// A style sheet (or a "style" attribute's value) with each url() token
// through rewriteTunnelCSSURLToken; every other token, strings and comments
// among them, as it came.
std::string rewriteTunnelCSSBody(std::string_view text, std::string_view slug,
                                 std::string_view targetURL);

// One url() token with its value through rewriteTunnelBodyURL; the blanks
// and quotes around the value are kept, and an unquoted value gets double
// quotes when it no longer fits without them.
TunnelRewriteResult rewriteTunnelCSSURLToken(std::string_view token, std::string_view slug,
                                             std::string_view targetURL);

// The URL rule. A value that names the target (its scheme and host) or a
// root-relative path outside "/t/" + slug becomes "/t/" + slug + its path
// (the target's base path taken off) + its query and fragment, without the
// white space around it; every other value comes back exactly as it came.
std::string rewriteTunnelBodyURL(std::string_view value, std::string_view slug,
                                 std::string_view targetURL);

// The shim script's text, called with {"basePath":"/t/<slug>"}; empty for a
// blank slug. The target URL plays no part in it.
std::string tunnelShimScriptBody(std::string_view slug, std::string_view targetURL);

// "'sha256-" + the Base64 SHA-256 of the script + "'".
std::string tunnelScriptHashSource(std::string_view script);

// Adds the script's hash source to every "Content-Security-Policy" value
// (amendTunnelCSPPolicy); nothing without such a header or with a blank
// script. Report-only policies stay as they are.
void amendTunnelCSP(TunnelHeaderSet& headers, std::string_view script);

// One policy with the hash source appended to each "script-src" and
// "script-src-elem" directive, or when there is none to the last
// "default-src"; a directive that allows 'unsafe-inline' without any hash
// or nonce is left alone (the shim runs already). Everything else keeps
// its text.
std::string amendTunnelCSPPolicy(std::string_view policy, std::string_view hashSource);

}  // namespace bellwick::server
