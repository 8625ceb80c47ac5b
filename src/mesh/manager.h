// The mesh manager: the one way into the mesh for start-up, the mesh HTTP
// API and the mesh's own skills. It validates the settings, loads or mints
// the identity, builds and starts one Agent per start with the built-in,
// invoke and skill-proxy skills, restores and persists trust pins,
// reputation and approvals, and is then a facade: status, health,
// registration, discovery, dispatch behind the approval gate with
// reputation, events, approvals, trust and the mailbox.
//
//   auto m = mesh::NewManager(cfg);
//   m->SetLocalAgentsProvider(provider);
//   m->SetLocalInvoker(invoker);
//   m->SetStateStore(store);
//   if (rt::Error err = m->Start(rt::Background())) log(err);   // the gateway runs on
//   mesh::DispatchResult r = m->Dispatch("acme/b", "ping", nullptr, 0s);
//   m->Stop();
//
// With a task store installed (SetTaskStore) the manager is also the task
// executor: an asynchronous "invoke" becomes a stored Task run on a thread of
// its own through the LocalInvoker, peers follow it with the task skills, and
// the HTTP API reaches it through ExecutorTasks, ExecutorTask,
// CancelLocalTask, RetryTask, ResolveTaskInput and TaskTail (executor.cpp;
// its state machine is described in executor.md).
//
// It is also the caller of tasks on peers (task_stubs.cpp): CreateRemoteTask
// keeps a TaskStub, the peers' signed task events move it (an event from a
// sender the guard did not verify moves nothing), and RefreshTaskStub,
// SubmitTaskInput and CancelTaskByStub reach the peer's task skills.
//
//   rt::Result<mesh::TaskStub> s = m->CreateRemoteTask("acme/b", "", input, "", false, false, "",
//   0s); mesh::Manager::StubRefresh r = m->RefreshTaskStub(s->TaskID, 0);   // asks "task.get"
//
// Locks: `mu_` guards the fields below it; no call into the Agent, the
// Governor, the reputation store or a store is made while it is held.
// `taskMu_` serialises every read-modify-write of a task record and is held
// across store calls; it may be held while `mu_` is taken for reading, never
// the other way round.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mesh/agent.h"
#include "mesh/config.h"
#include "mesh/governance.h"
#include "mesh/identity.h"
#include "mesh/local_agents.h"
#include "mesh/mesh_time.h"
#include "mesh/state_store.h"
#include "mesh/task.h"
#include "mesh/task_events.h"
#include "mesh/task_runs.h"
#include "mesh/task_store.h"
#include "mesh/task_stream.h"
#include "mesh/task_webhook.h"
#include "rt/context.h"
#include "rt/error.h"

namespace bellwick::mesh {

struct Subscription {
  std::string Subject;
  Time CreatedAt{};
  int64_t Received = 0;
};
nlohmann::ordered_json ToJSON(const Subscription& s);

struct EventRecord {
  std::string Subject;
  EventPayload Event;
  Time At{};
};
nlohmann::ordered_json ToJSON(const EventRecord& e);

// The event history keeps the last 200 events and at most kEventHistoryBytes
// of their data text; an event whose data text is over kMaxEventDataBytes is
// refused (not recorded, not emitted). At most kMaxEventSubscriptions
// subjects are subscribed at once (each costs a delivery thread); one more
// is refused with ErrTooManySubscriptions.
inline constexpr size_t kEventHistory = 200;
inline constexpr size_t kEventHistoryBytes = 4 << 20;
inline constexpr size_t kMaxEventDataBytes = 64 << 10;
inline constexpr size_t kMaxEventSubscriptions = 64;
inline const rt::Error ErrTooManySubscriptions = rt::NewError("too many mesh event subscriptions");
inline const rt::Error ErrEventTooLarge = rt::NewError("mesh event data is too large");

// How often the stubs not yet final are refreshed from their peers.
inline constexpr std::chrono::seconds kOpenStubRefreshEvery{60};

// How long Stop waits for a task stub sweep under way to end (it ends at
// its cancelled context; the bound only keeps a stuck peer call from
// holding the stop).
inline constexpr std::chrono::seconds kStopWait{10};

// The errors of transitionTask, told apart by identity.
inline const rt::Error ErrNoTaskStore = rt::NewError("no task store");
inline const rt::Error ErrNoTaskForCaller = rt::NewError("no task for this caller");
inline const rt::Error ErrTaskTransition = rt::NewError("task state transition is not allowed");

struct InvokeInput;
struct taskSkillInput;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  explicit Manager(Config config);
  // Ends the open stubs' timer when the manager goes without a Stop.
  ~Manager();

  void SetLocalAgentsProvider(LocalAgentProvider provider);
  void SetLocalInvoker(std::shared_ptr<LocalInvoker> invoker);
  void SetStateStore(std::shared_ptr<StateStore> store);
  // Tasks and task stubs; the task skills are served only when it is
  // installed before Start.
  void SetTaskStore(std::shared_ptr<TaskStore> store);

  rt::Error Start(rt::ContextPtr ctx);
  void Stop();

  Config config() const { return config_; }
  nlohmann::ordered_json Status();
  nlohmann::ordered_json Health();
  rt::Result<mesh::Manifest> Register();
  rt::Result<std::vector<mesh::Manifest>> Discover(rt::ContextPtr ctx,
                                                   const std::vector<std::string>& capabilities,
                                                   const std::vector<std::string>& skillIDs,
                                                   const std::string& availability);
  DispatchResult Dispatch(const std::string& target, const std::string& skill,
                          const nlohmann::json& input, std::chrono::nanoseconds timeout);
  rt::Error Emit(const std::string& eventType, const nlohmann::json& data);
  rt::Result<mesh::Subscription> Subscribe(rt::ContextPtr ctx, const std::string& subject);
  std::vector<EventRecord> Events() const;
  // The bytes the event history holds (subjects, types and data texts).
  size_t eventHistoryBytes() const;
  std::vector<mesh::Reputation> Reputation();
  std::vector<PeerPin> TrustPeers() const;
  rt::Result<uint64_t> SendMailbox(const std::string& target, const std::string& skill,
                                   const nlohmann::json& input, const std::string& taskID);
  std::vector<LocalAgent> LocalAgents() const;

  // The identity of the last successful Start; none before.
  IdentityPtr Identity() const;

  // The executor's entry points for the HTTP API. Without a task store each
  // answers 5001 "this gateway has no task store configured".
  rt::Result<std::vector<Task>> ExecutorTasks(const TaskFilter& filter);
  // The task of that caller and id; none when there is no such task.
  rt::Result<std::optional<Task>> ExecutorTask(const std::string& caller,
                                               const std::string& taskID);
  rt::Result<Task> CancelLocalTask(const std::string& caller, const std::string& taskID);
  rt::Result<Task> RetryTask(const std::string& caller, const std::string& taskID);
  // `answer` is raw JSON: a string is the prompt, any other value is quoted.
  rt::Result<Task> ResolveTaskInput(const std::string& caller, const std::string& taskID,
                                    std::string_view answer);
  // The newest n streamed chunks of an executor task (empty for n <= 0).
  std::vector<TaskChunk> TaskTail(const std::string& caller, const std::string& taskID,
                                  int64_t n) const;

  // At start: prunes old finished tasks and fails the tasks a restart
  // interrupted ("edge-restarted"). Nothing without a task store.
  void SweepTasks();

  // The approvals facade over the Governor: nothing waits on an approval
  // filed here.
  std::string RequestApproval(const std::string& target, const std::string& skill,
                              const nlohmann::json& input);
  // "", "approve", "approved" approve; "deny", "denied", "reject" deny.
  rt::Error Approve(const std::string& id, const std::string& approver, const std::string& decision,
                    const std::string& reason);
  std::vector<Approval> PendingApprovals() const;
  // Newest first.
  std::vector<Approval> ApprovalHistory() const;
  std::optional<Approval> DecidedApproval(const std::string& id) const;

  // ---- Remote tasks: the caller side (task_stubs.cpp) ----
  // A stub operation's answer: the stub as it stands (also beside a peer's
  // failure, unchanged then) and the failure.
  struct StubResult {
    std::optional<TaskStub> stub;
    rt::Error err;
  };
  struct StubRefresh {
    std::optional<TaskStub> stub;
    TaskWithChunks task;  // the peer's task; empty when the peer was not asked
    rt::Error err;
    bool peerAnswered = false;  // the peer was asked and answered (maybe with its failure)
  };
  // Starts a task on `target` ("invoke" with "async" unless `skill` names
  // another) and keeps its stub. A `notifyURL` other than the configured
  // webhooks must pass the outbound URL guard.
  rt::Result<TaskStub> CreateRemoteTask(const std::string& target, const std::string& skill,
                                        const nlohmann::json& input, const std::string& taskID,
                                        bool stream, bool allowInput, const std::string& notifyURL,
                                        std::chrono::nanoseconds timeout);
  // Asks the peer ("task.get", with the newest `tail` chunks when positive)
  // unless the stored stub already holds the answer.
  StubRefresh RefreshTaskStub(const std::string& taskID, int64_t tail);
  // `answer` is raw JSON, passed on as given.
  StubResult SubmitTaskInput(const std::string& taskID, std::string_view answer);
  StubResult CancelTaskByStub(const std::string& taskID);
  rt::Result<std::optional<TaskStub>> TaskStubByID(const std::string& taskID);
  // Created before `before` (any time for the zero time), newest first.
  rt::Result<std::vector<TaskStub>> TaskStubs(Time before, int limit);
  // Follows the peers' task state events; only signed ones move a stub.
  rt::Error ConsumeTaskEvents(rt::ContextPtr ctx);
  // Asks the peers of the stubs not yet final for their state, on a thread
  // of its own (events sent while this gateway or NATS was away are lost):
  // at start, after each reconnection and every kOpenStubRefreshEvery
  // (a lost event would leave a stub open for good). A call while one runs
  // makes it run once more.
  void refreshOpenStubs();
  // The period of the open stubs' refresh, set before Start (tests).
  void SetOpenStubRefreshInterval(std::chrono::nanoseconds every);
  // Waits until no refresh of open stubs runs, at most `timeout`; true when
  // none does. For tests; never call it on an event-loop thread.
  bool WaitOpenStubRefresh(std::chrono::nanoseconds timeout);
  // Empty, a configured webhook, or an address the outbound URL guard
  // accepts; otherwise "notifyUrl is not allowed: <reason>".
  rt::Error checkNotifyURL(std::string_view url);

  // Waits until no executor run is left, at most `timeout`; true when none
  // is. For shutdown and tests; never call it on an event-loop thread.
  bool WaitTaskRuns(std::chrono::nanoseconds timeout);
  size_t RunningTaskThreadsForTest();

  rt::Result<AgentPtr> requireAgent() const;
  Duration uptime() const;

 private:
  void setLastError(const std::string& text);
  void recordEvent(const std::string& subject, const EventPayload& payload);
  void restoreState(const AgentPtr& agent, const std::shared_ptr<StateStore>& store);
  void wirePersistence(const AgentPtr& agent, const std::shared_ptr<StateStore>& store);
  void registerBuiltinSkills(const AgentPtr& agent);
  void registerInvokeSkill(const AgentPtr& agent);
  void registerSkillProxySkill(const AgentPtr& agent);
  rt::Result<nlohmann::ordered_json> skillStatus();
  // `ctx`: the agent's handler context, which ends when the agent stops.
  rt::Result<nlohmann::ordered_json> skillInvoke(const rt::ContextPtr& ctx,
                                                 const nlohmann::json& input,
                                                 const RequestMeta& meta);
  rt::Result<nlohmann::ordered_json> skillProxy(const nlohmann::json& input,
                                                const RequestMeta& meta);

  // Snapshots read under `mu_`.
  AgentPtr agentSnapshot() const;
  std::shared_ptr<TaskStore> taskStoreSnapshot() const;
  std::shared_ptr<LocalInvoker> localInvokerSnapshot() const;
  // The webhook sender, made on first use.
  std::shared_ptr<TaskWebhooks> taskWebhooks();
  // The publisher of the chunk streams; nothing without a running agent.
  rt::Error publishTaskChunk(const std::string& eventType, const taskChunkEvent& event);

  // ---- the executor (executor.cpp) ----
  // A running run: its context (cancelling it is the run's cancel) and a
  // number that tells it apart from a later run of the same task.
  struct taskRun {
    uint64_t id = 0;
    rt::ContextPtr ctx;
  };
  rt::Result<TaskHandle> startAsyncTask(const std::string& caller,
                                        const std::string& callerFingerprint,
                                        const std::optional<Trace>& trace, const InvokeInput& in,
                                        const LocalAgent& target);
  rt::Result<TaskHandle> rejectAsyncTask(const std::string& caller, const InvokeInput& in, int code,
                                         const std::string& reason);
  Duration taskRunTimeout(const InvokeInput& in) const;
  void launchTaskRun(const InvokeInput& in, const Task& task, taskRunPool::Slot slot,
                     bool resumes = false);
  // A place for a run of `task` on the pool, or the retryable refusal.
  rt::Result<taskRunPool::Slot> reserveTaskRun(const Task& task);
  void executeTask(rt::ContextPtr ctx, Task task, uint64_t run, bool resumes);
  bool beginTaskRun(const Task& task, uint64_t run);
  void pauseTask(const std::string& conversationID, const std::string& question, const Task& task,
                 uint64_t run);
  // Moves the task through the transition table under `taskMu_`; with a
  // non-zero `run` only while that run is the task's registered run.
  rt::Error transitionTask(const std::string& caller, const std::string& taskID,
                           std::string_view to, const std::function<void(Task&)>& change = {},
                           uint64_t run = 0);
  // `sweep`: a finish without a run (the start-up sweep, a run that could not
  // start), which also fails a queued task.
  void finishTask(std::string_view to, const std::string& code, const std::string& message,
                  const Task& task, const std::optional<std::string>& result, uint64_t run = 0,
                  bool sweep = false);
  void publishTaskEvent(const Task& task);
  // The store's reads and writes of task records under `taskMu_`, through
  // the records of the queued and working tasks, which only this manager
  // writes (so the task lock's read-modify-writes skip the database read).
  rt::Result<std::optional<Task>> readTaskLocked(TaskStore& store, const std::string& caller,
                                                 const std::string& taskID);
  rt::Error saveTaskLocked(TaskStore& store, const Task& task);
  rt::Result<Task> cancelTask(const std::string& caller, const std::string& taskID);
  bool runIsCurrent(const std::string& key, uint64_t run) const;
  void endTaskRun(const std::string& key, uint64_t run);
  std::map<std::string, Handler> taskSkillHandlers();
  // The sender's task for a task skill: the sender must be verified, and a
  // task stored with a caller fingerprint answers only to that key.
  rt::Result<Task> ownedTask(const RequestMeta& meta, const std::string& taskID);
  // Runs a task skill's operation on the sender's own task; answers the task.
  rt::Result<nlohmann::ordered_json> actOnOwnedTask(
      const nlohmann::json& input, const RequestMeta& meta,
      const std::function<rt::Result<Task>(const taskSkillInput&)>& op);
  rt::Result<nlohmann::ordered_json> skillTaskGet(const nlohmann::json& input,
                                                  const RequestMeta& meta);
  rt::Result<nlohmann::ordered_json> skillTaskCancel(const nlohmann::json& input,
                                                     const RequestMeta& meta);
  rt::Result<nlohmann::ordered_json> skillTaskRetry(const nlohmann::json& input,
                                                    const RequestMeta& meta);
  rt::Result<nlohmann::ordered_json> skillTaskInput(const nlohmann::json& input,
                                                    const RequestMeta& meta);

  // The task event handler of ConsumeTaskEvents.
  void handleTaskEvent(const EventMeta& meta, const EventPayload& payload);
  // The webhooks of a stub that moved from `before`: an event's final state
  // always notifies (the marks keep it to once), a refresh's only when the
  // stub was not final yet.
  void notifyStubChange(const std::string& before, const TaskStub& stub, bool fromEvent);
  void refreshOpenStubsNow(const rt::ContextPtr& ctx);
  // Refreshes the open stubs every `stubRefreshEvery_` until `ctx` ends.
  void startOpenStubTimer(const rt::ContextPtr& ctx);
  std::chrono::nanoseconds stubRefreshEvery_ = kOpenStubRefreshEvery;
  // Joins the timer; its context must have ended.
  void stopOpenStubTimer();
  std::mutex stubTimerMu_;  // a leaf lock
  std::thread stubTimer_;
  // One refresh of the open stubs at a time (a leaf lock).
  std::mutex stubSweepMu_;
  bool stubSweepRunning_ = false;
  bool stubSweepAgain_ = false;
  std::condition_variable stubSweepIdle_;
  // Task events that came before their stub was stored (a leaf lock of its own).
  PendingTaskEvents taskPendingEvents_;

  const Config config_;
  ReputationStore reputation_;
  Governor governor_;

  mutable std::shared_mutex mu_;
  IdentityPtr identity_;
  AgentPtr agent_;
  std::map<std::string, mesh::Subscription> subs_;
  // The history as received: the data's JSON text, parsed when read.
  struct storedEvent {
    std::string Subject;
    std::string EventType;
    std::string Data;
    Time At{};
  };
  std::deque<storedEvent> events_;
  size_t eventBytes_ = 0;
  observability::Thinned refusedEvents_;
  std::string lastErr_;
  Time startedAt_{};
  LocalAgentProvider localAgents_;
  std::shared_ptr<LocalInvoker> localInvoker_;
  std::shared_ptr<StateStore> stateStore_;
  std::shared_ptr<TaskStore> taskStore_;
  std::map<std::string, taskRun> taskRuns_;
  taskRunPool runPool_;
  uint64_t lastRunID_ = 0;
  std::shared_ptr<TaskWebhooks> webhooks_;
  // Ends the refreshes of open stubs at Stop.
  rt::ContextPtr stubSweepCtx_;

  // Serialises the read-modify-write of task records (and stubs).
  std::mutex taskMu_;
  // The stored records of the queued and working executor tasks, by run key
  // (under `taskMu_`).
  std::unordered_map<std::string, Task> liveTasks_;
  // Chunk streams and tails; a leaf lock of their own.
  TaskStreams taskStreams_;

  // The number of run threads still going, for WaitTaskRuns.
  std::mutex runThreadsMu_;
  std::condition_variable runThreadsIdle_;
  size_t runThreads_ = 0;
};

using ManagerPtr = std::shared_ptr<Manager>;
ManagerPtr NewManager(Config config);

// The input of "invoke" and its decoding.
struct InvokeInput {
  std::string Target;
  std::string Capability;
  std::string Operation;
  std::string Arguments;  // raw JSON; empty when absent
  int64_t TimeoutMS = 0;
  bool Async = false;
  bool Stream = false;
  std::string TaskID;
  bool AllowInput = false;
  std::string ConversationID;

  // `max`, or the positive "timeout_ms" when that is shorter; the count is
  // compared in milliseconds, so no value of it can overflow.
  Duration TimeoutWithin(Duration max) const;
};
rt::Result<InvokeInput> decodeInvokeInput(const nlohmann::json& input);
rt::Result<LocalAgent> resolveInvokeTarget(const InvokeInput& in,
                                           const std::vector<LocalAgent>& directory);
rt::Error invokeErrorToMeshError(const rt::Error& err, const std::string& agentID);

// The input of the task skills: {"task_id", "tail", "input"}.
struct taskSkillInput {
  std::string TaskID;  // trimmed, never empty
  int64_t Tail = 0;    // 0 to 128
  std::string Input;   // raw JSON; empty when absent
};
rt::Result<taskSkillInput> taskInputFrom(const nlohmann::json& input);
// The prompt a requester's answer (raw JSON) becomes.
rt::Result<std::string> taskAnswerText(std::string_view answer);
// The note of a task handle.
std::string taskHandleNote(const std::string& taskID, bool stream);
nlohmann::ordered_json ToJSON(const TaskHandle& h);
// The code and reason of a codedError anywhere in the chain; none when the
// chain holds none.
std::optional<std::pair<int, std::string>> codedErrorParts(const rt::Error& err);
std::vector<std::string> parseSkillProxyTargets(const std::vector<std::string>& configured);

}  // namespace bellwick::mesh
