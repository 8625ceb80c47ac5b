// Random version-4 UUIDs in their canonical text form, for the request ids
// and stream ids the session manager makes up.
#pragma once

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <string>

namespace bellwick::session::internal {

inline std::string NewUUID() {
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

}  // namespace bellwick::session::internal
