/*
 * Drives a Runner from submitted chat commands to the records it sends, with a scripted provider
 * at one end and an in-memory sink at the other. A test scripts the replies, adjusts the
 * configuration and tools, calls Start, submits commands, and then waits on the sink until a run's
 * records meet a condition. The checks compare the order of record kinds, the sequence numbers,
 * the decompressed transcripts, the requests the provider received and the captured log lines.
 * Worker threads produce the records, so the helpers wait for a state instead of assuming it, and
 * the replies are scripted so that it is known, where it matters, which run takes which.
 */
#include "tervald/runner.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "observability/log_capture.h"
#include "tervald/internal/stream.h"
#include "tervald/testing.h"

namespace bellwick::tervald {
namespace {

using namespace std::chrono_literals;
using testing::FakeProvider;
using testing::Reply;
using json = nlohmann::json;

using testing::kWait;

// One record the sink accepted, with the run, conversation and sequence number it was sent under.
// Refused records leave no trace here.
struct Sent {
  std::string run, conv;
  uint64_t seq;
  gw::ChatIngressRecord record;
};

// The CommandSink of the tests: records every record; sends fail while
// `down` is set.
class RecordingSink : public CommandSink {
 public:
  rt::Error SendIngress(const std::string& run, const std::string& conv, uint64_t seq,
                        const gw::ChatIngressRecord& r) override {
    std::lock_guard<std::mutex> lock(mu_);
    // The link check comes before the size check, so a record that is too large reports the lost
    // link while `down_` is set. Both refusals return before the push, which is why a refused
    // record never shows in a test's list.
    if (down_) return ErrLinkDown;
    if (limit_ > 0 && r.ByteSizeLong() > limit_)
      return rt::WithCause("record too large", ErrRecordTooLarge);
    sent_.push_back({run, conv, seq, r});
    // Wakes the waiters on every accepted record; each then judges its own run's list again.
    // SetDown and SetLimit do not notify, as they change no list.
    cv_.notify_all();
    return {};
  }
  void SetDown(bool down) {
    std::lock_guard<std::mutex> lock(mu_);
    down_ = down;
  }
  // Records larger than `bytes` are refused as the link refuses them.
  void SetLimit(size_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    limit_ = bytes;
  }
  // The records of `run` once `pred` holds for them.
  std::vector<Sent> WaitRun(const std::string& run,
                            const std::function<bool(const std::vector<Sent>&)>& pred,
                            std::chrono::nanoseconds wait = kWait) {
    std::unique_lock<std::mutex> lock(mu_);
    std::vector<Sent> out;
    // The predicate rebuilds `out` from scratch on every wake-up and once more at the timeout. A
    // timeout therefore returns the latest records even though `pred` does not hold for them, and
    // callers have to check what they got. A `pred` that returns true at once makes this a plain
    // snapshot.
    cv_.wait_for(lock, wait, [&] {
      out.clear();
      for (const Sent& s : sent_)
        if (s.run == run) out.push_back(s);
      return pred(out);
    });
    return out;
  }
  // Waits until the newest record of the run is a terminal, not merely until one exists. If
  // another record followed the terminal, this would run into the timeout and return a list that
  // ends with that other record.
  std::vector<Sent> WaitTerminal(const std::string& run, std::chrono::nanoseconds wait = kWait) {
    return WaitRun(
        run,
        [](const std::vector<Sent>& v) { return !v.empty() && v.back().record.has_terminal(); },
        wait);
  }
  std::vector<Sent> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }

 private:
  // Guards the list and both switches: the runner's threads send while the test thread reads the
  // list and flips the switches.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
  bool down_ = false;
  // Zero means no limit; otherwise the largest serialized size in bytes that is still accepted.
  size_t limit_ = 0;
};

// Unpacks the transcript JSON of a checkpoint or terminal; other kinds of record carry none, so
// callers check the kind first. The output buffer is sized from the byte count the record states.
// A count that is too small makes the decompression fail, and one that is too large leaves zero
// bytes at the end, so exact comparisons also test the count.
std::string Projection(const gw::ChatIngressRecord& r) {
  const auto& c = r.has_terminal() ? r.terminal().compressed_projection()
                                   : r.checkpoint().compressed_projection();
  const uint64_t n =
      r.has_terminal() ? r.terminal().uncompressed_bytes() : r.checkpoint().uncompressed_bytes();
  std::string out(n, '\0');
  size_t got = ZSTD_decompress(out.data(), out.size(), c.data(), c.size());
  EXPECT_FALSE(ZSTD_isError(got));
  return out;
}

// The ids of a record's transcript entries, joined by ",".
std::string Ids(const gw::ChatIngressRecord& r) {
  std::string out;
  for (const auto& e : json::parse(Projection(r)))
    out += (out.empty() ? "" : ",") + e["id"].get<std::string>();
  return out;
}

// One letter per record in the order sent: C for a checkpoint, T for a terminal, H for a heartbeat
// and D for whatever is left, which the tests use for deltas. A run of one streamed word then
// reads "CDCT".
std::string Kinds(const std::vector<Sent>& v) {
  std::string out;
  for (const Sent& s : v) {
    out += s.record.has_checkpoint()  ? "C"
           : s.record.has_terminal()  ? "T"
           : s.record.has_heartbeat() ? "H"
                                      : "D";
  }
  return out;
}

// Asks `pred` every 10 ms until it holds, at most kWait: for state that can
// only be observed by asking (the active-run count).
bool Eventually(const std::function<bool()>& pred) {
  // The condition is asked before the clock is read, so one that already holds succeeds without a
  // sleep.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Fills in the request even when an argument is empty, so an empty message or conversation id is
// still a present request. Tests that need a command with no request at all build it by hand.
gw::ChatCommandRequest Submit(const std::string& conv, const std::string& message) {
  gw::ChatCommandRequest c;
  c.set_type("chat.submit");
  c.mutable_request()->set_conversation_id(conv);
  c.mutable_request()->set_message(message);
  return c;
}

class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() {
    cfg_.AgentID = "agent-r";
    // An hour keeps heartbeats out of the exact sequences that the tests compare; tests about
    // heartbeats set a few milliseconds before Start.
    cfg_.Heartbeat = 1h;
    cfg_.Concurrency = 2;
  }
  // The root is cancelled before Join waits for the runner's threads, and both happen while the
  // members are still alive. The null check covers a test that ends before it calls Start.
  ~RunnerTest() override {
    root_->Cancel();
    if (runner_) runner_->Join();
  }
  // Builds the provider and the runner from `cfg_` and `tools_` as they are now, so a test has to
  // change those first. The worker count is taken from `cfg_.Concurrency` and the queue length
  // from the argument.
  void Start(size_t queue = kJobQueueSize) {
    provider_ = NewProvider(fake_.BaseURL(), "key", "model-r", 4096, 60s);
    runner_ = std::make_unique<Runner>(cfg_, provider_, tools_, sink_, queue);
    runner_->Start(root_, cfg_.Concurrency);
  }

  observability::LogCapture logs_;
  FakeProvider fake_;
  Config cfg_;
  Toolset tools_;
  RecordingSink sink_;
  rt::ContextPtr root_ = rt::WithCancel(nullptr);
  std::shared_ptr<Provider> provider_;
  // Declared last and so destroyed first, before the sink, the toolset and the fake provider it
  // was built with.
  std::unique_ptr<Runner> runner_;
};

TEST_F(RunnerTest, AnAnswerInOneRoundIsCheckpointedStreamedAndCompleted) {
  fake_.Push(Reply::Stream().Content("Hel").Content("lo").Finish().Done());
  Start();
  // Pins the length of the system prompt, so that a change to its text has to be made here as
  // well.
  EXPECT_EQ(kSystemPrompt.size(), 271u);
  // The ids and the message carry stray whitespace on purpose: the records below show "run-1",
  // "conv-1" and "say hello".
  runner_->SubmitChatCommand(" run-1 ", Submit(" conv-1 ", "  say hello \n"));
  std::vector<Sent> v = sink_.WaitTerminal("run-1");
  ASSERT_FALSE(v.empty());
  // The user's message is checkpointed first, then come one delta for "Hel" and one for "lo", the
  // checkpoint with the full answer, and the terminal. The sequence numbers run from 1 to 5 across
  // all kinds.
  EXPECT_EQ(Kinds(v), "CDDCT");
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(v[i].seq, i + 1);
    EXPECT_EQ(v[i].conv, "conv-1");
  }
  EXPECT_EQ(Projection(v[0].record),
            R"([{"id":"u1","kind":"user","text":"say hello","attachments":[]}])");
  EXPECT_EQ(v[1].record.delta().event_json(), R"({"round":1,"text":"Hel","type":"token"})");
  EXPECT_EQ(v[2].record.delta().event_json(), R"({"round":1,"text":"lo","type":"token"})");
  EXPECT_EQ(v[2].record.delta().worker_id(), "agent-r");
  // An entry id is a letter for its kind followed by its place in the transcript, counted from 1:
  // u1 is the user's message and a2 the answer behind it.
  EXPECT_EQ(Ids(v[3].record), "u1,a2");
  const auto& t = v[4].record.terminal();
  EXPECT_EQ(t.state(), "completed");
  EXPECT_EQ(t.error_code(), "");
  EXPECT_EQ(Ids(v[4].record), "u1,a2");
  EXPECT_EQ(json::parse(Projection(v[4].record))[1]["text"], "Hello");
  EXPECT_TRUE(
      logs_.Find({"tervald turn completed", "run=run-1", "conversation=conv-1", "characters=5"}));

  auto body = fake_.Requests().at(0).JSON();
  // The prompt is pasted into the JSON text unescaped, so this comparison works only while the
  // prompt holds no quote, backslash or line break.
  EXPECT_EQ(body["messages"],
            json::parse(R"([{"role":"system","content":")" + std::string(kSystemPrompt) +
                        R"("},{"role":"user","content":"say hello"}])"));
  // Every tool of the toolset is described, in its order.
  ASSERT_TRUE(body["tools"].is_array());
  std::string names;
  for (const json& t : body["tools"]) {
    EXPECT_EQ(t["type"], "function");
    names += (names.empty() ? "" : ",") + t["function"]["name"].get<std::string>();
  }
  EXPECT_EQ(names, toolNames(tools_));
  EXPECT_EQ(body["stream"], true);

  // A one-shot JSON reply streams nothing.
  fake_.Push(Reply::JSON(R"({"choices":[{"message":{"role":"assistant","content":"again"}}]})"));
  runner_->SubmitChatCommand("run-2", Submit("conv-2", "more"));
  std::vector<Sent> w = sink_.WaitTerminal("run-2");
  EXPECT_EQ(Kinds(w), "CCT") << "one-shot JSON: no token deltas";
}

TEST_F(RunnerTest, ToolCallsComeBackOrderedAndUnknownOrBrokenCallsAreAnswered) {
  // The calls arrive out of order and in pieces. The two fragments with index 1 join to {"path":
  // 1}, and sorting by index puts call_a (1) before call_b (3), although call_b came first.
  fake_.Push(Reply::Stream()
                 .ToolCall(3, "call_b", "", "broken", "{not json")
                 .ToolCall(1, "call_a", "function", "x", "{\"pa")
                 .ToolCall(1, "", "", "", "th\": 1}")
                 .Finish("tool_calls")
                 .Done());
  // This reply ends without a finish reason, and the run still completes.
  fake_.Push(Reply::Stream().Content("done").Done());
  Start();
  runner_->SubmitChatCommand("run-t", Submit("conv-t", "use tools"));
  std::vector<Sent> v = sink_.WaitTerminal("run-t");
  ASSERT_FALSE(v.empty());
  // Round 1 has no text and so no delta: after the opening checkpoint there is only the one with
  // the tool entries. Round 2 adds the delta for "done", its checkpoint and the terminal.
  EXPECT_EQ(Kinds(v), "CCDCT");
  EXPECT_EQ(Ids(v[1].record), "u1,t2,r3");  // nothing for the broken call
  auto entries = json::parse(Projection(v.back().record));
  EXPECT_EQ(Ids(v.back().record), "u1,t2,r3,a4");
  EXPECT_EQ(entries[1]["text"], "x({\"path\": 1})");
  EXPECT_EQ(entries[2]["text"], "tool \"x\" is not available on this worker");
  EXPECT_EQ(v.back().record.terminal().state(), "completed");

  ASSERT_TRUE(fake_.WaitForRequests(2, kWait));
  auto msgs = fake_.Requests().at(1).JSON()["messages"];
  // Five messages: system, user, the assistant's message with both calls, and one tool answer per
  // call.
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[2]["role"], "assistant");
  EXPECT_EQ(msgs[2]["tool_calls"][0]["id"], "call_a");
  EXPECT_EQ(msgs[2]["tool_calls"][0]["function"]["arguments"], "{\"path\": 1}");
  // The broken call goes back to the provider and is answered too, though the transcript omits it.
  // The chat protocol expects an answer for each tool call id in the assistant's message.
  EXPECT_EQ(msgs[2]["tool_calls"][1]["id"], "call_b");
  EXPECT_EQ(msgs[3],
            json::parse(R"({"role":"tool","content":"tool \"x\" is not available on this worker",)"
                        R"("tool_call_id":"call_a"})"));
  EXPECT_EQ(msgs[4]["tool_call_id"], "call_b");
  const std::string broken = msgs[4]["content"];
  // Only the start is compared, since the rest is the JSON parser's own wording.
  EXPECT_EQ(broken.rfind("tool \"broken\": arguments were not valid JSON: ", 0), 0u) << broken;
}

TEST_F(RunnerTest, FailuresRoundsAndHeartbeats) {
  cfg_.Heartbeat = 50ms;
  cfg_.MaxRounds = 3;
  // Replies are handed out in the order pushed. This one goes to run-f, which is waited for before
  // run-m is submitted, so the three tool rounds all belong to run-m.
  fake_.Push(Reply::Status(429, std::string(2000, 'e')));
  // Three rounds that keep asking for a tool; the pause lets heartbeats in.
  for (int i = 0; i < 3; ++i) {
    fake_.Push(Reply::Stream()
                   .Pause(300ms)
                   .ToolCall(0, "c" + std::to_string(i), "function", "again", "{}")
                   .Done());
  }
  Start();
  runner_->SubmitChatCommand("run-f", Submit("conv-f", "fail"));
  std::vector<Sent> f = sink_.WaitTerminal("run-f");
  ASSERT_FALSE(f.empty());
  const auto& t = f.back().record.terminal();
  // The provider's status and the start of its body reach the terminal's message, behind the round
  // in which the request failed.
  EXPECT_EQ(t.state(), "failed");
  EXPECT_EQ(t.error_code(), "internal");
  EXPECT_EQ(t.error_message().rfind("round 1: provider status 429 Too Many Requests: eeee", 0), 0u);
  EXPECT_TRUE(logs_.Find({"tervald turn failed", "run=run-f"}));

  runner_->SubmitChatCommand("run-m", Submit("conv-m", "loop"));
  std::vector<Sent> m = sink_.WaitTerminal("run-m");
  ASSERT_FALSE(m.empty());
  // Reaching MaxRounds ends the turn as completed, not as failed. One request for run-f and three
  // for run-m make the four below.
  EXPECT_EQ(m.back().record.terminal().state(), "completed");
  EXPECT_EQ(fake_.Requests().size(), 4u) << "three rounds, then the turn ends";
  // Each round adds a call and its result and no answer text, so three rounds make 1 + 3 * 2 = 7
  // entries.
  EXPECT_EQ(Ids(m.back().record), "u1,t2,r3,t4,r5,t6,r7") << "the last round's tools still ran";
  EXPECT_NE(Kinds(m).find('H'), std::string::npos) << Kinds(m);
  // Nothing follows the terminal record: the heartbeat stops first.
  ASSERT_TRUE(Eventually([&] { return runner_->ActiveRuns() == 0; }));
  // WaitTerminal looks at the newest record, so a heartbeat sent after the terminal would make
  // this fail.
  EXPECT_TRUE(sink_.WaitTerminal("run-m").back().record.has_terminal());
}

TEST_F(RunnerTest, CommandsThatAreIgnoredRefusedOrCancelled) {
  cfg_.Concurrency = 1;
  fake_.Push(Reply::Stream().Content("a").Stall());  // holds the only worker until cancelled
  Start(/*queue=*/2);
  runner_->SubmitChatCommand("run-1", Submit("conv-1", "first"));
  // Waiting for the delta proves that the worker has taken run-1 out of the queue. Both places are
  // then free for run-2 and run-3, and run-4 is the one that finds the queue full.
  ASSERT_EQ(Kinds(sink_.WaitRun("run-1", [](const std::vector<Sent>& v) { return v.size() >= 2; })),
            "CD");
  EXPECT_EQ(runner_->ActiveRuns(), 1u);

  // Has a type but no request at all; the command after it has a request whose message is only
  // whitespace. Both count as having no message.
  gw::ChatCommandRequest none;
  none.set_type("chat.submit");
  runner_->SubmitChatCommand("run-x", none);
  runner_->SubmitChatCommand("run-x", Submit("conv-x", " \n "));
  runner_->SubmitChatCommand("  ", Submit("conv-x", "hi"));
  runner_->SubmitChatCommand("run-x", Submit("", "hi"));
  runner_->SubmitChatCommand("run-1b", Submit("conv-1", "second"));
  runner_->SubmitChatCommand("run-2", Submit("conv-2", "queued"));
  runner_->SubmitChatCommand("run-3", Submit("conv-3", "queued"));
  runner_->SubmitChatCommand("run-4", Submit("conv-4", "one too many"));
  EXPECT_TRUE(logs_.Find({"tervald ignored a chat command without a message"}));
  EXPECT_TRUE(logs_.Find({"tervald ignored a chat command without a run or conversation id"}));
  EXPECT_TRUE(logs_.Find(
      {"tervald refused a second concurrent command for a conversation", "conversation=conv-1"}));
  EXPECT_TRUE(
      logs_.Find({"tervald run queue is full; command refused", "conversation=conv-4", "queue=2"}));

  // Cancelled while queued: after the checkpoint that reported it started
  // at once (the keeper's: waited for, so that a loaded machine cannot let
  // the worker take the run first), its terminal when a worker takes it.
  fake_.SetFallback(Reply::Stream().Content("ok").Done());
  ASSERT_EQ(Kinds(sink_.WaitRun("run-2", [](const std::vector<Sent>& v) { return !v.empty(); })),
            "C");
  // The queued run is cancelled before the one that holds the worker. The other way round, the
  // freed worker could take run-2 and complete it before its cancel arrived. The padded id has to
  // match "conv-2", and an unknown id has to do no harm.
  runner_->CancelConversation(" conv-2 ");
  runner_->CancelConversation("conv-unknown");
  runner_->CancelConversation("conv-1");
  std::vector<Sent> one = sink_.WaitTerminal("run-1");
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(one.back().record.terminal().state(), "cancelled");
  EXPECT_EQ(one.back().record.terminal().error_code(), "cancelled");
  EXPECT_EQ(one.back().record.terminal().error_message(), "the run was cancelled");
  EXPECT_TRUE(fake_.WaitForDisconnects(1, kWait)) << "the provider stream was closed";
  std::vector<Sent> two = sink_.WaitTerminal("run-2");
  ASSERT_EQ(Kinds(two), "CT");
  // The worker's terminal continues the numbering of the checkpoint sent while the run was queued,
  // and its transcript still holds just the user's message.
  EXPECT_EQ(two[1].seq, 2u);
  EXPECT_EQ(two[1].record.terminal().state(), "cancelled");
  EXPECT_EQ(Ids(two[1].record), "u1");

  // The refused conversation can be submitted again; nothing was ever sent
  // for the ignored and refused commands.
  runner_->SubmitChatCommand("run-4", Submit("conv-4", "now"));
  EXPECT_EQ(sink_.WaitTerminal("run-4").back().record.terminal().state(), "completed");
  EXPECT_EQ(sink_.WaitTerminal("run-3").back().record.terminal().state(), "completed");
  for (const Sent& s : sink_.All()) EXPECT_TRUE(s.run != "run-x" && s.run != "run-1b") << s.run;
}

TEST_F(RunnerTest, DropAllCancelsEveryRunAndALostLinkLosesRecords) {
  fake_.Push(Reply::Stream().Content("a").Stall());
  fake_.Push(Reply::Stream().Content("b").Stall());
  Start();
  runner_->SubmitChatCommand("run-1", Submit("conv-1", "one"));
  runner_->SubmitChatCommand("run-2", Submit("conv-2", "two"));
  // Both runs have to be streaming before the link goes down, or the "CD" expected later would not
  // have been recorded. Which run got which reply does not matter.
  for (const char* run : {"run-1", "run-2"}) {
    sink_.WaitRun(run, [](const std::vector<Sent>& v) { return v.size() >= 2; });
  }
  EXPECT_EQ(runner_->ActiveRuns(), 2u);
  // The link goes down before the drop, so the terminals that the drop causes are refused by the
  // sink.
  sink_.SetDown(true);
  runner_->DropAll("gateway link lost");
  EXPECT_TRUE(logs_.Find({"tervald dropped live runs", "count=2", "reason=\"gateway link lost\""}));
  ASSERT_TRUE(fake_.WaitForDisconnects(2, kWait));
  // The link may only come back once no run is active; a terminal sent after SetDown(false) would
  // be recorded and break the check below.
  ASSERT_TRUE(Eventually([&] { return runner_->ActiveRuns() == 0; }));
  sink_.SetDown(false);
  for (const char* run : {"run-1", "run-2"}) {
    auto v = sink_.WaitRun(run, [](const std::vector<Sent>&) { return true; });
    EXPECT_EQ(Kinds(v), "CD") << "the terminal went while the link was down and is not resent";
  }
  // The table was emptied: the conversations take commands again.
  fake_.SetFallback(Reply::Stream().Content("ok").Done());
  runner_->SubmitChatCommand("run-3", Submit("conv-1", "again"));
  EXPECT_EQ(sink_.WaitTerminal("run-3").back().record.terminal().state(), "completed");
}

// At shutdown the root ends first and the link drops the runs when it lets
// go of its connection: until then a run lives on (its heartbeat goes on),
// so the drop cancels and counts every run that was live.
TEST_F(RunnerTest, ARunOutlivesTheRootUntilTheLinkDropsIt) {
  cfg_.Heartbeat = 5ms;
  fake_.Push(Reply::Stream().Content("a").Stall());
  fake_.Push(Reply::Stream().Content("b").Stall());
  Start();
  runner_->SubmitChatCommand("run-1", Submit("conv-1", "one"));
  runner_->SubmitChatCommand("run-2", Submit("conv-2", "two"));
  // Both runs have reached the provider before the root ends, so neither is still waiting for a
  // worker.
  ASSERT_TRUE(fake_.WaitForRequests(2, kWait));
  auto beats = [](const std::vector<Sent>& v) {
    return std::count_if(v.begin(), v.end(),
                         [](const Sent& s) { return s.record.has_heartbeat(); });
  };
  // Looks for a terminal anywhere in the list, so a heartbeat sent after it cannot hide it.
  auto ended = [](const std::vector<Sent>& v) {
    return std::any_of(v.begin(), v.end(), [](const Sent& s) { return s.record.has_terminal(); });
  };
  root_->Cancel();
  for (const char* run : {"run-1", "run-2"}) {
    const auto before = beats(sink_.WaitRun(run, [](const std::vector<Sent>&) { return true; }));
    // One beat may have been on its way as the root ended; two more come
    // only from a run that is still alive.
    std::vector<Sent> v = sink_.WaitRun(
        run, [&](const std::vector<Sent>& v) { return ended(v) || beats(v) >= before + 2; });
    EXPECT_FALSE(ended(v)) << run << " ended with the root: " << Kinds(v);
    EXPECT_GE(beats(v), before + 2) << run << ": " << Kinds(v);
  }
  EXPECT_EQ(runner_->ActiveRuns(), 2u);
  runner_->DropAll("gateway link lost");
  EXPECT_TRUE(logs_.Find({"tervald dropped live runs", "count=2", "reason=\"gateway link lost\""}));
  for (const char* run : {"run-1", "run-2"}) EXPECT_TRUE(ended(sink_.WaitTerminal(run))) << run;
  ASSERT_TRUE(fake_.WaitForDisconnects(2, kWait));
}

// JSON nested 100,000 deep (200 KB, far under every size cap) in a one-shot
// reply and in a call's arguments: the round or the tool fails with its
// text, and a run beside them completes.
TEST_F(RunnerTest, DeepJSONFailsItsRoundOrToolAndOtherRunsGoOn) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The answer itself is well formed; the deep value sits in a member beside it. The whole reply
  // is still refused.
  fake_.Push(Reply::JSON(R"({"choices":[{"message":{"content":"x"}}],"deep":)" + deep + "}"));
  fake_.Push(Reply::Stream()
                 .ToolCall(0, "call_d", "function", "read_file", R"({"path":)" + deep + "}")
                 .Finish("tool_calls")
                 .Done());
  fake_.Push(Reply::Stream().Content("after the tool").Done());
  cfg_.Concurrency = 1;  // the runs one after the other, in the order of the replies
  Start();
  runner_->SubmitChatCommand("run-reply", Submit("conv-1", "deep reply"));
  runner_->SubmitChatCommand("run-args", Submit("conv-2", "deep arguments"));
  // With a single worker, the first pushed reply goes to run-reply and the next two to the two
  // rounds of run-args, which leaves the fallback for run-other.
  fake_.SetFallback(Reply::Stream().Content("fine").Done());
  runner_->SubmitChatCommand("run-other", Submit("conv-3", "plain"));

  std::vector<Sent> reply = sink_.WaitTerminal("run-reply");
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply.back().record.terminal().state(), "failed");
  EXPECT_EQ(reply.back().record.terminal().error_message(),
            "round 1: provider response is not valid JSON: nested deeper than 512 levels");

  std::vector<Sent> args = sink_.WaitTerminal("run-args");
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.back().record.terminal().state(), "completed");
  EXPECT_EQ(Ids(args.back().record), "u1,a2") << "no tool ran: no tool_call or tool_result entry";
  ASSERT_TRUE(fake_.WaitForRequests(3, kWait));
  // The third request is the second round of run-args. Its four messages are system, user, the
  // assistant's call and the tool's answer with the error.
  auto msgs = fake_.Requests().at(2).JSON()["messages"];
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[3]["content"],
            "tool \"read_file\": arguments were not valid JSON: nested deeper than 512 levels");

  EXPECT_EQ(sink_.WaitTerminal("run-other").back().record.terminal().state(), "completed");
}

// Commands that wait in the queue are reported started at once (their first
// checkpoint) and kept alive by heartbeats while they wait, so the gateway
// never gives them up; each then runs on with the same records, and nothing
// follows its terminal. A second message for a busy conversation is refused
// and sends nothing.
TEST_F(RunnerTest, QueuedRunsAreReportedStartedAtOnceAndKeptAliveUntilTheyRun) {
  cfg_.Concurrency = 1;
  cfg_.Heartbeat = 50ms;
  testing::Gate gate, late;
  // Holds the only worker inside run-1 until the gate opens, so the five runs after it have to
  // wait.
  fake_.Push(Reply::Stream().Content("first ").Until(gate.ctx()).Content("done").Done());
  fake_.SetFallback(Reply::Stream().Content("ok").Done());
  Start();
  runner_->SubmitChatCommand("run-1", Submit("conv-1", "one"));
  // Makes sure that run-1 took the gated reply before the others are submitted.
  ASSERT_TRUE(fake_.WaitForRequests(1, kWait));
  const std::vector<std::string> queued = {"run-2", "run-3", "run-4", "run-5", "run-6"};
  for (size_t i = 0; i < queued.size(); ++i) {
    runner_->SubmitChatCommand(queued[i], Submit("conv-" + std::to_string(i + 2), "queued"));
  }
  runner_->SubmitChatCommand("run-1b", Submit("conv-1", "second message"));
  for (const std::string& run : queued) {
    std::vector<Sent> v =
        sink_.WaitRun(run, [](const std::vector<Sent>& v) { return v.size() >= 3; });
    ASSERT_GE(v.size(), 3u) << run << " was not reported while it waited";
    // One checkpoint and two heartbeats while waiting. Only the first three records are compared,
    // as more heartbeats may have come by now.
    EXPECT_EQ(Kinds(v).substr(0, 3), "CHH") << run;
    EXPECT_EQ(Ids(v[0].record), "u1");
  }
  EXPECT_EQ(fake_.Requests().size(), 1u) << "the queued runs waited";

  gate.Open();
  for (const std::string& run :
       std::vector<std::string>{"run-1", "run-2", "run-3", "run-4", "run-5", "run-6"}) {
    std::vector<Sent> v = sink_.WaitTerminal(run);
    ASSERT_FALSE(v.empty()) << run;
    EXPECT_EQ(v.back().record.terminal().state(), "completed") << run;
    EXPECT_EQ(Ids(v.back().record), "u1,a2") << run;
    EXPECT_TRUE(v[0].record.has_checkpoint()) << run;
    size_t firsts = 0;
    // Counts the checkpoints that hold nothing but the user's message. A worker that sent its own
    // opening checkpoint again would make this 2. The kind is tested first because Ids needs a
    // record with a transcript.
    for (const Sent& x : v) firsts += x.record.has_checkpoint() && Ids(x.record) == "u1";
    EXPECT_EQ(firsts, 1u) << run
                          << ": the worker went on from the checkpoint sent while it waited: "
                          << Kinds(v);
    // The records sent while waiting and those sent by the worker share one sequence without gaps
    // or repeats.
    for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i].seq, i + 1) << run;
  }
  // A run submitted now waits for nothing; by its second heartbeat the
  // keeper has passed over every earlier run again.
  fake_.Push(Reply::Stream().Content("late ").Until(late.ctx()).Done());
  runner_->SubmitChatCommand("run-late", Submit("conv-late", "late"));
  runner_->SubmitChatCommand("run-after", Submit("conv-after", "after"));
  ASSERT_GE(
      sink_.WaitRun("run-after", [](const std::vector<Sent>& v) { return v.size() >= 3; }).size(),
      3u);
  for (const Sent& s : sink_.All()) EXPECT_NE(s.run, "run-1b");
  for (const char* run : {"run-1", "run-2", "run-3", "run-4", "run-5", "run-6"}) {
    auto v = sink_.WaitRun(run, [](const std::vector<Sent>&) { return true; });
    EXPECT_TRUE(v.back().record.has_terminal()) << run << ": a record followed the terminal";
  }
}

// A heartbeat whose wait ends just as the run ends never follows its
// terminal: with a beat every millisecond, many runs give it every chance.
TEST_F(RunnerTest, NoHeartbeatFollowsTheTerminal) {
  cfg_.Concurrency = 4;
  cfg_.Heartbeat = 1ms;
  // The pause makes each run last at least 5 ms, which leaves time for several heartbeats before
  // its terminal.
  fake_.SetFallback(Reply::Stream().Content("a").Pause(5ms).Content("b").Done());
  Start();
  constexpr int kRuns = 40;
  for (int i = 0; i < kRuns; ++i) {
    runner_->SubmitChatCommand("run-" + std::to_string(i),
                               Submit("conv-" + std::to_string(i), "go"));
  }
  // A terminal anywhere is enough here. Waiting for it to be the newest record would time out on
  // exactly the failure that the check at the end should report.
  auto hasTerminal = [](const std::vector<Sent>& v) {
    return std::any_of(v.begin(), v.end(), [](const Sent& s) { return s.record.has_terminal(); });
  };
  for (int i = 0; i < kRuns; ++i)
    ASSERT_TRUE(hasTerminal(sink_.WaitRun("run-" + std::to_string(i), hasTerminal)));
  // With no run active, the list is complete enough to judge: a heartbeat that was still on its
  // way would have been missed before.
  ASSERT_TRUE(Eventually([&] { return runner_->ActiveRuns() == 0; }));
  std::map<std::string, std::string> kinds;
  for (const Sent& s : sink_.All()) kinds[s.run] += s.record.has_terminal() ? "T" : "x";
  // The first T has to be the last letter. "xxxT" gives 3 and 3; "xxTx" gives 2 against 3, and a
  // second terminal fails in the same way.
  for (const auto& [run, k] : kinds) EXPECT_EQ(k.find('T'), k.size() - 1) << run << ": " << k;
}

// A transcript that outgrows the largest record: the round whose checkpoint
// could not be carried fails, and the terminal goes with the transcript the
// gateway last took.
TEST_F(RunnerTest, ATranscriptTooLargeForARecordFailsTheRunWithTheLastOneThatFit) {
  cfg_.MaxRounds = 5;
  for (uint32_t i = 1; i <= 3; ++i) {
    fake_.Push(Reply::Stream()
                   .Content(testing::RandomText(300 << 10, i))
                   .ToolCall(0, "c" + std::to_string(i), "function", "none", "{}")
                   .Done());
  }
  Start();
  // The record carries the transcript compressed, so 600 KiB of text can pass a 500 KiB limit. The
  // test needs each 300 KiB text to shrink to roughly 167 to 250 KiB.
  sink_.SetLimit(500 << 10);  // two rounds' text fit, three do not
  runner_->SubmitChatCommand("run-big", Submit("conv-big", "grow"));
  std::vector<Sent> v = sink_.WaitTerminal("run-big");
  ASSERT_FALSE(v.empty());
  const auto& t = v.back().record.terminal();
  EXPECT_EQ(t.state(), "failed");
  EXPECT_EQ(t.error_message(), "round 3: record too large");
  // Rounds 1 and 2 each left an answer, a call and a result; nothing of round 3 is in the
  // terminal.
  EXPECT_EQ(Ids(v.back().record), "u1,a2,t3,r4,a5,t6,r7");
  // Read as C, DCC, DCC, D, T: the opening checkpoint, two full rounds with two checkpoints each,
  // round 3's delta, and the terminal. The refused checkpoint would have been number 9, and the
  // terminal takes that number.
  EXPECT_EQ(Kinds(v), "CDCCDCCDT") << "round 3's text was streamed, never checkpointed";
  for (size_t i = 0; i < v.size(); ++i)
    EXPECT_EQ(v[i].seq, i + 1) << "the refused record spent no number";
  EXPECT_EQ(fake_.Requests().size(), 3u) << "no round after the failed one";
}

// The texts of a record's transcript entries of one kind.
std::vector<std::string> Texts(const gw::ChatIngressRecord& r, const std::string& kind) {
  std::vector<std::string> out;
  for (const auto& e : json::parse(Projection(r))) {
    if (e["kind"] == kind) out.push_back(e["text"]);
  }
  return out;
}

TEST_F(RunnerTest, AReplyOfMoreToolCallsThanTheCapFailsTheRunAtOnce) {
  Reply stream = Reply::Stream();
  json calls = json::array();
  // Builds the same 3000 calls twice, as stream fragments and as the array of a one-shot reply, so
  // that both ways of reading a reply meet the cap.
  for (int i = 0; i < 3000; ++i) {
    stream.ToolCall(i, "c" + std::to_string(i), "function", "list_dir", "{}");
    calls.push_back({{"id", "c" + std::to_string(i)},
                     {"function", {{"name", "list_dir"}, {"arguments", "{}"}}}});
  }
  fake_.Push(stream.Done());
  // The innermost pairs make objects, and the extra braces around the message object make
  // "choices" an array of one element.
  fake_.Push(Reply::JSON(json{{"choices", {{{"message", {{"tool_calls", calls}}}}}}}.dump()));
  Start();
  // Each run ends before the next is submitted, so run-s gets the stream and run-j the one-shot
  // reply, although there are two workers.
  for (const std::string run : {"run-s", "run-j"}) {
    runner_->SubmitChatCommand(run, Submit("conv-" + run, "many calls"));
    std::vector<Sent> v = sink_.WaitTerminal(run);
    ASSERT_FALSE(v.empty()) << run;
    EXPECT_EQ(Kinds(v), "CT") << run << ": no call ran, nothing was checkpointed";
    EXPECT_EQ(v.back().record.terminal().state(), "failed");
    EXPECT_EQ(
        v.back().record.terminal().error_message(),
        "round 1: provider response: the reply asks for more than 128 tool calls in one round");
  }
  EXPECT_EQ(fake_.Requests().size(), 2u);
}

TEST_F(RunnerTest, ACancelDuringACallStartsNoLaterCallAndTheTranscriptSaysWhich) {
  testing::TempTree t;
  tools_ = Toolset({.root = t.Root(), .shell = true, .fetch = false});
  // The file "started" shows the test that the command is running, and the sleep keeps it running
  // until the cancel. Without it the cancel might come before the first call or after the last.
  Reply r = Reply::Stream().ToolCall(0, "c0", "function", "run_command",
                                     json{{"command", "touch started; sleep 60"}}.dump());
  for (int i = 1; i <= 5; ++i) {
    r.ToolCall(i, "c" + std::to_string(i), "function", "write_file",
               json{{"path", "f" + std::to_string(i)}, {"content", "x"}}.dump());
  }
  fake_.Push(r.Done());
  Start();
  runner_->SubmitChatCommand("run-c", Submit("conv-c", "write"));
  ASSERT_TRUE(Eventually([&] { return t.Exists("started"); }));
  runner_->CancelConversation("conv-c");
  std::vector<Sent> v = sink_.WaitTerminal("run-c");
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v.back().record.terminal().state(), "cancelled");
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(t.Exists("f" + std::to_string(i))) << i;
  const std::vector<std::string> results = Texts(v.back().record, "tool_result");
  ASSERT_EQ(results.size(), 6u);
  // Starts at 1 because result 0 belongs to the command that was interrupted while running; only
  // the five calls behind it were never started.
  for (size_t i = 1; i < results.size(); ++i)
    EXPECT_EQ(results[i], "not run: the run was cancelled");
  // Index 5 is the last call. Its arguments show "content" before "path" because the JSON library
  // sorts object keys when it writes them.
  EXPECT_EQ(Texts(v.back().record, "tool_call").at(5),
            R"(write_file({"content":"x","path":"f5"}))");
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

TEST_F(RunnerTest, ACallWhoseStreamLostAnEventIsRecordedAndNeverRun) {
  testing::TempTree t;
  tools_ = Toolset({.root = t.Root(), .shell = false, .fetch = false});
  // The middle event is cut off and cannot be parsed. The pieces around it still join to valid
  // JSON, {"path":"f","content":"line1line4"}, so checking the arguments alone would not notice
  // the loss and a damaged file would be written.
  fake_.Push(
      Reply::Stream()
          .ToolCall(0, "c0", "function", "write_file", R"({"path":"f","content":"line1)")
          .Raw("data: "
               "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"argu\n\n")
          .ToolCall(0, "", "", "", R"(line4"})")
          .Done());
  fake_.Push(Reply::Stream().Content("done").Done());
  Start();
  runner_->SubmitChatCommand("run-l", Submit("conv-l", "write"));
  std::vector<Sent> v = sink_.WaitTerminal("run-l");
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v.back().record.terminal().state(), "completed");
  EXPECT_FALSE(t.Exists("f"));
  const std::string why =
      "error: tool \"write_file\" was not run: a part of the reply that asked for this call could "
      "not be read";
  EXPECT_EQ(Texts(v.back().record, "tool_result"), std::vector<std::string>{why});
  ASSERT_TRUE(fake_.WaitForRequests(2, kWait));
  // The transcript's text starts with "error: ", which is 7 characters; the provider is sent the
  // same text without it.
  EXPECT_EQ(fake_.Requests().at(1).JSON()["messages"][3]["content"], why.substr(7));
}

// A thread that cannot be made (the user's process limit) fails its run with
// a terminal; the runtime goes on and the conversation takes a new command.
TEST_F(RunnerTest, AThreadThatCannotBeStartedFailsTheRunAndTheRuntimeLives) {
  struct ClearFault {
    // An ASSERT that fails returns from the test at once, so the destructor is what makes sure the
    // fault does not stay set for later tests.
    ~ClearFault() { internal::setThreadStartFault(nullptr); }
  } clear;
  fake_.SetFallback(Reply::Stream().Content("ok").Done());
  Start();
  struct Case {
    std::string role, want;
  };
  const Case cases[] = {
      {"stream watchdog", "round 1: provider request: cannot start the stream watchdog: "},
      {"run heartbeat", "cannot start the run's heartbeat: "},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Throws only for the role under test, so the other threads still start. EAGAIN is the error a
    // std::thread reports when the system has no thread to give.
    internal::setThreadStartFault([role = c.role](std::string_view r) {
      if (r == role) throw std::system_error(EAGAIN, std::generic_category(), "thread");
    });
    const std::string run = "run-t" + std::to_string(++n);
    runner_->SubmitChatCommand(run, Submit("conv-t", "hi"));
    std::vector<Sent> v = sink_.WaitTerminal(run);
    ASSERT_FALSE(v.empty()) << c.role;
    EXPECT_EQ(v.back().record.terminal().state(), "failed");
    // Compares only the start, as the text of the system error after it depends on the platform.
    EXPECT_EQ(v.back().record.terminal().error_message().rfind(c.want, 0), 0u)
        << v.back().record.terminal().error_message();
    internal::setThreadStartFault(nullptr);
    // Every case uses conv-t. A command submitted while the previous run still counts as active
    // could be refused as a second one for the conversation.
    ASSERT_TRUE(Eventually([&] { return runner_->ActiveRuns() == 0; }));
  }
  runner_->SubmitChatCommand("run-ok", Submit("conv-t", "again"));
  std::vector<Sent> ok = sink_.WaitTerminal("run-ok");
  ASSERT_FALSE(ok.empty()) << "the conversation's slot was given back";
  EXPECT_EQ(ok.back().record.terminal().state(), "completed");
}

TEST_F(RunnerTest, RepeatedRefusalsAreLoggedThinned) {
  cfg_.Concurrency = 1;
  fake_.Push(Reply::Stream().Content("a").Stall());  // holds the only worker
  Start(/*queue=*/1);
  runner_->SubmitChatCommand("run-1", Submit("conv-1", "first"));
  ASSERT_EQ(Kinds(sink_.WaitRun("run-1", [](const std::vector<Sent>& v) { return v.size() >= 2; })),
            "CD");
  // Takes the single queue place, so each run-q command below finds the queue full. Run-1 never
  // finishes its stream, so conv-1 stays busy through the whole loop.
  runner_->SubmitChatCommand("run-2", Submit("conv-2", "fills the queue"));
  gw::ChatCommandRequest none;
  none.set_type("chat.submit");
  for (int i = 0; i < 1000; ++i) {
    runner_->SubmitChatCommand("run-x", none);
    runner_->SubmitChatCommand("run-x", Submit("", "hi"));
    runner_->SubmitChatCommand("run-1b", Submit("conv-1", "second"));
    runner_->SubmitChatCommand("run-q" + std::to_string(i),
                               Submit("conv-q" + std::to_string(i), "over"));
  }
  for (const char* line : {"tervald ignored a chat command without a message",
                           "tervald ignored a chat command without a run or conversation id",
                           "tervald refused a second concurrent command for a conversation",
                           "tervald run queue is full; command refused"}) {
    // Each message reaches ten lines out of its own 1000 repeats, so the four are thinned
    // separately. The queue refusals name a new conversation each time and are still counted
    // together.
    EXPECT_EQ(logs_.Count(line), 10u) << line;
  }
}

// A transcript that compresses well but is over the gateway's 64 MiB as JSON
// is refused before it goes out: the run ends with its terminal.
TEST_F(RunnerTest, ATranscriptOverTheProjectionLimitAsJSONEndsTheRunWithItsTerminal) {
  cfg_.MaxRounds = 3;
  // No delta records, so the megabytes of text go out only inside checkpoints and the terminal.
  cfg_.StreamDeltas = false;
  // Control characters are six bytes each as JSON ("\u0001"): 4 MiB of
  // them, then 7.5 MiB (under the round's cap), are 24 MiB and then 69 MiB
  // of JSON. The first round is the smaller, as the terminal carries it.
  const std::string piece(4096, '\x01');
  int pieces = 1024;
  // The step raises `pieces` after the first pass: 1024 * 4096 bytes are 4 MiB and 1920 * 4096 are
  // 7.5 MiB. With MaxRounds at 3, the failure in round 2 comes before the round limit could end
  // the run.
  for (int i = 1; i <= 2; ++i, pieces = 1920) {
    fake_.Push(Reply::Stream()
                   .Repeat(piece, pieces)
                   .ToolCall(0, "c" + std::to_string(i), "function", "none", "{}")
                   .Done());
  }
  Start();
  runner_->SubmitChatCommand("run-j", Submit("conv-j", "grow"));
  // Tens of MiB are encoded, hashed and compressed on the way.
  std::vector<Sent> v = sink_.WaitTerminal("run-j", 15 * kWait);
  ASSERT_FALSE(v.empty());
  for (const Sent& s : v) {
    // The stated uncompressed size is checked without unpacking anything; records without a
    // transcript count as 0.
    const uint64_t n = s.record.has_terminal()     ? s.record.terminal().uncompressed_bytes()
                       : s.record.has_checkpoint() ? s.record.checkpoint().uncompressed_bytes()
                                                   : 0;
    EXPECT_LE(n, kMaxProjectionJSONBytes) << "seq " << s.seq;
  }
  const auto& t = v.back().record.terminal();
  EXPECT_EQ(t.state(), "failed");
  EXPECT_NE(t.error_message().find("over the gateway's projection limit of 64 MiB"),
            std::string::npos)
      << t.error_message();
  // Only round 1 is in the terminal: its answer, call and result, about 24 MiB as JSON. Round 2's
  // answer would have been a5.
  EXPECT_EQ(Ids(v.back().record), "u1,a2,t3,r4");
}

}  // namespace
}  // namespace bellwick::tervald
