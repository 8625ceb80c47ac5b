// The browser connection's chat requests: conversation subscriptions
// (`chat_subscribe`, `chat_unsubscribe`) with their forwarding task, the
// readiness check before typing (`chat_prepare`), and the chat commands
// ("chat.submit", "chat.edit_resend", "chat.cancel") with the update
// forwarder per accepted command and the cancel confirmation task. The
// methods are browserConn's (browser_chat.cpp); this header holds what is
// shared with tests: the conversions, the fixed values and the two free
// tasks.
//
//   // After a cancel was written to the agent:
//   rt::Spawn(ex, pbws::watchChatCancel(manager, agent, runID, pbws::kChatCancelConfirmWindow),
//             "chat cancel confirmation");
//
// A chat command is answered `chat_accepted` at once; delivery to the agent
// and the start-up watch run on a task of their own (chatcmd), and the run's
// later phase notices reach the browser as `chat_command_update` frames.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "proto/v2/gateway_ws.pb.h"
#include "protocol/pbws/settings.h"
#include "rt/error.h"
#include "session/conv_store.h"
#include "session/manager.h"
#include "transport/wscore/frame.h"

namespace bellwick::pbws {

namespace gw = ::bellwick::gateway::v2;

inline const rt::Error ErrConversationReferencesIncompatible =
    rt::NewError("desktop conversation references are incompatible; update Ostrivo desktop");

inline constexpr std::string_view kCapabilityConversationReferencesV1 =
    "CONVERSATION_REFERENCES_V1";
inline constexpr std::chrono::seconds kChatCancelConfirmWindow{15};
inline constexpr std::string_view kCancelledStatus = "cancelled";
inline constexpr std::string_view kCodeCancelTimeout = "cancel_timeout";
inline constexpr std::string_view kMessageCancelTimeout =
    "The desktop runtime did not confirm the cancellation in time.";
inline constexpr std::chrono::seconds kFallbackChatPrepareTimeout{2};

// Texts of the chat requests' local errors.
inline constexpr std::string_view kConversationIDRequired = "conversation_id is required";
inline constexpr std::string_view kSubscriptionIDsRequired =
    "agent_id and conversation_id are required";
inline constexpr std::string_view kUnsupportedChatCommand = "unsupported chat command";
inline constexpr std::string_view kBaseMessageRefRequired = "base_message_ref is required";

// The readiness probe's bound: ChatPrepareTimeout, else 2 s.
std::chrono::nanoseconds chatPrepareTimeout(const ServerSettings* cfg);
// How long a repeated command's update watch stays: start + render-start
// time-outs (5 s and 10 s fallbacks), 15 s when the sum is not positive.
std::chrono::nanoseconds chatCommandWatchWindow(const ServerSettings* cfg);

// The `activity` of `chat_subscribed`: the run's fields without its
// conversation id, working directory and agent id.
gw::ChatRunActivity chatSubscribedActivity(const session::RunActivity& a);
gw::ChatRunSnapshot chatRunSnapshot(const session::RunSnapshot& s);
// The answer to `chat_subscribe`: ids, epoch, latest sequence, reset, the
// activity and snapshot when there are any, and the replayed payloads
// (events whose payload does not encode are left out).
gw::ChatSubscribeResult chatSubscribeResult(const session::ConversationSubscription& sub);

// The pushed `chat_event` frame of a live event, encoded: no request id,
// `agent_id`, and the conversation id, number and payload JSON. Null with
// `err` set when it does not encode.
wscore::Bytes chatEventFrame(const std::string& agentID, const std::string& conversationID,
                             const session::ConversationEvent& ev, rt::Error& err);

// Calls `stop` once the watch window has passed.
boost::asio::awaitable<void> cleanupChatCommandWatchAfter(const ServerSettings* cfg,
                                                          std::function<void()> stop);
// Waits `window`, then finishes the run as "cancelled" with "cancel_timeout"
// unless it has finished in the meantime (the manager leaves a finished run
// alone). Not stopped early, also when the browser goes away.
boost::asio::awaitable<void> watchChatCancel(
    session::ManagerPtr manager, std::string agentID, std::string runID,
    std::chrono::nanoseconds window = kChatCancelConfirmWindow);

}  // namespace bellwick::pbws
