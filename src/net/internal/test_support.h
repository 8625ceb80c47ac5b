// Helpers for the net package's own tests: a server on 127.0.0.1 port 0 and
// small Beast clients that run as coroutines on the same pool, each step
// bounded by a deadline.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "net/server.h"
#include "rt/runtime.h"

namespace bellwick::net::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

inline constexpr std::chrono::seconds kDeadline{20};

#define CO_ASSERT_TRUE(cond)             \
  do {                                   \
    if (!(cond)) {                       \
      ADD_FAILURE() << "failed: " #cond; \
      co_return;                         \
    }                                    \
  } while (0)

// Runs `task` on `ex` (or the pool) and waits for it, failing the test after
// `limit`. A client stream used by two coroutines at once (one writing while
// the other reads) needs both on one strand: give RunOn a strand of the pool.
template <class T>
T RunOn(asio::any_io_executor ex, asio::awaitable<T> task,
        std::chrono::nanoseconds limit = kDeadline) {
  auto f = asio::co_spawn(ex, std::move(task), asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish in time";
    std::abort();  // the task still references the test's frame
  }
  return f.get();
}
template <class T>
T RunOn(rt::IoPool& pool, asio::awaitable<T> task, std::chrono::nanoseconds limit = kDeadline) {
  return RunOn(asio::any_io_executor(pool.Executor()), std::move(task), limit);
}

// A server started on 127.0.0.1:0 that serves until the fixture ends.
class TestServer {
 public:
  TestServer(rt::IoPool& pool, ServerOptions opt) : pool_(pool) {
    opt.addr = "127.0.0.1:0";
    server_ = std::make_unique<Server>(pool.Executor(), std::move(opt));
    listen_error_ = server_->Listen();
    if (!listen_error_) {
      served_ = asio::co_spawn(pool.Executor(), server_->Serve(), asio::use_future);
    }
  }
  ~TestServer() {
    server_->Close();
    if (served_.valid()) served_.wait_for(kDeadline);
  }
  Server& server() { return *server_; }
  uint16_t port() const { return server_->Port(); }
  const rt::Error& listen_error() const { return listen_error_; }
  // The result of Serve once it returned.
  std::future<rt::Error>& served() { return served_; }

 private:
  rt::IoPool& pool_;
  std::unique_ptr<Server> server_;
  rt::Error listen_error_;
  std::future<rt::Error> served_;
};

// One client connection with a read buffer; every step has a deadline.
struct Client {
  explicit Client(asio::any_io_executor ex) : stream(ex) {}
  beast::tcp_stream stream;
  beast::flat_buffer buf;
};

// `from`: the local address to connect from (another loopback address is
// another source to the server); empty: the kernel's choice.
inline asio::awaitable<std::unique_ptr<Client>> Connect(uint16_t port,
                                                        const std::string& from = {}) {
  auto c = std::make_unique<Client>(co_await asio::this_coro::executor);
  c->stream.expires_after(kDeadline);
  beast::error_code ec;
  if (!from.empty()) {
    c->stream.socket().open(tcp::v4(), ec);
    if (!ec) c->stream.socket().bind(tcp::endpoint(asio::ip::make_address(from), 0), ec);
    if (ec) co_return nullptr;
  }
  co_await c->stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return nullptr;
  co_return c;
}

// Send, Read and ReadUntilClosed take a Client or any other struct with a
// Beast `stream` over a tcp_stream (a TLS one, say) and a `buf`.
template <class C>
asio::awaitable<beast::error_code> Send(C& c, std::string raw) {
  beast::get_lowest_layer(c.stream).expires_after(kDeadline);
  beast::error_code ec;
  co_await asio::async_write(c.stream, asio::buffer(raw),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

struct Reply {
  beast::error_code ec;
  http::response<http::string_body> res;
};

template <class C>
asio::awaitable<Reply> Read(C& c, bool head = false, std::chrono::nanoseconds limit = kDeadline) {
  Reply r;
  http::response_parser<http::string_body> p;
  p.body_limit(64 << 20);
  if (head) p.skip(true);
  beast::get_lowest_layer(c.stream).expires_after(limit);
  co_await http::async_read(c.stream, c.buf, p, asio::redirect_error(asio::use_awaitable, r.ec));
  if (!r.ec) r.res = p.release();
  co_return r;
}

// Reads until the peer closes; the error that ended it (eof for a clean
// close, beast::error::timeout when nothing happened within `limit`).
template <class C>
asio::awaitable<beast::error_code> ReadUntilClosed(C& c,
                                                   std::chrono::nanoseconds limit = kDeadline) {
  beast::get_lowest_layer(c.stream).expires_after(limit);
  char tmp[4096];
  for (;;) {
    beast::error_code ec;
    co_await c.stream.async_read_some(asio::buffer(tmp),
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
  }
}

inline std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

// A fresh directory under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("bellwick-net-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace bellwick::net::testsupport
