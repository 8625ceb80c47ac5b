#include "tervald/text.h"

#include <gtest/gtest.h>

#include "rt/utf8.h"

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
      {"ab€", 4, "ab" + notice},  // "€" is 3 bytes: no half of it
      {"ab€", 5, "ab€"},
      {"\x80\x80\x80x", 2, notice},  // stray continuation bytes move the cut to the start
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(capOutput(c.in, c.limit), c.want) << c.in << " / " << c.limit;
  }
  EXPECT_EQ(rt::UTF8Prefix("héllo", 2), "h");
}

TEST(TextTest, OneLineCollapsesWhiteSpaceAndCutsAtACharacterBoundary) {
  EXPECT_EQ(oneLine("  alpha  beta\ngamma\tdelta \u00a0\u3000epsilon  ", 100),
            "alpha beta gamma delta epsilon");
  EXPECT_EQ(oneLine("", 10), "");
  EXPECT_EQ(oneLine(" \n\t ", 10), "");
  const std::string exact(512, 'x');
  EXPECT_EQ(oneLine(exact, 512), exact);
  // 600 bytes of two-byte characters behind one ASCII byte: the cut at 512
  // would split a character, so it moves back one byte.
  std::string mixed = "a";
  while (mixed.size() < 600) mixed += "é";
  std::string got = oneLine(mixed, 512);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got.substr(got.size() - 3), "…");
  std::string body = got.substr(0, got.size() - 3);
  EXPECT_LE(body.size(), 512u);
  EXPECT_EQ(body.size(), 511u);
  EXPECT_EQ(mixed.compare(0, body.size(), body), 0);
  // Bytes that are not UTF-8 are kept as they are.
  EXPECT_EQ(oneLine("a\xff  b", 10), "a\xff b");
}

TEST(TextTest, CountCharsCountsCharactersNotBytes) {
  EXPECT_EQ(rt::RuneCount(""), 0u);
  EXPECT_EQ(rt::RuneCount("abc"), 3u);
  EXPECT_EQ(rt::RuneCount("€€"), 2u);
  EXPECT_EQ(rt::RuneCount("a\xff\xe2\x82"), 4u);  // undecodable bytes count one each
  EXPECT_EQ(rt::RuneCount("\xf0\x9f\x98\x80"), 1u);
}

}  // namespace
}  // namespace bellwick::tervald
