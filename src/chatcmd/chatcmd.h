// The chat command pipeline: carries a browser's chat submission from the
// wire to the agent. It converts the wire request into the gateway's chat
// request body and back, normalises it, checks that the agent's chat runtime
// answers a ping, builds the seed events the session manager shows for an
// accepted command, delivers the command envelope and watches that the agent
// starts the run, failing it with a fixed code when it does not.
//
//   chatreq::ChatRequestBody body = chatcmd::RequestBodyFromProto(cmd.has_request() ?
//   &cmd.request() : nullptr); if (rt::Error e = chatcmd::NormalizeRequestBody(body))
//   answer(e.Message()); rt::ContextPtr probe = rt::WithTimeout(conn, prepareTimeout); if
//   (rt::Error e = co_await chatcmd::ProbeRuntimeForCommand(probe, manager, agent)) answer(e); auto
//   start = manager->Chat().StartChatCommand(agent, chatcmd::NewRunID(), body.ConversationID,
//                                          body.Workdir, body.ClientRequestID,
//                                          chatcmd::BuildAcceptedCommandPayloads(ref, body));
//   rt::Spawn(ex, chatcmd::DispatchAcceptedCommand(rt::Background(), cfg, manager, agent, stop,
//                                                  ref, start, body, chatcmd::NewTraceID()),
//             "chat command delivery");
//
// The package keeps no state: run records, dedupe records and probe stamps
// live in the session manager. Delivery failures and start-up time-outs are
// never returned; they fail the run in the session manager, which tells the
// command's watchers. Only the probe, the delivery and the watch suspend; no
// lock is held while they wait.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chatreq/chat_request.h"
#include "proto/v2/gateway.pb.h"
#include "rt/context.h"
#include "rt/error.h"
#include "session/manager.h"

namespace bellwick::chatcmd {

namespace v2 = ::bellwick::gateway::v2;
using chatreq::ChatRequestBody;

// ---- Records ------------------------------------------------------------------

// The user message that an edit-and-resend replaces. JSON names (all always
// written): "segment_index", "message_index", "segment_id", "message_id",
// "role", "content_hash".
struct MessageRef {
  int64_t SegmentIndex = 0;
  int64_t MessageIndex = 0;
  std::string SegmentID;
  std::string MessageID;
  std::string Role;
  std::string ContentHash;

  friend bool operator==(const MessageRef&, const MessageRef&) = default;
};
void to_json(nlohmann::json& j, const MessageRef& ref);

// ---- Fixed values ---------------------------------------------------------------

inline const rt::Error ErrChatProtocolIncompatible =
    rt::NewError("desktop chat protocol is incompatible; update Ostrivo desktop");
inline const rt::Error ErrInvalidProbeResponse =
    rt::NewError("desktop agent returned an invalid chat runtime probe response");
inline const rt::Error ErrClientRequestIDRequired = rt::NewError("client_request_id is required");
inline const rt::Error ErrMessageRequired = rt::NewError("message is required");
inline const rt::Error ErrMessageRefIndexes =
    rt::NewError("base_message_ref indexes must be non-negative");
inline const rt::Error ErrMessageRefFields =
    rt::NewError("base_message_ref requires segment_id, message_id, role, and content_hash");
inline const rt::Error ErrMessageRefRole = rt::NewError("base_message_ref role must be user");

inline constexpr std::string_view kProbeRequestIDPrefix = "chat-runtime-wake-";
inline constexpr std::string_view kRunIDPrefix = "chat-command-";
inline constexpr std::chrono::seconds kProbeReuseWindow{2};
inline constexpr std::chrono::seconds kFallbackDeliveryTimeout{5};
inline constexpr std::chrono::seconds kFallbackStartTimeout{5};
inline constexpr std::chrono::seconds kFallbackRenderStartTimeout{10};

inline constexpr std::string_view kCodeDesktopRuntimeUnavailable = "desktop_runtime_unavailable";
inline constexpr std::string_view kCodeStartupTimeout = "startup_timeout";
inline constexpr std::string_view kMessageStartupTimeout =
    "The desktop app did not start the remote chat request. Please retry.";
inline constexpr std::string_view kMessageChatCommandFailed = "chat command failed";

inline constexpr std::string_view kCommandSubmit = "chat.submit";
inline constexpr std::string_view kCommandEditResend = "chat.edit_resend";
inline constexpr std::string_view kCommandCancel = "chat.cancel";

inline constexpr std::string_view kSeedUserMessage = "user_message";
inline constexpr std::string_view kSeedRebased = "rebased";
inline constexpr std::string_view kReasonEditResend = "edit_resend";

inline constexpr std::string_view kSpanCommandDelivered = "command_delivered";

// The pipeline's settings: the gateway's chat time-outs, which the server
// copies from its configuration.
struct Settings {
  std::chrono::nanoseconds ChatDeliveryTimeout{0};
  std::chrono::nanoseconds ChatStartTimeout{0};
  std::chrono::nanoseconds ChatRenderStartTimeout{0};
};

// The time-outs in force: a missing record or a zero or negative setting
// gives the fallback.
std::chrono::nanoseconds DeliveryTimeout(const Settings* cfg);
std::chrono::nanoseconds StartTimeout(const Settings* cfg);
std::chrono::nanoseconds RenderStartTimeout(const Settings* cfg);

// ---- Ids and the log line -------------------------------------------------------

// 32 lower-case hex digits: a random version-4 UUID without its hyphens. It
// identifies one accepted command in the log and travels nowhere else.
std::string NewTraceID();
// A random version-4 UUID in canonical text form.
std::string NewUUID();
// "chat-command-" + a new UUID.
std::string NewRunID();

// One INFO line "chat_command_span" with the keys span, trace_id, run_id,
// conversation_id, client_request_id and command_type (all trimmed).
void LogCommandSpan(std::string_view traceID, std::string_view span, std::string_view runID,
                    std::string_view conversationID, std::string_view clientRequestID,
                    std::string_view commandType);

// ---- Normalisation and validation ---------------------------------------------

// Normalises the body in place and returns the first failure: a selected-model
// error (the fields before it are already written back), "client_request_id
// is required" or "message is required" (a message-less request with a valid
// file is accepted).
rt::Error NormalizeRequestBody(ChatRequestBody& body);
// The trimmed policy when it is exactly "append" or "interrupt", otherwise "auto".
std::string normalizeQueuePolicy(std::string_view policy);
// Checks an edit's ref and trims its texts in place; no ref is valid.
rt::Error ValidateMessageRef(std::optional<MessageRef>& ref);

// ---- Wire conversions -------------------------------------------------------------

// The gateway's form of a browser's request; null gives an empty body. Runtime
// controls from the wire always carry all three switches.
ChatRequestBody RequestBodyFromProto(const v2::ChatRequest* request);
// None for null; otherwise the six fields as they are.
std::optional<MessageRef> MessageRefFromProto(const v2::ChatMessageRef* ref);
// The body as sent to the agent (uploaded files without dedupe_key).
v2::ChatRequest buildProtoRequest(const ChatRequestBody& body);
// None for none; otherwise the indexes as 32-bit values and the texts trimmed.
std::optional<v2::ChatMessageRef> BuildProtoMessageRef(const std::optional<MessageRef>& ref);
// The envelope that delivers a command: request id = the trimmed run id.
v2::GatewayEnvelope buildCommandEnvelope(std::string_view runID, std::string_view commandType,
                                         const std::optional<MessageRef>& ref,
                                         const ChatRequestBody& body);

// ---- Seeds -----------------------------------------------------------------------

// The seed events of an accepted command: for an edit a "rebased" event first,
// then always the "user_message" event (both carry the ref for an edit).
std::vector<nlohmann::json> BuildAcceptedCommandPayloads(const std::optional<MessageRef>& ref,
                                                         const ChatRequestBody& body);

// ---- Probe -------------------------------------------------------------------------

// Pings the agent's chat runtime and waits for the pong within `ctx`. Returns
// none, session::ErrAgentOffline, ErrChatProtocolIncompatible, the wait's own
// error (ctx's deadline or cancellation) or ErrInvalidProbeResponse.
boost::asio::awaitable<rt::Error> ProbeRuntime(rt::ContextPtr ctx, session::ManagerPtr manager,
                                               std::string agentID);
// As ProbeRuntime, but none at once when the agent answered a probe at most
// 2 s ago (the stamp is not renewed by a skip).
boost::asio::awaitable<rt::Error> ProbeRuntimeForCommand(rt::ContextPtr ctx,
                                                         session::ManagerPtr manager,
                                                         std::string agentID);

// ---- Delivery and start-up watch ----------------------------------------------------

// `cfg` (may be null: all fallbacks) must outlive the task; the gateway
// keeps its settings for the life of the process.
// Delivers the accepted command within the delivery time-out (failure fails
// the run "desktop_runtime_unavailable" with the send error's text), logs the
// "command_delivered" span, then runs the start-up watch under `ctx`. `stop`,
// when given, is called exactly once on return. Run it on a task of its own.
boost::asio::awaitable<void> DispatchAcceptedCommand(
    rt::ContextPtr ctx, const Settings* cfg, session::ManagerPtr manager, std::string agentID,
    std::function<void()> stop, std::optional<MessageRef> ref, session::ChatCommandStart start,
    ChatRequestBody body, std::string traceID);

// Waits the start time-out and, unless the run has settled or ctx ended, the
// render-start time-out; fails a run still not settled with "startup_timeout".
boost::asio::awaitable<void> WatchAcceptedCommandStartup(rt::ContextPtr ctx, const Settings* cfg,
                                                         session::ManagerPtr manager,
                                                         std::string agentID, std::string runID);

// True when `d` elapsed (at once for zero or negative), false when ctx ended first.
boost::asio::awaitable<bool> waitCommandWatchdog(rt::ContextPtr ctx, std::chrono::nanoseconds d);

}  // namespace bellwick::chatcmd
