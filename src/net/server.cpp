#include "net/server.h"

#include <sys/socket.h>

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "net/internal/beast.h"
#include "net/parse_guard.h"
#include "net/source.h"
#include "net/write_progress.h"
#include "observability/log.h"
#include "rt/chan.h"
#include "rt/runtime.h"

namespace bellwick::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using internal::beast::error_code;
namespace bhttp = internal::bhttp;

namespace internal {

// What Shutdown and Close reach in a connection. Both post to the
// connection's executor (its strand or loop); the connection decides there
// what to do.
class ConnBase {
 public:
  virtual ~ConnBase() = default;
  virtual void CloseIfIdle() = 0;
  virtual void ForceClose() = 0;
  // Taken off the idle list to make room for a newer connection: closes.
  virtual void Evict() = 0;

  // The idle list's links (ServerState::IdleShard), guarded by the shard's
  // mutex, as is everything below.
  ConnBase* idle_prev = nullptr;
  ConnBase* idle_next = nullptr;
  std::chrono::steady_clock::time_point idle_since;
  bool idle_linked = false;
  bool evicted = false;
  std::weak_ptr<ConnBase> idle_self;
};

// The idle connections are kept in a few lists, each under its own mutex,
// so that connections on different loops seldom meet on one lock; the
// oldest of all is the oldest of the lists' heads.
inline constexpr size_t kIdleShards = 16;

struct ServerState : std::enable_shared_from_this<ServerState> {
  ServerState(asio::any_io_executor executor, ServerOptions options)
      : ex(std::move(executor)),
        opt(std::move(options)),
        accept_strand(asio::make_strand(ex)),
        per_source(opt.max_connections == 0 ? 0
                   : opt.max_connections_per_source > 0
                       ? opt.max_connections_per_source
                       : std::max<size_t>(opt.max_connections / kConnectionSourceShare, 1)) {}

  asio::any_io_executor ex;
  ServerOptions opt;
  std::shared_ptr<asio::ssl::context> tls;
  asio::strand<asio::any_io_executor> accept_strand;
  std::optional<tcp::acceptor> acceptor;  // opened by Listen, used on accept_strand
  std::atomic<bool> closing{false};
  uint16_t port = 0;
  bool loopback = false;  // the listener's address is a loopback one
  // HTTP connections accepted and not yet ended or upgraded (for the cap).
  std::atomic<size_t> open{0};
  // The parent of every request context: ends at Shutdown and Close.
  rt::ContextPtr serving = rt::WithCancel(nullptr);

  // Connections one source may hold (counted as `open`); 0: no limit.
  const size_t per_source;
  struct SourceCount {
    size_t open = 0;      // connections holding a place of the source's share
    size_t unserved = 0;  // of those, the ones whose first request has not reached the handler
  };
  std::mutex sources_mu;
  std::unordered_map<std::string, SourceCount>
      sources;  // sources holding connections, guarded by sources_mu
  std::atomic<uint64_t> source_refusals{0};
  // One more connection of `source`, not yet served; false when the source
  // holds its share, or kMaxUnservedPerSource connections not yet served.
  bool TakeSourcePlace(const std::string& source) {
    std::lock_guard<std::mutex> lock(sources_mu);
    auto [it, added] = sources.try_emplace(source);
    SourceCount& n = it->second;
    if (n.open >= per_source || n.unserved >= kMaxUnservedPerSource) {
      if (added) sources.erase(it);
      return false;
    }
    ++n.open;
    ++n.unserved;
    return true;
  }
  // A later request of a connection of `source` has begun to arrive: it
  // counts as not yet served again until it reaches the handler. False when
  // the source has kMaxUnservedPerSource such connections already.
  bool TakeUnserved(const std::string& source) {
    std::lock_guard<std::mutex> lock(sources_mu);
    auto it = sources.find(source);
    if (it == sources.end()) return false;
    if (it->second.unserved >= kMaxUnservedPerSource) return false;
    ++it->second.unserved;
    return true;
  }
  // The connection's request reached the handler.
  void SourceServed(const std::string& source) {
    std::lock_guard<std::mutex> lock(sources_mu);
    auto it = sources.find(source);
    if (it != sources.end() && it->second.unserved > 0) --it->second.unserved;
  }
  // The connection ends or is upgraded; `unserved`: before SourceServed.
  void ReleaseSourcePlace(const std::string& source, bool unserved) {
    std::lock_guard<std::mutex> lock(sources_mu);
    auto it = sources.find(source);
    if (it == sources.end()) return;
    if (unserved && it->second.unserved > 0) --it->second.unserved;
    if (--it->second.open == 0) sources.erase(it);
  }

  // Where the next accepted connection runs: the lightest loop, whose weight
  // it holds while it lives, or a strand of its own on the server's executor.
  struct Home {
    asio::any_io_executor ex;
    rt::LoopPool::Weight weight;
  };
  Home NextConnHome() {
    if (!opt.loops) return Home{asio::make_strand(ex), {}};
    rt::LoopPool::Placement p = opt.loops->Place();
    return Home{p.executor, std::move(p.weight)};
  }

  std::mutex mu;
  std::condition_variable drained;
  std::unordered_map<ConnBase*, std::weak_ptr<ConnBase>> conns;  // guarded by mu

  // Connections waiting for a request (their first or the next one), oldest
  // first: the ones a full server closes to make room. Kept only when the
  // server has a cap.
  struct IdleShard {
    std::mutex mu;
    ConnBase* oldest = nullptr;
    ConnBase* newest = nullptr;
    size_t count = 0;
  };
  using Lists = std::array<IdleShard, kIdleShards>;
  Lists idle;
  // Connections whose request header has begun to arrive and waits for the
  // rest, oldest header first: a full server with no idle connection closes
  // the oldest of these before it refuses a newcomer. Kept only with a cap.
  Lists reading;

  // Connections are large allocations, often spaced by a power of two: the
  // address is mixed before it picks a list.
  static size_t ShardOf(const ConnBase* c) {
    static_assert((kIdleShards & (kIdleShards - 1)) == 0);
    const uint64_t mixed =
        static_cast<uint64_t>(reinterpret_cast<uintptr_t>(c)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(mixed >> 32) & (kIdleShards - 1);
  }
  static void UnlinkLocked(IdleShard& sh, ConnBase* c) {
    (c->idle_prev ? c->idle_prev->idle_next : sh.oldest) = c->idle_next;
    (c->idle_next ? c->idle_next->idle_prev : sh.newest) = c->idle_prev;
    c->idle_prev = c->idle_next = nullptr;
    c->idle_linked = false;
    --sh.count;
  }
  // `c` joins `lists` since `since`. A connection is in one of the two
  // kinds of list at a time, or in none.
  static void Enter(Lists& lists, ConnBase* c, std::chrono::steady_clock::time_point since) {
    IdleShard& sh = lists[ShardOf(c)];
    std::lock_guard<std::mutex> lock(sh.mu);
    if (c->evicted || c->idle_linked) return;
    c->idle_since = since;
    // Usually the newest; one that sent its answer before others went idle
    // goes back past them.
    ConnBase* before = sh.newest;
    while (before && before->idle_since > since) before = before->idle_prev;
    c->idle_prev = before;
    c->idle_next = before ? before->idle_next : sh.oldest;
    (c->idle_next ? c->idle_next->idle_prev : sh.newest) = c;
    (before ? before->idle_next : sh.oldest) = c;
    c->idle_linked = true;
    ++sh.count;
  }
  // `c` leaves `lists` (its wait ended, or it ends). False when it was
  // evicted meanwhile: it is to close.
  static bool Leave(Lists& lists, ConnBase* c) {
    IdleShard& sh = lists[ShardOf(c)];
    std::lock_guard<std::mutex> lock(sh.mu);
    if (c->idle_linked) UnlinkLocked(sh, c);
    return !c->evicted;
  }
  // Takes the connection that has waited longest off `lists` and marks it
  // evicted; null when none waits.
  static std::shared_ptr<ConnBase> TakeOldest(Lists& lists) {
    for (;;) {
      IdleShard* best = nullptr;
      std::chrono::steady_clock::time_point since = std::chrono::steady_clock::time_point::max();
      for (IdleShard& sh : lists) {
        std::lock_guard<std::mutex> lock(sh.mu);
        if (sh.oldest && sh.oldest->idle_since < since) {
          since = sh.oldest->idle_since;
          best = &sh;
        }
      }
      if (!best) return nullptr;
      std::lock_guard<std::mutex> lock(best->mu);
      ConnBase* c = best->oldest;
      if (!c) continue;  // left meanwhile: look again
      UnlinkLocked(*best, c);
      c->evicted = true;
      if (std::shared_ptr<ConnBase> alive = c->idle_self.lock()) return alive;
      // Ending already: it gives its place back by itself; try the next.
    }
  }

  // `c` waits for a request from now on, as its peer sees it: since `since`,
  // when it last sent the peer something (or was accepted). Stamping the
  // entry itself would let a loop thread that runs late between writing an
  // answer and coming back to its read make an older connection look newer
  // than one its peer opened after reading that answer.
  void EnterIdle(ConnBase* c, std::chrono::steady_clock::time_point since) {
    Enter(idle, c, since);
  }
  bool LeaveIdle(ConnBase* c) { return Leave(idle, c); }
  // `c` waits for the rest of a request header that began at `since`.
  void EnterReading(ConnBase* c, std::chrono::steady_clock::time_point since) {
    Enter(reading, c, since);
  }
  bool LeaveReading(ConnBase* c) { return Leave(reading, c); }
  static size_t CountOf(Lists& lists) {
    size_t n = 0;
    for (IdleShard& sh : lists) {
      std::lock_guard<std::mutex> lock(sh.mu);
      n += sh.count;
    }
    return n;
  }
  size_t IdleCount() { return CountOf(idle); }
  size_t ReadingCount() { return CountOf(reading); }
  // The connection to close for a newcomer at the cap: the one idle
  // longest, else the one whose partial header began first; null when all
  // are busy.
  std::shared_ptr<ConnBase> TakeRoom() {
    if (std::shared_ptr<ConnBase> c = TakeOldest(idle)) return c;
    return TakeOldest(reading);
  }

  // False when the server is closing: the connection must close at once.
  bool Register(const std::shared_ptr<ConnBase>& c) {
    std::lock_guard<std::mutex> lock(mu);
    if (closing.load()) return false;
    conns.emplace(c.get(), c);
    return true;
  }

  void Unregister(ConnBase* c) {
    std::lock_guard<std::mutex> lock(mu);
    if (conns.erase(c) == 0) return;
    if (conns.empty()) drained.notify_all();
  }

  std::vector<std::shared_ptr<ConnBase>> Snapshot() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::shared_ptr<ConnBase>> out;
    out.reserve(conns.size());
    for (auto& [raw, weak] : conns) {
      if (auto c = weak.lock()) out.push_back(std::move(c));
    }
    return out;
  }

  void CloseListener() {
    auto self = shared_from_this();
    asio::dispatch(accept_strand, [self] {
      if (self->acceptor && self->acceptor->is_open()) {
        error_code ec;
        self->acceptor->close(ec);
      }
    });
  }
};

namespace {

constexpr size_t kMaxPostHandlerDrain = 256 << 10;
// Longest chunk line (size and extensions, without its CRLF).
constexpr size_t kMaxChunkLine = 4096;
// After an answer that ends the connection, what the client still sends is
// read and dropped for at most this long (and this much), so that the answer
// is not lost to a reset.
constexpr std::chrono::seconds kLingerTime{1};
constexpr size_t kMaxLingerBytes = 4 << 20;
// Time a connection over the cap has for its TLS handshake and its 503.
constexpr std::chrono::seconds kRejectTime{1};
// Connections one wake of the accept loop takes from the listen queue at
// most (the first asynchronously, the rest at once while they wait).
constexpr size_t kAcceptBatch = 64;
// Socket reads ask for at least this much room, and at most kMaxReadSize.
constexpr size_t kMinReadSize = 4096;
constexpr size_t kMaxReadSize = 64 << 10;

using Clock = std::chrono::steady_clock;

// A connection refused by the cap or by its source's share: one WARN line
// for the first of each reason and every hundredth after it.
void LogRefusedConnection(std::string_view reason, const std::string& source) {
  static observability::ThinnedByKind refused;
  if (uint64_t n = refused.Tick(reason)) {
    observability::Warn("http connection refused",
                        {{"reason", reason}, {"source", source}, {"count", n}});
  }
}

template <class S>
TcpStream& Lowest(S& s) {
  return boost::beast::get_lowest_layer(s);
}

bool IsQuietEnd(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == internal::beast::error::timeout || ec == asio::error::broken_pipe ||
         ec == asio::error::bad_descriptor || ec == asio::ssl::error::stream_truncated ||
         ec == bhttp::error::partial_message;
}

// Header fields the server writes itself and never copies from a handler.
bool ServerOwned(std::string_view name) {
  return EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
         EqualFold(name, "Connection");
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c <= ' ' || c >= 127 || c == ':') return false;
  }
  return true;
}

// Appends a header value with CR and LF turned into blanks, so no handler can
// split the header.
void AppendValue(std::string& out, std::string_view v) {
  for (char c : v) out.push_back((c == '\r' || c == '\n') ? ' ' : c);
}

void AppendNumber(std::string& out, uint64_t n) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof(buf), n);
  out.append(buf, p);
}

// A "Host" value a request may carry: host [ ":" port ] with a host that is
// an IP literal in brackets or a registered name (an IPv4 address is one by
// its characters; not empty), and a port, when given, of at most 65535.
// Registered names are checked here rather than by Boost.URL, which takes a
// name that begins like an IPv4 address ("10.0.0.5.nip.io") for an address
// followed by garbage.
bool ValidHost(std::string_view v) {
  std::string_view host = v, port;
  bool hasPort = false;
  if (!v.empty() && v.front() == '[') {
    const size_t close = v.find(']');
    if (close == std::string_view::npos) return false;
    host = v.substr(0, close + 1);
    std::string_view rest = v.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      hasPort = true;
      port = rest.substr(1);
    }
    // Nothing but "[...]": a successful parse is an IPv6 or future IP literal.
    if (!boost::urls::parse_authority(boost::core::string_view(host.data(), host.size())))
      return false;
  } else {
    if (const size_t colon = v.rfind(':'); colon != std::string_view::npos) {
      host = v.substr(0, colon);
      hasPort = true;
      port = v.substr(colon + 1);
    }
    if (host.empty()) return false;
    for (size_t i = 0; i < host.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(host[i]);
      if (std::isalnum(c) || std::strchr("-._~!$&'()*+,;=", c) != nullptr) continue;
      if (c == '%' && i + 2 < host.size() &&
          std::isxdigit(static_cast<unsigned char>(host[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(host[i + 2]))) {
        i += 2;
        continue;
      }
      return false;
    }
  }
  if (hasPort) {
    if (port.size() > 5) return false;
    uint32_t n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    if (n > 65535) return false;
  }
  return true;
}

// Whether a request's transfer codings, all "Transfer-Encoding" fields read
// as one list, end with "chunked"; true when there is no such field. A body
// whose length the server cannot tell would otherwise be read as the next
// request.
template <class Fields>
bool FinalCodingIsChunked(const Fields& f) {
  auto range = f.equal_range(bhttp::field::transfer_encoding);
  if (range.first == range.second) return true;
  std::string_view last;
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view v(it->value().data(), it->value().size());
    size_t start = 0;
    while (start <= v.size()) {
      size_t comma = v.find(',', start);
      std::string_view item =
          TrimOWS(v.substr(start, comma == std::string_view::npos ? v.npos : comma - start));
      if (!item.empty()) last = item;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return EqualFold(last, "chunked");
}

std::string EndpointText(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// One connection: a state machine of named steps run by one coroutine on
// the connection's strand or loop.
//   kWaiting  - no request bytes yet (idle; Shutdown may close it)
//   kReading  - a request's header is arriving (header deadline)
//   kServing  - the handler runs; its answer goes out
//   kUpgraded - the stream belongs to a WebSocket; the server lets go
//   kClosed
// A connection accepted over the cap only answers 503 and closes.
template <class S>
class Conn final : public ConnBase,
                   public RequestSource,
                   public ResponseSink,
                   public ConnAccess,
                   public std::enable_shared_from_this<Conn<S>> {
 public:
  enum class State { kWaiting, kReading, kServing, kUpgraded, kClosed };

  // `counted`: the connection holds one of the server's `open` (released
  // when it ends or is upgraded); otherwise it is over the cap. A non-empty
  // `source`: it holds a place of that source's share (released likewise).
  Conn(std::shared_ptr<ServerState> st, S stream, asio::ip::address peer, std::string remote,
       std::string source, rt::LoopPool::Weight weight, bool counted)
      : st_(std::move(st)),
        stream_(std::move(stream)),
        ex_(stream_.get_executor()),
        timer_(ex_),
        peer_(std::move(peer)),
        remote_(std::move(remote)),
        source_(std::move(source)),
        weight_(std::move(weight)),
        counted_(counted),
        arena_(arena_buf_, sizeof(arena_buf_)) {
    chunk_header_cb_ = [this](std::uint64_t size, boost::beast::string_view ext, error_code& ec) {
      OnChunkHeader(size, ext, ec);
    };
  }
  ~Conn() override { ReleaseSlot(); }

  // The connection's coroutine; it owns the connection.
  static asio::awaitable<void> Start(std::shared_ptr<Conn> self) { co_await self->Run(); }

 private:
  asio::awaitable<void> Run() {
    auto self = this->shared_from_this();
    if (!st_->Register(self)) {
      CloseStream();
      co_return;
    }
    struct Unreg {
      Conn* c;
      ~Unreg() {
        c->st_->LeaveIdle(c);
        c->st_->LeaveReading(c);
        c->st_->Unregister(c);
        c->ReleaseSlot();
      }
    } unreg{this};
    const bool track_idle = st_->opt.max_connections != 0;
    if (track_idle) idle_self = self;

    const auto& opt = st_->opt;
    SetDeadline(counted_
                    ? opt.read_header_timeout
                    : std::min<std::chrono::nanoseconds>(opt.read_header_timeout, kRejectTime));
    if constexpr (std::is_same_v<S, TcpStream>) {
      // For the direct write in SendPiece; asynchronous operations do not
      // depend on this mode.
      error_code ec;
      Lowest(stream_).socket().non_blocking(true, ec);
    } else {
      error_code ec;
      co_await stream_.async_handshake(asio::ssl::stream_base::server,
                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        CloseStream();
        co_return;
      }
    }
    if (!counted_) {
      LogRefusedConnection("connection cap", SourceOf(remote_));
      co_await SendSimpleError(503, "503 Service Unavailable");
      co_return;
    }
    bool first = true;
    for (;;) {
      if (buf_.size() == 0) {
        state_ = State::kWaiting;
        if (st_->closing.load()) break;
        if (!first) SetDeadline(opt.idle_timeout);
        if (track_idle) st_->EnterIdle(this, last_sent_);
        error_code ec;
        size_t n = co_await stream_.async_read_some(buf_.prepare(4096),
                                                    asio::redirect_error(asio::use_awaitable, ec));
        // Evicted while waiting: a newer connection has its place.
        if (track_idle && !st_->LeaveIdle(this)) break;
        if (ec) break;
        buf_.commit(n);
        if (!first) SetDeadline(opt.read_header_timeout);
      } else if (!first) {
        SetDeadline(opt.read_header_timeout);  // a pipelined request
      }
      header_since_ = Clock::now();
      if (!first && !source_.empty()) {
        // A later request counts against its source's bound of requests
        // not yet served, as a new connection's first does.
        if (!st_->TakeUnserved(source_)) {
          st_->source_refusals.fetch_add(1, std::memory_order_relaxed);
          LogRefusedConnection("too many requests from this source not yet served", source_);
          co_await SendSimpleError(503, "too many connections from this source\n");
          break;
        }
        served_ = false;
      }
      state_ = State::kReading;
      bool keep = co_await ServeOne();
      if (state_ == State::kUpgraded) co_return;
      if (!keep || st_->closing.load()) break;
      first = false;
    }
    CloseStream();
  }

 public:
  // ---- ConnBase ----
  void Evict() override {
    auto self = this->shared_from_this();
    asio::dispatch(ex_, [self] {
      if (self->state_ != State::kUpgraded) self->CloseStream();
    });
  }
  void CloseIfIdle() override {
    auto self = this->shared_from_this();
    asio::dispatch(ex_, [self] {
      if (self->state_ == State::kWaiting) self->CloseStream();
    });
  }
  void ForceClose() override {
    auto self = this->shared_from_this();
    asio::dispatch(ex_, [self] {
      if (self->state_ != State::kUpgraded) self->CloseStream();
    });
  }

  // ---- RequestSource ----
  std::string_view Header(std::string_view name) const override {
    const Fields& f = parser_->get().base();
    auto it = f.find(boost::beast::string_view(name.data(), name.size()));
    if (it == f.end()) return {};
    auto v = it->value();
    return std::string_view(v.data(), v.size());
  }
  std::vector<std::string_view> HeaderValues(std::string_view name) const override {
    const Fields& f = parser_->get().base();
    std::vector<std::string_view> out;
    auto range = f.equal_range(boost::beast::string_view(name.data(), name.size()));
    for (auto it = range.first; it != range.second; ++it) {
      out.emplace_back(it->value().data(), it->value().size());
    }
    return out;
  }
  void ForEachHeader(
      const std::function<void(std::string_view, std::string_view)>& fn) const override {
    for (const auto& field : parser_->get().base()) {
      fn(std::string_view(field.name_string().data(), field.name_string().size()),
         std::string_view(field.value().data(), field.value().size()));
    }
  }
  // Each read of the handler's must bring bytes within the header time.
  asio::awaitable<rt::Result<size_t>> ReadSome(char* buf, size_t n) override {
    // A read under way sees the client's end itself; between reads the
    // context's watch does (WatchPeer).
    body_reading_ = true;
    rt::Result<size_t> got = co_await ReadBody(buf, n, /*deadline_per_read=*/true);
    body_reading_ = false;
    if (!got) {
      if (req_ctx_) req_ctx_->Cancel();  // the client is gone, or its body is broken
      co_return got;
    }
    WatchPeer();
    co_return got;
  }
  bool BodyDone() const override { return parser_->is_done(); }
  // The client a trusted proxy named for this request, else the peer.
  std::string_view RemoteAddr() const override { return client_.empty() ? remote_ : client_; }
  bool IsTLS() const override { return std::is_same_v<S, TlsStream>; }
  // Called by the handler, on the connection's executor.
  rt::ContextPtr Context() override {
    if (!req_ctx_) {
      req_ctx_ = rt::WithCancel(st_->serving);
      if (state_ != State::kServing) req_ctx_->Cancel();
      WatchPeer();
    }
    return req_ctx_;
  }
  void StreamBody() override { body_streamed_ = true; }
  void AbortConnection() override {
    close_after_ = true;
    CloseStream();
  }
  void CancelBodyRead() override {
    if (state_ != State::kServing || !parser_ || parser_->is_done() || body_failed_) return;
    body_failed_ = true;
    if (body_reading_) {
      // Nothing else waits on the socket now: the handler is not writing, and
      // the watch runs only once the body has been read.
      error_code ec;
      Lowest(stream_).socket().cancel(ec);
    }
  }

  // ---- ResponseSink ----
  asio::awaitable<rt::Error> FlushResponse(ResponseWriter& w) override {
    if (state_ == State::kUpgraded || w.Hijacked()) co_return ErrHijacked;
    if (write_failed_) co_return rt::NewError("http: connection write failed");
    if (!w.HeaderSent()) {
      co_await PrepareBodyForAnswer();
      if (co_await AnswerMalformedBody(w)) co_return rt::NewError("http: malformed request body");
      BuildHead(w, /*streaming=*/true);
      w.MarkHeaderSent();
    }
    std::string_view data = w.Buffered();
    rt::Error err = co_await SendPiece(data, /*last=*/false);
    w.ClearBuffered();
    co_return err;
  }

  // ---- ConnAccess ----
  asio::awaitable<rt::Error> AcceptWebSocket(const std::string& subprotocol,
                                             const HeaderList& headers,
                                             std::chrono::nanoseconds timeout,
                                             std::shared_ptr<WebSocketImpl>* out) override {
    if (state_ != State::kServing || w_.HeaderSent()) {
      co_return rt::NewError("websocket: the connection can no longer be upgraded");
    }
    state_ = State::kUpgraded;
    w_.MarkHijacked();
    st_->Unregister(this);
    ReleaseSlot();
    StopDeadline();
    StopWatch();
    if constexpr (std::is_same_v<S, TcpStream>) {
      error_code ec;
      Lowest(stream_).socket().non_blocking(false, ec);
    }
    std::shared_ptr<void> keep = st_->tls;
    co_return co_await AcceptOn<S>(std::move(stream_), parser_->get(), subprotocol, headers,
                                   timeout, std::string(RemoteAddr()), std::move(keep), out);
  }

 private:
  void ReleaseSlot() {
    if (counted_) {
      counted_ = false;
      st_->open.fetch_sub(1);
    }
    if (!source_.empty()) {
      st_->ReleaseSourcePlace(source_, !served_);
      source_.clear();
    }
  }

  // ---- Reading requests ----
  // Beast's parser is fed from buf_ here, not by Beast's read operations, so
  // that the server sees what the parser holds back, and so that nothing the
  // parser throws (a field too large for its storage) leaves the
  // connection's coroutine.

  // Feeds buf_ to the parser and drops what it took. Errors of the parser's
  // fields storage become header_limit.
  size_t Put(error_code& ec) {
    put_base_ = static_cast<const char*>(buf_.data().data());
    put_end_ = put_base_ + buf_.size();
    const size_t used = GuardedPut(*parser_, buf_.data(), ec);
    buf_.consume(used);
    return used;
  }

  // Reads what the socket has into buf_.
  asio::awaitable<error_code> ReadMore() {
    size_t room = std::clamp(buf_.capacity() - buf_.size(), kMinReadSize, kMaxReadSize);
    error_code ec;
    size_t n = co_await stream_.async_read_some(buf_.prepare(room),
                                                asio::redirect_error(asio::use_awaitable, ec));
    buf_.commit(n);
    co_return ec;
  }

  // Until the parser has the whole header, under the deadline in force. A
  // header that is already in the buffer in full (the usual case) is parsed
  // without a read.
  // While it waits for more, the connection is one a full server may close
  // (the one whose header began first): then it ends with operation_aborted.
  asio::awaitable<error_code> ReadHeader() {
    const bool track = st_->opt.max_connections != 0;
    bool linked = false;
    error_code ec;
    for (;;) {
      ec = {};
      if (buf_.size() > 0) {
        Put(ec);
        if (!ec && parser_->is_header_done()) break;
        if (ec && ec != bhttp::error::need_more) break;
      }
      if (track && !linked) {
        st_->EnterReading(this, header_since_);
        linked = true;
      }
      if (error_code rec = co_await ReadMore()) {
        ec = rec == asio::error::eof && parser_->got_some()
                 ? error_code(bhttp::error::partial_message)
                 : rec;
        break;
      }
    }
    if (linked && !st_->LeaveReading(this)) co_return asio::error::operation_aborted;  // evicted
    co_return ec;
  }

  // Up to n body bytes into out; 0 at the end of the body. With
  // `deadline_per_read` each socket read must bring bytes within the header
  // time (the deadline is cleared again after it); otherwise the deadline in
  // force applies. A body that breaks the framing rules (a chunk line or
  // trailers too long, bad chunk syntax) marks the request malformed.
  asio::awaitable<rt::Result<size_t>> ReadBody(char* out, size_t n, bool deadline_per_read) {
    if (state_ == State::kUpgraded) co_return ErrHijacked;
    if (body_failed_) co_return rt::NewError("http: request body unreadable");
    if (n == 0 || parser_->is_done()) co_return size_t{0};
    const auto header_timeout = st_->opt.read_header_timeout;
    if (expect_continue_) {
      expect_continue_ = false;
      static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
      if (deadline_per_read) SetDeadline(header_timeout);
      error_code ec = co_await WriteAll(asio::buffer(k100.data(), k100.size()));
      if (deadline_per_read) ClearDeadline();
      if (ec) {
        body_failed_ = true;
        co_return rt::NewError("http: write 100 Continue: " + ec.message());
      }
    }
    auto& body = parser_->get().body();
    for (;;) {
      error_code ec;
      size_t got = 0;
      if (buf_.size() > 0) {
        body.data = out;
        body.size = n;
        body.more = true;
        size_t used = Put(ec);
        got = n - body.size;
        body.data = nullptr;
        body.size = 0;
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec && ec != bhttp::error::need_more) {
          body_failed_ = true;
          body_malformed_ = true;
          co_return rt::NewError("http: read request body: " + ec.message());
        }
        if (got > 0 || parser_->is_done()) co_return got;
        if (!ec && used > 0) continue;  // a chunk line was taken; its data may follow
        if (ec && HeldBackTooLarge()) {
          body_failed_ = true;
          body_malformed_ = true;
          co_return rt::NewError("http: read request body: chunk line or trailers too large");
        }
      }
      if (deadline_per_read) SetDeadline(header_timeout);
      error_code rec = co_await ReadMore();
      if (deadline_per_read) ClearDeadline();
      if (rec) {
        body_failed_ = true;
        if (rec == asio::error::eof) rec = bhttp::error::partial_message;
        co_return rt::NewError("http: read request body: " + rec.message());
      }
    }
  }

  // Called by the parser for each chunk line of a chunked body, while
  // put_base_ is where the line starts (after the CRLF that ends the chunk
  // before it). The last chunk's line is followed by the trailer fields,
  // which are in the buffer in full by then.
  void OnChunkHeader(std::uint64_t size, boost::beast::string_view ext, error_code& ec) {
    const char* line = put_base_;
    if (put_end_ - line >= 2 && line[0] == '\r' && line[1] == '\n') line += 2;
    const char* ext_end = ext.data() + ext.size();
    if (static_cast<size_t>(ext_end - line) > kMaxChunkLine) {
      ec = bhttp::error::bad_chunk_extension;
      return;
    }
    if (size != 0) return;
    std::string_view rest(ext_end, static_cast<size_t>(put_end_ - ext_end));
    size_t eol = rest.find('\n');
    if (eol == std::string_view::npos) return;
    rest.remove_prefix(eol + 1);
    size_t end = rest.rfind("\r\n", 0) == 0 ? 2 : rest.find("\r\n\r\n");
    if (end != std::string_view::npos && end > st_->opt.max_header_bytes)
      ec = bhttp::error::header_limit;
  }

  // Whether what a chunked body's parser holds back while it waits for more
  // is over the limits: a chunk line without its end longer than
  // kMaxChunkLine, or the last chunk's trailer fields longer than the header
  // limit. Only a chunk line or the trailers are ever held back.
  bool HeldBackTooLarge() const {
    if (!parser_->chunked()) return false;
    std::string_view held(static_cast<const char*>(buf_.data().data()), buf_.size());
    if (held.rfind("\r\n", 0) == 0) held.remove_prefix(2);
    size_t eol = held.find('\n');
    if (eol == std::string_view::npos) return held.size() > kMaxChunkLine + 1;
    return eol > kMaxChunkLine + 1 || held.size() - eol - 1 > st_->opt.max_header_bytes;
  }

  void CloseStream() {
    if (state_ == State::kUpgraded || state_ == State::kClosed) return;
    state_ = State::kClosed;
    StopDeadline();
    if (req_ctx_) req_ctx_->Cancel();
    error_code ec;
    Lowest(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
    Lowest(stream_).close();
  }

  // One coarse deadline per connection. Setting it only records the time;
  // the timer is re-armed only when the new deadline comes before the time
  // it waits for, so a busy keep-alive connection touches its timer about
  // once per header timeout rather than twice per request. When the timer
  // fires, a deadline that has passed closes the connection (which ends the
  // read or handshake in progress); a later one re-arms it.
  void SetDeadline(std::chrono::nanoseconds d) {
    deadline_ = DeadlineIn(d);
    if (deadline_ < armed_) ArmTimer();
  }
  // The same, unless the deadline in force comes first.
  void TightenDeadline(std::chrono::nanoseconds d) {
    deadline_ = std::min(deadline_, DeadlineIn(d));
    if (deadline_ < armed_) ArmTimer();
  }
  void ClearDeadline() { deadline_ = Clock::time_point::max(); }
  void StopDeadline() {
    deadline_ = armed_ = Clock::time_point::max();
    timer_.cancel();
  }
  // Writes of answers: each socket write must take bytes within the write
  // time (net/write_progress.h), under the deadline in force when that comes
  // first; the deadline in force is back once the write is done.
  template <class Buffers>
  asio::awaitable<error_code> WriteAll(const Buffers& buffers) {
    co_return co_await WriteProgressing(stream_, buffers, st_->opt.write_timeout, *this);
  }

 public:
  void ArmWriteDeadline(std::chrono::nanoseconds d) {
    before_write_ = deadline_;
    write_deadline_ = DeadlineIn(d);
    if (write_deadline_ < deadline_) {
      deadline_ = write_deadline_;
      if (deadline_ < armed_) ArmTimer();
    }
  }
  void DisarmWriteDeadline() {
    deadline_ = before_write_;
    write_deadline_ = Clock::time_point::max();
  }

 private:
  void ArmTimer() {
    armed_ = deadline_;
    timer_.expires_at(armed_);  // a wait still pending ends with operation_aborted
    timer_.async_wait([self = this->shared_from_this()](const error_code& ec) {
      if (!ec) self->OnTimer();
    });
  }
  void OnTimer() {
    armed_ = Clock::time_point::max();
    if (state_ == State::kUpgraded || state_ == State::kClosed) return;
    if (deadline_ == Clock::time_point::max()) return;
    if (deadline_ <= Clock::now()) {
      if (deadline_ == write_deadline_) {
        // What the client does not read would wait in the kernel after the
        // close (and the close itself behind it): drop it with a reset.
        write_stalled_ = true;
        error_code ec;
        Lowest(stream_).socket().set_option(asio::socket_base::linger(true, 0), ec);
      }
      CloseStream();
      return;
    }
    ArmTimer();
  }

  // The request context's watch on the client: while the handler runs and
  // no body read is under way, a readable socket with nothing to read means
  // the client closed (or reset) its connection, and the context ends.
  // Bytes waiting there (more body, a pipelined request, TLS records) end
  // the watch: the client is still there; the next body read that leaves
  // nothing buffered starts it again. A body read under way sees the end
  // itself.
  void WatchPeer() {
    if (watching_ || !req_ctx_ || req_ctx_->Done() || state_ != State::kServing) return;
    if (!parser_ || body_reading_ || (parser_->is_done() && buf_.size() > 0)) return;
    watching_ = true;
    const uint64_t serial = serial_;
    Lowest(stream_).socket().async_wait(
        tcp::socket::wait_read,
        asio::bind_cancellation_slot(
            watch_cancel_.slot(), [self = this->shared_from_this(), serial](const error_code& ec) {
              self->OnPeerReadable(ec, serial);
            }));
  }
  void OnPeerReadable(const error_code& ec, uint64_t serial) {
    if (serial != serial_ || state_ != State::kServing) return;  // another request's watch
    watching_ = false;
    if (!req_ctx_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      req_ctx_->Cancel();
      return;
    }
    char byte;
    const ssize_t n =
        ::recv(Lowest(stream_).socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      WatchPeer();
      return;
    }
    req_ctx_->Cancel();
  }
  void StopWatch() {
    if (!watching_) return;
    watching_ = false;
    watch_cancel_.emit(asio::cancellation_type::all);
  }
  // The handler has returned: its context ends.
  void EndRequestContext() {
    StopWatch();
    if (req_ctx_) {
      req_ctx_->Cancel();
      req_ctx_.reset();
    }
  }

  // Reads one request's header, runs the handler and answers. True when the
  // connection may serve another request.
  asio::awaitable<bool> ServeOne() {
    const auto& opt = st_->opt;
    // The previous request's fields live in the arena: its parser goes
    // before the arena's memory does.
    parser_.reset();
    arena_.release();
    parser_.emplace(std::piecewise_construct, std::make_tuple(),
                    std::make_tuple(FieldsAlloc(&arena_)));
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(opt.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(boost::none);
    parser_->on_chunk_header(chunk_header_cb_);
    error_code ec = co_await ReadHeader();
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await SendSimpleError(431, "431 Request Header Fields Too Large");
      } else if (!IsQuietEnd(ec)) {
        co_await SendSimpleError(400, "400 Bad Request");
      }
      co_return false;
    }
    ClearDeadline();
    state_ = State::kServing;
    NameClient();
    BeastRequest& msg = parser_->get();
    version_ = msg.version();
    if (version_ != 10 && version_ != 11) {
      co_await SendSimpleError(505, "505 HTTP Version Not Supported");
      co_return false;
    }
    auto method = msg.method_string();
    auto target = msg.target();
    if (req_.Init(std::string_view(method.data(), method.size()),
                  std::string_view(target.data(), target.size()), version_, this, this)) {
      co_await SendSimpleError(400, "400 Bad Request");
      co_return false;
    }
    {
      auto hosts = msg.equal_range(bhttp::field::host);
      if (hosts.first == hosts.second) {
        if (version_ == 11) {
          co_await SendSimpleError(400, "400 Bad Request: missing required Host header");
          co_return false;
        }
      } else if (std::next(hosts.first) != hosts.second ||
                 !ValidHost(
                     std::string_view(hosts.first->value().data(), hosts.first->value().size()))) {
        co_await SendSimpleError(400, "400 Bad Request: invalid Host header");
        co_return false;
      }
    }
    if (!FinalCodingIsChunked(msg.base())) {
      co_await SendSimpleError(400, "400 Bad Request: unsupported transfer coding");
      co_return false;
    }
    keep_alive_ = msg.keep_alive();
    close_after_ = false;
    body_failed_ = false;
    body_malformed_ = false;
    write_failed_ = false;
    chunked_ = false;
    no_body_ = false;
    sent_body_ = 0;
    declared_length_.reset();
    auto expect = msg[bhttp::field::expect];
    expect_continue_ = version_ == 11 && !parser_->is_done() &&
                       EqualFold(std::string_view(expect.data(), expect.size()), "100-continue");
    is_head_ = msg.method() == bhttp::verb::head;
    w_.Reset(is_head_, this);

    ++serial_;
    body_streamed_ = false;
    in_handler_ = true;
    if (!served_) {
      served_ = true;
      if (!source_.empty()) st_->SourceServed(source_);
    }
    bool failed = false;
    try {
      co_await st_->opt.handler(req_, w_);
    } catch (const std::exception& e) {
      failed = true;
      LogHandlerFailure(e.what());
    } catch (...) {
      failed = true;
      LogHandlerFailure("unknown exception");
    }
    in_handler_ = false;
    EndRequestContext();
    if (state_ == State::kUpgraded) co_return false;
    if (failed) {
      close_after_ = true;
      if (!w_.HeaderSent()) {
        w_.Reset(is_head_, this);
        WriteText(w_, 500, "500 Internal Server Error");
      } else {
        co_return false;  // a half-sent answer cannot be completed
      }
    }
    if (rt::Error err = co_await FinishAnswer()) co_return false;
    if (!parser_->is_done()) {
      // Unread body left on the wire: the client may still be sending it,
      // and a close now would reset the connection under the answer.
      co_await LingerClose();
      co_return false;
    }
    co_return keep_alive_ && !close_after_;
  }

  // A request from a trusted proxy is the client's it names (see
  // TrustedProxies::ClientOf); any other is the peer's.
  void NameClient() {
    client_.clear();
    const TrustedProxies& trusted = st_->opt.trusted_proxies;
    if (trusted.empty()) return;
    std::optional<asio::ip::address> c =
        trusted.ClientOf(peer_, HeaderValues("X-Forwarded-For"), HeaderValues("Forwarded"));
    if (c) client_ = AddressText(*c);
  }

  void LogHandlerFailure(const char* what) {
    static observability::Thinned thin;
    if (thin.Tick()) {
      observability::Error("http handler failed",
                           {{"path", req_.Path()}, {"err", std::string(what)}});
    }
  }

  // Before the answer's header goes out: a body the handler left unread is
  // read and dropped when it is small and arrives within the header time;
  // otherwise the connection will close.
  asio::awaitable<void> PrepareBodyForAnswer() {
    if (in_handler_ && body_streamed_) co_return;  // the handler's own reader has it
    if (parser_->is_done() || body_failed_) {
      if (body_failed_) close_after_ = true;
      co_return;
    }
    if (expect_continue_) {
      // The client waits for our word before sending the body; we never
      // asked for it, so this connection is not reused.
      close_after_ = true;
      co_return;
    }
    if (auto left = parser_->content_length_remaining(); left && *left > kMaxPostHandlerDrain) {
      // More than would be drained is still to come: answer at once and close.
      close_after_ = true;
      co_return;
    }
    SetDeadline(st_->opt.read_header_timeout);
    char scratch[8192];
    size_t drained = 0;
    while (!parser_->is_done()) {
      if (drained > kMaxPostHandlerDrain) {
        close_after_ = true;
        break;
      }
      rt::Result<size_t> n =
          co_await ReadBody(scratch, sizeof(scratch), /*deadline_per_read=*/false);
      if (!n) {
        close_after_ = true;
        break;
      }
      if (*n == 0) break;
      drained += *n;
    }
    ClearDeadline();
  }

  // A request whose body broke the framing rules gets 400 instead of the
  // handler's answer, which is not sent. True when that happened.
  asio::awaitable<bool> AnswerMalformedBody(ResponseWriter& w) {
    if (!body_malformed_) co_return false;
    w.MarkHeaderSent();
    write_failed_ = true;
    co_await SendSimpleError(400, "400 Bad Request");
    co_return true;
  }

  // The status line and header fields into head_.
  void BuildHead(ResponseWriter& w, bool streaming) {
    int status = w.Status();
    const net::Header& h = w.Header();
    bool body_allowed = !(status / 100 == 1 || status == 204 || status == 304);
    no_body_ = is_head_ || !body_allowed;

    std::optional<uint64_t> explicit_len;
    {
      std::string_view v = h.Get("Content-Length");
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (!v.empty() && ec == std::errc() && p == v.data() + v.size()) explicit_len = n;
    }
    if (EqualFold(h.Get("Connection"), "close")) close_after_ = true;

    head_.clear();
    head_.append(version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    AppendNumber(head_, static_cast<uint64_t>(status));
    head_.push_back(' ');
    std::string_view reason = StatusText(status);
    head_.append(reason.empty() ? std::string_view("status code") : reason);
    head_.append("\r\n");
    bool has_date = false;
    h.ForEach([&](std::string_view name, std::string_view value) {
      if (!ValidFieldName(name) || ServerOwned(name)) return;
      if (!has_date && EqualFold(name, "Date")) has_date = true;
      head_.append(name);
      head_.append(": ");
      AppendValue(head_, value);
      head_.append("\r\n");
    });
    if (!has_date) {
      head_.append("Date: ");
      head_.append(HTTPDate());
      head_.append("\r\n");
    }

    // Framing.
    declared_length_.reset();
    if (!body_allowed) {
      // No length and no body for 1xx, 204 and 304.
    } else if (!streaming) {
      uint64_t len = w.BytesWritten();
      if (is_head_ && explicit_len) len = *explicit_len;
      if (!is_head_ || explicit_len || len > 0) {
        head_.append("Content-Length: ");
        AppendNumber(head_, len);
        head_.append("\r\n");
      }
      declared_length_ = len;
    } else if (explicit_len) {
      head_.append("Content-Length: ");
      AppendNumber(head_, *explicit_len);
      head_.append("\r\n");
      declared_length_ = explicit_len;
    } else if (!is_head_) {
      if (version_ == 11) {
        head_.append("Transfer-Encoding: chunked\r\n");
        chunked_ = true;
      } else {
        close_after_ = true;  // the end of the body is the end of the connection
      }
    }
    if (st_->closing.load()) close_after_ = true;
    if (close_after_ || !keep_alive_) {
      head_.append("Connection: close\r\n");
    } else if (version_ == 10) {
      head_.append("Connection: keep-alive\r\n");
    }
    head_.append("\r\n");
  }

  // Writes head_ (when not yet written) and one piece of body, with chunk
  // framing when chunked; `last` ends a chunked body.
  asio::awaitable<rt::Error> SendPiece(std::string_view data, bool last) {
    if (no_body_) data = {};
    if (declared_length_ && !chunked_) {
      // Never send more than the length we announced.
      uint64_t room = *declared_length_ > sent_body_ ? *declared_length_ - sent_body_ : 0;
      if (data.size() > room) {
        data = data.substr(0, static_cast<size_t>(room));
        close_after_ = true;
      }
    }
    std::array<asio::const_buffer, 5> bufs{};  // unused entries stay empty
    size_t nb = 0;
    if (!head_.empty()) bufs[nb++] = asio::buffer(head_);
    char chunk_head[24];
    static constexpr std::string_view kCRLF = "\r\n";
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    if (chunked_ && !data.empty()) {
      auto [p, ec] = std::to_chars(chunk_head, chunk_head + 20, data.size(), 16);
      *p++ = '\r';
      *p++ = '\n';
      bufs[nb++] = asio::buffer(chunk_head, static_cast<size_t>(p - chunk_head));
      bufs[nb++] = asio::buffer(data.data(), data.size());
      bufs[nb++] = asio::buffer(kCRLF.data(), kCRLF.size());
    } else if (!data.empty()) {
      bufs[nb++] = asio::buffer(data.data(), data.size());
    }
    if (chunked_ && last) bufs[nb++] = asio::buffer(kLastChunk.data(), kLastChunk.size());
    if (nb == 0) co_return rt::Error();
    last_sent_ = Clock::now();  // before the peer can see these bytes
    error_code ec;
    size_t written = 0;
    if constexpr (std::is_same_v<S, TcpStream>) {
      // An answer that fits in the socket's send buffer (most do) is written
      // at once; only what is left waits for the socket.
      written = Lowest(stream_).socket().write_some(bufs, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    }
    if (!ec && written < asio::buffer_size(bufs)) {
      boost::beast::buffers_suffix<std::array<asio::const_buffer, 5>> rest(bufs);
      rest.consume(written);
      ec = co_await WriteAll(rest);
    }
    head_.clear();
    sent_body_ += data.size();
    if (ec) {
      write_failed_ = true;
      close_after_ = true;
      if (write_stalled_) co_return ErrWriteStalled;
      co_return rt::NewError("http: write response: " + ec.message());
    }
    co_return rt::Error();
  }

  // After the handler: everything not yet sent.
  asio::awaitable<rt::Error> FinishAnswer() {
    if (write_failed_) co_return rt::NewError("http: connection write failed");
    if (!w_.HeaderSent()) {
      co_await PrepareBodyForAnswer();
      if (co_await AnswerMalformedBody(w_)) co_return rt::NewError("http: malformed request body");
      BuildHead(w_, /*streaming=*/false);
      w_.MarkHeaderSent();
    }
    rt::Error err = co_await SendPiece(w_.Buffered(), /*last=*/true);
    w_.ClearBuffered();
    if (err) co_return err;
    if (declared_length_ && !no_body_ && sent_body_ != *declared_length_) close_after_ = true;
    co_return rt::Error();
  }

  // An answer of the server's own that ends the connection, written within
  // a few seconds; then the connection closes gently.
  asio::awaitable<void> SendSimpleError(int status, std::string_view text) {
    if (state_ == State::kClosed) co_return;
    std::string out;
    out.append("HTTP/1.1 ");
    AppendNumber(out, static_cast<uint64_t>(status));
    out.push_back(' ');
    out.append(StatusText(status));
    out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
    out.append(text);
    TightenDeadline(std::chrono::seconds(5));
    error_code ec = co_await WriteAll(asio::buffer(out));
    if (!ec) co_await LingerClose();
    CloseStream();
  }

  // Ends the sending side, then reads and drops what the client still sends
  // (for kLingerTime at most, kMaxLingerBytes at most) before the close, so
  // that bytes left unread do not make the kernel reset the connection
  // before the client has read the answer.
  asio::awaitable<void> LingerClose() {
    if (state_ == State::kClosed) co_return;
    auto& sock = Lowest(stream_).socket();
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    TightenDeadline(kLingerTime);
    char scratch[16384];
    size_t dropped = 0;
    while (dropped < kMaxLingerBytes) {
      size_t n = co_await sock.async_read_some(asio::buffer(scratch),
                                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      dropped += n;
    }
  }

  std::shared_ptr<ServerState> st_;
  S stream_;
  asio::any_io_executor ex_;  // strand or loop; kept apart because an upgrade moves stream_ away
  asio::steady_timer timer_;  // the connection's deadline (see SetDeadline)
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();  // what timer_ waits for
  // While a write waits: its own deadline and the one in force before it.
  Clock::time_point write_deadline_ = Clock::time_point::max();
  Clock::time_point before_write_ = Clock::time_point::max();
  bool write_stalled_ = false;  // a write was cut for making no progress
  asio::ip::address peer_;
  std::string remote_;
  std::string client_;  // the current request's client, when a trusted proxy named one
  std::string source_;  // its source's place, while held (see ReleaseSlot)
  bool served_ =
      false;  // its current request has reached the handler (or it holds no unserved place)
  Clock::time_point header_since_;              // the current request's header began to arrive
  Clock::time_point last_sent_ = Clock::now();  // its last answer's bytes went out (or its accept)
  rt::LoopPool::Weight weight_;                 // on its loop, while the connection lives
  bool counted_;                                // holds one of st_->open
  State state_ = State::kWaiting;
  boost::beast::flat_buffer buf_;
  alignas(std::max_align_t) char arena_buf_[4096];
  std::pmr::monotonic_buffer_resource arena_;
  std::optional<RequestParser> parser_;
  // What Put handed the parser last (for OnChunkHeader).
  const char* put_base_ = nullptr;
  const char* put_end_ = nullptr;
  std::function<void(std::uint64_t, boost::beast::string_view, error_code&)> chunk_header_cb_;
  Request req_;
  ResponseWriter w_;
  std::string head_;
  int version_ = 11;
  bool keep_alive_ = true;
  bool close_after_ = false;
  bool expect_continue_ = false;
  bool is_head_ = false;
  bool no_body_ = false;
  bool chunked_ = false;
  bool body_failed_ = false;
  bool body_malformed_ = false;
  bool write_failed_ = false;
  uint64_t sent_body_ = 0;
  std::optional<uint64_t> declared_length_;
  // The request context (RequestSource::Context), made on first use; the
  // handler's run (serial_) and its watch on the client.
  rt::ContextPtr req_ctx_;
  uint64_t serial_ = 0;
  bool in_handler_ = false;
  bool body_streamed_ = false;
  bool body_reading_ = false;
  bool watching_ = false;
  asio::cancellation_signal watch_cancel_;
};

bool TemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::try_again || ec.value() == ENFILE || ec.value() == EPROTO ||
         ec.value() == EPERM;
}

// A connection over its source's share, on the accept strand: never
// served. With `answer`, a 503 goes out if the socket takes it at once (a
// fresh socket's send buffer does), and what the client has sent so far is
// read and dropped, so that the close does not reset the answer away; then
// the socket closes.
constexpr std::string_view kSourceRefusal =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n"
    "Content-Length: 38\r\n\r\ntoo many connections from this source\n";
// What such a close reads and drops at most.
constexpr size_t kSourceRefusalDrain = 16 << 10;

void RefuseAtAccept(tcp::socket& sock, bool answer) {
  if (answer) {
    const int fd = sock.native_handle();
    (void)::send(fd, kSourceRefusal.data(), kSourceRefusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    char scratch[4096];
    for (size_t dropped = 0; dropped < kSourceRefusalDrain;) {
      const ssize_t n = ::recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT);
      if (n <= 0) break;
      dropped += static_cast<size_t>(n);
    }
  }
  error_code ec;
  sock.close(ec);
}

struct HostPort {
  std::string host;
  std::string port;
};

rt::Result<HostPort> SplitAddr(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos)
    return rt::NewError("address " + addr + ": missing port in address");
  HostPort hp{addr.substr(0, colon), addr.substr(colon + 1)};
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') {
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  } else if (hp.host.find(':') != std::string::npos) {
    return rt::NewError("address " + addr + ": too many colons in address");
  }
  return hp;
}

// TLS 1.2 suites: ephemeral ECDH key exchange (forward secrecy) and AEAD
// ciphers only. TLS 1.3 keeps OpenSSL's own suites, which all are.
constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

rt::Error LoadTLS(ServerState& st) {
  const auto& opt = st.opt;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  try {
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
  } catch (const boost::system::system_error& e) {
    return rt::NewError(std::string("load TLS key pair: ") + e.what());
  }
  if (SSL_CTX_set_cipher_list(ctx->native_handle(), kTLS12Ciphers) != 1 ||
      SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
    return rt::NewError("load TLS key pair: cannot set the cipher suites");
  }
  if (opt.tls_cert_file.empty()) return rt::NewError("load TLS key pair: no certificate file");
  if (opt.tls_key_file.empty()) return rt::NewError("load TLS key pair: no key file");
  error_code ec;
  ctx->use_certificate_chain_file(opt.tls_cert_file, ec);
  if (ec) {
    return rt::NewError("load TLS key pair: certificate " + opt.tls_cert_file + ": " +
                        ec.message());
  }
  ctx->use_private_key_file(opt.tls_key_file, asio::ssl::context::pem, ec);
  if (ec) return rt::NewError("load TLS key pair: key " + opt.tls_key_file + ": " + ec.message());
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return rt::NewError("load TLS key pair: private key does not match public key");
  }
  st.tls = std::move(ctx);
  return {};
}

rt::Error Bind(ServerState& st, const std::vector<tcp::endpoint>& candidates) {
  const std::string& addr = st.opt.addr;
  error_code last;
  for (const tcp::endpoint& ep : candidates) {
    tcp::acceptor acc(st.accept_strand);
    error_code ec;
    acc.open(ep.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6() && ep.address().is_unspecified()) {
      acc.set_option(asio::ip::v6_only(false), ec);
    }
    acc.bind(ep, ec);
    if (ec) return rt::NewError("listen tcp " + addr + ": bind: " + ec.message());
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return rt::NewError("listen tcp " + addr + ": listen: " + ec.message());
    const tcp::endpoint local = acc.local_endpoint(ec);
    st.port = local.port();
    st.loopback =
        local.address().is_loopback() ||
        (local.address().is_v6() && local.address().to_v6().is_v4_mapped() &&
         asio::ip::make_address_v4(asio::ip::v4_mapped, local.address().to_v6()).is_loopback());
    acc.non_blocking(true, ec);  // the accept loop's batch takes only what waits
    st.acceptor.emplace(std::move(acc));
    return {};
  }
  return rt::NewError("listen tcp " + addr +
                      ": socket: " + (last ? last.message() : std::string("no address")));
}

rt::Result<uint16_t> ParsePort(const HostPort& hp, const std::string& addr) {
  unsigned long n = 0;
  auto [p, ec] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), n);
  if (hp.port.empty() || ec != std::errc() || p != hp.port.data() + hp.port.size() || n > 65535) {
    return rt::NewError("listen tcp " + addr + ": unknown port");
  }
  return static_cast<uint16_t>(n);
}

// The addresses to try for a host that needs no look-up (empty or a literal);
// none when it needs one.
std::optional<std::vector<tcp::endpoint>> LiteralEndpoints(const HostPort& hp, uint16_t port) {
  std::vector<tcp::endpoint> out;
  if (hp.host.empty()) {
    out.emplace_back(tcp::v6(), port);
    out.emplace_back(tcp::v4(), port);
    return out;
  }
  error_code ec;
  asio::ip::address a = asio::ip::make_address(hp.host, ec);
  if (ec) return std::nullopt;
  out.emplace_back(a, port);
  return out;
}

// One address of a look-up, IPv4 first, as a host name that maps to both
// usually means.
rt::Result<std::vector<tcp::endpoint>> PickResolved(const tcp::resolver::results_type& results,
                                                    const std::string& addr,
                                                    const std::string& host) {
  std::vector<tcp::endpoint> out;
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) out.push_back(r.endpoint());
  }
  for (const auto& r : results) {
    if (r.endpoint().address().is_v6()) out.push_back(r.endpoint());
  }
  if (out.empty()) return rt::NewError("listen tcp " + addr + ": lookup " + host + ": no address");
  out.resize(1);
  return out;
}

// TLS files and the address, before binding.
rt::Result<HostPort> Prepare(ServerState& st) {
  if (st.closing.load()) return ErrServerClosed;
  if (!st.opt.tls_cert_file.empty() || !st.opt.tls_key_file.empty()) {
    if (rt::Error err = LoadTLS(st)) return err;
  }
  rt::Result<HostPort> hp = SplitAddr(st.opt.addr);
  if (!hp) return rt::Wrap("listen tcp " + st.opt.addr, hp.error());
  return hp;
}

rt::Error ListenBlocking(ServerState& st) {
  if (st.acceptor) return {};
  rt::Result<HostPort> hp = Prepare(st);
  if (!hp) return hp.error();
  rt::Result<uint16_t> port = ParsePort(*hp, st.opt.addr);
  if (!port) return port.error();
  if (auto eps = LiteralEndpoints(*hp, *port)) return Bind(st, *eps);
  asio::io_context io;
  tcp::resolver resolver(io);
  error_code ec;
  auto results = resolver.resolve(hp->host, hp->port, tcp::resolver::passive, ec);
  if (ec)
    return rt::NewError("listen tcp " + st.opt.addr + ": lookup " + hp->host + ": " + ec.message());
  auto eps = PickResolved(results, st.opt.addr, hp->host);
  if (!eps) return eps.error();
  return Bind(st, *eps);
}

// The same without blocking: a host name is looked up asynchronously.
asio::awaitable<rt::Error> ListenAsync(std::shared_ptr<ServerState> st) {
  if (st->acceptor) co_return rt::Error();
  rt::Result<HostPort> hp = Prepare(*st);
  if (!hp) co_return hp.error();
  rt::Result<uint16_t> port = ParsePort(*hp, st->opt.addr);
  if (!port) co_return port.error();
  if (auto eps = LiteralEndpoints(*hp, *port)) co_return Bind(*st, *eps);
  tcp::resolver resolver(co_await asio::this_coro::executor);
  error_code ec;
  auto results = co_await resolver.async_resolve(hp->host, hp->port, tcp::resolver::passive,
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_return rt::NewError("listen tcp " + st->opt.addr + ": lookup " + hp->host + ": " +
                           ec.message());
  }
  auto eps = PickResolved(results, st->opt.addr, hp->host);
  if (!eps) co_return eps.error();
  co_return Bind(*st, *eps);
}

// An accepted socket: refused at once when its source holds its share
// (or too many connections not yet served), else a connection of its own.
void StartConn(const std::shared_ptr<ServerState>& st, tcp::socket sock, ServerState::Home home) {
  error_code ec;
  const tcp::endpoint peer = sock.remote_endpoint(ec);
  if (ec) {
    sock.close(ec);  // gone already
    return;
  }
  std::string source;
  // A trusted proxy carries many clients: its connections hold no source's
  // place (their requests count under the clients it names).
  if (st->per_source != 0 && !st->opt.trusted_proxies.Contains(peer.address())) {
    source = SourceOf(peer.address());
    if (!st->TakeSourcePlace(source)) {
      st->source_refusals.fetch_add(1, std::memory_order_relaxed);
      LogRefusedConnection("too many connections from this source", source);
      RefuseAtAccept(sock, /*answer=*/!st->tls);
      return;
    }
  }
  sock.set_option(tcp::no_delay(true), ec);
  std::string remote = EndpointText(peer);
  auto ex = sock.get_executor();
  // At the cap, the connection that has waited longest for a request
  // makes room (its count goes when it has closed, a moment later); with
  // none waiting the newest connection is turned away (with a 503).
  bool counted = st->opt.max_connections == 0 || st->open.load() < st->opt.max_connections;
  if (!counted) {
    if (std::shared_ptr<ConnBase> victim = st->TakeRoom()) {
      victim->Evict();
      counted = true;
    }
  }
  if (counted) st->open.fetch_add(1);
  if (st->tls) {
    auto conn = std::make_shared<Conn<TlsStream>>(
        st, TlsStream(TcpStream(std::move(sock)), *st->tls), peer.address(), std::move(remote),
        std::move(source), std::move(home.weight), counted);
    rt::Spawn(ex, Conn<TlsStream>::Start(std::move(conn)), "http connection");
  } else {
    auto conn = std::make_shared<Conn<TcpStream>>(st, TcpStream(std::move(sock)), peer.address(),
                                                  std::move(remote), std::move(source),
                                                  std::move(home.weight), counted);
    rt::Spawn(ex, Conn<TcpStream>::Start(std::move(conn)), "http connection");
  }
}

asio::awaitable<rt::Error> AcceptLoop(std::shared_ptr<ServerState> st) {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    if (st->closing.load() || !st->acceptor || !st->acceptor->is_open()) co_return ErrServerClosed;
    error_code ec;
    ServerState::Home home = st->NextConnHome();
    tcp::socket sock =
        co_await st->acceptor->async_accept(home.ex, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (st->closing.load() || ec == asio::error::operation_aborted) co_return ErrServerClosed;
      if (TemporaryAcceptError(ec)) {
        // Out of descriptors (or memory) the loop waits and tries again; the
        // connection stays queued in the kernel meanwhile.
        static observability::Thinned thin;
        if (thin.Tick()) {
          observability::Warn("accept failed; retrying", {{"addr", st->opt.addr},
                                                          {"err", ec.message()},
                                                          {"count", std::to_string(thin.Count())}});
        }
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        asio::steady_timer t(st->accept_strand, backoff);
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      co_return rt::NewError("accept tcp " + st->opt.addr + ": " + ec.message());
    }
    backoff = std::chrono::milliseconds(0);
    StartConn(st, std::move(sock), std::move(home));
    // What else waits in the listen queue is taken at once, without a trip
    // through the event loop each, so that the queue stays short under a
    // flood and a newcomer does not wait behind it.
    for (size_t i = 1; i < kAcceptBatch && !st->closing.load(); ++i) {
      ServerState::Home next = st->NextConnHome();
      tcp::socket more(next.ex);
      st->acceptor->accept(more, ec);
      if (ec) break;  // would block (or the next async accept sees the error)
      StartConn(st, std::move(more), std::move(next));
    }
  }
}

}  // namespace
}  // namespace internal

Server::Server(asio::any_io_executor executor, ServerOptions options)
    : state_(std::make_shared<internal::ServerState>(std::move(executor), std::move(options))) {}

Server::~Server() { Close(); }

rt::Error Server::Listen() { return internal::ListenBlocking(*state_); }

uint16_t Server::Port() const { return state_->port; }

bool Server::OnLoopback() const { return state_->loopback; }

asio::awaitable<rt::Error> Server::Serve() {
  auto st = state_;
  if (!st->acceptor) {
    if (rt::Error err = co_await internal::ListenAsync(st)) co_return err;
  }
  // The loop runs on the acceptor's strand; its end comes back through a
  // one-slot queue, so this coroutine stays on its own executor.
  auto done = rt::MakeChan<rt::Error>(1);
  rt::Spawn(
      st->accept_strand,
      [](std::shared_ptr<internal::ServerState> st, rt::ChanPtr<rt::Error> done)
          -> asio::awaitable<void> { done->TrySend(co_await internal::AcceptLoop(st)); }(st, done),
      "http accept loop");
  rt::RecvResult<rt::Error> r = co_await done->Recv();
  co_return r.ok() ? *r.item : ErrServerClosed;
}

asio::awaitable<rt::Error> Server::ListenAndServe() { co_return co_await Serve(); }

rt::Error Server::Shutdown(rt::TimePoint deadline) {
  auto st = state_;
  st->closing.store(true);
  st->serving->Cancel();
  st->CloseListener();
  for (auto& c : st->Snapshot()) c->CloseIfIdle();
  std::unique_lock<std::mutex> lock(st->mu);
  if (!st->drained.wait_until(lock, deadline, [&] { return st->conns.empty(); })) {
    return rt::ErrDeadlineExceeded;
  }
  return {};
}

void Server::Close() {
  auto st = state_;
  st->closing.store(true);
  st->serving->Cancel();
  st->CloseListener();
  for (auto& c : st->Snapshot()) c->ForceClose();
}

size_t Server::IdleConnectionCountForTest() const { return state_->IdleCount(); }

size_t Server::ReadingConnectionCountForTest() const { return state_->ReadingCount(); }

uint64_t Server::SourceRefusalsForTest() const { return state_->source_refusals.load(); }

size_t Server::ConnectionCountForTest() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->conns.size();
}

}  // namespace bellwick::net
