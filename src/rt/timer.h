// Sleeps and tickers that end early with their context.
//
//   if (rt::Error e = co_await rt::SleepFor(backoff, ctx)) co_return e;  // ctx ended first
//
//   rt::Ticker tick(heartbeat_period);          // first tick one period from now
//   while (!(co_await tick.Next(conn_ctx))) send_ping();
//
//   // The same schedule without a task waiting between the ticks:
//   rt::TickEvery(ex, heartbeat_period, conn_ctx, [c]() -> awaitable<bool> {
//     co_await c->Ping();
//     co_return true;                           // false: no more ticks
//   }, "heartbeat");
//
// Timing values are always parameters, so tests run with milliseconds.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string_view>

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
  // The time of the next tick, past which the schedule then moves (what
  // Next waits for).
  TimePoint Take();
  Clock::duration Period() const { return period_; }
  // Starts the schedule again from now.
  void Reset() { next_ = Clock::now() + period_; }

 private:
  Clock::duration period_;
  TimePoint next_;
};

// Runs `tick` on `ex` on a Ticker's schedule of `period` (the first tick one
// period from now) until `ctx` ends or a tick answers false. Between two
// ticks only a deadline and a callback wait, no coroutine: each tick is a task
// of its own, started on `ex` when its time comes, and the next wait begins
// once it has returned, so ticks never overlap. A tick that throws is reported
// as "task failed" with `name` (as Spawn does) and ends the ticking. A null
// ctx never ends.
void TickEvery(boost::asio::any_io_executor ex, Clock::duration period, ContextPtr ctx,
               std::function<boost::asio::awaitable<bool>()> tick, std::string_view name);

}  // namespace bellwick::rt
