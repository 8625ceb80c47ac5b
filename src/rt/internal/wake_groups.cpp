#include "rt/internal/wake_groups.h"

#include <atomic>
#include <chrono>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <exception>
#include <vector>

#include "rt/internal/post.h"

namespace bellwick::rt::detail {
namespace {

using IoExecutor = boost::asio::io_context::executor_type;
using TrackedIoExecutor =
    decltype(boost::asio::prefer(std::declval<IoExecutor>(), boost::asio::execution::outstanding_work.tracked));

std::atomic<size_t> g_grouped{0};
std::atomic<size_t> g_posts{0};

// The wake-ups of one group, resumed in order on the target loop. Owns its
// nodes until they have run; dropped unrun (its loop stopped), it drops them.
class GroupRun {
 public:
  GroupRun(WakeNode* head) : head_(head) {}  // NOLINT
  GroupRun(GroupRun&& o) noexcept : head_(o.head_), target_(o.target_) { o.head_ = nullptr; }
  GroupRun& operator=(GroupRun&&) = delete;
  GroupRun(const GroupRun&) = delete;
  ~GroupRun() {
    while (WakeNode* n = head_) {
      head_ = n->next_wake;
      n->Drop();
    }
  }
  void SetTarget(boost::asio::io_context* t) { target_ = t; }

  void operator()() {
    while (WakeNode* n = head_) {
      head_ = n->next_wake;
      try {
        n->RunHere();
      } catch (...) {
        // The rest still runs, after the handler that threw.
        if (head_) {
          GroupRun rest(head_);
          rest.target_ = target_;
          head_ = nullptr;
          PostTo(target_->get_executor(), std::move(rest));
        }
        throw;
      }
    }
  }

 private:
  WakeNode* head_ = nullptr;
  boost::asio::io_context* target_ = nullptr;
};

struct Group {
  boost::asio::io_context* target = nullptr;
  bool loop = false;  // the target is a LoopPool loop
  WakeNode* head = nullptr;
  WakeNode* tail = nullptr;
};

// One loop thread's groups. Only its own thread touches it.
struct WakeGroups {
  boost::asio::io_context* self = nullptr;
  std::vector<Group> groups;  // targets seen in this burst, loops or not
  size_t added = 0;           // wake-ups taken in this burst
  size_t seen = 0;            // `added` when the flush last looked
  int rounds = 0;
  bool scheduled = false;
  std::chrono::steady_clock::time_point first;  // when this burst's first wake-up was taken

  Group& groupFor(boost::asio::io_context* target) {
    for (Group& g : groups) {
      if (g.target == target) return g;
    }
    Group& g = groups.emplace_back();
    g.target = target;
    g.loop = boost::asio::has_service<LoopMarker>(*target);
    return g;
  }

  void flushAll() {
    scheduled = false;
    rounds = 0;
    const size_t n = added;
    added = seen = 0;
    size_t posts = 0;
    for (Group& g : groups) {
      if (!g.head) continue;
      GroupRun run(g.head);
      run.SetTarget(g.target);
      g.head = g.tail = nullptr;
      PostTo(g.target->get_executor(), std::move(run));
      ++posts;
    }
    groups.clear();
    if (n) g_grouped.fetch_add(n, std::memory_order_relaxed);
    if (posts) g_posts.fetch_add(posts, std::memory_order_relaxed);
  }

  void onFlush() {
    if (!scheduled) return;  // flushed already (the loop stopped meanwhile)
    if (added != seen && rounds < kWakeFlushRounds && added < kWakeGroupMax &&
        std::chrono::steady_clock::now() - first < kWakeHoldMax) {
      seen = added;
      ++rounds;
      scheduleFlush();
      return;
    }
    flushAll();
  }

  void scheduleFlush() {
    boost::asio::defer(self->get_executor(), [] {
      if (WakeGroups* w = current()) w->onFlush();
    });
  }

  static WakeGroups*& current() {
    static thread_local WakeGroups* t = nullptr;
    return t;
  }
};

boost::asio::io_context* PlainIoContext(const boost::asio::any_io_executor& ex) {
  if (const auto* e = ex.target<IoExecutor>()) return &e->context();
  if (const auto* t = ex.target<TrackedIoExecutor>()) return &t->context();
  return nullptr;
}

}  // namespace

bool GroupWake(const boost::asio::any_io_executor& ex, WakeNode* node) {
  WakeGroups* w = WakeGroups::current();
  if (!w) return false;
  boost::asio::io_context* target = PlainIoContext(ex);
  if (!target || target == w->self) return false;
  Group& g = w->groupFor(target);
  if (!g.loop) return false;
  node->next_wake = nullptr;
  if (g.tail) {
    g.tail->next_wake = node;
  } else {
    g.head = node;
  }
  g.tail = node;
  ++w->added;
  if (!w->scheduled) {
    w->scheduled = true;
    w->seen = w->added;  // the flush looks for wake-ups taken after this one
    w->first = std::chrono::steady_clock::now();
    w->scheduleFlush();
  } else if (w->added >= kWakeGroupMax) {
    w->flushAll();
  }
  return true;
}

void EnableWakeGroups(boost::asio::io_context* self) {
  WakeGroups*& t = WakeGroups::current();
  if (t) return;
  t = new WakeGroups();
  t->self = self;
}

void FlushWakeGroups() {
  if (WakeGroups* w = WakeGroups::current()) w->flushAll();
}

void DisableWakeGroups() {
  WakeGroups*& t = WakeGroups::current();
  if (!t) return;
  t->flushAll();
  delete t;
  t = nullptr;
}

WakeGroupStats WakeGroupStatsForTest() {
  return {g_grouped.load(std::memory_order_relaxed), g_posts.load(std::memory_order_relaxed)};
}

}  // namespace bellwick::rt::detail
