// Writing text into JSON and into messages, and reading JSON objects
// member by member.
//
// One JSON string writer: "<", ">" and "&" (and U+2028, U+2029) are escaped
// inside strings, bytes that are not UTF-8 become U+FFFD. One double-quoted
// form for names in messages and log lines, with escapes for quotes,
// backslashes, controls and bytes that are not UTF-8; its variants differ
// only in which characters beyond ASCII they escape.
//
//   std::string s = rt::WriteJSON(nlohmann::json{{"a", "<b>"}});   // {"a":"\u003cb\u003e"}
//   rt::AppendJSONString(out, name);                               // "name" as a JSON string
//   std::string m = "unknown approval " + rt::Quote(id);          // unknown approval "a\tb"
//   rt::AppendLogValue(line, value);       // bare when safe, else quoted as a log value
//   rt::Result<std::vector<rt::Member>> m = rt::ScanObject(R"({"payload": {"x":1} })");
//   // m->at(0).key == "payload", m->at(0).raw == R"({"x":1})"
//
// The scanner checks the whole text as JSON (one value, white space around
// it allowed) and fails with a short reason when it is not, when it nests
// deeper than rt::kMaxJsonDepth (the top-level object counts as one), or
// when the top-level value is not an object. Its walk is recursive, bounded
// by that limit. Keys are decoded; values are kept as the
// text between their first and last character.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"

namespace bellwick::rt {

// Appends `s` as a JSON string (quotes included). Bytes that are not UTF-8
// become U+FFFD; "<", ">", "&", U+2028 and U+2029 are escaped as \uXXXX, and
// so is every control but "\n", "\r" and "\t".
void AppendJSONString(std::string& out, std::string_view s);
std::string JSONString(std::string_view s);

// AppendJSONString with "\b" and "\f" for backspace and form feed (the form
// of the HTTP error bodies) instead of \u0008 and \u000c.
void AppendJSONStringShortEscapes(std::string& out, std::string_view s);

// `s` in double quotes for a message: \" \\ \a \b \f \n \r \t \v, \xNN
// for other ASCII controls and for bytes that are not UTF-8, \uXXXX (or
// \UXXXXXXXX) for characters that do not print (format characters,
// separators other than the blank, private use, non-characters).
std::string Quote(std::string_view s);

// Quote, with every valid character beyond ASCII kept as it is.
std::string QuoteControls(std::string_view s);

// Appends a log value: `s` itself when it is not empty and holds no blank,
// control, "=", '"', byte that is not UTF-8 or invisible character; else `s`
// quoted as Quote does, escaping as \uXXXX only the invisible characters
// beyond ASCII (C1 controls, no-break and other spaces, zero-width and
// direction marks, separators, the byte-order mark).
void AppendLogValue(std::string& out, std::string_view s);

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

}  // namespace bellwick::rt
