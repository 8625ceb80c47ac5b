// The runtime's HTTP client (libcurl underneath), for calls made from plain
// threads: the chat-completions provider and the tools.
//
//   tervald::HttpClient client;                      // pool: 256 idle, 64 per host, 90 s
//   tervald::HttpRequest req{"POST", base + "/chat/completions",
//                            {{"Content-Type", "application/json"}}, body};
//   rt::Result<std::unique_ptr<tervald::HttpResponse>> res = client.Do(ctx, req);
//   if (!res) return res.error();                    // transport failure, or ctx's error
//   (*res)->Status();                                // 429
//   (*res)->StatusLine();                            // "429 Too Many Requests"
//   (*res)->Header("Content-Type");
//   char buf[4096];
//   rt::Result<size_t> n = (*res)->Read(buf, sizeof buf);   // 0 at the end of the body
//
// Do blocks until the response header has arrived; Read blocks until body
// bytes are there. Both end at once with the context's error (rt::ErrCanceled
// or rt::ErrDeadlineExceeded) when the context ends: the exchange is aborted
// and its connection closed. A response closed (or destroyed) before its body
// was read to the end closes its connection too; one read to the end hands it
// back to the pool for the next request to the same scheme, host and port.
// Never call Do or Read on an event-loop thread.
//
// Only http:// and https:// URLs are accepted; redirects are followed only
// when the request allows some (never to another scheme);
// https:// verifies the certificate and the host name. The client adds no
// header of its own beyond what HTTP needs (Host, Content-Length) and curl's
// "Accept: */*"; it never sends "Expect: 100-continue".
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/context.h"
#include "rt/error.h"

namespace bellwick::tervald {

// A source of body bytes: Read fills up to `n` bytes of `buf` and returns how
// many; 0 at the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual rt::Result<size_t> Read(char* buf, size_t n) = 0;
};

// The cause of every error about a URL that cannot be used (malformed, or
// not http:// or https://); nothing was sent.
inline const rt::Error ErrUnusableURL = rt::NewError("unusable URL");

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Redirects followed, to http:// and https:// only; 0: none (the 3xx
  // answer is the response).
  int max_redirects = 0;
};

namespace internal {
struct Exchange;
class ConnectionPool;
}  // namespace internal

class HttpResponse final : public Reader {
 public:
  ~HttpResponse() override;
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  int Status() const;
  // The code, a blank and the reason phrase as received ("429 Too Many
  // Requests"); the standard phrase when the server sent none.
  const std::string& StatusLine() const;
  // The first value of a response header field (names compared without
  // regard to case); "" when absent.
  std::string_view Header(std::string_view name) const;

  rt::Result<size_t> Read(char* buf, size_t n) override;
  // Ends the exchange (also done by the destructor).
  void Close();

 private:
  friend class HttpClient;
  explicit HttpResponse(std::unique_ptr<internal::Exchange> ex);
  std::unique_ptr<internal::Exchange> ex_;
};

class HttpClient {
 public:
  struct Options {
    size_t max_idle = 256;          // idle connections kept in all
    size_t max_idle_per_host = 64;  // ... and per scheme, host and port
    std::chrono::nanoseconds idle_timeout = std::chrono::seconds(90);
    std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
  };

  HttpClient();
  explicit HttpClient(Options options);
  // Closes every idle connection. Responses still open must end first.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and waits for the response header. Safe from many
  // threads at once. Errors: a URL that cannot be used (`invalid URL: …`,
  // `unsupported URL scheme "…"`; cause ErrUnusableURL), the transport's
  // failure, the context's error.
  rt::Result<std::unique_ptr<HttpResponse>> Do(const rt::ContextPtr& ctx,
                                               const HttpRequest& request);

  // Idle connections held right now (for tests).
  size_t IdleConnections() const;

 private:
  Options options_;
  std::shared_ptr<internal::ConnectionPool> pool_;
};

}  // namespace bellwick::tervald
