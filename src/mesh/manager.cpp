/*
 * Runs the manager's life cycle and the facade calls that reach the running Agent. Start builds an
 * Agent from the settings, identity and saved state, starts it, then places it in agent_; until
 * Stop, calls take a shared copy of it and use it with the lock released. Without an agent, calls
 * such as dispatch, emit and subscribe answer ErrNotConnected. Received events pass from the
 * agent's callback to recordEvent, which keeps their JSON text in a bounded queue that Events
 * parses on reading. Reputation and approvals live in the manager and outlast a Stop, while trust
 * pins sit in each Agent.
 */
#include "mesh/manager.h"

#include <algorithm>

#include "mesh/internal/agent_parts.h"
#include "mesh/state_store.h"
#include "observability/log.h"
#include "rt/json_depth.h"
#include "rt/json_text.h"
#include "rt/text.h"

namespace bellwick::mesh {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kSharedDefaultAgentID = "vemra/ostrivo";

// A MaxHistory of 0 becomes 200 for the governor. The settings are taken by value, so config_
// keeps the configured number.
GovernanceConfig governanceWithHistory(GovernanceConfig g) {
  if (g.MaxHistory == 0) g.MaxHistory = 200;
  return g;
}

// Brings a subject to the one form used as the key of subs_: "" becomes "mesh.event.>",
// "task.done" becomes "mesh.event.task.done", and "mesh.event.task.done" stays as it is. Both
// spellings of a subject thus share one entry.
std::string normalizeSubject(const std::string& s) {
  if (s.empty()) return "mesh.event.>";
  if (s.rfind("mesh.event.", 0) == 0) return s;
  return "mesh.event." + s;
}

}  // namespace

ojson ToJSON(const Subscription& s) {
  ojson j;
  j["subject"] = s.Subject;
  j["createdAt"] = mesh::FormatTime(s.CreatedAt);
  j["received"] = s.Received;
  return j;
}

ojson ToJSON(const EventRecord& e) {
  ojson j;
  j["subject"] = e.Subject;
  j["event"] = ToJSON(e.Event);
  j["at"] = mesh::FormatTime(e.At);
  return j;
}

// config_ is declared before reputation_ and governor_, so it is initialised first and they can
// read it; the parameter itself has been moved from by then. The stream publisher may capture a
// plain `this` because taskStreams_ is a member of the manager.
Manager::Manager(Config config)
    : config_(std::move(config)),
      reputation_(effectiveReputationConfig(config_.Reputation)),
      governor_(governanceWithHistory(config_.Governance)),
      taskStreams_([this](const std::string& eventType, const taskChunkEvent& event) {
        return publishTaskChunk(eventType, event);
      }) {}

// The manager has to be owned by a shared_ptr: Start and Subscribe hand out weak_from_this(),
// which would be empty for a manager on the stack, and their callbacks would then do nothing.
ManagerPtr NewManager(Config config) { return std::make_shared<Manager>(std::move(config)); }

// Works before and after Start: the stored copy is used for the next agent built, and an agent
// already running gets the provider at once, after the lock is released.
void Manager::SetLocalAgentsProvider(LocalAgentProvider provider) {
  AgentPtr agent;
  {
    std::unique_lock lk(mu_);
    localAgents_ = provider;
    agent = agent_;
  }
  if (agent) agent->SetLocalAgentsProvider(std::move(provider));
}

void Manager::SetLocalInvoker(std::shared_ptr<LocalInvoker> invoker) {
  std::unique_lock lk(mu_);
  localInvoker_ = std::move(invoker);
}

// Start reads the store once, to restore state and attach the recorders, so a store installed
// later is wired in by the next Start.
void Manager::SetStateStore(std::shared_ptr<StateStore> store) {
  std::unique_lock lk(mu_);
  stateStore_ = std::move(store);
}

// The text is redacted before it is kept because a connection error can quote the server URL with
// its credentials, and Status shows this text to callers.
void Manager::setLastError(const std::string& text) {
  std::unique_lock lk(mu_);
  lastErr_ = natsx::RedactURL(text);
}

// The returned shared pointer keeps the agent alive for the caller even if Stop takes it out of
// agent_ in the meantime.
rt::Result<AgentPtr> Manager::requireAgent() const {
  std::shared_lock lk(mu_);
  if (!agent_) return ErrNotConnected;
  return agent_;
}

// Zero before a successful Start and again after Stop, which resets startedAt_.
Duration Manager::uptime() const {
  std::shared_lock lk(mu_);
  if (startedAt_ == Time{}) return Duration::zero();
  return Now() - startedAt_;
}

// Failures up to and including the agent's own start are returned and leave agent_ unset, so Start
// can be called again. Failures after that point are logged and do not undo the start.
rt::Error Manager::Start(rt::ContextPtr ctx) {
  if (rt::Error err = config_.Validate()) {
    setLastError(err.Message());
    return err;
  }
  // Being disabled is a success, not an error: the caller runs on, and later calls that need the
  // agent get ErrNotConnected.
  if (!config_.Enabled) {
    observability::Info("mesh bridge disabled; nothing will connect");
    return {};
  }
  if (requireAgent()) return {};  // already started: a second Start changes nothing
  rt::Result<LoadedIdentity> loaded = LoadIdentity(config_.IdentityPath, config_.AgentID);
  if (!loaded) {
    setLastError(loaded.error().Message());
    return loaded.error();
  }
  IdentityPtr identity = loaded->identity;
  if (loaded->minted) {
    observability::Info("minted mesh identity", {{"agentId", identity->AgentID},
                                                 {"fingerprint", identity->Fingerprint},
                                                 {"path", config_.IdentityPath}});
  }
  // This warns and goes on. The id comes from the loaded identity, which is why the advice
  // includes removing the identity file as well as changing the setting.
  if (rt::TrimSpace(identity->AgentID) == kSharedDefaultAgentID) {
    observability::Warn("mesh agent id is the shared default; this edge cannot federate",
                        {{"agentId", identity->AgentID},
                         {"impact",
                          "any peer using the same default is dropped as self, and routing to this "
                          "id is ambiguous"},
                         {"fix",
                          "set -mesh-agent-id to a unique value such as <org>/<site>/<edge>, then "
                          "remove the identity file to "
                          "mint a new identity"}});
  }
  // The provider, skills, saved state and mailbox store are all attached before agent->Start, so
  // the agent is complete when the first request can reach it.
  AgentPtr agent = NewAgent(identity, config_);
  LocalAgentProvider provider;
  std::shared_ptr<StateStore> store;
  {
    std::shared_lock lk(mu_);
    provider = localAgents_;
    store = stateStore_;
  }
  if (provider) agent->SetLocalAgentsProvider(provider);
  registerBuiltinSkills(agent);
  registerInvokeSkill(agent);
  registerSkillProxySkill(agent);
  if (store) {
    // Saved records are loaded before the recorders are attached, so on a first start no recorder
    // is in place while they are seeded.
    restoreState(agent, store);
    wirePersistence(agent, store);
    agent->SetMailboxStore(store);
  }
  // The manager owns the agent and the agent holds this callback. A shared pointer here would
  // close a cycle and keep both alive for good.
  std::weak_ptr<Manager> weak = weak_from_this();
  agent->OnReconnected([weak] {
    if (auto self = weak.lock()) self->refreshOpenStubs();
  });
  if (rt::Error err = agent->Start(ctx)) {
    setLastError(err.Message());
    return err;
  }
  {
    // From here requireAgent succeeds, which Subscribe below depends on. The sweep context is a
    // child of ctx, so it ends with the caller's context as well as at Stop.
    std::unique_lock lk(mu_);
    identity_ = identity;
    agent_ = agent;
    lastErr_.clear();
    startedAt_ = Now();
    stubSweepCtx_ = rt::WithCancel(ctx);
  }
  SweepTasks();
  // A configured subject that cannot be subscribed costs that subject alone; the loop goes on to
  // the next.
  for (const std::string& subject : config_.EventSubscriptions) {
    rt::Result<mesh::Subscription> s = Subscribe(ctx, subject);
    if (!s)
      observability::Warn("mesh auto-subscription failed",
                          {{"subject", subject}, {"error", s.error()}});
  }
  if (rt::Error err = ConsumeTaskEvents(ctx)) {
    observability::Warn("task event subscription failed", {{"error", err}});
  }
  if (taskStoreSnapshot()) refreshOpenStubs();
  rt::ContextPtr sweep;
  {
    // The context is read again under the lock because a Stop on another thread may have taken it
    // since. It is then null and no timer is started.
    std::shared_lock lk(mu_);
    sweep = stubSweepCtx_;
  }
  if (sweep) startOpenStubTimer(sweep);
  return {};
}

// The context must be cancelled before the timer is joined, or the join would wait for a loop that
// has no reason to end. After a Stop the context is already gone and the cancel is skipped.
Manager::~Manager() {
  rt::ContextPtr sweep;
  {
    std::unique_lock lk(mu_);
    sweep = stubSweepCtx_;
  }
  if (sweep) sweep->Cancel();
  stopOpenStubTimer();
}

void Manager::Stop() {
  AgentPtr agent;
  rt::ContextPtr sweep;
  {
    // Taking the agent and the context out under the lock makes new calls answer ErrNotConnected
    // at once, and a second Stop finds neither to act on. identity_ stays, so Status still reports
    // the agent id and fingerprint.
    std::unique_lock lk(mu_);
    agent = std::move(agent_);
    agent_.reset();
    startedAt_ = Time{};
    sweep = std::move(stubSweepCtx_);
  }
  // Cancel, then join, then stop the agent: the timer ends at its cancelled context, and the agent
  // is stopped with mu_ released.
  if (sweep) sweep->Cancel();
  stopOpenStubTimer();
  if (agent) agent->Stop();
  // A sweep under way ends at its cancelled context; it is not left running
  // past its manager's stop.
  if (!WaitOpenStubRefresh(kStopWait))
    observability::Warn("mesh task stub sweep still running at stop");
}

// Nothing here stops the start: a load that fails is logged. Pins are seeded only from a load
// without error, while reputation and approvals that come back beside an error are still restored.
void Manager::restoreState(const AgentPtr& agent, const std::shared_ptr<StateStore>& store) {
  auto [pins, pinErr] = store->LoadTrustPins();
  if (pinErr) {
    observability::Error(
        "could not load persisted mesh trust pins; the first key seen for each peer will be "
        "re-learned",
        {{"error", pinErr}});
  } else if (!pins.empty()) {
    // Seeding happens before the agent starts, so a known peer is held to its stored key from its
    // first message instead of having a key learned anew.
    agent->guard().trust().seed(pins);
    observability::Info("restored mesh trust pins", {{"count", static_cast<int64_t>(pins.size())}});
  }
  auto [reps, repErr] = store->LoadReputation();
  if (repErr) observability::Warn("could not load persisted mesh reputation", {{"error", repErr}});
  if (!reps.empty()) reputation_.restore(reps);
  auto [approvals, apErr] = store->LoadApprovals(config_.Governance.MaxHistory);
  if (apErr) observability::Warn("could not load persisted mesh approvals", {{"error", apErr}});
  if (!approvals.empty()) governor_.restore(approvals);
}

// Each recorder captures the store, not the manager, so it keeps the store alive without a cycle.
// A failed save is logged and the change stands in memory. The pin recorder belongs to this
// agent's guard and so has to be attached for each new agent.
void Manager::wirePersistence(const AgentPtr& agent, const std::shared_ptr<StateStore>& store) {
  const int64_t keep = config_.Governance.MaxHistory;
  reputation_.setRecorder([store](const mesh::Reputation& r) {
    if (rt::Error err = store->SaveReputation(r)) {
      observability::Warn("could not persist mesh reputation",
                          {{"agentId", r.AgentID}, {"error", err}});
    }
  });
  governor_.setRecorder([store, keep](const Approval& a) {
    if (rt::Error err = store->SaveApproval(a, keep)) {
      observability::Warn("could not persist mesh approval",
                          {{"approvalId", a.ID}, {"error", err}});
    }
  });
  agent->guard().trust().setPinRecorder([store](const PeerPin& p) {
    if (rt::Error err = store->SaveTrustPin(p)) {
      observability::Warn("could not persist mesh trust pin",
                          {{"agentId", p.AgentID}, {"error", err}});
    }
  });
}

// Copies what mu_ guards, then builds the answer with the lock released, since the agent, the
// reputation store and the governor are asked along the way.
ojson Manager::Status() {
  AgentPtr agent;
  IdentityPtr identity;
  std::string lastErr;
  std::vector<mesh::Subscription> subs;
  {
    std::shared_lock lk(mu_);
    agent = agent_;
    identity = identity_;
    lastErr = lastErr_;
    for (const auto& [k, s] : subs_) subs.push_back(s);
  }
  ojson j;
  bool connected = agent && agent->Connected();
  // Without an agent an empty manifest stands in, so the "manifest" key is present either way.
  mesh::Manifest manifest = agent ? agent->Manifest() : mesh::Manifest{};
  j["enabled"] = config_.Enabled;
  j["connected"] = connected;
  j["agentId"] = identity ? identity->AgentID : "";
  j["fingerprint"] = identity ? identity->Fingerprint : "";
  j["url"] = natsx::RedactURL(config_.URL);
  j["serving"] = connected;
  j["skills"] = agent ? agent->Skills() : std::vector<std::string>{};
  j["manifest"] = ToJSON(manifest);
  ojson list = ojson::array();
  for (const auto& s : subs) list.push_back(ToJSON(s));
  j["subscriptions"] = std::move(list);
  ojson reps = ojson::array();
  for (const auto& r : reputation_.Snapshot()) reps.push_back(ToJSON(r));
  j["reputation"] = std::move(reps);
  ojson pending = ojson::array();
  for (const auto& a : governor_.Pending()) pending.push_back(ToJSON(a));
  j["pendingApprovals"] = std::move(pending);
  // lastError, localAgents and idCollision appear only when they hold something, and mailbox only
  // with an agent, so readers must test for these keys.
  if (!lastErr.empty()) j["lastError"] = lastErr;
  if (!manifest.LocalAgents.empty()) {
    ojson la = ojson::array();
    for (const auto& a : manifest.LocalAgents) la.push_back(ToJSON(a));
    j["localAgents"] = std::move(la);
  }
  if (agent) {
    if (std::string c = agent->Collision(); !c.empty()) j["idCollision"] = c;
    j["mailbox"] = agent->MailboxStatus();
  }
  return j;
}

// A flat cut of Status: subscriptions becomes a count, and last_error is present even when there
// is none. The assignments below fix the key order, because ordered_json keeps the order of
// insertion.
ojson Manager::Health() {
  ojson s = Status();
  // A map: its keys in byte order.
  ojson h;
  h["agent_id"] = s["agentId"];
  h["connected"] = s["connected"];
  h["enabled"] = s["enabled"];
  h["fingerprint"] = s["fingerprint"];
  // The contains test matters: reading a missing key with [] would insert a null, and the answer
  // would hold null instead of "".
  h["last_error"] = s.contains("lastError") ? s["lastError"] : ojson("");
  h["serving"] = s["serving"];
  h["skills"] = s["skills"];
  h["subscriptions"] = s["subscriptions"].size();
  h["url"] = s["url"];
  return h;
}

rt::Result<mesh::Manifest> Manager::Register() {
  rt::Result<AgentPtr> agent = requireAgent();
  if (!agent) return agent.error();
  if (rt::Error err = (*agent)->Register()) {
    setLastError(err.Message());
    return err;
  }
  return (*agent)->Manifest();
}

rt::Result<std::vector<mesh::Manifest>> Manager::Discover(
    rt::ContextPtr ctx, const std::vector<std::string>& capabilities,
    const std::vector<std::string>& skillIDs, const std::string& availability) {
  rt::Result<AgentPtr> agent = requireAgent();
  if (!agent) return agent.error();
  auto found = (*agent)->Discover(ctx, capabilities, skillIDs, availability);
  // The failure is kept for Status and also returned. A later successful call here does not clear
  // it.
  if (!found) setLastError(found.error().Message());
  return found;
}

// Sends a request to a peer and books the outcome in its reputation. A skill named exactly in
// RequireApprovalFor first waits for a decision when governance is enabled.
DispatchResult Manager::Dispatch(const std::string& target, const std::string& skill,
                                 const json& input, std::chrono::nanoseconds timeout) {
  rt::Result<AgentPtr> agent = requireAgent();
  if (!agent) return {std::nullopt, agent.error()};
  if (config_.Governance.Enabled && std::find(config_.Governance.RequireApprovalFor.begin(),
                                              config_.Governance.RequireApprovalFor.end(), skill) !=
                                        config_.Governance.RequireApprovalFor.end()) {
    std::optional<json> in;
    // A null input is filed as no input at all, not as a JSON null.
    if (!input.is_null()) in = input;
    std::string id = governor_.Request((*agent)->AgentID(), target, skill, in);
    observability::Info("mesh dispatch awaiting approval", {{"approvalId", id}, {"skill", skill}});
    // This blocks the calling thread until the request is decided or the wait ends with an error.
    // The time spent here is not taken from `timeout`, which is passed on whole afterwards.
    auto [approval, err] = governor_.Wait(id);
    if (err || approval.Status != ApprovalStatus::kApproved) {
      reputation_.RecordFailure(target);
      rt::Error cause = err ? err : ErrGovernanceDenied;
      // ErrGovernanceDenied stays the cause, so callers can test for it by identity while the text
      // also carries the reason the wait ended.
      return {std::nullopt, rt::WithCause(ErrGovernanceDenied.Message() + ": " + cause.Message(),
                                          ErrGovernanceDenied)};
    }
  }
  DispatchResult r = (*agent)->Dispatch(target, skill, input, timeout);
  if (r.err) {
    reputation_.RecordFailure(target);
  } else {
    reputation_.RecordSuccess(target);
  }
  return r;
}

rt::Error Manager::Emit(const std::string& eventType, const json& data) {
  rt::Result<AgentPtr> agent = requireAgent();
  if (!agent) return agent.error();
  if (eventType.empty()) return rt::NewError("event type is required");
  size_t size = 0;
  try {
    // The data is encoded here to measure it. Encoding can throw, and the catch turns that into an
    // ordinary error.
    size = rt::WriteJSON(data).size();
  } catch (const std::exception& e) {
    return rt::NewError(std::string("event data is not encodable: ") + e.what());
  }
  // The limit itself is allowed: 65536 bytes pass and 65537 are refused.
  if (size > kMaxEventDataBytes) {
    return rt::WithCause("event data of " + std::to_string(size) + " bytes is over the " +
                             std::to_string(kMaxEventDataBytes) + " byte limit",
                         ErrEventTooLarge);
  }
  return (*agent)->Emit(eventType, data);
}

rt::Result<mesh::Subscription> Manager::Subscribe(rt::ContextPtr ctx, const std::string& subject) {
  rt::Result<AgentPtr> agent = requireAgent();
  if (!agent) return agent.error();
  const std::string normalized = normalizeSubject(subject);
  {
    // The lock covers the lookup and is released before the agent is called. A known subject is
    // answered before the limit is tested, so it is still served when 64 are held; a new one is
    // then refused.
    std::unique_lock lk(mu_);
    auto it = subs_.find(normalized);
    if (it != subs_.end()) return it->second;
    if (subs_.size() >= kMaxEventSubscriptions) {
      return rt::WithCause("at most " + std::to_string(kMaxEventSubscriptions) +
                               " mesh event subjects are subscribed at once",
                           ErrTooManySubscriptions);
    }
  }
  std::weak_ptr<Manager> weak = weak_from_this();
  rt::Result<natsx::SubPtr> sub = (*agent)->Subscribe(
      ctx, normalized,
      [weak](rt::ContextPtr, const std::string& subj, const std::string&, const EventPayload& p) {
        if (auto self = weak.lock()) self->recordEvent(subj, p);
      });
  if (!sub) return sub.error();
  mesh::Subscription s{normalized, Now(), 0};
  std::unique_lock lk(mu_);
  // Two subscribers of one new subject at once: the later keeps its own
  // subscription standing, and the table its one entry.
  subs_[normalized] = s;
  return s;
}

// Called from the agent's subscription callbacks. The data is encoded before the lock is taken,
// and an event that cannot be encoded is dropped without being counted.
void Manager::recordEvent(const std::string& subject, const EventPayload& payload) {
  std::string data;
  try {
    data = rt::WriteJSON(payload.Data);
  } catch (const std::exception&) {
    return;
  }
  // Measured before `data` is moved into the queue, from the same three lengths that eviction
  // subtracts, so eventBytes_ stays the exact sum of what is held.
  const size_t size = subject.size() + payload.EventType.size() + data.size();
  std::unique_lock lk(mu_);
  auto it = subs_.find(subject);
  // The lookup is by literal subject; an event without an entry of its own is counted on the
  // catch-all entry if there is one.
  if (it == subs_.end()) it = subs_.find("mesh.event.>");
  if (it != subs_.end()) ++it->second.Received;
  if (data.size() > kMaxEventDataBytes) {
    // Tick decides whether this refusal is logged, so a flood of oversized events does not flood
    // the log. The event has already been added to Received.
    if (refusedEvents_.Tick()) {
      observability::Warn("mesh event not recorded: its data is over the limit",
                          {{"subject", subject},
                           {"bytes", static_cast<int64_t>(data.size())},
                           {"limit", static_cast<int64_t>(kMaxEventDataBytes)},
                           {"count", static_cast<int64_t>(refusedEvents_.Count())}});
    }
    return;
  }
  events_.push_back({subject, payload.EventType, std::move(data), Now()});
  eventBytes_ += size;
  // Drops the oldest until both limits hold. A 201st event pushes out one; of events with 65536
  // data bytes and short names 63 fit, since 64 reach 4194304 bytes before the names are added.
  while (!events_.empty() && (events_.size() > kEventHistory || eventBytes_ > kEventHistoryBytes)) {
    const storedEvent& old = events_.front();
    // The size is subtracted before pop_front, which destroys the element `old` refers to.
    eventBytes_ -= old.Subject.size() + old.EventType.size() + old.Data.size();
    events_.pop_front();
  }
}

// Answers oldest first. The queue is copied under the lock and parsed after it is released, so a
// long history does not hold up arriving events.
std::vector<EventRecord> Manager::Events() const {
  std::vector<storedEvent> held;
  {
    std::shared_lock lk(mu_);
    held.assign(events_.begin(), events_.end());
  }
  std::vector<EventRecord> out;
  out.reserve(held.size());
  for (storedEvent& e : held) {
    EventRecord r{std::move(e.Subject), EventPayload{std::move(e.EventType), json()}, e.At};
    r.Event.Data = rt::ParseJson<json>(e.Data);
    // Text that does not parse gives null data; the event keeps its place in the list.
    if (r.Event.Data.is_discarded()) r.Event.Data = json();
    out.push_back(std::move(r));
  }
  return out;
}

size_t Manager::eventHistoryBytes() const {
  std::shared_lock lk(mu_);
  return eventBytes_;
}

std::vector<mesh::Reputation> Manager::Reputation() { return reputation_.Snapshot(); }

// Without an agent the list is empty, which a caller cannot tell from an agent that has no peers
// yet.
std::vector<PeerPin> Manager::TrustPeers() const {
  rt::Result<AgentPtr> agent = requireAgent();
  if (!agent) return {};
  return (*agent)->guard().trust().peers();
}

rt::Result<uint64_t> Manager::SendMailbox(const std::string& target, const std::string& skill,
                                          const json& input, const std::string& taskID) {
  rt::Result<AgentPtr> agent = requireAgent();
  if (!agent) return agent.error();
  if (!input.is_null() && !input.is_object()) {
    // Null and objects are already ruled out, so what is neither string, boolean nor array is
    // reported as a number.
    std::string kind = input.is_string()    ? "string"
                       : input.is_boolean() ? "boolean"
                       : input.is_array()   ? "array"
                                            : "number";
    return rt::NewError("mailbox input must be a JSON object, got " + kind);
  }
  return (*agent)->SendMailboxMessage(target, skill, input, taskID);
}

// Works without a running agent too: the request is then filed with an empty sender id.
std::string Manager::RequestApproval(const std::string& target, const std::string& skill,
                                     const json& input) {
  AgentPtr agent;
  {
    std::shared_lock lk(mu_);
    agent = agent_;
  }
  std::optional<json> in;
  if (!input.is_null()) in = input;
  return governor_.Request(agent ? agent->AgentID() : "", target, skill, std::move(in));
}

rt::Error Manager::Approve(const std::string& id, const std::string& approver,
                           const std::string& decision, const std::string& reason) {
  std::string_view status;
  // An empty decision approves. The words are compared exactly, so "Approve" is refused as
  // unknown.
  if (decision.empty() || decision == "approve" || decision == "approved") {
    status = ApprovalStatus::kApproved;
  } else if (decision == "deny" || decision == "denied" || decision == "reject") {
    status = ApprovalStatus::kDenied;
  } else {
    return rt::NewError("unknown decision " + rt::JSONString(decision) + ": use approve or deny");
  }
  return governor_.resolve(id, status, approver, reason);
}

std::vector<Approval> Manager::PendingApprovals() const { return governor_.Pending(); }
std::vector<Approval> Manager::ApprovalHistory() const { return governor_.History(); }
std::optional<Approval> Manager::DecidedApproval(const std::string& id) const {
  return governor_.Decided(id);
}

std::vector<LocalAgent> Manager::LocalAgents() const {
  LocalAgentProvider provider;
  {
    std::shared_lock lk(mu_);
    // The provider is copied out and called with the lock released, so it may take its time or
    // call back into the manager.
    provider = localAgents_;
  }
  if (!provider) return {};
  return directorySnapshot(provider).first;
}

}  // namespace bellwick::mesh
