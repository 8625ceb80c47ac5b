#include "protocol/pbws/admission.h"

#include <algorithm>
#include <utility>

namespace bellwick::pbws {

preHelloPool::preHelloPool(size_t capacity, preHelloPoolOptions options)
    : capacity_(std::max<size_t>(capacity, 1)),
      evictAfter_(options.evictAfter),
      perSource_(options.perSource > 0 ? std::min(options.perSource, capacity_)
                                       : std::max<size_t>(capacity_ / kPreHelloSourceShare, 1)),
      now_(options.now ? std::move(options.now) : [] { return std::chrono::steady_clock::now(); }) {
}

size_t preHelloPool::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return size_;
}

bool preHelloPool::enter(place* p, const std::string& sourceKey,
                         std::function<void()>& evictedCut) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = now_();
  auto found = sources_.find(sourceKey);
  source* src = found == sources_.end() ? nullptr : &found->second;
  // The one whose place the newcomer needs: its own source's oldest when
  // the source holds its share, else the pool's oldest when the pool is full.
  place* victim = nullptr;
  if (src && src->count >= perSource_) {
    victim = src->oldest;
  } else if (size_ >= capacity_) {
    victim = oldest_;
  }
  if (victim) {
    if (now - victim->since < evictAfter_) {
      refusals_.fetch_add(1, std::memory_order_relaxed);
      return false;  // p stays kRefused
    }
    unlinkLocked(victim);
    victim->st = place::state::kEvicted;
    // The victim's admission may be dropped as soon as the lock is let go:
    // its cut operation leaves with us.
    evictedCut = std::move(victim->cut);
    victim->cut = nullptr;
    evictions_.fetch_add(1, std::memory_order_relaxed);
  }
  // The victim's source may have gone with it.
  auto [it, added] = sources_.try_emplace(sourceKey);
  src = &it->second;
  src->key = &it->first;
  p->st = place::state::kWaiting;
  p->since = now;
  p->src = src;
  p->prev = newest_;
  p->next = nullptr;
  (newest_ ? newest_->next : oldest_) = p;
  newest_ = p;
  p->srcPrev = src->newest;
  p->srcNext = nullptr;
  (src->newest ? src->newest->srcNext : src->oldest) = p;
  src->newest = p;
  ++src->count;
  ++size_;
  return true;
}

void preHelloPool::unlinkLocked(place* p) {
  if (p->st != place::state::kWaiting) return;
  (p->prev ? p->prev->next : oldest_) = p->next;
  (p->next ? p->next->prev : newest_) = p->prev;
  p->prev = p->next = nullptr;
  source* src = p->src;
  (p->srcPrev ? p->srcPrev->srcNext : src->oldest) = p->srcNext;
  (p->srcNext ? p->srcNext->srcPrev : src->newest) = p->srcPrev;
  p->srcPrev = p->srcNext = nullptr;
  p->src = nullptr;
  if (--src->count == 0) sources_.erase(sources_.find(*src->key));
  p->st = place::state::kLeft;
  --size_;
}

admission::admission(preHelloPoolPtr pool, const std::string& source, std::function<void()> cut,
                     std::shared_ptr<std::atomic<int64_t>> counter, int64_t max,
                     std::string_view fullText)
    : pool_(std::move(pool)), counter_(std::move(counter)), max_(max), fullText_(fullText) {
  place_.cut = std::move(cut);
  std::function<void()> evicted;
  // Whether the place was taken comes from enter, not from place_.st: once
  // linked, the place may already be evicted by a newer connection on
  // another thread.
  refused_ = !pool_->enter(&place_, source, evicted);
  if (refused_) place_.cut = nullptr;
  if (evicted) evicted();
}

admission::~admission() {
  {
    std::lock_guard<std::mutex> lock(pool_->mu_);
    pool_->unlinkLocked(&place_);
  }
  slot_.reset();  // before the counter it refers to can go
}

void admission::setCut(std::function<void()> cut) {
  {
    std::lock_guard<std::mutex> lock(pool_->mu_);
    if (place_.st == preHelloPool::place::state::kWaiting) {
      place_.cut = std::move(cut);
      return;
    }
    if (place_.st != preHelloPool::place::state::kEvicted) return;
  }
  if (cut) cut();  // evicted before there was a socket to cut
}

admission::result admission::admit() {
  std::lock_guard<std::mutex> lock(pool_->mu_);
  if (decided_) return *decided_;
  if (place_.st == preHelloPool::place::state::kEvicted ||
      place_.st == preHelloPool::place::state::kRefused) {
    decided_ = kEvicted;
    return kEvicted;
  }
  slot_ = acquireConnSlot(*counter_, max_);
  if (!slot_) {
    decided_ = kFull;
    return kFull;
  }
  pool_->unlinkLocked(&place_);
  place_.st = preHelloPool::place::state::kAdmitted;
  place_.cut = nullptr;
  decided_ = kAdmitted;
  return kAdmitted;
}

}  // namespace bellwick::pbws
