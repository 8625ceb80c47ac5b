// The shared rules for outside input: trimming, UTF-8, JSON depth, durations.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "rt/duration.h"
#include "rt/json_depth.h"
#include "rt/text.h"
#include "rt/utf8.h"

namespace bellwick::rt {
namespace {

using namespace std::chrono_literals;

// Covers one-, two- and three-byte white space at either end, including a text that is nothing
// else and trims to empty.
TEST(TrimSpaceTest, RemovesAsciiAndUnicodeWhiteSpaceOnBothSides) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"agent-1", "agent-1"},
      {" \t\r\nagent-1\v\f ", "agent-1"},
      {"\u00a0agent-1", "agent-1"},
      {"agent-1\u00a0", "agent-1"},
      {"\u2000\u200a agent-1 \u3000", "agent-1"},
      {"\u0085\u1680\u2028\u2029\u202f\u205fagent-1", "agent-1"},
      {"a\u00a0b", "a\u00a0b"},            // inside stays
      {"\u200bagent-1", "\u200bagent-1"},  // zero-width space is not white space
      {"\u00a0\u3000", ""},
      {"\xC2", "\xC2"},  // a cut sequence is not white space
  };
  for (const Case& c : cases) EXPECT_EQ(Trimmed(c.in), c.want) << c.in;
  // SpaceAt gives the byte length of the white space that starts at an index: U+3000 at index 1
  // takes three bytes. It is 0 for other characters and at the end of the text.
  EXPECT_EQ(SpaceAt("a\xE3\x80\x80", 1), 3u);
  EXPECT_EQ(SpaceAt("a ", 0), 0u);
  EXPECT_EQ(SpaceAt("a", 1), 0u);
}

TEST(Utf8Test, DecodeRuneTakesOnlyValidSequences) {
  struct Case {
    std::string text;
    size_t len;     // 0: no valid sequence at the start
    char32_t rune;  // when len > 0
  } cases[] = {
      {"a", 1, U'a'},
      {"\u00e9x", 2, U'\u00e9'},
      {"\u20ac", 3, U'\u20ac'},
      {"\U0001F600", 4, U'\U0001F600'},
      {"\U0010FFFF", 4, U'\U0010FFFF'},
      {"\x80", 0, 0},              // continuation byte
      {"\xC0\xAF", 0, 0},          // overlong
      {"\xE0\x80\x80", 0, 0},      // overlong
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xE2\x82", 0, 0},          // cut
      {"\xFF", 0, 0},
  };
  for (const Case& c : cases) {
    // The "?" is a marker: where no valid sequence starts, DecodeRune must return 0 and leave the
    // output untouched.
    char32_t r = U'?';
    EXPECT_EQ(DecodeRune(c.text, 0, &r), c.len) << c.text;
    EXPECT_EQ(r, c.len ? c.rune : U'?') << c.text;
  }
  // NextRune steps over one byte, as U+FFFD, where DecodeRune finds none.
  const std::string text = "a\xE2\x82\u20ac";
  // NextRune moves i itself. The six bytes give four runes: "a", one U+FFFD each for E2 and 82,
  // then the euro sign from the last three.
  size_t i = 0;
  std::u32string runes;
  while (i < text.size()) runes.push_back(NextRune(text, i));
  EXPECT_EQ(runes, U"a\uFFFD\uFFFD\u20ac");
}

TEST(Utf8Test, ValidAndInvalidForms) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"r\u00e9sum\u00e9", true},
      {"\xF0\x9F\x98\x80", true},
      {"r\xe9sum\xe9.txt", false},  // Latin-1
      {"\xFF", false},
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // cut
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidUTF8(c.text), c.valid) << c.text;
  // E9 opens a three-byte sequence in UTF-8, but the "s" after it cannot continue one, so only E9
  // is replaced and the "s" stays.
  EXPECT_EQ(ToValidUTF8("r\xe9sum\xe9.txt"), "r\uFFFDsum\uFFFD.txt");
  EXPECT_EQ(ToValidUTF8("ok \u00e9"), "ok \u00e9");
}

// Builds `depth` openers followed by as many closers: Nested(2) is "[[]]".
std::string Nested(int depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

// The default limit is inclusive: 512 levels pass and 513 fail.
TEST(JsonDepthTest, LimitCountsContainersOutsideStrings) {
  EXPECT_TRUE(JsonDepthWithin(Nested(511)));
  EXPECT_TRUE(JsonDepthWithin(Nested(512)));
  EXPECT_FALSE(JsonDepthWithin(Nested(513)));
  EXPECT_FALSE(JsonDepthWithin(Nested(100000)));
  std::string objects;
  // Objects count as arrays do: 513 of them around a single 1 are one too many.
  for (int i = 0; i < 513; ++i) objects += "{\"a\":";
  objects += "1" + std::string(513, '}');
  EXPECT_FALSE(JsonDepthWithin(objects));
  // Brackets in strings, escaped quotes among them, do not count.
  const std::string in_string =
      "[\"" + std::string(600, '[') + "\\\"" + std::string(600, '{') + "\"]";
  // The real depth is 1. The escaped quote in the middle must not end the string, or the 600
  // braces after it would count.
  EXPECT_TRUE(JsonDepthWithin(in_string));
  // A second argument replaces the default limit and is inclusive too.
  EXPECT_TRUE(JsonDepthWithin(Nested(3), 3));
  EXPECT_FALSE(JsonDepthWithin(Nested(4), 3));
}

// Failure shows as a discarded value, both for malformed text and for well-formed text that is too
// deep, so callers check is_discarded() instead of catching.
TEST(JsonDepthTest, ParseRefusesDeepAndInvalidTextWithoutThrowing) {
  EXPECT_EQ(ParseJson<nlohmann::json>(Nested(512)).is_discarded(), false);
  EXPECT_TRUE(ParseJson<nlohmann::json>(Nested(513)).is_discarded());
  EXPECT_TRUE(ParseJson<nlohmann::ordered_json>(Nested(100000)).is_discarded());
  EXPECT_TRUE(ParseJson<nlohmann::json>("{\"a\":").is_discarded());
  EXPECT_TRUE(ParseJson<nlohmann::json>("").is_discarded());
  nlohmann::json ok = ParseJson<nlohmann::json>(R"({"a":[1,"[[["]})");
  ASSERT_TRUE(ok.is_object());
  EXPECT_EQ(ok["a"][1], "[[[");
}

// Without a limit argument the largest value accepted is 86,400,000 ms, one day; zero passes and
// negative values are refused.
TEST(DurationTest, OutsideValuesAreCheckedBeforeArithmetic) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t ms;
    bool ok;
  } cases[] = {
      {0, true},
      {1, true},
      {86'400'000, true},
      {86'400'001, false},
      {-1, false},
      {std::int64_t{1} << 53, false},
      {10'000'000'000'000'000, false},
      {kMax, false},
      {std::numeric_limits<std::int64_t>::min(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckedMillis(c.ms).has_value(), c.ok) << c.ms;
    // The same rows go through the floating-point form. As a double, kMax rounds up to 2^63, which
    // no longer fits the integer type, so the range has to be checked before any conversion back.
    EXPECT_EQ(CheckedMillis(static_cast<double>(c.ms)).has_value(), c.ok) << c.ms;
  }
  // NaN compares false with every bound, so a test for "too small or too large" alone would let it
  // through.
  EXPECT_FALSE(CheckedMillis(std::nan("")).has_value());
  EXPECT_FALSE(CheckedMillis(std::numeric_limits<double>::infinity()).has_value());
  // The second argument sets the largest duration accepted: under 2s, 1500 ms passes and 2001 ms
  // does not.
  EXPECT_EQ(*CheckedMillis(std::int64_t{1500}, 2s), 1500ms);
  EXPECT_FALSE(CheckedMillis(std::int64_t{2001}, 2s).has_value());
  EXPECT_EQ(*CheckedSeconds(std::int64_t{90}), 90s);
  // Turning this many seconds into milliseconds would overflow, so it must be refused before the
  // multiplication.
  EXPECT_FALSE(CheckedSeconds(kMax).has_value());

  // ClampMillis yields a value for each input instead of refusing: too large gives the upper
  // bound, too small or NaN the lower, and 250 ms in range stays as it is.
  EXPECT_EQ(ClampMillis(kMax, 1ms, 180s), 180s);
  EXPECT_EQ(ClampMillis(std::int64_t{-5}, 1ms, 180s), 1ms);
  EXPECT_EQ(ClampMillis(1e300, 1ms, 180s), 180s);
  EXPECT_EQ(ClampMillis(std::nan(""), 1ms, 180s), 1ms);
  EXPECT_EQ(ClampMillis(std::int64_t{250}, 1ms, 180s), 250ms);
}

}  // namespace
}  // namespace bellwick::rt
