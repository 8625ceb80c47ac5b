/*
 * Checks three pieces of the browser connection by calling them directly, with no gateway or
 * socket: the merged agent list, the per-connection id prefix and the writer configuration. The
 * list tests build registry entries and status records with two small factories, pass both to the
 * merge and compare the result position by position, so the order counts as much as the content.
 * The configuration test runs once with settings and once with a null pointer.
 */
#include "protocol/pbws/browser_local.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/pbws/browser_conn.h"

namespace bellwick::pbws {
namespace {

agenttoken::DirectoryEntry Reg(std::string id, std::string name) {
  agenttoken::DirectoryEntry e;
  e.AgentID = std::move(id);
  e.Name = std::move(name);
  return e;
}

// The session id is built from the record's own id, so AgentID must be assigned first: Live("b")
// gives "s-b", which the registered-only test below expects back.
session::Status Live(std::string id) {
  session::Status st;
  st.Online = true;
  st.AgentID = std::move(id);
  st.AgentVersion = "1.2.3";
  st.SessionID = "s-" + st.AgentID;
  st.ConnectedSince = 1700000000;
  return st;
}

struct Want {
  std::string id, name;
  bool online;
};

TEST(MergeAgentList, RegistryAndStatusesMergedAndSortedByBytes) {
  struct Case {
    const char* name;
    std::vector<agenttoken::DirectoryEntry> registered;
    std::vector<session::Status> statuses;
    std::vector<Want> want;
  };
  session::Status offline;  // known to the manager but without a session
  // Its case passes this record after "z" but expects it first, which shows that status records
  // are sorted and not left in input order.
  offline.AgentID = "c";
  const std::vector<Case> cases = {
      {"empty", {}, {}, {}},
      {"connected b, registered a and b",
       {Reg("a", "Alpha"), Reg("b", "Beta")},
       {Live("b")},
       {{"a", "Alpha", false}, {"b", "Beta", true}}},
      {"signed in with the gateway token, never named",
       {Reg("x", "")},
       {Live("x")},
       {{"x", "", true}}},
      {"known but not registered", {}, {Live("z"), offline}, {{"c", "", false}, {"z", "", true}}},
      // Byte order: upper case before lower case, a multi-byte letter last.
      {"byte order",
       {Reg("\xc3\xa9t\xc3\xa9", "accent"), Reg("b", "")},
       {Live("B"), Live("a")},
       {{"B", "", true},
        {"a", "", true},
        {"b", "", false},
        {"\xc3\xa9t\xc3\xa9", "accent", false}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    gw::AgentListResult r = mergeAgentList(tc.registered, tc.statuses);
    // A fatal check, because the loop below indexes tc.want by the result's size and would run
    // past its end if the merge returned too many entries.
    ASSERT_EQ(r.agents_size(), static_cast<int>(tc.want.size()));
    for (int i = 0; i < r.agents_size(); ++i) {
      const gw::StatusEvent& ev = r.agents(i);
      EXPECT_EQ(ev.agent_id(), tc.want[i].id);
      EXPECT_EQ(ev.name(), tc.want[i].name);
      EXPECT_EQ(ev.online(), tc.want[i].online);
    }
  }
}

TEST(MergeAgentList, RegisteredOnlyEntriesCarryIdAndNameAlone) {
  gw::AgentListResult r = mergeAgentList({Reg("a", "Alpha"), Reg("b", "Beta")}, {Live("b")});
  ASSERT_EQ(r.agents_size(), 2);
  gw::StatusEvent want;
  want.set_agent_id("a");
  want.set_name("Alpha");
  // Comparing the serialized bytes covers the whole message: a version or session id set by
  // mistake on this entry would show up without being listed here.
  EXPECT_EQ(r.agents(0).SerializeAsString(), want.SerializeAsString());
  EXPECT_EQ(r.agents(1).agent_version(), "1.2.3");
  EXPECT_EQ(r.agents(1).session_id(), "s-b");
  EXPECT_EQ(r.agents(1).connected_since(), 1700000000);
}

TEST(BrowserIDPrefix, CountsUpAcrossTheProcess) {
  const std::string first = browserIDPrefix();
  const std::string second = browserIDPrefix();
  ASSERT_EQ(first.front(), 'b');
  ASSERT_EQ(first.back(), ':');
  // Cuts off the leading letter and the closing colon: "b12:" has size 4, so substr(1, 2) leaves
  // "12".
  const uint64_t n = std::stoull(first.substr(1, first.size() - 2));
  EXPECT_GE(n, 1u);
  // Only the step between two calls in a row is fixed. The first number depends on how many
  // prefixes the process handed out before, hence the mere lower bound above.
  EXPECT_EQ(second, "b" + std::to_string(n + 1) + ":");
}

TEST(BrowserWriterConfig, SettingsAndFixedBudgets) {
  ServerSettings cfg;
  cfg.WebSocketWriteTimeout = std::chrono::seconds(3);
  cfg.WebSocketWriteQueueSize = 32;
  cfg.WebSocketHeartbeatPeriod = std::chrono::seconds(7);
  cfg.WebSocketHeartbeatGrace = std::chrono::seconds(2);
  wscore::Config w = browserWriterConfig(&cfg, SettingsFrom(&cfg), "127.0.0.1:5555");
  EXPECT_EQ(w.WriteTimeout, std::chrono::seconds(3));
  EXPECT_EQ(w.QueueSize, 32);
  // 24 MiB, or 25,165,824 bytes, though no setting assigned above supplies it.
  EXPECT_EQ(w.QueueBytes, 24 << 20);
  EXPECT_EQ(w.CtrlQueueSize, 0);  // the writer's fallbacks: 64 frames, 256 KiB
  EXPECT_EQ(w.CtrlQueueBytes, 0);
  EXPECT_EQ(w.HeartbeatPeriod, std::chrono::seconds(7));
  EXPECT_EQ(w.HeartbeatGrace, std::chrono::seconds(2));
  EXPECT_EQ(w.Remote, "127.0.0.1:5555");

  wscore::Config d = browserWriterConfig(nullptr, SettingsFrom(nullptr), "");  // no settings at all
  // Without settings the two times come back already filled in, while the queue size stays 0.
  EXPECT_EQ(d.WriteTimeout, std::chrono::seconds(10));
  EXPECT_EQ(d.HeartbeatPeriod, std::chrono::seconds(15));
  EXPECT_EQ(d.QueueSize, 0);  // 512
}

}  // namespace
}  // namespace bellwick::pbws
