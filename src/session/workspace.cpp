// Workspace activity: watch counts, watch-set pushes and event delivery.
#include "session/workspace.h"

#include <array>
#include <atomic>
#include <compare>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "session/internal/strings.h"
#include "session/internal/uuid.h"

namespace bellwick::session {

namespace internal {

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

}  // namespace internal

Workspace::Workspace(internal::RegistryView core)
    : core_(core), hub_(std::make_shared<internal::workspaceActivityHub>()) {}

Workspace::~Workspace() = default;

WorkspaceActivitySubscription Workspace::SubscribeWorkspaceActivity(std::string_view agent_id,
                                                                    std::string_view workdir) {
  internal::workspaceWatchKey key{internal::Trim(agent_id), internal::Trim(workdir)};
  auto q = rt::MakeChan<WorkspaceActivityEventRef>(kWorkspaceActivityQueueSize);
  std::shared_ptr<internal::workspaceActivityHub> hub = hub_;
  int64_t subID = 0;
  int64_t count = 0;
  {
    std::lock_guard<std::mutex> lock(hub->mu);
    subID = hub->nextSubID++;
    hub->subscribers.emplace(subID, internal::workspaceActivitySubscriber{key, q});
    count = ++hub->watchCounts[key];
  }
  if (count == 1) pushWorkspaceWatchSet(key.agentID);

  std::weak_ptr<Workspace> weak = std::shared_ptr<Workspace>(core_.Keep(), this);
  auto once = std::make_shared<std::atomic<bool>>(false);
  auto cancel = [weak, hub, subID, key = std::move(key), once] {
    if (once->exchange(true)) return;
    bool removed = false;
    {
      std::lock_guard<std::mutex> lock(hub->mu);
      hub->subscribers.erase(subID);
      auto it = hub->watchCounts.find(key);
      if (it != hub->watchCounts.end()) {
        if (it->second > 1) {
          --it->second;
        } else {
          hub->watchCounts.erase(it);
          removed = true;
        }
      }
    }
    if (!removed) return;
    if (auto w = weak.lock()) w->pushWorkspaceWatchSet(key.agentID);
  };
  return WorkspaceActivitySubscription{std::move(q), std::move(cancel)};
}

void Workspace::broadcastWorkspaceActivity(std::string_view agent_id,
                                           WorkspaceActivityEventRef event) {
  if (!event) return;
  const std::string_view workdir = internal::TrimView(event->workdir());
  if (workdir.empty()) return;
  const std::string_view agent = internal::TrimView(agent_id);
  std::vector<rt::ChanPtr<WorkspaceActivityEventRef>> queues;
  {
    std::lock_guard<std::mutex> lock(hub_->mu);
    for (const auto& [id, sub] : hub_->subscribers) {
      if (sub.key.agentID == agent && sub.key.workdir == workdir) queues.push_back(sub.ch);
    }
  }
  for (const auto& q : queues) (void)q->TrySend(event);
}

bool Workspace::hasWorkspaceWatchInterest(std::string_view agent_id) {
  const std::string agent = internal::Trim(agent_id);
  std::lock_guard<std::mutex> lock(hub_->mu);
  auto it = hub_->watchCounts.lower_bound(internal::workspaceWatchKey{agent, std::string()});
  return it != hub_->watchCounts.end() && it->first.agentID == agent;
}

void Workspace::pushWorkspaceWatchSet(std::string_view agent_id) {
  const std::string agent = internal::Trim(agent_id);
  internal::workspaceActivityHub& hub = *hub_;
  // Held from computing the set to queuing it: two pushes for one agent
  // cannot overtake each other, so the agent's last set is the newest.
  std::mutex& stripe = hub.pushStripes[std::hash<std::string>{}(agent) % hub.pushStripes.size()];
  std::lock_guard<std::mutex> pushLock(stripe);

  auto env = std::make_shared<v2::GatewayEnvelope>();
  v2::WorkspaceWatchRequest* watch = env->mutable_workspace_watch();
  {
    std::lock_guard<std::mutex> lock(hub.mu);
    // The map is ordered by (agent, workdir): the agent's directories are
    // adjacent, distinct and already in ascending byte order.
    for (auto it = hub.watchCounts.lower_bound(internal::workspaceWatchKey{agent, std::string()});
         it != hub.watchCounts.end() && it->first.agentID == agent; ++it) {
      watch->add_workdirs(it->first.workdir);
    }
  }
  auto session = core_.OnlineSession(agent);
  if (!session) return;  // sent again when the agent reconnects
  env->set_request_id(std::string(kWorkspaceWatchRequestPrefix) + internal::NewUUID());
  env->set_timestamp(
      std::chrono::duration_cast<std::chrono::seconds>(core_.Now().time_since_epoch()).count());
  (void)(*session)->TrySendToAgent(std::move(env));  // a full queue drops it
}

}  // namespace bellwick::session
