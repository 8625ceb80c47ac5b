// The mesh manager on a real nats-server: pins learned at run time are
// persisted and restored by the next start, failing loads only log, a second
// start changes nothing, events subscribed through the manager are recorded
// and counted.
#include "mesh/manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "mesh/agent.h"
#include "mesh/internal/test_mesh.h"
#include "mesh/nats.h"

namespace bellwick::mesh {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Keeps what the manager persists; can fail every load.
class memoryStateStore : public StateStore {
 public:
  Loaded<Approval> LoadApprovals(int64_t) override {
    return {{}, failLoads ? rt::NewError("disk gone") : rt::Error{}};
  }
  Loaded<Reputation> LoadReputation() override {
    return {{}, failLoads ? rt::NewError("disk gone") : rt::Error{}};
  }
  Loaded<PeerPin> LoadTrustPins() override {
    std::lock_guard lk(mu);
    if (failLoads) return {{}, rt::NewError("disk gone")};
    return {pins, {}};
  }
  rt::Error SaveApproval(const Approval&, int64_t) override { return {}; }
  rt::Error SaveReputation(const Reputation&) override { return {}; }
  rt::Error SaveTrustPin(const PeerPin& pin) override {
    std::lock_guard lk(mu);
    pins.push_back(pin);
    return {};
  }
  rt::Result<uint64_t> LoadMailboxFloor(const std::string& consumer, int64_t created) override {
    std::lock_guard lk(mu);
    auto it = floors.find(consumer);
    return it != floors.end() && it->second.first == created ? it->second.second : uint64_t{0};
  }
  rt::Error SaveMailboxFloor(const std::string& consumer, int64_t created, uint64_t seq) override {
    std::lock_guard lk(mu);
    floors[consumer] = {created, seq};
    return {};
  }
  std::map<std::string, std::pair<int64_t, uint64_t>> floors;
  std::vector<PeerPin> Pins() {
    std::lock_guard lk(mu);
    return pins;
  }
  std::mutex mu;
  std::vector<PeerPin> pins;
  bool failLoads = false;
};

class MeshManagerTest : public internal::MeshNatsTest {
 protected:
  void SetUp() override {
    internal::MeshNatsTest::SetUp();
    char tmpl[] = "/tmp/bw-mesh-mgr-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  Config ConfigFor(const std::string& id) {
    Config c = internal::QuickConfig(nats.url(), id);
    c.IdentityPath = dir + "/" + id + ".json";
    return c;
  }
  std::string dir;
};

TEST_F(MeshManagerTest, PinsLearnedAtRunTimeAreRestoredByTheNextStart) {
  auto store = std::make_shared<memoryStateStore>();
  auto b = NewManager(ConfigFor("b"));
  b->SetStateStore(store);
  ASSERT_FALSE(b->Start(rt::Background()));
  ASSERT_FALSE(b->Start(rt::Background())) << "a second start returns at once";
  const ojson skills = b->Status()["skills"];
  auto a = NewAgent(internal::IdentityFor("a"), internal::QuickConfig(nats.url(), "a"));
  ASSERT_FALSE(a->Start(rt::Background()));
  ASSERT_FALSE(a->Dispatch("b", "ping", nullptr, 10s).err);
  ASSERT_EQ(store->Pins(), (std::vector<PeerPin>{{"a", a->Fingerprint()}}));
  b->Stop();
  b->Stop();
  EXPECT_TRUE(rt::Is(b->Register().error(), ErrNotConnected));

  internal::LogCapture logs;
  auto again = NewManager(ConfigFor("b"));
  again->SetStateStore(store);
  ASSERT_FALSE(again->Start(rt::Background()));
  std::vector<std::string> restored = logs.With("restored mesh trust pins");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_NE(restored[0].find(" count=1"), std::string::npos) << restored[0];
  EXPECT_EQ(again->TrustPeers(), (std::vector<PeerPin>{{"a", a->Fingerprint()}}))
      << "before any traffic";
  EXPECT_EQ(again->Status()["skills"].size(), skills.size());
  again->Stop();

  // A's key changes: B refuses it, the pin it restored holds.
  auto impostor = NewAgent(internal::IdentityFor("a"), internal::QuickConfig(nats.url(), "a"));
  ASSERT_FALSE(impostor->Start(rt::Background()));
  auto third = NewManager(ConfigFor("b"));
  third->SetStateStore(store);
  ASSERT_FALSE(third->Start(rt::Background()));
  DispatchResult refused = impostor->Dispatch("b", "ping", nullptr, 10s);
  ASSERT_TRUE(refused.reply && refused.reply->Error) << refused.err.Message();
  EXPECT_EQ(refused.reply->Error->Code, 3004);
  third->Stop();
  impostor->Stop();
  a->Stop();
}

TEST_F(MeshManagerTest, FailingLoadsOnlyLog) {
  auto store = std::make_shared<memoryStateStore>();
  store->failLoads = true;
  internal::LogCapture logs;
  auto m = NewManager(ConfigFor("b"));
  m->SetStateStore(store);
  ASSERT_FALSE(m->Start(rt::Background()));
  EXPECT_TRUE(m->Status()["connected"].get<bool>());
  ASSERT_EQ(logs.With("could not load persisted mesh trust pins; the first key seen for each peer "
                      "will be re-learned")
                .size(),
            1u);
  EXPECT_NE(logs.With("could not load persisted mesh trust pins; the first key seen for each peer "
                      "will be re-learned")[0]
                .find("level=ERROR"),
            std::string::npos);
  EXPECT_EQ(logs.Count("could not load persisted mesh reputation"), 1u);
  EXPECT_EQ(logs.Count("could not load persisted mesh approvals"), 1u);
  m->Stop();
}

TEST_F(MeshManagerTest, SubscribedEventsAreRecordedAndCounted) {
  auto b = NewManager(ConfigFor("b"));
  ASSERT_FALSE(b->Start(rt::Background()));
  rt::Result<Subscription> tasks = b->Subscribe(rt::Background(), "task.>");
  ASSERT_TRUE(tasks.ok()) << tasks.error().Message();
  EXPECT_EQ(tasks->Subject, "mesh.event.task.>");
  ASSERT_TRUE(b->Subscribe(rt::Background(), "mesh.event.task.>").ok());
  ASSERT_TRUE(b->Subscribe(rt::Background(), "").ok());
  EXPECT_EQ(b->Status()["subscriptions"].size(), 2u) << "the same subject is subscribed once";
  EXPECT_EQ(b->Subscribe(rt::Background(), "a..b").error().Message(),
            "subject \"mesh.event.a..b\" is not a valid NATS subject");

  auto a = NewManager(ConfigFor("a"));
  ASSERT_FALSE(a->Start(rt::Background()));
  EXPECT_EQ(a->Emit("", nullptr).Message(), "event type is required");
  ASSERT_FALSE(a->Emit("task.1", json{{"state", "done"}}));
  // Both subscriptions receive the envelope; the second delivery is a replay.
  ASSERT_TRUE(internal::Eventually([&] { return b->Events().size() == 1; }))
      << b->Events().size() << " events";
  std::vector<EventRecord> ev = b->Events();
  EXPECT_EQ(ev[0].Subject, "mesh.event.task.1");
  EXPECT_EQ(ev[0].Event.EventType, "task.1");
  EXPECT_EQ(ev[0].Event.Data, (json{{"state", "done"}}));
  ojson subs = b->Status()["subscriptions"];
  for (const auto& s : subs) {
    EXPECT_EQ(s["received"], s["subject"] == "mesh.event.>" ? 1 : 0)
        << subs.dump()
        << ": an arrival subject that matches no subscription exactly counts on the catch-all";
  }
  a->Stop();
  b->Stop();
}

// Events of nearly a megabyte are not recorded at all; 200 events
// under the data limit are kept to the history's byte bound, newest last.
TEST_F(MeshManagerTest, TheEventHistoryIsBoundedInBytes) {
  Config cb = ConfigFor("b");
  cb.RateLimit.Enabled = false;  // the senders' rate is not what is tested
  auto b = NewManager(cb);
  ASSERT_FALSE(b->Start(rt::Background()));
  ASSERT_TRUE(b->Subscribe(rt::Background(), "").ok());
  rt::Result<natsx::ConnPtr> raw = natsx::Connect(nats.url(), {});
  ASSERT_TRUE(raw.ok());
  auto historyBytes = [&] {
    size_t n = 0;
    for (const EventRecord& e : b->Events())
      n += e.Subject.size() + e.Event.EventType.size() + e.Event.Data.dump().size();
    return n;
  };
  const std::string huge(900 * 1024, 'h');
  for (int i = 0; i < 20; ++i) {
    Envelope e = newEnvelope("outsider", nullptr, MessageType::kEmit, "", "");
    ASSERT_FALSE(attachPayload(
        nullptr, e, std::optional<ojson>(ToJSON(EventPayload{"big", json{{"blob", huge}}}))));
    ASSERT_FALSE((*raw)->Publish("mesh.event.big", *marshal(e)));
  }
  ASSERT_FALSE((*raw)->Flush(natsx::Millis(5000)));
  auto a = NewManager(ConfigFor("a"));
  ASSERT_FALSE(a->Start(rt::Background()));
  const std::string piece(30 * 1024, 'p');
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(a->Emit("small", json{{"n", i}, {"blob", piece}}));
  // Events of one subscription are handled in order: the last small one comes after all.
  ASSERT_TRUE(internal::Eventually([&] {
    std::vector<EventRecord> ev = b->Events();
    return !ev.empty() && ev.back().Event.Data.value("n", -1) == 199;
  }));
  std::vector<EventRecord> ev = b->Events();
  for (const EventRecord& e : ev)
    EXPECT_EQ(e.Event.EventType, "small") << "an event over the data limit is not kept";
  EXPECT_LE(historyBytes(), kEventHistoryBytes);
  EXPECT_LT(ev.size(), 200u);
  EXPECT_GT(ev.size(), 0u);
  EXPECT_TRUE(rt::Is(a->Emit("big", json{{"blob", huge}}), ErrEventTooLarge));
  a->Stop();
  b->Stop();
}

}  // namespace
}  // namespace bellwick::mesh
