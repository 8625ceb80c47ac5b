// The threads of one mesh object (an agent's inbox workers, heartbeat,
// upkeep, registry set-up and id probes), joined when the object stops.
//
//   threadGroup threads;
//   threads.Start([weak] { ... });   // false once the group is closed: not run
//   threads.JoinAll();               // in Stop: closes the group and joins
//
// These threads sign and verify envelopes, so each holds OpenSSL state of its
// own, freed as it ends. A thread left running when its owner is gone may end
// after the process's OpenSSL clean-up at exit, and its state is left behind;
// joining them all in Stop keeps every thread within its owner's life, and
// each thread frees that state as its work ends. A
// thread that has finished is joined at the next Start, so a group that
// starts short-lived threads now and then keeps no finished ones. A thread
// of the group that calls JoinAll (say, when it drops its owner's last
// reference) is left to end on its own. Thread-safe.
#pragma once

#include <openssl/crypto.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace bellwick::mesh::internal {

class threadGroup {
 public:
  threadGroup() = default;
  threadGroup(const threadGroup&) = delete;
  threadGroup& operator=(const threadGroup&) = delete;
  ~threadGroup() { JoinAll(); }

  bool Start(std::function<void()> fn) {
    std::vector<std::thread> finished;
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed) return false;
      finished = s_->takeFinishedLocked();
      std::thread t([s = s_, fn = std::move(fn)]() mutable {
        fn();
        fn = nullptr;  // what it captured goes before the thread counts as finished
        // Freed now rather than at the thread's exit: a thread left to end on
        // its own (see JoinAll) may exit after the process's clean-up.
        OPENSSL_thread_stop();
        std::lock_guard lk(s->mu);
        s->finished.push_back(std::this_thread::get_id());
      });
      s_->running.push_back(std::move(t));
    }
    for (std::thread& t : finished) t.join();
    return true;
  }

  // Closes the group and joins every thread it started, but the calling one.
  void JoinAll() {
    std::vector<std::thread> all;
    {
      std::lock_guard lk(s_->mu);
      s_->closed = true;
      all = std::move(s_->running);
      s_->running.clear();
      s_->finished.clear();
    }
    for (std::thread& t : all) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }

 private:
  struct state {
    std::mutex mu;
    bool closed = false;
    std::vector<std::thread> running;
    std::vector<std::thread::id> finished;  // of `running`, those past their work

    std::vector<std::thread> takeFinishedLocked() {
      std::vector<std::thread> out;
      for (std::thread::id id : finished) {
        auto it = std::find_if(running.begin(), running.end(),
                               [&](const std::thread& t) { return t.get_id() == id; });
        if (it != running.end()) {
          out.push_back(std::move(*it));
          running.erase(it);
        }
      }
      finished.clear();
      return out;
    }
  };
  // Shared with the threads, which mark themselves finished after their owner may be gone.
  const std::shared_ptr<state> s_ = std::make_shared<state>();
};

}  // namespace bellwick::mesh::internal
