// One authenticated agent connection as the session manager sees it: identity
// and capabilities, the outbound queue every part of the gateway sends through,
// the one-slot heartbeat ping queue, the done signal and the reply streams on
// which requests wait for the agent's answers.
//
//   // The agent connection, after the hello:
//   auto s = session::NewAgentSession(hello.agent_id(), hello.agent_version(), NewUUID());
//   s->SetCapabilities(hello.capabilities());
//   if (!manager->setSession(s, credential_test, /*recordAuth=*/true)) ... refuse
//
//   // Any coroutine of the gateway:
//   rt::Error err = co_await s->SendToAgentContext(ctx, envelope);   // waits for the write
//   auto [queued, err] = s->TrySendToAgent(envelope);                 // never waits
//
// The writer protocol (the agent connection's writer coroutine, the only
// reader of both queues):
//
//   for (;;) {
//     session::WriterItem item = co_await s->NextForWriter(conn_ctx);
//     if (item.kind == session::WriterItem::kEnded) break;             // done or conn_ctx
//     if (item.kind == session::WriterItem::kPing) {
//       if (!co_await write(*item.ping)) { conn_ctx->Cancel(); break; }
//       continue;
//     }
//     session::OutboundEnvelope& out = item.outbound;
//     if (!out.Envelope()) continue;                                     // nothing to write
//     if (rt::Error gone = out.SenderGone()) { out.Ack(gone); continue; } // sender gave up
//     bool ok = co_await write(*out.Envelope());
//     out.Ack(ok ? rt::Error() : rt::ErrCanceled);
//     if (!ok) { conn_ctx->Cancel(); break; }
//   }
//
// NextForWriter hands out a waiting ping before any queued envelope. The
// heartbeat puts pings in with QueuePing (a newer ping replaces an unsent
// one). Envelopes left in the queues when the writer stops are never written;
// their senders are released by the done signal with ErrAgentOffline.
//
// Close() only fires signals (done, the reply streams' done); it never waits
// for the connection. Identity fields are rewritten by the manager when the
// session is registered and read through the accessors from any thread.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "rt/chan.h"
#include "rt/context.h"
#include "rt/error.h"

namespace bellwick::session {

namespace v2 = ::bellwick::gateway::v2;

// Shared, read-only envelopes: queues and subscribers hold references, the
// writer encodes each envelope once.
using GatewayEnvelopePtr = std::shared_ptr<const v2::GatewayEnvelope>;
using AgentEnvelopePtr = std::shared_ptr<const v2::AgentEnvelope>;

// A payload handed on from an envelope, shared read-only (usually an aliasing
// pointer that keeps the whole envelope alive).
template <class T>
using Ref = std::shared_ptr<const T>;
using AckRef = Ref<v2::ChatIngressAck>;

// Wall-clock times of the session manager (status records are Unix seconds).
using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

// A zero wall time means "never".
inline bool IsSet(WallTime t) { return t.time_since_epoch().count() != 0; }

// Every send, request and reply stream to an agent without a live session, or
// whose session closes while waiting, ends with this error (identity-compared).
inline const rt::Error ErrAgentOffline = rt::NewError("agent offline");
// A look-up by agent id whose id is empty (or blank) ends with this error.
inline const rt::Error ErrAgentIDRequired = rt::NewError("agent_id is required");

// Capacities fixed by the protocol.
inline constexpr size_t kOutboundQueueSize = 512;
inline constexpr size_t kPingSlotSize = 1;
inline constexpr size_t kReplyStreamSize = 64;
// Tunnel frames go to the agent through a lane of their own, so that
// outsiders' traffic on a public tunnel never fills the outbound queue that
// acknowledgements, chat and relayed requests use. Each tunnel sender waits
// for its write, and an agent's tunnel streams are bounded
// (kMaxTunnelRequestStreamsPerAgent and kMaxTunnelLongStreamsPerAgent), so
// the lane holds a few frames per stream.
inline constexpr size_t kTunnelLaneSize = 256;
// The writer's turn rule: the outbound queue comes first, but after this
// many outbound envelopes in a row while tunnel frames wait, one tunnel
// frame goes out. So neither side waits behind more than a bounded amount
// of the other's data.
inline constexpr int kOutboundTurnsBeforeTunnel = 8;

// One queued send. A send that waits carries the sender's context and a
// one-slot result queue; a try-send carries neither.
class OutboundEnvelope {
 public:
  OutboundEnvelope() = default;
  // `failuresOnly`: a successful write delivers nothing to `result`, for a
  // sender that learns of it from the agent's answer instead.
  OutboundEnvelope(GatewayEnvelopePtr envelope, rt::ContextPtr ctx, rt::ChanPtr<rt::Error> result,
                   bool failuresOnly = false)
      : envelope_(std::move(envelope)),
        ctx_(std::move(ctx)),
        result_(std::move(result)),
        failuresOnly_(failuresOnly) {}

  // With a `taken` queue, the session signals there when it hands the
  // envelope to the writer (a sender whose deadline covers only the wait
  // until then).
  OutboundEnvelope(GatewayEnvelopePtr envelope, rt::ContextPtr ctx, rt::ChanPtr<rt::Error> result,
                   rt::ChanPtr<bool> taken)
      : envelope_(std::move(envelope)),
        ctx_(std::move(ctx)),
        result_(std::move(result)),
        taken_(std::move(taken)) {}

  // What is written; null for an empty entry, which the writer skips.
  const GatewayEnvelopePtr& Envelope() const { return envelope_; }
  // The envelope's own request id and time stamp (empty / 0 without one).
  const std::string& request_id() const;
  int64_t timestamp() const { return envelope_ ? envelope_->timestamp() : 0; }

  // The sender's context, or a background context that never ends.
  rt::ContextPtr Context() const;
  // The sender's context error when that context has already ended (the
  // writer then skips the envelope and acknowledges with this error).
  rt::Error SenderGone() const;
  // Delivers the outcome of the write without waiting: no error after a
  // successful write, rt::ErrCanceled after a failed socket write, the
  // context's error for a skipped envelope. Does nothing for a try-send,
  // when an outcome was already delivered, or for a success when the sender
  // asked for failures only.
  void Ack(const rt::Error& err) const;
  // Signals the `taken` queue, when there is one.
  void MarkTaken() const {
    if (taken_) (void)taken_->TrySend(true);
  }

 private:
  GatewayEnvelopePtr envelope_;
  rt::ContextPtr ctx_;
  rt::ChanPtr<rt::Error> result_;
  rt::ChanPtr<bool> taken_;
  bool failuresOnly_ = false;
};

// What NextForWriter hands the writer.
struct WriterItem {
  enum Kind { kPing, kOutbound, kEnded };
  Kind kind = kEnded;
  GatewayEnvelopePtr ping;    // kPing
  OutboundEnvelope outbound;  // kOutbound
};

// One reply stream: the agent's answers under one request id.
class agentStream {
 public:
  agentStream();
  // Up to 64 undelivered answers; never closed.
  const rt::ChanPtr<AgentEnvelopePtr>& ch() const { return ch_; }
  // Fired once when the stream is closed (session closed, replaced under the
  // same id, overflowed or released).
  const rt::ContextPtr& done() const { return done_; }
  void close() { done_->Cancel(); }
  bool closed() const { return done_->Done(); }

 private:
  rt::ChanPtr<AgentEnvelopePtr> ch_;
  rt::ContextPtr done_;
};
using AgentStreamPtr = std::shared_ptr<agentStream>;

class AgentSession : public std::enable_shared_from_this<AgentSession> {
 public:
  struct TrySendResult {
    bool queued = false;
    rt::Error err;
  };

  // Use NewAgentSession.
  AgentSession(std::string agent_id, std::string agent_version, std::string session_id,
               WallTime now);
  AgentSession(const AgentSession&) = delete;
  AgentSession& operator=(const AgentSession&) = delete;

  // Identity: as given at creation, trimmed (and possibly replaced by the last
  // authenticated identity) when the session is registered.
  std::string AgentID() const;
  std::string AgentVersion() const;
  std::string SessionID() const;
  WallTime ConnectedAt() const { return connectedAt_; }
  // The last sign of life: creation, then every inbound frame and pong
  // (Manager::TouchHeartbeat).
  WallTime LastPing() const {
    return WallTime(WallTime::duration(lastPing_.load(std::memory_order_acquire)));
  }

  // Replaces the capability set by the entries, each trimmed, empty ones
  // dropped. Call it before the session is registered; the set is read-only
  // afterwards.
  template <class Range>
  void SetCapabilities(const Range& capabilities) {
    capabilities_.clear();
    for (const auto& c : capabilities) AddCapability(std::string_view(c));
  }
  bool SupportsCapability(std::string_view name) const;

  // The done signal: fired once by Close().
  const rt::ContextPtr& Done() const { return done_; }
  // Fires done and closes every reply stream. Idempotent, any thread.
  void Close();
  bool Closed() const;
  // Set (before its Close) when a newer session of the same agent id took
  // this one's place; its connection then tells the peer why it ends.
  void MarkReplaced() { replaced_.store(true, std::memory_order_release); }
  bool Replaced() const { return replaced_.load(std::memory_order_acquire); }

  // Queues the envelope and waits until the writer has written it. Ends with
  // ErrAgentOffline when the session is or becomes closed, with the context's
  // error when `ctx` ends first, with rt::ErrCanceled when the socket write
  // failed. A null ctx never ends.
  boost::asio::awaitable<rt::Error> SendToAgentContext(rt::ContextPtr ctx,
                                                       GatewayEnvelopePtr envelope);
  // Queues the envelope, waiting only for room in the outbound queue (the
  // same endings as SendToAgentContext), and returns once it is queued. The
  // writer puts its outcome into `failures` only when the write failed or the
  // envelope was skipped; a successful write delivers nothing. For requests
  // whose answer shows that the write happened, so the requester wakes once.
  boost::asio::awaitable<rt::Error> QueueToAgentContext(rt::ContextPtr ctx,
                                                        GatewayEnvelopePtr envelope,
                                                        rt::ChanPtr<rt::Error> failures);
  // Queues without waiting: (true, none) when queued, (false, none) when the
  // outbound queue is full, (false, ErrAgentOffline) when closed.
  TrySendResult TrySendToAgent(GatewayEnvelopePtr envelope);
  // SendToAgentContext through the tunnel lane, with the same endings but
  // one: `ctx` bounds the wait until the writer takes the envelope, and from
  // there the send waits for the write itself (which the connection's write
  // time-out bounds while the agent takes no bytes), so a large frame on a
  // slow link is not given up while it is being written.
  boost::asio::awaitable<rt::Error> SendTunnelToAgentContext(rt::ContextPtr ctx,
                                                             GatewayEnvelopePtr envelope);

  // Writer side (one writer only). The next thing to write: a waiting ping
  // first, else the next envelope of the outbound queue or the tunnel lane
  // by the turn rule (kOutboundTurnsBeforeTunnel); kEnded once the done
  // signal or `conn_ctx` has fired.
  boost::asio::awaitable<WriterItem> NextForWriter(rt::ContextPtr conn_ctx);
  // The same without waiting: none when nothing waits.
  std::optional<WriterItem> TryNextForWriter();
  // Heartbeat side: puts a ping into the one-slot queue, replacing an unsent
  // older one. False (nothing queued) once the session is done.
  bool QueuePing(GatewayEnvelopePtr ping);
  // The raw queues, for a writer that waits on them itself.
  const rt::ChanPtr<OutboundEnvelope>& toAgent() const { return toAgent_; }
  const rt::ChanPtr<GatewayEnvelopePtr>& pingCh() const { return pingCh_; }
  const rt::ChanPtr<OutboundEnvelope>& tunnelToAgent() const { return tunnelToAgent_; }

  // Reply streams. The request id is used exactly as given.
  // A new stream under the id (an older one there is closed and replaced);
  // ErrAgentOffline when the session is closed.
  rt::Result<AgentStreamPtr> registerStream(const std::string& request_id);
  // Removes and closes the stream when it is still the one under the id.
  void unregisterStream(const std::string& request_id, const AgentStreamPtr& stream);
  // Offers an answer to the stream under its request id without waiting: no
  // stream, or a closed one, drops it; a full stream is closed.
  void dispatch(const AgentEnvelopePtr& envelope);
  // Registered reply streams (closed ones included until released).
  size_t StreamCount() const;

 private:
  friend class Manager;

  void AddCapability(std::string_view c);
  // Into `lane`: waits for room, the done signal or `ctx`.
  boost::asio::awaitable<rt::Error> enqueue(rt::ContextPtr ctx, OutboundEnvelope out,
                                            const rt::ChanPtr<OutboundEnvelope>& lane);
  // The turn rule's bookkeeping for an item the writer took.
  WriterItem tookOutbound(OutboundEnvelope out, bool tunnel);
  // Written by the manager under its registry lock.
  void SetIdentity(std::string agent_id, std::string agent_version, std::string session_id);
  void SetLastPing(WallTime t) {
    lastPing_.store(t.time_since_epoch().count(), std::memory_order_release);
  }

  mutable std::mutex identityMu_;  // leaf lock: guards the three identity strings
  std::string agentID_;
  std::string agentVersion_;
  std::string sessionID_;
  const WallTime connectedAt_;
  std::atomic<WallTime::rep> lastPing_;

  std::unordered_set<std::string> capabilities_;

  const rt::ChanPtr<OutboundEnvelope> toAgent_;
  const rt::ChanPtr<GatewayEnvelopePtr> pingCh_;
  const rt::ChanPtr<OutboundEnvelope> tunnelToAgent_;
  const rt::ContextPtr done_;
  // Outbound envelopes taken in a row since the last tunnel frame; the
  // writer's own (one writer per session).
  int outboundRun_ = 0;

  // The reply streams, spread by request id over stripes of their own lock,
  // so that requesters and the dispatcher on different threads seldom meet
  // on one mutex. A stripe's lock is a leaf lock, never held with the
  // registry lock nor with another stripe's.
  static constexpr size_t kStreamStripes = 4;  // a few: every idle session holds them
  // A hasher of its own: with std::hash<std::string>, libstdc++ finds a key
  // in a map of up to 20 entries by walking every node, and the nodes were
  // made by the requesters' threads, so a lookup from the dispatcher missed
  // the cache once per stream in flight. This one goes to the bucket.
  struct streamIDHash {
    size_t operator()(const std::string& id) const noexcept {
      return std::hash<std::string_view>{}(id);
    }
  };
  struct alignas(64) streamStripe {
    mutable std::mutex mu;
    std::unordered_map<std::string, AgentStreamPtr, streamIDHash> streams;
  };
  streamStripe& stripeFor(const std::string& request_id) {
    return streams_[streamIDHash{}(request_id) % kStreamStripes];
  }
  // Set once by Close() before it empties the stripes; a stream registered
  // after a stripe was emptied finds it set under that stripe's lock.
  std::atomic<bool> closed_{false};
  std::atomic<bool> replaced_{false};
  std::array<streamStripe, kStreamStripes> streams_;
};

using AgentSessionPtr = std::shared_ptr<AgentSession>;

// A session with ConnectedAt and LastPing now, empty queues, no capabilities
// and no reply streams.
AgentSessionPtr NewAgentSession(std::string_view agent_id, std::string_view agent_version,
                                std::string_view session_id);

}  // namespace bellwick::session
