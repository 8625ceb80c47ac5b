// The terminal plane: events hub, stream channel and stream frames hub, and
// the per-agent copy of terminal sessions.
#include "session/terminals.h"

#include <algorithm>
#include <atomic>
#include <tuple>

#include "observability/log.h"
#include "session/internal/strings.h"
#include "session/manager.h"

namespace bellwick::session {

namespace {

// Actions whose answer carries the session to store in the copy.
bool StoresResponseSession(std::string_view action) {
  static constexpr std::string_view kActions[] = {"create", "create_ssh", "attach", "input",
                                                  "resize", "rename",     "snapshot", "answer_ssh_prompt"};
  return std::find(std::begin(kActions), std::end(kActions), action) != std::end(kActions);
}

bool terminalSessionMatchesProject(const v2::TerminalSession& s, std::string_view key) {
  return key.empty() || internal::TrimView(s.project_path_key()) == key;
}

auto terminalSessionSortKey(const v2::TerminalSession& s) {
  return std::make_tuple(internal::TrimView(s.project_path_key()), s.created_at(), internal::TrimView(s.id()));
}

int64_t SessionBytes(const v2::TerminalSession& s) { return static_cast<int64_t>(s.ByteSizeLong()); }

// A session not kept, or an event refused, logged thinned (the first and
// every hundredth).
void NoteTerminalSessionRefused(const agentEntry& e, std::string_view id, int64_t size, std::string_view reason) {
  static std::atomic<int64_t> refused{0};
  const int64_t n = refused.fetch_add(1) + 1;
  if (n != 1 && n % 100 != 0) return;
  observability::Warn("terminal_session_refused", {{"agent_id", e.id},
                                                   {"session_id", id},
                                                   {"size", size},
                                                   {"reason", reason},
                                                   {"refused", n}});
}

// Removes a kept session and its bytes.
void EraseSessionLocked(agentEntry& e, std::map<std::string, std::shared_ptr<const v2::TerminalSession>>::iterator it) {
  if (it->second) e.terminalSessionBytes -= SessionBytes(*it->second);
  e.terminalSessions.erase(it);
}

// Stores a copy of `s` under `id` (its own trimmed id when blank), within
// the agent's bounds; nothing for none or a blank id.
void StoreSessionLocked(agentEntry& e, const v2::TerminalSession* s, std::string id = {}) {
  if (!s) return;
  if (id.empty()) id = internal::Trim(s->id());
  if (id.empty()) return;
  const int64_t size = SessionBytes(*s);
  auto it = e.terminalSessions.find(id);
  const int64_t replaced = it != e.terminalSessions.end() && it->second ? SessionBytes(*it->second) : 0;
  if (size > kMaxTerminalSessionBytes) return NoteTerminalSessionRefused(e, id, size, "oversized");
  if (it == e.terminalSessions.end() && e.terminalSessions.size() >= kMaxTerminalSessionsPerAgent)
    return NoteTerminalSessionRefused(e, id, size, "session_limit");
  if (e.terminalSessionBytes - replaced + size > kMaxTerminalSessionBytesPerAgent)
    return NoteTerminalSessionRefused(e, id, size, "byte_limit");
  e.terminalSessionBytes += size - replaced;
  e.terminalSessions[std::move(id)] = cloneTerminalSession(s);
}

}  // namespace

std::shared_ptr<v2::TerminalSession> cloneTerminalSession(const v2::TerminalSession* s) {
  if (!s) return nullptr;
  // The generated copy is deep: every field, the SSH metadata included.
  return std::make_shared<v2::TerminalSession>(*s);
}

void Manager::initTerminals() {
  terminals_ = std::make_shared<terminalHub>();
  // The manager lives as long as the process; the hook is set before it is
  // shared and only ever runs while it does.
  if (!hooks_.broadcastTerminalEvent) {
    hooks_.broadcastTerminalEvent = [this](std::string agent, TerminalEventRef ev) {
      return broadcastTerminalEvent(std::move(agent), std::move(ev));
    };
  }
}

// ---- Terminal events hub -----------------------------------------------------------

Subscription<TerminalEventRef> Manager::SubscribeTerminalEvents() {
  auto [q, cancel] =
      decltype(terminalHub::events)::Subscribe(terminals_, &terminalHub::events, kTerminalEventQueueSize);
  return {std::move(q), std::move(cancel)};
}

boost::asio::awaitable<void> Manager::broadcastTerminalEvent(std::string agent_id, TerminalEventRef event) {
  if (!event) co_return;
  AgentEntryPtr e = entryOrCreate(agent_id);
  if (!e) co_return;
  if (!applyTerminalEventSnapshot(*e, *event)) co_return;  // oversized: refused
  // Keeps the hub alive while the broadcast waits.
  std::shared_ptr<terminalHub> hub = terminals_;
  for (const auto& sub : hub->events.Snapshot()) {
    (void)co_await sub->Offer([&] { return Tagged<TerminalEventRef>{agent_id, event}; }, kTerminalEventSendWait);
  }
}

// ---- Stream channel to the agent ----------------------------------------------------

std::pair<std::function<void()>, bool> Manager::RegisterTerminalStreamToAgentIfCurrent(
    std::string_view agent_id, TerminalStreamQueue queue, std::function<void()> revoke,
    const CredentialTest& credentialTest) {
  auto refused = [] { return std::pair<std::function<void()>, bool>{[] {}, false}; };
  const std::string id = internal::Trim(agent_id);
  if (id.empty() || !queue || !revoke) return refused();
  AgentEntryPtr e;
  std::function<void()> previous;
  {
    std::unique_lock lock(registry_.mu);
    if (credentialTest && !credentialTest()) return refused();
    e = entryLocked(id);
    std::lock_guard<std::mutex> streamLock(e->terminalStreamMu);
    previous = std::move(e->terminalStreamRevoke);
    e->terminalStreamToAgent = queue;
    e->terminalStreamRevoke = std::move(revoke);
  }
  if (previous) previous();  // the earlier connection of the agent ends
  std::weak_ptr<agentEntry> weak = e;
  return {[weak, mine = std::move(queue)] {
            AgentEntryPtr entry = weak.lock();
            if (!entry) return;
            std::lock_guard<std::mutex> lock(entry->terminalStreamMu);
            if (entry->terminalStreamToAgent != mine) return;  // a later registration stays
            entry->terminalStreamToAgent.reset();
            entry->terminalStreamRevoke = nullptr;
          },
          true};
}

boost::asio::awaitable<rt::Error> Manager::SendTerminalFrameToAgent(rt::ContextPtr ctx, std::string_view agent_id,
                                                                    TerminalStreamFramePtr frame) {
  if (!frame) co_return rt::Error();
  TerminalStreamQueue q;
  AgentEntryPtr e = entryFor(agent_id);
  if (e) {
    std::lock_guard<std::mutex> lock(e->terminalStreamMu);
    q = e->terminalStreamToAgent;
  }
  if (!q) co_return ErrAgentOffline;
  // The frame's bytes count against the agent's budget until the last
  // holder lets go of it: the connection once written, or whoever drops it.
  const auto size = static_cast<int64_t>(frame->ByteSizeLong());
  std::shared_ptr<std::atomic<int64_t>> budget = e->terminalInputBytes;
  if (budget->fetch_add(size, std::memory_order_relaxed) + size > kTerminalInputBudgetBytes) {
    budget->fetch_sub(size, std::memory_order_relaxed);
    co_return ErrTerminalInputBudget;
  }
  const v2::TerminalStreamFrame* raw = frame.get();
  TerminalStreamFramePtr counted(raw, [budget, size, held = std::move(frame)](const v2::TerminalStreamFrame*) mutable {
    held.reset();
    budget->fetch_sub(size, std::memory_order_relaxed);
  });
  if (!ctx) ctx = rt::Background();
  const rt::SendStatus st = co_await q->Send(std::move(counted), ctx);
  switch (st) {
    case rt::SendStatus::kOk:
      co_return rt::Error();
    case rt::SendStatus::kCanceled:
      co_return ctx->Err() ? ctx->Err() : rt::ErrCanceled;
    default:
      co_return ErrAgentOffline;  // the connection's queue went away
  }
}

// ---- Stream frames hub ----------------------------------------------------------------

Subscription<TerminalStreamFramePtr> Manager::SubscribeTerminalStreamFrames() {
  auto q = rt::MakeChan<Tagged<TerminalStreamFramePtr>>(kTerminalStreamQueueSize);
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(terminals_->streamMu);
    id = terminals_->nextStreamID++;
    terminals_->streamSubscribers.emplace(id, q);
  }
  std::weak_ptr<terminalHub> weak = terminals_;
  return {q, [weak, id] {
            if (auto hub = weak.lock()) {
              std::lock_guard<std::mutex> lock(hub->streamMu);
              hub->streamSubscribers.erase(id);
            }
          }};
}

void Manager::BroadcastTerminalStreamFrame(std::string_view agent_id, TerminalStreamFramePtr frame) {
  if (!frame) return;
  const std::string tag(agent_id);
  std::lock_guard<std::mutex> lock(terminals_->streamMu);
  for (auto it = terminals_->streamSubscribers.begin(); it != terminals_->streamSubscribers.end();) {
    if (it->second->TrySend(Tagged<TerminalStreamFramePtr>{tag, frame}) == rt::SendStatus::kOk) {
      ++it;
      continue;
    }
    it->second->Close();  // too slow: what it holds stays readable, then it reads the close
    it = terminals_->streamSubscribers.erase(it);
  }
}

// ---- The session copy --------------------------------------------------------------------

std::string Manager::TerminalSessionKind(std::string_view agent_id, std::string_view session_id) const {
  const std::string id = internal::Trim(session_id);
  if (id.empty()) return "";
  AgentEntryPtr e = entryFor(agent_id);
  if (!e) return "";
  std::lock_guard<std::mutex> lock(e->terminalSessionsMu);
  auto it = e->terminalSessions.find(id);
  if (it == e->terminalSessions.end() || !it->second) return "";
  return std::string(internal::TrimView(it->second->kind()) == kTerminalKindSsh ? kTerminalKindSsh
                                                                                 : kTerminalKindLocal);
}

std::vector<v2::TerminalSession> Manager::TerminalSessionSnapshot(std::string_view agent_id,
                                                                  std::string_view project_key) const {
  const std::string_view key = internal::TrimView(project_key);
  std::vector<v2::TerminalSession> out;
  AgentEntryPtr e = entryFor(agent_id);
  if (!e) return out;
  {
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

void Manager::replaceTerminalSessionSnapshot(agentEntry& e, std::string_view project_key,
                                             const google::protobuf::RepeatedPtrField<v2::TerminalSession>* list) {
  const std::string_view key = internal::TrimView(project_key);
  std::lock_guard<std::mutex> lock(e.terminalSessionsMu);
  for (auto it = e.terminalSessions.begin(); it != e.terminalSessions.end();) {
    auto at = it++;
    if (key.empty() || !at->second || terminalSessionMatchesProject(*at->second, key)) EraseSessionLocked(e, at);
  }
  if (!list) return;
  for (const v2::TerminalSession& s : *list) StoreSessionLocked(e, &s);
}

void Manager::ApplyTerminalResponseSnapshot(std::string_view agent_id, std::string_view action,
                                            std::string_view project_key, const v2::TerminalResponse* response) {
  if (!response) return;
  const std::string_view act = internal::TrimView(action);
  AgentEntryPtr e = entryOrCreate(agent_id);
  if (!e) return;
  if (act == "list") {
    replaceTerminalSessionSnapshot(*e, project_key, &response->sessions());
  } else if (act == "close_project") {
    replaceTerminalSessionSnapshot(*e, project_key, nullptr);
  } else if (act == "close") {
    if (!response->has_session()) return;
    const std::string id = internal::Trim(response->session().id());
    if (id.empty()) return;
    std::lock_guard<std::mutex> lock(e->terminalSessionsMu);
    if (auto it = e->terminalSessions.find(id); it != e->terminalSessions.end()) EraseSessionLocked(*e, it);
  } else if (StoresResponseSession(act)) {
    if (!response->has_session()) return;
    std::lock_guard<std::mutex> lock(e->terminalSessionsMu);
    StoreSessionLocked(*e, &response->session());
  }
}

bool Manager::applyTerminalEventSnapshot(agentEntry& e, const v2::TerminalEvent& event) {
  std::string id = internal::Trim(event.session_id());
  if (id.empty() && event.has_session()) id = internal::Trim(event.session().id());
  if (event.has_session() && SessionBytes(event.session()) > kMaxTerminalSessionBytes) {
    std::lock_guard<std::mutex> lock(e.terminalSessionsMu);
    NoteTerminalSessionRefused(e, id, SessionBytes(event.session()), "oversized");
    return false;
  }
  if (id.empty()) return true;
  std::lock_guard<std::mutex> lock(e.terminalSessionsMu);
  auto it = e.terminalSessions.find(id);
  if (internal::TrimView(event.kind()) == "closed") {
    if (it != e.terminalSessions.end()) EraseSessionLocked(e, it);
  } else if (event.has_session()) {
    StoreSessionLocked(e, &event.session(), id);  // under the id the event names
  }
  return true;
}

std::vector<std::shared_ptr<const v2::TerminalSession>> Manager::TerminalSessionsShared(
    std::string_view agent_id) const {
  std::vector<std::shared_ptr<const v2::TerminalSession>> out;
  AgentEntryPtr e = entryFor(agent_id);
  if (!e) return out;
  {
    std::lock_guard<std::mutex> lock(e->terminalSessionsMu);
    out.reserve(e->terminalSessions.size());
    for (const auto& [id, s] : e->terminalSessions) {
      if (s) out.push_back(s);
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return terminalSessionSortKey(*a) < terminalSessionSortKey(*b);
  });
  return out;
}

}  // namespace bellwick::session
