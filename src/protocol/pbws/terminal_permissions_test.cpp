/*
 * Checks the permission rules, the interest tracker and the handling of list answers against a
 * session manager whose copy is seeded before each test with one SSH and one local session. Two
 * tests run a table of cases under each of the four switch settings. The other two follow list
 * answers through merging, storing and filtering, looking at the ids and order returned and
 * comparing pointers to tell a new object from the one passed in. Steps within a test build on the
 * copy and tracker left by earlier steps, so their order matters.
 */
#include "protocol/pbws/terminal_permissions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rt/runtime.h"

namespace bellwick::pbws {
namespace {

// The copy and the switches are both kept under this agent id, so a case using another id sees
// neither.
constexpr const char* kTerminalAgent = "agent-1";

// The four settings of the two switches, in the order of the table columns.
const std::vector<std::string> kSwitchSettings = {
    R"({"remote":{}})",
    R"({"remote":{"enableWebTerminal":true}})",
    R"({"remote":{"enableWebSshTerminal":true}})",
    R"({"remote":{"enableWebTerminal":true,"enableWebSshTerminal":true}})",
};

// Kind and project default to empty, which lets a case carry a session with no kind and so
// exercise the fallback to the terminal switch.
gw::TerminalSession Session(std::string id, std::string kind = "", std::string project = "") {
  gw::TerminalSession s;
  s.set_id(std::move(id));
  s.set_kind(std::move(kind));
  s.set_project_path_key(std::move(project));
  return s;
}

class TerminalPermissionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy: one SSH and one local session.
    gw::TerminalResponse list;
    *list.add_sessions() = Session("ssh-1", "ssh", "p");
    *list.add_sessions() = Session("local-1", "local", "p");
    // Stored with a blank project key; each session's own "p" is what ties it to a project in the
    // later snapshots.
    sm_->Terminals().ApplyTerminalResponseSnapshot(kTerminalAgent, "list", "", &list);
  }
  void Switches(const std::string& json) {
    sm_->SyncHubs().ApplySettingsJSON(kTerminalAgent, json);
  }
  // Ids are returned untrimmed and in order, so expectations can pin both the position and the
  // surrounding spaces.
  std::vector<std::string> Ids(const gw::TerminalResponse& r) {
    std::vector<std::string> out;
    for (const auto& s : r.sessions()) out.push_back(s.id());
    return out;
  }
  std::vector<std::string> CopyIds() {
    std::vector<std::string> out;
    for (const auto& s : sm_->Terminals().TerminalSessionSnapshot(kTerminalAgent, ""))
      out.push_back(s.id());
    return out;
  }

  // Declared before the manager, so it is destroyed after it and the executor outlives its user.
  rt::IoPool pool_{1};
  session::ManagerPtr sm_ = session::NewManager(pool_.Executor());
};

TEST_F(TerminalPermissionsTest, RequestMatrix) {
  // Each digit of `allowed` is indexed by the settings column: "0011" for "close" on "ssh-1" means
  // refused with no switch or only the terminal one, allowed with only the SSH one or both.
  struct Case {
    std::string action, session;
    std::string allowed;  // per column of kSwitchSettings (none, terminal, SSH, both): 1 allowed
  };
  const std::vector<Case> cases = {
      {"list", "", "0111"},
      {"close_project", "", "0111"},
      {"close", "ssh-1", "0011"},
      {"rename", "ssh-1", "0011"},
      {"close", "local-1", "0101"},
      {"rename", "local-1", "0101"},
      // Unknown to the copy (or no id): fails closed, both switches.
      {"close", "unknown", "0001"},
      {"rename", "", "0001"},
      {"create_ssh", "", "0011"},
      {"ssh_latency", "local-1", "0011"},
      {"ssh_local_forward_check_port", "", "0011"},
      {"cancel_ssh_prompt", "", "0011"},
      {"create", "", "0101"},
      // Every action on an SSH session needs the SSH switch, on this path as
      // on the terminal endpoint; on a local one the terminal switch.
      {"attach", "ssh-1", "0011"},
      {"input", "ssh-1", "0011"},
      {"snapshot", "ssh-1", "0011"},
      {"resize", "ssh-1", "0011"},
      {"attach", "local-1", "0101"},
      {"input", "local-1", "0101"},
      {"snapshot", "local-1", "0101"},
      {"resize", "local-1", "0101"},
      {"input", "unknown", "0001"},
      {"shell_options", "", "0101"},
      {"LIST", "", "0101"},
      {"CREATE_SSH", "", "0101"},
      {"whatever", "", "0101"},
  };
  for (size_t col = 0; col < kSwitchSettings.size(); ++col) {
    // The settings are replaced once per column, and the whole table is then run against them.
    Switches(kSwitchSettings[col]);
    for (const Case& c : cases) {
      EXPECT_EQ(TerminalRequestAllowed(*sm_, kTerminalAgent, c.action, c.session),
                c.allowed[col] == '1')
          << c.action << " " << c.session << " with " << kSwitchSettings[col];
    }
  }
  // A string "true" and the number 1 stand in for the booleans; "list" would pass if either were
  // read as on.
  Switches(R"({"remote":{"enableWebTerminal":"true","enableWebSshTerminal":1}})");
  EXPECT_FALSE(TerminalRequestAllowed(*sm_, kTerminalAgent, "list", ""))
      << "switches that are not booleans read off";
  EXPECT_FALSE(TerminalFeaturesEnabled(*sm_, kTerminalAgent));
  // An agent for which no settings were applied has both switches off, even for "list", which
  // needs just one.
  EXPECT_FALSE(TerminalRequestAllowed(*sm_, "never-seen", "list", ""));
}

TEST_F(TerminalPermissionsTest, EventRuleAndInterest) {
  struct Case {
    std::string name;
    gw::TerminalEvent ev;
    std::string allowed;  // per column of kSwitchSettings
    bool forwarded;       // ShouldForward of an empty tracker
  };
  // Without the last argument the event carries no session at all, which sends
  // TerminalEventAllowed to the copy's kind for the session id. An empty session would count as
  // present and stop that lookup.
  auto ev = [](std::string kind, std::string sessionID, std::string project = "",
               std::optional<gw::TerminalSession> s = {}) {
    gw::TerminalEvent e;
    e.set_kind(std::move(kind));
    e.set_session_id(std::move(sessionID));
    e.set_project_path_key(std::move(project));
    if (s) *e.mutable_session() = *s;
    return e;
  };
  const std::vector<Case> cases = {
      {"tabs", ev("ssh_tabs_updated", "", "p"), "0011", true},
      {"forward with a local session", ev(" ssh_local_forward ", "local-1", "", Session("local-1")),
       "0011", true},
      {"carried SSH session", ev("created", "x", "", Session("x", " ssh ")), "0011", true},
      {"carried session beats the copy", ev("created", "ssh-1", "", Session("ssh-1", "local")),
       "0101", true},
      {"copy's SSH kind", ev("closed", "ssh-1"), "0011", true},
      {"copy's local kind", ev("closed", "local-1"), "0101", true},
      {"unknown session", ev("closed", "nope"), "0101", true},
      {"project only", ev("renamed", "", "p"), "0101", true},
      {"neither session nor project", ev("renamed", " ", " "), "0101", false},
      {"output", ev("output", "local-1"), "0101", false},
  };
  // Stays empty throughout the table, so `forwarded` does not depend on the column: "output" is
  // held back while other kinds pass if they name a session or a project.
  TerminalInterestTracker tracker;
  for (size_t col = 0; col < kSwitchSettings.size(); ++col) {
    Switches(kSwitchSettings[col]);
    for (const Case& c : cases) {
      EXPECT_EQ(TerminalEventAllowed(*sm_, kTerminalAgent, &c.ev), c.allowed[col] == '1')
          << c.name << " " << col;
      // Permission and interest are checked separately. The "closed" event for "ssh-1" is of
      // interest in every column but permitted only in the last two.
      EXPECT_EQ(tracker.ShouldForward(&c.ev), c.forwarded) << c.name;
    }
  }
  EXPECT_FALSE(TerminalEventAllowed(*sm_, kTerminalAgent, nullptr));
  EXPECT_FALSE(tracker.ShouldForward(nullptr));

  // "output" goes to a browser only for a session it follows.
  const gw::TerminalEvent out = ev("output", " local-1 ");
  tracker.RememberProject("p");
  // Following the project is not enough for "output"; the session itself must be remembered.
  EXPECT_FALSE(tracker.ShouldForward(&out));
  tracker.RememberSession("p", "local-1");
  // The event's id has spaces around it and the remembered one has none, so this passes only
  // because both sides are trimmed.
  EXPECT_TRUE(tracker.ShouldForward(&out));
  tracker.Forget("p", " local-1");
  EXPECT_FALSE(tracker.ShouldForward(&out));
}

TEST_F(TerminalPermissionsTest, ListAnswersAreMergedStoredAndFiltered) {
  // Both switches are on, so filtering drops nothing and the result shows the merge alone.
  Switches(kSwitchSettings[3]);
  // The agent's answer lacks local-1 and names a new session: local-1 comes
  // after the agent's own.
  auto answer = std::make_shared<gw::TerminalResponse>();
  answer->set_action("list");
  *answer->add_sessions() = Session("new-1", "local", "p");
  *answer->add_sessions() = Session(" ssh-1 ", "ssh", "p");
  TerminalInterestTracker tracker;
  session::Ref<gw::TerminalResponse> shown =
      FinalizeTerminalResponse(*sm_, kTerminalAgent, &tracker, "list", "", answer);
  // A merge that appends something must return a new object. This is an ASSERT because the checks
  // below rely on the answer and the result being distinct.
  ASSERT_NE(shown, answer);
  // The cached "ssh-1" matches " ssh-1 " after trimming and is not added twice; the answer's own
  // spelling is kept.
  EXPECT_EQ(Ids(*shown), (std::vector<std::string>{"new-1", " ssh-1 ", "local-1"}));
  EXPECT_EQ(answer->sessions_size(), 2) << "the agent's answer is not changed";
  // The copy now has the new session and still a single SSH one, under the answer's spelling. Its
  // order is its own, not that of the merged answer.
  EXPECT_EQ(CopyIds(), (std::vector<std::string>{"local-1", "new-1", " ssh-1 "}));

  // An answer naming every cached session passes as the same object.
  auto full = std::make_shared<gw::TerminalResponse>(*shown);
  // Nothing is missing and both switches are on, so neither the merge nor the filter needs a copy.
  EXPECT_EQ(FinalizeTerminalResponse(*sm_, kTerminalAgent, &tracker, "list", "", full), full);

  // Only the SSH switch: the browser sees the SSH sessions, the copy keeps all.
  Switches(kSwitchSettings[2]);
  shown = FinalizeTerminalResponse(*sm_, kTerminalAgent, &tracker, "list", "p", full);
  // "new-1" and "local-1" are local and are filtered out, leaving one of three.
  EXPECT_EQ(Ids(*shown), (std::vector<std::string>{" ssh-1 "}));
  EXPECT_EQ(CopyIds(), (std::vector<std::string>{"local-1", "new-1", " ssh-1 "}));

  // "LIST" is another action: neither merged nor filtered nor stored.
  auto upper = std::make_shared<gw::TerminalResponse>();
  *upper->add_sessions() = Session("other", "local", "p");
  // The comparison is exact, so the answer comes back as the same object although "local-1" and
  // others are missing from it.
  EXPECT_EQ(FinalizeTerminalResponse(*sm_, kTerminalAgent, &tracker, "LIST", "", upper), upper);
  EXPECT_EQ(CopyIds(), (std::vector<std::string>{"local-1", "new-1", " ssh-1 "}));

  // Other answers are stored as they are and passed on unchanged.
  auto closed = std::make_shared<gw::TerminalResponse>();
  *closed->mutable_session() = Session("new-1");
  EXPECT_EQ(FinalizeTerminalResponse(*sm_, kTerminalAgent, &tracker, "close", "p", closed), closed);
  // Storing the "close" answer removed "new-1" from the copy, although its session carried nothing
  // but an id.
  EXPECT_EQ(CopyIds(), (std::vector<std::string>{"local-1", " ssh-1 "}));
  // A null answer returns before any merging or storing, even for "list".
  EXPECT_EQ(FinalizeTerminalResponse(*sm_, kTerminalAgent, &tracker, "list", "", nullptr), nullptr);
}

TEST_F(TerminalPermissionsTest, MergeOfOneProjectTakesOnlyThatProjectsCachedSessions) {
  gw::TerminalResponse other;
  *other.mutable_session() = Session("q-1", "local", "q");
  // Adds a session of a second project through a "create" answer. The request key is blank, so the
  // project "q" comes from the session.
  sm_->Terminals().ApplyTerminalResponseSnapshot(kTerminalAgent, "create", "", &other);
  auto empty = std::make_shared<gw::TerminalResponse>();
  session::Ref<gw::TerminalResponse> merged =
      MergeTerminalListWithCachedSnapshot(*sm_, kTerminalAgent, "list", "q", empty);
  // The answer was empty, so what appears is exactly what the copy holds for "q"; the two seeded
  // sessions of "p" stay out.
  EXPECT_EQ(Ids(*merged), (std::vector<std::string>{"q-1"}));
  merged = MergeTerminalListWithCachedSnapshot(*sm_, kTerminalAgent, "list", "", empty);
  // A blank key takes in both projects. `empty` still has no sessions, because the merge before
  // this one wrote to its own object.
  EXPECT_EQ(Ids(*merged), (std::vector<std::string>{"local-1", "ssh-1", "q-1"}));
  // No cached session belongs to this project, so there is nothing to append and the same object
  // returns.
  EXPECT_EQ(MergeTerminalListWithCachedSnapshot(*sm_, kTerminalAgent, "list", "none", empty),
            empty);
  // The copy does hold a session for "q", so only the action keeps it from being appended.
  EXPECT_EQ(MergeTerminalListWithCachedSnapshot(*sm_, kTerminalAgent, "create", "q", empty), empty);
}

}  // namespace
}  // namespace bellwick::pbws
