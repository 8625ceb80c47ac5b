#include "net/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include "net/internal/test_support.h"
#include "net/test_cert.h"
#include "net/websocket.h"
#include "net/write_progress.h"
#include "observability/log_capture.h"
#include "rt/chan.h"
#include "rt/loop_pool.h"
#include "rt/runtime.h"
#include "rt/select.h"

namespace bellwick::net {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;

// A handler that answers "hello" and counts the requests it saw.
Handler Hello(std::atomic<int>* count = nullptr) {
  return [count](Request& req, ResponseWriter& w) -> Task {
    if (count) count->fetch_add(1);
    w.Header().Set("Content-Type", "text/plain");
    w.Write("hello");
    co_return;
  };
}

// Every behaviour holds for connections on strands of the shared pool and
// for connections on event loops of their own.
enum class Home { kStrands, kLoops };

class ServerTest : public ::testing::TestWithParam<Home> {
 protected:
  ServerOptions Options() {
    ServerOptions o;
    if (GetParam() == Home::kLoops) o.loops = &loops_;
    return o;
  }
  rt::IoPool pool_{2};
  rt::LoopPool loops_{2};
};

INSTANTIATE_TEST_SUITE_P(Homes, ServerTest, ::testing::Values(Home::kStrands, Home::kLoops),
                         [](const ::testing::TestParamInfo<Home>& p) {
                           return p.param == Home::kLoops ? "Loops" : "Strands";
                         });

// ---- Keep-alive, HEAD, framing ----

TEST_P(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::atomic<int> count{0};
  ServerOptions opt = Options();
  opt.handler = Hello(&count);
  TestServer ts(pool_, opt);
  ASSERT_FALSE(ts.listen_error()) << ts.listen_error().Message();
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    auto c = co_await Connect(ts.port());
    CO_ASSERT_TRUE(c);
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(co_await Send(*c, Get("/x")));
      Reply r = co_await Read(*c);
      CO_ASSERT_TRUE(!r.ec);
      EXPECT_EQ(r.res.result_int(), 200);
      EXPECT_EQ(r.res.body(), "hello");
      EXPECT_EQ(r.res[http::field::content_length], "5");
      EXPECT_TRUE(r.res.keep_alive());
      EXPECT_FALSE(r.res[http::field::date].empty());
    }
  }());
  EXPECT_EQ(count.load(), 3);
}

TEST_P(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  ServerOptions opt = Options();
  opt.handler = [](Request& req, ResponseWriter& w) -> Task {
    w.Write(req.Path());
    co_return;
  };
  TestServer ts(pool_, opt);
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    auto c = co_await Connect(ts.port());
    CO_ASSERT_TRUE(c);
    EXPECT_FALSE(co_await Send(*c, Get("/one") + Get("/two")));
    Reply a = co_await Read(*c);
    Reply b = co_await Read(*c);
    EXPECT_EQ(a.res.body(), "/one");
    EXPECT_EQ(b.res.body(), "/two");
  }());
}

TEST_P(ServerTest, HeadAnswersWithoutBodyAndKeepsTheConnectionUsable) {
  ServerOptions opt = Options();
  opt.handler = Hello();
  TestServer ts(pool_, opt);
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    auto c = co_await Connect(ts.port());
    CO_ASSERT_TRUE(c);
    EXPECT_FALSE(co_await Send(*c, "HEAD / HTTP/1.1\r\nHost: t\r\n\r\n"));
    Reply h = co_await Read(*c, /*head=*/true);
    CO_ASSERT_TRUE(!h.ec);
    EXPECT_EQ(h.res.result_int(), 200);
    EXPECT_EQ(h.res[http::field::content_length], "5");
    // Had a body been sent, it would now be parsed as the next answer.
    EXPECT_FALSE(co_await Send(*c, Get("/")));
    Reply g = co_await Read(*c);
    CO_ASSERT_TRUE(!g.ec);
    EXPECT_EQ(g.res.body(), "hello");
  }());
}

TEST_P(ServerTest, FlushStreamsChunkedAndHTTP10GetsACloseDelimitedBody) {
  ServerOptions opt = Options();
  opt.handler = [](Request& req, ResponseWriter& w) -> Task {
    w.Write("part1,");
    if (rt::Error err = co_await w.Flush()) co_return;
    w.Write("part2");
  };
  TestServer ts(pool_, opt);
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    auto c = co_await Connect(ts.port());
    CO_ASSERT_TRUE(c);
    EXPECT_FALSE(co_await Send(*c, Get("/")));
    Reply r = co_await Read(*c);
    CO_ASSERT_TRUE(!r.ec);
    EXPECT_EQ(r.res[http::field::transfer_encoding], "chunked");
    EXPECT_EQ(r.res.body(), "part1,part2");

    auto c10 = co_await Connect(ts.port());
    CO_ASSERT_TRUE(c10);
    EXPECT_FALSE(co_await Send(*c10, "GET / HTTP/1.0\r\n\r\n"));
    Reply r10 = co_await Read(*c10);
    CO_ASSERT_TRUE(!r10.ec);
    EXPECT_EQ(r10.res.body(), "part1,part2");
    EXPECT_FALSE(r10.res.keep_alive());
  }());
}

TEST_P(ServerTest, RequestBodiesAreReadAndUnreadOnesDrained) {
  ServerOptions opt = Options();
  opt.handler = [](Request& req, ResponseWriter& w) -> Task {
    if (req.Path() == "/echo") {
      rt::Result<std::string> body = co_await req.ReadBody(1 << 20);
      w.Write(body ? *body : body.error().Message());
      co_return;
    }
    if (req.Path() == "/small") {
      rt::Result<std::string> body = co_await req.ReadBody(3);
      w.WriteHeader(body ? 200 : 413);
      co_return;
    }
    w.Write("ignored");  // the body stays unread
  };
  TestServer ts(pool_, opt);
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    auto c = co_await Connect(ts.port());
    CO_ASSERT_TRUE(c);
    EXPECT_FALSE(
        co_await Send(*c, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nabcde"));
    Reply a = co_await Read(*c);
    EXPECT_EQ(a.res.body(), "abcde");
    EXPECT_FALSE(
        co_await Send(*c,
                      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
    Reply b = co_await Read(*c);
    EXPECT_EQ(b.res.body(), "abcde");
    EXPECT_FALSE(
        co_await Send(*c, "POST /skip HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nwxyz"));
    Reply d = co_await Read(*c);
    EXPECT_EQ(d.res.body(), "ignored");
    EXPECT_TRUE(d.res.keep_alive());
    EXPECT_FALSE(
        co_await Send(*c, "POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nwxyz"));
    Reply e = co_await Read(*c);
    EXPECT_EQ(e.res.result_int(), 413);
    // The drained bodies did not confuse the framing of the next request.
    EXPECT_FALSE(co_await Send(*c, Get("/skip")));
    Reply f = co_await Read(*c);
    EXPECT_EQ(f.res.body(), "ignored");
  }());
}

TEST_P(ServerTest, ExpectContinueIsAnsweredWhenTheHandlerReads) {
  ServerOptions opt = Options();
  opt.handler = [](Request& req, ResponseWriter& w) -> Task {
    rt::Result<std::string> body = co_await req.ReadBody(100);
    w.Write(body ? *body : std::string("error"));
  };
  TestServer ts(pool_, opt);
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    auto c = co_await Connect(ts.port());
    CO_ASSERT_TRUE(c);
    EXPECT_FALSE(co_await Send(
        *c, "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
    Reply cont = co_await Read(*c, true);
    CO_ASSERT_TRUE(!cont.ec);
    EXPECT_EQ(cont.res.result_int(), 100);
    EXPECT_FALSE(co_await Send(*c, "ok"));
    Reply r = co_await Read(*c);
    EXPECT_EQ(r.res.body(), "ok");
  }());
}

TEST_P(ServerTest, MalformedRequestsAndFailingHandlersAreAnswered) {
  ServerOptions opt = Options();
  opt.max_header_bytes = 512;
  opt.handler = [](Request& req, ResponseWriter& w) -> Task {
    if (req.Path() == "/throw") throw std::runtime_error("boom");
    w.Header().Set("X-Evil", "a\r\nInjected: yes");
    w.Write("ok");
    co_return;
  };
  TestServer ts(pool_, opt);
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"NOT A REQUEST\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET /x HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1000, 'a') + "\r\n\r\n", 431},
      {"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {Get("/throw"), 500},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request.substr(0, 40));
    RunOn(pool_, [&]() -> asio::awaitable<void> {
      auto c = co_await Connect(ts.port());
      CO_ASSERT_TRUE(c);
      EXPECT_FALSE(co_await Send(*c, tc.request));
      Reply r = co_await Read(*c);
      CO_ASSERT_TRUE(!r.ec);
      EXPECT_EQ(r.res.result_int(), tc.status);
      EXPECT_FALSE(r.res.keep_alive());
      // A body without a length ends with the connection; otherwise the
      // close follows the answer.
      if (r.res.has_content_length()) {
        EXPECT_EQ(co_await ReadUntilClosed(*c, 5s), asio::error::eof);
      }
    }());
  }
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    auto c = co_await Connect(ts.port());
    CO_ASSERT_TRUE(c);
    EXPECT_FALSE(co_await Send(*c, Get("/")));
    Reply r = co_await Read(*c);
    EXPECT_EQ(r.res["X-Evil"], "a  Injected: yes");
    EXPECT_TRUE(r.res["Injected"].empty());
  }());
}

// ---- Deadlines ----

TEST_P(ServerTest, HeaderThatDoesNotArriveInTimeClosesTheConnection) {
  ServerOptions opt = Options();
  opt.handler = Hello();
  opt.read_header_timeout = 150ms;
  TestServer ts(pool_, opt);
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    // Nothing sent at all, and a header cut short.
    for (std::string partial : {std::string(), std::string("GET / HTTP/1.1\r\nHost: t\r\n")}) {
      auto c = co_await Connect(ts.port());
      CO_ASSERT_TRUE(c);
      auto start = std::chrono::steady_clock::now();
      if (!partial.empty()) {
        EXPECT_FALSE(co_await Send(*c, partial));
      }
      EXPECT_EQ(co_await ReadUntilClosed(*c, 10s), asio::error::eof);
      EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
    }
  }());
}

// The deadlines move with each request: a connection in use for longer than
// the header time stays open, and a later header cut short is still closed
// after the header time, not the idle time.
TEST_P(ServerTest, DeadlinesFollowEachRequestOfAKeepAliveConnection) {
  ServerOptions opt = Options();
  opt.handler = Hello();
  opt.read_header_timeout = 150ms;
  opt.idle_timeout = 10s;
  TestServer ts(pool_, opt);
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    auto c = co_await Connect(ts.port());
    CO_ASSERT_TRUE(c);
    asio::steady_timer pace(co_await asio::this_coro::executor);
    auto begin = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - begin < 500ms) {
      EXPECT_FALSE(co_await Send(*c, Get("/")));
      Reply r = co_await Read(*c);
      CO_ASSERT_TRUE(!r.ec);
      EXPECT_EQ(r.res.body(), "hello");
      pace.expires_after(40ms);
      co_await pace.async_wait(asio::use_awaitable);
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(co_await Send(*c, "GET / HTTP/1.1\r\nHost: t\r\n"));
    EXPECT_EQ(co_await ReadUntilClosed(*c, 10s), asio::error::eof);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 140ms);
    EXPECT_LT(took, 5s);
  }());
}

TEST_P(ServerTest, IdleKeepAliveConnectionIsClosedAfterTheIdleTime) {
  ServerOptions opt = Options();
  opt.handler = Hello();
  opt.read_header_timeout = 10s;
  opt.idle_timeout = 200ms;
  TestServer ts(pool_, opt);
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    auto c = co_await Connect(ts.port());
    CO_ASSERT_TRUE(c);
    // The idle time starts once the answer is written, after the request
    // went out and before its answer is read here.
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(co_await Send(*c, Get("/")));
    Reply r = co_await Read(*c);
    CO_ASSERT_TRUE(!r.ec);
    EXPECT_EQ(co_await ReadUntilClosed(*c, 10s), asio::error::eof);
    auto idle = std::chrono::steady_clock::now() - start;
    EXPECT_GE(idle, 190ms);
    EXPECT_LT(idle, 5s);  // the idle limit, not the header limit
  }());
}

// ---- Shutdown ----

// A handler that reports its start and then waits for a release.
struct Gate {
  std::promise<void> started;
  rt::ChanPtr<int> release = rt::MakeChan<int>(4);
  Handler handler() {
    return [this](Request& req, ResponseWriter& w) -> Task {
      if (req.Path() == "/slow") {
        started.set_value();
        co_await release->Recv(nullptr);
      }
      w.Write("done");
    };
  }
};

TEST_P(ServerTest, ShutdownClosesIdleConnectionsAndWaitsForARunningRequest) {
  Gate gate;
  ServerOptions opt = Options();
  opt.handler = gate.handler();
  TestServer ts(pool_, opt);
  std::unique_ptr<Client> idle, busy;
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    idle = co_await Connect(ts.port());
    busy = co_await Connect(ts.port());
    CO_ASSERT_TRUE(idle && busy);
    EXPECT_FALSE(co_await Send(*idle, Get("/fast")));
    EXPECT_EQ((co_await Read(*idle)).res.body(), "done");
    EXPECT_FALSE(co_await Send(*busy, Get("/slow")));
  }());
  ASSERT_EQ(gate.started.get_future().wait_for(kDeadline), std::future_status::ready);

  auto shutdown =
      std::async(std::launch::async, [&] { return ts.server().Shutdown(rt::DeadlineAfter(20s)); });
  // The idle connection goes at once; the busy one is still being served.
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await ReadUntilClosed(*idle), asio::error::eof);
  }());
  EXPECT_EQ(shutdown.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(ts.server().ConnectionCountForTest(), 1u);

  gate.release->TrySend(1);
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    Reply r = co_await Read(*busy);
    CO_ASSERT_TRUE(!r.ec);
    EXPECT_EQ(r.res.body(), "done");
    EXPECT_FALSE(r.res.keep_alive());
    EXPECT_EQ(co_await ReadUntilClosed(*busy), asio::error::eof);
  }());
  ASSERT_EQ(shutdown.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(shutdown.get());
  ASSERT_EQ(ts.served().wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(rt::Is(ts.served().get(), ErrServerClosed));
  // No new connections are taken.
  RunOn(pool_, [&]() -> asio::awaitable<void> { EXPECT_FALSE(co_await Connect(ts.port())); }());
}

TEST_P(ServerTest, ShutdownReportsADeadlineThatPassesFirst) {
  Gate gate;
  ServerOptions opt = Options();
  opt.handler = gate.handler();
  TestServer ts(pool_, opt);
  std::unique_ptr<Client> c;
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    c = co_await Connect(ts.port());
    CO_ASSERT_TRUE(c);
    EXPECT_FALSE(co_await Send(*c, Get("/slow")));
  }());
  ASSERT_EQ(gate.started.get_future().wait_for(kDeadline), std::future_status::ready);
  rt::Error err = ts.server().Shutdown(rt::DeadlineAfter(100ms));
  EXPECT_TRUE(rt::Is(err, rt::ErrDeadlineExceeded)) << err.Message();
  gate.release->TrySend(1);
  RunOn(pool_,
        [&]() -> asio::awaitable<void> { EXPECT_EQ((co_await Read(*c)).res.body(), "done"); }());
}

// ---- The request context ----

// A handler that waits (at most kDeadline) for its request's context to end
// and reports whether it did.
struct ContextWatch {
  std::promise<void> started;
  std::promise<bool> ended;
  Handler handler() {
    return [this](Request& req, ResponseWriter& w) -> Task {
      rt::ContextPtr ctx = req.Context();
      if (req.Method() == "POST") {
        char buf[64];
        (void)co_await req.ReadSome(buf, 4);  // part of the body; the rest never comes
      }
      started.set_value();
      rt::WaitOn on(ctx);
      on.For(kDeadline);
      auto r = co_await rt::RecvFirst(std::move(on));
      ended.set_value(r.status == rt::RecvStatus::kCanceled);
      w.Write("late");
    };
  }
};

TEST_P(ServerTest, TheRequestContextEndsWhenTheClientLeaves) {
  for (std::string request :
       {Get("/wait"),
        std::string("POST /wait HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\n\r\nabcde")}) {
    SCOPED_TRACE(request.substr(0, 4));
    ContextWatch watch;
    ServerOptions opt = Options();
    opt.handler = watch.handler();
    TestServer ts(pool_, opt);
    std::unique_ptr<Client> c;
    RunOn(pool_, [&]() -> asio::awaitable<void> {
      c = co_await Connect(ts.port());
      CO_ASSERT_TRUE(c);
      EXPECT_FALSE(co_await Send(*c, request));
    }());
    ASSERT_EQ(watch.started.get_future().wait_for(kDeadline), std::future_status::ready);
    auto ended = watch.ended.get_future();
    EXPECT_EQ(ended.wait_for(100ms), std::future_status::timeout) << "the client is still there";
    c.reset();
    ASSERT_EQ(ended.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(ended.get());
  }
}

TEST_P(ServerTest, TheRequestContextEndsAtShutdown) {
  ContextWatch watch;
  ServerOptions opt = Options();
  opt.handler = watch.handler();
  TestServer ts(pool_, opt);
  std::unique_ptr<Client> c;
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    c = co_await Connect(ts.port());
    CO_ASSERT_TRUE(c);
    EXPECT_FALSE(co_await Send(*c, Get("/wait")));
  }());
  ASSERT_EQ(watch.started.get_future().wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(ts.server().Shutdown(rt::DeadlineAfter(kDeadline)));
  auto ended = watch.ended.get_future();
  ASSERT_EQ(ended.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(ended.get());
}

TEST_P(ServerTest, ABodyStreamedByTheHandlerIsNotDrainedAndCanBeGivenUp) {
  std::promise<std::string> readResult;
  ServerOptions opt = Options();
  opt.handler = [&](Request& req, ResponseWriter& w) -> Task {
    req.StreamBody();
    w.WriteHeader(200);
    w.Write("early ");
    // The answer's header goes out although the body is not read yet.
    if (co_await w.Flush()) co_return;
    auto result = rt::MakeChan<std::string>(1);
    rt::Spawn(
        co_await asio::this_coro::executor,
        [](Request& req, rt::ChanPtr<std::string> out) -> asio::awaitable<void> {
          char buf[16];
          std::string got;
          for (;;) {
            rt::Result<size_t> n = co_await req.ReadSome(buf, sizeof buf);
            if (!n) {
              out->TrySend(got + "|failed");
              co_return;
            }
            if (*n == 0) break;
            got.append(buf, *n);
            if (got.size() >= 3) {
              out->TrySend(got);  // wakes the handler, then waits for more
              got.clear();
            }
          }
          out->TrySend(got + "|end");
        }(req, result),
        "body reader");
    auto first = co_await result->Recv(kDeadline);
    req.CancelBodyRead();  // the reader waits for the rest: its read fails at once
    auto last = co_await result->Recv(kDeadline);
    readResult.set_value((first.ok() ? *first.item : "?") + "," + (last.ok() ? *last.item : "?"));
    w.Write("late");
  };
  TestServer ts(pool_, opt);
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    auto c = co_await Connect(ts.port());
    CO_ASSERT_TRUE(c);
    EXPECT_FALSE(
        co_await Send(*c, "POST /s HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc"));
    Reply r = co_await Read(*c);
    CO_ASSERT_TRUE(!r.ec);
    EXPECT_EQ(r.res.body(), "early late");
    // The body was not read to its end: the connection goes.
    EXPECT_EQ(co_await ReadUntilClosed(*c), asio::error::eof);
  }());
  auto f = readResult.get_future();
  ASSERT_EQ(f.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(f.get(), "abc,|failed");
}

TEST_P(ServerTest, ShutdownDoesNotWaitForUpgradedWebSockets) {
  ServerOptions opt = Options();
  opt.handler = [](Request& req, ResponseWriter& w) -> Task {
    rt::Result<WebSocketPtr> ws = co_await Upgrade(req, w, UpgradeOptions{});
    if (!ws) co_return;
    for (;;) {
      rt::Result<Message> m = co_await (*ws)->ReadMessage();
      if (!m) co_return;
      if (co_await (*ws)->WriteMessage(m->type, m->data, 5s)) co_return;
    }
  };
  TestServer ts(pool_, opt);
  WebSocketPtr client;
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    DialOptions d;
    d.url = "ws://127.0.0.1:" + std::to_string(ts.port()) + "/ws";
    auto ws = co_await Dial(d);
    CO_ASSERT_TRUE(ws);
    client = *ws;
    EXPECT_FALSE(co_await client->WriteText("before", 5s));
    auto m = co_await client->ReadMessage(5s);
    CO_ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "before");
  }());
  EXPECT_EQ(ts.server().ConnectionCountForTest(), 0u);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ts.server().Shutdown(rt::DeadlineAfter(10s)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The WebSocket outlives the HTTP server's shutdown.
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await client->WriteText("after", 5s));
    auto m = co_await client->ReadMessage(5s);
    CO_ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "after");
    EXPECT_FALSE(co_await client->Close(1000, "bye", 5s));
  }());
}

// ---- Connections on loops ----

// The index of the loop whose thread runs the caller; -1 for none.
int LoopOfThisThread(rt::LoopPool& loops) {
  for (size_t i = 0; i < loops.Size(); ++i) {
    if (loops.At(i).running_in_this_thread()) return static_cast<int>(i);
  }
  return -1;
}

TEST(ServerLoopsTest, ConnectionsAreSpreadOverTheLoopsAndStayOnTheirLoop) {
  rt::IoPool pool(2);
  rt::LoopPool loops(2);
  ServerOptions opt;
  opt.loops = &loops;
  opt.handler = [&loops](Request& req, ResponseWriter& w) -> Task {
    w.Write(std::to_string(LoopOfThisThread(loops)));
    co_return;
  };
  TestServer ts(pool, opt);
  ASSERT_FALSE(ts.listen_error());
  RunOn(pool, [&]() -> asio::awaitable<void> {
    std::vector<std::unique_ptr<Client>> conns;
    for (int i = 0; i < 4; ++i) {
      conns.push_back(co_await Connect(ts.port()));
      CO_ASSERT_TRUE(conns.back());
    }
    std::vector<std::string> where;
    for (auto& c : conns) {
      std::vector<std::string> seen;
      for (int k = 0; k < 3; ++k) {
        EXPECT_FALSE(co_await Send(*c, Get("/")));
        Reply r = co_await Read(*c);
        CO_ASSERT_TRUE(!r.ec);
        seen.push_back(r.res.body());
      }
      EXPECT_EQ(seen, std::vector<std::string>(3, seen[0]));
      where.push_back(seen[0]);
    }
    // Each goes to the loop that carries least when it is accepted: two on
    // each (which two depends on whether the accept loop takes a connection
    // from its batch or from its next wait).
    std::sort(where.begin(), where.end());
    EXPECT_EQ(where, (std::vector<std::string>{"0", "0", "1", "1"}));

    // Loop 0 carries more now: new connections go to loop 1. The one whose
    // accept was already waiting keeps the loop it was given then.
    std::promise<rt::LoopPool::Weight> heavy;
    asio::post(loops.At(0), [&heavy] { heavy.set_value(rt::LoopPool::WeighCurrent(10)); });
    rt::LoopPool::Weight onLoop0 = heavy.get_future().get();
    where.clear();
    for (int i = 0; i < 3; ++i) {
      conns.push_back(co_await Connect(ts.port()));
      CO_ASSERT_TRUE(conns.back());
      EXPECT_FALSE(co_await Send(*conns.back(), Get("/")));
      Reply r = co_await Read(*conns.back());
      CO_ASSERT_TRUE(!r.ec);
      where.push_back(r.res.body());
    }
    EXPECT_EQ(where[1], "1");
    EXPECT_EQ(where[2], "1");
  }());
}

// A WebSocket upgraded on a loop is written from a task on the shared pool
// while the handler reads and answers on the loop.
TEST(ServerLoopsTest, AWebSocketOnALoopIsSharedWithTasksOnOtherExecutors) {
  rt::IoPool pool(2);
  rt::LoopPool loops(2);
  constexpr int kEach = 20;
  ServerOptions opt;
  opt.loops = &loops;
  opt.handler = [&pool, &loops](Request& req, ResponseWriter& w) -> Task {
    rt::Result<WebSocketPtr> ws = co_await Upgrade(req, w, UpgradeOptions{});
    if (!ws) co_return;
    EXPECT_GE(LoopOfThisThread(loops), 0);
    auto done = rt::MakeChan<int>(1);
    rt::Spawn(
        pool.Executor(),
        [](WebSocketPtr ws, rt::ChanPtr<int> done, rt::LoopPool* loops) -> asio::awaitable<void> {
          EXPECT_EQ(LoopOfThisThread(*loops), -1);
          for (int i = 0; i < kEach; ++i) {
            if (co_await ws->WriteText("pool " + std::to_string(i), 5s)) break;
          }
          done->TrySend(1);
        }(*ws, done, &loops),
        "writer on the pool");
    for (;;) {
      rt::Result<Message> m = co_await (*ws)->ReadMessage(5s);
      if (!m || m->data == "end") break;
      if (co_await (*ws)->WriteText("echo " + m->data, 5s)) break;
    }
    co_await done->Recv(5s);
    co_await (*ws)->Close(1000, "done", 5s);
  };
  TestServer ts(pool, opt);
  RunOn(pool, [&]() -> asio::awaitable<void> {
    DialOptions d;
    d.url = "ws://127.0.0.1:" + std::to_string(ts.port()) + "/ws";
    auto ws = co_await Dial(d);
    CO_ASSERT_TRUE(ws);
    for (int i = 0; i < kEach; ++i) EXPECT_FALSE(co_await (*ws)->WriteText(std::to_string(i), 5s));
    EXPECT_FALSE(co_await (*ws)->WriteText("end", 5s));
    int next_echo = 0, next_pool = 0;
    for (;;) {
      rt::Result<Message> m = co_await (*ws)->ReadMessage(5s);
      if (!m) break;
      if (m->data.rfind("echo ", 0) == 0) {
        EXPECT_EQ(m->data, "echo " + std::to_string(next_echo++));
      } else {
        EXPECT_EQ(m->data, "pool " + std::to_string(next_pool++));
      }
    }
    EXPECT_EQ(next_echo, kEach);
    EXPECT_EQ(next_pool, kEach);
    auto closed = (*ws)->PeerCloseStatus();
    CO_ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->code, 1000);
  }());
}

// ---- Listening and TLS ----

TEST_P(ServerTest, ListenFailuresAreErrors) {
  ServerOptions opt = Options();
  opt.handler = Hello();
  TestServer first(pool_, opt);
  ASSERT_FALSE(first.listen_error());

  ServerOptions same = opt;
  same.addr = "127.0.0.1:" + std::to_string(first.port());
  Server taken(pool_.Executor(), same);
  rt::Error err = taken.Listen();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("listen tcp 127.0.0.1:"), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find("bind"), std::string::npos) << err.Message();

  for (std::string bad : {"127.0.0.1", "127.0.0.1:http0", "127.0.0.1:70000"}) {
    ServerOptions o = opt;
    o.addr = bad;
    Server s(pool_.Executor(), o);
    EXPECT_TRUE(s.Listen()) << bad;
  }

  ServerOptions only_cert = opt;
  only_cert.addr = "127.0.0.1:0";
  only_cert.tls_cert_file = "/nonexistent/cert.pem";
  Server tls(pool_.Executor(), only_cert);
  rt::Error tls_err = RunOn(pool_, tls.ListenAndServe());
  ASSERT_TRUE(tls_err);
  EXPECT_NE(tls_err.Message().find("load TLS key pair"), std::string::npos) << tls_err.Message();
}

TEST_P(ServerTest, ServesHTTPSWithACertificate) {
  TempDir dir;
  rt::Result<TestCert> cert = MakeTestCert(dir.path());
  ASSERT_TRUE(cert) << cert.error().Message();
  ServerOptions opt = Options();
  opt.handler = [](Request& req, ResponseWriter& w) -> Task {
    w.Write(req.IsTLS() ? "tls" : "plain");
    co_return;
  };
  opt.tls_cert_file = cert->cert_file;
  opt.tls_key_file = cert->key_file;
  TestServer ts(pool_, opt);
  ASSERT_FALSE(ts.listen_error()) << ts.listen_error().Message();

  RunOn(pool_, [&]() -> asio::awaitable<void> {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.add_certificate_authority(asio::buffer(cert->cert_pem));
    ctx.set_verify_mode(asio::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> s(co_await asio::this_coro::executor, ctx);
    s.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
    beast::get_lowest_layer(s).expires_after(kDeadline);
    beast::error_code ec;
    co_await beast::get_lowest_layer(s).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), ts.port()),
        asio::redirect_error(asio::use_awaitable, ec));
    CO_ASSERT_TRUE(!ec);
    co_await s.async_handshake(asio::ssl::stream_base::client,
                               asio::redirect_error(asio::use_awaitable, ec));
    CO_ASSERT_TRUE(!ec);
    for (int i = 0; i < 2; ++i) {
      http::request<http::empty_body> req(http::verb::get, "/healthz", 11);
      req.set(http::field::host, "127.0.0.1");
      co_await http::async_write(s, req, asio::redirect_error(asio::use_awaitable, ec));
      CO_ASSERT_TRUE(!ec);
      beast::flat_buffer buf;
      http::response<http::string_body> res;
      co_await http::async_read(s, buf, res, asio::redirect_error(asio::use_awaitable, ec));
      CO_ASSERT_TRUE(!ec);
      EXPECT_EQ(res.result_int(), 200);
      EXPECT_EQ(res.body(), "tls");
    }
  }());

  // A plain-text client gets nothing served.
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    auto c = co_await Connect(ts.port());
    CO_ASSERT_TRUE(c);
    EXPECT_FALSE(co_await Send(*c, Get("/healthz")));
    Reply r = co_await Read(*c);
    EXPECT_TRUE(r.ec);
  }());
}

// ---- Hostile and unusual requests ----

// A GET whose header (request line to the empty line) is `total` bytes long,
// padded with "X-Pad-<i>" fields of at most 8000 bytes each; the smallest
// header when `total` is 0.
std::string PaddedGet(std::string_view target, size_t total) {
  std::string head = "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
  if (total == 0) return head + "\r\n";
  size_t room = total - head.size() - 2;
  for (int i = 0; room > 0; ++i) {
    std::string name = "X-Pad-" + std::to_string(i) + ": ";
    size_t overhead = name.size() + 2;
    // The last field takes what is left; others leave enough for one more.
    size_t value =
        room <= 8000 + overhead ? room - overhead : std::min<size_t>(8000, room - overhead - 64);
    head += name + std::string(value, 'p') + "\r\n";
    room -= overhead + value;
  }
  return head + "\r\n";
}

// After an answer that ends the connection: the close follows. (An answer
// without a length ends with the close itself: Read has seen it.)
asio::awaitable<void> ExpectClosedAfter(Client& c, const Reply& r) {
  EXPECT_FALSE(r.res.keep_alive());
  if (r.res.has_content_length()) {
    EXPECT_EQ(co_await ReadUntilClosed(c, 10s), asio::error::eof);
  }
}

// One TLS client connection, usable with Send, Read and ReadUntilClosed.
struct TlsClient {
  TlsClient(asio::any_io_executor ex, asio::ssl::context& ctx) : stream(ex, ctx) {}
  beast::ssl_stream<beast::tcp_stream> stream;
  beast::flat_buffer buf;
};

// Connects and shakes hands; the handshake's error in `hs` (null on failure).
asio::awaitable<std::unique_ptr<TlsClient>> ConnectTls(uint16_t port, asio::ssl::context& ctx,
                                                       beast::error_code* hs = nullptr) {
  auto c = std::make_unique<TlsClient>(co_await asio::this_coro::executor, ctx);
  beast::get_lowest_layer(c->stream).expires_after(kDeadline);
  beast::error_code ec;
  co_await beast::get_lowest_layer(c->stream).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
      asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    co_await c->stream.async_handshake(asio::ssl::stream_base::client,
                                       asio::redirect_error(asio::use_awaitable, ec));
  }
  if (hs) *hs = ec;
  if (ec) co_return nullptr;
  co_return c;
}

// A client context that trusts exactly `cert`.
std::unique_ptr<asio::ssl::context> TrustingContext(const TestCert& cert) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->add_certificate_authority(asio::buffer(cert.cert_pem));
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

// The previous request's header fields must still be intact when the next
// request of the connection begins, whatever their size: below, at and above
// the connection's inline field storage, and up to the header limit.
TEST_P(ServerTest, KeepAliveRequestsAfterHeadersOfEverySizeAreServed) {
  TempDir dir;
  rt::Result<TestCert> cert = MakeTestCert(dir.path());
  ASSERT_TRUE(cert) << cert.error().Message();
  Handler fields = [](Request& req, ResponseWriter& w) -> Task {
    int n = 0;
    req.ForEachHeader([&](std::string_view, std::string_view) { ++n; });
    w.Write(std::to_string(n));
    co_return;
  };
  ServerOptions plain_opt = Options();
  plain_opt.handler = fields;
  TestServer plain(pool_, plain_opt);
  ServerOptions tls_opt = plain_opt;
  tls_opt.tls_cert_file = cert->cert_file;
  tls_opt.tls_key_file = cert->key_file;
  TestServer tls(pool_, tls_opt);
  ASSERT_FALSE(plain.listen_error() || tls.listen_error());
  auto client_ctx = TrustingContext(*cert);

  const size_t sizes[] = {0, 4096 - 1, 4096 + 1, 64 << 10, (1 << 20) - 1};
  for (bool over_tls : {false, true}) {
    for (size_t size : sizes) {
      SCOPED_TRACE(std::string(over_tls ? "tls, " : "plain, ") + std::to_string(size) + " bytes");
      const std::string req = PaddedGet("/k", size);
      if (size > 0) {
        ASSERT_EQ(req.size(), size);
      }
      const std::string want = std::to_string(std::count(req.begin(), req.end(), '\n') - 2);
      RunOn(pool_, [&]() -> asio::awaitable<void> {
        auto check = [&](auto& c) -> asio::awaitable<void> {
          for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(co_await Send(c, req));
            Reply r = co_await Read(c);
            CO_ASSERT_TRUE(!r.ec);
            EXPECT_EQ(r.res.result_int(), 200);
            EXPECT_EQ(r.res.body(), want);
            EXPECT_TRUE(r.res.keep_alive());
          }
        };
        if (over_tls) {
          auto c = co_await ConnectTls(tls.port(), *client_ctx);
          CO_ASSERT_TRUE(c);
          co_await check(*c);
        } else {
          auto c = co_await Connect(plain.port());
          CO_ASSERT_TRUE(c);
          co_await check(*c);
        }
      }());
    }
  }
}

// Writes `head`, then `fill` bytes up to `total` in all, from a task of its
// own on the client's executor (a strand when the caller reads meanwhile);
// the channel gets the number of bytes the socket took before it failed
// (or `total`).
rt::ChanPtr<size_t> StreamBytes(std::shared_ptr<Client> c, std::string head, size_t total,
                                char fill) {
  auto done = rt::MakeChan<size_t>(1);
  auto ex = c->stream.get_executor();
  asio::co_spawn(
      ex,
      [](std::shared_ptr<Client> c, std::string head, size_t total, char fill,
         rt::ChanPtr<size_t> done) -> asio::awaitable<void> {
        beast::error_code ec;
        co_await asio::async_write(c->stream, asio::buffer(head),
                                   asio::redirect_error(asio::use_awaitable, ec));
        size_t sent = head.size();
        const std::string piece(64 << 10, fill);
        while (!ec && sent < total) {
          sent += co_await asio::async_write(
              c->stream, asio::buffer(piece.data(), std::min(piece.size(), total - sent)),
              asio::redirect_error(asio::use_awaitable, ec));
        }
        done->TrySend(sent);
      }(std::move(c), std::move(head), total, fill, done),
      asio::detached);
  return done;
}

// A chunk line (size and extensions) may take 4 KiB and the trailer fields
// the header limit; beyond that the request is answered 400 and the
// connection closed, whether the handler reads the body or not, and the
// server reads no more of it than the limit and a little more.
TEST_P(ServerTest, ChunkLinesAndTrailersAreBounded) {
  ServerOptions opt = Options();
  opt.max_header_bytes = 128 << 10;
  opt.handler = [](Request& req, ResponseWriter& w) -> Task {
    if (req.Path() == "/read") {
      rt::Result<std::string> body = co_await req.ReadBody(1 << 20);
      w.Write(body ? *body : std::string("read failed"));
      co_return;
    }
    w.Write("ignored");
  };
  TestServer ts(pool_, opt);
  const std::string line_4096 = "5;e=" + std::string(4092, 'v');  // 4096 bytes
  const std::string line_4097 = "5;e=" + std::string(4093, 'v');
  auto chunked = [](std::string_view path, std::string_view body) {
    return "POST " + std::string(path) +
           " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(body);
  };
  auto trailer = [](size_t n) { return "X-T: " + std::string(n, 't') + "\r\n"; };
  struct Case {
    std::string name;
    std::string body;  // after the header
    bool ok;
  };
  const Case cases[] = {
      {"chunk line of 4096 bytes", line_4096 + "\r\nhello\r\n0\r\n\r\n", true},
      {"last chunk line of 4096 bytes", "5\r\nhello\r\n0;e=" + std::string(4092, 'v') + "\r\n\r\n",
       true},
      {"trailers within the header limit",
       "5\r\nhello\r\n0\r\n" + trailer(50000) + trailer(50000) + "\r\n", true},
      {"chunk line of 4097 bytes", line_4097 + "\r\nhello\r\n0\r\n\r\n", false},
      {"last chunk line of 4097 bytes", "5\r\nhello\r\n0;e=" + std::string(4093, 'v') + "\r\n\r\n",
       false},
      {"trailers over the header limit",
       "5\r\nhello\r\n0\r\n" + trailer(50000) + trailer(50000) + trailer(50000) + "\r\n", false},
      {"a trailer value too large for a field", "5\r\nhello\r\n0\r\n" + trailer(70000) + "\r\n",
       false},
  };
  for (const Case& tc : cases) {
    for (std::string path : {"/read", "/ignore"}) {
      SCOPED_TRACE(tc.name + " " + path);
      RunOn(pool_, [&]() -> asio::awaitable<void> {
        auto c = co_await Connect(ts.port());
        CO_ASSERT_TRUE(c);
        EXPECT_FALSE(co_await Send(*c, chunked(path, tc.body)));
        Reply r = co_await Read(*c, false, 10s);
        CO_ASSERT_TRUE(!r.ec);
        if (tc.ok) {
          EXPECT_EQ(r.res.result_int(), 200);
          EXPECT_EQ(r.res.body(), path == "/read" ? "hello" : "ignored");
          EXPECT_TRUE(r.res.keep_alive());
          EXPECT_FALSE(co_await Send(*c, Get("/again")));
          EXPECT_EQ((co_await Read(*c)).res.body(), "ignored");
        } else {
          EXPECT_EQ(r.res.result_int(), 400);
          co_await ExpectClosedAfter(*c, r);
        }
      }());
    }
  }

  // Endless chunk extensions and trailer fields: the answer comes while the
  // client is still sending, and the server stops reading.
  constexpr size_t kTotal = 64 << 20;
  const std::pair<std::string, std::string> endless[] = {
      {"extensions", "1;"},
      {"trailers", "5\r\nhello\r\n0\r\nX-T: "},
  };
  for (const auto& [name, start] : endless) {
    for (std::string path : {"/read", "/ignore"}) {
      SCOPED_TRACE("endless " + name + " " + path);
      // The client reads while StreamBytes writes: both on one strand.
      RunOn(asio::make_strand(pool_.Executor()), [&]() -> asio::awaitable<void> {
        std::shared_ptr<Client> c = co_await Connect(ts.port());
        CO_ASSERT_TRUE(c);
        auto sent = StreamBytes(c, chunked(path, start), kTotal, 'x');
        Reply r = co_await Read(*c, false, 10s);
        auto n = co_await sent->Recv(kDeadline);
        CO_ASSERT_TRUE(!r.ec);
        EXPECT_EQ(r.res.result_int(), 400);
        CO_ASSERT_TRUE(n.ok());
        EXPECT_LT(*n.item, kTotal);
      }());
    }
  }
}

// A request whose last transfer coding is not "chunked" has no length the
// server can tell: it is refused, and its body is never read as a request.
TEST_P(ServerTest, TransferCodingsThatDoNotEndInChunkedAreRefused) {
  std::atomic<int> served{0};
  ServerOptions opt = Options();
  opt.handler = [&served](Request& req, ResponseWriter& w) -> Task {
    served.fetch_add(1);
    rt::Result<std::string> body = co_await req.ReadBody(1 << 10);
    w.Write(req.Path() + ":" + (body ? *body : std::string("error")));
  };
  TestServer ts(pool_, opt);
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  for (std::string te : {"chunked, identity", "gzip", "identity", "xchunked", ""}) {
    SCOPED_TRACE("Transfer-Encoding: " + te);
    RunOn(pool_, [&]() -> asio::awaitable<void> {
      auto c = co_await Connect(ts.port());
      CO_ASSERT_TRUE(c);
      EXPECT_FALSE(co_await Send(*c, "POST /post HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: " + te +
                                         "\r\n\r\n" + smuggled));
      Reply r = co_await Read(*c, false, 10s);
      CO_ASSERT_TRUE(!r.ec);
      EXPECT_EQ(r.res.result_int(), 400);
      EXPECT_EQ(r.res.body(), "400 Bad Request: unsupported transfer coding");  // no second answer
      co_await ExpectClosedAfter(*c, r);
    }());
  }
  EXPECT_EQ(served.load(), 0);

  // Codings that end in chunked: the body is the chunked one.
  for (std::string te :
       {"chunked", "CHUNKED", "gzip, chunked", "gzip\r\nTransfer-Encoding: chunked"}) {
    SCOPED_TRACE("Transfer-Encoding: " + te);
    RunOn(pool_, [&]() -> asio::awaitable<void> {
      auto c = co_await Connect(ts.port());
      CO_ASSERT_TRUE(c);
      EXPECT_FALSE(co_await Send(*c, "POST /post HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: " + te +
                                         "\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + Get("/next")));
      Reply a = co_await Read(*c);
      Reply b = co_await Read(*c);
      EXPECT_EQ(a.res.body(), "/post:abc");
      EXPECT_EQ(b.res.body(), "/next:");
    }());
  }
}

TEST_P(ServerTest, HostMustBeOneValidField) {
  ServerOptions opt = Options();
  opt.handler = Hello();
  TestServer ts(pool_, opt);
  struct Case {
    std::string request;
    int status;
  };
  auto with_host = [](std::string_view fields) {
    return "GET / HTTP/1.1\r\n" + std::string(fields) + "\r\n";
  };
  const Case cases[] = {
      {with_host("Host: a\r\nHost: b\r\n"), 400},
      {with_host("Host: a\r\nHost: a\r\n"), 400},
      {with_host("Host: a b\r\n"), 400},
      {with_host("Host: [::1\r\n"), 400},
      {with_host("Host: x:99999\r\n"), 400},
      {with_host("Host: x:8o\r\n"), 400},
      {with_host("Host: user@x\r\n"), 400},
      {with_host("Host: \r\n"), 400},
      {with_host("Host: :80\r\n"), 400},
      {with_host("Host: a:b:80\r\n"), 400},
      {with_host("Host: [::1]x\r\n"), 400},
      {with_host("Host: [nope]:80\r\n"), 400},
      {with_host("Host: a%2\r\n"), 400},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {with_host("Host: example.com\r\n"), 200},
      {with_host("Host: Example.COM:8080\r\n"), 200},
      {with_host("Host: 127.0.0.1:65535\r\n"), 200},
      {with_host("Host: [::1]:80\r\n"), 200},
      {with_host("Host: my-host_1.local\r\n"), 200},
      // Names that begin like an IPv4 address are names (wildcard DNS
      // services hand out such names).
      {with_host("Host: 10.0.0.5.nip.io:8080\r\n"), 200},
      {with_host("Host: 127.0.0.1.evil.test\r\n"), 200},
      {with_host("Host: 127.0.0.1x:80\r\n"), 200},
      {with_host("Host: a%2Db\r\n"), 200},
      {"GET / HTTP/1.0\r\n\r\n", 200},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request);
    RunOn(pool_, [&]() -> asio::awaitable<void> {
      auto c = co_await Connect(ts.port());
      CO_ASSERT_TRUE(c);
      EXPECT_FALSE(co_await Send(*c, tc.request));
      Reply r = co_await Read(*c, false, 10s);
      CO_ASSERT_TRUE(!r.ec);
      EXPECT_EQ(r.res.result_int(), tc.status);
    }());
  }
}

// A field value too large for the parser's field storage is a header too
// large: 431 at once, nothing thrown, nothing logged for each.
TEST_P(ServerTest, AFieldValueTooLargeIsAnswered431WithoutLogging) {
  observability::LogCapture log;
  ServerOptions opt = Options();
  opt.handler = Hello();
  opt.read_header_timeout = 2s;  // a request left hanging is cut soon
  TestServer ts(pool_, opt);
  const std::string req = Get("/", "X-Big: " + std::string(70000, 'b') + "\r\n");
  constexpr int kClients = 8, kEach = 250;
  std::atomic<int> answered{0};
  RunOn(
      pool_,
      [&]() -> asio::awaitable<void> {
        auto done = rt::MakeChan<int>(kClients);
        for (int k = 0; k < kClients; ++k) {
          asio::co_spawn(
              co_await asio::this_coro::executor,
              [&]() -> asio::awaitable<void> {
                for (int i = 0; i < kEach; ++i) {
                  // A connection cut before its answer was read (a reset racing
                  // the rest of the request on a loaded machine) is tried again;
                  // any answer must be a closing 431.
                  for (int attempt = 0; attempt < 3; ++attempt) {
                    auto c = co_await Connect(ts.port());
                    if (!c) continue;
                    if (co_await Send(*c, req)) continue;
                    Reply r = co_await Read(*c, false, 10s);
                    if (r.ec) continue;
                    if (r.res.result_int() == 431 && !r.res.keep_alive()) answered.fetch_add(1);
                    break;
                  }
                }
                done->TrySend(1);
              },
              asio::detached);
        }
        for (int k = 0; k < kClients; ++k) CO_ASSERT_TRUE((co_await done->Recv(100s)).ok());
      }(),
      120s);
  EXPECT_EQ(answered.load(), kClients * kEach);
  // The server is still well.
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    auto c = co_await Connect(ts.port());
    CO_ASSERT_TRUE(c);
    EXPECT_FALSE(co_await Send(*c, Get("/")));
    EXPECT_EQ((co_await Read(*c)).res.body(), "hello");
  }());
  std::vector<std::string> lines = log.Lines();
  EXPECT_LE(lines.size(), 3u) << (lines.empty() ? "" : lines.front());
}

// A body must keep coming: each read the handler asks for brings bytes within
// the header time, and a body left unread is drained within the header time,
// or the connection is closed. Between reads the handler has all the time it
// needs.
TEST_P(ServerTest, SlowBodiesAreCutAfterTheHeaderTime) {
  ServerOptions opt = Options();
  opt.read_header_timeout = 300ms;
  opt.handler = [](Request& req, ResponseWriter& w) -> Task {
    if (req.Path() == "/pause") {
      // Reads a little, then waits longer than the header time.
      char first[4];
      rt::Result<size_t> n = co_await req.ReadSome(first, sizeof(first));
      asio::steady_timer t(co_await asio::this_coro::executor, 1s);
      co_await t.async_wait(asio::use_awaitable);
      rt::Result<std::string> rest = co_await req.ReadBody(1 << 20);
      w.Write(n && rest ? std::string(first, *n) + *rest : std::string("read failed"));
      co_return;
    }
    if (req.Path() == "/read") {
      rt::Result<std::string> body = co_await req.ReadBody(1 << 20);
      w.Write(body ? *body : std::string("read failed"));
      co_return;
    }
    w.Write("ignored");
  };
  TestServer ts(pool_, opt);
  const std::string stalls[] = {
      "POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n0123456789",
      "POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n0123456789",
      "POST /read HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123",
      "POST /ignore HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123",
      "POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
  };
  for (const std::string& req : stalls) {
    SCOPED_TRACE(req);
    RunOn(pool_, [&]() -> asio::awaitable<void> {
      auto c = co_await Connect(ts.port());
      CO_ASSERT_TRUE(c);
      auto start = std::chrono::steady_clock::now();
      EXPECT_FALSE(co_await Send(*c, req));
      beast::error_code end = co_await ReadUntilClosed(*c, 10s);
      EXPECT_NE(end, beast::error::timeout);
      EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    }());
  }

  // A handler that pauses between reads is not cut. (The body follows the
  // 100 Continue, so the handler's first read waits on the socket.)
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    auto c = co_await Connect(ts.port());
    CO_ASSERT_TRUE(c);
    EXPECT_FALSE(co_await Send(*c,
                               "POST /pause HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n"
                               "Expect: 100-continue\r\n\r\n"));
    EXPECT_EQ((co_await Read(*c, true)).res.result_int(), 100);
    EXPECT_FALSE(co_await Send(*c, "0123456789"));
    Reply r = co_await Read(*c);
    CO_ASSERT_TRUE(!r.ec);
    EXPECT_EQ(r.res.body(), "0123456789");
    EXPECT_TRUE(r.res.keep_alive());
  }());
}

// Waits (yielding to the pool) until `count` of `s` is `n`; false after 10 s.
asio::awaitable<bool> CountReaches(Server& s, size_t (Server::*count)() const, size_t n) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until;) {
    if ((s.*count)() == n) co_return true;
    t.expires_after(1ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return false;
}

// Until `n` connections of `s` wait for a request.
asio::awaitable<bool> IdleCountReaches(Server& s, size_t n) {
  return CountReaches(s, &Server::IdleConnectionCountForTest, n);
}

// A GET of "/" on `c`, answered 200.
asio::awaitable<bool> Served(Client& c) {
  if (co_await Send(c, Get("/"))) co_return false;
  Reply r = co_await Read(c);
  co_return !r.ec && r.res.result_int() == 200;
}

// `opt` with a cap of three connections, all of which may come from one
// source (every client here comes from 127.0.0.1).
ServerOptions CapOfThree(ServerOptions opt, Handler handler = nullptr) {
  opt.max_connections = 3;
  opt.max_connections_per_source = 16;
  if (handler) opt.handler = std::move(handler);
  return opt;
}

// A handler whose "/hold/<i>" requests wait until release(i); "/ws"
// upgrades and reads until the end; anything else answers "hello".
struct Holds {
  std::vector<rt::ChanPtr<int>> releases;
  rt::ChanPtr<int> entered =
      rt::MakeChan<int>(16);  // one item per held request that reached the handler
  explicit Holds(int n) {
    for (int i = 0; i < n; ++i) releases.push_back(rt::MakeChan<int>(1));
  }
  void release(int i) { releases[static_cast<size_t>(i)]->TrySend(1); }
  Handler handler() {
    return [this](Request& req, ResponseWriter& w) -> Task {
      if (req.Path() == "/ws") {
        rt::Result<WebSocketPtr> ws = co_await Upgrade(req, w, UpgradeOptions{});
        if (!ws) co_return;
        for (;;) {
          rt::Result<Message> m = co_await (*ws)->ReadMessage();
          if (!m) co_return;
        }
      }
      if (req.Path().rfind("/hold/", 0) == 0) {
        entered->TrySend(1);
        co_await releases[std::stoul(std::string(req.Path().substr(6)))]->Recv(nullptr);
      }
      w.Write("hello");
    };
  }
};

TEST_P(ServerTest, ConnectionsOverTheCapAreAnswered503AndClosed) {
  Holds holds(3);
  const ServerOptions opt = CapOfThree(Options(), holds.handler());
  TestServer ts(pool_, opt);
  // The newest connection while every open one is busy: 503.
  auto attempt = [&]() -> asio::awaitable<int> {
    auto c = co_await Connect(ts.port());
    if (!c) co_return -1;
    if (co_await Send(*c, Get("/"))) co_return -1;
    Reply r = co_await Read(*c, false, 10s);
    if (r.ec) co_return -1;
    if (r.res.result_int() == 503) co_await ExpectClosedAfter(*c, r);
    co_return r.res.result_int();
  };
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(co_await Connect(ts.port()));
      CO_ASSERT_TRUE(held.back());
      EXPECT_FALSE(co_await Send(*held.back(), Get("/hold/" + std::to_string(i))));
    }
    for (int i = 0; i < 3; ++i)
      CO_ASSERT_TRUE((co_await holds.entered->Recv(std::chrono::seconds(10))).ok());
    EXPECT_EQ(co_await attempt(), 503);
    EXPECT_EQ(co_await attempt(), 503);
    // The busy ones are still served.
    holds.release(0);
    EXPECT_EQ((co_await Read(*held[0])).res.body(), "hello");
    // Now held[0] waits for its next request (once the server is back in
    // its read, a moment after the answer): a newcomer takes its place.
    CO_ASSERT_TRUE(co_await IdleCountReaches(ts.server(), 1));
    EXPECT_EQ(co_await attempt(), 200);
    EXPECT_EQ(co_await ReadUntilClosed(*held[0], 10s), asio::error::eof);
    holds.release(1);
    holds.release(2);
    EXPECT_EQ((co_await Read(*held[1])).res.body(), "hello");
    EXPECT_EQ((co_await Read(*held[2])).res.body(), "hello");
  }());

  // Upgraded connections are not counted.
  ServerOptions ws_opt = opt;
  TestServer ws_ts(pool_, ws_opt);
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    std::vector<WebSocketPtr> sockets;
    for (int i = 0; i < 5; ++i) {
      DialOptions d;
      d.url = "ws://127.0.0.1:" + std::to_string(ws_ts.port()) + "/ws";
      auto ws = co_await Dial(d);
      CO_ASSERT_TRUE(ws);
      sockets.push_back(*ws);
    }
    for (int i = 0; i < 3; ++i) {
      auto c = co_await Connect(ws_ts.port());
      CO_ASSERT_TRUE(c);
      EXPECT_FALSE(co_await Send(*c, Get("/")));
      EXPECT_EQ((co_await Read(*c)).res.result_int(), 200);
    }
    for (auto& ws : sockets) co_await ws->Close(1000, "bye", 5s);
  }());
}

// At the cap, idle connections make room for newcomers, the one that has
// waited longest first: a keep-alive connection waiting for its next
// request, or one that has not sent its first.
TEST_P(ServerTest, AtTheCapTheLongestIdleConnectionMakesRoom) {
  Holds holds(1);
  TestServer ts(pool_, CapOfThree(Options(), holds.handler()));
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    Server& srv = ts.server();
    auto a = co_await Connect(ts.port());
    CO_ASSERT_TRUE(a && co_await Served(*a));
    CO_ASSERT_TRUE(co_await IdleCountReaches(srv, 1));
    auto b = co_await Connect(ts.port());
    CO_ASSERT_TRUE(b && co_await Served(*b));
    CO_ASSERT_TRUE(co_await IdleCountReaches(srv, 2));
    auto busy = co_await Connect(ts.port());
    CO_ASSERT_TRUE(busy);
    EXPECT_FALSE(co_await Send(*busy, Get("/hold/0")));
    CO_ASSERT_TRUE((co_await holds.entered->Recv(std::chrono::seconds(10))).ok());

    // a has waited longest.
    auto c = co_await Connect(ts.port());
    CO_ASSERT_TRUE(c && co_await Served(*c));
    EXPECT_EQ(co_await ReadUntilClosed(*a, 10s), asio::error::eof);
    EXPECT_TRUE(co_await Served(*b));  // b waits again from now on
    CO_ASSERT_TRUE(co_await IdleCountReaches(srv, 2));

    // c now has: a connection that never sent a byte is idle too.
    auto quiet = co_await Connect(ts.port());
    CO_ASSERT_TRUE(quiet);
    EXPECT_EQ(co_await ReadUntilClosed(*c, 10s), asio::error::eof);
    CO_ASSERT_TRUE(co_await IdleCountReaches(srv, 2));  // b and quiet
    auto d = co_await Connect(ts.port());
    CO_ASSERT_TRUE(d && co_await Served(*d));
    EXPECT_EQ(co_await ReadUntilClosed(*b, 10s), asio::error::eof);

    // The busy connection was never chosen.
    holds.release(0);
    Reply r = co_await Read(*busy);
    EXPECT_EQ(r.res.body(), "hello");
  }());
}

// At the cap with no idle connection, the connection whose partial request
// header began first makes room: a keep-alive connection's next header, or
// a new connection's first. Busy connections are never chosen.
TEST_P(ServerTest, AtTheCapTheOldestPartialHeaderMakesRoomWhenNoneIsIdle) {
  Holds holds(1);
  TestServer ts(pool_, CapOfThree(Options(), holds.handler()));
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    Server& srv = ts.server();
    const std::string partial = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    auto a = co_await Connect(ts.port());
    CO_ASSERT_TRUE(a && co_await Served(*a));
    EXPECT_FALSE(co_await Send(*a, partial));  // a's next header begins
    CO_ASSERT_TRUE(co_await CountReaches(srv, &Server::ReadingConnectionCountForTest, 1));
    auto b = co_await Connect(ts.port());
    CO_ASSERT_TRUE(b);
    EXPECT_FALSE(co_await Send(*b, partial));  // b's first header begins
    CO_ASSERT_TRUE(co_await CountReaches(srv, &Server::ReadingConnectionCountForTest, 2));
    auto busy = co_await Connect(ts.port());
    CO_ASSERT_TRUE(busy);
    EXPECT_FALSE(co_await Send(*busy, Get("/hold/0")));
    CO_ASSERT_TRUE((co_await holds.entered->Recv(std::chrono::seconds(10))).ok());
    EXPECT_EQ(srv.IdleConnectionCountForTest(), 0u);

    // a's header began first.
    auto c = co_await Connect(ts.port());
    CO_ASSERT_TRUE(c && co_await Served(*c));
    EXPECT_EQ(co_await ReadUntilClosed(*a, 10s), asio::error::eof);
    // c is idle now and goes before b's partial header.
    CO_ASSERT_TRUE(co_await IdleCountReaches(srv, 1));
    auto d = co_await Connect(ts.port());
    CO_ASSERT_TRUE(d && co_await Served(*d));
    EXPECT_EQ(co_await ReadUntilClosed(*c, 10s), asio::error::eof);
    // d is idle: it goes next, then b's header.
    CO_ASSERT_TRUE(co_await IdleCountReaches(srv, 1));
    auto e = co_await Connect(ts.port());
    CO_ASSERT_TRUE(e);
    EXPECT_EQ(co_await ReadUntilClosed(*d, 10s), asio::error::eof);
    EXPECT_FALSE(co_await Send(*e, partial));
    CO_ASSERT_TRUE(co_await CountReaches(srv, &Server::ReadingConnectionCountForTest, 2));
    auto f = co_await Connect(ts.port());
    CO_ASSERT_TRUE(f && co_await Served(*f));
    EXPECT_EQ(co_await ReadUntilClosed(*b, 10s), asio::error::eof);

    holds.release(0);
    Reply r = co_await Read(*busy);
    EXPECT_EQ(r.res.body(), "hello");
  }());
}

// Which idle connection has waited longest is what its peer sees: since
// its answer went out, not since its loop came back to read. Here the
// handler keeps a connection busy after its whole answer was sent, while a
// second connection is served and goes idle; at the cap the first still
// makes room first.
TEST_P(ServerTest, IdleAgeCountsFromTheAnswerThePeerHasRead) {
  ServerOptions opt = CapOfThree(Options());
  Holds holds(2);
  Handler hold_after = holds.handler();
  opt.handler = [&](Request& req, ResponseWriter& w) -> Task {
    if (req.Path() != "/answer-then-hold") {
      co_await hold_after(req, w);
      co_return;
    }
    w.Header().Set("Content-Length", "5");
    w.Write("early");
    if (co_await w.Flush()) co_return;
    holds.entered->TrySend(1);
    co_await holds.releases[0]->Recv(nullptr);
  };
  TestServer ts(pool_, opt);
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    Server& srv = ts.server();
    auto a = co_await Connect(ts.port());
    CO_ASSERT_TRUE(a);
    EXPECT_FALSE(co_await Send(*a, Get("/answer-then-hold")));
    EXPECT_EQ((co_await Read(*a)).res.body(), "early");
    CO_ASSERT_TRUE((co_await holds.entered->Recv(std::chrono::seconds(10))).ok());

    auto b = co_await Connect(ts.port());
    CO_ASSERT_TRUE(b);
    EXPECT_FALSE(co_await Send(*b, Get("/")));
    EXPECT_EQ((co_await Read(*b)).res.body(), "hello");
    CO_ASSERT_TRUE(co_await IdleCountReaches(srv, 1));
    holds.release(0);  // a waits for a request only now, on the server's side
    CO_ASSERT_TRUE(co_await IdleCountReaches(srv, 2));

    auto busy = co_await Connect(ts.port());
    CO_ASSERT_TRUE(busy);
    EXPECT_FALSE(co_await Send(*busy, Get("/hold/1")));
    CO_ASSERT_TRUE((co_await holds.entered->Recv(std::chrono::seconds(10))).ok());

    auto c = co_await Connect(ts.port());
    CO_ASSERT_TRUE(c);
    EXPECT_FALSE(co_await Send(*c, Get("/")));
    EXPECT_EQ((co_await Read(*c)).res.body(), "hello");
    EXPECT_EQ(co_await ReadUntilClosed(*a, 10s), asio::error::eof);
    EXPECT_FALSE(co_await Send(*b, Get("/")));
    EXPECT_EQ((co_await Read(*b)).res.body(), "hello");
    holds.release(1);
    EXPECT_EQ((co_await Read(*busy)).res.body(), "hello");
  }());
}

// Until `s` tracks `n` connections.
asio::awaitable<bool> ConnectionCountReaches(Server& s, size_t n) {
  return CountReaches(s, &Server::ConnectionCountForTest, n);
}

// One source holds at most its share of the cap (a quarter of 8: 2), busy
// or idle; beyond it a connection is answered 503 and closed at accept,
// while the cap still has room for other sources. Ending or upgrading a
// connection gives its source's place back.
TEST_P(ServerTest, OneSourceHoldsAtMostItsShareOfTheCap) {
  ServerOptions opt = Options();
  opt.max_connections = 8;
  Holds holds(1);
  opt.handler = holds.handler();
  TestServer ts(pool_, opt);
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    Server& srv = ts.server();
    auto status = [](Client& c, std::string target) -> asio::awaitable<int> {
      if (co_await Send(c, Get(target))) co_return -1;
      Reply r = co_await Read(c);
      if (r.ec) co_return -1;
      if (r.res.result_int() == 503) {
        EXPECT_EQ(r.res.body(), "too many connections from this source\n");
        EXPECT_FALSE(r.res.keep_alive());
        // Closed at once (a reset when the request came after the close).
        const beast::error_code end = co_await ReadUntilClosed(c, 10s);
        EXPECT_TRUE(end == asio::error::eof || end == asio::error::connection_reset)
            << end.message();
      }
      co_return r.res.result_int();
    };
    // 127.0.0.2: one busy connection and one idle one fill its share.
    auto busy = co_await Connect(ts.port(), "127.0.0.2");
    CO_ASSERT_TRUE(busy);
    EXPECT_FALSE(co_await Send(*busy, Get("/hold/0")));
    CO_ASSERT_TRUE((co_await holds.entered->Recv(std::chrono::seconds(10))).ok());
    auto idle = co_await Connect(ts.port(), "127.0.0.2");
    CO_ASSERT_TRUE(idle);
    EXPECT_EQ(co_await status(*idle, "/"), 200);
    for (int i = 0; i < 3; ++i) {
      auto over = co_await Connect(ts.port(), "127.0.0.2");
      CO_ASSERT_TRUE(over);
      EXPECT_EQ(co_await status(*over, "/"), 503) << i;
    }
    EXPECT_EQ(srv.SourceRefusalsForTest(), 3u);
    // Other sources still get in.
    std::vector<std::unique_ptr<Client>> others;
    for (const char* from : {"127.0.0.3", "127.0.0.3", "127.0.0.4"}) {
      others.push_back(co_await Connect(ts.port(), from));
      CO_ASSERT_TRUE(others.back());
      EXPECT_EQ(co_await status(*others.back(), "/"), 200) << from;
    }
    // The idle one's end gives its place back.
    idle.reset();
    CO_ASSERT_TRUE(co_await ConnectionCountReaches(srv, 4));
    auto again = co_await Connect(ts.port(), "127.0.0.2");
    CO_ASSERT_TRUE(again);
    EXPECT_EQ(co_await status(*again, "/"), 200);
    again.reset();
    CO_ASSERT_TRUE(co_await ConnectionCountReaches(srv, 4));
    // So does an upgrade: WebSockets of the source are not counted.
    std::vector<std::unique_ptr<Client>> upgraded;
    for (int i = 0; i < 3; ++i) {
      upgraded.push_back(co_await Connect(ts.port(), "127.0.0.2"));
      CO_ASSERT_TRUE(upgraded.back());
      EXPECT_FALSE(co_await Send(
          *upgraded.back(),
          "GET /ws HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
      EXPECT_EQ((co_await Read(*upgraded.back(), true)).res.result_int(), 101) << i;
    }
    EXPECT_EQ(srv.SourceRefusalsForTest(), 3u);
    holds.release(0);
    EXPECT_EQ((co_await Read(*busy)).res.body(), "hello");
  }());
}

// ---- Writes that must make progress ----

// A client on a plain socket with a small receive buffer, for clients that
// read slowly or not at all.
class SlowReader {
 public:
  explicit SlowReader(uint16_t port, int rcvbuf = 4096) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  }
  ~SlowReader() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool Send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // A small send buffer: a large send then waits for the server to read.
  void LimitSendBuffer(int bytes) {
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
  }
  // Whether the server ends the connection within `limit`, seen without
  // reading what waits in the socket.
  bool CutWithin(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
           (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }
  // Reads until the end of the stream: everything read, and the error that
  // ended it (0 for an orderly end).
  std::pair<std::string, int> ReadToEnd() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {out, n < 0 ? errno : 0};
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // Reads until the end of the stream, `piece` bytes at a time with `pause`
  // between reads; everything read.
  std::string ReadSlowly(size_t piece, std::chrono::milliseconds pause) {
    std::string out;
    std::string buf(piece, '\0');
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) return out;
      out.append(buf.data(), static_cast<size_t>(n));
      std::this_thread::sleep_for(pause);  // a slow reader, not a wait for a condition
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A client that stops reading loses the connection once a write has waited
// the write time: a whole answer, and a streamed one, whose Flush tells the
// handler that the write stalled.
TEST_P(ServerTest, AnAnswerThatMakesNoProgressEndsTheConnection) {
  constexpr size_t kPiece = 64 << 10;
  ServerOptions opt = Options();
  opt.write_timeout = 300ms;
  auto flushed = std::make_shared<std::promise<rt::Error>>();
  opt.handler = [flushed](Request& req, ResponseWriter& w) -> Task {
    const std::string piece(kPiece, 'x');
    if (req.Path() == "/whole") {
      for (int i = 0; i < 128; ++i) w.Write(piece);  // 8 MiB, more than any socket buffer
      co_return;
    }
    for (int i = 0; i < 128; ++i) {
      w.Write(piece);
      if (rt::Error err = co_await w.Flush()) {
        flushed->set_value(err);
        co_return;
      }
    }
    flushed->set_value(rt::Error());
  };
  TestServer ts(pool_, opt);
  for (const char* path : {"/whole", "/streamed"}) {
    SCOPED_TRACE(path);
    SlowReader c(ts.port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.Send(Get(path)));
    EXPECT_TRUE(c.CutWithin(10s));
  }
  auto f = flushed->get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(rt::Is(f.get(), ErrWriteStalled));
}

// A client that reads slowly keeps its connection, however long the whole
// answer takes: each write only has to make progress.
TEST_P(ServerTest, AClientThatReadsSlowlyGetsTheWholeAnswer) {
  constexpr size_t kBody = 1 << 20;
  ServerOptions opt = Options();
  opt.write_timeout = 200ms;
  opt.handler = [](Request&, ResponseWriter& w) -> Task {
    w.Header().Set("Connection", "close");
    w.Write(std::string(kBody, 'y'));
    co_return;
  };
  TestServer ts(pool_, opt);
  SlowReader c(ts.port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send(Get("/")));
  const auto start = std::chrono::steady_clock::now();
  std::string got = c.ReadSlowly(4096, 3ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_GT(got.size(), kBody);
  EXPECT_EQ(got.substr(got.size() - kBody), std::string(kBody, 'y'));
  EXPECT_GT(took, opt.write_timeout);  // the answer did outlast the write time
}

// An answer given before the request's body was read (a refusal of its
// declared size) reaches a client that is still sending that body: the rest
// is read and dropped, and the connection ends without a reset.
TEST_P(ServerTest, AnEarlyAnswerReachesAClientStillSendingItsBody) {
  ServerOptions opt = Options();
  opt.handler = [](Request& req, ResponseWriter& w) -> Task {
    rt::Result<std::string> body = co_await req.ReadBody(1024);
    WriteText(w, body ? 200 : 413, body ? "read" : "too large");
  };
  TestServer ts(pool_, opt);
  SlowReader c(ts.port(), 1 << 16);
  ASSERT_TRUE(c.connected());
  c.LimitSendBuffer(16 << 10);  // the body's send is still under way when the answer comes
  const std::string body(512 << 10, 'x');
  ASSERT_TRUE(c.Send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n"));
  EXPECT_TRUE(c.Send(body)) << "the connection was cut under the body";
  auto [got, err] = c.ReadToEnd();
  EXPECT_EQ(err, 0) << "the connection ended with " << std::strerror(err);
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 413") << got;
  EXPECT_NE(got.find("too large"), std::string::npos) << got;
}

// TLS 1.2 is spoken only with suites that have forward secrecy and
// authenticated encryption; TLS 1.3 as OpenSSL offers it.
TEST_P(ServerTest, TLSOffersOnlyForwardSecretAEADSuites) {
  TempDir ec_dir, rsa_dir;
  rt::Result<TestCert> ec_cert = MakeTestCert(ec_dir.path());
  rt::Result<TestCert> rsa_cert = MakeTestCert(rsa_dir.path(), TestKey::kRSA);
  ASSERT_TRUE(ec_cert && rsa_cert);
  auto serve = [&](const TestCert& cert) {
    ServerOptions opt = Options();
    opt.handler = Hello();
    opt.tls_cert_file = cert.cert_file;
    opt.tls_key_file = cert.key_file;
    return std::make_unique<TestServer>(pool_, opt);
  };
  auto ec_server = serve(*ec_cert);
  auto rsa_server = serve(*rsa_cert);
  ASSERT_FALSE(ec_server->listen_error() || rsa_server->listen_error());
  struct Case {
    bool rsa;
    std::string suite;  // TLS 1.2 cipher list; "" for TLS 1.3
    bool ok;
  };
  const Case cases[] = {
      {true, "AES128-SHA", false},
      {true, "AES256-GCM-SHA384", false},
      {true, "ECDHE-RSA-AES128-SHA", false},
      {true, "DHE-RSA-AES128-GCM-SHA256", false},
      {false, "ECDHE-ECDSA-AES128-SHA", false},
      {false, "ECDHE-ECDSA-AES256-SHA384", false},
      {true, "ECDHE-RSA-AES128-GCM-SHA256", true},
      {true, "ECDHE-RSA-AES256-GCM-SHA384", true},
      {true, "ECDHE-RSA-CHACHA20-POLY1305", true},
      {false, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {false, "ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {true, "", true},
      {false, "", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE((tc.rsa ? "rsa " : "ec ") +
                 (tc.suite.empty() ? std::string("TLS 1.3") : tc.suite));
    auto ctx = TrustingContext(tc.rsa ? *rsa_cert : *ec_cert);
    SSL_CTX* native = ctx->native_handle();
    SSL_CTX_set_security_level(native, 0);  // the client offers old suites too
    if (!tc.suite.empty()) {
      ASSERT_EQ(SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION), 1);
      ASSERT_EQ(SSL_CTX_set_cipher_list(native, tc.suite.c_str()), 1);
    } else {
      ASSERT_EQ(SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION), 1);
    }
    uint16_t port = (tc.rsa ? rsa_server : ec_server)->port();
    RunOn(pool_, [&]() -> asio::awaitable<void> {
      beast::error_code hs;
      auto c = co_await ConnectTls(port, *ctx, &hs);
      EXPECT_EQ(c != nullptr, tc.ok) << hs.message();
      if (!c) co_return;
      EXPECT_FALSE(co_await Send(*c, Get("/")));
      EXPECT_EQ((co_await Read(*c)).res.body(), "hello");
    }());
  }
}

// ---- Random requests ----

uint64_t Fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Builds random requests and what the server must answer to them.
class RandomRequests {
 public:
  explicit RandomRequests(uint64_t seed) : rng_(seed) {}

  struct Built {
    std::string bytes;
    std::string answer;  // the expected body of a well-formed request's answer
    int status = 200;    // an error status ends the connection
  };

  // A well-formed request numbered n. "/read" requests are answered with
  // the body's length and hash and the number of fields after the body
  // (trailers included); "/skip" ones leave the body to the server and get
  // the number of header fields.
  Built WellFormed(int n) {
    const bool read = Chance(0.6);
    const int kind = Pick(0, 2);  // no body, Content-Length, chunked
    std::string fields;
    int count = 1;  // Host
    for (int i = 0, k = Pick(0, 12); i < k; ++i) {
      fields += "X-F" + std::to_string(i) + ": " + Text(FieldSize()) + "\r\n";
      ++count;
    }
    const std::string body = kind == 0 ? std::string() : Text(BodySize(read));
    std::string framed;
    int trailers = 0;
    if (kind == 1) {
      fields += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      ++count;
      framed = body;
    } else if (kind == 2) {
      fields += "Transfer-Encoding: chunked\r\n";
      ++count;
      for (size_t at = 0; at < body.size();) {
        size_t len = std::min<size_t>(body.size() - at, static_cast<size_t>(Pick(1, 20000)));
        framed += ChunkSize(len) + Extensions() + "\r\n" + body.substr(at, len) + "\r\n";
        at += len;
      }
      framed += std::string(static_cast<size_t>(Pick(1, 3)), '0') + Extensions() + "\r\n";
      for (int i = 0, k = Chance(0.3) ? Pick(1, 3) : 0; i < k; ++i, ++trailers) {
        framed +=
            "X-T" + std::to_string(i) + ": " + Text(static_cast<size_t>(Pick(0, 2000))) + "\r\n";
      }
      framed += "\r\n";
    }
    Built b;
    const std::string path = "/" + std::to_string(n) + (read ? "/read" : "/skip");
    b.bytes = std::string(kind == 0 ? "GET " : "POST ") + path + " HTTP/1.1\r\nHost: test\r\n" +
              fields + "\r\n" + framed;
    b.answer = read ? std::to_string(n) + " " + std::to_string(body.size()) + " " +
                          std::to_string(Fnv1a(body)) + " " + std::to_string(count + trailers)
                    : std::to_string(n) + " " + std::to_string(count);
    return b;
  }

  // A request the server must refuse, with the status it answers.
  Built Malformed() {
    Built b;
    switch (Pick(0, 4)) {
      case 0:
        b.bytes = "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5;" +
                  std::string(5000, 'e') + "\r\nhello\r\n0\r\n\r\n";
        b.status = 400;
        break;
      case 1:
        b.bytes = "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n" + Get("/y");
        b.status = 400;
        break;
      case 2:
        b.bytes = "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n";
        b.status = 400;
        break;
      case 3:
        b.bytes = Get("/x", "X-Big: " + std::string(70000, 'b') + "\r\n");
        b.status = 431;
        break;
      default:
        b.bytes = "G\x01T / HTTP/1.1\r\nHost: t\r\n\r\n";
        b.status = 400;
        break;
    }
    return b;
  }

  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }

 private:
  size_t FieldSize() {
    if (Chance(0.7)) return static_cast<size_t>(Pick(0, 40));
    if (Chance(0.4)) return static_cast<size_t>(Pick(4000, 4200));
    return static_cast<size_t>(Pick(0, 20000));
  }
  size_t BodySize(bool read) {
    if (Chance(0.3)) return 0;
    if (Chance(0.7)) return static_cast<size_t>(Pick(1, 3000));
    return static_cast<size_t>(Pick(1, read ? 300000 : 200000));
  }
  // Visible characters with blanks inside, never at the ends.
  std::string Text(size_t n) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) {
      bool inner = i > 0 && i + 1 < n;
      s[i] = inner && Chance(0.05) ? ' ' : static_cast<char>(Pick(0x21, 0x7e));
    }
    return s;
  }
  std::string ChunkSize(size_t len) {
    char hex[20];
    std::snprintf(hex, sizeof(hex), Chance(0.5) ? "%zx" : "%zX", len);
    return std::string(static_cast<size_t>(Chance(0.2) ? Pick(1, 4) : 0), '0') + hex;
  }
  std::string Extensions() {
    std::string out;
    for (int i = 0, k = Chance(0.4) ? Pick(1, 4) : 0; i < k; ++i) {
      std::string name = "e" + std::to_string(Pick(0, 99));
      switch (Pick(0, 2)) {
        case 0:
          out += ";" + name;
          break;
        case 1:
          out += ";" + name + "=" + std::string(static_cast<size_t>(Pick(1, 900)), 'v');
          break;
        default:
          out +=
              ";" + name + "=\"q \\\" " + std::string(static_cast<size_t>(Pick(0, 50)), 'w') + "\"";
          break;
      }
    }
    return out;
  }

  std::mt19937_64 rng_;
};

Handler RandomAnswers() {
  return [](Request& req, ResponseWriter& w) -> Task {
    std::string_view path = req.Path();
    std::string n(path.substr(1, path.find('/', 1) - 1));
    auto fields = [&req] {
      int k = 0;
      req.ForEachHeader([&](std::string_view, std::string_view) { ++k; });
      return std::to_string(k);
    };
    if (path.ends_with("/read")) {
      rt::Result<std::string> body = co_await req.ReadBody(1 << 20);
      if (!body) {
        w.WriteHeader(500);
        w.Write(body.error().Message());
        co_return;
      }
      w.Write(n + " " + std::to_string(body->size()) + " " + std::to_string(Fnv1a(*body)) + " " +
              fields());
      co_return;
    }
    w.Write(n + " " + fields());
  };
}

// Batches of random well-formed requests, pipelined and written in random
// pieces, each batch now and then closed by a malformed request; for a few
// seconds, on connections on strands and on loops. Every well-formed request
// gets its own answer in order; a malformed one gets its error and the
// connection's end.
TEST(ServerRandomTest, PipelinedRandomRequestsAreAllAnswered) {
  uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("BELLWICK_TEST_SEED")) seed = std::strtoull(s, nullptr, 10);
  std::cout << "random requests: seed " << seed << " (BELLWICK_TEST_SEED=" << seed << " repeats it)"
            << std::endl;
  RecordProperty("seed", std::to_string(seed));
  RandomRequests gen(seed);

  rt::IoPool pool(2);
  rt::LoopPool loops(2);
  ServerOptions on_strands;
  on_strands.handler = RandomAnswers();
  ServerOptions on_loops = on_strands;
  on_loops.loops = &loops;
  TestServer a(pool, on_strands), b(pool, on_loops);
  ASSERT_FALSE(a.listen_error() || b.listen_error());

  const auto until = std::chrono::steady_clock::now() + 3s;
  int requests = 0, batches = 0, refused = 0;
  for (int conn = 0; std::chrono::steady_clock::now() < until && batches < 400; ++conn) {
    SCOPED_TRACE("connection " + std::to_string(conn) + ", seed " + std::to_string(seed));
    RunOn(pool, [&]() -> asio::awaitable<void> {
      auto c = co_await Connect(conn % 2 ? b.port() : a.port());
      CO_ASSERT_TRUE(c);
      for (bool open = true; open && std::chrono::steady_clock::now() < until; ++batches) {
        std::vector<RandomRequests::Built> batch;
        for (int i = 0, k = gen.Pick(1, 6); i < k; ++i) batch.push_back(gen.WellFormed(requests++));
        if (gen.Chance(0.1)) {
          batch.push_back(gen.Malformed());
          open = false;
        }
        std::string bytes;
        for (const auto& r : batch) bytes += r.bytes;
        for (size_t at = 0; at < bytes.size();) {
          size_t n = std::min(bytes.size() - at, static_cast<size_t>(gen.Pick(1, 70000)));
          CO_ASSERT_TRUE(!(co_await Send(*c, bytes.substr(at, n))));
          at += n;
        }
        for (const auto& want : batch) {
          Reply r = co_await Read(*c);
          CO_ASSERT_TRUE(!r.ec);
          EXPECT_EQ(r.res.result_int(), want.status);
          if (want.status != 200) {
            ++refused;
            co_await ExpectClosedAfter(*c, r);
            co_return;
          }
          EXPECT_EQ(r.res.body(), want.answer);
          CO_ASSERT_TRUE(r.res.keep_alive());
        }
      }
    }());
    if (::testing::Test::HasFailure()) break;
  }
  std::cout << "random requests: " << requests << " requests in " << batches << " batches, "
            << refused << " malformed" << std::endl;
}

}  // namespace
}  // namespace bellwick::net
