/*
 * Turns send and receive results into string literals, which callers may keep but must not free.
 */
#include "rt/chan.h"

namespace bellwick::rt {

const char* ToString(SendStatus s) {
  switch (s) {
    case SendStatus::kOk:
      return "ok";
    case SendStatus::kFull:
      return "full";
    case SendStatus::kClosed:
      return "closed";
    case SendStatus::kCanceled:
      return "canceled";
    case SendStatus::kTimeout:
      return "timeout";
  }
  // With no default label above, compilers can warn about an enumerator that lacks a case.
  return "unknown";
}

const char* ToString(RecvStatus s) {
  switch (s) {
    case RecvStatus::kOk:
      return "ok";
    case RecvStatus::kClosed:
      return "closed";
    case RecvStatus::kCanceled:
      return "canceled";
    case RecvStatus::kTimeout:
      return "timeout";
  }
  // Reached only by a value matching no case, such as an out-of-range cast.
  return "unknown";
}

}  // namespace bellwick::rt
