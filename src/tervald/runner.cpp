#include "tervald/runner.h"

#include <exception>

#include "observability/log.h"
#include "rt/json_text.h"
#include "rt/text.h"
#include "tervald/context.h"
#include "tervald/internal/stream.h"
#include "tervald/text.h"

namespace bellwick::tervald {
namespace {

// The refusals that a gateway (or whoever commands it) can repeat at will.
observability::Thinned secondCommands;
observability::Thinned withoutMessage;
observability::Thinned withoutIDs;
observability::Thinned queueFull;

// Runs its function when it goes out of scope, however that happens.
class runExit {
 public:
  explicit runExit(std::function<void()> f) : f_(std::move(f)) {}
  ~runExit() { f_(); }
  runExit(const runExit&) = delete;
  runExit& operator=(const runExit&) = delete;

 private:
  std::function<void()> f_;
};

std::thread startThread(std::function<void()> f) {
  return internal::startThread("run heartbeat", std::move(f));
}

nlohmann::json CompactionNotice(int64_t elided, int64_t dropped) {
  return nlohmann::json{{"isCompaction", true},
                        {"status", "Compacting turn context (" + std::to_string(elided) +
                                       " old tool outputs elided, " + std::to_string(dropped) +
                                       " exchanges dropped)"},
                        {"type", "tool_status"}};
}

nlohmann::json CompactionCleared() {
  return nlohmann::json{{"isCompaction", true}, {"status", nullptr}, {"type", "tool_status"}};
}

std::vector<nlohmann::ordered_json> ToolDescriptions(const Toolset& tools) {
  std::vector<nlohmann::ordered_json> out;
  for (const Tool& t : tools.Tools()) {
    nlohmann::ordered_json fn;
    fn["name"] = t.Name;
    fn["description"] = t.Description;
    fn["parameters"] = t.Parameters;
    nlohmann::ordered_json d;
    d["type"] = "function";
    d["function"] = std::move(fn);
    out.push_back(std::move(d));
  }
  return out;
}

// Decodes a call's arguments into `args` (left alone for blank text and
// null) and returns why they cannot be used, or "". Text nested deeper than
// the JSON depth limit is refused before it is parsed.
std::string DecodeArguments(const std::string& text, nlohmann::json& args) {
  if (rt::TrimSpace(text).empty()) return "";
  if (!rt::JsonDepthWithin(text)) return std::string(kJSONTooDeep);
  try {
    nlohmann::json parsed = nlohmann::json::parse(text);
    if (parsed.is_object()) {
      args = std::move(parsed);
    } else if (!parsed.is_null()) {
      return std::string("cannot decode a JSON ") + parsed.type_name() +
             " as an object of arguments";
    }
  } catch (const nlohmann::json::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

Runner::Runner(const Config& cfg, std::shared_ptr<Provider> provider, const Toolset& tools,
               CommandSink& sink, size_t queueSize)
    : cfg_(cfg),
      provider_(std::move(provider)),
      tools_(tools),
      sink_(sink),
      queueSize_(queueSize),
      jobs_(rt::MakeChan<job>(queueSize)),
      queued_(rt::MakeChan<std::shared_ptr<queuedRun>>(queueSize)) {}

Runner::~Runner() { Join(); }

void Runner::Start(rt::ContextPtr root, int64_t count) {
  workers_.emplace_back([this, root] { keeper(root); });
  for (int64_t i = 0; i < count; ++i) workers_.emplace_back([this, root] { worker(root); });
}

void Runner::keeper(rt::ContextPtr root) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::shared_ptr<queuedRun>> waiting;
  for (;;) {
    try {
      // Wake for a newly queued run, or when the first heartbeat is due.
      Clock::duration wait = rt::kForever;
      const Clock::time_point now = Clock::now();
      for (const auto& q : waiting) {
        std::lock_guard<std::mutex> lock(q->mu);
        wait = std::min<Clock::duration>(
            wait, std::max(Clock::duration::zero(), q->lastSent + cfg_.Heartbeat - now));
      }
      rt::RecvResult<std::shared_ptr<queuedRun>> r = queued_->RecvBlocking(wait, root);
      if (root->Done()) return;
      if (r.ok()) waiting.push_back(std::move(*r.item));
      std::erase_if(waiting, [this](const std::shared_ptr<queuedRun>& q) {
        std::lock_guard<std::mutex> lock(q->mu);
        if (q->taken) return true;
        if (!q->announced) {
          if (rt::Error err = q->in.checkpoint({UserEntry(q->prompt)})) {
            observability::Warn("tervald could not start a run",
                                {{"run", q->in.runID()}, {"error", err}});
            q->startErr = err;
            return true;
          }
          q->announced = true;
          q->lastSent = Clock::now();
        } else if (Clock::now() - q->lastSent >= cfg_.Heartbeat) {
          (void)q->in.heartbeat();
          q->lastSent = Clock::now();
        }
        return false;
      });
    } catch (const std::exception& e) {
      observability::Error("tervald run queue keeper failed unexpectedly", {{"error", e.what()}});
    }
  }
}

void Runner::Join() {
  runs_->Cancel();
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

void Runner::worker(rt::ContextPtr root) {
  for (;;) {
    rt::RecvResult<job> r = jobs_->RecvBlocking(rt::kForever, root);
    if (!r.ok()) return;
    try {
      execute(root, std::move(*r.item));
    } catch (const std::exception& e) {
      observability::Error("tervald run failed unexpectedly", {{"error", e.what()}});
    } catch (...) {
      observability::Error("tervald run failed unexpectedly", {{"error", "unknown exception"}});
    }
  }
}

void Runner::SubmitChatCommand(const std::string& requestID,
                               const gw::ChatCommandRequest& command) {
  if (!command.has_request() || rt::TrimSpace(command.request().message()).empty()) {
    if (withoutMessage.Tick())
      observability::Warn("tervald ignored a chat command without a message");
    return;
  }
  std::string runID = rt::Trimmed(requestID);
  std::string conversationID = rt::Trimmed(command.request().conversation_id());
  if (runID.empty() || conversationID.empty()) {
    if (withoutIDs.Tick())
      observability::Warn("tervald ignored a chat command without a run or conversation id");
    return;
  }
  auto slot = std::make_shared<convSlot>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (byConversation_.count(conversationID)) {
      if (secondCommands.Tick()) {
        observability::Warn("tervald refused a second concurrent command for a conversation",
                            {{"conversation", conversationID}});
      }
      return;
    }
    byConversation_.emplace(conversationID, slot);
  }
  auto run = std::make_shared<queuedRun>(
      runID, conversationID, rt::Trimmed(command.request().message()),
      [this, runID, conversationID](uint64_t seq, const gw::ChatIngressRecord& r) {
        return sink_.SendIngress(runID, conversationID, seq, r);
      });
  job j{runID, conversationID, slot, run};
  if (jobs_->TrySend(std::move(j)) == rt::SendStatus::kOk) {
    // With the keeper's channel full, the worker that takes the run sends
    // its first checkpoint itself.
    (void)queued_->TrySend(std::move(run));
    return;
  }
  release(conversationID, slot);
  if (queueFull.Tick()) {
    observability::Warn("tervald run queue is full; command refused",
                        {{"conversation", conversationID}, {"queue", queueSize_}});
  }
}

void Runner::release(const std::string& conversationID, const std::shared_ptr<convSlot>& slot) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byConversation_.find(conversationID);
  if (it != byConversation_.end() && it->second == slot) byConversation_.erase(it);
}

void Runner::stop(convSlot& slot) {
  std::function<void()> cancel;
  {
    std::lock_guard<std::mutex> lock(slot.mu);
    slot.cancelled = true;
    cancel = slot.cancel;
  }
  if (cancel) cancel();
}

void Runner::CancelConversation(const std::string& conversationID) {
  std::shared_ptr<convSlot> slot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = byConversation_.find(rt::Trimmed(conversationID));
    if (it != byConversation_.end()) slot = it->second;
  }
  if (slot) stop(*slot);
}

void Runner::DropAll(const std::string& reason) {
  std::map<std::string, std::shared_ptr<convSlot>> slots;
  {
    std::lock_guard<std::mutex> lock(mu_);
    slots.swap(byConversation_);
  }
  for (auto& [conv, slot] : slots) stop(*slot);
  if (!slots.empty()) {
    observability::Warn("tervald dropped live runs", {{"count", slots.size()}, {"reason", reason}});
  }
}

void Runner::execute(const rt::ContextPtr& root, job j) {
  // 1-2. The run's context, its records (the keeper may have sent the
  // first ones), and its cancel in the slot.
  rt::ContextPtr runCtx = rt::WithCancel(runs_);
  ingress& in = j.run->in;
  const std::string& prompt = j.run->prompt;
  bool announced;
  rt::Error startErr;
  {
    std::lock_guard<std::mutex> lock(j.run->mu);
    j.run->taken = true;
    announced = j.run->announced;
    startErr = j.run->startErr;
  }
  bool cancelled;
  {
    std::lock_guard<std::mutex> lock(j.slot->mu);
    cancelled = j.slot->cancelled;
    j.slot->cancel = [runCtx] { runCtx->Cancel(); };
  }
  // Every way out, an exception's too, gives the conversation's slot back
  // and then uncounts a counted run (so a run no longer counted holds no
  // slot).
  bool counted = false;
  runExit finish([&] {
    release(j.conversationID, j.slot);
    {
      std::lock_guard<std::mutex> lock(j.slot->mu);
      j.slot->cancel = nullptr;
    }
    runCtx->Cancel();
    if (counted) activeRuns_.fetch_sub(1, std::memory_order_relaxed);
  });
  std::vector<Entry> transcript = {UserEntry(prompt)};

  // 3. Cancelled while it waited: the terminal record, nothing else. A run
  // whose first checkpoint failed while it waited ends without one.
  if (cancelled) {
    (void)in.terminal(transcript, "cancelled", "cancelled", "the run was cancelled");
    return;
  }
  if (startErr) return;

  // 4-5. Counted, and a heartbeat every period until the run stops it. A
  // heartbeat that cannot be started fails the run.
  activeRuns_.fetch_add(1, std::memory_order_relaxed);
  counted = true;
  rt::ContextPtr beat = rt::WithCancel(runCtx);
  std::thread heartbeat;
  rt::Error failure;
  try {
    heartbeat = startThread([&in, beat, period = cfg_.Heartbeat] {
      while (!beat->WaitBlocking(period)) (void)in.heartbeat();
    });
  } catch (const std::exception& e) {
    failure = rt::NewError(std::string("cannot start the run's heartbeat: ") + e.what());
  }

  // 6-9. First checkpoint, the turn, the terminal record. The heartbeat is
  // stopped and joined before the terminal goes out, and on every way out:
  // a beat whose wait had just ended could otherwise follow it. A
  // transcript too large for any record still ends the run: its terminal
  // then carries the prompt alone.
  auto stopHeartbeat = [&] {
    beat->Cancel();
    if (heartbeat.joinable()) heartbeat.join();
  };
  runExit joinHeartbeat(stopHeartbeat);
  auto terminal = [&](std::string_view state, std::string_view code, std::string_view message) {
    stopHeartbeat();
    if (rt::Is(in.terminal(transcript, state, code, message), ErrRecordTooLarge)) {
      (void)in.terminal({UserEntry(prompt)}, state, code, message);
    }
  };
  rt::Error startFailed = announced ? rt::Error() : in.checkpoint(transcript);
  if (startFailed) {
    observability::Warn("tervald could not start a run",
                        {{"run", j.runID}, {"error", startFailed}});
    return;
  }
  turnResult turn;
  if (failure) {
    turn.err = failure;
  } else {
    // Nothing a turn throws (a thread that cannot be made, memory) leaves
    // the worker: the run fails with it.
    try {
      turn = runTurn(runCtx, transcript, in, j.runID, prompt);
    } catch (const std::exception& e) {
      turn.err = rt::NewError(std::string("the turn failed unexpectedly: ") + e.what());
    } catch (...) {
      turn.err = rt::NewError("the turn failed unexpectedly");
    }
  }
  if (runCtx->Done() && !root->Done()) {
    terminal("cancelled", "cancelled", "the run was cancelled");
  } else if (turn.err) {
    observability::Warn("tervald turn failed", {{"run", j.runID}, {"error", turn.err}});
    terminal("failed", "internal", turn.err.Message());
  } else {
    observability::Info(
        "tervald turn completed",
        {{"run", j.runID}, {"conversation", j.conversationID}, {"characters", turn.replyBytes}});
    terminal("completed", "", "");
  }
  // 10-12. The guards stop the heartbeat (already, when a terminal went
  // out), give the slot back and uncount the run, in this order.
}

Runner::turnResult Runner::runTurn(const rt::ContextPtr& runCtx, std::vector<Entry>& transcript,
                                   ingress& in, const std::string& runID,
                                   const std::string& prompt) {
  turnResult out;
  int64_t n = 2;
  std::vector<Message> messages = {
      Message{"system", std::string(kSystemPrompt) + PromptSection(tools_.Skills()), "", {}},
      Message{"user", prompt, "", {}}};
  const std::vector<nlohmann::ordered_json> tools = ToolDescriptions(tools_);
  for (int64_t k = 1; k <= cfg_.MaxRounds; ++k) {
    bool compacted = false;
    if (k >= 2) {
      auto [next, changed] = compactTurnContext(runID, messages, in);
      messages = std::move(next);
      compacted = changed;
    }
    std::optional<deltaCoalescer> coalescer;
    DeltaFunc onDelta;
    if (cfg_.StreamDeltas) {
      coalescer.emplace(in, cfg_.AgentID, k);
      onDelta = [&coalescer](std::string_view piece) { coalescer->add(piece); };
    }
    rt::Result<Completion> got = provider_->complete(runCtx, messages, tools, onDelta);
    if (coalescer) coalescer->flush();
    if (!got) {
      out.err = rt::Wrap("round " + std::to_string(k), got.error());
      return out;
    }
    if (!got->Text.empty()) {
      out.replyBytes += (out.replyBytes > 0 ? 2 : 0) + got->Text.size();
      transcript.push_back({"a" + std::to_string(n++), "assistant", got->Text, std::nullopt});
      if (compacted) (void)in.delta(CompactionCleared(), cfg_.AgentID);
      if (rt::Error err = in.checkpoint(transcript)) {
        if (rt::Is(err, ErrRecordTooLarge)) {
          transcript.pop_back();  // the terminal carries what the gateway took last
          err = rt::Wrap("round " + std::to_string(k), err);
        }
        out.err = err;
        return out;
      }
    }
    if (got->ToolCalls.empty() || runCtx->Done()) return out;
    // The provider client refuses more; a provider of another kind may not.
    if (got->ToolCalls.size() > kMaxToolCallsPerRound) {
      out.err = rt::Wrap("round " + std::to_string(k),
                         rt::Wrap("provider response", ErrTooManyToolCalls));
      return out;
    }
    // Room for the tool messages first: the calls are read in place while
    // their results are appended.
    messages.reserve(messages.size() + 1 + got->ToolCalls.size());
    messages.push_back(Message{"assistant", std::move(got->Text), "", std::move(got->ToolCalls)});
    // The round's calls, one after the other while the run lives; a
    // checkpoint at most every kToolCheckpointEvery and one after the last,
    // so that the records of a round cost in step with its calls.
    roundCheckpoints marks{transcript.size(), std::chrono::steady_clock::now()};
    const std::vector<ToolCall>& calls = messages.back().ToolCalls;
    for (size_t i = 0; i < calls.size(); ++i) {
      const ToolCall& call = calls[i];
      if (runCtx->Done()) {
        // A cancelled round runs no further call; the transcript says which.
        for (size_t r = i; r < calls.size(); ++r) {
          notRun(n, transcript, calls[r], "not run: the run was cancelled");
        }
        break;
      }
      std::string result = executeTool(runCtx, n, transcript, call);
      if (rt::Error err = checkpointCalls(in, transcript, marks, false)) {
        out.err = rt::Wrap("round " + std::to_string(k), err);
        return out;
      }
      messages.push_back(Message{"tool", std::move(result), call.ID, {}});
    }
    // A cancelled run's terminal carries the round.
    if (runCtx->Done()) return out;
    if (rt::Error err = checkpointCalls(in, transcript, marks, true)) {
      out.err = rt::Wrap("round " + std::to_string(k), err);
      return out;
    }
  }
  return out;
}

rt::Error Runner::checkpointCalls(ingress& in, std::vector<Entry>& transcript,
                                  roundCheckpoints& marks, bool last) {
  const auto now = std::chrono::steady_clock::now();
  if (transcript.size() == marks.sent || (!last && now - marks.at < kToolCheckpointEvery))
    return {};
  if (rt::Error err = in.checkpoint(transcript)) {
    if (rt::Is(err, ErrRecordTooLarge)) {
      transcript.resize(marks.sent);  // the terminal carries what the gateway took last
      return err;
    }
    observability::Warn("tervald checkpoint after a tool round failed", {{"error", err}});
  }
  marks.sent = transcript.size();
  marks.at = now;
  return {};
}

void Runner::notRun(int64_t& n, std::vector<Entry>& transcript, const ToolCall& call,
                    std::string_view why) {
  transcript.push_back(
      {"t" + std::to_string(n++), "tool_call",
       rt::Trimmed(call.Function.Name) + "(" + oneLine(call.Function.Arguments, 200) + ")",
       std::nullopt});
  transcript.push_back({"r" + std::to_string(n++), "tool_result", std::string(why), std::nullopt});
}

std::pair<std::vector<Message>, bool> Runner::compactTurnContext(
    const std::string& runID, const std::vector<Message>& messages, ingress& in) {
  if (cfg_.ContextBudgetTokens <= 0) return {messages, false};
  compactResult c =
      compactMessages(messages, cfg_.ContextBudgetTokens, cfg_.ContextKeepToolResults);
  if (c.ElidedToolResults <= 0 && c.DroppedExchanges <= 0) return {messages, false};
  observability::Info("tervald compacted turn context",
                      {{"run", runID},
                       {"tokens_before", c.TokensBefore},
                       {"tokens_after", c.TokensAfter},
                       {"elided_tool_results", c.ElidedToolResults},
                       {"dropped_exchanges", c.DroppedExchanges}});
  (void)in.delta(CompactionNotice(c.ElidedToolResults, c.DroppedExchanges), cfg_.AgentID);
  return {std::move(c.Messages), true};
}

std::string Runner::executeTool(const rt::ContextPtr& runCtx, int64_t& n,
                                std::vector<Entry>& transcript, const ToolCall& call) {
  const std::string name = rt::Trimmed(call.Function.Name);
  const std::string& arguments = call.Function.Arguments;
  if (!call.Unusable.empty()) {
    // A call whose arguments may lack a part never runs.
    const std::string why = "tool " + rt::Quote(name) + " was not run: " + call.Unusable;
    notRun(n, transcript, call, "error: " + why);
    return why;
  }
  nlohmann::json args = nlohmann::json::object();
  if (std::string problem = DecodeArguments(arguments, args); !problem.empty()) {
    return "tool " + rt::Quote(name) + ": arguments were not valid JSON: " + problem;
  }
  transcript.push_back({"t" + std::to_string(n++), "tool_call",
                        name + "(" + oneLine(arguments, 200) + ")", std::nullopt});
  std::string result;
  if (std::optional<Tool> tool = tools_.Find(name)) {
    rt::Result<std::string> out = tool->Run(runCtx, args);
    result = out ? std::move(*out) : "error: " + out.error().Message();
  } else {
    result = "tool " + rt::Quote(name) + " is not available on this worker";
  }
  transcript.push_back(
      {"r" + std::to_string(n++), "tool_result", oneLine(result, 512), std::nullopt});
  return result;
}

}  // namespace bellwick::tervald
