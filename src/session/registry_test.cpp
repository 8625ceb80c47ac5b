/*
 * Tests how the session manager keeps track of connected agents: registration, replacement,
 * clearing, disconnecting and forgetting, plus the status, readiness and probe queries built on
 * them. Each test drives a manager running on a small thread pool and a hand-advanced clock, so
 * time limits are checked to the second without waiting. Sessions enter through `setSession`,
 * heartbeats and runtime reports refine what the manager knows of them, and subscribers receive
 * the resulting statuses through a queue. Some statuses come from a clean-up task on the pool, so
 * tests either wait for them or drain the pool before asserting that nothing was sent. Two tests
 * add a real SQLite token store for the credential check made at registration.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "auth/agenttoken/store.h"
#include "db/db.h"
#include "session/internal/test_support.h"
#include "session/manager.h"

namespace bellwick::session {
namespace {

using namespace std::chrono_literals;
using testing::MakeSession;
using testing::NextStatus;
using testing::RunVoid;

// Builds a fresh manager for each test. The token store is opened only by tests that call
// `OpenRegistry`, which is why the teardown copes with an empty folder path and a null database.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(internal::DispatchFake{}, 2); }

  // Replaces both the pool and the manager, so a test that wants its own hooks or a single thread
  // must call this before it subscribes or registers anything; whatever was done on the earlier
  // manager is lost.
  void Make(internal::DispatchFake hooks, size_t threads) {
    pool_ = std::make_unique<rt::IoPool>(threads);
    m_ = NewManager(pool_->Executor(), ManagerOptions{std::move(hooks), clock_.Fn()});
  }
  // The order matters: the pool goes first, so that no task is still running while the rest is
  // taken down, then the store, then the database it was built on, and the folder last, once the
  // file in it has been closed.
  void TearDown() override {
    pool_.reset();
    store_.reset();
    if (db_) db_->Close();
    if (!dbDir_.empty()) std::filesystem::remove_all(dbDir_);
  }

  // The agent registry on a SQLite file in a fresh temporary folder, removed
  // with the fixture; null (and a failure) when it cannot be made.
  std::shared_ptr<agenttoken::Store> OpenRegistry() {
    // The fixture's address is part of the name, so two fixtures alive in one process do not share
    // a folder.
    dbDir_ = std::filesystem::temp_directory_path() /
             ("bw-session-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
              "-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(dbDir_);
    auto db = db::Open(DBPath());
    EXPECT_TRUE(db) << db.error().Message();
    if (!db) return nullptr;
    db_ = *db;
    auto store = agenttoken::NewStore(db_);
    EXPECT_TRUE(store) << store.error().Message();
    if (store) store_ = *store;
    return store_;
  }
  std::string DBPath() const { return (dbDir_ / "gateway.db").string(); }

  // Lets every task started so far run (with one pool thread, tasks run in
  // the order they were started).
  void Drain() {
    RunVoid(*pool_, []() -> boost::asio::awaitable<void> { co_return; }());
  }

  // A runtime report kept alive by the fixture.
  const v2::RuntimeStatusEvent* Report(std::string state, bool visible = false, uint32_t runs = 0,
                                       std::string worker = "w1") {
    // `emplace_back` on a deque leaves references to the existing elements valid, so pointers
    // returned earlier survive later calls. A vector could move the reports when it grows.
    v2::RuntimeStatusEvent& r = reports_.emplace_back();
    r.set_state(std::move(state));
    r.set_visible(visible);
    r.set_active_run_count(runs);
    r.set_worker_id(std::move(worker));
    r.set_timestamp(1);  // the agent's own clock is never read
    return &r;
  }

  // Declared before the manager, and therefore destroyed after it: the manager holds a function
  // obtained from this clock.
  testing::ManualClock clock_;
  std::deque<v2::RuntimeStatusEvent> reports_;
  ManagerPtr m_;
  std::unique_ptr<rt::IoPool> pool_;
  std::filesystem::path dbDir_;
  std::shared_ptr<db::DB> db_;
  std::shared_ptr<agenttoken::Store> store_;
};

TEST_F(RegistryTest, NewManagerIsEmpty) {
  EXPECT_TRUE(m_->AgentStatuses().empty());
  EXPECT_TRUE(m_->ConnectedAgentIDs().empty());
  auto [map, online] = m_->AgentDirectoryStatusSnapshot();
  EXPECT_TRUE(map.empty());
  EXPECT_TRUE(online.empty());
  // An agent that was never seen yields a default-constructed status, not an error.
  EXPECT_EQ(m_->Status("agent-x"), Status{});
  EXPECT_FALSE(m_->IsOnline(""));
}

// Surrounding blanks, tabs included, are stripped both when a session is registered and when an
// agent is looked up, so differently padded ids must reach the same entry. An id that is empty
// once trimmed gets no entry at all.
TEST_F(RegistryTest, LookupsTrimTheAgentID) {
  auto s = MakeSession(" agent-1\t", "sess-1");
  ASSERT_TRUE(m_->setSession(s, nullptr, true));
  EXPECT_EQ(s->AgentID(), "agent-1");
  auto a = m_->entryFor("agent-1 ");
  ASSERT_TRUE(a);
  EXPECT_EQ(a, m_->entryFor("  agent-1"));
  EXPECT_EQ(a, m_->entryOrCreate("agent-1"));
  EXPECT_FALSE(m_->entryOrCreate("   "));
  EXPECT_TRUE(m_->IsOnline(" agent-1 "));

  // A blank id and an absent agent are told apart by error: the first is a bad request, while an
  // unknown agent and a known one without a session both count as offline.
  auto blank = m_->resolveEntry("  ");
  ASSERT_FALSE(blank);
  EXPECT_TRUE(rt::Is(blank.error(), ErrAgentIDRequired));
  EXPECT_EQ(blank.error().Message(), "agent_id is required");
  auto unknown = m_->resolveEntry("agent-2");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(rt::Is(unknown.error(), ErrAgentOffline));

  m_->ClearSession(s);
  auto offline = m_->resolveEntry("agent-1");
  ASSERT_FALSE(offline);
  EXPECT_TRUE(rt::Is(offline.error(), ErrAgentOffline));
  // The entry outlives the session, keeping the last identity.
  ASSERT_TRUE(m_->entryFor("agent-1"));
  // What identifies the agent (id, version, session id) survives the clearing, while everything
  // that describes a live connection falls back to zero or empty.
  Status st = m_->Status("agent-1");
  EXPECT_FALSE(st.Online);
  EXPECT_EQ(st.AgentID, "agent-1");
  EXPECT_EQ(st.AgentVersion, "1.0");
  EXPECT_EQ(st.SessionID, "sess-1");
  EXPECT_EQ(st.ConnectedSince, 0);
  EXPECT_EQ(st.LastHeartbeat, 0);
  EXPECT_EQ(st.RuntimeState, "");
}

TEST_F(RegistryTest, SecondSessionReplacesTheFirst) {
  auto sub = m_->SubscribeStatus();
  auto s1 = MakeSession("agent-1", "sess-1");
  ASSERT_TRUE(m_->setSession(s1, nullptr, true));
  auto st1 = NextStatus(sub);
  ASSERT_TRUE(st1);
  EXPECT_TRUE(st1->Online);
  EXPECT_EQ(st1->SessionID, "sess-1");
  // The probe epoch counts registrations: 1 for the first session, 2 once the second replaces it.
  EXPECT_EQ(m_->ChatRuntimeProbeEpoch("agent-1"), std::make_pair(uint64_t{1}, true));
  m_->UpdateRuntimeStatus(s1, Report("busy"));
  // Takes the "busy" status off the queue, so that the next one read is the one sent for the
  // second session.
  ASSERT_TRUE(NextStatus(sub));

  auto s2 = MakeSession("agent-1", "sess-2");
  // Replacing ends the old session at once: its done signal is set by the time `setSession`
  // returns, so the old connection can notice it and stop.
  ASSERT_TRUE(m_->setSession(s2, nullptr, true));
  EXPECT_TRUE(s1->Done()->Done());
  EXPECT_FALSE(s2->Done()->Done());
  EXPECT_EQ(m_->ChatRuntimeProbeEpoch("agent-1"), std::make_pair(uint64_t{2}, true));
  auto st2 = NextStatus(sub);
  ASSERT_TRUE(st2);
  EXPECT_EQ(st2->SessionID, "sess-2");
  EXPECT_EQ(st2->RuntimeState, "") << "runtime fields are reset for a new session";

  // The first connection's own clearing changes nothing.
  m_->ClearSession(s1);
  EXPECT_FALSE(m_->ClearSessionIfHeartbeatStale(s1, 1ns));
  EXPECT_TRUE(m_->IsOnline("agent-1"));
  EXPECT_EQ(m_->Status("agent-1").SessionID, "sess-2");

  // Registering the same object again changes nothing and broadcasts nothing.
  ASSERT_TRUE(m_->setSession(s2, nullptr, true));
  EXPECT_EQ(m_->ChatRuntimeProbeEpoch("agent-1").first, 2u);
  EXPECT_EQ(sub.Queue->Size(), 0u);

  // Once cancelled, the subscriber gets nothing more; its queue stays open.
  sub.Cancel();
  ASSERT_TRUE(m_->setSession(MakeSession("agent-1", "sess-3"), nullptr, true));
  EXPECT_EQ(sub.Queue->Size(), 0u);
  EXPECT_FALSE(sub.Queue->Closed());
}

// What a status subscriber believes of each agent: online or not.
using OnlineView = std::map<std::string, bool>;

// Reads statuses into `view` until it equals `want`; false when `limit`
// passes first.
bool ReadUntil(const Subscription<Status>& sub, OnlineView& view, const OnlineView& want,
               std::chrono::seconds limit = 10s) {
  // One deadline covers all the reads, so a steady stream of statuses cannot stretch the wait
  // beyond `limit`.
  const auto deadline = rt::Clock::now() + limit;
  while (view != want) {
    // The wait is kept at 1 ns or more, since the time left may be zero or negative after a slow
    // pass through the loop.
    auto r =
        sub.Queue->RecvBlocking(std::max<rt::Clock::duration>(deadline - rt::Clock::now(), 1ns));
    if (!r.ok()) return false;
    // A later status overwrites an earlier one for the same agent, so the view ends on whatever
    // was delivered last. This is why the order of the statuses of one agent matters, while that
    // between agents does not.
    view[r.item->AgentID] = r.item->Event.Online;
  }
  return true;
}

// A subscriber that did not read while many agents came and went (a restart
// of the gateway, a network blip) still ends on every agent's current state
// once it reads: a full queue owes the missed agents their latest status.
TEST_F(RegistryTest, AStatusSubscriberThatReadsEndsOnEveryAgentsCurrentState) {
  // The manager's own answer, in the same form as the subscriber's view, so that the two can be
  // compared directly.
  auto current = [&] {
    OnlineView v;
    for (const Status& st : m_->AgentStatuses()) v[st.AgentID] = st.Online;
    return v;
  };
  auto sub = m_->SubscribeStatus();
  OnlineView view;
  std::vector<AgentSessionPtr> sessions;
  // Nothing is read during this loop, so the statuses of 60 agents pile up behind the subscriber's
  // queue.
  for (int i = 0; i < 60; ++i) {
    sessions.push_back(MakeSession("agent-" + std::to_string(i), "sess-" + std::to_string(i)));
    ASSERT_TRUE(m_->setSession(sessions.back(), nullptr, true));
  }
  // Some of them drop again before anything was read.
  for (int i = 0; i < 60; i += 3) m_->ClearSession(sessions[i]);
  EXPECT_TRUE(ReadUntil(sub, view, current())) << "the subscriber never saw some agents' state";

  // All drop at once, and some come back, while it reads.
  for (const auto& s : sessions) m_->ClearSession(s);
  for (int i = 0; i < 60; i += 7) {
    sessions[i] = MakeSession("agent-" + std::to_string(i), "again-" + std::to_string(i));
    ASSERT_TRUE(m_->setSession(sessions[i], nullptr, true));
  }
  OnlineView want;
  // Multiples of 7 up to 56 came back, so 9 agents are expected online and the other 51 offline.
  for (int i = 0; i < 60; ++i) want["agent-" + std::to_string(i)] = i % 7 == 0;
  EXPECT_TRUE(ReadUntil(sub, view, want)) << "the subscriber still believes a stale state";
  EXPECT_EQ(current(), want);
  sub.Cancel();
}

// The last argument of `setSession` tells whether the session's identity is recorded for the
// agent. With false, the recorded one is written into the new session instead: it arrives as
// "sess-other" with version 9.9 and leaves as "sess-auth" with version 2.0.
TEST_F(RegistryTest, RegistrationWithoutRecordingKeepsTheLastAuthenticatedIdentity) {
  ASSERT_TRUE(m_->setSession(MakeSession("agent-1", "sess-auth", {}, "2.0"), nullptr, true));
  auto s = MakeSession("agent-1", "sess-other", {}, "9.9");
  ASSERT_TRUE(m_->setSession(s, nullptr, false));
  EXPECT_EQ(s->SessionID(), "sess-auth");
  EXPECT_EQ(s->AgentVersion(), "2.0");
}

// A refused session is also closed, so its connection does not linger unregistered. A null session
// is simply refused.
TEST_F(RegistryTest, RefusedRegistrations) {
  auto blank = MakeSession("  ", "sess-1");
  EXPECT_FALSE(m_->setSession(blank, nullptr, true));
  EXPECT_TRUE(blank->Done()->Done());
  EXPECT_FALSE(m_->setSession(nullptr, nullptr, true));

  auto refused = MakeSession("agent-1", "sess-1");
  EXPECT_FALSE(m_->setSession(
      refused, [] { return false; }, true));
  EXPECT_TRUE(refused->Done()->Done());
  EXPECT_FALSE(m_->entryFor("agent-1")) << "a refused registration creates no entry";
}

TEST_F(RegistryTest, CredentialEpochMovedBetweenAuthenticationAndRegistration) {
  std::shared_ptr<agenttoken::Store> store = OpenRegistry();
  ASSERT_TRUE(store);
  const std::string id = "agent-2b6f0cc9-4a3e-4c1e-9f7d-1c2b3a4d5e6f";
  // Builds the check that `setSession` runs at registration: it asks the store whether the epoch
  // obtained at sign-in is still the current one. The store and the id are captured by value, so
  // the check does not depend on the locals around it.
  auto credential = [store, id](uint64_t epoch) -> CredentialTest {
    return [store, id, epoch] { return store->AuthenticationCurrent(id, epoch); };
  };

  auto token = store->Issue(id, "laptop");
  ASSERT_TRUE(token) << token.error().Message();
  auto epoch = store->AuthenticateAndRegister(id, *token, false);
  ASSERT_TRUE(epoch) << epoch.error().Message();
  auto s1 = MakeSession(id, "sess-1");
  ASSERT_TRUE(m_->setSession(s1, credential(*epoch), true));

  // A new sign-in authenticates, then the token is re-issued before it registers.
  auto epoch2 = store->AuthenticateAndRegister(id, *token, false);
  ASSERT_TRUE(epoch2);
  // Issuing again moves the agent's epoch on, so the one held in `epoch2` is out of date by the
  // time its session registers.
  ASSERT_TRUE(store->Issue(id, "laptop"));
  auto s2 = MakeSession(id, "sess-2");
  EXPECT_FALSE(m_->setSession(s2, credential(*epoch2), true));
  EXPECT_TRUE(s2->Done()->Done());
  // The refused sign-in must not harm the connection already there: `sess-1` is neither replaced
  // nor closed.
  EXPECT_EQ(m_->Status(id).SessionID, "sess-1");
  EXPECT_FALSE(s1->Done()->Done());
}

// A token is issued while another connection holds SQLite's write lock
// (BEGIN IMMEDIATE for 1.5 s): the issue waits for it, but registrations of
// other agents, with their credential tests, and the queries on other
// threads do not wait for the issue.
TEST_F(RegistryTest, AnIssueWaitingOnTheDatabaseHoldsUpNoRegistrationOrQuery) {
  constexpr auto kHeld = 1500ms;
  std::shared_ptr<agenttoken::Store> store = OpenRegistry();
  ASSERT_TRUE(store);
  auto other = db::Open(DBPath());  // another connection pool on the file
  ASSERT_TRUE(other) << other.error().Message();
  auto epoch = store->AuthenticateAndRegister("agent-desk", "", true);
  ASSERT_TRUE(epoch) << epoch.error().Message();
  // Belongs to a different agent than the one whose token is issued below, so it stays current and
  // each registration in the loop is expected to succeed.
  CredentialTest credential = [store, e = *epoch] {
    return store->AuthenticationCurrent("agent-desk", e);
  };

  std::promise<void> holding;
  std::thread holder([&] {
    rt::Error err = (*other)->Transaction([&](db::Tx&) -> rt::Error {
      // Signalled from inside the transaction, so the main thread starts the issuer only when the
      // write lock is already held. Signalling earlier would let the issue slip through before the
      // lock and leave nothing to measure.
      holding.set_value();
      std::this_thread::sleep_for(kHeld);  // the other writer's long transaction
      return {};
    });
    EXPECT_FALSE(err) << err.Message();
  });
  holding.get_future().wait();
  std::atomic<bool> issuing{true};
  std::thread issuer([&] {
    auto token = store->Issue("agent-2b6f0cc9-4a3e-4c1e-9f7d-1c2b3a4d5e6f", "desk");
    EXPECT_TRUE(token) << token.error().Message();
    // Ends both measuring loops. It is set even when the issue fails, or they would spin for ever.
    issuing = false;
  });
  // Until the issue is through: registrations here, queries on another thread.
  std::atomic<int64_t> slowestQuery{0};
  std::thread querier([&] {
    while (issuing) {
      const auto t0 = std::chrono::steady_clock::now();
      (void)m_->IsOnline("agent-desk");
      const int64_t took = (std::chrono::steady_clock::now() - t0).count();
      // The separate compare and store are enough because only this thread writes the value; the
      // main thread reads it after the join.
      if (took > slowestQuery) slowestQuery = took;
    }
  });
  std::chrono::steady_clock::duration slowestRegistration{};
  int registrations = 0;
  while (issuing) {
    // Each pass registers a new session for the same agent and so replaces the one before,
    // exercising the whole replacement path and not just a first registration.
    auto s = MakeSession("agent-desk", "sess-" + std::to_string(++registrations));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(m_->setSession(s, credential, true));
    slowestRegistration = std::max(slowestRegistration, std::chrono::steady_clock::now() - t0);
  }
  issuer.join();
  querier.join();
  holder.join();
  (*other)->Close();
  // Without a single registration the slowest time would still be zero and the limit below would
  // pass without having tested anything.
  EXPECT_GT(registrations, 0);
  // Generous next to the 1.5 s the issue waited: waiting for it at all
  // would take about that long.
  EXPECT_LT(slowestRegistration, kHeld / 3);
  EXPECT_LT(std::chrono::steady_clock::duration(slowestQuery.load()), kHeld / 3);
}

// The limit is exclusive: with 3 * 30 s = 90 s, a silence of 91 s clears the session and one of
// exactly 90 s does not.
TEST_F(RegistryTest, HeartbeatStaleness) {
  struct Case {
    std::chrono::seconds silent;
    bool cleared;
  };
  for (const Case& c : {Case{91s, true}, Case{90s, false}, Case{10s, false}}) {
    SCOPED_TRACE(c.silent.count());
    auto s = MakeSession("agent-1", "sess-" + std::to_string(c.silent.count()));
    ASSERT_TRUE(m_->setSession(s, nullptr, true));
    m_->TouchHeartbeat(s);  // last sign of life: now on the manager's clock
    clock_.Advance(c.silent);
    // A limit of zero switches the check off, however long the silence. It is tried first because
    // the session must still be registered for the real check that follows.
    EXPECT_FALSE(m_->ClearSessionIfHeartbeatStale(s, 0s));
    EXPECT_EQ(m_->ClearSessionIfHeartbeatStale(s, 3 * 30s), c.cleared);
    EXPECT_EQ(s->Done()->Done(), c.cleared);
    EXPECT_EQ(m_->IsOnline("agent-1"), !c.cleared);
    m_->ClearSession(s);
  }
}

TEST_F(RegistryTest, ClearingBroadcastsOfflineAndTouchOnlyCountsForTheCurrentSession) {
  auto sub = m_->SubscribeStatus();
  auto s = MakeSession("agent-1", "sess-1");
  ASSERT_TRUE(m_->setSession(s, nullptr, true));
  ASSERT_TRUE(NextStatus(sub));
  clock_.Advance(5s);
  m_->TouchHeartbeat(s);
  EXPECT_EQ(
      m_->Status("agent-1").LastHeartbeat,
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count());

  m_->ClearSession(s);
  EXPECT_TRUE(s->Done()->Done());
  auto off = NextStatus(sub);  // from the clean-up task
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->Online);
  EXPECT_EQ(off->SessionID, "sess-1");

  const WallTime before = s->LastPing();
  // Moves the clock so that a heartbeat wrongly accepted for the cleared session would show up as
  // a different ping time.
  clock_.Advance(5s);
  m_->TouchHeartbeat(s);
  EXPECT_EQ(s->LastPing(), before);
}

// The result tells whether anything was actually cut, so blank, unknown and already disconnected
// agents give false. Unlike forgetting, disconnecting keeps the entry.
TEST_F(RegistryTest, DisconnectAgent) {
  auto sub = m_->SubscribeStatus();
  EXPECT_FALSE(m_->DisconnectAgent(" "));
  EXPECT_FALSE(m_->DisconnectAgent("agent-unknown"));

  auto s = MakeSession("agent-1", "sess-1");
  ASSERT_TRUE(m_->setSession(s, nullptr, true));
  ASSERT_TRUE(NextStatus(sub));
  EXPECT_TRUE(m_->DisconnectAgent(" agent-1 "));
  EXPECT_TRUE(s->Done()->Done());
  EXPECT_FALSE(m_->IsOnline("agent-1"));
  auto off = NextStatus(sub);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->Online);
  EXPECT_EQ(off->AgentVersion, "1.0");
  EXPECT_FALSE(m_->DisconnectAgent("agent-1")) << "nothing left to cut";
  EXPECT_TRUE(m_->entryFor("agent-1"));
}

// An agent may have a terminal stream without a session. Cutting the stream alone counts as a
// disconnection, runs the revoke callback exactly once and drops the terminal sessions.
TEST_F(RegistryTest, DisconnectAgentWithOnlyATerminalStream) {
  Make(internal::DispatchFake{}, 1);
  auto sub = m_->SubscribeStatus();
  std::atomic<int> revoked{0};
  auto e = m_->entryOrCreate("agent-t");
  {
    // The stream and the terminal sessions have separate mutexes. Both guards are scoped so that
    // the locks are free again before `DisconnectAgent` works on the same fields.
    std::lock_guard<std::mutex> lock(e->terminalStreamMu);
    e->terminalStreamToAgent = rt::MakeChan<TerminalStreamFramePtr>(4);
    e->terminalStreamRevoke = [&] { revoked++; };
  }
  {
    std::lock_guard<std::mutex> lock(e->terminalSessionsMu);
    e->terminalSessions["t1"] = std::make_shared<v2::TerminalSession>();
  }
  EXPECT_TRUE(m_->DisconnectAgent("agent-t"));
  EXPECT_EQ(revoked.load(), 1);
  EXPECT_TRUE(e->terminalSessions.empty());
  EXPECT_FALSE(m_->DisconnectAgent("agent-t"));
  EXPECT_EQ(revoked.load(), 1);
  // With the single pool thread, any clean-up task started by the disconnection has had its turn
  // after this, so an empty queue really means that nothing was sent.
  Drain();
  EXPECT_EQ(sub.Queue->Size(), 0u) << "no session was cut, so no status is broadcast";
}

// Forgetting removes the entry itself, so the agent's status returns to the default and it
// vanishes from the listings, where a disconnected agent would remain as offline.
TEST_F(RegistryTest, ForgetAgent) {
  std::vector<std::string> purged;
  std::mutex mu;
  internal::DispatchFake hooks;
  hooks.purgeAgentTunnels = [&](std::string id) {
    std::lock_guard<std::mutex> lock(mu);
    purged.push_back(id);
  };
  Make(std::move(hooks), 1);
  auto sub = m_->SubscribeStatus();

  EXPECT_FALSE(m_->ForgetAgent("  "));
  EXPECT_FALSE(m_->ForgetAgent("agent-unknown"));

  auto s = MakeSession("agent-1", "sess-1");
  ASSERT_TRUE(m_->setSession(s, nullptr, true));
  ASSERT_TRUE(NextStatus(sub));
  EXPECT_TRUE(m_->ForgetAgent("agent-1"));
  EXPECT_TRUE(s->Done()->Done());
  EXPECT_FALSE(m_->entryFor("agent-1"));
  EXPECT_EQ(m_->Status("agent-1"), Status{});
  EXPECT_TRUE(m_->AgentStatuses().empty());
  Drain();
  EXPECT_EQ(sub.Queue->Size(), 0u) << "the clean-up finds no entry and broadcasts nothing";
  // A forgotten agent's old connection clearing later does nothing.
  m_->ClearSession(s);
  EXPECT_FALSE(m_->ForgetAgent("agent-1"));
  std::lock_guard<std::mutex> lock(mu);
  // Tunnels are purged even when there is no entry to forget: the unknown agent and the second
  // call for agent-1 both reach the hook though they return false. Only the blank id is turned
  // away before it.
  EXPECT_EQ(purged, (std::vector<std::string>{"agent-unknown", "agent-1", "agent-1"}));
}

// Registered as c, a, b to show that the listings come back sorted by id. `AgentStatuses` includes
// offline agents, `ConnectedAgentIDs` leaves them out.
TEST_F(RegistryTest, QueriesOverSeveralAgents) {
  std::map<std::string, AgentSessionPtr> sessions;
  for (const char* id : {"agent-c", "agent-a", "agent-b"}) {
    sessions[id] = MakeSession(id, std::string("s-") + id);
    ASSERT_TRUE(m_->setSession(sessions[id], nullptr, true));
  }
  m_->ClearSession(sessions["agent-b"]);
  auto statuses = m_->AgentStatuses();
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[0].AgentID, "agent-a");
  EXPECT_EQ(statuses[1].AgentID, "agent-b");
  EXPECT_FALSE(statuses[1].Online);
  EXPECT_EQ(statuses[2].AgentID, "agent-c");
  EXPECT_EQ(m_->ConnectedAgentIDs(), (std::vector<std::string>{"agent-a", "agent-c"}));
  auto [map, online] = m_->AgentDirectoryStatusSnapshot();
  EXPECT_EQ(map.size(), 3u);
  // The snapshot's online list is sorted here before it is compared, so the test relies on no
  // order in it.
  std::sort(online.begin(), online.end());
  EXPECT_EQ(online, (std::vector<std::string>{"agent-a", "agent-c"}));
  EXPECT_TRUE(m_->ChatIngressV1Ready("agent-a"));
  EXPECT_FALSE(m_->ChatIngressV1Ready("agent-b"));
  EXPECT_TRUE(m_->SupportsCapability("agent-a", " CHAT_INGRESS_V1 "));
  EXPECT_FALSE(m_->SupportsCapability("agent-a", "tervald"));
}

TEST_F(RegistryTest, StatusAndReadiness) {
  struct Case {
    const char* name;
    std::vector<std::string> caps;
    const char* state;  // nullptr: no runtime report
    std::chrono::seconds reportAge;
    std::chrono::seconds pingAge;
    const char* wantState;
    bool wantReady;
  };
  // Readiness needs a usable state, a recent report, a recent frame and the capability together. A
  // report 15 s old still counts and one of 16 s does not. States are trimmed, and an unrecognised
  // one such as "idle" reads as "ready". A missing capability overrides the reported state.
  const std::vector<Case> cases = {
      {"no report", {"CHAT_INGRESS_V1"}, nullptr, 0s, 0s, "", false},
      {"unknown state reads ready", {"CHAT_INGRESS_V1"}, "idle", 0s, 0s, "ready", true},
      {"busy", {"CHAT_INGRESS_V1"}, " busy ", 15s, 0s, "busy", true},
      {"draining", {"CHAT_INGRESS_V1"}, "draining", 0s, 0s, "draining", true},
      {"report too old", {"CHAT_INGRESS_V1"}, "ready", 16s, 0s, "ready", false},
      {"suspended", {"CHAT_INGRESS_V1"}, "suspended", 0s, 0s, "suspended", false},
      {"ping too old", {"CHAT_INGRESS_V1"}, "ready", 0s, 91s, "ready", false},
      {"without the capability", {"tervald"}, "ready", 0s, 0s, "protocol_incompatible", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = MakeSession("agent-r", c.name, c.caps);
    // Replaces the session of the previous case, which resets the runtime fields, so no report
    // carries over from one case to the next.
    ASSERT_TRUE(m_->setSession(s, nullptr, true));
    // Last frame `pingAge` ago, last report `reportAge` ago, in time order.
    const auto total = std::max(c.pingAge, c.reportAge);
    auto touch = [&] { m_->TouchHeartbeat(s); };
    auto report = [&] {
      if (c.state) m_->UpdateRuntimeStatus(s, Report(c.state, true, 2));
    };
    // The older event goes first and the clock moves by the difference. For a report age of 16 s
    // and a ping age of 0 s: report, advance 16 s, touch. The "ping too old" case also relies on a
    // report not refreshing the ping, as the report comes 91 s after the touch.
    if (c.pingAge >= c.reportAge) {
      touch();
      clock_.Advance(c.pingAge - c.reportAge);
      report();
    } else {
      report();
      clock_.Advance(c.reportAge - c.pingAge);
      touch();
    }
    // Adds the smaller of the two ages, since the larger minus the difference is the smaller. For
    // ages 15 s and 0 s that is 15 - 15 = 0.
    clock_.Advance(total - std::max(c.pingAge - c.reportAge, c.reportAge - c.pingAge));
    Status st = m_->Status("agent-r");
    EXPECT_TRUE(st.Online);
    EXPECT_EQ(st.RuntimeState, c.wantState);
    EXPECT_EQ(st.ChatRuntimeReady, c.wantReady);
    nlohmann::json j = ToJSON(st);
    // The JSON field is left out until a report has arrived, so a reader can tell "never reported"
    // from a real time.
    EXPECT_EQ(j.contains("runtime_last_heartbeat"), c.state != nullptr);
    if (c.state) {
      EXPECT_EQ(st.RuntimeWorkerID, "w1");
      EXPECT_TRUE(st.RuntimeVisible);
      EXPECT_EQ(st.RuntimeActiveRunCount, 2u);
    }
  }
}

TEST_F(RegistryTest, RuntimeReportsBroadcastOnlyChanges) {
  auto s = MakeSession("agent-1", "sess-1");
  ASSERT_TRUE(m_->setSession(s, nullptr, true));
  // Subscribes after the registration, so the queue starts without the online status.
  auto sub = m_->SubscribeStatus();

  m_->UpdateRuntimeStatus(s, nullptr);
  EXPECT_EQ(sub.Queue->Size(), 0u);
  m_->UpdateRuntimeStatus(s, Report("ready"));
  // A wait of zero suffices because a status caused by a report is queued before
  // `UpdateRuntimeStatus` returns, not by a pool task.
  auto st = NextStatus(sub, 0s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->ChatRuntimeReady);
  m_->UpdateRuntimeStatus(s, Report("ready"));
  EXPECT_EQ(sub.Queue->Size(), 0u) << "an identical report broadcasts nothing";

  // Readiness lapsing with time alone broadcasts nothing...
  clock_.Advance(16s);
  // Keeps the last frame fresh, so that only the age of the report, now 16 s, ends the readiness.
  m_->TouchHeartbeat(s);
  EXPECT_FALSE(m_->Status("agent-1").ChatRuntimeReady);
  EXPECT_EQ(sub.Queue->Size(), 0u);
  // ...but an identical report that makes it ready again does.
  m_->UpdateRuntimeStatus(s, Report("ready"));
  ASSERT_TRUE(NextStatus(sub, 0s));
  // Visibility and worker id count as changes in their own right: each of the next two reports
  // differs from the one before in just one of them, and each is broadcast.
  m_->UpdateRuntimeStatus(s, Report("ready", true));
  ASSERT_TRUE(NextStatus(sub, 0s));
  m_->UpdateRuntimeStatus(s, Report("ready", true, 0, "w2"));
  ASSERT_TRUE(NextStatus(sub, 0s));

  // A replaced session's report is ignored.
  auto s2 = MakeSession("agent-1", "sess-2");
  ASSERT_TRUE(m_->setSession(s2, nullptr, true));
  ASSERT_TRUE(NextStatus(sub, 0s));
  m_->UpdateRuntimeStatus(s, Report("busy"));
  EXPECT_EQ(sub.Queue->Size(), 0u);
  EXPECT_EQ(m_->Status("agent-1").RuntimeState, "");
}

// Activity moves the time of the last report forward but cannot stand in for one: before the first
// report the time stays 0, and afterwards 10 s on the clock add exactly 10.
TEST_F(RegistryTest, RuntimeActivityOnlyRefreshesAnExistingReport) {
  auto s = MakeSession("agent-1", "sess-1");
  ASSERT_TRUE(m_->setSession(s, nullptr, true));
  m_->touchRuntimeActivity(s);
  EXPECT_EQ(m_->Status("agent-1").RuntimeLastHeartbeat, 0);
  m_->UpdateRuntimeStatus(s, Report("ready"));
  const int64_t first = m_->Status("agent-1").RuntimeLastHeartbeat;
  clock_.Advance(10s);
  m_->touchRuntimeActivity(s);
  EXPECT_EQ(m_->Status("agent-1").RuntimeLastHeartbeat, first + 10);
}

// A probe result is accepted only with the epoch of the current registration, so an answer
// obtained from an earlier connection cannot vouch for the new one. Epoch 0 is what an agent
// without a registration reports, and it is refused even when the agent is online.
TEST_F(RegistryTest, ChatRuntimeProbeStamps) {
  EXPECT_EQ(m_->ChatRuntimeProbeEpoch("agent-1"), std::make_pair(uint64_t{0}, false));
  EXPECT_FALSE(m_->RecordChatRuntimeProbe("agent-1", 1));
  auto s = MakeSession("agent-1", "sess-1");
  ASSERT_TRUE(m_->setSession(s, nullptr, true));
  auto [epoch, online] = m_->ChatRuntimeProbeEpoch("agent-1");
  ASSERT_TRUE(online);
  EXPECT_FALSE(m_->ChatRuntimeProbeFresh("agent-1", 2s));
  EXPECT_FALSE(m_->RecordChatRuntimeProbe("agent-1", 0));
  EXPECT_FALSE(m_->RecordChatRuntimeProbe("agent-1", epoch + 1));
  EXPECT_TRUE(m_->RecordChatRuntimeProbe("agent-1", epoch));
  EXPECT_TRUE(m_->ChatRuntimeProbeFresh("agent-1", 2s));
  // A maximum age of zero is never fresh, even for a stamp made at this very instant. Otherwise
  // the limit is inclusive: at 2 s the stamp still counts, at 3 s it does not.
  EXPECT_FALSE(m_->ChatRuntimeProbeFresh("agent-1", 0s));
  clock_.Advance(2s);
  EXPECT_TRUE(m_->ChatRuntimeProbeFresh("agent-1", 2s));
  clock_.Advance(1s);
  EXPECT_FALSE(m_->ChatRuntimeProbeFresh("agent-1", 2s));

  // A reconnection resets the stamp and a probe of the old epoch is refused.
  ASSERT_TRUE(m_->RecordChatRuntimeProbe("agent-1", epoch));
  ASSERT_TRUE(m_->setSession(MakeSession("agent-1", "sess-2"), nullptr, true));
  EXPECT_FALSE(m_->ChatRuntimeProbeFresh("agent-1", 2s));
  EXPECT_FALSE(m_->RecordChatRuntimeProbe("agent-1", epoch));
}

}  // namespace
}  // namespace bellwick::session
