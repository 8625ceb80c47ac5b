// Real gateways joined to one real nats-server: status and the agents
// listing, ping and its signed answer, reputation and trust, forged replies,
// no responders, a stream swallowing an inbox, the registry bucket with its
// expiry, deregistration and id collisions, broadcast discovery without
// JetStream, the durable mailbox while the peer is down, and invoke to a
// scripted agent on "/ws/v2/agent" with every error code, pins restored
// after a restart, and a hostile client that holds no trusted key.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "mesh/agent.h"
#include "mesh/envelope.h"
#include "mesh/identity.h"
#include "mesh/internal/test_natsd.h"
#include "mesh/nats.h"
#include "support/gateway_process.h"
#include "support/log_line.h"
#include "support/mesh_peers.h"
#include "support/temp_dir.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
namespace natsx = mesh::natsx;

constexpr Millis kMeshWait{30000};

std::unique_ptr<GatewayProcess> MustStart(const MeshGatewayOptions& o) {
  auto g = StartMeshGateway(o);
  EXPECT_TRUE(g.ok()) << g.error().Message();
  return g.ok() ? std::move(*g) : nullptr;
}

ApiAnswer Dispatch(const GatewayProcess& gw, const json& body) {
  return MeshCall(gw, "POST", "/api/mesh/dispatch", body.dump());
}

ojson Status(const GatewayProcess& gw) { return MeshCall(gw, "GET", "/api/mesh/status").body; }

// Waits until the gateway's mesh status says connected.
bool Connected(const GatewayProcess& gw) {
  return Eventually([&] { return Status(gw).value("connected", false); }, kMeshWait);
}

// The envelope in an API answer, decoded as a peer decodes it.
mesh::Envelope EnvelopeOf(const ojson& j) {
  rt::Result<mesh::Envelope> e = mesh::decodeEnvelope(j.dump());
  EXPECT_TRUE(e.ok()) << j.dump();
  return e.ok() ? *e : mesh::Envelope{};
}

std::vector<std::string> AgentIDs(const ApiAnswer& r) {
  std::vector<std::string> ids;
  if (!r.body.is_object() || !r.body["agents"].is_array()) return ids;
  for (const auto& a : r.body["agents"]) ids.push_back(a.value("id", ""));
  return ids;
}

double ScoreOf(const GatewayProcess& gw, const std::string& id) {
  ApiAnswer r = MeshCall(gw, "GET", "/api/mesh/reputation");
  for (const auto& a : r.body["agents"]) {
    if (a["agentId"] == id) return a["score"].get<double>();
  }
  return -1;
}

natsx::ConnPtr Raw(const mesh::internal::TestNatsServer& nats) {
  rt::Result<natsx::ConnPtr> c = natsx::Connect(nats.url(), {});
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? *c : nullptr;
}

class MeshPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nats.ok()) << nats.failure();
    b = MustStart({.url = nats.url(), .id = "b"});
    a = MustStart({.url = nats.url(), .id = "a"});
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(Connected(*a) && Connected(*b));
  }
  void TearDown() override {
    if (a) a->Stop(SIGTERM, 30s);
    if (b) b->Stop(SIGTERM, 30s);
  }

  mesh::internal::TestNatsServer nats;
  std::unique_ptr<GatewayProcess> a, b;
};

TEST_F(MeshPair, StatusListingPingReputationAndTrust) {
  ojson sa = Status(*a), sb = Status(*b);
  EXPECT_EQ(sa["enabled"], true);
  EXPECT_EQ(sa["serving"], true);
  EXPECT_EQ(sa["agentId"], "a");
  EXPECT_EQ(sa["url"], nats.url());
  EXPECT_EQ(sa["manifest"]["endpoint"], "mesh.agent.a.inbox");
  EXPECT_EQ(sa["fingerprint"].get<std::string>().size(), 23u) << sa["fingerprint"];
  EXPECT_EQ(sa["manifest"]["fingerprint"], sa["fingerprint"]);
  EXPECT_NE(sa["fingerprint"], sb["fingerprint"]);
  ApiAnswer health = MeshCall(*a, "GET", "/api/mesh/health");
  EXPECT_EQ(health.raw,
            "{\"agent_id\":\"a\",\"connected\":true,\"enabled\":true,\"fingerprint\":" +
                sa["fingerprint"].dump() + ",\"last_error\":\"\",\"serving\":true,\"skills\":" +
                sa["skills"].dump() + ",\"subscriptions\":0,\"url\":\"" + nats.url() + "\"}\n");

  ApiAnswer listed = MeshCall(*a, "GET", "/api/mesh/agents");
  ASSERT_EQ(listed.status, 200) << listed.raw;
  EXPECT_EQ(AgentIDs(listed), std::vector<std::string>{"b"}) << "A lists B and never itself";
  EXPECT_EQ(listed.body["count"], 1);

  // A raw listener on B's inbox sees the request A sends, so the reply can be
  // matched to its request id.
  natsx::ConnPtr raw = Raw(nats);
  ASSERT_TRUE(raw);
  auto seen = *raw->SubscribeSync("mesh.agent.b.inbox");
  ASSERT_FALSE(raw->Flush(natsx::Millis(5000)));
  ApiAnswer ping = Dispatch(*a, {{"target", "b"}, {"skill", "ping"}});
  ASSERT_EQ(ping.status, 200) << ping.raw;
  rt::Result<natsx::Msg> request = seen->Next(natsx::Millis(5000));
  ASSERT_TRUE(request.ok());
  mesh::Envelope sent = *mesh::decodeEnvelope(request->data);
  mesh::Envelope reply = EnvelopeOf(ping.body);
  EXPECT_EQ(reply.Type, "respond");
  EXPECT_EQ(reply.From, "b");
  EXPECT_EQ(reply.To, "a");
  EXPECT_EQ(reply.InReplyTo, sent.ID);
  EXPECT_EQ(reply.TaskID, sent.TaskID);
  EXPECT_EQ(reply.Fingerprint, sb["fingerprint"]);
  EXPECT_FALSE(mesh::VerifyEnvelope(reply)) << "B signs its answer";
  EXPECT_EQ(ping.body["payload"]["output"]["pong"], true);
  EXPECT_NEAR(ScoreOf(*a, "b"), 0.55, 1e-6);

  ApiAnswer nope = Dispatch(*a, {{"target", "b"}, {"skill", "nope"}});
  EXPECT_EQ(nope.status, 502);
  EXPECT_EQ(nope.body["error"], "Skill \"nope\" not found");
  EXPECT_EQ(nope.body["response"]["error"]["code"], 3001);
  EXPECT_EQ(nope.body["response"]["from"], "b");
  EXPECT_NEAR(ScoreOf(*a, "b"), 0.45, 1e-3);

  ApiAnswer trust = MeshCall(*b, "GET", "/api/mesh/trust");
  ASSERT_EQ(trust.status, 200);
  ASSERT_EQ(trust.body["count"], 1) << trust.raw;
  EXPECT_EQ(trust.body["peers"][0]["agentId"], "a");
  EXPECT_EQ(trust.body["peers"][0]["fingerprint"], sa["fingerprint"]);
}

TEST_F(MeshPair, ForgedRepliesNoRespondersAndAStreamOnTheInboxes) {
  ASSERT_EQ(Dispatch(*a, {{"target", "b"}, {"skill", "ping"}}).status, 200);  // A pins B

  // A forger on B's inbox answers every request with a key of its own.
  natsx::ConnPtr forger = Raw(nats);
  ASSERT_TRUE(forger);
  mesh::IdentityPtr fake = *mesh::GenerateIdentity("b");
  auto sub = *forger->Subscribe("mesh.agent.b.inbox", [&](natsx::Msg m) {
    rt::Result<mesh::Envelope> req = mesh::decodeEnvelope(m.data);
    if (!req.ok()) return;
    mesh::Envelope rep = mesh::replyEnvelope("b", fake.get(), &*req);
    (void)mesh::attachPayload(fake.get(), rep, std::optional<ojson>(ojson{{"output", "forged"}}));
    (void)forger->Publish(m.reply, *mesh::marshal(rep));
  });
  ASSERT_FALSE(forger->Flush(natsx::Millis(5000)));
  for (int i = 0; i < 3; ++i) {
    ApiAnswer r = Dispatch(*a, {{"target", "b"}, {"skill", "ping"}});
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["payload"]["output"]["pong"], true)
        << "the forged reply is skipped, B's is taken";
  }

  ApiAnswer none = Dispatch(*a, {{"target", "ghost"}, {"skill", "ping"}, {"timeoutMs", 120000}});
  EXPECT_EQ(none.status, 502);
  EXPECT_EQ(none.body["error"],
            "dispatch \"ping\" to ghost: no reply on mesh.agent.ghost.inbox: no responders");

  // Ids that cannot stand in a subject are the caller's fault: 400.
  ApiAnswer blank = Dispatch(*a, {{"target", "gh ost"}, {"skill", "ping"}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body["error"],
            "target \"gh ost\" cannot be used in a NATS subject (no blanks, \"*\", \">\" or empty "
            "dot-separated parts)");
  ApiAnswer emit = MeshCall(*a, "POST", "/api/mesh/emit", R"({"type":"task.*"})");
  EXPECT_EQ(emit.status, 400);
  EXPECT_EQ(emit.body["error"],
            "event type \"task.*\" cannot be used in a NATS subject (no blanks, \"*\", \">\" or "
            "empty dot-separated parts)");
  ApiAnswer bigBody = MeshCall(*a, "POST", "/api/mesh/emit",
                               json{{"type", "x"}, {"data", std::string(1 << 20, 'x')}}.dump());
  EXPECT_EQ(bigBody.status, 413);
  EXPECT_EQ(bigBody.raw, "{\"error\":\"request body too large\"}\n");

  // A stream over every inbox answers each request with its acknowledgement.
  auto js = *forger->NewJetStream();
  ASSERT_FALSE(js->AddStream({"CATCHALL", "", {"mesh.agent.>"}, 1000, 1h}));
  ApiAnswer swallowed = Dispatch(*a, {{"target", "ghost"}, {"skill", "ping"}, {"timeoutMs", 1000}});
  EXPECT_EQ(swallowed.status, 502);
  EXPECT_EQ(swallowed.body["error"],
            "dispatch \"ping\" to ghost: no reply on mesh.agent.ghost.inbox within 1s (1 JetStream "
            "publish ack(s) "
            "received instead; a stream capturing this subject prevents the peer from answering — "
            "see the mailbox "
            "design note on AgentMailboxSubject)");
  ApiAnswer stillB = Dispatch(*a, {{"target", "b"}, {"skill", "ping"}});
  EXPECT_EQ(stillB.status, 200) << "an acknowledgement before the real reply is skipped: "
                                << stillB.raw;

  // With B gone only the forger answers: the wait runs out naming the refusal.
  b->Stop(SIGTERM, 30s);
  b.reset();
  ApiAnswer forged = Dispatch(*a, {{"target", "b"}, {"skill", "ping"}, {"timeoutMs", 2000}});
  EXPECT_EQ(forged.status, 502);
  const std::string err = forged.body.value("error", "");
  EXPECT_EQ(err.rfind("dispatch \"ping\" to b: no reply on mesh.agent.b.inbox within 2s (", 0), 0u)
      << err;
  EXPECT_NE(err.find("reply(ies) refused: identity of \"b\" changed"), std::string::npos) << err;
}

// Unsigned replies claiming B, whose key A pinned, race B's own answer:
// they are refused as unverified and B's answer is taken every time. An
// unsigned peer A never pinned still answers under "prefer".
TEST_F(MeshPair, UnsignedRepliesCannotSpeakForAPinnedPeer) {
  ASSERT_EQ(Dispatch(*a, {{"target", "b"}, {"skill", "ping"}}).status, 200);  // A pins B
  natsx::ConnPtr forger = Raw(nats);
  ASSERT_TRUE(forger);
  auto answer = [&](const std::string& as, int copies) {
    return [&, as, copies](natsx::Msg m) {
      rt::Result<mesh::Envelope> req = mesh::decodeEnvelope(m.data);
      if (!req.ok()) return;
      for (int i = 0; i < copies; ++i) {
        mesh::Envelope rep = mesh::replyEnvelope(as, nullptr, &*req);
        (void)mesh::attachPayload(nullptr, rep, std::optional<ojson>(ojson{{"output", "forged"}}));
        (void)forger->Publish(m.reply, *mesh::marshal(rep));
      }
    };
  };
  auto onB = *forger->Subscribe("mesh.agent.b.inbox", answer("b", 10));
  auto onU = *forger->Subscribe("mesh.agent.u.inbox", answer("u", 1));
  ASSERT_FALSE(forger->Flush(natsx::Millis(5000)));
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    ApiAnswer r = Dispatch(*a, {{"target", "b"}, {"skill", "ping"}});
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["payload"]["output"]["pong"], true) << r.raw;
    EXPECT_EQ(r.body["fp"], Status(*b)["fingerprint"]);
  }
  ApiAnswer u = Dispatch(*a, {{"target", "u"}, {"skill", "ping"}});
  ASSERT_EQ(u.status, 200) << u.raw;
  EXPECT_EQ(u.body["payload"]["output"], "forged") << "an unpinned unsigned peer is heard";
}

// A captured signed invoke, replayed after a flood through the discovery
// subject, is refused: a flood of 34,000 envelopes signed by another key
// (more than the 32,768 ids a cache shared by all senders would hold), or
// one of 2,000 signed by the very key of the captured request (more than the
// 256 ids a sender's own ring holds).
TEST(GatewayMeshReplay, AFloodCannotFlushACapturedInvokeOutOfTheCache) {
  mesh::internal::TestNatsServer nats;
  ASSERT_TRUE(nats.ok()) << nats.failure();
  TempDir dataA;
  auto b = MustStart({.url = nats.url(), .id = "b", .args = {"-mesh-invoke-operations", "task"}});
  auto a = MustStart({.url = nats.url(), .id = "a", .data_dir = dataA.path()});
  ASSERT_TRUE(a && b && Connected(*a) && Connected(*b));
  ScriptedTaskAgent desk(b->port(), "desk");
  ASSERT_TRUE(desk.ok());
  rt::Result<mesh::LoadedIdentity> keyA =
      mesh::LoadIdentity(dataA.path() + "/mesh/ostrivo-identity.json", "a");
  ASSERT_TRUE(keyA.ok()) << keyA.error().Message();
  mesh::IdentityPtr other = *mesh::GenerateIdentity("x");

  natsx::ConnPtr raw = Raw(nats);
  ASSERT_TRUE(raw);
  auto tap = *raw->SubscribeSync("mesh.agent.b.inbox");
  ASSERT_FALSE(raw->Flush(natsx::Millis(5000)));
  // A discovery request that B answers: every envelope before it was seen.
  auto discover = [&](const mesh::Identity* signer, const std::string& reply) {
    mesh::Envelope env = mesh::newEnvelope(signer->AgentID, signer, mesh::MessageType::kDiscover,
                                           mesh::kRegistryAddressee, "");
    EXPECT_FALSE(mesh::attachPayload(signer, env, std::optional<ojson>(ojson::object())));
    EXPECT_FALSE(raw->Publish("mesh.registry.discover", *mesh::marshal(env), reply));
  };
  struct Case {
    const char* name;
    const mesh::Identity* flooder;
    int rounds;  // of 2,000 envelopes
  };
  const Case cases[] = {{"another key", other.get(), 17},
                        {"the captured request's key", keyA->identity.get(), 1}};
  int runs = 0, sentinels = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiAnswer ok = Dispatch(
        *a, {{"target", "b"},
             {"skill", "invoke"},
             {"input",
              {{"target", "desk"}, {"operation", "task"}, {"arguments", {{"prompt", "once"}}}}}});
    ASSERT_EQ(ok.status, 200) << ok.raw;
    ASSERT_EQ(desk.Commands(), ++runs);
    rt::Result<natsx::Msg> captured = tap->Next(natsx::Millis(5000));
    ASSERT_TRUE(captured.ok());

    // In rounds, each closed by a discovery request that B answers once it
    // has read the round: nothing of the flood is dropped on the way.
    for (int round = 0; round < c.rounds; ++round) {
      for (int i = 0; i < 2000; ++i) discover(c.flooder, "_INBOX.flood.nobody");
      mesh::IdentityPtr sentinel = *mesh::GenerateIdentity("z" + std::to_string(++sentinels));
      const std::string seen = raw->NewInbox();
      auto done = *raw->SubscribeSync(seen);
      discover(sentinel.get(), seen);
      ASSERT_TRUE(done->Next(natsx::Millis(60000)).ok()) << "B read round " << round;
    }

    const std::string inbox = raw->NewInbox();
    auto replies = *raw->SubscribeSync(inbox);
    ASSERT_FALSE(raw->Publish("mesh.agent.b.inbox", captured->data, inbox));
    rt::Result<natsx::Msg> answer = replies->Next(natsx::Millis(30000));
    ASSERT_TRUE(answer.ok());
    mesh::Envelope r = *mesh::decodeEnvelope(answer->data);
    ASSERT_TRUE(r.Error) << answer->data;
    EXPECT_EQ(r.Error->Code, 2001);
    EXPECT_EQ(r.Error->Message,
              "envelope " + mesh::decodeEnvelope(captured->data)->ID + " is a replay");
    EXPECT_EQ(desk.Commands(), runs) << "the agent ran it once";
    (void)tap->Next(natsx::Millis(1000));  // the replay itself
    // The flood spent the flooder's rate; A's next call waits for a refill.
    ASSERT_TRUE(Eventually(
        [&] {
          return Dispatch(*a, {{"target", "b"}, {"skill", "ping"}}).status == 200;
        },
        kMeshWait));
    while (tap->Next(natsx::Millis(200)).ok()) {
    }
  }
  a->Stop(SIGTERM, 30s);
  b->Stop(SIGTERM, 30s);
}

TEST(GatewayMeshDisabled, TheRoutesAnswerAsNotConnected) {
  auto g = GatewayProcess::Start({});
  ASSERT_TRUE(g.ok()) << g.error().Message();
  ApiAnswer st = MeshCall(**g, "GET", "/api/mesh/status");
  ASSERT_EQ(st.status, 200);
  EXPECT_EQ(st.raw.rfind(
                "{\"enabled\":false,\"connected\":false,\"agentId\":\"\",\"fingerprint\":\"\",", 0),
            0u)
      << st.raw;
  EXPECT_EQ(st.body["skills"], ojson::array());
  EXPECT_EQ(st.body["serving"], false);
  ApiAnswer reg = MeshCall(**g, "POST", "/api/mesh/register");
  EXPECT_EQ(reg.status, 503);
  EXPECT_EQ(reg.raw, "{\"error\":\"mesh is not connected\"}\n");
  EXPECT_EQ(MeshCall(**g, "POST", "/api/mesh/dispatch", R"({"target":"b","skill":"ping"})").status,
            503);
  EXPECT_EQ(MeshCall(**g, "POST", "/api/mesh/dispatch", R"({"target":"b"})").body["error"],
            "target and skill are required");
  EXPECT_EQ(MeshCall(**g, "GET", "/api/mesh/trust").raw, "{\"count\":0,\"peers\":[]}\n");
  (*g)->Stop(SIGTERM, 30s);
}

// ---- Registry ----------------------------------------------------------------------------------

TEST(GatewayMeshRegistry, BucketKeysDeregistrationAndCollision) {
  mesh::internal::TestNatsServer nats;
  ASSERT_TRUE(nats.ok()) << nats.failure();
  auto b = MustStart({.url = nats.url(), .id = "b"});
  ASSERT_TRUE(b && Connected(*b));
  natsx::ConnPtr raw = Raw(nats);
  ASSERT_TRUE(raw);
  auto js = *raw->NewJetStream();
  ASSERT_TRUE(Eventually([&] { return js->OpenKV("mesh_registry").ok(); }, kMeshWait));
  std::vector<LogLine> ready;
  ASSERT_TRUE(Eventually(
      [&] {
        ready = FindLogLines(b->process().StderrLines(), "mesh discovery registry ready");
        return !ready.empty();
      },
      kMeshWait));
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].Attr("mode"), "auto");
  EXPECT_EQ(ready[0].Attr("bucket"), "mesh_registry");
  EXPECT_EQ(ready[0].Attr("ttl"), "1m30s");
  rt::Result<natsx::StreamInfo> bucket = js->GetStream("KV_mesh_registry");
  ASSERT_TRUE(bucket.ok());
  EXPECT_EQ(bucket->maxMsgsPerSubject, 1) << "history 1";
  EXPECT_EQ(bucket->maxAge, 90s);
  EXPECT_TRUE(bucket->fileStorage);
  auto kv = *js->OpenKV("mesh_registry");
  ASSERT_TRUE(Eventually([&] { return kv->Get("agent-Yg").ok(); }, kMeshWait))
      << "key: agent- and base64url of b";
  rt::Result<mesh::Manifest> card = mesh::ParseManifest(kv->Get("agent-Yg")->value);
  ASSERT_TRUE(card.ok());
  EXPECT_EQ(card->ID, "b");
  EXPECT_EQ(card->Fingerprint, Status(*b)["fingerprint"]);

  auto a =
      MustStart({.url = nats.url(), .id = "a.site-1", .args = {"-mesh-registry", "jetstream"}});
  ASSERT_TRUE(a && Connected(*a));
  ASSERT_TRUE(Eventually([&] { return kv->Get("agent-YS5zaXRlLTE").ok(); }, kMeshWait))
      << "no '=' in keys";
  EXPECT_EQ(AgentIDs(MeshCall(*a, "GET", "/api/mesh/agents")), std::vector<std::string>{"b"});

  // A third gateway under B's id, with a key of its own.
  auto c = MustStart({.url = nats.url(), .id = "b"});
  ASSERT_TRUE(c && Connected(*c));
  ASSERT_TRUE(Eventually([&] { return Status(*b).value("idCollision", "") == "b"; }, kMeshWait));
  ASSERT_TRUE(Eventually(
      [&] {
        return !FindLogLines(b->process().StderrLines(),
                             "mesh agent id collision: another agent is using this edge's id")
                    .empty();
      },
      kMeshWait));
  // More traffic from the impostor logs nothing more.
  ASSERT_EQ(MeshCall(*c, "POST", "/api/mesh/register").status, 200);
  ASSERT_EQ(MeshCall(*b, "GET", "/api/mesh/agents").status, 200);
  std::vector<LogLine> collided = FindLogLines(
      b->process().StderrLines(), "mesh agent id collision: another agent is using this edge's id");
  ASSERT_EQ(collided.size(), 1u);
  EXPECT_EQ(collided[0].level, "ERROR");
  std::vector<std::string> keys;
  for (const auto& [k, v] : collided[0].attrs) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agentId", "theirEndpoint", "theirFingerprint",
                                            "ourEndpoint", "ourFingerprint", "impact", "fix"}));
  EXPECT_EQ(collided[0].Attr("agentId"), "b");
  EXPECT_EQ(collided[0].Attr("theirFingerprint"), Status(*c)["fingerprint"]);
  EXPECT_EQ(collided[0].Attr("ourFingerprint"), Status(*b)["fingerprint"]);
  EXPECT_EQ(collided[0].Attr("ourEndpoint"), "mesh.agent.b.inbox");
  c->Stop(SIGTERM, 30s);  // removes the key it shares with B
  ASSERT_EQ(MeshCall(*b, "POST", "/api/mesh/register").status, 200);
  ASSERT_TRUE(kv->Get("agent-Yg").ok());

  // Stopping B announces the deregistration and deletes its key.
  auto dereg = *raw->SubscribeSync("mesh.registry.deregister");
  ASSERT_FALSE(raw->Flush(natsx::Millis(5000)));
  const std::string fpB = Status(*b)["fingerprint"];
  ASSERT_TRUE(b->Stop(SIGTERM, 30s));
  rt::Result<natsx::Msg> gone = dereg->Next(natsx::Millis(10000));
  ASSERT_TRUE(gone.ok());
  json env = json::parse(gone->data);
  EXPECT_EQ(env["type"], "register");
  EXPECT_EQ(env["from"], "b");
  EXPECT_EQ(env["fp"], fpB);
  EXPECT_FALSE(env.contains("to")) << env.dump();
  EXPECT_FALSE(env.contains("payload")) << env.dump();
  EXPECT_FALSE(mesh::VerifyEnvelope(*mesh::decodeEnvelope(gone->data)));
  EXPECT_TRUE(rt::Is(kv->Get("agent-Yg").error(), natsx::ErrNotFound));
  a->Stop(SIGTERM, 30s);
}

// Registry entries and heartbeats are anyone's to write: a card that
// contradicts a pin is not listed, and neither a card nor a heartbeat under
// A's own id raises a collision unless another key answers on A's inbox.
TEST(GatewayMeshRegistry, ForgedCardsAndHeartbeatsAreNotBelieved) {
  mesh::internal::TestNatsServer nats;
  ASSERT_TRUE(nats.ok()) << nats.failure();
  auto b = MustStart({.url = nats.url(), .id = "b"});
  auto a = MustStart({.url = nats.url(), .id = "a"});
  ASSERT_TRUE(a && b && Connected(*a) && Connected(*b));
  ASSERT_EQ(Dispatch(*a, {{"target", "b"}, {"skill", "ping"}}).status, 200);  // A pins B
  const std::string fpB = Status(*b)["fingerprint"];
  natsx::ConnPtr raw = Raw(nats);
  ASSERT_TRUE(raw);
  auto js = *raw->NewJetStream();
  ASSERT_TRUE(Eventually([&] { return js->OpenKV("mesh_registry").ok(); }, kMeshWait));
  auto kv = *js->OpenKV("mesh_registry");
  ASSERT_TRUE(Eventually([&] { return kv->Get("agent-Yg").ok(); }, kMeshWait));
  mesh::IdentityPtr outsider = *mesh::GenerateIdentity("a");
  auto card = [&](const std::string& id, const std::string& endpoint, const std::string& fp) {
    mesh::Manifest m;
    m.ID = m.Name = id;
    m.Capabilities = {"agent"};
    m.Endpoint = endpoint;
    m.Availability = "online";
    m.LastHeartbeat = mesh::timestamp();
    m.Fingerprint = fp;
    return ToJSON(m).dump();
  };

  ASSERT_FALSE(kv->Put("agent-Yg", card("b", "mesh.agent.evil.inbox", outsider->Fingerprint)));
  ASSERT_FALSE(
      kv->Put(mesh::registryKey("a"), card("a", "mesh.agent.evil.inbox", outsider->Fingerprint)));
  mesh::Envelope hb = mesh::newEnvelope("a", outsider.get(), mesh::MessageType::kHeartbeat, "", "");
  ASSERT_FALSE(mesh::attachPayload(
      outsider.get(), hb,
      std::optional<ojson>(mesh::ToJSON(mesh::HeartbeatPayload{mesh::timestamp()}))));
  ASSERT_FALSE(raw->Publish("mesh.heartbeat.a", *mesh::marshal(hb)));

  ApiAnswer listed = MeshCall(*a, "GET", "/api/mesh/agents");
  ASSERT_EQ(listed.status, 200) << listed.raw;
  ASSERT_EQ(AgentIDs(listed), std::vector<std::string>{"b"}) << listed.raw;
  EXPECT_EQ(listed.body["agents"][0]["fingerprint"], fpB) << "the real B, from its own answer";
  EXPECT_EQ(listed.body["agents"][0]["endpoint"], "mesh.agent.b.inbox");
  EXPECT_FALSE(Eventually([&] { return Status(*a).contains("idCollision"); }, Millis(5000)))
      << "no collision from an unverified claim";
  EXPECT_FALSE(FindLogLines(a->process().StderrLines(),
                            "ignoring a mesh card whose signature does not prove its identity")
                   .empty());

  // Junk entries behind B's card: the listing reads the bucket in one
  // bounded pass.
  ASSERT_FALSE(kv->Put("agent-Yg", card("b", "mesh.agent.b.inbox", fpB)));
  for (int i = 0; i < 3000; ++i) {
    ASSERT_FALSE(kv->Put(mesh::registryKey("junk-" + std::to_string(i)),
                         i % 2 ? "not json" : card("j", "x", "")));
  }
  auto strict = MustStart({.url = nats.url(), .id = "s", .args = {"-mesh-registry", "jetstream"}});
  ASSERT_TRUE(strict && Connected(*strict));
  const auto began = std::chrono::steady_clock::now();
  ApiAnswer many = MeshCall(*strict, "GET", "/api/mesh/agents");
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(many.status, 200) << many.raw;
  std::string registryLog;
  for (const LogLine& l :
       FindLogLines(strict->process().StderrLines(), "mesh registry listing cut short")) {
    registryLog += l.Attr("read").value_or("") + " read; ";
  }
  // The listing stops reading after its own budget of 500 ms; reading all
  // 3,000 entries one by one took several seconds. The margin is for a loaded
  // sanitizer build.
  EXPECT_LT(took, 3s) << registryLog;
  std::vector<std::string> ids = AgentIDs(many);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "b"), ids.end())
      << registryLog << many.raw.substr(0, 500);
  strict->Stop(SIGTERM, 30s);
  a->Stop(SIGTERM, 30s);
  b->Stop(SIGTERM, 30s);
}

TEST(GatewayMeshRegistry, AShortTimeToLiveExpiresAQuietEntry) {
  mesh::internal::TestNatsServer nats;
  ASSERT_TRUE(nats.ok()) << nats.failure();
  const std::vector<std::string> args = {"-mesh-registry", "jetstream", "-mesh-registry-ttl", "3s"};
  auto b = MustStart({.url = nats.url(), .id = "b", .args = args});
  auto a = MustStart({.url = nats.url(), .id = "a", .args = args});
  ASSERT_TRUE(a && b && Connected(*a) && Connected(*b));
  // B's heartbeat comes every 30 s; the entry it wrote lives 3 s.
  EXPECT_TRUE(Eventually([&] { return AgentIDs(MeshCall(*a, "GET", "/api/mesh/agents")).empty(); },
                         kMeshWait));
  ASSERT_EQ(MeshCall(*b, "POST", "/api/mesh/register").status, 200);
  EXPECT_EQ(AgentIDs(MeshCall(*a, "GET", "/api/mesh/agents")), std::vector<std::string>{"b"})
      << "registered again";
  a->Stop(SIGTERM, 30s);
  b->Stop(SIGTERM, 30s);
}

TEST(GatewayMeshRegistry, WithoutJetStreamDiscoveryBroadcastsAndJetStreamModeFails) {
  mesh::internal::TestNatsServer plain({.jetstream = false});
  ASSERT_TRUE(plain.ok()) << plain.failure();
  auto b = MustStart({.url = plain.url(), .id = "b"});
  auto a = MustStart({.url = plain.url(), .id = "a"});
  ASSERT_TRUE(a && b && Connected(*a) && Connected(*b));
  ASSERT_TRUE(Eventually(
      [&] {
        return !FindLogLines(a->process().StderrLines(),
                             "mesh discovery registry unavailable; using broadcast discovery")
                    .empty();
      },
      kMeshWait));
  ApiAnswer listed = MeshCall(*a, "GET", "/api/mesh/agents?capabilities=agent,,ostrivo%20");
  ASSERT_EQ(listed.status, 200) << listed.raw;
  EXPECT_EQ(AgentIDs(listed), std::vector<std::string>{"b"});
  EXPECT_EQ(AgentIDs(MeshCall(*a, "GET", "/api/mesh/agents?capabilities=agent,other")),
            std::vector<std::string>{});

  auto strict = MustStart({.url = plain.url(), .id = "s", .args = {"-mesh-registry", "jetstream"}});
  ASSERT_TRUE(strict);
  std::vector<LogLine> failed =
      FindLogLines(strict->process().StderrLines(), "mesh bridge failed to start");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(
      failed[0].Attr("err").value_or("").rfind(
          "mesh registry mode \"jetstream\" requires JetStream: JetStream is not available: ", 0),
      0u)
      << failed[0].Attr("err").value_or("");
  ojson st = Status(*strict);
  EXPECT_EQ(st["connected"], false);
  EXPECT_EQ(st["skills"], ojson::array());
  EXPECT_EQ(MeshCall(*strict, "POST", "/api/mesh/register").raw,
            "{\"error\":\"mesh is not connected\"}\n");
  strict->Stop(SIGTERM, 30s);
  a->Stop(SIGTERM, 30s);
  b->Stop(SIGTERM, 30s);
}

TEST(GatewayMeshURL, ThePasswordNeverShows) {
  // No server listens there; the connection failure names the URLs.
  const std::string url = "nats://ops:s3cret@127.0.0.1:9,nats://tok3n@127.0.0.1:10";
  auto g = MustStart({.url = url, .id = "a"});
  ASSERT_TRUE(g);
  ojson st = Status(*g);
  EXPECT_EQ(st["url"], "nats://ops:***@127.0.0.1:9,nats://***@127.0.0.1:10");
  EXPECT_EQ(st["lastError"].get<std::string>().rfind(
                "connect to NATS at nats://ops:***@127.0.0.1:9,nats://***@127.0.0.1:10: ", 0),
            0u)
      << st["lastError"];
  g->Stop(SIGTERM, 30s);
  const std::string all = g->process().Stderr();
  EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
  EXPECT_EQ(all.find("tok3n"), std::string::npos) << all;
  EXPECT_EQ(FindLogLines(g->process().StderrLines(), "mesh bridge failed to start").size(), 1u);
}

// ---- Mailbox -------------------------------------------------------------------------------

TEST(GatewayMeshMailbox, AMessageLeftWhileThePeerIsDownIsHandledWhenItStarts) {
  mesh::internal::TestNatsServer nats;
  ASSERT_TRUE(nats.ok()) << nats.failure();
  auto a = MustStart({.url = nats.url(), .id = "a", .args = {"-mesh-mailbox"}});
  ASSERT_TRUE(a && Connected(*a));
  EXPECT_EQ(Status(*a)["mailbox"].dump(),
            "{\"consumer\":\"" + mesh::mailboxDurableName("a") +
                "\",\"enabled\":true,\"running\":true,\"stream\":\"MESH_AGENT_MAILBOX\","
                "\"subject\":\"mesh.agent.a.mailbox\"}");
  EXPECT_TRUE(std::regex_match(mesh::mailboxDurableName("a"), std::regex("mailbox-[0-9a-f]{16}")));

  ApiAnswer sent = MeshCall(*a, "POST", "/api/mesh/mailbox",
                            R"({"target":"b","skill":"ping","input":{"n":1},"taskId":"t-1"})");
  ASSERT_EQ(sent.status, 202) << sent.raw;
  EXPECT_EQ(sent.body["accepted"], true);
  EXPECT_EQ(sent.body["sequence"], 1);
  EXPECT_EQ(sent.body["target"], "b");
  EXPECT_EQ(
      sent.body["note"],
      "queued in the peer's durable mailbox; it is not answered, and is delivered at least once");
  ASSERT_EQ(
      MeshCall(*a, "POST", "/api/mesh/mailbox", R"({"target":"b","skill":"invoke","input":{}})")
          .status,
      202);
  EXPECT_EQ(
      MeshCall(*a, "POST", "/api/mesh/mailbox", R"({"target":"b","skill":"ping","input":[1]})")
          .body["error"],
      "mailbox input must be a JSON object, got array");

  natsx::ConnPtr raw = Raw(nats);
  ASSERT_TRUE(raw);
  auto js = *raw->NewJetStream();
  rt::Result<natsx::StreamInfo> stream = js->GetStream("MESH_AGENT_MAILBOX");
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(stream->subjects, std::vector<std::string>{"mesh.agent.*.mailbox"});
  EXPECT_EQ(stream->description, "durable mailbox for mesh agents (mesh.agent.*.mailbox)");
  EXPECT_EQ(stream->retention, "Limits");
  EXPECT_EQ(stream->maxMsgs, 10000);
  EXPECT_EQ(stream->maxAge, 168h);
  EXPECT_TRUE(stream->fileStorage);
  EXPECT_TRUE(stream->discardOld);

  auto b = MustStart({.url = nats.url(), .id = "b", .args = {"-mesh-mailbox"}});
  ASSERT_TRUE(b && Connected(*b));
  std::vector<LogLine> handled;
  ASSERT_TRUE(Eventually(
      [&] {
        handled = FindLogLines(b->process().StderrLines(), "mailbox message handled");
        return !handled.empty();
      },
      kMeshWait));
  EXPECT_EQ(handled[0].Attr("from"), "a");
  EXPECT_EQ(handled[0].Attr("skill"), "ping");
  EXPECT_EQ(handled[0].Attr("taskId"), "t-1");
  EXPECT_EQ(handled[0].Attr("verified"), "true");
  EXPECT_EQ(handled[0].Attr("output").value_or("").rfind("{\"pong\":true,\"ts\":", 0), 0u);
  ASSERT_TRUE(Eventually(
      [&] {
        return !FindLogLines(b->process().StderrLines(),
                             "refusing a remote task on the mailbox subject: at-least-once "
                             "delivery cannot run it "
                             "exactly once")
                    .empty();
      },
      kMeshWait));

  // A request envelope on the mailbox subject has no reply path.
  mesh::IdentityPtr x = *mesh::GenerateIdentity("x");
  mesh::Envelope req = mesh::newEnvelope("x", x.get(), mesh::MessageType::kRequest, "b", "t-9");
  ASSERT_FALSE(mesh::attachPayload(x.get(), req, std::optional<ojson>(ojson{{"skill", "ping"}})));
  ASSERT_TRUE(js->Publish("mesh.agent.b.mailbox", *mesh::marshal(req)).ok());
  ASSERT_TRUE(Eventually(
      [&] {
        return !FindLogLines(b->process().StderrLines(),
                             "refusing a request on the mailbox subject: it has no reply path")
                    .empty();
      },
      kMeshWait));

  rt::Result<natsx::ConsumerInfo> consumer =
      js->GetConsumer("MESH_AGENT_MAILBOX", mesh::mailboxDurableName("b"));
  ASSERT_TRUE(consumer.ok());
  EXPECT_EQ(mesh::mailboxDurableName("b").size(), 24u);
  EXPECT_EQ(consumer->description, "mailbox for b");
  EXPECT_EQ(consumer->filterSubject, "mesh.agent.b.mailbox");
  EXPECT_TRUE(consumer->ackExplicit);
  EXPECT_TRUE(consumer->deliverAll);
  EXPECT_EQ(consumer->maxAckPending, 256);
  EXPECT_TRUE(Eventually(
      [&] {
        auto c = js->GetConsumer("MESH_AGENT_MAILBOX", mesh::mailboxDurableName("b"));
        return c.ok() && c->pending == 0 && c->ackPending == 0;
      },
      kMeshWait))
      << "handled and refused messages are all settled";
  EXPECT_EQ(FindLogLines(b->process().StderrLines(), "mailbox message handled").size(), 1u);
  b->Stop(SIGTERM, 30s);
  a->Stop(SIGTERM, 30s);
}

// A nats-server that comes back without its store: the stream, the
// consumers and the registry bucket are made again, and until they are the
// status says the mailbox is not running.
TEST(GatewayMeshMailbox, ALostStoreIsAcquiredAgainAndTheStatusSaysSoMeanwhile) {
  mesh::internal::TestNatsServer nats;
  ASSERT_TRUE(nats.ok()) << nats.failure();
  auto b = MustStart({.url = nats.url(), .id = "b", .args = {"-mesh-mailbox"}});
  auto a = MustStart({.url = nats.url(), .id = "a", .args = {"-mesh-mailbox"}});
  ASSERT_TRUE(a && b && Connected(*a) && Connected(*b));
  auto handled = [&] {
    return FindLogLines(b->process().StderrLines(), "mailbox message handled").size();
  };
  auto send = [&] {
    return MeshCall(*a, "POST", "/api/mesh/mailbox", R"({"target":"b","skill":"ping"})");
  };
  ASSERT_EQ(send().status, 202);
  ASSERT_TRUE(Eventually([&] { return handled() == 1; }, kMeshWait));

  // Back without JetStream: nothing can be acquired, and the status says so.
  // (A sender still reconnecting answers 503 "mesh is not connected" at once.)
  ASSERT_TRUE(nats.Restart({.jetstream = false}, false)) << nats.failure();
  ASSERT_TRUE(Eventually(
      [&] {
        ojson st = Status(*b);
        return st.value("connected", false) && st["mailbox"].value("running", true) == false &&
               Status(*a).value("connected", false);
      },
      kMeshWait))
      << Status(*b).dump();
  EXPECT_EQ(Status(*b)["mailbox"].value("error", "").rfind("acquire the mailbox again: ", 0), 0u)
      << Status(*b).dump();
  EXPECT_EQ(send().status, 502);

  // Back with JetStream on an empty store: the stream, the consumers and the
  // bucket are made again, and mail flows.
  ASSERT_TRUE(nats.Restart({}, false)) << nats.failure();
  ASSERT_TRUE(Eventually(
      [&] {
        ojson mb = Status(*b)["mailbox"];
        return mb.value("running", false) && !mb.contains("error");
      },
      kMeshWait))
      << Status(*b).dump();
  ASSERT_TRUE(Eventually([&] { return send().status == 202; }, kMeshWait));
  ASSERT_TRUE(Eventually([&] { return handled() == 2; }, kMeshWait));
  natsx::ConnPtr raw = Raw(nats);
  ASSERT_TRUE(raw);
  auto js = *raw->NewJetStream();
  EXPECT_TRUE(js->GetConsumer("MESH_AGENT_MAILBOX", mesh::mailboxDurableName("b")).ok());
  auto kv = js->OpenKV("mesh_registry");
  ASSERT_TRUE(kv.ok()) << "the registry bucket is made again";
  EXPECT_TRUE(Eventually([&] { return (*kv)->Get("agent-Yg").ok(); }, kMeshWait));
  a->Stop(SIGTERM, 30s);
  b->Stop(SIGTERM, 30s);
}

TEST(GatewayMeshMailbox, AForeignStreamUnderTheNameLeavesTheMeshRunning) {
  mesh::internal::TestNatsServer nats;
  ASSERT_TRUE(nats.ok()) << nats.failure();
  natsx::ConnPtr raw = Raw(nats);
  ASSERT_TRUE(raw);
  ASSERT_FALSE((*raw->NewJetStream())->AddStream({"MESH_AGENT_MAILBOX", "", {"other.>"}, 10, 1h}));
  auto b = MustStart({.url = nats.url(), .id = "b", .args = {"-mesh-mailbox"}});
  ASSERT_TRUE(b && Connected(*b));
  ojson mailbox = Status(*b)["mailbox"];
  EXPECT_EQ(mailbox["running"], false);
  const std::string want =
      "stream \"MESH_AGENT_MAILBOX\" already exists but does not capture \"mesh.agent.b.mailbox\" "
      "(its subjects are "
      "[other.>]); refusing to rewrite a stream this edge did not create — choose a free name with "
      "-mesh-mailbox-stream";
  EXPECT_EQ(mailbox["error"], want);
  std::vector<LogLine> failed = FindLogLines(
      b->process().StderrLines(), "mesh mailbox failed to start; the mesh continues without it");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, "ERROR");
  EXPECT_EQ(failed[0].Attr("err"), want);
  EXPECT_EQ(failed[0].Attr("stream"), "MESH_AGENT_MAILBOX");
  auto a = MustStart({.url = nats.url(), .id = "a"});
  ASSERT_TRUE(a && Connected(*a));
  EXPECT_EQ(Dispatch(*a, {{"target", "b"}, {"skill", "ping"}}).status, 200) << "the mesh runs on";
  a->Stop(SIGTERM, 30s);
  b->Stop(SIGTERM, 30s);
}

// ---- Invoke ------------------------------------------------------------------------------------

TEST(GatewayMeshInvoke, AScriptedAgentOnBAnswersAndEveryFailureHasItsCode) {
  mesh::internal::TestNatsServer nats;
  ASSERT_TRUE(nats.ok()) << nats.failure();
  TempDir dataB;
  const MeshGatewayOptions optB{.url = nats.url(),
                                .id = "b",
                                .args = {"-mesh-invoke-operations", "task,summarize"},
                                .data_dir = dataB.path()};
  auto b = MustStart(optB);
  auto a = MustStart({.url = nats.url(), .id = "a"});
  ASSERT_TRUE(a && b && Connected(*a) && Connected(*b));
  ScriptedTaskAgent desk(b->port(), "desk");
  ScriptedTaskAgent slow(b->port(), "slow", false);
  ASSERT_TRUE(desk.ok() && slow.ok());
  {
    ScriptedTaskAgent gone(b->port(), "gone");
    ASSERT_TRUE(gone.ok());
  }
  auto invoke = [&](const json& input) {
    return Dispatch(*a, {{"target", "b"}, {"skill", "invoke"}, {"input", input}});
  };
  ASSERT_TRUE(Eventually(
      [&] {
        return invoke({{"target", "gone"}, {"operation", "task"}}).body.value("error", "") ==
               "agent \"gone\" is offline";
      },
      kMeshWait))
      << "B keeps an agent that left, offline";

  ApiAnswer ok =
      invoke({{"target", "desk"}, {"operation", "task"}, {"arguments", {{"prompt", " hello "}}}});
  ASSERT_EQ(ok.status, 200) << ok.raw;
  const ojson& out = ok.body["payload"]["output"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "operation", "result", "conversation_id"}));
  EXPECT_EQ(out["agent"], "desk");
  EXPECT_EQ(out["operation"], "task");
  EXPECT_EQ(out["result"], ojson({{"text", "echo: hello"}}));
  EXPECT_EQ(out["conversation_id"].get<std::string>().rfind("remote-task-conv-", 0), 0u) << out;
  EXPECT_EQ(desk.LastPrompt(), "hello");

  struct Case {
    const char* name;
    json input;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"target and capability",
       {{"target", "desk"}, {"capability", "task"}, {"operation", "task"}},
       2001,
       "give either target or capability, not both"},
      {"neither",
       {{"operation", "task"}},
       2001,
       "invoke requires a target or a capability so the edge knows which agent to reach"},
      {"not attached",
       {{"target", "ghost"}, {"operation", "task"}},
       3002,
       "no agent \"ghost\" is attached to this edge"},
      {"offline", {{"target", "gone"}, {"operation", "task"}}, 3002, "agent \"gone\" is offline"},
      {"no capability",
       {{"capability", "paint"}, {"operation", "task"}},
       3002,
       "no online agent on this edge serves capability \"paint\""},
      {"operation",
       {{"target", "desk"}, {"operation", "Task"}},
       3001,
       "operation \"Task\" is not served by this edge"},
      {"short deadline",
       {{"target", "slow"},
        {"operation", "task"},
        {"timeout_ms", 1500},
        {"arguments", {{"prompt", "x"}}}},
       4001,
       "agent \"slow\" did not answer within the invocation deadline"},
      {"refused: unsupported",
       {{"target", "desk"}, {"operation", "summarize"}},
       3001,
       "agent \"desk\" refused the task: the desktop transport serves only the task operation"},
      {"refused: invalid",
       {{"target", "desk"}, {"operation", "task"}},
       2001,
       "agent \"desk\" refused the task: task arguments require a prompt"},
      {"refused: empty prompt",
       {{"target", "desk"}, {"operation", "task"}, {"arguments", {{"prompt", " "}}}},
       2001,
       "agent \"desk\" refused the task: task arguments require a non-empty prompt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiAnswer r = invoke(c.input);
    EXPECT_EQ(r.status, 502) << r.raw;
    EXPECT_EQ(r.body["error"], c.message);
    EXPECT_EQ(r.body["response"]["error"]["code"], c.code) << r.raw;
  }

  // An unsigned caller is refused: B requires a verified caller to invoke.
  natsx::ConnPtr raw = Raw(nats);
  ASSERT_TRUE(raw);
  mesh::Envelope req =
      mesh::newEnvelope("anon", nullptr, mesh::MessageType::kRequest, "b", "t-anon");
  ASSERT_FALSE(mesh::attachPayload(
      nullptr, req,
      std::optional<ojson>(
          ojson{{"skill", "invoke"}, {"input", {{"target", "desk"}, {"operation", "task"}}}})));
  const std::string inbox = raw->NewInbox();
  auto replies = *raw->SubscribeSync(inbox);
  ASSERT_FALSE(raw->Publish("mesh.agent.b.inbox", *mesh::marshal(req), inbox));
  rt::Result<natsx::Msg> refused = replies->Next(natsx::Millis(10000));
  ASSERT_TRUE(refused.ok());
  mesh::Envelope r = *mesh::decodeEnvelope(refused->data);
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Code, 4003);
  EXPECT_EQ(r.Error->Message,
            "caller \"anon\" did not present a verified identity, and this edge requires a signed, "
            "trusted caller to "
            "invoke an agent");
  EXPECT_FALSE(r.Error->Retryable);

  // B restarts on the same database: A's pin comes back before any traffic.
  const std::string fpA = Status(*a)["fingerprint"];
  b->Stop(SIGTERM, 30s);
  b = MustStart(optB);
  ASSERT_TRUE(b && Connected(*b));
  std::vector<LogLine> restored =
      FindLogLines(b->process().StderrLines(), "restored mesh trust pins");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].Attr("count"), "1");
  ApiAnswer trust = MeshCall(*b, "GET", "/api/mesh/trust");
  ASSERT_EQ(trust.body["count"], 1) << trust.raw;
  EXPECT_EQ(trust.body["peers"][0]["fingerprint"], fpA);
  a->Stop(SIGTERM, 30s);
  b->Stop(SIGTERM, 30s);
}

// Three gateways under the strictest settings, and a client that holds no
// trusted key: far-off times on every subject and left in the mailbox, huge
// time-outs and deep JSON on the API, a reply subject into the JetStream API.
// No gateway dies, none at its restart either, and the mailbox keeps its
// messages.
TEST(GatewayMeshHostileClient, NoMessageKillsAGatewayOrPurgesTheMailbox) {
  mesh::internal::TestNatsServer nats;
  ASSERT_TRUE(nats.ok()) << nats.failure();
  const std::vector<std::string> strict = {"-mesh-mailbox", "-mesh-verify-mode", "require"};
  TempDir dataB;
  MeshGatewayOptions optB{.url = nats.url(), .id = "b", .args = strict, .data_dir = dataB.path()};
  std::vector<std::unique_ptr<GatewayProcess>> gws;
  for (const char* id : {"a", "b", "c"}) {
    gws.push_back(MustStart(std::string(id) == "b"
                                ? optB
                                : MeshGatewayOptions{.url = nats.url(), .id = id, .args = strict}));
    ASSERT_TRUE(gws.back() && Connected(*gws.back())) << id;
  }
  natsx::ConnPtr raw = Raw(nats);
  ASSERT_TRUE(raw);
  auto js = *raw->NewJetStream();
  mesh::IdentityPtr x = *mesh::GenerateIdentity("x");
  auto envelope = [&](std::string_view type, const std::string& to, const std::string& ts) {
    mesh::Envelope e = mesh::newEnvelope("x", nullptr, type, to, "t1");
    EXPECT_FALSE(mesh::attachPayload(
        nullptr, e, std::optional<ojson>(ojson{{"skill", "ping"}, {"input", nullptr}})));
    e.TS = ts;
    return *mesh::marshal(e);  // unsigned: the time is read before any signature
  };
  for (const std::string& ts : std::vector<std::string>{
           "0001-01-01T00:00:00Z", "1677-09-21T00:12:43Z", "2263-01-01T00:00:00Z",
           "9999-12-31T23:59:59Z", std::string(40, '9') + "-01-01T00:00:00Z"}) {
    EXPECT_FALSE(raw->Publish("mesh.registry.discover",
                              envelope(mesh::MessageType::kDiscover, "REGISTRY", ts),
                              raw->NewInbox()));
    EXPECT_FALSE(raw->Publish("mesh.agent.b.inbox", envelope(mesh::MessageType::kRequest, "b", ts),
                              raw->NewInbox()));
    EXPECT_FALSE(raw->Publish("mesh.heartbeat.b", envelope(mesh::MessageType::kHeartbeat, "", ts)));
    ASSERT_TRUE(
        js->Publish("mesh.agent.b.mailbox", envelope(mesh::MessageType::kEmit, "b", ts)).ok());
  }
  // A reply subject into the JetStream API: the answer must not purge the mailbox.
  mesh::Envelope ask = mesh::newEnvelope("x", x.get(), mesh::MessageType::kRequest, "b", "t2");
  ASSERT_FALSE(mesh::attachPayload(
      x.get(), ask, std::optional<ojson>(ojson{{"skill", "ping"}, {"input", nullptr}})));
  ASSERT_FALSE(raw->Publish("mesh.agent.b.inbox", *mesh::marshal(ask),
                            "$JS.API.STREAM.PURGE.MESH_AGENT_MAILBOX"));
  ASSERT_FALSE(raw->Flush(natsx::Millis(5000)));

  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const struct {
    std::string method, target, body;
    int status;
  } api[] = {
      {"GET", "/api/mesh/tasks?before=9999-12-31T23:59:59Z", "", 400},
      {"GET", "/api/mesh/tasks?before=0001-01-01T00:00:00Z&role=executor", "", 400},
      {"POST", "/api/mesh/dispatch",
       R"({"target":"c","skill":"ping","timeoutMs":10000000000000000})", 400},
      {"POST", "/api/mesh/tasks", R"({"target":"c","createTimeoutMs":9223372036854775807})", 400},
      {"POST", "/api/mesh/dispatch", R"({"target":"c","skill":"ping","input":)" + deep + "}", 400},
  };
  for (const auto& c : api) {
    EXPECT_EQ(MeshCall(*gws[1], c.method, c.target, c.body).status, c.status)
        << c.target << " " << c.body;
  }
  ASSERT_TRUE(Eventually(
      [&] {
        return FindLogLines(gws[1]->process().StderrLines(), "refusing mailbox message").size() ==
               5;
      },
      kMeshWait));
  for (const auto& [from, to] : {std::pair{0, "b"}, {0, "c"}, {2, "a"}}) {
    ApiAnswer ping = Dispatch(*gws[from], {{"target", to}, {"skill", "ping"}});
    EXPECT_EQ(ping.status, 200) << to << ": " << ping.raw;
  }
  for (const auto& g : gws) EXPECT_FALSE(g->process().Exited()) << "a gateway died";
  // The stream still holds the five (terminated, not purged) messages.
  const std::string inbox = raw->NewInbox();
  auto info = *raw->SubscribeSync(inbox);
  ASSERT_FALSE(raw->Publish("$JS.API.STREAM.INFO.MESH_AGENT_MAILBOX", "", inbox));
  rt::Result<natsx::Msg> answer = info->Next(natsx::Millis(10000));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(json::parse(answer->data)["state"]["messages"], 5) << answer->data;

  // B starts again over its mailbox: the poison was terminated, nothing kills it.
  gws[1]->Stop(SIGTERM, 30s);
  gws[1] = MustStart(optB);
  ASSERT_TRUE(gws[1] && Connected(*gws[1]));
  EXPECT_EQ(Dispatch(*gws[0], {{"target", "b"}, {"skill", "ping"}}).status, 200);
  EXPECT_FALSE(gws[1]->process().Exited());
  for (const auto& g : gws) g->Stop(SIGTERM, 30s);
}

}  // namespace
}  // namespace bellwick::e2e
