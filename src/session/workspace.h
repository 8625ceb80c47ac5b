// Workspace activity: browsers follow the file and git activity of one work
// directory of one agent; the manager counts those subscriptions, tells the
// agent which directories to watch, and hands the agent's activity events to
// the subscribers of exactly that agent and directory.
//
//   auto sub = manager->Workspace().SubscribeWorkspaceActivity("agent-1", "/home/u/project");
//   auto r = co_await sub.Queue->Recv(done);       // Ref<WorkspaceActivityEvent>
//   sub.Cancel();                                  // only the first call acts
//
// The watch set of an agent is the set of directories with at least one live
// subscription. Whenever it gains or loses a member, and when the agent opens
// a new session while the set is not empty, the agent is sent its complete
// set, sorted in byte order (an empty list: watch nothing), as a
// `workspace_watch` request queued without waiting. Computing a set and
// queuing it happen under one per-agent lock, so the last set queued for an
// agent is always the last one computed.
//
// Locks: a push stripe (by agent id), then the hub's `mu`, then the registry
// read lock and the session's queue; `mu` alone guards the maps and no queue
// operation runs under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "proto/v2/gateway.pb.h"
#include "rt/chan.h"
#include "session/agent_session.h"
#include "session/internal/registry_view.h"

namespace bellwick::session {

// Queue of one workspace subscriber.
inline constexpr size_t kWorkspaceActivityQueueSize = 16;
// Request ids of watch-set pushes: this prefix and a random UUID.
inline constexpr std::string_view kWorkspaceWatchRequestPrefix = "workspace-watch-";

using WorkspaceActivityEventRef = Ref<v2::WorkspaceActivityEvent>;

// One workspace subscription: its queue (never closed) and the cancel
// operation (only the first call acts).
struct WorkspaceActivitySubscription {
  rt::ChanPtr<WorkspaceActivityEventRef> Queue;
  std::function<void()> Cancel;
};

// Both trimmed at subscription; compared byte for byte.
namespace internal {
struct workspaceActivityHub;
}  // namespace internal

// The workspace family of one session manager, reached as
// manager->Workspace().
class Workspace {
 public:
  explicit Workspace(internal::RegistryView core);
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  ~Workspace();

  // Ids are trimmed, not checked (the caller resolved the agent and refused a
  // blank directory). The first subscription of a pair pushes the watch set.
  WorkspaceActivitySubscription SubscribeWorkspaceActivity(std::string_view agent_id,
                                                           std::string_view workdir);
  void broadcastWorkspaceActivity(std::string_view agent_id, WorkspaceActivityEventRef event);
  bool hasWorkspaceWatchInterest(std::string_view agent_id);
  // Queues the agent's complete, sorted watch set without waiting; nothing
  // when the agent is offline or its queue is full.
  void pushWorkspaceWatchSet(std::string_view agent_id);

 private:
  const internal::RegistryView core_;
  // The subscribers and watch counts (workspace.cpp); shared so that a
  // subscription's cancel can hold them.
  const std::shared_ptr<internal::workspaceActivityHub> hub_;
};

}  // namespace bellwick::session
