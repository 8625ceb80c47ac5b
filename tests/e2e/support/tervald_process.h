// The headless runtime program run by a process-level test: its settings go
// in through the environment ("BELLWICK_TERVALD_…"), so the token and the
// provider key never appear on a command line, and a fresh work directory is
// made for it.
//
//   tervald::testing::FakeProvider provider;            // the chat-completions service
//   tervald::FakeGateway gateway;                       // or a real GatewayProcess
//   auto t = e2e::TervaldProcess::Start({.gateway = gateway.URL(), .provider_url =
//   provider.BaseURL()}); ASSERT_TRUE(t.ok()) << t.error().Message();
//   (*t)->process().WaitForStderr("tervald signed into the gateway", 10s);
//   std::optional<e2e::ExitStatus> st = (*t)->Stop(SIGTERM, 10s);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rt/error.h"
#include "support/gateway_process.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace bellwick::e2e {

// The tervald program of this build.
std::string TervaldPath();

// The agent endpoint of a gateway on 127.0.0.1:`port`, for
// TervaldOptions::gateway.
std::string AgentEndpoint(uint16_t port);

struct TervaldOptions {
  std::string gateway;  // "BELLWICK_TERVALD_GATEWAY"; empty: not set
  std::string agent_id = "agent-tervald";
  std::string token = kTestGatewayToken;
  std::string provider_url;
  std::string provider_key = "sk-e2e-provider";
  std::string model = "model-e2e";
  bool workdir = true;            // a fresh work directory
  std::vector<std::string> args;  // command-line arguments
  std::vector<std::string> env;   // further "NAME=value" items (they win)
};

class TervaldProcess {
 public:
  static rt::Result<std::unique_ptr<TervaldProcess>> Start(TervaldOptions options);
  // Start, then the wait for "tervald signed into the gateway" on its
  // standard error within `within`; an error holding that standard error
  // when the line does not come.
  static rt::Result<std::unique_ptr<TervaldProcess>> StartSignedIn(TervaldOptions options,
                                                                   Millis within);

  Process& process() { return *process_; }
  const std::string& workdir() const { return dir_.path(); }
  // Sends `sig`, then waits for the exit within `timeout`.
  std::optional<ExitStatus> Stop(int sig, Millis timeout);

 private:
  TervaldProcess() = default;
  TempDir dir_;
  std::unique_ptr<Process> process_;
};

}  // namespace bellwick::e2e
