#include "net/websocket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>
#include <thread>

#include "net/internal/test_frames.h"
#include "net/internal/test_support.h"
#include "net/test_cert.h"
#include "rt/chan.h"
#include "rt/loop_pool.h"

namespace bellwick::net {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;

// The server side of each test: upgrade with `up`, then run `session`.
using Session = std::function<asio::awaitable<void>(WebSocketPtr)>;

Handler Endpoint(UpgradeOptions up, Session session) {
  return [up, session](Request& req, ResponseWriter& w) -> Task {
    rt::Result<WebSocketPtr> ws = co_await Upgrade(req, w, up);
    if (!ws) co_return;
    co_await session(*ws);
  };
}

asio::awaitable<void> Echo(WebSocketPtr ws) {
  for (;;) {
    rt::Result<Message> m = co_await ws->ReadMessage();
    if (!m) co_return;
    if (co_await ws->WriteMessage(m->type, m->data, 5s)) co_return;
  }
}

// A server that hands each message it reads to `got`.
ServerOptions Collecting(rt::ChanPtr<std::string> got) {
  ServerOptions opt;
  opt.handler = Endpoint(UpgradeOptions{}, [got](WebSocketPtr ws) -> asio::awaitable<void> {
    for (;;) {
      rt::Result<Message> m = co_await ws->ReadMessage(kDeadline);
      if (!m) co_return;
      got->TrySend(std::move(m->data));
    }
  });
  return opt;
}

class WebSocketTest : public ::testing::Test {
 protected:
  std::string URL(const TestServer& ts, std::string_view scheme = "ws") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(ts.port()) + "/ws";
  }
  rt::IoPool pool_{2};
};

TEST_F(WebSocketTest, EchoRoundTripWithSubprotocolOfferedButNotRequired) {
  UpgradeOptions up;
  up.subprotocols = {"bellwick.v2.pb"};
  ServerOptions opt;
  opt.handler = Endpoint(up, Echo);
  TestServer ts(pool_, opt);
  struct Case {
    std::vector<std::string> asked;
    std::string agreed;
  };
  const Case cases[] = {
      {{"bellwick.v2.pb"}, "bellwick.v2.pb"},
      {{"other", "bellwick.v2.pb"}, "bellwick.v2.pb"},
      {{}, ""},
  };
  for (const Case& tc : cases) {
    RunOn(pool_, [&]() -> asio::awaitable<void> {
      DialOptions d;
      d.url = URL(ts);
      d.subprotocols = tc.asked;
      int status = 0;
      d.response_status = &status;
      auto ws = co_await Dial(d);
      CO_ASSERT_TRUE(ws);
      EXPECT_EQ(status, 101);
      EXPECT_EQ((*ws)->Subprotocol(), tc.agreed);
      std::string big(200000, 'x');
      EXPECT_FALSE(co_await (*ws)->WriteBinary(big, 5s));
      EXPECT_FALSE(co_await (*ws)->WriteText("hi", 5s));
      auto a = co_await (*ws)->ReadMessage(5s);
      auto b = co_await (*ws)->ReadMessage(5s);
      CO_ASSERT_TRUE(a && b);
      EXPECT_EQ(a->type, MessageType::kBinary);
      EXPECT_EQ(a->data, big);
      EXPECT_EQ(b->type, MessageType::kText);
      EXPECT_EQ(b->data, "hi");
      EXPECT_FALSE(co_await (*ws)->Close(1000, "done", 5s));
    }());
  }
}

TEST_F(WebSocketTest, MessageOverTheReadLimitClosesWith1009) {
  std::promise<rt::Error> server_read;
  UpgradeOptions up;
  ServerOptions opt;
  opt.handler = Endpoint(up, [&](WebSocketPtr ws) -> asio::awaitable<void> {
    ws->SetReadLimit(16);
    auto ok = co_await ws->ReadMessage();
    if (!ok || ok->data != std::string(16, 'a')) {
      server_read.set_value(rt::NewError("first message lost"));
      co_return;
    }
    auto m = co_await ws->ReadMessage();
    server_read.set_value(m ? rt::Error() : m.error());
  });
  TestServer ts(pool_, opt);
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    DialOptions d;
    d.url = URL(ts);
    auto ws = co_await Dial(d);
    CO_ASSERT_TRUE(ws);
    EXPECT_FALSE(co_await (*ws)->WriteBinary(std::string(16, 'a'), 5s));
    EXPECT_FALSE(co_await (*ws)->WriteBinary(std::string(17, 'b'), 5s));
    auto m = co_await (*ws)->ReadMessage(5s);
    CO_ASSERT_TRUE(!m);
    EXPECT_TRUE(rt::Is(m.error(), ErrWebSocketClosed)) << m.error().Message();
    auto st = (*ws)->PeerCloseStatus();
    CO_ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 1009);
  }());
  auto f = server_read.get_future();
  ASSERT_EQ(f.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(rt::Is(f.get(), ErrReadLimit));
}

TEST_F(WebSocketTest, RefusedHandshakesAreAnsweredAndReported) {
  UpgradeOptions up;
  up.check_origin = [](const Request& r) { return r.Header("Origin").empty(); };
  ServerOptions opt;
  opt.handler = Endpoint(up, Echo);
  TestServer ts(pool_, opt);
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    DialOptions d;
    d.url = URL(ts);
    d.headers = {{"Origin", "https://evil.example"}};
    int status = 0;
    d.response_status = &status;
    auto ws = co_await Dial(d);
    CO_ASSERT_TRUE(!ws);
    EXPECT_TRUE(rt::Is(ws.error(), ErrBadHandshake)) << ws.error().Message();
    EXPECT_EQ(status, 403);
  }());
  // Plain HTTP requests to a WebSocket endpoint.
  struct Case {
    std::string request;
    int status;
  };
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const Case cases[] = {
      {Get("/ws"), 400},
      {Get("/ws", "Connection: Upgrade\r\nUpgrade: websocket\r\n" + key), 426},
      {Get("/ws", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"),
       400},
      {"POST /ws HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\n" +
           key + "\r\n",
       405},
  };
  for (const Case& tc : cases) {
    RunOn(pool_, [&]() -> asio::awaitable<void> {
      auto c = co_await Connect(ts.port());
      CO_ASSERT_TRUE(c);
      EXPECT_FALSE(co_await Send(*c, tc.request));
      Reply r = co_await Read(*c);
      CO_ASSERT_TRUE(!r.ec);
      EXPECT_EQ(r.res.result_int(), tc.status) << tc.request;
    }());
  }
}

TEST_F(WebSocketTest, PingsArePongedAndControlFramesReported) {
  auto pongs = rt::MakeChan<std::string>(4);
  std::promise<CloseStatus> client_saw;
  UpgradeOptions up;
  ServerOptions opt;
  opt.handler = Endpoint(up, [pongs](WebSocketPtr ws) -> asio::awaitable<void> {
    ws->SetControlCallback([pongs](ControlKind kind, std::string_view payload) {
      if (kind == ControlKind::kPong) pongs->TrySend(std::string(payload));
    });
    // Control frames are seen while a read is waiting.
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex, [ws]() -> asio::awaitable<void> { (void)co_await ws->ReadMessage(); }, asio::detached);
    EXPECT_FALSE(co_await ws->Ping("p1", 5s));
    auto pong = co_await pongs->Recv(10s);
    EXPECT_TRUE(pong.ok());
    if (pong.ok()) {
      EXPECT_EQ(*pong.item, "p1");
    }
    EXPECT_FALSE(co_await ws->Close(4401, "unauthorized", 5s));
  });
  TestServer ts(pool_, opt);
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    DialOptions d;
    d.url = URL(ts);
    auto ws = co_await Dial(d);
    CO_ASSERT_TRUE(ws);
    auto pings = std::make_shared<std::atomic<int>>(0);
    (*ws)->SetControlCallback([pings](ControlKind kind, std::string_view) {
      if (kind == ControlKind::kPing) pings->fetch_add(1);
    });
    auto m = co_await (*ws)->ReadMessage(10s);  // answers the ping, then sees the close
    CO_ASSERT_TRUE(!m);
    EXPECT_TRUE(rt::Is(m.error(), ErrWebSocketClosed));
    EXPECT_EQ(pings->load(), 1);
    auto st = (*ws)->PeerCloseStatus();
    CO_ASSERT_TRUE(st.has_value());
    client_saw.set_value(*st);
  }());
  auto saw = client_saw.get_future();
  ASSERT_EQ(saw.wait_for(kDeadline), std::future_status::ready);
  CloseStatus st = saw.get();
  EXPECT_EQ(st.code, 4401);
  EXPECT_EQ(st.reason, "unauthorized");
}

TEST_F(WebSocketTest, ReadAndWriteTimeLimitsBreakTheConnection) {
  auto stop = rt::MakeChan<int>(2);
  UpgradeOptions up;
  ServerOptions opt;
  // The server neither reads nor writes until told to stop.
  opt.handler =
      Endpoint(up, [stop](WebSocketPtr ws) -> asio::awaitable<void> { co_await stop->Recv(20s); });
  TestServer ts(pool_, opt);
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    DialOptions d;
    d.url = URL(ts);
    auto ws = co_await Dial(d);
    CO_ASSERT_TRUE(ws);
    auto start = std::chrono::steady_clock::now();
    auto m = co_await (*ws)->ReadMessage(100ms);
    CO_ASSERT_TRUE(!m);
    EXPECT_TRUE(rt::Is(m.error(), ErrTimeout)) << m.error().Message();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
    // Broken now: further writes fail at once.
    EXPECT_TRUE(co_await (*ws)->WriteText("x", 1s));

    auto ws2 = co_await Dial(d);
    CO_ASSERT_TRUE(ws2);
    // Writes into a peer that never reads fill the socket buffers, then one
    // passes its limit.
    std::string chunk(1 << 20, 'z');
    rt::Error err;
    for (int i = 0; i < 256 && !err; ++i) err = co_await (*ws2)->WriteBinary(chunk, 200ms);
    EXPECT_TRUE(rt::Is(err, ErrTimeout)) << err.Message();
  }());
  stop->TrySend(1);
  stop->TrySend(1);
}

// Each operation has its own limit: round trips that each finish within a
// short limit keep the connection for longer than that limit, and a short
// limit after a long one that ended still fires on time.
TEST_F(WebSocketTest, TimeLimitsCountPerOperation) {
  ServerOptions opt;
  opt.handler = Endpoint(UpgradeOptions{}, Echo);
  TestServer ts(pool_, opt);
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    DialOptions d;
    d.url = URL(ts);
    auto ws = co_await Dial(d);
    CO_ASSERT_TRUE(ws);
    const auto until = std::chrono::steady_clock::now() + 400ms;
    int trips = 0;
    while (std::chrono::steady_clock::now() < until) {
      CO_ASSERT_TRUE(!co_await (*ws)->WriteText("ping", 150ms));
      auto m = co_await (*ws)->ReadMessage(150ms);
      CO_ASSERT_TRUE(m);
      EXPECT_EQ(m->data, "ping");
      ++trips;
    }
    EXPECT_GT(trips, 1);

    // A read under a long limit answered at once, then one under a short
    // limit that nobody answers.
    CO_ASSERT_TRUE(!co_await (*ws)->WriteText("again", 1s));
    CO_ASSERT_TRUE(co_await (*ws)->ReadMessage(30s));
    const auto start = std::chrono::steady_clock::now();
    auto none = co_await (*ws)->ReadMessage(100ms);
    CO_ASSERT_TRUE(!none);
    EXPECT_TRUE(rt::Is(none.error(), ErrTimeout)) << none.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }());
}

// A peer that keeps taking bytes of a large message, slowly: with write
// progress on, the write outlives its time-out and the message arrives;
// with it off, the whole write must fit in the time-out and fails. A peer
// that stops taking bytes fails the write either way.
TEST_F(WebSocketTest, WriteProgressKeepsAWriteTheSlowPeerKeepsReading) {
  // Well past what the socket buffers hold (the kernel wakes a writer only
  // once half its send buffer, up to 2 MiB, is free: the time-out must
  // cover that at the reader's pace).
  constexpr size_t kMessage = 24 << 20;
  struct Case {
    bool progress;
    bool reads;  // the peer reads (slowly) or not at all
    bool ok;
  };
  for (const Case& c :
       {Case{true, true, true}, Case{false, true, false}, Case{true, false, false}}) {
    SCOPED_TRACE(std::string(c.progress ? "progress" : "whole write") +
                 (c.reads ? ", slow reader" : ", stalled"));
    auto result = rt::MakeChan<rt::Error>(1);
    ServerOptions opt;
    opt.handler =
        Endpoint(UpgradeOptions{}, [&c, result](WebSocketPtr ws) -> asio::awaitable<void> {
          ws->SetWriteProgress(c.progress);
          const std::string big(kMessage, 'p');
          (void)result->TrySend(co_await ws->WriteBinary(big, 1s));
        });
    TestServer ts(pool_, opt);

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const int rcvbuf = 256 << 10;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ts.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string hello =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(hello.size()));
    // The slow reader: 64 KiB every 10 ms (a pause far below the time-out)
    // until the message and its header are in, or the server cuts.
    std::atomic<size_t> got{0};
    std::thread reader([&] {
      std::vector<char> buf(64 << 10);
      while (c.reads && got < kMessage) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        std::this_thread::sleep_for(10ms);
      }
    });
    auto r = result->RecvBlocking(30s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(!*r.item, c.ok) << r.item->Message();
    if (!c.ok) {
      EXPECT_TRUE(rt::Is(*r.item, ErrTimeout)) << r.item->Message();
    }
    if (!c.reads) ::shutdown(fd, SHUT_RDWR);
    reader.join();
    if (c.ok) {
      EXPECT_GE(got.load(), kMessage);
    }
    ::close(fd);
  }
}

TEST_F(WebSocketTest, ConcurrentWritersAreSerialised) {
  UpgradeOptions up;
  ServerOptions opt;
  opt.handler = Endpoint(up, Echo);
  TestServer ts(pool_, opt);
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    DialOptions d;
    d.url = URL(ts);
    auto ws = co_await Dial(d);
    CO_ASSERT_TRUE(ws);
    WebSocketPtr sock = *ws;
    constexpr int kWriters = 8, kEach = 20;
    auto done = rt::MakeChan<int>(kWriters);
    auto ex = co_await asio::this_coro::executor;
    for (int w = 0; w < kWriters; ++w) {
      asio::co_spawn(
          ex,
          [sock, done, w]() -> asio::awaitable<void> {
            for (int i = 0; i < kEach; ++i) {
              std::string msg = std::to_string(w) + ":" + std::string(1000 + i, 'a' + w);
              if (co_await sock->WriteBinary(msg, 5s)) break;
            }
            done->TrySend(w);
          },
          asio::detached);
    }
    std::map<int, int> per_writer;
    for (int i = 0; i < kWriters * kEach; ++i) {
      auto m = co_await sock->ReadMessage(10s);
      CO_ASSERT_TRUE(m);
      int w = std::stoi(m->data.substr(0, m->data.find(':')));
      std::string body = m->data.substr(m->data.find(':') + 1);
      EXPECT_EQ(body, std::string(1000 + per_writer[w], 'a' + w));  // whole and in order
      ++per_writer[w];
    }
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(per_writer[w], kEach);
  }());
}

// Messages larger than the socket takes at once, written while the peer does
// not read yet, arrive whole and in order both ways (client to echo and back),
// with a small message between them.
TEST_F(WebSocketTest, MessagesLargerThanTheSocketTakesArriveWholeAndInOrder) {
  ServerOptions opt;
  opt.handler = Endpoint(UpgradeOptions{}, Echo);
  TestServer ts(pool_, opt);
  auto message = [](int i) {
    if (i % 3 == 2) return std::string("small ") + std::to_string(i);
    std::string m((1 << 20) + i, '\0');
    for (size_t j = 0; j < m.size(); ++j) m[j] = static_cast<char>((i * 7 + j) % 251);
    return m;
  };
  constexpr int kMessages = 9;
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    DialOptions d;
    d.url = URL(ts);
    auto ws = co_await Dial(d);
    CO_ASSERT_TRUE(ws);
    WebSocketPtr sock = *ws;
    auto written = rt::MakeChan<int>(1);
    const auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [sock, written, message]() -> asio::awaitable<void> {
          int n = 0;
          for (; n < kMessages; ++n) {
            if (co_await sock->WriteBinary(message(n), 10s)) break;
          }
          written->TrySend(n);
        },
        asio::detached);
    asio::steady_timer pause(ex, 200ms);
    co_await pause.async_wait(asio::use_awaitable);  // both sides' buffers fill meanwhile
    for (int i = 0; i < kMessages; ++i) {
      auto m = co_await sock->ReadMessage(10s);
      CO_ASSERT_TRUE(m);
      EXPECT_TRUE(m->data == message(i))
          << "message " << i << " came back altered (" << m->data.size() << " bytes)";
    }
    auto n = co_await written->Recv();
    EXPECT_EQ(n.ok() ? *n.item : -1, kMessages);
  }());
}

// ---- Raw clients: frames written by hand (internal::MaskedFrame) ----

// Upgrades a raw connection on "/ws"; the 101 answer has been read.
asio::awaitable<std::unique_ptr<Client>> RawUpgrade(uint16_t port) {
  auto c = co_await Connect(port);
  if (!c) co_return nullptr;
  if (co_await Send(*c,
                    Get("/ws",
                        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"))) {
    co_return nullptr;
  }
  Reply r = co_await Read(*c, true);
  if (r.ec || r.res.result_int() != 101) co_return nullptr;
  co_return c;
}

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed) * 7 + i / 997) % 251);
  return s;
}

// The buffer of a long message grows in steps with what arrives; whatever
// the sizes, the fragments, the pings between them and the way the bytes are
// cut into writes, each message arrives whole.
TEST_F(WebSocketTest, MessagesArriveWholeWhateverTheirSizeAndFragments) {
  auto got = rt::MakeChan<std::string>(64);
  TestServer ts(pool_, Collecting(got));
  struct Case {
    const char* name;
    std::vector<size_t> fragments;  // payload sizes of the frames of one message
    size_t writeSize;               // bytes per socket write (0: all at once)
  };
  const std::vector<Case> cases = {
      {"empty", {0}, 0},
      {"one byte", {1}, 0},
      {"first read exactly", {512}, 0},
      {"one past the first read", {513}, 1},
      {"a few KiB in small writes", {4097}, 100},
      {"64 KiB and change", {65543}, 0},
      {"a MiB and change in odd writes", {(1u << 20) + 3}, 7001},
      {"five MiB", {(5u << 20) + 1}, 0},
      {"fragments", {600, 0, 5000}, 333},
      {"fragments around a MiB", {100000, 3, 1u << 20}, 0},
  };
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    auto c = co_await RawUpgrade(ts.port());
    CO_ASSERT_TRUE(c);
    int seed = 0;
    for (const Case& tc : cases) {
      std::string want;
      std::string wire;
      for (size_t i = 0; i < tc.fragments.size(); ++i) {
        std::string part = Pattern(tc.fragments[i], ++seed);
        want += part;
        wire += internal::MaskedFrame(i == 0 ? 0x2 : 0x0, part, i + 1 == tc.fragments.size());
        if (i + 1 < tc.fragments.size())
          wire += internal::MaskedFrame(0x9, "between");  // a ping inside the message
      }
      const size_t step = tc.writeSize ? tc.writeSize : wire.size();
      for (size_t at = 0; at < wire.size(); at += step) {
        CO_ASSERT_TRUE(!co_await Send(*c, wire.substr(at, step)));
      }
      auto m = co_await got->Recv(kDeadline);
      CO_ASSERT_TRUE(m.ok());
      EXPECT_EQ(m.item->size(), want.size()) << tc.name;
      EXPECT_TRUE(*m.item == want) << tc.name << ": message altered";
    }
  }());
}

// Text that is not UTF-8 fails the connection with close 1007 and reaches
// no reader, however its fragments fall; a character cut before an empty
// last fragment too.
TEST_F(WebSocketTest, TextThatIsNotUTF8FailsWith1007) {
  auto got = rt::MakeChan<std::string>(16);
  TestServer ts(pool_, Collecting(got));
  struct Case {
    const char* name;
    std::vector<std::string> fragments;
  };
  const std::vector<Case> cases = {
      {"an overlong form", {"bad \xc0\xaf"}},
      {"across fragments", {"ok \xce", "A"}},
      {"cut before an empty last fragment", {"cut \xe2\x82", ""}},
      {"cut at the end", {"cut \xf0\x9f\x98"}},
  };
  for (const Case& tc : cases) {
    RunOn(pool_, [&]() -> asio::awaitable<void> {
      auto c = co_await RawUpgrade(ts.port());
      CO_ASSERT_TRUE(c);
      std::string wire;
      for (size_t i = 0; i < tc.fragments.size(); ++i) {
        wire += internal::MaskedFrame(i == 0 ? 0x1 : 0x0, tc.fragments[i],
                                      i + 1 == tc.fragments.size());
      }
      // A valid message after it must not be read either.
      wire += internal::MaskedFrame(0x1, "after");
      CO_ASSERT_TRUE(!co_await Send(*c, wire));
      beast::error_code end;
      while (!end) {
        const size_t n = co_await c->stream.async_read_some(
            c->buf.prepare(4096), asio::redirect_error(asio::use_awaitable, end));
        c->buf.commit(n);
      }
      const std::string answer = beast::buffers_to_string(c->buf.data());
      CO_ASSERT_TRUE(answer.size() >= 4);
      EXPECT_EQ(answer.substr(0, 4), std::string("\x88\x02\x03\xef", 4)) << tc.name;  // close 1007
    }());
    EXPECT_FALSE(got->TryRecv().has_value()) << tc.name << ": a message was delivered";
  }
}

// CloseNow writes the close frame and cuts the connection at once, even
// when the peer never reads and never answers.
TEST_F(WebSocketTest, CloseNowSendsTheCloseFrameAndCutsWithoutWaiting) {
  auto closed = std::make_shared<std::promise<rt::Error>>();
  ServerOptions opt;
  opt.handler = Endpoint(UpgradeOptions{}, [closed](WebSocketPtr ws) -> asio::awaitable<void> {
    closed->set_value(co_await ws->CloseNow(4401, "unauthorized", std::chrono::hours(1)));
    // Nothing goes out after it.
    EXPECT_TRUE(rt::Is(co_await ws->WriteText("late", 5s), ErrWebSocketClosed));
  });
  TestServer ts(pool_, opt);
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    auto c = co_await RawUpgrade(ts.port());
    CO_ASSERT_TRUE(c);
    // The close frame is all that arrives, then the end of the stream.
    c->stream.expires_after(kDeadline);
    beast::error_code end;
    while (!end) {
      const size_t n = co_await c->stream.async_read_some(
          c->buf.prepare(4096), asio::redirect_error(asio::use_awaitable, end));
      c->buf.commit(n);
    }
    EXPECT_TRUE(end == asio::error::eof || end == asio::error::connection_reset) << end.message();
    EXPECT_EQ(beast::buffers_to_string(c->buf.data()),
              std::string("\x88\x0e\x11\x31unauthorized", 16));
  }());
  auto done = closed->get_future();
  ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(done.get());
}

// A client dialled on an event loop stays on that loop (no strand of its
// own), and calls from another pool's threads still go through it one at a
// time: concurrent writers there and a reader on the loop see every message
// whole and in order.
TEST_F(WebSocketTest, ClientDialledOnAnEventLoopServesCallsFromOtherThreads) {
  ServerOptions opt;
  opt.handler = Endpoint(UpgradeOptions{}, Echo);
  TestServer ts(pool_, opt);
  rt::LoopPool loop(1);
  auto session = [&]() -> asio::awaitable<bool> {
    DialOptions d;
    d.url = URL(ts);
    auto ws = co_await Dial(d);
    if (!ws) co_return false;
    WebSocketPtr sock = *ws;
    constexpr int kWriters = 4, kEach = 50;
    auto done = rt::MakeChan<int>(kWriters);
    for (int w = 0; w < kWriters; ++w) {
      asio::co_spawn(
          pool_.Executor(),
          [sock, done, w]() -> asio::awaitable<void> {
            for (int i = 0; i < kEach; ++i) {
              if (co_await sock->WriteBinary(
                      std::to_string(w) + ":" + std::string(100 + i, 'a' + w), 5s))
                break;
            }
            done->TrySend(w);
          },
          asio::detached);
    }
    std::map<int, int> perWriter;
    bool whole = true;
    for (int i = 0; i < kWriters * kEach; ++i) {
      auto m = co_await sock->ReadMessage(10s);
      if (!m) co_return false;
      const int w = std::stoi(m->data.substr(0, m->data.find(':')));
      whole = whole &&
              m->data.substr(m->data.find(':') + 1) == std::string(100 + perWriter[w], 'a' + w);
      ++perWriter[w];
    }
    for (int w = 0; w < kWriters; ++w) (void)co_await done->Recv();
    co_return whole;
  };
  auto f = asio::co_spawn(loop.At(0), session(), asio::use_future);  // `session` outlives the wait
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(f.get()) << "a message was lost, cut or out of order";
  loop.Stop();
  loop.Join();
}

// The options of the client's socket whose peer is 127.0.0.1:`port`, found
// among this process's descriptors: {SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL}.
std::optional<std::array<int, 3>> ClientSocketKeepAlive(uint16_t port) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) continue;
    std::array<int, 3> v{};
    socklen_t n = sizeof(int);
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v[0], &n);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &v[1], &n);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &v[2], &n);
    return v;
  }
  return std::nullopt;
}

TEST_F(WebSocketTest, DialTurnsOnTcpKeepAliveWhenAsked) {
  ServerOptions opt;
  opt.handler = Endpoint(UpgradeOptions{}, Echo);
  TestServer ts(pool_, opt);
  struct Case {
    std::chrono::seconds idle, interval;
    std::array<int, 2> want;  // idle, interval; keep-alive on when idle > 0
  };
  for (const Case& tc : {Case{15s, 15s, {15, 15}}, Case{20s, 0s, {20, 20}}, Case{0s, 0s, {0, 0}}}) {
    RunOn(pool_, [&]() -> asio::awaitable<void> {
      DialOptions d;
      d.url = URL(ts);
      d.keepalive_idle = tc.idle;
      d.keepalive_interval = tc.interval;
      auto ws = co_await Dial(d);
      CO_ASSERT_TRUE(ws);
      std::optional<std::array<int, 3>> got = ClientSocketKeepAlive(ts.port());
      CO_ASSERT_TRUE(got.has_value());
      EXPECT_EQ((*got)[0] != 0, tc.idle.count() > 0);
      if (tc.idle.count() > 0) {
        EXPECT_EQ((*got)[1], tc.want[0]);
        EXPECT_EQ((*got)[2], tc.want[1]);
      }
      EXPECT_FALSE(co_await (*ws)->Close(1000, "done", 5s));
    }());
  }
}

TEST_F(WebSocketTest, DialFromALocalAddressConnectsFromIt) {
  auto seen = rt::MakeChan<std::string>(4);
  ServerOptions opt;
  opt.handler = [seen](Request& req, ResponseWriter& w) -> Task {
    (void)seen->TrySend(std::string(req.RemoteAddr()));
    rt::Result<WebSocketPtr> ws = co_await Upgrade(req, w, UpgradeOptions{});
    if (ws) co_await Echo(*ws);
  };
  TestServer ts(pool_, opt);
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    DialOptions d;
    d.url = URL(ts);
    d.local_address = "127.0.0.3";
    auto ws = co_await Dial(d);
    CO_ASSERT_TRUE(ws);
    d.local_address = "not an address";
    EXPECT_FALSE(co_await Dial(d));
    EXPECT_FALSE(co_await (*ws)->Close(1000, "done", 5s));
  }());
  rt::RecvResult<std::string> from = seen->RecvBlocking(kDeadline);
  ASSERT_TRUE(from.ok());
  EXPECT_EQ(from.item->rfind("127.0.0.3:", 0), 0u) << *from.item;
}

// A socket listening on 127.0.0.1 (its port in `port`) that accepts only
// when the test does: a client's TCP connection completes in its backlog.
// -1 when it could not be made.
int ListenOnLoopback(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

TEST_F(WebSocketTest, TheEndOfTheDialContextAbandonsTheHandshake) {
  // A listener that never accepts: the TCP connection completes in the
  // backlog and the handshake request is never answered.
  uint16_t port = 0;
  const int fd = ListenOnLoopback(port);
  ASSERT_GE(fd, 0);
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
  for (bool endedBefore : {false, true}) {
    rt::ContextPtr ctx = rt::WithCancel(nullptr);
    if (endedBefore) ctx->Cancel();
    std::thread canceller([ctx] {
      std::this_thread::sleep_for(100ms);  // let the dial reach its handshake
      ctx->Cancel();
    });
    auto t0 = std::chrono::steady_clock::now();
    RunOn(pool_, [&]() -> asio::awaitable<void> {
      DialOptions d;
      d.url = url;
      d.timeout = 30s;
      d.ctx = ctx;
      auto ws = co_await Dial(d);
      CO_ASSERT_TRUE(!ws);
      EXPECT_TRUE(rt::Is(ws.error(), rt::ErrCanceled)) << ws.error().Message();
    }());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    canceller.join();
  }
  ::close(fd);
}

// A server whose handshake answer carries a 70 KB header value (more than
// Beast's field storage holds): the dial fails at once with the header
// limit's error rather than throwing inside the handshake.
TEST_F(WebSocketTest, AHandshakeAnswerWithAFieldOver64KiBFailsTheDialAtOnce) {
  uint16_t port = 0;
  const int fd = ListenOnLoopback(port);
  ASSERT_GE(fd, 0);
  std::thread server([fd] {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    (void)::recv(c, buf, sizeof buf, 0);  // the handshake request
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "X-Wide: " +
        std::string(70000, 'w') + "\r\n\r\n";
    (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  });
  auto t0 = std::chrono::steady_clock::now();
  auto done = std::make_shared<std::promise<std::string>>();
  std::future<std::string> got = done->get_future();
  asio::co_spawn(
      pool_.Executor(),
      [](std::string url, std::shared_ptr<std::promise<std::string>> out) -> asio::awaitable<void> {
        DialOptions d;
        d.url = url;
        d.timeout = 30s;
        auto ws = co_await Dial(d);
        out->set_value(ws ? std::string("dialled") : ws.error().Message());
      }("ws://127.0.0.1:" + std::to_string(port) + "/ws", done),
      asio::detached);
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready) << "the dial never ended";
  const std::string err = got.get();
  EXPECT_NE(err.find("header limit"), std::string::npos) << err;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  server.join();
  ::close(fd);
}

TEST_F(WebSocketTest, SecureWebSocketOverTLS) {
  TempDir dir;
  rt::Result<TestCert> cert = MakeTestCert(dir.path());
  ASSERT_TRUE(cert);
  UpgradeOptions up;
  up.subprotocols = {"bellwick.v2.pb"};
  ServerOptions opt;
  opt.handler = Endpoint(up, [](WebSocketPtr ws) -> asio::awaitable<void> {
    EXPECT_TRUE(ws->IsTLS());
    co_await Echo(ws);
  });
  opt.tls_cert_file = cert->cert_file;
  opt.tls_key_file = cert->key_file;
  TestServer ts(pool_, opt);
  ASSERT_FALSE(ts.listen_error());
  RunOn(pool_, [&]() -> asio::awaitable<void> {
    DialOptions d;
    d.url = URL(ts, "wss");
    d.subprotocols = {"bellwick.v2.pb"};
    // Not trusted: refused.
    auto refused = co_await Dial(d);
    EXPECT_FALSE(refused);
    d.ca_pem = cert->cert_pem;
    auto ws = co_await Dial(d);
    CO_ASSERT_TRUE(ws);
    EXPECT_TRUE((*ws)->IsTLS());
    EXPECT_EQ((*ws)->Subprotocol(), "bellwick.v2.pb");
    EXPECT_FALSE(co_await (*ws)->WriteBinary("secret", 5s));
    auto m = co_await (*ws)->ReadMessage(5s);
    CO_ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "secret");
    EXPECT_FALSE(co_await (*ws)->Close(1000, "", 5s));
  }());
}

// ---- WriteMessages ----

// Which end of a connected pair writes the batches, over which transport.
struct Role {
  const char* name;
  bool tls;
  bool server_writes;
};
const Role kRoles[] = {{"server", false, true},
                       {"client", false, false},
                       {"tls server", true, true},
                       {"tls client", true, false}};

// A connected pair for the batch tests: the server hands its side out and
// keeps it until the fixture ends.
class BatchTest : public WebSocketTest {
 protected:
  void SetUp() override {
    cert_ = MakeTestCert(dir_.path());
    ASSERT_TRUE(cert_);
    for (bool tls : {false, true}) {
      ServerOptions opt;
      opt.handler = Endpoint(UpgradeOptions{}, [this](WebSocketPtr ws) -> asio::awaitable<void> {
        accepted_->TrySend(ws);
        (void)co_await stop_->Recv(30s);
      });
      if (tls) {
        opt.tls_cert_file = cert_->cert_file;
        opt.tls_key_file = cert_->key_file;
      }
      (tls ? wss_ : ws_) = std::make_unique<TestServer>(pool_, opt);
    }
  }
  void TearDown() override {
    for (int i = 0; i < 16; ++i) stop_->TrySend(1);
    wss_.reset();
    ws_.reset();
  }

  // {client, server}, or nulls after a failure.
  asio::awaitable<std::pair<WebSocketPtr, WebSocketPtr>> Pair(bool tls) {
    DialOptions d;
    d.url = URL(tls ? *wss_ : *ws_, tls ? "wss" : "ws");
    d.ca_pem = cert_->cert_pem;
    auto client = co_await Dial(d);
    EXPECT_TRUE(client) << client.error().Message();
    if (!client) co_return std::pair<WebSocketPtr, WebSocketPtr>{};
    auto server = co_await accepted_->Recv(5s);
    EXPECT_TRUE(server.ok());
    if (!server.ok()) co_return std::pair<WebSocketPtr, WebSocketPtr>{};
    co_return std::pair<WebSocketPtr, WebSocketPtr>{*client, *server.item};
  }

  struct Ends {
    WebSocketPtr writer, reader;
  };
  // A connected pair seen from the role's writing end; nulls after a failure.
  asio::awaitable<Ends> Connect(const Role& role) {
    auto [client, server] = co_await Pair(role.tls);
    if (!client || !server) co_return Ends{};
    co_return role.server_writes ? Ends{server, client} : Ends{client, server};
  }

  TempDir dir_;
  rt::Result<TestCert> cert_ = rt::NewError("no certificate yet");
  rt::ChanPtr<WebSocketPtr> accepted_ = rt::MakeChan<WebSocketPtr>(16);
  rt::ChanPtr<int> stop_ = rt::MakeChan<int>(16);
  std::unique_ptr<TestServer> ws_, wss_;
};

// Message `n` of a test batch: its number, then bytes that depend on it.
std::string Payload(int n, size_t size) {
  std::string s = std::to_string(n) + ":";
  while (s.size() < size) s.push_back(static_cast<char>('a' + (s.size() * 7 + n) % 26));
  return s;
}

TEST_F(BatchTest, BatchArrivesAsSeparateMessagesInOrder) {
  // Every length form (7-bit, 16-bit, 64-bit), its edges, an empty message,
  // and payloads on both sides of the size up to which the server copies.
  const size_t sizes[] = {0, 1, 125, 126, 127, 4000, 16383, 16384, 65535, 65536, 300000};
  for (const Role& role : kRoles) {
    SCOPED_TRACE(role.name);
    RunOn(pool_, [&]() -> asio::awaitable<void> {
      auto [writer, reader] = co_await Connect(role);
      CO_ASSERT_TRUE(writer && reader);
      std::vector<std::string> bodies;
      std::vector<OutgoingMessage> batch;
      for (size_t i = 0; i < std::size(sizes); ++i) {
        bodies.push_back(sizes[i] == 0 ? std::string() : Payload(static_cast<int>(i), sizes[i]));
      }
      for (size_t i = 0; i < bodies.size(); ++i) {
        batch.push_back({i % 2 ? MessageType::kBinary : MessageType::kText, bodies[i]});
      }
      // Two batches and a single write between them keep their order.
      EXPECT_FALSE(co_await writer->WriteMessages(batch, 5s));
      EXPECT_FALSE(co_await writer->WriteBinary("between", 5s));
      EXPECT_FALSE(co_await writer->WriteMessages(std::span(batch).subspan(0, 3), 5s));
      for (int round = 0; round < 3; ++round) {
        const size_t n = round == 0 ? batch.size() : round == 1 ? 1 : 3;
        for (size_t i = 0; i < n; ++i) {
          auto m = co_await reader->ReadMessage(5s);
          CO_ASSERT_TRUE(m);
          if (round == 1) {
            EXPECT_EQ(m->data, "between");
            continue;
          }
          EXPECT_EQ(m->type, batch[i].type) << i;
          EXPECT_EQ(m->data.size(), bodies[i].size()) << i;
          EXPECT_TRUE(m->data == bodies[i]) << i;
        }
      }
      EXPECT_FALSE(co_await writer->WriteMessages({}, 5s));  // nothing to do
    }());
  }
}

// The peer pings all along; the writer's side answers each ping with a pong
// while batches go out. The peer still reads every message whole and in
// order, so no pong came between the bytes of two frames.
TEST_F(BatchTest, PongsGoOutBetweenWholeFramesOfABatch) {
  constexpr int kBatches = 60, kEach = 8;
  for (const Role& role : kRoles) {
    SCOPED_TRACE(role.name);
    RunOn(pool_, [&]() -> asio::awaitable<void> {
      auto [writer, reader] = co_await Connect(role);
      CO_ASSERT_TRUE(writer && reader);
      auto pongs = std::make_shared<std::atomic<int>>(0);
      reader->SetControlCallback([pongs](ControlKind kind, std::string_view payload) {
        if (kind == ControlKind::kPong && payload == "race") pongs->fetch_add(1);
      });
      auto ex = co_await asio::this_coro::executor;
      // The writer's side reads, so that it answers pings.
      asio::co_spawn(
          ex,
          [](WebSocketPtr ws) -> asio::awaitable<void> {
            while (co_await ws->ReadMessage()) {
            }
          }(writer),
          asio::detached);
      auto stop = std::make_shared<std::atomic<bool>>(false);
      auto pinger_done = rt::MakeChan<int>(1);
      asio::co_spawn(
          ex,
          [](WebSocketPtr ws, std::shared_ptr<std::atomic<bool>> stop,
             rt::ChanPtr<int> done) -> asio::awaitable<void> {
            for (int i = 0; i < 100 && !stop->load(); ++i) {
              if (co_await ws->Ping("race", 5s)) break;
            }
            done->TrySend(1);
          }(reader, stop, pinger_done),
          asio::detached);
      asio::co_spawn(
          ex,
          [](WebSocketPtr ws) -> asio::awaitable<void> {
            std::vector<std::string> bodies;
            std::vector<OutgoingMessage> batch;
            for (int b = 0; b < kBatches; ++b) {
              bodies.clear();
              batch.clear();
              for (int i = 0; i < kEach; ++i)
                bodies.push_back(Payload(b * kEach + i, 300 + 797 * i));
              for (const std::string& body : bodies) batch.push_back({MessageType::kBinary, body});
              if (co_await ws->WriteMessages(batch, 5s)) co_return;
            }
          }(writer),
          asio::detached);
      for (int n = 0; n < kBatches * kEach; ++n) {
        auto m = co_await reader->ReadMessage(10s);
        CO_ASSERT_TRUE(m);
        CO_ASSERT_TRUE(m->data == Payload(n, 300 + 797 * (n % kEach)));
      }
      stop->store(true);
      (void)co_await pinger_done->Recv(10s);
      EXPECT_GT(pongs->load(), 0);
    }());
  }
}

TEST_F(BatchTest, StalledPeerMakesABatchTimeOut) {
  for (const Role& role : kRoles) {
    SCOPED_TRACE(role.name);
    RunOn(pool_, [&]() -> asio::awaitable<void> {
      auto [writer, reader] = co_await Connect(role);
      CO_ASSERT_TRUE(writer && reader);
      // The peer never reads: the socket buffers fill, then a batch passes
      // its limit.
      std::string chunk(256 << 10, 'z');
      std::vector<OutgoingMessage> batch(4, OutgoingMessage{MessageType::kBinary, chunk});
      rt::Error err;
      for (int i = 0; i < 256 && !err; ++i) err = co_await writer->WriteMessages(batch, 200ms);
      EXPECT_TRUE(rt::Is(err, ErrTimeout)) << err.Message();
      // Broken now: later writes fail at once.
      EXPECT_TRUE(rt::Is(co_await writer->WriteMessages(batch, 1s), ErrWebSocketClosed));
      EXPECT_TRUE(co_await writer->WriteBinary("x", 1s));
    }());
  }
}

TEST_F(BatchTest, BatchAfterTheCloseHandshakeFails) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    RunOn(pool_, [&]() -> asio::awaitable<void> {
      auto [client, server] = co_await Pair(tls);
      CO_ASSERT_TRUE(client && server);
      const OutgoingMessage one[] = {{MessageType::kText, "late"}};
      // The server reads, sees the client's close (and answers it).
      auto ex = co_await asio::this_coro::executor;
      auto server_read = rt::MakeChan<rt::Error>(1);
      asio::co_spawn(
          ex,
          [](WebSocketPtr ws, rt::ChanPtr<rt::Error> out) -> asio::awaitable<void> {
            auto m = co_await ws->ReadMessage(10s);
            out->TrySend(m ? rt::Error() : m.error());
          }(server, server_read),
          asio::detached);
      EXPECT_FALSE(co_await client->Close(1000, "bye", 5s));
      auto r = co_await server_read->Recv(10s);
      CO_ASSERT_TRUE(r.ok());
      EXPECT_TRUE(rt::Is(*r.item, ErrWebSocketClosed)) << r.item->Message();
      EXPECT_TRUE(rt::Is(co_await client->WriteMessages(one, 1s), ErrWebSocketClosed));
      EXPECT_TRUE(rt::Is(co_await server->WriteMessages(one, 1s), ErrWebSocketClosed));
    }());
  }
}

}  // namespace
}  // namespace bellwick::net
