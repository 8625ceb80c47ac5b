// Small text helpers of the runtime.
//
//   std::string_view head = tervald::utf8Prefix(text, 512);   // no character split
//   std::string shown = tervald::capOutput(text, 512);        // head + kOutputTruncatedNotice
//
// Both work on bytes: a text that is not valid UTF-8 is cut where no
// continuation byte (0x80 to 0xBF) starts the rest.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bellwick::tervald {

// Appended to a text that was cut by capOutput.
inline constexpr std::string_view kOutputTruncatedNotice =
    "\n…[truncated: output exceeded the tool output limit]";

// The longest prefix of `s` of at most `limit` bytes that does not end
// inside a UTF-8 character: the cut moves back while the byte at the cut is a
// continuation byte.
std::string_view utf8Prefix(std::string_view s, size_t limit);

// `s` itself when it is at most `limit` bytes long; otherwise utf8Prefix(s,
// limit) followed by kOutputTruncatedNotice.
std::string capOutput(std::string_view s, size_t limit);

}  // namespace bellwick::tervald
