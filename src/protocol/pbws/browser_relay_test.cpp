// The relay's pieces, and the end of a relayed request's wait when its
// browser leaves, over real WebSockets on 127.0.0.1 with an in-process
// gateway (so that the agent session's reply streams can be looked at).
#include "protocol/pbws/browser_relay.h"

#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "protocol/pbws/internal/test_agent.h"
#include "protocol/pbws/internal/test_browser.h"
#include "protocol/pbws/internal/test_gateway.h"
#include "protocol/shared/wire.h"

namespace bellwick::pbws {
namespace {

using namespace std::chrono_literals;
namespace gw = ::bellwick::gateway::v2;
using testing::AgentHello;
using testing::Browser;
using testing::kGatewayToken;
using testing::StartTask;
using testing::TestAgent;
using testing::TestGateway;
using testing::WaitFor;

TEST(BrowserRelay, RelayedIdAndHeadlessDocument) {
  EXPECT_EQ(relayedRequestID("b12:", "r7"), "b12:r7");
  EXPECT_EQ(kHeadlessSettingsJSON.size(), 88u);
  EXPECT_EQ(nlohmann::ordered_json::parse(kHeadlessSettingsJSON).dump(), kHeadlessSettingsJSON);
}

TEST(BrowserRelay, DiscardsUnknownFieldsOfTheEnvelopeOnly) {
  gw::GatewayEnvelope env;
  env.set_request_id("r1");
  auto* get = env.mutable_settings_get();
  get->GetReflection()->MutableUnknownFields(get)->AddVarint(7, 1);
  env.GetReflection()->MutableUnknownFields(&env)->AddVarint(67, 1);
  env.GetReflection()->MutableUnknownFields(&env)->AddLengthDelimited(103, "x");
  // Decoded as a browser's bytes would be.
  auto decoded = shared::Decode<gw::GatewayEnvelope>(shared::Encode(env));
  ASSERT_TRUE(decoded.ok());
  ASSERT_EQ(decoded->GetReflection()->GetUnknownFields(*decoded).field_count(), 2);
  discardUnknownTopLevelFields(*decoded);
  EXPECT_EQ(decoded->GetReflection()->GetUnknownFields(*decoded).field_count(), 0);
  EXPECT_EQ(decoded->settings_get()
                .GetReflection()
                ->GetUnknownFields(decoded->settings_get())
                .field_count(),
            1);
  EXPECT_EQ(decoded->request_id(), "r1");
}

size_t ReplyStreams(TestGateway& g, const std::string& agentID) {
  auto s = g.sm()->resolveSession(agentID);
  return s ? (*s)->StreamCount() : 0;
}

TEST(BrowserRelay, LeavingBrowserEndsTheWaitAndTheLateAnswerIsDropped) {
  TestGateway g([](ServerSettings& c) { c.RequestTimeout = 60s; });
  auto dialed = TestAgent::Dial(g.pool(), {.port = g.port()});
  ASSERT_TRUE(dialed.ok());
  std::unique_ptr<TestAgent> agent = std::move(*dialed);
  ASSERT_TRUE(agent->Hello(AgentHello("agent-1", kGatewayToken)).ok());
  agent->StartReading();

  auto gone = std::make_unique<Browser>(g);
  ASSERT_TRUE(gone->SignIn());
  gw::WebClientFrame req;
  req.set_request_id("r1");
  req.set_agent_id("agent-1");
  req.mutable_agent_request()->mutable_provider_list();
  ASSERT_TRUE(gone->Send(req));
  rt::Result<gw::GatewayEnvelope> seen = agent->RecvNonPing();
  ASSERT_TRUE(seen.ok()) << seen.error().Message();
  EXPECT_EQ(ReplyStreams(g, "agent-1"), 1u);

  // The browser leaves long before the 60 s time-out: the wait ends and its
  // reply stream goes.
  gone->Abort();
  EXPECT_TRUE(WaitFor([&] { return ReplyStreams(g, "agent-1") == 0; }, 5000ms));

  // The answer that comes afterwards finds nobody; the agent's session and
  // another browser's relay carry on.
  gw::AgentEnvelope late;
  late.set_request_id(seen->request_id());
  late.mutable_error()->set_message("late");
  ASSERT_FALSE(agent->SendEnvelope(late));
  Browser other(g);
  ASSERT_TRUE(other.SignIn());
  req.set_request_id("r2");
  ASSERT_TRUE(other.Send(req));
  seen = agent->RecvNonPing();
  ASSERT_TRUE(seen.ok());
  gw::AgentEnvelope reply;
  reply.set_request_id(seen->request_id());
  reply.mutable_error()->set_message("on time");
  ASSERT_FALSE(agent->SendEnvelope(reply));
  auto answer = other.Answer("r2");
  ASSERT_TRUE(answer && answer->has_agent_response());
  EXPECT_EQ(answer->request_id(), "r2");
  EXPECT_EQ(answer->agent_response().error().message(), "on time");
}

}  // namespace
}  // namespace bellwick::pbws
