// The session core's registry: the map of agents' entries by id and the
// registry lock that guards it, with the look-ups the core makes while it
// holds that lock. Owned by the core (manager.h) and read by the families
// only through internal::RegistryView.
//
//   std::shared_lock lock(registry_.mu);
//   rt::Result<AgentEntryPtr> e = registry_.resolveOnlineLocked(agent_id);
//
// Agent ids are trimmed; a blank one finds nothing.
#pragma once

#include <chrono>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "rt/error.h"
#include "session/agent_session.h"
#include "session/internal/agent_entry.h"
#include "session/status.h"

namespace bellwick::session {

// Readiness rule limits.
inline constexpr std::chrono::seconds kReadyMaxPingAge{90};
inline constexpr std::chrono::seconds kReadyMaxRuntimeReportAge{15};

namespace internal {

struct Registry {
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, AgentEntryPtr> agents;

  // Callers hold `mu` as said. The entry, created when missing (write lock;
  // null for a blank id); the entry when online (ErrAgentIDRequired,
  // ErrAgentOffline); the entry whose current session is exactly `s`.
  AgentEntryPtr entryLocked(std::string_view agent_id);
  rt::Result<AgentEntryPtr> resolveOnlineLocked(std::string_view agent_id) const;
  AgentEntryPtr entryForSessionLocked(const AgentSessionPtr& s) const;
  // Clears the entry's session when it is exactly `s` (write lock held); true when it did.
  bool detachSessionLocked(const AgentSessionPtr& s);

  // The readiness rule and the status record of one entry at `now` (any lock).
  static bool runtimeReadyLocked(const agentEntry& e, WallTime now);
  static session::Status statusLocked(const agentEntry& e, WallTime now);
};

}  // namespace internal
}  // namespace bellwick::session
