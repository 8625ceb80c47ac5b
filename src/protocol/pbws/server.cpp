/*
 * Takes a handshake on one of the three WebSocket endpoints from the HTTP request to a running
 * connection task, and holds the hello, refusal and encoding helpers the endpoints share. A
 * handler refers to the Server only weakly and goes through handleEndpoint, which picks the
 * endpoint's counter, maximum, pool and serve function, to handle. There the order is fixed: slot
 * check, pre-hello place, upgrade, then a task of its own. From the place on, one admission object
 * travels with the connection, and the task lets go of it only after cutting the socket.
 */
#include "protocol/pbws/server.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <limits>
#include <string>
#include <utility>

#include "auth/auth.h"
#include "net/source.h"
#include "observability/log.h"
#include "protocol/pbws/browser_conn.h"
#include "protocol/pbws/hello.h"
#include "protocol/pbws/slots.h"
#include "protocol/pbws/terminal_conn.h"
#include "protocol/shared/origin.h"
#include "protocol/shared/wire.h"
#include "rt/runtime.h"

namespace bellwick::pbws {

namespace gw = ::bellwick::gateway::v2;

namespace {

// The endpoint a handshake's path names, for the log.
std::string_view EndpointOf(std::string_view path) {
  // The two longer paths are matched exactly; whatever else arrives is logged as "browser".
  if (path == "/ws/v2/agent") return "agent";
  if (path == "/ws/v2/terminal") return "terminal";
  return "browser";
}

bool CheckOrigin(const net::Request& req) {
  shared::OriginRequest o;
  o.origin = req.Header("Origin");
  o.forwarded_proto = req.Header("X-Forwarded-Proto");
  o.host = req.Host();
  o.tls = req.IsTLS();
  const bool ok = shared::OriginAllowed(o);
  if (!ok) logSignInRefused(EndpointOf(req.Path()), "request origin not allowed", req.RemoteAddr());
  return ok;
}

}  // namespace

// The initialisers depend on the order in which the header declares the members: settings_ is
// derived from cfg_, and newPreHelloPool reads options_ while the three pools are built. Moving a
// pool above either of them would read an unconstructed member.
Server::Server(ServerSettings cfg, session::ManagerPtr sm,
               std::shared_ptr<agenttoken::Store> tokens, ServerOptions options)
    : cfg_(std::move(cfg)),
      settings_(SettingsFrom(&cfg_)),
      sm_(std::move(sm)),
      tokens_(std::move(tokens)),
      options_(std::move(options)),
      agentPreHello_(newPreHelloPool(settings_.maxAgentConnections)),
      browserPreHello_(newPreHelloPool(settings_.maxBrowserConnections)),
      terminalPreHello_(newPreHelloPool(settings_.maxTerminalConnections)) {
  upgrader_.subprotocols = {std::string(kSubprotocol)};
  // Tunnelled pages live under the tunnel host: none of them may open the
  // gateway's own endpoints, whatever the origin rule would say.
  upgrader_.check_origin = [tunnelHost = cfg_.TunnelHost](const net::Request& req) {
    if (shared::OriginIsTunnelHost(req.Header("Origin"), tunnelHost)) return false;
    return CheckOrigin(req);
  };
}

preHelloPoolPtr Server::newPreHelloPool(int64_t endpointMax) const {
  size_t places = options_.preHelloPool;
  // The maximum is raised to 0 before the cast, because a negative value would turn into a huge
  // size_t. A maximum of -5 thus becomes 0 and then kMinPreHelloPool. A pool size set in the
  // options is used as it is, without that floor.
  if (places == 0)
    places = std::max(static_cast<size_t>(std::max<int64_t>(endpointMax, 0)), kMinPreHelloPool);
  return std::make_shared<preHelloPool>(places, options_.preHello);
}

// Fills in the two default serve functions, which the constructor alone leaves empty. The result
// has to be owned by a shared_ptr, since the handlers use weak_from_this and handle uses
// shared_from_this.
ServerPtr NewServer(ServerSettings cfg, session::ManagerPtr sm,
                    std::shared_ptr<agenttoken::Store> tokens, ServerOptions options) {
  if (!options.serveBrowser) options.serveBrowser = serveBrowser;
  if (!options.serveTerminal) options.serveTerminal = serveTerminal;
  return std::make_shared<Server>(std::move(cfg), std::move(sm), std::move(tokens),
                                  std::move(options));
}

namespace {

// Crosses the public handleEndpoint as an int, as the header cannot name a type local to this
// source.
enum class Endpoint { kAgent, kBrowser, kTerminal };

// Serves one upgraded connection to its end, then closes the socket and
// gives back its pre-hello place or its slot.
boost::asio::awaitable<void> ServeUpgraded(ServerPtr srv, net::WebSocketPtr ws, admissionPtr adm,
                                           ServeFunc serve) {
  // Both ways out cut the socket first and drop the admission second, so the place or slot is not
  // offered to a newcomer while this socket is still open. An exception is passed on after the
  // same clean-up.
  try {
    if (serve) {
      co_await serve(srv, ws, adm);
    } else {
      co_await ws->CloseNow(kCloseTryAgainLater, "endpoint not available", srv->writeTimeout());
    }
  } catch (...) {
    ws->Abort();
    adm.reset();
    throw;
  }
  ws->Abort();
  adm.reset();
}

// The coroutine behind each handler: it takes what it needs as parameters,
// never from the handler object.
net::Task Handle(std::weak_ptr<Server> weak, Endpoint which, net::Request& req,
                 net::ResponseWriter& w) {
  // The locked pointer stays in the coroutine frame and keeps the Server alive for the whole
  // handshake. If the Server is already gone, the handler ends without writing an answer.
  ServerPtr self = weak.lock();
  if (!self) co_return;
  co_await self->handleEndpoint(static_cast<int>(which), req, w);
}

}  // namespace

// A weak pointer keeps a route table that stores the handler from prolonging the Server's life. It
// is copied into Handle's own frame, so the returned task does not depend on the lambda.
net::Handler Server::AgentHandler() {
  std::weak_ptr<Server> weak = weak_from_this();
  return [weak](net::Request& req, net::ResponseWriter& w) {
    return Handle(weak, Endpoint::kAgent, req, w);
  };
}

net::Handler Server::BrowserHandler() {
  std::weak_ptr<Server> weak = weak_from_this();
  return [weak](net::Request& req, net::ResponseWriter& w) {
    return Handle(weak, Endpoint::kBrowser, req, w);
  };
}

net::Handler Server::TerminalHandler() {
  std::weak_ptr<Server> weak = weak_from_this();
  return [weak](net::Request& req, net::ResponseWriter& w) {
    return Handle(weak, Endpoint::kTerminal, req, w);
  };
}

boost::asio::awaitable<void> Server::handleEndpoint(int which, net::Request& req,
                                                    net::ResponseWriter& w) {
  switch (static_cast<Endpoint>(which)) {
    case Endpoint::kAgent: {
      // Adapts the member function to ServeFunc. The object lives only in this frame, which ends
      // soon after the upgrade; the spawned task works on its own copy.
      ServeFunc serve = [](ServerPtr s, net::WebSocketPtr ws, admissionPtr adm) {
        return s->serveAgent(std::move(ws), std::move(adm));
      };
      co_await handle(req, w, agentConns_, maxAgentConnections(), "too many agent connections",
                      agentPreHello_, serve);
      break;
    }
    case Endpoint::kBrowser:
      co_await handle(req, w, browserConns_, maxBrowserConnections(),
                      "too many browser connections", browserPreHello_, options_.serveBrowser);
      break;
    case Endpoint::kTerminal:
      co_await handle(req, w, terminalConns_, maxTerminalConnections(),
                      "too many terminal connections", terminalPreHello_, options_.serveTerminal);
      break;
  }
}

boost::asio::awaitable<void> Server::handle(net::Request& req, net::ResponseWriter& w,
                                            std::atomic<int64_t>& counter, int64_t max,
                                            std::string_view full, const preHelloPoolPtr& pool,
                                            const ServeFunc& serve) {
  // Only signed-in connections hold slots: while they fill the endpoint a
  // newcomer could not be admitted after its hello either.
  if (counter.load(std::memory_order_acquire) >= max) {
    // Still before the upgrade, so a plain HTTP answer is possible. With a maximum of 0 every
    // request ends here. Passing the check reserves nothing: several newcomers may pass it for the
    // same last slot, and the slot itself is taken only after the hello.
    logSignInRefused(EndpointOf(req.Path()), full, req.RemoteAddr());
    net::WriteText(w, 503, full);
    co_return;
  }
  // A place in the pre-hello pool first: it may take that of a connection
  // that has waited too long for its hello; with none to take, the upgrade
  // is refused.
  auto adm = std::make_shared<admission>(
      pool, net::SourceOf(req.RemoteAddr()), nullptr,
      std::shared_ptr<std::atomic<int64_t>>(shared_from_this(), &counter), max, full);
  // The counter pointer given to the admission shares ownership of the whole Server, so the
  // counter stays valid for as long as the admission keeps that pointer.
  if (adm->refused()) {
    logSignInRefused(EndpointOf(req.Path()), kPreHelloFullText, req.RemoteAddr());
    w.Header().Set("Connection", "close");
    net::WriteText(w, 503, kPreHelloFullText);
    co_return;
  }
  rt::Result<net::WebSocketPtr> ws = co_await net::Upgrade(req, w, upgrader_);
  if (!ws) co_return;  // answered by the upgrade; the place goes with `adm`
  (*ws)->SetReadLimit(static_cast<uint64_t>(kHelloReadLimit));
  // This one is cut in turn should it wait too long.
  std::weak_ptr<net::WebSocket> weak = *ws;
  // The admission was built with a null cut because no socket existed yet. The callback holds the
  // socket weakly, so it neither keeps a finished connection alive nor fails when the socket has
  // already gone.
  adm->setCut([weak] {
    if (net::WebSocketPtr victim = weak.lock()) victim->Abort();
  });
  // The connection runs as a task of its own on this connection's executor,
  // so the HTTP request's buffers are freed now instead of living as long
  // as the WebSocket; the admission travels with it.
  auto ex = co_await boost::asio::this_coro::executor;
  // Everything the task needs is passed by value: the request, the response writer and the `serve`
  // reference may all be gone once this coroutine returns.
  rt::Spawn(ex, ServeUpgraded(shared_from_this(), std::move(*ws), std::move(adm), serve),
            "websocket connection");
}

gw::ServerHello Server::serverHello(bool ok, std::string_view message, std::string_view sessionID,
                                    uint64_t maxMessageBytes) const {
  // The qualifier is needed: inside the class the member of the same name hides the free function.
  return pbws::serverHello(ok, message, sessionID, maxMessageBytes,
                           settings_.browserHeartbeatPeriod);
}

boost::asio::awaitable<rt::Result<uint64_t>> Server::authenticateAgentHello(
    const gw::ClientHello& hello) {
  // A match does not end the check early; it is handed on as a flag, so the registry call is made
  // in either case.
  const bool gatewayMatched = auth::ValidateToken(hello.token(), settings_.token);
  agenttoken::Store* store = tokens_.get();
  const std::string& id = hello.agent_id();
  const std::string& token = hello.token();
  // The lambda captures references into `hello`, so the caller must keep that message alive and
  // unchanged until this coroutine has finished.
  co_return co_await rt::Offload(
      [&]() { return agenttoken::AuthenticateAndRegister(store, id, token, gatewayMatched); });
}

boost::asio::awaitable<rt::Error> writeDirectMessage(const net::WebSocketPtr& ws, Duration timeout,
                                                     const google::protobuf::Message& msg) {
  std::string bytes;
  if (rt::Error err = shared::EncodeTo(msg, bytes)) co_return err;
  // A zero or negative timeout means no deadline, not one that has already passed. `bytes` lives
  // in the coroutine frame, so it outlasts the suspended write.
  co_return co_await ws->WriteBinary(bytes, timeout > Duration::zero() ? timeout : net::kNoTimeout);
}

boost::asio::awaitable<void> closeUnauthorized(const net::WebSocketPtr& ws, Duration timeout) {
  co_await ws->CloseNow(kCloseUnauthorized, kCloseUnauthorizedReason,
                        timeout > Duration::zero() ? timeout : net::kNoTimeout);
  ws->Abort();
}

boost::asio::awaitable<void> closeFull(const net::WebSocketPtr& ws, Duration timeout,
                                       std::string_view fullText) {
  co_await ws->CloseNow(kCloseTryAgainLater, fullText,
                        timeout > Duration::zero() ? timeout : net::kNoTimeout);
  ws->Abort();
}

void logSignInRefused(std::string_view endpoint, std::string_view reason,
                      std::string_view remoteAddr) {
  static observability::ThinnedByKind refused;
  // Each distinct reason becomes a kind with its own count, for example "browser/request origin
  // not allowed". Text that varies per connection would defeat the thinning and add a new kind
  // each time.
  const std::string kind = std::string(endpoint) + "/" + std::string(reason);
  if (uint64_t n = refused.Tick(kind)) {
    observability::Warn("sign-in refused", {{"endpoint", endpoint},
                                            {"reason", reason},
                                            {"source", net::SourceOf(remoteAddr)},
                                            {"count", n}});
  }
}

boost::asio::awaitable<void> refuseHello(const net::WebSocketPtr& ws, Duration timeout,
                                         const google::protobuf::Message& frame,
                                         std::string_view text, refusalClose close,
                                         std::string_view endpoint) {
  logSignInRefused(endpoint, text, ws->RemoteAddr());
  // The frame has to go out before the close, as no data may follow a close frame. Its write error
  // is dropped on purpose of the flow: the connection is ended below either way.
  co_await writeDirectMessage(ws, timeout, frame);
  switch (close) {
    case refusalClose::kUnauthorized:
      co_await closeUnauthorized(ws, timeout);
      break;
    case refusalClose::kFull:
      co_await closeFull(ws, timeout, text);
      break;
    case refusalClose::kNone:
      ws->Abort();
      break;
  }
}

boost::asio::awaitable<void> socketWatcher(rt::ContextPtr conn, net::WebSocketPtr ws) {
  // The task holds the context and the socket until the context ends, so each connection has to
  // end its context for both to be released.
  co_await conn->Wait();
  ws->Abort();
}

std::string errorMessage(const rt::Error& err) {
  // The empty error is sorted out first. An error that matches both a deadline and a cancellation
  // is reported as timed out, because the deadline is tested earlier.
  if (!err) return "request failed";
  if (rt::Is(err, rt::ErrDeadlineExceeded)) return "request timed out";
  if (rt::Is(err, rt::ErrCanceled)) return "request canceled";
  if (rt::Is(err, session::ErrAgentOffline)) return "agent offline";
  return err.Message();
}

rt::Error encodeAgentServerEnvelope(const gw::GatewayEnvelope& envelope, std::string& out) {
  return encodeFrameMember2(envelope, out);
}

rt::Error encodeTerminalServerFrame(const gw::TerminalStreamFrame& frame, std::string& out) {
  return encodeFrameMember2(frame, out);
}

rt::Error encodeFrameMember2(const google::protobuf::Message& member, std::string& out) {
  // ByteSizeLong also stores the sizes that the serialisation at the end relies on, so `member`
  // must not change in between. When the size is over the limit, `out` is left untouched.
  const size_t size = member.ByteSizeLong();
  if (size > static_cast<size_t>(std::numeric_limits<int>::max()))
    return rt::NewError("encode " + member.GetDescriptor()->name() + ": message of " +
                        std::to_string(size) + " bytes exceeds the 2 GiB encoding limit");
  // Field 2, wire type 2 (length-delimited), the length as a varint, then the
  // member's own bytes written in place.
  out.clear();
  // The tag is (2 << 3) | 2 = 0x12. The length follows in groups of seven bits, lowest first, with
  // the high bit set on all but the last. For 300 bytes the loop writes 0xAC and leaves n = 2, so
  // the head is 12 AC 02. An empty member gives 12 00 and still counts as present.
  out.push_back(static_cast<char>((2 << 3) | 2));
  uint64_t n = size;
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
  const size_t head = out.size();
  // Resizing comes before the pointer is taken, since it may move the buffer.
  out.resize(head + size);
  member.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out.data() + head));
  return rt::Error();
}

}  // namespace bellwick::pbws
