// Unique identifiers of the mesh: 22 characters from the digits and the
// upper- and lower-case letters, the form the messaging client uses for
// inbox names and the mesh for envelope, trace, span and task ids.
//
//   std::string id = mesh::internal::NextNUID();   // "h3P2kQ9xV0aLm4ZbR8tY1c"
//
// Each id is a 12-character random prefix followed by a 10-character sequence
// that advances by a random step; the prefix is drawn afresh from the secure
// random source when the sequence runs out. Safe for concurrent use.
#pragma once

#include <string>

namespace bellwick::mesh::internal {

inline constexpr size_t kNUIDLength = 22;

std::string NextNUID();

}  // namespace bellwick::mesh::internal
