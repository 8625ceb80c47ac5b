// A test agent on the real agent endpoint: a WebSocket client driven from a
// test's own thread, with every wait bounded by a deadline.
//
//   rt::IoPool pool(2);
//   auto a = pbws::testing::TestAgent::Dial(pool, {.port = port});
//   rt::Result<gw::ServerHello> h = (*a)->Hello(pbws::testing::AgentHello("agent-1", token));
//   (*a)->StartReading();                       // pings are answered from here on
//   rt::Result<gw::AgentServerFrame> f = (*a)->Recv();
//   auto end = (*a)->WaitEnd();                 // the close frame, if the server sent one
//
// Until StartReading, Recv reads directly (and nothing answers the server's
// pings while no read is pending); afterwards a background reader queues
// every binary frame and answers pings as they come.
#pragma once

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/websocket.h"
#include "proto/v2/gateway_ws.pb.h"
#include "protocol/shared/wire.h"
#include "rt/chan.h"
#include "rt/error.h"
#include "rt/runtime.h"

namespace bellwick::pbws::testing {

namespace gw = ::bellwick::gateway::v2;

inline constexpr std::chrono::milliseconds kWait{10000};

// Starts `task` on `ex`; its result (or exception) arrives in the future.
template <class T>
std::future<T> StartTask(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  auto p = std::make_shared<std::promise<T>>();
  std::future<T> f = p->get_future();
  boost::asio::co_spawn(
      ex,
      [](boost::asio::awaitable<T> t,
         std::shared_ptr<std::promise<T>> p) -> boost::asio::awaitable<void> {
        try {
          p->set_value(co_await std::move(t));
        } catch (...) {
          p->set_exception(std::current_exception());
        }
      }(std::move(task), p),
      boost::asio::detached);
  return f;
}

inline gw::ClientHello AgentHello(std::string agent_id, std::string token,
                                  std::vector<std::string> capabilities = {"CHAT_INGRESS_V1"}) {
  gw::ClientHello h;
  h.set_protocol_version(2);
  h.set_role(gw::CLIENT_ROLE_AGENT);
  h.set_token(std::move(token));
  h.set_agent_id(std::move(agent_id));
  h.set_agent_version("9.9.9");
  for (auto& c : capabilities) h.add_capabilities(std::move(c));
  return h;
}

struct AgentDialOptions {
  uint16_t port = 0;
  std::string path = "/ws/v2/agent";
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> subprotocols;
  std::string host = "127.0.0.1";
};

class TestAgent {
 public:
  // The handshake's HTTP status goes to `status` (101 on success).
  static rt::Result<std::unique_ptr<TestAgent>> Dial(rt::IoPool& pool, AgentDialOptions opts,
                                                     int* status = nullptr) {
    net::DialOptions d;
    d.url = "ws://" + opts.host + ":" + std::to_string(opts.port) + opts.path;
    d.headers = std::move(opts.headers);
    d.subprotocols = std::move(opts.subprotocols);
    d.timeout = kWait;
    d.response_status = status;
    auto f = StartTask(pool.Executor(), net::Dial(std::move(d)));
    if (f.wait_for(kWait + std::chrono::seconds(5)) != std::future_status::ready)
      return rt::NewError("dial did not finish");
    rt::Result<net::WebSocketPtr> ws = f.get();
    if (!ws) return ws.error();
    return std::unique_ptr<TestAgent>(new TestAgent(pool, *ws));
  }

  ~TestAgent() {
    ws_->Abort();
    if (reader_.valid()) reader_.wait_for(kWait);
  }

  const net::WebSocketPtr& ws() const { return ws_; }

  // `timeout` bounds the write (large messages under a slow sanitizer want more).
  rt::Error SendBytes(std::string bytes, std::chrono::milliseconds timeout = kWait) {
    auto ws = ws_;
    return Run(
        [](net::WebSocketPtr ws, std::string b,
           std::chrono::milliseconds t) -> boost::asio::awaitable<rt::Error> {
          co_return co_await ws->WriteBinary(b, t);
        }(ws, std::move(bytes), timeout),
        timeout);
  }
  rt::Error Send(const gw::AgentClientFrame& frame, std::chrono::milliseconds timeout = kWait) {
    return SendBytes(shared::Encode(frame), timeout);
  }
  rt::Error SendEnvelope(const gw::AgentEnvelope& env, std::chrono::milliseconds timeout = kWait) {
    gw::AgentClientFrame f;
    *f.mutable_envelope() = env;
    return Send(f, timeout);
  }
  rt::Error SendText(std::string text) {
    auto ws = ws_;
    return Run([](net::WebSocketPtr ws, std::string t) -> boost::asio::awaitable<rt::Error> {
      co_return co_await ws->WriteText(t, kWait);
    }(ws, std::move(text)));
  }

  // Sends the hello and reads the answer's hello.
  rt::Result<gw::ServerHello> Hello(const gw::ClientHello& hello) {
    gw::AgentClientFrame f;
    *f.mutable_hello() = hello;
    if (rt::Error err = Send(f)) return err;
    rt::Result<gw::AgentServerFrame> in = Recv();
    if (!in) return in.error();
    if (!in->has_hello()) return rt::NewError("first answer carries no hello");
    return in->hello();
  }

  // Signs in as a browser would on "/ws/v2" (a connection dialled there):
  // sends a browser hello and reads the answer's hello.
  rt::Result<gw::ServerHello> BrowserHello(std::string token) {
    gw::WebClientFrame f;
    f.set_request_id("hello");
    gw::ClientHello* h = f.mutable_hello();
    h->set_protocol_version(2);
    h->set_role(gw::CLIENT_ROLE_BROWSER);
    h->set_token(std::move(token));
    if (rt::Error err = SendBytes(shared::Encode(f))) return err;
    for (;;) {
      auto ws = ws_;
      rt::Result<net::Message> m =
          Run([](net::WebSocketPtr ws) -> boost::asio::awaitable<rt::Result<net::Message>> {
            co_return co_await ws->ReadMessage(kWait);
          }(ws));
      if (!m) return m.error();
      if (m->type != net::MessageType::kBinary) continue;
      rt::Result<gw::WebServerFrame> in = shared::Decode<gw::WebServerFrame>(m->data);
      if (!in) return in.error();
      if (in->has_hello()) return in->hello();
    }
  }

  // The next binary frame.
  rt::Result<gw::AgentServerFrame> Recv(std::chrono::milliseconds timeout = kWait) {
    if (frames_) {
      auto r = frames_->RecvBlocking(timeout);
      if (!r.ok()) return ended_ ? *ended_ : rt::NewError("no frame in time");
      return std::move(*r.item);
    }
    for (;;) {
      auto ws = ws_;
      rt::Result<net::Message> m = Run(
          [](net::WebSocketPtr ws,
             std::chrono::milliseconds t) -> boost::asio::awaitable<rt::Result<net::Message>> {
            co_return co_await ws->ReadMessage(t);
          }(ws, timeout),
          timeout);
      if (!m) return m.error();
      if (m->type != net::MessageType::kBinary) continue;
      return shared::Decode<gw::AgentServerFrame>(m->data);
    }
  }

  // The next envelope that is not a heartbeat ping.
  rt::Result<gw::GatewayEnvelope> RecvNonPing(std::chrono::milliseconds timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) return rt::NewError("no envelope in time");
      rt::Result<gw::AgentServerFrame> f = Recv(left);
      if (!f) return f.error();
      if (f->has_envelope() && !f->envelope().has_ping()) return f->envelope();
    }
  }

  // From now on a background reader takes every frame (and pings are answered).
  void StartReading() {
    if (frames_) return;
    frames_ = rt::MakeChan<gw::AgentServerFrame>(100000);
    auto ws = ws_;
    auto frames = frames_;
    auto ended = std::make_shared<std::promise<rt::Error>>();
    endFuture_ = ended->get_future().share();
    reader_ = boost::asio::co_spawn(
        pool_.Executor(),
        [](net::WebSocketPtr ws, rt::ChanPtr<gw::AgentServerFrame> frames,
           std::shared_ptr<std::promise<rt::Error>> ended) -> boost::asio::awaitable<void> {
          for (;;) {
            rt::Result<net::Message> m = co_await ws->ReadMessage();
            if (!m) {
              ended->set_value(m.error());
              frames->Close();
              co_return;
            }
            if (m->type != net::MessageType::kBinary) continue;
            auto f = shared::Decode<gw::AgentServerFrame>(m->data);
            if (f) frames->TrySend(std::move(*f));
          }
        }(ws, frames, ended),
        boost::asio::use_future);
  }

  // Waits until the server ends the connection (reading and discarding what
  // still arrives). The close frame the server sent, or none when the
  // connection was cut without one; an error when it did not end in time.
  rt::Result<std::optional<net::CloseStatus>> WaitEnd(std::chrono::milliseconds timeout = kWait) {
    StartReading();
    if (endFuture_.wait_for(timeout) != std::future_status::ready)
      return rt::NewError("connection did not end");
    rt::Error why = endFuture_.get();
    ended_ = why;
    if (rt::Is(why, net::ErrWebSocketClosed) && ws_->PeerCloseStatus())
      return ws_->PeerCloseStatus();
    return std::optional<net::CloseStatus>();
  }

  void Abort() { ws_->Abort(); }

 private:
  TestAgent(rt::IoPool& pool, net::WebSocketPtr ws) : pool_(pool), ws_(std::move(ws)) {}

  // Waits for `task` a little longer than its own time limit, `limit`.
  template <class T>
  T Run(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = kWait) {
    auto f = StartTask(pool_.Executor(), std::move(task));
    if (f.wait_for(std::max(limit, kWait) + std::chrono::seconds(5)) != std::future_status::ready)
      return T(rt::NewError("operation did not finish"));
    return f.get();
  }

  rt::IoPool& pool_;
  net::WebSocketPtr ws_;
  rt::ChanPtr<gw::AgentServerFrame> frames_;
  std::future<void> reader_;
  std::shared_future<rt::Error> endFuture_;
  std::optional<rt::Error> ended_;
};

}  // namespace bellwick::pbws::testing
