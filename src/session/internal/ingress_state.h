// The records the reliable chat ingress keeps in the conversation stream
// store (tables `ingressRuns` and `ingressFragments`, guarded by the store's
// lock). The operations on them are in ../ingress.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "session/agent_session.h"

namespace bellwick::session::internal {

// How far one (agent, run) is committed; keyed by agentScopedKey(agent, run).
struct chatIngressRunState {
  std::string conversationID;  // bound at creation, never changed
  uint64_t committedThrough = 0;
  uint64_t latestCheckpointRevision = 0;
  std::string latestCheckpointHash;  // normalised; empty when none
  uint64_t terminalSeq = 0;
  std::string terminalHash;
  bool terminalCommitted = false;
  // A checkpoint was asked for and no record has been committed since.
  bool checkpointRequested = false;
  uint64_t gapObservedAt = 0;      // expected number of the last counted gap
  uint64_t replayRequestedAt = 0;  // expected number of the last replay request
  WallTime updatedAt{};
};

// One record being collected from fragments; keyed by chatIngressFragmentKey.
struct chatIngressFragmentAssembly {
  std::string conversationID;
  uint32_t fragmentCount = 0;
  uint64_t encodedRecordBytes = 0;
  std::string sha256;               // 64 hexadecimal digits, lower case
  std::vector<std::string> chunks;  // one slot per index; empty until received
  uint32_t received = 0;
  uint64_t receivedBytes = 0;
  WallTime expiresAt{};  // creation + the assembly expiry; never extended
};

}  // namespace bellwick::session::internal
