// Streams: the scoped key, storing and trimming events, fan-out, subscription
// with replay, activity publication; and the manager's chat wiring.
#include "session/conv_store.h"

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "observability/log.h"
#include "rt/json_depth.h"
#include "session/chat.h"
#include "session/ingress.h"
#include "session/internal/strings.h"
#include "session/legacy_ingress.h"
#include "session/manager.h"

namespace bellwick::session {

namespace {

using nlohmann::json;

// The payload as JSON text (members in byte order of their names, which is
// nlohmann's own order) and whether it encoded; a payload holding invalid
// UTF-8 does not encode, and is then measured with the bad bytes replaced.
std::pair<std::string, bool> Encode(const json& payload) {
  try {
    return {payload.dump(), true};
  } catch (const json::exception&) {
    return {payload.dump(-1, ' ', false, json::error_handler_t::replace), false};
  }
}

}  // namespace

// Builds the key for streams and runs: both parts trimmed, with a NUL between them. With an empty
// second part the result is the prefix of that agent's keys, which enforceAgentBoundsLocked walks.
// The NUL keeps "a" and "ab" apart: the prefix "a\0" does not match a key that starts with "ab\0".
std::string agentScopedKey(std::string_view first, std::string_view second) {
  const std::string_view a = internal::TrimView(first);
  const std::string_view b = internal::TrimView(second);
  std::string key;
  key.reserve(a.size() + 1 + b.size());
  key.append(a);
  key.push_back('\0');
  key.append(b);
  return key;
}

// Encodes a payload once with a gap where its seq belongs, so appendEncodedEventLocked can number
// it without encoding it again. For example {"run_id":"r","seq":5,"type":"t"} gives the head
// {"run_id":"r", and the tail ,"type":"t"} and the old 5 is dropped. A payload that is not an
// object gives just the two braces.
payloadAroundSeq EncodeAroundSeq(const json& payload) {
  // The members in the object's own order, as its dump writes them: the
  // name's text, ":", the value's text, with "," between members. Each part
  // is written by the library's own serializer straight into its string; a
  // name of plain printable ASCII, which needs no escape, is copied as it is.
  using serializer = nlohmann::detail::serializer<json>;
  auto plain = [](std::string_view name) {
    return std::all_of(name.begin(), name.end(), [](char ch) {
      const auto c = static_cast<unsigned char>(ch);
      return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
    });
  };
  auto encode = [&](json::error_handler_t handler) {
    payloadAroundSeq out;
    out.head.push_back('{');
    serializer head(nlohmann::detail::output_adapter<char, std::string>(out.head), ' ', handler);
    serializer tail(nlohmann::detail::output_adapter<char, std::string>(out.tail), ' ', handler);
    if (payload.is_object()) {
      for (auto it = payload.begin(); it != payload.end(); ++it) {
        const std::string& name = it.key();
        if (name == "seq") continue;
        // Members come in byte order, so the names before "seq" fill the head and the rest the
        // tail. The comma follows a head member and precedes a tail member, which leaves the text
        // valid around the inserted seq even when either side is empty.
        const bool before = name < std::string_view("seq");
        std::string& part = before ? out.head : out.tail;
        serializer& s = before ? head : tail;
        if (!before) part.push_back(',');
        if (plain(name)) {
          part.push_back('"');
          part.append(name);
          part.push_back('"');
        } else {
          s.dump(json(name), false, false, 0);
        }
        part.push_back(':');
        s.dump(it.value(), false, false, 0);
        if (before) part.push_back(',');
      }
    }
    out.tail.push_back('}');
    return out;
  };
  try {
    return encode(json::error_handler_t::strict);
  } catch (const json::exception&) {
    // The strict pass may have thrown halfway, so encoding starts over with fresh strings. This
    // text serves only for its length, since ok is false.
    payloadAroundSeq out = encode(json::error_handler_t::replace);
    out.ok = false;
    return out;
  }
}

ConversationEventPtr MakeConversationEvent(std::string conversationID, std::string runID,
                                           int64_t seq, std::string type, json payload,
                                           WallTime receivedAt) {
  auto ev = std::make_shared<ConversationEvent>();
  ev->ConversationID = std::move(conversationID);
  ev->RunID = std::move(runID);
  ev->Seq = seq;
  ev->Type = std::move(type);
  auto [text, ok] = Encode(payload);
  // The size is taken before the text is moved away, and is counted even when the payload did not
  // encode, so such an event still weighs against the byte limits.
  ev->approxBytes = static_cast<int64_t>(text.size());
  if (ok) ev->PayloadJSON = std::move(text);
  ev->ReceivedAt = receivedAt;
  return ev;
}

json ConversationEvent::ParsedPayload() const {
  // An empty text marks a payload that did not encode. It reads as an empty object instead of
  // being handed to the parser.
  if (PayloadJSON.empty()) return json::object();
  return rt::ParseJson<json>(PayloadJSON);
}

// ---- conversationStream ----------------------------------------------------------

bool conversationStream::runFinishedRecently(std::string_view runID) const {
  return std::find(finishedRuns.begin(), finishedRuns.end(), runID) != finishedRuns.end();
}

// Finds a buffered event by index instead of searching, which works because the buffer holds
// consecutive numbers just after evictedThroughSeq. With evictedThroughSeq 10 and lastSeq 15, seq
// 12 is at index 1. An evicted or not yet assigned seq gives null.
const ConversationEvent* conversationStream::eventAt(int64_t seq) const {
  if (seq <= evictedThroughSeq || seq > lastSeq) return nullptr;
  const auto idx = static_cast<size_t>(seq - evictedThroughSeq - 1);
  if (idx >= events.size() || events[idx]->Seq != seq) return nullptr;
  return events[idx].get();
}

// ---- conversationStreamStore -----------------------------------------------------

struct conversationStreamStore::EpochSource {
  boost::uuids::random_generator gen;
};

conversationStreamStore::conversationStreamStore(boost::asio::any_io_executor executor,
                                                 Callbacks callbacks, ConvStoreOptions options)
    : activityHub(std::make_shared<chatActivityHub>()),
      executor_(std::move(executor)),
      callbacks_(std::move(callbacks)),
      limits_(options.limits),
      onReaped_(std::move(options.onReaped)),
      stop_(rt::WithCancel(rt::Background())),
      epochs_(std::make_unique<EpochSource>()) {}

conversationStreamStore::~conversationStreamStore() { stop_->Cancel(); }

WallTime conversationStreamStore::now() const {
  return callbacks_.clock ? callbacks_.clock() : WallClock::now();
}

// Runs with the store's lock held, so the callback must not call a store method that takes the
// lock, as std::mutex does not nest. Without a callback the agent counts as offline.
bool conversationStreamStore::isOnlineLocked(std::string_view agentID) const {
  return callbacks_.isOnline && callbacks_.isOnline(agentID);
}

bool conversationStreamStore::retainFinishedSnapshotLocked(std::string_view agentID) const {
  return callbacks_.retainFinishedSnapshot && callbacks_.retainFinishedSnapshot(agentID);
}

// A random id for each stream created. A stream that was evicted and made again gets another
// epoch, so a browser that resumes with the old one is reset instead of having its cursor matched
// against unrelated numbers.
std::string conversationStreamStore::newStreamEpochLocked() {
  return boost::uuids::to_string(epochs_->gen());
}

// Finds the stream or creates it, and returns null only for a blank id. The pointer stays valid
// while other streams come and go, because map nodes do not move, but it dies with its own stream
// in eraseStreamLocked.
conversationStream* conversationStreamStore::streamLocked(std::string_view agentID,
                                                          std::string_view conversationID,
                                                          WallTime now) {
  const std::string_view agent = internal::TrimView(agentID);
  const std::string_view conv = internal::TrimView(conversationID);
  if (agent.empty() || conv.empty()) return nullptr;
  auto [it, created] = streams.try_emplace(agentScopedKey(agent, conv));
  conversationStream& st = it->second;
  if (created) {
    st.conversationID = std::string(conv);
    st.agentID = std::string(agent);
    st.streamEpoch = newStreamEpochLocked();
    st.updatedAt = now;
    // The new stream is counted before the bounds are checked, so it can push an older one out. It
    // is passed as the one to keep and so cannot be the victim itself.
    agentStreams[st.agentID].streams++;
    enforceAgentBoundsLocked(st);
    startReaper();
  }
  return &st;
}

namespace {

// The bytes a stream holds against its agent's bound.
int64_t HeldBytes(const conversationStream& st) {
  return st.eventsBytes +
         (st.latestSnapshot ? static_cast<int64_t>(st.latestSnapshot->EntriesJSON.size()) : 0);
}

}  // namespace

// Brings the agent's byte total in line with what the stream holds now. If 1000 bytes were charged
// and it holds 1400, the total rises by 400 and the bounds are checked; if it then shrinks to 600,
// the total falls by 800 and no check is needed.
void conversationStreamStore::chargeLocked(conversationStream& st) {
  const int64_t held = HeldBytes(st);
  if (held == st.chargedBytes) return;
  const bool grew = held > st.chargedBytes;
  agentStreams[st.agentID].bytes += held - st.chargedBytes;
  st.chargedBytes = held;
  if (grew) enforceAgentBoundsLocked(st);
}

// Erases other streams of the agent until both its stream count and its bytes fit, or until no
// stream is left that may go. It can destroy any unfollowed stream but keep, so callers must not
// hold references to the agent's other streams across it.
void conversationStreamStore::enforceAgentBoundsLocked(const conversationStream& keep) {
  auto usage = agentStreams.find(keep.agentID);
  if (usage == agentStreams.end()) return;
  const auto over = [&] {
    return usage->second.streams > limits_.maxStreamsPerAgent ||
           usage->second.bytes > limits_.maxStreamBytesPerAgent;
  };
  if (!over()) return;
  const std::string prefix = agentScopedKey(keep.agentID, "");
  while (over()) {
    // The least recently updated other stream of the agent that no browser
    // follows, one without a current run before one with. Followed streams
    // stay: browsers bound how many they follow, and ending a subscription
    // only for it to be made again would gain nothing.
    auto victim = streams.end();
    bool victimIdle = false;
    // The map is ordered, so the agent's streams lie side by side: the walk starts at the first
    // key with the prefix and ends at the first one without it.
    for (auto it = streams.lower_bound(prefix);
         it != streams.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      const conversationStream& st = it->second;
      if (&st == &keep || !st.subscribers.empty()) continue;
      const bool idle = !st.activity;
      // Having no run outranks age. A stream with a run updated at 10:00 loses the place to an
      // idle one updated at 10:05, which in turn gives way to an idle one updated at 10:01.
      if (victim == streams.end() || (idle && !victimIdle) ||
          (idle == victimIdle && st.updatedAt < victim->second.updatedAt)) {
        victim = it;
        victimIdle = idle;
      }
    }
    if (victim == streams.end()) return;  // each stream left is bounded by the per-stream limits
    static observability::Thinned evicted;
    if (evicted.Tick()) {
      observability::Warn("conversation_stream_evicted",
                          {{"agent_id", keep.agentID},
                           {"conversation_id", victim->second.conversationID},
                           {"streams", static_cast<uint64_t>(usage->second.streams)},
                           {"bytes", usage->second.bytes},
                           {"evicted_total", static_cast<uint64_t>(evicted.Count())}});
    }
    // The usage iterator survives this: keep still counts as a stream, so the agent's count cannot
    // reach zero and its entry is not erased.
    eraseStreamLocked(victim);
  }
}

// Removes a stream together with its share of the agent's usage and the run entries of its
// finished runs. It returns the next iterator, so a caller can erase while walking the map.
std::map<std::string, conversationStream>::iterator conversationStreamStore::eraseStreamLocked(
    std::map<std::string, conversationStream>::iterator it) {
  conversationStream& st = it->second;
  for (auto& [id, sub] : st.subscribers) {
    // Set before the close, so that the subscription's Overflowed tells this end from its own
    // Cleanup, which closes without setting the flag.
    sub->overflowed = true;
    sub->close();
  }
  for (const std::string& run : st.finishedRuns) runs.erase(agentScopedKey(st.agentID, run));
  if (auto usage = agentStreams.find(st.agentID); usage != agentStreams.end()) {
    // Takes back chargedBytes, the amount the total really contains, and not a fresh measurement,
    // which could differ if the stream changed since it was last charged.
    usage->second.bytes -= st.chargedBytes;
    if (--usage->second.streams == 0) agentStreams.erase(usage);
  }
  return streams.erase(it);
}

conversationStreamStore::agentStreamUsage conversationStreamStore::AgentStreamUsage(
    std::string_view agentID) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = agentStreams.find(internal::TrimView(agentID));
  return it == agentStreams.end() ? agentStreamUsage{} : it->second;
}

// Unlike streamLocked this never creates a stream, so a lookup cannot evict others or start the
// reaper.
conversationStream* conversationStreamStore::findStreamLocked(std::string_view agentID,
                                                              std::string_view conversationID) {
  if (internal::TrimView(agentID).empty() || internal::TrimView(conversationID).empty())
    return nullptr;
  auto it = streams.find(agentScopedKey(agentID, conversationID));
  return it == streams.end() ? nullptr : &it->second;
}

// Trims old events from the front of the buffer, then settles the stream's charge. Because only
// the front is cut, the remaining numbers stay consecutive, which eventAt and the replay index
// rely on.
void conversationStreamStore::evictStreamLocked(conversationStream& st, WallTime now) {
  const WallTime cutoff = now - limits_.eventRetention;
  const int64_t started = st.activity ? st.activity->StartedSeq : 0;

  // The latest content snapshot and everything after it stay while the
  // snapshot event is young, whatever the limits say.
  int64_t protectedFrom = 0;
  if (st.latestContentSnapshotSeq > 0) {
    const ConversationEvent* snap = st.eventAt(st.latestContentSnapshotSeq);
    if (snap && snap->ReceivedAt >= cutoff) {
      protectedFrom = st.latestContentSnapshotSeq;
    } else {
      // The snapshot event is too old or already gone from the buffer, so it protects nothing any
      // more and is forgotten.
      st.latestContentSnapshotSeq = 0;
    }
  }

  const size_t maxEvents = limits_.maxEvents;
  const auto trim = [&] {
    const size_t n = st.events.size();
    size_t i = 0;
    for (; i < n; ++i) {
      const ConversationEvent& ev = *st.events[i];
      if (protectedFrom > 0 && ev.Seq >= protectedFrom) break;
      // n - i is the number of events left if this one stays. With 5 events and a maxEvents of 3,
      // the first two go (5 and 4 are too many) and the third may stay.
      const bool withinLimits = n - i <= maxEvents && st.eventsBytes <= limits_.maxEventBytes;
      // Events of the current run are kept past the retention time, but only the age rule spares
      // them: the count and byte limits still cut into a running run.
      const bool keep = ev.ReceivedAt >= cutoff || (started > 0 && ev.Seq >= started);
      if (withinLimits && keep) break;
      st.eventsBytes -= ev.approxBytes;
      // Records how far the numbering has been lost. Subscribers' cursors are checked against this
      // to decide on a reset.
      st.evictedThroughSeq = std::max(st.evictedThroughSeq, ev.Seq);
    }
    if (i > 0) st.events.erase(st.events.begin(), st.events.begin() + static_cast<ptrdiff_t>(i));
  };
  trim();
  // What is left beyond the limits is the protected range: once it is larger
  // than the protection allows, it ends and the limits apply to it too.
  if (protectedFrom > 0 &&
      (st.events.size() > std::max(maxEvents, limits_.maxProtectedEvents) ||
       st.eventsBytes > std::max(limits_.maxEventBytes, limits_.maxProtectedBytes))) {
    protectedFrom = 0;
    st.latestContentSnapshotSeq = 0;
    trim();
  }
  // Charged only after trimming, so that bytes about to be dropped do not push out other streams.
  chargeLocked(st);
}

// Does its work once, however often it is called. The queue closes before the bell rings because a
// follower woken in Next looks at the queue again, and would go back to waiting if it found it
// still open.
void streamSubscriber::close() {
  if (closed) return;
  closed = true;
  ch->Close();
  if (bell) bell->RingNow();
}

// Offers the event to each subscriber without waiting, since the store's lock is held and one slow
// browser must not stall the agent's other work. Ended subscribers are dropped from the map on the
// way.
void conversationStreamStore::fanOutLocked(conversationStream& st, const ConversationEventPtr& ev) {
  for (auto it = st.subscribers.begin(); it != st.subscribers.end();) {
    streamSubscriber& sub = *it->second;
    if (sub.closed) {
      it = st.subscribers.erase(it);
      continue;
    }
    if (sub.ch->TrySend(ev) == rt::SendStatus::kOk) {
      if (sub.bell) sub.bell->Notify();
      ++it;
      continue;
    }
    // A subscriber that does not keep up ends here; the browser is reset and
    // subscribes again from what it has.
    sub.overflowed = true;
    sub.close();
    // With the entry gone, a later Cleanup of this subscription finds nothing to remove and
    // returns.
    it = st.subscribers.erase(it);
  }
}

// Numbers, stores and fans out one event. The stream's own id, number, run and type overwrite
// whatever the payload held under those four names, and a payload that is not an object is
// replaced by an empty one.
ConversationEventPtr conversationStreamStore::appendEventLocked(conversationStream& st,
                                                                std::string_view runID,
                                                                std::string_view type, json payload,
                                                                WallTime now) {
  if (!payload.is_object()) payload = json::object();
  st.lastSeq++;
  payload["conversation_id"] = st.conversationID;
  payload["run_id"] = std::string(runID);
  payload["seq"] = st.lastSeq;
  payload["type"] = std::string(type);
  ConversationEventPtr ev = MakeConversationEvent(st.conversationID, std::string(runID), st.lastSeq,
                                                  std::string(type), std::move(payload), now);
  storeEventLocked(st, ev, now);
  return ev;
}

// Does the work of appendEventLocked for a payload encoded beforehand. Only seq is written here,
// so conversation_id, run_id and type must already be in the payload's text.
ConversationEventPtr conversationStreamStore::appendEncodedEventLocked(
    conversationStream& st, std::string_view runID, std::string_view type,
    const payloadAroundSeq& payload, WallTime now) {
  st.lastSeq++;
  auto ev = std::make_shared<ConversationEvent>();
  ev->ConversationID = st.conversationID;
  ev->RunID = std::string(runID);
  ev->Seq = st.lastSeq;
  ev->Type = std::string(type);
  const std::string seq = std::to_string(st.lastSeq);
  std::string text;
  // The 6 is the length of "seq": with its quotes and colon. For event 42 the text thus needs 6 +
  // 2 bytes between head and tail.
  text.reserve(payload.head.size() + 6 + seq.size() + payload.tail.size());
  text.append(payload.head).append("\"seq\":").append(seq).append(payload.tail);
  ev->approxBytes = static_cast<int64_t>(text.size());
  if (payload.ok) ev->PayloadJSON = std::move(text);
  ev->ReceivedAt = now;
  storeEventLocked(st, ev, now);
  return ev;
}

void conversationStreamStore::storeEventLocked(conversationStream& st,
                                               const ConversationEventPtr& ev, WallTime now) {
  st.events.push_back(ev);
  st.eventsBytes += ev->approxBytes;
  st.lastEventAt = now;
  st.updatedAt = now;
  // Eviction runs after the push, so the limits cover the new event too. A single event above the
  // byte limit may be dropped again at once; the fan-out below still delivers it, as ev keeps it
  // alive.
  evictStreamLocked(st, now);
  fanOutLocked(st, ev);
}

// Sends an event to the current subscribers only. It takes no number and is not buffered, so
// lastSeq stays as it is and a later replay does not contain it. A seq already in the payload is
// removed, as it could be mistaken for a place in the stream.
ConversationEventPtr conversationStreamStore::publishLiveLocked(conversationStream& st,
                                                                std::string_view runID,
                                                                std::string_view type, json payload,
                                                                WallTime now) {
  if (!payload.is_object()) payload = json::object();
  payload["conversation_id"] = st.conversationID;
  payload["run_id"] = std::string(runID);
  payload["type"] = std::string(type);
  payload.erase("seq");
  ConversationEventPtr ev = MakeConversationEvent(st.conversationID, std::string(runID), 0,
                                                  std::string(type), std::move(payload), now);
  fanOutLocked(st, ev);
  return ev;
}

void conversationStreamStore::publishActivityLocked(conversationStream& st, WallTime now) {
  ConversationActivityEvent ev;
  ev.ConversationID = st.conversationID;
  ev.AgentID = st.agentID;
  ev.Workdir = st.workdir;
  ev.UpdatedAt = now;
  if (st.activity) {
    ev.RunID = st.activity->RunID;
    ev.ClientRequestID = st.activity->ClientRequestID;
    ev.State = st.activity->State;
    ev.Running = true;
    // The run's own workdir takes precedence over the stream's. SubscribeChatActivity builds its
    // initial events by the same rule, so the two must change together.
    if (!st.activity->Workdir.empty()) ev.Workdir = st.activity->Workdir;
  }
  activityHub->publish(ev);
}

// ---- Subscriptions ------------------------------------------------------------------

std::optional<ConversationSubscription> conversationStreamStore::SubscribeConversationStream(
    std::string_view agentID, std::string_view conversationID, int64_t afterSeq,
    std::string_view streamEpoch, boost::asio::any_io_executor executor) {
  const std::string agent = internal::Trim(agentID);
  const std::string conv = internal::Trim(conversationID);
  const std::string epoch = internal::Trim(streamEpoch);
  if (agent.empty() || conv.empty()) return std::nullopt;

  std::lock_guard<std::mutex> lock(mu);
  const WallTime t = now();
  // Not null here, because blank ids were turned away above. Subscribing to an unknown
  // conversation creates its stream, so a browser can follow it before its first event.
  conversationStream& st = *streamLocked(agent, conv, t);
  evictStreamLocked(st, t);

  int64_t cursor = std::max<int64_t>(afterSeq, 0);
  // The cursor is the last event the browser has. With evictedThroughSeq 10, a cursor of 10 only
  // needs 11 onwards and continues, while 9 has missed event 10 and is reset. A cursor of 0 claims
  // nothing and is not reset for evicted events.
  const bool reset = (!epoch.empty() && epoch != st.streamEpoch) || st.lastSeq < cursor ||
                     (cursor > 0 && st.evictedThroughSeq > cursor);
  if (reset) cursor = 0;

  ConversationSubscription out;
  out.AgentID = agent;
  out.ConversationID = st.conversationID;
  out.StreamEpoch = st.streamEpoch;
  out.LatestSeq = st.lastSeq;
  out.Reset = reset;

  // The buffer is numbered without gaps, so the replay starts at a known index.
  const int64_t firstBuffered = st.evictedThroughSeq + 1;
  // With evictedThroughSeq 10 the buffer starts at 11, so a cursor of 12 gives index 2, which is
  // event 13. A cursor before the buffer replays all of it.
  const size_t from =
      cursor >= firstBuffered ? static_cast<size_t>(cursor - firstBuffered + 1) : size_t{0};
  if (from < st.events.size())
    out.Events.assign(st.events.begin() + static_cast<ptrdiff_t>(from), st.events.end());

  if (st.activity) {
    const RunActivity& act = *st.activity;
    // The snapshot is added only if it belongs to the current run, the browser has nothing of that
    // run yet, and the buffer alone cannot tell it: the run's start was evicted or the run is
    // marked as needing one. With a start at 20 and evictedThroughSeq 25, a cursor of 0 gets it
    // and a cursor of 30 does not.
    if (st.latestSnapshot && st.latestSnapshot->RunID == act.RunID && cursor < act.StartedSeq &&
        (st.evictedThroughSeq >= act.StartedSeq || st.runNeedsSnapshot)) {
      out.Snapshot = st.latestSnapshot;
    }
  } else if (st.latestSnapshot && !st.latestSnapshot->RunID.empty() &&
             cursor < st.latestSnapshot->AsOfSeq &&
             st.evictedThroughSeq >= st.latestSnapshot->AsOfSeq) {
    // The run's own events are gone: the kept snapshot and a synthetic end
    // stand in for them.
    const RunSnapshot& snap = *st.latestSnapshot;
    out.Snapshot = snap;
    // The end takes the number after the snapshot, for example 41 for an AsOfSeq of 40. It goes
    // into this reply only; the stream's buffer and lastSeq do not change.
    const int64_t seq = snap.AsOfSeq + 1;
    json p = json::object();
    p["conversation_id"] = st.conversationID;
    p["run_id"] = snap.RunID;
    p["seq"] = seq;
    p["type"] = "run_finished";
    p["status"] = st.retainedFinishStatus.empty() ? "completed" : st.retainedFinishStatus;
    const std::string message = internal::Trim(st.retainedFinishMessage);
    if (!message.empty()) p["message"] = message;
    out.Events.push_back(MakeConversationEvent(st.conversationID, snap.RunID, seq, "run_finished",
                                               std::move(p), st.updatedAt));
  }
  out.Activity = st.activity;

  // Registered under the same lock hold that copied the replay, so an event appended afterwards
  // goes to the queue: none is lost between the two and none comes twice.
  auto sub = std::make_shared<streamSubscriber>();
  sub->id = ++nextSubID;
  sub->ch = rt::MakeChan<ConversationEventPtr>(kStreamSubscriberQueueSize);
  if (executor) sub->bell = std::make_shared<internal::subscriberBell>(wakers_.For(executor));
  st.subscribers.emplace(sub->id, sub);
  out.EventCh = sub->ch;
  out.Bell = sub->bell;

  // Weak, so a subscription that is still held does not keep the store alive. This needs the store
  // to be owned by a shared_ptr, as Chat's constructor does.
  std::weak_ptr<conversationStreamStore> weak = weak_from_this();
  const std::string key = agentScopedKey(agent, conv);
  // Looks the stream up again by key instead of keeping a pointer, since it may have been evicted
  // and made anew in the meantime. Comparing the subscriber itself makes sure only this one is
  // removed, and a second call does nothing.
  out.Cleanup = [weak, key, sub] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard<std::mutex> lock(self->mu);
    auto st = self->streams.find(key);
    if (st == self->streams.end()) return;
    auto it = st->second.subscribers.find(sub->id);
    if (it == st->second.subscribers.end() || it->second != sub) return;
    st->second.subscribers.erase(it);
    sub->close();
  };
  // The flag is written under the store's lock by the fan-out and by stream eviction, so it is
  // read under that lock while the store exists.
  out.Overflowed = [weak, sub] {
    if (auto self = weak.lock()) {
      std::lock_guard<std::mutex> lock(self->mu);
      return sub->overflowed;
    }
    return sub->overflowed;  // the store is gone: nobody writes the flag any more
  };
  return out;
}

boost::asio::awaitable<rt::RecvResult<ConversationEventPtr>> ConversationSubscription::Next(
    rt::ContextPtr ctx) {
  // Without an executor at subscription there is no bell, and the queue is awaited directly. In
  // both cases the coroutine works through this, so the subscription must stay in place until Next
  // has finished.
  if (!Bell) co_return co_await EventCh->Recv(std::move(ctx));
  using Result = rt::RecvResult<ConversationEventPtr>;
  // An item, or the end once the queue is closed and drained; nothing when
  // the queue is open and empty. Closed is read first: nothing is queued
  // after the close, so a closed queue found empty stays empty.
  auto take = [this]() -> std::optional<Result> {
    const bool closed = EventCh->Closed();
    if (std::optional<ConversationEventPtr> item = EventCh->TryRecv()) {
      Result r;
      r.status = rt::RecvStatus::kOk;
      r.item = std::move(item);
      return r;
    }
    if (closed) return Result{};  // kClosed
    return std::nullopt;
  };
  // Marks the follower busy again once it stops waiting, also when the wait
  // never resumes (its loop is torn down), so nobody hands the bell on for it.
  struct busyAgain {
    internal::subscriberBell* bell;
    ~busyAgain() { bell->signalled.store(true); }
  };
  for (;;) {
    // Cancellation is checked before the queue, so a cancelled follower ends even if events are
    // still waiting.
    if (ctx && ctx->Done()) {
      Result r;
      r.status = rt::RecvStatus::kCanceled;
      r.err = ctx->Err();
      co_return r;
    }
    if (std::optional<Result> r = take()) co_return std::move(*r);
    busyAgain guard{Bell.get()};
    Bell->signalled.store(false);
    // An event queued between the first take and the clearing of the flag may have found the
    // follower marked busy and rung nothing. This second look finds it; without it the event could
    // lie there until a later ring.
    if (std::optional<Result> r = take()) co_return std::move(*r);
    rt::RecvResult<char> rung = co_await Bell->ring->Recv(ctx);
    // Any other result is only a hint to look at the queue again. A ring with nothing queued
    // therefore does no harm: the loop takes nothing and waits once more.
    if (rung.status == rt::RecvStatus::kCanceled) {
      Result r;
      r.status = rt::RecvStatus::kCanceled;
      r.err = std::move(rung.err);
      co_return r;
    }
  }
}

std::vector<RunActivity> conversationStreamStore::ActiveConversationActivities() {
  std::lock_guard<std::mutex> lock(mu);
  std::vector<RunActivity> out;
  for (const auto& [key, st] : streams) {
    if (!st.activity) continue;
    RunActivity act = *st.activity;
    // The id is taken from the stream, whatever the activity itself carries, so each returned copy
    // names the agent it belongs to.
    act.AgentID = st.agentID;
    out.push_back(std::move(act));
  }
  return out;
}

ChatActivitySubscription conversationStreamStore::SubscribeChatActivity() {
  std::lock_guard<std::mutex> lock(mu);
  std::vector<ConversationActivityEvent> initial;
  for (const auto& [key, st] : streams) {
    if (!st.activity) continue;
    const RunActivity& act = *st.activity;
    ConversationActivityEvent ev;
    ev.ConversationID = st.conversationID;
    ev.AgentID = st.agentID;
    ev.RunID = act.RunID;
    ev.ClientRequestID = act.ClientRequestID;
    ev.Running = true;
    ev.State = act.State;
    ev.Workdir = act.Workdir.empty() ? st.workdir : act.Workdir;
    ev.UpdatedAt = act.UpdatedAt;
    initial.push_back(std::move(ev));
  }
  // The initial list and the subscription are made under one lock hold, so no change of activity
  // published under the store's lock can fall between them.
  return activityHub->subscribeLocked(std::move(initial));
}

// ---- The chat family ------------------------------------------------------------------

Chat::Chat(internal::RegistryView core, ConvStoreOptions options) : core_(core) {
  conversationStreamStore::Callbacks cb;
  // The store calls these with its lock held; they take the registry's read
  // lock, which always comes after the store's.
  cb.isOnline = [core](std::string_view agent) { return core.IsOnline(agent); };
  cb.retainFinishedSnapshot = [core](std::string_view agent) {
    return core.SupportsCapability(agent, kCapabilityTervald);
  };
  cb.clock = [core] { return core.Now(); };
  // The retention is copied here because options is moved into the store below. The callback uses
  // this Chat, so it must not run once the Chat is gone.
  cb.afterReap = [this, idle = options.limits.idleRetention](WallTime t) {
    ageChatQueueSnapshots(t, idle);
  };
  cb.owner = [core] { return std::weak_ptr<const void>(core.Keep()); };
  // Has to be a shared_ptr, since subscriptions take weak references to the store from within it.
  // It also comes before the ingress, which is given the same store.
  store_ = std::make_shared<conversationStreamStore>(core_.Executor(), std::move(cb),
                                                     std::move(options));
  queue_ = std::make_shared<chatQueueHub>();
  ingress_ = std::make_shared<chatIngress>(store_);
  clarifyDeltas_ = std::make_shared<clarifyDeltaHub>();
}

Chat::~Chat() = default;

boost::asio::awaitable<AckRef> Chat::IngestBatch(std::string agent_id,
                                                 Ref<v2::ChatIngressBatch> batch,
                                                 rt::ContextPtr session_done) {
  // Nothing is awaited here: the ingress's awaitable is passed on, and the caller must co_await it
  // to get the ack.
  return ingress_->ingestChatIngressBatch(std::move(agent_id), std::move(batch),
                                          std::move(session_done));
}

boost::asio::awaitable<AckRef> Chat::IngestFragment(std::string agent_id,
                                                    Ref<v2::ChatIngressFragment> fragment,
                                                    rt::ContextPtr session_done) {
  return ingress_->ingestChatIngressFragment(std::move(agent_id), std::move(fragment),
                                             std::move(session_done));
}

std::vector<AckRef> Chat::IngestResume(std::string_view agent_id,
                                       const v2::ChatIngressResume* resume) {
  // Unlike batches and fragments, a resume is answered synchronously, and with a list of acks
  // instead of one.
  return ingress_->resumeNow(agent_id, resume);
}

void Chat::OnRuntimeStatus(std::string_view agent_id, const v2::RuntimeStatusEvent* report,
                           WallTime now) {
  store_->onRuntimeStatus(agent_id, report, now);
}

// The legacy chat path: the agent's session epoch is read (registry lock)
// before the store's lock is taken.
void Chat::IngestChatEvent(std::string_view agent_id, std::string_view request_id,
                           const v2::ChatEvent* event) {
  ingestLegacyChatEvent(*store_, agent_id, core_.SessionEpoch(agent_id), request_id, event);
}

void Chat::IngestChatControl(std::string_view agent_id, std::string_view request_id,
                             const v2::ChatControlEvent* event) {
  ingestLegacyChatControl(*store_, agent_id, core_.SessionEpoch(agent_id), request_id, event);
}

void Chat::IngestRuntimeSnapshot(std::string_view agent_id,
                                 const v2::ChatRuntimeSnapshot* snapshot) {
  ingestLegacyRuntimeSnapshot(*store_, agent_id, core_.SessionEpoch(agent_id), snapshot);
}

void Chat::ForgetAgent(std::string_view agent_id) {
  // The agent's state lives in two places, the store's ingress records and the chat queue records,
  // and both have to be dropped for it to be forgotten.
  store_->forgetAgentIngress(agent_id);
  forgetChatQueueRecords(agent_id);
}

std::optional<ConversationSubscription> Chat::SubscribeConversationStream(
    std::string_view agent_id, std::string_view conversation_id, int64_t after_seq,
    std::string_view stream_epoch, boost::asio::any_io_executor executor) {
  return store_->SubscribeConversationStream(agent_id, conversation_id, after_seq, stream_epoch,
                                             std::move(executor));
}

std::vector<RunActivity> Chat::ActiveConversationActivities() {
  return store_->ActiveConversationActivities();
}

ChatActivitySubscription Chat::SubscribeChatActivity() { return store_->SubscribeChatActivity(); }

}  // namespace bellwick::session
