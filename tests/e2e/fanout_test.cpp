// Agent-wide events fanned out to browsers when peers misbehave or come in
// bursts, against the real gateway: a browser that stops reading must not
// slow an agent down until it is cut, and a browser that reads must end on
// every agent's current online state after many agents came or went at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "proto/v2/gateway_ws.pb.h"
#include "support/gateway_process.h"
#include "support/peers.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;
namespace gw = ::bellwick::gateway::v2;

std::unique_ptr<GatewayProcess> StartGateway(std::vector<std::string> args = {}) {
  auto g = GatewayProcess::Start({.args = std::move(args)});
  EXPECT_TRUE(g.ok()) << g.error().Message();
  return g.ok() ? std::move(*g) : nullptr;
}

// What a browser or the status route says of each agent: online or not.
using OnlineView = std::map<std::string, bool>;

OnlineView StatusRoute(GatewayProcess& gw) {
  OnlineView v;
  auto r = gw.Fetch({.target = "/api/status", .headers = {gw.Bearer()}});
  if (!r.ok() || r->status != 200) return v;
  nlohmann::json j = nlohmann::json::parse(r->body, nullptr, false);
  if (!j.is_object()) return v;
  for (const auto& a : j["agents"]) v[a["agent_id"].get<std::string>()] = a["online"].get<bool>();
  return v;
}

// ---- A browser that stops reading ------------------------------------------------------

// The reading browser's chat queue reports of `conversation`, in order, until
// `last` arrives; their revisions.
std::vector<uint64_t> ReportsUntil(TestBrowser& b, const std::string& conversation, uint64_t last,
                                   Millis limit) {
  std::vector<uint64_t> got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.empty() || got.back() != last) {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left <= Millis::zero()) break;
    std::optional<gw::WebServerFrame> f = b.Next(left);
    if (!f) break;
    if (f->has_chat_queue_event() && f->chat_queue_event().conversation_id() == conversation)
      got.push_back(f->chat_queue_event().revision());
  }
  return got;
}

// One browser stops reading while an agent streams chat queue reports as fast
// as it can. Its queues fill up, and each report would otherwise wait for it
// on the agent's dispatcher until the agent's inbound queue overflowed and
// the agent was cut. The agent stays connected, the reading browser gets
// every report in order, and the stuck one misses reports but stays
// subscribed: once it reads again, later reports reach it.
TEST(Fanout, ABrowserThatStopsReadingMissesReportsAndTheAgentStaysConnected) {
  // Long write and idle time-outs, so that the stuck browser is not cut by
  // its own connection's limits while it does not read.
  auto gw = StartGateway({"-websocket-write-timeout=300s", "-websocket-heartbeat-period=300s"});
  ASSERT_TRUE(gw);
  auto agent = TestAgent::SignIn(gw->port(), {.id = "agent-stream"});
  auto reading = TestBrowser::SignIn(gw->port());
  BrowserOptions stuckOptions{.background = false};
  stuckOptions.peer.rcvbuf = 64 * 1024;
  auto stuck = TestBrowser::SignIn(gw->port(), stuckOptions);
  ASSERT_TRUE(agent && reading && stuck);

  constexpr uint64_t kReports = 3000;
  const std::string snapshot = "\"" + std::string(40 * 1024, 'q') + "\"";  // a 40 KB JSON text
  gw::AgentEnvelope env;
  gw::ChatQueueEvent* q = env.mutable_chat_queue_event();
  q->set_conversation_id("conv-stream");
  q->set_snapshot_json(snapshot);
  for (uint64_t rev = 1; rev <= kReports; ++rev) {
    q->set_revision(rev);
    ASSERT_TRUE(agent->SendEnvelope(env)) << "report " << rev;
  }

  std::vector<uint64_t> got = ReportsUntil(*reading, "conv-stream", kReports, 120s);
  ASSERT_FALSE(got.empty()) << "no report reached the reading browser";
  EXPECT_EQ(got.size(), kReports) << "the last report it got: " << got.back();
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != i + 1) {
      ADD_FAILURE() << "report " << i + 1 << " came as " << got[i];
      break;
    }
  }
  EXPECT_FALSE(agent->peer().Closed()) << "the agent was cut";
  EXPECT_TRUE(StatusRoute(*gw)["agent-stream"]) << "the agent is not online";

  // The stuck browser reads again: it missed reports, and once it has room
  // again new ones reach it. Its queues drain only as it reads, so the agent
  // keeps sending a small report until one arrives.
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    gw::AgentEnvelope small;
    small.mutable_chat_queue_event()->set_conversation_id("conv-stream");
    small.mutable_chat_queue_event()->set_snapshot_json("{}");
    for (uint64_t rev = kReports + 1; !stop.load(); ++rev) {
      small.mutable_chat_queue_event()->set_revision(rev);
      if (!agent->SendEnvelope(small)) break;
      std::this_thread::sleep_for(20ms);  // a steady trickle, not a burst
    }
  });
  std::vector<uint64_t> late;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (late.empty() || late.back() <= kReports) {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left <= Millis::zero()) break;
    std::optional<gw::WebServerFrame> f = stuck->Next(left);
    if (!f) break;
    if (f->has_chat_queue_event()) late.push_back(f->chat_queue_event().revision());
  }
  stop = true;
  sender.join();
  ASSERT_FALSE(late.empty()) << "the stuck browser got nothing";
  EXPECT_GT(late.back(), kReports) << "its subscription did not survive";
  EXPECT_LT(late.size(), kReports) << "it missed nothing";
  EXPECT_FALSE(stuck->peer().Closed());
}

// ---- A burst of agents ---------------------------------------------------------------------

// Reads status frames into `view` until it equals `want`; false when `limit`
// passes first.
bool ReadStatusUntil(TestBrowser& b, OnlineView& view, const OnlineView& want, Millis limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (view != want) {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left <= Millis::zero()) return false;
    std::optional<gw::WebServerFrame> f = b.Next(left);
    if (!f) return false;
    if (f->has_status()) view[f->status().agent_id()] = f->status().online();
  }
  return true;
}

// The agents sign in as one burst: every socket is opened first, then every
// hello written, then every answer read.
std::vector<std::unique_ptr<TestAgent>> SignInBurst(uint16_t port,
                                                    const std::vector<std::string>& ids) {
  std::vector<std::unique_ptr<TestAgent>> agents;
  for (const std::string& id : ids) {
    auto a = TestAgent::Connect(port, {.id = id});
    if (!a.ok()) {
      ADD_FAILURE() << id << ": " << a.error().Message();
      return {};
    }
    agents.push_back(std::move(*a));
  }
  for (auto& a : agents) {
    gw::AgentClientFrame f;
    *f.mutable_hello() = a->Hello();
    EXPECT_TRUE(a->Send(f));
  }
  for (auto& a : agents) {
    rt::Result<gw::AgentServerFrame> in = a->Recv();
    EXPECT_TRUE(in.ok() && in->has_hello() && in->hello().ok())
        << a->options().id << " was not signed in";
    a->Start();
  }
  return agents;
}

// 60 agents connect at once and then drop at once, twenty times over, while a
// browser reads its status frames normally. After each burst its view of
// every agent equals what the status route says.
TEST(Fanout, AReadingBrowserEndsOnEveryAgentsStateAfterBurstsOfAgents) {
  auto gw = StartGateway();
  ASSERT_TRUE(gw);
  auto browser = TestBrowser::SignIn(gw->port());
  ASSERT_TRUE(browser);
  std::vector<std::string> ids;
  OnlineView allOnline, allOffline;
  for (int i = 0; i < 60; ++i) {
    ids.push_back("agent-burst-" + std::to_string(i));
    allOnline[ids.back()] = true;
    allOffline[ids.back()] = false;
  }
  OnlineView view;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto agents = SignInBurst(gw->port(), ids);
    ASSERT_EQ(agents.size(), ids.size());
    ASSERT_TRUE(Eventually([&] { return StatusRoute(*gw) == allOnline; }, 30s));
    ASSERT_TRUE(ReadStatusUntil(*browser, view, allOnline, 10s))
        << "the browser never saw some agents online";

    for (auto& a : agents) a->peer().Abort();
    ASSERT_TRUE(Eventually([&] { return StatusRoute(*gw) == allOffline; }, 30s));
    ASSERT_TRUE(ReadStatusUntil(*browser, view, allOffline, 10s))
        << "the browser still believes some agents are online";
  }
}

}  // namespace
}  // namespace bellwick::e2e
