#include "rt/timer.h"

#include <boost/asio/post.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "rt/chan.h"
#include "rt/runtime.h"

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

TimePoint Ticker::Take() {
  TimePoint now = Clock::now();
  if (next_ <= now) {
    // Skip the ticks missed entirely; the late one fires now.
    auto missed = (now - next_) / period_;
    next_ += missed * period_;
  }
  TimePoint at = next_;
  next_ += period_;
  return at;
}

boost::asio::awaitable<Error> Ticker::Next(ContextPtr ctx) {
  co_return co_await SleepUntil(Take(), std::move(ctx));
}

namespace {

// The state of one TickEvery: while it waits, it is held only by the callback
// on its wait's done signal (a child of the caller's context with the tick's
// deadline), which hands it to a posted handler once it fires.
class ticking : public std::enable_shared_from_this<ticking> {
 public:
  ticking(boost::asio::any_io_executor ex, Clock::duration period, ContextPtr ctx,
          std::function<boost::asio::awaitable<bool>()> tick, std::string_view name)
      : ex_(std::move(ex)), schedule_(period), ctx_(std::move(ctx)), tick_(std::move(tick)), name_(name) {}

  // Waits for the next tick; the tick's time or the context's end posts
  // fire(). The wait and registration of the tick before are let go here.
  void arm() {
    wait_ = WithDeadline(ctx_, schedule_.Take());
    registration_.emplace(wait_->OnDone([self = shared_from_this()]() mutable {
      std::shared_ptr<ticking> held = std::move(self);  // the callback keeps nothing once it has run
      boost::asio::post(held->ex_, [held] { held->fire(); });
    }));
  }

 private:
  // Touches nothing the last arm() may still be writing: a wait that ends at
  // once (the context's end) posts this while arm() returns.
  void fire() {
    if (ctx_ && ctx_->Done()) return;
    Spawn(ex_, run(shared_from_this()), name_);
  }

  static boost::asio::awaitable<void> run(std::shared_ptr<ticking> self) {
    const bool more = co_await self->tick_();
    if (more && !(self->ctx_ && self->ctx_->Done())) self->arm();
    co_return;
  }

  const boost::asio::any_io_executor ex_;
  Ticker schedule_;
  const ContextPtr ctx_;
  const std::function<boost::asio::awaitable<bool>()> tick_;
  const std::string name_;
  ContextPtr wait_;
  std::optional<Context::Registration> registration_;
};

}  // namespace

void TickEvery(boost::asio::any_io_executor ex, Clock::duration period, ContextPtr ctx,
               std::function<boost::asio::awaitable<bool>()> tick, std::string_view name) {
  std::make_shared<ticking>(std::move(ex), period, std::move(ctx), std::move(tick), name)->arm();
}

}  // namespace bellwick::rt
