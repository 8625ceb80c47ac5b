// The HTTP/1.1 server (plain or TLS) on the shared event loop.
//
//   net::ServerOptions opt;
//   opt.addr = cfg.HTTPAddr;                         // "127.0.0.1:8080", ":8080", "[::1]:0"
//   opt.handler = routes->Handler();
//   opt.tls_cert_file = cfg.TLSCert;                 // TLS when either file is set
//   opt.tls_key_file = cfg.TLSKey;
//   opt.loops = &loops;                              // optional: connections on an rt::LoopPool
//   auto server = std::make_shared<net::Server>(pool.Executor(), std::move(opt));
//
//   rt::Spawn(pool.Executor(), [](std::shared_ptr<net::Server> s, rt::ChanPtr<rt::Error> errs)
//       -> boost::asio::awaitable<void> {
//     rt::Error err = co_await s->ListenAndServe();
//     if (!rt::Is(err, net::ErrServerClosed)) errs->TrySend(err);   // bind, TLS files, accept
//   }(server, errs), "http listener");
//   ...
//   if (rt::Error err = server->Shutdown(rt::DeadlineAfter(10s))) log "http shutdown error";
//
// Each accepted connection is one coroutine on its own strand of the pool, or
// on one of the loops when they are given: it waits for a request (the header
// deadline for the first, the idle deadline between requests), reads the
// header under the header deadline, runs the handler and writes the answer.
// Each read of a body the handler asks for must bring bytes within the header
// time, and a body the handler left unread is drained within the header time;
// the handler itself has no deadline, but each write of an answer must see
// the socket take bytes within the write time (a client that stops reading
// loses the connection; one that reads slowly does not). When the cap is
// reached, the connection that has been idle longest (waiting for a request),
// or else the one whose partial request header began first, is closed to
// make room before a newcomer is refused; with a cap, one
// source address holds at most its share of it, and what it opens beyond
// that is refused at accept. Shutdown stops
// accepting, closes idle connections at once, lets
// each busy one finish its request and then closes it, and returns when none
// is left or the deadline passes (rt::ErrDeadlineExceeded). A connection
// handed to a WebSocket is no longer the server's: Shutdown does not wait for
// it and Close does not cut it. Nothing is logged per request. See README.md.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/http.h"
#include "net/source.h"
#include "rt/context.h"
#include "rt/error.h"
#include "rt/loop_pool.h"

namespace bellwick::net {

// Serve and ListenAndServe return it once Shutdown or Close was called.
inline const rt::Error ErrServerClosed = rt::NewError("http: Server closed");

struct ServerOptions {
  // "host:port"; an empty host listens on every interface, port 0 picks one.
  std::string addr;
  Handler handler;
  // Time for a request's header to arrive in full (and for a TLS handshake).
  std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(10);
  // Time a keep-alive connection may wait for its next request.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(120);
  // Largest request header accepted; larger ones get 431. The trailer
  // fields of a chunked body have the same limit (beyond it: 400).
  size_t max_header_bytes = 1 << 20;
  // Time each socket write of an answer (the server's own ones included)
  // has to take at least one byte; the connection closes when it passes.
  // Between writes (a handler that takes its time) nothing is timed. 0: no
  // limit.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(10);
  // Open HTTP connections (upgraded ones are not counted). A connection
  // accepted when they are all open closes the one that has waited longest
  // for its next request (or its first), or else the one still reading the
  // request header that began first, and takes its place; when none is
  // waiting or reading, the newcomer is answered 503 and closed. 0: no limit.
  size_t max_connections = 0;
  // Open HTTP connections of one source (net::SourceOf: an IPv4 address or
  // an IPv6 /64), counted as max_connections is, so that one source cannot
  // fill what the others need. A connection over it is refused at accept at
  // once: answered 503 when the socket takes the answer at once (plain TCP)
  // and closed, never served; so is one while kMaxUnservedPerSource
  // connections of its source wait for their first request. 0: max_connections /
  // kConnectionSourceShare, at least 1; no limit without a cap.
  size_t max_connections_per_source = 0;
  // Reverse proxies whose "X-Forwarded-For" or "Forwarded" header names the
  // client (TrustedProxies::ClientOf): Request::RemoteAddr, and so every
  // per-source bound and log line after the header, is that client's. Their
  // own connections count against max_connections but hold no source's
  // share. Empty: every request is its peer's.
  TrustedProxies trusted_proxies;
  // PEM files; TLS is served when either is set (both are then needed).
  std::string tls_cert_file;
  std::string tls_key_file;
  // Event loops run by one thread each; it must outlive the server. Each
  // accepted connection goes to the loop with the least weight and holds a
  // weight of 1 there while it lives; the connection, its handlers and a
  // WebSocket made from it stay on their loop. Null: each connection gets a
  // strand of the server's executor.
  rt::LoopPool* loops = nullptr;
};

// One source's share of the connection cap by default (a quarter).
inline constexpr size_t kConnectionSourceShare = 4;
// With a cap, connections of one source whose request has not reached the
// handler yet (accepted and not yet read or parsed, or a keep-alive
// connection whose next header has begun to arrive) at once; a newcomer
// over it is refused at accept as those over the share are, and a kept
// connection whose next request would go over it is answered 503 and
// closed. So a source that connects faster than the server serves, or that
// holds headers half-sent, queues only this much work ahead of others.
inline constexpr size_t kMaxUnservedPerSource = 256;

namespace internal {
struct ServerState;
}

class Server {
 public:
  Server(boost::asio::any_io_executor executor, ServerOptions options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Closes the listener and every connection still tracked.
  ~Server();

  // Loads the TLS files when set, then binds and listens. A host name is
  // looked up with a blocking call: call it from a plain thread (or give an
  // address literal). Errors: "listen tcp <addr>: <reason>",
  // "load TLS key pair: ...".
  rt::Error Listen();
  // The bound port (after listening).
  uint16_t Port() const;
  // Whether the listener is bound to a loopback address (after listening):
  // its peers are then on this host, often a reverse proxy.
  bool OnLoopback() const;
  // Accepts until Shutdown or Close (then ErrServerClosed) or an accept error
  // that does not pass (that error). Listens first, without blocking, when
  // Listen was not called.
  boost::asio::awaitable<rt::Error> Serve();
  // The same as Serve: listen (when not yet done), then accept.
  boost::asio::awaitable<rt::Error> ListenAndServe();

  // Graceful stop, described above. Blocks the calling thread: never call it
  // on an event-loop thread.
  rt::Error Shutdown(rt::TimePoint deadline);
  // Stops accepting and closes every tracked connection at once.
  void Close();

  // Connections the server tracks right now (upgraded ones are not counted).
  size_t ConnectionCountForTest() const;
  // Of those, the ones waiting for a request that a newcomer at the cap
  // could close (kept only with a cap).
  size_t IdleConnectionCountForTest() const;
  // Of those, the ones whose request header has begun to arrive and waits
  // for the rest (kept only with a cap).
  size_t ReadingConnectionCountForTest() const;
  // Connections refused at accept so far for their source's share.
  uint64_t SourceRefusalsForTest() const;

 private:
  std::shared_ptr<internal::ServerState> state_;
};

}  // namespace bellwick::net
