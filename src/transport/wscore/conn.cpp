#include "transport/wscore/conn.h"

#include <utility>

#include "observability/log.h"
#include "observability/proto_usage.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "rt/timer.h"

namespace bellwick::wscore {
namespace {

using boost::asio::awaitable;

const rt::Error ErrNilConnection = rt::NewError("websocket connection is nil");

template <class T>
T Positive(T v, T fallback) {
  return v > T{} ? v : fallback;
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(rt::Clock::now().time_since_epoch())
      .count();
}

// A repetitive line is written for the first occurrence and every hundredth.
bool Noteworthy(int64_t count) { return count == 1 || count % 100 == 0; }

}  // namespace

Conn::Conn(boost::asio::any_io_executor executor, std::shared_ptr<Socket> ws, Config cfg)
    : executor_(std::move(executor)), ws_(std::move(ws)), cfg_(std::move(cfg)) {
  cfg_.QueueSize = Positive<int64_t>(cfg_.QueueSize, kDefaultQueueSize);
  cfg_.CtrlQueueSize = Positive<int64_t>(cfg_.CtrlQueueSize, kDefaultCtrlQueueSize);
  cfg_.QueueBytes = Positive<int64_t>(cfg_.QueueBytes, kDefaultQueueBytes);
  cfg_.CtrlQueueBytes = Positive<int64_t>(cfg_.CtrlQueueBytes, kDefaultCtrlQueueBytes);

  data_.name = "data";
  data_.queue = rt::MakeChan<Frame>(static_cast<size_t>(cfg_.QueueSize));
  data_.limit = cfg_.QueueBytes;
  data_.freed = rt::MakeChan<char>(1);
  control_.name = "control";
  control_.queue = rt::MakeChan<Frame>(static_cast<size_t>(cfg_.CtrlQueueSize));
  control_.limit = cfg_.CtrlQueueBytes;
  control_.freed = rt::MakeChan<char>(1);
  done_ = rt::WithCancel(rt::Background());
}

ConnPtr NewConn(boost::asio::any_io_executor executor, std::shared_ptr<Socket> ws, Config cfg) {
  return std::make_shared<Conn>(std::move(executor), std::move(ws), std::move(cfg));
}

Duration Conn::waitTimeout() const {
  return Positive<Duration>(cfg_.WriteTimeout, kDefaultWriteTimeout);
}

Duration Conn::IdleTimeout() const {
  return kIdlePeriods * Positive<Duration>(cfg_.HeartbeatPeriod, kDefaultHeartbeatPeriod) +
         Positive<Duration>(cfg_.HeartbeatGrace, kDefaultHeartbeatGrace);
}

void Conn::Close() {
  std::call_once(closeOnce_, [this] {
    done_->Cancel();
    std::function<void()> onClose;
    {
      // Taken out so that what it holds (often the owner of this connection)
      // is let go once it has run.
      std::lock_guard<std::mutex> lock(onCloseMu_);
      onClose = std::move(cfg_.OnClose);
      cfg_.OnClose = nullptr;
    }
    if (onClose) onClose();
    if (ws_) ws_->CloseNow();
  });
}

void Conn::TouchInboundActivity() {
  const int64_t now = NowNanos();
  lastInboundAt_.store(now, std::memory_order_release);
  if (Authorized() && ws_) ws_->SetReadDeadline(rt::DeadlineAfter(IdleTimeout()));
}

// ---- Queueing ------------------------------------------------------------------------

awaitable<rt::Error> Conn::Enqueue(Frame frame) {
  if (frame.Class == FrameClassHeartbeat) {
    if (tryEnqueueBounded(control_, frame)) co_return rt::Error();
    if (Closed()) co_return ErrConnectionClosed;
    noteDroppedFrame(control_.name, "queue_full", frame);
    co_return rt::Error();
  }
  lane& l = frame.Class == FrameClassControl ? control_ : data_;
  const FrameClass cls = frame.Class;
  // Kept for the shed note: the frame itself has moved into the lane or is gone.
  Frame meta;
  meta.Class = cls;
  meta.RequestID = frame.RequestID;  // empty (free) for pushed frames
  meta.Kind = frame.Kind;
  const int64_t size = frame.Size();
  rt::Error err = co_await enqueueBounded(l, std::move(frame));
  if (rt::Is(err, ErrWriteQueueFull) || rt::Is(err, ErrFrameExceedsQueue)) {
    noteDroppedFrame(l.name, rt::Is(err, ErrFrameExceedsQueue) ? "frame_too_large" : "queue_full",
                     meta, size);
    if (&l == &data_ && cls == FrameClassResponse) Close();
  }
  co_return err;
}

bool Conn::tryReserve(lane& l, int64_t size) {
  int64_t cur = l.bytes.load(std::memory_order_relaxed);
  for (;;) {
    if (cur > l.limit - size) return false;
    if (l.bytes.compare_exchange_weak(cur, cur + size, std::memory_order_acq_rel,
                                      std::memory_order_relaxed))
      return true;
  }
}

void Conn::releaseQueueBytes(lane& l, int64_t size, bool poke) {
  int64_t cur = l.bytes.load(std::memory_order_relaxed);
  for (;;) {
    const int64_t next = cur > size ? cur - size : 0;
    if (l.bytes.compare_exchange_weak(cur, next, std::memory_order_acq_rel,
                                      std::memory_order_relaxed))
      break;
  }
  if (poke) (void)l.freed->TrySend(1);  // a pending poke absorbs this one
}

awaitable<rt::Error> Conn::enqueueBounded(lane& l, Frame frame) {
  const int64_t size = frame.Size();
  if (size > l.limit) {
    noteQueueByteOverflow(size, l.name, "frame_too_large");
    co_return ErrFrameExceedsQueue;
  }
  // One deadline bounds both waits together.
  const rt::TimePoint deadline = rt::DeadlineAfter(waitTimeout());
  while (!tryReserve(l, size)) {
    auto r = co_await rt::RecvFirst(rt::WaitOn(done_).Until(deadline), l.freed);
    if (r.ok()) continue;  // bytes were released: try again
    if (r.status == rt::RecvStatus::kCanceled) co_return ErrConnectionClosed;
    noteQueueByteOverflow(size, l.name, "byte_limit");
    co_return ErrWriteQueueFull;
  }
  rt::SendStatus st = co_await l.queue->SendOn(std::move(frame), rt::WaitOn(done_).Until(deadline));
  if (st == rt::SendStatus::kOk) co_return rt::Error();
  if (st == rt::SendStatus::kTimeout) {
    releaseQueueBytes(l, size, /*poke=*/false);
    co_return ErrWriteQueueFull;
  }
  releaseQueueBytes(l, size, /*poke=*/true);
  co_return ErrConnectionClosed;
}

bool Conn::tryEnqueueBounded(lane& l, Frame& frame) {
  const int64_t size = frame.Size();
  if (size > l.limit) {
    noteQueueByteOverflow(size, l.name, "frame_too_large");
    return false;
  }
  if (!tryReserve(l, size)) {
    noteQueueByteOverflow(size, l.name, "byte_limit");
    return false;
  }
  if (Closed() || l.queue->TrySend(frame) != rt::SendStatus::kOk) {
    releaseQueueBytes(l, size, /*poke=*/true);
    return false;
  }
  return true;
}

// ---- Notes ---------------------------------------------------------------------------

void Conn::noteDroppedFrame(std::string_view laneName, std::string_view reason, const Frame& frame,
                            int64_t size) {
  const int64_t n = droppedFrames_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!Noteworthy(n)) return;
  observability::Warn("websocket: shed frame for slow client",
                      {{"lane", laneName},
                       {"kind", frame.Kind},
                       {"request_id", frame.RequestID},
                       {"remote", cfg_.Remote},
                       {"size", size < 0 ? frame.Size() : size},
                       {"reason", reason}});
}

void Conn::noteQueueByteOverflow(int64_t size, std::string_view laneName, std::string_view reason) {
  observability::Usage().websocket_queue_byte_overflows_total.fetch_add(1,
                                                                        std::memory_order_relaxed);
  const int64_t n = queueByteOverflows_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!Noteworthy(n)) return;
  observability::Warn(
      "websocket_queue_byte_overflow",
      {{"lane", laneName}, {"remote", cfg_.Remote}, {"size", size}, {"reason", reason}});
}

// ---- Writer --------------------------------------------------------------------------

void Conn::StartWriteLoop() {
  if (writeLoopStarted_.exchange(true)) return;
  rt::Spawn(executor_, writeLoop(shared_from_this()), "websocket writer");
}

awaitable<void> Conn::writeLoop(ConnPtr /*self*/) {
  std::vector<Frame> batch;
  std::vector<lane*> lanes;  // the lane of each frame in `batch`
  for (;;) {
    auto r = co_await rt::RecvFirst(rt::WaitOn(done_), data_.queue, control_.queue);
    if (!r.ok()) co_return;  // done (the lanes are never closed)
    if (r.Got<0>()) {
      takeBatch(data_, std::move(r.Item<0>()), batch, lanes);
    } else {
      takeBatch(control_, std::move(r.Item<1>()), batch, lanes);
    }
    if (!co_await deliverQueuedFrames(batch, lanes)) co_return;
  }
}

void Conn::takeBatch(lane& from, Frame first, std::vector<Frame>& batch,
                     std::vector<lane*>& lanes) {
  // One batch per turn, in the order single writes would take the frames:
  // after a control frame the writer would wait fairly again (data polled
  // first), after a data frame it bursts (control frames first at every
  // step). What is waiting right now is taken that way without waiting; the
  // batch ends where a single writer would have waited, with the burst, or
  // once it holds kBatchBytes (large frames gain nothing from sharing a
  // write, and the lanes' slots they would free keep their meaning).
  batch.clear();
  lanes.clear();
  int64_t batchBytes = 0;
  auto add = [&](lane& l, Frame f) {
    batchBytes += f.Size();
    lanes.push_back(&l);
    batch.push_back(std::move(f));
  };
  bool burst = &from == &data_;
  add(from, std::move(first));
  while (!burst && batchBytes < kBatchBytes) {
    if (std::optional<Frame> d = data_.queue->TryRecv()) {
      add(data_, std::move(*d));
      burst = true;
    } else if (std::optional<Frame> f = control_.queue->TryRecv()) {
      add(control_, std::move(*f));
    } else {
      break;
    }
  }
  if (burst) {
    for (int i = 0; i < kBurstFrames && batchBytes < kBatchBytes; ++i) {
      if (std::optional<Frame> f = control_.queue->TryRecv()) {
        add(control_, std::move(*f));
      } else if (std::optional<Frame> d = data_.queue->TryRecv()) {
        add(data_, std::move(*d));
      } else {
        break;
      }
    }
  }
}

awaitable<bool> Conn::deliverQueuedFrames(std::vector<Frame>& batch,
                                          const std::vector<lane*>& lanes) {
  int64_t dataBytes = 0, controlBytes = 0;
  for (size_t i = 0; i < batch.size(); ++i)
    (lanes[i] == &data_ ? dataBytes : controlBytes) += batch[i].Size();
  rt::Error err;
  if (!ws_) {
    err = ErrNilConnection;
  } else if (batch.size() == 1) {
    // Frame writes carry a deadline only when one is configured.
    err = co_await ws_->Write(batch[0].MessageType, std::move(batch[0].Data), cfg_.WriteTimeout);
  } else {
    err = co_await ws_->WriteBatch(batch, cfg_.WriteTimeout);
  }
  batch.clear();  // the payloads are let go with the write
  // Each frame's bytes stay reserved until the write that carried it ended.
  if (dataBytes > 0) releaseQueueBytes(data_, dataBytes, /*poke=*/true);
  if (controlBytes > 0) releaseQueueBytes(control_, controlBytes, /*poke=*/true);
  if (!err) co_return true;
  writerCloses_.fetch_add(1, std::memory_order_relaxed);
  observability::Usage().websocket_writer_closes_total.fetch_add(1, std::memory_order_relaxed);
  observability::Error("websocket_writer_closed", {{"lane", lanes.front()->name},
                                                   {"size", dataBytes + controlBytes},
                                                   {"reason", "write_failed"}});
  Close();
  co_return false;
}

// ---- Heartbeat -----------------------------------------------------------------------

void Conn::StartHeartbeat(PingBuilder buildPing) {
  if (heartbeatStarted_.exchange(true)) return;
  rt::Spawn(executor_, heartbeatLoop(shared_from_this(), std::move(buildPing)),
            "websocket heartbeat");
}

awaitable<void> Conn::heartbeatLoop(ConnPtr /*self*/, PingBuilder buildPing) {
  rt::Ticker tick(Positive<Duration>(cfg_.HeartbeatPeriod, kDefaultHeartbeatPeriod));
  const Duration idle = IdleTimeout();
  while (!(co_await tick.Next(done_))) {
    const int64_t last = lastInboundAt_.load(std::memory_order_acquire);
    if (Duration(NowNanos() - last) > idle) {
      Close();
      co_return;
    }
    if (ws_) (void)co_await ws_->Ping(waitTimeout());  // a failed ping is ignored
    if (buildPing) {
      if (std::optional<Frame> f = buildPing()) (void)co_await Enqueue(std::move(*f));
    }
  }
}

}  // namespace bellwick::wscore
