// The status subscribers of the session manager's core (status.cpp).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "rt/chan.h"
#include "rt/context.h"
#include "session/status.h"

namespace bellwick::session::internal {

// One status subscriber. When its queue is full, the agents whose status
// it missed are owed: a catch-up task waits for room and delivers each
// one's status as it is then, and until it has delivered them all, newer
// broadcasts only add to what is owed (so nothing older overtakes them).
struct statusSubscriber {
  explicit statusSubscriber(rt::ChanPtr<Tagged<session::Status>> q) : queue(std::move(q)) {}
  const rt::ChanPtr<Tagged<session::Status>> queue;
  const rt::ContextPtr cancelled = rt::WithCancel(rt::Background());  // ends the catch-up
  std::mutex mu;                          // guards the three below; a leaf lock
  bool catchingUp = false;                // a catch-up task runs
  std::deque<std::string> owedOrder;      // agent ids (as broadcast), in the order missed
  std::unordered_set<std::string> owed;   // the same ids, for look-up
};
struct statusHub {
  std::mutex mu;
  uint64_t nextID = 0;
  std::unordered_map<uint64_t, std::shared_ptr<statusSubscriber>> subscribers;
};
}  // namespace bellwick::session::internal
