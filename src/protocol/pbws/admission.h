// Admission of WebSocket connections to an endpoint. Until its hello has
// succeeded a connection holds only a place in the endpoint's pre-hello
// pool; a successful hello trades that place for one of the endpoint's
// connection slots. So peers that upgrade and then say nothing (or say
// something the endpoint refuses) never hold the slots of signed-in peers.
//
//   auto pool = std::make_shared<pbws::preHelloPool>(256);   // one per endpoint
//   // At the upgrade:
//   auto adm = std::make_shared<pbws::admission>(pool, [weak] { cut(weak); }, agentConns, 256,
//                                                "too many agent connections");
//   // After the hello was vetted (and the peer authenticated):
//   switch (adm->admit()) {
//     case pbws::admission::kAdmitted: break;        // a slot is held until `adm` is dropped
//     case pbws::admission::kFull:     refuse(adm->fullText()); return;
//     case pbws::admission::kEvicted:  return;       // the socket was cut already
//   }
//
// The pool is bounded: entering a full pool cuts the oldest connection still
// waiting in it, so a newcomer is always let in. A peer that means to sign in
// sends its hello as soon as the upgrade is answered; a silent one loses its
// place to whoever comes later. Dropping the admission (the connection's
// end) gives back whatever it holds, place or slot, at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "protocol/pbws/slots.h"

namespace bellwick::pbws {

class admission;

// The connections of one endpoint that have not finished their hello, oldest
// first. Thread-safe; shared by the admissions it holds.
class preHelloPool {
 public:
  // `capacity` places (at least one).
  explicit preHelloPool(size_t capacity);
  preHelloPool(const preHelloPool&) = delete;
  preHelloPool& operator=(const preHelloPool&) = delete;

  size_t capacity() const { return capacity_; }
  // Connections holding a place now.
  size_t size() const;
  // Connections cut so far to make room for newer ones.
  uint64_t evictions() const { return evictions_.load(std::memory_order_relaxed); }

 private:
  friend class admission;
  // One connection's place: linked into the pool from its admission's
  // construction until it is admitted, evicted or dropped.
  struct place {
    std::function<void()> cut;
    place* prev = nullptr;
    place* next = nullptr;
    enum class state { kWaiting, kEvicted, kAdmitted, kLeft } st = state::kWaiting;
  };

  // Links `p` as the newest; when the pool was full, unlinks the oldest and
  // returns its cut operation (to be called without the lock).
  std::function<void()> enter(place* p);
  // Unlinks `p` if it is still waiting (with the lock held).
  void unlinkLocked(place* p);

  const size_t capacity_;
  mutable std::mutex mu_;
  place* oldest_ = nullptr;
  place* newest_ = nullptr;
  size_t size_ = 0;
  std::atomic<uint64_t> evictions_{0};
};

using preHelloPoolPtr = std::shared_ptr<preHelloPool>;

// What one connection holds from its upgrade to its end.
class admission {
 public:
  enum result {
    kAdmitted,  // the hello succeeded and a slot was free: the connection now holds it
    kFull,      // every slot is taken: the hello is to be refused with fullText()
    kEvicted,   // the place was given to a newer connection; the socket was cut
  };

  // Takes a place in `pool`, cutting the oldest waiting connection when the
  // pool is full. `cut` ends this connection (its socket) should it be
  // evicted in turn; it is called at most once, from another connection's
  // thread, never with a lock held. `counter` and `max` are the endpoint's
  // slots (the counter is kept alive as long as the admission, which gives
  // its slot back last); `fullText` the refusal for a full endpoint (a
  // literal).
  admission(preHelloPoolPtr pool, std::function<void()> cut, std::shared_ptr<std::atomic<int64_t>> counter,
            int64_t max, std::string_view fullText);
  admission(const admission&) = delete;
  admission& operator=(const admission&) = delete;
  // Gives back the place or the slot.
  ~admission();

  // The hello succeeded: trades the pre-hello place for one of the
  // endpoint's slots. Only the first call decides; later calls repeat its
  // answer. On kFull the place is kept until the admission is dropped.
  result admit();

  std::string_view fullText() const { return fullText_; }

 private:
  const preHelloPoolPtr pool_;
  preHelloPool::place place_;
  const std::shared_ptr<std::atomic<int64_t>> counter_;
  const int64_t max_;
  const std::string_view fullText_;
  std::optional<connSlot> slot_;
  std::optional<result> decided_;
};

using admissionPtr = std::shared_ptr<admission>;

}  // namespace bellwick::pbws
