// The gateway program run by a process-level test: a fresh data folder, an
// ephemeral port on 127.0.0.1, its standard error captured, readiness known
// by "/healthz" answering, and signals and exit waited for with deadlines.
//
//   auto gw = e2e::GatewayProcess::Start({});          // waits until /healthz answers
//   ASSERT_TRUE(gw.ok()) << gw.error().Message();
//   rt::Result<e2e::HttpResponse> r = (*gw)->Fetch({.target = "/api/status",
//                                                   .headers = {(*gw)->Bearer()}});
//   (*gw)->process().Signal(SIGTERM);
//   std::optional<e2e::ExitStatus> st = (*gw)->process().WaitExit(10s);
//
//   // A gateway that is expected to fail: Launch does not wait for readiness.
//   auto bad = e2e::GatewayProcess::Launch({.token = ""});
//   (*bad)->process().WaitExit(10s);
//
// The gateway listens on "127.0.0.1:0" unless the options name an address;
// the port the kernel gave it is read from /proc (its listening socket), so
// no port is guessed and none is reused. The token travels in the
// environment ("BELLWICK_GATEWAY_TOKEN"), not on the command line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rt/error.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace bellwick::e2e {

inline constexpr const char* kTestGatewayToken = "e2e-gateway-token-3f9a1c";

// The gateway program of this build.
std::string GatewayPath();

struct GatewayOptions {
  std::string token = kTestGatewayToken;  // empty: no token at all
  std::string http_addr = "127.0.0.1:0";  // empty: no "-http-addr" option
  // Database path; empty: "<data dir>/gateway.db". "-" passes no "-agent-db".
  std::string agent_db;
  std::string tls_cert, tls_key;  // "-tls-cert" / "-tls-key" when non-empty
  std::string ca_file;            // TLS: certificate the client trusts
  std::vector<std::string> args;  // further arguments, after the above
  std::vector<std::string> env;   // further "NAME=value" items
  // A command that runs the program in its own process (it execs it with
  // the arguments that follow), e.g. {"/usr/bin/prlimit", "--nofile=1024"}.
  std::vector<std::string> launcher;
};

class GatewayProcess {
 public:
  // Starts the program and returns at once.
  static rt::Result<std::unique_ptr<GatewayProcess>> Launch(GatewayOptions options);
  // Launch, then WaitReady.
  static rt::Result<std::unique_ptr<GatewayProcess>> Start(GatewayOptions options,
                                                           Millis timeout = Millis(30000));
  // Waits until the listening socket exists and "GET /healthz" answers 200.
  // Fails with the captured standard error when the program ends first.
  rt::Error WaitReady(Millis timeout);

  Process& process() { return *process_; }
  const std::string& data_dir() const { return dir_.path(); }
  const std::string& db_path() const { return db_path_; }
  const GatewayOptions& options() const { return options_; }
  bool tls() const { return !options_.tls_cert.empty() && !options_.tls_key.empty(); }
  // The bound port (after WaitReady).
  uint16_t port() const { return port_; }
  ClientOptions Client() const;
  // {"Authorization", "Bearer <token>"}.
  std::pair<std::string, std::string> Bearer() const;

  rt::Result<HttpResponse> Fetch(const HttpRequest& request) const;
  rt::Result<std::unique_ptr<HttpConnection>> Dial() const;

  // Sends `sig`, then waits for the exit within `timeout`.
  std::optional<ExitStatus> Stop(int sig, Millis timeout);

 private:
  GatewayProcess() = default;

  GatewayOptions options_;
  TempDir dir_;
  std::string db_path_;
  std::unique_ptr<Process> process_;
  uint16_t port_ = 0;
};

// The port of a TCP socket in the listening state that process `pid` holds
// (IPv4 or IPv6); nothing when it holds none.
std::optional<uint16_t> FindListeningPort(pid_t pid);

// A listening socket on 127.0.0.1 and an ephemeral port, for tests that need
// an address already in use. Closed when the object dies.
class PortBlocker {
 public:
  PortBlocker();
  ~PortBlocker();
  PortBlocker(const PortBlocker&) = delete;
  PortBlocker& operator=(const PortBlocker&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A self-signed certificate for 127.0.0.1 made with the openssl program:
// `dir`/cert.pem and `dir`/key.pem.
struct TestCertificate {
  std::string cert, key;
};
rt::Result<TestCertificate> MakeTestCertificate(const std::string& dir);

}  // namespace bellwick::e2e
