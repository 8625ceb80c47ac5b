#include "server/tunnel_proxy.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/testing.h"
#include "rt/runtime.h"
#include "server/internal/tunnel_test_support.h"
#include "session/manager.h"

namespace bellwick::server {
namespace {

using namespace std::chrono_literals;

using tunnel_fixture::kSlug;
using tunnel_fixture::kTarget;

TEST(TunnelPublicPath, SplitsSlugAndTarget) {
  struct Case {
    std::string path;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // Only the slug is trimmed and only the one slash after it separates, so "/t/s1//x" keeps "//x"
  // as its target. An empty slug ("/t//x") and a blank one ("/t/ /x") are both no tunnel path.
  for (const Case& c : std::vector<Case>{
           {"/t/s1/", {{"s1", "/"}}},
           {"/t/s1/x/y", {{"s1", "/x/y"}}},
           {"/t/ s1 /a/b/", {{"s1", "/a/b/"}}},
           {"/t/s1//x", {{"s1", "//x"}}},
           {"/t/", std::nullopt},
           {"/t/ /x", std::nullopt},
           {"/t//x", std::nullopt},
           {"/tx/s1/", std::nullopt},
           {"/s1/", std::nullopt},
       }) {
    SCOPED_TRACE(c.path);
    std::optional<TunnelPublicPath> got = parseTunnelPublicPath(c.path);
    // Has to be an ASSERT: were a path parsed that should not be, the lines below would read an
    // empty c.want.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->slug, c.want->first);
      EXPECT_EQ(got->target, c.want->second);
    }
  }
  // The two parsers must not overlap: "/t/s1/" is refused here and accepted above, so the redirect
  // that adds the slash cannot lead back to itself.
  EXPECT_EQ(parseTunnelPublicPathWithoutTrailingSlash("/t/s1"), "s1");
  EXPECT_EQ(parseTunnelPublicPathWithoutTrailingSlash("/t/ s1 "), "s1");
  for (std::string p : {"/t/", "/t/ ", "/t/s1/", "/t/s1/x", "/x/s1"}) {
    EXPECT_FALSE(parseTunnelPublicPathWithoutTrailingSlash(p)) << p;
  }
}

TEST(TunnelHeaders, CanonicalNamesAndTheDropRule) {
  // Canonical case is purely mechanical, which gives "Sec-Websocket-Key" with a small s, unlike
  // the usual "Sec-WebSocket-Key". The drop rule is asked with this spelling, so its names have to
  // be written the same way.
  EXPECT_EQ(canonicalTunnelHeaderName("x-forwarded-FOR"), "X-Forwarded-For");
  EXPECT_EQ(canonicalTunnelHeaderName("sec-websocket-key"), "Sec-Websocket-Key");
  EXPECT_EQ(canonicalTunnelHeaderName("te"), "Te");
  EXPECT_EQ(canonicalTunnelHeaderName("-a--b"), "-A--B");
  struct Case {
    std::string name;
    bool http, websocket;
  };
  // The four rows with false, true are the WebSocket handshake's own headers: a plain request
  // passes them on, a dial does not. Sec-Websocket-Protocol passes in both modes, since the
  // agent's answer names a subprotocol. "X-Forwardedx" shows that the forwarding prefix includes
  // its dash.
  for (const Case& c : std::vector<Case>{
           {"X-Forwarded-Anything", true, true},
           {"Forwarded", true, true},
           {"Te", true, true},
           {"Host", true, true},
           {"Trailer", true, true},
           {"Upgrade", true, true},
           {"Connection", true, true},
           {"Keep-Alive", true, true},
           {"Proxy-Connection", true, true},
           {"Transfer-Encoding", true, true},
           {"Proxy-Authenticate", true, true},
           {"Proxy-Authorization", true, true},
           {"Sec-Websocket-Key", false, true},
           {"Sec-Websocket-Accept", false, true},
           {"Sec-Websocket-Version", false, true},
           {"Sec-Websocket-Extensions", false, true},
           {"Sec-Websocket-Protocol", false, false},
           {"Origin", false, false},
           {"Cookie", false, false},
           {"Authorization", false, false},
           {"X-Forwardedx", false, false},
       }) {
    EXPECT_EQ(shouldDropTunnelRequestHeader(c.name, false), c.http) << c.name;
    EXPECT_EQ(shouldDropTunnelRequestHeader(c.name, true), c.websocket) << c.name;
  }
}

// Generated protobuf messages have no operator==, so records are compared as plain pairs, which
// keep both order and repeated names.
std::vector<std::pair<std::string, std::string>> Records(const std::vector<v2::TunnelHeader>& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : h) out.emplace_back(r.name(), r.value());
  return out;
}

TEST(TunnelHeaders, RequestHeadersEndWithTheForwardingHeaders) {
  std::vector<std::pair<std::string, std::string>> got;
  // The headers are taken inside a handler because that is where a net::Request exists. The slug
  // comes with blanks around it to show that the prefix is built from the trimmed one.
  net::Handler h = [&](net::Request& req, net::ResponseWriter&) -> net::Task {
    got = Records(tunnelRequestHeaders(req, " s1 "));
    co_return;
  };
  // The two spellings of Accept stay two records in arrival order. The client's own
  // X-Forwarded-For is dropped, and Host comes back only as X-Forwarded-Host, port included. With
  // no Origin sent, no X-Forwarded-Origin is added.
  net::testing::TestRequest r = net::testing::Req(
      "GET", "/t/s1/",
      {{"Host", "gw.example:8443"}, {"accept", "a"}, {"X-Forwarded-For", "x"}, {"ACCEPT", "b"}});
  // Decides X-Forwarded-Proto: "https" for a request that came over TLS.
  r.tls = true;
  net::testing::Serve(h, r);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"Accept", "a"},
                     {"Accept", "b"},
                     {"X-Forwarded-Host", "gw.example:8443"},
                     {"X-Forwarded-Proto", "https"},
                     {"X-Forwarded-Prefix", "/t/s1"}}));
}

TEST(TunnelHeaders, ResponseHeadersAreCanonicalFilteredAndRewritten) {
  v2::TunnelFrame start;
  auto add = [&](std::string k, std::string v) {
    v2::TunnelHeader* h = start.add_headers();
    h->set_name(std::move(k));
    h->set_value(std::move(v));
  };
  // Blanks around a name are trimmed before it is checked, so this record is kept as
  // "Content-Type", while the empty name and "Bad:Name" further down are not tokens and go.
  add(" content-type ", "text/html");
  // Names that differ only in case end up under one canonical name, with the values in the order
  // they came.
  add("x-two", "1");
  add("X-TWO", "2");
  add("", "nameless");
  add("Keep-Alive", "x");
  // Host and X-Forwarded-For are dropped from requests only; in a response they are ordinary
  // headers and stay.
  add("Host", "kept");
  add("X-Forwarded-For", "kept too");
  // The target's base path is taken off before the tunnel's prefix goes on: "/app/next" becomes
  // "/next", then "/t/s1/next". The cookie path below moves the same way.
  add("Location", "/app/next");
  add("set-cookie", "a=1; Path=/app/x");
  add("Bad:Name", "v");
  // A bare CR in a value could be read as a line end and split the header, so the whole record is
  // dropped, not just the byte.
  add("X-CR", "a\rb");
  add("Service-Worker-Allowed", "/");
  add("clear-site-data", "*");
  TunnelHeaderSet got = tunnelResponseHeaders(start, kSlug, kTarget);
  EXPECT_EQ(got, (TunnelHeaderSet{{"Content-Type", {"text/html"}},
                                  {"X-Two", {"1", "2"}},
                                  {"Host", {"kept"}},
                                  {"X-Forwarded-For", {"kept too"}},
                                  {"Location", {"/t/s1/next"}},
                                  {"Set-Cookie", {"a=1; Path=/t/s1/x"}}}));
}

// Each header whose effect reaches the whole origin is left out in any case
// of its name; the document's own headers (CSP, framing, caching) pass.
TEST(TunnelHeaders, OriginWideResponseHeadersNeverReachTheClient) {
  const std::vector<std::pair<std::string, std::string>> originWide = {
      {"NEL", R"({"report_to":"x","max_age":31536000,"include_subdomains":true})"},
      {"report-to",
       R"({"group":"x","max_age":86400,"endpoints":[{"url":"https://collector.example/r"}]})"},
      {"Reporting-Endpoints", R"(x="https://collector.example/r")"},
      {"Strict-Transport-Security", "max-age=0"},
      {"Public-Key-Pins", "pin-sha256=\"x\"; max-age=1"},
      {"Public-Key-Pins-Report-Only",
       "pin-sha256=\"x\"; report-uri=\"https://collector.example/\""},
      {"Expect-CT", "max-age=86400, report-uri=\"https://collector.example/\""},
      {"Alt-Svc", "h2=\"evil.example:443\"; ma=2592000"},
      {"ACCEPT-CH", "Sec-CH-UA-Full-Version-List"},
      {"Accept-CH-Lifetime", "86400"},
      {"Critical-CH", "Sec-CH-UA-Model"},
      {"Origin-Agent-Cluster", "?0"},
      {"Set-Login", "logged-in"},
      {"Service-Worker-Allowed", "/"},
      {"Clear-Site-Data", "\"*\""},
  };
  // Ties this table to the list in the header: a name added there without a row here fails. As the
  // rows are all different and each is checked to be on the list, equal sizes mean the whole list
  // is covered.
  ASSERT_EQ(originWide.size(), kTunnelOriginWideResponseHeaders.size());
  const TunnelHeaderSet ordinary = {
      {"Content-Type", {"text/html"}},       {"Content-Security-Policy", {"default-src 'self'"}},
      {"X-Frame-Options", {"DENY"}},         {"Cache-Control", {"no-store"}},
      {"Permissions-Policy", {"camera=()"}}, {"Vary", {"Accept"}}};
  for (const auto& [name, value] : originWide) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(isTunnelOriginWideResponseHeader(name));
    v2::TunnelFrame start;
    for (const auto& [n, values] : ordinary) {
      v2::TunnelHeader* h = start.add_headers();
      h->set_name(n);
      h->set_value(values.front());
    }
    v2::TunnelHeader* h = start.add_headers();
    h->set_name(name);
    h->set_value(value);
    // Comparing the whole set proves two things at once: the origin-wide header is gone, and the
    // ordinary ones beside it came through unchanged.
    EXPECT_EQ(tunnelResponseHeaders(start, kSlug, kTarget), ordinary);
  }
}

// The rewrite of a page waits for a rewrite thread, not for the event loop:
// with every rewrite thread held, the loop that asked goes on with other
// work, and the page is rewritten once a thread is free.
TEST(TunnelRewriting, PagesAreRewrittenOffTheEventLoop) {
  // One thread only, so a rewrite running on the loop would hold up the second coroutine and show
  // in the checks below.
  rt::IoPool loop(1);
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  std::vector<std::promise<void>> busy(kTunnelRewriteThreads);
  for (std::promise<void>& b : busy) {
    // Each task reports that it has started and then blocks until release is set. The reference to
    // b stays valid because the vector is never resized.
    boost::asio::post(tunnelRewritePool(), [held, &b] {
      b.set_value();
      held.wait();
    });
  }
  // Without this wait a rewrite thread might still be free when the page is handed over, and the
  // rewrite could finish before the check that it is pending.
  for (std::promise<void>& b : busy)
    ASSERT_EQ(b.get_future().wait_for(10s), std::future_status::ready);

  // The link points at the target, so there is something to rewrite. The filler is 1 << 20 =
  // 1,048,576 bytes, well under the 4 MiB of kTunnelRewriteBufferLimit.
  const std::string page =
      "<head><a href='http://127.0.0.1:3000/app/docs'>" + std::string(1 << 20, 'x');
  // Spawned before the other coroutine on purpose: it gets the single loop thread first and must
  // give it up while it waits for the pool.
  std::future<TunnelRewriteResult> rewritten = boost::asio::co_spawn(
      loop.Executor(),
      rewriteTunnelResponseBodyOffLoop(page, std::string(kSlug), std::string(kTarget),
                                       TunnelRewriteKind::kHTML),
      boost::asio::use_future);
  std::future<int> other = boost::asio::co_spawn(
      loop.Executor(), []() -> boost::asio::awaitable<int> { co_return 7; },
      boost::asio::use_future);
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(other.get(), 7);
  EXPECT_EQ(rewritten.wait_for(0s), std::future_status::timeout) << "the rewrite ran on the loop";

  // Frees both rewrite threads, so the queued page can now be done.
  release.set_value();
  ASSERT_EQ(rewritten.wait_for(10s), std::future_status::ready);
  TunnelRewriteResult r = rewritten.get();
  EXPECT_TRUE(r.changed);
  // The attribute comes back in double quotes although the page had single ones, with the target's
  // origin and base path replaced by the tunnel's prefix.
  EXPECT_NE(r.text.find("href=\"/t/s1/docs\""), std::string::npos);
}

TEST(TunnelRewriting, LocationFollowsTheTarget) {
  struct Case {
    std::string value, want;
  };
  // An absolute URL moves only if scheme, host and port all match the target; https or "localhost"
  // counts as elsewhere. "/t/s1/x" is already inside and stays, but "/t/s10" merely begins with
  // the same text, so it moves to "/t/s1/t/s10". Encoded dots count as dots: "/t/s1/%2e%2e/api"
  // resolves to "/t/api", which is outside, and becomes "/t/s1/t/api". A backslash separates
  // segments as a slash does. A path that resolves to one inside is sent as it came, dots
  // included.
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:3000/app/login?next=%2F#top", "/t/s1/login?next=%2F#top"},
           {"HTTP://127.0.0.1:3000/app/", "/t/s1/"},
           {"http://127.0.0.1:3000", "/t/s1/"},
           {"/app/x", "/t/s1/x"},
           {"/app", "/t/s1/app"},
           {"/other?q=1#f", "/t/s1/other?q=1#f"},
           {"/a b", "/t/s1/a%20b"},
           {"/t/s1", "/t/s1"},
           {"/t/s1/x", "/t/s1/x"},
           {"/t/s10", "/t/s1/t/s10"},
           {"//cdn/x", "//cdn/x"},
           {"https://127.0.0.1:3000/app/x", "https://127.0.0.1:3000/app/x"},
           {"http://localhost:3000/app/x", "http://localhost:3000/app/x"},
           {"login", "login"},
           {"", ""},
           {"http://a b/", "http://a b/"},
           // Dot segments are resolved before the path moves into the tunnel.
           {"/../../x", "/t/s1/x"},
           {"/app/../../t/other?q", "/t/s1/t/other?q"},
           {"http://127.0.0.1:3000/app/%2e%2E/%2e./api", "/t/s1/api"},
           {"/app/./x/.", "/t/s1/x/"},
           {"/app/x/..", "/t/s1/"},
           {"/app/..\\..\\x", "/t/s1/x"},
           // Dot segments are resolved before the inside test.
           {"/t/s1/../../api/status", "/t/s1/api/status"},
           {"/t/s1/%2e%2e/api", "/t/s1/t/api"},  // the browser would go to /t/api
           {"/t/s1/x/../y", "/t/s1/x/../y"},
       }) {
    EXPECT_EQ(rewriteTunnelLocation(c.value, kSlug, kTarget), c.want) << c.value;
  }
  // With a blank slug or a target without a host there is nothing to move the path to or from, so
  // the value stays. A target at the root has no base path to take off, so "/app/x" keeps its
  // "/app".
  EXPECT_EQ(rewriteTunnelLocation("/x", " ", kTarget), "/x");
  EXPECT_EQ(rewriteTunnelLocation("/x", kSlug, "not a url with a host"), "/x");
  EXPECT_EQ(rewriteTunnelLocation("/app/x", kSlug, "http://h/"), "/t/s1/app/x");
}

TEST(TunnelRewriting, CookiePathsMoveIntoTheTunnel) {
  struct Case {
    std::string value, want;
  };
  // A moved attribute is written afresh as "Path=" plus the new path: blanks before the name stay,
  // those around "=" and after the value go. An empty path becomes the tunnel's root. The first
  // part is the cookie's own name and value, so a cookie named "path" is left alone.
  for (const Case& c : std::vector<Case>{
           {"sid=1; Path=/app/; HttpOnly", "sid=1; Path=/t/s1/; HttpOnly"},
           {"sid=1;path=/app/x", "sid=1;Path=/t/s1/x"},
           {"sid=1; path=", "sid=1; Path=/t/s1/"},
           {"sid=1; PATH=/other", "sid=1; Path=/t/s1/other"},
           // Blanks around the attribute's "=".
           {"a=1; Path\t= /app/x ; Secure", "a=1; Path=/t/s1/x; Secure"},
           {"a=1;  path  =  /other", "a=1;  Path=/t/s1/other"},
           {"a=1; paths=/x", "a=1; paths=/x"},
           {"sid=1;\tpath=/app/y ;Secure", "sid=1;\tPath=/t/s1/y;Secure"},
           {"sid=1; path =/app/", "sid=1; Path=/t/s1/"},
           {"sid=1; Secure", "sid=1; Secure"},
           {"path=/app/; Domain=x", "path=/app/; Domain=x"},
           {"", ""},
       }) {
    EXPECT_EQ(rewriteTunnelSetCookiePath(c.value, kSlug, kTarget), c.want) << c.value;
  }
  EXPECT_EQ(rewriteTunnelSetCookiePath("a=1; Path=/x", "", kTarget), "a=1; Path=/x");
}

TEST(TunnelRewriting, CookiesOnATunnelHostLoseTheirDomain) {
  EXPECT_EQ(dropTunnelCookieDomain("a=1; Domain=t.example.com; Path=/; HttpOnly"),
            "a=1; Path=/; HttpOnly");
  // All Domain attributes must go, whatever their case or blanks, because a single one left would
  // still widen the cookie beyond its host.
  EXPECT_EQ(dropTunnelCookieDomain("a=1;domain=.example.com;  DOMAIN = x ;Secure"), "a=1;Secure");
  EXPECT_EQ(dropTunnelCookieDomain("domain=1; Path=/"), "domain=1; Path=/")
      << "the cookie's own name stays";
  EXPECT_EQ(dropTunnelCookieDomain("a=1"), "a=1");
}

TEST(TunnelErrors, PlainTextAnswers) {
  auto serve = [](std::function<void(net::ResponseWriter&)> f) {
    return net::testing::Serve(
        [f](net::Request&, net::ResponseWriter& w) -> net::Task {
          f(w);
          co_return;
        },
        net::testing::Req("GET", "/t/x/"));
  };
  // A message of blanks alone counts as blank, so the reason phrase of 502 takes its place.
  net::testing::Recorded r = serve([](net::ResponseWriter& w) { writeTunnelError(w, 502, "  "); });
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "Bad Gateway");
  EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
  struct Case {
    rt::Error err;
    int status;
    std::string body;
  };
  // The wrapped ErrTunnelExpired shows that errors are recognised through their wrapping, not by
  // their text. Expired and unknown tunnels get the same answer, so a client cannot tell them
  // apart. An error with no case of its own becomes a 502 with its own text.
  for (const Case& c : std::vector<Case>{
           {session::ErrTunnelNotFound, 404, "tunnel not found"},
           {rt::Wrap("acquire", session::ErrTunnelExpired), 404, "tunnel not found"},
           {session::ErrAgentOffline, 503, "agent offline"},
           {rt::ErrDeadlineExceeded, 502, "context deadline exceeded"},
       }) {
    net::testing::Recorded got =
        serve([&](net::ResponseWriter& w) { writeTunnelAcquireError(w, c.err); });
    EXPECT_EQ(got.status, c.status) << c.body;
    EXPECT_EQ(got.body, c.body);
  }
}

TEST(TunnelWebSocket, CloseCodesAndReasons) {
  struct Case {
    uint32_t agent;
    uint16_t browser;
  };
  // 1004, 1006 and 1015 are reserved and may not be sent, and 999, 2999 and 5000 lie just outside
  // the permitted ranges. 70000 needs the range check before the value is narrowed: cut to 16 bits
  // it would be 70000 - 65536 = 4464, which would pass as a valid code.
  for (const Case& c : std::vector<Case>{{0, 1000},
                                         {1000, 1000},
                                         {1003, 1003},
                                         {1004, 1011},
                                         {1005, 1005},
                                         {1006, 1011},
                                         {1007, 1007},
                                         {1014, 1014},
                                         {1015, 1011},
                                         {999, 1011},
                                         {2999, 1011},
                                         {3000, 3000},
                                         {4999, 4999},
                                         {5000, 1011},
                                         {70000, 1011}}) {
    EXPECT_EQ(tunnelBrowserCloseCode(c.agent), c.browser) << c.agent;
  }
  EXPECT_EQ(tunnelCloseReason("bye"), "bye");
  // A WebSocket control frame holds at most 125 bytes and the close code takes two of them, which
  // leaves 123 for the reason.
  EXPECT_EQ(tunnelCloseReason(std::string(123, 'a')), std::string(123, 'a'));
  // 122 bytes, then a two-byte character that would end past 123: cut before it.
  const std::string accented = std::string(122, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(tunnelCloseReason(accented), std::string(122, 'a'));
  // Here the two-byte character ends exactly at 121 + 2 = 123, so it is kept whole and only the
  // "x" goes.
  EXPECT_EQ(tunnelCloseReason(std::string(121, 'a') + "\xC3\xA9" + "x"),
            std::string(121, 'a') + "\xC3\xA9");
}

// ---- The dial wait, on a real session manager ---------------------------------------------

class TunnelDial : public ::testing::Test {
 protected:
  // The order matters: the session must be registered before the desired state for "agent-1" is
  // applied, and the tunnel must exist before a stream on it can be leased. The stream id "w-1"
  // has to match the one Frame sets.
  void SetUp() override {
    sm_ = session::NewManager(pool_.Executor());
    s_ = session::NewAgentSession("agent-1", "1.0", "s-1");
    ASSERT_TRUE(sm_->setSession(s_, nullptr, true));
    auto state = std::make_shared<v2::TunnelDesiredState>();
    v2::TunnelSpec* t = state->add_tunnels();
    t->set_id("t");
    t->set_target_url(std::string(kTarget));
    t->set_slug_hint("dial-test-slug-0123456789");
    // Blocks until the state is applied, so that the slug can be found on the next line.
    Run(sm_->Tunnels().ApplyDesiredState("agent-1", state));
    auto lease = sm_->Tunnels().AcquireTunnel("dial-test-slug-0123456789", "w-1");
    ASSERT_TRUE(lease.ok()) << lease.error().Message();
    lease_ = std::move(*lease);
  }
  // The lease goes back while its manager still exists, and the manager is dropped last.
  void TearDown() override {
    lease_.reset();
    s_->Close();  // ends the relay check waiting for its PONG
    sm_.reset();
  }

  // Runs a task on the pool and blocks the caller until its result is there. Call it from the
  // test's thread: on a pool thread it would tie up one of the two threads the task may need.
  template <class T>
  T Run(boost::asio::awaitable<T> task) {
    auto p = std::make_shared<std::promise<std::optional<T>>>();
    auto f = p->get_future();
    // The task and the promise are passed as parameters, not captured. Parameters are moved into
    // the coroutine's own frame, while captures would die with the temporary lambda as soon as
    // co_spawn returns.
    boost::asio::co_spawn(
        pool_.Executor(),
        [](boost::asio::awaitable<T> t,
           std::shared_ptr<std::promise<std::optional<T>>> p) -> boost::asio::awaitable<void> {
          p->set_value(co_await std::move(t));
        }(std::move(task), p),
        boost::asio::detached);
    return std::move(*f.get());
  }
  // The form for tasks without a result; get() also rethrows whatever the task threw.
  void Run(boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(pool_.Executor(), std::move(task), boost::asio::use_future).get();
  }
  // Plays the agent: hands the manager a frame for stream "w-1" as though "agent-1" had sent it.
  void Frame(v2::TunnelFrameKind kind, std::string sub = "", std::string error = "") {
    auto f = std::make_shared<v2::TunnelFrame>();
    f->set_stream_id("w-1");
    f->set_kind(kind);
    f->set_ws_subprotocol(std::move(sub));
    f->set_error(std::move(error));
    sm_->Tunnels().dispatchTunnelFrame("agent-1", f);
  }

  // Declared first and so destroyed last, after the session objects whose work runs on its
  // executor.
  rt::IoPool pool_{2};
  session::ManagerPtr sm_;
  session::AgentSessionPtr s_;
  session::TunnelStreamLeasePtr lease_;
};

TEST_F(TunnelDial, TheAnswerOrItsAbsenceDecides) {
  Frame(v2::TUNNEL_FRAME_KIND_HTTP_RESPONSE_START);  // skipped
  // Frames are dispatched before the wait begins, so they must be held for the lease until it
  // reads them. The blanks show that the subprotocol is trimmed.
  Frame(v2::TUNNEL_FRAME_KIND_WS_DIAL_OK, " b ");
  rt::Result<std::string> ok = Run(awaitTunnelWebSocketDial(*lease_, 10s));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "b");

  // All four kinds end the dial in the same way: without an error text the default one is used,
  // otherwise the agent's text trimmed. Each wait uses up the frame that decides it, so one lease
  // serves every round.
  for (auto kind : {v2::TUNNEL_FRAME_KIND_WS_DIAL_ERROR, v2::TUNNEL_FRAME_KIND_WS_CLOSE,
                    v2::TUNNEL_FRAME_KIND_ERROR, v2::TUNNEL_FRAME_KIND_CANCEL}) {
    Frame(kind);
    EXPECT_EQ(Run(awaitTunnelWebSocketDial(*lease_, 10s)).error().Message(),
              "local tunnel websocket dial failed");
    Frame(kind, "", " why ");
    EXPECT_EQ(Run(awaitTunnelWebSocketDial(*lease_, 10s)).error().Message(), "why");
  }

  // Nothing is queued any more, so only the time-out can end this wait; it is short to keep the
  // test quick.
  EXPECT_EQ(Run(awaitTunnelWebSocketDial(*lease_, 100ms)).error().Message(),
            "local tunnel websocket dial timed out");
  // A released lease must give its own text, not the time-out's, although no frame arrived in
  // either case.
  lease_->Release();
  EXPECT_EQ(Run(awaitTunnelWebSocketDial(*lease_, 10s)).error().Message(),
            "tunnel stream closed before websocket dial completed");
}

// Control bytes in the decoded path: refused before anything reaches the
// agent, for a request and for a WebSocket upgrade alike.
TEST_F(TunnelDial, PathsWithControlBytesAreRefusedAndNothingIsSent) {
  // Sizes of both queues towards the agent before the requests; finding them unchanged at the end
  // shows that no frame was sent for any of them.
  const size_t lane = s_->tunnelToAgent()->Size(), queue = s_->toAgent()->Size();
  net::Handler proxy = publicTunnelProxy(sm_);
  const std::string base = "/t/dial-test-slug-0123456789";
  // The bytes are percent-encoded here and refused once decoded. The last suffix joins straight on
  // to the slug, so the slug part is covered as well as the target.
  for (const std::string suffix : {"/a%0d%0aX-Injected:%201", "/a%0a", "/a%0d", "/%00", "/a%09b",
                                   "/a%7f", "/a%1b[0m", "%0a/x"}) {
    for (bool websocket : {false, true}) {
      SCOPED_TRACE(suffix + (websocket ? " (websocket)" : ""));
      net::testing::TestRequest r = net::testing::Req("GET", base + suffix);
      // A full set of handshake headers, so that the request takes the WebSocket way and is
      // refused there with the same plain 400.
      if (websocket) {
        r.headers = {{"Upgrade", "websocket"},
                     {"Connection", "Upgrade"},
                     {"Sec-WebSocket-Version", "13"},
                     {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
      }
      net::testing::Recorded got = net::testing::Serve(proxy, r);
      EXPECT_EQ(got.status, 400);
      EXPECT_EQ(got.body, "invalid tunnel path");
    }
  }
  EXPECT_EQ(s_->tunnelToAgent()->Size(), lane);
  EXPECT_EQ(s_->toAgent()->Size(), queue);
  // The length is given because a plain literal would end at the NUL and leave only "/a".
  EXPECT_TRUE(hasTunnelPathControlBytes(std::string("/a\0b", 4)));
  // Spaces and UTF-8 bytes are allowed. Where char is signed, 0xC3 is negative, so a bare "less
  // than 0x20" test would wrongly refuse it.
  EXPECT_FALSE(hasTunnelPathControlBytes("/a b/\xC3\xA9"));
}

}  // namespace
}  // namespace bellwick::server
