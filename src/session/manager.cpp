// The manager record, registry look-ups, and sends and requests to agents.
#include "session/manager.h"

#include "rt/select.h"
#include "session/internal/chat_access.h"
#include "session/internal/strings.h"
#include "session/internal/wait.h"

namespace bellwick::session {

// Returns the entry to the values of an agent whose runtime has not reported. The id and the
// session are left alone, so this does not take the agent offline.
void internal::agentEntry::resetRuntimeLocked() {
  runtimeState.clear();
  runtimeWorkerID.clear();
  runtimeLastHeartbeat = WallTime{};
  runtimeVisible = false;
  runtimeActiveRunCount = 0;
  chatRuntimeProbeAt = WallTime{};
}

// ---- ReplyStream -----------------------------------------------------------

ReplyStream& ReplyStream::operator=(ReplyStream&& other) noexcept {
  // Without this test a self-assignment would release the very stream it is meant to keep. The
  // stream held so far is released before the new one is taken, or its registration would stay
  // behind in the old session. Moving the session out leaves the source with nothing to release.
  if (this != &other) {
    Release();
    session_ = std::move(other.session_);
    requestID_ = std::move(other.requestID_);
    stream_ = std::move(other.stream_);
  }
  return *this;
}

// Dropping the session makes a second call do nothing, so an explicit release followed by another
// is harmless.
void ReplyStream::Release() {
  if (session_ && stream_) session_->unregisterStream(requestID_, stream_);
  session_.reset();
}

// ---- Manager -----------------------------------------------------------------

Manager::Manager(boost::asio::any_io_executor executor, ManagerOptions options)
    : executor_(std::move(executor)),
      fake_(std::move(options.fake)),
      clock_(std::move(options.clock)),
      status_([this](std::string_view agent_id) { return Status(agent_id); },
              [this](boost::asio::awaitable<void> task, std::string_view name) {
                // The task is moved on because an awaitable cannot be copied and runs only once.
                spawn(std::move(task), name);
              }),
      chat_(internal::RegistryView(*this), std::move(options.chat)),
      headlessHistory_(internal::ChatAccess::StorePtr(chat_)),
      remoteTasks_(internal::RegistryView(*this), chat_, headlessHistory_,
                   std::move(options.remoteTaskUUID)),
      tunnels_(internal::RegistryView(*this), options.tunnelRelayProbeTimeout),
      terminals_(internal::RegistryView(*this)),
      syncHubs_(internal::RegistryView(*this)),
      workspace_(internal::RegistryView(*this)) {}

// Use this instead of the constructor, which leaves the tunnel sweep unstarted.
ManagerPtr NewManager(boost::asio::any_io_executor executor, ManagerOptions options) {
  // The families' tables are made by the constructor; the tunnel expiry
  // sweep needs the finished manager.
  auto m = std::make_shared<Manager>(std::move(executor), std::move(options));
  m->Tunnels().startTunnelSweep();
  return m;
}

// Finds or creates the entry under the trimmed id, so " a " and "a" share one. It may insert into
// the map, so the registry's lock must be held exclusively. A blank id gives null.
AgentEntryPtr internal::Registry::entryLocked(std::string_view agent_id) {
  std::string id = internal::Trim(agent_id);
  if (id.empty()) return nullptr;
  AgentEntryPtr& slot = agents[id];
  if (!slot) {
    slot = std::make_shared<internal::agentEntry>();
    slot->id = std::move(id);
  }
  return slot;
}

// An unknown agent and a known one without a session give the same offline error; only a blank id
// is told apart. It changes nothing, so a shared lock is enough.
rt::Result<AgentEntryPtr> internal::Registry::resolveOnlineLocked(std::string_view agent_id) const {
  std::string id = internal::Trim(agent_id);
  if (id.empty()) return ErrAgentIDRequired;
  auto it = agents.find(id);
  if (it == agents.end() || !it->second->session) return ErrAgentOffline;
  return it->second;
}

AgentEntryPtr internal::Registry::entryForSessionLocked(const AgentSessionPtr& s) const {
  if (!s) return nullptr;
  std::string id = internal::Trim(s->AgentID());
  if (id.empty()) return nullptr;
  auto it = agents.find(id);
  // The entry must still hold this very session. After a reconnection the old session gets null
  // here, so its late work cannot change the entry that now belongs to the new one.
  if (it == agents.end() || it->second->session != s) return nullptr;
  return it->second;
}

// Also finds agents that are offline. The returned pointer keeps the entry alive after the lock is
// gone, but does not keep its fields from changing.
AgentEntryPtr Manager::entryFor(std::string_view agent_id) const {
  std::string id = internal::Trim(agent_id);
  if (id.empty()) return nullptr;
  std::shared_lock lock(registry_.mu);
  auto it = registry_.agents.find(id);
  return it == registry_.agents.end() ? nullptr : it->second;
}

AgentEntryPtr Manager::entryOrCreate(std::string_view agent_id) {
  // Turns blank ids away before the exclusive lock is taken, which would hold up all readers.
  if (internal::TrimView(agent_id).empty()) return nullptr;
  std::unique_lock lock(registry_.mu);
  return registry_.entryLocked(agent_id);
}

rt::Result<AgentEntryPtr> Manager::resolveEntry(std::string_view agent_id) const {
  std::shared_lock lock(registry_.mu);
  return registry_.resolveOnlineLocked(agent_id);
}

// Copies the session pointer under the lock and lets the lock go on return, so callers can wait on
// a send without holding the registry. The agent may go offline in between.
rt::Result<AgentSessionPtr> Manager::resolveSession(std::string_view agent_id) const {
  std::shared_lock lock(registry_.mu);
  auto entry = registry_.resolveOnlineLocked(agent_id);
  if (!entry) return entry.error();
  return (*entry)->session;
}

boost::asio::awaitable<rt::Error> Manager::SendToAgentContext(rt::ContextPtr ctx,
                                                              std::string_view agent_id,
                                                              GatewayEnvelopePtr envelope) {
  // The id is a view and is read before the first wait, so its text need only last until the
  // coroutine has begun to run.
  auto s = resolveSession(agent_id);
  if (!s) co_return s.error();
  co_return co_await (*s)->SendToAgentContext(std::move(ctx), std::move(envelope));
}

boost::asio::awaitable<rt::Result<ReplyStream>> Manager::RegisterStreamAndSendContext(
    rt::ContextPtr ctx, std::string_view agent_id, std::string request_id,
    GatewayEnvelopePtr envelope) {
  auto s = resolveSession(agent_id);
  if (!s) co_return s.error();
  AgentSessionPtr session = std::move(*s);
  // Registering comes before sending, as a quick reply would otherwise find no stream to go to.
  auto stream = session->registerStream(request_id);
  if (!stream) co_return stream.error();
  // From here the handle owns the registration; on a failed send it is released before the error
  // is returned, and on success it passes to the caller.
  ReplyStream handle(session, std::move(request_id), std::move(*stream));
  if (rt::Error err = co_await session->SendToAgentContext(std::move(ctx), std::move(envelope))) {
    handle.Release();
    co_return err;
  }
  co_return std::move(handle);
}

boost::asio::awaitable<rt::Result<AgentEnvelopePtr>> Manager::AwaitUnaryResponse(
    rt::ContextPtr ctx, std::string_view agent_id, std::string request_id,
    GatewayEnvelopePtr envelope) {
  if (!ctx) ctx = rt::Background();
  auto s = resolveSession(agent_id);
  if (!s) co_return s.error();
  AgentSessionPtr session = std::move(*s);
  auto registered = session->registerStream(request_id);
  if (!registered) co_return registered.error();
  ReplyStream stream(session, std::move(request_id),
                     std::move(*registered));  // released when this returns
  // The answer shows that the write happened: the writer reports failures
  // only, and the one wait below ends on the answer, a failed write, the
  // stream's end or the context.
  auto failures = rt::MakeChan<rt::Error>(1);
  // An error returned here means the envelope was not queued, so there is no answer to wait for.
  // Later write failures arrive through the channel, whose one slot holds a report until it is
  // read.
  rt::Error queued = co_await session->QueueToAgentContext(ctx, std::move(envelope), failures);
  if (queued) co_return queued;
  // The numbers used below follow the argument order: context 0 is the stream's end and 1 the
  // caller's context; channel 0 carries replies and 1 write failures.
  auto r =
      co_await rt::RecvFirst(internal::WaitOnBoth(stream.Done(), ctx), stream.Replies(), failures);
  if (r.Got<0>()) co_return std::move(r.Item<0>());
  if (r.Got<1>()) {
    if (r.Item<1>()) co_return r.Item<1>();
    co_return ErrAgentOffline;
  }
  // Only the caller's own cancellation or deadline is reported as such; the end of the stream
  // falls through to the offline error.
  if (r.status == rt::RecvStatus::kCanceled && r.ctx_index == 1) co_return r.err;
  co_return ErrAgentOffline;
}

}  // namespace bellwick::session
