// The gateway's receiving side of the reliable chat ingress: numbered records
// of a run (deltas, checkpoints, heartbeats, one terminal) arrive in batches,
// fragments or resume notices; each is checked against the run's cursor,
// committed into the conversation stream store and answered with exactly one
// ChatIngressAck (CONTINUE, REPLAY_FROM_EXPECTED, SEND_CHECKPOINT, REJECTED).
//
//   auto ingress = std::make_shared<session::chatIngress>(store);
//   session::AckRef ack = co_await ingress->ingestChatIngressBatch(agent, batchRef);
//   manager->Chat().queueChatIngressAck(s, requestID, ack);
//   // Fragments answer only a refused chunk or the completed record (null otherwise):
//   if (auto ack = co_await ingress->ingestChatIngressFragment(agent, fragmentRef)) queue(ack);
//   for (auto& ack : co_await ingress->ingestChatIngressResume(agent, resumeRef)) queue(ack);
//
// The chat family (chat.h) owns one and hands it what dispatch gives the
// family (Chat::IngestBatch and its siblings). One agent's envelopes arrive
// one at a time on its dispatcher, so one run's batches are handled strictly
// in order.
//
// Locking and blocking: the cursors (`ingressRuns`) and fragment assemblies
// (`ingressFragments`) live in the store under its one lock. A batch holds the
// lock from the cursor look-up until its acknowledgement is built, so cursor,
// appended events and the answer's numbers agree. Projections (up to 64 MiB)
// are decoded and verified before that, on IngressPool, outside the lock: the
// coroutine first looks at the cursor briefly to learn which record the batch
// will commit first (only a batch that holds projections does; a batch of
// deltas goes straight to the locked pass), decodes the first projection from
// there, then takes the lock and applies the batch rules in order using the
// decoded result. The pass stops before the next record whose projection is
// not decoded yet (what it committed stays committed), the lock is dropped,
// that projection is decoded and the pass runs again from the new cursor;
// nothing a record commits depends on the decode happening under the lock.
// Completed fragment sets are joined, hashed and parsed on IngressPool too.
//
// Projections are decoded one at a time, each committed (or refused) before
// the next is decoded, so a batch holds at most one decoded projection. The
// decodes and fragment joins run on a pool of their own (IngressPool, not the
// shared blocking pool that sign-in, revocation and the registry routes use),
// at most one at a time per agent id: a second session of the same agent
// waits for the first one's decode without a thread, and gives up when its
// session ends. A batch whose session ended is not decoded further and is
// answered with nothing.
//
// Fragment assemblies are capped per agent: at most
// ConvStoreLimits::maxFragmentAssembliesPerAgent open at once, and at most
// maxFragmentBytesPerAgent declared bytes between them; a fragment that would
// open one more is refused "fragment_assembly_limit" and the open ones stay.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "rt/chan.h"
#include "rt/context.h"
#include "session/conv_store.h"
#include "session/internal/ingress_state.h"
#include "session/projection.h"

namespace bellwick::session {

// Fragment limits, checked on every fragment.
inline constexpr uint32_t kMaxFragmentCount = 2080;
inline constexpr size_t kMaxFragmentChunkBytes = 64 * 1024;
inline constexpr uint64_t kMaxEncodedRecordBytes = 65ull * 1024 * 1024;
// Records of one batch: a batch with more is refused "invalid_batch" before
// any of them is looked at (the frame decode keeps only one more than this).
inline constexpr size_t kMaxChatIngressBatchRecords = 1024;
// Threads of IngressPool: as many agents decode projections at once.
inline constexpr size_t kIngressDecodeThreads = 4;

// The ingress decodes' own pool (never destroyed, like the blocking pool).
boost::asio::thread_pool& IngressPool();

// Runs of one resume notice: as many answers as the agent's outbound queue
// holds. A notice with more is answered for its first kMaxChatIngressResumeRuns
// runs and refused "invalid_resume" for the rest, in one more answer.
inline constexpr size_t kMaxChatIngressResumeRuns = 512;
// Longest projection text a content snapshot event carries.
inline constexpr size_t kMaxSnapshotEntriesBytes = 4 * 1024 * 1024;

// "agent NUL run NUL source_seq" (ids trimmed, the number in decimal).
std::string chatIngressFragmentKey(std::string_view agentID, std::string_view runID,
                                   uint64_t sourceSeq);
// The normalised hash when it is 64 hexadecimal digits, else empty (logging).
std::string safeChatIngressHash(std::string_view sha256);

class chatIngress : public std::enable_shared_from_this<chatIngress> {
 public:
  explicit chatIngress(std::shared_ptr<conversationStreamStore> store);

  // ---- Entry points (coroutines; they never wait on a socket) --------------
  // `done`: the sending session's end (null: never); once it has ended no
  // further decode starts and the answer is null.
  boost::asio::awaitable<AckRef> ingestChatIngressBatch(std::string agentID,
                                                        Ref<v2::ChatIngressBatch> batch,
                                                        rt::ContextPtr done = nullptr);
  // The core: `records` must stay alive until the call returns.
  boost::asio::awaitable<AckRef> ingestChatIngressRecords(
      std::string agentID, std::string runID, std::string conversationID, uint64_t firstSeq,
      std::vector<const v2::ChatIngressRecord*> records, rt::ContextPtr done = nullptr);
  // Null while the record is still incomplete.
  boost::asio::awaitable<AckRef> ingestChatIngressFragment(std::string agentID,
                                                           Ref<v2::ChatIngressFragment> fragment,
                                                           rt::ContextPtr done = nullptr);
  boost::asio::awaitable<std::vector<AckRef>> ingestChatIngressResume(
      std::string agentID, Ref<v2::ChatIngressResume> resume);

  // The resume notice without the coroutine wrapper (it never blocks).
  std::vector<AckRef> resumeNow(std::string_view agentID, const v2::ChatIngressResume* resume);

  // ---- Building blocks, also used by the fragment and resume paths ---------
  // Caller holds the store's lock for the gap operations.
  AckRef recoverChatIngressGap(std::string_view agentID, std::string_view runID,
                               std::string_view conversationID,
                               internal::chatIngressRunState* cursor, uint64_t expected,
                               std::string_view reason);
  void noteChatIngressGap(std::string_view agentID, std::string_view runID,
                          std::string_view conversationID, internal::chatIngressRunState* cursor,
                          uint64_t expected, std::string_view reason);
  void requestChatIngressCheckpoint(std::string_view agentID, std::string_view runID,
                                    std::string_view conversationID,
                                    internal::chatIngressRunState* cursor, uint64_t expected,
                                    std::string_view reason);
  void noteChatIngressReplay(std::string_view agentID, std::string_view runID,
                             std::string_view conversationID, internal::chatIngressRunState* cursor,
                             uint64_t expected, std::string_view reason);
  static AckRef rejectedChatIngressAck(std::string_view runID, std::string_view conversationID,
                                       const internal::chatIngressRunState* cursor,
                                       std::string_view code, std::string_view message);
  AckRef rejectedChatIngressFragmentAck(std::string_view agentID,
                                        const v2::ChatIngressFragment* fragment,
                                        const internal::chatIngressRunState* cursor,
                                        std::string_view code, std::string_view message);

  conversationStreamStore& store() { return *store_; }

 private:
  struct batchPass;

  // Runs `fn` on IngressPool once no other decode of `agent` is under way;
  // none (fn not run) when `done` ends while it waits.
  template <class F>
  boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> onIngressPool(
      const std::string& agent, const rt::ContextPtr& done, F fn);
  rt::ChanPtr<bool> decodeGate(const std::string& agent);

  // Which record index the batch would start committing at, judged from the
  // cursor as it is now; none when nothing would be committed.
  std::optional<size_t> planCommit(const std::string& agent, const std::string& run,
                                   const std::string& conv, uint64_t firstSeq,
                                   const std::vector<const v2::ChatIngressRecord*>& records);
  // One locked pass over the batch; none when a record needs a projection
  // that `decoded` does not hold yet (the pass stopped before it).
  std::optional<AckRef> ingestRecordsLocked(batchPass& pass);
  std::optional<chatIngressRecordError> commitChatIngressRecordLocked(
      batchPass& pass, uint64_t seq, const v2::ChatIngressRecord* record,
      ProjectionResult* decoded);
  // `parsed`: the delta's event text already worked on before the lock
  // (taken), or null.
  struct parsedDelta;
  static parsedDelta parseDeltaBeforeLock(const v2::ChatIngressDelta& delta, const std::string& run,
                                          const std::string& conv);
  std::optional<chatIngressRecordError> appendChatIngressDeltaLocked(
      conversationStream& st, const std::string& run, const v2::ChatIngressDelta* delta,
      WallTime now, parsedDelta* parsed = nullptr);
  bool prepareReliableUserMessageLocked(conversationStream& st, const std::string& run,
                                        const nlohmann::json& payload, WallTime now);
  void appendChatIngressProjectionLocked(conversationStream& st, const std::string& run,
                                         const chatIngressProjection& record, std::string text,
                                         WallTime now);
  static std::optional<chatIngressRecordError> validateProjectionRevision(
      const internal::chatIngressRunState* cursor, const chatIngressProjection& record,
      std::string_view kind);
  static std::optional<chatIngressRecordError> validateDuplicateTerminal(
      const internal::chatIngressRunState& cursor, uint64_t firstSeq,
      const std::vector<const v2::ChatIngressRecord*>& records);

  std::shared_ptr<conversationStreamStore> store_;
  // One token per agent id with a decode under way; kept while in use.
  std::mutex gatesMu_;
  std::map<std::string, std::weak_ptr<rt::Chan<bool>>> gates_;
};

using ChatIngressPtr = std::shared_ptr<chatIngress>;

}  // namespace bellwick::session
