// The mesh HTTP API's routes over the mesh manager: status, health,
// registration, discovery, dispatch, mailbox, emit, subscribe, events,
// reputation and trust. Manager calls block on the messaging client, so
// each runs on the blocking pool; those that wait for a remote peer
// (dispatch, with its approval, discovery, remote tasks) run on threads of
// their own instead, kMaxMeshWaits at once (more: 503 kMeshWaitsFullText).
//
//   handler::RegisterMeshRoutes(manager, [&](std::string_view p, net::Handler h) { return
//   table.HandleAPI(p, h); });
//
// Failures of the manager go through writeMeshError: 503 when the mesh is
// not connected, 403 when governance denied a dispatch, 502 otherwise.
// Bodies over 1 MiB are answered 413 {"error":"request body too large"}.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/manager.h"
#include "net/http.h"
#include "rt/error.h"

namespace bellwick::handler {

inline constexpr size_t kMeshBodyLimit = 1 << 20;
// Mesh calls waiting for a remote peer at once, and the answer to one more.
inline constexpr size_t kMaxMeshWaits = 32;
inline constexpr std::string_view kMeshWaitsFullText = "too many mesh calls waiting";

using RouteAdder = std::function<rt::Error(std::string_view pattern, net::Handler handler)>;

rt::Error RegisterMeshRoutes(mesh::ManagerPtr manager, const RouteAdder& add);

void writeMeshError(net::ResponseWriter& w, const rt::Error& err);

// Trimmed items of a comma-separated list, empty ones dropped.
std::vector<std::string> splitQueryList(std::string_view text);

}  // namespace bellwick::handler
