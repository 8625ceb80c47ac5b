/*
 * Both sleeps suspend the coroutine on a select without cases, so just the deadline or the context
 * ends them; Ticker works out successive deadlines for SleepUntil.
 */
#include "rt/timer.h"

#include "rt/chan.h"

namespace bellwick::rt {

boost::asio::awaitable<Error> SleepUntil(TimePoint deadline, ContextPtr ctx) {
  detail::OneWait on(std::move(ctx), deadline);
  detail::SelectOp<> op;
  detail::CoroWaiter w;
  if (!op.Prepare(w, on)) {
    co_await w.Suspend(on);
    op.Finish(w);
  }
  co_return op.status == RecvStatus::kCanceled ? op.err : Error();
}

boost::asio::awaitable<Error> SleepFor(Clock::duration d, ContextPtr ctx) {
  return SleepUntil(DeadlineAfter(d), std::move(ctx));
}

boost::asio::awaitable<Error> Ticker::Next(ContextPtr ctx) {
  TimePoint now = Clock::now();
  if (next_ <= now) {
    // Skip the ticks missed entirely; the late one fires now.
    auto missed = (now - next_) / period_;
    // With a 10 ms period and next_ 35 ms behind, this adds 30: the tick 5 ms late fires at once,
    // the following one in 5 ms.
    next_ += missed * period_;
  }
  TimePoint at = next_;
  next_ += period_;
  co_return co_await SleepUntil(at, std::move(ctx));
}

}  // namespace bellwick::rt
