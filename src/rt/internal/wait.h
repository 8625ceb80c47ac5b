// The waiting machinery shared by channels, select, context waits and sleeps.
// See src/rt/README.md for the claim / hand-off protocol.
//
// A Waiter is one suspended coroutine or one blocked thread. It may be linked
// into several channels' queues (one WaitNode each), several contexts (one
// callback each) and the timer service at once. Whoever wants to complete it
// first calls TryClaim(); exactly one caller wins, records the outcome (for a
// hand-off the item is already moved into the waiter's slot, under the
// channel's lock) and calls Wake() after dropping its locks. Wake() posts the
// coroutine's completion to its executor or notifies the blocked thread; it
// never runs the waiter inline.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

#include "rt/context.h"
#include "rt/internal/post.h"
#include "rt/internal/timer_service.h"

namespace bellwick::rt {

enum class SendStatus : uint8_t { kOk, kFull, kClosed, kCanceled, kTimeout };
enum class RecvStatus : uint8_t { kOk, kClosed, kCanceled, kTimeout };

const char* ToString(SendStatus s);
const char* ToString(RecvStatus s);

// What else ends a wait besides its channels: any number of contexts and an
// optional deadline (the earliest one given counts).
//
//   ch->RecvOn(rt::WaitOn{conn_ctx, session_ctx}.For(50ms));
//   rt::RecvFirst(rt::WaitOn(ctx).Until(deadline), ping, outbound);
//
// Null contexts are ignored.
class WaitOn {
 public:
  WaitOn() = default;
  WaitOn(std::nullptr_t) {}                        // NOLINT: no context
  WaitOn(ContextPtr ctx) { And(std::move(ctx)); }  // NOLINT
  // WaitOn{a, b, c}. (Variadic rather than an initializer_list: GCC 12 cannot
  // keep an initializer_list's array across a co_await.)
  template <class... C, class = std::enable_if_t<(sizeof...(C) >= 2) &&
                                                 (std::is_convertible_v<C, ContextPtr> && ...)>>
  WaitOn(C&&... ctxs) {  // NOLINT
    (And(ContextPtr(std::forward<C>(ctxs))), ...);
  }

  WaitOn& And(ContextPtr ctx) & {
    if (!ctx) return *this;
    if (n_ < kInline) {
      inline_[n_] = std::move(ctx);
    } else {
      more_.push_back(std::move(ctx));
    }
    ++n_;
    return *this;
  }
  WaitOn&& And(ContextPtr ctx) && { return std::move(And(std::move(ctx))); }
  // Keeps the earlier of the current deadline and `deadline`.
  WaitOn& Until(TimePoint deadline) & {
    if (deadline != TimePoint::max() && (!deadline_ || deadline < *deadline_)) deadline_ = deadline;
    return *this;
  }
  WaitOn&& Until(TimePoint deadline) && { return std::move(Until(deadline)); }
  WaitOn& For(Clock::duration timeout) & { return Until(DeadlineAfter(timeout)); }
  WaitOn&& For(Clock::duration timeout) && { return std::move(For(timeout)); }

  size_t size() const { return n_; }
  const ContextPtr& ctx(size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }
  const std::optional<TimePoint>& deadline() const { return deadline_; }

  // The index of a context that has ended, or -1.
  int FirstDone() const {
    for (size_t i = 0; i < n_; ++i) {
      if (ctx(i)->Done()) return static_cast<int>(i);
    }
    return -1;
  }
  bool DeadlinePassed() const { return deadline_ && Clock::now() >= *deadline_; }

 private:
  static constexpr size_t kInline = 3;
  std::array<ContextPtr, kInline> inline_;
  std::vector<ContextPtr> more_;
  size_t n_ = 0;
  std::optional<TimePoint> deadline_;
};

namespace detail {

// The common case of a WaitOn, cheaper to build: at most one context.
class OneWait {
 public:
  OneWait(ContextPtr ctx, std::optional<TimePoint> deadline) : ctx_(std::move(ctx)) {
    if (deadline && *deadline != TimePoint::max()) deadline_ = deadline;
  }
  size_t size() const { return ctx_ ? 1 : 0; }
  const ContextPtr& ctx(size_t) const { return ctx_; }
  const std::optional<TimePoint>& deadline() const { return deadline_; }
  int FirstDone() const { return ctx_ && ctx_->Done() ? 0 : -1; }
  bool DeadlinePassed() const { return deadline_ && Clock::now() >= *deadline_; }

 private:
  ContextPtr ctx_;
  std::optional<TimePoint> deadline_;
};

enum class Outcome : uint8_t { kPending, kItem, kClosed, kCanceled, kTimeout };

class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  virtual ~Waiter() { Disarm(); }

  bool TryClaim() { return !claimed_.exchange(true, std::memory_order_acq_rel); }
  // By the claimer only, after TryClaim() and before Wake().
  void Set(Outcome outcome, int index, Error err = {}) {
    outcome_ = outcome;
    index_ = index;
    err_ = std::move(err);
  }
  // By the claimer only, with no channel or context lock held.
  void Wake() {
    if (gate_.fetch_sub(1, std::memory_order_acq_rel) == 1) DoWake();
  }

  // Read by the waiter once woken. index(): the channel case for kItem and
  // kClosed, the context for kCanceled.
  Outcome outcome() const { return outcome_; }
  int index() const { return index_; }
  const Error& err() const { return err_; }

  // Drops the context callbacks and the timer; once it returns nothing but the
  // channels refers to this waiter. Idempotent.
  void Disarm() {
    for (size_t i = 0; i < nctx_; ++i) {
      CtxNode& n = node(i);
      if (n.ctx) {
        n.ctx->RemoveCallback(&n);
        n.ctx.reset();
      }
    }
    if (timer_armed_) {
      TimerService::Get().Remove(&timer_);
      timer_armed_ = false;
    }
  }

 protected:
  // Registers the contexts; a context that has ended claims the waiter at once.
  template <class On>
  void ArmContexts(const On& on) {
    if (on.size() > 1) more_ = std::make_unique<CtxNode[]>(on.size() - 1);
    for (size_t i = 0; i < on.size(); ++i) {
      CtxNode& n = node(i);
      n.w = this;
      n.index = static_cast<int>(i);
      n.ctx = on.ctx(i);
      nctx_ = i + 1;
      if (!n.ctx->AddCallback(&n)) {
        Error err = n.ctx->Err();
        n.ctx.reset();
        if (TryClaim()) {
          Set(Outcome::kCanceled, static_cast<int>(i), std::move(err));
          Wake();
        }
        return;
      }
    }
  }
  void ArmTimer(TimePoint deadline) {
    timer_.w = this;
    timer_armed_ = true;
    TimerService::Get().Add(&timer_, deadline);
  }
  virtual void DoWake() = 0;

 private:
  struct CtxNode final : CallbackNode {
    Waiter* w = nullptr;
    ContextPtr ctx;
    int index = 0;
    void Fire(const Error& err) override {
      if (w->TryClaim()) {
        w->Set(Outcome::kCanceled, index, err);
        w->Wake();
      }
    }
  };
  struct Timer final : TimerNode {
    Waiter* w = nullptr;
    void OnTimer() override {
      if (w->TryClaim()) {
        w->Set(Outcome::kTimeout, -1);
        w->Wake();
      }
    }
  };
  CtxNode& node(size_t i) { return i == 0 ? first_ : more_[i - 1]; }

  std::atomic<bool> claimed_{false};
  // Wake() runs DoWake() once both the claimer and the arming code passed it,
  // so a waiter claimed while it is still registering is resumed only after.
  std::atomic<int> gate_{2};
  Outcome outcome_ = Outcome::kPending;
  int index_ = -1;
  Error err_;
  CtxNode first_;                    // the first context's callback
  std::unique_ptr<CtxNode[]> more_;  // the others', allocated only when waiting on several
  size_t nctx_ = 0;
  Timer timer_;
  bool timer_armed_ = false;
};

// A suspended coroutine. Usage: link it into channels, then
// `co_await w.Suspend(on);` then unlink and Disarm().
class CoroWaiter final : public Waiter {
 public:
  CoroWaiter() = default;
  ~CoroWaiter() override {
    Disarm();
    if (resume_) resume_->Destroy();
  }

  template <class On>
  auto Suspend(const On& on) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this, &on](auto handler) {
          Store(std::move(handler));
          ArmContexts(on);
          if (on.deadline()) ArmTimer(*on.deadline());
          Wake();  // arming done
        },
        boost::asio::use_awaitable);
  }

 private:
  // The completion handler, type-erased, in place when it fits.
  struct Resume {
    virtual void Post() = 0;     // posts the handler to its executor; then Destroy()s
    virtual void Destroy() = 0;  // without posting
  };
  template <class H>
  struct ResumeImpl final : Resume {
    explicit ResumeImpl(H&& h, bool heap) : h_(std::move(h)), heap_(heap) {}
    void Post() override {
      auto ex = boost::asio::get_associated_executor(h_);
      H h(std::move(h_));
      Destroy();
      PostTo(ex, Run{std::move(h)});
    }
    // Drops our cancellation handler before resuming, as asio's own
    // operations do, so a later cancellation cannot reach the ended wait.
    struct Run {
      H h;
      void operator()() {
        auto slot = boost::asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.clear();
        std::move(h)();
      }
    };
    void Destroy() override {
      if (heap_) {
        delete this;
      } else {
        this->~ResumeImpl();
      }
    }
    H h_;
    bool heap_;
  };
  // An asio cancellation (e.g. the losing side of an awaitable operator ||)
  // ends the wait like a context: kCanceled with ErrCanceled.
  struct OnCancel {
    Waiter* w;
    void operator()(boost::asio::cancellation_type type) {
      if (type != boost::asio::cancellation_type::none && w->TryClaim()) {
        w->Set(Outcome::kCanceled, -1, ErrCanceled);
        w->Wake();
      }
    }
  };
  template <class H>
  void Store(H&& handler) {
    using Impl = ResumeImpl<std::decay_t<H>>;
    Impl* impl;
    if constexpr (sizeof(Impl) <= sizeof(storage_) && alignof(Impl) <= alignof(std::max_align_t)) {
      impl = new (&storage_) Impl(std::move(handler), false);
    } else {
      impl = new Impl(std::move(handler), true);
    }
    resume_ = impl;
    auto slot = boost::asio::get_associated_cancellation_slot(impl->h_);
    if (slot.is_connected()) slot.template emplace<OnCancel>(OnCancel{this});
  }
  void DoWake() override {
    Resume* r = resume_;
    resume_ = nullptr;
    r->Post();
  }

  Resume* resume_ = nullptr;
  alignas(std::max_align_t) unsigned char storage_[48];
};

// A blocked plain thread.
class BlockingWaiter final : public Waiter {
 public:
  template <class On>
  void Block(const On& on) {
    ArmContexts(on);
    Wake();  // arming done
    std::unique_lock<std::mutex> lock(mu_);
    if (on.deadline()) {
      if (cv_.wait_until(lock, *on.deadline(), [this] { return woke_; })) return;
      lock.unlock();
      if (TryClaim()) {
        Set(Outcome::kTimeout, -1);
        return;
      }
      lock.lock();  // claimed by someone else at the last moment: its Wake is on the way
    }
    cv_.wait(lock, [this] { return woke_; });
  }

 private:
  void DoWake() override {
    std::lock_guard<std::mutex> lock(mu_);
    woke_ = true;
    cv_.notify_one();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool woke_ = false;
};

// A small lock for the channels' short critical sections: four bytes, an
// uncontended lock and unlock are one atomic operation each; a contended
// lock spins briefly, then sleeps on the futex.
class ChanMutex {
 public:
  void lock() {
    uint32_t c = 0;
    if (state_.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
    for (int i = 0; i < 100; ++i) {
      Pause();
      c = 0;
      if (state_.load(std::memory_order_relaxed) == 0 &&
          state_.compare_exchange_weak(c, 1, std::memory_order_acquire)) {
        return;
      }
    }
    c = state_.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      state_.wait(2, std::memory_order_relaxed);
      c = state_.exchange(2, std::memory_order_acquire);
    }
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::atomic<uint32_t> state_{0};  // 0 free, 1 locked, 2 locked with sleepers
};

class ChanBase;
class WaitList;

// One waiter's place in one channel's queue.
struct WaitNode {
  WaitNode() = default;
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;
  ~WaitNode() { Detach(); }
  // Unlinks from the channel if still queued there.
  inline void Detach();

  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  WaitList* list = nullptr;  // the queue holding the node (guarded by the channel mutex)
  ChanBase* chan = nullptr;  // set while the waiter may still be queued
  Waiter* waiter = nullptr;
  int index = 0;  // the case index within the waiter
};

// Intrusive FIFO of waiting nodes, guarded by its channel's mutex.
class WaitList {
 public:
  bool Empty() const { return head_ == nullptr; }
  size_t Size() const {
    size_t n = 0;
    for (WaitNode* p = head_; p; p = p->next) ++n;
    return n;
  }
  void PushBack(WaitNode* n) {
    n->list = this;
    n->next = nullptr;
    n->prev = tail_;
    if (tail_) {
      tail_->next = n;
    } else {
      head_ = n;
    }
    tail_ = n;
  }
  WaitNode* PopFront() {
    WaitNode* n = head_;
    if (n) Remove(n);
    return n;
  }
  void Remove(WaitNode* n) {
    if (n->prev) {
      n->prev->next = n->next;
    } else {
      head_ = n->next;
    }
    if (n->next) {
      n->next->prev = n->prev;
    } else {
      tail_ = n->prev;
    }
    n->prev = n->next = nullptr;
    n->list = nullptr;
  }

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// The type-independent half of a channel: its lock and wait queues.
class ChanBase {
 public:
  void Unlink(WaitNode* n) {
    std::lock_guard<ChanMutex> lock(mu_);
    if (n->list) n->list->Remove(n);
  }
  ChanMutex& mutex() const { return mu_; }
  // Waiters queued right now (receivers plus senders), for tests.
  size_t WaitersForTest() const {
    std::lock_guard<ChanMutex> lock(mu_);
    return recvq_.Size() + sendq_.Size();
  }

 protected:
  mutable ChanMutex mu_;
  WaitList recvq_;
  WaitList sendq_;
  bool closed_ = false;
};

inline void WaitNode::Detach() {
  if (chan) {
    chan->Unlink(this);
    chan = nullptr;
  }
}

// Locks up to N channel mutexes in address order (duplicates once).
template <size_t N>
class MultiLock {
 public:
  explicit MultiLock(const std::array<ChanMutex*, N>& mus) : mus_(mus) {
    if constexpr (N > 1) {
      std::sort(mus_.begin(), mus_.end());
      n_ = std::unique(mus_.begin(), mus_.end()) - mus_.begin();
    }
    for (size_t i = 0; i < n_; ++i) {
      if (mus_[i]) mus_[i]->lock();
    }
  }
  ~MultiLock() {
    for (size_t i = n_; i-- > 0;) {
      if (mus_[i]) mus_[i]->unlock();
    }
  }
  MultiLock(const MultiLock&) = delete;
  MultiLock& operator=(const MultiLock&) = delete;

 private:
  std::array<ChanMutex*, N> mus_;
  size_t n_ = N;
};

}  // namespace detail
}  // namespace bellwick::rt
