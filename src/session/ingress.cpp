// Reliable chat ingress: batches, the sequence rules and gap recovery,
// committing records into conversation streams, fragments and resume.
#include "session/ingress.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include "chatwire/chatwire.h"
#include "observability/log.h"
#include "observability/proto_usage.h"
#include "rt/json_depth.h"
#include "rt/json_text.h"
#include "rt/runtime.h"
#include "session/internal/flat_json.h"
#include "session/internal/strings.h"
#include "session/peer_ids.h"

namespace bellwick::session {

// The records this file keeps in the store (internal/ingress_state.h).
using internal::chatIngressFragmentAssembly;
using internal::chatIngressRunState;

namespace {

using nlohmann::json;
using Ack = v2::ChatIngressAck;
using Record = v2::ChatIngressRecord;

// The sequence checks compare against this before they add, so that first_seq + count - 1 is not
// worked out when it would wrap.
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
// The highest revision a projection may carry: RunSnapshot keeps Revision as an int64_t, and the
// cast there relies on larger values having been refused at commit.
constexpr uint64_t kMaxI64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Sent with SEND_CHECKPOINT by the batch, gap and resume paths alike, so an agent sees one code
// whichever of them asked.
constexpr std::string_view kCheckpointRequired = "checkpoint_required";
constexpr std::string_view kCheckpointRequiredMessage =
    "gateway cursor is outside the retained replay window";

// Deepest nesting accepted in a delta's event object (the browser encoder's limit).
constexpr int kMaxDeltaDepth = chatwire::kMaxNestingDepth;

// Builds an answer from the cursor as it stands at the call, so any commit or recovery step must
// be done first. With committedThrough 7 it says committed_through 7 and expected_next 8; without
// a cursor it says 0 and 1. The + 1 does not wrap, because the locked pass refuses a batch whose
// last number is the uint64 maximum.
AckRef MakeAck(std::string_view run, std::string_view conv, const chatIngressRunState* cursor,
               Ack::Action action, std::string_view code = {}, std::string_view message = {}) {
  auto a = std::make_shared<Ack>();
  a->set_run_id(std::string(run));
  a->set_conversation_id(std::string(conv));
  const uint64_t committed = cursor ? cursor->committedThrough : 0;
  a->set_committed_through(committed);
  a->set_expected_next(committed + 1);
  a->set_terminal_committed(cursor && cursor->terminalCommitted);
  a->set_action(action);
  a->set_error_code(std::string(code));
  a->set_error_message(std::string(message));
  return a;
}

chatIngressRecordError Fail(std::string code, std::string message) {
  return chatIngressRecordError{std::move(code), std::move(message)};
}

// Accepts null, which the locked pass refuses later with its own code. A record that passes here
// must be decoded before it can be committed, and it is the kind that may bridge a gap.
bool IsProjectionRecord(const Record* r) {
  return r && (r->payload_case() == Record::kCheckpoint || r->payload_case() == Record::kTerminal);
}

// The caller must have checked IsProjectionRecord: whatever is not a checkpoint is read as a
// terminal. It touches no store state, so it can run on the ingress pool without the lock.
ProjectionResult DecodeRecord(const Record& r) {
  if (r.payload_case() == Record::kCheckpoint) {
    ProjectionOf<v2::ChatIngressCheckpoint> p(&r.checkpoint());
    return decodeChatIngressProjection(&p);
  }
  ProjectionOf<v2::ChatIngressTerminal> p(&r.terminal());
  return decodeChatIngressProjection(&p);
}

// Parses a delta's event text; discarded when it is not JSON or nests too
// deep. Flat objects (most deltas) take the quick parse; for the rest the
// depth is checked by a scan first, so the full parse needs no per-value
// callback.
json ParseDelta(std::string_view text) {
  if (std::optional<json> flat = internal::ParseFlatObject(text)) return std::move(*flat);
  return rt::ParseJson<json>(text, kMaxDeltaDepth);
}

// A missing member and one that is not a string both come back as empty text, so callers treat a
// wrong type like an absent value instead of catching an exception.
std::string StringMember(const json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A delta may not use these types. They would let plain event text start or end a run, or replace
// its content, without the checks made on checkpoint and terminal records.
bool IsReservedDeltaType(std::string_view t) {
  return t == "done" || t == "error" || t == "run_started" || t == "run_finished" ||
         t == "run_content_snapshot";
}

std::string U(uint64_t v) { return std::to_string(v); }

}  // namespace

// ---- Helpers -------------------------------------------------------------------------

boost::asio::thread_pool& IngressPool() {
  // Never destroyed: a decode may still be finishing while the process exits.
  static boost::asio::thread_pool* pool = new boost::asio::thread_pool(kIngressDecodeThreads);
  return *pool;
}

// The number follows the run's key after a NUL, so the fragments of one run are kept apart by
// sequence. The per-agent scans below depend on agentScopedKey(agent, "") being a prefix of this
// key; a change to its start would break the fragment limits and forgetAgentIngress.
std::string chatIngressFragmentKey(std::string_view agentID, std::string_view runID,
                                   uint64_t sourceSeq) {
  std::string key = agentScopedKey(agentID, runID);
  key.push_back('\0');
  key.append(U(sourceSeq));
  return key;
}

// For log fields: anything but 64 hex digits after normalizing becomes empty, so text of the
// peer's choosing in the hash field does not reach the log.
std::string safeChatIngressHash(std::string_view sha256) {
  std::string h = normalizeIngressHash(sha256);
  if (h.size() != 64 || !IsHexText(h)) return {};
  return h;
}

// ---- chatIngress ------------------------------------------------------------------------

chatIngress::chatIngress(std::shared_ptr<conversationStreamStore> store)
    : store_(std::move(store)) {}

// Gives the agent's gate, a channel with one place that serves as a lock a coroutine can wait for.
// The map holds weak pointers, so a gate lives as long as some call holds it; the next call after
// that makes a new one. Calls that overlap share the same gate, which is what keeps an agent to
// one job at a time.
rt::ChanPtr<bool> chatIngress::decodeGate(const std::string& agent) {
  std::lock_guard<std::mutex> lock(gatesMu_);
  std::weak_ptr<rt::Chan<bool>>& slot = gates_[agent];
  rt::ChanPtr<bool> gate = slot.lock();
  if (!gate) {
    gate = rt::MakeChan<bool>(1);
    slot = gate;
    // The new gate is stored in its slot before this sweep, so it is not expired and stays. The
    // slot reference must not be used after the sweep unless its own entry is known to remain.
    if (gates_.size() > 64)
      std::erase_if(gates_, [](const auto& kv) { return kv.second.expired(); });
  }
  return gate;
}

// The callable is named and moved in, never written inline in the co_await
// expression (see rt::Offload).
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> chatIngress::onIngressPool(
    const std::string& agent, const rt::ContextPtr& done, F fn) {
  // Runs fn on the pool while holding the agent's gate, so one agent with many large records takes
  // one pool thread at a time and leaves the rest to others. An empty result means that fn did not
  // run, because the wait for the gate failed or the session was already done.
  rt::ChanPtr<bool> gate = decodeGate(agent);
  if (co_await gate->Send(true, done) != rt::SendStatus::kOk) co_return std::nullopt;
  struct release {
    rt::ChanPtr<bool>& gate;
    // Taking the value out opens the gate for the next waiter, on an early return and on an
    // exception as well. The struct refers to the local gate, so it has to be declared after it
    // and is then destroyed before it.
    ~release() { (void)gate->TryRecv(); }
  } held{gate};
  // The session may have ended while this call waited for the gate; asking again here spares the
  // pool a job whose result nobody would use.
  if (done && done->Done()) co_return std::nullopt;
  co_return co_await rt::OffloadTo(IngressPool(), std::move(fn));
}

// A refusal still carries the cursor's position, so the agent learns where to go on. After a batch
// 5 to 8 that failed at 7, the answer has committed_through 6 and expected_next 7.
AckRef chatIngress::rejectedChatIngressAck(std::string_view runID, std::string_view conversationID,
                                           const chatIngressRunState* cursor, std::string_view code,
                                           std::string_view message) {
  return MakeAck(runID, conversationID, cursor, Ack::REJECTED, code, message);
}

// Counts and logs a gap once for each missing number, however many batches run into it. A commit
// sets gapObservedAt back to 0, which no expected number equals since they start at 1.
void chatIngress::noteChatIngressGap(std::string_view agentID, std::string_view runID,
                                     std::string_view conversationID, chatIngressRunState* cursor,
                                     uint64_t expected, std::string_view reason) {
  if (!cursor || cursor->gapObservedAt == expected) return;
  cursor->gapObservedAt = expected;
  observability::Usage().chat_ingress_gaps_total.fetch_add(1);
  observability::Warn("chat_ingress_gap", {{"agent_id", agentID},
                                           {"run_id", runID},
                                           {"conversation_id", conversationID},
                                           {"seq", expected},
                                           {"reason", reason}});
}

// Besides counting the request once, this sets the flag that lets a projection jump the gap in
// ingestRecordsLocked and planCommit. It stays set until a record commits. The pending replay mark
// is dropped, because the checkpoint takes the replay's place.
void chatIngress::requestChatIngressCheckpoint(std::string_view agentID, std::string_view runID,
                                               std::string_view conversationID,
                                               chatIngressRunState* cursor, uint64_t expected,
                                               std::string_view reason) {
  if (!cursor || cursor->checkpointRequested) return;
  cursor->checkpointRequested = true;
  cursor->replayRequestedAt = 0;
  observability::Usage().chat_ingress_checkpoint_requests_total.fetch_add(1);
  observability::Info("chat_ingress_checkpoint_requested", {{"agent_id", agentID},
                                                            {"run_id", runID},
                                                            {"conversation_id", conversationID},
                                                            {"seq", expected},
                                                            {"reason", reason}});
}

// The number stored here is how recoverChatIngressGap knows that a replay from this position was
// already asked for.
void chatIngress::noteChatIngressReplay(std::string_view agentID, std::string_view runID,
                                        std::string_view conversationID,
                                        chatIngressRunState* cursor, uint64_t expected,
                                        std::string_view reason) {
  if (!cursor || cursor->replayRequestedAt == expected) return;
  cursor->replayRequestedAt = expected;
  observability::Usage().chat_ingress_replay_requests_total.fetch_add(1);
  observability::Warn("chat_ingress_replay_requested", {{"agent_id", agentID},
                                                        {"run_id", runID},
                                                        {"conversation_id", conversationID},
                                                        {"seq", expected},
                                                        {"reason", reason}});
}

// Asks for a replay first and for a checkpoint when that did not help. With 4 committed, a batch
// starting at 7 gives expected 5 and a replay request; if the next batch still leaves 5 missing,
// replayRequestedAt is already 5 and the answer becomes SEND_CHECKPOINT. From then on the flag
// keeps the answer the same until something commits.
AckRef chatIngress::recoverChatIngressGap(std::string_view agentID, std::string_view runID,
                                          std::string_view conversationID,
                                          chatIngressRunState* cursor, uint64_t expected,
                                          std::string_view reason) {
  noteChatIngressGap(agentID, runID, conversationID, cursor, expected, reason);
  // This test must come before noteChatIngressReplay, which sets replayRequestedAt to expected: in
  // the other order the very first gap would be answered with a checkpoint request.
  if (cursor && (cursor->checkpointRequested || cursor->replayRequestedAt == expected)) {
    requestChatIngressCheckpoint(agentID, runID, conversationID, cursor, expected, reason);
    return MakeAck(runID, conversationID, cursor, Ack::SEND_CHECKPOINT, kCheckpointRequired,
                   kCheckpointRequiredMessage);
  }
  noteChatIngressReplay(agentID, runID, conversationID, cursor, expected, reason);
  return MakeAck(runID, conversationID, cursor, Ack::REPLAY_FROM_EXPECTED, "sequence_gap",
                 "producer sequence gap detected");
}

// ---- Batches -------------------------------------------------------------------------------

// A delta's event text as far as it was worked on before the lock: parsed,
// and, for a plain delta (one whose stored form needs nothing of the store
// but its number), also stripped and encoded as it is stored, with the
// conversation the batch names (`conv`); `type` is then its trimmed type.
struct chatIngress::parsedDelta {
  json object;  // when not encoded
  std::string type;
  std::string conv;
  std::optional<payloadAroundSeq> encoded;
};

namespace {

// The members a delta's own text may not set are dropped, the worker is
// recorded and large tool results are cut.
void StripDelta(json& obj, std::string_view type, const v2::ChatIngressDelta& delta) {
  // These members name the event's place in the store, so the sender's own values are dropped.
  // parseDeltaBeforeLock puts the identity back from the batch; the locked path hands run and type
  // to appendEventLocked as arguments.
  obj.erase("conversation_id");
  obj.erase("run_id");
  obj.erase("seq");
  obj.erase("type");
  const std::string worker = internal::Trim(delta.worker_id());
  if (!worker.empty()) obj["worker_id"] = worker;
  chatwire::TrimLargeToolResultContent(obj, type);
}

}  // namespace

// Parses a delta's text and, when it is plain, encodes it as it will be
// stored in the conversation `conv` of run `run`.
chatIngress::parsedDelta chatIngress::parseDeltaBeforeLock(const v2::ChatIngressDelta& delta,
                                                           const std::string& run,
                                                           const std::string& conv) {
  // There are three outcomes. Text that is not an object comes back in `object` for the locked
  // pass to refuse; a type that needs the store comes back parsed; a plain delta comes back
  // encoded, with `object` emptied. Nothing is refused here, so that an error is reported at its
  // own sequence number, after the records before it have been committed.
  parsedDelta out;
  out.object = ParseDelta(internal::TrimView(delta.event_json()));
  if (!out.object.is_object()) return out;
  out.type = internal::Trim(StringMember(out.object, "type"));
  // These take the store's state into account, or fail: the locked pass
  // works them out from the parsed text.
  if (out.type.empty() || out.type == "run_heartbeat" || out.type == "user_message" ||
      IsReservedDeltaType(out.type))
    return out;
  json obj = std::move(out.object);
  out.object = json();
  StripDelta(obj, out.type, delta);
  // Set after StripDelta, which would remove them again. The conversation written here is the one
  // the batch names, while the stream may turn out to be another, so `conv` is kept beside the
  // text for the comparison under the lock.
  obj["conversation_id"] = conv;
  obj["run_id"] = run;
  obj["type"] = out.type;
  out.conv = conv;
  // The sequence number is not known until the lock is held, so the text is encoded around the
  // place where it goes. Under the lock the store is then left with little more than filling in
  // the number.
  out.encoded = EncodeAroundSeq(obj);
  return out;
}

// What one batch carries through the rounds of ingestChatIngressRecords. The pointers refer to
// locals of that coroutine, so a pass must not outlive it.
struct chatIngress::batchPass {
  std::string agent;
  std::string run;
  std::string conv;
  uint64_t firstSeq = 0;
  const std::vector<const Record*>* records = nullptr;
  std::vector<std::optional<ProjectionResult>>* decoded = nullptr;
  // Delta event texts worked on before the lock, by record index; a value
  // is taken (left empty) by the commit that uses it.
  std::vector<std::optional<parsedDelta>>* parsedDeltas = nullptr;
  WallTime now{};
  // Points into ingressRuns and is good for one round only: once the lock is released, an eviction
  // or forgetAgentIngress may erase the entry. ingestRecordsLocked therefore looks it up again in
  // each round.
  chatIngressRunState* cursor = nullptr;  // set under the lock
};

boost::asio::awaitable<AckRef> chatIngress::ingestChatIngressBatch(std::string agentID,
                                                                   Ref<v2::ChatIngressBatch> batch,
                                                                   rt::ContextPtr done) {
  if (!batch) {
    co_return rejectedChatIngressAck("", "", nullptr, "invalid_batch",
                                     "chat ingress batch is required");
  }
  // The pointers refer into the batch message. The batch parameter lives in this coroutine's
  // frame, which stays until the awaited call below has finished.
  std::vector<const Record*> records;
  records.reserve(static_cast<size_t>(batch->records_size()));
  for (const Record& r : batch->records()) records.push_back(&r);
  co_return co_await ingestChatIngressRecords(
      std::move(agentID), internal::Trim(batch->run_id()), internal::Trim(batch->conversation_id()),
      batch->first_seq(), std::move(records), std::move(done));
}

// Foretells the index of the first record the locked pass would commit, so that no projection is
// decoded for a batch about to be refused or skipped. An empty result means that nothing would be
// committed. It is a hint and changes nothing: the lock is released again, and ingestRecordsLocked
// makes all the checks anew. The two must be kept in step.
std::optional<size_t> chatIngress::planCommit(const std::string& agent, const std::string& run,
                                              const std::string& conv, uint64_t firstSeq,
                                              const std::vector<const Record*>& records) {
  const uint64_t count = records.size();
  if (agent.empty() || run.empty() || conv.empty() || firstSeq == 0 || count == 0) return {};
  // Compares without adding, so the check itself cannot wrap. With firstSeq one below the maximum
  // and 3 records, 1 < 2 holds and the batch is out of range. The count is at least 1 here, so
  // count - 1 is fine.
  if (kMaxU64 - firstSeq < count - 1) return {};
  const uint64_t last = firstSeq + (count - 1);
  if (last == kMaxU64) return {};
  std::lock_guard<std::mutex> lock(store_->mu);
  auto it = store_->ingressRuns.find(agentScopedKey(agent, run));
  if (it == store_->ingressRuns.end()) {
    // Without a cursor only a batch starting at 1 commits; for any other the locked pass makes a
    // cursor and asks for a checkpoint.
    if (firstSeq != 1) return {};
    return size_t{0};
  }
  const chatIngressRunState& c = it->second;
  if (c.conversationID != conv || last <= c.committedThrough || c.terminalCommitted) return {};
  const uint64_t expected = c.committedThrough + 1;
  // A gap is passed only by a projection at the head of the batch, and only after a checkpoint was
  // asked for. Whether it covers the missing range is left to the locked pass.
  if (expected < firstSeq) {
    const Record* first = records.front();
    if (!c.checkpointRequested || !IsProjectionRecord(first)) return {};
    return size_t{0};
  }
  // Skips records that are already committed: with 9 committed and a batch 8 to 12, expected is 10
  // and the index is 2.
  return static_cast<size_t>(expected - firstSeq);
}

boost::asio::awaitable<AckRef> chatIngress::ingestChatIngressRecords(
    std::string agentID, std::string runID, std::string conversationID, uint64_t firstSeq,
    std::vector<const Record*> records, rt::ContextPtr done) {
  // One place per record, filled as the rounds go on. An empty place for a projection is what
  // makes the locked pass stop and ask for a decode.
  std::vector<std::optional<ProjectionResult>> decoded(records.size());
  batchPass pass;
  // Only the agent id is trimmed here; runID and conversationID must come in trimmed, as both
  // callers above and below pass them.
  pass.agent = internal::Trim(agentID);
  pass.run = std::move(runID);
  pass.conv = std::move(conversationID);
  pass.firstSeq = firstSeq;
  pass.records = &records;
  pass.decoded = &decoded;

  // A batch over the record bound is refused by the locked pass before any
  // of its records is parsed or decoded.
  const bool withinBound = records.size() <= kMaxChatIngressBatchRecords;

  // Delta texts are parsed here, outside the store's lock, which every
  // agent's ingress and every subscriber shares.
  std::vector<std::optional<parsedDelta>> parsedDeltas(withinBound ? records.size() : 0);
  bool projections = false;
  for (size_t i = 0; withinBound && i < records.size(); ++i) {
    const Record* r = records[i];
    if (r && r->payload_case() == Record::kDelta)
      parsedDeltas[i] = parseDeltaBeforeLock(r->delta(), pass.run, pass.conv);
    projections = projections || IsProjectionRecord(r);
  }
  pass.parsedDeltas = &parsedDeltas;

  // Each round decodes at most one projection and then commits as far as it can. Take a delta at
  // 1, a checkpoint at 2, a delta at 3 and a terminal at 4. The first round decodes record 2,
  // commits 1 to 3 and stops at 4; the second plans from index 3, decodes the terminal, commits it
  // and has the answer. Committed records stay committed between rounds, so each round starts from
  // the cursor's new position.
  for (;;) {
    // Decode, off the event loop and outside the lock, the next projection
    // the batch is about to commit: one at a time, so that a batch of many
    // large projections never holds more than one of them decoded. A batch
    // without projections (the common stream of deltas) has nothing to
    // decode and skips the look at the cursor.
    std::optional<size_t> from;
    if (projections) from = planCommit(pass.agent, pass.run, pass.conv, firstSeq, records);
    if (from) {
      size_t next = *from;
      while (next < records.size() && !(IsProjectionRecord(records[next]) && !decoded[next]))
        ++next;
      if (next < records.size()) {
        // The job refers to locals of this coroutine. That holds because the coroutine is
        // suspended in the co_await below until the job is done, and the locked pass does not read
        // `decoded` before then.
        auto work = [&records, &decoded, next] {
          decoded[next] = DecodeRecord(*records[next]);
          return true;
        };
        if (!co_await onIngressPool(pass.agent, done, std::move(work)))
          co_return nullptr;  // the session ended
      }
    }
    // One clock reading for every time stamp of the pass, taken after the
    // decode: a record counts as heard when it is committed, so a decode
    // that took long does not make its run look silent for that long.
    pass.now = store_->now();
    std::optional<AckRef> ack;
    {
      // The lock ends with this block, before the loop can reach a co_await: a coroutine may
      // resume on another thread, and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard<std::mutex> lock(store_->mu);
      ack = ingestRecordsLocked(pass);
    }
    if (ack) co_return std::move(*ack);
  }
}

// Runs with store_->mu held. It returns the answer for the batch, or nothing when the next record
// is a projection not decoded yet; the caller then decodes it and calls again. The checks up to
// the conversation binding come before a cursor is made, so a malformed batch neither takes one of
// the agent's cursor places nor pushes out another run's cursor.
std::optional<AckRef> chatIngress::ingestRecordsLocked(batchPass& pass) {
  const std::string& agent = pass.agent;
  const std::string& run = pass.run;
  const std::string& conv = pass.conv;
  const std::vector<const Record*>& records = *pass.records;
  const uint64_t first = pass.firstSeq;
  const uint64_t count = records.size();
  const WallTime now = pass.now;

  auto& table = store_->ingressRuns;
  const std::string key = agentScopedKey(agent, run);
  auto found = table.find(key);
  chatIngressRunState* cursor = found == table.end() ? nullptr : &found->second;

  if (agent.empty() || run.empty() || conv.empty()) {
    return rejectedChatIngressAck(run, conv, cursor, "invalid_identity",
                                  "agent_id, run_id and conversation_id are required");
  }
  if (!PeerIDWithinBound(run) || !PeerIDWithinBound(conv)) {
    return rejectedChatIngressAck(run, conv, cursor, "invalid_identity", kPeerIDTooLong);
  }
  if (first == 0 || count == 0) {
    return rejectedChatIngressAck(run, conv, cursor, "invalid_batch",
                                  "first_seq and records are required");
  }
  if (count > kMaxChatIngressBatchRecords) {
    return rejectedChatIngressAck(
        run, conv, cursor, "invalid_batch",
        "chat ingress batch carries more than " + U(kMaxChatIngressBatchRecords) + " records");
  }
  if (kMaxU64 - first < count - 1) {
    return rejectedChatIngressAck(run, conv, cursor, "sequence_overflow",
                                  "chat ingress sequence overflows uint64");
  }
  const uint64_t last = first + (count - 1);
  // Has to be read before the cursor is made below, since a gap is handled differently for a run
  // that was unknown until this batch.
  const bool existed = cursor != nullptr;
  // A run stays with the conversation its cursor was made with. Accepting another one would spread
  // one sequence over two streams.
  if (cursor && cursor->conversationID != conv) {
    return rejectedChatIngressAck(run, conv, cursor, "conversation_mismatch",
                                  "run is already bound to another conversation");
  }
  // Making the cursor may evict the agent's least recently updated one, so it waits until the
  // batch has passed the checks above.
  if (!cursor) {
    cursor = store_->createIngressCursorLocked(agent, key, conv, now);
    store_->startReaper();
  }
  pass.cursor = cursor;
  // Counts as a sign of life even if the batch is refused further down; eviction picks the cursor
  // with the oldest updatedAt.
  cursor->updatedAt = now;

  // Committing the uint64 maximum would make expected_next wrap to 0.
  if (last == kMaxU64) {
    return rejectedChatIngressAck(run, conv, cursor, "sequence_overflow",
                                  "chat ingress sequence leaves no representable expected_next");
  }
  // The whole batch was committed before, as when an answer was lost and the agent sent it again.
  // With 9 committed, a batch 5 to 8 gets CONTINUE with expected_next 10 and stores nothing. This
  // comes before the terminal check below, so a repeated terminal is not taken for a record after
  // the end.
  if (last <= cursor->committedThrough) {
    if (auto err = validateDuplicateTerminal(*cursor, first, records))
      return rejectedChatIngressAck(run, conv, cursor, err->code, err->message);
    return MakeAck(run, conv, cursor, Ack::CONTINUE);
  }
  if (cursor->terminalCommitted) {
    return rejectedChatIngressAck(run, conv, cursor, "terminal_already_committed",
                                  "run terminal is already committed");
  }

  const uint64_t expected = cursor->committedThrough + 1;
  // A batch that overlaps the committed range is taken from the first new number on. With 9
  // committed and a batch 8 to 12, records 8 and 9 are skipped and the commits start at 10.
  uint64_t start = std::max(expected, first);
  if (expected < first) {
    // The gateway knows nothing of this run, so expected is 1 and the batch starts later. A
    // checkpoint is asked for at once, without the replay that a known run is offered first.
    if (!existed) {
      noteChatIngressGap(agent, run, conv, cursor, expected, "missing_cursor");
      requestChatIngressCheckpoint(agent, run, conv, cursor, expected, "missing_cursor");
      return MakeAck(run, conv, cursor, Ack::SEND_CHECKPOINT, kCheckpointRequired,
                     kCheckpointRequiredMessage);
    }
    const Record* head = records.front();
    if (!cursor->checkpointRequested || !IsProjectionRecord(head)) {
      return recoverChatIngressGap(agent, run, conv, cursor, expected, "producer_sequence_gap");
    }
    const uint64_t covers = head->payload_case() == Record::kCheckpoint
                                ? head->checkpoint().covers_through_seq()
                                : head->terminal().covers_through_seq();
    // With 4 committed and a batch starting at 9, the projection must cover at least 8, or numbers
    // would be lost unnoticed. The commit later demands exactly 8. first is greater than expected,
    // thus at least 2, so first - 1 does not wrap.
    if (covers < first - 1) {
      return rejectedChatIngressAck(
          run, conv, cursor, "checkpoint_does_not_cover_gap",
          "checkpoint does not cover the missing producer sequence range");
    }
    start = first;  // the gap is bridged by the checkpoint
  }

  // Records commit one by one, and there is no rollback: if one fails, those before it stay and
  // the refusal names the new position. The loop ends because last is below the uint64 maximum, so
  // ++seq cannot wrap back to a smaller number.
  for (uint64_t seq = start; seq <= last; ++seq) {
    const size_t idx = static_cast<size_t>(seq - first);
    const Record* record = records[idx];
    std::optional<ProjectionResult>& decoded = (*pass.decoded)[idx];
    if (IsProjectionRecord(record) && !decoded) return std::nullopt;  // decode first
    std::optional<chatIngressRecordError> failed =
        commitChatIngressRecordLocked(pass, seq, record, decoded ? &*decoded : nullptr);
    if (decoded) decoded->text = std::string();  // what the commit did not keep goes now
    if (failed) {
      return rejectedChatIngressAck(run, conv, cursor,
                                    failed->code.empty() ? "invalid_record" : failed->code,
                                    failed->message);
    }
    // A commit closes any gap, so the marks of the recovery are cleared with it. The next gap
    // begins again with a replay request, and a projection may no longer jump ahead unasked.
    cursor->committedThrough = seq;
    cursor->updatedAt = now;
    cursor->checkpointRequested = false;
    cursor->gapObservedAt = 0;
    cursor->replayRequestedAt = 0;
    if (IsProjectionRecord(record)) {
      const bool terminal = record->payload_case() == Record::kTerminal;
      // Both wrappers are made so that p can refer to one of them beyond the choice; the one that
      // does not match the record holds null and must not be read.
      ProjectionOf<v2::ChatIngressCheckpoint> cp(terminal ? nullptr : &record->checkpoint());
      ProjectionOf<v2::ChatIngressTerminal> tp(terminal ? &record->terminal() : nullptr);
      const chatIngressProjection& p = terminal ? static_cast<const chatIngressProjection&>(tp)
                                                : static_cast<const chatIngressProjection&>(cp);
      const std::string hash = normalizedProjectionHash(&p);
      // validateProjectionRevision holds the next checkpoint or terminal against this pair. It is
      // set here, after the commit, so a refused projection leaves the old pair in force.
      cursor->latestCheckpointRevision = p.GetRevision();
      cursor->latestCheckpointHash = hash;
      if (terminal) {
        // Kept so that validateDuplicateTerminal can tell a repeated terminal from a different one
        // under the same number.
        cursor->terminalSeq = seq;
        cursor->terminalHash = hash;
        cursor->terminalCommitted = true;
        observability::Usage().chat_ingress_terminals_committed_total.fetch_add(1);
        observability::Info("chat_ingress_terminal_committed",
                            {{"agent_id", agent},
                             {"run_id", run},
                             {"conversation_id", conv},
                             {"seq", seq},
                             {"hash", hash},
                             {"size", p.GetUncompressedBytes()},
                             {"reason", "terminal_" + internal::Trim(record->terminal().state())}});
      } else {
        observability::Usage().chat_ingress_checkpoints_committed_total.fetch_add(1);
        observability::Info("chat_ingress_checkpoint_committed",
                            {{"agent_id", agent},
                             {"run_id", run},
                             {"conversation_id", conv},
                             {"seq", seq},
                             {"hash", hash},
                             {"size", p.GetUncompressedBytes()},
                             {"reason", "checkpoint_committed"}});
      }
    }
  }
  return MakeAck(run, conv, cursor, Ack::CONTINUE);
}

// Looks at one record, the one at the committed terminal's number, and only if the batch reaches
// it. With the terminal at 12 and a batch of 3 records from 10, that is index 2. The order of the
// tests matters: terminalSeq - firstSeq is worked out only once terminalSeq is known not to be
// smaller. Other repeated records are not compared.
std::optional<chatIngressRecordError> chatIngress::validateDuplicateTerminal(
    const chatIngressRunState& cursor, uint64_t firstSeq,
    const std::vector<const Record*>& records) {
  if (!cursor.terminalCommitted || cursor.terminalSeq < firstSeq ||
      cursor.terminalSeq - firstSeq >= records.size())
    return std::nullopt;
  const Record* r = records[static_cast<size_t>(cursor.terminalSeq - firstSeq)];
  if (r && r->payload_case() == Record::kTerminal &&
      normalizeIngressHash(r->terminal().sha256()) == cursor.terminalHash)
    return std::nullopt;
  return Fail("conflicting_terminal", "producer sequence " + U(cursor.terminalSeq) +
                                          " conflicts with the committed terminal");
}

// Revisions may not go back, and one revision stands for one content. After revision 3 with hash
// A, revision 2 is stale, 3 with hash B conflicts, and both 3 with hash A and 4 with any hash
// pass. A terminal may therefore repeat the last checkpoint's revision if the content is the same.
std::optional<chatIngressRecordError> chatIngress::validateProjectionRevision(
    const chatIngressRunState* cursor, const chatIngressProjection& record, std::string_view kind) {
  if (!cursor) return std::nullopt;
  const uint64_t rev = record.GetRevision();
  if (rev < cursor->latestCheckpointRevision) {
    return Fail("stale_checkpoint", std::string(kind) + " revision " + U(rev) +
                                        " is older than committed revision " +
                                        U(cursor->latestCheckpointRevision));
  }
  if (rev == cursor->latestCheckpointRevision && !cursor->latestCheckpointHash.empty() &&
      cursor->latestCheckpointHash != normalizedProjectionHash(&record)) {
    return Fail("conflicting_checkpoint_revision",
                std::string(kind) + " revision " + U(rev) +
                    " conflicts with the committed projection hash");
  }
  return std::nullopt;
}

// Commits one record into its stream and returns nothing on success. It does not move the cursor:
// the caller does that after success, so a refused number stays open and can be sent again.
std::optional<chatIngressRecordError> chatIngress::commitChatIngressRecordLocked(
    batchPass& pass, uint64_t seq, const Record* record, ProjectionResult* decoded) {
  if (!record || record->payload_case() == Record::PAYLOAD_NOT_SET)
    return Fail("invalid_record", "chat ingress record payload is required");
  const auto kind = record->payload_case();
  if (kind != Record::kDelta && kind != Record::kCheckpoint && kind != Record::kTerminal &&
      kind != Record::kHeartbeat)
    return Fail("invalid_record", "unsupported chat ingress record payload");

  conversationStreamStore& s = *store_;
  const WallTime now = pass.now;
  // The store may place the run in another conversation than the batch names; the batch's name is
  // the fallback when it gives none. A delta encoded before the lock must therefore be compared
  // with the stream's id before it is used.
  const std::string conv = s.resolveConversationLocked(pass.agent, pass.run, pass.conv, now);
  conversationStream* st = s.streamLocked(pass.agent, conv.empty() ? pass.conv : conv, now);
  if (!st) return Fail("invalid_record", "chat ingress record payload is required");
  st->agentID = pass.agent;
  const std::string& run = pass.run;

  switch (kind) {
    case Record::kHeartbeat:
      // A heartbeat adds no event, but it takes a sequence number like any other record, as the
      // caller moves the cursor past it.
      st->lastEventAt = now;
      st->updatedAt = now;
      if (st->activity && st->activity->RunID == run) st->activity->UpdatedAt = now;
      return std::nullopt;
    case Record::kDelta: {
      std::optional<parsedDelta> parsed;
      const uint64_t idx = seq - pass.firstSeq;
      if (pass.parsedDeltas && idx < pass.parsedDeltas->size()) {
        std::optional<parsedDelta>& slot = (*pass.parsedDeltas)[static_cast<size_t>(idx)];
        parsed = std::move(slot);
        // Moving from an optional leaves it holding a moved-from value, so the reset is what marks
        // the slot as taken.
        slot.reset();
      }
      return appendChatIngressDeltaLocked(*st, run, &record->delta(), now,
                                          parsed ? &*parsed : nullptr);
    }
    case Record::kCheckpoint: {
      ProjectionOf<v2::ChatIngressCheckpoint> p(&record->checkpoint());
      if (!decoded) return Fail("invalid_checkpoint", "checkpoint projection is required");
      // A decode error is reported here and not when it happened, so the records before it are
      // committed first and the refusal carries the right number.
      if (decoded->err) return *decoded->err;
      if (auto err = validateProjectionRevision(pass.cursor, p, "checkpoint")) return err;
      // Checked before the projection is stored, because the snapshot keeps the revision as an
      // int64_t.
      if (p.GetRevision() > kMaxI64)
        return Fail("invalid_checkpoint_revision", "checkpoint revision exceeds int64");
      // The snapshot stands for everything before its own number: a checkpoint at 9 must cover
      // through 8, and one at 1 through 0. Numbers start at 1, so seq - 1 does not wrap.
      if (p.GetCoversThroughSeq() != seq - 1) {
        return Fail("invalid_checkpoint_coverage", "checkpoint at sequence " + U(seq) +
                                                       " must cover exactly through " + U(seq - 1) +
                                                       ", got " + U(p.GetCoversThroughSeq()));
      }
      appendChatIngressProjectionLocked(*st, run, p, std::move(decoded->text), now);
      return std::nullopt;
    }
    case Record::kTerminal: {
      const v2::ChatIngressTerminal& t = record->terminal();
      // The cursor has no terminal committed at this point, or the batch would have been refused
      // earlier. This catches a run that the stream itself holds as finished, and refuses it
      // unless resurrectRunLocked opens it again.
      if (st->runFinishedRecently(run) && !s.resurrectRunLocked(*st, run))
        return Fail("terminal_already_committed", "run terminal is already committed");
      const std::string state = internal::Trim(t.state());
      if (state != "completed" && state != "failed" && state != "cancelled")
        return Fail("invalid_terminal_state",
                    "unsupported terminal state " + rt::QuoteControls(state));
      ProjectionOf<v2::ChatIngressTerminal> p(&t);
      if (!decoded) return Fail("invalid_checkpoint", "checkpoint projection is required");
      if (decoded->err) return *decoded->err;
      if (auto err = validateProjectionRevision(pass.cursor, p, "terminal")) return err;
      if (p.GetRevision() > kMaxI64)
        return Fail("invalid_checkpoint_revision", "terminal revision exceeds int64");
      if (p.GetCoversThroughSeq() != seq - 1) {
        return Fail("invalid_checkpoint_coverage", "terminal at sequence " + U(seq) +
                                                       " must cover exactly through " + U(seq - 1) +
                                                       ", got " + U(p.GetCoversThroughSeq()));
      }
      // The final content goes in before the run is finished, because appending it calls
      // runStartedLocked for the same run. All checks of the terminal stand above this line:
      // nothing below it can refuse the record.
      appendChatIngressProjectionLocked(*st, run, p, std::move(decoded->text), now);
      s.runFinishedLocked(*st, run, state, internal::Trim(t.error_code()), nullptr,
                          internal::Trim(t.error_message()), now);
      return std::nullopt;
    }
    default:
      return Fail("invalid_record", "unsupported chat ingress record payload");
  }
}

// Takes the delta in one of three forms: already encoded, parsed but not encoded, or, without
// `parsed`, as raw text that is parsed here. Returning nothing also covers deltas that are
// accepted but store no event, such as a heartbeat or a user message already present.
std::optional<chatIngressRecordError> chatIngress::appendChatIngressDeltaLocked(
    conversationStream& st, const std::string& run, const v2::ChatIngressDelta* delta, WallTime now,
    parsedDelta* parsed) {
  if (!delta) return Fail("invalid_delta", "chat ingress delta is required");
  const bool encoded = parsed && parsed->encoded;
  json obj;
  if (!encoded)
    obj = parsed ? std::move(parsed->object) : ParseDelta(internal::TrimView(delta->event_json()));
  if (!encoded && !obj.is_object())
    return Fail("invalid_delta_json", "delta event_json must be a JSON object");
  const std::string type = encoded ? parsed->type : internal::Trim(StringMember(obj, "type"));
  if (type.empty()) return Fail("invalid_delta_type", "delta event type is required");
  // Handled before the run is started, so a heartbeat refreshes the times without opening a run or
  // adding an event.
  if (type == "run_heartbeat") {
    st.lastEventAt = now;
    st.updatedAt = now;
    if (st.activity && st.activity->RunID == run) st.activity->UpdatedAt = now;
    return std::nullopt;
  }
  if (IsReservedDeltaType(type)) {
    return Fail("reserved_delta_type",
                "delta event type " + rt::QuoteControls(type) + " must use a lifecycle record");
  }
  conversationStreamStore& s = *store_;
  if (st.runFinishedRecently(run) && !s.resurrectRunLocked(st, run))
    return Fail("terminal_already_committed", "run terminal is already committed");
  // The call returns no verdict, so the activity is looked at afterwards: if it is absent or
  // belongs to another run, the delta must not be added under this run's name.
  s.runStartedLocked(st, run, "", now);
  if (!st.activity || st.activity->RunID != run)
    return Fail("run_not_active", "run could not become active");
  // The encoded text has its conversation id built in, so it fits only a stream with that same id.
  if (encoded && parsed->conv == st.conversationID) {
    s.appendEncodedEventLocked(st, run, type, *parsed->encoded, now);
    return std::nullopt;
  }
  // Encoded with another conversation id than the stream's: the text is
  // worked out again here.
  if (encoded) obj = ParseDelta(internal::TrimView(delta->event_json()));
  StripDelta(obj, type, *delta);
  // The record still counts as committed when the message is left out; refusing it would make the
  // agent send it again.
  if (type == "user_message" && !prepareReliableUserMessageLocked(st, run, obj, now))
    return std::nullopt;
  s.appendEventLocked(st, run, type, std::move(obj), now);
  return std::nullopt;
}

// Decides whether a user message from the agent is to be appended, since the store may already
// hold a seeded copy. Without a seeded copy it is appended. With one, only the first message that
// carries an id passes, so that the identity gets through once; later ones and those without an id
// are dropped. It may also add a rebase event first.
bool chatIngress::prepareReliableUserMessageLocked(conversationStream& st, const std::string& run,
                                                   const json& payload, WallTime now) {
  conversationStreamStore& s = *store_;
  chatRunRecord& rec = s.runRecordLocked(st.agentID, run, st.conversationID);
  if (auto base = payload.find("base_message_ref");
      base != payload.end() && base->is_object() && !rec.rebaseSeeded) {
    // A base reference counts only if it names a message by id or by content hash. One without
    // either leaves rebaseSeeded unset, so a later, complete reference can still be used.
    const bool named = !internal::TrimView(StringMember(*base, "message_id")).empty() ||
                       !internal::TrimView(StringMember(*base, "content_hash")).empty();
    if (named) {
      // Set once per run record, so a repeated or second user message does not add another rebase
      // event.
      rec.rebaseSeeded = true;
      std::vector<json> seeds;
      seeds.push_back(
          json{{"type", "rebased"}, {"base_message_ref", *base}, {"reason", "edit_resend"}});
      const std::string client = rec.clientRequestID;
      s.appendSeededPayloadsLocked(st, run, client, std::move(seeds), now);
    }
  }
  // Looked up again because appendSeededPayloadsLocked has worked on the store in between; rec is
  // not used beyond that call.
  chatRunRecord* r = s.findRunRecordLocked(st.agentID, run);
  if (!r) return true;
  if (!r->userMessageSeeded) return true;
  std::string id = StringMember(payload, "message_id");
  // The id may stand at the top level or inside message_ref; the nested one is read only if the
  // first is empty.
  if (id.empty()) {
    if (auto ref = payload.find("message_ref"); ref != payload.end() && ref->is_object())
      id = StringMember(*ref, "message_id");
  }
  if (internal::TrimView(id).empty() || r->userMessageIdentityForwarded) return false;
  r->userMessageIdentityForwarded = true;
  return true;
}

// Stores a projection twice: as an event in the stream, for subscribers who follow it, and as the
// latest snapshot. The caller has checked revision, coverage and decode result, so nothing is
// refused here.
void chatIngress::appendChatIngressProjectionLocked(conversationStream& st, const std::string& run,
                                                    const chatIngressProjection& record,
                                                    std::string text, WallTime now) {
  conversationStreamStore& s = *store_;
  s.runStartedLocked(st, run, "", now);
  // Content over the bound still gets its event, but with an empty entry list, content_complete
  // false, history_required true and no hash, which tells the reader to fetch the history instead.
  // Decided before the text is moved away below.
  const bool tooLong = text.size() > kMaxSnapshotEntriesBytes;
  json p = json::object();
  p["revision"] = record.GetRevision();
  p["entries_json"] = tooLong ? std::string("[]") : text;
  p["content_complete"] = tooLong ? false : record.GetContentComplete();
  p["history_required"] = tooLong ? true : record.GetHistoryRequired();
  p["sha256"] = tooLong ? std::string() : normalizedProjectionHash(&record);
  // Foretells the number the snapshot event will get. Nothing may be appended to the stream
  // between this line and appendEventLocked, and runStartedLocked has to come before it.
  st.latestContentSnapshotSeq = st.lastSeq + 1;
  ConversationEventPtr ev = s.appendEventLocked(st, run, "run_content_snapshot", std::move(p), now);
  // The previous snapshot and the marks that a new one is needed stay as they are, since no usable
  // content arrived.
  if (tooLong) return;
  RunSnapshot snap;
  snap.RunID = run;
  snap.Revision = static_cast<int64_t>(record.GetRevision());
  snap.EntriesJSON = std::move(text);
  // Ties the snapshot to its own event: the content stands for the stream up to and including this
  // number, and later events build on it.
  snap.AsOfSeq = ev->Seq;
  snap.UpdatedAt = now;
  st.latestSnapshot = std::move(snap);
  ++st.snapshotGeneration;
  s.chargeLocked(st);
  st.snapshotDirty = false;
  st.runNeedsSnapshot = false;
}

// ---- Cursors ----------------------------------------------------------------------------------

chatIngressRunState* conversationStreamStore::createIngressCursorLocked(std::string_view agent,
                                                                        const std::string& key,
                                                                        std::string conversation,
                                                                        WallTime now) {
  // Runs with mu held, for a key that has no entry yet. The agent's keys lie next to each other in
  // the ordered map, so the scan from the prefix both counts them and finds the one updated
  // longest ago. The returned pointer is good until its entry is erased, so callers use it under
  // the same lock.
  const std::string prefix = agentScopedKey(agent, "");
  size_t held = 0;
  auto oldest = ingressRuns.end();
  for (auto it = ingressRuns.lower_bound(prefix);
       it != ingressRuns.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    ++held;
    if (oldest == ingressRuns.end() || it->second.updatedAt < oldest->second.updatedAt) oldest = it;
  }
  // A limit of 0 acts as 1, so a run can always get a cursor. With a limit of 3 and 3 held, the
  // oldest goes and the count is 3 again after the insert. If the evicted run sends on from a
  // number above 1, it is treated as unknown and asked for a checkpoint.
  if (held >= std::max<size_t>(limits().maxIngressCursorsPerAgent, 1) &&
      oldest != ingressRuns.end()) {
    static std::atomic<int64_t> evicted{0};  // the log line is thinned
    const int64_t n = evicted.fetch_add(1) + 1;
    // Logs the 1st, 100th, 200th eviction and so on, counted over all agents.
    if (n == 1 || n % 100 == 0) {
      observability::Warn("chat_ingress_cursor_evicted",
                          {{"agent_id", agent},
                           {"run_id", oldest->first.substr(prefix.size())},
                           {"reason", "cursor_limit"},
                           {"evicted", n}});
    }
    ingressRuns.erase(oldest);
  }
  chatIngressRunState fresh;
  fresh.conversationID = std::move(conversation);
  fresh.updatedAt = now;
  return &ingressRuns.insert_or_assign(key, std::move(fresh)).first->second;
}

// Takes mu itself, so the caller must not hold it. Both maps are ordered by keys that begin with
// the agent's prefix, so each loop erases one unbroken range and stops at the first foreign key.
void conversationStreamStore::forgetAgentIngress(std::string_view agent) {
  const std::string prefix = agentScopedKey(agent, "");
  auto inPrefix = [&](const std::string& k) { return k.compare(0, prefix.size(), prefix) == 0; };
  std::lock_guard<std::mutex> lock(mu);
  auto it = ingressRuns.lower_bound(prefix);
  while (it != ingressRuns.end() && inPrefix(it->first)) it = ingressRuns.erase(it);
  auto f = ingressFragments.lower_bound(prefix);
  while (f != ingressFragments.end() && inPrefix(f->first)) f = ingressFragments.erase(f);
}

// ---- Fragments --------------------------------------------------------------------------------

AckRef chatIngress::rejectedChatIngressFragmentAck(std::string_view agentID,
                                                   const v2::ChatIngressFragment* fragment,
                                                   const chatIngressRunState* cursor,
                                                   std::string_view code,
                                                   std::string_view message) {
  const std::string agent = internal::Trim(agentID);
  const std::string run = fragment ? internal::Trim(fragment->run_id()) : std::string();
  const std::string conv = fragment ? internal::Trim(fragment->conversation_id()) : std::string();
  // Refusals are all counted, but logged at the 1st, 100th, 200th and so on, so a peer sending bad
  // fragments in a loop does not flood the log.
  const int64_t n = observability::Usage().chat_ingress_fragment_rejects_total.fetch_add(1) + 1;
  if (n == 1 || n % 100 == 0) {
    observability::Warn(
        "chat_ingress_fragment_rejected",
        {{"agent_id", agent},
         {"run_id", run},
         {"conversation_id", conv},
         {"seq", fragment ? fragment->source_seq() : uint64_t{0}},
         {"hash", fragment ? safeChatIngressHash(fragment->sha256()) : std::string()},
         {"size", fragment ? fragment->encoded_record_bytes() : uint64_t{0}},
         {"reason", code}});
  }
  return rejectedChatIngressAck(run, conv, cursor, code, message);
}

namespace {

// What the locked part of a fragment call decided.
struct FragmentStep {
  AckRef answer;                       // a CONTINUE or gap answer
  std::string refuseCode, refuseText;  // a refusal (answered after the lock)
  // The cursor itself may be gone once the lock is released, so a refusal made after that works
  // from this copy.
  std::optional<chatIngressRunState> cursorCopy;
  std::vector<std::string> chunks;  // the complete record's chunks, in order
  bool complete = false;
};

// An empty code means that the record was joined and parsed; otherwise the record is not to be
// used.
struct JoinedRecord {
  Record record;
  std::string code, message;  // a refusal
};

}  // namespace

// Works in three stages: the fragment is checked and stored under the lock, a complete record is
// joined and parsed on the pool, and the result goes through ingestChatIngressRecords as a batch
// of one. A null answer means there is nothing to send, either because fragments are still missing
// or because the session ended.
boost::asio::awaitable<AckRef> chatIngress::ingestChatIngressFragment(
    std::string agentID, Ref<v2::ChatIngressFragment> fragment, rt::ContextPtr done) {
  if (!fragment) {
    co_return rejectedChatIngressFragmentAck(agentID, nullptr, nullptr, "invalid_fragment",
                                             "chat ingress fragment is required");
  }
  const v2::ChatIngressFragment& f = *fragment;
  const std::string agent = internal::Trim(agentID);
  const std::string run = internal::Trim(f.run_id());
  const std::string conv = internal::Trim(f.conversation_id());
  const std::string hash = normalizeIngressHash(f.sha256());
  const std::string key = chatIngressFragmentKey(agent, run, f.source_seq());
  const ConvStoreLimits& limits = store_->limits();

  FragmentStep step;
  {
    std::lock_guard<std::mutex> lock(store_->mu);
    const WallTime now = store_->now();
    auto& assemblies = store_->ingressFragments;
    // Sweeps out expired assemblies of all agents before the lookup, so a late fragment starts a
    // new assembly instead of joining an old one, and expired records no longer count against the
    // limits.
    std::erase_if(assemblies, [&](const auto& kv) { return kv.second.expiresAt < now; });

    auto found = store_->ingressRuns.find(agentScopedKey(agent, run));
    chatIngressRunState* cursor = found == store_->ingressRuns.end() ? nullptr : &found->second;
    // Only notes the refusal; the answer is made after the lock, so that the logging does not hold
    // up other agents.
    auto refuse = [&](std::string code, std::string text) {
      step.refuseCode = std::move(code);
      step.refuseText = std::move(text);
      if (cursor) step.cursorCopy = *cursor;
    };
    const std::string& chunk = f.encoded_record_chunk();

    // Called on the spot, so that a return inside it ends the checks but not the coroutine.
    [&] {
      if (agent.empty() || run.empty() || conv.empty() || f.source_seq() == 0)
        return refuse("invalid_fragment",
                      "agent_id, run_id, conversation_id and source_seq are required");
      if (!PeerIDWithinBound(run) || !PeerIDWithinBound(conv))
        return refuse("invalid_fragment", std::string(kPeerIDTooLong));
      if (cursor && cursor->conversationID != conv)
        return refuse("conversation_mismatch", "run is already bound to another conversation");
      if (cursor) cursor->updatedAt = now;
      if (f.fragment_count() == 0 || f.fragment_count() > kMaxFragmentCount ||
          f.fragment_index() >= f.fragment_count())
        return refuse("invalid_fragment_index", "fragment index or count is invalid");
      // An empty chunk must be refused: an empty place in the assembly means that the index has
      // not arrived, so an empty fragment could not be told from a missing one.
      if (chunk.empty() || chunk.size() > kMaxFragmentChunkBytes)
        return refuse("fragment_chunk_too_large",
                      "fragment chunk must be between 1 byte and 64 KiB");
      if (f.encoded_record_bytes() == 0 || f.encoded_record_bytes() > kMaxEncodedRecordBytes)
        return refuse("fragment_record_too_large",
                      "encoded record exceeds the bounded projection framing limit");
      if (hash.size() != 64)
        return refuse("invalid_fragment_sha256",
                      "fragment sha256 must be a 64-character hex digest");
      if (!IsHexText(hash))
        return refuse("invalid_fragment_sha256", "fragment sha256 is not valid hexadecimal");

      if (cursor) {
        const uint64_t expected = cursor->committedThrough + 1;
        // The record was committed before, so its fragments are answered at once and take up no
        // assembly.
        if (f.source_seq() < expected) {
          step.answer = MakeAck(run, conv, cursor, Ack::CONTINUE);
          return;
        }
        // Once a checkpoint was asked for, a fragment from beyond the gap is let in, since it may
        // be part of that very checkpoint. What kind of record it is shows only after parsing, so
        // the final decision is left to ingestRecordsLocked.
        if (f.source_seq() > expected && !cursor->checkpointRequested) {
          step.answer =
              recoverChatIngressGap(agent, run, conv, cursor, expected, "fragment_sequence_gap");
          return;
        }
      }

      auto it = assemblies.find(key);
      if (it == assemblies.end()) {
        // One agent may hold only so many records open at once.
        const std::string prefix = agentScopedKey(agent, "");
        size_t open = 0;
        // Adds up the declared sizes, not the bytes received so far. An agent therefore cannot
        // open many large records with a small first fragment each and exceed the limit as they
        // fill.
        uint64_t declared = 0;
        for (auto a = assemblies.lower_bound(prefix);
             a != assemblies.end() && a->first.compare(0, prefix.size(), prefix) == 0; ++a) {
          ++open;
          declared += a->second.encodedRecordBytes;
        }
        if (open >= limits.maxFragmentAssembliesPerAgent)
          return refuse("fragment_assembly_limit",
                        "too many fragment assemblies are open for this agent");
        if (declared + f.encoded_record_bytes() > limits.maxFragmentBytesPerAgent)
          return refuse("fragment_assembly_limit",
                        "open fragment assemblies exceed the per-agent byte limit");
        chatIngressFragmentAssembly fresh;
        fresh.conversationID = conv;
        fresh.fragmentCount = f.fragment_count();
        fresh.encodedRecordBytes = f.encoded_record_bytes();
        fresh.sha256 = hash;
        fresh.chunks.resize(f.fragment_count());
        fresh.expiresAt =
            now + std::chrono::duration_cast<WallTime::duration>(limits.fragmentAssemblyExpiry);
        it = assemblies.emplace(key, std::move(fresh)).first;
        store_->startReaper();
      }
      chatIngressFragmentAssembly& a = it->second;
      // All fragments of a record must agree on these values. A mismatch drops the whole assembly,
      // so the sender has to begin again with all its fragments.
      if (a.conversationID != conv || a.fragmentCount != f.fragment_count() ||
          a.encodedRecordBytes != f.encoded_record_bytes() || a.sha256 != hash) {
        assemblies.erase(it);
        return refuse("fragment_metadata_mismatch", "fragment metadata changed during assembly");
      }
      std::string& slot = a.chunks[f.fragment_index()];
      // The same fragment sent twice with equal bytes is accepted but not counted again; counting
      // it would make the record look complete while an index is still missing.
      if (!slot.empty()) {
        if (slot != chunk) {
          assemblies.erase(it);
          return refuse("fragment_conflict", "duplicate fragment index contains different bytes");
        }
      } else {
        slot = chunk;
        a.received++;
        a.receivedBytes += chunk.size();
        if (a.receivedBytes > a.encodedRecordBytes) {
          assemblies.erase(it);
          return refuse("fragment_size_mismatch",
                        "assembled fragment bytes exceed encoded_record_bytes");
        }
      }
      // More fragments are needed: nothing is set in `step`, so the call ends with a null answer.
      if (a.received < a.fragmentCount) return;
      // The chunks are moved out before the erase, which destroys the assembly that `a` refers to.
      step.chunks = std::move(a.chunks);
      step.complete = true;
      assemblies.erase(it);
      if (cursor) step.cursorCopy = *cursor;
    }();
  }

  if (!step.refuseCode.empty()) {
    co_return rejectedChatIngressFragmentAck(
        agent, &f, step.cursorCopy ? &*step.cursorCopy : nullptr, step.refuseCode, step.refuseText);
  }
  if (step.answer) co_return step.answer;
  if (!step.complete) co_return nullptr;

  // Join, hash and parse the whole record on the ingress pool.
  auto join = [chunks = std::move(step.chunks), declared = f.encoded_record_bytes(),
               hash]() mutable {
    // The job owns its chunks and copies of the declared size and hash, so it needs neither the
    // lock nor the store.
    auto out = std::make_shared<JoinedRecord>();
    size_t total = 0;
    for (const auto& c : chunks) total += c.size();
    std::string joined;
    joined.reserve(total);
    for (auto& c : chunks) {
      joined.append(c);
      // Swapping with an empty string gives the memory back, which clear() need not do, so the
      // record is not held twice in full until the end.
      std::string().swap(c);
    }
    // Too many bytes were refused during assembly, so this finds too few: 65536 + 30000 bytes make
    // 95536, which fails for a declared 100000. The cheap size check comes before the hash, and
    // parsing happens only on bytes that match the hash.
    if (joined.size() != declared) {
      out->code = "fragment_size_mismatch";
      out->message = "assembled record is " + U(joined.size()) + " bytes, expected " + U(declared);
    } else if (Sha256Hex(joined) != hash) {
      out->code = "fragment_hash_mismatch";
      out->message = "assembled record sha256 does not match";
    } else if (!out->record.ParseFromString(joined)) {
      out->code = "invalid_fragment_record";
      out->message =
          "assembled record is not valid protobuf: cannot parse invalid wire-format data";
    }
    return out;
  };
  std::optional<std::shared_ptr<JoinedRecord>> ran =
      co_await onIngressPool(agent, done, std::move(join));
  if (!ran) co_return nullptr;  // the session ended
  std::shared_ptr<JoinedRecord> joined = std::move(*ran);
  if (!joined->code.empty()) {
    co_return rejectedChatIngressFragmentAck(
        agent, &f, step.cursorCopy ? &*step.cursorCopy : nullptr, joined->code, joined->message);
  }
  // The pointer refers into `joined`, which this coroutine keeps until the awaited call is done.
  std::vector<const Record*> one{&joined->record};
  // All sequence checks are made again there, because the cursor may have moved or vanished while
  // the record was being joined.
  co_return co_await ingestChatIngressRecords(agent, run, conv, f.source_seq(), std::move(one),
                                              std::move(done));
}

// ---- Resume ------------------------------------------------------------------------------------

std::vector<AckRef> chatIngress::resumeNow(std::string_view agentID,
                                           const v2::ChatIngressResume* resume) {
  // Answers each run in the order listed, under one hold of the lock. A run that is refused does
  // not stop those after it.
  std::vector<AckRef> out;
  if (!resume) return out;
  const std::string agent = internal::Trim(agentID);
  std::lock_guard<std::mutex> lock(store_->mu);
  const WallTime now = store_->now();
  const size_t runs = static_cast<size_t>(resume->runs_size());
  for (size_t i = 0; i < std::min(runs, kMaxChatIngressResumeRuns); ++i) {
    const v2::ChatIngressRunResume& e = resume->runs(static_cast<int>(i));
    const std::string run = internal::Trim(e.run_id());
    const std::string conv = internal::Trim(e.conversation_id());
    const std::string key = agentScopedKey(agent, run);
    auto found = store_->ingressRuns.find(key);
    chatIngressRunState* cursor = found == store_->ingressRuns.end() ? nullptr : &found->second;
    if (agent.empty() || run.empty() || conv.empty() || e.next_seq() == 0) {
      out.push_back(rejectedChatIngressAck(run, conv, cursor, "invalid_resume",
                                           "run_id, conversation_id and next_seq are required"));
      continue;
    }
    if (!PeerIDWithinBound(run) || !PeerIDWithinBound(conv)) {
      out.push_back(rejectedChatIngressAck(run, conv, cursor, "invalid_resume", kPeerIDTooLong));
      continue;
    }
    // For an unknown run the expected number is 1. Making the cursor with the checkpoint flag set
    // lets the checkpoint that follows start at a higher number and bridge the gap.
    if (!cursor) {
      cursor = store_->createIngressCursorLocked(agent, key, conv, now);
      store_->startReaper();
      requestChatIngressCheckpoint(agent, run, conv, cursor, 1, "missing_cursor");
      out.push_back(MakeAck(run, conv, cursor, Ack::SEND_CHECKPOINT, kCheckpointRequired,
                            kCheckpointRequiredMessage));
      continue;
    }
    if (cursor->conversationID != conv) {
      out.push_back(rejectedChatIngressAck(run, conv, cursor, "conversation_mismatch",
                                           "run is already bound to another conversation"));
      continue;
    }
    cursor->updatedAt = now;
    const uint64_t expected = cursor->committedThrough + 1;
    // Nothing is missing if the agent goes on at or before the expected number: with 9 committed,
    // next_seq 10 fits exactly, and 6 only repeats records that the batch path will skip.
    if (cursor->terminalCommitted || e.next_seq() <= expected) {
      out.push_back(MakeAck(run, conv, cursor, Ack::CONTINUE));
    } else if (e.replay_from_seq() != 0 && e.replay_from_seq() <= expected &&
               expected <= e.replay_through_seq()) {
      // The agent can still send the missing number: with 9 committed, next_seq 15 and a replay
      // range of 8 to 14, expected 10 lies inside. Recording the request means that a further gap
      // at 10 leads to a checkpoint, not to a second replay.
      noteChatIngressReplay(agent, run, conv, cursor, expected, "resume_replay");
      out.push_back(MakeAck(run, conv, cursor, Ack::REPLAY_FROM_EXPECTED, "sequence_gap",
                            "producer sequence gap detected"));
    } else {
      // The missing number is no longer held by the agent, as with expected 10 and a replay range
      // of 12 to 14, or with no range given at all. Only a checkpoint can close such a gap.
      requestChatIngressCheckpoint(agent, run, conv, cursor, expected, "replay_window_miss");
      out.push_back(MakeAck(run, conv, cursor, Ack::SEND_CHECKPOINT, kCheckpointRequired,
                            kCheckpointRequiredMessage));
    }
  }
  if (runs > kMaxChatIngressResumeRuns) {
    // The runs past the bound were not read (the frame decode kept only one
    // of them): one refusal says so, and the agent resumes them again.
    out.push_back(rejectedChatIngressAck(
        "", "", nullptr, "invalid_resume",
        "chat ingress resume carries more than " + U(kMaxChatIngressResumeRuns) + " runs"));
  }
  return out;
}

boost::asio::awaitable<std::vector<AckRef>> chatIngress::ingestChatIngressResume(
    std::string agentID, Ref<v2::ChatIngressResume> resume) {
  co_return resumeNow(agentID, resume.get());
}

}  // namespace bellwick::session
