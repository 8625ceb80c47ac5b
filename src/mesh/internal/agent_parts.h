// Pieces of the mesh agent shared by its source files: the registry client
// and the running mailbox consumer, with the subject-safe quoting the
// agent's texts use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "mesh/agent.h"
#include "mesh/nats.h"

namespace bellwick::mesh {

// The registry bucket and the agent's writes to it; `mu` is held across
// every put and delete, and a closed client writes nothing again.
class registryClient {
 public:
  registryClient(std::shared_ptr<natsx::KV> kv, std::string bucket, Duration ttl)
      : kv(std::move(kv)), bucket(std::move(bucket)), ttl(ttl) {}
  rt::Error publish(const Manifest& m);
  rt::Error remove(const std::string& agentID);
  // Older than the time to live by the server's entry times.
  bool expired(int64_t createdNanos, int64_t newestNanos) const;
  void discard(const std::string& key);

  const std::shared_ptr<natsx::KV> kv;
  const std::string bucket;
  const Duration ttl;
  std::mutex mu;
  bool closed = false;
};

struct mailboxRun {
  std::unique_ptr<natsx::Consumption> consume;
  std::shared_ptr<natsx::JetStream> stream;
  std::string name;
  natsx::StreamInfo made;  // the stream as it was when the mailbox started
};

// Which mailbox messages were handled: every one up to `floor` of the
// stream made at `created`, and those in `doneAbove` while a lower one in
// `pending` waits for its redelivery. A leaf lock.
struct mailboxFloor {
  std::mutex mu;
  int64_t created = 0;
  uint64_t floor = 0;
  std::set<uint64_t> pending;
  std::set<uint64_t> doneAbove;
  // True when `seq` was handled already.
  bool handled(uint64_t seq) {
    std::lock_guard lk(mu);
    return seq <= floor || doneAbove.count(seq) > 0;
  }
  void delivered(uint64_t seq) {
    std::lock_guard lk(mu);
    pending.insert(seq);
  }
  // Marks `seq` done; true when the floor rose.
  bool done(uint64_t seq, size_t maxAbove) {
    std::lock_guard lk(mu);
    pending.erase(seq);
    if (seq > floor) doneAbove.insert(seq);
    while (doneAbove.size() > maxAbove && !pending.empty()) pending.erase(pending.begin());
    uint64_t next = floor;
    if (pending.empty()) {
      if (!doneAbove.empty()) next = std::max(next, *doneAbove.rbegin());
    } else if (*pending.begin() > 0) {
      next = std::max(next, *pending.begin() - 1);
    }
    if (next == floor) return false;
    floor = next;
    doneAbove.erase(doneAbove.begin(), doneAbove.upper_bound(floor));
    return true;
  }
};

// What the agent's upkeep thread is asked to do: the connection came back,
// or the mailbox failed; and when to look at the mailbox again. Signals
// come from the client's threads and the mailbox's; the thread waits here.
class upkeepSignals {
 public:
  struct work {
    bool stop = false;
    bool reconnected = false;
    bool mailbox = false;
  };
  void reconnected() { raise(&work::reconnected); }
  void mailboxFailed() { raise(&work::mailbox); }
  void stop() { raise(&work::stop); }
  // The next work, or a mailbox look when `retryIn` passes with none.
  work wait(std::optional<std::chrono::steady_clock::duration> retryIn) {
    std::unique_lock lk(mu_);
    auto ready = [&] { return pending_.stop || pending_.reconnected || pending_.mailbox; };
    if (retryIn) {
      if (!cv_.wait_for(lk, *retryIn, ready)) pending_.mailbox = true;
    } else {
      cv_.wait(lk, ready);
    }
    work w = pending_;
    if (!w.stop) pending_ = {};
    return w;
  }

 private:
  void raise(bool work::*flag) {
    {
      std::lock_guard lk(mu_);
      pending_.*flag = true;
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  work pending_;
};

}  // namespace bellwick::mesh
