/*
 * Starts gateways joined to a mesh, calls their API and stands in for an agent that echoes the
 * prompts it is given. StartMeshGateway turns mesh settings into gateway options, and MeshCall
 * folds an HTTP exchange into one ApiAnswer. ScriptedTaskAgent signs in over a TestAgent, whose
 * reader thread runs OnCommand, while tests read the count and last prompt from their own threads.
 */
#include "support/mesh_peers.h"

#include "support/http_client.h"
#include "support/ingress_agent.h"

namespace bellwick::e2e {

ApiAnswer MeshCall(const GatewayProcess& gw, const std::string& method, const std::string& target,
                   const std::string& body, Millis timeout) {
  HttpRequest req{.method = method, .target = target, .headers = {gw.Bearer()}, .body = body};
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  ClientOptions opt = gw.Client();
  opt.timeout = timeout;
  rt::Result<HttpResponse> r = Fetch(gw.port(), req, opt);
  ApiAnswer out;
  // Status 0 marks a failed fetch; the body is then JSON null, not the discarded value that an
  // unparsable answer gives.
  if (!r.ok()) return out;
  out.status = r->status;
  out.raw = r->body;
  // With exceptions turned off, text that is not JSON yields a discarded value instead of
  // throwing.
  out.body = nlohmann::ordered_json::parse(r->body, nullptr, false);
  return out;
}

rt::Result<std::unique_ptr<GatewayProcess>> StartMeshGateway(const MeshGatewayOptions& options) {
  GatewayOptions o;
  o.args = {"-mesh-enabled", "-mesh-url", options.url, "-mesh-agent-id", options.id};
  o.args.insert(o.args.end(), options.args.begin(), options.args.end());
  if (!options.data_dir.empty()) {
    o.env.push_back("BELLWICK_GATEWAY_DATA_DIR=" + options.data_dir);
    o.agent_db = options.data_dir + "/gateway.db";
  }
  return GatewayProcess::Start(std::move(o));
}

ScriptedTaskAgent::ScriptedTaskAgent(uint16_t port, std::string id, bool answers)
    : answers_(answers) {
  AgentOptions o;
  o.id = std::move(id);
  // The callback can run before SignIn has returned and agent_ is set, so it gets the agent as a
  // parameter.
  o.on_envelope = [this](TestAgent& a, const gw::GatewayEnvelope& env) { OnCommand(a, env); };
  agent_ = TestAgent::SignIn(port, std::move(o));
}

std::string ScriptedTaskAgent::LastPrompt() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastPrompt_;
}

void ScriptedTaskAgent::OnCommand(TestAgent& a, const gw::GatewayEnvelope& env) {
  if (!env.has_chat_command() || env.chat_command().type() != "chat.submit") return;
  ++commands_;
  const gw::ChatRequest& req = env.chat_command().request();
  {
    std::lock_guard<std::mutex> lock(mu_);
    lastPrompt_ = req.message();
  }
  // A silent agent has still counted the command and kept its prompt by now.
  if (!answers_) return;
  const std::string entries =
      nlohmann::json::array(
          {{{"id", "u1"},
            {"kind", "user"},
            {"text", req.message()},
            {"attachments", nlohmann::json::array()}},
           {{"id", "a1"}, {"kind", "assistant"}, {"text", "echo: " + req.message()}}})
          .dump();
  gw::AgentEnvelope out;
  out.set_request_id("scripted-" + std::to_string(++batches_));
  auto* b = out.mutable_chat_ingress_batch();
  // The command's request id comes back as the run id, which ties this batch to the command it
  // answers.
  b->set_run_id(env.request_id());
  b->set_conversation_id(req.conversation_id());
  b->set_first_seq(1);
  *b->add_records() = Terminal(0, 1, entries);
  (void)a.SendEnvelope(out);
}

}  // namespace bellwick::e2e
