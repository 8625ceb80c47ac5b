// The terminal plane of the session manager: the terminal events hub, the
// per-agent terminal stream channel that the agent's terminal-stream
// connection registers, the stream frames hub that fans the agent's stream
// frames out to browsers' terminal-stream connections, and each agent's copy
// of its terminal sessions.
//
//   // Browser connection: agent-announced terminal changes.
//   auto sub = manager->Terminals().SubscribeTerminalEvents();        // sub.Queue (4096),
//   sub.Cancel()
//
//   // Agent side of the terminal endpoint, after its hello:
//   auto q = rt::MakeChan<session::TerminalStreamFramePtr>(session::kTerminalStreamQueueSize);
//   auto [release, ok] = manager->Terminals().RegisterTerminalStreamToAgentIfCurrent(
//       id, q, [conn] { conn->Cancel(); }, [=] { return store->AuthenticationCurrent(id, epoch);
//       });
//   manager->Terminals().BroadcastTerminalStreamFrame(id, frame);     // each frame the agent sends
//   release();                                            // when the connection ends
//
//   // Browser side: frames to the agent, frames from it.
//   rt::Error err = co_await manager->Terminals().SendTerminalFrameToAgent(ctx, id, frame);  //
//   ctx: 5 s auto frames = manager->Terminals().SubscribeTerminalStreamFrames();  // closed when it
//   overflows
//
//   // The session copy, for permissions and the replay at hello:
//   manager->Terminals().TerminalSessionKind(id, "s1");               // "ssh", "local" or ""
//   std::vector<v2::TerminalSession> all = manager->Terminals().TerminalSessionSnapshot(id, "");
//   for (auto& s : manager->Terminals().TerminalSessionsShared(id)) ...   // shared, read-only
//
// What a full queue costs: an event subscriber is waited on up to
// kTerminalEventSendWait, then misses that event, stays subscribed and is
// marked lagging: later events are offered to it without waiting until one
// finds room again (internal/lagging.h), so a browser that stopped reading
// costs the agent's dispatcher one wait, not one per event; a stream frame subscriber is never
// waited on: a full one is removed and its queue closed (what it buffered stays readable, then it
// reads the queue as closed). A sender to the agent waits for room until its context ends.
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

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "rt/chan.h"
#include "rt/context.h"
#include "rt/error.h"
#include "session/agent_session.h"
#include "session/internal/registry_view.h"
#include "session/status.h"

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

namespace internal {
struct agentEntry;
struct terminalHub;
}  // namespace internal

// The terminal family of one session manager, reached as
// manager->Terminals(). Agent ids are trimmed; a blank one finds nothing.
class Terminals {
 public:
  explicit Terminals(internal::RegistryView core);
  Terminals(const Terminals&) = delete;
  Terminals& operator=(const Terminals&) = delete;
  ~Terminals();

  Subscription<TerminalEventRef> SubscribeTerminalEvents();  // queue of 4096
  // Updates the agent's session copy from the event, then offers it to every
  // subscriber, waiting up to kTerminalEventSendWait for each full queue
  // (dispatch calls it). A blank agent id or no event does nothing.
  boost::asio::awaitable<void> broadcastTerminalEvent(std::string agent_id, TerminalEventRef event);
  // Installs `queue` as the agent's terminal stream channel and `revoke` as
  // the function that ends its connection, when the credential test (none:
  // no test) passes under the registry's write lock. The channel it replaces
  // is revoked once every lock is released. Returns the release function
  // (it removes the channel only while it is still this one) and whether it
  // was accepted; a blank id, no queue or no revoke function is refused.
  std::pair<std::function<void()>, bool> RegisterTerminalStreamToAgentIfCurrent(
      std::string_view agent_id, TerminalStreamQueue queue, std::function<void()> revoke,
      const std::function<bool()>& credentialTest);
  // Puts one frame on the agent's stream channel, waiting for room until
  // `ctx` ends (then its error). ErrAgentOffline without a channel; success
  // without sending for no frame; ErrTerminalInputBudget at once while the
  // agent's frames not yet let go by its connection would pass
  // kTerminalInputBudgetBytes with this one.
  boost::asio::awaitable<rt::Error> SendTerminalFrameToAgent(rt::ContextPtr ctx,
                                                             std::string_view agent_id,
                                                             TerminalStreamFramePtr frame);
  Subscription<TerminalStreamFramePtr> SubscribeTerminalStreamFrames();  // queue of 4096
  // Offers the frame to every subscriber without waiting; a full one is
  // removed and its queue closed.
  void BroadcastTerminalStreamFrame(std::string_view agent_id, TerminalStreamFramePtr frame);
  // "ssh", "local", or "" for a blank id, an unknown agent or a session not
  // in the copy. The kind is trimmed, not case-folded.
  std::string TerminalSessionKind(std::string_view agent_id, std::string_view session_id) const;
  // Copies of the agent's sessions of one project (all for a blank key),
  // sorted by project key, creation time, then id.
  std::vector<v2::TerminalSession> TerminalSessionSnapshot(std::string_view agent_id,
                                                           std::string_view project_key) const;
  // The kept sessions themselves (shared, read-only), in the same order.
  std::vector<std::shared_ptr<const v2::TerminalSession>> TerminalSessionsShared(
      std::string_view agent_id) const;
  // Updates the copy from the answer to a browser's request with `action`
  // and `project_key` (both trimmed here).
  void ApplyTerminalResponseSnapshot(std::string_view agent_id, std::string_view action,
                                     std::string_view project_key,
                                     const v2::TerminalResponse* response);

  // Empties the agent's copy (a new session, a cleared one).
  void clearTerminalSessionSnapshot(std::string_view agent_id);

 private:
  static void replaceTerminalSessionSnapshot(
      internal::agentEntry& e, std::string_view project_key,
      const google::protobuf::RepeatedPtrField<v2::TerminalSession>* list);
  // False when the event carries a session over kMaxTerminalSessionBytes:
  // it is refused (neither kept nor broadcast).
  static bool applyTerminalEventSnapshot(internal::agentEntry& e, const v2::TerminalEvent& event);

  const internal::RegistryView core_;
  // The two hubs (terminals.cpp); shared so that subscriptions can hold
  // them weakly.
  const std::shared_ptr<internal::terminalHub> hub_;
};

}  // namespace bellwick::session
