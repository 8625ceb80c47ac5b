// The tunnel family's own records: open streams, published tunnels, waiting
// relay checks and the per-agent stream counts. Package-private: session
// code only (tunnels.cpp, the tests).
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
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
#include "session/agent_session.h"
#include "session/internal/subscriber_hub.h"
#include "session/tunnels.h"

namespace bellwick::session {

namespace internal {

// One open proxied stream. `done` fires once when it closes; the frame
// queue is never closed.
struct tunnelStream {
  std::string streamID;
  std::string tunnelID;
  std::string agentID;
  // The visitor's source (empty: counted in the agent's budget only) and
  // the budget the stream counts in (under the family's mu).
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
  // Under the family's mu: still counted in its record's activeConnections.
  bool counted = true;
  // Under the family's mu: still counted in its agent's open streams (until
  // its lease is released).
  bool agentCounted = true;

  void close() { done->Cancel(); }
};
using TunnelStreamPtr = std::shared_ptr<tunnelStream>;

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

// The tables of the tunnel family (Tunnels owns one).
struct tunnelTables {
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
  std::unordered_map<std::string, std::deque<std::function<boost::asio::awaitable<void>()>>>
      applying;
};

// The key of an agent's tunnel in tunnelTables::records: the agent id's
// length, ":", the agent id, then the tunnel id (no two pairs share one).
std::string tunnelRecordKey(std::string_view agent_id, std::string_view tunnel_id);

// 24 bytes of the secure random source as URL-safe Base64 without padding
// (32 characters); empty when the source fails.
std::string randomURLToken(size_t bytes);

}  // namespace internal
}  // namespace bellwick::session
