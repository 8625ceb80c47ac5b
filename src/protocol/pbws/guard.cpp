/*
 * Sorts an agent_request envelope by its payload case and returns either an empty error, which
 * lets it through, or an error holding the refusal text. vetAgentRequest is the entry: it settles
 * gateway commands and freely allowed members in its switch and hands the others to a check for
 * that payload. Gated members look up the agent's settings through the session manager on each
 * request, so no verdict is kept between calls. Validators trim action words before comparing
 * them, measure ids and paths untrimmed, and stop at the first broken rule. History paging is the
 * one part of the envelope that gets rewritten.
 */
#include "protocol/pbws/guard.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string>

#include "protocol/pbws/internal/words.h"
#include "protocol/pbws/terminal_permissions.h"
#include "rt/json_depth.h"
#include "rt/text.h"

namespace bellwick::pbws {
namespace {

using Envelope = gw::GatewayEnvelope;

rt::Error Refuse(std::string_view text) { return rt::NewError(std::string(text)); }

// True for empty text and for text that is whitespace alone. The length limits below use size() of
// the untrimmed text, so padding counts towards them.
bool Blank(std::string_view s) { return rt::TrimSpace(s).empty(); }

using internal::OneOf;

// Git actions that change a repository or its remote state.
constexpr std::array<std::string_view, 25> kMutatingGitActions = {
    "init",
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
};

// Reads the switch only for actions in the list; an action outside it passes even with web git
// off. A new action that changes a repository therefore has to be added to kMutatingGitActions,
// and its array size raised. With the switch off, " push " is trimmed and refused, while "status"
// passes.
rt::Error vetGitRequest(const session::Manager& sm, std::string_view agentID,
                        const gw::GitRequest& req) {
  if (!OneOf(rt::TrimSpace(req.action()), kMutatingGitActions)) return {};
  if (remoteSettingEnabled(sm, agentID, kRemoteEnableWebGit)) return {};
  return Refuse(kWebGitDisabled);
}

// The session id matters because the same action can need a different switch on an SSH session
// than on a local one.
rt::Error vetTerminalRequest(const session::Manager& sm, std::string_view agentID,
                             const gw::TerminalRequest& req) {
  const std::string_view action = rt::TrimSpace(req.action());
  if (TerminalRequestAllowed(sm, agentID, action, rt::TrimSpace(req.session_id()))) return {};
  // The text follows the action alone, not the session. A refused "input" on an SSH session
  // therefore names the web terminal, while a refused "create_ssh" names the web SSH terminal.
  return Refuse(IsSshTerminalAction(action) ? kWebSshTerminalDisabled : kWebTerminalDisabled);
}

// An id that is not blank passes with whatever action comes with it. The action is looked at only
// when the id is blank.
rt::Error vetManagedProcess(const gw::ManagedProcessRequest& req) {
  if (!Blank(req.process_id())) return {};
  const std::string_view action = rt::TrimSpace(req.action());
  // The two actions that need no process. The match is exact after trimming: " clear " passes
  // without an id, "Snapshot" does not.
  if (action == "clear" || action == "snapshot") return {};
  return Refuse(kProcessIDRequired);
}

// Folds the bytes A to Z and compares the others unchanged, so the result does not depend on a
// locale. "REMOTE" equals "remote": 'R' is 82, and 82 - 65 + 97 gives 114, 'r'.
bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// ---- Remote settings ---------------------------------------

bool remoteSettingEnabled(const session::Manager& sm, std::string_view agentID,
                          std::string_view key) {
  return sm.SyncHubs().settingsRemoteBool(agentID, key);
}

// ---- Validators ---------------------------------------------------------------------

void normalizeHistoryListPaging(gw::HistoryListRequest* req) {
  if (req == nullptr) return;
  // Unset protobuf numbers read 0, so a request without paging fields ends up here as page 1 with
  // the default size.
  if (req->page() < 1) req->set_page(1);
  if (req->page_size() < 1) {
    req->set_page_size(kHistoryDefaultPageSize);
  } else if (req->page_size() > kHistoryMaxPageSize) {
    req->set_page_size(kHistoryMaxPageSize);
  }
}

// An allow-list: a null request, an empty action or an unknown one falls through to the refusal at
// the end.
rt::Error vetCuaDriver(const gw::CuaDriverRequest* req) {
  if (req != nullptr) {
    const std::string_view action = rt::TrimSpace(req->action());
    if (action == "probe" || action == "permissions_status") return {};
  }
  return Refuse("unsupported cua_driver action");
}

// Rules run from conversation to action to roots to entries, and the first broken one chooses the
// text. An unknown action with a blank conversation id is therefore reported as a bad conversation
// id.
rt::Error vetCheckpoint(const gw::CheckpointRequest* req) {
  // Stands in for a null request, which is then refused for its blank conversation id without a
  // null branch of its own.
  static const gw::CheckpointRequest kEmpty;
  const gw::CheckpointRequest& r = req ? *req : kEmpty;
  if (Blank(r.conversation_id()) || r.conversation_id().size() > kMaxGuardIDBytes)
    return Refuse("checkpoint conversation_id is invalid");
  const std::string_view action = rt::TrimSpace(r.action());
  if (action == "list") {
    // A list names no turn, so turn_seq, roots and expected entries must be absent. Absent and
    // zero turn_seq look the same here.
    if (r.turn_seq() != 0 || r.authorized_roots_size() != 0 || r.expected_size() != 0)
      return Refuse("checkpoint list payload is invalid");
  } else if (action == "diff") {
    // A diff needs a turn and may carry roots, which the shared checks below look at, but no
    // expected entries.
    if (r.turn_seq() == 0 || r.expected_size() != 0)
      return Refuse("checkpoint diff payload is invalid");
  } else if (action == "rewind") {
    // A rewind may carry both roots and expected entries; they are checked below.
    if (r.turn_seq() == 0) return Refuse("checkpoint rewind turn_seq is required");
  } else {
    return Refuse("checkpoint action is invalid");
  }
  // The count is tested before the loop, so an oversized list is refused without its entries being
  // walked. The cast is there because _size() returns an int and the limit is a size_t.
  if (static_cast<size_t>(r.authorized_roots_size()) > kMaxCheckpointRoots)
    return Refuse("too many checkpoint authorized roots");
  for (const std::string& root : r.authorized_roots()) {
    if (Blank(root) || root.size() > kMaxGuardPathBytes)
      return Refuse("checkpoint authorized root is invalid");
  }
  if (static_cast<size_t>(r.expected_size()) > kMaxCheckpointExpected)
    return Refuse("too many checkpoint expected entries");
  for (const gw::CheckpointExpectedEntry& e : r.expected()) {
    if (Blank(e.key()) || e.key().size() > kMaxCheckpointKeyBytes || Blank(e.current_hash()) ||
        e.current_hash().size() > kMaxCheckpointHashBytes)
      return Refuse("checkpoint expected entry is invalid");
  }
  return {};
}

// The action decides what else may be present: list needs a path and no drafts, revoke takes
// neither, apply needs a path and may carry drafts.
rt::Error vetWorkspaceRootGrants(const gw::WorkspaceRootGrantsRequest* req) {
  if (req == nullptr) return Refuse("workspace root grants request is required");
  if (Blank(req->project_id()) || req->project_id().size() > kMaxGuardIDBytes)
    return Refuse("workspace root grants project_id is invalid");
  // Shared by list and apply. It dereferences req, so it has to stay below the null check.
  const auto projectPathValid = [&] {
    return !Blank(req->project_path()) && req->project_path().size() <= kMaxGuardPathBytes;
  };
  const std::string_view action = rt::TrimSpace(req->action());
  if (action == "list") {
    if (!projectPathValid()) return Refuse("workspace root grants project_path is invalid");
    if (req->grants_size() != 0) return Refuse("workspace root grants list cannot include drafts");
    return {};
  }
  if (action == "revoke") {
    // Blank is enough here: a path made of spaces counts as not given.
    if (!Blank(req->project_path()))
      return Refuse("workspace root grants revoke cannot include project_path");
    if (req->grants_size() != 0)
      return Refuse("workspace root grants revoke cannot include drafts");
    return {};
  }
  if (action != "apply") return Refuse("workspace root grants action is invalid");
  if (!projectPathValid()) return Refuse("workspace root grants project_path is invalid");
  // Only the upper bound is tested, so an apply without drafts passes.
  if (static_cast<size_t>(req->grants_size()) > kMaxRootGrants)
    return Refuse("too many workspace root grants");
  for (const gw::WorkspaceRootGrantDraft& g : req->grants()) {
    if (Blank(g.alias()) || g.alias().size() > kMaxGrantAliasBytes)
      return Refuse("workspace root grant alias is invalid");
    if (Blank(g.display_path()) || g.display_path().size() > kMaxGuardPathBytes)
      return Refuse("workspace root grant display_path is invalid");
    // The id is optional: a draft without the field passes, but one that sets it to blank text is
    // refused.
    if (g.has_id() && (Blank(g.id()) || g.id().size() > kMaxGuardIDBytes))
      return Refuse("workspace root grant id is invalid");
    const std::string_view access = rt::TrimSpace(g.access());
    if (access != "read" && access != "write")
      return Refuse("workspace root grant access is invalid");
  }
  return {};
}

// Tells a position that was not given from one given as 0 through the has_ accessors. Positions
// count from 1, and an end line or column needs a line.
rt::Error vetChatFileOpen(const gw::ChatFileOpenRequest* req) {
  if (req == nullptr || Blank(req->conversation_id()) ||
      req->conversation_id().size() > kMaxGuardIDBytes)
    return Refuse("conversation is unavailable");
  if (Blank(req->workdir()) || Blank(req->path()))
    return Refuse("linked file request is incomplete");
  if (req->workdir().size() > kMaxGuardPathBytes || req->path().size() > kMaxGuardPathBytes)
    return Refuse("linked file request is too large");
  const std::string_view source = rt::TrimSpace(req->source());
  if (source != "absolute" && source != "file-url" && source != "relative")
    return Refuse("linked file source is invalid");
  const bool zero = (req->has_line() && req->line() == 0) ||
                    (req->has_end_line() && req->end_line() == 0) ||
                    (req->has_column() && req->column() == 0);
  const bool orphan = !req->has_line() && (req->has_end_line() || req->has_column());
  const bool backwards = req->has_line() && req->has_end_line() && req->end_line() < req->line();
  if (zero || orphan || backwards) return Refuse("linked file location is invalid");
  return {};
}

rt::Error vetSettingsUpdate(const gw::SettingsUpdateRequest* req) {
  // A missing or blank update changes no setting, so there is nothing to protect and it passes.
  if (req == nullptr) return {};
  const std::string_view text = rt::TrimSpace(req->settings_json());
  if (text.empty()) return {};
  nlohmann::json change = rt::ParseJson<nlohmann::json>(text);
  // A change the gateway cannot read could still carry "remote" for a more
  // lenient reader on the desktop; a key differing only in case could be
  // taken for it by a case-insensitive one.
  if (!change.is_object()) return Refuse(kRemoteSettingsDesktopOnly);
  for (const auto& item : change.items()) {
    if (AsciiEqualFold(item.key(), "remote")) return Refuse(kRemoteSettingsDesktopOnly);
  }
  return {};
}

// ---- The guard ----------------------------------------------------------------------

rt::Error vetAgentRequest(const session::Manager& sm, std::string_view agentID,
                          gw::GatewayEnvelope* envelope) {
  if (envelope == nullptr || envelope->payload_case() == Envelope::PAYLOAD_NOT_SET)
    return Refuse(kAgentRequestPayloadRequired);
  // There is no default label, so a compiler that warns about unhandled enum values points out a
  // payload member added to the schema. Until it gets a case, it drops to the refusal after the
  // switch.
  switch (envelope->payload_case()) {
    // The gateway's own commands to agents.
    case Envelope::kChatCommand:
    case Envelope::kHistoryShareResolve:
    case Envelope::kUploadReadableFiles:
    case Envelope::kPing:
    case Envelope::kChatIngressAck:
    case Envelope::kTunnelState:
    case Envelope::kTunnelFrame:
    case Envelope::kWorkspaceWatch:
    case Envelope::kImportDirectory:
      return Refuse(kUnsupportedAgentRequestPayload);

    case Envelope::kHistoryList:
      // The mutable accessor makes the change land in the caller's envelope, which is the one
      // relayed.
      normalizeHistoryListPaging(envelope->mutable_history_list());
      return {};
    case Envelope::kSettingsUpdate:
      return vetSettingsUpdate(&envelope->settings_update());
    case Envelope::kTerminalRequest:
      return vetTerminalRequest(sm, agentID, envelope->terminal_request());
    case Envelope::kGitRequest:
      return vetGitRequest(sm, agentID, envelope->git_request());
    case Envelope::kSftpRequest:
      // SFTP shares the switch of the SSH terminal but is refused with its own text.
      if (remoteSettingEnabled(sm, agentID, kRemoteEnableWebSshTerminal)) return {};
      return Refuse(kWebSftpDisabled);
    case Envelope::kTunnelMutation:
      if (remoteSettingEnabled(sm, agentID, kRemoteEnableWebTunnels)) return {};
      return Refuse(kWebTunnelsDisabled);
    case Envelope::kManagedProcessRequest:
      return vetManagedProcess(envelope->managed_process_request());
    case Envelope::kChatFileOpen:
      return vetChatFileOpen(&envelope->chat_file_open());
    case Envelope::kWorkspaceRootGrants:
      return vetWorkspaceRootGrants(&envelope->workspace_root_grants());
    case Envelope::kCheckpoint:
      return vetCheckpoint(&envelope->checkpoint());
    case Envelope::kCuaDriver:
      return vetCuaDriver(&envelope->cua_driver());

    // These members pass without a look at their contents or at the Remote switches.
    case Envelope::kCronManage:
    case Envelope::kHistoryGet:
    case Envelope::kHistoryRename:
    case Envelope::kHistoryDelete:
    case Envelope::kHistoryPrefix:
    case Envelope::kHistoryPin:
    case Envelope::kHistoryShareGet:
    case Envelope::kHistoryShareSet:
    case Envelope::kHistoryWorkdirs:
    case Envelope::kProviderList:
    case Envelope::kSettingsGet:
    case Envelope::kSkillFilesList:
    case Envelope::kSkillMetadataRead:
    case Envelope::kSkillTextRead:
    case Envelope::kFileMentionList:
    case Envelope::kFsRoots:
    case Envelope::kFsListDirs:
    case Envelope::kUploadedImagePreview:
    case Envelope::kMemoryManage:
    case Envelope::kSkillManage:
    case Envelope::kFsCreateProjectFolder:
    case Envelope::kFsList:
    case Envelope::kFsWriteText:
    case Envelope::kFsCreateDir:
    case Envelope::kFsRename:
    case Envelope::kFsDelete:
    case Envelope::kFsReadEditableText:
    case Envelope::kFsReadWorkspaceImage:
    case Envelope::kProviderModels:
    case Envelope::kSettingsResetSshKnownHost:
    case Envelope::kChatQueue:
    case Envelope::kHistoryBranch:
    case Envelope::kProviderUsage:
    case Envelope::kHistorySetCwd:
    case Envelope::kTrajectoryFetch:
    case Envelope::kInstalledAppsList:
    case Envelope::kClarifyTurn:
      return {};

    // Already refused before the switch; the label keeps the list of enum values complete.
    case Envelope::PAYLOAD_NOT_SET:
      break;
  }
  return Refuse(kUnsupportedAgentRequestPayload);
}

}  // namespace bellwick::pbws
