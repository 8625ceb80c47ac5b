// The runtime's link to the gateway: one WebSocket connection to the agent
// endpoint, signed in as an agent, dialled again with back-off whenever it
// ends, until the root context ends.
//
//   tervald::Client link(cfg, pool.Executor());
//   link.onCommand = [&](const std::string& rid, const gw::ChatCommandRequest& c) { ... };
//   link.onCancel = [&](const std::string& conversation) { ... };
//   link.onDisconnect = [&] { runner.DropAll("gateway link lost"); };
//   link.activeRuns = [&] { return runner.ActiveRuns(); };
//   rt::Error err = co_await link.Run(root);   // returns once root has ended
//
//   // From a worker thread (never from an event-loop thread): blocks until
//   // the frame is written, fails at once with "gateway link is down".
//   rt::Error err = link.SendIngress(runID, conversationID, seq, record);
//
// Per connection: dial (User-Agent "ostrivo-tervald/0.3.0", no subprotocol,
// TCP keep-alive, within ConnectTimeout), the hello and the gateway's answer
// (within ConnectTimeout), then frames are read and dispatched on the link's
// coroutine while a status loop writes a runtime status every 5 s. The
// callbacks run on the link's coroutine and must not block. A message over
// the read limit (128 MiB), a read error, or 120 s without any inbound
// message followed by a WebSocket ping that gets no answer within 15 s ends
// the connection (so a gateway whose heartbeat is slower than 120 s keeps
// its link); the end of the root context cuts the socket at
// once. Every write goes out whole, one after the other, within 15 s. A
// record whose frame would be over the gateway's message limit (64 MiB, or
// the smaller max_message_bytes of its hello) is refused with
// ErrRecordTooLarge before anything is written.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "proto/v2/gateway.pb.h"
#include "proto/v2/gateway_ws.pb.h"
#include "rt/context.h"
#include "rt/error.h"
#include "tervald/config.h"
#include "tervald/ingress.h"

namespace bellwick::net {
class WebSocket;
}

namespace bellwick::tervald {

namespace gw = ::bellwick::gateway::v2;

// What SendIngress and every other write give while there is no connection.
inline const rt::Error ErrLinkDown = rt::NewError("gateway link is down");

// The gateway's close code for a connection whose session a newer sign-in of
// the same agent id replaced: the link logs it (thinned) before it
// reconnects, so that two runtimes with one id are seen for what they are.
inline constexpr uint16_t kCloseReplaced = 4409;

// Where a run's records leave the runtime.
class CommandSink {
 public:
  virtual ~CommandSink() = default;
  // Sends one record as a batch of one and returns the write's result.
  virtual rt::Error SendIngress(const std::string& runID, const std::string& conversationID,
                                uint64_t seq, const gw::ChatIngressRecord& record) = 0;
};

// Timings and limits of the link; the defaults are the runtime's.
struct LinkLimits {
  std::chrono::nanoseconds statusPeriod = std::chrono::seconds(5);
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(15);
  // After this long without any inbound message (the gateway's heartbeat
  // pings can be slower: its period is a setting of its own) the link sends
  // a WebSocket ping; only when neither its pong nor any message comes back
  // within `pingAnswer` does the connection end.
  std::chrono::nanoseconds readIdle = std::chrono::seconds(120);
  std::chrono::nanoseconds pingAnswer = std::chrono::seconds(15);
  uint64_t readLimit = 128ull << 20;
  // The largest frame written; a smaller max_message_bytes in the gateway's
  // hello lowers it for that connection.
  uint64_t writeLimit = kGatewayMessageLimit;
  std::chrono::seconds keepAlive{15};
};

class Client : public CommandSink {
 public:
  // `ex` runs the writes of SendIngress; Run may run on any executor.
  Client(const Config& cfg, boost::asio::any_io_executor ex, LinkLimits limits = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() override;

  // The reconnect loop; returns (no error) once the root context has ended.
  boost::asio::awaitable<rt::Error> Run(rt::ContextPtr root);

  // Blocks the calling thread until the write is done; call it from plain
  // threads only.
  rt::Error SendIngress(const std::string& runID, const std::string& conversationID, uint64_t seq,
                        const gw::ChatIngressRecord& record) override;

  // Set before Run; absent callbacks are skipped (no active-run count reads 0).
  std::function<void(const std::string& requestID, const gw::ChatCommandRequest& command)>
      onCommand;
  std::function<void(const std::string& conversationID)> onCancel;
  std::function<void()> onDisconnect;
  std::function<uint32_t()> activeRuns;

 private:
  using WebSocketPtr = std::shared_ptr<net::WebSocket>;

  boost::asio::awaitable<rt::Error> runOnce(rt::ContextPtr root);
  boost::asio::awaitable<rt::Error> frameLoop(rt::ContextPtr root, WebSocketPtr ws);
  struct liveness;
  // Pings a silent gateway and cuts the connection when it does not answer.
  boost::asio::awaitable<void> idleWatch(rt::ContextPtr ctx, WebSocketPtr ws,
                                         std::shared_ptr<liveness> live);
  boost::asio::awaitable<void> handleGatewayEnvelope(const gw::GatewayEnvelope& env);
  boost::asio::awaitable<void> statusLoop(rt::ContextPtr ctx, rt::ContextPtr finished);
  boost::asio::awaitable<rt::Error> writeFrame(const gw::AgentClientFrame& frame);
  boost::asio::awaitable<rt::Error> writeEnvelope(gw::AgentEnvelope env);
  void setConn(WebSocketPtr ws);
  // The current connection, or null (under writeMu_).
  WebSocketPtr current();

  const Config& cfg_;
  boost::asio::any_io_executor ex_;
  const LinkLimits limits_;
  std::mutex writeMu_;
  WebSocketPtr conn_;  // guarded by writeMu_
  // The largest frame for the current connection (limits_.writeLimit, or
  // less after the hello).
  std::atomic<uint64_t> frameLimit_;
};

}  // namespace bellwick::tervald
