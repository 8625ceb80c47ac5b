/*
 * Checks trust pins, mailbox floors, reputation records and approvals by saving them through a
 * store and reading them back. The fixture gives each test a new temporary directory with its own
 * database file, and the store and the raw SQL in the tests work on the same handle. Raw SQL
 * plants rows with malformed text to show how loading treats them, or reads a column straight from
 * its table. The handle has to be opened before the store is made on it, and once it is closed the
 * store's calls return errors.
 */
#include "meshstate/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "mesh/mesh_time.h"

namespace bellwick::meshstate {
namespace {

using namespace std::chrono_literals;
using mesh::ParseTime;

class MeshStateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array. The
    // finished path is copied to dir_ because the array ends with this method.
    char tmpl[] = "/tmp/meshstate-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto opened = db::Open(dir_ + "/gateway.db");
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    db_ = *opened;
    auto s = NewStore(db_);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    store_ = *s;
  }
  void TearDown() override {
    // The handle is closed before its directory is deleted. The reopening test has closed it
    // already, so there Close runs a second time.
    db_->Close();
    std::filesystem::remove_all(dir_);
  }
  // Returns the first column of the first row as text. A failed query gives its message in angle
  // brackets, so the comparison in the test fails and shows the reason.
  std::string Cell(const std::string& sql, db::Params p = {}) {
    auto row = db_->QueryRow(sql, p);
    return row.ok() ? row->Text(0) : "<" + row.error().Message() + ">";
  }
  // Builds a pending approval whose fixed fields let the upsert test see which ones a later save
  // leaves alone. A malformed time text makes value() throw, which fails the test.
  mesh::Approval Approval(std::string id, const char* requested) {
    mesh::Approval a;
    a.ID = std::move(id);
    a.Requester = "me";
    a.Target = "acme/b";
    a.Skill = "invoke";
    a.Status = "pending";
    a.RequestedAt = ParseTime(requested).value();
    return a;
  }

  std::string dir_;
  std::shared_ptr<db::DB> db_;
  std::shared_ptr<Store> store_;
};

TEST_F(MeshStateStoreTest, TrustPinsKeepTheirFirstSeen) {
  // An rt::Error converts to true when it holds a failure, so ASSERT_FALSE means the save worked.
  // The padded id and fingerprint are trimmed on the way in, which is why the query for 'acme/b'
  // finds the row.
  ASSERT_FALSE(store_->SaveTrustPin({" acme/b ", " sha256:1 "}));
  const std::string first =
      Cell("SELECT first_seen FROM mesh_trust_pins WHERE agent_id = 'acme/b'");
  EXPECT_TRUE(ParseTime(first).has_value()) << first;
  // Saving the same fingerprint and then a changed one both leave first_seen as it was, while the
  // fingerprint itself moves on to sha256:2.
  ASSERT_FALSE(store_->SaveTrustPin({"acme/b", "sha256:1"}));
  ASSERT_FALSE(store_->SaveTrustPin({"acme/b", "sha256:2"}));
  ASSERT_FALSE(store_->SaveTrustPin({"acme/a", "sha256:a"}));
  EXPECT_EQ(Cell("SELECT first_seen FROM mesh_trust_pins WHERE agent_id = 'acme/b'"), first);
  auto [pins, err] = store_->LoadTrustPins();
  ASSERT_FALSE(err);
  // The pins come back ordered by agent id: acme/a was saved last but is listed first.
  EXPECT_EQ(pins, (std::vector<mesh::PeerPin>{{"acme/a", "sha256:a"}, {"acme/b", "sha256:2"}}));
  EXPECT_EQ(store_->SaveTrustPin({" ", "x"}).Message(),
            "mesh trust pin requires an agent id and a fingerprint");
  EXPECT_EQ(store_->SaveTrustPin({"x", ""}).Message(),
            "mesh trust pin requires an agent id and a fingerprint");
}

// A floor is looked up by mailbox name together with a number for the stream. When either differs
// from what was saved, the answer is 0, the same as when nothing was saved.
TEST_F(MeshStateStoreTest, TheMailboxFloorBelongsToTheStreamItWasKeptFor) {
  EXPECT_EQ(*store_->LoadMailboxFloor("mailbox-1", 100), 0u) << "none kept yet";
  ASSERT_FALSE(store_->SaveMailboxFloor("mailbox-1", 100, 41));
  ASSERT_FALSE(store_->SaveMailboxFloor("mailbox-1", 100, 42));
  EXPECT_EQ(*store_->LoadMailboxFloor("mailbox-1", 100), 42u);
  EXPECT_EQ(*store_->LoadMailboxFloor("mailbox-1", 200), 0u)
      << "a stream made anew starts from nothing";
  EXPECT_EQ(*store_->LoadMailboxFloor("mailbox-2", 100), 0u);
  // Saving for stream 200 replaces the floor kept for stream 100, so a mailbox has one floor at a
  // time and the old stream reads 0 again.
  ASSERT_FALSE(store_->SaveMailboxFloor("mailbox-1", 200, 3));
  EXPECT_EQ(*store_->LoadMailboxFloor("mailbox-1", 200), 3u);
  EXPECT_EQ(*store_->LoadMailboxFloor("mailbox-1", 100), 0u);
}

TEST_F(MeshStateStoreTest, ReputationRoundTrip) {
  const mesh::Time at = ParseTime("2026-03-01T12:00:00.25Z").value();
  ASSERT_FALSE(store_->SaveReputation({" acme/b", 0.55, 1, 0, at}));
  // The same id again replaces the record: the score goes from 0.55 to 0.45 and the time moves on
  // by a second.
  ASSERT_FALSE(store_->SaveReputation({" acme/b", 0.45, 1, 1, at + 1s}));
  ASSERT_FALSE(store_->SaveReputation({"acme/c", 0.5, 0, 0, mesh::Time{}}));
  EXPECT_EQ(store_->SaveReputation({"  ", 0.5, 0, 0, at}).Message(),
            "mesh reputation requires an agent id");
  // Planted with SQL because the time has to be text that does not parse. The load still succeeds
  // and gives this record the zero time.
  ASSERT_TRUE(
      db_->Exec("INSERT INTO mesh_reputation VALUES ('acme/d', 0.1, 0, 3, 'garbage')").ok());
  auto [recs, err] = store_->LoadReputation();
  ASSERT_FALSE(err);
  std::map<std::string, mesh::Reputation> by;
  for (const auto& r : recs) by[r.AgentID] = r;
  ASSERT_EQ(by.size(), 3u);
  EXPECT_EQ(by[" acme/b"], (mesh::Reputation{" acme/b", 0.45, 1, 1, at + 1s}))
      << "stored as passed, untrimmed";
  EXPECT_GT(by["acme/c"].UpdatedAt, at) << "a zero time is stored as now";
  EXPECT_EQ(by["acme/d"].UpdatedAt, mesh::Time{});
}

TEST_F(MeshStateStoreTest, ApprovalsUpsertTrimAndLoad) {
  mesh::Approval a = Approval("a", "2026-03-01T12:00:05Z");
  a.Input = nlohmann::json{{"q", "<x>"}};
  // As plain text \"05.1Z\" sorts before \"05Z\", because '.' comes before 'Z'. The order below
  // therefore shows that approvals are compared as times.
  mesh::Approval b = Approval("b", "2026-03-01T12:00:05.1Z");
  mesh::Approval c = Approval("c", "2026-03-01T12:00:06Z");
  // This input is present but holds a JSON null, which differs from an optional with no value
  // until it has been stored and loaded.
  c.Input = nlohmann::json(nullptr);
  // A keep count of 0 trims nothing, so all three approvals are still there to load.
  ASSERT_FALSE(store_->SaveApproval(a, 0));
  ASSERT_FALSE(store_->SaveApproval(b, 0));
  ASSERT_FALSE(store_->SaveApproval(c, 0));
  auto [all, err] = store_->LoadApprovals(0);
  ASSERT_FALSE(err);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].ID, "c");
  EXPECT_EQ(all[1].ID, "b") << "05.1 is newer than 05 even though its trimmed text sorts first";
  EXPECT_EQ(all[2].ID, "a");
  EXPECT_FALSE(all[0].Input.has_value()) << "a JSON null input loads absent";
  EXPECT_FALSE(all[0].DecidedAt.has_value());
  EXPECT_EQ(all[2].Input, (nlohmann::json{{"q", "<x>"}}));
  EXPECT_EQ(store_->LoadApprovals(2).first.size(), 2u);

  // A second save updates the decision only.
  mesh::Approval decided = a;
  // Request fields are changed along with the decision, so the checks below can tell that the
  // second save ignored them.
  decided.Requester = "someone else";
  decided.Skill = "other";
  decided.Input.reset();
  decided.Status = "approved";
  decided.DecidedBy = "ops";
  decided.Reason = "fine";
  decided.DecidedAt = ParseTime("2026-03-01T12:01:00.123456789Z");
  ASSERT_FALSE(store_->SaveApproval(decided, 0));
  // Approval a is still at index 2 because its request time, the oldest of the three, did not
  // change.
  mesh::Approval back = store_->LoadApprovals(0).first[2];
  EXPECT_EQ(back.Status, "approved");
  EXPECT_EQ(back.DecidedBy, "ops");
  EXPECT_EQ(back.Reason, "fine");
  EXPECT_EQ(back.DecidedAt, decided.DecidedAt);
  EXPECT_EQ(back.Requester, "me");
  EXPECT_EQ(back.Skill, "invoke");
  EXPECT_EQ(back.RequestedAt, a.RequestedAt);
  EXPECT_EQ(back.Input, a.Input);

  // Keep 2: the two latest requests stay, whatever order they were saved in.
  ASSERT_FALSE(store_->SaveApproval(Approval("d", "2026-03-01T12:00:04Z"), 2));
  // The request times are d 04, a 05, b 05.1 and c 06. Keeping two drops a and also d, the very
  // approval whose save did the trimming.
  auto [kept, kerr] = store_->LoadApprovals(0);
  ASSERT_FALSE(kerr);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].ID, "c");
  EXPECT_EQ(kept[1].ID, "b");
  EXPECT_EQ(store_->SaveApproval(Approval(" ", "2026-03-01T12:00:04Z"), 0).Message(),
            "mesh approval requires an id");

  // Rows written with another fraction length still read.
  ASSERT_TRUE(db_->Exec("INSERT INTO mesh_approvals (id, requester, target, skill, status, "
                        "requested_at, decided_at, "
                        "input_json) VALUES ('e', 'r', 't', 's', 'denied', "
                        "'2026-03-01T12:00:07.5Z', 'bad', 'not json')")
                  .ok());
  // Row e has the latest request time, 07.5, so a limit of 1 returns it. Its unreadable decision
  // time and input load as absent and do not fail the load.
  mesh::Approval e = store_->LoadApprovals(1).first.at(0);
  EXPECT_EQ(e.ID, "e");
  EXPECT_EQ(e.RequestedAt, ParseTime("2026-03-01T12:00:07.5Z"));
  EXPECT_FALSE(e.DecidedAt.has_value());
  EXPECT_FALSE(e.Input.has_value());
}

TEST_F(MeshStateStoreTest, ReopeningKeepsRowsAndRefusesMissingDatabases) {
  ASSERT_FALSE(store_->SaveTrustPin({"acme/b", "sha256:1"}));
  // A second store on the same handle finds the tables in place and the saved pin still in them.
  auto again = NewStore(db_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->LoadTrustPins().first.size(), 1u);
  EXPECT_EQ(NewStore(nullptr).error().Message(), "mesh state store requires a database");
  db_->Close();
  // A closed handle is refused when a store is made, with another message than a null one. The
  // store made earlier still exists, and its calls return the closed error behind the name of the
  // operation.
  EXPECT_EQ(NewStore(db_).error().Message(), "mesh state store requires a database pool");
  auto [pins, err] = store_->LoadTrustPins();
  EXPECT_TRUE(pins.empty());
  EXPECT_EQ(err.Message(), "load mesh trust pins: " + db::ErrClosed.Message());
  EXPECT_EQ(store_->SaveApproval(Approval("z", "2026-03-01T12:00:00Z"), 1).Message(),
            "save mesh approval: " + db::ErrClosed.Message());
}

}  // namespace
}  // namespace bellwick::meshstate
