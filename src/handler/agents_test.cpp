/*
 * Checks the agent administration operations from the inside out. The plain helpers run on tables
 * of inputs. The four operations then run against a real registry database in a temporary
 * directory and a real session manager, with the fixture starting each coroutine on its own thread
 * pool and blocking until the answer is there. Registry rows and live sessions are set up
 * separately, so a test can mix agents that are registered, online or both. The last part serves
 * small requests through a handler to see what the body reader makes of them.
 */
#include "handler/agents.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>

#include "db/db.h"
#include "net/testing.h"
#include "rt/runtime.h"

namespace bellwick::handler {
namespace {

using namespace std::chrono_literals;

// The default is 7, a value that no valid row parses to, so a 7 can only come from the fallback.
// "-0" is not negative and gives 0. The row of twenty nines exceeds the int64_t maximum of
// 9223372036854775807 and gives the default, not a clamped number.
TEST(AtoiDefault, Table) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {{"", 7},
               {"  ", 7},
               {"0", 0},
               {" 12 ", 12},
               {"+3", 3},
               {"-0", 0},
               {"-3", 7},
               {"abc", 7},
               {"1.5", 7},
               {"12a", 7},
               {"-", 7},
               {"1000", 1000},
               {"99999999999999999999", 7}};
  for (const Case& c : cases) EXPECT_EQ(atoiDefault(c.in, 7), c.want) << c.in;
}

// Rows with `ok` false leave `name` unused. The keys are case-sensitive ("Name" is refused), and
// `null` counts as no name both as the whole body and as the value.
TEST(DecodeAgentName, Table) {
  struct Case {
    std::string body;
    bool ok;
    std::string name;
  } cases[] = {
      {"", true, ""},
      {" \n\t", true, ""},
      {R"({"name":"  Desk  "})", true, "  Desk  "},  // as sent, not trimmed
      {R"({})", true, ""},
      {R"(null)", true, ""},
      {R"({"name":null})", true, ""},
      {R"({"name":"a"} trailing bytes are not read)", true, "a"},
      {R"({"name":"a","extra":1})", false, ""},
      {R"({"Name":"a"})", false, ""},
      {R"({"name":5})", false, ""},
      {R"(["name"])", false, ""},
      {R"("name")", false, ""},
      {R"({"name":)", false, ""},
      {"not json", false, ""},
  };
  for (const Case& c : cases) {
    rt::Result<std::string> r = decodeAgentName(c.body);
    // A mismatch here ends the whole table, since ASSERT returns from the test; the checks below
    // it let the later rows run on.
    ASSERT_EQ(r.ok(), c.ok) << c.body;
    if (r) {
      EXPECT_EQ(*r, c.name) << c.body;
    } else {
      // Both the identity and the text are checked: callers match on the error value, while the
      // text is what ends up in the JSON answer.
      EXPECT_TRUE(rt::Is(r.error(), ErrInvalidRequestBody));
      EXPECT_EQ(r.error().Message(), "invalid request body");
    }
  }
}

TEST(DecodeAgentName, ReadsOnlyTheFirst4097Bytes) {
  // An object that ends within the limit passes, whatever follows.
  std::string fits = R"({"name":"n"})" + std::string(5000, ' ') + "x";
  // The object takes the first 12 bytes of a 5013-byte body, so the "x" at the end lies beyond
  // what is read.
  EXPECT_TRUE(decodeAgentName(fits).ok());
  // One whose object is still open at byte 4097 is refused.
  std::string cut = R"({"name":")" + std::string(4100, 'a') + R"("})";
  // The prefix is 9 bytes and the name 4100, so the closing brace would be byte 4111. The cut at
  // 4097 falls inside the string.
  EXPECT_FALSE(decodeAgentName(cut).ok());
  // Exactly at the limit: the closing brace is byte 4097.
  std::string edge = R"({"name":")" + std::string(kAgentNameBodyLimit - 11, 'b') + R"("})";
  // The 11 bytes taken off are the 9 before the name and the 2 after it: 9 + 4086 + 2 = 4097. This
  // guards the arithmetic before the limit is tested.
  ASSERT_EQ(edge.size(), kAgentNameBodyLimit);
  EXPECT_TRUE(decodeAgentName(edge).ok());
}

TEST(AgentStoreErrorAnswer, MapsRegistryErrors) {
  EXPECT_EQ(agentStoreErrorAnswer(agenttoken::ErrAgentIDRequired).status, 400);
  EXPECT_EQ(agentStoreErrorAnswer(agenttoken::ErrInvalidAgentID).status, 400);
  EXPECT_EQ(agentStoreErrorAnswer(agenttoken::ErrAgentNameTooLong).status, 400);
  EXPECT_EQ(agentStoreErrorAnswer(agenttoken::ErrAgentNotFound).status, 404);
  // An error that is none of the four known ones becomes a 500, and the answer keeps the whole
  // wrapped text, prefix included.
  JSONAnswer other =
      agentStoreErrorAnswer(rt::Wrap("update agent name", rt::NewError("disk I/O error")));
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(other.body.dump(), R"({"error":"update agent name: disk I/O error"})");
}

TEST(FormatAgentTime, Rfc3339UtcWholeSeconds) {
  // 1738314900 is 33300 seconds, or 9 h 15 min, after midnight UTC of 31 January 2025.
  EXPECT_EQ(formatAgentTime(agenttoken::Time(std::chrono::seconds(1738314900))),
            "2025-01-31T09:15:00Z");
  EXPECT_EQ(formatAgentTime(agenttoken::Time(std::chrono::seconds(0))), "1970-01-01T00:00:00Z");
}

// The routes' operations against a real registry file and session manager.
class AgentsAPITest : public ::testing::Test {
 protected:
  // Gives each test its own registry file. mkdtemp replaces the X's in place, which is why it gets
  // the string's own buffer and the path is taken from it afterwards. A failed ASSERT here skips
  // the test body, but TearDown still runs.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "agents-api-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto d = db::Open((dir_ / "gateway.db").string());
    ASSERT_TRUE(d) << d.error().Message();
    db_ = *d;
    auto s = agenttoken::NewStore(db_);
    ASSERT_TRUE(s) << s.error().Message();
    api_.tokens = *s;
    api_.sm = session::NewManager(pool_.Executor());
  }
  // The order matters: the store and manager handles go first, then the database is closed, then
  // its directory is removed. `db_` is null when SetUp stopped early, and the error_code overload
  // keeps a failed removal from throwing.
  void TearDown() override {
    api_ = {};
    if (db_) db_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Runs one operation on the pool while the test thread waits. A hang becomes a failure after 20
  // seconds; the answer returned then still has the default status 200, so it is ADD_FAILURE that
  // fails the test. An exception thrown by the operation comes out of get().
  JSONAnswer Run(boost::asio::awaitable<JSONAnswer> op) {
    std::future<JSONAnswer> f =
        boost::asio::co_spawn(pool_.Executor(), std::move(op), boost::asio::use_future);
    if (f.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not finish";
      return {};
    }
    return f.get();
  }

  // Registers an agent (a row with an empty name) the way a sign-in does.
  void Register(const std::string& id) {
    // With an empty token and `true` the row is created without a token of its own, so the list
    // shows has_token false for it.
    auto e = api_.tokens->AuthenticateAndRegister(id, "", true);
    ASSERT_TRUE(e) << e.error().Message();
  }

  // A live session for `id`.
  session::AgentSessionPtr Connect(const std::string& id, const std::string& version) {
    // The counter makes the last argument differ for each session a test opens.
    auto s = session::NewAgentSession(id, version,
                                      "0b1f6a9e-1111-4000-8000-00000000000" + std::to_string(++n_));
    EXPECT_TRUE(api_.sm->setSession(s, nullptr, true));
    return s;
  }

  // Declared before `api_` and therefore destroyed after it, because the session manager is built
  // on this pool's executor.
  rt::IoPool pool_{2};
  std::filesystem::path dir_;
  std::shared_ptr<db::DB> db_;
  AgentsAPI api_;
  int n_ = 0;
};

// Both ids are lower-case version 4 UUIDs behind "agent-", the form IssueAgentToken insists on.
// Changing the letter case or the version digit turns its answers into 400.
const std::string kAgentA = "agent-0b1f6a9e-2c3d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string kAgentB = "agent-1b1f6a9e-2c3d-4e5f-8a9b-0c1d2e3f4a5b";

// One agent is online without a token, the other offline with a token and a name, so each optional
// key is seen both present and left out.
TEST_F(AgentsAPITest, ListShowsLiveStateAndLeavesOutEmptyKeys) {
  Register(kAgentA);
  Register(kAgentB);
  auto token = Run(IssueAgentToken(api_, kAgentB, std::string("Laptop")));
  ASSERT_EQ(token.status, 200) << token.body.dump();
  auto session = Connect(kAgentA, "1.2.3");

  JSONAnswer a = Run(ListAgents(api_, "", "", ""));
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["page"], 1);
  EXPECT_EQ(a.body["page_size"], 50);
  EXPECT_EQ(a.body["total"], 2);
  EXPECT_EQ(a.body["has_more"], false);
  ASSERT_EQ(a.body["agents"].size(), 2u);
  // Outer keys in byte order, entry keys in their fixed order.
  std::vector<std::string> outer;
  // An ordered_json iterates in the order the keys were set, so this compares the order and not
  // just the set of keys.
  for (auto& [k, v] : a.body.items()) outer.push_back(k);
  EXPECT_EQ(outer, (std::vector<std::string>{"agents", "has_more", "page", "page_size", "total"}));

  const auto& first = a.body["agents"][0];
  EXPECT_EQ(first["agent_id"], kAgentA);
  EXPECT_EQ(first["online"], true);
  EXPECT_EQ(first["has_token"], false);
  EXPECT_FALSE(first.contains("token_created_at"));
  EXPECT_EQ(first["agent_version"], "1.2.3");
  // This is a whole number of seconds since the epoch, unlike registered_at, which is a text
  // ending in "Z".
  EXPECT_EQ(first["connected_since"], std::chrono::duration_cast<std::chrono::seconds>(
                                          session->ConnectedAt().time_since_epoch())
                                          .count());
  std::vector<std::string> keys;
  for (auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_id", "online", "has_token", "registered_at",
                                            "name", "agent_version", "connected_since"}));

  const auto& second = a.body["agents"][1];
  EXPECT_EQ(second["agent_id"], kAgentB);
  EXPECT_EQ(second["online"], false);
  EXPECT_EQ(second["has_token"], true);
  EXPECT_EQ(second["name"], "Laptop");
  EXPECT_TRUE(second.contains("token_created_at"));
  EXPECT_FALSE(second.contains("agent_version"));
  EXPECT_FALSE(second.contains("connected_since"));
  EXPECT_EQ(second["registered_at"].get<std::string>().back(), 'Z');
}

TEST_F(AgentsAPITest, ListFiltersAndPages) {
  // 51 agents are one more than the default page size of 50, so page 1 is full with has_more set
  // and page 2 holds a single entry.
  for (int i = 0; i < 51; ++i) Register("agent-" + std::to_string(100 + i));
  auto live = Connect("agent-100", "v");

  JSONAnswer p1 = Run(ListAgents(api_, "", "", ""));
  EXPECT_EQ(p1.body["has_more"], true);
  EXPECT_EQ(p1.body["agents"].size(), 50u);
  JSONAnswer p2 = Run(ListAgents(api_, "all", "2", ""));
  EXPECT_EQ(p2.body["has_more"], false);
  EXPECT_EQ(p2.body["agents"].size(), 1u);
  // The two bad values are treated differently: the negative page falls back to the default 1,
  // while the oversized page size is capped at 200 rather than reset to 50.
  JSONAnswer big = Run(ListAgents(api_, "", "-3", "1000"));
  EXPECT_EQ(big.body["page"], 1);
  EXPECT_EQ(big.body["page_size"], 200);
  JSONAnswer abc = Run(ListAgents(api_, "", "abc", ""));
  EXPECT_EQ(abc.body["page"], 1);

  // The filter is trimmed and its letter case ignored. `total` counts the filtered agents, so 1
  // online and 50 offline add up to the 51 registered.
  JSONAnswer on = Run(ListAgents(api_, " Online ", "", ""));
  ASSERT_EQ(on.status, 200);
  EXPECT_EQ(on.body["total"], 1);
  EXPECT_EQ(on.body["agents"][0]["agent_id"], "agent-100");
  JSONAnswer off = Run(ListAgents(api_, "offline", "", ""));
  EXPECT_EQ(off.body["total"], 50);

  JSONAnswer bad = Run(ListAgents(api_, "connected", "", ""));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body.dump(), R"({"error":"invalid status filter"})");
}

TEST_F(AgentsAPITest, ListEmptyRegistryGivesAnEmptyArray) {
  JSONAnswer a = Run(ListAgents(api_, "", "", ""));
  ASSERT_EQ(a.status, 200);
  // The type is checked as well because a JSON null also reports size 0.
  EXPECT_TRUE(a.body["agents"].is_array());
  EXPECT_EQ(a.body["agents"].size(), 0u);
  EXPECT_EQ(a.body["total"], 0);
}

TEST_F(AgentsAPITest, IssueChecksTheIdAndDisconnectsTheAgent) {
  struct Bad {
    std::string id;
    std::string err;
  } bad[] = {
      {" ", "agent id is required"},
      {"agent-0B1F6A9E-2C3D-4E5F-8A9B-0C1D2E3F4A5B", "agent id must be a canonical agent UUID v4"},
      {"agent-0b1f6a9e-2c3d-1e5f-8a9b-0c1d2e3f4a5b", "agent id must be a canonical agent UUID v4"}};
  // A blank id counts as missing. The second id fails for its upper-case letters, the third
  // because its third group starts with 1 instead of 4.
  for (const Bad& b : bad) {
    JSONAnswer a = Run(IssueAgentToken(api_, b.id, std::string()));
    EXPECT_EQ(a.status, 400) << b.id;
    EXPECT_EQ(a.body["error"], b.err) << b.id;
  }
  // The id is checked before the body.
  EXPECT_EQ(Run(IssueAgentToken(api_, " ", ErrInvalidRequestBody)).body["error"],
            "agent id is required");
  JSONAnswer badBody = Run(IssueAgentToken(api_, kAgentA, ErrInvalidRequestBody));
  EXPECT_EQ(badBody.status, 400);
  EXPECT_EQ(badBody.body["error"], "invalid request body");
  JSONAnswer longName = Run(IssueAgentToken(api_, kAgentA, std::string(65, 'n')));
  EXPECT_EQ(longName.status, 400);
  EXPECT_EQ(longName.body["error"], "agent name must not exceed 64 characters");

  auto s = Connect(kAgentA, "v1");
  // No Register call came before this, so a token can be issued to an id without a row. The blanks
  // around the id are trimmed, as the agent_id in the answer shows.
  JSONAnswer a = Run(IssueAgentToken(api_, " " + kAgentA + " ", std::string("Desk")));
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["agent_id"], kAgentA);
  EXPECT_EQ(a.body["disconnected"], true);
  std::string token = a.body["token"];
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(token.rfind(std::string(agenttoken::kTokenPrefix), 0), 0u);
  EXPECT_TRUE(s->Closed());
  EXPECT_FALSE(api_.sm->IsOnline(kAgentA));
  std::vector<std::string> keys;
  for (auto& [k, v] : a.body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_id", "disconnected", "token"}));
  // The new token signs in; re-issuing without a body clears the name.
  EXPECT_TRUE(api_.tokens->AuthenticateAndRegister(kAgentA, token, false).ok());
  // The first issue already ended the session, so there is nothing left to disconnect; the second
  // issue still replaces the token, and the earlier one is refused below.
  JSONAnswer again = Run(IssueAgentToken(api_, kAgentA, std::string()));
  EXPECT_EQ(again.body["disconnected"], false);
  EXPECT_FALSE(api_.tokens->AuthenticateAndRegister(kAgentA, token, false).ok());
  JSONAnswer list = Run(ListAgents(api_, "", "", ""));
  EXPECT_EQ(list.body["agents"][0]["name"], "");
}

TEST_F(AgentsAPITest, RenameAndDelete) {
  EXPECT_EQ(Run(RenameAgent(api_, "  ", std::string("x"))).body["error"], "agent id is required");
  // The answer is 404 and not 400: renaming does not ask for a canonical UUID, so ids such as
  // "legacy-agent" can still be managed.
  JSONAnswer missing = Run(RenameAgent(api_, "agent-none", std::string("x")));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["error"], "agent not found");

  Register("legacy-agent");  // any id registered through the gateway token
  JSONAnswer r = Run(RenameAgent(api_, " legacy-agent ", std::string("  Build box  ")));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // Comparing the dumped text checks the key order and the trimmed name at once.
  EXPECT_EQ(r.body.dump(), R"({"agent_id":"legacy-agent","name":"Build box"})");
  JSONAnswer blanks = Run(RenameAgent(api_, "legacy-agent", std::string("   ")));
  EXPECT_EQ(blanks.body["name"], "");
  EXPECT_EQ(Run(RenameAgent(api_, "legacy-agent", ErrInvalidRequestBody)).status, 400);

  auto s = Connect("legacy-agent", "v");
  EXPECT_EQ(Run(DeleteAgent(api_, "")).body["error"], "agent id is required");
  JSONAnswer d = Run(DeleteAgent(api_, "legacy-agent"));
  ASSERT_EQ(d.status, 200) << d.body.dump();
  EXPECT_EQ(d.body.dump(), R"({"agent_id":"legacy-agent","deleted":true,"disconnected":true})");
  EXPECT_TRUE(s->Closed());
  EXPECT_EQ(api_.sm->Status("legacy-agent").AgentID, "");  // forgotten
  // Deleting is not idempotent: a second call finds no row and answers 404.
  JSONAnswer twice = Run(DeleteAgent(api_, "legacy-agent"));
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(twice.body["error"], "agent not found");
}

// With a null store the list is empty but still a 200, issuing a token is a 500, and rename and
// delete answer as for an unknown agent. The id used is valid, so the 500 does not come from the
// id check.
TEST(AgentsAPIWithoutRegistry, AnswersAsAGatewayWithoutOne) {
  rt::IoPool pool(1);
  AgentsAPI api{.sm = session::NewManager(pool.Executor()), .tokens = nullptr};
  auto run = [&](boost::asio::awaitable<JSONAnswer> op) {
    return boost::asio::co_spawn(pool.Executor(), std::move(op), boost::asio::use_future).get();
  };
  JSONAnswer list = run(ListAgents(api, "", "", ""));
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body["agents"].size(), 0u);
  EXPECT_EQ(run(IssueAgentToken(api, kAgentA, std::string())).status, 500);
  EXPECT_EQ(run(RenameAgent(api, kAgentA, std::string())).status, 404);
  EXPECT_EQ(run(DeleteAgent(api, kAgentA)).status, 404);
}

}  // namespace
}  // namespace bellwick::handler

namespace bellwick::handler {
namespace {

// What readAgentName makes of a request, written back as the answer body.
std::string ReadName(net::testing::TestRequest req) {
  // The "ok:" and "err:" prefixes keep an empty name apart from a failed read.
  net::Handler h = [](net::Request& r, net::ResponseWriter& w) -> net::Task {
    rt::Result<std::string> name = co_await readAgentName(r);
    w.Write(name ? "ok:" + *name : "err:" + name.error().Message());
  };
  return net::testing::Serve(h, std::move(req)).body;
}

TEST(ReadAgentName, BodiesOfTheRequest) {
  auto post = [](std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::testing::TestRequest r =
        net::testing::Req("POST", "/api/agents/x/token", std::move(headers));
    r.body = std::move(body);
    return r;
  };
  EXPECT_EQ(ReadName(post("")), "ok:");
  EXPECT_EQ(ReadName(post(R"({"name":"Desk"})")), "ok:Desk");
  EXPECT_EQ(ReadName(post(R"({"name":"Desk","x":1})")), "err:invalid request body");
  // The object ends at byte 12, so the 10000 blanks after it do no harm; in the next case the
  // string is still open at byte 4097.
  EXPECT_EQ(ReadName(post(R"({"name":"n"})" + std::string(10000, ' '))), "ok:n");
  EXPECT_EQ(ReadName(post(R"({"name":")" + std::string(5000, 'a') + R"("})")),
            "err:invalid request body");
}

}  // namespace
}  // namespace bellwick::handler
