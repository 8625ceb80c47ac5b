// The mesh agent when NATS or its JetStream state fails under it: calls made
// while the connection is down are refused before anything is sent (and
// never go out after the reconnection), a mailbox backlog is handled in
// full when its agent starts, a mailbox consumer that an outsider deletes
// hands over no handled message again, and a mailbox stream edited by an
// outsider is reported.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>

#include "db/db.h"
#include "mesh/agent.h"
#include "mesh/internal/agent_parts.h"
#include "mesh/internal/nuid.h"
#include "mesh/internal/test_mesh.h"
#include "mesh/nats.h"
#include "meshstate/store.h"

namespace bellwick::mesh {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

using internal::Eventually;
using internal::IdentityFor;
using internal::QuickConfig;

class MeshNatsFaultsTest : public internal::MeshNatsTest {};

// What a peer ran, by the "n" of each input: on its inbox and from its mailbox.
struct ranLog {
  std::mutex mu;
  std::vector<std::string> inbox, mailbox;
  void add(std::vector<std::string>& to, const json& in) {
    std::lock_guard lk(mu);
    to.push_back(in.value("n", ""));
  }
  std::vector<std::string> of(const std::vector<std::string>& v) {
    std::lock_guard lk(mu);
    return v;
  }
};

TEST_F(MeshNatsFaultsTest, CallsWhileNatsIsDownFailAtOnceAndAreNeverSentLater) {
  Config cb = QuickConfig(nats.url(), "b");
  cb.MailboxEnabled = true;
  Config ca = cb;
  ca.AgentID = ca.Name = "a";
  ranLog ran;
  auto b = NewAgent(IdentityFor("b"), cb);
  b->RegisterSkill("work",
                   [&](rt::ContextPtr, const json& in, const RequestMeta&) -> rt::Result<ojson> {
                     ran.add(ran.inbox, in);
                     return ojson{{"done", true}};
                   });
  b->RegisterSkill("note",
                   [&](rt::ContextPtr, const json& in, const RequestMeta&) -> rt::Result<ojson> {
                     ran.add(ran.mailbox, in);
                     return ojson{{"seen", true}};
                   });
  auto a = NewAgent(IdentityFor("a"), ca);
  ASSERT_FALSE(a->Start(rt::Background()));
  ASSERT_FALSE(b->Start(rt::Background()));

  nats.Kill();
  ASSERT_TRUE(Eventually([&] { return !a->Connected(); }));
  std::vector<std::future<rt::Error>> calls;
  for (int i = 0; i < 5; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      return a->Dispatch("b", "work", json{{"n", "ghost" + std::to_string(i)}}, 2s).err;
    }));
    calls.push_back(std::async(std::launch::async, [&, i] {
      rt::Result<uint64_t> seq =
          a->SendMailboxMessage("b", "note", json{{"n", "ghost" + std::to_string(i)}}, "");
      return seq ? rt::Error{} : seq.error();
    }));
  }
  for (auto& c : calls) {
    rt::Error err = c.get();
    EXPECT_TRUE(rt::Is(err, ErrNotConnected)) << (err ? err.Message() : "no failure");
  }

  ASSERT_TRUE(nats.Restart()) << nats.failure();
  ASSERT_TRUE(Eventually([&] { return a->Connected() && b->Connected(); }));
  ASSERT_TRUE(Eventually([&] { return b->MailboxStatus()["running"].get<bool>(); }));
  // A call made now goes out after anything the client held back, and is
  // handled after it: once it is seen, a ghost would have been seen too.
  ASSERT_TRUE(Eventually([&] { return !a->Dispatch("b", "work", json{{"n", "live"}}, 2s).err; }));
  ASSERT_TRUE(Eventually([&] {
    return a->SendMailboxMessage("b", "note", json{{"n", "live"}}, "").ok();
  }));
  ASSERT_TRUE(Eventually([&] { return !ran.of(ran.mailbox).empty(); }));
  for (const std::string& n : ran.of(ran.inbox)) EXPECT_EQ(n, "live");
  EXPECT_EQ(ran.of(ran.mailbox), std::vector<std::string>{"live"});
  a->Stop();
  b->Stop();
}

TEST_F(MeshNatsFaultsTest, AMailboxBacklogIsHandledInFullAtStart) {
  Config cb = QuickConfig(nats.url(), "b");
  cb.MailboxEnabled = true;
  Config ca = cb;
  ca.AgentID = ca.Name = "a";
  auto a = NewAgent(IdentityFor("a"), ca);
  ASSERT_FALSE(a->Start(rt::Background()));
  // More than a sender's burst waits while b is away.
  constexpr int kWaiting = 300;
  ASSERT_GT(kWaiting, ca.RateLimit.Burst);
  for (int i = 0; i < kWaiting; ++i) {
    ASSERT_TRUE(a->SendMailboxMessage("b", "note", json{{"i", i}}, "")) << i;
  }
  std::atomic<int> handled{0};
  auto b = NewAgent(IdentityFor("b"), cb);
  b->RegisterSkill("note",
                   [&](rt::ContextPtr, const json&, const RequestMeta&) -> rt::Result<ojson> {
                     ++handled;
                     return ojson{{"seen", true}};
                   });
  internal::LogCapture logs;
  ASSERT_FALSE(b->Start(rt::Background()));
  auto conn = *natsx::Connect(nats.url(), {});
  auto js = *conn->NewJetStream();
  ASSERT_TRUE(Eventually([&] {
    auto c = js->GetConsumer(cb.MailboxStream, mailboxDurableName("b"));
    return c.ok() && c->pending == 0 && c->ackPending == 0;
  }));
  EXPECT_EQ(handled.load(), kWaiting);
  EXPECT_EQ(logs.Count("refusing mailbox message"), 0u);
  a->Stop();
  b->Stop();
}

// A message waiting for its redelivery holds the floor below it; those
// handled above it are known as handled until it is done.
TEST(MailboxFloor, RisesOnlyOverMessagesAllDone) {
  mailboxFloor f;
  f.floor = 4;
  for (uint64_t s : {5, 6, 7}) f.delivered(s);
  EXPECT_FALSE(f.done(6, 100));
  EXPECT_FALSE(f.done(7, 100));
  EXPECT_EQ(f.floor, 4u);
  EXPECT_TRUE(f.handled(6) && f.handled(7) && f.handled(4));
  EXPECT_FALSE(f.handled(5)) << "retried, not handled yet";
  EXPECT_TRUE(f.done(5, 100));
  EXPECT_EQ(f.floor, 7u);
  EXPECT_TRUE(f.doneAbove.empty());
  // Past the bound, the message that keeps waiting is given up for the floor.
  for (uint64_t s : {8, 9, 10}) f.delivered(s);
  EXPECT_FALSE(f.done(9, 1));
  EXPECT_TRUE(f.done(10, 1));
  EXPECT_EQ(f.floor, 10u);
}

// An outsider's raw JetStream calls on the mailbox stream.
struct outsider {
  natsx::ConnPtr conn;
  jsCtx* js = nullptr;
  explicit outsider(const std::string& url) : conn(*natsx::Connect(url, {})) {
    EXPECT_EQ(natsConnection_JetStream(&js, conn->raw(), nullptr), NATS_OK);
  }
  ~outsider() { jsCtx_Destroy(js); }
  void deleteConsumer(const std::string& stream, const std::string& durable) {
    jsErrCode code{};
    ASSERT_EQ(js_DeleteConsumer(js, stream.c_str(), durable.c_str(), nullptr, &code), NATS_OK)
        << code;
  }
  // Adds a subject pattern to the stream, all else as it was.
  void addSubject(const std::string& stream, const std::string& pattern) {
    jsStreamInfo* si = nullptr;
    jsErrCode code{};
    ASSERT_EQ(js_GetStreamInfo(&si, js, stream.c_str(), nullptr, &code), NATS_OK) << code;
    const char** own = si->Config->Subjects;
    const int ownLen = si->Config->SubjectsLen;
    std::vector<const char*> subjects(own, own + ownLen);
    subjects.push_back(pattern.c_str());
    si->Config->Subjects = subjects.data();
    si->Config->SubjectsLen = static_cast<int>(subjects.size());
    jsStreamInfo* updated = nullptr;
    EXPECT_EQ(js_UpdateStream(&updated, js, si->Config, nullptr, &code), NATS_OK) << code;
    si->Config->Subjects = own;  // the library frees its own list
    si->Config->SubjectsLen = ownLen;
    jsStreamInfo_Destroy(updated);
    jsStreamInfo_Destroy(si);
  }
};

class MeshMailboxFloorTest : public MeshNatsFaultsTest {
 protected:
  void SetUp() override {
    MeshNatsFaultsTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() / ("bw-floor-" + internal::NextNUID());
    std::filesystem::create_directories(dir_);
    auto d = db::Open((dir_ / "gateway.db").string());
    ASSERT_TRUE(d) << d.error().Message();
    auto s = meshstate::NewStore(*d);
    ASSERT_TRUE(s) << s.error().Message();
    store_ = *s;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Config MailboxConfig(const std::string& id) {
    Config c = QuickConfig(nats.url(), id);
    c.MailboxEnabled = true;
    return c;
  }
  // Agent "b" on the store, recording each note it handles.
  AgentPtr Receiver() {
    auto b = NewAgent(identity_, MailboxConfig("b"));
    b->SetMailboxStore(store_);
    b->RegisterSkill(
        "note", [this](rt::ContextPtr, const json& in, const RequestMeta&) -> rt::Result<ojson> {
          ran_.add(ran_.mailbox, in);
          return ojson{{"seen", true}};
        });
    return b;
  }
  bool Handled(const std::string& n) {
    auto got = ran_.of(ran_.mailbox);
    return std::find(got.begin(), got.end(), n) != got.end();
  }

  std::filesystem::path dir_;
  std::shared_ptr<meshstate::Store> store_;
  IdentityPtr identity_ = IdentityFor("b");
  ranLog ran_;
};

TEST_F(MeshMailboxFloorTest, AConsumerDeletedByAnOutsiderHandsOverNoHandledMessageAgain) {
  auto a = NewAgent(IdentityFor("a"), MailboxConfig("a"));
  ASSERT_FALSE(a->Start(rt::Background()));
  auto b = Receiver();
  ASSERT_FALSE(b->Start(rt::Background()));
  for (const char* n : {"m0", "m1", "m2"})
    ASSERT_TRUE(a->SendMailboxMessage("b", "note", json{{"n", n}}, ""));
  ASSERT_TRUE(Eventually([&] { return Handled("m2"); }));
  const std::string stream = MailboxConfig("b").MailboxStream;
  outsider out(nats.url());
  // The last acknowledgement may still be on its way when the consumer goes.
  ASSERT_TRUE(Eventually([&] {
    auto c = (*out.conn->NewJetStream())->GetConsumer(stream, mailboxDurableName("b"));
    return c.ok() && c->ackPending == 0;
  }));
  out.deleteConsumer(stream, mailboxDurableName("b"));
  ASSERT_TRUE(a->SendMailboxMessage("b", "note", json{{"n", "after"}}, ""));
  ASSERT_TRUE(Eventually([&] { return Handled("after"); }));

  // A later gateway on the same store, the consumer deleted again meanwhile.
  b->Stop();
  out.deleteConsumer(stream, mailboxDurableName("b"));
  auto again = Receiver();
  ASSERT_FALSE(again->Start(rt::Background()));
  ASSERT_TRUE(a->SendMailboxMessage("b", "note", json{{"n", "later"}}, ""));
  ASSERT_TRUE(Eventually([&] { return Handled("later"); }));
  EXPECT_EQ(ran_.of(ran_.mailbox), (std::vector<std::string>{"m0", "m1", "m2", "after", "later"}));
  again->Stop();
  a->Stop();
}

TEST_F(MeshMailboxFloorTest, AStreamEditedByAnOutsiderIsReportedNotRunning) {
  auto b = Receiver();
  ASSERT_FALSE(b->Start(rt::Background()));
  ASSERT_TRUE(b->MailboxStatus()["running"].get<bool>());
  outsider out(nats.url());
  out.addSubject(MailboxConfig("b").MailboxStream, "outsider.>");
  ASSERT_TRUE(Eventually([&] { return !b->MailboxStatus()["running"].get<bool>(); }, 10s));
  const ojson status = b->MailboxStatus();
  EXPECT_NE(status.value("error", "")
                .find("no longer has the settings the mailbox started with (now: subjects "
                      "[mesh.agent.*.mailbox outsider.>])"),
            std::string::npos)
      << status.dump();
  EXPECT_FALSE(status.contains("consumer"));
  b->Stop();
}

}  // namespace
}  // namespace bellwick::mesh
