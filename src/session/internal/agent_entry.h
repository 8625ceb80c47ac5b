// The core's record of one agent: its session, identity and runtime fields,
// and the per-agent parts of the families that live with the registration.
// Package-private: the core keeps the map of entries under its registry
// lock, and a family gets its agent's entry through internal::RegistryView.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>

#include "proto/v2/gateway.pb.h"
#include "session/agent_session.h"
#include "session/terminals.h"

namespace bellwick::session::internal {

// Identity of the last authenticated registration (all trimmed).
struct AuthSnapshot {
  std::string AgentID;
  std::string AgentVersion;
  std::string SessionID;
};

// One per agent id ever seen since start; removed only by ForgetAgent. The
// scalar fields (session through chatRuntimeProbeAt) are read and written
// only under the registry lock; the snapshot maps have their own locks, taken
// after the registry lock was released (terminalStreamMu may also be taken
// inside the registry's write lock).
struct agentEntry {
  std::string id;  // trimmed; the map key
  AgentSessionPtr session;
  uint64_t sessionEpoch = 0;
  AuthSnapshot lastAuth;
  bool authValid = false;

  std::string runtimeState;
  std::string runtimeWorkerID;
  WallTime runtimeLastHeartbeat{};  // zero: never in this session
  bool runtimeVisible = false;
  uint32_t runtimeActiveRunCount = 0;
  WallTime chatRuntimeProbeAt{};  // zero: none in this session

  std::shared_mutex settingsSnapshotMu;
  nlohmann::json settingsSnapshot = nlohmann::json::object();

  std::mutex terminalSessionsMu;
  std::map<std::string, std::shared_ptr<const v2::TerminalSession>>
      terminalSessions;  // trimmed ids
  // Their encoded sizes together, against kMaxTerminalSessionBytesPerAgent.
  int64_t terminalSessionBytes = 0;

  std::mutex terminalStreamMu;
  TerminalStreamQueue terminalStreamToAgent;
  std::function<void()> terminalStreamRevoke;
  // Bytes of browser frames to the agent's terminal stream not yet let go
  // by its connection (queued, or waiting for room), against
  // kTerminalInputBudgetBytes (shared with those frames, which must not
  // hold the entry).
  std::shared_ptr<std::atomic<int64_t>> terminalInputBytes =
      std::make_shared<std::atomic<int64_t>>(0);

  // Resets the runtime fields and the probe stamp (new session, clearing).
  void resetRuntimeLocked();
};

}  // namespace bellwick::session::internal

namespace bellwick::session {

using AgentEntryPtr = std::shared_ptr<internal::agentEntry>;

}  // namespace bellwick::session
