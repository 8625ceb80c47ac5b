// Workspace activity: browsers follow the file and git activity of one work
// directory of one agent; the manager counts those subscriptions, tells the
// agent which directories to watch, and hands the agent's activity events to
// the subscribers of exactly that agent and directory.
//
//   auto sub = manager->SubscribeWorkspaceActivity("agent-1", "/home/u/project");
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

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "proto/v2/gateway.pb.h"
#include "rt/chan.h"
#include "session/hooks.h"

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
struct workspaceWatchKey {
  std::string agentID;
  std::string workdir;
  friend auto operator<=>(const workspaceWatchKey&, const workspaceWatchKey&) = default;
};

struct workspaceActivitySubscriber {
  workspaceWatchKey key;
  rt::ChanPtr<WorkspaceActivityEventRef> ch;
};

struct workspaceActivityHub {
  std::mutex mu;
  // Live subscriptions per key; a key is present only while its count is >= 1.
  // Ordered, so one agent's keys are adjacent and its directories come sorted.
  std::map<workspaceWatchKey, int64_t> watchCounts;
  int64_t nextSubID = 0;
  std::unordered_map<int64_t, workspaceActivitySubscriber> subscribers;

  // Serialise compute-and-queue of watch sets per agent (by agent id hash).
  std::array<std::mutex, 16> pushStripes;
};

}  // namespace bellwick::session
