// A stand-in for the gateway's agent endpoint, for tests of the runtime's
// link: it listens on 127.0.0.1 port 0, records each connection's
// handshake and hello, answers the hello as the test scripts it, and then
// collects the runtime's envelopes while the test sends envelopes or raw
// messages of its own. Every wait takes a deadline and wakes on the event.
//
//   tervald::FakeGateway gw;                          // accepts every hello
//   gw.Script({tervald::FakeGateway::Refuse(""), tervald::FakeGateway::Refuse("")});
//   cfg.GatewayURL = gw.URL();                        // "ws://127.0.0.1:<port>/ws/v2/agent"
//   std::optional<FakeGateway::Conn> c = gw.WaitConnection(3, 10s);   // the third connection
//   gw.Send(env);                                     // to the newest signed-in connection
//   auto pong = gw.WaitEnvelope([](const gw::AgentEnvelope& e) { return e.has_pong(); }, 5s);
//
// TLS: give a certificate and key file; the runtime must trust the
// certificate (its CA file, or SSL_CERT_FILE for a program). Like the
// gateway, it ends a connection whose message is over its read limit
// (64 MiB unless the options say less).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "proto/v2/gateway_ws.pb.h"

namespace bellwick::tervald {

namespace gw = ::bellwick::gateway::v2;

class FakeGateway {
 public:
  using Clock = std::chrono::steady_clock;
  using Millis = std::chrono::milliseconds;

  // How one connection's hello is answered.
  struct Answer {
    enum Kind { kAccept, kRefuse, kEnvelope, kSilent } kind = kAccept;
    std::string message;  // the refusal's message
  };
  static Answer Accept() { return {Answer::kAccept, ""}; }
  static Answer Refuse(std::string message) { return {Answer::kRefuse, std::move(message)}; }
  static Answer EnvelopeInstead() { return {Answer::kEnvelope, ""}; }
  static Answer Silent() { return {Answer::kSilent, ""}; }

  struct Conn {
    Clock::time_point at;      // when the upgrade arrived
    std::string user_agent;    // the handshake's "User-Agent"
    std::string subprotocols;  // its "Sec-WebSocket-Protocol" ("" when absent)
    std::optional<gw::ClientHello> hello;
    std::optional<Clock::time_point> signed_in;  // when the ok hello went out
    std::optional<Clock::time_point> ended;      // when its reading ended
  };

  struct Received {
    Clock::time_point at;
    size_t conn;  // 1-based connection number
    gw::AgentEnvelope envelope;
  };

  struct Options {
    std::string cert_file, key_file;  // TLS when both are set
    // The read limit once signed in, announced as the hello's
    // max_message_bytes; a larger message ends the connection, as the
    // gateway's agent endpoint does.
    uint64_t read_limit = 64ull << 20;
  };

  FakeGateway();
  explicit FakeGateway(Options options);
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  uint16_t port() const;
  // "ws://127.0.0.1:<port>/ws/v2/agent" ("wss://localhost:..." with TLS).
  std::string URL() const;

  // Answers for the next connections, in order; after them every hello is
  // accepted.
  void Script(std::vector<Answer> answers);

  // The n-th connection (1-based) once its hello has been read or its
  // reading has ended.
  std::optional<Conn> WaitConnection(size_t n, Millis timeout);
  // The n-th connection's end (its reading stopped).
  std::optional<Conn> WaitConnectionEnd(size_t n, Millis timeout);
  size_t Connections() const;

  // The first envelope received (from any connection), not taken before, that
  // `match` accepts; earlier ones stay for later waits.
  std::optional<Received> WaitEnvelope(const std::function<bool(const gw::AgentEnvelope&)>& match,
                                       Millis timeout);
  // Every envelope received so far, in order.
  std::vector<Received> Envelopes() const;

  // Writes to the newest signed-in connection; false when there is none or
  // the write fails.
  bool Send(const gw::GatewayEnvelope& env);
  bool SendRaw(std::string bytes);
  // Cuts the newest connection.
  void Drop();
  // Sends the newest connection a close frame with `code`, then cuts it (as
  // the gateway ends a session that a newer sign-in replaced).
  bool CloseNewest(uint16_t code, std::string reason);
  // Stops reading every connection once its read in progress has returned
  // (a message from the runtime ends it): from then on nothing is read and
  // no WebSocket ping is answered, as with a gateway that hangs.
  void Freeze();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace bellwick::tervald
