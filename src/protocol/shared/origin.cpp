/*
 * Judges the Origin header of a handshake and reads tunnel labels out of host names. OriginAllowed
 * parses the header as a URL, reduces it and the request's own scheme and Host to two Origin
 * values, and accepts when they match or both hosts are loopback. The tunnel functions go through
 * NameOf, which shares SplitHostPort with that rule but drops the port. No state is kept between
 * calls.
 */
#include "protocol/shared/origin.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cstring>

#include "rt/text.h"

namespace bellwick::shared {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The size test must come first: this form of std::equal reads as many characters from b as a
  // has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The scheme of the request as its client saw it: the first entry of
// "X-Forwarded-Proto", else the transport's. Empty when it is neither "http"
// nor "https".
std::string RequestScheme(const OriginRequest& req) {
  std::string_view proto = rt::TrimSpace(req.forwarded_proto);
  std::string scheme;
  if (proto.empty()) {
    scheme = req.tls ? "https" : "http";
  } else {
    // "https, http" yields "https". A header that starts with a comma has an empty first entry and
    // ends with no scheme, not with the transport's.
    scheme = Lower(rt::TrimSpace(proto.substr(0, proto.find(','))));
  }
  if (scheme != "http" && scheme != "https") return {};
  return scheme;
}

struct Origin {
  std::string scheme;  // lower case
  std::string host;
  std::string port;  // explicit or the scheme's default
};

bool SameOrigin(const Origin& a, const Origin& b) {
  return EqualFold(rt::TrimSpace(a.scheme), rt::TrimSpace(b.scheme)) && EqualFold(a.host, b.host) &&
         a.port == b.port;
}

}  // namespace

namespace origin_internal {

HostPort SplitHostPort(std::string_view hp) {
  std::string_view host = hp;
  std::string_view port;
  const size_t colon = hp.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view digits = hp.substr(colon + 1);
    // all_of is true for an empty range, so "example.com:" loses its colon and gets no port. In
    // "[::1]" the text after the last colon is "1]", not all digits, so the address stays whole
    // until its brackets go below.
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      host = hp.substr(0, colon);
      port = digits;
    }
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {std::string(rt::TrimSpace(host)), std::string(rt::TrimSpace(port))};
}

std::string_view DefaultPort(std::string_view scheme) {
  if (scheme == "ws" || scheme == "http") return "80";
  if (scheme == "wss" || scheme == "https") return "443";
  return {};
}

bool IsLoopbackHost(std::string_view raw) {
  std::string host = Lower(rt::TrimSpace(raw));
  const size_t first = host.find_first_not_of("[]");
  if (first == std::string::npos) return false;
  host = host.substr(first, host.find_last_not_of("[]") - first + 1);
  if (host == "localhost") return true;
  unsigned char v4[4];
  // inet_pton takes only a full dotted quad, so a short form such as "127.1" is not loopback here.
  if (inet_pton(AF_INET, host.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, host.c_str(), v6) != 1) return false;
  static constexpr std::array<unsigned char, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                           0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(v6, kLoopback.data(), 16) == 0) return true;
  // ::ffff:a.b.c.d
  static constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(v6, kMapped.data(), 12) == 0 && v6[12] == 127;
}

}  // namespace origin_internal

bool OriginAllowed(const OriginRequest& req) {
  using origin_internal::DefaultPort;
  using origin_internal::HostPort;
  using origin_internal::IsLoopbackHost;
  using origin_internal::SplitHostPort;

  const std::string_view raw = rt::TrimSpace(req.origin);
  // Comes before any look at scheme or Host, so a request without an Origin passes even when those
  // are unusable.
  if (raw.empty()) return true;

  auto url = boost::urls::parse_uri(raw);
  if (!url || url->scheme().empty() || !url->has_authority()) return false;
  // An origin is a scheme and an authority, nothing more. Boost.URL reads
  // "http://127.0.0.1.evil.test" as the host "127.0.0.1" followed by the
  // path ".evil.test": only an origin that ends with its host and port is
  // judged by that host.
  if (!url->encoded_path().empty() || url->has_query() || url->has_fragment() ||
      url->has_userinfo()) {
    return false;
  }
  const std::string_view authority_host = url->encoded_host_and_port();
  if (authority_host.empty()) return false;

  Origin origin;
  origin.scheme = Lower(url->scheme());
  HostPort oh = SplitHostPort(authority_host);
  origin.host = std::move(oh.host);
  origin.port = oh.port.empty() ? std::string(DefaultPort(origin.scheme)) : std::move(oh.port);

  Origin self;
  self.scheme = RequestScheme(req);
  // Stands ahead of the loopback exception, so a forwarded "wss" refuses even a localhost origin.
  if (self.scheme.empty()) return false;
  const std::string_view req_host = rt::TrimSpace(req.host);
  if (req_host.empty()) return false;
  HostPort sh = SplitHostPort(req_host);
  self.host = std::move(sh.host);
  self.port = sh.port.empty() ? std::string(DefaultPort(self.scheme)) : std::move(sh.port);

  if (SameOrigin(origin, self)) return true;
  return !origin.host.empty() && !self.host.empty() && IsLoopbackHost(origin.host) &&
         IsLoopbackHost(self.host);
}

namespace {

// The host of host[:port], lower case, without a trailing dot.
std::string NameOf(std::string_view host_port) {
  // Splitting before the dots are removed lets "abc.t.example.com.:8443" end as
  // "abc.t.example.com".
  std::string host = Lower(origin_internal::SplitHostPort(rt::TrimSpace(host_port)).host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

}  // namespace

std::optional<std::string> TunnelHostLabel(std::string_view host, std::string_view tunnel_host) {
  if (tunnel_host.empty()) return std::nullopt;
  const std::string name = NameOf(host);
  // The leading dot ties the match to a label boundary: "abc.evilt.example.com" does not end in
  // ".t.example.com". tunnel_host is only lower-cased, so it must come without a port or trailing
  // dot.
  const std::string suffix = "." + Lower(tunnel_host);
  // The <= demands at least one character of label and keeps the subtraction from wrapping.
  if (name.size() <= suffix.size() ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::nullopt;
  }
  std::string label = name.substr(0, name.size() - suffix.size());
  if (label.find('.') != std::string::npos) return std::nullopt;
  return label;
}

bool OriginIsTunnelHost(std::string_view origin, std::string_view tunnel_host) {
  if (tunnel_host.empty()) return false;
  // Unlike in OriginAllowed, an empty Origin gives false, since it does not parse. Scheme and port
  // play no part.
  auto url = boost::urls::parse_uri(rt::TrimSpace(origin));
  if (!url || !url->has_authority()) return false;
  const std::string name = NameOf(url->encoded_host_and_port());
  const std::string host = Lower(tunnel_host);
  // For "evilt.example.com" the character before the matched "t.example.com" is "l", so the name
  // is refused. The size test keeps that index in range.
  return name == host || (name.size() > host.size() &&
                          name.compare(name.size() - host.size(), host.size(), host) == 0 &&
                          name[name.size() - host.size() - 1] == '.');
}

}  // namespace bellwick::shared
