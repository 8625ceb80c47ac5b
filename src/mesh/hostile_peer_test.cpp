// The mesh agent against a NATS client that holds no trusted key and sends
// what it likes, on a real nats-server: times no clock can hold, durations
// that overflow, JSON nested past the depth limit, reply subjects into the
// server's own APIs, floods that would take every inbox worker, start a
// thread per task or spend another peer's rate, fresh ids and self-made keys
// by the thousand, ids of a megabyte, targets longer than a subject may be,
// and replies naming new ids during a dispatch. Each test ends by checking
// that the agent still answers.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "mesh/agent.h"
#include "mesh/internal/test_mesh.h"
#include "mesh/nats.h"

namespace bellwick::mesh {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

using internal::Eventually;
using internal::IdentityFor;
using internal::QuickConfig;

class HostilePeerTest : public internal::MeshNatsTest {
 protected:
  // An envelope of `type` from `from` to `to`, with `payload`, its "ts"
  // edited by `ts` (when not empty) and then signed by `by` (when present).
  static std::string Build(const std::string& from, const Identity* by, std::string_view type,
                           const std::string& to, const std::optional<ojson>& payload,
                           const std::string& ts = "") {
    Envelope e = newEnvelope(from, nullptr, type, to, "t1");
    if (payload) {
      EXPECT_FALSE(attachPayload(nullptr, e, payload));
    }
    if (!ts.empty()) e.TS = ts;
    if (by) {
      EXPECT_FALSE(Sign(by, e));
    }
    return *marshal(e);
  }
  static std::string Request(const std::string& from, const Identity* by, const std::string& to,
                             const std::string& skill, const json& input = nullptr,
                             const std::string& ts = "") {
    return Build(from, by, MessageType::kRequest, to, ToJSON(RequestPayload{skill, input, "", ""}),
                 ts);
  }

  // Sends `bytes` on `subject` and returns the first reply within `wait`.
  std::optional<Envelope> Ask(const std::string& subject, const std::string& bytes,
                              std::chrono::milliseconds wait = 5s) {
    std::string inbox = raw_->NewInbox();
    auto sub = *raw_->SubscribeSync(inbox);
    EXPECT_FALSE(raw_->Publish(subject, bytes, inbox));
    rt::Result<natsx::Msg> m = sub->Next(natsx::Millis(wait));
    sub->Unsubscribe();
    if (!m) return std::nullopt;
    rt::Result<Envelope> env = decodeEnvelope(m->data);
    if (!env) return std::nullopt;
    return *env;
  }

  // True when `agent` answers a ping from a well-behaved peer within `wait`.
  bool Answers(const std::string& agent, std::chrono::milliseconds wait = 5s) {
    std::optional<Envelope> r =
        Ask(inboxSubject(agent), Request("probe", probe_.get(), agent, "ping"), wait);
    return r && !r->Error;
  }

  void SetUp() override {
    internal::MeshNatsTest::SetUp();
    rt::Result<natsx::ConnPtr> c = natsx::Connect(nats.url(), {});
    ASSERT_TRUE(c) << c.error().Message();
    raw_ = *c;
  }

  // The messages the stream holds now, asked of the server's JetStream API.
  int64_t StreamMessages(const std::string& stream) {
    std::string inbox = raw_->NewInbox();
    auto sub = *raw_->SubscribeSync(inbox);
    EXPECT_FALSE(raw_->Publish("$JS.API.STREAM.INFO." + stream, "", inbox));
    rt::Result<natsx::Msg> m = sub->Next(natsx::Millis(5000));
    sub->Unsubscribe();
    if (!m) return -1;
    json info = json::parse(m->data, nullptr, false);
    return info.is_object() ? info["state"].value("messages", int64_t{-1}) : -1;
  }

  // The next `n` answers on `answers` are refusals with `code` and `message`.
  template <class Sub>
  static void ExpectRefusals(Sub& answers, int n, int64_t code, const std::string& message) {
    for (int i = 0; i < n; ++i) {
      rt::Result<natsx::Msg> m = answers->Next(natsx::Millis(10000));
      ASSERT_TRUE(m) << i;
      Envelope r = *decodeEnvelope(m->data);
      ASSERT_TRUE(r.Error) << i;
      EXPECT_EQ(r.Error->Code, code);
      EXPECT_EQ(r.Error->Retryable, retryableCode(static_cast<int>(code)));
      EXPECT_EQ(r.Error->Message, message);
    }
  }

  static AgentPtr WithPing(AgentPtr a) {
    a->RegisterSkill("ping",
                     [](rt::ContextPtr, const json&, const RequestMeta&) -> rt::Result<ojson> {
                       return ojson{{"pong", true}};
                     });
    return a;
  }

  natsx::ConnPtr raw_;
  IdentityPtr probe_ = IdentityFor("probe");
};

// A "slow" skill whose calls hold their inbox worker until Release (or 60 s);
// released at the latest when it goes, before the agents stop.
struct slowSkill {
  explicit slowSkill(const AgentPtr& a) {
    a->RegisterSkill("slow",
                     [this](rt::ContextPtr, const json&, const RequestMeta&) -> rt::Result<ojson> {
                       ++running;
                       std::unique_lock lk(mu);
                       cv.wait_for(lk, 60s, [&] { return released; });
                       return ojson{{"slow", true}};
                     });
  }
  ~slowSkill() { Release(); }
  void Release() {
    {
      std::lock_guard lk(mu);
      released = true;
    }
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> running{0};
};

// Stops the agents when the test's scope ends, early returns included,
// before the locals their handlers point at are gone.
struct stopAtEnd {
  std::vector<AgentPtr> agents;
  ~stopAtEnd() {
    for (const AgentPtr& a : agents) a->Stop();
  }
};

// Years the clock cannot hold, and one that is not a year.
std::vector<std::string> FarOffTimes() {
  return {"0001-01-01T00:00:00Z", "1677-09-21T00:12:43Z", "2263-01-01T00:00:00Z",
          "9999-12-31T23:59:59.999999999Z", std::string(40, '9') + "-01-01T00:00:00Z"};
}

TEST_F(HostilePeerTest, FarOffTimesAreRefusedAtEveryEntryPoint) {
  const std::vector<std::string> times = FarOffTimes();
  Config cb = QuickConfig(nats.url(), "b");
  cb.MailboxEnabled = true;
  cb.RegistryMode = "jetstream";
  cb.VerifyMode = "require";
  Config ca = cb;
  ca.AgentID = ca.Name = "a";
  IdentityPtr forger = IdentityFor("x");
  auto a = WithPing(NewAgent(IdentityFor("a"), ca));
  ASSERT_FALSE(a->Start(rt::Background()));  // creates the mailbox stream and the registry bucket
  stopAtEnd stopA{{a}};

  // Poison left waiting for b: mailbox messages and registry entries.
  auto js = *raw_->NewJetStream();
  auto kv = *js->OpenKV("mesh_registry");
  for (size_t i = 0; i < times.size(); ++i) {
    std::string note = Build("x", forger.get(), MessageType::kEmit, "b",
                             ToJSON(RequestPayload{"note", json{{"n", i}}, "", ""}), times[i]);
    ASSERT_TRUE(js->Publish(mailboxSubject("b"), note));
    Manifest m;
    m.ID = m.Name = "z" + std::to_string(i);
    m.Endpoint = inboxSubject(m.ID);
    m.Availability = "online";
    m.LastHeartbeat = times[i];
    ASSERT_FALSE(kv->Put(registryKey(m.ID), ToJSON(m).dump()));
  }
  ASSERT_TRUE(a->SendMailboxMessage("b", "note", json{{"n", "good"}}, "t2"));

  internal::LogCapture logs;
  std::mutex mu;
  std::vector<json> notes;
  auto b = WithPing(NewAgent(IdentityFor("b"), cb));
  b->RegisterSkill("note",
                   [&](rt::ContextPtr, const json& in, const RequestMeta&) -> rt::Result<ojson> {
                     std::lock_guard lk(mu);
                     notes.push_back(in);
                     return ojson::object();
                   });
  ASSERT_FALSE(b->Start(rt::Background()));
  stopAtEnd stopB{{b}};
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return !notes.empty();
  }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(notes, (std::vector<json>{json{{"n", "good"}}}))
        << "only the good mailbox message ran";
  }
  std::vector<std::string> refused = logs.With("refusing mailbox message");
  ASSERT_EQ(refused.size(), times.size());
  for (const std::string& line : refused) {
    EXPECT_TRUE(line.find("clock skew window") != std::string::npos ||
                line.find("is not RFC3339") != std::string::npos)
        << line;
  }

  for (const std::string& ts : times) {
    // The inbox answers with the clock refusal.
    std::optional<Envelope> r =
        Ask(inboxSubject("b"), Request("x", forger.get(), "b", "ping", nullptr, ts));
    ASSERT_TRUE(r && r->Error) << ts;
    EXPECT_EQ(r->Error->Code, Code::kInvalid) << ts;
    const bool fourDigits = ts.size() < 40;
    EXPECT_NE(r->Error->Message.find(fourDigits ? "outside the 5m0s clock skew window"
                                                : "is not RFC3339"),
              std::string::npos)
        << ts << ": " << r->Error->Message;
    // Discovery and the heartbeat subject drop it without an answer.
    EXPECT_FALSE(raw_->Publish(
        heartbeatSubject("b"),
        Build("b", forger.get(), MessageType::kHeartbeat, "", ToJSON(HeartbeatPayload{ts}), ts)));
    std::string discover = Build("x", forger.get(), MessageType::kDiscover,
                                 std::string(kRegistryAddressee), ojson::object(), ts);
    EXPECT_FALSE(Ask("mesh.registry.discover", discover, 300ms)) << ts;
  }

  // Registry entries with such heartbeats are judged by their age in the bucket.
  auto found = a->Discover(rt::Background(), {}, {}, "");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_TRUE(
      std::any_of(found->begin(), found->end(), [](const Manifest& m) { return m.ID == "b"; }));
  EXPECT_TRUE(Answers("b"));
  EXPECT_TRUE(Answers("a"));
  b->Stop();
  a->Stop();
}

// A reply goes only where a reply may go: never into the server's "$" APIs,
// never to a subject with wildcards or empty parts.
TEST_F(HostilePeerTest, RepliesAreNeverPublishedIntoTheServersAPIs) {
  Config ca = QuickConfig(nats.url(), "a");
  ca.MailboxEnabled = true;
  auto a = NewAgent(IdentityFor("a"), ca);
  ASSERT_FALSE(a->Start(rt::Background()));
  ASSERT_TRUE(a->SendMailboxMessage("c", "note", json{{"n", 1}}, "t1"));
  ASSERT_TRUE(a->SendMailboxMessage("c", "note", json{{"n", 2}}, "t2"));
  ASSERT_EQ(StreamMessages("MESH_AGENT_MAILBOX"), 2);

  auto b = WithPing(NewAgent(IdentityFor("b"), QuickConfig(nats.url(), "b")));
  ASSERT_FALSE(b->Start(rt::Background()));
  stopAtEnd stopB{{b}};
  internal::LogCapture logs;
  IdentityPtr x = IdentityFor("x");
  const std::string refused[] = {"$JS.API.STREAM.PURGE.MESH_AGENT_MAILBOX",
                                 "$KV.mesh_registry.agent-Yg",
                                 "$SYS.REQ.SERVER.PING",
                                 "_INBOX.*",
                                 "_INBOX.>",
                                 "_INBOX..x",
                                 "_INBOX.x."};
  for (const std::string& reply : refused) {
    // An answer and an error answer alike, and a discovery request.
    EXPECT_FALSE(raw_->Publish(inboxSubject("b"), Request("x", x.get(), "b", "ping"), reply));
    EXPECT_FALSE(raw_->Publish(inboxSubject("b"), Request("x", x.get(), "b", "nope"), reply));
    EXPECT_FALSE(raw_->Publish("mesh.registry.discover",
                               Build("x", x.get(), MessageType::kDiscover,
                                     std::string(kRegistryAddressee), ojson::object()),
                               reply));
  }
  // Every one is dropped, with one WARN from each agent that heard the
  // discovery requests (or, before, the purge has run).
  EXPECT_TRUE(Eventually([&] {
    return logs.Count("dropping a mesh reply to a subject that may not be answered") == 2 ||
           StreamMessages("MESH_AGENT_MAILBOX") != 2;
  }));
  EXPECT_TRUE(Answers("b")) << "a good request behind them is answered";
  EXPECT_EQ(StreamMessages("MESH_AGENT_MAILBOX"), 2) << "the purge did not run";
  EXPECT_EQ(logs.Count("dropping a mesh reply to a subject that may not be answered"), 2u)
      << "the WARN is thinned";
  for (const char* ok : {"_INBOX.abc.def", "reply.to-me_1", "a"})
    EXPECT_TRUE(validReplySubject(ok)) << ok;
  for (const std::string& bad : refused) EXPECT_FALSE(validReplySubject(bad)) << bad;
  for (const char* bad : {"", "a b", "a\tb", ".a", "$"})
    EXPECT_FALSE(validReplySubject(bad)) << bad;
  b->Stop();
  a->Stop();
}

// Depth counts every level of the envelope; the inbox, the mailbox, events
// and registry entries all stop at 512.
TEST_F(HostilePeerTest, NestingPastTheDepthLimitIsRefusedAtEveryEntryPoint) {
  Config cb = QuickConfig(nats.url(), "b");
  cb.MailboxEnabled = true;
  cb.RegistryMode = "jetstream";
  auto b = WithPing(NewAgent(IdentityFor("b"), cb));
  std::atomic<int> deepest{0};
  auto depthOf = [](const json& v) {
    int d = 0;
    for (const json* p = &v; p->is_array() && !p->empty(); p = &(*p)[0]) ++d;
    return d;
  };
  b->RegisterSkill("note",
                   [&](rt::ContextPtr, const json& in, const RequestMeta&) -> rt::Result<ojson> {
                     deepest = std::max(deepest.load(), depthOf(in));
                     return ojson::object();
                   });
  std::mutex mu;
  std::vector<int> events;
  ASSERT_FALSE(b->Start(rt::Background()));
  stopAtEnd stopB{{b}};
  ASSERT_TRUE(b->SubscribeVerified(
      rt::Background(), "deep",
      [&](rt::ContextPtr, const std::string&, const EventMeta&, const EventPayload& p) {
        std::lock_guard lk(mu);
        events.push_back(depthOf(p.Data));
      }));
  IdentityPtr x = IdentityFor("x");
  auto js = *raw_->NewJetStream();
  auto kv = *js->OpenKV("mesh_registry");
  internal::LogCapture logs;
  struct Case {
    int depth;  // of the whole envelope
    bool ok;
  } cases[] = {{511, true}, {512, true}, {513, false}, {100000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    // {envelope {payload {"input": [[…]]}}}
    Envelope req = newEnvelope("x", nullptr, MessageType::kRequest, "b", "t1");
    std::string input = internal::Nested(c.depth - 2);
    std::optional<Envelope> r =
        Ask(inboxSubject("b"),
            internal::WithRawPayload(req, R"({"skill":"note","input":)" + input + "}", x.get()));
    ASSERT_TRUE(r);
    if (c.ok) {
      EXPECT_FALSE(r->Error) << r->Error->Message;
      EXPECT_EQ(deepest.load(), c.depth - 2);
    } else {
      ASSERT_TRUE(r->Error);
      EXPECT_EQ(r->Error->Code, Code::kInvalid);
      EXPECT_EQ(r->Error->Message, "malformed envelope");
    }
    Envelope note = newEnvelope("x", nullptr, MessageType::kEmit, "b", "t1");
    ASSERT_TRUE(js->Publish(
        mailboxSubject("b"),
        internal::WithRawPayload(note, R"({"skill":"note","input":)" + input + "}", x.get())));
    Envelope ev = newEnvelope("x", nullptr, MessageType::kEmit, "", "");
    EXPECT_FALSE(raw_->Publish(
        "mesh.event.deep",
        internal::WithRawPayload(ev, R"({"event_type":"deep","data":)" + input + "}", x.get())));
    // A registry entry: {manifest {"local_agents": [{"capabilities": [[…]]}]}}
    std::string card = R"({"id":"z)" + std::to_string(c.depth) +
                       R"(","name":"z","endpoint":"mesh.agent.z.inbox",)" +
                       R"("availability":"online","local_agents":[{"id":"q","capabilities":)" +
                       internal::Nested(c.depth - 3, "\"c\"") + "}]}";
    ASSERT_FALSE(kv->Put(registryKey("z" + std::to_string(c.depth)), card));
  }
  // The good ones arrive; the deep ones are refused, each with its log line.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return events.size() == 2;
  }));
  EXPECT_TRUE(
      Eventually([&] { return logs.Count("discarding undecodable mailbox message") == 2; }));
  EXPECT_TRUE(Eventually([&] { return logs.Count("discarding malformed mesh event") == 2; }));
  auto found = b->Discover(rt::Background(), {}, {}, "");
  ASSERT_TRUE(found) << found.error().Message();
  std::vector<std::string> ids;
  for (const Manifest& m : *found) ids.push_back(m.ID);
  EXPECT_TRUE(std::find(ids.begin(), ids.end(), "z513") == ids.end());
  EXPECT_TRUE(std::find(ids.begin(), ids.end(), "z100000") == ids.end());
  EXPECT_TRUE(Answers("b"));
  b->Stop();
}

// One sender may hold at most its share of the inbox workers; the others
// keep answering.
TEST_F(HostilePeerTest, OneSendersSlowRequestsLeaveTheInboxToOthers) {
  auto b = WithPing(NewAgent(IdentityFor("b"), QuickConfig(nats.url(), "b")));
  ASSERT_FALSE(b->Start(rt::Background()));
  stopAtEnd stopB{{b}};
  slowSkill slow(b);
  std::atomic<int>& running = slow.running;
  IdentityPtr x = IdentityFor("x");
  std::string inbox = raw_->NewInbox();
  auto answers = *raw_->SubscribeSync(inbox);
  for (int i = 0; i < kInboxWorkers; ++i) {
    ASSERT_FALSE(raw_->Publish(inboxSubject("b"), Request("x", x.get(), "b", "slow"), inbox));
  }
  // All but the sender's share are answered at once, busy and retryable.
  for (int i = 0; i < kInboxWorkers - kInboxWorkersPerSender; ++i) {
    rt::Result<natsx::Msg> m = answers->Next(natsx::Millis(10000));
    ASSERT_TRUE(m) << i;
    Envelope r = *decodeEnvelope(m->data);
    ASSERT_TRUE(r.Error) << i;
    EXPECT_EQ(r.Error->Code, Code::kTimeout);
    EXPECT_TRUE(r.Error->Retryable);
    EXPECT_EQ(r.Error->Message, "sender \"x\" already has 4 requests running here; retry later");
  }
  EXPECT_TRUE(Eventually([&] { return running.load() == kInboxWorkersPerSender; }));
  for (int i = 0; i < 5; ++i) {
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(Answers("b", 1s)) << "ping " << i;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  }
  // Unsigned traffic claiming x takes nothing of x's share: x's key is pinned,
  // so it is refused as unverified at once, not told that x is busy.
  std::optional<Envelope> claim = Ask(inboxSubject("b"), Request("x", nullptr, "b", "ping"));
  ASSERT_TRUE(claim);
  ASSERT_TRUE(claim->Error);
  EXPECT_EQ(claim->Error->Code, Code::kIdentity);
  EXPECT_EQ(claim->Error->Message,
            "sender \"x\" is unsigned but its identity is pinned; an unsigned envelope cannot "
            "speak for it");
  slow.Release();
  for (int i = 0; i < kInboxWorkersPerSender; ++i) {
    rt::Result<natsx::Msg> m = answers->Next(natsx::Millis(10000));
    ASSERT_TRUE(m);
    EXPECT_FALSE(decodeEnvelope(m->data)->Error) << "the share's requests finish normally";
  }
  std::optional<Envelope> again = Ask(inboxSubject("b"), Request("x", x.get(), "b", "ping"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Error) << "the share is given back";
  b->Stop();
}

// Under "prefer", unsigned envelopes that name a verified peer in "from"
// never spend the peer's bucket: once its key is pinned they are refused as
// unverified before the rate step (GuardTest covers the separate buckets of
// claims that reach it).
TEST_F(HostilePeerTest, AnUnsignedFloodClaimingAPeerLeavesItsRateAlone) {
  auto b = WithPing(NewAgent(IdentityFor("b"), QuickConfig(nats.url(), "b")));
  ASSERT_FALSE(b->Start(rt::Background()));
  stopAtEnd stopB{{b}};
  auto a = NewAgent(IdentityFor("a"), QuickConfig(nats.url(), "a"));
  ASSERT_FALSE(a->Start(rt::Background()));
  ASSERT_FALSE(a->Dispatch("b", "ping", nullptr, 10s).err);  // a is pinned
  std::string inbox = raw_->NewInbox();
  auto answers = *raw_->SubscribeSync(inbox);
  const int flood = 150;  // within the inbox queue, past the burst of 100
  for (int i = 0; i < flood; ++i) {
    ASSERT_FALSE(raw_->Publish(inboxSubject("b"), Request("a", nullptr, "b", "ping"), inbox));
  }
  for (int i = 0; i < flood; ++i) {
    rt::Result<natsx::Msg> m = answers->Next(natsx::Millis(10000));
    ASSERT_TRUE(m) << i;
    Envelope r = *decodeEnvelope(m->data);
    ASSERT_TRUE(r.Error) << i;
    EXPECT_EQ(r.Error->Code, Code::kIdentity) << i << ": " << r.Error->Message;
  }
  for (int i = 0; i < 5; ++i) {
    DispatchResult r = a->Dispatch("b", "ping", nullptr, 10s);
    EXPECT_FALSE(r.err) << "a's ping " << i << ": " << r.err.Message();
  }
  a->Stop();
  b->Stop();
}

// Fresh signed ids by the hundred: no more pins are made than a minute's
// new pins (below the sender table's bound), the rest refused as rate
// limited before anything is pinned.
TEST_F(HostilePeerTest, FreshIdsNeverPinMoreThanTheNewPinsOfAMinute) {
  Config cb = QuickConfig(nats.url(), "b");
  cb.MaxSenderStates = 200;  // the default's 4096 behave the same, only slower to fill
  auto b = WithPing(NewAgent(IdentityFor("b"), cb));
  ASSERT_FALSE(b->Start(rt::Background()));
  stopAtEnd stopB{{b}};
  const int fresh = 3 * 200;
  std::vector<std::string> pings;
  for (int i = 0; i < fresh; ++i) {
    std::string id = "fresh-" + std::to_string(i);
    IdentityPtr key = IdentityFor(id);
    pings.push_back(Request(id, key.get(), "b", "ping"));
  }
  std::string inbox = raw_->NewInbox();
  auto answers = *raw_->SubscribeSync(inbox);
  std::map<int64_t, int> codes;
  for (size_t at = 0; at < pings.size(); at += 100) {  // batches within the inbox queue
    for (size_t i = at; i < at + 100; ++i)
      ASSERT_FALSE(raw_->Publish(inboxSubject("b"), pings[i], inbox));
    for (int i = 0; i < 100; ++i) {
      rt::Result<natsx::Msg> m = answers->Next(natsx::Millis(10000));
      ASSERT_TRUE(m) << at + i;
      Envelope r = *decodeEnvelope(m->data);
      ++codes[r.Error ? r.Error->Code : 0];
    }
  }
  const int pinned = static_cast<int>(kNewPinsPerMinute);
  EXPECT_EQ(codes[Code::kRateLimited], fresh - pinned);
  // A pinned key's ping runs, or finds the new keys' inbox workers busy.
  EXPECT_EQ(codes[0] + codes[Code::kTimeout], pinned) << codes[0] << " answered";
  EXPECT_EQ(b->guard().trust().peers().size(), kNewPinsPerMinute);
  b->Stop();
}

// Ids of a megabyte are refused at decode: answered as malformed, and held
// by neither replay table.
TEST_F(HostilePeerTest, MegabyteIdsAreRefusedAndHeldNowhere) {
  auto b = WithPing(NewAgent(IdentityFor("b"), QuickConfig(nats.url(), "b")));
  ASSERT_FALSE(b->Start(rt::Background()));
  stopAtEnd stop{{b}};
  const std::string huge(900 * 1024, 'i');
  std::string inbox = raw_->NewInbox();
  auto answers = *raw_->SubscribeSync(inbox);
  const int sent = 40;
  for (int i = 0; i < sent; ++i) {
    Envelope e = newEnvelope("anon-" + std::to_string(i), nullptr, MessageType::kRequest, "b", "");
    e.ID = huge + std::to_string(i);
    ASSERT_FALSE(attachPayload(
        nullptr, e, std::optional<ojson>(ToJSON(RequestPayload{"ping", nullptr, "", ""}))));
    ASSERT_FALSE(raw_->Publish(inboxSubject("b"), *marshal(e), inbox));
  }
  ExpectRefusals(answers, sent, Code::kInvalid, "malformed envelope");
  EXPECT_EQ(b->guard().replay().size() + b->guard().unsignedReplay().size(), 0u);
  EXPECT_FALSE(b->Dispatch("b", "ping", nullptr, 5s).err);
}

// A target or event type longer than a subject may hold is refused before
// anything is published, and the connection stays up: nats-server closes a
// connection that sends a control line over its limit.
TEST_F(HostilePeerTest, ALongTargetIsRefusedAndTheConnectionStays) {
  auto b = WithPing(NewAgent(IdentityFor("b"), QuickConfig(nats.url(), "b")));
  auto a = NewAgent(IdentityFor("a"), QuickConfig(nats.url(), "a"));
  ASSERT_FALSE(b->Start(rt::Background()));
  ASSERT_FALSE(a->Start(rt::Background()));
  stopAtEnd stop{{a, b}};
  const std::string target(5000, 't');
  DispatchResult d = a->Dispatch(target, "ping", nullptr, 2s);
  ASSERT_TRUE(d.err);
  EXPECT_TRUE(rt::Is(d.err, ErrNotSubjectSafe)) << d.err.Message();
  EXPECT_EQ(d.err.Message(),
            "target \"" + std::string(kQuotedPeerTextBytes, 't') +
                "\u2026\" cannot be used in a NATS subject (it is 5000 bytes long; ids are at most "
                "256 bytes)");
  EXPECT_TRUE(rt::Is(a->Emit(target, nullptr), ErrNotSubjectSafe));
  rt::Result<natsx::SubPtr> sub = a->Subscribe(rt::Background(), target, [](auto...) {});
  ASSERT_FALSE(sub.ok());
  EXPECT_TRUE(rt::Is(sub.error(), ErrNotSubjectSafe));
  EXPECT_TRUE(a->Connected());
  DispatchResult ping = a->Dispatch("b", "ping", nullptr, 5s);
  EXPECT_FALSE(ping.err) << ping.err.Message();
  const std::string atLimit(kMaxPeerIDBytes, 't');
  EXPECT_FALSE(rt::Is(a->Dispatch(atLimit, "ping", nullptr, 1s).err, ErrNotSubjectSafe))
      << "an id at the limit is sent";
}

// Self-made keys by four take as many inbox workers as their group holds,
// no more: a configured peer and one pinned before the start are answered
// at once while they hold theirs.
TEST_F(HostilePeerTest, SelfMadeKeysLeaveConfiguredAndEarlierPinnedPeersTheInbox) {
  IdentityPtr c = IdentityFor("c");
  IdentityPtr old = IdentityFor("old");
  Config cb = QuickConfig(nats.url(), "b");
  cb.TrustedPeers = {c->Fingerprint};
  auto b = WithPing(NewAgent(IdentityFor("b"), cb));
  b->guard().trust().seed({{"old", old->Fingerprint}});
  ASSERT_FALSE(b->Start(rt::Background()));
  stopAtEnd stop{{b}};
  slowSkill slow(b);

  std::string inbox = raw_->NewInbox();
  auto answers = *raw_->SubscribeSync(inbox);
  const int keys = 4;
  std::vector<IdentityPtr> made;
  for (int k = 0; k < keys; ++k) made.push_back(IdentityFor("self-" + std::to_string(k)));
  for (int i = 0; i < kInboxWorkersPerSender; ++i) {
    for (int k = 0; k < keys; ++k) {
      const std::string id = "self-" + std::to_string(k);
      ASSERT_FALSE(
          raw_->Publish(inboxSubject("b"), Request(id, made[k].get(), "b", "slow"), inbox));
    }
  }
  ExpectRefusals(
      answers, keys * kInboxWorkersPerSender - kInboxWorkersNewKeys, Code::kTimeout,
      "the inbox workers that senders met for the first time share (8) are all busy; retry later");
  EXPECT_TRUE(Eventually([&] { return slow.running.load() == kInboxWorkersNewKeys; }));
  for (const auto& [id, key] : {std::pair{"c", c}, std::pair{"old", old}}) {
    AgentPtr peer = NewAgent(key, QuickConfig(nats.url(), id));
    ASSERT_FALSE(peer->Start(rt::Background()));
    stopAtEnd stopPeer{{peer}};
    for (int i = 0; i < 3; ++i) {
      DispatchResult r = peer->Dispatch("b", "ping", nullptr, 5s);
      EXPECT_FALSE(r.err) << id << "'s ping " << i << ": " << r.err.Message();
    }
  }
}

// During a dispatch, replies signed by keys made for the purpose and naming
// new ids arrive before the target's own: they are matched to the request
// and dropped before any of them is verified or pinned.
TEST_F(HostilePeerTest, RepliesNamingNewIdsDuringADispatchPinNothing) {
  auto a = NewAgent(IdentityFor("a"), QuickConfig(nats.url(), "a"));
  ASSERT_FALSE(a->Start(rt::Background()));
  stopAtEnd stop{{a}};
  IdentityPtr r = IdentityFor("r");
  const int flood = 300;
  std::vector<IdentityPtr> made;
  for (int i = 0; i < flood; ++i) made.push_back(IdentityFor("fake-" + std::to_string(i)));
  auto sub = *raw_->Subscribe(inboxSubject("r"), [&](natsx::Msg m) {
    Envelope req = *decodeEnvelope(m.data);
    for (int i = 0; i < flood; ++i) {
      Envelope fake = replyEnvelope("fake-" + std::to_string(i), nullptr, &req);
      (void)attachPayload(nullptr, fake, std::optional<ojson>(ojson{{"output", "fake"}}));
      (void)Sign(made[i].get(), fake);
      (void)raw_->Publish(m.reply, *marshal(fake));
    }
    Envelope real = replyEnvelope("r", nullptr, &req);
    (void)attachPayload(nullptr, real, std::optional<ojson>(ojson{{"output", "real"}}));
    (void)Sign(r.get(), real);
    (void)raw_->Publish(m.reply, *marshal(real));
  });
  ASSERT_FALSE(raw_->Flush(natsx::Millis(5000)));
  DispatchResult d = a->Dispatch("r", "x", nullptr, 20s);
  ASSERT_FALSE(d.err) << d.err.Message();
  EXPECT_EQ(json::parse(d.reply->Payload)["output"], "real");
  EXPECT_EQ(a->guard().trust().peers(), (std::vector<PeerPin>{{"r", r->Fingerprint}}))
      << "only the target is pinned";
  sub->Unsubscribe();
}

}  // namespace
}  // namespace bellwick::mesh
