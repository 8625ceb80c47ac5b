#include "session/fanout.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <utility>

#include "rt/internal/post.h"

namespace bellwick::session {

void subscriberBell::Notify() {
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
  posts_.fetch_add(1, std::memory_order_relaxed);
  rt::detail::PostTo(executor_, [self = shared_from_this()] { self->run(); });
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

}  // namespace bellwick::session
