#include "rt/context.h"

#include "rt/chan.h"
#include "rt/internal/timer_service.h"
#include "rt/internal/wait.h"

namespace bellwick::rt {

// The child's callback in its parent: the parent's end ends the child.
struct Context::ParentLink final : detail::CallbackNode {
  Context* child = nullptr;
  void Fire(const Error& err) override {
    // A child on its way out (its destructor waits for us) has nothing to end.
    if (ContextPtr c = child->weak_from_this().lock()) c->CancelWith(err);
  }
};

struct Context::DeadlineTimer final : detail::TimerNode {
  Context* ctx = nullptr;
  void OnTimer() override {
    // The context may be on its way out (its destructor waits for us); then
    // there is nothing left to end.
    if (ContextPtr self = ctx->weak_from_this().lock()) self->CancelWith(ErrDeadlineExceeded);
  }
};

struct Context::Registration::Node final : detail::CallbackNode {
  std::function<void()> fn;
  void Fire(const Error&) override { fn(); }
};

Context::Context() = default;

namespace {
// Lets make_shared reach the private constructor: one allocation per context.
struct SharedContext final : Context {
  SharedContext() = default;
};
}  // namespace

Context::~Context() {
  if (link_) parent_->RemoveCallback(link_.get());
  if (timer_) detail::TimerService::Get().Remove(timer_.get());
}

ContextPtr Context::Background() {
  static const ContextPtr background = [] {
    ContextPtr c = std::make_shared<SharedContext>();
    c->never_done_ = true;
    return c;
  }();
  return background;
}

ContextPtr Context::Make(const ContextPtr& parent, std::optional<TimePoint> deadline) {
  ContextPtr c = std::make_shared<SharedContext>();
  std::optional<TimePoint> inherited = parent ? parent->Deadline() : std::nullopt;
  c->deadline_ = inherited;
  if (deadline && (!inherited || *deadline < *inherited)) c->deadline_ = deadline;

  const bool own_deadline = deadline && (!inherited || *deadline < *inherited);
  const bool linked = parent && !parent->never_done_;
  // Everything CancelWith looks at is in place before either the parent or
  // the timer can reach the new context.
  if (linked) {
    c->parent_ = parent;
    c->link_ = std::make_unique<ParentLink>();
    c->link_->child = c.get();
  }
  if (own_deadline) {
    c->timer_ = std::make_unique<DeadlineTimer>();
    c->timer_->ctx = c.get();
  }
  if (linked && !parent->AddCallback(c->link_.get())) {
    c->CancelWith(parent->Err());
    return c;
  }
  if (own_deadline) {
    if (*deadline <= Clock::now()) {
      c->CancelWith(ErrDeadlineExceeded);
    } else {
      detail::TimerService::Get().Add(c->timer_.get(), *deadline);
    }
  }
  return c;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) { return Make(parent, std::nullopt); }

ContextPtr Context::WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return Make(parent, DeadlineAfter(timeout));
}

ContextPtr Context::WithDeadline(const ContextPtr& parent, TimePoint deadline) {
  return Make(parent, deadline);
}

void Context::Cancel() { CancelWith(ErrCanceled); }

Error Context::Err() const {
  if (!Done()) return Error();
  return err_;  // immutable once done_ is set
}

std::optional<TimePoint> Context::Deadline() const { return deadline_; }

void Context::CancelWith(const Error& err) {
  if (never_done_) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    err_ = err;
    done_.store(true, std::memory_order_release);
  }
  // Unlink from the parent and the timer first, so neither keeps us.
  if (link_) parent_->RemoveCallback(link_.get());
  if (timer_) detail::TimerService::Get().Remove(timer_.get());
  // Fire the callbacks one at a time; each leaves the list under the lock so a
  // concurrent RemoveCallback either unlinks it first or waits for it.
  for (;;) {
    detail::CallbackNode* n;
    {
      std::lock_guard<std::mutex> lock(mu_);
      n = head_;
      if (!n) break;
      head_ = n->next_;
      if (head_) {
        head_->prev_ = nullptr;
      } else {
        tail_ = nullptr;
      }
      n->prev_ = n->next_ = nullptr;
      n->linked_ = false;
      firing_thread_ = std::this_thread::get_id();
      firing_.store(n, std::memory_order_relaxed);
    }
    n->Fire(err);  // may free n
    firing_.store(nullptr, std::memory_order_release);
  }
}

bool Context::AddCallback(detail::CallbackNode* n) {
  if (never_done_) return true;
  std::lock_guard<std::mutex> lock(mu_);
  if (done_.load(std::memory_order_relaxed)) return false;
  n->prev_ = tail_;
  n->next_ = nullptr;
  if (tail_) {
    tail_->next_ = n;
  } else {
    head_ = n;
  }
  tail_ = n;
  n->linked_ = true;
  return true;
}

void Context::RemoveCallback(detail::CallbackNode* n) {
  if (never_done_) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (n->linked_) {
      if (n->prev_) {
        n->prev_->next_ = n->next_;
      } else {
        head_ = n->next_;
      }
      if (n->next_) {
        n->next_->prev_ = n->prev_;
      } else {
        tail_ = n->prev_;
      }
      n->prev_ = n->next_ = nullptr;
      n->linked_ = false;
      return;
    }
    if (firing_.load(std::memory_order_acquire) != n ||
        firing_thread_ == std::this_thread::get_id()) {
      return;
    }
  }
  // Firing on another thread right now; callbacks are short.
  while (firing_.load(std::memory_order_acquire) == n) std::this_thread::yield();
}

size_t Context::CallbackCountForTest() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (detail::CallbackNode* p = head_; p; p = p->next_) ++n;
  return n;
}

Context::Registration Context::OnDone(std::function<void()> cb) {
  Registration r;
  if (never_done_) return r;
  auto node = std::make_unique<Registration::Node>();
  node->fn = std::move(cb);
  if (!AddCallback(node.get())) {
    node->fn();
    return r;
  }
  r.ctx_ = shared_from_this();
  r.node_ = std::move(node);
  return r;
}

Context::Registration::Registration(Registration&& other) noexcept = default;

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    ctx_ = std::move(other.ctx_);
    node_ = std::move(other.node_);
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (node_) ctx_->RemoveCallback(node_.get());
  node_.reset();
  ctx_.reset();
}

boost::asio::awaitable<void> Context::Wait() {
  detail::OneWait on(shared_from_this(), std::nullopt);
  detail::SelectOp<> op;
  detail::CoroWaiter w;
  if (!op.Prepare(w, on)) {
    co_await w.Suspend(on);
    op.Finish(w);
  }
}

bool Context::WaitBlocking(Clock::duration timeout) {
  detail::OneWait on(shared_from_this(), DeadlineAfter(timeout));
  detail::SelectOp<> op;
  detail::BlockingWaiter w;
  if (!op.Prepare(w, on)) {
    w.Block(on);
    op.Finish(w);
  }
  return Done();
}

}  // namespace bellwick::rt
