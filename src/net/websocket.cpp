#include "net/websocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <cstring>
#include <limits>

#include "net/internal/beast.h"
#include "net/internal/mask_keys.h"
#include "net/internal/serial_write_stream.h"
#include "rt/loop_pool.h"

namespace bellwick::net {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using internal::beast::error_code;

namespace internal {
namespace {

template <class Stream>
bool StreamIsTLS() {
  return std::is_same_v<Stream, TlsStream>;
}

rt::Error TransportError(std::string_view what, const error_code& ec) {
  return rt::NewError(std::string("websocket: ") + std::string(what) + ": " + ec.message());
}

// Every write of a connection, Beast's own frames included, goes through the
// one queue of its SerialWriteStream.
template <class Stream>
using WsStream = websocket::stream<SerialWriteStream<Stream>>;

// The header of one whole (FIN) data frame without extensions.
size_t FrameHeaderSize(size_t n, bool masked) {
  return 2 + (n < 126 ? 0 : n <= 0xFFFF ? 2 : 8) + (masked ? 4 : 0);
}

// Frame opcodes.
constexpr unsigned char kOpText = 0x1;
constexpr unsigned char kOpBinary = 0x2;
constexpr unsigned char kOpClose = 0x8;

unsigned char Opcode(MessageType type) { return type == MessageType::kText ? kOpText : kOpBinary; }

char* PutFrameHeader(char* p, unsigned char opcode, size_t n, const unsigned char* key) {
  *p++ = static_cast<char>(0x80 | opcode);
  const unsigned char mask = key ? 0x80 : 0;
  if (n < 126) {
    *p++ = static_cast<char>(mask | n);
  } else if (n <= 0xFFFF) {
    *p++ = static_cast<char>(mask | 126);
    *p++ = static_cast<char>(n >> 8);
    *p++ = static_cast<char>(n);
  } else {
    *p++ = static_cast<char>(mask | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      *p++ = static_cast<char>(static_cast<uint64_t>(n) >> shift);
  }
  if (key) {
    std::memcpy(p, key, 4);
    p += 4;
  }
  return p;
}

// True when `text` ends inside a character: its last lead byte announces
// more continuation bytes than follow it. The rest is taken as checked.
bool EndsInsideCharacter(std::string_view text) {
  for (size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    const auto c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    const size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    return len > back;
  }
  return false;
}

// Close code of a text message that is not UTF-8, and the time its close
// frame may take when a read fails the connection for it.
constexpr uint16_t kCloseBadText = 1007;
constexpr std::chrono::seconds kFailCloseTime{10};

// One WebSocket over a transport. Every operation runs on the stream's
// strand (the public calls hop there with co_spawn), so the state below is
// touched by one thread at a time. Writes, pings and the close handshake
// share a write lock; reads are the caller's to serialise.
template <class Stream>
class WebSocketImplT final : public WebSocketImpl,
                             public std::enable_shared_from_this<WebSocketImplT<Stream>> {
 public:
  WebSocketImplT(WsStream<Stream> ws, bool client, std::string subprotocol, std::string remote,
                 std::shared_ptr<void> keepalive)
      : ws_(std::move(ws)),
        client_(client),
        strand_(ws_.get_executor()),
        read_limit_(strand_),
        write_limit_(strand_),
        keepalive_(std::move(keepalive)) {
    subprotocol_ = std::move(subprotocol);
    remote_ = std::move(remote);
    tls_ = StreamIsTLS<Stream>();
    ws_.next_layer().ReleaseIdleCapacity();  // the handshake is over
    ws_.auto_fragment(false);
    ws_.read_message_max(0);
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (!control_cb_) return;
      ControlKind k = kind == websocket::frame_type::ping   ? ControlKind::kPing
                      : kind == websocket::frame_type::pong ? ControlKind::kPong
                                                            : ControlKind::kClose;
      control_cb_(k, std::string_view(payload.data(), payload.size()));
    });
  }

  ~WebSocketImplT() override {
    // Stop the control callback from reaching a dead object.
    ws_.control_callback();
  }

  // Each operation enters the strand, runs there (every wait inside is bound
  // to the strand, so the code between two waits holds it), and goes back to
  // the caller's executor before returning.
  // One frame for the whole read, the strand entered inline: it is what an
  // idle connection holds while it waits. A message is read into its own
  // string, which then becomes the message's data (no copy, and nothing kept
  // between messages). The first read takes at most kFirstRead bytes, so a
  // connection waiting for its next message holds a small buffer rather than
  // a frame's worth. The rest of a longer message follows in steps that grow
  // with what has arrived (ReadStep): the buffer is never made larger than
  // the bytes received plus one step, whatever size the frame header
  // declares, so a peer that announces a large message and sends little of
  // it costs little. A step also takes what already waits in the socket, so
  // a large message that is there in full is read in one go rather than in
  // doubling steps (each a read of its own and a copy of the buffer).
  static constexpr size_t kFirstRead = 512;
  static constexpr size_t kMinReadStep = 4 << 10;
  static constexpr size_t kMaxReadStep = 1 << 20;
  // The most the next read of a message may add to its buffer: as much as
  // has arrived so far, or as the socket holds if that is more, within
  // [kMinReadStep, kMaxReadStep].
  static size_t ReadStep(size_t received, size_t waiting) {
    return std::clamp(std::max(received, waiting), kMinReadStep, kMaxReadStep);
  }
  // Bytes received by the transport and not yet read (over TLS: the records,
  // a little more than what they carry).
  size_t Waiting() {
    error_code ec;
    const size_t n = beast::get_lowest_layer(ws_).socket().available(ec);
    return ec ? 0 : n;
  }

  asio::awaitable<rt::Result<Message>> Read(std::chrono::nanoseconds timeout) override {
    auto self = this->shared_from_this();
    asio::any_io_executor home = co_await asio::this_coro::executor;
    if (!InStrand()) co_await asio::dispatch(asio::bind_executor(strand_, asio::use_awaitable));
    Message out;
    rt::Error err;
    if (cut_ && !ws_.is_open()) {
      err = ErrWebSocketClosed;
    } else {
      Arm(read_limit_, DeadlineIn(timeout));
      auto buf = asio::dynamic_buffer(out.data);
      error_code ec;
      co_await ws_.async_read_some(buf, kFirstRead, OnStrand(ec));
      while (!ec && !ws_.is_message_done()) {
        co_await ws_.async_read_some(buf, ReadStep(out.data.size(), Waiting()), OnStrand(ec));
      }
      Disarm(read_limit_);
      if (ec) {
        err = MapError("read", ec, read_limit_.fired);
      } else if (ws_.got_text() && EndsInsideCharacter(out.data)) {
        // Beast checks the bytes of a text message as they come, but that
        // the message ends on a whole character only when its last frame
        // carries bytes: after an empty last frame the cut character would
        // pass (and Beast's checker would go on inside it with the next
        // message). The connection fails as for any text that is not UTF-8.
        co_await DoClose(kCloseBadText, "", kFailCloseTime, /*awaitAnswer=*/false);
        err = rt::WithCause("websocket: read: text message is not UTF-8", ErrWebSocketClosed);
      } else {
        out.type = ws_.got_text() ? MessageType::kText : MessageType::kBinary;
      }
    }
    if (home != strand_) co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
    if (err) co_return err;
    co_return std::move(out);
  }

  asio::awaitable<rt::Error> Write(MessageType type, std::string_view data,
                                   std::chrono::nanoseconds timeout) override {
    return Send(Frames{.batch = {}, .one = {type, data}, .single = true}, timeout);
  }

  asio::awaitable<rt::Error> WriteBatch(std::span<const OutgoingMessage> messages,
                                        std::chrono::nanoseconds timeout) override {
    return Send(Frames{.batch = messages, .one = {}, .single = false}, timeout);
  }

  asio::awaitable<rt::Error> Ping(std::string_view payload,
                                  std::chrono::nanoseconds timeout) override {
    auto self = this->shared_from_this();
    auto home = co_await Enter();
    rt::Error err = co_await DoPing(payload, timeout);
    co_await Leave(home);
    co_return err;
  }

  asio::awaitable<rt::Error> Close(uint16_t code, std::string_view reason,
                                   std::chrono::nanoseconds timeout, bool awaitAnswer) override {
    auto self = this->shared_from_this();
    auto home = co_await Enter();
    rt::Error err = co_await DoClose(code, reason, timeout, awaitAnswer);
    co_await Leave(home);
    co_return err;
  }

  void Abort() override {
    auto self = this->shared_from_this();
    asio::dispatch(strand_, [self] { self->CutTransport(); });
  }

  void SetReadLimit(uint64_t bytes) override {
    auto self = this->shared_from_this();
    asio::dispatch(strand_, [self, bytes] { self->ws_.read_message_max(bytes); });
  }

  void SetWriteProgress(bool on) override {
    auto self = this->shared_from_this();
    asio::dispatch(strand_, [self, on] { self->write_progress_ = on; });
  }

  void SetUnsentLimit(size_t bytes) override {
    if (bytes == 0) return;
    auto self = this->shared_from_this();
    asio::dispatch(strand_, [self, bytes] {
      auto& sock = beast::get_lowest_layer(self->ws_).socket();
      if (!sock.is_open()) return;
      const int v = static_cast<int>(std::min<size_t>(bytes, std::numeric_limits<int>::max()));
      ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &v, sizeof v);
    });
  }

  void SetControlCallback(std::function<void(ControlKind, std::string_view)> cb) override {
    auto self = this->shared_from_this();
    asio::dispatch(strand_,
                   [self, cb = std::move(cb)]() mutable { self->control_cb_ = std::move(cb); });
  }

 private:
  // True on the thread that runs the strand (or the loop) now: entering it
  // would run inline anyway.
  bool InStrand() const {
    if (const auto* io = strand_.target<asio::io_context::executor_type>())
      return io->running_in_this_thread();
    if (const auto* st = strand_.target<asio::strand<asio::any_io_executor>>())
      return st->running_in_this_thread();
    return false;
  }
  asio::awaitable<asio::any_io_executor> Enter() {
    auto home = co_await asio::this_coro::executor;
    if (!InStrand()) co_await asio::dispatch(asio::bind_executor(strand_, asio::use_awaitable));
    co_return home;
  }
  asio::awaitable<void> Leave(const asio::any_io_executor& home) {
    if (home != strand_) co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
  }
  // A completion token that resumes the coroutine inside the strand.
  auto OnStrand(error_code& ec) {
    return asio::bind_executor(strand_, asio::redirect_error(asio::use_awaitable, ec));
  }

  void CutTransport() {
    if (cut_) return;
    cut_ = true;
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  // A time limit on the current read or write: when it passes, the transport
  // is cut and `fired` set. Each limit has one timer that is re-armed only
  // when an operation's deadline is earlier than the time it already waits
  // for; when it fires it cuts the transport if the current operation's
  // deadline has passed, waits for that deadline if one is still ahead, and
  // does nothing when no operation is under a limit. A connection that reads
  // or writes many messages so touches its timers about once per time limit,
  // not twice per message.
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Limit {
    explicit Limit(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    TimePoint deadline = TimePoint::max();  // the current operation's; max: none
    TimePoint waiting = TimePoint::max();   // what the timer waits for; max: no wait
    bool fired = false;
    // Progress mode (a write limit with SetWriteProgress): a deadline that
    // passes while the transport took bytes since `mark` moves on by `window`.
    std::chrono::nanoseconds window{0};
    uint64_t mark = 0;
  };

  void Arm(Limit& l, TimePoint deadline) {
    l.fired = false;
    l.deadline = deadline;
    l.window = std::chrono::nanoseconds(0);
    if (deadline == TimePoint::max() || l.waiting <= deadline) return;
    Wait(l, deadline);
  }
  // A data write's limit: `timeout` for the whole write, or, with write
  // progress on, for each stretch in which the transport takes nothing.
  void ArmWrite(std::chrono::nanoseconds timeout, TimePoint deadline) {
    Arm(write_limit_, deadline);
    if (write_progress_ && deadline != TimePoint::max()) {
      write_limit_.window = timeout;
      write_limit_.mark = ws_.next_layer().Flushed();
    }
  }

  // A pending (later) wait is cancelled by expires_at; its handler then sees
  // operation_aborted and leaves the limit alone. The handler holds the
  // connection weakly, so a waiting timer does not keep it alive.
  void Wait(Limit& l, TimePoint at) {
    l.waiting = at;
    l.timer.expires_at(at);
    std::weak_ptr<WebSocketImplT> weak = this->shared_from_this();
    l.timer.async_wait([weak, &l](const error_code& ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self) return;
      l.waiting = TimePoint::max();
      if (l.deadline == TimePoint::max()) return;
      const TimePoint now = std::chrono::steady_clock::now();
      if (now >= l.deadline && l.window > std::chrono::nanoseconds::zero()) {
        const uint64_t taken = self->ws_.next_layer().Flushed();
        if (taken != l.mark) {  // the peer is reading: the write goes on
          l.mark = taken;
          l.deadline = now + std::chrono::duration_cast<TimePoint::duration>(l.window);
        }
      }
      if (now >= l.deadline) {
        l.fired = true;
        self->CutTransport();
        return;
      }
      self->Wait(l, l.deadline);
    });
  }

  static void Disarm(Limit& l) { l.deadline = TimePoint::max(); }

  rt::Error MapError(std::string_view what, const error_code& ec, bool timed_out) {
    if (timed_out) return ErrTimeout;
    // Once the peer's close frame has arrived the connection ended with it,
    // whatever became of the transport after it: a peer that closes without
    // waiting for the answer makes the answer meet a reset.
    if (ec == websocket::error::closed || ws_.reason().code != websocket::close_code::none) {
      const websocket::close_reason& r = ws_.reason();
      SetPeerClose(CloseStatus{static_cast<uint16_t>(r.code),
                               std::string(r.reason.data(), r.reason.size())});
      return ErrWebSocketClosed;
    }
    if (ec == websocket::error::message_too_big) return ErrReadLimit;
    if (cut_ && ec == asio::error::operation_aborted) return ErrWebSocketClosed;
    return rt::WithCause(std::string("websocket: ") + std::string(what) + ": " + ec.message(),
                         ErrWebSocketClosed);
  }

  // The write lock: taken within `deadline` (ErrTimeout otherwise). Each
  // waiting call links a node on its own frame into lock_head_ (first in,
  // first woken), so the queue costs a connection nothing while nobody waits.
  struct LockWaiter {
    asio::steady_timer* wake = nullptr;
    LockWaiter* prev = nullptr;
    LockWaiter* next = nullptr;
  };

  void LinkWaiter(LockWaiter* w) {
    w->prev = lock_tail_;
    w->next = nullptr;
    (lock_tail_ ? lock_tail_->next : lock_head_) = w;
    lock_tail_ = w;
  }
  void UnlinkWaiter(LockWaiter* w) {
    (w->prev ? w->prev->next : lock_head_) = w->next;
    (w->next ? w->next->prev : lock_tail_) = w->prev;
    w->prev = w->next = nullptr;
  }
  bool Linked(const LockWaiter* w) const { return w->prev != nullptr || lock_head_ == w; }

  asio::awaitable<rt::Error> Lock(std::chrono::steady_clock::time_point deadline) {
    while (writing_) {
      asio::steady_timer wake(strand_);
      wake.expires_at(deadline);
      LockWaiter node;
      node.wake = &wake;
      LinkWaiter(&node);
      error_code ec;
      co_await wake.async_wait(OnStrand(ec));
      if (ec != asio::error::operation_aborted) {
        // Our time is up. If Unlock picked us meanwhile, pass its wake on.
        if (Linked(&node)) {
          UnlinkWaiter(&node);
        } else {
          WakeNext();
        }
        co_return ErrTimeout;
      }
    }
    writing_ = true;
    co_return rt::Error();
  }

  void WakeNext() {
    if (writing_ || lock_head_ == nullptr) return;
    LockWaiter* next = lock_head_;
    UnlinkWaiter(next);
    next->wake->cancel();
  }

  void Unlock() {
    writing_ = false;
    WakeNext();
  }

  // What one write puts on the wire: a batch, or a single message kept here
  // (a coroutine's parameters live in its frame, so the one message needs no
  // frame of its own).
  struct Frames {
    std::span<const OutgoingMessage> batch;
    OutgoingMessage one;
    bool single = false;
    std::span<const OutgoingMessage> get() const {
      return single ? std::span<const OutgoingMessage>(&one, 1) : batch;
    }
  };

  // The frames are encoded here and appended to the write queue by one call,
  // so no frame Beast writes meanwhile (a pong, the close answer) can come
  // between them; the write lock keeps our own Beast writes out. A single
  // message is written at once when the socket has room (no round through
  // the event loop); what it did not take is queued right away, before
  // anything else can be appended. A batch goes through the queue: while it
  // is under way its writer gathers the next one, which a write that
  // returned at once would leave smaller. The common case (on the strand
  // already, the lock free, the socket with room) runs in this one frame
  // without waiting.
  asio::awaitable<rt::Error> Send(Frames frames, std::chrono::nanoseconds timeout) {
    auto self = this->shared_from_this();
    const asio::any_io_executor home = co_await asio::this_coro::executor;
    if (!InStrand()) co_await asio::dispatch(asio::bind_executor(strand_, asio::use_awaitable));
    const std::span<const OutgoingMessage> messages = frames.get();
    rt::Error err;
    if (!messages.empty()) {
      const auto deadline = DeadlineIn(timeout);
      if (writing_) {
        err = co_await Lock(deadline);
      } else {
        writing_ = true;
      }
      if (!err && (cut_ || !ws_.is_open())) {
        // No data frame after the close handshake started, either side.
        Unlock();
        err = ErrWebSocketClosed;
      } else if (!err) {
        EncodeBatch(messages);
        const size_t taken = frames.single ? ws_.next_layer().TryWriteNow(batch_parts_) : 0;
        error_code ec;
        if (DropWritten(batch_parts_, taken)) {
          ArmWrite(timeout, deadline);
          co_await ws_.next_layer().async_write_some(batch_parts_, OnStrand(ec));
          Disarm(write_limit_);
        }
        batch_parts_.clear();
        if (batch_buf_.capacity() > (1u << 20)) std::string().swap(batch_buf_);
        Unlock();
        // The limit may have fired after the socket took the last byte but
        // before this frame resumed: the transport is cut then, so the write
        // is a timed-out one, whatever its own completion said.
        if (ec || write_limit_.fired) {
          err = MapError("write", ec, write_limit_.fired);
          // Part of a frame may be on the wire: the connection cannot go on.
          CutTransport();
        }
      }
    }
    if (home != strand_) co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
    co_return err;
  }

  // Drops the first `n` bytes of `parts`; false when nothing is left.
  static bool DropWritten(std::vector<asio::const_buffer>& parts, size_t n) {
    size_t whole = 0;
    while (whole < parts.size() && n >= parts[whole].size()) n -= parts[whole++].size();
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(whole));
    if (!parts.empty()) parts.front() += n;
    return !parts.empty();
  }

  // Frames into batch_buf_ (headers, masked payloads on the client side,
  // small payloads of a server-side batch) and batch_parts_, the buffers to
  // write; a large payload on the server side, or the one payload of a
  // single server-side message, is referenced, not copied (so a connection
  // that writes one message at a time keeps no copy of it either).
  static constexpr size_t kCopyBelow = 16 << 10;
  void EncodeBatch(std::span<const OutgoingMessage> messages) {
    const size_t copyBelow = messages.size() == 1 ? 0 : kCopyBelow;
    size_t own = 0;
    for (const OutgoingMessage& m : messages) {
      own += FrameHeaderSize(m.data.size(), client_);
      if (client_ || m.data.size() < copyBelow) own += m.data.size();
    }
    batch_buf_.resize(own);  // no reallocation below: the parts point into it
    mask_keys_.resize(client_ ? 4 * messages.size() : 0);
    internal::FillMaskKeys(mask_keys_.data(), mask_keys_.size());
    batch_parts_.clear();
    char* p = batch_buf_.data();
    char* run = p;  // own bytes not yet in batch_parts_
    for (size_t i = 0; i < messages.size(); ++i) {
      std::string_view data = messages[i].data;
      const unsigned char* key = client_ ? &mask_keys_[4 * i] : nullptr;
      p = PutFrameHeader(p, Opcode(messages[i].type), data.size(), key);
      if (data.empty()) continue;
      if (client_) {
        internal::MaskInto(p, data, key);
        p += data.size();
      } else if (data.size() < copyBelow) {
        std::memcpy(p, data.data(), data.size());
        p += data.size();
      } else {
        batch_parts_.emplace_back(run, static_cast<size_t>(p - run));
        batch_parts_.emplace_back(data.data(), data.size());
        run = p;
      }
    }
    if (p > run) batch_parts_.emplace_back(run, static_cast<size_t>(p - run));
  }

  asio::awaitable<rt::Error> DoPing(std::string_view payload, std::chrono::nanoseconds timeout) {
    auto deadline = DeadlineIn(timeout);
    if (rt::Error err = co_await Lock(deadline)) co_return err;
    if (cut_) {
      Unlock();
      co_return ErrWebSocketClosed;
    }
    Arm(write_limit_, deadline);
    websocket::ping_data data;
    data.assign(payload.substr(0, data.max_size()).data(),
                std::min(payload.size(), data.max_size()));
    error_code ec;
    co_await ws_.async_ping(data, OnStrand(ec));
    Disarm(write_limit_);
    Unlock();
    if (ec || write_limit_.fired) co_return MapError("ping", ec, write_limit_.fired);
    co_return rt::Error();
  }

  // The close frame, then the transport is cut. With `awaitAnswer` this is
  // Beast's close handshake: the peer's close frame is waited for within the
  // time limit. Without, the frame alone is written as one whole frame
  // through the write queue (after whatever is queued before it) and the
  // transport is cut as soon as the socket took it.
  asio::awaitable<rt::Error> DoClose(uint16_t code, std::string_view reason,
                                     std::chrono::nanoseconds timeout, bool awaitAnswer) {
    auto deadline = DeadlineIn(timeout);
    if (rt::Error err = co_await Lock(deadline)) {
      CutTransport();
      co_return err;
    }
    if (cut_ || !ws_.is_open()) {
      Unlock();
      CutTransport();
      co_return rt::Error();
    }
    Arm(write_limit_, deadline);
    error_code ec;
    if (awaitAnswer) {
      websocket::close_reason cr(static_cast<websocket::close_code>(code));
      cr.reason.assign(reason.substr(0, cr.reason.max_size()).data(),
                       std::min(reason.size(), cr.reason.max_size()));
      co_await ws_.async_close(cr, OnStrand(ec));
      // The peer's close answer ends the handshake as planned.
      if (ec == websocket::error::closed || ec == asio::error::operation_aborted) ec = {};
    } else {
      EncodeClose(code, reason);
      co_await ws_.next_layer().async_write_some(asio::buffer(batch_buf_), OnStrand(ec));
    }
    Disarm(write_limit_);
    Unlock();
    CutTransport();
    if (write_limit_.fired) co_return ErrTimeout;
    if (ec) co_return TransportError("close", ec);
    co_return rt::Error();
  }

  // A close frame into batch_buf_: the code (big-endian) and as much of the
  // reason as a control frame holds, masked on the client side.
  void EncodeClose(uint16_t code, std::string_view reason) {
    constexpr size_t kMaxReason = 123;  // a control frame carries at most 125 bytes
    reason = reason.substr(0, kMaxReason);
    char payload[2 + kMaxReason];
    payload[0] = static_cast<char>(code >> 8);
    payload[1] = static_cast<char>(code & 0xff);
    std::memcpy(payload + 2, reason.data(), reason.size());
    const std::string_view body(payload, 2 + reason.size());
    unsigned char key[4];
    if (client_) internal::FillMaskKeys(key, sizeof key);
    batch_buf_.resize(FrameHeaderSize(body.size(), client_) + body.size());
    char* p = PutFrameHeader(batch_buf_.data(), kOpClose, body.size(), client_ ? key : nullptr);
    if (client_) {
      internal::MaskInto(p, body, key);
    } else {
      std::memcpy(p, body.data(), body.size());
    }
  }

  WsStream<Stream> ws_;
  bool client_;
  asio::any_io_executor strand_;
  Limit read_limit_;
  Limit write_limit_;
  bool writing_ = false;
  bool cut_ = false;
  bool write_progress_ = false;      // see SetWriteProgress
  LockWaiter* lock_head_ = nullptr;  // calls waiting for the write lock, oldest first
  LockWaiter* lock_tail_ = nullptr;
  std::function<void(ControlKind, std::string_view)> control_cb_;
  std::shared_ptr<void> keepalive_;
  std::string batch_buf_;
  std::vector<asio::const_buffer> batch_parts_;
  std::vector<unsigned char> mask_keys_;
};

// Splits a comma-separated header value list into trimmed tokens.
void SplitTokens(std::string_view v, std::vector<std::string_view>& out) {
  while (!v.empty()) {
    size_t comma = v.find(',');
    std::string_view tok = TrimOWS(v.substr(0, comma));
    if (!tok.empty()) out.push_back(tok);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
}

bool HeaderHasToken(const Request& req, std::string_view name, std::string_view token) {
  std::vector<std::string_view> toks;
  for (std::string_view v : req.HeaderValues(name)) SplitTokens(v, toks);
  for (std::string_view t : toks) {
    if (EqualFold(t, token)) return true;
  }
  return false;
}

}  // namespace

template <class Stream>
asio::awaitable<rt::Error> AcceptOn(Stream stream, const BeastRequest& req,
                                    const std::string& subprotocol, const HeaderList& headers,
                                    std::chrono::nanoseconds timeout, std::string remote,
                                    std::shared_ptr<void> keepalive,
                                    std::shared_ptr<WebSocketImpl>* out) {
  WsStream<Stream> ws(std::move(stream));
  websocket::stream_base::timeout opt{};
  opt.handshake_timeout =
      timeout == kNoTimeout
          ? websocket::stream_base::none()
          : std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  opt.idle_timeout = websocket::stream_base::none();
  opt.keep_alive_pings = false;
  ws.set_option(opt);
  ws.set_option(websocket::stream_base::decorator([&](websocket::response_type& res) {
    res.erase(bhttp::field::server);
    if (!subprotocol.empty()) res.set(bhttp::field::sec_websocket_protocol, subprotocol);
    for (const auto& [k, v] : headers) res.insert(k, v);
  }));
  error_code ec;
  co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    co_return TransportError("accept", ec);
  }
  auto impl = std::make_shared<WebSocketImplT<Stream>>(std::move(ws), /*client=*/false, subprotocol,
                                                       std::move(remote), std::move(keepalive));
  *out = std::move(impl);
  co_return rt::Error();
}

template asio::awaitable<rt::Error> AcceptOn<TcpStream>(TcpStream, const BeastRequest&,
                                                        const std::string&, const HeaderList&,
                                                        std::chrono::nanoseconds, std::string,
                                                        std::shared_ptr<void>,
                                                        std::shared_ptr<WebSocketImpl>*);
template asio::awaitable<rt::Error> AcceptOn<TlsStream>(TlsStream, const BeastRequest&,
                                                        const std::string&, const HeaderList&,
                                                        std::chrono::nanoseconds, std::string,
                                                        std::shared_ptr<void>,
                                                        std::shared_ptr<WebSocketImpl>*);

}  // namespace internal

// ---- WebSocket ----

WebSocket::WebSocket(std::shared_ptr<internal::WebSocketImpl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
  if (impl_) impl_->Abort();
}

asio::awaitable<rt::Result<Message>> WebSocket::ReadMessage(std::chrono::nanoseconds timeout) {
  return impl_->Read(timeout);
}

asio::awaitable<rt::Error> WebSocket::WriteBinary(std::string_view data,
                                                  std::chrono::nanoseconds timeout) {
  return impl_->Write(MessageType::kBinary, data, timeout);
}

asio::awaitable<rt::Error> WebSocket::WriteText(std::string_view data,
                                                std::chrono::nanoseconds timeout) {
  return impl_->Write(MessageType::kText, data, timeout);
}

asio::awaitable<rt::Error> WebSocket::WriteMessage(MessageType type, std::string_view data,
                                                   std::chrono::nanoseconds timeout) {
  return impl_->Write(type, data, timeout);
}

asio::awaitable<rt::Error> WebSocket::WriteMessages(std::span<const OutgoingMessage> messages,
                                                    std::chrono::nanoseconds timeout) {
  return impl_->WriteBatch(messages, timeout);
}

asio::awaitable<rt::Error> WebSocket::Ping(std::string_view payload,
                                           std::chrono::nanoseconds timeout) {
  return impl_->Ping(payload, timeout);
}

asio::awaitable<rt::Error> WebSocket::Close(uint16_t code, std::string_view reason,
                                            std::chrono::nanoseconds timeout) {
  return impl_->Close(code, reason, timeout, /*awaitAnswer=*/true);
}

asio::awaitable<rt::Error> WebSocket::CloseNow(uint16_t code, std::string_view reason,
                                               std::chrono::nanoseconds timeout) {
  return impl_->Close(code, reason, timeout, /*awaitAnswer=*/false);
}

void WebSocket::Abort() { impl_->Abort(); }
void WebSocket::SetReadLimit(uint64_t bytes) { impl_->SetReadLimit(bytes); }
void WebSocket::SetWriteProgress(bool on) { impl_->SetWriteProgress(on); }
void WebSocket::SetUnsentLimit(size_t bytes) { impl_->SetUnsentLimit(bytes); }
void WebSocket::SetControlCallback(std::function<void(ControlKind, std::string_view)> cb) {
  impl_->SetControlCallback(std::move(cb));
}
const std::string& WebSocket::Subprotocol() const { return impl_->Subprotocol(); }
std::optional<CloseStatus> WebSocket::PeerCloseStatus() const { return impl_->PeerCloseStatus(); }
const std::string& WebSocket::RemoteAddr() const { return impl_->RemoteAddr(); }
bool WebSocket::IsTLS() const { return impl_->IsTLS(); }

// ---- Server side ----

bool IsWebSocketUpgrade(const Request& req) {
  return req.Method() == "GET" && internal::HeaderHasToken(req, "Connection", "upgrade") &&
         internal::HeaderHasToken(req, "Upgrade", "websocket");
}

namespace {

rt::Error Refuse(ResponseWriter& w, int status, std::string_view text) {
  WriteText(w, status, text);
  return rt::NewError(std::string(text));
}

// A valid Sec-WebSocket-Key is the Base64 form of 16 bytes: 24 characters
// ending in "==".
bool ValidKey(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (size_t i = 0; i < 22; ++i) {
    char c = key[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

asio::awaitable<rt::Result<WebSocketPtr>> Upgrade(Request& req, ResponseWriter& w,
                                                  const UpgradeOptions& options) {
  if (w.HeaderSent() || w.Hijacked()) {
    co_return rt::NewError("websocket: response already started");
  }
  if (!internal::HeaderHasToken(req, "Connection", "upgrade")) {
    co_return Refuse(w, 400,
                     "websocket: the client is not using the websocket protocol: 'upgrade' token "
                     "not found in 'Connection' header");
  }
  if (!internal::HeaderHasToken(req, "Upgrade", "websocket")) {
    co_return Refuse(w, 400,
                     "websocket: the client is not using the websocket protocol: 'websocket' "
                     "token not found in 'Upgrade' header");
  }
  if (req.Method() != "GET") {
    co_return Refuse(w, 405,
                     "websocket: the client is not using the websocket protocol: request "
                     "method is not GET");
  }
  if (!internal::HeaderHasToken(req, "Sec-WebSocket-Version", "13")) {
    w.Header().Set("Sec-WebSocket-Version", "13");
    co_return Refuse(w, 426,
                     "websocket: unsupported version: 13 not found in "
                     "'Sec-Websocket-Version' header");
  }
  if (!ValidKey(req.Header("Sec-WebSocket-Key"))) {
    co_return Refuse(w, 400,
                     "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header "
                     "must be Base64 encoded value of 16-byte in length");
  }
  if (options.check_origin && !options.check_origin(req)) {
    co_return Refuse(w, 403, "websocket: request origin not allowed");
  }
  std::string chosen;
  {
    std::vector<std::string_view> offered;
    for (std::string_view v : req.HeaderValues("Sec-WebSocket-Protocol")) {
      internal::SplitTokens(v, offered);
    }
    for (std::string_view client : offered) {
      for (const std::string& mine : options.subprotocols) {
        if (client == mine) {
          chosen = mine;
          break;
        }
      }
      if (!chosen.empty()) break;
    }
  }
  internal::ConnAccess* conn = req.Conn();
  if (conn == nullptr) {
    co_return Refuse(w, 500, "websocket: the request has no connection to take over");
  }
  std::shared_ptr<internal::WebSocketImpl> impl;
  rt::Error err = co_await conn->AcceptWebSocket(chosen, options.response_headers,
                                                 options.handshake_timeout, &impl);
  if (err) co_return err;
  co_return std::make_shared<WebSocket>(std::move(impl));
}

// ---- Client side ----

namespace {

struct DialTarget {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string target;
};

rt::Result<DialTarget> ParseDialURL(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return rt::NewError("websocket: malformed URL " + url);
  DialTarget t;
  std::string scheme(parsed->scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "ws" || scheme == "http") {
    t.tls = false;
  } else if (scheme == "wss" || scheme == "https") {
    t.tls = true;
  } else {
    return rt::NewError("websocket: unsupported URL scheme " + scheme);
  }
  t.host = std::string(parsed->encoded_host_address());
  if (!t.host.empty() && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty()) return rt::NewError("websocket: URL has no host: " + url);
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(parsed->encoded_host_and_port());
  std::string path(parsed->encoded_path());
  if (path.empty()) path = "/";
  t.target = path;
  if (parsed->has_query()) t.target += "?" + std::string(parsed->encoded_query());
  return t;
}

// SO_KEEPALIVE with the first probe after `idle` and then every `interval`
// (`idle` again when zero). Failures leave the socket as it was.
void SetKeepAlive(asio::ip::tcp::socket& s, std::chrono::seconds idle,
                  std::chrono::seconds interval) {
  error_code ec;
  s.set_option(asio::socket_base::keep_alive(true), ec);
  if (ec) return;
  const int idle_s = static_cast<int>(idle.count());
  const int interval_s = static_cast<int>(interval.count() > 0 ? interval.count() : idle.count());
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
}

auto Bound(const asio::any_io_executor& sx, error_code& ec) {
  return asio::bind_executor(sx, asio::redirect_error(asio::use_awaitable, ec));
}

template <class Stream>
asio::awaitable<rt::Error> Handshake(internal::WsStream<Stream>& ws,
                                     const asio::any_io_executor& sx, const DialTarget& t,
                                     const DialOptions& opt,
                                     std::chrono::steady_clock::time_point deadline,
                                     std::string* subprotocol) {
  websocket::stream_base::timeout to{};
  to.handshake_timeout =
      deadline == std::chrono::steady_clock::time_point::max()
          ? websocket::stream_base::none()
          : std::max<std::chrono::steady_clock::duration>(
                deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(1));
  to.idle_timeout = websocket::stream_base::none();
  to.keep_alive_pings = false;
  ws.set_option(to);
  std::string protocols;
  for (const std::string& p : opt.subprotocols) {
    if (!protocols.empty()) protocols += ", ";
    protocols += p;
  }
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    req.erase(internal::bhttp::field::user_agent);
    if (!protocols.empty()) req.set(internal::bhttp::field::sec_websocket_protocol, protocols);
    for (const auto& [k, v] : opt.headers) req.set(k, v);
  }));
  websocket::response_type res;
  error_code ec;
  co_await ws.async_handshake(res, t.host_header, t.target, Bound(sx, ec));
  if (opt.response_status) *opt.response_status = res.result_int();
  if (ec == websocket::error::upgrade_declined) {
    co_return rt::WithCause(
        "websocket: bad handshake (HTTP " + std::to_string(res.result_int()) + ")",
        ErrBadHandshake);
  }
  if (ec) co_return internal::TransportError("handshake", ec);
  std::string chosen(res[internal::bhttp::field::sec_websocket_protocol]);
  if (!chosen.empty()) {
    bool ours = false;
    for (const std::string& p : opt.subprotocols) ours = ours || p == chosen;
    if (!ours) co_return rt::NewError("websocket: server chose a subprotocol that was not offered");
  }
  *subprotocol = std::move(chosen);
  co_return rt::Error();
}

// The end of DialOptions::ctx, brought to the dial's strand: `cancel` stops
// the step under way (it refers to objects of the dial's frame and is set
// only while that step waits), `ended` tells the next step not to start.
// Both are touched only on the strand. The handshakes are steps of several
// operations each (a write, then reads): they are stopped by closing the
// socket, since a cancel that came between two of their operations would
// stop nothing and leave the next one waiting.
struct DialCancel {
  std::function<void()> cancel;
  bool ended = false;
};

// Runs inside the new connection's strand `ex`; every wait is bound to it.
asio::awaitable<rt::Error> DialOnStrand(const DialOptions& opt, const DialTarget& t,
                                        const asio::any_io_executor& ex,
                                        std::shared_ptr<internal::WebSocketImpl>* out) {
  auto deadline = internal::DeadlineIn(opt.timeout);
  auto dc = std::make_shared<DialCancel>();
  std::optional<rt::Context::Registration> ended;  // only OnDone makes one
  if (opt.ctx) {
    ended.emplace(opt.ctx->OnDone([dc, ex] {
      asio::post(ex, [dc] {
        dc->ended = true;
        if (dc->cancel) dc->cancel();
      });
    }));
  }
  // Arms `cancel` for the step about to wait; the context's error instead
  // when it has ended already.
  auto step = [&](std::function<void()> cancel) -> rt::Error {
    if (dc->ended) return opt.ctx->Err();
    dc->cancel = std::move(cancel);
    return rt::Error();
  };
  auto stepDone = [&]() -> rt::Error {
    dc->cancel = nullptr;
    return dc->ended ? opt.ctx->Err() : rt::Error();
  };
  // Resolve, bounded by the deadline.
  asio::ip::tcp::resolver resolver(ex);
  asio::steady_timer guard(ex);
  bool resolve_timed_out = false;
  if (deadline != std::chrono::steady_clock::time_point::max()) {
    guard.expires_at(deadline);
    guard.async_wait([&](const error_code& ec) {
      if (ec) return;
      resolve_timed_out = true;
      resolver.cancel();
    });
  }
  error_code ec;
  if (rt::Error e = step([&] { resolver.cancel(); })) co_return e;
  auto results = co_await resolver.async_resolve(t.host, t.port, Bound(ex, ec));
  guard.cancel();
  if (rt::Error e = stepDone()) co_return e;
  if (resolve_timed_out) co_return ErrTimeout;
  if (ec) co_return rt::NewError("websocket: resolve " + t.host + ": " + ec.message());

  internal::TcpStream tcp(ex);
  if (deadline != std::chrono::steady_clock::time_point::max()) tcp.expires_at(deadline);
  if (rt::Error e = step([&] { tcp.cancel(); })) co_return e;
  if (opt.local_address.empty()) {
    co_await tcp.async_connect(results, Bound(ex, ec));
  } else if (results.empty()) {
    ec = asio::error::host_not_found;
  } else {
    const asio::ip::tcp::endpoint to = results.begin()->endpoint();
    const asio::ip::address from = asio::ip::make_address(opt.local_address, ec);
    if (!ec) tcp.socket().open(to.protocol(), ec);
    if (!ec) tcp.socket().bind(asio::ip::tcp::endpoint(from, 0), ec);
    if (!ec) co_await tcp.async_connect(to, Bound(ex, ec));
  }
  if (rt::Error e = stepDone()) co_return e;
  if (ec == internal::beast::error::timeout) co_return ErrTimeout;
  if (ec) co_return rt::NewError("websocket: dial " + t.host + ":" + t.port + ": " + ec.message());
  tcp.socket().set_option(asio::ip::tcp::no_delay(true), ec);
  if (opt.keepalive_idle.count() > 0)
    SetKeepAlive(tcp.socket(), opt.keepalive_idle, opt.keepalive_interval);
  std::string remote = t.host + ":" + t.port;
  std::string subprotocol;

  if (!t.tls) {
    tcp.expires_never();
    internal::WsStream<internal::TcpStream> ws(std::move(tcp));
    if (rt::Error e = step([&] { internal::beast::get_lowest_layer(ws).close(); })) co_return e;
    rt::Error err = co_await Handshake(ws, ex, t, opt, deadline, &subprotocol);
    if (rt::Error e = stepDone()) co_return e;
    if (err) co_return err;
    *out = std::make_shared<internal::WebSocketImplT<internal::TcpStream>>(
        std::move(ws), /*client=*/true, std::move(subprotocol), std::move(remote), nullptr);
    co_return rt::Error();
  }

  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  try {
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    if (!opt.ca_pem.empty()) {
      ctx->add_certificate_authority(asio::buffer(opt.ca_pem));
    } else if (!opt.ca_file.empty()) {
      ctx->load_verify_file(opt.ca_file);
    } else {
      ctx->set_default_verify_paths();
    }
    ctx->set_verify_mode(opt.insecure_skip_verify ? asio::ssl::verify_none
                                                  : asio::ssl::verify_peer);
  } catch (const boost::system::system_error& e) {
    co_return rt::NewError(std::string("websocket: TLS settings: ") + e.what());
  }
  internal::TlsStream tls(std::move(tcp), *ctx);
  if (!opt.insecure_skip_verify) tls.set_verify_callback(asio::ssl::host_name_verification(t.host));
  if (!SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str())) {
    co_return rt::NewError("websocket: TLS server name could not be set");
  }
  if (rt::Error e = step([&] { internal::beast::get_lowest_layer(tls).close(); })) co_return e;
  co_await tls.async_handshake(asio::ssl::stream_base::client, Bound(ex, ec));
  if (rt::Error e = stepDone()) co_return e;
  if (ec == internal::beast::error::timeout) co_return ErrTimeout;
  if (ec) co_return internal::TransportError("TLS handshake", ec);
  internal::beast::get_lowest_layer(tls).expires_never();
  internal::WsStream<internal::TlsStream> ws(std::move(tls));
  if (rt::Error e = step([&] { internal::beast::get_lowest_layer(ws).close(); })) co_return e;
  rt::Error err = co_await Handshake(ws, ex, t, opt, deadline, &subprotocol);
  if (rt::Error e = stepDone()) co_return e;
  if (err) co_return err;
  *out = std::make_shared<internal::WebSocketImplT<internal::TlsStream>>(
      std::move(ws), /*client=*/true, std::move(subprotocol), std::move(remote), ctx);
  co_return rt::Error();
}

}  // namespace

asio::awaitable<rt::Result<WebSocketPtr>> Dial(DialOptions options) {
  if (options.response_status) *options.response_status = 0;
  rt::Result<DialTarget> target = ParseDialURL(options.url);
  if (!target) co_return target.error();
  asio::any_io_executor home = co_await asio::this_coro::executor;
  // Dialled from an event loop (one thread), the connection stays on that
  // loop, as an accepted connection does; elsewhere it gets a strand.
  const auto* loop = home.target<asio::io_context::executor_type>();
  asio::any_io_executor strand = loop && &loop->context() == rt::LoopPool::Current()
                                     ? home
                                     : asio::any_io_executor(asio::make_strand(home));
  std::shared_ptr<internal::WebSocketImpl> impl;
  co_await asio::dispatch(asio::bind_executor(strand, asio::use_awaitable));
  rt::Error err = co_await DialOnStrand(options, *target, strand, &impl);
  co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
  if (err) co_return err;
  co_return std::make_shared<WebSocket>(std::move(impl));
}

}  // namespace bellwick::net
