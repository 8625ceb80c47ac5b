// Done signals: cancellation, deadlines, parent and child.
//
//   rt::ContextPtr conn = rt::Context::WithCancel(rt::Context::Background());
//   rt::ContextPtr call = rt::Context::WithTimeout(conn, std::chrono::seconds(30));
//   ...
//   conn->Cancel();                       // ends `call` too, with rt::ErrCanceled
//   if (call->Done()) return call->Err(); // ErrCanceled or ErrDeadlineExceeded
//   co_await call->Wait();                // in a coroutine: resumes once it ends
//   call->WaitBlocking(std::chrono::seconds(1));   // on a plain thread
//   rt::Context::Registration r = call->OnDone([] { ... });  // unregisters when r dies
//
// A context ends once, by Cancel(), by its deadline or by its parent's end, and
// keeps the first reason. Ending a parent ends every child; a child's end
// never reaches the parent, and a child that ends (or is destroyed) first
// unlinks itself from the parent so long-lived parents do not collect dead
// children. Deadlines are kept by one process-wide timer thread, so thousands
// of contexts with deadlines cost one map entry each.
//
// The free functions rt::Background(), rt::WithCancel(...), rt::WithTimeout(...)
// and rt::WithDeadline(...) are the same as the static members.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "rt/error.h"

namespace bellwick::rt {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
// "No time limit" for the blocking calls' timeouts.
inline constexpr Clock::duration kForever = Clock::duration::max();

// now + d without overflow (kForever gives TimePoint::max()).
inline TimePoint DeadlineAfter(Clock::duration d) {
  TimePoint now = Clock::now();
  if (d >= TimePoint::max() - now) return TimePoint::max();
  return now + d;
}

inline const Error ErrCanceled = NewError("context canceled");
inline const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

class Context;
using ContextPtr = std::shared_ptr<Context>;

namespace detail {

// A callback linked into a context, fired once when the context ends. Owned by
// whoever registered it; Context::RemoveCallback guarantees that once it
// returns the callback is neither running (on another thread) nor will run.
class CallbackNode {
 public:
  virtual void Fire(const Error& err) = 0;

 protected:
  ~CallbackNode() = default;

 private:
  friend class rt::Context;
  CallbackNode* prev_ = nullptr;
  CallbackNode* next_ = nullptr;
  bool linked_ = false;  // guarded by the context's mutex
};

class TimerNode;

}  // namespace detail

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A context that never ends.
  static ContextPtr Background();
  // A child that ends when Cancel() is called or the parent ends. A null parent
  // means Background().
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A child that also ends, with ErrDeadlineExceeded, once `timeout` passed.
  static ContextPtr WithTimeout(const ContextPtr& parent, Clock::duration timeout);
  // A child that ends at `deadline` or at the parent's deadline, whichever is earlier.
  static ContextPtr WithDeadline(const ContextPtr& parent, TimePoint deadline);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Ends the context (and its children) with ErrCanceled; no effect once ended.
  void Cancel();
  bool Done() const { return done_.load(std::memory_order_acquire); }
  // Why it ended (ErrCanceled or ErrDeadlineExceeded); no error while running.
  Error Err() const;
  // The effective deadline (own or inherited), if any.
  std::optional<TimePoint> Deadline() const;

  // Completes when the context ends (at once if it has ended).
  boost::asio::awaitable<void> Wait();
  // Blocks the calling thread until the context ends or `timeout` passes.
  // True when the context has ended. Never call it on an event-loop thread.
  bool WaitBlocking(Clock::duration timeout = kForever);

  // Holds an OnDone callback; destroying it unregisters the callback. Once the
  // destructor returns the callback is not running and will not run (unless
  // the destructor is called from inside the callback itself).
  class [[nodiscard]] Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    struct Node;
    ContextPtr ctx_;
    std::unique_ptr<Node> node_;
  };
  // Runs `cb` once, when the context ends, on the thread that ends it (the
  // canceller, or the timer thread for deadlines). Runs it at once, on this
  // thread, when the context has ended already. Keep callbacks short and
  // non-blocking.
  Registration OnDone(std::function<void()> cb);

  // Low-level registration used by the channel and select machinery: false
  // (nothing linked) when the context has ended already.
  bool AddCallback(detail::CallbackNode* node);
  void RemoveCallback(detail::CallbackNode* node);
  // Callbacks (children, waiters, OnDone) linked right now, for tests.
  size_t CallbackCountForTest() const;

 protected:
  Context();  // contexts are made by the static functions above

 private:
  struct ParentLink;
  struct DeadlineTimer;
  static ContextPtr Make(const ContextPtr& parent, std::optional<TimePoint> deadline);
  void CancelWith(const Error& err);

  mutable std::mutex mu_;
  std::atomic<bool> done_{false};
  bool never_done_ = false;  // Background: registrations are no-ops
  Error err_;                // written once under mu_ before done_ is set
  std::optional<TimePoint> deadline_;
  detail::CallbackNode* head_ = nullptr;  // registered callbacks (guarded by mu_)
  detail::CallbackNode* tail_ = nullptr;
  // The callback being fired right now and by which thread. Kept here, not in
  // the node: a callback may end its owner and with it the node.
  std::atomic<detail::CallbackNode*> firing_{nullptr};
  std::thread::id firing_thread_;  // guarded by mu_
  ContextPtr parent_;
  std::unique_ptr<ParentLink> link_;      // our callback in the parent
  std::unique_ptr<DeadlineTimer> timer_;  // own deadline, when earlier than the parent's
};

inline ContextPtr Background() { return Context::Background(); }
inline ContextPtr WithCancel(const ContextPtr& parent) { return Context::WithCancel(parent); }
inline ContextPtr WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return Context::WithTimeout(parent, timeout);
}
inline ContextPtr WithDeadline(const ContextPtr& parent, TimePoint deadline) {
  return Context::WithDeadline(parent, deadline);
}

}  // namespace bellwick::rt
