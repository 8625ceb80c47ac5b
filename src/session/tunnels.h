// Tunnels: the web services agents publish under "/t/" + slug + "/", and the
// streams that carry proxied HTTP requests and WebSocket sessions over them.
//
//   // The agent's dispatcher: desired states and probe reports of one agent
//   // are applied one after the other, in arrival order, off the
//   // dispatcher; frames are routed to their stream at once.
//
//   // The tunnel proxy, per request:
//   session::Tunnels& tunnels = manager->Tunnels();
//   rt::Result<session::TunnelStreamLeasePtr> lease = tunnels.AcquireTunnel(slug, "h-" + uuid);
//   if (!lease) answer(lease.error());   // ErrTunnelNotFound, ErrTunnelExpired, ErrAgentOffline
//   rt::Error err = co_await tunnels.SendTunnelFrameToAgent((*lease)->AgentID(), std::move(frame));
//   auto r = co_await rt::RecvFirst(rt::WaitOn((*lease)->Done()), (*lease)->Frames());
//   (*lease)->Release();                 // once; the destructor releases too
//
//   // Browsers:
//   auto sub = tunnels.SubscribeTunnelState();             // 16 Tagged snapshots
//   session::TunnelStateSnapshotRef s = tunnels.TunnelStateSnapshot("agent-1");
//
// Records outlive sessions: they go when a desired state no longer names
// them, when they expire (a sweep every 30 s), or when the agent is
// forgotten. The end of a session closes the streams opened on it (and on
// the sessions it replaced) and keeps the records, so the agent's tunnels
// show offline until it returns.
//
// Locks: the family's `mu` guards the tables; the registry's read lock may
// be taken inside it (mu first), never the other way round. `pingMu`, the
// subscriber table's lock and `applyMu` are leaf locks. No send to an agent
// and no broadcast happens under any of them.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "rt/chan.h"
#include "rt/context.h"
#include "rt/error.h"
#include "session/agent_session.h"
#include "session/internal/registry_view.h"
#include "session/status.h"

namespace bellwick::session {

class Tunnels;

namespace internal {
struct tunnelStream;
struct tunnelTables;
}  // namespace internal

// Errors of AcquireTunnel, compared by identity (ErrAgentOffline is the third).
inline const rt::Error ErrTunnelNotFound = rt::NewError("tunnel not found");
inline const rt::Error ErrTunnelExpired = rt::NewError("tunnel expired");
// AcquireTunnel (and TunnelStreamLease::MoveToLongLived) when the agent's
// streams of that kind, or the source's share of them, are all open.
inline const rt::Error ErrTunnelStreamLimit = rt::NewError("too many tunnel streams");
// SendTunnelFrameToAgent without a frame.
inline const rt::Error ErrTunnelFrameRequired = rt::NewError("tunnel frame is required");

// Limits of the protocol.
inline constexpr size_t kMaxDesiredTunnels = 5;
inline constexpr size_t kTunnelStreamQueueSize = 256;
// Open streams per agent, over all its tunnels: whoever knows a slug can
// open them, and each holds a connection, queued frames and the agent's
// attention. Short requests and long-lived streams (WebSockets, event
// streams) have budgets of their own, so that held-open sockets never take
// the room page loads need; each is sized for several browsers at once
// (six connections and a live-reload socket each).
inline constexpr size_t kMaxTunnelRequestStreamsPerAgent = 64;
inline constexpr size_t kMaxTunnelLongStreamsPerAgent = 32;
// One source (net::SourceOf) holds at most this part of either budget:
// 1/4, so 16 requests and 8 long-lived streams of one agent.
inline constexpr size_t kTunnelStreamSourceShare = 4;
// Body bytes of the agent's frames one stream holds for its reader (queued
// or still being written out); a frame over it ends the stream as a queue
// of kTunnelStreamQueueSize frames does. The proxy gives the other way of a
// tunnelled WebSocket the same budget.
inline constexpr uint64_t kTunnelStreamBudgetBytes = 16ull * 1024 * 1024;
inline constexpr size_t kTunnelStateQueueSize = 16;
inline constexpr std::chrono::seconds kTunnelFrameSendTimeout{10};
inline constexpr std::chrono::seconds kTunnelRelayProbeTimeout{5};
inline constexpr std::chrono::seconds kTunnelSweepInterval{30};
inline constexpr size_t kTunnelSlugRandomBytes = 24;

// Request ids and stream ids the gateway makes up: a prefix and a UUID.
inline constexpr std::string_view kTunnelStateRequestPrefix = "tunnel-state-";
inline constexpr std::string_view kTunnelFrameRequestPrefix = "tunnel-frame-";
inline constexpr std::string_view kTunnelPingPrefix = "ping-";
// The CANCEL text for a stream whose reader fell 256 frames behind.
inline constexpr std::string_view kTunnelBacklogExceeded = "tunnel stream backlog exceeded";
// Relay health texts.
inline constexpr std::string_view kRelayStatusOK = "ok";
inline constexpr std::string_view kRelayStatusFailed = "failed";
inline constexpr std::string_view kRelayProbeTimedOut = "relay probe timed out";

// Frames as the dispatcher decoded them, shared read-only.
using TunnelFrameRef = Ref<v2::TunnelFrame>;
using TunnelStateSnapshotRef = Ref<v2::TunnelStateSnapshot>;

// The two stream budgets of an agent.
enum class TunnelStreamKind { kRequest, kLongLived };

// The tunnel proxy's handle on one stream. The values are copies taken when
// the lease was made. Release (idempotent, also run by the destructor) ends
// the stream.
class TunnelStreamLease {
 public:
  TunnelStreamLease(std::weak_ptr<Tunnels> tunnels, std::shared_ptr<internal::tunnelStream> stream,
                    std::string slug, std::string targetURL, std::string agentID);
  TunnelStreamLease(const TunnelStreamLease&) = delete;
  TunnelStreamLease& operator=(const TunnelStreamLease&) = delete;
  ~TunnelStreamLease() { Release(); }

  const std::string& AgentID() const { return agentID_; }
  const std::string& Slug() const { return slug_; }
  const std::string& TargetURL() const { return targetURL_; }
  const std::string& StreamID() const;
  const std::string& TunnelID() const;
  // Counts the stream among the long-lived ones from now on (an answer that
  // turned out to be an event stream): ErrTunnelStreamLimit when that budget
  // (or the source's share of it) is full; the stream then stays a request.
  rt::Error MoveToLongLived();
  // Fires when the stream closes for any reason.
  const rt::ContextPtr& Done() const;
  // The agent's frames for this stream (256 slots, never closed).
  const rt::ChanPtr<TunnelFrameRef>& Frames() const;
  void Release();

 private:
  std::weak_ptr<Tunnels> tunnels_;
  std::shared_ptr<internal::tunnelStream> stream_;
  std::string slug_;
  std::string targetURL_;
  std::string agentID_;
  std::atomic<bool> released_{false};
};
using TunnelStreamLeasePtr = std::unique_ptr<TunnelStreamLease>;

// The tunnel family of one session manager, reached as manager->Tunnels().
// Agent ids are trimmed; a blank one finds nothing.
class Tunnels {
 public:
  Tunnels(internal::RegistryView core, std::chrono::nanoseconds relayProbeTimeout);
  Tunnels(const Tunnels&) = delete;
  Tunnels& operator=(const Tunnels&) = delete;
  ~Tunnels();

  // Replaces the agent's published tunnels by the desired set (the first 5
  // entries; blank, duplicate, expired and foreign ids skipped), cancels the
  // streams of dropped records, broadcasts and starts a relay check.
  boost::asio::awaitable<void> ApplyDesiredState(std::string agent_id,
                                                 Ref<v2::TunnelDesiredState> state);
  // Copies each result's local health into the agent's tunnel of that id.
  boost::asio::awaitable<void> ApplyProbeReport(std::string agent_id,
                                                Ref<v2::TunnelProbeReport> report);
  // The agent's snapshot now, raising its revision; an empty one (revision 0)
  // for a blank id.
  TunnelStateSnapshotRef TunnelStateSnapshot(std::string_view agent_id);
  Subscription<TunnelStateSnapshotRef> SubscribeTunnelState();  // queue of 16
  // Sends one frame and waits until the agent's writer has written it, at
  // most 10 s: ErrAgentOffline, ErrAgentIDRequired, the deadline's error or
  // the write's error.
  boost::asio::awaitable<rt::Error> SendTunnelFrameToAgent(std::string_view agent_id,
                                                           std::unique_ptr<v2::TunnelFrame> frame);
  // Opens a stream on the tunnel with that slug: ErrTunnelNotFound,
  // ErrAgentOffline, ErrTunnelExpired or ErrTunnelStreamLimit (the agent's
  // budget of that kind, or `source`'s share of it, is full). A stream
  // already under the id is closed and replaced.
  rt::Result<TunnelStreamLeasePtr> AcquireTunnel(std::string_view slug, std::string_view stream_id,
                                                 TunnelStreamKind kind = TunnelStreamKind::kRequest,
                                                 std::string_view source = {});
  // The slug whose host label (its lower-case form) is `label`; empty for none.
  std::string TunnelSlugForHostLabel(std::string_view label);

  // ---- The core's calls (dispatch, clean-ups) and the leases' -----------------
  // Queue a desired state or probe report on the agent's serial queue, which
  // applies them in arrival order off the dispatcher; return at once.
  void queueDesiredState(std::string_view agent_id, Ref<v2::TunnelDesiredState> state);
  void queueProbeReport(std::string_view agent_id, Ref<v2::TunnelProbeReport> report);
  // Routes one frame of the agent (dispatcher, in arrival order, never waits).
  void dispatchTunnelFrame(std::string_view agent_id, TunnelFrameRef frame);
  // TunnelStreamLease::MoveToLongLived.
  rt::Error moveTunnelStreamToLongLived(const std::shared_ptr<internal::tunnelStream>& stream);
  // Removes (when still registered), uncounts and closes a stream; with
  // `leaseReleased` it no longer counts against its agent's open streams.
  void releaseTunnelStream(const std::shared_ptr<internal::tunnelStream>& stream,
                           bool leaseReleased = true);
  // Completes the agent's waiting relay check of that ping id.
  void resolveRelayPong(std::string_view agent_id, std::string_view ping_id);
  // After a session ended: closes the agent's streams that are not on its
  // current session, forgets its relay health, broadcasts.
  boost::asio::awaitable<void> onAgentSessionClearedTunnels(std::string agent_id);
  // ForgetAgent: drops every record of the agent and ends its relay checks;
  // the CANCEL frames and the broadcast follow on a task of their own.
  void purgeAgentTunnels(std::string_view agent_id);
  // Drops every record whose expiry is not after `now`, cancels their streams
  // and broadcasts the owners (the 30 s sweep calls it).
  boost::asio::awaitable<void> sweepExpiredTunnels(WallTime now);
  // The relay check: PING, then up to 5 s for the PONG; the result becomes the
  // agent's relay health.
  boost::asio::awaitable<void> probeRelay(std::string agent_id);
  // Stores the agent's relay health and broadcasts its tunnel state. With
  // `checked`, only while that session is still the agent's: the result of
  // a check that outlived its session is dropped (the clean-up forgot it).
  void setRelayHealth(std::string_view agent_id, const v2::TunnelHealth& health,
                      const AgentSessionPtr& checked = nullptr);
  void broadcastTunnelState(std::string_view agent_id);
  // Starts the expiry sweep (NewManager does, once the manager is shared): a
  // task that runs sweepExpiredTunnels every 30 s while the manager lives.
  void startTunnelSweep();

 private:
  using StreamPtr = std::shared_ptr<internal::tunnelStream>;

  std::string allocateTunnelSlugLocked(std::string_view hint);
  // Drops the record with its slug; its streams are removed, closed and returned.
  std::vector<StreamPtr> dropTunnelRecordLocked(const std::string& record_key);
  // The counting rule: lowers the stream's record's activeConnections the
  // first time only, and only for the record it was opened on.
  void uncountTunnelStreamLocked(internal::tunnelStream& stream);
  // A place among the agent's streams of `kind` (and `source`'s share of
  // them, unless blank); false when full. Leave gives one back.
  bool takeTunnelStreamPlaceLocked(const std::string& agent, const std::string& source,
                                   TunnelStreamKind kind);
  void leaveTunnelStreamPlaceLocked(const std::string& agent, const std::string& source,
                                    TunnelStreamKind kind);
  TunnelStateSnapshotRef tunnelStateSnapshotLocked(const std::string& agent_id, bool online);
  // One CANCEL (no text) per stream, one after the other; failures ignored.
  boost::asio::awaitable<void> cancelTunnelStreams(std::vector<StreamPtr> streams);
  // Queues a desired state or probe report of the agent; the agent's jobs run
  // one after the other on one task, in the order queued.
  void enqueueTunnelApply(std::string agent_id, std::function<boost::asio::awaitable<void>()> job);
  boost::asio::awaitable<void> drainTunnelApply(std::string agent_id);
  // This family, sharing the core's ownership (for leases and the sweep).
  std::shared_ptr<Tunnels> shared();

  const internal::RegistryView core_;
  const std::chrono::nanoseconds relayProbeTimeout_;
  // The tables (internal/tunnel_state.h); shared so that subscriptions can
  // hold them weakly.
  const std::shared_ptr<internal::tunnelTables> t_;
};

}  // namespace bellwick::session
