/*
 * Builds the gateway's two-level routing: an outer mux sees a request first, and its "/api/"
 * handler passes it to the inner mux only once the bearer check lets it through. NewRouteTable
 * registers the built-in routes and stops at the first error, so a caller gets either a complete
 * table or none. The lambdas here own or share what they use and do not depend on the table
 * staying alive.
 */
#include "server/routes.h"

#include "auth/auth.h"
#include "handler/http.h"
#include "observability/proto_usage.h"
#include "server/webui.h"
#include "session/manager.h"

namespace bellwick::server {

rt::Error RouteTable::Handle(std::string_view pattern, net::Handler handler) {
  return outer_->Handle(pattern, std::move(handler));
}

rt::Error RouteTable::HandleAPI(std::string_view pattern, net::Handler handler) {
  return inner_->Handle(pattern, std::move(handler));
}

net::Handler RouteTable::Handler() const { return MuxHandler(outer_); }

rt::Result<std::shared_ptr<RouteTable>> NewRouteTable(RouteOptions options) {
  // The constructor is private, so std::make_shared cannot reach it; this function is a friend and
  // can call new.
  std::shared_ptr<RouteTable> t(new RouteTable());

  // Health: the body is fixed, so it is encoded once.
  auto health_body =
      std::make_shared<const std::string>(handler::EncodeJSON(nlohmann::json{{"ok", true}}));
  if (rt::Error err = t->Handle("GET /healthz",
                                [health_body](net::Request&, net::ResponseWriter& w) -> net::Task {
                                  w.Header().Set("Content-Type", "application/json");
                                  w.WriteHeader(200);
                                  w.WriteView(*health_body);
                                  co_return;
                                })) {
    return err;
  }

  // Status.
  auto statuses = options.agent_statuses;
  if (rt::Error err = t->HandleAPI(
          "GET /api/status", [statuses](net::Request&, net::ResponseWriter& w) -> net::Task {
            // A missing callback and a result that is not an array both become [], so "agents" is
            // an array in either case.
            nlohmann::json agents = statuses ? statuses() : nlohmann::json::array();
            if (!agents.is_array()) agents = nlohmann::json::array();
            nlohmann::json usage = nlohmann::json::object();
            for (const auto& [k, v] : observability::Usage().Snapshot()) usage[k] = v;
            // The qualifier matters: handler::writeJSON answers with plain "application/json",
            // while the writeJSON of this namespace adds a charset.
            handler::writeJSON(w, 200,
                               nlohmann::json{{"agents", std::move(agents)},
                                              {"protocol_usage", std::move(usage)}});
            co_return;
          })) {
    return err;
  }

  // "/api/": the bearer check, then the inner table.
  auto guard = std::make_shared<const auth::Middleware>(auth::HTTPMiddleware(options.token));
  // Shares the inner mux and not t: the outer mux stores this lambda and t owns the outer mux, so
  // holding t would form a reference cycle. Routes added later through HandleAPI land in this same
  // mux.
  std::shared_ptr<const Mux> inner = t->inner_;
  if (rt::Error err = t->Handle(
          "/api/", [guard, inner](net::Request& req, net::ResponseWriter& w) -> net::Task {
            if (std::optional<auth::JSONError> refusal =
                    guard->Check(req.Header("Authorization"))) {
              w.Header().Set("Content-Type", refusal->content_type);
              w.WriteHeader(refusal->status);
              w.Write(refusal->body);
              co_return;
            }
            co_await inner->ServeHTTP(req, w);
          })) {
    return err;
  }

  // The web client, last: without it there is no route table.
  const EmbeddedTree& tree = options.web ? *options.web : Embedded_webdist();
  rt::Result<net::Handler> web = NewWebClientHandler(tree);
  if (!web) return web.error();
  if (rt::Error err = t->Handle("/", std::move(*web))) return err;
  return t;
}

// The returned function shares ownership of the manager and asks it again on each call; a null
// manager gives an empty list.
std::function<nlohmann::json()> AgentStatusesFrom(std::shared_ptr<session::Manager> manager) {
  return [manager = std::move(manager)]() {
    nlohmann::json out = nlohmann::json::array();
    if (!manager) return out;
    for (const session::Status& s : manager->AgentStatuses()) out.push_back(session::ToJSON(s));
    return out;
  };
}

void writeJSON(net::ResponseWriter& w, int status, const nlohmann::json& value) {
  std::string body = handler::EncodeJSON(value);
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  w.Write(body);
}

}  // namespace bellwick::server
