/*
 * Drives the complete HTTP handler in memory and checks which requests get past routing, the
 * bearer check and the WebSocket upgrade rules. The fixture opens a database file in a fresh
 * temporary directory, builds the token store on it and a session manager on a small thread pool,
 * and puts the gateway token into the configuration. Each test builds its own handler from these
 * objects, sends it requests and compares status and body. The handler keeps references to fixture
 * members, so it lives in the test body and is gone before they are.
 */
#include "server/http_server.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "auth/agenttoken/store.h"
#include "config/config.h"
#include "db/db.h"
#include "net/testing.h"
#include "rt/runtime.h"
#include "session/manager.h"

namespace bellwick::server {
namespace {

using net::testing::Recorded;
using net::testing::Req;
using net::testing::Serve;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string kToken = "gw-token-http-server";

// The handler built from a real registry file and session manager.
class HTTPServerTest : public ::testing::Test {
 protected:
  // The steps depend on each other: the directory must exist before the database file is opened in
  // it, and the store needs the open database. An ASSERT that fails here ends SetUp, and the test
  // body is then not run.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "http-server-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, so it needs a writable buffer, and the
    // final name can be read from tmpl only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto d = db::Open((dir_ / "gateway.db").string());
    ASSERT_TRUE(d) << d.error().Message();
    db_ = *d;
    auto s = agenttoken::NewStore(db_);
    ASSERT_TRUE(s) << s.error().Message();
    store_ = *s;
    sessions_ = session::NewManager(pool_.Executor());
    cfg_.Token = kToken;
  }
  // Runs even when SetUp stopped early, hence the null check on db_. The database is closed before
  // its directory is deleted, and the error_code overload keeps a failed delete from throwing.
  void TearDown() override {
    if (db_) db_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed build
  // gives back an empty handler, so callers assert on it before serving anything.
  net::Handler Build(MeshRoutes mesh = {}) {
    rt::Result<net::Handler> h = NewHTTPServerWithMesh(cfg_, sessions_, store_, std::move(mesh));
    EXPECT_TRUE(h) << h.error().Message();
    return h ? *h : net::Handler{};
  }

  // Declared before sessions_, whose executor comes from it: members are destroyed in reverse
  // order, so the pool outlives the fixture's reference to the manager.
  rt::IoPool pool_{2};
  std::filesystem::path dir_;
  std::shared_ptr<db::DB> db_;
  std::shared_ptr<agenttoken::Store> store_;
  session::ManagerPtr sessions_;
  config::Config cfg_;
};

TEST_F(HTTPServerTest, PublicRoutesAndTheBearerCheck) {
  net::Handler h = Build();
  ASSERT_TRUE(h);
  const Headers bearer = {{"Authorization", "Bearer " + kToken}};
  struct Case {
    const char* name;
    std::string method, target;
    Headers headers;
    int status;
  };
  // The last API rows carry the token so that the answer comes from the inner table and not from
  // the bearer check: an unregistered path gives 404, while a registered path with another method
  // gives 405.
  const Case cases[] = {
      {"health without a token", "GET", "/healthz", {}, 200},
      {"status without a token", "GET", "/api/status", {}, 401},
      {"status with the token", "GET", "/api/status", bearer, 200},
      {"agent list without a token", "GET", "/api/agents", {}, 401},
      {"agent list with the token", "GET", "/api/agents", bearer, 200},
      {"unknown API path", "GET", "/api/unknown", bearer, 404},
      {"wrong method on the agent list", "PUT", "/api/agents", bearer, 405},
      {"web client", "GET", "/", {}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded r = Serve(h, Req(c.method, c.target, c.headers));
    EXPECT_EQ(r.status, c.status) << r.body;
    // The body is compared byte for byte, including the final newline.
    if (c.status == 401) {
      EXPECT_EQ(r.body, "{\"error\":\"unauthorized\"}\n");
    }
  }
  Recorded st = Serve(h, Req("GET", "/api/status", bearer));
  auto j = nlohmann::json::parse(st.body, nullptr, false);
  // No agent has connected, yet the field must be an empty array; null or a missing field would
  // fail this comparison.
  EXPECT_EQ(j["agents"], nlohmann::json::array());
  EXPECT_EQ(j["protocol_usage"].size(), 35u);
}

// The three endpoints take every method and answer as WebSocket upgrades do
// (a refused upgrade, never the web client), with the origin check in place.
TEST_F(HTTPServerTest, WebSocketEndpointsTakeEveryMethod) {
  net::Handler h = Build();
  ASSERT_TRUE(h);
  const Headers upgrade = {{"Connection", "Upgrade"},
                           {"Upgrade", "websocket"},
                           {"Sec-WebSocket-Version", "13"},
                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  for (const char* path : {"/ws/v2", "/ws/v2/agent", "/ws/v2/terminal"}) {
    SCOPED_TRACE(path);
    // The handshake headers are complete, so the method alone is wrong. The 405 and its text show
    // that POST reached the upgrade code and was refused there.
    Recorded post = Serve(h, Req("POST", path, upgrade));
    EXPECT_EQ(post.status, 405) << post.body;
    EXPECT_NE(post.body.find("request method is not GET"), std::string::npos) << post.body;
    // A copy, so that the Origin header does not leak into the POST of the next path.
    Headers evil = upgrade;
    evil.emplace_back("Origin", "https://evil.example.com");
    Recorded refused = Serve(h, Req("GET", path, evil));
    EXPECT_EQ(refused.status, 403) << refused.body;
    // A GET without upgrade headers must fail with 400; the web client would have answered 200.
    Recorded plain = Serve(h, Req("GET", path));
    EXPECT_EQ(plain.status, 400) << plain.body;
  }
}

// Covers both outcomes of the mesh callback: a route it adds is served behind the bearer check,
// and an error it returns makes the whole construction fail.
TEST_F(HTTPServerTest, MeshRoutesJoinTheAuthenticatedTable) {
  int calls = 0;
  net::Handler h = Build([&](RouteTable& routes) {
    ++calls;
    return routes.HandleAPI("GET /api/mesh/status",
                            [](net::Request&, net::ResponseWriter& w) -> net::Task {
                              w.Write("mesh");
                              co_return;
                            });
  });
  ASSERT_TRUE(h);
  // Checked before any request is served, so the one call is known to come from construction.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Serve(h, Req("GET", "/api/mesh/status")).status, 401);
  // The scheme is written in lower case here and capitalised in the other tests; both must be
  // accepted.
  Recorded ok = Serve(h, Req("GET", "/api/mesh/status", {{"Authorization", "bearer " + kToken}}));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "mesh");

  // A mesh route that cannot be registered (it is already taken) ends construction.
  rt::Result<net::Handler> bad =
      NewHTTPServerWithMesh(cfg_, sessions_, store_, [](RouteTable& routes) {
        // The agent routes are registered before the callback runs, so this pattern is a duplicate
        // and HandleAPI returns an error, which the callback passes on.
        return routes.HandleAPI(
            "GET /api/agents", [](net::Request&, net::ResponseWriter&) -> net::Task { co_return; });
      });
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace bellwick::server
