// The type-erased core behind net::WebSocket: one implementation per
// transport (plain TCP, TLS), both in websocket.cpp. Free of Beast so that
// websocket.h stays light.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/websocket.h"
#include "rt/error.h"

namespace bellwick::net::internal {

// Callers drive a connection through pure virtual calls that each transport implements, while the
// facts about the connection live here in the base. The awaitable operations each take their own
// timeout and hand failure back as an rt::Error or rt::Result. The only state guarded here is the
// peer's close status, which an implementation records and others may read from another thread.
class WebSocketImpl {
 public:
  virtual ~WebSocketImpl() = default;

  virtual boost::asio::awaitable<rt::Result<Message>> Read(std::chrono::nanoseconds timeout) = 0;
  // The call receives only a view of `data`, so the caller keeps the bytes alive until the
  // co_await has finished.
  virtual boost::asio::awaitable<rt::Error> Write(MessageType type, std::string_view data,
                                                  std::chrono::nanoseconds timeout) = 0;
  virtual boost::asio::awaitable<rt::Error> WriteBatch(std::span<const OutgoingMessage> messages,
                                                       std::chrono::nanoseconds timeout) = 0;
  virtual boost::asio::awaitable<rt::Error> Ping(std::string_view payload,
                                                 std::chrono::nanoseconds timeout) = 0;
  // `awaitAnswer`: wait for the peer's close frame (Close) or not (CloseNow).
  virtual boost::asio::awaitable<rt::Error> Close(uint16_t code, std::string_view reason,
                                                  std::chrono::nanoseconds timeout,
                                                  bool awaitAnswer) = 0;
  virtual void Abort() = 0;
  virtual void SetReadLimit(uint64_t bytes) = 0;
  virtual void SetWriteProgress(bool on) = 0;
  virtual void SetUnsentLimit(size_t bytes) = 0;
  virtual void SetControlCallback(std::function<void(ControlKind, std::string_view)> cb) = 0;

  // Returns a reference into this object, read without a lock: it must not outlive the object.
  const std::string& Subprotocol() const { return subprotocol_; }
  const std::string& RemoteAddr() const { return remote_; }
  bool IsTLS() const { return tls_; }
  // Hands out a copy made under the lock, so a later SetPeerClose cannot change it under the
  // reader; empty until the first SetPeerClose.
  std::optional<CloseStatus> PeerCloseStatus() const {
    std::lock_guard<std::mutex> lock(close_mu_);
    return peer_close_;
  }

 protected:
  // A second call replaces the status stored by the first.
  void SetPeerClose(CloseStatus st) {
    std::lock_guard<std::mutex> lock(close_mu_);
    peer_close_ = std::move(st);
  }

  // No lock covers these three, so an implementation has to fill them in before other threads can
  // reach the object.
  std::string subprotocol_;
  std::string remote_;
  bool tls_ = false;

 private:
  // Mutable so that the const PeerCloseStatus can lock it.
  mutable std::mutex close_mu_;
  std::optional<CloseStatus> peer_close_;
};

}  // namespace bellwick::net::internal
