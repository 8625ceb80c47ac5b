/*
 * Drives the sync hubs through a real manager. The fixture registers one session for "agent-1",
 * and its helpers push envelopes through dispatchFromAgent before the tests read the switches,
 * snapshots or subscriber queues. Where a test needs exact control of an event or a queue, it
 * calls the broadcast methods directly or fills the queue itself. The tests cover the stored
 * settings, the full-queue policy of each family and the handling of process revisions.
 */
#include "session/sync_hubs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "rt/json_depth.h"
#include "rt/timer.h"
#include "session/internal/test_support.h"
#include "session/manager.h"

namespace bellwick::session {
namespace {

using namespace std::chrono_literals;
using testing::Ag;
using testing::DrainNow;
using testing::MakeSession;
using testing::RunVoid;

// Members are destroyed in reverse order, so `clock_` outlives the manager that was handed its
// function. TearDown drops the pool first, while the manager and the session still exist.
class SyncHubsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = std::make_unique<rt::IoPool>(2);
    m_ = NewManager(pool_->Executor(), ManagerOptions{{}, clock_.Fn()});
    s_ = MakeSession("agent-1", "s-1");
    ASSERT_TRUE(m_->setSession(s_, nullptr, true));
  }
  void TearDown() override { pool_.reset(); }

  // RunVoid waits for the dispatch to finish, which lets a test check stored state or drain a
  // queue on the next line without polling.
  void Dispatch(AgentEnvelopePtr env) {
    RunVoid(*pool_, m_->dispatchFromAgent(s_, std::move(env)));
  }
  void Settings(std::string json) {
    Dispatch(
        Ag("", [&](v2::AgentEnvelope& e) { e.mutable_settings_sync()->set_settings_json(json); }));
  }
  void Processes(uint64_t revision) {
    Dispatch(Ag("", [&](v2::AgentEnvelope& e) {
      e.mutable_managed_process_snapshot()->set_revision(revision);
    }));
  }

  testing::ManualClock clock_;
  std::unique_ptr<rt::IoPool> pool_;
  ManagerPtr m_;
  AgentSessionPtr s_;
};

// ---- Settings and the Remote switches ---------------------------------------------

// Each step applies one settings text sent by the agent and reads the four
// switches afterwards: web git, terminal, SSH terminal, tunnels.
TEST_F(SyncHubsTest, RemoteSwitchesFollowTheSynchronisedSettings) {
  struct Step {
    const char* name;
    std::string json;
    RemoteSwitches want;
  };
  // The steps share one manager and build on each other, so their order matters: the "changes
  // nothing" rows prove something because the first row turned all four switches on. A new
  // "remote" replaces the old one whole: after {"enableWebGit":false,"enableWebTerminal":true},
  // the two switches it leaves out read false, although they were true before.
  const std::vector<Step> steps = {
      {"all four on",
       R"({"theme":"dark","remote":{"enableWebGit":true,"enableWebTerminal":true,)"
       R"("enableWebSshTerminal":true,"enableWebTunnels":true}})",
       {true, true, true, true}},
      {"no remote member keeps the previous switches",
       R"({"theme":"light"})",
       {true, true, true, true}},
      {"null changes nothing", "null", {true, true, true, true}},
      {"invalid JSON changes nothing", R"({"remote":)", {true, true, true, true}},
      {"an array changes nothing", R"([{"remote":{}}])", {true, true, true, true}},
      {"empty text changes nothing", "  ", {true, true, true, true}},
      {"some on, some off",
       R"({"remote":{"enableWebGit":false,"enableWebTerminal":true}})",
       {false, true, false, false}},
      {"a string or a number is not a boolean",
       R"({"remote":{"enableWebGit":"true","enableWebTerminal":1,"enableWebSshTerminal":null,)"
       R"("enableWebTunnels":true}})",
       {false, false, false, true}},
      {"remote that is not an object", R"({"remote":true})", {false, false, false, false}},
      {"remote back on",
       R"({"remote":{"enableWebSshTerminal":true}})",
       {false, false, true, false}},
      {"an empty remote object turns all off", R"({"remote":{}})", {false, false, false, false}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Settings(step.json);
    EXPECT_EQ(m_->SyncHubs().RemoteSettings("agent-1"), step.want);
    EXPECT_EQ(m_->SyncHubs().WebGitEnabled("agent-1"), step.want.WebGit);
    EXPECT_EQ(m_->SyncHubs().WebTerminalEnabled(" agent-1 "), step.want.WebTerminal);
    EXPECT_EQ(m_->SyncHubs().WebSshTerminalEnabled("agent-1"), step.want.WebSshTerminal);
    EXPECT_EQ(m_->SyncHubs().WebTunnelsEnabled("agent-1"), step.want.WebTunnels);
  }
}

TEST_F(SyncHubsTest, SettingsSnapshotKeepsTheLastObjectWithTheOlderRemote) {
  EXPECT_EQ(m_->SyncHubs().SettingsSnapshot("agent-1"), nlohmann::json::object());
  Settings(R"({"a":1,"remote":{"enableWebGit":true}})");
  Settings(R"({"b":2})");
  // The member "a" is gone because the second object replaces the first; "remote" alone is carried
  // over.
  EXPECT_EQ(m_->SyncHubs().SettingsSnapshot("agent-1"),
            nlohmann::json::parse(R"({"b":2,"remote":{"enableWebGit":true}})"));
  Settings("not json");
  EXPECT_EQ(m_->SyncHubs().SettingsSnapshot("agent-1")["b"], 2);

  // Unknown and blank agents read false; ApplySettingsJSON creates the entry
  // of an agent that has no session yet.
  EXPECT_FALSE(m_->SyncHubs().WebGitEnabled("agent-never"));
  EXPECT_EQ(m_->SyncHubs().RemoteSettings(""), RemoteSwitches{});
  m_->SyncHubs().ApplySettingsJSON("  agent-2 ", R"({"remote":{"enableWebTunnels":true}})");
  EXPECT_TRUE(m_->SyncHubs().WebTunnelsEnabled("agent-2"));
  // A blank id must not become a place to store settings, so the switch sent here must not show up
  // under the empty id.
  m_->SyncHubs().ApplySettingsJSON("   ", R"({"remote":{"enableWebTunnels":true}})");
  EXPECT_FALSE(m_->SyncHubs().WebTunnelsEnabled(""));
}

// Settings are parsed depth-checked: a "remote" nested deeper than
// rt::kMaxJsonDepth is invalid JSON (the snapshot stays as it was), so the
// copy of the kept "remote" into a later report never walks such a tree.
TEST_F(SyncHubsTest, SettingsNestedTooDeepAreDiscardedAndTheKeptRemoteStaysCopyable) {
  // A settings text whose deepest array lies `depth` levels down (the outer
  // object and "remote" count), with web git on.
  auto nested = [](int depth) {
    // The outer object and "remote" take two levels, so nested(5) writes three arrays, the
    // innermost at level 5.
    const auto inner = static_cast<size_t>(depth - 2);
    return R"({"remote":{"enableWebGit":true,"deep":)" + std::string(inner, '[') +
           std::string(inner, ']') + "}}";
  };
  // Tunnels on and git off is the reverse of what nested() carries, so a wrongly accepted text
  // would flip both switches.
  Settings(R"({"remote":{"enableWebTunnels":true}})");
  // One level over the limit pins the boundary; 100000 levels would put a real strain on the stack
  // in a recursive walk.
  for (int depth : {rt::kMaxJsonDepth + 1, 100000}) {
    SCOPED_TRACE(depth);
    Settings(nested(depth));
    EXPECT_EQ(m_->SyncHubs().RemoteSettings("agent-1"),
              (RemoteSwitches{false, false, false, true}));
    Settings(R"({"theme":"dark"})");  // copies the kept "remote"
    EXPECT_TRUE(m_->SyncHubs().WebTunnelsEnabled("agent-1"));
    EXPECT_FALSE(m_->SyncHubs().WebGitEnabled("agent-1"));
  }
  Settings(nested(rt::kMaxJsonDepth));  // the deepest accepted
  EXPECT_TRUE(m_->SyncHubs().WebGitEnabled("agent-1"));
  Settings(R"({"theme":"light"})");
  EXPECT_TRUE(m_->SyncHubs().WebGitEnabled("agent-1"));
  EXPECT_EQ(m_->SyncHubs().SettingsSnapshot("agent-1")["theme"], "light");
}

TEST_F(SyncHubsTest, SettingsEventsGoOutAsSentEvenWhenTheyDoNotDecode) {
  auto sub = m_->SyncHubs().SubscribeSettingsSync();
  Settings(R"({"remote":{"enableWebGit":true}})");
  Settings("null");
  Settings("{broken");
  Settings(R"({"x":1})");
  // Four events arrive, although "null" and "{broken" leave the stored settings alone: storing and
  // forwarding are independent.
  auto got = DrainNow(sub.Queue);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].AgentID, "agent-1");
  EXPECT_EQ(got[1].Event->settings_json(), "null");
  EXPECT_EQ(got[2].Event->settings_json(), "{broken");
  // Forwarded as sent: no "remote" member although the stored object kept it.
  EXPECT_EQ(got[3].Event->settings_json(), R"({"x":1})");
  EXPECT_TRUE(m_->SyncHubs().WebGitEnabled("agent-1"));
}

// ---- History, settings and SFTP fan-out --------------------------------------------

TEST_F(SyncHubsTest, HistoryDropsRunningAndIdleAndRelaysEveryOtherKind) {
  auto sub = m_->SyncHubs().SubscribeHistorySync();
  // The padded " running " is dropped too, so the kind is trimmed before it is compared. The
  // filter belongs to the dispatch path; broadcastHistorySync sends on whatever non-null event it
  // is given.
  for (const char* kind : {"upsert", " running ", "idle", "delete", "running", "renamed"}) {
    Dispatch(Ag("", [&](v2::AgentEnvelope& e) {
      e.mutable_history_sync()->set_kind(kind);
      e.mutable_history_sync()->set_conversation_id("c1");
    }));
  }
  std::vector<std::string> kinds;
  for (const auto& t : DrainNow(sub.Queue)) kinds.push_back(t.Event->kind());
  EXPECT_EQ(kinds, (std::vector<std::string>{"upsert", "delete", "renamed"}));
}

TEST_F(SyncHubsTest, AFullQueueMissesTheNewEventAndStaysSubscribed) {
  // Hides three event types behind plain ints, so one loop can check the same drop policy on each.
  struct Family {
    const char* name;
    size_t capacity;
    std::function<void(int)> publish;
    std::function<std::vector<int>()> drain;
    std::function<void()> cancel;
  };
  auto history = m_->SyncHubs().SubscribeHistorySync();
  auto settings = m_->SyncHubs().SubscribeSettingsSync();
  auto processes = m_->SyncHubs().SubscribeManagedProcessState();
  std::vector<Family> families = {
      {"history", kHistorySyncQueueSize,
       [&](int i) {
         auto ev = std::make_shared<v2::HistorySyncEvent>();
         ev->set_conversation_id(std::to_string(i));
         m_->SyncHubs().broadcastHistorySync("agent-1", ev);
       },
       [&] {
         std::vector<int> out;
         for (auto& t : DrainNow(history.Queue))
           out.push_back(std::stoi(t.Event->conversation_id()));
         return out;
       },
       history.Cancel},
      {"settings", kSettingsSyncQueueSize,
       [&](int i) {
         auto ev = std::make_shared<v2::SettingsSyncEvent>();
         // A bare number is valid JSON but not an object, so nothing is stored and the event still
         // goes out.
         ev->set_settings_json(std::to_string(i));
         m_->SyncHubs().broadcastSettingsSync("agent-1", ev);
       },
       [&] {
         std::vector<int> out;
         for (auto& t : DrainNow(settings.Queue))
           out.push_back(std::stoi(t.Event->settings_json()));
         return out;
       },
       settings.Cancel},
      {"processes", kManagedProcessQueueSize,
       [&](int i) {
         auto snap = std::make_shared<v2::ManagedProcessSnapshot>();
         // The number doubles as the revision; it must not fall between publishes, or the age
         // check would drop the event before the queue is tried.
         snap->set_revision(static_cast<uint64_t>(i));
         m_->SyncHubs().broadcastManagedProcessSnapshot("agent-1", snap);
       },
       [&] {
         std::vector<int> out;
         for (auto& t : DrainNow(processes.Queue))
           out.push_back(static_cast<int>(t.Event->revision()));
         return out;
       },
       processes.Cancel},
  };
  // Traced for processes, with 16 slots: 1 to 17 are published, 1 to 16 come out and 17 is lost.
  // 18 then arrives because the drain made room, and 19 does not because the subscription is
  // cancelled. Cancelling leaves the queue open, so draining it afterwards just finds it empty.
  for (Family& f : families) {
    SCOPED_TRACE(f.name);
    const int n = static_cast<int>(f.capacity);
    for (int i = 1; i <= n + 1; ++i) f.publish(i);  // the last one finds the queue full
    std::vector<int> got = f.drain();
    ASSERT_EQ(got.size(), f.capacity);
    EXPECT_EQ(got.front(), 1);
    EXPECT_EQ(got.back(), n);
    f.publish(n + 2);  // room again: delivered
    EXPECT_EQ(f.drain(), std::vector<int>{n + 2});
    f.cancel();
    f.cancel();  // harmless
    f.publish(n + 3);
    EXPECT_TRUE(f.drain().empty());
  }
}

TEST_F(SyncHubsTest, SftpWaitsFiftyMillisecondsPerFullSubscriber) {
  auto full1 = m_->SyncHubs().SubscribeSftpEvents();
  auto full2 = m_->SyncHubs().SubscribeSftpEvents();
  // The fillers go straight into the queues, past the hub, so filling costs no waits. They carry a
  // null event, so their contents must not be read.
  for (size_t i = 0; i < kSftpEventQueueSize; ++i) {
    ASSERT_EQ(full1.Queue->TrySend({"x", nullptr}), rt::SendStatus::kOk);
    ASSERT_EQ(full2.Queue->TrySend({"x", nullptr}), rt::SendStatus::kOk);
  }
  auto free = m_->SyncHubs().SubscribeSftpEvents();
  auto ev = std::make_shared<v2::SftpEvent>();
  ev->set_kind("progress");

  const auto start = rt::Clock::now();
  RunVoid(*pool_, m_->SyncHubs().broadcastSftpEvent(" agent-1", ev));
  const auto took = rt::Clock::now() - start;
  // Two full queues in turn cost 2 × 50 ms = 100 ms; the 5 ms taken off allows for timer
  // imprecision, giving a floor of 95 ms. The ceiling of 5 s is loose so that a slow machine does
  // not fail the test.
  EXPECT_GE(took, 2 * kSftpSendWait - 5ms);
  EXPECT_LT(took, 5s);

  EXPECT_EQ(full1.Queue->Size(), kSftpEventQueueSize);
  EXPECT_EQ(full2.Queue->Size(), kSftpEventQueueSize);
  auto got = DrainNow(free.Queue);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].AgentID, " agent-1");  // the agent id as passed in
  EXPECT_EQ(got[0].Event, ev);            // the same shared event

  // A full queue that drains within the wait still gets the event (a fresh
  // one: the two above missed an event and are no longer waited on).
  auto full3 = m_->SyncHubs().SubscribeSftpEvents();
  for (size_t i = 0; i < kSftpEventQueueSize; ++i) {
    ASSERT_EQ(full3.Queue->TrySend({"x", nullptr}), rt::SendStatus::kOk);
  }
  // Started without waiting for it, so that this thread can make room while the broadcast runs.
  // Whether the receive lands before the offer or during its 50 ms wait, the event gets in: 4096 -
  // 1 + 1 = 4096.
  auto fut = testing::Start(*pool_, m_->SyncHubs().broadcastSftpEvent("agent-1", ev));
  ASSERT_TRUE(full3.Queue->RecvBlocking(1s).ok());
  ASSERT_TRUE(testing::Await(fut));
  EXPECT_EQ(full3.Queue->Size(), kSftpEventQueueSize);
}

// A subscriber that missed an event for a full queue is not waited on again
// until it has room (internal/lagging.h): the first event after it read
// something reaches it, and the others get every event meanwhile.
TEST_F(SyncHubsTest, ASftpSubscriberThatMissedEventsGetsTheFirstOneOnceItHasRoom) {
  auto stuck = m_->SyncHubs().SubscribeSftpEvents();
  for (size_t i = 0; i < kSftpEventQueueSize; ++i)
    ASSERT_EQ(stuck.Queue->TrySend({"x", nullptr}), rt::SendStatus::kOk);
  auto reading = m_->SyncHubs().SubscribeSftpEvents();
  auto event = [](int i) {
    auto ev = std::make_shared<v2::SftpEvent>();
    ev->set_kind("progress-" + std::to_string(i));
    return ev;
  };
  // Being full, `stuck` misses all 20. Waiting for it each time would cost 20 × 50 ms = 1 s in
  // total; after the first miss the hub skips that wait.
  for (int i = 1; i <= 20; ++i)
    RunVoid(*pool_, m_->SyncHubs().broadcastSftpEvent("agent-1", event(i)));
  EXPECT_EQ(DrainNow(reading.Queue).size(), 20u);
  EXPECT_EQ(stuck.Queue->Size(), kSftpEventQueueSize);

  ASSERT_TRUE(stuck.Queue->TryRecv());  // the browser takes one
  // After one read the queue holds 4095; event 21 brings it back to 4096 and event 22 finds no
  // room.
  RunVoid(*pool_, m_->SyncHubs().broadcastSftpEvent("agent-1", event(21)));
  RunVoid(*pool_, m_->SyncHubs().broadcastSftpEvent("agent-1", event(22)));  // full again: missed
  auto got = DrainNow(stuck.Queue);
  ASSERT_EQ(got.size(), kSftpEventQueueSize);
  // A filler at the back would mean a null event and a crash on the next line, so the ASSERT stops
  // the test first.
  ASSERT_TRUE(got.back().Event);
  EXPECT_EQ(got.back().Event->kind(), "progress-21");
  std::vector<std::string> kinds;
  for (const auto& t : DrainNow(reading.Queue)) kinds.push_back(t.Event->kind());
  EXPECT_EQ(kinds, (std::vector<std::string>{"progress-21", "progress-22"}));
}

// ---- Managed processes ------------------------------------------------------------

TEST_F(SyncHubsTest, OlderProcessRevisionsAreIgnoredAndTheLatestIsKept) {
  EXPECT_EQ(m_->SyncHubs().ManagedProcessSnapshotCached("agent-1"), nullptr);
  EXPECT_EQ(m_->SyncHubs().ManagedProcessSnapshotCached(""), nullptr);
  auto sub = m_->SyncHubs().SubscribeManagedProcessState();
  // 5 is stored, 3 is older and vanishes, the second 5 is equal and passes, and 6 replaces it. The
  // subscriber therefore sees 5, 5, 6.
  for (uint64_t r : {5, 3, 5, 6}) Processes(r);
  std::vector<uint64_t> sent;
  for (auto& t : DrainNow(sub.Queue)) sent.push_back(t.Event->revision());
  EXPECT_EQ(sent, (std::vector<uint64_t>{5, 5, 6}));
  ASSERT_NE(m_->SyncHubs().ManagedProcessSnapshotCached(" agent-1 "), nullptr);
  EXPECT_EQ(m_->SyncHubs().ManagedProcessSnapshotCached("agent-1")->revision(), 6u);

  // The session-cleared clean-up sends the stored one again, and it survives
  // the agent's disconnection.
  m_->ClearSession(s_);
  // The resend carries revision 6, equal to the stored one, which is why the age check must let
  // equal revisions through.
  auto again = testing::Next(sub.Queue);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Event->revision(), 6u);
  EXPECT_EQ(m_->SyncHubs().ManagedProcessSnapshotCached("agent-1")->revision(), 6u);

  m_->SyncHubs().rebroadcastManagedProcessState("agent-none");  // nothing stored: nothing sent
  EXPECT_TRUE(DrainNow(sub.Queue).empty());
}

}  // namespace
}  // namespace bellwick::session
