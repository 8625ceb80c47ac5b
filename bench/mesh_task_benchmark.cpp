// Mesh tasks through the executor, from acceptance to "completed", against
// the bare store writes a task makes.
//
//   build-rel/bench/mesh_task_benchmark
//
// The executor: a gateway's mesh manager on a real nats-server with the
// SQLite task store and an invoker that answers at once; the signed peers'
// threads (4 or 16, the argument) send asynchronous "invoke" requests, and
// a batch of 64 counts as done when its last task is stored "completed".
// Every task is read once and written three times under the task lock
// (queued, working, completed), publishes three signed state events and
// runs on a thread of its own.
//
// The floor: the three SaveTask upserts of one task's life (insert queued,
// then working, then completed) on the same database file, one task after
// the other, with nothing else; the two alternate batch by batch, so that a
// disk that is quick at one moment and slow at the next serves both. Reports
// both rates and their ratio; the target is a ratio of at least 0.5. Both
// are bound by the database's fsync, so on a machine shared with other
// work the figures move a lot between runs: compare the ratio, in a Release
// build.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "mesh/agent.h"
#include "mesh/internal/test_natsd.h"
#include "mesh/manager.h"
#include "meshstate/store.h"
#include "observability/log.h"
#include "observability/proto_usage.h"

namespace bellwick {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class instantInvoker : public mesh::LocalInvoker {
 public:
  rt::Result<mesh::LocalInvokeResult> InvokeLocalAgent(rt::ContextPtr,
                                                       const mesh::LocalInvokeRequest&) override {
    mesh::LocalInvokeResult r;
    r.OK = true;
    r.Result = R"({"text":"done"})";
    r.ConversationID = "conv-1";
    return r;
  }
};

mesh::Config peerConfig(const std::string& url, const std::string& id) {
  mesh::Config c = mesh::DefaultConfig();
  c.Enabled = c.SkillsEnabled = c.AllowRemoteInvoke = true;
  c.URL = url;
  c.AgentID = c.Name = id;
  c.RegistryMode = "broadcast";
  c.HeartbeatInterval = 1h;
  return c;
}

int64_t completedTotal() { return observability::Usage().mesh_task_completed_total.load(); }

void BM_TaskAcceptToCompleted(benchmark::State& state) {
  const int kSenders = static_cast<int>(state.range(0));
  constexpr int kBatch = 64;
  observability::SetSinkForTest([](std::string_view, void*) {}, nullptr);
  mesh::internal::TestNatsServer nats;
  if (!nats.ok()) {
    state.SkipWithError("no nats-server");
    return;
  }
  char tmpl[] = "/tmp/bw-task-bench-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  const std::string dir = tmpl;
  std::shared_ptr<db::DB> database = *db::Open(dir + "/gateway.db");
  std::shared_ptr<meshstate::Store> store = *meshstate::NewStore(database);

  mesh::Config cfg = peerConfig(nats.url(), "b");
  cfg.IdentityPath = dir + "/b.json";
  cfg.RateLimit.Enabled = false;  // the peers send as fast as they can
  mesh::ManagerPtr b = mesh::NewManager(cfg);
  b->SetTaskStore(store);
  b->SetLocalInvoker(std::make_shared<instantInvoker>());
  b->SetLocalAgentsProvider([] {
    return std::vector<mesh::LocalAgent>{{"desk", "Desk", true, "1", 1, {"task"}}};
  });
  if (b->Start(rt::Background())) std::abort();
  std::vector<mesh::AgentPtr> peers;
  for (int i = 0; i < kSenders; ++i) {
    std::string id = "a" + std::to_string(i);
    auto peer = mesh::NewAgent(*mesh::GenerateIdentity(id), peerConfig(nats.url(), id));
    if (peer->Start(rt::Background())) std::abort();
    peers.push_back(peer);
  }

  Clock::duration taskTime{}, floorTime{};
  int64_t tasks = 0, floorTasks = 0, next = 0;
  for (auto _ : state) {
    // The executor: kBatch tasks from kSenders peers at once.
    const int64_t done0 = completedTotal();
    const int64_t first = next;
    next += kBatch;
    auto t0 = Clock::now();
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (int64_t i = first + s; i < first + kBatch; i += kSenders) {
          nlohmann::json in = {{"target", "desk"},
                               {"operation", "task"},
                               {"async", true},
                               {"task_id", "t-" + std::to_string(i)},
                               {"arguments", {{"prompt", "hi"}}}};
          mesh::DispatchResult r = peers[s]->Dispatch("b", "invoke", in, 30s);
          if (r.err) std::abort();
        }
      });
    }
    for (auto& t : senders) t.join();
    while (completedTotal() < done0 + kBatch) std::this_thread::sleep_for(1ms);
    auto t1 = Clock::now();

    // The floor: the same number of tasks' three upserts, one after the other.
    for (int64_t i = first; i < first + kBatch; ++i) {
      mesh::Task t;
      t.TaskID = "f-" + std::to_string(i);
      t.Caller = "floor";
      t.Agent = "desk";
      t.Operation = "task";
      t.Arguments = R"({"prompt":"hi"})";
      t.CreatedAt = mesh::Now();
      for (std::string_view s :
           {mesh::TaskState::kQueued, mesh::TaskState::kWorking, mesh::TaskState::kCompleted}) {
        t.State = std::string(s);
        t.UpdatedAt = mesh::Now();
        if (s == mesh::TaskState::kCompleted) t.Result = R"({"text":"done"})";
        if (store->SaveTask(t)) std::abort();
      }
    }
    auto t2 = Clock::now();
    taskTime += t1 - t0;
    floorTime += t2 - t1;
    tasks += kBatch;
    floorTasks += kBatch;
  }
  if (!b->WaitTaskRuns(60s)) std::abort();
  for (auto& p : peers) p->Stop();
  b->Stop();
  database->Close();
  std::filesystem::remove_all(dir);

  const double taskRate = tasks / std::chrono::duration<double>(taskTime).count();
  const double floorRate = floorTasks / std::chrono::duration<double>(floorTime).count();
  state.counters["tasks_per_s"] = taskRate;
  state.counters["floor_tasks_per_s"] = floorRate;
  state.counters["ratio"] = taskRate / floorRate;
}
BENCHMARK(BM_TaskAcceptToCompleted)
    ->Arg(4)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(5);

}  // namespace
}  // namespace bellwick

BENCHMARK_MAIN();
