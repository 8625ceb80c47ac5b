// Clarify turn deltas: the partial text an agent streams while it runs a
// clarify turn that a browser relayed to it, handed to the callback the relay
// registered for that agent and relayed request id.
//
//   std::function<void()> stop = manager->Chat().WatchClarifyDeltas(
//       "agent-1", "b7:42", [sink](session::Ref<v2::ClarifyTurnDelta> d) { sink->TryQueue(d); });
//   ... co_await manager->AwaitUnaryResponse(ctx, "agent-1", "b7:42", envelope);
//   stop();                      // any number of times
//
// Callbacks are keyed by the trimmed agent id and the exact request id, so
// an agent can only reach callbacks registered for its own requests. A
// callback runs on the agent connection's dispatcher with no lock held and
// holds up that agent's later envelopes while it runs: it must only queue
// without waiting (it is a plain function, so it cannot suspend). A delta
// whose callback was read just before a cancellation may still be delivered
// after the cancel returned.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "proto/v2/gateway.pb.h"
#include "session/agent_session.h"

namespace bellwick::session {

using ClarifyDeltaCallback = std::function<void(Ref<v2::ClarifyTurnDelta>)>;

struct clarifyDeltaHub {
  std::mutex mu;
  // (trimmed agent id, request id) -> the one callback.
  std::map<std::pair<std::string, std::string>, ClarifyDeltaCallback> subs;
};

}  // namespace bellwick::session
