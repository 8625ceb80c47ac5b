// One agent connection on "/ws/v2/agent": the hello handshake, then the
// reader (the request's own coroutine), the dispatcher, the writer, the
// heartbeat and the two watchers, all tied to one connection context. See
// README.md for the design.
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "observability/log.h"
#include "observability/proto_usage.h"
#include "protocol/pbws/agent_frame.h"
#include "protocol/pbws/hello.h"
#include "protocol/pbws/internal/inbound.h"
#include "protocol/pbws/internal/uuid.h"
#include "protocol/pbws/server.h"
#include "protocol/shared/wire.h"
#include "rt/chan.h"
#include "rt/loop_pool.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "rt/text.h"
#include "rt/unix_time.h"

namespace bellwick::pbws {

namespace gw = ::bellwick::gateway::v2;
using boost::asio::awaitable;

namespace {

using FramePtr = std::shared_ptr<gw::AgentClientFrame>;
using InboundQueue = rt::ChanPtr<internal::queuedAgentEnvelope>;

// The reader's hand-over to the dispatcher, as the writer sees it: frames
// read and not yet dispatched will most likely queue an acknowledgement or an
// answer at once.
struct agentInbound {
  explicit agentInbound(InboundQueue q) : queue(std::move(q)) {}
  // True while an envelope the reader handed over is not yet dispatched (in
  // the queue, on its way to the dispatcher or in its hands).
  bool busy() const { return handedOver() != dispatched.load(std::memory_order_relaxed); }
  uint64_t handedOver() const { return frames.load(std::memory_order_relaxed); }

  const InboundQueue queue;
  std::atomic<uint64_t> frames{0};      // envelopes the reader has handed over
  std::atomic<uint64_t> dispatched{0};  // of those, the ones dispatched
};

struct ReadFrame {
  FramePtr frame;  // null: the read or the decoding failed, or the budget is spent
  int64_t size = 0;
  bool overBudget = false;  // the message did not fit the inbound budget (nothing decoded)
};

// Reads messages until a binary one arrives (text messages are skipped and
// are no sign of life) and decodes it. `deadline` bounds the whole wait. With
// a budget, the message's size is reserved before the decode (a decode can
// take more than the bytes read), and given back when the read ends in no
// envelope; the caller releases it once the envelope is dispatched.
awaitable<ReadFrame> readAgentFrame(const net::WebSocketPtr& ws,
                                    rt::TimePoint deadline = rt::TimePoint::max(),
                                    internal::inboundBudget* budget = nullptr) {
  for (;;) {
    Duration timeout = net::kNoTimeout;
    if (deadline != rt::TimePoint::max()) {
      timeout = deadline - rt::Clock::now();
      if (timeout <= Duration::zero()) timeout = Duration(1);
    }
    rt::Result<net::Message> m = co_await ws->ReadMessage(timeout);
    if (!m) co_return ReadFrame{};
    if (m->type != net::MessageType::kBinary) continue;
    const auto size = static_cast<int64_t>(m->data.size());
    if (budget && !budget->TryReserve(size)) co_return ReadFrame{nullptr, size, true};
    auto frame = std::make_shared<gw::AgentClientFrame>();
    // A large tunnel body keeps the message's buffer rather than a copy.
    const bool failed = static_cast<bool>(DecodeAgentClientFrame(std::move(m->data), *frame));
    if (budget && (failed || !frame->has_envelope())) budget->Release(size);
    if (failed) co_return ReadFrame{};
    co_return ReadFrame{std::move(frame), size};
  }
}

// A refused hello, then the connection's end as `close` says.
awaitable<void> refuseAgent(ServerPtr srv, net::WebSocketPtr ws, std::string_view text,
                            refusalClose close) {
  gw::AgentServerFrame frame;
  *frame.mutable_hello() =
      srv->serverHello(false, text, "", static_cast<uint64_t>(srv->readLimit()));
  co_await refuseHello(ws, srv->writeTimeout(), frame, text, close, "agent");
}

void noteAgentInboundOverflow(const session::AgentSessionPtr& s, int64_t size,
                              std::string_view reason) {
  observability::Usage().v2_agent_inbound_overflows_total.fetch_add(1);
  observability::Warn("agent_inbound_overflow",
                      {{"agent_id", std::string(rt::TrimSpace(s->AgentID()))},
                       {"session_id", std::string(rt::TrimSpace(s->SessionID()))},
                       {"lane", "agent_inbound"},
                       {"size", size},
                       {"reason", reason}});
}

// Starts one task of the connection. A task that ends by an exception ends
// the connection too, and the exception is logged as "task failed".
template <class Executor>
void spawnConnTask(const Executor& ex, awaitable<void> task, rt::ContextPtr conn,
                   const char* name) {
  boost::asio::co_spawn(ex, std::move(task), [conn = std::move(conn), name](std::exception_ptr e) {
    if (!e) return;
    conn->Cancel();
    rt::detail::LogTaskFailure(name, e);
  });
}

// Session watcher: the session's end ends the connection; one replaced by a
// newer sign-in first sends the close frame that says so. The other tasks
// leave a session's end to it: a cancel of theirs would cut the socket under
// that frame. Started by the session's end (watchers below), so that a
// running connection holds no task for it.
awaitable<void> sessionEnded(std::weak_ptr<session::AgentSession> weakS, rt::ContextPtr conn,
                             net::WebSocketPtr ws) {
  session::AgentSessionPtr s = weakS.lock();
  if (s && s->Replaced() && !conn->Done()) {
    (void)co_await ws->CloseNow(kCloseReplaced, kCloseReplacedReason, kCloseReplacedTimeout);
  }
  conn->Cancel();
}

// The two watchers of a running connection, as callbacks on the done signals
// (each hands its work to `ex`, never running it on the thread that ends the
// signal): the session's end starts sessionEnded, and the connection's end
// cuts the socket, so that a read waiting on it fails. They stop watching
// when this is destroyed.
struct connWatchers {
  rt::Context::Registration session;
  rt::Context::Registration socket;
};

template <class Executor>
connWatchers watchConnection(const Executor& ex, const session::AgentSessionPtr& s,
                             const rt::ContextPtr& conn, const net::WebSocketPtr& ws) {
  return connWatchers{
      s->Done()->OnDone([ex, weakS = std::weak_ptr<session::AgentSession>(s), conn, ws] {
        spawnConnTask(ex, sessionEnded(weakS, conn, ws), conn, "agent session watcher");
      }),
      conn->OnDone([ex, ws] { boost::asio::post(ex, [ws] { ws->Abort(); }); })};
}

// Queues a heartbeat ping in the ping slot (a newer one replaces an unsent
// one); false when the session has ended.
bool sendAgentHeartbeat(const session::AgentSessionPtr& s) {
  auto env = std::make_shared<gw::GatewayEnvelope>();
  const int64_t now = rt::UnixNow();
  env->set_request_id("ping-" + internal::NewUUID());
  env->set_timestamp(now);
  env->mutable_ping()->set_timestamp(now);
  if (s->Done()->Done()) return false;
  return s->QueuePing(std::move(env));
}

awaitable<void> agentHeartbeatLoop(ServerPtr srv, session::AgentSessionPtr s, rt::ContextPtr conn,
                                   net::WebSocketPtr ws) {
  const Duration period = srv->heartbeatPeriod();
  rt::TimePoint next = rt::Clock::now() + period;
  for (;;) {
    if (!sendAgentHeartbeat(s)) co_return;
    auto r = co_await rt::RecvFirst(rt::WaitOn{s->Done(), conn}.Until(next));
    if (r.status != rt::RecvStatus::kTimeout) co_return;  // a signal
    // The next tick on the fixed schedule; ticks missed entirely are skipped.
    const rt::TimePoint now = rt::Clock::now();
    next += period;
    if (next <= now) next += period * ((now - next) / period + 1);
    if (srv->sm()->ClearSessionIfHeartbeatStale(s, srv->settings().staleAfter())) co_return;
    co_await ws->Ping(
        "", srv->writeTimeout());  // a failure is found by the read, the writer or staleness
  }
}

awaitable<void> agentDispatcher(ServerPtr srv, session::AgentSessionPtr s, rt::ContextPtr conn,
                                std::shared_ptr<agentInbound> inbound,
                                std::shared_ptr<internal::inboundBudget> budget) {
  const DispatchFunc& custom = srv->options().dispatch;
  for (;;) {
    rt::RecvResult<internal::queuedAgentEnvelope> r =
        co_await inbound->queue->RecvOn(rt::WaitOn{s->Done(), conn});
    if (!r.ok()) {
      if (!s->Done()->Done())
        conn->Cancel();  // the session's end is the watcher's (see sessionEnded)
      co_return;
    }
    if (r.item->envelope) {
      if (custom) {
        co_await custom(s, r.item->envelope);
      } else if (!srv->sm()->dispatchAnswerFromAgent(s, r.item->envelope)) {
        co_await srv->sm()->dispatchFromAgent(s, r.item->envelope);
      }
    }
    inbound->dispatched.fetch_add(1, std::memory_order_relaxed);
    budget->Release(r.item->encodedBytes);
  }
}

// The writer's batch: pings and outbound envelopes taken in the order the
// session hands them out, each wrapped in an AgentServerFrame, written with
// one WriteMessages and then acknowledged.
class agentWriteBatch {
 public:
  static constexpr size_t kMaxEnvelopes = 64;
  static constexpr size_t kMaxBytes = 1 << 20;

  bool full() const { return count_ >= kMaxEnvelopes || bytes_ >= kMaxBytes; }
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  // False when the envelope could not be encoded: the batch taken so far is
  // written, and the connection then ends (the outbound one is acknowledged
  // with ErrCanceled).
  bool takePing(const session::GatewayEnvelopePtr& ping) {
    if (!ping) return true;
    return encode(*ping);
  }
  bool takeOutbound(session::OutboundEnvelope out) {
    if (!out.Envelope()) return true;
    if (rt::Error gone = out.SenderGone()) {
      out.Ack(gone);
      return true;
    }
    if (!encode(*out.Envelope())) {
      out.Ack(rt::ErrCanceled);
      return false;
    }
    acks_.push_back(std::move(out));
    return true;
  }
  std::span<const net::OutgoingMessage> messages() {
    messages_.clear();
    for (size_t i = 0; i < count_; ++i)
      messages_.push_back({net::MessageType::kBinary, encoded_[i]});
    return messages_;
  }
  // Acknowledges every outbound envelope of the batch and empties it.
  void finish(bool written) {
    for (const session::OutboundEnvelope& out : acks_)
      out.Ack(written ? rt::Error() : rt::ErrCanceled);
    acks_.clear();
    messages_.clear();
    for (size_t i = 0; i < count_; ++i) {
      if (encoded_[i].capacity() > kMaxBytes) std::string().swap(encoded_[i]);
    }
    count_ = 0;
    bytes_ = 0;
  }

 private:
  bool encode(const gw::GatewayEnvelope& envelope) {
    if (count_ == encoded_.size()) encoded_.emplace_back();
    if (encodeAgentServerEnvelope(envelope, encoded_[count_])) return false;
    bytes_ += encoded_[count_].size();
    ++count_;
    return true;
  }

  std::vector<std::string> encoded_;  // the first count_ are this batch's; kept for their capacity
  size_t count_ = 0;
  size_t bytes_ = 0;
  std::vector<session::OutboundEnvelope> acks_;
  std::vector<net::OutgoingMessage> messages_;
};

// What a running agent connection weighs on its event loop, counted in
// connections: every browser that works with the agent goes through it
// (their requests and answers, the chat streams), so new connections are
// placed on other loops first.
constexpr int64_t kAgentLoopWeight = 128;

// How long the writer gathers a burst: at most this many rounds through the
// event loop, and only until a few rounds in a row brought nothing (the
// batch's own caps end it sooner).
constexpr int kGatherRounds = 64;
constexpr int kGatherQuietRounds = 2;

// Takes one item as the session hands it out, then what is already waiting
// (pings first, then outbound envelopes, without waiting, up to the batch's
// cap), writes them with one WriteMessages and acknowledges each envelope.
// When the reader has handed frames over since the last write, it first
// yields to their dispatch and takes what it queues: a burst of batches from
// the agent is so acknowledged with one write instead of one per batch.
awaitable<void> agentWriter(ServerPtr srv, session::AgentSessionPtr s, rt::ContextPtr conn,
                            net::WebSocketPtr ws, std::shared_ptr<agentInbound> inbound) {
  const Duration timeout = srv->writeTimeout();
  const auto ex = co_await boost::asio::this_coro::executor;
  agentWriteBatch batch;
  bool encoded = true;
  uint64_t framesAtWrite = inbound->handedOver();
  // The end of the connection wins over what waits, as in NextForWriter.
  auto takeWaiting = [&] {
    const size_t before = batch.size();
    while (encoded && !batch.full() && !s->Done()->Done() && !conn->Done()) {
      std::optional<session::WriterItem> item = s->TryNextForWriter();
      if (!item) break;
      encoded = item->kind == session::WriterItem::kPing
                    ? batch.takePing(item->ping)
                    : batch.takeOutbound(std::move(item->outbound));
    }
    return batch.size() != before;
  };
  for (;;) {
    session::WriterItem item = co_await s->NextForWriter(conn);
    // The connection's end or the session's: the session watcher ends the
    // connection then, after its close frame.
    if (item.kind == session::WriterItem::kEnded) co_return;
    encoded = item.kind == session::WriterItem::kPing
                  ? batch.takePing(item.ping)
                  : batch.takeOutbound(std::move(item.outbound));
    takeWaiting();
    if (inbound->handedOver() != framesAtWrite || inbound->busy()) {
      int quiet = 0;
      for (int round = 0; round < kGatherRounds && encoded && !batch.full(); ++round) {
        if (quiet >= kGatherQuietRounds && !inbound->busy()) break;
        const uint64_t frames = inbound->handedOver();
        co_await boost::asio::post(ex, boost::asio::use_awaitable);
        const bool took = takeWaiting();
        quiet = took || inbound->handedOver() != frames ? 0 : quiet + 1;
      }
    }
    framesAtWrite = inbound->handedOver();
    bool ok = true;
    if (!batch.empty()) ok = !(co_await ws->WriteMessages(batch.messages(), timeout));
    batch.finish(ok);
    if (!ok || !encoded) {
      conn->Cancel();
      co_return;
    }
  }
}

awaitable<void> agentReader(ServerPtr srv, session::AgentSessionPtr s, rt::ContextPtr conn,
                            net::WebSocketPtr ws, std::shared_ptr<agentInbound> inbound,
                            std::shared_ptr<internal::inboundBudget> budget) {
  // The dispatcher starts with the first envelope queued for it: a connection
  // that never sends one holds no task for it.
  bool dispatching = false;
  for (;;) {
    ReadFrame in = co_await readAgentFrame(ws, rt::TimePoint::max(), budget.get());
    if (in.overBudget) {
      noteAgentInboundOverflow(s, in.size, "byte_limit");
      conn->Cancel();
      co_return;
    }
    if (!in.frame) {
      conn->Cancel();
      co_return;
    }
    srv->sm()->TouchHeartbeat(s);
    if (!in.frame->has_envelope()) continue;  // its bytes are given back already
    if (s->Done()->Done() || conn->Done()) {
      budget->Release(in.size);
      co_return;
    }
    session::AgentEnvelopePtr envelope(in.frame, in.frame->mutable_envelope());
    // An answer with nothing ahead of it is routed here at once, as the
    // dispatcher would route it (without waiting), in the order of the reads.
    if (!srv->options().dispatch && !inbound->busy() &&
        srv->sm()->dispatchAnswerFromAgent(s, envelope)) {
      inbound->frames.fetch_add(1, std::memory_order_relaxed);
      inbound->dispatched.fetch_add(1, std::memory_order_relaxed);
      budget->Release(in.size);
      continue;
    }
    if (!dispatching) {
      dispatching = true;
      spawnConnTask(co_await boost::asio::this_coro::executor,
                    agentDispatcher(srv, s, conn, inbound, budget), conn, "agent dispatcher");
    }
    rt::SendStatus st =
        inbound->queue->TrySend(internal::queuedAgentEnvelope{std::move(envelope), in.size});
    if (st == rt::SendStatus::kOk) {
      inbound->frames.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    budget->Release(in.size);
    if (st == rt::SendStatus::kFull) {
      noteAgentInboundOverflow(s, in.size, "frame_limit");
      conn->Cancel();
    }
    co_return;
  }
}

// The hello handshake: the registered session whose successful ServerHello
// has been written, or none when the connection ends here. Its own coroutine,
// so that what the handshake needed is freed before the connection runs.
awaitable<session::AgentSessionPtr> agentHandshake(ServerPtr srv, net::WebSocketPtr ws,
                                                   admissionPtr adm) {
  const Duration helloTimeout =
      srv->options().helloTimeout > Duration::zero() ? srv->options().helloTimeout : kHelloTimeout;
  ReadFrame first = co_await readAgentFrame(ws, rt::DeadlineAfter(helloTimeout));
  if (!first.frame) co_return nullptr;  // read or decoding failure, or no hello in time: silently
  const gw::ClientHello* hello = first.frame->has_hello() ? &first.frame->hello() : nullptr;
  Vetted vet = vetHello(hello, gw::CLIENT_ROLE_AGENT, srv->settings().token);
  if (!vet.ok) {
    co_await refuseAgent(srv, ws, vet.refusal, refusalClose::kUnauthorized);
    co_return nullptr;
  }
  rt::Result<uint64_t> epoch = co_await srv->authenticateAgentHello(*hello);
  if (!epoch) {
    if (rt::Is(epoch.error(), agenttoken::ErrUnauthorizedAgentCredential)) {
      co_await refuseAgent(srv, ws, kUnauthorized, refusalClose::kUnauthorized);
    } else {
      co_await refuseAgent(srv, ws, kStorageUnavailable, refusalClose::kNone);
    }
    co_return nullptr;
  }
  // The peer has proved who it is: its pre-hello place becomes one of the
  // endpoint's slots, and its messages may now be as large as the endpoint
  // allows.
  switch (adm->admit()) {
    case admission::kAdmitted:
      break;
    case admission::kEvicted:
      co_return nullptr;  // cut to make room for a newer connection
    case admission::kFull:
      co_await refuseAgent(srv, ws, adm->fullText(), refusalClose::kFull);
      co_return nullptr;
  }
  ws->SetReadLimit(static_cast<uint64_t>(srv->readLimit()));
  // A large envelope (a tunnelled message of 16 MiB) takes long on a slow
  // link: the write time-out ends only a write the agent stopped taking.
  ws->SetWriteProgress(true);
  ws->SetUnsentLimit(kAgentUnsentBytes);

  // The session is registered under the id the credential check used: the
  // hello's id trimmed by the one rule both sides apply, so that no padded
  // spelling of an id can name a second agent.
  const std::string authID(rt::TrimSpace(hello->agent_id()));
  session::AgentSessionPtr s =
      session::NewAgentSession(authID, hello->agent_version(), internal::NewUUID());
  s->SetCapabilities(hello->capabilities());
  std::shared_ptr<agenttoken::Store> tokens = srv->tokens();
  const uint64_t authEpoch = *epoch;
  auto current = [tokens, authID, authEpoch] {
    return agenttoken::AuthenticationCurrent(tokens.get(), authID, authEpoch);
  };
  if (!srv->sm()->setSession(s, current, true)) {
    co_await refuseAgent(srv, ws, kUnauthorized, refusalClose::kUnauthorized);
    co_return nullptr;
  }

  // From here the end of the connection clears the session.
  gw::AgentServerFrame answer;
  *answer.mutable_hello() =
      srv->serverHello(true, "", s->SessionID(), static_cast<uint64_t>(srv->readLimit()));
  if (co_await writeDirectMessage(ws, srv->writeTimeout(), answer)) {
    srv->sm()->ClearSession(s);
    ws->Abort();
    co_return nullptr;
  }
  co_return s;
}

}  // namespace

awaitable<void> Server::serveAgent(net::WebSocketPtr ws, admissionPtr adm) {
  ServerPtr self = shared_from_this();
  session::AgentSessionPtr s = co_await agentHandshake(self, ws, std::move(adm));
  if (!s) co_return;
  // Held by the running connection on its event loop (see kAgentLoopWeight).
  const rt::LoopPool::Weight loopWeight = rt::LoopPool::WeighCurrent(kAgentLoopWeight);

  // ---- Running ----
  observability::Usage().v2_agent_connects_total.fetch_add(1);
  observability::Usage().v2_agent_active.fetch_add(1);
  rt::ContextPtr conn = rt::WithCancel(rt::Background());
  auto ex = co_await boost::asio::this_coro::executor;

  const connWatchers watchers = watchConnection(ex, s, conn, ws);
  spawnConnTask(ex, agentHeartbeatLoop(self, s, conn, ws), conn, "agent heartbeat");
  auto inbound = std::make_shared<agentInbound>(
      rt::MakeChan<internal::queuedAgentEnvelope>(options_.inboundQueueSize));
  auto budget = std::make_shared<internal::inboundBudget>(options_.inboundBudgetBytes);
  std::weak_ptr<session::Manager> weakSM = sm_;
  std::weak_ptr<session::AgentSession> weakS = s;
  ws->SetControlCallback([weakSM, weakS](net::ControlKind kind, std::string_view) {
    if (kind != net::ControlKind::kPong) return;
    auto sm = weakSM.lock();
    auto session = weakS.lock();
    if (sm && session) sm->TouchHeartbeat(session);
  });
  spawnConnTask(ex, agentWriter(self, s, conn, ws, inbound), conn, "agent writer");

  try {
    co_await agentReader(self, s, conn, ws, inbound, budget);
  } catch (...) {
    conn->Cancel();
    observability::Usage().v2_agent_active.fetch_sub(1);
    sm_->ClearSession(s);
    ws->Abort();
    throw;
  }

  // ---- Release, in this order ----
  // The reader may see the replaced session's end before the watcher has
  // sent its close frame; a second one is not sent.
  if (s->Replaced())
    (void)co_await ws->CloseNow(kCloseReplaced, kCloseReplacedReason, kCloseReplacedTimeout);
  conn->Cancel();
  observability::Usage().v2_agent_active.fetch_sub(1);
  sm_->ClearSession(s);
  ws->Abort();
}

}  // namespace bellwick::pbws
