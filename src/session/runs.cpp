// Run records, chat command acceptance and de-duplication, seeds, pending
// runs and their binding, command notices and watchers, and the operations
// that fail, test, cancel and force-finish a command's run.
#include "session/runs.h"

#include <algorithm>

#include "session/chat.h"
#include "session/conv_store.h"
#include "session/internal/strings.h"
#include "session/manager.h"

namespace bellwick::session {

namespace {

using nlohmann::json;

// The seed's "type" when it is a non-empty text in a non-empty object.
std::string_view SeedType(const json& seed) {
  // The view returned points into the seed's own string, so it must not be used after the seed is
  // moved or changed.
  if (!seed.is_object() || seed.empty()) return {};
  auto it = seed.find("type");
  if (it == seed.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

bool HasSeedOfType(const std::vector<json>& seeds, std::string_view type) {
  return std::any_of(seeds.begin(), seeds.end(),
                     [type](const json& s) { return SeedType(s) == type; });
}

}  // namespace

// Together with the status "failed", these codes make runFinishedLocked set lostInferred, the mark
// resurrectRunLocked demands. Adding a code here therefore lets runs that failed with it come
// back.
bool IsLostRunCode(std::string_view code) {
  return code == kCodeStaleRun || code == kCodeAgentOffline || code == kCodeDesktopRunLost ||
         code == kCodeDesktopRuntimeLeaseExpired;
}

// ---- Records ------------------------------------------------------------------------

chatRunRecord& conversationStreamStore::runRecordLocked(std::string_view agentID,
                                                        std::string_view runID,
                                                        std::string_view conversationID) {
  // Creates the record on first use. The first conversation id that is not blank stays: a later
  // call with another id returns the same record unchanged, and a call with a blank one leaves the
  // field open for later.
  auto [it, created] = runs.try_emplace(agentScopedKey(agentID, runID));
  chatRunRecord& rec = it->second;
  if (created) rec.agentID = internal::Trim(agentID);
  if (rec.conversationID.empty()) rec.conversationID = internal::Trim(conversationID);
  return rec;
}

// Returns null for a run without a record, which includes one whose record runFinishedLocked
// erased when the run dropped out of the finished list. Callers have to check.
chatRunRecord* conversationStreamStore::findRunRecordLocked(std::string_view agentID,
                                                            std::string_view runID) {
  auto it = runs.find(agentScopedKey(agentID, runID));
  return it == runs.end() ? nullptr : &it->second;
}

// A blank client request id finds nothing, because updateChatCommandDedupeLocked stores no entry
// for one; commands sent without an id are thus not de-duplicated.
const chatCommandDedupeRecord* conversationStreamStore::lookupChatCommandLocked(
    std::string_view agentID, std::string_view clientRequestID) const {
  auto it = commandDedup.find(agentScopedKey(agentID, clientRequestID));
  if (it == commandDedup.end() || internal::TrimView(it->second.runID).empty()) return nullptr;
  return &it->second;
}

// Claims a client request id for a run, or adds to a claim the same run already holds. The run id
// and creation time are set only at the first call, so a repeat does not renew the entry's age.
void conversationStreamStore::updateChatCommandDedupeLocked(std::string_view agentID,
                                                            std::string_view clientRequestID,
                                                            std::string_view runID,
                                                            std::string_view conversationID,
                                                            int64_t acceptedSeq, WallTime now) {
  const std::string_view run = internal::TrimView(runID);
  if (internal::TrimView(agentID).empty() || internal::TrimView(clientRequestID).empty() ||
      run.empty())
    return;
  auto [it, created] = commandDedup.try_emplace(agentScopedKey(agentID, clientRequestID));
  chatCommandDedupeRecord& rec = it->second;
  if (created) {
    rec.runID = std::string(run);
    rec.createdAt = now;
  }
  if (rec.runID != run) return;  // another run owns this client request id
  // A blank conversation id keeps the stored one. This lets a command be claimed before its
  // conversation is known and completed by bindPendingRunLocked.
  const std::string_view conv = internal::TrimView(conversationID);
  if (!conv.empty()) rec.conversationID = std::string(conv);
  // The sequence number only grows: a claim made with 0 and completed with 13 stays at 13 if a
  // later call passes 9.
  rec.acceptedSeq = std::max(rec.acceptedSeq, acceptedSeq);
}

// ---- Seeds ----------------------------------------------------------------------------

int64_t conversationStreamStore::appendSeededPayloadsLocked(conversationStream& st,
                                                            std::string_view runID,
                                                            std::string_view clientRequestID,
                                                            std::vector<json> seeds, WallTime now) {
  // Returns the number of the last event stored, or the stream's present last number when no seed
  // has a usable type. With lastSeq 4 and the seeds user_message, an empty object and rebased, the
  // events get 5 and 6, the empty one is skipped and 6 is returned.
  int64_t last = st.lastSeq;
  for (json& seed : seeds) {
    // Copied into a string because SeedType returns a view into the seed, and the seed is moved
    // away in the append below.
    const std::string type(SeedType(seed));
    if (type.empty()) continue;
    if (type == "user_message" && !clientRequestID.empty())
      seed["client_request_id"] = std::string(clientRequestID);
    last = appendEventLocked(st, runID, type, std::move(seed), now)->Seq;
    // Zero means no seed stored yet, so only the run's first seed sets this. startNewRunLocked
    // uses it as the activity's StartedSeq, so that the run's range begins at its seeds and not at
    // run_started.
    if (chatRunRecord* rec = findRunRecordLocked(st.agentID, runID);
        rec && rec->firstSeededSeq == 0)
      rec->firstSeededSeq = last;
  }
  return last;
}

// Stores the seeds held back while another run was current. It runs on starting and on failing a
// run, whichever comes first; the list is emptied before the append, so a second call does nothing
// and no seed is stored twice.
void conversationStreamStore::flushDeferredSeedsLocked(conversationStream& st,
                                                       std::string_view runID,
                                                       chatRunRecord& record, WallTime now) {
  if (record.deferredSeeds.empty()) return;
  std::vector<json> seeds = std::move(record.deferredSeeds);
  record.deferredSeeds.clear();
  // The flags describe what the stream really holds, so they are set here and not when the seeds
  // were put aside. markRunQueuedInGUILocked reads userMessageSeeded to decide whether a
  // run_queued event is needed.
  record.userMessageSeeded = HasSeedOfType(seeds, "user_message");
  record.rebaseSeeded = HasSeedOfType(seeds, "rebased");
  const std::string clientRequestID = record.clientRequestID;
  appendSeededPayloadsLocked(st, runID, clientRequestID, std::move(seeds), now);
}

// ---- Notices ----------------------------------------------------------------------------

void conversationStreamStore::fireCommandUpdateLocked(
    std::string_view agentID, std::string_view runID, std::string_view clientRequestID,
    std::string_view conversationID, std::string_view phase, std::string_view errorCode,
    std::string_view message) {
  const std::string agent = internal::Trim(agentID);
  const std::string run = internal::Trim(runID);
  if (agent.empty() || run.empty()) return;
  ChatCommandUpdate update{agent,
                           run,
                           std::string(clientRequestID),
                           std::string(conversationID),
                           std::string(phase),
                           std::string(errorCode),
                           std::string(message)};
  const std::string key = agentScopedKey(agent, run);
  // Kept even when nobody is watching, and replaced by each newer notice, so a watcher that
  // registers late still gets the latest one from WatchChatCommand.
  commandUpdates[key] = chatCommandUpdateRecord{update, now()};
  auto it = commandWatchers.find(key);
  if (it == commandWatchers.end()) return;
  // A watcher with four notices waiting misses this one.
  for (const auto& q : it->second) (void)q->TrySend(update);
}

// Returns a queue of notices for one run and a function that ends the watch. Blank ids give a
// queue that is already closed, so a reader does not wait for notices that cannot come. The
// function takes the store's mutex, so it must not be called with that mutex held.
ChatCommandWatch conversationStreamStore::WatchChatCommand(std::string_view agentID,
                                                           std::string_view runID) {
  auto q = rt::MakeChan<ChatCommandUpdate>(kCommandWatchQueueSize);
  const std::string agent = internal::Trim(agentID);
  const std::string run = internal::Trim(runID);
  if (agent.empty() || run.empty()) {
    q->Close();
    return ChatCommandWatch{q, [] {}};
  }
  const std::string key = agentScopedKey(agent, run);
  {
    // Registering and replaying the stored notice happen under one lock. A notice fired at the
    // same moment is either stored before and replayed here, or sent to the registered queue
    // afterwards, so it is neither missed nor delivered twice.
    std::lock_guard<std::mutex> lock(mu);
    commandWatchers[key].push_back(q);
    if (auto it = commandUpdates.find(key); it != commandUpdates.end())
      (void)q->TrySend(it->second.update);  // fresh queue: always room
  }
  // Held weakly so that an open watch does not keep the store alive. If the store is gone when the
  // watch ends, only the queue is closed.
  std::weak_ptr<conversationStreamStore> weak = weak_from_this();
  return ChatCommandWatch{q, [weak, key, q] {
                            if (auto self = weak.lock()) {
                              std::lock_guard<std::mutex> lock(self->mu);
                              auto it = self->commandWatchers.find(key);
                              if (it != self->commandWatchers.end()) {
                                auto& list = it->second;
                                // Takes out this queue alone; other watchers of the same run stay
                                // registered.
                                list.erase(std::remove(list.begin(), list.end(), q), list.end());
                                // An empty list is dropped with its key, or commandWatchers would
                                // keep an entry for each run ever watched.
                                if (list.empty()) self->commandWatchers.erase(it);
                              }
                            }
                            q->Close();
                          }};
}

// ---- Pending runs -------------------------------------------------------------------------

std::string conversationStreamStore::resolveConversationLocked(std::string_view agentID,
                                                               std::string_view runID,
                                                               std::string_view conversationID,
                                                               WallTime now) {
  // Tells which conversation a run belongs to. When the caller names one, a command still pending
  // for the run is bound to it first; when the caller names none, the answer comes from the run's
  // record and is empty for an unknown run.
  const std::string conv = internal::Trim(conversationID);
  if (!conv.empty()) {
    if (auto it = pendingRuns.find(agentScopedKey(agentID, runID)); it != pendingRuns.end()) {
      // Moved out first, because bindPendingRunLocked erases the map entry; the iterator is
      // invalid after that call.
      pendingChatRun pending = std::move(it->second);
      bindPendingRunLocked(std::move(pending), conv, now);
    }
    runRecordLocked(agentID, runID, conv);
    return conv;
  }
  if (const chatRunRecord* rec = findRunRecordLocked(agentID, runID)) return rec->conversationID;
  return {};
}

// Turns a command accepted without a conversation into a queued run on the one now known. The
// pending entry is taken by value, since the first step removes it from the map and the rest still
// needs its fields.
void conversationStreamStore::bindPendingRunLocked(pendingChatRun pending,
                                                   std::string_view conversationID, WallTime now) {
  pendingRuns.erase(agentScopedKey(pending.agentID, pending.runID));
  conversationStream* st = streamLocked(pending.agentID, conversationID, now);
  if (!st) return;
  const std::string workdir = internal::Trim(pending.workdir);
  if (!workdir.empty()) st->workdir = workdir;
  chatRunRecord& rec = runRecordLocked(pending.agentID, pending.runID, st->conversationID);
  rec.clientRequestID = pending.clientRequestID;
  // Must come before the seeds are stored: the activity's StartedSeq is lastSeq + 1, which is the
  // first seed's number only at this point. With lastSeq 7, StartedSeq is 8 and the user message
  // becomes event 8. On a busy conversation this call changes nothing and the seeds are stored all
  // the same.
  markRunQueuedLocked(*st, pending.runID, pending.clientRequestID, now);
  // Stored at once, also on a busy conversation.
  rec.userMessageSeeded = HasSeedOfType(pending.seeded, "user_message");
  rec.rebaseSeeded = HasSeedOfType(pending.seeded, "rebased");
  const int64_t last = appendSeededPayloadsLocked(*st, pending.runID, pending.clientRequestID,
                                                  std::move(pending.seeded), now);
  // The claim made in StartChatCommand had neither conversation nor sequence number; both are
  // filled in here, so a repeated request now gets them too.
  updateChatCommandDedupeLocked(pending.agentID, pending.clientRequestID, pending.runID,
                                st->conversationID, last, now);
  fireCommandUpdateLocked(pending.agentID, pending.runID, pending.clientRequestID,
                          st->conversationID, kPhaseBound, "", "");
}

// ---- Commands ------------------------------------------------------------------------------

ChatCommandStart conversationStreamStore::StartChatCommand(
    std::string_view agentID, std::string_view runID, std::string_view conversationID,
    std::string_view workdirIn, std::string_view clientRequestIDIn, std::vector<json> seeds) {
  // Accepts a command in one of four ways: a repeat returns the earlier run, a command without a
  // conversation is put aside, one for a busy conversation has its seeds deferred, and one for an
  // idle conversation is queued with its seeds stored at once. Blank agent or run ids give an
  // empty result and change nothing.
  const std::string agent = internal::Trim(agentID);
  const std::string run = internal::Trim(runID);
  const std::string conv = internal::Trim(conversationID);
  const std::string workdir = internal::Trim(workdirIn);
  const std::string clientRequestID = internal::Trim(clientRequestIDIn);
  if (agent.empty() || run.empty()) return {};

  // The lookup and the claim below share this lock, so of two simultaneous requests with the same
  // client request id one starts its run and the other gets that run back.
  std::lock_guard<std::mutex> lock(mu);
  const WallTime t = now();
  // The answer carries the earlier run's id, not the one passed in, and the seeds of the repeat
  // are dropped. The final true marks it as a repeat.
  if (const chatCommandDedupeRecord* earlier = lookupChatCommandLocked(agent, clientRequestID))
    return ChatCommandStart{agent, earlier->runID, earlier->conversationID, earlier->acceptedSeq,
                            true};
  // Claimed with sequence number 0 before anything is stored; the update at the end raises it to
  // the accepted number.
  updateChatCommandDedupeLocked(agent, clientRequestID, run, conv, 0, t);
  startReaper();

  // Without a conversation there is no stream to write to, so no event is stored and no run record
  // is made. The command waits in pendingRuns until resolveConversationLocked binds it or
  // FailChatCommand removes it.
  if (conv.empty()) {
    pendingRuns[agentScopedKey(agent, run)] =
        pendingChatRun{run, agent, clientRequestID, workdir, std::move(seeds), t};
    return ChatCommandStart{agent, run, "", 0, false};
  }

  conversationStream& st = *streamLocked(agent, conv, t);
  st.agentID = agent;
  if (!workdir.empty()) st.workdir = workdir;
  chatRunRecord& rec = runRecordLocked(agent, run, conv);
  // Set before any seed is stored or deferred, because flushDeferredSeedsLocked and
  // startNewRunLocked take the client request id from the record when the run starts later.
  rec.clientRequestID = clientRequestID;

  // Stands as the result on a busy conversation, where nothing is stored yet. With lastSeq 12 a
  // busy conversation returns 12, while an idle one that stores a single user message returns 13.
  int64_t accepted = st.lastSeq;
  if (st.activity) {
    // Busy: the seeds wait until this run itself starts or fails.
    rec.deferredSeeds = std::move(seeds);
  } else {
    // Queued before the seeds are stored, so that StartedSeq, taken as lastSeq + 1, is the first
    // seed's number.
    markRunQueuedLocked(st, run, clientRequestID, t);
    // Looked up now because the seeds are moved into the append two lines on and cannot be
    // searched afterwards.
    const bool userMessage = HasSeedOfType(seeds, "user_message");
    const bool rebased = HasSeedOfType(seeds, "rebased");
    accepted = appendSeededPayloadsLocked(st, run, clientRequestID, std::move(seeds), t);
    if (userMessage) rec.userMessageSeeded = true;
    if (rebased) rec.rebaseSeeded = true;
  }
  updateChatCommandDedupeLocked(agent, clientRequestID, run, conv, accepted, t);
  return ChatCommandStart{agent, run, st.conversationID, accepted, false};
}

std::optional<ChatCommandStart> conversationStreamStore::LookupChatCommand(
    std::string_view agentID, std::string_view clientRequestID) {
  // A pure lookup: it claims nothing and starts nothing. A hit has the same form as the repeat
  // answer of StartChatCommand, including the final true.
  const std::string agent = internal::Trim(agentID);
  const std::string client = internal::Trim(clientRequestID);
  if (agent.empty() || client.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu);
  const chatCommandDedupeRecord* rec = lookupChatCommandLocked(agent, client);
  if (!rec) return std::nullopt;
  return ChatCommandStart{agent, rec->runID, rec->conversationID, rec->acceptedSeq, true};
}

// Fails a command wherever it stands. A pending one has no stream, so its entry is removed and
// watchers get a failed notice with a blank conversation; any other is finished as failed on the
// stream its record names.
void conversationStreamStore::FailChatCommand(std::string_view agentID, std::string_view runID,
                                              std::string_view errorCode,
                                              std::string_view message) {
  const std::string agent = internal::Trim(agentID);
  const std::string run = internal::Trim(runID);
  if (agent.empty() || run.empty()) return;
  const std::string code = internal::Trim(errorCode);
  const std::string msg = internal::Trim(message);

  std::lock_guard<std::mutex> lock(mu);
  const WallTime t = now();
  const std::string key = agentScopedKey(agent, run);
  if (auto it = pendingRuns.find(key); it != pendingRuns.end()) {
    // Copied before the erase, which destroys the entry and its strings.
    const std::string clientRequestID = it->second.clientRequestID;
    pendingRuns.erase(it);
    fireCommandUpdateLocked(agent, run, clientRequestID, "", kPhaseFailed, code, msg);
    return;
  }
  chatRunRecord* rec = findRunRecordLocked(agent, run);
  if (!rec || rec->conversationID.empty()) return;
  conversationStream* st = findStreamLocked(agent, rec->conversationID);
  if (!st) return;
  // Needed when another run is current: runFinishedLocked starts an unseen run, and so stores its
  // seeds, only when nothing is current. Without this step the deferred user message would be
  // missing in front of the run_finished event.
  flushDeferredSeedsLocked(*st, run, *rec, t);  // the user's message is shown
  runFinishedLocked(*st, run, "failed", code, nullptr, msg, t);
}

// True once the command has got past waiting: the agent took it into its own queue, the run
// finished recently, or it is current and no longer "queued", which covers running and cancelling.
// An unknown run, a pending one and one whose seeds are deferred all give false.
bool conversationStreamStore::ChatCommandSettled(std::string_view agentID, std::string_view runID) {
  const std::string agent = internal::Trim(agentID);
  const std::string run = internal::Trim(runID);
  if (agent.empty() || run.empty()) return false;
  std::lock_guard<std::mutex> lock(mu);
  const chatRunRecord* rec = findRunRecordLocked(agent, run);
  if (!rec) return false;
  // Checked before the stream, since markRunQueuedInGUILocked clears the run's activity and the
  // run would otherwise look as if it were still waiting.
  if (rec->queuedInGUI) return true;
  if (rec->conversationID.empty()) return false;
  const conversationStream* st = findStreamLocked(agent, rec->conversationID);
  if (!st) return false;
  if (st->runFinishedRecently(run)) return true;
  return st->activity && st->activity->RunID == run && st->activity->State != "queued";
}

// Marks the current run as cancelling and returns its id; a blank run id means whichever run is
// current, and a run id that is not current changes nothing. No event is stored here and the run
// stays current until runFinishedLocked clears it.
std::pair<std::string, bool> conversationStreamStore::MarkConversationCancelling(
    std::string_view agentID, std::string_view conversationID, std::string_view runID) {
  const std::string agent = internal::Trim(agentID);
  const std::string conv = internal::Trim(conversationID);
  const std::string run = internal::Trim(runID);
  if (agent.empty() || conv.empty()) return {"", false};
  std::lock_guard<std::mutex> lock(mu);
  conversationStream* st = findStreamLocked(agent, conv);
  if (!st || !st->activity) return {"", false};
  if (!run.empty() && st->activity->RunID != run) return {"", false};
  const WallTime t = now();
  // This also applies to a queued run. Once it is not "queued", runStartedLocked ignores a start
  // for it, and onRuntimeStatus includes it in the silence check.
  st->activity->State = "cancelling";
  // Restarts the time onRuntimeStatus measures, so the run has the full limit again before it can
  // be failed as lost.
  st->activity->UpdatedAt = t;
  publishActivityLocked(*st, t);
  return {st->activity->RunID, true};
}

// Finishes a run with whatever status the caller gives, through the same path as a normal finish,
// so a recently finished run is left alone. StartChatCommand makes no record for a pending
// command, so this does not end one; FailChatCommand does.
void conversationStreamStore::ForceFinishRun(std::string_view agentID, std::string_view runID,
                                             std::string_view status, std::string_view errorCode,
                                             std::string_view message) {
  const std::string agent = internal::Trim(agentID);
  const std::string run = internal::Trim(runID);
  if (agent.empty() || run.empty()) return;
  std::lock_guard<std::mutex> lock(mu);
  const chatRunRecord* rec = findRunRecordLocked(agent, run);
  if (!rec || rec->conversationID.empty()) return;
  conversationStream* st = findStreamLocked(agent, rec->conversationID);
  if (!st) return;
  // The trimmed strings are temporaries that live until the call returns, which is long enough for
  // the views it takes.
  runFinishedLocked(*st, run, internal::Trim(status), internal::Trim(errorCode), nullptr,
                    internal::Trim(message), now());
}

// ---- The chat family's operations
// ----------------------------------------------------------------------------

ChatCommandStart Chat::StartChatCommand(std::string_view agent_id, std::string_view run_id,
                                        std::string_view conversation_id, std::string_view workdir,
                                        std::string_view client_request_id,
                                        std::vector<nlohmann::json> seeds) {
  // The Chat methods here only forward: trimming, the checks for blank ids and the locking are
  // done in the store, so they must be called without the store's mutex held.
  return store_->StartChatCommand(agent_id, run_id, conversation_id, workdir, client_request_id,
                                  std::move(seeds));
}

std::optional<ChatCommandStart> Chat::LookupChatCommand(std::string_view agent_id,
                                                        std::string_view client_request_id) {
  return store_->LookupChatCommand(agent_id, client_request_id);
}

ChatCommandWatch Chat::WatchChatCommand(std::string_view agent_id, std::string_view run_id) {
  return store_->WatchChatCommand(agent_id, run_id);
}

void Chat::FailChatCommand(std::string_view agent_id, std::string_view run_id,
                           std::string_view error_code, std::string_view message) {
  store_->FailChatCommand(agent_id, run_id, error_code, message);
}

bool Chat::ChatCommandSettled(std::string_view agent_id, std::string_view run_id) {
  return store_->ChatCommandSettled(agent_id, run_id);
}

std::pair<std::string, bool> Chat::MarkConversationCancelling(std::string_view agent_id,
                                                              std::string_view conversation_id,
                                                              std::string_view run_id) {
  // The returned id matters when the caller passed a blank run id, as it tells which run was
  // marked; the bool is false when none was.
  return store_->MarkConversationCancelling(agent_id, conversation_id, run_id);
}

void Chat::ForceFinishRun(std::string_view agent_id, std::string_view run_id,
                          std::string_view status, std::string_view error_code,
                          std::string_view message) {
  store_->ForceFinishRun(agent_id, run_id, status, error_code, message);
}

}  // namespace bellwick::session
