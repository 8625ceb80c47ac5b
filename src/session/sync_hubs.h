// The sync event hubs: history changes, desktop settings, SFTP transfer
// progress and managed-process state that agents push and every browser may
// follow, with the state two of them keep (each agent's last settings object
// and its latest process snapshot).
//
//   auto sub = manager->SubscribeHistorySync();          // sub.Queue (128), sub.Cancel()
//   auto t = co_await sub.Queue->Recv(done);             // Tagged{AgentID, event}
//
//   // The desktop Remote switches of an agent's last synchronised settings:
//   if (!manager->WebGitEnabled("agent-1")) refuse();
//   session::RemoteSwitches sw = manager->RemoteSettings("agent-1");
//   nlohmann::json settings = manager->SettingsSnapshot("agent-1");   // a copy
//
//   // Replay of the latest process snapshot to a browser that connects:
//   if (auto snap = manager->ManagedProcessSnapshotCached("agent-1")) push(*snap);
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

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "rt/chan.h"
#include "session/hooks.h"
#include "session/internal/lagging.h"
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

// The subscriber table of one agent-wide family: numbered bounded queues of
// tagged events. Subscribing hands out a fresh queue and a cancel operation
// that removes it (twice is harmless); the queue is never closed. With
// `Waited`, each queue is kept with its lagging mark (internal/lagging.h), for
// the families whose broadcast waits a bounded time for room.
template <class T, class ID = int64_t, bool Waited = false>
class subscriberHub {
 public:
  using Queue = rt::ChanPtr<Tagged<T>>;
  using Entry =
      std::conditional_t<Waited, std::shared_ptr<internal::waitedSubscriber<Tagged<T>>>, Queue>;

  // `self` must own this hub; the cancel operation holds it weakly.
  template <class Owner>
  static std::pair<Queue, std::function<void()>> Subscribe(const std::shared_ptr<Owner>& self,
                                                           subscriberHub Owner::*member,
                                                           size_t capacity) {
    Queue q = rt::MakeChan<Tagged<T>>(capacity);
    Entry entry;
    if constexpr (Waited) {
      entry = std::make_shared<internal::waitedSubscriber<Tagged<T>>>(q);
    } else {
      entry = q;
    }
    subscriberHub& hub = (*self).*member;
    ID id;
    {
      std::lock_guard<std::mutex> lock(hub.mu_);
      id = hub.next_++;
      hub.subs_.emplace(id, std::move(entry));
    }
    std::weak_ptr<Owner> weak = self;
    return {q, [weak, member, id] {
              if (auto owner = weak.lock()) {
                subscriberHub& h = (*owner).*member;
                std::lock_guard<std::mutex> lock(h.mu_);
                h.subs_.erase(id);
              }
            }};
  }

  // The current entries, copied under the mutex.
  std::vector<Entry> Snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Entry> out;
    out.reserve(subs_.size());
    for (const auto& [id, e] : subs_) out.push_back(e);
    return out;
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return subs_.size();
  }

 private:
  mutable std::mutex mu_;
  ID next_{};
  std::unordered_map<ID, Entry> subs_;
};

// History, settings and SFTP subscribers, each family with its own mutex.
struct syncHub {
  subscriberHub<HistorySyncEventRef> history;
  subscriberHub<SettingsSyncEventRef> settings;
  subscriberHub<SftpEventRef, int64_t, /*Waited=*/true> sftp;
};

// Managed-process state: the latest snapshot per trimmed agent id and the
// subscribers. `mu` guards `latest`; the subscriber table has its own.
struct managedProcessHub {
  std::mutex mu;
  std::unordered_map<std::string, ManagedProcessSnapshotRef> latest;
  subscriberHub<ManagedProcessSnapshotRef, uint64_t> subscribers;
};

}  // namespace bellwick::session
