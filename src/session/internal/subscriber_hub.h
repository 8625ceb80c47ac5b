// The subscriber table of the agent-wide event families (sync hubs,
// terminals, tunnels): numbered bounded queues of tagged events.
//
//   struct hubs { internal::subscriberHub<HistorySyncEventRef> history; };
//   auto [queue, cancel] = internal::subscriberHub<HistorySyncEventRef>::Subscribe(
//       owner, &hubs::history, 128);
//   for (const auto& q : owner->history.Snapshot()) (void)q->TrySend({agent, ev});
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rt/chan.h"
#include "session/internal/lagging.h"
#include "session/status.h"

namespace bellwick::session::internal {

// The subscriber table of one agent-wide family: numbered bounded queues of
// tagged events. Subscribing hands out a fresh queue and a cancel operation
// that removes it (twice is harmless); the queue is never closed. With
// `Waited`, each queue is kept with its lagging mark (lagging.h), for
// the families whose broadcast waits a bounded time for room.
template <class T, class ID = int64_t, bool Waited = false>
class subscriberHub {
 public:
  using Queue = rt::ChanPtr<Tagged<T>>;
  using Entry = std::conditional_t<Waited, std::shared_ptr<waitedSubscriber<Tagged<T>>>, Queue>;

  // `self` must own this hub; the cancel operation holds it weakly.
  template <class Owner>
  static std::pair<Queue, std::function<void()>> Subscribe(const std::shared_ptr<Owner>& self,
                                                           subscriberHub Owner::*member,
                                                           size_t capacity) {
    Queue q = rt::MakeChan<Tagged<T>>(capacity);
    Entry entry;
    if constexpr (Waited) {
      entry = std::make_shared<waitedSubscriber<Tagged<T>>>(q);
    } else {
      entry = q;
    }
    subscriberHub& hub = (*self).*member;
    ID id;
    {
      std::lock_guard<std::mutex> lock(hub.mu_);
      id = hub.next_++;
      hub.subs_.emplace(id, std::move(entry));
    }
    std::weak_ptr<Owner> weak = self;
    return {q, [weak, member, id] {
              if (auto owner = weak.lock()) {
                subscriberHub& h = (*owner).*member;
                std::lock_guard<std::mutex> lock(h.mu_);
                h.subs_.erase(id);
              }
            }};
  }

  // The current entries, copied under the mutex.
  std::vector<Entry> Snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Entry> out;
    out.reserve(subs_.size());
    for (const auto& [id, e] : subs_) out.push_back(e);
    return out;
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return subs_.size();
  }

 private:
  mutable std::mutex mu_;
  ID next_{};
  std::unordered_map<ID, Entry> subs_;
};

}  // namespace bellwick::session::internal
