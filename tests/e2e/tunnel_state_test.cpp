// Tunnel state against the real gateway: desired states of an agent, the
// slugs they get, the snapshots the agent and browsers receive (pushed and
// at hello), relay checks, probe reports, stream counts and the end of the
// agent's session.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "proto/v2/gateway_ws.pb.h"
#include "support/gateway_process.h"
#include "support/gateway_test.h"
#include "support/http_client.h"
#include "support/peers.h"
#include "support/tunnel_agent.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;

// Version 4 UUIDs in lower case: the third group starts with 4 and the fourth with 8, 9, a or b.
const std::regex kUUIDPattern(
    "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// The rfind at position 0 is a starts-with test, and it runs first so that substr never starts
// past the end. regex_match has to cover the whole rest, so trailing characters fail.
bool HasUUIDAfter(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0 && std::regex_match(s.substr(prefix.size()), kUUIDPattern);
}

// The map loses the snapshot's order and folds equal ids into the last one, so tests check counts
// and order on the snapshot itself. Looking up an absent id yields an empty status, which then
// fails the comparison.
std::map<std::string, gw::TunnelStatus> ByID(const gw::TunnelStateSnapshot& s) {
  std::map<std::string, gw::TunnelStatus> out;
  for (const auto& t : s.tunnels()) out[t.id()] = t;
  return out;
}

// Tests sign in under agent ids of their own and PushedState filters by agent, so a state about
// another test's agent can't satisfy a wait.
class TunnelState : public WithSuiteGateway<TunnelState> {
 protected:
  // The result can be null, so callers assert it before use. With answer_pings false the agent
  // leaves relay checks unanswered.
  static std::unique_ptr<TunnelAgent> Agent(const std::string& id, bool answer_pings = true) {
    TunnelAgentOptions o;
    o.agent.id = id;
    o.answer_pings = answer_pings;
    return TunnelAgent::SignIn(port(), std::move(o));
  }

  // The first pushed tunnel state of `agent` that `match` accepts.
  static std::optional<gw::WebServerFrame> PushedState(
      TestBrowser& b, const std::string& agent,
      const std::function<bool(const gw::TunnelStateSnapshot&)>& match) {
    // An empty request id tells a pushed frame from an answer to a request. The cheap field checks
    // come first, so match sees only tunnel states of the wanted agent.
    return b.WaitFor([&](const gw::WebServerFrame& f) {
      return f.has_tunnel_state() && f.request_id().empty() && f.agent_id() == agent &&
             match(f.tunnel_state());
    });
  }
};

TEST_F(TunnelState, ADesiredStateIsReadAsTheAgentAndBrowsersSeeIt) {
  auto other = Agent("state-other");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->Publish({TunnelSpecOf("state-theirs", "http://127.0.0.1:1/")}));
  // Waiting here makes sure "state-theirs" is taken by this agent before state-a publishes the
  // same id.
  ASSERT_TRUE(other->WaitState([](const auto& s) { return s.tunnels_size() == 1; }));

  // The browser signs in before state-a publishes anything, so it is there to receive the pushed
  // state.
  auto browser = TestBrowser::SignIn(port());
  ASSERT_TRUE(browser);
  auto a = Agent("state-a");
  ASSERT_TRUE(a);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // Lengths on both sides of the accepted range of 22 to 64. The dotted one has 26 characters, so
  // the "." is the only reason to refuse it.
  const std::string h22(22, 'q'), h64(64, 'Q'), h21(21, 'r'), h65(65, 'R'),
      dotted = std::string(24, 's') + ".t";
  // Seven specs give two tunnels. Only the first five are read; of these the repeated t-b, the
  // expired t-old and the blank id drop out, leaving t-b and state-theirs.
  ASSERT_TRUE(a->Publish({
      TunnelSpecOf("t-b", "http://127.0.0.1:3000/", h22, 0, " Bee "),
      TunnelSpecOf("t-b", "http://127.0.0.1:3001/"),  // the same id again
      TunnelSpecOf("t-old", "http://127.0.0.1:3002/", "", now - 10),
      TunnelSpecOf("  ", "http://127.0.0.1:3003/"),
      TunnelSpecOf("state-theirs",
                   "http://127.0.0.1:3004/"),  // another agent's id: a tunnel of this one's own
      TunnelSpecOf("t-six", "http://127.0.0.1:3005/"),  // the sixth: never read
      TunnelSpecOf("t-seven", "http://127.0.0.1:3006/"),
  }));
  // The wait accepts any non-empty state, so a wrong number of tunnels shows up as a failed
  // comparison and not as a timeout.
  auto state = a->WaitState([](const auto& s) { return s.tunnels_size() > 0; });
  ASSERT_TRUE(state);
  ASSERT_EQ(state->tunnels_size(), 2);
  auto mine = ByID(*state);
  EXPECT_EQ(mine["state-theirs"].target_url(), "http://127.0.0.1:3004/");
  const gw::TunnelStatus t = mine["t-b"];
  EXPECT_EQ(t.id(), "t-b");
  EXPECT_EQ(t.slug(), h22);
  // The name was sent as " Bee "; surrounding spaces are trimmed.
  EXPECT_EQ(t.name(), "Bee");
  // For a repeated id the first spec wins: port 3000, not 3001.
  EXPECT_EQ(t.target_url(), "http://127.0.0.1:3000/");
  EXPECT_EQ(t.public_path(), "/t/" + h22 + "/");
  // The creation time is the gateway's own, taken some time after now was read, hence the
  // tolerance of 60 seconds.
  EXPECT_NEAR(static_cast<double>(t.created_at()), static_cast<double>(now), 60);
  EXPECT_TRUE(state->agent_online());
  std::vector<std::string> ids = a->StateRequestIDs();
  ASSERT_FALSE(ids.empty());
  EXPECT_TRUE(HasUUIDAfter(ids.front(), "tunnel-state-")) << ids.front();
  // The other agent's tunnel is still its own.
  ASSERT_TRUE(other->WaitState([](const auto& s) {
    return s.tunnels_size() == 1 && s.tunnels(0).target_url() == "http://127.0.0.1:1/";
  }));
  // Browsers get the same state as a pushed frame.
  auto pushed =
      PushedState(*browser, "state-a", [](const auto& s) { return s.tunnels_size() == 2; });
  ASSERT_TRUE(pushed);
  EXPECT_EQ(ByID(pushed->tunnel_state())["t-b"].slug(), h22);

  // Hints: 22 and 64 token characters are taken, 21, 65 and one with "." are
  // not, nor one that is in use.
  ASSERT_TRUE(a->Publish(
      {TunnelSpecOf("t-b", "http://127.0.0.1:3000/"), TunnelSpecOf("h64", "http://x/", h64),
       TunnelSpecOf("h21", "http://x/", h21), TunnelSpecOf("h65", "http://x/", h65),
       TunnelSpecOf("hdot", "http://x/", dotted)}));
  // Five tunnels is exactly as many as are read from one state, so all of these must appear.
  auto hinted = a->WaitState([](const auto& s) { return s.tunnels_size() == 5; });
  ASSERT_TRUE(hinted);
  auto by = ByID(*hinted);
  // This time t-b came without a hint and still has its slug: the slug stays with the tunnel's id
  // across states.
  EXPECT_EQ(by["t-b"].slug(), h22);
  EXPECT_EQ(by["h64"].slug(), h64);
  // A refused hint doesn't drop the tunnel; it gets a generated slug of 32 URL-safe characters
  // instead.
  const std::regex random("[A-Za-z0-9_-]{32}");
  for (std::string id : {"h21", "h65", "hdot"})
    EXPECT_TRUE(std::regex_match(by[id].slug(), random)) << id;
  // h64 is a valid hint but belongs to a tunnel of state-a, so slugs must be unique across agents
  // even though tunnel ids need not be.
  ASSERT_TRUE(other->Publish({TunnelSpecOf("state-theirs", "http://127.0.0.1:1/"),
                              TunnelSpecOf("dup", "http://x/", h64)}));
  auto taken = other->WaitState([](const auto& s) { return s.tunnels_size() == 2; });
  ASSERT_TRUE(taken);
  EXPECT_TRUE(std::regex_match(ByID(*taken)["dup"].slug(), random));
}

TEST_F(TunnelState, ResendingKeepsSlugsAndOrderAndChecksTheRelayAgain) {
  auto a = Agent("state-resend");
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Publish({TunnelSpecOf("zz", "http://x/")}));
  auto one = a->WaitState([](const auto& s) { return s.tunnels_size() == 1; });
  ASSERT_TRUE(one);
  // A later creation second for the next one, so that the order shows.
  ASSERT_TRUE(Eventually(
      [&] { return static_cast<int64_t>(std::time(nullptr)) > one->tunnels(0).created_at(); }));
  // Both the order sent and the order of ids put aa first, so zz at index 0 can only come from the
  // creation time.
  ASSERT_TRUE(a->Publish({TunnelSpecOf("aa", "http://x/"), TunnelSpecOf("zz", "http://x/")}));
  // Two checks so far, one per state; the second's result is in a later snapshot.
  ASSERT_TRUE(Eventually([&] { return a->Pings().size() >= 2; }));
  auto first = a->WaitState([](const auto& s) { return s.tunnels_size() == 2 && s.has_relay(); });
  ASSERT_TRUE(first);
  // Sorted by creation time (zz came first), not by id.
  EXPECT_EQ(first->tunnels(0).id(), "zz");
  EXPECT_EQ(first->tunnels(1).id(), "aa");
  EXPECT_EQ(first->relay().status(), "ok");
  EXPECT_LT(first->relay().rtt_ms(), 10'000u);
  // Taken before the state is sent again, as the baseline for seeing that another check was made.
  const size_t pings = a->Pings().size();
  EXPECT_GE(pings, 2u);
  for (const std::string& p : a->Pings()) EXPECT_TRUE(HasUUIDAfter(p, "ping-")) << p;

  ASSERT_TRUE(a->Publish({TunnelSpecOf("aa", "http://x/"), TunnelSpecOf("zz", "http://x/")}));
  // has_relay alone would also accept first itself. Asking for more than revision + 1 skips the
  // snapshot directly after it as well.
  auto again = a->WaitState(
      [&](const auto& s) { return s.revision() > first->revision() + 1 && s.has_relay(); });
  ASSERT_TRUE(again);
  EXPECT_TRUE(Eventually([&] { return a->Pings().size() > pings; }));
  EXPECT_EQ(ByID(*again)["aa"].slug(), ByID(*first)["aa"].slug());
  // The creation time must survive a resend, because the order of the tunnels depends on it.
  EXPECT_EQ(ByID(*again)["aa"].created_at(), ByID(*first)["aa"].created_at());
  EXPECT_EQ(again->tunnels(0).id(), "zz");
}

TEST_F(TunnelState, AnUnansweredRelayCheckFailsAndAnotherAgentsPongChangesNothing) {
  auto a = Agent("state-silent", /*answer_pings=*/false);
  auto b = Agent("state-meddler");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Publish({TunnelSpecOf("silent-t", "http://x/")}));
  // The check's id is needed for the forged pong below, so the ping has to have arrived first.
  ASSERT_TRUE(Eventually([&] { return !a->Pings().empty(); }));
  // The pong carries the right id but comes over another agent's session. If ids alone were
  // matched, the check would end as "ok".
  ASSERT_TRUE(b->Send(FrameOf(a->Pings().front(), gw::TUNNEL_FRAME_KIND_PONG)));
  // A snapshot has no relay health until a check has ended, so the first one that has it shows the
  // outcome. The 15 seconds leave room for the gateway's own timeout.
  auto failed = a->WaitState([](const auto& s) { return s.has_relay(); }, 15s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->relay().status(), "failed");
  EXPECT_EQ(failed->relay().error(), "relay probe timed out");
  EXPECT_EQ(failed->relay().rtt_ms(), 0u);
}

TEST_F(TunnelState, AProbeReportCopiesTheLocalHealth) {
  auto a = Agent("state-probe");
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Publish({TunnelSpecOf("probe-t", "http://x/")}));
  // The tunnel has to be known before a report about it is sent.
  ASSERT_TRUE(a->WaitState([](const auto& s) { return s.tunnels_size() == 1; }));
  gw::TunnelProbeReport report;
  gw::TunnelProbeResult* r = report.add_results();
  // The padded id must still find the tunnel "probe-t", so ids in reports are trimmed too.
  r->set_tunnel_id(" probe-t ");
  r->mutable_local()->set_status("reachable");
  r->mutable_local()->set_http_status(200);
  // A value far from the present shows that the agent's time is copied and not replaced by the
  // gateway's clock.
  r->mutable_local()->set_checked_at(42);
  r->mutable_local()->set_rtt_ms(9);
  ASSERT_TRUE(a->SendProbeReport(report));
  auto s =
      a->WaitState([](const auto& s) { return s.tunnels_size() == 1 && s.tunnels(0).has_local(); });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->tunnels(0).local().status(), "reachable");
  EXPECT_EQ(s->tunnels(0).local().http_status(), 200u);
  EXPECT_EQ(s->tunnels(0).local().checked_at(), 42);
  EXPECT_EQ(s->tunnels(0).local().rtt_ms(), 9u);
}

TEST_F(TunnelState, TwelveStatesSentInABurstEndInTheLast) {
  auto a = Agent("state-burst");
  ASSERT_TRUE(a);
  for (int i = 1; i <= 12; ++i) {
    std::vector<gw::TunnelSpec> tunnels;
    // The set sizes run from 1 to 5, within the number read from one state. The twelfth has 12 % 5
    // + 1 = 3 tunnels, b12-0 to b12-2.
    for (int k = 0; k < (i % 5) + 1; ++k)
      tunnels.push_back(
          TunnelSpecOf("b" + std::to_string(i) + "-" + std::to_string(k), "http://x/"));
    ASSERT_TRUE(a->Publish(tunnels));
  }
  // Twelve applications, each with its own relay check: the last state
  // built holds the twelfth set (three tunnels "b12-*").
  ASSERT_TRUE(Eventually([&] { return a->Pings().size() >= 12; }));
  auto browser = TestBrowser::SignIn(port());
  ASSERT_TRUE(browser);
  // This browser signed in after the burst, so the first state it gets is accepted as it is: it
  // must already be the final one.
  auto replay = PushedState(*browser, "state-burst", [](const auto&) { return true; });
  ASSERT_TRUE(replay);
  // The count doesn't settle it, since the second and seventh sets also have three tunnels; the id
  // prefix checked below does.
  ASSERT_EQ(replay->tunnel_state().tunnels_size(), 3);
  for (const auto& t : replay->tunnel_state().tunnels())
    EXPECT_EQ(t.id().rfind("b12-", 0), 0u) << t.id();
}

TEST_F(TunnelState, AtHelloABrowserGetsTheStateOfEveryKnownAgent) {
  auto on = Agent("state-hello-on");
  auto off = Agent("state-hello-off");
  ASSERT_TRUE(on && off);
  ASSERT_TRUE(on->Publish({TunnelSpecOf("on-1", "http://x/")}));
  ASSERT_TRUE(off->Publish({TunnelSpecOf("off-1", "http://x/")}));
  ASSERT_TRUE(on->WaitState([](const auto& s) { return s.tunnels_size() == 1; }));
  ASSERT_TRUE(off->WaitState([](const auto& s) { return s.tunnels_size() == 1; }));
  off.reset();  // its session ends; its tunnel stays
  auto watcher = TestBrowser::SignIn(port());
  ASSERT_TRUE(watcher);
  // The watcher is only there to see that the clean-up after the session has finished. Without
  // this wait, b could sign in early and be given a state that still shows the agent online.
  ASSERT_TRUE(PushedState(*watcher, "state-hello-off",
                          [](const auto& s) { return !s.agent_online() && !s.has_relay(); }));

  auto b = TestBrowser::SignIn(port());
  ASSERT_TRUE(b);
  // Any state is accepted, so the checks below apply to the first one received and not to a later,
  // corrected one.
  auto onState = PushedState(*b, "state-hello-on", [](const auto&) { return true; });
  auto offState = PushedState(*b, "state-hello-off", [](const auto&) { return true; });
  ASSERT_TRUE(onState && offState);
  EXPECT_TRUE(onState->tunnel_state().agent_online());
  EXPECT_EQ(onState->tunnel_state().tunnels(0).id(), "on-1");
  EXPECT_FALSE(offState->tunnel_state().agent_online());
  EXPECT_FALSE(offState->tunnel_state().has_relay());
  // The size is asserted first because tunnels(0) needs an element to exist.
  ASSERT_EQ(offState->tunnel_state().tunnels_size(), 1);
  EXPECT_EQ(offState->tunnel_state().tunnels(0).id(), "off-1");
}

TEST_F(TunnelState, StreamsAreCountedAndTheEndOfTheSessionKeepsTheTunnels) {
  auto a = Agent("state-streams");
  ASSERT_TRUE(a);
  // A chosen slug of 29 characters, within the accepted length, lets the test write request paths
  // without reading the slug back.
  const std::string slug = "state-streams-slug-0123456789";
  ASSERT_TRUE(a->Publish({TunnelSpecOf("streams-t", "http://127.0.0.1:3000/", slug)}));
  // Waiting for the relay health too means the check has ended before streams are counted.
  ASSERT_TRUE(a->WaitState([](const auto& s) { return s.tunnels_size() == 1 && s.has_relay(); }));
  auto browser = TestBrowser::SignIn(port());
  ASSERT_TRUE(browser);

  // A request the agent holds open.
  auto conn = gateway_->Dial();
  ASSERT_TRUE(conn.ok());
  // The request is written on a raw connection so that the test can go on while the response is
  // outstanding. Write returns an error value, so false means success.
  ASSERT_FALSE((*conn)->Write(SerializeRequest({.target = "/t/" + slug + "/held"}, port())));
  // Once this frame is here the request has reached the agent and its stream is open; its stream
  // id is needed for the answer.
  auto start = a->WaitFrame(KindIs(gw::TUNNEL_FRAME_KIND_HTTP_REQUEST_START));
  ASSERT_TRUE(start);
  // active_connections shows in the next snapshot (a probe report builds one).
  gw::TunnelProbeReport report;
  report.add_results()->set_tunnel_id("streams-t");
  report.mutable_results(0)->mutable_local()->set_status("ok");
  ASSERT_TRUE(a->SendProbeReport(report));
  ASSERT_TRUE(PushedState(*browser, "state-streams", [](const auto& s) {
    return s.tunnels_size() == 1 && s.tunnels(0).active_connections() == 1;
  }));
  ASSERT_TRUE(a->Send(ResponseStart(start->stream_id(), 204)));
  // The end frame finishes the response and with it the stream, so the count can go back to 0.
  ASSERT_TRUE(a->Send(ResponseEnd(start->stream_id())));
  auto resp = (*conn)->ReadResponse();
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 204);
  // The same report again, only to have a new snapshot built after the stream has ended.
  ASSERT_TRUE(a->SendProbeReport(report));
  ASSERT_TRUE(PushedState(*browser, "state-streams", [](const auto& s) {
    return s.tunnels_size() == 1 && s.tunnels(0).active_connections() == 0;
  }));

  // The agent leaves: the same tunnel, offline, without relay health.
  a->Disconnect();
  // (A snapshot built between the session's end and its clean-up may still
  // show the relay health; the clean-up's own comes after it.)
  auto off = PushedState(*browser, "state-streams",
                         [](const auto& s) { return !s.agent_online() && !s.has_relay(); });
  ASSERT_TRUE(off);
  ASSERT_EQ(off->tunnel_state().tunnels_size(), 1);
  EXPECT_EQ(off->tunnel_state().tunnels(0).slug(), slug);
  auto offline = gateway_->Fetch({.target = "/t/" + slug + "/"});
  ASSERT_TRUE(offline.ok());
  // A known tunnel whose agent is away answers 503, unlike the 404 for an expired one in the next
  // test.
  EXPECT_EQ(offline->status, 503);
  EXPECT_EQ(offline->body, "agent offline");
  EXPECT_EQ(offline->Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(TunnelState, AnExpiredTunnelIsNotFoundBeforeTheSweep) {
  auto a = Agent("state-expiry");
  ASSERT_TRUE(a);
  const std::string slug = "state-expiry-slug-0123456789";
  // Two seconds ahead: still valid when the gateway reads it, so it isn't dropped like t-old, yet
  // soon over.
  const int64_t expires = static_cast<int64_t>(std::time(nullptr)) + 2;
  ASSERT_TRUE(a->Publish({TunnelSpecOf("expiry-t", "http://127.0.0.1:3000/", slug, expires)}));
  auto s = a->WaitState([](const auto& s) { return s.tunnels_size() == 1; });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->tunnels(0).expires_at(), expires);
  // Once the second has passed every request is refused, whether or not the
  // sweep has removed the record yet.
  ASSERT_TRUE(Eventually([&] { return static_cast<int64_t>(std::time(nullptr)) > expires; }));
  auto r = gateway_->Fetch({.target = "/t/" + slug + "/"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The agent is still signed in here, so the refusal comes from the expiry and not from an absent
  // agent, which would give 503.
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "tunnel not found");
}

}  // namespace
}  // namespace bellwick::e2e
