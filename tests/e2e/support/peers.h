// WebSocket peers for process-level tests against the real gateway: a raw
// WebSocket client (WsPeer), a test agent on "/ws/v2/agent" (TestAgent), a
// test browser on "/ws/v2" (TestBrowser) and either side of a terminal
// stream on "/ws/v2/terminal" (TestTerminal). Every wait takes a deadline and
// wakes on the event itself.
//
//   auto gw = e2e::GatewayProcess::Start({});
//   // An agent that signs in, answers ping envelopes and queues the rest:
//   auto agent = e2e::TestAgent::SignIn((*gw)->port(), {.id = "agent-1"});
//   // A browser that signs in and asks something:
//   auto b = e2e::TestBrowser::SignIn((*gw)->port());
//   std::string rid = b->Request("agent-1", [](gw::WebClientFrame& f) { f.mutable_chat_prepare();
//   }); std::optional<gw::WebServerFrame> answer = b->Answer(rid);          // first frame with
//   that id auto st = b->WaitFor([](const gw::WebServerFrame& f) { return f.has_status(); }, 5s);
//   std::optional<gw::GatewayEnvelope> env = agent->NextEnvelope();     // not a ping
//
//   // An agent that answers requests itself (called on its reader thread):
//   e2e::AgentOptions o{.id = "agent-2"};
//   o.on_envelope = [](e2e::TestAgent& a, const gw::GatewayEnvelope& env) {
//     gw::AgentEnvelope reply;
//     reply.set_request_id(env.request_id());
//     ...
//     a.SendEnvelope(reply);
//   };
//
//   // Step by step: connect, send a hello of your own, read what comes back.
//   auto a = e2e::TestAgent::Connect(port, {}, &status);   // status: the handshake's HTTP status
//   rt::Result<gw::ServerHello> h = (*a)->Hello(e2e::AgentHello("agent-1", "bad-token"));
//   std::optional<e2e::PeerEnd> end = (*a)->WaitEnd();     // end->code: the close frame's code
//
// Reading modes. A WsPeer reads either on demand (Next() reads the socket
// on the calling thread; WebSocket pings are answered only while a read is
// under way) or in the background once StartReading() is called (a thread
// reads, answers pings and queues every text and binary message, or hands
// it to a handler). StopReading() leaves the socket unread from then on, as
// a stuck client would, so the gateway's writes back up.
//   - TestAgent::SignIn reads in the background; TestAgent::Connect reads on
//     demand until Start().
//   - TestBrowser reads in the background unless BrowserOptions::background
//     is false (for a browser that must not drain its socket yet).
// Writes may come from any thread (they are serialised, bounded by a
// deadline). On-demand reads come from one thread at a time.
//
// The peer is written on plain sockets so that a test can shrink its receive
// buffer, stop reading, leave WebSocket pings unanswered or send many frames
// in one write (WsPeer::Frame + WriteAll).
//
// RunOn runs a coroutine on an rt::IoPool and waits for its result, for tests
// that drive the project's own clients (net::Dial and friends).
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "proto/v2/gateway_ws.pb.h"
#include "rt/error.h"
#include "rt/runtime.h"
#include "support/gateway_process.h"

namespace google::protobuf {
class Message;
}

namespace bellwick::e2e {

namespace gw = ::bellwick::gateway::v2;

inline constexpr Millis kPeerWait{10000};

// Runs `task` on the pool and waits for its result (an exception from the
// task is rethrown here).
template <class T>
T RunOn(rt::IoPool& pool, boost::asio::awaitable<T> task) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  boost::asio::co_spawn(
      pool.Executor(),
      [](boost::asio::awaitable<T> t,
         std::shared_ptr<std::promise<T>> out) -> boost::asio::awaitable<void> {
        try {
          out->set_value(co_await std::move(t));
        } catch (...) {
          out->set_exception(std::current_exception());
        }
      }(std::move(task), p),
      boost::asio::detached);
  return f.get();
}

// Asks `pred` every 20 ms until it holds; false when `limit` passes first.
// For state that can only be observed by asking (the status API, a file).
bool Eventually(const std::function<bool()>& pred, Millis limit = kPeerWait);

// ---- The raw WebSocket peer ---------------------------------------------------------------

struct WsMessage {
  int opcode = 0;  // 1 text, 2 binary
  std::string data;
  bool binary() const { return opcode == 2; }
};

struct PeerOptions {
  uint16_t port = 0;
  // Empty: the endpoint's own ("/ws/v2" for a WsPeer or TestBrowser,
  // "/ws/v2/agent" for a TestAgent).
  std::string path;
  // Extra request header fields ("Origin", ...).
  std::vector<std::pair<std::string, std::string>> headers;
  // Offered in "Sec-WebSocket-Protocol"; empty: the header is left out.
  std::vector<std::string> subprotocols = {"bellwick.v2.pb"};
  // The local IPv4 address to connect from (another loopback address is
  // another source for the gateway's per-source bounds); empty: the kernel's choice.
  std::string from;
  int rcvbuf = 0;  // SO_RCVBUF before connecting; 0 leaves the default
  // Bytes per second the peer reads at most, as a slow link would carry
  // them (with a small rcvbuf the sender sees the link's pace); 0: no limit.
  size_t read_rate = 0;
  bool answer_pings = true;  // answer WebSocket pings with pongs while reading
  // Answer the gateway's close frame; false leaves it unanswered, as a peer
  // that went quiet would.
  bool answer_close = true;
  Millis timeout = kPeerWait;  // connecting and the handshake
};

// How a connection ended: the close frame's code and reason, when the peer
// sent one (no code: the connection was cut).
struct PeerEnd {
  std::optional<uint16_t> code;
  std::string reason;
};

class WsPeer {
 public:
  // Connects and makes the WebSocket handshake. `status` receives the
  // handshake answer's HTTP status (101 on success, 0 when none came).
  static rt::Result<std::unique_ptr<WsPeer>> Connect(PeerOptions options, int* status = nullptr);
  ~WsPeer();
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  // The handshake answer's status line and header fields.
  const std::string& HandshakeResponse() const { return response_; }
  // The subprotocol the server chose ("" for none).
  const std::string& Subprotocol() const { return subprotocol_; }

  // One masked client frame, for tests that write frames themselves.
  static std::string Frame(int opcode, std::string_view payload, bool fin = true);

  bool SendBinary(std::string_view payload);
  bool SendText(std::string_view payload);
  bool Send(const google::protobuf::Message& m);
  // Writes raw bytes; false on an error or when `timeout` passes.
  bool WriteAll(std::string_view bytes, Millis timeout = kPeerWait);

  // The next text or binary message within `timeout`. Nothing when the
  // connection ended or the time ran out (Closed() tells which). In the
  // background mode with a handler, messages go to the handler instead.
  std::optional<WsMessage> Next(Millis timeout = kPeerWait);
  // Reads (and drops) until the connection ends; false when it is still
  // open at the deadline.
  bool WaitClosed(Millis timeout = kPeerWait);
  // After the close, reads (and drops) until the gateway has ended the TCP
  // stream as well; false when it has not at the deadline. On-demand mode.
  bool WaitEof(Millis timeout = kPeerWait);
  // The payloads of the WebSocket pongs received so far, in order; WaitPong
  // waits (with the background reader) until one with `payload` has come.
  std::vector<std::string> Pongs() const;
  bool WaitPong(std::string_view payload, Millis timeout = kPeerWait);

  // From now on a thread reads the socket: messages go to `handler` (on that
  // thread) or, with none, to the queue Next() takes from.
  void StartReading(std::function<void(WsMessage)> handler = nullptr);
  // The socket is not read from here on (callable from the handler too).
  void StopReading();
  // The background reader reads again after StopReading.
  void ResumeReading();
  // Cuts the connection at once: both directions are shut down, so the
  // server reads the end of the stream.
  void Abort();
  // Cuts the connection with a TCP reset, as a peer whose host dropped the
  // connection leaves it: the server's next read or write fails at once.
  void Reset();
  // Cuts the connection and waits for the background reader to end (not
  // from the reader's own handler). The destructor does it too.
  void Shutdown();

  bool Closed() const;
  // The close frame or cut, once Closed().
  PeerEnd End() const;
  std::optional<uint16_t> CloseCode() const { return End().code; }
  std::string CloseReason() const { return End().reason; }
  // WebSocket pings received so far.
  int Pings() const { return pings_.load(); }

 private:
  WsPeer(int fd, const PeerOptions& options);

  // One text or binary message from the socket, until `deadline`.
  std::optional<WsMessage> ReadMessage(std::chrono::steady_clock::time_point deadline);
  bool Fill(std::chrono::steady_clock::time_point deadline);
  bool Parse(size_t* header, uint64_t* len) const;
  void MarkClosed(std::optional<uint16_t> code, std::string reason);
  void ReaderLoop();

  int fd_;
  size_t read_rate_;
  std::chrono::steady_clock::time_point read_since_{};  // the throttle's start (first read)
  uint64_t read_total_ = 0;                             // bytes read since then
  bool answer_pings_;
  bool answer_close_;
  std::string response_;
  std::string subprotocol_;
  std::string buf_;      // bytes read but not yet parsed (reader only)
  std::string partial_;  // a fragmented message being assembled (reader only)
  int partial_op_ = 0;
  std::atomic<int> pings_{0};
  std::mutex write_mu_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool eof_ = false;  // the TCP stream ended
  PeerEnd end_;
  std::vector<std::string> pongs_;
  bool background_ = false;
  bool paused_ = false;
  bool stop_ = false;
  std::function<void(WsMessage)> handler_;
  std::deque<WsMessage> queue_;
  std::thread reader_;
};

// ---- The test agent ------------------------------------------------------------------------

// A hello for the agent endpoint.
gw::ClientHello AgentHello(std::string agent_id, std::string token = kTestGatewayToken,
                           std::vector<std::string> capabilities = {"CHAT_INGRESS_V1"},
                           std::string version = "9.9.9");

class TestAgent;

struct AgentOptions {
  std::string id = "agent-e2e";
  std::string token = kTestGatewayToken;
  std::string version = "9.9.9";
  std::vector<std::string> capabilities = {"CHAT_INGRESS_V1"};
  // Ping envelopes get a pong envelope under their request id.
  bool answer_pings = true;
  // Called on the reader thread for every ping envelope, after its answer.
  std::function<void(TestAgent&, const gw::GatewayEnvelope&)> on_ping;
  // Called on the reader thread for every other envelope; unset: they are
  // queued for NextEnvelope().
  std::function<void(TestAgent&, const gw::GatewayEnvelope&)> on_envelope;
  // The connection; the port is filled in, the path is "/ws/v2/agent" unless set.
  PeerOptions peer;
};

class TestAgent {
 public:
  // Opens the WebSocket only; nothing is read until Hello, Recv or Start.
  static rt::Result<std::unique_ptr<TestAgent>> Connect(uint16_t port, AgentOptions options = {},
                                                        int* status = nullptr);
  // Connects, signs in with the options' hello (a refusal is a test failure
  // and gives nullptr) and starts the background reader.
  static std::unique_ptr<TestAgent> SignIn(uint16_t port, AgentOptions options = {},
                                           gw::ServerHello* hello = nullptr);
  ~TestAgent();

  const AgentOptions& options() const { return options_; }
  WsPeer& peer() { return *peer_; }
  // The options' hello.
  gw::ClientHello Hello() const;

  // Sends `hello` and reads the answer's hello (on demand, before Start).
  rt::Result<gw::ServerHello> Hello(const gw::ClientHello& hello);
  // The next frame read on demand (before Start), pings included.
  rt::Result<gw::AgentServerFrame> Recv(Millis timeout = kPeerWait);
  // Reads in the background: ping envelopes are answered (see the options),
  // other envelopes handled or queued.
  void Start();
  // Stops reading the socket (from any thread, the handlers included).
  void StopReading() { peer_->StopReading(); }

  bool Send(const gw::AgentClientFrame& frame);
  bool SendEnvelope(const gw::AgentEnvelope& envelope);

  // The next queued envelope that is not a ping.
  std::optional<gw::GatewayEnvelope> NextEnvelope(Millis timeout = kPeerWait);
  // Request ids of the ping envelopes seen so far (after Start).
  std::vector<std::string> Pings() const;
  // Waits until `n` ping envelopes have come.
  bool WaitPings(size_t n, Millis timeout = kPeerWait);

  // Waits until the gateway ends the connection (reading on, in the
  // background); nothing when it is still open at the deadline.
  std::optional<PeerEnd> WaitEnd(Millis timeout = kPeerWait);

 private:
  TestAgent(AgentOptions options, std::unique_ptr<WsPeer> peer);
  void OnMessage(WsMessage m);

  AgentOptions options_;
  std::unique_ptr<WsPeer> peer_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> pings_;
  std::deque<gw::GatewayEnvelope> envelopes_;
};

// ---- The test browser ----------------------------------------------------------------------

// A browser hello frame.
gw::WebClientFrame BrowserHello(std::string_view request_id = "hello",
                                std::string_view token = kTestGatewayToken, uint32_t version = 2);

struct BrowserOptions {
  std::string token = kTestGatewayToken;
  // Read the socket in the background from the start; false: read only
  // while a test waits for a frame.
  bool background = true;
  PeerOptions peer;  // port filled in; path "/ws/v2"
};

class TestBrowser {
 public:
  // Opens the WebSocket only.
  static rt::Result<std::unique_ptr<TestBrowser>> Connect(uint16_t port,
                                                          BrowserOptions options = {});
  // Connects and signs in with the options' token; a refusal is a test
  // failure and gives nullptr.
  static std::unique_ptr<TestBrowser> SignIn(uint16_t port, BrowserOptions options = {});

  WsPeer& peer() { return *peer_; }

  // Sends a hello and returns the first hello frame that comes back.
  std::optional<gw::WebServerFrame> Hello(std::string_view token = kTestGatewayToken,
                                          std::string_view request_id = "hello");

  bool Send(const gw::WebClientFrame& frame);
  bool SendBytes(std::string_view bytes) { return peer_->SendBinary(bytes); }
  // Sends a frame for `agent` with a fresh request id ("r1", "r2", ...) and
  // returns the id.
  std::string Request(const std::string& agent,
                      const std::function<void(gw::WebClientFrame&)>& fill);
  // Requests of the chat family, as Request sends them: a subscription to
  // `conversation`, and a "chat.submit" of `message` there.
  std::string SubscribeChat(const std::string& agent, const std::string& conversation);
  std::string SubmitChat(const std::string& agent, const std::string& conversation,
                         const std::string& client_request_id, const std::string& message);

  // The next frame that is not a heartbeat ping (frames kept by WaitFor first).
  std::optional<gw::WebServerFrame> Next(Millis timeout = kPeerWait);
  // The first frame, kept or arriving within `timeout`, that `match`
  // accepts. Frames passed over are kept for later waits, in order.
  std::optional<gw::WebServerFrame> WaitFor(
      const std::function<bool(const gw::WebServerFrame&)>& match, Millis timeout = kPeerWait);
  // The first frame with this request id.
  std::optional<gw::WebServerFrame> Answer(const std::string& request_id,
                                           Millis timeout = kPeerWait);
  // The message of the local error answering `request_id`, or a text in
  // angle brackets saying what came instead.
  std::string LocalError(const std::string& request_id, Millis timeout = kPeerWait);

 private:
  explicit TestBrowser(std::unique_ptr<WsPeer> peer) : peer_(std::move(peer)) {}
  // The next frame off the socket (pings skipped), not looking at the kept ones.
  std::optional<gw::WebServerFrame> Read(std::chrono::steady_clock::time_point deadline);

  std::unique_ptr<WsPeer> peer_;
  std::deque<gw::WebServerFrame> kept_;
  int next_ = 0;
};

// ---- The test terminal peer ----------------------------------------------------------------

// A hello for the terminal endpoint: role agent for the agent side, 0 or
// browser for the browser side.
gw::ClientHello TerminalHello(gw::ClientRole role, std::string agent_id,
                              std::string token = kTestGatewayToken);

// One stream frame.
gw::TerminalStreamFrame StreamFrame(std::string kind, std::string stream_id = "",
                                    std::string session_id = "", std::string project = "");

// Either side of a connection on "/ws/v2/terminal". Reads on demand until
// the hello has been answered, then in the background (see WsPeer).
//
//   auto agent = e2e::TestTerminal::SignIn(port, e2e::TerminalHello(gw::CLIENT_ROLE_AGENT,
//   "agent-1")); auto browser = e2e::TestTerminal::SignIn(port,
//   e2e::TerminalHello(gw::CLIENT_ROLE_BROWSER, "agent-1"));
//   browser->SendFrame(e2e::StreamFrame("attach", "terminal-1", "s1"));
//   std::optional<gw::TerminalStreamFrame> f = agent->Next();
class TestTerminal {
 public:
  // Opens the WebSocket only.
  static rt::Result<std::unique_ptr<TestTerminal>> Connect(uint16_t port, PeerOptions options = {});
  // Connects and says `hello`; a refusal is a test failure and gives nullptr.
  static std::unique_ptr<TestTerminal> SignIn(uint16_t port, const gw::ClientHello& hello,
                                              PeerOptions options = {});

  WsPeer& peer() { return *peer_; }

  // Sends `hello` and reads the answer's hello, then reads in the background.
  rt::Result<gw::ServerHello> Hello(const gw::ClientHello& hello);
  bool Send(const gw::TerminalClientFrame& frame) { return peer_->Send(frame); }
  bool SendFrame(const gw::TerminalStreamFrame& frame);

  // The next stream frame (frames kept by WaitFor first).
  std::optional<gw::TerminalStreamFrame> Next(Millis timeout = kPeerWait);
  // The first stream frame, kept or arriving within `timeout`, that `match`
  // accepts; frames passed over are kept, in order.
  std::optional<gw::TerminalStreamFrame> WaitFor(
      const std::function<bool(const gw::TerminalStreamFrame&)>& match, Millis timeout = kPeerWait);
  // Waits until the gateway ends the connection.
  std::optional<PeerEnd> WaitEnd(Millis timeout = kPeerWait);

 private:
  explicit TestTerminal(std::unique_ptr<WsPeer> peer) : peer_(std::move(peer)) {}
  std::optional<gw::TerminalStreamFrame> Read(std::chrono::steady_clock::time_point deadline);

  std::unique_ptr<WsPeer> peer_;
  std::deque<gw::TerminalStreamFrame> kept_;
};

}  // namespace bellwick::e2e
