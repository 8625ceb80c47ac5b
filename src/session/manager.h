// The session manager: the gateway's one in-memory hub between agents and
// browsers. One per process, created at start-up and never freed.
//
//   auto manager = session::NewManager(pool.Executor());
//
//   // Agent connection (see agent_session.h for the writer protocol):
//   if (!manager->setSession(s, [=] { return store->AuthenticationCurrent(id, epoch); }, true))
//   refuse(); manager->TouchHeartbeat(s);                          // every inbound frame and pong
//   co_await manager->dispatchFromAgent(s, envelope);    // dispatcher, one at a time
//   if (manager->ClearSessionIfHeartbeatStale(s, 3 * period)) ...;
//   manager->ClearSession(s);                            // when the connection ends
//
//   // HTTP handlers, browser relay, mesh invoker:
//   rt::Error err = co_await manager->SendToAgentContext(ctx, "agent-1", env);
//   rt::Result<AgentEnvelopePtr> answer = co_await manager->AwaitUnaryResponse(ctx, id, rid, env);
//   auto stream = co_await manager->RegisterStreamAndSendContext(ctx, id, rid, env);
//   if (stream) { ... co_await rt::RecvFirst({stream->Done(), ctx}, stream->Replies()) ... }
//
//   // Status:
//   std::vector<session::Status> all = manager->AgentStatuses();
//   auto sub = manager->SubscribeStatus();   // sub.Queue (8), sub.Cancel()
//   // A subscriber that reads ends on every agent's current status: what a
//   // full queue missed is delivered once there is room, each agent's status
//   // as it is then. A frame can be skipped, never an agent's last state.
//
// Locks (outer first): a status-broadcast stripe (internal/status_hub.h),
// the registry lock (internal/registry.h), then the credential lock (inside
// the credential test) or an entry's terminalStreamMu; nothing is held
// across co_await. See README.md.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "rt/chan.h"
#include "rt/context.h"
#include "rt/error.h"
#include "session/agent_session.h"
#include "session/chat.h"
#include "session/headless_history.h"
#include "session/internal/registry.h"
#include "session/internal/registry_view.h"
#include "session/internal/status_hub.h"
#include "session/manager_options.h"
#include "session/remote_task.h"
#include "session/reply_stream.h"
#include "session/status.h"
#include "session/sync_hubs.h"
#include "session/terminals.h"
#include "session/tunnels.h"
#include "session/workspace.h"

namespace bellwick::session {

// The credential test handed to setSession; called under the registry's
// write lock, so it must only read in-memory state (credential epochs).
using CredentialTest = std::function<bool()>;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  Manager(boost::asio::any_io_executor executor, ManagerOptions options);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // ---- The families (README.md, "Shape") ------------------------------------
  session::Tunnels& Tunnels() { return tunnels_; }
  const session::Tunnels& Tunnels() const { return tunnels_; }
  session::Terminals& Terminals() { return terminals_; }
  const session::Terminals& Terminals() const { return terminals_; }
  session::SyncHubs& SyncHubs() { return syncHubs_; }
  const session::SyncHubs& SyncHubs() const { return syncHubs_; }
  session::Workspace& Workspace() { return workspace_; }
  session::Chat& Chat() { return chat_; }
  session::RemoteTasks& RemoteTasks() { return remoteTasks_; }
  session::HeadlessHistory& HeadlessHistory() { return headlessHistory_; }

  // ---- Registry look-ups (agent ids trimmed; a blank id finds nothing) ----
  AgentEntryPtr entryFor(std::string_view agent_id) const;  // read lock, no creation
  AgentEntryPtr entryOrCreate(std::string_view agent_id);   // write lock
  rt::Result<AgentEntryPtr> resolveEntry(std::string_view agent_id) const;  // read lock
  rt::Result<AgentSessionPtr> resolveSession(std::string_view agent_id) const;

  // ---- Sending and requests -------------------------------------------------
  // Wait for the write on the agent's live session.
  boost::asio::awaitable<rt::Error> SendToAgentContext(rt::ContextPtr ctx,
                                                       std::string_view agent_id,
                                                       GatewayEnvelopePtr envelope);
  // Registers a reply stream under `request_id` (which must be the envelope's
  // own request id), then sends and waits for the write; on a send failure
  // the stream is released and the error returned.
  boost::asio::awaitable<rt::Result<ReplyStream>> RegisterStreamAndSendContext(
      rt::ContextPtr ctx, std::string_view agent_id, std::string request_id,
      GatewayEnvelopePtr envelope);
  // The first answer under the request id, whatever its payload (an `error`
  // payload included); ErrAgentOffline when the stream closes first; the
  // context's error when it ends first. The context bounds write and wait.
  boost::asio::awaitable<rt::Result<AgentEnvelopePtr>> AwaitUnaryResponse(
      rt::ContextPtr ctx, std::string_view agent_id, std::string request_id,
      GatewayEnvelopePtr envelope);

  // ---- Registration and clearing ------------------------------------------
  // Registers `s` as its agent's current session under the credential test
  // (none: no test); `recordAuth` records it as the last authenticated
  // identity. A newer session closes the older one. False (and `s` closed)
  // for a blank agent id or a failed credential test.
  bool setSession(const AgentSessionPtr& s, const CredentialTest& credentialTest, bool recordAuth);
  // Clears the registration when `s` is still current, then cleans up.
  void ClearSession(AgentSessionPtr s);
  // Clears it when current and silent for longer than `maxAge`; true when it did.
  bool ClearSessionIfHeartbeatStale(AgentSessionPtr s, std::chrono::nanoseconds maxAge);
  // Cuts the agent's live session and terminal stream; true when either existed.
  bool DisconnectAgent(std::string_view agent_id);
  // Deletes the agent's entry and cuts what was live; true when a session or
  // terminal stream existed.
  bool ForgetAgent(std::string_view agent_id);

  // ---- Liveness and runtime -------------------------------------------------
  void TouchHeartbeat(const AgentSessionPtr& s);
  void UpdateRuntimeStatus(const AgentSessionPtr& s, const v2::RuntimeStatusEvent* report);
  void touchRuntimeActivity(const AgentSessionPtr& s);

  // ---- Chat-runtime probe stamps ---------------------------------------------
  std::pair<uint64_t, bool> ChatRuntimeProbeEpoch(std::string_view agent_id) const;
  bool RecordChatRuntimeProbe(std::string_view agent_id, uint64_t sessionEpoch);
  bool ChatRuntimeProbeFresh(std::string_view agent_id, std::chrono::nanoseconds maxAge) const;

  // ---- Queries (registry read lock) ------------------------------------------
  bool IsOnline(std::string_view agent_id) const;
  bool ChatIngressV1Ready(std::string_view agent_id) const;
  bool SupportsCapability(std::string_view agent_id, std::string_view capability) const;
  session::Status Status(std::string_view agent_id) const;
  std::vector<session::Status> AgentStatuses() const;
  std::pair<std::unordered_map<std::string, session::Status>, std::vector<std::string>>
  AgentDirectoryStatusSnapshot() const;
  std::vector<std::string> ConnectedAgentIDs() const;
  Subscription<session::Status> SubscribeStatus();

  // ---- Dispatch ----------------------------------------------------------------
  // Routes one envelope of `s`; called only by that connection's dispatcher,
  // which awaits it before taking the next envelope.
  boost::asio::awaitable<void> dispatchFromAgent(AgentSessionPtr s, AgentEnvelopePtr envelope);
  // The same for an answer to a request, which is routed without waiting:
  // true when `envelope` was one (and is now routed), false when it belongs
  // to an event family and needs dispatchFromAgent. Lets the dispatcher route
  // answers without a coroutine each.
  bool dispatchAnswerFromAgent(const AgentSessionPtr& s, const AgentEnvelopePtr& envelope);

  // ---- Used by the clean-up paths and the families -------------------------
  void broadcastStatus(std::string_view agent_id);

  const boost::asio::any_io_executor& executor() const { return executor_; }
  WallTime now() const { return clock_ ? clock_() : WallClock::now(); }

 private:
  // After a clearing: close the session, empty the terminal copy, start the clean-up.
  void afterSessionCleared(const AgentSessionPtr& s, const std::string& agent_id);
  boost::asio::awaitable<void> onAgentSessionCleared(std::string agent_id);
  void spawnSessionCleared(const std::string& agent_id);
  // Starts a task of the manager on its executor; the task keeps the manager alive.
  void spawn(boost::asio::awaitable<void> task, std::string_view name);

  friend class internal::RegistryView;

  boost::asio::any_io_executor executor_;
  const internal::DispatchFake fake_;
  std::function<WallTime()> clock_;

  internal::Registry registry_;  // the map of entries and the registry lock
  internal::StatusHub status_;   // the status subscribers and broadcast

  // The families (README.md, "Shape").
  session::Chat chat_;
  session::HeadlessHistory headlessHistory_;
  session::RemoteTasks remoteTasks_;
  session::Tunnels tunnels_;
  session::Terminals terminals_;
  session::SyncHubs syncHubs_;
  session::Workspace workspace_;
};

using ManagerPtr = std::shared_ptr<Manager>;

// The one session manager of the process. `executor` runs the manager's own
// tasks (session-cleared clean-up, tunnel tasks started by dispatch).
ManagerPtr NewManager(boost::asio::any_io_executor executor, ManagerOptions options = {});

}  // namespace bellwick::session
