// The caller side's handling of task state events: the rule by which a stub
// takes a reported state, and the stash of events of tasks that have no
// stub here (a stub is saved before its request is sent).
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

#include "mesh/internal/peer_shares.h"
#include "mesh/mesh_time.h"
#include "mesh/task.h"

namespace bellwick::mesh {

// The state of a stub saved before its request goes out, so that the
// peer's first events always find it; it takes any state reported.
inline constexpr std::string_view kStubSubmitted = "submitted";

// A stub in state `current` takes `observed` when it is the same state, or
// when `current` is not final and the transition table allows the move (a
// submitted stub takes any state).
bool stubTakesState(std::string_view current, std::string_view observed);

// An event that came before its stub, with the sender that published it
// and the sender's share of the stash.
struct stashedTaskEvent {
  pendingTaskEvent pending;
  std::string sender;
  std::string shareKey;
  bool newKey = false;
};

class PendingTaskEvents {
 public:
  static constexpr size_t kMaxEvents = 512;
  // Room of one sender, and of all senders met for the first time together.
  static constexpr size_t kMaxEventsPerSender = 32;
  static constexpr size_t kMaxEventsNewKeys = 128;
  static constexpr std::chrono::seconds kMaxAge{120};

  explicit PendingTaskEvents(Clock clock = Now) : clock_(std::move(clock)) {}

  // Drops the events older than 120 s, then keeps this one under its task
  // id (replacing an earlier one of the task) unless 512 remain or the
  // sender's share (`shareKey`, `newKey`: inboundGuard::shareOf) is spent.
  // True when it was kept.
  bool stashPendingTaskEvent(const taskEvent& event, std::string sender, std::string shareKey = {},
                             bool newKey = false);
  // Takes the task's event out, whatever its age.
  std::optional<stashedTaskEvent> drainPendingTaskEvent(std::string_view taskID);
  size_t size() const;

 private:
  Clock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, stashedTaskEvent> taskPendingEvents_;
  internal::peerShares shares_{kMaxEventsPerSender, kMaxEventsNewKeys};
};

}  // namespace bellwick::mesh
