// Fuzz target of the outbound URL rule. Promises: an accepted URL is http or
// https with a host and no user information, its host is no blocked address
// literal (the loose numeric forms such as "2130706433" are host names
// here, refused when the connection is made), and the rule answers the same
// for the text of the URL it accepted.
#include <boost/asio/ip/address.hpp>
#include <boost/url/url.hpp>

#include "fuzz/fuzz_target.h"
#include "outbound/outbound.h"

namespace outbound = bellwick::outbound;
namespace fuzz = bellwick::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = outbound::validateOutboundHTTPURL(text);
  if (!url) {
    fuzz::Require(outbound::isSafeOutboundBlockedError(url.error()), "a refusal is the URL rule's");
    return 0;
  }
  fuzz::Require(url->scheme() == "http" || url->scheme() == "https",
                "an accepted URL is http or https");
  fuzz::Require(!url->host().empty() && !url->has_userinfo(),
                "an accepted URL has a host and no user");

  std::string host = url->host();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(host, ec);
  if (!ec)
    fuzz::Require(!outbound::isBlockedOutboundIP(ip), "an accepted URL names no blocked address");
  fuzz::Require(outbound::validateOutboundHTTPURL(url->buffer()).ok(),
                "an accepted URL is accepted again");
  return 0;
}

std::vector<std::string> bellwick::fuzz::Seeds() {
  return {
      "https://example.com/a.png",
      " http://example.com:8080/x?y#z ",
      "http://127.0.0.1/",
      "http://[::1]:80/",
      "http://[::ffff:10.0.0.1]/",
      "http://0x7f.1/",
      "http://2130706433/",
      "http://017700000001/",
      "http://user:pw@example.com/",
      "ftp://example.com/",
      "http:///path",
      "http://169.254.169.254/latest",
      "http://[fe80::1%25eth0]/",
      "HTTP://EXAMPLE.com",
      "http://100.64.0.1/",
  };
}
