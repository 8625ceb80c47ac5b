// The inbound guard: every envelope a peer sends passes it before anything
// acts on it. It refuses oversized messages, foreign protocol versions,
// envelopes for another agent, stale or future time stamps, bad signatures
// and identities, replays and senders over their rate; each refusal is
// counted in the process usage counters and logged at WARN.
//
//   mesh::inboundGuard guard(agentID, normalisedConfig);          // clock: mesh::Now
//   if (auto r = guard.checkBytes(msg.size())) return reply(r->code, r->reason);
//   rt::Result<mesh::Envelope> env = mesh::decodeEnvelope(msg);
//   if (auto r = guard.checkEnvelope(&*env, true)) return reply(r->code, r->reason);
//   auto [fingerprint, verified] = guard.callerIdentity(*env);
//
// Envelope checks, in order: present; version; addressee; time stamp;
// signature; trust (read only; an unsigned envelope that claims an id whose
// key is pinned is refused as unverified in every mode but "off"); replay
// (per sender, for the whole clock window); sender rate; the new pin. The
// replay rings and the sender's token bucket are touched only by envelopes
// whose signature and identity held (or that carry none, where the mode
// allows), so a forger cannot spend a real peer's rate or flush the replay
// rings; a verified sender's bucket is keyed by its fingerprint, so unsigned
// traffic that claims its id spends a bucket of its own. Nothing is pinned
// (or written by the recorder) before the sender passed its rate and the
// sender table's bound. "mesh_inbound_total" counts every envelope that is
// present.
//
// The trust store pins each peer's fingerprint on its first verified
// envelope (trust on first use) or admits only configured fingerprints;
// every new pin goes to the recorder after the store's lock is released.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mesh/config.h"
#include "mesh/envelope.h"
#include "mesh/mesh_time.h"
#include "observability/log.h"
#include "observability/proto_usage.h"
#include "rt/error.h"

namespace bellwick::mesh {

inline const rt::Error ErrPeerNotTrusted = rt::NewError("mesh peer is not trusted");

struct PeerPin {
  std::string AgentID;
  std::string Fingerprint;
  friend bool operator==(const PeerPin&, const PeerPin&) = default;
};

// {"agentId": …, "fingerprint": …}
nlohmann::ordered_json ToJSON(const PeerPin& p);

struct guardRejection {
  int code = 0;
  std::string reason;
};

// The ids each sender had accepted, in a ring of its own: one sender's
// traffic never pushes out another's ids. When a sender's ring is full its
// oldest id goes into a compact table of id hashes, where it stays refused
// until the time to live has passed since it was recorded: a replay is
// told by its id, whatever the sender's clock does. Only when that table is
// full (kForgottenIDsPerSender for the sender, kMaxForgottenIDs in all) does
// the envelope time stamp of an id that goes become the sender's floor: an
// id not held whose stamp is not after the floor is refused too. At most
// `maxSenders` senders are held; one whose ids have all outlived the window
// makes room.
class replayCache {
 public:
  static constexpr size_t kRingPerSender = 256;
  // Hashes of ids gone from a sender's ring within the time to live: per
  // sender (above the default rate's ids in a window), and in all.
  static constexpr size_t kForgottenIDsPerSender = 32768;
  static constexpr size_t kMaxForgottenIDs = 262144;
  enum class verdict { kNew, kReplay, kNoRoom };

  // The ring of each sender holds min(`maxSeen`, kRingPerSender) ids.
  replayCache(Duration clockSkew, int64_t maxSeen, int64_t maxSenders, Clock now);
  // kReplay when `id` of `sender` was accepted within the time to live or
  // is at or below the sender's floor; kNoRoom when a new sender finds the
  // table full. An empty id is new and not recorded.
  verdict observe(const std::string& sender, const std::string& id, Time stamp);
  // The ids held, over all senders.
  size_t size() const;

 private:
  struct senderRing {
    std::unordered_map<std::string, std::pair<Time, Time>> seen;  // id -> (recorded, stamp)
    std::deque<std::string> order;
    struct forgotten {
      uint64_t hash;
      Time recorded;
      Time stamp;
    };
    std::deque<forgotten> gone;
    std::unordered_multiset<uint64_t> goneHashes;
    Time floor{};
    Time lastSeen{};
  };
  Duration ttl_;
  size_t ring_;
  size_t maxSenders_;
  Clock now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, senderRing> senders_;
  size_t held_ = 0;
  size_t forgottenHeld_ = 0;
  Time lastSweep_{};
  // Keeps `id`, gone from the ring of `r`, refused by its hash.
  void forget(senderRing& r, const std::string& id, Time recorded, Time stamp);
};

class senderLimiter {
 public:
  senderLimiter(const RateLimitConfig& rl, int64_t maxSenders, Clock now);
  bool allow(const std::string& sender);
  // Tokens left in the sender's bucket; nothing when it has none.
  std::optional<double> tokens(const std::string& sender) const;

 private:
  struct tokenBucket {
    double tokens = 0;
    Time lastSeen;
  };
  double rate_;
  double burst_;
  size_t max_;
  Clock now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, tokenBucket> buckets_;
  Time lastSweep_{};
};

// Trust on first use pins whatever key a sender shows first, and keys are
// free to make: pins of keys that are neither configured nor seeded from
// storage are made at most kNewPinsPerMinute a minute and kMaxNewPins in
// all while the agent runs. A key over either bound is refused (and not
// pinned) until the minute turns, or the next start seeds what was pinned.
inline constexpr size_t kNewPinsPerMinute = 60;
inline constexpr size_t kMaxNewPins = 1024;
inline const rt::Error ErrNewPinsBounded =
    rt::NewError("mesh trust store takes no more new keys for now");

class trustStore {
 public:
  using PinRecorder = std::function<void(const PeerPin&)>;

  trustStore(bool trustOnFirstUse, const std::vector<std::string>& trustedPeers,
             Clock now = nullptr);
  rt::Error allow(const std::string& agentID, const std::string& fingerprint);
  // What allow would answer, without pinning: `newPin` tells that allow
  // would pin the fingerprint now.
  rt::Error check(const std::string& agentID, const std::string& fingerprint, bool& newPin) const;
  // Whether a key is pinned for the id.
  bool pinned(const std::string& agentID) const;
  // Whether `fingerprint` is configured, or is the key pinned for the id
  // before this agent started (seeded): such a peer keeps the room that
  // keys met for the first time share (internal::peerShares).
  bool established(const std::string& agentID, const std::string& fingerprint) const;
  // Pins made for keys that are neither configured nor seeded.
  size_t newPins() const;
  void seed(const std::vector<PeerPin>& pins);
  void setPinRecorder(PinRecorder recorder);
  std::vector<PeerPin> peers() const;

 private:
  // Under the lock: nothing when a new pin of `fingerprint` may be made now
  // (a configured key always may); takeNewPin counts one made.
  rt::Error newPinRoom(const std::string& fingerprint) const;
  void takeNewPin(const std::string& fingerprint);
  bool freshPinMinute(Time now) const;

  bool trustOnFirstUse_;
  Clock now_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> pins_;
  std::unordered_set<std::string> seeded_;  // ids pinned from storage
  std::unordered_set<std::string> pinnedFPs_;
  PinRecorder onLearn_;
  size_t newPins_ = 0;
  Time pinMinute_{};
  size_t pinsThisMinute_ = 0;
};

class inboundGuard {
 public:
  using Counter = std::atomic<int64_t> observability::ProtoUsage::*;

  // `config` is the normalised copy; `now` defaults to the mesh clock.
  inboundGuard(std::string agentID, Config config, Clock now = nullptr);

  std::optional<guardRejection> checkBytes(size_t size);
  // `replayScope` names a consumer whose replays are told apart from the
  // others' (empty: the agent's own).
  std::optional<guardRejection> checkEnvelope(const Envelope* env, bool checkReplay,
                                              bool checkRate = true,
                                              std::string_view replayScope = {});
  // The caller's fingerprint and whether it counts as verified; meaningful
  // after checkEnvelope passed.
  std::pair<std::string, bool> callerIdentity(const Envelope& env) const;
  // The sender's share of inbox workers, task runs and stash room: its key
  // (a verified sender's is its fingerprint's) and whether it belongs to the
  // group of keys met for the first time (unsigned senders and keys neither
  // configured nor pinned before the start). Meaningful after checkEnvelope
  // passed, with what callerIdentity gave; no one is new under VerifyMode
  // "off".
  struct peerShare {
    std::string key;
    bool newKey = true;
  };
  peerShare shareOf(const Envelope& env, const std::string& fingerprint, bool verified) const;
  // The limiter's key of a sender: a verified sender's is its fingerprint's,
  // apart from unsigned traffic that claims the same id.
  static std::string senderKey(std::string_view from, std::string_view verifiedFingerprint);

  trustStore& trust() { return trust_; }
  replayCache& replay() { return replay_; }
  replayCache& unsignedReplay() { return unsignedReplay_; }
  senderLimiter& limiter() { return limiter_; }

 private:
  // Verifies the signature; `fingerprint` becomes the key's when it holds.
  std::optional<guardRejection> checkSignature(const Envelope& env, std::string& fingerprint);
  guardRejection trustRejection(const Envelope& env, const std::string& fingerprint,
                                const rt::Error& err);
  void noteVersion(const std::string& version);
  // Counts the refusal and logs it, thinned per counter: a flood of one
  // kind writes its first line and every hundredth.
  guardRejection refuse(Counter counter, int code, std::string reason);

  const Config config_;
  const std::string agentID_;
  Clock now_;
  trustStore trust_;
  replayCache replay_;
  replayCache unsignedReplay_;  // the senders that sign nothing
  senderLimiter limiter_;
  std::mutex versionsMu_;
  std::set<std::string> versionsSeen_;
  std::array<observability::Thinned, 6> refusals_;
};

}  // namespace bellwick::mesh
