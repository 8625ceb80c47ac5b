// Workspace activity: watch counts, watch-set pushes and event delivery.
#include "session/workspace.h"

#include <atomic>
#include <vector>

#include "session/internal/strings.h"
#include "session/internal/uuid.h"
#include "session/manager.h"

namespace bellwick::session {

void Manager::initWorkspace() {
  workspaceHub_ = std::make_shared<workspaceActivityHub>();
  if (!hooks_.broadcastWorkspaceActivity) {
    hooks_.broadcastWorkspaceActivity =
        [this](std::string agent, WorkspaceActivityEventRef ev) -> boost::asio::awaitable<void> {
      broadcastWorkspaceActivity(agent, std::move(ev));
      co_return;
    };
  }
  if (!hooks_.hasWorkspaceWatchInterest) {
    hooks_.hasWorkspaceWatchInterest = [this](std::string agent) {
      return hasWorkspaceWatchInterest(agent);
    };
  }
  if (!hooks_.pushWorkspaceWatchSet) {
    hooks_.pushWorkspaceWatchSet = [this](std::string agent) -> boost::asio::awaitable<void> {
      pushWorkspaceWatchSet(agent);
      co_return;
    };
  }
}

WorkspaceActivitySubscription Manager::SubscribeWorkspaceActivity(std::string_view agent_id,
                                                                  std::string_view workdir) {
  workspaceWatchKey key{internal::Trim(agent_id), internal::Trim(workdir)};
  auto q = rt::MakeChan<WorkspaceActivityEventRef>(kWorkspaceActivityQueueSize);
  std::shared_ptr<workspaceActivityHub> hub = workspaceHub_;
  int64_t subID = 0;
  int64_t count = 0;
  {
    std::lock_guard<std::mutex> lock(hub->mu);
    subID = hub->nextSubID++;
    hub->subscribers.emplace(subID, workspaceActivitySubscriber{key, q});
    count = ++hub->watchCounts[key];
  }
  if (count == 1) pushWorkspaceWatchSet(key.agentID);

  std::weak_ptr<Manager> weak = weak_from_this();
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
    if (auto m = weak.lock()) m->pushWorkspaceWatchSet(key.agentID);
  };
  return WorkspaceActivitySubscription{std::move(q), std::move(cancel)};
}

void Manager::broadcastWorkspaceActivity(std::string_view agent_id,
                                         WorkspaceActivityEventRef event) {
  if (!event) return;
  const std::string_view workdir = internal::TrimView(event->workdir());
  if (workdir.empty()) return;
  const std::string_view agent = internal::TrimView(agent_id);
  std::vector<rt::ChanPtr<WorkspaceActivityEventRef>> queues;
  {
    std::lock_guard<std::mutex> lock(workspaceHub_->mu);
    for (const auto& [id, sub] : workspaceHub_->subscribers) {
      if (sub.key.agentID == agent && sub.key.workdir == workdir) queues.push_back(sub.ch);
    }
  }
  for (const auto& q : queues) (void)q->TrySend(event);
}

bool Manager::hasWorkspaceWatchInterest(std::string_view agent_id) {
  const std::string agent = internal::Trim(agent_id);
  std::lock_guard<std::mutex> lock(workspaceHub_->mu);
  auto it = workspaceHub_->watchCounts.lower_bound(workspaceWatchKey{agent, std::string()});
  return it != workspaceHub_->watchCounts.end() && it->first.agentID == agent;
}

void Manager::pushWorkspaceWatchSet(std::string_view agent_id) {
  const std::string agent = internal::Trim(agent_id);
  workspaceActivityHub& hub = *workspaceHub_;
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
    for (auto it = hub.watchCounts.lower_bound(workspaceWatchKey{agent, std::string()});
         it != hub.watchCounts.end() && it->first.agentID == agent; ++it) {
      watch->add_workdirs(it->first.workdir);
    }
  }
  auto session = resolveSession(agent);
  if (!session) return;  // sent again when the agent reconnects
  env->set_request_id(std::string(kWorkspaceWatchRequestPrefix) + internal::NewUUID());
  env->set_timestamp(
      std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count());
  (void)(*session)->TrySendToAgent(std::move(env));  // a full queue drops it
}

}  // namespace bellwick::session
