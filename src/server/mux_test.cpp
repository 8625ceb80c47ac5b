/*
 * Checks routing, path cleaning and pattern registration, mostly by sending requests through a
 * MuxHandler and comparing status, headers and body. The Named handlers answer with their own
 * name, so a body tells which route won and which wildcard values it received. The fixture's table
 * has a catch-all "/" and serves the precedence and redirect tests; 405 and 404 need a table
 * without one, so that test builds its own.
 */
#include "server/mux.h"

#include <gtest/gtest.h>

#include "net/testing.h"

namespace bellwick::server {
namespace {

using net::testing::Recorded;
using net::testing::Serve;
using net::testing::TestRequest;

// A handler that answers with its name and the wildcard values it got.
net::Handler Named(std::string name, std::vector<std::string> keys = {}) {
  // This lambda is a coroutine, and its captures live in the lambda object, not in the coroutine
  // frame. The route table has to hold the handler until the task finishes, or `name` and `keys`
  // would dangle.
  return [name, keys](net::Request& req, net::ResponseWriter& w) -> net::Task {
    std::string body = name;
    for (const std::string& k : keys) body += " " + k + "=" + std::string(req.PathValue(k));
    w.Write(body);
    co_return;
  };
}

class MuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto mux = std::make_shared<Mux>();
    // Since "/" takes every method, a request that misses the narrower routes ends at "root" or
    // "api" rather than at 405 or 404.
    const std::pair<std::string, net::Handler> routes[] = {
        {"/", Named("root")},
        {"GET /healthz", Named("health")},
        {"/api/", Named("api")},
        {"GET /api/public/shares/{token}", Named("share", {"token"})},
        {"GET /api/agents", Named("list")},
        {"PATCH /api/agents/{id}", Named("rename", {"id"})},
        {"DELETE /api/agents/{id}", Named("delete", {"id"})},
        {"POST /api/agents/{id}/token", Named("issue", {"id"})},
        {"HEAD /api/agents/special", Named("head-only")},
        {"GET /files/{rest...}", Named("files", {"rest"})},
        {"GET /exact/{$}", Named("exact-dir")},
        {"/t/", Named("tunnel")},
    };
    // An error tests true, so ASSERT_FALSE means the pattern was registered. A fatal failure in
    // SetUp keeps the test body from running on half a table.
    for (const auto& [pattern, h] : routes) ASSERT_FALSE(mux->Handle(pattern, h)) << pattern;
    // The handler shares ownership, which keeps the table alive after the local `mux` is gone.
    handler_ = MuxHandler(mux);
  }

  Recorded Do(std::string method, std::string target) {
    TestRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    return Serve(handler_, r);
  }

  net::Handler handler_;
};

TEST_F(MuxTest, MostSpecificPatternWins) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // For PATCH "/api/agents/agent-1" three routes match: "/" ranks 2, "/api/" ranks 0, 2 and the
  // {id} route ranks 0, 0, 1 and wins. "/files/" splits into "files" and "", so {rest...} matches
  // with an empty value, while {$} refuses the "more" of "/exact/more".
  const Case cases[] = {
      {"GET", "/", 200, "root"},
      {"GET", "/healthz", 200, "health"},
      {"HEAD", "/healthz", 200, ""},      // GET answers HEAD (no body)
      {"POST", "/healthz", 200, "root"},  // the method-less "/" takes other methods
      {"GET", "/healthz/", 200, "root"},
      {"GET", "/api/", 200, "api"},
      {"PUT", "/api/whatever/deep", 200, "api"},
      {"GET", "/api/public/shares/abc", 200, "share token=abc"},
      {"POST", "/api/public/shares/abc", 200, "api"},  // method mismatch falls to "/api/"
      {"GET", "/api/public/shares/abc/more", 200, "api"},
      {"GET", "/api/public/shares/a%2Fb", 200, "share token=a/b"},  // escaped slash stays inside
      {"PATCH", "/api/agents/agent-1", 200, "rename id=agent-1"},
      {"DELETE", "/api/agents/x%20y", 200, "delete id=x y"},
      {"POST", "/api/agents/agent-1/token", 200, "issue id=agent-1"},
      {"GET", "/api/agents", 200, "list"},
      {"GET", "/files/a/b/c.txt", 200, "files rest=a/b/c.txt"},
      {"GET", "/files/", 200, "files rest="},
      {"GET", "/exact/", 200, "exact-dir"},
      {"GET", "/exact/more", 200, "root"},
      {"GET", "/t/slug/page", 200, "tunnel"},
  };
  for (const Case& tc : cases) {
    Recorded r = Do(tc.method, tc.target);
    EXPECT_EQ(r.status, tc.status) << tc.method << " " << tc.target;
    EXPECT_EQ(r.body, tc.body) << tc.method << " " << tc.target;
  }
}

TEST_F(MuxTest, CleansPathsAndAddsTheSubtreeSlash) {
  struct Case {
    std::string method, target, location;
  };
  // For "//api" the cleaned "/api" names no route exactly but the probe "/api/" does, so a single
  // 301 covers both changes. Cleaning sees decoded text, so "/%2e%2e/healthz" is read as
  // "/../healthz"; the result is escaped again, which turns "c d" into "c%20d".
  const Case cases[] = {
      {"GET", "/api", "/api/"},
      {"POST", "/api?x=1&y=2", "/api/?x=1&y=2"},
      {"GET", "/t", "/t/"},
      {"GET", "//healthz", "/healthz"},
      {"GET", "/a/./b", "/a/b"},
      {"GET", "/a/../healthz?q", "/healthz?q"},
      {"GET", "/x//y/", "/x/y/"},
      {"GET", "//api", "/api/"},  // one redirect straight to the final form
      {"GET", "/%2e%2e/healthz", "/healthz"},
      {"GET", "/a%20b/../c d", "/c%20d"},
  };
  for (const Case& tc : cases) {
    Recorded r = Do(tc.method, tc.target);
    EXPECT_EQ(r.status, 301) << tc.target;
    EXPECT_EQ(r.header.Get("Location"), tc.location) << tc.target;
    if (tc.method == "GET") {
      std::string href;
      // The body carries the location HTML-escaped, and "&" is the only character in these rows
      // that needs it.
      for (char c : tc.location) href += c == '&' ? std::string("&amp;") : std::string(1, c);
      EXPECT_EQ(r.body, "<a href=\"" + href + "\">Moved Permanently</a>.\n\n");
    } else {
      EXPECT_EQ(r.body, "");
    }
  }
}

TEST(MuxRulesTest, WrongMethodGets405WithAllowAndNoMatch404) {
  // No route here is a subtree, so a wrong method has nothing to fall back on.
  auto mux = std::make_shared<Mux>();
  ASSERT_FALSE(mux->Handle("GET /api/agents", Named("list")));
  ASSERT_FALSE(mux->Handle("POST /api/agents/{id}/token", Named("issue")));
  ASSERT_FALSE(mux->Handle("PATCH /api/agents/{id}", Named("rename")));
  ASSERT_FALSE(mux->Handle("DELETE /api/agents/{id}", Named("delete")));
  net::Handler h = MuxHandler(mux);
  struct Case {
    std::string method, target;
    int status;
    std::string allow, body;
  };
  // PATCH is registered before DELETE, yet "Allow" comes out sorted. "/api/agents" is not
  // redirected to "/api/agents/", because {id} refuses an empty segment.
  const Case cases[] = {
      {"PUT", "/api/agents", 405, "GET, HEAD", "Method Not Allowed\n"},
      {"POST", "/api/agents", 405, "GET, HEAD", "Method Not Allowed\n"},
      {"GET", "/api/agents/a1", 405, "DELETE, PATCH", "Method Not Allowed\n"},
      {"GET", "/api/agents/a1/token", 405, "POST", "Method Not Allowed\n"},
      {"GET", "/api/unknown", 404, "", "404 page not found\n"},
      {"GET", "/", 404, "", "404 page not found\n"},
      {"HEAD", "/api/agents", 200, "", ""},
  };
  for (const Case& tc : cases) {
    Recorded r = Serve(h, net::testing::Req(tc.method, tc.target));
    EXPECT_EQ(r.status, tc.status) << tc.method << " " << tc.target;
    EXPECT_EQ(r.header.Get("Allow"), tc.allow) << tc.method << " " << tc.target;
    EXPECT_EQ(r.body, tc.body) << tc.method << " " << tc.target;
    if (tc.status >= 400) {
      EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(MuxRulesTest, ExactMethodBeatsGetForHead) {
  auto mux = std::make_shared<Mux>();
  // The three routes tie on the path, so the method rank decides: for HEAD it is 2 for "HEAD /x",
  // 1 for "GET /x" and 0 for the method-less one.
  ASSERT_FALSE(mux->Handle("GET /x", Named("get")));
  ASSERT_FALSE(mux->Handle("HEAD /x", Named("head")));
  ASSERT_FALSE(mux->Handle("/x", Named("any")));
  net::Handler h = MuxHandler(mux);
  EXPECT_EQ(Serve(h, net::testing::Req("GET", "/x")).body, "get");
  EXPECT_EQ(Serve(h, net::testing::Req("POST", "/x")).body, "any");
  // HEAD answers have no body; the handler that ran shows in a header.
  auto mux2 = std::make_shared<Mux>();
  auto tag = [](std::string name) {
    return [name](net::Request&, net::ResponseWriter& w) -> net::Task {
      w.Header().Set("X-Handler", name);
      co_return;
    };
  };
  ASSERT_FALSE(mux2->Handle("GET /x", tag("get")));
  ASSERT_FALSE(mux2->Handle("HEAD /x", tag("head")));
  ASSERT_FALSE(mux2->Handle("GET /y", tag("get")));
  EXPECT_EQ(Serve(MuxHandler(mux2), net::testing::Req("HEAD", "/x")).header.Get("X-Handler"),
            "head");
  EXPECT_EQ(Serve(MuxHandler(mux2), net::testing::Req("HEAD", "/y")).header.Get("X-Handler"),
            "get");
}

TEST(MuxRulesTest, RejectsBadAndDuplicatePatterns) {
  Mux mux;
  ASSERT_FALSE(mux.Handle("GET /a/{id}", Named("a")));
  // The entries are malformed in themselves except the last: "GET /a/{other}" is well formed and
  // fails because it repeats the method and shape of the route above.
  for (std::string bad : {"", "GET", "GET a", "/a//b", "/{x", "/{x...}/y", "/{$}/y", "/{1x}",
                          "G@T /a", "/a{b}", "GET /a/{other}"}) {
    EXPECT_TRUE(mux.Handle(bad, Named("x"))) << bad;
  }
  EXPECT_FALSE(mux.Handle("POST /a/{id}", Named("b")));  // another method is another route
  // The pattern is valid, so the null handler is the reason for the refusal.
  EXPECT_TRUE(mux.Handle("/ok", nullptr));
}

TEST(CleanPathTest, MatchesLexicalCleaning) {
  struct Case {
    std::string in, clean, request;
  };
  // The two results differ on a final "/" and on leading "..": CleanPath keeps both ".." of
  // "../../x", while the request form is rooted first and drops them. Likewise "." becomes "/."
  // and then "/".
  const Case cases[] = {
      {"", ".", "/"},
      {"/", "/", "/"},
      {"a/b", "a/b", "/a/b"},
      {"a//b/", "a/b", "/a/b/"},
      {"/a/./b/../c", "/a/c", "/a/c"},
      {"../../x", "../../x", "/x"},
      {"/../x/", "/x", "/x/"},
      {".", ".", "/"},
      {"assets/", "assets", "/assets/"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(CleanPath(tc.in), tc.clean) << tc.in;
    EXPECT_EQ(CleanRequestPath(tc.in), tc.request) << tc.in;
  }
}

}  // namespace
}  // namespace bellwick::server
