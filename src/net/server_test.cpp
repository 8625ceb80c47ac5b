#include "net/server.h"

#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/ssl.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "net/internal/test_support.h"
#include "net/test_cert.h"
#include "net/websocket.h"
#include "rt/chan.h"
#include "rt/loop_pool.h"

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
    EXPECT_FALSE(co_await Send(*c, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nabcde"));
    Reply a = co_await Read(*c);
    EXPECT_EQ(a.res.body(), "abcde");
    EXPECT_FALSE(co_await Send(*c, "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
    Reply b = co_await Read(*c);
    EXPECT_EQ(b.res.body(), "abcde");
    EXPECT_FALSE(co_await Send(*c, "POST /skip HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nwxyz"));
    Reply d = co_await Read(*c);
    EXPECT_EQ(d.res.body(), "ignored");
    EXPECT_TRUE(d.res.keep_alive());
    EXPECT_FALSE(co_await Send(*c, "POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nwxyz"));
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
    EXPECT_FALSE(co_await Send(*c, "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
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
    EXPECT_FALSE(co_await Send(*c, Get("/")));
    Reply r = co_await Read(*c);
    CO_ASSERT_TRUE(!r.ec);
    auto start = std::chrono::steady_clock::now();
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

  auto shutdown = std::async(std::launch::async, [&] { return ts.server().Shutdown(rt::DeadlineAfter(20s)); });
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
  RunOn(pool_, [&]() -> asio::awaitable<void> { EXPECT_EQ((co_await Read(*c)).res.body(), "done"); }());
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

TEST(ServerLoopsTest, ConnectionsAreSpreadOverTheLoopsInTurnAndStayOnTheirLoop) {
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
    EXPECT_EQ(where, (std::vector<std::string>{"0", "1", "0", "1"}));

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
    rt::Spawn(pool.Executor(),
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
    co_await s.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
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

}  // namespace
}  // namespace bellwick::net
