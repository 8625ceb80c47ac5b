// The mesh agent and manager against a real nats-server: inbound request
// handling seen from a raw peer, dispatch between two agents (signed
// replies, forged replies, no responders, a stream that swallows the
// inbox), the registry and broadcast discovery, the mailbox, and invoke
// through the manager with a scripted invoker.
#include "mesh/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <regex>

#include "mesh/internal/agent_parts.h"
#include "mesh/internal/test_mesh.h"
#include "mesh/manager.h"
#include "mesh/nats.h"
#include "rt/json_text.h"

namespace bellwick::mesh {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

using internal::Eventually;
using internal::IdentityFor;
using internal::QuickConfig;

class MeshAgentTest : public internal::MeshNatsTest {};

// A raw peer: publishes bytes on an inbox and reads the one reply.
struct rawPeer {
  natsx::ConnPtr conn;
  std::optional<Envelope> ask(const std::string& subject, const std::string& bytes) {
    std::string inbox = conn->NewInbox();
    auto sub = *conn->SubscribeSync(inbox);
    EXPECT_FALSE(conn->Publish(subject, bytes, inbox));
    rt::Result<natsx::Msg> m = sub->Next(natsx::Millis(1500));
    if (!m) return std::nullopt;
    return *decodeEnvelope(m->data);
  }
};

TEST_F(MeshAgentTest, InboundRequestsAreAnsweredWithSignedCodedReplies) {
  auto b = NewAgent(IdentityFor("b"), QuickConfig(nats.url(), "b"));
  std::atomic<int> ran{0};
  b->RegisterSkill("fail",
                   [](rt::ContextPtr, const json&, const RequestMeta&) -> rt::Result<ojson> {
                     return rt::NewError("disk on fire");
                   });
  b->RegisterSkill("count",
                   [&](rt::ContextPtr, const json&, const RequestMeta&) -> rt::Result<ojson> {
                     ++ran;
                     return ojson{{"ok", true}};
                   });
  ASSERT_FALSE(b->Start(rt::Background()));
  rawPeer peer{*natsx::Connect(nats.url(), {})};
  IdentityPtr a = IdentityFor("a");
  auto request = [&](const std::string& skill, std::string_view type = MessageType::kRequest) {
    Envelope e = newEnvelope("a", a.get(), type, "b", "t1");
    attachPayload(a.get(), e, std::optional<ojson>(ToJSON(RequestPayload{skill, nullptr, "", ""})));
    return *marshal(e);
  };
  struct Case {
    std::string name, bytes;
    int code;
    std::string message;
    bool retryable;
  };
  const Case cases[] = {
      {"not json", "{nope", 2001, "malformed envelope", false},
      {"unknown skill", request("nope"), 3001, "Skill \"nope\" not found", false},
      {"plain failure", request("fail"), 5001, "disk on fire", true},
  };
  for (const Case& c : cases) {
    std::optional<Envelope> r = peer.ask("mesh.agent.b.inbox", c.bytes);
    ASSERT_TRUE(r) << c.name;
    ASSERT_TRUE(r->Error) << c.name;
    EXPECT_EQ(r->Error->Code, c.code) << c.name;
    EXPECT_EQ(r->Error->Message, c.message) << c.name;
    EXPECT_EQ(r->Error->Retryable, c.retryable) << c.name;
    EXPECT_FALSE(VerifyEnvelope(*r)) << c.name << ": error replies are signed";
    if (c.name == "not json") {
      EXPECT_EQ(r->InReplyTo, "");
    }
  }
  EXPECT_FALSE(peer.ask("mesh.agent.b.inbox", request("count", MessageType::kEmit)))
      << "emit on the inbox is dropped";
  EXPECT_FALSE(peer.conn->Publish("mesh.agent.b.inbox", request("count")));
  EXPECT_TRUE(Eventually([&] { return ran.load() == 1; }))
      << "a request without reply subject still runs";
  b->Stop();
}

TEST_F(MeshAgentTest, DispatchBetweenTwoAgents) {
  auto a = NewAgent(IdentityFor("a"), QuickConfig(nats.url(), "a"));
  // The manager loads its identity from a file of its own.
  char dir[] = "/tmp/bw-mesh-id-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  Config cb = QuickConfig(nats.url(), "b");
  cb.IdentityPath = std::string(dir) + "/b.json";
  auto mb = NewManager(cb);
  ASSERT_FALSE(mb->Start(rt::Background()));
  ASSERT_FALSE(a->Start(rt::Background()));

  DispatchResult r = a->Dispatch("b", "ping", nullptr, 10s);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.reply->Type, "respond");
  EXPECT_EQ(r.reply->From, "b");
  EXPECT_FALSE(VerifyEnvelope(*r.reply));
  EXPECT_EQ(json::parse(r.reply->Payload)["output"]["pong"], true);

  DispatchResult nope = a->Dispatch("b", "nope", nullptr, 10s);
  ASSERT_TRUE(nope.reply);
  EXPECT_EQ(nope.err.Message(), "Skill \"nope\" not found");

  auto started = std::chrono::steady_clock::now();
  DispatchResult none = a->Dispatch("c", "ping", nullptr, 60s);
  EXPECT_EQ(none.err.Message(),
            "dispatch \"ping\" to c: no reply on mesh.agent.c.inbox: no responders");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s)
      << "no responders ends the wait at once";

  EXPECT_EQ(a->Dispatch("c d", "ping", nullptr, 1s).err.Message(),
            "target \"c d\" cannot be used in a NATS subject (no blanks, \"*\", \">\" or empty "
            "dot-separated parts)");

  // B's trust store pinned A.
  std::vector<PeerPin> pins = mb->TrustPeers();
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0].Fingerprint, a->Fingerprint());
  mb->Stop();
  a->Stop();
}

TEST_F(MeshAgentTest, ForgedRepliesOnTheReplySubjectAreSkipped) {
  auto b = NewAgent(IdentityFor("b"), QuickConfig(nats.url(), "b"));
  b->RegisterSkill("ping",
                   [](rt::ContextPtr, const json&, const RequestMeta&) -> rt::Result<ojson> {
                     return ojson{{"pong", true}};
                   });
  ASSERT_FALSE(b->Start(rt::Background()));
  auto a = NewAgent(IdentityFor("a"), QuickConfig(nats.url(), "a"));
  ASSERT_FALSE(a->Start(rt::Background()));
  ASSERT_FALSE(a->Dispatch("b", "ping", nullptr, 10s).err);  // pins B's key on A

  // A forger listening on B's inbox answers first with another key.
  auto forger = *natsx::Connect(nats.url(), {});
  IdentityPtr fake = IdentityFor("b");
  auto sub = *forger->Subscribe("mesh.agent.b.inbox", [&](natsx::Msg m) {
    Envelope req = *decodeEnvelope(m.data);
    Envelope rep = replyEnvelope("b", fake.get(), &req);
    attachPayload(fake.get(), rep, std::optional<ojson>(ojson{{"output", "forged"}}));
    forger->Publish(m.reply, *marshal(rep));
  });
  ASSERT_FALSE(forger->Flush(natsx::Millis(5000)));
  DispatchResult r = a->Dispatch("b", "ping", nullptr, 10s);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(json::parse(r.reply->Payload)["output"]["pong"], true);

  b->Stop();
  DispatchResult onlyForged = a->Dispatch("b", "ping", nullptr, 2s);
  EXPECT_NE(onlyForged.err.Message().find("(1 reply(ies) refused: identity of \"b\""),
            std::string::npos)
      << onlyForged.err.Message();
  a->Stop();
}

TEST_F(MeshAgentTest, AStreamCapturingTheInboxIsNamed) {
  auto conn = *natsx::Connect(nats.url(), {});
  auto js = *conn->NewJetStream();
  ASSERT_FALSE(js->AddStream({"CATCHALL", "", {"mesh.agent.>"}, 100, 1h}));
  auto a = NewAgent(IdentityFor("a"), QuickConfig(nats.url(), "a"));
  ASSERT_FALSE(a->Start(rt::Background()));
  DispatchResult r = a->Dispatch("ghost", "ping", nullptr, 1s);
  EXPECT_NE(
      r.err.Message().find(
          "no reply on mesh.agent.ghost.inbox within 1s (1 JetStream publish ack(s) received"),
      std::string::npos)
      << r.err.Message();
  a->Stop();
}

TEST_F(MeshAgentTest, StartAndStopAreIdempotentAndAFailedStartLeavesNothing) {
  auto a = NewAgent(IdentityFor("a"), QuickConfig("nats://127.0.0.1:1", "a"));
  rt::Error err = a->Start(rt::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("connect to NATS at nats://127.0.0.1:1: ", 0), 0u) << err.Message();
  EXPECT_FALSE(a->Connected());
  a->Stop();
  a->Stop();

  Config jsOnly = QuickConfig(nats.url(), "b");
  internal::TestNatsServer plain({.jetstream = false});
  ASSERT_TRUE(plain.ok());
  jsOnly.URL = plain.url();
  jsOnly.RegistryMode = "jetstream";
  auto b = NewAgent(IdentityFor("b"), jsOnly);
  err = b->Start(rt::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("mesh registry mode \"jetstream\" requires JetStream: ", 0), 0u)
      << err.Message();
  EXPECT_FALSE(b->Connected());

  auto c = NewAgent(IdentityFor("c"), QuickConfig(nats.url(), "c"));
  ASSERT_FALSE(c->Start(rt::Background()));
  ASSERT_FALSE(c->Start(rt::Background()));
  EXPECT_TRUE(c->Connected());
  c->Stop();
  c->Stop();
  EXPECT_FALSE(c->Connected());
}

// Stop tells the handlers under way through their context and joins the
// agent's threads: none is left to run once its owner (here the test) has
// gone, nor to hold OpenSSL state past the process's clean-up at exit.
TEST_F(MeshAgentTest, StopEndsTheHandlersUnderWayAndJoinsTheWorkers) {
  auto b = NewAgent(IdentityFor("b"), QuickConfig(nats.url(), "b"));
  std::atomic<bool> entered{false}, cancelled{false}, returned{false};
  b->RegisterSkill("wait",
                   [&](rt::ContextPtr ctx, const json&, const RequestMeta&) -> rt::Result<ojson> {
                     entered = true;
                     cancelled = ctx->WaitBlocking(std::chrono::seconds(60));
                     returned = true;
                     return ojson{{"waited", true}};
                   });
  ASSERT_FALSE(b->Start(rt::Background()));
  auto peer = *natsx::Connect(nats.url(), {});
  IdentityPtr a = IdentityFor("a");
  Envelope e = newEnvelope("a", a.get(), MessageType::kRequest, "b", "t1");
  attachPayload(a.get(), e, std::optional<ojson>(ToJSON(RequestPayload{"wait", nullptr, "", ""})));
  ASSERT_FALSE(peer->Publish("mesh.agent.b.inbox", *marshal(e)));
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  b->Stop();
  EXPECT_TRUE(returned.load()) << "Stop returned while a handler still ran";
  EXPECT_TRUE(cancelled.load()) << "the handler's context ends with the agent";
}

TEST_F(MeshAgentTest, RegistryAndBroadcastDiscovery) {
  Config cb = QuickConfig(nats.url(), "b");
  cb.RegistryMode = "jetstream";
  auto b = NewAgent(IdentityFor("b"), cb);
  ASSERT_FALSE(b->Start(rt::Background()));
  Config ca = cb;
  ca.AgentID = ca.Name = "a";
  auto a = NewAgent(IdentityFor("a"), ca);
  ASSERT_FALSE(a->Start(rt::Background()));

  auto conn = *natsx::Connect(nats.url(), {});
  auto js = *conn->NewJetStream();
  auto kv = *js->OpenKV("mesh_registry");
  EXPECT_EQ(registryKey("b"), "agent-Yg");
  ASSERT_TRUE(kv->Get("agent-Yg"));

  auto found = a->Discover(rt::Background(), {}, {}, "");
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].ID, "b");

  b->Stop();
  EXPECT_TRUE(rt::Is(kv->Get("agent-Yg").error(), natsx::ErrNotFound)) << "stop deletes the entry";
  a->Stop();

  internal::TestNatsServer plain({.jetstream = false});
  ASSERT_TRUE(plain.ok());
  auto p = NewAgent(IdentityFor("p"), QuickConfig(plain.url(), "p"));
  auto q = NewAgent(IdentityFor("q"), QuickConfig(plain.url(), "q"));
  ASSERT_FALSE(p->Start(rt::Background()));
  ASSERT_FALSE(q->Start(rt::Background()));
  auto peers = p->Discover(rt::Background(), {}, {}, "");
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->size(), 1u) << "broadcast never returns the asking agent";
  EXPECT_EQ((*peers)[0].ID, "q");
  p->Stop();
  q->Stop();
}

TEST_F(MeshAgentTest, MailboxDeliversWhatWaitedAndRefusesInvoke) {
  Config cb = QuickConfig(nats.url(), "b");
  cb.MailboxEnabled = true;
  Config ca = cb;
  ca.AgentID = ca.Name = "a";
  auto a = NewAgent(IdentityFor("a"), ca);
  ASSERT_FALSE(a->Start(rt::Background()));  // creates the stream
  ASSERT_TRUE(a->MailboxStatus()["running"].get<bool>());
  EXPECT_EQ(a->MailboxStatus()["consumer"], mailboxDurableName("a"));
  EXPECT_EQ(mailboxDurableName("a").size(), 8u + 16u);

  rt::Result<uint64_t> seq = a->SendMailboxMessage("b", "note", json{{"n", 1}}, "t1");
  ASSERT_TRUE(seq) << seq.error().Message();
  ASSERT_TRUE(a->SendMailboxMessage("b", "invoke", json::object(), "t2"));

  std::mutex mu;
  std::vector<json> got;
  std::atomic<int> invoked{0};
  auto b = NewAgent(IdentityFor("b"), cb);
  b->RegisterSkill("note",
                   [&](rt::ContextPtr, const json& in, const RequestMeta&) -> rt::Result<ojson> {
                     std::lock_guard lk(mu);
                     got.push_back(in);
                     return ojson{{"seen", true}};
                   });
  b->RegisterSkill("invoke",
                   [&](rt::ContextPtr, const json&, const RequestMeta&) -> rt::Result<ojson> {
                     ++invoked;
                     return ojson::object();
                   });
  ASSERT_FALSE(b->Start(rt::Background()));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return got.size() == 1;
  }));
  EXPECT_EQ(got[0], (json{{"n", 1}}));
  EXPECT_EQ(invoked.load(), 0);
  b->Stop();
  a->Stop();

  auto off = NewAgent(IdentityFor("o"), QuickConfig(nats.url(), "o"));
  EXPECT_EQ(off->SendMailboxMessage("", "x", nullptr, "").error().Message(),
            "the mailbox is not enabled on this edge; start it with -mesh-mailbox");
}

// A raw responder on r's inbox that answers each request as the case says.
TEST_F(MeshAgentTest, RepliesMustAnswerTheRequestFromTheTargetAndBeSignedUnderRequire) {
  auto conn = *natsx::Connect(nats.url(), {});
  IdentityPtr r = IdentityFor("r"), q = IdentityFor("q");
  std::mutex mu;
  std::string mode;
  auto sub = *conn->Subscribe("mesh.agent.r.inbox", [&](natsx::Msg m) {
    Envelope req = *decodeEnvelope(m.data);
    std::string how;
    {
      std::lock_guard lk(mu);
      how = mode;
    }
    const Identity* signer = how == "unsigned"       ? nullptr
                             : how == "from another" ? q.get()
                                                     : r.get();
    Envelope rep = replyEnvelope(how == "from another" ? "q" : "r", signer, &req);
    if (how == "another request") rep.InReplyTo = "not-the-request";
    if (how == "to another") rep.To = "z";
    attachPayload(signer, rep, std::optional<ojson>(ojson{{"output", how}}));
    conn->Publish(m.reply, *marshal(rep));
  });
  ASSERT_FALSE(conn->Flush(natsx::Millis(5000)));
  Config strict = QuickConfig(nats.url(), "s");
  strict.VerifyMode = "require";
  auto s = NewAgent(IdentityFor("s"), strict);
  auto p = NewAgent(IdentityFor("p"), QuickConfig(nats.url(), "p"));
  ASSERT_FALSE(s->Start(rt::Background()));
  ASSERT_FALSE(p->Start(rt::Background()));
  struct Case {
    std::string mode;
    AgentPtr caller;
    std::string refusal;  // empty: the reply is taken
  };
  const Case cases[] = {
      {"unsigned", p, ""},  // r has no pin yet
      {"signed", p, ""},
      {"unsigned", p, "sender \"r\" is unsigned but its identity is pinned"},
      {"unsigned", s, "sender \"r\" is unsigned and this mesh requires signed envelopes"},
      {"another request", p, "reply answers \"not-the-request\", not the request "},
      {"from another", p, "reply comes from \"q\", not \"r\""},
      {"to another", p, "reply is addressed to \"z\", not \"p\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + (c.caller == s ? " (require)" : ""));
    {
      std::lock_guard lk(mu);
      mode = c.mode;
    }
    DispatchResult d = c.caller->Dispatch("r", "x", nullptr, 1s);
    if (c.refusal.empty()) {
      ASSERT_FALSE(d.err) << d.err.Message();
      EXPECT_EQ(json::parse(d.reply->Payload)["output"], c.mode);
      continue;
    }
    const std::string err = d.err.Message();
    EXPECT_EQ(
        err.rfind(
            "dispatch \"x\" to r: no reply on mesh.agent.r.inbox within 1s (1 reply(ies) refused: ",
            0),
        0u)
        << err;
    EXPECT_NE(err.find(c.refusal), std::string::npos) << err;
  }
  s->Stop();
  p->Stop();
}

TEST_F(MeshAgentTest, AReplyOverTheLimitIsAnsweredWithItsSize) {
  Config cb = QuickConfig(nats.url(), "b");
  cb.MaxEnvelopeBytes = 4096;
  auto b = NewAgent(IdentityFor("b"), cb);
  b->RegisterSkill("big", [](rt::ContextPtr, const json&, const RequestMeta&) -> rt::Result<ojson> {
    return ojson(std::string(10000, 'x'));
  });
  ASSERT_FALSE(b->Start(rt::Background()));
  auto a = NewAgent(IdentityFor("a"), QuickConfig(nats.url(), "a"));
  ASSERT_FALSE(a->Start(rt::Background()));
  DispatchResult d = a->Dispatch("b", "big", nullptr, 10s);
  ASSERT_TRUE(d.reply && d.reply->Error) << d.err.Message();
  EXPECT_EQ(d.reply->Error->Code, 5001);
  EXPECT_TRUE(d.reply->Error->Retryable);
  EXPECT_TRUE(std::regex_match(d.reply->Error->Message,
                               std::regex("reply of 1[0-9]{4} bytes exceeds the 4096 byte limit")))
      << d.reply->Error->Message;
  EXPECT_FALSE(VerifyEnvelope(*d.reply));
  a->Stop();
  b->Stop();
}

TEST_F(MeshAgentTest, SubjectsAreCheckedAfterTheConnection) {
  Config cfg = QuickConfig(nats.url(), "a");
  cfg.MailboxEnabled = true;
  auto idle = NewAgent(IdentityFor("i"), cfg);
  EXPECT_TRUE(rt::Is(idle->Dispatch("a b", "ping", nullptr, 1s).err, ErrNotConnected));
  EXPECT_TRUE(rt::Is(idle->Emit("a b", nullptr), ErrNotConnected));
  auto a = NewAgent(IdentityFor("a"), cfg);
  ASSERT_FALSE(a->Start(rt::Background()));
  const std::string rule =
      " cannot be used in a NATS subject (no blanks, \"*\", \">\" or empty dot-separated parts)";
  for (const std::string bad : {"a b", "a\tb", "a.*", "a.>", ">", "a..b", ".a", "a.", "a\u00a0b"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(a->Dispatch(bad, "ping", nullptr, 1s).err.Message(),
              "target " + rt::JSONString(bad) + rule);
    EXPECT_EQ(a->SendMailboxMessage(bad, "ping", nullptr, "").error().Message(),
              "target " + rt::JSONString(bad) + rule);
    EXPECT_EQ(a->Emit(bad, nullptr).Message(), "event type " + rt::JSONString(bad) + rule);
  }
  auto noop = [](rt::ContextPtr, const std::string&, const std::string&, const EventPayload&) {};
  for (const std::string bad : {"a b", "a..b", "task."}) {
    SCOPED_TRACE(bad);
    rt::Result<natsx::SubPtr> sub = a->Subscribe(rt::Background(), bad, noop);
    ASSERT_FALSE(sub.ok());
    EXPECT_EQ(sub.error().Message(),
              "subject " + rt::JSONString(bad) + " is not a valid NATS subject");
  }
  EXPECT_TRUE(a->Subscribe(rt::Background(), "task.*", noop).ok())
      << "wildcards may be subscribed to";
  EXPECT_TRUE(a->Subscribe(rt::Background(), "", noop).ok());
  a->Stop();
}

TEST_F(MeshAgentTest, AFailedStartJoinsItsWorkersAndLeavesNoSubscription) {
  internal::TestNatsServer plain({.jetstream = false});
  ASSERT_TRUE(plain.ok());
  auto probe = NewAgent(IdentityFor("p"), QuickConfig(plain.url(), "p"));
  ASSERT_FALSE(probe->Start(rt::Background()));  // the client library's own threads now run
  const int before = internal::ThreadCount();
  Config cfg = QuickConfig(plain.url(), "b");
  cfg.RegistryMode = "jetstream";  // fails after the workers started
  auto b = NewAgent(IdentityFor("b"), cfg);
  ASSERT_TRUE(b->Start(rt::Background()));
  EXPECT_TRUE(Eventually([&] { return internal::ThreadCount() <= before; }))
      << internal::ThreadCount() << " threads, " << before << " before the start";
  EXPECT_EQ(probe->Dispatch("b", "ping", nullptr, 10s).err.Message(),
            "dispatch \"ping\" to b: no reply on mesh.agent.b.inbox: no responders")
      << "the inbox subscription is gone";
  probe->Stop();
}

TEST(MeshSubjects, PatternsAndKeys) {
  EXPECT_TRUE(subjectMatchesPattern("mesh.agent.*.mailbox", "mesh.agent.b.mailbox"));
  EXPECT_FALSE(subjectMatchesPattern("mesh.agent.*.mailbox", "mesh.agent.b.c.mailbox"));
  EXPECT_TRUE(subjectMatchesPattern("mesh.agent.>", "mesh.agent.b.c.mailbox"));
  EXPECT_FALSE(subjectMatchesPattern("mesh.agent", "mesh.agent.b.mailbox"));
  EXPECT_EQ(decodeRegistryKey(registryKey("acme/site 1/ü")), "acme/site 1/ü");
  EXPECT_FALSE(decodeRegistryKey("agent-Yg=="));
  EXPECT_FALSE(decodeRegistryKey("Yg"));
  EXPECT_EQ(natsx::RedactURL("nats://ops:secret@127.0.0.1:4222,nats://tok@h:1,nats://h:2"),
            "nats://ops:***@127.0.0.1:4222,nats://***@h:1,nats://h:2");
  EXPECT_EQ(truncateForLog(ojson(std::string(300, 'x'))).size(), 256u + 3u);
}

// A scripted invoker: answers at once, or fails as told.
class scriptedInvoker : public LocalInvoker {
 public:
  rt::Result<LocalInvokeResult> InvokeLocalAgent(rt::ContextPtr,
                                                 const LocalInvokeRequest& req) override {
    if (fail) return fail;
    LocalInvokeResult r;
    if (!refusal.empty()) {
      r.ErrorCode = refusal;
      r.ErrorMessage = " too busy ";
      return r;
    }
    r.OK = true;
    r.Result = json{{"text", "done: " + req.Arguments}}.dump();
    r.ConversationID = "conv-1";
    return r;
  }
  rt::Error fail;
  std::string refusal;
};

TEST_F(MeshAgentTest, InvokeThroughTheManager) {
  char dir[] = "/tmp/bw-mesh-id-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  Config cb = QuickConfig(nats.url(), "b");
  cb.IdentityPath = std::string(dir) + "/b.json";
  auto mb = NewManager(cb);
  auto invoker = std::make_shared<scriptedInvoker>();
  mb->SetLocalInvoker(invoker);
  mb->SetLocalAgentsProvider([] {
    return std::vector<LocalAgent>{{"desk", "Desk", true, "1", 1, {"task"}},
                                   {"off", "", false, "", 0, {"task"}}};
  });
  ASSERT_FALSE(mb->Start(rt::Background()));
  auto a = NewAgent(IdentityFor("a"), QuickConfig(nats.url(), "a"));
  ASSERT_FALSE(a->Start(rt::Background()));

  DispatchResult ok = a->Dispatch(
      "b", "invoke",
      json{{"target", "DESK"}, {"operation", "task"}, {"arguments", {{"prompt", "hi"}}}}, 10s);
  ASSERT_FALSE(ok.err) << ok.err.Message();
  EXPECT_EQ(
      json::parse(ok.reply->Payload)["output"].dump(),
      R"({"agent":"desk","conversation_id":"conv-1","operation":"task","result":{"text":"done: {\"prompt\":\"hi\"}"}})");
  EXPECT_EQ(ok.reply->Payload.find("\"agent\""), 11u)
      << "output keys keep their order: " << ok.reply->Payload;

  struct Case {
    json input;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {json{{"target", "desk"}, {"capability", "task"}, {"operation", "task"}}, 2001,
       "give either target or capability, not both"},
      {json{{"target", "off"}, {"operation", "task"}}, 3002, "agent \"off\" is offline"},
      {json{{"target", "ghost"}, {"operation", "task"}}, 3002,
       "no agent \"ghost\" is attached to this edge"},
      {json{{"target", "desk"}, {"operation", "Task"}}, 3001,
       "operation \"Task\" is not served by this edge"},
      {json("text"), 2001, "invoke input is malformed: input is a JSON string, not an object"},
      {json{{"target", "desk"}, {"operation", "task"}, {"async", true}}, 5001,
       "this edge has no task store configured; it cannot accept async tasks"},
  };
  for (const Case& c : cases) {
    DispatchResult r = a->Dispatch("b", "invoke", c.input, 10s);
    ASSERT_TRUE(r.reply && r.reply->Error) << c.input.dump();
    EXPECT_EQ(r.reply->Error->Code, c.code) << c.input.dump();
    EXPECT_EQ(r.reply->Error->Message, c.message) << c.input.dump();
  }
  invoker->refusal = " BUSY ";
  DispatchResult busy =
      a->Dispatch("b", "invoke", json{{"target", "desk"}, {"operation", "task"}}, 10s);
  ASSERT_TRUE(busy.reply && busy.reply->Error);
  EXPECT_EQ(busy.reply->Error->Code, 4001);
  EXPECT_EQ(busy.reply->Error->Message, "agent \"desk\" refused the task: too busy");
  invoker->refusal.clear();
  invoker->fail = ErrLocalAgentOffline;
  DispatchResult gone =
      a->Dispatch("b", "invoke", json{{"target", "desk"}, {"operation", "task"}}, 10s);
  ASSERT_TRUE(gone.reply && gone.reply->Error);
  EXPECT_EQ(gone.reply->Error->Code, 3002);
  EXPECT_EQ(gone.reply->Error->Message, "agent \"desk\" is not reachable");
  a->Stop();
  mb->Stop();
}

TEST(MeshManager, DisabledStatusAndFailures) {
  auto m = NewManager(DefaultConfig());
  ASSERT_FALSE(m->Start(rt::Background()));
  ojson s = m->Status();
  EXPECT_EQ(s["enabled"], false);
  EXPECT_EQ(s["connected"], false);
  EXPECT_EQ(s["skills"], ojson::array());
  EXPECT_TRUE(rt::Is(m->Register().error(), ErrNotConnected));
  EXPECT_TRUE(m->TrustPeers().empty());
}

}  // namespace
}  // namespace bellwick::mesh
