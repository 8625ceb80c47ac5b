// Discovery, the registry bucket, registration and heartbeats of the mesh agent.
#include <algorithm>
#include <thread>

#include "mesh/agent.h"
#include "mesh/internal/agent_parts.h"
#include "mesh/internal/json_text.h"
#include "mesh/internal/mesh_time.h"
#include "mesh/internal/nuid.h"
#include "observability/log.h"

namespace bellwick::mesh {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using internal::Quote;

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr auto kRegistryCheck = 5s;

std::string base64url(std::string_view in) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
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

std::optional<std::string> unbase64url(std::string_view in) {
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const char* p = std::strchr(kB64, c);
    if (!p || c == 0) return std::nullopt;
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

std::optional<DiscoverFilter> parseFilter(std::string_view raw) {
  try {
    json j = json::parse(raw);
    if (!j.is_object()) return std::nullopt;
    DiscoverFilter f;
    if (j.contains("capabilities") && !j["capabilities"].is_null()) {
      f.Capabilities = j["capabilities"].get<std::vector<std::string>>();
    }
    if (j.contains("skill_ids") && !j["skill_ids"].is_null()) f.SkillIDs = j["skill_ids"].get<std::vector<std::string>>();
    if (j.contains("availability") && !j["availability"].is_null()) f.Availability = j["availability"].get<std::string>();
    return f;
  } catch (...) {
    return std::nullopt;
  }
}

// The manifests a discovery reply carries.
std::vector<Manifest> manifestsFrom(const Envelope& env) {
  if (env.Payload.empty()) return {};
  try {
    json j = json::parse(env.Payload);
    if (j.is_object() && j.contains("agents") && j["agents"].is_array() && !j["agents"].empty()) {
      std::vector<Manifest> out;
      for (const json& a : j["agents"]) {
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

std::string registryKey(std::string_view id) { return "agent-" + base64url(id); }

std::optional<std::string> decodeRegistryKey(std::string_view key) {
  if (key.rfind("agent-", 0) != 0) return std::nullopt;
  return unbase64url(key.substr(6));
}

bool manifestMatches(const Manifest& m, const DiscoverFilter& f) {
  if (m.ID.empty() || m.Name.empty()) return false;
  if (!f.Availability.empty() && m.Availability != f.Availability) return false;
  for (const std::string& c : f.Capabilities) {
    if (!contains(m.Capabilities, c)) return false;
  }
  for (const std::string& s : f.SkillIDs) {
    if (std::none_of(m.Skills.begin(), m.Skills.end(), [&](const Skill& k) { return k.ID == s; })) return false;
  }
  return true;
}

// ---- registry client ----------------------------------------------------------

rt::Error registryClient::publish(const Manifest& m) {
  std::string id = m.ID;
  if (id.find_first_not_of(" \t\r\n") == std::string::npos) return rt::NewError("manifest has no agent id to key on");
  std::string body = internal::WriteJSON(ToJSON(m));
  std::lock_guard lk(mu);
  if (closed) return {};
  if (rt::Error err = kv->Put(registryKey(m.ID), body)) {
    return rt::Wrap("write registry entry for " + Quote(m.ID), err);
  }
  return {};
}

rt::Error registryClient::remove(const std::string& agentID) {
  if (agentID.find_first_not_of(" \t\r\n") == std::string::npos) return {};
  std::lock_guard lk(mu);
  closed = true;
  rt::Error err = kv->Delete(registryKey(agentID));
  if (err && !rt::Is(err, natsx::ErrNotFound)) return rt::Wrap("delete registry entry for " + Quote(agentID), err);
  return {};
}

bool registryClient::expired(const Manifest& m, int64_t createdNanos, Time now) const {
  if (ttl <= Duration::zero()) return false;
  std::optional<Time> ref = internal::ParseTime(m.LastHeartbeat);
  Time t = ref ? *ref : Time(std::chrono::nanoseconds(createdNanos));
  if (t == Time{}) return false;
  return now - t > ttl;
}

void registryClient::discard(const std::string& key) {
  rt::Error err = kv->Delete(key);
  if (err && !rt::Is(err, natsx::ErrNotFound)) {
    observability::Debug("mesh registry cleanup failed", {{"key", key}, {"error", err}});
  }
}

// ---- agent: manifest, registry ----------------------------------------------

Manifest Agent::buildManifest() const {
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
  m.Capabilities = config_.Capabilities.empty() ? std::vector<std::string>{"agent"} : config_.Capabilities;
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
  return m;
}

rt::Result<std::shared_ptr<registryClient>> Agent::connectRegistry(rt::ContextPtr ctx) {
  natsx::ConnPtr conn = connection();
  if (!conn) return ErrNotConnected;
  rt::Result<std::shared_ptr<natsx::JetStream>> js = conn->NewJetStream();
  if (!js) return rt::Wrap("create JetStream context", js.error());
  auto limit = std::chrono::duration_cast<natsx::Millis>(kRegistryCheck);
  if (auto d = ctx->Deadline()) {
    auto left = std::chrono::duration_cast<natsx::Millis>(*d - rt::Clock::now());
    if (left < limit) limit = std::max(left, natsx::Millis(1));
  }
  if (rt::Error err = (*js)->AccountInfo(limit)) return rt::Wrap("JetStream is not available", err);
  const std::string& bucket = config_.RegistryBucket;
  rt::Result<std::shared_ptr<natsx::KV>> kv = (*js)->OpenKV(bucket);
  if (!kv && rt::Is(kv.error(), natsx::ErrNotFound)) kv = (*js)->CreateKV(bucket, config_.RegistryTTL);
  if (!kv) return rt::Wrap("open registry bucket " + Quote(bucket), kv.error());
  return std::make_shared<registryClient>(*kv, bucket, config_.RegistryTTL);
}

rt::Error Agent::setupRegistry(rt::ContextPtr ctx) {
  std::string mode = config_.registryMode();
  if (mode == "broadcast") {
    observability::Info("mesh discovery registry disabled; using broadcast discovery");
    return {};
  }
  if (mode == "jetstream") {
    rt::Result<std::shared_ptr<registryClient>> c = connectRegistry(ctx);
    if (!c) return rt::Wrap("mesh registry mode " + Quote(mode) + " requires JetStream", c.error());
    {
      std::unique_lock lk(mu_);
      registry_ = *c;
    }
    observability::Info("mesh discovery registry ready",
                        {{"mode", "jetstream"}, {"bucket", (*c)->bucket}, {"ttl", (*c)->ttl}});
    return {};
  }
  std::thread([self = shared_from_this(), ctx] {
    rt::Result<std::shared_ptr<registryClient>> c = self->connectRegistry(ctx);
    if (!c) {
      observability::Info("mesh discovery registry unavailable; using broadcast discovery", {{"error", c.error()}});
      return;
    }
    {
      std::unique_lock lk(self->mu_);
      if (self->stopped_) return;
      self->registry_ = *c;
    }
    observability::Info("mesh discovery registry ready",
                        {{"mode", "auto"}, {"bucket", (*c)->bucket}, {"ttl", (*c)->ttl}});
    self->publishToRegistry();
  }).detach();
  return {};
}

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
    observability::Warn("mesh registry could not be acquired again after a reconnection", {{"error", c.error()}});
    return;
  }
  {
    std::unique_lock lk(mu_);
    if (stopped_) return;
    registry_ = *c;
  }
  if (!old) {
    observability::Info("mesh discovery registry ready", {{"mode", config_.registryMode()},
                                                           {"bucket", (*c)->bucket},
                                                           {"ttl", (*c)->ttl}});
  }
  publishToRegistry();
}

void Agent::publishManifestToRegistry(mesh::Manifest m) {
  std::shared_ptr<registryClient> reg;
  {
    std::shared_lock lk(mu_);
    reg = registry_;
  }
  if (!reg) return;
  m.LastHeartbeat = timestamp();
  if (rt::Error err = reg->publish(m)) observability::Warn("mesh registry publish failed", {{"error", err}});
}

void Agent::publishToRegistry() { publishManifestToRegistry(Manifest()); }

rt::Result<std::vector<mesh::Manifest>> Agent::registryManifests(rt::ContextPtr ctx, const DiscoverFilter& f) {
  std::shared_ptr<registryClient> reg;
  {
    std::shared_lock lk(mu_);
    reg = registry_;
  }
  if (!reg) return std::vector<mesh::Manifest>{};
  rt::Result<std::vector<std::string>> keys = reg->kv->Keys();
  if (!keys) {
    if (rt::Is(keys.error(), natsx::ErrNotFound)) return std::vector<mesh::Manifest>{};
    return rt::Wrap("list registry keys", keys.error());
  }
  Time now = Now();
  std::vector<mesh::Manifest> out;
  for (const std::string& key : *keys) {
    if (ctx->Done()) return ctx->Err();
    rt::Result<natsx::KVEntry> e = reg->kv->Get(key);
    if (!e) {
      if (!rt::Is(e.error(), natsx::ErrNotFound)) {
        observability::Warn("mesh registry read failed", {{"key", key}, {"error", e.error()}});
      }
      continue;
    }
    rt::Result<mesh::Manifest> m = ParseManifest(e->value);
    if (!m) {
      observability::Warn("mesh registry entry is not a manifest", {{"key", key}, {"error", m.error()}});
      continue;
    }
    if (m->ID.empty()) {
      reg->discard(key);
      continue;
    }
    std::optional<std::string> id = decodeRegistryKey(key);
    if (!id || *id != m->ID) {
      observability::Warn("mesh registry key does not match its manifest; ignoring",
                          {{"key", key}, {"manifestId", m->ID}});
      continue;
    }
    if (reg->expired(*m, e->createdNanos, now)) {
      reg->discard(key);
      continue;
    }
    if (manifestMatches(*m, f)) out.push_back(std::move(*m));
  }
  return out;
}

rt::Result<std::vector<mesh::Manifest>> Agent::broadcastDiscover(const DiscoverFilter& f) {
  natsx::ConnPtr conn = connection();
  if (!conn) return ErrNotConnected;
  Envelope env = envelope(MessageType::kDiscover, kRegistryAddressee, "");
  if (rt::Error err = attachPayload(identity_.get(), env, std::optional<ojson>(ToJSON(f)))) return err;
  rt::Result<std::string> wire = marshal(env);
  if (!wire) return wire.error();
  std::string inbox = conn->NewInbox();
  rt::Result<natsx::SubPtr> sub = conn->SubscribeSync(inbox);
  if (!sub) return rt::Wrap("subscribe for discovery replies", sub.error());
  struct unsub {
    natsx::SubPtr s;
    ~unsub() { s->Unsubscribe(); }
  } guard{*sub};
  if (rt::Error err = conn->Publish("mesh.registry.discover", *wire, inbox)) return rt::Wrap("publish discovery", err);
  Duration window = config_.DiscoveryWindow > Duration::zero() ? config_.DiscoveryWindow : Duration(2s);
  auto deadline = std::chrono::steady_clock::now() + window;
  std::map<std::string, mesh::Manifest> found;
  rt::Error waitErr;
  for (;;) {
    auto left = std::chrono::duration_cast<natsx::Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    rt::Result<natsx::Msg> m = (*sub)->Next(left);
    if (!m) {
      if (!rt::Is(m.error(), natsx::ErrTimeout)) waitErr = m.error();
      break;
    }
    if (m->noResponders) continue;
    if (guard_.checkBytes(m->data.size())) continue;
    rt::Result<Envelope> reply = decodeEnvelope(m->data);
    if (!reply || guard_.checkEnvelope(&*reply, true)) continue;
    for (mesh::Manifest& man : manifestsFrom(*reply)) {
      if (manifestMatches(man, f)) found[man.ID] = std::move(man);
    }
  }
  if (found.empty() && waitErr) return rt::Wrap("collect discovery replies", waitErr);
  return collectPeers(found);
}

std::vector<mesh::Manifest> Agent::collectPeers(const std::map<std::string, mesh::Manifest>& found) {
  std::vector<mesh::Manifest> out;
  const std::string fp = Fingerprint();
  for (const auto& [id, m] : found) {
    if (m.ID != agentID_) {
      out.push_back(m);
      continue;
    }
    bool collision = (!m.Fingerprint.empty() && !fp.empty() && m.Fingerprint != fp) ||
                     (!m.Endpoint.empty() && m.Endpoint != inboxSubject(agentID_));
    if (collision) noteCollision(m);
  }
  return out;
}

rt::Result<std::vector<mesh::Manifest>> Agent::Discover(rt::ContextPtr ctx, const std::vector<std::string>& capabilities,
                                                        const std::vector<std::string>& skillIDs,
                                                        const std::string& availability) {
  if (!connection()) return ErrNotConnected;
  DiscoverFilter f{capabilities, skillIDs, availability};
  std::string mode = config_.registryMode();
  bool haveRegistry;
  {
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
          observability::Warn("mesh broadcast discovery failed; using the registry alone", {{"error", b.error()}});
        } else {
          for (mesh::Manifest& m : *b) found.try_emplace(m.ID, std::move(m));
        }
      }
      return collectPeers(found);
    }
    if (mode == "jetstream") return rt::Wrap("read mesh registry", reg.error());
    observability::Warn("mesh registry read failed; falling back to broadcast discovery", {{"error", reg.error()}});
  }
  return broadcastDiscover(f);
}

void Agent::handleDiscoverRequest(const natsx::Msg& msg) {
  if (msg.reply.empty() || guard_.checkBytes(msg.data.size())) return;
  rt::Result<Envelope> env = decodeEnvelope(msg.data);
  if (!env || guard_.checkEnvelope(&*env, true)) return;
  DiscoverFilter f;
  if (!env->Payload.empty()) {
    std::optional<DiscoverFilter> parsed = parseFilter(env->Payload);
    if (!parsed) return;
    f = std::move(*parsed);
  }
  mesh::Manifest m = Manifest();
  if (env->From == agentID_) return;
  if (!manifestMatches(m, f)) return;
  natsx::ConnPtr conn = connection();
  if (!conn) return;
  Envelope reply = replyEnvelope(agentID_, identity_.get(), &*env);
  if (attachPayload(identity_.get(), reply, std::optional<ojson>(ToJSON(m)))) return;
  rt::Result<std::string> wire = marshal(reply);
  if (!wire) return;
  if (rt::Error err = conn->Publish(msg.reply, *wire)) {
    observability::Warn("failed to publish discovery reply", {{"error", err}});
  }
}

rt::Error Agent::Register() {
  natsx::ConnPtr conn = connection();
  if (!conn) return ErrNotConnected;
  Envelope env = envelope(MessageType::kRegister, kRegistryAddressee, "");
  if (rt::Error err = attachPayload(identity_.get(), env, std::optional<ojson>(ToJSON(Manifest())))) return err;
  rt::Result<std::string> wire = marshal(env);
  if (!wire) return wire.error();
  if (rt::Error err = conn->Publish("mesh.registry.register", *wire)) return rt::Wrap("publish registration", err);
  publishToRegistry();
  return {};
}

void Agent::startHeartbeat(rt::ContextPtr ctx) {
  Duration period = config_.HeartbeatInterval > Duration::zero() ? config_.HeartbeatInterval : Duration(30s);
  std::thread([weak = weak_from_this(), ctx, period] {
    for (;;) {
      if (ctx->WaitBlocking(std::chrono::duration_cast<rt::Clock::duration>(period))) return;
      auto self = weak.lock();
      if (!self) return;
      self->publishHeartbeat();
      self->refreshManifest();
    }
  }).detach();
}

void Agent::publishHeartbeat() {
  natsx::ConnPtr conn = connection();
  if (!conn) return;
  Envelope env = envelope(MessageType::kHeartbeat, "", "");
  if (attachPayload(identity_.get(), env, std::optional<ojson>(ToJSON(HeartbeatPayload{timestamp()})))) return;
  rt::Result<std::string> wire = marshal(env);
  if (!wire) return;
  if (rt::Error err = conn->Publish(heartbeatSubject(agentID_), *wire)) {
    observability::Warn("mesh heartbeat failed", {{"error", err}});
  }
  publishToRegistry();
}

void Agent::refreshManifest() {
  {
    std::shared_lock lk(mu_);
    if (stopped_) return;
  }
  mesh::Manifest m = buildManifest();
  publishManifestToRegistry(m);
  {
    std::unique_lock lk(mu_);
    manifest_ = std::move(m);
  }
  if (rt::Error err = Register()) observability::Warn("mesh re-registration failed", {{"error", err}});
}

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

void Agent::handleHeartbeatPeers(const natsx::Msg& msg) {
  if (guard_.checkBytes(msg.data.size())) return;
  rt::Result<Envelope> env = decodeEnvelope(msg.data);
  if (!env) return;
  if (env->From != agentID_) return;
  const std::string fp = Fingerprint();
  if (fp.empty() || env->Fingerprint.empty() || env->Fingerprint == fp) return;
  if (env->Signature.empty() || env->PublicKey.empty()) {
    observability::Warn("ignoring unsigned traffic on this agent's heartbeat subject", {{"from", env->From}});
    return;
  }
  if (rt::Error err = VerifyEnvelope(*env)) {
    observability::Warn("ignoring unsigned claim on this agent's heartbeat subject",
                        {{"from", env->From}, {"error", err}});
    return;
  }
  mesh::Manifest card;
  card.ID = env->From;
  card.Endpoint = inboxSubject(env->From);
  card.Fingerprint = env->Fingerprint;
  noteCollision(card);
}

void Agent::noteCollision(const mesh::Manifest& card) {
  {
    std::unique_lock lk(mu_);
    if (!collision_.empty()) return;
    collision_ = card.ID;
  }
  observability::Error("mesh agent id collision: another agent is using this edge's id",
                       {{"agentId", card.ID},
                        {"theirEndpoint", card.Endpoint},
                        {"theirFingerprint", card.Fingerprint},
                        {"ourEndpoint", inboxSubject(agentID_)},
                        {"ourFingerprint", Fingerprint()},
                        {"impact", "requests addressed to this id are ambiguous and discovery hides the peer"},
                        {"fix", "give each edge a unique -mesh-agent-id such as <org>/<site>/<edge>"}});
}

}  // namespace bellwick::mesh
