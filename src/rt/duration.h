// The one rule for durations taken from outside (JSON fields, query
// parameters, settings sent by peers): a count of milliseconds or seconds is
// checked against a maximum before any arithmetic, so that no value can
// overflow a clock computation.
//
//   // refuse what is out of range (the caller answers with its invalid-argument error)
//   std::optional<std::chrono::milliseconds> t = rt::CheckedMillis(req.timeout_ms);
//   if (!t) return InvalidArgument("timeout_ms out of range");
//
//   // or bring it within the range a Part gives
//   std::chrono::milliseconds t = rt::ClampMillis(req.timeout_ms, 1ms, 180s);
//
// Numbers that arrive as JSON doubles go through the double overloads, which
// also refuse NaN and infinities.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>

namespace bellwick::rt {

// Longest duration accepted from outside where the rule that reads it gives
// no maximum of its own.
inline constexpr std::chrono::milliseconds kMaxOutsideDuration = std::chrono::hours(24);

// `ms` milliseconds when 0 <= ms <= max, else nothing.
inline std::optional<std::chrono::milliseconds> CheckedMillis(
    std::int64_t ms, std::chrono::milliseconds max = kMaxOutsideDuration) {
  if (ms < 0 || ms > max.count()) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

inline std::optional<std::chrono::milliseconds> CheckedMillis(
    double ms, std::chrono::milliseconds max = kMaxOutsideDuration) {
  if (!std::isfinite(ms) || ms < 0 || ms > static_cast<double>(max.count())) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// `s` seconds when 0 <= s <= max, else nothing.
inline std::optional<std::chrono::milliseconds> CheckedSeconds(
    std::int64_t s, std::chrono::milliseconds max = kMaxOutsideDuration) {
  if (s < 0 || s > max.count() / 1000) return std::nullopt;
  return std::chrono::milliseconds(s * 1000);
}

// `ms` milliseconds brought within [lo, hi].
inline std::chrono::milliseconds ClampMillis(std::int64_t ms, std::chrono::milliseconds lo,
                                             std::chrono::milliseconds hi) {
  if (ms < lo.count()) return lo;
  if (ms > hi.count()) return hi;
  return std::chrono::milliseconds(ms);
}

inline std::chrono::milliseconds ClampMillis(double ms, std::chrono::milliseconds lo,
                                             std::chrono::milliseconds hi) {
  if (std::isnan(ms) || ms < static_cast<double>(lo.count())) return lo;
  if (ms > static_cast<double>(hi.count())) return hi;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace bellwick::rt
