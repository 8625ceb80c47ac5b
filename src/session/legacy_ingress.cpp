// The legacy chat path: chat events, controls and runtime snapshots of agents
// without the reliable ingress, applied to the conversation stream store.
#include "session/legacy_ingress.h"

#include <string>
#include <utility>
#include <vector>

#include "chatwire/chatwire.h"
#include "observability/log.h"
#include "session/internal/strings.h"
#include "session/peer_ids.h"

namespace bellwick::session {

namespace {

using nlohmann::json;
using EventType = v2::ChatEvent;

// The match is exact, so callers trim first. The accepted word is also what they hand to
// runFinishedLocked as the run's final state, both for control kinds and for snapshot states.
bool IsFinishKind(std::string_view kind) {
  return kind == "completed" || kind == "failed" || kind == "cancelled";
}

// The text member `key` of `object`, or an empty view.
std::string_view TextAt(const json& object, std::string_view key) {
  // A value that is not an object gives an empty view, so callers can pass a nested member such as
  // message_ref without checking its shape. The view points into `object`: copy it before erasing
  // that member.
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// Whether the reliable ingress keeps a cursor for (agent, run): it alone
// finishes such a run.
bool reliableIngressOwnsRunLocked(const conversationStreamStore& s, std::string_view agentID,
                                  std::string_view runID) {
  // Callers ask this for finishing reports only; starts and progress of such a run still go
  // through here.
  return s.ingressRuns.count(agentScopedKey(agentID, runID)) > 0;
}

// What the common steps leave for the operation: the stream, and whether it
// was fresh (it did not exist, or had no stored event and no current run).
struct Opened {
  conversationStream* st = nullptr;
  bool fresh = false;
};

// Under mu: resolves the run's conversation (binding a pending run), notes
// freshness, opens the stream and follows an agent reconnection. Null stream
// when the conversation is unknown.
Opened openStreamLocked(conversationStreamStore& s, const std::string& agent,
                        const std::string& run, std::string_view namedConversation, uint64_t epoch,
                        WallTime now) {
  // Ids over the bound are refused here, before anything is kept under them.
  if (!PeerIDWithinBound(run) || !PeerIDWithinBound(internal::TrimView(namedConversation))) {
    // One static counter serves all agents and conversations, so a peer repeating an overlong id
    // can't write a log line each time. The log gets the id's size, not its text.
    static observability::Thinned refused;
    if (refused.Tick())
      observability::Warn("legacy_chat_id_refused",
                          {{"agent_id", agent},
                           {"run_bytes", static_cast<int64_t>(run.size())},
                           {"reason", kPeerIDTooLong}});
    return {};
  }
  const std::string conv = s.resolveConversationLocked(agent, run, namedConversation, now);
  if (conv.empty()) return {};
  Opened out;
  // Freshness is read before streamLocked opens the stream. A stream without events but with a
  // current run is not fresh.
  const conversationStream* existing = s.findStreamLocked(agent, conv);
  out.fresh = existing == nullptr || (existing->events.empty() && !existing->activity);
  out.st = s.streamLocked(agent, conv, now);
  if (!out.st) return {};
  conversationStream& st = *out.st;
  st.agentID = agent;
  // The agent reconnected during a run: its next snapshot goes out live, and
  // a new subscriber needs one as the run's beginning may be gone.
  if (epoch != 0 && epoch != st.agentEpoch) {
    // An epoch of 0 changes nothing, and the first one seen is only recorded. Example: with 3
    // stored and a run current, a report with epoch 4 sets both flags and stores 4; the next
    // report with 4 skips this block.
    if (st.agentEpoch != 0 && st.activity) {
      st.snapshotDirty = true;
      st.runNeedsSnapshot = true;
    }
    st.agentEpoch = epoch;
  }
  return out;
}

// A run among the stream's finished runs goes on only when it comes back.
bool mayReportLocked(conversationStreamStore& s, conversationStream& st, const std::string& run) {
  // This is more than a query: for a finished run it tries to bring the run back. Callers
  // therefore ask only after their reasons to drop the report have been checked.
  if (!st.runFinishedRecently(run)) return true;
  return s.resurrectRunLocked(st, run);
}

// Needed after runStartedLocked, since a start request alone does not prove that this run became
// the current one.
bool isCurrentRun(const conversationStream& st, std::string_view run) {
  return st.activity && st.activity->RunID == run;
}

}  // namespace

// ---- Chat events --------------------------------------------------------------------

void ingestLegacyChatEvent(conversationStreamStore& store, std::string_view agentID,
                           uint64_t sessionEpoch, std::string_view envelopeRequestID,
                           const v2::ChatEvent* event) {
  if (!event) return;
  const std::string agent = internal::Trim(agentID);
  const std::string run = internal::Trim(envelopeRequestID);
  if (agent.empty() || run.empty()) return;

  // Shaping needs no lock.
  json payload = chatwire::EventPayload(event, 0);
  const int kind = event->type();
  std::string type(TextAt(payload, "type"));
  if (type.empty()) type = chatwire::EventTypeName(kind);

  store.WithLock([&](conversationStreamStore& s) {
    // One time, read under the lock, serves every step of this event.
    const WallTime now = s.now();
    Opened opened = openStreamLocked(s, agent, run, event->conversation_id(), sessionEpoch, now);
    if (!opened.st) return;
    conversationStream& st = *opened.st;
    const bool finishing = kind == EventType::DONE || kind == EventType::ERROR;
    // Checked before mayReportLocked, so that a finish left to the reliable ingress can't revive a
    // finished run on its way out.
    if (finishing && reliableIngressOwnsRunLocked(s, agent, run)) return;

    // The gateway already showed the user's message: the agent's echo passes
    // once, and only when it names the message.
    if (kind == EventType::USER_MESSAGE) {
      // Example for a seeded message: an echo without an id is dropped and leaves the flag unset,
      // a later one naming "m1" sets it and goes on, and the next echo is dropped whatever it
      // names. Without a seeded message, echoes are not filtered here.
      if (chatRunRecord* rec = s.findRunRecordLocked(agent, run); rec && rec->userMessageSeeded) {
        std::string_view messageID = internal::TrimView(TextAt(payload, "message_id"));
        if (messageID.empty()) {
          // Without a usable top-level message_id, the one inside message_ref counts as naming the
          // message.
          auto ref = payload.find("message_ref");
          if (ref != payload.end()) messageID = internal::TrimView(TextAt(*ref, "message_id"));
        }
        if (messageID.empty() || rec->userMessageIdentityForwarded) return;
        rec->userMessageIdentityForwarded = true;
      }
    }

    if (!mayReportLocked(s, st, run)) return;

    if (kind == EventType::DONE) {
      // The final state travels as its own argument, so type and seq are taken out and only the
      // remaining members go along as the run's closing payload.
      payload.erase("type");
      payload.erase("seq");
      s.runFinishedLocked(st, run, "completed", "", payload, "", now);
      return;
    }
    if (kind == EventType::ERROR) {
      // Copied out before the erase below, because TextAt returns a view into the payload. The
      // text then travels as the separate message argument.
      const std::string message = internal::Trim(TextAt(payload, "message"));
      payload.erase("type");
      payload.erase("seq");
      payload.erase("message");
      s.runFinishedLocked(st, run, "failed", "", payload, message, now);
      return;
    }

    if (kind == EventType::USER_MESSAGE) {
      // A base reference counts only if it is an object with a message_id or content_hash that is
      // not blank. It marks an edited and resent message.
      auto base = payload.find("base_message_ref");
      if (base != payload.end() && base->is_object() &&
          (!internal::TrimView(TextAt(*base, "message_id")).empty() ||
           !internal::TrimView(TextAt(*base, "content_hash")).empty())) {
        chatRunRecord& rec = s.runRecordLocked(agent, run, st.conversationID);
        // The flag on the run's record limits this to one "rebased" payload per run, even if the
        // user message arrives again. It is appended before the message itself, so readers of the
        // stream learn of the new base first.
        if (!rec.rebaseSeeded) {
          rec.rebaseSeeded = true;
          std::vector<json> seeds;
          seeds.push_back(
              json{{"type", "rebased"}, {"base_message_ref", *base}, {"reason", "edit_resend"}});
          // A copy, so the argument stays valid whatever the call does to the run's record.
          const std::string clientRequestID = rec.clientRequestID;
          s.appendSeededPayloadsLocked(st, run, clientRequestID, std::move(seeds), now);
        }
      }
    }

    // Every event that gets this far asks for the start, so a run whose first events were lost
    // still starts with whichever comes next. If another run is current afterwards, the event is
    // dropped.
    s.runStartedLocked(st, run, internal::TrimView(TextAt(payload, "workdir")), now);
    if (!isCurrentRun(st, run)) return;
    // A run normally opens with the user's message. A fresh stream that begins with anything else
    // may have missed the start, so a new subscriber needs a snapshot.
    if (opened.fresh && kind != EventType::USER_MESSAGE) st.runNeedsSnapshot = true;

    if (kind == EventType::TOOL_STATUS) {
      RunActivity& act = *st.activity;
      act.ToolStatus = internal::Trim(TextAt(payload, "status"));
      auto compaction = payload.find("isCompaction");
      // A missing or non-boolean isCompaction counts as false, and an empty status clears the kept
      // one. The event is still appended below like the others.
      act.ToolStatusIsCompaction =
          compaction != payload.end() && compaction->is_boolean() && compaction->get<bool>();
      act.UpdatedAt = now;
    }
    payload.erase("seq");
    s.appendEventLocked(st, run, type, std::move(payload), now);
  });
}

// ---- Controls -------------------------------------------------------------------------

void ingestLegacyChatControl(conversationStreamStore& store, std::string_view agentID,
                             uint64_t sessionEpoch, std::string_view envelopeRequestID,
                             const v2::ChatControlEvent* control) {
  if (!control) return;
  const std::string agent = internal::Trim(agentID);
  // The envelope's id wins; the control's own request_id is used only when that one is blank.
  std::string run = internal::Trim(envelopeRequestID);
  if (run.empty()) run = internal::Trim(control->request_id());
  if (agent.empty() || run.empty()) return;

  // The type wins over the state: a blank type with state "failed" is handled as "failed".
  std::string kind = internal::Trim(control->type());
  if (kind.empty()) kind = internal::Trim(control->state());
  const std::string code = internal::Trim(control->error_code());
  const std::string message = internal::Trim(control->message());

  store.WithLock([&](conversationStreamStore& s) {
    const WallTime now = s.now();
    Opened opened = openStreamLocked(s, agent, run, control->conversation_id(), sessionEpoch, now);
    if (!opened.st) return;
    conversationStream& st = *opened.st;
    const bool finishing = IsFinishKind(kind);
    if (finishing && reliableIngressOwnsRunLocked(s, agent, run)) return;

    if (kind == "claimed" || kind == "accepted" || kind == "starting" || kind == "delivered") {
      // All four kinds mean the run is waiting to start, so they lead to the same queued mark,
      // tied to the client request id in the run's record.
      const std::string clientRequestID =
          s.runRecordLocked(agent, run, st.conversationID).clientRequestID;
      s.markRunQueuedLocked(st, run, clientRequestID, now);
      return;
    }
    if (kind == "started") {
      if (!mayReportLocked(s, st, run)) return;
      s.runStartedLocked(st, run, "", now);
      return;
    }
    if (kind == "queued_in_gui") {
      s.markRunQueuedInGUILocked(st, run, now);
      return;
    }
    if (!finishing) return;  // "queued" and unknown kinds change nothing

    const bool lost = kind == "failed" && IsLostRunCode(code);
    // A lost report never revives a finished run: the test stops before resurrectRunLocked is
    // called. Another finish is applied only if the run comes back.
    if (st.runFinishedRecently(run)) {
      if (lost || !s.resurrectRunLocked(st, run)) return;
    }
    if (lost && isCurrentRun(st, run)) {
      // A lost report is not believed while the stream shows life. With a limit of 60 s, an event
      // 10 s ago makes it ignored, and one 70 s ago lets the run fail unless its record is marked
      // revived. A zero lastEventAt means no event yet.
      const bool recentActivity = st.lastEventAt.time_since_epoch().count() != 0 &&
                                  now - st.lastEventAt < s.limits().runReportLostTimeout;
      const chatRunRecord* rec = s.findRunRecordLocked(agent, run);
      if (recentActivity || (rec && rec->revived)) return;
    }
    s.runFinishedLocked(st, run, kind, code, nullptr, message, now);
  });
}

// ---- Runtime snapshots ----------------------------------------------------------------

void ingestLegacyRuntimeSnapshot(conversationStreamStore& store, std::string_view agentID,
                                 uint64_t sessionEpoch, const v2::ChatRuntimeSnapshot* snapshot) {
  if (!snapshot) return;
  const std::string agent = internal::Trim(agentID);
  const std::string run = internal::Trim(snapshot->run_id());
  const std::string conversation = internal::Trim(snapshot->conversation_id());
  // A snapshot must name its conversation; events and controls may leave it out and have it
  // resolved from the run.
  if (agent.empty() || run.empty() || conversation.empty()) return;
  const std::string state = internal::Trim(snapshot->state());

  store.WithLock([&](conversationStreamStore& s) {
    const WallTime now = s.now();
    Opened opened = openStreamLocked(s, agent, run, conversation, sessionEpoch, now);
    if (!opened.st) return;
    conversationStream& st = *opened.st;
    const bool finishing = IsFinishKind(state);
    if (finishing && reliableIngressOwnsRunLocked(s, agent, run)) return;
    if (!mayReportLocked(s, st, run)) return;

    // A finishing snapshot only ends the run; its entries and tool status are not kept.
    if (finishing) {
      s.runFinishedLocked(st, run, state, "", nullptr, "", now);
      return;
    }

    RunSnapshot snap;
    snap.RunID = run;
    snap.Revision = snapshot->revision();
    snap.EntriesJSON = internal::Trim(snapshot->entries_json());
    snap.ToolStatus = internal::Trim(snapshot->tool_status());
    snap.ToolStatusIsCompaction = snapshot->tool_status_is_compaction();
    snap.Workdir = internal::Trim(snapshot->cwd());
    // Taken before the start below can add events: with lastSeq at 41 the snapshot carries 41.
    snap.AsOfSeq = st.lastSeq;
    snap.UpdatedAt = now;
    // Revisions are compared within one run only; another run's snapshot replaces the kept one
    // whatever its number. Leaving here also keeps snapshotDirty set, so an outdated snapshot does
    // not use up the live publication owed after a reconnection.
    if (st.latestSnapshot && st.latestSnapshot->RunID == run &&
        st.latestSnapshot->Revision > snap.Revision)
      return;  // an older revision; an equal one replaces the kept one
    st.latestSnapshot = snap;
    ++st.snapshotGeneration;
    // Comes after the new snapshot is stored, so the call sees the stream with it.
    s.chargeLocked(st);
    st.updatedAt = now;
    // A snapshot counts as activity too, which holds off a lost report in ingestLegacyChatControl.
    st.lastEventAt = now;

    // An empty state is taken as running. With any other state that is not a finish, the snapshot
    // is kept but starts no run.
    if (state == "running" || state.empty()) {
      if (opened.fresh) st.runNeedsSnapshot = true;
      s.runStartedLocked(st, run, snap.Workdir, now);
      if (isCurrentRun(st, run)) {
        RunActivity& act = *st.activity;
        // An empty status clears an earlier one; when both are empty, the compaction flag is left
        // alone.
        if (!snap.ToolStatus.empty() || !act.ToolStatus.empty()) {
          act.ToolStatus = snap.ToolStatus;
          act.ToolStatusIsCompaction = snap.ToolStatusIsCompaction;
        }
        act.UpdatedAt = now;
      }
    }
    // openStreamLocked may have set this earlier in the same call. After a reconnection during a
    // run, the first accepted snapshot goes out live and clears the flag; later ones are only
    // stored.
    if (st.snapshotDirty) {
      st.snapshotDirty = false;
      publishSnapshotLocked(s, st, run, snap, now);
    }
  });
}

// Call with the store's lock held. The snapshot goes out through publishLiveLocked, whose event is
// returned; the stream's kept snapshot is the caller's business. Workdir and UpdatedAt are not
// part of the payload.
ConversationEventPtr publishSnapshotLocked(conversationStreamStore& store, conversationStream& st,
                                           std::string_view runID, const RunSnapshot& snap,
                                           WallTime now) {
  json p = json::object();
  p["revision"] = snap.Revision;
  p["entries_json"] = snap.EntriesJSON;
  p["tool_status"] = snap.ToolStatus;
  p["tool_status_is_compaction"] = snap.ToolStatusIsCompaction;
  p["as_of_seq"] = snap.AsOfSeq;
  return store.publishLiveLocked(st, runID, "snapshot", std::move(p), now);
}

}  // namespace bellwick::session
