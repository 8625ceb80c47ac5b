// Routing of every envelope an agent sends: to its event family (or a
// test's stand-in for it) or to the reply stream of the request waiting on its request id.
#include <type_traits>

#include "session/chat.h"
#include "session/internal/strings.h"
#include "session/manager.h"

namespace bellwick::session {

namespace {

// A reference to one payload member that keeps the whole envelope alive.
template <class T>
Ref<T> PayloadRef(const AgentEnvelopePtr& envelope, const T& member) {
  return Ref<T>(envelope, &member);
}

bool IsFinalChatStatus(std::string_view status) {
  return status == "completed" || status == "failed" || status == "cancelled";
}

// The payloads that go to an event family (a case of the switch in
// dispatchFromAgent); every other one is an answer for the reply stream of
// its request id.
bool IsEventFamily(v2::AgentEnvelope::PayloadCase payload) {
  using P = v2::AgentEnvelope;
  switch (payload) {
    case P::kChatIngressBatch:
    case P::kChatIngressResume:
    case P::kChatIngressFragment:
    case P::kRuntimeStatus:
    case P::kChatRuntimeSnapshot:
    case P::kChatEvent:
    case P::kChatControl:
    case P::kHistorySync:
    case P::kSettingsSync:
    case P::kClarifyTurnDelta:
    case P::kTerminalEvent:
    case P::kSftpEvent:
    case P::kChatQueueEvent:
    case P::kTunnelFrame:
    case P::kWorkspaceActivity:
    case P::kManagedProcessSnapshot:
    case P::kTunnelDesired:
    case P::kTunnelProbeReport:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool Manager::dispatchAnswerFromAgent(const AgentSessionPtr& s, const AgentEnvelopePtr& envelope) {
  if (!s || !envelope) return true;
  if (IsEventFamily(envelope->payload_case())) return false;
  {
    // Only the agent's current session is heard; a replaced or cleared one's
    // answers are dropped.
    std::shared_lock lock(registry_.mu);
    if (!registry_.entryForSessionLocked(s)) return true;
  }
  // An answer nobody waits for (a heartbeat's pong, say) is dropped there.
  s->dispatch(envelope);
  return true;
}

boost::asio::awaitable<void> Manager::dispatchFromAgent(AgentSessionPtr s,
                                                        AgentEnvelopePtr envelope) {
  if (!s || !envelope) co_return;
  if (dispatchAnswerFromAgent(s, envelope)) co_return;
  {
    // Only the agent's current session is heard; a replaced or cleared one's
    // envelopes are dropped.
    std::shared_lock lock(registry_.mu);
    if (!registry_.entryForSessionLocked(s)) co_return;
  }
  const std::string agentID = s->AgentID();
  const bool v1 = s->SupportsCapability(kCapabilityChatIngressV1);
  const v2::AgentEnvelope& env = *envelope;
  const std::string& requestID = env.request_id();
  using P = v2::AgentEnvelope;

  switch (env.payload_case()) {
    case P::kChatIngressBatch: {
      touchRuntimeActivity(s);
      Ref<v2::ChatIngressBatch> batch = PayloadRef(envelope, env.chat_ingress_batch());
      AckRef ack;
      if (fake_.ingestChatIngressBatch) {
        ack = co_await fake_.ingestChatIngressBatch(agentID, std::move(batch), s->Done());
      } else {
        ack = co_await chat_.IngestBatch(agentID, std::move(batch), s->Done());
      }
      chat_.queueChatIngressAck(s, requestID, std::move(ack));
      co_return;
    }
    case P::kChatIngressResume: {
      touchRuntimeActivity(s);
      Ref<v2::ChatIngressResume> resume = PayloadRef(envelope, env.chat_ingress_resume());
      std::vector<AckRef> acks;
      if (fake_.ingestChatIngressResume) {
        acks = co_await fake_.ingestChatIngressResume(agentID, std::move(resume));
      } else {
        acks = chat_.IngestResume(agentID, resume.get());
      }
      co_await chat_.queueChatIngressAcksInOrder(s, requestID, std::move(acks));
      co_return;
    }
    case P::kChatIngressFragment: {
      touchRuntimeActivity(s);
      Ref<v2::ChatIngressFragment> fragment = PayloadRef(envelope, env.chat_ingress_fragment());
      AckRef ack;
      if (fake_.ingestChatIngressFragment) {
        ack = co_await fake_.ingestChatIngressFragment(agentID, std::move(fragment), s->Done());
      } else {
        ack = co_await chat_.IngestFragment(agentID, std::move(fragment), s->Done());
      }
      chat_.queueChatIngressAck(s, requestID, std::move(ack));
      co_return;
    }
    case P::kRuntimeStatus: {
      UpdateRuntimeStatus(s, &env.runtime_status());
      Ref<v2::RuntimeStatusEvent> report = PayloadRef(envelope, env.runtime_status());
      if (fake_.onRuntimeStatus) {
        co_await fake_.onRuntimeStatus(agentID, std::move(report), now());
      } else {
        chat_.OnRuntimeStatus(agentID, report.get(), now());
      }
      co_return;
    }
    case P::kChatRuntimeSnapshot: {
      touchRuntimeActivity(s);
      if (v1) co_return;  // the reliable ingress replaces it
      Ref<v2::ChatRuntimeSnapshot> snapshot = PayloadRef(envelope, env.chat_runtime_snapshot());
      if (fake_.ingestRuntimeSnapshot) {
        co_await fake_.ingestRuntimeSnapshot(agentID, std::move(snapshot));
      } else {
        chat_.IngestRuntimeSnapshot(agentID, snapshot.get());
      }
      co_return;
    }
    case P::kChatEvent: {
      touchRuntimeActivity(s);
      if (v1) co_return;
      if (fake_.ingestChatEvent) {
        co_await fake_.ingestChatEvent(agentID, requestID, PayloadRef(envelope, env.chat_event()));
      } else {
        chat_.IngestChatEvent(agentID, requestID, &env.chat_event());
      }
      s->dispatch(envelope);
      co_return;
    }
    case P::kChatControl: {
      touchRuntimeActivity(s);
      std::string_view status = internal::TrimView(env.chat_control().type());
      if (status.empty()) status = internal::TrimView(env.chat_control().state());
      if (v1 && IsFinalChatStatus(status)) co_return;
      if (fake_.ingestChatControl) {
        co_await fake_.ingestChatControl(agentID, requestID,
                                         PayloadRef(envelope, env.chat_control()));
      } else {
        chat_.IngestChatControl(agentID, requestID, &env.chat_control());
      }
      s->dispatch(envelope);
      co_return;
    }
    case P::kHistorySync: {
      std::string_view kind = internal::TrimView(env.history_sync().kind());
      if (kind == "idle" || kind == "running") co_return;
      if (fake_.broadcastHistorySync) {
        co_await fake_.broadcastHistorySync(agentID, PayloadRef(envelope, env.history_sync()));
      } else {
        syncHubs_.broadcastHistorySync(agentID, PayloadRef(envelope, env.history_sync()));
      }
      co_return;
    }
    case P::kSettingsSync:
      if (fake_.broadcastSettingsSync) {
        co_await fake_.broadcastSettingsSync(agentID, PayloadRef(envelope, env.settings_sync()));
      } else {
        syncHubs_.broadcastSettingsSync(agentID, PayloadRef(envelope, env.settings_sync()));
      }
      co_return;
    case P::kClarifyTurnDelta:
      if (fake_.forwardClarifyTurnDelta) {
        co_await fake_.forwardClarifyTurnDelta(agentID, requestID,
                                               PayloadRef(envelope, env.clarify_turn_delta()));
      } else {
        chat_.forwardClarifyTurnDelta(agentID, requestID,
                                      PayloadRef(envelope, env.clarify_turn_delta()));
      }
      co_return;
    case P::kTerminalEvent:
      if (fake_.broadcastTerminalEvent) {
        co_await fake_.broadcastTerminalEvent(agentID, PayloadRef(envelope, env.terminal_event()));
      } else {
        co_await terminals_.broadcastTerminalEvent(agentID,
                                                   PayloadRef(envelope, env.terminal_event()));
      }
      co_return;
    case P::kSftpEvent:
      if (fake_.broadcastSftpEvent) {
        co_await fake_.broadcastSftpEvent(agentID, PayloadRef(envelope, env.sftp_event()));
      } else {
        co_await syncHubs_.broadcastSftpEvent(agentID, PayloadRef(envelope, env.sftp_event()));
      }
      co_return;
    case P::kChatQueueEvent: {
      Ref<v2::ChatQueueEvent> event = PayloadRef(envelope, env.chat_queue_event());
      if (fake_.broadcastChatQueueEvent) {
        co_await fake_.broadcastChatQueueEvent(agentID, std::move(event));
      } else {
        co_await chat_.BroadcastChatQueueEvent(agentID, std::move(event));
      }
      co_return;
    }
    case P::kTunnelFrame:
      if (fake_.dispatchTunnelFrame) {
        co_await fake_.dispatchTunnelFrame(agentID, PayloadRef(envelope, env.tunnel_frame()));
      } else {
        tunnels_.dispatchTunnelFrame(agentID, PayloadRef(envelope, env.tunnel_frame()));
      }
      co_return;
    case P::kWorkspaceActivity:
      if (fake_.broadcastWorkspaceActivity) {
        co_await fake_.broadcastWorkspaceActivity(agentID,
                                                  PayloadRef(envelope, env.workspace_activity()));
      } else {
        workspace_.broadcastWorkspaceActivity(agentID,
                                              PayloadRef(envelope, env.workspace_activity()));
      }
      co_return;
    case P::kManagedProcessSnapshot:
      if (fake_.broadcastManagedProcessSnapshot) {
        co_await fake_.broadcastManagedProcessSnapshot(
            agentID, PayloadRef(envelope, env.managed_process_snapshot()));
      } else {
        syncHubs_.broadcastManagedProcessSnapshot(
            agentID, PayloadRef(envelope, env.managed_process_snapshot()));
      }
      co_return;
    // The two tunnel-state rows leave the dispatcher: they are only queued
    // on the agent's own queue, where they are applied one after the other
    // in arrival order and may finish after envelopes that came later.
    case P::kTunnelDesired:
      if (fake_.ApplyDesiredState) {
        co_await fake_.ApplyDesiredState(agentID, PayloadRef(envelope, env.tunnel_desired()));
      } else {
        tunnels_.queueDesiredState(agentID, PayloadRef(envelope, env.tunnel_desired()));
      }
      co_return;
    case P::kTunnelProbeReport:
      if (fake_.ApplyProbeReport) {
        co_await fake_.ApplyProbeReport(agentID, PayloadRef(envelope, env.tunnel_probe_report()));
      } else {
        tunnels_.queueProbeReport(agentID, PayloadRef(envelope, env.tunnel_probe_report()));
      }
      co_return;
    default:  // answers, routed above
      co_return;
  }
}

// ---- The chat family's acknowledgements (chat.h) ------------------------------

GatewayEnvelopePtr Chat::chatIngressAckEnvelope(const std::string& request_id,
                                                const AckRef& ack) const {
  auto env = std::make_shared<v2::GatewayEnvelope>();
  env->set_request_id(request_id);
  env->set_timestamp(
      std::chrono::duration_cast<std::chrono::seconds>(core_.Now().time_since_epoch()).count());
  *env->mutable_chat_ingress_ack() = *ack;
  return env;
}

void Chat::queueChatIngressAck(const AgentSessionPtr& s, const std::string& request_id,
                               AckRef ack) const {
  if (!s || !ack) return;
  // Never waits: an agent that does not drain its queue loses its
  // connection and recovers by reconnecting and resuming its runs.
  if (!s->TrySendToAgent(chatIngressAckEnvelope(request_id, ack)).queued) s->Close();
}

boost::asio::awaitable<void> Chat::queueChatIngressAcksInOrder(AgentSessionPtr s,
                                                               std::string request_id,
                                                               std::vector<AckRef> acks) const {
  if (!s) co_return;
  // A resume's answers (up to one per run of the notice, kMaxChatIngressResumeRuns
  // and a refusal) may outnumber the room left in the outbound queue: each
  // one that does not fit waits for room, in order, while the writer drains.
  // An agent that takes nothing for kChatIngressAckWait loses its connection.
  auto failures = rt::MakeChan<rt::Error>(1);
  for (const AckRef& ack : acks) {
    if (!ack) continue;
    GatewayEnvelopePtr env = chatIngressAckEnvelope(request_id, ack);
    AgentSession::TrySendResult tried = s->TrySendToAgent(env);
    if (tried.queued) continue;
    if (tried.err) co_return;  // the session has ended
    rt::ContextPtr wait = rt::WithTimeout(rt::Background(), kChatIngressAckWait);
    if (co_await s->QueueToAgentContext(wait, std::move(env), failures)) {
      s->Close();
      co_return;
    }
  }
}

}  // namespace bellwick::session
