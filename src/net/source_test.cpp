#include "net/source.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace bellwick::net {
namespace {

TEST(SourceOf, AddressesOrIPv6Networks) {
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.7:4711", "192.0.2.7"},
      {"192.0.2.7:1", "192.0.2.7"},
      {"[2001:db8:1:2:3:4:5:6]:443", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::9]:80", "2001:db8:1:2::/64"},
      {"[::ffff:192.0.2.7]:80", "192.0.2.7"},
      {"not an address", "not an address"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(SourceOf(in), want) << in;
    if (want != in) {
      const std::string host = in.front() == '[' ? in.substr(1, in.find(']') - 1) : in.substr(0, in.rfind(':'));
      EXPECT_EQ(SourceOf(boost::asio::ip::make_address(host)), want) << in;
    }
  }
}

}  // namespace
}  // namespace bellwick::net
