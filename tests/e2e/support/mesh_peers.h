// Mesh peers for process-level tests and load drivers: gateways joined to
// one nats-server, JSON calls on their mesh API, and a scripted agent on
// "/ws/v2/agent" that answers every mesh task it is handed at once.
//
//   mesh::internal::TestNatsServer nats;
//   auto b = e2e::StartMeshGateway({.url = nats.url(), .id = "b"});
//   e2e::ScriptedTaskAgent desk((*b)->port(), "desk");        // answers "echo: " + prompt
//   auto a = e2e::StartMeshGateway({.url = nats.url(), .id = "a"});
//   e2e::ApiAnswer r = e2e::MeshCall(**a, "POST", "/api/mesh/dispatch",
//                                    R"({"target":"b","skill":"ping"})");
//   r.status == 200; r.body["payload"] ...
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rt/error.h"
#include "support/gateway_process.h"
#include "support/peers.h"

namespace bellwick::e2e {

struct ApiAnswer {
  int status = 0;               // 0: no answer came
  nlohmann::ordered_json body;  // discarded when the body is not JSON
  std::string raw;
};

// One authenticated call on the gateway's API with a JSON body.
ApiAnswer MeshCall(const GatewayProcess& gw, const std::string& method, const std::string& target,
                   const std::string& body = "", Millis timeout = Millis(60000));

struct MeshGatewayOptions {
  std::string url;                // the nats-server
  std::string id;                 // "-mesh-agent-id"
  std::vector<std::string> args;  // further options
  // Holds the database and the mesh identity when set, so that a restart
  // keeps both; empty: the gateway's own fresh folder.
  std::string data_dir;
};

// A gateway with "-mesh-enabled", started and serving.
rt::Result<std::unique_ptr<GatewayProcess>> StartMeshGateway(const MeshGatewayOptions& options);

// An agent signed in with the chat-ingress capability that answers each
// chat command at once, on its reader thread, with one terminal record whose
// assistant text is "echo: " and the prompt; with `answers` false it takes
// the commands and never answers.
class ScriptedTaskAgent {
 public:
  ScriptedTaskAgent(uint16_t port, std::string id, bool answers = true);
  bool ok() const { return agent_ != nullptr; }
  TestAgent& agent() { return *agent_; }
  int Commands() const { return commands_.load(); }
  std::string LastPrompt() const;

 private:
  void OnCommand(TestAgent& a, const gw::GatewayEnvelope& env);

  bool answers_;
  std::unique_ptr<TestAgent> agent_;
  std::atomic<int> commands_{0};
  std::atomic<uint64_t> batches_{0};
  mutable std::mutex mu_;
  std::string lastPrompt_;
};

}  // namespace bellwick::e2e
