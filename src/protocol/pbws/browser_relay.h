// The relay of a browser's `agent_request` to its agent and of the agent's
// answer back (browserConn::handleAgentRequest, browser_relay.cpp).
//
//   // dispatch, on a request task, with the trimmed ids:
//   co_await handleAgentRequest(requestID, agentID, frame.agent_request());
//
// One request, in order: the guard (guard.h) and nothing else for a refusal;
// for an agent that announced "tervald", the requests the gateway answers
// itself (its history lists and transcripts from the conversation streams,
// its settings and work directories); the relayed request id (connection prefix + the browser's id)
// and the time stamp (now when the browser sent 0); one wait for the agent's first answer under
// that id, bounded by the relay time-out and ended at once by the browser connection's end; the
// answer back under the browser's own id. A clarify turn first streams the agent's deltas, each as
// its own `agent_response`, all queued before the final answer.
//
// Unknown top-level fields of the browser's envelope are dropped before the
// guard sees it, so that only members the guard judged reach the agent; the
// agent's answer keeps its unknown fields.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "proto/v2/gateway.pb.h"

namespace bellwick::pbws {

// The settings document answered for a headless agent's settings_get.
inline constexpr std::string_view kHeadlessSettingsJSON =
    R"({"system":{"executionMode":"text","workspaceProjects":[],"activeWorkspaceProjectId":""}})";

inline constexpr std::string_view kRequestIDRequired = "request id is required";

// Clarify deltas waiting to be queued to the browser, per relayed request;
// a delta that finds it full is dropped.
inline constexpr size_t kClarifyDeltaQueue = 256;

// The id the agent sees: the connection's prefix and the browser's id.
inline std::string relayedRequestID(std::string_view connPrefix, std::string_view requestID) {
  std::string id;
  id.reserve(connPrefix.size() + requestID.size());
  id.append(connPrefix).append(requestID);
  return id;
}

// Drops the unknown fields of the envelope itself (its payload keeps its own).
void discardUnknownTopLevelFields(::bellwick::gateway::v2::GatewayEnvelope& envelope);

}  // namespace bellwick::pbws
