/*
 * Drives workspace subscriptions through a real manager that has one registered session for
 * agent-1, and reads both ends directly: the watch sets queued to the agent and the events queued
 * to subscribers. The tests subscribe, cancel or broadcast and then drain a queue without waiting,
 * which works because those calls have queued their items by the time they return. The push after
 * a session's registration runs as a separate task, so the reconnect test waits for it with a
 * deadline. Draining consumes what it reads, so a later check sees just what was queued since the
 * last one.
 */
#include "session/workspace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "session/internal/test_support.h"
#include "session/manager.h"

namespace bellwick::session {
namespace {

using namespace std::chrono_literals;
using testing::MakeSession;
using testing::RunVoid;
using Dirs = std::vector<std::string>;

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = std::make_unique<rt::IoPool>(2);
    m_ = NewManager(pool_->Executor(), ManagerOptions{{}, clock_.Fn()});
    s_ = MakeSession("agent-1", "s-1");
    // No subscription exists yet, so this registration leads to no push and the agent's queue is
    // empty when a test body starts.
    ASSERT_TRUE(m_->setSession(s_, nullptr, true));
  }
  // Destroys the pool while the manager still exists. Member order alone would destroy m_ first,
  // because it is declared after pool_.
  void TearDown() override { pool_.reset(); }

  // The watch sets queued for `s` so far, in queue order (nothing else is
  // queued to the agent in these tests).
  static std::vector<Dirs> Pushed(const AgentSessionPtr& s) {
    std::vector<Dirs> out;
    for (;;) {
      auto item = s->toAgent()->TryRecv();
      if (!item) return out;
      const v2::GatewayEnvelope& env = *item->Envelope();
      // EXPECT and not ASSERT: the fatal form returns from the function without a value, so it
      // does not compile in one that returns a vector.
      EXPECT_TRUE(env.has_workspace_watch());
      out.emplace_back(env.workspace_watch().workdirs().begin(),
                       env.workspace_watch().workdirs().end());
    }
  }

  static WorkspaceActivityEventRef Event(std::string workdir, uint64_t revision = 1) {
    auto ev = std::make_shared<v2::WorkspaceActivityEvent>();
    ev->set_workdir(std::move(workdir));
    ev->set_revision(revision);
    return ev;
  }

  testing::ManualClock clock_;
  std::unique_ptr<rt::IoPool> pool_;
  ManagerPtr m_;
  AgentSessionPtr s_;
};

TEST_F(WorkspaceTest, TheSetIsPushedWhenItGainsOrLosesADirectory) {
  auto a1 = m_->Workspace().SubscribeWorkspaceActivity("agent-1", " /p ");
  EXPECT_EQ(Pushed(s_), std::vector<Dirs>{{"/p"}});
  auto a2 = m_->Workspace().SubscribeWorkspaceActivity(" agent-1 ", "/p");
  EXPECT_TRUE(Pushed(s_).empty());  // the same pair: no change
  auto b = m_->Workspace().SubscribeWorkspaceActivity("agent-1", "/b");
  auto upper = m_->Workspace().SubscribeWorkspaceActivity("agent-1", "/P");
  // Each push carries the complete set, not the change. "/P" comes first because 'P' (0x50) sorts
  // below 'b' (0x62) and 'p' (0x70).
  EXPECT_EQ(Pushed(s_), (std::vector<Dirs>{{"/b", "/p"}, {"/P", "/b", "/p"}}));

  a1.Cancel();
  a1.Cancel();  // lowers the count once
  // a2 still holds "/p", so its count went from 2 to 1 and the set did not change. Had the second
  // Cancel counted too, the count would be 0 and a set without "/p" would be queued here.
  EXPECT_TRUE(Pushed(s_).empty());
  EXPECT_TRUE(m_->Workspace().hasWorkspaceWatchInterest("agent-1"));
  a2.Cancel();
  b.Cancel();
  upper.Cancel();
  EXPECT_EQ(Pushed(s_), (std::vector<Dirs>{{"/P", "/b"}, {"/P"}, {}}));
  EXPECT_FALSE(m_->Workspace().hasWorkspaceWatchInterest("agent-1"));
}

TEST_F(WorkspaceTest, PushEnvelopeHasItsPrefixedIdAndTheGatewayTime) {
  auto sub = m_->Workspace().SubscribeWorkspaceActivity("agent-1", "/p");
  auto item = s_->toAgent()->TryRecv();
  ASSERT_TRUE(item);
  const v2::GatewayEnvelope& env = *item->Envelope();
  const std::string& rid = env.request_id();
  // The text form of a UUID has 36 characters: 32 hex digits and 4 hyphens.
  ASSERT_EQ(rid.size(), kWorkspaceWatchRequestPrefix.size() + 36);
  EXPECT_EQ(rid.substr(0, kWorkspaceWatchRequestPrefix.size()), kWorkspaceWatchRequestPrefix);
  // The version digit follows 8 digits, a hyphen, 4 digits and a hyphen, hence offset 14.
  EXPECT_EQ(rid[kWorkspaceWatchRequestPrefix.size() + 14], '4');  // a version-4 UUID
  EXPECT_EQ(
      env.timestamp(),
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count());
  sub.Cancel();
  auto last = s_->toAgent()->TryRecv();
  ASSERT_TRUE(last);
  EXPECT_NE(last->Envelope()->request_id(), rid);
}

TEST_F(WorkspaceTest, OfflineAgentsGetTheirWholeSetOnceWhenTheyReconnect) {
  auto p =
      m_->Workspace().SubscribeWorkspaceActivity("agent-2", "/p");  // offline: nothing to push to
  auto q = m_->Workspace().SubscribeWorkspaceActivity("agent-2", "/q");
  // Interest is counted without regard to a session, so it is already there while the agent is
  // offline.
  EXPECT_TRUE(m_->Workspace().hasWorkspaceWatchInterest("agent-2"));
  EXPECT_FALSE(m_->Workspace().hasWorkspaceWatchInterest("agent-3"));

  auto s2 = MakeSession("agent-2", "s-2");
  ASSERT_TRUE(m_->setSession(s2, nullptr, true));
  // The push after registration runs as a task of its own.
  auto r = s2->toAgent()->RecvBlocking(testing::kTestDeadline);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Dirs(r.item->Envelope()->workspace_watch().workdirs().begin(),
                 r.item->Envelope()->workspace_watch().workdirs().end()),
            (Dirs{"/p", "/q"}));
  // Separate pushes for "/p" and "/q" would leave a second envelope here; the reconnect sends one
  // with both.
  EXPECT_TRUE(Pushed(s2).empty());

  // Another agent without interest gets nothing at registration.
  auto s3 = MakeSession("agent-3", "s-3");
  ASSERT_TRUE(m_->setSession(s3, nullptr, true));
  // The absence of a push cannot be signalled, so the test gives one 100ms to arrive and expects
  // the wait to fail.
  auto none = s3->toAgent()->RecvBlocking(100ms);
  EXPECT_FALSE(none.ok());
}

TEST_F(WorkspaceTest, EventsReachOnlyTheSubscribersOfExactlyThatAgentAndDirectory) {
  auto p1 = m_->Workspace().SubscribeWorkspaceActivity("agent-1", "/p");
  auto p2 = m_->Workspace().SubscribeWorkspaceActivity("agent-1", "/p");
  // Directories are compared as bytes, without path normalising: the trailing slash makes this
  // another directory than "/p".
  auto slash = m_->Workspace().SubscribeWorkspaceActivity("agent-1", "/p/");
  auto upper = m_->Workspace().SubscribeWorkspaceActivity("agent-1", "/P");
  auto other = m_->Workspace().SubscribeWorkspaceActivity("agent-2", "/p");

  auto ev = Event("  /p\t");
  m_->Workspace().broadcastWorkspaceActivity(" agent-1", ev);
  m_->Workspace().broadcastWorkspaceActivity("agent-1", Event("   "));  // blank: nothing
  m_->Workspace().broadcastWorkspaceActivity("agent-1", nullptr);
  for (auto* sub : {&p1, &p2}) {
    auto got = sub->Queue->TryRecv();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ev);  // the same object for every receiver
    // An empty queue after one event also shows that the blank and the null broadcast delivered
    // nothing.
    EXPECT_FALSE(sub->Queue->TryRecv());
  }
  EXPECT_EQ(slash.Queue->Size(), 0u);
  EXPECT_EQ(upper.Queue->Size(), 0u);
  EXPECT_EQ(other.Queue->Size(), 0u);

  // Through dispatch, with the agent id of the session.
  RunVoid(*pool_, m_->dispatchFromAgent(s_, testing::Ag("", [](v2::AgentEnvelope& e) {
                                          e.mutable_workspace_activity()->set_workdir("/P");
                                        })));
  EXPECT_EQ(upper.Queue->Size(), 1u);

  // A cancelled subscriber gets nothing more.
  p1.Cancel();
  m_->Workspace().broadcastWorkspaceActivity("agent-1", Event("/p"));
  EXPECT_EQ(p1.Queue->Size(), 0u);
  EXPECT_EQ(p2.Queue->Size(), 1u);
}

TEST_F(WorkspaceTest, TheSeventeenthUnreadEventIsDroppedForThatSubscriberOnly) {
  auto slow = m_->Workspace().SubscribeWorkspaceActivity("agent-1", "/p");
  auto fast = m_->Workspace().SubscribeWorkspaceActivity("agent-1", "/p");
  // 17 rounds. `fast` is emptied in each round and holds at most one event, while `slow` is not
  // read until the loop ends.
  for (uint64_t i = 1; i <= kWorkspaceActivityQueueSize + 1; ++i) {
    m_->Workspace().broadcastWorkspaceActivity("agent-1", Event("/p", i));
    auto got = fast.Queue->TryRecv();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)->revision(), i);
  }
  std::vector<uint64_t> revs;
  while (auto e = slow.Queue->TryRecv()) revs.push_back((*e)->revision());
  ASSERT_EQ(revs.size(), kWorkspaceActivityQueueSize);
  // A full queue refuses the newest event and keeps the old ones: 1 to 16 remain and 17 is lost.
  // Dropping the oldest instead would leave 17 at the back.
  EXPECT_EQ(revs.back(), kWorkspaceActivityQueueSize);
  m_->Workspace().broadcastWorkspaceActivity("agent-1", Event("/p", 99));  // still subscribed
  EXPECT_EQ(slow.Queue->Size(), 1u);
}

// Subscriptions and cancellations of one agent from many threads at once:
// the last set queued to the agent is the set as it stands at the end.
TEST_F(WorkspaceTest, TheLastSetQueuedIsTheLastComputed) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;  // at most 6 x 2 x 40 pushes stay below the queue's 512
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value, since the loop changes it while the thread may still be
      // starting.
      threads.emplace_back([this, t] {
        // Every thread toggles the same two directories, so sets keep changing.
        for (int i = 0; i < kRounds; ++i) {
          m_->Workspace().SubscribeWorkspaceActivity("agent-1", (i + t) % 2 ? "/a" : "/b").Cancel();
        }
      });
    }
    auto kept = m_->Workspace().SubscribeWorkspaceActivity("agent-1", "/kept");
    // The drain does not wait, so all threads must have finished queuing before it starts.
    for (auto& th : threads) th.join();
    std::vector<Dirs> sets = Pushed(s_);
    ASSERT_FALSE(sets.empty());
    // The threads have cancelled everything but "/kept". If a set could be computed early and
    // queued late, the last one might still name "/a" or "/b".
    EXPECT_EQ(sets.back(), Dirs{"/kept"}) << "attempt " << attempt;
    kept.Cancel();
    // Expects one push that holds an empty list, which is not the same as no push.
    EXPECT_EQ(Pushed(s_), std::vector<Dirs>{{}});
  }
}

}  // namespace
}  // namespace bellwick::session
