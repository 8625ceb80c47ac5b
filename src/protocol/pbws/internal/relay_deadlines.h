// The time limits of the requests one browser connection relays, kept by one
// sleeping task for the whole connection instead of one timer per request.
//
//   auto deadlines = std::make_shared<internal::RelayDeadlines>(executor, connDone, timeout);
//   internal::RelayDeadlines::RequestPtr d = deadlines->Start();
//   ... co_await wait(d->Context()) ...   // ends at the time-out, or with connDone
//   deadlines->Finish(d);
//   if (failed && d->TimedOut()) ...      // the time-out ended it
//
// Every request of a connection has the same time-out, so the deadlines are
// taken in order and the pending list stays sorted by appending. The task
// sleeps until the oldest pending deadline, cancels the contexts of the
// requests whose time has come (marking them timed out first), and sleeps
// again until the next one; a request that ends in time only leaves the
// list. So a busy connection arms a timer about once per time-out, not once
// per request. The task ends with `connDone`, or when it wakes to an empty
// list (the next Start starts a new one).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>

#include "rt/context.h"

namespace bellwick::pbws::internal {

class RelayDeadlines : public std::enable_shared_from_this<RelayDeadlines> {
 public:
  class Request {
   public:
    // Ends at the time-out (ErrCanceled: see TimedOut) or with the connection.
    const rt::ContextPtr& Context() const { return ctx_; }
    // True once the time-out ended the context. Read it after Finish.
    bool TimedOut() const;

   private:
    friend class RelayDeadlines;
    RelayDeadlines* owner_ = nullptr;
    rt::ContextPtr ctx_;
    rt::TimePoint at_{};
    Request* prev_ = nullptr;  // the pending list, guarded by the owner's mutex
    Request* next_ = nullptr;
    bool pending_ = false;
    bool timedOut_ = false;
  };
  using RequestPtr = std::shared_ptr<Request>;

  // Tasks run on `executor`; `connDone` ends every request and the task.
  RelayDeadlines(boost::asio::any_io_executor executor, rt::ContextPtr connDone,
                 rt::Clock::duration timeout);
  RelayDeadlines(const RelayDeadlines&) = delete;
  RelayDeadlines& operator=(const RelayDeadlines&) = delete;

  // A new request whose deadline is now + the time-out.
  RequestPtr Start();
  // Takes the request off the list and ends its context (idempotent).
  void Finish(const RequestPtr& r);

  // Requests waiting for their deadline, and whether the task runs, for tests.
  size_t PendingForTest() const;
  bool SweepingForTest() const;

 private:
  static boost::asio::awaitable<void> sweep(std::shared_ptr<RelayDeadlines> self);
  void unlinkLocked(Request* r);

  const boost::asio::any_io_executor executor_;
  const rt::ContextPtr done_;
  const rt::Clock::duration timeout_;

  mutable std::mutex mu_;  // leaf lock: the list and the task flag
  Request* head_ = nullptr;
  Request* tail_ = nullptr;
  size_t pending_ = 0;
  bool sweeping_ = false;
};

}  // namespace bellwick::pbws::internal
