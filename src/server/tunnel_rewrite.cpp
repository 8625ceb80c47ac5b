/*
 * Decides from method, status and headers whether a tunnelled body can be rewritten, then moves
 * its URLs under the tunnel prefix and adds the page shim. The public functions each build a
 * short-lived Rewriter, which parses the target once and holds the scratch buffers. Inside it,
 * HTML goes tag by tag to the attribute rules, style text goes to the CSS rule, and both end in
 * URLInto, where the choice to change a URL is made. The policy functions at the end work on plain
 * text and need the same script text that was put into the page.
 */
#include "server/tunnel_rewrite.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "handler/http.h"
#include "net/http.h"
#include "rt/text.h"
#include "rt/utf8.h"
#include "server/internal/ascii.h"
#include "server/internal/css_scanner.h"
#include "server/internal/html_tokenizer.h"
#include "server/tunnel_url.h"

namespace bellwick::server {

namespace {

using internal::IsToken;
using internal::Lower;

using internal::CSSScanner;
using internal::CSSToken;
using internal::CSSTokenKind;
using internal::HTMLAttribute;
using internal::HTMLTokenizer;
using internal::HTMLTokenKind;

// A policy hash covers only the text between the tags, so the marker attribute here has no effect
// on the hash that tunnelScriptHashSource computes.
constexpr std::string_view kShimOpen = "<script data-bellwick-tunnel-shim>";
constexpr std::string_view kShimClose = "</script>";

// The shim: fixed text, called with its configuration object. It keeps a
// page's later requests inside the tunnel: fetch, XMLHttpRequest.open,
// WebSocket and EventSource get addresses on the page's own host moved
// under the base path. It installs once per page.
constexpr std::string_view kShimHead =
    R"JS((function (config) {
  var w = window;
  var state = w.__BELLWICK_TUNNEL__;
  if (state && state.installed === true) return;
  var base = String(config && config.basePath != null ? config.basePath : "").replace(/\/+$/, "");
  w.__BELLWICK_TUNNEL__ = { basePath: base, installed: true };
  function isURL(value) { return typeof URL === "function" && value instanceof URL; }
  function map(value) {
    if (value === null || value === undefined || base === "") return value;
    var text = isURL(value) ? value.href : String(value);
    var u;
    try { u = new URL(text, w.location.href); } catch (e) { return value; }
    if (u.host !== w.location.host) return value;
    var scheme = u.protocol.toLowerCase();
    if (scheme !== "http:" && scheme !== "https:" && scheme !== "ws:" && scheme !== "wss:") return value;
    if (u.pathname === base || u.pathname.indexOf(base + "/") === 0) return u.href;
    u.pathname = u.pathname === "/" ? base + "/" : base + u.pathname;
    return u.href;
  }
  function mapSocket(value) {
    var mapped = map(value);
    try {
      var u = new URL(isURL(mapped) ? mapped.href : String(mapped), w.location.href);
      if (u.protocol === "http:") u.protocol = "ws:";
      else if (u.protocol === "https:") u.protocol = "wss:";
      return u.href;
    } catch (e) { return mapped; }
  }
  var NativeWebSocket = w.WebSocket;
  if (typeof NativeWebSocket === "function") {
    var TunnelWebSocket = function WebSocket(url, protocols) {
      return arguments.length > 1 ? new NativeWebSocket(mapSocket(url), protocols) : new NativeWebSocket(mapSocket(url));
    };
    TunnelWebSocket.prototype = NativeWebSocket.prototype;
    ["CONNECTING", "OPEN", "CLOSING", "CLOSED"].forEach(function (k) { TunnelWebSocket[k] = NativeWebSocket[k]; });
    w.WebSocket = TunnelWebSocket;
  }
  var NativeEventSource = w.EventSource;
  if (typeof NativeEventSource === "function") {
    var TunnelEventSource = function EventSource(url, options) {
      return arguments.length > 1 ? new NativeEventSource(map(url), options) : new NativeEventSource(map(url));
    };
    TunnelEventSource.prototype = NativeEventSource.prototype;
    w.EventSource = TunnelEventSource;
  }
  var nativeFetch = w.fetch;
  var NativeRequest = w.Request;
  if (typeof nativeFetch === "function") {
    w.fetch = function fetch(input, init) {
      var target = typeof NativeRequest === "function" && input instanceof NativeRequest
          ? new NativeRequest(map(input.url), input) : map(input);
      return arguments.length > 1 ? nativeFetch.call(w, target, init) : nativeFetch.call(w, target);
    };
  }
  var XHR = w.XMLHttpRequest;
  if (typeof XHR === "function" && XHR.prototype && typeof XHR.prototype.open === "function") {
    var nativeOpen = XHR.prototype.open;
    XHR.prototype.open = function open() {
      var args = Array.prototype.slice.call(arguments);
      if (args.length > 1) args[1] = map(args[1]);
      return nativeOpen.apply(this, args);
    };
  }
})()JS";

std::string LowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

constexpr bool IsCSSSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

// HTML-escaped in a double-quoted attribute value.
constexpr auto kAttributeEscape = [] {
  // Indexed by byte value; an empty entry means the byte needs no escape and is copied as it is.
  std::array<std::string_view, 256> t{};
  t['&'] = "&amp;";
  t['\''] = "&#39;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  t['"'] = "&#34;";
  // HTML parsers turn a raw carriage return into a line feed, so one that came from a character
  // reference has to go out as a reference again to survive.
  t['\r'] = "&#13;";
  return t;
}();

void AppendEscapedAttribute(std::string_view v, std::string& out) {
  // Copies whole runs between escaped bytes: for "a&b" it appends "a", then "&amp;", sets from to
  // 2, and the append after the loop adds "b".
  size_t from = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    // Without the cast, a byte of 0x80 or more could be a negative index where char is signed.
    const std::string_view ref = kAttributeEscape[static_cast<unsigned char>(v[i])];
    if (ref.empty()) continue;
    out.append(v.substr(from, i - from));
    out.append(ref);
    from = i + 1;
  }
  out.append(v.substr(from));
}

// A name as the tokenizer reports it: ASCII letters lower-cased, U+0000 as U+FFFD.
void AppendCanonicalName(std::string_view raw, std::string& out) {
  for (char c : raw) {
    if (c == '\0') {
      out.append("\xEF\xBF\xBD");
    } else {
      out.push_back(Lower(c));
    }
  }
}

// The per-body view of one tunnel: its prefix and its parsed target. The
// Into functions append their result to `out` and return true when the
// input changed; otherwise they leave `out` as it was.
class Rewriter {
 public:
  // A blank slug leaves prefix_ empty, which makes the whole rewriter inactive. If the target does
  // not parse or has no host, the rewriter still works, but only root-relative paths change: no
  // absolute URL can match, and no base path is taken off.
  Rewriter(std::string_view slug, std::string_view targetURL) {
    const std::string_view trimmed = rt::TrimSpace(slug);
    if (trimmed.empty()) return;
    prefix_ = "/t/";
    prefix_.append(trimmed);
    rt::Result<TunnelURL> target =
        tunnelRewrite{.slug = slug, .targetURL = targetURL}.parseTarget();
    if (target && !target->host.empty()) {
      target_has_host_ = true;
      target_scheme_ = target->scheme;
      target_host_ = target->host;
      base_ = normalizeTunnelPath(target->path);
    }
  }

  bool Active() const { return !prefix_.empty(); }

  // The URL rule.
  bool URLInto(std::string_view value, std::string& out) {
    // The tests run from cheap to costly and all come before the first write to out, so a false
    // return leaves out untouched, as callers rely on.
    if (!Active()) return false;
    const std::string_view v = rt::TrimASCIISpace(value);
    if (v.empty() || v.front() == '#') return false;
    // "//host/x" names a host without a scheme; it is left alone rather than taken for a
    // root-relative path.
    if (v.size() >= 2 && v[0] == '/' && v[1] == '/') return false;
    // Relative references ("img/a.png", "../x", "?page=2") never change:
    // only a scheme or a leading "/" can lead out of the tunnel.
    if (v.front() != '/' && !HasScheme(v)) return false;
    std::optional<TunnelURLParts> u = splitTunnelURLReference(v);
    if (!u) return false;
    bool strip = target_has_host_;
    if (!u->scheme.empty()) {
      // Scheme and host must both match, ignoring letter case; an http link to an https target is
      // therefore left as it is, as are "mailto:" and "data:" values.
      if (!target_has_host_ || !net::EqualFold(u->scheme, target_scheme_) ||
          !net::EqualFold(u->host, target_host_)) {
        return false;
      }
    } else if (v.size() >= prefix_.size() && v.compare(0, prefix_.size(), prefix_) == 0 &&
               (v.size() == prefix_.size() || v[prefix_.size()] == '/')) {
      // Keeps a second pass from adding the prefix twice. The check for "/" after the prefix
      // matters: with slug "demo", "/t/demo/x" is inside the tunnel but "/t/demo2/x" is not.
      return false;  // inside the tunnel already
    }
    // The escaped path, normalised: "/" when blank, with a leading "/".
    std::string_view path = u->path;
    path_.clear();
    // The leading "/" keeps prefix and path apart when they are joined below.
    if (path.empty() || path.front() != '/') path_.push_back('/');
    appendTunnelEscapedURLPart(path, path_);
    // From here path is a view into path_, so path_ must not change until the path has been
    // appended.
    path = path_;
    if (strip) path = stripNormalizedTunnelBasePath(path, base_);
    out.append(prefix_);
    out.append(path);
    // The query is copied as it came, while the fragment goes through the escaper. An empty query
    // or fragment is dropped together with its "?" or "#".
    if (!u->raw_query.empty()) {
      out.push_back('?');
      out.append(u->raw_query);
    }
    if (!u->fragment.empty()) {
      out.push_back('#');
      appendTunnelEscapedURLPart(u->fragment, out);
    }
    return true;
  }

  // One url() token.
  bool CSSURLTokenInto(std::string_view token, std::string& out) {
    // First "(" and last ")" bound the value, so parentheses inside it stay part of it. A token
    // cut off before its ")" is left unchanged.
    const size_t open = token.find('(');
    const size_t close = token.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
      return false;
    const std::string_view inner = token.substr(open + 1, close - open - 1);
    // lead and trail mark the blanks inside the parentheses so they can be put back. With slug
    // "demo", the inner text of url( '/a.png' ) has lead 1, the quotes come off, and the result is
    // url( '/t/demo/a.png' ).
    size_t lead = 0;
    while (lead < inner.size() && IsCSSSpace(inner[lead])) ++lead;
    size_t trail = inner.size();
    while (trail > lead && IsCSSSpace(inner[trail - 1])) --trail;
    std::string_view value = inner.substr(lead, trail - lead);
    if (value.empty()) return false;
    char quote = 0;
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      quote = value.front();
      value = value.substr(1, value.size() - 2);
    }
    url_.clear();
    if (!URLInto(value, url_)) return false;
    // The prefix takes the slug as given, so it can bring in a character that an unquoted value
    // may not hold: slug "a(b" turns url(/x) into url("/t/a(b/x").
    if (quote == 0 && !FitsUnquoted(url_)) quote = '"';
    out.append(token.substr(0, open + 1));
    out.append(inner.substr(0, lead));
    if (quote != 0) out.push_back(quote);
    out.append(url_);
    if (quote != 0) out.push_back(quote);
    out.append(inner.substr(trail));
    out.append(token.substr(close));
    return true;
  }

  // A style sheet, or the value of a style attribute.
  bool CSSInto(std::string_view in, std::string& out) {
    // A url() token needs a "(", so text without one skips the scan; this settles most style
    // attributes cheaply.
    if (!Active() || in.find('(') == std::string_view::npos) return false;
    CSSScanner scan(in);
    CSSToken t;
    // End of the input already written to out. Text is copied only when a token changes, so
    // untouched tokens travel with the text around them and out stays as it was if nothing
    // changes.
    size_t copied = 0;
    bool changed = false;
    while (scan.NextURL(t)) {
      token_.clear();
      if (!CSSURLTokenInto(in.substr(t.begin, t.end - t.begin), token_)) continue;
      if (!changed) {
        changed = true;
        out.reserve(out.size() + in.size() + in.size() / 4);
      }
      out.append(in.substr(copied, t.begin - copied));
      out.append(token_);
      copied = t.end;
    }
    if (!changed) return false;
    out.append(in.substr(copied));
    return true;
  }

  // The whole page, shim included.
  void HTMLInto(std::string_view in, std::string& out) {
    // Call this only while Active(): a blank slug gives an empty script, and the empty tag would
    // still be inserted.
    const std::string script = ShimScript();
    std::string shim;
    shim.reserve(kShimOpen.size() + script.size() + kShimClose.size());
    shim.append(kShimOpen).append(script).append(kShimClose);
    out.reserve(out.size() + in.size() + shim.size() + in.size() / 4);

    bool injected = false;
    bool preamble = true;             // nothing but white space and comments so far
    // An offset into out, not into the input; it stays valid because text is only appended until
    // the final insert.
    size_t fallback_at = out.size();  // where the shim goes when no head or script comes
    HTMLTokenizer z(in);
    while (z.Next()) {
      const HTMLTokenKind kind = z.Kind();
      if (kind != HTMLTokenKind::kStartTag && kind != HTMLTokenKind::kSelfClosingTag) {
        out.append(z.Raw());
        if (preamble) {
          // Only a doctype with nothing but blanks and comments before it moves the fallback.
          // After text such as "hi", or after a first doctype, preamble is false and the position
          // stays put.
          if (kind == HTMLTokenKind::kDoctype) {
            fallback_at = out.size();
            preamble = false;
          } else if (kind != HTMLTokenKind::kComment &&
                     !(kind == HTMLTokenKind::kText && Blank(z.Raw(), z.Begin()))) {
            preamble = false;
          }
        }
        continue;
      }
      preamble = false;
      // The shim goes before a script so that it has replaced fetch and the others by the time
      // that script runs. The head check below comes after the tag is written, because there the
      // shim belongs inside the element.
      if (!injected && z.TagNameIs("script")) {
        out.append(shim);
        injected = true;
      }
      TagInto(z, out);
      if (!injected && z.TagNameIs("head")) {
        out.append(shim);
        injected = true;
      }
    }
    if (!injected) out.insert(fallback_at, shim);
  }

  std::string ShimScript() const {
    if (!Active()) return {};
    std::string config = handler::EncodeJSON(nlohmann::json{{"basePath", prefix_}});
    // The line feed that ends the encoded JSON is cut so that the call closes directly after the
    // object.
    if (!config.empty() && config.back() == '\n') config.pop_back();
    std::string out;
    out.reserve(kShimHead.size() + config.size() + 2);
    // kShimHead ends with an open "(", so the configuration becomes the argument and ");"
    // completes the call. The page and the policy hash both take their text from here; a single
    // differing byte would make the browser refuse the script.
    out.append(kShimHead).append(config).append(");");
    return out;
  }

 private:
  // A scheme ("x:" with letters, digits, "+", "-", "." after a letter)
  // before any "/", "?" or "#".
  static bool HasScheme(std::string_view v) {
    // Stops at the first character that cannot be in a scheme: "mailto:x" gives true, while
    // "a/b:c" stops at "/" and ":x" has nothing before the colon, so both give false.
    for (size_t i = 0; i < v.size(); ++i) {
      const char c = v[i];
      if (c == ':') return i > 0;
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
            (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) {
        return false;
      }
    }
    return false;
  }

  // A url() value that needs no quotes: no white space, quote, parenthesis,
  // backslash or non-printable byte.
  static bool FitsUnquoted(std::string_view v) {
    static constexpr auto kNeedsQuotes = [] {
      std::array<bool, 256> t{};
      // The counter is an int because a char could not reach 256. Bytes from 0x80 up are not
      // marked, so non-ASCII text can stay unquoted.
      for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        t[b] = IsCSSSpace(c) || c == '"' || c == '\'' || c == '(' || c == ')' || c == '\\' ||
               b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1F) || b == 0x7F;
      }
      return t;
    }();
    for (char c : v) {
      if (kNeedsQuotes[static_cast<unsigned char>(c)]) return false;
    }
    return true;
  }

  // HTML white space, and a byte order mark at the very start of the page.
  static bool Blank(std::string_view text, size_t offset) {
    // Without this, a byte order mark before the doctype would count as text, and the shim would
    // be inserted ahead of the doctype.
    if (offset == 0 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    for (char c : text) {
      if (!internal::IsHTMLSpace(c)) return false;
    }
    return true;
  }

  static bool IsURLAttribute(const HTMLAttribute& a) {
    // The length picks the few names worth comparing, so most attributes are rejected without a
    // comparison. A new name has to go under the case for its own length.
    switch (a.raw_name.size()) {
      case 3:
        return a.NameIs("src");
      case 4:
        return a.NameIs("href") || a.NameIs("data");
      case 6:
        return a.NameIs("action") || a.NameIs("poster");
      case 10:
        return a.NameIs("formaction") || a.NameIs("xlink:href");
      default:
        return false;
    }
  }

  // The attribute's value: a view of its raw bytes when it holds nothing
  // to resolve, else the resolved text in `scratch`.
  static std::string_view ValueOf(const HTMLAttribute& a, std::string& scratch) {
    // The result points either into the page or into scratch; in the second case the next call
    // with the same scratch overwrites it. For example, "/x?y=1&amp;z" resolves to "/x?y=1&z",
    // which is the form the URL rule must see.
    const std::string_view raw = a.raw_value;
    if (raw.find('&') == std::string_view::npos && raw.find('\0') == std::string_view::npos)
      return raw;
    scratch.clear();
    internal::AppendHTMLAttributeValue(raw, scratch);
    return scratch;
  }

  // ` name="value"`.
  static void AttributeInto(const HTMLAttribute& a, std::string_view value, std::string& out) {
    // Takes the resolved value and escapes it again, so a value that did not change keeps its
    // meaning though perhaps not its spelling. An attribute without a value comes out as name="".
    out.push_back(' ');
    AppendCanonicalName(a.raw_name, out);
    out.append("=\"");
    AppendEscapedAttribute(value, out);
    out.push_back('"');
  }

  // A start tag as it came when no value changed, else written anew: "<"
  // name, ` name="value"` per attribute with the value escaped, ">" or "/>".
  void TagInto(const HTMLTokenizer& z, std::string& out) {
    const std::vector<HTMLAttribute>& attrs = z.Attributes();
    bool changed = false;
    for (size_t i = 0; i < attrs.size(); ++i) {
      const HTMLAttribute& a = attrs[i];
      // The Into functions append, so the previous attribute's value has to be cleared first.
      value_.clear();
      bool rewritten = false;
      if (IsURLAttribute(a)) {
        rewritten = URLInto(ValueOf(a, scratch_), value_);
      } else if (a.raw_name.size() == 5 && a.NameIs("style")) {
        rewritten = CSSInto(ValueOf(a, scratch_), value_);
      }
      // Nothing is written until the first change; then the name and the attributes already passed
      // are caught up. With slug "demo", <a id=b href=/x> writes nothing for id, then at href
      // writes <a id="b" and href="/t/demo/x". Reusing scratch_ here does no harm, since the new
      // value is in value_.
      if (rewritten && !changed) {
        changed = true;
        out.push_back('<');
        AppendCanonicalName(z.RawTagName(), out);
        for (size_t k = 0; k < i; ++k) AttributeInto(attrs[k], ValueOf(attrs[k], scratch_), out);
      }
      if (changed)
        AttributeInto(a, rewritten ? std::string_view(value_) : ValueOf(a, scratch_), out);
    }
    if (!changed) {
      out.append(z.Raw());
    } else {
      out.append(z.Kind() == HTMLTokenKind::kSelfClosingTag ? "/>" : ">");
    }
  }

  // "/t/" plus the trimmed slug, without a closing "/"; empty means inactive. It is fixed after
  // construction.
  std::string prefix_;
  bool target_has_host_ = false;
  std::string target_scheme_;
  std::string target_host_;
  std::string base_;  // the target's path, normalised
  // Reused buffers: the escaped path, a url() value, a url() token, an
  // attribute's new value and its resolved old one.
  std::string path_;
  // The buffers cannot be merged: for a style attribute, scratch_ holds the input, value_ the
  // output, token_ the current token, url_ its new value and path_ that value's path, all at the
  // same time.
  std::string url_;
  std::string token_;
  std::string value_;
  std::string scratch_;
};

// The directive's name: its first word, lower-cased.
std::string DirectiveName(std::string_view d) {
  // An empty piece, such as the one after a closing ";", gives an empty name, which matches no
  // directive.
  size_t b = 0;
  while (b < d.size() && (d[b] == ' ' || d[b] == '\t')) ++b;
  size_t e = b;
  while (e < d.size() && d[e] != ' ' && d[e] != '\t') ++e;
  return LowerCopy(d.substr(b, e - b));
}

}  // namespace

TunnelRewriteKind tunnelResponseRewriteKindFor(std::string_view method, int status,
                                               const TunnelHeaderSet& headers) {
  if (net::EqualFold(rt::TrimASCIISpace(method), "HEAD")) return TunnelRewriteKind::kNone;
  if (status < 200 || status == 204 || status == 304) return TunnelRewriteKind::kNone;
  // A range is a piece of a page: rewritten, it would no longer fit its
  // offsets, and the shim would land in the middle of the page.
  if (status == 206 || headers.count("Content-Range") != 0) return TunnelRewriteKind::kNone;
  // A compressed body cannot be read as text here, so it is passed over; a header with only blank
  // values does not count as an encoding.
  if (auto it = headers.find("Content-Encoding"); it != headers.end()) {
    for (const std::string& v : it->second) {
      if (!rt::TrimASCIISpace(v).empty()) return TunnelRewriteKind::kNone;
    }
  }
  std::string_view type;
  if (auto it = headers.find("Content-Type"); it != headers.end() && !it->second.empty()) {
    type = rt::TrimASCIISpace(it->second.front());
  }
  // "Text/HTML; charset=utf-8" is cut at the ";" to "Text/HTML" and lower-cased further down
  // before the comparison.
  std::string_view media = rt::TrimASCIISpace(type.substr(0, type.find(';')));
  const size_t slash = media.find('/');
  if (slash == std::string_view::npos || !IsToken(media.substr(0, slash)) ||
      !IsToken(media.substr(slash + 1))) {
    // A malformed type falls back to the whole header value, which then equals none of the known
    // names and ends as kNone.
    media = type;
  }
  const std::string lower = LowerCopy(media);
  if (lower == "text/html" || lower == "application/xhtml+xml") return TunnelRewriteKind::kHTML;
  if (lower == "text/css") return TunnelRewriteKind::kCSS;
  return TunnelRewriteKind::kNone;
}

TunnelRewriteResult rewriteTunnelResponseBody(std::string body, std::string_view slug,
                                              std::string_view targetURL, TunnelRewriteKind kind) {
  Rewriter rw(slug, targetURL);
  // The Active() test also meets HTMLInto's precondition. The body is moved only on return, since
  // the rewriter reads it through a view until then.
  if (body.empty() || kind == TunnelRewriteKind::kNone || !rw.Active() || !rt::IsValidUTF8(body)) {
    return {std::move(body), false};
  }
  std::string out;
  if (kind == TunnelRewriteKind::kHTML) {
    rw.HTMLInto(body, out);
  } else if (!rw.CSSInto(body, out)) {
    return {std::move(body), false};
  }
  // Comparing the texts keeps the promise that changed means a difference in bytes.
  if (out == body) return {std::move(body), false};
  return {std::move(out), true};
}

std::string rewriteTunnelHTMLBody(std::string_view text, std::string_view slug,
                                  std::string_view targetURL) {
  Rewriter rw(slug, targetURL);
  // Unlike rewriteTunnelResponseBody, this checks neither for UTF-8 nor for an empty text: an
  // empty page with a usable slug comes back as the shim alone.
  if (!rw.Active()) return std::string(text);
  std::string out;
  rw.HTMLInto(text, out);
  return out;
}

std::string rewriteTunnelCSSBody(std::string_view text, std::string_view slug,
                                 std::string_view targetURL) {
  std::string out;
  if (!Rewriter(slug, targetURL).CSSInto(text, out)) return std::string(text);
  return out;
}

TunnelRewriteResult rewriteTunnelCSSURLToken(std::string_view token, std::string_view slug,
                                             std::string_view targetURL) {
  std::string out;
  // CSSURLTokenInto has no slug check of its own; a blank slug is caught in URLInto, and the token
  // comes back as it was.
  if (!Rewriter(slug, targetURL).CSSURLTokenInto(token, out)) return {std::string(token), false};
  return {std::move(out), true};
}

std::string rewriteTunnelBodyURL(std::string_view value, std::string_view slug,
                                 std::string_view targetURL) {
  std::string out;
  if (!Rewriter(slug, targetURL).URLInto(value, out)) return std::string(value);
  return out;
}

std::string tunnelShimScriptBody(std::string_view slug, std::string_view targetURL) {
  return Rewriter(slug, targetURL).ShimScript();
}

std::string tunnelScriptHashSource(std::string_view script) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned len = 0;
  if (EVP_Digest(script.data(), script.size(), md.data(), &len, EVP_sha256(), nullptr) != 1)
    return {};
  // Base64 writes 4 characters for every 3 bytes begun: the 32-byte digest gives 4 * ((32 + 2) /
  // 3) = 44. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
  // terminator.
  std::string b64(4 * ((len + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), md.data(),
                                static_cast<int>(len));
  b64.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return "'sha256-" + b64 + "'";
}

void amendTunnelCSP(TunnelHeaderSet& headers, std::string_view script) {
  auto it = headers.find("Content-Security-Policy");
  if (it == headers.end() || rt::TrimASCIISpace(script).empty()) return;
  // The script has to be the exact text placed between the shim tags. It is hashed once and the
  // result is used for every policy value.
  const std::string hash = tunnelScriptHashSource(script);
  for (std::string& policy : it->second) policy = amendTunnelCSPPolicy(policy, hash);
}

std::string amendTunnelCSPPolicy(std::string_view policy, std::string_view hashSource) {
  std::vector<std::string_view> directives;
  // Empty pieces are kept, so "a;b;" splits into "a", "b" and "", and joining them with ";" gives
  // back the same text. The pieces are views into policy.
  for (size_t from = 0;;) {
    const size_t semi = policy.find(';', from);
    directives.push_back(
        policy.substr(from, semi == std::string_view::npos ? std::string_view::npos : semi - from));
    if (semi == std::string_view::npos) break;
    from = semi + 1;
  }
  std::vector<size_t> targets;
  // The size serves as "no default-src found", as it can never be a valid index.
  size_t last_default = directives.size();
  for (size_t i = 0; i < directives.size(); ++i) {
    const std::string name = DirectiveName(directives[i]);
    if (name == "script-src" || name == "script-src-elem") targets.push_back(i);
    if (name == "default-src") last_default = i;
  }
  // Browsers fall back to default-src for scripts when no script directive is given. With neither
  // present, the policy does not restrict scripts and needs no hash.
  if (targets.empty()) {
    if (last_default == directives.size()) return std::string(policy);
    targets.push_back(last_default);
  }
  std::vector<std::string> amended(directives.size());
  std::vector<bool> is_amended(directives.size(), false);
  for (size_t i : targets) {
    const std::string lower = LowerCopy(directives[i]);
    // Browsers ignore 'unsafe-inline' once a directive holds a hash or nonce, so adding one here
    // would block the page's own inline scripts. If a hash or nonce is there already, that has
    // happened anyway and the shim needs its own hash.
    if (lower.find("'unsafe-inline'") != std::string::npos &&
        lower.find("'sha") == std::string::npos && lower.find("'nonce-") == std::string::npos) {
      continue;
    }
    // Trailing blanks go so that exactly one space precedes the hash: "script-src 'self' ; img-src
    // *" becomes "script-src 'self' 'sha256-...'; img-src *".
    std::string_view d = directives[i];
    while (!d.empty() && (d.back() == ' ' || d.back() == '\t')) d.remove_suffix(1);
    amended[i] = std::string(d) + " " + std::string(hashSource);
    is_amended[i] = true;
  }
  std::string out;
  out.reserve(policy.size() + hashSource.size() * targets.size() + 2);
  for (size_t i = 0; i < directives.size(); ++i) {
    if (i > 0) out.push_back(';');
    out.append(is_amended[i] ? std::string_view(amended[i]) : directives[i]);
  }
  return out;
}

}  // namespace bellwick::server
