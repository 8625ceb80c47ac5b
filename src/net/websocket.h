// WebSocket connections over plain TCP or TLS, one type for both.
//
//   // Server side, inside an HTTP handler:
//   net::UpgradeOptions up;
//   up.subprotocols = {"bellwick.v2.pb"};          // offered, not required
//   up.check_origin = [](const net::Request& r) { return shared::OriginAllowed(...); };
//   rt::Result<net::WebSocketPtr> ws = co_await net::Upgrade(req, w, up);
//   if (!ws) co_return;                             // the refusal was answered already
//   (*ws)->SetReadLimit(4 << 20);
//   rt::Result<net::Message> m = co_await (*ws)->ReadMessage();
//   rt::Error err = co_await (*ws)->WriteBinary(bytes, 10s);
//
//   // Client side (tests, the headless runtime):
//   net::DialOptions d;
//   d.url = "ws://127.0.0.1:8080/ws/v2/agent";
//   d.headers = {{"Authorization", "Bearer ..."}};
//   rt::Result<net::WebSocketPtr> ws = co_await net::Dial(std::move(d));
//
// Threading: any coroutine, on any executor, may call the operations; each
// runs on the connection's own strand. At most one ReadMessage at a time;
// writes (WriteBinary, WriteText, Ping, Close, CloseNow) may come from several
// coroutines at once and go out one after the other; WriteMessages puts
// several whole messages on the wire with one socket write. Pings from the peer are
// answered while a read is waiting; the control callback sees every ping,
// pong and close frame that arrives. A write or read that passes its time
// limit breaks the connection (ErrTimeout), as does Abort(). The connection
// stays open while a WebSocketPtr to it exists and it has not been closed;
// dropping the last pointer closes it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http.h"
#include "rt/context.h"
#include "rt/error.h"

namespace bellwick::net {

inline constexpr std::chrono::nanoseconds kNoTimeout = std::chrono::nanoseconds::max();

// The connection is closed: the peer sent a close frame (see PeerCloseStatus),
// or Close was called.
inline const rt::Error ErrWebSocketClosed = rt::NewError("websocket: connection closed");
// A message was larger than the read limit; a close frame 1009 was sent.
inline const rt::Error ErrReadLimit = rt::NewError("websocket: read limit exceeded");
// A read or write passed its time limit; the connection is broken.
inline const rt::Error ErrTimeout = rt::NewError("i/o timeout");

enum class MessageType { kText, kBinary };
struct Message {
  MessageType type = MessageType::kBinary;
  std::string data;
};

// One message of a WriteMessages batch; `data` must stay valid until the
// batch's write has returned.
struct OutgoingMessage {
  MessageType type = MessageType::kBinary;
  std::string_view data;
};

enum class ControlKind { kPing, kPong, kClose };

struct CloseStatus {
  uint16_t code = 0;
  std::string reason;
};

namespace internal {
class WebSocketImpl;
}

class WebSocket {
 public:
  explicit WebSocket(std::shared_ptr<internal::WebSocketImpl> impl);
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  ~WebSocket();

  // The next text or binary message. Errors: ErrWebSocketClosed,
  // ErrReadLimit, ErrTimeout, or the transport's error.
  boost::asio::awaitable<rt::Result<Message>> ReadMessage(
      std::chrono::nanoseconds timeout = kNoTimeout);
  boost::asio::awaitable<rt::Error> WriteBinary(std::string_view data,
                                                std::chrono::nanoseconds timeout);
  boost::asio::awaitable<rt::Error> WriteText(std::string_view data,
                                              std::chrono::nanoseconds timeout);
  boost::asio::awaitable<rt::Error> WriteMessage(MessageType type, std::string_view data,
                                                 std::chrono::nanoseconds timeout);
  // Writes the messages in order, each as one whole frame, in as few socket
  // writes as the transport allows (one for a batch the socket takes at
  // once), all within `timeout`. Nothing is written once the connection is
  // closing or closed (ErrWebSocketClosed); on a failed or timed-out write
  // the connection is broken and no message of the batch counts as sent.
  boost::asio::awaitable<rt::Error> WriteMessages(std::span<const OutgoingMessage> messages,
                                                  std::chrono::nanoseconds timeout);
  boost::asio::awaitable<rt::Error> Ping(std::string_view payload,
                                         std::chrono::nanoseconds timeout);
  // Sends a close frame, waits (within `timeout`) for the peer's, then closes
  // the transport.
  boost::asio::awaitable<rt::Error> Close(uint16_t code, std::string_view reason,
                                          std::chrono::nanoseconds timeout);
  // Sends a close frame (within `timeout`) and then cuts the transport at
  // once, without waiting for the peer's answer: for refusals, where nothing
  // more is expected from the peer and its connection should not be held.
  boost::asio::awaitable<rt::Error> CloseNow(uint16_t code, std::string_view reason,
                                             std::chrono::nanoseconds timeout);
  // Cuts the transport at once; pending operations fail. Safe from any thread.
  void Abort();

  // Largest message accepted by ReadMessage (0: no limit).
  void SetReadLimit(uint64_t bytes);
  // With `on`, the time-out of a message write (WriteBinary, WriteText,
  // WriteMessage, WriteMessages) counts progress: the write fails only once
  // the transport has taken no byte of it for the whole time-out, so a peer
  // that keeps reading a large message is not cut. Off by default: the
  // whole write within its time-out.
  void SetWriteProgress(bool on);
  // Bounds the bytes the kernel keeps unsent in the connection's socket
  // (TCP_NOTSENT_LOWAT): the socket takes more only once fewer wait, so a
  // slow peer's backlog stays in the writer's own queues, whose order then
  // decides what goes out next, and a small message written after a large
  // backlog waits for at most about this much. Throughput is unchanged as
  // long as the writer keeps the socket fed. 0 leaves the kernel's default.
  void SetUnsentLimit(size_t bytes);
  // Called on the connection's strand for each control frame that arrives,
  // with its payload (the reason text for a close). Set it before reading.
  void SetControlCallback(std::function<void(ControlKind, std::string_view)> cb);

  // The subprotocol both sides agreed on ("" for none).
  const std::string& Subprotocol() const;
  // The close frame the peer sent, once ReadMessage returned ErrWebSocketClosed.
  std::optional<CloseStatus> PeerCloseStatus() const;
  const std::string& RemoteAddr() const;
  bool IsTLS() const;

 private:
  std::shared_ptr<internal::WebSocketImpl> impl_;
};

using WebSocketPtr = std::shared_ptr<WebSocket>;

struct UpgradeOptions {
  // Offered subprotocols; the first one the client also lists (in the
  // client's order) is chosen. A client that lists none is still accepted.
  std::vector<std::string> subprotocols;
  // Refusal answers 403. None: every origin is accepted.
  std::function<bool(const Request&)> check_origin;
  // Extra header fields on the 101 answer.
  std::vector<std::pair<std::string, std::string>> response_headers;
  // Time for the handshake answer to be written.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10);
};

// True for a GET that asks for a WebSocket ("Connection: upgrade",
// "Upgrade: websocket").
bool IsWebSocketUpgrade(const Request& req);

// Takes over the request's connection as a WebSocket. A request that is not
// a valid WebSocket handshake is answered (400, 405, 426 or 403 for a refused
// origin) and an error returned; the handler should then return. After a
// successful upgrade the HTTP server no longer tracks the connection.
boost::asio::awaitable<rt::Result<WebSocketPtr>> Upgrade(Request& req, ResponseWriter& w,
                                                         const UpgradeOptions& options);

struct DialOptions {
  // "ws://host:port/path?query" or "wss://...".
  std::string url;
  std::vector<std::string> subprotocols;
  std::vector<std::pair<std::string, std::string>> headers;
  // Bounds resolving, connecting, the TLS handshake and the WebSocket handshake.
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  // wss: certificates are verified against the system's roots, or against
  // ca_pem / ca_file when set, and the host name is checked.
  std::string ca_pem;
  std::string ca_file;
  bool insecure_skip_verify = false;
  // When set, receives the HTTP status of the handshake answer (101 on
  // success, the refusal's status otherwise, 0 when none arrived).
  int* response_status = nullptr;
  // When set, its end abandons the dial at once, whatever step it is in;
  // Dial then returns the context's error.
  rt::ContextPtr ctx;
  // TCP keep-alive: when above zero, the socket sends its first probe after
  // this long without traffic and then one every `keepalive_interval` (the
  // same value when that is zero), so a peer that vanished without a word
  // breaks the connection. Zero leaves keep-alive off.
  std::chrono::seconds keepalive_idle{0};
  std::chrono::seconds keepalive_interval{0};
  // When set, the connection is made from this local IP address (port chosen
  // by the system), to the first address the host resolves to.
  std::string local_address;
};

// The server answered the handshake with something other than 101.
inline const rt::Error ErrBadHandshake = rt::NewError("websocket: bad handshake");

// Connects as a client, on the calling coroutine's executor. A refused
// handshake gives an error whose cause is ErrBadHandshake.
boost::asio::awaitable<rt::Result<WebSocketPtr>> Dial(DialOptions options);

}  // namespace bellwick::net
