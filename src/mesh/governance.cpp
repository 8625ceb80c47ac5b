/*
 * Keeps two mutex-guarded, in-memory stores: agent scores that move with each success or failure
 * and drift back over time, and approval requests that callers block on until a decision or a
 * timeout. An approval goes from Request into pending_, where Wait sleeps on a condition variable;
 * resolve then moves it to history_ and wakes the waiters. Both stores copy the changed record
 * under the lock and hand it to an optional recorder after releasing it, so a recorder can call
 * back in without deadlocking. The restore methods refill the stores without calling the recorder.
 */
#include "mesh/governance.h"

#include <algorithm>
#include <cmath>

#include "mesh/internal/nuid.h"
#include "rt/json_text.h"

namespace bellwick::mesh {
namespace {

using namespace std::chrono_literals;

rt::Error unknownApproval(const std::string& id) {
  return rt::NewError("unknown approval " + rt::Quote(id));
}

}  // namespace

nlohmann::ordered_json ToJSON(const Reputation& r) {
  nlohmann::ordered_json j;
  j["agentId"] = r.AgentID;
  j["score"] = r.Score;
  j["successes"] = r.Successes;
  j["failures"] = r.Failures;
  j["updatedAt"] = mesh::FormatTime(r.UpdatedAt);
  return j;
}

nlohmann::ordered_json ToJSON(const Approval& a) {
  nlohmann::ordered_json j;
  j["id"] = a.ID;
  j["requester"] = a.Requester;
  j["target"] = a.Target;
  j["skill"] = a.Skill;
  // Unset optional fields are left out rather than written as null or empty strings.
  if (a.Input) j["input"] = *a.Input;
  j["status"] = a.Status;
  if (!a.DecidedBy.empty()) j["decidedBy"] = a.DecidedBy;
  if (!a.Reason.empty()) j["reason"] = a.Reason;
  j["requestedAt"] = mesh::FormatTime(a.RequestedAt);
  if (a.DecidedAt) j["decidedAt"] = mesh::FormatTime(*a.DecidedAt);
  return j;
}

// Zero for both bounds counts as "not configured" and swaps in the whole default config, including
// any other fields the caller did set.
ReputationConfig effectiveReputationConfig(const ReputationConfig& c) {
  if (c.MinScore == 0 && c.MaxScore == 0) return DefaultConfig().Reputation;
  return c;
}

// ---- reputation ----------------------------------------------------------

ReputationStore::ReputationStore(ReputationConfig config, Clock now)
    : config_(effectiveReputationConfig(config)), now_(orNow(std::move(now))) {}

double ReputationStore::clamp(double s) const {
  if (s < config_.MinScore) return config_.MinScore;
  if (s > config_.MaxScore) return config_.MaxScore;
  return s;
}

// The caller must hold mu_, also while using the returned reference. A new record is stamped with
// now, so a decay straight afterwards does nothing.
Reputation& ReputationStore::ensureLocked(const std::string& agentID, Time now) {
  auto it = records_.find(agentID);
  if (it == records_.end()) {
    it = records_.emplace(agentID, Reputation{agentID, clamp(config_.InitialScore), 0, 0, now})
             .first;
  }
  return it->second;
}

// Pulls the score toward InitialScore from either side, halving the distance every DecayHalfLife.
// With an initial score of 50, a score of 90 becomes 70 after one half-life and 60 after two.
void ReputationStore::decayLocked(Reputation& r, Time now) const {
  if (config_.DecayHalfLife <= Duration::zero() || r.UpdatedAt == Time{} || now <= r.UpdatedAt)
    return;
  double t = std::chrono::duration<double>(now - r.UpdatedAt).count();
  double h = std::chrono::duration<double>(config_.DecayHalfLife).count();
  r.Score = clamp(config_.InitialScore + (r.Score - config_.InitialScore) * std::pow(0.5, t / h));
  // Moving the timestamp forward keeps the same interval from being decayed again on the next
  // call.
  r.UpdatedAt = now;
}

void ReputationStore::record(const std::string& agentID, bool success) {
  Reputation copy;
  Recorder recorder;
  {
    std::lock_guard lock(mu_);
    Time now = now_();
    Reputation& r = ensureLocked(agentID, now);
    // Decay comes before the new outcome, so old standing fades but the fresh reward or penalty
    // counts in full.
    decayLocked(r, now);
    if (success) {
      ++r.Successes;
      r.Score += config_.SuccessReward;
    } else {
      ++r.Failures;
      r.Score -= config_.FailurePenalty;
    }
    r.Score = clamp(r.Score);
    r.UpdatedAt = now;
    copy = r;
    recorder = onRecord_;
  }
  if (recorder) recorder(copy);
}

std::vector<Reputation> ReputationStore::Snapshot() {
  std::vector<Reputation> out;
  {
    std::lock_guard lock(mu_);
    Time now = now_();
    for (auto& [id, r] : records_) {
      // Reading also writes: the decayed score and new timestamp are stored back.
      decayLocked(r, now);
      out.push_back(r);
    }
  }
  std::sort(out.begin(), out.end(), [](const Reputation& a, const Reputation& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    // Ties fall back to the agent ID to keep the order deterministic.
    return a.AgentID < b.AgentID;
  });
  return out;
}

void ReputationStore::restore(const std::vector<Reputation>& records) {
  std::lock_guard lock(mu_);
  for (Reputation r : records) {
    if (r.AgentID.empty()) continue;
    r.Score = clamp(r.Score);
    // A later duplicate replaces an earlier one. UpdatedAt is kept as given, so the next access
    // decays for the time since then.
    records_[r.AgentID] = r;
  }
}

void ReputationStore::setRecorder(Recorder recorder) {
  std::lock_guard lock(mu_);
  onRecord_ = std::move(recorder);
}

// ---- governor --------------------------------------------------------------

Governor::Governor(GovernanceConfig config, Clock now)
    : config_(std::move(config)), now_(orNow(std::move(now))) {
  if (config_.MaxHistory == 0) config_.MaxHistory = 200;
}

bool Governor::RequiresApproval(std::string_view skill) const {
  if (!config_.Enabled) return false;
  return std::find(config_.RequireApprovalFor.begin(), config_.RequireApprovalFor.end(), skill) !=
         config_.RequireApprovalFor.end();
}

// A zero or negative timeout means five minutes, so Wait cannot block forever.
Duration Governor::approvalTimeout() const {
  return config_.ApprovalTimeout > Duration::zero() ? config_.ApprovalTimeout : Duration(5min);
}

std::string Governor::Request(std::string requester, std::string target, std::string skill,
                              std::optional<nlohmann::json> input) {
  auto p = std::make_shared<pendingApproval>();
  p->approval.ID = internal::NextNUID();
  p->approval.Requester = std::move(requester);
  p->approval.Target = std::move(target);
  p->approval.Skill = std::move(skill);
  if (input && !input->is_null()) p->approval.Input = std::move(input);
  p->approval.Status = std::string(ApprovalStatus::kPending);
  p->approval.RequestedAt = now_();
  // Copied out here because p is moved into the map below.
  std::string id = p->approval.ID;
  std::lock_guard lock(mu_);
  pending_.emplace(id, std::move(p));
  return id;
}

// Blocks until the approval is decided or times out. An id that was already decided has left
// pending_ and yields the unknown-approval error; Decided can still look it up.
std::pair<Approval, rt::Error> Governor::Wait(const std::string& id) {
  std::shared_ptr<pendingApproval> p;
  std::unique_lock lock(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return {Approval{}, unknownApproval(id)};
  // Shared ownership keeps the record alive after resolve erases it from the map.
  p = it->second;
  ++p->waiters;
  bool decided = decided_.wait_for(lock, approvalTimeout(), [&] { return p->done; });
  --p->waiters;
  if (!decided) {
    // resolve locks mu_ itself, so holding it here would deadlock.
    lock.unlock();
    // An empty error means this call expired the request. An error means the id left pending_
    // between the unlock and this call, so the recorded outcome is returned instead.
    if (!resolve(id, ApprovalStatus::kExpired, "", "no decision before the timeout")) {
      Approval only;
      only.ID = id;
      only.Status = std::string(ApprovalStatus::kExpired);
      return {only, ErrApprovalTimedOut};
    }
    lock.lock();  // a decision came first: report it
  }
  Approval a = p->approval;
  if (a.Status == ApprovalStatus::kApproved) return {a, {}};
  return {a, ErrGovernanceDenied};
}

// Only the first decision counts: it removes the id from pending_, so a later call for that id
// gets an error and changes nothing.
rt::Error Governor::resolve(const std::string& id, std::string_view status, std::string decidedBy,
                            std::string reason) {
  Approval copy;
  Recorder recorder;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return unknownApproval(id);
    std::shared_ptr<pendingApproval> p = it->second;
    p->approval.Status = std::string(status);
    p->approval.DecidedBy = std::move(decidedBy);
    p->approval.Reason = std::move(reason);
    p->approval.DecidedAt = now_();
    // Wait's predicate reads this flag, so it is set under mu_ before the notification.
    p->done = true;
    pending_.erase(it);
    history_.push_back(p->approval);
    trimHistoryLocked();
    copy = p->approval;
    recorder = onDecide_;
  }
  // One condition variable serves all approvals, so every waiter wakes and rechecks its own
  // record.
  decided_.notify_all();
  if (recorder) recorder(copy);
  return {};
}

// Drops from the front, where the oldest entries sit: with 203 entries and a cap of 200, the first
// three go. The caller must hold mu_.
void Governor::trimHistoryLocked() {
  if (config_.MaxHistory > 0 && history_.size() > static_cast<size_t>(config_.MaxHistory)) {
    history_.erase(history_.begin(), history_.end() - config_.MaxHistory);
  }
}

int Governor::waiters(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  return it == pending_.end() ? 0 : it->second->waiters;
}

// No result can mean still pending, never known, or already trimmed from history.
std::optional<Approval> Governor::Decided(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const Approval& a : history_) {
    if (a.ID == id) return a;
  }
  return std::nullopt;
}

std::vector<Approval> Governor::Pending() const {
  std::vector<Approval> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, p] : pending_) out.push_back(p->approval);
  }
  std::stable_sort(out.begin(), out.end(), [](const Approval& a, const Approval& b) {
    return a.RequestedAt < b.RequestedAt;
  });
  return out;
}

std::vector<Approval> Governor::History() const {
  std::vector<Approval> out;
  {
    std::lock_guard lock(mu_);
    out = history_;
  }
  std::stable_sort(out.begin(), out.end(), [](const Approval& a, const Approval& b) {
    if (a.DecidedAt && b.DecidedAt) return *a.DecidedAt > *b.DecidedAt;
    return a.RequestedAt > b.RequestedAt;
  });
  return out;
}

void Governor::restore(const std::vector<Approval>& approvals) {
  std::lock_guard lock(mu_);
  // Walks backwards because History lists newest first while history_ appends newest last: C, B, A
  // is stored as A, B, C, and trimming then drops the oldest.
  for (auto it = approvals.rbegin(); it != approvals.rend(); ++it) {
    if (!it->ID.empty()) history_.push_back(*it);
  }
  trimHistoryLocked();
}

void Governor::setRecorder(Recorder recorder) {
  std::lock_guard lock(mu_);
  onDecide_ = std::move(recorder);
}

}  // namespace bellwick::mesh
