// The HTTP request and response types every handler sees, free of Beast.
//
//   net::Handler health = [](net::Request& req, net::ResponseWriter& w) -> net::Task {
//     w.Header().Set("Content-Type", "application/json");
//     w.WriteHeader(200);
//     w.Write("{\"ok\":true}\n");
//     co_return;
//   };
//
//   // Reading a body, streaming an answer:
//   rt::Result<std::string> body = co_await req.ReadBody(1 << 20);   // ErrBodyTooLarge beyond
//   w.Write(chunk);
//   if (rt::Error err = co_await w.Flush()) co_return;                // headers + chunk sent now
//
// A handler is a coroutine that runs on its connection's strand. Write never
// waits: it appends to the response buffer, and the server sends the whole
// answer with a "Content-Length" once the handler returns. Flush sends what is
// buffered at once (the header first; chunked unless the handler set a
// "Content-Length"), for answers that stream. A HEAD request's body is
// counted but never sent. The request and the writer live until the handler
// returns; keep no reference to them afterwards.
//
// For tests and in-process callers, net/testing.h runs a handler against a
// request built in memory and records the answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/context.h"
#include "rt/error.h"
#include "rt/text.h"

namespace bellwick::net {

class Request;
class ResponseWriter;

using Task = boost::asio::awaitable<void>;
// Serves one request. Exceptions that escape it are caught by the server,
// which answers 500 when nothing was sent yet and closes the connection.
using Handler = std::function<Task(Request&, ResponseWriter&)>;

// ReadBody found more bytes than its limit.
inline const rt::Error ErrBodyTooLarge = rt::NewError("http: request body too large");
// The connection's stream has been taken over (by a WebSocket upgrade).
inline const rt::Error ErrHijacked = rt::NewError("http: connection has been hijacked");

// Longest name, and longest value, of one header field that Beast's field
// storage holds (it throws for more). The parsers of outside input turn a
// longer field into their header limit's error (net/parse_guard.h), and
// fields passed on from a peer (a tunnel's answer) are refused beyond it.
inline constexpr size_t kMaxHeaderFieldBytes = 65533;

// The reason phrase of a status code ("Not Found"); "" for unknown codes.
std::string_view StatusText(int status);

// Response header fields: names compared without regard to letter case,
// written in the case given. Storage is kept across Reset() so a connection
// that serves many requests does not allocate for each.
class Header {
 public:
  // Replaces every field of that name with one.
  void Set(std::string_view name, std::string_view value);
  // Adds one more field of that name.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value, "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of that name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  size_t Size() const { return n_; }
  // Calls fn(name, value) for every field in order.
  template <class F>
  void ForEach(F&& fn) const {
    for (size_t i = 0; i < n_; ++i)
      fn(std::string_view(entries_[i].first), std::string_view(entries_[i].second));
  }
  void Reset() { n_ = 0; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
  size_t n_ = 0;
};

// True when `a` and `b` are equal ignoring ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// `s` without the optional white space (spaces and tabs) that may stand
// around a header value or a list element.
inline std::string_view TrimOWS(std::string_view s) { return rt::TrimAny(s, " \t"); }

namespace internal {
// What a Request reads from its connection (or from memory in tests).
class RequestSource {
 public:
  virtual ~RequestSource() = default;
  virtual std::string_view Header(std::string_view name) const = 0;
  virtual std::vector<std::string_view> HeaderValues(std::string_view name) const = 0;
  virtual void ForEachHeader(
      const std::function<void(std::string_view, std::string_view)>& fn) const = 0;
  // Body bytes into buf; 0 at the end of the body.
  virtual boost::asio::awaitable<rt::Result<size_t>> ReadSome(char* buf, size_t n) = 0;
  virtual bool BodyDone() const = 0;
  virtual std::string_view RemoteAddr() const = 0;
  virtual bool IsTLS() const = 0;
  // See Request::Context and Request::StreamBody; a source without a
  // connection has a context that never ends.
  virtual rt::ContextPtr Context() { return nullptr; }
  virtual void StreamBody() {}
  virtual void CancelBodyRead() {}
  virtual void AbortConnection() {}
};
class ResponseSink;
class ConnAccess;
}  // namespace internal

class Request {
 public:
  // Built by the server (or by net/testing.h) around a source. `target` is
  // the request target as sent; Init parses it and fails for a target that
  // is neither origin form, absolute form nor "*".
  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  rt::Error Init(std::string_view method, std::string_view target, int version,
                 internal::RequestSource* source, internal::ConnAccess* conn = nullptr);

  std::string_view Method() const { return method_; }
  std::string_view Target() const { return target_; }
  // The decoded path ("/a b" for "/a%20b").
  const std::string& Path() const { return path_; }
  // The path as sent, still percent-encoded.
  std::string_view RawPath() const { return raw_path_; }
  std::string_view RawQuery() const { return raw_query_; }
  // The first value of a query parameter, decoded ("+" is a blank); none
  // when absent.
  std::optional<std::string> QueryValue(std::string_view key) const;
  // 11 for HTTP/1.1, 10 for HTTP/1.0.
  int Version() const { return version_; }

  std::string_view Header(std::string_view name) const { return src_->Header(name); }
  std::vector<std::string_view> HeaderValues(std::string_view name) const {
    return src_->HeaderValues(name);
  }
  void ForEachHeader(const std::function<void(std::string_view, std::string_view)>& fn) const {
    src_->ForEachHeader(fn);
  }
  // The "Host" header, or the authority of an absolute-form target.
  std::string_view Host() const;
  std::string_view RemoteAddr() const { return src_->RemoteAddr(); }
  bool IsTLS() const { return src_->IsTLS(); }
  // The declared "Content-Length"; none when absent or not a number.
  std::optional<uint64_t> ContentLength() const;

  // Values of the route pattern's wildcards, set by the route table.
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string_view value);

  // Reads up to `limit` bytes of body; ErrBodyTooLarge when there is more.
  boost::asio::awaitable<rt::Result<std::string>> ReadBody(size_t limit);
  // Reads some body bytes; 0 at the end.
  boost::asio::awaitable<rt::Result<size_t>> ReadSome(char* buf, size_t n) {
    return src_->ReadSome(buf, n);
  }

  // Ends when the client's connection closes (noticed while the handler
  // waits, once the body has been read), when the server shuts down or
  // closes, and when the handler returns.
  rt::ContextPtr Context() const;
  // The handler reads the body itself while its answer goes out: the server
  // reads nothing of the body before the answer's header, and a body the
  // handler leaves unread closes the connection after the answer.
  void StreamBody() {
    if (src_) src_->StreamBody();
  }
  // Gives up the rest of the body: a read waiting for it fails at once, and
  // so does every later one; the connection closes after the answer. Called
  // on the handler's executor.
  void CancelBodyRead() {
    if (src_) src_->CancelBodyRead();
  }
  // Closes the connection at once: a write or read under way fails, nothing
  // more is sent, and the connection is not used again. For a handler whose
  // client stopped reading its answer. Called on the handler's executor.
  void AbortConnection() {
    if (src_) src_->AbortConnection();
  }

  internal::ConnAccess* Conn() const { return conn_; }

 private:
  std::string_view method_;
  std::string_view target_;
  std::string_view raw_path_;
  std::string_view raw_query_;
  std::string_view authority_;
  std::string path_;
  int version_ = 11;
  std::vector<std::pair<std::string, std::string>> path_values_;
  internal::RequestSource* src_ = nullptr;
  internal::ConnAccess* conn_ = nullptr;
};

class ResponseWriter {
 public:
  ResponseWriter() = default;
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  net::Header& Header() { return header_; }
  const net::Header& Header() const { return header_; }
  // Sets the status; only the first call counts.
  void WriteHeader(int status) {
    if (status_ == 0) status_ = status;
  }
  // Appends body bytes (implies status 200 when none was set).
  void Write(std::string_view data);
  // Appends bytes that the caller keeps alive until the response is sent
  // (static or embedded data), without copying them.
  void WriteView(std::string_view data);
  // Sends the header and everything buffered now. Errors: the connection's
  // write error, ErrHijacked.
  boost::asio::awaitable<rt::Error> Flush();

  int Status() const { return status_ == 0 ? 200 : status_; }
  bool StatusSet() const { return status_ != 0; }
  bool HeaderSent() const { return header_sent_; }
  bool Hijacked() const { return hijacked_; }
  // Body bytes written by the handler so far (counted for HEAD too).
  uint64_t BytesWritten() const { return written_; }

  // ---- Used by the server and the recorder ----
  void Reset(bool discard_body, internal::ResponseSink* sink);
  // The buffered body: the owned bytes, or the one borrowed view.
  std::string_view Buffered() const { return view_only_ ? view_ : std::string_view(buf_); }
  void ClearBuffered() {
    buf_.clear();
    view_ = {};
    view_only_ = false;
  }
  bool DiscardsBody() const { return discard_; }
  void MarkHeaderSent() { header_sent_ = true; }
  void MarkHijacked() { hijacked_ = true; }

 private:
  net::Header header_;
  int status_ = 0;
  bool header_sent_ = false;
  bool hijacked_ = false;
  bool discard_ = false;
  bool view_only_ = false;
  uint64_t written_ = 0;
  std::string buf_;
  std::string_view view_;
  internal::ResponseSink* sink_ = nullptr;
};

namespace internal {
// Where Flush goes.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual boost::asio::awaitable<rt::Error> FlushResponse(ResponseWriter& w) = 0;
};
}  // namespace internal

// ---- Small helpers shared by handlers ----

// Percent-decodes `in`; none for a malformed escape. With `plus_is_space`
// "+" becomes a blank (query strings).
std::optional<std::string> PercentDecode(std::string_view in, bool plus_is_space = false);
// Escapes a path for a "Location" header: bytes outside the unreserved set,
// the sub-delimiters, ":", "@" and "/" become %XX.
std::string EscapePath(std::string_view path);
// Answers with a plain-text body `text` followed by a line feed
// ("text/plain; charset=utf-8", "X-Content-Type-Options: nosniff").
void WriteText(ResponseWriter& w, int status, std::string_view text);
// The value of "Date" for now ("Mon, 02 Jan 2006 15:04:05 GMT"), cached per second.
std::string_view HTTPDate();

}  // namespace bellwick::net
