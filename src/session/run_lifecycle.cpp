// A conversation's current run: queueing, starting, finishing, bringing a
// lost run back, the agent taking a run into its own queue, and the agent's
// runtime report that fails runs it stopped reporting.
//
// Transitions of the current run R (events stored in brackets):
//   none            --queue R-->   R queued         []
//   none / R queued --start R-->   R running        [deferred seeds, run_started]
//   other queued    --start R-->   R running        [deferred seeds, run_started]
//   other running   --start R-->   R running        [run_finished(other, superseded), seeds,
//   run_started] R any           --finish R-->  none             [run_finished] none --finish R-->
//   none             [seeds, run_started, run_finished] R any           --GUI queue--> none
//   [run_queued when its user message was shown]
// A run among the stream's last eight finished runs is never queued, started
// or finished again unless it is resurrected first.
#include <set>

#include "session/conv_store.h"
#include "session/internal/strings.h"

namespace bellwick::session {

namespace {

using nlohmann::json;

}  // namespace

void conversationStreamStore::markRunQueuedLocked(conversationStream& st, std::string_view runID,
                                                  std::string_view clientRequestID, WallTime now) {
  const std::string run = internal::Trim(runID);
  if (run.empty() || st.runFinishedRecently(run) || st.activity) return;
  RunActivity act;
  act.ConversationID = st.conversationID;
  act.RunID = run;
  act.ClientRequestID = std::string(clientRequestID);
  act.State = "queued";
  act.StartedSeq = st.lastSeq + 1;
  act.Workdir = st.workdir;
  act.UpdatedAt = now;
  st.activity = std::move(act);
  publishActivityLocked(st, now);
}

void conversationStreamStore::runStartedLocked(conversationStream& st, std::string_view runID,
                                               std::string_view workdir, WallTime now) {
  const std::string run = internal::Trim(runID);
  if (run.empty() || st.runFinishedRecently(run)) return;
  if (st.activity && st.activity->RunID == run) {
    if (st.activity->State != "queued") return;
    chatRunRecord& rec = runRecordLocked(st.agentID, run, st.conversationID);
    flushDeferredSeedsLocked(st, run, rec, now);
    json p = json::object();
    if (!st.activity->ClientRequestID.empty())
      p["client_request_id"] = st.activity->ClientRequestID;
    if (!st.workdir.empty()) p["workdir"] = st.workdir;
    appendEventLocked(st, run, "run_started", std::move(p), now);
    st.activity->State = "running";
    st.activity->UpdatedAt = now;
    publishActivityLocked(st, now);
    return;
  }
  startNewRunLocked(st, run, workdir, now);
}

void conversationStreamStore::startNewRunLocked(conversationStream& st, const std::string& run,
                                                std::string_view workdir, WallTime now) {
  if (st.activity && st.activity->RunID != run) {
    if (st.activity->State == "queued") {
      st.activity.reset();  // replaced without any event
    } else {
      const std::string other = st.activity->RunID;
      runFinishedLocked(st, other, "completed", "", json{{"reason", "superseded"}}, "", now);
    }
  }
  const std::string wd = internal::Trim(workdir);
  if (!wd.empty()) st.workdir = wd;

  chatRunRecord& rec = runRecordLocked(st.agentID, run, st.conversationID);
  flushDeferredSeedsLocked(st, run, rec, now);
  json p = json::object();
  if (!rec.clientRequestID.empty()) p["client_request_id"] = rec.clientRequestID;
  if (!st.workdir.empty()) p["workdir"] = st.workdir;
  const int64_t startedAt = appendEventLocked(st, run, "run_started", std::move(p), now)->Seq;

  RunActivity act;
  act.ConversationID = st.conversationID;
  act.RunID = run;
  act.ClientRequestID = rec.clientRequestID;
  act.State = "running";
  act.StartedSeq =
      rec.firstSeededSeq > 0 && rec.firstSeededSeq < startedAt ? rec.firstSeededSeq : startedAt;
  act.Workdir = st.workdir;
  act.UpdatedAt = now;
  st.activity = std::move(act);
  publishActivityLocked(st, now);
}

void conversationStreamStore::runFinishedLocked(conversationStream& st, std::string_view runID,
                                                std::string_view status, std::string_view errorCode,
                                                const json& extra, std::string_view message,
                                                WallTime now) {
  const std::string run = internal::Trim(runID);
  if (run.empty() || st.runFinishedRecently(run)) return;  // a run finishes once
  // A run the stream never saw start: its seeds and run_started come first.
  if (!st.activity) startNewRunLocked(st, run, "", now);

  json p = json::object();
  p["status"] = std::string(status);
  if (!errorCode.empty()) p["error_code"] = std::string(errorCode);
  if (!message.empty()) p["message"] = std::string(message);
  if (extra.is_object()) {
    for (auto it = extra.begin(); it != extra.end(); ++it)
      if (!p.contains(it.key())) p[it.key()] = it.value();
  }
  chatRunRecord& rec = runRecordLocked(st.agentID, run, st.conversationID);
  if (!rec.clientRequestID.empty()) p["client_request_id"] = rec.clientRequestID;
  rec.lostInferred = status == "failed" && IsLostRunCode(errorCode);
  if (!rec.lostInferred) rec.revived = false;

  appendEventLocked(st, run, "run_finished", std::move(p), now);

  st.finishedRuns.push_back(run);
  if (st.finishedRuns.size() > kFinishedRunsKept) {
    runs.erase(agentScopedKey(st.agentID, st.finishedRuns.front()));
    st.finishedRuns.pop_front();
  }

  if (st.latestSnapshot && st.latestSnapshot->RunID == run) {
    if (retainFinishedSnapshotLocked(st.agentID)) {
      st.retainedFinishStatus = std::string(status);
      st.retainedFinishMessage = std::string(message);
    } else {
      st.latestSnapshot.reset();
      ++st.snapshotGeneration;
      chargeLocked(st);
    }
  }

  if (st.activity && st.activity->RunID == run) {
    st.activity.reset();
    st.runNeedsSnapshot = false;
    st.snapshotDirty = false;
    publishActivityLocked(st, now);
  }
}

bool conversationStreamStore::resurrectRunLocked(conversationStream& st, std::string_view runID) {
  const std::string run = internal::Trim(runID);
  chatRunRecord* rec = findRunRecordLocked(st.agentID, run);
  if (!rec || !rec->lostInferred || st.activity) return false;
  std::erase(st.finishedRuns, run);
  rec->lostInferred = false;
  rec->revived = true;
  st.runNeedsSnapshot = true;
  st.snapshotDirty = true;
  return true;
}

void conversationStreamStore::markRunQueuedInGUILocked(conversationStream& st,
                                                       std::string_view runID, WallTime now) {
  const std::string run = internal::Trim(runID);
  if (run.empty() || st.runFinishedRecently(run)) return;
  chatRunRecord& rec = runRecordLocked(st.agentID, run, st.conversationID);
  rec.queuedInGUI = true;
  const bool shown = rec.userMessageSeeded;
  rec.userMessageSeeded = false;
  rec.deferredSeeds.clear();  // the agent shows the message in its own queue
  if (shown) {
    json p = json::object();
    if (!rec.clientRequestID.empty()) p["client_request_id"] = rec.clientRequestID;
    appendEventLocked(st, run, "run_queued", std::move(p), now);
  }
  if (st.activity && st.activity->RunID == run) {
    st.activity.reset();
    publishActivityLocked(st, now);
  }
  fireCommandUpdateLocked(st.agentID, run, rec.clientRequestID, st.conversationID,
                          kPhaseQueuedInGUI, "", "");
}

void conversationStreamStore::onRuntimeStatus(std::string_view agentID,
                                              const v2::RuntimeStatusEvent* report, WallTime now) {
  const std::string agent = internal::Trim(agentID);
  if (agent.empty() || !report) return;
  std::lock_guard<std::mutex> lock(mu);
  std::set<std::string, std::less<>> active, finished;
  for (const auto& r : report->active_runs()) active.insert(r.run_id());
  for (const auto& r : report->finished_runs()) finished.insert(r.run_id());

  const std::string prefix = agentScopedKey(agent, "");
  for (auto it = streams.lower_bound(prefix);
       it != streams.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    conversationStream& st = it->second;
    if (!st.activity || st.activity->State == "queued") continue;
    RunActivity& act = *st.activity;
    if (active.count(act.RunID)) {
      act.UpdatedAt = now;
    } else if (finished.count(act.RunID)) {
      // The run waits for its final checkpoint from the reliable ingress.
      act.UpdatedAt = now;
      if (auto c = ingressRuns.find(agentScopedKey(agent, act.RunID)); c != ingressRuns.end()) {
        c->second.checkpointRequested = true;
        c->second.updatedAt = now;
      }
    } else {
      const chatRunRecord* rec = findRunRecordLocked(agent, act.RunID);
      if (rec && rec->revived) continue;
      const auto lost = limits_.runReportLostTimeout;
      if ((!IsSet(st.lastEventAt) || now - st.lastEventAt >= lost) && now - act.UpdatedAt >= lost) {
        const std::string run = act.RunID;
        runFinishedLocked(st, run, "failed", kCodeDesktopRunLost, nullptr,
                          kMessageRuntimeStoppedReporting, now);
      }
    }
  }
}

}  // namespace bellwick::session
