/*
 * Checks the route table from the outside: requests go through its handler, and the recorded
 * status, headers and body are compared with what a client should see. The fixture builds a table
 * over the embedded web client, adds one public and one authenticated route, and keeps the index
 * page and one asset for comparison. Separate tests build their own tables for the status counters
 * and for a tree without an index. The web client files must be built into the test program, since
 * the expected bodies are read from them.
 */
#include "server/routes.h"

#include <gtest/gtest.h>

#include "net/testing.h"
#include "observability/proto_usage.h"
#include "server/webui.h"

namespace bellwick::server {
namespace {

using net::testing::Recorded;
using net::testing::Serve;
using net::testing::TestRequest;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr char kRoutesToken[] = "gw-token-123";
// The well-formed header value; the cases that vary the scheme's case or spacing build theirs from
// the token instead.
const std::string kBearer = std::string("Bearer ") + kRoutesToken;

// Each test gets a fresh table, so a route that one test adds, such as "/t/", is not there for the
// others.
class RouteTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RouteOptions opt;
    opt.token = kRoutesToken;
    rt::Result<std::shared_ptr<RouteTable>> t = NewRouteTable(std::move(opt));
    // A Result is true on success, while an Error is true on failure; this is why table creation
    // uses ASSERT_TRUE and the registrations below use ASSERT_FALSE.
    ASSERT_TRUE(t) << t.error().Message();
    table_ = *t;
    // Stand-ins for routes that later parts of the gateway register.
    ASSERT_FALSE(table_->Handle("GET /api/public/history-shares/{token}",
                                [](net::Request& req, net::ResponseWriter& w) -> net::Task {
                                  w.Write("share " + std::string(req.PathValue("token")));
                                  co_return;
                                }));
    // Goes into the inner mux, so the cases can tell a refusal by the bearer check (401) from the
    // inner mux's own 404 and 405.
    ASSERT_FALSE(table_->HandleAPI("GET /api/agents",
                                   [](net::Request&, net::ResponseWriter& w) -> net::Task {
                                     w.Write("agents");
                                     co_return;
                                   }));
    // The handler shares the outer mux with the table, so routes registered after this point are
    // reachable through it as well.
    handler_ = table_->Handler();
    // Asset names change with the web client build, so one is looked up by its prefix of 7
    // characters. With several assets the last one listed wins, and the asset test expects that
    // one to be JavaScript.
    for (const EmbeddedFile& f : Embedded_webdist().Files()) {
      if (f.name.substr(0, 7) == "assets/") asset_ = std::string(f.name);
    }
    ASSERT_FALSE(asset_.empty());
    // Find has a result here, because NewRouteTable would have failed above without an
    // "index.html".
    index_ = std::string(Embedded_webdist().Find("index.html")->data);
  }

  // Runs one request against handler_ and returns the recorded answer; without the last argument
  // no Authorization header is sent.
  Recorded Do(std::string method, std::string target, Headers headers = {}) {
    TestRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers = std::move(headers);
    return Serve(handler_, r);
  }

  std::shared_ptr<RouteTable> table_;
  net::Handler handler_;
  std::string asset_;
  std::string index_;
};

// Walks a table of requests through both muxes; the order of the rows does not matter, since none
// of them changes the table.
TEST_F(RouteTableTest, RequestsAndTheirAnswers) {
  struct Case {
    std::string method, target;
    Headers headers;
    int status;
    std::string body;           // "<index>" for the index page
    std::string content_type;   // "" to skip
    std::string cache_control;  // "-" for absent
  };
  const std::string kIndex = "<index>";
  const std::string kNoStore(kIndexCacheControl);
  // Method patterns explain the less obvious rows. POST /healthz does not match "GET /healthz" but
  // does match "/", which takes any method, so it gets the index and not a 405. The inner mux has
  // no such catch-all, so PUT /api/agents is a 405 there. POST on a history share misses the
  // public GET pattern and falls to "/api/": 401 without the token, and 404 with it because the
  // inner mux has no such route.
  const Case cases[] = {
      // Web client.
      {"GET", "/", {}, 200, kIndex, "text/html; charset=utf-8", kNoStore},
      {"GET", "/index.html", {}, 200, kIndex, "text/html; charset=utf-8", kNoStore},
      {"GET", "/settings/profile", {}, 200, kIndex, "text/html; charset=utf-8", kNoStore},
      {"GET", "/assets", {}, 200, kIndex, "text/html; charset=utf-8", kNoStore},
      {"GET",
       "/assets/missing.js",
       {},
       404,
       "404 page not found\n",
       "text/plain; charset=utf-8",
       "-"},
      {"GET", "/missing.png", {}, 404, "404 page not found\n", "text/plain; charset=utf-8", "-"},
      {"GET", "/favicon.svg", {}, 200, "", "image/svg+xml", "-"},
      {"HEAD", "/", {}, 200, "", "text/html; charset=utf-8", kNoStore},
      // Health.
      {"GET", "/healthz", {}, 200, "{\"ok\":true}\n", "application/json", "-"},
      {"HEAD", "/healthz", {}, 200, "", "application/json", "-"},
      {"POST", "/healthz", {}, 200, kIndex, "text/html; charset=utf-8", kNoStore},
      // The bearer check.
      {"GET", "/api/status", {}, 401, "{\"error\":\"unauthorized\"}\n", "application/json", "-"},
      {"GET",
       "/api/status",
       {{"Authorization", "Basic Z3c6dG9rZW4="}},
       401,
       "{\"error\":\"unauthorized\"}\n",
       "application/json",
       "-"},
      {"GET",
       "/api/status",
       {{"Authorization", "Bearer wrong"}},
       401,
       "{\"error\":\"unauthorized\"}\n",
       "application/json",
       "-"},
      {"GET",
       "/api/agents",
       {{"Authorization", std::string("bearer ") + kRoutesToken}},
       200,
       "agents",
       "",
       "-"},
      {"GET",
       "/api/agents",
       {{"Authorization", "  BEARER  " + std::string(kRoutesToken) + "  "}},
       200,
       "agents",
       "",
       "-"},
      // History shares: public for GET, behind the check otherwise.
      {"GET", "/api/public/history-shares/tok1", {}, 200, "share tok1", "", "-"},
      {"POST",
       "/api/public/history-shares/tok1",
       {},
       401,
       "{\"error\":\"unauthorized\"}\n",
       "application/json",
       "-"},
      {"POST",
       "/api/public/history-shares/tok1",
       {{"Authorization", kBearer}},
       404,
       "404 page not found\n",
       "text/plain; charset=utf-8",
       "-"},
      // The inner table's own answers, only after the check.
      {"GET",
       "/api/unknown",
       {{"Authorization", kBearer}},
       404,
       "404 page not found\n",
       "text/plain; charset=utf-8",
       "-"},
      {"GET", "/api/unknown", {}, 401, "{\"error\":\"unauthorized\"}\n", "application/json", "-"},
      {"PUT",
       "/api/agents",
       {{"Authorization", kBearer}},
       405,
       "Method Not Allowed\n",
       "text/plain; charset=utf-8",
       "-"},
      {"PUT", "/api/agents", {}, 401, "{\"error\":\"unauthorized\"}\n", "application/json", "-"},
  };
  for (const Case& tc : cases) {
    std::string what = tc.method + " " + tc.target;
    Recorded r = Do(tc.method, tc.target, tc.headers);
    EXPECT_EQ(r.status, tc.status) << what;
    // The marker stands for the real index page, except that HEAD must come back with no body
    // while keeping the headers of GET.
    std::string want = tc.body == kIndex ? (tc.method == "HEAD" ? "" : index_) : tc.body;
    // The icon's bytes are not written in the table; they are compared with the embedded file
    // after the loop.
    if (tc.target != "/favicon.svg") {
      EXPECT_EQ(r.body, want) << what;
    }
    if (!tc.content_type.empty()) {
      EXPECT_EQ(r.header.Get("Content-Type"), tc.content_type) << what;
    }
    if (tc.cache_control == "-") {
      EXPECT_FALSE(r.header.Has("Cache-Control")) << what;
    } else {
      EXPECT_EQ(r.header.Get("Cache-Control"), tc.cache_control) << what;
    }
    // Embedded files have no modification time, so no answer may claim one.
    EXPECT_FALSE(r.header.Has("Last-Modified")) << what;
  }
  // The scheme in lower case with the right token.
  Recorded lower =
      Do("GET", "/api/status", {{"Authorization", std::string("bearer ") + kRoutesToken}});
  EXPECT_EQ(lower.status, 200);
  EXPECT_TRUE(nlohmann::json::parse(lower.body).contains("protocol_usage"));
  Recorded allow = Do("PUT", "/api/agents", {{"Authorization", kBearer}});
  // The rows compare only the status, body and two headers of the 405, so Allow is checked here.
  // HEAD is listed because a GET pattern also answers HEAD.
  EXPECT_EQ(allow.header.Get("Allow"), "GET, HEAD");
  EXPECT_EQ(Do("GET", "/favicon.svg").body, Embedded_webdist().Find("favicon.svg")->data);
}

// Follows one asset through a full answer, a partial one, an unsatisfiable range and a
// revalidation, using the size and entity tag of the real file.
TEST_F(RouteTableTest, AssetsAreCachedForAYearAndServeRanges) {
  std::string_view data = Embedded_webdist().Find(asset_)->data;
  Recorded full = Do("GET", "/" + asset_);
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.body, data);
  EXPECT_EQ(full.header.Get("Cache-Control"), kAssetCacheControl);
  EXPECT_EQ(full.header.Get("Content-Type"), "text/javascript; charset=utf-8");
  std::string etag(full.header.Get("ETag"));
  EXPECT_FALSE(etag.empty());

  // Both ends of a byte range are inclusive, so 0-9 means 10 bytes; the asset must be at least
  // that long.
  Recorded part = Do("GET", "/" + asset_, {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, data.substr(0, 10));
  EXPECT_EQ(part.header.Get("Content-Range"), "bytes 0-9/" + std::to_string(data.size()));

  Recorded beyond =
      Do("GET", "/" + asset_, {{"Range", "bytes=" + std::to_string(data.size()) + "-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header.Get("Content-Range"), "bytes */" + std::to_string(data.size()));

  // Sending back the tag from the first answer stands for a browser whose cached copy is still
  // current.
  Recorded again = Do("GET", "/" + asset_, {{"If-None-Match", etag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");

  // The index takes ranges too.
  Recorded idx = Do("GET", "/", {{"Range", "bytes=0-14"}});
  // Bytes 0-14 are 15 bytes, hence the substr length below.
  EXPECT_EQ(idx.status, 206);
  EXPECT_EQ(idx.body, index_.substr(0, 15));
}

TEST_F(RouteTableTest, RedirectsToCleanPathsAndSubtreeRoots) {
  struct Case {
    std::string target, location;
  };
  // The requests carry no token, so "/api" shows that the redirect to the subtree root happens
  // before the bearer check. The query string must survive it. "/a/./b" is redirected although no
  // route names "/a/b", because the path is cleaned first.
  const Case cases[] = {{"/api", "/api/"},
                        {"/api?page=2", "/api/?page=2"},
                        {"//healthz", "/healthz"},
                        {"/assets/../favicon.svg", "/favicon.svg"},
                        {"/a/./b", "/a/b"}};
  for (const Case& tc : cases) {
    Recorded r = Do("GET", tc.target);
    EXPECT_EQ(r.status, 301) << tc.target;
    EXPECT_EQ(r.header.Get("Location"), tc.location) << tc.target;
  }
  // "/t" only once the tunnel subtree exists.
  EXPECT_EQ(Do("GET", "/t").status, 200);  // the web client's index
  // Adding a subtree pattern changes the answer for the same path without its slash: "/t" goes
  // from the catch-all's 200 to a 301. No other request is running while the mux changes.
  ASSERT_FALSE(table_->Handle("/t/", [](net::Request&, net::ResponseWriter& w) -> net::Task {
    w.Write("tunnel");
    co_return;
  }));
  Recorded t = Do("GET", "/t");
  EXPECT_EQ(t.status, 301);
  EXPECT_EQ(t.header.Get("Location"), "/t/");
}

// Runs once without a callback and once with one, covering both the [] fallback and a list passed
// through unchanged in length.
TEST(StatusRouteTest, ListsAgentsAndEveryCounter) {
  // The counter is shared by the whole process and is not reset here, so the check below asks for
  // at least 3, not exactly 3.
  observability::Usage().v2_agent_connects_total.fetch_add(3);
  for (bool with_agent : {false, true}) {
    RouteOptions opt;
    opt.token = kRoutesToken;
    if (with_agent) {
      opt.agent_statuses = [] {
        return nlohmann::json::array({nlohmann::json{{"agent_id", "agent-a"}, {"online", true}}});
      };
    }
    auto t = NewRouteTable(std::move(opt));
    ASSERT_TRUE(t);
    Recorded r = Serve((*t)->Handler(),
                       net::testing::Req("GET", "/api/status", {{"Authorization", kBearer}}));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
    nlohmann::json body = nlohmann::json::parse(r.body);
    ASSERT_TRUE(body["agents"].is_array());
    EXPECT_EQ(body["agents"].size(), with_agent ? 1u : 0u);
    ASSERT_TRUE(body["protocol_usage"].is_object());
    // The equal count together with the lookup of each key shows that no counter is missing and no
    // extra one is reported.
    EXPECT_EQ(body["protocol_usage"].size(), observability::ProtoUsage::kCount);
    for (std::string_view key : observability::ProtoUsage::Keys()) {
      EXPECT_TRUE(body["protocol_usage"].contains(std::string(key))) << key;
    }
    EXPECT_GE(body["protocol_usage"]["v2_agent_connects_total"].get<int64_t>(), 3);
    // Keys in byte order, one line feed at the end.
    EXPECT_EQ(r.body.substr(0, 10), "{\"agents\":");
    // "agents" sorts before "protocol_usage", so the body must open with it; the first 10
    // characters cover the brace, the quoted key and the colon.
    EXPECT_EQ(r.body.back(), '\n');
  }
}

// The icon alone is not enough: building the table must fail at the web client step and pass that
// step's error on unchanged.
TEST(RouteTableBuildTest, FailsWithoutAnIndex) {
  // The tree's own name comes back in the message as the directory in front of "index.html".
  EmbeddedTree broken("web/dist", {{"favicon.svg", "<svg/>", "\"1\""}});
  RouteOptions opt;
  opt.token = kRoutesToken;
  opt.web = &broken;
  auto t = NewRouteTable(std::move(opt));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "read embedded web/dist/index.html: file does not exist");
}

TEST(ServerWriteJSONTest, UsesTheCharsetVariant) {
  net::Handler h = [](net::Request&, net::ResponseWriter& w) -> net::Task {
    writeJSON(w, 200, nlohmann::json{{"b", "<>"}, {"a", 1}});
    co_return;
  };
  Recorded r = Serve(h, net::testing::Req("GET", "/"));
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, "{\"a\":1,\"b\":\"\\u003c\\u003e\"}\n");
}

}  // namespace
}  // namespace bellwick::server
