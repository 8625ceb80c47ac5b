// Connection slots: a bounded count of open connections per endpoint.
//
//   std::optional<pbws::connSlot> slot = pbws::acquireConnSlot(agentConns_, 256);
//   if (!slot) return answer503("too many agent connections");
//   ... serve ...
//   slot->Release();   // or let it go out of scope; a second call does nothing
//
// Counting is lock-free. A burst of concurrent acquisitions may push the
// counter above the maximum for an instant; each one that sees a value above
// the maximum takes its own increment back and is refused, so the number of
// granted slots never exceeds the maximum.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace bellwick::pbws {

// The release operation of one slot: the first Release() (or the destructor)
// gives the slot back, later calls do nothing. Movable, not copyable.
class connSlot {
 public:
  connSlot() = default;
  explicit connSlot(std::atomic<int64_t>* counter) : counter_(counter) {}
  connSlot(connSlot&& other) noexcept
      : counter_(other.counter_), released_(other.released_.load()) {
    other.counter_ = nullptr;
  }
  connSlot& operator=(connSlot&& other) noexcept {
    if (this != &other) {
      Release();
      counter_ = other.counter_;
      released_.store(other.released_.load());
      other.counter_ = nullptr;
    }
    return *this;
  }
  connSlot(const connSlot&) = delete;
  connSlot& operator=(const connSlot&) = delete;
  ~connSlot() { Release(); }

  void Release() {
    if (counter_ == nullptr) return;
    if (released_.exchange(true, std::memory_order_acq_rel)) return;
    counter_->fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  std::atomic<int64_t>* counter_ = nullptr;
  std::atomic<bool> released_{false};
};

// Adds 1 to `counter`; when the new value exceeds `max`, takes it back and
// answers no slot.
std::optional<connSlot> acquireConnSlot(std::atomic<int64_t>& counter, int64_t max);

}  // namespace bellwick::pbws
