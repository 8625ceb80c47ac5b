/*
 * Decides whether a stub follows a reported state, and stashes events that arrive before their
 * stub. Every stashed entry holds one share, taken on entry and given back under the same key and
 * flag on expiry, replacement or drain.
 */
#include "mesh/task_events.h"

#include <utility>

namespace bellwick::mesh {

bool stubTakesState(std::string_view current, std::string_view observed) {
  if (observed == current) return true;
  // The transition table does not know "submitted", so without this line such a stub would refuse
  // every other state.
  if (current == kStubSubmitted) return true;
  return !isTerminalState(current) && canTransition(current, observed);
}

bool PendingTaskEvents::stashPendingTaskEvent(const taskEvent& event, std::string sender,
                                              std::string shareKey, bool newKey) {
  const Time now = clock_();
  if (shareKey.empty()) shareKey = "id " + sender;
  std::lock_guard lock(mu_);
  // Expiry runs first so that stale entries free both room and shares. An entry exactly 120 s old
  // stays.
  std::erase_if(taskPendingEvents_, [&](const auto& entry) {
    if (now - entry.second.pending.arrived <= kMaxAge) return false;
    shares_.give(entry.second.shareKey, entry.second.newKey);
    return true;
  });
  if (taskPendingEvents_.size() >= kMaxEvents) return false;
  auto it = taskPendingEvents_.find(event.TaskID);
  const bool sameShare = it != taskPendingEvents_.end() && it->second.shareKey == shareKey &&
                         it->second.newKey == newKey;
  if (!sameShare) {
    // The new share is taken before the old one is returned, so a refusal leaves the earlier event
    // in place.
    if (!shares_.take(shareKey, newKey)) return false;
    if (it != taskPendingEvents_.end()) shares_.give(it->second.shareKey, it->second.newKey);
  }
  taskPendingEvents_[event.TaskID] = stashedTaskEvent{
      pendingTaskEvent{event, now}, std::move(sender), std::move(shareKey), newKey};
  return true;
}

std::optional<stashedTaskEvent> PendingTaskEvents::drainPendingTaskEvent(std::string_view taskID) {
  std::lock_guard lock(mu_);
  auto it = taskPendingEvents_.find(std::string(taskID));
  if (it == taskPendingEvents_.end()) return std::nullopt;
  stashedTaskEvent out = std::move(it->second);
  taskPendingEvents_.erase(it);
  shares_.give(out.shareKey, out.newKey);
  return out;
}

size_t PendingTaskEvents::size() const {
  std::lock_guard lock(mu_);
  return taskPendingEvents_.size();
}

}  // namespace bellwick::mesh
