// Runs and chat commands: the records the conversation stream store keeps for
// every run an agent is asked to do, and the results of the command
// operations. The operations themselves are members of
// conversationStreamStore (conv_store.h) and are reached through the Manager:
//
//   // The browser's chat command: de-duplicate, accept, watch.
//   if (auto earlier = manager->Chat().LookupChatCommand(agent, clientRequestID))
//   answerDeduped(*earlier); session::ChatCommandStart start = manager->Chat().StartChatCommand(
//       agent, "chat-command-" + uuid, conversation, workdir, clientRequestID, std::move(seeds));
//   session::ChatCommandWatch watch = manager->Chat().WatchChatCommand(start.AgentID, start.RunID);
//   ... co_await watch.Updates->Recv(ctx) ...   // "bound", "queued_in_gui", "failed"
//   watch.Cancel();                             // idempotent
//
//   // Delivery and the start-up watchdog:
//   manager->Chat().FailChatCommand(agent, runID, "desktop_runtime_unavailable", err.message());
//   if (!manager->Chat().ChatCommandSettled(agent, runID)) manager->Chat().FailChatCommand(agent,
//   runID, ...);
//
//   // Cancel:
//   auto [runID, marked] = manager->Chat().MarkConversationCancelling(agent, conversation,
//   requested); manager->Chat().ForceFinishRun(agent, runID, "cancelled", "cancel_timeout", "...");
//
// A command on an idle conversation shows its seeds (the user's message) at
// once and becomes the queued current run. On a busy conversation the seeds
// wait in the run record until the run itself starts (they are stored just
// before its "run_started" event) or fails, and are dropped when the agent
// puts the run into its own queue. A command without a conversation id waits
// as a pending run until the agent names the conversation (it is then bound:
// seeds stored, phase "bound"), it fails, or 300 s pass.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "rt/chan.h"
#include "session/agent_session.h"

namespace bellwick::session {

// Capacity of one command watcher's queue.
inline constexpr size_t kCommandWatchQueueSize = 4;

// Phases of a command's notices.
inline constexpr std::string_view kPhaseBound = "bound";
inline constexpr std::string_view kPhaseQueuedInGUI = "queued_in_gui";
inline constexpr std::string_view kPhaseFailed = "failed";

// Error codes that mark a failed run as lost (a later sign of life brings it back).
inline constexpr std::string_view kCodeStaleRun = "stale_run";
inline constexpr std::string_view kCodeAgentOffline = "agent_offline";
inline constexpr std::string_view kCodeDesktopRunLost = "desktop_run_lost";
inline constexpr std::string_view kCodeDesktopRuntimeLeaseExpired = "desktop_runtime_lease_expired";
inline constexpr std::string_view kMessageRuntimeStoppedReporting =
    "The desktop runtime stopped reporting this run.";
inline constexpr std::string_view kMessageAgentWentOffline =
    "The desktop agent went offline during this run.";

// True for the four lost codes.
bool IsLostRunCode(std::string_view code);

// One run of an agent, under the (agent, run) key.
struct chatRunRecord {
  std::string agentID;
  std::string conversationID;  // filled as soon as known, never changed after
  std::string clientRequestID;
  bool userMessageSeeded = false;  // a seeded "user_message" has been shown
  int64_t firstSeededSeq = 0;      // set once
  bool userMessageIdentityForwarded = false;
  std::vector<nlohmann::json> deferredSeeds;  // held back while another run was busy
  bool queuedInGUI = false;
  bool rebaseSeeded = false;
  bool lostInferred = false;  // last finished as lost
  bool revived = false;       // came back after being finished as lost
};

// A command accepted without a conversation id, under the (agent, run) key.
struct pendingChatRun {
  std::string runID;
  std::string agentID;
  std::string clientRequestID;
  std::string workdir;
  std::vector<nlohmann::json> seeded;
  WallTime createdAt{};
};

// De-duplication of a client request id, under the (agent, client request id) key.
struct chatCommandDedupeRecord {
  std::string runID;
  std::string conversationID;
  int64_t acceptedSeq = 0;
  WallTime createdAt{};
};

// The result of accepting a command. The zero value means "not accepted"
// (an empty agent or run id).
struct ChatCommandStart {
  std::string AgentID;
  std::string RunID;
  std::string ConversationID;  // empty for a pending run
  int64_t AcceptedSeq = 0;
  bool Deduped = false;

  friend bool operator==(const ChatCommandStart&, const ChatCommandStart&) = default;
};

// A phase notice of a command.
struct ChatCommandUpdate {
  std::string AgentID;
  std::string RunID;
  std::string ClientRequestID;
  std::string ConversationID;
  std::string Phase;
  std::string ErrorCode;
  std::string Message;

  friend bool operator==(const ChatCommandUpdate&, const ChatCommandUpdate&) = default;
};

// The last notice of a run and when it was made.
struct chatCommandUpdateRecord {
  ChatCommandUpdate update;
  WallTime at{};
};

// A watch of one command's notices: the queue (capacity 4; it starts with the
// run's last notice, when there is one) and the operation that ends the watch
// (removes and closes the queue; calling it again does nothing).
struct ChatCommandWatch {
  rt::ChanPtr<ChatCommandUpdate> Updates;
  std::function<void()> Cancel;
};

}  // namespace bellwick::session
