// The two agent-wide chat families that browsers follow without subscribing to
// a conversation: chat activity (a conversation's current run was queued,
// started, marked cancelling or ended) and chat queue (the agent's own queue of
// waiting chat messages, one opaque snapshot per conversation).
//
//   // Chat activity (the manager's conversation stream store owns the hub):
//   session::ChatActivitySubscription sub = manager->Chat().SubscribeChatActivity();
//   auto r = co_await sub.Queue->Recv(conn_ctx);   // ConversationActivityEvent
//   sub.Cancel();                                  // removes it; never closes the queue
//
//   // Chat queue (reports arrive through dispatch):
//   auto q = manager->Chat().SubscribeChatQueueEvents();  // stored reports first, sorted
//   auto t = co_await q.Queue->Recv(conn_ctx);     // Tagged{agent id, event copy}
//   q.Cancel();
//
// Activity: the hub's publish runs with the store's lock held and never waits;
// a full follower queue loses its oldest event, never the newest. A new
// follower gets one event per conversation that has a current run, taken under
// the store's lock and the hub's lock together, so nothing live is missed or
// overtakes the snapshot.
//
// Chat queue: the latest report per (agent, conversation) lives in the chat
// family's hub (chatQueueHub::records), within the per-agent bounds below; a
// report whose revision is 0 or older than the stored non-zero revision of the
// same session is dropped. Records go with the agent (ForgetAgent)
// and, while the agent is offline, age out after the conversation streams'
// idle retention (the store's reaper pass). Every follower shares the one
// stored, read-only event; a follower whose queue stays full
// for 50 ms misses that report and is not waited on again until its queue has
// had room (later reports find it full: missed at once). Locks, outer first:
// chatQueueMu, the registry's read lock. The broadcast waits on slow
// followers only after releasing chatQueueMu.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "rt/chan.h"
#include "session/agent_session.h"
#include "session/internal/lagging.h"
#include "session/status.h"

namespace bellwick::session {

// Room a new activity follower has beyond its initial events.
inline constexpr size_t kChatActivityQueueExtra = 64;
// Room a new chat queue follower has beyond its replay.
inline constexpr size_t kChatQueueQueueExtra = 128;
// How long a chat queue report waits for room in one follower's queue.
inline constexpr std::chrono::milliseconds kChatQueueSendWait{50};
// Per agent: how many chat queue records it may have stored, and how many
// bytes (encoded reports) between them. A new record over either pushes out
// the agent's oldest ones; a report larger than the byte bound by itself is
// refused (neither stored nor forwarded, logged).
inline constexpr size_t kMaxChatQueueRecordsPerAgent = 256;
inline constexpr int64_t kMaxChatQueueBytesPerAgent = 16 << 20;

// What a conversation's current run is doing. `State` is "queued", "running"
// or "cancelling", and empty when `Running` is false.
struct ConversationActivityEvent {
  std::string ConversationID;
  std::string AgentID;
  std::string RunID;
  std::string ClientRequestID;
  bool Running = false;
  std::string State;
  std::string Workdir;
  WallTime UpdatedAt{};

  friend bool operator==(const ConversationActivityEvent&,
                         const ConversationActivityEvent&) = default;
};

// A chat activity follower: its queue and the operation that removes it from
// the hub (the queue is not closed; the consumer stops on its own done signal).
struct ChatActivitySubscription {
  rt::ChanPtr<ConversationActivityEvent> Queue;
  std::function<void()> Cancel;
};

// The chat activity hub of one conversation stream store.
class chatActivityHub : public std::enable_shared_from_this<chatActivityHub> {
 public:
  // Offers the event to every follower without waiting; a full queue drops
  // its oldest event to make room. Called with the store's lock held.
  void publish(const ConversationActivityEvent& event);

  // Registers a follower whose queue holds `initial` first and has room for
  // kChatActivityQueueExtra more. The caller holds the store's lock, so no
  // publish runs between the snapshot and the registration. The hub must be
  // owned by a shared pointer (Cancel holds a weak one).
  ChatActivitySubscription subscribeLocked(std::vector<ConversationActivityEvent> initial);

  size_t SubscriberCount() const;

 private:
  mutable std::mutex mu_;
  int64_t nextSubID_ = 0;
  std::map<int64_t, rt::ChanPtr<ConversationActivityEvent>> subscribers_;
};

using ChatQueueEventRef = Ref<v2::ChatQueueEvent>;

// The chat queue family's state: the stored records and the followers, each
// queue with its lagging mark (internal/lagging.h). `chatQueueMu` guards all
// of it.
struct chatQueueHub {
  using Follower = internal::waitedSubscriber<Tagged<ChatQueueEventRef>>;
  // The latest report of one conversation.
  struct record {
    std::shared_ptr<const v2::ChatQueueEvent> event;  // shared read-only by every follower
    uint64_t sessionEpoch = 0;
    WallTime at{};      // when it arrived
    int64_t bytes = 0;  // its encoded size, charged against kMaxChatQueueBytesPerAgent
  };
  // One agent's records by conversation id, and their bytes together.
  struct agentRecords {
    std::map<std::string, record> byConversation;
    int64_t bytes = 0;
  };
  std::mutex chatQueueMu;
  int64_t nextChatQueueSubID = 0;
  std::map<int64_t, std::shared_ptr<Follower>> chatQueueSubscribers;
  std::map<std::string, agentRecords, std::less<>> records;  // by trimmed agent id; none empty
};

}  // namespace bellwick::session
