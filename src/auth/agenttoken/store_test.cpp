/*
 * Checks the agent registry end to end against a real database file in a temporary directory,
 * apart from a few tests that need no store. Most tests drive a store through its public calls and
 * then read the table through a second path, plain SQL on the same handle, so that what was
 * written is judged separately from what the store reports. The same path plants rows and digests
 * the store has not seen, which shows where it relies on its in-memory id cache and epochs and
 * where it reads the table. The last three tests run sign-ins and issues from several threads to
 * check the epoch and batching rules under contention.
 */
#include "auth/agenttoken/store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace bellwick::agenttoken {
namespace {

// Both ids are in the canonical form, with version digit 4, so they serve for issuing as well as
// for sign-in.
constexpr std::string_view kAgentA = "agent-1b4e28ba-2fa1-4d2e-883f-0016d3cca427";
constexpr std::string_view kAgentB = "agent-9f0c3c1e-7d2a-4b8e-a1f3-5c6d7e8f9a0b";

// Computes the digest apart from the store, so a comparison with the stored column also pins its
// format. The high half of each byte comes first: 0xAF gives index 10, then 15, hence "af".
std::string Sha256Hex(std::string_view s) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

// `n` counts copies, not bytes: 64 copies of a two-byte character make 128 bytes but 64 code
// points.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Gives each test its own directory, database handle and store. Tests may use `db_` directly to
// inspect or alter rows; the store's cache and epochs do not follow such changes.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and `tmpl` holds
    // the real path only after the call.
    std::string tmpl = (std::filesystem::temp_directory_path() / "agenttoken-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    Reopen();
  }

  void TearDown() override {
    // The store goes before the handle it uses is closed, and the directory is removed last, once
    // the database file is no longer open. The handle is null if opening it failed.
    store_.reset();
    if (db_) db_->Close();
    std::error_code ec;
    // The error_code form keeps a failed clean-up from throwing out of TearDown.
    std::filesystem::remove_all(dir_, ec);
  }

  // A fresh handle and store on the same file (what a restart does).
  void Reopen() {
    // Dropping the store discards its epochs and id cache while the file keeps the rows; that
    // difference is what the restart test relies on.
    store_.reset();
    if (db_) db_->Close();
    rt::Result<std::shared_ptr<db::DB>> d = db::Open((dir_ / "gateway.db").string());
    ASSERT_TRUE(d) << d.error().Message();
    db_ = *d;
    rt::Result<std::shared_ptr<Store>> s = NewStore(db_);
    ASSERT_TRUE(s) << s.error().Message();
    store_ = *s;
  }

  // Matches the id exactly as given, without trimming, so it can tell whether the store trimmed
  // before writing. A failed query yields -1, which no expected count equals.
  int64_t RowCount(std::string_view id) {
    rt::Result<db::Row> r =
        db_->QueryRow("SELECT COUNT(*) FROM agents WHERE agent_id = ?", {std::string(id)});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->Int64(0) : -1;
  }

  // Callers address the columns by position: 0 name, 1 digest, 2 registration time, 3 token issue
  // time. A change to the select list must keep that order.
  db::Row AgentRow(std::string_view id) {
    rt::Result<db::Row> r = db_->QueryRow(
        "SELECT name, token_sha256, created_at, token_issued_at FROM agents WHERE agent_id = ?",
        {std::string(id)});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : db::Row({});
  }

  // Runs SQL behind the store's back: the epochs stay where they are and the id cache still counts
  // a deleted row's id as known.
  void Exec(std::string_view sql, const db::Params& params = {}) {
    rt::Result<int64_t> r = db_->Exec(sql, params);
    ASSERT_TRUE(r) << r.error().Message();
  }

  // Uses EXPECT because gtest's fatal assertions need a function returning void; on failure the
  // caller goes on with an empty token.
  std::string MustIssue(std::string_view id, std::string_view name = "") {
    rt::Result<std::string> t = store_->Issue(id, name);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : std::string();
  }

  std::filesystem::path dir_;
  std::shared_ptr<db::DB> db_;
  std::shared_ptr<Store> store_;
};

TEST(NormalizeAgentIDTest, Cases) {
  struct Case {
    std::string in;
    std::string want;  // empty: an error
    // Null means the input is accepted. Otherwise it points at the fixed error itself, because
    // those errors are compared by identity and not by text.
    const rt::Error* err;
  };
  const Case cases[] = {
      {std::string(kAgentA), std::string(kAgentA), nullptr},
      {"  " + std::string(kAgentA) + "\t\n", std::string(kAgentA), nullptr},
      {"agent-00000000-0000-4000-0000-000000000000", "agent-00000000-0000-4000-0000-000000000000",
       nullptr},
      {"agent-1b4e28ba-2fa1-4d2e-c83f-0016d3cca427", "agent-1b4e28ba-2fa1-4d2e-c83f-0016d3cca427",
       nullptr},  // variant unchecked
      {"", "", &ErrAgentIDRequired},
      {" \t ", "", &ErrAgentIDRequired},
      {"agent-1B4E28BA-2FA1-4D2E-883F-0016D3CCA427", "", &ErrInvalidAgentID},    // upper case
      {"agent-{1b4e28ba-2fa1-4d2e-883f-0016d3cca427}", "", &ErrInvalidAgentID},  // braces
      {"agent-1b4e28ba-2fa1-1d2e-883f-0016d3cca427", "", &ErrInvalidAgentID},    // version 1
      {"1b4e28ba-2fa1-4d2e-883f-0016d3cca427", "", &ErrInvalidAgentID},          // no prefix
      {"Agent-1b4e28ba-2fa1-4d2e-883f-0016d3cca427", "", &ErrInvalidAgentID},
      {"agent-1b4e28ba2fa14d2e883f0016d3cca427", "", &ErrInvalidAgentID},       // no hyphens
      {"agent-1b4e28b-a2fa1-4d2e-883f-0016d3cca427", "", &ErrInvalidAgentID},   // hyphen misplaced
      {"agent-1b4e28ba-2fa1-4d2e-883f-0016d3cca42", "", &ErrInvalidAgentID},    // short
      {"agent-1b4e28ba-2fa1-4d2e-883f-0016d3cca4277", "", &ErrInvalidAgentID},  // long
      {"agent-1b4e28ba-2fa1-4d2e-883f-0016d3cca42g", "", &ErrInvalidAgentID},   // not hex
      {"build-host.local", "", &ErrInvalidAgentID},
  };
  for (const Case& c : cases) {
    rt::Result<std::string> got = NormalizeAgentID(c.in);
    if (c.err == nullptr) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_TRUE(got.error().SameAs(*c.err)) << c.in << ": " << got.error().Message();
    }
  }
  EXPECT_EQ(ErrInvalidAgentID.Message(), "agent id must be a canonical agent UUID v4");
  EXPECT_EQ(ErrAgentIDRequired.Message(), "agent id is required");
}

TEST(ParseStatusFilterTest, Cases) {
  // Covers trimming and case folding together: " Offline\t" must come out as "offline", and a
  // blank string counts as empty and so reads "all".
  const std::pair<std::string, std::string> ok[] = {
      {"", "all"}, {"  ", "all"}, {"all", "all"}, {"ONLINE", "online"}, {" Offline\t", "offline"}};
  for (const auto& [in, want] : ok) {
    rt::Result<std::string> got = ParseStatusFilter(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want);
  }
  // Only surrounding space is dropped, so a space inside a word is refused, and so is a list of
  // two valid filters.
  for (std::string_view bad : {"on line", "connected", "online,offline"}) {
    rt::Result<std::string> got = ParseStatusFilter(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().SameAs(ErrInvalidStatusFilter));
  }
  EXPECT_EQ(ErrInvalidStatusFilter.Message(), "invalid agent status filter");
}

TEST_F(StoreTest, IssuedTokenFormAndStoredDigest) {
  const std::string t1 = MustIssue(kAgentA, "laptop");
  const std::string t2 = MustIssue(kAgentB);
  for (const std::string& t : {t1, t2}) {
    // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding, and
    // the 4-character prefix brings it to 47.
    ASSERT_EQ(t.size(), kTokenLength);
    EXPECT_EQ(t.substr(0, 4), kTokenPrefix);
    EXPECT_EQ(t[3], '_');
    // This is the URL-safe alphabet: '-' and '_' stand in for '+' and '/', and a padding '=' would
    // fail here too.
    for (char c : t.substr(4)) {
      EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_')
          << t;
    }
  }
  EXPECT_NE(t1, t2);

  // Only the lower-case hex SHA-256 of the token is stored; the token is nowhere.
  const db::Row row = AgentRow(kAgentA);
  EXPECT_EQ(row.Text(0), "laptop");
  EXPECT_EQ(row.Text(1), Sha256Hex(t1));
  // The first issue creates the row, so registration and issue time must be the same second value.
  EXPECT_EQ(row.Int64(2), row.Int64(3));
  // Searches the text columns for the plain token. The coalesce matters because joining a NULL
  // digest would make the whole text NULL, and that row would silently drop out of the count.
  rt::Result<db::Row> leak = db_->QueryRow(
      "SELECT COUNT(*) FROM agents WHERE instr(agent_id || name || coalesce(token_sha256, ''), ?) "
      "> 0",
      {t1});
  ASSERT_TRUE(leak);
  EXPECT_EQ(leak->Int64(0), 0);
}

TEST_F(StoreTest, PerAgentTokenIsCheckedThroughItsDigest) {
  const std::string token = MustIssue(kAgentA);
  // White space around a received token must not matter; the digest is that of the trimmed text.
  ASSERT_TRUE(store_->AuthenticateAndRegister(std::string(kAgentA), "  " + token + "\n", false));

  // The registered row, and a gateway-token agent without a token.
  ASSERT_TRUE(store_->AuthenticateAndRegister("build-host.local", "", true));

  struct Case {
    std::string name, id, token;
  };
  // The first case changes just the last of the 47 characters. That character carries only 4
  // significant bits, so 'A' and 'B' there could decode to the same 32 bytes; the check must still
  // refuse, since the digest covers the text. The empty id is refused as a bad credential and not
  // as a missing id, because the token is checked before registration.
  const Case refused[] = {
      {"wrong token", std::string(kAgentA), token.substr(0, 46) + (token[46] == 'A' ? "B" : "A")},
      {"empty token", std::string(kAgentA), ""},
      {"blank token", std::string(kAgentA), "  "},
      {"other agent's token", std::string(kAgentB), token},
      {"no row", "agent-00000000-0000-4000-8000-000000000000", token},
      {"row without token", "build-host.local", token},
      {"empty id", "", token},
      {"digest as token", std::string(kAgentA), Sha256Hex(token)},
  };
  for (const Case& c : refused) {
    rt::Result<uint64_t> r = store_->AuthenticateAndRegister(c.id, c.token, false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().SameAs(ErrUnauthorizedAgentCredential))
        << c.name << ": " << r.error().Message();
  }
  // A refused sign-in must leave no row behind, otherwise unknown callers could fill the
  // directory.
  EXPECT_EQ(RowCount("agent-00000000-0000-4000-8000-000000000000"), 0);

  // Whatever text's digest is stored is what signs in.
  Exec("UPDATE agents SET token_sha256 = ? WHERE agent_id = ?",
       {Sha256Hex("hand-made"), std::string(kAgentA)});
  // The digest is read from the table at sign-in, so the changed row takes effect at once,
  // although no epoch moved.
  EXPECT_TRUE(store_->AuthenticateAndRegister(kAgentA, "hand-made", false));
  EXPECT_FALSE(store_->AuthenticateAndRegister(kAgentA, token, false));
  EXPECT_EQ(ErrUnauthorizedAgentCredential.Message(), "unauthorized agent credential");
}

TEST_F(StoreTest, GatewayTokenAcceptsAnyIDAndRegistersItOnce) {
  for (std::string_view id :
       {std::string_view("build-host.local"), std::string_view("  spaced-id  "), kAgentA}) {
    rt::Result<uint64_t> r = store_->AuthenticateAndRegister(id, "whatever was sent", true);
    ASSERT_TRUE(r) << id << ": " << r.error().Message();
    // With the gateway token the sent token is ignored, and no id here has had a credential
    // change, so the epoch is still 0.
    EXPECT_EQ(*r, 0u);
  }
  const db::Row row = AgentRow("build-host.local");
  EXPECT_EQ(row.Text(0), "");
  // No digest and no issue time: registration alone gives an agent no token of its own.
  EXPECT_TRUE(row.IsNull(1));
  EXPECT_TRUE(row.IsNull(3));
  EXPECT_GT(row.Int64(2), 0);
  // The id was sent with spaces on both sides; the row carries the trimmed form.
  EXPECT_EQ(RowCount("spaced-id"), 1);

  // A known id runs no insert: a row removed behind the store's back stays gone.
  Exec("DELETE FROM agents WHERE agent_id = 'build-host.local'");
  ASSERT_TRUE(store_->AuthenticateAndRegister("build-host.local", "", true));
  EXPECT_EQ(RowCount("build-host.local"), 0);

  // Even a matching gateway token cannot register a blank id. Here the error is the missing id,
  // since the token check was passed over.
  rt::Result<uint64_t> empty = store_->AuthenticateAndRegister("  ", "x", true);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().SameAs(ErrAgentIDRequired));
}

TEST_F(StoreTest, ReissueReplacesTheTokenAndMovesTheEpoch) {
  const std::string old_token = MustIssue(kAgentA, "first name");
  rt::Result<uint64_t> before = store_->AuthenticateAndRegister(kAgentA, old_token, false);
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, 1u);  // the first issue moved it from 0
  EXPECT_TRUE(store_->AuthenticationCurrent(kAgentA, *before));
  // Goes through the free function with a padded id: epochs are looked up by the trimmed id, so
  // both spellings reach the same counter.
  EXPECT_TRUE(AuthenticationCurrent(store_.get(), "  " + std::string(kAgentA) + " ", *before));

  // Backdates both times. Two issues can fall within one second, and equal values would not show
  // which column the second issue rewrote.
  Exec("UPDATE agents SET created_at = 1000, token_issued_at = 1000 WHERE agent_id = ?",
       {std::string(kAgentA)});
  const std::string new_token = MustIssue(kAgentA, "");
  EXPECT_NE(new_token, old_token);

  // A session signed in before the issue is no longer current.
  EXPECT_FALSE(store_->AuthenticationCurrent(kAgentA, *before));
  rt::Result<uint64_t> stale = store_->AuthenticateAndRegister(kAgentA, old_token, false);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().SameAs(ErrUnauthorizedAgentCredential));
  rt::Result<uint64_t> after = store_->AuthenticateAndRegister(kAgentA, new_token, false);
  ASSERT_TRUE(after);
  // One issue moves the epoch by exactly one step, here from 1 to 2; the refused sign-in in
  // between did not move it.
  EXPECT_EQ(*after, *before + 1);
  EXPECT_TRUE(store_->AuthenticationCurrent(kAgentA, *after));

  // The empty name replaced the old one; the registration time stayed.
  const db::Row row = AgentRow(kAgentA);
  EXPECT_EQ(row.Text(0), "");
  EXPECT_EQ(row.Int64(2), 1000);
  EXPECT_GT(row.Int64(3), 1000);
  EXPECT_EQ(row.Text(1), Sha256Hex(new_token));

  // Gateway-token sign-ins report the same epoch.
  rt::Result<uint64_t> gw = store_->AuthenticateAndRegister(kAgentA, "", true);
  ASSERT_TRUE(gw);
  EXPECT_EQ(*gw, *after);
}

TEST_F(StoreTest, IssueAndRenameNameRules) {
  // The limit counts code points after trimming. This name is 128 bytes, and 68 characters with
  // the spaces around it below, yet it must pass.
  const std::string sixty_four = Repeat("\xC3\xA9", 64);  // 64 two-byte characters
  const std::string sixty_five = Repeat("a", 65);
  EXPECT_TRUE(store_->Issue(kAgentA, "  " + sixty_four + "  "));
  EXPECT_EQ(AgentRow(kAgentA).Text(0), sixty_four);

  rt::Result<std::string> too_long = store_->Issue(kAgentB, sixty_five);
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().SameAs(ErrAgentNameTooLong));
  // The name is checked before anything is written, so a refused issue creates no row.
  EXPECT_EQ(RowCount(kAgentB), 0);
  EXPECT_EQ(ErrAgentNameTooLong.Message(), "agent name must not exceed 64 characters");

  rt::Result<std::string> no_id = store_->Issue(" ", "x");
  ASSERT_FALSE(no_id);
  EXPECT_TRUE(no_id.error().SameAs(ErrAgentIDRequired));

  // Renaming keeps the epoch and the token.
  const std::string token = MustIssue(kAgentA, "old");
  // The epoch is taken from the sign-in instead of being assumed, because this agent has already
  // been issued a token twice in this test.
  rt::Result<uint64_t> epoch = store_->AuthenticateAndRegister(kAgentA, token, false);
  ASSERT_TRUE(epoch);
  // An rt::Error tests true when it holds a failure, so ASSERT_FALSE means the rename worked.
  ASSERT_FALSE(store_->UpdateName("  " + std::string(kAgentA), "\tNew name \n"));
  EXPECT_EQ(AgentRow(kAgentA).Text(0), "New name");
  EXPECT_TRUE(store_->AuthenticationCurrent(kAgentA, *epoch));
  EXPECT_TRUE(store_->AuthenticateAndRegister(kAgentA, token, false));

  struct Case {
    std::string id, name;
    const rt::Error* want;
  };
  // The last name is 65 characters of four bytes each, one code point over the limit. The
  // unregistered id has a valid name, so its only possible failure is the missing row.
  const Case failures[] = {
      {std::string(kAgentB), "x", &ErrAgentNotFound},
      {"", "x", &ErrAgentIDRequired},
      {std::string(kAgentA), sixty_five, &ErrAgentNameTooLong},
      {std::string(kAgentA), Repeat("\xF0\x9F\x98\x80", 65), &ErrAgentNameTooLong},
  };
  for (const Case& c : failures) {
    rt::Error e = store_->UpdateName(c.id, c.name);
    EXPECT_TRUE(e.SameAs(*c.want)) << c.id << ": " << e.Message();
  }
  EXPECT_EQ(AgentRow(kAgentA).Text(0), "New name");
  EXPECT_EQ(ErrAgentNotFound.Message(), "agent not found");
}

TEST_F(StoreTest, DeleteRemovesTheAgentAndMovesTheEpoch) {
  rt::Result<bool> unknown = store_->Delete(kAgentB);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  // Deleting an agent that has no row must leave its epoch at 0; only a delete that removed a row
  // moves it.
  EXPECT_TRUE(store_->AuthenticationCurrent(kAgentB, 0));

  const std::string token = MustIssue(kAgentA);
  rt::Result<uint64_t> epoch = store_->AuthenticateAndRegister(kAgentA, token, false);
  ASSERT_TRUE(epoch);

  rt::Result<bool> deleted = store_->Delete(" " + std::string(kAgentA) + " ");
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
  EXPECT_EQ(RowCount(kAgentA), 0);
  EXPECT_FALSE(store_->AuthenticationCurrent(kAgentA, *epoch));
  // The counter outlives the row: issue made it 1 and the delete makes it 2. Were it dropped back
  // to 0, the next issue would make 1 again and a session from before the delete would count as
  // current.
  EXPECT_TRUE(store_->AuthenticationCurrent(kAgentA, *epoch + 1));
  rt::Result<uint64_t> refused = store_->AuthenticateAndRegister(kAgentA, token, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(ErrUnauthorizedAgentCredential));

  // Forgotten by the id cache: a gateway-token sign-in registers it again.
  rt::Result<uint64_t> again = store_->AuthenticateAndRegister(kAgentA, "", true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *epoch + 1);
  EXPECT_EQ(RowCount(kAgentA), 1);
  // The new row starts without a digest, so the token from before the delete does not come back
  // with it.
  EXPECT_TRUE(AgentRow(kAgentA).IsNull(1));

  rt::Result<bool> empty = store_->Delete("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().SameAs(ErrAgentIDRequired));
}

TEST_F(StoreTest, ListPagingLimits) {
  // 250 agents; pairs share a registration time so the id breaks the tie.
  ASSERT_FALSE(db_->Transaction([](db::Tx& tx) -> rt::Error {
    // Ids fall while times rise in pairs: i = 0 and 1 give host-249 and host-248 at 1000, i = 2
    // and 3 give host-247 and host-246 at 1001. Within a pair the insert order is thus the reverse
    // of the expected order. The rows bypass the store, so List must find them in the table and
    // not in the id cache.
    for (int i = 0; i < 250; ++i) {
      char id[16];
      snprintf(id, sizeof id, "host-%03d", 249 - i);
      rt::Result<int64_t> r =
          tx.Exec("INSERT INTO agents (agent_id, name, created_at) VALUES (?, ?, ?)",
                  {std::string(id), std::string("n"), int64_t{1000 + i / 2}});
      if (!r) return r.error();
    }
    // An empty error tells the transaction that the callback succeeded.
    return {};
  }));

  struct Case {
    int64_t page, size;
    int64_t want_page, want_size;
    size_t want_entries;
    bool want_more;
    std::string first;
  };
  // Page 2 of 200 skips 200 rows, that is 100 pairs, and so starts with the pair of i = 200 and
  // 201, whose smaller id is host-048. Page 4 of 50 has more because 150 + 50 < 250; page 5 ends
  // exactly at 250 and has none. For the largest page number, (page - 1) * size does not fit in 64
  // bits, and the result must still be an empty page that reports the number asked for.
  const Case cases[] = {
      {1, 0, 1, 50, 50, true, "host-248"},
      {1, -3, 1, 50, 50, true, "host-248"},
      {1, 1000, 1, 200, 200, true, "host-248"},
      {0, 1000, 1, 200, 200, true, "host-248"},
      {-7, 10, 1, 10, 10, true, "host-248"},
      {2, 200, 2, 200, 50, false, "host-048"},
      {5, 50, 5, 50, 50, false, "host-048"},
      {4, 50, 4, 50, 50, true, "host-098"},
      {9, 50, 9, 50, 0, false, ""},
      {std::numeric_limits<int64_t>::max(), 200, std::numeric_limits<int64_t>::max(), 200, 0, false,
       ""},
  };
  for (const Case& c : cases) {
    rt::Result<DirectoryPage> p = store_->List(c.page, c.size, "", {});
    ASSERT_TRUE(p) << p.error().Message();
    // The total counts the rows matching the filter, whatever the page, even one past the end.
    EXPECT_EQ(p->Total, 250);
    EXPECT_EQ(p->Page, c.want_page) << c.page << "/" << c.size;
    EXPECT_EQ(p->PageSize, c.want_size) << c.page << "/" << c.size;
    ASSERT_EQ(p->Entries.size(), c.want_entries) << c.page << "/" << c.size;
    EXPECT_EQ(p->HasMore, c.want_more) << c.page << "/" << c.size;
    // An empty `first` marks the cases with no entries, where front() would be undefined.
    if (!c.first.empty()) {
      EXPECT_EQ(p->Entries.front().AgentID, c.first) << c.page << "/" << c.size;
    }
  }

  // Registration time, then id.
  rt::Result<DirectoryPage> all = store_->List(1, 4, "all", {});
  // Four rows span two registration times, so both sort keys show: time between the pairs, id
  // inside each.
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const DirectoryEntry& e : all->Entries) ids.push_back(e.AgentID);
  EXPECT_EQ(ids, (std::vector<std::string>{"host-248", "host-249", "host-246", "host-247"}));
  EXPECT_EQ(all->Entries[0].RegisteredAt, Time(std::chrono::seconds(1000)));
  EXPECT_EQ(all->Entries[2].RegisteredAt, Time(std::chrono::seconds(1001)));
}

TEST_F(StoreTest, ListStatusFilterThroughJSONEach) {
  // Ids that would break a statement built from text.
  const std::vector<std::string> agents = {"alpha", "bravo", "quote\"id",
                                           "x'); DELETE FROM agents; --", std::string(kAgentA)};
  // The gateway-token path takes ids in any form, which is how quotes and SQL text get into the
  // table here.
  for (const std::string& id : agents) ASSERT_TRUE(store_->AuthenticateAndRegister(id, "", true));
  const std::string token = MustIssue(kAgentA, "desk");

  // The last id has no row; it must neither appear in the page nor raise the total.
  const std::vector<std::string> online = {"bravo", "quote\"id", "x'); DELETE FROM agents; --",
                                           "not-registered"};
  struct Case {
    std::string filter;
    std::vector<std::string> online;
    std::set<std::string> want;
  };
  // An empty online list is a real answer, not a missing filter: "online" then matches nothing and
  // "offline" matches every row. With "all" the list has no effect.
  const Case cases[] = {
      {"online", online, {"bravo", "quote\"id", "x'); DELETE FROM agents; --"}},
      {" OFFLINE ", online, {"alpha", std::string(kAgentA)}},
      {"online", {}, {}},
      {"offline", {}, {agents.begin(), agents.end()}},
      {"all", online, {agents.begin(), agents.end()}},
  };
  for (const Case& c : cases) {
    rt::Result<DirectoryPage> p = store_->List(1, 50, c.filter, c.online);
    ASSERT_TRUE(p) << c.filter << ": " << p.error().Message();
    std::set<std::string> got;
    for (const DirectoryEntry& e : p->Entries) got.insert(e.AgentID);
    EXPECT_EQ(got, c.want) << c.filter;
    // The count is a statement of its own, so it must apply the same filter as the page.
    EXPECT_EQ(p->Total, static_cast<int64_t>(c.want.size())) << c.filter;
    EXPECT_FALSE(p->HasMore);
  }
  // The row is still there, so the DELETE text inside an online id was handled as data.
  EXPECT_EQ(RowCount("alpha"), 1);

  rt::Result<DirectoryPage> bad = store_->List(1, 50, "busy", online);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().SameAs(ErrInvalidStatusFilter));

  // Token fields of the entries.
  rt::Result<DirectoryPage> p = store_->List(1, 50, "offline", online);
  // The offline rows are alpha, which has no token, and the agent issued one above, so one page
  // covers both shapes of an entry.
  ASSERT_TRUE(p);
  for (const DirectoryEntry& e : p->Entries) {
    const bool issued = e.AgentID == kAgentA;
    EXPECT_EQ(e.HasToken, issued) << e.AgentID;
    EXPECT_EQ(e.Name, issued ? "desk" : "");
    if (issued) {
      EXPECT_EQ(e.TokenCreatedAt.time_since_epoch().count(), AgentRow(kAgentA).Int64(3));
    } else {
      EXPECT_EQ(e.TokenCreatedAt, Time{});
    }
  }
}

TEST_F(StoreTest, RegisteredInByteOrder) {
  for (std::string_view id : {"beta", "Alpha", "alpha", "_x"})
    ASSERT_TRUE(store_->AuthenticateAndRegister(id, "", true));
  ASSERT_FALSE(store_->UpdateName("beta", "B"));
  rt::Result<std::vector<DirectoryEntry>> r = store_->Registered();
  ASSERT_TRUE(r) << r.error().Message();
  std::vector<std::string> ids;
  for (const DirectoryEntry& e : *r) ids.push_back(e.AgentID);
  // Byte order: 'A' is 0x41, '_' 0x5F, 'a' 0x61 and 'b' 0x62. A case-insensitive sort would put
  // "Alpha" and "alpha" side by side.
  EXPECT_EQ(ids, (std::vector<std::string>{"Alpha", "_x", "alpha", "beta"}));
  EXPECT_EQ(r->back().Name, "B");
  EXPECT_GT(r->back().RegisteredAt.time_since_epoch().count(), 0);
}

TEST_F(StoreTest, RestartKeepsRowsAndKnownIdsAndResetsEpochs) {
  const std::string token = MustIssue(kAgentA);
  ASSERT_TRUE(store_->AuthenticateAndRegister("gw-agent", "", true));
  Reopen();

  // The digest survives in the file, so the old token still signs in, but the epoch, 1 before the
  // restart, starts again at 0.
  rt::Result<uint64_t> epoch = store_->AuthenticateAndRegister(kAgentA, token, false);
  ASSERT_TRUE(epoch);
  EXPECT_EQ(*epoch, 0u);

  // Loaded into the id cache at start: no insert for a known id.
  Exec("DELETE FROM agents WHERE agent_id = 'gw-agent'");
  ASSERT_TRUE(store_->AuthenticateAndRegister("gw-agent", "", true));
  EXPECT_EQ(RowCount("gw-agent"), 0);
}

TEST_F(StoreTest, DatabaseFailuresAreWrappedAndChangeNothing) {
  const std::string token = MustIssue(kAgentA);
  // The store keeps its handle, so from here on each statement it runs fails with db::ErrClosed.
  db_->Close();

  struct Case {
    std::string name;
    rt::Error err;
    std::string phrase;
  };
  // The calls run while this array is built; the loop below only judges their errors. The register
  // case needs an id not seen before, because a known id with the gateway token runs no statement
  // and would succeed on a closed database.
  const Case cases[] = {
      {"sign-in", store_->AuthenticateAndRegister(kAgentA, token, false).error(),
       "query agent credential"},
      {"register", store_->AuthenticateAndRegister("new-agent", "", true).error(),
       "register agent"},
      {"issue", store_->Issue(kAgentA, "").error(), "persist agent credential"},
      {"rename", store_->UpdateName(kAgentA, "x"), "update agent name"},
      {"delete", store_->Delete(kAgentA).error(), "delete agent"},
      {"list", store_->List(1, 50, "online", {"a"}).error(), "count filtered agents"},
      {"registered", store_->Registered().error(), "query agent directory"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(rt::Is(c.err, db::ErrClosed)) << c.name << ": " << c.err.Message();
    // A failing database must not look like a bad credential, since callers use that error to turn
    // the agent away.
    EXPECT_FALSE(rt::Is(c.err, ErrUnauthorizedAgentCredential)) << c.name;
    // The text must be the phrase followed directly by the cause: wrapped once, while rt::Is still
    // finds the cause.
    EXPECT_EQ(c.err.Message(), c.phrase + ": " + db::ErrClosed.Message()) << c.name;
  }
  // Neither the failed issue nor the failed delete moved the epoch.
  EXPECT_TRUE(store_->AuthenticationCurrent(kAgentA, 1));

  rt::Result<std::shared_ptr<Store>> closed = NewStore(db_);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "init agent schema: " + db::ErrClosed.Message());
  EXPECT_TRUE(rt::Is(closed.error(), db::ErrClosed));
}

TEST(NoStoreTest, Outcomes) {
  rt::Result<std::shared_ptr<Store>> s = NewStore(nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "gateway database is required");

  EXPECT_EQ(AuthenticateAndRegister(nullptr, "a", "t", true).error().Message(),
            "agent token store is not enabled");
  // In a real store epoch 0 is current for an agent it has not seen; without a store the answer is
  // false even for 0.
  EXPECT_FALSE(AuthenticationCurrent(nullptr, "a", 0));
  EXPECT_EQ(Issue(nullptr, "a", "").error().Message(), "agent token store is not enabled");
  EXPECT_TRUE(UpdateName(nullptr, "a", "b").SameAs(ErrAgentNotFound));
  // Without a store the id is not checked, so the empty id gives false where a real store reports
  // ErrAgentIDRequired.
  rt::Result<bool> deleted = Delete(nullptr, "");
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(*deleted);
  // The unknown filter is not reported either, but the paging limits still apply: page 0 becomes 1
  // and size 1000 becomes 200.
  rt::Result<DirectoryPage> page = List(nullptr, 0, 1000, "bogus", {});
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->Entries.empty());
  EXPECT_EQ(page->Total, 0);
  EXPECT_EQ(page->Page, 1);
  EXPECT_EQ(page->PageSize, 200);
  EXPECT_FALSE(page->HasMore);
  EXPECT_EQ(Registered(nullptr).error().Message(), "agent registry is not enabled");
}

TEST_F(StoreTest, ConcurrentSignInsAndIssues) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads are running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (t == 0) {
          // Only thread 0 issues, 20 times, while the other seven sign in with one shared new id
          // and so race to register it first.
          if (!store_->Issue(kAgentA, "n")) ++failures;
        } else if (!store_->AuthenticateAndRegister("shared-id", "", true)) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Several threads may miss the id cache at the same time; the table must still end up with one
  // row and no caller with an error.
  EXPECT_EQ(RowCount("shared-id"), 1);
  // No issue may be lost or counted twice, so the epoch equals the number of rounds.
  EXPECT_TRUE(store_->AuthenticationCurrent(kAgentA, kRounds));
}

// Sign-ins with the newest token while tokens are re-issued over and over.
// Issue writes first and moves the epoch after, without holding the
// credential lock across its statement; a sign-in that checked a token which
// a committed issue has just replaced must not come back with the newer
// epoch (it would then pass the session's credential test with a dead
// token). Every sign-in that succeeds returns the epoch its token was issued
// for.
TEST_F(StoreTest, ASignInReturnsTheEpochOfTheTokenItChecked) {
  constexpr int kIssues = 150;
  constexpr int kSigners = 3;
  std::mutex mu;
  // The empty first element stands for epoch 0, before any issue, so that a token's index is its
  // epoch.
  std::vector<std::string> tokens = {""};  // tokens[e]: the token whose issue made epoch e
  std::atomic<bool> done{false};
  std::atomic<int> accepted{0};
  std::vector<std::thread> signers;
  for (int t = 0; t < kSigners; ++t) {
    signers.emplace_back([&] {
      while (!done.load()) {
        std::string token;
        uint64_t epoch;
        {
          // Held only to copy a matching pair of epoch and token. The sign-in runs outside it, so
          // that it can overlap with the next issue.
          std::lock_guard lock(mu);
          epoch = tokens.size() - 1;
          token = tokens.back();
        }
        if (epoch == 0) continue;
        rt::Result<uint64_t> r = store_->AuthenticateAndRegister(kAgentA, token, false);
        if (!r) {
          // A refusal is expected whenever the copied token was replaced before the check; any
          // other error is a failure.
          EXPECT_TRUE(rt::Is(r.error(), ErrUnauthorizedAgentCredential)) << r.error().Message();
          continue;
        }
        ++accepted;
        // Suppose a signer holds token 7 while issue 8 commits and moves the epoch. It may be
        // refused, or accepted with 7, but an answer of 8 would let a replaced token pass as
        // current.
        EXPECT_EQ(*r, epoch) << "signed in with the token of epoch " << epoch << " at epoch " << *r;
      }
    });
  }
  // This thread alone issues, so round i makes epoch i and its token lands at index i. The issue
  // runs before the lock is taken, which leaves a gap in which signers still try the token just
  // replaced.
  for (int i = 1; i <= kIssues; ++i) {
    rt::Result<std::string> token = store_->Issue(kAgentA, "n");
    ASSERT_TRUE(token) << token.error().Message();
    std::lock_guard lock(mu);
    tokens.push_back(*token);
  }
  // The signers loop until this is set, so it has to come before the joins.
  done = true;
  for (std::thread& th : signers) th.join();
  // Guards against an empty pass: if every sign-in had been refused, the epoch comparison would
  // not have run once.
  EXPECT_GT(accepted.load(), 0);
  EXPECT_TRUE(store_->AuthenticationCurrent(kAgentA, kIssues));
}

// Many new agents signing in at once: every registration is committed (the
// writes are batched), and a failing database fails each of them.
TEST_F(StoreTest, ConcurrentRegistrationsOfNewAgents) {
  constexpr int kThreads = 32;
  auto registerAll = [&](const std::string& prefix) {
    // Sized up front, one slot per thread; each thread writes only its own element, so no lock is
    // needed.
    std::vector<rt::Error> errs(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        rt::Result<uint64_t> r =
            store_->AuthenticateAndRegister(prefix + std::to_string(t), "", true);
        if (!r) errs[t] = r.error();
      });
    }
    for (std::thread& th : threads) th.join();
    return errs;
  };
  for (const rt::Error& err : registerAll("new-")) EXPECT_FALSE(err) << err.Message();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(RowCount("new-" + std::to_string(t)), 1) << t;
  rt::Result<std::vector<DirectoryEntry>> all = store_->Registered();
  ASSERT_TRUE(all) << all.error().Message();
  // The database was empty at the start, so any number but 32 means a lost or an extra row.
  EXPECT_EQ(all->size(), static_cast<size_t>(kThreads));

  db_->Close();
  // The prefix is new on purpose: the "new-" ids are cached by now and would sign in without
  // touching the closed database. Callers that share a batch must each get its error, and none may
  // be told that its row was written.
  for (const rt::Error& err : registerAll("late-")) {
    EXPECT_TRUE(rt::Is(err, db::ErrClosed)) << err.Message();
    EXPECT_EQ(err.Message(), "register agent: " + db::ErrClosed.Message());
  }
}

}  // namespace
}  // namespace bellwick::agenttoken
