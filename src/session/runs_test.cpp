/*
 * Checks how a chat command moves through the stream store: accepted, shown or held back, bound,
 * queued by the agent, started, cancelled and finished. Each test submits commands through the
 * store's public calls and plays the agent's part by calling the store's locked members inside
 * WithLock. It then compares the stored events, the conversation's activity, the run record and
 * the watcher notices, which must agree with one another. Event numbers count up from 1 in each
 * conversation, so the expected numbers depend on the exact order of the calls before them.
 */
#include "session/runs.h"

#include <gtest/gtest.h>

#include "session/conv_store.h"
#include "session/internal/chat_test_support.h"

namespace bellwick::session {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::DrainNow;
using testing::StoreTest;
using testing::UserMessage;

// The helpers fix the agent to "agent-1", so tests name only runs and conversations. Submitting
// goes through the public call, while the agent's actions need the lock and therefore run inside
// WithLock.
class RunsTest : public StoreTest {
 protected:
  ChatCommandStart Submit(const std::string& run, const std::string& conv,
                          const std::string& client, std::vector<json> seeds = {},
                          const std::string& workdir = "") {
    return store_->StartChatCommand("agent-1", run, conv, workdir, client, std::move(seeds));
  }
  // Starting a run has side effects beyond its own event: a different current run is finished as
  // superseded, and seeds held for the starting run are stored first.
  void AgentStarts(const std::string& conv, const std::string& run) {
    store_->WithLock([&](conversationStreamStore& s) {
      s.runStartedLocked(*s.streamLocked("agent-1", conv, Now()), run, "", Now());
    });
  }
  void AgentQueuesItself(const std::string& conv, const std::string& run) {
    store_->WithLock([&](conversationStreamStore& s) {
      s.markRunQueuedInGUILocked(*s.streamLocked("agent-1", conv, Now()), run, Now());
    });
  }
  // Returns the conversation the run resolves to, or an empty string while none is known. For a
  // pending run, a non-empty name also binds it, so this call can store events.
  std::string AgentNames(const std::string& run, const std::string& conv) {
    return store_->WithLock([&](conversationStreamStore& s) {
      return s.resolveConversationLocked("agent-1", run, conv, Now());
    });
  }
  // Copies the record while the lock is held, so the result stays valid afterwards. An unknown run
  // gives a default record, so a false flag here does not prove that the run has a record.
  chatRunRecord Record(const std::string& run) {
    return store_->WithLock([&](conversationStreamStore& s) {
      chatRunRecord* r = s.findRunRecordLocked("agent-1", run);
      return r ? *r : chatRunRecord{};
    });
  }
  // Empty when the conversation has no current run, which is how the tests recognise an idle
  // conversation.
  std::optional<RunActivity> Activity(const std::string& conv) { return Stream(conv).activity; }
  // The number must belong to an event the stream holds, because the lookup result is dereferenced
  // directly.
  const ConversationEvent& Event(const std::string& conv, int64_t seq) {
    return *Stream(conv).eventAt(seq);
  }
};

TEST_F(RunsTest, IdleConversationShowsTheSeedsAtOnceAndQueuesTheRun) {
  Append("c1", "r0", "token");  // lastSeq 1
  // The padded ids and workdir check trimming: later lookups and comparisons use the bare values.
  // The two seeds follow event 1, so they become 2 and 3, and the command is accepted at 3, the
  // last seed stored.
  const ChatCommandStart start = Submit(
      "run-1", " c1 ", " cr-1 ",
      {json{{"type", "rebased"}, {"reason", "edit_resend"}}, UserMessage("hello")}, " /work ");
  EXPECT_EQ(start, (ChatCommandStart{"agent-1", "run-1", "c1", 3, false}));
  EXPECT_EQ(Types("c1"), (std::vector<std::string>{"token", "rebased", "user_message"}));
  EXPECT_EQ(Event("c1", 3).ParsedPayload().at("client_request_id"), "cr-1");
  // The client request id is added to the user message only, so the rebase event before it stays
  // without one.
  EXPECT_FALSE(Event("c1", 2).ParsedPayload().contains("client_request_id"));
  EXPECT_EQ(Event("c1", 3).ParsedPayload().at("message"), "hello");

  auto act = Activity("c1");
  ASSERT_TRUE(act);
  EXPECT_EQ(act->State, "queued");
  EXPECT_EQ(act->RunID, "run-1");
  EXPECT_EQ(act->ClientRequestID, "cr-1");
  // The activity starts at the first seed, not at the accepted number, so the run's range covers
  // everything shown on its behalf: 2 to 3 here.
  EXPECT_EQ(act->StartedSeq, 2);  // the first seeded event
  EXPECT_EQ(act->Workdir, "/work");
  const chatRunRecord rec = Record("run-1");
  EXPECT_TRUE(rec.userMessageSeeded);
  EXPECT_TRUE(rec.rebaseSeeded);
  EXPECT_EQ(rec.firstSeededSeq, 2);
  EXPECT_EQ(rec.conversationID, "c1");
}

TEST_F(RunsTest, CommandWithoutSeedsAcceptsAtTheLastNumber) {
  Append("c1", "r0", "token");
  // Seeds that are empty or without a text type are skipped.
  const ChatCommandStart start =
      Submit("run-1", "c1", "cr-1", {json::object(), json{{"type", 5}}, json{{"type", ""}}});
  // With no usable seed nothing is stored, so the accepted number is the existing last one, 1. The
  // activity starts at 2, the number the run's next event would take.
  EXPECT_EQ(start.AcceptedSeq, 1);
  EXPECT_EQ(Activity("c1")->StartedSeq, 2);
  EXPECT_EQ(Stream("c1").lastSeq, 1);
  EXPECT_FALSE(Record("run-1").userMessageSeeded);
}

TEST_F(RunsTest, RepeatedClientRequestIDReturnsTheFirstRunAndChangesNothing) {
  const ChatCommandStart first = Submit("run-1", "c1", "cr-1", {UserMessage("one")});
  // De-duplication looks only at the agent and the trimmed client request id. The different run,
  // conversation and message are ignored, and the answer carries the first run's values with the
  // deduped flag set.
  const ChatCommandStart again = Submit("run-2", "c9", " cr-1", {UserMessage("two")});
  EXPECT_EQ(again, (ChatCommandStart{"agent-1", "run-1", "c1", first.AcceptedSeq, true}));
  EXPECT_EQ(Stream("c1").lastSeq, 1);
  // A count of one shows that the repeat did not create a stream for "c9" on its way to the
  // earlier answer.
  EXPECT_EQ(store_->WithLock([](auto& s) { return s.streams.size(); }), 1u);
  EXPECT_FALSE(store_->WithLock([](auto& s) { return s.findRunRecordLocked("agent-1", "run-2"); }));

  auto found = store_->LookupChatCommand(" agent-1", "cr-1 ");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, again);
  EXPECT_FALSE(store_->LookupChatCommand("agent-2", "cr-1"));
  EXPECT_FALSE(store_->LookupChatCommand("agent-1", " "));
  // An empty client request id is never de-duplicated.
  EXPECT_FALSE(Submit("run-3", "c3", "").Deduped);
  EXPECT_FALSE(Submit("run-4", "c4", "").Deduped);
  // A failed run still answers the repeat.
  store_->FailChatCommand("agent-1", "run-1", "boom", "broken");
  // Failure does not release the client request id, so a real retry within the retention time
  // needs a new one.
  EXPECT_TRUE(Submit("run-5", "c1", "cr-1").Deduped);
}

TEST_F(RunsTest, DeduplicationLastsTwentyFourHours) {
  Submit("run-1", "c1", "cr-1");
  Advance(24h);
  store_->reap(Now());
  // The limit is inclusive: at exactly 24 hours the record survives the reap, and one second later
  // it is removed.
  EXPECT_TRUE(store_->LookupChatCommand("agent-1", "cr-1"));
  Advance(1s);
  store_->reap(Now());
  EXPECT_FALSE(store_->LookupChatCommand("agent-1", "cr-1"));
  const ChatCommandStart fresh = Submit("run-2", "c1", "cr-1");
  EXPECT_FALSE(fresh.Deduped);
  EXPECT_EQ(fresh.RunID, "run-2");
}

TEST_F(RunsTest, EmptyIdsGiveZeroResults) {
  // Ids are checked after trimming and before anything is stored, so a rejected command leaves
  // neither a stream nor a de-duplication record behind.
  EXPECT_EQ(Submit("", "c1", "cr-1"), ChatCommandStart{});
  EXPECT_EQ(store_->StartChatCommand(" ", "run-1", "c1", "", "cr-1", {}), ChatCommandStart{});
  EXPECT_TRUE(
      store_->WithLock([](auto& s) { return s.commandDedup.empty() && s.streams.empty(); }));
  auto watch = store_->WatchChatCommand("", "run-1");
  // A watch without a valid key still has a queue, already closed, so a receiver ends instead of
  // waiting. Its cancel operation can be called as usual.
  EXPECT_TRUE(watch.Updates->Closed());
  watch.Cancel();
}

// On a busy conversation the new command's seeds wait until its own run starts.
TEST_F(RunsTest, BusyConversationHoldsTheSeedsUntilTheRunItselfStarts) {
  Submit("run-1", "c1", "cr-1", {UserMessage("first")});
  AgentStarts("c1", "run-1");  // seq 2: run_started
  const ChatCommandStart second = Submit("run-2", "c1", "cr-2", {UserMessage("second")});
  // The held message gets no number yet. The command is accepted at 2, the last event at that
  // moment, and the current run stays in place.
  EXPECT_EQ(second.AcceptedSeq, 2);
  EXPECT_EQ(Stream("c1").lastSeq, 2);
  EXPECT_EQ(Activity("c1")->RunID, "run-1");

  Append("c1", "run-1", "token");  // the first run goes on
  // One start stores three events in a fixed order: 4 finishes the old run, 5 shows the held
  // message, 6 starts the new run. Finishing first keeps the second message out of the first run's
  // range.
  AgentStarts("c1", "run-2");      // supersedes run-1
  EXPECT_EQ(Types("c1"), (std::vector<std::string>{"user_message", "run_started", "token",
                                                   "run_finished", "user_message", "run_started"}));
  EXPECT_EQ(Event("c1", 4).ParsedPayload().at("reason"), "superseded");
  EXPECT_EQ(Event("c1", 4).ParsedPayload().at("status"), "completed");
  EXPECT_EQ(Event("c1", 5).ParsedPayload().at("message"), "second");
  EXPECT_EQ(Event("c1", 5).ParsedPayload().at("client_request_id"), "cr-2");
  EXPECT_EQ(Event("c1", 6).ParsedPayload().at("client_request_id"), "cr-2");
  EXPECT_EQ(Activity("c1")->StartedSeq, 5);  // its seeds belong to it
  EXPECT_TRUE(Record("run-2").userMessageSeeded);
  // The dedupe record keeps the acceptance position.
  EXPECT_EQ(store_->LookupChatCommand("agent-1", "cr-2")->AcceptedSeq, 2);
}

TEST_F(RunsTest, BusyConversationShowsTheSeedsWhenTheCommandFails) {
  Submit("run-1", "c1", "cr-1");
  AgentStarts("c1", "run-1");
  Submit("run-2", "c1", "cr-2", {UserMessage("second")});
  // Failing releases the held message before the finish event, so the conversation shows which
  // request failed. Run-1 started at 1, so these become 2 and 3.
  store_->FailChatCommand("agent-1", "run-2", "startup_timeout", "did not start");
  EXPECT_EQ(Types("c1"), (std::vector<std::string>{"run_started", "user_message", "run_finished"}));
  const ConversationEvent& fin = Event("c1", 3);
  EXPECT_EQ(fin.RunID, "run-2");
  EXPECT_EQ(fin.ParsedPayload().at("status"), "failed");
  EXPECT_EQ(fin.ParsedPayload().at("error_code"), "startup_timeout");
  EXPECT_EQ(fin.ParsedPayload().at("message"), "did not start");
  EXPECT_EQ(fin.ParsedPayload().at("client_request_id"), "cr-2");
  EXPECT_EQ(Activity("c1")->RunID, "run-1");  // the busy run stays current
}

TEST_F(RunsTest, AgentQueueingTheRunItselfDropsTheHeldSeeds) {
  Submit("run-1", "c1", "cr-1");
  AgentStarts("c1", "run-1");
  Submit("run-2", "c1", "cr-2", {UserMessage("second")});
  auto watch = store_->WatchChatCommand("agent-1", "run-2");
  AgentQueuesItself("c1", "run-2");
  // The held message was never shown here, so there is no "run_queued" event either; the watcher
  // notice is the only trace of the step.
  EXPECT_EQ(Types("c1"), std::vector<std::string>{"run_started"});  // nothing shown
  auto updates = DrainNow(watch.Updates);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0],
            (ChatCommandUpdate{"agent-1", "run-2", "cr-2", "c1", "queued_in_gui", "", ""}));
  EXPECT_TRUE(store_->ChatCommandSettled("agent-1", "run-2"));
  AgentStarts("c1", "run-2");  // later the agent runs it: no seeds any more
  // The middle event finishes run-1, which run-2 supersedes. No user message precedes the second
  // start because the held seeds are gone for good.
  EXPECT_EQ(Types("c1"), (std::vector<std::string>{"run_started", "run_finished", "run_started"}));
}

TEST_F(RunsTest, AgentQueueingAShownRunStoresRunQueuedAndFreesTheConversation) {
  Submit("run-1", "c1", "cr-1", {UserMessage("hi")});
  auto activity = store_->SubscribeChatActivity();
  // This run's message is already in the stream, so the change is recorded as an event, unlike for
  // a run whose seeds are still held.
  AgentQueuesItself("c1", "run-1");
  EXPECT_EQ(Types("c1"), (std::vector<std::string>{"user_message", "run_queued"}));
  EXPECT_EQ(Event("c1", 2).ParsedPayload().at("client_request_id"), "cr-1");
  EXPECT_FALSE(Activity("c1"));
  // Leaving the current place is not the same as finishing: the run must not count as recently
  // finished, since the agent may still start it.
  EXPECT_FALSE(Stream("c1").runFinishedRecently("run-1"));
  auto events = DrainNow(activity.Queue);
  ASSERT_EQ(events.size(), 2u);  // the initial queued run, then idle
  EXPECT_FALSE(events[1].Running);
}

TEST_F(RunsTest, PendingRunIsBoundWhenTheAgentNamesItsConversation) {
  const ChatCommandStart start = Submit("run-1", "", "cr-1", {UserMessage("new chat")}, "/w");
  // The accepted number is 0 because no stream exists to number anything yet.
  EXPECT_EQ(start, (ChatCommandStart{"agent-1", "run-1", "", 0, false}));
  EXPECT_TRUE(store_->WithLock([](auto& s) { return s.streams.empty(); }));
  auto watch = store_->WatchChatCommand("agent-1", "run-1");
  EXPECT_FALSE(store_->ChatCommandSettled("agent-1", "run-1"));

  // Asking without a name must leave the pending run untouched, or the binding on the next line
  // would find nothing to store.
  EXPECT_EQ(AgentNames("run-1", ""), "");  // nothing known yet
  EXPECT_EQ(AgentNames("run-1", " conv-9 "), "conv-9");
  EXPECT_EQ(Types("conv-9"), std::vector<std::string>{"user_message"});
  EXPECT_EQ(Event("conv-9", 1).ParsedPayload().at("client_request_id"), "cr-1");
  EXPECT_EQ(Stream("conv-9").workdir, "/w");
  EXPECT_EQ(Activity("conv-9")->State, "queued");
  EXPECT_EQ(Activity("conv-9")->StartedSeq, 1);
  auto updates = DrainNow(watch.Updates);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0], (ChatCommandUpdate{"agent-1", "run-1", "cr-1", "conv-9", "bound", "", ""}));
  const auto found = store_->LookupChatCommand("agent-1", "cr-1");
  EXPECT_EQ(found->ConversationID, "conv-9");
  // Binding also updates the de-duplication record, from an empty conversation and 0 to "conv-9"
  // and 1, so a repeated request learns where its run went.
  EXPECT_EQ(found->AcceptedSeq, 1);
  EXPECT_TRUE(store_->WithLock([](auto& s) { return s.pendingRuns.empty(); }));
  EXPECT_EQ(AgentNames("run-1", ""), "conv-9");  // the run record remembers it
}

// Binding does not hold seeds back as naming a busy conversation in the command does. The message
// is stored at once as event 2, while run-1 stays current.
TEST_F(RunsTest, PendingRunOnABusyConversationStoresItsSeedsAtOnce) {
  Submit("run-1", "c1", "cr-1");
  AgentStarts("c1", "run-1");
  Submit("run-2", "", "cr-2", {UserMessage("x")});
  AgentNames("run-2", "c1");
  EXPECT_EQ(Types("c1"), (std::vector<std::string>{"run_started", "user_message"}));
  EXPECT_EQ(Activity("c1")->RunID, "run-1");
}

TEST_F(RunsTest, PendingRunIsDroppedSilentlyAfterItsTime) {
  ConvStoreLimits limits;
  limits.pendingRunTimeout = 5ms;
  Make(limits);
  Submit("run-1", "", "cr-1", {UserMessage("x")});
  auto watch = store_->WatchChatCommand("agent-1", "run-1");
  Advance(5ms);
  store_->reap(Now());
  // The age must exceed the limit: at 5 ms the run is kept, at 6 ms it is dropped, without a
  // "failed" notice to its watcher.
  EXPECT_EQ(store_->WithLock([](auto& s) { return s.pendingRuns.size(); }), 1u);
  Advance(1ms);
  store_->reap(Now());
  EXPECT_TRUE(store_->WithLock([](auto& s) { return s.pendingRuns.empty(); }));
  EXPECT_TRUE(DrainNow(watch.Updates).empty());
  // The name still resolves, but the seeds went with the pending run, so the stream stays empty.
  EXPECT_EQ(AgentNames("run-1", "c1"), "c1");  // too late: nothing to bind
  EXPECT_TRUE(Types("c1").empty());
}

TEST_F(RunsTest, FailingAPendingRunGivesOnlyThePhase) {
  Submit("run-1", "", "cr-1", {UserMessage("x")});
  auto watch = store_->WatchChatCommand("agent-1", "run-1");
  store_->FailChatCommand(" agent-1 ", " run-1 ", "desktop_runtime_unavailable", "agent offline");
  auto updates = DrainNow(watch.Updates);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0], (ChatCommandUpdate{"agent-1", "run-1", "cr-1", "", "failed",
                                           "desktop_runtime_unavailable", "agent offline"}));
  // There is no conversation to hold a finish event, so the notice is the only report of the
  // failure and no stream is created for it.
  EXPECT_TRUE(store_->WithLock([](auto& s) { return s.pendingRuns.empty() && s.streams.empty(); }));
}

TEST_F(RunsTest, FailingABoundRunFinishesItWithoutAPhase) {
  Submit("run-1", "c1", "cr-1", {UserMessage("x")});
  auto watch = store_->WatchChatCommand("agent-1", "run-1");
  store_->FailChatCommand("agent-1", "run-1", "startup_timeout", "late");
  EXPECT_EQ(Types("c1"), (std::vector<std::string>{"user_message", "run_finished"}));
  EXPECT_EQ(Event("c1", 2).ParsedPayload().at("error_code"), "startup_timeout");
  // A bound run reports its failure through the finish event in its conversation. A caller that
  // watches only the notices would not see it.
  EXPECT_TRUE(DrainNow(watch.Updates).empty());
  EXPECT_FALSE(Activity("c1"));
  EXPECT_TRUE(store_->ChatCommandSettled("agent-1", "run-1"));
  store_->FailChatCommand("agent-1", "run-1", "again", "again");  // finishes once
  EXPECT_EQ(Stream("c1").lastSeq, 2);
  store_->FailChatCommand("agent-1", "unknown-run", "x", "y");  // nothing happens
  EXPECT_EQ(Stream("c1").lastSeq, 2);
}

TEST_F(RunsTest, WatchStartsWithTheLastNoticeAndMissesWhenFull) {
  Submit("run-1", "", "cr-1");
  AgentNames("run-1", "c1");  // phase "bound"
  auto late = store_->WatchChatCommand("agent-1", "run-1");
  // Draining matters for the count below: with "bound" still queued, only p0 to p2 would fit.
  auto first = DrainNow(late.Updates);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Phase, "bound");

  store_->WithLock([](conversationStreamStore& s) {
    for (int i = 0; i < 6; ++i)
      s.fireCommandUpdateLocked("agent-1", "run-1", "cr-1", "c1", "p" + std::to_string(i), "", "");
  });
  auto got = DrainNow(late.Updates);
  // A full queue loses the new notices, not the old ones, so p0 to p3 remain.
  ASSERT_EQ(got.size(), kCommandWatchQueueSize);
  EXPECT_EQ(got.back().Phase, "p3");  // p4 and p5 found the queue full
  // A new watch always starts with the newest notice.
  auto fresh = store_->WatchChatCommand("agent-1", "run-1");
  // The last notice is recorded even when a watcher's queue has no room for it, so a new watch can
  // start from p5.
  EXPECT_EQ(DrainNow(fresh.Updates).at(0).Phase, "p5");

  late.Cancel();
  late.Cancel();  // harmless
  EXPECT_TRUE(late.Updates->Closed());
  EXPECT_EQ(store_->WithLock([](auto& s) { return s.commandWatchers.begin()->second.size(); }), 1u);
  fresh.Cancel();
  // The entry for the run goes away with its last watcher, so finished watches leave no empty
  // entries behind.
  EXPECT_TRUE(store_->WithLock([](auto& s) { return s.commandWatchers.empty(); }));
}

TEST_F(RunsTest, SettledOnceTheAgentQueuedOrStartedTheRun) {
  EXPECT_FALSE(store_->ChatCommandSettled("agent-1", "run-1"));  // no record
  Submit("run-1", "c1", "cr-1", {UserMessage("x")});
  // Acceptance alone does not settle a command, even with its message shown. From the agent's
  // start onwards it stays settled, through cancelling and finishing.
  EXPECT_FALSE(store_->ChatCommandSettled("agent-1", "run-1"));  // still queued
  AgentStarts("c1", "run-1");
  EXPECT_TRUE(store_->ChatCommandSettled("agent-1", "run-1"));
  store_->MarkConversationCancelling("agent-1", "c1", "run-1");
  EXPECT_TRUE(store_->ChatCommandSettled("agent-1", "run-1"));
  store_->ForceFinishRun("agent-1", "run-1", "cancelled", "cancel_timeout", "late");
  EXPECT_TRUE(store_->ChatCommandSettled("agent-1", "run-1"));
}

TEST_F(RunsTest, CancellingMarksOnlyTheCurrentRun) {
  Submit("run-1", "c1", "cr-1", {UserMessage("x")});
  auto activity = store_->SubscribeChatActivity();
  // Removes the initial event, so that the single event expected later can only come from the
  // cancellation.
  DrainNow(activity.Queue);
  // A requested run that is not the current one marks nothing, which keeps a late cancel from
  // hitting a newer run.
  EXPECT_EQ(store_->MarkConversationCancelling("agent-1", "c1", "run-other"),
            (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(Activity("c1")->State, "queued");
  EXPECT_EQ(store_->MarkConversationCancelling("agent-1", "c-none", ""),
            (std::pair<std::string, bool>{"", false}));
  EXPECT_TRUE(
      store_->WithLock([](auto& s) { return s.findStreamLocked("agent-1", "c-none") == nullptr; }));

  Advance(3s);
  // An empty requested run means whichever run is current, and the returned id tells the caller
  // which run to finish by force later.
  EXPECT_EQ(store_->MarkConversationCancelling("agent-1", " c1 ", ""),
            (std::pair<std::string, bool>{"run-1", true}));
  EXPECT_EQ(Activity("c1")->State, "cancelling");
  EXPECT_EQ(Activity("c1")->UpdatedAt, Now());
  // Cancelling changes the activity and its update time but stores no event; the stream learns of
  // the outcome only when the run finishes.
  EXPECT_EQ(Stream("c1").lastSeq, 1);  // no event
  auto published = DrainNow(activity.Queue);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].State, "cancelling");

  store_->ForceFinishRun("agent-1", "run-1", "cancelled", "cancel_timeout",
                         "The desktop runtime did not confirm the cancellation in time.");
  EXPECT_EQ(Types("c1"), (std::vector<std::string>{"user_message", "run_finished"}));
  EXPECT_EQ(Event("c1", 2).ParsedPayload().at("status"), "cancelled");
  EXPECT_FALSE(Activity("c1"));
  // Once finished, a late forced finish changes nothing.
  store_->ForceFinishRun("agent-1", "run-1", "cancelled", "cancel_timeout", "again");
  EXPECT_EQ(Stream("c1").lastSeq, 2);
}

}  // namespace
}  // namespace bellwick::session
