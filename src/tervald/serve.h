// The runtime's start-up: builds the provider client, the skills library, the toolset, the
// gateway link and the run queue, starts the workers and runs the link
// until the root context ends.
//
//   rt::ContextPtr root = rt::WithCancel(nullptr);     // cancelled on SIGINT/SIGTERM
//   if (rt::Error err = tervald::Serve(root, cfg)) ... // a start-up failure (validation, skills)
//
// Serve returns at once with a start-up failure, and otherwise (with no
// error) once the root context has ended and the link has let go of its
// connection. The workers end with the root context; runs still in flight
// are cancelled when the link lets go of its connection, and their records
// no longer reach the gateway.
#pragma once

#include "rt/context.h"
#include "rt/error.h"
#include "tervald/config.h"

namespace bellwick::tervald {

rt::Error Serve(rt::ContextPtr root, const Config& cfg);

}  // namespace bellwick::tervald
