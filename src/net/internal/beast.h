// Beast-level types shared by the server and the WebSocket code. Included
// only by net's own .cpp files: Beast headers are heavy.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <memory>
#include <memory_resource>
#include <string>
#include <utility>
#include <vector>

#include "net/internal/websocket_impl.h"
#include "rt/error.h"

namespace bellwick::net::internal {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

using TcpStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Request header fields live in a per-connection arena that is reset after
// each request, so parsing a request does not touch the heap.
using FieldsAlloc = std::pmr::polymorphic_allocator<char>;
using Fields = bhttp::basic_fields<FieldsAlloc>;
using RequestParser = bhttp::request_parser<bhttp::buffer_body, FieldsAlloc>;
using BeastRequest = bhttp::request<bhttp::buffer_body, Fields>;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The connection behind a Request, as the WebSocket upgrade sees it.
class ConnAccess {
 public:
  virtual ~ConnAccess() = default;
  // Takes the stream away from the HTTP server and completes the handshake
  // with the given subprotocol ("" for none) and extra header fields.
  virtual boost::asio::awaitable<rt::Error> AcceptWebSocket(
      const std::string& subprotocol, const HeaderList& headers, std::chrono::nanoseconds timeout,
      std::shared_ptr<WebSocketImpl>* out) = 0;
};

// Completes a server handshake on `stream` (which must be idle, on its own
// strand, with its timeouts off). `keepalive` is held as long as the
// WebSocket lives (the TLS context of the server).
template <class Stream>
boost::asio::awaitable<rt::Error> AcceptOn(Stream stream, const BeastRequest& req,
                                           const std::string& subprotocol,
                                           const HeaderList& headers,
                                           std::chrono::nanoseconds timeout, std::string remote,
                                           std::shared_ptr<void> keepalive,
                                           std::shared_ptr<WebSocketImpl>* out);

extern template boost::asio::awaitable<rt::Error> AcceptOn<TcpStream>(
    TcpStream, const BeastRequest&, const std::string&, const HeaderList&, std::chrono::nanoseconds,
    std::string, std::shared_ptr<void>, std::shared_ptr<WebSocketImpl>*);
extern template boost::asio::awaitable<rt::Error> AcceptOn<TlsStream>(
    TlsStream, const BeastRequest&, const std::string&, const HeaderList&, std::chrono::nanoseconds,
    std::string, std::shared_ptr<void>, std::shared_ptr<WebSocketImpl>*);

// A deadline `d` from now; time_point::max() for "none".
inline std::chrono::steady_clock::time_point DeadlineIn(std::chrono::nanoseconds d) {
  auto now = std::chrono::steady_clock::now();
  if (d >= std::chrono::steady_clock::time_point::max() - now) {
    return std::chrono::steady_clock::time_point::max();
  }
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

}  // namespace bellwick::net::internal
