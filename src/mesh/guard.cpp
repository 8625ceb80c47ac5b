/*
 * Decides whether an envelope from another peer is let in. inboundGuard::checkEnvelope runs the
 * cheap checks first (version, addressee, time stamp), then the signature and a read-only trust
 * lookup, and after those the steps that change state: replay cache, rate limiter and the pinning
 * of a new key. Each refusal goes through inboundGuard::refuse, which counts it, logs a thinned
 * warning and builds the rejection. The replay caches, the limiter and the trust store each have a
 * lock of their own and take their time from the guard's clock. Their tables are bounded, because
 * peers choose the ids that fill them.
 */
#include "mesh/guard.h"

#include <algorithm>

#include "mesh/identity.h"
#include "observability/log.h"
#include "observability/proto_usage.h"
#include "rt/json_text.h"
#include "rt/text.h"
#include "rt/utf8.h"

namespace bellwick::mesh {
namespace {

using namespace std::chrono_literals;
using observability::ProtoUsage;

// Peers choose the version text, so the set of remembered versions needs a bound.
constexpr size_t kMaxVersionsSeen = 32;
// A bucket idle for longer may be dropped when the table is full; its sender then starts again
// with a full burst.
constexpr Duration kIdleBucket = 120s;

// A peer's text as a refusal quotes it: cut to kQuotedPeerTextBytes.
std::string peerQuote(std::string_view peerText) {
  // The cut comes before the quoting, so the closing quote is kept.
  return rt::Quote(rt::CutText(peerText, kQuotedPeerTextBytes));
}

// Halves round up: 1.5 s gives 2 s and 1.499 s gives 1 s. Expects a distance of zero or more; a
// negative remainder would simply be truncated.
Duration roundToSecond(Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  Duration rest = d - s;
  if (rest >= 500ms) s += 1s;
  return s;
}

// A distance in whole seconds as FormatDuration writes one ("2562047h47m16s"),
// for distances too long for nanoseconds.
std::string formatSeconds(std::chrono::seconds d) {
  // The sign is dropped, since the message gives a distance in either direction. 3725 s comes out
  // as "1h2m5s": 3725 / 3600 = 1, 62 % 60 = 2 and 3725 % 60 = 5.
  int64_t s = d.count() < 0 ? -d.count() : d.count();
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m" + std::to_string(s % 60) + "s";
  return std::to_string(s / 3600) + "h" + std::to_string(s / 60 % 60) + "m" +
         std::to_string(s % 60) + "s";
}

std::string outsideWindow(const std::string& distance, Duration window) {
  return "envelope is " + distance + " outside the " + observability::FormatDuration(window) +
         " clock skew window";
}

}  // namespace

nlohmann::ordered_json ToJSON(const PeerPin& p) {
  nlohmann::ordered_json j;
  j["agentId"] = p.AgentID;
  j["fingerprint"] = p.Fingerprint;
  return j;
}

// ---- replay cache ------------------------------------------------------

replayCache::replayCache(Duration clockSkew, int64_t maxSeen, int64_t maxSenders, Clock now)
    : ttl_(clockSkew > Duration::zero() ? 2 * clockSkew : Duration(10min)),
      ring_(std::min(kRingPerSender, static_cast<size_t>(maxSeen > 0 ? maxSeen : 32768))),
      maxSenders_(static_cast<size_t>(maxSenders > 0 ? maxSenders : 4096)),
      now_(orNow(std::move(now))) {}

// Says whether this sender has used the id before, and records it if not. An id passes through up
// to three stages: held in full in the ring, then as a hash in `gone`, and at last covered by
// `floor`, a time stamp at or below which unknown ids are refused. An empty id is reported as new
// and not recorded.
replayCache::verdict replayCache::observe(const std::string& sender, const std::string& id,
                                          Time stamp) {
  if (id.empty()) return verdict::kNew;
  Time now = now_();
  std::lock_guard lock(mu_);
  auto it = senders_.find(sender);
  if (it == senders_.end()) {
    if (senders_.size() >= maxSenders_) {
      // A sender whose last id has outlived the window holds nothing the
      // time stamp check would not refuse anyway.
      if (now - lastSweep_ >= 1s) {
        std::erase_if(senders_, [&](const auto& kv) {
          if (now - kv.second.lastSeen <= ttl_) return false;
          // held_ and forgottenHeld_ are totals over all senders and must shrink along with each
          // ring that goes.
          held_ -= kv.second.seen.size();
          forgottenHeld_ -= kv.second.gone.size();
          return true;
        });
        lastSweep_ = now;
      }
      // Only senders without a ring are turned away here; those already in the table carry on.
      if (senders_.size() >= maxSenders_) return verdict::kNoRoom;
    }
    it = senders_.emplace(sender, senderRing{}).first;
  }
  senderRing& r = it->second;
  // `gone` is filled in the order the ids were recorded, so the expired hashes sit at the front.
  while (!r.gone.empty() && now - r.gone.front().recorded > ttl_) {
    // Erasing through the iterator removes one entry, so an equal hash from another id in `gone`
    // stays.
    r.goneHashes.erase(r.goneHashes.find(r.gone.front().hash));
    r.gone.pop_front();
    --forgottenHeld_;
  }
  auto seen = r.seen.find(id);
  if (seen != r.seen.end()) {
    // The time to live is twice the clock skew because a stamp may lie that far ahead or behind.
    // With a skew of 5 min, an envelope stamped 5 min ahead stays acceptable for 10 min, and its
    // id must be remembered that long.
    if (now - seen->second.first <= ttl_) return verdict::kReplay;
    // Held past the time to live: recorded anew at the ring's end.
    r.seen.erase(seen);
    // `order` and `seen` must list the same ids; a leftover here would later evict the new record
    // too early. The search is linear but bounded by the ring size.
    r.order.erase(std::find(r.order.begin(), r.order.end(), id));
    --held_;
  } else if (r.goneHashes.count(std::hash<std::string>{}(id)) > 0) {
    // Only hashes are compared, so a collision refuses a new id; it cannot let a forgotten one
    // through.
    return verdict::kReplay;
  } else if (r.floor != Time{} && stamp <= r.floor) {
    // A hash that was dropped may belong to any stamp up to the floor, so everything that old
    // counts as seen. A floor of Time{} means that none was dropped.
    return verdict::kReplay;
  }
  // Ids past the time to live go first; they are forgotten for good.
  while (!r.order.empty()) {
    auto front = r.seen.find(r.order.front());
    // Stops once the oldest id is still live and a slot is free. With a ring of 3 holding three
    // live ids, one is evicted and the new id takes its place.
    if (front != r.seen.end() && now - front->second.first <= ttl_ && r.order.size() < ring_) break;
    if (front != r.seen.end()) {
      // An expired id needs no hash, as its envelope already fails the time stamp check.
      if (now - front->second.first <= ttl_)
        forget(r, front->first, front->second.first, front->second.second);
      // forget gets the id by reference into this entry, so the erase must come after it.
      r.seen.erase(front);
      --held_;
    }
    r.order.pop_front();
  }
  // The arrival time governs expiry, while the sender's stamp is kept for the floor.
  r.seen.emplace(id, std::make_pair(now, stamp));
  r.order.push_back(id);
  ++held_;
  // Set only when an id is recorded, so replays do not keep a sender in the table.
  r.lastSeen = now;
  return verdict::kNew;
}

// Demotes a live id from the full ring to a hash, or to the floor alone when there is no room. The
// caller holds mu_. Both a bound per sender and one over all senders apply; a sender that already
// has hashes gives up its own oldest and not another's.
void replayCache::forget(senderRing& r, const std::string& id, Time recorded, Time stamp) {
  if (r.gone.size() >= kForgottenIDsPerSender ||
      (forgottenHeld_ >= kMaxForgottenIDs && !r.gone.empty())) {
    // The sender's oldest hash makes room; its stamp bounds what passes.
    r.floor = std::max(r.floor, r.gone.front().stamp);
    r.goneHashes.erase(r.goneHashes.find(r.gone.front().hash));
    r.gone.pop_front();
    --forgottenHeld_;
  }
  // Reached only when the overall bound is full and this sender has no hash to trade in, since
  // trading one in has just freed a place.
  if (forgottenHeld_ >= kMaxForgottenIDs) {
    r.floor = std::max(r.floor, stamp);
    return;
  }
  // Must be the same hash that observe looks up.
  uint64_t h = std::hash<std::string>{}(id);
  r.gone.push_back({h, recorded, stamp});
  r.goneHashes.insert(h);
  ++forgottenHeld_;
}

// Counts ids held in full over all senders, without the forgotten hashes.
size_t replayCache::size() const {
  std::lock_guard lock(mu_);
  return held_;
}

// ---- sender limiter ----------------------------------------------------

senderLimiter::senderLimiter(const RateLimitConfig& rl, int64_t maxSenders, Clock now)
    : rate_(rl.PerSecond),
      burst_(static_cast<double>(rl.Burst)),
      max_(static_cast<size_t>(maxSenders > 0 ? maxSenders : 4096)),
      now_(orNow(std::move(now))) {}

// Token bucket per sender, refilled on demand instead of by a timer. With 2 tokens a second and a
// burst of 5, five calls at once pass, the sixth fails, and half a second later one more passes.
bool senderLimiter::allow(const std::string& sender) {
  Time now = now_();
  std::lock_guard lock(mu_);
  auto it = buckets_.find(sender);
  if (it == buckets_.end()) {
    if (buckets_.size() >= max_) {
      if (now - lastSweep_ >= 1s) {
        std::erase_if(buckets_,
                      [&](const auto& kv) { return now - kv.second.lastSeen > kIdleBucket; });
        lastSweep_ = now;
      }
      // When the sweep freed nothing, an unknown sender is refused even though it has spent no
      // tokens.
      if (buckets_.size() >= max_) return false;
    }
    it = buckets_.emplace(sender, tokenBucket{burst_, now}).first;
  }
  tokenBucket& b = it->second;
  double elapsed = std::chrono::duration<double>(now - b.lastSeen).count();
  // The clock is read before the lock, so another thread may already have stored a later time; a
  // negative span must not take tokens away.
  if (elapsed > 0) b.tokens = std::min(burst_, b.tokens + elapsed * rate_);
  // Moved on even when the call is refused: the fraction earned so far is already in `tokens` and
  // would otherwise be counted twice.
  b.lastSeen = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

// Gives the balance left by the last allow, without the refill since then; nullopt for a sender
// that has no bucket.
std::optional<double> senderLimiter::tokens(const std::string& sender) const {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(sender);
  if (it == buckets_.end()) return std::nullopt;
  return it->second.tokens;
}

// ---- trust store -------------------------------------------------------

trustStore::trustStore(bool trustOnFirstUse, const std::vector<std::string>& trustedPeers,
                       Clock now)
    : trustOnFirstUse_(trustOnFirstUse), now_(orNow(std::move(now))) {
  // Entries are trimmed and blank ones skipped, so stray spaces in the configuration do not stop a
  // fingerprint from matching.
  for (const std::string& fp : trustedPeers) {
    std::string_view t = rt::TrimSpace(fp);
    if (!t.empty()) pinnedFPs_.emplace(t);
  }
}

// The read-only half of the trust decision. It pins nothing; newPin tells the caller that allow
// has to follow once the other checks have passed.
rt::Error trustStore::check(const std::string& agentID, const std::string& fingerprint,
                            bool& newPin) const {
  newPin = false;
  if (agentID.empty()) return rt::NewError("mesh envelope has no sender");
  if (fingerprint.empty()) return ErrPeerNotTrusted;
  std::shared_lock lock(mu_);
  auto it = pins_.find(agentID);
  // An existing pin decides alone: even a fingerprint listed in the configuration cannot take over
  // an id pinned to another key.
  if (it != pins_.end()) return it->second == fingerprint ? rt::Error() : ErrIdentityMismatch;
  if (!pinnedFPs_.contains(fingerprint) && !trustOnFirstUse_) return ErrPeerNotTrusted;
  if (rt::Error err = newPinRoom(fingerprint)) return err;
  newPin = true;
  return {};
}

// A clock that went back also opens a new window; otherwise the old one would last until the clock
// caught up.
bool trustStore::freshPinMinute(Time now) const {
  return now - pinMinute_ >= std::chrono::minutes(1) || now < pinMinute_;
}

// Fingerprints listed in the configuration are exempt. Others are limited both per minute and in
// total, since keys cost a peer nothing to make. The caller holds mu_.
rt::Error trustStore::newPinRoom(const std::string& fingerprint) const {
  if (pinnedFPs_.contains(fingerprint)) return {};
  if (newPins_ >= kMaxNewPins) return ErrNewPinsBounded;
  if (!freshPinMinute(now_()) && pinsThisMinute_ >= kNewPinsPerMinute) return ErrNewPinsBounded;
  return {};
}

// Charges one new pin to both counters, so it needs the exclusive lock and a prior yes from
// newPinRoom.
void trustStore::takeNewPin(const std::string& fingerprint) {
  if (pinnedFPs_.contains(fingerprint)) return;
  // A fixed window: the minute that began with its first new pin.
  const Time now = now_();
  // If the first pin comes at 12:00:30, the window runs to 12:01:30, whatever the minute on the
  // clock.
  if (freshPinMinute(now)) {
    pinMinute_ = now;
    pinsThisMinute_ = 0;
  }
  ++pinsThisMinute_;
  ++newPins_;
}

// Repeats the decision of check under the exclusive lock, because another thread may have pinned
// the id or used up the room in between. An id already pinned to this key succeeds without being
// counted or recorded again.
rt::Error trustStore::allow(const std::string& agentID, const std::string& fingerprint) {
  if (agentID.empty()) return rt::NewError("mesh envelope has no sender");
  if (fingerprint.empty()) return ErrPeerNotTrusted;
  PinRecorder recorder;
  {
    std::unique_lock lock(mu_);
    auto it = pins_.find(agentID);
    if (it != pins_.end()) return it->second == fingerprint ? rt::Error() : ErrIdentityMismatch;
    if (!pinnedFPs_.contains(fingerprint) && !trustOnFirstUse_) return ErrPeerNotTrusted;
    if (rt::Error err = newPinRoom(fingerprint)) return err;
    takeNewPin(fingerprint);
    pins_.emplace(agentID, fingerprint);
    // Copied under the lock and called after it is released, so a recorder may call back into the
    // store without a deadlock.
    recorder = onLearn_;
  }
  if (recorder) recorder(PeerPin{agentID, fingerprint});
  return {};
}

bool trustStore::pinned(const std::string& agentID) const {
  std::shared_lock lock(mu_);
  return pins_.contains(agentID);
}

// True for keys listed in the configuration or restored by seed. A key learned on first use during
// this run is pinned but not yet established.
bool trustStore::established(const std::string& agentID, const std::string& fingerprint) const {
  if (fingerprint.empty()) return false;
  std::shared_lock lock(mu_);
  if (pinnedFPs_.contains(fingerprint)) return true;
  auto it = pins_.find(agentID);
  return it != pins_.end() && it->second == fingerprint && seeded_.contains(agentID);
}

size_t trustStore::newPins() const {
  std::shared_lock lock(mu_);
  return newPins_;
}

// Loads stored pins without charging the new-pin bounds or calling the recorder. A pin that
// already exists wins, as does the first of two entries for one id.
void trustStore::seed(const std::vector<PeerPin>& pins) {
  std::unique_lock lock(mu_);
  for (const PeerPin& p : pins) {
    if (p.AgentID.empty() || p.Fingerprint.empty() || pinnedFPs_.contains(p.Fingerprint) ||
        pins_.contains(p.AgentID)) {
      continue;
    }
    pins_.emplace(p.AgentID, p.Fingerprint);
    seeded_.insert(p.AgentID);
  }
}

void trustStore::setPinRecorder(PinRecorder recorder) {
  std::unique_lock lock(mu_);
  // An allow that has already copied the old recorder may still call it after this returns.
  onLearn_ = std::move(recorder);
}

std::vector<PeerPin> trustStore::peers() const {
  std::shared_lock lock(mu_);
  std::vector<PeerPin> out;
  out.reserve(pins_.size());
  for (const auto& [id, fp] : pins_) out.push_back({id, fp});
  // Sorted by id so that the list does not depend on the order in the container.
  std::sort(out.begin(), out.end(),
            [](const PeerPin& a, const PeerPin& b) { return a.AgentID < b.AgentID; });
  return out;
}

// ---- guard -------------------------------------------------------------

inboundGuard::inboundGuard(std::string agentID, Config config, Clock now)
    : config_(std::move(config)),
      agentID_(std::move(agentID)),
      now_(orNow(std::move(now))),
      trust_(config_.TrustOnFirstUse, config_.TrustedPeers, now_),
      replay_(config_.ClockSkew, config_.MaxSeenIDs, config_.MaxSenderStates, now_),
      unsignedReplay_(config_.ClockSkew, config_.MaxSeenIDs, config_.MaxSenderStates, now_),
      limiter_(config_.RateLimit, config_.MaxSenderStates, now_) {}

// The counter goes up on each refusal, but the warning is thinned separately for each kind, so a
// flood of one kind does not hide the first of another.
guardRejection inboundGuard::refuse(Counter counter, int code, std::string reason) {
  (observability::Usage().*counter).fetch_add(1, std::memory_order_relaxed);
  static const Counter kinds[] = {
      &ProtoUsage::mesh_verify_failed_total, &ProtoUsage::mesh_replay_rejected_total,
      &ProtoUsage::mesh_rate_limited_total, &ProtoUsage::mesh_trust_mismatch_total,
      &ProtoUsage::mesh_oversized_total};
  // Finds the counter's place in `kinds`; one that is not listed ends up in the last slot of
  // refusals_.
  size_t kind = 0;
  while (kind < std::size(kinds) && kinds[kind] != counter) ++kind;
  observability::Thinned& thinned = refusals_[std::min(kind, refusals_.size() - 1)];
  if (thinned.Tick()) {
    observability::Warn(
        "mesh inbound refused",
        {{"reason", reason}, {"code", code}, {"count", static_cast<int64_t>(thinned.Count())}});
  }
  return guardRejection{code, std::move(reason)};
}

std::optional<guardRejection> inboundGuard::checkBytes(size_t size) {
  // The limit itself still passes. The size is cast because the setting is signed.
  if (static_cast<int64_t>(size) > config_.MaxEnvelopeBytes) {
    return refuse(&ProtoUsage::mesh_oversized_total, 2001,
                  "envelope of " + std::to_string(size) + " bytes exceeds the " +
                      std::to_string(config_.MaxEnvelopeBytes) + " byte limit");
  }
  return std::nullopt;
}

// A differing version is no reason to refuse here; it is noted in the log, once for a version that
// is remembered. Logging happens after the lock is released.
void inboundGuard::noteVersion(const std::string& version) {
  if (version == kProtocolVersion) return;
  bool log;
  {
    std::lock_guard lock(versionsMu_);
    if (versionsSeen_.contains(version)) {
      log = false;
    } else {
      log = true;
      if (versionsSeen_.size() < kMaxVersionsSeen) versionsSeen_.insert(version);
    }
  }
  if (log) {
    observability::Info("mesh peer speaks a different protocol version",
                        {{"peerVersion", version}, {"ourVersion", kProtocolVersion}});
  }
}

// Returns nullopt when the envelope is accepted. The order matters: a forged envelope fails at the
// signature, before it can use up replay room, tokens or pins in the name of another sender. The
// two flags let a caller leave out the replay or rate step.
std::optional<guardRejection> inboundGuard::checkEnvelope(const Envelope* env, bool checkReplay,
                                                          bool checkRate,
                                                          std::string_view replayScope) {
  if (!env) return refuse(&ProtoUsage::mesh_verify_failed_total, 2001, "envelope is empty");
  observability::Usage().mesh_inbound_total.fetch_add(1, std::memory_order_relaxed);
  const Envelope& e = *env;
  // An empty list accepts any version.
  if (!config_.AcceptedVersions.empty() &&
      std::find(config_.AcceptedVersions.begin(), config_.AcceptedVersions.end(), e.Version) ==
          config_.AcceptedVersions.end()) {
    return refuse(&ProtoUsage::mesh_verify_failed_total, 2001,
                  "protocol version " + peerQuote(e.Version) + " is not in the accepted set " +
                      rt::FormatList(config_.AcceptedVersions));
  }
  noteVersion(e.Version);
  // An envelope without an addressee passes, as does one for the registry.
  if (!e.To.empty() && e.To != agentID_ && e.To != kRegistryAddressee) {
    return refuse(&ProtoUsage::mesh_verify_failed_total, 2001,
                  "envelope is addressed to " + peerQuote(e.To) + ", not " + rt::Quote(agentID_));
  }
  if (e.TS.empty())
    return refuse(&ProtoUsage::mesh_verify_failed_total, 2001, "envelope has no timestamp");
  std::optional<Time> ts = mesh::ParseTime(e.TS);
  if (!ts) {
    // A well-formed time too far off for the clock is a bad clock, not bad text.
    std::optional<std::chrono::sys_seconds> far = mesh::ParseTimeSeconds(e.TS);
    if (!far) {
      return refuse(&ProtoUsage::mesh_verify_failed_total, 2001,
                    "envelope timestamp " + peerQuote(e.TS) + " is not RFC3339");
    }
    // Worked out in whole seconds, because the distance would overflow a Duration of nanoseconds.
    std::chrono::seconds nowSecs =
        std::chrono::floor<std::chrono::seconds>(now_()).time_since_epoch();
    return refuse(
        &ProtoUsage::mesh_verify_failed_total, 2001,
        outsideWindow(formatSeconds(far->time_since_epoch() - nowSecs), config_.ClockSkew));
  }
  // Late and early stamps are treated alike, and a distance of exactly ClockSkew still passes.
  Duration distance = now_() - *ts;
  if (distance < Duration::zero()) distance = -distance;
  if (distance > config_.ClockSkew) {
    return refuse(
        &ProtoUsage::mesh_verify_failed_total, 2001,
        outsideWindow(observability::FormatDuration(roundToSecond(distance)), config_.ClockSkew));
  }
  // The signature is verified, and the trust decision read, before anything
  // is spent or written; a new pin is made last, once the sender's rate (and
  // the sender table's bound) let it through.
  std::string fingerprint;
  // The fingerprint stays empty for an unsigned envelope or with verification off; the steps below
  // choose their tables and keys by that.
  if (auto r = checkSignature(e, fingerprint)) return r;
  bool newPin = false;
  if (!fingerprint.empty()) {
    rt::Error err = trust_.check(e.From, fingerprint, newPin);
    if (err) return trustRejection(e, fingerprint, err);
  }
  // The scope and the sender id are joined by a newline, so one envelope may pass once in each
  // scope without being taken for a replay.
  if (checkReplay) {
    // Each consumer scope keeps rings of its own.
    const std::string sender =
        replayScope.empty() ? e.From : std::string(replayScope) + '\n' + e.From;
    // Unsigned senders are free to make: they fill a table of their own,
    // never the room signed peers need.
    replayCache& table = fingerprint.empty() ? unsignedReplay_ : replay_;
    // The id is recorded right here, so an envelope that the rate check then refuses has to come
    // back with a new id.
    switch (table.observe(sender, e.ID, *ts)) {
      case replayCache::verdict::kNew:
        break;
      case replayCache::verdict::kReplay:
        return refuse(&ProtoUsage::mesh_replay_rejected_total, 2001,
                      "envelope " + rt::CutText(e.ID, kQuotedPeerTextBytes) + " is a replay");
      // Counted and coded like a rate limit, since it says nothing against the envelope and may
      // pass later.
      case replayCache::verdict::kNoRoom:
        return refuse(&ProtoUsage::mesh_rate_limited_total, 4002,
                      "replay cache holds no room for another sender; " + peerQuote(e.From) +
                          " is refused for now");
    }
  }
  if (checkRate && config_.RateLimit.Enabled && !limiter_.allow(senderKey(e.From, fingerprint))) {
    return refuse(&ProtoUsage::mesh_rate_limited_total, 4002,
                  "rate limit exceeded for sender " + peerQuote(e.From));
  }
  if (newPin) {
    // Another envelope may have pinned this id meanwhile: allow decides again.
    if (rt::Error err = trust_.allow(e.From, fingerprint))
      return trustRejection(e, fingerprint, err);
  }
  return std::nullopt;
}

// A key seeded from storage gives newKey false, one learned during this run gives true, and so
// does an unsigned sender. With verification off it is false for everyone.
inboundGuard::peerShare inboundGuard::shareOf(const Envelope& e, const std::string& fp,
                                              bool verified) const {
  peerShare out;
  // A verified sender's share is its key's, apart from unsigned traffic that
  // claims its id.
  out.key = verified ? "key " + fp : "id " + e.From;
  // With nothing verified there is no one to tell apart.
  out.newKey = config_.VerifyMode != "off" && !(verified && trust_.established(e.From, fp));
  return out;
}

// Senders with a verified key share one bucket per key, however many ids they claim. The prefix
// keeps a claimed id that spells out a fingerprint from using that key's bucket.
std::string inboundGuard::senderKey(std::string_view from, std::string_view verifiedFingerprint) {
  // Apart by their first byte: "k" and a key's fingerprint, "i" and a claimed id.
  if (!verifiedFingerprint.empty()) return "k" + std::string(verifiedFingerprint);
  return "i" + std::string(from);
}

// Turns a trust error into a refusal. The pin bound is temporary and gets 4002; a changed identity
// and the rest, including an envelope without a sender, get 3004.
guardRejection inboundGuard::trustRejection(const Envelope& e, const std::string& fp,
                                            const rt::Error& err) {
  if (err.SameAs(ErrNewPinsBounded)) {
    return refuse(&ProtoUsage::mesh_rate_limited_total, 4002,
                  "sender " + peerQuote(e.From) +
                      " presents a key met for the first time, and this edge pins at most " +
                      std::to_string(kNewPinsPerMinute) + " new keys a minute and " +
                      std::to_string(kMaxNewPins) + " while it runs; retry later");
  }
  if (err.SameAs(ErrIdentityMismatch)) {
    return refuse(&ProtoUsage::mesh_trust_mismatch_total, 3004,
                  "identity of " + peerQuote(e.From) + " changed: presented key proves " + fp +
                      ", which is not the pinned identity");
  }
  return refuse(
      &ProtoUsage::mesh_trust_mismatch_total, 3004,
      "identity of " + peerQuote(e.From) + " (" + fp + ") is not trusted: " + err.Message());
}

// Sets the fingerprint only after the signature has verified. An envelope lacking either the
// signature or the key counts as unsigned: refused under "require", otherwise let through unless
// its id is pinned.
std::optional<guardRejection> inboundGuard::checkSignature(const Envelope& e,
                                                           std::string& fingerprint) {
  if (config_.VerifyMode == "off") return std::nullopt;
  if (!e.Signature.empty() && !e.PublicKey.empty()) {
    if (rt::Error err = VerifyEnvelope(e)) {
      std::string text = err.Message();
      // Matched by text within the message, so the mismatch is also found when other words
      // surround it. It decides which counter goes up.
      if (text.find(ErrIdentityMismatch.Message()) != std::string::npos) {
        return refuse(&ProtoUsage::mesh_trust_mismatch_total, 3004,
                      "sender " + peerQuote(e.From) +
                          " presented a signature that does not match its claimed identity");
      }
      return refuse(&ProtoUsage::mesh_verify_failed_total, 3004,
                    "signature check failed for " + peerQuote(e.From) + ": " + text);
    }
    rt::Result<std::string> fp = EnvelopeFingerprint(e);
    if (!fp) {
      return refuse(
          &ProtoUsage::mesh_verify_failed_total, 3004,
          "could not derive identity for " + peerQuote(e.From) + ": " + fp.error().Message());
    }
    fingerprint = std::move(*fp);
    return std::nullopt;
  }
  if (config_.VerifyMode == "require") {
    return refuse(
        &ProtoUsage::mesh_verify_failed_total, 3004,
        "sender " + peerQuote(e.From) + " is unsigned and this mesh requires signed envelopes");
  }
  // Once a key is pinned for an id, only that key speaks for it.
  if (trust_.pinned(e.From)) {
    return refuse(&ProtoUsage::mesh_verify_failed_total, 3004,
                  "sender " + peerQuote(e.From) +
                      " is unsigned but its identity is pinned; an unsigned envelope cannot "
                      "speak for it");
  }
  return std::nullopt;
}

// Derives the fingerprint from the key in the envelope without verifying the signature, so the
// result means something only for an envelope that checkEnvelope has accepted. The flag is false
// when there is no identity to report.
std::pair<std::string, bool> inboundGuard::callerIdentity(const Envelope& e) const {
  if (config_.VerifyMode == "off") return {"", false};
  if (e.Signature.empty() || e.PublicKey.empty()) return {"", false};
  rt::Result<std::string> fp = EnvelopeFingerprint(e);
  if (!fp) return {"", false};
  return {*fp, true};
}

}  // namespace bellwick::mesh
