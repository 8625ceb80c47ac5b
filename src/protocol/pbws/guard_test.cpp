/*
 * Pins the guard's verdicts together with the exact refusal texts, which are spelled out here so
 * that a changed constant shows up as a failure. The GuardTest cases send envelopes through
 * vetAgentRequest against a real session manager, after filling in the agent settings and terminal
 * sessions it reads. The Vet suites call the payload validators directly and need no manager. An
 * empty message stands for a pass throughout. Tables carry the cases, and several rows sit exactly
 * on a limit with a neighbour one byte or entry beyond it.
 */
#include "protocol/pbws/guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "protocol/pbws/internal/agent_request_cases.h"
#include "rt/runtime.h"

namespace bellwick::pbws {
namespace {

using testing::AgentRequestFor;
using testing::AgentRequestTable;
using testing::EmptyAgentRequestFor;
using testing::Verdict;

// The agent used when a test does not name another; cached terminal sessions belong to it as well.
constexpr const char* kAgent = "agent-1";

// GoogleTest builds a new fixture for each test, so settings and sessions stored by one test are
// not seen by the next.
class GuardTest : public ::testing::Test {
 protected:
  // Stores `json` as the agent's synchronised settings.
  void SyncSettings(const std::string& agentID, const std::string& json) {
    // A later call for the same agent takes the place of the earlier settings: the terminal test
    // relies on {"remote":{}} turning off switches that were on before.
    sm_->SyncHubs().ApplySettingsJSON(agentID, json);
  }
  // Fills the session copy the way a "create" answer from the agent would, so the terminal gate
  // can look up the kind by id.
  void CacheTerminalSession(const std::string& id, const std::string& kind) {
    gw::TerminalResponse created;
    created.mutable_session()->set_id(id);
    created.mutable_session()->set_kind(kind);
    sm_->Terminals().ApplyTerminalResponseSnapshot(kAgent, "create", "", &created);
  }
  // Takes the envelope by value, so changes the guard makes are lost to the caller. A test that
  // needs them, such as the paging one, calls vetAgentRequest itself.
  std::string Vet(gw::GatewayEnvelope env, const std::string& agentID = kAgent) {
    return vetAgentRequest(*sm_, agentID, &env).Message();
  }

  // Declared before sm_ because the manager is built from its executor. Members are destroyed in
  // reverse order, so the manager also goes before the pool.
  rt::IoPool pool_{1};
  session::ManagerPtr sm_ = session::NewManager(pool_.Executor());
};

// Holds the case table against the protobuf descriptor. A payload member added to the schema fails
// here until the table has a row, and so a verdict, for it.
TEST_F(GuardTest, TableNamesEveryPayloadMemberOfTheSchema) {
  const google::protobuf::OneofDescriptor* payload =
      gw::GatewayEnvelope::descriptor()->FindOneofByName("payload");
  ASSERT_NE(payload, nullptr);
  std::set<int> schema, table;
  for (int i = 0; i < payload->field_count(); ++i) schema.insert(payload->field(i)->number());
  int refused = 0;
  for (const auto& row : AgentRequestTable()) {
    const auto* f = gw::GatewayEnvelope::descriptor()->FindFieldByName(row.member);
    // An ASSERT, since the next line dereferences the descriptor.
    ASSERT_NE(f, nullptr) << row.member;
    // Name and number are checked together, so a row cannot pair one member's name with the number
    // of another.
    EXPECT_EQ(f->number(), row.number) << row.member;
    table.insert(row.number);
    if (row.verdict == Verdict::kRefused) ++refused;
  }
  // Comparing sets catches both directions: a member without a row and a row outside the payload
  // oneof.
  EXPECT_EQ(table, schema);
  // The nine commands the guard groups as the gateway's own. The count makes moving a member into
  // or out of that group a deliberate change in two places.
  EXPECT_EQ(refused, 9);
}

TEST_F(GuardTest, EveryMemberGetsItsVerdictWithSwitchesOffAndOn) {
  // Off has to come first: the never-synchronised state exists only until the first SyncSettings
  // for this agent.
  for (bool on : {false, true}) {
    // Off: the agent has never synchronised its settings.
    if (on) SyncSettings(kAgent, testing::RemoteSettingsJSON(true));
    for (const auto& row : AgentRequestTable()) {
      SCOPED_TRACE(row.member + (on ? " (switches on)" : " (never synchronised)"));
      // Each member is tried with a filled and an empty payload, to tell verdicts that depend on
      // the contents from those that do not.
      const std::string filled = Vet(AgentRequestFor(row));
      const std::string empty = Vet(EmptyAgentRequestFor(row));
      switch (row.verdict) {
        // Neither contents nor switches may open a gateway command, so both forms are refused in
        // both rounds.
        case Verdict::kRefused:
          EXPECT_EQ(filled, "unsupported agent_request payload");
          EXPECT_EQ(empty, "unsupported agent_request payload");
          break;
        case Verdict::kPass:
          EXPECT_EQ(filled, "");
          EXPECT_EQ(empty, "");
          break;
        // Only the filled form is compared. An empty one need not reach the gate: a git request
        // without an action, for instance, is not a mutating one and passes with the switch off.
        case Verdict::kGated:
          EXPECT_EQ(filled, on ? "" : row.offText);
          break;
        // The contents decide here, so the expectation is the same in both rounds.
        case Verdict::kChecked:
          EXPECT_EQ(filled, "");
          EXPECT_EQ(empty, row.offText);
          break;
      }
    }
  }
}

// Covers both ways to have no payload: a null envelope, and one whose fields outside the oneof are
// set. A request id and a timestamp do not count as a payload.
TEST_F(GuardTest, MissingPayload) {
  EXPECT_EQ(vetAgentRequest(*sm_, kAgent, nullptr).Message(), "agent_request payload is required");
  gw::GatewayEnvelope env;
  env.set_request_id("r1");
  env.set_timestamp(5);
  EXPECT_EQ(Vet(env), "agent_request payload is required");
}

// Near misses such as the string "true", the number 1 and a "remote" that is itself true must read
// as off. Nothing is converted to a boolean.
TEST_F(GuardTest, RemoteSwitchesReadOnlyJsonTrue) {
  struct Case {
    const char* name;
    const char* settings;  // null: never synchronised
    bool want;
  };
  const std::vector<Case> cases = {
      {"never synchronised", nullptr, false},
      {"no remote object", R"({"theme":"dark"})", false},
      {"remote is not an object", R"({"remote":true})", false},
      {"switch absent", R"({"remote":{}})", false},
      {"switch is a string", R"({"remote":{"enableWebGit":"true"}})", false},
      {"switch is a number", R"({"remote":{"enableWebGit":1}})", false},
      {"switch is null", R"({"remote":{"enableWebGit":null}})", false},
      {"switch false", R"({"remote":{"enableWebGit":false}})", false},
      {"switch true", R"({"remote":{"enableWebGit":true}})", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // An agent id per case keeps the settings of one row from reaching the next, which matters for
    // the row that must never have been synchronised.
    const std::string agent = std::string("agent-") + tc.name;
    if (tc.settings) SyncSettings(agent, tc.settings);
    EXPECT_EQ(remoteSettingEnabled(*sm_, agent, kRemoteEnableWebGit), tc.want);
    gw::GatewayEnvelope env;
    // "push" is a mutating action, so the value read by remoteSettingEnabled also shows in the
    // verdict of the whole guard.
    env.mutable_git_request()->set_action("push");
    EXPECT_EQ(Vet(env, agent), tc.want ? "" : "web git is disabled in desktop Remote settings");
  }
  // The switches are per agent: another agent's settings open nothing.
  EXPECT_FALSE(remoteSettingEnabled(*sm_, "agent-unknown", kRemoteEnableWebGit));
}

TEST_F(GuardTest, GitGateCoversMutatingActionsOnly) {
  // The 25 gated actions are written out again instead of being taken from the guard, so dropping
  // one there fails here. The last two entries add padding, which trimming removes.
  const std::vector<std::string> mutating = {"init",
                                             "pull",
                                             "push",
                                             "clone",
                                             "fetch",
                                             "stage",
                                             "commit",
                                             "discard",
                                             "unstage",
                                             "stage_all",
                                             "stash_pop",
                                             "set_remote",
                                             "stash_push",
                                             "clone_start",
                                             "discard_all",
                                             "unstage_all",
                                             "clone_cancel",
                                             "clone_dismiss",
                                             "create_branch",
                                             "delete_branch",
                                             "rename_branch",
                                             "switch_branch",
                                             "create_worktree",
                                             "remove_worktree",
                                             "add_to_gitignore",
                                             " push ",
                                             "\tcommit\n"};
  // Reading actions, an empty one, other capitals and a longer word. "pushx" shows that the whole
  // word has to match, not a prefix.
  const std::vector<std::string> other = {"status", "",     "log",   "diff",
                                          "Push",   "PUSH", "pushx", "branches"};
  auto git = [](const std::string& action) {
    gw::GatewayEnvelope env;
    env.mutable_git_request()->set_action(action);
    return env;
  };
  // The terminal switch is on while git is off, so a gate that read the wrong key would let these
  // through.
  SyncSettings(kAgent, R"({"remote":{"enableWebGit":false,"enableWebTerminal":true}})");
  for (const auto& a : mutating)
    EXPECT_EQ(Vet(git(a)), "web git is disabled in desktop Remote settings") << a;
  for (const auto& a : other) EXPECT_EQ(Vet(git(a)), "") << a;
  SyncSettings(kAgent, R"({"remote":{"enableWebGit":true}})");
  for (const auto& a : mutating) EXPECT_EQ(Vet(git(a)), "") << a;
}

// Runs each action and session pair under four settings: SSH only, terminal only, neither and
// both. This shows which switch a pair needs and which text it is refused with.
TEST_F(GuardTest, TerminalGateByActionAndSessionKind) {
  // The padding around the kind is deliberate: " ssh " still has to count as an SSH session.
  CacheTerminalSession("ssh-1", " ssh ");
  CacheTerminalSession("local-1", "local");
  CacheTerminalSession("upper-1", "SSH");  // not exactly "ssh": a local session
  const std::string term = "web terminal is disabled in desktop Remote settings";
  const std::string ssh = "web SSH terminal is disabled in desktop Remote settings";
  struct Case {
    std::string action, session;
    // Read a row from left to right: "close" on ssh-1 passes with SSH alone, and is refused with
    // the terminal text when only the terminal switch is on or neither is. The text follows the
    // action, which is not an SSH action by name.
    std::string onlySsh, onlyTerminal, none;  // the refusal with only that switch on ("" passes)
  };
  const std::vector<Case> cases = {
      {"list", "", "", "", term},
      {"close_project", "", "", "", term},
      {"LIST", "", term, "", term},
      {"create", "", term, "", term},
      {"input", "local-1", term, "", term},
      {"", "", term, "", term},
      {"create_ssh", "", "", ssh, ssh},
      {" ssh_tab_open ", "", "", ssh, ssh},
      {"ssh_local_forward_check_port", "", "", ssh, ssh},
      {"answer_ssh_prompt", "", "", ssh, ssh},
      {"close", "ssh-1", "", term, term},
      {"rename", " ssh-1 ", "", term, term},
      {"close", "local-1", term, "", term},
      {"close", "upper-1", term, "", term},
      // On an SSH session every action needs the SSH switch, refused with the
      // terminal endpoint's text for that action.
      {"input", "ssh-1", "", term, term},
      {"snapshot", " ssh-1 ", "", term, term},
      {"attach", "ssh-1", "", term, term},
      {"resize", "ssh-1", "", term, term},
      {"attach", "local-1", term, "", term},
      // A session the copy does not know may be either kind: both switches.
      {"close", "unknown", term, term, term},
      {"rename", "", term, term, term},
  };
  auto req = [](const Case& c) {
    gw::GatewayEnvelope env;
    env.mutable_terminal_request()->set_action(c.action);
    env.mutable_terminal_request()->set_session_id(c.session);
    return env;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("action '" + c.action + "' session '" + c.session + "'");
    // The four rounds reuse one agent, each new sync taking the place of the one before. The
    // sessions cached at the top stay for the whole test.
    SyncSettings(kAgent, R"({"remote":{"enableWebSshTerminal":true,"enableWebTerminal":false}})");
    EXPECT_EQ(Vet(req(c)), c.onlySsh);
    SyncSettings(kAgent, R"({"remote":{"enableWebTerminal":true}})");
    EXPECT_EQ(Vet(req(c)), c.onlyTerminal);
    SyncSettings(kAgent, R"({"remote":{}})");
    EXPECT_EQ(Vet(req(c)), c.none);
    SyncSettings(kAgent, R"({"remote":{"enableWebSshTerminal":true,"enableWebTerminal":true}})");
    // With both switches on no row may be refused, so the table has no column for this round.
    EXPECT_EQ(Vet(req(c)), "");
  }
}

TEST_F(GuardTest, SftpAndTunnelSwitches) {
  gw::GatewayEnvelope sftp;
  // Calling the mutable accessor is enough to select the payload member. The contents can stay
  // empty because these two gates look at the switch alone.
  sftp.mutable_sftp_request();
  gw::GatewayEnvelope tunnel;
  tunnel.mutable_tunnel_mutation();
  // Two unrelated switches are on, so a refusal here shows that SFTP and tunnels do not lean on
  // them.
  SyncSettings(kAgent, R"({"remote":{"enableWebTerminal":true,"enableWebGit":true}})");
  EXPECT_EQ(Vet(sftp), "web SSH SFTP is disabled in desktop Remote settings");
  EXPECT_EQ(Vet(tunnel), "web tunnels are disabled in desktop Remote settings");
  // The SSH terminal switch opens SFTP as well, but leaves tunnels closed.
  SyncSettings(kAgent, R"({"remote":{"enableWebSshTerminal":true}})");
  EXPECT_EQ(Vet(sftp), "");
  EXPECT_EQ(Vet(tunnel), "web tunnels are disabled in desktop Remote settings");
  SyncSettings(kAgent, R"({"remote":{"enableWebTunnels":true}})");
  EXPECT_EQ(Vet(tunnel), "");
}

TEST_F(GuardTest, HistoryPagingIsNormalisedInPlace) {
  struct Case {
    int32_t page, size, wantPage, wantSize;
  };
  // Covers both sides of each bound: 199 and 200 stay, 201 and 500 become 200, 0 and -1 become 80.
  // Page and size are corrected independently, so {0, 500} gives page 1 with size 200.
  const std::vector<Case> cases = {
      {0, 500, 1, 200}, {0, 0, 1, 80},    {-3, -1, 1, 80},  {1, 1, 1, 1},
      {7, 200, 7, 200}, {2, 201, 2, 200}, {1, 199, 1, 199},
  };
  for (const Case& c : cases) {
    gw::GatewayEnvelope env;
    env.mutable_history_list()->set_page(c.page);
    env.mutable_history_list()->set_page_size(c.size);
    // A field the paging step has no business with; it is read back below to show that the rest of
    // the request survives.
    env.mutable_history_list()->set_cwd("/w");
    // Called directly, not through Vet, because the result is read from the envelope itself. A
    // false error means it passed.
    ASSERT_FALSE(vetAgentRequest(*sm_, kAgent, &env));
    EXPECT_EQ(env.history_list().page(), c.wantPage) << c.page << "/" << c.size;
    EXPECT_EQ(env.history_list().page_size(), c.wantSize) << c.page << "/" << c.size;
    EXPECT_EQ(env.history_list().cwd(), "/w");
  }
}

// Pairs actions with blank and real ids. A real id passes even with an empty action, since the
// action only matters when the id is missing.
TEST_F(GuardTest, ManagedProcessNeedsAnIdExceptClearAndSnapshot) {
  struct Case {
    std::string action, id, want;
  };
  const std::vector<Case> cases = {
      {"snapshot", "", ""},
      {" clear ", "  ", ""},
      {"stop", "", "process_id is required"},
      {"Snapshot", "", "process_id is required"},
      {"stop", " \t", "process_id is required"},
      {"stop", "p1", ""},
      {"", "p1", ""},
  };
  for (const Case& c : cases) {
    gw::GatewayEnvelope env;
    env.mutable_managed_process_request()->set_action(c.action);
    env.mutable_managed_process_request()->set_process_id(c.id);
    EXPECT_EQ(Vet(env), c.want) << "'" << c.action << "' '" << c.id << "'";
  }
}

// ---- Validators -------------------------------------------------------------------

std::string Bytes(size_t n, char c = 'x') { return std::string(n, c); }

// The action list is closed, so the rejected samples include an empty action and a capitalised
// "Probe" beside real-sounding ones. A null request gets the same text as an unknown action.
TEST(VetCuaDriver, OnlyProbeAndPermissionsStatus) {
  EXPECT_EQ(vetCuaDriver(nullptr).Message(), "unsupported cua_driver action");
  for (const char* a : {"probe", " permissions_status "}) {
    gw::CuaDriverRequest r;
    r.set_action(a);
    EXPECT_FALSE(vetCuaDriver(&r)) << a;
  }
  for (const char* a : {"", "click", "Probe", "type"}) {
    gw::CuaDriverRequest r;
    r.set_action(a);
    EXPECT_EQ(vetCuaDriver(&r).Message(), "unsupported cua_driver action") << a;
  }
}

// Each row breaks one rule or sits on a limit. A few break two, to fix which rule is reported
// first.
TEST(VetCheckpoint, RulesInOrderAndLimitsAtTheirEdges) {
  using Edit = std::function<void(gw::CheckpointRequest&)>;
  // Returns an edit that adds n distinct roots, none of them blank, so a refusal can only come
  // from their number or from the action.
  auto roots = [](int n) {
    return [n](gw::CheckpointRequest& r) {
      for (int i = 0; i < n; ++i) r.add_authorized_roots("/root" + std::to_string(i));
    };
  };
  auto entries = [](int n, std::string key, std::string hash) {
    // Key and hash are captured by value because the edit runs later, in the loop over the cases,
    // when the arguments of entries are gone.
    return [n, key, hash](gw::CheckpointRequest& r) {
      for (int i = 0; i < n; ++i) {
        auto* e = r.add_expected();
        e->set_key(key);
        e->set_current_hash(hash);
      }
    };
  };
  // One request per row: the plain fields are set first, then edit adds the repeated ones. A null
  // edit leaves them empty.
  struct Case {
    const char* name;
    std::string action, conversation;
    uint64_t turn;
    Edit edit;
    std::string want;
  };
  const std::string conv = "conv-1";
  const std::vector<Case> cases = {
      {"conversation blank", "list", "  ", 0, nullptr, "checkpoint conversation_id is invalid"},
      {"conversation 256 bytes", "list", Bytes(256), 0, nullptr, ""},
      {"conversation 257 bytes", "list", Bytes(257), 0, nullptr,
       "checkpoint conversation_id is invalid"},
      {"conversation checked before action", "bogus", "", 0, nullptr,
       "checkpoint conversation_id is invalid"},
      {"list", " list ", conv, 0, nullptr, ""},
      {"list with turn", "list", conv, 3, nullptr, "checkpoint list payload is invalid"},
      {"list with roots", "list", conv, 0, roots(1), "checkpoint list payload is invalid"},
      {"list with entries", "list", conv, 0, entries(1, "k", "h"),
       "checkpoint list payload is invalid"},
      {"diff", "diff", conv, 3, nullptr, ""},
      {"diff without turn", "diff", conv, 0, nullptr, "checkpoint diff payload is invalid"},
      {"diff with entries", "diff", conv, 3, entries(1, "k", "h"),
       "checkpoint diff payload is invalid"},
      {"diff with 64 roots", "diff", conv, 3, roots(64), ""},
      {"rewind without turn", "rewind", conv, 0, nullptr, "checkpoint rewind turn_seq is required"},
      {"unknown action", "Rewind", conv, 3, nullptr, "checkpoint action is invalid"},
      {"rewind 64 roots", "rewind", conv, 3, roots(64), ""},
      {"rewind 65 roots", "rewind", conv, 3, roots(65), "too many checkpoint authorized roots"},
      {"root blank", "rewind", conv, 3, [](auto& r) { r.add_authorized_roots(" "); },
       "checkpoint authorized root is invalid"},
      {"root 32768 bytes", "rewind", conv, 3, [](auto& r) { r.add_authorized_roots(Bytes(32768)); },
       ""},
      {"root 32769 bytes", "rewind", conv, 3, [](auto& r) { r.add_authorized_roots(Bytes(32769)); },
       "checkpoint authorized root is invalid"},
      {"10000 entries", "rewind", conv, 3, entries(10000, "k", "h"), ""},
      {"10001 entries", "rewind", conv, 3, entries(10001, "k", "h"),
       "too many checkpoint expected entries"},
      {"key blank", "rewind", conv, 3, entries(1, " ", "h"),
       "checkpoint expected entry is invalid"},
      {"key 65536 bytes", "rewind", conv, 3, entries(1, Bytes(65536), "h"), ""},
      {"key 65537 bytes", "rewind", conv, 3, entries(1, Bytes(65537), "h"),
       "checkpoint expected entry is invalid"},
      {"hash blank", "rewind", conv, 3, entries(1, "k", ""),
       "checkpoint expected entry is invalid"},
      {"hash 256 bytes", "rewind", conv, 3, entries(1, "k", Bytes(256)), ""},
      {"hash 257 bytes", "rewind", conv, 3, entries(1, "k", Bytes(257)),
       "checkpoint expected entry is invalid"},
      {"too many roots before a bad root", "rewind", conv, 3,
       [](auto& r) {
         // These 65 roots are blank as well as too many. The expected text shows that the count is
         // tested before the contents.
         for (int i = 0; i < 65; ++i) r.add_authorized_roots("");
       },
       "too many checkpoint authorized roots"},
  };
  for (const Case& c : cases) {
    gw::CheckpointRequest r;
    r.set_action(c.action);
    r.set_conversation_id(c.conversation);
    r.set_turn_seq(c.turn);
    // An empty std::function throws when called, so rows with nullptr have to be skipped.
    if (c.edit) c.edit(r);
    EXPECT_EQ(vetCheckpoint(&r).Message(), c.want) << c.name;
  }
  // A null request is judged like an empty one and fails on the first rule, the conversation id.
  EXPECT_EQ(vetCheckpoint(nullptr).Message(), "checkpoint conversation_id is invalid");
}

// Follows the validator's order: project id, action, the path and draft rules of that action, then
// the fields of each draft.
TEST(VetWorkspaceRootGrants, RulesInOrderAndLimitsAtTheirEdges) {
  using Edit = std::function<void(gw::WorkspaceRootGrantsRequest&)>;
  // A null id leaves the optional field unset, which differs from setting it to blank text: the
  // first passes, the second is refused.
  auto draft = [](std::string alias, std::string display, std::string access,
                  const std::string* id = nullptr) {
    gw::WorkspaceRootGrantDraft d;
    d.set_alias(std::move(alias));
    d.set_display_path(std::move(display));
    d.set_access(std::move(access));
    if (id) d.set_id(*id);
    return d;
  };
  // Keeps its own copy of the drafts, so rows can be built from temporaries.
  auto with = [](std::vector<gw::WorkspaceRootGrantDraft> ds) -> Edit {
    return [ds](gw::WorkspaceRootGrantsRequest& r) {
      for (const auto& d : ds) *r.add_grants() = d;
    };
  };
  // Named variables because draft takes the id by pointer, and null is its sign for no id.
  const std::string blankID = "  ", id256 = Bytes(256), id257 = Bytes(257);
  // A draft that passes each rule. Rows repeat it to reach a count, or put it in front of a bad
  // one to show that the loop goes on past the first.
  const auto good = draft("docs", "/home/me/docs", "read");
  struct Case {
    const char* name;
    std::string action, project, path;
    Edit edit;
    std::string want;
  };
  // The row "revoke with drafts" gives " " as its path so that it gets past the path rule and
  // fails on the drafts. In "second draft bad" the first two drafts pass, " write " thanks to
  // trimming, and the third breaks both the alias and the access rule; the alias is reported
  // because it is checked first.
  const std::vector<Case> cases = {
      {"project blank", "list", " ", "/p", nullptr, "workspace root grants project_id is invalid"},
      {"project 256 bytes", "list", Bytes(256), "/p", nullptr, ""},
      {"project 257 bytes", "list", Bytes(257), "/p", nullptr,
       "workspace root grants project_id is invalid"},
      {"list", " list ", "p", "/p", nullptr, ""},
      {"list without path", "list", "p", " ", nullptr,
       "workspace root grants project_path is invalid"},
      {"list path 32768 bytes", "list", "p", Bytes(32768), nullptr, ""},
      {"list path 32769 bytes", "list", "p", Bytes(32769), nullptr,
       "workspace root grants project_path is invalid"},
      {"list with drafts", "list", "p", "/p", with({good}),
       "workspace root grants list cannot include drafts"},
      {"revoke", "revoke", "p", "", nullptr, ""},
      {"revoke with path", "revoke", "p", "/p", nullptr,
       "workspace root grants revoke cannot include project_path"},
      {"revoke with drafts", "revoke", "p", " ", with({good}),
       "workspace root grants revoke cannot include drafts"},
      {"apply without drafts", "apply", "p", "/p", nullptr, ""},
      {"apply without path", "apply", "p", "", with({good}),
       "workspace root grants project_path is invalid"},
      {"apply 64 drafts", "apply", "p", "/p", with(std::vector(64, good)), ""},
      {"apply 65 drafts", "apply", "p", "/p", with(std::vector(65, good)),
       "too many workspace root grants"},
      {"alias blank", "apply", "p", "/p", with({draft(" ", "/d", "read")}),
       "workspace root grant alias is invalid"},
      {"alias 32 bytes", "apply", "p", "/p", with({draft(Bytes(32), "/d", "read")}), ""},
      {"alias 33 bytes", "apply", "p", "/p", with({draft(Bytes(33), "/d", "read")}),
       "workspace root grant alias is invalid"},
      {"display blank", "apply", "p", "/p", with({draft("a", "", "read")}),
       "workspace root grant display_path is invalid"},
      {"display 32769 bytes", "apply", "p", "/p", with({draft("a", Bytes(32769), "write")}),
       "workspace root grant display_path is invalid"},
      {"id blank", "apply", "p", "/p", with({draft("a", "/d", "read", &blankID)}),
       "workspace root grant id is invalid"},
      {"id 256 bytes", "apply", "p", "/p", with({draft("a", "/d", "read", &id256)}), ""},
      {"id 257 bytes", "apply", "p", "/p", with({draft("a", "/d", "read", &id257)}),
       "workspace root grant id is invalid"},
      {"access other", "apply", "p", "/p", with({draft("a", "/d", "admin")}),
       "workspace root grant access is invalid"},
      {"access in capitals", "apply", "p", "/p", with({draft("a", "/d", "Read")}),
       "workspace root grant access is invalid"},
      {"second draft bad", "apply", "p", "/p",
       with({good, draft("a", "/d", " write "), draft("", "/d", "x")}),
       "workspace root grant alias is invalid"},
      {"unknown action", "Apply", "p", "/p", nullptr, "workspace root grants action is invalid"},
  };
  for (const Case& c : cases) {
    gw::WorkspaceRootGrantsRequest r;
    r.set_action(c.action);
    r.set_project_id(c.project);
    r.set_project_path(c.path);
    // Runs after the plain fields are set, and is skipped for rows without drafts.
    if (c.edit) c.edit(r);
    EXPECT_EQ(vetWorkspaceRootGrants(&r).Message(), c.want) << c.name;
  }
  // Unlike a checkpoint request, a null one has a text of its own here.
  EXPECT_EQ(vetWorkspaceRootGrants(nullptr).Message(), "workspace root grants request is required");
}

// Checks the text fields first and then the location, where unset, zero and out-of-order numbers
// have to be told apart.
TEST(VetChatFileOpen, RulesInOrderAndLocations) {
  // Optionals, because an absent position is allowed and an explicit 0 is not. {10, {}, 0} is a
  // line with column 0 and is refused, while {10, {}, {}} passes.
  struct Loc {
    std::optional<uint32_t> line, end, column;
  };
  struct Case {
    const char* name;
    std::string conversation, workdir, path, source;
    Loc loc;
    std::string want;
  };
  // The locations cover the three ways to be wrong: a zero, an end or column without a line, and
  // an end before its line. {10, 10, 1} is the closest valid neighbour of {10, 9, {}}.
  const std::vector<Case> cases = {
      {"minimal", "c", "/w", "a.txt", "relative", {}, ""},
      {"conversation blank", " ", "/w", "a", "relative", {}, "conversation is unavailable"},
      {"conversation 256 bytes", Bytes(256), "/w", "a", "absolute", {}, ""},
      {"conversation 257 bytes",
       Bytes(257),
       "/w",
       "a",
       "absolute",
       {},
       "conversation is unavailable"},
      {"workdir blank", "c", " ", "a", "relative", {}, "linked file request is incomplete"},
      {"path blank", "c", "/w", "", "relative", {}, "linked file request is incomplete"},
      {"path 32768 bytes", "c", "/w", Bytes(32768), "relative", {}, ""},
      {"path 32769 bytes",
       "c",
       "/w",
       Bytes(32769),
       "relative",
       {},
       "linked file request is too large"},
      {"workdir 32769 bytes",
       "c",
       Bytes(32769),
       "a",
       "relative",
       {},
       "linked file request is too large"},
      {"source file-url", "c", "/w", "a", " file-url ", {}, ""},
      {"source unknown", "c", "/w", "a", "url", {}, "linked file source is invalid"},
      {"source in capitals", "c", "/w", "a", "Relative", {}, "linked file source is invalid"},
      {"line alone", "c", "/w", "a", "relative", {10, {}, {}}, ""},
      {"line and equal end", "c", "/w", "a", "relative", {10, 10, 1}, ""},
      {"end below line",
       "c",
       "/w",
       "a",
       "relative",
       {10, 9, {}},
       "linked file location is invalid"},
      {"column zero", "c", "/w", "a", "relative", {10, {}, 0}, "linked file location is invalid"},
      {"line zero", "c", "/w", "a", "relative", {0, {}, {}}, "linked file location is invalid"},
      {"end without line",
       "c",
       "/w",
       "a",
       "relative",
       {{}, 4, {}},
       "linked file location is invalid"},
      {"column without line",
       "c",
       "/w",
       "a",
       "relative",
       {{}, {}, 2},
       "linked file location is invalid"},
  };
  for (const Case& c : cases) {
    gw::ChatFileOpenRequest r;
    r.set_conversation_id(c.conversation);
    r.set_workdir(c.workdir);
    r.set_path(c.path);
    r.set_source(c.source);
    // Setting an optional field to 0 still marks it as present, so the setters run only for values
    // the row gives.
    if (c.loc.line) r.set_line(*c.loc.line);
    if (c.loc.end) r.set_end_line(*c.loc.end);
    if (c.loc.column) r.set_column(*c.loc.column);
    // The validator does not look at this flag; setting it in each row shows that it has no effect
    // on the verdict.
    r.set_open_in_file_manager(true);
    EXPECT_EQ(vetChatFileOpen(&r).Message(), c.want) << c.name;
  }
  // A null request shares the text of a blank conversation id.
  EXPECT_EQ(vetChatFileOpen(nullptr).Message(), "conversation is unavailable");
}

// Refusal covers other spellings of the key, repeated keys, and text that is not a JSON object,
// even where a "remote" member is only buried in it.
TEST(VetSettingsUpdate, TheWebCannotChangeTheRemoteSwitches) {
  struct Case {
    const char* json;
    bool refused;
  };
  const std::vector<Case> cases = {
      {R"({"theme":"dark"})", false},
      {"", false},
      {"  ", false},
      {R"({"general":{"remote":true}})", false},  // a nested member of that name is another setting
      {R"({"remote":{"enableWebGit":true}})", true},
      {R"( {"theme":"x","remote":{}} )", true},
      {R"({"Remote":{"enableWebGit":true}})", true},
      {R"({"REMOTE":null})", true},
      {R"({"\u0072emote":{"enableWebTunnels":true}})", true},
      {R"({"remote":{},"remote":{}})", true},
      {R"([{"remote":{}}])", true},  // not an object
      {"null", true},
      {R"({"remote":{"enableWebGit":true},"x":"\xff"})", true},  // not readable JSON
      {R"({"remote":{"enableWebGit":true},)", true},
  };
  for (const Case& c : cases) {
    gw::SettingsUpdateRequest r;
    r.set_settings_json(c.json);
    // The verdict is compared through the message, so a refusal with a different text would fail
    // as well.
    EXPECT_EQ(vetSettingsUpdate(&r).Message(),
              c.refused ? "desktop Remote settings can only be changed on the desktop" : "")
        << c.json;
  }
}

}  // namespace
}  // namespace bellwick::pbws
