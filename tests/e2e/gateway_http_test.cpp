// The gateway's HTTP surface as a client sees it over a real socket: health,
// the status route behind the bearer check, the route rules and the embedded
// web client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "observability/proto_usage.h"
#include "support/gateway_process.h"
#include "support/paths.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// One gateway process serves the whole suite: tests send it requests through Do or Get, or over a
// connection they dial themselves, and compare status, headers and body. The expected pages and
// assets are read from web/dist in the source tree, so those tests hold only while that build
// matches what the gateway serves. Since the process is shared, any state a test changed in it
// would be visible to the tests after it.
constexpr const char* kIndexCache = "no-cache, no-store, must-revalidate";
constexpr const char* kAssetCache = "public, max-age=31536000, immutable";
// Bodies are compared whole, so the trailing newline is part of the contract.
constexpr const char* kUnauthorized = "{\"error\":\"unauthorized\"}\n";

std::string WebDist() { return SourceDir() + "/web/dist"; }

// Binary mode keeps the bytes unchanged for comparison with a response body. A file that can't be
// opened gives an empty string rather than an error, so a test that relies on real content has to
// assert that it isn't empty.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The first file under web/dist/assets/ (the built client's hashed names).
std::string FirstAsset() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(WebDist() + "/assets")) {
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  }
  // Directory iteration order is unspecified; sorting makes the same build pick the same asset on
  // each run.
  std::sort(names.begin(), names.end());
  return names.empty() ? "" : names.front();
}

// Holds the shared gateway and the request helpers. The pointer is static because the suite-level
// hooks are static and gtest builds a new fixture object for each test.
class GatewayHTTP : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto gw = GatewayProcess::Start({});
    // A failed ASSERT only returns from this function, leaving gateway_ null.
    ASSERT_TRUE(gw.ok()) << gw.error().Message();
    // Ownership passes from the smart pointer to the raw static, and TearDownTestSuite deletes it.
    gateway_ = std::move(*gw).release();
  }
  static void TearDownTestSuite() {
    delete gateway_;
    gateway_ = nullptr;
  }
  // A fatal failure here keeps the test body from running, so no test dereferences a null gateway.
  void SetUp() override { ASSERT_NE(gateway_, nullptr); }

  // A transport failure is recorded without stopping the test, and the caller goes on with a
  // default-constructed response. ASSERT can't be used here because it needs a function returning
  // void.
  static HttpResponse Do(HttpRequest req) {
    rt::Result<HttpResponse> r = gateway_->Fetch(req);
    EXPECT_TRUE(r.ok()) << req.method << " " << req.target << ": " << r.error().Message();
    return r.ok() ? *r : HttpResponse{};
  }
  static HttpResponse Get(std::string target, Headers headers = {}) {
    return Do({.target = std::move(target), .headers = std::move(headers)});
  }
  static std::pair<std::string, std::string> Bearer() { return gateway_->Bearer(); }

  static GatewayProcess* gateway_;
};
GatewayProcess* GatewayHTTP::gateway_ = nullptr;

// ---- Health and status ---------------------------------------------------------

TEST_F(GatewayHTTP, HealthNeedsNoTokenAndAnswersOk) {
  HttpResponse r = Get("/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"ok\":true}\n");

  HttpResponse head = Do({.method = "HEAD", .target = "/healthz"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("Content-Type"), "application/json");
}

TEST_F(GatewayHTTP, StatusRefusesEveryWrongCredentialWithTheSame401) {
  // In order: no header, the right token under the wrong scheme, a wrong token, a scheme with no
  // token, and the token with no scheme.
  const std::vector<Headers> refused = {
      {},
      {{"Authorization", "Basic " + std::string(kTestGatewayToken)}},
      {{"Authorization", "Bearer wrong-token"}},
      {{"Authorization", "Bearer"}},
      {{"Authorization", std::string(kTestGatewayToken)}},
  };
  for (const Headers& h : refused) {
    SCOPED_TRACE(h.empty() ? "no header" : h[0].second);
    HttpResponse r = Get("/api/status", h);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, kUnauthorized);
  }
}

TEST_F(GatewayHTTP, StatusWithTheTokenListsNoAgentsAndAll35Counters) {
  // The scheme name is matched without regard to case; the token stays the same throughout.
  for (std::string scheme : {"Bearer", "bearer", "BEARER"}) {
    SCOPED_TRACE(scheme);
    HttpResponse r = Get("/api/status", {{"Authorization", scheme + " " + kTestGatewayToken}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_THAT(r.Header("Content-Type").value_or(""), StartsWith("application/json"));
    EXPECT_EQ(r.body.back(), '\n');
    nlohmann::json body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["agents"], nlohmann::json::array());
    // Indexing the non-const body with a missing key inserts null, so an absent object fails the
    // is_object check below.
    const nlohmann::json& usage = body["protocol_usage"];
    ASSERT_TRUE(usage.is_object());
    EXPECT_EQ(usage.size(), observability::ProtoUsage::kCount);
    for (std::string_view key : observability::ProtoUsage::Keys()) {
      // This must stay fatal: usage is const, and indexing a const json object with a missing key
      // is undefined.
      ASSERT_TRUE(usage.contains(std::string(key))) << key;
      EXPECT_TRUE(usage[std::string(key)].is_number_integer()) << key;
    }
  }
}

// ---- Route rules ---------------------------------------------------------------

TEST_F(GatewayHTTP, UnknownAPIPathIs404AfterTheBearerCheck) {
  HttpResponse r = Get("/api/unknown", {Bearer()});
  EXPECT_EQ(r.status, 404);
  EXPECT_THAT(r.Header("Content-Type").value_or(""), StartsWith("text/plain"));
  // Trailing newlines are trimmed before comparing: in "404 page not found\n" the last other
  // character is at index 17, so 18 characters are kept. For an empty body npos + 1 wraps to 0,
  // giving an empty string and a plain mismatch.
  EXPECT_EQ(r.body.substr(0, r.body.find_last_not_of('\n') + 1), "404 page not found");

  // Without a token the same path gives 401, so the bearer check runs before the route lookup.
  EXPECT_EQ(Get("/api/unknown").status, 401);
}

TEST_F(GatewayHTTP, WrongMethodOnAnAPIRouteIs405WithAllowAfterTheBearerCheck) {
  for (std::string method : {"POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    HttpResponse r = Do({.method = method, .target = "/api/status", .headers = {Bearer()}});
    EXPECT_EQ(r.status, 405);
    std::string allow = r.Header("Allow").value_or("");
    EXPECT_THAT(allow, HasSubstr("GET"));
    EXPECT_THAT(allow, HasSubstr("HEAD"));
    EXPECT_THAT(allow, Not(HasSubstr(method)));

    // The bearer check also precedes the method check: an anonymous caller gets 401, not 405.
    HttpResponse anonymous = Do({.method = method, .target = "/api/status"});
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.body, kUnauthorized);
  }
}

// Needs a client that sends the target exactly as written and doesn't follow redirects, since the
// assertions read the redirect response itself.
TEST_F(GatewayHTTP, UncleanPathsAndMissingSlashesRedirect) {
  struct Case {
    const char* target;
    const char* location;
  };
  const Case cases[] = {
      {"/api", "/api/"},
      {"//healthz", "/healthz"},
      {"/assets/../healthz", "/healthz"},
      {"/./favicon.svg", "/favicon.svg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse r = Get(c.target);
    // Any of these redirect codes passes; only the Location is pinned exactly.
    EXPECT_THAT(r.status, AnyOf(301, 307, 308));
    EXPECT_EQ(r.Header("Location"), c.location);
  }
}

// Unlike the API routes, a wrong method here gives no 405: the request gets the index page with
// status 200.
TEST_F(GatewayHTTP, WrongMethodOnHealthFallsToTheWebClient) {
  HttpResponse r = Do({.method = "POST", .target = "/healthz", .body = "{}"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, ReadFile(WebDist() + "/index.html"));
}

TEST_F(GatewayHTTP, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto c = gateway_->Dial();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // HEAD sits between two GETs on purpose: if the gateway sent a body for it, those bytes would be
  // taken for the start of the next response.
  for (const char* method : {"GET", "HEAD", "GET"}) {
    auto r = (*c)->RoundTrip({.method = method, .target = "/healthz"});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::string(method) == "HEAD" ? "" : "{\"ok\":true}\n");
  }
}

// ---- Web client ----------------------------------------------------------------

TEST_F(GatewayHTTP, IndexIsServedUncachedForTheRootAndClientRoutes) {
  const std::string index = ReadFile(WebDist() + "/index.html");
  ASSERT_FALSE(index.empty());
  // "/settings/profile" stands for a route that only the client knows, and "/assets" without a
  // slash gets the index too, not a redirect or a listing.
  for (const char* target : {"/", "/index.html", "/settings/profile", "/assets"}) {
    SCOPED_TRACE(target);
    HttpResponse r = Get(target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Cache-Control"), kIndexCache);
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_FALSE(r.Header("Last-Modified").has_value());
    EXPECT_EQ(r.body, index);
  }
  HttpResponse head = Do({.method = "HEAD", .target = "/"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD still reports the length that GET would send.
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(index.size()));
}

TEST_F(GatewayHTTP, AssetsAreCachedForAYearOtherFilesAreNot) {
  const std::string asset = FirstAsset();
  ASSERT_FALSE(asset.empty()) << "web/dist/assets holds a built asset";
  HttpResponse a = Get("/assets/" + asset);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Cache-Control"), kAssetCache);
  EXPECT_EQ(a.body, ReadFile(WebDist() + "/assets/" + asset));
  // Only the first asset by name is fetched, so at most one type check runs: with a.css and b.js,
  // only the CSS one.
  if (asset.ends_with(".js")) {
    EXPECT_THAT(a.Header("Content-Type").value_or(""), HasSubstr("javascript"));
  }
  if (asset.ends_with(".css")) {
    EXPECT_THAT(a.Header("Content-Type").value_or(""), StartsWith("text/css"));
  }

  HttpResponse icon = Get("/favicon.svg");
  EXPECT_EQ(icon.status, 200);
  EXPECT_THAT(icon.Header("Content-Type").value_or(""), StartsWith("image/svg+xml"));
  // The icon's name has no hash, so a year-long immutable entry would keep an old icon after an
  // update.
  EXPECT_NE(icon.Header("Cache-Control"), kAssetCache);
  EXPECT_EQ(icon.body, ReadFile(WebDist() + "/favicon.svg"));
}

TEST_F(GatewayHTTP, MissingStaticFilesAre404) {
  // Missing files must not fall back to the index as client routes do, or a broken script link
  // would get HTML with status 200.
  for (const char* target : {"/assets/missing.js", "/missing.png", "/assets/deeper/none.css"}) {
    SCOPED_TRACE(target);
    HttpResponse r = Get(target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body.substr(0, r.body.find_last_not_of('\n') + 1), "404 page not found");
  }
}

TEST_F(GatewayHTTP, ByteRangesGive206) {
  const std::string index = ReadFile(WebDist() + "/index.html");
  ASSERT_GT(index.size(), 20u);
  // Both ends of a range are inclusive, so 0-9 is ten bytes, matching substr(0, 10).
  HttpResponse r = Get("/", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.Header("Content-Range"), "bytes 0-9/" + std::to_string(index.size()));
  EXPECT_EQ(r.body, index.substr(0, 10));
  EXPECT_EQ(r.Header("Cache-Control"), kIndexCache);

  const std::string asset = FirstAsset();
  const std::string bytes = ReadFile(WebDist() + "/assets/" + asset);
  // Keeps size() - 5 from wrapping below zero and makes the tail a proper part of the file.
  ASSERT_GT(bytes.size(), 5u);
  // A suffix range asks for the last five bytes: for a 1000-byte asset, Content-Range reads "bytes
  // 995-999/1000".
  HttpResponse tail = Get("/assets/" + asset, {{"Range", "bytes=-5"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, bytes.substr(bytes.size() - 5));
  EXPECT_EQ(tail.Header("Content-Range"), "bytes " + std::to_string(bytes.size() - 5) + "-" +
                                              std::to_string(bytes.size() - 1) + "/" +
                                              std::to_string(bytes.size()));

  // The range starts past the end, at 1010 for a 1000-byte asset, so no byte can satisfy it.
  HttpResponse beyond =
      Get("/assets/" + asset, {{"Range", "bytes=" + std::to_string(bytes.size() + 10) + "-"}});
  EXPECT_EQ(beyond.status, 416);
}

}  // namespace
}  // namespace bellwick::e2e
