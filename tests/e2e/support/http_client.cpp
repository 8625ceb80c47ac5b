/*
 * Speaks HTTP/1.1 over a loopback socket, with OpenSSL on top when asked. Dial connects without
 * blocking so that the time-out can bound it, then makes the socket blocking with receive and send
 * time-outs. Fill is where response bytes come in: it appends them to buf_, and ReadLine and
 * ReadExactly take them off the front, so whatever arrives past one response stays there for the
 * next. ReadResponse is built on those three. Once eof_ is set it stays set, and the connection
 * yields no new bytes.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bellwick::e2e {

namespace {

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Strips blanks and tabs only. The result points into `s`, so the text behind it must outlive the
// result.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads errno, so call it before another library call can overwrite the value.
rt::Error Errno(std::string_view what) {
  return rt::NewError(std::string(what) + ": " + std::strerror(errno));
}

std::string SslErrors() {
  std::string out;
  // ERR_get_error removes the entry it returns. Draining the queue keeps old errors out of the
  // next message.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

}  // namespace

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpResponse::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

// Nothing is escaped or checked, and a "Host" or "Content-Length" given by the caller is sent as
// it stands, even a wrong one. A body of "abc" without a length header gets "Content-Length: 3".
std::string SerializeRequest(const HttpRequest& request, uint16_t port) {
  std::string out = request.method + " " + request.target + " HTTP/1.1\r\n";
  bool has_host = false, has_length = false;
  for (const auto& [k, v] : request.headers) {
    has_host = has_host || EqualFold(k, "Host");
    has_length = has_length || EqualFold(k, "Content-Length");
    out += k + ": " + v + "\r\n";
  }
  if (!has_host) out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!request.body.empty() && !has_length) {
    out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  out += "\r\n";
  out += request.body;
  return out;
}

rt::Result<std::unique_ptr<HttpConnection>> HttpConnection::Dial(uint16_t port,
                                                                 const ClientOptions& options) {
  // Each early return below destroys `c`, and its destructor releases whichever of the socket,
  // context and session exist by then.
  std::unique_ptr<HttpConnection> c(new HttpConnection());
  c->port_ = port;
  c->fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (c->fd_ < 0) return Errno("socket");
  if (!options.from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, options.from.c_str(), &local.sin_addr) != 1) {
      return rt::NewError("bind: not an IPv4 address: " + options.from);
    }
    // The local port was left at zero, so the kernel picks a free one on that address.
    if (bind(c->fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return Errno("bind");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(c->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return Errno("connect");
    pollfd pfd{c->fd_, POLLOUT, 0};
    int n = poll(&pfd, 1, static_cast<int>(options.timeout.count()));
    if (n == 0) return rt::NewError("connect: timed out");
    if (n < 0) return Errno("connect");
    // A writable socket only says that the attempt is over. SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(c->fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      // The outcome came through getsockopt, so it is copied to errno for Errno to describe.
      errno = err;
      return Errno("connect");
    }
  }
  // Blocking from here on, with the time-out on every read and write.
  fcntl(c->fd_, F_SETFL, fcntl(c->fd_, F_GETFL) & ~O_NONBLOCK);
  // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000. A timeval of zero
  // would mean no limit at all.
  timeval tv{};
  tv.tv_sec = options.timeout.count() / 1000;
  tv.tv_usec = (options.timeout.count() % 1000) * 1000;
  setsockopt(c->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(c->fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  // Sends small writes at once instead of holding them until earlier data is acknowledged.
  setsockopt(c->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  if (options.tls) {
    c->ctx_ = SSL_CTX_new(TLS_client_method());
    if (!c->ctx_) return rt::NewError("tls: " + SslErrors());
    if (!options.ca_file.empty()) {
      if (SSL_CTX_load_verify_locations(c->ctx_, options.ca_file.c_str(), nullptr) != 1) {
        return rt::NewError("tls: load " + options.ca_file + ": " + SslErrors());
      }
      SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_PEER, nullptr);
    }
    c->ssl_ = SSL_new(c->ctx_);
    SSL_set_fd(c->ssl_, c->fd_);
    if (!options.ca_file.empty()) {
      // The address is checked during the handshake, so it must be set before SSL_connect.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl_), "127.0.0.1");
    }
    if (SSL_connect(c->ssl_) != 1) return rt::NewError("tls handshake: " + SslErrors());
  }
  return c;
}

// The order matters: SSL_shutdown still writes its closing alert through fd_, so the socket is
// closed last. SSL_set_fd does not hand over the descriptor, which is why it needs its own close.
HttpConnection::~HttpConnection() {
  if (ssl_) {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) close(fd_);
}

// Loops because one call may take only part of the bytes. After an error some of them may already
// have been sent. Empty input does nothing.
rt::Error HttpConnection::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (ssl_) {
      int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) return rt::NewError("tls write: " + SslErrors());
      bytes.remove_prefix(static_cast<size_t>(n));
    } else {
      // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
      // by default end the test process.
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Errno("write");
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  return {};
}

// Does one successful read of at most 16 KiB, so callers loop until they have enough. After the
// end of the stream it returns 0 without touching the socket.
rt::Result<size_t> HttpConnection::Fill() {
  if (eof_) return size_t{0};
  char buf[16384];
  for (;;) {
    if (ssl_) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        buf_.append(buf, static_cast<size_t>(n));
        return static_cast<size_t>(n);
      }
      int err = SSL_get_error(ssl_, n);
      // An orderly TLS close, a reset and a bare close reported as SSL_ERROR_SYSCALL all count as
      // the end of the stream, not as errors, so WaitClosed can see them as closure.
      if (err == SSL_ERROR_ZERO_RETURN ||
          (err == SSL_ERROR_SYSCALL && (errno == 0 || errno == ECONNRESET))) {
        eof_ = true;
        return size_t{0};
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return rt::NewError("read: timed out");
      return rt::NewError("tls read: " + SslErrors());
    }
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // On this blocking socket EAGAIN means that SO_RCVTIMEO ran out.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return rt::NewError("read: timed out");
    if (n < 0 && errno == ECONNRESET) {
      eof_ = true;
      return size_t{0};
    }
    if (n < 0) return Errno("read");
    if (n == 0) eof_ = true;
    buf_.append(buf, static_cast<size_t>(n));
    return static_cast<size_t>(n);
  }
}

// Searches buf_ before reading, since a line may have come with earlier bytes, and searches it
// again after each read, so a CRLF split across two reads is found. The CRLF is removed but not
// returned. If the stream ends inside a line, that is an error.
rt::Result<std::string> HttpConnection::ReadLine() {
  for (;;) {
    size_t pos = buf_.find("\r\n");
    if (pos != std::string::npos) {
      std::string line = buf_.substr(0, pos);
      buf_.erase(0, pos + 2);
      return line;
    }
    rt::Result<size_t> n = Fill();
    if (!n) return n.error();
    if (*n == 0) return rt::NewError("read: connection closed");
  }
}

// Appends to `out` rather than replacing it, which is how chunks join into one body. On failure
// nothing is taken from buf_.
rt::Error HttpConnection::ReadExactly(size_t n, std::string* out) {
  while (buf_.size() < n) {
    rt::Result<size_t> got = Fill();
    if (!got) return got.error();
    if (*got == 0) return rt::NewError("read: connection closed inside the body");
  }
  out->append(buf_, 0, n);
  buf_.erase(0, n);
  return {};
}

rt::Result<HttpResponse> HttpConnection::ReadResponse(bool head) {
  HttpResponse r;
  rt::Result<std::string> status_line = ReadLine();
  if (!status_line) return status_line.error();
  std::string_view sl = *status_line;
  size_t sp1 = sl.find(' ');
  if (sp1 == std::string_view::npos) return rt::NewError("bad status line: " + *status_line);
  r.version = std::string(sl.substr(0, sp1));
  std::string_view rest = sl.substr(sp1 + 1);
  // For "HTTP/1.1 200 OK" the rest is "200 OK" and sp2 is 3. Without a second blank, sp2 is npos,
  // the whole rest is the status and the reason stays empty.
  size_t sp2 = rest.find(' ');
  try {
    r.status = std::stoi(std::string(rest.substr(0, sp2)));
  } catch (...) {
    return rt::NewError("bad status line: " + *status_line);
  }
  if (sp2 != std::string_view::npos) r.reason = std::string(rest.substr(sp2 + 1));

  for (;;) {
    rt::Result<std::string> line = ReadLine();
    if (!line) return line.error();
    if (line->empty()) break;
    size_t colon = line->find(':');
    if (colon == std::string::npos) return rt::NewError("bad header line: " + *line);
    r.headers.emplace_back(std::string(Trim(std::string_view(*line).substr(0, colon))),
                           std::string(Trim(std::string_view(*line).substr(colon + 1))));
  }

  // These responses have no body, whatever their headers say. An interim 1xx is returned as a
  // response of its own, so the final one needs another ReadResponse.
  if (head || r.status / 100 == 1 || r.status == 204 || r.status == 304) return r;

  std::optional<std::string> te = r.Header("Transfer-Encoding");
  // Tested before "Content-Length", so chunked coding wins when both headers are present.
  if (te && EqualFold(Trim(*te), "chunked")) {
    for (;;) {
      rt::Result<std::string> size_line = ReadLine();
      if (!size_line) return size_line.error();
      size_t size = 0;
      try {
        // stoul stops at the first character that is not a hex digit, so "1a;x=1" gives 26 and the
        // chunk extension is ignored.
        size = std::stoul(*size_line, nullptr, 16);
      } catch (...) {
        return rt::NewError("bad chunk size: " + *size_line);
      }
      if (size == 0) {
        // Trailers end with an empty line.
        for (;;) {
          rt::Result<std::string> t = ReadLine();
          if (!t) return t.error();
          if (t->empty()) break;
        }
        return r;
      }
      if (rt::Error e = ReadExactly(size, &r.body)) return e;
      // The CRLF after the data is not part of the chunk's size. Left in place, it would be read
      // as the next size line.
      rt::Result<std::string> crlf = ReadLine();
      if (!crlf) return crlf.error();
    }
  }
  if (std::optional<std::string> cl = r.Header("Content-Length")) {
    size_t n = 0;
    try {
      n = std::stoul(*cl);
    } catch (...) {
      return rt::NewError("bad Content-Length: " + *cl);
    }
    if (rt::Error e = ReadExactly(n, &r.body)) return e;
    return r;
  }
  // With neither header, only the end of the connection marks the end of the body, so nothing more
  // can be read on this connection afterwards.
  for (;;) {
    rt::Result<size_t> n = Fill();
    if (!n) return n.error();
    if (*n == 0) break;
  }
  r.body = std::move(buf_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  buf_.clear();
  return r;
}

rt::Result<HttpResponse> HttpConnection::RoundTrip(const HttpRequest& request) {
  if (rt::Error e = Write(SerializeRequest(request, port_))) return e;
  // A HEAD response may announce a length without sending a body; without the flag, ReadResponse
  // would wait for bytes that never come.
  return ReadResponse(request.method == "HEAD");
}

bool HttpConnection::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Bytes OpenSSL has already decrypted do not make the socket readable, so poll could wait in
    // vain while they are pending.
    if (!ssl_ || SSL_pending(ssl_) == 0) {
      pollfd pfd{fd_, POLLIN, 0};
      int n = poll(&pfd, 1, static_cast<int>(left.count()));
      if (n == 0) return false;
      if (n < 0 && errno != EINTR) return false;
    }
    // Drops unread bytes before each read, so a talkative server cannot grow buf_. Any response
    // not yet read is lost.
    buf_.clear();
    rt::Result<size_t> got = Fill();
    if (!got) return false;
  }
  return true;
}

rt::Result<HttpResponse> Fetch(uint16_t port, const HttpRequest& request,
                               const ClientOptions& options) {
  rt::Result<std::unique_ptr<HttpConnection>> c = HttpConnection::Dial(port, options);
  if (!c) return c.error();
  return (*c)->RoundTrip(request);
}

}  // namespace bellwick::e2e
