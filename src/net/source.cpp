/*
 * Turns peer addresses into the text a source is counted under, and works out which client a chain
 * of reverse proxies speaks for. Text goes through ParseAddress, which reads literals and resolves
 * no names, and mapped IPv4 addresses become plain IPv4 first, so both spellings of one peer count
 * and compare alike. TrustedProxies::Parse stores each entry as 16 bytes with a prefix length,
 * Contains compares bits against those, and ClientOf walks the header entries using both. The
 * views the list helpers return point into the caller's header text and must not outlive it.
 */
#include "net/source.h"

#include <algorithm>
#include <charconv>

#include "net/http.h"

namespace bellwick::net {

namespace asio = boost::asio;

namespace {

// The address with an IPv4 address mapped into IPv6 turned back into IPv4.
asio::ip::address Unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::array<uint8_t, 16> Bytes16(const asio::ip::address& a) {
  const asio::ip::address u = Unmapped(a);
  if (u.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, u.to_v4()).to_bytes();
  return u.to_v6().to_bytes();
}

// An address literal: "192.0.2.7", "2001:db8::1", "[2001:db8::1]"; with
// `withPort` also "192.0.2.7:80" and "[2001:db8::1]:80".
std::optional<asio::ip::address> ParseAddress(std::string_view text, bool withPort) {
  std::string_view host = text;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(withPort && rest.front() == ':')) return std::nullopt;
    host = host.substr(1, close - 1);
  } else if (withPort && std::count(host.begin(), host.end(), ':') == 1) {
    // Exactly one colon means IPv4 with a port; a bare IPv6 literal has at least two, so
    // "2001:db8::1" stays whole.
    host = host.substr(0, host.find(':'));
  }
  boost::system::error_code ec;
  // The error_code overload reports bad text, the empty text included, instead of throwing on what
  // a peer sent.
  asio::ip::address a = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return Unmapped(a);
}

// Splits each value at commas into trimmed, non-empty items, in order.
std::vector<std::string_view> ListItems(const std::vector<std::string_view>& values) {
  std::vector<std::string_view> out;
  for (std::string_view v : values) {
    for (;;) {
      const size_t comma = v.find(',');
      std::string_view item = TrimOWS(v.substr(0, comma));
      if (!item.empty()) out.push_back(item);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

// The "for=" value of one "Forwarded" element ("for=192.0.2.60;proto=http",
// "for=\"[2001:db8:cafe::17]:4711\""), unquoted; empty when it has none.
std::string_view ForwardedFor(std::string_view element) {
  for (;;) {
    const size_t semi = element.find(';');
    std::string_view pair = TrimOWS(element.substr(0, semi));
    if (pair.size() > 4 && (pair[0] == 'f' || pair[0] == 'F') &&
        (pair[1] == 'o' || pair[1] == 'O') && (pair[2] == 'r' || pair[2] == 'R') &&
        pair[3] == '=') {
      std::string_view v = pair.substr(4);
      // The size check keeps a lone quote from counting as both the opening and the closing one.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
    if (semi == std::string_view::npos) return {};
    element.remove_prefix(semi + 1);
  }
}

}  // namespace

std::string SourceOf(const asio::ip::address& a) {
  // Mapped addresses are kept out because their first eight bytes are zero: all IPv4 clients would
  // otherwise share the source "::/64".
  if (a.is_v6() && !a.to_v6().is_v4_mapped()) {
    asio::ip::address_v6::bytes_type b = a.to_v6().to_bytes();
    std::fill(b.begin() + 8, b.end(), 0);
    return asio::ip::address_v6(b).to_string() + "/64";
  }
  return Unmapped(a).to_string();
}

std::string SourceOf(std::string_view remoteAddr) {
  std::optional<asio::ip::address> a = ParseAddress(remoteAddr, /*withPort=*/true);
  if (!a) return std::string(remoteAddr);
  return SourceOf(*a);
}

std::string AddressText(const asio::ip::address& a) {
  const asio::ip::address u = Unmapped(a);
  return u.is_v6() ? "[" + u.to_string() + "]" : u.to_string();
}

rt::Result<TrustedProxies> TrustedProxies::Parse(std::string_view text) {
  TrustedProxies out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ',' || text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    size_t end = text.find_first_of(", \t", i);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view entry = text.substr(i, end - i);
    i = end;
    const rt::Error bad =
        rt::NewError("trusted proxies: invalid address or range \"" + std::string(entry) + "\"");
    const size_t slash = entry.find('/');
    std::optional<asio::ip::address> a = ParseAddress(entry.substr(0, slash), /*withPort=*/false);
    if (!a) return bad;
    const unsigned width = a->is_v4() ? 32 : 128;
    unsigned prefix = width;
    if (slash != std::string_view::npos) {
      const std::string_view digits = entry.substr(slash + 1);
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
      // The number must use up all the digits text, so "8x" fails, as do an empty or overflowing
      // number and a prefix wider than the family.
      if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() ||
          prefix > width)
        return bad;
    }
    Net n;
    n.bytes = Bytes16(*a);
    n.prefix = prefix + (128 - width);
    out.nets_.push_back(n);
  }
  return out;
}

bool TrustedProxies::Contains(const asio::ip::address& a) const {
  const std::array<uint8_t, 16> b = Bytes16(a);
  for (const Net& n : nets_) {
    unsigned left = n.prefix;
    bool match = true;
    for (size_t k = 0; k < 16 && left > 0 && match; ++k) {
      const unsigned bits = std::min(left, 8u);
      // The low byte keeps the top `bits` bits: for 3, 0xFF00 >> 3 is 0x1FE0, giving 0xE0. Both
      // sides are masked, so host bits left in an entry do not matter.
      const uint8_t mask = static_cast<uint8_t>(0xFF00u >> bits);
      match = (b[k] & mask) == (n.bytes[k] & mask);
      left -= bits;
    }
    if (match) return true;
  }
  return false;
}

std::optional<asio::ip::address> TrustedProxies::ClientOf(
    const asio::ip::address& peer, const std::vector<std::string_view>& xForwardedFor,
    const std::vector<std::string_view>& forwarded) const {
  if (nets_.empty() || !Contains(peer)) return std::nullopt;
  std::vector<std::string_view> hops = ListItems(xForwardedFor);
  if (hops.empty()) {
    // An element without "for=" still adds an empty hop, which stops the walk below instead of
    // being stepped over.
    for (std::string_view element : ListItems(forwarded)) hops.push_back(ForwardedFor(element));
  }
  for (size_t k = hops.size(); k-- > 0;) {
    std::optional<asio::ip::address> a = ParseAddress(hops[k], /*withPort=*/true);
    if (!a) return std::nullopt;
    if (!Contains(*a) || k == 0) return a;
  }
  return std::nullopt;
}

}  // namespace bellwick::net
