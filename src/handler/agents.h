// The agent administration API: list the registered agents with their live
// state, issue a per-agent token, rename and delete an agent.
//
//   handler::AgentsAPI api{.sm = manager, .tokens = store};
//   // GET /api/agents?status=online&page=2&page_size=20
//   handler::JSONAnswer a = co_await handler::ListAgents(api, q["status"], q["page"],
//   q["page_size"]);
//   // POST /api/agents/{id}/token with an optional {"name": "..."} body
//   handler::JSONAnswer t = co_await handler::IssueAgentToken(api, id,
//   handler::decodeAgentName(body)); writeJSON(res, a.status, a.body);
//
// The operations take already-read request parts and answer a status with
// its JSON body, so the HTTP layer only reads the request and writes the
// answer (RegisterAgentRoutes does both on the route table). Registry calls
// run on the blocking pool (rt::Offload); the session manager is asked
// directly. Errors are objects with the one member "error".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "auth/agenttoken/store.h"
#include "net/http.h"
#include "rt/error.h"
#include "session/manager.h"

namespace bellwick::handler {

// What the agent routes use; `tokens` may be null (a gateway without registry).
struct AgentsAPI {
  session::ManagerPtr sm;
  std::shared_ptr<agenttoken::Store> tokens;
};

// A status and a JSON body whose object keys keep the order they were set in.
struct JSONAnswer {
  int status = 200;
  nlohmann::ordered_json body;
};

// The largest name body read; a JSON object that has not ended within it is
// refused.
inline constexpr size_t kAgentNameBodyLimit = 4097;

inline const rt::Error ErrInvalidRequestBody = rt::NewError("invalid request body");

// `text` trimmed as a decimal integer of 0 or more; `def` when empty, not a
// number or negative.
int64_t atoiDefault(std::string_view text, int64_t def);

// The optional {"name": ...} body of the token and rename routes: no body, or
// one that ends before any value, gives the empty name; otherwise the first
// JSON value within the first 4097 bytes must be an object whose only key is
// "name" with a string (or null) value, else ErrInvalidRequestBody. The name
// is returned as sent; bytes after the first value are ignored.
rt::Result<std::string> decodeAgentName(std::string_view body);

// The registry's error as an answer: 400 for ErrAgentIDRequired,
// ErrInvalidAgentID and ErrAgentNameTooLong, 404 for ErrAgentNotFound, 500
// otherwise; the body carries the error's own text.
JSONAnswer agentStoreErrorAnswer(const rt::Error& err);

// RFC 3339 in UTC with whole seconds and "Z".
std::string formatAgentTime(agenttoken::Time t);

// GET /api/agents: {"agents", "has_more", "page", "page_size", "total"}.
boost::asio::awaitable<JSONAnswer> ListAgents(AgentsAPI api, std::string status, std::string page,
                                              std::string page_size);
// POST /api/agents/{id}/token: {"agent_id", "disconnected", "token"}.
// The agent's earlier token stops working: logged (INFO "agent token
// revoked", reason "token reissued") with `source`, the caller's
// net::SourceOf.
boost::asio::awaitable<JSONAnswer> IssueAgentToken(AgentsAPI api, std::string path_id,
                                                   rt::Result<std::string> name,
                                                   std::string source = "");
// PATCH /api/agents/{id}: {"agent_id", "name"}.
boost::asio::awaitable<JSONAnswer> RenameAgent(AgentsAPI api, std::string path_id,
                                               rt::Result<std::string> name);
// DELETE /api/agents/{id}: {"agent_id", "deleted": true, "disconnected"}.
// Logged as IssueAgentToken's revocation is, with reason "agent deleted".
boost::asio::awaitable<JSONAnswer> DeleteAgent(AgentsAPI api, std::string path_id,
                                               std::string source = "");

// ---- HTTP ----

// The optional name body of a request: empty without a body or with a
// declared length of 0; otherwise at most the first 4097 bytes, decoded by
// decodeAgentName. A failed read is ErrInvalidRequestBody.
boost::asio::awaitable<rt::Result<std::string>> readAgentName(net::Request& req);

// The four routes' handlers; answers are written in their fields' order.
net::Handler ListAgentsHandler(AgentsAPI api);
net::Handler IssueAgentTokenHandler(AgentsAPI api);
net::Handler RenameAgentHandler(AgentsAPI api);
net::Handler DeleteAgentHandler(AgentsAPI api);

// Registers "GET /api/agents", "POST /api/agents/{id}/token", "PATCH
// /api/agents/{id}" and "DELETE /api/agents/{id}" through `handleAPI` (the
// route table's authenticated API); the first registration error stops it.
rt::Error RegisterAgentRoutes(
    const std::function<rt::Error(std::string_view, net::Handler)>& handleAPI, AgentsAPI api);

}  // namespace bellwick::handler
