/*
 * Runs blocking name look-ups on worker threads and bounds how many are outstanding. Start counts
 * a job in pending_ and by_caller_ and queues it under mu_; a worker in Work takes it, calls fn_
 * with the lock released, sends the answer, then locks again to undo both counts. SystemLookups
 * supplies the process-wide pool, whose fn_ turns getaddrinfo's list into addresses.
 */
#include "outbound/internal/lookup_pool.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace bellwick::outbound::internal {

// Zero threads becomes one, or accepted jobs would never run.
LookupPool::LookupPool(size_t threads, size_t max_lookups, size_t per_caller, Fn fn)
    : threads_(threads == 0 ? 1 : threads),
      max_lookups_(max_lookups),
      per_caller_(per_caller),
      fn_(std::move(fn)) {}

// Jobs still queued are dropped unanswered, while a look-up already running is waited for. The
// lock is released before the joins because a worker needs mu_ to finish.
LookupPool::~LookupPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

bool LookupPool::Start(const std::string& caller, std::string host,
                       const rt::ChanPtr<LookupAnswer>& out) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || pending_ >= max_lookups_) return false;
    // With per_caller_ at 2, a caller's third Start is refused while two are pending, and no count
    // changes.
    if (per_caller_ > 0) {
      auto it = by_caller_.find(caller);
      if (it != by_caller_.end() && it->second >= per_caller_) return false;
    }
    if (workers_.empty()) {
      for (size_t i = 0; i < threads_; ++i) workers_.emplace_back([this] { Work(); });
    }
    queue_.push_back(Job{caller, std::move(host), out});
    ++pending_;
    ++by_caller_[caller];
  }
  wake_.notify_one();
  return true;
}

size_t LookupPool::PendingForTest() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_;
}

void LookupPool::Work() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // A caller that has left wants no answer.
    if (!job.out.expired()) {
      LookupResult r = rt::NewError("lookup " + job.host + ": failed");
      // A std::exception leaving the thread's function would end the process, so it becomes an
      // error answer.
      try {
        r = fn_(job.host);
      } catch (const std::exception& e) {
        r = rt::NewError("lookup " + job.host + ": " + e.what());
      }
      if (rt::ChanPtr<LookupAnswer> out = job.out.lock())
        (void)out->TrySend(LookupAnswer{std::move(r)});
    }
    // Skipped jobs are uncounted here too, and an entry at zero is erased so that by_caller_ holds
    // only callers with work pending.
    std::lock_guard<std::mutex> lock(mu_);
    --pending_;
    if (auto it = by_caller_.find(job.caller); it != by_caller_.end() && --it->second == 0)
      by_caller_.erase(it);
  }
}

namespace {

LookupResult SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means the reason is in errno, not in the return code.
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return rt::NewError("lookup " + host + ": " + why);
  }
  std::vector<boost::asio::ip::address> out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      boost::asio::ip::address_v4::bytes_type b;
      // Both sides hold the bytes in network order, so no swap is needed.
      std::memcpy(b.data(), &in->sin_addr, b.size());
      out.emplace_back(boost::asio::ip::address_v4(b));
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &in6->sin6_addr, b.size());
      out.emplace_back(boost::asio::ip::address_v6(b, in6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(list);
  if (out.empty()) return rt::NewError("lookup " + host + ": no addresses");
  return out;
}

}  // namespace

LookupPool& SystemLookups() {
  // Never destroyed: a thread may be inside the resolver at exit.
  static LookupPool* pool =
      new LookupPool(kLookupThreads, kMaxLookups, kLookupsPerCaller, SystemLookup);
  return *pool;
}

}  // namespace bellwick::outbound::internal
