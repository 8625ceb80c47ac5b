// The gateway's member of the NATS mesh: the connection under the mesh
// identity, the inbox served by 16 workers, signed replies, requests to
// peers (Dispatch), events (Emit, Subscribe), the agent's card (Manifest),
// discovery through the registry bucket or broadcast, heartbeats with
// id-collision detection, and the durable mailbox. An upkeep thread
// acquires the registry bucket and the mailbox's stream and consumer again
// after each reconnection (and the mailbox after a failure), then tells the
// OnReconnected listeners.
//
//   auto agent = mesh::NewAgent(identity, cfg);              // nothing connects yet
//   agent->RegisterSkill("ping", [](auto ctx, const auto& input, const mesh::RequestMeta& m)
//       -> rt::Result<nlohmann::ordered_json> { return nlohmann::ordered_json{{"pong", true}}; });
//   if (rt::Error err = agent->Start(rt::Background())) return err;
//   mesh::DispatchResult r = agent->Dispatch("acme/b", "ping", nullptr, 5s);
//   agent->Stop();
//
// Locks: `lifecycle_` serialises Start and Stop and is taken before `mu_`;
// `mu_` guards the fields below it and is never held across a network call,
// a handler or the local-agents provider. Handlers run on up to 16 inbox
// workers at once and on the mailbox thread; their context never ends.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mesh/config.h"
#include "mesh/envelope.h"
#include "mesh/guard.h"
#include "mesh/identity.h"
#include "mesh/internal/peer_shares.h"
#include "mesh/internal/thread_group.h"
#include "mesh/local_agents.h"
#include "mesh/nats.h"
#include "observability/log.h"
#include "rt/context.h"
#include "rt/error.h"

namespace bellwick::mesh {

inline const rt::Error ErrNotConnected = rt::NewError("mesh is not connected");
// The cause of a Dispatch failure after the request was published (no
// reply came in time): it may have reached the peer, or still reach it, and
// run.
inline const rt::Error ErrSendUnconfirmed = rt::NewError("the request may have reached the peer");

inline constexpr size_t kInboxQueue = 256;
inline constexpr int kInboxWorkers = 16;
// Inbox workers that may run handlers for one sender at once; a request over
// this share is answered at once with the retryable busy code.
inline constexpr int kInboxWorkersPerSender = 4;
// Inbox workers that the senders met for the first time (unsigned, or keys
// neither configured nor pinned before the start) may take together; the
// rest stay for configured and earlier-pinned peers.
inline constexpr int kInboxWorkersNewKeys = 8;

struct RequestMeta {
  std::string TaskID;
  std::string From;
  std::optional<mesh::Trace> Trace;
  bool Verified = false;
  std::string CallerFingerprint;
};

// A skill handler: input is null when the request carried none.
using Handler = std::function<rt::Result<nlohmann::ordered_json>(
    rt::ContextPtr, const nlohmann::json& input, const RequestMeta& meta)>;
using EventHandler = std::function<void(rt::ContextPtr, const std::string& subject,
                                        const std::string& from, const EventPayload&)>;

// What the guard vouches for about an event that passed it: the claimed
// sender, and whether the envelope was signed and verified (its key then
// proves the fingerprint pinned for that sender).
struct EventMeta {
  std::string From;
  bool Verified = false;
  std::string Fingerprint;
  // The sender's share (inboundGuard::shareOf).
  std::string ShareKey;
  bool NewKey = true;
};
using VerifiedEventHandler = std::function<void(rt::ContextPtr, const std::string& subject,
                                                const EventMeta&, const EventPayload&)>;

struct Skill {
  std::string ID;
  std::string Name;
  std::string Description;
};

struct Manifest {
  std::string ID;
  std::string Name;
  std::string Description;
  std::vector<std::string> Capabilities;
  std::vector<mesh::Skill> Skills;
  std::string Endpoint;
  std::string Availability;
  std::string LastHeartbeat;
  std::string Fingerprint;
  std::vector<LocalAgent> LocalAgents;
  int64_t LocalAgentTotal = 0;
  // "pub" and "sig": the writer's public key (PEM) and its signature over
  // the card's other members (CardSigningBytes); empty on an unsigned card.
  std::string PublicKey;
  std::string Signature;
};

nlohmann::ordered_json ToJSON(const Manifest& m);
rt::Result<Manifest> ParseManifest(std::string_view raw);
// The bytes a card's "sig" covers: the envelope rule's signed bytes of a
// "register" envelope from the card's id, at its "last_heartbeat", with its
// "fingerprint", whose payload is the card's compact JSON without "pub" and
// "sig".
std::string CardSigningBytes(const Manifest& m);
// Sets "fingerprint", "pub" and "sig"; nothing without an identity.
void SignCard(const Identity* identity, Manifest& m);
// The fingerprint a signed card's key proves for its id; a failure for an
// unsigned card, a bad signature or a key that does not prove "fingerprint".
rt::Result<std::string> VerifyCard(const Manifest& m);

// The reply of a Dispatch and its failure; a reply that carries an error
// comes with that error.
struct DispatchResult {
  std::optional<Envelope> reply;
  rt::Error err;
};

// Subject helpers.
std::string inboxSubject(std::string_view id);
std::string heartbeatSubject(std::string_view id);
std::string mailboxSubject(std::string_view id);
// "agent-" and the id in base64url without padding; and back.
std::string registryKey(std::string_view id);
std::optional<std::string> decodeRegistryKey(std::string_view key);
bool manifestMatches(const Manifest& m, const DiscoverFilter& f);
bool subjectMatchesPattern(std::string_view pattern, std::string_view subject);
std::string mailboxDurableName(std::string_view id);
std::string truncateForLog(const std::optional<nlohmann::ordered_json>& output);
// A subject a reply may be published to: a valid subject without wildcards
// that does not begin with "$" (the server's JetStream, KV and system APIs,
// which the gateway's own rights may reach).
bool validReplySubject(std::string_view subject);
// A JetStream publish acknowledgement rather than a mesh envelope.
bool isPublishAck(std::string_view data);

class registryClient;
struct mailboxRun;
struct mailboxFloor;
class upkeepSignals;
class StateStore;

// How often the mailbox's consumer and stream and the registry bucket are
// looked at: a stream whose settings were changed under the mailbox is
// reported, a bucket that is gone is made again.
inline constexpr std::chrono::seconds kMailboxCheckEvery{2};
// Messages handled above the mailbox floor while one below them waits for
// its redelivery; past this the waiting one is given up for the floor.
inline constexpr size_t kMailboxHandledAboveFloor = 4096;

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  Agent(IdentityPtr identity, Config config);
  ~Agent();

  void RegisterSkill(const std::string& id, Handler handler);
  std::vector<std::string> Skills() const;
  void SetLocalAgentsProvider(LocalAgentProvider provider);

  rt::Error Start(rt::ContextPtr ctx);
  void Stop();
  bool Connected() const;

  DispatchResult Dispatch(const std::string& target, const std::string& skill,
                          const nlohmann::json& input, std::chrono::nanoseconds timeout);
  rt::Error Emit(const std::string& eventType, const nlohmann::json& data);
  rt::Result<natsx::SubPtr> Subscribe(rt::ContextPtr ctx, const std::string& subject,
                                      EventHandler handler);
  // As Subscribe, telling the handler whether the sender was verified.
  // Replays are told apart per `replayScope`: an envelope this agent's other
  // subscribers took first is still new to a consumer of another scope (the
  // operator's subscriptions share the empty scope).
  rt::Result<natsx::SubPtr> SubscribeVerified(rt::ContextPtr ctx, const std::string& subject,
                                              VerifiedEventHandler handler,
                                              std::string replayScope = {});

  mesh::Manifest Manifest() const;
  std::string Collision() const;
  const std::string& AgentID() const { return agentID_; }
  std::string Fingerprint() const { return identity_ ? identity_->Fingerprint : ""; }
  const Config& config() const { return config_; }
  inboundGuard& guard() { return guard_; }

  rt::Error Register();
  rt::Result<std::vector<mesh::Manifest>> Discover(rt::ContextPtr ctx,
                                                   const std::vector<std::string>& capabilities,
                                                   const std::vector<std::string>& skillIDs,
                                                   const std::string& availability);

  rt::Result<uint64_t> SendMailboxMessage(const std::string& target, const std::string& skill,
                                          const nlohmann::json& input, const std::string& taskID);
  nlohmann::ordered_json MailboxStatus() const;
  // Keeps the mailbox's floor (the stream sequence up to which every message
  // was handled) in `store`, so that a consumer made again, by this agent or
  // a later one, never hands over a handled message again. Before Start.
  void SetMailboxStore(std::shared_ptr<StateStore> store);

  // Runs `listener` on the agent's upkeep thread after each reconnection to
  // NATS, once the registry and the mailbox were looked after. It may block
  // (it holds up the next upkeep only); register before Start.
  void OnReconnected(std::function<void()> listener);

 private:
  natsx::ConnPtr connection() const;
  Envelope envelope(std::string_view type, std::string_view to, std::string_view taskID) const;
  void inboxWorker(std::shared_ptr<natsx::MsgQueue> queue, rt::ContextPtr ctx);
  void handleInbound(const natsx::Msg& msg, const rt::ContextPtr& ctx);
  void respondError(const natsx::Msg& msg, const Envelope* request, int code,
                    const std::string& reason);
  void publishReply(const natsx::Msg& msg, const Envelope& env);
  // True when `msg` has a reply subject that may be answered; a refused one
  // is dropped with a thinned WARN.
  bool answerable(const natsx::Msg& msg);
  rt::Result<std::string> requestReply(const natsx::ConnPtr& conn, const std::string& subject,
                                       Envelope& env, RequestPayload payload,
                                       std::chrono::nanoseconds timeout, const std::string& target);
  std::optional<std::string> refuseReply(std::string_view data, const Envelope& request,
                                         const std::string& target);
  void cleanupFailedStart(std::vector<natsx::SubPtr>& subs);

  // Discovery, registry and heartbeats.
  mesh::Manifest buildManifest() const;
  rt::Error setupRegistry(rt::ContextPtr ctx);
  rt::Result<std::shared_ptr<registryClient>> connectRegistry(rt::ContextPtr ctx);
  void publishToRegistry();
  void publishManifestToRegistry(mesh::Manifest m);
  rt::Result<std::vector<mesh::Manifest>> registryManifests(rt::ContextPtr ctx,
                                                            const DiscoverFilter& f);
  rt::Result<std::vector<mesh::Manifest>> broadcastDiscover(const DiscoverFilter& f);
  std::vector<mesh::Manifest> collectPeers(const std::map<std::string, mesh::Manifest>& found);
  void handleDiscoverRequest(const natsx::Msg& msg);
  void startHeartbeat(rt::ContextPtr ctx);
  void publishHeartbeat();
  void refreshManifest();
  void deregisterWith(const natsx::ConnPtr& conn);
  void handleHeartbeatPeers(const natsx::Msg& msg);
  // A claim on this agent's id (a card or a heartbeat of another key) is
  // only a hint: a probe on the id's inbox raises the collision when another
  // key answers it, signed.
  void probeCollision();
  void runCollisionProbe();
  void noteCollision(const mesh::Manifest& card);
  // Cards (registry entries, discovery answers) whose fingerprint
  // contradicts the pin of their id are not listed; logged thinned.
  std::unordered_map<std::string, std::string> pinnedFingerprints();
  bool admitCard(const mesh::Manifest& m, const std::unordered_map<std::string, std::string>& pins);

  // Upkeep: after a reconnection the registry bucket, the mailbox stream
  // and consumer are acquired again, as the mailbox is after a failure.
  void startUpkeep();
  void reacquireRegistry();
  // Makes the registry bucket again when it is gone from the server.
  void keepRegistry();
  // True when the mailbox is not wanted or runs on what the server holds;
  // false while it could not be acquired again.
  bool keepMailbox();

  // Mailbox.
  rt::Error startMailbox();
  void stopMailbox();
  rt::Error acquireMailboxStream(natsx::JetStream& js);
  void handleMailboxMessage(natsx::JsMsg& msg);
  // True when the message is done with (acknowledged or terminated).
  bool handleMailboxMessageOnce(natsx::JsMsg& msg);
  // The stream's settings against those it had when the mailbox started:
  // empty when they match, else what changed.
  std::string mailboxDrift(natsx::JetStream& js, const mailboxRun& run);

  const IdentityPtr identity_;
  const Config config_;
  const std::string agentID_;
  inboundGuard guard_;
  std::mutex lifecycle_;

  mutable std::shared_mutex mu_;
  LocalAgentProvider localAgents_;
  natsx::ConnPtr conn_;
  std::map<std::string, Handler> handlers_;
  mesh::Manifest manifest_;
  bool started_ = false;
  std::vector<natsx::SubPtr> subs_;
  std::shared_ptr<registryClient> registry_;
  std::shared_ptr<mailboxRun> mailbox_;
  std::string mailboxErr_;
  bool stopped_ = false;
  std::string collision_;
  bool probing_ = false;
  std::chrono::steady_clock::time_point lastProbe_{};
  std::shared_ptr<natsx::MsgQueue> inboundDone_;
  std::vector<std::thread> workers_;
  rt::ContextPtr handlerCtx_;  // given to the skill handlers; Stop cancels it
  rt::ContextPtr heartbeatCtx_;
  observability::Thinned refusedReplies_;
  observability::Thinned skippedReplies_;
  std::mutex busyMu_;
  // Inbox handlers running per sender key, and for the new keys' group.
  internal::peerShares busy_{kInboxWorkersPerSender, kInboxWorkersNewKeys};
  // Set once the mailbox ran: from then on it is acquired again when lost.
  bool mailboxAcquired_ = false;
  std::string mailboxDrift_;
  std::shared_ptr<StateStore> mailboxStore_;
  const std::shared_ptr<mailboxFloor> mailboxFloor_;
  std::vector<std::function<void()>> reconnectListeners_;
  const std::shared_ptr<upkeepSignals> upkeep_;
  // The heartbeat, upkeep, registry set-up and id-probe threads; Stop joins them.
  internal::threadGroup threads_;
  // The thinned log of ignored cards (a leaf lock).
  std::mutex forgedCardsMu_;
  int64_t forgedCardsSkipped_ = 0;
  std::chrono::steady_clock::time_point forgedCardsLogged_{};
};

using AgentPtr = std::shared_ptr<Agent>;

AgentPtr NewAgent(IdentityPtr identity, Config config);

}  // namespace bellwick::mesh
