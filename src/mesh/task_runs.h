// The bounded pool that runs the executor's tasks: at most kMaxTaskRuns runs
// at once, at most kMaxTaskRunsPerCaller of them for one caller and
// kMaxTaskRunsNewKeys for all callers met for the first time, each on one
// of at most kMaxTaskRuns pool threads (started when needed, ended after a
// while idle), never a thread per run.
//
//   taskRunPool runs;                                  // the manager's
//   std::optional<taskRunPool::Slot> slot = runs.reserve(callerKey);
//   if (!slot) return codedError(Code::kTimeout, "...");   // refused before anything is stored
//   ... store the task ...
//   if (!runs.run(std::move(*slot), [=] { execute(); })) fail("no thread");
//
// A slot that is dropped unused gives its place back. The pool's state is
// shared with its threads, so a thread that outlives the pool's owner ends
// on its own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mesh/internal/thread_group.h"

namespace bellwick::mesh {

// Tasks that run at once for all callers, and for one caller.
inline constexpr size_t kMaxTaskRuns = 64;
inline constexpr size_t kMaxTaskRunsPerCaller = 8;
// Runs that all callers met for the first time (unsigned, or keys neither
// configured nor pinned before the start) hold together.
inline constexpr size_t kMaxTaskRunsNewKeys = 32;

class taskRunPool {
  struct state;

 public:
  class Slot {
   public:
    Slot(Slot&& o) noexcept
        : s_(std::move(o.s_)), caller_(std::move(o.caller_)), newKey_(o.newKey_) {}
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        Slot gone(std::move(*this));
        s_ = std::move(o.s_);
        caller_ = std::move(o.caller_);
        newKey_ = o.newKey_;
      }
      return *this;
    }
    ~Slot();

   private:
    friend class taskRunPool;
    Slot(std::shared_ptr<state> s, std::string caller, bool newKey)
        : s_(std::move(s)), caller_(std::move(caller)), newKey_(newKey) {}
    std::shared_ptr<state> s_;
    std::string caller_;
    bool newKey_ = false;
  };

  explicit taskRunPool(size_t maxRuns = kMaxTaskRuns, size_t maxPerCaller = kMaxTaskRunsPerCaller,
                       size_t maxNewKeys = kMaxTaskRunsNewKeys);
  ~taskRunPool();
  taskRunPool(const taskRunPool&) = delete;
  taskRunPool& operator=(const taskRunPool&) = delete;

  // A place for one run of `caller`; nothing when the caller, the new keys'
  // group (for a `newKey` caller) or the pool is full.
  std::optional<Slot> reserve(const std::string& caller, bool newKey = false);
  // Runs `job` on a pool thread and frees the slot when it returns (an
  // exception from it is logged). False, with the slot freed, when no thread
  // could be started.
  bool run(Slot slot, std::function<void()> job);
  // Runs reserved or running, and pool threads alive.
  size_t reserved() const;
  size_t threads() const;

 private:
  std::shared_ptr<state> s_;
  internal::threadGroup threads_;  // joined by the destructor
};

}  // namespace bellwick::mesh
