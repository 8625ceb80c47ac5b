// Tunnels: the web services agents publish under "/t/" + slug + "/", and the
// streams that carry proxied HTTP requests and WebSocket sessions over them.
//
//   // The agent's dispatcher (through the hooks): desired states and probe
//   // reports of one agent are applied one after the other, in arrival order,
//   // off the dispatcher; frames are routed to their stream at once.
//
//   // The tunnel proxy, per request:
//   rt::Result<session::TunnelStreamLeasePtr> lease = manager->AcquireTunnel(slug, "h-" + uuid);
//   if (!lease) answer(lease.error());   // ErrTunnelNotFound, ErrTunnelExpired, ErrAgentOffline
//   rt::Error err = co_await manager->SendTunnelFrameToAgent((*lease)->AgentID(), std::move(frame));
//   auto r = co_await rt::RecvFirst(rt::WaitOn((*lease)->Done()), (*lease)->Frames());
//   (*lease)->Release();                 // once; the destructor releases too
//
//   // Browsers:
//   auto sub = manager->SubscribeTunnelState();            // 16 Tagged snapshots
//   session::TunnelStateSnapshotRef s = manager->TunnelStateSnapshot("agent-1");
//
// Records outlive sessions: they go when a desired state no longer names
// them, when they expire (a sweep every 30 s), or when the agent is
// forgotten. The end of a session closes the streams opened on it (and on
// the sessions it replaced) and keeps the records, so the agent's tunnels
// show offline until it returns.
//
// Locks: the runtime's `mu` guards the tables; the registry's read lock may
// be taken inside it (mu first), never the other way round. `pingMu`, the
// subscriber table's lock and `applyMu` are leaf locks. No send to an agent
// and no broadcast happens under any of them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "proto/v2/gateway.pb.h"
#include "rt/chan.h"
#include "rt/context.h"
#include "rt/error.h"
#include "session/agent_session.h"
#include "session/hooks.h"
#include "session/sync_hubs.h"

namespace bellwick::session {

class Manager;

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

// One open proxied stream. `done` fires once when it closes; the frame
// queue is never closed.
struct tunnelStream {
  std::string streamID;
  std::string tunnelID;
  std::string agentID;
  // The visitor's source (empty: counted in the agent's budget only) and
  // the budget the stream counts in (under the runtime's mu).
  std::string source;
  TunnelStreamKind kind = TunnelStreamKind::kRequest;
  // The session the stream was opened on: the clean-up after that session
  // (or a later one) ends it; a newer session's clean-up never runs for it.
  std::weak_ptr<AgentSession> session;
  // The record's serial when the stream was opened: a record dropped and
  // made again under the same id is not the one this stream counts in.
  uint64_t recordSerial = 0;
  rt::ChanPtr<TunnelFrameRef> ch = rt::MakeChan<TunnelFrameRef>(kTunnelStreamQueueSize);
  rt::ContextPtr done = rt::WithCancel(nullptr);
  // Body bytes of frames routed to it and not yet let go by its reader
  // (shared with those frames, which must not hold the stream itself).
  std::shared_ptr<std::atomic<uint64_t>> heldBytes = std::make_shared<std::atomic<uint64_t>>(0);
  // Under the runtime's mu: still counted in its record's activeConnections.
  bool counted = true;
  // Under the runtime's mu: still counted in its agent's open streams (until
  // its lease is released).
  bool agentCounted = true;

  void close() { done->Cancel(); }
};
using TunnelStreamPtr = std::shared_ptr<tunnelStream>;

// The tunnel proxy's handle on one stream. The values are copies taken when
// the lease was made. Release (idempotent, also run by the destructor) ends
// the stream.
class TunnelStreamLease {
 public:
  TunnelStreamLease(std::weak_ptr<Manager> manager, TunnelStreamPtr stream, std::string slug,
                    std::string targetURL, std::string agentID);
  TunnelStreamLease(const TunnelStreamLease&) = delete;
  TunnelStreamLease& operator=(const TunnelStreamLease&) = delete;
  ~TunnelStreamLease() { Release(); }

  const std::string& AgentID() const { return agentID_; }
  const std::string& Slug() const { return slug_; }
  const std::string& TargetURL() const { return targetURL_; }
  const std::string& StreamID() const { return stream_->streamID; }
  const std::string& TunnelID() const { return stream_->tunnelID; }
  // Counts the stream among the long-lived ones from now on (an answer that
  // turned out to be an event stream): ErrTunnelStreamLimit when that budget
  // (or the source's share of it) is full; the stream then stays a request.
  rt::Error MoveToLongLived();
  // Fires when the stream closes for any reason.
  const rt::ContextPtr& Done() const { return stream_->done; }
  // The agent's frames for this stream (256 slots, never closed).
  const rt::ChanPtr<TunnelFrameRef>& Frames() const { return stream_->ch; }
  void Release();

 private:
  std::weak_ptr<Manager> manager_;
  TunnelStreamPtr stream_;
  std::string slug_;
  std::string targetURL_;
  std::string agentID_;
  std::atomic<bool> released_{false};
};
using TunnelStreamLeasePtr = std::unique_ptr<TunnelStreamLease>;

// One published tunnel.
struct tunnelRecord {
  std::string id;
  std::string agentID;
  std::string slug;  // fixed for the record's life
  std::string name;
  std::string targetURL;
  std::string projectPathKey;
  WallTime createdAt{};
  int64_t expiresAt = 0;  // Unix seconds; 0: never
  int64_t activeConnections = 0;
  uint64_t serial = 0;  // unique per record made
  std::optional<v2::TunnelHealth> local;
};

struct pendingTunnelPing {
  std::string agentID;
  rt::ChanPtr<int64_t> ch = rt::MakeChan<int64_t>(1);
};

// The tunnel runtime of one manager.
struct tunnelRuntime {
  std::mutex mu;  // records, slugToID, streams, revisions, relays
  // Every agent names its tunnels in a space of its own: records are kept by
  // tunnelRecordKey(agent id, tunnel id), and the slugs (one space for all
  // agents) lead to those keys.
  std::unordered_map<std::string, tunnelRecord> records;
  std::unordered_map<std::string, std::string> slugToID;  // slug -> record key
  // Slug in lower case -> slug: a tunnel host name carries its slug in a
  // host label, which browsers write in lower case; no two slugs share one.
  std::unordered_map<std::string, std::string> hostLabels;
  std::unordered_map<std::string, TunnelStreamPtr> streams;  // by stream id
  // Leases not yet released, by agent id: per kind, and per kind and source.
  struct streamCounts {
    size_t total[2] = {0, 0};
    std::unordered_map<std::string, std::array<size_t, 2>> bySource;
  };
  std::unordered_map<std::string, streamCounts> streamsByAgent;
  std::unordered_map<std::string, uint64_t> revisions;       // by agent id
  std::unordered_map<std::string, v2::TunnelHealth> relays;  // by agent id
  uint64_t nextRecordSerial = 1;

  subscriberHub<TunnelStateSnapshotRef> subscribers;

  std::mutex pingMu;
  std::unordered_map<std::string, pendingTunnelPing> pendingPings;

  // Desired states and probe reports waiting to be applied, per agent; an
  // agent is present while its drain task runs.
  std::mutex applyMu;
  std::unordered_map<std::string, std::deque<std::function<boost::asio::awaitable<void>()>>> applying;

  std::chrono::nanoseconds relayProbeTimeout = kTunnelRelayProbeTimeout;
};

// The key of an agent's tunnel in tunnelRuntime::records: the agent id's
// length, ":", the agent id, then the tunnel id (no two pairs share one).
std::string tunnelRecordKey(std::string_view agent_id, std::string_view tunnel_id);

// 24 bytes of the secure random source as URL-safe Base64 without padding
// (32 characters); empty when the source fails.
std::string randomURLToken(size_t bytes);

}  // namespace bellwick::session
