#include "protocol/pbws/browser_events.h"

#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <utility>

#include "observability/log.h"
#include "protocol/pbws/browser_chat.h"
#include "protocol/pbws/browser_conn.h"
#include "protocol/pbws/internal/event_families.h"
#include "protocol/pbws/terminal_permissions.h"
#include "protocol/shared/wire.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "rt/text.h"
#include "rt/unix_time.h"

namespace bellwick::pbws {
namespace {

using boost::asio::awaitable;

// The last encoded frame per stripe. A hit needs an equal key; a miss encodes
// and replaces the slot. Two forwarders missing at once both encode (rare and
// harmless): the bytes are equal either way.
template <class Key, size_t N = 64>
class sharedFrameCache {
 public:
  template <class Encode>
  wscore::Bytes Get(size_t hash, const Key& key, Encode&& encode) {
    slot& s = slots_[hash % N];
    {
      std::lock_guard<std::mutex> lock(s.mu);
      if (s.bytes && s.key == key) return s.bytes;
    }
    wscore::Bytes b = encode();
    if (!b) return b;
    std::lock_guard<std::mutex> lock(s.mu);
    s.key = key;
    s.bytes = b;
    return b;
  }

 private:
  struct slot {
    std::mutex mu;
    Key key{};
    wscore::Bytes bytes;
  };
  std::array<slot, N> slots_;
};

struct statusKey {
  std::string tag;
  session::Status st;
  friend bool operator==(const statusKey&, const statusKey&) = default;
};

sharedFrameCache<statusKey>& StatusFrames() {
  static auto* cache = new sharedFrameCache<statusKey>();  // lives as long as the process
  return *cache;
}

// Pushed frames of the shared sync events: every subscriber gets the same
// event object, so the first forwarder encodes and the others reuse the
// bytes. The key holds the event itself, so its address cannot be reused
// while it is cached.
template <class T>
struct sharedEventKey {
  std::string tag;
  session::Ref<T> event;
  friend bool operator==(const sharedEventKey& a, const sharedEventKey& b) {
    return a.event == b.event && a.tag == b.tag;
  }
};

template <class T>
using eventFrameCache = sharedFrameCache<sharedEventKey<T>, 8>;

template <class T, class Set>
wscore::Bytes SharedEventFrame(eventFrameCache<T>& cache, const session::Tagged<session::Ref<T>>& t,
                               Set set) {
  if (!t.Event) return nullptr;
  const size_t hash = std::hash<const void*>{}(t.Event.get());
  return cache.Get(hash, sharedEventKey<T>{t.AgentID, t.Event}, [&]() -> wscore::Bytes {
    gw::WebServerFrame f;
    f.set_agent_id(t.AgentID);
    set(f, *t.Event);
    auto out = std::make_shared<std::string>();
    if (shared::EncodeTo(f, *out)) return nullptr;
    return out;
  });
}

template <class T>
eventFrameCache<T>& EventFrames() {
  static auto* cache = new eventFrameCache<T>();  // one per family, as long as the process
  return *cache;
}

}  // namespace

gw::StatusEvent statusEvent(const session::Status& st) {
  gw::StatusEvent ev;
  ev.set_online(st.Online);
  ev.set_agent_ready(st.AgentReady);
  ev.set_chat_runtime_ready(st.ChatRuntimeReady);
  ev.set_agent_id(st.AgentID);
  ev.set_agent_version(st.AgentVersion);
  ev.set_session_id(st.SessionID);
  ev.set_connected_since(st.ConnectedSince);
  ev.set_last_heartbeat(st.LastHeartbeat);
  ev.set_runtime_state(st.RuntimeState);
  ev.set_runtime_last_heartbeat(st.RuntimeLastHeartbeat);
  ev.set_runtime_worker_id(st.RuntimeWorkerID);
  ev.set_runtime_visible(st.RuntimeVisible);
  ev.set_runtime_active_run_count(st.RuntimeActiveRunCount);
  return ev;
}

wscore::Bytes sharedStatusFrame(const std::string& agentTag, const session::Status& st) {
  return StatusFrames().Get(std::hash<std::string>{}(agentTag), statusKey{agentTag, st},
                            [&]() -> wscore::Bytes {
                              gw::WebServerFrame f;
                              f.set_agent_id(agentTag);
                              *f.mutable_status() = statusEvent(st);
                              auto out = std::make_shared<std::string>();
                              if (shared::EncodeTo(f, *out)) return nullptr;
                              return out;
                            });
}

gw::ChatRunActivity chatRunActivityListItem(const session::RunActivity& a) {
  // The subscribed form, plus where the run lives.
  gw::ChatRunActivity out = chatSubscribedActivity(a);
  out.set_conversation_id(a.ConversationID);
  out.set_workdir(a.Workdir);
  out.set_agent_id(a.AgentID);
  return out;
}

gw::ChatActivitiesResult chatActivitiesResult(const std::vector<session::RunActivity>& activities,
                                              size_t maxBytes) {
  gw::ChatActivitiesResult out;
  size_t used = 2;  // the flag
  for (const session::RunActivity& a : activities) {
    gw::ChatRunActivity item = chatRunActivityListItem(a);
    // The item's bytes plus its tag and length prefix (at most 1 + 5).
    const size_t size = item.ByteSizeLong() + 6;
    if (used + size > maxBytes) {
      out.set_truncated(true);
      continue;  // a smaller one after it may still fit
    }
    used += size;
    *out.add_running_conversations() = std::move(item);
  }
  return out;
}

// ---- Forwarders ----------------------------------------------------------------------

namespace {

// Events of every family that were larger than a browser's whole data lane
// and so were skipped (each skip counted here, the log thinned).
observability::Thinned& SkippedOversizedEvents() {
  static auto* skipped = new observability::Thinned();  // lives as long as the process
  return *skipped;
}

template <class T>
internal::EventFamily<session::Tagged<T>> family(
    session::Subscription<T> sub, std::function<wscore::Bytes(const session::Tagged<T>&)> build,
    std::string_view kind) {
  return {std::move(sub.Queue), std::move(sub.Cancel), std::move(build), kind};
}

// Queues one event's frame; false once the connection has closed. An event
// the lane cannot take now (full) or ever (larger than the lane) is skipped
// and its family goes on: one agent's oversized event never silences the
// family for the others.
awaitable<bool> sendEvent(std::shared_ptr<browserConn> conn, internal::BuiltEvent ev) {
  const size_t size = ev.bytes->size();
  rt::Error err = co_await conn->sendEncoded(wscore::FrameClassEvent, ev.kind, std::string(),
                                             std::move(ev.bytes));
  if (!err || rt::Is(err, wscore::ErrWriteQueueFull)) co_return true;
  if (rt::Is(err, wscore::ErrFrameExceedsQueue)) {
    observability::Thinned& skipped = SkippedOversizedEvents();
    if (skipped.Tick()) {
      observability::Warn("browser_event_skipped",
                          {{"kind", ev.kind},
                           {"size", static_cast<int64_t>(size)},
                           {"skipped_total", static_cast<int64_t>(skipped.Count())}});
    }
    co_return true;
  }
  co_return false;
}

}  // namespace

void browserConn::startEventForwarders() {
  // The agent-wide families in their order: history, settings, terminals,
  // SFTP, chat queue, chat activity, tunnels, managed processes, status; one
  // task forwards them all.
  const session::ManagerPtr& sm = srv_->sm();
  std::weak_ptr<session::Manager> weakSM = sm;
  // Activity events are values, one per follower: each is encoded here.
  session::ChatActivitySubscription activity = sm->Chat().SubscribeChatActivity();
  internal::EventFamilies all(
      family<session::HistorySyncEventRef>(
          sm->SyncHubs().SubscribeHistorySync(),
          [](const session::Tagged<session::HistorySyncEventRef>& t) {
            return SharedEventFrame(EventFrames<gw::HistorySyncEvent>(), t,
                                    [](gw::WebServerFrame& f, const gw::HistorySyncEvent& ev) {
                                      *f.mutable_history_event() = ev;
                                    });
          },
          "history_event"),
      family<session::SettingsSyncEventRef>(
          sm->SyncHubs().SubscribeSettingsSync(),
          [](const session::Tagged<session::SettingsSyncEventRef>& t) {
            return SharedEventFrame(EventFrames<gw::SettingsSyncEvent>(), t,
                                    [](gw::WebServerFrame& f, const gw::SettingsSyncEvent& ev) {
                                      *f.mutable_settings_event() = ev;
                                    });
          },
          "settings_event"),
      // Terminal events of an agent reach the browsers its Remote switches
      // allow and whose interest they meet.
      family<session::TerminalEventRef>(
          sm->Terminals().SubscribeTerminalEvents(),
          [weakSM, interest = terminalInterest_](
              const session::Tagged<session::TerminalEventRef>& t) -> wscore::Bytes {
            auto m = weakSM.lock();
            if (!m || !TerminalEventAllowed(*m, rt::TrimSpace(t.AgentID), t.Event.get()) ||
                !interest->ShouldForward(t.Event.get()))
              return nullptr;
            return SharedEventFrame(EventFrames<gw::TerminalEvent>(), t,
                                    [](gw::WebServerFrame& f, const gw::TerminalEvent& ev) {
                                      *f.mutable_terminal_event() = ev;
                                    });
          },
          "terminal_event"),
      // SFTP events of an agent reach browsers only while its desktop allows
      // web SSH terminals.
      family<session::SftpEventRef>(
          sm->SyncHubs().SubscribeSftpEvents(),
          [weakSM](const session::Tagged<session::SftpEventRef>& t) -> wscore::Bytes {
            auto m = weakSM.lock();
            if (!m || !m->SyncHubs().WebSshTerminalEnabled(t.AgentID)) return nullptr;
            return SharedEventFrame(EventFrames<gw::SftpEvent>(), t,
                                    [](gw::WebServerFrame& f, const gw::SftpEvent& ev) {
                                      *f.mutable_sftp_event() = ev;
                                    });
          },
          "sftp_event"),
      family<session::ChatQueueEventRef>(
          sm->Chat().SubscribeChatQueueEvents(),
          [](const session::Tagged<session::ChatQueueEventRef>& t) {
            return SharedEventFrame(EventFrames<gw::ChatQueueEvent>(), t,
                                    [](gw::WebServerFrame& f, const gw::ChatQueueEvent& ev) {
                                      *f.mutable_chat_queue_event() = ev;
                                    });
          },
          "chat_queue_event"),
      internal::EventFamily<session::ConversationActivityEvent>{
          std::move(activity.Queue), std::move(activity.Cancel),
          [](const session::ConversationActivityEvent& ev) -> wscore::Bytes {
            gw::WebServerFrame f;
            f.set_agent_id(ev.AgentID);
            gw::ChatActivityEvent* out = f.mutable_chat_activity();
            out->set_conversation_id(ev.ConversationID);
            out->set_run_id(ev.RunID);
            out->set_client_request_id(ev.ClientRequestID);
            out->set_running(ev.Running);
            out->set_state(ev.State);
            out->set_workdir(ev.Workdir);
            out->set_updated_at_ms(rt::UnixMillis(ev.UpdatedAt));
            auto bytes = std::make_shared<std::string>();
            if (shared::EncodeTo(f, *bytes)) return nullptr;
            return bytes;
          },
          "chat_activity"},
      family<session::TunnelStateSnapshotRef>(
          sm->Tunnels().SubscribeTunnelState(),
          [](const session::Tagged<session::TunnelStateSnapshotRef>& t) {
            return SharedEventFrame(EventFrames<gw::TunnelStateSnapshot>(), t,
                                    [](gw::WebServerFrame& f, const gw::TunnelStateSnapshot& ev) {
                                      *f.mutable_tunnel_state() = ev;
                                    });
          },
          "tunnel_state"),
      family<session::ManagedProcessSnapshotRef>(
          sm->SyncHubs().SubscribeManagedProcessState(),
          [](const session::Tagged<session::ManagedProcessSnapshotRef>& t) {
            return SharedEventFrame(
                EventFrames<gw::ManagedProcessSnapshot>(), t,
                [](gw::WebServerFrame& f, const gw::ManagedProcessSnapshot& ev) {
                  *f.mutable_process_state() = ev;
                });
          },
          "process_state"),
      family<session::Status>(
          sm->SubscribeStatus(),
          [](const session::Tagged<session::Status>& t) {
            return sharedStatusFrame(t.AgentID, t.Event);
          },
          "status"));
  rt::Spawn(executor_,
            internal::ForwardFamilies(core_->Done(), std::move(all),
                                      [self = shared_from_this()](internal::BuiltEvent ev) {
                                        return sendEvent(self, std::move(ev));
                                      }),
            "browser forwarder");
}

awaitable<void> browserConn::replaySnapshots() {
  // Per online agent, in id order: its permitted terminal sessions as
  // "created" events (a failed send ends the whole replay), its managed
  // process snapshot when one is cached, then its status. After them the
  // tunnel state of every known agent, online or not.
  const session::ManagerPtr& sm = srv_->sm();
  for (const std::string& id : sm->ConnectedAgentIDs()) {
    const std::string trimmed(rt::TrimSpace(id));
    if (TerminalFeaturesEnabled(*sm, trimmed)) {
      // The kept sessions themselves (bounded per agent), not copies of the
      // whole list: each is copied only into the one frame being sent.
      for (const std::shared_ptr<const gw::TerminalSession>& ts :
           sm->Terminals().TerminalSessionsShared(trimmed)) {
        if (!TerminalSessionAllowed(*sm, trimmed, ts.get())) continue;
        gw::WebServerFrame f;
        f.set_agent_id(id);
        gw::TerminalEvent* ev = f.mutable_terminal_event();
        ev->set_kind("created");
        ev->set_session_id(ts->id());
        ev->set_project_path_key(ts->project_path_key());
        *ev->mutable_session() = *ts;
        if (co_await send(wscore::FrameClassEvent, "terminal_event", f)) co_return;
      }
    }
    if (session::ManagedProcessSnapshotRef snap = sm->SyncHubs().ManagedProcessSnapshotCached(id)) {
      gw::WebServerFrame f;
      f.set_agent_id(id);
      *f.mutable_process_state() = *snap;
      (void)co_await send(wscore::FrameClassEvent, "process_state", f);
    }
    wscore::Bytes bytes = sharedStatusFrame(id, sm->Status(id));
    if (!bytes) continue;
    (void)co_await sendEncoded(wscore::FrameClassEvent, "status", std::string(), std::move(bytes));
  }
  for (const session::Status& st : srv_->sm()->AgentStatuses()) {
    const std::string id(rt::TrimSpace(st.AgentID));
    if (id.empty()) continue;
    gw::WebServerFrame f;
    f.set_agent_id(id);
    *f.mutable_tunnel_state() = *srv_->sm()->Tunnels().TunnelStateSnapshot(id);
    (void)co_await send(wscore::FrameClassEvent, "tunnel_state", f);
  }
}

void browserConn::releaseSubscriptions() {
  {
    std::lock_guard<std::mutex> lock(chatStreamsMu_);
    for (auto& [key, end] : chatStreams_) {
      if (end) end();
    }
    chatStreams_.clear();
  }
  std::lock_guard<std::mutex> lock(workspaceSubsMu_);
  for (auto& [key, sub] : workspaceSubs_) {
    if (sub) sub->close();
  }
  workspaceSubs_.clear();
}

}  // namespace bellwick::pbws
