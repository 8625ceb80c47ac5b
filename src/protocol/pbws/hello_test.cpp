/*
 * Checks the hello vetting through a table of cases and the answer builder through one accepted
 * and one refused answer. The table pins both the refusal texts and the order of the checks. The
 * answer test covers trimming, truncation, the clock reading and the size limit.
 */
#include "protocol/pbws/hello.h"

#include <gtest/gtest.h>

#include <chrono>

namespace bellwick::pbws {
namespace {

gw::ClientHello Hello(uint32_t version, gw::ClientRole role, std::string token, std::string agent) {
  gw::ClientHello h;
  h.set_protocol_version(version);
  h.set_role(role);
  h.set_token(std::move(token));
  h.set_agent_id(std::move(agent));
  return h;
}

struct VetCase {
  const char* name;
  // When false, the test passes a null pointer instead of `hello`. A default hello would not do,
  // as its version is 0 and it would be refused for the version.
  bool present;
  gw::ClientHello hello;
  gw::ClientRole endpoint;
  std::string_view want;  // empty: accepted
};

TEST(VetHello, Table) {
  const std::string tok = "gw-secret";
  // A row that breaks two rules shows which check wins: version 1 with a browser role on the agent
  // endpoint must give the version text. The wrong-token row uses role 0 on the browser endpoint,
  // so its refusal also shows that an unspecified role gets past the role check but still needs
  // the token.
  const VetCase cases[] = {
      {"no hello", false, {}, gw::CLIENT_ROLE_AGENT, kHelloRequired},
      {"version 1", true, Hello(1, gw::CLIENT_ROLE_AGENT, tok, "a"), gw::CLIENT_ROLE_AGENT,
       kUnsupportedVersion},
      {"version 3", true, Hello(3, gw::CLIENT_ROLE_AGENT, tok, "a"), gw::CLIENT_ROLE_AGENT,
       kUnsupportedVersion},
      {"version checked before role", true, Hello(1, gw::CLIENT_ROLE_BROWSER, "", ""),
       gw::CLIENT_ROLE_AGENT, kUnsupportedVersion},
      {"browser role on agent endpoint", true, Hello(2, gw::CLIENT_ROLE_BROWSER, tok, "a"),
       gw::CLIENT_ROLE_AGENT, kUnexpectedRole},
      {"unknown role number", true, Hello(2, static_cast<gw::ClientRole>(7), tok, "a"),
       gw::CLIENT_ROLE_AGENT, kUnexpectedRole},
      {"agent role on browser endpoint", true, Hello(2, gw::CLIENT_ROLE_AGENT, tok, ""),
       gw::CLIENT_ROLE_BROWSER, kUnexpectedRole},
      {"blank agent id, even with the gateway token", true,
       Hello(2, gw::CLIENT_ROLE_AGENT, tok, " \t "), gw::CLIENT_ROLE_AGENT, kAgentIDRequired},
      {"agent token not looked at",
       true,
       Hello(2, gw::CLIENT_ROLE_AGENT, "whatever", "agent-1"),
       gw::CLIENT_ROLE_AGENT,
       {}},
      {"role 0 on agent endpoint",
       true,
       Hello(2, gw::CLIENT_ROLE_UNSPECIFIED, "", "agent-1"),
       gw::CLIENT_ROLE_AGENT,
       {}},
      {"browser without token", true, Hello(2, gw::CLIENT_ROLE_BROWSER, "", ""),
       gw::CLIENT_ROLE_BROWSER, kUnauthorized},
      {"browser with wrong token", true, Hello(2, gw::CLIENT_ROLE_UNSPECIFIED, "nope", ""),
       gw::CLIENT_ROLE_BROWSER, kUnauthorized},
      {"browser with gateway token, padded",
       true,
       Hello(2, gw::CLIENT_ROLE_BROWSER, " gw-secret ", ""),
       gw::CLIENT_ROLE_BROWSER,
       {}},
  };
  for (const VetCase& c : cases) {
    Vetted v = vetHello(c.present ? &c.hello : nullptr, c.endpoint, tok);
    // An accepted hello must also leave the refusal empty, which the next line checks against the
    // same `want`.
    EXPECT_EQ(v.ok, c.want.empty()) << c.name;
    EXPECT_EQ(v.refusal, c.want) << c.name;
  }
}

TEST(ServerHello, CarriesTheAnnouncedFields) {
  // Read before the call, as the lower bound for the server time; the upper bound allows five
  // seconds for a slow run.
  const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // The blank message must come out empty and the padded id without its spaces; 64 << 20 is
  // 67108864 bytes.
  gw::ServerHello h = serverHello(true, "  ", " 0b1f6a9e-0000-4000-8000-000000000000 ", 64 << 20,
                                  std::chrono::milliseconds(15999));
  EXPECT_TRUE(h.ok());
  EXPECT_EQ(h.message(), "");
  EXPECT_EQ(h.session_id(), "0b1f6a9e-0000-4000-8000-000000000000");
  EXPECT_GE(h.server_time(), before);
  EXPECT_LE(h.server_time(), before + 5);
  EXPECT_EQ(h.heartbeat_period_seconds(), 15u);  // truncated
  EXPECT_EQ(h.max_message_bytes(), 67108864u);
  ASSERT_EQ(h.capabilities_size(), 1);
  EXPECT_EQ(h.capabilities(0), "CHAT_INGRESS_V1");

  // The trailing newline shows that trimming covers more than spaces, and a refused answer must
  // still carry its one capability.
  gw::ServerHello refused =
      serverHello(false, " unauthorized\n", "", 1 << 20, std::chrono::seconds(15));
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "unauthorized");
  EXPECT_EQ(refused.session_id(), "");
  EXPECT_EQ(refused.capabilities_size(), 1);
}

}  // namespace
}  // namespace bellwick::pbws
