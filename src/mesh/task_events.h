// The caller side's handling of task state events: the rule by which a stub
// takes a reported state, and the stash of events that arrive before their
// stub is stored.
//
//   if (stubTakesState(stub.State, event.State)) { stub.State = event.State; ... }
//
//   mesh::PendingTaskEvents pending;                   // at most 512, for 120 s
//   pending.stashPendingTaskEvent(event, sender);      // no stub yet
//   if (auto early = pending.drainPendingTaskEvent(id); early && early->sender == stub.Target) ...
//
// The stash has its own lock, a leaf lock: callers may hold their task lock
// around any call.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mesh/internal/mesh_time.h"
#include "mesh/task.h"

namespace bellwick::mesh {

// A stub in state `current` takes `observed` when it is the same state, or
// when `current` is not final and the transition table allows the move.
bool stubTakesState(std::string_view current, std::string_view observed);

// An event that came before its stub, with the sender that published it.
struct stashedTaskEvent {
  pendingTaskEvent pending;
  std::string sender;
};

class PendingTaskEvents {
 public:
  static constexpr size_t kMaxEvents = 512;
  static constexpr std::chrono::seconds kMaxAge{120};

  explicit PendingTaskEvents(Clock clock = Now) : clock_(std::move(clock)) {}

  // Drops the events older than 120 s, then keeps this one under its task
  // id (replacing an earlier one of the task) unless 512 remain. True when
  // it was kept.
  bool stashPendingTaskEvent(const taskEvent& event, std::string sender);
  // Takes the task's event out, whatever its age.
  std::optional<stashedTaskEvent> drainPendingTaskEvent(std::string_view taskID);
  size_t size() const;

 private:
  Clock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, stashedTaskEvent> taskPendingEvents_;
};

}  // namespace bellwick::mesh
