/*
 * Keeps one websocket link to the gateway alive and carries protobuf frames over it in both
 * directions. Run dials again with a growing delay whenever runOnce ends; runOnce takes one
 * connection through dial, hello exchange and sign-in, then reads frames while a status loop and
 * an idle watch run beside it. Coroutine writes go through writeFrame, while SendIngress lets an
 * ordinary thread send a record and wait for the outcome. Both sides share the current connection,
 * guarded by writeMu_, and the frame limit agreed at sign-in. A connection must be made current
 * before anything, the hello included, can be written.
 */
#include "tervald/link.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <future>
#include <string_view>

#include "net/http.h"
#include "net/websocket.h"
#include "observability/log.h"
#include "rt/runtime.h"
#include "rt/text.h"
#include "rt/timer.h"
#include "rt/unix_time.h"

namespace bellwick::tervald {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

constexpr std::string_view kClientName = "ostrivo-tervald";
constexpr std::string_view kUserAgent = "ostrivo-tervald/0.3.0";

std::string NotImplementedText() {
  return "the headless agent runtime (ostrivo-tervald " + std::string(kVersion) +
         ") does not implement this operation; it is an executor, not a desktop — chat commands "
         "and skills are served, desktop settings and history are not";
}

// Joins with commas and no spaces, so "a" and "b" give "a,b". The test is on the output, not the
// position, so an empty first item leaves no leading comma.
std::string Join(const google::protobuf::RepeatedPtrField<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

gw::ClientHello Hello(const Config& cfg) {
  gw::ClientHello h;
  h.set_protocol_version(2);
  h.set_role(gw::CLIENT_ROLE_AGENT);
  h.set_token(cfg.Token);
  h.set_agent_id(cfg.AgentID);
  h.set_agent_version(std::string(kVersion));
  h.set_client_name(std::string(kClientName));
  h.set_client_version(std::string(kVersion));
  for (const char* c : {"CHAT_INGRESS_V1", "task", "tervald"}) h.add_capabilities(c);
  return h;
}

// Lines that can repeat as fast as frames arrive.
observability::Thinned undecodableFrames;
observability::Thinned replacedSessions;
observability::Thinned refusedRecords;

}  // namespace

// Until a gateway has answered a hello, the frame limit is the local write limit.
Client::Client(const Config& cfg, asio::any_io_executor ex, LinkLimits limits)
    : cfg_(cfg), ex_(std::move(ex)), limits_(limits), frameLimit_(limits.writeLimit) {}

Client::~Client() = default;

// A null pointer marks the link as down: writers that ask afterwards get ErrLinkDown.
void Client::setConn(WebSocketPtr ws) {
  std::lock_guard<std::mutex> lock(writeMu_);
  conn_ = std::move(ws);
}

// Returns a copy of the pointer, so the caller's socket stays alive after the lock is released,
// even if runOnce lets go of it meanwhile. The lock is not held during the write itself.
Client::WebSocketPtr Client::current() {
  std::lock_guard<std::mutex> lock(writeMu_);
  return conn_;
}

// Returns only once the root context has ended, and then with an empty error; every other end of a
// connection leads to another attempt.
awaitable<rt::Error> Client::Run(rt::ContextPtr root) {
  // The end of the root context cuts the live socket, so a read in progress
  // ends at once instead of with the next inbound message.
  rt::Context::Registration abort = root->OnDone([this] {
    if (WebSocketPtr ws = current()) ws->Abort();
  });
  std::chrono::nanoseconds delay = cfg_.ReconnectMin;
  for (;;) {
    rt::Error reason = co_await runOnce(root);
    if (root->Done()) co_return rt::Error();
    // Capping before each use also bounds the doubling below. With a minimum of 1 s and a maximum
    // of 30 s the waits are 1, 2, 4, 8, 16, 30, 30 seconds, as the delay never grows beyond twice
    // the maximum.
    if (delay > cfg_.ReconnectMax) delay = cfg_.ReconnectMax;
    observability::Warn(
        "tervald gateway link dropped; reconnecting",
        {{"backoff", delay}, {"error", reason ? reason.Message() : std::string("unknown")}});
    if (co_await rt::SleepFor(delay, root)) co_return rt::Error();
    delay *= 2;
  }
}

// Serves one connection from dial to loss and returns why it ended. The early returns before
// sign-in skip onDisconnect, which is called only after frameLoop has run.
awaitable<rt::Error> Client::runOnce(rt::ContextPtr root) {
  // 1. Dial; the end of the root context abandons it at once.
  net::DialOptions d;
  d.url = cfg_.GatewayURL;
  d.headers = {{"User-Agent", std::string(kUserAgent)}};
  d.timeout = cfg_.ConnectTimeout;
  d.keepalive_idle = limits_.keepAlive;
  d.keepalive_interval = limits_.keepAlive;
  d.ctx = root;
  int status = 0;
  d.response_status = &status;
  rt::Result<WebSocketPtr> dialled = co_await net::Dial(d);
  // Checked before the dial result, so an ended root is reported as such whether or not the dial
  // succeeded.
  if (root->Done()) co_return root->Err();
  if (!dialled) {
    std::string answer;
    // The status stays 0 when no HTTP response arrived, and the brackets in the message are then
    // empty.
    if (status != 0) answer = std::to_string(status) + " " + std::string(net::StatusText(status));
    co_return rt::WithCause("dial " + RedactURL(cfg_.GatewayURL) + ": " +
                                dialled.error().Message() + " (" + answer + ")",
                            dialled.error());
  }
  WebSocketPtr ws = std::move(*dialled);
  ws->SetReadLimit(limits_.readLimit);

  // 2. The connection is current from here on; it is cut and let go on
  // every way out.
  setConn(ws);
  // Clears the current connection before aborting it, so new writers see a link that is down
  // instead of picking up a dying socket. Being a local, it runs after the status loop has ended
  // and onDisconnect has returned.
  struct Release {
    Client* c;
    WebSocketPtr ws;
    ~Release() {
      c->setConn(nullptr);
      ws->Abort();
    }
  } release{this, ws};
  if (root->Done()) co_return root->Err();  // ended before the abort could see the connection

  // 3-5. The hello and the gateway's answer.
  gw::AgentClientFrame hello;
  *hello.mutable_hello() = Hello(cfg_);
  if (rt::Error err = co_await writeFrame(hello)) co_return rt::Wrap("send hello", err);
  // The handshake read has its own timeout because the idle watch starts only in frameLoop.
  rt::Result<net::Message> m = co_await ws->ReadMessage(cfg_.ConnectTimeout);
  if (!m) co_return rt::Wrap("read hello", m.error());
  gw::AgentServerFrame answer;
  if (!answer.ParseFromString(m->data)) {
    co_return rt::Wrap("hello frame is not a server frame",
                       rt::NewError("proto: cannot parse invalid wire-format data"));
  }
  if (!answer.has_hello())
    co_return rt::NewError("handshake refused: the gateway refused the handshake");
  if (!answer.hello().ok())
    co_return rt::NewError("handshake refused: " + answer.hello().message());
  const uint64_t announced = answer.hello().max_message_bytes();
  // An announced limit of 0 counts as none given. With a local limit of 4 MiB, an announced 1 MiB
  // gives 1 MiB and an announced 16 MiB stays at 4 MiB. The value is kept after a disconnect until
  // the next sign-in replaces it.
  frameLimit_.store(announced > 0 ? std::min(announced, limits_.writeLimit) : limits_.writeLimit);

  // 6-8. Signed in: status loop, then frames until the connection ends.
  observability::Info("tervald signed into the gateway",
                      {{"agent_id", cfg_.AgentID},
                       {"session", answer.hello().session_id()},
                       {"capabilities", Join(answer.hello().capabilities())}});
  rt::ContextPtr statusCtx = rt::WithCancel(root);
  // Has no parent on purpose: it must end when statusLoop reports its exit, not when root ends, or
  // the wait below could return while the loop is still writing.
  rt::ContextPtr statusDone = rt::WithCancel(nullptr);
  rt::Spawn(co_await asio::this_coro::executor, statusLoop(statusCtx, statusDone),
            "tervald status");
  rt::Error err = co_await frameLoop(root, ws);

  // 9. Status loop first, then the runs, then the connection.
  statusCtx->Cancel();
  co_await statusDone->Wait();
  if (onDisconnect) onDisconnect();
  co_return err;
}

// The last sign of life of one connection (an inbound message or a pong),
// and why the idle watch cut it.
struct Client::liveness {
  // Starts at the time of creation, so a fresh connection gets the full idle limit before the
  // first ping.
  std::atomic<int64_t> last{NowNanos()};
  std::mutex mu;
  rt::ContextPtr waiting;  // ended by the next sign of life; guarded by mu
  std::string cut;         // guarded by mu

  static int64_t NowNanos() { return rt::Clock::now().time_since_epoch().count(); }
  // The time is stored before the lock is taken. If idleWatch registers its wait after this lock,
  // it sees the new time; if it registered before, the wait is cancelled here. Swapping the two
  // steps could leave a sign of life unnoticed until the ping times out.
  void Mark() {
    last.store(NowNanos(), std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(mu);
    if (waiting) waiting->Cancel();
  }
  std::chrono::nanoseconds Silence() const {
    return std::chrono::nanoseconds(NowNanos() - last.load(std::memory_order_relaxed));
  }
};

// Sleeps only for what is left of the idle limit: with a limit of 60 s and the last sign 20 s ago
// it sleeps 40 s and measures again. Once the limit is reached it sends one ping, and any message
// or pong within pingAnswer starts the cycle over.
awaitable<void> Client::idleWatch(rt::ContextPtr ctx, WebSocketPtr ws,
                                  std::shared_ptr<liveness> live) {
  for (;;) {
    const std::chrono::nanoseconds silence = live->Silence();
    if (silence < limits_.readIdle) {
      if (co_await rt::SleepFor(limits_.readIdle - silence, ctx)) co_return;
      continue;
    }
    // Silent for the idle limit: a healthy gateway answers a ping at once,
    // whatever the period of its own heartbeat.
    const int64_t before = live->last.load(std::memory_order_relaxed);
    rt::ContextPtr answer = rt::WithTimeout(ctx, limits_.pingAnswer);
    {
      std::lock_guard<std::mutex> lock(live->mu);
      live->waiting = answer;
    }
    // Reads the time again now that the wait is registered, to catch a sign that came just before.
    // A ping that fails to go out skips the wait and falls through to the cut, unless a sign has
    // arrived after all.
    if (live->last.load(std::memory_order_relaxed) == before &&
        !(co_await ws->Ping("", limits_.pingAnswer))) {
      // Ends at the next Mark, at the timeout or with ctx; the checks below tell these apart.
      co_await answer->Wait();
    }
    {
      std::lock_guard<std::mutex> lock(live->mu);
      live->waiting = nullptr;
    }
    // Comes first so that a watch stopped by frameLoop does not record a cut.
    if (ctx->Done()) co_return;
    if (live->last.load(std::memory_order_relaxed) != before) continue;
    {
      // The reason must be in place before the abort, because the abort fails the read in
      // frameLoop, which then looks for it. The silence is rounded down to whole seconds, so 75.8
      // s is reported as 75 s.
      std::lock_guard<std::mutex> lock(live->mu);
      live->cut =
          "no message from the gateway for " +
          observability::FormatDuration(std::chrono::floor<std::chrono::seconds>(live->Silence())) +
          " and no answer to a ping";
    }
    ws->Abort();
    co_return;
  }
}

// Reads and handles messages one at a time until a read fails or root ends. The pong callback and
// the watch each hold a share of the liveness record, so it outlasts this coroutine if they still
// need it.
awaitable<rt::Error> Client::frameLoop(rt::ContextPtr root, WebSocketPtr ws) {
  auto live = std::make_shared<liveness>();
  ws->SetControlCallback([live](net::ControlKind kind, std::string_view) {
    if (kind == net::ControlKind::kPong) live->Mark();
  });
  rt::ContextPtr watchCtx = rt::WithCancel(root);
  // Stops the watch on every way out, without waiting for it to finish.
  struct StopWatch {
    rt::ContextPtr ctx;
    ~StopWatch() { ctx->Cancel(); }
  } stopWatch{watchCtx};
  rt::Spawn(co_await asio::this_coro::executor, idleWatch(watchCtx, ws, live),
            "tervald idle watch");
  while (!root->Done()) {
    // Has no timeout of its own; a silent peer is dealt with by idleWatch, whose abort makes this
    // read fail.
    rt::Result<net::Message> m = co_await ws->ReadMessage();
    if (!m) {
      // Only the logging differs for a replaced session: the error is returned as usual, and Run
      // dials again after its delay.
      if (std::optional<net::CloseStatus> st = ws->PeerCloseStatus();
          st && st->code == kCloseReplaced) {
        if (replacedSessions.Tick()) {
          observability::Warn("tervald session replaced by a newer sign-in of the same agent id",
                              {{"agent_id", cfg_.AgentID}, {"times", replacedSessions.Count()}});
        }
      }
      std::lock_guard<std::mutex> lock(live->mu);
      // The watch's reason takes precedence, since the read error only reflects the abort; it is
      // kept as the cause.
      if (!live->cut.empty()) co_return rt::WithCause(live->cut, m.error());
      co_return m.error();
    }
    // Marked before parsing, so even a message that cannot be decoded proves the gateway is alive.
    live->Mark();
    gw::AgentServerFrame frame;
    if (!frame.ParseFromString(m->data)) {
      if (undecodableFrames.Tick()) {
        observability::Warn("tervald received an undecodable frame",
                            {{"error", "proto: cannot parse invalid wire-format data"}});
      }
      continue;
    }
    switch (frame.payload_case()) {
      case gw::AgentServerFrame::kEnvelope:
        // Awaited in place, so commands reach the callbacks in order of arrival, and a slow
        // callback holds up the next read.
        co_await handleGatewayEnvelope(frame.envelope());
        break;
      case gw::AgentServerFrame::kHello:
        observability::Warn("tervald received a second server hello");
        break;
      default:
        break;
    }
  }
  co_return root->Err();
}

// Chat commands and acks return without a reply; the other payloads fall out of the switch to the
// write at the end, which echoes the request id so the gateway can match the answer.
awaitable<void> Client::handleGatewayEnvelope(const gw::GatewayEnvelope& env) {
  gw::AgentEnvelope reply;
  reply.set_request_id(env.request_id());
  switch (env.payload_case()) {
    case gw::GatewayEnvelope::kChatCommand: {
      const gw::ChatCommandRequest& c = env.chat_command();
      std::string_view type = rt::TrimSpace(c.type());
      if (type == "chat.submit") {
        // The command is part of the frame in frameLoop and is gone once the next message is
        // handled.
        if (onCommand) onCommand(env.request_id(), c);
      } else if (type == "chat.cancel") {
        if (onCancel) onCancel(std::string(rt::TrimSpace(c.cancel().conversation_id())));
      } else {
        observability::Warn("tervald received an unknown chat command type", {{"type", c.type()}});
      }
      co_return;
    }
    case gw::GatewayEnvelope::kPing:
      reply.mutable_pong()->set_timestamp(rt::UnixNow());
      break;
    case gw::GatewayEnvelope::kHistoryList:
      // Touching the field selects it as the payload, so the gateway gets an empty history list
      // rather than the 501 below.
      reply.mutable_history_list_resp();
      break;
    case gw::GatewayEnvelope::kChatIngressAck: {
      const gw::ChatIngressAck& ack = env.chat_ingress_ack();
      std::string_view code = rt::TrimSpace(ack.error_code());
      // A blank code means the record was not refused. Tick comes second so that ordinary acks do
      // not count towards the thinned log line.
      if (!code.empty() && refusedRecords.Tick()) {
        observability::Warn(
            "tervald ingress record refused",
            {{"run", ack.run_id()}, {"code", code}, {"message", ack.error_message()}});
      }
      co_return;
    }
    default:
      reply.mutable_error()->set_code(501);
      reply.mutable_error()->set_message(NotImplementedText());
      break;
  }
  (void)co_await writeEnvelope(std::move(reply));
}

// Reports the state once per tick until ctx ends. Write failures are ignored here, as losing the
// connection is for frameLoop to notice.
awaitable<void> Client::statusLoop(rt::ContextPtr ctx, rt::ContextPtr finished) {
  rt::Ticker tick(limits_.statusPeriod);
  while (!(co_await tick.Next(ctx))) {
    const int64_t now = rt::UnixNow();
    gw::AgentEnvelope env;
    env.set_request_id("status-" + std::to_string(now));
    auto* st = env.mutable_runtime_status();
    st->set_worker_id(cfg_.AgentID);
    st->set_state("ready");
    st->set_visible(false);
    st->set_active_run_count(activeRuns ? activeRuns() : 0);
    st->set_timestamp(now);
    (void)co_await writeEnvelope(std::move(env));
  }
  // Has to stay the last step: runOnce takes it as the sign that this loop no longer uses the
  // client.
  finished->Cancel();
}

awaitable<rt::Error> Client::writeEnvelope(gw::AgentEnvelope env) {
  env.set_timestamp(rt::UnixNow());
  gw::AgentClientFrame frame;
  *frame.mutable_envelope() = std::move(env);
  co_return co_await writeFrame(frame);
}

// Does not check the frame limit; only SendIngress does. The connection is picked after encoding,
// so the frame goes to whichever one is current at that moment.
awaitable<rt::Error> Client::writeFrame(const gw::AgentClientFrame& frame) {
  std::string bytes;
  if (!frame.SerializeToString(&bytes))
    co_return rt::NewError("encode frame: serialization failed");
  WebSocketPtr ws = current();
  if (!ws) co_return ErrLinkDown;
  co_return co_await ws->WriteBinary(bytes, limits_.writeTimeout);
}

// Blocks the calling thread until the write has finished or failed. It must not be called from the
// only thread that runs ex_, since the write it waits for needs that thread.
rt::Error Client::SendIngress(const std::string& runID, const std::string& conversationID,
                              uint64_t seq, const gw::ChatIngressRecord& record) {
  gw::AgentClientFrame frame;
  gw::AgentEnvelope* env = frame.mutable_envelope();
  env->set_request_id("ingress-" + runID + "-" + std::to_string(seq));
  env->set_timestamp(rt::UnixNow());
  gw::ChatIngressBatch* b = env->mutable_chat_ingress_batch();
  b->set_run_id(runID);
  b->set_conversation_id(conversationID);
  b->set_first_seq(seq);
  *b->add_records() = record;
  // Measures the whole frame, ids and envelope included, not just the record. A frame of exactly
  // the limit passes and one byte more is refused, even when the link is down.
  const uint64_t size = frame.ByteSizeLong();
  const uint64_t limit = frameLimit_.load();
  if (size > limit) {
    return rt::WithCause("record of " + std::to_string(size) +
                             " bytes is over the gateway's message limit of " +
                             std::to_string(limit) + " bytes",
                         ErrRecordTooLarge);
  }
  std::string bytes;
  if (!frame.SerializeToString(&bytes)) return rt::NewError("encode frame: serialization failed");
  WebSocketPtr ws = current();
  if (!ws) return ErrLinkDown;
  std::promise<rt::Error> done;
  std::future<rt::Error> result = done.get_future();
  // The socket, bytes and timeout are passed as parameters, not captured, because parameters are
  // kept with the coroutine while the lambda object is gone after this statement.
  asio::co_spawn(
      ex_,
      [](WebSocketPtr ws, std::string bytes,
         std::chrono::nanoseconds timeout) -> awaitable<rt::Error> {
        co_return co_await ws->WriteBinary(bytes, timeout);
      }(std::move(ws), std::move(bytes), limits_.writeTimeout),
      [&done](std::exception_ptr e, rt::Error err) {
        // An exception is turned into an error value, so the promise is fulfilled either way and
        // get() below neither hangs on it nor throws it.
        done.set_value(e ? rt::NewError("write frame: unexpected failure") : std::move(err));
      });
  return result.get();
}

}  // namespace bellwick::tervald
