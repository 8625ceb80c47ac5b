// The status broadcast of the session manager's core: its subscribers, the
// catch-up of what a full queue missed, and the stripes that serialise one
// agent's broadcasts (bodies in registry.cpp).
//
//   internal::StatusHub hub([this](std::string_view id) { return Status(id); },
//                           [this](auto task, std::string_view name) { spawn(std::move(task),
//                           name); });
//   auto sub = hub.Subscribe(weak_from_this());   // sub.Queue (kStatusQueueSize), sub.Cancel()
//   hub.Broadcast("agent-1");                     // computes and offers the agent's status
//
// Locks (outer first): a stripe, then whatever `lookup` takes (the registry
// lock), then the subscriber table's lock or one subscriber's leaf lock.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "rt/chan.h"
#include "rt/context.h"
#include "session/status.h"

namespace bellwick::session {

// Status subscriber queue. A full one owes the agents it missed and gets
// their current status once it has room.
inline constexpr size_t kStatusQueueSize = 8;

namespace internal {

// One status subscriber. When its queue is full, the agents whose status
// it missed are owed: a catch-up task waits for room and delivers each
// one's status as it is then, and until it has delivered them all, newer
// broadcasts only add to what is owed (so nothing older overtakes them).
struct statusSubscriber {
  explicit statusSubscriber(rt::ChanPtr<Tagged<session::Status>> q) : queue(std::move(q)) {}
  const rt::ChanPtr<Tagged<session::Status>> queue;
  const rt::ContextPtr cancelled = rt::WithCancel(rt::Background());  // ends the catch-up
  std::mutex mu;                         // guards the three below; a leaf lock
  bool catchingUp = false;               // a catch-up task runs
  std::deque<std::string> owedOrder;     // agent ids (as broadcast), in the order missed
  std::unordered_set<std::string> owed;  // the same ids, for look-up
};

class StatusHub {
 public:
  // The agent's current status (an empty AgentID: none to send).
  using Lookup = std::function<session::Status(std::string_view agent_id)>;
  // Starts a task that keeps the hub's owner alive until it ends.
  using Spawner = std::function<void(boost::asio::awaitable<void> task, std::string_view name)>;

  StatusHub(Lookup lookup, Spawner spawn) : lookup_(std::move(lookup)), spawn_(std::move(spawn)) {}
  StatusHub(const StatusHub&) = delete;
  StatusHub& operator=(const StatusHub&) = delete;

  // A new subscriber; its Cancel removes it while `owner` (who holds the
  // hub) is still alive.
  Subscription<session::Status> Subscribe(std::weak_ptr<void> owner);
  // Computes and offers the agent's status to every subscriber. One agent's
  // broadcasts are computed and offered one at a time, so that a
  // subscriber's last status for an agent is always the newest one.
  void Broadcast(std::string_view agent_id);

 private:
  using subscriberPtr = std::shared_ptr<statusSubscriber>;
  // Offers one status to one subscriber, or owes it (see statusSubscriber).
  void offer(const subscriberPtr& sub, const std::string& tag, const session::Status& st);
  boost::asio::awaitable<void> catchUp(subscriberPtr sub);
  std::mutex& stripe(std::string_view agent_id);

  const Lookup lookup_;
  const Spawner spawn_;
  std::mutex mu_;  // guards the two below
  uint64_t nextID_ = 0;
  std::unordered_map<uint64_t, subscriberPtr> subscribers_;
  std::array<std::mutex, 64> stripes_;
};

}  // namespace internal
}  // namespace bellwick::session
