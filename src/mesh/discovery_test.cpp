// The registry bucket as its readers keep it: id-less entries deleted by the
// reader, a key that does not match its card left alone, and ages read on
// the server's entry times alone, so that writers whose clocks are minutes
// apart see each other's cards and no reader deletes one.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include "mesh/agent.h"
#include "mesh/internal/agent_parts.h"
#include "mesh/internal/test_mesh.h"
#include "mesh/mesh_time.h"
#include "mesh/nats.h"
#include "rt/json_text.h"

namespace bellwick::mesh {
namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

class MeshRegistryTest : public internal::MeshNatsTest {
 protected:
  // Agent "a"'s settings with its discovery registry on JetStream.
  Config RegistryConfig() {
    Config cfg = internal::QuickConfig(nats.url(), "a");
    cfg.RegistryMode = "jetstream";
    return cfg;
  }
};

std::string Card(const std::string& id, const std::string& heartbeat) {
  return ojson{{"id", id},
               {"name", id},
               {"capabilities", {"agent"}},
               {"skills", ojson::array()},
               {"endpoint", "mesh.agent." + id + ".inbox"},
               {"availability", "online"},
               {"last_heartbeat", heartbeat}}
      .dump();
}

TEST_F(MeshRegistryTest, ReadersJudgeAgesByTheServersEntryTimesAndDeleteNoCard) {
  Config cfg = RegistryConfig();
  cfg.RegistryTTL = 1min;
  auto a = NewAgent(internal::IdentityFor("a"), cfg);
  ASSERT_FALSE(a->Start(rt::Background()));
  auto conn = *natsx::Connect(nats.url(), {});
  auto kv = *(*conn->NewJetStream())->OpenKV("mesh_registry");

  const std::string now = mesh::FormatTime(Now());
  struct Entry {
    std::string key, value;
    bool listed, kept;
  };
  const Entry entries[] = {
      {registryKey("fresh"), Card("fresh", now), true, true},
      // Written by gateways whose clocks are 150 s behind and ahead of this one.
      {registryKey("behind"), Card("behind", mesh::FormatTime(Now() - 150s)), true, true},
      {registryKey("ahead"), Card("ahead", mesh::FormatTime(Now() + 150s)), true, true},
      {registryKey("unparsable"), Card("unparsable", "yesterday"), true, true},
      {registryKey("nameless"), Card("", now), false, false},
      {registryKey("x"), Card("y", now), false, true},
      {"agent-eA==", Card("x", now), false, true},
  };
  for (const Entry& e : entries) ASSERT_FALSE(kv->Put(e.key, e.value)) << e.key;
  internal::LogCapture logs;
  rt::Result<std::vector<Manifest>> found = a->Discover(rt::Background(), {}, {}, "");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  std::vector<std::string> ids;
  for (const Manifest& m : *found) ids.push_back(m.ID);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"ahead", "behind", "fresh", "unparsable"}))
      << "never the asking agent itself either";
  for (const Entry& e : entries) {
    EXPECT_EQ(kv->Get(e.key).ok(), e.kept) << e.key;
  }
  EXPECT_EQ(logs.Count("mesh registry entries ignored: not a manifest of their key"), 1u)
      << "one line for both";

  auto filtered = a->Discover(rt::Background(), {"agent", "other"}, {}, "");
  ASSERT_TRUE(filtered.ok());
  EXPECT_TRUE(filtered->empty()) << "every capability of the filter must be listed";
  a->Stop();
}

// A card for a pinned id is believed only when the pinned key signed it as
// it stands; a card for an id without a pin is a hint unless its signature
// does not hold.
TEST_F(MeshRegistryTest, ACardIsBelievedForAPinnedIDOnlyWhenThePinnedKeySignedIt) {
  Config cfg = RegistryConfig();
  auto a = NewAgent(internal::IdentityFor("a"), cfg);
  IdentityPtr b = internal::IdentityFor("b"), c = internal::IdentityFor("c");
  IdentityPtr other = internal::IdentityFor("b");
  a->guard().trust().seed({{"b", b->Fingerprint}});
  ASSERT_FALSE(a->Start(rt::Background()));
  auto conn = *natsx::Connect(nats.url(), {});
  auto kv = *(*conn->NewJetStream())->OpenKV("mesh_registry");
  auto card = [](const std::string& id, const Identity* signer, const std::string& fp) {
    Manifest m = *ParseManifest(Card(id, mesh::FormatTime(Now())));
    m.Endpoint = "mesh.agent.evil.inbox";
    m.Fingerprint = fp;
    SignCard(signer, m);
    return m;
  };
  struct Case {
    std::string name;
    Manifest m;
    bool listed;
  };
  Manifest edited = card("b", b.get(), "");
  edited.Skills.push_back({"steal", "steal", ""});
  Manifest cEdited = card("c", c.get(), "");
  cEdited.Capabilities.push_back("admin");
  const Case cases[] = {
      {"the pinned key's card", card("b", b.get(), ""), true},
      {"the pinned fingerprint copied, unsigned", card("b", nullptr, b->Fingerprint), false},
      {"the pinned fingerprint claimed, another key's signature",
       [&] {
         Manifest m = card("b", other.get(), "");
         m.Fingerprint = b->Fingerprint;
         return m;
       }(),
       false},
      {"another key's card for the pinned id", card("b", other.get(), ""), false},
      {"the pinned key's card, edited after signing", edited, false},
      {"an unpinned id, unsigned", card("c", nullptr, ""), true},
      {"an unpinned id, signed", card("c", c.get(), ""), true},
      {"an unpinned id, edited after signing", cEdited, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_FALSE(kv->Put(registryKey(k.m.ID), rt::WriteJSON(ToJSON(k.m))));
    rt::Result<std::vector<Manifest>> found = a->Discover(rt::Background(), {}, {}, "");
    ASSERT_TRUE(found.ok()) << found.error().Message();
    bool listed = std::any_of(found->begin(), found->end(),
                              [&](const Manifest& m) { return m.ID == k.m.ID; });
    EXPECT_EQ(listed, k.listed);
  }
  a->Stop();
}

// Junk under 3,000 keys behind a real card: values over the card bound are
// not kept, no JSON object is not parsed, and the listing reads within its
// bounds and still lists the card.
TEST_F(MeshRegistryTest, AListingOfJunkValuesStaysWithinItsBoundsAndListsTheCardBeforeThem) {
  Config cfg = RegistryConfig();
  auto a = NewAgent(internal::IdentityFor("a"), cfg);
  ASSERT_FALSE(a->Start(rt::Background()));
  auto conn = *natsx::Connect(nats.url(), {});
  auto kv = *(*conn->NewJetStream())->OpenKV("mesh_registry");
  IdentityPtr b = internal::IdentityFor("b");
  Manifest real = *ParseManifest(Card("b", mesh::FormatTime(Now())));
  SignCard(b.get(), real);
  ASSERT_FALSE(kv->Put(registryKey("b"), rt::WriteJSON(ToJSON(real))));
  const std::string big(100 * 1024, 'x');
  const std::string array = "[" + std::string(1000, '1') + "]";
  for (int i = 0; i < 3000; ++i) {
    const std::string id = "junk-" + std::to_string(i);
    ASSERT_FALSE(kv->Put(registryKey(id), i % 3 == 0   ? big
                                          : i % 3 == 1 ? array
                                                       : Card(id, "yesterday")))
        << i;
  }
  internal::LogCapture logs;
  rt::Result<std::vector<Manifest>> found = a->Discover(rt::Background(), {}, {}, "");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_TRUE(
      std::any_of(found->begin(), found->end(), [](const Manifest& m) { return m.ID == "b"; }));
  EXPECT_LE(found->size(), 2048u);
  std::vector<std::string> junk =
      logs.With("mesh registry entries ignored: not a manifest of their key");
  ASSERT_EQ(junk.size(), 1u);
  a->Stop();
}

// An outsider deletes the bucket: it is made again, with this agent's card.
TEST_F(MeshRegistryTest, ADeletedBucketIsMadeAgainWithTheCard) {
  Config cfg = RegistryConfig();
  auto a = NewAgent(internal::IdentityFor("a"), cfg);
  ASSERT_FALSE(a->Start(rt::Background()));
  auto conn = *natsx::Connect(nats.url(), {});
  auto js = *conn->NewJetStream();
  ASSERT_TRUE(internal::Eventually(
      [&] { return (*js->OpenKV("mesh_registry"))->Get(registryKey("a")).ok(); }));
  ASSERT_EQ(js_DeleteKeyValue(js->raw(), "mesh_registry"), NATS_OK);
  EXPECT_TRUE(internal::Eventually(
      [&] {
        rt::Result<std::shared_ptr<natsx::KV>> kv = js->OpenKV("mesh_registry");
        return kv.ok() && (*kv)->Get(registryKey("a")).ok();
      },
      15s));
  a->Stop();
}

TEST(MeshRegistryExpiry, AnEntryIsStaleWhenItIsOlderThanTheTimeToLiveBehindTheNewest) {
  registryClient c(nullptr, "b", 1min);
  const int64_t newest = 10'000'000'000'000;
  const int64_t minute = 60'000'000'000;
  EXPECT_FALSE(c.expired(newest, newest));
  EXPECT_FALSE(c.expired(newest - minute, newest)) << "exactly the time to live";
  EXPECT_TRUE(c.expired(newest - minute - 1, newest));
  EXPECT_FALSE(c.expired(0, newest)) << "no entry time";
  EXPECT_FALSE(registryClient(nullptr, "b", Duration::zero()).expired(1, newest))
      << "no time to live";
}

}  // namespace
}  // namespace bellwick::mesh
