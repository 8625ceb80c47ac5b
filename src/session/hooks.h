// The points where the event families and state stores of the session manager
// plug into dispatch and into the session lifecycle.
//
//   session::Hooks hooks;
//   hooks.broadcastHistorySync = [hub](std::string agent_id, session::Ref<v2::HistorySyncEvent> ev)
//       -> boost::asio::awaitable<void> { hub->Publish(agent_id, ev); co_return; };
//   auto manager = session::NewManager(pool.Executor(), {.hooks = std::move(hooks)});
//
// Each member serves one family; an unset member means the family is not
// there yet and its envelopes or calls do nothing. The manager calls the
// dispatch members on the agent connection's dispatcher, one envelope at a
// time and awaiting each to its end, so a member sees one agent's events in
// the order they were sent; a member must never wait on a socket (a bounded
// wait for a slow subscriber is allowed where its family says so). Members are
// set once, before the manager is shared, and never changed afterwards.
//
// Payload references point into the envelope (aliasing shared pointers): the
// event object is shared read-only by everyone it is handed to.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "session/agent_session.h"

namespace bellwick::session {

template <class T>
using Ref = std::shared_ptr<const T>;

using AckRef = Ref<v2::ChatIngressAck>;

struct Hooks {
  template <class T>
  using Event = std::function<boost::asio::awaitable<void>(std::string agent_id, Ref<T> event)>;
  template <class T>
  using RequestEvent = std::function<boost::asio::awaitable<void>(
      std::string agent_id, std::string request_id, Ref<T> event)>;

  // ---- Reliable chat ingress: batches, fragments and resume -------------
  // Each returns the acknowledgement to queue under the envelope's request id
  // (null: none). `session_done` is the sending session's end: work for a
  // session that has ended is not started.
  std::function<boost::asio::awaitable<AckRef>(std::string agent_id, Ref<v2::ChatIngressBatch>,
                                               rt::ContextPtr session_done)>
      ingestChatIngressBatch;
  std::function<boost::asio::awaitable<std::vector<AckRef>>(std::string agent_id,
                                                            Ref<v2::ChatIngressResume>)>
      ingestChatIngressResume;
  std::function<boost::asio::awaitable<AckRef>(std::string agent_id, Ref<v2::ChatIngressFragment>,
                                               rt::ContextPtr session_done)>
      ingestChatIngressFragment;

  // ---- Run lifecycle: the conversation store's run-report check ----------
  std::function<boost::asio::awaitable<void>(std::string agent_id, Ref<v2::RuntimeStatusEvent>,
                                             WallTime now)>
      onRuntimeStatus;

  // ---- Legacy chat path (agents without the reliable ingress) ------------
  Event<v2::ChatRuntimeSnapshot> ingestRuntimeSnapshot;
  RequestEvent<v2::ChatEvent> ingestChatEvent;
  RequestEvent<v2::ChatControlEvent> ingestChatControl;

  // ---- Sync event hubs: history, settings, SFTP, managed processes -------
  Event<v2::HistorySyncEvent> broadcastHistorySync;
  Event<v2::SettingsSyncEvent> broadcastSettingsSync;  // stores the settings, then broadcasts
  Event<v2::SftpEvent> broadcastSftpEvent;
  Event<v2::ManagedProcessSnapshot> broadcastManagedProcessSnapshot;
  // Session-cleared clean-up: re-broadcast the agent's latest process snapshot.
  std::function<boost::asio::awaitable<void>(std::string agent_id)>
      rebroadcastManagedProcessSnapshot;

  // ---- Clarify turns: the callback registered for the agent and request id
  RequestEvent<v2::ClarifyTurnDelta> forwardClarifyTurnDelta;

  // ---- Terminals: terminal events hub ------------------------------------
  Event<v2::TerminalEvent> broadcastTerminalEvent;

  // ---- Chat queue: records and broadcasts --------------------------------
  Event<v2::ChatQueueEvent> broadcastChatQueueEvent;

  // ---- Tunnels ------------------------------------------------------------
  Event<v2::TunnelFrame> dispatchTunnelFrame;  // to the tunnel stream it belongs to
  // These two must return at once: the manager's own hooks queue the state or
  // report on the agent's serial queue, which applies them in arrival order
  // off the dispatcher.
  Event<v2::TunnelDesiredState> ApplyDesiredState;
  Event<v2::TunnelProbeReport> ApplyProbeReport;
  // Session-cleared clean-up: close the agent's tunnel streams that are not
  // on its current session, drop its relay health, broadcast its tunnel state.
  std::function<boost::asio::awaitable<void>(std::string agent_id)> onAgentSessionClearedTunnels;
  // ForgetAgent: remove the agent's tunnels (called outside every lock).
  std::function<void(std::string agent_id)> purgeAgentTunnels;

  // ---- Workspace activity -------------------------------------------------
  Event<v2::WorkspaceActivityEvent> broadcastWorkspaceActivity;
  // On a new session: whether any browser watches a workspace of the agent,
  // and the task that sends the agent the current watch set.
  std::function<bool(std::string agent_id)> hasWorkspaceWatchInterest;
  std::function<boost::asio::awaitable<void>(std::string agent_id)> pushWorkspaceWatchSet;
};

}  // namespace bellwick::session
