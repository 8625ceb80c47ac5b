/*
 * Runs one agent of the mesh on a NATS connection. Start connects, subscribes, starts the inbox
 * workers, sets up registry and mailbox and then announces the agent; Stop takes all of that down
 * again. Incoming requests pass from a bounded queue to a worker, through the guard to a skill's
 * handler, and back as a signed reply. Dispatch goes the other way: it publishes a request and
 * waits on a private subject for the one reply that fits. lifecycle_ keeps Start and Stop apart,
 * while mu_ covers the fields that threads share and is released before waits and handler calls.
 */
#include "mesh/agent.h"

#include <algorithm>

#include "mesh/internal/agent_parts.h"
#include "mesh/internal/nuid.h"
#include "mesh/mesh_time.h"
#include "observability/log.h"
#include "rt/json_depth.h"
#include "rt/json_text.h"
#include "rt/utf8.h"

namespace bellwick::mesh {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

constexpr auto kFlushTimeout = 10s;
// Running out of this time is ignored in SubscribeVerified, while running out of kFlushTimeout
// makes Start fail.
constexpr auto kSubscribeFlushTimeout = 2s;
constexpr auto kDrainTimeout = 5s;
// How often a mailbox that could not be acquired again is retried.
constexpr auto kReacquireRetry = 1s;

// A subject to subscribe to: wildcards allowed, no blanks or empty parts.
bool validSubscribeSubject(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  }
  // Walks from dot to dot and refuses a part that ends where it starts. In "a..b" the second part
  // starts at 2 and its dot is at 2; in "a." the last part starts at 2, which is the end.
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if ((dot == std::string_view::npos ? s.size() : dot) == start) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Keeps event subscriptions below "mesh.event.": "build.done" becomes "mesh.event.build.done", a
// subject already below it stays as it is, and an empty one takes in all events.
std::string normalizeEventSubject(const std::string& subject) {
  if (subject.empty()) return "mesh.event.>";
  if (subject.rfind("mesh.event.", 0) == 0) return subject;
  return "mesh.event." + subject;
}

}  // namespace

// The id is put in unchecked here and in the two functions below, so a caller with an id from
// outside has to check it first, as Dispatch does with checkSubjectID.
std::string inboxSubject(std::string_view id) { return "mesh.agent." + std::string(id) + ".inbox"; }
std::string heartbeatSubject(std::string_view id) { return "mesh.heartbeat." + std::string(id); }
std::string mailboxSubject(std::string_view id) {
  return "mesh.agent." + std::string(id) + ".mailbox";
}

// The text written from this object is the payload behind a card's signature (see cardEnvelope).
// ordered_json keeps the keys in the order they are set, so a changed order, or a changed rule for
// leaving out empty fields, gives other bytes, and cards signed before would no longer verify.
ojson ToJSON(const Manifest& m) {
  ojson j;
  j["id"] = m.ID;
  j["name"] = m.Name;
  if (!m.Description.empty()) j["description"] = m.Description;
  j["capabilities"] = m.Capabilities;
  ojson skills = ojson::array();
  for (const Skill& s : m.Skills) {
    ojson e;
    e["id"] = s.ID;
    if (!s.Name.empty()) e["name"] = s.Name;
    if (!s.Description.empty()) e["description"] = s.Description;
    skills.push_back(std::move(e));
  }
  j["skills"] = std::move(skills);
  j["endpoint"] = m.Endpoint;
  j["availability"] = m.Availability;
  j["last_heartbeat"] = m.LastHeartbeat;
  if (!m.Fingerprint.empty()) j["fingerprint"] = m.Fingerprint;
  if (!m.LocalAgents.empty()) {
    ojson list = ojson::array();
    for (const LocalAgent& a : m.LocalAgents) list.push_back(ToJSON(a));
    j["local_agents"] = std::move(list);
  }
  if (m.LocalAgentTotal != 0) j["local_agent_total"] = m.LocalAgentTotal;
  if (!m.PublicKey.empty()) j["pub"] = m.PublicKey;
  if (!m.Signature.empty()) j["sig"] = m.Signature;
  return j;
}

namespace {
// Dresses a manifest as a register envelope so that cards can use the signing and checking of
// envelopes. Key and signature are taken out of the payload, since a signature cannot cover
// itself, and travel in the envelope's own fields. The time comes from the manifest and not from
// the clock, because signer and verifier must build the same envelope.
Envelope cardEnvelope(const Manifest& m) {
  Manifest body = m;
  body.PublicKey.clear();
  body.Signature.clear();
  Envelope e;
  e.Version = std::string(kProtocolVersion);
  e.Type = std::string(MessageType::kRegister);
  e.From = m.ID;
  e.TS = m.LastHeartbeat;
  e.Fingerprint = m.Fingerprint;
  e.Payload = rt::WriteJSON(ToJSON(body));
  e.PublicKey = m.PublicKey;
  e.Signature = m.Signature;
  return e;
}
}  // namespace

std::string CardSigningBytes(const Manifest& m) { return SigningPayload(cardEnvelope(m)); }

// Fingerprint and key are filled in before the bytes are taken, because cardEnvelope carries both.
// A later change to the manifest needs a new signature. Without an identity the card stays as it
// was, unsigned.
void SignCard(const Identity* identity, Manifest& m) {
  if (!identity) return;
  m.Fingerprint = identity->Fingerprint;
  m.PublicKey = identity->PublicKeyPEM;
  m.Signature.clear();
  m.Signature = identity->SignBytes(CardSigningBytes(m));
}

// Checks two things: that the signature fits the key in the card, and that this key gives the
// fingerprint the card names. Without the second, a card signed with one key could carry the
// fingerprint of another. Returns the fingerprint proved by the key.
rt::Result<std::string> VerifyCard(const Manifest& m) {
  if (m.Signature.empty() || m.PublicKey.empty()) return rt::NewError("card is not signed");
  Envelope e = cardEnvelope(m);
  if (rt::Error err = VerifyEnvelope(e)) return err;
  rt::Result<std::string> fp = EnvelopeFingerprint(e);
  if (!fp) return fp.error();
  if (*fp != m.Fingerprint)
    return rt::NewError("card's key proves " + *fp + ", not " + m.Fingerprint);
  return fp;
}

// A missing field keeps its default, while a field of the wrong type makes the JSON library throw,
// which the catch below turns into an error for the whole manifest. No half-read manifest is
// returned.
rt::Result<Manifest> ParseManifest(std::string_view raw) {
  try {
    json j = rt::ParseJson<json>(raw);
    if (j.is_discarded()) return rt::NewError("manifest is not JSON within the depth limit");
    if (!j.is_object()) return rt::NewError("manifest is not a JSON object");
    Manifest m;
    // Treats null like a missing key; get would throw on it.
    auto str = [&](const char* k, std::string& out) {
      if (j.contains(k) && !j[k].is_null()) out = j[k].get<std::string>();
    };
    str("id", m.ID);
    str("name", m.Name);
    str("description", m.Description);
    str("endpoint", m.Endpoint);
    str("availability", m.Availability);
    str("last_heartbeat", m.LastHeartbeat);
    str("fingerprint", m.Fingerprint);
    str("pub", m.PublicKey);
    str("sig", m.Signature);
    if (j.contains("capabilities") && !j["capabilities"].is_null()) {
      m.Capabilities = j["capabilities"].get<std::vector<std::string>>();
    }
    // Anything but an array counts as no skills. Inside the array an entry without an id is still
    // added, with the id empty.
    if (j.contains("skills") && j["skills"].is_array()) {
      for (const json& s : j["skills"]) {
        Skill sk;
        if (s.contains("id")) sk.ID = s["id"].get<std::string>();
        if (s.contains("name")) sk.Name = s["name"].get<std::string>();
        if (s.contains("description")) sk.Description = s["description"].get<std::string>();
        m.Skills.push_back(std::move(sk));
      }
    }
    if (j.contains("local_agents") && j["local_agents"].is_array()) {
      for (const json& a : j["local_agents"]) {
        LocalAgent la;
        // value() falls back only when the key is missing. A null or a wrong type throws, as does
        // an entry that is not an object, and the manifest is refused.
        la.ID = a.value("id", "");
        la.Name = a.value("name", "");
        la.Online = a.value("online", false);
        la.Version = a.value("version", "");
        la.ConnectedSince = a.value("connected_since", int64_t{0});
        if (a.contains("capabilities"))
          la.Capabilities = a["capabilities"].get<std::vector<std::string>>();
        m.LocalAgents.push_back(std::move(la));
      }
    }
    if (j.contains("local_agent_total")) m.LocalAgentTotal = j["local_agent_total"].get<int64_t>();
    return m;
  } catch (const std::exception& e) {
    return rt::NewError(e.what());
  }
}

// A reply is published to this subject, so it has to be a concrete one: no wildcards, blanks or
// empty parts. A leading '$' is refused because NATS keeps such subjects, "$JS" and "$SYS" among
// them, for the server's own use.
bool validReplySubject(std::string_view s) {
  if (s.empty() || s.front() == '$') return false;
  for (char c : s) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '*' || c == '>') return false;
  }
  return s.front() != '.' && s.back() != '.' && s.find("..") == std::string_view::npos;
}

// Tells whether a message can be answered. No reply subject means that the sender expects nothing,
// so that case passes without a log line; a subject that fails the check is logged only when Tick
// says so, with the running count.
bool Agent::answerable(const natsx::Msg& msg) {
  if (msg.reply.empty()) return false;
  if (validReplySubject(msg.reply)) return true;
  if (refusedReplies_.Tick()) {
    observability::Warn(
        "dropping a mesh reply to a subject that may not be answered",
        {{"subject", msg.subject}, {"reply", msg.reply}, {"dropped", refusedReplies_.Count()}});
  }
  return false;
}

// Recognises the answer a JetStream stream gives when it captures a request's subject:
// {"stream":"S","seq":7} is one. An object that also has a non-empty "type" or "id" is not, so an
// envelope is not mistaken for an ack. Text that does not parse gives false.
bool isPublishAck(std::string_view data) {
  try {
    json j = rt::ParseJson<json>(data);
    if (!j.is_object()) return false;
    if (!j.contains("stream") || !j["stream"].is_string() || j["stream"].get<std::string>().empty())
      return false;
    if (!j.contains("seq") || j["seq"].is_null() ||
        (j["seq"].is_string() && j["seq"].get<std::string>().empty())) {
      return false;
    }
    auto nonEmpty = [&](const char* k) {
      return j.contains(k) && j[k].is_string() && !j[k].get<std::string>().empty();
    };
    return !nonEmpty("type") && !nonEmpty("id");
  } catch (...) {
    return false;
  }
}

// The identity's id wins over the configured one. Members are initialised in the order the class
// declares them, so identity_ and config_ must stand before agentID_, and those before guard_,
// which is built from the id and the normalised configuration.
Agent::Agent(IdentityPtr identity, Config config)
    : identity_(std::move(identity)),
      config_([&] {
        config.normalize();
        return config;
      }()),
      agentID_(identity_ ? identity_->AgentID : config_.AgentID),
      guard_(agentID_, config_),
      mailboxFloor_(std::make_shared<mailboxFloor>()),
      upkeep_(std::make_shared<upkeepSignals>()) {}

Agent::~Agent() {
  // Only an agent that was never started or has stopped gets here (its
  // workers hold it); the threads still waiting are woken and joined.
  if (heartbeatCtx_) heartbeatCtx_->Cancel();
  if (handlerCtx_) handlerCtx_->Cancel();
  // The upkeep thread waits on these signals and not on a context, so cancelling the two above
  // would not wake it.
  upkeep_->stop();
}

AgentPtr NewAgent(IdentityPtr identity, Config config) {
  return std::make_shared<Agent>(std::move(identity), std::move(config));
}

// A second registration under the same id replaces the first. The handler is looked up for each
// request, so the change holds from the next one on, while calls under way finish with the old
// handler.
void Agent::RegisterSkill(const std::string& id, Handler handler) {
  std::unique_lock lk(mu_);
  handlers_[id] = std::move(handler);
}

std::vector<std::string> Agent::Skills() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (const auto& [id, h] : handlers_) out.push_back(id);
  return out;
}

// Before Start there is nothing to refresh, since Start builds the manifest itself. On a running
// agent the refresh comes after mu_ is released.
void Agent::SetLocalAgentsProvider(LocalAgentProvider provider) {
  bool connected;
  {
    std::unique_lock lk(mu_);
    localAgents_ = std::move(provider);
    connected = conn_ != nullptr && started_;
  }
  if (connected) refreshManifest();
}

// Returns a shared copy, so the caller's connection object outlives a Stop that empties conn_ in
// the meantime. It is null before Start and after Stop.
natsx::ConnPtr Agent::connection() const {
  std::shared_lock lk(mu_);
  return conn_;
}

bool Agent::Connected() const {
  natsx::ConnPtr c = connection();
  return c && c->Connected();
}

Manifest Agent::Manifest() const {
  std::shared_lock lk(mu_);
  return manifest_;
}

std::string Agent::Collision() const {
  std::shared_lock lk(mu_);
  return collision_;
}

Envelope Agent::envelope(std::string_view type, std::string_view to,
                         std::string_view taskID) const {
  // Unsigned here: every caller attaches a payload, which signs it once.
  return newEnvelope(agentID_, nullptr, type, to, taskID);
}

// Undoes a Start that failed part way and copes with whatever is not there yet. The fields are
// moved out under mu_ and the threads joined without it, because a worker takes mu_ in
// handleInbound and could otherwise never finish. The queue must be closed before the join, since
// that is what ends the workers' loops.
void Agent::cleanupFailedStart(std::vector<natsx::SubPtr>& subs) {
  for (auto& s : subs) s->Unsubscribe();
  subs.clear();
  std::shared_ptr<natsx::MsgQueue> queue;
  std::vector<std::thread> workers;
  natsx::ConnPtr conn;
  rt::ContextPtr handlers;
  {
    std::unique_lock lk(mu_);
    queue = std::move(inboundDone_);
    workers = std::move(workers_);
    conn = std::move(conn_);
    handlers = std::move(handlerCtx_);
    inboundDone_.reset();
    workers_.clear();
    conn_.reset();
  }
  if (handlers) handlers->Cancel();
  if (queue) queue->Close();
  for (auto& t : workers) t.join();
  if (conn) conn->Close();
}

// Does nothing on a started agent. A failed connection, inbox subscription, flush or registry
// setup undoes the start and is returned; trouble with discovery, heartbeat subscription, mailbox
// or registration is only logged, and the agent runs on without it.
rt::Error Agent::Start(rt::ContextPtr ctx) {
  std::lock_guard life(lifecycle_);
  {
    std::shared_lock lk(mu_);
    if (started_) return {};
  }
  const std::string url = natsx::RedactURL(config_.URL);
  // The callback holds the signals and not the agent, so the connection does not keep the agent
  // alive. It only raises a flag; the work is done on the upkeep thread.
  rt::Result<natsx::ConnPtr> conn = natsx::Connect(config_.URL, config_.natsOptions(),
                                                   [signals = upkeep_] { signals->reconnected(); });
  if (!conn) return rt::Wrap("connect to NATS at " + url, conn.error());
  {
    std::unique_lock lk(mu_);
    conn_ = *conn;
  }
  std::vector<natsx::SubPtr> subs;
  const std::string inbox = inboxSubject(agentID_);
  auto queue = std::make_shared<natsx::MsgQueue>(kInboxQueue);
  rt::Result<natsx::SubPtr> inboxSub = (*conn)->SubscribeQueue(inbox, queue);
  if (!inboxSub) {
    cleanupFailedStart(subs);
    return rt::Wrap("subscribe to " + inbox, inboxSub.error());
  }
  subs.push_back(*inboxSub);
  {
    std::unique_lock lk(mu_);
    inboundDone_ = queue;
    // Not derived from ctx: cancelling the caller's context ends the heartbeat, but requests under
    // way are cancelled only by Stop, a failed start or the destructor.
    handlerCtx_ = rt::WithCancel(rt::Background());
    for (int i = 0; i < kInboxWorkers; ++i) {
      // Each worker holds the agent through a shared pointer until the queue closes, so dropping
      // the last outside pointer does not end a started agent; Stop does. It also means that the
      // agent must be owned by a shared_ptr, as NewAgent makes it.
      workers_.emplace_back(
          [self = shared_from_this(), queue, ctx = handlerCtx_] { self->inboxWorker(queue, ctx); });
    }
  }
  // The agent keeps the subscriptions and these keep their callbacks, so a strong pointer in a
  // callback would close a circle and the agent would never be freed.
  std::weak_ptr<Agent> weak = weak_from_this();
  rt::Result<natsx::SubPtr> disc =
      (*conn)->Subscribe("mesh.registry.discover", [weak](natsx::Msg m) {
        if (auto self = weak.lock()) self->handleDiscoverRequest(m);
      });
  if (!disc) {
    observability::Warn("mesh discovery subscription failed", {{"error", disc.error()}});
  } else {
    subs.push_back(*disc);
  }
  rt::Result<natsx::SubPtr> hb =
      (*conn)->Subscribe(heartbeatSubject(agentID_), [weak](natsx::Msg m) {
        if (auto self = weak.lock()) self->handleHeartbeatPeers(m);
      });
  if (!hb) {
    observability::Warn("mesh heartbeat subscription failed", {{"error", hb.error()}});
  } else {
    subs.push_back(*hb);
  }
  // Waits for the server's answer, so the inbox is subscribed before the registry and the
  // heartbeat tell others that the agent is there.
  if (rt::Error err = (*conn)->Flush(kFlushTimeout)) {
    cleanupFailedStart(subs);
    return rt::Wrap("flush mesh subscriptions", err);
  }
  mesh::Manifest built = buildManifest();
  {
    std::unique_lock lk(mu_);
    manifest_ = std::move(built);
  }
  if (rt::Error err = setupRegistry(ctx)) {
    cleanupFailedStart(subs);
    return err;
  }
  {
    std::unique_lock lk(mu_);
    mailboxErr_.clear();
  }
  if (rt::Error err = startMailbox()) {
    observability::Error(
        "mesh mailbox failed to start; the mesh continues without it",
        {{"err", err},
         {"stream", config_.MailboxStream},
         {"hint", "pick a free stream name with -mesh-mailbox-stream, or drop -mesh-mailbox"}});
    std::unique_lock lk(mu_);
    // Kept as state because Start goes on and succeeds without the mailbox.
    mailboxErr_ = err.Message();
  }
  {
    std::unique_lock lk(mu_);
    // Appended and not assigned: conn_ has been set for a while, so SubscribeVerified on another
    // thread may have stored subscriptions already.
    subs_.insert(subs_.end(), subs.begin(), subs.end());
    started_ = true;
    heartbeatCtx_ = rt::WithCancel(ctx);
  }
  if (rt::Error err = Register()) observability::Warn("mesh registration failed", {{"error", err}});
  publishHeartbeat();
  startHeartbeat(heartbeatCtx_);
  startUpkeep();
  return {};
}

// Listeners run one after another on the upkeep thread, after the registry and the mailbox have
// been dealt with, so a slow one delays the next round of upkeep. One that throws ends the round,
// and those after it are not called.
void Agent::OnReconnected(std::function<void()> listener) {
  std::unique_lock lk(mu_);
  reconnectListeners_.push_back(std::move(listener));
}

// Starts the thread that keeps the registry and mailbox in place. It waits with only a weak
// pointer and takes a strong one for each round, so it does not keep an idle agent alive. With
// neither feature on it waits without a time limit, until a reconnect or a stop.
void Agent::startUpkeep() {
  threads_.Start([weak = weak_from_this(), signals = upkeep_, mailboxOn = config_.MailboxEnabled,
                  registryOn = config_.registryMode() != "broadcast"] {
    bool mailboxMissing = false;
    for (;;) {
      std::optional<std::chrono::steady_clock::duration> retry;
      if (mailboxMissing) {
        retry = kReacquireRetry;
      } else if (mailboxOn || registryOn) {
        retry = kMailboxCheckEvery;
      }
      upkeepSignals::work w = signals->wait(retry);
      if (w.stop) return;
      auto self = weak.lock();
      if (!self) return;
      try {
        if (w.reconnected) {
          observability::Info(
              "mesh connection restored; acquiring the registry and the mailbox again");
          self->reacquireRegistry();
        } else {
          self->keepRegistry();
        }
        // A false answer shortens the next wait to kReacquireRetry. If something throws earlier in
        // the round, the value of the round before stays in force.
        mailboxMissing = !self->keepMailbox();
        if (w.reconnected) {
          std::vector<std::function<void()>> listeners;
          {
            std::shared_lock lk(self->mu_);
            // Copied so that the listeners run without mu_ and can call methods of the agent that
            // take it.
            listeners = self->reconnectListeners_;
          }
          for (const auto& l : listeners) l();
        }
      } catch (const std::exception& e) {
        observability::Error("mesh upkeep failed", {{"error", e.what()}});
      }
    }
  });
}

// Only the first call does the work. Later ones return at once without waiting for lifecycle_, so
// a handler that calls Stop on a worker thread does not wait for the very call that is about to
// join that thread.
void Agent::Stop() {
  {
    std::unique_lock lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  std::lock_guard life(lifecycle_);
  natsx::ConnPtr conn;
  std::vector<natsx::SubPtr> subs;
  std::shared_ptr<registryClient> registry;
  std::shared_ptr<natsx::MsgQueue> queue;
  std::vector<std::thread> workers;
  rt::ContextPtr heartbeat;
  rt::ContextPtr handlers;
  bool started;
  {
    // Moves everything out under one lock. From here on connection() gives null, so new calls fail
    // early, and the waits below run without mu_, which handlers still under way may need.
    std::unique_lock lk(mu_);
    conn = std::move(conn_);
    subs = std::move(subs_);
    registry = registry_;
    queue = std::move(inboundDone_);
    workers = std::move(workers_);
    heartbeat = std::move(heartbeatCtx_);
    handlers = std::move(handlerCtx_);
    started = started_;
    started_ = false;
    conn_.reset();
    subs_.clear();
    inboundDone_.reset();
    workers_.clear();
  }
  if (heartbeat) heartbeat->Cancel();
  // A handler under way is told through its context; the connection's close
  // below ends the waits of the mesh calls it makes.
  if (handlers) handlers->Cancel();
  upkeep_->stop();
  // Every thread of the agent ends before Stop returns (joinAtEnd): none of
  // them is left to touch the agent's state, or OpenSSL, after its owner has
  // gone. A worker that calls Stop itself is left to return to its loop,
  // which ends at the closed queue.
  struct joinAtEnd {
    std::vector<std::thread>& workers;
    internal::threadGroup& threads;
    // Being a destructor, this also runs on the early return below. On the full path it runs after
    // DrainAndClose, whose close ends the waits of running handlers; joining earlier could mean
    // sitting through their time-outs.
    ~joinAtEnd() {
      for (auto& t : workers) {
        // A thread cannot join itself; std::thread would throw or hang.
        if (t.get_id() == std::this_thread::get_id()) {
          t.detach();
        } else {
          t.join();
        }
      }
      threads.JoinAll();
    }
  } joined{workers, threads_};
  // Has to come before the early return: the workers sit in Pop until the queue closes, and the
  // joins would wait for them for ever.
  if (queue) queue->Close();
  if (!started || !conn) return;
  for (auto& s : subs) s->Unsubscribe();
  stopMailbox();
  if (registry) {
    if (rt::Error err = registry->remove(agentID_)) {
      observability::Debug("mesh registry deregister failed", {{"error", err}});
    }
  }
  // Gets the connection as an argument because conn_ is already empty. It must come before the
  // drain, while the connection can still publish.
  deregisterWith(conn);
  conn->DrainAndClose(kDrainTimeout);
}

// An exception costs only the message that caused it. Left uncaught, it would leave the thread's
// function and end the whole process.
void Agent::inboxWorker(std::shared_ptr<natsx::MsgQueue> queue, rt::ContextPtr ctx) {
  for (;;) {
    std::optional<natsx::Msg> m = queue->Pop();
    if (!m) return;
    try {
      handleInbound(*m, ctx);
    } catch (const std::exception& e) {
      observability::Error("mesh inbox handler failed", {{"error", e.what()}});
    }
  }
}

// Takes one message from bytes to reply, on a worker thread. A message of refused size is dropped
// without an answer, before any decoding; from there on each refusal is answered with a code,
// except that envelopes which are not requests are dropped once the guard has seen them.
void Agent::handleInbound(const natsx::Msg& msg, const rt::ContextPtr& ctx) {
  if (guard_.checkBytes(msg.data.size())) return;
  rt::Result<Envelope> env = decodeEnvelope(msg.data);
  if (!env) {
    respondError(msg, nullptr, Code::kInvalid, "malformed envelope");
    return;
  }
  if (auto r = guard_.checkEnvelope(&*env, true)) {
    respondError(msg, &*env, r->code, r->reason);
    return;
  }
  if (env->Type != MessageType::kRequest) return;
  RequestPayload payload;
  // An empty payload leaves the default request with an empty skill name, which ends as "not
  // found" unless a handler has that name.
  if (!env->Payload.empty()) {
    rt::Result<RequestPayload> p = ParseRequestPayload(env->Payload);
    if (!p) {
      respondError(msg, &*env, Code::kInvalid, "malformed request payload");
      return;
    }
    payload = std::move(*p);
  }
  Handler handler;
  {
    std::shared_lock lk(mu_);
    auto it = handlers_.find(payload.Skill);
    // A copy, so the call below runs without mu_; a handler may take long or register skills
    // itself.
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) {
    respondError(msg, &*env, Code::kNotFound,
                 "Skill " + rt::JSONString(payload.Skill) + " not found");
    return;
  }
  auto [fp, verified] = guard_.callerIdentity(*env);
  const inboundGuard::peerShare share = guard_.shareOf(*env, fp, verified);
  bool took, groupFull;
  {
    // Taking the slot and reading the group's state share one lock, so the reason given in a
    // refusal matches the moment of the refusal. groupFull matters only if the slot was not
    // granted.
    std::lock_guard lk(busyMu_);
    took = busy_.take(share.key, share.newKey);
    groupFull = share.newKey && busy_.newHeld() >= busy_.newGroup();
  }
  // Answers at once and does not wait for a slot, since a waiting request would occupy the very
  // worker that the limit keeps free for other senders.
  if (!took) {
    respondError(msg, &*env, Code::kTimeout,
                 groupFull
                     ? "the inbox workers that senders met for the first time share (" +
                           std::to_string(kInboxWorkersNewKeys) + ") are all busy; retry later"
                     : "sender " + rt::JSONString(env->From) + " already has " +
                           std::to_string(kInboxWorkersPerSender) +
                           " requests running here; retry later");
    return;
  }
  // Gives the slot back on each way out, also when the handler throws and inboxWorker catches it.
  // It has to stand after the check of took, or a refused request would return a slot it never
  // had.
  struct held {
    Agent* a;
    const inboundGuard::peerShare& share;
    ~held() {
      std::lock_guard lk(a->busyMu_);
      a->busy_.give(share.key, share.newKey);
    }
  } release{this, share};
  RequestMeta meta{env->TaskID, env->From, env->Trace, verified, fp};
  rt::Result<ojson> out = handler(ctx, payload.Input, meta);
  if (!out) {
    respondError(msg, &*env, codeOf(out.error()), out.error().Message());
    return;
  }
  // Signed once, with its payload.
  Envelope reply = replyEnvelope(agentID_, nullptr, &*env);
  ojson body;
  body["output"] = std::move(*out);
  if (rt::Error err =
          attachPayload(identity_.get(), reply, std::optional<ojson>(std::move(body)))) {
    respondError(msg, &*env, Code::kInternal, err.Message());
    return;
  }
  publishReply(msg, reply);
}

// A null request means that the envelope could not be read. Without an identity the error goes out
// unsigned, and a failure to sign does not hold it back: the caller then still gets an answer and
// need not wait for its time-out.
void Agent::respondError(const natsx::Msg& msg, const Envelope* request, int code,
                         const std::string& reason) {
  Envelope reply = replyEnvelope(agentID_, nullptr, request);
  reply.Error = mesh::Error{code, reason, retryableCode(code)};
  if (identity_) (void)Sign(identity_.get(), reply);
  publishReply(msg, reply);
}

void Agent::publishReply(const natsx::Msg& msg, const Envelope& env) {
  if (!answerable(msg)) return;
  natsx::ConnPtr conn = connection();
  if (!conn) return;
  rt::Result<std::string> wire = marshal(env);
  if (!wire) {
    observability::Warn("failed to marshal mesh reply", {{"error", wire.error()}});
    return;
  }
  // The smaller of the configured limit and the server's applies: with 1,000,000 configured and
  // 65,536 from the server it is 65,536. A server value of zero or less is ignored.
  int64_t limit = config_.MaxEnvelopeBytes;
  if (int64_t max = conn->MaxPayload(); max > 0 && max < limit) limit = max;
  // The test of env.Error ends the recursion: respondError comes back through here, and its reply
  // is published whatever its size.
  if (static_cast<int64_t>(wire->size()) > limit && !env.Error) {
    // Answer with the size failure rather than silence that costs the caller its time-out.
    Envelope request;
    // Rebuilds from the reply what respondError needs of the request. Sender and receiver swap
    // places, because the reply's To was the request's From.
    request.ID = env.InReplyTo;
    request.From = env.To;
    request.TaskID = env.TaskID;
    request.Trace = env.Trace;
    respondError(msg, &request, Code::kInternal,
                 "reply of " + std::to_string(wire->size()) + " bytes exceeds the " +
                     std::to_string(limit) + " byte limit");
    return;
  }
  if (rt::Error err = conn->Publish(msg.reply, *wire)) {
    observability::Warn("failed to publish mesh reply", {{"error", err}});
  }
}

// Returns the reason to skip a reply, or nullopt if it is the awaited one, so a value here means
// "no". The checks stop at the first failure.
std::optional<std::string> Agent::refuseReply(std::string_view data, const Envelope& request,
                                              const std::string& target) {
  if (auto r = guard_.checkBytes(data.size())) return r->reason;
  rt::Result<Envelope> env = decodeEnvelope(data);
  if (!env) return env.error().Message();
  // Matched to the request before anything is verified or pinned: only the
  // target's own answer reaches the guard, so a reply pins nobody else.
  if (env->To != agentID_)
    return "reply is addressed to " + rt::JSONString(env->To) + ", not " + rt::JSONString(agentID_);
  if (env->InReplyTo != request.ID) {
    return "reply answers " + rt::JSONString(env->InReplyTo) + ", not the request " +
           rt::JSONString(request.ID);
  }
  if (env->From != target)
    return "reply comes from " + rt::JSONString(env->From) + ", not " + rt::JSONString(target);
  if (auto r = guard_.checkEnvelope(&*env, false, false)) return r->reason;
  return std::nullopt;
}

// Publishes the request and waits for the target's answer, whose raw text it returns. Messages
// that do not fit are skipped and do not end the wait. After the publish, running out of time
// carries ErrSendUnconfirmed, which tells the caller that the peer may have received the request.
rt::Result<std::string> Agent::requestReply(const natsx::ConnPtr& conn, const std::string& subject,
                                            Envelope& env, RequestPayload payload,
                                            std::chrono::nanoseconds timeout,
                                            const std::string& target) {
  std::string replySubject = conn->NewInbox();
  // "_INBOX." is 7 characters long, so "_INBOX.abc" becomes "_REPLY.abc". A name with another
  // prefix is used as it is.
  if (replySubject.rfind("_INBOX.", 0) == 0) replySubject = "_REPLY." + replySubject.substr(7);
  rt::Result<natsx::SubPtr> sub = conn->SubscribeSync(replySubject);
  if (!sub) return rt::Wrap("subscribe to reply inbox", sub.error());
  struct unsub {
    natsx::SubPtr s;
    ~unsub() { s->Unsubscribe(); }
  } guard{*sub};
  // Set before attachPayload, which signs, so that the signature is made over a payload that
  // already names the reply subject.
  payload.ReplyTo = replySubject;
  if (rt::Error err = attachPayload(identity_.get(), env, std::optional<ojson>(ToJSON(payload))))
    return err;
  rt::Result<std::string> wire = marshal(env);
  if (!wire) return wire.error();
  // Written at once (the connection sends as it publishes) after the reply
  // subscription on the same connection, so the server has that first; no
  // flush's round trip is waited for. From here on the request may have
  // reached the peer.
  if (rt::Error err = conn->Publish(subject, *wire, replySubject))
    return rt::Wrap("publish request", err);
  // A fixed end, from which each wait takes what is left, so a stream of acks or refused replies
  // cannot stretch the call. What is left is cut to whole milliseconds, and less than one counts
  // as over.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int acks = 0;
  int refused = 0;
  std::string firstReason;
  for (;;) {
    auto left =
        std::chrono::duration_cast<natsx::Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    rt::Result<natsx::Msg> m = (*sub)->Next(left);
    // Nobody was subscribed, so the call ends before the time-out and without ErrSendUnconfirmed.
    // The news can come as an error or, below, as a flag on the message.
    if (!m && rt::Is(m.error(), natsx::ErrNoResponders)) {
      return rt::NewError("no reply on " + subject + ": no responders");
    }
    if (!m) break;
    if (m->noResponders) return rt::NewError("no reply on " + subject + ": no responders");
    if (isPublishAck(m->data)) {
      ++acks;
      continue;
    }
    if (std::optional<std::string> why = refuseReply(m->data, env, target)) {
      // Only the first reason is kept for the final error text; the count tells how many more
      // there were.
      if (refused++ == 0) firstReason = *why;
      if (skippedReplies_.Tick()) {
        observability::Warn("skipping a refused mesh reply",
                            {{"subject", subject},
                             {"reason", *why},
                             {"count", static_cast<int64_t>(skippedReplies_.Count())}});
      }
      continue;
    }
    return std::move(m->data);
  }
  std::string text = "no reply on " + subject + " within " + observability::FormatDuration(timeout);
  if (acks > 0) {
    text += " (" + std::to_string(acks) +
            " JetStream publish ack(s) received instead; a stream capturing this subject prevents "
            "the peer from "
            "answering — see the mailbox design note on AgentMailboxSubject)";
  }
  if (refused > 0)
    text += " (" + std::to_string(refused) + " reply(ies) refused: " + firstReason + ")";
  return rt::WithCause(text, ErrSendUnconfirmed);
}

// Sends one request and waits for its reply. The result holds an envelope alone on success, an
// error alone if the exchange itself failed, and both if the peer answered with an error.
DispatchResult Agent::Dispatch(const std::string& target, const std::string& skill,
                               const json& input, std::chrono::nanoseconds timeout) {
  // A connection that is reconnecting would buffer the request and send it
  // once back, after this call answered that it failed: work nobody waits for.
  natsx::ConnPtr conn = connection();
  if (!conn || !conn->Connected()) return {std::nullopt, ErrNotConnected};
  if (rt::Error err = checkSubjectID("target", target)) return {std::nullopt, err};
  // A timeout of zero or less means the configured one, and 120 seconds if that is not positive
  // either.
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = config_.RequestTimeout;
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = 120s;
  std::string text;
  if (input.is_object()) {
    // Takes the first of the three keys that holds a non-empty string: {"text":"","prompt":"hi"}
    // gives "hi". Input that is not an object leaves the text empty.
    for (const char* k : {"text", "message", "prompt"}) {
      auto it = input.find(k);
      if (it != input.end() && it->is_string() && !it->get<std::string>().empty()) {
        text = it->get<std::string>();
        break;
      }
    }
  }
  Envelope env = envelope(MessageType::kRequest, target, internal::NextNUID());
  RequestPayload payload{skill, input, "", text};
  const std::string prefix = "dispatch " + rt::JSONString(skill) + " to " + target;
  rt::Result<std::string> raw =
      requestReply(conn, inboxSubject(target), env, std::move(payload), timeout, target);
  if (!raw) return {std::nullopt, rt::Wrap(prefix, raw.error())};
  rt::Result<Envelope> reply = decodeEnvelope(*raw);
  if (!reply) return {std::nullopt, reply.error()};
  if (reply->ID.empty() || reply->Type.empty() || reply->From.empty()) {
    return {std::nullopt,
            rt::NewError(prefix + ": reply is not a mesh envelope (no id, type or sender)")};
  }
  if (reply->Error) {
    // Made before reply is moved. The braces in the return are evaluated left to right, so reading
    // the error there would read an envelope already moved from.
    rt::Error err = codedError(static_cast<int>(reply->Error->Code), reply->Error->Message);
    return {std::move(*reply), err};
  }
  return {std::move(*reply), {}};
}

// Success means that the connection took the event, not that a subscriber received it. Unlike
// Dispatch, it asks only whether a connection exists, not whether it is up at the moment.
rt::Error Agent::Emit(const std::string& eventType, const json& data) {
  natsx::ConnPtr conn = connection();
  if (!conn) return ErrNotConnected;
  if (rt::Error err = checkSubjectID("event type", eventType)) return err;
  Envelope env = envelope(MessageType::kEmit, "", "");
  if (rt::Error err = attachPayload(identity_.get(), env,
                                    std::optional<ojson>(ToJSON(EventPayload{eventType, data})))) {
    return err;
  }
  rt::Result<std::string> wire = marshal(env);
  if (!wire) return wire.error();
  if (rt::Error err = conn->Publish("mesh.event." + eventType, *wire))
    return rt::Wrap("emit " + rt::JSONString(eventType), err);
  return {};
}

// Passes on only the sender's name and drops the word on whether it was verified. A handler that
// decides by sender needs SubscribeVerified.
rt::Result<natsx::SubPtr> Agent::Subscribe(rt::ContextPtr ctx, const std::string& subject,
                                           EventHandler handler) {
  return SubscribeVerified(ctx, subject,
                           [handler = std::move(handler)](
                               rt::ContextPtr c, const std::string& subj, const EventMeta& meta,
                               const EventPayload& p) { handler(c, subj, meta.From, p); });
}

// Each event passes the size check, decoding, the guard and the payload parser before the handler
// sees it. Events refused by the guard or for their size are dropped without a log line here,
// unreadable ones with a warning. ctx is only handed to the handler; this code does not end the
// subscription when it is cancelled.
rt::Result<natsx::SubPtr> Agent::SubscribeVerified(rt::ContextPtr ctx, const std::string& subject,
                                                   VerifiedEventHandler handler,
                                                   std::string replayScope) {
  natsx::ConnPtr conn = connection();
  if (!conn) return ErrNotConnected;
  const std::string final = normalizeEventSubject(subject);
  // The length is checked on the caller's text, the form on the completed subject. The error
  // quotes only a cut piece, so a huge subject does not fill the log.
  if (subject.size() > kMaxPeerIDBytes || !validSubscribeSubject(final)) {
    return rt::WithCause("subject " + rt::JSONString(rt::CutText(subject, kQuotedPeerTextBytes)) +
                             " is not a valid NATS subject",
                         ErrNotSubjectSafe);
  }
  // The subscription is stored in subs_ below, so a strong pointer in its callback would keep the
  // agent alive for ever.
  std::weak_ptr<Agent> weak = weak_from_this();
  rt::Result<natsx::SubPtr> sub =
      conn->Subscribe(final, [weak, ctx, handler, replayScope](natsx::Msg m) {
        auto self = weak.lock();
        if (!self) return;
        if (self->guard_.checkBytes(m.data.size())) return;
        rt::Result<Envelope> env = decodeEnvelope(m.data);
        if (!env) {
          observability::Warn("discarding malformed mesh event",
                              {{"subject", m.subject}, {"error", env.error()}});
          return;
        }
        if (self->guard_.checkEnvelope(&*env, true, true, replayScope)) return;
        EventPayload p;
        // An event without a payload still reaches the handler, with a default EventPayload.
        if (!env->Payload.empty()) {
          rt::Result<EventPayload> parsed = ParseEventPayload(env->Payload);
          if (!parsed) {
            observability::Warn("discarding mesh event with bad payload",
                                {{"subject", m.subject}, {"error", parsed.error()}});
            return;
          }
          p = std::move(*parsed);
        }
        auto [fingerprint, verified] = self->guard_.callerIdentity(*env);
        inboundGuard::peerShare share = self->guard_.shareOf(*env, fingerprint, verified);
        handler(ctx, m.subject,
                EventMeta{env->From, verified, fingerprint, std::move(share.key), share.newKey}, p);
      });
  if (!sub) return rt::Wrap("subscribe to " + final, sub.error());
  // The server takes the subscription before anything published after this
  // call returns (a slow flush leaves it standing; it is only later).
  (void)conn->Flush(kSubscribeFlushTimeout);
  std::unique_lock lk(mu_);
  // Recorded so that Stop unsubscribes it; the caller gets the same shared subscription and can
  // end it sooner.
  subs_.push_back(*sub);
  return *sub;
}

}  // namespace bellwick::mesh
