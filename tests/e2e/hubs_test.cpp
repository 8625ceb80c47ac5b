// Agent events that browsers follow, against the real gateway: workspace
// subscriptions with the watch sets they push to the agent, history and
// settings sync, SFTP events behind the desktop's web SSH switch, and the
// managed-process snapshot replayed to a browser that connects later.
// Agents are played by the test on "/ws/v2/agent".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "proto/v2/gateway_ws.pb.h"
#include "support/gateway_process.h"
#include "support/log_line.h"
#include "support/peers.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;
namespace gw = ::bellwick::gateway::v2;
using Dirs = std::vector<std::string>;

class HubsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto g = GatewayProcess::Start({});
    ASSERT_TRUE(g.ok()) << g.error().Message();
    gw_ = std::move(*g);
  }
  uint16_t port() const { return gw_->port(); }

  std::unique_ptr<TestAgent> Agent(const std::string& id) {
    auto a = TestAgent::SignIn(port(), {.id = id});
    EXPECT_TRUE(a) << "agent " << id << " did not sign in";
    return a;
  }
  std::unique_ptr<TestBrowser> Browser() {
    auto b = TestBrowser::SignIn(port());
    EXPECT_TRUE(b) << "browser did not sign in";
    return b;
  }

  std::unique_ptr<GatewayProcess> gw_;
};

// ---- Helpers -------------------------------------------------------------------------------

std::string Subscribe(TestBrowser& b, const std::string& agent, const std::string& workdir) {
  return b.Request(
      agent, [&](gw::WebClientFrame& f) { f.mutable_workspace_subscribe()->set_workdir(workdir); });
}
std::string Unsubscribe(TestBrowser& b, const std::string& agent, const std::string& workdir) {
  return b.Request(agent, [&](gw::WebClientFrame& f) {
    f.mutable_workspace_unsubscribe()->set_workdir(workdir);
  });
}

// The answer to `rid` is an "ack" with ok true.
::testing::AssertionResult Acked(TestBrowser& b, const std::string& rid) {
  auto f = b.Answer(rid);
  if (!f) return ::testing::AssertionFailure() << "no answer to " << rid;
  if (!f->has_ack() || !f->ack().ok())
    return ::testing::AssertionFailure() << "answer to " << rid << ": " << f->ShortDebugString();
  return ::testing::AssertionSuccess();
}

// The agent's next envelope, which must be a watch-set push: its directories.
// Tunnel states are passed over: the gateway sends one whenever the agent's
// tunnels change, and the clean-up of an agent's earlier session (which ends
// in the background) sends one to the session that took its place.
std::optional<Dirs> NextWatchSet(TestAgent& a) {
  auto env = a.NextEnvelope();
  while (env && env->has_tunnel_state()) env = a.NextEnvelope();
  if (!env) {
    ADD_FAILURE() << "no envelope reached the agent";
    return std::nullopt;
  }
  if (!env->has_workspace_watch()) {
    ADD_FAILURE() << "not a watch set: " << env->ShortDebugString();
    return std::nullopt;
  }
  EXPECT_EQ(env->request_id().rfind("workspace-watch-", 0), 0u) << env->request_id();
  EXPECT_GT(env->timestamp(), 0);
  return Dirs(env->workspace_watch().workdirs().begin(), env->workspace_watch().workdirs().end());
}

void SendActivity(TestAgent& a, const std::string& workdir, uint64_t revision) {
  gw::AgentEnvelope env;
  env.mutable_workspace_activity()->set_workdir(workdir);
  env.mutable_workspace_activity()->set_revision(revision);
  env.mutable_workspace_activity()->add_changed_paths("src/main.cpp");
  ASSERT_TRUE(a.SendEnvelope(env));
}

// The next workspace activity frame this browser gets: (workdir, revision).
std::optional<std::pair<std::string, uint64_t>> NextActivity(TestBrowser& b,
                                                             const std::string& agent) {
  auto f = b.WaitFor([](const gw::WebServerFrame& f) { return f.has_workspace_activity(); });
  if (!f) return std::nullopt;
  EXPECT_EQ(f->agent_id(), agent);
  EXPECT_TRUE(f->request_id().empty());
  return std::make_pair(f->workspace_activity().workdir(), f->workspace_activity().revision());
}

void SendHistory(TestAgent& a, const std::string& kind, const std::string& conversation) {
  gw::AgentEnvelope env;
  env.mutable_history_sync()->set_kind(kind);
  env.mutable_history_sync()->set_conversation_id(conversation);
  ASSERT_TRUE(a.SendEnvelope(env));
}

void SendSettings(TestAgent& a, const std::string& json) {
  gw::AgentEnvelope env;
  env.mutable_settings_sync()->set_settings_json(json);
  ASSERT_TRUE(a.SendEnvelope(env));
}

void SendSftp(TestAgent& a, const std::string& kind) {
  gw::AgentEnvelope env;
  env.mutable_sftp_event()->set_kind(kind);
  ASSERT_TRUE(a.SendEnvelope(env));
}

std::optional<gw::WebServerFrame> NextOf(TestBrowser& b, bool (gw::WebServerFrame::*has)() const) {
  return b.WaitFor([has](const gw::WebServerFrame& f) { return (f.*has)(); });
}

// ---- Workspace activity ------------------------------------------------------------------

// The agent's envelopes come in order, so each expected push being the next
// envelope also shows that no other push came in between.
TEST_F(HubsTest, WorkspaceSubscriptionsPushTheWatchSetAndActivityReachesTheSubscribers) {
  auto agent = Agent("agent-w");
  auto b1 = Browser();
  auto b2 = Browser();
  ASSERT_TRUE(agent && b1 && b2);

  ASSERT_TRUE(Acked(*b1, Subscribe(*b1, "agent-w", " /proj ")));
  EXPECT_EQ(NextWatchSet(*agent), Dirs{"/proj"});
  ASSERT_TRUE(Acked(*b2, Subscribe(*b2, "agent-w", "/proj")));  // same directory: no push
  ASSERT_TRUE(Acked(*b2, Subscribe(*b2, "agent-w", "/other")));
  EXPECT_EQ(NextWatchSet(*agent), (Dirs{"/other", "/proj"}));

  // Activity reaches exactly the subscribers of its directory.
  SendActivity(*agent, "/other", 3);
  SendActivity(*agent, " /proj", 4);
  // b2's two subscriptions forward on tasks of their own, in either order.
  std::vector<std::pair<std::string, uint64_t>> both;
  for (int i = 0; i < 2; ++i) {
    auto a = NextActivity(*b2, "agent-w");
    ASSERT_TRUE(a);
    both.push_back(*a);
  }
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::pair<std::string, uint64_t>>{{" /proj", 4},
                                                                 {"/other", 3}}));  // unchanged
  EXPECT_EQ(NextActivity(*b1, "agent-w"), std::make_pair(std::string(" /proj"), uint64_t{4}));

  // Unsubscribing: nothing pushed while another browser still follows the
  // directory; the last one pushes the smaller set, and then the empty one.
  ASSERT_TRUE(Acked(*b1, Unsubscribe(*b1, "agent-w", "/proj")));
  ASSERT_TRUE(Acked(*b1, Unsubscribe(*b1, "agent-w", "/never")));  // nothing held: still ack
  ASSERT_TRUE(Acked(*b2, Unsubscribe(*b2, "agent-w", "/other")));
  EXPECT_EQ(NextWatchSet(*agent), Dirs{"/proj"});
  // An unsubscribed browser gets no more activity: once b2 has this event,
  // b1 would have it queued too, so b1's next one must be the later event.
  SendActivity(*agent, "/proj", 5);
  EXPECT_EQ(NextActivity(*b2, "agent-w"), std::make_pair(std::string("/proj"), uint64_t{5}));
  ASSERT_TRUE(Acked(*b2, Unsubscribe(*b2, "agent-w", "/proj ")));
  EXPECT_EQ(NextWatchSet(*agent), Dirs{});

  ASSERT_TRUE(Acked(*b1, Subscribe(*b1, "agent-w", "/proj")));
  EXPECT_EQ(NextWatchSet(*agent), Dirs{"/proj"});
  SendActivity(*agent, "/proj", 6);
  EXPECT_EQ(NextActivity(*b1, "agent-w"), std::make_pair(std::string("/proj"), uint64_t{6}));
}

TEST_F(HubsTest, WorkspaceSubscribeRefusals) {
  auto agent = Agent("agent-w");
  auto b = Browser();
  ASSERT_TRUE(agent && b);
  struct Case {
    const char* name;
    std::string agent;
    std::string workdir;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"workdir of spaces", "agent-w", "   ", "workdir is required"},
      {"agent not online", "agent-gone", "/proj", "agent offline"},
      {"no agent id", "  ", "/proj", "agent_id is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(b->LocalError(Subscribe(*b, c.agent, c.workdir)), c.want);
  }
  // None of them pushed anything: the first envelope is this subscription's.
  ASSERT_TRUE(Acked(*b, Subscribe(*b, "agent-w", "/ok")));
  EXPECT_EQ(NextWatchSet(*agent), Dirs{"/ok"});
}

TEST_F(HubsTest, ABrowserThatLeavesEndsItsSubscriptionsAndAReconnectedAgentGetsItsSet) {
  auto agent = Agent("agent-w");
  auto leaving = Browser();
  auto staying = Browser();
  ASSERT_TRUE(agent && leaving && staying);
  ASSERT_TRUE(Acked(*leaving, Subscribe(*leaving, "agent-w", "/a")));
  EXPECT_EQ(NextWatchSet(*agent), Dirs{"/a"});
  ASSERT_TRUE(Acked(*staying, Subscribe(*staying, "agent-w", "/b")));
  EXPECT_EQ(NextWatchSet(*agent), (Dirs{"/a", "/b"}));

  leaving->peer().Abort();
  EXPECT_EQ(NextWatchSet(*agent), Dirs{"/b"});

  // The agent comes back: its whole set, once, without a new subscription.
  agent.reset();
  auto again = Agent("agent-w");
  ASSERT_TRUE(again);
  EXPECT_EQ(NextWatchSet(*again), Dirs{"/b"});
  SendActivity(*again, "/b", 9);
  EXPECT_EQ(NextActivity(*staying, "agent-w"), std::make_pair(std::string("/b"), uint64_t{9}));
}

// ---- History and settings sync -----------------------------------------------------------

TEST_F(HubsTest, HistoryUpsertReachesBrowsersWhileRunningAndIdleDoNot) {
  auto agent = Agent("agent-h");
  auto b = Browser();
  ASSERT_TRUE(agent && b);
  SendHistory(*agent, "running", "c1");
  SendHistory(*agent, " idle ", "c1");
  SendHistory(*agent, "upsert", "c1");
  SendHistory(*agent, "running", "c2");
  SendHistory(*agent, "delete", "c3");
  // One family, one queue: had "running" or "idle" gone out, they would come
  // before the frames that followed them.
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto f = NextOf(*b, &gw::WebServerFrame::has_history_event);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->agent_id(), "agent-h");
    got.push_back(f->history_event().kind() + ":" + f->history_event().conversation_id());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"upsert:c1", "delete:c3"}));
}

// SFTP events go out only while the agent's desktop allows web SSH, a
// switch read from the settings the gateway kept. The gate is read when an
// event is forwarded, so a held-back event is always one of an agent whose
// switch stays off from then on, and a later event of an agent with the
// switch on (one family, one queue per browser) shows it was never sent.
TEST_F(HubsTest, SettingsSyncReachesBrowsersAndItsRemoteSwitchesAreKept) {
  auto off = Agent("agent-off");  // never synchronises settings
  auto agent = Agent("agent-s");
  auto b = Browser();
  ASSERT_TRUE(off && agent && b);
  const auto settingsSeen = [&](const std::string& want) {
    auto s = NextOf(*b, &gw::WebServerFrame::has_settings_event);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->agent_id(), "agent-s");
    EXPECT_EQ(s->settings_event().settings_json(), want);  // as the agent sent it
  };
  const auto historySeen = [&](const std::string& conversation) {
    auto h = b->WaitFor([&](const gw::WebServerFrame& f) {
      return f.has_history_event() && f.history_event().conversation_id() == conversation;
    });
    ASSERT_TRUE(h);
  };
  const auto nextSftp = [&]() -> std::string {
    auto f = NextOf(*b, &gw::WebServerFrame::has_sftp_event);
    return f ? f->agent_id() + ":" + f->sftp_event().kind() : "<none>";
  };

  SendSftp(*off, "held-back");
  SendHistory(*off, "upsert", "m1");  // once seen, the SFTP event is queued ahead
  historySeen("m1");

  const std::string on = R"({"theme":"dark","remote":{"enableWebSshTerminal":true}})";
  SendSettings(*agent, on);
  settingsSeen(on);
  // Settings without "remote" keep the switch.
  SendSettings(*agent, R"({"theme":"light"})");
  settingsSeen(R"({"theme":"light"})");
  SendSftp(*agent, "passes-1");
  EXPECT_EQ(nextSftp(), "agent-s:passes-1");

  // Kept across the agent's reconnection.
  agent.reset();
  agent = Agent("agent-s");
  ASSERT_TRUE(agent);
  SendSftp(*agent, "passes-2");
  EXPECT_EQ(nextSftp(), "agent-s:passes-2");

  // An empty "remote" turns the switch off; undecodable settings are still
  // forwarded and change nothing.
  SendSettings(*agent, R"({"remote":{}})");
  settingsSeen(R"({"remote":{}})");
  SendSettings(*agent, "{not json");
  settingsSeen("{not json");
  SendSftp(*agent, "held-back-2");
  SendHistory(*agent, "upsert", "m2");
  historySeen("m2");
  auto other = Agent("agent-on");
  ASSERT_TRUE(other);
  SendSettings(*other, R"({"remote":{"enableWebSshTerminal":true}})");
  SendSftp(*other, "passes-3");
  EXPECT_EQ(nextSftp(), "agent-on:passes-3");
}

// ---- Managed processes -------------------------------------------------------------------

TEST_F(HubsTest, ProcessSnapshotsSkipOlderRevisionsAndTheLatestIsReplayedAtHello) {
  auto agent = Agent("agent-p");
  auto early = Browser();
  ASSERT_TRUE(agent && early);
  for (uint64_t rev : {5, 3, 6}) {
    gw::AgentEnvelope env;
    env.mutable_managed_process_snapshot()->set_revision(rev);
    env.mutable_managed_process_snapshot()->add_processes()->set_id("p" + std::to_string(rev));
    ASSERT_TRUE(agent->SendEnvelope(env));
  }
  std::vector<uint64_t> seen;
  for (int i = 0; i < 2; ++i) {
    auto f = NextOf(*early, &gw::WebServerFrame::has_process_state);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->agent_id(), "agent-p");
    seen.push_back(f->process_state().revision());
  }
  EXPECT_EQ(seen, (std::vector<uint64_t>{5, 6}));

  auto late = Browser();
  ASSERT_TRUE(late);
  auto f = NextOf(*late, &gw::WebServerFrame::has_process_state);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->process_state().revision(), 6u);
  ASSERT_EQ(f->process_state().processes_size(), 1);
  EXPECT_EQ(f->process_state().processes(0).id(), "p6");
}

// The agent's chat queue reports reach every browser as they come, and a
// browser that signs in later gets the kept report of each conversation.
TEST_F(HubsTest, ChatQueueReportsReachBrowsersAndAreReplayedToLaterOnes) {
  auto agent = Agent("agent-q");
  auto early = Browser();
  ASSERT_TRUE(agent && early);
  gw::AgentEnvelope env;
  env.set_request_id("queue-1");
  gw::ChatQueueEvent* q = env.mutable_chat_queue_event();
  q->set_conversation_id(" conv-q ");
  q->set_snapshot_json(R"({"items":[{"id":"m1"}]})");
  q->set_revision(3);
  ASSERT_TRUE(agent->SendEnvelope(env));

  auto live = NextOf(*early, &gw::WebServerFrame::has_chat_queue_event);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->agent_id(), "agent-q");
  EXPECT_TRUE(live->request_id().empty());
  EXPECT_EQ(live->chat_queue_event().conversation_id(), "conv-q");
  EXPECT_EQ(live->chat_queue_event().snapshot_json(), R"({"items":[{"id":"m1"}]})");
  EXPECT_EQ(live->chat_queue_event().revision(), 3u);

  auto late = Browser();
  ASSERT_TRUE(late);
  auto replayed = NextOf(*late, &gw::WebServerFrame::has_chat_queue_event);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->agent_id(), "agent-q");
  EXPECT_EQ(replayed->chat_queue_event().conversation_id(), "conv-q");
  EXPECT_EQ(replayed->chat_queue_event().revision(), 3u);
}

// An event larger than a browser's whole data lane (24 MiB) is skipped for
// that browser and logged; the family goes on, so every agent's later
// events of it still arrive and the browser stays connected.
TEST_F(HubsTest, AnEventTooLargeForTheLaneIsSkippedAndTheFamilyGoesOn) {
  auto big = Agent("agent-big");
  auto small = Agent("agent-small");
  auto b = Browser();
  ASSERT_TRUE(big && small && b);
  SendSettings(*big, "{\"blob\":\"" + std::string(25u << 20, 'x') + "\"}");
  std::optional<std::string> line = gw_->process().WaitForStderr("browser_event_skipped", 30s);
  ASSERT_TRUE(line) << "the oversized event was not skipped";
  std::optional<LogLine> l = ParseLogLine(*line);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->level, "WARN");
  EXPECT_EQ(l->Attr("kind"), "settings_event");
  EXPECT_GT(std::stoll(l->Attr("size").value_or("0")), int64_t{25} << 20);

  for (int i = 0; i < 3; ++i) {
    const std::string json = "{\"theme\":\"t" + std::to_string(i) + "\"}";
    SendSettings(*small, json);
    auto f = NextOf(*b, &gw::WebServerFrame::has_settings_event);
    ASSERT_TRUE(f) << "settings event " << i << " of the other agent did not arrive";
    EXPECT_EQ(f->agent_id(), "agent-small");
    EXPECT_EQ(f->settings_event().settings_json(), json);
  }
  SendSettings(*big, R"({"theme":"dark"})");
  auto f = NextOf(*b, &gw::WebServerFrame::has_settings_event);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->agent_id(), "agent-big");
  EXPECT_FALSE(b->peer().Closed());
}

}  // namespace
}  // namespace bellwick::e2e
