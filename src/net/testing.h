// Runs a handler against a request built in memory and records its answer,
// without sockets: for tests of handlers and route tables.
//
//   net::testing::Recorded got =
//       net::testing::Serve(handler, net::testing::Req("GET", "/api/status", {{"Authorization",
//       "Bearer t"}}));
//   EXPECT_EQ(got.status, 200);
//   EXPECT_EQ(got.header.Get("Content-Type"), "application/json");
//
// A HEAD request discards the body as the server does. The recorded header
// holds the fields the handler set (the server's own framing fields are not
// added). Serve runs the handler on a private event loop on the calling
// thread; ServeAsync runs it in the calling coroutine.
//
//   size_t fds = net::testing::OpenDescriptors();      // this process's (or a pid's)
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "net/http.h"

namespace bellwick::net::testing {

struct TestRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote_addr = "192.0.2.10:40000";
  bool tls = false;
  // The request's context (Request::Context); none: one that never ends.
  rt::ContextPtr ctx;
};

// A request with the given method, target and header fields.
inline TestRequest Req(std::string method, std::string target,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
  TestRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  return r;
}

struct Recorded {
  int status = 0;
  net::Header header;
  std::string body;
  // Flush calls the handler made.
  int flushes = 0;
};

boost::asio::awaitable<Recorded> ServeAsync(const Handler& handler, TestRequest request);
Recorded Serve(const Handler& handler, TestRequest request);

// The descriptors a process has open now (0: this one), from /proc.
size_t OpenDescriptors(pid_t pid = 0);

}  // namespace bellwick::net::testing
