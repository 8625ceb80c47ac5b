#include "mesh/task_runs.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "mesh/internal/peer_shares.h"
#include "observability/log.h"

namespace bellwick::mesh {
namespace {
// A pool thread without work this long ends.
constexpr auto kIdleThread = std::chrono::seconds(30);
}  // namespace

struct taskRunPool::state {
  state(size_t maxRuns, size_t maxPerCaller, size_t maxNewKeys)
      : maxRuns(maxRuns), shares(maxPerCaller, maxNewKeys) {}
  const size_t maxRuns;
  mutable std::mutex mu;
  std::condition_variable work;
  std::deque<std::function<void()>> jobs;
  internal::peerShares shares;
  size_t reserved = 0;
  size_t threads = 0;
  size_t idle = 0;
  bool closed = false;

  void release(const std::string& caller, bool newKey) {
    std::lock_guard lk(mu);
    --reserved;
    shares.give(caller, newKey);
  }

  static void loop(std::shared_ptr<state> s) {
    std::unique_lock lk(s->mu);
    for (;;) {
      ++s->idle;
      bool woke = s->work.wait_for(lk, kIdleThread, [&] { return s->closed || !s->jobs.empty(); });
      --s->idle;
      if (!woke || s->jobs.empty()) break;  // idle too long, or closed with nothing left
      std::function<void()> job = std::move(s->jobs.front());
      s->jobs.pop_front();
      lk.unlock();
      job();
      lk.lock();
    }
    --s->threads;
  }
};

taskRunPool::Slot::~Slot() {
  if (s_) s_->release(caller_, newKey_);
}

taskRunPool::taskRunPool(size_t maxRuns, size_t maxPerCaller, size_t maxNewKeys)
    : s_(std::make_shared<state>(maxRuns, maxPerCaller, maxNewKeys)) {}

taskRunPool::~taskRunPool() {
  {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
  }
  s_->work.notify_all();
  // The jobs hold their owner, so none is left but the one whose end may be
  // dropping it now, on its own thread (which the group leaves to end).
  threads_.JoinAll();
}

std::optional<taskRunPool::Slot> taskRunPool::reserve(const std::string& caller, bool newKey) {
  std::lock_guard lk(s_->mu);
  if (s_->reserved >= s_->maxRuns) return std::nullopt;
  if (!s_->shares.take(caller, newKey)) return std::nullopt;
  ++s_->reserved;
  return Slot(s_, caller, newKey);
}

bool taskRunPool::run(Slot slot, std::function<void()> job) {
  auto wrapped = [held = std::make_shared<Slot>(std::move(slot)), job = std::move(job)]() mutable {
    try {
      job();
    } catch (const std::exception& e) {
      observability::Error("task run failed", {{"error", e.what()}});
    } catch (...) {
      observability::Error("task run failed", {{"error", "unknown exception"}});
    }
    job = nullptr;
    held.reset();  // the place is free once the run's own state is gone
  };
  std::unique_lock lk(s_->mu);
  // Each reserved slot has at most one job, so threads never exceed maxRuns.
  if (s_->idle <= s_->jobs.size()) {
    try {
      threads_.Start([s = s_] { state::loop(s); });  // open until the pool goes
      ++s_->threads;
    } catch (const std::system_error& e) {
      if (s_->threads == 0) {
        lk.unlock();
        observability::Warn("no thread for a task run", {{"error", e.what()}});
        return false;  // `wrapped` dies here and frees the slot
      }
    }
  }
  s_->jobs.push_back(std::move(wrapped));
  lk.unlock();
  s_->work.notify_one();
  return true;
}

size_t taskRunPool::reserved() const {
  std::lock_guard lk(s_->mu);
  return s_->reserved;
}

size_t taskRunPool::threads() const {
  std::lock_guard lk(s_->mu);
  return s_->threads;
}

}  // namespace bellwick::mesh
