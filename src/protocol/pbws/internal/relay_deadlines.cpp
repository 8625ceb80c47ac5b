/*
 * Keeps the pending requests in a doubly linked list under one mutex. Start appends a request and
 * launches the sweep if none is running; Finish and the sweep both remove requests through the
 * same unlink step, and cancel contexts only after releasing the mutex.
 */
#include "protocol/pbws/internal/relay_deadlines.h"

#include <utility>
#include <vector>

#include "rt/runtime.h"
#include "rt/timer.h"

namespace bellwick::pbws::internal {

bool RelayDeadlines::Request::TimedOut() const {
  std::lock_guard<std::mutex> lock(owner_->mu_);
  return timedOut_;
}

RelayDeadlines::RelayDeadlines(boost::asio::any_io_executor executor, rt::ContextPtr connDone,
                               rt::Clock::duration timeout)
    : executor_(std::move(executor)), done_(std::move(connDone)), timeout_(timeout) {}

RelayDeadlines::RequestPtr RelayDeadlines::Start() {
  auto r = std::make_shared<Request>();
  r->owner_ = this;
  r->ctx_ = rt::WithCancel(done_);
  bool spawn = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taken under the lock, so the deadlines of the list never go backwards.
    r->at_ = rt::DeadlineAfter(timeout_);
    // The list holds raw pointers, so the caller must keep the request alive until Finish or the
    // sweep has unlinked it.
    r->prev_ = tail_;
    if (tail_) {
      tail_->next_ = r.get();
    } else {
      head_ = r.get();
    }
    tail_ = r.get();
    r->pending_ = true;
    ++pending_;
    // The sweep clears this flag under the same lock that shows it an empty list, so a new request
    // is either seen by the running task or starts another.
    if (!sweeping_) spawn = sweeping_ = true;
  }
  if (spawn) rt::Spawn(executor_, sweep(shared_from_this()), "relay deadlines");
  return r;
}

void RelayDeadlines::unlinkLocked(Request* r) {
  // Makes a repeated Finish, or one after the sweep, leave the links and the count alone.
  if (!r->pending_) return;
  if (r->prev_) {
    r->prev_->next_ = r->next_;
  } else {
    head_ = r->next_;
  }
  if (r->next_) {
    r->next_->prev_ = r->prev_;
  } else {
    tail_ = r->prev_;
  }
  r->prev_ = r->next_ = nullptr;
  r->pending_ = false;
  --pending_;
}

void RelayDeadlines::Finish(const RequestPtr& r) {
  if (!r) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    unlinkLocked(r.get());
  }
  r->ctx_->Cancel();  // drops the link to the connection's done signal
}

size_t RelayDeadlines::PendingForTest() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_;
}

bool RelayDeadlines::SweepingForTest() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sweeping_;
}

boost::asio::awaitable<void> RelayDeadlines::sweep(std::shared_ptr<RelayDeadlines> self) {
  std::vector<rt::ContextPtr> expired;
  for (;;) {
    rt::TimePoint next{};
    bool more = false;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      const rt::TimePoint now = rt::Clock::now();
      while (self->head_ && self->head_->at_ <= now) {
        Request* r = self->head_;
        r->timedOut_ = true;
        // Copied while locked: once unlinked, the request may be freed by its holder.
        expired.push_back(r->ctx_);
        self->unlinkLocked(r);
      }
      if (self->head_) {
        next = self->head_->at_;
        more = true;
      } else {
        self->sweeping_ = false;
      }
    }
    // Outside the lock: ending a context wakes its waiter.
    for (const rt::ContextPtr& c : expired) c->Cancel();
    expired.clear();
    if (!more) co_return;
    // Requests added meanwhile expire no earlier, so the sleep needs no wake-up. With a 40 ms
    // limit and starts at 0 and 10 ms, it wakes at 40, then at 50.
    if (co_await rt::SleepUntil(next, self->done_)) {
      // The connection ended, and with it every pending request.
      std::lock_guard<std::mutex> lock(self->mu_);
      self->sweeping_ = false;
      co_return;
    }
  }
}

}  // namespace bellwick::pbws::internal
