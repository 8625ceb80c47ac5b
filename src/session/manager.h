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
// Locks (outer first): a status-broadcast stripe, then the registry lock; the
// registry lock for writing, then the agent registry's credential lock for
// reading (inside the credential test) or an entry's terminalStreamMu. Under
// the registry lock only map look-ups, field updates and the credential test
// run; closing sessions, broadcasts and clean-up run after it is released. A
// session's stream lock is never taken with the registry lock. No lock is held
// across co_await. See README.md.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "rt/chan.h"
#include "rt/context.h"
#include "rt/error.h"
#include "session/agent_session.h"
#include "session/chat.h"
#include "session/clarify.h"
#include "session/headless_history.h"
#include "session/internal/dispatch_fake.h"
#include "session/internal/registry_view.h"
#include "session/remote_task.h"
#include "session/status.h"
#include "session/sync_hubs.h"
#include "session/terminals.h"
#include "session/tunnels.h"
#include "session/workspace.h"

namespace bellwick::session {

// The error for an empty (blank) agent id.
inline const rt::Error ErrAgentIDRequired = rt::NewError("agent_id is required");

// Readiness rule limits.
inline constexpr std::chrono::seconds kReadyMaxPingAge{90};
inline constexpr std::chrono::seconds kReadyMaxRuntimeReportAge{15};
// Status subscriber queue. A full one owes the agents it missed and gets
// their current status once it has room.
inline constexpr size_t kStatusQueueSize = 8;

// How long one answer of a resume waits for room in the agent's outbound
// queue (the agent link's write time-out).
inline constexpr std::chrono::seconds kChatIngressAckWait{10};

// Identity of the last authenticated registration (all trimmed).
struct AuthSnapshot {
  std::string AgentID;
  std::string AgentVersion;
  std::string SessionID;
};

// One per agent id ever seen since start; removed only by ForgetAgent. The
// scalar fields (session through chatRuntimeProbeAt) are read and written
// only under the registry lock; the snapshot maps have their own locks, taken
// after the registry lock was released (terminalStreamMu may also be taken
// inside the registry's write lock).
struct agentEntry {
  std::string id;  // trimmed; the map key
  AgentSessionPtr session;
  uint64_t sessionEpoch = 0;
  AuthSnapshot lastAuth;
  bool authValid = false;

  std::string runtimeState;
  std::string runtimeWorkerID;
  WallTime runtimeLastHeartbeat{};  // zero: never in this session
  bool runtimeVisible = false;
  uint32_t runtimeActiveRunCount = 0;
  WallTime chatRuntimeProbeAt{};  // zero: none in this session

  std::shared_mutex settingsSnapshotMu;
  nlohmann::json settingsSnapshot = nlohmann::json::object();

  std::mutex terminalSessionsMu;
  std::map<std::string, std::shared_ptr<const v2::TerminalSession>> terminalSessions;  // trimmed ids
  // Their encoded sizes together, against kMaxTerminalSessionBytesPerAgent.
  int64_t terminalSessionBytes = 0;

  struct ChatQueueSnapshot {
    std::shared_ptr<const v2::ChatQueueEvent> event;  // shared read-only by every follower
    uint64_t sessionEpoch = 0;
    WallTime at{};       // when it arrived
    int64_t bytes = 0;   // its encoded size, charged against kMaxChatQueueBytesPerAgent
  };
  std::mutex chatQueueSnapshotsMu;
  std::map<std::string, ChatQueueSnapshot> chatQueueSnapshots;
  int64_t chatQueueBytes = 0;  // the records' bytes together, under chatQueueSnapshotsMu

  std::mutex terminalStreamMu;
  TerminalStreamQueue terminalStreamToAgent;
  std::function<void()> terminalStreamRevoke;
  // Bytes of browser frames to the agent's terminal stream not yet let go
  // by its connection (queued, or waiting for room), against
  // kTerminalInputBudgetBytes (shared with those frames, which must not
  // hold the entry).
  std::shared_ptr<std::atomic<int64_t>> terminalInputBytes = std::make_shared<std::atomic<int64_t>>(0);

  // Resets the runtime fields and the probe stamp (new session, clearing).
  void resetRuntimeLocked();
};
using AgentEntryPtr = std::shared_ptr<agentEntry>;

// The reply stream a request registered on an agent's session. Move-only;
// releasing it (explicitly or by destruction) unregisters the stream when it
// is still the one under its request id.
class ReplyStream {
 public:
  ReplyStream() = default;
  ReplyStream(AgentSessionPtr session, std::string request_id, AgentStreamPtr stream)
      : session_(std::move(session)),
        requestID_(std::move(request_id)),
        stream_(std::move(stream)) {}
  ReplyStream(ReplyStream&& other) noexcept { *this = std::move(other); }
  ReplyStream& operator=(ReplyStream&& other) noexcept;
  ReplyStream(const ReplyStream&) = delete;
  ReplyStream& operator=(const ReplyStream&) = delete;
  ~ReplyStream() { Release(); }

  // The answers (64 slots) and the stream's done signal.
  const rt::ChanPtr<AgentEnvelopePtr>& Replies() const { return stream_->ch(); }
  const rt::ContextPtr& Done() const { return stream_->done(); }
  // Idempotent.
  void Release();

 private:
  AgentSessionPtr session_;
  std::string requestID_;
  AgentStreamPtr stream_;
};

// The credential test handed to setSession; called under the registry's
// write lock, so it must only read in-memory state (credential epochs).
using CredentialTest = std::function<bool()>;

struct ManagerOptions {
  // Tests' stand-ins for event families at dispatch; none in production.
  internal::DispatchFake fake;
  // The manager's clock; the system clock when unset. Tests move time by hand.
  std::function<WallTime()> clock;
  // The conversation stream store's limits (tests pass small ones).
  ConvStoreOptions chat{};
  // The UUIDs of remote tasks' ids; random ones when unset. Tests pass fixed ones.
  std::function<std::string()> remoteTaskUUID{};
  // How long a relay check waits for the agent's PONG.
  std::chrono::nanoseconds tunnelRelayProbeTimeout = kTunnelRelayProbeTimeout;
};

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

  // ---- Registry look-ups (agent ids trimmed; a blank id finds nothing) ----
  // Caller holds registry().mu for writing: the entry, created when missing
  // (null for a blank id).
  AgentEntryPtr entryLocked(std::string_view agent_id);
  // Caller holds registry().mu (reading suffices): the entry when online;
  // ErrAgentIDRequired for a blank id, ErrAgentOffline otherwise.
  rt::Result<AgentEntryPtr> resolveOnlineLocked(std::string_view agent_id) const;
  // Caller holds registry().mu: the entry whose current session is exactly `s`.
  AgentEntryPtr entryForSessionLocked(const AgentSessionPtr& s) const;
  // Take the registry lock themselves.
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
  // Queues one acknowledgement without waiting; closes the session when the
  // outbound queue has no room.
  void queueChatIngressAck(const AgentSessionPtr& s, const std::string& request_id, AckRef ack);
  // The answers of one resume, queued in order, each waiting for room when
  // the queue is full (at most kChatIngressAckWait, else the session closes).
  boost::asio::awaitable<void> queueChatIngressAcksInOrder(AgentSessionPtr s, std::string request_id,
                                                           std::vector<AckRef> acks);
  GatewayEnvelopePtr chatIngressAckEnvelope(const std::string& request_id, const AckRef& ack) const;

  // ---- Chat (chat.h) ------------------------------------------------------------
  session::Chat& Chat() { return chat_; }

  // ---- Remote tasks and headless history (remote_task.h, headless_history.h) ----
  session::RemoteTasks& RemoteTasks() { return remoteTasks_; }
  session::HeadlessHistory& HeadlessHistory() { return headlessHistory_; }
  // ---- Used by the clean-up paths and the families' Parts -----------------
  void broadcastStatus(std::string_view agent_id);

  // The registry: the registry lock and the map of entries.
  struct sessionRegistry {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, AgentEntryPtr> agents;
  };
  sessionRegistry& registry() { return registry_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  WallTime now() const { return clock_ ? clock_() : WallClock::now(); }

 private:
  // One status subscriber. When its queue is full, the agents whose status
  // it missed are owed: a catch-up task waits for room and delivers each
  // one's status as it is then, and until it has delivered them all, newer
  // broadcasts only add to what is owed (so nothing older overtakes them).
  struct statusSubscriber {
    explicit statusSubscriber(rt::ChanPtr<Tagged<session::Status>> q) : queue(std::move(q)) {}
    const rt::ChanPtr<Tagged<session::Status>> queue;
    const rt::ContextPtr cancelled = rt::WithCancel(rt::Background());  // ends the catch-up
    std::mutex mu;                          // guards the three below; a leaf lock
    bool catchingUp = false;                // a catch-up task runs
    std::deque<std::string> owedOrder;      // agent ids (as broadcast), in the order missed
    std::unordered_set<std::string> owed;   // the same ids, for look-up
  };
  using statusSubscriberPtr = std::shared_ptr<statusSubscriber>;
  struct statusHub {
    std::mutex mu;
    uint64_t nextID = 0;
    std::unordered_map<uint64_t, statusSubscriberPtr> subscribers;
  };
  // Offers one status to one subscriber, or owes it (see statusSubscriber).
  void offerStatus(const statusSubscriberPtr& sub, const std::string& tag,
                   const session::Status& st);
  boost::asio::awaitable<void> catchUpStatus(statusSubscriberPtr sub);

  // Registry internals; callers hold registry_.mu as said.
  bool runtimeReadyLocked(const agentEntry& e, WallTime now) const;
  session::Status statusLocked(const agentEntry& e, WallTime now) const;
  // Clears the entry's session when it is exactly `s` (write lock held); true when it did.
  bool detachSessionLocked(const AgentSessionPtr& s);
  // After a clearing: close the session, empty the terminal copy, start the clean-up.
  void afterSessionCleared(const AgentSessionPtr& s, const std::string& agent_id);
  boost::asio::awaitable<void> onAgentSessionCleared(std::string agent_id);
  void spawnSessionCleared(const std::string& agent_id);
  // Starts a task of the manager on its executor; the task keeps the manager alive.
  void spawn(boost::asio::awaitable<void> task, std::string_view name);
  std::mutex& statusStripe(std::string_view agent_id);

  friend class internal::RegistryView;

  boost::asio::any_io_executor executor_;
  const internal::DispatchFake fake_;
  std::function<WallTime()> clock_;

  sessionRegistry registry_;
  statusHub statusSubs_;
  // Serialises compute-and-offer of status broadcasts per agent, so that a
  // subscriber's last status for an agent is always the newest one.
  std::array<std::mutex, 64> statusStripes_;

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
