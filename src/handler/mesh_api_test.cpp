// The mesh API's task and approval routes through the real route table: the
// 400/404/409 answers and their texts, the list limits and time bounds, the
// remote task read that asks the peer (against a scripted peer on a real
// nats-server), the input's caller, and approvals filed, listed and decided.
#include "handler/mesh_api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "db/db.h"
#include "mesh/internal/nuid.h"
#include "mesh/internal/test_mesh.h"
#include "mesh/internal/test_natsd.h"
#include "mesh/manager.h"
#include "mesh/mesh_time.h"
#include "meshstate/store.h"
#include "net/testing.h"
#include "server/mux.h"

namespace bellwick::handler {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using net::testing::Recorded;

// An empty url leaves the mesh disabled: the manager still starts, but calls that need the mesh
// fail with "mesh is not connected". The identity file is named after the id, so manager "a" and
// peer "b" can share one test directory without sharing an identity.
mesh::Config meshConfig(const std::string& url, const std::string& id, const std::string& dir) {
  mesh::Config c = mesh::internal::QuickConfig(url, id);
  c.Enabled = !url.empty();
  c.AllowRemoteInvoke = false;
  c.IdentityPath = dir + "/" + id + ".json";
  return c;
}

// The target is "b", the id that Peer() runs under, so a refresh of this stub goes to the scripted
// peer. The default state "working" is not final, which leaves the stub open to a refresh.
mesh::TaskStub Stub(std::string id, mesh::Time created, std::string state = "working") {
  mesh::TaskStub s;
  s.TaskID = std::move(id);
  s.Target = "b";
  s.Skill = "invoke";
  s.State = std::move(state);
  s.CreatedAt = created;
  s.UpdatedAt = created;
  return s;
}

// A test calls Peer() if it needs one, then Routes(), and then sends requests with Call(). The
// store is shared with the manager, so a test can put stubs and tasks into it directly and read
// them back through the routes.
class MeshTaskRoutesTest : public ::testing::Test {
 protected:
  // The directory name carries a fresh NUID, so tests running at the same time do not open each
  // other's database. A failed ASSERT returns early and leaves the later pointers null, which
  // TearDown allows for.
  void SetUp() override {
    dir_ = (std::filesystem::temp_directory_path() / ("bw-mesh-api-" + mesh::internal::NextNUID()))
               .string();
    std::filesystem::create_directories(dir_);
    auto db = db::Open(dir_ + "/gateway.db");
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = *db;
    auto store = meshstate::NewStore(db_);
    ASSERT_TRUE(store.ok()) << store.error().Message();
    store_ = *store;
  }
  // The order matters: the manager works on the store, and the store on the database, so the
  // manager stops before the database closes. The directory goes last because it holds the
  // database and identity files. The error_code overload keeps a failed removal from throwing out
  // of the teardown.
  void TearDown() override {
    if (manager_) manager_->Stop();
    if (peer_) peer_->Stop();
    if (db_) db_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The gateway's manager (connected when `url` is given) behind the routes.
  void Routes(const std::string& url = "") {
    manager_ = mesh::NewManager(meshConfig(url, "a", dir_));
    // Both stores are set before Start, because the refresh of open stubs that Start sets off
    // needs them.
    manager_->SetTaskStore(store_);
    manager_->SetStateStore(store_);
    // Start returns an rt::Error that tests true on failure, so ASSERT_FALSE here and in the other
    // tests demands success.
    ASSERT_FALSE(manager_->Start(rt::Background()));
    // The refresh of open stubs at start is over before a test stores any.
    ASSERT_TRUE(manager_->WaitOpenStubRefresh(10s));
    // The mux is shared because handler_ goes on using it after Routes() has returned.
    auto mux = std::make_shared<server::Mux>();
    ASSERT_FALSE(RegisterMeshRoutes(manager_, [&](std::string_view p, net::Handler h) {
      return mux->Handle(p, std::move(h));
    }));
    // In a coroutine lambda the captures live in the closure, not in the coroutine frame. The
    // closure must therefore outlive the task it returns, and keeping it in handler_ holds it, and
    // the mux with it, for as long as the fixture.
    handler_ = [mux](net::Request& req, net::ResponseWriter& w) -> net::Task {
      co_await mux->ServeHTTP(req, w);
    };
  }
  // A scripted peer "b" whose "task.get" answers a completed task with two
  // chunks and records its inputs.
  void Peer(const std::string& url) {
    peer_ = mesh::NewAgent(*mesh::GenerateIdentity("b"), meshConfig(url, "b", dir_));
    // The skill is registered before Start, so the peer can answer "task.get" from the moment it
    // is reachable.
    peer_->RegisterSkill(
        "task.get",
        [this](rt::ContextPtr, const json& in, const mesh::RequestMeta&) -> rt::Result<ojson> {
          {
            // The skill may run on a thread other than the test's, so gets_ is touched only under
            // mu_, here and in Gets(). The inner scope releases the lock before the answer is
            // built.
            std::lock_guard lock(mu_);
            gets_.push_back(in);
          }
          mesh::TaskWithChunks t;
          // The input is a const json, whose operator[] requires the key to exist, so a request to
          // this peer has to carry "task_id".
          t.task.TaskID = in["task_id"];
          t.task.Caller = "a";
          // A final state together with a result is what lets a later read of the refreshed stub
          // be answered from the store without asking again.
          t.task.State = "completed";
          t.task.Result = R"({"text":"fresh"})";
          t.task.CreatedAt = t.task.UpdatedAt = mesh::Now();
          // Chunks are sent only when the request has a "tail", so a test can tell from the answer
          // whether the tail was passed on. The two texts join to "fresh", the same text as in the
          // result.
          if (in.contains("tail")) t.Chunks = {{1, "fr", false}, {2, "esh", true}};
          return ojson::parse(mesh::MarshalTaskWithChunks(t));
        });
    ASSERT_FALSE(peer_->Start(rt::Background()));
  }
  // The target holds the path and the query, already percent-encoded. The default empty body is
  // not valid JSON, which several refusal cases use on purpose.
  Recorded Call(std::string method, std::string target, std::string body = "") {
    net::testing::TestRequest r = net::testing::Req(std::move(method), std::move(target));
    r.body = std::move(body);
    return net::testing::Serve(handler_, std::move(r));
  }
  // Parsing runs with exceptions off, so a body that is not JSON gives a discarded value instead
  // of throwing. Such a body, or an object without "error", comes back whole in angle brackets,
  // and a failed comparison then shows what was really answered.
  static std::string Error(const Recorded& r) {
    json j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>()
                                                : "<" + r.body + ">";
  }
  // Returns a copy made under the lock, so the caller can inspect it while the peer goes on
  // recording.
  std::vector<json> Gets() {
    std::lock_guard lock(mu_);
    return gets_;
  }

  std::string dir_;
  // Members are destroyed in reverse order, so the handler, peer and manager let go of their
  // shares before the store and the database do.
  std::shared_ptr<db::DB> db_;
  std::shared_ptr<meshstate::Store> store_;
  mesh::ManagerPtr manager_;
  mesh::AgentPtr peer_;
  net::Handler handler_;
  // Guards gets_.
  std::mutex mu_;
  std::vector<json> gets_;
};

// The mesh is left unconnected on purpose. A 503 "mesh is not connected" in the table therefore
// means the request got through the checks on its body, while a 400 means it was refused by them.
TEST_F(MeshTaskRoutesTest, RefusalsAnswerTheirStatusAndText) {
  Routes();
  // The task belongs to caller "x" and is "working". An input sent as "x" finds it and fails
  // because it is not waiting, while one sent as "y" finds no task, so the error text shows which
  // caller was used. A blank caller in the body falls back to the query's.
  ASSERT_FALSE(store_->SaveTask(mesh::Task{.TaskID = "t-work",
                                           .Caller = "x",
                                           .State = "working",
                                           .CreatedAt = mesh::Now(),
                                           .UpdatedAt = mesh::Now()}));
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;  // a prefix of the answer's "error"
  };
  // The nesting cases count the outer object as a level: 511 arrays inside it make 512 and pass,
  // 512 arrays make 513 and are refused. For time-outs, 86400000 ms is 24 * 60 * 60 * 1000,
  // exactly one day, and still passes. For dates, a signed 64-bit count of nanoseconds from 1970
  // starts at 1677-09-21T00:12:43.145, so 00:12:43 falls a fraction of a second outside it, and it
  // ends in 2262, so 2263 is outside too.
  const Case cases[] = {
      {"POST", "/api/mesh/tasks", "", 400, "invalid JSON body"},
      {"POST", "/api/mesh/tasks", R"({"target":"b","input":"text"})", 400, "invalid JSON body"},
      {"POST", "/api/mesh/tasks", R"({"target":"b","stream":"yes"})", 400, "invalid JSON body"},
      {"POST", "/api/mesh/tasks", R"({"target":" ","input":null})", 400, "target is required"},
      {"POST", "/api/mesh/tasks", R"({"target":"b","notifyUrl":"http://127.0.0.1:8080/hook"})", 400,
       "notifyUrl is not allowed: "},
      {"POST", "/api/mesh/tasks", R"({"target":"b","notifyUrl":"http://10.1.2.3/hook"})", 400,
       "notifyUrl is not allowed: "},
      {"POST", "/api/mesh/tasks", R"({"target":"b"})", 503, "mesh is not connected"},
      {"POST", "/api/mesh/dispatch",
       R"({"target":"b","skill":"ping","input":{"long":"a text too long to be kept in place"}})",
       503, "mesh is not connected"},
      {"POST", "/api/mesh/mailbox",
       R"({"target":"b","skill":"ping","taskId":"a-task-id-longer-than-fifteen"})", 503,
       "mesh is not connected"},
      // Bodies nested past 512 levels in all are not JSON to the API.
      {"POST", "/api/mesh/dispatch",
       R"({"target":"b","skill":"ping","input":)" + std::string(511, '[') + std::string(511, ']') +
           "}",
       503, "mesh is not connected"},
      {"POST", "/api/mesh/dispatch",
       R"({"target":"b","skill":"ping","input":)" + std::string(512, '[') + std::string(512, ']') +
           "}",
       400, "invalid JSON body"},
      {"POST", "/api/mesh/dispatch",
       R"({"target":"b","skill":"ping","input":)" + std::string(100000, '['), 400,
       "invalid JSON body"},
      {"POST", "/api/mesh/tasks/nope/input",
       R"({"input":)" + std::string(512, '[') + std::string(512, ']') + "}", 400,
       "invalid JSON body"},
      // Time-outs: not positive leaves the default, over a day is refused before the clock sees it.
      {"POST", "/api/mesh/tasks", R"({"target":"b","createTimeoutMs":0})", 503,
       "mesh is not connected"},
      {"POST", "/api/mesh/tasks", R"({"target":"b","createTimeoutMs":-1})", 503,
       "mesh is not connected"},
      {"POST", "/api/mesh/tasks", R"({"target":"b","createTimeoutMs":86400000})", 503,
       "mesh is not connected"},
      {"POST", "/api/mesh/tasks", R"({"target":"b","createTimeoutMs":9007199254740992})", 400,
       "createTimeoutMs must be at most 86400000 milliseconds"},
      {"POST", "/api/mesh/tasks", R"({"target":"b","createTimeoutMs":10000000000000000})", 400,
       "createTimeoutMs must be at most 86400000 milliseconds"},
      {"POST", "/api/mesh/tasks", R"({"target":"b","createTimeoutMs":9223372036854775807})", 400,
       "createTimeoutMs must be at most 86400000 milliseconds"},
      {"POST", "/api/mesh/dispatch", R"({"target":"b","skill":"ping","timeoutMs":0})", 503,
       "mesh is not connected"},
      {"POST", "/api/mesh/dispatch", R"({"target":"b","skill":"ping","timeoutMs":-1})", 503,
       "mesh is not connected"},
      {"POST", "/api/mesh/dispatch",
       R"({"target":"b","skill":"ping","timeoutMs":9007199254740992})", 400,
       "timeoutMs must be at most 86400000 milliseconds"},
      {"POST", "/api/mesh/dispatch",
       R"({"target":"b","skill":"ping","timeoutMs":10000000000000000})", 400,
       "timeoutMs must be at most 86400000 milliseconds"},
      {"POST", "/api/mesh/dispatch",
       R"({"target":"b","skill":"ping","timeoutMs":9223372036854775807})", 400,
       "timeoutMs must be at most 86400000 milliseconds"},
      {"GET", "/api/mesh/tasks?before=2025-01-01", "", 400, "before must be an RFC3339 timestamp"},
      {"GET", "/api/mesh/tasks?before=2025-01-01T00:00:00", "", 400,
       "before must be an RFC3339 timestamp"},
      // Well-formed, but farther off than the clock holds.
      {"GET", "/api/mesh/tasks?before=9999-12-31T23:59:59Z", "", 400,
       "before must be an RFC3339 timestamp"},
      {"GET", "/api/mesh/tasks?before=0001-01-01T00:00:00Z&role=executor", "", 400,
       "before must be an RFC3339 timestamp"},
      {"GET", "/api/mesh/tasks?before=1677-09-21T00:12:43Z", "", 400,
       "before must be an RFC3339 timestamp"},
      {"GET", "/api/mesh/tasks?before=2263-01-01T00:00:00Z&role=executor", "", 400,
       "before must be an RFC3339 timestamp"},
      {"GET", "/api/mesh/tasks?before=" + std::string(40, '9') + "-01-01T00:00:00Z", "", 400,
       "before must be an RFC3339 timestamp"},
      {"GET", "/api/mesh/tasks/%20", "", 400, "task id is required"},
      {"GET", "/api/mesh/tasks/nope", "", 404, "no task \"nope\""},
      {"GET", "/api/mesh/tasks/nope?caller=%20c%20", "", 404, "no task \"nope\" for caller \"c\""},
      {"POST", "/api/mesh/tasks/nope/cancel", "", 502, "no task \"nope\""},
      {"POST", "/api/mesh/tasks/nope/cancel?caller=c", "", 502, "no task \"nope\" for this caller"},
      {"POST", "/api/mesh/tasks/nope/retry", "", 400,
       "caller is required (executor tasks are per-tenant)"},
      {"POST", "/api/mesh/tasks/nope/retry?caller=%20", "", 400,
       "caller is required (executor tasks are per-tenant)"},
      {"POST", "/api/mesh/tasks/nope/input", "", 400, "invalid JSON body"},
      {"POST", "/api/mesh/tasks/nope/input", R"({"caller":5})", 400, "invalid JSON body"},
      {"POST", "/api/mesh/tasks/nope/input", R"({"input":"x"})", 502, "no task \"nope\""},
      // The body's caller wins over the query's: "x" has the task (working,
      // so not waiting), "y" has none.
      {"POST", "/api/mesh/tasks/t-work/input?caller=y", R"({"caller":"x","input":"go"})", 502,
       "task \"t-work\" is not waiting for input"},
      {"POST", "/api/mesh/tasks/t-work/input?caller=x", R"({"caller":" ","input":"go"})", 502,
       "task \"t-work\" is not waiting for input"},
      {"POST", "/api/mesh/tasks/t-work/input?caller=y", R"({"input":"go"})", 502,
       "no task \"t-work\" for this caller"},
      {"POST", "/api/mesh/approvals", "", 400, "invalid JSON body"},
      {"POST", "/api/mesh/approvals", R"({"target":"b"})", 400, "target and skill are required"},
      {"POST", "/api/mesh/approvals/x/decision", "", 400, "invalid JSON body"},
      {"POST", "/api/mesh/approvals/x/decision", R"({"approver":"  "})", 400,
       "approver is required"},
      {"POST", "/api/mesh/approvals/nope/decision", R"({"approver":"ops"})", 404,
       "unknown approval"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    Recorded r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    // rfind with position 0 can match only at the start, so this is a prefix test. That lets a
    // case leave out the part of the text that gives the reason, as the notifyUrl cases do.
    EXPECT_EQ(Error(r).rfind(c.error, 0), 0u) << Error(r);
  }
}

// A receiver's host is resolved when the task is created: every name of
// the loopback is refused as its address is.
TEST_F(MeshTaskRoutesTest, ANotifyUrlNamingABlockedAddressIsRefusedAtCreate) {
  Routes();
  const std::string refused = "notifyUrl is not allowed: URL host resolves to a blocked IP range";
  struct Case {
    std::string url;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"http://localhost:8080/hook", 400, refused},
      {"http://LocalHost./hook", 400, refused},
      {"http://localhost./hook", 400, refused},
      {"http://hooks.localhost/hook", 400, refused},
      {"http://127.1/hook", 400, refused},
      {"http://2130706433/hook", 400, refused},
      {"http://0x7f000001/hook", 400, refused},
      {"http://0177.0.0.1/hook", 400, refused},
      {"http://[::1]/hook", 400, refused},
      {"http://127.0.0.1/hook", 400, refused},
      // A public address passes; the unconnected mesh answers next.
      {"http://93.184.216.34/hook", 503, "mesh is not connected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Recorded r =
        Call("POST", "/api/mesh/tasks", json{{"target", "b"}, {"notifyUrl", c.url}}.dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Error(r), c.error);
  }
}

// An empty list is null, but for the trust pins and the decided approvals.
// On a connected mesh: ids and subjects longer than a subject may hold are
// answered 400 before anything reaches nats-server (which would close the
// connection), event data over its limit 400, subscriptions past the cap
// 429; the mesh stays connected throughout.
TEST_F(MeshTaskRoutesTest, LongIdsLargeEventsAndSubscriptionsPastTheCapAreRefused) {
  mesh::internal::TestNatsServer nats;
  ASSERT_TRUE(nats.ok()) << nats.failure();
  Routes(nats.url());
  const std::string longID(5000, 't');
  const std::string rule =
      " cannot be used in a NATS subject (it is 5000 bytes long; ids are at most 256 bytes)";
  // Error texts quote just the first 128 characters of an overlong id and then an ellipsis, so a
  // 5000-byte id is not echoed in full.
  const std::string quoted = "\"" + std::string(128, 't') + "\u2026\"";
  // The limit applies to the data as JSON text, quotes included: 65536 letters plus two quotes
  // make the 65538 bytes named in the expected error.
  const std::string bigData =
      R"({"type":"x","data":")" + std::string(mesh::kMaxEventDataBytes, 'd') + R"("})";
  struct Case {
    std::string target, body;
    int status;
    std::string error;
  };
  // The subscribe error quotes the full subject with its "mesh.event." prefix. That takes 11 of
  // the 128 quoted characters and leaves 117 for the id.
  const Case cases[] = {
      {"/api/mesh/dispatch", R"({"skill":"ping","target":")" + longID + R"("})", 400,
       "target " + quoted + rule},
      {"/api/mesh/tasks", R"({"target":")" + longID + R"("})", 400, "target " + quoted + rule},
      {"/api/mesh/emit", R"({"type":")" + longID + R"("})", 400, "event type " + quoted + rule},
      {"/api/mesh/subscribe", R"({"subject":")" + longID + R"("})", 400,
       "subject \"mesh.event." + std::string(128 - 11, 't') +
           "\u2026\" is not a valid NATS subject"},
      {"/api/mesh/emit", bigData, 400, "event data of 65538 bytes is over the 65536 byte limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Recorded r = Call("POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Error(r), c.error);
  }
  EXPECT_TRUE(store_->ListTaskStubs(mesh::Time{}, 10).value().empty())
      << "no stub for a refused target";
  // Taken before the loop, so that the difference afterwards counts what the subscriptions added.
  const int threadsBefore = mesh::internal::ThreadCount();
  int refused = 0;
  // Each subject is different, so each accepted one takes a place of its own. With a cap of 64,
  // the other 236 of the 300 must be refused.
  for (int i = 0; i < 300; ++i) {
    Recorded r =
        Call("POST", "/api/mesh/subscribe", R"({"subject":"s)" + std::to_string(i) + R"("})");
    if (r.status == 429) {
      ++refused;
      EXPECT_EQ(Error(r), "at most 64 mesh event subjects are subscribed at once");
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
    }
  }
  EXPECT_EQ(refused, 300 - static_cast<int>(mesh::kMaxEventSubscriptions));
  // Allows about one thread per accepted subscription, with 8 to spare for others started
  // meanwhile. Refused subscriptions must not leave threads behind, or the growth would approach
  // 300.
  EXPECT_LE(mesh::internal::ThreadCount() - threadsBefore,
            static_cast<int>(mesh::kMaxEventSubscriptions) + 8);
  // Read last, since a connection closed by any of the earlier requests would show here.
  Recorded status = Call("GET", "/api/mesh/status");
  EXPECT_TRUE(json::parse(status.body)["connected"].get<bool>()) << status.body;
}

TEST_F(MeshTaskRoutesTest, EmptyListsAreNullButPeersAndHistory) {
  mesh::internal::TestNatsServer nats;
  ASSERT_TRUE(nats.ok()) << nats.failure();
  // The table includes the agents list, which discovery gathers from remote peers, so this test
  // needs a connected mesh.
  Routes(nats.url());
  struct Case {
    std::string target;
    std::string want;
  };
  const Case cases[] = {
      // (Before the discovery below, whose own request the manager pins.)
      {"/api/mesh/trust", R"({"count":0,"peers":[]})"},
      {"/api/mesh/events", R"({"count":0,"events":null})"},
      {"/api/mesh/agents", R"({"count":0,"agents":null})"},
      {"/api/mesh/approvals", R"({"count":0,"approvals":null})"},
      {"/api/mesh/tasks", R"({"count":0,"tasks":null})"},
      {"/api/mesh/tasks?role=executor", R"({"count":0,"tasks":null})"},
      {"/api/mesh/reputation", R"({"count":0,"agents":null})"},
      {"/api/mesh/history", R"({"count":0,"approvals":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Recorded r = Call("GET", c.target);
    EXPECT_EQ(r.status, 200);
    // The raw text is compared rather than parsed JSON, so null against [], the key order and the
    // closing newline all count.
    EXPECT_EQ(r.body, c.want + "\n");
  }
  // A list with items stays a list.
  ASSERT_EQ(Call("POST", "/api/mesh/approvals", R"({"target":"b","skill":"deploy"})").status, 202);
  EXPECT_TRUE(json::parse(Call("GET", "/api/mesh/approvals").body)["approvals"].is_array());
}

TEST_F(MeshTaskRoutesTest, ListsTakeTheirLimitAndTimeBound) {
  Routes();
  const mesh::Time base = *mesh::ParseTime("2025-03-01T00:00:00Z");
  // One stub per second from s-0 at 00:00:00 to s-500 at 00:08:20. 501 is one more than the
  // largest limit, so a limit of 500 has to cut the list.
  for (int i = 0; i < 501; ++i) {
    ASSERT_FALSE(
        store_->SaveTaskStub(Stub("s-" + std::to_string(i), base + std::chrono::seconds(i))));
  }
  // e-0 is x's and failed, e-1 is x's and queued, e-2 is y's and queued, so filters by caller and
  // by status pick different pairs.
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(store_->SaveTask(mesh::Task{.TaskID = "e-" + std::to_string(i),
                                             .Caller = i < 2 ? "x" : "y",
                                             .State = i == 0 ? "failed" : "queued",
                                             .CreatedAt = base,
                                             .UpdatedAt = base}));
  }
  struct Case {
    std::string query;
    size_t count;
    std::string first;
  };
  // Limits outside 1 to 500, or not numbers, fall back to 50. The bound is exclusive: before
  // 00:00:10 the newest stub is s-9, while one nanosecond later, written with a +01:00 offset,
  // lets s-10 in. The offset's plus is sent as %2B because a bare plus in a query can be read as a
  // space. "Executor" with a capital does not select executor tasks, so the stubs are listed. The
  // blank item in "queued,%20,failed" is dropped.
  const Case cases[] = {
      {"", 50, "s-500"},
      {"?limit=0", 50, "s-500"},
      {"?limit=501", 50, "s-500"},
      {"?limit=abc", 50, "s-500"},
      {"?limit=500", 500, "s-500"},
      {"?limit=2&before=2025-03-01T00:00:10Z", 2, "s-9"},
      {"?limit=2&before=2025-03-01T01:00:10.000000001%2B01:00", 2, "s-10"},
      {"?role=Executor&limit=1", 1, "s-500"},
      {"?role=executor", 3, ""},
      {"?role=executor&caller=%20x%20", 2, ""},
      {"?role=executor&caller=x&status=queued,%20,failed", 2, ""},
      {"?role=executor&status=queued", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Recorded r = Call("GET", "/api/mesh/tasks" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    json j = json::parse(r.body);
    EXPECT_EQ(j["count"], c.count);
    ASSERT_EQ(j["tasks"].size(), c.count);
    // Executor tasks share one creation time, so no order is expected of them and their cases
    // leave this empty.
    if (!c.first.empty()) {
      EXPECT_EQ(j["tasks"][0]["task_id"], c.first);
    }
  }
}

TEST_F(MeshTaskRoutesTest, AStubReadAsksThePeerOnlyForAnExactRefreshOrATail) {
  mesh::internal::TestNatsServer nats;
  ASSERT_TRUE(nats.ok()) << nats.failure();
  // The peer is up before the manager starts, and the stub is saved after Routes() has waited out
  // the refresh at start. The requests counted below therefore come from the reads alone.
  Peer(nats.url());
  Routes(nats.url());
  ASSERT_FALSE(store_->SaveTaskStub(Stub("t1", mesh::Now())));

  Recorded plain = Call("GET", "/api/mesh/tasks/t1?refresh=TRUE");
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(json::parse(plain.body)["task"]["state"], "working");
  EXPECT_FALSE(json::parse(plain.body).contains("chunks"));
  EXPECT_TRUE(Gets().empty()) << "refresh is compared exactly";

  Recorded fresh = Call("GET", "/api/mesh/tasks/t1?refresh=true");
  ASSERT_EQ(fresh.status, 200);
  json f = json::parse(fresh.body);
  EXPECT_EQ(f["task"]["state"], "completed");
  // The peer sends the result as JSON text, and the route answers it as an object, not as a quoted
  // string.
  EXPECT_EQ(f["task"]["result"], (json{{"text", "fresh"}}));
  EXPECT_FALSE(f.contains("chunks"));
  ASSERT_EQ(Gets().size(), 1u);
  // Comparing the whole input also shows that no "tail" is sent when none was asked for.
  EXPECT_EQ(Gets()[0], (json{{"task_id", "t1"}}));

  // A tail refreshes even a final stub with its result; 1000 asks for 128.
  Recorded tailed = Call("GET", "/api/mesh/tasks/t1?tail=1000");
  ASSERT_EQ(tailed.status, 200);
  ASSERT_EQ(Gets().size(), 2u);
  EXPECT_EQ(Gets()[1], (json{{"task_id", "t1"}, {"tail", 128}}));
  EXPECT_EQ(
      json::parse(tailed.body)["chunks"],
      json::parse(R"([{"seq":1,"text":"fr","last":false},{"seq":2,"text":"esh","last":true}])"));

  // A final stub with its result and no tail is answered from the store.
  ASSERT_EQ(Call("GET", "/api/mesh/tasks/t1?refresh=true").status, 200);
  // Still two: the previous read did not reach the peer, although it asked for a refresh.
  EXPECT_EQ(Gets().size(), 2u);
  // A peer that cannot be asked leaves the stored stub as the answer.
  peer_->Stop();
  // A new stub is needed, because t1 is final by now and would be answered from the store whether
  // or not the peer is up. TearDown stops peer_ a second time, so Stop must bear being called
  // twice.
  ASSERT_FALSE(store_->SaveTaskStub(Stub("t2", mesh::Now())));
  Recorded stale = Call("GET", "/api/mesh/tasks/t2?refresh=true");
  ASSERT_EQ(stale.status, 200);
  EXPECT_EQ(json::parse(stale.body)["task"]["state"], "working");
}

// Runs without a mesh: filing, listing and deciding an approval work on local state and need no
// peer.
TEST_F(MeshTaskRoutesTest, ApprovalsAreFiledListedAndDecidedOnce) {
  Routes();
  Recorded filed =
      Call("POST", "/api/mesh/approvals", R"({"target":"b","skill":"deploy","input":{"v":1}})");
  ASSERT_EQ(filed.status, 202) << filed.body;
  json f = json::parse(filed.body);
  EXPECT_EQ(f["status"], "pending");
  const std::string id = f["approvalId"];
  ASSERT_FALSE(id.empty());

  // HEAD is served by the GET route and files nothing.
  EXPECT_EQ(Call("HEAD", "/api/mesh/approvals", R"({"target":"b","skill":"deploy"})").status, 200);
  Recorded pending = Call("GET", "/api/mesh/approvals");
  ASSERT_EQ(pending.status, 200);
  json p = json::parse(pending.body);
  // The count is still 1, which shows that the HEAD request, though it had a valid body, added
  // nothing.
  EXPECT_EQ(p["count"], 1);
  EXPECT_EQ(p["approvals"][0]["id"], id);
  // A pending approval is not part of the history; it appears there once it is decided.
  EXPECT_EQ(json::parse(Call("GET", "/api/mesh/history").body),
            (json{{"count", 0}, {"approvals", json::array()}}));

  const std::string decide = "/api/mesh/approvals/" + id + "/decision";
  // Decision words are compared exactly, so "Approve" is refused. The refusal must leave the
  // approval pending, or the valid decision that follows would fail.
  Recorded wrongWord = Call("POST", decide, R"({"approver":"ops","decision":"Approve"})");
  EXPECT_EQ(wrongWord.status, 409);
  EXPECT_EQ(Error(wrongWord), "unknown decision \"Approve\": use approve or deny");
  Recorded ok = Call("POST", decide, R"({"approver":"ops","decision":"approve","reason":"fine"})");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(json::parse(ok.body), (json{{"approvalId", id}, {"status", "decided"}}));
  // The first decision stands: a later, opposite one is refused, and the text names the outcome
  // already recorded.
  Recorded again = Call("POST", decide, R"({"approver":"ops","decision":"deny"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Error(again), "approval \"" + id + "\" was already approved");

  // Deciding moves the approval from the pending list to the history, so its count rises to 1 here
  // while the pending count drops to 0.
  json history = json::parse(Call("GET", "/api/mesh/history").body);
  EXPECT_EQ(history["count"], 1);
  EXPECT_EQ(history["approvals"][0]["status"], "approved");
  EXPECT_EQ(history["approvals"][0]["decidedBy"], "ops");
  EXPECT_EQ(json::parse(Call("GET", "/api/mesh/approvals").body)["count"], 0);
}

}  // namespace
}  // namespace bellwick::handler
