#include "outbound/outbound.h"

#include <gtest/gtest.h>

namespace bellwick::outbound {
namespace {

bool BlockedText(const char* ip) { return isBlockedOutboundIP(boost::asio::ip::make_address(ip)); }

TEST(IsBlockedOutboundIP, EdgesOfEveryRange) {
  // The first and last address of each range, as written in the table.
  const char* inside[][2] = {
      {"0.0.0.0", "0.255.255.255"},       {"10.0.0.0", "10.255.255.255"},     {"100.64.0.0", "100.127.255.255"},
      {"127.0.0.0", "127.255.255.255"},   {"169.254.0.0", "169.254.255.255"}, {"172.16.0.0", "172.31.255.255"},
      {"192.0.0.0", "192.0.0.255"},       {"192.0.2.0", "192.0.2.255"},       {"192.88.99.0", "192.88.99.255"},
      {"192.168.0.0", "192.168.255.255"}, {"198.18.0.0", "198.19.255.255"},   {"198.51.100.0", "198.51.100.255"},
      {"203.0.113.0", "203.0.113.255"},   {"224.0.0.0", "239.255.255.255"},   {"240.0.0.0", "255.255.255.255"},
      {"::", "::"},                       {"::1", "::1"},                     {"64:ff9b::", "64:ff9b::ffff:ffff"},
      {"64:ff9b:1::", "64:ff9b:1:ffff:ffff:ffff:ffff:ffff"},
      {"100::", "100::ffff:ffff:ffff:ffff"},
      {"2001::", "2001:1ff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"2001:2::", "2001:2:0:ffff:ffff:ffff:ffff:ffff"},
      {"2001:10::", "2001:1f:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"2001:20::", "2001:2f:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"2002::", "2002:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"3fff::", "3fff:fff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"5f00::", "5f00:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"fc00::", "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"fe80::", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"ff00::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& r : inside) {
    EXPECT_TRUE(BlockedText(r[0])) << r[0];
    EXPECT_TRUE(BlockedText(r[1])) << r[1];
  }
  // Just outside the ranges (where no neighbouring range continues).
  for (const char* ip : {"1.0.0.0", "9.255.255.255", "11.0.0.0", "100.63.255.255", "100.128.0.0", "126.255.255.255",
                         "128.0.0.0", "169.253.255.255", "169.255.0.0", "172.15.255.255", "172.32.0.0",
                         "191.255.255.255", "192.0.1.0", "192.0.1.255", "192.0.3.0", "192.88.98.255", "192.88.100.0",
                         "192.167.255.255", "192.169.0.0", "198.17.255.255", "198.20.0.0", "198.51.99.255",
                         "198.51.101.0", "203.0.112.255", "203.0.114.0", "223.255.255.255", "8.8.8.8", "::2",
                         "64:ff9b::1:0:0", "64:ff9b:0:ffff:ffff:ffff:ffff:ffff", "64:ff9b:2::", "100:0:0:1::",
                         "2001:200::", "2001:db7:ffff::", "2001:db9::",
                         "2001:4860::8888", "2003::", "3ffe:ffff::", "3fff:1000::", "5eff:ffff::", "5f01::",
                         "fbff:ffff::", "fe00::", "fec0::", "feff:ffff::", "2606:4700::1111"}) {
    EXPECT_FALSE(BlockedText(ip)) << ip;
  }
  // 100:0:0:1::/64 only at connect time.
  EXPECT_TRUE(isBlockedOutboundConnectIP(boost::asio::ip::make_address("100:0:0:1::5")));
  EXPECT_FALSE(isBlockedOutboundConnectIP(boost::asio::ip::make_address("100:0:0:2::")));
  // IPv4 carried in IPv6, in any spelling, is judged as IPv4.
  for (const char* ip : {"::ffff:127.0.0.1", "::ffff:7f00:1", "0:0:0:0:0:ffff:7f00:0001", "::ffff:10.0.0.1",
                         "::ffff:169.254.1.1", "::FFFF:C0A8:0101"}) {
    EXPECT_TRUE(BlockedText(ip)) << ip;
  }
  for (const char* ip : {"::ffff:8.8.8.8", "::ffff:808:808"}) EXPECT_FALSE(BlockedText(ip)) << ip;
}

TEST(ValidateOutboundHTTPURL, RuleMessagesInOrder) {
  struct Case {
    const char* url;
    const char* message;  // "" for accepted
  } cases[] = {
      {"  ", "url is required"},
      {"http://exa mple/", "URL must be absolute: leftover"},
      {"ftp://x/a.png", "only http and https URLs are supported, got ftp"},
      {"/a.png", "only http and https URLs are supported, got "},
      {"http:///a.png", "URL must include a valid host"},
      {"http://user@host/a.png", "URL cannot include embedded credentials"},
      {"https://u:p@host/a.png", "URL cannot include embedded credentials"},
      {"http://127.0.0.1/a.png", "URL host resolves to a blocked IP range"},
      {"http://0.0.0.0/", "URL host resolves to a blocked IP range"},
      {"http://10.1.2.3/", "URL host resolves to a blocked IP range"},
      {"http://169.254.1.1/", "URL host resolves to a blocked IP range"},
      {"http://[::1]/", "URL host resolves to a blocked IP range"},
      {"http://[::ffff:127.0.0.1]/", "URL host resolves to a blocked IP range"},
      {"http://[::ffff:10.0.0.1]/", "URL host resolves to a blocked IP range"},
      {"http://[fe80::1%25eth0]/", "URL host resolves to a blocked IP range"},
      {"http://[64:ff9b::a00:1]/", "URL host resolves to a blocked IP range"},
      {"HTTPS://images.example/a.png", ""},
      {" http://8.8.8.8:8080/x?y=1 ", ""},
      {"http://127.1/", ""},         // not an address literal: judged at connect time
      {"http://2130706433/", ""},
      {"http://localhost/", ""},
  };
  for (const Case& c : cases) {
    rt::Result<boost::urls::url> r = validateOutboundHTTPURL(c.url);
    if (*c.message == '\0') {
      EXPECT_TRUE(r.ok()) << c.url << ": " << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().Message(), c.message) << c.url;
    EXPECT_TRUE(rt::Is(r.error(), ErrUnsafeOutboundURL));
    EXPECT_TRUE(isSafeOutboundBlockedError(rt::Wrap("Get", r.error())));
  }
  EXPECT_EQ(validateOutboundHTTPURL("HTTPS://a.example/")->scheme(), "https");
}

TEST(ValidateSafeOutboundRedirect, NineAreFollowedAndTargetsPassTheRule) {
  boost::urls::url ok("http://img.example/b.png");
  for (int followed = 0; followed < 9; ++followed) EXPECT_FALSE(validateSafeOutboundRedirect(ok, followed));
  rt::Error tenth = validateSafeOutboundRedirect(ok, 9);
  ASSERT_TRUE(tenth);
  EXPECT_EQ(tenth.Message(), "too many redirects");
  EXPECT_TRUE(isSafeOutboundBlockedError(tenth));
  EXPECT_EQ(validateSafeOutboundRedirect(boost::urls::url("http://192.168.1.1/"), 0).Message(),
            "URL host resolves to a blocked IP range");
  EXPECT_EQ(validateSafeOutboundRedirect(boost::urls::url("file:///etc/passwd"), 0).Message(),
            "only http and https URLs are supported, got file");
  EXPECT_FALSE(isSafeOutboundBlockedError(rt::NewError("dial tcp: connection refused")));
}

}  // namespace
}  // namespace bellwick::outbound
