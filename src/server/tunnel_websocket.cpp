// The tunnel WebSocket proxy: the dial through the agent, the upgrade, and
// the pump that carries messages both ways until one side closes.
//
// Concurrency: the handler's coroutine runs the set-up and the pump; one
// reader task reads the browser's messages into a queue of 64 (and its end
// into a one-slot close queue). Only the pump writes to the browser and,
// once the connection is open, sends frames to the agent, one at a time.
#include <utility>

#include "handler/http.h"
#include "rt/chan.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "server/tunnel_proxy.h"
#include "server/tunnel_url.h"
#include "session/manager.h"

namespace bellwick::server {

namespace {

using boost::asio::awaitable;
using FramePtr = std::unique_ptr<v2::TunnelFrame>;

FramePtr CloseFrame(const std::string& stream_id, uint32_t code, std::string_view reason = {}) {
  FramePtr f = newTunnelFrame(stream_id, v2::TUNNEL_FRAME_KIND_WS_CLOSE);
  f->set_ws_close_code(code);
  if (!reason.empty()) f->set_ws_close_reason(std::string(reason));
  return f;
}

// Reads whole messages from the browser into `out` until a read fails; the
// failure becomes a WS_CLOSE on `closeQ` (the browser's own close code and
// reason when it sent a close, else 1001). Ends `done` when it stops.
awaitable<void> tunnelWebSocketReader(net::WebSocketPtr ws, rt::ContextPtr stream, rt::ChanPtr<FramePtr> out,
                                      rt::ChanPtr<FramePtr> closeQ, rt::ContextPtr done, std::string stream_id) {
  for (;;) {
    rt::Result<net::Message> m = co_await ws->ReadMessage();
    if (!m) {
      uint32_t code = 1001;
      std::string reason;
      if (std::optional<net::CloseStatus> peer = ws->PeerCloseStatus(); peer && peer->code != 0 && peer->code != 1005) {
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
    if (co_await out->Send(std::move(f), stream) != rt::SendStatus::kOk) break;  // the stream ended
  }
  done->Cancel();
}

// Messages both ways until one side closes; see the file comment.
awaitable<void> pumpTunnelWebSocket(net::WebSocketPtr ws, std::shared_ptr<session::Manager> sm,
                                    session::TunnelStreamLease& lease, std::string stream_id) {
  const std::string agent = lease.AgentID();
  auto outbound = rt::MakeChan<FramePtr>(kTunnelWebSocketQueue);
  auto closeQ = rt::MakeChan<FramePtr>(1);
  rt::ContextPtr readerDone = rt::WithCancel(nullptr);
  rt::Spawn(co_await boost::asio::this_coro::executor,
            tunnelWebSocketReader(ws, lease.Done(), outbound, closeQ, readerDone, stream_id),
            "tunnel websocket reader");

  bool closeSent = false;  // no closing frame needs to go to the agent any more
  for (bool open = true; open;) {
    rt::WaitOn on(lease.Done());
    on.And(readerDone);
    auto r = co_await rt::RecvFirst(std::move(on), lease.Frames(), outbound, closeQ);
    if (r.status == rt::RecvStatus::kCanceled) {
      closeSent = true;
      if (r.ctx_index == 1) {
        // The reader ended: its close frame when it left one, else 1001.
        std::optional<FramePtr> close = closeQ->TryRecv();
        FramePtr frame = close ? std::move(*close) : CloseFrame(stream_id, 1001);
        (void)co_await sm->SendTunnelFrameToAgent(agent, std::move(frame));
      }  // else the stream is gone: nothing goes to the agent
      break;
    }
    if (!r.ok()) break;
    if (r.Got<0>()) {
      const session::TunnelFrameRef& f = r.Item<0>();
      if (!f) continue;
      switch (f->kind()) {
        case v2::TUNNEL_FRAME_KIND_WS_FRAME: {
          const auto type = f->ws_message_type() == v2::TUNNEL_WS_MESSAGE_TYPE_TEXT ? net::MessageType::kText
                                                                                     : net::MessageType::kBinary;
          if (co_await ws->WriteMessage(type, f->body(), net::kNoTimeout)) open = false;
          break;
        }
        case v2::TUNNEL_FRAME_KIND_WS_CLOSE: {
          closeSent = true;
          const uint16_t code = tunnelBrowserCloseCode(f->ws_close_code());
          // 1005 means "no code": a close frame without payload (code 0 to the
          // WebSocket layer).
          const std::string reason = code == 1005 ? std::string() : tunnelCloseReason(f->ws_close_reason());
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
      (void)co_await sm->SendTunnelFrameToAgent(agent, std::move(r.Item<1>()));
    } else if (r.Got<2>()) {
      closeSent = true;
      (void)co_await sm->SendTunnelFrameToAgent(agent, std::move(r.Item<2>()));
      open = false;
    }
  }
  if (!closeSent) (void)co_await sm->SendTunnelFrameToAgent(agent, CloseFrame(stream_id, 1001));
  ws->Abort();  // at once, without a close handshake of its own; the reader's read fails
}

}  // namespace

uint16_t tunnelBrowserCloseCode(uint32_t agentCode) {
  if (agentCode == 0) return 1000;
  if (agentCode == 1005) return 1005;  // written as a close without payload
  const bool sendable = (agentCode >= 1000 && agentCode <= 1003) || (agentCode >= 1007 && agentCode <= 1014) ||
                        (agentCode >= 3000 && agentCode <= 4999);
  return sendable ? static_cast<uint16_t>(agentCode) : 1011;
}

std::string tunnelCloseReason(std::string_view reason) {
  constexpr size_t kMax = 123;  // a close frame's payload is 125 bytes, 2 of them the code
  if (reason.size() <= kMax) return std::string(reason);
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
  return std::string(reason.substr(0, cut));
}

awaitable<rt::Result<std::string>> awaitTunnelWebSocketDial(session::TunnelStreamLease& lease,
                                                            std::chrono::nanoseconds timeout) {
  const rt::TimePoint deadline = rt::DeadlineAfter(std::chrono::duration_cast<rt::Clock::duration>(timeout));
  for (;;) {
    rt::WaitOn on(lease.Done());
    on.Until(deadline);
    rt::RecvResult<session::TunnelFrameRef> r = co_await lease.Frames()->RecvOn(std::move(on));
    if (r.status == rt::RecvStatus::kTimeout) co_return rt::NewError(std::string(kTunnelDialTimedOut));
    if (!r.ok()) co_return rt::NewError(std::string(kTunnelDialStreamClosed));
    const session::TunnelFrameRef& f = *r.item;
    if (!f) continue;
    switch (f->kind()) {
      case v2::TUNNEL_FRAME_KIND_WS_DIAL_OK:
        co_return std::string(TrimTunnelSpace(f->ws_subprotocol()));
      case v2::TUNNEL_FRAME_KIND_WS_DIAL_ERROR:
      case v2::TUNNEL_FRAME_KIND_WS_CLOSE:
      case v2::TUNNEL_FRAME_KIND_ERROR:
      case v2::TUNNEL_FRAME_KIND_CANCEL: {
        std::string_view text = TrimTunnelSpace(f->error());
        co_return rt::NewError(std::string(text.empty() ? kTunnelDialFailed : text));
      }
      default:
        break;  // skipped; the 30 s run on
    }
  }
}

net::Task serveTunnelWebSocket(net::Request& req, net::ResponseWriter& w, std::shared_ptr<session::Manager> sessions,
                               std::string slug, std::string target) {
  const std::string streamID = "w-" + handler::newRequestID();
  session::TunnelStreamLeasePtr lease = acquireTunnelStream(w, *sessions, slug, streamID);
  if (!lease) co_return;
  const std::string agent = lease->AgentID();

  FramePtr dial = newTunnelFrame(streamID, v2::TUNNEL_FRAME_KIND_WS_DIAL);
  dial->set_target_url(lease->TargetURL());
  dial->set_method(std::string(req.Method()));
  dial->set_path(target);
  for (v2::TunnelHeader& h : tunnelWebSocketRequestHeaders(req, lease->Slug())) *dial->add_headers() = std::move(h);
  if (rt::Error err = co_await sessions->SendTunnelFrameToAgent(agent, std::move(dial))) {
    lease->Release();
    writeTunnelAcquireError(w, err);
    co_return;
  }

  rt::Result<std::string> subprotocol = co_await awaitTunnelWebSocketDial(*lease);
  if (!subprotocol) {
    const std::string text = subprotocol.error().Message();
    FramePtr cancel = newTunnelFrame(streamID, v2::TUNNEL_FRAME_KIND_CANCEL);
    cancel->set_error(text);
    (void)co_await sessions->SendTunnelFrameToAgent(agent, std::move(cancel));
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
    (void)co_await sessions->SendTunnelFrameToAgent(agent, CloseFrame(streamID, 1001));
    lease->Release();
    co_return;
  }
  (*ws)->SetReadLimit(kTunnelWebSocketReadLimit);
  co_await pumpTunnelWebSocket(*ws, sessions, *lease, streamID);
  lease->Release();
}

}  // namespace bellwick::server
