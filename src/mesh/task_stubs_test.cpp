// Remote task stubs against a real nats-server: a manager with a task store
// in memory starts tasks on a scripted peer agent, follows its signed events
// (and refuses unsigned or foreign ones), refreshes, answers and cancels
// through the peer's task skills, and fires the caller-side webhooks.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "mesh/agent.h"
#include "mesh/internal/nuid.h"
#include "mesh/internal/test_mesh.h"
#include "mesh/internal/test_natsd.h"
#include "mesh/internal/test_receiver.h"
#include "mesh/manager.h"
#include "mesh/nats.h"
#include "mesh/task_store.h"
#include "rt/json_text.h"

namespace bellwick::mesh {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Task stubs in memory; every stub lookup is counted, so a test can wait
// until the event handler has looked for a stub.
class memoryTaskStore : public TaskStore {
 public:
  rt::Result<std::optional<Task>> GetTask(std::string_view caller, std::string_view id) override {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(std::string(caller) + "/" + std::string(id));
    if (it == tasks_.end()) return std::optional<Task>();
    return std::optional<Task>(it->second);
  }
  rt::Result<std::optional<TaskStub>> GetTaskStub(std::string_view id) override {
    std::lock_guard lock(mu_);
    ++lookups_[std::string(id)];
    cv_.notify_all();
    auto it = stubs_.find(std::string(id));
    if (it == stubs_.end()) return std::optional<TaskStub>();
    return std::optional<TaskStub>(it->second);
  }
  rt::Result<std::vector<TaskStub>> ListTaskStubs(Time before, int limit) override {
    std::lock_guard lock(mu_);
    std::vector<TaskStub> out;
    for (const auto& [id, s] : stubs_) {
      if (before == Time{} || s.CreatedAt < before) out.push_back(s);
    }
    std::sort(out.begin(), out.end(),
              [](const TaskStub& a, const TaskStub& b) { return a.CreatedAt > b.CreatedAt; });
    if (limit <= 0) limit = 50;
    if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
    return out;
  }
  rt::Result<std::vector<Task>> ListTasks(const TaskFilter&) override {
    return std::vector<Task>{};
  }
  rt::Result<int64_t> PruneTasks(Time) override { return int64_t{0}; }
  rt::Error SaveTask(const Task& t) override {
    std::lock_guard lock(mu_);
    tasks_[t.Caller + "/" + t.TaskID] = t;
    return {};
  }
  rt::Error SaveTaskStub(const TaskStub& s) override {
    std::lock_guard lock(mu_);
    stubs_[s.TaskID] = s;
    ++saves_;
    return {};
  }

  std::optional<TaskStub> stub(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = stubs_.find(id);
    if (it == stubs_.end()) return std::nullopt;
    return it->second;
  }
  void put(const TaskStub& s) { (void)SaveTaskStub(s); }
  bool waitLookup(const std::string& id, int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return lookups_[id] >= n; });
  }
  int saves() {
    std::lock_guard lock(mu_);
    return saves_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, TaskStub> stubs_;
  std::map<std::string, Task> tasks_;
  std::map<std::string, int> lookups_;
  int saves_ = 0;
};

Config baseConfig(const std::string& url, const std::string& id) {
  return internal::QuickConfig(url, id);
}

using internal::Eventually;

// What the scripted peer was asked.
struct asked {
  std::string skill;
  json input;
};

class TaskStubsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nats.ok()) << nats.failure();
    dir_ = std::filesystem::temp_directory_path() / ("bw-stubs-" + internal::NextNUID());
    std::filesystem::create_directories(dir_);
    peerIdentity_ = *GenerateIdentity("b");
    peer_ = NewAgent(peerIdentity_, baseConfig(nats.url(), "b"));
    for (const char* skill : {"invoke", "task.get", "task.input", "task.cancel"}) {
      peer_->RegisterSkill(skill,
                           [this, skill](rt::ContextPtr, const json& input,
                                         const RequestMeta&) -> rt::Result<ojson> {
                             std::function<rt::Result<ojson>(const json&)> answer;
                             {
                               std::lock_guard lock(mu_);
                               asked_.push_back({skill, input});
                               answer = answers_[skill];
                             }
                             if (!answer) return ojson();
                             return answer(input);
                           });
    }
    ASSERT_FALSE(peer_->Start(rt::Background()));
  }
  void TearDown() override {
    if (manager_) manager_->Stop();
    if (peer_) peer_->Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The caller gateway "a" with the store, started.
  ManagerPtr Caller(std::function<void(Config&)> tweak = nullptr,
                    std::function<void(Manager&)> before = nullptr) {
    Config c = baseConfig(nats.url(), "a");
    c.IdentityPath = (dir_ / "a.json").string();
    if (tweak) tweak(c);
    manager_ = NewManager(c);
    manager_->SetTaskStore(store_);
    if (before) before(*manager_);
    EXPECT_FALSE(manager_->Start(rt::Background()));
    EXPECT_TRUE(manager_->WaitOpenStubRefresh(10s))
        << "the refresh at start is done before the stubs are stored";
    return manager_;
  }
  void Answer(const std::string& skill, std::function<rt::Result<ojson>(const json&)> f) {
    std::lock_guard lock(mu_);
    answers_[skill] = std::move(f);
  }
  std::vector<asked> Asked(const std::string& skill) {
    std::lock_guard lock(mu_);
    std::vector<asked> out;
    for (const auto& a : asked_) {
      if (a.skill == skill) out.push_back(a);
    }
    return out;
  }
  // A task state event published by the peer, signed with its identity.
  void PeerEvent(const std::string& id, std::string_view state, const std::string& caller = "a",
                 const std::string& message = "") {
    taskEvent e{id, caller, std::string(state), Now(), "", message};
    ASSERT_FALSE(peer_->Emit("task." + id, json::parse(MarshalTaskEvent(e))));
  }
  // The bytes of an event envelope from `from`, signed by `signer` (none:
  // unsigned).
  static std::string EventBytes(const std::string& from, const Identity* signer,
                                const std::string& id, std::string_view state) {
    taskEvent e{id, "a", std::string(state), Now(), "", ""};
    Envelope env = newEnvelope(from, signer, MessageType::kEmit, "", "");
    EXPECT_FALSE(attachPayload(signer, env,
                               std::optional<ojson>(ToJSON(
                                   EventPayload{"task." + id, json::parse(MarshalTaskEvent(e))}))));
    return *marshal(env);
  }
  static ojson Handle(const std::string& id, std::string_view state) {
    TaskHandle h{id, std::string(state), Now(), "task.get", ""};
    return ojson::parse(MarshalTaskHandle(h));
  }
  static ojson TaskObject(const std::string& id, std::string_view state,
                          const std::string& result = "", const std::string& pending = "",
                          std::vector<TaskChunk> chunks = {}) {
    TaskWithChunks t;
    t.task.TaskID = id;
    t.task.Caller = "a";
    t.task.State = std::string(state);
    t.task.Result = result;
    t.task.PendingInput = pending;
    t.task.CreatedAt = t.task.UpdatedAt = Now();
    t.Chunks = std::move(chunks);
    return ojson::parse(MarshalTaskWithChunks(t));
  }
  std::string StateOf(const std::string& id) {
    std::optional<TaskStub> s = store_->stub(id);
    return s ? s->State : "<none>";
  }

  internal::TestNatsServer nats;
  std::filesystem::path dir_;
  std::shared_ptr<memoryTaskStore> store_ = std::make_shared<memoryTaskStore>();
  IdentityPtr peerIdentity_;
  AgentPtr peer_;
  ManagerPtr manager_;
  std::mutex mu_;
  std::vector<asked> asked_;
  std::map<std::string, std::function<rt::Result<ojson>(const json&)>> answers_;
};

TEST_F(TaskStubsTest, CreateSendsAnAsyncInvokeAndReadsTheReplyIntoTheStub) {
  auto a = Caller();
  struct Case {
    std::string name;
    ojson reply;  // the peer's output; null: none
    std::string state;
    bool sync;
    std::string result;
  };
  const Case cases[] = {
      {"handle", Handle("t-handle", "queued"), "queued", false, ""},
      {"rejected handle", Handle("t-rejected", "rejected"), "rejected", false, ""},
      {"plain output", ojson{{"x", 1}, {"a", "b"}}, "completed", true, R"({"x":1,"a":"b"})"},
      {"handle without state", ojson{{"task_id", "t"}}, "completed", true, R"({"task_id":"t"})"},
      {"no output", nullptr, "working", false, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer("invoke", [&c](const json&) -> rt::Result<ojson> { return c.reply; });
    const std::string id = "t-" + std::to_string(++n);
    rt::Result<TaskStub> s =
        a->CreateRemoteTask("b", "", json{{"operation", "task"}, {"async", false}}, " " + id + " ",
                            n % 2 == 0, n % 2 == 1, "", 0s);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(s->TaskID, id);
    EXPECT_EQ(s->Target, "b");
    EXPECT_EQ(s->Skill, "invoke");
    EXPECT_EQ(s->State, c.state);
    EXPECT_EQ(s->CompletedSync, c.sync);
    EXPECT_EQ(s->Result, c.result);
    std::optional<TaskStub> kept = store_->stub(id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->State, c.state);
    const json sent = Asked("invoke").back().input;
    EXPECT_EQ(sent["operation"], "task");
    EXPECT_EQ(sent["async"], true) << "async is forced";
    EXPECT_EQ(sent["task_id"], id);
    EXPECT_EQ(sent.contains("stream"), n % 2 == 0);
    EXPECT_EQ(sent.contains("allow_input"), n % 2 == 1);
  }

  // A blank id gets a fresh one; a caller's own flags stay when not forced.
  Answer("invoke",
         [](const json& in) -> rt::Result<ojson> { return Handle(in["task_id"], "queued"); });
  rt::Result<TaskStub> fresh =
      a->CreateRemoteTask("b", "invoke", json{{"stream", false}}, "  ", false, false, "", 0s);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->TaskID.size(), 22u);
  EXPECT_EQ(Asked("invoke").back().input["stream"], false);

  // Refusals before anything is sent, and a peer failure, make no stub.
  const size_t sentBefore = Asked("invoke").size();
  struct Bad {
    std::string target, id, notify, message;
  };
  const Bad bad[] = {
      {"  ", "t-x", "", "a remote task needs a target peer"},
      {"b", "a.b", "", "task id contains a character not allowed in a subject token: '.'"},
      {"b", "t-x", "http://127.0.0.1:9/hook", "notifyUrl is not allowed: "},
  };
  for (const Bad& c : bad) {
    rt::Result<TaskStub> s =
        a->CreateRemoteTask(c.target, "", json::object(), c.id, false, false, c.notify, 0s);
    ASSERT_FALSE(s.ok()) << c.message;
    EXPECT_EQ(s.error().Message().rfind(c.message, 0), 0u) << s.error().Message();
  }
  EXPECT_EQ(Asked("invoke").size(), sentBefore);
  Answer("invoke", [](const json&) -> rt::Result<ojson> {
    return codedError(Code::kUnavailable, "agent gone");
  });
  rt::Result<TaskStub> failed =
      a->CreateRemoteTask("b", "", json::object(), "t-fail", false, false, "", 0s);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "agent gone");
  // The stub was saved before the request went out: it stays, failed.
  ASSERT_TRUE(store_->stub("t-fail"));
  EXPECT_EQ(store_->stub("t-fail")->State, "failed");
  EXPECT_EQ(store_->stub("t-fail")->ErrorMessage, "agent gone");
}

TEST_F(TaskStubsTest, SignedEventsOfTheTargetMoveTheStubByTheStateRule) {
  auto a = Caller();
  Answer("invoke",
         [](const json& in) -> rt::Result<ojson> { return Handle(in["task_id"], "queued"); });
  ASSERT_TRUE(a->CreateRemoteTask("b", "", json::object(), "t1", false, false, "", 0s).ok());

  PeerEvent("t1", "working");
  ASSERT_TRUE(Eventually([&] { return StateOf("t1") == "working"; })) << StateOf("t1");
  PeerEvent("t1", "completed", "a", "all good");
  ASSERT_TRUE(Eventually([&] { return StateOf("t1") == "completed"; })) << StateOf("t1");
  EXPECT_EQ(store_->stub("t1")->ErrorMessage, "all good");

  // A final stub takes only its own state again (which refreshes the
  // message); a chunk event never moves it.
  PeerEvent("t1", "working");
  PeerEvent("t1", "completed", "a", "again");
  ASSERT_TRUE(Eventually([&] { return store_->stub("t1")->ErrorMessage == "again"; }));
  EXPECT_EQ(StateOf("t1"), "completed");
  ASSERT_TRUE(a->CreateRemoteTask("b", "", json::object(), "t2", false, false, "", 0s).ok());
  ASSERT_FALSE(peer_->Emit("t2.chunk", json{{"task_id", "t2"}, {"state", "completed"}}));
  ASSERT_FALSE(peer_->Emit("task.t2.chunk",
                           json{{"task_id", "t2"}, {"seq", 1}, {"text", "x"}, {"last", true}}));
  PeerEvent("t2", "working");
  ASSERT_TRUE(Eventually([&] { return StateOf("t2") == "working"; }));
}

TEST_F(TaskStubsTest, UnsignedForeignAndOtherCallersEventsLeaveTheStubAlone) {
  auto a = Caller();
  Answer("invoke",
         [](const json& in) -> rt::Result<ojson> { return Handle(in["task_id"], "queued"); });
  ASSERT_TRUE(a->CreateRemoteTask("b", "", json::object(), "t1", false, false, "", 0s).ok());
  IdentityPtr other = *GenerateIdentity("c");

  // One raw connection publishes the forgeries and then a real event of the
  // peer: they arrive in order, so once the real one is applied the others
  // were seen. A forged "canceled" (a move the queued stub may make) taken
  // first would refuse "working".
  natsx::ConnPtr raw = *natsx::Connect(nats.url(), {});
  ASSERT_FALSE(raw->Publish("mesh.event.task.t1", EventBytes("b", nullptr, "t1", "canceled")));
  ASSERT_FALSE(raw->Publish("mesh.event.task.t1", EventBytes("c", other.get(), "t1", "canceled")));
  taskEvent elsewhere{"t1", "c", "canceled", Now(), "", ""};
  Envelope env = newEnvelope("b", peerIdentity_.get(), MessageType::kEmit, "", "");
  ASSERT_FALSE(attachPayload(peerIdentity_.get(), env,
                             std::optional<ojson>(ToJSON(EventPayload{
                                 "task.t1", json::parse(MarshalTaskEvent(elsewhere))}))));
  ASSERT_FALSE(raw->Publish("mesh.event.task.t1", *marshal(env)));
  ASSERT_FALSE(
      raw->Publish("mesh.event.task.t1", EventBytes("b", peerIdentity_.get(), "t1", "working")));
  ASSERT_TRUE(Eventually([&] { return StateOf("t1") == "working"; })) << StateOf("t1");

  // An unsigned event for a stub not stored yet is not kept for it either.
  ASSERT_FALSE(
      raw->Publish("mesh.event.task.t-early", EventBytes("b", nullptr, "t-early", "completed")));
  ASSERT_FALSE(raw->Publish("mesh.event.task.t-sync",
                            EventBytes("b", peerIdentity_.get(), "t-sync", "queued")));
  ASSERT_TRUE(store_->waitLookup("t-sync", 1));
  ASSERT_TRUE(a->CreateRemoteTask("b", "", json::object(), "t-early", false, false, "", 0s).ok());
  EXPECT_EQ(StateOf("t-early"), "queued");
}

TEST_F(TaskStubsTest, AnEventBeforeTheStubIsAppliedRightAfterTheSaveAndNotifiesOnce) {
  internal::testReceiver hooks;
  auto a = Caller([&](Config& c) { c.TaskWebhook = hooks.URL("/caller"); });
  // The peer announces the end before it answers, and answers only once the
  // end has been notified: the stub saved before the request took the event,
  // and the notification's refresh stored the result from the peer.
  Answer("invoke", [&](const json& in) -> rt::Result<ojson> {
    const std::string id = in["task_id"];
    PeerEvent(id, "completed", "a", "done early");
    EXPECT_EQ(hooks.At("/caller", 1).size(), 1u);
    return Handle(id, "queued");
  });
  Answer("task.get", [](const json& in) -> rt::Result<ojson> {
    ojson t = TaskObject(in["task_id"], "completed", R"({"text":"the answer"})");
    t["error_message"] = "done early";  // its record agrees with its event
    return t;
  });
  rt::Result<TaskStub> s =
      a->CreateRemoteTask("b", "", json::object(), "t-early", false, false, "", 0s);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // The late answer ("queued") keeps what the event and the refresh stored.
  EXPECT_EQ(s->State, "completed");
  EXPECT_EQ(s->ErrorMessage, "done early");
  EXPECT_EQ(s->Result, R"({"text":"the answer"})");
  std::optional<TaskStub> stored = store_->stub("t-early");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Result, R"({"text":"the answer"})");
  PeerEvent("t-early", "completed");

  // One POST, with the result fetched from the peer first.
  std::vector<internal::receivedRequest> got = hooks.At("/caller", 1);
  ASSERT_EQ(got.size(), 1u);
  rt::Result<TaskStub> body = ParseTaskStub(got[0].body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->State, "completed");
  EXPECT_EQ(body->Result, R"({"text":"the answer"})");
  // Events of one subscription are handled in order: once a later one has
  // been looked up, the repeated "completed" has been handled in full.
  PeerEvent("t-later", "queued");
  ASSERT_TRUE(store_->waitLookup("t-later", 1));
  EXPECT_EQ(hooks.At("/caller", 2, 2s).size(), 1u) << "the repeated final state notifies no more";
}

// One self-made key fills its share of the stash with events of tasks
// nobody started; the stub is saved before each request goes out, so the
// peer's events of ten fast tasks find their stubs all the same: each ends
// completed, with one webhook.
TEST_F(TaskStubsTest, AFloodedStashLeavesFastTasksTheirStubsAndOneWebhookEach) {
  internal::testReceiver hooks;
  auto a = Caller([&](Config& c) {
    c.TaskWebhook = hooks.URL("/caller");
    c.RateLimit.Enabled = false;  // the flood is not paced by the sender's rate here
  });
  rt::Result<natsx::ConnPtr> raw = natsx::Connect(nats.url(), {});
  ASSERT_TRUE(raw.ok());
  IdentityPtr x = *GenerateIdentity("x");
  const size_t flood = PendingTaskEvents::kMaxEvents + 88;
  for (size_t i = 0; i < flood; ++i) {
    const std::string id = "ghost-" + std::to_string(i);
    ASSERT_FALSE(
        (*raw)->Publish("mesh.event.task." + id, EventBytes("x", x.get(), id, "completed")));
  }
  ASSERT_FALSE((*raw)->Flush(natsx::Millis(5000)));
  // Events of one subscription are handled in order.
  ASSERT_TRUE(store_->waitLookup("ghost-" + std::to_string(flood - 1), 1));

  // The peer announces each end before it answers, once the caller has looked the stub up.
  Answer("invoke", [this](const json& in) -> rt::Result<ojson> {
    const std::string id = in["task_id"];
    PeerEvent(id, "completed");
    EXPECT_TRUE(store_->waitLookup(id, 1));
    return Handle(id, "queued");
  });
  Answer("task.get", [](const json& in) -> rt::Result<ojson> {
    return TaskObject(in["task_id"], "completed", R"({"text":"fast"})");
  });
  std::set<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    const std::string id = "fast-" + std::to_string(i);
    ids.insert(id);
    rt::Result<TaskStub> s = a->CreateRemoteTask("b", "", json::object(), id, false, false, "", 0s);
    ASSERT_TRUE(s.ok()) << s.error().Message();
  }
  auto completed = [&] {
    size_t n = 0;
    for (const std::string& id : ids) n += StateOf(id) == "completed";
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return completed() == ids.size(); }))
      << completed() << " of 10 completed";
  std::vector<internal::receivedRequest> got = hooks.At("/caller", ids.size());
  std::multiset<std::string> hooked;
  for (const auto& r : got) hooked.insert(ParseTaskStub(r.body)->TaskID);
  EXPECT_EQ(hooked, std::multiset<std::string>(ids.begin(), ids.end()));
  EXPECT_EQ(hooks.At("/caller", ids.size() + 1, 2s).size(), ids.size()) << "one webhook each";
}

TEST_F(TaskStubsTest, InputWebhookFiresOnEachMoveIntoInputRequired) {
  internal::testReceiver hooks;
  // The executor webhook is a configured address too, so a stub may name it
  // although it is on loopback.
  auto a = Caller([&](Config& c) {
    c.TaskWebhook = hooks.URL("/caller");
    c.TaskExecutorWebhook = hooks.URL("/own");
  });
  Answer("invoke",
         [](const json& in) -> rt::Result<ojson> { return Handle(in["task_id"], "working"); });
  Answer("task.get", [](const json& in) -> rt::Result<ojson> {
    return TaskObject(in["task_id"], "input-required", "", "which file?");
  });
  rt::Result<TaskStub> s =
      a->CreateRemoteTask("b", "", json::object(), "t1", false, true, hooks.URL("/own"), 0s);
  ASSERT_TRUE(s.ok()) << s.error().Message();

  PeerEvent("t1", "input-required");
  std::vector<internal::receivedRequest> first = hooks.At("/own", 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(ParseTaskStub(first[0].body)->PendingInput, "which file?")
      << "the question is fetched before delivery";
  PeerEvent("t1", "working");
  ASSERT_TRUE(Eventually([&] { return StateOf("t1") == "working"; }));
  PeerEvent("t1", "input-required");
  EXPECT_EQ(hooks.At("/own", 2).size(), 2u) << "leaving input-required clears the mark";
  EXPECT_TRUE(hooks.At("/caller", 0).empty()) << "the stub's own receiver wins";
}

TEST_F(TaskStubsTest, RefreshInputAndCancelGoThroughThePeersTaskSkills) {
  auto a = Caller();
  TaskStub done{"t-done", "b", "invoke", "completed", R"({"text":"x"})", "", "",
                false,    "",  Now(),    Now()};
  TaskStub sync = done;
  sync.TaskID = "t-sync";
  sync.CompletedSync = true;
  TaskStub waiting{"t-wait", "b", "invoke", "input-required", "", "", "", false, "", Now(), Now()};
  for (const TaskStub& s : {done, sync, waiting}) store_->put(s);

  Answer("task.get", [](const json& in) -> rt::Result<ojson> {
    return TaskObject(in["task_id"], "completed", R"({"text":"fresh"})", "",
                      {{1, "fr", false}, {2, "esh", true}});
  });
  Manager::StubRefresh stored = a->RefreshTaskStub("t-done", 0);
  ASSERT_FALSE(stored.err);
  EXPECT_EQ(stored.stub->Result, R"({"text":"x"})");
  EXPECT_TRUE(a->RefreshTaskStub("t-sync", 5).stub->CompletedSync);
  EXPECT_TRUE(Asked("task.get").empty())
      << "a final stub with its result, and a synchronous one, are not asked";
  Manager::StubRefresh asked5 = a->RefreshTaskStub("t-done", 5);
  ASSERT_FALSE(asked5.err) << asked5.err.Message();
  ASSERT_EQ(Asked("task.get").size(), 1u);
  EXPECT_EQ(Asked("task.get")[0].input, (json{{"task_id", "t-done"}, {"tail", 5}}));
  EXPECT_EQ(asked5.stub->Result, R"({"text":"fresh"})");
  ASSERT_EQ(asked5.task.Chunks.size(), 2u);
  EXPECT_EQ(asked5.task.Chunks[1].Text, "esh");
  EXPECT_EQ(a->RefreshTaskStub("nope", 0).err.Message(), "no task \"nope\"");

  // Input: refused answers, then the peer's state taken by the state rule.
  struct Refused {
    std::string id, answer, message;
  };
  const Refused refused[] = {
      {"t-wait", "  ", "task input requires a non-empty answer"},
      {"t-wait", " null ", "task input requires a non-empty answer"},
      {"nope", "\"x\"", "no task \"nope\""},
      {"t-sync", "\"x\"", "the peer answered synchronously; it cannot accept task input"},
  };
  for (const Refused& r : refused)
    EXPECT_EQ(a->SubmitTaskInput(r.id, r.answer).err.Message(), r.message) << r.answer;
  EXPECT_TRUE(Asked("task.input").empty());
  Answer("task.input",
         [](const json& in) -> rt::Result<ojson> { return TaskObject(in["task_id"], "working"); });
  Manager::StubResult resumed = a->SubmitTaskInput("t-wait", R"({"file":"a.txt"})");
  ASSERT_FALSE(resumed.err) << resumed.err.Message();
  EXPECT_EQ(resumed.stub->State, "working");
  EXPECT_EQ(StateOf("t-wait"), "working");
  EXPECT_EQ(Asked("task.input")[0].input,
            (json{{"task_id", "t-wait"}, {"input", {{"file", "a.txt"}}}}));

  // Cancel: the peer's task state is taken as reported; a reply without a
  // task leaves the stub; a peer failure comes back with the stub.
  Answer("task.cancel",
         [](const json& in) -> rt::Result<ojson> { return TaskObject(in["task_id"], "canceled"); });
  Manager::StubResult canceled = a->CancelTaskByStub("t-wait");
  ASSERT_FALSE(canceled.err);
  EXPECT_EQ(StateOf("t-wait"), "canceled");
  Answer("task.cancel", [](const json&) -> rt::Result<ojson> { return ojson{{"ok", true}}; });
  EXPECT_FALSE(a->CancelTaskByStub("t-done").err);
  EXPECT_EQ(StateOf("t-done"), "completed");
  Answer("task.cancel", [](const json&) -> rt::Result<ojson> {
    return codedError(Code::kNotFound, "no task \"t-done\" for this caller");
  });
  Manager::StubResult refusedCancel = a->CancelTaskByStub("t-done");
  EXPECT_EQ(refusedCancel.err.Message(), "no task \"t-done\" for this caller");
  ASSERT_TRUE(refusedCancel.stub);
  EXPECT_EQ(refusedCancel.stub->State, "completed");
  EXPECT_EQ(a->CancelTaskByStub("nope").err.Message(), "no task \"nope\"");
}

TEST_F(TaskStubsTest, AStubWhoseFinalEventWasLostIsRefreshedOnTheTimerAndNotifiesOnce) {
  internal::testReceiver hooks;
  auto a = Caller([&](Config& c) { c.TaskWebhook = hooks.URL("/caller"); },
                  [](Manager& m) { m.SetOpenStubRefreshInterval(200ms); });
  // The peer takes the task and never publishes its end (the event was lost).
  Answer("invoke",
         [](const json& in) -> rt::Result<ojson> { return Handle(in["task_id"], "queued"); });
  Answer("task.get", [](const json& in) -> rt::Result<ojson> {
    return TaskObject(in["task_id"], "completed", R"({"text":"late"})");
  });
  rt::Result<TaskStub> s =
      a->CreateRemoteTask("b", "", json::object(), "t-lost", false, false, "", 0s);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->State, "queued");
  ASSERT_TRUE(Eventually([&] { return StateOf("t-lost") == "completed"; })) << StateOf("t-lost");
  EXPECT_EQ(store_->stub("t-lost")->Result, R"({"text":"late"})");
  std::vector<internal::receivedRequest> got = hooks.At("/caller", 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(ParseTaskStub(got[0].body)->State, "completed");
  // A final stub is not asked for again, and notifies no more.
  size_t asks = Asked("task.get").size();
  a->refreshOpenStubs();
  ASSERT_TRUE(a->WaitOpenStubRefresh(10s));
  EXPECT_EQ(Asked("task.get").size(), asks);
  EXPECT_EQ(hooks.At("/caller", 2, 1s).size(), 1u);
}

TEST_F(TaskStubsTest, ATaskWhoseSendWasNotConfirmedKeepsAnOpenStubThatFollowsThePeer) {
  auto a = Caller();
  std::atomic<int> invoked{0};
  Answer("invoke", [&](const json& in) -> rt::Result<ojson> {
    ++invoked;
    const std::string id = in["task_id"];
    PeerEvent(id, "working");
    PeerEvent(id, "completed");
    return Handle(id, "queued");
  });
  // A frozen server keeps the connection up: the request is written, no
  // reply comes in time, and the server passes it on once it goes on.
  nats.Pause();
  rt::Result<TaskStub> s =
      a->CreateRemoteTask("b", "", json::object(), "t-unsure", false, false, "", 2s);
  nats.Resume();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(rt::Is(s.error(), ErrSendUnconfirmed)) << s.error().Message();
  std::optional<TaskStub> kept = store_->stub("t-unsure");
  ASSERT_TRUE(kept.has_value()) << "a late delivery would run unseen";
  EXPECT_NE(kept->ErrorMessage.find("no reply on mesh.agent.b.inbox within 2s"), std::string::npos)
      << kept->ErrorMessage;
  EXPECT_TRUE(Eventually([&] { return StateOf("t-unsure") == "completed"; }))
      << StateOf("t-unsure");
  EXPECT_EQ(invoked.load(), 1);
}

TEST(TaskStubsWithoutStore, AnswerTheNoStoreError) {
  auto m = NewManager(DefaultConfig());
  const std::string want = "this gateway has no task store configured";
  EXPECT_EQ(m->TaskStubByID("t").error().Message(), want);
  EXPECT_EQ(m->TaskStubs(Time{}, 0).error().Message(), want);
  EXPECT_EQ(m->RefreshTaskStub("t", 0).err.Message(), want);
  EXPECT_EQ(m->CancelTaskByStub("t").err.Message(), want);
  EXPECT_EQ(m->SubmitTaskInput("t", "\"x\"").err.Message(), want);
  EXPECT_TRUE(rt::Is(m->ConsumeTaskEvents(rt::Background()), ErrNotConnected));
}

}  // namespace
}  // namespace bellwick::mesh
