// Terminal permissions and interest: the desktop Remote switches
// "enableWebTerminal" (local terminals) and "enableWebSshTerminal" (SSH
// terminals) applied to every terminal path through the browser endpoint
// (requests, answers, events, the replay at hello), the finalisation of a
// terminal answer, and each browser connection's terminal interest record.
//
//   // The guard, before a terminal request is relayed:
//   if (!pbws::TerminalRequestAllowed(sm, agent, action, sessionID)) refuse();
//   // The relay, with the agent's answer:
//   auto shown = pbws::FinalizeTerminalResponse(sm, agent, &tracker, action, key, answer);
//   // The event forwarder, per event:
//   if (pbws::TerminalEventAllowed(sm, agent, ev) && tracker.ShouldForward(ev)) send(ev);
//
// A switch is on only when the agent's last synchronised settings hold a
// "remote" object whose member is a JSON true. A session's kind comes from
// the event or answer that carries it, else from the session manager's copy;
// a close or rename of a session the copy does not know needs both switches.
// Actions are compared exactly as given (case-sensitive). The functions hold
// no lock of their own; the tracker has one, for its two sets.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "proto/v2/gateway.pb.h"
#include "session/manager.h"

namespace bellwick::pbws {

namespace gw = ::bellwick::gateway::v2;

// The twelve terminal actions that concern SSH sessions only ("create_ssh",
// "ssh_latency", ...); compared exactly.
bool IsSshTerminalAction(std::string_view action);

// The web terminal switch or the web SSH terminal switch is on.
bool TerminalFeaturesEnabled(const session::Manager& sm, std::string_view agentID);
// False for no session; the SSH switch for a session whose trimmed kind is
// exactly "ssh"; the terminal switch otherwise.
bool TerminalSessionAllowed(const session::Manager& sm, std::string_view agentID,
                            const gw::TerminalSession* s);
// Tab and forward events need the SSH switch; any other event is judged by
// its session, else by the copy's kind of its session id, else needs the
// terminal switch. False for no event.
bool TerminalEventAllowed(const session::Manager& sm, std::string_view agentID,
                          const gw::TerminalEvent* ev);
// The switch a frame or request about one session needs: the SSH one for
// an SSH session, the terminal one for a local session, both for a session
// the copy does not know (`kind` as TerminalSessionKind reports it).
bool TerminalSessionSwitchOn(const session::RemoteSwitches& sw, std::string_view kind);
// Whether a browser may send a terminal request with `action` about
// `sessionID` (both trimmed by the caller). Actions on one session (close,
// rename, input, snapshot, attach, resize) follow TerminalSessionSwitchOn,
// so the SSH switch gates an SSH session here as on the terminal endpoint.
bool TerminalRequestAllowed(const session::Manager& sm, std::string_view agentID,
                            std::string_view action, std::string_view sessionID);

// Which terminal events one browser connection receives on the browser
// endpoint. Safe for concurrent use.
class TerminalInterestTracker {
 public:
  // Adds the trimmed key; a blank key is ignored.
  void RememberProject(std::string_view projectKey);
  // Adds the trimmed session id (and the trimmed project key), for "output"
  // events of that session; blank ids are ignored.
  void RememberSession(std::string_view projectKey, std::string_view sessionID);
  // Removes what RememberSession added.
  void Forget(std::string_view projectKey, std::string_view sessionID);
  // "output": only for a remembered session; any other kind: when the event
  // names a session or a project. False for no event.
  bool ShouldForward(const gw::TerminalEvent* ev) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_set<std::string> projects_;
  std::unordered_set<std::string> sessions_;
};

// A "list" answer with the copy's sessions of the project (all for a blank
// key) that it lacks appended after its own, in the copy's order; the answer
// itself when nothing is appended or the action is another.
session::Ref<gw::TerminalResponse> MergeTerminalListWithCachedSnapshot(
    const session::Manager& sm, std::string_view agentID, std::string_view action,
    std::string_view projectKey, session::Ref<gw::TerminalResponse> resp);
// A "list" answer without the sessions the switches do not allow; the answer
// itself when none is dropped or the action is another.
session::Ref<gw::TerminalResponse> FilterTerminalResponseForPermissions(
    const session::Manager& sm, std::string_view agentID, std::string_view action,
    session::Ref<gw::TerminalResponse> resp);
// Remembers the answer's project for "list", "create", "create_ssh",
// "close_project" and "answer_ssh_prompt": the request's key, else the
// answer session's. Nothing without a tracker.
void RememberTerminalInterest(TerminalInterestTracker* tracker, std::string_view action,
                              std::string_view projectKey, const gw::TerminalResponse* resp);
// Merge, store into the copy, filter, remember; returns the answer the
// browser gets (the given object when nothing changed). Null for null.
session::Ref<gw::TerminalResponse> FinalizeTerminalResponse(
    session::Manager& sm, std::string_view agentID, TerminalInterestTracker* tracker,
    std::string_view action, std::string_view projectKey, session::Ref<gw::TerminalResponse> resp);

}  // namespace bellwick::pbws
