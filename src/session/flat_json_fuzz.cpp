// Fuzz target of the quick flat-object parse: whenever ParseFlatObject
// answers, nlohmann::json::parse accepts the same text and gives the same
// value, number types included.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_target.h"
#include "session/internal/flat_json.h"

namespace fuzz = bellwick::fuzz;

// Checks one direction: a declined text ends the run here, even when it is valid JSON.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<nlohmann::json> quick = bellwick::session::internal::ParseFlatObject(text);
  if (!quick) return 0;
  // With exceptions off, rejected text gives a discarded value, which the next check can report.
  nlohmann::json full = nlohmann::json::parse(text, nullptr, false);
  fuzz::Require(!full.is_discarded(), "a quick answer is valid JSON");
  // nlohmann's == compares numbers by value, so 1 equals 1.0; the dumps "1" and "1.0" tell them
  // apart.
  fuzz::Require(*quick == full && quick->dump() == full.dump(),
                "a quick answer is the full parse's value");
  // A signed 1 and an unsigned 1 are equal and dump alike, so the types need a check of their own.
  for (auto it = full.begin(); it != full.end(); ++it) {
    fuzz::Require(quick->at(it.key()).type() == it->type(),
                  "a quick answer keeps every member's type");
  }
  return 0;
}

std::vector<std::string> bellwick::fuzz::Seeds() {
  return {
      R"({"type":"token","text":"Hello"})",
      R"( { "a" : 1 , "b" : -2 , "c" : true , "d" : false , "e" : null } )",
      R"({"n":9223372036854775807,"m":-9223372036854775808,"u":18446744073709551615})",
      R"({"x":"1","x":"2"})",
      R"({})",
      R"({"a":"\u00e9"})",
      R"({"a":1.5,"b":1e3,"c":[1]})",
      R"({"a":01})",
  };
}
