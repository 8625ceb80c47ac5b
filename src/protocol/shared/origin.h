// The origin rule of the three WebSocket endpoints: which "Origin" headers a
// handshake may carry.
//
//   shared::OriginRequest r{.origin = req["Origin"], .forwarded_proto = req["X-Forwarded-Proto"],
//                           .host = req["Host"], .tls = conn_is_tls};
//   if (!shared::OriginAllowed(r)) ...   // the upgrade answers 403
//
// Allowed are: no Origin at all (agents and other non-browser clients send
// none), an Origin of the same scheme, host and port as the request itself
// (the scheme taken from "X-Forwarded-Proto" behind a proxy), and an Origin
// whose host is a loopback host when the request's host is one too (any
// ports, any schemes). Everything else, the text "null" of sandboxed pages
// and an Origin with anything after its host and port (a path, a query, a
// fragment) included, is refused. Pure: reads only its argument.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bellwick::shared {

// What the rule reads of a handshake request.
struct OriginRequest {
  std::string_view origin;           // the "Origin" header ("" when absent)
  std::string_view forwarded_proto;  // the "X-Forwarded-Proto" header ("" when absent)
  std::string_view host;             // the request's Host
  bool tls = false;                  // the request arrived over TLS
};

bool OriginAllowed(const OriginRequest& req);

// Tunnels served on names of their own: with the tunnel host
// "t.example.com", "<label>.t.example.com" (any port, any letter case) is
// the tunnel with that host label. The label, lower case, when `host` (a
// Host header's host[:port]) is such a name; none otherwise or when
// `tunnel_host` is empty.
std::optional<std::string> TunnelHostLabel(std::string_view host, std::string_view tunnel_host);
// Whether the Origin header's host is the tunnel host or a name under it
// (false when `tunnel_host` is empty).
bool OriginIsTunnelHost(std::string_view origin, std::string_view tunnel_host);

// The pieces of the rule, exposed for the endpoints' own tests.
namespace origin_internal {

// Host name and port of a URL's host[:port] text: the port is the text after
// the last colon when it is empty or all digits; the brackets of an IPv6
// literal are removed; both trimmed.
struct HostPort {
  std::string host;
  std::string port;
};
HostPort SplitHostPort(std::string_view host_and_port);

// "80" for "ws" and "http", "443" for "wss" and "https", "" otherwise.
std::string_view DefaultPort(std::string_view scheme);

// "localhost" or an address in 127.0.0.0/8 or ::1 (an IPv4-mapped IPv6
// loopback address counts), after trimming, lower-casing and stripping
// surrounding brackets.
bool IsLoopbackHost(std::string_view host);

}  // namespace origin_internal
}  // namespace bellwick::shared
