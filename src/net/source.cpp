#include "net/source.h"

#include <algorithm>

namespace bellwick::net {

std::string SourceOf(const boost::asio::ip::address& a) {
  if (a.is_v6() && !a.to_v6().is_v4_mapped()) {
    boost::asio::ip::address_v6::bytes_type b = a.to_v6().to_bytes();
    std::fill(b.begin() + 8, b.end(), 0);
    return boost::asio::ip::address_v6(b).to_string() + "/64";
  }
  if (a.is_v6()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

std::string SourceOf(std::string_view remoteAddr) {
  std::string_view host = remoteAddr;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close != std::string_view::npos) host = host.substr(1, close - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  boost::system::error_code ec;
  boost::asio::ip::address a = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return std::string(remoteAddr);
  return SourceOf(a);
}

}  // namespace bellwick::net
