// The chat activity hub and the chat queue family of the manager.
#include "session/chat_activity.h"

#include <algorithm>
#include <optional>
#include <shared_mutex>

#include "session/internal/strings.h"
#include "session/manager.h"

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

uint64_t Manager::sessionEpochOf(std::string_view agent_id) const {
  std::shared_lock lock(registry_.mu);
  auto e = resolveOnlineLocked(agent_id);
  return e ? (*e)->sessionEpoch : 0;
}

std::vector<std::string> Manager::knownAgentIDs() const {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(registry_.mu);
    ids.reserve(registry_.agents.size());
    for (const auto& [id, entry] : registry_.agents) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

namespace {

using ChatQueueTargets = std::vector<std::shared_ptr<chatQueueHub::Follower>>;

// Records the report under the hub's lock and returns the followers to send
// it to, or nothing when the report is older than the stored one of the same
// session.
std::optional<ChatQueueTargets> RecordChatQueueReport(chatQueueHub& hub, agentEntry& entry,
                                                      const v2::ChatQueueEvent& copy,
                                                      uint64_t epoch) {
  std::lock_guard<std::mutex> hubLock(hub.chatQueueMu);
  const std::string& conv = copy.conversation_id();
  if (!internal::TrimView(conv).empty()) {
    std::lock_guard<std::mutex> snapLock(entry.chatQueueSnapshotsMu);
    auto it = entry.chatQueueSnapshots.find(conv);
    if (it != entry.chatQueueSnapshots.end() && it->second.sessionEpoch == epoch &&
        it->second.event->revision() != 0 &&
        (copy.revision() == 0 || copy.revision() < it->second.event->revision())) {
      return std::nullopt;
    }
    entry.chatQueueSnapshots[conv] =
        agentEntry::ChatQueueSnapshot{std::make_shared<const v2::ChatQueueEvent>(copy), epoch};
  }
  ChatQueueTargets targets;
  targets.reserve(hub.chatQueueSubscribers.size());
  for (const auto& [id, q] : hub.chatQueueSubscribers) targets.push_back(q);
  return targets;
}

Tagged<ChatQueueEventRef> TaggedCopy(const std::string& agentID, const v2::ChatQueueEvent& ev) {
  return Tagged<ChatQueueEventRef>{agentID, std::make_shared<const v2::ChatQueueEvent>(ev)};
}

}  // namespace

boost::asio::awaitable<void> Manager::broadcastChatQueueEvent(std::string agent_id,
                                                              ChatQueueEventRef event) {
  if (!event) co_return;
  v2::ChatQueueEvent copy = *event;
  const std::string conv = internal::Trim(copy.conversation_id());
  if (!conv.empty()) copy.set_conversation_id(conv);

  AgentEntryPtr entry = entryOrCreate(agent_id);
  if (!entry) co_return;
  const uint64_t epoch = sessionEpochOf(entry->id);
  std::optional<ChatQueueTargets> targets = RecordChatQueueReport(*chatQueue_, *entry, copy, epoch);
  if (!targets) co_return;

  // Outside the hub's lock, one follower at a time, each with its own copy.
  for (const auto& follower : *targets)
    (void)co_await follower->Offer([&] { return TaggedCopy(entry->id, copy); }, kChatQueueSendWait);
}

Subscription<ChatQueueEventRef> Manager::SubscribeChatQueueEvents() {
  std::shared_ptr<chatQueueHub> hub = chatQueue_;
  std::lock_guard<std::mutex> hubLock(hub->chatQueueMu);
  std::vector<Tagged<ChatQueueEventRef>> replay;
  for (const std::string& id : knownAgentIDs()) {
    AgentEntryPtr entry = entryFor(id);
    if (!entry) continue;  // forgotten meanwhile
    std::lock_guard<std::mutex> snapLock(entry->chatQueueSnapshotsMu);
    // The map is ordered by conversation id.
    for (const auto& [conv, rec] : entry->chatQueueSnapshots)
      replay.push_back(TaggedCopy(id, *rec.event));
  }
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

}  // namespace bellwick::session
