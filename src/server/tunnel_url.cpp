#include "server/tunnel_url.h"

#include <algorithm>
#include <array>
#include <vector>

#include "rt/text.h"
#include "server/internal/ascii.h"

namespace bellwick::server {

namespace {

using internal::IsAlpha;
using internal::IsDigit;

// Bytes that a browser percent-encodes in a path or a fragment.
constexpr auto kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 256; ++b) {
    t[b] = b <= 0x20 || b >= 0x7F || b == '"' || b == '<' || b == '>' || b == '`' || b == '{' ||
           b == '}';
  }
  return t;
}();

// Bytes a host (a name, an IPv4 address or a bracketed IPv6 address) never holds.
constexpr auto kBadHostByte = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b <= 0x20; ++b) t[b] = true;
  for (char c : std::string_view("\"<>\\^`{|}")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool ValidHost(std::string_view host) {
  for (char c : host) {
    if (kBadHostByte[static_cast<unsigned char>(c)]) return false;
  }
  size_t port_colon = std::string_view::npos;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return false;
      port_colon = close + 1;
    }
  } else {
    port_colon = host.rfind(':');
  }
  if (port_colon == std::string_view::npos) return true;
  for (char c : host.substr(port_colon + 1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

}  // namespace

void appendTunnelEscapedURLPart(std::string_view part, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t from = 0;
  for (size_t i = 0; i < part.size(); ++i) {
    const auto b = static_cast<unsigned char>(part[i]);
    if (!kNeedsEscape[b]) continue;
    out.append(part.substr(from, i - from));
    const char esc[3] = {'%', kHex[b >> 4], kHex[b & 0x0F]};
    out.append(esc, 3);
    from = i + 1;
  }
  out.append(part.substr(from));
}

std::optional<TunnelURLParts> splitTunnelURLReference(std::string_view ref) {
  for (char c : ref) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return std::nullopt;
  }
  TunnelURLParts u;
  std::string_view rest = ref;
  // A scheme: a letter, then letters, digits, "+", "-", ".", then ":".
  if (!rest.empty() && rest.front() == ':') return std::nullopt;
  if (!rest.empty() && IsAlpha(rest.front())) {
    size_t i = 1;
    while (i < rest.size() && (IsAlpha(rest[i]) || IsDigit(rest[i]) || rest[i] == '+' ||
                               rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    if (i < rest.size() && rest[i] == ':') {
      u.scheme = rest.substr(0, i);
      rest.remove_prefix(i + 1);
    }
  }
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  const size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    u.raw_query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    u.has_authority = true;
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    const size_t at = authority.rfind('@');
    u.host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (!ValidHost(u.host)) return std::nullopt;
  }
  u.path = rest;
  return u;
}

std::optional<TunnelURL> parseTunnelURLReference(std::string_view ref) {
  std::optional<TunnelURLParts> parts = splitTunnelURLReference(ref);
  if (!parts) return std::nullopt;
  TunnelURL u;
  u.scheme = std::string(parts->scheme);
  u.has_authority = parts->has_authority;
  u.host = std::string(parts->host);
  appendTunnelEscapedURLPart(parts->path, u.path);
  u.raw_query = std::string(parts->raw_query);
  appendTunnelEscapedURLPart(parts->fragment, u.fragment);
  return u;
}

std::string normalizeTunnelPath(std::string_view path) {
  path = rt::TrimASCIISpace(path);
  if (path.empty()) return "/";
  if (path.front() == '/') return std::string(path);
  std::string out = "/";
  out.append(path);
  return out;
}

namespace {

// "." or ".." as a browser reads a segment: "%2e" in either case is a dot.
int DotSegment(std::string_view seg) {
  int dots = 0;
  while (!seg.empty()) {
    if (seg.front() == '.') {
      seg.remove_prefix(1);
    } else if (seg.size() >= 3 && seg[0] == '%' && seg[1] == '2' &&
               (seg[2] == 'e' || seg[2] == 'E')) {
      seg.remove_prefix(3);
    } else {
      return 0;
    }
    if (++dots > 2) return 0;
  }
  return dots;
}

}  // namespace

std::string removeTunnelDotSegments(std::string_view raw) {
  // A browser reads "\\" in an http(s) path as "/".
  std::string slashed(raw);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const std::string_view path = slashed;
  std::vector<std::string_view> kept;
  bool slash_end = false;  // the last segment was a dot segment or empty
  size_t at = path.empty() || path.front() != '/' ? 0 : 1;
  for (;;) {
    const size_t end = path.find('/', at);
    const std::string_view seg =
        path.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    const int dots = DotSegment(seg);
    if (dots == 2 && !kept.empty()) kept.pop_back();
    if (dots == 0) kept.push_back(seg);
    slash_end = dots != 0;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  std::string out;
  for (std::string_view seg : kept) {
    out.push_back('/');
    out.append(seg);
  }
  if (slash_end || out.empty()) out.push_back('/');
  return out;
}

std::string_view stripNormalizedTunnelBasePath(std::string_view path, std::string_view base) {
  if (base == "/") return path;
  if (path == base) return "/";
  std::string_view trimmed = base;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (path.size() > trimmed.size() && path.substr(0, trimmed.size()) == trimmed &&
      path[trimmed.size()] == '/') {
    path.remove_prefix(trimmed.size());
  }
  return path;
}

std::string stripTunnelTargetBasePath(std::string_view path, std::string_view base) {
  return std::string(
      stripNormalizedTunnelBasePath(normalizeTunnelPath(path), normalizeTunnelPath(base)));
}

std::string appendTunnelURLQueryAndFragment(std::string text, const TunnelURL* url) {
  if (url == nullptr) return text;
  if (!url->raw_query.empty()) {
    text.push_back('?');
    text.append(url->raw_query);
  }
  if (!url->fragment.empty()) {
    text.push_back('#');
    text.append(url->fragment);
  }
  return text;
}

rt::Result<TunnelURL> tunnelRewrite::parseTarget() const {
  std::optional<TunnelURL> u = parseTunnelURLReference(rt::TrimASCIISpace(targetURL));
  if (!u) return rt::NewError("invalid tunnel target URL");
  return std::move(*u);
}

}  // namespace bellwick::server
