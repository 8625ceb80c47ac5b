/*
 * Pins down the origin rule with a table of handshakes and their expected verdicts, then tests the
 * host splitting and loopback helpers directly, and last the tunnel host functions. The table goes
 * through OriginAllowed alone, so a failing row may come from either helper; the helper tests
 * narrow that down. The cases are independent of each other and share no fixture state.
 */
#include "protocol/shared/origin.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bellwick::shared {
namespace {

// Builds a request in the order origin, forwarded scheme, host, TLS. OriginRequest holds only
// views, so the arguments must outlive the table; the string literals used below live as long as
// the program.
OriginRequest R(std::string_view origin, std::string_view proto, std::string_view host, bool tls) {
  OriginRequest r;
  r.origin = origin;
  r.forwarded_proto = proto;
  r.host = host;
  r.tls = tls;
  return r;
}

// One row of the table. The name serves twice: as the failure message and, after cleaning, as part
// of the test's own name.
struct OriginCase {
  const char* name;
  OriginRequest req;
  bool allowed;
};

class OriginAllowedTable : public ::testing::TestWithParam<OriginCase> {};

TEST_P(OriginAllowedTable, Decides) {
  const OriginCase& c = GetParam();
  EXPECT_EQ(OriginAllowed(c.req), c.allowed) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rule, OriginAllowedTable,
    ::testing::Values(
        OriginCase{"no origin header", R("", "", "gw.example.com", false), true},
        OriginCase{"blank origin header", R("  ", "", "gw.example.com", false), true},
        OriginCase{"no origin, even without host", R("", "", "", false), true},
        OriginCase{"null from a sandboxed page", R("null", "", "gw.example.com", false), false},
        OriginCase{"not a url", R("::::", "", "gw.example.com", false), false},
        OriginCase{"scheme without host", R("http:", "", "gw.example.com", false), false},
        OriginCase{"host-like text without scheme",
                   R("gw.example.com:80", "", "gw.example.com", false), false},
        OriginCase{"same origin over http", R("http://gw.example.com", "", "gw.example.com", false),
                   true},
        OriginCase{"same origin with explicit default port",
                   R("http://gw.example.com:80", "", "gw.example.com", false), true},
        OriginCase{"same origin, host names differ in case",
                   R("http://GW.Example.COM:8080", "", "gw.example.com:8080", false), true},
        OriginCase{"scheme in upper case", R("HTTP://gw.example.com", "", "gw.example.com", false),
                   true},
        OriginCase{"other host", R("http://evil.example.com", "", "gw.example.com", false), false},
        OriginCase{"other port", R("http://gw.example.com:8081", "", "gw.example.com:8080", false),
                   false},
        OriginCase{"https origin on plain http",
                   R("https://gw.example.com", "", "gw.example.com", false), false},
        OriginCase{"proxy: forwarded https first, then http",
                   R("https://gw.example.com", "https, http", "gw.example.com", false), true},
        OriginCase{"proxy: forwarded scheme in upper case",
                   R("https://gw.example.com", " HTTPS ", "gw.example.com", false), true},
        OriginCase{"tls with port 8443 against an origin on 443",
                   R("https://gw.example.com", "", "gw.example.com:8443", true), false},
        OriginCase{"tls same origin",
                   R("https://gw.example.com:8443", "", "gw.example.com:8443", true), true},
        OriginCase{"forwarded wss refuses every origin",
                   R("wss://gw.example.com", "wss", "gw.example.com", false), false},
        OriginCase{"forwarded wss refuses even loopback",
                   R("http://localhost", "wss", "127.0.0.1", false), false},
        OriginCase{"forwarded wss allows no origin", R("", "wss", "gw", false), true},
        OriginCase{"request without host", R("http://gw.example.com", "", "", false), false},
        OriginCase{"localhost origin on a loopback IPv4 with another port",
                   R("http://LocalHost:5173", "", "127.0.0.1:8080", false), true},
        OriginCase{"localhost origin with another scheme",
                   R("https://localhost", "", "127.0.0.5:9", false), true},
        OriginCase{"IPv6 loopback origin on localhost",
                   R("http://[::1]:3000", "", "localhost:8080", false), true},
        OriginCase{"IPv6 loopback request host",
                   R("http://127.0.0.1:3000", "", "[::1]:8080", false), true},
        OriginCase{"private address on localhost",
                   R("http://192.168.1.10:8080", "", "localhost:8080", false), false},
        OriginCase{"localhost origin on a public host",
                   R("http://localhost:8080", "", "gw.example.com:8080", false), false},
        OriginCase{"same IPv6 origin",
                   R("http://[2001:db8::1]:8080", "", "[2001:db8::1]:8080", false), true},
        OriginCase{"loopback address followed by more host text",
                   R("http://127.0.0.1.evil.test", "", "127.0.0.1:8080", false), false},
        OriginCase{"loopback address followed by more host text and a port",
                   R("http://127.0.0.1.evil.test:8080", "", "127.0.0.1:8080", false), false},
        OriginCase{"loopback address glued to a letter",
                   R("http://127.0.0.1x:8080", "", "127.0.0.1:8080", false), false},
        OriginCase{"IPv6 loopback followed by more host text",
                   R("http://[::1].evil", "", "[::1]:8080", false), false},
        OriginCase{"same origin with a path",
                   R("http://gw.example.com/", "", "gw.example.com", false), false},
        OriginCase{"same origin with a query",
                   R("http://gw.example.com?x", "", "gw.example.com", false), false},
        OriginCase{"loopback with user info", R("http://a@localhost:1", "", "localhost:2", false),
                   false},
        OriginCase{"ws origin scheme never equals the request's",
                   R("ws://gw.example.com", "", "gw.example.com", false), false}),
    [](const ::testing::TestParamInfo<OriginCase>& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name and wants each
      // name unique. "tls same origin" becomes "tls_same_origin", so two rows whose names differ
      // only in punctuation would collide.
      std::string n = info.param.name;
      for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

// The expected host never carries brackets, and the port is empty rather than a default: filling
// in 80 or 443 is left to the caller.
TEST(OriginInternal, SplitHostPortFollowsUrlRules) {
  using origin_internal::SplitHostPort;
  EXPECT_EQ(SplitHostPort("example.com:8080").host, "example.com");
  EXPECT_EQ(SplitHostPort("example.com:8080").port, "8080");
  EXPECT_EQ(SplitHostPort("example.com").port, "");
  // A colon with nothing after it counts as an empty port and is dropped from the host.
  EXPECT_EQ(SplitHostPort("example.com:").host, "example.com");
  EXPECT_EQ(SplitHostPort("[::1]").host, "::1");
  EXPECT_EQ(SplitHostPort("[::1]:443").host, "::1");
  EXPECT_EQ(SplitHostPort("[::1]:443").port, "443");
  // Letters after the colon are no port, so the text stays whole instead of being cut at the
  // colon.
  EXPECT_EQ(SplitHostPort("host:abc").host, "host:abc");
}

TEST(OriginInternal, LoopbackHosts) {
  using origin_internal::IsLoopbackHost;
  for (const char* h :
       {"localhost", " LOCALHOST ", "127.0.0.1", "127.255.0.9", "::1", "[::1]", "::ffff:127.0.0.1"})
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  for (const char* h :
       {"", "[]", "localhost.example.com", "128.0.0.1", "10.0.0.1", "::2", "0.0.0.0", "127.0.0.01"})
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
}

}  // namespace
}  // namespace bellwick::shared

namespace bellwick::shared {
namespace {

// Names under the tunnel host carry one label (any case, any port); the
// tunnel host itself, deeper names and look-alike suffixes are not tunnels.
TEST(TunnelHost, LabelsAndOrigins) {
  // label is empty where the host must not be taken for a tunnel.
  struct Case {
    std::string_view host;
    std::optional<std::string> label;
  };
  // In the second row the port goes first, then the case, leaving "abc-_x.t.example.com" and the
  // label "abc-_x". "a.b.t.example.com" matches the suffix but leaves "a.b", which has a dot and
  // is refused.
  for (const Case& c : std::vector<Case>{{"abc.t.example.com", "abc"},
                                         {"AbC-_x.T.Example.COM:8443", "abc-_x"},
                                         {"abc.t.example.com.", "abc"},
                                         {"t.example.com", std::nullopt},
                                         {"a.b.t.example.com", std::nullopt},
                                         {"abc.evilt.example.com", std::nullopt},
                                         {"abc.t.example.com.evil", std::nullopt},
                                         {"127.0.0.1:8080", std::nullopt}}) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(TunnelHostLabel(c.host, "t.example.com"), c.label);
  }
  // With no tunnel host set, even a name that matched above carries no label.
  EXPECT_EQ(TunnelHostLabel("abc.t.example.com", ""), std::nullopt);

  EXPECT_TRUE(OriginIsTunnelHost("http://abc.t.example.com:8080", "t.example.com"));
  // The tunnel host itself counts as an origin here, while TunnelHostLabel gives no label for it
  // in the table above.
  EXPECT_TRUE(OriginIsTunnelHost("https://T.EXAMPLE.com", "t.example.com"));
  EXPECT_FALSE(OriginIsTunnelHost("https://example.com", "t.example.com"));
  // Ends with the same letters as the tunnel host but without a dot before them.
  EXPECT_FALSE(OriginIsTunnelHost("https://evilt.example.com", "t.example.com"));
  EXPECT_FALSE(OriginIsTunnelHost("", "t.example.com"));
  EXPECT_FALSE(OriginIsTunnelHost("http://abc.t.example.com", ""));
}

}  // namespace
}  // namespace bellwick::shared
