// The dispatch points the event families of the session manager wire into
// it, until dispatch calls each family directly (README.md, "Shape").
//
// The manager calls the dispatch members on the agent connection's
// dispatcher, one envelope at a time and awaiting each to its end, so a
// member sees one agent's events in the order they were sent; a member must
// never wait on a socket (a bounded wait for a slow subscriber is allowed
// where its family says so). Members are set once, while the manager is
// made, and never changed afterwards. Tests stand in for a family with
// internal::DispatchFake instead.
//
// Payload references point into the envelope (aliasing shared pointers): the
// event object is shared read-only by everyone it is handed to.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "session/agent_session.h"
#include "session/internal/dispatch_fake.h"

namespace bellwick::session {

// The rows dispatch calls (as the fake has them) and the lifecycle points.
struct Hooks : internal::DispatchFake {
};

}  // namespace bellwick::session
