/*
 * Serves the HTTP routes that list agents, issue their tokens, rename them and delete them. A
 * route coroutine takes plain values from the request and passes them to an operation, which
 * checks them, runs the token store call through rt::Offload and returns a JSONAnswer; Answer
 * writes that as the response. Issuing and deleting change the store first, then act on the live
 * session and log the event. api.sm may be null: agents are then listed as offline and no session
 * is touched.
 */
#include "handler/agents.h"

#include <ctime>
#include <limits>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

#include "handler/http.h"
#include "net/source.h"
#include "observability/log.h"
#include "rt/runtime.h"
#include "rt/text.h"

namespace bellwick::handler {
namespace {

JSONAnswer Error(int status, std::string_view message) {
  JSONAnswer a;
  a.status = status;
  a.body = nlohmann::ordered_json::object();
  a.body["error"] = std::string(message);
  return a;
}

// JSON white space only (what a decoder skips before a value).
bool OnlyJSONSpace(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

// Builds one list entry. An ordered_json keeps insertion order, so the order of these lines is the
// order of the keys in the response. st is null for an agent without a session status, which then
// counts as offline; a version or time that is not known is left out, not sent empty.
nlohmann::ordered_json DirectoryEntryJSON(const agenttoken::DirectoryEntry& row,
                                          const session::Status* st) {
  nlohmann::ordered_json e = nlohmann::ordered_json::object();
  e["agent_id"] = row.AgentID;
  e["online"] = st != nullptr && st->Online;
  e["has_token"] = row.HasToken;
  e["registered_at"] = formatAgentTime(row.RegisteredAt);
  if (row.HasToken) e["token_created_at"] = formatAgentTime(row.TokenCreatedAt);
  e["name"] = row.Name;
  if (st != nullptr && !st->AgentVersion.empty()) e["agent_version"] = st->AgentVersion;
  if (st != nullptr && st->ConnectedSince != 0) e["connected_since"] = st->ConnectedSince;
  return e;
}

}  // namespace

// Reads a non-negative decimal number and answers def for anything else: " 5" and "+5" give 5 and
// "-0" gives 0, while "", "+", "-3" and "1.5" give def.
int64_t atoiDefault(std::string_view text, int64_t def) {
  const std::string t = rt::Trimmed(text);
  size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (i == t.size()) return def;
  int64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return def;
    const int d = t[i] - '0';
    // Tested before multiplying, since signed overflow is undefined. With d = 7 the bound is
    // 922337203685477580, so 9223372036854775807 is still read and 9223372036854775808 is not.
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return def;  // out of range
    v = v * 10 + d;
  }
  if (t[0] == '-' && v != 0) return def;  // negative
  return v;
}

// Takes the optional agent name from a JSON body. A blank body, null, {} and {"name": null} all
// give an empty name; another key, another type or broken JSON gives ErrInvalidRequestBody.
rt::Result<std::string> decodeAgentName(std::string_view body) {
  // A body cut in the middle of its object no longer parses and is refused, while one whose value
  // ends before the cut still decodes.
  if (body.size() > kAgentNameBodyLimit) body = body.substr(0, kAgentNameBodyLimit);
  // The JSON parser throws when there is no value at all, so a blank body has to be sorted out
  // first.
  if (OnlyJSONSpace(body)) return std::string();
  nlohmann::json value;
  try {
    std::istringstream in{std::string(body)};
    in >> value;  // one value; what follows it is not read
  } catch (const nlohmann::json::exception&) {
    return ErrInvalidRequestBody;
  }
  if (value.is_null()) return std::string();
  if (!value.is_object()) return ErrInvalidRequestBody;
  std::string name;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() != "name") return ErrInvalidRequestBody;
    if (it->is_null()) continue;
    if (!it->is_string()) return ErrInvalidRequestBody;
    name = it->get<std::string>();
  }
  return name;
}

// Maps a store error to a status: 400 for an id or name that is refused, 404 for an unknown agent
// and 500 for any other error.
JSONAnswer agentStoreErrorAnswer(const rt::Error& err) {
  if (rt::Is(err, agenttoken::ErrAgentIDRequired) || rt::Is(err, agenttoken::ErrInvalidAgentID) ||
      rt::Is(err, agenttoken::ErrAgentNameTooLong))
    return Error(400, err.Message());
  if (rt::Is(err, agenttoken::ErrAgentNotFound)) return Error(404, err.Message());
  return Error(500, err.Message());
}

std::string formatAgentTime(agenttoken::Time t) {
  // The count is used as seconds, so agenttoken::Time has to tick in seconds or the dates come out
  // wrong.
  const std::time_t secs = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  // Breaks the time down in UTC, which the literal Z in the format states. A count of 0 gives
  // "1970-01-01T00:00:00Z".
  gmtime_r(&secs, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

// The text parameters are taken by value, as in the other operations, so that the coroutine frame
// owns them while it waits.
boost::asio::awaitable<JSONAnswer> ListAgents(AgentsAPI api, std::string status, std::string page,
                                              std::string page_size) {
  rt::Result<std::string> filter = agenttoken::ParseStatusFilter(status);
  if (!filter) co_return Error(400, "invalid status filter");

  std::unordered_map<std::string, session::Status> statuses;
  std::vector<std::string> online;
  // The map and the online list come from one call: the list goes to the store query, the map
  // marks the rows it returns. Without sm both stay empty.
  if (api.sm) std::tie(statuses, online) = api.sm->AgentDirectoryStatusSnapshot();

  // Absent or unreadable numbers become 0. The answer reports the page and size that List gives
  // back, not these.
  const int64_t pageNo = atoiDefault(page, 0);
  const int64_t size = atoiDefault(page_size, 0);
  agenttoken::Store* store = api.tokens.get();
  std::string f = *filter;
  // The lambda uses locals by reference, which works because the coroutine frame keeps them until
  // the awaited call has finished.
  rt::Result<agenttoken::DirectoryPage> listed =
      co_await rt::Offload([&] { return agenttoken::List(store, pageNo, size, f, online); });
  if (!listed) co_return Error(500, "list agents failed");

  nlohmann::ordered_json agents = nlohmann::ordered_json::array();
  for (const agenttoken::DirectoryEntry& row : listed->Entries) {
    auto it = statuses.find(row.AgentID);
    agents.push_back(DirectoryEntryJSON(row, it == statuses.end() ? nullptr : &it->second));
  }
  JSONAnswer a;
  a.body = nlohmann::ordered_json::object();
  a.body["agents"] = std::move(agents);
  a.body["has_more"] = listed->HasMore;
  a.body["page"] = listed->Page;
  a.body["page_size"] = listed->PageSize;
  a.body["total"] = listed->Total;
  co_return a;
}

namespace {

// An agent's token stopped working. Revocations come from the operator's
// authenticated API, one by one: each is logged.
void LogRevoked(const std::string& agent, std::string_view reason, bool disconnected,
                const std::string& source) {
  observability::Info("agent token revoked", {{"agent_id", agent},
                                              {"reason", reason},
                                              {"disconnected", disconnected},
                                              {"source", source}});
}

}  // namespace

// Refusals come in a fixed order: a bad id, then a bad name, then what the store reports.
// ServeIssue relies on it when it passes a bad id with an empty name.
boost::asio::awaitable<JSONAnswer> IssueAgentToken(AgentsAPI api, std::string path_id,
                                                   rt::Result<std::string> name,
                                                   std::string source) {
  rt::Result<std::string> id = agenttoken::NormalizeAgentID(path_id);
  if (!id) co_return agentStoreErrorAnswer(id.error());
  if (!name) co_return Error(400, name.error().Message());

  agenttoken::Store* store = api.tokens.get();
  std::string agent = *id, n = *name;
  rt::Result<std::string> token =
      co_await rt::Offload([&] { return agenttoken::Issue(store, agent, n); });
  if (!token) co_return agentStoreErrorAnswer(token.error());

  // Comes after the store call, so a failed issue has already returned and leaves the agent's
  // connection alone.
  const bool disconnected = api.sm ? api.sm->DisconnectAgent(agent) : false;
  // The new token goes into the answer below but is not passed to the log.
  LogRevoked(agent, "token reissued", disconnected, source);
  JSONAnswer a;
  a.body = nlohmann::ordered_json::object();
  a.body["agent_id"] = agent;
  a.body["disconnected"] = disconnected;
  a.body["token"] = *token;
  co_return a;
}

boost::asio::awaitable<JSONAnswer> RenameAgent(AgentsAPI api, std::string path_id,
                                               rt::Result<std::string> name) {
  // Only trimmed and checked for being empty, not put through NormalizeAgentID as when issuing;
  // any other id goes to the store as it is.
  const std::string agent = rt::Trimmed(path_id);
  if (agent.empty()) co_return Error(400, agenttoken::ErrAgentIDRequired.Message());
  if (!name) co_return Error(400, name.error().Message());

  agenttoken::Store* store = api.tokens.get();
  std::string n = *name;
  rt::Error err = co_await rt::Offload([&] { return agenttoken::UpdateName(store, agent, n); });
  if (err) co_return agentStoreErrorAnswer(err);

  JSONAnswer a;
  a.body = nlohmann::ordered_json::object();
  a.body["agent_id"] = agent;
  a.body["name"] = rt::Trimmed(n);
  co_return a;
}

boost::asio::awaitable<JSONAnswer> DeleteAgent(AgentsAPI api, std::string path_id,
                                               std::string source) {
  const std::string agent = rt::Trimmed(path_id);
  if (agent.empty()) co_return Error(400, agenttoken::ErrAgentIDRequired.Message());

  agenttoken::Store* store = api.tokens.get();
  // Three outcomes: an error is mapped to its status, false means that no such agent was there and
  // gives 404, and true goes on to the session. A delete that removed nothing therefore leaves
  // sessions untouched.
  rt::Result<bool> deleted = co_await rt::Offload([&] { return agenttoken::Delete(store, agent); });
  if (!deleted) co_return agentStoreErrorAnswer(deleted.error());
  if (!*deleted) co_return Error(404, agenttoken::ErrAgentNotFound.Message());

  const bool disconnected = api.sm ? api.sm->ForgetAgent(agent) : false;
  LogRevoked(agent, "agent deleted", disconnected, source);
  JSONAnswer a;
  a.body = nlohmann::ordered_json::object();
  a.body["agent_id"] = agent;
  a.body["deleted"] = true;
  a.body["disconnected"] = disconnected;
  co_return a;
}

// Collects up to kAgentNameBodyLimit bytes of the body and decodes them. A read may bring fewer
// bytes than asked for, so it repeats until one brings 0 or the buffer is full; the rest is not
// read. req is held by reference and must live until this ends.
boost::asio::awaitable<rt::Result<std::string>> readAgentName(net::Request& req) {
  // A request may declare no length, and then the body is read; only a declared 0 skips it.
  std::optional<uint64_t> declared = req.ContentLength();
  if (declared && *declared == 0) co_return std::string();
  std::string body(kAgentNameBodyLimit, '\0');
  size_t got = 0;
  while (got < body.size()) {
    rt::Result<size_t> n = co_await req.ReadSome(body.data() + got, body.size() - got);
    if (!n) co_return ErrInvalidRequestBody;
    if (*n == 0) break;
    got += *n;
  }
  // Without this cut the unused zero bytes would reach the decoder and turn an empty body into
  // invalid JSON.
  body.resize(got);
  co_return decodeAgentName(body);
}

namespace {

// Boost.Asio awaitables are lazy: nothing in op runs until the co_await here. w must stay alive
// until the answer is written.
net::Task Answer(net::ResponseWriter& w, boost::asio::awaitable<JSONAnswer> op) {
  JSONAnswer a = co_await std::move(op);
  writeOrderedJSON(w, a.status, a.body);
}

net::Task ServeList(AgentsAPI api, net::Request& req, net::ResponseWriter& w) {
  co_await Answer(
      w, ListAgents(std::move(api), req.QueryValue("status").value_or(""),
                    req.QueryValue("page").value_or(""), req.QueryValue("page_size").value_or("")));
}

net::Task ServeIssue(AgentsAPI api, net::Request& req, net::ResponseWriter& w) {
  std::string id(req.PathValue("id"));
  // The id is checked before the body is read.
  if (rt::Result<std::string> ok = agenttoken::NormalizeAgentID(id); !ok) {
    // Called only for its refusal: it repeats the id check, fails and builds the error answer
    // before the empty name is used.
    co_await Answer(w, IssueAgentToken(std::move(api), id, std::string()));
    co_return;
  }
  rt::Result<std::string> name = co_await readAgentName(req);
  co_await Answer(
      w, IssueAgentToken(std::move(api), id, std::move(name), net::SourceOf(req.RemoteAddr())));
}

net::Task ServeRename(AgentsAPI api, net::Request& req, net::ResponseWriter& w) {
  std::string id(req.PathValue("id"));
  if (rt::Trimmed(id).empty()) {  // refused before the body is read
    // RenameAgent repeats the check and builds the 400 answer, so the empty name never reaches the
    // store.
    co_await Answer(w, RenameAgent(std::move(api), id, std::string()));
    co_return;
  }
  rt::Result<std::string> name = co_await readAgentName(req);
  co_await Answer(w, RenameAgent(std::move(api), id, std::move(name)));
}

// Has no check up front because there is no body to read; DeleteAgent refuses an empty id itself.
net::Task ServeDelete(AgentsAPI api, net::Request& req, net::ResponseWriter& w) {
  co_await Answer(w, DeleteAgent(std::move(api), std::string(req.PathValue("id")),
                                 net::SourceOf(req.RemoteAddr())));
}

}  // namespace

net::Handler ListAgentsHandler(AgentsAPI api) {
  // The lambda is no coroutine itself. It copies api into the frame of ServeList, so a running
  // request does not depend on the capture; the three handlers below work the same way.
  return [api](net::Request& req, net::ResponseWriter& w) { return ServeList(api, req, w); };
}
net::Handler IssueAgentTokenHandler(AgentsAPI api) {
  return [api](net::Request& req, net::ResponseWriter& w) { return ServeIssue(api, req, w); };
}
net::Handler RenameAgentHandler(AgentsAPI api) {
  return [api](net::Request& req, net::ResponseWriter& w) { return ServeRename(api, req, w); };
}
net::Handler DeleteAgentHandler(AgentsAPI api) {
  return [api](net::Request& req, net::ResponseWriter& w) { return ServeDelete(api, req, w); };
}

// Stops at the first route that handleAPI refuses and returns its error. Routes accepted before
// that are not taken back here.
rt::Error RegisterAgentRoutes(
    const std::function<rt::Error(std::string_view, net::Handler)>& handleAPI, AgentsAPI api) {
  if (rt::Error err = handleAPI("GET /api/agents", ListAgentsHandler(api))) return err;
  if (rt::Error err = handleAPI("POST /api/agents/{id}/token", IssueAgentTokenHandler(api)))
    return err;
  if (rt::Error err = handleAPI("PATCH /api/agents/{id}", RenameAgentHandler(api))) return err;
  return handleAPI("DELETE /api/agents/{id}", DeleteAgentHandler(api));
}

}  // namespace bellwick::handler
