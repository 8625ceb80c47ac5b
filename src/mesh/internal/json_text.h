// JSON text helpers of the mesh: a compact writer that escapes "<", ">" and
// "&" (and U+2028, U+2029) inside strings, the "%v" text of a list, and a
// scanner that returns the members of a JSON object with the exact raw text
// of each value.
//
//   std::string s = WriteJSON(nlohmann::json{{"a", "<b>"}});    // {"a":"\u003cb\u003e"}
//   FormatList({"0.3.0", "0.4.0"});                              // "[0.3.0 0.4.0]"
//   rt::Result<std::vector<Member>> m = ScanObject(R"({"payload": {"x":1} })");
//   // m->at(0).key == "payload", m->at(0).raw == R"({"x":1})"
//
// The scanner checks the whole text as JSON (one value, white space around
// it allowed) and fails with a short reason when it is not, when it nests
// deeper than rt::kMaxJsonDepth (the top-level object counts as one), or
// when the top-level value is not an object. Its walk is recursive, bounded
// by that limit. Keys are decoded; values are kept as the
// text between their first and last character.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"

namespace bellwick::mesh::internal {

// Appends `s` as a JSON string (quotes included). Bytes that are not UTF-8
// become U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);
std::string JSONString(std::string_view s);

// Compact JSON of a value, strings escaped as AppendJSONString does.
std::string WriteJSON(const nlohmann::json& v);
std::string WriteJSON(const nlohmann::ordered_json& v);

// "[a b c]": the elements separated by single blanks.
std::string FormatList(const std::vector<std::string>& items);

struct Member {
  std::string key;
  std::string_view raw;  // points into the scanned text
};

rt::Result<std::vector<Member>> ScanObject(std::string_view text);

// Decodes a raw JSON string value (quotes included); false when `raw` is not one.
bool DecodeString(std::string_view raw, std::string& out);

// True when `raw` is exactly valid JSON (one value, white space allowed).
bool ValidJSON(std::string_view raw);

}  // namespace bellwick::mesh::internal
