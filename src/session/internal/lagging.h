// A subscriber queue that a broadcast may wait on for room, for a bounded
// time per event, with the mark that keeps a stuck subscriber from costing
// that wait on every later event.
//
//   auto sub = std::make_shared<internal::waitedSubscriber<Item>>(rt::MakeChan<Item>(128));
//   // On the publisher (an agent's dispatcher), for each subscriber in turn:
//   co_await sub->Offer([&] { return Item{...}; }, 50ms);
//
// A queue that stays full for the whole wait misses the event and is marked
// lagging. While it is marked, later events are only offered without
// waiting: they are dropped while the queue is still full, and the first
// one that finds room (the consumer has taken something since) goes in and
// clears the mark, so the next full queue is waited on again. A subscriber
// that drains slowly (one item per write time-out of its connection) so
// costs the publisher at most one wait per item it takes, not one per event.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <utility>

#include "rt/chan.h"

namespace bellwick::session::internal {

template <class T>
class waitedSubscriber {
 public:
  explicit waitedSubscriber(rt::ChanPtr<T> queue) : queue_(std::move(queue)) {}

  const rt::ChanPtr<T>& Queue() const { return queue_; }
  bool Lagging() const { return lagging_.load(std::memory_order_relaxed); }

  // Offers the item `make()` builds (built only when it can be offered):
  // waiting up to `wait` for room, or not at all while the subscriber is
  // marked lagging. True when the item is in the queue.
  template <class Make>
  boost::asio::awaitable<bool> Offer(Make make, rt::Clock::duration wait) {
    if (lagging_.load(std::memory_order_relaxed)) {
      if (queue_->Size() >= queue_->Capacity()) co_return false;  // still full: missed, no wait
      if (queue_->TrySend(make()) != rt::SendStatus::kOk) co_return false;
      lagging_.store(false, std::memory_order_relaxed);
      co_return true;
    }
    T item = make();  // named: GCC 12 mishandles some temporaries in a co_await
    const rt::SendStatus st = co_await queue_->Send(std::move(item), wait);
    if (st == rt::SendStatus::kTimeout) lagging_.store(true, std::memory_order_relaxed);
    co_return st == rt::SendStatus::kOk;
  }

 private:
  rt::ChanPtr<T> queue_;
  std::atomic<bool> lagging_{false};
};

}  // namespace bellwick::session::internal
