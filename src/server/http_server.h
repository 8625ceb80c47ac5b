// The gateway's one HTTP handler, built once at start-up from the process's
// long-lived objects: the route table with health, the three WebSocket
// endpoints, the authenticated API under "/api/" and the web client.
//
//   rt::Result<net::Handler> h = server::NewHTTPServerWithMesh(cfg, sessions, store, mesh_routes);
//   if (!h) fatal("build route table failed", {{"err", h.error()}});
//   net::ServerOptions http;
//   http.handler = *h;
//
// Outer table: "GET /healthz"; "/ws/v2", "/ws/v2/agent" and "/ws/v2/terminal"
// for every method (one endpoint server shared by the three; each connection
// authenticates in its hello); "/t/", the public tunnel proxy (tunnel_proxy.h),
// with "/t" redirected to it; the public "GET
// /api/public/history-shares/{token}"; "/api/" behind the bearer check with
// the gateway token, leading to the inner table ("GET /api/image-proxy",
// "GET /api/status", the two file routes, the agent administration routes,
// then the mesh routes); "/" the web client.
//
// `cfg`, `sessions` and `store` are held by reference for the life of the
// handler: `cfg` must outlive it (start-up keeps it for the whole process).
#pragma once

#include <functional>
#include <memory>

#include "net/http.h"
#include "rt/error.h"
#include "server/routes.h"

namespace bellwick::config {
struct Config;
}
namespace bellwick::session {
class Manager;
}
namespace bellwick::agenttoken {
class Store;
}

namespace bellwick::server {

// What the route table takes from the mesh manager: a call that adds the
// mesh HTTP API to the authenticated table (RouteTable::HandleAPI), run once
// after the agent routes. Empty: no mesh routes.
using MeshRoutes = std::function<rt::Error(RouteTable& routes)>;

// Fails when a route cannot be registered or the embedded web client is
// missing; start-up then ends.
rt::Result<net::Handler> NewHTTPServerWithMesh(const config::Config& cfg,
                                               std::shared_ptr<session::Manager> sessions,
                                               std::shared_ptr<agenttoken::Store> store,
                                               MeshRoutes mesh);

}  // namespace bellwick::server
