/*
 * Carries one browser WebSocket from its first frame to its close. serveBrowser builds the
 * connection, init wires the socket adapter to the writer core, and serve runs the handshake and
 * then the read loop, which answers bad frames itself and passes the rest to dispatch, either
 * inline or on a request task. Answers travel back through send and sendEncoded into the core's
 * queue; only a refused hello is written straight to the socket. Tasks hold the connection
 * strongly while callbacks hold it weakly, so the object can outlive serveBrowser until its last
 * request task ends.
 */
#include "protocol/pbws/browser_conn.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <span>
#include <utility>
#include <vector>

#include "observability/log.h"
#include "observability/proto_usage.h"
#include "protocol/pbws/hello.h"
#include "protocol/shared/wire.h"
#include "rt/runtime.h"
#include "rt/text.h"
#include "rt/unix_time.h"

namespace bellwick::pbws {
namespace {

using boost::asio::awaitable;

// Relaxed order is enough: fetch_add alone makes each value unique, and no other data is published
// through the counter.
std::atomic<uint64_t> g_browserConnections{0};

// The WebSocket of a browser connection as the writer sees it. The read
// deadline is kept here and enforced by one timer on the connection's
// executor that cuts the socket once the deadline passes (re-armed when it
// finds the deadline moved on); moving the deadline forward (every inbound
// message and pong) is one atomic store. A timer and its pending wait, not a
// task of its own: an idle connection holds a few dozen bytes for it.
class browserSocket final : public wscore::Socket,
                            public std::enable_shared_from_this<browserSocket> {
 public:
  browserSocket(net::WebSocketPtr ws, boost::asio::any_io_executor executor)
      : ws_(std::move(ws)), executor_(std::move(executor)), timer_(executor_) {}

  awaitable<rt::Error> Write(int messageType, wscore::Bytes data,
                             wscore::Duration timeout) override {
    // A null buffer is sent as an empty message. `data` is a by-value parameter, so the coroutine
    // frame keeps the bytes alive until the write has completed.
    if (!data) data = std::make_shared<const std::string>();
    co_return co_await ws_->WriteMessage(
        messageType == wscore::kTextMessage ? net::MessageType::kText : net::MessageType::kBinary,
        *data, timeout > wscore::Duration::zero() ? timeout : net::kNoTimeout);
  }

  // The writer's batch as one WebSocket write. Only the writer calls it, one
  // batch at a time, so the message list is kept for the next batch.
  awaitable<rt::Error> WriteBatch(std::span<const wscore::Frame> frames,
                                  wscore::Duration timeout) override {
    batch_.clear();
    for (const wscore::Frame& f : frames) {
      // The entries only view the frames' bytes, so the caller's frames must stay alive until
      // WriteMessages returns. Clearing the list afterwards leaves no stale views but keeps its
      // capacity.
      batch_.push_back({f.MessageType == wscore::kTextMessage ? net::MessageType::kText
                                                              : net::MessageType::kBinary,
                        f.Data ? std::string_view(*f.Data) : std::string_view()});
    }
    rt::Error err = co_await ws_->WriteMessages(
        batch_, timeout > wscore::Duration::zero() ? timeout : net::kNoTimeout);
    batch_.clear();
    co_return err;
  }

  awaitable<rt::Error> Ping(wscore::Duration timeout) override {
    co_return co_await ws_->Ping({},
                                 timeout > wscore::Duration::zero() ? timeout : net::kNoTimeout);
  }

  void SetReadDeadline(rt::TimePoint deadline) override {
    // The deadline is stored before the watch is started; otherwise the first watch() could read
    // the initial 0, a time long past, and abort a healthy socket. The exchange lets only the
    // first call start the watch. Later calls just store: with a wait armed for t=60 and the
    // deadline moved to t=80, the timer wakes at 60, sees 80 and waits again.
    deadline_.store(deadline.time_since_epoch().count(), std::memory_order_release);
    if (watching_.exchange(true, std::memory_order_acq_rel)) return;
    boost::asio::dispatch(executor_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->watch();
    });
  }

  void CloseNow() override {
    // Set before the abort so that a watch() running from now on returns instead of arming the
    // timer again. The pending wait is not cancelled, which avoids touching the timer from outside
    // its executor.
    closed_.store(true, std::memory_order_release);
    ws_->Abort();
  }

 private:
  // On executor_: cuts the socket once the deadline passed, or waits for it.
  // The wait holds the socket weakly; after a close it ends at its next turn.
  void watch() {
    if (closed_.load(std::memory_order_acquire)) return;
    const rt::TimePoint at{rt::Clock::duration(deadline_.load(std::memory_order_acquire))};
    if (rt::Clock::now() >= at) {
      ws_->Abort();  // the pending read fails
      return;
    }
    // No other wait is pending here: watch() is entered once from SetReadDeadline and afterwards
    // only from this timer's own handler, so a single chain of waits exists.
    timer_.expires_at(at);
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      // An error means the wait was cancelled, as happens when the timer is destroyed.
      if (ec) return;
      if (auto self = weak.lock()) self->watch();
    });
  }

  net::WebSocketPtr ws_;
  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer timer_;
  std::atomic<bool> closed_{false};
  std::atomic<rt::Clock::rep> deadline_{0};
  // Set by the first SetReadDeadline and never cleared, which keeps it to one watch per socket.
  std::atomic<bool> watching_{false};
  std::vector<net::OutgoingMessage> batch_;
};

// Overwrites `err` on success as well as on failure, and returns null exactly when it is set. The
// result is a pointer to const bytes, so many queues can share it without copying.
wscore::Bytes EncodeShared(const gw::WebServerFrame& frame, rt::Error& err) {
  auto out = std::make_shared<std::string>();
  err = shared::EncodeTo(frame, *out);
  if (err) return nullptr;
  return out;
}

}  // namespace

// fetch_add returns the old value, hence the + 1: the first connection gets "b1:", the second
// "b2:".
std::string browserIDPrefix() {
  return "b" + std::to_string(g_browserConnections.fetch_add(1, std::memory_order_relaxed) + 1) +
         ":";
}

wscore::Config browserWriterConfig(const ServerSettings* cfg, const Settings& settings,
                                   std::string remote) {
  wscore::Config c;
  c.WriteTimeout = settings.writeTimeout;
  c.QueueSize = cfg ? cfg->WebSocketWriteQueueSize : 0;
  c.QueueBytes = kBrowserQueueBytes;
  c.HeartbeatPeriod = settings.browserHeartbeatPeriod;
  c.HeartbeatGrace = cfg ? cfg->WebSocketHeartbeatGrace : wscore::Duration::zero();
  c.Remote = std::move(remote);
  return c;
}

// The fallback executor is read from the member srv_, not from the parameter, which has already
// been moved from. This relies on srv_ being declared before executor_ in the class.
browserConn::browserConn(ServerPtr srv, net::WebSocketPtr ws, boost::asio::any_io_executor executor,
                         admissionPtr adm)
    : srv_(std::move(srv)),
      admission_(std::move(adm)),
      executor_(executor ? std::move(executor) : srv_->sm()->executor()),
      conn_(std::move(ws)),
      idPrefix_(browserIDPrefix()) {}

// Separate from the constructor because weak_from_this yields an empty pointer until a shared_ptr
// owns the object. The order matters: the core needs socket_, and the first read deadline needs
// the core's idle time-out.
void browserConn::init() {
  socket_ = std::make_shared<browserSocket>(conn_, executor_);
  wscore::Config cfg = browserWriterConfig(srv_->cfg(), srv_->settings(), conn_->RemoteAddr());
  // The writer's close releases the subscriptions; a weak reference, so the
  // connection is not kept alive by its own writer.
  std::weak_ptr<browserConn> weak = weak_from_this();
  cfg.OnClose = [weak] {
    if (auto self = weak.lock()) self->releaseSubscriptions();
  };
  core_ = wscore::NewConn(executor_, socket_, std::move(cfg));
  // Weak because the core was given a socket that holds this same WebSocket; a strong pointer in
  // the WebSocket's callback could keep all of them alive in a cycle.
  std::weak_ptr<wscore::Conn> weakCore = core_;
  conn_->SetControlCallback([weakCore](net::ControlKind kind, std::string_view) {
    if (kind != net::ControlKind::kPong) return;  // pings are answered by the WebSocket layer
    if (auto c = weakCore.lock()) c->TouchInboundActivity();
  });
  // The hello must arrive within one idle time-out.
  socket_->SetReadDeadline(rt::DeadlineAfter(core_->IdleTimeout()));
}

void browserConn::close() {
  // core_ is null until init has run, so closing earlier does nothing.
  if (core_) core_->Close();
}

// ---- Reading -------------------------------------------------------------------------

awaitable<browserConn::readResult> browserConn::readFrame() {
  // Returns the next binary frame and skips text messages. A failed read and an undecodable
  // message both come back with ok = false, and the callers end the connection in either case.
  for (;;) {
    rt::Result<net::Message> m = co_await conn_->ReadMessage();
    if (!m) co_return readResult{};
    if (m->type != net::MessageType::kBinary) {
      core_->TouchInboundActivity();  // text messages only count as activity
      continue;
    }
    readResult r;
    if (shared::DecodeInto(m->data, r.frame)) co_return readResult{};
    r.ok = true;
    co_return r;
  }
}

awaitable<bool> browserConn::handshake() {
  readResult first = co_await readFrame();
  if (!first.ok) co_return false;
  // Refers into `first`, which stays in the coroutine frame, so it remains valid across the awaits
  // below.
  const gw::WebClientFrame& in = first.frame;
  // A first frame with another payload passes null here, so vetHello also decides on a missing
  // hello.
  Vetted v = vetHello(in.has_hello() ? &in.hello() : nullptr, gw::CLIENT_ROLE_BROWSER,
                      srv_->settings().token);
  if (!v.ok) {
    logSignInRefused("browser", v.refusal, conn_->RemoteAddr());
    gw::WebServerFrame refusal;
    refusal.set_request_id(in.request_id());
    *refusal.mutable_hello() = srv_->serverHello(false, v.refusal, "", kBrowserReadLimit);
    // No writer runs yet: the refusal goes straight to the socket.
    (void)co_await writeDirectMessage(conn_, srv_->writeTimeout(), refusal);
    // Closes only after the refusal has been written, so the browser can read the reason before
    // the close.
    co_await closeUnauthorized(conn_, srv_->writeTimeout());
    co_return false;
  }
  // The pre-hello place becomes one of the endpoint's slots, and frames may
  // now be as large as the endpoint allows.
  switch (admission_ ? admission_->admit() : admission::kAdmitted) {
    case admission::kAdmitted:
      break;
    case admission::kEvicted:
      co_return false;  // cut to make room for a newer connection
    case admission::kFull: {
      // admission_ cannot be null in this branch: without one, the switch takes kAdmitted.
      logSignInRefused("browser", admission_->fullText(), conn_->RemoteAddr());
      gw::WebServerFrame refusal;
      refusal.set_request_id(in.request_id());
      *refusal.mutable_hello() =
          srv_->serverHello(false, admission_->fullText(), "", kBrowserReadLimit);
      (void)co_await writeDirectMessage(conn_, srv_->writeTimeout(), refusal);
      co_await closeFull(conn_, srv_->writeTimeout(), admission_->fullText());
      co_return false;
    }
  }
  conn_->SetReadLimit(static_cast<uint64_t>(kBrowserReadLimit));
  core_->SetAuthorized();
  core_->TouchInboundActivity();
  // Must run before the hello below, which goes through the core's queue rather than directly to
  // the socket.
  core_->StartWriteLoop();
  startEventForwarders();
  std::weak_ptr<browserConn> weak = weak_from_this();
  core_->StartHeartbeat([weak]() -> std::optional<wscore::Frame> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    return self->buildHeartbeatPing();
  });
  gw::WebServerFrame hello;
  hello.set_request_id(in.request_id());
  *hello.mutable_hello() = srv_->serverHello(true, "", "", kBrowserReadLimit);
  // A returned error means the hello was not queued. The browser would then wait for an answer
  // that never comes, so the connection is closed.
  if (co_await send(wscore::FrameClassResponse, "hello", hello)) {
    close();
    co_return false;
  }
  // Runs on the reader, so no further browser frame is read until the replay has finished.
  co_await replaySnapshots();
  co_return true;
}

awaitable<void> browserConn::serve() {
  if (!co_await handshake()) co_return;
  auto& usage = observability::Usage();
  usage.v2_browser_connections_total.fetch_add(1, std::memory_order_relaxed);
  usage.v2_browser_connections_active.fetch_add(1, std::memory_order_relaxed);
  // Takes the connection off the active count on every way out of the loop, including an
  // exception. The total above is not reduced, and refused hellos reach neither counter.
  struct activeGuard {
    ~activeGuard() {
      observability::Usage().v2_browser_connections_active.fetch_sub(1, std::memory_order_relaxed);
    }
  } guard;

  for (;;) {
    readResult r = co_await readFrame();
    if (!r.ok) co_return;
    gw::WebClientFrame& f = r.frame;
    core_->TouchInboundActivity();
    wscore::Allowance a = rateLimiter_.Allow();
    if (!a.allowed) {
      // With the limit of three refusals in a row, the first two are answered with an error and
      // the third ends the connection without one.
      if (a.disconnect) co_return;
      (void)co_await sendLocalError(f.request_id(), kTooManyRequests);
      continue;
    }
    switch (f.payload_case()) {
      // Protobuf also reports this case when the sender used a payload field unknown to this
      // build, so such a frame gets the same answer as an empty one.
      case gw::WebClientFrame::PAYLOAD_NOT_SET:
        (void)co_await sendLocalError(f.request_id(), kFramePayloadRequired);
        break;
      // Awaiting these here keeps them in arrival order: a subscribe followed by an unsubscribe
      // for the same key cannot overtake each other, as they could on separate tasks. They take no
      // dispatch slot, but reading pauses until each is done.
      case gw::WebClientFrame::kChatSubscribe:
      case gw::WebClientFrame::kChatUnsubscribe:
      case gw::WebClientFrame::kWorkspaceSubscribe:
      case gw::WebClientFrame::kWorkspaceUnsubscribe:
        co_await dispatch(std::move(f));  // on the reader, one at a time
        break;
      // Nothing left to do: the activity was recorded right after the read.
      case gw::WebClientFrame::kPong:
        break;
      case gw::WebClientFrame::kHello:
        (void)co_await sendLocalError(f.request_id(), kAlreadyAuthenticated);
        break;
      default:
        // The slot is taken here, before the task exists, so the reader can refuse at once; the
        // task's slotGuard gives it back.
        if (!dispatchLimiter_.TryAcquire()) {
          (void)co_await sendLocalError(f.request_id(), kTooManyConcurrentRequests);
          break;
        }
        startRequestTask(std::move(f));
        break;
    }
  }
}

// The caller must already hold a dispatch slot. The shared_from_this parameter keeps the
// connection, and with it the limiter the guard refers to, alive until the task has ended; the
// guard is a local and is destroyed before that parameter.
void browserConn::startRequestTask(gw::WebClientFrame frame) {
  rt::Spawn(
      executor_,
      [](std::shared_ptr<browserConn> self, gw::WebClientFrame f) -> awaitable<void> {
        // The slot goes back however the request ends.
        struct slotGuard {
          wscore::DispatchLimiter& l;
          ~slotGuard() { l.Release(); }
        } guard{self->dispatchLimiter_};
        co_await self->dispatch(std::move(f));
      }(shared_from_this(), std::move(frame)),
      "browser request");
}

// ---- Dispatch ------------------------------------------------------------------------

namespace {

// The requests that name an agent.
bool needsAgentID(gw::WebClientFrame::PayloadCase payload) {
  switch (payload) {
    case gw::WebClientFrame::kStatusGet:
    case gw::WebClientFrame::kChatSubscribe:
    case gw::WebClientFrame::kChatUnsubscribe:
    case gw::WebClientFrame::kChatPrepare:
    case gw::WebClientFrame::kChatCommand:
    case gw::WebClientFrame::kAgentRequest:
    case gw::WebClientFrame::kWorkspaceSubscribe:
    case gw::WebClientFrame::kWorkspaceUnsubscribe:
      return true;
    // A new payload that names an agent must be added above, or its handler would be called with
    // an empty agent id.
    default:
      return false;
  }
}

}  // namespace

awaitable<void> browserConn::dispatch(gw::WebClientFrame frame) {
  observability::Usage().v2_browser_requests_total.fetch_add(1, std::memory_order_relaxed);
  // Both ids are trimmed, so " a1 " becomes "a1" and an id of spaces counts as missing. Errors
  // sent from here echo the trimmed request id, while those from serve echo it as received.
  std::string requestID(rt::TrimSpace(frame.request_id()));
  std::string agentID(rt::TrimSpace(frame.agent_id()));
  if (agentID.empty() && needsAgentID(frame.payload_case())) {
    (void)co_await sendLocalError(requestID, "agent_id is required");
    co_return;
  }
  // Every case returns, so a payload without one falls through to the unsupported answer at the
  // end. The hello, pong and unset cases are handled by serve before it calls dispatch.
  switch (frame.payload_case()) {
    case gw::WebClientFrame::kHello:
      (void)co_await sendLocalError(requestID, kAlreadyAuthenticated);
      co_return;
    case gw::WebClientFrame::kPong:
      co_return;
    case gw::WebClientFrame::kAgentList:
      co_await handleAgentList(std::move(requestID));
      co_return;
    case gw::WebClientFrame::kChatActivities:
      co_await handleChatActivities(std::move(requestID));
      co_return;
    case gw::WebClientFrame::kStatusGet:
      co_await handleStatusGet(std::move(requestID), std::move(agentID));
      co_return;
    case gw::WebClientFrame::kChatSubscribe:
      co_await handleChatSubscribe(std::move(requestID), std::move(agentID),
                                   frame.chat_subscribe());
      co_return;
    case gw::WebClientFrame::kChatUnsubscribe:
      co_await handleChatUnsubscribe(std::move(requestID), std::move(agentID),
                                     frame.chat_unsubscribe());
      co_return;
    case gw::WebClientFrame::kChatPrepare:
      co_await handleChatPrepare(std::move(requestID), std::move(agentID), frame.chat_prepare());
      co_return;
    case gw::WebClientFrame::kChatCommand:
      co_await handleChatCommand(std::move(requestID), std::move(agentID), frame.chat_command());
      co_return;
    case gw::WebClientFrame::kAgentRequest:
      // The envelope is moved out rather than copied; `frame` must not be read after this.
      co_await handleAgentRequest(std::move(requestID), std::move(agentID),
                                  std::move(*frame.mutable_agent_request()));
      co_return;
    case gw::WebClientFrame::kWorkspaceSubscribe:
      co_await handleWorkspaceSubscribe(std::move(requestID), std::move(agentID),
                                        frame.workspace_subscribe());
      co_return;
    case gw::WebClientFrame::kWorkspaceUnsubscribe:
      co_await handleWorkspaceUnsubscribe(std::move(requestID), std::move(agentID),
                                          frame.workspace_unsubscribe());
      co_return;
    case gw::WebClientFrame::PAYLOAD_NOT_SET:
      (void)co_await sendLocalError(requestID, kFramePayloadRequired);
      co_return;
  }
  (void)co_await sendLocalError(requestID, kUnsupportedFramePayload);
}

// ---- Sending -------------------------------------------------------------------------

awaitable<rt::Error> browserConn::send(wscore::FrameClass cls, std::string_view kind,
                                       const gw::WebServerFrame& frame) {
  rt::Error err;
  wscore::Bytes bytes = EncodeShared(frame, err);
  if (err) co_return err;
  co_return co_await sendEncoded(cls, kind, frame.request_id(), std::move(bytes));
}

awaitable<rt::Error> browserConn::sendEncoded(wscore::FrameClass cls, std::string_view kind,
                                              std::string requestID, wscore::Bytes bytes) {
  wscore::Frame f;
  f.Class = cls;
  f.RequestID = std::move(requestID);
  f.Kind = kind;
  f.MessageType = wscore::kBinaryMessage;
  // Moves only the pointer, so bytes shared by many connections are queued without a copy.
  f.Data = std::move(bytes);
  co_return co_await core_->Enqueue(std::move(f));
}

awaitable<rt::Error> browserConn::sendLocalError(std::string_view requestID,
                                                 std::string_view message) {
  // Callers in the read loop and dispatch ignore the result: if the error cannot be queued, there
  // is nothing further to tell the browser.
  gw::WebServerFrame out;
  out.set_request_id(std::string(requestID));
  out.mutable_local_error()->set_message(std::string(message));
  co_return co_await send(wscore::FrameClassControl, "local_error", out);
}

// Called by the core's heartbeat for each ping, so the timestamp is current. The frame is returned
// rather than queued here, and an encoding failure yields no frame.
std::optional<wscore::Frame> browserConn::buildHeartbeatPing() {
  gw::WebServerFrame out;
  out.mutable_ping()->set_timestamp(rt::UnixNow());
  rt::Error err;
  wscore::Bytes bytes = EncodeShared(out, err);
  if (err) return std::nullopt;
  wscore::Frame f;
  f.Class = wscore::FrameClassHeartbeat;
  f.Kind = "ping";
  f.MessageType = wscore::kBinaryMessage;
  f.Data = std::move(bytes);
  return f;
}

// ---- The endpoint's part ---------------------------------------------------------------

awaitable<void> serveBrowser(ServerPtr srv, net::WebSocketPtr ws, admissionPtr adm) {
  // The handler runs on the connection's own executor (its event loop, or
  // its strand on the shared pool): the connection's tasks stay there too.
  auto ex = co_await boost::asio::this_coro::executor;
  auto conn =
      std::make_shared<browserConn>(std::move(srv), std::move(ws), std::move(ex), std::move(adm));
  // Needs the shared_ptr made above, since init hands out weak references to the connection.
  conn->init();
  co_await conn->serve();
  conn->close();  // runs the subscriptions' release; queued frames are dropped
}

}  // namespace bellwick::pbws
