/*
 * Carries envelopes between the gateway and one connected agent. Senders put theirs on the normal
 * or the tunnel queue; the connection's writer takes them through TryNextForWriter or
 * NextForWriter, pings first, and the outcome travels back through Ack. In the other direction,
 * dispatch hands a reply to the stream registered under its request id. Close sets closed_, fires
 * done_ and closes the registered streams, which ends the waits on both sides.
 */
#include "session/agent_session.h"

#include <vector>

#include "rt/select.h"
#include "session/internal/strings.h"
#include "session/internal/wait.h"

namespace bellwick::session {

namespace {
// request_id() returns a reference, so the case without an envelope needs a string that outlives
// the call.
const std::string kEmpty;
}  // namespace

// ---- OutboundEnvelope ----------------------------------------------------

const std::string& OutboundEnvelope::request_id() const {
  return envelope_ ? envelope_->request_id() : kEmpty;
}

rt::ContextPtr OutboundEnvelope::Context() const { return ctx_ ? ctx_ : rt::Background(); }

// An envelope queued without a context, as TrySendToAgent does, never counts as abandoned.
rt::Error OutboundEnvelope::SenderGone() const {
  if (ctx_ && ctx_->Done()) return ctx_->Err();
  return {};
}

// Does not wait, so a sender that has stopped listening cannot hold up the writer. With
// failuresOnly_ a success leaves no trace, which keeps the channel given to QueueToAgentContext
// for errors alone.
void OutboundEnvelope::Ack(const rt::Error& err) const {
  if (!result_ || (failuresOnly_ && !err)) return;
  (void)result_->TrySend(err);  // a second outcome finds the slot full
}

// ---- agentStream ---------------------------------------------------------

agentStream::agentStream()
    : ch_(rt::MakeChan<AgentEnvelopePtr>(kReplyStreamSize)), done_(rt::WithCancel(nullptr)) {}

// ---- AgentSession --------------------------------------------------------

AgentSession::AgentSession(std::string agent_id, std::string agent_version, std::string session_id,
                           WallTime now)
    : agentID_(std::move(agent_id)),
      agentVersion_(std::move(agent_version)),
      sessionID_(std::move(session_id)),
      connectedAt_(now),
      lastPing_(now.time_since_epoch().count()),
      toAgent_(rt::MakeChan<OutboundEnvelope>(kOutboundQueueSize)),
      pingCh_(rt::MakeChan<GatewayEnvelopePtr>(kPingSlotSize)),
      tunnelToAgent_(rt::MakeChan<OutboundEnvelope>(kTunnelLaneSize)),
      done_(rt::WithCancel(nullptr)) {}

AgentSessionPtr NewAgentSession(std::string_view agent_id, std::string_view agent_version,
                                std::string_view session_id) {
  return std::make_shared<AgentSession>(std::string(agent_id), std::string(agent_version),
                                        std::string(session_id), WallClock::now());
}

// Returns a copy, because SetIdentity may replace the string as soon as the lock is released.
std::string AgentSession::AgentID() const {
  std::lock_guard<std::mutex> lock(identityMu_);
  return agentID_;
}

std::string AgentSession::AgentVersion() const {
  std::lock_guard<std::mutex> lock(identityMu_);
  return agentVersion_;
}

std::string AgentSession::SessionID() const {
  std::lock_guard<std::mutex> lock(identityMu_);
  return sessionID_;
}

// The three fields change under one lock, but each getter locks for itself: two getter calls in a
// row may return values from before and after a change.
void AgentSession::SetIdentity(std::string agent_id, std::string agent_version,
                               std::string session_id) {
  std::lock_guard<std::mutex> lock(identityMu_);
  agentID_ = std::move(agent_id);
  agentVersion_ = std::move(agent_version);
  sessionID_ = std::move(session_id);
}

// Neither this nor SupportsCapability takes a lock, so additions must be finished before other
// threads ask.
void AgentSession::AddCapability(std::string_view c) {
  std::string_view t = internal::TrimView(c);
  if (!t.empty()) capabilities_.emplace(t);
}

bool AgentSession::SupportsCapability(std::string_view name) const {
  std::string_view t = internal::TrimView(name);
  if (t.empty()) return false;
  return capabilities_.find(std::string(t)) != capabilities_.end();
}

// The first call does the work and later ones return at once. closed_ is set before the stripes
// are emptied, and registerStream checks it under the stripe's lock: a new stream is either
// refused there or already in the map when this loop reaches its stripe.
void AgentSession::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  std::vector<AgentStreamPtr> streams;
  for (streamStripe& stripe : streams_) {
    std::lock_guard<std::mutex> lock(stripe.mu);
    for (auto& [id, stream] : stripe.streams) streams.push_back(std::move(stream));
    stripe.streams.clear();
  }
  // Signals fire outside the locks: their callbacks only wake waiters.
  done_->Cancel();
  for (auto& stream : streams) stream->close();
}

bool AgentSession::Closed() const { return closed_.load(std::memory_order_acquire); }

// Waits for room in the lane until the session or `ctx` ends. When both have ended, the session
// wins and the caller gets ErrAgentOffline. `ctx` must not be null here; the callers put
// Background in its place.
boost::asio::awaitable<rt::Error> AgentSession::enqueue(rt::ContextPtr ctx, OutboundEnvelope out,
                                                        const rt::ChanPtr<OutboundEnvelope>& lane) {
  rt::WaitOn on = internal::WaitOnBoth(done_, ctx);
  rt::SendStatus st = co_await lane->SendOn(std::move(out), std::move(on));
  switch (st) {
    case rt::SendStatus::kOk:
      co_return rt::Error();
    case rt::SendStatus::kCanceled:
      if (done_->Done()) co_return ErrAgentOffline;
      co_return ctx->Err();
    default:  // the queue is never closed; treat anything else as the session gone
      co_return ErrAgentOffline;
  }
}

// Waits in two stages. While the envelope is still queued, the end of `ctx` releases the caller;
// once the writer has signalled `taken`, only the write's outcome or the end of the session does,
// so a caller is not told "cancelled" about an envelope that is being written.
boost::asio::awaitable<rt::Error> AgentSession::SendTunnelToAgentContext(
    rt::ContextPtr ctx, GatewayEnvelopePtr envelope) {
  if (!ctx) ctx = rt::Background();
  if (Closed()) co_return ErrAgentOffline;
  auto result = rt::MakeChan<rt::Error>(1);
  auto taken = rt::MakeChan<bool>(1);
  OutboundEnvelope out(std::move(envelope), ctx, result, taken);
  if (rt::Error err = co_await enqueue(ctx, std::move(out), tunnelToAgent_)) co_return err;

  // Until the writer takes it: the outcome, the done signal or the context.
  auto r = co_await rt::RecvFirst(internal::WaitOnBoth(done_, ctx), result, taken);
  // The outcome is looked at first, since a finished write matters more than the news that it was
  // taken. Index 1 is `ctx`, the second signal handed to WaitOnBoth.
  if (r.Got<0>()) co_return r.Item<0>();
  if (r.status == rt::RecvStatus::kCanceled && r.ctx_index == 1) co_return r.err;
  if (!r.Got<1>()) co_return ErrAgentOffline;
  // Being written: its outcome, or the session's end.
  auto w = co_await rt::RecvFirst(rt::WaitOn(done_), result);
  if (w.Got<0>()) co_return w.Item<0>();
  co_return ErrAgentOffline;
}

// Unlike the tunnel variant, `ctx` ends the wait even after the writer took the envelope, so a
// context error does not prove that nothing was sent.
boost::asio::awaitable<rt::Error> AgentSession::SendToAgentContext(rt::ContextPtr ctx,
                                                                   GatewayEnvelopePtr envelope) {
  if (!ctx) ctx = rt::Background();
  if (Closed()) co_return ErrAgentOffline;
  auto result = rt::MakeChan<rt::Error>(1);
  OutboundEnvelope out(std::move(envelope), ctx, result);
  rt::Error err = co_await enqueue(ctx, std::move(out), toAgent_);
  if (err) co_return err;

  // The writer's outcome, the done signal or the context, whichever comes first.
  auto r = co_await rt::RecvFirst(internal::WaitOnBoth(done_, ctx), result);
  if (r.ok()) co_return r.Item<0>();
  if (r.status == rt::RecvStatus::kCanceled && r.ctx_index == 1) co_return r.err;
  co_return ErrAgentOffline;
}

// Returns once the envelope is queued, not once it is written; a later write error arrives on
// `failures`.
boost::asio::awaitable<rt::Error> AgentSession::QueueToAgentContext(
    rt::ContextPtr ctx, GatewayEnvelopePtr envelope, rt::ChanPtr<rt::Error> failures) {
  if (!ctx) ctx = rt::Background();
  if (Closed()) co_return ErrAgentOffline;
  OutboundEnvelope out(std::move(envelope), ctx, std::move(failures), /*failuresOnly=*/true);
  co_return co_await enqueue(ctx, std::move(out), toAgent_);
}

// Never waits. A full queue gives {false, no error}, which lets the caller tell a busy agent from
// one that is gone.
AgentSession::TrySendResult AgentSession::TrySendToAgent(GatewayEnvelopePtr envelope) {
  if (Closed() || done_->Done()) return {false, ErrAgentOffline};
  switch (toAgent_->TrySend(OutboundEnvelope(std::move(envelope), nullptr, nullptr))) {
    case rt::SendStatus::kOk:
      return {true, {}};
    case rt::SendStatus::kFull:
      return {false, {}};
    default:
      return {false, ErrAgentOffline};
  }
}

// outboundRun_ counts the normal envelopes taken since the last tunnel one. It is updated without
// a lock, so only one writer may take items at a time.
WriterItem AgentSession::tookOutbound(OutboundEnvelope out, bool tunnel) {
  outboundRun_ = tunnel ? 0 : outboundRun_ + 1;
  out.MarkTaken();
  WriterItem item;
  item.kind = WriterItem::kOutbound;
  item.outbound = std::move(out);
  return item;
}

std::optional<WriterItem> AgentSession::TryNextForWriter() {
  if (std::optional<GatewayEnvelopePtr> ping = pingCh_->TryRecv()) {
    WriterItem item;
    item.kind = WriterItem::kPing;
    item.ping = std::move(*ping);
    return item;
  }
  const bool tunnelTurn = outboundRun_ >= kOutboundTurnsBeforeTunnel;
  for (int i = 0; i < 2; ++i) {
    // With tunnelTurn false the loop tries normal, then tunnel; with it true, tunnel, then normal.
    // If the tunnel lane is empty on its turn, a normal envelope goes out and the count keeps
    // growing, so the tunnel lane stays first until it yields one.
    const bool tunnel = (i == 0) == tunnelTurn;
    if (std::optional<OutboundEnvelope> out = (tunnel ? tunnelToAgent_ : toAgent_)->TryRecv()) {
      return tookOutbound(std::move(*out), tunnel);
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<WriterItem> AgentSession::NextForWriter(rt::ContextPtr conn_ctx) {
  // TryNextForWriter does not look at the signals, so they are checked here; otherwise a closed
  // session would go on handing out what is still queued.
  if (!done_->Done() && !(conn_ctx && conn_ctx->Done())) {
    if (std::optional<WriterItem> item = TryNextForWriter()) co_return std::move(*item);
  }
  // Nothing waits: whichever comes first (the ping slot before the queues
  // when several arrive at once); an ended signal wins over all.
  WriterItem item;
  auto r = co_await rt::RecvFirst(internal::WaitOnBoth(done_, conn_ctx), pingCh_, toAgent_,
                                  tunnelToAgent_);
  // If a signal ended the wait, no branch matches and `item` goes back as it was constructed.
  if (r.Got<0>()) {
    item.kind = WriterItem::kPing;
    item.ping = std::move(r.Item<0>());
  } else if (r.Got<1>()) {
    item = tookOutbound(std::move(r.Item<1>()), false);
  } else if (r.Got<2>()) {
    item = tookOutbound(std::move(r.Item<2>()), true);
  }
  co_return item;
}

// A new ping pushes out the oldest waiting one when the slot is full, so a slow writer does not
// build up stale pings.
bool AgentSession::QueuePing(GatewayEnvelopePtr ping) {
  if (done_->Done()) return false;
  return pingCh_->SendDropOldest(std::move(ping)) == rt::SendStatus::kOk;
}

// A second registration under the same id wins: the earlier stream is taken out of the map and
// closed after the lock is released.
rt::Result<AgentStreamPtr> AgentSession::registerStream(const std::string& request_id) {
  auto stream = std::make_shared<agentStream>();
  AgentStreamPtr replaced;
  {
    streamStripe& stripe = stripeFor(request_id);
    std::lock_guard<std::mutex> lock(stripe.mu);
    if (closed_.load(std::memory_order_acquire)) {
      stream->close();
      return ErrAgentOffline;
    }
    AgentStreamPtr& slot = stripe.streams[request_id];
    replaced = std::move(slot);
    slot = stream;
  }
  if (replaced) replaced->close();  // its waiter sees its done signal
  return stream;
}

void AgentSession::unregisterStream(const std::string& request_id, const AgentStreamPtr& stream) {
  if (!stream) return;
  bool removed = false;
  {
    streamStripe& stripe = stripeFor(request_id);
    std::lock_guard<std::mutex> lock(stripe.mu);
    auto it = stripe.streams.find(request_id);
    // Compares the stream as well as the id. If A registered "r1" and B then replaced it, A's late
    // call finds B in the map and leaves it alone.
    if (it != stripe.streams.end() && it->second == stream) {
      stripe.streams.erase(it);
      removed = true;
    }
  }
  if (removed) stream->close();
}

// Locks one stripe after another, so under concurrent changes the sum may match no single moment.
size_t AgentSession::StreamCount() const {
  size_t n = 0;
  for (const streamStripe& stripe : streams_) {
    std::lock_guard<std::mutex> lock(stripe.mu);
    n += stripe.streams.size();
  }
  return n;
}

void AgentSession::dispatch(const AgentEnvelopePtr& envelope) {
  const std::string& id = envelope ? envelope->request_id() : kEmpty;
  AgentStreamPtr stream;
  {
    streamStripe& stripe = stripeFor(id);
    std::lock_guard<std::mutex> lock(stripe.mu);
    auto it = stripe.streams.find(id);
    if (it == stripe.streams.end()) return;
    // The shared pointer is copied so that the stream stays alive after the lock is released, even
    // if it is unregistered meanwhile.
    stream = it->second;
  }
  if (stream->closed()) return;
  // Delivery does not wait, so one slow consumer cannot stall replies to the others. A full
  // channel closes the stream instead of leaving a silent gap in it; the entry stays in the map
  // until it is unregistered, and later envelopes stop at the check above.
  if (stream->ch()->TrySend(envelope) == rt::SendStatus::kFull) stream->close();
}

}  // namespace bellwick::session
