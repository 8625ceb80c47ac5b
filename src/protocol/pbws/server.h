// The endpoint server shared by the three WebSocket endpoints: settings,
// session manager, agent registry and one open-connection counter per
// endpoint. One per process, built by the route table.
//
//   auto ws = pbws::NewServer(&cfg, manager, store);
//   mux.Handle("/ws/v2/agent", ws->AgentHandler());
//   mux.Handle("/ws/v2", ws->BrowserHandler());
//   mux.Handle("/ws/v2/terminal", ws->TerminalHandler());
//
// Every handler answers 503 "too many agent connections" and the like while
// the endpoint's slots are all held by signed-in connections; otherwise it
// gives the connection a place in the endpoint's pre-hello pool (admission.h;
// 503 kPreHelloFullText when there is none it may take), upgrades with the
// endpoint's upgrader (subprotocol "bellwick.v2.pb" offered, not required;
// origins checked by shared::OriginAllowed), sets the small read limit of a
// connection that has not said hello yet (kHelloReadLimit) and serves it
// until it ends. The serve function trades the
// place for one of the endpoint's slots once the hello has succeeded
// (admission::admit) and then raises the read limit to the endpoint's own;
// whatever the connection holds is given back after it has released
// everything else.
//
// The agent endpoint is served in full (agent_conn.cpp; design in README.md).
// The browser endpoint is served by the browser connection (browser_conn.h)
// unless the options name another serve function; the terminal endpoint by
// the terminal connection (terminal_conn.h) unless the options name another.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "auth/agenttoken/store.h"
#include "net/http.h"
#include "net/websocket.h"
#include "proto/v2/gateway_ws.pb.h"
#include "protocol/pbws/admission.h"
#include "protocol/pbws/settings.h"
#include "rt/context.h"
#include "rt/error.h"
#include "session/manager.h"

namespace bellwick::pbws {

class Server;

// Serves one upgraded connection of an endpoint; returns when it is over.
// The admission holds the connection's pre-hello place; the serve function
// calls its admit() once the hello has succeeded.
using ServeFunc = std::function<boost::asio::awaitable<void>(std::shared_ptr<Server>,
                                                             net::WebSocketPtr, admissionPtr)>;
// The session manager's dispatch of one agent envelope (replaceable for tests).
using DispatchFunc = std::function<boost::asio::awaitable<void>(session::AgentSessionPtr,
                                                                session::AgentEnvelopePtr)>;

struct ServerOptions {
  // Inbound agent envelopes read but not yet dispatched: count and bytes.
  size_t inboundQueueSize = kAgentInboundQueueSize;
  int64_t inboundBudgetBytes = kAgentInboundBudgetBytes;
  // A connection that has not sent its hello within this time is closed.
  Duration helloTimeout = kHelloTimeout;
  // Places in each endpoint's pre-hello pool; 0: the endpoint's maximum of
  // connections, at least kMinPreHelloPool.
  size_t preHelloPool = 0;
  // How the pools let newcomers take places, and each source's share.
  preHelloPoolOptions preHello;
  // Unset: the session manager's dispatchFromAgent.
  DispatchFunc dispatch;
  // Unset: serveBrowser of browser_conn.h.
  ServeFunc serveBrowser;
  // Unset: serveTerminal of terminal_conn.h. Like the others it admits the
  // connection once the hello has succeeded and then raises the read limit
  // (kTerminalReadLimit, or kTerminalAgentReadLimit for an agent's side).
  ServeFunc serveTerminal;
};

// Close code of an endpoint whose serve function is empty, and of a full one.
inline constexpr uint16_t kCloseTryAgainLater = 1013;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // `tokens` may be null (a gateway without registry refuses agents with
  // "gateway storage unavailable").
  Server(ServerSettings cfg, session::ManagerPtr sm, std::shared_ptr<agenttoken::Store> tokens,
         ServerOptions options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  net::Handler AgentHandler();
  net::Handler BrowserHandler();
  net::Handler TerminalHandler();

  // ---- Settings, with their fallbacks ----
  const Settings& settings() const { return settings_; }
  const ServerSettings* cfg() const { return &cfg_; }
  int64_t maxAgentConnections() const { return settings_.maxAgentConnections; }
  int64_t maxBrowserConnections() const { return settings_.maxBrowserConnections; }
  int64_t maxTerminalConnections() const { return settings_.maxTerminalConnections; }
  int64_t readLimit() const { return settings_.readLimit; }
  Duration writeTimeout() const { return settings_.writeTimeout; }
  Duration heartbeatPeriod() const { return settings_.heartbeatPeriod; }
  Duration requestTimeout() const { return settings_.requestTimeout; }

  const session::ManagerPtr& sm() const { return sm_; }
  const std::shared_ptr<agenttoken::Store>& tokens() const { return tokens_; }
  const ServerOptions& options() const { return options_; }

  // Connections per endpoint that hold a slot (their hello succeeded).
  int64_t AgentConnections() const { return agentConns_.load(); }
  int64_t BrowserConnections() const { return browserConns_.load(); }
  int64_t TerminalConnections() const { return terminalConns_.load(); }
  // The pre-hello pool of each endpoint: connections that have not finished
  // their hello.
  const preHelloPool& AgentPreHello() const { return *agentPreHello_; }
  const preHelloPool& BrowserPreHello() const { return *browserPreHello_; }
  const preHelloPool& TerminalPreHello() const { return *terminalPreHello_; }

  // ---- Building blocks shared by the endpoints ----
  // The upgrader of every endpoint: "bellwick.v2.pb" offered, the origin rule.
  const net::UpgradeOptions& upgrader() const { return upgrader_; }
  // A ServerHello with the browser heartbeat period and `maxMessageBytes`.
  gateway::v2::ServerHello serverHello(bool ok, std::string_view message,
                                       std::string_view sessionID, uint64_t maxMessageBytes) const;
  // The token check of an agent hello: the gateway token, else the agent's
  // own through the registry (on the blocking pool). The credential epoch,
  // agenttoken::ErrUnauthorizedAgentCredential, or a registry failure.
  boost::asio::awaitable<rt::Result<uint64_t>> authenticateAgentHello(
      const gateway::v2::ClientHello& hello);

  // Runs one agent connection from the hello to its end (agent_conn.cpp).
  boost::asio::awaitable<void> serveAgent(net::WebSocketPtr ws, admissionPtr adm);

  // Full check, upgrade, pre-hello place and serve for endpoint `which` (internal).
  boost::asio::awaitable<void> handleEndpoint(int which, net::Request& req, net::ResponseWriter& w);

 private:
  boost::asio::awaitable<void> handle(net::Request& req, net::ResponseWriter& w,
                                      std::atomic<int64_t>& counter, int64_t max,
                                      std::string_view full, const preHelloPoolPtr& pool,
                                      const ServeFunc& serve);
  preHelloPoolPtr newPreHelloPool(int64_t endpointMax) const;

  const ServerSettings cfg_;
  const Settings settings_;
  const session::ManagerPtr sm_;
  const std::shared_ptr<agenttoken::Store> tokens_;
  const ServerOptions options_;
  net::UpgradeOptions upgrader_;
  std::atomic<int64_t> agentConns_{0};
  std::atomic<int64_t> browserConns_{0};
  std::atomic<int64_t> terminalConns_{0};
  const preHelloPoolPtr agentPreHello_;
  const preHelloPoolPtr browserPreHello_;
  const preHelloPoolPtr terminalPreHello_;
};

using ServerPtr = std::shared_ptr<Server>;

ServerPtr NewServer(ServerSettings cfg, session::ManagerPtr sm,
                    std::shared_ptr<agenttoken::Store> tokens, ServerOptions options = {});

// Encodes `msg` and writes it as one binary message, with the write deadline
// now + `timeout` when it is positive. An encoding failure is returned
// without writing. Only before the connection's writer runs.
boost::asio::awaitable<rt::Error> writeDirectMessage(const net::WebSocketPtr& ws, Duration timeout,
                                                     const google::protobuf::Message& msg);
// Writes the close frame 4401 "unauthorized" (within `timeout`) and closes
// the socket at once, without waiting for the peer's answer; a failed write
// still closes it.
boost::asio::awaitable<void> closeUnauthorized(const net::WebSocketPtr& ws, Duration timeout);
// The same for a hello refused because the endpoint's slots are all held:
// close 1013 with the endpoint's full text as the reason.
boost::asio::awaitable<void> closeFull(const net::WebSocketPtr& ws, Duration timeout,
                                       std::string_view fullText);

// How a refused hello ends the connection.
enum class refusalClose {
  kUnauthorized,  // close 4401 "unauthorized"
  kFull,          // close 1013 with the endpoint's full text
  kNone,          // the socket is cut without a close frame
};
// Logs a refused sign-in on `endpoint` ("agent", "browser", "terminal"):
// one WARN "sign-in refused" line with the reason (a fixed text: the
// refusal's, the origin rule's, a cap's) and the source of `remoteAddr`,
// for the first of each endpoint and reason and every hundredth after it.
// Never a token.
void logSignInRefused(std::string_view endpoint, std::string_view reason,
                      std::string_view remoteAddr);

// Writes `frame` (the refused hello) directly, then ends the connection as
// `close` says (`text` is the reason of a kFull close). The refusal is
// logged (logSignInRefused) with `text` as its reason.
boost::asio::awaitable<void> refuseHello(const net::WebSocketPtr& ws, Duration timeout,
                                         const google::protobuf::Message& frame,
                                         std::string_view text, refusalClose close,
                                         std::string_view endpoint);

// Cuts the socket (no close frame) once the connection's context `conn` ends:
// the task each accepted connection runs beside its reader and writer.
boost::asio::awaitable<void> socketWatcher(rt::ContextPtr conn, net::WebSocketPtr ws);

// The short text browser-facing handlers put into `local_error` frames:
// "request failed" for no error, "request timed out" for a passed deadline,
// "request canceled" for a cancellation, "agent offline" for
// session::ErrAgentOffline (each also when wrapped), else the error's text.
std::string errorMessage(const rt::Error& err);

// The binary form of an AgentServerFrame carrying `envelope`, built around
// the envelope's own encoding (no copy of the message).
rt::Error encodeAgentServerEnvelope(const gateway::v2::GatewayEnvelope& envelope, std::string& out);
// The same for a TerminalServerFrame carrying `frame`.
rt::Error encodeTerminalServerFrame(const gateway::v2::TerminalStreamFrame& frame,
                                    std::string& out);
// Both: an outer frame whose member number 2 is `member`.
rt::Error encodeFrameMember2(const google::protobuf::Message& member, std::string& out);

}  // namespace bellwick::pbws
