/*
 * Checks the quick flat-object parse against nlohmann's full parser over one table of texts. Each
 * text must be answered or declined as its row says; an answered one is then parsed in full too,
 * and both values are turned into typed text and compared.
 */
#include "session/internal/flat_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bellwick::session::internal {
namespace {

using nlohmann::json;

// Every member's type and value as text, so 0 (unsigned) and -0 (signed) or 1
// and 1.0 are told apart.
std::string Typed(const json& v) {
  // The type number carries the difference: 0 and -0 both dump as 0, but one is stored unsigned
  // and the other signed.
  std::string out = std::to_string(static_cast<int>(v.type())) + ":" + v.dump();
  if (v.is_object())
    for (const auto& [k, m] : v.items()) out += "|" + k + "=" + Typed(m);
  return out;
}

TEST(FlatJsonTest, AnswersExactlyAsTheFullParser) {
  struct Case {
    std::string text;
    bool quick;  // the quick parse answers
  };
  // Digit counts sit on both sides of the limit: 18 digits are answered, 19 are not.
  const std::vector<Case> cases = {
      {R"({"type":"token","text":"Hello"})", true},
      {" \t\r\n{ \"a\" : \"x\" , \"b\":true,\"c\":false ,\"d\":null }\n ", true},
      {R"({})", true},
      {R"({"":""})", true},
      {R"({"a":"1","a":"2"})", true},  // the last of repeated names
      {R"({"n":0,"m":-0,"k":123456789012345678,"j":-42})", true},
      {"{\"del\":\"\x7f\"}", true},
      // The full parser's business.
      {R"({"n":1234567890123456789})", false},
      {R"({"n":1.5})", false},
      {R"({"n":1e3})", false},
      {R"({"n":01})", false},
      {R"({"n":-})", false},
      {R"({"s":"a\"b"})", false},
      {R"({"s":"caf\u00e9"})", false},
      {"{\"s\":\"caf\xc3\xa9\"}", false},
      {"{\"s\":\"\xff\"}", false},
      {"{\"s\":\"tab\there\"}", false},
      {R"({"o":{"x":1}})", false},
      {R"({"a":[1,2]})", false},
      {R"([1])", false},
      {R"("x")", false},
      {R"({"a":1,})", false},
      {R"({"a":1} x)", false},
      {R"({"a":1}{})", false},
      {R"({"a":tru})", false},
      {R"({"a":truex})", false},
      {R"({"a" 1})", false},
      {R"({"a":1)", false},
      {R"({"a)", false},
      {"{\"a\":1}\v", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<json> quick = ParseFlatObject(c.text);
    EXPECT_EQ(quick.has_value(), c.quick);
    // A declined text may still be valid JSON, such as {"n":1.5}; there is just no quick value to
    // compare.
    if (!quick) continue;
    // With exceptions off, bad text gives a discarded value, which the object check below turns
    // into a failure.
    const json full = json::parse(c.text, nullptr, false);
    ASSERT_TRUE(full.is_object());
    EXPECT_EQ(Typed(*quick), Typed(full));
  }
}

}  // namespace
}  // namespace bellwick::session::internal
