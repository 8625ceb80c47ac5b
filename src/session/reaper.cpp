// The conversation store's reaper: its one background task, started on first
// use and ticking every reaperInterval for the life of the store. Each pass
// holds the store's lock throughout: it trims every stream, fails runs that
// went silent ("stale_run" while the agent is online, "agent_offline" while it
// is not), removes idle streams with the records of their finished runs, and
// ages out pending runs, de-duplication records, last command notices and
// the callers of remote tasks' conversations.
#include <algorithm>
#include <unordered_map>

#include "observability/log.h"
#include "rt/heap.h"
#include "rt/runtime.h"
#include "rt/timer.h"
#include "session/conv_store.h"

namespace bellwick::session {

namespace {

// Lives as long as the store's owner; the store's destructor ends the wait.
boost::asio::awaitable<void> ReaperLoop(std::weak_ptr<const void> owner,
                                        std::weak_ptr<conversationStreamStore> weakStore,
                                        rt::Clock::duration interval, rt::ContextPtr stop,
                                        std::function<void(WallTime)> onReaped) {
  rt::Ticker tick(interval);
  for (;;) {
    if (co_await tick.Next(stop)) co_return;
    auto keepOwner = owner.lock();
    auto store = weakStore.lock();
    if (!keepOwner || !store) co_return;
    const WallTime t = store->now();
    const size_t removed = store->reap(t);
    if (onReaped) onReaped(t);
    // A suspended reaper holds neither the store nor its owner: the owner's
    // end always ends the store (whose destructor stops the reaper) at once,
    // never inside the teardown of the pool that would resume the reaper.
    store.reset();
    keepOwner.reset();
    // What a retention window let go goes back to the system at once, not
    // at the next look of the process's heap trimmer.
    if (removed > 0)
      co_await rt::Offload([] {
        rt::TrimHeap();
        return 0;
      });
  }
}

}  // namespace

void conversationStreamStore::startReaper() {
  std::call_once(reaperOnce_, [this] {
    if (!executor_) return;
    std::weak_ptr<const void> owner =
        callbacks_.owner ? callbacks_.owner() : std::weak_ptr<const void>(weak_from_this());
    auto interval = std::chrono::duration_cast<rt::Clock::duration>(limits_.reaperInterval);
    if (interval <= rt::Clock::duration::zero()) interval = std::chrono::seconds(60);
    std::function<void(WallTime)> after = [extra = callbacks_.afterReap,
                                           done = onReaped_](WallTime t) {
      if (extra) extra(t);
      if (done) done(t);
    };
    rt::Spawn(executor_,
              ReaperLoop(std::move(owner), weak_from_this(), interval, stop_, std::move(after)),
              "conversation store reaper");
  });
}

size_t conversationStreamStore::reap(WallTime now) {
  std::lock_guard<std::mutex> lock(mu);
  size_t removed = 0;
  // One registry look-up per agent and pass.
  std::unordered_map<std::string, bool> online;
  auto isOnline = [&](const std::string& agent) {
    auto [it, fresh] = online.try_emplace(agent, false);
    if (fresh) it->second = isOnlineLocked(agent);
    return it->second;
  };

  for (auto it = streams.begin(); it != streams.end();) {
    conversationStream& st = it->second;
    evictStreamLocked(st, now);
    if (st.activity) {
      const WallTime life = std::max(st.lastEventAt, st.activity->UpdatedAt);
      const std::string run = st.activity->RunID;
      if (isOnline(st.agentID)) {
        if (now - life > limits_.staleRunTimeout)
          runFinishedLocked(st, run, "failed", kCodeStaleRun, nullptr,
                            kMessageRuntimeStoppedReporting, now);
      } else if (now - life > limits_.offlineRunTimeout) {
        runFinishedLocked(st, run, "failed", kCodeAgentOffline, nullptr, kMessageAgentWentOffline,
                          now);
      }
    }
    // A run finished just now renewed updatedAt, so its stream stays this pass.
    if (!st.activity && st.subscribers.empty() && now - st.updatedAt > limits_.idleRetention) {
      it = eraseStreamLocked(it);
      ++removed;
    } else {
      ++it;
    }
  }

  std::erase_if(pendingRuns, [&](const auto& kv) {
    return now - kv.second.createdAt > limits_.pendingRunTimeout;  // silently
  });
  std::erase_if(commandDedup, [&](const auto& kv) {
    return now - kv.second.createdAt > limits_.commandRecordRetention;
  });
  std::erase_if(commandUpdates, [&](const auto& kv) {
    return now - kv.second.at > limits_.commandRecordRetention;
  });
  std::erase_if(remoteTaskConversations, [&](const auto& kv) {
    return now - kv.second.lastUsed > limits_.commandRecordRetention;
  });
  // Reliable-ingress cursors unused for the idle retention, and fragment
  // assemblies past their expiry.
  removed += std::erase_if(ingressRuns, [&](const auto& kv) {
    return now - kv.second.updatedAt > limits_.idleRetention;
  });
  std::erase_if(ingressFragments, [&](const auto& kv) { return kv.second.expiresAt < now; });
  return removed;
}

}  // namespace bellwick::session
