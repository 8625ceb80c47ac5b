// The skills every gateway serves to its peers: "ping", "describe",
// "status", "invoke" and the skill proxy.
#include <algorithm>

#include "mesh/internal/agent_parts.h"
#include "mesh/manager.h"
#include "observability/log.h"
#include "observability/proto_usage.h"
#include "rt/duration.h"
#include "rt/json_depth.h"
#include "rt/json_text.h"
#include "rt/text.h"

namespace bellwick::mesh {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

void countDenied() {
  observability::Usage().mesh_invoke_denied_total.fetch_add(1, std::memory_order_relaxed);
}

std::string errorObject(const mesh::Error& e) {
  return "{\"code\":" + std::to_string(e.Code) + ",\"message\":" + rt::JSONString(e.Message) +
         ",\"retryable\":" + (e.Retryable ? "true" : "false") + "}";
}

ojson proxyResult(const std::string& target, const std::string& skill, bool ok,
                  const std::string& reply) {
  ojson j;
  j["target"] = target;
  j["skill"] = skill;
  j["ok"] = ok;
  if (!reply.empty()) {
    ojson r = rt::ParseJson<ojson>(reply);
    if (!r.is_discarded()) j["reply"] = std::move(r);
  }
  return j;
}

}  // namespace

void Manager::registerBuiltinSkills(const AgentPtr& agent) {
  if (!config_.SkillsEnabled) return;
  std::weak_ptr<Manager> weak = weak_from_this();
  std::map<std::string, Handler> handlers;
  handlers["ping"] = [](rt::ContextPtr, const json&, const RequestMeta&) -> rt::Result<ojson> {
    ojson j;
    j["pong"] = true;
    j["ts"] = timestamp();
    return j;
  };
  handlers["describe"] = [weak](rt::ContextPtr, const json&,
                                const RequestMeta&) -> rt::Result<ojson> {
    auto self = weak.lock();
    if (!self) return ErrNotConnected;
    rt::Result<AgentPtr> a = self->requireAgent();
    if (!a) return a.error();
    return ToJSON((*a)->Manifest());
  };
  handlers["status"] = [weak](rt::ContextPtr, const json&,
                              const RequestMeta&) -> rt::Result<ojson> {
    auto self = weak.lock();
    if (!self) return ErrNotConnected;
    return self->skillStatus();
  };
  for (const std::string& id : BuiltinSkillNames()) {
    if (!config_.servesSkill(id)) continue;
    auto it = handlers.find(id);
    if (it == handlers.end()) {
      observability::Warn("mesh built-in skill registration failed",
                          {{"error", "built-in mesh skill " + id + " has no handler"}});
      return;
    }
    agent->RegisterSkill(id, it->second);
  }
  // The task skills, served only with a task store.
  if (!taskStoreSnapshot()) return;
  for (auto& [id, handler] : taskSkillHandlers()) {
    if (config_.servesSkill(id)) agent->RegisterSkill(id, std::move(handler));
  }
}

rt::Result<ojson> Manager::skillStatus() {
  rt::Result<AgentPtr> a = requireAgent();
  if (!a) return a.error();
  ojson j;
  j["agent_id"] = (*a)->AgentID();
  j["fingerprint"] = (*a)->Fingerprint();
  j["connected"] = (*a)->Connected();
  j["skills"] = (*a)->Skills();
  j["uptime_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(uptime()).count();
  ojson traffic = ojson::object();
  for (const auto& [k, v] : observability::Usage().Snapshot()) {
    if (k.rfind("mesh_", 0) == 0) traffic[k] = v;
  }
  j["traffic"] = std::move(traffic);
  return j;
}

// ---- invoke -------------------------------------------------------------------

rt::Result<InvokeInput> decodeInvokeInput(const json& input) {
  if (input.is_null())
    return codedError(Code::kInvalid, "invoke requires an input object with an operation");
  try {
    if (!input.is_object())
      throw std::runtime_error("input is a JSON " + std::string(input.type_name()) +
                               ", not an object");
    InvokeInput in;
    auto str = [&](const char* k, std::string& out) {
      auto it = input.find(k);
      if (it == input.end() || it->is_null()) return;
      if (!it->is_string())
        throw std::runtime_error(std::string("field ") + k + " must be a string");
      out = it->get<std::string>();
    };
    auto flag = [&](const char* k, bool& out) {
      auto it = input.find(k);
      if (it == input.end() || it->is_null()) return;
      if (!it->is_boolean())
        throw std::runtime_error(std::string("field ") + k + " must be a boolean");
      out = it->get<bool>();
    };
    str("target", in.Target);
    str("capability", in.Capability);
    str("operation", in.Operation);
    str("task_id", in.TaskID);
    str("conversation_id", in.ConversationID);
    flag("async", in.Async);
    flag("stream", in.Stream);
    flag("allow_input", in.AllowInput);
    if (auto it = input.find("timeout_ms"); it != input.end() && !it->is_null()) {
      if (!it->is_number_integer()) throw std::runtime_error("field timeout_ms must be an integer");
      in.TimeoutMS = it->get<int64_t>();
    }
    if (auto it = input.find("arguments"); it != input.end() && !it->is_null())
      in.Arguments = it->dump();
    in.Target = rt::Trimmed(in.Target);
    in.Capability = rt::Trimmed(in.Capability);
    in.Operation = rt::Trimmed(in.Operation);
    in.ConversationID = rt::Trimmed(in.ConversationID);
    return in;
  } catch (const std::exception& e) {
    return codedError(Code::kInvalid, std::string("invoke input is malformed: ") + e.what());
  }
}

Duration InvokeInput::TimeoutWithin(Duration max) const {
  const auto cap = std::chrono::duration_cast<std::chrono::milliseconds>(max);
  if (TimeoutMS <= 0 || TimeoutMS >= cap.count()) return max;
  return rt::ClampMillis(TimeoutMS, 1ms, cap);
}

rt::Result<LocalAgent> resolveInvokeTarget(const InvokeInput& in,
                                           const std::vector<LocalAgent>& directory) {
  if (!in.Target.empty() && !in.Capability.empty()) {
    return codedError(Code::kInvalid, "give either target or capability, not both");
  }
  if (!in.Target.empty()) {
    std::optional<LocalAgent> a = LocalAgentByID(directory, in.Target);
    if (!a)
      return codedError(Code::kUnavailable,
                        "no agent " + rt::JSONString(in.Target) + " is attached to this edge");
    if (!a->Online)
      return codedError(Code::kUnavailable, "agent " + rt::JSONString(a->ID) + " is offline");
    return *a;
  }
  if (!in.Capability.empty()) {
    std::optional<LocalAgent> a = LocalAgentByCapability(directory, in.Capability);
    if (!a) {
      return codedError(Code::kUnavailable, "no online agent on this edge serves capability " +
                                                rt::JSONString(in.Capability));
    }
    return *a;
  }
  return codedError(
      Code::kInvalid,
      "invoke requires a target or a capability so the edge knows which agent to reach");
}

rt::Error invokeErrorToMeshError(const rt::Error& err, const std::string& agentID) {
  if (rt::Is(err, ErrLocalAgentOffline))
    return codedError(Code::kUnavailable, "agent " + rt::JSONString(agentID) + " is not reachable");
  if (rt::Is(err, rt::ErrDeadlineExceeded)) {
    return codedError(Code::kTimeout, "agent " + rt::JSONString(agentID) +
                                          " did not answer within the invocation deadline");
  }
  if (rt::Is(err, rt::ErrCanceled))
    return codedError(Code::kTimeout,
                      "invocation of agent " + rt::JSONString(agentID) + " was cancelled");
  return codedError(Code::kInternal,
                    "agent " + rt::JSONString(agentID) + " could not be reached: " + err.Message());
}

void Manager::registerInvokeSkill(const AgentPtr& agent) {
  if (!config_.AllowRemoteInvoke || !config_.SkillsEnabled || !config_.servesSkill("invoke"))
    return;
  std::weak_ptr<Manager> weak = weak_from_this();
  agent->RegisterSkill(
      "invoke",
      [weak](rt::ContextPtr ctx, const json& input, const RequestMeta& meta) -> rt::Result<ojson> {
        auto self = weak.lock();
        if (!self) return ErrNotConnected;
        return self->skillInvoke(ctx, input, meta);
      });
}

rt::Result<ojson> Manager::skillInvoke(const rt::ContextPtr& parent, const json& input,
                                       const RequestMeta& meta) {
  if (config_.RequireVerifiedInvoke && !meta.Verified) {
    countDenied();
    observability::Warn("refused remote invocation from an unverified caller",
                        {{"caller", meta.From}, {"task", meta.TaskID}});
    return codedError(Code::kForbidden,
                      "caller " + rt::JSONString(meta.From) +
                          " did not present a verified identity, and this edge requires a signed, "
                          "trusted caller to invoke an agent");
  }
  rt::Result<InvokeInput> in = decodeInvokeInput(input);
  if (!in) return in.error();
  auto handleReply = [](rt::Result<TaskHandle> h) -> rt::Result<ojson> {
    if (!h) return h.error();
    return ToJSON(*h);
  };
  if (!config_.servesOperation(in->Operation) || in->Operation.empty()) {
    countDenied();
    std::string reason =
        "operation " + rt::JSONString(in->Operation) + " is not served by this edge";
    if (in->Async) return handleReply(rejectAsyncTask(meta.From, *in, Code::kNotFound, reason));
    return codedError(Code::kNotFound, std::move(reason));
  }
  rt::Result<LocalAgent> target = resolveInvokeTarget(*in, LocalAgents());
  if (!target) {
    if (!in->Async) return target.error();
    auto coded = codedErrorParts(target.error());
    if (!coded) coded = std::make_pair(int{Code::kUnavailable}, target.error().Message());
    return handleReply(rejectAsyncTask(meta.From, *in, coded->first, coded->second));
  }
  if (in->Async)
    return handleReply(startAsyncTask(meta.From, meta.CallerFingerprint, meta.Trace, *in, *target));
  std::shared_ptr<LocalInvoker> invoker = localInvokerSnapshot();
  if (!invoker)
    return codedError(Code::kInternal, "no local agent invoker is configured on this edge");
  Duration timeout = in->TimeoutWithin(
      config_.InvokeTimeout > Duration::zero() ? config_.InvokeTimeout : Duration(180s));
  rt::ContextPtr ctx = rt::WithTimeout(parent ? parent : rt::Background(),
                                       std::chrono::duration_cast<rt::Clock::duration>(timeout));
  struct cancelOnExit {
    rt::ContextPtr c;
    ~cancelOnExit() { c->Cancel(); }
  } release{ctx};
  observability::Usage().mesh_invoke_total.fetch_add(1, std::memory_order_relaxed);
  LocalInvokeRequest req;
  req.AgentID = target->ID;
  req.TaskID = meta.TaskID;
  req.Caller = meta.From;
  req.CallerFingerprint = meta.CallerFingerprint;
  req.Operation = in->Operation;
  req.Arguments = in->Arguments;
  req.ConversationID = in->ConversationID;
  req.Timeout = timeout;
  rt::Result<LocalInvokeResult> r = invoker->InvokeLocalAgent(ctx, req);
  if (!r) {
    observability::Usage().mesh_invoke_failed_total.fetch_add(1, std::memory_order_relaxed);
    observability::Warn("remote invocation failed", {{"agent", target->ID},
                                                     {"caller", meta.From},
                                                     {"operation", in->Operation},
                                                     {"error", r.error()}});
    return invokeErrorToMeshError(r.error(), target->ID);
  }
  if (!r->OK) {
    observability::Usage().mesh_invoke_failed_total.fetch_add(1, std::memory_order_relaxed);
    observability::Info("remote invocation was refused by the agent",
                        {{"agent", target->ID},
                         {"caller", meta.From},
                         {"operation", in->Operation},
                         {"agent_error", r->ErrorCode}});
    return codedError(refusalCode(r->ErrorCode),
                      "agent " + rt::JSONString(target->ID) +
                          " refused the task: " + rt::Trimmed(r->ErrorMessage));
  }
  observability::Info("remote invocation completed", {{"agent", target->ID},
                                                      {"caller", meta.From},
                                                      {"operation", in->Operation},
                                                      {"task", meta.TaskID}});
  ojson result;
  if (!r->Result.empty()) {
    result = rt::ParseJson<ojson>(r->Result);
    if (result.is_discarded()) {
      observability::Usage().mesh_invoke_failed_total.fetch_add(1, std::memory_order_relaxed);
      return codedError(Code::kInvalid, "agent " + rt::JSONString(target->ID) +
                                            " answered with a result that is not JSON within " +
                                            std::to_string(rt::kMaxJsonDepth) + " levels");
    }
  }
  ojson out;
  out["agent"] = target->ID;
  out["operation"] = in->Operation;
  if (!r->Result.empty()) out["result"] = std::move(result);
  if (!r->ConversationID.empty()) out["conversation_id"] = r->ConversationID;
  return out;
}

// ---- skill proxy ----------------------------------------------------------------

std::vector<std::string> parseSkillProxyTargets(const std::vector<std::string>& configured) {
  std::vector<std::string> out;
  for (const std::string& t : configured) {
    std::string s = rt::Trimmed(t);
    if (s.empty() || std::find(out.begin(), out.end(), s) != out.end()) continue;
    out.push_back(s);
  }
  return out;
}

void Manager::registerSkillProxySkill(const AgentPtr& agent) {
  if (!config_.SkillsEnabled || parseSkillProxyTargets(config_.SkillProxyTargets).empty() ||
      !config_.servesSkill("skillproxy")) {
    return;
  }
  std::weak_ptr<Manager> weak = weak_from_this();
  agent->RegisterSkill(
      "skillproxy",
      [weak](rt::ContextPtr, const json& input, const RequestMeta& meta) -> rt::Result<ojson> {
        auto self = weak.lock();
        if (!self) return ErrNotConnected;
        return self->skillProxy(input, meta);
      });
}

rt::Result<ojson> Manager::skillProxy(const json& input, const RequestMeta& meta) {
  if (config_.RequireVerifiedInvoke && !meta.Verified) {
    countDenied();
    observability::Warn("refused skill-proxy request from an unverified caller",
                        {{"caller", meta.From}, {"task", meta.TaskID}});
    return codedError(Code::kForbidden,
                      "caller " + rt::JSONString(meta.From) +
                          " did not present a verified identity, and this edge requires a signed, "
                          "trusted caller to reach local skill servers");
  }
  if (input.is_null())
    return codedError(Code::kInvalid, "skillproxy requires an input object with target and skill");
  std::string target, skill;
  json args;
  int64_t timeoutSeconds = 0;
  try {
    if (!input.is_object())
      throw std::runtime_error("input is a JSON " + std::string(input.type_name()) +
                               ", not an object");
    if (input.contains("target") && !input["target"].is_null())
      target = input["target"].get<std::string>();
    if (input.contains("skill") && !input["skill"].is_null())
      skill = input["skill"].get<std::string>();
    if (input.contains("args")) args = input["args"];
    if (input.contains("timeoutSeconds") && !input["timeoutSeconds"].is_null()) {
      timeoutSeconds = input["timeoutSeconds"].get<int64_t>();
    }
  } catch (const std::exception& e) {
    return codedError(Code::kInvalid, std::string("skillproxy input is malformed: ") + e.what());
  }
  target = rt::Trimmed(target);
  skill = rt::Trimmed(skill);
  if (target.empty()) return codedError(Code::kInvalid, "skillproxy requires a target");
  if (skill.empty()) return codedError(Code::kInvalid, "skillproxy requires a skill");
  if (timeoutSeconds < 0) return codedError(Code::kInvalid, "timeoutSeconds must not be negative");
  timeoutSeconds = std::min<int64_t>(timeoutSeconds, 300);
  std::vector<std::string> allowed = parseSkillProxyTargets(config_.SkillProxyTargets);
  if (std::find(allowed.begin(), allowed.end(), target) == allowed.end()) {
    countDenied();
    observability::Warn("refused skill-proxy request to a non-allowlisted target",
                        {{"caller", meta.From}, {"target", target}, {"task", meta.TaskID}});
    return codedError(Code::kForbidden, "target " + rt::JSONString(target) +
                                            " is not in this edge's skill-proxy allowlist");
  }
  rt::Result<AgentPtr> agent = requireAgent();
  if (!agent)
    return codedError(Code::kUnavailable, "this edge has no live mesh connection to proxy through");
  Duration timeout = timeoutSeconds > 0 ? Duration(std::chrono::seconds(timeoutSeconds))
                     : config_.SkillProxyTimeout > Duration::zero() ? config_.SkillProxyTimeout
                                                                    : Duration(90s);
  DispatchResult r = (*agent)->Dispatch(target, skill, args, timeout);
  if (r.reply && r.reply->Error)
    return proxyResult(target, skill, false, errorObject(*r.reply->Error));
  if (r.err) {
    return codedError(Code::kUnavailable, "dispatch " + rt::JSONString(skill) + " to " + target +
                                              " failed: " + r.err.Message());
  }
  if (!r.reply)
    return codedError(Code::kInvalid,
                      "proxy target " + rt::JSONString(target) + " returned no reply envelope");
  try {
    json p = rt::ParseJson<json>(r.reply->Payload);
    if (p.is_discarded()) throw std::runtime_error("payload is not JSON within the depth limit");
    if (p.is_null()) return proxyResult(target, skill, true, "");
    if (!p.is_object()) throw std::runtime_error("payload is a JSON " + std::string(p.type_name()));
    auto members = rt::ScanObject(r.reply->Payload);
    for (const auto& m : *members) {
      if (m.key == "result") return proxyResult(target, skill, true, std::string(m.raw));
    }
    return proxyResult(target, skill, true, "");
  } catch (const std::exception& e) {
    return codedError(Code::kInvalid, "proxy target " + rt::JSONString(target) +
                                          " reply payload is malformed: " + e.what());
  }
}

}  // namespace bellwick::mesh
