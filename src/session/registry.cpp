// Registration and replacement of sessions, clearing, liveness, runtime
// status, chat-runtime probe stamps, status records and the status broadcast.
#include <algorithm>
#include <functional>

#include "observability/log.h"
#include "rt/runtime.h"
#include "rt/unix_time.h"
#include "session/internal/strings.h"
#include "session/manager.h"

namespace bellwick::session {

namespace {}  // namespace

// ---- Registration ------------------------------------------------------------

bool Manager::setSession(const AgentSessionPtr& s, const CredentialTest& credentialTest,
                         bool recordAuth) {
  if (!s) return false;
  const std::string agentID = internal::Trim(s->AgentID());
  if (agentID.empty()) {
    // A refused session is closed here, so the caller need not do it; the same holds when the
    // credential test fails.
    s->Close();
    return false;
  }
  {
    // The session takes over the trimmed ID, so it reports the same ID that keys its registry
    // entry. This lock is released before the registry lock is taken.
    std::lock_guard<std::mutex> lock(s->identityMu_);
    s->agentID_ = agentID;
  }

  AgentSessionPtr previous;
  bool fresh = false;
  {
    std::unique_lock lock(registry_.mu);
    // The test runs under the registry lock, so no DisconnectAgent or ForgetAgent can come between
    // its answer and the installation of the session. It must therefore not take this lock itself.
    if (credentialTest && !credentialTest()) {
      lock.unlock();
      s->Close();
      return false;
    }
    AgentEntryPtr e = registry_.entryLocked(agentID);
    if (recordAuth) {
      // This snapshot outlives the session: statusLocked still names the agent from it once the
      // session is gone.
      e->lastAuth = internal::AuthSnapshot{agentID, internal::Trim(s->AgentVersion()),
                                           internal::Trim(s->SessionID())};
      e->authValid = true;
    }
    // Without recordAuth, a session of an agent that has a snapshot takes over the recorded
    // identity.
    if (e->authValid)
      s->SetIdentity(e->lastAuth.AgentID, e->lastAuth.AgentVersion, e->lastAuth.SessionID);
    // A new session raises the epoch, which disowns probes begun on the old one. If a probe
    // started at epoch 4 and the agent reconnects, the epoch is 5 and RecordChatRuntimeProbe
    // refuses the late answer.
    if (e->session != s) {
      fresh = true;
      previous = e->session;
      e->sessionEpoch++;
      e->resetRuntimeLocked();
      e->session = s;
    }
  }
  if (!fresh) return true;  // the same session object again changes nothing

  terminals_.clearTerminalSessionSnapshot(agentID);
  if (previous) {
    // Marked before it is closed, so whatever reacts to the close can already tell a replacement
    // from a plain disconnect.
    previous->MarkReplaced();
    previous->Close();  // its connection ends
  }
  if (workspace_.hasWorkspaceWatchInterest(agentID)) {
    // The lambda captures nothing and takes its values as parameters, because a coroutine copies
    // parameters into its frame while captures would die with the temporary lambda. The raw
    // manager pointer stays valid because spawn holds the manager.
    spawn(
        [](Manager* m, std::string agent) -> boost::asio::awaitable<void> {
          m->workspace_.pushWorkspaceWatchSet(agent);
          co_return;
        }(this, agentID),
        "push workspace watch set");
  }
  broadcastStatus(agentID);
  return true;
}

// Needs the registry lock held exclusively. Of several callers clearing the same session only one
// gets true, and that one owes the call to afterSessionCleared. The entry itself stays in the
// registry.
bool internal::Registry::detachSessionLocked(const AgentSessionPtr& s) {
  AgentEntryPtr e = entryForSessionLocked(s);
  if (!e) return false;
  e->session.reset();
  e->resetRuntimeLocked();
  return true;
}

// Call this after the registry lock is released and only when the session was really detached. The
// status broadcast is not made here: it follows at the end of the spawned clean-up.
void Manager::afterSessionCleared(const AgentSessionPtr& s, const std::string& agent_id) {
  s->Close();
  terminals_.clearTerminalSessionSnapshot(agent_id);
  spawnSessionCleared(agent_id);
}

void Manager::spawnSessionCleared(const std::string& agent_id) {
  spawn(onAgentSessionCleared(agent_id), "session cleared clean-up");
}

// Requires a manager owned by a shared_ptr, since shared_from_this throws otherwise; it therefore
// cannot be used in the constructor or destructor.
void Manager::spawn(boost::asio::awaitable<void> task, std::string_view name) {
  // The task holds the manager, so it may outlive whoever started it.
  rt::Spawn(
      executor_,
      [](ManagerPtr self, boost::asio::awaitable<void> t) -> boost::asio::awaitable<void> {
        co_await std::move(t);
      }(shared_from_this(), std::move(task)),
      name);
}

void Manager::ClearSession(AgentSessionPtr s) {
  if (!s) return;
  bool cleared;
  {
    std::unique_lock lock(registry_.mu);
    cleared = registry_.detachSessionLocked(s);
  }
  if (cleared) afterSessionCleared(s, internal::Trim(s->AgentID()));
}

bool Manager::ClearSessionIfHeartbeatStale(AgentSessionPtr s, std::chrono::nanoseconds maxAge) {
  if (!s || maxAge <= std::chrono::nanoseconds::zero()) return false;
  bool cleared = false;
  {
    std::unique_lock lock(registry_.mu);
    // A session that is no longer current is left alone, so a late check on a replaced session
    // cannot clear its successor.
    if (!registry_.entryForSessionLocked(s)) return false;
    const WallTime last = s->LastPing();
    // A session that never pinged counts as stale. The limit is inclusive: with a maxAge of 30 s,
    // a ping 30 s old keeps the session and one 31 s old loses it. The exclusive lock covers both
    // the check and the detaching, so no heartbeat can be stamped in between.
    if (IsSet(last) && now() - last <= maxAge) return false;
    cleared = registry_.detachSessionLocked(s);
  }
  if (cleared) afterSessionCleared(s, internal::Trim(s->AgentID()));
  return cleared;
}

// Cuts the agent's session and its terminal stream but keeps its entry, so the last known identity
// can still be reported. Everything is taken out under the locks and ended after they are
// released.
bool Manager::DisconnectAgent(std::string_view agent_id) {
  const std::string id = internal::Trim(agent_id);
  if (id.empty()) return false;
  AgentSessionPtr session;
  std::function<void()> revoke;
  bool hadStream = false;
  {
    std::unique_lock lock(registry_.mu);
    auto it = registry_.agents.find(id);
    if (it == registry_.agents.end()) return false;
    internal::agentEntry& e = *it->second;
    session = std::move(e.session);
    e.session.reset();
    if (session) e.resetRuntimeLocked();
    // Lock order: the registry lock first, then the entry's stream lock.
    std::lock_guard<std::mutex> streamLock(e.terminalStreamMu);
    // Must be read before the revoke function is moved out below, or a stream known only by that
    // function would be missed.
    hadStream = e.terminalStreamToAgent != nullptr || static_cast<bool>(e.terminalStreamRevoke);
    revoke = std::move(e.terminalStreamRevoke);
    e.terminalStreamRevoke = nullptr;
    e.terminalStreamToAgent.reset();
  }
  if (session) {
    session->Close();
    spawnSessionCleared(id);
  }
  // Runs with neither lock held, so the callback cannot deadlock on them.
  if (revoke) revoke();
  const bool cut = session != nullptr || hadStream;
  if (cut) terminals_.clearTerminalSessionSnapshot(id);
  return cut;
}

// Goes further than DisconnectAgent: the entry is removed with its recorded identity, and the
// agent's tunnels and chat state are purged.
bool Manager::ForgetAgent(std::string_view agent_id) {
  const std::string id = internal::Trim(agent_id);
  if (id.empty()) return false;
  AgentSessionPtr session;
  std::function<void()> revoke;
  bool hadStream = false;
  {
    std::unique_lock lock(registry_.mu);
    auto it = registry_.agents.find(id);
    if (it != registry_.agents.end()) {
      // The entry is held here past its removal from the map. Declared before the stream lock, it
      // is destroyed after it, so the mutex inside the entry is unlocked before it can be freed.
      AgentEntryPtr e = std::move(it->second);
      registry_.agents.erase(it);
      session = std::move(e->session);
      e->session.reset();
      std::lock_guard<std::mutex> streamLock(e->terminalStreamMu);
      hadStream = e->terminalStreamToAgent != nullptr || static_cast<bool>(e->terminalStreamRevoke);
      revoke = std::move(e->terminalStreamRevoke);
      e->terminalStreamRevoke = nullptr;
      e->terminalStreamToAgent.reset();
    }
  }
  if (session) {
    session->Close();
    spawnSessionCleared(id);
  }
  if (revoke) revoke();
  // The purges run even when no entry was found, since tunnels and chat records may exist for an
  // agent without one. A purge function set in fake_ takes the place of the real one.
  if (fake_.purgeAgentTunnels) {
    fake_.purgeAgentTunnels(id);
  } else {
    tunnels_.purgeAgentTunnels(id);
  }
  chat_.ForgetAgent(
      id);  // its ingress cursors, open fragment sets and chat queue records go with it
  // False does not mean nothing was removed: it says only that there was no session and no
  // terminal stream to cut.
  return session != nullptr || hadStream;
}

// The ID is taken by value because the coroutine runs after its caller has returned. The broadcast
// comes last, after the tunnel clean-up, and looks the status up at that moment, so an agent that
// has reconnected meanwhile is not announced as offline.
boost::asio::awaitable<void> Manager::onAgentSessionCleared(std::string agent_id) {
  co_await tunnels_.onAgentSessionClearedTunnels(agent_id);
  syncHubs_.rebroadcastManagedProcessState(agent_id);
  broadcastStatus(agent_id);
}

// ---- Liveness and runtime ------------------------------------------------------

void Manager::TouchHeartbeat(const AgentSessionPtr& s) {
  // The stamp is atomic: the read lock suffices to find the session current,
  // and the staleness check (under the write lock) never runs in between.
  std::shared_lock lock(registry_.mu);
  if (registry_.entryForSessionLocked(s)) s->SetLastPing(now());
}

void Manager::UpdateRuntimeStatus(const AgentSessionPtr& s, const v2::RuntimeStatusEvent* report) {
  if (!report) return;
  const std::string workerID = internal::Trim(report->worker_id());
  const std::string state = normalizeRuntimeState(report->state());
  // Both readiness checks below use this one time, so a difference between them comes from the
  // report and not from the clock.
  const WallTime t = now();
  std::string agentID;
  bool changed = false;
  {
    std::unique_lock lock(registry_.mu);
    AgentEntryPtr e = registry_.entryForSessionLocked(s);
    if (!e) return;
    const bool wasReady = registry_.runtimeReadyLocked(*e, t);
    // Compared before the fields are overwritten. A report that repeats the known values still
    // renews the heartbeat but causes no broadcast by itself.
    changed = e->runtimeState != state || e->runtimeWorkerID != workerID ||
              e->runtimeVisible != report->visible() ||
              e->runtimeActiveRunCount != report->active_run_count();
    e->runtimeState = state;
    e->runtimeWorkerID = workerID;
    e->runtimeVisible = report->visible();
    e->runtimeActiveRunCount = report->active_run_count();
    e->runtimeLastHeartbeat = t;
    // Readiness can change while all four fields stay equal: if the last report had grown too old,
    // an identical "ready" report makes the runtime ready again, and subscribers must hear of it.
    if (registry_.runtimeReadyLocked(*e, t) != wasReady) changed = true;
    agentID = e->id;
  }
  if (changed) broadcastStatus(agentID);
}

void Manager::touchRuntimeActivity(const AgentSessionPtr& s) {
  {
    // Most calls find nothing to stamp (no runtime report yet): they need
    // only the read lock, which agents streaming at once share.
    std::shared_lock lock(registry_.mu);
    AgentEntryPtr e = registry_.entryForSessionLocked(s);
    if (!e || !IsSet(e->runtimeLastHeartbeat)) return;
  }
  std::unique_lock lock(registry_.mu);
  // Looked up again because a shared lock cannot be upgraded: between the two locks the session
  // may have been replaced or its runtime reset.
  AgentEntryPtr e = registry_.entryForSessionLocked(s);
  // Only an existing stamp is renewed. Chat traffic alone never makes a runtime that has not
  // reported look ready.
  if (e && IsSet(e->runtimeLastHeartbeat)) e->runtimeLastHeartbeat = now();
}

// Ready takes all of these: a current session with the capability, a recent ping, a recent runtime
// report and a working state. A stamp that was never set fails, and an age exactly at its limit
// passes.
bool internal::Registry::runtimeReadyLocked(const agentEntry& e, WallTime t) {
  if (!e.session || !e.session->SupportsCapability(kCapabilityChatIngressV1)) return false;
  const WallTime ping = e.session->LastPing();
  if (!IsSet(ping) || t - ping > kReadyMaxPingAge) return false;
  if (!IsSet(e.runtimeLastHeartbeat) || t - e.runtimeLastHeartbeat > kReadyMaxRuntimeReportAge)
    return false;
  const std::string state = normalizeRuntimeState(e.runtimeState);
  return state == "busy" || state == "ready" || state == "draining";
}

// ---- Chat-runtime probe stamps ------------------------------------------------

std::pair<uint64_t, bool> Manager::ChatRuntimeProbeEpoch(std::string_view agent_id) const {
  // A prober reads the epoch before it starts and hands it back to RecordChatRuntimeProbe with the
  // result. Offline agents give 0, which is refused there.
  std::shared_lock lock(registry_.mu);
  auto e = registry_.resolveOnlineLocked(agent_id);
  if (!e) return {0, false};
  return {(*e)->sessionEpoch, true};
}

bool Manager::RecordChatRuntimeProbe(std::string_view agent_id, uint64_t sessionEpoch) {
  std::unique_lock lock(registry_.mu);
  auto e = registry_.resolveOnlineLocked(agent_id);
  if (!e || sessionEpoch == 0 || (*e)->sessionEpoch != sessionEpoch) return false;
  (*e)->chatRuntimeProbeAt = now();
  return true;
}

bool Manager::ChatRuntimeProbeFresh(std::string_view agent_id,
                                    std::chrono::nanoseconds maxAge) const {
  // A zero or negative age means no probe is fresh enough, even one stamped at this instant.
  if (maxAge <= std::chrono::nanoseconds::zero()) return false;
  std::shared_lock lock(registry_.mu);
  auto e = registry_.resolveOnlineLocked(agent_id);
  if (!e) return false;
  const WallTime at = (*e)->chatRuntimeProbeAt;
  return IsSet(at) && now() - at <= maxAge;
}

// ---- Queries -----------------------------------------------------------------------

bool Manager::IsOnline(std::string_view agent_id) const {
  std::shared_lock lock(registry_.mu);
  return registry_.resolveOnlineLocked(agent_id).ok();
}

// Asks only whether the agent is online with the capability. It can be true while the status says
// the chat runtime is not ready, as pings, reports and state are not consulted.
bool Manager::ChatIngressV1Ready(std::string_view agent_id) const {
  return SupportsCapability(agent_id, kCapabilityChatIngressV1);
}

bool Manager::SupportsCapability(std::string_view agent_id, std::string_view capability) const {
  std::shared_lock lock(registry_.mu);
  auto e = registry_.resolveOnlineLocked(agent_id);
  return e && (*e)->session->SupportsCapability(capability);
}

// Fills the identity from the best source at hand: the live session first, then the recorded
// authentication, then the entry's own ID. Needs the registry lock, shared or exclusive.
session::Status internal::Registry::statusLocked(const agentEntry& e, WallTime t) {
  session::Status st;
  if (e.authValid) {
    st.AgentID = e.lastAuth.AgentID;
    st.AgentVersion = e.lastAuth.AgentVersion;
    st.SessionID = e.lastAuth.SessionID;
  }
  if (e.session) {
    const AgentSession& s = *e.session;
    st.Online = true;
    st.AgentReady = true;
    st.AgentID = s.AgentID();
    st.AgentVersion = s.AgentVersion();
    st.SessionID = s.SessionID();
    st.ConnectedSince = rt::UnixSeconds(s.ConnectedAt());
    st.LastHeartbeat = rt::UnixSeconds(s.LastPing());
    // Without the capability the stored state is not shown, whatever the agent reported.
    st.RuntimeState = s.SupportsCapability(kCapabilityChatIngressV1)
                          ? e.runtimeState
                          : std::string(kRuntimeStateProtocolIncompatible);
    st.RuntimeWorkerID = e.runtimeWorkerID;
    st.RuntimeVisible = e.runtimeVisible;
    st.RuntimeActiveRunCount = e.runtimeActiveRunCount;
    if (IsSet(e.runtimeLastHeartbeat))
      st.RuntimeLastHeartbeat = rt::UnixSeconds(e.runtimeLastHeartbeat);
    st.ChatRuntimeReady = runtimeReadyLocked(e, t);
  } else if (!e.authValid) {
    st.AgentID = e.id;
  }
  return st;
}

// A blank or unknown ID gives a default status, recognizable by its empty AgentID.
session::Status Manager::Status(std::string_view agent_id) const {
  const std::string id = internal::Trim(agent_id);
  if (id.empty()) return {};
  const WallTime t = now();
  std::shared_lock lock(registry_.mu);
  auto it = registry_.agents.find(id);
  if (it == registry_.agents.end()) return {};
  return registry_.statusLocked(*it->second, t);
}

std::vector<session::Status> Manager::AgentStatuses() const {
  std::vector<session::Status> out;
  const WallTime t = now();
  {
    std::shared_lock lock(registry_.mu);
    out.reserve(registry_.agents.size());
    for (const auto& [id, e] : registry_.agents) out.push_back(registry_.statusLocked(*e, t));
  }
  // Sorted after the lock is released, on copies, so the ordering work does not hold up
  // registrations.
  std::sort(out.begin(), out.end(), [](const session::Status& a, const session::Status& b) {
    return a.AgentID < b.AgentID;
  });
  return out;
}

// Both results come from one hold of the lock, so each ID in the online list has its status in the
// map. The list is not sorted.
std::pair<std::unordered_map<std::string, session::Status>, std::vector<std::string>>
Manager::AgentDirectoryStatusSnapshot() const {
  std::unordered_map<std::string, session::Status> statuses;
  std::vector<std::string> online;
  const WallTime t = now();
  std::shared_lock lock(registry_.mu);
  statuses.reserve(registry_.agents.size());
  for (const auto& [id, e] : registry_.agents) {
    session::Status st = registry_.statusLocked(*e, t);
    // The ID is copied out before the next line moves the status away.
    if (st.Online) online.push_back(st.AgentID);
    statuses[st.AgentID] = std::move(st);
  }
  return {std::move(statuses), std::move(online)};
}

std::vector<std::string> Manager::ConnectedAgentIDs() const {
  std::vector<std::string> out;
  {
    std::shared_lock lock(registry_.mu);
    for (const auto& [id, e] : registry_.agents) {
      if (e->session) out.push_back(id);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Status hub --------------------------------------------------------------------

Subscription<session::Status> Manager::SubscribeStatus() {
  // The weak reference keeps a forgotten subscription from holding the manager alive.
  return status_.Subscribe(weak_from_this());
}

void Manager::broadcastStatus(std::string_view agent_id) { status_.Broadcast(agent_id); }

// The new subscriber is not sent the current status here; it hears of broadcasts from now on.
Subscription<session::Status> internal::StatusHub::Subscribe(std::weak_ptr<void> owner) {
  auto queue = rt::MakeChan<Tagged<session::Status>>(kStatusQueueSize);
  auto sub = std::make_shared<statusSubscriber>(queue);
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = nextID_++;
    subscribers_.emplace(id, sub);
  }
  rt::ContextPtr cancelled = sub->cancelled;
  return {queue, [this, owner = std::move(owner), id, cancelled] {
            // Cancelling comes first and needs no owner: it wakes a catch-up waiting for room in
            // the queue. The hub is touched only while the owner can be locked, since it may be
            // gone with it. A second call erases nothing.
            cancelled->Cancel();
            if (auto alive = owner.lock()) {
              std::lock_guard<std::mutex> lock(mu_);
              subscribers_.erase(id);
            }
          }};
}

// One agent maps to the same mutex however its ID is padded. Two agents may share one, which only
// makes them wait for each other.
std::mutex& internal::StatusHub::stripe(std::string_view agent_id) {
  return stripes_[std::hash<std::string_view>{}(internal::TrimView(agent_id)) % stripes_.size()];
}

void internal::StatusHub::Broadcast(std::string_view agent_id) {
  // One agent's broadcasts are computed and offered one at a time, so the
  // last status a subscriber gets is never older than an earlier one.
  std::lock_guard<std::mutex> serial(stripe(agent_id));
  session::Status st = lookup_(agent_id);
  if (st.AgentID.empty()) return;
  std::vector<subscriberPtr> subs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    subs.reserve(subscribers_.size());
    // The list is copied so that mu_ is not held while offering. The shared pointers keep a
    // subscriber valid if it unsubscribes meanwhile.
    for (const auto& [id, sub] : subscribers_) subs.push_back(sub);
  }
  const std::string tag(agent_id);
  for (const auto& sub : subs) offer(sub, tag, st);
}

// Never waits: a status that finds the queue full becomes a debt, paid by a catch-up task. Debts
// are kept per agent, not per change: if A changes twice and B once during a catch-up, owedOrder
// is A, B, so a slow reader's backlog is bounded by the number of agents.
void internal::StatusHub::offer(const subscriberPtr& sub, const std::string& tag,
                                const session::Status& st) {
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(sub->mu);
    // While a catch-up runs the queue is not used directly, or this status could be overtaken by
    // an older one that the catch-up has already looked up.
    if (!sub->catchingUp) {
      if (sub->queue->TrySend(Tagged<session::Status>{tag, st}) == rt::SendStatus::kOk) return;
      // Set under the subscriber's lock, so at most one catch-up runs for it.
      sub->catchingUp = start = true;
    }
    // Owed, also while a catch-up runs and the queue has room: the catch-up
    // delivers in order, and it looks the status up when it gets to it.
    if (sub->owed.insert(tag).second) sub->owedOrder.push_back(tag);
  }
  if (start) spawn_(catchUp(sub), "status catch-up");
}

boost::asio::awaitable<void> internal::StatusHub::catchUp(subscriberPtr sub) {
  for (;;) {
    std::string tag;
    {
      std::lock_guard<std::mutex> lock(sub->mu);
      // The flag is cleared under the same lock that saw the list empty. A concurrent offer either
      // adds its tag before this check or finds the flag cleared and sends for itself, so no tag
      // is left without a task.
      if (sub->owedOrder.empty() || sub->cancelled->Done()) {
        sub->catchingUp = false;
        co_return;
      }
      tag = std::move(sub->owedOrder.front());
      sub->owedOrder.pop_front();
      // Taken off the debts before the look-up, so that a change during the send can be owed
      // afresh.
      sub->owed.erase(tag);
    }
    // Looked up now, not when it was missed. A change from here on is
    // broadcast and owed again, since this task still runs.
    Tagged<session::Status> item{tag, lookup_(tag)};
    if (item.Event.AgentID.empty()) continue;  // forgotten meanwhile: nothing to send
    // A named item: GCC 12 mishandles aggregate temporaries in a co_await.
    rt::SendStatus sent = co_await sub->queue->Send(std::move(item), sub->cancelled);
    // Tags still owed are dropped here along with the subscriber.
    if (sent != rt::SendStatus::kOk) {
      std::lock_guard<std::mutex> lock(sub->mu);
      sub->catchingUp = false;
      co_return;  // cancelled: the subscriber is gone
    }
  }
}

}  // namespace bellwick::session
