// Times of the mesh as text: RFC 3339 in UTC.
//
//   Time t = Now();
//   FormatTime(t);       // "2026-03-01T12:00:05.1Z" (up to nine fraction digits, zeros dropped)
//   FormatTimeFixed(t);  // "2026-03-01T12:00:05.100000000Z" (always nine: sorts as text)
//   std::optional<Time> back = ParseTime("2026-03-01T13:00:05+01:00");
//
// The parser takes a date, "T", a time, an optional fraction of any length
// (digits beyond nine are dropped) and "Z" or a numeric offset "+hh:mm" /
// "-hh:mm"; the result is in UTC. A time farther than kMaxTimeFromEpoch from
// 1970 is refused (nothing), so that the difference of any two parsed times,
// or of one and the clock, cannot overflow; ParseTimeSeconds still reads it,
// in whole seconds, for a caller that must say how far off it is.
//
//   ParseTime("9999-01-01T00:00:00Z");          // nothing
//   ParseTimeSeconds("9999-01-01T00:00:00Z");   // 253370764800s after the epoch
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bellwick::mesh {

// A point in time, UTC, with nanosecond resolution. Time{} is the zero time.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
// The mesh clock; tests inject their own.
using Clock = std::function<Time()>;

// The system clock in UTC.
Time Now();

// `c`, or the wall clock when `c` is empty.
inline Clock orNow(Clock c) { return c ? std::move(c) : Clock(&Now); }

std::string FormatTime(Time t);
std::string FormatTimeFixed(Time t);
// Half the span of Time: about 146 years either side of 1970 (1823 to 2116).
inline constexpr std::chrono::nanoseconds kMaxTimeFromEpoch{
    std::chrono::nanoseconds::max().count() / 2};

std::optional<Time> ParseTime(std::string_view s);
// The well-formed time `s` in whole seconds, in range or not.
std::optional<std::chrono::sys_seconds> ParseTimeSeconds(std::string_view s);

}  // namespace bellwick::mesh
