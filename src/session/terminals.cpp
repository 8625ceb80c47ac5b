// The terminal plane: events hub, stream channel and stream frames hub, and
// the per-agent copy of terminal sessions.
#include "session/terminals.h"

#include <algorithm>
#include <atomic>
#include <tuple>

#include "observability/log.h"
#include "session/internal/strings.h"
#include "session/internal/subscriber_hub.h"
#include "session/manager.h"

namespace bellwick::session {

namespace {

// Actions whose answer carries the session to store in the copy.
bool StoresResponseSession(std::string_view action) {
  // Compared exactly as written, so the caller trims first and an upper case name does not match.
  // An action found neither here nor among the caller's own branches leaves the copy as it was.
  static constexpr std::string_view kActions[] = {"create",   "create_ssh",       "attach",
                                                  "input",    "resize",           "rename",
                                                  "snapshot", "answer_ssh_prompt"};
  return std::find(std::begin(kActions), std::end(kActions), action) != std::end(kActions);
}

// `key` must already be trimmed; only the session's side is trimmed here. An empty key matches
// every session.
bool terminalSessionMatchesProject(const v2::TerminalSession& s, std::string_view key) {
  return key.empty() || internal::TrimView(s.project_path_key()) == key;
}

// The key holds views into `s`, so it must not outlive the session or a change to it; the sorts
// below build it anew for each comparison. Sessions of one project created at 5 and 5 are ordered
// by id.
auto terminalSessionSortKey(const v2::TerminalSession& s) {
  return std::make_tuple(internal::TrimView(s.project_path_key()), s.created_at(),
                         internal::TrimView(s.id()));
}

// Measured anew at each call. The agent's byte total still adds up because a stored session is
// never modified: what is subtracted at removal equals what was added at storing.
int64_t SessionBytes(const v2::TerminalSession& s) {
  return static_cast<int64_t>(s.ByteSizeLong());
}

// A session not kept, or an event refused, logged thinned (the first and
// every hundredth).
void NoteTerminalSessionRefused(const internal::agentEntry& e, std::string_view id, int64_t size,
                                std::string_view reason) {
  // One counter for all agents and reasons, so the logged `refused` is the total so far: refusals
  // 1, 100, 200 and so on reach the log.
  static std::atomic<int64_t> refused{0};
  const int64_t n = refused.fetch_add(1) + 1;
  if (n != 1 && n % 100 != 0) return;
  observability::Warn(
      "terminal_session_refused",
      {{"agent_id", e.id}, {"session_id", id}, {"size", size}, {"reason", reason}, {"refused", n}});
}

// A deep copy of `s` (null for none).
std::shared_ptr<v2::TerminalSession> cloneTerminalSession(const v2::TerminalSession* s) {
  if (!s) return nullptr;
  // The generated copy is deep: every field, the SSH metadata included.
  return std::make_shared<v2::TerminalSession>(*s);
}

// Removes a kept session and its bytes.
void EraseSessionLocked(
    internal::agentEntry& e,
    std::map<std::string, std::shared_ptr<const v2::TerminalSession>>::iterator it) {
  // The size has to be read before the erase, which may free the session. A null slot was never
  // counted.
  if (it->second) e.terminalSessionBytes -= SessionBytes(*it->second);
  e.terminalSessions.erase(it);
}

// Stores a copy of `s` under `id` (its own trimmed id when blank), within
// the agent's bounds; nothing for none or a blank id.
void StoreSessionLocked(internal::agentEntry& e, const v2::TerminalSession* s,
                        std::string id = {}) {
  if (!s) return;
  // A given id is used as it is, so the caller trims it; the map key may then differ from the
  // session's own id.
  if (id.empty()) id = internal::Trim(s->id());
  if (id.empty()) return;
  const int64_t size = SessionBytes(*s);
  auto it = e.terminalSessions.find(id);
  // The bytes that a session already kept under this id would give back.
  const int64_t replaced =
      it != e.terminalSessions.end() && it->second ? SessionBytes(*it->second) : 0;
  // A refusal leaves an earlier version under the same id in place, with its bytes still counted.
  if (size > kMaxTerminalSessionBytes) return NoteTerminalSessionRefused(e, id, size, "oversized");
  // Only a new id is held to the count: with 256 sessions kept, an update of one of them still
  // passes.
  if (it == e.terminalSessions.end() && e.terminalSessions.size() >= kMaxTerminalSessionsPerAgent)
    return NoteTerminalSessionRefused(e, id, size, "session_limit");
  // With 4,190,000 bytes kept, a 24,000 byte version replacing one of 20,000 gives 4,194,000 and
  // fits under 4,194,304; without subtracting the old size it would be refused.
  if (e.terminalSessionBytes - replaced + size > kMaxTerminalSessionBytesPerAgent)
    return NoteTerminalSessionRefused(e, id, size, "byte_limit");
  e.terminalSessionBytes += size - replaced;
  // The slot gets a new object and the old one is not written to, so readers still holding it from
  // TerminalSessionsShared are undisturbed.
  e.terminalSessions[std::move(id)] = cloneTerminalSession(s);
}

}  // namespace

namespace internal {

// The two terminal hubs. The events table has its own mutex; `streamMu`
// guards the stream frame subscribers.
struct terminalHub {
  subscriberHub<TerminalEventRef, uint64_t, /*Waited=*/true> events;
  std::mutex streamMu;
  // Guarded by `streamMu` too. Each subscription takes a fresh number, so a late cancel cannot hit
  // a newer subscriber.
  uint64_t nextStreamID = 0;
  std::unordered_map<uint64_t, rt::ChanPtr<Tagged<TerminalStreamFramePtr>>> streamSubscribers;
};

}  // namespace internal

Terminals::Terminals(internal::RegistryView core)
    : core_(core), hub_(std::make_shared<internal::terminalHub>()) {}

Terminals::~Terminals() = default;

// ---- Terminal events hub -----------------------------------------------------------

Subscription<TerminalEventRef> Terminals::SubscribeTerminalEvents() {
  auto [q, cancel] = decltype(internal::terminalHub::events)::Subscribe(
      hub_, &internal::terminalHub::events, kTerminalEventQueueSize);
  return {std::move(q), std::move(cancel)};
}

// `agent_id` is taken by value because it is read again after each wait, when the caller's text
// may be gone.
boost::asio::awaitable<void> Terminals::broadcastTerminalEvent(std::string agent_id,
                                                               TerminalEventRef event) {
  if (!event) co_return;
  AgentEntryPtr e = core_.EntryOrCreate(agent_id);
  if (!e) co_return;
  // The copy changes before anyone hears of the event, so a subscriber that looks up the session
  // on receiving it finds the new state.
  if (!applyTerminalEventSnapshot(*e, *event)) co_return;  // oversized: refused
  // Keeps the hub alive while the broadcast waits.
  std::shared_ptr<internal::terminalHub> hub = hub_;
  // Subscribers are offered the event one after another, so waits add up: three queues found full
  // for the first time can cost 150 ms.
  for (const auto& sub : hub->events.Snapshot()) {
    (void)co_await sub->Offer(
        [&] {
          return Tagged<TerminalEventRef>{agent_id, event};
        },
        kTerminalEventSendWait);
  }
}

// ---- Stream channel to the agent ----------------------------------------------------

std::pair<std::function<void()>, bool> Terminals::RegisterTerminalStreamToAgentIfCurrent(
    std::string_view agent_id, TerminalStreamQueue queue, std::function<void()> revoke,
    const std::function<bool()>& credentialTest) {
  // The release function of a refusal does nothing, so callers may run it without looking at the
  // flag.
  auto refused = [] { return std::pair<std::function<void()>, bool>{[] {}, false}; };
  const std::string id = internal::Trim(agent_id);
  if (id.empty() || !queue || !revoke) return refused();
  // Carries the replaced revoke function out of the update below, so that it can run with no lock
  // held.
  std::function<void()> previous;
  // Under the registry's write lock, then the entry's terminalStreamMu.
  AgentEntryPtr e =
      core_.UpdateEntryIfCurrent(id, credentialTest, [&](internal::agentEntry& entry) {
        // Queue and revoke function change under one lock, so they always belong to the same
        // connection. The queue is copied, since the release function needs it for its comparison.
        std::lock_guard<std::mutex> streamLock(entry.terminalStreamMu);
        previous = std::move(entry.terminalStreamRevoke);
        entry.terminalStreamToAgent = queue;
        entry.terminalStreamRevoke = std::move(revoke);
      });
  if (!e) return refused();
  if (previous) previous();  // the earlier connection of the agent ends
  // Weak, so a connection that keeps its release function does not keep the agent's entry alive.
  std::weak_ptr<internal::agentEntry> weak = e;
  return {[weak, mine = std::move(queue)] {
            AgentEntryPtr entry = weak.lock();
            if (!entry) return;
            std::lock_guard<std::mutex> lock(entry->terminalStreamMu);
            // Compared by identity: after A's queue was replaced by B's, A's release finds B's and
            // stops. A second call of the same release finds no queue and stops too.
            if (entry->terminalStreamToAgent != mine) return;  // a later registration stays
            entry->terminalStreamToAgent.reset();
            // Dropped without being called: the connection that releases is ending by itself.
            entry->terminalStreamRevoke = nullptr;
          },
          true};
}

// The awaitable starts only when awaited, so the text behind `agent_id` must live until then; it
// is not read after the wait.
boost::asio::awaitable<rt::Error> Terminals::SendTerminalFrameToAgent(
    rt::ContextPtr ctx, std::string_view agent_id, TerminalStreamFramePtr frame) {
  if (!frame) co_return rt::Error();
  TerminalStreamQueue q;
  AgentEntryPtr e = core_.Entry(agent_id);
  if (e) {
    std::lock_guard<std::mutex> lock(e->terminalStreamMu);
    // Copied out so that the lock is not held across the wait. A sender already waiting stays with
    // this queue even when a newer channel is installed.
    q = e->terminalStreamToAgent;
  }
  if (!q) co_return ErrAgentOffline;
  // The frame's bytes count against the agent's budget until the last
  // holder lets go of it: the connection once written, or whoever drops it.
  const auto size = static_cast<int64_t>(frame->ByteSizeLong());
  // Shared with the deleter below, which may run after the entry is gone.
  std::shared_ptr<std::atomic<int64_t>> budget = e->terminalInputBytes;
  // Adding before comparing keeps two concurrent senders from both taking the last room. With
  // 8,000,000 bytes held, a frame of 500,000 gives 8,500,000, over 8,388,608, and is taken back;
  // landing exactly on the limit passes.
  if (budget->fetch_add(size, std::memory_order_relaxed) + size > kTerminalInputBudgetBytes) {
    budget->fetch_sub(size, std::memory_order_relaxed);
    co_return ErrTerminalInputBudget;
  }
  // Read before `frame` is moved into the deleter; as arguments of one call the two could run in
  // either order.
  const v2::TerminalStreamFrame* raw = frame.get();
  // A second owner for the same frame: its deleter holds the original pointer and returns the
  // bytes when the last copy goes. A send that fails or is canceled gives them back the same way.
  TerminalStreamFramePtr counted(
      raw, [budget, size, held = std::move(frame)](const v2::TerminalStreamFrame*) mutable {
        held.reset();
        budget->fetch_sub(size, std::memory_order_relaxed);
      });
  // Without a context the wait for room has no time limit.
  if (!ctx) ctx = rt::Background();
  const rt::SendStatus st = co_await q->Send(std::move(counted), ctx);
  switch (st) {
    case rt::SendStatus::kOk:
      co_return rt::Error();
    case rt::SendStatus::kCanceled:
      // An empty error means success, so a canceled send must not return one even if the context
      // reports none.
      co_return ctx->Err() ? ctx->Err() : rt::ErrCanceled;
    default:
      co_return ErrAgentOffline;  // the connection's queue went away
  }
}

// ---- Stream frames hub ----------------------------------------------------------------

Subscription<TerminalStreamFramePtr> Terminals::SubscribeTerminalStreamFrames() {
  auto q = rt::MakeChan<Tagged<TerminalStreamFramePtr>>(kTerminalStreamQueueSize);
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(hub_->streamMu);
    id = hub_->nextStreamID++;
    hub_->streamSubscribers.emplace(id, q);
  }
  // The cancel function may outlive this object; it then finds no hub and does nothing.
  std::weak_ptr<internal::terminalHub> weak = hub_;
  return {q, [weak, id] {
            if (auto hub = weak.lock()) {
              std::lock_guard<std::mutex> lock(hub->streamMu);
              // Only removes the subscriber: its queue stays open. After a drop by the broadcast,
              // or on a second call, there is nothing to erase.
              hub->streamSubscribers.erase(id);
            }
          }};
}

void Terminals::BroadcastTerminalStreamFrame(std::string_view agent_id,
                                             TerminalStreamFramePtr frame) {
  if (!frame) return;
  const std::string tag(agent_id);
  // Held for the whole loop, which never waits; concurrent broadcasts therefore reach every
  // subscriber in the same order.
  std::lock_guard<std::mutex> lock(hub_->streamMu);
  for (auto it = hub_->streamSubscribers.begin(); it != hub_->streamSubscribers.end();) {
    // Any result but kOk ends the subscription. A queue that is never read takes 4096 frames and
    // is closed by the next one.
    if (it->second->TrySend(Tagged<TerminalStreamFramePtr>{tag, frame}) == rt::SendStatus::kOk) {
      ++it;
      continue;
    }
    it->second->Close();  // too slow: what it holds stays readable, then it reads the close
    it = hub_->streamSubscribers.erase(it);
  }
}

// ---- The session copy --------------------------------------------------------------------

std::string Terminals::TerminalSessionKind(std::string_view agent_id,
                                           std::string_view session_id) const {
  const std::string id = internal::Trim(session_id);
  if (id.empty()) return "";
  AgentEntryPtr e = core_.Entry(agent_id);
  if (!e) return "";
  std::lock_guard<std::mutex> lock(e->terminalSessionsMu);
  auto it = e->terminalSessions.find(id);
  if (it == e->terminalSessions.end() || !it->second) return "";
  // Anything but exactly "ssh" after trimming counts as local, a blank kind and "SSH" included, so
  // an empty answer only ever means that no session was found.
  return std::string(internal::TrimView(it->second->kind()) == kTerminalKindSsh
                         ? kTerminalKindSsh
                         : kTerminalKindLocal);
}

std::vector<v2::TerminalSession> Terminals::TerminalSessionSnapshot(
    std::string_view agent_id, std::string_view project_key) const {
  const std::string_view key = internal::TrimView(project_key);
  std::vector<v2::TerminalSession> out;
  AgentEntryPtr e = core_.Entry(agent_id);
  if (!e) return out;
  {
    // Only the copying happens under the lock; the sort works on private values afterwards.
    std::lock_guard<std::mutex> lock(e->terminalSessionsMu);
    for (const auto& [id, s] : e->terminalSessions) {
      if (s && terminalSessionMatchesProject(*s, key)) out.push_back(*s);
    }
  }
  std::sort(out.begin(), out.end(), [](const v2::TerminalSession& a, const v2::TerminalSession& b) {
    return terminalSessionSortKey(a) < terminalSessionSortKey(b);
  });
  return out;
}

void Terminals::replaceTerminalSessionSnapshot(
    internal::agentEntry& e, std::string_view project_key,
    const google::protobuf::RepeatedPtrField<v2::TerminalSession>* list) {
  const std::string_view key = internal::TrimView(project_key);
  // Held over removal and refill, so no reader sees the copy half replaced, and the bytes freed
  // here are available to the new list.
  std::lock_guard<std::mutex> lock(e.terminalSessionsMu);
  for (auto it = e.terminalSessions.begin(); it != e.terminalSessions.end();) {
    // The loop steps on before the erase, which invalidates only the erased position.
    auto at = it++;
    if (key.empty() || !at->second || terminalSessionMatchesProject(*at->second, key))
      EraseSessionLocked(e, at);
  }
  // No list means removal only, as for close_project.
  if (!list) return;
  // Stored in list order, so when a bound is reached the earlier sessions are kept. A repeated id
  // replaces its earlier version.
  for (const v2::TerminalSession& s : *list) StoreSessionLocked(e, &s);
}

void Terminals::ApplyTerminalResponseSnapshot(std::string_view agent_id, std::string_view action,
                                              std::string_view project_key,
                                              const v2::TerminalResponse* response) {
  if (!response) return;
  // Trimmed but not case-folded: " close_project " is recognized, "LIST" is not.
  const std::string_view act = internal::TrimView(action);
  AgentEntryPtr e = core_.EntryOrCreate(agent_id);
  if (!e) return;
  if (act == "list") {
    replaceTerminalSessionSnapshot(*e, project_key, &response->sessions());
  } else if (act == "close_project") {
    replaceTerminalSessionSnapshot(*e, project_key, nullptr);
  } else if (act == "close") {
    if (!response->has_session()) return;
    const std::string id = internal::Trim(response->session().id());
    if (id.empty()) return;
    // A close goes by session id alone; the project key plays no part.
    std::lock_guard<std::mutex> lock(e->terminalSessionsMu);
    if (auto it = e->terminalSessions.find(id); it != e->terminalSessions.end())
      EraseSessionLocked(*e, it);
  } else if (StoresResponseSession(act)) {
    if (!response->has_session()) return;
    std::lock_guard<std::mutex> lock(e->terminalSessionsMu);
    StoreSessionLocked(*e, &response->session());
  }
}

bool Terminals::applyTerminalEventSnapshot(internal::agentEntry& e,
                                           const v2::TerminalEvent& event) {
  // The event's own id wins; the session's is used only when that one is blank.
  std::string id = internal::Trim(event.session_id());
  if (id.empty() && event.has_session()) id = internal::Trim(event.session().id());
  // Tested before the blank id below, so an oversized session without any id is refused too.
  if (event.has_session() && SessionBytes(event.session()) > kMaxTerminalSessionBytes) {
    std::lock_guard<std::mutex> lock(e.terminalSessionsMu);
    NoteTerminalSessionRefused(e, id, SessionBytes(event.session()), "oversized");
    return false;
  }
  // Nothing to store without an id, yet the event still goes out to subscribers.
  if (id.empty()) return true;
  std::lock_guard<std::mutex> lock(e.terminalSessionsMu);
  auto it = e.terminalSessions.find(id);
  // Tested before has_session: the session carried by a closed event serves only to name the id
  // and is not stored.
  if (internal::TrimView(event.kind()) == "closed") {
    if (it != e.terminalSessions.end()) EraseSessionLocked(e, it);
  } else if (event.has_session()) {
    // A refusal for the session count or the agent's bytes is not passed on: the event is still
    // broadcast.
    StoreSessionLocked(e, &event.session(), id);  // under the id the event names
  }
  return true;
}

std::vector<std::shared_ptr<const v2::TerminalSession>> Terminals::TerminalSessionsShared(
    std::string_view agent_id) const {
  std::vector<std::shared_ptr<const v2::TerminalSession>> out;
  AgentEntryPtr e = core_.Entry(agent_id);
  if (!e) return out;
  {
    std::lock_guard<std::mutex> lock(e->terminalSessionsMu);
    out.reserve(e->terminalSessions.size());
    for (const auto& [id, s] : e->terminalSessions) {
      // Shares the kept object. An update swaps the map's pointer and leaves the object alone, so
      // callers read it without the lock.
      if (s) out.push_back(s);
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return terminalSessionSortKey(*a) < terminalSessionSortKey(*b);
  });
  return out;
}

void Terminals::clearTerminalSessionSnapshot(std::string_view agent_id) {
  AgentEntryPtr e = core_.Entry(agent_id);
  if (!e) return;
  std::lock_guard<std::mutex> lock(e->terminalSessionsMu);
  // Both resets belong together: a byte total left over from removed sessions would make later
  // ones fail the byte limit.
  e->terminalSessions.clear();
  e->terminalSessionBytes = 0;
}

}  // namespace bellwick::session
