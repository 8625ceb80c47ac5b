// Admission of WebSocket connections to an endpoint. Until its hello has
// succeeded a connection holds only a place in the endpoint's pre-hello
// pool; a successful hello trades that place for one of the endpoint's
// connection slots. So peers that upgrade and then say nothing (or say
// something the endpoint refuses) never hold the slots of signed-in peers.
//
//   auto pool = std::make_shared<pbws::preHelloPool>(256);   // one per endpoint
//   // Before the upgrade:
//   auto adm = std::make_shared<pbws::admission>(pool, net::SourceOf(req.RemoteAddr()), nullptr,
//                                                agentConns, 256, "too many agent connections");
//   if (adm->refused()) { answer 503 kPreHelloFullText; return; }
//   // After the upgrade: how to cut this connection should it be evicted.
//   adm->setCut([weak] { cut(weak); });
//   // After the hello was vetted (and the peer authenticated):
//   switch (adm->admit()) {
//     case pbws::admission::kAdmitted: break;        // a slot is held until `adm` is dropped
//     case pbws::admission::kFull:     refuse(adm->fullText()); return;
//     case pbws::admission::kEvicted:  return;       // the socket was cut already
//   }
//
// The pool is bounded, and so is each source's share of it
// (kPreHelloSourceShare; a source as net::SourceOf gives it). A newcomer whose source holds its
// whole share may only take the place of that source's oldest waiting connection, and a newcomer
// into a full pool only that of the oldest one of all; either only once it has waited longer than
// an honest hello needs (kPreHelloEvictAfter). Otherwise the newcomer is refused. So a flood of
// silent upgrades from one source neither takes the other sources' places nor pushes out a peer
// whose hello is one round trip away. Dropping the admission (the connection's end) gives back
// whatever it holds, place or slot, at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "protocol/pbws/settings.h"
#include "protocol/pbws/slots.h"

namespace bellwick::pbws {

class admission;

struct preHelloPoolOptions {
  // A connection's place may be taken once it has waited this long.
  std::chrono::steady_clock::duration evictAfter = kPreHelloEvictAfter;
  // Places one source may hold; 0: capacity / kPreHelloSourceShare, at least 1.
  size_t perSource = 0;
  // The clock (tests); null: std::chrono::steady_clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The connections of one endpoint that have not finished their hello, oldest
// first, and per source. Thread-safe; shared by the admissions it holds.
class preHelloPool {
 public:
  // `capacity` places (at least one).
  explicit preHelloPool(size_t capacity, preHelloPoolOptions options = {});
  preHelloPool(const preHelloPool&) = delete;
  preHelloPool& operator=(const preHelloPool&) = delete;

  size_t capacity() const { return capacity_; }
  size_t perSource() const { return perSource_; }
  // Connections holding a place now.
  size_t size() const;
  // Connections cut so far to make room for newer ones.
  uint64_t evictions() const { return evictions_.load(std::memory_order_relaxed); }
  // Newcomers refused so far: no place they could take.
  uint64_t refusals() const { return refusals_.load(std::memory_order_relaxed); }

 private:
  friend class admission;
  struct source;
  // One connection's place: linked into the pool (and its source's list)
  // from its admission's construction until it is admitted, evicted or
  // dropped.
  struct place {
    std::function<void()> cut;
    std::chrono::steady_clock::time_point since;
    source* src = nullptr;
    place* prev = nullptr;
    place* next = nullptr;
    place* srcPrev = nullptr;
    place* srcNext = nullptr;
    enum class state { kRefused, kWaiting, kEvicted, kAdmitted, kLeft } st = state::kRefused;
  };
  // The waiting places of one source, oldest first.
  struct source {
    const std::string* key = nullptr;  // its key in sources_
    size_t count = 0;
    place* oldest = nullptr;
    place* newest = nullptr;
  };

  // Links `p` as the newest of the pool and of `sourceKey`, after taking
  // the place of the connection that may be pushed out, whose cut operation
  // goes into `evictedCut` (to be called without the lock); refuses `p` (its
  // state stays kRefused) and returns false when no place may be taken. Once
  // linked, `p` belongs to the lock: a newer entrant may evict it at once.
  bool enter(place* p, const std::string& sourceKey, std::function<void()>& evictedCut);
  // Unlinks `p` if it is still waiting (with the lock held).
  void unlinkLocked(place* p);

  const size_t capacity_;
  const std::chrono::steady_clock::duration evictAfter_;
  const size_t perSource_;
  const std::function<std::chrono::steady_clock::time_point()> now_;
  mutable std::mutex mu_;
  place* oldest_ = nullptr;
  place* newest_ = nullptr;
  size_t size_ = 0;
  std::unordered_map<std::string, source> sources_;  // only sources with waiting places
  std::atomic<uint64_t> evictions_{0};
  std::atomic<uint64_t> refusals_{0};
};

using preHelloPoolPtr = std::shared_ptr<preHelloPool>;

// What one connection holds from its upgrade to its end.
class admission {
 public:
  enum result {
    kAdmitted,  // the hello succeeded and a slot was free: the connection now holds it
    kFull,      // every slot is taken: the hello is to be refused with fullText()
    kEvicted,   // the place was given to a newer connection (or never had): the socket was cut
  };

  // Asks for a place in `pool` for a connection from `source`
  // (net::SourceOf), taking that of a connection that may be pushed out
  // (see above); refused() tells when there was none. `cut` ends this
  // connection (its socket) should it be evicted in turn; it may be null
  // and given later (setCut); it is called at most once, from another
  // connection's thread, never with a lock held. `counter` and `max` are the
  // endpoint's slots (the counter is kept alive as long as the admission,
  // which gives its slot back last); `fullText` the refusal for a full
  // endpoint (a literal).
  admission(preHelloPoolPtr pool, const std::string& source, std::function<void()> cut,
            std::shared_ptr<std::atomic<int64_t>> counter, int64_t max, std::string_view fullText);
  admission(const admission&) = delete;
  admission& operator=(const admission&) = delete;
  // Gives back the place or the slot.
  ~admission();

  // No place was free nor could be taken: the connection is to be refused
  // (kPreHelloFullText) before it is upgraded.
  bool refused() const { return refused_; }
  // The cut operation, once there is a socket to cut. Called at once when
  // the place was taken meanwhile.
  void setCut(std::function<void()> cut);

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
  bool refused_ = false;
  std::optional<connSlot> slot_;
  std::optional<result> decided_;
};

using admissionPtr = std::shared_ptr<admission>;

}  // namespace bellwick::pbws
