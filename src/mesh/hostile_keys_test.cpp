// The mesh agent on a real nats-server against an outsider under the default
// settings ("prefer", trust on first use), where a key made a moment ago is
// trusted on first sight: ids of a megabyte, targets longer than a subject
// may be, self-made keys that would take every inbox worker, and replies
// that name new ids during a dispatch.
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

class HostileKeysTest : public internal::MeshNatsTest {
 protected:
  void SetUp() override {
    internal::MeshNatsTest::SetUp();
    rt::Result<natsx::ConnPtr> c = natsx::Connect(nats.url(), {});
    ASSERT_TRUE(c) << c.error().Message();
    raw_ = *c;
  }
  void TearDown() override {
    for (const AgentPtr& a : agents_) a->Stop();
  }

  AgentPtr Started(IdentityPtr id, Config c) {
    auto a = NewAgent(std::move(id), std::move(c));
    a->RegisterSkill("ping", [](rt::ContextPtr, const json&, const RequestMeta&) -> rt::Result<ojson> {
      return ojson{{"pong", true}};
    });
    EXPECT_FALSE(a->Start(rt::Background()));
    agents_.push_back(a);
    return a;
  }

  static std::string Request(Envelope e, const Identity* by, const std::string& skill) {
    EXPECT_FALSE(attachPayload(nullptr, e, std::optional<ojson>(ToJSON(RequestPayload{skill, nullptr, "", ""}))));
    if (by) EXPECT_FALSE(Sign(by, e));
    return *marshal(e);
  }

  natsx::ConnPtr raw_;
  std::vector<AgentPtr> agents_;
};

// Ids of a megabyte are refused at decode: answered as malformed, and held
// by neither replay table.
TEST_F(HostileKeysTest, MegabyteIdsAreRefusedAndHeldNowhere) {
  AgentPtr b = Started(IdentityFor("b"), QuickConfig(nats.url(), "b"));
  const std::string huge(900 * 1024, 'i');
  std::string inbox = raw_->NewInbox();
  auto answers = *raw_->SubscribeSync(inbox);
  const int sent = 40;
  for (int i = 0; i < sent; ++i) {
    Envelope e = newEnvelope("anon-" + std::to_string(i), nullptr, MessageType::kRequest, "b", "");
    e.ID = huge + std::to_string(i);
    ASSERT_FALSE(raw_->Publish(inboxSubject("b"), Request(e, nullptr, "ping"), inbox));
  }
  for (int i = 0; i < sent; ++i) {
    rt::Result<natsx::Msg> m = answers->Next(natsx::Millis(10000));
    ASSERT_TRUE(m) << i;
    Envelope r = *decodeEnvelope(m->data);
    ASSERT_TRUE(r.Error) << i;
    EXPECT_EQ(r.Error->Code, Code::kInvalid);
    EXPECT_EQ(r.Error->Message, "malformed envelope");
  }
  EXPECT_EQ(b->guard().replay().size() + b->guard().unsignedReplay().size(), 0u);
  EXPECT_FALSE(b->Dispatch("b", "ping", nullptr, 5s).err);
}

// A target or event type longer than a subject may hold is refused before
// anything is published, and the connection stays up: nats-server closes a
// connection that sends a control line over its limit.
TEST_F(HostileKeysTest, ALongTargetIsRefusedAndTheConnectionStays) {
  AgentPtr b = Started(IdentityFor("b"), QuickConfig(nats.url(), "b"));
  AgentPtr a = Started(IdentityFor("a"), QuickConfig(nats.url(), "a"));
  const std::string target(5000, 't');
  DispatchResult d = a->Dispatch(target, "ping", nullptr, 2s);
  ASSERT_TRUE(d.err);
  EXPECT_TRUE(rt::Is(d.err, ErrNotSubjectSafe)) << d.err.Message();
  EXPECT_EQ(d.err.Message(), "target \"" + std::string(kQuotedPeerTextBytes, 't') +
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
  EXPECT_FALSE(rt::Is(a->Dispatch(atLimit, "ping", nullptr, 1s).err, ErrNotSubjectSafe)) << "an id at the limit is sent";
}

// Self-made keys by four take as many inbox workers as their group holds,
// no more: a configured peer and one pinned before the start are answered
// at once while they hold theirs.
TEST_F(HostileKeysTest, SelfMadeKeysLeaveConfiguredAndEarlierPinnedPeersTheInbox) {
  IdentityPtr c = IdentityFor("c");
  IdentityPtr old = IdentityFor("old");
  Config cb = QuickConfig(nats.url(), "b");
  cb.TrustedPeers = {c->Fingerprint};
  auto b = NewAgent(IdentityFor("b"), cb);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0};
  b->RegisterSkill("ping", [](rt::ContextPtr, const json&, const RequestMeta&) -> rt::Result<ojson> {
    return ojson{{"pong", true}};
  });
  b->RegisterSkill("slow", [&](rt::ContextPtr, const json&, const RequestMeta&) -> rt::Result<ojson> {
    ++running;
    std::unique_lock lk(mu);
    cv.wait_for(lk, 60s, [&] { return release; });
    return ojson{{"slow", true}};
  });
  b->guard().trust().seed({{"old", old->Fingerprint}});
  ASSERT_FALSE(b->Start(rt::Background()));
  agents_.push_back(b);
  struct releaseAtEnd {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& release;
    ~releaseAtEnd() {
      {
        std::lock_guard lk(mu);
        release = true;
      }
      cv.notify_all();
    }
  } releaser{mu, cv, release};

  std::string inbox = raw_->NewInbox();
  auto answers = *raw_->SubscribeSync(inbox);
  const int keys = 4;
  std::vector<IdentityPtr> made;
  for (int k = 0; k < keys; ++k) made.push_back(IdentityFor("self-" + std::to_string(k)));
  for (int i = 0; i < kInboxWorkersPerSender; ++i) {
    for (int k = 0; k < keys; ++k) {
      const std::string id = "self-" + std::to_string(k);
      ASSERT_FALSE(raw_->Publish(inboxSubject("b"),
                                 Request(newEnvelope(id, nullptr, MessageType::kRequest, "b", ""), made[k].get(), "slow"),
                                 inbox));
    }
  }
  const int over = keys * kInboxWorkersPerSender - kInboxWorkersNewKeys;
  for (int i = 0; i < over; ++i) {
    rt::Result<natsx::Msg> m = answers->Next(natsx::Millis(10000));
    ASSERT_TRUE(m) << i;
    Envelope r = *decodeEnvelope(m->data);
    ASSERT_TRUE(r.Error) << i;
    EXPECT_EQ(r.Error->Code, Code::kTimeout);
    EXPECT_TRUE(r.Error->Retryable);
    EXPECT_EQ(r.Error->Message,
              "the inbox workers that senders met for the first time share (8) are all busy; retry later");
  }
  EXPECT_TRUE(Eventually([&] { return running.load() == kInboxWorkersNewKeys; }));
  for (const auto& [id, key] : {std::pair{"c", c}, std::pair{"old", old}}) {
    AgentPtr peer = Started(key, QuickConfig(nats.url(), id));
    for (int i = 0; i < 3; ++i) {
      DispatchResult r = peer->Dispatch("b", "ping", nullptr, 5s);
      EXPECT_FALSE(r.err) << id << "'s ping " << i << ": " << r.err.Message();
    }
  }
}

// During a dispatch, replies signed by keys made for the purpose and naming
// new ids arrive before the target's own: they are matched to the request
// and dropped before any of them is verified or pinned.
TEST_F(HostileKeysTest, RepliesNamingNewIdsDuringADispatchPinNothing) {
  AgentPtr a = Started(IdentityFor("a"), QuickConfig(nats.url(), "a"));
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
  EXPECT_EQ(a->guard().trust().peers(), (std::vector<PeerPin>{{"r", r->Fingerprint}})) << "only the target is pinned";
  sub->Unsubscribe();
}

}  // namespace
}  // namespace bellwick::mesh
