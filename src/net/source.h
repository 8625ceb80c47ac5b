// The source a peer's connections count under, for bounds that one source
// must not spend for the others (the HTTP server's per-source share of its
// connection cap, the WebSocket endpoints' pre-hello places), and the
// reverse proxies whose word on the client's address is taken.
//
//   std::string src = net::SourceOf(req.RemoteAddr());   // "192.0.2.7", "2001:db8:1:2::/64"
//
//   rt::Result<net::TrustedProxies> t = net::TrustedProxies::Parse("127.0.0.1, 10.0.0.0/8,
//   fd00::/8");
//   // A request from a trusted peer names its client: the rightmost entry of
//   // "X-Forwarded-For" (or else of the "for=" items of "Forwarded") that is
//   // not itself a trusted proxy.
//   std::optional<asio::ip::address> client = t->ClientOf(peer,
//   req.HeaderValues("X-Forwarded-For"),
//                                                          req.HeaderValues("Forwarded"));
//
// An IPv4 address is a source of its own; an IPv6 address counts under its
// /64 network, one host's usual share of addresses (an IPv4 address mapped
// into IPv6 is the IPv4 address). A text that does not parse as "ip:port",
// "[ipv6]:port", "[ipv6]" or a bare address is its own source.
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"

namespace bellwick::net {

// The source of an address.
std::string SourceOf(const boost::asio::ip::address& a);
// The source of a remote address as Request::RemoteAddr gives it ("ip:port",
// "[ipv6]:port", or a client address a trusted proxy named: "ip", "[ipv6]");
// the text itself when it does not parse.
std::string SourceOf(std::string_view remoteAddr);

// How Request::RemoteAddr shows an address without a port: "192.0.2.7",
// "[2001:db8::1]" (an IPv4 address mapped into IPv6 as the IPv4 address).
std::string AddressText(const boost::asio::ip::address& a);

// The reverse proxies whose forwarding headers name the client. Empty: none
// is trusted, and every peer is taken for what its socket says.
class TrustedProxies {
 public:
  TrustedProxies() = default;
  // Addresses ("127.0.0.1", "::1") and CIDR ranges ("10.0.0.0/8",
  // "fd00::/8"), separated by commas or blanks; the empty text trusts none.
  // Error: "trusted proxies: invalid address or range \"<entry>\"".
  static rt::Result<TrustedProxies> Parse(std::string_view text);

  bool empty() const { return nets_.empty(); }
  bool Contains(const boost::asio::ip::address& a) const;

  // The client a request from `peer` names, when `peer` is trusted: of the
  // "X-Forwarded-For" fields (all read as one list, in order), or when
  // there are none of the "for=" items of the "Forwarded" fields, the
  // rightmost entry that is not a trusted proxy itself (every entry trusted:
  // the leftmost). Each proxy appends the address it got the request from,
  // so entries to the left of the last untrusted one may be forged and are
  // never looked at. Nothing when `peer` is not trusted, when no such header
  // is there, or when the entry found is no address ("unknown", an
  // obfuscated name): the request is then taken as the peer's own.
  std::optional<boost::asio::ip::address> ClientOf(
      const boost::asio::ip::address& peer, const std::vector<std::string_view>& xForwardedFor,
      const std::vector<std::string_view>& forwarded) const;

 private:
  // Addresses as 16 bytes (IPv4 mapped into IPv6) and a prefix length over them.
  struct Net {
    std::array<uint8_t, 16> bytes{};
    unsigned prefix = 0;
  };
  std::vector<Net> nets_;
};

}  // namespace bellwick::net
