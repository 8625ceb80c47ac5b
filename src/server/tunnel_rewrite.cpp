#include "server/tunnel_rewrite.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "handler/http.h"
#include "server/internal/css_scanner.h"
#include "server/internal/html_tokenizer.h"
#include "server/tunnel_url.h"

namespace bellwick::server {

namespace {

using internal::CSSScanner;
using internal::CSSToken;
using internal::CSSTokenKind;
using internal::HTMLAttribute;
using internal::HTMLTokenizer;
using internal::HTMLTokenKind;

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

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string LowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool IsCSSSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

// RFC 7230 token characters.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Strict UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* end = p + s.size();
  while (p < end) {
    // Eight ASCII bytes at a time.
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      p += 8;
    }
    if (p == end) break;
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      n = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      n = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) < n || p[1] < lo || p[1] > hi) return false;
    for (size_t k = 2; k < n; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
    }
    p += n;
  }
  return true;
}

// The per-body view of one tunnel: its prefix and its parsed target.
class Rewriter {
 public:
  Rewriter(std::string_view slug, std::string_view targetURL) {
    const std::string_view trimmed = TrimTunnelSpace(slug);
    if (trimmed.empty()) return;
    prefix_ = "/t/";
    prefix_.append(trimmed);
    rt::Result<TunnelURL> target = tunnelRewrite{.slug = slug, .targetURL = targetURL}.parseTarget();
    if (target && !target->host.empty()) {
      target_has_host_ = true;
      target_ = std::move(*target);
    }
  }

  bool Active() const { return !prefix_.empty(); }
  const std::string& Prefix() const { return prefix_; }

  // The URL rule; none when the value stays as it came.
  std::optional<std::string> URL(std::string_view value) const {
    if (!Active()) return std::nullopt;
    const std::string_view v = TrimTunnelSpace(value);
    if (v.empty() || v.front() == '#') return std::nullopt;
    if (v.size() >= 2 && v[0] == '/' && v[1] == '/') return std::nullopt;
    // Relative references ("img/a.png", "../x", "?page=2") never change:
    // only a scheme or a leading "/" can lead out of the tunnel.
    if (v.front() != '/' && !HasScheme(v)) return std::nullopt;
    std::optional<TunnelURL> u = parseTunnelURLReference(v);
    if (!u) return std::nullopt;
    std::string path;
    if (!u->scheme.empty()) {
      if (!target_has_host_ || !net::EqualFold(u->scheme, target_.scheme) || !net::EqualFold(u->host, target_.host)) {
        return std::nullopt;
      }
      path = stripTunnelTargetBasePath(u->path, target_.path);
    } else {
      if (v.size() >= prefix_.size() && v.compare(0, prefix_.size(), prefix_) == 0 &&
          (v.size() == prefix_.size() || v[prefix_.size()] == '/')) {
        return std::nullopt;  // inside the tunnel already
      }
      path = target_has_host_ ? stripTunnelTargetBasePath(u->path, target_.path) : std::move(u->path);
    }
    std::string out = prefix_;
    if (path.empty()) {
      out.push_back('/');
    } else {
      out.append(path);
    }
    return appendTunnelURLQueryAndFragment(std::move(out), &*u);
  }

  // One url() token; none when it stays as it came.
  std::optional<std::string> CSSURLToken(std::string_view token) const {
    const size_t open = token.find('(');
    const size_t close = token.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    const std::string_view inner = token.substr(open + 1, close - open - 1);
    size_t lead = 0;
    while (lead < inner.size() && IsCSSSpace(inner[lead])) ++lead;
    size_t trail = inner.size();
    while (trail > lead && IsCSSSpace(inner[trail - 1])) --trail;
    std::string_view value = inner.substr(lead, trail - lead);
    if (value.empty()) return std::nullopt;
    char quote = 0;
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      quote = value.front();
      value = value.substr(1, value.size() - 2);
    }
    std::optional<std::string> mapped = URL(value);
    if (!mapped) return std::nullopt;
    if (quote == 0 && !FitsUnquoted(*mapped)) quote = '"';
    std::string out;
    out.reserve(token.size() + mapped->size() + 2);
    out.append(token.substr(0, open + 1));
    out.append(inner.substr(0, lead));
    if (quote != 0) out.push_back(quote);
    out.append(*mapped);
    if (quote != 0) out.push_back(quote);
    out.append(inner.substr(trail));
    out.append(token.substr(close));
    return out;
  }

  // Appends the rewritten style sheet to `out` and returns true when a URL
  // changed; leaves `out` alone otherwise.
  bool CSS(std::string_view in, std::string& out) const {
    if (!Active() || in.find('(') == std::string_view::npos) return false;
    CSSScanner scan(in);
    CSSToken t;
    size_t copied = 0;
    bool changed = false;
    while (scan.Next(t)) {
      if (t.kind != CSSTokenKind::kURL) continue;
      std::optional<std::string> token = CSSURLToken(in.substr(t.begin, t.end - t.begin));
      if (!token) continue;
      if (!changed) {
        out.reserve(out.size() + in.size() + in.size() / 8);
        changed = true;
      }
      out.append(in.substr(copied, t.begin - copied));
      out.append(*token);
      copied = t.end;
    }
    if (changed) out.append(in.substr(copied));
    return changed;
  }

  // The whole page, shim included, appended to `out`.
  void HTML(std::string_view in, std::string& out) {
    const std::string script = ShimScript();
    std::string shim;
    shim.reserve(kShimOpen.size() + script.size() + kShimClose.size());
    shim.append(kShimOpen).append(script).append(kShimClose);
    out.reserve(out.size() + in.size() + shim.size() + in.size() / 8);
    const size_t start = out.size();

    bool injected = false;
    bool preamble = true;        // nothing but white space and comments so far
    size_t fallback_at = start;  // where the shim goes when no head or script comes
    HTMLTokenizer z(in);
    while (z.Next()) {
      const HTMLTokenKind kind = z.Kind();
      if (kind != HTMLTokenKind::kStartTag && kind != HTMLTokenKind::kSelfClosingTag) {
        out.append(z.Raw());
        if (preamble) {
          if (kind == HTMLTokenKind::kDoctype) {
            fallback_at = out.size();
            preamble = false;
          } else if (kind != HTMLTokenKind::kComment && !(kind == HTMLTokenKind::kText && Blank(z.Raw(), z.Begin()))) {
            preamble = false;
          }
        }
        continue;
      }
      preamble = false;
      if (!injected && z.TagNameIs("script")) {
        out.append(shim);
        injected = true;
      }
      if (RewriteAttributes(z)) {
        WriteTag(z, out);
      } else {
        out.append(z.Raw());
      }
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
    if (!config.empty() && config.back() == '\n') config.pop_back();
    std::string out;
    out.reserve(kShimHead.size() + config.size() + 2);
    out.append(kShimHead).append(config).append(");");
    return out;
  }

 private:
  // A scheme ("x:" with letters, digits, "+", "-", "." after a letter)
  // before any "/", "?" or "#".
  static bool HasScheme(std::string_view v) {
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
    for (char c : v) {
      const auto b = static_cast<unsigned char>(c);
      if (IsCSSSpace(c) || c == '"' || c == '\'' || c == '(' || c == ')' || c == '\\' || b <= 0x08 || b == 0x0B ||
          (b >= 0x0E && b <= 0x1F) || b == 0x7F) {
        return false;
      }
    }
    return true;
  }

  // HTML white space, and a byte order mark at the very start of the page.
  static bool Blank(std::string_view text, size_t offset) {
    if (offset == 0 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    for (char c : text) {
      if (!internal::IsHTMLSpace(c)) return false;
    }
    return true;
  }

  static bool IsURLAttribute(const HTMLAttribute& a) {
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
    const std::string_view raw = a.raw_value;
    if (raw.find('&') == std::string_view::npos && raw.find('\0') == std::string_view::npos) return raw;
    scratch.clear();
    internal::AppendHTMLAttributeValue(raw, scratch);
    return scratch;
  }

  // Fills new_values_ for the tag's attributes; true when one changed.
  bool RewriteAttributes(const HTMLTokenizer& z) {
    const std::vector<HTMLAttribute>& attrs = z.Attributes();
    bool changed = false;
    for (size_t i = 0; i < attrs.size(); ++i) {
      const HTMLAttribute& a = attrs[i];
      std::optional<std::string> value;
      if (IsURLAttribute(a)) {
        value = URL(ValueOf(a, scratch_));
      } else if (a.raw_name.size() == 5 && a.NameIs("style")) {
        std::string css;
        if (CSS(ValueOf(a, scratch_), css)) value = std::move(css);
      }
      if (!value) continue;
      if (!changed) {
        new_values_.assign(attrs.size(), std::nullopt);
        changed = true;
      }
      new_values_[i] = std::move(value);
    }
    return changed;
  }

  // "<" name, then ` name="value"` per attribute with the value escaped, then ">" or "/>".
  void WriteTag(const HTMLTokenizer& z, std::string& out) {
    out.push_back('<');
    out.append(z.TagName());
    const std::vector<HTMLAttribute>& attrs = z.Attributes();
    for (size_t i = 0; i < attrs.size(); ++i) {
      out.push_back(' ');
      out.append(attrs[i].Name());
      out.append("=\"");
      AppendEscaped(new_values_[i] ? std::string_view(*new_values_[i]) : ValueOf(attrs[i], scratch_), out);
      out.push_back('"');
    }
    out.append(z.Kind() == HTMLTokenKind::kSelfClosingTag ? "/>" : ">");
  }

  static void AppendEscaped(std::string_view v, std::string& out) {
    size_t from = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      std::string_view ref;
      switch (v[i]) {
        case '&':
          ref = "&amp;";
          break;
        case '\'':
          ref = "&#39;";
          break;
        case '<':
          ref = "&lt;";
          break;
        case '>':
          ref = "&gt;";
          break;
        case '"':
          ref = "&#34;";
          break;
        case '\r':
          ref = "&#13;";
          break;
        default:
          continue;
      }
      out.append(v.substr(from, i - from));
      out.append(ref);
      from = i + 1;
    }
    out.append(v.substr(from));
  }

  std::string prefix_;
  bool target_has_host_ = false;
  TunnelURL target_;
  std::vector<std::optional<std::string>> new_values_;
  std::string scratch_;
};

// The directive's name: its first word, lower-cased.
std::string DirectiveName(std::string_view d) {
  size_t b = 0;
  while (b < d.size() && (d[b] == ' ' || d[b] == '\t')) ++b;
  size_t e = b;
  while (e < d.size() && d[e] != ' ' && d[e] != '\t') ++e;
  return LowerCopy(d.substr(b, e - b));
}

}  // namespace

TunnelRewriteKind tunnelResponseRewriteKindFor(std::string_view method, int status, const net::Header& headers) {
  if (net::EqualFold(TrimTunnelSpace(method), "HEAD")) return TunnelRewriteKind::kNone;
  if (status < 200 || status == 204 || status == 304) return TunnelRewriteKind::kNone;
  // A range is a piece of a page: rewritten, it would no longer fit its
  // offsets, and the shim would land in the middle of the page.
  if (status == 206 || headers.Has("Content-Range")) return TunnelRewriteKind::kNone;
  for (std::string_view v : headers.Values("Content-Encoding")) {
    if (!TrimTunnelSpace(v).empty()) return TunnelRewriteKind::kNone;
  }
  const std::string_view type = TrimTunnelSpace(headers.Get("Content-Type"));
  std::string_view media = TrimTunnelSpace(type.substr(0, type.find(';')));
  const size_t slash = media.find('/');
  if (slash == std::string_view::npos || !IsToken(media.substr(0, slash)) || !IsToken(media.substr(slash + 1))) {
    media = type;
  }
  const std::string lower = LowerCopy(media);
  if (lower == "text/html" || lower == "application/xhtml+xml") return TunnelRewriteKind::kHTML;
  if (lower == "text/css") return TunnelRewriteKind::kCSS;
  return TunnelRewriteKind::kNone;
}

TunnelRewriteResult rewriteTunnelResponseBody(std::string body, std::string_view slug, std::string_view targetURL,
                                              TunnelRewriteKind kind) {
  Rewriter rw(slug, targetURL);
  if (body.empty() || kind == TunnelRewriteKind::kNone || !rw.Active() || !ValidUTF8(body)) {
    return {std::move(body), false};
  }
  std::string out;
  if (kind == TunnelRewriteKind::kHTML) {
    rw.HTML(body, out);
  } else if (!rw.CSS(body, out)) {
    return {std::move(body), false};
  }
  if (out == body) return {std::move(body), false};
  return {std::move(out), true};
}

std::string rewriteTunnelHTMLBody(std::string_view text, std::string_view slug, std::string_view targetURL) {
  Rewriter rw(slug, targetURL);
  if (!rw.Active()) return std::string(text);
  std::string out;
  rw.HTML(text, out);
  return out;
}

std::string rewriteTunnelCSSBody(std::string_view text, std::string_view slug, std::string_view targetURL) {
  std::string out;
  if (!Rewriter(slug, targetURL).CSS(text, out)) return std::string(text);
  return out;
}

TunnelRewriteResult rewriteTunnelCSSURLToken(std::string_view token, std::string_view slug,
                                             std::string_view targetURL) {
  std::optional<std::string> out = Rewriter(slug, targetURL).CSSURLToken(token);
  if (!out) return {std::string(token), false};
  return {std::move(*out), true};
}

std::string rewriteTunnelBodyURL(std::string_view value, std::string_view slug, std::string_view targetURL) {
  std::optional<std::string> out = Rewriter(slug, targetURL).URL(value);
  return out ? std::move(*out) : std::string(value);
}

std::string tunnelShimScriptBody(std::string_view slug, std::string_view targetURL) {
  return Rewriter(slug, targetURL).ShimScript();
}

std::string tunnelScriptHashSource(std::string_view script) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned len = 0;
  if (EVP_Digest(script.data(), script.size(), md.data(), &len, EVP_sha256(), nullptr) != 1) return {};
  std::string b64(4 * ((len + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), md.data(), static_cast<int>(len));
  b64.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return "'sha256-" + b64 + "'";
}

void amendTunnelCSP(net::Header& headers, std::string_view script) {
  static constexpr std::string_view kName = "Content-Security-Policy";
  if (!headers.Has(kName) || TrimTunnelSpace(script).empty()) return;
  const std::string hash = tunnelScriptHashSource(script);
  std::vector<std::string> policies;
  for (std::string_view v : headers.Values(kName)) policies.emplace_back(v);
  headers.Del(kName);
  for (const std::string& p : policies) headers.Add(kName, amendTunnelCSPPolicy(p, hash));
}

std::string amendTunnelCSPPolicy(std::string_view policy, std::string_view hashSource) {
  std::vector<std::string_view> directives;
  for (size_t from = 0;;) {
    const size_t semi = policy.find(';', from);
    directives.push_back(policy.substr(from, semi == std::string_view::npos ? std::string_view::npos : semi - from));
    if (semi == std::string_view::npos) break;
    from = semi + 1;
  }
  std::vector<size_t> targets;
  size_t last_default = directives.size();
  for (size_t i = 0; i < directives.size(); ++i) {
    const std::string name = DirectiveName(directives[i]);
    if (name == "script-src" || name == "script-src-elem") targets.push_back(i);
    if (name == "default-src") last_default = i;
  }
  if (targets.empty()) {
    if (last_default == directives.size()) return std::string(policy);
    targets.push_back(last_default);
  }
  std::vector<std::string> amended(directives.size());
  std::vector<bool> is_amended(directives.size(), false);
  for (size_t i : targets) {
    const std::string lower = LowerCopy(directives[i]);
    if (lower.find("'unsafe-inline'") != std::string::npos && lower.find("'sha") == std::string::npos &&
        lower.find("'nonce-") == std::string::npos) {
      continue;
    }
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
