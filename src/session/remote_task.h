// Remote tasks: a prompt that a peer of the agent mesh asks one of the
// attached agents to answer, run as an ordinary chat run. The session manager
// records the run (seeding the user message), sends the agent "chat.submit",
// follows the conversation stream until the run finishes, hands text progress
// to the caller while the run streams, and returns the assistant's final
// text or a failure code as a LocalInvokeResult.
//
//   // On a plain thread (a mesh worker), never on an event-loop thread:
//   rt::ContextPtr ctx = rt::WithTimeout(rt::Background(), 10min);
//   rt::Result<session::LocalInvokeResult> r =
//       manager->RemoteTasks().submitRemoteTask(ctx, agent, conversation, prompt, caller,
//                                               [](const std::string& piece) { stream(piece); });
//   if (!r) fail(r.error());              // offline, undeliverable, not followed to its end
//   else if (r->OK) reply(r->Result);     // {"text": answer}
//   else reply(r->ErrorCode, r->ErrorMessage);
//
// The task itself runs on the manager's executor (RemoteTasks::remoteTask); the
// calling thread only waits for it and calls the progress callback, in stream
// order and with no lock held. While the callback runs the task stops
// draining the conversation (after a few pieces queued between them); when
// the stream's queue overflows meanwhile, the task subscribes again after the
// highest sequence number it has seen (four subscriptions at most).
//
// `caller` is the identity of whoever asks (the mesh passes the peer's agent
// id and key fingerprint). A task may continue only a conversation that a
// task of the same caller created; the store keeps who created each such
// conversation for 24 h after its last use. An empty caller never matches.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "invoke/local_invoke_result.h"
#include "proto/v2/gateway.pb.h"
#include "rt/error.h"
#include "session/conv_store.h"
#include "session/internal/registry_view.h"

namespace bellwick::session {

class Chat;
class HeadlessHistory;

namespace v2 = ::bellwick::gateway::v2;

// The answer of a locally attached agent to a mesh invocation: the mesh's
// record, which remote tasks fill. The zero record means "no answer".
using LocalInvokeResult = invoke::LocalInvokeResult;

// Progress of a remote task: each new piece of the answer's text.
using RemoteTaskProgress = std::function<void(const std::string& piece)>;

// The family: one per Manager, on the chat family's runs and streams.
class RemoteTasks {
 public:
  // `uuid` makes the UUIDs of the tasks' ids (random ones when unset). The
  // core owns the family, `chat` and `history`, and outlives them.
  RemoteTasks(internal::RegistryView core, Chat& chat, HeadlessHistory& history,
              std::function<std::string()> uuid);
  RemoteTasks(const RemoteTasks&) = delete;
  RemoteTasks& operator=(const RemoteTasks&) = delete;

  // For plain threads only (never an event-loop thread): run the task on the
  // manager's executor and wait for its end, calling `onDelta` (may be
  // empty) on this thread with each piece of progress, in stream order. An
  // error: the agent is offline, delivery failed, the context ended or the
  // stream could not be followed; otherwise a completed or settled result.
  rt::Result<LocalInvokeResult> SubmitRemoteTask(rt::ContextPtr ctx, std::string_view agent_id,
                                                 std::string_view prompt, std::string_view caller);
  rt::Result<LocalInvokeResult> submitRemoteTask(rt::ContextPtr ctx, std::string_view agent_id,
                                                 std::string_view conversation_id,
                                                 std::string_view prompt, std::string_view caller,
                                                 RemoteTaskProgress onDelta);
  // Takes `conversation_id` of the agent as started by `caller`, so that the
  // caller's next remote task may continue it: for a task whose own earlier
  // run was answered in that conversation, kept where this manager's memory
  // does not reach (a task store across a restart).
  void RememberRemoteTaskCaller(std::string_view agent_id, std::string_view conversation_id,
                                std::string_view caller);
  // The task as a coroutine. `sink` (may be empty) is awaited with each piece
  // of progress; the conversation is not drained while it runs.
  using RemoteTaskSink = std::function<boost::asio::awaitable<void>(std::string piece)>;
  boost::asio::awaitable<rt::Result<LocalInvokeResult>> remoteTask(
      rt::ContextPtr ctx, std::string agent_id, std::string conversation_id, std::string prompt,
      std::string caller, RemoteTaskSink sink);

 private:
  internal::RegistryView core_;
  Chat& chat_;
  HeadlessHistory& history_;
  const std::function<std::string()> uuid_;
};

// Identifier prefixes (each followed by a random UUID).
inline constexpr std::string_view kRemoteTaskRunPrefix = "remote-task-run-";
inline constexpr std::string_view kRemoteTaskConversationPrefix = "remote-task-conv-";
inline constexpr std::string_view kRemoteTaskRequestPrefix = "remote-task-req-";

// Bytes of result text handed back; a longer answer is cut and noted.
inline constexpr size_t kRemoteTaskOutputLimit = 524288;
inline constexpr std::string_view kRemoteTaskTruncatedNotice =
    "\n\n[truncated: the task output exceeded the gateway's 524288-byte delivery limit]";

// Subscriptions one task may make to follow its conversation.
inline constexpr int kRemoteTaskMaxSubscriptions = 4;
// Pieces of progress queued between the task and the waiting caller.
inline constexpr size_t kRemoteTaskProgressQueue = 16;
// How long the cancellation of an abandoned task may wait for its write.
inline constexpr std::chrono::seconds kRemoteTaskCancelWrite{5};

inline const rt::Error ErrRemoteTaskSubscribe =
    rt::NewError("could not subscribe to the remote task conversation");
inline const rt::Error ErrRemoteTaskOverflowNoProgress =
    rt::NewError("remote task conversation stream overflowed without progress");
inline const rt::Error ErrRemoteTaskOverflowRepeated =
    rt::NewError("remote task conversation stream overflowed repeatedly");

// ---- Pieces (remote_task.cpp) ------------------------------------------------------

// The seeded "user_message" payload (nine members).
nlohmann::json remoteTaskUserMessage(const std::string& prompt);
// The "chat.submit" envelope of a task under its run id.
std::shared_ptr<v2::GatewayEnvelope> remoteTaskCommandEnvelope(const std::string& runID,
                                                               const std::string& conversationID,
                                                               const std::string& clientRequestID,
                                                               const std::string& prompt,
                                                               int64_t unixNow);

// The answer in an entries text: the assistant texts after the last user
// entry, joined by "\n\n". An error when the text is not an array of
// entries.
rt::Result<std::string> extractRemoteTaskText(std::string_view entries);
// The answer within kRemoteTaskOutputLimit bytes, never cutting a character.
std::string capRemoteTaskOutput(std::string answer);

struct remoteTaskFailureInfo {
  std::string code;
  std::string message;
  friend bool operator==(const remoteTaskFailureInfo&, const remoteTaskFailureInfo&) = default;
};
// The result code and message of a run that finished without completing.
remoteTaskFailureInfo remoteTaskFailure(std::string_view status, std::string_view errorCode,
                                        std::string_view message);

// Progress of a snapshot answer: the text added since the previous one.
class remoteTaskDeltaStream {
 public:
  // The part of `current` after the previous text when it extends it; empty
  // otherwise (a rewrite gives nothing until it grows again).
  std::string delta(const std::string& current);

 private:
  std::string prev_;
};

// What a task has seen of its run.
struct remoteTaskAccumulator {
  explicit remoteTaskAccumulator(std::string run, bool withProgress = false)
      : runID(std::move(run)), progress(withProgress) {}

  std::string runID;
  std::string entries;  // the latest non-empty entries text of the run
  std::string status;
  std::string errorCode;
  std::string errMessage;
  bool settled = false;   // the run's "run_finished" was seen
  int64_t lastSeq = 0;    // highest sequence number seen, any run
  bool progress = false;  // the caller wants progress
  remoteTaskDeltaStream streamer;
  bool tokenFed = false;

  // Takes in one event; the progress pieces it yields go to `pieces`.
  void observe(const ConversationEvent& ev, std::vector<std::string>* pieces);
  // The result of a settled run.
  LocalInvokeResult result() const;
};

}  // namespace bellwick::session
