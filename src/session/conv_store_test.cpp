/*
 * Drives a conversation event store through its public calls and, under its lock, its internal
 * state, checking numbering, encoding, eviction and delivery. An appended event gets the next seq
 * of its stream, is encoded and charged by length, is offered to live subscribers, and stays
 * buffered until a count, byte or age limit drops it. A subscription joins a replay of that buffer
 * to a queue of later events, plus a run snapshot where the buffer no longer tells the whole
 * story. Calls whose names end in Locked are made inside WithLock, and the fixtures share one
 * store, which Make replaces when a test needs other limits.
 */
#include "session/conv_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "session/internal/chat_test_support.h"

namespace bellwick::session {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::DrainNow;
using testing::StoreTest;

TEST(AgentScopedKeyTest, TrimsBothIdsAndJoinsThemWithOneNul) {
  // The explicit length 12 is 7 + 1 + 4. Without it the string would be built from a C string and
  // stop at the NUL, dropping "conv".
  EXPECT_EQ(agentScopedKey(" agent-1\t", "\nconv "), std::string("agent-1\0conv", 12));
  // A blank conversation id still leaves the separator, so the key is 7 + 1 = 8 bytes and differs
  // from the bare agent id.
  EXPECT_EQ(agentScopedKey("agent-1", "   "), std::string("agent-1\0", 8));
  EXPECT_EQ(agentScopedKey("a", " b"), agentScopedKey(" a ", "b\t"));
}

// ---- Storing ----------------------------------------------------------------------

class ConvStoreTest : public StoreTest {
 public:
  // Creates the stream if it is not there yet, then starts the run on it. Starting a run takes a
  // seq of its own: on a new stream the start is 1 and the first token after it is 2, which the
  // expected numbers in the tests below count on.
  void StartRun(const std::string& conv, const std::string& run) {
    store_->WithLock([&](conversationStreamStore& s) {
      s.runStartedLocked(*s.streamLocked("agent-1", conv, Now()), run, "", Now());
    });
  }
};

// The producer's payload claims seq 99, type "bogus" and run "x". All three must be overwritten,
// since a client that reads only the payload has to see the same position and run as the event's
// fields.
TEST_F(ConvStoreTest, StoredEventCarriesTheStoreKeysOverTheProducers) {
  auto ev = Append("c1", "r1", "token",
                   json{{"seq", 99}, {"type", "bogus"}, {"run_id", "x"}, {"text", "hi"}});
  Append("c1", "r1", "token");  // a missing payload becomes an object
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Seq, 1);
  EXPECT_EQ(ev->Type, "token");
  EXPECT_EQ(ev->RunID, "r1");
  EXPECT_EQ(ev->ConversationID, "c1");
  EXPECT_EQ(ev->ParsedPayload(), (json{{"conversation_id", "c1"},
                                       {"run_id", "r1"},
                                       {"seq", 1},
                                       {"text", "hi"},
                                       {"type", "token"}}));
  // Encoded once, members in byte order of their names, charged its length.
  EXPECT_EQ(ev->PayloadJSON,
            R"({"conversation_id":"c1","run_id":"r1","seq":1,"text":"hi","type":"token"})");
  // The charge equals the encoded length, so the byte cap limits the text that is really held.
  EXPECT_EQ(ev->approxBytes, static_cast<int64_t>(ev->PayloadJSON.size()));

  conversationStream& st = Stream("c1");
  store_->WithLock([&](conversationStreamStore&) {
    EXPECT_EQ(st.lastSeq, 2);
    EXPECT_EQ(st.events.back()->ParsedPayload().at("seq"), 2);
    // eventsBytes is a running total that eviction relies on. It must match the sum over the
    // buffered events after each append.
    EXPECT_EQ(st.eventsBytes, ev->approxBytes + st.events.back()->approxBytes);
    EXPECT_EQ(st.lastEventAt, Now());
  });
}

// The byte cap counts what a payload really takes, however deep its nesting.
TEST_F(ConvStoreTest, ByteCapChargesTheRealSerialisedSizeOfDeepPayloads) {
  ConvStoreLimits limits;
  limits.maxEventBytes = 1 << 20;
  Make(limits);
  // The string alone is 65536 bytes, so 16 of them would fill 1 MiB exactly. The surrounding
  // members push each event above that, and only 15 fit.
  const std::string big(64 * 1024, 'x');
  const json deep = {{"a", {{"b", {{"c", {{"d", big}}}}}}}};
  for (int i = 0; i < 40; ++i) Append("c1", "r1", "token", deep);

  conversationStream& st = Stream("c1");
  store_->WithLock([&](conversationStreamStore&) {
    const ConversationEvent& last = *st.events.back();
    EXPECT_EQ(last.approxBytes, static_cast<int64_t>(last.ParsedPayload().dump().size()));
    EXPECT_GT(last.approxBytes, static_cast<int64_t>(big.size()));
    EXPECT_LE(st.eventsBytes, limits.maxEventBytes);
    // Division gives the exact count because the events left all have two-digit seqs and so equal
    // sizes. With 15 of 40 kept, the next line expects 25 evicted.
    EXPECT_EQ(st.events.size(), static_cast<size_t>(limits.maxEventBytes / last.approxBytes));
    EXPECT_EQ(st.evictedThroughSeq, 40 - static_cast<int64_t>(st.events.size()));
  });
}

// A string with invalid UTF-8 cannot be dumped as JSON. The event still takes its seq and counts
// towards the byte cap, so such payloads cannot pile up for free; readers get empty text and an
// empty object.
TEST_F(ConvStoreTest, PayloadThatDoesNotEncodeIsStillChargedAndCarriesNoText) {
  auto ev = Append("c1", "r1", "token", json{{"text", std::string("bad \xff\xfe bytes")}});
  EXPECT_TRUE(ev->PayloadJSON.empty());
  EXPECT_GT(ev->approxBytes, 40);
  EXPECT_EQ(ev->Seq, 1);
  EXPECT_EQ(ev->ParsedPayload(), json::object());
}

// A payload encoded before the lock around its "seq" member joins with the
// number into the very text the whole object encodes to, wherever its
// members sort, and the "seq" it carries itself is dropped.
TEST(EncodeAroundSeqTest, JoinsWithTheNumberIntoTheWholeObjectsText) {
  // The cases move the place of "seq" in the byte order. For {} the head is "{" and the tail "}";
  // for "a" the comma ends the head, and for "z" it starts the tail. The names "se" and "sep" sort
  // before "seq", "seqa" and "sequence" after it, and a nested "seq" must stay untouched.
  const std::vector<json> cases = {
      json::object(),
      json{{"a", 1}},
      json{{"z", "last"}},
      json{{"conversation_id", "c"}, {"run_id", "r"}, {"type", "token"}, {"text", "hi"}},
      json{{"se", 1},
           {"seq", 5},
           {"seqa", 2},
           {"sep", 3},
           {"sequence", 4},
           {"\x01", 0},
           {"\x7f/~", 6}},
      json{{"nested", {{"seq", 7}, {"list", {1, "two", nullptr, 3.5, true}}}},
           {"zz", json::array()}},
      json{{"quote\"key", "line\nbreak \\ tab\t"},
           {"unicode \u00e9", "\u65e5\u672c \xf0\x9f\x98\x80"}},
  };
  for (const json& c : cases) {
    payloadAroundSeq parts = EncodeAroundSeq(c);
    EXPECT_TRUE(parts.ok) << c.dump();
    json whole = c;
    // Assignment adds the member or replaces the 5 that one case carries, so a leftover old seq
    // would show up as a difference in the text.
    whole["seq"] = 42;
    EXPECT_EQ(parts.head + "\"seq\":42" + parts.tail, whole.dump()) << c.dump();
  }
  // Invalid UTF-8 does not encode: measured with the bad bytes replaced.
  const json bad = {{"text", std::string("bad \xff bytes")}, {"a", 1}};
  // Head and tail are filled even when ok is false, so the payload's length can still be charged
  // although its text is not used.
  payloadAroundSeq parts = EncodeAroundSeq(bad);
  EXPECT_FALSE(parts.ok);
  json whole = bad;
  whole["seq"] = 1;
  EXPECT_EQ(parts.head + "\"seq\":1" + parts.tail,
            whole.dump(-1, ' ', false, json::error_handler_t::replace));
}

// ---- Eviction ---------------------------------------------------------------------------

class ConvStoreEvictionTest : public ConvStoreTest {
 public:
  void SetSnapshotSeq(int64_t seq) {
    store_->WithLock([&](conversationStreamStore& s) {
      // Sets the field directly instead of going through a run. The stream must exist already,
      // because findStreamLocked returns null for an unknown one.
      s.findStreamLocked("agent-1", "c1")->latestContentSnapshotSeq = seq;
    });
  }
  // With a one-digit seq and a two-letter run id, each of these events encodes to 75 bytes, the
  // same as the unit event, so byte caps can be given in whole events.
  void Tokens(int n, const std::string& run = "r1") {
    for (int i = 0; i < n; ++i) Append("c1", run, "token", json{{"text", "abcd"}});
  }
};

struct EvictionCase {
  std::string name;
  // A function rather than a value, because the size of a small event is measured only when the
  // test runs.
  std::function<ConvStoreLimits(int64_t unit)> limits;  // unit: bytes of one small event
  std::function<void(ConvStoreEvictionTest&)> steps;
  // wantFirst above wantLast stands for an empty buffer. wantEvictedThrough is the highest seq
  // dropped so far.
  int64_t wantFirst, wantLast, wantEvictedThrough;
  int64_t wantSnapshotSeq = 0;
};

TEST_F(ConvStoreEvictionTest, CountSizeAndAgeLimits) {
  // The payload already holds the members the store adds, so this size matches that of an event
  // stored by Tokens.
  const int64_t unit = MakeConversationEvent("c1", "r1", 1, "token",
                                             json{{"conversation_id", "c1"},
                                                  {"run_id", "r1"},
                                                  {"seq", 1},
                                                  {"text", "abcd"},
                                                  {"type", "token"}},
                                             Now())
                           ->approxBytes;
  // The byte cap is given in small events, and 0 keeps the default. withLimits(100, 3) allows 225
  // bytes, so of five tokens the last three stay and seqs 1 and 2 go.
  auto withLimits = [](size_t events, int64_t bytes) {
    return [=](int64_t unitBytes) {
      ConvStoreLimits l;
      l.maxEvents = events;
      l.maxEventBytes = bytes > 0 ? bytes * unitBytes : l.maxEventBytes;
      return l;
    };
  };
  auto defaults = [](int64_t) { return ConvStoreLimits{}; };
  // The other members add 71 bytes, giving 1048447 per event. Eight fit in 8 MiB (8388608), and
  // the ninth goes over by enough to evict just one.
  const std::string mib((1 << 20) - 200, 'm');  // one event just under 1 MiB

  const std::vector<EvictionCase> cases = {
      {"count: the oldest go first", withLimits(4, 0), [](auto& t) { t.Tokens(6); }, 3, 6, 2},
      {"bytes: the buffer stays within its cap", withLimits(100, 3), [](auto& t) { t.Tokens(5); },
       3, 5, 2},
      {"count at 4096: one more evicts the oldest", defaults, [](auto& t) { t.Tokens(4097); }, 2,
       4097, 1},
      {"bytes at 8 MiB: the ninth MiB evicts the first", defaults,
       [&](auto& t) {
         for (int i = 0; i < 9; ++i) t.Append("c1", "r1", "token", json{{"text", mib}});
       },
       2, 9, 1},
      {"age: events older than 600 s go", defaults,
       [](auto& t) {
         t.Tokens(2);
         t.Advance(601s);
         t.Tokens(1);
       },
       3, 3, 2},
      {"age: 600 s exactly is still young", defaults,
       [](auto& t) {
         // The age limit is exclusive: at exactly 600 s nothing goes, while the case above loses
         // both old events at 601 s.
         t.Tokens(2);
         t.Advance(600s);
         t.Tokens(1);
       },
       1, 3, 0},
      {"age: the current run's events stay while within limits", defaults,
       [](auto& t) {
         // Seq 1 belongs to r0, the start of r1 is 2, and its tokens are 3, 4 and, after the wait,
         // 5. Seqs 2 to 4 are as old as seq 1 but belong to the current run, so only 1 goes.
         t.Tokens(1, "r0");
         t.StartRun("c1", "r1");
         t.Tokens(2);
         t.Advance(601s);
         t.Tokens(1);
       },
       2, 5, 1},
      {"count: the current run's events go when over the limit", withLimits(3, 0),
       [](auto& t) {
         // The start is 1 and the tokens are 2 to 5. Belonging to the current run shields events
         // from the age limit but not from the count, so even the run's start is dropped.
         t.StartRun("c1", "r1");
         t.Tokens(4);
       },
       3, 5, 2},
      {"snapshot: protects itself and what follows over the count", withLimits(2, 0),
       [](auto& t) {
         // The snapshot is seq 2, with tokens 3 to 5 behind it. A count of 2 alone would leave 4
         // and 5; the protection keeps four events and lets only seq 1 go.
         t.Tokens(1);
         t.Append("c1", "r1", "run_content_snapshot");
         t.SetSnapshotSeq(2);
         t.Tokens(3);
       },
       2, 5, 1, 2},
      {"snapshot: older than 600 s it stops protecting", withLimits(2, 0),
       [](auto& t) {
         // Same start as the case above, but after 601 s the snapshot has expired. Seqs 1 to 5 all
         // go, and the remembered snapshot seq returns to 0 so that it does not point at an
         // evicted event.
         t.Tokens(1);
         t.Append("c1", "r1", "run_content_snapshot");
         t.SetSnapshotSeq(2);
         t.Tokens(3);
         t.Advance(601s);
         t.Tokens(1);
       },
       6, 6, 5, 0},
      {"an event above the byte cap is evicted at once", withLimits(100, 1),
       [](auto& t) {
         // The first token fills the cap exactly. The large one exceeds it alone, so both are
         // evicted and the expected range 3 to 2 means empty.
         t.Tokens(1);
         t.Append("c1", "r1", "token", json{{"text", std::string(500, 'z')}});
       },
       3, 2, 2},
  };

  for (const EvictionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so seqs start again at 1 and nothing evicted earlier counts.
    Make(c.limits(unit));
    Stream("c1");
    c.steps(*this);
    store_->WithLock([&](conversationStreamStore& s) {
      conversationStream& st = *s.findStreamLocked("agent-1", "c1");
      EXPECT_EQ(st.evictedThroughSeq, c.wantEvictedThrough);
      EXPECT_EQ(st.latestContentSnapshotSeq, c.wantSnapshotSeq);
      if (c.wantFirst > c.wantLast) {
        EXPECT_TRUE(st.events.empty());
      } else {
        ASSERT_FALSE(st.events.empty());
        EXPECT_EQ(st.events.front()->Seq, c.wantFirst);
        EXPECT_EQ(st.events.back()->Seq, c.wantLast);
      }
      int64_t sum = 0;
      for (const auto& ev : st.events) sum += ev->approxBytes;
      EXPECT_EQ(st.eventsBytes, sum);
      // Buffered seqs have no holes: they run from evictedThroughSeq + 1 to lastSeq. For six
      // tokens under a count of 4 that is 6 - 2 = 4 events.
      EXPECT_EQ(static_cast<int64_t>(st.events.size()), st.lastSeq - st.evictedThroughSeq);
    });
  }
}

// ---- Subscriptions --------------------------------------------------------------------------

struct ReplayCase {
  std::string name;
  std::string conv;
  int64_t afterSeq;
  std::string epoch;  // "=" for the stream's own epoch
  // Reset tells the client that its position cannot be continued and that what it holds should
  // give way to the replay.
  bool wantReset;
  std::vector<int64_t> wantSeqs;
};

TEST_F(ConvStoreTest, SubscribingReplaysExactlyWhatIsMissing) {
  ConvStoreLimits limits;
  limits.maxEvents = 3;
  Make(limits);
  for (int i = 0; i < 3; ++i) Append("fresh", "r1", "token");
  for (int i = 0; i < 5; ++i) Append("trimmed", "r1", "token");  // evicted through 2

  // A position is continued only if the epoch matches and the next event is still there. On
  // "trimmed", after 2 works because 3 is buffered, while after 1 resets because 2 is gone.
  // Position 0 means a client with no history, so it gets what is left without a reset. A reset
  // replays the whole buffer, whatever position was asked for.
  const std::vector<ReplayCase> cases = {
      {"unknown conversation without epoch", "new-1", 0, "", false, {}},
      {"unknown conversation with an epoch", "new-2", 0, "old-epoch", true, {}},
      {"negative counts as 0", "fresh", -5, "", false, {1, 2, 3}},
      {"after 1 with the stream's epoch", "fresh", 1, "=", false, {2, 3}},
      {"after the last event", "fresh", 3, "=", false, {}},
      {"beyond the last event", "fresh", 4, "=", true, {1, 2, 3}},
      {"another epoch", "fresh", 2, "some-other-epoch", true, {1, 2, 3}},
      {"before what the buffer holds", "trimmed", 1, "=", true, {3, 4, 5}},
      {"0 with evicted events", "trimmed", 0, "", false, {3, 4, 5}},
      {"at the evicted edge", "trimmed", 2, "=", false, {3, 4, 5}},
      {"inside the buffer", "trimmed", 4, "=", false, {5}},
  };
  for (const ReplayCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string epoch = c.epoch;
    // Epochs are made at run time, so the table can only mark the place for one.
    if (epoch == "=") epoch = Stream(c.conv).streamEpoch;
    // The padded ids check that a subscription trims them as the stream key does; otherwise it
    // would open a second, empty stream.
    auto sub = store_->SubscribeConversationStream(" agent-1 ", " " + c.conv, c.afterSeq, epoch);
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->AgentID, "agent-1");
    EXPECT_EQ(sub->ConversationID, c.conv);
    EXPECT_EQ(sub->Reset, c.wantReset);
    EXPECT_EQ(Seqs(sub->Events), c.wantSeqs);
    EXPECT_EQ(sub->StreamEpoch, Stream(c.conv).streamEpoch);
    EXPECT_EQ(sub->LatestSeq, Stream(c.conv).lastSeq);
    EXPECT_FALSE(sub->Activity);
    EXPECT_FALSE(sub->Snapshot);
    sub->Cleanup();
  }
  // A blank agent or conversation id yields no subscription and creates no stream.
  EXPECT_FALSE(store_->SubscribeConversationStream(" ", "c", 0, ""));
  EXPECT_FALSE(store_->SubscribeConversationStream("agent-1", "", 0, ""));
  // The four are "fresh", "trimmed", "new-1" and "new-2": subscribing to an unknown conversation
  // creates its stream, so that later events find the subscriber.
  EXPECT_EQ(store_->WithLock([](auto& s) { return s.streams.size(); }), 4u);
}

TEST_F(ConvStoreTest, SubscriberIdsCountFromOneAcrossStreams) {
  auto a = store_->SubscribeConversationStream("agent-1", "c1", 0, "");
  auto b = store_->SubscribeConversationStream("agent-2", "c9", 0, "");
  ASSERT_TRUE(a && b);
  store_->WithLock([](conversationStreamStore& s) {
    // The counter belongs to the store, not to a stream, and holds the last id handed out, hence 2
    // after two subscriptions.
    EXPECT_EQ(s.nextSubID, 2);
    EXPECT_EQ(s.findStreamLocked("agent-1", "c1")->subscribers.begin()->first, 1);
    EXPECT_EQ(s.findStreamLocked("agent-2", "c9")->subscribers.begin()->first, 2);
  });
}

// Replay and the start of live delivery happen under one hold of the lock: a
// producer running all the while leaves neither a gap nor a duplicate.
TEST_F(ConvStoreTest, ReplayAndLiveDeliveryNeitherLoseNorRepeatAnEvent) {
  // Fewer than the 256 places of a subscriber's queue, so the subscription cannot overflow even
  // though nothing drains it until the producer is done.
  constexpr int kEvents = 200;
  std::thread producer([&] {
    for (int i = 0; i < kEvents; ++i) Append("c1", "r1", "token");
  });
  // Subscribe while the producer runs (after at least one event is stored).
  auto lastSeq = [&] {
    return store_->WithLock([](conversationStreamStore& s) {
      auto* st = s.findStreamLocked("agent-1", "c1");
      // A missing stream counts as 0, because the producer may not have stored anything yet.
      return st ? st->lastSeq : 0;
    });
  };
  while (lastSeq() == 0) std::this_thread::yield();
  auto sub = store_->SubscribeConversationStream("agent-1", "c1", 0, "");
  ASSERT_TRUE(sub);
  // Joining first makes the later drain complete: it takes only what is queued at that moment.
  producer.join();

  // Replayed events come first, live ones after them. Comparing the joined list with 1 to 200
  // catches a gap, a repeat and a wrong order at once.
  std::vector<int64_t> seen = Seqs(sub->Events);
  for (const auto& ev : DrainNow(sub->EventCh)) seen.push_back(ev->Seq);
  std::vector<int64_t> want;
  for (int i = 1; i <= kEvents; ++i) want.push_back(i);
  EXPECT_EQ(seen, want);
  sub->Cleanup();
}

TEST_F(ConvStoreTest, SubscriberWhoseQueueOverflowsIsResetAndOthersGoOn) {
  auto slow = store_->SubscribeConversationStream("agent-1", "c1", 0, "");
  auto fast = store_->SubscribeConversationStream("agent-1", "c1", 0, "");
  ASSERT_TRUE(slow && fast);
  std::vector<int64_t> fastSeen;
  // Exactly fills the slow queue with 256 events, while the fast one is emptied after each append.
  for (size_t i = 0; i < kStreamSubscriberQueueSize; ++i) {
    Append("c1", "r1", "token");
    for (const auto& ev : DrainNow(fast->EventCh)) fastSeen.push_back(ev->Seq);
  }
  // A full queue is not yet an overflow; only an event that finds no room ends the subscription.
  EXPECT_FALSE(slow->EventCh->Closed());
  EXPECT_FALSE(slow->Overflowed());

  Append("c1", "r1", "token");  // the 257th
  for (const auto& ev : DrainNow(fast->EventCh)) fastSeen.push_back(ev->Seq);
  EXPECT_EQ(fastSeen.size(), kStreamSubscriberQueueSize + 1);
  EXPECT_EQ(fastSeen.back(), 257);
  EXPECT_TRUE(slow->EventCh->Closed());
  EXPECT_TRUE(slow->Overflowed());
  EXPECT_FALSE(fast->Overflowed());
  // Closing keeps what was queued, so the slow reader still gets 1 to 256 and knows from where to
  // resume.
  auto slowSeen = DrainNow(slow->EventCh);
  ASSERT_EQ(slowSeen.size(), kStreamSubscriberQueueSize);
  EXPECT_EQ(slowSeen.back()->Seq, 256);
  // The overflowed subscriber has been taken off the stream, so later appends no longer try to
  // reach it.
  EXPECT_EQ(Stream("c1").subscribers.size(), 1u);
  EXPECT_EQ(Stream("c1").lastSeq, 257);  // stored all the same

  // Cleanup after an overflow changes nothing; a new subscription picks up.
  slow->Cleanup();
  EXPECT_EQ(Stream("c1").subscribers.size(), 1u);
  // Resuming after 256 with the same epoch replays just 257, the event that did not fit.
  auto again = store_->SubscribeConversationStream("agent-1", "c1", 256, Stream("c1").streamEpoch);
  EXPECT_FALSE(again->Reset);
  EXPECT_EQ(Seqs(again->Events), std::vector<int64_t>{257});
}

// Delivery does not depend on the buffer: an event of more than 500 bytes under a cap of 100 is
// evicted in the same append, yet it arrives live. A later replay can no longer supply it.
TEST_F(ConvStoreTest, EventAboveTheByteCapStillReachesLiveSubscribers) {
  ConvStoreLimits limits;
  limits.maxEventBytes = 100;
  Make(limits);
  auto sub = store_->SubscribeConversationStream("agent-1", "c1", 0, "");
  Append("c1", "r1", "token", json{{"text", std::string(500, 'z')}});
  auto got = DrainNow(sub->EventCh);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Seq, 1);
  EXPECT_EQ(Stream("c1").evictedThroughSeq, 1);
  EXPECT_TRUE(Stream("c1").events.empty());
}

TEST_F(ConvStoreTest, CleanupEndsTheSubscriptionOnce) {
  auto sub = store_->SubscribeConversationStream("agent-1", "c1", 0, "");
  auto other = store_->SubscribeConversationStream("agent-1", "c1", 0, "");
  Append("c1", "r1", "token");
  sub->Cleanup();
  EXPECT_TRUE(sub->EventCh->Closed());
  EXPECT_EQ(Stream("c1").subscribers.size(), 1u);
  sub->Cleanup();  // a second call does nothing
  EXPECT_EQ(Stream("c1").subscribers.size(), 1u);
  Append("c1", "r1", "token");
  EXPECT_EQ(DrainNow(sub->EventCh).size(), 1u);  // what was queued before, nothing after
  EXPECT_EQ(DrainNow(other->EventCh).size(), 2u);
  // Overflowed separates a subscription the store cut off from one its owner ended, though both
  // leave a closed queue.
  EXPECT_FALSE(sub->Overflowed());
  // The functions outlive the store without harm.
  store_.reset();
  other->Cleanup();
  EXPECT_FALSE(other->Overflowed());
}

// A live-only event has no place in the numbering: its Seq is 0, the producer's "seq" of 5 is
// removed, and lastSeq stays at 1. A client therefore cannot mistake it for a position to resume
// from.
TEST_F(ConvStoreTest, LiveOnlyEventsReachSubscribersButAreNeverStored) {
  auto sub = store_->SubscribeConversationStream("agent-1", "c1", 0, "");
  Append("c1", "r1", "token");
  store_->WithLock([&](conversationStreamStore& s) {
    s.publishLiveLocked(*s.findStreamLocked("agent-1", "c1"), "r1", "snapshot",
                        json{{"revision", 3}, {"seq", 5}}, Now());
  });
  auto got = DrainNow(sub->EventCh);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]->Seq, 0);
  EXPECT_EQ(got[1]->Type, "snapshot");
  EXPECT_FALSE(got[1]->ParsedPayload().contains("seq"));
  EXPECT_EQ(got[1]->ParsedPayload().at("revision"), 3);
  EXPECT_EQ(Stream("c1").lastSeq, 1);
  auto replay = store_->SubscribeConversationStream("agent-1", "c1", 0, "");
  EXPECT_EQ(Seqs(replay->Events), std::vector<int64_t>{1});
}

TEST_F(ConvStoreTest, SubscriptionCarriesTheSnapshotWhenTheBufferCannotRebuildTheRun) {
  StartRun("c1", "r1");
  Append("c1", "r1", "token");
  RunSnapshot snap{"r1", 4, "[]", "", false, "/w", 2, Now()};
  store_->WithLock([&](conversationStreamStore& s) {
    s.findStreamLocked("agent-1", "c1")->latestSnapshot = snap;
  });
  // The buffer still holds the whole run: no snapshot.
  auto plain = store_->SubscribeConversationStream("agent-1", "c1", 0, "");
  ASSERT_TRUE(plain->Activity);
  EXPECT_EQ(plain->Activity->RunID, "r1");
  EXPECT_EQ(plain->Activity->State, "running");
  // The subscriber already knows its agent, so the activity leaves the id out, unlike the list
  // across agents that the last test reads.
  EXPECT_TRUE(plain->Activity->AgentID.empty());
  EXPECT_FALSE(plain->Snapshot);
  // The run needs its snapshot (it came back from the agent mid-way).
  store_->WithLock([&](conversationStreamStore& s) {
    s.findStreamLocked("agent-1", "c1")->runNeedsSnapshot = true;
  });
  auto needs = store_->SubscribeConversationStream("agent-1", "c1", 0, "");
  EXPECT_EQ(needs->Snapshot, snap);
  // A browser already past the run's start gets none.
  auto past = store_->SubscribeConversationStream("agent-1", "c1", 1, "");
  // The run's start is seq 1, so a client at position 1 is already past it and continues from the
  // events alone.
  EXPECT_FALSE(past->Snapshot);
}

TEST_F(ConvStoreTest, FinishedRunWhoseEventsAreGoneReplaysItsSnapshotAndASyntheticEnd) {
  ConvStoreLimits limits;
  // With room for a single event, storing one token of r2 is enough to push out what r1 left
  // behind.
  limits.maxEvents = 1;
  Make(limits);
  retain_ = true;
  StartRun("c1", "r1");
  Append("c1", "r1", "token");
  RunSnapshot snap{"r1", 2, "[1]", "", false, "", 2, Now()};
  store_->WithLock([&](conversationStreamStore& s) {
    conversationStream& st = *s.findStreamLocked("agent-1", "c1");
    st.latestSnapshot = snap;
    // The run is finished with "boom" and a padded "  it broke  ". The payload expected below
    // carries only the second text, trimmed, as its message.
    s.runFinishedLocked(st, "r1", "failed", "boom", nullptr, "  it broke  ", Now());
  });
  Append("c1", "r2", "token");  // pushes the run's events out
  auto sub = store_->SubscribeConversationStream("agent-1", "c1", 0, "");
  // r1 has ended, and a token for r2 does not by itself start a run, so no activity is reported.
  EXPECT_FALSE(sub->Activity);
  EXPECT_EQ(sub->Snapshot, snap);
  ASSERT_EQ(sub->Events.size(), 2u);
  // The synthetic end stands last in the replay and carries seq 3, following the run's start at 1
  // and its token at 2. Without it the client would get r1's snapshot and not learn that the run
  // failed.
  const ConversationEvent& end = *sub->Events.back();
  EXPECT_EQ(end.Seq, 3);
  EXPECT_EQ(end.Type, "run_finished");
  EXPECT_EQ(end.ParsedPayload(), (json{{"conversation_id", "c1"},
                                       {"run_id", "r1"},
                                       {"seq", 3},
                                       {"type", "run_finished"},
                                       {"status", "failed"},
                                       {"message", "it broke"}}));
  // The synthetic event is encoded like a stored one, so a reader that forwards the text needs no
  // special case.
  EXPECT_FALSE(end.PayloadJSON.empty());
  // A browser that already saw the snapshot's position gets nothing extra.
  auto later = store_->SubscribeConversationStream("agent-1", "c1", 4, "");
  EXPECT_FALSE(later->Snapshot);
  EXPECT_TRUE(later->Events.empty());
}

TEST_F(ConvStoreTest, ActiveConversationActivitiesNameTheirAgent) {
  StartRun("c1", "r1");
  store_->WithLock([&](conversationStreamStore& s) {
    // A queued run counts as active before it starts. The stream "idle" made next has no run and
    // must be left out of the list.
    s.markRunQueuedLocked(*s.streamLocked("agent-2", "c2", Now()), "r2", "cr-2", Now());
    s.streamLocked("agent-3", "idle", Now());
  });
  auto acts = store_->ActiveConversationActivities();
  ASSERT_EQ(acts.size(), 2u);
  std::set<std::string> got;
  for (const auto& a : acts)
    got.insert(a.AgentID + "/" + a.ConversationID + "/" + a.RunID + "/" + a.State);
  // Compared as a set, so the test does not depend on the order in which streams are visited.
  EXPECT_EQ(got, (std::set<std::string>{"agent-1/c1/r1/running", "agent-2/c2/r2/queued"}));
}

}  // namespace
}  // namespace bellwick::session
