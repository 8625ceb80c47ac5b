// Writes that must keep moving: each socket write of a sequence of buffers
// must take at least one byte within a progress time, or the write is given
// up and the connection with it. A peer that reads slowly keeps its
// connection however long the whole takes; one that stops reading loses it
// after the progress time, so it cannot hold the connection (and whatever
// counts it) for ever.
//
//   // `deadline` is the caller's own timer, anything with
//   //   void ArmWriteDeadline(std::chrono::nanoseconds);   // cut the stream when it passes
//   //   void DisarmWriteDeadline();
//   error_code ec = co_await net::WriteProgressing(stream, buffers, 10s, deadline);
//   if (ec) ...;                       // the stream's error; a cut shows as the stream's own
//
// The HTTP server writes every answer this way (ServerOptions::write_timeout),
// so a handler's body writes (ResponseWriter::Flush) follow the rule too: a
// Flush whose write stalled returns ErrWriteStalled.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <chrono>

#include "rt/error.h"

namespace bellwick::net {

// A write whose socket took no byte within the progress time.
inline const rt::Error ErrWriteStalled = rt::NewError("http: write made no progress in time");

// Writes all of `buffers` to `stream`, one socket write at a time, each
// under `deadline` armed for `progress` (0: no limit). Returns the first
// error (a deadline that cut the stream shows as the stream's own error).
template <class Stream, class Buffers, class Deadline>
boost::asio::awaitable<boost::system::error_code> WriteProgressing(
    Stream& stream, const Buffers& buffers, std::chrono::nanoseconds progress, Deadline& deadline) {
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  boost::system::error_code ec;
  while (boost::asio::buffer_size(rest) > 0) {
    if (progress.count() > 0) deadline.ArmWriteDeadline(progress);
    const size_t n = co_await stream.async_write_some(
        rest, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (progress.count() > 0) deadline.DisarmWriteDeadline();
    if (ec) break;
    rest.consume(n);
  }
  co_return ec;
}

}  // namespace bellwick::net
