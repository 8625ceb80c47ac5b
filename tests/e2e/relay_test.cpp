// The browser relay to agents against the real gateway: the guard's verdict
// for every envelope member, the desktop Remote settings gates as the agent
// synchronised them, request id prefixing and restoring, time stamps, the
// relay time-out, unknown fields in both directions, clarify deltas, and the
// requests the gateway answers itself for a headless agent.
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "proto/v2/gateway_ws.pb.h"
#include "protocol/pbws/internal/agent_request_cases.h"
#include "support/gateway_process.h"
#include "support/peers.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;
namespace gw = ::bellwick::gateway::v2;
namespace cases = ::bellwick::pbws::testing;

constexpr const char* kRelayAgent = "agent-relay";
constexpr int kUnknownField = 4999;  // not a field of any message of the schema

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An agent that answers every request with an `error` payload naming the
// request's member, and keeps what it was sent.
class Responder {
 public:
  AgentOptions Options(std::string id = kRelayAgent,
                       std::vector<std::string> caps = {"CHAT_INGRESS_V1"}) {
    AgentOptions o{.id = std::move(id), .capabilities = std::move(caps)};
    o.on_envelope = [this](TestAgent& a, const gw::GatewayEnvelope& env) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(env);
      }
      cv_.notify_all();
      gw::AgentEnvelope reply;
      reply.set_request_id(env.request_id());
      reply.set_timestamp(77);
      const auto* oneof = gw::GatewayEnvelope::descriptor()->FindOneofByName("payload");
      const auto* field = env.GetReflection()->GetOneofFieldDescriptor(env, oneof);
      reply.mutable_error()->set_message(field ? field->name() : "none");
      a.SendEnvelope(reply);
    };
    return o;
  }
  // The first request seen with this relayed id.
  std::optional<gw::GatewayEnvelope> Seen(const std::string& relayedID,
                                          Millis timeout = kPeerWait) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<gw::GatewayEnvelope> out;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& e : seen_)
        if (e.request_id() == relayedID) {
          out = e;
          return true;
        }
      return false;
    });
    return out;
  }
  std::vector<gw::GatewayEnvelope> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<gw::GatewayEnvelope> seen_;
};

class RelayTest : public ::testing::Test {
 protected:
  void StartGateway(std::vector<std::string> args = {}) {
    auto g = GatewayProcess::Start({.args = std::move(args)});
    ASSERT_TRUE(g.ok()) << g.error().Message();
    gw_ = std::move(*g);
  }
  uint16_t port() const { return gw_->port(); }

  // Sends an agent_request for `agent` and returns the browser's request id.
  static std::string Relay(TestBrowser& b, const gw::GatewayEnvelope& env,
                           const std::string& agent = kRelayAgent) {
    return b.Request(agent, [&](gw::WebClientFrame& f) { *f.mutable_agent_request() = env; });
  }
  // The agent synchronises `json` as its settings; returns once the browser
  // saw the settings event, which the gateway sends after storing them.
  static void SyncSettings(TestAgent& a, TestBrowser& b, const std::string& json) {
    gw::AgentEnvelope env;
    env.mutable_settings_sync()->set_settings_json(json);
    ASSERT_TRUE(a.SendEnvelope(env));
    auto ev = b.WaitFor([&](const gw::WebServerFrame& f) {
      return f.has_settings_event() && f.settings_event().settings_json() == json;
    });
    ASSERT_TRUE(ev) << "settings event not forwarded";
  }

  std::unique_ptr<GatewayProcess> gw_;
};

gw::GatewayEnvelope Git(const std::string& action) {
  gw::GatewayEnvelope env;
  env.mutable_git_request()->set_action(action);
  env.mutable_git_request()->set_workdir("/work");
  return env;
}

TEST_F(RelayTest, RequestGoesOutUnderThePrefixedIdAndTheAnswerComesBackUnderTheBrowsersOwn) {
  StartGateway();
  auto agent = TestAgent::SignIn(port(), {.id = kRelayAgent});
  ASSERT_TRUE(agent);
  auto b = TestBrowser::SignIn(port());
  ASSERT_TRUE(b);

  // Time stamp 0 is replaced by the gateway's clock.
  gw::GatewayEnvelope get;
  get.mutable_settings_get();
  const int64_t before = UnixNow();
  const std::string rid = Relay(*b, get);
  std::optional<gw::GatewayEnvelope> seen = agent->NextEnvelope();
  ASSERT_TRUE(seen);
  const int64_t after = UnixNow();
  EXPECT_TRUE(seen->has_settings_get());
  const std::string relayedID = seen->request_id();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(relayedID, m, std::regex("b([0-9]+):" + rid))) << relayedID;
  const std::string prefix = "b" + m[1].str() + ":";
  EXPECT_GE(seen->timestamp(), before);
  EXPECT_LE(seen->timestamp(), after);

  // The answer, with a member this gateway does not know.
  gw::AgentEnvelope reply;
  reply.set_request_id(seen->request_id());
  reply.set_timestamp(1234);
  reply.mutable_settings_get_resp()->set_settings_json(R"({"theme":"dark"})");
  reply.GetReflection()->MutableUnknownFields(&reply)->AddVarint(kUnknownField, 42);
  ASSERT_TRUE(agent->SendEnvelope(reply));
  std::optional<gw::WebServerFrame> answer = b->Answer(rid);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->has_agent_response()) << answer->ShortDebugString();
  EXPECT_EQ(answer->agent_id(), kRelayAgent);
  const gw::AgentEnvelope& got = answer->agent_response();
  EXPECT_EQ(got.request_id(), rid);
  EXPECT_EQ(got.timestamp(), 1234);
  EXPECT_EQ(got.settings_get_resp().settings_json(), R"({"theme":"dark"})");
  const auto& unknown = got.GetReflection()->GetUnknownFields(got);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), kUnknownField);
  EXPECT_EQ(unknown.field(0).varint(), 42u);

  // A time stamp the browser set is kept; the next request of the same
  // connection carries the same prefix.
  get.set_timestamp(1111);
  const std::string rid2 = Relay(*b, get);
  seen = agent->NextEnvelope();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->request_id(), prefix + rid2);
  EXPECT_EQ(seen->timestamp(), 1111);
}

TEST_F(RelayTest, TwoBrowsersWithTheSameRequestIdGetTheirOwnAnswers) {
  StartGateway();
  auto agent = TestAgent::SignIn(port(), {.id = kRelayAgent});
  auto b1 = TestBrowser::SignIn(port());
  auto b2 = TestBrowser::SignIn(port());
  ASSERT_TRUE(agent && b1 && b2);
  gw::WebClientFrame f;
  f.set_request_id("7");
  f.set_agent_id(kRelayAgent);
  f.mutable_agent_request()->mutable_provider_list();
  ASSERT_TRUE(b1->Send(f));
  ASSERT_TRUE(b2->Send(f));
  auto e1 = agent->NextEnvelope();
  auto e2 = agent->NextEnvelope();
  ASSERT_TRUE(e1 && e2);
  EXPECT_NE(e1->request_id(), e2->request_id());
  // Answer in the reverse order, each naming the id it answers.
  for (const auto* e : {&*e2, &*e1}) {
    gw::AgentEnvelope reply;
    reply.set_request_id(e->request_id());
    reply.mutable_error()->set_message(e->request_id());
    ASSERT_TRUE(agent->SendEnvelope(reply));
  }
  auto a1 = b1->Answer("7");
  auto a2 = b2->Answer("7");
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(a1->agent_response().request_id(), "7");
  EXPECT_EQ(a2->agent_response().request_id(), "7");
  EXPECT_NE(a1->agent_response().error().message(), a2->agent_response().error().message());
  EXPECT_TRUE(a1->agent_response().error().message() == e1->request_id() ||
              a1->agent_response().error().message() == e2->request_id());
}

TEST_F(RelayTest, EveryEnvelopeMemberIsRelayedOrRefused) {
  StartGateway();
  Responder responder;
  auto agent = TestAgent::SignIn(port(), responder.Options());
  auto b = TestBrowser::SignIn(port());
  ASSERT_TRUE(agent && b);
  SyncSettings(*agent, *b, cases::RemoteSettingsJSON(true));

  std::set<std::string> relayed;
  for (const auto& row : cases::AgentRequestTable()) {
    SCOPED_TRACE(row.member);
    const std::string rid = Relay(*b, cases::AgentRequestFor(row));
    std::optional<gw::WebServerFrame> answer = b->Answer(rid);
    ASSERT_TRUE(answer);
    if (row.verdict == cases::Verdict::kRefused) {
      ASSERT_TRUE(answer->has_local_error()) << answer->ShortDebugString();
      EXPECT_EQ(answer->local_error().message(), "unsupported agent_request payload");
      continue;
    }
    ASSERT_TRUE(answer->has_agent_response()) << answer->ShortDebugString();
    EXPECT_EQ(answer->agent_response().error().message(), row.member);
    EXPECT_EQ(answer->agent_response().request_id(), rid);
    relayed.insert(row.member);
  }
  EXPECT_EQ(relayed.size(), 48u);
  // Nothing refused reached the agent.
  for (const auto& env : responder.All()) {
    const auto* oneof = gw::GatewayEnvelope::descriptor()->FindOneofByName("payload");
    const auto* field = env.GetReflection()->GetOneofFieldDescriptor(env, oneof);
    ASSERT_TRUE(field);
    EXPECT_TRUE(relayed.count(field->name())) << field->name();
  }
}

TEST_F(RelayTest, GatesFollowTheSettingsTheAgentSynchronised) {
  StartGateway();
  Responder responder;
  auto agent = TestAgent::SignIn(port(), responder.Options());
  auto b = TestBrowser::SignIn(port());
  ASSERT_TRUE(agent && b);
  gw::GatewayEnvelope sftp;
  sftp.mutable_sftp_request();

  // Never synchronised: every gate closed; a read-only git action passes.
  EXPECT_EQ(b->LocalError(Relay(*b, Git("push"))),
            "web git is disabled in desktop Remote settings");
  EXPECT_EQ(b->LocalError(Relay(*b, sftp)), "web SSH SFTP is disabled in desktop Remote settings");
  auto status = b->Answer(Relay(*b, Git("status")));
  ASSERT_TRUE(status && status->has_agent_response());

  SyncSettings(*agent, *b, R"({"remote":{"enableWebGit":true}})");
  auto push = b->Answer(Relay(*b, Git(" push ")));
  ASSERT_TRUE(push && push->has_agent_response());
  EXPECT_EQ(push->agent_response().error().message(), "git_request");
  EXPECT_EQ(b->LocalError(Relay(*b, sftp)), "web SSH SFTP is disabled in desktop Remote settings");

  // Settings without "remote" keep the switches.
  SyncSettings(*agent, *b, R"({"theme":"light"})");
  push = b->Answer(Relay(*b, Git("push")));
  ASSERT_TRUE(push && push->has_agent_response());

  // A switch that is not a JSON boolean reads false.
  SyncSettings(*agent, *b, R"({"remote":{"enableWebGit":"true"}})");
  EXPECT_EQ(b->LocalError(Relay(*b, Git("push"))),
            "web git is disabled in desktop Remote settings");

  // A browser cannot switch them on itself.
  gw::GatewayEnvelope update;
  update.mutable_settings_update()->set_settings_json(R"({"remote":{"enableWebGit":true}})");
  EXPECT_EQ(b->LocalError(Relay(*b, update)),
            "desktop Remote settings can only be changed on the desktop");
  update.mutable_settings_update()->set_settings_json(R"({"theme":"dark"})");
  auto accepted = b->Answer(Relay(*b, update));
  ASSERT_TRUE(accepted && accepted->has_agent_response());
  EXPECT_EQ(accepted->agent_response().error().message(), "settings_update");
}

TEST_F(RelayTest, HistoryPagingReachesTheAgentNormalised) {
  StartGateway();
  Responder responder;
  auto agent = TestAgent::SignIn(port(), responder.Options());
  auto b = TestBrowser::SignIn(port());
  ASSERT_TRUE(agent && b);
  gw::GatewayEnvelope list;
  list.mutable_history_list()->set_page(0);
  list.mutable_history_list()->set_page_size(500);
  const std::string rid = Relay(*b, list);
  ASSERT_TRUE(b->Answer(rid));
  std::optional<gw::GatewayEnvelope> seen;
  for (const auto& e : responder.All())
    if (e.has_history_list()) seen = e;
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->history_list().page(), 1);
  EXPECT_EQ(seen->history_list().page_size(), 200);
}

TEST_F(RelayTest, UnknownTopLevelFieldsOfTheBrowsersEnvelopeNeverReachTheAgent) {
  StartGateway();
  auto agent = TestAgent::SignIn(port(), {.id = kRelayAgent});
  auto b = TestBrowser::SignIn(port());
  ASSERT_TRUE(agent && b);
  // A retired member number (67) and a gateway-only ping (50) in raw form
  // beside an allowed member; the payload's own unknown field stays.
  gw::GatewayEnvelope env;
  env.mutable_settings_get()
      ->GetReflection()
      ->MutableUnknownFields(env.mutable_settings_get())
      ->AddVarint(9, 1);
  auto* top = env.GetReflection()->MutableUnknownFields(&env);
  top->AddLengthDelimited(67, "retired");
  top->AddLengthDelimited(kUnknownField, "extra");
  gw::WebClientFrame f;
  f.set_request_id("u1");
  f.set_agent_id(kRelayAgent);
  *f.mutable_agent_request() = env;
  ASSERT_TRUE(b->Send(f));
  std::optional<gw::GatewayEnvelope> seen = agent->NextEnvelope();
  ASSERT_TRUE(seen);
  ASSERT_TRUE(seen->has_settings_get());
  EXPECT_EQ(seen->GetReflection()->GetUnknownFields(*seen).field_count(), 0);
  const auto& inner = seen->settings_get().GetReflection()->GetUnknownFields(seen->settings_get());
  ASSERT_EQ(inner.field_count(), 1);
  EXPECT_EQ(inner.field(0).number(), 9);
}

TEST_F(RelayTest, NoAnswerWithinTheRelayTimeOut) {
  StartGateway({"-request-timeout=300ms"});
  auto agent = TestAgent::SignIn(port(), {.id = kRelayAgent});  // reads, never answers
  auto b = TestBrowser::SignIn(port());
  ASSERT_TRUE(agent && b);
  gw::GatewayEnvelope get;
  get.mutable_provider_list();
  const auto start = std::chrono::steady_clock::now();
  const std::string rid = Relay(*b, get);
  ASSERT_TRUE(agent->NextEnvelope());
  EXPECT_EQ(b->LocalError(rid), "request timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // An agent without a session.
  EXPECT_EQ(b->LocalError(Relay(*b, get, "agent-nobody")), "agent offline");
}

TEST_F(RelayTest, ClarifyDeltasPrecedeTheFinalAnswer) {
  StartGateway();
  auto agent = TestAgent::SignIn(port(), {.id = kRelayAgent});
  auto b = TestBrowser::SignIn(port());
  ASSERT_TRUE(agent && b);
  gw::GatewayEnvelope turn;
  turn.mutable_clarify_turn()->set_messages_json("[]");
  const std::string rid = Relay(*b, turn);
  std::optional<gw::GatewayEnvelope> seen = agent->NextEnvelope();
  ASSERT_TRUE(seen && seen->has_clarify_turn());
  const std::vector<std::string> parts = {"Which ", "file ", "do you mean?"};
  for (const auto& p : parts) {
    gw::AgentEnvelope d;
    d.set_request_id(seen->request_id());
    d.mutable_clarify_turn_delta()->set_text(p);
    ASSERT_TRUE(agent->SendEnvelope(d));
  }
  gw::AgentEnvelope fin;
  fin.set_request_id(seen->request_id());
  fin.mutable_clarify_turn_resp()->set_final_text("Which file do you mean?");
  ASSERT_TRUE(agent->SendEnvelope(fin));
  for (const auto& p : parts) {
    auto f = b->Answer(rid);
    ASSERT_TRUE(f && f->has_agent_response()) << (f ? f->ShortDebugString() : "none");
    EXPECT_EQ(f->agent_response().request_id(), rid);
    EXPECT_GT(f->agent_response().timestamp(), 0);
    ASSERT_TRUE(f->agent_response().has_clarify_turn_delta()) << f->ShortDebugString();
    EXPECT_EQ(f->agent_response().clarify_turn_delta().text(), p);
  }
  auto last = b->Answer(rid);
  ASSERT_TRUE(last && last->has_agent_response());
  EXPECT_EQ(last->agent_response().clarify_turn_resp().final_text(), "Which file do you mean?");
}

TEST_F(RelayTest, HeadlessAgentSettingsAreAnsweredByTheGateway) {
  StartGateway();
  auto agent = TestAgent::SignIn(
      port(), {.id = kRelayAgent, .capabilities = {"CHAT_INGRESS_V1", "tervald"}});
  auto b = TestBrowser::SignIn(port());
  ASSERT_TRUE(agent && b);
  gw::GatewayEnvelope get;
  get.mutable_settings_get();
  auto answer = b->Answer(Relay(*b, get));
  ASSERT_TRUE(answer && answer->has_agent_response())
      << (answer ? answer->ShortDebugString() : "none");
  const std::string doc = answer->agent_response().settings_get_resp().settings_json();
  EXPECT_EQ(
      doc,
      R"({"system":{"executionMode":"text","workspaceProjects":[],"activeWorkspaceProjectId":""}})");
  EXPECT_EQ(doc.size(), 88u);
  EXPECT_GT(answer->agent_response().timestamp(), 0);

  gw::GatewayEnvelope workdirs;
  workdirs.mutable_history_workdirs();
  answer = b->Answer(Relay(*b, workdirs));
  ASSERT_TRUE(answer && answer->agent_response().has_history_workdirs_resp());
  EXPECT_EQ(answer->agent_response().history_workdirs_resp().workdirs_size(), 0);

  // Anything else is relayed: the first envelope the agent sees is the git request.
  Relay(*b, Git("status"));
  auto seen = agent->NextEnvelope();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->has_git_request()) << seen->ShortDebugString();
}

}  // namespace
}  // namespace bellwick::e2e
