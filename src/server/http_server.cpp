/*
 * Assembles the gateway's single HTTP handler. It makes a route table, registers the WebSocket
 * endpoints, the public tunnel and share paths, the API routes and any mesh routes on it, and then
 * wraps the table in the handler it returns. The first step that fails ends the build, and its
 * error is returned in place of a handler. The session manager is shared by the routes, so they
 * work on the same connected agents. When a tunnel host is configured, the wrapper chooses by host
 * name before the table sees the path.
 */
#include "server/http_server.h"

#include <string_view>
#include <utility>

#include "auth/agenttoken/store.h"
#include "config/config.h"
#include "handler/agents.h"
#include "handler/files.h"
#include "handler/image_proxy.h"
#include "protocol/pbws/server.h"
#include "protocol/shared/origin.h"
#include "server/endpoint_settings.h"
#include "server/history_share.h"
#include "server/tunnel_proxy.h"
#include "session/manager.h"

namespace bellwick::server {

rt::Result<net::Handler> NewHTTPServerWithMesh(const config::Config& cfg,
                                               std::shared_ptr<session::Manager> sessions,
                                               std::shared_ptr<agenttoken::Store> store,
                                               MeshRoutes mesh) {
  RouteOptions options;
  options.token = cfg.Token;
  options.agent_statuses = AgentStatusesFrom(sessions);
  rt::Result<std::shared_ptr<RouteTable>> made = NewRouteTable(std::move(options));
  if (!made) return made.error();
  std::shared_ptr<RouteTable> routes = *made;

  // One endpoint server for the three WebSocket endpoints; their handlers
  // refer to it weakly, so the handler returned below keeps it.
  pbws::ServerPtr endpoints = pbws::NewServer(EndpointSettings(cfg), sessions, store);
  for (auto& [pattern, h] :
       {std::pair<std::string_view, net::Handler>{"/ws/v2", endpoints->BrowserHandler()},
        {"/ws/v2/agent", endpoints->AgentHandler()},
        {"/ws/v2/terminal", endpoints->TerminalHandler()}}) {
    if (rt::Error err = routes->Handle(pattern, h)) return err;
  }
  // The public tunnel paths: knowing the slug is enough. With a tunnel
  // host, "/t/" only redirects there.
  const TunnelProxyOptions tunnelOptions{
      .responseTimeout = cfg.RequestTimeout,
      .writeTimeout = cfg.WebSocketWriteTimeout,
      .tunnelHost = cfg.TunnelHost,
  };
  if (rt::Error err = routes->Handle("/t/", publicTunnelProxy(sessions, tunnelOptions))) return err;

  if (rt::Error err = routes->Handle("GET /api/public/history-shares/{token}",
                                     HistoryShareHandler(sessions, cfg.RequestTimeout))) {
    return err;
  }
  if (rt::Error err =
          routes->HandleAPI("GET /api/image-proxy", handler::ImageProxy(cfg.RequestTimeout))) {
    return err;
  }
  if (rt::Error err = handler::RegisterFileRoutes(
          [&](std::string_view pattern, net::Handler h) {
            return routes->HandleAPI(pattern, std::move(h));
          },
          handler::FilesAPI{.sm = sessions,
                            .request_timeout = cfg.RequestTimeout,
                            .max_message_bytes = cfg.MaxMessageBytes})) {
    return err;
  }
  if (rt::Error err = handler::RegisterAgentRoutes(
          [&](std::string_view pattern, net::Handler h) {
            return routes->HandleAPI(pattern, std::move(h));
          },
          handler::AgentsAPI{.sm = sessions, .tokens = store})) {
    return err;
  }
  // An empty `mesh` adds nothing. Otherwise it registers on the same table, after the gateway's
  // own routes, and its error ends the build like the others.
  if (mesh) {
    if (rt::Error err = mesh(*routes)) return err;
  }

  net::Handler table = routes->Handler();
  if (cfg.TunnelHost.empty()) {
    // `endpoints` is not used in the body; capturing it is what keeps the endpoint server alive
    // once this function has returned.
    return net::Handler([endpoints, table = std::move(table)](
                            net::Request& req, net::ResponseWriter& w) { return table(req, w); });
  }
  // Every request for a name under the tunnel host is that tunnel's, paths
  // and all; the gateway's own routes answer only its other names.
  net::Handler tunnels = tunnelHostProxy(sessions, tunnelOptions);
  return net::Handler([endpoints, table = std::move(table), tunnels = std::move(tunnels),
                       host = cfg.TunnelHost](net::Request& req, net::ResponseWriter& w) {
    // The host is tested before the path. With the tunnel host "tunnels.example", a request for
    // "/ws/v2" at "abc.tunnels.example" goes to that tunnel, while the same path at another name
    // reaches the gateway's own endpoint.
    if (shared::TunnelHostLabel(req.Host(), host)) return tunnels(req, w);
    return table(req, w);
  });
}

}  // namespace bellwick::server
