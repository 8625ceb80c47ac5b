/*
 * Pins the JSON keys of a status record and the mapping of runtime state text. Whole objects are
 * compared, so an unexpected extra key fails as surely as a missing one.
 */
#include "session/status.h"

#include <gtest/gtest.h>

namespace bellwick::session {
namespace {

TEST(StatusJSON, OfflineStatusLeavesOutEmptyKeys) {
  Status st;
  st.AgentID = "agent-1";
  st.AgentVersion = "1.2";
  EXPECT_EQ(ToJSON(st), nlohmann::json::parse(R"({
    "online": false, "agent_ready": false, "chat_runtime_ready": false,
    "agent_id": "agent-1", "agent_version": "1.2",
    "connected_since": 0, "last_heartbeat": 0})"));
}

TEST(StatusJSON, OnlineStatusWritesEveryKey) {
  // Positional initialisation follows the declaration order of Status, so a field added in the
  // middle shifts the values after it.
  Status st{true, true, true, "agent-1", "1.2", "sess", 100, 160, "busy", 150, "w1", true, 3};
  // This conversion goes through the to_json hook, so the test covers the hook together with
  // ToJSON.
  nlohmann::json j = st;
  EXPECT_EQ(j, nlohmann::json::parse(R"({
    "online": true, "agent_ready": true, "chat_runtime_ready": true,
    "agent_id": "agent-1", "agent_version": "1.2", "session_id": "sess",
    "connected_since": 100, "last_heartbeat": 160, "runtime_state": "busy",
    "runtime_last_heartbeat": 150, "runtime_worker_id": "w1", "runtime_visible": true,
    "runtime_active_run_count": 3})"));
}

TEST(RuntimeState, Normalisation) {
  const std::pair<const char*, const char*> cases[] = {
      {"busy", "busy"},
      {" draining\t", "draining"},
      {"suspended", "suspended"},
      {"ready", "ready"},
      {"", "ready"},
      {"idle", "ready"},
      {"BUSY", "ready"},
      {"stopped", "ready"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeRuntimeState(in), want) << in;
}

}  // namespace
}  // namespace bellwick::session
