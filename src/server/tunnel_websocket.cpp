// The tunnel WebSocket proxy: the dial through the agent, the upgrade, and
// the pump that carries messages both ways until one side closes.
//
// Concurrency: the handler's coroutine runs the set-up and the pump; one
// reader task reads the browser's messages into a queue of 64 (and its end
// into a one-slot close queue). Only the pump writes to the browser and,
// once the connection is open, sends frames to the agent, one at a time.
//
// Budgets: the browser's messages read and not yet written to the agent
// stay within session::kTunnelStreamBudgetBytes (the reader waits for room:
// the browser's socket fills and it is held back); the agent's frames held
// for the browser stay within the same budget (the session's router ends
// the stream over it). A write to the browser that makes no progress within
// the write time-out, or a frame the agent link does not take in time,
// closes the WebSocket (1011 to the browser, WS_CLOSE 1001 to the agent);
// so does a socket that carries no message either way for the idle
// time-out (1001 to both).
#include <atomic>
#include <utility>

#include "handler/http.h"
#include "rt/chan.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "rt/text.h"
#include "rt/utf8.h"
#include "server/tunnel_proxy.h"
#include "server/tunnel_url.h"
#include "session/manager.h"

namespace bellwick::server {

namespace {

using boost::asio::awaitable;
using FramePtr = std::unique_ptr<v2::TunnelFrame>;

// Message bytes in flight from the browser to the agent. The reader takes
// room before it queues a message (a message may pass alone when nothing
// is in flight), the pump gives it back once the agent's link took it.
class tunnelByteBudget {
 public:
  explicit tunnelByteBudget(uint64_t limit) : limit_(limit) {}

  // Waits for room for `n` bytes; false when `ctx` ended first.
  awaitable<bool> Take(uint64_t n, const rt::ContextPtr& ctx) {
    for (;;) {
      uint64_t held = held_.load(std::memory_order_relaxed);
      while (held == 0 || held + n <= limit_) {
        if (held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed)) co_return true;
      }
      // A Give after the failed try leaves its token in `room_`: nothing is missed.
      rt::RecvResult<bool> r = co_await room_->Recv(ctx);
      if (!r.ok()) co_return false;
    }
  }
  void Give(uint64_t n) {
    held_.fetch_sub(n, std::memory_order_relaxed);
    (void)room_->TrySend(true);
  }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> held_{0};
  rt::ChanPtr<bool> room_ = rt::MakeChan<bool>(1);
};

FramePtr CloseFrame(const std::string& stream_id, uint32_t code, std::string_view reason = {}) {
  FramePtr f = newTunnelFrame(stream_id, v2::TUNNEL_FRAME_KIND_WS_CLOSE);
  f->set_ws_close_code(code);
  if (!reason.empty()) f->set_ws_close_reason(std::string(reason));
  return f;
}

// Reads whole messages from the browser into `out` until a read fails; the
// failure becomes a WS_CLOSE on `closeQ` (the browser's own close code and
// reason when it sent a close, else 1001). Ends `done` when it stops.
awaitable<void> tunnelWebSocketReader(net::WebSocketPtr ws, rt::ContextPtr stream,
                                      rt::ChanPtr<FramePtr> out, rt::ChanPtr<FramePtr> closeQ,
                                      rt::ContextPtr done, std::string stream_id,
                                      std::shared_ptr<tunnelByteBudget> budget) {
  for (;;) {
    rt::Result<net::Message> m = co_await ws->ReadMessage();
    if (!m) {
      uint32_t code = 1001;
      std::string reason;
      if (std::optional<net::CloseStatus> peer = ws->PeerCloseStatus();
          peer && peer->code != 0 && peer->code != 1005) {
        code = peer->code;
        reason = std::move(peer->reason);
      }
      (void)closeQ->TrySend(CloseFrame(stream_id, code, reason));
      break;
    }
    FramePtr f = newTunnelFrame(stream_id, v2::TUNNEL_FRAME_KIND_WS_FRAME);
    f->set_ws_message_type(m->type == net::MessageType::kText ? v2::TUNNEL_WS_MESSAGE_TYPE_TEXT
                                                              : v2::TUNNEL_WS_MESSAGE_TYPE_BINARY);
    f->set_body(std::move(m->data));
    // No next read until the message has room: a browser that sends faster
    // than the agent takes is held back by its own socket.
    if (!co_await budget->Take(f->body().size(), stream)) break;  // the stream ended
    const uint64_t size = f->body().size();
    if (co_await out->Send(std::move(f), stream) != rt::SendStatus::kOk) {
      budget->Give(size);
      break;
    }
  }
  done->Cancel();
}

// Messages both ways until one side closes; see the file comment.
awaitable<void> pumpTunnelWebSocket(net::WebSocketPtr ws, std::shared_ptr<session::Manager> sm,
                                    session::TunnelStreamLease& lease, std::string stream_id,
                                    std::chrono::nanoseconds writeTimeout,
                                    std::chrono::nanoseconds idleTimeout) {
  const std::string agent = lease.AgentID();
  auto outbound = rt::MakeChan<FramePtr>(kTunnelWebSocketQueue);
  auto closeQ = rt::MakeChan<FramePtr>(1);
  auto budget = std::make_shared<tunnelByteBudget>(session::kTunnelStreamBudgetBytes);
  rt::ContextPtr readerDone = rt::WithCancel(nullptr);
  rt::Spawn(
      co_await boost::asio::this_coro::executor,
      tunnelWebSocketReader(ws, lease.Done(), outbound, closeQ, readerDone, stream_id, budget),
      "tunnel websocket reader");
  // The browser must keep taking bytes of a message, not take it whole, in time.
  ws->SetWriteProgress(true);

  bool closeSent = false;  // no closing frame needs to go to the agent any more
  const auto idle = std::chrono::duration_cast<rt::Clock::duration>(idleTimeout);
  rt::TimePoint idleDeadline = rt::DeadlineAfter(idle);
  for (bool open = true; open;) {
    rt::WaitOn on(lease.Done());
    on.And(readerDone);
    on.Until(idleDeadline);
    auto r = co_await rt::RecvFirst(std::move(on), lease.Frames(), outbound, closeQ);
    if (r.status == rt::RecvStatus::kTimeout) {
      // No message either way for the idle time-out: both sides get 1001.
      (void)co_await ws->Close(1001, "", kTunnelWebSocketCloseTimeout);
      break;  // WS_CLOSE 1001 to the agent below
    }
    idleDeadline = rt::DeadlineAfter(idle);
    if (r.status == rt::RecvStatus::kCanceled) {
      closeSent = true;
      if (r.ctx_index == 1) {
        // The reader ended: its close frame when it left one, else 1001.
        std::optional<FramePtr> close = closeQ->TryRecv();
        FramePtr frame = close ? std::move(*close) : CloseFrame(stream_id, 1001);
        (void)co_await sm->Tunnels().SendTunnelFrameToAgent(agent, std::move(frame));
      }  // else the stream is gone: nothing goes to the agent
      break;
    }
    if (!r.ok()) break;
    if (r.Got<0>()) {
      const session::TunnelFrameRef& f = r.Item<0>();
      if (!f) continue;
      switch (f->kind()) {
        case v2::TUNNEL_FRAME_KIND_WS_FRAME: {
          const auto type = f->ws_message_type() == v2::TUNNEL_WS_MESSAGE_TYPE_TEXT
                                ? net::MessageType::kText
                                : net::MessageType::kBinary;
          // A failed write (none of it taken for the write time-out) has cut
          // the browser's connection; the agent gets WS_CLOSE 1001 below.
          if (co_await ws->WriteMessage(type, f->body(), writeTimeout)) open = false;
          break;
        }
        case v2::TUNNEL_FRAME_KIND_WS_CLOSE: {
          closeSent = true;
          const uint16_t code = tunnelBrowserCloseCode(f->ws_close_code());
          // 1005 means "no code": a close frame without payload (code 0 to the
          // WebSocket layer).
          const std::string reason =
              code == 1005 ? std::string() : tunnelCloseReason(f->ws_close_reason());
          (void)co_await ws->Close(code == 1005 ? 0 : code, reason, kTunnelWebSocketCloseTimeout);
          open = false;
          break;
        }
        case v2::TUNNEL_FRAME_KIND_ERROR:
        case v2::TUNNEL_FRAME_KIND_CANCEL:
          closeSent = true;
          (void)co_await ws->Close(1011, "", kTunnelWebSocketCloseTimeout);
          open = false;
          break;
        default:
          break;  // not a frame of an open WebSocket
      }
    } else if (r.Got<1>()) {
      const uint64_t size = r.Item<1>()->body().size();
      rt::Error err = co_await sm->Tunnels().SendTunnelFrameToAgent(agent, std::move(r.Item<1>()));
      budget->Give(size);
      if (err) {
        // The agent's link did not take it in time (or the agent is gone).
        (void)co_await ws->Close(1011, "", kTunnelWebSocketCloseTimeout);
        open = false;
      }
    } else if (r.Got<2>()) {
      closeSent = true;
      (void)co_await sm->Tunnels().SendTunnelFrameToAgent(agent, std::move(r.Item<2>()));
      open = false;
    }
  }
  if (!closeSent)
    (void)co_await sm->Tunnels().SendTunnelFrameToAgent(agent, CloseFrame(stream_id, 1001));
  ws->Abort();  // at once, without a close handshake of its own; the reader's read fails
}

}  // namespace

uint16_t tunnelBrowserCloseCode(uint32_t agentCode) {
  if (agentCode == 0) return 1000;
  if (agentCode == 1005) return 1005;  // written as a close without payload
  const bool sendable = (agentCode >= 1000 && agentCode <= 1003) ||
                        (agentCode >= 1007 && agentCode <= 1014) ||
                        (agentCode >= 3000 && agentCode <= 4999);
  return sendable ? static_cast<uint16_t>(agentCode) : 1011;
}

std::string tunnelCloseReason(std::string_view reason) {
  constexpr size_t kMax = 123;  // a close frame's payload is 125 bytes, 2 of them the code
  return std::string(rt::UTF8Prefix(reason, kMax));
}

awaitable<rt::Result<std::string>> awaitTunnelWebSocketDial(session::TunnelStreamLease& lease,
                                                            std::chrono::nanoseconds timeout) {
  const rt::TimePoint deadline =
      rt::DeadlineAfter(std::chrono::duration_cast<rt::Clock::duration>(timeout));
  for (;;) {
    rt::WaitOn on(lease.Done());
    on.Until(deadline);
    rt::RecvResult<session::TunnelFrameRef> r = co_await lease.Frames()->RecvOn(std::move(on));
    if (r.status == rt::RecvStatus::kTimeout)
      co_return rt::NewError(std::string(kTunnelDialTimedOut));
    if (!r.ok()) co_return rt::NewError(std::string(kTunnelDialStreamClosed));
    const session::TunnelFrameRef& f = *r.item;
    if (!f) continue;
    switch (f->kind()) {
      case v2::TUNNEL_FRAME_KIND_WS_DIAL_OK:
        co_return std::string(rt::TrimASCIISpace(f->ws_subprotocol()));
      case v2::TUNNEL_FRAME_KIND_WS_DIAL_ERROR:
      case v2::TUNNEL_FRAME_KIND_WS_CLOSE:
      case v2::TUNNEL_FRAME_KIND_ERROR:
      case v2::TUNNEL_FRAME_KIND_CANCEL: {
        std::string_view text = rt::TrimASCIISpace(f->error());
        co_return rt::NewError(std::string(text.empty() ? kTunnelDialFailed : text));
      }
      default:
        break;  // skipped; the 30 s run on
    }
  }
}

net::Task serveTunnelWebSocket(net::Request& req, net::ResponseWriter& w,
                               std::shared_ptr<session::Manager> sessions, std::string slug,
                               std::string target, TunnelProxyOptions options) {
  const std::string streamID = "w-" + handler::newRequestID();
  session::TunnelStreamLeasePtr lease =
      acquireTunnelStream(req, w, *sessions, slug, streamID, session::TunnelStreamKind::kLongLived);
  if (!lease) co_return;
  const std::string agent = lease->AgentID();

  FramePtr dial = newTunnelFrame(streamID, v2::TUNNEL_FRAME_KIND_WS_DIAL);
  dial->set_target_url(lease->TargetURL());
  dial->set_method(std::string(req.Method()));
  dial->set_path(target);
  const std::string_view prefixSlug =
      options.onTunnelHost ? std::string_view() : std::string_view(lease->Slug());
  for (v2::TunnelHeader& h : tunnelWebSocketRequestHeaders(req, prefixSlug))
    *dial->add_headers() = std::move(h);
  if (rt::Error err = co_await sessions->Tunnels().SendTunnelFrameToAgent(agent, std::move(dial))) {
    lease->Release();
    writeTunnelAcquireError(w, err);
    co_return;
  }

  rt::Result<std::string> subprotocol = co_await awaitTunnelWebSocketDial(*lease);
  if (!subprotocol) {
    const std::string text = subprotocol.error().Message();
    FramePtr cancel = newTunnelFrame(streamID, v2::TUNNEL_FRAME_KIND_CANCEL);
    cancel->set_error(text);
    (void)co_await sessions->Tunnels().SendTunnelFrameToAgent(agent, std::move(cancel));
    lease->Release();
    writeTunnelError(w, 502, text);
    co_return;
  }

  // Every origin is accepted: the browser's Origin reached the agent in the
  // dial, and the local service decides.
  net::UpgradeOptions up;
  if (!subprotocol->empty()) up.subprotocols = {*subprotocol};
  up.handshake_timeout = net::kNoTimeout;
  rt::Result<net::WebSocketPtr> ws = co_await net::Upgrade(req, w, up);
  if (!ws) {
    (void)co_await sessions->Tunnels().SendTunnelFrameToAgent(agent, CloseFrame(streamID, 1001));
    lease->Release();
    co_return;
  }
  (*ws)->SetReadLimit(kTunnelWebSocketReadLimit);
  co_await pumpTunnelWebSocket(*ws, sessions, *lease, streamID, options.writeTimeout,
                               options.webSocketIdleTimeout);
  lease->Release();
}

}  // namespace bellwick::server
