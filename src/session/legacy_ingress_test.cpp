/*
 * Feeds chat events, controls and runtime snapshots through the legacy operations and compares
 * what the conversation stream holds afterwards: its numbered events, its current run and its kept
 * snapshot. The larger part calls the operations directly on a store, with a clock the test moves
 * and a session epoch it picks; the last part sends agent envelopes through a manager. State
 * builds up from send to send on conversation c1 of agent-1, so inserting or reordering a send
 * shifts the event numbers that follow. A dropped report returns nothing, so a drop is shown by an
 * unchanged event list, number or activity.
 */
#include "session/legacy_ingress.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "session/internal/chat_test_support.h"
#include "session/internal/test_support.h"
#include "session/manager.h"

namespace bellwick::session {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::DrainNow;
using testing::StoreTest;
using EventType = v2::ChatEvent;

// The data travels as JSON text inside the protobuf message, so the default is the text of an
// empty object and not an empty string.
v2::ChatEvent Event(EventType::ChatEventType type, json data = json::object(),
                    std::string conversation = "c1") {
  v2::ChatEvent ev;
  ev.set_type(type);
  ev.set_conversation_id(std::move(conversation));
  ev.set_data(data.dump());
  return ev;
}

// The kind goes into the control's type field and its state field stays unset; a test that needs
// the state sets it on the result.
v2::ChatControlEvent Control(std::string kind, std::string code = "", std::string message = "",
                             std::string conversation = "c1") {
  v2::ChatControlEvent c;
  c.set_type(std::move(kind));
  c.set_error_code(std::move(code));
  c.set_message(std::move(message));
  c.set_conversation_id(std::move(conversation));
  return c;
}

// The entries are passed as ready JSON text, which the store keeps as a string; tests tell two
// snapshots apart by it.
v2::ChatRuntimeSnapshot Snapshot(std::string run, int64_t revision, std::string state = "running",
                                 std::string entries = "[]") {
  v2::ChatRuntimeSnapshot s;
  s.set_conversation_id("c1");
  s.set_run_id(std::move(run));
  s.set_revision(revision);
  s.set_state(std::move(state));
  s.set_entries_json(std::move(entries));
  return s;
}

// The Send overloads share one run id default, r1, so a test that names no run keeps reporting on
// the same one. Results are read back under the plain id "agent-1", whichever spelling the report
// used.
class LegacyIngressTest : public StoreTest {
 protected:
  void Send(const v2::ChatEvent& ev, const std::string& run = "r1") {
    // The agent id is padded on purpose: the other helpers look the stream up as "agent-1", so
    // each test that sends a chat event also relies on the id being trimmed.
    ingestLegacyChatEvent(*store_, " agent-1 ", epoch_, run, &ev);
  }
  void Send(const v2::ChatControlEvent& c, const std::string& run = "r1") {
    ingestLegacyChatControl(*store_, "agent-1", epoch_, run, &c);
  }
  void Send(const v2::ChatRuntimeSnapshot& s) {
    ingestLegacyRuntimeSnapshot(*store_, "agent-1", epoch_, &s);
  }
  std::vector<std::string> Types() { return StoreTest::Types("c1"); }
  // Gives a null JSON value when no event has that number. The stream itself must exist, because
  // the look-up result is dereferenced unchecked; Exists is the helper for asking that first.
  json Payload(int64_t seq) {
    return store_->WithLock([&](conversationStreamStore& s) {
      const ConversationEvent* ev = s.findStreamLocked("agent-1", "c1")->eventAt(seq);
      return ev ? ev->ParsedPayload() : json();
    });
  }
  // The last stored event's payload.
  json Last() { return Payload(Stream("c1").lastSeq); }
  // Empty when the conversation has no current run, which is how the tests see that a run was
  // finished or taken off the conversation.
  std::optional<RunActivity> Current() { return Stream("c1").activity; }
  bool Exists(const std::string& conv) {
    return store_->WithLock(
        [&](conversationStreamStore& s) { return s.findStreamLocked("agent-1", conv) != nullptr; });
  }
  // Finishes r1 (started by a token) with this status and code.
  void StartAndFinish(const std::string& run, const std::string& status, const std::string& code) {
    // The token starts the run, and the finish then goes straight to the store. Sent as a control,
    // a lost code such as stale_run would be dropped here, since the token has only just arrived.
    Send(Event(EventType::TOKEN), run);
    store_->WithLock([&](conversationStreamStore& s) {
      s.runFinishedLocked(*s.findStreamLocked("agent-1", "c1"), run, status, code, nullptr, "",
                          Now());
    });
  }

  // Stands for the agent's live session: 1 is the first session, a test sets 2 to act out a
  // reconnection and 0 to act out an offline agent.
  uint64_t epoch_ = 1;
};

// ---- Chat events --------------------------------------------------------------------

TEST_F(LegacyIngressTest, FirstEventOfAnUnknownRunStartsItAndStoresTheShapedEvent) {
  // The agent's own seq of 99 must give way to the stream's number, 2, because run_started took 1.
  // The padded workdir is trimmed for run_started only; the token keeps the agent's text as it
  // came.
  Send(Event(EventType::TOKEN, {{"text", "hi"}, {"seq", 99}, {"workdir", " /repo "}}));
  EXPECT_EQ(Types(), (std::vector<std::string>{"run_started", "token"}));
  EXPECT_EQ(Payload(1).value("workdir", ""), "/repo");
  EXPECT_EQ(Last(), (json{{"conversation_id", "c1"},
                          {"run_id", "r1"},
                          {"seq", 2},
                          {"text", "hi"},
                          {"type", "token"},
                          {"workdir", " /repo "}}));
  ASSERT_TRUE(Current());
  EXPECT_EQ(Current()->RunID, "r1");
  EXPECT_EQ(Current()->State, "running");
  // A run that shows up with a token may have produced output before it, so later subscribers need
  // a snapshot to fill the gap.
  EXPECT_TRUE(Stream("c1").runNeedsSnapshot) << "the stream did not see the run begin";
}

// A user message is where a run begins, so on a stream with no events yet nothing can have been
// lost before it. The token that follows must not turn the flag on afterwards.
TEST_F(LegacyIngressTest, FirstUserMessageOnAFreshStreamNeedsNoSnapshot) {
  Send(Event(EventType::USER_MESSAGE, {{"message", "hello"}}));
  EXPECT_EQ(Types(), (std::vector<std::string>{"run_started", "user_message"}));
  EXPECT_FALSE(Stream("c1").runNeedsSnapshot);
  Send(Event(EventType::TOKEN));  // no longer fresh
  EXPECT_FALSE(Stream("c1").runNeedsSnapshot);
}

// A text under "type" in the data wins over the enum, and anything else there falls back to the
// enum's name. The enum names are not always the stored ones: TRAJECTORY is stored as "message".
TEST_F(LegacyIngressTest, DataTypeNamesTheStoredEvent) {
  Send(Event(EventType::TRAJECTORY));
  Send(Event(EventType::TOKEN, {{"type", "custom"}}));
  Send(Event(EventType::THINKING, {{"type", 7}}));  // not a text: the enum's name
  EXPECT_EQ(Types(), (std::vector<std::string>{"run_started", "message", "custom", "thinking"}));
}

TEST_F(LegacyIngressTest, LargeToolResultsAreTrimmedBeforeTheyAreStored) {
  const std::string big(5000, 'x');
  Send(Event(EventType::TOOL_RESULT, {{"content", big}, {"tool", "read"}}));
  // Trimming goes by the resulting type, so a TOKEN whose data says tool_result is cut as well.
  // Content may also be a list of parts, where each long text is cut inside its own part.
  Send(Event(EventType::TOKEN,
             {{"type", "tool_result"},
              {"content", json::array({{{"type", "text"}, {"text", big + "\n" + big}}, "raw"})}}));
  const json first = Payload(2);
  EXPECT_EQ(first.at("content"), std::string(200, 'x'));
  EXPECT_EQ(first.at("tool"), "read");
  // The preview note describes the text before the cut: 5000 characters without a line break count
  // as 1 line, although only 200 characters remain.
  EXPECT_EQ(
      first.at("__bellwick_stream_preview"),
      (json{{"fields", {{"content", {{"chars", 5000}, {"lines", 1}, {"truncated", true}}}}}}));
  const json second = Payload(3);
  EXPECT_EQ(second.at("type"), "tool_result");
  EXPECT_EQ(second.at("content")[0].at("text"), std::string(200, 'x'));
  // Two runs of 5000 characters joined by one line break give 5000 + 1 + 5000 = 10001 characters
  // on 2 lines. The note sits inside the part it describes, not at the top of the payload.
  EXPECT_EQ(second.at("content")[0].at("__bellwick_stream_preview").at("fields").at("text"),
            (json{{"chars", 10001}, {"lines", 2}, {"truncated", true}}));
  EXPECT_EQ(second.at("content")[1], "raw");
}

TEST_F(LegacyIngressTest, DoneAndErrorFinishTheRun) {
  Send(Event(EventType::TOKEN));
  // DONE is not stored under its own name; it becomes run_finished with the rest of its data, here
  // the usage, carried along. The agent's seq of 4 is replaced by 3.
  Send(Event(EventType::DONE, {{"usage", {{"tokens", 12}}}, {"seq", 4}}));
  EXPECT_EQ(Types(), (std::vector<std::string>{"run_started", "token", "run_finished"}));
  EXPECT_EQ(Last(), (json{{"conversation_id", "c1"},
                          {"run_id", "r1"},
                          {"seq", 3},
                          {"status", "completed"},
                          {"type", "run_finished"},
                          {"usage", {{"tokens", 12}}}}));
  EXPECT_FALSE(Current());

  // Run r2 is unknown until this report, so the error first starts it as event 4 and then finishes
  // it as event 5. The message is trimmed, and other data keys such as detail are kept.
  Send(Event(EventType::ERROR, {{"message", "  boom  "}, {"detail", "x"}}), "r2");
  EXPECT_EQ(Last(), (json{{"conversation_id", "c1"},
                          {"detail", "x"},
                          {"message", "boom"},
                          {"run_id", "r2"},
                          {"seq", 5},
                          {"status", "failed"},
                          {"type", "run_finished"}}));
  EXPECT_EQ(Types(), (std::vector<std::string>{"run_started", "token", "run_finished",
                                               "run_started", "run_finished"}));
  // A finished run does not come back for a later event.
  Send(Event(EventType::TOKEN));
  // The token is for r1, the default run, which finished as event 3; the last number stays at 5
  // because nothing was stored.
  EXPECT_EQ(Stream("c1").lastSeq, 5);
}

// Each tool status replaces the previous one on the current run and is also stored as an event.
// Only a JSON true marks a compaction: the text "yes" counts as false.
TEST_F(LegacyIngressTest, ToolStatusUpdatesTheCurrentRun) {
  Send(Event(EventType::TOOL_STATUS, {{"status", " compacting "}, {"isCompaction", true}}));
  ASSERT_TRUE(Current());
  EXPECT_EQ(Current()->ToolStatus, "compacting");
  EXPECT_TRUE(Current()->ToolStatusIsCompaction);
  Send(Event(EventType::TOOL_STATUS, {{"status", "reading"}, {"isCompaction", "yes"}}));
  EXPECT_EQ(Current()->ToolStatus, "reading");
  EXPECT_FALSE(Current()->ToolStatusIsCompaction);
  EXPECT_EQ(Types(), (std::vector<std::string>{"run_started", "tool_status", "tool_status"}));
}

TEST_F(LegacyIngressTest, EventBindsAPendingRunBeforeStartingIt) {
  // The empty conversation id leaves the run pending: its seeded user message has no stream to go
  // to until some report names a conversation.
  ChatCommandStart start =
      store_->StartChatCommand("agent-1", "r1", "", "/w", "client-1", {testing::UserMessage("hi")});
  ASSERT_EQ(start.ConversationID, "");
  // The watch is opened while the run is still unbound, so the single update drained below can
  // only come from the token's arrival.
  ChatCommandWatch watch = store_->WatchChatCommand("agent-1", "r1");
  Send(Event(EventType::TOKEN, {{"text", "a"}}));
  // Binding comes first and puts the seed into the stream as event 1, then the run starts, then
  // the token is stored. Any other order would show the answer before the question.
  EXPECT_EQ(Types(), (std::vector<std::string>{"user_message", "run_started", "token"}));
  EXPECT_EQ(Payload(1).at("client_request_id"), "client-1");
  EXPECT_EQ(Payload(2).at("client_request_id"), "client-1");
  auto updates = DrainNow(watch.Updates);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].Phase, kPhaseBound);
  EXPECT_EQ(updates[0].ConversationID, "c1");
  EXPECT_FALSE(Stream("c1").runNeedsSnapshot) << "the stream saw the run's seeds";
  watch.Cancel();
}

// The store already wrote the user message when the command started, so the agent's echo would
// show it twice. One echo is still let through, because it brings the message id that the seed
// lacks.
TEST_F(LegacyIngressTest, SeededUserMessageEchoPassesOnceWithItsIdentity) {
  store_->StartChatCommand("agent-1", "r1", "c1", "", "client-1", {testing::UserMessage("hi")});
  ASSERT_EQ(Types(), (std::vector<std::string>{"user_message"}));
  // Without an id the echo adds nothing and is dropped before it can start the run, so no
  // run_started appears either.
  Send(Event(EventType::USER_MESSAGE, {{"message", "hi"}}));  // anonymous echo
  EXPECT_EQ(Types(), (std::vector<std::string>{"user_message"}));
  Send(
      Event(EventType::USER_MESSAGE, {{"message", "hi"}, {"message_ref", {{"message_id", "m1"}}}}));
  EXPECT_EQ(Types(), (std::vector<std::string>{"user_message", "run_started", "user_message"}));
  EXPECT_EQ(Last().at("message_ref").at("message_id"), "m1");
  // The id may come as a plain message_id too, yet this echo is dropped, because the run's one
  // identified echo has already passed.
  Send(Event(EventType::USER_MESSAGE, {{"message", "hi"}, {"message_id", "m1"}}));
  EXPECT_EQ(Stream("c1").lastSeq, 3) << "a later echo is dropped";
  Send(Event(EventType::TOKEN));
  EXPECT_EQ(Types().back(), "token");
}

// A user message that names a base message replaces the conversation from there on, which browsers
// learn from a rebased event. The second resend of the same run must not store another, as that
// would cut off what the run has added since.
TEST_F(LegacyIngressTest, EditResendStoresOneRebaseBeforeTheRunStarts) {
  const json base = {{"content_hash", "abc"}};
  Send(Event(EventType::USER_MESSAGE, {{"message", "v2"}, {"base_message_ref", base}}));
  Send(Event(EventType::USER_MESSAGE, {{"message", "v2b"}, {"base_message_ref", base}}));
  ASSERT_TRUE(Current());
  // The rebased event is number 1 and run_started number 2. The run's range has to begin at the
  // rebase, or a reader starting at the run would miss it.
  EXPECT_EQ(Current()->StartedSeq, 1) << "the rebase belongs to the run";
  // A base reference with only a blank message id names nothing, so r2 stores no rebase. Starting
  // r2 while r1 is current also finishes r1, hence the run_finished in the middle of the list.
  Send(Event(EventType::USER_MESSAGE,
             {{"message", "x"}, {"base_message_ref", {{"message_id", " "}}}}),
       "r2");
  EXPECT_EQ(Types(),
            (std::vector<std::string>{"rebased", "run_started", "user_message", "user_message",
                                      "run_finished", "run_started", "user_message"}));
  EXPECT_EQ(Payload(1), (json{{"base_message_ref", base},
                              {"conversation_id", "c1"},
                              {"reason", "edit_resend"},
                              {"run_id", "r1"},
                              {"seq", 1},
                              {"type", "rebased"}}));
}

TEST_F(LegacyIngressTest, ReportsThatDoNotFitAreDropped) {
  v2::ChatEvent token = Event(EventType::TOKEN);
  ingestLegacyChatEvent(*store_, "agent-1", 1, "r1", nullptr);
  ingestLegacyChatEvent(*store_, "  ", 1, "r1", &token);
  ingestLegacyChatEvent(*store_, "agent-1", 1, "  ", &token);
  // The event names no conversation and the store knows no such run, so there is nowhere to look
  // the conversation up.
  Send(Event(EventType::TOKEN, json::object(), " "), "unknown-run");  // no conversation known
  ingestLegacyChatControl(*store_, "agent-1", 1, "r1", nullptr);
  v2::ChatControlEvent anonymous = Control("started");
  // Both sources of a control's run id are empty here: the envelope's and the control's own.
  ingestLegacyChatControl(*store_, "agent-1", 1, "", &anonymous);
  ingestLegacyRuntimeSnapshot(*store_, "agent-1", 1, nullptr);
  v2::ChatRuntimeSnapshot noConv = Snapshot("r1", 1);
  noConv.set_conversation_id(" ");
  Send(noConv);
  v2::ChatRuntimeSnapshot noRun = Snapshot(" ", 1);
  Send(noRun);
  // Checks that no stream was created at all, which is stricter than an empty event list: a
  // dropped report must not leave an empty conversation behind.
  EXPECT_TRUE(store_->WithLock([](conversationStreamStore& s) { return s.streams.empty(); }));
}

TEST_F(LegacyIngressTest, FinishingReportsOfARunTheReliableIngressOwnsAreDropped) {
  Send(Event(EventType::TOKEN));
  store_->WithLock([](conversationStreamStore& s) {
    // Creating this entry is what marks the run as owned by the reliable ingress; the key joins
    // agent and run, so the same run id under another agent is not affected.
    s.ingressRuns[agentScopedKey("agent-1", "r1")].conversationID = "c1";
  });
  Send(Event(EventType::DONE));
  Send(Event(EventType::ERROR, {{"message", "x"}}));
  Send(Control("completed"));
  Send(Control("failed", "provider_error"));
  // A snapshot can finish a run through its state, so it falls under the same rule as DONE, ERROR
  // and the finishing controls.
  Send(Snapshot("r1", 1, "cancelled"));
  EXPECT_TRUE(Current()) << "the reliable ingress finishes this run";
  Send(Event(EventType::TOKEN, {{"text", "still here"}}));
  Send(Control("queued_in_gui"));
  EXPECT_EQ(Types(), (std::vector<std::string>{"run_started", "token", "token"}));
  EXPECT_FALSE(Current()) << "reports that do not finish the run still apply";
}

// ---- Controls -------------------------------------------------------------------------

TEST_F(LegacyIngressTest, ControlKindsMoveTheRun) {
  // Even a control that moves nothing resolves its conversation first, which creates the stream.
  Send(Control("queued"));
  EXPECT_TRUE(Exists("c1"));
  EXPECT_FALSE(Current()) << "queued changes nothing";
  Send(Control("", "", "", "c1"), "r1");  // neither type nor state
  EXPECT_FALSE(Current());

  v2::ChatControlEvent claimed = Control("");
  // With an empty type the state field names the kind, trimmed like the other texts. Accepting
  // makes the run current as queued but stores no event, so the first event is the later
  // run_started.
  claimed.set_state(" accepted ");
  Send(claimed);
  ASSERT_TRUE(Current());
  EXPECT_EQ(Current()->State, "queued");
  EXPECT_TRUE(Types().empty());

  // The control's own request id names the run when the envelope has none.
  v2::ChatControlEvent started = Control("started");
  started.set_request_id(" r1 ");
  Send(started, "");
  EXPECT_EQ(Current()->State, "running");
  EXPECT_EQ(Types(), (std::vector<std::string>{"run_started"}));

  Send(Control("cancelled", " user_cancel ", " stopped "));
  EXPECT_FALSE(Current());
  EXPECT_EQ(Last().at("status"), "cancelled");
  EXPECT_EQ(Last().at("error_code"), "user_cancel");
  EXPECT_EQ(Last().at("message"), "stopped");
}

// The queued run stops being the conversation's activity without being finished: the stream gets
// run_queued and no run_finished.
TEST_F(LegacyIngressTest, QueuedInGuiTakesTheRunOffTheConversation) {
  store_->StartChatCommand("agent-1", "r1", "c1", "", "client-1", {testing::UserMessage("hi")});
  ASSERT_TRUE(Current());
  Send(Control("queued_in_gui"));
  EXPECT_FALSE(Current());
  EXPECT_EQ(Types(), (std::vector<std::string>{"user_message", "run_queued"}));
}

// One row of the table below: the failure code reported, how long the run has been quiet by then,
// and whether the report may finish it.
struct LostCase {
  const char* name;
  std::string code;
  std::chrono::seconds sinceLastEvent;
  bool finishes;
};

// A lost report is a guess that recent events contradict, so it counts only after a quiet time: 5
// seconds is too short, 15 seconds is enough. A failure with an ordinary code is taken at its word
// at once.
TEST_F(LegacyIngressTest, LostReportOfTheCurrentRunYieldsToRecentActivity) {
  const std::vector<LostCase> cases = {
      {"lost code, recent event", "desktop_run_lost", 5s, false},
      {"lost code, quiet for 15 s", "desktop_run_lost", 15s, true},
      {"other lost code, recent event", "stale_run", 1s, false},
      {"ordinary failure, recent event", "provider_error", 1s, true},
  };
  for (const LostCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a run id of its own, since a finished run does not come back for a token.
    const std::string run = std::string("run-") + c.name;
    Send(Event(EventType::TOKEN), run);
    Advance(c.sinceLastEvent);
    Send(Control("failed", c.code, "gone"), run);
    EXPECT_EQ(!Current().has_value(), c.finishes);
    if (Current()) {
      store_->WithLock([&](conversationStreamStore& s) {
        // A run that survived its report is finished here by hand, so that the next case starts
        // without a current run and its events are not mixed with the takeover of an old one.
        s.runFinishedLocked(*s.findStreamLocked("agent-1", "c1"), run, "completed", "", nullptr, "",
                            Now());
      });
    }
  }
}

TEST_F(LegacyIngressTest, LostReportOfARevivedRunIsIgnored) {
  StartAndFinish("r1", "failed", "stale_run");
  Send(Control("started"));  // comes back
  ASSERT_TRUE(Current());
  // A minute is well past the 15 seconds that let a lost report through in the test above, so only
  // the earlier comeback can explain why this one is ignored.
  Advance(60s);
  Send(Control("failed", "desktop_run_lost"));
  EXPECT_TRUE(Current()) << "a revived run is not lost again by a report";
  Send(Control("completed"));
  EXPECT_FALSE(Current());
}

TEST_F(LegacyIngressTest, StartedBringsBackOnlyALostRun) {
  StartAndFinish("r1", "failed", "stale_run");
  // Taken after the finish, so the later comparison shows that coming back stores a new
  // run_started instead of reopening the old one silently.
  const int64_t before = Stream("c1").lastSeq;
  Send(Control("started"));
  ASSERT_TRUE(Current());
  EXPECT_EQ(Current()->RunID, "r1");
  EXPECT_EQ(Types().back(), "run_started");
  EXPECT_GT(Stream("c1").lastSeq, before);
  EXPECT_TRUE(Stream("c1").runNeedsSnapshot);

  // A completed run is final: neither a started nor a failing control may touch it. The number is
  // read after the finish, so the check covers just the two controls.
  StartAndFinish("r2", "completed", "");
  const int64_t after = Stream("c1").lastSeq;
  Send(Control("started"), "r2");
  Send(Control("failed", "provider_error"), "r2");
  EXPECT_FALSE(Current());
  EXPECT_EQ(Stream("c1").lastSeq, after);

  // A lost report about a finished run is dropped even when the run could come back.
  StartAndFinish("r3", "failed", "agent_offline");
  const int64_t lost = Stream("c1").lastSeq;
  Send(Control("failed", "desktop_run_lost"), "r3");
  EXPECT_EQ(Stream("c1").lastSeq, lost);
  Send(Control("completed"), "r3");  // any other finish revives it and finishes it properly
  EXPECT_EQ(Last().at("status"), "completed");
  EXPECT_EQ(Last().at("run_id"), "r3");
}

// ---- Runtime snapshots ----------------------------------------------------------------

TEST_F(LegacyIngressTest, SnapshotStartsTheRunAndIsKept) {
  // An empty state counts as running, so this snapshot starts the run by itself. Entries, working
  // directory and tool status are padded to show that they are trimmed before they are kept.
  v2::ChatRuntimeSnapshot s = Snapshot("r1", 2, "", " [1] ");
  s.set_cwd(" /repo ");
  s.set_tool_status(" writing ");
  Send(s);
  EXPECT_EQ(Types(), (std::vector<std::string>{"run_started"}));
  const conversationStream& st = Stream("c1");
  ASSERT_TRUE(st.latestSnapshot);
  EXPECT_EQ(*st.latestSnapshot, (RunSnapshot{"r1", 2, "[1]", "writing", false, "/repo", 0, Now()}));
  EXPECT_TRUE(st.runNeedsSnapshot);
  EXPECT_EQ(st.lastEventAt, Now());
  ASSERT_TRUE(Current());
  EXPECT_EQ(Current()->ToolStatus, "writing");
  EXPECT_EQ(Current()->Workdir, "/repo");

  // A subscriber that missed the run's beginning gets the snapshot.
  auto sub = store_->SubscribeConversationStream("agent-1", "c1", 0, "");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(sub->Snapshot);
  EXPECT_EQ(sub->Snapshot->Revision, 2);
  sub->Cleanup();
}

// Only a lower revision is refused. Revision 3 after 5 is dropped, while a second 5 replaces the
// first, so an agent can resend the same revision with newer contents. The clock moves so that the
// replacement shows in the update time.
TEST_F(LegacyIngressTest, OlderSnapshotRevisionIsDropped) {
  Send(Snapshot("r1", 5, "running", "[5]"));
  Advance(1s);
  Send(Snapshot("r1", 3, "running", "[3]"));
  EXPECT_EQ(Stream("c1").latestSnapshot->EntriesJSON, "[5]");
  Send(Snapshot("r1", 5, "running", "[5b]"));
  EXPECT_EQ(Stream("c1").latestSnapshot->EntriesJSON, "[5b]");
  EXPECT_EQ(Stream("c1").latestSnapshot->UpdatedAt, Now());
}

// A queued snapshot is kept for later but neither starts a run nor stores an event. A finishing
// state ends the run, and the kept snapshot goes with it, since it describes a run that is no
// longer there.
TEST_F(LegacyIngressTest, SnapshotStatesOtherThanRunningOnlyStoreIt) {
  Send(Snapshot("r1", 1, "queued"));
  EXPECT_TRUE(Types().empty());
  EXPECT_FALSE(Current());
  ASSERT_TRUE(Stream("c1").latestSnapshot);

  Send(Snapshot("r1", 2, "running"));
  ASSERT_TRUE(Current());
  Send(Snapshot("r1", 3, "cancelled"));
  EXPECT_FALSE(Current());
  EXPECT_EQ(Last().at("status"), "cancelled");
  EXPECT_EQ(Stream("c1").latestSnapshot, std::nullopt) << "dropped with its run";
}

TEST_F(LegacyIngressTest, SnapshotAfterReconnectionIsPushedLive) {
  Send(Snapshot("r1", 1));
  // The stored run_started is handed over in the subscription's replayed events, so the channel
  // begins empty and whatever it yields later was sent live.
  auto sub = store_->SubscribeConversationStream("agent-1", "c1", 0, "");
  ASSERT_TRUE(sub);
  Send(Snapshot("r1", 2));
  EXPECT_TRUE(DrainNow(sub->EventCh).empty()) << "same session: kept, not pushed";

  // Subscribers may have missed output while the agent was away, so the first snapshot under a new
  // epoch is pushed to them. Its as_of_seq is 1, the number of the last stored event, run_started.
  epoch_ = 2;  // the agent came back with a new session during the run
  Send(Snapshot("r1", 3, "running", "[3]"));
  auto live = DrainNow(sub->EventCh);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]->Seq, 0);
  EXPECT_EQ(live[0]->Type, "snapshot");
  EXPECT_EQ(live[0]->ParsedPayload(), (json{{"as_of_seq", 1},
                                            {"conversation_id", "c1"},
                                            {"entries_json", "[3]"},
                                            {"revision", 3},
                                            {"run_id", "r1"},
                                            {"tool_status", ""},
                                            {"tool_status_is_compaction", false},
                                            {"type", "snapshot"}}));
  EXPECT_EQ(Stream("c1").lastSeq, 1) << "a live snapshot takes no number";
  Send(Snapshot("r1", 4));
  EXPECT_TRUE(DrainNow(sub->EventCh).empty()) << "pushed once per reconnection";
  sub->Cleanup();
}

// Epoch 0 means unknown. If the stream took it over, the next report from the same session would
// look like a reconnection and cause a needless live snapshot.
TEST_F(LegacyIngressTest, OfflineReportsKeepTheStreamEpoch) {
  Send(Event(EventType::TOKEN));
  epoch_ = 0;  // offline: the epoch is unknown and not taken
  Send(Event(EventType::TOKEN));
  EXPECT_EQ(Stream("c1").agentEpoch, 1u);
  EXPECT_FALSE(Stream("c1").snapshotDirty);
}

// ---- Through the manager --------------------------------------------------------------

class LegacyIngressManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = std::make_unique<rt::IoPool>(2);
    m_ = NewManager(pool_->Executor(), ManagerOptions{{}, clock_.Fn()});
  }
  void TearDown() override {
    // The manager works on the pool's executor, so it has to go before the pool. The members are
    // declared in an order that gives the same result when they are destroyed without this.
    m_.reset();
    pool_.reset();
  }
  // The empty capability list makes this an agent of the legacy path. The check is an EXPECT
  // because gtest's ASSERT macros return without a value and cannot be used in a function that
  // returns one.
  AgentSessionPtr Connect(const std::string& sessionID) {
    AgentSessionPtr s = testing::MakeSession("agent-1", sessionID, {});
    EXPECT_TRUE(m_->setSession(s, nullptr, true));
    return s;
  }
  // The request id becomes the envelope's, which is the run for chat events and controls; the
  // callback fills in the single payload.
  template <class Fill>
  void Dispatch(const AgentSessionPtr& s, std::string requestID, Fill fill) {
    testing::RunVoid(*pool_, m_->dispatchFromAgent(s, testing::Ag(std::move(requestID), fill)));
  }

  testing::ManualClock clock_;
  std::unique_ptr<rt::IoPool> pool_;
  ManagerPtr m_;
};

TEST_F(LegacyIngressManagerTest, LegacyAgentReportsReachSubscribers) {
  AgentSessionPtr s = Connect("s1");
  // Subscribing before the first report makes everything arrive through the channel, so the stored
  // events and the live snapshot can be compared in one sequence.
  auto sub = m_->Chat().SubscribeConversationStream("agent-1", "c1", 0, "");
  ASSERT_TRUE(sub);
  Dispatch(s, "r1", [](v2::AgentEnvelope& e) {
    e.mutable_chat_event()->set_type(EventType::TOOL_RESULT);
    e.mutable_chat_event()->set_conversation_id("c1");
    e.mutable_chat_event()->set_data(json{{"content", std::string(300, 'y')}}.dump());
  });
  Dispatch(s, "r1", [](v2::AgentEnvelope& e) {
    e.mutable_chat_runtime_snapshot()->set_conversation_id("c1");
    e.mutable_chat_runtime_snapshot()->set_run_id("r1");
    e.mutable_chat_runtime_snapshot()->set_revision(1);
  });
  // The agent reconnects during the run: its next snapshot goes out live.
  AgentSessionPtr again = Connect("s2");
  // The empty envelope id does no harm, because a snapshot carries its own run id.
  Dispatch(again, "", [](v2::AgentEnvelope& e) {
    e.mutable_chat_runtime_snapshot()->set_conversation_id("c1");
    e.mutable_chat_runtime_snapshot()->set_run_id("r1");
    e.mutable_chat_runtime_snapshot()->set_revision(2);
  });
  Dispatch(again, "r1", [](v2::AgentEnvelope& e) {
    e.mutable_chat_control()->set_type("completed");
    e.mutable_chat_control()->set_conversation_id("c1");
  });

  std::vector<std::string> got;
  for (const auto& ev : DrainNow(sub->EventCh)) got.push_back(ev->PayloadJSON);
  const std::string cut(200, 'y');
  // The texts can be compared whole because the JSON library writes object keys in sorted order.
  // The live snapshot sits between events 2 and 3 with as_of_seq 2, and the revision 1 snapshot is
  // absent because it came in the same session as the run.
  EXPECT_EQ(
      got,
      (std::vector<std::string>{
          R"({"conversation_id":"c1","run_id":"r1","seq":1,"type":"run_started"})",
          R"({"__bellwick_stream_preview":{"fields":{"content":{"chars":300,"lines":1,)"
          R"("truncated":true}}},"content":")" +
              cut + R"(","conversation_id":"c1","run_id":"r1","seq":2,"type":"tool_result"})",
          R"({"as_of_seq":2,"conversation_id":"c1","entries_json":"","revision":2,)"
          R"("run_id":"r1","tool_status":"","tool_status_is_compaction":false,"type":"snapshot"})",
          R"({"conversation_id":"c1","run_id":"r1","seq":3,"status":"completed","type":"run_finished"})",
      }));
  sub->Cleanup();
}

// The capability changes what the manager lets through: the started control still applies, but the
// completed control and the token leave no event, so the run stays running.
TEST_F(LegacyIngressManagerTest, ReliableAgentsFinishingReportsStayOffTheLegacyPath) {
  AgentSessionPtr s = testing::MakeSession("agent-1", "s1", {"CHAT_INGRESS_V1"});
  ASSERT_TRUE(m_->setSession(s, nullptr, true));
  Dispatch(s, "r1", [](v2::AgentEnvelope& e) {
    e.mutable_chat_control()->set_type("started");
    e.mutable_chat_control()->set_conversation_id("c1");
  });
  Dispatch(s, "r1", [](v2::AgentEnvelope& e) {
    e.mutable_chat_control()->set_type("completed");
    e.mutable_chat_control()->set_conversation_id("c1");
  });
  Dispatch(s, "r1", [](v2::AgentEnvelope& e) {
    e.mutable_chat_event()->set_type(EventType::TOKEN);
    e.mutable_chat_event()->set_conversation_id("c1");
  });
  auto sub = m_->Chat().SubscribeConversationStream("agent-1", "c1", 0, "");
  ASSERT_TRUE(sub);
  // Subscribing after the reports turns the stored history into the replayed list, which holds
  // only the run_started of the first control.
  ASSERT_EQ(sub->Events.size(), 1u);
  EXPECT_EQ(sub->Events[0]->Type, "run_started");
  ASSERT_TRUE(sub->Activity);
  EXPECT_EQ(sub->Activity->State, "running");
  sub->Cleanup();
}

}  // namespace
}  // namespace bellwick::session
