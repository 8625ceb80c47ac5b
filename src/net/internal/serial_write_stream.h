// The stream a WebSocket's Beast stream sits on: it forwards reads to the
// transport (TcpStream or TlsStream) and funnels every write through one
// outgoing queue with a single flush loop, the only writer to the transport.
//
//   websocket::stream<SerialWriteStream<TcpStream>> ws(std::move(tcp));
//   // Beast's frames (data, ping, pong, close) and whole frames appended by
//   // ws.next_layer().async_write_some(...) go out in the order appended.
//
// A write appends references to the caller's buffers (they stay valid until
// its completion, as for any write) and completes once the transport has
// taken all of its bytes. Writes appended while a flush is under way go out
// together in the next flush, as one gather write. So two frames never
// interleave on the wire as long as each frame is appended by one call, and
// a caller can put many frames on the wire with one call.
//
// Not thread-safe: every call and every completion runs on the transport's
// executor (the connection's strand). The first transport error fails the
// pending writes and every later one.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace bellwick::net::internal {

// Waiting writes live in a stream's core, not in Asio's queues, and each
// one's handler may hold the stream itself (a coroutine that owns it). When
// an io_context is destroyed with writes still waiting (its pool stopped in
// mid-write), this service of the io_context drops their handlers, as Asio
// drops the operations it holds: without it the core, the handlers and the
// coroutines behind them would keep one another alive for good.
class SerialWriteService : public boost::asio::execution_context::service {
 public:
  using key_type = SerialWriteService;
  static inline boost::asio::execution_context::id id;
  explicit SerialWriteService(boost::asio::execution_context& ctx) : service(ctx) {}

  struct Abandonable {
    virtual ~Abandonable() = default;
    // Drops every waiting write's handler (on shutdown: no loop runs).
    virtual void Abandon() = 0;
  };

  void Add(const std::shared_ptr<Abandonable>& core) {
    std::lock_guard<std::mutex> lock(mu_);
    if (cores_.size() >= prune_at_) {
      std::erase_if(cores_, [](const std::weak_ptr<Abandonable>& w) { return w.expired(); });
      prune_at_ = std::max<std::size_t>(kMinPrune, 2 * cores_.size());
    }
    cores_.push_back(core);
  }

 private:
  static constexpr std::size_t kMinPrune = 64;

  void shutdown() override {
    std::vector<std::shared_ptr<Abandonable>> live;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& w : cores_) {
        if (auto c = w.lock()) live.push_back(std::move(c));
      }
      cores_.clear();
    }
    for (auto& c : live) c->Abandon();
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<Abandonable>> cores_;
  std::size_t prune_at_ = kMinPrune;
};

template <class Inner>
class SerialWriteStream {
 public:
  using executor_type = typename Inner::executor_type;
  using next_layer_type = Inner;

  explicit SerialWriteStream(Inner&& inner) : core_(std::make_shared<Core>(std::move(inner))) {
    boost::asio::use_service<SerialWriteService>(
        boost::asio::query(core_->inner.get_executor(), boost::asio::execution::context))
        .Add(core_);
  }

  executor_type get_executor() noexcept { return core_->inner.get_executor(); }
  Inner& next_layer() noexcept { return core_->inner; }
  const Inner& next_layer() const noexcept { return core_->inner; }

  // Flushes handed to the transport so far (one gather write each; the
  // transport may still split one when the socket takes it in parts).
  uint64_t Flushes() const { return core_->flushes; }
  // Bytes the transport has taken so far, counted as each of its writes
  // completes (also the parts of a flush that the socket takes in steps):
  // a write under way that moves this on is making progress.
  uint64_t Flushed() const { return core_->flushed; }

  // Lets go of the buffer lists' capacity while nothing is queued or being
  // written: the handshake's header takes a dozen buffers, the frames after
  // it one or two, so a connection need not keep the handshake's lists.
  void ReleaseIdleCapacity() {
    if (core_->flushing || !core_->queued.empty()) return;
    std::vector<boost::asio::const_buffer>().swap(core_->queued);
    std::vector<boost::asio::const_buffer>().swap(core_->writing);
  }

  // Writes what the transport takes at once, without waiting, when nothing
  // is queued or being written and the transport is a plain socket: returns
  // the bytes it took. 0 when the socket would block, for a TLS transport,
  // and after a transport error, which the caller's next (queued) write then
  // meets and reports. The caller queues what is left of its frames at once
  // (before anything else can be appended), so nothing comes between their
  // parts on the wire.
  std::size_t TryWriteNow(std::span<const boost::asio::const_buffer> buffers) {
    Core& core = *core_;
    if (core.flushing || !core.queued.empty() || core.failed) return 0;
    if constexpr (requires { core.inner.socket().native_handle(); }) {
      constexpr std::size_t kMaxParts = 64;
      iovec parts[kMaxParts];
      std::size_t n = 0;
      for (const boost::asio::const_buffer& b : buffers) {
        if (b.size() == 0) continue;
        if (n == kMaxParts) break;
        parts[n].iov_base = const_cast<void*>(b.data());
        parts[n].iov_len = b.size();
        ++n;
      }
      if (n == 0) return 0;
      msghdr msg{};
      msg.msg_iov = parts;
      msg.msg_iovlen = n;
      ssize_t sent;
      do {
        sent = ::sendmsg(core.inner.socket().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (sent < 0 && errno == EINTR);
      if (sent <= 0) return 0;
      const auto taken = static_cast<std::size_t>(sent);
      core.appended += taken;
      core.flushed += taken;
      ++core.flushes;
      return taken;
    } else {
      (void)buffers;
      return 0;
    }
  }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return core_->inner.async_read_some(buffers, std::forward<Token>(token));
  }

  // Appends all of `buffers` and completes with their size once the
  // transport took them (or with the transport's error).
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<Core> core, const ConstBufferSequence& bufs) {
          Append(core, bufs, Handler(std::move(handler)));
        },
        token, core_, buffers);
  }

 private:
  using error_code = boost::system::error_code;
  using Handler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;

  struct Waiter {
    uint64_t end;  // the write is done once `flushed` reaches this
    std::size_t size;
    Handler handler;
  };

  // The pending writes in order of `end`. Few wait at a time (the
  // WebSocket's write lock lets one data write through, Beast adds its
  // control frames), so the first kInline live in slots inside the queue
  // and a deque is made only while more wait: an idle connection holds no
  // block for them. Items in the slots are always older than those in the
  // deque. A waiter is move-constructed into place and out of it, never
  // assigned: Asio's any_completion_handler cannot be move-assigned (its
  // move assignment recurses without end), so its elements must not be
  // shifted around either, as a vector would.
  class WaiterQueue {
   public:
    WaiterQueue() = default;
    WaiterQueue(const WaiterQueue&) = delete;
    WaiterQueue& operator=(const WaiterQueue&) = delete;
    ~WaiterQueue() {
      while (slotted_ > 0) pop_front();
    }

    bool empty() const { return slotted_ == 0 && !overflow_; }
    Waiter& front() { return slotted_ > 0 ? *Slot(head_) : overflow_->front(); }
    void push_back(Waiter&& w) {
      if (!overflow_ && slotted_ < kInline) {
        new (&slots_[(head_ + slotted_) % kInline]) Waiter(std::move(w));
        ++slotted_;
        return;
      }
      if (!overflow_) overflow_ = std::make_unique<std::deque<Waiter>>();
      overflow_->push_back(std::move(w));
    }
    void pop_front() {
      if (slotted_ > 0) {
        Slot(head_)->~Waiter();
        head_ = (head_ + 1) % kInline;
        --slotted_;
        return;
      }
      overflow_->pop_front();
      if (overflow_->empty()) overflow_.reset();
    }

   private:
    static constexpr std::size_t kInline = 4;
    struct alignas(Waiter) Storage {
      unsigned char bytes[sizeof(Waiter)];
    };
    Waiter* Slot(std::size_t i) { return std::launder(reinterpret_cast<Waiter*>(&slots_[i])); }

    Storage slots_[kInline];
    std::size_t head_ = 0;
    std::size_t slotted_ = 0;
    std::unique_ptr<std::deque<Waiter>> overflow_;  // only while more than kInline wait
  };

  struct Core : SerialWriteService::Abandonable {
    explicit Core(Inner&& i) : inner(std::move(i)) {}
    void Abandon() override {
      std::vector<Handler> dropped;
      while (!waiters.empty()) {
        dropped.push_back(std::move(waiters.front().handler));
        waiters.pop_front();
      }
      // The handlers go only now, outside the queue: they may hold this core.
    }
    Inner inner;
    std::vector<boost::asio::const_buffer> queued;   // appended, waiting for the next flush
    std::vector<boost::asio::const_buffer> writing;  // handed to the transport
    std::size_t writingAt = 0;                       // the first part of `writing` not fully taken
    uint64_t appended = 0;                           // bytes appended so far
    uint64_t flushed = 0;                            // bytes the transport took so far
    WaiterQueue waiters;
    bool flushing = false;
    error_code failed;
    uint64_t flushes = 0;
  };

  template <class ConstBufferSequence>
  static void Append(const std::shared_ptr<Core>& core, const ConstBufferSequence& bufs,
                     Handler h) {
    if (core->failed) {
      Post(core, std::move(h), core->failed, 0);
      return;
    }
    std::size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(bufs);
         it != boost::asio::buffer_sequence_end(bufs); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      core->queued.push_back(b);
      n += b.size();
    }
    if (n == 0) {
      Post(core, std::move(h), error_code(), 0);
      return;
    }
    core->appended += n;
    core->waiters.push_back(Waiter{core->appended, n, std::move(h)});
    if (!core->flushing) Flush(core);
  }

  static void Flush(const std::shared_ptr<Core>& core) {
    core->flushing = true;
    core->writing.swap(core->queued);
    core->writingAt = 0;
    ++core->flushes;
    WriteSome(core);
  }

  // One transport write of what is left of `writing` (views, not copies);
  // each completion counts its bytes at once, so that a long flush shows
  // its progress while it lasts.
  static void WriteSome(const std::shared_ptr<Core>& core) {
    const std::span<const boost::asio::const_buffer> rest(core->writing.data() + core->writingAt,
                                                          core->writing.size() - core->writingAt);
    core->inner.async_write_some(rest, [core](const error_code& ec, std::size_t n) {
      if (!ec) {
        core->flushed += n;
        while (n > 0 && core->writingAt < core->writing.size()) {
          boost::asio::const_buffer& b = core->writing[core->writingAt];
          if (n < b.size()) {
            b += n;
            n = 0;
          } else {
            n -= b.size();
            ++core->writingAt;
          }
        }
        while (core->writingAt < core->writing.size() &&
               core->writing[core->writingAt].size() == 0) {
          ++core->writingAt;
        }
        if (core->writingAt < core->writing.size()) {
          WriteSome(core);
          return;
        }
      }
      OnFlushed(core, ec);
    });
  }

  // Starts the next flush before running the finished writes' handlers, so
  // whatever they append queues behind it; a handler never finds its own
  // write in the queue again.
  static void OnFlushed(const std::shared_ptr<Core>& core, const error_code& ec) {
    core->flushing = false;
    core->writing.clear();
    if (ec) {
      if (!core->failed) core->failed = ec;
      core->queued.clear();
      while (!core->waiters.empty()) {
        Handler h = std::move(core->waiters.front().handler);
        core->waiters.pop_front();
        Dispatch(core, std::move(h), core->failed, 0);
      }
      return;
    }
    if (!core->queued.empty()) Flush(core);
    while (!core->waiters.empty() && core->waiters.front().end <= core->flushed) {
      Handler h = std::move(core->waiters.front().handler);
      const std::size_t size = core->waiters.front().size;
      core->waiters.pop_front();
      Dispatch(core, std::move(h), error_code(), size);
    }
  }

  static void Dispatch(const std::shared_ptr<Core>& core, Handler h, error_code ec, std::size_t n) {
    auto ex = boost::asio::get_associated_executor(h, core->inner.get_executor());
    boost::asio::dispatch(ex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  }
  // For completions decided inside the initiating call, which must not run
  // the handler there.
  static void Post(const std::shared_ptr<Core>& core, Handler h, error_code ec, std::size_t n) {
    boost::asio::post(core->inner.get_executor(), [core, h = std::move(h), ec, n]() mutable {
      Dispatch(core, std::move(h), ec, n);
    });
  }

  std::shared_ptr<Core> core_;
};

// The close handshake's teardown goes to the transport (found by Beast
// through argument-dependent lookup).
template <class Inner>
void teardown(boost::beast::role_type role, SerialWriteStream<Inner>& stream,
              boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Inner, class TeardownHandler>
void async_teardown(boost::beast::role_type role, SerialWriteStream<Inner>& stream,
                    TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace bellwick::net::internal
