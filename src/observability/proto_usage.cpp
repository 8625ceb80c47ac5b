/*
 * Builds the key list and the reports by expanding the header's counter list, so names, values and
 * order come from one place.
 */
#include "observability/proto_usage.h"

namespace bellwick::observability {

namespace {
// Turns each list entry into +1, so the build stops when the list and kCount disagree.
#define BELLWICK_PROTO_USAGE_ONE(name) +1
static_assert(0 BELLWICK_PROTO_USAGE_COUNTERS(BELLWICK_PROTO_USAGE_ONE) == ProtoUsage::kCount);
#undef BELLWICK_PROTO_USAGE_ONE
}  // namespace

const std::array<std::string_view, ProtoUsage::kCount>& ProtoUsage::Keys() {
#define BELLWICK_PROTO_USAGE_KEY(name) #name,
  static const std::array<std::string_view, kCount> keys = {
      BELLWICK_PROTO_USAGE_COUNTERS(BELLWICK_PROTO_USAGE_KEY)};
#undef BELLWICK_PROTO_USAGE_KEY
  return keys;
}

std::vector<std::pair<std::string, int64_t>> ProtoUsage::Ordered() const {
  std::vector<std::pair<std::string, int64_t>> out;
  out.reserve(kCount);
#define BELLWICK_PROTO_USAGE_READ(name) \
  out.emplace_back(#name, name.load(std::memory_order_relaxed));
  BELLWICK_PROTO_USAGE_COUNTERS(BELLWICK_PROTO_USAGE_READ)
#undef BELLWICK_PROTO_USAGE_READ
  return out;
}

// Goes through Ordered, then sorts by key, so report order is lost here.
std::map<std::string, int64_t> ProtoUsage::Snapshot() const {
  std::map<std::string, int64_t> out;
  for (auto& [key, value] : Ordered()) out.emplace(key, value);
  return out;
}

ProtoUsage& Usage() {
  static ProtoUsage usage;
  return usage;
}

}  // namespace bellwick::observability
