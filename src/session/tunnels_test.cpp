#include "session/tunnels.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/internal/test_support.h"
#include "session/internal/tunnel_state.h"
#include "session/manager.h"

// Specs and options are written with designated initializers that leave
// fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace bellwick::session {
namespace {

using namespace std::chrono_literals;
using testing::MakeSession;
using testing::RunOn;
using testing::RunVoid;

// One tunnel of a desired state.
struct WantedTunnel {
  std::string id;
  std::string target = "http://127.0.0.1:3000/app/";
  std::string hint;
  int64_t expires = 0;
  std::string name;
};

// An agent connection as the tests drive it: its session and a writer that
// writes everything the gateway queues (into `w.written`).
struct TestConn {
  AgentSessionPtr s;
  std::shared_ptr<testing::TestWriter> w = std::make_shared<testing::TestWriter>();
  rt::ContextPtr conn = rt::WithCancel(nullptr);
};

class TunnelsTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(5s); }
  // Closing the sessions ends every wait on them (frame sends, relay checks).
  void TearDown() override {
    for (auto& c : conns_) {
      c->s->Close();
      c->conn->Cancel();
    }
    m_.reset();
    pool_.reset();
    conns_.clear();  // their writers ran on the pool
  }

  void Make(std::chrono::nanoseconds probeTimeout) {
    pool_ = std::make_unique<rt::IoPool>(2);
    m_ = NewManager(pool_->Executor(),
                    ManagerOptions{.clock = clock_.Fn(), .tunnelRelayProbeTimeout = probeTimeout});
    sub_ = m_->Tunnels().SubscribeTunnelState();
  }

  // `gated`: each write waits for a token on the writer's gate.
  TestConn& Connect(const std::string& agent, const std::string& session, bool gated = false) {
    auto c = std::make_unique<TestConn>();
    if (gated) c->w->gate = rt::MakeChan<bool>(4096);
    c->s = MakeSession(agent, session);
    EXPECT_TRUE(m_->setSession(c->s, nullptr, true));
    rt::Spawn(pool_->Executor(), c->w->Run(c->s, c->conn), "test writer");
    conns_.push_back(std::move(c));
    return *conns_.back();
  }

  void Dispatch(const TestConn& c, std::function<void(v2::AgentEnvelope&)> fill) {
    RunVoid(*pool_, m_->dispatchFromAgent(c.s, testing::Ag("", fill)));
  }

  void Desired(const TestConn& c, const std::vector<WantedTunnel>& wanted) {
    Dispatch(c, [&](v2::AgentEnvelope& e) {
      v2::TunnelDesiredState* d = e.mutable_tunnel_desired();
      for (const WantedTunnel& s : wanted) {
        v2::TunnelSpec* t = d->add_tunnels();
        t->set_id(s.id);
        t->set_target_url(s.target);
        t->set_slug_hint(s.hint);
        t->set_expires_at(s.expires);
        t->set_name(s.name);
      }
    });
  }

  void Frame(const TestConn& c, std::string stream, v2::TunnelFrameKind kind,
             std::string body = "") {
    Dispatch(c, [&](v2::AgentEnvelope& e) {
      e.mutable_tunnel_frame()->set_stream_id(stream);
      e.mutable_tunnel_frame()->set_kind(kind);
      e.mutable_tunnel_frame()->set_body(body);
    });
  }

  // The next envelope written to the agent that `match` accepts (others are
  // passed over).
  static std::optional<v2::GatewayEnvelope> Written(
      TestConn& c, const std::function<bool(const v2::GatewayEnvelope&)>& match) {
    for (;;) {
      std::optional<GatewayEnvelopePtr> env = testing::Next(c.w->written);
      if (!env) return std::nullopt;
      if (match(**env)) return **env;
    }
  }
  static std::optional<v2::GatewayEnvelope> WrittenFrame(TestConn& c, v2::TunnelFrameKind kind) {
    return Written(c, [kind](const v2::GatewayEnvelope& e) {
      return e.has_tunnel_frame() && e.tunnel_frame().kind() == kind;
    });
  }

  // Answers the next relay check of the agent.
  void Pong(TestConn& c, const std::string& from_agent_stream = "") {
    auto ping = WrittenFrame(c, v2::TUNNEL_FRAME_KIND_PING);
    ASSERT_TRUE(ping);
    Frame(c, from_agent_stream.empty() ? ping->tunnel_frame().stream_id() : from_agent_stream,
          v2::TUNNEL_FRAME_KIND_PONG);
  }

  // The first snapshot broadcast for `agent` that `match` accepts.
  std::optional<v2::TunnelStateSnapshot> Broadcast(
      const std::string& agent,
      const std::function<bool(const v2::TunnelStateSnapshot&)>& match = nullptr) {
    for (;;) {
      auto t = testing::Next(sub_.Queue);
      if (!t) return std::nullopt;
      if (t->AgentID == agent && (!match || match(*t->Event))) return *t->Event;
    }
  }

  static std::map<std::string, v2::TunnelStatus> ByID(const v2::TunnelStateSnapshot& s) {
    std::map<std::string, v2::TunnelStatus> out;
    for (const auto& t : s.tunnels()) out[t.id()] = t;
    return out;
  }

  std::vector<std::string> IDs(const std::string& agent) {
    std::vector<std::string> out;
    TunnelStateSnapshotRef snap = m_->Tunnels().TunnelStateSnapshot(agent);
    for (const auto& t : snap->tunnels()) out.push_back(t.id());
    return out;
  }

  TunnelStreamLeasePtr Acquire(const std::string& slug, const std::string& stream) {
    auto l = m_->Tunnels().AcquireTunnel(slug, stream);
    EXPECT_TRUE(l.ok()) << l.error().Message();
    return l.ok() ? std::move(*l) : nullptr;
  }

  uint32_t Active(const std::string& agent, const std::string& id) {
    return ByID(*m_->Tunnels().TunnelStateSnapshot(agent))[id].active_connections();
  }

  testing::ManualClock clock_;
  std::unique_ptr<rt::IoPool> pool_;
  ManagerPtr m_;
  Subscription<TunnelStateSnapshotRef> sub_;
  std::vector<std::unique_ptr<TestConn>> conns_;
};

// ---- Desired state ------------------------------------------------------------------------

TEST_F(TunnelsTest, OfSevenEntriesOnlyTheFirstFiveAreReadAndBadOnesAreSkipped) {
  TestConn& a = Connect("agent-1", "s-1");
  TestConn& b = Connect("agent-2", "s-2");
  Desired(b, {{.id = "theirs"}});
  ASSERT_TRUE(Broadcast("agent-2"));
  const int64_t now = 1'700'000'000;
  Desired(a, {
                 {.id = "t1", .name = "  One  "},
                 {.id = "t1", .target = "http://other/"},  // duplicate: skipped
                 {.id = "t2", .expires = now},             // expired: skipped, its id stays free
                 {.id = "  ", .target = "http://x/"},      // blank id
                 {.id = "theirs"},                   // another agent's id: a tunnel of its own
                 {.id = "t2", .expires = now + 60},  // the sixth: never read
                 {.id = "t3"},
             });
  auto snap = Broadcast("agent-1");
  ASSERT_TRUE(snap);
  EXPECT_EQ(IDs("agent-1"), (std::vector<std::string>{"t1", "theirs"}));
  EXPECT_EQ(ByID(*snap)["t1"].name(), "One");
  EXPECT_EQ(ByID(*snap)["t1"].target_url(), "http://127.0.0.1:3000/app/");
  EXPECT_EQ(IDs("agent-2"), std::vector<std::string>{"theirs"});

  // An entry skipped as expired leaves its id to a later one.
  Desired(a, {{.id = "t2", .expires = now}, {.id = "t2", .expires = now + 60}});
  ASSERT_TRUE(Broadcast(
      "agent-1", [](const auto& s) { return s.tunnels_size() == 1 && s.tunnels(0).id() == "t2"; }));
  EXPECT_EQ(ByID(*m_->Tunnels().TunnelStateSnapshot("agent-1"))["t2"].expires_at(), now + 60);
}

// Tunnel ids are each agent's own: two agents publishing "web" get a tunnel
// each, with slugs and streams of their own, and one agent's later states
// (and the end of its tunnel) never touch the other's.
TEST_F(TunnelsTest, TwoAgentsPublishingTheSameIdGetATunnelEach) {
  TestConn& a = Connect("agent-1", "s-1");
  TestConn& b = Connect("agent-2", "s-2");
  Desired(a, {{.id = "web", .target = "http://127.0.0.1:3000/"}});
  Pong(a);
  Desired(b, {{.id = "web", .target = "http://127.0.0.1:4000/"}});
  Pong(b);
  const v2::TunnelStatus wa = ByID(*m_->Tunnels().TunnelStateSnapshot("agent-1"))["web"];
  const v2::TunnelStatus wb = ByID(*m_->Tunnels().TunnelStateSnapshot("agent-2"))["web"];
  ASSERT_FALSE(wa.slug().empty());
  ASSERT_FALSE(wb.slug().empty());
  EXPECT_NE(wa.slug(), wb.slug());
  EXPECT_EQ(wb.target_url(), "http://127.0.0.1:4000/");

  auto la = Acquire(wa.slug(), "h-a");
  auto lb = Acquire(wb.slug(), "h-b");
  ASSERT_TRUE(la && lb);
  EXPECT_EQ(la->AgentID(), "agent-1");
  EXPECT_EQ(lb->AgentID(), "agent-2");
  EXPECT_EQ(lb->TargetURL(), "http://127.0.0.1:4000/");
  EXPECT_EQ(Active("agent-1", "web"), 1u);
  EXPECT_EQ(Active("agent-2", "web"), 1u);

  // A probe report of agent-2 names its own "web" only.
  Dispatch(b, [](v2::AgentEnvelope& e) {
    v2::TunnelProbeResult* r = e.mutable_tunnel_probe_report()->add_results();
    r->set_tunnel_id("web");
    r->mutable_local()->set_status("failed");
  });
  ASSERT_TRUE(Broadcast(
      "agent-2", [](const auto& s) { return s.tunnels_size() == 1 && s.tunnels(0).has_local(); }));
  EXPECT_FALSE(ByID(*m_->Tunnels().TunnelStateSnapshot("agent-1"))["web"].has_local());

  // agent-2 drops its "web": its stream ends, agent-1's tunnel and stream stay.
  Desired(b, {});
  ASSERT_TRUE(Broadcast("agent-2", [](const auto& s) { return s.tunnels_size() == 0; }));
  EXPECT_TRUE(lb->Done()->Done());
  EXPECT_FALSE(la->Done()->Done());
  EXPECT_EQ(IDs("agent-1"), std::vector<std::string>{"web"});
  EXPECT_EQ(Active("agent-1", "web"), 1u);
  EXPECT_TRUE(rt::Is(m_->Tunnels().AcquireTunnel(wb.slug(), "h-c").error(), ErrTunnelNotFound));
  la->Release();
  EXPECT_EQ(Active("agent-1", "web"), 0u);
}

TEST_F(TunnelsTest, SlugHintsOfTwentyTwoToSixtyFourTokenCharactersAreTaken) {
  TestConn& a = Connect("agent-1", "s-1");
  const std::string h22(22, 'a'), h64(64, 'B');
  const std::string h21(21, 'c'), h65(65, 'd'), dotted = std::string(30, 'e') + ".x";
  Desired(a, {{.id = "a", .hint = " " + h22 + " "},
              {.id = "b", .hint = h64},
              {.id = "c", .hint = h21},
              {.id = "d", .hint = h65},
              {.id = "e", .hint = dotted}});
  auto snap = Broadcast("agent-1");
  ASSERT_TRUE(snap);
  auto t = ByID(*snap);
  EXPECT_EQ(t["a"].slug(), h22);
  EXPECT_EQ(t["a"].public_path(), "/t/" + h22 + "/");
  EXPECT_EQ(t["b"].slug(), h64);
  for (std::string id : {"c", "d", "e"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(t[id].slug().size(), 32u);
    EXPECT_EQ(t[id].slug().find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  EXPECT_NE(t["c"].slug(), t["d"].slug());

  // A hint another tunnel uses already is replaced too.
  TestConn& b = Connect("agent-2", "s-2");
  Desired(b, {{.id = "z", .hint = h22}});
  auto other = Broadcast("agent-2");
  ASSERT_TRUE(other);
  EXPECT_NE(other->tunnels(0).slug(), h22);
  EXPECT_EQ(other->tunnels(0).slug().size(), 32u);
}

TEST_F(TunnelsTest, ResendingKeepsSlugsAndCreationRaisesTheRevisionAndChecksTheRelayAgain) {
  TestConn& a = Connect("agent-1", "s-1");
  Desired(a, {{.id = "b"}});
  clock_.Advance(5s);
  Desired(a, {{.id = "b"}, {.id = "a"}});
  auto first = Broadcast("agent-1", [](const auto& s) { return s.tunnels_size() == 2; });
  ASSERT_TRUE(first);
  // Sorted by creation time, then id.
  ASSERT_EQ(first->tunnels_size(), 2);
  EXPECT_EQ(first->tunnels(0).id(), "b");
  EXPECT_EQ(first->tunnels(1).id(), "a");
  EXPECT_EQ(first->tunnels(0).created_at() + 5, first->tunnels(1).created_at());
  Pong(a);
  Pong(a);

  // The agent hears the state too, under a "tunnel-state-" id.
  auto state = Written(a, [](const v2::GatewayEnvelope& e) { return e.has_tunnel_state(); });
  ASSERT_TRUE(state);
  EXPECT_EQ(state->request_id().rfind("tunnel-state-", 0), 0u);
  EXPECT_EQ(state->request_id().size(), std::string("tunnel-state-").size() + 36);

  clock_.Advance(5s);
  Desired(a, {{.id = "a"}, {.id = "b"}});
  auto ping =
      WrittenFrame(a, v2::TUNNEL_FRAME_KIND_PING);  // a new check, after the state was applied
  ASSERT_TRUE(ping);
  auto again = m_->Tunnels().TunnelStateSnapshot("agent-1");
  EXPECT_EQ(ping->tunnel_frame().stream_id().rfind("ping-", 0), 0u);
  EXPECT_EQ(ping->tunnel_frame().stream_id().size(), std::string("ping-").size() + 36);
  EXPECT_EQ(ping->request_id().rfind("tunnel-frame-", 0), 0u);
  EXPECT_EQ(ByID(*again)["a"].slug(), ByID(*first)["a"].slug());
  EXPECT_EQ(ByID(*again)["a"].created_at(), ByID(*first)["a"].created_at());
  EXPECT_GT(again->revision(), first->revision());
  // Every build raises it, also of an unchanged state.
  const uint64_t r1 = m_->Tunnels().TunnelStateSnapshot("agent-1")->revision();
  EXPECT_EQ(m_->Tunnels().TunnelStateSnapshot(" agent-1 ")->revision(), r1 + 1);
  Frame(a, ping->tunnel_frame().stream_id(), v2::TUNNEL_FRAME_KIND_PONG);
}

TEST_F(TunnelsTest, AStateOfOneAgentIsAppliedInArrivalOrderWithoutHoldingTheDispatcher) {
  TestConn& a = Connect("agent-1", "s-1", /*gated=*/true);
  // Lets the writer write until it has taken an envelope `stop` accepts
  // (which then waits for its token).
  auto passUntil = [&](const std::function<bool(const v2::GatewayEnvelope&)>& stop) {
    for (;;) {
      std::optional<GatewayEnvelopePtr> env = testing::Next(a.w->taken);
      if (!env) return false;
      if (stop(**env)) return true;
      (void)a.w->gate->TrySend(true);
    }
  };
  auto isFrame = [](v2::TunnelFrameKind kind) {
    return [kind](const v2::GatewayEnvelope& e) {
      return e.has_tunnel_frame() && e.tunnel_frame().kind() == kind;
    };
  };
  Desired(a, {{.id = "t0"}});
  ASSERT_TRUE(passUntil(isFrame(v2::TUNNEL_FRAME_KIND_PING)));
  (void)a.w->gate->TrySend(true);
  auto lease = Acquire(m_->Tunnels().TunnelStateSnapshot("agent-1")->tunnels(0).slug(), "h-1");

  // Twelve states in a burst: the dispatcher queues each and returns.
  for (int i = 1; i <= 12; ++i) Desired(a, {{.id = "t" + std::to_string(i)}});
  // The first drops t0 and waits in its CANCEL for h-1; the eleven others
  // wait behind it.
  ASSERT_TRUE(passUntil(isFrame(v2::TUNNEL_FRAME_KIND_CANCEL)));
  EXPECT_TRUE(lease->Done()->Done());
  EXPECT_EQ(IDs("agent-1"), std::vector<std::string>{"t1"});

  for (int i = 0; i < 1000; ++i) (void)a.w->gate->TrySend(true);
  ASSERT_TRUE(Broadcast("agent-1", [](const auto& s) {
    return s.tunnels_size() == 1 && s.tunnels(0).id() == "t12";
  }));
  EXPECT_EQ(IDs("agent-1"), std::vector<std::string>{"t12"});
  auto cancel = WrittenFrame(a, v2::TUNNEL_FRAME_KIND_CANCEL);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->tunnel_frame().stream_id(), "h-1");
  EXPECT_EQ(cancel->tunnel_frame().error(), "");
}

TEST_F(TunnelsTest, AnEmptyStateDropsEveryTunnelAndCancelsItsStreams) {
  TestConn& a = Connect("agent-1", "s-1");
  Desired(a, {{.id = "x"}, {.id = "y"}});
  auto snap = m_->Tunnels().TunnelStateSnapshot("agent-1");
  auto l1 = Acquire(snap->tunnels(0).slug(), "h-1");
  auto l2 = Acquire(snap->tunnels(1).slug(), "h-2");
  Desired(a, {});
  EXPECT_TRUE(IDs("agent-1").empty());
  EXPECT_TRUE(l1->Done()->Done());
  EXPECT_TRUE(l2->Done()->Done());
  std::vector<std::string> cancelled;
  for (int i = 0; i < 2; ++i) {
    auto c = WrittenFrame(a, v2::TUNNEL_FRAME_KIND_CANCEL);
    ASSERT_TRUE(c);
    cancelled.push_back(c->tunnel_frame().stream_id());
  }
  std::sort(cancelled.begin(), cancelled.end());
  EXPECT_EQ(cancelled, (std::vector<std::string>{"h-1", "h-2"}));
  EXPECT_EQ(m_->Tunnels().AcquireTunnel(snap->tunnels(0).slug(), "h-3").error().Message(),
            "tunnel not found");
  l1->Release();  // the record is gone: nothing to lower
}

// ---- Relay health and probe reports ----------------------------------------------------------

TEST_F(TunnelsTest, RelayHealthFollowsThePong) {
  TestConn& a = Connect("agent-1", "s-1");
  Desired(a, {{.id = "t"}});
  Pong(a);
  auto ok = Broadcast("agent-1", [](const auto& s) { return s.has_relay(); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->relay().status(), "ok");
  EXPECT_EQ(ok->relay().error(), "");
  EXPECT_EQ(ok->relay().http_status(), 0u);
  EXPECT_EQ(ok->relay().checked_at(), 1'700'000'000);
  EXPECT_LT(ok->relay().rtt_ms(), 20'000u);
  EXPECT_TRUE(ok->agent_online());
}

TEST_F(TunnelsTest, AnUnansweredOrForeignPongTimesTheCheckOut) {
  TearDown();
  Make(300ms);
  TestConn& a = Connect("agent-1", "s-1");
  TestConn& b = Connect("agent-2", "s-2");
  Desired(a, {{.id = "t"}});
  auto ping = WrittenFrame(a, v2::TUNNEL_FRAME_KIND_PING);
  ASSERT_TRUE(ping);
  // Another agent's PONG with the right id changes nothing.
  Frame(b, ping->tunnel_frame().stream_id(), v2::TUNNEL_FRAME_KIND_PONG);
  auto failed = Broadcast("agent-1", [](const auto& s) { return s.has_relay(); });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->relay().status(), "failed");
  EXPECT_EQ(failed->relay().error(), "relay probe timed out");
}

TEST_F(TunnelsTest, AProbeReportCopiesLocalHealthOfTheAgentsOwnTunnelsOnly) {
  TestConn& a = Connect("agent-1", "s-1");
  TestConn& b = Connect("agent-2", "s-2");
  Desired(a, {{.id = "t"}});
  Pong(a);
  ASSERT_TRUE(Broadcast("agent-1", [](const auto& s) { return s.has_relay(); }));
  Desired(b, {{.id = "u"}});
  Pong(b);
  ASSERT_TRUE(Broadcast("agent-2", [](const auto& s) { return s.has_relay(); }));

  auto report = [&](const TestConn& c, std::string id, bool local,
                    std::string status = "reachable") {
    Dispatch(c, [&](v2::AgentEnvelope& e) {
      v2::TunnelProbeResult* r = e.mutable_tunnel_probe_report()->add_results();
      r->set_tunnel_id(id);
      if (local) {
        r->mutable_local()->set_status(status);
        r->mutable_local()->set_http_status(204);
        r->mutable_local()->set_error("e");
        r->mutable_local()->set_checked_at(7);
        r->mutable_local()->set_rtt_ms(3);
      }
    });
  };
  // Not agent-2's tunnel to report; then one of its own, on the same queue.
  report(b, "t", true, "foreign");
  report(b, "u", true);
  ASSERT_TRUE(Broadcast("agent-2", [](const auto& s) { return s.tunnels(0).has_local(); }));
  EXPECT_FALSE(m_->Tunnels().TunnelStateSnapshot("agent-1")->tunnels(0).has_local());

  report(a, "unknown", true);  // no such tunnel: no broadcast
  report(a, "t", false);       // no health: no broadcast
  report(a, " t ", true);
  auto snap = Broadcast("agent-1");  // the first one after the refused reports
  ASSERT_TRUE(snap);
  ASSERT_TRUE(snap->tunnels(0).has_local());
  const v2::TunnelHealth& h = snap->tunnels(0).local();
  EXPECT_EQ(h.status(), "reachable");
  EXPECT_EQ(h.http_status(), 204u);
  EXPECT_EQ(h.error(), "e");
  EXPECT_EQ(h.checked_at(), 7);
  EXPECT_EQ(h.rtt_ms(), 3u);
}

// ---- Streams ---------------------------------------------------------------------------------

TEST_F(TunnelsTest, AcquireRefusesUnknownOfflineAndExpiredTunnels) {
  TestConn& a = Connect("agent-1", "s-1");
  Desired(a, {{.id = "t", .expires = 1'700'000'030}, {.id = "u"}});
  Pong(a);  // the state was applied before its check
  auto t = ByID(*m_->Tunnels().TunnelStateSnapshot("agent-1"));
  const std::string expiring = t["t"].slug(), slug = t["u"].slug();
  EXPECT_TRUE(rt::Is(m_->Tunnels().AcquireTunnel("never-published-slug", "h-1").error(),
                     ErrTunnelNotFound));
  EXPECT_TRUE(rt::Is(m_->Tunnels().AcquireTunnel(slug, "  ").error(), ErrTunnelNotFound));
  EXPECT_TRUE(rt::Is(m_->Tunnels().AcquireTunnel(" ", "h-1").error(), ErrTunnelNotFound));

  clock_.Advance(30s);  // the expiry second has come: refused before any sweep
  EXPECT_TRUE(rt::Is(m_->Tunnels().AcquireTunnel(expiring, "h-1").error(), ErrTunnelExpired));
  EXPECT_EQ(ByID(*m_->Tunnels().TunnelStateSnapshot("agent-1"))["t"].active_connections(), 0u);

  m_->ClearSession(a.s);
  ASSERT_TRUE(Broadcast("agent-1", [](const auto& s) { return !s.agent_online(); }));
  EXPECT_TRUE(rt::Is(m_->Tunnels().AcquireTunnel(slug, "h-2").error(), ErrAgentOffline));
}

TEST_F(TunnelsTest, StreamsAreCountedOnceAndReplacedByTheirId) {
  TestConn& a = Connect("agent-1", "s-1");
  Desired(a, {{.id = "t"}});
  Pong(a);
  const std::string slug = m_->Tunnels().TunnelStateSnapshot("agent-1")->tunnels(0).slug();
  auto l1 = Acquire(" " + slug + " ", "h-1");
  EXPECT_EQ(l1->Slug(), slug);
  EXPECT_EQ(l1->TargetURL(), "http://127.0.0.1:3000/app/");
  EXPECT_EQ(l1->AgentID(), "agent-1");
  EXPECT_EQ(l1->TunnelID(), "t");
  auto l2 = Acquire(slug, "h-1");  // the same id: the first stream closes
  EXPECT_TRUE(l1->Done()->Done());
  EXPECT_FALSE(l2->Done()->Done());
  EXPECT_EQ(Active("agent-1", "t"), 2u);

  // Frames reach the stream now under the id, not the replaced one.
  Frame(a, "h-1", v2::TUNNEL_FRAME_KIND_HTTP_RESPONSE_BODY, "x");
  EXPECT_EQ(l2->Frames()->Size(), 1u);
  EXPECT_EQ(l1->Frames()->Size(), 0u);
  l1->Release();
  l1->Release();
  EXPECT_EQ(Active("agent-1", "t"), 1u);
  EXPECT_FALSE(l2->Done()->Done()) << "releasing the replaced stream leaves its successor";
  l2.reset();  // the destructor releases
  EXPECT_EQ(Active("agent-1", "t"), 0u);
}

TEST_F(TunnelsTest, FramesAreRoutedOnlyToTheOwningAgentsStream) {
  TestConn& a = Connect("agent-1", "s-1");
  TestConn& b = Connect("agent-2", "s-2");
  Desired(a, {{.id = "t"}});
  Pong(a);
  auto l = Acquire(m_->Tunnels().TunnelStateSnapshot("agent-1")->tunnels(0).slug(), "h-1");
  Frame(b, "h-1", v2::TUNNEL_FRAME_KIND_HTTP_RESPONSE_BODY, "theirs");
  Frame(a, "h-1", v2::TUNNEL_FRAME_KIND_PONG);
  Frame(a, "h-1", v2::TUNNEL_FRAME_KIND_UNSPECIFIED);
  Frame(a, "h-1", static_cast<v2::TunnelFrameKind>(99));
  Frame(a, "", v2::TUNNEL_FRAME_KIND_HTTP_RESPONSE_BODY);
  Frame(a, " h-1 ", v2::TUNNEL_FRAME_KIND_HTTP_RESPONSE_BODY, "mine");
  ASSERT_EQ(l->Frames()->Size(), 1u);
  EXPECT_EQ((*l->Frames()->TryRecv())->body(), "mine");
  l->Release();
  Frame(a, "h-1", v2::TUNNEL_FRAME_KIND_HTTP_RESPONSE_BODY, "late");
  EXPECT_EQ(l->Frames()->Size(), 0u);
}

TEST_F(TunnelsTest, TheFrameAfterAFullQueueEndsOnlyThatStream) {
  TestConn& a = Connect("agent-1", "s-1");
  Desired(a, {{.id = "t"}});
  Pong(a);
  const std::string slug = m_->Tunnels().TunnelStateSnapshot("agent-1")->tunnels(0).slug();
  auto stalled = Acquire(slug, "h-stalled");
  auto other = Acquire(slug, "h-other");
  for (size_t i = 0; i < kTunnelStreamQueueSize; ++i) {
    Frame(a, "h-stalled", v2::TUNNEL_FRAME_KIND_HTTP_RESPONSE_BODY, "b");
  }
  EXPECT_FALSE(stalled->Done()->Done());
  EXPECT_EQ(Active("agent-1", "t"), 2u);
  Frame(a, "h-stalled", v2::TUNNEL_FRAME_KIND_HTTP_RESPONSE_BODY, "b");
  EXPECT_TRUE(stalled->Done()->Done());
  EXPECT_EQ(Active("agent-1", "t"), 1u);
  auto cancel = WrittenFrame(a, v2::TUNNEL_FRAME_KIND_CANCEL);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->tunnel_frame().stream_id(), "h-stalled");
  EXPECT_EQ(cancel->tunnel_frame().error(), "tunnel stream backlog exceeded");
  stalled->Release();
  EXPECT_EQ(Active("agent-1", "t"), 1u);
  EXPECT_FALSE(other->Done()->Done());
  EXPECT_FALSE(a.s->Done()->Done());
}

// ---- Sends -------------------------------------------------------------------------------------

TEST_F(TunnelsTest, SendingAFrameWaitsForTheWrite) {
  EXPECT_TRUE(rt::Is(*RunOn(*pool_, m_->Tunnels().SendTunnelFrameToAgent("agent-1", nullptr)),
                     ErrTunnelFrameRequired));
  auto frame = [] {
    auto f = std::make_unique<v2::TunnelFrame>();
    f->set_kind(v2::TUNNEL_FRAME_KIND_CANCEL);
    return f;
  };
  EXPECT_TRUE(rt::Is(*RunOn(*pool_, m_->Tunnels().SendTunnelFrameToAgent("agent-1", frame())),
                     ErrAgentOffline));
  EXPECT_TRUE(rt::Is(*RunOn(*pool_, m_->Tunnels().SendTunnelFrameToAgent(" ", frame())),
                     ErrAgentIDRequired));
  TestConn& a = Connect("agent-1", "s-1");
  EXPECT_FALSE(*RunOn(*pool_, m_->Tunnels().SendTunnelFrameToAgent("agent-1", frame())));
  auto written = WrittenFrame(a, v2::TUNNEL_FRAME_KIND_CANCEL);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->request_id().rfind("tunnel-frame-", 0), 0u);
  EXPECT_EQ(written->timestamp(), 1'700'000'000);
}

// An agent that reads slowly while outsiders flood its public tunnel: the
// streams beyond the bound are refused at once, the tunnel frames wait in
// their own lane, and an acknowledgement queued meanwhile neither closes the
// session nor waits behind them.
TEST_F(TunnelsTest, OutsidersOnATunnelNeitherFillTheAgentsQueueNorCutIt) {
  TestConn& a = Connect("agent-1", "s-1", /*gated=*/true);
  Desired(a, {{.id = "t"}, {.id = "u"}});
  // Let the writer go on until it has taken the state's relay check; answer it.
  for (;;) {
    auto taken = testing::Next(a.w->taken);
    ASSERT_TRUE(taken);
    ASSERT_TRUE(a.w->gate->TrySend(true) == rt::SendStatus::kOk);
    if ((*taken)->has_tunnel_frame() &&
        (*taken)->tunnel_frame().kind() == v2::TUNNEL_FRAME_KIND_PING) {
      Frame(a, (*taken)->tunnel_frame().stream_id(), v2::TUNNEL_FRAME_KIND_PONG);
      break;
    }
  }
  auto snap = ByID(*m_->Tunnels().TunnelStateSnapshot("agent-1"));
  std::vector<TunnelStreamLeasePtr> leases;
  for (size_t i = 0; i < kMaxTunnelRequestStreamsPerAgent; ++i) {
    leases.push_back(Acquire(snap[i % 2 ? "t" : "u"].slug(), "h-" + std::to_string(i)));
  }
  // Over the bound, on either tunnel of the agent.
  for (const char* id : {"t", "u"}) {
    auto over = m_->Tunnels().AcquireTunnel(snap[id].slug(), std::string("h-over-") + id);
    ASSERT_FALSE(over.ok());
    EXPECT_TRUE(rt::Is(over.error(), ErrTunnelStreamLimit));
  }

  // More frames than the outbound queue holds, from every stream.
  std::vector<std::future<rt::Error>> sends;
  const size_t frames = kOutboundQueueSize + 88;
  for (size_t i = 0; i < frames; ++i) {
    auto f = std::make_unique<v2::TunnelFrame>();
    f->set_stream_id("h-" + std::to_string(i % kMaxTunnelRequestStreamsPerAgent));
    f->set_kind(v2::TUNNEL_FRAME_KIND_HTTP_REQUEST_BODY);
    f->set_body(std::string(1024, 'b'));
    sends.push_back(
        testing::Start(*pool_, m_->Tunnels().SendTunnelFrameToAgent("agent-1", std::move(f))));
  }
  // The writer holds one of them; the lane holds as many as it has room for.
  ASSERT_TRUE(testing::Next(a.w->taken));
  auto ack = std::make_shared<v2::ChatIngressAck>();
  ack->set_run_id("run-1");
  m_->Chat().queueChatIngressAck(a.s, "batch-1", ack);
  EXPECT_FALSE(a.s->Closed());

  // The acknowledgement goes out before more than one tunnel frame past the
  // one in hand (the turn rule lets a tunnel frame in after several others).
  size_t tunnelBefore = 0;
  for (;;) {
    ASSERT_TRUE(a.w->gate->TrySend(true) == rt::SendStatus::kOk);
    auto next = testing::Next(a.w->taken);
    ASSERT_TRUE(next);
    if ((*next)->has_chat_ingress_ack()) {
      EXPECT_EQ((*next)->request_id(), "batch-1");
      break;
    }
    if ((*next)->has_tunnel_frame()) ++tunnelBefore;
    ASSERT_LE(tunnelBefore, 1u);
  }
  // Every frame is written in the end, none lost.
  for (size_t i = 0; i < frames + 1; ++i)
    ASSERT_TRUE(a.w->gate->TrySend(true) == rt::SendStatus::kOk);
  for (auto& f : sends) {
    auto err = testing::Await(f);
    ASSERT_TRUE(err);
    EXPECT_FALSE(*err) << err->Message();
  }
  EXPECT_FALSE(a.s->Closed());

  // A released lease makes room for one more stream.
  leases.front()->Release();
  EXPECT_TRUE(m_->Tunnels().AcquireTunnel(snap["t"].slug(), "h-again").ok());
}

// Requests and long-lived streams have budgets of their own, and one
// source holds at most a quarter of either: a source that filled its share
// of WebSockets still loads pages, other sources still get both, and an
// answer that turns into an event stream moves into the long-lived budget.
TEST_F(TunnelsTest, EachSourceHoldsAShareOfEachKindOfStream) {
  TestConn& a = Connect("agent-1", "s-1");
  Desired(a, {{.id = "t"}});
  Pong(a);
  const std::string slug = m_->Tunnels().TunnelStateSnapshot("agent-1")->tunnels(0).slug();
  constexpr size_t kLongShare = kMaxTunnelLongStreamsPerAgent / kTunnelStreamSourceShare;
  constexpr size_t kRequestShare = kMaxTunnelRequestStreamsPerAgent / kTunnelStreamSourceShare;
  auto acquire = [&](const std::string& id, TunnelStreamKind kind, const std::string& source) {
    return m_->Tunnels().AcquireTunnel(slug, id, kind, source);
  };
  std::vector<TunnelStreamLeasePtr> held;
  for (size_t i = 0; i < kLongShare; ++i) {
    auto l = acquire("w-hog-" + std::to_string(i), TunnelStreamKind::kLongLived, "192.0.2.1");
    ASSERT_TRUE(l.ok()) << i;
    held.push_back(std::move(*l));
  }
  auto over = acquire("w-hog-over", TunnelStreamKind::kLongLived, "192.0.2.1");
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(rt::Is(over.error(), ErrTunnelStreamLimit));
  // Its requests, and another source's WebSocket, still fit.
  auto page = acquire("h-hog-page", TunnelStreamKind::kRequest, "192.0.2.1");
  ASSERT_TRUE(page.ok());
  auto other = acquire("w-other", TunnelStreamKind::kLongLived, "192.0.2.2");
  ASSERT_TRUE(other.ok());

  // The request share of one source, then the agent's long-lived budget.
  std::vector<TunnelStreamLeasePtr> pages;
  for (size_t i = 1; i < kRequestShare; ++i) {
    auto l = acquire("h-hog-" + std::to_string(i), TunnelStreamKind::kRequest, "192.0.2.1");
    ASSERT_TRUE(l.ok()) << i;
    pages.push_back(std::move(*l));
  }
  EXPECT_TRUE(rt::Is(acquire("h-hog-over", TunnelStreamKind::kRequest, "192.0.2.1").error(),
                     ErrTunnelStreamLimit));
  for (size_t i = held.size() + 1; i < kMaxTunnelLongStreamsPerAgent; ++i) {
    auto l = acquire("w-many-" + std::to_string(i), TunnelStreamKind::kLongLived,
                     "198.51.100." + std::to_string(i));
    ASSERT_TRUE(l.ok()) << i;
    held.push_back(std::move(*l));
  }
  EXPECT_TRUE(rt::Is(acquire("w-full", TunnelStreamKind::kLongLived, "203.0.113.9").error(),
                     ErrTunnelStreamLimit));
  auto stillPage = acquire("h-fresh", TunnelStreamKind::kRequest, "203.0.113.9");
  ASSERT_TRUE(stillPage.ok());
  // An event stream answer: no long-lived room, so it stays a request and is refused.
  EXPECT_TRUE(rt::Is((*stillPage)->MoveToLongLived(), ErrTunnelStreamLimit));

  // A released WebSocket makes room; the request moves over and frees its place.
  held.back()->Release();
  EXPECT_FALSE((*stillPage)->MoveToLongLived());
  EXPECT_TRUE(rt::Is(acquire("w-full-2", TunnelStreamKind::kLongLived, "203.0.113.8").error(),
                     ErrTunnelStreamLimit));
  (*stillPage)->Release();
  EXPECT_TRUE(acquire("w-full-3", TunnelStreamKind::kLongLived, "203.0.113.8").ok());
  // A source's share frees with its leases.
  held.front()->Release();
  (*other)->Release();
  EXPECT_TRUE(acquire("w-hog-again", TunnelStreamKind::kLongLived, "192.0.2.1").ok());
}

// ---- Clean-ups
// -----------------------------------------------------------------------------------

TEST_F(TunnelsTest, TheEndOfASessionClosesItsStreamsAndKeepsTheTunnels) {
  TestConn& a = Connect("agent-1", "s-1");
  Desired(a, {{.id = "t"}});
  Pong(a);
  ASSERT_TRUE(Broadcast("agent-1", [](const auto& s) { return s.has_relay(); }));
  const std::string slug = m_->Tunnels().TunnelStateSnapshot("agent-1")->tunnels(0).slug();
  auto l1 = Acquire(slug, "h-1");
  auto l2 = Acquire(slug, "h-2");
  EXPECT_EQ(Active("agent-1", "t"), 2u);

  m_->ClearSession(a.s);
  auto off = Broadcast("agent-1", [](const auto& s) { return !s.agent_online(); });
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->has_relay());
  ASSERT_EQ(off->tunnels_size(), 1);
  EXPECT_EQ(off->tunnels(0).slug(), slug);
  EXPECT_EQ(off->tunnels(0).active_connections(), 0u);
  EXPECT_TRUE(l1->Done()->Done());
  EXPECT_TRUE(l2->Done()->Done());
  l1->Release();
  l2->Release();
  EXPECT_EQ(Active("agent-1", "t"), 0u);

  // Back online: a new stream is counted again.
  TestConn& again = Connect("agent-1", "s-2");
  auto l3 = Acquire(slug, "h-3");
  EXPECT_EQ(Active("agent-1", "t"), 1u);
  (void)again;
}

TEST_F(TunnelsTest, ALateCleanUpLeavesTheStreamsOfTheNewSession) {
  TestConn& a = Connect("agent-1", "s-1");
  Desired(a, {{.id = "t"}});
  Pong(a);
  const std::string slug = m_->Tunnels().TunnelStateSnapshot("agent-1")->tunnels(0).slug();
  auto old = Acquire(slug, "h-old");
  TestConn& b = Connect("agent-1", "s-2");  // replaces s-1: no clean-up, the stream goes on
  EXPECT_FALSE(old->Done()->Done());
  auto fresh = Acquire(slug, "h-new");
  // The clean-up of an earlier session that runs only now.
  RunVoid(*pool_, m_->Tunnels().onAgentSessionClearedTunnels("agent-1"));
  EXPECT_TRUE(old->Done()->Done());
  EXPECT_FALSE(fresh->Done()->Done());
  EXPECT_EQ(Active("agent-1", "t"), 1u);
  (void)b;
}

TEST_F(TunnelsTest, ACheckThatOutlivesItsSessionLeavesNoRelayHealth) {
  TestConn& a = Connect("agent-1", "s-1");
  Desired(a, {{.id = "t"}});
  Pong(a);
  ASSERT_TRUE(Broadcast("agent-1", [](const auto& s) { return s.has_relay(); }));
  m_->ClearSession(a.s);
  ASSERT_TRUE(
      Broadcast("agent-1", [](const auto& s) { return !s.agent_online() && !s.has_relay(); }));
  // A PONG (or a time-out) of the ended session that is taken only now.
  v2::TunnelHealth late;
  late.set_status("ok");
  m_->Tunnels().setRelayHealth("agent-1", late, a.s);
  EXPECT_FALSE(m_->Tunnels().TunnelStateSnapshot("agent-1")->has_relay());
  // The agent's new session takes results of its own checks.
  TestConn& b = Connect("agent-1", "s-2");
  m_->Tunnels().setRelayHealth("agent-1", late, b.s);
  EXPECT_TRUE(m_->Tunnels().TunnelStateSnapshot("agent-1")->has_relay());
}

TEST_F(TunnelsTest, TheSweepDropsExpiredTunnelsAndCancelsTheirStreams) {
  TestConn& a = Connect("agent-1", "s-1");
  Desired(a, {{.id = "soon", .expires = 1'700'000'010}, {.id = "never"}});
  Pong(a);
  auto t = ByID(*m_->Tunnels().TunnelStateSnapshot("agent-1"));
  auto l = Acquire(t["soon"].slug(), "h-1");
  RunVoid(*pool_, m_->Tunnels().sweepExpiredTunnels(clock_.Now() + 9s));
  EXPECT_EQ(IDs("agent-1").size(), 2u);
  RunVoid(*pool_, m_->Tunnels().sweepExpiredTunnels(clock_.Now() + 10s));
  EXPECT_EQ(IDs("agent-1"), std::vector<std::string>{"never"});
  EXPECT_TRUE(l->Done()->Done());
  auto cancel = WrittenFrame(a, v2::TUNNEL_FRAME_KIND_CANCEL);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->tunnel_frame().stream_id(), "h-1");
  ASSERT_TRUE(Broadcast("agent-1", [](const auto& s) { return s.tunnels_size() == 1; }));
}

TEST_F(TunnelsTest, ForgettingTheAgentRemovesEverything) {
  TestConn& a = Connect("agent-1", "s-1");
  Desired(a, {{.id = "t"}});
  Pong(a);
  const std::string slug = m_->Tunnels().TunnelStateSnapshot("agent-1")->tunnels(0).slug();
  auto l = Acquire(slug, "h-1");
  EXPECT_TRUE(m_->ForgetAgent("agent-1"));
  EXPECT_TRUE(l->Done()->Done());
  EXPECT_TRUE(rt::Is(m_->Tunnels().AcquireTunnel(slug, "h-2").error(), ErrTunnelNotFound));
  // (A relay result being stored meanwhile may broadcast a snapshot taken
  // half before the purge; the purge's own comes after it.)
  auto gone = Broadcast("agent-1",
                        [](const auto& s) { return s.tunnels_size() == 0 && !s.agent_online(); });
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_relay());
}

TEST_F(TunnelsTest, ABlankAgentHasAnEmptySnapshot) {
  auto s = m_->Tunnels().TunnelStateSnapshot("   ");
  EXPECT_EQ(s->tunnels_size(), 0);
  EXPECT_EQ(s->revision(), 0u);
  EXPECT_FALSE(s->agent_online());
  EXPECT_FALSE(s->has_relay());
}

TEST(RandomURLToken, Is32URLSafeCharactersFor24Bytes) {
  const std::string a = internal::randomURLToken(24), b = internal::randomURLToken(24);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(internal::randomURLToken(1).size(), 2u);
  EXPECT_EQ(internal::randomURLToken(2).size(), 3u);
}

}  // namespace
}  // namespace bellwick::session
