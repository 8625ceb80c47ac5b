#include "tervald/text.h"

#include <gtest/gtest.h>

namespace bellwick::tervald {
namespace {

TEST(TextTest, CapOutputCutsAtACharacterBoundary) {
  const std::string notice(kOutputTruncatedNotice);
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {"short", 5, "short"},
      {"longer", 5, "longe" + notice},
      {"ab€", 4, "ab" + notice},         // "€" is 3 bytes: no half of it
      {"ab€", 5, "ab€"},
      {"\x80\x80\x80x", 2, notice},      // stray continuation bytes move the cut to the start
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(capOutput(c.in, c.limit), c.want) << c.in << " / " << c.limit;
  }
  EXPECT_EQ(utf8Prefix("héllo", 2), "h");
}

}  // namespace
}  // namespace bellwick::tervald
