// The task executor of the mesh manager, driven by signed peers over a real
// nats-server, on a SQLite task store, with a scripted local invoker: the
// life of a task from acceptance to its end (state events included),
// idempotent acceptance, pause for input and resume, cancel of a running
// run, retry rules and a retry racing the end of the old run, streamed
// chunks, the executor's input webhook, the start-up sweep, and the task
// skills served only to the signed caller that created the task.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>

#include "db/db.h"
#include "mesh/agent.h"
#include "mesh/internal/test_mesh.h"
#include "mesh/internal/test_natsd.h"
#include "mesh/manager.h"
#include "mesh/nats.h"
#include "meshstate/store.h"
#include "net/server.h"
#include "observability/proto_usage.h"
#include "rt/runtime.h"

namespace bellwick::mesh {
namespace {

using namespace std::chrono_literals;
using internal::Eventually;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Builds a successful reply whose Result is JSON text, so answer("done") carries {"text":"done"},
// the string the tests later compare with the stored Result. The default conversation means even a
// plain reply names one.
LocalInvokeResult answer(const std::string& text, const std::string& conversation = "conv-1") {
  LocalInvokeResult r;
  r.OK = true;
  r.Result = json{{"text", text}}.dump();
  r.ConversationID = conversation;
  return r;
}

// An invoker that plays its steps in turn, one per call, and answers
// "done" at once when it has none left.
class scriptedTaskInvoker : public LocalInvoker {
 public:
  using Step =
      std::function<rt::Result<LocalInvokeResult>(rt::ContextPtr, const LocalInvokeRequest&)>;

  // Records the request, takes the next step and then runs it on the calling thread, so a step
  // that blocks holds that run in the invoker for as long as the test wants.
  rt::Result<LocalInvokeResult> InvokeLocalAgent(rt::ContextPtr ctx,
                                                 const LocalInvokeRequest& req) override {
    Step step;
    {
      // The lock covers only the bookkeeping. A step may block for up to 60 seconds, and with mu_
      // still held the test could neither count calls nor script further steps in the meantime.
      std::lock_guard lk(mu_);
      // The request is stored before its step runs, so a test can count and read the call while
      // the run is still held.
      calls_.push_back(req);
      if (!steps_.empty()) {
        step = std::move(steps_.front());
        steps_.pop_front();
      }
    }
    cv_.notify_all();
    if (step) return step(ctx, req);
    return answer("done");
  }
  // Steps are handed out in order of arrival, not per task. When several runs are in flight, the
  // one that reaches the invoker first takes the front step, so tests that care which run gets
  // which step wait for the earlier call before launching the next.
  void Then(Step s) {
    std::lock_guard lk(mu_);
    steps_.push_back(std::move(s));
  }
  size_t Calls() {
    std::lock_guard lk(mu_);
    return calls_.size();
  }
  // Returns a copy, because calls_ may grow and move its elements while a run is active. An index
  // not yet reached throws std::out_of_range, so wait for the call first.
  LocalInvokeRequest Call(size_t i) {
    std::lock_guard lk(mu_);
    return calls_.at(i);
  }

 private:
  // Guards steps_ and calls_, which the test thread and the executor's runs both touch.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Step> steps_;
  std::vector<LocalInvokeRequest> calls_;
};

// A step that holds the run until its context ends, then waits for `release`
// (when given) and answers late.
scriptedTaskInvoker::Step holdUntilCanceled(std::shared_ptr<std::atomic<bool>> sawCancel,
                                            std::shared_ptr<std::promise<void>> release = nullptr) {
  // The step reports through the shared pointers, which the lambda copies, so flag and promise
  // outlive a test body that returns early.
  return [sawCancel, release](rt::ContextPtr ctx,
                              const LocalInvokeRequest&) -> rt::Result<LocalInvokeResult> {
    // Returns when the context ends or after 60 seconds, whichever is first; the bound keeps a run
    // that is never canceled from hanging the whole test program.
    ctx->WaitBlocking(60s);
    // Stores whether the context really ended. If the wait merely ran out the flag stays false,
    // and the test waiting for it fails.
    sawCancel->store(ctx->Done());
    // A promise hands out its future only once, so each release promise can serve a single step.
    // The wait keeps the run alive after its cancel, which is how a test creates an old run that
    // ends late.
    if (release) release->get_future().wait_for(60s);
    return answer("late answer");
  };
}

// Returns the current value of a usage counter, or -1 when the snapshot lacks the name. A
// misspelled name gives -1 before and after, so a check for "before + 1" expects 0, sees -1 and
// fails. Tests compare differences, since other tests in the same process also raise the counters.
int64_t counter(const char* name) {
  for (const auto& [k, v] : observability::Usage().Snapshot()) {
    if (k == name) return v;
  }
  return -1;
}

// An event as it came off the wire, with the envelope already removed. The subject is kept because
// it alone tells a task's state events from its chunks.
struct recordedEvent {
  std::string subject;
  json data;
};

// Manager b_ runs the tasks, signed peers call it through NATS, and a separate connection records
// the task events. A test sets cfg_ and scripts the invoker, calls StartB, then creates peers.
// Results are checked from three sides: the skill's answer, the stored task and the recorded
// events.
class ExecutorTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body but not TearDown, which is why TearDown checks b_ and
  // db_ before it uses them.
  void SetUp() override {
    ASSERT_TRUE(nats.ok()) << nats.failure();
    // mkdtemp writes the generated name into its argument, so the template must be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/bw-executor-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto opened = db::Open(dir_ + "/gateway.db");
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    db_ = *opened;
    auto s = meshstate::NewStore(db_);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    store_ = *s;
    cfg_ = internal::QuickConfig(nats.url(), "b");
    cfg_.IdentityPath = dir_ + "/b.json";
    invoker_ = std::make_shared<scriptedTaskInvoker>();

    events_ = *natsx::Connect(nats.url(), {});
    // The ">" wildcard matches one or more trailing tokens, so this single subscription receives
    // both mesh.event.task.job-1 and mesh.event.task.job-1.chunk. It is made before the manager
    // starts, so that no first "queued" event is missed.
    auto sub = events_->Subscribe("mesh.event.task.>", [this](natsx::Msg m) {
      rt::Result<Envelope> env = decodeEnvelope(m.data);
      if (!env) return;
      std::lock_guard lk(mu_);
      // Only the payload's "data" object is kept; States and Chunks read their fields straight
      // from it.
      seen_.push_back({m.subject, json::parse(env->Payload)["data"]});
    });
    ASSERT_TRUE(sub.ok());
    eventsSub_ = *sub;
    // Waits up to 5 seconds for the server to answer, which shows that it has processed the
    // subscription. Without this, an event published on another connection could reach the server
    // first and be lost.
    ASSERT_FALSE(events_->Flush(natsx::Millis(5000)));
  }

  // The order matters: callers stop first, then the manager, then its runs are waited for, because
  // a run still writes to the store. Only after that may the database be closed and its directory
  // removed.
  void TearDown() override {
    for (auto& p : peers_) p->Stop();
    if (b_) {
      b_->Stop();
      EXPECT_TRUE(b_->WaitTaskRuns(60s)) << "a run was left behind";
    }
    // The callback writes to seen_ and mu_, which are declared after eventsSub_ and so are
    // destroyed before it. Dropping the subscription here ends it while both still exist.
    eventsSub_.reset();
    events_.reset();
    if (db_) db_->Close();
    // The overload with an error code does not throw, so a directory that cannot be removed does
    // not break the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Builds a new manager from the current cfg_ over the same store_ and invoker_. Calling it a
  // second time, after stopping the first manager and waiting for its runs, therefore plays a
  // restart that keeps the stored tasks but nothing held in memory.
  ManagerPtr StartB() {
    b_ = NewManager(cfg_);
    // Store, invoker and agents are set before Start, since the start itself sweeps the stored
    // tasks and requests may arrive as soon as it is up.
    b_->SetTaskStore(store_);
    b_->SetLocalInvoker(invoker_);
    b_->SetLocalAgentsProvider([] {
      // One agent, "desk", serving one operation, "task". A request that names another target or
      // operation, even "Task" with a capital, is rejected.
      return std::vector<LocalAgent>{{"desk", "Desk", true, "1", 1, {"task"}}};
    });
    // An rt::Error converts to true when it holds an error, so EXPECT_FALSE here and below means
    // the call succeeded.
    EXPECT_FALSE(b_->Start(rt::Background()));
    return b_;
  }

  // Generates a new key on each call. Two calls with the same id give peers that share a name but
  // not a fingerprint, which the test on task ownership uses to play another key under "a".
  AgentPtr Peer(const std::string& id) {
    auto a = NewAgent(*GenerateIdentity(id), internal::QuickConfig(nats.url(), id));
    EXPECT_FALSE(a->Start(rt::Background()));
    peers_.push_back(a);
    return a;
  }

  // The skill's output, or a failure naming the peer's error.
  static json Output(const DispatchResult& r) {
    // Folds three outcomes into one JSON value: no reply gives "dispatch_error", an error reply
    // gives "code" and "message", and success gives the skill's output. Tests can thus check for
    // "code" without first asking which case they have.
    if (!r.reply) return json{{"dispatch_error", r.err.Message()}};
    if (r.reply->Error)
      return json{{"code", r.reply->Error->Code}, {"message", r.reply->Error->Message}};
    return json::parse(r.reply->Payload)["output"];
  }
  static json Ask(const AgentPtr& from, const std::string& skill, const json& input) {
    return Output(from->Dispatch("b", skill, input, 20s));
  }
  // Takes the input by value to fill in the defaults. Target and operation are set only when
  // absent, so a test can override either, while async is forced to true.
  static json Async(const AgentPtr& from, json input) {
    if (!input.contains("target")) input["target"] = "desk";
    if (!input.contains("operation")) input["operation"] = "task";
    input["async"] = true;
    return Ask(from, "invoke", input);
  }

  // A store error and a missing task both come back as nullopt. Callers that dereference the
  // result at once do so after WaitState has already seen the task.
  std::optional<Task> Stored(const std::string& caller, const std::string& id) {
    rt::Result<std::optional<Task>> t = b_->ExecutorTask(caller, id);
    return t ? *t : std::nullopt;
  }
  bool WaitState(const std::string& caller, const std::string& id, std::string_view state) {
    return Eventually([&] {
      auto t = Stored(caller, id);
      return t && t->State == state;
    });
  }
  // The states of the task's state events, in arrival order.
  std::vector<std::string> States(const std::string& id) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& e : seen_) {
      if (e.subject == "mesh.event.task." + id) out.push_back(e.data["state"]);
    }
    return out;
  }
  // Compares the whole list and returns at the first match. A missing or extra earlier event makes
  // it time out, but an extra event arriving after the match goes unseen, so proving that nothing
  // follows needs a further step.
  bool WaitStates(const std::string& id, const std::vector<std::string>& want) {
    return Eventually([&] { return States(id) == want; });
  }
  std::vector<json> Chunks(const std::string& id) {
    std::lock_guard lk(mu_);
    std::vector<json> out;
    for (const auto& e : seen_) {
      if (e.subject == "mesh.event.task." + id + ".chunk") out.push_back(e.data);
    }
    return out;
  }

  // Declared first so that it is destroyed last, after the manager, the peers and the connections
  // that talk to this server.
  internal::TestNatsServer nats;
  std::string dir_;
  std::shared_ptr<db::DB> db_;
  std::shared_ptr<meshstate::Store> store_;
  Config cfg_;
  std::shared_ptr<scriptedTaskInvoker> invoker_;
  ManagerPtr b_;
  std::vector<AgentPtr> peers_;
  natsx::ConnPtr events_;
  natsx::SubPtr eventsSub_;
  // Guards seen_, which the subscription's callback fills while the test thread reads it.
  std::mutex mu_;
  std::vector<recordedEvent> seen_;
};

TEST_F(ExecutorTest, AcceptedTaskRunsToCompletedWithItsStateEvents) {
  StartB();
  AgentPtr a = Peer("a");
  // Counters are read before the request, so that the checks below see only what this task added.
  const int64_t created = counter("mesh_task_created_total");
  const int64_t completed = counter("mesh_task_completed_total");

  json handle = Async(
      a,
      {{"arguments", {{"prompt", "hi"}}}, {"conversation_id", "conv-old"}, {"timeout_ms", 600000}});
  ASSERT_TRUE(handle.contains("task_id")) << handle.dump();
  const std::string id = handle["task_id"];
  EXPECT_EQ(id.size(), 22u) << "a blank id is replaced by a fresh one";
  EXPECT_EQ(handle["state"], "queued");
  EXPECT_EQ(handle["get_task"], "task.get");
  EXPECT_EQ(handle["note"],
            "the task continues whether or not the caller stays connected; query it with the "
            "task.get skill, or "
            "watch mesh.event.task." +
                id);

  // The store and the counters are read below without polling. That relies on the "completed"
  // event being sent only after the task was saved and counted.
  ASSERT_TRUE(WaitStates(id, {"queued", "working", "completed"})) << json(States(id)).dump();
  std::optional<Task> t = Stored("a", id);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->State, "completed");
  EXPECT_EQ(t->Result, R"({"text":"done"})");
  EXPECT_EQ(t->Caller, "a");
  EXPECT_EQ(t->CallerFingerprint, a->Fingerprint());
  EXPECT_EQ(t->Agent, "desk");
  EXPECT_EQ(t->Operation, "task");
  EXPECT_EQ(t->Arguments, R"({"prompt":"hi"})");
  EXPECT_FALSE(t->TraceID.empty()) << "the request's trace id is kept";
  EXPECT_EQ(t->Conversation, "") << "an asynchronous task does not take the caller's conversation";
  EXPECT_EQ(counter("mesh_task_created_total"), created + 1);
  EXPECT_EQ(counter("mesh_task_completed_total"), completed + 1);

  ASSERT_EQ(invoker_->Calls(), 1u);
  LocalInvokeRequest req = invoker_->Call(0);
  EXPECT_EQ(req.AgentID, "desk");
  EXPECT_EQ(req.TaskID, id);
  EXPECT_EQ(req.Caller, "a");
  EXPECT_EQ(req.CallerFingerprint, a->Fingerprint());
  // The request asked for 600000 ms, which is 10 minutes, yet the invoker is told 30. The task's
  // own budget reaches the agent as the end of its context instead, as
  // ARunPastItsBudgetFailsWithTimeout shows with 500 ms.
  EXPECT_EQ(req.Timeout, 30min) << "the configured maximum, not the task's own budget";
  EXPECT_EQ(req.ConversationID, "");
  EXPECT_FALSE(req.AllowInput);
  EXPECT_FALSE(req.Progress) << "no stream was asked for";

  json got = Ask(a, "task.get", {{"task_id", id}});
  EXPECT_EQ(got["state"], "completed");
  EXPECT_EQ(got["result"], json({{"text", "done"}}));
  EXPECT_EQ(got["caller_fingerprint"], a->Fingerprint());
  json events = json::array();
  {
    std::lock_guard lk(mu_);
    for (const auto& e : seen_) events.push_back(e.data);
  }
  // Only one task exists in this test, so the last recorded event is its "completed".
  EXPECT_EQ(events.back()["task_id"], id);
  EXPECT_EQ(events.back()["caller"], "a");
}

TEST_F(ExecutorTest, AcceptanceIsIdempotentPerCallerAndTaskID) {
  StartB();
  AgentPtr a = Peer("a");
  AgentPtr c = Peer("c");
  // Holds the first run open, so the repeated request below meets a task that is still working and
  // not one already finished.
  auto release = std::make_shared<std::promise<void>>();
  invoker_->Then(
      [release](rt::ContextPtr, const LocalInvokeRequest&) -> rt::Result<LocalInvokeResult> {
        release->get_future().wait_for(60s);
        return answer("first");
      });

  // Blanks around the id are trimmed before it is used: " job-1 " is stored, announced and looked
  // up as "job-1".
  json first = Async(a, {{"task_id", " job-1 "}});
  ASSERT_EQ(first["task_id"], "job-1") << first.dump();
  ASSERT_TRUE(WaitState("a", "job-1", "working"));
  // Sent with other arguments on purpose. The id decides, so the new prompt is ignored and the
  // stored Arguments stay empty, as in the first request.
  json again = Async(a, {{"task_id", "job-1"}, {"arguments", {{"prompt", "other"}}}});
  EXPECT_EQ(again["task_id"], "job-1");
  EXPECT_EQ(again["state"], "working")
      << "the second answer is the first task's handle in its current state";
  EXPECT_EQ(again["created_at"], first["created_at"]);
  // Tasks are keyed by caller and id together. This one finds no scripted step left and gets the
  // plain "done", while a's run is still held.
  json fromC = Async(c, {{"task_id", "job-1"}});
  EXPECT_EQ(fromC["state"], "queued") << "another caller's id is another task";
  release->set_value();

  ASSERT_TRUE(WaitState("a", "job-1", "completed"));
  ASSERT_TRUE(WaitState("c", "job-1", "completed"));
  // One run for a's task and one for c's; the repeated request started none.
  EXPECT_EQ(invoker_->Calls(), 2u) << "one run per task";
  EXPECT_EQ(Stored("a", "job-1")->Result, R"({"text":"first"})");
  EXPECT_EQ(Stored("a", "job-1")->Arguments, "") << "the repeat changed nothing";

  // The id becomes a token of the event subject, and NATS separates tokens with dots. An id such
  // as "x.chunk" would otherwise publish its state events on the subject that carries the chunks
  // of task "x".
  json bad = Async(a, {{"task_id", "job.1"}});
  EXPECT_EQ(bad["code"], 2001);
  EXPECT_EQ(bad["message"], "task id contains a character not allowed in a subject token: '.'");

  // An operation this edge does not serve is answered with a rejected
  // handle and its event, and nothing is kept.
  json rejected = Async(a, {{"task_id", "job-2"}, {"operation", "Task"}, {"stream", true}});
  EXPECT_EQ(rejected["state"], "rejected") << rejected.dump();
  EXPECT_EQ(rejected["note"],
            "rejected (3001): operation \"Task\" is not served by this edge; a rejected task is "
            "not kept");
  EXPECT_FALSE(Stored("a", "job-2"));
  EXPECT_TRUE(WaitStates("job-2", {"rejected"}));
  json ghost = Async(a, {{"task_id", "job-3"}, {"target", "ghost"}});
  EXPECT_EQ(ghost["state"], "rejected");
  EXPECT_EQ(
      ghost["note"],
      "rejected (3002): no agent \"ghost\" is attached to this edge; a rejected task is not kept");
  EXPECT_FALSE(Stored("a", "job-3"));
  // The lookup of an existing task comes before the check of the operation, so an unserved
  // operation does not turn a known id into a rejection.
  EXPECT_EQ(Async(a, {{"task_id", "job-1"}, {"operation", "Task"}})["state"], "completed")
      << "a task kept under the id is answered as it stands";
}

TEST_F(ExecutorTest, AnInputRequestPausesOnlyWhenAllowedAndTheAnswerResumesTheConversation) {
  StartB();
  AgentPtr a = Peer("a");
  const int64_t paused = counter("mesh_task_input_required_total");
  // The marker stands on its own last line, indented by two spaces and followed by a carriage
  // return, to show that surrounding white space does not hide it.
  const std::string ask = "Looking at the repository.\n  [[INPUT_REQUIRED: which file?]]\r";
  invoker_->Then([&](rt::ContextPtr, const LocalInvokeRequest&) -> rt::Result<LocalInvokeResult> {
    return answer(ask, " conv-9 ");
  });
  ASSERT_EQ(Async(a, {{"task_id", "ask-1"}, {"allow_input", true}})["state"], "queued");
  ASSERT_TRUE(WaitState("a", "ask-1", "input-required"));
  std::optional<Task> t = Stored("a", "ask-1");
  EXPECT_EQ(t->PendingInput, "which file?");
  // The agent reported " conv-9 ", which is trimmed before it is stored. A paused task must keep
  // its conversation, because the resumed run has to continue it.
  EXPECT_EQ(t->Conversation, "conv-9");
  EXPECT_TRUE(Eventually([&] { return counter("mesh_task_input_required_total") == paused + 1; }))
      << "counted once the pause is saved";
  EXPECT_TRUE(invoker_->Call(0).AllowInput);

  // Input only for a waiting task, and never blank.
  json early = Ask(a, "task.input", {{"task_id", "ask-1"}, {"input", nullptr}});
  EXPECT_EQ(early["code"], 2001);
  EXPECT_EQ(early["message"], "task input requires a non-empty answer");
  json resumed = Ask(a, "task.input", {{"task_id", "ask-1"}, {"input", "main.cpp"}});
  EXPECT_EQ(resumed["state"], "working") << resumed.dump();
  EXPECT_FALSE(resumed.contains("pending_input"));
  ASSERT_TRUE(WaitState("a", "ask-1", "completed"));
  ASSERT_EQ(invoker_->Calls(), 2u);
  LocalInvokeRequest second = invoker_->Call(1);
  EXPECT_EQ(second.Arguments, R"({"prompt":"main.cpp"})") << "only the answer goes to the agent";
  EXPECT_EQ(second.ConversationID, "conv-9") << "in the conversation that asked";
  // The resumed run goes straight from "input-required" to "working"; it does not pass through
  // "queued" again.
  EXPECT_TRUE(WaitStates("ask-1", {"queued", "working", "input-required", "working", "completed"}))
      << json(States("ask-1")).dump();
  // The state is checked before an answer is used: once the task has completed there is no pause
  // to answer, so this is 4003 and no third run starts.
  json late = Ask(a, "task.input", {{"task_id", "ask-1"}, {"input", "again"}});
  EXPECT_EQ(late["code"], 4003);
  EXPECT_EQ(late["message"], "task \"ask-1\" is not waiting for input");

  // Without allow_input the same answer completes the task.
  invoker_->Then([&](rt::ContextPtr, const LocalInvokeRequest&) -> rt::Result<LocalInvokeResult> {
    return answer(ask);
  });
  Async(a, {{"task_id", "ask-2"}});
  ASSERT_TRUE(WaitState("a", "ask-2", "completed"));
  // The marker text is kept word for word as ordinary output, and PendingInput stays empty.
  EXPECT_EQ(Stored("a", "ask-2")->Result, json({{"text", ask}}).dump());
  EXPECT_EQ(Stored("a", "ask-2")->PendingInput, "");
}

TEST_F(ExecutorTest, CancelingARunningTaskEndsItAtOnceAndDiscardsTheLateAnswer) {
  StartB();
  AgentPtr a = Peer("a");
  auto sawCancel = std::make_shared<std::atomic<bool>>(false);
  invoker_->Then(holdUntilCanceled(sawCancel));
  const int64_t canceled = counter("mesh_task_canceled_total");
  Async(a, {{"task_id", "long-1"}});
  ASSERT_TRUE(WaitState("a", "long-1", "working"));

  // The reply already says "canceled" although the invoker may not have noticed yet: the stored
  // state changes first and the run winds down on its own thread.
  json c = Ask(a, "task.cancel", {{"task_id", "long-1"}});
  EXPECT_EQ(c["state"], "canceled") << c.dump();
  ASSERT_TRUE(Eventually([&] { return sawCancel->load(); }))
      << "the invocation sees its context end";
  // Waits until the run has returned its "late answer". Checking the empty Result any earlier
  // would prove nothing, as the answer might still have been on its way.
  ASSERT_TRUE(b_->WaitTaskRuns(30s));
  EXPECT_EQ(Stored("a", "long-1")->State, "canceled");
  EXPECT_EQ(Stored("a", "long-1")->Result, "") << "the late answer is discarded";
  EXPECT_EQ(counter("mesh_task_canceled_total"), canceled + 1);

  // Canceling it again answers it unchanged, without an event.
  json again = Ask(a, "task.cancel", {{"task_id", "long-1"}});
  EXPECT_EQ(again["state"], "canceled");
  // An unchanged updated_at shows that the second cancel wrote nothing to the store.
  EXPECT_EQ(again["updated_at"], c["updated_at"]);
  ASSERT_TRUE(WaitStates("long-1", {"queued", "working", "canceled"}));
  // A marker task shows that every event published before it has arrived.
  Async(a, {{"task_id", "marker"}});
  ASSERT_TRUE(WaitState("a", "marker", "completed"));
  ASSERT_TRUE(WaitStates("marker", {"queued", "working", "completed"}));
  EXPECT_EQ(States("long-1"), (std::vector<std::string>{"queued", "working", "canceled"}))
      << "no completed or failed event after the cancel";

  // An unknown id is answered with 3001, the same code and text a caller gets for another caller's
  // task.
  json none = Ask(a, "task.cancel", {{"task_id", "nope"}});
  EXPECT_EQ(none["code"], 3001);
  EXPECT_EQ(none["message"], "no task \"nope\" for this caller");
}

TEST_F(ExecutorTest, RetryRunsOnlyFailedOrCanceledTasksAgain) {
  StartB();
  AgentPtr a = Peer("a");
  // The step returns an error and not a result, so the run fails. The numeric code is stored as
  // text, here "3002", beside the message.
  invoker_->Then([](rt::ContextPtr, const LocalInvokeRequest&) -> rt::Result<LocalInvokeResult> {
    return codedError(Code::kUnavailable, "agent \"desk\" is not reachable");
  });
  Async(a, {{"task_id", "r-1"}});
  ASSERT_TRUE(WaitState("a", "r-1", "failed"));
  EXPECT_EQ(Stored("a", "r-1")->ErrorCode, "3002");
  EXPECT_EQ(Stored("a", "r-1")->ErrorMessage, "agent \"desk\" is not reachable");

  json retried = Ask(a, "task.retry", {{"task_id", "r-1"}});
  // The handle says "queued" because the retry saves that state before the new run begins, but no
  // event announces it; the event list below goes from "failed" directly to "working".
  EXPECT_EQ(retried["state"], "queued") << retried.dump();
  // Accepting the retry clears the old error at once, so a waiting or working task does not show
  // the failure of its previous run.
  EXPECT_FALSE(retried.contains("error_code"));
  ASSERT_TRUE(WaitState("a", "r-1", "completed"));
  std::optional<Task> t = Stored("a", "r-1");
  EXPECT_EQ(t->ErrorCode, "");
  EXPECT_EQ(t->ErrorMessage, "");
  EXPECT_EQ(t->Result, R"({"text":"done"})");
  EXPECT_TRUE(WaitStates("r-1", {"queued", "working", "failed", "working", "completed"}))
      << "no event for the retry's queued: " << json(States("r-1")).dump();

  Async(a, {{"task_id", "r-2"}, {"operation", "nope"}});
  struct Case {
    std::string id;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"r-1", 4003, "only failed or canceled tasks can be retried; r-1 is completed"},
      {"r-2", 3001, "no task \"r-2\" for this caller"},  // a rejected task is not kept
      {"r-9", 3001, "no task \"r-9\" for this caller"},
  };
  // Each refusal is checked twice, through the signed skill and through the manager's own
  // RetryTask, which must agree on code and text.
  for (const Case& c : cases) {
    json skill = Ask(a, "task.retry", {{"task_id", c.id}});
    EXPECT_EQ(skill["code"], c.code) << c.id;
    EXPECT_EQ(skill["message"], c.message) << c.id;
    rt::Result<Task> http = b_->RetryTask("a", c.id);
    ASSERT_FALSE(http.ok()) << c.id;
    EXPECT_EQ(codeOf(http.error()), c.code) << c.id;
    EXPECT_EQ(http.error().Message(), c.message) << c.id;
  }
}

TEST_F(ExecutorTest, ARunPastItsBudgetFailsWithTimeout) {
  StartB();
  AgentPtr a = Peer("a");
  auto sawEnd = std::make_shared<std::atomic<bool>>(false);
  invoker_->Then(holdUntilCanceled(sawEnd));
  Async(a, {{"task_id", "slow"}, {"timeout_ms", 500}});
  ASSERT_TRUE(WaitState("a", "slow", "failed"));
  // Read once, without polling. Unlike a cancel, a run past its budget is stored as failed only
  // after the invoker has returned, so the flag is already set.
  EXPECT_TRUE(sawEnd->load());
  std::optional<Task> t = Stored("a", "slow");
  EXPECT_EQ(t->ErrorCode, "timeout");
  EXPECT_EQ(t->ErrorMessage, "the task's runtime budget expired");
  EXPECT_EQ(t->Result, "") << "the answer after the budget is discarded";
}

// A time-out no clock can add is the maximum: the sync call gets the invoke
// time-out, the task its whole run budget, and both still answer.
TEST_F(ExecutorTest, HugeOrNegativeTimeoutsMeanTheMaximum) {
  StartB();
  AgentPtr a = Peer("a");
  // Zero and negative values mean no limit of the caller's own. The large ones overflow when
  // scaled up: 2^53 ms is about 9.0e15 ms or 9.0e21 ns, far above the signed 64-bit maximum of
  // about 9.2e18.
  const int64_t values[] = {0, -1, int64_t{1} << 53, 10'000'000'000'000'000, INT64_MAX};
  for (int64_t ms : values) {
    SCOPED_TRACE(ms);
    // Each round makes two calls, one sync and one async, so this is 0, 2, 4, 6 and 8, which also
    // gives the tasks the distinct ids t0 to t8.
    const size_t before = invoker_->Calls();
    json sync = Ask(a, "invoke", {{"target", "desk"}, {"operation", "task"}, {"timeout_ms", ms}});
    EXPECT_EQ(sync["result"]["text"], "done") << sync.dump();
    ASSERT_EQ(invoker_->Calls(), before + 1);
    // A synchronous call is capped at 180 seconds, much less than the 30 minutes an asynchronous
    // run is given.
    EXPECT_EQ(invoker_->Call(before).Timeout, Duration(180s));
    const std::string id = "t" + std::to_string(before);
    Async(a, {{"task_id", id}, {"timeout_ms", ms}});
    EXPECT_TRUE(WaitState("a", id, "completed"));
    ASSERT_EQ(invoker_->Calls(), before + 2);
  }
  Ask(a, "invoke", {{"target", "desk"}, {"operation", "task"}, {"timeout_ms", 1500}});
  EXPECT_EQ(invoker_->Call(invoker_->Calls() - 1).Timeout, Duration(1500ms))
      << "a shorter one still counts";
}

// An agent's result nested past the depth limit is refused, sync and async,
// before anything copies it.
TEST_F(ExecutorTest, AnAgentResultPastTheDepthLimitIsRefused) {
  StartB();
  AgentPtr a = Peer("a");
  auto deep = [](int depth) {
    return [depth](rt::ContextPtr, const LocalInvokeRequest&) -> rt::Result<LocalInvokeResult> {
      LocalInvokeResult r;
      r.OK = true;
      r.Result = internal::Nested(depth);
      return r;
    };
  };
  // 513 is the first depth past the limit of 512. 100000 is deep enough that a recursive copy or
  // parse could exhaust the stack, so the result must be refused before such code sees it.
  for (int depth : {513, 100000}) {
    SCOPED_TRACE(depth);
    invoker_->Then(deep(depth));
    json sync = Ask(a, "invoke", {{"target", "desk"}, {"operation", "task"}});
    EXPECT_EQ(sync["code"], 2001) << sync.dump();
    EXPECT_EQ(sync["message"],
              "agent \"desk\" answered with a result that is not JSON within 512 levels");
    // Each scripted step is used up by one call, so the async half needs its own copy of the deep
    // result; without it the task would complete with "done".
    invoker_->Then(deep(depth));
    const std::string id = "deep" + std::to_string(depth);
    Async(a, {{"task_id", id}});
    ASSERT_TRUE(WaitState("a", id, "failed"));
    std::optional<Task> t = Stored("a", id);
    EXPECT_EQ(t->ErrorCode, "2001");
    EXPECT_EQ(t->ErrorMessage, "the agent answered with a result nested deeper than 512 levels");
  }
  // A result within the limit passes through unchanged, which shows that the refusals above come
  // from the depth and not from nesting as such.
  invoker_->Then(deep(100));
  EXPECT_EQ(Ask(a, "invoke", {{"target", "desk"}, {"operation", "task"}})["result"],
            json::parse(internal::Nested(100)));
}

// A flood of async invokes from ten self-made keys: runs are bounded overall
// and per caller, on a pool of threads; the rest are refused at once,
// retryable, and nothing of them is stored. The admitted ones complete.
// Keys are free to make: eight self-made keys flooding async invokes hold
// at most the new keys' group of runs, each at most its caller's share, and
// a configured peer's task still runs.
TEST_F(ExecutorTest, AFloodOfAsyncInvokesFromSelfMadeKeysLeavesConfiguredPeersTheirRuns) {
  IdentityPtr configured = *GenerateIdentity("cfg");
  // Only the fingerprint is listed, so the configured peer below must be built from this same
  // identity. It has to be in cfg_ before StartB creates the manager.
  cfg_.TrustedPeers = {configured->Fingerprint};
  StartB();
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  const int callers = 8, each = 10;
  // 8 callers with 10 requests each plus the configured peer's task make 81 gated steps, enough
  // even if every request were admitted. Only 33 are taken while the gate is shut, and the steps
  // left over pass at once when it is open.
  for (int i = 0; i < callers * each + 1; ++i) {
    invoker_->Then([&](rt::ContextPtr, const LocalInvokeRequest&) -> rt::Result<LocalInvokeResult> {
      std::unique_lock lk(mu);
      cv.wait_for(lk, 60s, [&] { return open; });
      return answer("done");
    });
  }
  std::vector<AgentPtr> peers;
  for (int c = 0; c < callers; ++c) peers.push_back(Peer("p" + std::to_string(c)));
  // Taken after the peers are connected, so that their own threads are not counted as threads of
  // the task pool.
  const int threadsBefore = internal::ThreadCount();
  std::map<std::string, int> accepted;
  int refused = 0;
  // The callers take turns, so the group fills evenly: each round admits 8 tasks, and the limit of
  // 32 is reached after four rounds with 4 tasks per caller. The remaining 48 requests are
  // refused. The same id under different callers names different tasks.
  for (int i = 0; i < each; ++i) {
    for (int c = 0; c < callers; ++c) {
      const std::string id = "f" + std::to_string(i);
      json r = Async(peers[c], {{"task_id", id}});
      if (r.contains("code")) {
        EXPECT_EQ(r["code"], 4001) << r.dump();
        EXPECT_EQ(r["message"],
                  "too many tasks are running here (at most 64, 8 per caller, 32 for all callers "
                  "met for the first "
                  "time); retry later");
        EXPECT_FALSE(Stored(peers[c]->AgentID(), id)) << "a refused task is not stored";
        ++refused;
      } else {
        ++accepted[peers[c]->AgentID()];
      }
    }
  }
  int total = 0;
  for (const auto& [caller, n] : accepted) {
    // With these turns a caller holds 4 runs, so the shared limit of 32 stops the flood before the
    // per-caller limit of 8 does; this check is an upper bound.
    EXPECT_LE(n, static_cast<int>(kMaxTaskRunsPerCaller)) << caller;
    total += n;
  }
  EXPECT_EQ(total, static_cast<int>(kMaxTaskRunsNewKeys));
  EXPECT_EQ(refused, callers * each - total);
  // The bound is the pool's 64 threads plus 4 for anything else started meanwhile. With a thread
  // for each request the 80 requests would exceed it.
  EXPECT_LE(internal::ThreadCount() - threadsBefore, static_cast<int>(kMaxTaskRuns) + 4);

  // Built by hand because Peer would generate a new key, which would fall into the exhausted group
  // of new callers.
  auto cfgPeer = NewAgent(configured, internal::QuickConfig(nats.url(), "cfg"));
  ASSERT_FALSE(cfgPeer->Start(rt::Background()));
  peers_.push_back(cfgPeer);
  json mine = Async(cfgPeer, {{"task_id", "mine"}});
  EXPECT_FALSE(mine.contains("code")) << "the configured peer's task runs: " << mine.dump();
  {
    // The flag is set under the mutex the steps wait with. Otherwise a step could test it, miss
    // the notification and sleep on until its 60 seconds are over.
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  EXPECT_TRUE(WaitState("cfg", "mine", "completed"));
  for (const auto& [caller, n] : accepted) {
    // No place is freed while the gate is shut, so a caller's admitted tasks are its first n: with
    // n = 4 they are f0 to f3.
    for (int i = 0; i < n; ++i)
      EXPECT_TRUE(WaitState(caller, "f" + std::to_string(i), "completed")) << caller << i;
  }
  // The same caller was refused during the flood. Being admitted now shows that finished runs no
  // longer count against the limits.
  EXPECT_FALSE(Async(peers[0], {{"task_id", "after"}}).contains("code")) << "places are given back";
  EXPECT_TRUE(WaitState(peers[0]->AgentID(), "after", "completed"));
}

// A retry launched while the canceled run is still ending keeps its own
// registration: the old run's end neither fails the new run nor unhooks it
// from cancel.
TEST_F(ExecutorTest, ARetryRacingTheEndOfTheOldRunKeepsItsRegistration) {
  StartB();
  AgentPtr a = Peer("a");
  auto oldSaw = std::make_shared<std::atomic<bool>>(false);
  auto oldRelease = std::make_shared<std::promise<void>>();
  auto newSaw = std::make_shared<std::atomic<bool>>(false);
  // The first step stays in the invoker even after its cancel, until oldRelease is set. That keeps
  // the old run alive while the retry starts a second one for the same task.
  invoker_->Then(holdUntilCanceled(oldSaw, oldRelease));
  invoker_->Then(holdUntilCanceled(newSaw));
  Async(a, {{"task_id", "race"}});
  ASSERT_TRUE(WaitState("a", "race", "working"));
  ASSERT_EQ(b_->CancelLocalTask("a", "race")->State, "canceled");
  // From here the old run has seen its context end and waits only for oldRelease, so the overlap
  // does not depend on timing.
  ASSERT_TRUE(Eventually([&] { return oldSaw->load(); }));

  ASSERT_EQ(b_->RetryTask("a", "race")->State, "queued");
  // Two calls mean that the new run has entered the invoker while the old one is still there.
  ASSERT_TRUE(Eventually([&] { return invoker_->Calls() == 2; }));
  ASSERT_TRUE(WaitState("a", "race", "working"));
  // Let the old run finish and wait until its thread is gone.
  oldRelease->set_value();
  // Two run threads exist until the old one ends; a count of 1 means that its late answer has been
  // dealt with and only the new run is left.
  ASSERT_TRUE(Eventually([&] { return b_->RunningTaskThreadsForTest() == 1; }));
  EXPECT_EQ(Stored("a", "race")->State, "working")
      << "the old run's late answer does not end the new run";

  ASSERT_EQ(b_->CancelLocalTask("a", "race")->State, "canceled");
  // The flag turns true only if the cancel reached the new run's context. Had the old run's end
  // removed the registration, the step would go on waiting and the flag would stay false.
  EXPECT_TRUE(Eventually([&] { return newSaw->load(); }))
      << "the new run was still registered for cancel";
  ASSERT_TRUE(b_->WaitTaskRuns(30s));
  EXPECT_EQ(Stored("a", "race")->State, "canceled");
}

TEST_F(ExecutorTest, StreamedAnswerArrivesInChunksWithAClosingChunk) {
  StartB();
  AgentPtr a = Peer("a");
  std::string all;
  // "piece-" is 6 characters and the number 4, so the 13 pieces make a text of 130 characters.
  for (int i = 0; i < 13; ++i)
    all += "piece-" + std::to_string(1000 + i);  // 13 pieces of 10 characters
  invoker_->Then(
      [all](rt::ContextPtr, const LocalInvokeRequest& req) -> rt::Result<LocalInvokeResult> {
        // Progress is set only for a task that asked for a stream. Without it the step fails the
        // run, and the test stops at the wait for "completed".
        if (!req.Progress) return rt::NewError("no progress callback");
        for (size_t i = 0; i < all.size(); i += 10) req.Progress(all.substr(i, 10));
        // The final answer is longer than what was streamed. The extra text must still reach a
        // watcher, so it travels in the closing chunk.
        return answer(all + " and more");
      });
  json handle = Async(a, {{"task_id", "s-1"}, {"stream", true}});
  EXPECT_EQ(handle["note"],
            "the task continues whether or not the caller stays connected; query it with the "
            "task.get skill, or "
            "watch mesh.event.task.s-1 and mesh.event.task.s-1.chunk for the streamed answer");
  ASSERT_TRUE(WaitState("a", "s-1", "completed"));

  // The closing chunk follows the stored "completed".
  ASSERT_TRUE(Eventually([&] { return b_->TaskTail("a", "s-1", 10).size() == 3; }));
  std::vector<TaskChunk> tail = b_->TaskTail("a", "s-1", 10);
  ASSERT_EQ(tail.size(), 3u);
  // Five pieces of 10 characters fill a chunk of 50. The 130 streamed characters give two full
  // chunks, and the closing one holds the remaining 30 plus the 9 of " and more".
  EXPECT_EQ(tail[0], (TaskChunk{1, all.substr(0, 50), false}));
  EXPECT_EQ(tail[1], (TaskChunk{2, all.substr(50, 50), false}));
  EXPECT_EQ(tail[2], (TaskChunk{3, all.substr(100) + " and more", true}));
  ASSERT_TRUE(Eventually([&] { return Chunks("s-1").size() == 3; }));
  // Comparing the dumps works because nlohmann::json keeps object keys sorted, so both sides print
  // them in the same order.
  EXPECT_EQ(
      Chunks("s-1")[2].dump(),
      json(
          {{"last", true}, {"seq", 3}, {"task_id", "s-1"}, {"text", all.substr(100) + " and more"}})
          .dump());

  // A tail of 2 returns the newest two of the three chunks, oldest first: numbers 2 and 3.
  json withTail = Ask(a, "task.get", {{"task_id", "s-1"}, {"tail", 2}});
  ASSERT_EQ(withTail["chunks"].size(), 2u) << withTail.dump();
  EXPECT_EQ(withTail["chunks"][0]["seq"], 2);
  EXPECT_EQ(withTail["chunks"][1]["last"], true);
  // A tail out of range counts as 0, not as the nearest limit, so 200 yields no chunks at all
  // while the task itself is still served.
  for (int tail : {200, -1, 0}) {
    json plain = Ask(a, "task.get", {{"task_id", "s-1"}, {"tail", tail}});
    EXPECT_FALSE(plain.contains("chunks")) << tail;
    EXPECT_EQ(plain["state"], "completed") << tail;
  }
}

// The task skills serve a task only to the signed caller that created it.
TEST_F(ExecutorTest, TaskSkillsAnswerOnlyTheSignedCallerThatCreatedTheTask) {
  StartB();
  AgentPtr a = Peer("a");
  Async(a, {{"task_id", "mine"}});
  ASSERT_TRUE(WaitState("a", "mine", "completed"));

  // An unsigned envelope that names "a" as its sender.
  natsx::ConnPtr raw = *natsx::Connect(nats.url(), {});
  for (const char* skill : {"task.get", "task.cancel", "task.retry", "task.input"}) {
    Envelope e = newEnvelope("a", nullptr, MessageType::kRequest, "b", "");
    ASSERT_FALSE(attachPayload(nullptr, e,
                               std::optional<ojson>(ToJSON(RequestPayload{
                                   skill, json{{"task_id", "mine"}, {"input", "x"}}, "", ""}))));
    // The reply inbox is subscribed before the request is published; in the other order a quick
    // reply could find no subscriber and be lost.
    std::string inbox = raw->NewInbox();
    auto sub = *raw->SubscribeSync(inbox);
    ASSERT_FALSE(raw->Publish("mesh.agent.b.inbox", *marshal(e), inbox));
    rt::Result<natsx::Msg> m = sub->Next(natsx::Millis(10000));
    ASSERT_TRUE(m.ok()) << skill;
    Envelope reply = *decodeEnvelope(m->data);
    ASSERT_TRUE(reply.Error) << skill;
    // B pinned a's key when the task was created: the guard refuses it.
    EXPECT_EQ(reply.Error->Code, 3004) << skill;
    EXPECT_EQ(reply.Error->Message,
              "sender \"a\" is unsigned but its identity is pinned; an unsigned envelope cannot "
              "speak for it")
        << skill;
  }
  EXPECT_EQ(Stored("a", "mine")->State, "completed")
      << "nothing was changed for the unsigned sender";

  // After a restart that lost the trust pins, another key under the same id
  // is verified but is not the key that created the task.
  a->Stop();
  b_->Stop();
  // The old manager's runs must be over before a second manager works on the same store.
  ASSERT_TRUE(b_->WaitTaskRuns(30s));
  StartB();
  AgentPtr impostor = Peer("a");
  ASSERT_NE(impostor->Fingerprint(), a->Fingerprint());
  for (const char* skill : {"task.get", "task.cancel", "task.retry", "task.input"}) {
    json r = Ask(impostor, skill, {{"task_id", "mine"}, {"input", "x"}});
    // The answer is the same as for an id that does not exist, so the other key does not learn
    // that the task is there.
    EXPECT_EQ(r["code"], 3001) << skill << r.dump();
    EXPECT_EQ(r["message"], "no task \"mine\" for this caller") << skill;
  }
  // The skills' input is checked first.
  EXPECT_EQ(Ask(impostor, "task.get", nullptr)["message"],
            "the task skills require an input object with a task_id");
}

// The executor's input webhook: the operator's receiver gets the paused task,
// once per pause.
TEST_F(ExecutorTest, APauseNotifiesTheExecutorWebhookWithTheTask) {
  rt::IoPool pool(1);
  std::mutex mu;
  // Filled by the server's thread and read by the test, so mu guards both sides.
  std::vector<std::pair<std::string, std::string>> got;  // state header, body
  net::ServerOptions opt;
  // Port 0 lets the system pick a free port, which Port() reports once Listen has succeeded.
  opt.addr = "127.0.0.1:0";
  opt.handler = [&](net::Request& req, net::ResponseWriter& w) -> net::Task {
    std::string state;
    req.ForEachHeader([&](std::string_view k, std::string_view v) {
      if (net::EqualFold(k, "X-Ostrivo-Task-State")) state = v;
    });
    // Reads at most 1 MiB. A body that cannot be read is recorded as an empty string, so the
    // request is still counted and ParseTask then reports the problem.
    rt::Result<std::string> body = co_await req.ReadBody(1 << 20);
    {
      std::lock_guard lk(mu);
      got.emplace_back(state, body ? *body : "");
    }
    w.WriteHeader(204);
  };
  auto server = std::make_shared<net::Server>(pool.Executor(), std::move(opt));
  ASSERT_FALSE(server->Listen());
  // Serve runs on the pool, and its end is delivered through a future that the test can wait for.
  auto served = boost::asio::co_spawn(pool.Executor(), server->Serve(), boost::asio::use_future);
  // Must be set before StartB, which hands cfg_ to the new manager.
  cfg_.TaskExecutorWebhook = "http://127.0.0.1:" + std::to_string(server->Port()) + "/hook";
  StartB();
  AgentPtr a = Peer("a");
  auto asks = [](rt::ContextPtr, const LocalInvokeRequest&) -> rt::Result<LocalInvokeResult> {
    return answer("[[INPUT_REQUIRED: which file?]]");
  };
  // Scripted twice, once for the first run and once for the run that the answer starts, so the
  // task pauses again.
  invoker_->Then(asks);
  invoker_->Then(asks);
  Async(a, {{"task_id", "hooked"}, {"allow_input", true}});
  ASSERT_TRUE(WaitState("a", "hooked", "input-required"));
  auto count = [&] {
    std::lock_guard lk(mu);
    return got.size();
  };
  ASSERT_TRUE(Eventually([&] { return count() == 1; }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(got[0].first, "input-required");
    rt::Result<Task> body = ParseTask(got[0].second);
    ASSERT_TRUE(body.ok()) << got[0].second;
    EXPECT_EQ(body->PendingInput, "which file?");
    EXPECT_EQ(*body, *Stored("a", "hooked")) << "the task as stored after the pause";
  }
  // Resumed and paused again: a second notification.
  ASSERT_TRUE(b_->ResolveTaskInput("a", "hooked", R"("a.txt")").ok());
  ASSERT_TRUE(Eventually([&] { return count() == 2; }));
  ASSERT_TRUE(WaitState("a", "hooked", "input-required"));
  // The handler refers to mu and got, which are destroyed before the pool. The server is therefore
  // closed, and the end of Serve awaited for up to 10 seconds, while they still exist.
  server->Close();
  served.wait_for(10s);
}

// Refused async invokes by the thousand are answered and never stored; a
// real task that was working when the edge stopped is failed by the next
// start's sweep, however many other tasks the table holds.
TEST_F(ExecutorTest, RefusedInvokesAreNotStoredAndTheNextStartSweepsARunningTask) {
  cfg_.RateLimit.Enabled = false;  // the caller's rate is not what is tested
  ASSERT_FALSE(store_->SaveTask(Task{.TaskID = "real",
                                     .Caller = "a",
                                     .Agent = "desk",
                                     .Operation = "task",
                                     .State = "working",
                                     .CreatedAt = Now() - 1h,
                                     .UpdatedAt = Now() - 1h}));
  StartB();
  AgentPtr a = Peer("a");
  // The agent does not serve this operation, so each request is rejected before anything could be
  // stored.
  for (int i = 0; i < 1200; ++i) {
    json r = Async(a, {{"task_id", "no-" + std::to_string(i)}, {"operation", "unserved"}});
    ASSERT_EQ(r["state"], "rejected") << r.dump();
  }
  // The limit of 2000 lies above the 1200 rejected requests, so any of them that had been stored
  // would show up in the count.
  EXPECT_EQ(b_->ExecutorTasks(TaskFilter{.Caller = "a", .Limit = 2000})->size(), 1u)
      << "only the real task is kept";
  // Finished tasks newer than the working one fill more than a sweep's page.
  for (int i = 0; i < 1200; ++i) {
    // Written straight to the store, which needs no runs and leaves the states as given.
    ASSERT_FALSE(store_->SaveTask(Task{.TaskID = "done-" + std::to_string(i),
                                       .Caller = "a",
                                       .State = "completed",
                                       .CreatedAt = Now(),
                                       .UpdatedAt = Now()}));
  }
  b_->Stop();
  ASSERT_TRUE(b_->WaitTaskRuns(60s));
  StartB();  // the restart sweeps
  std::optional<Task> real = Stored("a", "real");
  ASSERT_TRUE(real);
  EXPECT_EQ(real->State, "failed");
  EXPECT_EQ(real->ErrorCode, "edge-restarted");
}

// Without NATS: the start-up sweep and the operator's entry points.
class ExecutorStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bw-executor-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    db_ = *db::Open(dir_ + "/gateway.db");
    store_ = *meshstate::NewStore(db_);
  }
  // Runs started by a retry or a resume still use the database, so they are waited for before it
  // is closed.
  void TearDown() override {
    if (m_) {
      EXPECT_TRUE(m_->WaitTaskRuns(60s));
    }
    db_->Close();
    std::filesystem::remove_all(dir_);
  }
  // Stores a task of caller "a" that was created and last updated `age` ago, without going through
  // the manager, so it can hold states such as "working" with no run behind them.
  Task Put(std::string id, std::string state, Duration age = 0s) {
    Task t;
    t.TaskID = std::move(id);
    t.Caller = "a";
    t.Agent = "desk";
    t.Operation = "task";
    t.State = std::move(state);
    t.CreatedAt = Now() - age;
    t.UpdatedAt = t.CreatedAt;
    EXPECT_FALSE(store_->SaveTask(t));
    return t;
  }
  std::string dir_;
  std::shared_ptr<db::DB> db_;
  std::shared_ptr<meshstate::Store> store_;
  ManagerPtr m_;
};

TEST_F(ExecutorStoreTest, TheStartupSweepFailsInterruptedTasksAndKeepsPausedOnesResumable) {
  Put("w", "working");
  Put("q", "queued");
  Put("paused", "input-required");
  Put("old-done", "completed", 8 * 24h);
  Put("old-paused", "input-required", 8 * 24h);
  Put("recent-done", "completed", 1h);
  m_ = NewManager(DefaultConfig());
  m_->SetTaskStore(store_);
  auto invoker = std::make_shared<scriptedTaskInvoker>();
  m_->SetLocalInvoker(invoker);
  const int64_t failed = counter("mesh_task_failed_total");
  m_->SweepTasks();

  auto state = [&](const char* id) {
    auto t = m_->ExecutorTask("a", id);
    return t.ok() && *t ? (*t)->State : std::string("<none>");
  };
  EXPECT_EQ(state("w"), "failed");
  EXPECT_EQ(state("q"), "failed");
  EXPECT_EQ(state("paused"), "input-required");
  EXPECT_EQ(state("old-done"), "<none>") << "finished and older than the retention: pruned";
  EXPECT_EQ(state("old-paused"), "input-required") << "only finished tasks are pruned";
  EXPECT_EQ(state("recent-done"), "completed");
  // Two tasks were failed by the sweep, "w" and "q"; the paused and the finished ones are not
  // counted.
  EXPECT_EQ(counter("mesh_task_failed_total"), failed + 2);
  std::optional<Task> w = *m_->ExecutorTask("a", "w");
  EXPECT_EQ(w->ErrorCode, "edge-restarted");
  EXPECT_EQ(
      w->ErrorMessage,
      "the edge restarted while this task was running; resumable execution is not implemented yet");

  // This manager never saw the pause, so what it needs to resume comes from the store. An answer
  // that is not a string is wrapped in a sentence and printed again, with its keys sorted:
  // {"b":2,"a":1} becomes {"a":1,"b":2}.
  rt::Result<Task> resumed = m_->ResolveTaskInput("a", "paused", R"({"b":2,"a":1})");
  ASSERT_TRUE(resumed.ok()) << resumed.error().Message();
  EXPECT_EQ(resumed->State, "working");
  ASSERT_TRUE(Eventually([&] { return state("paused") == "completed"; }));
  EXPECT_EQ(invoker->Call(0).Arguments,
            json({{"prompt", "The requester answered with the following JSON:\n{\"a\":1,\"b\":2}"}})
                .dump());

  rt::Result<std::vector<Task>> listed =
      m_->ExecutorTasks(TaskFilter{.Caller = "a", .States = {"failed"}});
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 2u);
}

// A store that fails the saves of one state.
class failingStore : public TaskStore {
 public:
  explicit failingStore(std::shared_ptr<TaskStore> inner) : inner_(std::move(inner)) {}
  rt::Result<std::optional<Task>> GetTask(std::string_view caller, std::string_view id) override {
    return inner_->GetTask(caller, id);
  }
  rt::Result<std::optional<TaskStub>> GetTaskStub(std::string_view id) override {
    return inner_->GetTaskStub(id);
  }
  rt::Result<std::vector<TaskStub>> ListTaskStubs(Time before, int limit) override {
    return inner_->ListTaskStubs(before, limit);
  }
  rt::Result<std::vector<Task>> ListTasks(const TaskFilter& f) override {
    return inner_->ListTasks(f);
  }
  rt::Result<int64_t> PruneTasks(Time cutoff) override { return inner_->PruneTasks(cutoff); }
  rt::Error SaveTask(const Task& t) override {
    // Returns before the inner store is called, so the row keeps what the previous successful save
    // wrote.
    if (t.State == failState) return rt::NewError("disk full");
    return inner_->SaveTask(t);
  }
  rt::Error SaveTaskStub(const TaskStub& s) override { return inner_->SaveTaskStub(s); }
  // Read without a lock on the thread of a run, so a test changes it only while no run is active,
  // after WaitTaskRuns.
  std::string failState;

 private:
  std::shared_ptr<TaskStore> inner_;
};

// A store failure inside a run ends the run and leaves the stored task as
// it was; the records the executor keeps beside the store follow the store.
TEST_F(ExecutorStoreTest, AStoreFailureInsideARunLeavesTheStoredTaskAsItWas) {
  auto store = std::make_shared<failingStore>(store_);
  m_ = NewManager(DefaultConfig());
  m_->SetTaskStore(store);
  auto invoker = std::make_shared<scriptedTaskInvoker>();
  m_->SetLocalInvoker(invoker);
  // Starts as "failed" because a retry accepts only failed or canceled tasks.
  Put("t", "failed");
  auto state = [&] { return (*m_->ExecutorTask("a", "t"))->State; };

  // Saving "queued" still works, so the retry is accepted; the run then fails at its first own
  // save, before the agent is called.
  store->failState = "working";
  ASSERT_EQ(m_->RetryTask("a", "t")->State, "queued");
  ASSERT_TRUE(m_->WaitTaskRuns(30s));
  EXPECT_EQ(state(), "queued") << "the run could not begin";
  EXPECT_EQ(invoker->Calls(), 0u);
  // No run is left for this task, so the cancel acts on the stored state alone. It also brings the
  // task into a state that can be retried again.
  ASSERT_EQ(m_->CancelLocalTask("a", "t")->State, "canceled");

  // Now the run begins and the agent answers, but the result cannot be saved, so the task stays
  // "working" with no run behind it.
  store->failState = "completed";
  ASSERT_EQ(m_->RetryTask("a", "t")->State, "queued");
  ASSERT_TRUE(m_->WaitTaskRuns(30s));
  // One call in total: the first retry never reached the invoker.
  EXPECT_EQ(invoker->Calls(), 1u);
  EXPECT_EQ(state(), "working") << "the finish could not be saved";
  // Saves of the states used here work again, and a task left "working" by the failed save can
  // still be canceled.
  store->failState.clear();
  ASSERT_EQ(m_->CancelLocalTask("a", "t")->State, "canceled");
  EXPECT_EQ(state(), "canceled");
}

TEST(ExecutorNoStore, EveryEntryPointAnswersItsNoStoreError) {
  ManagerPtr m = NewManager(DefaultConfig());
  // The wording differs between "gateway" and "edge" from one entry point to the next, so each
  // text is listed, while the code is 5001 for each of them.
  const std::pair<rt::Error, std::string> cases[] = {
      {m->ExecutorTasks({}).error(), "this gateway has no task store configured"},
      {m->ExecutorTask("a", "t").error(), "this gateway has no task store configured"},
      {m->CancelLocalTask("a", "t").error(), "this edge has no task store configured"},
      {m->RetryTask("a", "t").error(), "this edge has no task store configured"},
      {m->ResolveTaskInput("a", "t", "\"x\"").error(), "this gateway has no task store configured"},
  };
  for (const auto& [err, text] : cases) {
    EXPECT_EQ(err.Message(), text);
    EXPECT_EQ(codeOf(err), 5001) << text;
  }
  m->SweepTasks();  // nothing to do, nothing to fail
}

TEST(ExecutorInputs, TaskSkillInputAndAnswerText) {
  struct InputCase {
    json input;
    std::string error;  // empty: accepted
    std::string id;
    int64_t tail;
  };
  // The last rows mark the range of tail: 128 is the largest value accepted, while 129 and -1 are
  // no errors but become 0. Ids are trimmed, so " t " gives "t" and a blank one is refused.
  const InputCase inputs[] = {
      {nullptr, "the task skills require an input object with a task_id", "", 0},
      {json("t"), "task input is malformed: input is a JSON string, not an object", "", 0},
      {json{{"task_id", 5}}, "task input is malformed: field task_id must be a string", "", 0},
      {json{{"task_id", "t"}, {"tail", "2"}},
       "task input is malformed: field tail must be an integer", "", 0},
      {json{{"task_id", "  "}}, "a task_id is required", "", 0},
      {json{{"task_id", " t "}, {"tail", 128}}, "", "t", 128},
      {json{{"task_id", "t"}, {"tail", 129}}, "", "t", 0},
      {json{{"task_id", "t"}, {"tail", -1}}, "", "t", 0},
  };
  for (const InputCase& c : inputs) {
    rt::Result<taskSkillInput> in = taskInputFrom(c.input);
    if (!c.error.empty()) {
      ASSERT_FALSE(in.ok()) << c.input.dump();
      EXPECT_EQ(in.error().Message(), c.error);
      EXPECT_EQ(codeOf(in.error()), 2001);
      continue;
    }
    ASSERT_TRUE(in.ok()) << c.input.dump() << ": " << in.error().Message();
    EXPECT_EQ(in->TaskID, c.id);
    EXPECT_EQ(in->Tail, c.tail);
  }

  // A JSON string is passed on bare; other values are printed compactly after a fixed sentence, so
  // "[1, 2]" becomes [1,2]. Nesting of 512 is accepted and 513 refused. The 100000 unclosed
  // brackets are reported as too deep and not as a syntax error, so the depth is judged before the
  // text is read to its end.
  const std::pair<std::string, std::string> answers[] = {
      {R"("main.cpp")", "main.cpp"},
      {R"({"a":1})", "The requester answered with the following JSON:\n{\"a\":1}"},
      {"[1, 2]", "The requester answered with the following JSON:\n[1,2]"},
      {"  null ", "error: task input requires a non-empty answer"},
      {"", "error: task input requires a non-empty answer"},
      {"{nope", "error: task input is not valid JSON: "},
      {std::string(512, '[') + std::string(512, ']'),
       "The requester answered with the following JSON:\n" + std::string(512, '[') +
           std::string(512, ']')},
      {std::string(513, '[') + std::string(513, ']'),
       "error: task input is not valid JSON: it nests deeper than 512"},
      {std::string(100000, '['), "error: task input is not valid JSON: it nests deeper than 512"},
  };
  for (const auto& [raw, want] : answers) {
    rt::Result<std::string> text = taskAnswerText(raw);
    // Entries that begin with "error: " expect a refusal. That prefix is 7 characters long and is
    // cut off before comparing, and only the start of the message is matched, because the details
    // after "is not valid JSON: " come from the parser.
    if (want.starts_with("error: ")) {
      ASSERT_FALSE(text.ok()) << raw;
      EXPECT_TRUE(text.error().Message().starts_with(want.substr(7))) << text.error().Message();
      EXPECT_EQ(codeOf(text.error()), 2001);
    } else {
      ASSERT_TRUE(text.ok()) << raw;
      EXPECT_EQ(*text, want);
    }
  }
}

}  // namespace
}  // namespace bellwick::mesh
