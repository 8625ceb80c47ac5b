// The two values through which the mesh reaches the agents attached to this
// gateway: the local-agents provider (which agents are attached, for the
// mesh card and for choosing invocation targets) and desktopMeshInvoker,
// which runs a mesh invocation on one agent as a remote task.
//
//   manager->SetLocalAgentsProvider(gateway::localAgentsFromSessions(sessions, store, meshCfg));
//   manager->SetLocalInvoker(std::make_shared<gateway::desktopMeshInvoker>(sessions,
//   pool.Executor()));
//
// InvokeLocalAgent is called on mesh worker threads and blocks its thread
// until the remote run settles or the call's context ends; it keeps no state.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "auth/agenttoken/store.h"
#include "mesh/config.h"
#include "mesh/local_agents.h"
#include "rt/error.h"
#include "session/manager.h"

namespace bellwick::gateway {

// Appended to the prompt when the caller accepts a question back (324 bytes).
inline constexpr std::string_view kInputRequiredInstruction =
    "\n\n---\nIf you need more information from the requester before you can complete this task, "
    "ask your "
    "question, then END your reply with this exact final line:\n[[INPUT_REQUIRED: your "
    "question]]\nThe "
    "requester's answer will continue this task; do not use the line unless you genuinely cannot "
    "proceed, and "
    "never place it mid-reply.";

// The prompt of the operation "task", trimmed.
rt::Result<std::string> decodeRemoteTaskArguments(std::string_view raw);

class desktopMeshInvoker : public mesh::LocalInvoker {
 public:
  desktopMeshInvoker(session::ManagerPtr manager, boost::asio::any_io_executor executor)
      : manager_(std::move(manager)), executor_(std::move(executor)) {}
  rt::Result<mesh::LocalInvokeResult> InvokeLocalAgent(
      rt::ContextPtr ctx, const mesh::LocalInvokeRequest& req) override;

 private:
  rt::Error probe(rt::ContextPtr ctx, const std::string& agentID);
  session::ManagerPtr manager_;
  boost::asio::any_io_executor executor_;
};

mesh::LocalAgentProvider localAgentsFromSessions(session::ManagerPtr manager,
                                                 std::shared_ptr<agenttoken::Store> store,
                                                 const mesh::Config& meshConfig);

}  // namespace bellwick::gateway
