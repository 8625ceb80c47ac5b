/*
 * Checks the directory functions and the mesh error codes against small literal tables, with no
 * gateway or network. The directory tests feed directorySnapshot lambdas as providers and run the
 * lookups on a hand-written vector whose ids, names and capabilities deliberately collide. The
 * last test pins the numeric codes, so a changed constant or refusal word shows up there.
 */
#include "mesh/local_agents.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace bellwick::mesh {
namespace {

TEST(DirectoryTest, OnlineFirstBoundedAndCounted) {
  std::vector<LocalAgent> attached;
  // Ids are attached in descending order, from agent-129 down to agent-000, so the ascending
  // result can only come from the sort.
  for (int i = 0; i < 130; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "agent-%03d", 129 - i);
    attached.push_back(
        {.ID = id, .Online = i != 0 && i != 1});  // agent-129 and agent-128 are offline
  }
  // Both blank agents are online and would sort to the front if they were kept.
  attached.push_back({.ID = "  ", .Online = true});
  attached.push_back({.ID = "", .Online = true});
  auto [dir, total] = directorySnapshot([&] { return attached; });
  EXPECT_EQ(total, 130u) << "blank ids are dropped and not counted";
  ASSERT_EQ(dir.size(), 128u);
  EXPECT_EQ(dir.front().ID, "agent-000");
  // With 128 agents online, the cut at 128 removes exactly the two offline ones, leaving agent-127
  // last.
  EXPECT_EQ(dir.back().ID, "agent-127");
  for (const LocalAgent& a : dir) EXPECT_TRUE(a.Online) << a.ID;

  EXPECT_EQ(directorySnapshot(nullptr).second, 0u);
  EXPECT_TRUE(directorySnapshot([] { return std::vector<LocalAgent>{}; }).first.empty());
  // The online "c" comes before "a" and "b", which shows that the online flag outranks the id; "a"
  // is offline by default.
  auto [mixed, n] = directorySnapshot([] {
    return std::vector<LocalAgent>{
        {.ID = "b", .Online = false}, {.ID = "c", .Online = true}, {.ID = "a"}};
  });
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(mixed[0].ID, "c");
  EXPECT_EQ(mixed[1].ID, "a");
  EXPECT_EQ(mixed[2].ID, "b");
}

TEST(DirectoryTest, LookupByIdNameAndCapability) {
  const std::vector<LocalAgent> dir = {
      {.ID = "agent-1", .Name = "Straße Box", .Online = false, .Capabilities = {" Chat "}},
      {.ID = "agent-2", .Name = "agent-1", .Online = true, .Capabilities = {"chat", "files"}},
      {.ID = "agent-3", .Name = "", .Online = true},
      {.ID = "agent-4", .Name = "ΣΊΣΥΦΟΣ", .Online = true},
  };
  struct Case {
    std::string want;
    std::string found;  // empty: nothing
  };
  const Case byID[] = {
      {"agent-1", "agent-1"},  // an id match wins over agent-2's name
      {" agent-2 ", "agent-2"},
      {"STRASSE BOX", "agent-1"},  // full folding: ß folds to ss; offline agents are found
      {"σίσυφος", "agent-4"},      // final and medial sigma fold alike
      {"AGENT-3", ""},             // ids are exact; agent-3 has no name
      {"  ", ""},
  };
  for (const Case& tc : byID) {
    SCOPED_TRACE(tc.want);
    auto a = LocalAgentByID(dir, tc.want);
    EXPECT_EQ(a ? a->ID : "", tc.found);
  }
  // CHAT skips agent-1, which has the capability but is offline, and finds agent-2. An empty
  // capability matches nothing.
  const Case byCap[] = {{"CHAT", "agent-2"}, {" files ", "agent-2"}, {"gpu", ""}, {"", ""}};
  for (const Case& tc : byCap) {
    SCOPED_TRACE(tc.want);
    auto a = LocalAgentByCapability(dir, tc.want);
    EXPECT_EQ(a ? a->ID : "", tc.found);
  }
}

// The exact dumps also fix the key order, which ordered_json takes from the order of insertion in
// ToJSON.
TEST(DirectoryTest, JSONLeavesOutEmptyMembers) {
  EXPECT_EQ(ToJSON(LocalAgent{.ID = "a"}).dump(), R"({"id":"a","online":false})");
  EXPECT_EQ(
      ToJSON(LocalAgent{.ID = "a",
                        .Name = "n",
                        .Online = true,
                        .Version = "1",
                        .ConnectedSince = 5,
                        .Capabilities = {"chat"}})
          .dump(),
      R"({"id":"a","name":"n","online":true,"version":"1","connected_since":5,"capabilities":["chat"]})");
}

TEST(MeshCodesTest, RefusalWordsRetryableAndCodedErrors) {
  struct Case {
    const char* word;
    int code;
  };
  // The mixed-case and padded words cover the trimming and lowercasing; the empty and the unknown
  // word cover the fallback to 5001.
  const Case words[] = {{"invalid", 2001},
                        {" Invalid_Request ", 2001},
                        {"unsupported", 3001},
                        {"skill_not_found", 3001},
                        {"unsupported_operation", 3001},
                        {"offline", 3002},
                        {"agent_offline", 3002},
                        {"AGENT_UNAVAILABLE", 3002},
                        {"busy", 4001},
                        {"timeout", 4001},
                        {"overloaded", 4001},
                        {"denied", 4003},
                        {"forbidden", 4003},
                        {"governance_denied", 4003},
                        {"", 5001},
                        {"exploded", 5001}};
  for (const Case& tc : words) EXPECT_EQ(refusalCode(tc.word), tc.code) << tc.word;
  // Together the two lists name every constant in the Code namespace, so a new code needs a place
  // in one of them.
  for (int c : {3002, 4001, 4002, 4004, 5001}) EXPECT_TRUE(retryableCode(c)) << c;
  for (int c : {2001, 3001, 3004, 4003}) EXPECT_FALSE(retryableCode(c)) << c;

  rt::Error e = codedError(3001, "unknown skill \"x\"");
  EXPECT_EQ(e.Message(), "unknown skill \"x\"");
  EXPECT_EQ(codeOf(e), 3001);
  // Wrapping adds a link in front of the coded error, so codeOf has to walk further to reach the
  // marker.
  EXPECT_EQ(codeOf(rt::Wrap("while serving", e)), 3001);
  EXPECT_EQ(codeOf(rt::NewError("mesh code 3001")), 5001) << "only the real marker counts";
  EXPECT_EQ(codeOf(rt::NewError("plain")), 5001);
}

}  // namespace
}  // namespace bellwick::mesh
