// The families' view of the core: look-ups under the registry lock, taken
// and released by each call.
#include "session/internal/registry_view.h"

#include <algorithm>

#include "session/internal/strings.h"
#include "session/manager.h"

namespace bellwick::session::internal {

rt::Result<AgentSessionPtr> RegistryView::OnlineSession(std::string_view agent_id) const {
  return core_->resolveSession(agent_id);
}

// Reads the agents map directly with the trimmed id and copies the session pointer out while the
// shared lock is held. nullopt stands for a blank id or an id with no entry; otherwise the pointer
// is handed back as the entry stores it, with no test made here.
std::optional<AgentSessionPtr> RegistryView::CurrentSession(std::string_view agent_id) const {
  const std::string id = Trim(agent_id);
  if (id.empty()) return std::nullopt;
  std::shared_lock lock(core_->registry_.mu);
  auto it = core_->registry_.agents.find(id);
  if (it == core_->registry_.agents.end()) return std::nullopt;
  return it->second->session;
}

bool RegistryView::IsOnline(std::string_view agent_id) const { return core_->IsOnline(agent_id); }

// Look-up and read happen under one shared lock, so the epoch belongs to the entry that was
// resolved. 0 is the answer when no online entry is found.
uint64_t RegistryView::SessionEpoch(std::string_view agent_id) const {
  std::shared_lock lock(core_->registry_.mu);
  auto e = core_->registry_.resolveOnlineLocked(agent_id);
  return e ? (*e)->sessionEpoch : 0;
}

bool RegistryView::SupportsCapability(std::string_view agent_id,
                                      std::string_view capability) const {
  return core_->SupportsCapability(agent_id, capability);
}

std::vector<std::string> RegistryView::KnownAgentIDs() const {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(core_->registry_.mu);
    ids.reserve(core_->registry_.agents.size());
    for (const auto& [id, entry] : core_->registry_.agents) ids.push_back(id);
  }
  // Sorted after the block has released the lock, so writers do not wait for it. The ids are
  // copies and may be out of date by the time the caller reads them.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::shared_ptr<agentEntry> RegistryView::Entry(std::string_view agent_id) const {
  return core_->entryFor(agent_id);
}

std::shared_ptr<agentEntry> RegistryView::EntryOrCreate(std::string_view agent_id) const {
  return core_->entryOrCreate(agent_id);
}

// Test and change run under one exclusive lock, so no other holder of the registry lock can slip
// in between. Both callbacks run with that lock held and must not call a view method that takes
// it, or the thread deadlocks. nullptr means a blank id or a failed test; an unset test counts as
// passed.
std::shared_ptr<agentEntry> RegistryView::UpdateEntryIfCurrent(
    std::string_view agent_id, const std::function<bool()>& credentialTest,
    const std::function<void(agentEntry&)>& apply) const {
  const std::string id = Trim(agent_id);
  if (id.empty()) return nullptr;
  std::unique_lock lock(core_->registry_.mu);
  if (credentialTest && !credentialTest()) return nullptr;
  AgentEntryPtr e = core_->registry_.entryLocked(id);
  if (apply) apply(*e);
  return e;
}

WallTime RegistryView::Now() const { return core_->now(); }

const boost::asio::any_io_executor& RegistryView::Executor() const { return core_->executor_; }

void RegistryView::Spawn(boost::asio::awaitable<void> task, std::string_view name) const {
  core_->spawn(std::move(task), name);
}

// Shares ownership of the core without naming its type: whoever holds the result keeps the core,
// and what it owns, alive.
std::shared_ptr<void> RegistryView::Keep() const { return core_->shared_from_this(); }

void RegistryView::BroadcastStatus(std::string_view agent_id) const {
  core_->broadcastStatus(agent_id);
}

}  // namespace bellwick::session::internal
