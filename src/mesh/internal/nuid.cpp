/*
 * Ids come from one process-wide generator, seeded on its first use and advanced under its lock,
 * so concurrent callers draw from a single sequence.
 */
#include "mesh/internal/nuid.h"

#include <cstdint>
#include <mutex>
#include <string_view>

#include "mesh/agent_id.h"

namespace bellwick::mesh::internal {
namespace {

constexpr std::string_view kDigits =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr size_t kPrefixLength = 12;
constexpr size_t kSeqLength = 10;
constexpr int64_t kMaxSeq = 839299365868340224LL;  // 62^10
constexpr int64_t kMinInc = 33;
constexpr int64_t kMaxInc = 333;

// A random value below `bound` from the secure source (the digits string of
// RandomAlnum read back as base-62 digits).
int64_t randomBelow(int64_t bound) {
  std::string r = RandomAlnum(10);
  uint64_t v = 0;
  for (char c : r) v = v * 62 + static_cast<uint64_t>(kDigits.find(c));
  // Ten base-62 digits stay below 62^10, so `v` cannot overflow, and for kMaxSeq the remainder
  // changes nothing.
  return static_cast<int64_t>(v % static_cast<uint64_t>(bound));
}

struct generator {
  std::mutex mu;
  std::string prefix;
  int64_t seq = 0;
  int64_t inc = 0;

  void reset() {
    prefix = RandomAlnum(kPrefixLength);
    seq = randomBelow(kMaxSeq);
    // The step lies in 33..332; kMaxInc itself is never drawn.
    inc = kMinInc + randomBelow(kMaxInc - kMinInc);
  }

  std::string next() {
    std::lock_guard lock(mu);
    if (prefix.empty()) reset();
    seq += inc;
    // Keeps `seq` within ten digits; a value drawn here is used without a step.
    if (seq >= kMaxSeq) reset();
    std::string out = prefix;
    out.resize(kNUIDLength);
    int64_t s = seq;
    // Fills from the right, lowest digit first, padding with '0': 63 gives "0000000011".
    for (size_t i = kNUIDLength; i > kPrefixLength; --i) {
      out[i - 1] = kDigits[static_cast<size_t>(s % 62)];
      s /= 62;
    }
    return out;
  }
};

}  // namespace

std::string NextNUID() {
  static generator g;
  return g.next();
}

}  // namespace bellwick::mesh::internal
