/*
 * Feeds the same inputs to every text writer and compares the results byte for byte with a table,
 * one expected column per writer. A second test takes the opposite direction: it parses what the
 * JSON writers produced and expects the original text back. Together they pin both the exact
 * spelling of the escapes and their meaning.
 */
#include "rt/json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace bellwick::rt {
namespace {

// One row per input; each column is what one writer makes of it. The
// writers share their escapes for quotes, backslashes and ASCII controls and
// differ where the rows say.
TEST(JsonTextTest, WritersDifferOnlyWhereTheirRulesDo) {
  struct Case {
    std::string in;
    std::string json;       // AppendJSONString
    std::string jsonShort;  // AppendJSONStringShortEscapes
    std::string quote;      // Quote
    std::string controls;   // QuoteControls
    // The one column whose text may stand without quotes, as for "plain" and "<a>&"; the empty
    // string and "a=b" are quoted.
    std::string log;        // AppendLogValue
  } cases[] = {
      {"", R"("")", R"("")", R"("")", R"("")", R"("")"},
      {"plain", R"("plain")", R"("plain")", R"("plain")", R"("plain")", "plain"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")", R"("a\"b\\c")", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"t\ta\nb\r", R"("t\ta\nb\r")", R"("t\ta\nb\r")", R"("t\ta\nb\r")", R"("t\ta\nb\r")",
       R"("t\ta\nb\r")"},
      {"\b\f", R"("\u0008\u000c")", R"("\b\f")", R"("\b\f")", R"("\b\f")", R"("\b\f")"},
      {"\a\v\x01\x7f",
       R"("\u0007\u000b\u0001)"
       "\x7f\"",
       R"("\u0007\u000b\u0001)"
       "\x7f\"",
       R"("\a\v\x01\x7f")", R"("\a\v\x01\x7f")", R"("\a\v\x01\x7f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")", R"("\u003ca\u003e\u0026")", R"("<a>&")", R"("<a>&")",
       "<a>&"},
      {"a=b", R"("a=b")", R"("a=b")", R"("a=b")", R"("a=b")", R"("a=b")"},
      {"caf\u00e9", "\"caf\u00e9\"", "\"caf\u00e9\"", "\"caf\u00e9\"", "\"caf\u00e9\"",
       "caf\u00e9"},
      {"a\u2028b", R"("a\u2028b")", R"("a\u2028b")", R"("a\u2028b")", "\"a\u2028b\"",
       R"("a\u2028b")"},
      {"a\u00a0b", "\"a\u00a0b\"", "\"a\u00a0b\"", R"("a\u00a0b")", "\"a\u00a0b\"",
       R"("a\u00a0b")"},
      // Private use and non-characters print as escapes only in Quote.
      {"\ue000", "\"\ue000\"", "\"\ue000\"", R"("\ue000")", "\"\ue000\"", "\ue000"},
      {"\U000F0000", "\"\U000F0000\"", "\"\U000F0000\"", R"("\U000f0000")", "\"\U000F0000\"",
       "\U000F0000"},
      // Bytes that are not UTF-8.
      {"bad\xFF\xC3", R"("bad\ufffd\ufffd")", R"("bad\ufffd\ufffd")", R"("bad\xff\xc3")",
       R"("bad\xff\xc3")", R"("bad\xff\xc3")"},
      {"\xE0\x80\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")", R"("\xe0\x80\x80")",
       R"("\xe0\x80\x80")", R"("\xe0\x80\x80")"},
  };
  for (const Case& c : cases) {
    // Fresh strings for each row, because the writers append to what is already there.
    std::string json, jsonShort, log;
    AppendJSONString(json, c.in);
    AppendJSONStringShortEscapes(jsonShort, c.in);
    AppendLogValue(log, c.in);
    EXPECT_EQ(json, c.json) << c.in;
    // Held to the same column as AppendJSONString, so the two cannot drift apart.
    EXPECT_EQ(JSONString(c.in), c.json) << c.in;
    EXPECT_EQ(jsonShort, c.jsonShort) << c.in;
    EXPECT_EQ(Quote(c.in), c.quote) << c.in;
    EXPECT_EQ(QuoteControls(c.in), c.controls) << c.in;
    EXPECT_EQ(log, c.log) << c.in;
  }
}

// Takes valid UTF-8 only: a bad byte is written as U+FFFD and could not read back as itself.
TEST(JsonTextTest, JSONWritersReadBackAsTheText) {
  for (std::string s :
       {"a\"b\\c", "\b\f\n\r\t\x01\x1f", "<a>&", "caf\u00e9 \u2028\u2029", "\U0001F600"}) {
    std::string json, jsonShort;
    AppendJSONString(json, s);
    AppendJSONStringShortEscapes(jsonShort, s);
    EXPECT_EQ(nlohmann::json::parse(json).get<std::string>(), s);
    EXPECT_EQ(nlohmann::json::parse(jsonShort).get<std::string>(), s);
    EXPECT_EQ(WriteJSON(nlohmann::json{{"k", s}}), "{\"k\":" + json + "}");
  }
}

}  // namespace
}  // namespace bellwick::rt
