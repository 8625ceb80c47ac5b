// One connection on "/ws/v2/terminal": the hello, then the agent side or the
// browser side (terminal_conn.h).
#include "protocol/pbws/terminal_conn.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "auth/agenttoken/store.h"
#include "observability/proto_usage.h"
#include "protocol/pbws/guard.h"
#include "protocol/pbws/hello.h"
#include "protocol/pbws/terminal_permissions.h"
#include "protocol/shared/wire.h"
#include "rt/chan.h"
#include "rt/runtime.h"
#include "rt/text.h"

namespace bellwick::pbws {

namespace gw = ::bellwick::gateway::v2;
using boost::asio::awaitable;

namespace {

using ClientFramePtr = std::shared_ptr<gw::TerminalClientFrame>;

// A writer's batch: at most this many messages or bytes per socket write.
constexpr size_t kWriteBatchMessages = 64;
constexpr size_t kWriteBatchBytes = 1 << 20;

// Reads messages until a binary one arrives (text messages are skipped) and
// decodes it; null on a read error, a frame that does not decode, or when
// `deadline` passes first.
awaitable<ClientFramePtr> readTerminalFrame(const net::WebSocketPtr& ws,
                                            rt::TimePoint deadline = rt::TimePoint::max()) {
  for (;;) {
    Duration timeout = net::kNoTimeout;
    if (deadline != rt::TimePoint::max()) {
      timeout = deadline - rt::Clock::now();
      if (timeout <= Duration::zero()) timeout = Duration(1);
    }
    rt::Result<net::Message> m = co_await ws->ReadMessage(timeout);
    if (!m) co_return nullptr;
    if (m->type != net::MessageType::kBinary) continue;
    auto frame = std::make_shared<gw::TerminalClientFrame>();
    if (shared::DecodeInto(m->data, *frame)) co_return nullptr;
    co_return frame;
  }
}

awaitable<void> refuseTerminal(const ServerPtr& srv, const net::WebSocketPtr& ws,
                               std::string_view text, int64_t maxMessageBytes, refusalClose close) {
  gw::TerminalServerFrame frame;
  *frame.mutable_hello() =
      srv->serverHello(false, text, "", static_cast<uint64_t>(maxMessageBytes));
  co_await refuseHello(ws, srv->writeTimeout(), frame, text, close, "terminal");
}

// The hello answer of an admitted connection; false when the endpoint is
// full (refused here) or the connection was cut to make room.
awaitable<bool> admitTerminal(const ServerPtr& srv, const net::WebSocketPtr& ws, admission& adm,
                              int64_t readLimit) {
  switch (adm.admit()) {
    case admission::kAdmitted:
      co_return true;
    case admission::kEvicted:
      co_return false;
    case admission::kFull:
      co_await refuseTerminal(srv, ws, adm.fullText(), readLimit, refusalClose::kFull);
      co_return false;
  }
  co_return false;
}

// Raises the read limit and answers the hello; false when the write failed.
awaitable<bool> acceptTerminal(const ServerPtr& srv, const net::WebSocketPtr& ws,
                               int64_t readLimit) {
  ws->SetReadLimit(static_cast<uint64_t>(readLimit));
  gw::TerminalServerFrame answer;
  *answer.mutable_hello() = srv->serverHello(true, "", "", static_cast<uint64_t>(readLimit));
  if (co_await writeDirectMessage(ws, srv->writeTimeout(), answer)) co_return false;
  observability::Usage().v2_terminal_connects_total.fetch_add(1);
  co_return true;
}

// Drains `queue` into the socket until `done` ends or a write fails (then
// `fail` runs): the first item waited for, then what is already queued, up
// to the batch limits, in one write. `encode` turns an item into its bytes
// (false: skip it).
template <class T, class Encode, class Fail>
awaitable<void> writeQueued(net::WebSocketPtr ws, Duration timeout, rt::ChanPtr<T> queue,
                            rt::ContextPtr done, Encode encode, Fail fail) {
  std::vector<std::string> encoded;
  std::vector<net::OutgoingMessage> messages;
  for (;;) {
    rt::RecvResult<T> r = co_await queue->Recv(done);
    if (!r.ok()) co_return;
    encoded.clear();
    size_t bytes = 0;
    std::optional<T> item = std::move(r.item);
    while (item) {
      std::string out;
      if (encode(*item, out)) {
        bytes += out.size();
        encoded.push_back(std::move(out));
      }
      if (encoded.size() >= kWriteBatchMessages || bytes >= kWriteBatchBytes) break;
      item = queue->TryRecv();
    }
    if (encoded.empty()) continue;
    messages.clear();
    for (const std::string& e : encoded) messages.push_back({net::MessageType::kBinary, e});
    if (co_await ws->WriteMessages(messages, timeout)) {
      fail();
      co_return;
    }
  }
}

// ---- Agent side ---------------------------------------------------------------------------

awaitable<void> serveTerminalAgent(ServerPtr srv, net::WebSocketPtr ws, admissionPtr adm,
                                   const gw::ClientHello& hello, std::string agentID) {
  rt::Result<uint64_t> epoch = co_await srv->authenticateAgentHello(hello);
  if (!epoch) {
    if (rt::Is(epoch.error(), agenttoken::ErrUnauthorizedAgentCredential)) {
      co_await refuseTerminal(srv, ws, kUnauthorized, kTerminalAgentReadLimit,
                              refusalClose::kUnauthorized);
    } else {
      co_await refuseTerminal(srv, ws, kStorageUnavailable, kTerminalAgentReadLimit,
                              refusalClose::kNone);
    }
    co_return;
  }
  if (!co_await admitTerminal(srv, ws, *adm, kTerminalAgentReadLimit)) co_return;

  const auto ex = co_await boost::asio::this_coro::executor;
  const rt::ContextPtr conn = rt::WithCancel(rt::Background());
  rt::Spawn(ex, socketWatcher(conn, ws), "terminal agent socket watcher");
  auto queue = rt::MakeChan<session::TerminalStreamFramePtr>(session::kTerminalStreamQueueSize);
  std::shared_ptr<agenttoken::Store> tokens = srv->tokens();
  auto current = [tokens, authID = hello.agent_id(), authEpoch = *epoch] {
    return agenttoken::AuthenticationCurrent(tokens.get(), authID, authEpoch);
  };
  auto [release, accepted] = srv->sm()->Terminals().RegisterTerminalStreamToAgentIfCurrent(
      agentID, queue, [conn] { conn->Cancel(); }, current);
  // However the connection ends: the channel goes (while it is still this
  // one), the tasks stop, the socket closes. Queued frames are dropped.
  struct ending {
    std::function<void()> release;
    rt::ContextPtr conn;
    net::WebSocketPtr ws;
    ~ending() {
      release();
      conn->Cancel();
      ws->Abort();
    }
  } end{release, conn, ws};
  if (!accepted) {
    co_await refuseTerminal(srv, ws, kUnauthorized, kTerminalAgentReadLimit,
                            refusalClose::kUnauthorized);
    co_return;
  }
  if (!co_await acceptTerminal(srv, ws, kTerminalAgentReadLimit)) co_return;

  const Duration timeout = srv->writeTimeout();
  rt::Spawn(ex,
            writeQueued<session::TerminalStreamFramePtr>(
                ws, timeout, queue, conn,
                [](const session::TerminalStreamFramePtr& f, std::string& out) {
                  return f && !encodeTerminalServerFrame(*f, out);
                },
                [conn] { conn->Cancel(); }),
            "terminal agent writer");
  const session::ManagerPtr& sm = srv->sm();
  for (;;) {
    ClientFramePtr in = co_await readTerminalFrame(ws);
    if (!in) break;
    if (!in->has_frame()) continue;  // a later hello is ignored
    sm->Terminals().BroadcastTerminalStreamFrame(agentID,
                                                 session::TerminalStreamFramePtr(in, &in->frame()));
  }
}

// ---- Browser side ---------------------------------------------------------------------------

class terminalBrowserConn : public std::enable_shared_from_this<terminalBrowserConn> {
 public:
  terminalBrowserConn(ServerPtr srv, net::WebSocketPtr conn, std::string agentID)
      : srv_(std::move(srv)),
        sm_(srv_->sm()),
        conn_(std::move(conn)),
        agentID_(std::move(agentID)) {}

  const rt::ContextPtr& done() const { return done_; }

  void startWriter(const boost::asio::any_io_executor& ex) {
    auto self = shared_from_this();
    rt::Spawn(ex,
              writeQueued<std::string>(
                  conn_, srv_->writeTimeout(), out_, done_,
                  [](std::string& bytes, std::string& o) {
                    o = std::move(bytes);
                    return true;
                  },
                  [self] { self->close(); }),
              "terminal browser writer");
  }

  // Subscribes now (frames from here on are seen), forwards on a task.
  void startForwarder(const boost::asio::any_io_executor& ex) {
    rt::Spawn(ex, forward(shared_from_this(), sm_->Terminals().SubscribeTerminalStreamFrames()),
              "terminal browser forwarder");
  }

  awaitable<void> handleFrame(ClientFramePtr in) {
    const gw::TerminalStreamFrame& f = in->frame();
    const std::string_view kind = rt::TrimSpace(f.kind());
    if (!frameAllowed(rt::TrimSpace(f.session_id()))) {
      enqueueFrame(terminalErrorFrame(
          f, IsSshTerminalAction(kind) ? kWebSshTerminalDisabled : kWebTerminalDisabled));
      co_return;
    }
    if (kind == "attach") {
      remember(f.session_id(), f.stream_id());
    } else if (kind == "detach") {
      forget(f.session_id(), f.stream_id());
    } else if (kind == "input" || kind == "resize") {
      if (!isAttached(f.session_id())) {
        enqueueFrame(terminalErrorFrame(f, kTerminalNotAttached));
        co_return;
      }
    } else {
      enqueueFrame(terminalErrorFrame(f, kTerminalUnsupportedFrame));
      co_return;
    }
    // The frame goes to the agent exactly as it came.
    const rt::ContextPtr ctx = rt::WithTimeout(done_, kTerminalSendWait);
    rt::Error err = co_await sm_->Terminals().SendTerminalFrameToAgent(
        ctx, agentID_, session::TerminalStreamFramePtr(in, &f));
    ctx->Cancel();
    if (!err) co_return;
    enqueueFrame(terminalErrorFrame(f, rt::Is(err, session::ErrAgentOffline)
                                           ? std::string(kTerminalAgentOffline)
                                           : err.Message()));
  }

  // Ends the connection once: the writer and the forwarder stop, the reader fails.
  void close() {
    std::call_once(once_, [this] {
      done_->Cancel();
      conn_->Abort();
    });
  }

 private:
  static awaitable<void> forward(std::shared_ptr<terminalBrowserConn> self,
                                 session::Subscription<session::TerminalStreamFramePtr> sub) {
    for (;;) {
      rt::RecvResult<session::Tagged<session::TerminalStreamFramePtr>> r =
          co_await sub.Queue->Recv(self->done_);
      if (!r.ok()) {
        if (r.status == rt::RecvStatus::kClosed) self->close();  // dropped by the hub as too slow
        break;
      }
      const session::Tagged<session::TerminalStreamFramePtr>& t = *r.item;
      if (!self->fromBoundAgent(t) || !t.Event || !self->shouldForward(*t.Event)) continue;
      self->enqueueFrame(*t.Event);
    }
    sub.Cancel();
  }

  // The Remote switch a frame about `sessionID` (trimmed) needs: the SSH one
  // for an SSH session, the terminal one for a local session, both for a
  // session the copy does not know (a blank id included).
  bool frameAllowed(std::string_view sessionID) const {
    return TerminalSessionSwitchOn(sm_->SyncHubs().RemoteSettings(agentID_),
                                   sm_->Terminals().TerminalSessionKind(agentID_, sessionID));
  }

  bool fromBoundAgent(const session::Tagged<session::TerminalStreamFramePtr>& t) const {
    return t.AgentID == agentID_;
  }

  // Agent frames for this browser: its streams' snapshots and errors, its
  // attached sessions' output, while the switches allow that session (a
  // frame without a session: while either switch is on).
  bool shouldForward(const gw::TerminalStreamFrame& f) const {
    const std::string_view kind = rt::TrimSpace(f.kind());
    if (kind == "snapshot" || kind == "error") {
      if (!knowsStream(f.stream_id())) return false;
    } else if (kind == "output") {
      if (!isAttached(f.session_id())) return false;
    } else {
      return false;
    }
    const std::string_view sessionID = rt::TrimSpace(f.session_id());
    if (!sessionID.empty()) return frameAllowed(sessionID);
    const session::RemoteSwitches sw = sm_->SyncHubs().RemoteSettings(agentID_);
    return sw.WebTerminal || sw.WebSshTerminal;
  }

  void remember(std::string_view sessionID, std::string_view streamID) {
    const std::string_view session = rt::TrimSpace(sessionID), stream = rt::TrimSpace(streamID);
    if (session.empty() && stream.empty()) return;
    std::unique_lock lock(mu_);
    if (!session.empty()) attached_.emplace(session);
    if (!stream.empty()) streams_.emplace(stream);
  }

  void forget(std::string_view sessionID, std::string_view streamID) {
    const std::string session(rt::TrimSpace(sessionID)), stream(rt::TrimSpace(streamID));
    if (session.empty() && stream.empty()) return;
    std::unique_lock lock(mu_);
    if (!session.empty()) attached_.erase(session);
    if (!stream.empty()) streams_.erase(stream);
  }

  bool isAttached(std::string_view sessionID) const { return contains(attached_, sessionID); }
  bool knowsStream(std::string_view streamID) const { return contains(streams_, streamID); }
  bool contains(const std::unordered_set<std::string>& set, std::string_view id) const {
    const std::string key(rt::TrimSpace(id));
    if (key.empty()) return false;
    std::shared_lock lock(mu_);
    return set.count(key) != 0;
  }

  static gw::TerminalStreamFrame terminalErrorFrame(const gw::TerminalStreamFrame& f,
                                                    std::string_view text) {
    gw::TerminalStreamFrame e;
    e.set_kind("error");
    e.set_stream_id(std::string(rt::TrimSpace(f.stream_id())));
    e.set_session_id(std::string(rt::TrimSpace(f.session_id())));
    e.set_project_path_key(std::string(rt::TrimSpace(f.project_path_key())));
    e.set_error(std::string(rt::TrimSpace(text)));
    return e;
  }

  // Queues the frame's bytes without waiting; a full queue ends the
  // connection, a closed one drops them.
  void enqueueFrame(const gw::TerminalStreamFrame& f) {
    if (done_->Done()) return;
    std::string bytes;
    if (encodeTerminalServerFrame(f, bytes)) return;
    if (out_->TrySend(std::move(bytes)) == rt::SendStatus::kFull) close();
  }

  const ServerPtr srv_;
  const session::ManagerPtr sm_;
  const net::WebSocketPtr conn_;
  const std::string agentID_;
  const rt::ChanPtr<std::string> out_ = rt::MakeChan<std::string>(kTerminalBrowserQueueSize);
  const rt::ContextPtr done_ = rt::WithCancel(rt::Background());
  std::once_flag once_;
  mutable std::shared_mutex mu_;              // guards the two sets
  std::unordered_set<std::string> attached_;  // session ids
  std::unordered_set<std::string> streams_;   // stream ids of "attach" frames
};

awaitable<void> serveTerminalBrowser(ServerPtr srv, net::WebSocketPtr ws, admissionPtr adm,
                                     std::string agentID) {
  if (!co_await admitTerminal(srv, ws, *adm, kTerminalReadLimit)) co_return;
  if (!co_await acceptTerminal(srv, ws, kTerminalReadLimit)) co_return;
  const auto ex = co_await boost::asio::this_coro::executor;
  auto c = std::make_shared<terminalBrowserConn>(srv, ws, std::move(agentID));
  c->startWriter(ex);
  c->startForwarder(ex);
  try {
    for (;;) {
      ClientFramePtr in = co_await readTerminalFrame(ws);
      if (!in) break;
      if (in->has_frame()) co_await c->handleFrame(std::move(in));
    }
  } catch (...) {
    c->close();
    throw;
  }
  c->close();
}

}  // namespace

awaitable<void> serveTerminal(ServerPtr srv, net::WebSocketPtr ws, admissionPtr adm) {
  const Duration helloTimeout =
      srv->options().helloTimeout > Duration::zero() ? srv->options().helloTimeout : kHelloTimeout;
  ClientFramePtr first = co_await readTerminalFrame(ws, rt::DeadlineAfter(helloTimeout));
  if (!first) co_return;  // read or decoding failure, or no hello in time: silently
  const gw::ClientHello* hello = first->has_hello() ? &first->hello() : nullptr;
  // The side is the hello's own role (0: the browser side); a role other
  // than the agent's is vetted as a browser, with the gateway token.
  const gw::ClientRole role = hello && hello->role() != gw::CLIENT_ROLE_UNSPECIFIED
                                  ? hello->role()
                                  : gw::CLIENT_ROLE_BROWSER;
  Vetted vet = vetHello(hello, role, srv->settings().token);
  if (vet.ok && rt::TrimSpace(hello->agent_id()).empty()) vet = {false, kAgentIDRequired};
  if (!vet.ok) {
    co_await refuseTerminal(srv, ws, vet.refusal, kTerminalReadLimit, refusalClose::kUnauthorized);
    co_return;
  }
  std::string agentID(rt::TrimSpace(hello->agent_id()));
  if (role == gw::CLIENT_ROLE_AGENT) {
    co_await serveTerminalAgent(srv, ws, std::move(adm), *hello, std::move(agentID));
  } else {
    co_await serveTerminalBrowser(srv, ws, std::move(adm), std::move(agentID));
  }
}

}  // namespace bellwick::pbws
