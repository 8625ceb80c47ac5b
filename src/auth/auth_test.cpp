/*
 * Checks the token comparison, the header parsing, the guard and the JSON error body through the
 * public functions alone. Tables pair an input with the wanted result, and the guard tests check
 * Check and Allows against each other. The token and header tables print the input on failure,
 * since the loop would otherwise hide which row failed.
 */
#include "auth/auth.h"

#include <gtest/gtest.h>

#include <string>

namespace bellwick::auth {
namespace {

constexpr std::string_view kToken = "gw-secret-token";

// The near misses differ by one change: a last letter in upper case, an added character, a cut
// end, a blank for a hyphen. Two texts of three blanks are equal yet refused, because both trim to
// nothing.
TEST(ValidateTokenTest, Cases) {
  struct Case {
    std::string presented, expected;
    bool want;
  };
  const Case cases[] = {
      {"gw-secret-token", "gw-secret-token", true},
      {"  gw-secret-token\t\n", "gw-secret-token", true},
      {"gw-secret-token", " gw-secret-token ", true},
      {"\xC2\xA0gw-secret-token\xE3\x80\x80", "gw-secret-token", true},  // Unicode blanks trimmed
      {"gw-secret-tokeN", "gw-secret-token", false},
      {"gw-secret-token2", "gw-secret-token", false},
      {"gw-secret", "gw-secret-token", false},
      {"gw secret-token", "gw-secret-token", false},
      {"", "", false},
      {"   ", "   ", false},
      {"anything", "", false},
      {"", "gw-secret-token", false},
      {" \t", "gw-secret-token", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidateToken(c.presented, c.expected), c.want)
        << "presented=\"" << c.presented << "\" expected=\"" << c.expected << "\"";
  }
}

// Only the first blank splits the header: "Bearer gw-secret-token extra" leaves "gw-secret-token
// extra", which is compared whole and fails. "Bearerx" fails on its length, 7 against 6.
TEST(ValidateBearerHeaderTest, HeaderTable) {
  struct Case {
    std::string header;
    bool want;
  };
  const Case cases[] = {
      {"Bearer gw-secret-token", true},
      {"bearer gw-secret-token", true},
      {"BEARER gw-secret-token", true},
      {"bEaReR gw-secret-token", true},
      {"Bearer  gw-secret-token", true},  // two blanks
      {"Bearer     gw-secret-token  ", true},
      {"  Bearer gw-secret-token  ", true},  // header trimmed
      {"Bearer  gw-secret-token \t", true},  // token trimmed
      {"Bearer\tgw-secret-token", false},    // a tab is not the separator
      {"Bearer", false},
      {"Bearer ", false},  // trimmed to the scheme alone
      {"Bearer    ", false},
      {"", false},
      {"   ", false},
      {"gw-secret-token", false},
      {"Basic gw-secret-token", false},
      {"Bearerx gw-secret-token", false},
      {"Token gw-secret-token", false},
      {"Bearer gw-secret-token extra", false},
      {"Bearer gw-secret-tokenx", false},
      {"Bearer GW-SECRET-TOKEN", false},  // the token keeps its case
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidateBearerHeader(c.header, kToken), c.want) << "header=\"" << c.header << "\"";
  }
}

// Only "Bearer x" gets as far as ValidateToken, which refuses the blank expected token; the others
// trim to the bare scheme or to nothing.
TEST(ValidateBearerHeaderTest, EmptyGatewayTokenNeverMatches) {
  for (std::string_view header : {"Bearer ", "Bearer  ", "Bearer x", "bearer \t", ""}) {
    EXPECT_FALSE(ValidateBearerHeader(header, "")) << header;
    EXPECT_FALSE(ValidateBearerHeader(header, "  ")) << header;
  }
}

// A passing Check returns no value, so success reads as EXPECT_FALSE there and as EXPECT_TRUE on
// Allows.
TEST(HTTPMiddlewareTest, PassesAcceptedHeader) {
  const Middleware guard = HTTPMiddleware(std::string(kToken));
  EXPECT_FALSE(guard.Check("Bearer gw-secret-token").has_value());
  EXPECT_FALSE(guard.Check("bearer  gw-secret-token ").has_value());
  EXPECT_TRUE(guard.Allows("Bearer gw-secret-token"));
  EXPECT_FALSE(CheckRequest("Bearer gw-secret-token", kToken).has_value());
}

// The headers fail at different steps: empty text, no blank, wrong token, wrong scheme, and a tab
// that find(' ') does not match.
TEST(HTTPMiddlewareTest, EveryRefusalIsTheSame401) {
  const Middleware guard = HTTPMiddleware(std::string(kToken));
  for (std::string_view header :
       {"", "Bearer", "Bearer wrong", "Basic gw-secret-token", "Bearer\tgw-secret-token"}) {
    const std::optional<JSONError> refusal = guard.Check(header);
    // This must stop the test on failure, as the lines below dereference the optional.
    ASSERT_TRUE(refusal.has_value()) << header;
    EXPECT_EQ(refusal->status, 401);
    EXPECT_EQ(refusal->content_type, "application/json");
    EXPECT_EQ(refusal->body, "{\"error\":\"unauthorized\"}\n");
    EXPECT_FALSE(guard.Allows(header));
  }
  // Check returns the answer by value, so it outlives the temporary Middleware.
  const std::optional<JSONError> empty_token = HTTPMiddleware("").Check("Bearer ");
  ASSERT_TRUE(empty_token.has_value());
  EXPECT_EQ(empty_token->body, "{\"error\":\"unauthorized\"}\n");
}

TEST(MakeJSONErrorTest, EscapesLikeAnHTMLSafeEncoder) {
  struct Case {
    std::string message, body;
  };
  const Case cases[] = {
      {"unauthorized", "{\"error\":\"unauthorized\"}\n"},
      {"a<b>&c", "{\"error\":\"a\\u003cb\\u003e\\u0026c\"}\n"},
      {"quote \" and \\ slash", "{\"error\":\"quote \\\" and \\\\ slash\"}\n"},
      {"line\nfeed\ttab\r\x01", "{\"error\":\"line\\nfeed\\ttab\\r\\u0001\"}\n"},
      {"caf\xC3\xA9 \xE2\x80\xA8", "{\"error\":\"caf\xC3\xA9 \\u2028\"}\n"},
      {"bad \xFF byte", "{\"error\":\"bad \\ufffd byte\"}\n"},
      {"", "{\"error\":\"\"}\n"},
  };
  for (const Case& c : cases) {
    const JSONError e = MakeJSONError(400, c.message);
    EXPECT_EQ(e.status, 400);
    EXPECT_EQ(e.content_type, "application/json");
    EXPECT_EQ(e.body, c.body);
  }
}

}  // namespace
}  // namespace bellwick::auth
