/*
 * Runs a mesh invocation as a remote task on an attached agent, and tells the mesh which agents
 * are attached. A request goes through an operation check, prompt decoding, a probe of the agent
 * and then submission through the session manager's remote tasks. A request that is itself
 * unacceptable comes back as a result with ErrorCode set, while probe and submission failures come
 * back as errors, so a caller has to look at both. The probe is a coroutine on the executor that
 * the calling thread waits for, so a call made on the executor's only thread would wait for
 * itself.
 */
#include "mesh_invoker.h"

#include <future>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "chatcmd/chatcmd.h"
#include "rt/runtime.h"
#include "rt/text.h"
#include "session/agent_session.h"

namespace bellwick::gateway {

// A missing or null prompt member is no error here: it gives an empty string, which
// InvokeLocalAgent then refuses with its own message. For example {"prompt":" hi "} gives "hi" and
// {} gives an empty string, while [1] and {"prompt":5} fail.
rt::Result<std::string> decodeRemoteTaskArguments(std::string_view raw) {
  std::string_view t = rt::TrimSpace(raw);
  if (t.empty() || t == "null") return rt::NewError("task arguments require a prompt");
  try {
    nlohmann::json j = nlohmann::json::parse(raw);
    // This throw and the one for a non-string prompt end in the same catch as a parse error, so
    // the three cases share one message.
    if (!j.is_object()) throw std::runtime_error("not an object");
    std::string prompt;
    if (auto it = j.find("prompt"); it != j.end() && !it->is_null()) {
      if (!it->is_string()) throw std::runtime_error("prompt is not a string");
      prompt = it->get<std::string>();
    }
    return std::string(rt::TrimSpace(prompt));
  } catch (...) {
    return rt::NewError("task arguments must be a JSON object with a prompt");
  }
}

rt::Error desktopMeshInvoker::probe(rt::ContextPtr ctx, const std::string& agentID) {
  // A probe answered within the reuse window needs no trip through the event loop.
  if (manager_->ChatRuntimeProbeFresh(agentID, chatcmd::kProbeReuseWindow)) return {};
  // Shared with the coroutine, because get() can return while set_value is still finishing on the
  // other thread.
  auto done = std::make_shared<std::promise<rt::Error>>();
  std::future<rt::Error> result = done->get_future();
  // The values go in as parameters, not captures: the lambda object is gone after this statement,
  // while parameters are copied into the coroutine's frame.
  rt::Spawn(
      executor_,
      [](rt::ContextPtr ctx, session::ManagerPtr m, std::string id,
         std::shared_ptr<std::promise<rt::Error>> done) -> boost::asio::awaitable<void> {
        rt::Error err;
        // An exception has to become a value, since leaving without set_value would make get()
        // throw broken_promise instead of returning an error.
        try {
          err = co_await chatcmd::ProbeRuntimeForCommand(ctx, m, id);
        } catch (const std::exception& e) {
          err = rt::NewError(e.what());
        }
        done->set_value(err);
      }(ctx, manager_, agentID, done),
      "mesh invoke probe");
  return result.get();
}

rt::Result<mesh::LocalInvokeResult> desktopMeshInvoker::InvokeLocalAgent(
    rt::ContextPtr ctx, const mesh::LocalInvokeRequest& req) {
  mesh::LocalInvokeResult refused;
  if (rt::TrimSpace(req.Operation) != "task") {
    refused.ErrorCode = "unsupported_operation";
    refused.ErrorMessage = "the desktop transport serves only the task operation";
    return refused;
  }
  rt::Result<std::string> prompt = decodeRemoteTaskArguments(req.Arguments);
  if (!prompt) {
    refused.ErrorCode = "invalid_request";
    refused.ErrorMessage = prompt.error().Message();
    return refused;
  }
  if (prompt->empty()) {
    refused.ErrorCode = "invalid_request";
    refused.ErrorMessage = "task arguments require a non-empty prompt";
    return refused;
  }
  std::string text = *prompt;
  // Appended only after the empty check, which the added text would otherwise defeat.
  if (req.AllowInput) text += kInputRequiredInstruction;
  if (rt::Error err = probe(ctx, req.AgentID)) {
    if (rt::Is(err, session::ErrAgentOffline)) return mesh::ErrLocalAgentOffline;
    return err;
  }
  // The caller identity ties a continued conversation to the peer that made it.
  std::string caller = req.Caller.empty() && req.CallerFingerprint.empty()
                           ? ""
                           : req.Caller + "\n" + req.CallerFingerprint;
  // A task resumed with its requester's answer continues the conversation
  // its own earlier run was answered in, which the executor keeps across
  // restarts while the session manager's memory of its owner does not.
  if (req.ContinuesTaskConversation && !req.ConversationID.empty()) {
    manager_->RemoteTasks().RememberRemoteTaskCaller(req.AgentID, req.ConversationID, caller);
  }
  // The short form serves a call with neither a conversation nor a progress receiver. Either one
  // alone needs the long form, which then gets an empty ConversationID if only progress was asked
  // for.
  rt::Result<mesh::LocalInvokeResult> r =
      req.ConversationID.empty() && !req.Progress
          ? manager_->RemoteTasks().SubmitRemoteTask(ctx, req.AgentID, text, caller)
          : manager_->RemoteTasks().submitRemoteTask(ctx, req.AgentID, req.ConversationID, text,
                                                     caller, req.Progress);
  if (!r) {
    // The agent can go offline between the probe and the submission, so the translation to the
    // mesh's own error is repeated.
    if (rt::Is(r.error(), session::ErrAgentOffline)) return mesh::ErrLocalAgentOffline;
    return r.error();
  }
  return *r;
}

mesh::LocalAgentProvider localAgentsFromSessions(session::ManagerPtr manager,
                                                 std::shared_ptr<agenttoken::Store> store,
                                                 const mesh::Config& meshConfig) {
  // Built once and shared by copies of the provider, which therefore keeps no reference to
  // meshConfig. With remote invocation off, agents are listed with no capabilities.
  auto caps = std::make_shared<const std::vector<std::string>>(
      meshConfig.AllowRemoteInvoke ? meshConfig.InvokeOperations : std::vector<std::string>{});
  return [manager, store, caps]() -> std::vector<mesh::LocalAgent> {
    auto statuses = manager->AgentDirectoryStatusSnapshot().first;
    if (statuses.empty()) return {};
    std::unordered_map<std::string, std::string> names;
    // Names are a supplement: if the query fails or an id is not in this page, the agent is still
    // listed, with an empty name. Page 0 is read as page 1.
    rt::Result<agenttoken::DirectoryPage> page = store->List(0, 500, "", {});
    if (page) {
      for (const auto& e : page->Entries) names[e.AgentID] = e.Name;
    }
    std::vector<mesh::LocalAgent> out;
    for (const auto& [id, st] : statuses) {
      mesh::LocalAgent a;
      a.ID = id;
      if (auto it = names.find(id); it != names.end()) a.Name = it->second;
      a.Online = st.Online;
      a.Version = st.AgentVersion;
      a.ConnectedSince = st.ConnectedSince;
      a.Capabilities = *caps;
      out.push_back(std::move(a));
    }
    return out;
  };
}

}  // namespace bellwick::gateway
