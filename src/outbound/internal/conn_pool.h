// Idle keep-alive connections of one outbound client, kept for reuse.
//
//   auto pool = std::make_shared<ConnPool>(PoolLimits{.max_idle = 128, ...});
//   PoolKey key{.scheme = "https", .host = "img.example", .port = 443, .address = checked};
//   if (std::optional<PooledConn> c = pool->Take(key, ex)) ...   // reuse it
//   pool->Put(std::move(key), std::move(conn));                  // after a complete response
//
// A connection is found again only under the key it was made for: the
// scheme, the host name it was made for (its TLS server name and the name
// its certificate was checked against), the port and the very address that
// passed the connect-time check, and only by a caller on the executor the
// socket belongs to (a Beast stream is used from its own executor only).
// Take skips a connection that has gone quiet for longer than the idle time
// and one whose socket is readable (the server closed it, or sent bytes
// nobody asked for). Put drops the oldest idle connection when the pool is
// full, and a sweep on the event loop closes those idle past their time.
//
// Idle sockets belong to the event loops that made them: a client that pools
// must be destroyed before those loops are.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rt/context.h"

namespace bellwick::outbound::internal {

using TcpStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

struct PoolKey {
  std::string scheme;  // "http" or "https"
  std::string host;    // as used for the TLS server name and the name check
  uint16_t port = 0;
  boost::asio::ip::address address;  // the address the connect check passed
  bool operator==(const PoolKey&) const = default;
  // The same scheme, host and port (the per-host limit counts these).
  bool SameHost(const PoolKey& o) const {
    return port == o.port && scheme == o.scheme && host == o.host;
  }
};

// One connection: `tcp` for http, `tls` for https.
struct PooledConn {
  std::unique_ptr<TcpStream> tcp;
  std::unique_ptr<TlsStream> tls;
  TcpStream& Lowest() { return tls ? tls->next_layer() : *tcp; }
};

struct PoolLimits {
  size_t max_idle = 0;           // in all; 0 keeps none
  size_t max_idle_per_host = 0;  // per scheme, host and port
  std::chrono::nanoseconds idle_timeout{0};
};

class ConnPool : public std::enable_shared_from_this<ConnPool> {
 public:
  explicit ConnPool(PoolLimits limits) : limits_(limits) {}

  // An idle connection made for `key` on `executor` that still looks usable,
  // the one used last first; none otherwise.
  std::optional<PooledConn> Take(const PoolKey& key, const boost::asio::any_io_executor& executor);
  // Keeps `conn` (after a complete response, with no operation pending) for
  // reuse.
  void Put(PoolKey key, PooledConn conn);
  size_t IdleCount() const;

 private:
  struct Idle {
    PoolKey key;
    boost::asio::any_io_executor executor;
    PooledConn conn;
    rt::TimePoint since;
  };
  // Removes the connections idle past their time into `out`; under mu_.
  void TakeExpiredLocked(rt::TimePoint now, std::vector<Idle>& out);
  // Closes expired connections until none is idle (one sweep at a time).
  static boost::asio::awaitable<void> Sweep(std::weak_ptr<ConnPool> pool);

  const PoolLimits limits_;
  mutable std::mutex mu_;
  std::vector<Idle> idle_;  // guarded by mu_; oldest first
  bool sweeping_ = false;   // guarded by mu_
};

}  // namespace bellwick::outbound::internal
