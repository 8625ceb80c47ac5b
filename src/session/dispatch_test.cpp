/*
 * Tests that feed agent envelopes into the manager and check where each one ends up: in a family
 * hook, in the stream of a request waiting on the same id, in the session's outbound queue, or
 * nowhere. The fixture builds a manager with two live sessions, one listing the reliable ingress
 * capability and one without it, and hooks that write what they receive into a shared recorder.
 * Tests that need other hooks call the fixture's Make again, which replaces the manager, the pool
 * and both sessions, so pointers and streams from before that call belong to the old set.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "rt/timer.h"
#include "session/ingress.h"
#include "session/internal/chat_access.h"
#include "session/internal/test_support.h"
#include "session/manager.h"

namespace bellwick::session {
namespace {

using namespace std::chrono_literals;
using testing::Ag;
using testing::Await;
using testing::Gw;
using testing::MakeSession;
using testing::Next;
using testing::Pong;
using testing::RunVoid;
using testing::Start;

// Stand-ins that record which family each envelope reached, in order.
struct Recorder {
  // Guards `calls`: the hooks run in coroutines started on the pool, while the test body reads and
  // clears the list from its own thread.
  std::mutex mu;
  std::vector<std::string> calls;

  void Note(std::string what) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(std::move(what));
  }
  // Returns a copy made under the lock, so a test can compare the list while hooks are free to
  // append.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }

  // Builds a hook that ignores its payload and records "name:agent", for example
  // "history:agent-v1". The coroutine reads `this` and `name` from the closure, not from its own
  // frame, so both the recorder and the stored hook must stay alive until the coroutine has
  // finished.
  template <class T>
  internal::DispatchFake::Event<T> Event(std::string name) {
    return [this, name](std::string agent, Ref<T>) -> boost::asio::awaitable<void> {
      Note(name + ":" + agent);
      co_return;
    };
  }
  // Like Event, for hooks that are also given the request id. The id becomes part of the record,
  // as in "chat_event:agent-legacy:r", so a test also notices when the wrong id is passed on.
  template <class T>
  internal::DispatchFake::RequestEvent<T> RequestEvent(std::string name) {
    return
        [this, name](std::string agent, std::string rid, Ref<T>) -> boost::asio::awaitable<void> {
          Note(name + ":" + agent + ":" + rid);
          co_return;
        };
  }

  // The names given here are the prefixes the expected lists in the tests are written with, so
  // changing one means changing those lists too. Hooks not set here, such as those for the chat
  // ingress and the tunnel state, stay at their defaults.
  internal::DispatchFake Make() {
    internal::DispatchFake h;
    h.ingestRuntimeSnapshot = Event<v2::ChatRuntimeSnapshot>("snapshot");
    h.ingestChatEvent = RequestEvent<v2::ChatEvent>("chat_event");
    h.ingestChatControl = RequestEvent<v2::ChatControlEvent>("chat_control");
    h.broadcastHistorySync = Event<v2::HistorySyncEvent>("history");
    h.broadcastSettingsSync = Event<v2::SettingsSyncEvent>("settings");
    h.broadcastSftpEvent = Event<v2::SftpEvent>("sftp");
    h.broadcastManagedProcessSnapshot = Event<v2::ManagedProcessSnapshot>("processes");
    h.broadcastTerminalEvent = Event<v2::TerminalEvent>("terminal");
    h.broadcastChatQueueEvent = Event<v2::ChatQueueEvent>("chat_queue");
    h.dispatchTunnelFrame = Event<v2::TunnelFrame>("tunnel_frame");
    h.broadcastWorkspaceActivity = Event<v2::WorkspaceActivityEvent>("workspace");
    h.forwardClarifyTurnDelta = RequestEvent<v2::ClarifyTurnDelta>("clarify");
    // Written out by hand because this hook takes a time as well, and because the reported state
    // is recorded: a "busy" report from agent-v1 becomes "runtime:agent-v1:busy".
    h.onRuntimeStatus = [this](std::string agent, Ref<v2::RuntimeStatusEvent> r,
                               WallTime) -> boost::asio::awaitable<void> {
      Note("runtime:" + agent + ":" + r->state());
      co_return;
    };
    return h;
  }
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(recorder_.Make()); }

  // Releases the previous set first, so a test can call this again after SetUp. The two sessions
  // differ in the capability list: only agent-v1 names CHAT_INGRESS_V1, and that is what the v1
  // cases in the tests depend on.
  void Make(internal::DispatchFake hooks) {
    Release();
    pool_ = std::make_unique<rt::IoPool>(2);
    m_ = NewManager(pool_->Executor(), ManagerOptions{std::move(hooks), clock_.Fn()});
    legacy_ = MakeSession("agent-legacy", "s-legacy", {});
    v1_ = MakeSession("agent-v1", "s-v1", {"CHAT_INGRESS_V1"});
    ASSERT_TRUE(m_->setSession(legacy_, nullptr, true));
    ASSERT_TRUE(m_->setSession(v1_, nullptr, true));
  }
  void TearDown() override { Release(); }
  // The manager (whose store may run its reaper on the pool) before the pool.
  void Release() {
    m_.reset();
    legacy_.reset();
    v1_.reset();
    pool_.reset();
  }

  // Runs the dispatch coroutine on the pool and returns once it is done; the tests read the
  // recorder and the queues straight afterwards without any further wait.
  void Dispatch(const AgentSessionPtr& s, AgentEnvelopePtr env) {
    RunVoid(*pool_, m_->dispatchFromAgent(s, std::move(env)));
  }

  testing::ManualClock clock_;
  // Declared before the manager, so it is destroyed after it: the hooks held by the manager point
  // into this object.
  Recorder recorder_;
  ManagerPtr m_;
  AgentSessionPtr legacy_;
  AgentSessionPtr v1_;
  // Being the last member, the pool would be the first to go in the implicit destruction order.
  // TearDown therefore calls Release, which resets the manager and the sessions explicitly before
  // it.
  std::unique_ptr<rt::IoPool> pool_;
};

AgentEnvelopePtr ChatEvent(std::string rid) {
  return Ag(std::move(rid), [](v2::AgentEnvelope& e) { e.mutable_chat_event()->set_data("hi"); });
}
AgentEnvelopePtr ChatControl(std::string rid, std::string type, std::string state = "") {
  return Ag(std::move(rid), [&](v2::AgentEnvelope& e) {
    e.mutable_chat_control()->set_type(type);
    e.mutable_chat_control()->set_state(state);
  });
}
// The request id is left empty, so these envelopes name no waiting request.
AgentEnvelopePtr HistorySync(std::string kind) {
  return Ag("", [&](v2::AgentEnvelope& e) { e.mutable_history_sync()->set_kind(kind); });
}

// Which family an envelope reaches, and whether a request waiting on its
// request id gets it too, for agents with and without the reliable ingress.
TEST_F(DispatchTest, RoutingTable) {
  struct Case {
    const char* name;
    bool v1;
    AgentEnvelopePtr env;
    // The exact records expected, in order. An empty list means that no family is reached, which
    // holds both for dropped envelopes and for plain answers; `reachesWaiter` tells the two apart.
    std::vector<std::string> calls;
    bool reachesWaiter;
  };
  // Both passes below dispatch the same envelope objects, so dispatching must leave them
  // unchanged. The control cases show how a finished run is recognised on v1: " completed " counts
  // despite its spaces, and "failed" counts in the state even with an empty type, while "running"
  // still passes.
  const std::vector<Case> cases = {
      {"legacy chat event", false, ChatEvent("r"), {"chat_event:agent-legacy:r"}, true},
      {"v1 chat event is dropped", true, ChatEvent("r"), {}, false},
      {"v1 running control", true, ChatControl("r", "running"), {"chat_control:agent-v1:r"}, true},
      {"v1 completed control", true, ChatControl("r", " completed "), {}, false},
      {"v1 failed by state", true, ChatControl("r", "", "failed"), {}, false},
      {"v1 cancelled", true, ChatControl("r", "cancelled"), {}, false},
      {"legacy completed control",
       false,
       ChatControl("r", "completed"),
       {"chat_control:agent-legacy:r"},
       true},
      {"legacy snapshot",
       false,
       Ag("r", [](v2::AgentEnvelope& e) { e.mutable_chat_runtime_snapshot()->set_run_id("x"); }),
       {"snapshot:agent-legacy"},
       false},
      {"v1 snapshot is dropped",
       true,
       Ag("r", [](v2::AgentEnvelope& e) { e.mutable_chat_runtime_snapshot()->set_run_id("x"); }),
       {},
       false},
      {"history running is dropped", true, HistorySync("running"), {}, false},
      {"history idle is dropped", false, HistorySync(" idle"), {}, false},
      {"history upsert", true, HistorySync("upsert"), {"history:agent-v1"}, false},
      {"settings",
       true,
       Ag("r", [](v2::AgentEnvelope& e) { e.mutable_settings_sync(); }),
       {"settings:agent-v1"},
       false},
      {"sftp",
       true,
       Ag("r", [](v2::AgentEnvelope& e) { e.mutable_sftp_event(); }),
       {"sftp:agent-v1"},
       false},
      {"terminal",
       true,
       Ag("r", [](v2::AgentEnvelope& e) { e.mutable_terminal_event(); }),
       {"terminal:agent-v1"},
       false},
      {"chat queue",
       true,
       Ag("r", [](v2::AgentEnvelope& e) { e.mutable_chat_queue_event(); }),
       {"chat_queue:agent-v1"},
       false},
      {"tunnel frame",
       true,
       Ag("r", [](v2::AgentEnvelope& e) { e.mutable_tunnel_frame(); }),
       {"tunnel_frame:agent-v1"},
       false},
      {"workspace",
       true,
       Ag("r", [](v2::AgentEnvelope& e) { e.mutable_workspace_activity(); }),
       {"workspace:agent-v1"},
       false},
      {"processes",
       true,
       Ag("r", [](v2::AgentEnvelope& e) { e.mutable_managed_process_snapshot(); }),
       {"processes:agent-v1"},
       false},
      {"clarify delta",
       true,
       Ag("r", [](v2::AgentEnvelope& e) { e.mutable_clarify_turn_delta(); }),
       {"clarify:agent-v1:r"},
       false},
      {"pong answer", true, Pong("r"), {}, true},
      {"error answer",
       false,
       Ag("r", [](v2::AgentEnvelope& e) { e.mutable_error()->set_message("no"); }),
       {},
       true},
      {"terminal response",
       true,
       Ag("r", [](v2::AgentEnvelope& e) { e.mutable_terminal_response(); }),
       {},
       true},
      {"no payload", true, Ag("r", [](v2::AgentEnvelope&) {}), {}, true},
  };
  // Each case through dispatchFromAgent, and as the connection's dispatcher
  // runs it: answers routed at once, the rest through the coroutine.
  for (bool split : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (split ? " (answer first)" : ""));
      {
        // One recorder serves every case in both passes, so the records of the previous case must
        // go before the next dispatch.
        std::lock_guard<std::mutex> lock(recorder_.mu);
        recorder_.calls.clear();
      }
      const AgentSessionPtr& s = c.v1 ? v1_ : legacy_;
      // Each case registers its own stream under "r", the id most envelopes carry, and unregisters
      // it at the end, so the size checked below counts this case's deliveries alone.
      auto stream = s->registerStream("r");
      ASSERT_TRUE(stream);
      if (!split) {
        Dispatch(s, c.env);
      } else {
        const bool answer = m_->dispatchAnswerFromAgent(s, c.env);
        // Only an envelope that goes to the waiter and to no family is an answer. Pong has no
        // calls and reaches the waiter, so true; the dropped v1 chat event has no calls but no
        // waiter either, so false; the legacy chat event reaches both, so false, and it takes the
        // coroutine.
        EXPECT_EQ(answer, c.calls.empty() && c.reachesWaiter);
        if (!answer) Dispatch(s, c.env);
      }
      EXPECT_EQ(recorder_.Calls(), c.calls);
      // An exact count: a second delivery of the same envelope would fail here just as a missing
      // one would.
      EXPECT_EQ((*stream)->ch()->Size(), c.reachesWaiter ? 1u : 0u);
      s->unregisterStream("r", *stream);
    }
  }
}

TEST_F(DispatchTest, EnvelopesOfOneAgentAreHandledOneAtATimeInOrder) {
  internal::DispatchFake hooks;
  // The wait depends on the id's length, 0 to 2 ms, so envelopes handled side by side would finish
  // out of order. The first id, "c0", has length 2 and waits 2 ms; the second, "cc1", has length 3
  // and does not wait, so it would overtake.
  hooks.broadcastHistorySync =
      [this](std::string, Ref<v2::HistorySyncEvent> ev) -> boost::asio::awaitable<void> {
    // A family that waits (for a slow subscriber, say) before it is done.
    co_await rt::SleepFor(std::chrono::milliseconds(ev->conversation_id().size() % 3));
    recorder_.Note(ev->conversation_id());
  };
  Make(std::move(hooks));
  std::vector<std::string> sent;
  for (int i = 0; i < 30; ++i)
    sent.push_back(std::string(static_cast<size_t>(i % 7) + 1, 'c') + std::to_string(i));
  // Everything the coroutine needs is passed as a parameter, because parameters are copied into
  // its frame while captures would stay in the closure.
  auto run = [](ManagerPtr m, AgentSessionPtr s, std::vector<std::string> ids,
                Recorder* rec) -> boost::asio::awaitable<bool> {
    for (size_t i = 0; i < ids.size(); ++i) {
      auto env = Ag("", [&](v2::AgentEnvelope& e) {
        e.mutable_history_sync()->set_kind("upsert");
        e.mutable_history_sync()->set_conversation_id(ids[i]);
      });
      co_await m->dispatchFromAgent(s, env);
      // The dispatch has run to its end before it returns.
      if (rec->Calls().size() != i + 1) co_return false;
    }
    co_return true;
  };
  auto done = Start(*pool_, run(m_, v1_, sent, &recorder_));
  // Two separate checks: the first that the coroutine delivered a result at all, the second that
  // this result was true, meaning each dispatch had recorded its envelope before returning.
  auto ok = Await(done);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  EXPECT_EQ(recorder_.Calls(), sent);
}

TEST_F(DispatchTest, ReplacedSessionIsNotHeard) {
  auto old = v1_;
  auto waiting = old->registerStream("answer");
  ASSERT_TRUE(waiting);
  // Same agent id, different session id: setting it puts this session in the place of the old one,
  // which the test still holds and goes on sending through.
  auto fresh = MakeSession("agent-v1", "s-v1-2", {"CHAT_INGRESS_V1"});
  ASSERT_TRUE(m_->setSession(fresh, nullptr, true));
  Dispatch(old, HistorySync("upsert"));
  Dispatch(old, Pong("answer"));
  EXPECT_TRUE(m_->dispatchAnswerFromAgent(old, Pong("answer")));  // taken, and dropped
  EXPECT_TRUE(recorder_.Calls().empty());
  EXPECT_EQ((*waiting)->ch()->Size(), 0u);
  Dispatch(fresh, HistorySync("upsert"));
  EXPECT_EQ(recorder_.Calls(), std::vector<std::string>{"history:agent-v1"});
}

TEST_F(DispatchTest, RuntimeReportsAndActivity) {
  Dispatch(v1_,
           Ag("", [](v2::AgentEnvelope& e) { e.mutable_runtime_status()->set_state("busy"); }));
  EXPECT_EQ(recorder_.Calls(), std::vector<std::string>{"runtime:agent-v1:busy"});
  Status st = m_->Status("agent-v1");
  EXPECT_EQ(st.RuntimeState, "busy");
  const int64_t reported = st.RuntimeLastHeartbeat;
  ASSERT_NE(reported, 0);
  // Chat envelopes count as runtime activity, even those that are dropped.
  clock_.Advance(7s);
  Dispatch(v1_, ChatEvent("r"));
  // The field counts whole seconds, so advancing the manual clock by 7s adds exactly 7. The chat
  // event comes from the v1 agent, whose chat events reach no family.
  EXPECT_EQ(m_->Status("agent-v1").RuntimeLastHeartbeat, reported + 7);
}

TEST_F(DispatchTest, IngressAcknowledgements) {
  auto ack = [](std::string run) {
    auto a = std::make_shared<v2::ChatIngressAck>();
    a->set_run_id(std::move(run));
    return AckRef(a);
  };
  internal::DispatchFake hooks;
  hooks.ingestChatIngressBatch = [&](std::string, Ref<v2::ChatIngressBatch> b,
                                     rt::ContextPtr) -> boost::asio::awaitable<AckRef> {
    co_return ack(b->run_id());
  };
  hooks.ingestChatIngressResume =
      [&](std::string, Ref<v2::ChatIngressResume>) -> boost::asio::awaitable<std::vector<AckRef>> {
    co_return std::vector<AckRef>{ack("run-a"), ack("run-b")};
  };
  // A null acknowledgement means nothing is sent back, which is why "ingress-2" is absent from the
  // expected list below.
  hooks.ingestChatIngressFragment = [](std::string, Ref<v2::ChatIngressFragment>,
                                       rt::ContextPtr) -> boost::asio::awaitable<AckRef> {
    co_return nullptr;  // the fragment set is not complete yet
  };
  Make(std::move(hooks));

  Dispatch(v1_, Ag("ingress-1", [](v2::AgentEnvelope& e) {
             e.mutable_chat_ingress_batch()->set_run_id("run-1");
           }));
  Dispatch(v1_, Ag("ingress-2", [](v2::AgentEnvelope& e) { e.mutable_chat_ingress_fragment(); }));
  Dispatch(v1_, Ag("ingress-3", [](v2::AgentEnvelope& e) { e.mutable_chat_ingress_resume(); }));
  std::vector<std::pair<std::string, std::string>> queued;
  while (auto out = v1_->toAgent()->TryRecv()) {
    ASSERT_TRUE(out->Envelope()->has_chat_ingress_ack());
    EXPECT_EQ(
        out->timestamp(),
        std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count());
    queued.emplace_back(out->request_id(), out->Envelope()->chat_ingress_ack().run_id());
  }
  // Each acknowledgement carries the request id of the envelope it answers, so the one resume
  // yields two entries under "ingress-3", in the order its hook returned them.
  EXPECT_EQ(queued, (std::vector<std::pair<std::string, std::string>>{
                        {"ingress-1", "run-1"}, {"ingress-3", "run-a"}, {"ingress-3", "run-b"}}));

  // An acknowledgement that meets a full outbound queue closes the session.
  for (size_t i = 0; i < kOutboundQueueSize; ++i)
    ASSERT_TRUE(v1_->TrySendToAgent(Gw("fill")).queued);
  // The loop above this block drained the queue, so exactly kOutboundQueueSize fillers fit and the
  // acknowledgement for this batch finds no room.
  Dispatch(v1_, Ag("ingress-4", [](v2::AgentEnvelope& e) {
             e.mutable_chat_ingress_batch()->set_run_id("run-4");
           }));
  EXPECT_TRUE(v1_->Done()->Done());
}

// A resume's answers that meet a full outbound queue wait for room, in
// order, instead of closing the session: with 100 envelopes queued and the
// writer holding the first of them, a resume of the most runs allowed (one
// answer each) does not fit; once the writer goes on, every answer is written.
TEST_F(DispatchTest, AResumeWaitsForRoomForEachOfItsAnswers) {
  Make({});  // the real ingress
  constexpr size_t kQueued = 100;
  for (size_t i = 0; i < kQueued; ++i) ASSERT_TRUE(v1_->TrySendToAgent(Gw("queued")).queued);
  testing::TestWriter writer;
  // Has room for one permit per envelope, so the test can hand out all of them below without
  // blocking.
  writer.gate = rt::MakeChan<bool>(kQueued + kMaxChatIngressResumeRuns);
  rt::ContextPtr conn = rt::WithCancel(rt::Background());
  std::future<void> writing = Start(*pool_, writer.Run(v1_, conn));
  ASSERT_TRUE(Next(writer.taken)) << "the writer holds the first envelope";

  auto resume = Ag("resume-1", [](v2::AgentEnvelope& e) {
    for (size_t i = 0; i < kMaxChatIngressResumeRuns; ++i) {
      v2::ChatIngressRunResume* r = e.mutable_chat_ingress_resume()->add_runs();
      r->set_run_id("run-" + std::to_string(i));
      r->set_conversation_id("conv-1");
      r->set_next_seq(1);
    }
  });
  // Started without waiting for it: the dispatch can only finish once the writer makes room, and
  // the writer is still held at its gate.
  std::future<void> dispatched = Start(*pool_, m_->dispatchFromAgent(v1_, resume));
  // The dispatch gets as far as the full queue (and waits there) before the
  // writer goes on; whether it is still waiting is not the point, so the
  // wait's outcome is left alone.
  (void)dispatched.wait_for(1s);
  for (size_t i = 0; i < kQueued + kMaxChatIngressResumeRuns; ++i)
    ASSERT_EQ(writer.gate->TrySend(true), rt::SendStatus::kOk);
  std::vector<std::string> runs;
  for (size_t i = 0; i < kQueued + kMaxChatIngressResumeRuns; ++i) {
    std::optional<GatewayEnvelopePtr> env = Next(writer.written);
    ASSERT_TRUE(env) << "envelope " << i << " was not written";
    if (i < kQueued) continue;
    ASSERT_TRUE((*env)->has_chat_ingress_ack());
    EXPECT_EQ((*env)->request_id(), "resume-1");
    runs.push_back((*env)->chat_ingress_ack().run_id());
  }
  ASSERT_TRUE(Await(dispatched));
  EXPECT_FALSE(v1_->Done()->Done()) << "the session stays";
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i], "run-" + std::to_string(i));
  // The writer runs until its context ends, and it is a local of this test, so it is cancelled and
  // awaited before the test returns.
  conn->Cancel();
  EXPECT_TRUE(Await(writing));
}

// The agent's ingress cursors and open fragment sets go with it.
TEST_F(DispatchTest, ForgetAgentRemovesItsIngressCursors) {
  Make({});  // the real ingress
  // Relies on the runs being sorted by key: the first key not below the agent's prefix either
  // starts with that prefix, and the agent has a cursor, or no key does.
  auto cursors = [&](const std::string& agent) {
    return internal::ChatAccess::Store(m_->Chat()).WithLock([&](conversationStreamStore& s) {
      const std::string prefix = agentScopedKey(agent, "");
      auto it = s.ingressRuns.lower_bound(prefix);
      return it != s.ingressRuns.end() && it->first.compare(0, prefix.size(), prefix) == 0;
    });
  };
  // Both agents use the same run and conversation ids, so only the agent part of the key keeps
  // their cursors apart when one of them is forgotten.
  for (const AgentSessionPtr& s : {v1_, legacy_}) {
    Dispatch(s, Ag("resume", [](v2::AgentEnvelope& e) {
               v2::ChatIngressRunResume* r = e.mutable_chat_ingress_resume()->add_runs();
               r->set_run_id("run-1");
               r->set_conversation_id("conv-1");
               r->set_next_seq(1);
             }));
  }
  ASSERT_TRUE(cursors("agent-v1"));
  ASSERT_TRUE(cursors("agent-legacy"));
  m_->ForgetAgent("agent-v1");
  EXPECT_FALSE(cursors("agent-v1"));
  EXPECT_TRUE(cursors("agent-legacy"));
}

TEST_F(DispatchTest, TunnelStateRowsReachTheirHooksInArrivalOrder) {
  // The hooks report through a queue that the test waits on, so it does not depend on their having
  // run when Dispatch returns. Three records are sent and four fit, so none is lost.
  auto applied = rt::MakeChan<std::string>(4);
  internal::DispatchFake hooks;
  hooks.ApplyDesiredState = [&](std::string agent,
                                Ref<v2::TunnelDesiredState>) -> boost::asio::awaitable<void> {
    (void)applied->TrySend("desired:" + agent);
    co_return;
  };
  hooks.ApplyProbeReport = [&](std::string agent,
                               Ref<v2::TunnelProbeReport>) -> boost::asio::awaitable<void> {
    (void)applied->TrySend("probe:" + agent);
    co_return;
  };
  Make(std::move(hooks));
  Dispatch(v1_, Ag("", [](v2::AgentEnvelope& e) { e.mutable_tunnel_desired(); }));
  Dispatch(v1_, Ag("", [](v2::AgentEnvelope& e) { e.mutable_tunnel_probe_report(); }));
  Dispatch(v1_, Ag("", [](v2::AgentEnvelope& e) { e.mutable_tunnel_desired(); }));
  EXPECT_EQ(Next(applied), std::optional<std::string>("desired:agent-v1"));
  EXPECT_EQ(Next(applied), std::optional<std::string>("probe:agent-v1"));
  EXPECT_EQ(Next(applied), std::optional<std::string>("desired:agent-v1"));
}

TEST_F(DispatchTest, WithoutFamiliesAnswersStillReachTheirRequests) {
  Make(internal::DispatchFake{});
  auto stream = legacy_->registerStream("r");
  ASSERT_TRUE(stream);
  Dispatch(legacy_, ChatEvent("r"));
  Dispatch(legacy_, HistorySync("upsert"));
  Dispatch(legacy_, Ag("", [](v2::AgentEnvelope& e) { e.mutable_chat_ingress_batch(); }));
  // A null envelope and a null session are both accepted without effect. The chat event on the
  // next line names "r" too, yet the stream ends up with one envelope, the one sent through the
  // real session.
  Dispatch(legacy_, nullptr);
  Dispatch(nullptr, ChatEvent("r"));
  EXPECT_EQ((*stream)->ch()->Size(), 1u);
  // The reliable ingress is always there: the empty batch is answered.
  EXPECT_EQ(legacy_->toAgent()->Size(), 1u);
}

}  // namespace
}  // namespace bellwick::session
