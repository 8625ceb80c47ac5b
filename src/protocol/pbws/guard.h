// The agent request guard: decides whether a browser may send a whole
// GatewayEnvelope to its agent, before the relay does anything with it.
//
//   if (rt::Error refused = pbws::vetAgentRequest(*manager, agentID, &envelope)) {
//     co_await sendLocalError(requestID, refused.Message());   // nothing reaches the agent
//     co_return;
//   }
//   // relay `envelope` (the guard may have changed it: history_list paging)
//
// Every payload member of the envelope has one verdict: it passes, it passes
// after a check or a normalisation, it is gated by a switch of the desktop's
// Remote settings ("remote" object of the agent's last synchronised settings,
// see remoteSettingEnabled), or it is refused as a command only the gateway
// itself sends to agents. A refusal is a fresh error whose text the relay
// answers in a `local_error`; the guard sends, logs and counts nothing.
//
// Terminal requests are gated by TerminalRequestAllowed
// (protocol/shared/terminal_permissions.h). The guard runs on a browser
// request task. It reads the agent's entry in the session manager (settings
// snapshot, terminal session copy) under their own locks and writes only the
// envelope it was given.
#pragma once

#include <cstddef>
#include <string_view>

#include "proto/v2/gateway.pb.h"
#include "rt/error.h"
#include "session/manager.h"

namespace bellwick::pbws {

namespace gw = ::bellwick::gateway::v2;

// Keys of the desktop Remote settings, members of the settings' "remote" object.
inline constexpr std::string_view kRemoteEnableWebGit = "enableWebGit";
inline constexpr std::string_view kRemoteEnableWebTerminal = "enableWebTerminal";
inline constexpr std::string_view kRemoteEnableWebSshTerminal = "enableWebSshTerminal";
inline constexpr std::string_view kRemoteEnableWebTunnels = "enableWebTunnels";

// Limits of the validators: byte lengths of the text as received.
inline constexpr size_t kMaxGuardIDBytes = 256;      // conversation, project and grant ids
inline constexpr size_t kMaxGuardPathBytes = 32768;  // roots, project, display, work and file paths
inline constexpr size_t kMaxCheckpointKeyBytes = 65536;
inline constexpr size_t kMaxCheckpointHashBytes = 256;
inline constexpr size_t kMaxCheckpointRoots = 64;
inline constexpr size_t kMaxCheckpointExpected = 10000;
inline constexpr size_t kMaxRootGrants = 64;
inline constexpr size_t kMaxGrantAliasBytes = 32;

// History list paging.
inline constexpr int32_t kHistoryDefaultPageSize = 80;
inline constexpr int32_t kHistoryMaxPageSize = 200;

// Refusal texts.
inline constexpr std::string_view kAgentRequestPayloadRequired =
    "agent_request payload is required";
inline constexpr std::string_view kUnsupportedAgentRequestPayload =
    "unsupported agent_request payload";
inline constexpr std::string_view kWebGitDisabled =
    "web git is disabled in desktop Remote settings";
inline constexpr std::string_view kWebTerminalDisabled =
    "web terminal is disabled in desktop Remote settings";
inline constexpr std::string_view kWebSshTerminalDisabled =
    "web SSH terminal is disabled in desktop Remote settings";
inline constexpr std::string_view kWebSftpDisabled =
    "web SSH SFTP is disabled in desktop Remote settings";
inline constexpr std::string_view kWebTunnelsDisabled =
    "web tunnels are disabled in desktop Remote settings";
inline constexpr std::string_view kProcessIDRequired = "process_id is required";
inline constexpr std::string_view kRemoteSettingsDesktopOnly =
    "desktop Remote settings can only be changed on the desktop";

// Nothing when `envelope` may be relayed to agent `agentID` (trimmed, not
// empty); otherwise the refusal. May change the envelope in place.
rt::Error vetAgentRequest(const session::Manager& sm, std::string_view agentID,
                          gw::GatewayEnvelope* envelope);

// The validators of single payloads (null: no request).
rt::Error vetCuaDriver(const gw::CuaDriverRequest* req);
rt::Error vetCheckpoint(const gw::CheckpointRequest* req);
rt::Error vetWorkspaceRootGrants(const gw::WorkspaceRootGrantsRequest* req);
rt::Error vetChatFileOpen(const gw::ChatFileOpenRequest* req);
// Refuses a settings change that touches the "remote" object (or that cannot
// be read as a JSON object, so that its "remote" member cannot be ruled out):
// the Remote switches are the desktop owner's consent for web features.
rt::Error vetSettingsUpdate(const gw::SettingsUpdateRequest* req);

// Page below 1 becomes 1; page size below 1 becomes 80, above 200 becomes 200.
void normalizeHistoryListPaging(gw::HistoryListRequest* req);

// The switch `key` of the agent's Remote settings: true only when the agent's
// last synchronised settings hold a "remote" object whose member `key` is a
// JSON true. An unknown agent, absent settings, a missing member or one that
// is not a boolean read false.
bool remoteSettingEnabled(const session::Manager& sm, std::string_view agentID,
                          std::string_view key);

}  // namespace bellwick::pbws
