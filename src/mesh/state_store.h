// The persistence interface for the mesh's governance state: trust pins,
// reputation records and decided approvals, and the mailbox's floor. The meshstate Store implements
// it on the gateway database; the mesh manager restores from it at start and
// saves every change its ledgers report.
//
//   auto [pins, err] = store->LoadTrustPins();     // pins read so far, even with err
//   if (rt::Error e = store->SaveApproval(approval, maxHistory)) log(e);
#pragma once

#include <utility>
#include <vector>

#include "mesh/governance.h"
#include "mesh/guard.h"
#include "rt/error.h"

namespace bellwick::mesh {

template <class T>
using Loaded = std::pair<std::vector<T>, rt::Error>;

class StateStore {
 public:
  virtual ~StateStore() = default;
  // Newest request first; at most `limit` when it is above 0.
  virtual Loaded<Approval> LoadApprovals(int64_t limit) = 0;
  virtual Loaded<Reputation> LoadReputation() = 0;
  virtual Loaded<PeerPin> LoadTrustPins() = 0;
  // Upserts the approval, then keeps only the `keep` newest when above 0.
  virtual rt::Error SaveApproval(const Approval& approval, int64_t keep) = 0;
  virtual rt::Error SaveReputation(const Reputation& record) = 0;
  virtual rt::Error SaveTrustPin(const PeerPin& pin) = 0;
  // The mailbox consumer's floor: every message of the stream made at
  // `streamCreated` (the server's Unix nanoseconds) up to this stream
  // sequence was handled. 0 when none is kept for that stream.
  virtual rt::Result<uint64_t> LoadMailboxFloor(const std::string& consumer,
                                                int64_t streamCreated) = 0;
  virtual rt::Error SaveMailboxFloor(const std::string& consumer, int64_t streamCreated,
                                     uint64_t seq) = 0;
};

}  // namespace bellwick::mesh
