// The process-wide deadline keeper: one thread, one ordered map of deadlines.
// Context deadlines and the time limits of channel waits register here; the
// thread calls OnTimer() of each node when its time comes. OnTimer must be
// short and must not block (it claims a waiter and posts, or ends a context).
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "rt/context.h"

namespace bellwick::rt::detail {

class TimerNode {
 public:
  virtual void OnTimer() = 0;

 protected:
  ~TimerNode() = default;

 private:
  friend class TimerService;
  std::multimap<TimePoint, TimerNode*>::iterator it_{};
  bool armed_ = false;  // guarded by the service mutex
};

class TimerService {
 public:
  static TimerService& Get();

  // Arms `node` for `when` (a node is armed at most once at a time).
  void Add(TimerNode* node, TimePoint when);
  // Disarms `node`. Once it returns OnTimer is neither running on another
  // thread nor will it run. Safe to call for a node never armed or already fired.
  void Remove(TimerNode* node);

 private:
  TimerService();
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<TimePoint, TimerNode*> queue_;
  // The node whose OnTimer runs right now. Kept here, not in the node: OnTimer
  // may end the node's owner and with it the node.
  std::atomic<TimerNode*> running_{nullptr};
  std::thread thread_;
  std::thread::id thread_id_;
};

}  // namespace bellwick::rt::detail
