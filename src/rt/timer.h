// Sleeps and tickers that end early with their context.
//
//   if (rt::Error e = co_await rt::SleepFor(backoff, ctx)) co_return e;  // ctx ended first
//
//   rt::Ticker tick(heartbeat_period);          // first tick one period from now
//   while (!(co_await tick.Next(conn_ctx))) send_ping();
//
// Timing values are always parameters, so tests run with milliseconds.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "rt/context.h"
#include "rt/error.h"

namespace bellwick::rt {

// Waits `d` (or until `deadline`). No error when the time passed; the
// context's error when it ended first. A null ctx never ends.
boost::asio::awaitable<Error> SleepFor(Clock::duration d, ContextPtr ctx = nullptr);
boost::asio::awaitable<Error> SleepUntil(TimePoint deadline, ContextPtr ctx = nullptr);

// Ticks every `period` on a fixed schedule (start + n * period). A tick that
// is already late when Next() is called completes at once; ticks missed
// entirely are skipped, not queued.
class Ticker {
 public:
  explicit Ticker(Clock::duration period) : period_(period), next_(Clock::now() + period) {}
  boost::asio::awaitable<Error> Next(ContextPtr ctx = nullptr);
  Clock::duration Period() const { return period_; }
  // Starts the schedule again from now.
  void Reset() { next_ = Clock::now() + period_; }

 private:
  Clock::duration period_;
  TimePoint next_;
};

}  // namespace bellwick::rt
