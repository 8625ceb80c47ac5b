// What an event family of the session manager sees of the core: agents'
// sessions and entries looked up by id, and the core's clock, executor,
// tasks and status broadcast. The registry lock and the map of entries stay
// the core's.
//
//   class Tunnels {
//    public:
//     explicit Tunnels(internal::RegistryView core) : core_(core) {}
//     ...
//       rt::Result<AgentSessionPtr> s = core_.OnlineSession(agent_id);
//       if (!s) return s.error();            // ErrAgentIDRequired, ErrAgentOffline
//       core_.Spawn(probeRelay(agent), "tunnel relay check");
//    private:
//     internal::RegistryView core_;
//   };
//
// Agent ids are trimmed; a blank one finds nothing. Every call takes the
// registry lock itself (for reading unless it says otherwise) and returns
// with it released, so a family may call it while it holds its own locks: a
// family's lock comes before the registry lock, never after. The view is a
// plain pointer to the core, which owns the families and outlives them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"
#include "session/agent_session.h"

namespace bellwick::session {

class Manager;

namespace internal {

struct agentEntry;

class RegistryView {
 public:
  explicit RegistryView(Manager& core) : core_(&core) {}

  // ---- Sessions --------------------------------------------------------------
  // The agent's current session: ErrAgentIDRequired for a blank id,
  // ErrAgentOffline when it has none.
  rt::Result<AgentSessionPtr> OnlineSession(std::string_view agent_id) const;
  // Nothing when the agent has no entry (never seen, or forgotten);
  // otherwise its current session, null while it is offline.
  std::optional<AgentSessionPtr> CurrentSession(std::string_view agent_id) const;
  bool IsOnline(std::string_view agent_id) const;
  // The live session's epoch, or 0.
  uint64_t SessionEpoch(std::string_view agent_id) const;
  bool SupportsCapability(std::string_view agent_id, std::string_view capability) const;
  // Every entry's id, ascending.
  std::vector<std::string> KnownAgentIDs() const;

  // ---- Entries ---------------------------------------------------------------
  // The agent's entry, whose family parts have locks of their own (taken
  // after the registry lock was released); null when there is none.
  std::shared_ptr<agentEntry> Entry(std::string_view agent_id) const;
  // The same, created when missing (registry write lock).
  std::shared_ptr<agentEntry> EntryOrCreate(std::string_view agent_id) const;
  // Under the registry's write lock: runs `credentialTest` (none: no test)
  // and, when it passes, `apply` on the agent's entry (created when
  // missing), so a family's part changes together with the registration it
  // depends on. `apply` may take only its part's leaf lock. Returns the
  // entry, or null (blank id, failed test).
  std::shared_ptr<agentEntry> UpdateEntryIfCurrent(
      std::string_view agent_id, const std::function<bool()>& credentialTest,
      const std::function<void(agentEntry&)>& apply) const;

  // ---- The core's services ---------------------------------------------------
  WallTime Now() const;
  const boost::asio::any_io_executor& Executor() const;
  // Starts a task on the core's executor; the task keeps the core (and so
  // every family) alive until it ends.
  void Spawn(boost::asio::awaitable<void> task, std::string_view name) const;
  // Shares ownership of the core: a family hands out
  // std::shared_ptr<Family>(core_.Keep(), this) (or its weak form) where a
  // handle or task must keep it alive or notice it is gone. Only once the
  // core is owned by a shared pointer (after NewManager).
  std::shared_ptr<void> Keep() const;
  // Computes and offers the agent's status to every status subscriber.
  void BroadcastStatus(std::string_view agent_id) const;

 private:
  Manager* core_;
};

}  // namespace internal
}  // namespace bellwick::session
