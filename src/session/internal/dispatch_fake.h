// Stand-ins for the event families at dispatch, for tests: a row that is
// set takes its envelopes instead of the family (which then never sees
// them); an unset row leaves the family in place. Production managers have
// none: dispatch calls the families themselves.
//
//   session::internal::DispatchFake fake;
//   fake.broadcastHistorySync = [&](std::string agent, session::Ref<v2::HistorySyncEvent> ev)
//       -> boost::asio::awaitable<void> { seen.push_back(ev->conversation_id()); co_return; };
//   auto m = session::NewManager(pool.Executor(), {.fake = std::move(fake)});
//
// Rows are called as the families' entry points are: on the agent
// connection's dispatcher, one envelope at a time, each awaited to its end.
// Payload references point into the envelope.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "rt/context.h"
#include "session/agent_session.h"

namespace bellwick::session::internal {

struct DispatchFake {
  template <class T>
  using Event = std::function<boost::asio::awaitable<void>(std::string agent_id, Ref<T> event)>;
  template <class T>
  using RequestEvent = std::function<boost::asio::awaitable<void>(
      std::string agent_id, std::string request_id, Ref<T> event)>;

  // ---- Chat: the reliable ingress (each returns the acknowledgement to
  // queue; null: none), the run-report check and the legacy path --------------
  std::function<boost::asio::awaitable<AckRef>(std::string agent_id, Ref<v2::ChatIngressBatch>,
                                               rt::ContextPtr session_done)>
      ingestChatIngressBatch;
  std::function<boost::asio::awaitable<std::vector<AckRef>>(std::string agent_id,
                                                            Ref<v2::ChatIngressResume>)>
      ingestChatIngressResume;
  std::function<boost::asio::awaitable<AckRef>(std::string agent_id, Ref<v2::ChatIngressFragment>,
                                               rt::ContextPtr session_done)>
      ingestChatIngressFragment;
  std::function<boost::asio::awaitable<void>(std::string agent_id, Ref<v2::RuntimeStatusEvent>,
                                             WallTime now)>
      onRuntimeStatus;
  Event<v2::ChatRuntimeSnapshot> ingestRuntimeSnapshot;
  RequestEvent<v2::ChatEvent> ingestChatEvent;
  RequestEvent<v2::ChatControlEvent> ingestChatControl;
  Event<v2::ChatQueueEvent> broadcastChatQueueEvent;
  RequestEvent<v2::ClarifyTurnDelta> forwardClarifyTurnDelta;

  // ---- Sync hubs -------------------------------------------------------------
  Event<v2::HistorySyncEvent> broadcastHistorySync;
  Event<v2::SettingsSyncEvent> broadcastSettingsSync;
  Event<v2::SftpEvent> broadcastSftpEvent;
  Event<v2::ManagedProcessSnapshot> broadcastManagedProcessSnapshot;

  // ---- Terminals, workspace ----------------------------------------------------
  Event<v2::TerminalEvent> broadcastTerminalEvent;
  Event<v2::WorkspaceActivityEvent> broadcastWorkspaceActivity;

  // ---- Tunnels -------------------------------------------------------------------
  Event<v2::TunnelFrame> dispatchTunnelFrame;
  // In place of queuing the state or report on the agent's tunnel queue.
  Event<v2::TunnelDesiredState> ApplyDesiredState;
  Event<v2::TunnelProbeReport> ApplyProbeReport;
  // ForgetAgent's removal of the agent's tunnels (called outside every lock).
  std::function<void(std::string agent_id)> purgeAgentTunnels;
};

}  // namespace bellwick::session::internal
