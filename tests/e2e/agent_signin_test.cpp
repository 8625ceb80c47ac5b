// Agents signing in on the real gateway program: the hello with the gateway
// token and with a per-agent token, refusals with close 4401, heartbeats and
// staleness, replacement, connection slots, the origin rule, inbound
// overflow, and the agent administration API over HTTP.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "support/gateway_process.h"
#include "support/log_line.h"
#include "support/peers.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;

// Each test here launches its own gateway process, plays agents against it over WebSocket, and
// reads the results back over HTTP. The fixture owns the process, so a test calls Start before any
// other helper. Dial opens a connection, while SignIn and ExpectRefused take a hello to its
// expected answer. Counter and Online then read /api/status to show what the gateway recorded.
// Changes that follow a disconnect are polled with Eventually, because the gateway may notice the
// closed socket a little later.
const std::string kAgentA = "agent-0b1f6a9e-2c3d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string kAgentB = "agent-1c2d3e4f-5a6b-4c7d-9e8f-0a1b2c3d4e5f";

class AgentSignIn : public ::testing::Test {
 protected:
  // Returns void because ASSERT_TRUE leaves the enclosing function with a plain return. The
  // arguments are gateway command-line flags, and without them the defaults apply.
  void Start(std::vector<std::string> args = {}) {
    GatewayOptions opt;
    opt.args = std::move(args);
    auto g = GatewayProcess::Start(std::move(opt));
    ASSERT_TRUE(g.ok()) << g.error().Message();
    gw_ = std::move(*g);
  }

  // Opens the agent endpoint. These agents answer WebSocket pings while
  // they read, never ping envelopes.
  std::unique_ptr<TestAgent> Dial(PeerOptions peer = {}, int* status = nullptr) {
    auto a =
        TestAgent::Connect(gw_->port(), {.answer_pings = false, .peer = std::move(peer)}, status);
    // A refused upgrade ends up here as nullptr. A caller that wants the reason passes `status`
    // and reads the HTTP code from it, such as 403 for a foreign origin.
    if (!a) return nullptr;
    return std::move(*a);
  }

  // Signs in and checks the answer is a success.
  std::unique_ptr<TestAgent> SignIn(const std::string& id, const std::string& token,
                                    gw::ServerHello* out = nullptr) {
    auto a = Dial();
    EXPECT_TRUE(a);
    if (!a) return nullptr;
    // Two separate outcomes are checked: `h.ok()` says that an answer arrived at all, `h->ok()`
    // that the gateway accepted the hello. EXPECT with explicit returns is used because ASSERT
    // cannot be used in a function that returns a value.
    rt::Result<gw::ServerHello> h = a->Hello(AgentHello(id, token));
    EXPECT_TRUE(h.ok()) << h.error().Message();
    if (!h) return nullptr;
    EXPECT_TRUE(h->ok()) << h->message();
    if (out) *out = *h;
    return a;
  }

  // Expects a refused hello with `text` and then the close frame 4401.
  void ExpectRefused(TestAgent& a, const gw::ClientHello& hello, const std::string& text) {
    rt::Result<gw::ServerHello> h = a.Hello(hello);
    ASSERT_TRUE(h.ok()) << h.error().Message();
    EXPECT_FALSE(h->ok());
    EXPECT_EQ(h->message(), text);
    EXPECT_EQ(h->session_id(), "");
    // The answer has to be read before waiting for the end, since the specific text travels only
    // in the hello answer. The close reason stays "unauthorized" whatever that text was.
    std::optional<PeerEnd> end = a.WaitEnd();
    ASSERT_TRUE(end) << "the connection did not end";
    ASSERT_TRUE(end->code.has_value()) << "no close frame after \"" << text << "\"";
    EXPECT_EQ(*end->code, 4401);
    EXPECT_EQ(end->reason, "unauthorized");
  }

  HttpResponse Api(std::string method, std::string target, std::string body = "") {
    HttpRequest req{.method = std::move(method),
                    .target = std::move(target),
                    .headers = {gw_->Bearer()},
                    .body = std::move(body)};
    rt::Result<HttpResponse> r = gw_->Fetch(req);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    // A failed fetch gives an empty response, so callers go on to fail their own status checks
    // instead of dereferencing an error.
    return r ? *r : HttpResponse{};
  }
  nlohmann::json ApiJSON(std::string method, std::string target, int want, std::string body = "") {
    // `method` and `target` are copied, not moved, because the failure message below still prints
    // them. Only the body is moved.
    HttpResponse r = Api(method, target, std::move(body));
    EXPECT_EQ(r.status, want) << method << " " << target << ": " << r.body;
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
    // With exceptions switched off, a malformed body yields a discarded JSON value instead of
    // throwing out of the test.
    return nlohmann::json::parse(r.body, nullptr, false);
  }
  int64_t Counter(const std::string& name) {
    nlohmann::json st = ApiJSON("GET", "/api/status", 200);
    // A counter name missing from protocol_usage reads as -1, so a check for 0 cannot pass merely
    // because the counter is absent.
    return st["protocol_usage"].value(name, int64_t{-1});
  }
  bool Online(const std::string& id) {
    nlohmann::json st = ApiJSON("GET", "/api/status", 200);
    for (const auto& a : st["agents"])
      if (a["agent_id"] == id) return a["online"].get<bool>();
    // An agent that is not listed counts as offline, so a false result does not tell a forgotten
    // agent from a disconnected one.
    return false;
  }
  std::unique_ptr<GatewayProcess> gw_;
};

TEST_F(AgentSignIn, GatewayTokenAndPerAgentToken) {
  Start();
  gw::ServerHello h;
  auto a = SignIn(kAgentA, kTestGatewayToken, &h);
  ASSERT_TRUE(a);
  // regex_match must cover the whole string, so this demands a lower-case UUID with version digit
  // 4 and a variant digit of 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      h.session_id(),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(h.heartbeat_period_seconds(), 15u);
  // 67108864 bytes is 64 MiB, the limit announced when no flag changes it.
  EXPECT_EQ(h.max_message_bytes(), 67108864u);
  ASSERT_EQ(h.capabilities_size(), 1);
  EXPECT_EQ(h.capabilities(0), "CHAT_INGRESS_V1");
  EXPECT_TRUE(Online(kAgentA));
  EXPECT_EQ(Counter("v2_agent_active"), 1);
  EXPECT_EQ(Counter("v2_agent_connects_total"), 1);

  // Issuing a token disconnects the agent, which must sign in again with it.
  nlohmann::json t =
      ApiJSON("POST", "/api/agents/" + kAgentA + "/token", 200, R"({"name":"Desk"})");
  EXPECT_EQ(t["agent_id"], kAgentA);
  EXPECT_EQ(t["disconnected"], true);
  const std::string token = t["token"];
  auto end = a->WaitEnd();
  ASSERT_TRUE(end) << "the connection did not end";
  // The missing close code shows that the connection was dropped without a close frame, unlike a
  // refused hello, which gets 4401.
  EXPECT_FALSE(end->code.has_value());

  gw::ServerHello h2;
  auto again = SignIn(kAgentA, token, &h2);
  ASSERT_TRUE(again);
  EXPECT_NE(h2.session_id(), h.session_id());

  auto wrong = Dial();
  ASSERT_TRUE(wrong);
  // The token is valid but was issued for the other agent, so this shows that a per-agent token is
  // bound to its id.
  ExpectRefused(*wrong, AgentHello(kAgentB, token), "unauthorized");
  // Only the second session of kAgentA may remain: the first was cut when the token was issued,
  // and the refused one must not count.
  EXPECT_TRUE(Eventually([&] { return Counter("v2_agent_active") == 1; }));
}

TEST_F(AgentSignIn, RefusalsAndRegistryFailure) {
  Start();
  struct Case {
    const char* name;
    gw::ClientHello hello;
    std::string text;
  };
  // Each hello departs from an acceptable one in a single respect, so the expected text can be
  // tied to that one check.
  std::vector<Case> cases;
  cases.push_back({"wrong token", AgentHello(kAgentA, "not-the-token"), "unauthorized"});
  gw::ClientHello v1 = AgentHello(kAgentA, kTestGatewayToken);
  v1.set_protocol_version(1);
  cases.push_back({"protocol 1", v1, "unsupported protocol version"});
  gw::ClientHello browser = AgentHello(kAgentA, kTestGatewayToken);
  browser.set_role(gw::CLIENT_ROLE_BROWSER);
  cases.push_back({"browser role", browser, "unexpected client role"});
  // The id is one space, not an empty string, so whitespace alone has to be treated as no id.
  cases.push_back({"blank id", AgentHello(" ", kTestGatewayToken), "agent_id is required"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Dial();
    ASSERT_TRUE(a);
    ExpectRefused(*a, c.hello, c.text);
  }
  // The counter covers accepted sign-ins only; the four refused hellos above leave it at 0.
  EXPECT_EQ(Counter("v2_agent_connects_total"), 0);

  // With the registry's table gone the agent is told the storage is
  // unavailable, and no close frame follows.
  rt::Result<std::shared_ptr<db::DB>> side = db::Open(gw_->db_path());
  // The test opens the gateway's database file itself, while the gateway keeps running on it.
  ASSERT_TRUE(side.ok()) << side.error().Message();
  rt::Result<int64_t> dropped = (*side)->Exec("DROP TABLE agents", {});
  ASSERT_TRUE(dropped.ok()) << dropped.error().Message();
  (*side)->Close();
  auto a = Dial();
  ASSERT_TRUE(a);
  // The token is right and the id is new, so the hello gets past the credential check and the
  // failure comes from the registry.
  rt::Result<gw::ServerHello> h = a->Hello(AgentHello("agent-never-seen", kTestGatewayToken));
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_FALSE(h->ok());
  EXPECT_EQ(h->message(), "gateway storage unavailable");
  auto end = a->WaitEnd();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->code.has_value()) << "a close frame followed a registry failure";
}

TEST_F(AgentSignIn, HeartbeatsStalenessAndReplacement) {
  Start({"-heartbeat-period=150ms"});
  // A reading agent answers the WebSocket pings: the first ping envelope
  // comes at once, later ones every period, and it stays.
  auto alive = SignIn(kAgentA, kTestGatewayToken);
  ASSERT_TRUE(alive);
  // Reading has to begin here, because pongs are only sent while the agent reads; without it this
  // agent would go stale like the silent one below.
  alive->Start();
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(alive->WaitPings(8, 40s)) << alive->Pings().size() << " pings";
  for (const std::string& id : alive->Pings()) EXPECT_EQ(id.rfind("ping-", 0), 0u) << id;
  // Eight pings span seven periods when the first comes at once: 7 * 150 ms = 1050 ms. The 50 ms
  // taken off allows for `first` being sampled after reading has started, so the bound is 1000 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - first, 7 * 150ms - 50ms);
  EXPECT_TRUE(Online(kAgentA));

  // An agent that reads nothing sends no pongs and is cleared.
  auto silent = SignIn(kAgentB, kTestGatewayToken);
  ASSERT_TRUE(silent);
  EXPECT_TRUE(Eventually([&] { return !Online(kAgentB); }));
  auto end = silent->WaitEnd();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->code.has_value());
  // Staleness is judged per agent: clearing the silent one must leave the reading one connected.
  EXPECT_TRUE(Online(kAgentA));

  // A second session of the same agent replaces the first and closes it,
  // with the close code that says why.
  gw::ServerHello second;
  auto replacement = SignIn(kAgentA, kTestGatewayToken, &second);
  ASSERT_TRUE(replacement);
  // The replacement must read as well, or the short heartbeat would clear it while the checks
  // below still count on it.
  replacement->Start();
  auto replaced = alive->WaitEnd();
  ASSERT_TRUE(replaced);
  ASSERT_TRUE(replaced->code.has_value());
  EXPECT_EQ(*replaced->code, 4409);
  nlohmann::json st = ApiJSON("GET", "/api/status", 200);
  for (const auto& a : st["agents"]) {
    if (a["agent_id"] == kAgentA) {
      // The status must already name the new session, so the end of the old one has not
      // overwritten its successor's entry.
      EXPECT_EQ(a["session_id"], second.session_id());
    }
  }
  EXPECT_TRUE(Eventually([&] { return Counter("v2_agent_active") == 1; }));
  replacement.reset();
  EXPECT_TRUE(Eventually([&] { return Counter("v2_agent_active") == 0; }));
}

TEST_F(AgentSignIn, SlotsOriginAndSubprotocol) {
  Start({"-max-agent-connections=1"});
  auto first = SignIn(kAgentA, kTestGatewayToken);
  ASSERT_TRUE(first);
  // The handshake is sent as a plain HTTP request so that the body of the refusal can be read
  // along with its status.
  HttpRequest upgrade{.target = "/ws/v2/agent",
                      .headers = {{"Connection", "Upgrade"},
                                  {"Upgrade", "websocket"},
                                  {"Sec-WebSocket-Version", "13"},
                                  {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}};
  rt::Result<HttpResponse> full = gw_->Fetch(upgrade);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->status, 503);
  EXPECT_EQ(full->body, "too many agent connections\n");
  first.reset();
  // The only slot must be free before the next dial, or the origin check could be masked by
  // another 503.
  ASSERT_TRUE(Eventually([&] { return Counter("v2_agent_active") == 0; }));

  int status = 0;
  // The refusal comes during the HTTP handshake, before any hello. The dial after it succeeds with
  // a single slot, so a refused origin does not keep one.
  auto evil = Dial({.headers = {{"Origin", "https://evil.example.com"}}}, &status);
  EXPECT_FALSE(evil);
  EXPECT_EQ(status, 403);
  auto offered =
      Dial({.headers = {{"Origin", "http://localhost:3000"}}, .subprotocols = {"bellwick.v2.pb"}},
           &status);
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->peer().Subprotocol(), "bellwick.v2.pb");
  rt::Result<gw::ServerHello> h = offered->Hello(AgentHello(kAgentA, kTestGatewayToken));
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(h->ok());
}

TEST_F(AgentSignIn, FrameAboveTheInboundBudgetCutsTheConnection) {
  // A read limit above the fixed 64 MiB budget lets one frame exceed it.
  Start({"-max-message-bytes=69206016"});
  auto a = SignIn(kAgentA, kTestGatewayToken);
  ASSERT_TRUE(a);
  gw::AgentEnvelope big;
  big.set_request_id("big");
  // The string alone is 64 MiB plus 16 bytes, so the frame is over the budget whatever the
  // encoding adds, yet well under the 66 MiB read limit.
  big.mutable_upload_readable_files_resp()->add_skipped(std::string((64 << 20) + 16, 'x'));
  a->SendEnvelope(big);  // the gateway may cut while this is still being written
  auto end = a->WaitEnd(30s);
  ASSERT_TRUE(end) << "the connection did not end";
  EXPECT_FALSE(end->code.has_value());
  std::optional<std::string> line = gw_->process().WaitForStderr("agent_inbound_overflow", 10s);
  ASSERT_TRUE(line) << gw_->process().Stderr();
  std::optional<LogLine> l = ParseLogLine(*line);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->level, "WARN");
  EXPECT_EQ(l->Attr("agent_id"), kAgentA);
  EXPECT_EQ(l->Attr("lane"), "agent_inbound");
  EXPECT_EQ(l->Attr("reason"), "byte_limit");
  // A missing size attribute falls back to "0" and fails the comparison.
  EXPECT_GT(std::stoll(l->Attr("size").value_or("0")), int64_t{64} << 20);
  EXPECT_EQ(Counter("v2_agent_inbound_overflows_total"), 1);
  EXPECT_TRUE(Eventually([&] { return Counter("v2_agent_active") == 0; }));
  EXPECT_FALSE(Online(kAgentA));
}

TEST_F(AgentSignIn, AdministrationAPI) {
  Start();
  // 51 registered agents, one of them online.
  std::vector<std::string> ids;
  // 51 is one more than the default page size of 50, so the second page holds exactly one agent.
  for (int i = 0; i < 51; ++i) {
    char id[64];
    // Fixed-width hex keeps text order equal to creation order: i = 50 gives
    // agent-10000032-0000-4000-8000-000000000032. The checks below rely on this when they expect
    // ids[0] and ids[1] at the front of the list.
    std::snprintf(id, sizeof id, "agent-%08x-0000-4000-8000-%012x", 0x10000000 + i, i);
    ids.push_back(id);
    nlohmann::json t = ApiJSON("POST", "/api/agents/" + ids.back() + "/token", 200);
    EXPECT_EQ(t["disconnected"], false);
  }
  // This agent already has its own token, and the gateway token still signs it in.
  auto live = SignIn(ids[0], kTestGatewayToken);
  ASSERT_TRUE(live);
  live->Start();

  nlohmann::json p1 = ApiJSON("GET", "/api/agents", 200);
  EXPECT_EQ(p1["page"], 1);
  EXPECT_EQ(p1["page_size"], 50);
  EXPECT_EQ(p1["total"], 51);
  EXPECT_EQ(p1["has_more"], true);
  ASSERT_EQ(p1["agents"].size(), 50u);
  const auto& e0 = p1["agents"][0];
  EXPECT_EQ(e0["agent_id"], ids[0]);
  EXPECT_EQ(e0["online"], true);
  EXPECT_EQ(e0["has_token"], true);
  EXPECT_EQ(e0["agent_version"], "9.9.9");
  EXPECT_TRUE(e0.contains("connected_since"));
  EXPECT_TRUE(std::regex_match(e0["registered_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  // For an offline agent the key is left out altogether, not sent as null or zero.
  EXPECT_FALSE(p1["agents"][1].contains("connected_since"));
  nlohmann::json p2 = ApiJSON("GET", "/api/agents?page=2", 200);
  EXPECT_EQ(p2["has_more"], false);
  EXPECT_EQ(p2["agents"].size(), 1u);
  // Out-of-range paging is clamped, not refused: page -3 becomes 1 and size 1000 becomes 200.
  nlohmann::json big = ApiJSON("GET", "/api/agents?page=-3&page_size=1000", 200);
  EXPECT_EQ(big["page"], 1);
  EXPECT_EQ(big["page_size"], 200);
  // The query decodes to " Online ", so the filter has to ignore both surrounding spaces and
  // letter case.
  nlohmann::json online = ApiJSON("GET", "/api/agents?status=%20Online%20", 200);
  EXPECT_EQ(online["total"], 1);
  nlohmann::json offline = ApiJSON("GET", "/api/agents?status=offline", 200);
  EXPECT_EQ(offline["total"], 50);
  EXPECT_EQ(ApiJSON("GET", "/api/agents?status=connected", 400)["error"], "invalid status filter");
  EXPECT_EQ(Api("GET", "/api/agents").body.back(), '\n');
  HttpRequest noToken{.target = "/api/agents"};
  EXPECT_EQ(gw_->Fetch(noToken)->status, 401);

  // Issuing checks the id and the body.
  EXPECT_EQ(
      ApiJSON("POST", "/api/agents/agent-0B1F6A9E-2C3D-4E5F-8A9B-0C1D2E3F4A5B/token", 400)["error"],
      "agent id must be a canonical agent UUID v4");
  EXPECT_EQ(ApiJSON("POST", "/api/agents/" + ids[1] + "/token", 400,
                    R"({"name":"x","extra":1})")["error"],
            "invalid request body");
  // 65 characters is the shortest name over the limit.
  EXPECT_EQ(ApiJSON("POST", "/api/agents/" + ids[1] + "/token", 400,
                    "{\"name\":\"" + std::string(65, 'n') + "\"}")["error"],
            "agent name must not exceed 64 characters");

  // Rename.
  nlohmann::json r = ApiJSON("PATCH", "/api/agents/" + ids[1], 200, R"({"name":"  Build box "})");
  // Comparing the whole object also rejects extra fields in the answer, and shows that the name
  // comes back trimmed.
  EXPECT_EQ(r, (nlohmann::json{{"agent_id", ids[1]}, {"name", "Build box"}}));
  EXPECT_EQ(ApiJSON("PATCH", "/api/agents/agent-unknown", 404, R"({"name":"x"})")["error"],
            "agent not found");
  // A page of two is enough to reach ids[1] at index 1, and proves that the new name was stored,
  // not just echoed.
  EXPECT_EQ(ApiJSON("GET", "/api/agents?page_size=2", 200)["agents"][1]["name"], "Build box");

  // Delete forgets a connected agent and cuts its connection.
  nlohmann::json d = ApiJSON("DELETE", "/api/agents/" + ids[0], 200);
  EXPECT_EQ(d, (nlohmann::json{{"agent_id", ids[0]}, {"deleted", true}, {"disconnected", true}}));
  auto end = live->WaitEnd();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->code.has_value());
  // Deleting again gives 404, which shows that the first call removed the registration and did not
  // merely disconnect the agent.
  EXPECT_EQ(ApiJSON("DELETE", "/api/agents/" + ids[0], 404)["error"], "agent not found");
  EXPECT_EQ(ApiJSON("GET", "/api/agents", 200)["total"], 50);
  EXPECT_TRUE(Eventually([&] { return Counter("v2_agent_active") == 0; }));
}

}  // namespace
}  // namespace bellwick::e2e
