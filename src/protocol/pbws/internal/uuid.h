// Random version-4 UUIDs in their canonical lower-case text form.
#pragma once

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <string>

namespace bellwick::pbws::internal {

inline std::string NewUUID() {
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

}  // namespace bellwick::pbws::internal
