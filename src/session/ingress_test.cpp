/*
 * Drives chatIngress over a conversationStreamStore and checks two things: the answers it gives
 * and the state it leaves behind. The fixture turns plain arguments into protobuf messages, runs
 * the coroutine on a pool and hands the answer back, so a test reads as a dialogue between an
 * agent and the gateway. The order of calls matters, because each commit moves the run's cursor
 * and the cursor decides how the next sequence number is judged. Cursors, fragment assemblies and
 * stored events are then read straight from the store under its lock. Expiry and idle periods are
 * crossed by moving the fixture's clock with Advance.
 */
#include "session/ingress.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "observability/proto_usage.h"
#include "session/internal/chat_test_support.h"
#include "session/internal/ingress_test_support.h"
#include "session/internal/strings.h"
#include "session/internal/test_support.h"

namespace bellwick::session {
namespace {

using nlohmann::json;
using testing::CheckpointRec;
using testing::DeltaRec;
using testing::HeartbeatRec;
using testing::RunOn;
using testing::TerminalRec;
using testing::TokenRec;
using Ack = v2::ChatIngressAck;
using Rec = v2::ChatIngressRecord;

// A batch ending at this number cannot be answered, since expected_next would be one more and wrap
// to 0. It also serves as a checkpoint revision that does not fit int64.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// SetUp gives each test a new store and ingress with default limits. A test that needs other
// limits, or a clean start halfway through, calls Remake.
class IngressTest : public testing::StoreTest {
 public:
  void SetUp() override { Remake({}); }

  // Replaces store and ingress together, so cursors, open assemblies and streams of the earlier
  // store are gone afterwards. Run ids and sequence numbers can then start again from 1.
  void Remake(ConvStoreLimits limits) {
    Make(limits);
    // The ingress is handed its store at construction, so it must be rebuilt after Make; an
    // ingress kept from before would go on writing to the earlier store.
    ingress_ = std::make_shared<chatIngress>(store_);
  }

  // Sends records numbered first, first + 1 and so on, as one batch. The result is null both when
  // RunOn yields nothing and when the ingress itself answers with null; ExpectAck stops on either.
  AckRef Batch(const std::string& run, uint64_t first, std::vector<Rec> records,
               const std::string& conv = "conv-1", const std::string& agent = "agent-1") {
    auto b = std::make_shared<v2::ChatIngressBatch>();
    b->set_run_id(run);
    b->set_conversation_id(conv);
    b->set_first_seq(first);
    for (auto& r : records) *b->add_records() = std::move(r);
    auto ack = RunOn(pool_, ingress_->ingestChatIngressBatch(agent, b));
    return ack ? *ack : nullptr;
  }

  // A null result is the normal answer while chunks of the record are still missing. The fragment
  // is copied into a new message, so a test can send the same one again or alter a copy of it.
  AckRef Fragment(const v2::ChatIngressFragment& f, const std::string& agent = "agent-1") {
    auto ack = RunOn(pool_, ingress_->ingestChatIngressFragment(
                                agent, std::make_shared<v2::ChatIngressFragment>(f)));
    return ack ? *ack : nullptr;
  }

  // Puts all entries into one resume message and returns the answers in the order of the entries.
  // An empty vector stands for a message without runs as well as for no result.
  std::vector<AckRef> Resume(std::vector<v2::ChatIngressRunResume> runs,
                             const std::string& agent = "agent-1") {
    auto r = std::make_shared<v2::ChatIngressResume>();
    for (auto& e : runs) *r->add_runs() = std::move(e);
    auto acks = RunOn(pool_, ingress_->ingestChatIngressResume(agent, r));
    return acks ? *acks : std::vector<AckRef>{};
  }

  // Copies the cursor out under the lock, so a test can hold an earlier state against a later one.
  // An empty optional means the ingress keeps nothing for the run, which differs from a cursor
  // whose committedThrough is 0.
  std::optional<internal::chatIngressRunState> Cursor(const std::string& run,
                                                      const std::string& agent = "agent-1") {
    return store_->WithLock(
        [&](conversationStreamStore& s) -> std::optional<internal::chatIngressRunState> {
          auto it = s.ingressRuns.find(agentScopedKey(agent, run));
          if (it == s.ingressRuns.end()) return std::nullopt;
          return it->second;
        });
  }

  // Counts the open assemblies of all agents together, so a test with two agents has to add up
  // both.
  size_t Assemblies() {
    return store_->WithLock([](conversationStreamStore& s) { return s.ingressFragments.size(); });
  }

  // The stored events of the conversation as payload objects, oldest first.
  std::vector<json> Payloads(const std::string& conv = "conv-1") {
    // Looks under agent-1 alone. A conversation without a stream gives an empty vector, the same
    // as a stream without events.
    std::vector<json> out;
    store_->WithLock([&](conversationStreamStore& s) {
      if (auto* st = s.findStreamLocked("agent-1", conv))
        for (const auto& ev : st->events) out.push_back(ev->ParsedPayload());
    });
    return out;
  }

  // RunOn returns the finished result, so a test's helper calls follow one another although the
  // pool has two threads.
  rt::IoPool pool_{2};
  std::shared_ptr<chatIngress> ingress_;
};

// Checks an answer together with the rules that hold for each one: expected_next is committed + 1,
// and the error message is empty exactly when the action is CONTINUE. The terminal flag describes
// the run and not the batch, so it stays true on refusals that come after the terminal.
void ExpectAck(const AckRef& ack, Ack::Action action, std::string_view code, uint64_t committed,
               bool terminal = false) {
  // ASSERT_TRUE leaves this helper alone; the calling test goes on after a null ack.
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->action(), action) << ack->error_code() << ": " << ack->error_message();
  EXPECT_EQ(ack->error_code(), code);
  EXPECT_EQ(ack->committed_through(), committed);
  EXPECT_EQ(ack->expected_next(), committed + 1);
  EXPECT_EQ(ack->terminal_committed(), terminal);
  if (action == Ack::CONTINUE) {
    EXPECT_EQ(ack->error_message(), "");
  } else {
    EXPECT_FALSE(ack->error_message().empty());
  }
}

// ---- The sequencing and acknowledgement table ------------------------------------------

struct Step {
  // Sequence number of the first record; the others count up from it.
  uint64_t first;
  std::vector<Rec> records;
  Ack::Action action;
  std::string code;
  // The cursor after the step. It can move on a refusal too: when the third of three records is
  // bad, the first two stay and this is 2.
  uint64_t committed;
  std::string message = {};  // checked when set
  bool terminal = false;
  // Sent as written, while the answer is expected to carry it trimmed.
  std::string conv = "conv-1";
};

// The steps of a case share one run, so each starts from the cursor the step before it left.
struct SeqCase {
  std::string name;
  std::vector<Step> steps;
};

// The texts start at t0 on each call, so a resent number can carry another text than it did at
// first. After Tokens(4) at 1, a batch at 3 brings "t0" where "t2" was committed; it still counts
// as a duplicate, because repeated deltas are recognised by their number.
std::vector<Rec> Tokens(int n) {
  std::vector<Rec> out;
  for (int i = 0; i < n; ++i) out.push_back(TokenRec("t" + std::to_string(i)));
  return out;
}

// A token delta whose event object holds arrays down to `levels` levels of nesting.
Rec NestedDelta(int levels) {
  Rec r;
  // The enclosing object is the first level, so levels - 1 arrays are added: 512 levels are the
  // object and 511 arrays. The argument must be at least 1, as a negative count would turn into a
  // huge string length.
  r.mutable_delta()->set_event_json("{\"type\":\"token\",\"x\":" + std::string(levels - 1, '[') +
                                    std::string(levels - 1, ']') + "}");
  return r;
}

// A batch starting at or below committed + 1 is taken, minus the records already committed. One
// starting later leaves a gap, answered first with a replay request and, when the gap shows again,
// with a checkpoint request. With 4 committed, a batch at 7 gets sequence_gap, its repeat gets
// checkpoint_required, and a checkpoint at 9 covering 8 bridges the gap; the token behind it
// becomes 10. Sending the expected number itself also resolves a gap, even while a checkpoint is
// being asked for.
TEST_F(IngressTest, SequenceAndAcknowledgementTable) {
  const auto C = Ack::CONTINUE;
  const auto R = Ack::REJECTED;
  const auto P = Ack::REPLAY_FROM_EXPECTED;
  const auto S = Ack::SEND_CHECKPOINT;
  // Left without a payload on purpose: it counts as a record, so the batch passes the check for
  // emptiness and fails on the record itself.
  Rec noPayload;
  // A checkpoint at sequence n has to cover exactly n - 1. At 9 with 4 committed, coverage 7 falls
  // short of the gap's end and 10 goes past it, each with its own code, and the cursor stays at 4.
  // A new run gets no replay round: its first batch at 5 is answered with SEND_CHECKPOINT although
  // it carries a checkpoint, and the same batch is accepted the second time because the request
  // then stands.
  const std::vector<SeqCase> cases = {
      {"first batch commits", {{1, Tokens(3), C, "", 3}}},
      {"first batch beyond 1 asks for a checkpoint, the same batch again bridges",
       {{5,
         {CheckpointRec(4, 1)},
         S,
         "checkpoint_required",
         0,
         "gateway cursor is outside the retained replay window"},
        {5, {CheckpointRec(4, 1)}, C, "", 5}}},
      {"replay, then checkpoint, then a covering checkpoint",
       {{1, Tokens(4), C, "", 4},
        {7, Tokens(1), P, "sequence_gap", 4, "producer sequence gap detected"},
        {7, Tokens(1), S, "checkpoint_required", 4},
        {9,
         {CheckpointRec(7, 1)},
         R,
         "checkpoint_does_not_cover_gap",
         4,
         "checkpoint does not cover the missing producer sequence range"},
        {9,
         {CheckpointRec(10, 1)},
         R,
         "invalid_checkpoint_coverage",
         4,
         "checkpoint at sequence 9 must cover exactly through 8, got 10"},
        {9, {CheckpointRec(8, 1), TokenRec("x")}, C, "", 10},
        {11, Tokens(1), C, "", 11}}},
      {"once a checkpoint is requested only a checkpoint bridges the gap",
       {{1, Tokens(1), C, "", 1},
        {3, Tokens(1), P, "sequence_gap", 1},
        {3, Tokens(1), S, "checkpoint_required", 1},
        {4, Tokens(1), S, "checkpoint_required", 1},
        {2, Tokens(1), C, "", 2}}},
      {"partly duplicate batch commits only the new records",
       {{1, Tokens(4), C, "", 4}, {3, Tokens(4), C, "", 6}}},
      {"wholly duplicate batch", {{1, Tokens(4), C, "", 4}, {2, Tokens(2), C, "", 4}}},
      {"third record fails, the first two stay",
       {{1,
         {TokenRec("a"), TokenRec("b"), DeltaRec(json{{"type", "done"}})},
         R,
         "reserved_delta_type",
         2,
         "delta event type \"done\" must use a lifecycle record"}}},
      {"other conversation",
       {{1, Tokens(1), C, "", 1},
        {2, Tokens(1), R, "conversation_mismatch", 1,
         "run is already bound to another conversation", false, "conv-2"},
        {2, Tokens(1), C, "", 2}}},
      {"no representable expected_next",
       {{kMax, Tokens(1), R, "sequence_overflow", 0,
         "chat ingress sequence leaves no representable expected_next"}}},
      {"overflowing batch",
       {{kMax, Tokens(2), R, "sequence_overflow", 0, "chat ingress sequence overflows uint64"}}},
      {"first_seq 0",
       {{0, Tokens(1), R, "invalid_batch", 0, "first_seq and records are required"}}},
      {"no records", {{1, {}, R, "invalid_batch", 0, "first_seq and records are required"}}},
      {"missing conversation",
       {{1, Tokens(1), R, "invalid_identity", 0,
         "agent_id, run_id and conversation_id are required", false, "  "}}},
      {"record without payload",
       {{1, {noPayload}, R, "invalid_record", 0, "chat ingress record payload is required"}}},
      {"delta that is not an object",
       {{1,
         {[] {
           // Valid JSON, but an array; parsing alone is not enough to pass.
           Rec r;
           r.mutable_delta()->set_event_json("[]");
           return r;
         }()},
         R,
         "invalid_delta_json",
         0,
         "delta event_json must be a JSON object"},
        {1,
         {[] {
           // Also valid JSON without being an object, so it has to end in the same refusal as the
           // array.
           Rec r;
           r.mutable_delta()->set_event_json("null");
           return r;
         }()},
         R,
         "invalid_delta_json",
         0},
        {1,
         {DeltaRec(json{{"text", "x"}})},
         R,
         "invalid_delta_type",
         0,
         "delta event type is required"},
        {1, {DeltaRec(json{{"type", "  "}})}, R, "invalid_delta_type", 0},
        // Nesting deeper than browsers can be sent is refused, not stored.
        {1,
         {[] {
           // The brackets are balanced, so the text is well-formed and its depth, 601 with the
           // outer object, is the reason for the refusal.
           Rec r;
           r.mutable_delta()->set_event_json("{\"type\":\"token\",\"x\":" + std::string(600, '[') +
                                             std::string(600, ']') + "}");
           return r;
         }()},
         R,
         "invalid_delta_json",
         0}}},
      {"nesting depth: 512 levels pass, brackets inside strings do not count",
       {{1, {NestedDelta(512)}, C, "", 1},
        {2, {NestedDelta(513)}, R, "invalid_delta_json", 1},
        {2,
         {[] {
           // The text starts with an escaped quote, followed by 600 opening brackets that are
           // never closed. A depth count that took the escaped quote for the end of the string
           // would see them as nesting and refuse a legal delta.
           Rec r;
           r.mutable_delta()->set_event_json("{\"type\":\"token\",\"text\":\"\\\"" +
                                             std::string(600, '[') + "\"}");
           return r;
         }()},
         C,
         "",
         2}}},
      {"reserved types and heartbeats",
       {{1, {DeltaRec(json{{"type", "error"}})}, R, "reserved_delta_type", 0},
        {1, {DeltaRec(json{{"type", "run_started"}})}, R, "reserved_delta_type", 0},
        {1, {DeltaRec(json{{"type", "run_finished"}})}, R, "reserved_delta_type", 0},
        {1, {DeltaRec(json{{"type", "run_content_snapshot"}})}, R, "reserved_delta_type", 0},
        {1, {DeltaRec(json{{"type", "run_heartbeat"}}), HeartbeatRec()}, C, "", 2}}},
      {"checkpoint coverage and revisions",
       {{1, Tokens(6), C, "", 6},
        {7,
         {CheckpointRec(7, 3)},
         R,
         "invalid_checkpoint_coverage",
         6,
         "checkpoint at sequence 7 must cover exactly through 6, got 7"},
        {7, {CheckpointRec(6, 3, "[1]")}, C, "", 7},
        {8,
         {CheckpointRec(7, 2)},
         R,
         "stale_checkpoint",
         7,
         "checkpoint revision 2 is older than committed revision 3"},
        {8,
         {CheckpointRec(7, 3, "[2]")},
         R,
         "conflicting_checkpoint_revision",
         7,
         "checkpoint revision 3 conflicts with the committed projection hash"},
        {8, {CheckpointRec(7, 3, "[1]")}, C, "", 8},
        {9,
         {CheckpointRec(8, kMax)},
         R,
         "invalid_checkpoint_revision",
         8,
         "checkpoint revision exceeds int64"},
        {9,
         {TerminalRec(8, 2)},
         R,
         "stale_checkpoint",
         8,
         "terminal revision 2 is older than committed revision 3"}}},
      {"bad projection is refused with its code",
       {{1,
         {[] {
           // The replacement hash has the right length and valid hex digits, so the record passes
           // any check of form and fails on the comparison with the projection.
           Rec r = CheckpointRec(0, 1);
           r.mutable_checkpoint()->set_sha256(std::string(64, 'a'));
           return r;
         }()},
         R,
         "projection_hash_mismatch",
         0}}},
      {"terminal states",
       {{1,
         {TerminalRec(0, 1, "Completed")},
         R,
         "invalid_terminal_state",
         0,
         "unsupported terminal state \"Completed\""},
        {1,
         {TerminalRec(0, 1, "aborted\n")},
         R,
         "invalid_terminal_state",
         0,
         "unsupported terminal state \"aborted\""},
        {1, {TerminalRec(0, 1, " completed ")}, C, "", 1, "", true},
        {2, Tokens(1), R, "terminal_already_committed", 1, "run terminal is already committed",
         true},
        {1, {TerminalRec(0, 1, "completed")}, C, "", 1, "", true},
        {1, Tokens(1), R, "conflicting_terminal", 1,
         "producer sequence 1 conflicts with the committed terminal", true}}},
  };

  // Numbers the runs so that each case begins without a cursor. The store stays the same for the
  // whole table, and most cases write to the same conversation.
  int n = 0;
  for (const SeqCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = "run-" + std::to_string(++n);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& s = c.steps[i];
      // The records are copied into the call, which moves from its own copy; the table keeps them.
      AckRef ack = Batch(run, s.first, s.records, s.conv);
      ExpectAck(ack, s.action, s.code, s.committed, s.terminal);
      // A step without a message leaves the wording open. For refusals ExpectAck still requires
      // that there is one.
      if (!s.message.empty()) {
        EXPECT_EQ(ack->error_message(), s.message);
      }
      EXPECT_EQ(ack->run_id(), run);
      // The answer names the conversation of the batch and not the one the run is bound to: the
      // mismatch step expects conv-2 back. A blank conversation comes back as an empty string.
      EXPECT_EQ(ack->conversation_id(), internal::Trim(s.conv));
    }
  }
  // The missing batch itself.
  auto ack = RunOn(pool_, ingress_->ingestChatIngressBatch("agent-1", nullptr));
  // Called without the Batch helper, which would build a message. A missing batch gets a proper
  // refusal with an empty cursor, not a null answer.
  ExpectAck(*ack, Ack::REJECTED, "invalid_batch", 0);
  EXPECT_EQ((*ack)->error_message(), "chat ingress batch is required");
}

TEST_F(IngressTest, CursorBookkeeping) {
  // A conversation mismatch leaves the cursor exactly as it was.
  ASSERT_TRUE(Batch("r", 1, Tokens(2)));
  // A copy, taken before the mismatching batch, to compare with afterwards.
  const internal::chatIngressRunState before = *Cursor("r");
  // Without this step an unwanted touch of the cursor would write the same time again and
  // updatedAt could not show it.
  Advance(std::chrono::seconds(5));
  // 3 is the number the run expects next, so the other conversation is the sole reason to refuse
  // the batch.
  Batch("r", 3, Tokens(1), "conv-other");
  const internal::chatIngressRunState after = *Cursor("r");
  EXPECT_EQ(after.conversationID, "conv-1");
  EXPECT_EQ(after.committedThrough, before.committedThrough);
  EXPECT_EQ(after.updatedAt, before.updatedAt);

  // Overflow: one record at the maximum creates the cursor, two do not.
  Batch("max1", kMax, Tokens(1));
  // One record at the maximum has a last number that can be represented, and the refusal leaves a
  // cursor behind. A second record would already need the maximum plus 1, and that batch leaves
  // none.
  EXPECT_TRUE(Cursor("max1"));
  Batch("max2", kMax, Tokens(2));
  EXPECT_FALSE(Cursor("max2"));

  // Gap notes are counted once per expected number; any commit clears them.
  auto& u = observability::Usage();
  // These counters live outside the fixture and may hold counts of earlier tests, so the checks
  // use differences.
  const int64_t gaps = u.chat_ingress_gaps_total.load();
  const int64_t replays = u.chat_ingress_replay_requests_total.load();
  const int64_t checkpoints = u.chat_ingress_checkpoint_requests_total.load();
  Batch("r", 9, Tokens(1));  // replay
  Batch("r", 9, Tokens(1));  // checkpoint
  Batch("r", 9, Tokens(1));  // still the checkpoint request: nothing new
  EXPECT_EQ(u.chat_ingress_gaps_total.load() - gaps, 1);
  EXPECT_EQ(u.chat_ingress_replay_requests_total.load() - replays, 1);
  EXPECT_EQ(u.chat_ingress_checkpoint_requests_total.load() - checkpoints, 1);
  auto c = *Cursor("r");
  // The run has committed 2, so all three batches at 9 are notes about the same expected number,
  // 3.
  EXPECT_TRUE(c.checkpointRequested);
  // Despite its name this holds a sequence number, not a time: the expected number at which the
  // gap was seen, here 2 + 1. A repeated gap is recognised by comparing it.
  EXPECT_EQ(c.gapObservedAt, 3u);
  Batch("r", 3, Tokens(1));
  c = *Cursor("r");
  EXPECT_FALSE(c.checkpointRequested);
  // Sequence numbers start at 1, so 0 means that no gap or request is noted.
  EXPECT_EQ(c.gapObservedAt, 0u);
  EXPECT_EQ(c.replayRequestedAt, 0u);
  EXPECT_EQ(c.committedThrough, 3u);

  // Committed counters.
  const int64_t cps = u.chat_ingress_checkpoints_committed_total.load();
  const int64_t terms = u.chat_ingress_terminals_committed_total.load();
  // Each record covers the number just before its own: the checkpoint is 4 and covers 3, the
  // terminal is 5 and covers 4. Both arrive in one batch, so the terminal is judged against the
  // cursor the checkpoint has just moved.
  Batch("r", 4, {CheckpointRec(3, 1), TerminalRec(4, 2, "failed")});
  EXPECT_EQ(u.chat_ingress_checkpoints_committed_total.load() - cps, 1);
  EXPECT_EQ(u.chat_ingress_terminals_committed_total.load() - terms, 1);
  c = *Cursor("r");
  EXPECT_TRUE(c.terminalCommitted);
  EXPECT_EQ(c.terminalSeq, 5u);
  // A terminal brings a projection with a revision too, and it raises the same revision mark as a
  // checkpoint; later records would be compared with 2.
  EXPECT_EQ(c.latestCheckpointRevision, 2u);
  EXPECT_EQ(c.terminalHash, Sha256Hex("[]"));
}

// ---- What reaches the conversation stream ----------------------------------------------

TEST_F(IngressTest, CommandRunStreamsInOrder) {
  // The command stores the user's message as event 1 before the agent has sent anything.
  ChatCommandStart start = store_->StartChatCommand("agent-1", "run-a", "conv-1", "/w", "client-1",
                                                    {testing::UserMessage("hello")});
  ASSERT_EQ(start.AcceptedSeq, 1);
  // Subscribing from 1 leaves out the seeded message, so what arrives is what the run itself adds,
  // from event 2 on.
  auto sub = store_->SubscribeConversationStream("agent-1", "conv-1", 1, "");
  ASSERT_TRUE(sub);

  // The agent's echo of the seeded message: forwarded once with its id.
  ExpectAck(
      Batch("run-a", 1,
            {DeltaRec(json{{"type", "user_message"}, {"message_id", "m-1"}, {"text", "hello"}}),
             DeltaRec(json{{"type", "user_message"}, {"message_id", "m-1"}}),
             DeltaRec(json{{"type", "token"},
                           {"text", "Hi"},
                           {"seq", 99},
                           {"run_id", "spoofed"},
                           {"conversation_id", "spoofed"}},
                      " worker-7 "),
             DeltaRec(json{{"type", "tool_result"}, {"content", std::string(300, 'x')}})}),
      Ack::CONTINUE, "", 4);
  // The text is expected back byte for byte in the snapshot event, and its hash is computed from
  // the same bytes.
  const std::string projection = R"([{"id":"u1","kind":"user","text":"hello"}])";
  ExpectAck(Batch("run-a", 5, {TerminalRec(4, 1, "completed", projection)}), Ack::CONTINUE, "", 5,
            true);

  std::vector<json> got;
  // All batches have been acknowledged by now, so their events are already queued and a drain that
  // does not wait gets them all.
  for (const auto& ev : testing::DrainNow(sub->EventCh)) {
    got.push_back(ev->ParsedPayload());
    // Stored as the whole object encodes, members in byte order of their names.
    EXPECT_EQ(ev->PayloadJSON, got.back().dump());
    EXPECT_EQ(ev->approxBytes, static_cast<int64_t>(ev->PayloadJSON.size()));
  }
  std::vector<std::string> types;
  for (const auto& p : got) types.push_back(p["type"]);
  // Five records become six events. The start of the run adds one, the second echo of m-1 adds
  // none, and the terminal adds two: the final snapshot and then run_finished. A follower thus has
  // the full content before it learns that the run is over.
  EXPECT_EQ(types, (std::vector<std::string>{"run_started", "user_message", "token", "tool_result",
                                             "run_content_snapshot", "run_finished"}));
  ASSERT_EQ(got.size(), 6u);
  for (size_t i = 0; i < got.size(); ++i) {
    // The store's numbering wins over what the agent wrote: the token claimed seq 99 and is event
    // 4. Index 0 is event 2 because the seeded message took 1.
    EXPECT_EQ(got[i]["seq"], static_cast<int64_t>(i) + 2);
    // The token delta carried "spoofed" for both ids; the batch's own run and conversation replace
    // them.
    EXPECT_EQ(got[i]["run_id"], "run-a");
    EXPECT_EQ(got[i]["conversation_id"], "conv-1");
  }
  EXPECT_EQ(got[0]["client_request_id"], "client-1");
  EXPECT_EQ(got[1]["message_id"], "m-1");
  EXPECT_EQ(got[2]["text"], "Hi");
  EXPECT_EQ(got[2]["worker_id"], "worker-7");
  // A long tool result is streamed as a preview: 200 of its 300 characters are kept, and the full
  // length is recorded beside them.
  EXPECT_EQ(got[3]["content"].get<std::string>().size(), 200u);
  EXPECT_EQ(got[3]["__bellwick_stream_preview"]["fields"]["content"]["chars"], 300);
  EXPECT_EQ(got[4]["entries_json"], projection);
  EXPECT_EQ(got[4]["revision"], 1);
  EXPECT_EQ(got[4]["sha256"], Sha256Hex(projection));
  EXPECT_EQ(got[4]["content_complete"], false);
  EXPECT_EQ(got[5]["status"], "completed");

  // Sending the committed batch again appends nothing.
  ExpectAck(Batch("run-a", 1, Tokens(3)), Ack::CONTINUE, "", 5, true);
  // Numbers 1 to 3 lie below the terminal at 5 and are plain duplicates. A delta carrying the
  // terminal's own number would be refused as conflicting_terminal instead.
  EXPECT_TRUE(testing::DrainNow(sub->EventCh).empty());
  sub->Cleanup();
}

TEST_F(IngressTest, AgentStartedRunAndEditResend) {
  // A run the gateway never saw is started by its first delta; its user
  // message is stored, and an edit-and-resend stores one "rebased" first.
  json ref = {{"message_id", "m-0"}};
  ExpectAck(
      Batch(
          "gui-run", 1,
          {DeltaRec(json{{"type", "user_message"}, {"text", "again"}, {"base_message_ref", ref}}),
           DeltaRec(json{{"type", "user_message"}, {"text", "twice"}, {"base_message_ref", ref}})}),
      Ack::CONTINUE, "", 2);
  // Two records lead to four events, so the run's sequence numbers and the stream's event numbers
  // are separate counts. The second message repeats the same base reference and adds no further
  // "rebased".
  std::vector<std::string> types;
  for (const auto& p : Payloads()) types.push_back(p["type"]);
  EXPECT_EQ(types,
            (std::vector<std::string>{"run_started", "rebased", "user_message", "user_message"}));
  EXPECT_EQ(Payloads()[1]["reason"], "edit_resend");
  EXPECT_EQ(Payloads()[1]["base_message_ref"], ref);

  // A finished run takes no more deltas.
  ExpectAck(Batch("gui-run", 3, {TerminalRec(2, 1, "cancelled")}), Ack::CONTINUE, "", 3, true);
  // Finishing is a state of the run and not of the conversation: another run starts at 1 in the
  // same conversation.
  ExpectAck(Batch("gui-run-2", 1, Tokens(1)), Ack::CONTINUE, "", 1);
}

TEST_F(IngressTest, PendingRunIsBoundByItsFirstBatch) {
  // A command accepted without a conversation waits until the agent names one.
  ChatCommandStart start = store_->StartChatCommand("agent-1", "run-p", "", "", "client-p",
                                                    {testing::UserMessage("hi")});
  ASSERT_EQ(start.ConversationID, "");
  // Opened before the batch, so that the binding is among the notices it receives.
  ChatCommandWatch watch = store_->WatchChatCommand("agent-1", "run-p");
  ExpectAck(Batch("run-p", 1, Tokens(1), "conv-p"), Ack::CONTINUE, "", 1);
  std::vector<std::string> types;
  for (const auto& p : Payloads("conv-p")) types.push_back(p["type"]);
  // The user message comes first because it was accepted with the command; run_started follows
  // when the agent's first batch binds the run, and then that batch's token.
  EXPECT_EQ(types, (std::vector<std::string>{"user_message", "run_started", "token"}));
  auto notices = testing::DrainNow(watch.Updates);
  // An ASSERT, since front() on an empty list is undefined.
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.front().Phase, kPhaseBound);
  EXPECT_EQ(notices.front().ConversationID, "conv-p");
  watch.Cancel();
}

TEST_F(IngressTest, SnapshotSizeLimit) {
  // The brackets and quotes around the text take 4 bytes, so the whole is exactly at the limit,
  // which is still accepted.
  const std::string exact = "[\"" + std::string(kMaxSnapshotEntriesBytes - 4, 'a') + "\"]";
  ASSERT_EQ(exact.size(), kMaxSnapshotEntriesBytes);
  ExpectAck(Batch("r", 1, {CheckpointRec(0, 1, exact)}), Ack::CONTINUE, "", 1);
  auto snap = store_->WithLock([](conversationStreamStore& s) {
    return s.findStreamLocked("agent-1", "conv-1")->latestSnapshot;
  });
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->EntriesJSON, exact);

  // One letter more than above makes the text one byte too long.
  const std::string over = "[\"" + std::string(kMaxSnapshotEntriesBytes - 3, 'b') + "\"]";
  Rec big = CheckpointRec(1, 2, over);
  // Set to true so that the false in the stored event can only come from the handling of the
  // oversized projection.
  big.mutable_checkpoint()->set_content_complete(true);
  // An oversized projection is no reason to refuse the record: the sequence moves on to 2. The
  // stored event carries no entries and no hash, and history_required tells followers to get the
  // content elsewhere.
  ExpectAck(Batch("r", 2, {big}), Ack::CONTINUE, "", 2);
  json last = Payloads().back();
  EXPECT_EQ(last["type"], "run_content_snapshot");
  EXPECT_EQ(last["entries_json"], "[]");
  EXPECT_EQ(last["content_complete"], false);
  EXPECT_EQ(last["history_required"], true);
  EXPECT_EQ(last["sha256"], "");
  auto kept = store_->WithLock([](conversationStreamStore& s) {
    return s.findStreamLocked("agent-1", "conv-1")->latestSnapshot;
  });
  ASSERT_TRUE(kept);
  // The oversized revision 2 does not replace the snapshot kept from revision 1.
  EXPECT_EQ(kept->Revision, 1);
}

// ---- Fragments ----------------------------------------------------------------------------

// The fragments of one record, split into `parts` chunks.
std::vector<v2::ChatIngressFragment> Split(const Rec& record, const std::string& run, uint64_t seq,
                                           size_t parts) {
  const std::string bytes = record.SerializeAsString();
  std::vector<v2::ChatIngressFragment> out;
  // Rounds up so that no bytes are left over: 10 bytes in 3 parts give a step of 4 and chunks of
  // 4, 4 and 2. The record must be long enough for its parts. With 5 bytes in 4 parts the step is
  // 2, the last chunk would start at 6, and substr throws.
  const size_t step = (bytes.size() + parts - 1) / parts;
  for (size_t i = 0; i < parts; ++i) {
    v2::ChatIngressFragment f;
    f.set_run_id(run);
    f.set_conversation_id("conv-1");
    f.set_source_seq(seq);
    f.set_fragment_index(static_cast<uint32_t>(i));
    f.set_fragment_count(static_cast<uint32_t>(parts));
    f.set_encoded_record_chunk(bytes.substr(i * step, step));
    // Size and hash describe the whole record and are the same in each fragment; the ingress
    // refuses a fragment whose metadata differs from that of the open assembly.
    f.set_encoded_record_bytes(bytes.size());
    f.set_sha256(Sha256Hex(bytes));
    out.push_back(std::move(f));
  }
  return out;
}

TEST_F(IngressTest, FragmentsJoinInAnyOrder) {
  auto parts = Split(CheckpointRec(0, 1, "[\"" + std::string(5000, 'z') + "\"]"), "r", 1, 3);
  // The last chunk comes first, so an assembly cannot rely on arrival order or on seeing index 0
  // at the start.
  EXPECT_FALSE(Fragment(parts[2]));
  EXPECT_FALSE(Fragment(parts[0]));
  EXPECT_FALSE(Fragment(parts[0]));  // the same bytes again are harmless
  // The chunk that completes the record gets the answer for the record as a whole, as if it had
  // come in a batch.
  ExpectAck(Fragment(parts[1]), Ack::CONTINUE, "", 1);
  EXPECT_EQ(Assemblies(), 0u);
  EXPECT_EQ(Payloads().back()["type"], "run_content_snapshot");

  // An old fragment is acknowledged with the cursor and not stored.
  ExpectAck(Fragment(parts[0]), Ack::CONTINUE, "", 1);
  EXPECT_EQ(Assemblies(), 0u);

  // A fragment beyond the expected number asks for a replay.
  auto later = Split(TokenRec("x"), "r", 5, 2);
  // With 1 committed, 2 is expected and a fragment of record 5 lies beyond it. It is answered like
  // a batch after a gap, without opening an assembly.
  ExpectAck(Fragment(later[0]), Ack::REPLAY_FROM_EXPECTED, "sequence_gap", 1);
  EXPECT_EQ(Assemblies(), 0u);
}

TEST_F(IngressTest, FragmentConflictsAndExpiry) {
  // The text is long enough to give three chunks of real content, so one can be altered without
  // touching its length.
  auto parts = Split(TokenRec(std::string(300, 'q')), "r", 1, 3);
  EXPECT_FALSE(Fragment(parts[1]));
  auto other = parts[1];
  // The same length as before, so index, count and sizes agree and the bytes alone conflict.
  other.set_encoded_record_chunk(std::string(other.encoded_record_chunk().size(), '#'));
  ExpectAck(Fragment(other), Ack::REJECTED, "fragment_conflict", 0);
  // Null rather than a second conflict shows that the refusal threw away the earlier bytes.
  EXPECT_FALSE(Fragment(other));  // a fresh assembly, holding only the other bytes
  EXPECT_FALSE(Fragment(parts[0]));
  // All three chunks are there and the total size is right, so the altered middle chunk comes to
  // light when the joined bytes are hashed. This refusal discards the assembly as well.
  ExpectAck(Fragment(parts[2]), Ack::REJECTED, "fragment_hash_mismatch", 0);

  // Metadata that changes mid-way discards the assembly.
  EXPECT_FALSE(Fragment(parts[0]));
  auto changed = parts[2];
  // The count no longer matches the 3 the open assembly began with.
  changed.set_fragment_count(4);
  ExpectAck(Fragment(changed), Ack::REJECTED, "fragment_metadata_mismatch", 0);
  EXPECT_EQ(Assemblies(), 0u);

  // A chunk arriving after the expiry starts a new assembly.
  EXPECT_FALSE(Fragment(parts[0]));
  // Longer than an unfinished assembly is kept.
  Advance(std::chrono::seconds(31));
  EXPECT_FALSE(Fragment(parts[1]));
  EXPECT_FALSE(Fragment(parts[2]));  // chunk 0 is gone with the expired assembly
  // Chunks 1 and 2 wait in a new assembly. Sending chunk 0 again completes it, so the expiry costs
  // the agent a resend and not the record.
  EXPECT_EQ(Assemblies(), 1u);
  ExpectAck(Fragment(parts[0]), Ack::CONTINUE, "", 1);
}

TEST_F(IngressTest, FragmentRefusals) {
  // Split into a single part, this fragment would commit at once. Each case spoils it in one
  // respect, so the code in the answer points to that respect.
  auto base = Split(TokenRec("abc"), "r", 1, 1)[0];
  struct F {
    std::string name;
    std::function<void(v2::ChatIngressFragment&)> tweak;
    std::string code, message;
  };
  // Most numbers lie just past a bound: 2081 fragments where 2080 are allowed, 65537 bytes against
  // 64 KiB, and 68157441 bytes against 65 MiB, which is 65 * 1048576 = 68157440. With a count of
  // 1, the valid indices end at 0.
  const std::vector<F> cases = {
      {"no source_seq", [](auto& f) { f.set_source_seq(0); }, "invalid_fragment",
       "agent_id, run_id, conversation_id and source_seq are required"},
      {"no run", [](auto& f) { f.set_run_id(" "); }, "invalid_fragment", ""},
      {"count 2081", [](auto& f) { f.set_fragment_count(2081); }, "invalid_fragment_index",
       "fragment index or count is invalid"},
      {"count 0", [](auto& f) { f.set_fragment_count(0); }, "invalid_fragment_index", ""},
      {"index equal to count", [](auto& f) { f.set_fragment_index(1); }, "invalid_fragment_index",
       ""},
      {"empty chunk", [](auto& f) { f.clear_encoded_record_chunk(); }, "fragment_chunk_too_large",
       "fragment chunk must be between 1 byte and 64 KiB"},
      {"chunk of 65537", [](auto& f) { f.set_encoded_record_chunk(std::string(65537, 'a')); },
       "fragment_chunk_too_large", ""},
      {"record of 68157441", [](auto& f) { f.set_encoded_record_bytes(68157441); },
       "fragment_record_too_large", "encoded record exceeds the bounded projection framing limit"},
      {"63-character hash", [](auto& f) { f.set_sha256(std::string(63, 'a')); },
       "invalid_fragment_sha256", "fragment sha256 must be a 64-character hex digest"},
      {"hash not hexadecimal", [](auto& f) { f.set_sha256(std::string(64, 'x')); },
       "invalid_fragment_sha256", "fragment sha256 is not valid hexadecimal"},
      {"fewer bytes than declared",
       [](auto& f) { f.set_encoded_record_bytes(f.encoded_record_chunk().size() + 2); },
       "fragment_size_mismatch", ""},
      {"more bytes than declared", [](auto& f) { f.set_encoded_record_bytes(1); },
       "fragment_size_mismatch", "assembled fragment bytes exceed encoded_record_bytes"},
      {"not a record",
       [](auto& f) {
         // Each of these bytes announces that another follows, so the first field tag is cut off
         // and parsing fails. Size and hash are set to match them, which takes the fragment
         // through all earlier checks.
         f.set_encoded_record_chunk("\xff\xff\xff");
         f.set_encoded_record_bytes(3);
         f.set_sha256(Sha256Hex("\xff\xff\xff"));
       },
       "invalid_fragment_record", "assembled record is not valid protobuf: *"},
  };
  auto& u = observability::Usage();
  for (const F& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = base;
    c.tweak(f);
    const int64_t rejects = u.chat_ingress_fragment_rejects_total.load();
    AckRef ack = Fragment(f);
    ExpectAck(ack, Ack::REJECTED, c.code, 0);
    // A refusal counts once, whichever check it comes from.
    EXPECT_EQ(u.chat_ingress_fragment_rejects_total.load() - rejects, 1);
    // A trailing * asks for the beginning alone, because the parser's own words follow. rfind with
    // position 0 can match at the start and nowhere else, which makes it a prefix test.
    if (!c.message.empty() && c.message.back() == '*') {
      EXPECT_EQ(ack->error_message().rfind(c.message.substr(0, c.message.size() - 1), 0), 0u);
    } else if (!c.message.empty()) {
      EXPECT_EQ(ack->error_message(), c.message);
    }
    // Neither a fragment refused at the door nor one that fails after joining may leave an
    // assembly behind.
    EXPECT_EQ(Assemblies(), 0u);
  }
  auto f = base;
  f.set_encoded_record_bytes(f.encoded_record_chunk().size() + 2);
  // The wording contains the encoded length of the record, so it is computed here and not written
  // into the table.
  EXPECT_EQ(Fragment(f)->error_message(),
            "assembled record is " + std::to_string(f.encoded_record_chunk().size()) +
                " bytes, expected " + std::to_string(f.encoded_record_chunk().size() + 2));
  ExpectAck(RunOn(pool_, ingress_->ingestChatIngressFragment("agent-1", nullptr)).value(),
            Ack::REJECTED, "invalid_fragment", 0);
}

TEST_F(IngressTest, FragmentAssembliesAreCappedPerAgent) {
  ConvStoreLimits limits;
  limits.maxFragmentAssembliesPerAgent = 4;
  // Exactly twice the 65 MiB that one record may declare.
  limits.maxFragmentBytesPerAgent = 130ull * 1024 * 1024;
  Remake(limits);
  // Four open records of one agent; a fifth is refused, the four stay.
  std::vector<std::vector<v2::ChatIngressFragment>> records;
  // Two parts each, so that a first chunk alone leaves an assembly open.
  for (int i = 0; i < 5; ++i)
    records.push_back(Split(TokenRec("x"), "run-" + std::to_string(i), 1, 2));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(Fragment(records[i][0]));
  AckRef refused = Fragment(records[4][0]);
  ExpectAck(refused, Ack::REJECTED, "fragment_assembly_limit", 0);
  EXPECT_EQ(refused->error_message(), "too many fragment assemblies are open for this agent");
  EXPECT_EQ(Assemblies(), 4u);
  // Another agent is not affected; a finished record frees a place.
  EXPECT_FALSE(Fragment(records[4][0], "agent-2"));
  ExpectAck(Fragment(records[0][1]), Ack::CONTINUE, "", 1);
  EXPECT_FALSE(Fragment(records[4][0]));

  // Declared bytes: two records of 65 MiB fill the budget of 130 MiB.
  Remake(limits);
  // Declares 65 MiB but sends a single byte, since the budget counts what a record announces and
  // not what has arrived. The hash needs the right form alone, because the record is never
  // completed.
  auto huge = [](const std::string& run) {
    v2::ChatIngressFragment f;
    f.set_run_id(run);
    f.set_conversation_id("conv-1");
    f.set_source_seq(1);
    f.set_fragment_count(2080);
    f.set_encoded_record_chunk("x");
    f.set_encoded_record_bytes(kMaxEncodedRecordBytes);
    f.set_sha256(std::string(64, 'a'));
    return f;
  };
  EXPECT_FALSE(Fragment(huge("big-1")));
  EXPECT_FALSE(Fragment(huge("big-2")));
  // Two of the four allowed assemblies are open, so the byte budget is what refuses this small
  // record.
  refused = Fragment(records[0][0]);
  ExpectAck(refused, Ack::REJECTED, "fragment_assembly_limit", 0);
  EXPECT_EQ(refused->error_message(), "open fragment assemblies exceed the per-agent byte limit");
  // Expired assemblies no longer count.
  Advance(std::chrono::seconds(31));
  EXPECT_FALSE(Fragment(records[0][0]));
  // No reaper has run here: the two expired assemblies went when the agent's next fragment came
  // in.
  EXPECT_EQ(Assemblies(), 1u);
}

// ---- Resume ---------------------------------------------------------------------------------

v2::ChatIngressRunResume RunResume(const std::string& run, uint64_t next, uint64_t from = 0,
                                   uint64_t through = 0, const std::string& conv = "conv-1") {
  // The range from..through is what the agent can still send again, and next is the number it
  // would continue with. Both ends of the range at 0 mean that it offers nothing.
  v2::ChatIngressRunResume e;
  e.set_run_id(run);
  e.set_conversation_id(conv);
  e.set_next_seq(next);
  e.set_replay_from_seq(from);
  e.set_replay_through_seq(through);
  return e;
}

TEST_F(IngressTest, ResumeTable) {
  ASSERT_TRUE(Batch("known", 1, Tokens(10)));
  struct R {
    v2::ChatIngressRunResume entry;
    Ack::Action action;
    std::string code;
    uint64_t committed;
  };
  // The known run has committed 10 and expects 11. An agent at 15 that still holds 8 to 14 can
  // replay from 11; one holding 12 to 14 cannot and must send a checkpoint. At 11 nothing is
  // missing. The unknown run offers 1 to 6 in full and is still asked for a checkpoint, as the
  // gateway has no cursor for it.
  const std::vector<R> cases = {
      {RunResume("known", 15, 8, 14), Ack::REPLAY_FROM_EXPECTED, "sequence_gap", 10},
      {RunResume("known", 15, 12, 14), Ack::SEND_CHECKPOINT, "checkpoint_required", 10},
      {RunResume("known", 11), Ack::CONTINUE, "", 10},
      {RunResume("known", 11, 0, 0, "conv-2"), Ack::REJECTED, "conversation_mismatch", 10},
      {RunResume("known", 0), Ack::REJECTED, "invalid_resume", 10},
      {RunResume("unknown", 7, 1, 6), Ack::SEND_CHECKPOINT, "checkpoint_required", 0},
  };
  std::vector<v2::ChatIngressRunResume> entries;
  for (const R& c : cases) entries.push_back(c.entry);
  std::vector<AckRef> acks = Resume(entries);
  ASSERT_EQ(acks.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // All entries travelled in one message, and a refused one does not disturb those after it.
    ExpectAck(acks[i], cases[i].action, cases[i].code, cases[i].committed);
    EXPECT_EQ(acks[i]->run_id(), cases[i].entry.run_id());
  }
  EXPECT_EQ(acks[4]->error_message(), "run_id, conversation_id and next_seq are required");
  // The unknown run now has a cursor waiting for a checkpoint.
  auto c = Cursor("unknown");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->checkpointRequested);
  // The resume has already asked for the checkpoint, so the one at 7 covering 6 is taken on its
  // first sending, and the token behind it becomes 8.
  ExpectAck(Batch("unknown", 7, {CheckpointRec(6, 1), TokenRec("x")}), Ack::CONTINUE, "", 8);
  EXPECT_TRUE(Resume({}).empty());
}

// ---- Bounds on what one agent sends ------------------------------------------------------------

// A batch past kMaxChatIngressBatchRecords is refused before anything of it
// is looked at (no cursor, nothing committed); a resume past
// kMaxChatIngressResumeRuns is answered for its first runs and refused for
// the rest in one more answer.
TEST_F(IngressTest, BatchRecordsAndResumeRunsAreBounded) {
  const int most = static_cast<int>(kMaxChatIngressBatchRecords);
  // One record too many. All of them are valid, so committing the first 1024 would show in the
  // cursor or the stream.
  AckRef over = Batch("over", 1, Tokens(most + 1));
  ExpectAck(over, Ack::REJECTED, "invalid_batch", 0);
  EXPECT_EQ(over->error_message(), "chat ingress batch carries more than 1024 records");
  EXPECT_FALSE(Cursor("over"));
  EXPECT_TRUE(Payloads().empty());
  // A batch of exactly the largest size is accepted whole.
  ExpectAck(Batch("full", 1, Tokens(most)), Ack::CONTINUE, "", kMaxChatIngressBatchRecords);

  std::vector<v2::ChatIngressRunResume> entries;
  for (int i = 0; i < 600; ++i) entries.push_back(RunResume("resumed-" + std::to_string(i), 5));
  std::vector<AckRef> acks = Resume(entries);
  // Of 600 runs the first 512 get an answer each and the other 88 share one, which makes 513.
  ASSERT_EQ(acks.size(), kMaxChatIngressResumeRuns + 1);
  for (size_t i = 0; i < kMaxChatIngressResumeRuns; ++i) {
    SCOPED_TRACE(i);
    ExpectAck(acks[i], Ack::SEND_CHECKPOINT, "checkpoint_required", 0);
    EXPECT_EQ(acks[i]->run_id(), "resumed-" + std::to_string(i));
  }
  ExpectAck(acks.back(), Ack::REJECTED, "invalid_resume", 0);
  EXPECT_EQ(acks.back()->error_message(), "chat ingress resume carries more than 512 runs");
  // The closing refusal speaks for several runs and therefore names none.
  EXPECT_EQ(acks.back()->run_id(), "");
  // Counting starts at 0, so resumed-511 is the 512th and last run that is read.
  EXPECT_TRUE(Cursor("resumed-511"));
  EXPECT_FALSE(Cursor("resumed-512")) << "a run past the bound is not read";
}

// An agent holds at most maxIngressCursorsPerAgent cursors: each one past it
// replaces the agent's least recently touched one, so three rounds of the
// largest resume under new run ids leave the bound, the busy run's cursor and
// the other agent's cursor; all of an agent's cursors go with it.
TEST_F(IngressTest, CursorsPerAgentAreBoundedLeastRecentlyTouchedFirst) {
  const size_t bound = ConvStoreLimits{}.maxIngressCursorsPerAgent;
  ASSERT_TRUE(Batch("busy", 1, Tokens(1)));
  ASSERT_TRUE(Batch("other", 1, Tokens(1), "conv-9", "agent-2"));
  auto held = [&](const std::string& agent) {
    return store_->WithLock([&](conversationStreamStore& s) {
      // With an empty run id the scoped key is the common beginning of all the agent's keys. The
      // map is ordered, so they lie side by side and the walk ends at the first key that begins
      // differently.
      const std::string prefix = agentScopedKey(agent, "");
      size_t n = 0;
      for (auto it = s.ingressRuns.lower_bound(prefix);
           it != s.ingressRuns.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        ++n;
      return n;
    });
  };
  for (int round = 0; round < 3; ++round) {
    // Gives each round a later time than the one before, which is what the choice of the least
    // recently touched cursor goes by.
    Advance(std::chrono::seconds(1));
    std::vector<v2::ChatIngressRunResume> entries;
    for (size_t i = 0; i < kMaxChatIngressResumeRuns; ++i)
      entries.push_back(RunResume("r" + std::to_string(round) + "-" + std::to_string(i), 3));
    ASSERT_EQ(Resume(entries).size(), kMaxChatIngressResumeRuns);
    Advance(std::chrono::seconds(1));
    // Touched one second after each resume, the busy run is newer than that round's cursors. It
    // expects 2 in round 0, 3 in round 1 and 4 in round 2; had its cursor been dropped, the answer
    // would be a checkpoint request.
    ExpectAck(Batch("busy", static_cast<uint64_t>(round) + 2, Tokens(1)), Ack::CONTINUE, "",
              static_cast<uint64_t>(round) + 2);
    EXPECT_LE(held("agent-1"), bound);
  }
  // Three rounds bring 3 * 512 = 1536 new cursors besides the busy one, enough to pass the bound,
  // so the count must end exactly on it.
  EXPECT_EQ(held("agent-1"), bound);
  EXPECT_TRUE(Cursor("busy"));
  EXPECT_FALSE(Cursor("r0-0")) << "the oldest idle cursors went first";
  EXPECT_TRUE(Cursor("r2-511"));
  EXPECT_TRUE(Cursor("other", "agent-2"));

  // Cursors are dropped by agent, and the same prefix count confirms that none remains.
  store_->forgetAgentIngress("agent-1");
  EXPECT_EQ(held("agent-1"), 0u);
  EXPECT_TRUE(Cursor("other", "agent-2"));
}

// A batch of a session that has ended decodes nothing and is answered with
// nothing: it stops before its first projection, before the locked pass.
TEST_F(IngressTest, ABatchOfAnEndedSessionIsNotDecoded) {
  rt::ContextPtr session = rt::WithCancel(rt::Background());
  // Cancelled before the call, so the outcome does not depend on timing.
  session->Cancel();
  auto b = std::make_shared<v2::ChatIngressBatch>();
  b->set_run_id("run-1");
  b->set_conversation_id("conv-1");
  b->set_first_seq(1);
  *b->add_records() = TokenRec("a");
  *b->add_records() = CheckpointRec(1, 1);
  // The session is passed as a third argument, which the Batch helper does not do.
  auto ack = RunOn(pool_, ingress_->ingestChatIngressBatch("agent-1", b, session));
  ASSERT_TRUE(ack);
  // The outer result is present and the ack inside it is null: the coroutine ended normally but
  // had nothing to say. Batch would fold both cases into one null.
  EXPECT_EQ(*ack, nullptr);
  EXPECT_FALSE(Cursor("run-1"));
  EXPECT_TRUE(Payloads().empty());
}

// ---- Reaper and runtime reports -------------------------------------------------------------

// A checkpoint's decode can wait behind others (every decode thread busy)
// longer than a run may stay silent: the record counts as heard when it is
// committed, not when its batch came in.
TEST_F(IngressTest, ARecordCountsAsHeardWhenItIsCommittedAfterItsDecode) {
  // A gate that holds back the decode threads until the test opens it.
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  // Opens the gate by hand or, if the test leaves early, from the destructor. The flag makes the
  // second call do nothing, since setting a promise twice throws.
  struct Opener {
    std::promise<void>& p;
    bool done = false;
    void Open() {
      if (!std::exchange(done, true)) p.set_value();
    }
    ~Opener() { Open(); }
  } opener{open};
  // One waiting task per decode thread occupies them all, so the batch's projection has to queue.
  // Each task holds its own copy of the shared future.
  for (size_t i = 0; i < kIngressDecodeThreads; ++i) {
    boost::asio::post(IngressPool(), [opened] { opened.wait(); });
  }
  auto b = std::make_shared<v2::ChatIngressBatch>();
  b->set_run_id("run-1");
  b->set_conversation_id("conv-1");
  b->set_first_seq(1);
  *b->add_records() = CheckpointRec(0, 1, R"([{"id":"u1","kind":"user","text":"hi"}])");
  // On one thread, the batch runs up to its decode (queued behind the busy
  // threads) before the marker posted after it.
  rt::IoPool one(1);
  std::future<AckRef> ack = testing::Start(one, ingress_->ingestChatIngressBatch("agent-1", b));
  std::promise<void> marker;
  boost::asio::post(one.Executor(), [&marker] { marker.set_value(); });
  // The single thread reaches the marker once the batch has given it up, which it does when it
  // waits for its decode. From here on the batch has surely come in but is not committed.
  marker.get_future().wait();
  // Twenty seconds pass while the decode is queued; the returned time is the one the commit should
  // record.
  const WallTime committed = Advance(std::chrono::seconds(20));
  opener.Open();
  std::optional<AckRef> got = testing::Await(ack);
  ASSERT_TRUE(got);
  ExpectAck(*got, Ack::CONTINUE, "", 1);
  // Had the time been taken when the batch arrived, this would be 20 seconds earlier and the run
  // could look silent although its record was just committed.
  EXPECT_EQ(Stream("conv-1").lastEventAt, committed);
}

TEST_F(IngressTest, ReaperDropsIdleCursorsAndExpiredAssemblies) {
  ASSERT_TRUE(Batch("old", 1, Tokens(1)));
  // The first of two chunks, left open so that the reaper finds an unfinished assembly.
  EXPECT_FALSE(Fragment(Split(TokenRec("x"), "frag", 1, 2)[0]));
  Advance(std::chrono::seconds(31));
  ASSERT_TRUE(Batch("young", 1, Tokens(1)));
  // After 31 seconds the assembly is past its lifetime, while the cursor of "old" is far from its
  // own.
  store_->reap(Now());
  EXPECT_EQ(Assemblies(), 0u);
  EXPECT_TRUE(Cursor("old"));
  // "old" has now been idle for 31 + 1800 = 1831 seconds and "young" for exactly 1800, so the idle
  // limit is crossed by one of them and 1800 seconds still count as within it.
  Advance(std::chrono::seconds(1800));
  EXPECT_EQ(store_->reap(Now()), 1u) << "one cursor went";
  EXPECT_FALSE(Cursor("old"));
  EXPECT_TRUE(Cursor("young"));
}

TEST_F(IngressTest, FinishedRunReportAsksForCheckpoint) {
  ASSERT_TRUE(Batch("r", 1, Tokens(2)));
  v2::RuntimeStatusEvent report;
  // The agent reports the run as finished, but no terminal record of it has been committed.
  report.add_finished_runs()->set_run_id("r");
  store_->onRuntimeStatus("agent-1", &report, Now());
  // The missing end is asked for through the same flag a repeated gap sets. The terminal at 6
  // covering 5 then bridges the gap after 2, since a terminal carries a projection just as a
  // checkpoint does.
  EXPECT_TRUE(Cursor("r")->checkpointRequested);
  // A gap bridged by a checkpoint is taken at once, without a replay round.
  ExpectAck(Batch("r", 6, {TerminalRec(5, 1)}), Ack::CONTINUE, "", 6, true);
}

// ---- Per-agent memory bounds ------------------------------------------------------------

// What an agent's streams hold, counted from their contents: the buffered
// events' serialised bytes and the kept snapshots' text.
struct HeldMemory {
  size_t streams = 0;
  int64_t bytes = 0;
};

// Adds up what the streams really contain instead of asking the store's own account, so it can
// serve as the yardstick for that account.
HeldMemory HeldBy(conversationStreamStore& store, const std::string& agent) {
  return store.WithLock([&](conversationStreamStore& s) {
    HeldMemory h;
    const std::string prefix = agentScopedKey(agent, "");
    for (auto it = s.streams.lower_bound(prefix);
         it != s.streams.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      ++h.streams;
      for (const auto& ev : it->second.events)
        h.bytes += static_cast<int64_t>(ev->PayloadJSON.size());
      // The kept snapshot counts in addition to the snapshot event in the buffer, which holds the
      // projection text as well.
      if (it->second.latestSnapshot)
        h.bytes += static_cast<int64_t>(it->second.latestSnapshot->EntriesJSON.size());
    }
    return h;
  });
}

// One way for an agent to send too much, with the bounds that must hold at its end. The flood
// receives the fixture as an argument so that it can use the helpers.
struct FloodCase {
  std::string name;
  std::function<void(IngressTest&)> flood;
  int64_t maxBytes;
  size_t maxStreams;
  std::string lastConv;  // still streamed after the flood
};

// Each flood one agent can send through the ingress ends within the agent's
// bounds, the newest conversation kept; another agent's stream is not
// touched. The limits are the defaults scaled down by 16 (and the floods with
// them), so that the floods stay quick under the sanitizers.
TEST_F(IngressTest, FloodsOfOneAgentStayWithinItsBounds) {
  ConvStoreLimits limits;
  limits.maxEventBytes /= 16;
  limits.maxProtectedBytes /= 16;
  limits.maxStreamsPerAgent /= 16;
  limits.maxStreamBytesPerAgent /= 16;
  // The 100 bytes left free make room for the JSON and the ids around the text, so that a stored
  // event stays close to 64 KiB.
  const std::string chunk((64 << 10) - 100, 'd');  // 1/16 MiB
  // With the 4 bytes of brackets and quotes the projection is exactly 256 KiB.
  const std::string projection = "[\"" + std::string((256 << 10) - 4, 'p') + "\"]";
  // The first flood stays in one stream behind a checkpoint, so the limit on protected bytes
  // applies. The other three spread over many conversations and are held by the per-agent limits:
  // two of them send large contents, and the last sends so little that the number of streams is
  // what it exceeds.
  const std::vector<FloodCase> cases = {
      {"4 MiB of deltas after one checkpoint in one conversation",
       [&](IngressTest& t) {
         // The checkpoint takes number 1, so the 64 deltas run from 2 to 65. Each is acknowledged,
         // which shows that the bound is kept by dropping stored events and not by refusing the
         // agent.
         ExpectAck(t.Batch("r", 1, {CheckpointRec(0, 1)}), Ack::CONTINUE, "", 1);
         for (uint64_t i = 0; i < 64; ++i)
           ExpectAck(t.Batch("r", 2 + i, {TokenRec(chunk)}), Ack::CONTINUE, "", 2 + i);
       },
       limits.maxProtectedBytes, 1, "conv-1"},
      {"49 checkpoints of 256 KiB projections in new conversations",
       [&](IngressTest& t) {
         for (int i = 0; i < 49; ++i) {
           const std::string n = std::to_string(i);
           ExpectAck(t.Batch("r" + n, 1, {CheckpointRec(0, 1, projection)}, "c-" + n),
                     Ack::CONTINUE, "", 1);
         }
       },
       limits.maxStreamBytesPerAgent, limits.maxStreamsPerAgent, "c-48"},
      {"150 conversations of one 64 KiB delta",
       [&](IngressTest& t) {
         for (int i = 0; i < 150; ++i) {
           const std::string n = std::to_string(i);
           ExpectAck(t.Batch("r" + n, 1, {TokenRec(chunk)}, "c-" + n), Ack::CONTINUE, "", 1);
         }
       },
       limits.maxStreamBytesPerAgent, limits.maxStreamsPerAgent, "c-149"},
      {"40 conversations of one small delta",
       [&](IngressTest& t) {
         for (int i = 0; i < 40; ++i) {
           const std::string n = std::to_string(i);
           ExpectAck(t.Batch("r" + n, 1, {TokenRec("x")}, "c-" + n), Ack::CONTINUE, "", 1);
         }
       },
       limits.maxStreamBytesPerAgent, limits.maxStreamsPerAgent, "c-39"},
  };
  for (const FloodCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store per case; the run and conversation names repeat from one flood to the next.
    Remake(limits);
    // Stored before the flood, so this stream is older than all of the flood's and would be the
    // first to go if the bounds were shared between agents.
    ExpectAck(Batch("other", 1, {TokenRec("kept")}, "conv-o", "agent-2"), Ack::CONTINUE, "", 1);
    c.flood(*this);
    const HeldMemory held = HeldBy(*store_, "agent-1");
    EXPECT_LE(held.bytes, c.maxBytes);
    EXPECT_LE(held.streams, c.maxStreams);
    // Keeps the upper bounds from being met by an agent that holds nothing at all.
    EXPECT_GT(held.bytes, 0);
    store_->WithLock([&](conversationStreamStore& s) {
      const conversationStream* last = s.findStreamLocked("agent-1", c.lastConv);
      // Inside the lambda an ASSERT ends the lambda and not the test.
      ASSERT_TRUE(last);
      EXPECT_FALSE(last->events.empty());
      const conversationStream* other = s.findStreamLocked("agent-2", "conv-o");
      ASSERT_TRUE(other);
      EXPECT_EQ(other->lastSeq, other->events.back()->Seq);
    });
    EXPECT_EQ(HeldBy(*store_, "agent-2").streams, 1u);
  }
}

// The per-agent account follows the streams through appends, snapshots,
// finished runs, eviction and the reaper.
TEST_F(IngressTest, TheAgentAccountMatchesWhatItsStreamsHold) {
  // Small enough that three streams of 20,000 characters each nearly fill the 65536 bytes and a
  // fourth stream breaks the limit on their number.
  ConvStoreLimits limits;
  limits.maxStreamsPerAgent = 3;
  limits.maxStreamBytesPerAgent = 64 * 1024;
  Remake(limits);
  auto check = [&](const std::string& step) {
    SCOPED_TRACE(step);
    const HeldMemory held = HeldBy(*store_, "agent-1");
    // The store's running total, compared after each step with a fresh count, so a step that
    // forgets to add or subtract is named by the trace.
    const auto usage = store_->AgentStreamUsage("agent-1");
    EXPECT_EQ(usage.streams, held.streams);
    EXPECT_EQ(usage.bytes, held.bytes);
    EXPECT_LE(held.streams, limits.maxStreamsPerAgent);
    EXPECT_LE(held.bytes, limits.maxStreamBytesPerAgent);
  };
  ExpectAck(Batch("r1", 1, {TokenRec("a"), CheckpointRec(1, 1, R"(["x"])")}), Ack::CONTINUE, "", 2);
  check("a run with a snapshot");
  ExpectAck(Batch("r1", 3, {TerminalRec(2, 2, "completed", R"(["x","y"])")}), Ack::CONTINUE, "", 3,
            true);
  check("finished");
  // conv-1 is there already, so c-0 and c-1 fill the three places and from c-2 on each new stream
  // pushes one out. The clock moves each time to give the streams distinct ages.
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    Advance(std::chrono::seconds(1));
    ExpectAck(Batch("s" + n, 1, {TokenRec(std::string(20000, 'z'))}, "c-" + n), Ack::CONTINUE, "",
              1);
    check("stream " + n);
  }
  EXPECT_EQ(HeldBy(*store_, "agent-1").streams, limits.maxStreamsPerAgent);
  // The runs of the remaining streams have no terminal, so the wait includes the stale-run timeout
  // besides the idle period. A further idle period and a second pass follow before the account is
  // compared.
  Advance(limits.idleRetention + limits.staleRunTimeout + std::chrono::seconds(1));
  online_ = false;
  store_->reap(Now());
  Advance(limits.idleRetention + std::chrono::seconds(1));
  store_->reap(Now());
  check("reaped");
  EXPECT_EQ(HeldBy(*store_, "agent-1").streams, 0u);
  // The total must return to exactly 0; a remainder would count against the agent for streams that
  // no longer exist.
  EXPECT_EQ(store_->AgentStreamUsage("agent-1").bytes, 0);
}

// A normal run, 10,000 deltas after a checkpoint and then its terminal,
// leaves the stream exactly as it is without the per-agent bounds.
TEST_F(IngressTest, ANormalRunOf10000DeltasIsUnchangedByTheBounds) {
  // Plays the same run against the given limits and returns everything that could differ: the
  // counters of the stream, whether a snapshot is kept, and the full replay a new follower gets.
  auto run = [&](ConvStoreLimits limits) {
    Remake(limits);
    ExpectAck(Batch("r", 1, {CheckpointRec(0, 1, R"(["start"])")}), Ack::CONTINUE, "", 1);
    uint64_t seq = 2;
    for (int b = 0; b < 100; ++b) {
      std::vector<Rec> batch;
      for (int i = 0; i < 100; ++i)
        batch.push_back(TokenRec("token " + std::to_string(b * 100 + i) + " "));
      // A batch of 100 starting at seq ends at seq + 99: the first one covers 2 to 101, the last
      // one 9902 to 10001.
      ExpectAck(Batch("r", seq, std::move(batch)), Ack::CONTINUE, "", seq + 99);
      seq += 100;
    }
    // Following from 0 returns the whole buffered stream as the replay.
    auto sub = store_->SubscribeConversationStream("agent-1", "conv-1", 0, "");
    EXPECT_TRUE(sub);
    std::vector<std::string> replay;
    for (const auto& ev : sub->Events) replay.push_back(ev->PayloadJSON);
    sub->Cleanup();
    return store_->WithLock([&](conversationStreamStore& s) {
      const conversationStream& st = *s.findStreamLocked("agent-1", "conv-1");
      return std::make_tuple(st.lastSeq, st.evictedThroughSeq, st.eventsBytes,
                             st.latestContentSnapshotSeq, st.latestSnapshot.has_value(), replay);
    });
  };
  const auto bounded = run(ConvStoreLimits{});
  ConvStoreLimits unbounded;
  // Lifts the four limits in question and leaves the rest at their defaults, so a difference
  // between the two runs could come from these four alone.
  unbounded.maxProtectedEvents = std::numeric_limits<size_t>::max();
  unbounded.maxProtectedBytes = std::numeric_limits<int64_t>::max();
  unbounded.maxStreamsPerAgent = std::numeric_limits<size_t>::max();
  unbounded.maxStreamBytesPerAgent = std::numeric_limits<int64_t>::max();
  const auto free = run(unbounded);
  // The 10,000 deltas share the numbering with the run's start and its snapshot, so the last
  // number lies above 10,000.
  EXPECT_GT(std::get<0>(bounded), 10000);
  EXPECT_GT(std::get<5>(bounded).size(), 10000u);  // the whole run replays
  // Compared separately because the check on the whole tuple can report just true or false; a
  // differing length shows up here with its numbers.
  EXPECT_EQ(std::get<5>(bounded).size(), std::get<5>(free).size());
  EXPECT_TRUE(bounded == free);
}

}  // namespace
}  // namespace bellwick::session
