// Lossless waits on several sources at once.
//
//   // A writer: the ping slot first, then the outbound queue, until the
//   // connection ends or 30 s pass.
//   auto r = co_await rt::RecvFirst(rt::WaitOn(conn_ctx).For(30s), ping_q, out_q);
//   switch (r.status) {
//     case rt::RecvStatus::kOk:       // r.index says which; r.Item<0>() / r.Item<1>()
//     case rt::RecvStatus::kClosed:   // channel r.index is closed and drained
//     case rt::RecvStatus::kCanceled: // context r.ctx_index ended, r.err says why
//     case rt::RecvStatus::kTimeout:  // the deadline passed
//   }
//
//   // A reply stream: first of an item, the stream's close, the stream's own
//   // done signal and the caller's context.
//   auto r = co_await rt::RecvFirst({stream_done, caller_ctx}, replies);
//
//   // No channels at all: the first of several contexts, or a deadline.
//   auto r = co_await rt::RecvFirst(rt::WaitOn{conn_ctx, session_ctx});
//
// Sources are polled in argument order, so when several are ready the first
// wins (a ping before queued envelopes). A context that has ended wins over
// ready items. Only the source that completes the wait gives up an item; the
// others keep theirs. Null channels never become ready. RecvFirstBlocking is
// the same for plain threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <tuple>

#include "rt/chan.h"

namespace bellwick::rt {

template <class... T>
struct Selected {
  RecvStatus status = RecvStatus::kTimeout;
  int index = -1;                         // the channel for kOk and kClosed
  int ctx_index = -1;                     // the context for kCanceled (its place in the WaitOn)
  Error err;                              // that context's error
  std::tuple<std::optional<T>...> items;  // the one item received, at `index`

  bool ok() const { return status == RecvStatus::kOk; }
  // True when channel I delivered an item.
  template <size_t I>
  bool Got() const {
    return status == RecvStatus::kOk && index == static_cast<int>(I);
  }
  template <size_t I>
  auto& Item() {
    return *std::get<I>(items);
  }
};

namespace detail {
template <class... T>
Selected<T...> ToSelected(SelectOp<T...>& op) {
  Selected<T...> out;
  out.status = op.status;
  out.index = op.index;
  out.ctx_index = op.ctx_index;
  out.err = std::move(op.err);
  out.items = std::move(op.items);
  return out;
}
}  // namespace detail

template <class... T>
boost::asio::awaitable<Selected<T...>> RecvFirst(WaitOn on, ChanPtr<T>... chans) {
  detail::SelectOp<T...> op(std::move(chans)...);
  detail::CoroWaiter w;
  if (!op.Prepare(w, on)) {
    co_await w.Suspend(on);
    op.Finish(w);
  }
  co_return detail::ToSelected(op);
}

template <class... T>
Selected<T...> RecvFirstBlocking(const WaitOn& on, ChanPtr<T>... chans) {
  detail::SelectOp<T...> op(std::move(chans)...);
  detail::BlockingWaiter w;
  if (!op.Prepare(w, on)) {
    w.Block(on);
    op.Finish(w);
  }
  return detail::ToSelected(op);
}

}  // namespace bellwick::rt
