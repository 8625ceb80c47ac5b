// The gateway's one HTTP handler: the outer route table with the public
// routes, the bearer check in front of "/api/", the inner table of the
// authenticated API, the health and status routes and the web client.
//
//   server::RouteOptions opt;
//   opt.token = cfg.Token;
//   opt.agent_statuses = server::AgentStatusesFrom(manager);   // "agents" of /api/status
//   rt::Result<std::shared_ptr<server::RouteTable>> routes = server::NewRouteTable(std::move(opt));
//   if (!routes) fatal(...);                                    // no embedded web client
//   (*routes)->Handle("/ws/v2/agent", agent_endpoint);          // public
//   (*routes)->HandleAPI("GET /api/agents", list_agents);       // behind the bearer check
//   net::ServerOptions http;  http.handler = (*routes)->Handler();
//
// Routes are registered during start-up only, before serving begins.
//
// Built in: "GET /healthz" ({"ok":true}), "/api/" (bearer check, then the
// inner table: 404 "404 page not found" and 405 with "Allow" after the
// check), "GET /api/status" ({"agents": [...], "protocol_usage": {...}}) and
// "/" (the web client, every method no other pattern takes).
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "net/http.h"
#include "rt/error.h"
#include "server/embedded.h"
#include "server/mux.h"

namespace bellwick::session {
class Manager;
}

namespace bellwick::server {

struct RouteOptions {
  // The gateway token the bearer check compares with.
  std::string token;
  // The "agents" list of the status route (a JSON array); none gives [].
  std::function<nlohmann::json()> agent_statuses;
  // The web client tree; none: the one built into the program (web/dist).
  const EmbeddedTree* web = nullptr;
};

class RouteTable {
 public:
  // A public route in the outer table.
  rt::Error Handle(std::string_view pattern, net::Handler handler);
  // An authenticated route in the inner table ("/api/..." paths).
  rt::Error HandleAPI(std::string_view pattern, net::Handler handler);
  // The handler for the HTTP server.
  net::Handler Handler() const;

 private:
  friend rt::Result<std::shared_ptr<RouteTable>> NewRouteTable(RouteOptions options);
  RouteTable() = default;
  std::shared_ptr<Mux> outer_ = std::make_shared<Mux>();
  std::shared_ptr<Mux> inner_ = std::make_shared<Mux>();
};

// Fails when the web client tree is missing or has no "index.html".
rt::Result<std::shared_ptr<RouteTable>> NewRouteTable(RouteOptions options);

// The status route's "agents" from the session manager: one object per known
// agent, sorted by agent id.
std::function<nlohmann::json()> AgentStatusesFrom(std::shared_ptr<session::Manager> manager);

// writeJSON with "Content-Type: application/json; charset=utf-8".
void writeJSON(net::ResponseWriter& w, int status, const nlohmann::json& value);

}  // namespace bellwick::server
