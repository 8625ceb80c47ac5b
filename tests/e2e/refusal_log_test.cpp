// What an operator sees of refusals: each refused sign-in (token, origin,
// a cap), each connection refused by a source's share and each revocation
// leaves a line with its reason and source, the first of a kind and every
// hundredth after it; no token ever appears. Real gateway on 127.0.0.1,
// peers from other loopback addresses so that each case has its own source.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/gateway_process.h"
#include "support/http_client.h"
#include "support/log_line.h"
#include "support/peers.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWrongToken = "wrong-token-5d2c8e";

struct RefusalCase {
  std::string name;
  // Provokes the refusal (three times for a thinned kind).
  std::function<void(GatewayProcess&)> provoke;
  std::string msg, level;
  std::vector<std::pair<std::string, std::string>> attrs;  // the line holds these
};

void AgentWithWrongToken(GatewayProcess& gw) {
  for (int i = 0; i < 3; ++i) {
    auto a = TestAgent::Connect(gw.port(), {.id = "agent-wrong", .peer = {.from = "127.0.0.2"}});
    ASSERT_TRUE(a.ok()) << a.error().Message();
    rt::Result<gw::ServerHello> h = (*a)->Hello(AgentHello("agent-wrong", kWrongToken));
    ASSERT_TRUE(h.ok()) << h.error().Message();
    EXPECT_FALSE(h->ok());
  }
}

void BrowserWithWrongToken(GatewayProcess& gw) {
  auto b = TestBrowser::Connect(gw.port(), {.background = false, .peer = {.from = "127.0.0.3"}});
  ASSERT_TRUE(b.ok()) << b.error().Message();
  std::optional<gw::WebServerFrame> h = (*b)->Hello(kWrongToken);
  ASSERT_TRUE(h && h->has_hello());
  EXPECT_FALSE(h->hello().ok());
}

void ForeignOrigin(GatewayProcess& gw) {
  int status = 0;
  auto p = WsPeer::Connect(
      {.port = gw.port(), .headers = {{"Origin", "http://elsewhere.example"}}, .from = "127.0.0.4"},
      &status);
  EXPECT_FALSE(p.ok());
  EXPECT_EQ(status, 403);
}

// The gateway allows one agent: the second is refused.
void AgentOverTheCap(GatewayProcess& gw) {
  auto first = TestAgent::SignIn(gw.port(), {.id = "agent-cap-1", .peer = {.from = "127.0.0.5"}});
  ASSERT_TRUE(first);
  int status = 0;
  auto second =
      TestAgent::Connect(gw.port(), {.id = "agent-cap-2", .peer = {.from = "127.0.0.5"}}, &status);
  if (second.ok()) {
    rt::Result<gw::ServerHello> h = (*second)->Hello(AgentHello("agent-cap-2"));
    EXPECT_TRUE(!h.ok() || !h->ok());
  } else {
    EXPECT_EQ(status, 503);
  }
}

// A cap of 40 leaves one source 10 connections: the 11th is refused.
void OverTheSourceShare(GatewayProcess& gw) {
  std::vector<std::unique_ptr<HttpConnection>> held;
  for (int i = 0; i < 11; ++i) {
    auto c = HttpConnection::Dial(gw.port(), {.from = "127.0.0.6"});
    if (c.ok()) held.push_back(std::move(*c));
  }
  rt::Result<HttpResponse> last = held.back()->RoundTrip({.target = "/healthz"});
  EXPECT_TRUE(!last.ok() || last->status == 503);
}

// The token the gateway issued last (never to be logged).
std::string g_issuedToken;

void ReissueAndDelete(GatewayProcess& gw) {
  rt::Result<HttpResponse> issued =
      gw.Fetch({.method = "POST",
                .target = "/api/agents/agent-5f0c2a8e-3b1d-4c7e-9a2f-6d4e8b1c0a73/token",
                .headers = {gw.Bearer()}});
  ASSERT_TRUE(issued.ok()) << issued.error().Message();
  ASSERT_EQ(issued->status, 200) << issued->body;
  nlohmann::json body = nlohmann::json::parse(issued->body, nullptr, false);
  ASSERT_TRUE(body.is_object() && body["token"].is_string()) << issued->body;
  g_issuedToken = body["token"].get<std::string>();
  rt::Result<HttpResponse> deleted =
      gw.Fetch({.method = "DELETE",
                .target = "/api/agents/agent-5f0c2a8e-3b1d-4c7e-9a2f-6d4e8b1c0a73",
                .headers = {gw.Bearer()}});
  ASSERT_TRUE(deleted.ok()) << deleted.error().Message();
  ASSERT_EQ(deleted->status, 200) << deleted->body;
}

TEST(RefusalLog, EachRefusalLeavesItsThinnedLineWithReasonAndSource) {
  auto g =
      GatewayProcess::Start({.args = {"-max-agent-connections=1", "-max-http-connections=40"}});
  ASSERT_TRUE(g.ok()) << g.error().Message();
  GatewayProcess& gw = **g;
  const std::vector<RefusalCase> cases = {
      {"agent token",
       AgentWithWrongToken,
       "sign-in refused",
       "WARN",
       {{"endpoint", "agent"},
        {"reason", "unauthorized"},
        {"source", "127.0.0.2"},
        {"count", "1"}}},
      {"browser token",
       BrowserWithWrongToken,
       "sign-in refused",
       "WARN",
       {{"endpoint", "browser"}, {"reason", "unauthorized"}, {"source", "127.0.0.3"}}},
      {"origin",
       ForeignOrigin,
       "sign-in refused",
       "WARN",
       {{"endpoint", "browser"},
        {"reason", "request origin not allowed"},
        {"source", "127.0.0.4"}}},
      {"agent cap",
       AgentOverTheCap,
       "sign-in refused",
       "WARN",
       {{"endpoint", "agent"}, {"reason", "too many agent connections"}, {"source", "127.0.0.5"}}},
      {"source share",
       OverTheSourceShare,
       "http connection refused",
       "WARN",
       {{"reason", "too many connections from this source"}, {"source", "127.0.0.6"}}},
      {"token reissued",
       ReissueAndDelete,
       "agent token revoked",
       "INFO",
       {{"agent_id", "agent-5f0c2a8e-3b1d-4c7e-9a2f-6d4e8b1c0a73"},
        {"reason", "token reissued"},
        {"source", "127.0.0.1"}}},
      {"agent deleted",
       [](GatewayProcess&) {},
       "agent token revoked",
       "INFO",
       {{"agent_id", "agent-5f0c2a8e-3b1d-4c7e-9a2f-6d4e8b1c0a73"},
        {"reason", "agent deleted"},
        {"source", "127.0.0.1"}}},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.provoke(gw);
    auto matches = [&](const LogLine& l) {
      if (l.msg != c.msg) return false;
      for (const auto& [k, v] : c.attrs) {
        if (l.Attr(k) != v) return false;
      }
      return true;
    };
    std::optional<std::string> line = gw.process().WaitForStderrLine(
        [&](const std::string& raw) {
          std::optional<LogLine> l = ParseLogLine(raw);
          return l && matches(*l);
        },
        10s);
    ASSERT_TRUE(line) << gw.process().Stderr();
    EXPECT_EQ(ParseLogLine(*line)->level, c.level) << *line;
  }
  // The three wrong agent tokens left one line: the first of its kind.
  int wrongAgentTokens = 0;
  for (const LogLine& l : FindLogLines(gw.process().StderrLines(), "sign-in refused")) {
    if (l.Attr("endpoint") == "agent" && l.Attr("reason") == "unauthorized") ++wrongAgentTokens;
  }
  EXPECT_EQ(wrongAgentTokens, 1);
  const std::string all = gw.process().Stderr();
  EXPECT_EQ(all.find(kTestGatewayToken), std::string::npos);
  EXPECT_EQ(all.find(kWrongToken), std::string::npos);
  ASSERT_FALSE(g_issuedToken.empty());
  EXPECT_EQ(all.find(g_issuedToken), std::string::npos);
}

}  // namespace
}  // namespace bellwick::e2e
