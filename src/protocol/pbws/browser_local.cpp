/*
 * Answers browser requests for one agent's status, the agent list and the running chat activities
 * from state the gateway already holds. Each handler fills one frame with the request id and sends
 * it as a response, ignoring a failed send. The agent list also needs the token registry, whose
 * entries are joined with the live statuses before sending.
 */
#include "protocol/pbws/browser_local.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "protocol/pbws/browser_conn.h"
#include "protocol/pbws/browser_events.h"
#include "rt/runtime.h"

namespace bellwick::pbws {

using boost::asio::awaitable;

// Joins by agent id and sorts by it. With a and c registered and statuses for b and c, the result
// is a with only id and name, b without a name, and c with both status and name.
gw::AgentListResult mergeAgentList(const std::vector<agenttoken::DirectoryEntry>& registered,
                                   const std::vector<session::Status>& statuses) {
  // Points at the names inside `registered`, which must stay unchanged while the map is in use.
  // For a repeated id the first name wins.
  std::unordered_map<std::string, const std::string*> names;
  names.reserve(registered.size());
  for (const auto& e : registered) names.emplace(e.AgentID, &e.Name);

  std::vector<gw::StatusEvent> entries;
  entries.reserve(statuses.size() + registered.size());
  std::unordered_map<std::string, bool> known;
  known.reserve(statuses.size());
  for (const session::Status& st : statuses) {
    gw::StatusEvent ev = statusEvent(st);
    if (auto it = names.find(st.AgentID); it != names.end()) ev.set_name(*it->second);
    known.emplace(st.AgentID, true);
    entries.push_back(std::move(ev));
  }
  for (const auto& e : registered) {
    // Agents that have a status were added above; skipping them here avoids a second entry.
    if (known.count(e.AgentID)) continue;
    gw::StatusEvent ev;
    ev.set_agent_id(e.AgentID);
    ev.set_name(e.Name);
    entries.push_back(std::move(ev));
  }
  // std::string compares its chars as unsigned: byte order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const gw::StatusEvent& a, const gw::StatusEvent& b) {
                     return a.agent_id() < b.agent_id();
                   });
  gw::AgentListResult out;
  out.mutable_agents()->Reserve(static_cast<int>(entries.size()));
  for (auto& e : entries) *out.add_agents() = std::move(e);
  return out;
}

awaitable<void> browserConn::handleStatusGet(std::string requestID, std::string agentID) {
  session::Status st = srv_->sm()->Status(agentID);
  gw::WebServerFrame out;
  out.set_request_id(requestID);
  out.set_agent_id(st.AgentID);
  *out.mutable_status() = statusEvent(st);
  (void)co_await send(wscore::FrameClassResponse, "status", out);
}

awaitable<void> browserConn::handleAgentList(std::string requestID) {
  // The registry reads the database: off the event loop.
  agenttoken::Store* store = srv_->tokens().get();
  // The task captures a bare pointer, so the store must outlive the read.
  rt::Result<std::vector<agenttoken::DirectoryEntry>> registered =
      co_await rt::Offload([store] { return agenttoken::Registered(store); });
  // Without the registry the browser gets an error, not a list lacking names and agents.
  if (!registered) {
    (void)co_await sendLocalError(requestID, kAgentDirectoryUnavailable);
    co_return;
  }
  // Statuses are read after the wait, so they are current when the answer is built.
  gw::WebServerFrame out;
  out.set_request_id(requestID);
  *out.mutable_agent_list() = mergeAgentList(*registered, srv_->sm()->AgentStatuses());
  (void)co_await send(wscore::FrameClassResponse, "agent_list", out);
}

awaitable<void> browserConn::handleChatActivities(std::string requestID) {
  gw::WebServerFrame out;
  out.set_request_id(requestID);
  *out.mutable_chat_activities() =
      chatActivitiesResult(srv_->sm()->Chat().ActiveConversationActivities());
  (void)co_await send(wscore::FrameClassResponse, "chat_activities", out);
}

}  // namespace bellwick::pbws
