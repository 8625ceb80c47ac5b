// A test agent that publishes tunnels and serves their streams, for
// process-level tests of the tunnel proxy.
//
//   e2e::TunnelAgentOptions o;
//   o.agent.id = "agent-t";
//   o.service_port = service.Port();     // streams go to this local HTTP/WebSocket service
//   auto a = e2e::TunnelAgent::SignIn(gw->port(), o);
//   a->Publish({e2e::TunnelSpecOf("t1", "http://127.0.0.1:3000/app/", hint)});
//   auto st = a->WaitState([](const gw::TunnelStateSnapshot& s) { return s.tunnels_size() == 1; });
//
//   // By hand (service_port 0, or a stream the test takes over):
//   std::optional<gw::TunnelFrame> start =
//   a->WaitFrame(e2e::KindIs(gw::TUNNEL_FRAME_KIND_HTTP_REQUEST_START));
//   a->Send(e2e::ResponseStart(start->stream_id(), 200, {{"Content-Type", "text/plain"}}));
//   a->Send(e2e::ResponseBody(start->stream_id(), "hello"));
//   a->Send(e2e::ResponseEnd(start->stream_id()));
//
// Every tunnel frame the gateway sends (PINGs aside) is kept, in arrival
// order, for WaitFrame. With a service port, an HTTP stream is answered from
// the service once its request has ended (one connection per request), and a
// WebSocket dial opens a WebSocket to the service and relays both ways.
// Relay checks are answered unless `answer_pings` is false.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/peers.h"

namespace bellwick::e2e {

using TunnelHeaders = std::vector<std::pair<std::string, std::string>>;

struct TunnelAgentOptions {
  AgentOptions agent;         // its on_envelope is taken over
  uint16_t service_port = 0;  // 0: every stream is answered by hand
  bool answer_pings = true;   // PONG every relay check
};

class TunnelAgent {
 public:
  // Signs in and starts reading; nullptr (and a test failure) when refused.
  static std::unique_ptr<TunnelAgent> SignIn(uint16_t gateway_port, TunnelAgentOptions options);
  ~TunnelAgent();

  TestAgent& agent() { return *agent_; }

  // Sends a desired state with these tunnels.
  bool Publish(const std::vector<gw::TunnelSpec>& tunnels);
  bool SendProbeReport(const gw::TunnelProbeReport& report);
  bool Send(const gw::TunnelFrame& frame);

  // The first tunnel state the gateway sent (kept or arriving) that `match`
  // accepts; states passed over stay kept.
  std::optional<gw::TunnelStateSnapshot> WaitState(
      const std::function<bool(const gw::TunnelStateSnapshot&)>& match, Millis timeout = kPeerWait);
  // The same for tunnel frames; the frame returned is taken out.
  std::optional<gw::TunnelFrame> WaitFrame(const std::function<bool(const gw::TunnelFrame&)>& match,
                                           Millis timeout = kPeerWait);
  // Answers the next request's start with a 200 of application/octet-stream,
  // then sends body frames of `chunk` until the gateway cancels the stream
  // (looked for after every 64 frames), `max_frames` at most; the CANCEL,
  // or nothing when none came.
  std::optional<gw::TunnelFrame> FloodNextResponse(const std::string& chunk, int max_frames = 2000);
  // The request ids of the envelopes that carried the gateway's tunnel states.
  std::vector<std::string> StateRequestIDs() const;
  // PING stream ids seen so far.
  std::vector<std::string> Pings() const;
  // Body bytes of the tunnel frames received so far (taken out or not).
  uint64_t BodyBytes() const;

  // Closes the agent's connection at once.
  void Disconnect();

 private:
  explicit TunnelAgent(TunnelAgentOptions options) : options_(std::move(options)) {}
  void OnEnvelope(const gw::GatewayEnvelope& env);
  void OnServiceFrame(const gw::TunnelFrame& f);
  void ServeHTTP(gw::TunnelFrame start, std::string body);
  void ServeWebSocket(gw::TunnelFrame dial);

  struct httpStream {
    gw::TunnelFrame start;
    std::string body;
  };
  struct wsStream {
    std::unique_ptr<WsPeer> peer;  // read by its worker
  };

  TunnelAgentOptions options_;
  std::unique_ptr<TestAgent> agent_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<gw::TunnelStateSnapshot> states_;
  std::vector<std::string> stateIDs_;
  std::deque<gw::TunnelFrame> frames_;
  uint64_t body_bytes_ = 0;
  std::vector<std::string> pings_;
  std::map<std::string, httpStream> http_;               // service mode: requests being read
  std::map<std::string, std::shared_ptr<wsStream>> ws_;  // service mode: open WebSockets
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

// A browser's WebSocket through the agent's tunnel at `path`, the agent
// answering its dial with WS_DIAL_OK: the browser's peer (null when it
// failed) and the stream's id. `options` gives the rest (its port and path
// are set here).
struct TunnelWebSocket {
  std::unique_ptr<WsPeer> browser;
  std::string stream;
};
TunnelWebSocket OpenTunnelWebSocket(TunnelAgent& agent, uint16_t port, const std::string& path,
                                    PeerOptions options = {});

// Builders.
gw::TunnelSpec TunnelSpecOf(std::string id, std::string target, std::string hint = "",
                            int64_t expires_at = 0, std::string name = "");
gw::TunnelFrame ResponseStart(const std::string& stream, uint32_t status,
                              const TunnelHeaders& headers = {});
gw::TunnelFrame ResponseBody(const std::string& stream, std::string body);
gw::TunnelFrame ResponseEnd(const std::string& stream);
gw::TunnelFrame FrameOf(const std::string& stream, gw::TunnelFrameKind kind,
                        std::string error = "");
std::function<bool(const gw::TunnelFrame&)> KindIs(gw::TunnelFrameKind kind,
                                                   std::string stream = "");
// The values of header `name` (canonical form) in a frame, in order.
std::vector<std::string> FrameHeader(const gw::TunnelFrame& f, const std::string& name);

}  // namespace bellwick::e2e
