// The chat activity hub and the chat queue family of the manager.
#include "session/chat_activity.h"

#include <algorithm>
#include <optional>
#include <shared_mutex>

#include "observability/log.h"
#include "session/chat.h"
#include "session/internal/strings.h"
#include "session/manager.h"
#include "session/peer_ids.h"

namespace bellwick::session {

// ---- Chat activity -----------------------------------------------------------------

void chatActivityHub::publish(const ConversationActivityEvent& event) {
  std::lock_guard<std::mutex> lock(mu_);
  // A follower that does not keep up loses its oldest events, never the newest.
  for (auto& [id, q] : subscribers_) (void)q->SendDropOldest(event);
}

ChatActivitySubscription chatActivityHub::subscribeLocked(
    std::vector<ConversationActivityEvent> initial) {
  auto q = rt::MakeChan<ConversationActivityEvent>(initial.size() + kChatActivityQueueExtra);
  for (auto& ev : initial) (void)q->TrySend(std::move(ev));  // fresh queue: always room
  int64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = nextSubID_++;
    subscribers_.emplace(id, q);
  }
  std::weak_ptr<chatActivityHub> weak = weak_from_this();
  return ChatActivitySubscription{q, [weak, id] {
                                    if (auto self = weak.lock()) {
                                      std::lock_guard<std::mutex> lock(self->mu_);
                                      self->subscribers_.erase(id);
                                    }
                                  }};
}

size_t chatActivityHub::SubscriberCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return subscribers_.size();
}

// ---- Chat queue ------------------------------------------------------------------------

namespace {

using ChatQueueTargets = std::vector<std::shared_ptr<chatQueueHub::Follower>>;

// Reports refused for their size, and records pushed out by the per-agent
// bounds, across all agents (each counted, the logs thinned).
observability::Thinned& RefusedChatQueueReports() {
  static auto* n = new observability::Thinned();  // lives as long as the process
  return *n;
}
observability::Thinned& EvictedChatQueueRecords() {
  static auto* n = new observability::Thinned();
  return *n;
}

// Stores `event` as the conversation's record within the agent's bounds,
// pushing out its oldest other records as needed. The hub's lock is held.
void StoreChatQueueRecordLocked(chatQueueHub::agentRecords& agent, const std::string& agentID,
                                const std::string& conv,
                                std::shared_ptr<const v2::ChatQueueEvent> event, int64_t bytes,
                                uint64_t epoch, WallTime now) {
  auto& records = agent.byConversation;
  if (auto it = records.find(conv); it != records.end()) {
    agent.bytes -= it->second.bytes;
    records.erase(it);
  }
  while (!records.empty() && (records.size() + 1 > kMaxChatQueueRecordsPerAgent ||
                              agent.bytes + bytes > kMaxChatQueueBytesPerAgent)) {
    auto oldest =
        std::min_element(records.begin(), records.end(),
                         [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    observability::Thinned& evicted = EvictedChatQueueRecords();
    if (evicted.Tick()) {
      observability::Warn("chat_queue_record_evicted",
                          {{"agent_id", agentID},
                           {"conversation_id", oldest->first},
                           {"records", static_cast<uint64_t>(records.size())},
                           {"bytes", agent.bytes},
                           {"evicted_total", static_cast<uint64_t>(evicted.Count())}});
    }
    agent.bytes -= oldest->second.bytes;
    records.erase(oldest);
  }
  records[conv] = chatQueueHub::record{std::move(event), epoch, now, bytes};
  agent.bytes += bytes;
}

// Records the report under the hub's lock and returns the followers to send
// it to, or nothing when the report is older than the stored one of the same
// session or too large to keep. A report of an agent forgotten meanwhile
// (`registered` false) is forwarded but not kept.
std::optional<ChatQueueTargets> RecordChatQueueReport(
    chatQueueHub& hub, const std::string& agentID, const std::function<bool()>& registered,
    const std::shared_ptr<const v2::ChatQueueEvent>& event, uint64_t epoch, WallTime now) {
  const int64_t bytes = static_cast<int64_t>(event->ByteSizeLong());
  const bool idTooLong = !PeerIDWithinBound(event->conversation_id());
  if (bytes > kMaxChatQueueBytesPerAgent || idTooLong) {
    observability::Thinned& refused = RefusedChatQueueReports();
    if (refused.Tick()) {
      observability::Warn("chat_queue_report_refused",
                          {{"agent_id", agentID},
                           {"size", bytes},
                           {"reason", idTooLong ? "conversation id too long" : "report too large"},
                           {"refused_total", static_cast<uint64_t>(refused.Count())}});
    }
    return std::nullopt;
  }
  std::lock_guard<std::mutex> hubLock(hub.chatQueueMu);
  const std::string& conv = event->conversation_id();
  if (!internal::TrimView(conv).empty()) {
    auto found = hub.records.find(agentID);
    if (found != hub.records.end()) {
      const auto& stored = found->second.byConversation;
      auto it = stored.find(conv);
      if (it != stored.end() && it->second.sessionEpoch == epoch &&
          it->second.event->revision() != 0 &&
          (event->revision() == 0 || event->revision() < it->second.event->revision())) {
        return std::nullopt;
      }
    }
    if (registered())
      StoreChatQueueRecordLocked(hub.records[agentID], agentID, conv, event, bytes, epoch, now);
  }
  ChatQueueTargets targets;
  targets.reserve(hub.chatQueueSubscribers.size());
  for (const auto& [id, q] : hub.chatQueueSubscribers) targets.push_back(q);
  return targets;
}

}  // namespace

boost::asio::awaitable<void> Chat::BroadcastChatQueueEvent(std::string agent_id,
                                                           ChatQueueEventRef event) {
  if (!event) co_return;
  // One copy, out of the envelope it arrived in, stored and shared read-only
  // by every follower.
  auto copy = std::make_shared<v2::ChatQueueEvent>(*event);
  const std::string conv = internal::Trim(copy->conversation_id());
  if (!conv.empty()) copy->set_conversation_id(conv);
  std::shared_ptr<const v2::ChatQueueEvent> shared = std::move(copy);

  AgentEntryPtr entry = core_.EntryOrCreate(agent_id);
  if (!entry) co_return;
  const uint64_t epoch = core_.SessionEpoch(entry->id);
  auto registered = [&] { return core_.Entry(entry->id) == entry; };
  std::optional<ChatQueueTargets> targets =
      RecordChatQueueReport(*queue_, entry->id, registered, shared, epoch, core_.Now());
  if (!targets) co_return;

  // Outside the hub's lock, one follower at a time.
  for (const auto& follower : *targets)
    (void)co_await follower->Offer(
        [&] {
          return Tagged<ChatQueueEventRef>{entry->id, shared};
        },
        kChatQueueSendWait);
}

Subscription<ChatQueueEventRef> Chat::SubscribeChatQueueEvents() {
  std::shared_ptr<chatQueueHub> hub = queue_;
  std::lock_guard<std::mutex> hubLock(hub->chatQueueMu);
  std::vector<Tagged<ChatQueueEventRef>> replay;
  // Both maps are ordered: by agent id, then by conversation id.
  for (const auto& [id, agent] : hub->records)
    for (const auto& [conv, rec] : agent.byConversation)
      replay.push_back(Tagged<ChatQueueEventRef>{id, rec.event});
  auto q = rt::MakeChan<Tagged<ChatQueueEventRef>>(replay.size() + kChatQueueQueueExtra);
  for (auto& item : replay) (void)q->TrySend(std::move(item));
  const int64_t subID = hub->nextChatQueueSubID++;
  hub->chatQueueSubscribers.emplace(subID, std::make_shared<chatQueueHub::Follower>(q));
  std::weak_ptr<chatQueueHub> weak = hub;
  return Subscription<ChatQueueEventRef>{q, [weak, subID] {
                                           if (auto h = weak.lock()) {
                                             std::lock_guard<std::mutex> lock(h->chatQueueMu);
                                             h->chatQueueSubscribers.erase(subID);
                                           }
                                         }};
}

void Chat::ageChatQueueSnapshots(WallTime now, std::chrono::nanoseconds idle) {
  std::lock_guard<std::mutex> hubLock(queue_->chatQueueMu);
  for (auto it = queue_->records.begin(); it != queue_->records.end();) {
    chatQueueHub::agentRecords& agent = it->second;
    if (!core_.IsOnline(it->first)) {
      std::erase_if(agent.byConversation, [&](const auto& kv) {
        if (now - kv.second.at <= idle) return false;
        agent.bytes -= kv.second.bytes;
        return true;
      });
    }
    it = agent.byConversation.empty() ? queue_->records.erase(it) : std::next(it);
  }
}

ChatQueueUsage Chat::ChatQueueUsageOf(std::string_view agent_id) const {
  std::lock_guard<std::mutex> hubLock(queue_->chatQueueMu);
  auto it = queue_->records.find(internal::TrimView(agent_id));
  if (it == queue_->records.end()) return {};
  return ChatQueueUsage{it->second.byConversation.size(), it->second.bytes};
}

void Chat::forgetChatQueueRecords(std::string_view agent_id) {
  std::lock_guard<std::mutex> hubLock(queue_->chatQueueMu);
  if (auto it = queue_->records.find(internal::TrimView(agent_id)); it != queue_->records.end())
    queue_->records.erase(it);
}

}  // namespace bellwick::session
