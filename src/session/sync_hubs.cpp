// The sync event hubs: subscriptions, fan-out with each family's full-queue
// policy, the kept settings object with its Remote switches, and the latest
// managed-process snapshot per agent.
#include "session/sync_hubs.h"

#include "rt/json_depth.h"
#include "session/internal/strings.h"
#include "session/internal/subscriber_hub.h"
#include "session/manager.h"

namespace bellwick::session {

namespace {

// Offers the event to every queue without waiting; a full queue misses it.
template <class T>
void OfferAll(const std::vector<rt::ChanPtr<Tagged<T>>>& queues, std::string_view agent_id,
              const T& event) {
  // Each subscriber gets its own copy of the agent id next to a shared reference to the one event.
  // The send result is ignored, as a subscriber that misses an event stays subscribed.
  for (const auto& q : queues) (void)q->TrySend(Tagged<T>{std::string(agent_id), event});
}

}  // namespace

namespace internal {

// History, settings and SFTP subscribers, each family with its own mutex.
struct syncHub {
  subscriberHub<HistorySyncEventRef> history;
  subscriberHub<SettingsSyncEventRef> settings;
  // With `Waited` set, Snapshot yields subscriber objects with an awaitable `Offer`, where the two
  // hubs above yield bare queues for OfferAll.
  subscriberHub<SftpEventRef, int64_t, /*Waited=*/true> sftp;
};

// Managed-process state: the latest snapshot per trimmed agent id and the
// subscribers. `mu` guards `latest`; the subscriber table has its own.
struct managedProcessHub {
  std::mutex mu;
  std::unordered_map<std::string, ManagedProcessSnapshotRef> latest;
  subscriberHub<ManagedProcessSnapshotRef, uint64_t> subscribers;
};

}  // namespace internal

SyncHubs::SyncHubs(internal::RegistryView core)
    : core_(core),
      sync_(std::make_shared<internal::syncHub>()),
      processes_(std::make_shared<internal::managedProcessHub>()) {}

SyncHubs::~SyncHubs() = default;

// ---- Subscriptions -------------------------------------------------------------

Subscription<HistorySyncEventRef> SyncHubs::SubscribeHistorySync() {
  auto [q, cancel] = internal::subscriberHub<HistorySyncEventRef>::Subscribe(
      sync_, &internal::syncHub::history, kHistorySyncQueueSize);
  return {std::move(q), std::move(cancel)};
}

Subscription<SettingsSyncEventRef> SyncHubs::SubscribeSettingsSync() {
  auto [q, cancel] = internal::subscriberHub<SettingsSyncEventRef>::Subscribe(
      sync_, &internal::syncHub::settings, kSettingsSyncQueueSize);
  return {std::move(q), std::move(cancel)};
}

Subscription<SftpEventRef> SyncHubs::SubscribeSftpEvents() {
  // Taking the type from the member keeps the wait flag in one place; a hub type spelled with
  // other template arguments would not match the member pointer.
  auto [q, cancel] = decltype(internal::syncHub::sftp)::Subscribe(sync_, &internal::syncHub::sftp,
                                                                  kSftpEventQueueSize);
  return {std::move(q), std::move(cancel)};
}

Subscription<ManagedProcessSnapshotRef> SyncHubs::SubscribeManagedProcessState() {
  auto [q, cancel] = internal::subscriberHub<ManagedProcessSnapshotRef, uint64_t>::Subscribe(
      processes_, &internal::managedProcessHub::subscribers, kManagedProcessQueueSize);
  return {std::move(q), std::move(cancel)};
}

// ---- Publishing ------------------------------------------------------------------

void SyncHubs::broadcastHistorySync(std::string_view agent_id, HistorySyncEventRef event) {
  if (!event) return;
  OfferAll(sync_->history.Snapshot(), agent_id, event);
}

void SyncHubs::broadcastSettingsSync(std::string_view agent_id, SettingsSyncEventRef event) {
  if (!event) return;
  // Stored before the fan-out, so a subscriber that reads the switches on receiving the event
  // finds these settings already applied. Text that ApplySettingsJSON rejects is still sent on.
  ApplySettingsJSON(agent_id, event->settings_json());
  OfferAll(sync_->settings.Snapshot(), agent_id, event);
}

// The id is taken by value because the coroutine suspends: a string_view could outlive the
// caller's text between two offers.
boost::asio::awaitable<void> SyncHubs::broadcastSftpEvent(std::string agent_id,
                                                          SftpEventRef event) {
  if (!event) co_return;
  // Keeps the hub alive while the broadcast waits.
  std::shared_ptr<internal::syncHub> hub = sync_;
  // Subscribers are served one after another, so waits add up: two full queues can cost 2 × 50 ms
  // = 100 ms before a third gets its turn. The lambda may capture by reference, since both values
  // live in the coroutine frame.
  for (const auto& sub : hub->sftp.Snapshot()) {
    (void)co_await sub->Offer([&] { return Tagged<SftpEventRef>{agent_id, event}; }, kSftpSendWait);
  }
}

void SyncHubs::broadcastManagedProcessSnapshot(std::string_view agent_id,
                                               ManagedProcessSnapshotRef snap) {
  if (!snap) return;
  const std::string id = internal::Trim(agent_id);
  std::vector<internal::subscriberHub<ManagedProcessSnapshotRef, uint64_t>::Queue> queues;
  {
    std::lock_guard<std::mutex> lock(processes_->mu);
    // For a new agent, operator[] inserts a null pointer, which the `stored` test lets through.
    // Equal revisions pass too: with 5 stored, 3 returns here, while a second 5 is stored and
    // sent. Rebroadcasting relies on that.
    ManagedProcessSnapshotRef& stored = processes_->latest[id];
    if (stored && snap->revision() < stored->revision()) return;
    stored = snap;
    // This takes the subscriber table's own mutex while `mu` is held, so code holding the table's
    // mutex must not then lock `mu`. A subscriber that joins too late for this list can still find
    // the new snapshot in the cache.
    queues = processes_->subscribers.Snapshot();
  }
  OfferAll(queues, agent_id, snap);
}

void SyncHubs::rebroadcastManagedProcessState(std::string_view agent_id) {
  // The cached snapshot carries the stored revision, so it passes the age check in
  // broadcastManagedProcessSnapshot. If a newer one is stored between the two locks, this older
  // copy is dropped instead of being sent after it.
  ManagedProcessSnapshotRef snap = ManagedProcessSnapshotCached(agent_id);
  if (snap) broadcastManagedProcessSnapshot(agent_id, std::move(snap));
}

ManagedProcessSnapshotRef SyncHubs::ManagedProcessSnapshotCached(std::string_view agent_id) const {
  const std::string id = internal::Trim(agent_id);
  if (id.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(processes_->mu);
  auto it = processes_->latest.find(id);
  return it == processes_->latest.end() ? nullptr : it->second;
}

// ---- Settings ----------------------------------------------------------------------

void SyncHubs::ApplySettingsJSON(std::string_view agent_id, std::string_view settings_json) {
  const std::string_view text = internal::TrimView(settings_json);
  if (text.empty()) return;
  // Depth-checked: a stored value is later copied and dumped recursively.
  nlohmann::json next = rt::ParseJson<nlohmann::json>(text);
  // Checked before EntryOrCreate, so a rejected text does not create an entry for an unknown
  // agent.
  if (!next.is_object())
    return;  // invalid or too deep (discarded), or not an object, null included
  AgentEntryPtr entry = core_.EntryOrCreate(agent_id);
  if (!entry) return;
  std::unique_lock lock(entry->settingsSnapshotMu);
  const std::string remote(kSettingsRemoteKey);
  // Presence alone decides: {"remote":{}} or {"remote":null} replaces the old switches, while
  // {"b":2} inherits them. The lookup, copy and move share one exclusive lock, so no other update
  // slips in between.
  if (!next.contains(remote) && entry->settingsSnapshot.is_object()) {
    auto it = entry->settingsSnapshot.find(remote);
    if (it != entry->settingsSnapshot.end()) next[remote] = *it;
  }
  entry->settingsSnapshot = std::move(next);
}

nlohmann::json SyncHubs::SettingsSnapshot(std::string_view agent_id) const {
  AgentEntryPtr entry = core_.Entry(agent_id);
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
  // The type test must come before get<bool>, which throws for a string or a number; "true" and 1
  // therefore read false.
  return v != remote->end() && v->is_boolean() && v->get<bool>();
}

}  // namespace

bool SyncHubs::settingsRemoteBool(std::string_view agent_id, std::string_view key) const {
  AgentEntryPtr entry = core_.Entry(agent_id);
  if (!entry) return false;
  std::shared_lock lock(entry->settingsSnapshotMu);
  return RemoteBoolOf(entry->settingsSnapshot, key);
}

RemoteSwitches SyncHubs::RemoteSettings(std::string_view agent_id) const {
  AgentEntryPtr entry = core_.Entry(agent_id);
  if (!entry) return {};
  // One lock covers all four reads, so the switches come from the same settings object; four
  // separate getter calls could straddle an update.
  std::shared_lock lock(entry->settingsSnapshotMu);
  const nlohmann::json& s = entry->settingsSnapshot;
  return RemoteSwitches{RemoteBoolOf(s, kRemoteWebGit), RemoteBoolOf(s, kRemoteWebTerminal),
                        RemoteBoolOf(s, kRemoteWebSshTerminal), RemoteBoolOf(s, kRemoteWebTunnels)};
}

bool SyncHubs::WebGitEnabled(std::string_view agent_id) const {
  return settingsRemoteBool(agent_id, kRemoteWebGit);
}
bool SyncHubs::WebTerminalEnabled(std::string_view agent_id) const {
  return settingsRemoteBool(agent_id, kRemoteWebTerminal);
}
bool SyncHubs::WebSshTerminalEnabled(std::string_view agent_id) const {
  return settingsRemoteBool(agent_id, kRemoteWebSshTerminal);
}
bool SyncHubs::WebTunnelsEnabled(std::string_view agent_id) const {
  return settingsRemoteBool(agent_id, kRemoteWebTunnels);
}

}  // namespace bellwick::session
