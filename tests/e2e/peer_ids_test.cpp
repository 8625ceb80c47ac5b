// Ids from peers on the real gateway program: an agent id or conversation id
// padded with Unicode white space names the same agent or stream as its
// trimmed spelling, so a padded hello replaces the agent's session and is cut
// by the agent's token re-issue and delete like any other.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/gateway_process.h"
#include "support/ingress_agent.h"
#include "support/peers.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kAgent = "agent-3d4e5f6a-7b8c-4d9e-8f0a-1b2c3d4e5f6a";

// Each white-space character the trim rule removes that ASCII trimming keeps.
const std::vector<std::string> kPads = {
    "\u00a0", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u3000",
};

class PeerIDs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto g = GatewayProcess::Start({});
    ASSERT_TRUE(g.ok()) << g.error().Message();
    gw_ = std::move(*g);
  }
  void TearDown() override {
    if (gw_) gw_->Stop(SIGTERM, 10s);
  }

  nlohmann::json Api(const std::string& method, const std::string& target, int want) {
    HttpRequest req{.method = method, .target = target, .headers = {gw_->Bearer()}};
    rt::Result<HttpResponse> r = gw_->Fetch(req);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (!r) return {};
    EXPECT_EQ(r->status, want) << method << " " << target << ": " << r->body;
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  std::string IssueToken() {
    nlohmann::json t = Api("POST", "/api/agents/" + kAgent + "/token", 200);
    return t.value("token", "");
  }
  // The agent ids the status answer lists as online.
  std::vector<std::string> OnlineAgents() {
    std::vector<std::string> out;
    const nlohmann::json status = Api("GET", "/api/status", 200);
    for (const auto& a : status["agents"])
      if (a.value("online", false)) out.push_back(a.value("agent_id", ""));
    return out;
  }
  // A hello with `id` and `token`: the connected agent on success, nothing
  // (and a test failure when `want_ok`) otherwise.
  std::unique_ptr<TestAgent> Hello(const std::string& id, const std::string& token,
                                   bool want_ok = true) {
    auto a = TestAgent::Connect(gw_->port(), {.answer_pings = false});
    EXPECT_TRUE(a.ok());
    if (!a) return nullptr;
    rt::Result<gw::ServerHello> h = (*a)->Hello(AgentHello(id, token));
    EXPECT_TRUE(h.ok()) << h.error().Message();
    if (!h) return nullptr;
    EXPECT_EQ(h->ok(), want_ok) << h->message();
    if (!h->ok()) return nullptr;
    (*a)->Start();
    return std::move(*a);
  }

  std::unique_ptr<GatewayProcess> gw_;
};

// A padded agent id signs in as the canonical agent with its per-agent
// token: each hello replaces the session before it, the registry shows one
// online agent under the canonical id, and re-issuing the token and deleting
// the agent cut the padded session.
TEST_F(PeerIDs, PaddedAgentIDIsTheCanonicalAgent) {
  std::string token = IssueToken();
  ASSERT_FALSE(token.empty());
  std::unique_ptr<TestAgent> current = Hello(kAgent, token);
  ASSERT_TRUE(current);
  for (const std::string& pad : kPads) {
    for (const std::string& id : {pad + kAgent, kAgent + pad, pad + kAgent + pad}) {
      SCOPED_TRACE(testing::PrintToString(id));
      std::unique_ptr<TestAgent> next = Hello(id, token);
      ASSERT_TRUE(next);
      EXPECT_TRUE(current->WaitEnd(5s)) << "the session before was not replaced";
      current = std::move(next);
      EXPECT_EQ(OnlineAgents(), std::vector<std::string>{kAgent});
    }
  }

  // Re-issuing the token cuts the padded session; the old token no longer
  // opens any spelling of the id.
  const std::string padded = kPads.front() + kAgent;
  const std::string fresh = IssueToken();
  ASSERT_FALSE(fresh.empty());
  EXPECT_TRUE(current->WaitEnd(5s)) << "re-issue left the padded session online";
  EXPECT_FALSE(Hello(padded, token, false));
  EXPECT_FALSE(Hello(kPads.back() + kAgent, token, false));
  EXPECT_TRUE(Eventually([&] { return OnlineAgents().empty(); }));

  // Deleting the agent cuts the padded session and its token with it.
  current = Hello(kPads.back() + kAgent, fresh);
  ASSERT_TRUE(current);
  EXPECT_EQ(OnlineAgents(), std::vector<std::string>{kAgent});
  Api("DELETE", "/api/agents/" + kAgent, 200);
  EXPECT_TRUE(current->WaitEnd(5s)) << "delete left the padded session online";
  EXPECT_FALSE(Hello(padded, fresh, false));
  EXPECT_TRUE(Eventually([&] { return OnlineAgents().empty(); }));
}

// A conversation id padded in the agent's batches or in the browser's
// subscription names the stream of the trimmed id.
TEST_F(PeerIDs, PaddedConversationIDNamesTheSameStream) {
  IngressAgent agent(gw_->port(), kAgent);
  ASSERT_TRUE(agent.ok());
  // One browser follows the trimmed id, the other a padded spelling of it.
  std::vector<std::unique_ptr<TestBrowser>> browsers;
  for (const std::string conv : {"conv-p", "\u2009conv-p\u3000"}) {
    browsers.push_back(TestBrowser::SignIn(gw_->port()));
    ASSERT_TRUE(browsers.back());
    std::string rid = browsers.back()->Request(kAgent, [&](gw::WebClientFrame& f) {
      f.mutable_chat_subscribe()->set_conversation_id(conv);
    });
    auto a = browsers.back()->Answer(rid);
    ASSERT_TRUE(a && a->has_chat_subscribed()) << (a ? a->ShortDebugString() : "no answer");
  }

  const std::vector<std::string> convs = {"\u00a0conv-p", "conv-p\u3000", "\u2002conv-p\u200a",
                                          "conv-p"};
  for (size_t i = 0; i < convs.size(); ++i) {
    auto ack =
        agent.AckFor(agent.Batch("run-p", convs[i], i + 1, {Token("t" + std::to_string(i))}));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->action(), gw::ChatIngressAck::CONTINUE) << ack->ShortDebugString();
    EXPECT_EQ(ack->committed_through(), i + 1) << ack->ShortDebugString();
  }
  // One stream: each browser sees every token in order, under the trimmed
  // id, numbered on.
  for (auto& b : browsers) {
    std::vector<std::string> tokens;
    int64_t last = 0;
    while (tokens.size() < convs.size()) {
      auto f = b->WaitFor([](const gw::WebServerFrame& x) { return x.has_chat_event(); }, 10s);
      ASSERT_TRUE(f) << "got " << tokens.size() << " tokens";
      EXPECT_EQ(f->chat_event().conversation_id(), "conv-p");
      auto ev = nlohmann::json::parse(f->chat_event().payload_json(), nullptr, false);
      EXPECT_GT(ev.value("seq", int64_t{0}), last);
      last = ev.value("seq", int64_t{0});
      if (ev.value("type", "") == "token") tokens.push_back(ev.value("text", ""));
    }
    EXPECT_EQ(tokens, (std::vector<std::string>{"t0", "t1", "t2", "t3"}));
  }
}

// Run and conversation ids longer than the bound (256 bytes) are refused at
// the ingress; the browser asking for the running conversations afterwards
// gets its answer and stays connected.
TEST_F(PeerIDs, OverlongRunIDsAreRefusedAndTheActivitiesAnswerFits) {
  IngressAgent agent(gw_->port(), kAgent);
  ASSERT_TRUE(agent.ok());
  auto browser = TestBrowser::SignIn(gw_->port());
  ASSERT_TRUE(browser);

  for (int i = 0; i < 230; ++i) {
    const std::string tag = std::to_string(i) + "-";
    const std::string run = tag + std::string(60000, 'r');
    const std::string conv = tag + std::string(60000, 'c');
    auto ack = agent.AckFor(agent.Batch(run, conv, 1, {Token("x")}));
    ASSERT_TRUE(ack) << "batch " << i;
    EXPECT_EQ(ack->action(), gw::ChatIngressAck::REJECTED);
    EXPECT_EQ(ack->error_code(), "invalid_identity");
  }
  // Ids at the bound are taken.
  const std::string run(256, 'r'), conv(256, 'c');
  auto ack = agent.AckFor(agent.Batch(run, "\u3000" + conv, 1, {Token("x")}));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->action(), gw::ChatIngressAck::CONTINUE) << ack->error_message();

  for (int round = 0; round < 2; ++round) {
    std::string rid =
        browser->Request("", [](gw::WebClientFrame& f) { f.mutable_chat_activities(); });
    auto answer = browser->Answer(rid, 20s);
    ASSERT_TRUE(answer && answer->has_chat_activities())
        << (answer ? answer->ShortDebugString()
                   : "no answer; closed: " + std::to_string(browser->peer().Closed()));
    const gw::ChatActivitiesResult& list = answer->chat_activities();
    EXPECT_FALSE(list.truncated());
    ASSERT_EQ(list.running_conversations_size(), 1);
    EXPECT_EQ(list.running_conversations(0).run_id(), run);
    EXPECT_EQ(list.running_conversations(0).conversation_id(), conv);
  }
  EXPECT_FALSE(browser->peer().Closed());
}

}  // namespace
}  // namespace bellwick::e2e
