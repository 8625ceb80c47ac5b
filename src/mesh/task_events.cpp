#include "mesh/task_events.h"

#include <utility>

namespace bellwick::mesh {

bool stubTakesState(std::string_view current, std::string_view observed) {
  if (observed == current) return true;
  return !isTerminalState(current) && canTransition(current, observed);
}

bool PendingTaskEvents::stashPendingTaskEvent(const taskEvent& event, std::string sender) {
  const Time now = clock_();
  std::lock_guard lock(mu_);
  std::erase_if(taskPendingEvents_, [&](const auto& entry) { return now - entry.second.pending.arrived > kMaxAge; });
  if (taskPendingEvents_.size() >= kMaxEvents) return false;
  taskPendingEvents_[event.TaskID] = stashedTaskEvent{pendingTaskEvent{event, now}, std::move(sender)};
  return true;
}

std::optional<stashedTaskEvent> PendingTaskEvents::drainPendingTaskEvent(std::string_view taskID) {
  std::lock_guard lock(mu_);
  auto it = taskPendingEvents_.find(std::string(taskID));
  if (it == taskPendingEvents_.end()) return std::nullopt;
  stashedTaskEvent out = std::move(it->second);
  taskPendingEvents_.erase(it);
  return out;
}

size_t PendingTaskEvents::size() const {
  std::lock_guard lock(mu_);
  return taskPendingEvents_.size();
}

}  // namespace bellwick::mesh
