// Discovery, the registry bucket, registration and heartbeats of the mesh agent.
#include <algorithm>
#include <thread>
#include <unordered_map>

#include "mesh/agent.h"
#include "mesh/internal/agent_parts.h"
#include "mesh/internal/nuid.h"
#include "mesh/mesh_time.h"
#include "observability/log.h"
#include "rt/json_depth.h"
#include "rt/json_text.h"

namespace bellwick::mesh {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// A character's position is its 6-bit value. Encoding and decoding share this table, and its last
// two characters replace the "+" and "/" of standard base64, so an encoded id holds no separator.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Upper limit for the JetStream account query in connectRegistry; a nearer context deadline
// shortens it.
constexpr auto kRegistryCheck = 5s;
// A listing reads at most this many registry entries, for at most this long.
constexpr size_t kMaxRegistryEntries = 2048;
constexpr auto kRegistryReadBudget = 500ms;
// A registry value longer than this is no card and is not read; the cards a
// listing keeps hold at most kMaxListingBytes.
constexpr size_t kMaxCardBytes = 64 * 1024;
constexpr size_t kMaxListingBytes = 4 * 1024 * 1024;
// A claim on this agent's id is probed at most this often, and the probe's
// answers are awaited this long.
constexpr auto kCollisionProbeEvery = 5s;
constexpr auto kCollisionProbeWindow = 2s;
// Cards that contradict a pin are logged at most once this often.
constexpr auto kForgedCardLogEvery = 10s;

// Encodes without "=" padding: three bytes become four characters, a last single byte two and a
// last pair three. "a" (0x61) gives 24 and 16, which is "YQ".
std::string base64url(std::string_view in) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts stop bytes of 0x80 and above from being sign-extended and spilling ones
    // into the neighbouring bytes.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kB64[(v >> s) & 63];
  }
  if (in.size() - i == 1) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
  }
  return out;
}

// Accepts just the form base64url writes, so an id has one key. "YQ" decodes to "a" with four zero
// bits left over; "YR" would give the same byte but leaves 0001 and is refused.
std::optional<std::string> unbase64url(std::string_view in) {
  // A lone last character carries 6 bits, too few for a byte, so no encoding has such a length.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const char* p = std::strchr(kB64, c);
    // strchr also finds the terminating zero of the table, so a zero byte in the input needs its
    // own test.
    if (!p || c == 0) return std::nullopt;
    // Old bits may run off the top of acc; just the lowest `bits` of them are still wanted.
    acc = (acc << 6) | static_cast<uint32_t>(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Unused trailing bits must be zero for the canonical form.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A missing or null field puts no condition on the answer. A field of the wrong type throws and,
// like text that is not an object, gives nothing, so the caller drops the request instead of
// answering it with a wider filter.
std::optional<DiscoverFilter> parseFilter(std::string_view raw) {
  try {
    json j = rt::ParseJson<json>(raw);
    if (!j.is_object()) return std::nullopt;
    DiscoverFilter f;
    if (j.contains("capabilities") && !j["capabilities"].is_null()) {
      f.Capabilities = j["capabilities"].get<std::vector<std::string>>();
    }
    if (j.contains("skill_ids") && !j["skill_ids"].is_null())
      f.SkillIDs = j["skill_ids"].get<std::vector<std::string>>();
    if (j.contains("availability") && !j["availability"].is_null())
      f.Availability = j["availability"].get<std::string>();
    return f;
  } catch (...) {
    return std::nullopt;
  }
}

// The manifests a discovery reply carries.
std::vector<Manifest> manifestsFrom(const Envelope& env) {
  // Two payload forms are understood: an object with a non-empty "agents" array, or a single
  // manifest. Failing the first, including by an exception, leads on to the second.
  if (env.Payload.empty()) return {};
  try {
    json j = rt::ParseJson<json>(env.Payload);
    if (j.is_object() && j.contains("agents") && j["agents"].is_array() && !j["agents"].empty()) {
      std::vector<Manifest> out;
      for (const json& a : j["agents"]) {
        // An entry that does not parse is skipped, so one bad card does not lose the others in the
        // reply.
        if (rt::Result<Manifest> m = ParseManifest(a.dump())) out.push_back(std::move(*m));
      }
      return out;
    }
  } catch (...) {
  }
  rt::Result<Manifest> m = ParseManifest(env.Payload);
  if (m && !m->ID.empty()) return {std::move(*m)};
  return {};
}

}  // namespace

// Encoding keeps characters of the id such as "/" and "." out of the key, and decodeRegistryKey
// can reverse it: "a" is stored under "agent-YQ".
std::string registryKey(std::string_view id) { return "agent-" + base64url(id); }

std::optional<std::string> decodeRegistryKey(std::string_view key) {
  // The prefix must stand at position 0; its six characters are then cut off before decoding.
  if (key.rfind("agent-", 0) != 0) return std::nullopt;
  return unbase64url(key.substr(6));
}

// Conditions add up: the manifest needs the availability asked for and each listed capability and
// skill. An empty filter accepts any manifest that has an id and a name.
bool manifestMatches(const Manifest& m, const DiscoverFilter& f) {
  if (m.ID.empty() || m.Name.empty()) return false;
  if (!f.Availability.empty() && m.Availability != f.Availability) return false;
  for (const std::string& c : f.Capabilities) {
    if (!contains(m.Capabilities, c)) return false;
  }
  for (const std::string& s : f.SkillIDs) {
    if (std::none_of(m.Skills.begin(), m.Skills.end(), [&](const Skill& k) { return k.ID == s; }))
      return false;
  }
  return true;
}

// ---- registry client ----------------------------------------------------------

rt::Error registryClient::publish(const Manifest& m) {
  std::string id = m.ID;
  if (id.find_first_not_of(" \t\r\n") == std::string::npos)
    return rt::NewError("manifest has no agent id to key on");
  std::string body = rt::WriteJSON(ToJSON(m));
  // The lock is held across the write and shared with remove. A publish is therefore finished
  // before the delete, or finds `closed` set; otherwise a late heartbeat could bring back the card
  // of an agent that has left.
  std::lock_guard lk(mu);
  // Reported as success, since a publish that arrives after remove is expected during shutdown.
  if (closed) return {};
  if (rt::Error err = kv->Put(registryKey(m.ID), body)) {
    return rt::Wrap("write registry entry for " + rt::JSONString(m.ID), err);
  }
  return {};
}

rt::Error registryClient::remove(const std::string& agentID) {
  if (agentID.find_first_not_of(" \t\r\n") == std::string::npos) return {};
  std::lock_guard lk(mu);
  // Set before the delete and kept even when the delete fails, so this client writes no further
  // card.
  closed = true;
  rt::Error err = kv->Delete(registryKey(agentID));
  // A key that is already gone is the wanted result, not an error.
  if (err && !rt::Is(err, natsx::ErrNotFound))
    return rt::Wrap("delete registry entry for " + rt::JSONString(agentID), err);
  return {};
}

// Compares two stamps of the entries, not the local time. With a ttl of 90 s and the newest entry
// at 100 s, one from 5 s is 95 s behind and expired, while one from 10 s is exactly 90 s behind
// and kept. A missing stamp or ttl means not expired.
bool registryClient::expired(int64_t createdNanos, int64_t newestNanos) const {
  if (ttl <= Duration::zero() || createdNanos <= 0 || newestNanos <= 0) return false;
  return std::chrono::nanoseconds(newestNanos - createdNanos) > ttl;
}

// Best effort: a failure is logged at debug level and the listing that asked for the cleanup goes
// on.
void registryClient::discard(const std::string& key) {
  rt::Error err = kv->Delete(key);
  if (err && !rt::Is(err, natsx::ErrNotFound)) {
    observability::Debug("mesh registry cleanup failed", {{"key", key}, {"error", err}});
  }
}

// ---- agent: manifest, registry ----------------------------------------------

Manifest Agent::buildManifest() const {
  // The provider and the skill ids are copied under the lock and used after it is released, so the
  // directory snapshot does not run while mu_ is held.
  LocalAgentProvider provider;
  std::vector<std::string> skills;
  {
    std::shared_lock lk(mu_);
    provider = localAgents_;
    for (const auto& [id, h] : handlers_) skills.push_back(id);
  }
  mesh::Manifest m;
  m.ID = agentID_;
  m.Name = config_.Name;
  m.Description = config_.Description;
  // A card without configured capabilities still says "agent", so a filter on that capability
  // finds it.
  m.Capabilities =
      config_.Capabilities.empty() ? std::vector<std::string>{"agent"} : config_.Capabilities;
  // The handler's id serves as the skill's name too, and the description stays empty.
  for (const std::string& s : skills) m.Skills.push_back({s, s, ""});
  m.Endpoint = inboxSubject(agentID_);
  m.Availability = "online";
  m.LastHeartbeat = timestamp();
  m.Fingerprint = Fingerprint();
  if (provider) {
    auto [dir, total] = directorySnapshot(provider);
    m.LocalAgents = std::move(dir);
    m.LocalAgentTotal = static_cast<int64_t>(total);
  }
  // Signing comes last, after the fields are set. A caller that changes a field afterwards has to
  // sign again, as publishManifestToRegistry does.
  SignCard(identity_.get(), m);
  return m;
}

// Opens the configured bucket, creating it when the server has none, and returns a new client
// without storing it. Callers put it into registry_ themselves, under mu_ and after looking at
// stopped_ where a stop may have come in between.
rt::Result<std::shared_ptr<registryClient>> Agent::connectRegistry(rt::ContextPtr ctx) {
  natsx::ConnPtr conn = connection();
  if (!conn) return ErrNotConnected;
  rt::Result<std::shared_ptr<natsx::JetStream>> js = conn->NewJetStream();
  if (!js) return rt::Wrap("create JetStream context", js.error());
  // The wait is the smaller of 5 s and the time left to the context: 1.2 s left gives 1200 ms, and
  // a deadline already passed gives 1 ms, not zero or a negative wait.
  auto limit = std::chrono::duration_cast<natsx::Millis>(kRegistryCheck);
  if (auto d = ctx->Deadline()) {
    auto left = std::chrono::duration_cast<natsx::Millis>(*d - rt::Clock::now());
    if (left < limit) limit = std::max(left, natsx::Millis(1));
  }
  if (rt::Error err = (*js)->AccountInfo(limit)) return rt::Wrap("JetStream is not available", err);
  const std::string& bucket = config_.RegistryBucket;
  rt::Result<std::shared_ptr<natsx::KV>> kv = (*js)->OpenKV(bucket);
  // A bucket is created just for "not found"; another failure is returned, as it does not show
  // that the bucket is missing.
  if (!kv && rt::Is(kv.error(), natsx::ErrNotFound))
    kv = (*js)->CreateKV(bucket, config_.RegistryTTL);
  if (!kv) return rt::Wrap("open registry bucket " + rt::JSONString(bucket), kv.error());
  // The client's ttl comes from the settings, not from the opened bucket, and is what expired()
  // measures against.
  return std::make_shared<registryClient>(*kv, bucket, config_.RegistryTTL);
}

// The mode decides how a missing registry counts. "broadcast" uses none, "jetstream" connects here
// and fails the caller without it, and "auto" returns success at once and connects in the
// background, with discovery by broadcast until the client is stored.
rt::Error Agent::setupRegistry(rt::ContextPtr ctx) {
  std::string mode = config_.registryMode();
  if (mode == "broadcast") {
    observability::Info("mesh discovery registry disabled; using broadcast discovery");
    return {};
  }
  if (mode == "jetstream") {
    rt::Result<std::shared_ptr<registryClient>> c = connectRegistry(ctx);
    if (!c)
      return rt::Wrap("mesh registry mode " + rt::JSONString(mode) + " requires JetStream",
                      c.error());
    {
      std::unique_lock lk(mu_);
      registry_ = *c;
    }
    observability::Info("mesh discovery registry ready",
                        {{"mode", "jetstream"}, {"bucket", (*c)->bucket}, {"ttl", (*c)->ttl}});
    return {};
  }
  // The thread holds a weak pointer until it runs, so a waiting start does not keep the agent
  // alive.
  threads_.Start([weak = weak_from_this(), ctx] {
    auto self = weak.lock();
    if (!self) return;
    rt::Result<std::shared_ptr<registryClient>> c = self->connectRegistry(ctx);
    if (!c) {
      observability::Info("mesh discovery registry unavailable; using broadcast discovery",
                          {{"error", c.error()}});
      return;
    }
    {
      std::unique_lock lk(self->mu_);
      // The connection attempt ran without the lock, so a stop may have happened meanwhile.
      // Testing and storing under one lock keeps a stopped agent from gaining a registry.
      if (self->stopped_) return;
      self->registry_ = *c;
    }
    observability::Info("mesh discovery registry ready",
                        {{"mode", "auto"}, {"bucket", (*c)->bucket}, {"ttl", (*c)->ttl}});
    // Puts the card into the bucket now instead of at the next heartbeat.
    self->publishToRegistry();
  });
  return {};
}

// Replaces the registry client after a reconnection and writes this agent's card again, since a
// bucket made anew is empty. In "auto" mode it also gives an agent that started without JetStream
// its first client.
void Agent::reacquireRegistry() {
  if (config_.registryMode() == "broadcast") return;
  std::shared_ptr<registryClient> old;
  {
    std::shared_lock lk(mu_);
    if (stopped_) return;
    old = registry_;
  }
  // The bucket is opened, or made again when the server lost it; a server
  // without JetStream leaves the client as it was.
  rt::Result<std::shared_ptr<registryClient>> c = connectRegistry(rt::Background());
  if (!c) {
    observability::Warn("mesh registry could not be acquired again after a reconnection",
                        {{"error", c.error()}});
    return;
  }
  {
    std::unique_lock lk(mu_);
    // Asked a second time because the connection attempt above runs unlocked and can outlast a
    // stop.
    if (stopped_) return;
    registry_ = *c;
  }
  // The ready line is logged when there was no client before; replacing one is routine.
  if (!old) {
    observability::Info(
        "mesh discovery registry ready",
        {{"mode", config_.registryMode()}, {"bucket", (*c)->bucket}, {"ttl", (*c)->ttl}});
  }
  publishToRegistry();
}

// Looks for a bucket that vanished while the connection stayed up, which no reconnection would
// reveal. It does nothing without a client or a live connection.
void Agent::keepRegistry() {
  std::shared_ptr<registryClient> reg;
  {
    std::shared_lock lk(mu_);
    if (stopped_) return;
    reg = registry_;
  }
  if (!reg) return;
  natsx::ConnPtr conn = connection();
  if (!conn || !conn->Connected()) return;
  rt::Result<std::shared_ptr<natsx::JetStream>> js = conn->NewJetStream();
  if (!js) return;
  // A key-value bucket is stored in a JetStream stream named "KV_" and the bucket's name, so
  // asking for the stream shows whether the bucket exists.
  rt::Result<natsx::StreamInfo> held = (*js)->GetStream("KV_" + reg->bucket);
  // Just a definite "not found" counts as lost. A timeout or another error proves nothing and
  // leaves the client in place.
  if (held || !rt::Is(held.error(), natsx::ErrNotFound)) return;
  observability::Warn("mesh registry bucket is gone from the server; making it again",
                      {{"bucket", reg->bucket}});
  reacquireRegistry();
}

// Takes the manifest by value because it renews the heartbeat time and the signature on its own
// copy. Without a registry it does nothing, and a failed write is logged, not returned.
void Agent::publishManifestToRegistry(mesh::Manifest m) {
  std::shared_ptr<registryClient> reg;
  {
    std::shared_lock lk(mu_);
    reg = registry_;
  }
  if (!reg) return;
  // The time is changed before signing, so that the signature is made over the card as it is sent.
  m.LastHeartbeat = timestamp();
  SignCard(identity_.get(), m);
  if (rt::Error err = reg->publish(m))
    observability::Warn("mesh registry publish failed", {{"error", err}});
}

void Agent::publishToRegistry() { publishManifestToRegistry(Manifest()); }

rt::Result<std::vector<mesh::Manifest>> Agent::registryManifests(rt::ContextPtr ctx,
                                                                 const DiscoverFilter& f) {
  std::shared_ptr<registryClient> reg;
  {
    std::shared_lock lk(mu_);
    reg = registry_;
  }
  // No registry is an empty listing, not an error; Discover tests for the client itself before
  // coming here.
  if (!reg) return std::vector<mesh::Manifest>{};
  // One pass over the bucket, bounded: junk entries cannot stretch it.
  bool cut = false;
  auto budget = std::chrono::duration_cast<natsx::Millis>(kRegistryReadBudget);
  if (auto d = ctx->Deadline()) {
    auto left = std::chrono::duration_cast<natsx::Millis>(*d - rt::Clock::now());
    // The context can shorten the 500 ms but not lengthen it: 200 ms left gives 200, and a passed
    // deadline gives 1 ms.
    if (left < budget) budget = std::max(left, natsx::Millis(1));
  }
  size_t read = 0;
  // Logs from its destructor, so the several return paths below share one report. It holds
  // references and therefore sees the values as they are at the end of the scan.
  struct cutLog {
    const bool& cut;
    const size_t& read;
    ~cutLog() {
      if (cut) {
        observability::Warn("mesh registry listing cut short; the rest of the bucket is not listed",
                            {{"read", static_cast<int64_t>(read)},
                             {"maxEntries", static_cast<int64_t>(kMaxRegistryEntries)},
                             {"budget", Duration(kRegistryReadBudget)}});
      }
    }
  } logCut{cut, read};
  // Taken once before the scan, so the whole listing is judged against the same pins.
  const std::unordered_map<std::string, std::string> pins = pinnedFingerprints();
  // Entries that are no manifest of their key: one line per listing.
  int64_t junk = 0;
  std::string firstJunk;
  // The same destructor pattern for junk: the line carries the total and the first example, so a
  // bucket full of bad entries costs one log line.
  struct junkLog {
    const int64_t& n;
    const std::string& first;
    ~junkLog() {
      if (n > 0)
        observability::Warn("mesh registry entries ignored: not a manifest of their key",
                            {{"count", n}, {"first", first}});
    }
  } logJunk{junk, firstJunk};
  // Ages are read on the server's clock alone: an entry's time against the
  // newest entry's (this agent's own card is rewritten at every heartbeat),
  // so that no writer's or reader's clock decides what is stale.
  int64_t newest = 0;
  size_t keptBytes = 0;
  // The creation time is kept beside each card because staleness can be judged just when the
  // newest entry is known, after the scan.
  std::vector<std::pair<mesh::Manifest, int64_t>> kept;
  // Each entry is looked at as it comes: only the cards kept are held.
  rt::Result<size_t> entries = reg->kv->Entries(
      kMaxRegistryEntries, budget, kMaxCardBytes, cut,
      [&](const std::string& key, natsx::KVEntry&& e) {
        // Returning false ends the scan; the context's error is then returned below.
        if (ctx->Done()) return false;
        ++read;
        // Updated before the entry is judged, so entries that are filtered out or ignored still
        // help to date the others.
        newest = std::max(newest, e.createdNanos);
        if (e.oversized) {
          // The post-increment is zero for the first junk entry alone, which makes it the example
          // in the log.
          if (junk++ == 0)
            firstJunk = key + ": a value over the " + std::to_string(kMaxCardBytes) + " byte limit";
          return true;
        }
        // A value that is no JSON object is no card: not worth a parse.
        const size_t first = e.value.find_first_not_of(" \t\r\n");
        if (first == std::string::npos || e.value[first] != '{') {
          if (junk++ == 0) firstJunk = key + ": manifest is not a JSON object";
          return true;
        }
        rt::Result<mesh::Manifest> m = ParseManifest(e.value);
        if (!m) {
          if (junk++ == 0) firstJunk = key + ": " + m.error().Message();
          return true;
        }
        // A value that parses but names no agent belongs to nobody, so it is deleted, unlike the
        // junk above and below, which is left in place.
        if (m->ID.empty()) {
          reg->discard(key);
          return true;
        }
        std::optional<std::string> id = decodeRegistryKey(key);
        // The key must decode to the manifest's own id. Otherwise a card stored under one agent's
        // key could speak for another.
        if (!id || *id != m->ID) {
          if (junk++ == 0)
            firstJunk = key + ": the key does not match the manifest id " + rt::JSONString(m->ID);
          return true;
        }
        // The filter runs first, so signatures are checked, and refusals logged, just for cards
        // that were asked for.
        if (!manifestMatches(*m, f) || !admitCard(*m, pins)) return true;
        keptBytes += e.value.size();
        kept.emplace_back(std::move(*m), e.createdNanos);
        if (keptBytes > kMaxListingBytes) {
          // This stop is the callback's own decision, so it sets `cut` itself to have the
          // shortened listing reported.
          cut = true;
          return false;
        }
        return true;
      });
  // Checked before the result, so a scan broken off by the context is not passed on as a complete
  // listing.
  if (ctx->Done()) return ctx->Err();
  if (!entries) {
    // A registry with nothing to list gives an empty result, and Discover does not treat it as a
    // failed read.
    if (rt::Is(entries.error(), natsx::ErrNotFound)) return std::vector<mesh::Manifest>{};
    return rt::Wrap("list registry keys", entries.error());
  }
  std::vector<mesh::Manifest> out;
  for (auto& [m, created] : kept) {
    // A stale card is left to the bucket's own time to live: a reader
    // never deletes another agent's card.
    if (!reg->expired(created, newest)) out.push_back(std::move(m));
  }
  return out;
}

// Copies the trusted peers into a map by agent id, so that a listing of many cards looks each one
// up without asking the trust store again.
std::unordered_map<std::string, std::string> Agent::pinnedFingerprints() {
  std::unordered_map<std::string, std::string> pins;
  for (const PeerPin& p : guard_.trust().peers()) pins.emplace(p.AgentID, p.Fingerprint);
  return pins;
}

// Decides whether a card from the registry or a broadcast may be listed. An unpinned, unsigned
// card passes as a hint; a pinned id, or a card with signature fields, has to verify, and for a
// pinned id the proved key must also equal the pin.
bool Agent::admitCard(const mesh::Manifest& m,
                      const std::unordered_map<std::string, std::string>& pins) {
  // A card under this agent's own id is never listed; collectPeers takes
  // it as a hint to probe.
  if (m.ID == agentID_) return true;
  auto pin = pins.find(m.ID);
  // A card for a pinned id is believed only when the pinned key signed it;
  // one for an id without a pin is a hint, unless it carries a signature
  // that does not hold.
  std::string why;
  // One of the two fields is enough, so a card with a key but no signature is verified instead of
  // passing as unsigned.
  const bool signedCard = !m.Signature.empty() || !m.PublicKey.empty();
  if (pin != pins.end() || signedCard) {
    rt::Result<std::string> proved = VerifyCard(m);
    if (!proved) {
      why = proved.error().Message();
    } else if (pin != pins.end() && *proved != pin->second) {
      why = "card's key proves " + *proved + ", not the pinned " + pin->second;
    }
  }
  if (why.empty()) return true;
  bool log = false;
  int64_t skipped = 0;
  {
    std::lock_guard lk(forgedCardsMu_);
    // Counts this refusal as well. The first one is logged with 1; if five more follow within 10 s
    // they stay silent, and the next one after that is logged with 6.
    ++forgedCardsSkipped_;
    const auto now = std::chrono::steady_clock::now();
    // The default time point stands for "not logged yet", so the first refusal is reported
    // whatever the clock says.
    if (forgedCardsLogged_ == std::chrono::steady_clock::time_point{} ||
        now - forgedCardsLogged_ >= kForgedCardLogEvery) {
      log = true;
      skipped = forgedCardsSkipped_;
      forgedCardsSkipped_ = 0;
      forgedCardsLogged_ = now;
    }
  }
  // Logged after the lock is released, from the values copied under it.
  if (log) {
    observability::Warn("ignoring a mesh card whose signature does not prove its identity",
                        {{"agentId", m.ID},
                         {"cardFingerprint", m.Fingerprint},
                         {"pinnedFingerprint", pin != pins.end() ? pin->second : std::string()},
                         {"reason", why},
                         {"ignoredSinceLastLog", skipped}});
  }
  return false;
}

// Asks all listening agents for their cards and collects answers for the length of the window.
// There is no telling how many will answer, so it waits until the time is up.
rt::Result<std::vector<mesh::Manifest>> Agent::broadcastDiscover(const DiscoverFilter& f) {
  natsx::ConnPtr conn = connection();
  if (!conn) return ErrNotConnected;
  Envelope env = envelope(MessageType::kDiscover, kRegistryAddressee, "");
  if (rt::Error err = attachPayload(identity_.get(), env, std::optional<ojson>(ToJSON(f))))
    return err;
  rt::Result<std::string> wire = marshal(env);
  if (!wire) return wire.error();
  std::string inbox = conn->NewInbox();
  // Subscribed before the request goes out; a fast reply would otherwise arrive with nobody
  // listening.
  rt::Result<natsx::SubPtr> sub = conn->SubscribeSync(inbox);
  if (!sub) return rt::Wrap("subscribe for discovery replies", sub.error());
  // Ends the subscription on each way out, including the failed publish below.
  struct unsub {
    natsx::SubPtr s;
    ~unsub() { s->Unsubscribe(); }
  } guard{*sub};
  if (rt::Error err = conn->Publish("mesh.registry.discover", *wire, inbox))
    return rt::Wrap("publish discovery", err);
  Duration window =
      config_.DiscoveryWindow > Duration::zero() ? config_.DiscoveryWindow : Duration(2s);
  // One fixed deadline for the whole collection: each wait gets the time that remains, so a stream
  // of replies cannot stretch the window.
  auto deadline = std::chrono::steady_clock::now() + window;
  std::map<std::string, mesh::Manifest> found;
  rt::Error waitErr;
  for (;;) {
    auto left =
        std::chrono::duration_cast<natsx::Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    rt::Result<natsx::Msg> m = (*sub)->Next(left);
    if (!m) {
      // A timeout is the normal end of the window. Another error is remembered and matters just
      // when nothing was found.
      if (!rt::Is(m.error(), natsx::ErrTimeout)) waitErr = m.error();
      break;
    }
    if (m->noResponders) continue;
    // The size is tested before decoding, so an oversized reply costs no parse. Replies that fail
    // a test are skipped and the wait goes on.
    if (guard_.checkBytes(m->data.size())) continue;
    rt::Result<Envelope> reply = decodeEnvelope(m->data);
    if (!reply || guard_.checkEnvelope(&*reply, true)) continue;
    // Read again for each reply, so a pin added during the window already applies to the next one.
    const std::unordered_map<std::string, std::string> pins = pinnedFingerprints();
    for (mesh::Manifest& man : manifestsFrom(*reply)) {
      if (!admitCard(man, pins)) continue;
      // Keyed by id: when several replies carry the same agent, the last one accepted stays.
      if (manifestMatches(man, f)) found[man.ID] = std::move(man);
    }
  }
  if (found.empty() && waitErr) return rt::Wrap("collect discovery replies", waitErr);
  return collectPeers(found);
}

// Turns the merged cards into the peer list and leaves out this agent's own id. A card under that
// id with another fingerprint or endpoint starts a probe; empty fields count as no difference.
std::vector<mesh::Manifest> Agent::collectPeers(
    const std::map<std::string, mesh::Manifest>& found) {
  std::vector<mesh::Manifest> out;
  const std::string fp = Fingerprint();
  for (const auto& [id, m] : found) {
    if (m.ID != agentID_) {
      out.push_back(m);
      continue;
    }
    // A card is no proof: another key under this id is probed first.
    bool collision = (!m.Fingerprint.empty() && !fp.empty() && m.Fingerprint != fp) ||
                     (!m.Endpoint.empty() && m.Endpoint != inboxSubject(agentID_));
    if (collision) probeCollision();
  }
  return out;
}

// The mode decides the sources. "jetstream" with a registry uses it alone and returns its read
// error; "auto" merges registry and broadcast, and one of them is enough. In "broadcast" mode, or
// without a registry client, the broadcast answers alone.
rt::Result<std::vector<mesh::Manifest>> Agent::Discover(
    rt::ContextPtr ctx, const std::vector<std::string>& capabilities,
    const std::vector<std::string>& skillIDs, const std::string& availability) {
  if (!connection()) return ErrNotConnected;
  DiscoverFilter f{capabilities, skillIDs, availability};
  std::string mode = config_.registryMode();
  bool haveRegistry;
  {
    // Just the presence is noted under the lock; registryManifests fetches the pointer again for
    // itself.
    std::shared_lock lk(mu_);
    haveRegistry = registry_ != nullptr;
  }
  if (mode != "broadcast" && haveRegistry) {
    rt::Result<std::vector<mesh::Manifest>> reg = registryManifests(ctx, f);
    if (reg) {
      std::map<std::string, mesh::Manifest> found;
      for (mesh::Manifest& m : *reg) found[m.ID] = std::move(m);
      if (mode != "jetstream") {
        rt::Result<std::vector<mesh::Manifest>> b = broadcastDiscover(f);
        if (!b) {
          observability::Warn("mesh broadcast discovery failed; using the registry alone",
                              {{"error", b.error()}});
        } else {
          // try_emplace leaves an existing entry alone, so an agent found in both places keeps its
          // registry card.
          for (mesh::Manifest& m : *b) found.try_emplace(m.ID, std::move(m));
        }
      }
      return collectPeers(found);
    }
    // A registry error in this mode goes to the caller, while "auto" logs it and falls back to the
    // broadcast.
    if (mode == "jetstream") return rt::Wrap("read mesh registry", reg.error());
    observability::Warn("mesh registry read failed; falling back to broadcast discovery",
                        {{"error", reg.error()}});
  }
  return broadcastDiscover(f);
}

// Answers another agent's discovery broadcast with this agent's card. A malformed, refused or
// non-matching request gets no answer at all, so the asker simply sees fewer replies.
void Agent::handleDiscoverRequest(const natsx::Msg& msg) {
  if (!answerable(msg) || guard_.checkBytes(msg.data.size())) return;
  rt::Result<Envelope> env = decodeEnvelope(msg.data);
  if (!env || guard_.checkEnvelope(&*env, true)) return;
  DiscoverFilter f;
  // An empty payload leaves the default filter, which sets no conditions.
  if (!env->Payload.empty()) {
    std::optional<DiscoverFilter> parsed = parseFilter(env->Payload);
    if (!parsed) return;
    f = std::move(*parsed);
  }
  mesh::Manifest m = Manifest();
  // This agent's own broadcast can come back to it and needs no reply.
  if (env->From == agentID_) return;
  if (!manifestMatches(m, f)) return;
  natsx::ConnPtr conn = connection();
  if (!conn) return;
  Envelope reply = replyEnvelope(agentID_, nullptr, &*env);
  if (attachPayload(identity_.get(), reply, std::optional<ojson>(ToJSON(m)))) return;
  rt::Result<std::string> wire = marshal(reply);
  if (!wire) return;
  if (rt::Error err = conn->Publish(msg.reply, *wire)) {
    observability::Warn("failed to publish discovery reply", {{"error", err}});
  }
}

// Announces the card on the registration subject and then writes it to the registry. The returned
// error covers the announcement alone, as the registry write logs its own failures.
rt::Error Agent::Register() {
  natsx::ConnPtr conn = connection();
  if (!conn) return ErrNotConnected;
  Envelope env = envelope(MessageType::kRegister, kRegistryAddressee, "");
  if (rt::Error err = attachPayload(identity_.get(), env, std::optional<ojson>(ToJSON(Manifest()))))
    return err;
  rt::Result<std::string> wire = marshal(env);
  if (!wire) return wire.error();
  if (rt::Error err = conn->Publish("mesh.registry.register", *wire))
    return rt::Wrap("publish registration", err);
  publishToRegistry();
  return {};
}

void Agent::startHeartbeat(rt::ContextPtr ctx) {
  Duration period =
      config_.HeartbeatInterval > Duration::zero() ? config_.HeartbeatInterval : Duration(30s);
  threads_.Start([weak = weak_from_this(), ctx, period] {
    for (;;) {
      // The wait comes first, so the first beat is sent one period after the start; a true result
      // means the context has ended.
      if (ctx->WaitBlocking(std::chrono::duration_cast<rt::Clock::duration>(period))) return;
      // The agent is locked after the wait and released at the end of each round, so a sleeping
      // thread does not keep it alive. Once it is gone the thread ends.
      auto self = weak.lock();
      if (!self) return;
      self->publishHeartbeat();
      self->refreshManifest();
    }
  });
}

// Sends the signal to listeners and then rewrites the registry card. That rewrite is what keeps
// the card's age below the ttl in expired().
void Agent::publishHeartbeat() {
  natsx::ConnPtr conn = connection();
  if (!conn) return;
  Envelope env = envelope(MessageType::kHeartbeat, "", "");
  if (attachPayload(identity_.get(), env,
                    std::optional<ojson>(ToJSON(HeartbeatPayload{timestamp()}))))
    return;
  rt::Result<std::string> wire = marshal(env);
  if (!wire) return;
  if (rt::Error err = conn->Publish(heartbeatSubject(agentID_), *wire)) {
    // A failed publish is logged and the registry is still written, since the two reach peers by
    // different ways.
    observability::Warn("mesh heartbeat failed", {{"error", err}});
  }
  publishToRegistry();
}

// Rebuilds the card so that changed handlers or local agents show up, then hands it to the
// registry and the registration subject.
void Agent::refreshManifest() {
  {
    std::shared_lock lk(mu_);
    if (stopped_) return;
  }
  // Built before taking the exclusive lock, because buildManifest locks mu_ itself and would block
  // against it.
  mesh::Manifest m = buildManifest();
  publishManifestToRegistry(m);
  {
    std::unique_lock lk(mu_);
    // Stored before Register is called, so that the announcement follows the refreshed card.
    manifest_ = std::move(m);
  }
  if (rt::Error err = Register())
    observability::Warn("mesh re-registration failed", {{"error", err}});
}

// Says goodbye on the connection it is handed, not on connection(). It is best effort: errors are
// dropped, and the flush waits up to 2 s so that the message can leave before the connection is
// closed.
void Agent::deregisterWith(const natsx::ConnPtr& conn) {
  Envelope env;
  env.Version = std::string(kProtocolVersion);
  env.ID = internal::NextNUID();
  env.Type = std::string(MessageType::kRegister);
  env.TS = timestamp();
  env.From = agentID_;
  env.Trace = mesh::Trace{internal::NextNUID(), internal::NextNUID()};
  if (identity_) (void)Sign(identity_.get(), env);
  rt::Result<std::string> wire = marshal(env);
  if (!wire) return;
  (void)conn->Publish("mesh.registry.deregister", *wire);
  (void)conn->Flush(2s);
}

// Watches for another key using this agent's id. Its own heartbeats carry the same fingerprint and
// return early; a different one must be signed and verify before it leads to a probe.
void Agent::handleHeartbeatPeers(const natsx::Msg& msg) {
  if (guard_.checkBytes(msg.data.size())) return;
  rt::Result<Envelope> env = decodeEnvelope(msg.data);
  if (!env) return;
  if (env->From != agentID_) return;
  const std::string fp = Fingerprint();
  if (fp.empty() || env->Fingerprint.empty() || env->Fingerprint == fp) return;
  // Without both signature and key the fingerprint is a mere claim, so it is logged and starts no
  // probe.
  if (env->Signature.empty() || env->PublicKey.empty()) {
    observability::Warn("ignoring unsigned traffic on this agent's heartbeat subject",
                        {{"from", env->From}});
    return;
  }
  if (rt::Error err = VerifyEnvelope(*env)) {
    observability::Warn("ignoring unsigned claim on this agent's heartbeat subject",
                        {{"from", env->From}, {"error", err}});
    return;
  }
  // Anyone may publish a signed heartbeat under this id; only an agent that
  // serves this id's inbox with its key makes requests to it ambiguous.
  probeCollision();
}

// Starts at most one probe at a time and none within 5 s of the last: a claim 3 s after a probe is
// ignored, one after 6 s starts another. Once a collision is recorded, or the agent has stopped,
// it does nothing.
void Agent::probeCollision() {
  {
    std::unique_lock lk(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (!collision_.empty() || probing_ || stopped_) return;
    if (lastProbe_ != std::chrono::steady_clock::time_point{} &&
        now - lastProbe_ < kCollisionProbeEvery)
      return;
    // Set under the same lock as the tests above, so two claims arriving together cannot both
    // start a probe.
    probing_ = true;
    lastProbe_ = now;
  }
  const bool started = threads_.Start([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // An exception must not skip the reset of probing_ below, which would block later probes.
    try {
      self->runCollisionProbe();
    } catch (const std::exception& e) {
      observability::Warn("mesh id collision probe failed", {{"error", e.what()}});
    }
    std::unique_lock lk(self->mu_);
    self->probing_ = false;
  });
  // When the thread does not start, nobody else would clear the flag. lastProbe_ stays, so the
  // next attempt still waits its 5 s.
  if (!started) {
    std::unique_lock lk(mu_);
    probing_ = false;
  }
}

// Sends a ping to this agent's own inbox and looks for an answer signed by a different key. Such
// an answer shows that another holder of the id receives its requests, which a copied card alone
// would not show.
void Agent::runCollisionProbe() {
  natsx::ConnPtr conn = connection();
  if (!conn) return;
  const std::string inbox = inboxSubject(agentID_);
  const std::string replies = conn->NewInbox();
  // Subscribed before the ping is published, so that a quick answer is not missed.
  rt::Result<natsx::SubPtr> sub = conn->SubscribeSync(replies);
  if (!sub) return;
  struct unsub {
    natsx::SubPtr s;
    ~unsub() { s->Unsubscribe(); }
  } guard{*sub};
  // Unsigned, so that no receiver pins this agent's key to its own id; an
  // impostor answers even a refusal with its signature.
  Envelope probe =
      newEnvelope(agentID_, nullptr, MessageType::kRequest, agentID_, internal::NextNUID());
  if (attachPayload(nullptr, probe,
                    std::optional<ojson>(ToJSON(RequestPayload{"ping", nullptr, replies, ""}))))
    return;
  rt::Result<std::string> wire = marshal(probe);
  if (!wire) return;
  if (conn->Publish(inbox, *wire, replies)) return;
  const std::string ours = Fingerprint();
  const auto deadline = std::chrono::steady_clock::now() + kCollisionProbeWindow;
  for (;;) {
    auto left =
        std::chrono::duration_cast<natsx::Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    rt::Result<natsx::Msg> m = (*sub)->Next(left);
    // The window ran out or the subscription failed; either way no collision was shown.
    if (!m) return;
    if (m->noResponders || guard_.checkBytes(m->data.size())) continue;
    rt::Result<Envelope> reply = decodeEnvelope(m->data);
    // An answer counts when it claims this id, refers to this very probe and its signature
    // verifies; a true result from VerifyEnvelope is an error.
    if (!reply || reply->From != agentID_ || reply->InReplyTo != probe.ID || VerifyEnvelope(*reply))
      continue;
    rt::Result<std::string> theirs = EnvelopeFingerprint(*reply);
    // This agent may answer its own ping. That reply carries our key and is passed over, and the
    // wait goes on for a foreign one.
    if (!theirs || *theirs == ours) continue;
    // Just a carrier for noteCollision, built from what the reply proved. The endpoint is this
    // agent's inbox, since the other side answered there.
    mesh::Manifest card;
    card.ID = agentID_;
    card.Endpoint = inbox;
    card.Fingerprint = *theirs;
    noteCollision(card);
    return;
  }
}

// Records the collision and reports it once. The filled collision_ also stops probeCollision from
// probing again.
void Agent::noteCollision(const mesh::Manifest& card) {
  {
    std::unique_lock lk(mu_);
    // Tested and set under one lock, so the error is logged by the first caller alone; the logging
    // itself happens after the lock is released.
    if (!collision_.empty()) return;
    collision_ = card.ID;
  }
  observability::Error(
      "mesh agent id collision: another agent is using this edge's id",
      {{"agentId", card.ID},
       {"theirEndpoint", card.Endpoint},
       {"theirFingerprint", card.Fingerprint},
       {"ourEndpoint", inboxSubject(agentID_)},
       {"ourFingerprint", Fingerprint()},
       {"impact", "requests addressed to this id are ambiguous and discovery hides the peer"},
       {"fix", "give each edge a unique -mesh-agent-id such as <org>/<site>/<edge>"}});
}

}  // namespace bellwick::mesh
