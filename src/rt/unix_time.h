// Unix times of the wall clock, in the units the wire and the stores use.
//
//   int64_t now = rt::UnixNow();                        // seconds since 1970
//   int64_t ms = rt::UnixMillis(std::chrono::system_clock::now());
#pragma once

#include <chrono>
#include <cstdint>

namespace bellwick::rt {

// Whole seconds since 1970 of a wall-clock time.
inline int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Milliseconds since 1970 of a wall-clock time.
inline int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Whole seconds since 1970, now.
inline int64_t UnixNow() { return UnixSeconds(std::chrono::system_clock::now()); }

}  // namespace bellwick::rt
