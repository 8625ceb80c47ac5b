// Clarify turn deltas: callbacks by agent and relayed request id.
#include "session/clarify.h"

#include "session/chat.h"
#include "session/internal/strings.h"

namespace bellwick::session {

std::function<void()> Chat::WatchClarifyDeltas(std::string_view agent_id, std::string request_id,
                                               ClarifyDeltaCallback callback) {
  // Only the agent id is trimmed here. A refused registration still hands back a callable that
  // does nothing, so callers need no null check.
  std::string agent = internal::Trim(agent_id);
  if (agent.empty() || request_id.empty() || !callback) return [] {};
  std::shared_ptr<clarifyDeltaHub> hub = clarifyDeltas_;
  auto key = std::make_pair(std::move(agent), std::move(request_id));
  {
    std::lock_guard<std::mutex> lock(hub->mu);
    // Assignment replaces an earlier callback for the same pair. The key is copied, not moved,
    // because the cancel below needs it.
    hub->subs[key] = std::move(callback);
  }
  // Weak, so a cancel kept for long neither keeps the hub alive nor touches it after it is gone.
  std::weak_ptr<clarifyDeltaHub> weak = hub;
  return [weak, key = std::move(key)] {
    if (auto h = weak.lock()) {
      std::lock_guard<std::mutex> lock(h->mu);
      h->subs.erase(key);
    }
  };
}

void Chat::forwardClarifyTurnDelta(std::string_view agent_id, const std::string& request_id,
                                   Ref<v2::ClarifyTurnDelta> delta) {
  if (!delta || request_id.empty()) return;
  ClarifyDeltaCallback callback;
  {
    std::lock_guard<std::mutex> lock(clarifyDeltas_->mu);
    auto it = clarifyDeltas_->subs.find(std::make_pair(internal::Trim(agent_id), request_id));
    if (it == clarifyDeltas_->subs.end()) return;  // nobody watches: dropped
    // Copied out so the call below runs without the lock: the callback may itself register or
    // cancel, and a concurrent cancel cannot destroy it mid-call.
    callback = it->second;
  }
  callback(std::move(delta));
}

}  // namespace bellwick::session
