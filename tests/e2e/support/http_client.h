// A small blocking HTTP/1.1 client for process-level tests, plain or TLS,
// that talks to 127.0.0.1 only and sends request targets exactly as given
// (unclean paths included), so route rules can be tested byte for byte.
//
//   rt::Result<e2e::HttpResponse> r = e2e::Fetch(port, {.target = "/healthz"});
//   EXPECT_EQ(r->status, 200);
//   EXPECT_EQ(r->Header("Content-Type"), "application/json");
//
//   // Several requests on one kept-alive connection:
//   auto c = e2e::HttpConnection::Dial(port, {.tls = true, .ca_file = cert});
//   auto a = (*c)->RoundTrip({.method = "HEAD", .target = "/"});
//   auto b = (*c)->RoundTrip({.target = "/", .headers = {{"Range", "bytes=0-9"}}});
//
// Every connect, read and write is bounded by the options' time-out. Bodies
// are read by "Content-Length", by chunked coding, or to the connection's end.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/error.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace bellwick::e2e {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  Headers headers;   // "Host" is added unless given
  std::string body;  // "Content-Length" is added when non-empty
};

struct HttpResponse {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;

  // The first value of header `name` (any letter case).
  std::optional<std::string> Header(std::string_view name) const;
  // Every value of header `name`.
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

struct ClientOptions {
  bool tls = false;
  // TLS: verify the server's certificate (and 127.0.0.1 as its address)
  // against this PEM file; empty: accept any certificate.
  std::string ca_file;
  std::chrono::milliseconds timeout{5000};
  // The local IPv4 address to connect from (another loopback address is
  // another source to the gateway); empty: the kernel's choice.
  std::string from;
};

class HttpConnection {
 public:
  // Connects to 127.0.0.1:`port` (from options.from, when given) and
  // completes the TLS handshake.
  static rt::Result<std::unique_ptr<HttpConnection>> Dial(uint16_t port,
                                                          const ClientOptions& options = {});
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Sends the request and reads its response.
  rt::Result<HttpResponse> RoundTrip(const HttpRequest& request);
  // Writes raw bytes.
  rt::Error Write(std::string_view bytes);
  // Reads one response; `head` says the request was HEAD (no body follows).
  rt::Result<HttpResponse> ReadResponse(bool head = false);
  // True when the server ends the connection within `timeout` (bytes that
  // arrive meanwhile are discarded).
  bool WaitClosed(std::chrono::milliseconds timeout);

  uint16_t port() const { return port_; }

 private:
  HttpConnection() = default;
  // Appends what arrives to buf_; 0 at the end of the stream.
  rt::Result<size_t> Fill();
  rt::Result<std::string> ReadLine();
  rt::Error ReadExactly(size_t n, std::string* out);

  int fd_ = -1;
  uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
  bool eof_ = false;
};

// The request's wire form ("Host: 127.0.0.1:<port>" unless given).
std::string SerializeRequest(const HttpRequest& request, uint16_t port);

// One request on a fresh connection, closed afterwards.
rt::Result<HttpResponse> Fetch(uint16_t port, const HttpRequest& request,
                               const ClientOptions& options = {});

}  // namespace bellwick::e2e
