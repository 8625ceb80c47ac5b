// Waking the followers of a conversation stream with one post per event loop
// instead of one per follower.
//
//   // The store, subscribing a follower whose forwarder runs on `ex` (mu held):
//   auto bell = std::make_shared<subscriberBell>(wakers.For(ex));
//   // Committing an event (mu held): offer it, then ring.
//   if (sub.ch->TrySend(ev) == rt::SendStatus::kOk) sub.bell->Notify();
//   // The forwarder, on `ex`:
//   rt::RecvResult<ConversationEventPtr> r = co_await sub.Next(connCtx);
//
// A committing thread that finds a follower parked does not wake it itself:
// it hands the follower's bell to the follower's loop (`loopWaker`), which is
// posted at most once until it has run, however many followers and events
// it collects meanwhile. The waker then rings each bell on that loop, so the
// follower resumes with a post from its own thread (no lock, no other thread
// woken). A follower that is busy (not parked) is not rung at all: it takes
// what was queued before it parks again.
//
// The handshake, one flag per follower (`signalled`): the follower clears it
// just before it parks and looks at its queue once more; a committer that
// queued an item and sees the flag clear sets it and hands the bell on. An
// item is so either seen by that last look or followed by a ring. Ends of the
// queue (close on overflow or clean-up) ring the bell directly; a context's
// end wakes the parked follower through the bell's own wait.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "rt/chan.h"

namespace bellwick::session::internal {

class loopWaker;

// The wake-up side of one follower whose forwarder runs on a known loop.
struct subscriberBell : std::enable_shared_from_this<subscriberBell> {
  explicit subscriberBell(std::shared_ptr<loopWaker> waker) : loop(std::move(waker)) {}

  // After an item was queued for the follower, from any thread: hands the
  // bell to the follower's loop when the follower is parked (or about to).
  void Notify();
  // Rings at once from any thread (a post to the follower's loop when it is
  // parked): for the ends of the queue.
  void RingNow() { (void)ring->TrySend(0); }

  const std::shared_ptr<loopWaker> loop;
  // One ring outstanding at most; the follower waits on it.
  const rt::ChanPtr<char> ring = rt::MakeChan<char>(1);
  // False while the follower is parked and nobody has handed the bell on.
  std::atomic<bool> signalled{true};
};

// One per event loop (execution context) that runs followers: collects the
// bells handed to it and rings them on that loop.
class loopWaker : public std::enable_shared_from_this<loopWaker> {
 public:
  explicit loopWaker(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // From any thread: queues the bell and posts the waker unless a post is
  // already on its way. Queued bells are held weakly: a bell holds its
  // waker, and a loop that stops before the waker runs must not leave the
  // two holding each other. On an event-loop thread the post waits until
  // the thread's current burst of commits has ended (a few handler rounds).
  void Add(std::weak_ptr<subscriberBell> bell);
  // Posts the waker to its loop now (Add has marked it posted).
  void postNow();
  // Posts made (tests).
  int64_t Posts() const { return posts_.load(std::memory_order_relaxed); }

 private:
  void run();

  const boost::asio::any_io_executor executor_;
  std::mutex mu_;
  std::vector<std::weak_ptr<subscriberBell>> pending_;
  bool posted_ = false;
  std::atomic<int64_t> posts_{0};
};

// The store's wakers, one per execution context; guarded by the store's mu.
// A waker lives while a follower holds its bell.
class loopWakers {
 public:
  // The waker of the executor's execution context (made on first use); null
  // for an empty executor.
  std::shared_ptr<loopWaker> For(const boost::asio::any_io_executor& executor);

 private:
  std::map<const void*, std::weak_ptr<loopWaker>> byContext_;
};

}  // namespace bellwick::session::internal
