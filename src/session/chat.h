// The chat family of the session manager: the conversation stream store with
// its reliable and legacy ingress, runs and chat commands, the reaper, chat
// activity, the chat queue and clarify turn deltas. One per Manager, reached
// through it:
//
//   // A browser follows a conversation (conv_store.h shows the whole loop):
//   auto sub = manager->Chat().SubscribeConversationStream(agent, conv, afterSeq, epoch, ex);
//   // A chat command (runs.h):
//   session::ChatCommandStart start = manager->Chat().StartChatCommand(
//       agent, runID, conversation, workdir, clientRequestID, std::move(seeds));
//   // Agent-wide followers (chat_activity.h):
//   auto activity = manager->Chat().SubscribeChatActivity();
//   auto queue = manager->Chat().SubscribeChatQueueEvents();
//
// The manager's dispatcher hands the family an agent's chat envelopes
// (IngestBatch, IngestResume, IngestFragment, ...), one at a time and each
// to its end; only the reliable ingress and the chat queue may wait (for a
// decode, for a slow follower), never on a socket. The store's lock and
// tables are the family's own; locks and their order are described in
// conv_store.h and chat_activity.h.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "rt/context.h"
#include "session/agent_session.h"
#include "session/chat_activity.h"
#include "session/clarify.h"
#include "session/conv_store.h"
#include "session/internal/registry_view.h"
#include "session/runs.h"
#include "session/status.h"

namespace bellwick::session {

class chatIngress;
struct chatQueueHub;
namespace internal {
struct ChatAccess;
}

// How long one answer of a resume waits for room in the agent's outbound
// queue (the agent link's write time-out).
inline constexpr std::chrono::seconds kChatIngressAckWait{10};

// How many chat queue records an agent has stored and their bytes.
struct ChatQueueUsage {
  size_t records = 0;
  int64_t bytes = 0;
};

class Chat {
 public:
  Chat(internal::RegistryView core, ConvStoreOptions options);
  ~Chat();
  Chat(const Chat&) = delete;
  Chat& operator=(const Chat&) = delete;

  // ---- Conversation streams (conv_store.h) ----------------------------------
  std::optional<ConversationSubscription> SubscribeConversationStream(
      std::string_view agent_id, std::string_view conversation_id, int64_t after_seq,
      std::string_view stream_epoch, boost::asio::any_io_executor executor = {});
  std::vector<RunActivity> ActiveConversationActivities();

  // ---- Runs and commands (runs.h) ---------------------------------------------
  ChatCommandStart StartChatCommand(std::string_view agent_id, std::string_view run_id,
                                    std::string_view conversation_id, std::string_view workdir,
                                    std::string_view client_request_id,
                                    std::vector<nlohmann::json> seeds);
  std::optional<ChatCommandStart> LookupChatCommand(std::string_view agent_id,
                                                    std::string_view client_request_id);
  ChatCommandWatch WatchChatCommand(std::string_view agent_id, std::string_view run_id);
  void FailChatCommand(std::string_view agent_id, std::string_view run_id,
                       std::string_view error_code, std::string_view message);
  bool ChatCommandSettled(std::string_view agent_id, std::string_view run_id);
  std::pair<std::string, bool> MarkConversationCancelling(std::string_view agent_id,
                                                          std::string_view conversation_id,
                                                          std::string_view run_id);
  void ForceFinishRun(std::string_view agent_id, std::string_view run_id, std::string_view status,
                      std::string_view error_code, std::string_view message);

  // ---- Chat activity and chat queue (chat_activity.h) -------------------------
  ChatActivitySubscription SubscribeChatActivity();
  Subscription<ChatQueueEventRef> SubscribeChatQueueEvents();
  // The agent's stored chat queue records and their bytes.
  ChatQueueUsage ChatQueueUsageOf(std::string_view agent_id) const;

  // ---- Dispatch: the agent's chat envelopes, one at a time -----------------------
  // The reliable ingress. Each answers with the acknowledgement to queue under
  // the envelope's request id (null: none). `session_done` is the sending
  // session's end: work for a session that has ended is not started.
  boost::asio::awaitable<AckRef> IngestBatch(std::string agent_id, Ref<v2::ChatIngressBatch> batch,
                                             rt::ContextPtr session_done);
  boost::asio::awaitable<AckRef> IngestFragment(std::string agent_id,
                                                Ref<v2::ChatIngressFragment> fragment,
                                                rt::ContextPtr session_done);
  std::vector<AckRef> IngestResume(std::string_view agent_id, const v2::ChatIngressResume* resume);
  // The run-report check of the agent's runtime status.
  void OnRuntimeStatus(std::string_view agent_id, const v2::RuntimeStatusEvent* report,
                       WallTime now);
  // The legacy chat path (agents without the reliable ingress).
  void IngestRuntimeSnapshot(std::string_view agent_id, const v2::ChatRuntimeSnapshot* snapshot);
  void IngestChatEvent(std::string_view agent_id, std::string_view request_id,
                       const v2::ChatEvent* event);
  void IngestChatControl(std::string_view agent_id, std::string_view request_id,
                         const v2::ChatControlEvent* event);
  // Records the agent's chat queue report (within the per-agent bounds of
  // chat_activity.h) and forwards it, shared read-only, to every follower,
  // waiting at most 50 ms per full queue; a follower that missed a report
  // that way is not waited on again until its queue has had room.
  boost::asio::awaitable<void> BroadcastChatQueueEvent(std::string agent_id,
                                                       Ref<v2::ChatQueueEvent> event);
  // Queues one acknowledgement without waiting; closes the session when the
  // outbound queue has no room.
  void queueChatIngressAck(const AgentSessionPtr& s, const std::string& request_id,
                           AckRef ack) const;
  // The answers of one resume, queued in order, each waiting for room when
  // the queue is full (at most kChatIngressAckWait, else the session closes).
  boost::asio::awaitable<void> queueChatIngressAcksInOrder(AgentSessionPtr s,
                                                           std::string request_id,
                                                           std::vector<AckRef> acks) const;

  // ---- Clarify turn deltas (clarify.h) ------------------------------------------
  // Registers `callback` for deltas of `agent_id` under the exact
  // `request_id`, replacing one stored there; the returned operation removes
  // whatever is stored under that key when it runs. A blank agent id, an
  // empty request id or no callback registers nothing.
  std::function<void()> WatchClarifyDeltas(std::string_view agent_id, std::string request_id,
                                           ClarifyDeltaCallback callback);
  // Calls the callback of (agent, request id) with the delta, outside the lock
  // (dispatch calls it).
  void forwardClarifyTurnDelta(std::string_view agent_id, const std::string& request_id,
                               Ref<v2::ClarifyTurnDelta> delta);

  // ForgetAgent: the agent's ingress cursors, open fragment sets and chat
  // queue records go.
  void ForgetAgent(std::string_view agent_id);

 private:
  friend struct internal::ChatAccess;

  // Removes the chat queue records of offline agents that arrived more than
  // `idle` before `now` (after every reaper pass).
  void ageChatQueueSnapshots(WallTime now, std::chrono::nanoseconds idle);
  void forgetChatQueueRecords(std::string_view agent_id);
  GatewayEnvelopePtr chatIngressAckEnvelope(const std::string& request_id, const AckRef& ack) const;

  internal::RegistryView core_;
  std::shared_ptr<conversationStreamStore> store_;
  std::shared_ptr<chatQueueHub> queue_;
  std::shared_ptr<chatIngress> ingress_;
  std::shared_ptr<clarifyDeltaHub> clarifyDeltas_;
};

}  // namespace bellwick::session
