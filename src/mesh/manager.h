// The mesh manager: the one way into the mesh for start-up, the mesh HTTP
// API and the mesh's own skills. It validates the settings, loads or mints
// the identity, builds and starts one Agent per start with the built-in,
// invoke and skill-proxy skills, restores and persists trust pins,
// reputation and approvals, and is then a facade: status, health,
// registration, discovery, dispatch behind the approval gate with
// reputation, events, approvals, trust and the mailbox.
//
//   auto m = mesh::NewManager(cfg);
//   m->SetLocalAgentsProvider(provider);
//   m->SetLocalInvoker(invoker);
//   m->SetStateStore(store);
//   if (rt::Error err = m->Start(rt::Background())) log(err);   // the gateway runs on
//   mesh::DispatchResult r = m->Dispatch("acme/b", "ping", nullptr, 0s);
//   m->Stop();
//
// Locks: `mu_` guards the fields below it; no call into the Agent, the
// Governor, the reputation store or a store is made while it is held. The
// task operations (store, executor, stubs, chunk streams, webhooks) hook in
// through SweepTasks and ConsumeTaskEvents and the async branch of invoke,
// which answer their no-task-store forms here.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <vector>

#include "mesh/agent.h"
#include "mesh/config.h"
#include "mesh/governance.h"
#include "mesh/identity.h"
#include "mesh/internal/mesh_time.h"
#include "mesh/local_agents.h"
#include "mesh/state_store.h"
#include "mesh/task.h"
#include "mesh/task_events.h"
#include "rt/context.h"
#include "rt/error.h"

namespace bellwick::mesh {

struct Subscription {
  std::string Subject;
  Time CreatedAt{};
  int64_t Received = 0;
};
nlohmann::ordered_json ToJSON(const Subscription& s);

struct EventRecord {
  std::string Subject;
  EventPayload Event;
  Time At{};
};
nlohmann::ordered_json ToJSON(const EventRecord& e);

inline constexpr size_t kEventHistory = 200;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  explicit Manager(Config config);

  void SetLocalAgentsProvider(LocalAgentProvider provider);
  void SetLocalInvoker(std::shared_ptr<LocalInvoker> invoker);
  void SetStateStore(std::shared_ptr<StateStore> store);

  rt::Error Start(rt::ContextPtr ctx);
  void Stop();

  Config config() const { return config_; }
  nlohmann::ordered_json Status();
  nlohmann::ordered_json Health();
  rt::Result<mesh::Manifest> Register();
  rt::Result<std::vector<mesh::Manifest>> Discover(rt::ContextPtr ctx, const std::vector<std::string>& capabilities,
                                                   const std::vector<std::string>& skillIDs,
                                                   const std::string& availability);
  DispatchResult Dispatch(const std::string& target, const std::string& skill, const nlohmann::json& input,
                          std::chrono::nanoseconds timeout);
  rt::Error Emit(const std::string& eventType, const nlohmann::json& data);
  rt::Result<mesh::Subscription> Subscribe(rt::ContextPtr ctx, const std::string& subject);
  std::vector<EventRecord> Events() const;
  std::vector<mesh::Reputation> Reputation();
  std::vector<PeerPin> TrustPeers() const;
  rt::Result<uint64_t> SendMailbox(const std::string& target, const std::string& skill, const nlohmann::json& input,
                                   const std::string& taskID);
  std::vector<LocalAgent> LocalAgents() const;

  // The approvals facade over the Governor: nothing waits on an approval
  // filed here.
  std::string RequestApproval(const std::string& target, const std::string& skill, const nlohmann::json& input);
  // "", "approve", "approved" approve; "deny", "denied", "reject" deny.
  rt::Error Approve(const std::string& id, const std::string& approver, const std::string& decision,
                    const std::string& reason);
  std::vector<Approval> PendingApprovals() const;
  // Newest first.
  std::vector<Approval> ApprovalHistory() const;
  std::optional<Approval> DecidedApproval(const std::string& id) const;

  // ---- Remote tasks: the caller side (task_stubs.cpp) ----
  // A stub operation's answer: the stub as it stands (also beside a peer's
  // failure, unchanged then) and the failure.
  struct StubResult {
    std::optional<TaskStub> stub;
    rt::Error err;
  };
  struct StubRefresh {
    std::optional<TaskStub> stub;
    TaskWithChunks task;  // the peer's task; empty when the peer was not asked
    rt::Error err;
  };
  // Starts a task on `target` ("invoke" with "async" unless `skill` names
  // another) and keeps its stub. A `notifyURL` other than the configured
  // webhooks must pass the outbound URL guard.
  rt::Result<TaskStub> CreateRemoteTask(const std::string& target, const std::string& skill,
                                        const nlohmann::json& input, const std::string& taskID, bool stream,
                                        bool allowInput, const std::string& notifyURL,
                                        std::chrono::nanoseconds timeout);
  // Asks the peer ("task.get", with the newest `tail` chunks when positive)
  // unless the stored stub already holds the answer.
  StubRefresh RefreshTaskStub(const std::string& taskID, int64_t tail);
  // `answer` is raw JSON, passed on as given.
  StubResult SubmitTaskInput(const std::string& taskID, std::string_view answer);
  StubResult CancelTaskByStub(const std::string& taskID);
  rt::Result<std::optional<TaskStub>> TaskStubByID(const std::string& taskID);
  // Created before `before` (any time for the zero time), newest first.
  rt::Result<std::vector<TaskStub>> TaskStubs(Time before, int limit);
  // Follows the peers' task state events; only signed ones move a stub.
  rt::Error ConsumeTaskEvents(rt::ContextPtr ctx);
  // Empty, a configured webhook, or an address the outbound URL guard
  // accepts; otherwise "notifyUrl is not allowed: <reason>".
  rt::Error checkNotifyURL(std::string_view url);

  // The executor's task hooks; without a task store they do nothing.
  void SweepTasks() {}

  rt::Result<AgentPtr> requireAgent() const;
  Duration uptime() const;

 private:
  void setLastError(const std::string& text);
  void recordEvent(const std::string& subject, const EventPayload& payload);
  void restoreState(const AgentPtr& agent, const std::shared_ptr<StateStore>& store);
  void wirePersistence(const AgentPtr& agent, const std::shared_ptr<StateStore>& store);
  void registerBuiltinSkills(const AgentPtr& agent);
  void registerInvokeSkill(const AgentPtr& agent);
  void registerSkillProxySkill(const AgentPtr& agent);
  rt::Result<nlohmann::ordered_json> skillStatus();
  rt::Result<nlohmann::ordered_json> skillInvoke(const nlohmann::json& input, const RequestMeta& meta);
  rt::Result<nlohmann::ordered_json> skillProxy(const nlohmann::json& input, const RequestMeta& meta);

  // The task event handler of ConsumeTaskEvents.
  void handleTaskEvent(const EventMeta& meta, const EventPayload& payload);
  // Task events that came before their stub was stored (a leaf lock of its own).
  PendingTaskEvents taskPendingEvents_;

  const Config config_;
  ReputationStore reputation_;
  Governor governor_;

  mutable std::shared_mutex mu_;
  IdentityPtr identity_;
  AgentPtr agent_;
  std::map<std::string, mesh::Subscription> subs_;
  std::vector<EventRecord> events_;
  std::string lastErr_;
  Time startedAt_{};
  LocalAgentProvider localAgents_;
  std::shared_ptr<LocalInvoker> localInvoker_;
  std::shared_ptr<StateStore> stateStore_;
};

using ManagerPtr = std::shared_ptr<Manager>;
ManagerPtr NewManager(Config config);

// The input of "invoke" and its decoding.
struct InvokeInput {
  std::string Target;
  std::string Capability;
  std::string Operation;
  std::string Arguments;  // raw JSON; empty when absent
  int64_t TimeoutMS = 0;
  bool Async = false;
  bool Stream = false;
  std::string TaskID;
  bool AllowInput = false;
  std::string ConversationID;
};
rt::Result<InvokeInput> decodeInvokeInput(const nlohmann::json& input);
rt::Result<LocalAgent> resolveInvokeTarget(const InvokeInput& in, const std::vector<LocalAgent>& directory);
rt::Error invokeErrorToMeshError(const rt::Error& err, const std::string& agentID);
std::vector<std::string> parseSkillProxyTargets(const std::vector<std::string>& configured);

}  // namespace bellwick::mesh
