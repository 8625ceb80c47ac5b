// Bounded, lossless queues between coroutines and threads.
//
//   auto q = rt::MakeChan<Envelope>(512);
//   if (q->TrySend(env) == rt::SendStatus::kFull) ...;            // never waits
//   rt::SendStatus s = co_await q->Send(env, ctx);                 // waits for room
//   rt::SendStatus s = co_await q->Send(env, ctx, 50ms);           // ... at most 50 ms
//   rt::RecvResult<Envelope> r = co_await q->Recv(ctx);            // waits for an item
//   if (r.ok()) use(*r.item); else if (r.status == rt::RecvStatus::kClosed) ...;
//   auto r = q->RecvBlocking(std::chrono::seconds(1));             // on a plain thread
//   q->Close();   // senders get kClosed; receivers drain what is buffered, then kClosed
//
// Lossless: an item leaves the channel only by being moved into the one
// receiver that claimed it (or into the buffer from the one sender whose wait
// was claimed). A time-out, a context's end or a close racing with that
// hand-off loses the claim and leaves the item where it is, so nothing is
// dropped or delivered twice. Waiting coroutines are resumed by a post to
// their own executor, never inline and never under the channel's lock.
//
// A call that can complete at once (room in the buffer, an item buffered)
// completes without suspending. A context that has ended wins over a ready
// item or free room: the call returns kCanceled and leaves the channel as it
// was. Items are moved under the channel's lock, so T's move should be cheap
// and must not throw.
//
// Channels live in shared_ptrs (MakeChan): a waiting call keeps its channel
// alive. An asio cancellation of the awaiting coroutine (for example the
// losing side of an awaitable operator ||) ends a wait with kCanceled.
//
// Waiting on several channels at once: rt/select.h.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "rt/context.h"
#include "rt/error.h"
#include "rt/internal/wait.h"

namespace bellwick::rt {

template <class T>
struct RecvResult {
  RecvStatus status = RecvStatus::kClosed;
  std::optional<T> item;  // set when status == kOk
  Error err;              // the context's error when status == kCanceled
  bool ok() const { return status == RecvStatus::kOk; }
};

template <class T>
class Chan;
template <class T>
using ChanPtr = std::shared_ptr<Chan<T>>;

namespace detail {

template <class T>
struct RecvNode : WaitNode {
  std::optional<T>* slot = nullptr;  // where a hand-off puts the item
};

template <class T>
struct SendNode : WaitNode {
  T* item = nullptr;  // moved into the buffer when a receiver makes room
};

template <class... T>
class SelectOp;
template <class T>
class SendOp;

}  // namespace detail

template <class T>
class Chan : public detail::ChanBase, public std::enable_shared_from_this<Chan<T>> {
 public:
  // A capacity below 1 is taken as 1.
  explicit Chan(size_t capacity) : cap_(capacity < 1 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;
  ~Chan() {
    while (count_ > 0) PopFront();
    Free();
  }

  // Never waits: kOk (handed to a waiting receiver or buffered), kFull or kClosed.
  SendStatus TrySend(T item) {
    detail::Waiter* wake = nullptr;
    SendStatus st;
    {
      std::lock_guard<detail::ChanMutex> lock(mu_);
      st = TrySendLocked(item, wake);
    }
    if (wake) wake->Wake();
    return st;
  }

  // Like TrySend, but a full buffer drops its oldest item to make room; the
  // dropped item goes to `dropped` when given. kOk or kClosed.
  SendStatus SendDropOldest(T item, std::optional<T>* dropped = nullptr) {
    detail::Waiter* wake = nullptr;
    SendStatus st;
    std::optional<T> old;
    {
      std::lock_guard<detail::ChanMutex> lock(mu_);
      st = TrySendLocked(item, wake);
      if (st == SendStatus::kFull) {
        old.emplace(PopFront());
        PushBack(std::move(item));
        st = SendStatus::kOk;
      }
    }
    if (wake) wake->Wake();
    if (dropped) *dropped = std::move(old);
    return st;
  }

  // Waits for room. kOk, kClosed, kCanceled (a context ended) or kTimeout.
  boost::asio::awaitable<SendStatus> Send(T item, ContextPtr ctx = nullptr) {
    return SendWith(std::move(item), detail::OneWait(std::move(ctx), std::nullopt));
  }
  boost::asio::awaitable<SendStatus> Send(T item, ContextPtr ctx, Clock::duration timeout) {
    return SendWith(std::move(item), detail::OneWait(std::move(ctx), DeadlineAfter(timeout)));
  }
  boost::asio::awaitable<SendStatus> Send(T item, Clock::duration timeout) {
    return SendWith(std::move(item), detail::OneWait(nullptr, DeadlineAfter(timeout)));
  }
  boost::asio::awaitable<SendStatus> SendUntil(T item, ContextPtr ctx, TimePoint deadline) {
    return SendWith(std::move(item), detail::OneWait(std::move(ctx), deadline));
  }
  // Any number of contexts and a deadline.
  boost::asio::awaitable<SendStatus> SendOn(T item, WaitOn on) {
    return SendWith(std::move(item), std::move(on));
  }

  // Never waits: the oldest buffered item, if any.
  std::optional<T> TryRecv() {
    detail::Waiter* wake = nullptr;
    std::optional<T> out;
    {
      std::lock_guard<detail::ChanMutex> lock(mu_);
      if (count_ > 0) TakeLocked(out, wake);
    }
    if (wake) wake->Wake();
    return out;
  }

  // Waits for an item. kOk, kClosed (closed and drained), kCanceled or kTimeout.
  boost::asio::awaitable<RecvResult<T>> Recv(ContextPtr ctx = nullptr) {
    return RecvWith(detail::OneWait(std::move(ctx), std::nullopt));
  }
  boost::asio::awaitable<RecvResult<T>> Recv(ContextPtr ctx, Clock::duration timeout) {
    return RecvWith(detail::OneWait(std::move(ctx), DeadlineAfter(timeout)));
  }
  boost::asio::awaitable<RecvResult<T>> Recv(Clock::duration timeout) {
    return RecvWith(detail::OneWait(nullptr, DeadlineAfter(timeout)));
  }
  boost::asio::awaitable<RecvResult<T>> RecvUntil(ContextPtr ctx, TimePoint deadline) {
    return RecvWith(detail::OneWait(std::move(ctx), deadline));
  }
  // Any number of contexts and a deadline.
  boost::asio::awaitable<RecvResult<T>> RecvOn(WaitOn on) { return RecvWith(std::move(on)); }

  // The same for plain threads; never call them on an event-loop thread.
  SendStatus SendBlocking(T item, Clock::duration timeout = kForever,
                          const ContextPtr& ctx = nullptr) {
    return SendBlockingWith(std::move(item), detail::OneWait(ctx, DeadlineAfter(timeout)));
  }
  SendStatus SendBlockingOn(T item, const WaitOn& on) {
    return SendBlockingWith(std::move(item), on);
  }
  RecvResult<T> RecvBlocking(Clock::duration timeout = kForever, const ContextPtr& ctx = nullptr) {
    return RecvBlockingWith(detail::OneWait(ctx, DeadlineAfter(timeout)));
  }
  RecvResult<T> RecvBlockingOn(const WaitOn& on) { return RecvBlockingWith(on); }

  // Idempotent. Waiting senders get kClosed; buffered items stay readable.
  void Close() {
    std::vector<detail::Waiter*> wake;
    {
      std::lock_guard<detail::ChanMutex> lock(mu_);
      if (closed_) return;
      closed_ = true;
      for (detail::WaitList* q : {&recvq_, &sendq_}) {
        while (detail::WaitNode* n = q->PopFront()) {
          if (!n->waiter->TryClaim()) continue;
          n->waiter->Set(detail::Outcome::kClosed, n->index);
          wake.push_back(n->waiter);
        }
      }
    }
    for (detail::Waiter* w : wake) w->Wake();
  }

  size_t Size() const {
    std::lock_guard<detail::ChanMutex> lock(mu_);
    return count_;
  }
  size_t Capacity() const { return cap_; }
  bool Closed() const {
    std::lock_guard<detail::ChanMutex> lock(mu_);
    return closed_;
  }

 private:
  template <class... U>
  friend class detail::SelectOp;
  friend class detail::SendOp<T>;

  template <class On>
  boost::asio::awaitable<SendStatus> SendWith(T item, On on);
  template <class On>
  boost::asio::awaitable<RecvResult<T>> RecvWith(On on);
  template <class On>
  SendStatus SendBlockingWith(T item, const On& on);
  template <class On>
  RecvResult<T> RecvBlockingWith(const On& on);

  // Channels live in shared_ptrs (MakeChan); a wait pins its channel.
  std::shared_ptr<Chan> Self() { return this->shared_from_this(); }
  // A non-owning pointer (no reference count touched); ops pin it only when
  // they have to wait.
  std::shared_ptr<Chan> Unowned() { return std::shared_ptr<Chan>(std::shared_ptr<Chan>(), this); }

  // Hands `item` to a waiting receiver or buffers it; leaves it alone on kFull/kClosed.
  SendStatus TrySendLocked(T& item, detail::Waiter*& wake) {
    if (closed_) return SendStatus::kClosed;
    while (detail::WaitNode* n = recvq_.PopFront()) {
      if (!n->waiter->TryClaim()) continue;  // taken by another source; it unlinks itself
      static_cast<detail::RecvNode<T>*>(n)->slot->emplace(std::move(item));
      n->waiter->Set(detail::Outcome::kItem, n->index);
      wake = n->waiter;
      return SendStatus::kOk;
    }
    if (count_ < cap_) {
      PushBack(std::move(item));
      return SendStatus::kOk;
    }
    return SendStatus::kFull;
  }

  // Ready for a receiver: takes the oldest item into `out` (refilling the
  // buffer from a waiting sender) and returns true, or returns true with `out`
  // empty when closed and drained, or false.
  bool TakeLocked(std::optional<T>& out, detail::Waiter*& wake) {
    if (count_ == 0) return closed_;
    out.emplace(PopFront());
    while (detail::WaitNode* n = sendq_.PopFront()) {
      if (!n->waiter->TryClaim()) continue;
      PushBack(std::move(*static_cast<detail::SendNode<T>*>(n)->item));
      n->waiter->Set(detail::Outcome::kItem, n->index);
      wake = n->waiter;
      break;
    }
    return true;
  }

  // Ring buffer, grown on demand up to the capacity so idle channels stay small.
  void PushBack(T&& item) {
    if (count_ == alloc_) Grow();
    size_t pos = head_ + count_;
    if (pos >= alloc_) pos -= alloc_;
    new (&buf_[pos]) T(std::move(item));
    ++count_;
  }
  T PopFront() {
    T* p = std::launder(reinterpret_cast<T*>(&buf_[head_]));
    T out(std::move(*p));
    p->~T();
    if (++head_ == alloc_) head_ = 0;
    if (--count_ == 0) {
      head_ = 0;
      if (alloc_ > kKeepSlots) Free();
    }
    return out;
  }
  void Grow() {
    size_t n = alloc_ == 0 ? std::min<size_t>(cap_, 4) : std::min(cap_, alloc_ * 2);
    auto* nb = new Slot[n];
    for (size_t i = 0; i < count_; ++i) {
      size_t pos = head_ + i;
      if (pos >= alloc_) pos -= alloc_;
      T* p = std::launder(reinterpret_cast<T*>(&buf_[pos]));
      new (&nb[i]) T(std::move(*p));
      p->~T();
    }
    delete[] buf_;
    buf_ = nb;
    alloc_ = n;
    head_ = 0;
  }
  void Free() {
    delete[] buf_;
    buf_ = nullptr;
    alloc_ = 0;
  }

  struct Slot {
    alignas(T) unsigned char bytes[sizeof(T)];
  };
  static constexpr size_t kKeepSlots = 64;  // an emptied buffer larger than this is freed

  const size_t cap_;
  Slot* buf_ = nullptr;
  size_t alloc_ = 0;
  size_t head_ = 0;
  size_t count_ = 0;
};

template <class T>
ChanPtr<T> MakeChan(size_t capacity) {
  return std::make_shared<Chan<T>>(capacity);
}

namespace detail {

// A receive from the first ready of several channels (in argument order),
// ended early by the contexts or the deadline of a WaitOn. Null channels
// never become ready.
template <class... T>
class SelectOp {
 public:
  static constexpr size_t N = sizeof...(T);

  explicit SelectOp(std::shared_ptr<Chan<T>>... chans) : chans_(std::move(chans)...) {}

  // Completes at once when it can (a context ended, an item or a close is
  // ready, the deadline passed) and returns true. Otherwise links `w` into
  // every channel and returns false; the caller then waits on `w` and calls
  // Finish().
  template <class On>
  bool Prepare(Waiter& w, const On& on) {
    if (int i = on.FirstDone(); i >= 0) {
      status = RecvStatus::kCanceled;
      ctx_index = i;
      err = on.ctx(i)->Err();
      return true;
    }
    Waiter* wake = nullptr;
    bool ready;
    {
      MultiLock<N> lock(Mutexes(std::index_sequence_for<T...>{}));
      ready = Poll(wake, std::index_sequence_for<T...>{});
      if (!ready && on.DeadlinePassed()) {
        status = RecvStatus::kTimeout;
        ready = true;
      }
      if (!ready) Link(w, std::index_sequence_for<T...>{});
    }
    if (wake) wake->Wake();
    return ready;
  }

  void Finish(Waiter& w) {
    switch (w.outcome()) {
      case Outcome::kItem:
        status = RecvStatus::kOk;
        index = w.index();
        break;
      case Outcome::kClosed:
        status = RecvStatus::kClosed;
        index = w.index();
        break;
      case Outcome::kCanceled:
        status = RecvStatus::kCanceled;
        ctx_index = w.index();
        err = w.err();
        break;
      case Outcome::kTimeout:
      case Outcome::kPending:
        status = RecvStatus::kTimeout;
        break;
    }
    Unlink(std::index_sequence_for<T...>{});
    w.Disarm();
  }

  RecvStatus status = RecvStatus::kTimeout;
  int index = -1;      // the channel for kOk and kClosed
  int ctx_index = -1;  // the context for kCanceled
  Error err;
  std::tuple<std::optional<T>...> items;

 private:
  template <size_t... I>
  std::array<ChanMutex*, N> Mutexes(std::index_sequence<I...>) {
    return {(std::get<I>(chans_) ? &std::get<I>(chans_)->mutex() : nullptr)...};
  }
  template <size_t... I>
  bool Poll(Waiter*& wake, std::index_sequence<I...>) {
    return (PollOne<I>(wake) || ...);
  }
  template <size_t I>
  bool PollOne(Waiter*& wake) {
    auto& ch = std::get<I>(chans_);
    if (!ch || !ch->TakeLocked(std::get<I>(items), wake)) return false;
    index = static_cast<int>(I);
    status = std::get<I>(items) ? RecvStatus::kOk : RecvStatus::kClosed;
    return true;
  }
  template <size_t... I>
  void Link(Waiter& w, std::index_sequence<I...>) {
    (LinkOne<I>(w), ...);
  }
  template <size_t I>
  void LinkOne(Waiter& w) {
    auto& ch = std::get<I>(chans_);
    if (!ch) return;
    if (ch.use_count() == 0) ch = ch->Self();  // pin a non-owning channel while we wait
    auto& node = std::get<I>(nodes_);
    node.waiter = &w;
    node.index = static_cast<int>(I);
    node.slot = &std::get<I>(items);
    node.chan = ch.get();
    ch->recvq_.PushBack(&node);
  }
  template <size_t... I>
  void Unlink(std::index_sequence<I...>) {
    (UnlinkOne<I>(), ...);
  }
  template <size_t I>
  void UnlinkOne() {
    auto& node = std::get<I>(nodes_);
    if (index == static_cast<int>(I)) {
      node.chan = nullptr;  // the channel that completed us dequeued the node already
    } else {
      node.Detach();
    }
  }

  std::tuple<std::shared_ptr<Chan<T>>...> chans_;
  std::tuple<RecvNode<T>...> nodes_;
};

template <class T>
class SendOp {
 public:
  // `ch` may be non-owning; it is pinned (shared) once the op has to wait.
  SendOp(std::shared_ptr<Chan<T>> ch, T item) : ch_(std::move(ch)), item_(std::move(item)) {}

  template <class On>
  bool Prepare(Waiter& w, const On& on) {
    if (on.FirstDone() >= 0) {
      status = SendStatus::kCanceled;
      return true;
    }
    Waiter* wake = nullptr;
    {
      std::lock_guard<detail::ChanMutex> lock(ch_->mu_);
      status = ch_->TrySendLocked(item_, wake);
      if (status == SendStatus::kFull) {
        if (on.DeadlinePassed()) {
          status = SendStatus::kTimeout;
        } else {
          if (ch_.use_count() == 0) ch_ = ch_->Self();
          node_.waiter = &w;
          node_.item = &item_;
          node_.chan = ch_.get();
          ch_->sendq_.PushBack(&node_);
        }
      }
    }
    if (wake) wake->Wake();
    return status != SendStatus::kFull;
  }

  void Finish(Waiter& w) {
    switch (w.outcome()) {
      case Outcome::kItem:
        status = SendStatus::kOk;
        node_.chan = nullptr;
        break;
      case Outcome::kClosed:
        status = SendStatus::kClosed;
        node_.chan = nullptr;
        break;
      case Outcome::kCanceled:
        status = SendStatus::kCanceled;
        break;
      case Outcome::kTimeout:
      case Outcome::kPending:
        status = SendStatus::kTimeout;
        break;
    }
    node_.Detach();
    w.Disarm();
  }

  SendStatus status = SendStatus::kTimeout;

 private:
  std::shared_ptr<Chan<T>> ch_;
  T item_;
  SendNode<T> node_;
};

}  // namespace detail

template <class T>
template <class On>
boost::asio::awaitable<SendStatus> Chan<T>::SendWith(T item, On on) {
  detail::SendOp<T> op(Unowned(), std::move(item));
  detail::CoroWaiter w;
  if (!op.Prepare(w, on)) {
    co_await w.Suspend(on);
    op.Finish(w);
  }
  co_return op.status;
}

template <class T>
template <class On>
SendStatus Chan<T>::SendBlockingWith(T item, const On& on) {
  detail::SendOp<T> op(Unowned(), std::move(item));
  detail::BlockingWaiter w;
  if (!op.Prepare(w, on)) {
    w.Block(on);
    op.Finish(w);
  }
  return op.status;
}

template <class T>
template <class On>
boost::asio::awaitable<RecvResult<T>> Chan<T>::RecvWith(On on) {
  detail::SelectOp<T> op(Unowned());
  detail::CoroWaiter w;
  if (!op.Prepare(w, on)) {
    co_await w.Suspend(on);
    op.Finish(w);
  }
  co_return RecvResult<T>{op.status, std::move(std::get<0>(op.items)), std::move(op.err)};
}

template <class T>
template <class On>
RecvResult<T> Chan<T>::RecvBlockingWith(const On& on) {
  detail::SelectOp<T> op(Unowned());
  detail::BlockingWaiter w;
  if (!op.Prepare(w, on)) {
    w.Block(on);
    op.Finish(w);
  }
  return RecvResult<T>{op.status, std::move(std::get<0>(op.items)), std::move(op.err)};
}

}  // namespace bellwick::rt
