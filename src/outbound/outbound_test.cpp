#include "outbound/outbound.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "net/testing.h"
#include "outbound/internal/lookup_pool.h"
#include "rt/runtime.h"

namespace bellwick::outbound {
namespace {

bool BlockedText(const char* ip) { return isBlockedOutboundIP(boost::asio::ip::make_address(ip)); }

TEST(IsBlockedOutboundIP, EdgesOfEveryRange) {
  // The first and last address of each range, as written in the table.
  const char* inside[][2] = {
      {"0.0.0.0", "0.255.255.255"},
      {"10.0.0.0", "10.255.255.255"},
      {"100.64.0.0", "100.127.255.255"},
      {"127.0.0.0", "127.255.255.255"},
      {"169.254.0.0", "169.254.255.255"},
      {"172.16.0.0", "172.31.255.255"},
      {"192.0.0.0", "192.0.0.255"},
      {"192.0.2.0", "192.0.2.255"},
      {"192.88.99.0", "192.88.99.255"},
      {"192.168.0.0", "192.168.255.255"},
      {"198.18.0.0", "198.19.255.255"},
      {"198.51.100.0", "198.51.100.255"},
      {"203.0.113.0", "203.0.113.255"},
      {"224.0.0.0", "239.255.255.255"},
      {"240.0.0.0", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"64:ff9b::", "64:ff9b::ffff:ffff"},
      {"64:ff9b:1::", "64:ff9b:1:ffff:ffff:ffff:ffff:ffff"},
      {"100::", "100::ffff:ffff:ffff:ffff"},
      {"2001::", "2001:1ff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"2001:2::", "2001:2:0:ffff:ffff:ffff:ffff:ffff"},
      {"2001:10::", "2001:1f:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"2001:20::", "2001:2f:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"2002::", "2002:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"3fff::", "3fff:fff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"5f00::", "5f00:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"fc00::", "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"fe80::", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"ff00::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& r : inside) {
    EXPECT_TRUE(BlockedText(r[0])) << r[0];
    EXPECT_TRUE(BlockedText(r[1])) << r[1];
  }
  // Just outside the ranges (where no neighbouring range continues).
  for (const char* ip : {"1.0.0.0",        "9.255.255.255",
                         "11.0.0.0",       "100.63.255.255",
                         "100.128.0.0",    "126.255.255.255",
                         "128.0.0.0",      "169.253.255.255",
                         "169.255.0.0",    "172.15.255.255",
                         "172.32.0.0",     "191.255.255.255",
                         "192.0.1.0",      "192.0.1.255",
                         "192.0.3.0",      "192.88.98.255",
                         "192.88.100.0",   "192.167.255.255",
                         "192.169.0.0",    "198.17.255.255",
                         "198.20.0.0",     "198.51.99.255",
                         "198.51.101.0",   "203.0.112.255",
                         "203.0.114.0",    "223.255.255.255",
                         "8.8.8.8",        "::2",
                         "64:ff9b::1:0:0", "64:ff9b:0:ffff:ffff:ffff:ffff:ffff",
                         "64:ff9b:2::",    "100:0:0:1::",
                         "2001:200::",     "2001:db7:ffff::",
                         "2001:db9::",     "2001:4860::8888",
                         "2003::",         "3ffe:ffff::",
                         "3fff:1000::",    "5eff:ffff::",
                         "5f01::",         "fbff:ffff::",
                         "fe00::",         "fec0::",
                         "feff:ffff::",    "2606:4700::1111"}) {
    EXPECT_FALSE(BlockedText(ip)) << ip;
  }
  // 100:0:0:1::/64 only at connect time.
  EXPECT_TRUE(isBlockedOutboundConnectIP(boost::asio::ip::make_address("100:0:0:1::5")));
  EXPECT_FALSE(isBlockedOutboundConnectIP(boost::asio::ip::make_address("100:0:0:2::")));
  // IPv4 carried in IPv6, in any spelling, is judged as IPv4.
  for (const char* ip : {"::ffff:127.0.0.1", "::ffff:7f00:1", "0:0:0:0:0:ffff:7f00:0001",
                         "::ffff:10.0.0.1", "::ffff:169.254.1.1", "::FFFF:C0A8:0101"}) {
    EXPECT_TRUE(BlockedText(ip)) << ip;
  }
  for (const char* ip : {"::ffff:8.8.8.8", "::ffff:808:808"}) EXPECT_FALSE(BlockedText(ip)) << ip;
  // The IPv4-compatible (::/96 past ::/104) and IPv4-translated
  // (::ffff:0:0/96) forms too, by both tables.
  struct Carried {
    const char* ip;
    bool blocked;
  } carried[] = {
      {"::127.0.0.1", true},
      {"::7f00:1", true},
      {"::10.1.2.3", true},
      {"::ffff:0:127.0.0.1", true},
      {"::ffff:0:7f00:1", true},
      {"::ffff:0:169.254.169.254", true},
      {"::ffff:0:192.168.1.1", true},
      {"::8.8.8.8", false},
      {"::ffff:0:8.8.8.8", false},
      {"::1:0:127.0.0.1", false},
      {"::fffe:0:127.0.0.1", false},
      {"::2", false},
      {"::1", true},
  };
  for (const Carried& c : carried) {
    const auto a = boost::asio::ip::make_address(c.ip);
    EXPECT_EQ(isBlockedOutboundIP(a), c.blocked) << c.ip;
    EXPECT_EQ(isBlockedOutboundConnectIP(a), c.blocked) << c.ip;
  }
}

TEST(ValidateOutboundHTTPURL, RuleMessagesInOrder) {
  struct Case {
    const char* url;
    const char* message;  // "" for accepted
  } cases[] = {
      {"  ", "url is required"},
      {"http://exa mple/", "URL must be absolute: leftover"},
      {"ftp://x/a.png", "only http and https URLs are supported, got ftp"},
      {"/a.png", "only http and https URLs are supported, got "},
      {"http:///a.png", "URL must include a valid host"},
      {"http://user@host/a.png", "URL cannot include embedded credentials"},
      {"https://u:p@host/a.png", "URL cannot include embedded credentials"},
      {"http://127.0.0.1/a.png", "URL host resolves to a blocked IP range"},
      {"http://0.0.0.0/", "URL host resolves to a blocked IP range"},
      {"http://10.1.2.3/", "URL host resolves to a blocked IP range"},
      {"http://169.254.1.1/", "URL host resolves to a blocked IP range"},
      {"http://[::1]/", "URL host resolves to a blocked IP range"},
      {"http://[::ffff:127.0.0.1]/", "URL host resolves to a blocked IP range"},
      {"http://[::ffff:10.0.0.1]/", "URL host resolves to a blocked IP range"},
      {"http://[::127.0.0.1]/", "URL host resolves to a blocked IP range"},
      {"http://[::ffff:0:127.0.0.1]/", "URL host resolves to a blocked IP range"},
      {"http://[fe80::1%25eth0]/", "URL host resolves to a blocked IP range"},
      {"http://[64:ff9b::a00:1]/", "URL host resolves to a blocked IP range"},
      {"HTTPS://images.example/a.png", ""},
      {" http://8.8.8.8:8080/x?y=1 ", ""},
      {"http://127.1/", ""},  // not an address literal: judged at connect time
      {"http://2130706433/", ""},
      {"http://localhost/", ""},
  };
  for (const Case& c : cases) {
    rt::Result<boost::urls::url> r = validateOutboundHTTPURL(c.url);
    if (*c.message == '\0') {
      EXPECT_TRUE(r.ok()) << c.url << ": " << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().Message(), c.message) << c.url;
    EXPECT_TRUE(rt::Is(r.error(), ErrUnsafeOutboundURL));
    EXPECT_TRUE(isSafeOutboundBlockedError(rt::Wrap("Get", r.error())));
  }
  EXPECT_EQ(validateOutboundHTTPURL("HTTPS://a.example/")->scheme(), "https");
}

TEST(ValidateSafeOutboundRedirect, NineAreFollowedAndTargetsPassTheRule) {
  boost::urls::url ok("http://img.example/b.png");
  for (int followed = 0; followed < 9; ++followed)
    EXPECT_FALSE(validateSafeOutboundRedirect(ok, followed));
  rt::Error tenth = validateSafeOutboundRedirect(ok, 9);
  ASSERT_TRUE(tenth);
  EXPECT_EQ(tenth.Message(), "too many redirects");
  EXPECT_TRUE(isSafeOutboundBlockedError(tenth));
  EXPECT_EQ(validateSafeOutboundRedirect(boost::urls::url("http://192.168.1.1/"), 0).Message(),
            "URL host resolves to a blocked IP range");
  EXPECT_EQ(validateSafeOutboundRedirect(boost::urls::url("file:///etc/passwd"), 0).Message(),
            "only http and https URLs are supported, got file");
  EXPECT_FALSE(isSafeOutboundBlockedError(rt::NewError("dial tcp: connection refused")));
}

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

// A scripted upstream on 127.0.0.1 that numbers its connections and records
// each request and each connection the client closed. What it answers
// depends on the path:
//   /ok         200 "hello"
//   /big        200 with 100000 bytes declared and sent
//   /close      200 "bye" with "Connection: close", the socket left open
//   /bad        a chunked body with a broken chunk line
//   /stall      200 with 10 bytes declared, 2 sent, then nothing
//   /drop-next  200 "hello"; the next request on the connection is met by a close
//   /hang-up    200 "hello", then the upstream closes the connection
//   /redirect/N 302 to /redirect/N-1 (to /ok at 1), with an empty body
//   /wide-header, /wide-trailer
//               a header field or a trailer field with a 70 KB value (over
//               what Beast's field storage holds, under the header limit)
//   /endless-header, /endless-ext, /endless-size, /endless-trailer
//               a header field, a chunk extension, a chunk size or a
//               trailer field that goes on for 96 MiB (or until the client
//               closes)
class ScriptedUpstream {
 public:
  struct Seen {
    int conn;
    std::string method, target, connection;
  };

  ScriptedUpstream() : acceptor_(pool_.Context(), {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    rt::Spawn(pool_.Executor(), Accept(), "scripted upstream");
  }
  ~ScriptedUpstream() {
    pool_.Stop();
    pool_.Join();
  }
  uint16_t Port() const { return port_; }

  int Accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // True once the client has closed connection `conn` (waits up to 30 s).
  bool WaitClosed(int conn) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 30s, [&] { return closed_.count(conn) > 0; });
  }
  bool Closed(int conn) {
    std::lock_guard lock(mu_);
    return closed_.count(conn) > 0;
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      int id;
      {
        std::lock_guard lock(mu_);
        id = accepted_++;
      }
      rt::Spawn(pool_.Executor(), Serve(std::move(sock), id), "scripted upstream connection");
    }
  }

  asio::awaitable<void> Serve(asio::ip::tcp::socket sock, int id) {
    boost::beast::flat_buffer buf;
    bool drop_next = false;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      auto [ec, n] =
          co_await bhttp::async_read(sock, buf, req, asio::as_tuple(asio::use_awaitable));
      if (ec) break;  // the client closed (or sent something that is no HTTP)
      {
        std::lock_guard lock(mu_);
        seen_.push_back({id, std::string(req.method_string()), std::string(req.target()),
                         std::string(req[bhttp::field::connection])});
      }
      if (drop_next) {
        sock.close();
        co_return;
      }
      const std::string target(req.target());
      std::string out;
      bool hang_up = false;
      if (target == "/ok" || target == "/drop-next" || target == "/hang-up") {
        out = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
        drop_next = target == "/drop-next";
        hang_up = target == "/hang-up";
      } else if (target == "/big") {
        out = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'b');
      } else if (target == "/close") {
        out = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nbye";
      } else if (target == "/bad") {
        out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n";
      } else if (target == "/stall") {
        out = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nst";
      } else if (target == "/wide-header") {
        out = "HTTP/1.1 200 OK\r\nX-Wide: " + std::string(70000, 'w') +
              "\r\nContent-Length: 2\r\n\r\nok";
      } else if (target == "/wide-trailer") {
        out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: " +
              std::string(70000, 't') + "\r\n\r\n";
      } else if (target.rfind("/endless-", 0) == 0) {
        static const std::map<std::string, std::pair<std::string, char>> kEndless = {
            {"/endless-header", {"HTTP/1.1 200 OK\r\nX-Long: ", 'h'}},
            {"/endless-ext", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=", 'e'}},
            {"/endless-size", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", '0'}},
            {"/endless-trailer",
             {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: ", 't'}},
        };
        auto it = kEndless.find(target);
        if (it == kEndless.end()) break;
        auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(it->second.first),
                                                    asio::as_tuple(asio::use_awaitable));
        const std::string piece(64 << 10, it->second.second);
        for (size_t sent = 0; !wec && sent < (size_t{96} << 20); sent += piece.size()) {
          std::tie(wec, wn) = co_await asio::async_write(sock, asio::buffer(piece),
                                                         asio::as_tuple(asio::use_awaitable));
        }
        break;
      } else if (target.rfind("/redirect/", 0) == 0) {
        const int left = std::stoi(target.substr(10));
        out = "HTTP/1.1 302 Found\r\nLocation: " +
              (left <= 1 ? std::string("/ok") : "/redirect/" + std::to_string(left - 1)) +
              "\r\nContent-Length: 0\r\n\r\n";
      } else {
        out = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      }
      auto [wec, wn] =
          co_await asio::async_write(sock, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
      if (hang_up) {
        sock.close();
        co_return;
      }
    }
    std::lock_guard lock(mu_);
    closed_.insert(id);
    changed_.notify_all();
  }

  rt::IoPool pool_{2};
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  int accepted_ = 0;
  std::vector<Seen> seen_;
  std::set<int> closed_;
};

// The guarded client against the scripted upstream: its resolver answers
// what the test sets per name, and its connector takes every address and
// port to the upstream, recording each connection it makes.
class OutboundPoolTest : public ::testing::Test {
 protected:
  struct Fetched {
    int status = 0;
    std::string body;
    rt::Error err;  // of Do or of the body's reading
  };
  // How much of the body a fetch reads before it lets the response go.
  enum class Read { kAll, kTen };

  void SetUp() override {
    Answer("a.test", {"93.184.216.34"});
    Answer("b.test", {"93.184.216.34"});  // the same address under another name
    Answer("c.test", {"93.184.216.35"});
  }
  void TearDown() override {
    clients_.clear();  // pooled sockets go before the loop that made them
  }

  void Answer(const std::string& host, std::vector<std::string> addrs) {
    std::lock_guard lock(mu_);
    answers_[host] = std::move(addrs);
  }
  std::vector<std::string> Connects() {
    std::lock_guard lock(mu_);
    return connects_;
  }

  std::shared_ptr<outboundHTTPClient> Client(std::function<void(ClientOptions&)> tweak = nullptr,
                                             std::chrono::nanoseconds timeout = 30s) {
    ClientOptions o;
    o.resolver =
        [this](std::string host) -> asio::awaitable<rt::Result<std::vector<asio::ip::address>>> {
      std::vector<asio::ip::address> out;
      std::lock_guard lock(mu_);
      auto it = answers_.find(host);
      if (it == answers_.end()) co_return rt::NewError("lookup " + host + ": no such host");
      for (const std::string& a : it->second) out.push_back(asio::ip::make_address(a));
      co_return out;
    };
    o.connector =
        [this](asio::ip::tcp::endpoint ep) -> asio::awaitable<rt::Result<asio::ip::tcp::socket>> {
      {
        std::lock_guard lock(mu_);
        connects_.push_back(ep.address().to_string() + ":" + std::to_string(ep.port()));
      }
      asio::ip::tcp::socket s(co_await asio::this_coro::executor);
      auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), upstream_.Port()},
                                           asio::as_tuple(asio::use_awaitable));
      if (ec) co_return rt::NewError("dial: " + ec.message());
      co_return std::move(s);
    };
    if (tweak) tweak(o);
    clients_.push_back(newSafeOutboundHTTPClient(timeout, std::move(o)));
    return clients_.back();
  }

  // Runs between the body's reading and the response's release.
  using Hook = std::function<asio::awaitable<void>()>;

  // One request through `client`; the response is let go once `read` is
  // done (and after `before_release`).
  asio::awaitable<Fetched> FetchAsync(std::shared_ptr<outboundHTTPClient> client, std::string url,
                                      std::string method = "GET", Read read = Read::kAll,
                                      rt::ContextPtr ctx = nullptr, Hook before_release = nullptr) {
    Fetched f;
    Request req;
    req.method = method;
    req.url = boost::urls::url(url);
    req.ctx = ctx;
    rt::Result<std::unique_ptr<Response>> r = co_await client->Do(std::move(req));
    if (!r) {
      f.err = r.error();
      co_return f;
    }
    f.status = (*r)->status;
    char buf[4096];
    for (;;) {
      const size_t want =
          read == Read::kTen ? std::min<size_t>(sizeof buf, 10 - f.body.size()) : sizeof buf;
      if (want == 0) break;
      rt::Result<size_t> n = co_await (*r)->ReadBody(buf, want);
      if (!n) {
        f.err = n.error();
        break;
      }
      if (*n == 0) break;
      f.body.append(buf, *n);
    }
    if (before_release) co_await before_release();
    co_return f;
  }
  // The same from the test's thread. Requests run on one strand, as a
  // server's handlers do, so kept connections can serve later ones.
  Fetched Fetch(const std::shared_ptr<outboundHTTPClient>& client, const std::string& url,
                std::string method = "GET", Read read = Read::kAll, rt::ContextPtr ctx = nullptr,
                Hook before_release = nullptr) {
    return asio::co_spawn(strand_,
                          FetchAsync(client, url, std::move(method), read, std::move(ctx),
                                     std::move(before_release)),
                          asio::use_future)
        .get();
  }

  ScriptedUpstream upstream_;
  rt::IoPool loop_{2};
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(loop_.Executor());
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> answers_;
  std::vector<std::string> connects_;
  std::vector<std::shared_ptr<outboundHTTPClient>> clients_;
};

TEST_F(OutboundPoolTest, AConnectionIsReusedAfterACompleteResponse) {
  auto client = Client();
  for (int i = 0; i < 3; ++i) {
    Fetched f = Fetch(client, "http://a.test/ok");
    ASSERT_FALSE(f.err) << f.err.Message();
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, "hello");
  }
  EXPECT_EQ(upstream_.Accepted(), 1);
  EXPECT_EQ(Connects(), std::vector<std::string>{"93.184.216.34:80"});
  std::vector<ScriptedUpstream::Seen> seen = upstream_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.conn, 0);
    EXPECT_EQ(s.connection, "");  // a kept connection is not announced as closing
  }
  // A redirect with an empty body leaves its connection ready for the next hop.
  Fetched chain = Fetch(client, "http://a.test/redirect/3");
  EXPECT_EQ(chain.status, 200);
  EXPECT_EQ(upstream_.Accepted(), 1);
  EXPECT_EQ(upstream_.Requests().size(), 7u);
}

TEST_F(OutboundPoolTest, WhatCannotCarryAnotherRequestIsClosed) {
  struct Case {
    const char* name;
    const char* path;
    Read read;
    bool fails;                        // Do or the body's reading fails
    std::chrono::nanoseconds timeout;  // the client's
    bool cancel_before_release;        // the request's context ends first
  } cases[] = {
      {"body not read to its end", "/big", Read::kTen, false, 30s, false},
      {"Connection: close", "/close", Read::kAll, false, 30s, false},
      {"malformed body", "/bad", Read::kAll, true, 30s, false},
      {"the client's time-out", "/stall", Read::kAll, true, 300ms, false},
      {"the request's context ended", "/ok", Read::kAll, false, 30s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int conn = upstream_.Accepted();
    auto client = Client(nullptr, c.timeout);
    rt::ContextPtr ctx = rt::WithCancel(nullptr);
    Fetched f = Fetch(client, std::string("http://a.test") + c.path, "GET", c.read, ctx,
                      [&]() -> asio::awaitable<void> {
                        if (c.cancel_before_release) ctx->Cancel();
                        co_return;
                      });
    EXPECT_EQ(static_cast<bool>(f.err), c.fails) << f.err.Message();
    EXPECT_TRUE(upstream_.WaitClosed(conn)) << "the client keeps the connection open";
    EXPECT_EQ(upstream_.Accepted(), conn + 1);
    if (c.timeout < 1s) continue;  // the next request would race the short time-out
    Fetched next = Fetch(client, "http://a.test/ok");
    EXPECT_EQ(next.body, "hello") << next.err.Message();
    EXPECT_EQ(upstream_.Accepted(), conn + 2) << "a new connection carries the next request";
  }
}

TEST_F(OutboundPoolTest, IdleConnectionsExpireAndTheLimitsHold) {
  auto expiring = Client([](ClientOptions& o) { o.idle_conn_timeout = 50ms; });
  EXPECT_EQ(Fetch(expiring, "http://a.test/ok").body, "hello");
  EXPECT_TRUE(upstream_.WaitClosed(0)) << "an idle connection past its time is closed";
  EXPECT_EQ(Fetch(expiring, "http://a.test/ok").body, "hello");
  EXPECT_EQ(upstream_.Accepted(), 2);

  // Two responses in flight at once take two connections; one host keeps one.
  auto one = Client([](ClientOptions& o) { o.max_idle_conns_per_host = 1; });
  std::string inner;
  Fetched outer =
      Fetch(one, "http://a.test/ok", "GET", Read::kAll, nullptr, [&]() -> asio::awaitable<void> {
        inner = (co_await FetchAsync(one, "http://a.test/ok")).body;
      });
  EXPECT_EQ(outer.body, "hello");
  EXPECT_EQ(inner, "hello");
  EXPECT_EQ(upstream_.Accepted(), 4);
  // The one let go last (the outer) is kept; the other is closed.
  EXPECT_TRUE(upstream_.WaitClosed(3));
  EXPECT_FALSE(upstream_.Closed(2));
  EXPECT_EQ(Fetch(one, "http://a.test/ok").body, "hello");
  EXPECT_EQ(upstream_.Accepted(), 4);
  EXPECT_EQ(upstream_.Requests().back().conn, 2);

  // Without a pool every request has its own connection, announced as closing.
  auto none = Client([](ClientOptions& o) { o.max_idle_conns = 0; });
  EXPECT_EQ(Fetch(none, "http://a.test/ok").body, "hello");
  EXPECT_EQ(Fetch(none, "http://a.test/ok").body, "hello");
  EXPECT_EQ(upstream_.Accepted(), 6);
  EXPECT_EQ(upstream_.Requests().back().connection, "close");
}

TEST_F(OutboundPoolTest, AKeptConnectionServesOnlyItsOwnSchemeHostPortAndAddress) {
  auto client = Client();
  ASSERT_EQ(Fetch(client, "http://a.test/ok").body, "hello");
  struct Case {
    const char* url;
    const char* connect;  // what the new connection is made to
    bool fails;
  } cases[] = {
      {"http://b.test/ok", "93.184.216.34:80", false},         // another host on the same address
      {"http://a.test:8080/ok", "93.184.216.34:8080", false},  // another port
      {"https://a.test:80/ok", "93.184.216.34:80", true},      // another scheme (no TLS there)
      {"http://c.test/ok", "93.184.216.35:80", false},         // another address
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const size_t before = Connects().size();
    Fetched f = Fetch(client, c.url);
    EXPECT_EQ(static_cast<bool>(f.err), c.fails) << f.err.Message();
    std::vector<std::string> connects = Connects();
    ASSERT_EQ(connects.size(), before + 1) << "a new connection is made";
    EXPECT_EQ(connects.back(), c.connect);
    // The first connection is still there for its own.
    const size_t accepted = static_cast<size_t>(upstream_.Accepted());
    EXPECT_EQ(Fetch(client, "http://a.test/ok").body, "hello");
    EXPECT_EQ(static_cast<size_t>(upstream_.Accepted()), accepted);
    EXPECT_EQ(upstream_.Requests().back().conn, 0);
  }
}

TEST_F(OutboundPoolTest, TheAddressCheckRunsForEveryRequest) {
  auto client = Client();
  ASSERT_EQ(Fetch(client, "http://a.test/ok").body, "hello");
  // The name now resolves to a blocked address: the kept connection, made
  // to another address, does not carry the request.
  Answer("a.test", {"10.0.0.5"});
  Fetched blocked = Fetch(client, "http://a.test/ok");
  ASSERT_TRUE(blocked.err);
  EXPECT_TRUE(isSafeOutboundBlockedError(blocked.err)) << blocked.err.Message();
  EXPECT_EQ(Connects().size(), 1u);
  // A blocked address first and the kept one's after it: the kept one serves.
  Answer("a.test", {"10.0.0.5", "93.184.216.34"});
  EXPECT_EQ(Fetch(client, "http://a.test/ok").body, "hello");
  EXPECT_EQ(Connects().size(), 1u);
  // A new address: the new connection skips the blocked one before it, and
  // is the one kept for that address from then on.
  Answer("a.test", {"127.0.0.1", "93.184.216.36"});
  EXPECT_EQ(Fetch(client, "http://a.test/ok").body, "hello");
  EXPECT_EQ(Fetch(client, "http://a.test/ok").body, "hello");
  EXPECT_EQ(Connects(), (std::vector<std::string>{"93.184.216.34:80", "93.184.216.36:80"}));
  EXPECT_EQ(upstream_.Requests().back().conn, 1);
}

TEST_F(OutboundPoolTest, AConnectionTheServerClosedIsReplacedForRepeatableRequestsOnly) {
  auto client = Client();
  // Closed while idle: the next request goes over a new connection.
  ASSERT_EQ(Fetch(client, "http://a.test/hang-up").body, "hello");
  EXPECT_EQ(Fetch(client, "http://a.test/ok").body, "hello");
  EXPECT_EQ(upstream_.Accepted(), 2);
  // Closed as the next request arrives, before any answer: a GET is sent
  // again on a new connection, a POST is not.
  ASSERT_EQ(Fetch(client, "http://a.test/drop-next").body, "hello");
  Fetched get = Fetch(client, "http://a.test/ok");
  EXPECT_EQ(get.body, "hello") << get.err.Message();
  EXPECT_EQ(upstream_.Accepted(), 3);
  ASSERT_EQ(Fetch(client, "http://a.test/drop-next").body, "hello");
  Fetched post = Fetch(client, "http://a.test/ok", "POST");
  EXPECT_TRUE(post.err);
  EXPECT_FALSE(isSafeOutboundBlockedError(post.err));
  EXPECT_EQ(upstream_.Accepted(), 3);
}

// A header or trailer field too large for Beast's field storage fails the
// fetch at once ("response header too large" for the header) instead of
// throwing inside the read, which would leave the request waiting for ever.
TEST_F(OutboundPoolTest, AFieldOver64KiBFailsTheFetchAtOnce) {
  struct Case {
    const char* path;
    bool in_header;
  } cases[] = {{"/wide-header", true}, {"/wide-trailer", false}};
  auto client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::future<Fetched> f = asio::co_spawn(
        strand_, FetchAsync(client, std::string("http://a.test") + c.path), asio::use_future);
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "the fetch never ended";
    Fetched got = f.get();
    ASSERT_TRUE(got.err);
    if (c.in_header) {
      EXPECT_TRUE(rt::Is(got.err, ErrResponseHeaderTooLarge)) << got.err.Message();
      EXPECT_EQ(got.err.Message(), "response header too large");
    } else {
      EXPECT_EQ(got.status, 200);
      EXPECT_NE(got.err.Message().find("header limit"), std::string::npos) << got.err.Message();
    }
  }
  // Neither connection goes back to the pool: the client closes both.
  EXPECT_TRUE(upstream_.WaitClosed(0));
  EXPECT_TRUE(upstream_.WaitClosed(1));
}

}  // namespace
}  // namespace bellwick::outbound

namespace bellwick::outbound {
namespace {

// The largest resident size since the last reset, in bytes.
size_t PeakRSSSince(bool reset) {
  if (reset) {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (f != nullptr) {
      std::fputs("5", f);
      std::fclose(f);
    }
  }
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  size_t kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %zu kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb << 10;
}

// A header, chunk line or trailer that never ends fails the request once it
// passes its limit, and the client holds no more of it than that.
TEST_F(OutboundPoolTest, EndlessHeaderChunkLineAndTrailerFailWithinTheirLimits) {
  struct Case {
    const char* path;
    bool in_header;  // Do fails (else the body's reading)
  } cases[] = {
      {"/endless-header", true},
      {"/endless-ext", false},
      {"/endless-size", false},
      {"/endless-trailer", false},
  };
  auto client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const size_t before = PeakRSSSince(true);
    Fetched f = Fetch(client, std::string("http://a.test") + c.path);
    const size_t peak = PeakRSSSince(false);
    ASSERT_TRUE(f.err);
    EXPECT_EQ(f.status, c.in_header ? 0 : 200);
    EXPECT_TRUE(f.body.empty() || f.body == "abc") << f.body.size();
    EXPECT_LT(peak, before + (size_t{32} << 20)) << "grew by " << ((peak - before) >> 20) << " MiB";
  }
}

}  // namespace
}  // namespace bellwick::outbound

namespace bellwick::outbound {
namespace {

// Asks `pred` every 10 ms until it holds; false once `limit` passes first.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// A port on 127.0.0.1 where a connect never completes: a listener whose
// accept queue is full drops every further SYN.
class BlackHole {
 public:
  BlackHole() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    // Fill the queue until a connect goes unanswered.
    for (int i = 0; i < 8; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fillers_.push_back(fd);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 300) == 0) {
        ok_ = true;
        return;
      }
    }
  }
  ~BlackHole() {
    for (int fd : fillers_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  bool ok() const { return ok_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/img.png"; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  bool ok_ = false;
  std::vector<int> fillers_;
};

struct Outcome {
  rt::Error err;
  std::chrono::steady_clock::duration took{};
};

Outcome DoOn(asio::strand<asio::io_context::executor_type>& strand,
             std::shared_ptr<outboundHTTPClient> client, std::string url, rt::ContextPtr ctx) {
  return asio::co_spawn(
             strand,
             [](std::shared_ptr<outboundHTTPClient> c, std::string u,
                rt::ContextPtr x) -> asio::awaitable<Outcome> {
               const auto start = std::chrono::steady_clock::now();
               Request req;
               req.url = boost::urls::url(u);
               req.ctx = x;
               rt::Result<std::unique_ptr<Response>> r = co_await c->Do(std::move(req));
               co_return Outcome{r ? rt::NewError("unexpected response") : r.error(),
                                 std::chrono::steady_clock::now() - start};
             }(std::move(client), std::move(url), std::move(ctx)),
             asio::use_future)
      .get();
}

// A look-up that never answers (a name server that stays silent).
asio::awaitable<rt::Result<std::vector<asio::ip::address>>> SilentResolver(std::string) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return rt::NewError("lookup: no answer");
}

// How soon a call that must not hang has ended: far over its 1 s time-out
// (or its caller's leaving) on a loaded machine, far under what a hang runs
// into (the patient client's 60 s, the kernel's minutes of connect retries,
// the silent name server's hour).
constexpr auto kEndedWithoutHanging = 15s;

// The time-out bounds the look-up and the connect as it bounds the rest,
// and a caller that leaves ends them at once, its descriptors with them.
TEST(OutboundDeadline, LookupAndConnectEndWithTheTimeOutOrTheCaller) {
  BlackHole hole;
  ASSERT_TRUE(hole.ok()) << "no unanswered connect on this host";
  rt::IoPool loop{2};
  auto strand = asio::make_strand(loop.Executor());
  struct Case {
    const char* name;
    bool silent_dns;
  } cases[] = {{"black-holed address", false}, {"name server that never answers", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o;
    if (c.silent_dns) o.resolver = SilentResolver;
    auto client = newOutboundHTTPClient(1s, o);
    const std::string url = c.silent_dns ? "http://silent.test/img.png" : hole.URL();
    Outcome timed = DoOn(strand, client, url, nullptr);
    ASSERT_TRUE(timed.err);
    EXPECT_TRUE(rt::Is(timed.err, rt::ErrDeadlineExceeded)) << timed.err.Message();
    EXPECT_LT(timed.took, kEndedWithoutHanging);

    // Many callers that leave after a moment: each ends then, and the
    // descriptors they held go.
    auto patient = newOutboundHTTPClient(60s, o);
    const size_t before = net::testing::OpenDescriptors();
    std::vector<std::future<Outcome>> calls;
    std::vector<rt::ContextPtr> ctxs;
    for (int i = 0; i < 50; ++i) {
      ctxs.push_back(rt::WithCancel(nullptr));
      calls.push_back(std::async(std::launch::async,
                                 [&, x = ctxs.back()] { return DoOn(strand, patient, url, x); }));
    }
    if (!c.silent_dns) {
      ASSERT_TRUE(Eventually([&] { return net::testing::OpenDescriptors() >= before + 50; }));
    }
    const auto left = std::chrono::steady_clock::now();
    for (auto& x : ctxs) x->Cancel();
    for (auto& f : calls) {
      Outcome o = f.get();
      EXPECT_TRUE(rt::Is(o.err, rt::ErrCanceled)) << o.err.Message();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - left, kEndedWithoutHanging);
    EXPECT_TRUE(
        Eventually([&] { return net::testing::OpenDescriptors() <= before; }, kEndedWithoutHanging))
        << net::testing::OpenDescriptors() - before;
  }
}

// Eight look-ups of names that never answer, from one caller who walks
// away from each: they hold only that caller's share of the threads, and
// another caller's look-up is answered at once.
TEST(LookupPool, HangingLookupsOfOneCallerLeaveThreadsForOthers) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> hanging{0};
  internal::LookupPool pool(
      internal::kLookupThreads, internal::kMaxLookups, internal::kLookupsPerCaller,
      [&](const std::string& host) -> internal::LookupResult {
        if (host.rfind("hang", 0) == 0) {
          hanging.fetch_add(1);
          std::unique_lock<std::mutex> l(mu);
          cv.wait(l, [&] { return release; });
        }
        return std::vector<asio::ip::address>{asio::ip::make_address("192.0.2.1")};
      });
  auto releaseAll = [&] {
    {
      std::lock_guard<std::mutex> l(mu);
      release = true;
    }
    cv.notify_all();
  };
  // Whatever fails first, the hanging look-ups end before the pool joins its threads.
  struct AtEnd {
    std::function<void()> fn;
    ~AtEnd() { fn(); }
  } atEnd{releaseAll};
  int taken = 0;
  std::vector<rt::ChanPtr<internal::LookupAnswer>> left;
  for (int i = 0; i < 8; ++i) {
    auto out = rt::MakeChan<internal::LookupAnswer>(1);
    if (pool.Start("image-proxy 198.51.100.7", "hang" + std::to_string(i) + ".test", out)) {
      ++taken;
      left.push_back(std::move(out));
    }
  }
  EXPECT_EQ(taken, static_cast<int>(internal::kLookupsPerCaller));
  // Once its look-ups hang in the resolver the caller walks away; they still
  // hold their threads.
  ASSERT_TRUE(Eventually([&] { return hanging.load() == taken; }));
  left.clear();
  EXPECT_FALSE(pool.Start("image-proxy 198.51.100.7", "hang-more.test",
                          rt::MakeChan<internal::LookupAnswer>(1)));
  for (const std::string caller : {"webhook", "image-proxy 203.0.113.9"}) {
    SCOPED_TRACE(caller);
    auto out = rt::MakeChan<internal::LookupAnswer>(1);
    ASSERT_TRUE(pool.Start(caller, "img.test", out));
    auto r = out->RecvBlocking(5s);
    ASSERT_TRUE(r.ok()) << "another caller's look-up waited behind the hanging ones";
    EXPECT_TRUE(r.item->result.ok());
  }
  releaseAll();
  ASSERT_TRUE(Eventually([&] { return pool.PendingForTest() == 0; }));
  // The caller's share is free again.
  auto again = rt::MakeChan<internal::LookupAnswer>(1);
  EXPECT_TRUE(pool.Start("image-proxy 198.51.100.7", "img.test", again));
  EXPECT_TRUE(again->RecvBlocking(5s).ok());
}

// The blocking look-ups' pool: bounded, and a look-up whose caller has left
// before it ran is not run.
TEST(LookupPool, BoundedAndCallersMayLeave) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> runs{0};
  {
    internal::LookupPool pool(1, 2, 0, [&](const std::string& host) -> internal::LookupResult {
      runs.fetch_add(1);
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return release; });
      return std::vector<asio::ip::address>{asio::ip::make_address("192.0.2.1")};
    });
    auto first = rt::MakeChan<internal::LookupAnswer>(1);
    auto second = rt::MakeChan<internal::LookupAnswer>(1);
    ASSERT_TRUE(pool.Start("", "a.test", first));
    ASSERT_TRUE(pool.Start("", "b.test", second));
    EXPECT_FALSE(pool.Start("", "c.test", rt::MakeChan<internal::LookupAnswer>(1)))
        << "over the bound";
    ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
    second.reset();  // its caller left while it waited
    {
      std::lock_guard<std::mutex> l(mu);
      release = true;
    }
    cv.notify_all();
    auto r = first->RecvBlocking(5s);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.item->result.ok());
    EXPECT_EQ((*r.item->result)[0].to_string(), "192.0.2.1");
    ASSERT_TRUE(Eventually([&] { return pool.PendingForTest() == 0; }));
    EXPECT_EQ(runs.load(), 1);
    // Room again.
    auto third = rt::MakeChan<internal::LookupAnswer>(1);
    EXPECT_TRUE(pool.Start("", "d.test", third));
    EXPECT_TRUE(third->RecvBlocking(5s).ok());
  }
  // The system resolver through the pool.
  auto out = rt::MakeChan<internal::LookupAnswer>(1);
  ASSERT_TRUE(internal::SystemLookups().Start("test", "localhost", out));
  auto r = out->RecvBlocking(10s);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.item->result.ok()) << r.item->result.error().Message();
  EXPECT_TRUE((*r.item->result)[0].is_loopback());
}

}  // namespace
}  // namespace bellwick::outbound
