/*
 * Checks that the list, the stored transcript and the resume prompt of a headless agent follow
 * from the snapshots in its streams. The fixture tests write snapshot events and latest snapshots
 * straight into the store under its lock, then ask the manager's history for answers, so no
 * ingress or agent session takes part. Time comes from a clock moved by hand, which makes the
 * order of conversations and their timestamps exact. The plain tests call the parsing, paging,
 * title and rendering functions directly with literal inputs, and their expected sizes follow from
 * the limits in the header.
 */
#include "session/headless_history.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rt/runtime.h"
#include "rt/utf8.h"
#include "session/internal/chat_access.h"
#include "session/internal/ingress_test_support.h"
#include "session/internal/strings.h"
#include "session/internal/test_support.h"
#include "session/manager.h"

namespace bellwick::session {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ManualClock;

using testing::TranscriptJSON;

// A manager whose streams the tests fill directly, on a clock moved by hand.
class HeadlessHistoryTest : public ::testing::Test {
 protected:
  // Declaration order matters: m_ is built from the pool's executor and from the clock's function,
  // so pool_ and clock_ must come before it. Members are destroyed in reverse order, so the
  // manager goes away before the pool and the clock it uses.
  rt::IoPool pool_{1};
  ManualClock clock_;
  ManagerPtr m_ = NewManager(pool_.Executor(), [this] {
    ManagerOptions o;
    o.clock = clock_.Fn();
    return o;
  }());

  // A content snapshot event of `run`, as the reliable ingress stores it.
  void Snapshot(const std::string& conv, const std::string& run, const std::string& entries,
                const std::string& agent = "agent-1") {
    // The stream is looked up and appended to under one hold of the lock, because the pointer
    // streamLocked returns belongs to the store. The first snapshot of a conversation also brings
    // its stream into being, so tests need no separate setup step.
    internal::ChatAccess::Store(m_->Chat()).WithLock([&](conversationStreamStore& s) {
      conversationStream* st = s.streamLocked(agent, conv, clock_.Now());
      s.appendEventLocked(*st, run, "run_content_snapshot", json{{"entries_json", entries}},
                          clock_.Now());
    });
  }
  // The stream's latest snapshot, as a finished headless run leaves it.
  void Latest(const std::string& conv, const std::string& run, const std::string& entries,
              const std::string& agent = "agent-1") {
    internal::ChatAccess::Store(m_->Chat()).WithLock([&](conversationStreamStore& s) {
      conversationStream* st = s.streamLocked(agent, conv, clock_.Now());
      RunSnapshot snap;
      snap.RunID = run;
      snap.EntriesJSON = entries;
      // The snapshot is stamped with the stream's last sequence number, so it claims to cover the
      // events appended so far. Call this after the Snapshot calls it is meant to supersede.
      snap.AsOfSeq = st->lastSeq;
      st->latestSnapshot = snap;
      // The list recognises a latest snapshot it has already parsed by this generation. Without
      // the increment a second Latest on the same stream could be answered from the digest of the
      // first.
      ++st->snapshotGeneration;
    });
  }
  // Drops the buffered events, as eviction does when they age out.
  void Evict(const std::string& conv, const std::string& agent = "agent-1") {
    internal::ChatAccess::Store(m_->Chat()).WithLock([&](conversationStreamStore& s) {
      // The result is dereferenced without a check, so the conversation must already have a
      // stream, made by an earlier Snapshot or Latest.
      conversationStream* st = s.findStreamLocked(agent, conv);
      // The eviction mark, the event buffer and its byte count change together, so the stream
      // stays consistent: nothing is buffered, and the events up to lastSeq are marked as gone.
      // lastSeq and latestSnapshot are left alone, which lets a test see what the latest snapshot
      // yields by itself.
      st->evictedThroughSeq = st->lastSeq;
      st->events.clear();
      st->eventsBytes = 0;
    });
  }
  // Keeps the order of the response, since the tests compare order as well as membership.
  std::vector<std::string> Ids(const v2::HistoryListResponse& r) {
    std::vector<std::string> out;
    for (const auto& c : r.conversations()) out.push_back(c.id());
    return out;
  }
};

// Conversations come newest update first, and one without entries is neither listed nor counted.
// c-empty has the latest time, 101 seconds after the start, yet the first place goes to c-new and
// the total stays 2.
TEST_F(HeadlessHistoryTest, ListOrdersCountsAndPages) {
  Snapshot("c-old", "r1",
           TranscriptJSON({{"u1", "user", "old question"}, {"a1", "assistant", "x"}}));
  clock_.Advance(100s);
  Snapshot("c-new", "r2", TranscriptJSON({{"u1", "user", "new question"}}));
  clock_.Advance(1s);
  Snapshot("c-empty", "r3", "[]");  // a snapshot too large to keep
  Snapshot("c-other", "r4", TranscriptJSON({{"u1", "user", "not mine"}}), "agent-2");

  v2::HistoryListResponse all = m_->HeadlessHistory().HeadlessConversationList("agent-1", 1, 0);
  EXPECT_EQ(Ids(all), (std::vector<std::string>{"c-new", "c-old"}));
  EXPECT_EQ(all.total_count(), 2);
  ASSERT_EQ(all.conversations_size(), 2);
  const v2::ConversationSummary& old = all.conversations(1);
  EXPECT_EQ(old.title(), "old question");
  EXPECT_EQ(old.message_count(), 2);
  // The manual clock starts at 1'700'000'000, so c-old, written before the first advance, has this
  // time and c-new has a time 100 seconds later.
  EXPECT_EQ(old.created_at(), 1'700'000'000);
  EXPECT_EQ(old.updated_at(), 1'700'000'000);
  EXPECT_EQ(all.conversations(0).updated_at(), 1'700'000'100);

  struct Page {
    int32_t page, size;
    std::vector<std::string> ids;
  };
  // The total must stay 2 even when the page is empty, so a caller can tell a page out of range
  // from an agent without conversations. For {10737420, 200} the start is 10737419 * 200 =
  // 2147483800, which wraps to -2147483496.
  for (const Page& p : std::vector<Page>{
           {2, 1, {"c-old"}},
           {1, 1, {"c-new"}},
           {0, 1, {"c-new"}},  // below 1 is page 1
           {-5, 1, {"c-new"}},
           {3, 1, {}},           // beyond the end
           {2, 0, {}},           // size 0 is 80
           {2, 500, {}},         // 500 is 200
           {10737420, 200, {}},  // the start wraps to a negative one
           {42949674, 100, {}},  // ... or to 4, beyond these two
       }) {
    v2::HistoryListResponse r =
        m_->HeadlessHistory().HeadlessConversationList("agent-1", p.page, p.size);
    EXPECT_EQ(Ids(r), p.ids) << p.page << "/" << p.size;
    EXPECT_EQ(r.total_count(), 2) << p.page << "/" << p.size;
  }
  EXPECT_EQ(m_->HeadlessHistory().HeadlessConversationList("nobody", 1, 80).total_count(), 0);
  // The agent id is trimmed before the lookup, so this finds c-other, the one conversation of
  // agent-2.
  EXPECT_EQ(m_->HeadlessHistory().HeadlessConversationList("  agent-2 ", 1, 80).total_count(), 1);
}

TEST(HeadlessPageBounds, ThirtyTwoBitArithmetic) {
  // (page - 1) * size as a 32-bit signed product, without undefined behaviour.
  EXPECT_EQ(headlessPageBounds(1, 80, 500), (std::pair<size_t, size_t>{0, 80}));
  EXPECT_EQ(headlessPageBounds(1, 0, 500), (std::pair<size_t, size_t>{0, 80}));
  // The size is cut to 200 before the multiplication: page 2 starts at 200, not at 500.
  EXPECT_EQ(headlessPageBounds(2, 500, 500), (std::pair<size_t, size_t>{200, 400}));
  // The last page is short: 400 + 200 would pass the total, so the end stops at 500.
  EXPECT_EQ(headlessPageBounds(3, 200, 500), (std::pair<size_t, size_t>{400, 500}));
  // 21474837 * 100 = 2147483700 wraps to -2147483596: empty.
  EXPECT_EQ(headlessPageBounds(21474838, 100, 500), (std::pair<size_t, size_t>{0, 0}));
  // 42949673 * 100 = 4294967300 wraps to 4: a page from the fifth summary.
  EXPECT_EQ(headlessPageBounds(42949674, 100, 500), (std::pair<size_t, size_t>{4, 104}));
  // With the size cut to 200 the start is 2147483646 * 200, which wraps to -400. The page is
  // therefore empty, and the test asks just for equal bounds, not for a particular position.
  EXPECT_EQ(headlessPageBounds(INT32_MAX, INT32_MAX, 500).first,
            headlessPageBounds(INT32_MAX, INT32_MAX, 500).second);
}

TEST_F(HeadlessHistoryTest, RunsMergeAndTheLatestSnapshotWins) {
  // Run r1: a checkpoint, then its final snapshot replaces it.
  Snapshot("c", "r1", TranscriptJSON({{"u1", "user", "first"}}));
  // Same run id as the event before, so it replaces that checkpoint instead of adding to it: r1
  // counts 2 entries, not 3.
  Snapshot("c", "r1", TranscriptJSON({{"u1", "user", "first"}, {"a1", "assistant", "one"}}));
  // Run r2 follows; its latest snapshot (kept after the run) beats its event.
  Snapshot("c", "r2", TranscriptJSON({{"u1", "user", "second"}}));
  Latest("c", "r2",
         TranscriptJSON(
             {{"u1", "user", "second"}, {"a1", "assistant", "two"}, {"t1", "tool_call", "ls"}}));
  v2::HistoryListResponse r = m_->HeadlessHistory().HeadlessConversationList("agent-1", 1, 80);
  ASSERT_EQ(r.conversations_size(), 1);
  // 2 entries from r1's last event plus 3 from r2's latest snapshot. Had r2's event been used the
  // sum would be 3; had both been added it would be 6.
  EXPECT_EQ(r.conversations(0).message_count(), 5);
  EXPECT_EQ(r.conversations(0).title(), "first");

  // The events age out: the latest snapshot alone remains.
  Evict("c");
  // With the events gone, r1 has no source left. The count falls to r2's 3 entries and the title
  // moves to r2's first user entry.
  r = m_->HeadlessHistory().HeadlessConversationList("agent-1", 1, 80);
  ASSERT_EQ(r.conversations_size(), 1);
  EXPECT_EQ(r.conversations(0).message_count(), 3);
  EXPECT_EQ(r.conversations(0).title(), "second");
  EXPECT_EQ(r.conversations(0).created_at(), r.conversations(0).updated_at());

  // A blank latest snapshot does not hide the run's events; an unparsable
  // one hides them and counts nothing.
  Snapshot("d", "r1", TranscriptJSON({{"u1", "user", "kept"}}));
  Latest("d", "r1", "   ");
  Snapshot("e", "r1", TranscriptJSON({{"u1", "user", "hidden"}}));
  Latest("e", "r1", "[{\"id\":");
  r = m_->HeadlessHistory().HeadlessConversationList("agent-1", 1, 80);
  std::vector<std::string> ids = Ids(r);
  // The order of d and e is not of interest here, so the test looks for membership. Conversation e
  // drops out because its unparsable latest snapshot leaves it with zero entries, and such
  // conversations are not listed.
  EXPECT_NE(std::find(ids.begin(), ids.end(), "d"), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "e"), ids.end());
}

// Listing again reflects every change of the streams, whichever way it came
// (a digest of an unchanged snapshot is reused, a changed one never is).
TEST_F(HeadlessHistoryTest, ListingAgainSeesEveryChange) {
  Snapshot("c", "r1", TranscriptJSON({{"u1", "user", "hello"}}));
  // Gives -1 unless exactly one conversation is listed, so a vanished conversation cannot be
  // mistaken for a count.
  auto count = [&] {
    v2::HistoryListResponse r = m_->HeadlessHistory().HeadlessConversationList("agent-1", 1, 80);
    return r.conversations_size() == 1 ? r.conversations(0).message_count() : -1;
  };
  EXPECT_EQ(count(), 1);
  // Nothing changed since the previous call, so this answer may come from the kept digest and must
  // equal the freshly parsed one.
  EXPECT_EQ(count(), 1);
  Snapshot("c", "r1", TranscriptJSON({{"u1", "user", "hello"}, {"a1", "assistant", "hi"}}));
  // The new event has its own sequence number, so the digest of the earlier r1 event does not
  // match it.
  EXPECT_EQ(count(), 2);
  // Same clock, same run, same size: only the generation tells them apart.
  Latest("c", "r1",
         TranscriptJSON(
             {{"u1", "user", "hello"}, {"a1", "assistant", "ho"}, {"a2", "assistant", "x"}}));
  EXPECT_EQ(count(), 3);
  Latest("c", "r1",
         TranscriptJSON({{"u1", "user", "hello"},
                         {"a1", "assistant", "ha"},
                         {"a2", "assistant", "y"},
                         {"a3", "assistant", "z"}}));
  EXPECT_EQ(count(), 4);
  Evict("c");
  // The latest snapshot already stood in for r1's events, so losing them changes nothing.
  EXPECT_EQ(count(), 4);
  // Removes the streams behind the history's back while its digests stay in place. The next
  // listing must follow the store and not the digests.
  internal::ChatAccess::Store(m_->Chat()).WithLock([&](conversationStreamStore& s) {
    s.streams.clear();
  });
  EXPECT_EQ(count(), -1);
  // A stream made again under the same id starts a new epoch.
  Snapshot("c", "r1", TranscriptJSON({{"u1", "user", "again"}}));
  EXPECT_EQ(count(), 1);
}

TEST(HeadlessTitle, CutAtACharacterBoundaryAndTheFirstLine) {
  const std::string ascii(100, 'a');
  // The limit is 96 bytes, so the last four of the 100 letters are dropped.
  EXPECT_EQ(headlessTitleOf(ascii), std::string(96, 'a'));
  // "é" takes bytes 96 and 97: it is left out whole.
  EXPECT_EQ(headlessTitleOf(std::string(95, 'a') + "\xc3\xa9" + "zz"), std::string(95, 'a'));
  // 94 letters and the two bytes of "é" make exactly 96, so the character stays and "zz" goes.
  EXPECT_EQ(headlessTitleOf(std::string(94, 'a') + "\xc3\xa9" + "zz"),
            std::string(94, 'a') + "\xc3\xa9");
  // The spaces at the front are trimmed before the cut at the line feed; otherwise they would end
  // up in the title.
  EXPECT_EQ(headlessTitleOf("  first line\nsecond line "), "first line");
  std::vector<headlessTranscriptEntry> entries = {
      {"a1", "assistant", "not a title"}, {"u1", " USER ", "Question?"}, {"u2", "user", "later"}};
  // The title comes from the first user entry, not the first entry, and " USER " matches because
  // kinds are compared trimmed and without regard to ASCII case.
  EXPECT_EQ(headlessConversationTitle(entries), "Question?");
  EXPECT_EQ(headlessConversationTitle({{"a1", "assistant", "x"}}), "");
}

TEST_F(HeadlessHistoryTest, GetReturnsTheLastElementsAsWritten) {
  // Six entries over two runs; the producer's key order and members are kept.
  Snapshot("c", "r1",
           "[ {\"kind\":\"user\", \"id\":\"u1\",\"text\":\"q1\"},\n"
           "  {\"id\":\"a1\",\"kind\":\"assistant\",\"text\":\"one two\"},"
           "{\"id\":\"t1\",\"kind\":\"tool_call\",\"text\":\"ls\"} ]");
  clock_.Advance(5s);
  Snapshot("c", "r2",
           "[{\"id\":\"u1\",\"kind\":\"user\",\"text\":\"q2\"},"
           "{\"id\":\"r1\",\"kind\":\"tool_result\",\"text\":\"a b\"},"
           " { \"text\" : \"fin \\\"al\\\"\\u00e9\" , "
           "\"kind\":\"assistant\",\"id\":\"a1\",\"attachments\":[ 1, {\"x\" : null} ] } ]");

  // Both ids are trimmed, and the answer carries the trimmed conversation id. The limit of 2
  // counts from the end of the merged transcript, so both elements come from r2.
  v2::HistoryGetResponse r = m_->HeadlessHistory().HeadlessConversationGet(" agent-1 ", " c ", 2);
  EXPECT_EQ(r.conversation_id(), "c");
  EXPECT_EQ(r.messages_json(),
            "[{\"id\":\"r1\",\"kind\":\"tool_result\",\"text\":\"a b\"},"
            "{\"text\":\"fin "
            "\\\"al\\\"\\u00e9\",\"kind\":\"assistant\",\"id\":\"a1\",\"attachments\":[1,{\"x\":"
            "null}]}]");
  // This total counts the elements left after the limit, here 2. The full count of 6 is in the
  // conversation's summary below.
  EXPECT_EQ(r.total_message_count(), 2);
  EXPECT_EQ(r.returned_message_count(), 2);
  EXPECT_FALSE(r.has_more());
  EXPECT_EQ(r.conversation().id(), "c");
  EXPECT_EQ(r.conversation().message_count(), 6);
  EXPECT_EQ(r.conversation().title(), "q1");
  // Unlike the list, this call leaves created_at unset; updated_at is the time of r2's snapshot,
  // five seconds after the start.
  EXPECT_EQ(r.conversation().created_at(), 0);
  EXPECT_EQ(r.conversation().updated_at(), 1'700'000'005);

  // Zero and negative limits mean no limit, and a limit at or above the 6 entries cuts nothing.
  for (int32_t max : {0, -1, 6, 7}) {
    v2::HistoryGetResponse all = m_->HeadlessHistory().HeadlessConversationGet("agent-1", "c", max);
    EXPECT_EQ(all.returned_message_count(), 6) << max;
    EXPECT_EQ(json::parse(all.messages_json()).size(), 6u) << max;
  }

  Snapshot("empty", "r1", "[]");
  Snapshot("mine", "r1", TranscriptJSON({{"u1", "user", "x"}}));
  // An unknown conversation, a blank conversation id, a blank agent id, a conversation without
  // entries and one that belongs to another agent must be indistinguishable to the caller.
  for (auto [agent, conv] : std::vector<std::pair<std::string, std::string>>{{"agent-1", "missing"},
                                                                             {"agent-1", "  "},
                                                                             {"", "c"},
                                                                             {"agent-1", "empty"},
                                                                             {"agent-2", "mine"}}) {
    v2::HistoryGetResponse none = m_->HeadlessHistory().HeadlessConversationGet(agent, conv, 0);
    v2::HistoryGetResponse want;
    want.set_conversation_id(internal::Trim(conv));
    // Comparing the serialized bytes shows that no field besides the id is set, not even an empty
    // summary, which separate field checks could miss.
    EXPECT_EQ(none.SerializeAsString(), want.SerializeAsString()) << agent << "/" << conv;
  }
}

TEST(HeadlessEntries, ParsingAndRawElements) {
  // The two parsers differ in strictness: parses and entries describe the typed one, which checks
  // the members it reads, while raw and elements describe the one that needs just a valid JSON
  // array. The counts matter only where the matching flag is true.
  struct Case {
    std::string text;
    bool parses;
    size_t entries;
    bool raw;
    size_t elements;
  };
  for (const Case& c : std::vector<Case>{
           {"", true, 0, true, 0},
           {"  []  ", true, 0, true, 0},
           {"[{\"id\":\"u1\",\"kind\":\"user\",\"text\":\"hi\",\"extra\":[1,2]}]", true, 1, true,
            1},
           {"[null,{}]", true, 2, true, 2},
           {"[{\"id\":7}]", false, 0, true, 1},  // not an entry, still an element
           {"[\"text\"]", false, 0, true, 1},
           {"{\"id\":\"x\"}", false, 0, false, 0},
           {"[{\"id\":", false, 0, false, 0},
           {"null", false, 0, false, 0},
       }) {
    // An empty optional means the text was refused, while an empty list is a valid transcript
    // without entries, so the two are checked apart.
    auto parsed = parseTranscriptEntries(c.text);
    EXPECT_EQ(parsed.has_value(), c.parses) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->size(), c.entries) << c.text;
    }
    auto raw = rawTranscriptElements(c.text);
    EXPECT_EQ(raw.has_value(), c.raw) << c.text;
    if (raw) {
      EXPECT_EQ(raw->size(), c.elements) << c.text;
    }
  }
}

// ---- Resume prompt -------------------------------------------------------------------

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// A turn whose full line is exactly `bytes` long.
headlessTurn TurnOfLine(const std::string& kind, size_t bytes, char fill) {
  // The 4 bytes are the ": " after the kind and the two line feeds at the end. A user line of 9000
  // bytes thus gets 8992 bytes of text. The size must be at least the kind's length plus 4, or the
  // unsigned subtraction wraps.
  return headlessTurn{kind, Repeat(fill, bytes - kind.size() - 4), {}};
}

TEST(HeadlessResumePrompt, RenderTable) {
  const std::string head =
      std::string(kHeadlessResumeIntro) + std::string(kHeadlessResumeTranscript);
  const std::string tail = std::string(kHeadlessResumeNewMessage) + "next";
  struct Case {
    std::string name;
    std::vector<headlessTurn> turns;
    std::vector<size_t> lineBytes;  // the lines taken, oldest first
    std::vector<bool> trimmed;
  };
  // The newest line takes 5000 of the 24576 bytes, leaving 19576. The 30000-byte line does not fit
  // and is trimmed to half of that, 9788, which leaves 9788 for the oldest turn. A 9000-byte line
  // fits whole; a 10000-byte one does not and is left out instead of being trimmed too. The intro
  // and the new message are not charged to the budget.
  for (const Case& c : std::vector<Case>{
           {"9000/30000/5000",
            {TurnOfLine("user", 9000, 'a'), TurnOfLine("assistant", 30000, 'b'),
             TurnOfLine("user", 5000, 'c')},
            {9000, 9788, 5000},
            {false, true, false}},
           {"10000/30000/5000",
            {TurnOfLine("user", 10000, 'a'), TurnOfLine("assistant", 30000, 'b'),
             TurnOfLine("user", 5000, 'c')},
            {9788, 5000},
            {true, false}},
       }) {
    SCOPED_TRACE(c.name);
    // The new message is trimmed when a transcript is put in front, so the output ends in "next"
    // without the spaces or the line feed.
    const std::string out = renderHeadlessResumePrompt(c.turns, "  next \n");
    ASSERT_EQ(out.substr(0, head.size()), head);
    // Keeps the substr offset below from wrapping on a short output and makes sure head and tail
    // do not overlap.
    ASSERT_GE(out.size(), head.size() + tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    size_t total = 0;
    for (size_t n : c.lineBytes) total += n;
    EXPECT_EQ(out.size(), head.size() + total + tail.size());
    // The lines in order, oldest first; a trimmed one carries the marker.
    size_t at = head.size();
    // The lines taken are the newest turns, so the expected ones start this far into the input: 0
    // in the first case, 1 in the second.
    const size_t first = c.turns.size() - c.lineBytes.size();
    for (size_t i = 0; i < c.lineBytes.size(); ++i) {
      const std::string line = out.substr(at, c.lineBytes[i]);
      const headlessTurn& t = c.turns[first + i];
      EXPECT_EQ(line.substr(0, t.Kind.size() + 2), t.Kind + ": ");
      EXPECT_EQ(line.substr(line.size() - 2), "\n\n");
      EXPECT_EQ(line.find("\u2026trimmed ") != std::string::npos, c.trimmed[i]);
      if (!c.trimmed[i]) {
        EXPECT_EQ(line, headlessTurnLine(t));
      }
      at += c.lineBytes[i];
    }
  }
}

TEST(HeadlessResumePrompt, TrimmedLineKeepsHeadTailAndCountsTheRest) {
  const headlessTurn t{"assistant", Repeat('x', 29987), {"ignored tool"}};
  std::optional<std::string> line = headlessTrimmedTurnLine(t, 9788);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), 9788u);
  // 9788 - ("assistant" + marker + 6) bytes of text: 60 % head, the rest tail.
  const std::string marker = "[\u2026trimmed 20246 characters\u2026]";
  // The 6 bytes are ": " after the kind, one line feed on each side of the marker and two at the
  // end. The marker is 32 bytes because each "…" takes three, which leaves 9741 bytes for text.
  const size_t text = 9788 - 9 - marker.size() - 6;
  // The fraction is dropped: 5844.6 becomes 5844 for the head, and the tail gets the other 3897.
  // The turn's tool does not appear in a trimmed line.
  const size_t headBytes = static_cast<size_t>(static_cast<double>(text) * 0.6);
  EXPECT_EQ(*line, "assistant: " + Repeat('x', headBytes) + "\n" + marker + "\n" +
                       Repeat('x', text - headBytes) + "\n\n");
  // The marker's count and the text kept depend on each other, since a longer number leaves less
  // room. This confirms that 20246 agrees with the 9741 characters kept; bytes and characters are
  // equal here because the text is ASCII.
  EXPECT_EQ(29987 - text, 20246u);
  EXPECT_FALSE(headlessTrimmedTurnLine(t, 40));  // the overhead alone does not fit
}

TEST(HeadlessResumePrompt, SplitNeverCutsACharacter) {
  const std::string e = "\xc3\xa9";  // two bytes
  EXPECT_EQ(splitRunesByBytes("abcdef", 0),
            (std::pair<std::string_view, std::string_view>{"", ""}));
  // 60 % of 5 gives the head 3 bytes, and the tail gets the remaining 2.
  EXPECT_EQ(splitRunesByBytes("abcdefghij", 5),
            (std::pair<std::string_view, std::string_view>{"abc", "ij"}));
  // A head budget of 3 bytes holds one "é"; the tail takes the whole
  // characters that fit the 3 bytes left.
  const std::string s = e + e + e + "z";
  // The head uses 2 of its 3 bytes, and the spare one passes to the tail: 5 - 2 = 3 bytes hold "é"
  // and "z".
  auto [h, t] = splitRunesByBytes(s, 5);
  EXPECT_EQ(std::string(h), e);
  EXPECT_EQ(std::string(t), e + "z");
  // Head and tail must not overlap when the budget exceeds the text, or characters would appear
  // twice. Where the split falls is left open.
  auto [h2, t2] = splitRunesByBytes("abc", 100);  // everything fits
  EXPECT_EQ(std::string(h2) + std::string(t2), "abc");
  EXPECT_EQ(rt::RuneCount(s), 4u);
}

TEST(HeadlessResumePrompt, TurnsFromEntries) {
  std::vector<headlessTranscriptEntry> entries = {
      {"t0", "tool_call", "before any turn"},  // ignored
      {"u1", "user", "  question  "},
      {"t1", "tool_call", "ignored after a user turn"},
      {"a1", " Assistant ", "answer"},
      {"t2", "tool_call", "one"},
      {"t3", "tool_call", "two"},
      {"t4", "tool_call", " "},
      {"t5", "tool_call", "three"},
      {"t6", "tool_call", "four"},
      {"t7", "tool_call", "five"},
      {"r1", "tool_result", "output"},
      {"a2:err:1", "assistant", "failed"},
      {"a3", "assistant", "   "},
      {"x1", "note", "other kind"},
  };
  std::vector<headlessTurn> turns = headlessTurnsFromEntries(entries);
  // Tool calls attach to the latest turn if it is an assistant's, and a blank one is skipped. Tool
  // results, blank texts, other kinds and the assistant entry whose id contains ":err:" make no
  // turn.
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0], (headlessTurn{"user", "question", {}}));
  EXPECT_EQ(turns[1],
            (headlessTurn{"assistant", "answer", {"one", "two", "three", "four", "five"}}));
  // The turn keeps its five tools, but the line names the first three and counts the other two.
  EXPECT_EQ(headlessTurnLine(turns[1]),
            "assistant: answer\n[tools used: one; two; three; +2 more]\n\n");
  EXPECT_EQ(headlessToolsLine({"a"}), "[tools used: a]");
  EXPECT_TRUE(
      headlessTurnsFromEntries({{"r1", "tool_result", "x"}, {"r2", "tool_result", "y"}}).empty());
}

TEST(HeadlessResumePrompt, AtMostSixteenTurns) {
  std::vector<headlessTurn> turns;
  for (int i = 0; i < 20; ++i)
    turns.push_back({i % 2 ? "assistant" : "user", "turn-" + std::to_string(i), {}});
  const std::string out = renderHeadlessResumePrompt(turns, "p");
  EXPECT_EQ(out.find("turn-3\n"), std::string::npos);
  // The lines are far too short to reach the byte budget, so the limit of 16 turns decides: of 0
  // to 19 the newest, 4 to 19, remain, and they are written oldest first.
  EXPECT_NE(out.find("user: turn-4\n\nassistant: turn-5\n\n"), std::string::npos);
  EXPECT_NE(out.find("assistant: turn-19\n\nThe requester's new message: p"), std::string::npos);
}

TEST_F(HeadlessHistoryTest, ResumePromptOfAConversation) {
  Snapshot(
      "c", "r1",
      TranscriptJSON(
          {{"u1", "user", "What is 2+2?"}, {"a1", "assistant", "4"}, {"t1", "tool_call", "calc"}}));
  // Goes the whole way from a stored event to the rendered text: the tool call joins the
  // assistant's turn, and the new message is trimmed.
  EXPECT_EQ(m_->HeadlessHistory().HeadlessResumePrompt("agent-1", "c", " And 3+3? "),
            "You are continuing an existing conversation with the same requester. "
            "The transcript of the conversation so far:\n\n"
            "user: What is 2+2?\n\nassistant: 4\n[tools used: calc]\n\n"
            "The requester's new message: And 3+3?");
  Snapshot("tools", "r1", TranscriptJSON({{"r1", "tool_result", "only results"}}));
  // With no usable turns the prompt comes back untouched, spaces included, unlike the trimmed form
  // above. The "tools" conversation exists, but a tool result alone makes no turn.
  for (auto conv : {"tools", "missing", ""})
    EXPECT_EQ(m_->HeadlessHistory().HeadlessResumePrompt("agent-1", conv, " as is "), " as is ")
        << conv;
  // Conversations are looked up per agent, so agent-2 gets nothing from agent-1's "c".
  EXPECT_EQ(m_->HeadlessHistory().HeadlessResumePrompt("agent-2", "c", "p"), "p");
}

}  // namespace
}  // namespace bellwick::session
