// The inbound side of an agent connection: envelopes read but not yet
// dispatched, bounded by a count and by a byte budget.
//
//   pbws::inboundBudget budget(64 << 20);
//   if (!budget.TryReserve(frameBytes)) overflow("byte_limit");
//   ... queue, dispatch ...
//   budget.Release(frameBytes);
//
// The reader reserves, the dispatcher releases; both lock-free.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "proto/v2/gateway.pb.h"

namespace bellwick::pbws::internal {

// One envelope waiting for the dispatcher, with the size of the WebSocket
// message that carried it.
struct queuedAgentEnvelope {
  std::shared_ptr<const ::bellwick::gateway::v2::AgentEnvelope> envelope;
  int64_t encodedBytes = 0;
};

class inboundBudget {
 public:
  explicit inboundBudget(int64_t limit) : limit_(limit) {}
  inboundBudget(const inboundBudget&) = delete;
  inboundBudget& operator=(const inboundBudget&) = delete;

  // Takes `size` bytes when size <= limit and the bytes already taken plus
  // size stay <= limit; false (nothing taken) otherwise.
  bool TryReserve(int64_t size) {
    if (size < 0 || size > limit_) return false;
    int64_t cur = used_.load(std::memory_order_relaxed);
    for (;;) {
      if (cur > limit_ - size) return false;
      if (used_.compare_exchange_weak(cur, cur + size, std::memory_order_acq_rel,
                                      std::memory_order_relaxed))
        return true;
    }
  }

  // Gives `size` bytes back, never going below 0.
  void Release(int64_t size) {
    if (size <= 0) return;
    int64_t cur = used_.load(std::memory_order_relaxed);
    for (;;) {
      const int64_t next = cur > size ? cur - size : 0;
      if (used_.compare_exchange_weak(cur, next, std::memory_order_acq_rel,
                                      std::memory_order_relaxed))
        return;
    }
  }

  int64_t Used() const { return used_.load(std::memory_order_acquire); }
  int64_t Limit() const { return limit_; }

 private:
  const int64_t limit_;
  std::atomic<int64_t> used_{0};
};

}  // namespace bellwick::pbws::internal
