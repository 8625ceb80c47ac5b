// Test helpers of the session package: run coroutines on a pool, a clock
// moved by hand, envelope builders and a writer that follows the agent
// connection's writer protocol.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "rt/chan.h"
#include "rt/runtime.h"
#include "session/manager.h"

namespace bellwick::session::testing {

// Everything a queue holds right now.
template <class T>
std::vector<T> DrainNow(const rt::ChanPtr<T>& q) {
  std::vector<T> out;
  while (auto item = q->TryRecv()) out.push_back(std::move(*item));
  return out;
}

inline constexpr std::chrono::seconds kTestDeadline{20};

// Starts `task` on the pool; its result (or exception) arrives in the future.
template <class T>
std::future<T> Start(rt::IoPool& pool, boost::asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> f = promise->get_future();
  boost::asio::co_spawn(
      pool.Executor(),
      [](boost::asio::awaitable<T> t,
         std::shared_ptr<std::promise<T>> p) -> boost::asio::awaitable<void> {
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(t);
            p->set_value();
          } else {
            p->set_value(co_await std::move(t));
          }
        } catch (...) {
          p->set_exception(std::current_exception());
        }
      }(std::move(task), promise),
      boost::asio::detached);
  return f;
}

// Waits for a started task; fails the test when it takes longer than `limit`.
template <class T>
std::optional<T> Await(std::future<T>& f, std::chrono::nanoseconds limit = kTestDeadline) {
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish in time";
    return std::nullopt;
  }
  return f.get();
}

inline bool Await(std::future<void>& f, std::chrono::nanoseconds limit = kTestDeadline) {
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish in time";
    return false;
  }
  f.get();
  return true;
}

template <class T>
std::optional<T> RunOn(rt::IoPool& pool, boost::asio::awaitable<T> task) {
  auto f = Start(pool, std::move(task));
  return Await(f);
}

inline void RunVoid(rt::IoPool& pool, boost::asio::awaitable<void> task) {
  auto f = Start(pool, std::move(task));
  ASSERT_EQ(f.wait_for(kTestDeadline), std::future_status::ready) << "task did not finish in time";
  f.get();
}

// A wall clock that only moves when told to.
class ManualClock {
 public:
  explicit ManualClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)))
      : ns_(start.time_since_epoch().count()) {}
  WallTime Now() const { return WallTime(WallTime::duration(ns_.load())); }
  void Advance(std::chrono::nanoseconds d) {
    ns_.fetch_add(std::chrono::duration_cast<WallTime::duration>(d).count());
  }
  std::function<WallTime()> Fn() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<WallTime::rep> ns_;
};

inline GatewayEnvelopePtr Gw(std::string request_id) {
  auto e = std::make_shared<v2::GatewayEnvelope>();
  e->set_request_id(std::move(request_id));
  e->mutable_ping()->set_timestamp(1);
  return e;
}

template <class Fill>
AgentEnvelopePtr Ag(std::string request_id, Fill fill) {
  auto e = std::make_shared<v2::AgentEnvelope>();
  e->set_request_id(std::move(request_id));
  fill(*e);
  return e;
}

inline AgentEnvelopePtr Pong(std::string request_id) {
  return Ag(std::move(request_id),
            [](v2::AgentEnvelope& e) { e.mutable_pong()->set_timestamp(1); });
}

// A writer coroutine as the agent connection runs it. Every envelope it
// writes goes to `written`; with `gate` set, each write first waits for a
// value from it (true: the write succeeds, false: it fails).
struct TestWriter {
  rt::ChanPtr<GatewayEnvelopePtr> written = rt::MakeChan<GatewayEnvelopePtr>(4096);
  rt::ChanPtr<bool> gate;
  rt::ChanPtr<GatewayEnvelopePtr> taken = rt::MakeChan<GatewayEnvelopePtr>(4096);

  boost::asio::awaitable<bool> Write(GatewayEnvelopePtr env) {
    (void)taken->TrySend(env);
    bool ok = true;
    if (gate) {
      auto r = co_await gate->Recv();
      ok = r.ok() && *r.item;
    }
    if (ok) (void)written->TrySend(env);
    co_return ok;
  }

  boost::asio::awaitable<void> Run(AgentSessionPtr s, rt::ContextPtr conn) {
    for (;;) {
      WriterItem item = co_await s->NextForWriter(conn);
      if (item.kind == WriterItem::kEnded) break;
      if (item.kind == WriterItem::kPing) {
        if (!co_await Write(item.ping)) {
          conn->Cancel();
          break;
        }
        continue;
      }
      OutboundEnvelope& out = item.outbound;
      if (!out.Envelope()) continue;
      if (rt::Error gone = out.SenderGone()) {
        out.Ack(gone);
        continue;
      }
      const bool ok = co_await Write(out.Envelope());
      out.Ack(ok ? rt::Error() : rt::ErrCanceled);
      if (!ok) {
        conn->Cancel();
        break;
      }
    }
  }
};

// The next item of a queue within the test deadline (nullopt on time-out).
template <class T>
std::optional<T> Next(const rt::ChanPtr<T>& q, std::chrono::nanoseconds limit = kTestDeadline) {
  auto r = q->RecvBlocking(std::chrono::duration_cast<rt::Clock::duration>(limit));
  if (!r.ok()) return std::nullopt;
  return std::move(*r.item);
}

// A session with the given capabilities, not registered yet.
inline AgentSessionPtr MakeSession(std::string agent_id, std::string session_id,
                                   std::vector<std::string> capabilities = {"CHAT_INGRESS_V1"},
                                   std::string version = "1.0") {
  auto s = NewAgentSession(agent_id, version, session_id);
  s->SetCapabilities(capabilities);
  return s;
}

// The status subscriber's next status for the agent within the deadline.
inline std::optional<Status> NextStatus(const Subscription<Status>& sub,
                                        std::chrono::nanoseconds limit = kTestDeadline) {
  auto t = Next(sub.Queue, limit);
  if (!t) return std::nullopt;
  return t->Event;
}

}  // namespace bellwick::session::testing
