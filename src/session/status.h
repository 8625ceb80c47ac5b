// One agent's status record as browsers and the HTTP API see it, and the
// tagged element of the agent-wide event families.
//
//   session::Status st = manager->Status("agent-1");
//   nlohmann::json j = session::ToJSON(st);    // {"online":true,"agent_ready":true,...}
//
//   auto [queue, cancel] = manager->SubscribeStatus();
//   auto tagged = co_await queue->Recv(ctx);    // Tagged<Status>{AgentID, Event}
//
// `Status` is a plain value, copied freely. Keys that the HTTP API leaves out
// when empty ("session_id", "runtime_state", "runtime_last_heartbeat",
// "runtime_worker_id", "runtime_visible", "runtime_active_run_count") are left
// out by `ToJSON` the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "rt/chan.h"

namespace bellwick::session {

// The capability that marks an agent speaking the reliable chat-ingress protocol.
inline constexpr std::string_view kCapabilityChatIngressV1 = "CHAT_INGRESS_V1";
// The capability of the headless agent runtime.
inline constexpr std::string_view kCapabilityTervald = "tervald";
// The runtime state shown for a live session without "CHAT_INGRESS_V1".
inline constexpr std::string_view kRuntimeStateProtocolIncompatible = "protocol_incompatible";

struct Status {
  bool Online = false;
  bool AgentReady = false;
  bool ChatRuntimeReady = false;
  std::string AgentID;
  std::string AgentVersion;
  std::string SessionID;
  int64_t ConnectedSince = 0;  // Unix seconds; 0 offline
  int64_t LastHeartbeat = 0;   // Unix seconds; 0 offline
  std::string RuntimeState;
  int64_t RuntimeLastHeartbeat = 0;  // Unix seconds; 0 when none in this session
  std::string RuntimeWorkerID;
  bool RuntimeVisible = false;
  uint32_t RuntimeActiveRunCount = 0;

  friend bool operator==(const Status&, const Status&) = default;
};

// The JSON object of one status, keys as the HTTP status route writes them.
nlohmann::json ToJSON(const Status& status);
// nlohmann's conversion hook, so `nlohmann::json j = status;` works too.
inline void to_json(nlohmann::json& j, const Status& status) { j = ToJSON(status); }

// An event of an agent-wide family together with the agent it came from. For
// shared events `T` is a reference (shared pointer to const): one event object
// is read by every subscriber and must not be changed.
template <class T>
struct Tagged {
  std::string AgentID;
  T Event;
};

// A subscription of an agent-wide event family: the bounded receive queue and
// the cancel operation. Cancelling removes the subscriber and never closes the
// queue; the consumer stops on its own done signal.
template <class T>
struct Subscription {
  rt::ChanPtr<Tagged<T>> Queue;
  std::function<void()> Cancel;
};

// The trimmed state when it is exactly "busy", "ready", "draining" or
// "suspended"; any other value, the empty one included, gives "ready".
std::string normalizeRuntimeState(std::string_view state);

}  // namespace bellwick::session
