#include "mesh/agent_id.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace bellwick::mesh {
namespace {

using ::testing::MatchesRegex;

TEST(SanitizeSubjectToken, Table) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"My_PC.local", "my-pc-local"},
      {"plain", "plain"},
      {"UPPER123", "upper123"},
      {"--lead..and__trail--", "lead-and-trail"},
      {"a   b", "a-b"},
      {"caf\xc3\xa9-box", "caf-box"},  // non-ASCII bytes are other characters
      {"...", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeSubjectToken(c.in), c.want) << c.in;
}

TEST(DefaultAgentID, HostNameGivesPrefixedToken) {
  EXPECT_EQ(DefaultAgentIDFor("My_PC.local"), "ostrivo/my-pc-local");
}

TEST(DefaultAgentID, NoUsableHostNameGivesEightRandomCharacters) {
  std::set<std::string> seen;
  for (std::string_view host : {"", "___", "", "..."}) {
    std::string id = DefaultAgentIDFor(host);
    EXPECT_THAT(id, MatchesRegex("ostrivo/[0-9A-Za-z]{8}"));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 4u);  // fresh each time
}

TEST(DefaultAgentID, ThisHostHasAValidID) {
  EXPECT_THAT(DefaultAgentID(), MatchesRegex("ostrivo/[0-9A-Za-z-]+"));
}

TEST(RandomAlnum, LengthAndAlphabet) {
  EXPECT_EQ(RandomAlnum(0), "");
  std::string s = RandomAlnum(500);
  ASSERT_EQ(s.size(), 500u);
  EXPECT_EQ(s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
            std::string::npos);
}

}  // namespace
}  // namespace bellwick::mesh
