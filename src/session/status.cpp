/*
 * Builds the JSON object for a status record and reduces free-form runtime state text to one of
 * four fixed words.
 */
#include "session/status.h"

#include "session/internal/strings.h"

namespace bellwick::session {

nlohmann::json ToJSON(const Status& s) {
  nlohmann::json j = nlohmann::json::object();
  j["online"] = s.Online;
  j["agent_ready"] = s.AgentReady;
  j["chat_runtime_ready"] = s.ChatRuntimeReady;
  j["agent_id"] = s.AgentID;
  j["agent_version"] = s.AgentVersion;
  // An absent key stands for the empty string, zero or false, so a reader must take a missing
  // "runtime_visible" as false.
  if (!s.SessionID.empty()) j["session_id"] = s.SessionID;
  j["connected_since"] = s.ConnectedSince;
  j["last_heartbeat"] = s.LastHeartbeat;
  if (!s.RuntimeState.empty()) j["runtime_state"] = s.RuntimeState;
  if (s.RuntimeLastHeartbeat != 0) j["runtime_last_heartbeat"] = s.RuntimeLastHeartbeat;
  if (!s.RuntimeWorkerID.empty()) j["runtime_worker_id"] = s.RuntimeWorkerID;
  if (s.RuntimeVisible) j["runtime_visible"] = true;
  if (s.RuntimeActiveRunCount != 0) j["runtime_active_run_count"] = s.RuntimeActiveRunCount;
  return j;
}

std::string normalizeRuntimeState(std::string_view state) {
  const std::string_view t = internal::TrimView(state);
  // The comparison is case-sensitive: " draining\t" is trimmed and matches, while "BUSY" becomes
  // "ready".
  if (t == "busy" || t == "ready" || t == "draining" || t == "suspended") return std::string(t);
  return "ready";
}

}  // namespace bellwick::session
