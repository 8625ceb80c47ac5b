// The tunnel runtime: records and slugs, desired states and probe reports,
// snapshots and their broadcast, relay checks, the frames sent to agents,
// stream leases and the routing of the agents' frames, and the clean-ups
// (session ended, agent forgotten, expiry sweep).
#include "session/tunnels.h"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <unordered_set>
#include <utility>
#include <vector>

#include "observability/log.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "rt/unix_time.h"
#include "session/internal/strings.h"
#include "session/internal/tunnel_state.h"
#include "session/internal/uuid.h"

namespace bellwick::session {

namespace {

using boost::asio::awaitable;

// An expiry (Unix seconds, 0: none) that is set and not after `now`. The
// expiry second E is after the instant now exactly when E is above now's
// whole second.
bool ExpiredAt(int64_t expiresAt, WallTime now) {
  // With now at 100.4 the whole second is 100, so an expiry of 100 has passed and one of 101 has
  // not. Zero and negative values never expire.
  return expiresAt > 0 && expiresAt <= rt::UnixSeconds(now);
}

// Changes only A to Z, whatever the locale. The keys of hostLabels are made with it, so each
// lookup there has to go through it too.
std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A slug hint the gateway takes as it is: 22 to 64 letters, digits, "_" and "-".
bool UsableSlugHint(std::string_view hint) {
  // The size is in bytes, and a byte outside ASCII fails the loop below, so an accepted hint can
  // stand in a URL path as it is.
  if (hint.size() < 22 || hint.size() > 64) return false;
  for (char c : hint) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Base64 in the URL alphabet without "=" padding: three bytes become four characters, one byte
// left over becomes two, and two left over become three.
std::string Base64URL(const unsigned char* data, size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact unpadded length: 1 byte gives 6 / 3 = 2, 2 bytes give 10 / 3 = 3, and 16 bytes give
  // 66 / 3 = 22.
  out.reserve((n * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // The missing low bits are zeros. The single byte 0xFF becomes 0xFF0000, whose first two six-bit
  // groups are 63 and 48, written "_w".
  if (n - i == 1) {
    const uint32_t v = uint32_t{data[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::unique_ptr<v2::TunnelFrame> CancelFrame(const std::string& stream_id,
                                             std::string_view error = {}) {
  auto f = std::make_unique<v2::TunnelFrame>();
  f->set_stream_id(stream_id);
  f->set_kind(v2::TUNNEL_FRAME_KIND_CANCEL);
  // Without a reason the error field stays unset, which is the plain cancel that
  // cancelTunnelStreams sends.
  if (!error.empty()) f->set_error(std::string(error));
  return f;
}

// Runs the expiry sweep while the manager lives, on an asio timer of its
// executor: the wait belongs to the event loop, so a loop that is torn down
// first takes the waiting sweep with it, and a manager that goes first ends
// it at the next tick (`weak` shares the manager's ownership).
awaitable<void> TunnelSweepLoop(std::weak_ptr<Tunnels> weak, internal::RegistryView core) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Counted from the last deadline and not from the end of the sweep, so the time a sweep takes
    // does not shift the rhythm. A sweep that outlasts the interval finds its next deadline
    // already past and runs again at once.
    next += kTunnelSweepInterval;
    timer.expires_at(next);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
    // The strong reference lives for one round only. Held across the wait, it would keep the
    // manager alive for as long as the loop runs.
    std::shared_ptr<Tunnels> t = weak.lock();
    if (!t) co_return;
    co_await t->sweepExpiredTunnels(core.Now());  // the family held, so is the core
  }
}

}  // namespace

namespace internal {

// The length in front makes the split unambiguous: agent "ab" with tunnel "c" gives "2:abc", agent
// "a" with tunnel "bc" gives "1:abc". Without it both pairs would share one record.
std::string tunnelRecordKey(std::string_view agent_id, std::string_view tunnel_id) {
  std::string key = std::to_string(agent_id.size());
  key.reserve(key.size() + 1 + agent_id.size() + tunnel_id.size());
  key.push_back(':');
  key.append(agent_id);
  key.append(tunnel_id);
  return key;
}

std::string randomURLToken(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  // Empty means that no random bytes were to be had. The caller has to check for it, as
  // allocateTunnelSlugLocked does with its UUID fallback.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return {};
  return Base64URL(raw.data(), raw.size());
}

}  // namespace internal

// ---- TunnelStreamLease --------------------------------------------------------------

TunnelStreamLease::TunnelStreamLease(std::weak_ptr<Tunnels> tunnels,
                                     std::shared_ptr<internal::tunnelStream> stream,
                                     std::string slug, std::string targetURL, std::string agentID)
    : tunnels_(std::move(tunnels)),
      stream_(std::move(stream)),
      slug_(std::move(slug)),
      targetURL_(std::move(targetURL)),
      agentID_(std::move(agentID)) {}

// These references point into the stream, which the lease keeps alive, so they must not outlive
// the lease unless the caller copies them.
const std::string& TunnelStreamLease::StreamID() const { return stream_->streamID; }
const std::string& TunnelStreamLease::TunnelID() const { return stream_->tunnelID; }
const rt::ContextPtr& TunnelStreamLease::Done() const { return stream_->done; }
const rt::ChanPtr<TunnelFrameRef>& TunnelStreamLease::Frames() const { return stream_->ch; }

// After a release, or once the manager is gone, there is no place left to move, and that counts as
// success. An error means that the long-lived budget or the source's share is used up; the stream
// then keeps its request place.
rt::Error TunnelStreamLease::MoveToLongLived() {
  if (released_.load()) return {};
  std::shared_ptr<Tunnels> t = tunnels_.lock();
  return t ? t->moveTunnelStreamToLongLived(stream_) : rt::Error{};
}

void TunnelStreamLease::Release() {
  // The exchange lets only the first caller through, so repeated or concurrent releases give the
  // stream's place back once.
  if (released_.exchange(true)) return;
  if (std::shared_ptr<Tunnels> t = tunnels_.lock()) {
    t->releaseTunnelStream(stream_);
  } else {
    // With the manager gone there are no counts to correct, but the stream itself still has to
    // end.
    stream_->close();
  }
}

// ---- Set-up --------------------------------------------------------------------------

Tunnels::Tunnels(internal::RegistryView core, std::chrono::nanoseconds relayProbeTimeout)
    : core_(core),
      relayProbeTimeout_(relayProbeTimeout > std::chrono::nanoseconds::zero()
                             ? relayProbeTimeout
                             : kTunnelRelayProbeTimeout),
      t_(std::make_shared<internal::tunnelTables>()) {}

Tunnels::~Tunnels() = default;

// The aliasing constructor: the pointer leads to this object, while the ownership is that of
// core_.Keep(). Holding the result therefore keeps the owning family alive, and there is no
// reference count for Tunnels alone.
std::shared_ptr<Tunnels> Tunnels::shared() { return std::shared_ptr<Tunnels>(core_.Keep(), this); }

void Tunnels::queueDesiredState(std::string_view agent_id, Ref<v2::TunnelDesiredState> state) {
  // Applied as tasks of their own, an older set could overtake a newer one.
  std::string agent(agent_id);
  // The job holds its own copy of the id and of the reference, because it may run long after this
  // call has returned.
  enqueueTunnelApply(agent, [this, agent, state] { return ApplyDesiredState(agent, state); });
}

void Tunnels::queueProbeReport(std::string_view agent_id, Ref<v2::TunnelProbeReport> report) {
  std::string agent(agent_id);
  enqueueTunnelApply(agent, [this, agent, report] { return ApplyProbeReport(agent, report); });
}

void Tunnels::startTunnelSweep() {
  // Without an executor there is no loop to wait on, so no sweep runs. AcquireTunnel still refuses
  // expired tunnels by itself.
  if (!core_.Executor()) return;
  rt::Spawn(core_.Executor(), TunnelSweepLoop(shared(), core_), "tunnel expiry sweep");
}

// Keeps one queue per agent and at most one task draining it. An entry in `applying` means that a
// drain is under way: the first job creates the entry and starts the task, and a second job that
// arrives meanwhile is only appended and gets picked up by that same task.
void Tunnels::enqueueTunnelApply(std::string agent_id, std::function<awaitable<void>()> job) {
  const std::string agent = internal::Trim(agent_id);
  if (agent.empty() || !job) return;
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(t_->applyMu);
    auto [it, fresh] = t_->applying.try_emplace(agent);
    it->second.push_back(std::move(job));
    start = fresh;
  }
  if (start) core_.Spawn(drainTunnelApply(agent), "apply tunnel state");
}

// Runs the agent's jobs one at a time in the order they were queued. The next is taken only when
// the one before has finished, including its sends.
awaitable<void> Tunnels::drainTunnelApply(std::string agent_id) {
  for (;;) {
    std::function<awaitable<void>()> job;
    {
      std::lock_guard<std::mutex> lock(t_->applyMu);
      auto it = t_->applying.find(agent_id);
      if (it == t_->applying.end()) co_return;
      // Finding the queue empty and erasing the entry happen under one hold of applyMu. If the
      // lock were let go in between, a job could be appended to a queue whose drain is about to
      // stop, and would be left there.
      if (it->second.empty()) {
        t_->applying.erase(it);
        co_return;
      }
      // Moved out so that the job runs with applyMu free; a job suspends, and new jobs must be
      // able to queue meanwhile.
      job = std::move(it->second.front());
      it->second.pop_front();
    }
    // One failed job must not stop the agent's later ones.
    try {
      co_await job();
    } catch (const std::exception& e) {
      observability::Error("apply tunnel state failed",
                           {{"agent_id", agent_id}, {"err", e.what()}});
    }
  }
}

// ---- Records and slugs ---------------------------------------------------------------

std::string Tunnels::allocateTunnelSlugLocked(std::string_view hint) {
  // A slug is in use when another one has its host label (lower case).
  auto inUse = [&](const std::string& slug) {
    // Host names ignore case, so the lower-case form has to be unique too: while "Abc" is taken,
    // "abc" is refused as well.
    return t_->slugToID.count(slug) != 0 || t_->hostLabels.count(LowerASCII(slug)) != 0;
  };
  const std::string h(internal::TrimView(hint));
  // A hint that is malformed or taken is no error; the tunnel just gets a random slug. The caller
  // holds mu from here until it has entered the slug in both maps, or two records could be given
  // the same one.
  if (UsableSlugHint(h) && !inUse(h)) return h;
  for (;;) {
    std::string slug = internal::randomURLToken(kTunnelSlugRandomBytes);
    // No random bytes: a UUID without its dashes serves instead, 32 characters that also fit a
    // host label.
    if (slug.empty()) {
      slug = internal::NewUUID();
      std::erase(slug, '-');
    }
    if (!inUse(slug)) return slug;
  }
}

// Leads from a host label in any letter case back to the slug as it was allocated, which is the
// spelling slugToID is keyed by. An unknown label gives an empty string.
std::string Tunnels::TunnelSlugForHostLabel(std::string_view label) {
  std::lock_guard<std::mutex> lock(t_->mu);
  auto it = t_->hostLabels.find(LowerASCII(internal::TrimView(label)));
  return it == t_->hostLabels.end() ? std::string() : it->second;
}

// Removes a record, its slug entries and its streams in one step, with mu held by the caller. The
// closed streams are handed back because telling the agent means suspending, which must wait until
// mu is free. An unknown key gives an empty list.
std::vector<Tunnels::StreamPtr> Tunnels::dropTunnelRecordLocked(const std::string& record_key) {
  internal::tunnelTables& tr = *t_;
  std::vector<StreamPtr> closed;
  auto it = tr.records.find(record_key);
  if (it == tr.records.end()) return closed;
  // The slug entries go only while they still belong to this record, so a mapping that has passed
  // to another record is left alone.
  if (auto s = tr.slugToID.find(it->second.slug);
      s != tr.slugToID.end() && s->second == record_key) {
    tr.slugToID.erase(s);
    if (auto l = tr.hostLabels.find(LowerASCII(it->second.slug));
        l != tr.hostLabels.end() && l->second == it->second.slug) {
      tr.hostLabels.erase(l);
    }
  }
  // Copied before the erase, which ends the life of the record they are read from.
  const std::string agent = it->second.agentID;
  const std::string tunnel_id = it->second.id;
  tr.records.erase(it);
  for (auto s = tr.streams.begin(); s != tr.streams.end();) {
    if (s->second->agentID != agent || s->second->tunnelID != tunnel_id) {
      ++s;
      continue;
    }
    // Only the record's count is settled here. The stream's place in the agent's budget stays
    // taken until its lease is released.
    s->second->counted = false;  // its record is gone
    s->second->close();
    closed.push_back(std::move(s->second));
    s = tr.streams.erase(s);
  }
  return closed;
}

// Must run without mu, as it suspends at each send. The sends go one after another and their
// results are ignored: the streams are closed on this side already, whether or not the agent hears
// of it.
awaitable<void> Tunnels::cancelTunnelStreams(std::vector<StreamPtr> streams) {
  for (const StreamPtr& st : streams) {
    (void)co_await SendTunnelFrameToAgent(st->agentID, CancelFrame(st->streamID));
  }
}

awaitable<void> Tunnels::ApplyDesiredState(std::string agent_id,
                                           Ref<v2::TunnelDesiredState> state) {
  // The state is the agent's complete set: listed tunnels are created or updated, and records it
  // does not list are dropped with their streams. A record that stays keeps its slug, creation
  // time, connection count and last local probe result, so its public address survives an update.
  const std::string agent = internal::Trim(agent_id);
  if (agent.empty() || !state) co_return;
  const WallTime now = core_.Now();
  std::vector<StreamPtr> closed;
  {
    std::lock_guard<std::mutex> lock(t_->mu);
    internal::tunnelTables& tr = *t_;
    std::unordered_set<std::string> applied;
    // Entries past the limit are treated as not listed, so an existing record that appears only
    // there is dropped below.
    const int n = std::min(state->tunnels_size(), static_cast<int>(kMaxDesiredTunnels));
    for (int i = 0; i < n; ++i) {
      const v2::TunnelSpec& want = state->tunnels(i);
      std::string id = internal::Trim(want.id());
      std::string target = internal::Trim(want.target_url());
      // The first usable entry for an id wins and later duplicates are ignored. An entry skipped
      // here is not marked as applied, so it does not protect an existing record from being
      // dropped.
      if (id.empty() || target.empty() || applied.count(id) != 0) continue;
      // A negative expiry is stored as 0, which means none.
      const int64_t expiresAt = want.expires_at() > 0 ? want.expires_at() : 0;
      if (ExpiredAt(expiresAt, now)) continue;  // and the id stays free for a later entry
      applied.insert(id);
      // The agent's own id space: another agent's tunnel of the same id is
      // a record of its own.
      std::string key = internal::tunnelRecordKey(agent, id);
      auto it = tr.records.find(key);
      if (it == tr.records.end()) {
        internal::tunnelRecord r;
        r.id = id;
        r.agentID = agent;
        r.slug = allocateTunnelSlugLocked(want.slug_hint());
        r.createdAt = now;
        // A number of its own for each record made. A tunnel dropped and listed again under the
        // same id gets a new one, which lets uncountTunnelStreamLocked tell the old record's
        // streams from the new one's.
        r.serial = tr.nextRecordSerial++;
        // records, slugToID and hostLabels change together under mu; dropTunnelRecordLocked undoes
        // all three.
        tr.slugToID[r.slug] = key;
        tr.hostLabels[LowerASCII(r.slug)] = r.slug;
        it = tr.records.emplace(std::move(key), std::move(r)).first;
      }
      internal::tunnelRecord& r = it->second;
      r.name = internal::Trim(want.name());
      r.targetURL = std::move(target);
      r.projectPathKey = internal::Trim(want.project_path_key());
      r.expiresAt = expiresAt;
    }
    // The keys are collected first, because dropping a record erases from the map this loop walks.
    std::vector<std::string> gone;
    for (const auto& [key, r] : tr.records) {
      if (r.agentID == agent && applied.count(r.id) == 0) gone.push_back(key);
    }
    for (const std::string& id : gone) {
      std::vector<StreamPtr> s = dropTunnelRecordLocked(id);
      closed.insert(closed.end(), std::make_move_iterator(s.begin()),
                    std::make_move_iterator(s.end()));
    }
  }
  // From here on mu is free: the sends suspend, and the broadcast takes mu again by itself.
  co_await cancelTunnelStreams(std::move(closed));
  broadcastTunnelState(agent);
  // A task of its own, so that the agent's next queued job need not wait for a PONG or for the
  // probe's timeout.
  core_.Spawn(probeRelay(agent), "tunnel relay check");
}

awaitable<void> Tunnels::ApplyProbeReport(std::string agent_id, Ref<v2::TunnelProbeReport> report) {
  const std::string agent = internal::Trim(agent_id);
  if (agent.empty() || !report || report->results_size() == 0) co_return;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(t_->mu);
    for (const v2::TunnelProbeResult& result : report->results()) {
      // The key holds the reporting agent's id, so a report reaches only that agent's own records.
      // Results for unknown tunnels, or without a local part, change nothing, and if none applies
      // there is no broadcast.
      auto it =
          t_->records.find(internal::tunnelRecordKey(agent, internal::Trim(result.tunnel_id())));
      if (it == t_->records.end() || !result.has_local()) continue;
      it->second.local = result.local();
      changed = true;
    }
  }
  if (changed) broadcastTunnelState(agent);
}

// ---- Snapshots -----------------------------------------------------------------------

TunnelStateSnapshotRef Tunnels::TunnelStateSnapshot(std::string_view agent_id) {
  const std::string agent = internal::Trim(agent_id);
  // An empty id gets an empty snapshot and uses up no revision.
  if (agent.empty()) return std::make_shared<const v2::TunnelStateSnapshot>();
  const bool online = core_.IsOnline(agent);
  std::lock_guard<std::mutex> lock(t_->mu);
  return tunnelStateSnapshotLocked(agent, online);
}

// Needs mu held throughout: `mine` points into the records, and the revision has to rise in the
// same order in which the states are read.
TunnelStateSnapshotRef Tunnels::tunnelStateSnapshotLocked(const std::string& agent_id,
                                                          bool online) {
  internal::tunnelTables& tr = *t_;
  auto snap = std::make_shared<v2::TunnelStateSnapshot>();
  std::vector<const internal::tunnelRecord*> mine;
  for (const auto& [id, r] : tr.records) {
    if (r.agentID == agent_id) mine.push_back(&r);
  }
  // Records made by one desired state share their creation time, so the id breaks the tie and the
  // list keeps the same order from one snapshot to the next. Times are compared in whole seconds,
  // as they are sent.
  std::sort(mine.begin(), mine.end(),
            [](const internal::tunnelRecord* a, const internal::tunnelRecord* b) {
              const int64_t ca = rt::UnixSeconds(a->createdAt), cb = rt::UnixSeconds(b->createdAt);
              if (ca != cb) return ca < cb;
              return a->id < b->id;
            });
  for (const internal::tunnelRecord* r : mine) {
    v2::TunnelStatus* st = snap->add_tunnels();
    st->set_id(r->id);
    st->set_slug(r->slug);
    st->set_name(r->name);
    st->set_target_url(r->targetURL);
    st->set_public_path("/t/" + r->slug + "/");
    st->set_created_at(rt::UnixSeconds(r->createdAt));
    st->set_expires_at(r->expiresAt);
    // Clamped before narrowing, so that a value out of range cannot wrap into a misleading count.
    st->set_active_connections(
        static_cast<uint32_t>(std::clamp<int64_t>(r->activeConnections, 0, UINT32_MAX)));
    st->set_project_path_key(r->projectPathKey);
    if (r->local) *st->mutable_local() = *r->local;
  }
  // Each snapshot built takes a new revision, even one that is only read, so gaps between those a
  // subscriber sees are normal. For two snapshots of one agent the higher number is the later
  // state. The clean-ups below leave the counter alone, so it goes on rising after a purge.
  snap->set_revision(++tr.revisions[agent_id]);
  snap->set_agent_online(online);
  if (auto it = tr.relays.find(agent_id); it != tr.relays.end())
    *snap->mutable_relay() = it->second;
  return snap;
}

Subscription<TunnelStateSnapshotRef> Tunnels::SubscribeTunnelState() {
  auto [q, cancel] = internal::subscriberHub<TunnelStateSnapshotRef>::Subscribe(
      t_, &internal::tunnelTables::subscribers, kTunnelStateQueueSize);
  return {std::move(q), std::move(cancel)};
}

// Must be called without mu, which TunnelStateSnapshot locks and which is not recursive. One
// snapshot is built and goes to the subscribers and, if a session is online, to the agent as well;
// for an offline agent the subscribers still get theirs.
void Tunnels::broadcastTunnelState(std::string_view agent_id) {
  const std::string agent = internal::Trim(agent_id);
  if (agent.empty()) return;
  TunnelStateSnapshotRef snap = TunnelStateSnapshot(agent);
  for (const auto& q : t_->subscribers.Snapshot()) {
    (void)q->TrySend(Tagged<TunnelStateSnapshotRef>{agent, snap});  // a full queue misses this one
  }
  auto session = core_.OnlineSession(agent);
  if (!session) return;
  auto env = std::make_shared<v2::GatewayEnvelope>();
  env->set_request_id(std::string(kTunnelStateRequestPrefix) + internal::NewUUID());
  env->set_timestamp(rt::UnixSeconds(core_.Now()));
  *env->mutable_tunnel_state() = *snap;
  (void)(*session)->TrySendToAgent(std::move(env));  // a full queue drops it
}

// ---- Frames to the agent ---------------------------------------------------------------

awaitable<rt::Error> Tunnels::SendTunnelFrameToAgent(std::string_view agent_id,
                                                     std::unique_ptr<v2::TunnelFrame> frame) {
  if (!frame) co_return ErrTunnelFrameRequired;
  auto env = std::make_shared<v2::GatewayEnvelope>();
  env->set_request_id(std::string(kTunnelFrameRequestPrefix) + internal::NewUUID());
  env->set_timestamp(rt::UnixSeconds(core_.Now()));
  // The envelope takes over the released frame and frees it with itself, also when the send below
  // fails.
  env->set_allocated_tunnel_frame(frame.release());
  rt::ContextPtr ctx = rt::WithTimeout(nullptr, kTunnelFrameSendTimeout);
  // agent_id is a view and is read when the coroutine runs, not when it is created. The string
  // behind it has to live until then; the callers here await at once or pass a string their own
  // frame owns.
  rt::Result<AgentSessionPtr> session = core_.OnlineSession(agent_id);
  if (!session) co_return session.error();
  // The tunnel lane: outsiders' frames never take the outbound queue's room.
  co_return co_await (*session)->SendTunnelToAgentContext(std::move(ctx), std::move(env));
}

// ---- Relay health ----------------------------------------------------------------------

awaitable<void> Tunnels::probeRelay(std::string agent_id) {
  const std::string agent = internal::Trim(agent_id);
  if (agent.empty()) co_return;
  // Taken before the PING is queued, so the round trip includes the wait in the outbound lane.
  const auto start = std::chrono::steady_clock::now();
  v2::TunnelHealth health;
  // Failure is the starting point, and only an answer in time changes it; the other branches that
  // store a result just add their error text.
  health.set_status(std::string(kRelayStatusFailed));
  health.set_checked_at(rt::UnixSeconds(core_.Now()));
  rt::Result<AgentSessionPtr> session = core_.OnlineSession(agent);
  if (!session) {
    health.set_error(ErrAgentOffline.Message());
    setRelayHealth(agent, health);
    co_return;
  }
  const std::string pingID = std::string(kTunnelPingPrefix) + internal::NewUUID();
  // Room for one value lets the answer be left even when this coroutine is not waiting yet.
  auto answer = rt::MakeChan<int64_t>(1);
  {
    std::lock_guard<std::mutex> lock(t_->pingMu);
    // Entered before the PING goes out. The other way round, a fast PONG could arrive, find no
    // entry and be dropped, and the check would time out.
    t_->pendingPings[pingID] = internal::pendingTunnelPing{agent, answer};
  }
  auto ping = std::make_unique<v2::TunnelFrame>();
  ping->set_stream_id(pingID);
  ping->set_kind(v2::TUNNEL_FRAME_KIND_PING);
  if (rt::Error err = co_await SendTunnelFrameToAgent(agent, std::move(ping))) {
    health.set_error(err.Message());
    setRelayHealth(agent, health, *session);
  } else {
    // The session that took the PING ending first means no PONG can come:
    // the check ends without a result (the clean-up forgets relay health).
    rt::WaitOn on((*session)->Done());
    on.For(std::chrono::duration_cast<rt::Clock::duration>(relayProbeTimeout_));
    // Three ways on: an answer, the timeout, or the session's end, which stores nothing. The
    // received value is not used; the round trip comes from the steady clock, which changes of the
    // wall clock do not touch.
    auto r = co_await rt::RecvFirst(std::move(on), answer);
    if (r.ok()) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
      health.set_status(std::string(kRelayStatusOK));
      // Clamped to the field's 32 bits: 5,000,000,000 ms would be stored as 4,294,967,295 and not
      // wrap round.
      health.set_rtt_ms(ms < 0                     ? 0
                        : ms > int64_t{UINT32_MAX} ? UINT32_MAX
                                                   : static_cast<uint32_t>(ms));
      setRelayHealth(agent, health, *session);
    } else if (r.status == rt::RecvStatus::kTimeout) {
      health.set_error(std::string(kRelayProbeTimedOut));
      setRelayHealth(agent, health, *session);
    }
  }
  std::lock_guard<std::mutex> lock(t_->pingMu);
  // After a timeout or a failed send the entry is still there and would stay for good. If the PONG
  // or a purge has taken it already, this does nothing.
  t_->pendingPings.erase(pingID);
}

void Tunnels::resolveRelayPong(std::string_view agent_id, std::string_view ping_id) {
  const std::string id = internal::Trim(ping_id);
  const std::string_view agent = internal::TrimView(agent_id);
  rt::ChanPtr<int64_t> answer;
  {
    std::lock_guard<std::mutex> lock(t_->pingMu);
    auto it = t_->pendingPings.find(id);
    // Only the agent that was pinged can answer. A PONG from another agent leaves the entry
    // waiting, and a late or second PONG finds none.
    if (it == t_->pendingPings.end() || it->second.agentID != agent) return;
    // Taken out under the lock and answered after it, so one PONG at most reaches the channel.
    answer = std::move(it->second.ch);
    t_->pendingPings.erase(it);
  }
  (void)answer->TrySend(rt::UnixMillis(core_.Now()));
}

void Tunnels::setRelayHealth(std::string_view agent_id, const v2::TunnelHealth& health,
                             const AgentSessionPtr& checked) {
  const std::string agent = internal::Trim(agent_id);
  if (agent.empty()) return;
  bool stored = false;
  {
    std::lock_guard<std::mutex> lock(t_->mu);
    // The registry's read lock, inside mu.
    std::optional<AgentSessionPtr> current = core_.CurrentSession(agent);
    // With `checked` given, the result counts only while that very session is current, so a slow
    // check of an old session cannot overwrite the health of a new one. Without it, a registry
    // entry for the agent is enough. Check and store share one hold of mu with the clean-up that
    // erases relay health, so an outdated result cannot slip in after it.
    stored = current && (!checked || *current == checked);
    if (stored) t_->relays[agent] = health;
  }
  if (stored) broadcastTunnelState(agent);
}

// ---- Streams -----------------------------------------------------------------------------

namespace {

size_t TunnelStreamBudget(TunnelStreamKind kind) {
  return kind == TunnelStreamKind::kLongLived ? kMaxTunnelLongStreamsPerAgent
                                              : kMaxTunnelRequestStreamsPerAgent;
}

size_t TunnelStreamSourceShare(TunnelStreamKind kind) {
  // At least one place: a budget of 3 with a divisor of 4 would come to 0 and shut every named
  // source out.
  return std::max<size_t>(1, TunnelStreamBudget(kind) / kTunnelStreamSourceShare);
}

}  // namespace

// Counts a stream against the agent's budget for its kind and, if the source is known, against
// that source's share, so that one source cannot use up the whole budget. Both limits are checked
// before either count goes up, so a refusal leaves the numbers as they were. Needs mu held.
bool Tunnels::takeTunnelStreamPlaceLocked(const std::string& agent, const std::string& source,
                                          TunnelStreamKind kind) {
  internal::tunnelTables::streamCounts& c = t_->streamsByAgent[agent];
  const auto k = static_cast<size_t>(kind);
  if (c.total[k] >= TunnelStreamBudget(kind)) return false;
  if (!source.empty()) {
    size_t& mine = c.bySource[source][k];
    // The share is at least 1, so an entry just created with zeros passes, and a refusal leaves no
    // empty entry behind.
    if (mine >= TunnelStreamSourceShare(kind)) return false;
    ++mine;
  }
  ++c.total[k];
  return true;
}

// Undoes one successful take and needs the same agent, source and kind. The checks above zero keep
// the unsigned counts from wrapping.
void Tunnels::leaveTunnelStreamPlaceLocked(const std::string& agent, const std::string& source,
                                           TunnelStreamKind kind) {
  auto it = t_->streamsByAgent.find(agent);
  if (it == t_->streamsByAgent.end()) return;
  internal::tunnelTables::streamCounts& c = it->second;
  const auto k = static_cast<size_t>(kind);
  if (c.total[k] > 0) --c.total[k];
  if (!source.empty()) {
    if (auto s = c.bySource.find(source); s != c.bySource.end()) {
      if (s->second[k] > 0) --s->second[k];
      // Entries without streams are removed, or the maps would grow with each source and agent
      // ever seen.
      if (s->second[0] == 0 && s->second[1] == 0) c.bySource.erase(s);
    }
  }
  if (c.total[0] == 0 && c.total[1] == 0) t_->streamsByAgent.erase(it);
}

rt::Error Tunnels::moveTunnelStreamToLongLived(const StreamPtr& stream) {
  if (!stream) return {};
  std::lock_guard<std::mutex> lock(t_->mu);
  // A stream whose place was given back must not take a new one, as nothing would return it. One
  // that is long-lived already has nothing to move.
  if (!stream->agentCounted || stream->kind == TunnelStreamKind::kLongLived) return {};
  // The new place is taken before the old one is left, so a refusal keeps the stream in its
  // request place. The brief double count is not visible outside mu.
  if (!takeTunnelStreamPlaceLocked(stream->agentID, stream->source, TunnelStreamKind::kLongLived)) {
    return ErrTunnelStreamLimit;
  }
  leaveTunnelStreamPlaceLocked(stream->agentID, stream->source, TunnelStreamKind::kRequest);
  stream->kind = TunnelStreamKind::kLongLived;
  return {};
}

// Finds the tunnel, checks it, takes a place and registers the stream in one hold of mu, so the
// record cannot vanish between lookup and registration. When several reasons apply, the first in
// this order is reported: not found, offline, expired, limit.
rt::Result<TunnelStreamLeasePtr> Tunnels::AcquireTunnel(std::string_view slug,
                                                        std::string_view stream_id,
                                                        TunnelStreamKind kind,
                                                        std::string_view source) {
  const std::string s = internal::Trim(slug);
  const std::string sid = internal::Trim(stream_id);
  if (s.empty() || sid.empty()) return ErrTunnelNotFound;
  const WallTime now = core_.Now();
  std::lock_guard<std::mutex> lock(t_->mu);
  internal::tunnelTables& tr = *t_;
  auto slugIt = tr.slugToID.find(s);
  if (slugIt == tr.slugToID.end()) return ErrTunnelNotFound;
  auto recIt = tr.records.find(slugIt->second);
  if (recIt == tr.records.end()) return ErrTunnelNotFound;
  internal::tunnelRecord& rec = recIt->second;
  rt::Result<AgentSessionPtr> online =
      core_.OnlineSession(rec.agentID);  // the registry's read lock, inside mu
  if (!online) return ErrAgentOffline;
  AgentSessionPtr session = std::move(*online);
  // The sweep runs only at intervals, so an expired record can still be in the table.
  if (ExpiredAt(rec.expiresAt, now)) return ErrTunnelExpired;
  const std::string src(source);
  // The last check that can refuse, so no refusal below has to give the place back.
  if (!takeTunnelStreamPlaceLocked(rec.agentID, src, kind)) return ErrTunnelStreamLimit;

  auto st = std::make_shared<internal::tunnelStream>();
  st->streamID = sid;
  st->tunnelID = rec.id;
  st->agentID = rec.agentID;
  st->source = src;
  st->kind = kind;
  // Lets the clean-up after a lost session tell this stream from those opened on a newer one.
  st->session = session;
  st->recordSerial = rec.serial;
  StreamPtr& slot = tr.streams[sid];
  if (slot) slot->close();  // replaced: still counted until its own lease is released
  slot = st;
  ++rec.activeConnections;
  // The lease gets copies of the slug and target as they are now; a later desired state that
  // changes the target does not alter a running lease.
  return std::make_unique<TunnelStreamLease>(shared(), std::move(st), rec.slug, rec.targetURL,
                                             rec.agentID);
}

// Settles two separate counts: the record's active connections, which end with the stream, and the
// agent's place, which is held until the lease itself is released. Calling it twice for one stream
// is expected, first for a backlog and then for the lease, and the flags keep each count from
// dropping twice.
void Tunnels::releaseTunnelStream(const StreamPtr& stream, bool leaseReleased) {
  if (!stream) return;
  {
    std::lock_guard<std::mutex> lock(t_->mu);
    internal::tunnelTables& tr = *t_;
    // The id may belong to a newer stream by now, so the slot is cleared only if it still holds
    // this one.
    if (auto it = tr.streams.find(stream->streamID);
        it != tr.streams.end() && it->second == stream) {
      tr.streams.erase(it);
    }
    uncountTunnelStreamLocked(*stream);
    if (leaseReleased && stream->agentCounted) {
      stream->agentCounted = false;
      leaveTunnelStreamPlaceLocked(stream->agentID, stream->source, stream->kind);
    }
  }
  // The stream may have been closed before, by a dropped record, a lost session or a replacement,
  // so close() has to bear repeated calls.
  stream->close();
}

void Tunnels::uncountTunnelStreamLocked(internal::tunnelStream& stream) {
  if (!stream.counted) return;
  stream.counted = false;
  auto rec = t_->records.find(internal::tunnelRecordKey(stream.agentID, stream.tunnelID));
  // If record 7 was dropped and the same id came back as record 12, a stream of record 7 must not
  // lower the new record's count.
  if (rec != t_->records.end() && rec->second.serial == stream.recordSerial &&
      rec->second.activeConnections > 0) {
    --rec->second.activeConnections;
  }
}

void Tunnels::dispatchTunnelFrame(std::string_view agent_id, TunnelFrameRef frame) {
  const std::string_view agent = internal::TrimView(agent_id);
  if (agent.empty() || !frame) return;
  const v2::TunnelFrameKind kind = frame->kind();
  // A PONG carries the id of a ping and not of a stream, so it is handled before the stream
  // lookup.
  if (kind == v2::TUNNEL_FRAME_KIND_PONG) {
    resolveRelayPong(agent, frame->stream_id());
    return;
  }
  // Kinds nobody sends (unspecified, or numbers this schema does not know).
  if (kind == v2::TUNNEL_FRAME_KIND_UNSPECIFIED || !v2::TunnelFrameKind_IsValid(kind)) return;
  const std::string_view sid = internal::TrimView(frame->stream_id());
  if (sid.empty()) return;
  StreamPtr st;
  {
    std::lock_guard<std::mutex> lock(t_->mu);
    auto it = t_->streams.find(std::string(sid));
    if (it == t_->streams.end()) return;
    st = it->second;
  }
  // A stream id alone is not enough: the frame must come from the agent that serves the stream.
  // Frames for a closed stream are dropped.
  if (st->agentID != agent || st->done->Done()) return;
  // The frame counts against the stream's budget until its reader lets go.
  const uint64_t size = frame->body().size();
  const std::shared_ptr<std::atomic<uint64_t>>& heldBytes = st->heldBytes;
  // The bytes are reserved first and checked afterwards, so frames arriving at the same time see
  // each other's share.
  const uint64_t held = heldBytes->fetch_add(size, std::memory_order_relaxed);
  // A frame larger than the whole budget still passes when nothing else is held, or it could never
  // be delivered. Otherwise the sum decides: with a budget of 1000 and 900 held, 100 more bytes
  // fit and 101 do not.
  if (held == 0 || held + size <= kTunnelStreamBudgetBytes) {
    // Read out first, because the capture below moves `frame` and the order in which the arguments
    // are evaluated is not fixed.
    const v2::TunnelFrame* raw = frame.get();
    // A second owner around the same frame: when its last reference goes, the deleter lets go of
    // the original and gives the bytes back. It shares the counter, so this works after the stream
    // is gone, and a frame refused by a full channel returns its bytes the same way.
    TunnelFrameRef counted(
        raw, [heldBytes, size, keep = std::move(frame)](const v2::TunnelFrame*) mutable {
          keep.reset();
          heldBytes->fetch_sub(size, std::memory_order_relaxed);
        });
    if (st->ch->TrySend(std::move(counted)) != rt::SendStatus::kFull) return;
  } else {
    heldBytes->fetch_sub(size, std::memory_order_relaxed);
  }
  // The reader fell behind: the stream goes, not the agent's connection. It
  // counts against the agent's streams until its handler lets go.
  releaseTunnelStream(st, /*leaseReleased=*/false);
  // This function cannot suspend, so the cancel is sent by a task. The lambda captures nothing and
  // takes its strings by value, since the coroutine may outlive both the lambda object and this
  // call.
  core_.Spawn(
      [](Tunnels* t, std::string agent, std::string stream_id) -> awaitable<void> {
        (void)co_await t->SendTunnelFrameToAgent(agent,
                                                 CancelFrame(stream_id, kTunnelBacklogExceeded));
      }(this, st->agentID, st->streamID),
      "tunnel backlog cancel");
}

// ---- Clean-ups -----------------------------------------------------------------------------

awaitable<void> Tunnels::onAgentSessionClearedTunnels(std::string agent_id) {
  const std::string agent = internal::Trim(agent_id);
  if (agent.empty()) co_return;
  {
    std::lock_guard<std::mutex> lock(t_->mu);
    internal::tunnelTables& tr = *t_;
    // A clean-up that runs after the agent came back leaves the streams of
    // the new session (and its relay health) alone.
    AgentSessionPtr current = core_.CurrentSession(agent).value_or(nullptr);
    // Closes the streams of sessions that are no longer current; with no current session, all of
    // the agent's streams go. The records stay, so the tunnels keep their slugs for the agent's
    // return. No CANCEL is sent, as the session that carried these streams has ended.
    for (auto it = tr.streams.begin(); it != tr.streams.end();) {
      const StreamPtr& st = it->second;
      if (st->agentID != agent || (current && st->session.lock() == current)) {
        ++it;
        continue;
      }
      uncountTunnelStreamLocked(*st);
      st->close();
      it = tr.streams.erase(it);
    }
    if (!current) tr.relays.erase(agent);
  }
  broadcastTunnelState(agent);
}

// Forgets the agent's tunnels altogether: records, streams, relay health and waiting pings. The
// tables are cleared before it returns, while the cancels and the broadcast follow in a task.
void Tunnels::purgeAgentTunnels(std::string_view agent_id) {
  const std::string agent = internal::Trim(agent_id);
  if (agent.empty()) return;
  std::vector<StreamPtr> closed;
  {
    std::lock_guard<std::mutex> lock(t_->mu);
    std::vector<std::string> ids;
    for (const auto& [key, r] : t_->records) {
      if (r.agentID == agent) ids.push_back(key);
    }
    for (const std::string& id : ids) {
      std::vector<StreamPtr> s = dropTunnelRecordLocked(id);
      closed.insert(closed.end(), std::make_move_iterator(s.begin()),
                    std::make_move_iterator(s.end()));
    }
    t_->relays.erase(agent);
  }
  {
    // Waiting relay checks end at once; the agent's entry is gone, so their
    // results are not stored.
    std::lock_guard<std::mutex> lock(t_->pingMu);
    // pingMu is taken only after mu has been let go; the two are not nested anywhere here, so they
    // need no order between them.
    for (auto it = t_->pendingPings.begin(); it != t_->pendingPings.end();) {
      if (it->second.agentID != agent) {
        ++it;
        continue;
      }
      (void)it->second.ch->TrySend(0);
      it = t_->pendingPings.erase(it);
    }
  }
  // The ids and streams are passed as parameters and so live in the coroutine's frame; captures
  // would be lost with the lambda object.
  core_.Spawn(
      [](Tunnels* t, std::string agent, std::vector<StreamPtr> closed) -> awaitable<void> {
        co_await t->cancelTunnelStreams(std::move(closed));
        t->broadcastTunnelState(agent);
      }(this, agent, std::move(closed)),
      "purge agent tunnels");
}

// Drops the records that have expired at `now`, then cancels their streams and tells the agents
// concerned.
awaitable<void> Tunnels::sweepExpiredTunnels(WallTime now) {
  std::vector<StreamPtr> closed;
  std::unordered_set<std::string> owners;
  {
    std::lock_guard<std::mutex> lock(t_->mu);
    std::vector<std::string> ids;
    for (const auto& [key, r] : t_->records) {
      if (ExpiredAt(r.expiresAt, now)) {
        ids.push_back(key);
        // A set, so an agent with several expired tunnels gets one broadcast and not one for each.
        owners.insert(r.agentID);
      }
    }
    for (const std::string& id : ids) {
      std::vector<StreamPtr> s = dropTunnelRecordLocked(id);
      closed.insert(closed.end(), std::make_move_iterator(s.begin()),
                    std::make_move_iterator(s.end()));
    }
  }
  // Nothing expired: no broadcast, and no revision used up.
  if (owners.empty()) co_return;
  co_await cancelTunnelStreams(std::move(closed));
  for (const std::string& agent : owners) broadcastTunnelState(agent);
}

}  // namespace bellwick::session
