// The source a peer's connections count under, for bounds that one source
// must not spend for the others (the HTTP server's per-source share of its
// connection cap, the WebSocket endpoints' pre-hello places).
//
//   std::string src = net::SourceOf(req.RemoteAddr());   // "192.0.2.7", "2001:db8:1:2::/64"
//
// An IPv4 address is a source of its own; an IPv6 address counts under its
// /64 network, one host's usual share of addresses (an IPv4 address mapped
// into IPv6 is the IPv4 address). A text that does not parse as "ip:port"
// or "[ipv6]:port" is its own source.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>

namespace bellwick::net {

// The source of an address.
std::string SourceOf(const boost::asio::ip::address& a);
// The source of a remote address as Request::RemoteAddr gives it ("ip:port",
// "[ipv6]:port"); the text itself when it does not parse.
std::string SourceOf(std::string_view remoteAddr);

}  // namespace bellwick::net
