// The caller side of mesh tasks: stubs of the tasks this gateway started on
// peers, kept current by the peers' signed task events, refreshed, answered
// and canceled through the peers' task skills, with the caller-side webhooks.
#include <openssl/crypto.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "mesh/internal/agent_parts.h"
#include "mesh/internal/nuid.h"
#include "mesh/manager.h"
#include "mesh/task_events.h"
#include "observability/log.h"
#include "rt/json_depth.h"
#include "rt/json_text.h"
#include "rt/text.h"

namespace bellwick::mesh {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

constexpr std::chrono::seconds kTaskPeerTimeout{30};
constexpr std::string_view kDefaultTaskSkill = "invoke";
constexpr std::string_view kChunkSuffix = ".chunk";
// Refreshing the open stubs after a reconnection and at start: the stubs
// read per page, at most this many read and refreshed, and the rounds,
// this far apart, in which a peer that did not answer is asked again.
constexpr int kOpenStubPage = 200;
constexpr size_t kMaxStubsScanned = 20000;
constexpr size_t kMaxOpenStubsRefreshed = 2000;
constexpr int kOpenStubRounds = 10;
constexpr std::chrono::seconds kOpenStubRetry{3};

rt::Error noTaskStore() {
  return codedError(Code::kInternal, "this gateway has no task store configured");
}

// The reply's payload object (members in the peer's order); null when it
// has none or it is not an object.
ojson replyPayload(const DispatchResult& r) {
  if (!r.reply || r.reply->Payload.empty()) return ojson();
  ojson p = rt::ParseJson<ojson>(r.reply->Payload);
  if (p.is_discarded() || !p.is_object()) return ojson();
  return p;
}

// The payload's "output" member; null when absent.
ojson replyOutput(const DispatchResult& r) {
  ojson p = replyPayload(r);
  if (!p.is_object()) return ojson();
  auto it = p.find("output");
  return it == p.end() ? ojson() : *it;
}

std::string textMember(const ojson& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

rt::Result<TaskHandle> decodeTaskHandle(const ojson& output) {
  if (output.is_null()) return rt::NewError("no output");
  rt::Result<TaskHandle> h = ParseTaskHandle(output.dump());
  if (!h) return h.error();
  if (h->TaskID.empty() || h->State.empty()) return rt::NewError("not a task handle");
  return h;
}

rt::Result<TaskWithChunks> taskFromOutput(const ojson& output) {
  if (output.is_null()) return codedError(Code::kInternal, "the peer did not return a task object");
  std::string text;
  try {
    text = output.dump();
  } catch (const std::exception& e) {
    return codedError(Code::kInternal,
                      std::string("the peer's task object is not encodable: ") + e.what());
  }
  rt::Result<TaskWithChunks> t = ParseTaskWithChunks(text);
  if (!t || t->task.TaskID.empty())
    return codedError(Code::kInternal, "the peer did not return a task object");
  return t;
}

rt::Error Manager::checkNotifyURL(std::string_view url) {
  return taskWebhooks()->checkNotifyURL(url);
}

rt::Result<TaskStub> Manager::CreateRemoteTask(const std::string& target, const std::string& skill,
                                               const json& input, const std::string& taskID,
                                               bool stream, bool allowInput,
                                               const std::string& notifyURL,
                                               std::chrono::nanoseconds timeout) {
  if (rt::TrimSpace(target).empty())
    return codedError(Code::kInvalid, "a remote task needs a target peer");
  if (rt::Error err = checkSubjectID("target", target)) return err;
  std::string id(rt::TrimSpace(taskID));
  if (id.empty()) id = internal::NextNUID();
  if (rt::Error err = validateTaskID(id)) return codedError(Code::kInvalid, err.Message());
  if (!input.is_null() && !input.is_object())
    return codedError(Code::kInvalid, "a remote task's input must be an object");
  // A receiver other than the operator's own must be one the gateway may
  // reach; the API answers this before anything is sent.
  if (rt::Error err = checkNotifyURL(notifyURL)) return err;

  json request = input.is_object() ? input : json::object();
  request["async"] = true;
  request["task_id"] = id;
  if (stream) request["stream"] = true;
  if (allowInput) request["allow_input"] = true;
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kTaskPeerTimeout;
  const std::string useSkill = skill.empty() ? std::string(kDefaultTaskSkill) : skill;

  TaskStub stub;
  stub.TaskID = id;
  stub.Target = target;
  stub.Skill = useSkill;
  stub.NotifyURL = std::string(rt::TrimSpace(notifyURL));
  stub.CreatedAt = Now();
  stub.UpdatedAt = stub.CreatedAt;
  stub.State = std::string(kStubSubmitted);
  std::shared_ptr<TaskStore> store = taskStoreSnapshot();
  if (store) {
    // Saved before the request goes out: the peer's events, however fast,
    // find the stub and move it.
    std::lock_guard lock(taskMu_);
    if (rt::Error err = store->SaveTaskStub(stub)) {
      observability::Warn("could not persist a task stub", {{"task", id}, {"error", err}});
    }
  }

  DispatchResult r = Dispatch(target, useSkill, request, timeout);
  if (r.err) {
    if (store) {
      // Unless an event of the peer moved it meanwhile, the stub stays: open
      // ("queued") when the request went out but was not confirmed, as it
      // may still reach the peer and run (its events and the refreshes of
      // open stubs show what became of it); failed otherwise.
      std::lock_guard lock(taskMu_);
      rt::Result<std::optional<TaskStub>> now = store->GetTaskStub(id);
      if (now && *now && (*now)->State == kStubSubmitted) {
        TaskStub ended = **now;
        ended.State = rt::Is(r.err, ErrSendUnconfirmed) ? TaskState::kQueued : TaskState::kFailed;
        ended.ErrorMessage = r.err.Message();
        ended.UpdatedAt = Now();
        if (rt::Error err = store->SaveTaskStub(ended)) {
          observability::Warn("could not persist a task stub", {{"task", id}, {"error", err}});
        }
      }
    }
    return r.err;
  }

  std::string replied;
  const ojson payload = replyPayload(r);
  const ojson output = replyOutput(r);
  if (rt::Result<TaskHandle> h = decodeTaskHandle(output)) {
    replied = h->State;
  } else {
    std::string text = textMember(payload, "text");
    if (text.empty()) text = textMember(payload, "message");
    if (!output.is_null()) {
      stub.Result = rt::WriteJSON(output);
    } else if (!text.empty()) {
      stub.Result = rt::WriteJSON(ojson{{"text", text}});
    }
    if (stub.Result.empty()) {
      replied = TaskState::kWorking;
    } else {
      replied = TaskState::kCompleted;
      stub.CompletedSync = true;
    }
  }

  if (!store) {
    stub.State = replied;
    return stub;
  }
  {
    // The peer's events, and the refresh a final one starts, may have moved
    // the stub since it was saved: what they stored stays, and the reply's
    // state is taken only where the state rule lets it.
    std::lock_guard lock(taskMu_);
    if (rt::Result<std::optional<TaskStub>> now = store->GetTaskStub(id); now && *now) {
      const TaskStub& seen = **now;
      stub.ErrorMessage = seen.ErrorMessage;
      stub.State = seen.State;
      stub.PendingInput = seen.PendingInput;
      if (stub.Result.empty()) stub.Result = seen.Result;
    }
    if (stubTakesState(stub.State, replied)) stub.State = replied;
    if (std::optional<stashedTaskEvent> early = taskPendingEvents_.drainPendingTaskEvent(id);
        early && early->sender == stub.Target &&
        stubTakesState(stub.State, early->pending.event.State)) {
      stub.State = early->pending.event.State;
      stub.ErrorMessage = early->pending.event.ErrorMessage;
    }
    stub.UpdatedAt = Now();
    if (rt::Error err = store->SaveTaskStub(stub)) {
      observability::Warn("could not persist a task stub", {{"task", id}, {"error", err}});
    }
  }
  taskWebhooks()->notifyTaskTerminal(stub);
  return stub;
}

Manager::StubRefresh Manager::RefreshTaskStub(const std::string& taskID, int64_t tail) {
  std::shared_ptr<TaskStore> store = taskStoreSnapshot();
  if (!store) return {std::nullopt, {}, noTaskStore()};
  rt::Result<std::optional<TaskStub>> found = store->GetTaskStub(taskID);
  if (!found)
    return {std::nullopt,
            {},
            codedError(Code::kInternal, "task store lookup failed: " + found.error().Message())};
  if (!*found)
    return {std::nullopt, {}, codedError(Code::kNotFound, "no task " + rt::JSONString(taskID))};
  TaskStub stub = **found;
  if (stub.CompletedSync) return {stub, {}, {}};
  if (isTerminalState(stub.State) && !stub.Result.empty() && tail <= 0) return {stub, {}, {}};

  json ask{{"task_id", taskID}};
  if (tail > 0) ask["tail"] = tail;
  DispatchResult r = Dispatch(stub.Target, "task.get", ask, kTaskPeerTimeout);
  if (r.err) return {stub, {}, r.err, r.reply.has_value()};
  rt::Result<TaskWithChunks> task = taskFromOutput(replyOutput(r));
  if (!task) return {stub, {}, task.error(), true};

  std::string before;
  {
    // The same read-modify-write as an event's: a state an event stored
    // meanwhile is the one this answer replaces.
    std::lock_guard lock(taskMu_);
    if (rt::Result<std::optional<TaskStub>> again = store->GetTaskStub(taskID); again && *again)
      stub = **again;
    before = stub.State;
    stub.State = task->task.State;
    stub.PendingInput = task->task.PendingInput;
    stub.ErrorMessage = task->task.ErrorMessage;
    if (stub.State == TaskState::kCompleted) stub.Result = task->task.Result;
    stub.UpdatedAt = Now();
    if (rt::Error err = store->SaveTaskStub(stub)) {
      observability::Warn("could not persist a refreshed task stub",
                          {{"task", taskID}, {"error", err}});
    }
  }
  // A refresh that finds the task moved on notifies as the missed event
  // would have; a stub that was final already notified then.
  notifyStubChange(before, stub, false);
  return {stub, std::move(*task), {}, true};
}

void Manager::notifyStubChange(const std::string& before, const TaskStub& stub, bool fromEvent) {
  std::shared_ptr<TaskWebhooks> hooks = taskWebhooks();
  const std::string receiver = hooks->stubReceiver(stub);
  if (before != TaskState::kInputRequired && stub.State == TaskState::kInputRequired) {
    hooks->notifyTaskInputRequired(stub, receiver);
  } else if (before == TaskState::kInputRequired && stub.State != TaskState::kInputRequired) {
    hooks->clearWebhookFired(stub.TaskID, receiver, TaskWebhooks::kInput);
  }
  if (fromEvent || !isTerminalState(before)) hooks->notifyTaskTerminal(stub);
}

void Manager::refreshOpenStubs() {
  {
    std::lock_guard lock(stubSweepMu_);
    if (stubSweepRunning_) {
      stubSweepAgain_ = true;
      return;
    }
    stubSweepRunning_ = true;
  }
  std::weak_ptr<Manager> weak = weak_from_this();
  rt::ContextPtr ctx;
  {
    std::shared_lock lk(mu_);
    ctx = stubSweepCtx_;
  }
  if (!ctx) ctx = rt::Background();
  std::thread([weak, ctx] {
    for (;;) {
      auto self = weak.lock();
      if (!self) return;
      try {
        self->refreshOpenStubsNow(ctx);
      } catch (const std::exception& e) {
        observability::Error("refreshing open task stubs failed", {{"error", e.what()}});
      }
      std::lock_guard lock(self->stubSweepMu_);
      if (!self->stubSweepAgain_ || ctx->Done()) {
        // This thread's OpenSSL state (it verified and signed) goes before
        // the sweep counts as ended: Stop waits for that, the thread's exit
        // may come after the process's clean-up.
        OPENSSL_thread_stop();
        self->stubSweepRunning_ = false;
        self->stubSweepIdle_.notify_all();
        return;
      }
      self->stubSweepAgain_ = false;
    }
  }).detach();
}

void Manager::startOpenStubTimer(const rt::ContextPtr& ctx) {
  const std::chrono::nanoseconds every = stubRefreshEvery_;
  std::thread timer([weak = weak_from_this(), ctx, every] {
    while (!ctx->WaitBlocking(std::chrono::duration_cast<rt::Clock::duration>(every))) {
      auto self = weak.lock();
      if (!self) return;
      if (self->taskStoreSnapshot()) self->refreshOpenStubs();
    }
  });
  std::thread before;
  {
    std::lock_guard lock(stubTimerMu_);
    before = std::move(stubTimer_);
    stubTimer_ = std::move(timer);
  }
  // A timer of an earlier start ended with its context.
  if (before.joinable()) before.join();
}

void Manager::stopOpenStubTimer() {
  std::thread timer;
  {
    std::lock_guard lock(stubTimerMu_);
    timer = std::move(stubTimer_);
  }
  if (!timer.joinable()) return;
  if (timer.get_id() == std::this_thread::get_id()) {
    timer.detach();  // the timer's own refresh dropped the last reference
  } else {
    timer.join();
  }
}

void Manager::SetOpenStubRefreshInterval(std::chrono::nanoseconds every) {
  if (every > std::chrono::nanoseconds::zero()) stubRefreshEvery_ = every;
}

bool Manager::WaitOpenStubRefresh(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(stubSweepMu_);
  return stubSweepIdle_.wait_for(lock, timeout, [&] { return !stubSweepRunning_; });
}

void Manager::refreshOpenStubsNow(const rt::ContextPtr& ctx) {
  std::shared_ptr<TaskStore> store = taskStoreSnapshot();
  if (!store) return;
  std::vector<std::string> open;
  Time before{};
  for (size_t scanned = 0; scanned < kMaxStubsScanned && open.size() < kMaxOpenStubsRefreshed;) {
    rt::Result<std::vector<TaskStub>> page = store->ListTaskStubs(before, kOpenStubPage);
    if (!page) {
      observability::Warn("could not list task stubs to refresh", {{"error", page.error()}});
      return;
    }
    if (page->empty()) break;
    for (const TaskStub& s : *page) {
      if (!s.CompletedSync && !isTerminalState(s.State) && open.size() < kMaxOpenStubsRefreshed) {
        open.push_back(s.TaskID);
      }
    }
    scanned += page->size();
    if (static_cast<int>(page->size()) < kOpenStubPage) break;
    before = page->back().CreatedAt;
  }
  if (open.empty()) return;
  observability::Info("refreshing open task stubs from their peers",
                      {{"count", static_cast<int64_t>(open.size())}});
  // A peer that cannot be reached now (it may itself still be reconnecting)
  // is asked again a few times.
  for (int round = 0; round < kOpenStubRounds && !open.empty(); ++round) {
    if (round > 0 &&
        ctx->WaitBlocking(std::chrono::duration_cast<rt::Clock::duration>(kOpenStubRetry)))
      return;
    std::vector<std::string> unreached;
    for (const std::string& id : open) {
      if (ctx->Done()) return;
      StubRefresh r = RefreshTaskStub(id, 0);
      if (r.err && !r.peerAnswered) unreached.push_back(id);
    }
    open = std::move(unreached);
  }
  if (!open.empty()) {
    observability::Warn("some open task stubs could not be refreshed; their peers did not answer",
                        {{"count", static_cast<int64_t>(open.size())}});
  }
}

Manager::StubResult Manager::SubmitTaskInput(const std::string& taskID, std::string_view answer) {
  std::string_view trimmed = rt::TrimSpace(answer);
  if (trimmed.empty() || trimmed == "null") {
    return {std::nullopt, codedError(Code::kInvalid, "task input requires a non-empty answer")};
  }
  json given = rt::ParseJson<json>(trimmed);
  if (given.is_discarded())
    return {std::nullopt, codedError(Code::kInvalid, "task input is not valid JSON")};
  std::shared_ptr<TaskStore> store = taskStoreSnapshot();
  if (!store) return {std::nullopt, noTaskStore()};
  rt::Result<std::optional<TaskStub>> found = store->GetTaskStub(taskID);
  if (!found || !*found)
    return {std::nullopt, codedError(Code::kNotFound, "no task " + rt::JSONString(taskID))};
  TaskStub stub = **found;
  if (stub.CompletedSync) {
    return {stub, codedError(Code::kNotFound,
                             "the peer answered synchronously; it cannot accept task input")};
  }

  DispatchResult r = Dispatch(stub.Target, "task.input",
                              json{{"task_id", taskID}, {"input", given}}, kTaskPeerTimeout);
  if (r.err) return {stub, r.err};
  rt::Result<TaskWithChunks> task = taskFromOutput(replyOutput(r));
  if (!task) return {stub, task.error()};

  {
    std::lock_guard lock(taskMu_);
    if (rt::Result<std::optional<TaskStub>> again = store->GetTaskStub(taskID); again && *again)
      stub = **again;
    if (stubTakesState(stub.State, task->task.State)) {
      stub.State = task->task.State;
      stub.PendingInput = task->task.PendingInput;
      stub.ErrorMessage = task->task.ErrorMessage;
      stub.UpdatedAt = Now();
      if (rt::Error err = store->SaveTaskStub(stub)) {
        observability::Warn("could not persist a resumed task stub",
                            {{"task", taskID}, {"error", err}});
      }
    }
  }
  std::shared_ptr<TaskWebhooks> hooks = taskWebhooks();
  hooks->clearWebhookFired(taskID, hooks->stubReceiver(stub), TaskWebhooks::kInput);
  return {stub, {}};
}

Manager::StubResult Manager::CancelTaskByStub(const std::string& taskID) {
  std::shared_ptr<TaskStore> store = taskStoreSnapshot();
  if (!store) return {std::nullopt, noTaskStore()};
  rt::Result<std::optional<TaskStub>> found = store->GetTaskStub(taskID);
  if (!found || !*found)
    return {std::nullopt, codedError(Code::kNotFound, "no task " + rt::JSONString(taskID))};
  TaskStub stub = **found;

  DispatchResult r =
      Dispatch(stub.Target, "task.cancel", json{{"task_id", taskID}}, kTaskPeerTimeout);
  if (r.err) return {stub, r.err};
  if (rt::Result<TaskWithChunks> task = taskFromOutput(replyOutput(r))) {
    stub.State = task->task.State;
    stub.UpdatedAt = Now();
    if (rt::Error err = store->SaveTaskStub(stub)) {
      observability::Warn("could not persist a canceled task stub",
                          {{"task", taskID}, {"error", err}});
    }
  }
  return {stub, {}};
}

rt::Result<std::optional<TaskStub>> Manager::TaskStubByID(const std::string& taskID) {
  std::shared_ptr<TaskStore> store = taskStoreSnapshot();
  if (!store) return noTaskStore();
  return store->GetTaskStub(taskID);
}

rt::Result<std::vector<TaskStub>> Manager::TaskStubs(Time before, int limit) {
  std::shared_ptr<TaskStore> store = taskStoreSnapshot();
  if (!store) return noTaskStore();
  return store->ListTaskStubs(before, limit);
}

rt::Error Manager::ConsumeTaskEvents(rt::ContextPtr ctx) {
  rt::Result<AgentPtr> agent = requireAgent();
  if (!agent) return agent.error();
  std::weak_ptr<Manager> weak = weak_from_this();
  rt::Result<natsx::SubPtr> sub = (*agent)->SubscribeVerified(
      ctx, "task.>",
      [weak](rt::ContextPtr, const std::string&, const EventMeta& meta, const EventPayload& p) {
        if (auto self = weak.lock()) self->handleTaskEvent(meta, p);
      },
      // The operator's own subscriptions to these events must not take them
      // from the stubs as replays.
      "task stubs");
  if (!sub) return sub.error();
  return {};
}

void Manager::handleTaskEvent(const EventMeta& meta, const EventPayload& payload) {
  const std::string& type = payload.EventType;
  if (type.size() >= kChunkSuffix.size() &&
      type.compare(type.size() - kChunkSuffix.size(), kChunkSuffix.size(), kChunkSuffix) == 0) {
    return;
  }
  rt::Result<taskEvent> event = ParseTaskEvent(rt::WriteJSON(payload.Data));
  if (!event || event->TaskID.empty()) return;
  std::shared_ptr<TaskStore> store = taskStoreSnapshot();
  if (!store) return;
  // Only a signed event moves a stub: the guard then has tied its key to the
  // pin of the sender, so an unsigned envelope cannot speak for the peer.
  if (!meta.Verified) return;
  // The executor publishes the events of every caller's tasks; ids are
  // unique per caller only, so another caller's task of the same id is not ours.
  IdentityPtr self = Identity();
  if (self && !event->Caller.empty() && event->Caller != self->AgentID) return;

  TaskStub stub;
  std::string before;
  {
    std::lock_guard lock(taskMu_);
    rt::Result<std::optional<TaskStub>> found = store->GetTaskStub(event->TaskID);
    if (!found) return;
    if (!*found) {
      taskPendingEvents_.stashPendingTaskEvent(*event, meta.From, meta.ShareKey, meta.NewKey);
      return;
    }
    stub = **found;
    if (stub.Target != meta.From) return;
    before = stub.State;
    if (stubTakesState(stub.State, event->State)) {
      stub.State = event->State;
      stub.ErrorMessage = event->ErrorMessage;
      stub.UpdatedAt = Now();
      if (rt::Error err = store->SaveTaskStub(stub)) {
        observability::Warn("could not update a task stub from an event",
                            {{"task", stub.TaskID}, {"error", err}});
      }
    }
  }
  notifyStubChange(before, stub, true);
}

}  // namespace bellwick::mesh
