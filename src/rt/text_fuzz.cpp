// Fuzz target of the text rules (utf8.h, text.h, json_text.h). Input: any
// bytes. Promises: DecodeRune takes exactly the sequences that
// ValidUTF8SequenceLength accepts and gives back their code points;
// NextRune's walk is RuneCount long and rebuilds ToValidUTF8; the JSON
// writers' output reads back (as JSON) as the text with U+FFFD for each
// byte that is not UTF-8; the quoted forms are valid UTF-8 without a raw
// control byte; UTF8Prefix and the trims cut only where they may.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_target.h"
#include "rt/json_text.h"
#include "rt/text.h"
#include "rt/utf8.h"

namespace rt = bellwick::rt;
namespace fuzz = bellwick::fuzz;

namespace {

// No byte below 0x20; with `del`, no 0x7F either (JSON lets DEL stand as it is).
bool NoRawControl(std::string_view s, bool del = true) {
  for (unsigned char c : s) {
    if (c < 0x20 || (del && c == 0x7F)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  const std::string valid = rt::ToValidUTF8(s);

  std::string rebuilt;
  size_t steps = 0;
  for (size_t i = 0; i < s.size(); ++steps) {
    char32_t cp = 0;
    const size_t n = rt::DecodeRune(s, i, &cp);
    fuzz::Require(n == rt::ValidUTF8SequenceLength(s, i),
                  "DecodeRune takes what the UTF-8 check takes");
    if (n != 0) {
      std::string again;
      rt::AppendUTF8(again, cp);
      fuzz::Require(again == s.substr(i, n), "a decoded code point encodes as its bytes");
    }
    size_t j = i;
    rt::AppendUTF8(rebuilt, rt::NextRune(s, j));
    fuzz::Require(j == i + (n == 0 ? 1 : n), "NextRune steps over one sequence or one byte");
    i = j;
  }
  fuzz::Require(steps == rt::RuneCount(s), "RuneCount counts NextRune's steps");
  fuzz::Require(rebuilt == valid, "NextRune's walk rebuilds ToValidUTF8");

  for (bool shortEscapes : {false, true}) {
    std::string json;
    shortEscapes ? rt::AppendJSONStringShortEscapes(json, s) : rt::AppendJSONString(json, s);
    fuzz::Require(NoRawControl(json, false) && json.find_first_of("<>&") == std::string::npos,
                  "a JSON string holds no raw control byte and no \"<\", \">\" or \"&\"");
    const nlohmann::json back = nlohmann::json::parse(json, nullptr, false);
    fuzz::Require(back.is_string() && back.get<std::string>() == valid,
                  "a JSON string reads back as the text");
  }
  std::string log;
  rt::AppendLogValue(log, s);
  for (const std::string& quoted : {rt::Quote(s), rt::QuoteControls(s), log}) {
    fuzz::Require(rt::IsValidUTF8(quoted) && NoRawControl(quoted),
                  "a quoted form is valid UTF-8 without controls");
  }
  fuzz::Require(rt::Quote(s).front() == '"' && rt::Quote(s).back() == '"',
                "Quote is in double quotes");

  for (size_t limit : {size_t{0}, size_t{1}, size_t{3}, s.size() / 2, s.size()}) {
    const std::string_view head = rt::UTF8Prefix(s, limit);
    fuzz::Require(head.size() <= limit && s.substr(0, head.size()) == head,
                  "UTF8Prefix is a prefix within the limit");
    fuzz::Require(!rt::IsValidUTF8(s) || rt::IsValidUTF8(head),
                  "UTF8Prefix never splits a character");
  }

  const std::string_view t = rt::TrimSpace(s);
  fuzz::Require(rt::TrimSpace(t) == t, "TrimSpace leaves nothing more to trim");
  const std::string_view a = rt::TrimASCIISpace(s);
  fuzz::Require(a.empty() || (rt::kASCIISpace.find(a.front()) == std::string_view::npos &&
                              rt::kASCIISpace.find(a.back()) == std::string_view::npos),
                "TrimASCIISpace leaves no ASCII blank at either end");
  fuzz::Require(s.find(a) != std::string_view::npos, "a trim is a part of the text");
  return 0;
}

std::vector<std::string> bellwick::fuzz::Seeds() {
  return {"",
          "plain",
          " \t agent-1\u00a0",
          "a\"b\\c\n\x01\x7f",
          "<a>&",
          "caf\u00e9 \u2028\u2029\ufeff",
          "\U0001F600\U000F0000\ue000",
          "bad\xff\xc3",
          "\xe0\x80\x80\xed\xa0\x80\xf4\x90\x80\x80",
          "\xe2\x82"};
}
