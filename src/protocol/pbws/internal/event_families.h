// Several event queues of one browser forwarded by one task: each family is
// a queue, the end of its subscription and how an event becomes the frame's
// bytes.
//
//   internal::EventFamilies all(
//       internal::EventFamily<A>{qa, endA, buildA, "a_event"},
//       internal::EventFamily<B>{qb, endB, buildB, "b_event"});
//   co_await internal::ForwardFamilies(done, std::move(all),
//       [&](internal::BuiltEvent ev) -> awaitable<bool> { ... });  // false: stop
//
// Each family's events go out in their queue's order. When several families
// have events waiting, each round takes at most one of every family, in
// family order, so a busy family never holds back the others. A family whose
// queue is closed ends alone (its end runs once it is drained); when `done`
// ends or the send answers false, every family still open is ended. Items
// are taken without loss: the one receiver of every queue is this task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "rt/chan.h"
#include "rt/context.h"
#include "rt/select.h"
#include "transport/wscore/frame.h"

namespace bellwick::pbws::internal {

template <class T>
struct EventFamily {
  rt::ChanPtr<T> queue;  // null once the family has ended
  std::function<void()> end;
  std::function<wscore::Bytes(const T&)> build;  // null bytes: skip the event
  std::string_view kind;

  // Ends the family once: its queue is no longer read and the subscription
  // is ended.
  void Finish() {
    queue = nullptr;
    std::function<void()> e = std::move(end);
    end = nullptr;
    if (e) e();
  }
};

// An event's frame, built and waiting to be queued.
struct BuiltEvent {
  wscore::Bytes bytes;
  std::string_view kind;
};

template <class... T>
class EventFamilies {
 public:
  explicit EventFamilies(EventFamily<T>... f) : families_(std::move(f)...) {}

  // Takes, without waiting, at most one event of every family and builds it
  // into `out`. A family whose queue was closed and holds nothing more ends.
  void TakeRound(std::vector<BuiltEvent>& out) {
    std::apply([&](auto&... f) { (TakeOne(f, out), ...); }, families_);
  }

  // The first event of any family, a family's queue closed and drained, or
  // the end of `done`.
  boost::asio::awaitable<rt::Selected<T...>> Wait(const rt::ContextPtr& done) {
    return std::apply([&](auto&... f) { return rt::RecvFirst(rt::WaitOn(done), f.queue...); },
                      families_);
  }

  // What a finished wait brought: its event built into `out`, or the end of
  // the family whose queue closed.
  void Settle(rt::Selected<T...>& r, std::vector<BuiltEvent>& out) {
    SettleAt(r, out, std::index_sequence_for<T...>{});
  }

  void FinishAll() {
    std::apply([](auto&... f) { (f.Finish(), ...); }, families_);
  }

 private:
  template <class U>
  static void TakeOne(EventFamily<U>& f, std::vector<BuiltEvent>& out) {
    if (!f.queue) return;
    // Read first: a queue closed before an empty take holds nothing more.
    const bool closed = f.queue->Closed();
    if (std::optional<U> item = f.queue->TryRecv()) {
      Add(f, *item, out);
    } else if (closed) {
      f.Finish();
    }
  }

  template <class U>
  static void Add(EventFamily<U>& f, const U& item, std::vector<BuiltEvent>& out) {
    if (wscore::Bytes b = f.build(item)) out.push_back({std::move(b), f.kind});
  }

  template <size_t... I>
  void SettleAt(rt::Selected<T...>& r, std::vector<BuiltEvent>& out, std::index_sequence<I...>) {
    ((r.index == static_cast<int>(I) ? SettleOne<I>(r, out) : void()), ...);
  }

  template <size_t I>
  void SettleOne(rt::Selected<T...>& r, std::vector<BuiltEvent>& out) {
    auto& f = std::get<I>(families_);
    if (r.status == rt::RecvStatus::kOk) {
      Add(f, r.template Item<I>(), out);
    } else if (r.status == rt::RecvStatus::kClosed) {
      f.Finish();
    }
  }

  std::tuple<EventFamily<T>...> families_;
};

// Runs the families until `done` ends or `send` answers false.
template <class Send, class... T>
boost::asio::awaitable<void> ForwardFamilies(rt::ContextPtr done, EventFamilies<T...> families,
                                             Send send) {
  std::vector<BuiltEvent> ready;
  for (bool open = true; open && !done->Done();) {
    ready.clear();
    families.TakeRound(ready);
    if (ready.empty()) {
      rt::Selected<T...> r = co_await families.Wait(done);
      if (r.status != rt::RecvStatus::kOk && r.status != rt::RecvStatus::kClosed) break;  // done
      families.Settle(r, ready);
    }
    for (BuiltEvent& ev : ready) {
      if (!(open = co_await send(std::move(ev)))) break;
    }
  }
  families.FinishAll();
}

}  // namespace bellwick::pbws::internal
