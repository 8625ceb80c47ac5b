// Small text helpers of the runtime.
//
//   std::string shown = tervald::capOutput(text, 512);        // head + kOutputTruncatedNotice
//   std::string line = tervald::oneLine(text, 200);           // one line, cut, "…" appended
//
// They work on bytes: a text that is not valid UTF-8 is cut where no
// continuation byte (0x80 to 0xBF) starts the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "rt/json_depth.h"

namespace bellwick::tervald {

// Why JSON from outside (a provider, the model, an engine) was refused
// before it was decoded: it nests deeper than rt::kMaxJsonDepth.
inline constexpr std::string_view kJSONTooDeep = "nested deeper than 512 levels";
static_assert(rt::kMaxJsonDepth == 512, "kJSONTooDeep names the limit");

// Appended to a text that was cut by capOutput.
inline constexpr std::string_view kOutputTruncatedNotice =
    "\n…[truncated: output exceeded the tool output limit]";

// `s` itself when it is at most `limit` bytes long; otherwise
// rt::UTF8Prefix(s, limit) followed by kOutputTruncatedNotice.
std::string capOutput(std::string_view s, size_t limit);

// The text on one line: runs of white space (Unicode) become one blank, none
// leads or trails. A result over `limit` bytes is cut to rt::UTF8Prefix(limit)
// and "…" is appended (so at most limit + 3 bytes); bytes that are not UTF-8
// are kept as they are.
std::string oneLine(std::string_view text, size_t limit);

}  // namespace bellwick::tervald
