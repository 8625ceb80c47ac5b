/*
 * Keeps idle outbound connections for reuse and closes those idle too long. Put appends to idle_
 * and Take removes a match for the same key and executor, both under mu_. Entries are stamped
 * under that lock as they are appended, so idle_ runs from oldest to newest, and expiry and
 * eviction rely on this. Connections to be closed are moved to a local list that is destroyed
 * after the lock is released. A background coroutine runs while entries remain, holding the pool
 * only weakly.
 */
#include "outbound/internal/conn_pool.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "rt/runtime.h"

namespace bellwick::outbound::internal {

namespace asio = boost::asio;

namespace {

// Whether an idle connection may carry a request: its socket is open and has
// nothing to read. A readable socket means the server closed it (or sent
// something nobody asked for); so does decrypted data left in TLS.
bool LooksUsable(PooledConn& c) {
  if (c.tls && SSL_pending(c.tls->native_handle()) > 0) return false;
  auto& sock = c.Lowest().socket();
  if (!sock.is_open()) return false;
  char byte;
  for (;;) {
    // Peeks without blocking or consuming: 0 is end of file and 1 is unexpected data, both
    // unusable; only "would block" means quiet and open.
    const ssize_t n = ::recv(sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

void ConnPool::TakeExpiredLocked(rt::TimePoint now, std::vector<Idle>& out) {
  const auto timeout = std::chrono::duration_cast<rt::Clock::duration>(limits_.idle_timeout);
  size_t n = 0;
  while (n < idle_.size() && now - idle_[n].since >= timeout) ++n;
  // Only a prefix can have expired, since idle_ is oldest first. The caller holds mu_ and destroys
  // out after unlocking.
  for (size_t i = 0; i < n; ++i) out.push_back(std::move(idle_[i]));
  idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(n));
}

std::optional<PooledConn> ConnPool::Take(const PoolKey& key,
                                         const asio::any_io_executor& executor) {
  std::vector<Idle> dead;  // closed once the lock is released
  for (;;) {
    std::optional<Idle> candidate;
    {
      std::lock_guard<std::mutex> lock(mu_);
      TakeExpiredLocked(rt::Clock::now(), dead);
      // Searches from the newest entry, which has had the least time to be closed by the server.
      for (size_t i = idle_.size(); i-- > 0;) {
        if (idle_[i].key == key && idle_[i].executor == executor) {
          candidate.emplace(std::move(idle_[i]));
          idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
    }
    if (!candidate) return std::nullopt;
    // The probe runs outside the lock, as the candidate already belongs to this call; a failed one
    // is set aside and the search repeats.
    if (LooksUsable(candidate->conn)) return std::move(candidate->conn);
    dead.push_back(std::move(*candidate));
  }
}

void ConnPool::Put(PoolKey key, PooledConn conn) {
  if (limits_.max_idle == 0 || limits_.max_idle_per_host == 0 ||
      limits_.idle_timeout <= std::chrono::nanoseconds::zero()) {
    return;  // `conn` closes here
  }
  asio::any_io_executor executor = conn.Lowest().get_executor();
  std::vector<Idle> dead;
  bool start_sweep = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const rt::TimePoint now = rt::Clock::now();
    TakeExpiredLocked(now, dead);
    size_t same_host = 0;
    size_t oldest_same = idle_.size();
    for (size_t i = 0; i < idle_.size(); ++i) {
      if (!idle_[i].key.SameHost(key)) continue;
      if (same_host++ == 0) oldest_same = i;
    }
    // A full host gives up its own oldest entry, which also makes room in the total; otherwise a
    // full pool drops its oldest overall.
    if (same_host >= limits_.max_idle_per_host) {
      dead.push_back(std::move(idle_[oldest_same]));
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(oldest_same));
    } else if (idle_.size() >= limits_.max_idle) {
      dead.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
    }
    idle_.push_back(Idle{std::move(key), executor, std::move(conn), now});
    // Set under the lock, so two concurrent Puts cannot both start a sweep.
    if (!sweeping_) start_sweep = sweeping_ = true;
  }
  if (start_sweep) rt::Spawn(executor, Sweep(weak_from_this()), "outbound idle sweep");
}

size_t ConnPool::IdleCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

asio::awaitable<void> ConnPool::Sweep(std::weak_ptr<ConnPool> weak) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    rt::TimePoint next;
    {
      std::shared_ptr<ConnPool> pool = weak.lock();
      if (!pool) co_return;
      // Declared before the lock guard and so destroyed after it, which closes the connections
      // unlocked.
      std::vector<Idle> dead;
      std::lock_guard<std::mutex> lock(pool->mu_);
      pool->TakeExpiredLocked(rt::Clock::now(), dead);
      if (pool->idle_.empty()) {
        // Cleared under the same lock as the emptiness check, so a later Put starts a new sweep.
        pool->sweeping_ = false;
        co_return;
      }
      // The front expires first, and later Puts expire after it, so new entries need no earlier
      // wake-up.
      next = pool->idle_.front().since +
             std::chrono::duration_cast<rt::Clock::duration>(pool->limits_.idle_timeout);
    }
    // The pool is not held while waiting, so the client may go meanwhile.
    timer.expires_at(next);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace bellwick::outbound::internal
