// The conversation stream store: the session manager's in-memory record of
// every chat conversation an agent streams. Per (agent, conversation) it keeps
// an ordered, numbered buffer of chat events in the browser's JSON form, the
// current run, the latest content snapshot and the browsers that follow it;
// besides streams it holds the run records, pending runs, command
// de-duplication, command watchers and their last notices (runs.h), and the
// chat activity hub (chat_activity.h). One per Manager, for the life of the
// process; everything is lost at exit.
//
//   // A browser follows a conversation (replay, then live), its forwarder
//   // running on `ex`:
//   auto sub = manager->Chat().SubscribeConversationStream(agent, conv, afterSeq, epoch, ex);
//   for (const auto& ev : sub->Events) send(ev->PayloadJSON);          // replay
//   while (auto r = co_await sub->Next(conn_ctx); r.ok()) send((*r.item)->PayloadJSON);
//   if (sub->Overflowed()) sendReset();   // the queue of 256 overflowed
//   sub->Cleanup();                       // always; idempotent
//
//   // Producers (ingress) apply a whole batch under the store's one lock:
//   store.WithLock([&](session::conversationStreamStore& s) {
//     session::conversationStream* st = s.streamLocked(agent, conv, now);
//     s.runStartedLocked(*st, runID, workdir, now);
//     for (auto& p : payloads) s.appendEventLocked(*st, runID, p["type"], std::move(p), now);
//   });
//
// The lock: `mu` guards every table and every record reachable from them.
// Operations whose names end in "Locked" require it held (WithLock takes it);
// every other operation takes it for its whole run. It is never held across
// co_await: nothing here suspends. Subscriber queues are offered to without
// waiting; a full queue ends that subscription (closed, Overflowed() true) and
// the others are not affected. Subscribers that named their executor are not
// woken by the committing thread one by one: each event loop is posted once
// and wakes its own subscribers (internal/fanout.h). Lock order, outer first: `mu`, then the chat
// activity hub's lock or the registry's read lock (the isOnline and
// retainFinishedSnapshot callbacks take it); nobody takes `mu` while holding
// the registry lock. A browser connection's chat-subscription lock comes
// before `mu`.
//
// Events are shared, immutable values: the buffer and every subscriber hold
// the same ConversationEvent, whose payload object and JSON text are never
// changed after the event is stored. Each stored event is charged its real
// serialised size against the stream's byte cap.
//
// The reaper is one task per store (so one per process), started on first use
// and ticking every reaperInterval; see reaper.cpp.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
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

#include "proto/v2/gateway.pb.h"
#include "rt/chan.h"
#include "rt/context.h"
#include "session/agent_session.h"
#include "session/chat_activity.h"
#include "session/internal/fanout.h"
#include "session/internal/ingress_state.h"
#include "session/runs.h"

namespace bellwick::session {

// Capacity of one conversation subscriber's queue.
inline constexpr size_t kStreamSubscriberQueueSize = 256;
// Finished run ids a stream remembers.
inline constexpr size_t kFinishedRunsKept = 8;

// The store's limits, fixed when the Manager is built. Tests pass small ones.
struct ConvStoreLimits {
  std::chrono::nanoseconds eventRetention = std::chrono::seconds(600);
  size_t maxEvents = 4096;
  int64_t maxEventBytes = 8 * 1024 * 1024;
  // The latest content snapshot and the events after it stay buffered past
  // the count and byte limits while the snapshot is young, but only while
  // that protected range holds at most this many events and bytes; beyond
  // either the protection ends and the limits above apply (a subscriber then
  // gets the kept snapshot in place of the run's evicted events).
  size_t maxProtectedEvents = 16384;
  int64_t maxProtectedBytes = 16 * 1024 * 1024;
  // Per agent, over all of its streams: how many streams it may have, and
  // how many bytes their buffered events and kept snapshots may hold. Over
  // either, the agent's least recently updated other stream that no browser
  // follows goes first (one without a current run before one with); followed
  // streams are never removed for it.
  size_t maxStreamsPerAgent = 256;
  int64_t maxStreamBytesPerAgent = 64 * 1024 * 1024;
  std::chrono::nanoseconds idleRetention = std::chrono::seconds(1800);
  std::chrono::nanoseconds staleRunTimeout = std::chrono::seconds(600);
  std::chrono::nanoseconds offlineRunTimeout = std::chrono::seconds(1800);
  std::chrono::nanoseconds runReportLostTimeout = std::chrono::seconds(15);
  // 60 s also when not positive.
  std::chrono::nanoseconds reaperInterval = std::chrono::seconds(60);
  std::chrono::nanoseconds pendingRunTimeout = std::chrono::seconds(300);
  std::chrono::nanoseconds commandRecordRetention = std::chrono::hours(24);
  // Reliable chat ingress: how long a fragment assembly is kept, and how many
  // assemblies (and declared bytes between them) one agent may hold open.
  std::chrono::nanoseconds fragmentAssemblyExpiry = std::chrono::seconds(30);
  size_t maxFragmentAssembliesPerAgent = 4;
  uint64_t maxFragmentBytesPerAgent = 130ull * 1024 * 1024;
  // Ingress cursors one agent may hold (two resumes' worth of runs): the one
  // that would pass it replaces the agent's least recently touched cursor.
  size_t maxIngressCursorsPerAgent = 1024;
};

struct ConvStoreOptions {
  ConvStoreLimits limits;
  // Called after every reaper pass with the pass's time, outside the lock.
  // Tests wait on it; unset in production.
  std::function<void(WallTime)> onReaped;
};

// The scoped key of the store's tables: the trimmed first id, one NUL byte,
// the trimmed second id.
std::string agentScopedKey(std::string_view first, std::string_view second);

// Bytes made from an event once, by whichever reader needs them first, and
// shared by every later reader asking with the same key: the browser's
// encoded chat_event frame, keyed by the agent and conversation ids that go
// into it. A reader with another key makes its own (not kept). Thread-safe;
// two first readers at once may both make the bytes, one copy is kept.
class sharedEventBytes {
 public:
  using Bytes = std::shared_ptr<const std::string>;
  sharedEventBytes() = default;
  sharedEventBytes(const sharedEventBytes&) = delete;
  sharedEventBytes& operator=(const sharedEventBytes&) = delete;
  ~sharedEventBytes() { delete entry_.load(std::memory_order_acquire); }

  // The kept bytes when `key` matches, else make() (kept when nothing is yet
  // and the result is not null).
  template <class Make>
  Bytes GetOrMake(std::string_view key, Make&& make) const {
    const entry* e = entry_.load(std::memory_order_acquire);
    if (e && e->key == key) return e->bytes;
    Bytes b = std::forward<Make>(make)();
    if (!b || e) return b;
    auto* fresh = new entry{std::string(key), b};
    const entry* expected = nullptr;
    if (!entry_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
    return b;
  }

 private:
  struct entry {
    std::string key;
    Bytes bytes;
  };
  mutable std::atomic<const entry*> entry_{nullptr};
};

// One stored or live event. Its payload always carries "conversation_id",
// "run_id", "seq" (stored events only) and "type", and is kept only as
// `PayloadJSON`: encoded once as JSON text with the members in byte order of
// their names. It is empty when the payload does not encode (invalid UTF-8),
// and such an event is left out of what browsers get. `approxBytes` is the
// size charged against the byte cap: the serialised length.
struct ConversationEvent {
  // The payload as a JSON value again (an empty object when it did not encode).
  nlohmann::json ParsedPayload() const;

  std::string ConversationID;
  std::string RunID;
  int64_t Seq = 0;  // 0 for live-only events
  std::string Type;
  std::string PayloadJSON;
  WallTime ReceivedAt{};
  int64_t approxBytes = 0;
  // The browser's chat_event frame, encoded by the first forwarder.
  sharedEventBytes BrowserFrame;
};
using ConversationEventPtr = std::shared_ptr<const ConversationEvent>;

// A payload object encoded, all but its "seq" member, in the two parts
// around where that member goes: `head` + "\"seq\":" + the number + `tail` is
// byte for byte the text the whole object encodes to. `ok` is false when a
// text held invalid UTF-8 (the parts then have the bad bytes replaced, for
// measuring only).
struct payloadAroundSeq {
  std::string head;  // "{" and the members before "seq", each with its ","
  std::string tail;  // the members after "seq", each after its ",", and "}"
  bool ok = true;
};
payloadAroundSeq EncodeAroundSeq(const nlohmann::json& payload);

// A conversation's current run. `AgentID` is only filled in copies handed out
// by ActiveConversationActivities.
struct RunActivity {
  std::string ConversationID;
  std::string AgentID;
  std::string RunID;
  std::string ClientRequestID;
  std::string State;  // "queued", "running" or "cancelling"
  std::string ToolStatus;
  bool ToolStatusIsCompaction = false;
  int64_t StartedSeq = 0;  // the first sequence number that belongs to the run
  std::string Workdir;
  WallTime UpdatedAt{};

  friend bool operator==(const RunActivity&, const RunActivity&) = default;
};

// The latest content snapshot of a run.
struct RunSnapshot {
  std::string RunID;
  int64_t Revision = 0;
  std::string EntriesJSON;
  std::string ToolStatus;
  bool ToolStatusIsCompaction = false;
  std::string Workdir;
  int64_t AsOfSeq = 0;
  WallTime UpdatedAt{};

  friend bool operator==(const RunSnapshot&, const RunSnapshot&) = default;
};

// The caller that created a remote task's conversation, and when a task of
// that caller last used it.
struct remoteTaskConversationRecord {
  std::string caller;
  WallTime lastUsed{};
};

// One follower of a stream. `closed` turns true once, when `ch` is closed.
// `bell` is set for a follower subscribed with its executor: it is rung
// after every offer and at the close (internal/fanout.h).
struct streamSubscriber {
  int64_t id = 0;
  rt::ChanPtr<ConversationEventPtr> ch;
  std::shared_ptr<internal::subscriberBell> bell;
  bool overflowed = false;
  bool closed = false;

  // Closes `ch` (once) and wakes the follower.
  void close();
};

// What a subscriber receives. Call Cleanup when done (more calls do nothing);
// Overflowed tells whether the subscription ended because its queue was full.
struct ConversationSubscription {
  std::string AgentID;
  std::string ConversationID;
  std::string StreamEpoch;
  int64_t LatestSeq = 0;
  bool Reset = false;
  std::optional<RunActivity> Activity;
  std::optional<RunSnapshot> Snapshot;
  std::vector<ConversationEventPtr> Events;  // the replay, oldest first
  rt::ChanPtr<ConversationEventPtr> EventCh;
  std::function<void()> Cleanup;
  std::function<bool()> Overflowed;
  // Set when subscribed with an executor; Next waits on it.
  std::shared_ptr<internal::subscriberBell> Bell;

  // The next live event, like EventCh->Recv(ctx): kOk, kClosed once the
  // queue is closed and drained, kCanceled when ctx ends. Subscribed with an
  // executor, it must be awaited on that executor: the follower is then
  // woken by its own loop's waker rather than by each committing thread.
  boost::asio::awaitable<rt::RecvResult<ConversationEventPtr>> Next(rt::ContextPtr ctx);
};

// One (agent, conversation) stream. All fields are guarded by the store's mu.
struct conversationStream {
  std::string conversationID;
  std::string streamEpoch;  // random UUID, minted when the record is made
  std::string workdir;
  std::string agentID;
  int64_t lastSeq = 0;
  // Exactly the events numbered evictedThroughSeq + 1 through lastSeq.
  std::deque<ConversationEventPtr> events;
  int64_t eventsBytes = 0;
  int64_t evictedThroughSeq = 0;
  std::optional<RunActivity> activity;
  std::deque<std::string> finishedRuns;  // oldest first, at most 8
  std::optional<RunSnapshot> latestSnapshot;
  // Changes with every change of latestSnapshot, so that readers can tell
  // whether the one they saw is still the one kept (headless_history.cpp).
  uint64_t snapshotGeneration = 0;
  int64_t latestContentSnapshotSeq = 0;
  uint64_t agentEpoch = 0;
  bool snapshotDirty = false;
  std::string retainedFinishStatus;
  std::string retainedFinishMessage;
  bool runNeedsSnapshot = false;
  std::map<int64_t, std::shared_ptr<streamSubscriber>> subscribers;
  WallTime lastEventAt{};  // unset (zero) at creation
  WallTime updatedAt{};
  // What the stream holds against its agent's byte bound, as last counted
  // (chargeLocked): buffered event bytes plus the kept snapshot's text.
  int64_t chargedBytes = 0;

  bool runFinishedRecently(std::string_view runID) const;
  // The buffered event with this number, or null.
  const ConversationEvent* eventAt(int64_t seq) const;
};

class conversationStreamStore : public std::enable_shared_from_this<conversationStreamStore> {
 public:
  // Ties into the manager. Every member may be called with `mu` held.
  struct Callbacks {
    std::function<bool(std::string_view agentID)> isOnline;
    std::function<bool(std::string_view agentID)> retainFinishedSnapshot;
    std::function<WallTime()> clock;  // unset: the system clock
    // Called after every reaper pass with its time, outside mu (the manager
    // ages its chat queue records with the streams).
    std::function<void(WallTime)> afterReap;
    // While the object this points to lives, the store and its callbacks are
    // valid; the reaper stops once it is gone. Unset: the store itself.
    std::function<std::weak_ptr<const void>()> owner;
  };

  // Must be owned by a std::shared_ptr (make_shared). `executor` runs the
  // reaper; without one the reaper never starts (reap() can still be called).
  conversationStreamStore(boost::asio::any_io_executor executor, Callbacks callbacks,
                          ConvStoreOptions options = {});
  ~conversationStreamStore();
  conversationStreamStore(const conversationStreamStore&) = delete;
  conversationStreamStore& operator=(const conversationStreamStore&) = delete;

  // Runs fn(*this) with `mu` held, for a batch of Locked operations.
  template <class F>
  decltype(auto) WithLock(F&& fn) {
    std::lock_guard<std::mutex> lock(mu);
    return std::forward<F>(fn)(*this);
  }

  WallTime now() const;
  const ConvStoreLimits& limits() const { return limits_; }

  // ---- Streams (conv_store.cpp); mu held -----------------------------------
  // The stream of the pair, created when missing (fresh epoch, updatedAt =
  // now; starts the reaper). Null when either id is blank.
  conversationStream* streamLocked(std::string_view agentID, std::string_view conversationID,
                                   WallTime now);
  // The stream of the pair, or null; never creates.
  conversationStream* findStreamLocked(std::string_view agentID, std::string_view conversationID);
  // Trims the buffer: age, count and byte limits, snapshot protection; then
  // charges the stream's bytes to its agent (chargeLocked).
  void evictStreamLocked(conversationStream& st, WallTime now);
  // Counts the stream's bytes against its agent again (after its buffer or
  // kept snapshot changed) and, over the agent's bounds, removes the agent's
  // other unfollowed streams, least recently updated first, until it is
  // within them.
  void chargeLocked(conversationStream& st);
  // Removes one stream with the records of its finished runs; followers it
  // still has are ended as overflowed (the browser resets and subscribes again).
  std::map<std::string, conversationStream>::iterator eraseStreamLocked(
      std::map<std::string, conversationStream>::iterator it);
  // Stores one event (a non-object payload becomes an empty object), trims
  // the buffer and offers the event to every subscriber; returns it.
  ConversationEventPtr appendEventLocked(conversationStream& st, std::string_view runID,
                                         std::string_view type, nlohmann::json payload,
                                         WallTime now);
  // appendEventLocked for a payload encoded before the lock was taken
  // (EncodeAroundSeq); its conversation_id, run_id and type members must be
  // the stream's id, `runID` and `type`. Only the number is written here.
  ConversationEventPtr appendEncodedEventLocked(conversationStream& st, std::string_view runID,
                                                std::string_view type,
                                                const payloadAroundSeq& payload, WallTime now);
  // Keeps a numbered event in the stream's buffer, trims it and offers the
  // event to every subscriber.
  void storeEventLocked(conversationStream& st, const ConversationEventPtr& ev, WallTime now);
  // A live-only event (number 0, never stored or replayed), offered to the
  // subscribers like a stored one, overflow included.
  ConversationEventPtr publishLiveLocked(conversationStream& st, std::string_view runID,
                                         std::string_view type, nlohmann::json payload,
                                         WallTime now);
  // Sends the stream's current activity to the chat activity hub.
  void publishActivityLocked(conversationStream& st, WallTime now);

  // ---- Runs and commands (runs.cpp); mu held -------------------------------
  chatRunRecord& runRecordLocked(std::string_view agentID, std::string_view runID,
                                 std::string_view conversationID);
  chatRunRecord* findRunRecordLocked(std::string_view agentID, std::string_view runID);
  const chatCommandDedupeRecord* lookupChatCommandLocked(std::string_view agentID,
                                                         std::string_view clientRequestID) const;
  void updateChatCommandDedupeLocked(std::string_view agentID, std::string_view clientRequestID,
                                     std::string_view runID, std::string_view conversationID,
                                     int64_t acceptedSeq, WallTime now);
  // Stores the valid seeds; returns the number of the last one (lastSeq when none).
  int64_t appendSeededPayloadsLocked(conversationStream& st, std::string_view runID,
                                     std::string_view clientRequestID,
                                     std::vector<nlohmann::json> seeds, WallTime now);
  void flushDeferredSeedsLocked(conversationStream& st, std::string_view runID,
                                chatRunRecord& record, WallTime now);
  void fireCommandUpdateLocked(std::string_view agentID, std::string_view runID,
                               std::string_view clientRequestID, std::string_view conversationID,
                               std::string_view phase, std::string_view errorCode,
                               std::string_view message);
  // The run's conversation (binding a pending run when the agent names one);
  // empty when unknown.
  std::string resolveConversationLocked(std::string_view agentID, std::string_view runID,
                                        std::string_view conversationID, WallTime now);
  void bindPendingRunLocked(pendingChatRun pending, std::string_view conversationID, WallTime now);

  // ---- Run lifecycle (run_lifecycle.cpp); mu held --------------------------
  void markRunQueuedLocked(conversationStream& st, std::string_view runID,
                           std::string_view clientRequestID, WallTime now);
  void runStartedLocked(conversationStream& st, std::string_view runID, std::string_view workdir,
                        WallTime now);
  // `extra`: an object whose keys are added when not yet present, or null.
  void runFinishedLocked(conversationStream& st, std::string_view runID, std::string_view status,
                         std::string_view errorCode, const nlohmann::json& extra,
                         std::string_view message, WallTime now);
  bool resurrectRunLocked(conversationStream& st, std::string_view runID);
  void markRunQueuedInGUILocked(conversationStream& st, std::string_view runID, WallTime now);

  // ---- Operations that take mu ------------------------------------------------
  // None when the agent or conversation id is blank. `executor`: the one the
  // subscriber's forwarder runs on (awaiting Next); followers on one event
  // loop then share that loop's wake-ups. Empty: the forwarder may wait on
  // EventCh directly and every offer wakes it itself.
  std::optional<ConversationSubscription> SubscribeConversationStream(
      std::string_view agentID, std::string_view conversationID, int64_t afterSeq,
      std::string_view streamEpoch, boost::asio::any_io_executor executor = {});
  std::vector<RunActivity> ActiveConversationActivities();
  ChatActivitySubscription SubscribeChatActivity();

  ChatCommandStart StartChatCommand(std::string_view agentID, std::string_view runID,
                                    std::string_view conversationID, std::string_view workdir,
                                    std::string_view clientRequestID,
                                    std::vector<nlohmann::json> seeds);
  std::optional<ChatCommandStart> LookupChatCommand(std::string_view agentID,
                                                    std::string_view clientRequestID);
  ChatCommandWatch WatchChatCommand(std::string_view agentID, std::string_view runID);
  void FailChatCommand(std::string_view agentID, std::string_view runID, std::string_view errorCode,
                       std::string_view message);
  bool ChatCommandSettled(std::string_view agentID, std::string_view runID);
  // The current run's id and true when a run was marked.
  std::pair<std::string, bool> MarkConversationCancelling(std::string_view agentID,
                                                          std::string_view conversationID,
                                                          std::string_view runID);
  void ForceFinishRun(std::string_view agentID, std::string_view runID, std::string_view status,
                      std::string_view errorCode, std::string_view message);

  // The agent's runtime report: renews listed runs, fails unlisted ones that
  // have been silent for runReportLostTimeout ("desktop_run_lost").
  void onRuntimeStatus(std::string_view agentID, const v2::RuntimeStatusEvent* report,
                       WallTime now);

  // ---- Reaper (reaper.cpp) ------------------------------------------------------
  // Starts the reaper once per store; later calls do nothing.
  void startReaper();
  // One pass, holding mu throughout. Returns how many streams and ingress
  // cursors it removed.
  size_t reap(WallTime now);

  // ---- Reliable ingress cursors (ingress.cpp) -----------------------------------
  // Creates the cursor of `key` (agentScopedKey(agent, run)) bound to
  // `conversation`, first removing the agent's least recently touched cursor
  // when it holds maxIngressCursorsPerAgent already. Caller holds mu.
  internal::chatIngressRunState* createIngressCursorLocked(std::string_view agent,
                                                           const std::string& key,
                                                           std::string conversation, WallTime now);
  // Removes every cursor and fragment assembly of the agent (takes mu).
  void forgetAgentIngress(std::string_view agent);

  // ---- Tables, guarded by mu --------------------------------------------------
  std::mutex mu;
  std::map<std::string, conversationStream> streams;
  std::map<std::string, pendingChatRun> pendingRuns;
  std::map<std::string, chatRunRecord> runs;
  std::map<std::string, chatCommandDedupeRecord> commandDedup;
  std::map<std::string, std::vector<rt::ChanPtr<ChatCommandUpdate>>> commandWatchers;
  std::map<std::string, chatCommandUpdateRecord> commandUpdates;
  // Reliable chat ingress (ingress.h, internal/ingress_state.h): cursors by (agent, run), fragment
  // assemblies by chatIngressFragmentKey.
  std::map<std::string, internal::chatIngressRunState> ingressRuns;
  std::map<std::string, internal::chatIngressFragmentAssembly> ingressFragments;
  // Conversations that remote tasks created (remote_task.h), by (agent,
  // conversation): who may continue them. Aged out by the reaper 24 h after
  // their last use.
  std::map<std::string, remoteTaskConversationRecord> remoteTaskConversations;
  // Per agent: its streams and the bytes they hold (streamLocked,
  // chargeLocked, eraseStreamLocked keep it); what the per-agent bounds of
  // ConvStoreLimits are checked against.
  struct agentStreamUsage {
    size_t streams = 0;
    int64_t bytes = 0;
  };
  std::map<std::string, agentStreamUsage, std::less<>> agentStreams;
  // The agent's usage (zero when it has no stream); takes mu.
  agentStreamUsage AgentStreamUsage(std::string_view agentID);
  int64_t nextSubID = 0;  // last id handed out; the first is 1
  const std::shared_ptr<chatActivityHub> activityHub;

 private:
  // Offers `ev` to every open subscriber; ends those whose queue is full.
  void fanOutLocked(conversationStream& st, const ConversationEventPtr& ev);
  // The common part of starting a run that is not the current one.
  void startNewRunLocked(conversationStream& st, const std::string& runID, std::string_view workdir,
                         WallTime now);
  // Over the agent's bounds, removes its other streams until within them.
  void enforceAgentBoundsLocked(const conversationStream& keep);
  bool isOnlineLocked(std::string_view agentID) const;
  bool retainFinishedSnapshotLocked(std::string_view agentID) const;
  std::string newStreamEpochLocked();

  internal::loopWakers wakers_;  // guarded by mu

  boost::asio::any_io_executor executor_;
  Callbacks callbacks_;
  const ConvStoreLimits limits_;
  std::function<void(WallTime)> onReaped_;
  std::once_flag reaperOnce_;
  rt::ContextPtr stop_;  // ends the reaper's wait when the store goes
  struct EpochSource;
  std::unique_ptr<EpochSource> epochs_;
};

using ConvStreamStorePtr = std::shared_ptr<conversationStreamStore>;

// Builds one stored or live event: the payload (its four keys already
// written) is encoded once and charged its serialised size.
ConversationEventPtr MakeConversationEvent(std::string conversationID, std::string runID,
                                           int64_t seq, std::string type, nlohmann::json payload,
                                           WallTime receivedAt);

}  // namespace bellwick::session
