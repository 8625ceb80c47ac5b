/*
 * Checks the source text of addresses, the parsing of trusted proxy lists, and the choice of
 * client from forwarding headers. The tests are tables of inputs and expected results, run in
 * loops that name the failing case. Addresses are from documentation, private or loopback ranges
 * for the most part, and no socket is opened, since the code under test works on values alone.
 */
#include "net/source.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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
  // Client addresses a trusted proxy named come without a port.
  EXPECT_EQ(SourceOf("198.51.100.4"), "198.51.100.4");
  EXPECT_EQ(SourceOf("[2001:db8:1:2::9]"), "2001:db8:1:2::/64");
  // AddressText puts IPv6 in brackets, and SourceOf must read that form back to the same source.
  EXPECT_EQ(SourceOf(AddressText(boost::asio::ip::make_address("2001:db8:1:2::9"))),
            "2001:db8:1:2::/64");
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(SourceOf(in), want) << in;
    // Text that is its own source is no address, and make_address would throw on it, so only the
    // other rows go through the address overload.
    if (want != in) {
      const std::string host =
          in.front() == '[' ? in.substr(1, in.find(']') - 1) : in.substr(0, in.rfind(':'));
      EXPECT_EQ(SourceOf(boost::asio::ip::make_address(host)), want) << in;
    }
  }
}

TEST(TrustedProxies, ParseTakesAddressesAndRangesAndRefusesTheRest) {
  // Mixes a leading blank, a comma with a blank, a blank alone and a comma alone, which all
  // separate entries.
  rt::Result<TrustedProxies> t = TrustedProxies::Parse(" 127.0.0.1, 10.0.0.0/8 fd00::/8,::1 ");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true}, {"127.0.0.2", false},      {"10.200.3.4", true},
      {"11.0.0.1", false}, {"fd12::1", true},         {"fe80::1", false},
      {"::1", true},       {"::ffff:10.1.1.1", true}, {"::ffff:127.0.0.1", true},
  };
  for (const auto& [addr, want] : cases)
    EXPECT_EQ(t->Contains(boost::asio::ip::make_address(addr)), want) << addr;
  EXPECT_TRUE(TrustedProxies::Parse("").ok());
  EXPECT_TRUE(TrustedProxies::Parse("")->empty());
  // The stored prefix is 96, so just the mapped IPv4 marker is compared and each IPv4 address
  // matches.
  EXPECT_TRUE(
      TrustedProxies::Parse("0.0.0.0/0")->Contains(boost::asio::ip::make_address("203.0.113.9")));
  // These fail for different reasons: a prefix over 32 or over 128, a host name, no digits after
  // the slash, a non-digit there, and a port, which a list entry may not carry.
  for (const char* bad :
       {"10.0.0.0/33", "fd00::/129", "proxy.example", "10.0.0.0/", "10.0.0.0/x", "[::1]:80"}) {
    // The valid entry in front shows that the message quotes only the entry that failed, not the
    // whole list.
    rt::Result<TrustedProxies> r = TrustedProxies::Parse(std::string("127.0.0.1,") + bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(),
              std::string("trusted proxies: invalid address or range \"") + bad + "\"");
  }
}

TEST(TrustedProxies, ClientIsTheRightmostUntrustedHop) {
  TrustedProxies t = *TrustedProxies::Parse("127.0.0.1, 10.0.0.0/8");
  const auto proxy = boost::asio::ip::make_address("127.0.0.1");
  const auto outsider = boost::asio::ip::make_address("192.0.2.50");
  struct Case {
    const char* name;
    boost::asio::ip::address peer;
    std::vector<std::string_view> xff, fwd;
    std::string want;  // AddressText of the client; "" for none
  };
  const Case cases[] = {
      {"one hop", proxy, {"198.51.100.7"}, {}, "198.51.100.7"},
      {"forged entries left of the proxy's",
       proxy,
       {"1.1.1.1, 203.0.113.5", "198.51.100.7"},
       {},
       "198.51.100.7"},
      {"trusted hops skipped", proxy, {"198.51.100.7, 10.1.2.3,10.4.5.6"}, {}, "198.51.100.7"},
      {"all hops trusted: the leftmost", proxy, {"10.1.2.3, 10.4.5.6"}, {}, "10.1.2.3"},
      {"an address with a port", proxy, {"198.51.100.7:5555"}, {}, "198.51.100.7"},
      {"IPv6", proxy, {"2001:db8::5"}, {}, "[2001:db8::5]"},
      {"not an address: the peer's own", proxy, {"unknown"}, {}, ""},
      {"Forwarded",
       proxy,
       {},
       {"for=192.0.2.60;proto=http;by=203.0.113.43, For=\"[2001:db8:cafe::17]:4711\""},
       "[2001:db8:cafe::17]"},
      {"Forwarded with a port and a trusted last hop",
       proxy,
       {},
       {"for=\"198.51.100.9:80\", for=10.0.0.1"},
       "198.51.100.9"},
      {"Forwarded hidden", proxy, {}, {"for=_hidden"}, ""},
      {"X-Forwarded-For first", proxy, {"198.51.100.7"}, {"for=192.0.2.60"}, "198.51.100.7"},
      {"no header", proxy, {}, {}, ""},
      {"an untrusted peer's header is ignored", outsider, {"198.51.100.7"}, {"for=192.0.2.60"}, ""},
  };
  for (const Case& c : cases) {
    std::optional<boost::asio::ip::address> got = t.ClientOf(c.peer, c.xff, c.fwd);
    EXPECT_EQ(got ? AddressText(*got) : std::string(), c.want) << c.name;
  }
  // A default-constructed list is empty, so ClientOf returns before it looks at the header.
  EXPECT_FALSE(TrustedProxies().ClientOf(proxy, {"198.51.100.7"}, {}).has_value())
      << "nothing trusted";
}

}  // namespace
}  // namespace bellwick::net
