// The mesh's layer over the NATS client, against a real nats-server: the
// bounded inbox queue, synchronous waits, the key-value calls and their
// not-found answers, streams, consumers created then updated, pull
// consumption with acknowledgement, redelivery and termination, publishing
// that waits for the stream; and the URL redaction.
#include "mesh/nats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "mesh/internal/test_mesh.h"

namespace bellwick::mesh::natsx {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

class NatsLayerTest : public internal::MeshNatsTest {
 protected:
  ConnPtr Dial() {
    rt::Result<ConnPtr> c = Connect(nats.url(), {});
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : nullptr;
  }
};

TEST(NatsMsgQueue, DropsWhenFullAndEndsAtTheClose) {
  MsgQueue q(2);
  EXPECT_TRUE(q.TryPush(Msg{"", "", "1"}));
  EXPECT_TRUE(q.TryPush(Msg{"", "", "2"}));
  EXPECT_FALSE(q.TryPush(Msg{"", "", "3"}));
  EXPECT_EQ(q.Dropped(), 1u);
  EXPECT_EQ(q.Pop()->data, "1");
  std::thread closer([&] { q.Close(); });
  closer.join();
  EXPECT_FALSE(q.Pop()) << "a closed queue hands out nothing more";
  EXPECT_FALSE(q.TryPush(Msg{"", "", "4"}));
}

TEST_F(NatsLayerTest, AQueueSubscriptionDropsWhatFindsItFull) {
  ConnPtr sub = Dial(), pub = Dial();
  ASSERT_TRUE(sub && pub);
  auto q = std::make_shared<MsgQueue>(256);
  SubPtr s = *sub->SubscribeQueue("q.x", q);
  ASSERT_FALSE(sub->Flush(Millis(5000)));
  for (int i = 0; i < 300; ++i)
    ASSERT_FALSE(pub->Publish("q.x", std::to_string(i), "r." + std::to_string(i)));
  ASSERT_FALSE(pub->Flush(Millis(5000)));
  ASSERT_TRUE(internal::Eventually([&] { return q->Dropped() == 44; })) << q->Dropped();
  std::optional<Msg> first = q->Pop();
  EXPECT_EQ(first->subject, "q.x");
  EXPECT_EQ(first->reply, "r.0");
  EXPECT_EQ(first->data, "0");
  s->Unsubscribe();
  s->Unsubscribe();
}

// A handler runs on the client's delivery thread, which the client ends on
// its own later. Dropping the subscription waits for its last handler call
// (whose thread then holds no OpenSSL state of its own), so nothing of a
// handler outlives its owner: not the test fixture, not the process's exit.
// A handler that drops its own subscription is not waited for. (Before,
// this case ended with LeakSanitizer's report of the handler thread's
// OpenSSL error state at the process's exit.)
TEST_F(NatsLayerTest, DroppingAHandlerSubscriptionWaitsForItsLastCall) {
  ConnPtr c = Dial();
  ASSERT_TRUE(c);
  observability::LogCapture logs;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  std::atomic<bool> returned{false};
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> closure = token;
  IdentityPtr signer = internal::IdentityFor("s");
  SubPtr slow = *c->Subscribe("slow.x", [&, token](Msg) {
    // As the mesh's handlers do: the thread now holds OpenSSL state.
    EXPECT_EQ(signer->SignBytes("x").size(), 128u);
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    // A handler still busy when its subscription is dropped.
    cv.wait_for(lk, 300ms, [] { return false; });
    returned = true;
  });
  token.reset();
  ASSERT_FALSE(c->Publish("slow.x", "1"));
  ASSERT_FALSE(c->Flush(Millis(5000)));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return entered; }));
  }
  slow.reset();
  EXPECT_TRUE(returned.load()) << "the subscription went while its handler still ran";
  EXPECT_TRUE(closure.expired()) << "the handler's closure is freed with the subscription";

  auto own = std::make_shared<SubPtr>();
  std::atomic<bool> dropped{false};
  *own = *c->Subscribe("self.x", [own, &dropped](Msg) {
    own->reset();
    dropped = true;
  });
  ASSERT_FALSE(c->Publish("self.x", "1"));
  ASSERT_FALSE(c->Flush(Millis(5000)));
  ASSERT_TRUE(internal::Eventually([&] { return dropped.load(); }));
  EXPECT_EQ(logs.Count("nats subscription still delivering"), 0u);
}

TEST_F(NatsLayerTest, SynchronousWaitsTimeOutAndSeeNoResponders) {
  ConnPtr c = Dial();
  ASSERT_TRUE(c);
  SubPtr s = *c->SubscribeSync(c->NewInbox());
  rt::Result<Msg> none = s->Next(Millis(200));
  EXPECT_TRUE(rt::Is(none.error(), ErrTimeout));

  const std::string inbox = c->NewInbox();
  EXPECT_EQ(inbox.rfind("_INBOX.", 0), 0u);
  SubPtr replies = *c->SubscribeSync(inbox);
  ASSERT_FALSE(c->Publish("nobody.listens", "x", inbox));
  rt::Result<Msg> nr = replies->Next(Millis(10000));
  ASSERT_TRUE(nr.ok() || rt::Is(nr.error(), ErrNoResponders)) << nr.error().Message();
  if (nr.ok()) {
    EXPECT_TRUE(nr->noResponders) << "the server's empty 503 status";
    EXPECT_EQ(nr->data, "");
  }
  EXPECT_GT(c->MaxPayload(), 0);
  EXPECT_TRUE(c->Connected());
  s->Unsubscribe();
  replies->Unsubscribe();
  c->DrainAndClose(Millis(5000));
  EXPECT_FALSE(c->Connected());
}

TEST_F(NatsLayerTest, KeyValueBucket) {
  ConnPtr c = Dial();
  auto js = *c->NewJetStream();
  ASSERT_FALSE(js->AccountInfo(Millis(5000)));
  EXPECT_TRUE(rt::Is(js->OpenKV("reg").error(), ErrNotFound));
  rt::Result<std::shared_ptr<KV>> kv = js->CreateKV("reg", 90s);
  ASSERT_TRUE(kv.ok()) << kv.error().Message();
  rt::Result<StreamInfo> info = js->GetStream("KV_reg");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->maxMsgsPerSubject, 1);
  EXPECT_EQ(info->maxAge, 90s);
  EXPECT_TRUE(info->fileStorage);

  EXPECT_TRUE(rt::Is((*kv)->Keys().error(), ErrNotFound)) << "no keys";
  EXPECT_TRUE(rt::Is((*kv)->Get("agent-Yg").error(), ErrNotFound));
  const int64_t before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  ASSERT_FALSE((*kv)->Put("agent-Yg", "{\"id\":\"b\"}"));
  ASSERT_FALSE((*kv)->Put("agent-YQ", "{}"));
  rt::Result<KVEntry> e = (*kv)->Get("agent-Yg");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->value, "{\"id\":\"b\"}");
  EXPECT_GE(e->createdNanos, before - int64_t(5e9));
  rt::Result<std::vector<std::string>> keys = (*kv)->Keys();
  ASSERT_TRUE(keys.ok());
  std::sort(keys->begin(), keys->end());
  EXPECT_EQ(*keys, (std::vector<std::string>{"agent-YQ", "agent-Yg"}));
  ASSERT_FALSE((*kv)->Delete("agent-Yg"));
  EXPECT_TRUE(rt::Is((*kv)->Get("agent-Yg").error(), ErrNotFound))
      << "a deleted key reads as missing";
  EXPECT_TRUE(js->OpenKV("reg").ok());
}

TEST_F(NatsLayerTest, StreamsConsumersAndPullConsumption) {
  ConnPtr c = Dial();
  auto js = *c->NewJetStream();
  EXPECT_TRUE(rt::Is(js->GetStream("BOX").error(), ErrNotFound));
  ASSERT_FALSE(js->AddStream({"BOX", "a box", {"box.*"}, 100, 1h}));
  rt::Result<StreamInfo> info = js->GetStream("BOX");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->subjects, std::vector<std::string>{"box.*"});
  EXPECT_EQ(info->retention, "Limits");
  EXPECT_EQ(info->description, "a box");
  EXPECT_EQ(info->maxMsgs, 100);
  EXPECT_TRUE(info->discardOld);
  EXPECT_TRUE(rt::Is(js->Publish("nobox.x", "x").error(), ErrNoResponders) ||
              js->Publish("nobox.x", "x").error().Message() ==
                  "no responders available for request");

  for (const char* m : {"ack", "nak", "term"}) {
    rt::Result<uint64_t> seq = js->Publish("box.a", m);
    ASSERT_TRUE(seq.ok()) << seq.error().Message();
  }
  ConsumerSettings cs{"d1", "first", "box.a", 256};
  ASSERT_FALSE(js->AddOrUpdateConsumer("BOX", cs));
  cs.description = "second";
  ASSERT_FALSE(js->AddOrUpdateConsumer("BOX", cs)) << "an existing consumer is updated";
  rt::Result<ConsumerInfo> ci = js->GetConsumer("BOX", "d1");
  ASSERT_TRUE(ci.ok());
  EXPECT_EQ(ci->description, "second");
  EXPECT_EQ(ci->filterSubject, "box.a");
  EXPECT_TRUE(ci->ackExplicit && ci->deliverAll && ci->replayInstant);
  EXPECT_EQ(ci->maxAckPending, 256);
  EXPECT_TRUE(rt::Is(js->GetConsumer("BOX", "nope").error(), ErrNotFound));

  std::mutex mu;
  std::vector<std::pair<std::string, SteadyClock::time_point>> got;
  auto run = js->Consume("BOX", cs, [&](JsMsg& m) {
    std::string data(m.Data());
    bool again;
    {
      std::lock_guard lk(mu);
      got.emplace_back(data, SteadyClock::now());
      again = std::count_if(got.begin(), got.end(), [&](auto& g) { return g.first == data; }) > 1;
    }
    if (data == "nak" && !again) {
      EXPECT_FALSE(m.NakWithDelay(Millis(1500)));
    } else if (data == "term") {
      EXPECT_FALSE(m.Term());
    } else {
      EXPECT_FALSE(m.Ack());
    }
  });
  ASSERT_TRUE(run.ok()) << run.error().Message();
  ASSERT_TRUE(internal::Eventually([&] {
    std::lock_guard lk(mu);
    return got.size() == 4;
  }));
  ASSERT_TRUE(internal::Eventually([&] {
    auto i = js->GetConsumer("BOX", "d1");
    return i.ok() && i->pending == 0 && i->ackPending == 0;
  }));
  (*run)->Stop();
  (*run)->Stop();
  std::lock_guard lk(mu);
  ASSERT_EQ(got.size(), 4u) << "ack and term once each, nak twice";
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](auto& g) { return g.first == "nak"; }), 2);
}

TEST(NatsRedact, PasswordsAndTokensInAnyText) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://ops:secret@127.0.0.1:4222", "nats://ops:***@127.0.0.1:4222"},
      {"nats://tok@h:1", "nats://***@h:1"},
      {"nats://ops:secret@127.0.0.1:4222,nats://tok@h:1,nats://h:2",
       "nats://ops:***@127.0.0.1:4222,nats://***@h:1,nats://h:2"},
      {"connect to NATS at nats://u:p@w@h:1/x: refused",
       "connect to NATS at nats://u:***@h:1/x: refused"},
      {"mesh agent id \"ops@site\" is taken", "mesh agent id \"ops@site\" is taken"},
      {"tls://a:b@h:1 and nats://c@d:2", "tls://a:***@h:1 and nats://***@d:2"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace bellwick::mesh::natsx
