#include "protocol/pbws/browser_relay.h"

#include <google/protobuf/unknown_field_set.h>

#include <chrono>
#include <memory>
#include <utility>

#include "observability/log.h"
#include "protocol/pbws/browser_conn.h"
#include "protocol/pbws/guard.h"
#include "protocol/pbws/internal/relay_deadlines.h"
#include "rt/chan.h"
#include "rt/context.h"
#include "rt/runtime.h"
#include "rt/text.h"
#include "rt/unix_time.h"
#include "session/status.h"

namespace bellwick::pbws {
namespace {

using boost::asio::awaitable;

using DeltaRef = session::Ref<gw::ClarifyTurnDelta>;

observability::Thinned g_clarifyDeltaDrops;

}  // namespace

void discardUnknownTopLevelFields(gw::GatewayEnvelope& envelope) {
  const google::protobuf::Reflection* r = envelope.GetReflection();
  if (r->GetUnknownFields(envelope).empty()) return;  // the usual case, without making the set
  r->MutableUnknownFields(&envelope)->Clear();
}

// ---- Clarify deltas ------------------------------------------------------------------
//
// The manager calls the delta callback on the agent's dispatcher, which must
// not wait: the callback only offers the delta to a queue of its own, and a
// task of the request (clarifyForwarder) sends the queued deltas in order.
// Before the final answer the request closes that queue and waits until the
// task has sent what it held, so every delta the agent sent before its
// answer reaches the browser before the answer.

struct browserConn::clarifyRelay {
  rt::ChanPtr<DeltaRef> deltas = rt::MakeChan<DeltaRef>(kClarifyDeltaQueue);
  rt::ContextPtr drained = rt::WithCancel(rt::Background());
  std::function<void()> stopWatch;
};

awaitable<void> browserConn::clarifyForwarder(std::shared_ptr<browserConn> self,
                                              std::shared_ptr<clarifyRelay> relay,
                                              std::string requestID, std::string agentID) {
  struct doneGuard {
    rt::ContextPtr c;
    ~doneGuard() { c->Cancel(); }
  } done{relay->drained};
  for (;;) {
    rt::RecvResult<DeltaRef> r = co_await relay->deltas->Recv();
    if (!r.ok()) co_return;  // closed and drained
    gw::WebServerFrame out;
    out.set_request_id(requestID);
    out.set_agent_id(agentID);
    gw::AgentEnvelope* env = out.mutable_agent_response();
    env->set_request_id(requestID);
    env->set_timestamp(rt::UnixNow());
    *env->mutable_clarify_turn_delta() = **r.item;
    (void)co_await self->send(wscore::FrameClassResponse, "agent_response", out);
  }
}

std::shared_ptr<browserConn::clarifyRelay> browserConn::startClarifyRelay(
    const std::string& requestID, const std::string& agentID, const std::string& relayedID) {
  auto relay = std::make_shared<clarifyRelay>();
  std::weak_ptr<clarifyRelay> weak = relay;
  relay->stopWatch =
      srv_->sm()->Chat().WatchClarifyDeltas(agentID, relayedID, [weak, agentID](DeltaRef delta) {
        if (!delta) return;
        auto r = weak.lock();
        if (!r) return;
        if (r->deltas->TrySend(std::move(delta)) == rt::SendStatus::kFull &&
            g_clarifyDeltaDrops.Tick())
          observability::Warn("clarify delta dropped",
                              {{"agent_id", agentID}, {"reason", "queue_full"}});
      });
  rt::Spawn(executor_, clarifyForwarder(shared_from_this(), relay, requestID, agentID),
            "clarify delta forwarder");
  return relay;
}

void browserConn::stopClarifyRelay(clarifyRelay* relay) {
  if (!relay) return;
  if (relay->stopWatch) relay->stopWatch();
  relay->deltas->Close();
}

awaitable<void> browserConn::finishClarifyRelay(std::shared_ptr<clarifyRelay> relay) {
  if (!relay) co_return;
  stopClarifyRelay(relay.get());
  co_await relay->drained->Wait();
}

// ---- Headless agents -------------------------------------------------------------------

awaitable<void> browserConn::sendHeadlessResponse(std::string requestID, std::string agentID,
                                                  gw::AgentEnvelope env) {
  gw::WebServerFrame out;
  out.set_request_id(requestID);
  out.set_agent_id(std::move(agentID));
  env.set_request_id(std::move(requestID));
  env.set_timestamp(rt::UnixNow());
  *out.mutable_agent_response() = std::move(env);
  (void)co_await send(wscore::FrameClassResponse, "agent_response", out);
}

awaitable<bool> browserConn::answerHeadless(const std::string& requestID,
                                            const std::string& agentID,
                                            const gw::GatewayEnvelope& env) {
  gw::AgentEnvelope answer;
  const session::ManagerPtr& sm = srv_->sm();
  switch (env.payload_case()) {
    case gw::GatewayEnvelope::kHistoryList: {
      // Parsing snapshots is work for the blocking pool, not the event loop
      // (the lambdas are named: GCC 12 mishandles temporaries in co_await).
      const int32_t page = env.history_list().page();
      const int32_t size = env.history_list().page_size();
      auto list = [&] {
        return sm->HeadlessHistory().HeadlessConversationList(agentID, page, size);
      };
      *answer.mutable_history_list_resp() = co_await rt::Offload(std::move(list));
      break;
    }
    case gw::GatewayEnvelope::kHistoryGet: {
      const std::string& conversation = env.history_get().conversation_id();
      const int32_t max = env.history_get().max_messages();
      auto get = [&] {
        return sm->HeadlessHistory().HeadlessConversationGet(agentID, conversation, max);
      };
      *answer.mutable_history_get_resp() = co_await rt::Offload(std::move(get));
      break;
    }
    case gw::GatewayEnvelope::kSettingsGet:
      answer.mutable_settings_get_resp()->set_settings_json(std::string(kHeadlessSettingsJSON));
      break;
    case gw::GatewayEnvelope::kHistoryWorkdirs:
      answer.mutable_history_workdirs_resp();
      break;
    default:
      co_return false;
  }
  co_await sendHeadlessResponse(requestID, agentID, std::move(answer));
  co_return true;
}

// ---- Terminal answers ------------------------------------------------------------------

session::Ref<gw::TerminalResponse> browserConn::finalizeTerminalResponse(
    const std::string& agentID, const std::string& action, const std::string& projectPathKey,
    session::Ref<gw::TerminalResponse> resp) {
  return FinalizeTerminalResponse(*srv_->sm(), agentID, terminalInterest_.get(), action,
                                  projectPathKey, std::move(resp));
}

// ---- The relay -------------------------------------------------------------------------

awaitable<void> browserConn::handleAgentRequest(std::string requestID, std::string agentID,
                                                gw::GatewayEnvelope env) {
  if (requestID.empty()) {
    (void)co_await sendLocalError("", kRequestIDRequired);
    co_return;
  }
  const session::ManagerPtr& sm = srv_->sm();
  discardUnknownTopLevelFields(env);
  if (rt::Error refused = vetAgentRequest(*sm, agentID, &env)) {
    (void)co_await sendLocalError(requestID, refused.Message());
    co_return;
  }
  if (sm->SupportsCapability(agentID, session::kCapabilityTervald) &&
      co_await answerHeadless(requestID, agentID, env))
    co_return;

  const std::string relayedID = relayedRequestID(idPrefix_, requestID);
  env.set_request_id(relayedID);
  if (env.timestamp() == 0) env.set_timestamp(rt::UnixNow());
  std::string terminalAction, terminalKey;
  if (env.has_terminal_request()) {
    terminalAction = rt::TrimSpace(env.terminal_request().action());
    terminalKey = rt::TrimSpace(env.terminal_request().project_path_key());
  }

  // Ends at the relay time-out, and at once when this connection ends.
  std::call_once(relayDeadlinesOnce_, [this] {
    relayDeadlines_ = std::make_shared<internal::RelayDeadlines>(executor_, core_->Done(),
                                                                 srv_->requestTimeout());
  });
  const internal::RelayDeadlines::RequestPtr deadline = relayDeadlines_->Start();
  struct deadlineGuard {
    internal::RelayDeadlines& d;
    const internal::RelayDeadlines::RequestPtr& r;
    ~deadlineGuard() { d.Finish(r); }
  } finishOnExit{*relayDeadlines_, deadline};
  const rt::ContextPtr& ctx = deadline->Context();
  std::shared_ptr<clarifyRelay> clarify;
  if (env.has_clarify_turn()) clarify = startClarifyRelay(requestID, agentID, relayedID);
  // However the wait ends, the callback goes and the delta queue closes.
  struct clarifyGuard {
    std::shared_ptr<clarifyRelay>& r;
    ~clarifyGuard() { stopClarifyRelay(r.get()); }
  } stopOnExit{clarify};

  auto request = std::make_shared<const gw::GatewayEnvelope>(std::move(env));
  rt::Result<session::AgentEnvelopePtr> reply =
      co_await sm->AwaitUnaryResponse(ctx, agentID, relayedID, request);
  co_await finishClarifyRelay(clarify);
  relayDeadlines_->Finish(deadline);  // releases the link to the connection
  if (!reply) {
    // Named before the co_await: GCC 12 destroys a conditional's temporary
    // inside a co_await expression twice.
    std::string message = errorMessage(reply.error());
    if (deadline->TimedOut() && rt::Is(reply.error(), rt::ErrCanceled))
      message = errorMessage(rt::ErrDeadlineExceeded);
    (void)co_await sendLocalError(requestID, message);
    co_return;
  }

  gw::WebServerFrame out;
  out.set_request_id(requestID);
  out.set_agent_id(agentID);
  gw::AgentEnvelope* answer = out.mutable_agent_response();
  if (reply->use_count() == 1 && !(*reply)->has_terminal_response()) {
    // Nobody else holds the answer (the agent's reader made it, non-const,
    // for this request alone): take its fields instead of copying them. A
    // terminal answer is still read below, so it is copied.
    answer->Swap(const_cast<gw::AgentEnvelope*>(reply->get()));
  } else {
    *answer = **reply;
  }
  answer->set_request_id(requestID);
  if ((*reply)->has_terminal_response()) {
    session::Ref<gw::TerminalResponse> given(*reply, &(*reply)->terminal_response());
    session::Ref<gw::TerminalResponse> final =
        finalizeTerminalResponse(agentID, terminalAction, terminalKey, given);
    if (final && final != given) *answer->mutable_terminal_response() = *final;
  }
  (void)co_await send(wscore::FrameClassResponse, "agent_response", out);
}

}  // namespace bellwick::pbws
