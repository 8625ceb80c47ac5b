// Remote tasks: submission, following the run through the conversation
// stream, the result, and the plain-thread entries.
#include "session/remote_task.h"

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cctype>
#include <future>
#include <utility>

#include "observability/log.h"
#include "rt/chan.h"
#include "rt/context.h"
#include "rt/runtime.h"
#include "rt/unix_time.h"
#include "rt/utf8.h"
#include "session/chat.h"
#include "session/headless_history.h"
#include "session/internal/chat_access.h"
#include "session/internal/strings.h"
#include "session/status.h"

namespace bellwick::session {

using boost::asio::awaitable;
using nlohmann::json;

namespace {

constexpr std::string_view kInvalidRequest = "invalid_request";
constexpr std::string_view kInternal = "internal";
constexpr std::string_view kTimeout = "timeout";

std::string RandomUUID() {
  // One generator per thread: a Boost generator must not be used by two threads at once, and this
  // way each thread also pays for the seeding only once.
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 would give where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A missing member and one of another type both read as an empty string, so an unexpected payload
// shape does not throw here.
std::string StringMember(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

LocalInvokeResult Failed(std::string_view code, std::string_view message) {
  LocalInvokeResult r;
  r.ErrorCode = std::string(code);
  r.ErrorMessage = std::string(message);
  return r;
}

}  // namespace

// ---- Pieces --------------------------------------------------------------------------

json remoteTaskUserMessage(const std::string& prompt) {
  json m = json::object();
  m["type"] = "user_message";
  m["message"] = prompt;
  m["runtime_controls"] = nullptr;
  m["selected_model"] = nullptr;
  m["uploaded_files"] = json::array();
  m["referenced_conversations"] = json::array();
  m["execution_mode"] = "";
  m["workdir"] = "";
  m["command_safety_mode"] = "";
  return m;
}

std::shared_ptr<v2::GatewayEnvelope> remoteTaskCommandEnvelope(const std::string& runID,
                                                               const std::string& conversationID,
                                                               const std::string& clientRequestID,
                                                               const std::string& prompt,
                                                               int64_t unixNow) {
  auto env = std::make_shared<v2::GatewayEnvelope>();
  // The run id doubles as the request id. cancelRemoteTask puts the same id on its envelope, so
  // both commands name the same run.
  env->set_request_id(runID);
  env->set_timestamp(unixNow);
  v2::ChatCommandRequest* cmd = env->mutable_chat_command();
  cmd->set_type("chat.submit");
  v2::ChatRequest* req = cmd->mutable_request();
  req->set_conversation_id(conversationID);
  req->set_client_request_id(clientRequestID);
  req->set_message(prompt);
  req->set_queue_policy("auto");
  return env;
}

// Finds the last user entry from the back, then joins the assistant texts that follow it. For
// user, assistant "A", user, assistant "B", assistant "C" the answer is "B\n\nC". With no user
// entry the scan starts at 0 and every assistant text is eligible.
rt::Result<std::string> extractRemoteTaskText(std::string_view entries) {
  const std::string_view text = internal::TrimView(entries);
  // Blank text and "[]" are an empty answer, not an error, so a run that completed without entries
  // still yields a result.
  if (text.empty() || text == "[]") return std::string();
  std::optional<std::vector<headlessTranscriptEntry>> parsed = parseTranscriptEntries(text);
  if (!parsed) return rt::NewError("the entries are not a JSON array of transcript entries");
  size_t from = 0;
  // The index is tested before it is decremented, so the unsigned counter reaches entry 0 without
  // wrapping, and an empty list skips the loop.
  for (size_t i = parsed->size(); i-- > 0;) {
    if (transcriptKindIs((*parsed)[i].Kind, "user")) {
      from = i + 1;
      break;
    }
  }
  std::string answer;
  bool first = true;
  for (size_t i = from; i < parsed->size(); ++i) {
    const headlessTranscriptEntry& e = (*parsed)[i];
    // Entries whose id contains ":err:" and entries with only white space add nothing, not even a
    // separator. Trimming serves the test alone; the text itself is joined unchanged.
    if (!transcriptKindIs(e.Kind, "assistant") || e.ID.find(":err:") != std::string::npos ||
        internal::TrimView(e.Text).empty())
      continue;
    if (!first) answer += "\n\n";
    answer += e.Text;
    first = false;
  }
  return answer;
}

std::string capRemoteTaskOutput(std::string answer) {
  if (answer.size() <= kRemoteTaskOutputLimit) return answer;
  // The cut falls on a character boundary, so it may keep slightly fewer bytes than the limit. The
  // notice is added afterwards: a cut answer can therefore end up longer than
  // kRemoteTaskOutputLimit by up to the notice's length.
  answer.resize(rt::UTF8Prefix(answer, kRemoteTaskOutputLimit).size());
  answer.append(kRemoteTaskTruncatedNotice);
  return answer;
}

// Code and status are compared trimmed and in lower case. An error code " Stale_Run " becomes
// "timeout" whatever the status is; a code that the table lacks becomes "timeout" for a cancelled
// run and "internal" for any other. The agent's own message is kept unless it is blank.
remoteTaskFailureInfo remoteTaskFailure(std::string_view status, std::string_view errorCode,
                                        std::string_view message) {
  const std::string state = Lower(internal::TrimView(status));
  remoteTaskFailureInfo out;
  out.message = internal::Trim(message);
  if (out.message.empty()) {
    out.message = state == "cancelled" ? "the desktop agent cancelled the task"
                                       : "the desktop agent could not complete the task";
  }
  struct row {
    std::initializer_list<std::string_view> codes;
    std::string_view result;
  };
  // The codes here must be in lower case, since the incoming one is lowered before the comparison.
  // No code stands in two rows, so the order of the rows does not matter.
  static const row kMap[] = {
      {{"busy", "overloaded"}, "overloaded"},
      {{"denied", "forbidden", "governance_denied"}, "denied"},
      {{"invalid", "invalid_request"}, "invalid_request"},
      {{"offline", "agent_offline", "agent_unavailable"}, "agent_offline"},
      {{"timeout", "stale_run", "cancel_timeout", "startup_timeout", "desktop_run_lost"},
       "timeout"},
      {{"unsupported", "unsupported_task", "unsupported_operation", "skill_not_found"},
       "unsupported_operation"},
  };
  const std::string code = Lower(internal::TrimView(errorCode));
  for (const row& r : kMap) {
    if (std::find(r.codes.begin(), r.codes.end(), code) != r.codes.end()) {
      out.code = std::string(r.result);
      return out;
    }
  }
  out.code = state == "cancelled" ? std::string(kTimeout) : std::string(kInternal);
  return out;
}

// Works by prefix: "Hel" followed by "Hello" gives "lo". A following "Hi" does not extend "Hello"
// and gives nothing, but "Hi!" after it gives "!".
std::string remoteTaskDeltaStream::delta(const std::string& current) {
  std::string piece;
  if (!current.empty() && current.size() >= prev_.size() &&
      current.compare(0, prev_.size(), prev_) == 0)
    piece = current.substr(prev_.size());
  // Stored even when no piece came out, so that after a rewrite the next comparison is made
  // against the new text and not the abandoned one.
  prev_ = current;
  return piece;
}

void remoteTaskAccumulator::observe(const ConversationEvent& ev, std::vector<std::string>* pieces) {
  // With lastSeq at 7, events 5 and 7 are dropped and 8 is taken, which keeps a second
  // subscription from counting anything twice. Events without a positive number pass this test and
  // leave lastSeq as it is.
  if (ev.Seq > 0 && ev.Seq <= lastSeq) return;  // seen before this subscription
  // Raised before the run is compared, so events of other runs in the conversation also move the
  // point from which awaitRemoteTask subscribes again and count as progress there.
  lastSeq = std::max(lastSeq, ev.Seq);
  if (ev.RunID != runID) return;
  const bool token = ev.Type == "token";
  const bool finished = ev.Type == "run_finished";
  const bool snapshot = ev.Type == "run_content_snapshot" || ev.Type == "snapshot";
  if (!token && !finished && !snapshot) return;
  // Tokens feed progress only, never the result, so without a listener they are dropped before
  // their payload is parsed.
  if (token && !progress) return;
  const json payload = ev.ParsedPayload();
  if (!payload.is_object()) return;
  if (token) {
    std::string text = StringMember(payload, "text");
    if (internal::TrimView(text).empty()) return;
    // From here on snapshots yield no pieces: they hold the text the tokens already delivered, and
    // the caller would receive it twice.
    tokenFed = true;
    if (pieces) pieces->push_back(std::move(text));
    return;
  }
  if (finished) {
    settled = true;
    status = StringMember(payload, "status");
    errorCode = StringMember(payload, "error_code");
    errMessage = StringMember(payload, "message");
    return;
  }
  const std::string text = internal::Trim(StringMember(payload, "entries_json"));
  if (text.empty()) return;
  // An "[]" is stored only while nothing else has been seen, so a late empty snapshot cannot wipe
  // out the entries from which result() takes the answer.
  if (text != "[]" || entries.empty()) entries = text;
  if (!progress || text == "[]" || tokenFed) return;
  rt::Result<std::string> answer = extractRemoteTaskText(text);
  // Entries that cannot be decoded merely give no progress at this point; result() turns the same
  // condition into a failure.
  if (!answer || answer->empty()) return;
  std::string piece = streamer.delta(*answer);
  if (!piece.empty() && pieces) pieces->push_back(std::move(piece));
}

LocalInvokeResult remoteTaskAccumulator::result() const {
  // Only a status of "completed", compared trimmed and in lower case, leads to an answer.
  // Everything else, an empty status included, goes through remoteTaskFailure.
  if (Lower(internal::TrimView(status)) != "completed") {
    remoteTaskFailureInfo f = remoteTaskFailure(status, errorCode, errMessage);
    return Failed(f.code, f.message);
  }
  rt::Result<std::string> answer = extractRemoteTaskText(entries);
  if (!answer) return Failed(kInternal, "the task result could not be decoded");
  LocalInvokeResult r;
  // dump() throws when the text is not valid UTF-8. Caught here, that becomes a failure result and
  // does not unwind the task.
  try {
    r.Result = json{{"text", capRemoteTaskOutput(std::move(*answer))}}.dump();
  } catch (const std::exception&) {
    return Failed(kInternal, "the task result could not be encoded");
  }
  r.OK = true;
  return r;
}

// ---- Following the run ----------------------------------------------------------------

namespace {

using Sink = RemoteTasks::RemoteTaskSink;

awaitable<void> Deliver(const Sink& sink, std::vector<std::string>& pieces) {
  // Each piece is awaited before the next is offered, which keeps stream order and lets a slow
  // sink hold back the draining of the conversation.
  for (std::string& piece : pieces) co_await sink(std::move(piece));
  pieces.clear();
}

// The run's events as buffered now, into a fresh accumulator (no progress):
// a terminal that committed just before the deadline is found here.
remoteTaskAccumulator replayRemoteTaskTerminal(Chat& chat, const std::string& agent,
                                               const std::string& conv, const std::string& run) {
  remoteTaskAccumulator acc(run);
  // Asks from sequence 0 and not from the point already reached, because the fresh accumulator
  // needs the run's entries as well as its end to form a result.
  std::optional<ConversationSubscription> sub =
      chat.SubscribeConversationStream(agent, conv, 0, "");
  if (!sub) return acc;
  for (const ConversationEventPtr& ev : sub->Events) acc.observe(*ev, nullptr);
  sub->Cleanup();
  return acc;
}

// Drains one subscription: the replay, then live events until the run
// settles. The highest sequence number reached, or why following failed.
awaitable<rt::Result<int64_t>> drainRemoteTaskEvents(Chat& chat, rt::ContextPtr ctx,
                                                     ConversationSubscription& sub,
                                                     remoteTaskAccumulator& acc, const Sink& sink,
                                                     const std::string& agent,
                                                     const std::string& conv) {
  std::vector<std::string> pieces;
  for (const ConversationEventPtr& ev : sub.Events) {
    acc.observe(*ev, sink ? &pieces : nullptr);
    if (!pieces.empty()) co_await Deliver(sink, pieces);
  }
  // Not entered when the replayed events already contained the run's end, so a run that finished
  // early needs no live event.
  while (!acc.settled) {
    rt::RecvResult<ConversationEventPtr> r = co_await sub.EventCh->Recv(ctx);
    if (r.ok()) {
      acc.observe(**r.item, sink ? &pieces : nullptr);
      if (!pieces.empty()) co_await Deliver(sink, pieces);
      continue;
    }
    // A closed queue is reported as a position, not an error; acc.settled is still false, and that
    // tells awaitRemoteTask to subscribe again. LatestSeq is included so the position is never
    // behind what the subscription itself reported.
    if (r.status == rt::RecvStatus::kClosed) co_return std::max(acc.lastSeq, sub.LatestSeq);
    // Reached when the wait ended with neither an event nor a close, as when the context ends. The
    // command may have settled with its final event still unread, so the buffer is searched once
    // more before the task is given up.
    if (chat.ChatCommandSettled(agent, acc.runID)) {
      remoteTaskAccumulator replay = replayRemoteTaskTerminal(chat, agent, conv, acc.runID);
      if (replay.settled) {
        // The replay was built with progress off; the flag is carried over before the replay
        // replaces the accumulator as a whole.
        replay.progress = acc.progress;
        acc = std::move(replay);
        co_return acc.lastSeq;
      }
    }
    // ErrCanceled stands in when the context reports no error of its own, so the caller still
    // receives a real error.
    co_return ctx->Err() ? ctx->Err() : rt::ErrCanceled;
  }
  co_return acc.lastSeq;
}

awaitable<rt::Result<remoteTaskAccumulator>> awaitRemoteTask(Chat& chat, rt::ContextPtr ctx,
                                                             const std::string& agent,
                                                             const std::string& conv,
                                                             const std::string& run,
                                                             const Sink& sink) {
  // One accumulator serves all the subscriptions, so entries, tokens fed and the last sequence
  // number survive a new subscription. If the first drain closes at 40, the second asks for what
  // follows 40; if that one also ends at 40, the task stops with ErrRemoteTaskOverflowNoProgress.
  remoteTaskAccumulator acc(run, static_cast<bool>(sink));
  int64_t after = 0;
  for (int made = 0; made < kRemoteTaskMaxSubscriptions; ++made) {
    std::optional<ConversationSubscription> sub =
        chat.SubscribeConversationStream(agent, conv, after, "");
    if (!sub) co_return ErrRemoteTaskSubscribe;
    // Ends the subscription on every way out of the iteration: return, error, exception or next
    // round. It is declared after `sub`, so it is destroyed first, while the subscription it
    // refers to still exists.
    struct release {
      ConversationSubscription& s;
      ~release() { s.Cleanup(); }
    } releaseOnExit{*sub};
    rt::Result<int64_t> reached =
        co_await drainRemoteTaskEvents(chat, ctx, *sub, acc, sink, agent, conv);
    if (!reached) co_return reached.error();
    // Tested before the progress check, so a run that has settled is returned even if the sequence
    // number did not move.
    if (acc.settled) co_return std::move(acc);
    // The store closed the queue: it overflowed.
    if (*reached <= after) co_return ErrRemoteTaskOverflowNoProgress;
    after = *reached;
  }
  co_return ErrRemoteTaskOverflowRepeated;
}

// Waits for the write on the agent's live session.
awaitable<rt::Error> SendToAgent(internal::RegistryView core, rt::ContextPtr ctx, std::string agent,
                                 GatewayEnvelopePtr env) {
  // The session is looked up at the moment of sending, so an agent that went offline since the
  // task's first check is reported here as an error.
  rt::Result<AgentSessionPtr> s = core.OnlineSession(agent);
  if (!s) co_return s.error();
  co_return co_await (*s)->SendToAgentContext(std::move(ctx), std::move(env));
}

awaitable<void> SendRemoteTaskCancel(internal::RegistryView core, std::string agent,
                                     GatewayEnvelopePtr env) {
  // Uses a context of its own because the task's context has often ended by now, and a write bound
  // to it could not wait at all.
  rt::ContextPtr ctx = rt::WithTimeout(rt::Background(), kRemoteTaskCancelWrite);
  (void)co_await SendToAgent(core, ctx, std::move(agent), std::move(env));
  ctx->Cancel();
}

// Marks the run cancelling (when it is still the conversation's run) and asks
// the agent to cancel, on a task of its own; the outcome is not awaited.
void cancelRemoteTask(internal::RegistryView core, Chat& chat, const std::string& agent,
                      const std::string& conv, const std::string& run) {
  if (agent.empty() || conv.empty()) return;
  (void)chat.MarkConversationCancelling(agent, conv, run);
  auto env = std::make_shared<v2::GatewayEnvelope>();
  env->set_request_id(run);
  env->set_timestamp(rt::UnixNow());
  v2::ChatCommandRequest* cmd = env->mutable_chat_command();
  cmd->set_type("chat.cancel");
  cmd->mutable_cancel()->set_conversation_id(conv);
  // The coroutine takes its arguments by value: it runs on after this function, and its caller's
  // strings, are gone.
  core.Spawn(SendRemoteTaskCancel(core, agent, std::move(env)), "remote task cancel");
}

// Whether `caller` created the conversation through a task (renewing the
// record when it did).
bool CallerOwnsConversation(conversationStreamStore& store, const std::string& agent,
                            const std::string& conv, const std::string& caller) {
  if (caller.empty()) return false;
  // Look-up, comparison and renewal happen under one hold of the store's lock. The key includes
  // the agent, so the same conversation id under another agent does not match, and an unknown
  // conversation is refused just like one of another caller.
  return store.WithLock([&](conversationStreamStore& s) {
    auto it = s.remoteTaskConversations.find(agentScopedKey(agent, conv));
    if (it == s.remoteTaskConversations.end() || it->second.caller != caller) return false;
    it->second.lastUsed = s.now();
    return true;
  });
}

void RecordConversationCaller(conversationStreamStore& store, const std::string& agent,
                              const std::string& conv, const std::string& caller) {
  if (caller.empty() || conv.empty()) return;
  store.WithLock([&](conversationStreamStore& s) {
    // Replaces an existing record, so the latest caller recorded for a conversation is the one who
    // may continue it.
    s.remoteTaskConversations[agentScopedKey(agent, conv)] =
        remoteTaskConversationRecord{caller, s.now()};
    s.startReaper();
  });
}

}  // namespace

RemoteTasks::RemoteTasks(internal::RegistryView core, Chat& chat, HeadlessHistory& history,
                         std::function<std::string()> uuid)
    : core_(core), chat_(chat), history_(history), uuid_(std::move(uuid)) {}

void RemoteTasks::RememberRemoteTaskCaller(std::string_view agent_id,
                                           std::string_view conversation_id,
                                           std::string_view caller) {
  // Trimmed in the same way as in remoteTask, so that the key and the caller stored here match the
  // ones compared there.
  RecordConversationCaller(internal::ChatAccess::Store(chat_), internal::Trim(agent_id),
                           internal::Trim(conversation_id), internal::Trim(caller));
}

// Two kinds of failure leave this coroutine. An offline agent, an ended context, a failed send or
// a stream that could not be followed is an error; a refused request or a run that finished badly
// is a LocalInvokeResult with a code. Checks come first, then registration, sending and following.
awaitable<rt::Result<LocalInvokeResult>> RemoteTasks::remoteTask(
    rt::ContextPtr ctx, std::string agent_id, std::string conversation_id, std::string prompt,
    std::string caller, RemoteTaskSink sink) {
  // Without a context the task runs under the background one, which sets no deadline.
  if (!ctx) ctx = rt::Background();
  const std::string agent = internal::Trim(agent_id);
  std::string text = internal::Trim(prompt);
  const std::string requested = internal::Trim(conversation_id);
  caller = internal::Trim(caller);
  if (agent.empty()) co_return ErrAgentOffline;
  if (text.empty()) co_return Failed(kInvalidRequest, "a remote task requires a prompt");
  if (ctx->Done()) co_return ctx->Err();
  if (!core_.IsOnline(agent)) co_return ErrAgentOffline;
  // Refused before any id is made or run registered. A blank caller may start a conversation but
  // never continue one, and a successful check also renews the ownership record.
  if (!requested.empty() &&
      !CallerOwnsConversation(internal::ChatAccess::Store(chat_), agent, requested, caller))
    co_return Failed(kInvalidRequest,
                     "the remote task can only continue a conversation that its caller started");

  // Called for the run, then for the conversation if it is new, then for the request. A generator
  // that yields 1, 2, 3 gives remote-task-run-1, remote-task-conv-2 and remote-task-req-3; for a
  // continued conversation the request gets 2.
  auto uuid = [this] { return uuid_ ? uuid_() : RandomUUID(); };
  const std::string run = std::string(kRemoteTaskRunPrefix) + uuid();
  const std::string conv =
      requested.empty() ? std::string(kRemoteTaskConversationPrefix) + uuid() : requested;
  const std::string clientRequestID = std::string(kRemoteTaskRequestPrefix) + uuid();
  if (!requested.empty() && core_.SupportsCapability(agent, kCapabilityTervald)) {
    // Parsing the transcript may take a while: off the event loop.
    auto render = [this, &agent, &requested, &text] {
      return history_.HeadlessResumePrompt(agent, requested, text);
    };
    text = co_await rt::Offload(std::move(render));
  }

  std::vector<json> seeds;
  // Seeded after the possible rewrite, so the recorded user message and the one sent to the agent
  // are the same text.
  seeds.push_back(remoteTaskUserMessage(text));
  // The run is registered before anything is sent, so it already exists when the agent's first
  // event arrives. From here on the ids in `start` are used, not the ones proposed.
  const ChatCommandStart start =
      chat_.StartChatCommand(agent, run, conv, "", clientRequestID, std::move(seeds));
  if (start.RunID.empty())
    co_return Failed(kInternal, "the gateway could not register the remote task");
  if (start.Deduped)  // the earlier command is someone else's: it is left alone
    co_return Failed(kInvalidRequest, "the remote task could not be uniquely registered");
  // Recorded only once the registration has been accepted, and before the send, so the caller owns
  // the new conversation even if this run fails later.
  if (requested.empty())
    RecordConversationCaller(internal::ChatAccess::Store(chat_), agent, start.ConversationID,
                             caller);

  GatewayEnvelopePtr env = remoteTaskCommandEnvelope(start.RunID, start.ConversationID,
                                                     clientRequestID, text, rt::UnixNow());
  if (rt::Error err = co_await SendToAgent(core_, ctx, agent, env)) {
    // Settles the run just registered, which would otherwise stay open with nobody working on it.
    // The code tells a context that ended during the write from an agent that could not be
    // reached.
    chat_.FailChatCommand(agent, start.RunID, ctx->Done() ? kTimeout : kCodeAgentOffline,
                          "the remote task could not be delivered to the desktop agent");
    co_return err;
  }

  rt::Result<remoteTaskAccumulator> followed =
      co_await awaitRemoteTask(chat_, ctx, agent, start.ConversationID, start.RunID, sink);
  if (!followed) {
    // The agent may still be working whatever ended the following, be it a deadline or an
    // overflow, so it is asked to stop. This comes before the run is failed, since the cancelling
    // mark applies only while the run is still the conversation's run.
    cancelRemoteTask(core_, chat_, agent, start.ConversationID, start.RunID);
    chat_.FailChatCommand(agent, start.RunID, kTimeout,
                          "the remote task did not settle before the invocation deadline");
    co_return followed.error();
  }
  LocalInvokeResult r = followed->result();
  // Set for failed runs too, so the caller knows which conversation to continue. The refusals
  // above return without it.
  r.ConversationID = start.ConversationID;
  co_return r;
}

// ---- Plain-thread entries ---------------------------------------------------------------

namespace {

using Outcome = rt::Result<LocalInvokeResult>;

// A coroutine with parameters by value: queue and context live in its own frame and do not depend
// on the lambda that started it. The outcome of the send is ignored, since a lost piece affects
// progress only and the result travels through the promise.
awaitable<void> ProgressSend(rt::ChanPtr<std::string> q, rt::ContextPtr ctx, std::string piece) {
  (void)co_await q->Send(std::move(piece), ctx);
}

awaitable<void> RunRemoteTask(std::shared_ptr<RemoteTasks> tasks, rt::ContextPtr ctx,
                              std::string agent, std::string conv, std::string prompt,
                              std::string caller, rt::ChanPtr<std::string> progress,
                              std::shared_ptr<std::promise<Outcome>> done) {
  // Left unset when nobody listens; awaitRemoteTask then turns progress off in the accumulator.
  RemoteTasks::RemoteTaskSink sink;
  if (progress) {
    sink = [progress, ctx](std::string piece) {
      return ProgressSend(progress, ctx, std::move(piece));
    };
  }
  std::optional<Outcome> out;
  // An exception becomes an error here so that the two steps below still run. Without them
  // submitRemoteTask would wait for ever on its queue or its future.
  try {
    out.emplace(co_await tasks->remoteTask(ctx, std::move(agent), std::move(conv),
                                           std::move(prompt), std::move(caller), std::move(sink)));
  } catch (const std::exception& e) {
    observability::Error("remote task failed", {{"err", e.what()}});
    out.emplace(rt::NewError("remote task failed"));
  }
  if (progress) progress->Close();
  done->set_value(std::move(*out));
}

}  // namespace

// Bridges a blocking caller to the coroutine: pieces come through a bounded queue and the outcome
// through a promise. A slow `onDelta` fills the queue, which then holds back the task.
rt::Result<LocalInvokeResult> RemoteTasks::submitRemoteTask(
    rt::ContextPtr ctx, std::string_view agent_id, std::string_view conversation_id,
    std::string_view prompt, std::string_view caller, RemoteTaskProgress onDelta) {
  if (!ctx) ctx = rt::Background();
  rt::ChanPtr<std::string> progress;
  if (onDelta) progress = rt::MakeChan<std::string>(kRemoteTaskProgressQueue);
  auto done = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> result = done->get_future();
  // The task keeps the core, and so this family, alive.
  rt::Spawn(core_.Executor(),
            RunRemoteTask(std::shared_ptr<RemoteTasks>(core_.Keep(), this), ctx,
                          std::string(agent_id), std::string(conversation_id), std::string(prompt),
                          std::string(caller), progress, done),
            "remote task");
  if (progress) {
    // Closed by the task once it has its result, after its last piece.
    for (;;) {
      // Waits without a limit of its own; the deadline is the one in `ctx`, which the task
      // observes. A context without a deadline can therefore block this thread for as long as the
      // run lasts.
      rt::RecvResult<std::string> piece = progress->RecvBlocking(rt::kForever);
      if (!piece.ok()) break;
      onDelta(*piece.item);
    }
  }
  return result.get();
}

rt::Result<LocalInvokeResult> RemoteTasks::SubmitRemoteTask(rt::ContextPtr ctx,
                                                            std::string_view agent_id,
                                                            std::string_view prompt,
                                                            std::string_view caller) {
  // The empty conversation id makes each call start a new conversation, and the null callback
  // means no progress queue is created.
  return submitRemoteTask(std::move(ctx), agent_id, "", prompt, caller, nullptr);
}

}  // namespace bellwick::session
