// The terminal endpoint's connection ("/ws/v2/terminal"): the live byte
// streams of terminals, apart from the envelope traffic. One endpoint, two
// sides chosen by the hello's role:
//   - the agent side (role agent): one connection per agent; its queue of
//     kTerminalStreamQueueSize frames is the agent's terminal stream channel
//     in the session manager (browsers' frames come out of it), and every
//     frame it reads goes to the stream frames hub;
//   - the browser side (role 0 or browser): a connection for one agent; it
//     sends "attach", "detach", "input" and "resize" frames to that agent and
//     receives the "snapshot" and "error" frames of the streams it attached
//     and the "output" frames of the sessions it attached to.
//
//   // The terminal endpoint's serve function (ServerOptions::serveTerminal):
//   co_await pbws::serveTerminal(server, std::move(ws), std::move(adm));   // returns when it ends
//
// Tasks: agent side: the reader (the handler's coroutine), a writer draining
// the channel queue, a watcher closing the socket when the connection's
// context is cancelled (its end, a failed write, or a revocation: a newer
// agent side of the same agent, DisconnectAgent, ForgetAgent). Browser side:
// the reader, a writer draining `out` (kTerminalBrowserQueueSize encoded
// frames, never waited on: a full queue ends the connection), a forwarder
// moving frames from the hub to `out`. A frame the reader sends to the agent
// waits at most kTerminalSendWait for room. The endpoint sends no heartbeat
// and sets no read deadline after the hello; a connection that has not said
// hello within the hello time-out is closed.
//
// Both directions of the browser side follow the desktop Remote switches: a
// frame about an SSH session needs "enableWebSshTerminal", one about a local
// session "enableWebTerminal", one about a session the copy does not know
// both; agent frames without a session need either switch.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string_view>

#include "net/websocket.h"
#include "protocol/pbws/server.h"

namespace bellwick::pbws {

// Encoded frames waiting for one browser side's writer.
inline constexpr size_t kTerminalBrowserQueueSize = 1024;
// How long a browser frame waits for room in the agent's channel.
inline constexpr std::chrono::seconds kTerminalSendWait{5};

// Texts of the error frames the gateway sends to a browser side.
inline constexpr std::string_view kTerminalNotAttached = "terminal stream is not attached";
inline constexpr std::string_view kTerminalUnsupportedFrame = "unsupported terminal stream frame";
inline constexpr std::string_view kTerminalAgentOffline = "desktop agent is offline";

// Runs one terminal connection from its hello to its end.
boost::asio::awaitable<void> serveTerminal(ServerPtr srv, net::WebSocketPtr ws, admissionPtr adm);

}  // namespace bellwick::pbws
