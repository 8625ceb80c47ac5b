// The settings of the session manager's core and its families, handed to
// NewManager (manager.h). Production passes none; tests pass stand-ins for
// families at dispatch, a clock they move by hand, small limits.
//
//   session::ManagerOptions options;
//   options.clock = [&] { return fakeNow; };
//   options.remoteTaskUUID = [] { return std::string("task-uuid-1"); };
//   auto manager = session::NewManager(pool.Executor(), std::move(options));
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "session/agent_session.h"
#include "session/conv_store.h"
#include "session/internal/dispatch_fake.h"
#include "session/tunnels.h"

namespace bellwick::session {

struct ManagerOptions {
  // Tests' stand-ins for event families at dispatch; none in production.
  internal::DispatchFake fake;
  // The manager's clock; the system clock when unset. Tests move time by hand.
  std::function<WallTime()> clock;
  // The conversation stream store's limits (tests pass small ones).
  ConvStoreOptions chat{};
  // The UUIDs of remote tasks' ids; random ones when unset. Tests pass fixed ones.
  std::function<std::string()> remoteTaskUUID{};
  // How long a relay check waits for the agent's PONG.
  std::chrono::nanoseconds tunnelRelayProbeTimeout = kTunnelRelayProbeTimeout;
};

}  // namespace bellwick::session
