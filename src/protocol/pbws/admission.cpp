#include "protocol/pbws/admission.h"

#include <algorithm>
#include <utility>

namespace bellwick::pbws {

preHelloPool::preHelloPool(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

size_t preHelloPool::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return size_;
}

std::function<void()> preHelloPool::enter(place* p) {
  std::function<void()> cut;
  std::lock_guard<std::mutex> lock(mu_);
  if (size_ >= capacity_ && oldest_ != nullptr) {
    place* victim = oldest_;
    unlinkLocked(victim);
    victim->st = place::state::kEvicted;
    // The victim's admission may be dropped as soon as the lock is let go:
    // its cut operation leaves with us.
    cut = std::move(victim->cut);
    victim->cut = nullptr;
    evictions_.fetch_add(1, std::memory_order_relaxed);
  }
  p->prev = newest_;
  p->next = nullptr;
  (newest_ ? newest_->next : oldest_) = p;
  newest_ = p;
  ++size_;
  return cut;
}

void preHelloPool::unlinkLocked(place* p) {
  if (p->st != place::state::kWaiting) return;
  (p->prev ? p->prev->next : oldest_) = p->next;
  (p->next ? p->next->prev : newest_) = p->prev;
  p->prev = p->next = nullptr;
  p->st = place::state::kLeft;
  --size_;
}

admission::admission(preHelloPoolPtr pool, std::function<void()> cut, std::shared_ptr<std::atomic<int64_t>> counter,
                     int64_t max, std::string_view fullText)
    : pool_(std::move(pool)), counter_(std::move(counter)), max_(max), fullText_(fullText) {
  place_.cut = std::move(cut);
  std::function<void()> evicted = pool_->enter(&place_);
  if (evicted) evicted();
}

admission::~admission() {
  {
    std::lock_guard<std::mutex> lock(pool_->mu_);
    pool_->unlinkLocked(&place_);
  }
  slot_.reset();  // before the counter it refers to can go
}

admission::result admission::admit() {
  std::lock_guard<std::mutex> lock(pool_->mu_);
  if (decided_) return *decided_;
  if (place_.st == preHelloPool::place::state::kEvicted) {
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
