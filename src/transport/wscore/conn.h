// The outbound half and the liveness machinery of one browser connection:
// two bounded lanes (data and control, each limited in frames and in bytes),
// one writer task that puts frames on the socket, an application heartbeat
// that closes a silent connection, and the connection's done signal with its
// one-time close.
//
//   wscore::Config cfg{.WriteTimeout = 10s, .QueueBytes = 24 << 20, .Remote = addr,
//                      .OnClose = [b] { b->releaseSubscriptions(); }};
//   std::shared_ptr<wscore::Conn> conn = wscore::NewConn(executor, socket, cfg);
//   conn->SetAuthorized();
//   conn->TouchInboundActivity();          // every inbound message and pong
//   conn->StartWriteLoop();
//   conn->StartHeartbeat([] { return BuildPingFrame(); });
//   rt::Error err = co_await conn->Enqueue(frame);   // by the frame's class
//   ...
//   conn->Close();                         // idempotent, from any thread
//
// Producers wait at most the write time-out for room (the heartbeat never
// waits); what a failure costs depends on the frame class (frame.h). Bytes
// are reserved in the lane's budget before a frame enters the lane and given
// back once its write has finished, so each lane's bytes never pass its
// budget. See README.md for the writer's burst order and the wake-up rule.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/chan.h"
#include "rt/context.h"
#include "rt/error.h"
#include "transport/wscore/frame.h"
#include "transport/wscore/socket.h"

namespace bellwick::wscore {

// Fallbacks for the settings below when they are zero or negative.
inline constexpr Duration kDefaultWriteTimeout = std::chrono::seconds(10);
inline constexpr int64_t kDefaultQueueSize = 512;
inline constexpr int64_t kDefaultCtrlQueueSize = 64;
inline constexpr int64_t kDefaultQueueBytes = 8 << 20;        // 8 MiB
inline constexpr int64_t kDefaultCtrlQueueBytes = 256 << 10;  // 256 KiB
inline constexpr Duration kDefaultHeartbeatPeriod = std::chrono::seconds(15);
inline constexpr Duration kDefaultHeartbeatGrace = std::chrono::seconds(5);
// Frames the writer takes after a data frame before it waits fairly again.
inline constexpr int kBurstFrames = 64;
// A write batch takes no further frame once it holds this many bytes.
inline constexpr int64_t kBatchBytes = 64 << 10;
// Heartbeat periods without inbound activity before the connection is idle.
inline constexpr int kIdlePeriods = 3;

struct Config {
  // Bounds producer waits and the heartbeat's ping (10 s when not positive)
  // and each frame write (no deadline when not positive).
  Duration WriteTimeout{0};
  int64_t QueueSize = 0;        // frames of the data lane (512)
  int64_t CtrlQueueSize = 0;    // frames of the control lane (64)
  int64_t QueueBytes = 0;       // bytes of the data lane (8 MiB)
  int64_t CtrlQueueBytes = 0;   // bytes of the control lane (256 KiB)
  Duration HeartbeatPeriod{0};  // heartbeat tick (15 s)
  Duration HeartbeatGrace{0};   // slack of the idle time-out (5 s)
  std::string Remote;           // the peer's address, for log lines
  // Runs once, on the thread that closes the connection; must not wait for
  // the writer or the heartbeat.
  std::function<void()> OnClose;
};

// Builds the heartbeat's application ping; nothing skips this tick's frame.
using PingBuilder = std::function<std::optional<Frame>()>;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Use NewConn.
  Conn(boost::asio::any_io_executor executor, std::shared_ptr<Socket> ws, Config cfg);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Fires once, when the connection closes.
  const rt::ContextPtr& Done() const { return done_; }
  bool Closed() const { return done_->Done(); }

  // Idempotent: fires the done signal, runs OnClose, closes the socket
  // without a close frame. Queued frames are never written.
  void Close();

  void SetAuthorized() { authorized_.store(true, std::memory_order_release); }
  bool Authorized() const { return authorized_.load(std::memory_order_acquire); }

  // Records inbound activity; once authorized, also moves the socket's read
  // deadline to now + IdleTimeout().
  void TouchInboundActivity();
  // 3 x HeartbeatPeriod + HeartbeatGrace, each with its fallback.
  Duration IdleTimeout() const;

  // Queues one frame by its class. No error on success; ErrWriteQueueFull,
  // ErrFrameExceedsQueue or ErrConnectionClosed otherwise. A Response frame
  // that cannot be queued closes the connection.
  boost::asio::awaitable<rt::Error> Enqueue(Frame frame);

  // Start the writer task and the heartbeat task; later calls do nothing.
  void StartWriteLoop();
  void StartHeartbeat(PingBuilder buildPing = nullptr);

  int64_t DroppedFrames() const { return droppedFrames_.load(std::memory_order_relaxed); }
  int64_t WriterCloses() const { return writerCloses_.load(std::memory_order_relaxed); }
  int64_t QueueByteOverflows() const { return queueByteOverflows_.load(std::memory_order_relaxed); }
  // Bytes reserved in each lane (queued or being written).
  int64_t DataBytes() const { return data_.bytes.load(std::memory_order_acquire); }
  int64_t ControlBytes() const { return control_.bytes.load(std::memory_order_acquire); }
  // The effective settings, fallbacks applied to the four queue sizes.
  const Config& config() const { return cfg_; }

 private:
  struct lane {
    std::string_view name;  // "data" or "control"
    rt::ChanPtr<Frame> queue;
    std::atomic<int64_t> bytes{0};
    int64_t limit = 0;
    rt::ChanPtr<char> freed;  // one slot, poked when bytes are released
  };

  boost::asio::awaitable<rt::Error> enqueueBounded(lane& l, Frame frame);
  bool tryEnqueueBounded(lane& l, Frame& frame);
  bool tryReserve(lane& l, int64_t size);
  void releaseQueueBytes(lane& l, int64_t size, bool poke);

  // The writer and heartbeat tasks; `self` keeps the connection alive in
  // the task's own frame.
  boost::asio::awaitable<void> writeLoop(std::shared_ptr<Conn> self);
  // Fills `batch` (emptied first) from `first`, of lane `from`, and what
  // waits in the lanes now; plain code, so its temporaries stay off the
  // writer's frame.
  void takeBatch(lane& from, Frame first, std::vector<Frame>& batch, std::vector<lane*>& lanes);
  // Writes one batch (one socket call) and releases its frames' bytes; a
  // failed write closes the connection. `lanes[i]` is the lane of batch[i].
  boost::asio::awaitable<bool> deliverQueuedFrames(std::vector<Frame>& batch,
                                                   const std::vector<lane*>& lanes);
  boost::asio::awaitable<void> heartbeatLoop(std::shared_ptr<Conn> self, PingBuilder buildPing);

  // `size` < 0: the frame's own size.
  void noteDroppedFrame(std::string_view laneName, std::string_view reason, const Frame& frame,
                        int64_t size = -1);
  void noteQueueByteOverflow(int64_t size, std::string_view laneName, std::string_view reason);

  Duration waitTimeout() const;

  boost::asio::any_io_executor executor_;
  std::shared_ptr<Socket> ws_;
  Config cfg_;
  std::mutex onCloseMu_;  // guards cfg_.OnClose until it has run

  lane data_;
  lane control_;

  std::atomic<int64_t> droppedFrames_{0};
  std::atomic<int64_t> writerCloses_{0};
  std::atomic<int64_t> queueByteOverflows_{0};

  std::once_flag closeOnce_;
  rt::ContextPtr done_;
  std::atomic<bool> authorized_{false};
  // Last inbound activity, steady-clock nanoseconds; 0 until first touched.
  std::atomic<int64_t> lastInboundAt_{0};
  std::atomic<bool> writeLoopStarted_{false};
  std::atomic<bool> heartbeatStarted_{false};
};

using ConnPtr = std::shared_ptr<Conn>;

// A connection with both lanes and its done signal; starts no task. Tasks run
// on `executor`. A null socket makes every write fail.
ConnPtr NewConn(boost::asio::any_io_executor executor, std::shared_ptr<Socket> ws, Config cfg);

}  // namespace bellwick::wscore
