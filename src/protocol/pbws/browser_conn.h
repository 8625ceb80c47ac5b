// The browser endpoint's connection ("/ws/v2"): hello, the read loop with its
// rate limit, the split between requests handled on the reader and requests
// handled on request tasks (at most 16 at once), the send helper with its
// frame kinds and classes, the agent-wide event forwarders with the replay at
// hello, and the requests the gateway answers itself.
//
//   // The browser endpoint's serve function (ServerOptions::serveBrowser),
//   // run by its handler after the upgrade, with the connection's pre-hello
//   // place; a successful hello takes a slot and raises the read limit to 4 MiB:
//   co_await pbws::serveBrowser(server, std::move(ws), std::move(adm));   // returns when it ends
//
// A connection owns a wscore::Conn (lanes, writer, heartbeat, done signal);
// every task of the connection ends on that done signal. Events that go to
// many browsers are encoded once and the bytes shared (browser_events.h).
//
// Tasks of one connection:
//   reader      the handler's coroutine: hello, replay, read loop, and the
//               subscription requests (one at a time)
//   requests    one task per other request, at most 16 at once (a 17th is
//               refused, never queued)
//   forwarder   one for all agent-wide event families, started at hello
//   writer, heartbeat   wscore's
//   deadline    cuts the socket when no inbound activity moved the read
//               deadline (one idle time-out; the hello must come within it)
// What ends it: a failed read (peer close, deadline, message over 4 MiB), an
// undecodable binary message, three rate-limit refusals in a row, a failed
// write, a response that cannot be queued, or the heartbeat's idle time-out.
// The end closes the wscore::Conn once: subscriptions are released, queued
// frames dropped, every task ends at its next wait.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/agenttoken/store.h"
#include "net/websocket.h"
#include "proto/v2/gateway_ws.pb.h"
#include "protocol/pbws/server.h"
#include "protocol/pbws/settings.h"
#include "protocol/pbws/terminal_permissions.h"
#include "rt/error.h"
#include "session/manager.h"
#include "transport/wscore/conn.h"
#include "transport/wscore/limiter.h"

namespace bellwick::pbws {

namespace gw = ::bellwick::gateway::v2;

namespace internal {
class RelayDeadlines;
}

// Fixed sizes of a browser connection.
inline constexpr int64_t kBrowserQueueBytes = 24 << 20;  // data lane byte budget
inline constexpr int kBrowserDispatchLimit = 16;         // request tasks at once
inline constexpr int kBrowserMaxViolations = 3;          // rate-limit refusals in a row
inline constexpr double kBrowserFramesPerSecond = 100;
inline constexpr double kBrowserFrameBurst = 200;

// Texts of the browser's local errors.
inline constexpr std::string_view kAlreadyAuthenticated = "already authenticated";
inline constexpr std::string_view kTooManyRequests = "too many requests";
inline constexpr std::string_view kFramePayloadRequired = "frame payload is required";
inline constexpr std::string_view kTooManyConcurrentRequests = "too many concurrent requests";
inline constexpr std::string_view kUnsupportedFramePayload = "unsupported frame payload";
inline constexpr std::string_view kAgentDirectoryUnavailable = "agent directory unavailable";
inline constexpr std::string_view kTooManySubscriptions = "too many subscriptions";

// Subscriptions one connection holds at most, by key; a subscribe for a new
// key beyond them is answered kTooManySubscriptions and changes nothing (one
// for a key already held still replaces it). A key keeps its place until it
// is unsubscribed, also when its forwarding ended by itself.
inline constexpr size_t kMaxWorkspaceSubscriptions = 256;
inline constexpr size_t kMaxChatSubscriptions = 1024;

// "b" + the next value of the process-wide connection counter + ":".
std::string browserIDPrefix();

// The writer settings of a browser connection (the OnClose is set by the
// connection itself). `cfg` may be null.
wscore::Config browserWriterConfig(const ServerSettings* cfg, const Settings& settings,
                                   std::string remote);

class browserConn : public std::enable_shared_from_this<browserConn> {
 public:
  // The connection's tasks (request tasks, writer, forwarders) run on
  // `executor`, normally the one its socket completes on, so that a request
  // and its answer's write stay on one thread; an empty one means the
  // session manager's.
  // `adm` holds the connection's pre-hello place (none: admitted as is).
  browserConn(ServerPtr srv, net::WebSocketPtr ws, boost::asio::any_io_executor executor = {},
              admissionPtr adm = nullptr);
  browserConn(const browserConn&) = delete;
  browserConn& operator=(const browserConn&) = delete;

  // Builds the writer; call once, before serve().
  void init();
  // The connection's life on the handler's coroutine; returns when it ends.
  boost::asio::awaitable<void> serve();
  // Ends the connection (idempotent).
  void close();

  const std::string& idPrefix() const { return idPrefix_; }
  const wscore::ConnPtr& core() const { return core_; }

  // Encodes and queues one frame with its class and kind. An encoding
  // failure is returned and nothing queued; otherwise Enqueue's result.
  boost::asio::awaitable<rt::Error> send(wscore::FrameClass cls, std::string_view kind,
                                         const gw::WebServerFrame& frame);
  // Queues frame bytes encoded elsewhere (shared by many connections).
  boost::asio::awaitable<rt::Error> sendEncoded(wscore::FrameClass cls, std::string_view kind,
                                                std::string requestID, wscore::Bytes bytes);
  // A local error answer: `requestID` as given, `message` only, class 1.
  boost::asio::awaitable<rt::Error> sendLocalError(std::string_view requestID,
                                                   std::string_view message);

 private:
  struct readResult {
    bool ok = false;
    gw::WebClientFrame frame;
  };
  boost::asio::awaitable<readResult> readFrame();
  boost::asio::awaitable<bool> handshake();
  boost::asio::awaitable<void> dispatch(gw::WebClientFrame frame);
  std::optional<wscore::Frame> buildHeartbeatPing();
  void startRequestTask(gw::WebClientFrame frame);

  // ---- Event forwarders and replay (browser_events.cpp) ------------------
  void startEventForwarders();
  boost::asio::awaitable<void> replaySnapshots();
  void releaseSubscriptions();

  // ---- Workspace subscriptions (browser_workspace.cpp) ----------------------
  // One workspace subscription: `close` fires `done`, then ends the hub's
  // subscription; only the first call acts.
  struct workspaceSubscription {
    std::function<void()> cancel;
    rt::ContextPtr done = rt::WithCancel(rt::Background());
    std::once_flag once;
    void close();
  };
  using workspaceSubscriptionPtr = std::shared_ptr<workspaceSubscription>;
  boost::asio::awaitable<void> handleWorkspaceSubscribe(std::string requestID, std::string agentID,
                                                        gw::WorkspaceSubscribeRequest req);
  boost::asio::awaitable<void> handleWorkspaceUnsubscribe(std::string requestID,
                                                          std::string agentID,
                                                          gw::WorkspaceUnsubscribeRequest req);
  static boost::asio::awaitable<void> forwardWorkspaceActivity(
      std::shared_ptr<browserConn> self, std::string agentID, workspaceSubscriptionPtr sub,
      rt::ChanPtr<session::WorkspaceActivityEventRef> queue);

  // ---- Local requests (browser_local.cpp) ----------------------------------
  boost::asio::awaitable<void> handleStatusGet(std::string requestID, std::string agentID);
  boost::asio::awaitable<void> handleAgentList(std::string requestID);
  boost::asio::awaitable<void> handleChatActivities(std::string requestID);

  // ---- Chat subscriptions, preparation and commands (browser_chat.cpp) ----
  boost::asio::awaitable<void> handleChatSubscribe(std::string requestID, std::string agentID,
                                                   gw::ChatSubscribeRequest req);
  boost::asio::awaitable<void> handleChatUnsubscribe(std::string requestID, std::string agentID,
                                                     gw::ChatUnsubscribeRequest req);
  boost::asio::awaitable<void> sendSubscriptionResetOrClose(std::string agentID,
                                                            std::string conversationID);
  static boost::asio::awaitable<void> forwardConversationEvents(
      std::shared_ptr<browserConn> self, std::string agentID, std::string conversationID,
      session::ConversationSubscription sub);
  boost::asio::awaitable<void> handleChatPrepare(std::string requestID, std::string agentID,
                                                 gw::ChatPrepareRequest req);
  boost::asio::awaitable<void> handleChatCommand(std::string requestID, std::string agentID,
                                                 gw::ChatCommandRequest cmd);
  boost::asio::awaitable<void> handleChatCancel(std::string requestID, std::string agentID,
                                                gw::CancelChatRequest req);
  boost::asio::awaitable<void> respondChatCommandDeduped(std::string requestID, std::string agentID,
                                                         std::string runID,
                                                         std::string conversationID,
                                                         int64_t acceptedSeq, bool deduped);
  boost::asio::awaitable<rt::Error> sendChatCommandAccepted(std::string requestID,
                                                            std::string agentID, std::string runID,
                                                            std::string conversationID,
                                                            int64_t acceptedSeq, bool deduped);
  static boost::asio::awaitable<void> forwardChatCommandUpdates(
      std::shared_ptr<browserConn> self, rt::ChanPtr<session::ChatCommandUpdate> updates,
      std::function<void()> stop);

  // ---- Relay to agents (browser_relay.cpp) ----------------------------------
  boost::asio::awaitable<void> handleAgentRequest(std::string requestID, std::string agentID,
                                                  gw::GatewayEnvelope env);
  boost::asio::awaitable<void> sendHeadlessResponse(std::string requestID, std::string agentID,
                                                    gw::AgentEnvelope env);
  boost::asio::awaitable<bool> answerHeadless(const std::string& requestID,
                                              const std::string& agentID,
                                              const gw::GatewayEnvelope& env);
  // An agent's terminal answer as the browser gets it; a different object
  // replaces the answer's payload.
  session::Ref<gw::TerminalResponse> finalizeTerminalResponse(
      const std::string& agentID, const std::string& action, const std::string& projectPathKey,
      session::Ref<gw::TerminalResponse> resp);
  struct clarifyRelay;
  std::shared_ptr<clarifyRelay> startClarifyRelay(const std::string& requestID,
                                                  const std::string& agentID,
                                                  const std::string& relayedID);
  static void stopClarifyRelay(clarifyRelay* relay);
  static boost::asio::awaitable<void> finishClarifyRelay(std::shared_ptr<clarifyRelay> relay);
  static boost::asio::awaitable<void> clarifyForwarder(std::shared_ptr<browserConn> self,
                                                       std::shared_ptr<clarifyRelay> relay,
                                                       std::string requestID, std::string agentID);
  // The relay time-outs of this connection: one sleeping task for all its
  // requests (internal/relay_deadlines.h), made by the first request.
  std::once_flag relayDeadlinesOnce_;
  std::shared_ptr<internal::RelayDeadlines> relayDeadlines_;

  ServerPtr srv_;
  admissionPtr admission_;
  // Runs the connection's tasks: writer, heartbeat, forwarders, request tasks.
  boost::asio::any_io_executor executor_;
  net::WebSocketPtr conn_;
  std::shared_ptr<wscore::Socket> socket_;
  wscore::ConnPtr core_;
  std::string idPrefix_;
  // Which terminal events this browser follows; read by the terminal event
  // forwarder, written by terminal answers.
  const std::shared_ptr<TerminalInterestTracker> terminalInterest_ =
      std::make_shared<TerminalInterestTracker>();
  wscore::DispatchLimiter dispatchLimiter_{kBrowserDispatchLimit};
  wscore::InboundRateLimiter rateLimiter_{kBrowserMaxViolations, kBrowserFramesPerSecond,
                                          kBrowserFrameBurst};

  // Whether `subs` (guarded by `mu`) may take `key`: it holds the key
  // already, or fewer than `limit` keys.
  template <class Map>
  static bool roomFor(std::mutex& mu, const Map& subs, const std::string& key, size_t limit) {
    std::lock_guard<std::mutex> lock(mu);
    return subs.size() < limit || subs.count(key) != 0;
  }

  // Subscriptions the browser asks for, by key (agent id, NUL, second id);
  // each holds its end operation. Never held together; maps made on first use.
  std::mutex chatStreamsMu_;
  std::map<std::string, std::function<void()>> chatStreams_;
  std::mutex workspaceSubsMu_;
  std::map<std::string, workspaceSubscriptionPtr> workspaceSubs_;
};

// Builds the connection, runs it and closes it.
boost::asio::awaitable<void> serveBrowser(ServerPtr srv, net::WebSocketPtr ws, admissionPtr adm);

}  // namespace bellwick::pbws
