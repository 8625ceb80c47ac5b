// The settings of the WebSocket endpoints and of the chat command pipeline,
// copied from the gateway's configuration: those packages take their own
// records, and the server builds them.
//
//   pbws::ServerPtr endpoints = pbws::NewServer(server::EndpointSettings(cfg), sessions, store);
//
// Values are copied as they stand; each package applies its own fallbacks to
// zero or negative ones.
#pragma once

#include "chatcmd/chatcmd.h"
#include "config/config.h"
#include "protocol/pbws/settings.h"

namespace bellwick::server {

// The chat pipeline's time-outs.
chatcmd::Settings ChatCommandSettings(const config::Config& cfg);

// What the three WebSocket endpoints read, the chat pipeline's included.
pbws::ServerSettings EndpointSettings(const config::Config& cfg);

}  // namespace bellwick::server
