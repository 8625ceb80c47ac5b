// An in-memory Socket for tests of the writer and the heartbeat: records what
// is written (and how the batches were made up), can hold writes until
// released, fail them, or answer pings the way a browser answers them (with
// activity on the connection).
//
//   auto sock = std::make_shared<wscore::internal::FakeSocket>();
//   sock->Hold();                          // writes wait for Release(n)
//   auto conn = wscore::NewConn(pool.Executor(), sock, cfg);
//   ...
//   std::optional<std::string> first = sock->NextWritten(2s);
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rt/chan.h"
#include "rt/select.h"
#include "transport/wscore/socket.h"

namespace bellwick::wscore::internal {

class FakeSocket : public Socket {
 public:
  FakeSocket() : closed_(rt::WithCancel(rt::Background())) {}

  // Writes from now on wait until Release gives them a turn (or the socket closes).
  void Hold() { held_.store(true); }
  // Lets `n` held writes through.
  void Release(int n) {
    for (int i = 0; i < n; ++i) (void)gate_->TrySend(1);
  }
  // Every write from now on fails.
  void FailWrites() { fail_.store(true); }
  // Runs on every ping (for example the connection's TouchInboundActivity).
  void OnPing(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    onPing_ = std::move(fn);
  }

  boost::asio::awaitable<rt::Error> Write(int messageType, Bytes data, Duration timeout) override {
    attempts_.fetch_add(1);
    if (held_.load()) {
      auto r = co_await rt::RecvFirst(rt::WaitOn(closed_), gate_);
      if (!r.ok()) co_return rt::NewError("use of closed network connection");
    }
    if (closed_->Done() || fail_.load()) co_return rt::NewError("broken pipe");
    (void)written_->TrySend(data ? *data : std::string());
    count_.fetch_add(1);
    co_return rt::Error();
  }

  // One call, one attempt and one gate turn for the whole batch.
  boost::asio::awaitable<rt::Error> WriteBatch(std::span<const Frame> frames,
                                               Duration timeout) override {
    attempts_.fetch_add(1);
    {
      std::lock_guard<std::mutex> lock(mu_);
      batches_.push_back(static_cast<int>(frames.size()));
    }
    if (held_.load()) {
      auto r = co_await rt::RecvFirst(rt::WaitOn(closed_), gate_);
      if (!r.ok()) co_return rt::NewError("use of closed network connection");
    }
    if (closed_->Done() || fail_.load()) co_return rt::NewError("broken pipe");
    for (const Frame& f : frames) {
      (void)written_->TrySend(f.Data ? *f.Data : std::string());
      count_.fetch_add(1);
    }
    co_return rt::Error();
  }

  boost::asio::awaitable<rt::Error> Ping(Duration timeout) override {
    pings_.fetch_add(1);
    (void)pingSeen_->TrySend(1);
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      fn = onPing_;
    }
    if (fn) fn();
    co_return closed_->Done() ? rt::NewError("use of closed network connection") : rt::Error();
  }

  void SetReadDeadline(rt::TimePoint deadline) override { deadlines_.fetch_add(1); }

  void CloseNow() override {
    closes_.fetch_add(1);
    closed_->Cancel();
  }

  // The next message written, in order, or nothing after `timeout`.
  std::optional<std::string> NextWritten(rt::Clock::duration timeout) {
    auto r = written_->RecvBlocking(timeout);
    return r.ok() ? std::move(r.item) : std::nullopt;
  }
  // Waits for the next ping.
  bool NextPing(rt::Clock::duration timeout) { return pingSeen_->RecvBlocking(timeout).ok(); }

  // Frames per WriteBatch call, in order (single Writes are not listed).
  std::vector<int> Batches() {
    std::lock_guard<std::mutex> lock(mu_);
    return batches_;
  }
  int Written() const { return count_.load(); }
  int Attempts() const { return attempts_.load(); }
  int Pings() const { return pings_.load(); }
  int Closes() const { return closes_.load(); }
  int ReadDeadlineMoves() const { return deadlines_.load(); }

 private:
  rt::ContextPtr closed_;
  rt::ChanPtr<int> gate_ = rt::MakeChan<int>(1 << 16);
  rt::ChanPtr<std::string> written_ = rt::MakeChan<std::string>(1 << 16);
  rt::ChanPtr<int> pingSeen_ = rt::MakeChan<int>(1 << 16);
  std::atomic<bool> held_{false};
  std::atomic<bool> fail_{false};
  std::atomic<int> attempts_{0};
  std::atomic<int> count_{0};
  std::atomic<int> pings_{0};
  std::atomic<int> closes_{0};
  std::atomic<int> deadlines_{0};
  std::mutex mu_;
  std::function<void()> onPing_;
  std::vector<int> batches_;
};

}  // namespace bellwick::wscore::internal
