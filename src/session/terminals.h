// The terminal plane of the session manager: the terminal events hub, the
// per-agent terminal stream channel that the agent's terminal-stream
// connection registers, the stream frames hub that fans the agent's stream
// frames out to browsers' terminal-stream connections, and each agent's copy
// of its terminal sessions.
//
//   // Browser connection: agent-announced terminal changes.
//   auto sub = manager->SubscribeTerminalEvents();        // sub.Queue (4096), sub.Cancel()
//
//   // Agent side of the terminal endpoint, after its hello:
//   auto q = rt::MakeChan<session::TerminalStreamFramePtr>(session::kTerminalStreamQueueSize);
//   auto [release, ok] = manager->RegisterTerminalStreamToAgentIfCurrent(
//       id, q, [conn] { conn->Cancel(); }, [=] { return store->AuthenticationCurrent(id, epoch); });
//   manager->BroadcastTerminalStreamFrame(id, frame);     // each frame the agent sends
//   release();                                            // when the connection ends
//
//   // Browser side: frames to the agent, frames from it.
//   rt::Error err = co_await manager->SendTerminalFrameToAgent(ctx, id, frame);  // ctx: 5 s
//   auto frames = manager->SubscribeTerminalStreamFrames();  // closed when it overflows
//
//   // The session copy, for permissions and the replay at hello:
//   manager->TerminalSessionKind(id, "s1");               // "ssh", "local" or ""
//   std::vector<v2::TerminalSession> all = manager->TerminalSessionSnapshot(id, "");
//   for (auto& s : manager->TerminalSessionsShared(id)) ...   // shared, read-only
//
// What a full queue costs: an event subscriber is waited on up to
// kTerminalEventSendWait, then misses that event, stays subscribed and is
// marked lagging: later events are offered to it without waiting until one
// finds room again (internal/lagging.h), so a browser that stopped reading
// costs the agent's dispatcher one wait, not one per event; a stream frame subscriber is never waited on:
// a full one is removed and its queue closed (what it buffered stays
// readable, then it reads the queue as closed). A sender to the agent waits
// for room until its context ends.
//
// Locks: the stream channel is installed under the registry's write lock
// (credential test inside it), then the entry's terminalStreamMu; this is the
// only entry lock ever taken under the registry lock. The hubs' locks are
// never held together with an entry lock. A replaced channel's revoke
// function runs after every lock is released. Every session stored in the
// copy is a private deep copy of the agent's message, read-only from then on:
// TerminalSessionsShared hands out those values themselves (the replay at a
// browser's hello), TerminalSessionSnapshot copies of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "proto/v2/gateway.pb.h"
#include "rt/chan.h"
#include "rt/error.h"
#include "session/hooks.h"
#include "session/status.h"
#include "session/sync_hubs.h"

namespace bellwick::session {

inline constexpr size_t kTerminalEventQueueSize = 4096;
inline constexpr size_t kTerminalStreamQueueSize = 4096;
// Browser frames to one agent's terminal stream (over all browsers) held
// by the gateway at once: queued for the agent's connection or waiting for
// room. A frame that would pass it is refused at once.
inline constexpr int64_t kTerminalInputBudgetBytes = 8 << 20;
inline const rt::Error ErrTerminalInputBudget = rt::NewError("terminal input budget exceeded");
// The copy of one agent's terminal sessions (kept for permissions and the
// replay at every browser's hello): at most this many sessions and bytes
// (encoded sizes). A session that would pass either is not kept (the agent's
// later list or event may place it); an event or answer whose session alone
// is larger than kMaxTerminalSessionBytes is refused as oversized (an event
// is then not broadcast either). Refusals are logged thinned.
inline constexpr size_t kMaxTerminalSessionsPerAgent = 256;
inline constexpr int64_t kMaxTerminalSessionBytes = 64 << 10;
inline constexpr int64_t kMaxTerminalSessionBytesPerAgent = 4 << 20;
// How long an event broadcast waits for each full subscriber queue.
inline constexpr std::chrono::milliseconds kTerminalEventSendWait{50};

// Session kinds as TerminalSessionKind reports them.
inline constexpr std::string_view kTerminalKindSsh = "ssh";
inline constexpr std::string_view kTerminalKindLocal = "local";

using TerminalEventRef = Ref<v2::TerminalEvent>;
using TerminalStreamFramePtr = std::shared_ptr<const v2::TerminalStreamFrame>;
using TerminalStreamQueue = rt::ChanPtr<TerminalStreamFramePtr>;

// The two terminal hubs. The events table has its own mutex; `streamMu`
// guards the stream frame subscribers.
struct terminalHub {
  subscriberHub<TerminalEventRef, uint64_t, /*Waited=*/true> events;
  std::mutex streamMu;
  uint64_t nextStreamID = 0;
  std::unordered_map<uint64_t, rt::ChanPtr<Tagged<TerminalStreamFramePtr>>> streamSubscribers;
};

// A deep copy of `s` (null for none).
std::shared_ptr<v2::TerminalSession> cloneTerminalSession(const v2::TerminalSession* s);

}  // namespace bellwick::session
