// The tunnel proxy against the real gateway: "/t/" paths, the frames of a
// proxied HTTP request and its answers, redirects and cookies, a client that
// leaves and a client that stops reading, page rewriting, and tunnelled
// WebSockets. The agent is a test agent; pages and WebSockets come from a
// local service (a net server in this process) or are answered by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "net/server.h"
#include "net/websocket.h"
#include "proto/v2/gateway.pb.h"
#include "rt/runtime.h"
#include "server/tunnel_rewrite.h"
#include "support/gateway_process.h"
#include "support/http_client.h"
#include "support/peers.h"
#include "support/tunnel_agent.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;

// The content type the tests expect on plain-text answers the gateway words itself, such as
// "tunnel not found" or "request body too large". An answer that carries the agent's own
// Content-Type is compared with that value instead.
constexpr const char* kPlain = "text/plain; charset=utf-8";

// ---- The local service -----------------------------------------------------------------

struct Page {
  // Pages written without a status, as the style sheet and the images are, go out as 200.
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Pages by path (set by the tests), "/app/echo" (the request as JSON) and
// "/app/ws" (a WebSocket that echoes each message with its type; the text
// "close <code> <reason>" makes it close).
class LocalService {
 public:
  // Listening is done here, before the serving task is spawned, so the port is settled once the
  // constructor returns. Port 0 in the address lets the system pick a free one, and Port() tells
  // the fixture which. The handler keeps a bare `this`, so the object must outlive the serving
  // task; the destructor waits for that.
  LocalService() : pool_(2) {
    net::ServerOptions opt;
    opt.addr = "127.0.0.1:0";
    opt.handler = [this](net::Request& req, net::ResponseWriter& w) { return Serve(req, w); };
    server_ = std::make_shared<net::Server>(pool_.Executor(), std::move(opt));
    if (rt::Error err = server_->Listen()) throw std::runtime_error(err.Message());
    // The lambda captures nothing and takes both pointers as parameters on purpose. Parameters are
    // copied into the coroutine's frame, while captures would live in the temporary lambda, which
    // is gone at the end of this statement while the coroutine is still running.
    rt::Spawn(
        pool_.Executor(),
        [](std::shared_ptr<net::Server> s,
           std::shared_ptr<std::promise<void>> done) -> boost::asio::awaitable<void> {
          (void)co_await s->Serve();
          // Reached when Serve has returned, which is what the destructor waits for after it calls
          // Close.
          done->set_value();
        }(server_, served_),
        "local service");
  }
  // The serving task ends before its pool goes.
  ~LocalService() {
    // Close comes first because it is what makes Serve return; waiting before it would just use up
    // the 10 s. The wait is bounded so that a server that does not stop cannot hang the whole test
    // run. A promise gives its future out once, so get_future must not be called anywhere else.
    server_->Close();
    served_->get_future().wait_for(10s);
  }

  uint16_t Port() const { return server_->Port(); }
  // Replaces whatever was set for the path, so a test can reuse one path with a new page per case.
  // The lock is needed because Serve looks pages up on the pool's threads while the test thread
  // writes here.
  void Set(const std::string& path, Page page) {
    std::lock_guard lock(mu_);
    pages_[path] = std::move(page);
  }

 private:
  // Chooses by path alone: the WebSocket, then the echo, then the pages set by the tests. The
  // paths are the ones the service sees, so a request for "/t/<slug>/echo" arrives as "/app/echo"
  // when the tunnel's target ends in "/app/".
  net::Task Serve(net::Request& req, net::ResponseWriter& w) {
    if (req.Path() == "/app/ws") {
      net::UpgradeOptions up;
      // What the service is ready to speak. A browser that offers just "a" through the tunnel
      // expects to get "a" back.
      up.subprotocols = {"b", "a"};
      auto ws = co_await net::Upgrade(req, w, up);
      if (!ws) co_return;
      (*ws)->SetReadLimit(64 << 20);
      // One message is read, answered and written before the next is read, so echoes come back in
      // the order the messages were sent. The loop ends when a read or a write fails, or on the
      // "close" text.
      for (;;) {
        auto m = co_await (*ws)->ReadMessage();
        if (!m) co_return;
        // The rfind with position 0 tests for a prefix without searching the rest. For "close 4003
        // by service" the next space is at 10, so the code is the four characters from 6 and the
        // reason starts at 11. With no second space the code runs to the end and the reason is
        // empty. The code must be a number, since std::stoi throws on anything else.
        if (m->type == net::MessageType::kText && m->data.rfind("close ", 0) == 0) {
          const size_t sp = m->data.find(' ', 6);
          const auto code = static_cast<uint16_t>(std::stoi(m->data.substr(6, sp - 6)));
          const std::string reason = sp == std::string::npos ? "" : m->data.substr(sp + 1);
          (void)co_await (*ws)->Close(code, reason, 2s);
          co_return;
        }
        // WriteMessage gives back an error, so a true value means the write failed and the echo
        // ends.
        if (co_await (*ws)->WriteMessage(m->type, m->data, 5s)) co_return;
      }
    }
    if (req.Path() == "/app/echo") {
      // A body that cannot be read is not answered with an error: it shows as body_size 0 below,
      // so tests must compare the size and not just the status.
      rt::Result<std::string> body = co_await req.ReadBody(64 << 20);
      nlohmann::json headers = nlohmann::json::object();
      // push_back on a new, null JSON value turns it into an array, so each header name maps to a
      // list of its values. That is why the tests read headers as echo["headers"]["X-Test"][0].
      req.ForEachHeader([&](std::string_view k, std::string_view v) {
        headers[std::string(k)].push_back(std::string(v));
      });
      nlohmann::json out = {{"method", req.Method()},
                            {"target", req.Target()},
                            {"headers", headers},
                            {"body_size", body.ok() ? body->size() : 0}};
      w.Header().Set("Content-Type", "application/json");
      w.Write(out.dump());
      co_return;
    }
    Page page;
    {
      // The page is copied out under the lock and the lock is dropped at the end of this block,
      // before the answer is written. A Set that comes meanwhile changes the next answer and not
      // this one.
      std::lock_guard lock(mu_);
      auto it = pages_.find(req.Path());
      if (it == pages_.end()) {
        w.WriteHeader(404);
        co_return;
      }
      page = it->second;
    }
    for (const auto& [k, v] : page.headers) w.Header().Add(k, v);
    w.WriteHeader(page.status);
    w.Write(page.body);
  }

  // Declared first so that it is destroyed last: the server was built on this pool's executor and
  // must be gone before it.
  rt::IoPool pool_;
  std::shared_ptr<net::Server> server_;
  // Shared with the serving coroutine, so its set_value still has a live promise even if the
  // destructor stopped waiting after 10 s.
  std::shared_ptr<std::promise<void>> served_ = std::make_shared<std::promise<void>>();
  // Guards pages_.
  std::mutex mu_;
  std::map<std::string, Page> pages_;
};

// ---- Fixture ---------------------------------------------------------------------------

class TunnelProxy : public ::testing::Test {
 protected:
  // One gateway process and one service serve the whole suite, so what a test publishes stays
  // visible to the others. Each test therefore uses an agent id and slug of its own. If the
  // gateway does not start, the ASSERT returns before service_ is made and both pointers stay
  // null.
  static void SetUpTestSuite() {
    auto g = GatewayProcess::Start({});
    ASSERT_TRUE(g.ok()) << g.error().Message();
    gateway_ = std::move(*g).release();
    service_ = new LocalService();
  }
  static void TearDownTestSuite() {
    // Looked at before the delete, because the process object holds both the exit state and the
    // error output. This catches a gateway that died after the last test's checks had already
    // passed.
    if (gateway_ && gateway_->process().Exited())
      ADD_FAILURE() << "the gateway ended:\n" << gateway_->process().Stderr();
    delete gateway_;
    gateway_ = nullptr;
    delete service_;
    service_ = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running, so no test goes on to use a null
  // gateway_.
  void SetUp() override { ASSERT_NE(gateway_, nullptr); }
  static uint16_t port() { return gateway_->port(); }

  // An agent whose one tunnel (slug `slug`, target `target`) is published;
  // streams go to the local service when `served`, else to the test.
  static std::unique_ptr<TunnelAgent> Publish(const std::string& agent, const std::string& slug,
                                              bool served, std::string target = "") {
    TunnelAgentOptions o;
    o.agent.id = agent;
    // Without a service port the agent leaves the streams to the test, which then has to answer
    // each one by hand, as Exchange does.
    if (served) o.service_port = service_->Port();
    auto a = TunnelAgent::SignIn(port(), std::move(o));
    if (!a) return nullptr;
    // The default target ends in "/app/", the folder the service's paths live under, so
    // "/t/<slug>/f" reaches the page set as "/app/f".
    if (target.empty()) target = "http://127.0.0.1:" + std::to_string(service_->Port()) + "/app/";
    EXPECT_TRUE(a->Publish({TunnelSpecOf("tun-" + agent, target, slug)}));
    // Waits until the gateway itself reports the tunnel and the relay. A request sent right after
    // the publish call, without this wait, could come before the tunnel is known.
    auto st = a->WaitState([&](const auto& s) { return s.tunnels_size() == 1 && s.has_relay(); });
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. The `st &&` keeps
    // a missing state from being read.
    EXPECT_TRUE(st && st->tunnels(0).slug() == slug);
    return a;
  }

  // For requests that need no hand-made answer: the gateway's own replies and tunnels with a
  // service behind them. On a failed fetch the test is marked failed and an empty response comes
  // back, so the caller's checks can still run.
  static HttpResponse Do(HttpRequest req) {
    rt::Result<HttpResponse> r = Fetch(port(), req, ClientOptions{.timeout = 30s});
    EXPECT_TRUE(r.ok()) << req.target << ": " << r.error().Message();
    return r.ok() ? *r : HttpResponse{};
  }

  // Sends `req` and answers its stream with `answer` (called with the start
  // frame); returns the response.
  static HttpResponse Exchange(TunnelAgent& a, HttpRequest req,
                               const std::function<void(const gw::TunnelFrame& start)>& answer,
                               gw::TunnelFrame* start_out = nullptr, Millis timeout = 10s) {
    // Everything happens in order on the calling thread: the request is written, the agent's start
    // frame is awaited, `answer` runs to its end, and then the response is read. A callback must
    // therefore not wait for the client to have read anything.
    auto conn = HttpConnection::Dial(port(), ClientOptions{.timeout = timeout});
    EXPECT_TRUE(conn.ok());
    if (!conn.ok()) return {};
    EXPECT_FALSE((*conn)->Write(SerializeRequest(req, port())));
    auto start = a.WaitFrame(KindIs(gw::TUNNEL_FRAME_KIND_HTTP_REQUEST_START));
    EXPECT_TRUE(start);
    if (!start) return {};
    // Copied out before `answer` runs, so that the caller can later pick out frames of this very
    // stream by its id.
    if (start_out) *start_out = *start;
    answer(*start);
    // The answer to a HEAD carries no body whatever its Content-Length says, so the reader has to
    // be told, or it would wait for bytes that never come.
    auto r = (*conn)->ReadResponse(req.method == "HEAD");
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : HttpResponse{};
  }

  static GatewayProcess* gateway_;
  static LocalService* service_;
};
GatewayProcess* TunnelProxy::gateway_ = nullptr;
LocalService* TunnelProxy::service_ = nullptr;

// A version 4 UUID in lower case: the third group starts with the version digit 4 and the fourth
// with one of 8, 9, a or b, the variant. It is matched against the stream id without its "h-" or
// "w-" prefix, and regex_match wants the whole rest to fit.
const std::regex kUUID("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// ---- Paths -----------------------------------------------------------------------------

TEST_F(TunnelProxy, PathsWithoutTheirSlashAreRedirectedAndOthersNotFound) {
  struct Case {
    std::string target;
    int status;
    std::string location;
  };
  // No test publishes a tunnel called "s1", so these show that the slash is added before any
  // tunnel is looked up. A 308 makes the client repeat the same method and body, which a 301 does
  // not promise. The query is kept, and "%20s1" is decoded and trimmed to "s1" in the new address.
  for (const Case& c : std::vector<Case>{
           {"/t", 301, "/t/"},
           {"/t/s1", 308, "/t/s1/"},
           {"/t/s1?x=1", 308, "/t/s1/?x=1"},
           {"/t/%20s1", 308, "/t/s1/"},
       }) {
    SCOPED_TRACE(c.target);
    HttpResponse r = Do({.target = c.target});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Location"), c.location);
  }
  // An empty slug, one that is blank once decoded and an unknown one get the same answer for each
  // of the three methods, so the reply does not tell these cases apart.
  for (std::string target :
       {"/t/", "/t/%20/x", "/t/no-such-tunnel-slug-0000/", "/t/no-such-tunnel-slug-0000/x?y=1"}) {
    SCOPED_TRACE(target);
    for (std::string method : {"GET", "POST", "DELETE"}) {
      HttpResponse r = Do({.method = method, .target = target});
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, "tunnel not found");
      EXPECT_EQ(r.Header("Content-Type"), kPlain);
    }
  }
}

// ---- Request frames -----------------------------------------------------------------------

TEST_F(TunnelProxy, TheStartFrameCarriesTheTargetAndTheFilteredHeaders) {
  const std::string slug = "proxy-start-slug-0123456789";
  // Nothing has to listen on port 3000: the streams are answered by the test, and the target is
  // just a value to be found again in the start frame.
  auto a = Publish("proxy-start", slug, false, "http://127.0.0.1:3000/app/");
  ASSERT_TRUE(a);
  gw::TunnelFrame start;
  // The headers sent fall into three groups: forwarding claims of the client, which must not reach
  // the agent as they stand; headers that concern one connection alone, which are dropped; and
  // ordinary ones, which pass. The two spellings of X-Multi show that names are matched without
  // regard to case.
  HttpResponse r = Exchange(
      *a,
      {.target = "/t/" + slug + "/x/y?q=1",
       .headers = {{"X-Forwarded-For", "1.2.3.4"},
                   {"X-Forwarded-Proto", "https"},
                   {"X-Forwarded-Host", "evil"},
                   {"Forwarded", "for=1.2.3.4"},
                   {"Connection", "keep-alive"},
                   {"TE", "trailers"},
                   {"Keep-Alive", "timeout=5"},
                   {"Proxy-Authorization", "Basic x"},
                   {"Origin", " http://page.example "},
                   {"x-multi", "one"},
                   {"X-MULTI", "two"},
                   {"cookie", "a=1"},
                   {"Authorization", "Bearer t"}}},
      [&](const gw::TunnelFrame& s) {
        // Status 0 stands for an answer that names no status and is read as 200 below.
        a->Send(ResponseStart(s.stream_id(), 0, {{"X-Answer", "yes"}}));
        a->Send(ResponseEnd(s.stream_id()));
      },
      &start);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("X-Answer"), "yes");
  EXPECT_EQ(r.body, "");
  ASSERT_EQ(start.stream_id().rfind("h-", 0), 0u);
  EXPECT_TRUE(std::regex_match(start.stream_id().substr(2), kUUID)) << start.stream_id();
  EXPECT_EQ(start.method(), "GET");
  // The path in the frame is what follows "/t/<slug>", with its query. The target's own "/app/" is
  // not joined to it here but travels apart, in target_url.
  EXPECT_EQ(start.path(), "/x/y?q=1");
  EXPECT_EQ(start.target_url(), "http://127.0.0.1:3000/app/");
  for (std::string gone : {"X-Forwarded-For", "Forwarded", "Connection", "Te", "Keep-Alive",
                           "Proxy-Authorization", "Host"}) {
    EXPECT_TRUE(FrameHeader(start, gone).empty()) << gone;
  }
  // The gateway's own values take the place of the client's: "evil" and "https" were sent, while
  // the address dialled and "http" arrive. X-Forwarded-For, by contrast, is removed and not
  // replaced.
  EXPECT_EQ(FrameHeader(start, "X-Forwarded-Host"),
            std::vector<std::string>{"127.0.0.1:" + std::to_string(port())});
  EXPECT_EQ(FrameHeader(start, "X-Forwarded-Proto"), std::vector<std::string>{"http"});
  EXPECT_EQ(FrameHeader(start, "X-Forwarded-Origin"),
            std::vector<std::string>{"http://page.example"});
  EXPECT_EQ(FrameHeader(start, "X-Forwarded-Prefix"), std::vector<std::string>{"/t/" + slug});
  // Both values end up under one name, in the order they were sent.
  EXPECT_EQ(FrameHeader(start, "X-Multi"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(FrameHeader(start, "Cookie"), std::vector<std::string>{"a=1"});
  EXPECT_EQ(FrameHeader(start, "Authorization"), std::vector<std::string>{"Bearer t"});
  // The request's end follows, and no CANCEL: the response end came.
  EXPECT_TRUE(a->WaitFrame(KindIs(gw::TUNNEL_FRAME_KIND_HTTP_REQUEST_END, start.stream_id())));

  // No Origin, no X-Forwarded-Origin; an encoded "/" separates; "/" alone.
  for (auto [target, path] :
       std::vector<std::pair<std::string, std::string>>{{"/t/" + slug + "/a%2Fb", "/a/b"},
                                                        {"/t/" + slug + "/", "/"},
                                                        {"/t/" + slug + "/?q", "/?q"}}) {
    gw::TunnelFrame s2;
    HttpResponse r2 = Exchange(
        *a, {.method = "DELETE", .target = target},
        [&](const gw::TunnelFrame& s) { a->Send(ResponseEnd(s.stream_id())); }, &s2);
    EXPECT_EQ(r2.status, 200);
    EXPECT_EQ(s2.path(), path);
    EXPECT_EQ(s2.method(), "DELETE");
    EXPECT_TRUE(FrameHeader(s2, "X-Forwarded-Origin").empty());
  }
  // Matches a CANCEL for any stream of this agent, so it covers all four exchanges above. That a
  // frame does not come can only be seen by waiting a while, hence the short limit.
  EXPECT_FALSE(a->WaitFrame(KindIs(gw::TUNNEL_FRAME_KIND_CANCEL), 300ms));
}

TEST_F(TunnelProxy, TheBodyGoesInFramesOfAtMost64KiBUpTo32MiB) {
  const std::string slug = "proxy-body-slug-0123456789";
  auto a = Publish("proxy-body", slug, false);
  ASSERT_TRUE(a);
  // Exactly at the limit: 33,554,432 bytes, which is 512 full frames of 65,536 bytes. The gateway
  // may use more and smaller frames, so the test adds up sizes and does not count frames.
  const std::string body(32 << 20, 'b');
  HttpResponse r = Exchange(
      *a, {.method = "POST", .target = "/t/" + slug + "/up", .body = body},
      [&](const gw::TunnelFrame& s) {
        size_t total = 0;
        for (;;) {
          // The end of the request and a CANCEL are waited for as well as body frames, so a stream
          // that is cut short fails the kind check at once and does not run into the time-out.
          auto f = a->WaitFrame([&](const gw::TunnelFrame& f) {
            return f.stream_id() == s.stream_id() &&
                   (f.kind() == gw::TUNNEL_FRAME_KIND_HTTP_REQUEST_BODY ||
                    f.kind() == gw::TUNNEL_FRAME_KIND_HTTP_REQUEST_END ||
                    f.kind() == gw::TUNNEL_FRAME_KIND_CANCEL);
          });
          // Inside the lambda this returns from the lambda alone; Exchange still goes on to read
          // the response.
          ASSERT_TRUE(f);
          if (f->kind() != gw::TUNNEL_FRAME_KIND_HTTP_REQUEST_BODY) {
            EXPECT_EQ(f->kind(), gw::TUNNEL_FRAME_KIND_HTTP_REQUEST_END);
            break;
          }
          EXPECT_GE(f->body().size(), 1u);
          EXPECT_LE(f->body().size(), 65536u);
          total += f->body().size();
        }
        EXPECT_EQ(total, body.size());
        a->Send(ResponseStart(s.stream_id(), 201));
        a->Send(ResponseEnd(s.stream_id()));
      },
      nullptr, 120s);
  EXPECT_EQ(r.status, 201);

  // One byte more: 413, and the agent hears why.
  gw::TunnelFrame start;
  // The callback sends nothing, so the 413 can only be the gateway's own answer. The body is
  // 33,554,433 bytes.
  HttpResponse big = Exchange(
      *a, {.method = "POST", .target = "/t/" + slug + "/up", .body = body + "x"},
      [](const gw::TunnelFrame&) {}, &start, 120s);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "request body too large");
  EXPECT_EQ(big.Header("Content-Type"), kPlain);
  // Skips a CANCEL with an empty error, so that a plain one for the same stream is not taken for
  // the one that gives the reason.
  auto why = a->WaitFrame([&](const gw::TunnelFrame& f) {
    return f.stream_id() == start.stream_id() && f.kind() == gw::TUNNEL_FRAME_KIND_CANCEL &&
           !f.error().empty();
  });
  ASSERT_TRUE(why);
  EXPECT_EQ(why->error(), "tunnel request body too large");
  // An END here would make the agent treat a body that was cut off as a complete upload.
  EXPECT_FALSE(
      a->WaitFrame(KindIs(gw::TUNNEL_FRAME_KIND_HTTP_REQUEST_END, start.stream_id()), 200ms));
}

// ---- Answers --------------------------------------------------------------------------------

TEST_F(TunnelProxy, EveryWayTheAgentAnswersReachesTheBrowser) {
  const std::string slug = "proxy-answers-slug-0123456789";
  auto a = Publish("proxy-answers", slug, false);
  ASSERT_TRUE(a);
  struct Case {
    std::string name;
    std::vector<gw::TunnelFrame> frames;  // stream ids filled in
    int status;
    std::string body;
    bool cancelled;  // the agent gets a plain CANCEL afterwards
    std::optional<std::string> contentType = std::nullopt;
  };
  // Frames are built with an empty stream id, because the id is not known until the gateway has
  // opened the stream; the loop below fills it in.
  auto start = [](uint32_t status, TunnelHeaders h = {}) { return ResponseStart("", status, h); };
  // An error frame becomes a 502 with its trimmed text, or "Bad Gateway" when it has none, while
  // the text "x" of a CANCEL is not shown. Status 101 is refused because the request asked for no
  // upgrade. The wide header has 70,000 bytes against a limit of 65,536. In the last case the
  // first start decides: 202 stands although a start with 500 follows.
  const std::vector<Case> cases = {
      {"status 0 is 200", {start(0), ResponseEnd("")}, 200, "", false},
      {"a body first",
       {ResponseBody("", "abc"), ResponseBody("", "def"), ResponseEnd("")},
       200,
       "abcdef",
       false},
      {"an end first", {ResponseEnd("")}, 200, "", false},
      {"error blank", {FrameOf("", gw::TUNNEL_FRAME_KIND_ERROR)}, 502, "Bad Gateway", true, kPlain},
      {"error text",
       {FrameOf("", gw::TUNNEL_FRAME_KIND_ERROR, " local refused ")},
       502,
       "local refused",
       true,
       kPlain},
      {"cancel",
       {FrameOf("", gw::TUNNEL_FRAME_KIND_CANCEL, "x")},
       503,
       "tunnel canceled",
       true,
       kPlain},
      {"status 1000", {start(1000), ResponseEnd("")}, 502, "Bad Gateway", true, kPlain},
      {"status 99", {start(99), ResponseEnd("")}, 502, "Bad Gateway", true, kPlain},
      {"status 600", {start(600), ResponseEnd("")}, 502, "Bad Gateway", true, kPlain},
      {"status 101", {start(101), ResponseEnd("")}, 502, "Bad Gateway", true, kPlain},
      {"a header value over 64 KiB",
       {start(200, {{"X-Wide", std::string(70000, 'w')}}), ResponseBody("", "never"),
        ResponseEnd("")},
       502,
       "tunnel response header too large",
       true,
       kPlain},
      {"other kinds are skipped",
       {FrameOf("", gw::TUNNEL_FRAME_KIND_WS_DIAL_OK),
        FrameOf("", static_cast<gw::TunnelFrameKind>(77)),
        FrameOf("", gw::TUNNEL_FRAME_KIND_UNSPECIFIED), start(202, {{"Content-Type", "text/x"}}),
        start(500), ResponseBody("", "ok"), ResponseEnd("")},
       202,
       "ok",
       false,
       "text/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gw::TunnelFrame s;
    HttpResponse r = Exchange(
        *a, {.target = "/t/" + slug + "/q"},
        [&](const gw::TunnelFrame& st) {
          // Taken by value, since the case is const and the copy gets the id of this exchange's
          // stream.
          for (gw::TunnelFrame f : c.frames) {
            f.set_stream_id(st.stream_id());
            a->Send(f);
          }
        },
        &s);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Cases without a content type leave the header unchecked.
    if (c.contentType) {
      EXPECT_EQ(r.Header("Content-Type"), *c.contentType);
    }
    // With a CANCEL expected the 10 s are just an upper bound, as the wait ends when the frame
    // comes. With none expected the full 300 ms are always spent, so that time is kept short.
    auto cancel = a->WaitFrame(KindIs(gw::TUNNEL_FRAME_KIND_CANCEL, s.stream_id()),
                               c.cancelled ? 10s : 300ms);
    EXPECT_EQ(cancel.has_value(), c.cancelled);
    if (cancel) {
      EXPECT_EQ(cancel->error(), "");
    }
  }
}

TEST_F(TunnelProxy, ATunnelDroppedMidRequestAnswersStreamClosed) {
  const std::string slug = "proxy-dropped-slug-0123456789";
  auto a = Publish("proxy-dropped", slug, false);
  ASSERT_TRUE(a);
  HttpResponse r = Exchange(*a, {.target = "/t/" + slug + "/"}, [&](const gw::TunnelFrame& s) {
    // The CANCEL is awaited inside the callback, so the response is read after the stream is known
    // to be gone. The browser's answer differs from that for a CANCEL sent by the agent, which
    // gives 503 and "tunnel canceled".
    a->Publish({});  // the tunnel goes; the gateway cancels its streams
    auto cancel = a->WaitFrame(KindIs(gw::TUNNEL_FRAME_KIND_CANCEL, s.stream_id()));
    EXPECT_TRUE(cancel);
  });
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "tunnel stream closed");
}

TEST_F(TunnelProxy, RedirectsAndCookiesStayInsideTheTunnelAndSplittingHeadersAreDropped) {
  const std::string slug = "proxy-location-slug-01234";
  auto a = Publish("proxy-location", slug, false, "http://127.0.0.1:3000/app/");
  ASSERT_TRUE(a);
  const std::string p = "/t/" + slug;
  HttpResponse r = Exchange(*a, {.target = p + "/login"}, [&](const gw::TunnelFrame& s) {
    // The headers mix what must be rewritten, what must be dropped and what must pass, all in one
    // answer, so that dropping one is also shown not to disturb its neighbours. The value with the
    // NUL byte is built with an explicit length, because a plain literal would end at that byte.
    a->Send(ResponseStart(s.stream_id(), 302,
                          {{"location", "http://127.0.0.1:3000/app/login?next=%2F#top"},
                           {"Set-Cookie", "sid=1; Path=/app/; HttpOnly"},
                           {"set-cookie", "b=2;path=/app/x"},
                           {"Set-Cookie", "c=3; path="},
                           {"Set-Cookie", "d=4; Secure"},
                           {"Set-Cookie", "path=/app/; Domain=x"},
                           {"Bad Name", "v"},
                           {"X-Split", std::string("a\r\nX-Injected: 1")},
                           {"X-Nul", std::string("a\0b", 3)},
                           {"Service-Worker-Allowed", "/"},
                           {"Clear-Site-Data", "\"*\""},
                           {"Connection", "x-hop"},
                           {"X-Hop", "stays"},
                           {"Transfer-Encoding", "chunked"}}));
    a->Send(ResponseEnd(s.stream_id()));
  });
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), p + "/login?next=%2F#top");
  // A cookie path of "/app/" would never match the browser's "/t/<slug>/" addresses, so it is
  // moved under the prefix, and an empty path becomes the prefix itself. A cookie without a path
  // is left alone. The last one keeps "path=/app/" because the first pair is the cookie's name and
  // value, not an attribute.
  EXPECT_EQ(
      r.HeaderValues("Set-Cookie"),
      (std::vector<std::string>{"sid=1; Path=" + p + "/; HttpOnly", "b=2;Path=" + p + "/x",
                                "c=3; Path=" + p + "/", "d=4; Secure", "path=/app/; Domain=x"}));
  // A value with a line break loses its whole header and is not cut at the break, so X-Injected
  // does not appear either. Service-Worker-Allowed and Clear-Site-Data act beyond one path, and
  // the tunnel shares its origin with the rest of the gateway.
  for (std::string gone : {"X-Split", "X-Injected", "X-Nul", "Service-Worker-Allowed",
                           "Clear-Site-Data", "Bad Name"}) {
    EXPECT_FALSE(r.Header(gone)) << gone;
  }
  // Being named in the answer's Connection header does not remove a header.
  EXPECT_EQ(r.Header("X-Hop"), "stays");

  struct Case {
    std::string location, want;
  };
  for (const Case& c : std::vector<Case>{
           {"/app/x", p + "/x"},
           {"/other", p + "/other"},
           {p + "/x", p + "/x"},
           {"//cdn/x", "//cdn/x"},
           {"https://127.0.0.1:3000/app/x", "https://127.0.0.1:3000/app/x"},
           {"http://localhost:3000/app/x", "http://localhost:3000/app/x"},
           {"login", "login"},
       }) {
    SCOPED_TRACE(c.location);
    HttpResponse rr = Exchange(*a, {.target = p + "/"}, [&](const gw::TunnelFrame& s) {
      a->Send(ResponseStart(s.stream_id(), 301, {{"Location", c.location}}));
      a->Send(ResponseEnd(s.stream_id()));
    });
    EXPECT_EQ(rr.Header("Location"), c.want);
  }
}

TEST_F(TunnelProxy, AClientThatLeavesCancelsItsStream) {
  const std::string slug = "proxy-leaves-slug-0123456789";
  auto a = Publish("proxy-leaves", slug, false);
  ASSERT_TRUE(a);
  {
    auto conn = gateway_->Dial();
    ASSERT_TRUE(conn.ok());
    ASSERT_FALSE((*conn)->Write(SerializeRequest({.target = "/t/" + slug + "/slow"}, port())));
    auto start = a->WaitFrame(KindIs(gw::TUNNEL_FRAME_KIND_HTTP_REQUEST_START));
    ASSERT_TRUE(start);
    // With the request's end seen, nothing of the request is still on its way, so the CANCEL below
    // is owed to the client leaving during the wait for an answer.
    ASSERT_TRUE(a->WaitFrame(KindIs(gw::TUNNEL_FRAME_KIND_HTTP_REQUEST_END, start->stream_id())));
    conn->reset();  // the client goes away while the agent has not answered
    auto cancel = a->WaitFrame(KindIs(gw::TUNNEL_FRAME_KIND_CANCEL, start->stream_id()));
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->error(), "");
  }
  // The same with a body still on its way.
  auto conn = gateway_->Dial();
  ASSERT_TRUE(conn.ok());
  // Announces 100 bytes and sends 10, so the gateway still waits for 90 when the client goes.
  ASSERT_FALSE((*conn)->Write("POST /t/" + slug +
                              "/up HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789"));
  auto start = a->WaitFrame(KindIs(gw::TUNNEL_FRAME_KIND_HTTP_REQUEST_START));
  ASSERT_TRUE(start);
  // A body frame at the agent proves that the upload had begun; leaving earlier might end the
  // request before its body is being passed on.
  ASSERT_TRUE(a->WaitFrame(KindIs(gw::TUNNEL_FRAME_KIND_HTTP_REQUEST_BODY, start->stream_id())));
  conn->reset();
  // When the pump's read fails first, it says why the body ended, and the
  // exit's plain CANCEL follows; when the client's end is seen between two
  // reads, the pump just stops and the plain CANCEL comes alone.
  auto first = a->WaitFrame(KindIs(gw::TUNNEL_FRAME_KIND_CANCEL, start->stream_id()));
  ASSERT_TRUE(first);
  if (!first->error().empty()) {
    auto plain = a->WaitFrame(KindIs(gw::TUNNEL_FRAME_KIND_CANCEL, start->stream_id()));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->error(), "");
  }
  EXPECT_FALSE(
      a->WaitFrame(KindIs(gw::TUNNEL_FRAME_KIND_HTTP_REQUEST_END, start->stream_id()), 500ms))
      << "a body cut short never ends as if it were whole";
}

TEST_F(TunnelProxy, AStalledReaderCostsOnlyItsOwnStream) {
  const std::string slug = "proxy-stalled-slug-0123456789";
  auto a = Publish("proxy-stalled", slug, false);
  ASSERT_TRUE(a);
  auto conn = gateway_->Dial();
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE((*conn)->Write(SerializeRequest({.target = "/t/" + slug + "/big"}, port())));
  // The client reads nothing: the gateway's writes back up, then its queue
  // of 256 frames, and the stream goes.
  std::optional<gw::TunnelFrame> cancel = a->FloodNextResponse(std::string(64 * 1024, 'z'));
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->error(), "tunnel stream backlog exceeded");
  // The agent's connection and its other streams go on.
  HttpResponse r = Exchange(*a, {.target = "/t/" + slug + "/small"}, [&](const gw::TunnelFrame& s) {
    a->Send(ResponseStart(s.stream_id(), 200));
    a->Send(ResponseBody(s.stream_id(), "fine"));
    a->Send(ResponseEnd(s.stream_id()));
  });
  EXPECT_EQ(r.body, "fine");
}

// ---- Through the local service: pages and their rewriting -------------------------------------

TEST_F(TunnelProxy, ARequestAndItsAnswerPassThroughTheAgentToTheService) {
  const std::string slug = "proxy-service-slug-0123456789";
  auto a = Publish("proxy-service", slug, true);
  ASSERT_TRUE(a);
  // A body of 200,000 bytes does not fit in three frames of 64 KiB (196,608 bytes), so at least
  // four have to be put together again in the right order.
  HttpResponse r = Do({.method = "PUT",
                       .target = "/t/" + slug + "/echo?x=1",
                       .headers = {{"X-Test", "1"}},
                       .body = std::string(200'000, 'e')});
  ASSERT_EQ(r.status, 200) << r.body;
  nlohmann::json echo = nlohmann::json::parse(r.body);
  EXPECT_EQ(echo["method"], "PUT");
  EXPECT_EQ(echo["target"], "/app/echo?x=1");
  EXPECT_EQ(echo["body_size"], 200'000);
  EXPECT_EQ(echo["headers"]["X-Test"][0], "1");
  EXPECT_EQ(echo["headers"]["X-Forwarded-Prefix"][0], "/t/" + slug);
}

TEST_F(TunnelProxy, HTMLAndCSSPagesAreRewrittenOnTheWay) {
  const std::string slug = "proxy-pages-slug-0123456789";
  const std::string p = "/t/" + slug;
  const std::string base = "http://127.0.0.1:" + std::to_string(service_->Port());
  auto a = Publish("proxy-pages", slug, true, base + "/app/");
  ASSERT_TRUE(a);
  // Taken from the gateway's own functions, so the test checks where the shim goes and not what it
  // says. The hash is made over the script's text without its tags, as a browser does, so both
  // must come from the same string.
  const std::string shimScript = server::tunnelShimScriptBody(slug, "");
  const std::string shim = "<script data-bellwick-tunnel-shim>" + shimScript + "</script>";
  const std::string hash = server::tunnelScriptHashSource(shimScript);

  // Each page carries an ETag, so that its absence after rewriting and its presence on a HEAD can
  // both be seen.
  auto html = [](std::string body, std::vector<std::pair<std::string, std::string>> extra = {}) {
    Page page{.status = 200,
              .headers = {{"Content-Type", "text/html; charset=utf-8"}, {"ETag", "\"v1\""}},
              .body = std::move(body)};
    for (auto& h : extra) page.headers.push_back(std::move(h));
    return page;
  };
  struct Case {
    std::string name, page, want;
  };
  // The shim goes right after the head tag, or before everything when a script comes earlier, so
  // that it runs first. "/app.js" is not under "/app/" and just gets the prefix, while
  // "/app/x.png" loses "/app". A tag with a changed address is written anew with double quotes and
  // lower-case names; other tags stay byte for byte. A style attribute is rewritten, but script,
  // style and textarea contents and comments are not.
  const std::vector<Case> cases = {
      {"after head", "<!doctype html><html><head><title>x</title></head></html>",
       "<!doctype html><html><head>" + shim + "<title>x</title></head></html>"},
      {"a lone paragraph", "<p>hi</p>", shim + "<p>hi</p>"},
      {"before an early script", "<script src=a.js></script><head></head>",
       shim + "<script src=a.js></script><head></head>"},
      {"urls",
       "<head></head><img src=/app.js><img src=/app/x.png><a href=\"" + base +
           "/app/docs?x=1#top\">d</a>",
       "<head>" + shim + "</head><img src=\"" + p + "/app.js\"><img src=\"" + p +
           "/x.png\"><a href=\"" + p + "/docs?x=1#top\">d</a>"},
      {"urls that stay",
       "<head></head><a href=#top>1</a><a href=docs/a.html>2</a><link href=//cdn/a.css><a "
       "href=mailto:x@y>3</a>"
       "<img src=data:image/png;base64,AA><a href=http://other/x>4</a><img srcset=/a.png><a href=" +
           p + "/in>5</a>",
       "<head>" + shim +
           "</head><a href=#top>1</a><a href=docs/a.html>2</a><link href=//cdn/a.css><a "
           "href=mailto:x@y>3</a>"
           "<img src=data:image/png;base64,AA><a href=http://other/x>4</a><img srcset=/a.png><a "
           "href=" +
           p + "/in>5</a>"},
      {"a changed tag is written anew",
       "<head></head><A HREF='/x' title='say \"hi\" &amp; bye' data-k=v>",
       "<head>" + shim + "</head><a href=\"" + p +
           "/x\" title=\"say &#34;hi&#34; &amp; bye\" data-k=\"v\">"},
      {"styles and raw text",
       "<head></head><div "
       "style=\"background:url(/bg.png)\"></div><script>x='/a'</script><style>a{b:url(/c)}</style>"
       "<textarea><a href=/t></textarea><!-- <a href=/c> -->",
       "<head>" + shim + "</head><div style=\"background:url(" + p +
           "/bg.png)\"></div><script>x='/a'</script>"
           "<style>a{b:url(/c)}</style><textarea><a href=/t></textarea><!-- <a href=/c> -->"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_->Set("/app/page.html", html(c.page));
    HttpResponse r = Do({.target = p + "/page.html"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want);
    // The ETag stood for the service's bytes, and these are no longer the same, so it must go. The
    // length is that of the rewritten page.
    EXPECT_FALSE(r.Header("ETag"));
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.want.size()));
  }

  // The policy lets the shim run.
  struct Policy {
    std::string sent, want;
  };
  // The hash goes into script-src, or into default-src when there is no script-src, because
  // scripts fall back to that. With 'unsafe-inline' nothing is added: a hash in the list makes
  // browsers ignore 'unsafe-inline', which would stop the page's own inline scripts.
  for (const Policy& c : std::vector<Policy>{
           {"script-src 'self'", "script-src 'self' " + hash},
           {"default-src 'self'; img-src *", "default-src 'self' " + hash + "; img-src *"},
           {"script-src 'self' 'unsafe-inline'", "script-src 'self' 'unsafe-inline'"},
           {"script-src 'nonce-abc' 'strict-dynamic'",
            "script-src 'nonce-abc' 'strict-dynamic' " + hash},
       }) {
    SCOPED_TRACE(c.sent);
    service_->Set("/app/csp.html",
                  html("<p>x</p>", {{"Content-Security-Policy", c.sent},
                                    {"Content-Security-Policy-Report-Only", "script-src 'none'"}}));
    HttpResponse r = Do({.target = p + "/csp.html"});
    EXPECT_EQ(r.Header("Content-Security-Policy"), c.want);
    // A report-only policy blocks nothing, so it needs no hash.
    EXPECT_EQ(r.Header("Content-Security-Policy-Report-Only"), "script-src 'none'");
    EXPECT_FALSE(r.Header("X-Bellwick-Tunnel-Csp"));
  }

  // A style sheet's url() values; an @import string stays.
  service_->Set(
      "/app/s.css",
      Page{.headers = {{"Content-Type", "text/css"}},
           .body = "@import \"/x.css\";\na{background:url(/img/a.png)}\nb{c:url( '/app/a.png' )}"});
  HttpResponse css = Do({.target = p + "/s.css"});
  // The quotes and the spaces inside url( ) are kept; just the address between them changes, by
  // the same rules as in a page.
  EXPECT_EQ(css.body, "@import \"/x.css\";\na{background:url(" + p + "/img/a.png)}\nb{c:url( '" +
                          p + "/a.png' )}");

  // HEAD: not rewritten, the ETag kept.
  service_->Set("/app/page.html", html("<p>hi</p>"));
  HttpResponse head = Do({.method = "HEAD", .target = p + "/page.html"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("ETag"), "\"v1\"");
  EXPECT_EQ(head.body, "");
}

TEST_F(TunnelProxy, BodiesThatAreNotRewrittenComeBackByteForByte) {
  const std::string slug = "proxy-unchanged-slug-01234";
  const std::string p = "/t/" + slug;
  auto a = Publish("proxy-unchanged", slug, true);
  ASSERT_TRUE(a);
  // Has a head and a rooted image address, so as plain HTML it would be changed in two places.
  // Coming back unchanged is therefore due to the case's headers, status or bytes. It is 29 bytes
  // long, which fits "bytes 0-28".
  const std::string page = "<head></head><img src=/a.png>";
  struct Case {
    std::string name;
    Page page;
  };
  // In a range, inserted text would shift the offsets that Content-Range states. The "gzip" body
  // is not really compressed: the header alone must be enough to leave it alone. The last body
  // breaks UTF-8 only at its very end, so the page as a whole has to be valid and not just its
  // start.
  const std::vector<Case> cases = {
      {"a range",
       Page{.status = 206,
            .headers = {{"Content-Type", "text/html"}, {"Content-Range", "bytes 0-28/100"}},
            .body = page}},
      {"gzip", Page{.headers = {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}},
                    .body = page}},
      {"javascript",
       Page{.headers = {{"Content-Type", "application/javascript"}}, .body = "location='/x'"}},
      {"svg",
       Page{.headers = {{"Content-Type", "image/svg+xml"}}, .body = "<svg><a href=\"/x\"/></svg>"}},
      {"not utf-8", Page{.headers = {{"Content-Type", "text/html"}}, .body = page + "\xff\xfe"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_->Set("/app/f", c.page);
    HttpResponse r = Do({.target = p + "/f"});
    EXPECT_EQ(r.status, c.page.status);
    EXPECT_EQ(r.body, c.page.body);
  }

  // Exactly 4 MiB is rewritten; one byte more streams as it came, still
  // without Content-Length and ETag.
  const std::string head = "<head></head><img src=/a.png>";
  // 4,194,304 spaces, with the markup written over the first ones. The replaced part is as long as
  // the markup, so the size stays exact.
  std::string four(4 << 20, ' ');
  four.replace(0, head.size(), head);
  service_->Set("/app/big",
                Page{.headers = {{"Content-Type", "text/html"}, {"ETag", "\"e\""}}, .body = four});
  HttpResponse r4 = Do({.target = p + "/big"});
  // The limit applies to the page as the service sent it. The rewritten page, with the shim and
  // the prefix added, is already longer than 4 MiB.
  EXPECT_NE(r4.body.find("data-bellwick-tunnel-shim"), std::string::npos);
  EXPECT_NE(r4.body.find("<img src=\"" + p + "/a.png\">"), std::string::npos);
  EXPECT_EQ(r4.Header("Content-Length"), std::to_string(r4.body.size()));
  service_->Set("/app/big", Page{.headers = {{"Content-Type", "text/html"}, {"ETag", "\"e\""}},
                                 .body = four + " "});
  HttpResponse r5 = Do({.target = p + "/big"});
  EXPECT_EQ(r5.body, four + " ");
  EXPECT_FALSE(r5.Header("Content-Length"));
  EXPECT_FALSE(r5.Header("ETag"));
  EXPECT_EQ(r5.Header("Transfer-Encoding"), "chunked");
}

// ---- WebSockets ------------------------------------------------------------------------------

std::unique_ptr<WsPeer> OpenWS(uint16_t port, const std::string& path,
                               std::vector<std::string> subprotocols = {},
                               std::vector<std::pair<std::string, std::string>> headers = {},
                               int* status = nullptr) {
  // Returns null when the handshake is refused; `status`, if given, is handed to Connect so that a
  // test can check the HTTP status of the refusal.
  PeerOptions po;
  po.port = port;
  po.path = path;
  po.subprotocols = std::move(subprotocols);
  po.headers = std::move(headers);
  auto p = WsPeer::Connect(std::move(po), status);
  if (!p) return nullptr;
  return std::move(*p);
}

TEST_F(TunnelProxy, TheDialCarriesTheBrowsersHandshakeAndPicksTheSubprotocol) {
  const std::string slug = "proxy-dial-slug-0123456789";
  auto a = Publish("proxy-dial", slug, false);
  ASSERT_TRUE(a);
  struct Case {
    std::string answer, want;
  };
  // The browser offers "a" and "b". The agent's " b " is trimmed and chosen; "c" was not offered
  // and is left out, since a browser must fail a handshake that picks a subprotocol it did not ask
  // for.
  for (const Case& c : std::vector<Case>{{" b ", "b"}, {"c", ""}, {"", ""}}) {
    SCOPED_TRACE(c.answer);
    std::unique_ptr<WsPeer> browser;
    // The handshake does not finish until the agent has answered the dial, and this test plays the
    // agent, so the browser has to connect on a thread of its own.
    std::thread t([&] {
      browser = OpenWS(port(), "/t/" + slug + "/ws?x=1", {"a", "b"},
                       {{"Origin", "http://page.example"}, {"Cookie", "k=v"}});
    });
    auto dial = a->WaitFrame(KindIs(gw::TUNNEL_FRAME_KIND_WS_DIAL));
    ASSERT_TRUE(dial);
    EXPECT_EQ(dial->stream_id().rfind("w-", 0), 0u);
    EXPECT_TRUE(std::regex_match(dial->stream_id().substr(2), kUUID));
    EXPECT_EQ(dial->method(), "GET");
    EXPECT_EQ(dial->path(), "/ws?x=1");
    // These belong to the handshake between the browser and the gateway. The offered subprotocols
    // are different: they must pass, joined into one value, because the agent's side makes the
    // choice.
    for (std::string gone :
         {"Sec-Websocket-Key", "Sec-Websocket-Version", "Sec-Websocket-Extensions",
          "Sec-Websocket-Accept", "Upgrade", "Connection", "Host"}) {
      EXPECT_TRUE(FrameHeader(*dial, gone).empty()) << gone;
    }
    EXPECT_EQ(FrameHeader(*dial, "Sec-Websocket-Protocol"), std::vector<std::string>{"a, b"});
    EXPECT_EQ(FrameHeader(*dial, "Origin"), std::vector<std::string>{"http://page.example"});
    EXPECT_EQ(FrameHeader(*dial, "Cookie"), std::vector<std::string>{"k=v"});
    EXPECT_EQ(FrameHeader(*dial, "X-Forwarded-Origin"),
              std::vector<std::string>{"http://page.example"});
    gw::TunnelFrame ok = FrameOf(dial->stream_id(), gw::TUNNEL_FRAME_KIND_WS_DIAL_OK);
    ok.set_ws_subprotocol(c.answer);
    a->Send(ok);
    // The thread writes `browser`, so it must have ended before the pointer is read.
    t.join();
    ASSERT_TRUE(browser);
    EXPECT_EQ(browser->Subprotocol(), c.want);
    // Ends the connection without a close frame, so there is no code to pass on and the agent is
    // told 1001.
    browser->Abort();
    auto close = a->WaitFrame(KindIs(gw::TUNNEL_FRAME_KIND_WS_CLOSE, dial->stream_id()));
    ASSERT_TRUE(close);
    EXPECT_EQ(close->ws_close_code(), 1001u);
  }
}

TEST_F(TunnelProxy, MessagesGoBothWaysWithTheirTypeThroughTheService) {
  const std::string slug = "proxy-ws-echo-slug-0123456789";
  auto a = Publish("proxy-ws-echo", slug, true);
  ASSERT_TRUE(a);
  auto ws = OpenWS(port(), "/t/" + slug + "/ws", {"a"});
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->Subprotocol(), "a");
  ASSERT_TRUE(ws->SendText("hello"));
  auto m = ws->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->opcode, 1);
  EXPECT_EQ(m->data, "hello");
  // The length is given because the data starts with a zero byte, at which a plain literal would
  // already end.
  ASSERT_TRUE(ws->SendBinary(std::string("\x00\x01\x02", 3)));
  m = ws->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->opcode, 2);
  EXPECT_EQ(m->data, std::string("\x00\x01\x02", 3));
  // The service closes with its own code and reason.
  ASSERT_TRUE(ws->SendText("close 4003 by service"));
  ASSERT_TRUE(ws->WaitClosed());
  EXPECT_EQ(ws->CloseCode(), 4003);
  EXPECT_EQ(ws->CloseReason(), "by service");
}

TEST_F(TunnelProxy, CloseCodesCrossTheTunnelBothWays) {
  const std::string slug = "proxy-close-slug-0123456789";
  auto a = Publish("proxy-close", slug, false);
  ASSERT_TRUE(a);
  // Opens a WebSocket that the agent accepts; returns it and its stream.
  auto open = [&](std::string* stream) -> std::unique_ptr<WsPeer> {
    // As the connect blocks until the dial is answered, it runs beside the wait for the dial. The
    // join comes before the return, so the caller gets a finished result, null if the handshake
    // failed.
    std::unique_ptr<WsPeer> browser;
    std::thread t([&] { browser = OpenWS(port(), "/t/" + slug + "/ws"); });
    auto dial = a->WaitFrame(KindIs(gw::TUNNEL_FRAME_KIND_WS_DIAL));
    if (dial) {
      *stream = dial->stream_id();
      a->Send(FrameOf(dial->stream_id(), gw::TUNNEL_FRAME_KIND_WS_DIAL_OK));
    }
    t.join();
    return browser;
  };

  {  // The browser closes: its code and reason reach the agent.
    std::string stream;
    auto b = open(&stream);
    ASSERT_TRUE(b);
    // The close code goes first, as two bytes with the high one in front: 0x0fa0 is 4000. "done"
    // is added apart because a hex escape takes in every hex digit after it, so the "d" would be
    // read as part of "\xa0".
    std::string payload = "\x0f\xa0";  // 4000
    payload += "done";
    ASSERT_TRUE(b->WriteAll(WsPeer::Frame(8, payload)));
    // The gateway answers the close and waits for the end of the connection,
    // as a browser ends it after the handshake.
    ASSERT_TRUE(b->WaitClosed());
    b->Abort();
    auto close = a->WaitFrame(KindIs(gw::TUNNEL_FRAME_KIND_WS_CLOSE, stream));
    ASSERT_TRUE(close);
    EXPECT_EQ(close->ws_close_code(), 4000u);
    EXPECT_EQ(close->ws_close_reason(), "done");
  }
  {  // Messages from the agent reach the browser with their type.
    std::string stream;
    auto b = open(&stream);
    ASSERT_TRUE(b);
    gw::TunnelFrame text = FrameOf(stream, gw::TUNNEL_FRAME_KIND_WS_FRAME);
    text.set_ws_message_type(gw::TUNNEL_WS_MESSAGE_TYPE_TEXT);
    text.set_body("t");
    gw::TunnelFrame bin = FrameOf(stream, gw::TUNNEL_FRAME_KIND_WS_FRAME);
    bin.set_body("u");  // unspecified type: binary
    a->Send(text);
    a->Send(bin);
    auto m1 = b->Next();
    auto m2 = b->Next();
    ASSERT_TRUE(m1 && m2);
    EXPECT_EQ(m1->opcode, 1);
    EXPECT_EQ(m2->opcode, 2);
    ASSERT_TRUE(b->SendText("to agent"));
    auto in = a->WaitFrame(KindIs(gw::TUNNEL_FRAME_KIND_WS_FRAME, stream));
    ASSERT_TRUE(in);
    EXPECT_EQ(in->ws_message_type(), gw::TUNNEL_WS_MESSAGE_TYPE_TEXT);
    EXPECT_EQ(in->body(), "to agent");
    ASSERT_TRUE(b->SendBinary("bin"));
    in = a->WaitFrame(KindIs(gw::TUNNEL_FRAME_KIND_WS_FRAME, stream));
    ASSERT_TRUE(in);
    EXPECT_EQ(in->ws_message_type(), gw::TUNNEL_WS_MESSAGE_TYPE_BINARY);
  }
  struct Case {
    std::string name;
    gw::TunnelFrame frame;  // stream id filled in
    std::optional<uint16_t> code;
    std::string reason;
  };
  auto closeFrame = [](uint32_t code, std::string reason = "") {
    gw::TunnelFrame f = FrameOf("", gw::TUNNEL_FRAME_KIND_WS_CLOSE);
    f.set_ws_close_code(code);
    f.set_ws_close_reason(std::move(reason));
    return f;
  };
  // 0 means no code was given and becomes 1000. 1005, 1006 and 1015 are reserved by the protocol
  // and may not be sent in a close frame: the first turns into a close without a payload, the
  // others into 1011, as do codes outside 1000 to 4999. A control frame holds 125 bytes, and the
  // code takes two, which leaves 123 for the reason. The text of an error frame is not shown to
  // the browser.
  const std::vector<Case> cases = {
      {"0 is 1000", closeFrame(0), 1000, ""},
      {"1005 is an empty close", closeFrame(1005, "ignored"), 1005, ""},
      {"4001 bye", closeFrame(4001, "bye"), 4001, "bye"},
      {"1006 may not be sent", closeFrame(1006), 1011, ""},
      {"1015 may not be sent", closeFrame(1015), 1011, ""},
      {"999", closeFrame(999), 1011, ""},
      {"5000", closeFrame(5000), 1011, ""},
      {"a long reason is cut", closeFrame(1000, std::string(200, 'r')), 1000,
       std::string(123, 'r')},
      {"error", FrameOf("", gw::TUNNEL_FRAME_KIND_ERROR, "x"), 1011, ""},
      {"cancel", FrameOf("", gw::TUNNEL_FRAME_KIND_CANCEL), 1011, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream;
    auto b = open(&stream);
    ASSERT_TRUE(b);
    gw::TunnelFrame f = c.frame;
    f.set_stream_id(stream);
    a->Send(f);
    ASSERT_TRUE(b->WaitClosed());
    // An empty close payload reads as no code at all.
    if (c.code == 1005) {
      EXPECT_FALSE(b->CloseCode());
    } else {
      EXPECT_EQ(b->CloseCode(), c.code);
    }
    EXPECT_EQ(b->CloseReason(), c.reason);
    // Closed from the agent's side: no close goes back to it.
    EXPECT_FALSE(a->WaitFrame(KindIs(gw::TUNNEL_FRAME_KIND_WS_CLOSE, stream), 200ms));
  }
}

TEST_F(TunnelProxy, AFailedDialAnswersBadGatewayAndCancels) {
  const std::string slug = "proxy-dialfail-slug-0123456789";
  auto a = Publish("proxy-dialfail", slug, false);
  ASSERT_TRUE(a);
  struct Case {
    gw::TunnelFrame answer;
    std::string text;
  };
  // The agent's text is trimmed, and a blank one is replaced by a fixed sentence. A CANCEL or an
  // ERROR during the dial ends it just as a dial error does.
  for (const Case& c : std::vector<Case>{
           {FrameOf("", gw::TUNNEL_FRAME_KIND_WS_DIAL_ERROR), "local tunnel websocket dial failed"},
           {FrameOf("", gw::TUNNEL_FRAME_KIND_WS_DIAL_ERROR, " refused "), "refused"},
           {FrameOf("", gw::TUNNEL_FRAME_KIND_CANCEL), "local tunnel websocket dial failed"},
           {FrameOf("", gw::TUNNEL_FRAME_KIND_ERROR, "boom"), "boom"},
       }) {
    SCOPED_TRACE(c.text);
    // Written by the connecting thread and read after the join. With the handshake refused there
    // is no peer to ask, so this is how the 502 is seen.
    int status = 0;
    std::unique_ptr<WsPeer> browser;
    std::thread t([&] { browser = OpenWS(port(), "/t/" + slug + "/ws", {}, {}, &status); });
    auto dial = a->WaitFrame(KindIs(gw::TUNNEL_FRAME_KIND_WS_DIAL));
    ASSERT_TRUE(dial);
    // A response start during the dial is skipped.
    a->Send(ResponseStart(dial->stream_id(), 200));
    gw::TunnelFrame f = c.answer;
    f.set_stream_id(dial->stream_id());
    a->Send(f);
    t.join();
    EXPECT_FALSE(browser);
    EXPECT_EQ(status, 502);
    auto cancel = a->WaitFrame(KindIs(gw::TUNNEL_FRAME_KIND_CANCEL, dial->stream_id()));
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->error(), c.text);
  }
}

TEST_F(TunnelProxy, MessagesUpTo16MiBPassAndLargerOnesCloseWith1009) {
  const std::string slug = "proxy-ws-limit-slug-0123456789";
  auto a = Publish("proxy-ws-limit", slug, false);
  ASSERT_TRUE(a);
  TunnelWebSocket ws =
      OpenTunnelWebSocket(*a, port(), "/t/" + slug + "/ws", PeerOptions{.subprotocols = {}});
  ASSERT_TRUE(ws.browser);
  WsPeer* b = ws.browser.get();
  // 16,777,216 bytes, the largest message that passes. It must arrive in one frame, as the next
  // line but one compares a single frame's size with it.
  const std::string limit(16 << 20, 'm');
  ASSERT_TRUE(b->SendText(limit));
  auto in = a->WaitFrame(KindIs(gw::TUNNEL_FRAME_KIND_WS_FRAME, ws.stream), 30s);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->body().size(), limit.size());
  // One byte more: the frame's header says so, and the gateway closes at once.
  const std::string over = WsPeer::Frame(1, limit + "m");
  // The header announces 16,777,217 bytes but only 4,096 bytes are written, header included. A
  // gateway that waited for the whole message would never answer, so the 1009 shows that the
  // announced length is enough.
  ASSERT_TRUE(b->WriteAll(std::string_view(over).substr(0, 4096)));
  ASSERT_TRUE(b->WaitClosed(30s));
  EXPECT_EQ(b->CloseCode(), 1009);
  b->Abort();
  auto close = a->WaitFrame(KindIs(gw::TUNNEL_FRAME_KIND_WS_CLOSE, ws.stream), 30s);
  ASSERT_TRUE(close);
  // The agent is told 1001 and not the 1009 that the browser got.
  EXPECT_EQ(close->ws_close_code(), 1001u);
}

// ---- Stream budgets -----------------------------------------------------------------------

// Agent-side values of the gateway (session/tunnels.h): the long-lived
// streams one source may hold of one agent.
constexpr int kLongStreamsPerSource = 8;

// One outsider holding WebSockets open on a tunnel: past its source's share
// they are refused at once (503 with Retry-After), and another visitor's
// page and WebSocket on the same agent still go through.
TEST_F(TunnelProxy, OneSourcesIdleWebSocketsLeaveOtherVisitorsTheirPages) {
  const std::string slug = "proxy-ws-hog-slug-0123456789";
  auto a = Publish("proxy-ws-hog", slug, true);
  ASSERT_TRUE(a);
  service_->Set("/app/page", Page{.headers = {{"Content-Type", "text/plain"}}, .body = "page"});
  // Keeps the accepted connections open to the end of the test; letting go of them would give
  // their places back and spoil the count.
  std::vector<std::unique_ptr<WsPeer>> held;
  int refused = 0;
  for (int i = 0; i < 32; ++i) {
    PeerOptions po{
        .port = port(), .path = "/t/" + slug + "/ws", .subprotocols = {"a"}, .from = "127.0.0.2"};
    int status = 0;
    auto p = WsPeer::Connect(std::move(po), &status);
    if (p) {
      held.push_back(std::move(*p));
    } else {
      EXPECT_EQ(status, 503) << i;
      ++refused;
    }
  }
  EXPECT_EQ(static_cast<int>(held.size()), kLongStreamsPerSource);
  EXPECT_EQ(refused, 32 - kLongStreamsPerSource);
  // The refusal says when to come back.
  auto over = Fetch(port(),
                    {.target = "/t/" + slug + "/ws",
                     .headers = {{"Upgrade", "websocket"},
                                 {"Connection", "Upgrade"},
                                 {"Sec-WebSocket-Version", "13"},
                                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}},
                    ClientOptions{.from = "127.0.0.2"});
  ASSERT_TRUE(over.ok()) << over.error().Message();
  // The handshake is written out by hand for this one, since the loop above learns just the status
  // of a refusal, and here the body and the headers count too.
  EXPECT_EQ(over->status, 503);
  EXPECT_EQ(over->body, "too many tunnel streams");
  EXPECT_EQ(over->Header("Retry-After"), "5");

  // Another visitor: its page and its own WebSocket.
  auto page = Fetch(port(), {.target = "/t/" + slug + "/page"},
                    ClientOptions{.timeout = 10s, .from = "127.0.0.3"});
  ASSERT_TRUE(page.ok()) << page.error().Message();
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "page");
  // The first visitor's eight WebSockets are still open now, so this one shows that the share is
  // counted per source and not for the agent as a whole.
  auto mine = WsPeer::Connect(PeerOptions{
      .port = port(), .path = "/t/" + slug + "/ws", .subprotocols = {"a"}, .from = "127.0.0.3"});
  ASSERT_TRUE(mine.ok()) << mine.error().Message();
  ASSERT_TRUE((*mine)->SendText("hello"));
  auto echo = (*mine)->Next();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->data, "hello");
}

// Six browsers on one tunnel at once, each with a live-reload WebSocket and
// six connections loading 36 images in all: every image arrives.
TEST_F(TunnelProxy, SixBrowsersWithALiveReloadSocketEachLoadEveryImage) {
  const std::string slug = "proxy-six-browsers-slug-0123456789";
  auto a = Publish("proxy-six-browsers", slug, true);
  ASSERT_TRUE(a);
  // Each image has a size of its own, 2048 to 2083 bytes, so an answer that went to the wrong
  // request is noticed by its length.
  for (int i = 0; i < 36; ++i) {
    service_->Set(
        "/app/img/" + std::to_string(i) + ".png",
        Page{.headers = {{"Content-Type", "image/png"}}, .body = std::string(2048 + i, 'p')});
  }
  constexpr int kBrowsers = 6, kConnections = 6, kImages = 36;
  // Holds one WebSocket per browser open while the images load, so that long-lived and short
  // streams compete for the same agent.
  std::vector<std::unique_ptr<WsPeer>> reload;
  for (int b = 0; b < kBrowsers; ++b) {
    auto p = WsPeer::Connect(PeerOptions{.port = port(),
                                         .path = "/t/" + slug + "/ws",
                                         .subprotocols = {"a"},
                                         .from = "127.0.0." + std::to_string(10 + b)});
    ASSERT_TRUE(p.ok()) << b << ": " << p.error().Message();
    reload.push_back(std::move(*p));
  }
  std::atomic<int> ok{0};
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int b = 0; b < kBrowsers; ++b) {
    for (int c = 0; c < kConnections; ++c) {
      // `b` and `c` are copied because the loops go on changing them while the thread runs. The
      // rest is taken by reference and lives until the joins below.
      threads.emplace_back([&, b, c] {
        auto conn = HttpConnection::Dial(
            port(), ClientOptions{.timeout = 20s, .from = "127.0.0." + std::to_string(10 + b)});
        if (!conn.ok()) {
          std::lock_guard lock(mu);
          failures.push_back("dial: " + conn.error().Message());
          return;
        }
        // Connection c takes every sixth image from c on, so connection 2 loads 2, 8, 14, 20, 26
        // and 32. Together the six connections cover all 36 without a double.
        for (int i = c; i < kImages; i += kConnections) {
          auto r =
              (*conn)->RoundTrip({.target = "/t/" + slug + "/img/" + std::to_string(i) + ".png"});
          if (r.ok() && r->status == 200 && r->body.size() == static_cast<size_t>(2048 + i)) {
            ++ok;
            continue;
          }
          // A failed image ends this connection's work, so one failure can lower the count by up
          // to six. The text kept here tells which kind it was: a status with its body, or a
          // transport error.
          std::lock_guard lock(mu);
          failures.push_back(r.ok() ? std::to_string(r->status) + " " + r->body
                                    : r.error().Message());
          return;
        }
      });
    }
  }
  // After the joins no thread touches `failures` any more, so it is read below without the lock.
  for (auto& t : threads) t.join();
  // 6 browsers times 36 images: 216 answers with the right status and size.
  EXPECT_EQ(ok.load(), kBrowsers * kImages);
  EXPECT_THAT(failures, ::testing::IsEmpty());
}

}  // namespace
}  // namespace bellwick::e2e
