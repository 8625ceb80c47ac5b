// The sync event hubs: subscriptions, fan-out with each family's full-queue
// policy, the kept settings object with its Remote switches, and the latest
// managed-process snapshot per agent.
#include "session/sync_hubs.h"

#include "rt/json_depth.h"

#include "session/internal/strings.h"
#include "session/manager.h"

namespace bellwick::session {

namespace {

// Offers the event to every queue without waiting; a full queue misses it.
template <class T>
void OfferAll(const std::vector<rt::ChanPtr<Tagged<T>>>& queues, std::string_view agent_id,
              const T& event) {
  for (const auto& q : queues) (void)q->TrySend(Tagged<T>{std::string(agent_id), event});
}

}  // namespace

void Manager::initSyncHubs() {
  sync_ = std::make_shared<syncHub>();
  managedProcesses_ = std::make_shared<managedProcessHub>();

  // The manager lives as long as the process; the hooks are set before it is
  // shared and only ever run while it does.
  if (!hooks_.broadcastHistorySync) {
    hooks_.broadcastHistorySync = [this](std::string agent,
                                         HistorySyncEventRef ev) -> boost::asio::awaitable<void> {
      broadcastHistorySync(agent, std::move(ev));
      co_return;
    };
  }
  if (!hooks_.broadcastSettingsSync) {
    hooks_.broadcastSettingsSync = [this](std::string agent,
                                          SettingsSyncEventRef ev) -> boost::asio::awaitable<void> {
      broadcastSettingsSync(agent, std::move(ev));
      co_return;
    };
  }
  if (!hooks_.broadcastSftpEvent) {
    hooks_.broadcastSftpEvent = [this](std::string agent, SftpEventRef ev) {
      return broadcastSftpEvent(std::move(agent), std::move(ev));
    };
  }
  if (!hooks_.broadcastManagedProcessSnapshot) {
    hooks_.broadcastManagedProcessSnapshot =
        [this](std::string agent, ManagedProcessSnapshotRef snap) -> boost::asio::awaitable<void> {
      broadcastManagedProcessSnapshot(agent, std::move(snap));
      co_return;
    };
  }
  if (!hooks_.rebroadcastManagedProcessSnapshot) {
    hooks_.rebroadcastManagedProcessSnapshot =
        [this](std::string agent) -> boost::asio::awaitable<void> {
      rebroadcastManagedProcessState(agent);
      co_return;
    };
  }
}

// ---- Subscriptions -------------------------------------------------------------

Subscription<HistorySyncEventRef> Manager::SubscribeHistorySync() {
  auto [q, cancel] = subscriberHub<HistorySyncEventRef>::Subscribe(sync_, &syncHub::history,
                                                                   kHistorySyncQueueSize);
  return {std::move(q), std::move(cancel)};
}

Subscription<SettingsSyncEventRef> Manager::SubscribeSettingsSync() {
  auto [q, cancel] = subscriberHub<SettingsSyncEventRef>::Subscribe(sync_, &syncHub::settings,
                                                                    kSettingsSyncQueueSize);
  return {std::move(q), std::move(cancel)};
}

Subscription<SftpEventRef> Manager::SubscribeSftpEvents() {
  auto [q, cancel] =
      decltype(syncHub::sftp)::Subscribe(sync_, &syncHub::sftp, kSftpEventQueueSize);
  return {std::move(q), std::move(cancel)};
}

Subscription<ManagedProcessSnapshotRef> Manager::SubscribeManagedProcessState() {
  auto [q, cancel] = subscriberHub<ManagedProcessSnapshotRef, uint64_t>::Subscribe(
      managedProcesses_, &managedProcessHub::subscribers, kManagedProcessQueueSize);
  return {std::move(q), std::move(cancel)};
}

// ---- Publishing ------------------------------------------------------------------

void Manager::broadcastHistorySync(std::string_view agent_id, HistorySyncEventRef event) {
  if (!event) return;
  OfferAll(sync_->history.Snapshot(), agent_id, event);
}

void Manager::broadcastSettingsSync(std::string_view agent_id, SettingsSyncEventRef event) {
  if (!event) return;
  ApplySettingsJSON(agent_id, event->settings_json());
  OfferAll(sync_->settings.Snapshot(), agent_id, event);
}

boost::asio::awaitable<void> Manager::broadcastSftpEvent(std::string agent_id,
                                                         SftpEventRef event) {
  if (!event) co_return;
  // Keeps the hub alive while the broadcast waits.
  std::shared_ptr<syncHub> hub = sync_;
  for (const auto& sub : hub->sftp.Snapshot()) {
    (void)co_await sub->Offer([&] { return Tagged<SftpEventRef>{agent_id, event}; },
                              kSftpSendWait);
  }
}

void Manager::broadcastManagedProcessSnapshot(std::string_view agent_id,
                                              ManagedProcessSnapshotRef snap) {
  if (!snap) return;
  const std::string id = internal::Trim(agent_id);
  std::vector<subscriberHub<ManagedProcessSnapshotRef, uint64_t>::Queue> queues;
  {
    std::lock_guard<std::mutex> lock(managedProcesses_->mu);
    ManagedProcessSnapshotRef& stored = managedProcesses_->latest[id];
    if (stored && snap->revision() < stored->revision()) return;
    stored = snap;
    queues = managedProcesses_->subscribers.Snapshot();
  }
  OfferAll(queues, agent_id, snap);
}

void Manager::rebroadcastManagedProcessState(std::string_view agent_id) {
  ManagedProcessSnapshotRef snap = ManagedProcessSnapshotCached(agent_id);
  if (snap) broadcastManagedProcessSnapshot(agent_id, std::move(snap));
}

ManagedProcessSnapshotRef Manager::ManagedProcessSnapshotCached(std::string_view agent_id) const {
  const std::string id = internal::Trim(agent_id);
  if (id.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(managedProcesses_->mu);
  auto it = managedProcesses_->latest.find(id);
  return it == managedProcesses_->latest.end() ? nullptr : it->second;
}

// ---- Settings ----------------------------------------------------------------------

void Manager::ApplySettingsJSON(std::string_view agent_id, std::string_view settings_json) {
  const std::string_view text = internal::TrimView(settings_json);
  if (text.empty()) return;
  // Depth-checked: a stored value is later copied and dumped recursively.
  nlohmann::json next = rt::ParseJson<nlohmann::json>(text);
  if (!next.is_object()) return;  // invalid or too deep (discarded), or not an object, null included
  AgentEntryPtr entry = entryOrCreate(agent_id);
  if (!entry) return;
  std::unique_lock lock(entry->settingsSnapshotMu);
  const std::string remote(kSettingsRemoteKey);
  if (!next.contains(remote) && entry->settingsSnapshot.is_object()) {
    auto it = entry->settingsSnapshot.find(remote);
    if (it != entry->settingsSnapshot.end()) next[remote] = *it;
  }
  entry->settingsSnapshot = std::move(next);
}

nlohmann::json Manager::SettingsSnapshot(std::string_view agent_id) const {
  AgentEntryPtr entry = entryFor(agent_id);
  if (!entry) return nlohmann::json::object();
  std::shared_lock lock(entry->settingsSnapshotMu);
  return entry->settingsSnapshot;
}

namespace {

bool RemoteBoolOf(const nlohmann::json& settings, std::string_view key) {
  if (!settings.is_object()) return false;
  auto remote = settings.find(std::string(kSettingsRemoteKey));
  if (remote == settings.end() || !remote->is_object()) return false;
  auto v = remote->find(std::string(key));
  return v != remote->end() && v->is_boolean() && v->get<bool>();
}

}  // namespace

bool Manager::settingsRemoteBool(std::string_view agent_id, std::string_view key) const {
  AgentEntryPtr entry = entryFor(agent_id);
  if (!entry) return false;
  std::shared_lock lock(entry->settingsSnapshotMu);
  return RemoteBoolOf(entry->settingsSnapshot, key);
}

RemoteSwitches Manager::RemoteSettings(std::string_view agent_id) const {
  AgentEntryPtr entry = entryFor(agent_id);
  if (!entry) return {};
  std::shared_lock lock(entry->settingsSnapshotMu);
  const nlohmann::json& s = entry->settingsSnapshot;
  return RemoteSwitches{RemoteBoolOf(s, kRemoteWebGit), RemoteBoolOf(s, kRemoteWebTerminal),
                        RemoteBoolOf(s, kRemoteWebSshTerminal), RemoteBoolOf(s, kRemoteWebTunnels)};
}

bool Manager::WebGitEnabled(std::string_view agent_id) const {
  return settingsRemoteBool(agent_id, kRemoteWebGit);
}
bool Manager::WebTerminalEnabled(std::string_view agent_id) const {
  return settingsRemoteBool(agent_id, kRemoteWebTerminal);
}
bool Manager::WebSshTerminalEnabled(std::string_view agent_id) const {
  return settingsRemoteBool(agent_id, kRemoteWebSshTerminal);
}
bool Manager::WebTunnelsEnabled(std::string_view agent_id) const {
  return settingsRemoteBool(agent_id, kRemoteWebTunnels);
}

}  // namespace bellwick::session
