#include "session/internal/fanout.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <utility>

#include "rt/loop_pool.h"
#include "rt/runtime.h"

namespace bellwick::session::internal {

namespace {

// Wakers an event-loop thread is to post, held back until the burst of work
// the thread is in has ended. A loop that commits a stream of events (an
// agent's batches, each read, dispatched and acknowledged in a few handlers)
// would otherwise wake each follower's loop once per event, and each wake-up
// of a sleeping loop costs a system call on both sides. A flush handler on
// the committing loop goes round the loop's queue until a few rounds in a
// row have handed no event to a follower (or a bounded number of rounds has
// passed) and then posts the wakers.
struct heldWakes {
  static constexpr int kQuietRounds = 3;
  static constexpr int kMaxRounds = 32;

  std::vector<std::shared_ptr<loopWaker>> wakers;
  uint64_t notified = 0;  // events handed to followers from this thread
  uint64_t seen = 0;      // `notified` at the flush handler's last round
  int quiet = 0;
  int rounds = 0;
  bool flushing = false;
};
thread_local heldWakes t_held;

void flushHeldWakes(boost::asio::io_context* loop) {
  heldWakes& h = t_held;
  if (h.notified != h.seen) {
    h.seen = h.notified;
    h.quiet = 0;
  } else {
    ++h.quiet;
  }
  if (h.quiet < heldWakes::kQuietRounds && ++h.rounds < heldWakes::kMaxRounds) {
    boost::asio::post(*loop, [loop] { flushHeldWakes(loop); });
    return;
  }
  std::vector<std::shared_ptr<loopWaker>> wakers;
  wakers.swap(h.wakers);
  h.flushing = false;
  for (const auto& w : wakers) w->postNow();
}

}  // namespace

void subscriberBell::Notify() {
  ++t_held.notified;
  // The plain load keeps the common case (the follower busy, the flag set)
  // free of writes to a shared line. Both sides use sequentially consistent
  // operations: a set flag seen here was read before the follower cleared it,
  // and the follower's look at its queue after clearing sees the item.
  if (signalled.load() || signalled.exchange(true)) return;
  if (loop) {
    loop->Add(weak_from_this());
  } else {
    RingNow();
  }
}

void loopWaker::Add(std::weak_ptr<subscriberBell> bell) {
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.push_back(std::move(bell));
    if (!posted_) post = posted_ = true;
  }
  if (!post) return;
  boost::asio::io_context* here = rt::LoopPool::Current();
  if (!here) {
    postNow();
    return;
  }
  heldWakes& h = t_held;
  h.wakers.push_back(shared_from_this());
  if (h.flushing) return;
  h.flushing = true;
  h.seen = h.notified;
  h.quiet = 0;
  h.rounds = 0;
  boost::asio::post(*here, [here] { flushHeldWakes(here); });
}

void loopWaker::postNow() {
  posts_.fetch_add(1, std::memory_order_relaxed);
  rt::Post(executor_, [self = shared_from_this()] { self->run(); });
}

void loopWaker::run() {
  std::vector<std::weak_ptr<subscriberBell>> bells;
  {
    std::lock_guard<std::mutex> lock(mu_);
    bells.swap(pending_);
    posted_ = false;
  }
  // On the followers' own loop: each ring resumes its follower with a local
  // post. A follower that is gone meanwhile needs no ring.
  for (const auto& weak : bells) {
    if (auto b = weak.lock()) b->RingNow();
  }
}

std::shared_ptr<loopWaker> loopWakers::For(const boost::asio::any_io_executor& executor) {
  if (!executor) return nullptr;
  const void* key = &boost::asio::query(executor, boost::asio::execution::context);
  std::weak_ptr<loopWaker>& slot = byContext_[key];
  if (auto w = slot.lock()) return w;
  // Drop entries of wakers nobody holds any more, so the map stays as small
  // as the set of loops in use.
  for (auto it = byContext_.begin(); it != byContext_.end();) {
    if (it->first != key && it->second.expired()) {
      it = byContext_.erase(it);
    } else {
      ++it;
    }
  }
  auto w = std::make_shared<loopWaker>(executor);
  slot = w;
  return w;
}

}  // namespace bellwick::session::internal
