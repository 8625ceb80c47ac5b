/*
 * Turns a browser's chat requests into calls on the session manager and answers them over the same
 * connection. Handlers stop at the first failed check and reply with a local error. Work that
 * outlasts a request runs in spawned coroutines: forwarders push live conversation events and
 * command updates, while others deliver a command or wait out a time window. A forwarder holds the
 * connection by shared pointer and ends on its done signal, a failed send or a closed source.
 * chatStreams_, guarded by chatStreamsMu_, maps agent and conversation to the callback that ends
 * that subscription.
 */
#include "protocol/pbws/browser_chat.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "chatcmd/chatcmd.h"
#include "chatreq/chat_request.h"
#include "protocol/pbws/browser_conn.h"
#include "protocol/pbws/browser_events.h"
#include "protocol/shared/wire.h"
#include "rt/runtime.h"
#include "rt/text.h"
#include "rt/timer.h"
#include "rt/unix_time.h"

namespace bellwick::pbws {

using boost::asio::awaitable;

namespace {

// The cast truncates toward zero, so a part smaller than one tick of rt::Clock is dropped.
rt::Clock::duration ToClock(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<rt::Clock::duration>(d);
}

}  // namespace

// ---- Free parts ------------------------------------------------------------------------

std::chrono::nanoseconds chatPrepareTimeout(const ServerSettings* cfg) {
  // Null settings, zero and a negative value all take the fallback, so the probe's context does
  // not start out already expired.
  if (cfg && cfg->ChatPrepareTimeout > std::chrono::nanoseconds::zero())
    return cfg->ChatPrepareTimeout;
  return kFallbackChatPrepareTimeout;
}

std::chrono::nanoseconds chatCommandWatchWindow(const ServerSettings* cfg) {
  // With both fallbacks this is 5 s + 10 s = 15 s, the same length as the constant used below when
  // the sum is zero or negative.
  const auto sum = chatcmd::StartTimeout(cfg) + chatcmd::RenderStartTimeout(cfg);
  if (sum <= std::chrono::nanoseconds::zero()) return std::chrono::seconds(15);
  return sum;
}

gw::ChatRunActivity chatSubscribedActivity(const session::RunActivity& a) {
  gw::ChatRunActivity out;
  out.set_run_id(a.RunID);
  out.set_state(a.State);
  out.set_started_seq(a.StartedSeq);
  out.set_updated_at_ms(rt::UnixMillis(a.UpdatedAt));
  out.set_tool_status(a.ToolStatus);
  out.set_tool_status_is_compaction(a.ToolStatusIsCompaction);
  out.set_client_request_id(a.ClientRequestID);
  return out;
}

gw::ChatRunSnapshot chatRunSnapshot(const session::RunSnapshot& s) {
  gw::ChatRunSnapshot out;
  out.set_run_id(s.RunID);
  out.set_revision(s.Revision);
  out.set_entries_json(s.EntriesJSON);
  out.set_tool_status(s.ToolStatus);
  out.set_tool_status_is_compaction(s.ToolStatusIsCompaction);
  out.set_as_of_seq(s.AsOfSeq);
  return out;
}

// The bytes are shared because one encoded frame serves several connections. For that reason
// nothing specific to one browser may go into it. `err` is assigned on success too, which clears
// an older error.
wscore::Bytes chatEventFrame(const std::string& agentID, const std::string& conversationID,
                             const session::ConversationEvent& ev, rt::Error& err) {
  gw::WebServerFrame out;
  out.set_agent_id(agentID);
  gw::ChatStreamEvent* ce = out.mutable_chat_event();
  ce->set_conversation_id(conversationID);
  ce->set_seq(ev.Seq);
  ce->set_payload_json(ev.PayloadJSON);
  auto bytes = std::make_shared<std::string>();
  err = shared::EncodeTo(out, *bytes);
  if (err) return nullptr;
  return bytes;
}

// Replayed payloads keep their order but carry no sequence number of their own here. latest_seq
// comes from the subscription, not from the list: if the second of three events has an empty
// payload, two payloads go out and latest_seq is unchanged.
gw::ChatSubscribeResult chatSubscribeResult(const session::ConversationSubscription& sub) {
  gw::ChatSubscribeResult out;
  out.set_conversation_id(sub.ConversationID);
  out.set_stream_epoch(sub.StreamEpoch);
  out.set_latest_seq(sub.LatestSeq);
  out.set_reset(sub.Reset);
  // Without a run to report, both fields stay unset, so the receiver can tell "none" from a
  // message with default values.
  if (sub.Activity) *out.mutable_activity() = chatSubscribedActivity(*sub.Activity);
  if (sub.Snapshot) *out.mutable_snapshot() = chatRunSnapshot(*sub.Snapshot);
  for (const session::ConversationEventPtr& ev : sub.Events) {
    if (!ev || ev->PayloadJSON.empty()) continue;  // a payload that does not encode
    out.add_events_json(ev->PayloadJSON);
  }
  return out;
}

// The result of the sleep is ignored, so `stop` runs however the wait ends. The command's
// forwarder holds the same callback and may have called it first, so it has to tolerate a second
// call.
awaitable<void> cleanupChatCommandWatchAfter(const ServerSettings* cfg,
                                             std::function<void()> stop) {
  (void)co_await rt::SleepFor(ToClock(chatCommandWatchWindow(cfg)));
  if (stop) stop();
}

// Parameters are taken by value because the coroutine outlives the handler that spawns it. It
// holds the manager and nothing of the connection, which is why a closed browser does not end the
// wait.
awaitable<void> watchChatCancel(session::ManagerPtr manager, std::string agentID, std::string runID,
                                std::chrono::nanoseconds window) {
  (void)co_await rt::SleepFor(ToClock(window));
  if (!manager) co_return;
  manager->Chat().ForceFinishRun(agentID, runID, kCancelledStatus, kCodeCancelTimeout,
                                 kMessageCancelTimeout);
}

// ---- Conversation subscriptions ----------------------------------------------------------

awaitable<void> browserConn::handleChatSubscribe(std::string requestID, std::string agentID,
                                                 gw::ChatSubscribeRequest req) {
  const std::string conversation = rt::Trimmed(req.conversation_id());
  if (conversation.empty()) {
    (void)co_await sendLocalError(requestID, kConversationIDRequired);
    co_return;
  }
  // Subscriptions are handled one at a time on the reader, so the room
  // found here is still there when the key is stored below.
  const std::string key = session::agentScopedKey(agentID, conversation);
  if (!roomFor(chatStreamsMu_, chatStreams_, key, kMaxChatSubscriptions)) {
    (void)co_await sendLocalError(requestID, kTooManySubscriptions);
    co_return;
  }
  // after_seq and stream_epoch tell the store where the browser left off. The result holds both
  // the replay and the live stream, and an empty result is answered as missing ids.
  std::optional<session::ConversationSubscription> sub =
      srv_->sm()->Chat().SubscribeConversationStream(agentID, conversation, req.after_seq(),
                                                     req.stream_epoch(), executor_);
  if (!sub) {
    (void)co_await sendLocalError(requestID, kSubscriptionIDsRequired);
    co_return;
  }
  gw::WebServerFrame out;
  out.set_request_id(requestID);
  out.set_agent_id(sub->AgentID);
  *out.mutable_chat_subscribed() = chatSubscribeResult(*sub);
  sub->Events.clear();  // the replay has been copied into the answer

  {
    // The new subscription already exists when the older one ends, so the switch leaves no time
    // without one. The old callback runs under the lock and therefore must not take chatStreamsMu_
    // itself.
    std::lock_guard<std::mutex> lock(chatStreamsMu_);
    auto it = chatStreams_.find(key);
    if (it != chatStreams_.end() && it->second) it->second();  // the older subscription ends
    chatStreams_[key] = sub->Cleanup;
  }
  // When the answer cannot be queued, the subscription is undone completely: its callback is
  // called, its key is removed and no forwarder is started.
  if (co_await send(wscore::FrameClassResponse, "chat_subscribed", out)) {
    sub->Cleanup();
    std::lock_guard<std::mutex> lock(chatStreamsMu_);
    chatStreams_.erase(key);
    co_return;
  }
  // Started only now: the replay is queued before any live event. The agent
  // id is copied first: the order in which arguments are built is unspecified,
  // and the subscription is moved into the same call.
  std::string subAgentID = sub->AgentID;
  rt::Spawn(executor_,
            forwardConversationEvents(shared_from_this(), std::move(subAgentID), conversation,
                                      std::move(*sub)),
            "browser chat subscription");
}

// Pushes live events until the stream closes, the connection ends or a send fails. `self` keeps
// the connection alive for as long as the task runs, and the task owns the subscription moved into
// it.
awaitable<void> browserConn::forwardConversationEvents(std::shared_ptr<browserConn> self,
                                                       std::string agentID,
                                                       std::string conversationID,
                                                       session::ConversationSubscription sub) {
  const rt::ContextPtr done = self->core_->Done();
  // Every follower of the stream sends the same bytes: the first encodes the
  // frame and the event keeps it for the others.
  const std::string frameKey = session::agentScopedKey(agentID, conversationID);
  for (;;) {
    rt::RecvResult<session::ConversationEventPtr> r = co_await sub.Next(done);
    if (r.status == rt::RecvStatus::kClosed) {
      // A stream closed because this reader fell behind is announced with a reset. One closed for
      // another reason, such as an unsubscribe, ends quietly.
      if (sub.Overflowed && sub.Overflowed())
        co_await self->sendSubscriptionResetOrClose(agentID, conversationID);
      break;
    }
    if (!r.ok()) break;  // the connection's done signal
    const session::ConversationEventPtr& ev = *r.item;
    // The same filter as in chatSubscribeResult, so an event is left out of the replay and of the
    // live stream alike.
    if (!ev || ev->PayloadJSON.empty()) continue;
    rt::Error err;
    // `err` is set only if this call does the encoding, so the null result is what gets tested.
    // The key names agent and conversation because both are written into the frame.
    wscore::Bytes bytes = ev->BrowserFrame.GetOrMake(
        frameKey, [&] { return chatEventFrame(agentID, conversationID, *ev, err); });
    if (!bytes) break;  // the frame does not encode: nothing of it can be sent
    err = co_await self->sendEncoded(wscore::FrameClassEvent, "chat_event", std::string(),
                                     std::move(bytes));
    if (!err) continue;
    // In these two cases this event is lost but the connection may still take a small control
    // frame, so the browser is told to subscribe again. Going on with the next event would leave
    // an unnoticed gap. Other errors just end the task.
    if (rt::Is(err, wscore::ErrWriteQueueFull) || rt::Is(err, wscore::ErrFrameExceedsQueue)) {
      co_await self->sendSubscriptionResetOrClose(agentID, conversationID);
    }
    break;
  }
  // Reached on every way out of the loop. An unsubscribe or a newer subscription may already have
  // called the same callback, so it has to allow a repeat.
  if (sub.Cleanup) sub.Cleanup();
}

awaitable<void> browserConn::sendSubscriptionResetOrClose(std::string agentID,
                                                          std::string conversationID) {
  gw::WebServerFrame out;
  out.set_agent_id(agentID);
  out.mutable_chat_subscription_reset()->set_conversation_id(conversationID);
  // If even the reset cannot be queued, the connection is closed; otherwise the browser would wait
  // for events on a stream that has ended.
  if (co_await send(wscore::FrameClassControl, "chat_subscription_reset", out)) close();
}

awaitable<void> browserConn::handleChatUnsubscribe(std::string requestID, std::string agentID,
                                                   gw::ChatUnsubscribeRequest req) {
  const std::string conversation = rt::Trimmed(req.conversation_id());
  if (conversation.empty()) {
    (void)co_await sendLocalError(requestID, kConversationIDRequired);
    co_return;
  }
  {
    // The lock's scope ends before the answer is awaited, since a std::mutex must not be held
    // across a suspension. An unknown conversation is acknowledged too, so unsubscribing twice
    // gives the same answer.
    std::lock_guard<std::mutex> lock(chatStreamsMu_);
    auto it = chatStreams_.find(session::agentScopedKey(agentID, conversation));
    if (it != chatStreams_.end()) {
      if (it->second) it->second();
      chatStreams_.erase(it);
    }
  }
  gw::WebServerFrame out;
  out.set_request_id(requestID);
  out.mutable_ack()->set_ok(true);
  (void)co_await send(wscore::FrameClassResponse, "ack", out);
}

// ---- Chat prepare ------------------------------------------------------------------------

awaitable<void> browserConn::handleChatPrepare(std::string requestID, std::string agentID,
                                               gw::ChatPrepareRequest) {
  const session::ManagerPtr& sm = srv_->sm();
  // Skips the probe only for an agent that is online without chat ingress. An offline agent makes
  // the first half false and still goes to the probe, whose error then becomes the answer.
  if (!(sm->IsOnline(agentID) && !sm->ChatIngressV1Ready(agentID))) {
    // Derived from the connection's done signal, so the probe is given up when the browser leaves
    // or the time-out passes, whichever is first.
    rt::ContextPtr ctx =
        rt::Context::WithTimeout(core_->Done(), ToClock(chatPrepareTimeout(srv_->cfg())));
    rt::Error err = co_await chatcmd::ProbeRuntime(ctx, sm, agentID);
    ctx->Cancel();
    if (err) {
      (void)co_await sendLocalError(requestID, errorMessage(err));
      co_return;
    }
  }
  // An agent without the chat-ingress capability gets its status at once
  // (runtime state "protocol_incompatible") and no ping.
  session::Status st = sm->Status(agentID);
  gw::WebServerFrame out;
  out.set_request_id(requestID);
  out.set_agent_id(st.AgentID);
  *out.mutable_status() = statusEvent(st);
  (void)co_await send(wscore::FrameClassControl, "status", out);
}

// ---- Chat commands -----------------------------------------------------------------------

awaitable<rt::Error> browserConn::sendChatCommandAccepted(std::string requestID,
                                                          std::string agentID, std::string runID,
                                                          std::string conversationID,
                                                          int64_t acceptedSeq, bool deduped) {
  gw::WebServerFrame out;
  out.set_request_id(requestID);
  out.set_agent_id(agentID);
  gw::ChatCommandAccepted* a = out.mutable_chat_accepted();
  a->set_run_id(runID);
  a->set_conversation_id(conversationID);
  a->set_accepted_seq(acceptedSeq);
  a->set_deduped(deduped);
  co_return co_await send(wscore::FrameClassControl, "chat_accepted", out);
}

// The watch is opened before the acceptance is sent, so updates arriving in between are not
// missed. The forwarder starts afterwards, so `chat_accepted` is queued ahead of them.
awaitable<void> browserConn::respondChatCommandDeduped(std::string requestID, std::string agentID,
                                                       std::string runID,
                                                       std::string conversationID,
                                                       int64_t acceptedSeq, bool deduped) {
  session::ChatCommandWatch watch = srv_->sm()->Chat().WatchChatCommand(agentID, runID);
  (void)co_await sendChatCommandAccepted(requestID, agentID, runID, conversationID, acceptedSeq,
                                         deduped);
  rt::Spawn(executor_, forwardChatCommandUpdates(shared_from_this(), watch.Updates, watch.Cancel),
            "chat command updates");
  // A repeat starts no delivery of its own that could stop this watch, so a timer does. The
  // forwarder shares the same callback.
  rt::Spawn(executor_, cleanupChatCommandWatchAfter(srv_->cfg(), watch.Cancel),
            "chat command watch window");
}

awaitable<void> browserConn::forwardChatCommandUpdates(
    std::shared_ptr<browserConn> self, rt::ChanPtr<session::ChatCommandUpdate> updates,
    std::function<void()> stop) {
  const rt::ContextPtr done = self->core_->Done();
  for (;;) {
    rt::RecvResult<session::ChatCommandUpdate> r = co_await updates->Recv(done);
    // Leaving the loop for either reason, or after a failed send, still reaches the `stop` call
    // below, which releases the watch.
    if (!r.ok()) break;  // the connection ended or the watch was stopped
    const session::ChatCommandUpdate& u = *r.item;
    gw::WebServerFrame out;
    out.set_agent_id(u.AgentID);
    gw::ChatCommandUpdate* w = out.mutable_chat_command_update();
    w->set_run_id(u.RunID);
    w->set_client_request_id(u.ClientRequestID);
    w->set_conversation_id(u.ConversationID);
    w->set_phase(u.Phase);
    w->set_error_code(u.ErrorCode);
    w->set_message(u.Message);
    if (co_await self->send(wscore::FrameClassControl, "chat_command_update", out)) break;
  }
  if (stop) stop();
}

// The order of the checks matters: type and message reference, body, earlier command, online
// state, capability, then the probe. A refusal at any of these leaves no new run behind, because
// StartChatCommand comes after them all.
awaitable<void> browserConn::handleChatCommand(std::string requestID, std::string agentID,
                                               gw::ChatCommandRequest cmd) {
  const session::ManagerPtr& sm = srv_->sm();
  const std::string type = rt::Trimmed(cmd.type());
  // An absent message is passed as null, since the protobuf getter alone would return a default
  // instance and hide the difference.
  chatreq::ChatRequestBody body =
      chatcmd::RequestBodyFromProto(cmd.has_request() ? &cmd.request() : nullptr);
  std::optional<chatcmd::MessageRef> ref =
      chatcmd::MessageRefFromProto(cmd.has_base_message_ref() ? &cmd.base_message_ref() : nullptr);

  // Branches off before the body is checked, as a cancel needs none. A cancel without its
  // submessage reads as an empty conversation id and is refused by handleChatCancel.
  if (type == chatcmd::kCommandCancel) {
    co_await handleChatCancel(std::move(requestID), std::move(agentID), cmd.cancel());
    co_return;
  }
  if (type == chatcmd::kCommandSubmit) {
    // A reference sent along with a plain submit is dropped, so it reaches neither the accepted
    // payloads nor the delivery.
    ref.reset();
  } else if (type == chatcmd::kCommandEditResend) {
    if (!ref) {
      (void)co_await sendLocalError(requestID, kBaseMessageRefRequired);
      co_return;
    }
    if (rt::Error err = chatcmd::ValidateMessageRef(ref)) {
      (void)co_await sendLocalError(requestID, err.Message());
      co_return;
    }
  } else {
    (void)co_await sendLocalError(requestID, kUnsupportedChatCommand);
    co_return;
  }

  // Has to come before the lookup, which uses the ClientRequestID left in `body` by this step.
  if (rt::Error err = chatcmd::NormalizeRequestBody(body)) {
    (void)co_await sendLocalError(requestID, err.Message());
    co_return;
  }
  // A repeat is answered before the online check, so also while the agent is offline.
  if (std::optional<session::ChatCommandStart> earlier =
          sm->Chat().LookupChatCommand(agentID, body.ClientRequestID)) {
    co_await respondChatCommandDeduped(requestID, earlier->AgentID, earlier->RunID,
                                       earlier->ConversationID, earlier->AcceptedSeq, true);
    co_return;
  }
  if (!sm->IsOnline(agentID)) {
    (void)co_await sendLocalError(requestID, errorMessage(session::ErrAgentOffline));
    co_return;
  }
  // Checked only when references are present, so an agent without the capability still takes
  // ordinary messages.
  if (!body.ReferencedConversations.empty() &&
      !sm->SupportsCapability(agentID, kCapabilityConversationReferencesV1)) {
    (void)co_await sendLocalError(requestID, ErrConversationReferencesIncompatible.Message());
    co_return;
  }
  {
    rt::ContextPtr ctx =
        rt::Context::WithTimeout(core_->Done(), ToClock(chatPrepareTimeout(srv_->cfg())));
    rt::Error err = co_await chatcmd::ProbeRuntimeForCommand(ctx, sm, agentID);
    ctx->Cancel();
    if (err) {
      (void)co_await sendLocalError(requestID, errorMessage(err));
      co_return;
    }
  }

  const std::string runID = chatcmd::NewRunID();
  // The probe suspends, so two copies of one request can both pass the lookup above. Say they
  // bring run ids R1 and R2: the first starts R1, the second gets Deduped back and is answered
  // from `start`. From here on use start.RunID, not runID.
  session::ChatCommandStart start = sm->Chat().StartChatCommand(
      agentID, runID, body.ConversationID, body.Workdir, body.ClientRequestID,
      chatcmd::BuildAcceptedCommandPayloads(ref, body));
  if (start.Deduped) {  // a concurrent duplicate won the race
    co_await respondChatCommandDeduped(requestID, start.AgentID, start.RunID, start.ConversationID,
                                       start.AcceptedSeq, true);
    co_return;
  }
  // Watching begins before delivery is spawned, so its first updates are caught, and
  // `chat_accepted` is queued before the forwarder runs.
  session::ChatCommandWatch watch = sm->Chat().WatchChatCommand(start.AgentID, start.RunID);
  (void)co_await sendChatCommandAccepted(requestID, start.AgentID, start.RunID,
                                         start.ConversationID, start.AcceptedSeq, false);
  rt::Spawn(executor_, forwardChatCommandUpdates(shared_from_this(), watch.Updates, watch.Cancel),
            "chat command updates");
  // Uses the background context, so a delivery already accepted goes on when the browser
  // disconnects. It receives watch.Cancel, which is why no window timer is started here.
  rt::Spawn(executor_,
            chatcmd::DispatchAcceptedCommand(rt::Background(), srv_->cfg(), sm, agentID,
                                             watch.Cancel, ref, start, body, chatcmd::NewTraceID()),
            "chat command delivery");
}

awaitable<void> browserConn::handleChatCancel(std::string requestID, std::string agentID,
                                              gw::CancelChatRequest req) {
  const session::ManagerPtr& sm = srv_->sm();
  const std::string conversation = rt::Trimmed(req.conversation_id());
  if (conversation.empty()) {
    (void)co_await sendLocalError(requestID, kConversationIDRequired);
    co_return;
  }
  if (!sm->IsOnline(agentID)) {
    (void)co_await sendLocalError(requestID, errorMessage(session::ErrAgentOffline));
    co_return;
  }
  // Gives the affected run's id and whether anything was marked. The request's run_id may be
  // empty; the conversation id may not.
  const std::pair<std::string, bool> mark =
      sm->Chat().MarkConversationCancelling(agentID, conversation, rt::Trimmed(req.run_id()));
  const std::string& runID = mark.first;
  const bool marked = mark.second;
  if (marked) {
    auto env = std::make_shared<gw::GatewayEnvelope>();
    // The envelope carries the run's id instead of the browser's request id.
    env->set_request_id(runID);
    env->set_timestamp(rt::UnixNow());
    gw::ChatCommandRequest* c = env->mutable_chat_command();
    c->set_type(std::string(chatcmd::kCommandCancel));
    c->mutable_cancel()->set_conversation_id(conversation);
    // Not tied to the connection: once the conversation is marked, the cancel is still written if
    // the browser leaves, bounded by the write time-out.
    rt::ContextPtr ctx = rt::Context::WithTimeout(rt::Background(), ToClock(srv_->writeTimeout()));
    rt::Error err = co_await sm->SendToAgentContext(ctx, agentID, std::move(env));
    ctx->Cancel();
    if (err) {  // the conversation stays marked cancelling
      (void)co_await sendLocalError(requestID, errorMessage(err));
      co_return;
    }
    // Started only after a successful write. The answer below does not wait for it, so `ok` says
    // that the request was handled, not that the agent has stopped.
    rt::Spawn(executor_, watchChatCancel(sm, agentID, runID, kChatCancelConfirmWindow),
              "chat cancel confirmation");
  }
  gw::WebServerFrame out;
  out.set_request_id(requestID);
  gw::ChatCancelResult* r = out.mutable_chat_cancelled();
  r->set_ok(true);
  // When nothing was marked, nothing was sent to the agent; the answer is still `ok`, with an
  // empty run id to show the difference.
  r->set_run_id(marked ? runID : std::string());
  r->set_conversation_id(conversation);
  (void)co_await send(wscore::FrameClassResponse, "chat_cancelled", out);
}

}  // namespace bellwick::pbws
