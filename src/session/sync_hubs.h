// The sync event hubs: history changes, desktop settings, SFTP transfer
// progress and managed-process state that agents push and every browser may
// follow, with the state two of them keep (each agent's last settings object
// and its latest process snapshot).
//
//   auto sub = manager->SyncHubs().SubscribeHistorySync();          // sub.Queue (128),
//   sub.Cancel() auto t = co_await sub.Queue->Recv(done);             // Tagged{AgentID, event}
//
//   // The desktop Remote switches of an agent's last synchronised settings:
//   if (!manager->SyncHubs().WebGitEnabled("agent-1")) refuse();
//   session::RemoteSwitches sw = manager->SyncHubs().RemoteSettings("agent-1");
//   nlohmann::json settings = manager->SyncHubs().SettingsSnapshot("agent-1");   // a copy
//
//   // Replay of the latest process snapshot to a browser that connects:
//   if (auto snap = manager->SyncHubs().ManagedProcessSnapshotCached("agent-1")) push(*snap);
//
// What a full subscriber queue costs, per family: history, settings and
// managed processes drop the new event for that subscriber; SFTP waits up to
// kSftpSendWait per full subscriber and then drops it, and does not wait on
// that subscriber again until its queue has had room (a browser that stopped
// reading would otherwise cost every later event of every agent the wait).
// Events are shared by every subscriber and never changed after they are
// published.
//
// Each hub's mutex guards only its subscriber map (and, for processes, the
// latest snapshots); queue operations run after it is released. The settings
// object lives in the agent's entry under `settingsSnapshotMu`, taken after
// the registry lock was released.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "proto/v2/gateway.pb.h"
#include "rt/chan.h"
#include "session/agent_session.h"
#include "session/internal/registry_view.h"
#include "session/status.h"

namespace bellwick::session {

// Subscriber queue sizes.
inline constexpr size_t kHistorySyncQueueSize = 128;
inline constexpr size_t kSettingsSyncQueueSize = 64;
inline constexpr size_t kSftpEventQueueSize = 4096;
inline constexpr size_t kManagedProcessQueueSize = 16;
// How long an SFTP broadcast waits for each full subscriber queue.
inline constexpr std::chrono::milliseconds kSftpSendWait{50};

// Keys of the desktop Remote switches inside the settings member "remote".
inline constexpr std::string_view kSettingsRemoteKey = "remote";
inline constexpr std::string_view kRemoteWebGit = "enableWebGit";
inline constexpr std::string_view kRemoteWebTerminal = "enableWebTerminal";
inline constexpr std::string_view kRemoteWebSshTerminal = "enableWebSshTerminal";
inline constexpr std::string_view kRemoteWebTunnels = "enableWebTunnels";

using HistorySyncEventRef = Ref<v2::HistorySyncEvent>;
using SettingsSyncEventRef = Ref<v2::SettingsSyncEvent>;
using SftpEventRef = Ref<v2::SftpEvent>;
using ManagedProcessSnapshotRef = Ref<v2::ManagedProcessSnapshot>;

// The four desktop Remote switches of one agent, as its last synchronised
// settings hold them. A missing or non-boolean member, or an agent never
// seen, reads false.
struct RemoteSwitches {
  bool WebGit = false;
  bool WebTerminal = false;
  bool WebSshTerminal = false;
  bool WebTunnels = false;
  friend bool operator==(const RemoteSwitches&, const RemoteSwitches&) = default;
};

namespace internal {
struct syncHub;
struct managedProcessHub;
}  // namespace internal

// The sync hubs of one session manager, reached as manager->SyncHubs().
// Agent ids are trimmed; a blank one finds nothing.
class SyncHubs {
 public:
  explicit SyncHubs(internal::RegistryView core);
  SyncHubs(const SyncHubs&) = delete;
  SyncHubs& operator=(const SyncHubs&) = delete;
  ~SyncHubs();

  Subscription<HistorySyncEventRef> SubscribeHistorySync();                // queue of 128
  Subscription<SettingsSyncEventRef> SubscribeSettingsSync();              // queue of 64
  Subscription<SftpEventRef> SubscribeSftpEvents();                        // queue of 4096
  Subscription<ManagedProcessSnapshotRef> SubscribeManagedProcessState();  // queue of 16
  // Publishing (dispatch calls these with the agent id of the session).
  void broadcastHistorySync(std::string_view agent_id, HistorySyncEventRef event);
  // Stores the settings (ApplySettingsJSON), then fans the event out as sent.
  void broadcastSettingsSync(std::string_view agent_id, SettingsSyncEventRef event);
  // Waits up to kSftpSendWait for each full subscriber queue, except one that
  // missed an event so and has had no room since.
  boost::asio::awaitable<void> broadcastSftpEvent(std::string agent_id, SftpEventRef event);
  // An older revision than the stored one is ignored (neither kept nor sent).
  void broadcastManagedProcessSnapshot(std::string_view agent_id, ManagedProcessSnapshotRef snap);
  // Sends the agent's stored snapshot again (session-cleared clean-up).
  void rebroadcastManagedProcessState(std::string_view agent_id);
  // The latest snapshot of the trimmed id; null for a blank id or none.
  ManagedProcessSnapshotRef ManagedProcessSnapshotCached(std::string_view agent_id) const;
  // Stores a settings object: a JSON object text replaces the agent's
  // settings, keeping the stored "remote" member when the new one has none.
  // Anything else (empty, invalid, not an object) changes nothing.
  void ApplySettingsJSON(std::string_view agent_id, std::string_view settings_json);
  // A copy of the agent's last synchronised settings object ({} when none).
  nlohmann::json SettingsSnapshot(std::string_view agent_id) const;
  // The member `key` of the settings' "remote" object when it is a JSON
  // boolean; false otherwise and for an agent never seen.
  bool settingsRemoteBool(std::string_view agent_id, std::string_view key) const;
  RemoteSwitches RemoteSettings(std::string_view agent_id) const;
  bool WebGitEnabled(std::string_view agent_id) const;
  bool WebTerminalEnabled(std::string_view agent_id) const;
  bool WebSshTerminalEnabled(std::string_view agent_id) const;
  bool WebTunnelsEnabled(std::string_view agent_id) const;

 private:
  const internal::RegistryView core_;
  // The hubs (sync_hubs.cpp); shared so that subscriptions can hold them
  // weakly.
  const std::shared_ptr<internal::syncHub> sync_;
  const std::shared_ptr<internal::managedProcessHub> processes_;
};

}  // namespace bellwick::session
