/*
 * Decides, from an agent's two remote switches, which terminal requests, events and listed
 * sessions may pass, and turns an agent's answer into the one the browser gets. The permission
 * checks keep no state: they read the switches again on each call and look up a session's kind in
 * the session manager's copy where the action or event does not settle it.
 * FinalizeTerminalResponse ties the answer helpers together, and its order matters: merging fills
 * the gaps, storing sees the unfiltered result, and filtering comes after that. The tracker is
 * separate state that narrows which permitted events are forwarded.
 */
#include "protocol/pbws/terminal_permissions.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "protocol/pbws/internal/words.h"
#include "rt/text.h"

namespace bellwick::pbws {
namespace {

// An action missing from this list and from the other checks in TerminalRequestAllowed falls
// through to the terminal switch, so a new SSH action must be added here to be gated by the SSH
// switch.
constexpr std::array<std::string_view, 12> kSshTerminalActions = {
    "create_ssh",
    "ssh_latency",
    "ssh_tab_open",
    "ssh_reconnect",
    "ssh_tab_close",
    "ssh_tabs_list",
    "answer_ssh_prompt",
    "cancel_ssh_prompt",
    "ssh_local_forward_list",
    "ssh_local_forward_stop",
    "ssh_local_forward_start",
    "ssh_local_forward_check_port",
};

// Actions on one existing session: the switch of that session's kind
// decides, as for the terminal endpoint's frames.
constexpr std::array<std::string_view, 6> kSessionActions = {"close",    "rename", "input",
                                                             "snapshot", "attach", "resize"};

// Actions whose answer tells which project the browser works in.
constexpr std::array<std::string_view, 5> kInterestActions = {"list", "create", "create_ssh",
                                                              "close_project", "answer_ssh_prompt"};

using internal::OneOf;

}  // namespace

bool IsSshTerminalAction(std::string_view action) { return OneOf(action, kSshTerminalActions); }

bool TerminalFeaturesEnabled(const session::Manager& sm, std::string_view agentID) {
  const session::RemoteSwitches sw = sm.SyncHubs().RemoteSettings(agentID);
  return sw.WebTerminal || sw.WebSshTerminal;
}

bool TerminalSessionAllowed(const session::Manager& sm, std::string_view agentID,
                            const gw::TerminalSession* s) {
  if (!s) return false;
  // Only the exact trimmed kind selects the SSH switch: " ssh " does, while an empty kind or "SSH"
  // is judged by the terminal switch.
  return rt::TrimSpace(s->kind()) == session::kTerminalKindSsh
             ? sm.SyncHubs().WebSshTerminalEnabled(agentID)
             : sm.SyncHubs().WebTerminalEnabled(agentID);
}

bool TerminalEventAllowed(const session::Manager& sm, std::string_view agentID,
                          const gw::TerminalEvent* ev) {
  if (!ev) return false;
  const std::string_view kind = rt::TrimSpace(ev->kind());
  // Tested before the carried session, so a local session inside a forward event does not move the
  // decision to the terminal switch.
  if (kind == "ssh_tabs_updated" || kind == "ssh_local_forward")
    return sm.SyncHubs().WebSshTerminalEnabled(agentID);
  // The session inside the event outranks the copy: an event carrying "ssh-1" as "local" needs the
  // terminal switch even if the copy lists it as SSH.
  if (ev->has_session()) return TerminalSessionAllowed(sm, agentID, &ev->session());
  if (sm.Terminals().TerminalSessionKind(agentID, ev->session_id()) == session::kTerminalKindSsh)
    return sm.SyncHubs().WebSshTerminalEnabled(agentID);
  return sm.SyncHubs().WebTerminalEnabled(agentID);
}

bool TerminalSessionSwitchOn(const session::RemoteSwitches& sw, std::string_view kind) {
  if (kind == session::kTerminalKindSsh) return sw.WebSshTerminal;
  if (kind == session::kTerminalKindLocal) return sw.WebTerminal;
  return sw.WebTerminal && sw.WebSshTerminal;  // unknown to the copy: either kind it may be
}

bool TerminalRequestAllowed(const session::Manager& sm, std::string_view agentID,
                            std::string_view action, std::string_view sessionID) {
  // One read serves every branch below, so a single decision cannot mix settings from before and
  // after a change.
  const session::RemoteSwitches sw = sm.SyncHubs().RemoteSettings(agentID);
  if (action == "list" || action == "close_project") return sw.WebTerminal || sw.WebSshTerminal;
  // The session's kind decides here, not the action: "close" on an SSH session with only the
  // terminal switch on is refused.
  if (OneOf(action, kSessionActions))
    return TerminalSessionSwitchOn(sw, sm.Terminals().TerminalSessionKind(agentID, sessionID));
  // Here the action decides and the session id is ignored, so "ssh_latency" naming a local session
  // still needs the SSH switch.
  if (IsSshTerminalAction(action)) return sw.WebSshTerminal;
  // Catches "create" and any unrecognised action, including "LIST", since the comparisons above
  // are case-sensitive.
  return sw.WebTerminal;
}

// ---- Interest --------------------------------------------------------------------------

void TerminalInterestTracker::RememberProject(std::string_view projectKey) {
  const std::string_view key = rt::TrimSpace(projectKey);
  if (key.empty()) return;
  std::unique_lock lock(mu_);
  projects_.emplace(key);
}

void TerminalInterestTracker::RememberSession(std::string_view projectKey,
                                              std::string_view sessionID) {
  const std::string_view key = rt::TrimSpace(projectKey), id = rt::TrimSpace(sessionID);
  // One exclusive lock covers both inserts. The two parts are independent: a blank project key
  // does not keep the session id out.
  std::unique_lock lock(mu_);
  if (!key.empty()) projects_.emplace(key);
  if (!id.empty()) sessions_.emplace(id);
}

void TerminalInterestTracker::Forget(std::string_view projectKey, std::string_view sessionID) {
  const std::string_view id = rt::TrimSpace(sessionID);
  std::unique_lock lock(mu_);
  // Sessions are held in a set, not counted, so one Forget undoes any number of RememberSession
  // calls for the same id; an unknown id is a no-op.
  if (!id.empty()) sessions_.erase(std::string(id));
  (void)projectKey;  // a project stays of interest while other sessions may show it
}

bool TerminalInterestTracker::ShouldForward(const gw::TerminalEvent* ev) const {
  if (!ev) return false;
  const std::string_view id = rt::TrimSpace(ev->session_id());
  if (rt::TrimSpace(ev->kind()) == "output") {
    if (id.empty()) return false;
    // A shared lock lets several threads look up sessions at once while still excluding the
    // writers.
    std::shared_lock lock(mu_);
    return sessions_.count(std::string(id)) != 0;
  }
  // No set is consulted for these kinds, so no lock is taken.
  return !id.empty() || !rt::TrimSpace(ev->project_path_key()).empty();
}

// ---- Finalising an answer ----------------------------------------------------------------

session::Ref<gw::TerminalResponse> MergeTerminalListWithCachedSnapshot(
    const session::Manager& sm, std::string_view agentID, std::string_view action,
    std::string_view projectKey, session::Ref<gw::TerminalResponse> resp) {
  if (!resp || rt::TrimSpace(action) != "list") return resp;
  // This vector owns its sessions and is not resized below, so the pointers collected into it stay
  // valid and their targets can be moved from at the end.
  std::vector<gw::TerminalSession> cached =
      sm.Terminals().TerminalSessionSnapshot(agentID, projectKey);
  if (cached.empty()) return resp;
  std::unordered_set<std::string> ids;
  for (const gw::TerminalSession& s : resp->sessions()) {
    const std::string_view id = rt::TrimSpace(s.id());
    if (!id.empty()) ids.emplace(id);
  }
  std::vector<gw::TerminalSession*> missing;
  for (gw::TerminalSession& s : cached) {
    const std::string_view id = rt::TrimSpace(s.id());
    // The insert fails for an id the answer already has and for a repeat within the cached list.
    // With "new-1" and " ssh-1 " in the answer and "ssh-1" and "local-1" cached, only "local-1" is
    // missing.
    if (!id.empty() && ids.emplace(id).second) missing.push_back(&s);
  }
  if (missing.empty()) return resp;
  // Appending to a fresh object leaves the agent's answer untouched for anyone else holding it.
  auto out = std::make_shared<gw::TerminalResponse>(*resp);
  for (gw::TerminalSession* s : missing) *out->add_sessions() = std::move(*s);
  return out;
}

session::Ref<gw::TerminalResponse> FilterTerminalResponseForPermissions(
    const session::Manager& sm, std::string_view agentID, std::string_view action,
    session::Ref<gw::TerminalResponse> resp) {
  if (!resp || rt::TrimSpace(action) != "list") return resp;
  const session::RemoteSwitches sw = sm.SyncHubs().RemoteSettings(agentID);
  auto allowed = [&](const gw::TerminalSession& s) {
    return rt::TrimSpace(s.kind()) == session::kTerminalKindSsh ? sw.WebSshTerminal
                                                                : sw.WebTerminal;
  };
  // Also true for an empty list, which therefore passes through without a copy.
  if (std::all_of(resp->sessions().begin(), resp->sessions().end(), allowed)) return resp;
  auto out = std::make_shared<gw::TerminalResponse>(*resp);
  // Copying first and then clearing keeps the answer's other fields; only the session list is
  // rebuilt, in its original order.
  out->clear_sessions();
  for (const gw::TerminalSession& s : resp->sessions()) {
    if (allowed(s)) *out->add_sessions() = s;
  }
  return out;
}

void RememberTerminalInterest(TerminalInterestTracker* tracker, std::string_view action,
                              std::string_view projectKey, const gw::TerminalResponse* resp) {
  if (!tracker || !OneOf(rt::TrimSpace(action), kInterestActions)) return;
  std::string_view key = rt::TrimSpace(projectKey);
  // Covers a request sent without a project key. If the session names none either, the key stays
  // blank and RememberProject ignores it.
  if (key.empty() && resp && resp->has_session())
    key = rt::TrimSpace(resp->session().project_path_key());
  tracker->RememberProject(key);
}

session::Ref<gw::TerminalResponse> FinalizeTerminalResponse(
    session::Manager& sm, std::string_view agentID, TerminalInterestTracker* tracker,
    std::string_view action, std::string_view projectKey, session::Ref<gw::TerminalResponse> resp) {
  if (!resp) return resp;
  session::Ref<gw::TerminalResponse> merged =
      MergeTerminalListWithCachedSnapshot(sm, agentID, action, projectKey, std::move(resp));
  // The copy keeps every session, the ones the browser may not see included.
  sm.Terminals().ApplyTerminalResponseSnapshot(agentID, action, projectKey, merged.get());
  // The answer is handed over only after the store above has used it, since the move leaves
  // `merged` empty.
  session::Ref<gw::TerminalResponse> shown =
      FilterTerminalResponseForPermissions(sm, agentID, action, std::move(merged));
  RememberTerminalInterest(tracker, action, projectKey, shown.get());
  return shown;
}

}  // namespace bellwick::pbws
