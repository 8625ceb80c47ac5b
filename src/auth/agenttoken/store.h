// The agent registry: the directory of agents allowed to connect (table
// `agents` of the gateway database) and their optional per-agent tokens.
//
//   rt::Result<std::shared_ptr<agenttoken::Store>> s = agenttoken::NewStore(db);  // once, at
//   start-up
//
//   // Operator API (behind the bearer check):
//   rt::Result<std::string> id = agenttoken::NormalizeAgentID(path_id);   // "agent-" + UUID v4
//   rt::Result<std::string> token = (*s)->Issue(*id, name);               // shown once, never
//   stored rt::Error e = (*s)->UpdateName(id, name);                             //
//   ErrAgentNotFound rt::Result<bool> deleted = (*s)->Delete(id);
//   rt::Result<agenttoken::DirectoryPage> page = (*s)->List(1, 50, "online", online_ids);
//
//   // Agent hello: the gateway token lets any id in, otherwise the agent's own token.
//   rt::Result<uint64_t> epoch = (*s)->AuthenticateAndRegister(hello_id, hello_token,
//                                                             auth::ValidateToken(hello_token,
//                                                             gw));
//   if (rt::Is(epoch.error(), agenttoken::ErrUnauthorizedAgentCredential)) ... // close 4401
//   // The credential test handed to the session manager's registration, which
//   // calls it under its registry write lock:
//   auto current = [s = *s, id, e = *epoch] { return s->AuthenticationCurrent(id, e); };
//
// Every call that touches the database blocks its thread (SQLite is
// synchronous): callers on an event loop run them through rt::Offload.
// AuthenticationCurrent runs no statement.
//
// Credential epochs: each agent id has an in-memory counter (0 until changed,
// and 0 for everyone after a restart) that Issue and Delete move on. A sign-in
// returns the epoch it saw; a session is current while that epoch still is.
// No statement runs under the credential lock: Issue and Delete commit their
// statement first and then take the lock for writing only to move the epoch
// (and the id cache); a sign-in reads the epoch, checks the digest and
// registers, and then, under the lock for reading, finds the epoch unchanged
// or checks everything again, so an old token never signs in once its
// replacement has committed. AuthenticationCurrent takes the lock for reading
// briefly and never waits on SQLite, which matters because the session
// manager calls it under its registry write lock. Issue and Delete are
// ordered among themselves by a lock of their own. Lock order: the session
// manager's registry lock may be held when AuthenticationCurrent takes the
// credential lock; nothing here takes a session manager lock.
//
// Tokens are the fixed prefix kTokenPrefix and the unpadded URL-safe Base64
// text of 32 random bytes (47 characters). Only their SHA-256 (lower-case hex)
// is stored, checked in constant time; no token is ever logged.
//
// The free functions at the end take a possibly absent store (nullptr) and
// give the outcomes a gateway without a registry has.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/db.h"
#include "rt/error.h"

namespace bellwick::agenttoken {

// Fixed errors, compared by identity (rt::Is).
inline const rt::Error ErrAgentIDRequired = rt::NewError("agent id is required");
inline const rt::Error ErrInvalidAgentID =
    rt::NewError("agent id must be a canonical agent UUID v4");
inline const rt::Error ErrAgentNameTooLong =
    rt::NewError("agent name must not exceed 64 characters");
inline const rt::Error ErrAgentNotFound = rt::NewError("agent not found");
inline const rt::Error ErrInvalidStatusFilter = rt::NewError("invalid agent status filter");
inline const rt::Error ErrUnauthorizedAgentCredential =
    rt::NewError("unauthorized agent credential");

// The marker in front of every per-agent token.
inline constexpr std::string_view kTokenPrefix = "bwa_";
// Prefix plus 43 Base64 characters for 32 bytes.
inline constexpr size_t kTokenLength = 47;
// Longest agent name, in Unicode code points.
inline constexpr size_t kMaxNameLength = 64;
// Directory page sizes.
inline constexpr int64_t kDefaultPageSize = 50;
inline constexpr int64_t kMaxPageSize = 200;

// Directory status filters, as ParseStatusFilter returns them.
inline constexpr std::string_view kStatusAll = "all";
inline constexpr std::string_view kStatusOnline = "online";
inline constexpr std::string_view kStatusOffline = "offline";

// Unix-seconds times of the directory, in UTC.
using Time = std::chrono::sys_seconds;

// One row of the directory.
struct DirectoryEntry {
  std::string AgentID;
  std::string Name;
  Time RegisteredAt{};    // from created_at
  bool HasToken = false;  // a token was issued
  Time TokenCreatedAt{};  // from token_issued_at; the zero Time when HasToken is false
};

// One page of the directory as List returns it.
struct DirectoryPage {
  std::vector<DirectoryEntry> Entries;
  int64_t Total = 0;     // rows matching the filter
  int64_t Page = 0;      // the page used (1 and up)
  int64_t PageSize = 0;  // the page size used (1..200)
  bool HasMore = false;  // rows skipped + rows returned < Total
};

// The trimmed id when it is "agent-" followed by a canonical lower-case UUID
// whose version digit is 4 (42 characters); ErrAgentIDRequired when empty,
// ErrInvalidAgentID otherwise. Only issuing requires this form.
rt::Result<std::string> NormalizeAgentID(std::string_view id);

// "all", "online" or "offline" from `s` trimmed and lower-cased ("" reads
// "all"); anything else ErrInvalidStatusFilter.
rt::Result<std::string> ParseStatusFilter(std::string_view s);

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The sign-in check of an agent hello, with the id and token as received.
  // Unless `gateway_token_matched`, the token must be the agent's own (checked
  // through its stored digest): otherwise ErrUnauthorizedAgentCredential. The
  // id is then registered (a row with an empty name on first sight) and the
  // agent's current credential epoch returned. Any other error is a failure of
  // the registry ("query agent credential: ...", "register agent: ...",
  // ErrAgentIDRequired). A credential change of the agent that completes
  // meanwhile makes it check the token again.
  rt::Result<uint64_t> AuthenticateAndRegister(std::string_view agent_id, std::string_view token,
                                               bool gateway_token_matched);

  // True while the agent's (trimmed id) credential epoch equals `epoch`.
  // Takes the credential lock for reading; runs no statement.
  bool AuthenticationCurrent(std::string_view agent_id, uint64_t epoch) const;

  // Issues a new token for the agent (creating its row, or replacing the
  // name, the digest and the issue time of an existing one; created_at is
  // kept) and moves its epoch on; the previous token stops working at once.
  // Errors: ErrAgentIDRequired, ErrAgentNameTooLong, "generate agent token:
  // ...", "persist agent credential: ...". Callers validate the id with
  // NormalizeAgentID first.
  rt::Result<std::string> Issue(std::string_view agent_id, std::string_view name);

  // Renames a registered agent; the epoch does not change. Errors:
  // ErrAgentIDRequired, ErrAgentNameTooLong, ErrAgentNotFound, "update agent
  // name: ...".
  rt::Error UpdateName(std::string_view agent_id, std::string_view name);

  // Removes the agent; when a row was deleted, its epoch moves on. False
  // (without error) when there was no such agent. Errors: ErrAgentIDRequired,
  // "delete agent: ...".
  rt::Result<bool> Delete(std::string_view agent_id);

  // One page of the directory ordered by registration time, then id. A page
  // size of 0 or less reads 50, above 200 reads 200; a page below 1 reads 1.
  // `status` goes through ParseStatusFilter; "online" keeps the rows whose id
  // is in `online_ids`, "offline" the others. The count and the page are two
  // statements and may disagree under concurrent changes. Takes no lock.
  rt::Result<DirectoryPage> List(int64_t page, int64_t page_size, std::string_view status,
                                 const std::vector<std::string>& online_ids);

  // Every registered agent ordered by agent_id (byte order), with AgentID,
  // Name and RegisteredAt filled. Takes no lock.
  rt::Result<std::vector<DirectoryEntry>> Registered();

 private:
  friend rt::Result<std::shared_ptr<Store>> NewStore(std::shared_ptr<db::DB> db);
  explicit Store(std::shared_ptr<db::DB> pool) : pool_(std::move(pool)) {}

  // The two steps of AuthenticateAndRegister, run without the credential
  // lock: the token against the stored digest, and the row of a new id
  // (`inserted`: this call wrote it, and the id is not in the cache yet).
  rt::Result<bool> validateToken(std::string_view agent_id, std::string_view token);
  rt::Error registerID(std::string_view agent_id, bool& inserted);
  // The agent's credential epoch (trimmed id): with the lock held, or taking it.
  uint64_t epochOfLocked(const std::string& id) const;
  uint64_t epochOf(const std::string& id) const;

  bool Known(const std::string& id) const;
  void AddKnown(const std::string& id);
  void ForgetKnown(const std::string& id);
  // Inserts the row of a new id. Concurrent registrations are written
  // together: while one caller writes a batch, later ones gather in the next
  // and one of them writes it in a single transaction when the first is
  // done, so sign-ins of many new agents share commits instead of queueing
  // for SQLite's write lock one by one. Each caller returns once its own row
  // is committed (or with the batch's error).
  rt::Error insertRegistration(const std::string& id);

  std::shared_ptr<db::DB> pool_;

  struct registrationBatch {
    std::vector<std::string> ids;
    bool done = false;
    rt::Error err;
  };
  std::mutex registerMu_;
  std::condition_variable registerCv_;
  std::shared_ptr<registrationBatch> gathering_;  // the next batch, or none
  bool writing_ = false;                          // a batch is being written

  // Ids known to have a row; its own short lock, independent of credentialMu_.
  mutable std::mutex knownMu_;
  std::unordered_set<std::string> knownAgents_;

  // Orders Issue and Delete among themselves (statement and epoch change
  // together, so the id cache follows the rows); sign-ins never take it.
  std::mutex changeMu_;
  // Guards credentialEpochs_; held only for in-memory reads and changes.
  mutable std::shared_mutex credentialMu_;
  std::unordered_map<std::string, uint64_t> credentialEpochs_;  // absent reads 0
};

// Creates the table and index when missing and loads the registered ids.
// Errors: "gateway database is required" (no handle), "init agent schema:
// ...", "load known agents: ...". One store per process, made at start-up.
rt::Result<std::shared_ptr<Store>> NewStore(std::shared_ptr<db::DB> db);

// The same operations on a possibly absent store. Without one:
// AuthenticateAndRegister and Issue fail with "agent token store is not
// enabled", AuthenticationCurrent is false, UpdateName is ErrAgentNotFound,
// Delete is false without error, List is an empty page (with the page and size
// it would use), Registered fails with "agent registry is not enabled".
rt::Result<uint64_t> AuthenticateAndRegister(Store* store, std::string_view agent_id,
                                             std::string_view token, bool gateway_token_matched);
bool AuthenticationCurrent(const Store* store, std::string_view agent_id, uint64_t epoch);
rt::Result<std::string> Issue(Store* store, std::string_view agent_id, std::string_view name);
rt::Error UpdateName(Store* store, std::string_view agent_id, std::string_view name);
rt::Result<bool> Delete(Store* store, std::string_view agent_id);
rt::Result<DirectoryPage> List(Store* store, int64_t page, int64_t page_size,
                               std::string_view status, const std::vector<std::string>& online_ids);
rt::Result<std::vector<DirectoryEntry>> Registered(Store* store);

}  // namespace bellwick::agenttoken
