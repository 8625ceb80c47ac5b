// Name look-ups that a caller can walk away from: the system resolver
// blocks, so each look-up runs on one of a few threads of its own, and hands
// its answer to a channel the caller may no longer be waiting on.
//
//   auto out = rt::MakeChan<internal::LookupAnswer>(1);
//   if (!internal::SystemLookups().Start(caller, "img.example", out)) -> refused: too many at once
//   rt::RecvResult<internal::LookupAnswer> r = co_await out->Recv(ctx);   // r.item->result, or the
//   ctx's end
//
// At most `max_lookups` look-ups are queued or running, and `per_caller`
// of one caller's; Start refuses more at once. A look-up whose caller has left (the channel is
// gone) before a thread takes it is skipped; one already running finishes on its thread and its
// answer is dropped with the channel. The threads start with the first look-up and live as long as
// the pool (the system pool lives as long as the process: a thread may be inside the resolver when
// it exits).
#pragma once

#include <boost/asio/ip/address.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "rt/chan.h"
#include "rt/error.h"

namespace bellwick::outbound::internal {

using LookupResult = rt::Result<std::vector<boost::asio::ip::address>>;
// A look-up's answer as it travels through a channel.
struct LookupAnswer {
  LookupResult result;
};

// Threads that run look-ups, and look-ups queued or running at most.
inline constexpr size_t kLookupThreads = 8;
inline constexpr size_t kMaxLookups = 256;
// Look-ups queued or running for one caller (an image proxy request's
// source, the webhook deliveries): a look-up the caller walked away from
// still counts until its thread is done with it, so names that never answer
// hold at most this many of the threads.
inline constexpr size_t kLookupsPerCaller = 2;

class LookupPool {
 public:
  using Fn = std::function<LookupResult(const std::string& host)>;
  // `per_caller` 0: no share per caller.
  LookupPool(size_t threads, size_t max_lookups, size_t per_caller, Fn fn);
  ~LookupPool();
  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

  // Queues a look-up of `host` for `caller` whose answer goes to `out`;
  // false (nothing queued) when `max_lookups` are queued or running already,
  // or `per_caller` of that caller's.
  bool Start(const std::string& caller, std::string host, const rt::ChanPtr<LookupAnswer>& out);
  size_t PendingForTest() const;

 private:
  struct Job {
    std::string caller;
    std::string host;
    std::weak_ptr<rt::Chan<LookupAnswer>> out;
  };
  void Work();

  const size_t threads_, max_lookups_, per_caller_;
  const Fn fn_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> queue_;                              // guarded by mu_
  size_t pending_ = 0;                                 // queued and running; guarded by mu_
  std::unordered_map<std::string, size_t> by_caller_;  // queued and running; guarded by mu_
  bool stopping_ = false;                              // guarded by mu_
  std::vector<std::thread> workers_;                   // started under mu_ by the first Start
};

// The system resolver (getaddrinfo) with kLookupThreads, kMaxLookups and
// kLookupsPerCaller.
LookupPool& SystemLookups();

}  // namespace bellwick::outbound::internal
