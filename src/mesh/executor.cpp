// The task executor of the mesh manager: asynchronous invocations become
// stored tasks that run on threads of their own through the LocalInvoker,
// pause for the requester's input and resume, and are read, canceled,
// retried and answered through the task skills and the HTTP API.
#include <thread>

#include "mesh/internal/agent_parts.h"
#include "mesh/internal/nuid.h"
#include "mesh/manager.h"
#include "observability/log.h"
#include "observability/proto_usage.h"
#include "rt/json_depth.h"
#include "rt/json_text.h"
#include "rt/runtime.h"
#include "rt/text.h"

namespace bellwick::mesh {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Stands in when TaskMaxRuntime is zero or negative. Both the run's deadline and the Timeout
// handed to the invoker fall back to it.
constexpr Duration kDefaultTaskMaxRuntime = 30min;
constexpr Duration kDefaultTaskRetention = 7 * 24h;
// Page size of SweepTasks. A page with fewer rows than this is taken as the last one.
constexpr int kSweepLimit = 1000;
// A tail beyond this is not clamped but dropped: asking for 129 chunks yields the plain task,
// while 128 yields the chunks.
constexpr int64_t kMaxTail = 128;

constexpr std::string_view kNoStoreEdge = "this edge has no task store configured";
constexpr std::string_view kNoStoreGateway = "this gateway has no task store configured";
constexpr std::string_view kRestartedMessage =
    "the edge restarted while this task was running; resumable execution is not implemented yet";

// Relaxed order is enough, as the counters are plain statistics and no other memory access depends
// on seeing them.
void countTask(std::atomic<int64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// Serves both for a task that does not exist and, in ownedTask, for one bound to another key, so
// the two cases read the same to the caller.
rt::Error noTaskForCaller(const std::string& taskID) {
  return codedError(Code::kNotFound, "no task " + rt::JSONString(taskID) + " for this caller");
}

// The process-wide loop on which webhook deliveries run; it lives as long
// as the process, so a manager that goes away never has to join it.
rt::IoPool& webhookLoop() {
  // Allocated with new and never deleted, so no static destructor tears the loop down at exit
  // while a delivery still uses it. C++ makes the initialization of a local static thread-safe, so
  // concurrent first calls get the same loop.
  static rt::IoPool* loop = new rt::IoPool(1);
  return *loop;
}

// Goes through the marshaled text so that the task has one JSON form, and ordered_json keeps the
// fields in the order in which MarshalTask wrote them.
ojson taskJSON(const Task& t) { return ojson::parse(MarshalTask(t)); }

}  // namespace

// Walks the cause chain from the outermost error and looks for one whose direct cause is a leaf
// phrased "mesh code N". The result is N with the phrase of the error just above the leaf, without
// outer wrapping. For example, "busy" caused by "mesh code 7" gives 7 and "busy", provided codeOf
// agrees. Without a match it is nullopt, and executeTask then reports an internal error.
std::optional<std::pair<int, std::string>> codedErrorParts(const rt::Error& err) {
  constexpr std::string_view kMarker = "mesh code ";
  for (rt::Error e = err; e; e = e.Cause()) {
    const rt::Error marker = e.Cause();
    if (!marker || marker.Cause() || !marker.Phrase().starts_with(kMarker)) continue;
    // atoi stops at the first non-digit and gives 0 when there are no digits, so the number counts
    // only if codeOf reads the same one from the marker.
    const int code = std::atoi(marker.Phrase().c_str() + kMarker.size());
    if (codeOf(marker) != code) continue;
    return std::make_pair(code, e.Phrase());
  }
  return std::nullopt;
}

std::string taskHandleNote(const std::string& taskID, bool stream) {
  std::string note =
      "the task continues whether or not the caller stays connected; query it with the task.get "
      "skill, or watch "
      "mesh.event.task." +
      taskID;
  if (stream) note += " and mesh.event.task." + taskID + ".chunk for the streamed answer";
  return note;
}

ojson ToJSON(const TaskHandle& h) { return ojson::parse(MarshalTaskHandle(h)); }

namespace {

// Built from the task's present state, so a repeated request for a known id gets a handle that
// shows how far that task has come.
TaskHandle handleOf(const Task& t) {
  TaskHandle h;
  h.TaskID = t.TaskID;
  h.State = t.State;
  h.CreatedAt = t.CreatedAt;
  h.Note = taskHandleNote(t.TaskID, t.Stream);
  return h;
}

}  // namespace

// ---- wiring -------------------------------------------------------------------

void Manager::SetTaskStore(std::shared_ptr<TaskStore> store) {
  {
    // The two locks are taken one after the other, not nested. Elsewhere mu_ is taken while
    // taskMu_ is held, as when transitionTask calls runIsCurrent, so holding mu_ while waiting for
    // taskMu_ here could deadlock.
    std::unique_lock lk(mu_);
    taskStore_ = std::move(store);
  }
  std::lock_guard lk(taskMu_);
  // The live copies mirror rows of the former store. Left in place, they would be answered by
  // readTaskLocked in preference to whatever the new store holds.
  liveTasks_.clear();
}

// The caller must hold taskMu_. A queued or working task is answered from its live copy and
// anything else from the store. An empty optional means there is no such task, while an error
// means the lookup itself failed.
rt::Result<std::optional<Task>> Manager::readTaskLocked(TaskStore& store, const std::string& caller,
                                                        const std::string& taskID) {
  auto it = liveTasks_.find(taskRunKey(caller, taskID));
  if (it != liveTasks_.end()) return std::optional<Task>(it->second);
  return store.GetTask(caller, taskID);
}

// The caller must hold taskMu_. The store is written first, and the live copy follows only if that
// succeeded, so memory never runs ahead of the store. A task waiting for input also loses its live
// copy, since only queued and working ones are kept.
rt::Error Manager::saveTaskLocked(TaskStore& store, const Task& task) {
  const std::string key = taskRunKey(task.Caller, task.TaskID);
  rt::Error err = store.SaveTask(task);
  if (!err && (task.State == TaskState::kQueued || task.State == TaskState::kWorking)) {
    liveTasks_[key] = task;
  } else {
    liveTasks_.erase(key);  // settled, or the stored row is not known
  }
  return err;
}

IdentityPtr Manager::Identity() const {
  std::shared_lock lk(mu_);
  return identity_;
}

AgentPtr Manager::agentSnapshot() const {
  std::shared_lock lk(mu_);
  return agent_;
}

// Hands out a shared pointer copied under the lock. The caller can then do slow store work without
// holding mu_, and the store stays alive even if SetTaskStore replaces it meanwhile.
std::shared_ptr<TaskStore> Manager::taskStoreSnapshot() const {
  std::shared_lock lk(mu_);
  return taskStore_;
}

std::shared_ptr<LocalInvoker> Manager::localInvokerSnapshot() const {
  std::shared_lock lk(mu_);
  return localInvoker_;
}

// Created on first use under the exclusive lock, so concurrent callers share one instance. The
// webhook addresses are copied from the configuration at that moment.
std::shared_ptr<TaskWebhooks> Manager::taskWebhooks() {
  std::unique_lock lk(mu_);
  if (!webhooks_) {
    // The manager owns webhooks_, so a strong pointer in these callbacks would form a cycle and
    // neither object would ever be freed. Each callback locks the weak pointer and copes with a
    // manager that is gone.
    std::weak_ptr<Manager> weak = weak_from_this();
    TaskWebhooks::Options opts;
    opts.TaskWebhook = config_.TaskWebhook;
    opts.TaskExecutorWebhook = config_.TaskExecutorWebhook;
    opts.identity = [weak]() -> IdentityPtr {
      auto self = weak.lock();
      return self ? self->Identity() : nullptr;
    };
    // A stub that lacks its result or question is completed from its peer
    // before delivery.
    opts.refresh = [weak](const std::string& taskID) -> rt::Result<TaskStub> {
      auto self = weak.lock();
      if (!self) return ErrNotConnected;
      StubRefresh fresh = self->RefreshTaskStub(taskID, 0);
      if (fresh.err) return fresh.err;
      if (!fresh.stub) return codedError(Code::kNotFound, "no task " + rt::JSONString(taskID));
      return *fresh.stub;
    };
    opts.executor = webhookLoop().Executor();
    webhooks_ = std::make_shared<TaskWebhooks>(std::move(opts));
  }
  return webhooks_;
}

// Without an agent the chunk is dropped and the call still reports success, so a missing
// connection does not count as an error of the stream.
rt::Error Manager::publishTaskChunk(const std::string& eventType, const taskChunkEvent& event) {
  AgentPtr agent = agentSnapshot();
  if (!agent) return {};
  return agent->Emit(eventType, json::parse(MarshalTaskChunkEvent(event)));
}

std::vector<TaskChunk> Manager::TaskTail(const std::string& caller, const std::string& taskID,
                                         int64_t n) const {
  return taskStreams_.taskTail(caller, taskID, n);
}

// Returns true once no launched run is left, at once if there is none, and false if the timeout
// passes first. It waits only and cancels nothing, so a caller in a hurry has to cancel the runs
// itself.
bool Manager::WaitTaskRuns(std::chrono::nanoseconds timeout) {
  std::unique_lock lk(runThreadsMu_);
  return runThreadsIdle_.wait_for(lk, timeout, [&] { return runThreads_ == 0; });
}

size_t Manager::RunningTaskThreadsForTest() {
  std::lock_guard lk(runThreadsMu_);
  return runThreads_;
}

// ---- acceptance ---------------------------------------------------------------

rt::Result<TaskHandle> Manager::startAsyncTask(const std::string& caller,
                                               const std::string& callerFingerprint,
                                               const std::optional<Trace>& trace,
                                               const InvokeInput& in, const LocalAgent& target) {
  // Accepts a task in a fixed order: settle the id, look for an existing task, reserve a place,
  // store the row as queued, announce it, then launch. The run reads the row back in beginTaskRun,
  // so it must be stored before the launch.
  std::shared_ptr<TaskStore> store = taskStoreSnapshot();
  // Holds a placeholder error because the place is reserved inside the locked block below but used
  // after it.
  rt::Result<taskRunPool::Slot> slot = rt::NewError("no slot");
  if (!store) {
    return codedError(Code::kInternal,
                      std::string(kNoStoreEdge) + "; it cannot accept async tasks");
  }
  std::string id = rt::Trimmed(in.TaskID);
  if (id.empty()) id = internal::NextNUID();
  // Checked for supplied and generated ids alike, because the id becomes part of the event name
  // and of the key of the run.
  if (rt::Error err = validateTaskID(id)) return codedError(Code::kInvalid, err.Message());
  Task task;
  {
    // The lookup and the save are one step, so two acceptances of the same
    // caller and id at once make one task.
    std::lock_guard lk(taskMu_);
    rt::Result<std::optional<Task>> existing = readTaskLocked(*store, caller, id);
    if (!existing)
      return codedError(Code::kInternal, "task store lookup failed: " + existing.error().Message());
    // A repeat with the same caller and id starts nothing and gets the existing task's handle. Its
    // operation and arguments are ignored even if they differ from the first request.
    if (*existing) return handleOf(**existing);
    const Time now = Now();
    task.TaskID = id;
    task.Caller = caller;
    task.CallerFingerprint = callerFingerprint;
    // reserveTaskRun reads only the caller and its fingerprint, which is why these are set before
    // the other fields. Reserving ahead of the save means a full pool leaves no queued row that
    // nobody would run.
    slot = reserveTaskRun(task);
    if (!slot) return slot.error();  // nothing stored
    task.Agent = target.ID;
    task.Operation = in.Operation;
    task.Arguments = in.Arguments;
    task.State = TaskState::kQueued;
    if (trace) task.TraceID = trace->TraceID;
    task.Stream = in.Stream;
    task.AllowInput = in.AllowInput;
    task.CreatedAt = now;
    task.UpdatedAt = now;
    if (rt::Error err = saveTaskLocked(*store, task)) {
      return codedError(Code::kInternal, "task store write failed: " + err.Message());
    }
  }
  countTask(observability::Usage().mesh_task_created_total);
  publishTaskEvent(task);
  // The stream must be open before the launch, because executeTask looks it up once, before it
  // invokes the agent. Opened later, it could be missed and the run would report no progress.
  if (task.Stream) taskStreams_.startTaskStream(task.Caller, task.TaskID);
  launchTaskRun(in, task, std::move(*slot));
  return handleOf(task);
}

rt::Result<TaskHandle> Manager::rejectAsyncTask(const std::string& caller, const InvokeInput& in,
                                                int code, const std::string& reason) {
  std::shared_ptr<TaskStore> store = taskStoreSnapshot();
  // With no store, or with an unusable id, there is no task to speak of, so the refusal comes back
  // as a plain coded error instead of a handle.
  if (!store) return codedError(code, reason);
  std::string id = rt::Trimmed(in.TaskID);
  if (id.empty()) id = internal::NextNUID();
  if (validateTaskID(id)) return codedError(code, reason);
  // A refusal costs the peer nothing to ask for: it is answered (and told
  // to the caller's stub by the task event), never stored. A task already
  // kept under the id is answered as it stands.
  {
    std::lock_guard lk(taskMu_);
    rt::Result<std::optional<Task>> existing = readTaskLocked(*store, caller, id);
    // A failed lookup counts as not found here: the refusal stands either way, and nothing is
    // written that could clash with an existing row.
    if (existing && *existing) return handleOf(**existing);
  }
  Task task;
  task.TaskID = id;
  task.Caller = caller;
  task.State = TaskState::kRejected;
  task.ErrorCode = std::to_string(code);
  task.ErrorMessage = reason;
  task.CreatedAt = Now();
  task.UpdatedAt = task.CreatedAt;
  publishTaskEvent(task);
  TaskHandle h = handleOf(task);
  h.Note = "rejected (" + task.ErrorCode + "): " + reason + "; a rejected task is not kept";
  return h;
}

// ---- runs -----------------------------------------------------------------------

Duration Manager::taskRunTimeout(const InvokeInput& in) const {
  // The limit passed on is the configured maximum if it is positive, otherwise 30 minutes.
  return in.TimeoutWithin(config_.TaskMaxRuntime > Duration::zero() ? config_.TaskMaxRuntime
                                                                    : kDefaultTaskMaxRuntime);
}

// Called with taskMu_ held and before the task's row is changed, so a refusal leaves the stored
// state as it was. The slot it returns must be handed to launchTaskRun.
rt::Result<taskRunPool::Slot> Manager::reserveTaskRun(const Task& task) {
  // A verified caller's places are its key's, apart from anyone who only claims its id.
  // Callers met for the first time share one group of places.
  bool newKey = false;
  // If no agent is available or verification is off, newKey stays false, and the caller is not
  // counted in the group of first-time callers.
  if (rt::Result<AgentPtr> agent = requireAgent();
      agent && (*agent)->config().VerifyMode != "off") {
    newKey = !(*agent)->guard().trust().established(task.Caller, task.CallerFingerprint);
  }
  std::optional<taskRunPool::Slot> slot = runPool_.reserve(
      task.CallerFingerprint.empty() ? "caller " + task.Caller : "key " + task.CallerFingerprint,
      newKey);
  if (!slot) {
    observability::Usage().mesh_invoke_denied_total.fetch_add(1, std::memory_order_relaxed);
    return codedError(Code::kTimeout, "too many tasks are running here (at most " +
                                          std::to_string(kMaxTaskRuns) + ", " +
                                          std::to_string(kMaxTaskRunsPerCaller) + " per caller, " +
                                          std::to_string(kMaxTaskRunsNewKeys) +
                                          " for all callers met for the first time); retry later");
  }
  return std::move(*slot);
}

// Registers the run under a fresh number, counts it, then gives its body to the pool. The
// InvokeInput feeds only the time budget, while what is executed comes from the task. That is why
// retry and resume can pass an empty one.
void Manager::launchTaskRun(const InvokeInput& in, const Task& task, taskRunPool::Slot slot,
                            bool resumes) {
  rt::ContextPtr ctx = rt::WithTimeout(
      rt::Background(), std::chrono::duration_cast<rt::Clock::duration>(taskRunTimeout(in)));
  const std::string key = taskRunKey(task.Caller, task.TaskID);
  uint64_t run = 0;
  {
    std::unique_lock lk(mu_);
    // Replacing the entry makes any earlier run of the task stale. If run 4 was canceled and the
    // retry is run 5, a late result of run 4 finds id 5 registered and is discarded. Zero is kept
    // out of use because transitionTask and finishTask read it as "do not check the run".
    run = ++lastRunID_;
    taskRuns_[key] = taskRun{run, ctx};
  }
  {
    std::lock_guard lk(runThreadsMu_);
    // Counted before the body is handed over. If the new thread did the counting, WaitTaskRuns
    // could see zero while a run was about to start.
    ++runThreads_;
  }
  // The strong pointer keeps the manager alive until the run has ended, so executeTask can use its
  // members freely.
  auto body = [self = shared_from_this(), ctx, task, run, resumes]() mutable {
    // Copied first because task is moved into executeTask, and the catch block still needs the id
    // for its log entry.
    const std::string id = task.TaskID;
    // An exception that left the body here would skip the decrement below, and WaitTaskRuns would
    // then wait in vain for the count to reach zero.
    try {
      self->executeTask(ctx, std::move(task), run, resumes);
    } catch (const std::exception& e) {
      observability::Error("task run failed", {{"task", id}, {"error", e.what()}});
    }
    std::lock_guard lk(self->runThreadsMu_);
    if (--self->runThreads_ == 0) self->runThreadsIdle_.notify_all();
  };
  if (!runPool_.run(std::move(slot), std::move(body))) {
    // No thread for the run: it ends before it began.
    endTaskRun(key, run);
    ctx->Cancel();
    {
      std::lock_guard lk(runThreadsMu_);
      if (--runThreads_ == 0) runThreadsIdle_.notify_all();
    }
    // The run number is 0 because the registration has just been removed and a check against it
    // would refuse the change. The sweep flag lets a task that is still queued go straight to
    // failed.
    finishTask(TaskState::kFailed, std::to_string(Code::kInternal),
               "the task's run could not be started: no thread", task, std::nullopt, 0,
               /*sweep=*/true);
  }
}

// Takes mu_ itself, so it must not be called with that lock held. Callers may hold taskMu_, which
// comes first in the lock order.
bool Manager::runIsCurrent(const std::string& key, uint64_t run) const {
  std::shared_lock lk(mu_);
  auto it = taskRuns_.find(key);
  return it != taskRuns_.end() && it->second.id == run;
}

void Manager::endTaskRun(const std::string& key, uint64_t run) {
  std::unique_lock lk(mu_);
  // A later run of the same task (a retry or a resume launched while this
  // one was ending) keeps its registration.
  auto it = taskRuns_.find(key);
  if (it != taskRuns_.end() && it->second.id == run) taskRuns_.erase(it);
}

// Runs on the task's own thread: marks the task working, builds the request from the stored
// fields, invokes the agent, and turns the outcome into completed, failed or paused. Each change
// of state carries the run number, so a run that has been replaced changes nothing.
void Manager::executeTask(rt::ContextPtr ctx, Task task, uint64_t run, bool resumes) {
  const std::string key = taskRunKey(task.Caller, task.TaskID);
  // The destructor does the cleanup on every return and also when an exception passes through. It
  // holds references, so key and ctx have to outlive it, which they do because they are declared
  // earlier.
  struct runEnd {
    Manager* m;
    const std::string& key;
    uint64_t run;
    const rt::ContextPtr& ctx;
    ~runEnd() {
      m->endTaskRun(key, run);
      ctx->Cancel();  // releases the deadline; nothing watches it any more
    }
  } end{this, key, run, ctx};

  // Nothing is recorded on refusal: the task may have been canceled or taken over by a later run
  // since the launch, and its state is then no longer this run's to set.
  if (!beginTaskRun(task, run)) return;
  if (ctx->Done()) {
    finishTask(TaskState::kFailed, "deadline",
               "the task's runtime budget expired before the run started", task, std::nullopt, run);
    return;
  }
  std::shared_ptr<LocalInvoker> invoker = localInvokerSnapshot();
  if (!invoker) {
    finishTask(TaskState::kFailed, "no-invoker",
               "no local agent invoker is configured on this edge", task, std::nullopt, run);
    return;
  }
  LocalInvokeRequest req;
  req.AgentID = task.Agent;
  req.TaskID = task.TaskID;
  req.Caller = task.Caller;
  req.CallerFingerprint = task.CallerFingerprint;
  req.Operation = task.Operation;
  // Empty text is not valid JSON, so missing arguments are sent as the literal null.
  req.Arguments = task.Arguments.empty() ? "null" : task.Arguments;
  req.Timeout =
      config_.TaskMaxRuntime > Duration::zero() ? config_.TaskMaxRuntime : kDefaultTaskMaxRuntime;
  req.AllowInput = task.AllowInput;
  req.ConversationID = task.Conversation;
  // A retry may carry a conversation id from an earlier pause, but only a resume that has one is
  // marked as continuing it.
  req.ContinuesTaskConversation = resumes && !task.Conversation.empty();
  if (std::shared_ptr<taskChunkStream> stream =
          taskStreams_.taskStreamFor(task.Caller, task.TaskID)) {
    req.Progress = taskStreams_.streamTaskProgress(task.Caller, task.TaskID, std::move(stream));
  }

  rt::Result<LocalInvokeResult> r = invoker->InvokeLocalAgent(ctx, req);

  // Looked at before the result, so an answer that arrives after the deadline still counts as a
  // timeout. A canceled run gets here too, but cancelTask has already stored the final state and
  // removed the registration, so finishTask leaves the task canceled.
  if (ctx->Done()) {
    finishTask(TaskState::kFailed, "timeout", "the task's runtime budget expired", task,
               std::nullopt, run);
    return;
  }
  if (!r) {
    // A mesh code inside the error is kept as the task's error code with its short phrase. Other
    // errors become internal ones with their full message.
    if (auto coded = codedErrorParts(r.error())) {
      finishTask(TaskState::kFailed, std::to_string(coded->first), coded->second, task,
                 std::nullopt, run);
    } else {
      finishTask(TaskState::kFailed, std::to_string(Code::kInternal), r.error().Message(), task,
                 std::nullopt, run);
    }
    return;
  }
  if (r->OK) {
    // Checked before the result is stored or searched for a question, so that later readers of the
    // task do not meet deeper nesting than they accept.
    if (!rt::JsonDepthWithin(r->Result)) {
      finishTask(TaskState::kFailed, std::to_string(Code::kInvalid),
                 "the agent answered with a result nested deeper than " +
                     std::to_string(rt::kMaxJsonDepth) + " levels",
                 task, std::nullopt, run);
      return;
    }
    // A question counts as a pause only if the requester agreed to be asked. Otherwise the same
    // text is stored as the ordinary result and the task completes.
    if (task.AllowInput) {
      auto [question, found] = extractTaskInputRequest(taskResultText(r->Result));
      if (found) {
        pauseTask(r->ConversationID, question, task, run);
        return;
      }
    }
    finishTask(TaskState::kCompleted, "", "", task, r->Result, run);
    return;
  }
  finishTask(TaskState::kFailed, r->ErrorCode, rt::Trimmed(r->ErrorMessage), task, std::nullopt,
             run);
}

// True means the run may go on. A first run or a retry moves the task from queued to working. If
// that move is refused, the run may still proceed when the task is already working and this run is
// the registered one, as after ResolveTaskInput.
bool Manager::beginTaskRun(const Task& task, uint64_t run) {
  if (!transitionTask(task.Caller, task.TaskID, TaskState::kWorking, {}, run)) return true;
  // A resume leaves the task "working" for the run it launches.
  std::shared_ptr<TaskStore> store = taskStoreSnapshot();
  if (!store) return false;
  std::lock_guard lk(taskMu_);
  rt::Result<std::optional<Task>> got = readTaskLocked(*store, task.Caller, task.TaskID);
  return got && *got && (*got)->State == TaskState::kWorking &&
         runIsCurrent(taskRunKey(task.Caller, task.TaskID), run);
}

void Manager::pauseTask(const std::string& conversationID, const std::string& question,
                        const Task& task, uint64_t run) {
  rt::Error err = transitionTask(
      task.Caller, task.TaskID, TaskState::kInputRequired,
      [&](Task& t) {
        // The conversation is set at the first pause only, so later pauses of the same task keep
        // the id under which it began.
        if (t.Conversation.empty()) t.Conversation = rt::Trimmed(conversationID);
        t.PendingInput = question;
      },
      run);
  if (err) {
    observability::Warn("a finished task asked for input",
                        {{"task", task.TaskID}, {"state_error", err}});
    return;
  }
  countTask(observability::Usage().mesh_task_input_required_total);
  if (config_.TaskExecutorWebhook.empty()) return;
  std::shared_ptr<TaskStore> store = taskStoreSnapshot();
  if (!store) return;
  // Read again because the task parameter is the copy from the launch and lacks the question. The
  // row just saved has it, and the store is asked directly since a paused task has no live copy.
  rt::Result<std::optional<Task>> stored = store->GetTask(task.Caller, task.TaskID);
  if (stored && *stored)
    taskWebhooks()->notifyTaskInputRequired(**stored, config_.TaskExecutorWebhook);
}

// Reads, checks, changes and saves the task as one step under taskMu_. The change callback runs
// after the new state is set and must not take taskMu_ again. If the save fails, the error is
// returned and no event goes out.
rt::Error Manager::transitionTask(const std::string& caller, const std::string& taskID,
                                  std::string_view to, const std::function<void(Task&)>& change,
                                  uint64_t run) {
  std::shared_ptr<TaskStore> store = taskStoreSnapshot();
  if (!store) return ErrNoTaskStore;
  std::lock_guard lk(taskMu_);
  rt::Result<std::optional<Task>> got = readTaskLocked(*store, caller, taskID);
  if (!got || !*got)
    return rt::WithCause(ErrNoTaskForCaller.Message() + ": " + rt::JSONString(taskID),
                         ErrNoTaskForCaller);
  Task t = std::move(**got);
  if (!canTransition(t.State, to)) return ErrTaskTransition;
  // A run that was canceled (and maybe retried since) no longer moves the task.
  if (run != 0 && !runIsCurrent(taskRunKey(caller, taskID), run)) return ErrTaskTransition;
  t.State = std::string(to);
  t.UpdatedAt = Now();
  if (change) change(t);
  if (rt::Error err = saveTaskLocked(*store, t)) return err;
  // Published with taskMu_ still held, so no later save of this task can overtake the event.
  publishTaskEvent(t);
  return {};
}

// Records a final outcome, then counts it, announces it and closes the stream, in that order and
// only if the row was saved. With run 0 the check against the registered run is skipped.
void Manager::finishTask(std::string_view to, const std::string& code, const std::string& message,
                         const Task& task, const std::optional<std::string>& result, uint64_t run,
                         bool sweep) {
  std::shared_ptr<TaskStore> store = taskStoreSnapshot();
  if (!store) return;
  Task t;
  {
    std::lock_guard lk(taskMu_);
    rt::Result<std::optional<Task>> got = readTaskLocked(*store, task.Caller, task.TaskID);
    if (!got || !*got) {
      observability::Warn("task vanished before it could be finished", {{"task", task.TaskID}});
      return;
    }
    // Works on the current row, not on the caller's copy, which may date from the launch and would
    // overwrite later changes such as the conversation id.
    t = std::move(**got);
    // The sweep flag admits a queued task whatever canTransition says, for tasks that end without
    // ever having been working.
    const bool allowed = canTransition(t.State, to) || (sweep && t.State == TaskState::kQueued);
    if (!allowed) return;
    if (run != 0 && !runIsCurrent(taskRunKey(task.Caller, task.TaskID), run)) return;
    t.State = std::string(to);
    t.UpdatedAt = Now();
    t.ErrorCode = code;
    t.ErrorMessage = message;
    if (result) t.Result = *result;
    if (rt::Error err = saveTaskLocked(*store, t)) {
      observability::Warn("could not persist a finished task",
                          {{"task", task.TaskID}, {"error", err}});
      return;
    }
  }
  if (to == TaskState::kFailed) countTask(observability::Usage().mesh_task_failed_total);
  if (to == TaskState::kCompleted) countTask(observability::Usage().mesh_task_completed_total);
  publishTaskEvent(t);
  // Closed on failure too, with empty text, so that the stream does not stay open after the task
  // has ended.
  taskStreams_.closeTaskStream(t.Caller, t.TaskID,
                               to == TaskState::kCompleted ? taskResultText(t.Result) : "");
}

// Failure to publish is only logged and never undoes a change of state: watchers may miss an
// event, but task.get still reads the stored task.
void Manager::publishTaskEvent(const Task& task) {
  AgentPtr agent = agentSnapshot();
  if (!agent) return;
  taskEvent ev{task.TaskID,    task.Caller,    task.State,
               task.UpdatedAt, task.ErrorCode, task.ErrorMessage};
  if (rt::Error err = agent->Emit("task." + task.TaskID, json::parse(MarshalTaskEvent(ev)))) {
    observability::Warn("could not publish a task state event",
                        {{"task", task.TaskID}, {"error", err}});
  }
}

// ---- cancel, retry, resume ----------------------------------------------------

rt::Result<Task> Manager::cancelTask(const std::string& caller, const std::string& taskID) {
  std::shared_ptr<TaskStore> store = taskStoreSnapshot();
  if (!store) return codedError(Code::kInternal, std::string(kNoStoreEdge));
  Task t;
  {
    std::lock_guard lk(taskMu_);
    rt::Result<std::optional<Task>> got = readTaskLocked(*store, caller, taskID);
    if (!got || !*got) return noTaskForCaller(taskID);
    t = std::move(**got);
    // Canceling a finished task is not an error: it comes back as it stands, with no new event and
    // no count, so a repeated cancel is harmless.
    if (isTerminalState(t.State)) return t;
    t.State = TaskState::kCanceled;
    t.UpdatedAt = Now();
    if (rt::Error err = saveTaskLocked(*store, t)) {
      return codedError(Code::kInternal, "task store write failed: " + err.Message());
    }
  }
  rt::ContextPtr running;
  {
    std::unique_lock lk(mu_);
    auto it = taskRuns_.find(taskRunKey(caller, taskID));
    if (it != taskRuns_.end()) {
      // Taken out under the lock but canceled after it is released, so whatever the cancellation
      // wakes does not run under mu_. By then the registration is gone and the waking run can no
      // longer change the task.
      running = std::move(it->second.ctx);
      taskRuns_.erase(it);
    }
  }
  if (running) running->Cancel();
  countTask(observability::Usage().mesh_task_canceled_total);
  publishTaskEvent(t);
  return t;
}

rt::Result<Task> Manager::CancelLocalTask(const std::string& caller, const std::string& taskID) {
  return cancelTask(caller, taskID);
}

// Puts a failed or canceled task back to queued under its old id and launches a new run with the
// stored agent, operation and arguments. Completed tasks and those still in progress are refused.
rt::Result<Task> Manager::RetryTask(const std::string& caller, const std::string& taskID) {
  std::shared_ptr<TaskStore> store = taskStoreSnapshot();
  if (!store) return codedError(Code::kInternal, std::string(kNoStoreEdge));
  rt::Result<taskRunPool::Slot> slot = rt::NewError("no slot");
  Task t;
  {
    std::lock_guard lk(taskMu_);
    rt::Result<std::optional<Task>> got = readTaskLocked(*store, caller, taskID);
    if (!got || !*got) return noTaskForCaller(taskID);
    t = std::move(**got);
    if (t.State != TaskState::kFailed && t.State != TaskState::kCanceled) {
      return codedError(Code::kForbidden, "only failed or canceled tasks can be retried; " +
                                              taskID + " is " + t.State);
    }
    // Reserved before the old outcome is cleared, so when no place is free the task keeps its
    // error and can be retried later.
    slot = reserveTaskRun(t);
    if (!slot) return slot.error();
    t.State = TaskState::kQueued;
    t.Result.clear();
    t.ErrorCode.clear();
    t.ErrorMessage.clear();
    t.UpdatedAt = Now();
    if (rt::Error err = saveTaskLocked(*store, t)) {
      return codedError(Code::kInternal, "task store write failed: " + err.Message());
    }
  }
  observability::Info(
      "task retried",
      {{"task", t.TaskID}, {"caller", t.Caller}, {"agent", t.Agent}, {"operation", t.Operation}});
  launchTaskRun(InvokeInput{}, t, std::move(*slot));
  return t;
}

// Turns the JSON answer into the text of the next prompt. A JSON string loses its quotes, so "yes"
// in quotes becomes the bare word, while {"b":1,"a":2} becomes the introductory line followed by
// {"a":2,"b":1}. Blank input and null are refused.
rt::Result<std::string> taskAnswerText(std::string_view answer) {
  const std::string_view raw = rt::TrimSpace(answer);
  if (raw.empty() || raw == "null")
    return codedError(Code::kInvalid, "task input requires a non-empty answer");
  // The depth is limited before parsing because dump, used further down, recurses once per level
  // of nesting.
  if (!rt::JsonDepthWithin(raw)) {
    return codedError(Code::kInvalid, "task input is not valid JSON: it nests deeper than " +
                                          std::to_string(rt::kMaxJsonDepth) + " levels");
  }
  json value;
  try {
    value = json::parse(raw);
  } catch (const std::exception& e) {
    return codedError(Code::kInvalid, std::string("task input is not valid JSON: ") + e.what());
  }
  if (value.is_string()) return value.get<std::string>();
  try {
    // nlohmann's json keeps object members in key order.
    return "The requester answered with the following JSON:\n" + value.dump();
  } catch (const std::exception& e) {
    return codedError(Code::kInvalid, std::string("task input is not encodable: ") + e.what());
  }
}

// Stores the requester's answer as the new arguments of a paused task and launches a run that
// continues its conversation. The check of the state and the save share one hold of taskMu_, so of
// two answers sent at once only one is accepted for a given question.
rt::Result<Task> Manager::ResolveTaskInput(const std::string& caller, const std::string& taskID,
                                           std::string_view answer) {
  std::shared_ptr<TaskStore> store = taskStoreSnapshot();
  if (!store) return codedError(Code::kInternal, std::string(kNoStoreGateway));
  rt::Result<std::string> text = taskAnswerText(answer);
  if (!text) return text.error();
  // A second check is needed because a quoted blank string is valid, non-empty JSON and passes the
  // first one, yet unwraps to blank text.
  if (rt::TrimSpace(*text).empty())
    return codedError(Code::kInvalid, "task input requires a non-empty answer");
  rt::Result<taskRunPool::Slot> slot = rt::NewError("no slot");
  Task t;
  {
    std::lock_guard lk(taskMu_);
    rt::Result<std::optional<Task>> got = readTaskLocked(*store, caller, taskID);
    if (!got)
      return codedError(Code::kInternal,
                        "task input could not be recorded: " + got.error().Message());
    if (!*got) return noTaskForCaller(taskID);
    t = std::move(**got);
    if (t.State != TaskState::kInputRequired) {
      return codedError(Code::kForbidden,
                        "task " + rt::JSONString(taskID) + " is not waiting for input");
    }
    slot = reserveTaskRun(t);
    if (!slot) return slot.error();
    // Set to working directly instead of queued. beginTaskRun expects this and lets the resumed
    // run in by its second test.
    t.State = TaskState::kWorking;
    t.UpdatedAt = Now();
    // The answer takes the place of the earlier arguments: "yes" is stored as {"prompt":"yes"}.
    // The earlier exchange is reached through the conversation id, which stays on the task.
    t.Arguments = ojson{{"prompt", *text}}.dump();
    t.PendingInput.clear();
    if (rt::Error err = saveTaskLocked(*store, t)) {
      return codedError(Code::kInternal, "task input could not be recorded: " + err.Message());
    }
    publishTaskEvent(t);
  }
  if (!config_.TaskExecutorWebhook.empty()) {
    // Done before the launch, because the resumed run may pause again and notify the same webhook
    // about the same task.
    taskWebhooks()->clearWebhookFired(t.TaskID, config_.TaskExecutorWebhook, TaskWebhooks::kInput);
  }
  launchTaskRun(InvokeInput{}, t, std::move(*slot), /*resumes=*/true);
  observability::Info("task resumed with caller input",
                      {{"task", t.TaskID}, {"caller", t.Caller}, {"agent", t.Agent}});
  return t;
}

// ---- the HTTP API's reads and the start-up sweep ------------------------------

rt::Result<std::vector<Task>> Manager::ExecutorTasks(const TaskFilter& filter) {
  std::shared_ptr<TaskStore> store = taskStoreSnapshot();
  if (!store) return codedError(Code::kInternal, std::string(kNoStoreGateway));
  return store->ListTasks(filter);
}

rt::Result<std::optional<Task>> Manager::ExecutorTask(const std::string& caller,
                                                      const std::string& taskID) {
  std::shared_ptr<TaskStore> store = taskStoreSnapshot();
  if (!store) return codedError(Code::kInternal, std::string(kNoStoreGateway));
  // Reads the store without taskMu_ and so sees the last saved row. An unknown task is an empty
  // optional here, not an error as in ownedTask.
  return store->GetTask(caller, taskID);
}

// Prunes old tasks, then fails those left queued or working by an earlier process. It passes run 0
// and so does not spare a task that is running in this process, which means it has to finish
// before new tasks are accepted.
void Manager::SweepTasks() {
  std::shared_ptr<TaskStore> store = taskStoreSnapshot();
  if (!store) return;
  const Duration retention =
      config_.TaskRetention > Duration::zero() ? config_.TaskRetention : kDefaultTaskRetention;
  rt::Result<int64_t> pruned = store->PruneTasks(Now() - retention);
  if (!pruned) {
    observability::Warn("could not prune old tasks", {{"error", pruned.error()}});
  } else if (*pruned > 0) {
    observability::Info("pruned old mesh tasks", {{"count", *pruned}});
  }
  // The queued and working tasks themselves, page by page, whatever else
  // the table holds.
  TaskFilter open;
  open.States = {std::string(TaskState::kQueued), std::string(TaskState::kWorking)};
  open.Limit = kSweepLimit;
  for (;;) {
    rt::Result<std::vector<Task>> tasks = store->ListTasks(open);
    if (!tasks) {
      observability::Warn("could not list tasks for the startup sweep", {{"error", tasks.error()}});
      return;
    }
    for (const Task& t : *tasks) {
      // Repeats the filter's condition, so a row in any other state is left alone even if the
      // store returned it.
      if (t.State != TaskState::kQueued && t.State != TaskState::kWorking) continue;
      finishTask(TaskState::kFailed, "edge-restarted", std::string(kRestartedMessage), t,
                 std::nullopt, 0, true);
    }
    // With 2300 open tasks the pages hold 1000, 1000 and 300, and the third ends the loop. This
    // also guards the back() calls below, which would be undefined on an empty page.
    if (tasks->size() < static_cast<size_t>(kSweepLimit)) return;
    // The next page starts from the last row seen, not from an offset: rows finished above drop
    // out of the filter, and an offset would then skip others. The id is needed as well because
    // several tasks may share a creation time.
    open.Before = tasks->back().CreatedAt;
    open.BeforeTaskID = tasks->back().TaskID;
  }
}

// ---- the task skills ----------------------------------------------------------

rt::Result<taskSkillInput> taskInputFrom(const json& input) {
  if (input.is_null())
    return codedError(Code::kInvalid, "the task skills require an input object with a task_id");
  taskSkillInput out;
  // The field checks throw so that each type mismatch, like any error raised by the JSON library,
  // leaves through the one catch below with the same prefix.
  try {
    if (!input.is_object()) {
      throw std::runtime_error("input is a JSON " + std::string(input.type_name()) +
                               ", not an object");
    }
    if (auto it = input.find("task_id"); it != input.end() && !it->is_null()) {
      if (!it->is_string()) throw std::runtime_error("field task_id must be a string");
      out.TaskID = it->get<std::string>();
    }
    if (auto it = input.find("tail"); it != input.end() && !it->is_null()) {
      // A number written as 5.0 is refused, since the JSON library reads it as a float.
      if (!it->is_number_integer()) throw std::runtime_error("field tail must be an integer");
      out.Tail = it->get<int64_t>();
    }
    // Kept as JSON text for taskAnswerText to parse later. An explicit null becomes the word null,
    // which is refused there as an empty answer.
    if (auto it = input.find("input"); it != input.end()) out.Input = it->dump();
  } catch (const std::exception& e) {
    return codedError(Code::kInvalid, std::string("task input is malformed: ") + e.what());
  }
  out.TaskID = rt::Trimmed(out.TaskID);
  if (out.TaskID.empty()) return codedError(Code::kInvalid, "a task_id is required");
  if (out.Tail < 0 || out.Tail > kMaxTail) out.Tail = 0;
  return out;
}

namespace {

// A task is served only to the signed caller that created it: the sender
// must be verified, and a task accepted from a vouched-for key answers only
// to that key.
rt::Error requireVerifiedTaskCaller(const RequestMeta& meta) {
  if (meta.Verified) return {};
  return codedError(Code::kForbidden,
                    "caller " + rt::JSONString(meta.From) +
                        " did not present a verified identity, and this edge serves a task only "
                        "to the signed caller that created it");
}

}  // namespace

// Finds a task by the sender's id and then compares keys. A task stored with a fingerprint answers
// only to that fingerprint, while one stored without answers to any verified sender with the same
// id.
rt::Result<Task> Manager::ownedTask(const RequestMeta& meta, const std::string& taskID) {
  if (rt::Error err = requireVerifiedTaskCaller(meta)) return err;
  std::shared_ptr<TaskStore> store = taskStoreSnapshot();
  if (!store) return codedError(Code::kInternal, std::string(kNoStoreEdge));
  rt::Result<std::optional<Task>> got = store->GetTask(meta.From, taskID);
  if (!got)
    return codedError(Code::kInternal, "task store lookup failed: " + got.error().Message());
  if (!*got) return noTaskForCaller(taskID);
  if (!(*got)->CallerFingerprint.empty() && (*got)->CallerFingerprint != meta.CallerFingerprint) {
    return noTaskForCaller(taskID);
  }
  return std::move(**got);
}

rt::Result<ojson> Manager::skillTaskGet(const json& input, const RequestMeta& meta) {
  rt::Result<taskSkillInput> in = taskInputFrom(input);
  if (!in) return in.error();
  rt::Result<Task> t = ownedTask(meta, in->TaskID);
  if (!t) return t.error();
  if (in->Tail == 0) return taskJSON(*t);
  TaskWithChunks withChunks{*t, taskStreams_.taskTail(t->Caller, t->TaskID, in->Tail)};
  return ojson::parse(MarshalTaskWithChunks(withChunks));
}

// Shared path of cancel, retry and input: parse, check ownership, act, then return the changed
// task. The row read for the check is discarded, because the operation reads the task again under
// taskMu_ and judges its state there.
rt::Result<ojson> Manager::actOnOwnedTask(
    const json& input, const RequestMeta& meta,
    const std::function<rt::Result<Task>(const taskSkillInput&)>& op) {
  rt::Result<taskSkillInput> in = taskInputFrom(input);
  if (!in) return in.error();
  if (rt::Result<Task> owned = ownedTask(meta, in->TaskID); !owned) return owned.error();
  rt::Result<Task> t = op(*in);
  if (!t) return t.error();
  return taskJSON(*t);
}

rt::Result<ojson> Manager::skillTaskCancel(const json& input, const RequestMeta& meta) {
  return actOnOwnedTask(input, meta,
                        [&](const taskSkillInput& in) { return cancelTask(meta.From, in.TaskID); });
}

rt::Result<ojson> Manager::skillTaskRetry(const json& input, const RequestMeta& meta) {
  return actOnOwnedTask(input, meta,
                        [&](const taskSkillInput& in) { return RetryTask(meta.From, in.TaskID); });
}

rt::Result<ojson> Manager::skillTaskInput(const json& input, const RequestMeta& meta) {
  return actOnOwnedTask(input, meta, [&](const taskSkillInput& in) {
    return ResolveTaskInput(meta.From, in.TaskID, in.Input);
  });
}

std::map<std::string, Handler> Manager::taskSkillHandlers() {
  using member = rt::Result<ojson> (Manager::*)(const json&, const RequestMeta&);
  const std::pair<const char*, member> skills[] = {
      {"task.get", &Manager::skillTaskGet},
      {"task.cancel", &Manager::skillTaskCancel},
      {"task.retry", &Manager::skillTaskRetry},
      {"task.input", &Manager::skillTaskInput},
  };
  // The handlers may outlive the manager, so they hold it weakly. Each call locks the pointer for
  // its own duration, which keeps the manager alive until the skill returns, and answers
  // ErrNotConnected once it is gone.
  std::weak_ptr<Manager> weak = weak_from_this();
  std::map<std::string, Handler> handlers;
  for (const auto& skill : skills) {
    // A plain copy: clang 14 cannot capture a structured binding.
    member fn = skill.second;
    handlers[skill.first] = [weak, fn](rt::ContextPtr, const json& input,
                                       const RequestMeta& meta) -> rt::Result<ojson> {
      auto self = weak.lock();
      if (!self) return ErrNotConnected;
      return ((*self).*fn)(input, meta);
    };
  }
  return handlers;
}

}  // namespace bellwick::mesh
