// The socket side of a browser connection as the writer and the heartbeat see
// it. The real connection adapts its WebSocket to it; tests use an in-memory
// fake (internal/fake_socket.h).
//
//   class MySocket : public wscore::Socket { ... };
//   auto conn = wscore::NewConn(executor, std::make_shared<MySocket>(...), cfg);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <span>

#include "rt/context.h"
#include "rt/error.h"
#include "transport/wscore/frame.h"

namespace bellwick::wscore {

using Duration = std::chrono::nanoseconds;

class Socket {
 public:
  virtual ~Socket() = default;

  // Writes one WebSocket message of `messageType` holding `data`. A positive
  // `timeout` bounds the write (a write deadline of now + timeout, cleared
  // afterwards); zero means no deadline. Only one Write runs at a time.
  virtual boost::asio::awaitable<rt::Error> Write(int messageType, Bytes data,
                                                  Duration timeout) = 0;

  // Writes the frames' messages in order (each frame's MessageType and Data,
  // a null Data as an empty message) with as few socket writes as the socket
  // allows; `timeout` bounds the whole batch as it bounds one Write. Only one
  // Write or WriteBatch runs at a time. The default writes them one by one.
  virtual boost::asio::awaitable<rt::Error> WriteBatch(std::span<const Frame> frames,
                                                       Duration timeout) {
    for (const Frame& f : frames) {
      if (rt::Error err = co_await Write(f.MessageType, f.Data, timeout)) co_return err;
    }
    co_return rt::Error();
  }

  // Writes a ping control message with an empty payload, bounded by
  // `timeout`. May run while a Write is in progress.
  virtual boost::asio::awaitable<rt::Error> Ping(Duration timeout) = 0;

  // Moves the read deadline of the socket. Called from any thread.
  virtual void SetReadDeadline(rt::TimePoint deadline) = 0;

  // Closes the network connection at once, without a close frame. Called from
  // any thread, also while a Write or Ping is in progress; both then fail.
  virtual void CloseNow() = 0;
};

}  // namespace bellwick::wscore
