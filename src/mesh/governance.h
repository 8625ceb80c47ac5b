// Two in-memory ledgers about peers: reputation scores of the peers this
// gateway dispatched to, and approvals that an operator grants or denies
// before a listed skill is dispatched. Both report every change to a
// recorder (after their lock is released) and can be restored from storage.
//
//   mesh::ReputationStore rep(cfg.Reputation);           // clock: mesh::Now
//   rep.RecordSuccess("acme/b");
//   std::vector<mesh::Reputation> s = rep.Snapshot();    // decayed, best first
//
//   mesh::Governor gov(cfg.Governance);
//   if (gov.RequiresApproval("invoke")) {
//     std::string id = gov.Request(self, "acme/b", "invoke", input);
//     auto [approval, err] = gov.Wait(id);               // ErrGovernanceDenied /
//     ErrApprovalTimedOut
//   }
//   gov.resolve(id, mesh::ApprovalStatus::kApproved, "ops", "looks fine");  // from another thread
//
// A score drifts back toward the initial score with the half-life; it stays
// within [MinScore, MaxScore]. An approval is decided once: `resolve` settles
// the race between a decision and the waiter's time-out, and the loser gets
// "unknown approval".
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mesh/config.h"
#include "mesh/mesh_time.h"
#include "rt/error.h"

namespace bellwick::mesh {

inline const rt::Error ErrGovernanceDenied = rt::NewError("mesh governance denied the request");
inline const rt::Error ErrApprovalTimedOut = rt::NewError("mesh governance approval timed out");

struct Reputation {
  std::string AgentID;
  double Score = 0;
  int64_t Successes = 0;
  int64_t Failures = 0;
  Time UpdatedAt{};
  friend bool operator==(const Reputation&, const Reputation&) = default;
};

nlohmann::ordered_json ToJSON(const Reputation& r);

// The reputation settings with the defaults in full when both bounds are 0.
ReputationConfig effectiveReputationConfig(const ReputationConfig& c);

class ReputationStore {
 public:
  using Recorder = std::function<void(const Reputation&)>;

  explicit ReputationStore(ReputationConfig config, Clock now = nullptr);

  void record(const std::string& agentID, bool success);
  void RecordSuccess(const std::string& agentID) { record(agentID, true); }
  void RecordFailure(const std::string& agentID) { record(agentID, false); }
  std::vector<Reputation> Snapshot();
  void restore(const std::vector<Reputation>& records);
  void setRecorder(Recorder recorder);
  const ReputationConfig& config() const { return config_; }

 private:
  double clamp(double s) const;
  Reputation& ensureLocked(const std::string& agentID, Time now);
  void decayLocked(Reputation& r, Time now) const;

  const ReputationConfig config_;
  Clock now_;
  std::mutex mu_;
  Recorder onRecord_;
  std::map<std::string, Reputation> records_;
};

namespace ApprovalStatus {
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kApproved = "approved";
inline constexpr std::string_view kDenied = "denied";
inline constexpr std::string_view kExpired = "expired";
}  // namespace ApprovalStatus

struct Approval {
  std::string ID;
  std::string Requester;
  std::string Target;
  std::string Skill;
  std::optional<nlohmann::json> Input;  // absent for none (and for JSON null)
  std::string Status;
  std::string DecidedBy;
  std::string Reason;
  Time RequestedAt{};
  std::optional<Time> DecidedAt;
};

nlohmann::ordered_json ToJSON(const Approval& a);

class Governor {
 public:
  using Recorder = std::function<void(const Approval&)>;

  explicit Governor(GovernanceConfig config, Clock now = nullptr);

  bool RequiresApproval(std::string_view skill) const;
  std::string Request(std::string requester, std::string target, std::string skill,
                      std::optional<nlohmann::json> input);
  // Waits for the decision or the approval time-out.
  std::pair<Approval, rt::Error> Wait(const std::string& id);
  rt::Error resolve(const std::string& id, std::string_view status, std::string decidedBy,
                    std::string reason);
  std::optional<Approval> Decided(const std::string& id) const;
  std::vector<Approval> Pending() const;
  std::vector<Approval> History() const;
  void restore(const std::vector<Approval>& approvals);
  void setRecorder(Recorder recorder);
  // The time Wait gives a decision: ApprovalTimeout, or 5 min when that is 0 or less.
  Duration approvalTimeout() const;
  int64_t maxHistory() const { return config_.MaxHistory; }
  // How many callers are inside Wait for this approval.
  int waiters(const std::string& id) const;

 private:
  struct pendingApproval {
    Approval approval;
    bool done = false;
    int waiters = 0;
  };
  void trimHistoryLocked();

  GovernanceConfig config_;
  Clock now_;
  mutable std::mutex mu_;
  std::condition_variable decided_;
  std::map<std::string, std::shared_ptr<pendingApproval>> pending_;
  std::vector<Approval> history_;
  Recorder onDecide_;
};

}  // namespace bellwick::mesh
