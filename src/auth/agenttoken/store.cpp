/*
 * Keeps the agent registry and the digests of per-agent tokens in one table, and checks sign-ins
 * against it. A sign-in verifies the token unless the gateway token already matched, registers the
 * id and returns the agent's epoch, a counter held in memory. Issue and Delete commit their
 * statement and then raise that epoch, which is how AuthenticationCurrent tells that an earlier
 * sign-in no longer stands. A set of known ids spares returning agents the insert, and new ids
 * that arrive together are written in one batch. Where locks nest, the order is changeMu_,
 * credentialMu_, knownMu_.
 */
#include "auth/agenttoken/store.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "rt/text.h"
#include "rt/unix_time.h"
#include "rt/utf8.h"

namespace bellwick::agenttoken {

namespace {

// The last CHECK keeps digest and issue time both null or both set, so List can tell from the
// issue time alone whether an agent has a token. The index matches List's sort order.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS agents ("
    " agent_id TEXT PRIMARY KEY,"
    " name TEXT NOT NULL DEFAULT '' CHECK (length(name) <= 64),"
    " token_sha256 TEXT,"
    " created_at INTEGER NOT NULL,"
    " token_issued_at INTEGER,"
    " CHECK ((token_sha256 IS NULL) = (token_issued_at IS NULL))"
    ");"
    "CREATE INDEX IF NOT EXISTS idx_agents_created_at_agent_id ON agents(created_at, agent_id);";

// One bound JSON array carries however many ids there are, so the SQL text and the parameter count
// stay fixed. An empty array makes IN match no row and NOT IN match every row.
constexpr std::string_view kOnlineCondition =
    " WHERE a.agent_id IN (SELECT CAST(value AS TEXT) FROM json_each(?))";
constexpr std::string_view kOfflineCondition =
    " WHERE a.agent_id NOT IN (SELECT CAST(value AS TEXT) FROM json_each(?))";

const rt::Error ErrStoreNotEnabled = rt::NewError("agent token store is not enabled");

// The text of OpenSSL's latest error, for a failed call `what`.
rt::Error OpenSSLError(std::string_view what) {
  std::string msg(what);
  if (unsigned long code = ERR_get_error()) {
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    msg += ": ";
    msg += buf.data();
  }
  // Drops what is left in this thread's error queue, so that it is not reported against a later
  // call.
  ERR_clear_error();
  return rt::NewError(std::move(msg));
}

// Lower-case hexadecimal SHA-256 of `s` (64 characters); empty on failure.
std::string Sha256Hex(std::string_view s) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(s.data(), s.size(), md.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    ERR_clear_error();
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xA7 becomes "a7".
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

// Stands in for the stored digest of an agent without one, so that the
// comparison runs over 64 characters either way. It never decides a result.
const std::string& DummyDigest() {
  // Computed on first use; the language makes this initialization run once even when several
  // threads arrive together.
  static const std::string digest = Sha256Hex("bellwick agent registry: no credential");
  return digest;
}

// Lengths first, then a comparison whose time does not depend on the contents.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Unpadded URL-safe Base64 (RFC 4648 section 5).
std::string Base64URL(const unsigned char* data, size_t n) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes, plus a
  // terminating NUL that its return value leaves out. For 32 bytes that is a buffer of 4 * 11 + 1
  // = 45, a length of 44, and 43 characters once the single '=' is dropped.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The limit counts characters, not bytes, and applies after trimming, so surrounding blanks do not
// use it up.
rt::Result<std::string> normalizeName(std::string_view name) {
  name = rt::TrimSpace(name);
  if (rt::RuneCount(name) > kMaxNameLength) return ErrAgentNameTooLong;
  return std::string(name);
}

// The JSON array of the online ids, bound as the json_each parameter.
rt::Result<std::string> EncodeIDs(const std::vector<std::string>& ids) {
  try {
    nlohmann::json arr = nlohmann::json::array();
    for (const std::string& id : ids) arr.push_back(id);
    // The replace handler substitutes invalid UTF-8 in an id, where the default one would throw
    // and fail the whole listing.
    return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return rt::Wrap("encode online agent ids", rt::NewError(e.what()));
  }
}

// Relies on the column order agent_id, name, created_at, which both queries that use it must keep.
// List reads its fourth column itself.
DirectoryEntry ReadEntry(const db::Rows& rows) {
  DirectoryEntry e;
  e.AgentID = rows.Text(0);
  e.Name = rows.Text(1);
  e.RegisteredAt = Time(std::chrono::seconds(rows.Int64(2)));
  return e;
}

}  // namespace

// Accepts "agent-" followed by a lower-case version 4 UUID, such as
// agent-3f2504e0-4f89-41d3-9a0c-0305e82c3301. The Store methods only trim an id and do not test
// this form, so a caller that needs it must come here first.
rt::Result<std::string> NormalizeAgentID(std::string_view id) {
  id = rt::TrimSpace(id);
  if (id.empty()) return ErrAgentIDRequired;
  constexpr std::string_view kPrefix = "agent-";
  // The exact length, 6 + 36 characters, is settled first; the fixed positions read below depend
  // on it.
  if (id.size() != kPrefix.size() + 36 || id.substr(0, kPrefix.size()) != kPrefix)
    return ErrInvalidAgentID;
  const std::string_view uuid = id.substr(kPrefix.size());
  for (size_t i = 0; i < uuid.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? uuid[i] != '-' : !IsLowerHex(uuid[i])) return ErrInvalidAgentID;
  }
  // Position 14 is the first digit after the second hyphen, where a UUID carries its version.
  if (uuid[14] != '4') return ErrInvalidAgentID;
  return std::string(id);
}

// Case and surrounding blanks are ignored, and a blank filter means all agents. Only ASCII letters
// are lowered, so the result does not depend on the locale.
rt::Result<std::string> ParseStatusFilter(std::string_view s) {
  std::string f(rt::TrimSpace(s));
  for (char& c : f) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (f.empty()) return std::string(kStatusAll);
  if (f == kStatusAll || f == kStatusOnline || f == kStatusOffline) return f;
  return ErrInvalidStatusFilter;
}

rt::Result<std::shared_ptr<Store>> NewStore(std::shared_ptr<db::DB> db) {
  if (!db) return rt::NewError("gateway database is required");
  if (rt::Result<int64_t> r = db->Exec(kSchema); !r)
    return rt::Wrap("init agent schema", r.error());

  std::shared_ptr<Store> store(new Store(db));
  // The set is filled without knownMu_, because no other thread can reach the store before it is
  // returned.
  rt::Result<db::Rows> rows = db->Query("SELECT agent_id FROM agents");
  if (!rows) return rt::Wrap("load known agents", rows.error());
  while (rows->Next()) store->knownAgents_.insert(rows->Text(0));
  // Next() also ends the loop on a failure, so a set cut short is told from a complete one only
  // here.
  if (rt::Error e = rows->Err()) return rt::Wrap("load known agents", e);
  rows->Close();
  return store;
}

bool Store::Known(const std::string& id) const {
  std::lock_guard lock(knownMu_);
  return knownAgents_.count(id) != 0;
}

void Store::AddKnown(const std::string& id) {
  std::lock_guard lock(knownMu_);
  knownAgents_.insert(id);
}

// Without this a deleted agent that signs in again would pass registerID as known and get no new
// row.
void Store::ForgetKnown(const std::string& id) {
  std::lock_guard lock(knownMu_);
  knownAgents_.erase(id);
}

// The returned epoch is what the caller later hands to AuthenticationCurrent. When the gateway
// token matched, the agent's own digest is not consulted at all.
rt::Result<uint64_t> Store::AuthenticateAndRegister(std::string_view agent_id,
                                                    std::string_view token,
                                                    bool gateway_token_matched) {
  // Trimmed as in Issue and Delete, so that all of them use the same key for the epoch.
  const std::string id(rt::TrimSpace(agent_id));
  // The statements run without the credential lock. A credential change
  // commits its statement first and moves the epoch after, under the lock;
  // so when the epoch is the same before the digest was read and after the
  // registration, no change completed in between, and a change that commits
  // later moves the epoch past the one returned here. Otherwise the change
  // may have replaced the digest just read: everything is checked again.
  for (;;) {
    // Must be read before the digest: read afterwards, it could already include a change that the
    // digest check missed.
    const uint64_t before = epochOf(id);
    if (!gateway_token_matched) {
      rt::Result<bool> valid = validateToken(agent_id, token);
      if (!valid) return valid.error();
      if (!*valid) return ErrUnauthorizedAgentCredential;
    }
    bool inserted = false;
    if (rt::Error e = registerID(agent_id, inserted)) return e;
    std::shared_lock lock(credentialMu_);
    // Say the epoch was 3 and Issue raised it to 4 during the check: 4 differs from 3, the loop
    // runs again, and the old token now fails against the new digest.
    if (epochOfLocked(id) != before) continue;
    // Under the lock, so that a delete that moved the epoch after this check
    // also forgets the id after it was added.
    if (inserted) AddKnown(id);
    return before;
  }
}

// The caller holds credentialMu_. An agent without an entry has had no credential change since the
// process started and counts as epoch 0.
uint64_t Store::epochOfLocked(const std::string& id) const {
  const auto it = credentialEpochs_.find(id);
  return it == credentialEpochs_.end() ? 0 : it->second;
}

uint64_t Store::epochOf(const std::string& id) const {
  std::shared_lock lock(credentialMu_);
  return epochOfLocked(id);
}

// False means the credential is wrong or absent; an error means the check could not be made.
// Callers must keep the two apart, since only the first is a verdict on the token.
rt::Result<bool> Store::validateToken(std::string_view agent_id, std::string_view token) {
  agent_id = rt::TrimSpace(agent_id);
  token = rt::TrimSpace(token);
  if (agent_id.empty() || token.empty()) return false;

  bool found = false;
  std::string stored;
  rt::Result<db::Row> row = pool_->QueryRow("SELECT token_sha256 FROM agents WHERE agent_id = ?",
                                            {std::string(agent_id)});
  if (row) {
    // A null digest belongs to an agent that registered without a token of its own. It is treated
    // like a missing row.
    if (std::optional<std::string> d = row->NullableText(0); d && !d->empty()) {
      found = true;
      stored = std::move(*d);
    }
  } else if (!rt::Is(row.error(), db::ErrNoRows)) {
    // A missing row is no failure: it goes on to the same hashing and comparison as a wrong token.
    return rt::Wrap("query agent credential", row.error());
  }

  const std::string presented = Sha256Hex(token);
  if (presented.empty()) return rt::NewError("hash agent credential: SHA-256 failed");
  const bool match = ConstantTimeEqual(presented, found ? stored : DummyDigest());
  return found && match;
}

// `inserted` reports that the insert ran, not that the row is new, since an id already in the
// table is silently ignored. The id is left out of the known set here; AuthenticateAndRegister
// adds it once the epoch has been confirmed.
rt::Error Store::registerID(std::string_view agent_id, bool& inserted) {
  inserted = false;
  const std::string id(rt::TrimSpace(agent_id));
  if (id.empty()) return ErrAgentIDRequired;
  if (Known(id)) return {};
  if (rt::Error err = insertRegistration(id)) return rt::Wrap("register agent", err);
  inserted = true;
  return {};
}

// Gathers concurrent registrations so that a burst costs few writes. The first caller to find no
// write running writes the gathered batch, and those arriving meanwhile fill the next one. If B
// and C arrive while A is writing, both wait, and when A finishes one of them writes both ids in a
// single transaction.
rt::Error Store::insertRegistration(const std::string& id) {
  static constexpr std::string_view kInsert =
      "INSERT OR IGNORE INTO agents (agent_id, name, created_at) VALUES (?, '', ?)";
  std::unique_lock lock(registerMu_);
  if (!gathering_) gathering_ = std::make_shared<registrationBatch>();
  // Each caller keeps its own reference, because its outcome is read from the batch after
  // gathering_ has moved on.
  std::shared_ptr<registrationBatch> mine = gathering_;
  mine->ids.push_back(id);
  while (!mine->done) {
    if (writing_) {
      // A wake-up may be spurious or announce another batch, so both conditions are tested again.
      registerCv_.wait(lock);
      continue;
    }
    // No batch is being written, so ours is still the gathering one: write it.
    writing_ = true;
    // The move leaves gathering_ null, so later arrivals start a new batch and do not touch the
    // ids being written without the lock.
    std::shared_ptr<registrationBatch> batch = std::move(gathering_);
    lock.unlock();
    rt::Error err;
    const int64_t now = rt::UnixNow();
    // A single statement is atomic by itself and needs no explicit transaction.
    if (batch->ids.size() == 1) {
      rt::Result<int64_t> r = pool_->Exec(kInsert, {batch->ids[0], now});
      if (!r) err = r.error();
    } else {
      // The first failed insert ends the batch, and its error goes to each caller in it. The same
      // id may occur twice, because the second insert is ignored.
      err = pool_->Transaction([&](db::Tx& tx) -> rt::Error {
        for (const std::string& each : batch->ids) {
          rt::Result<int64_t> r = tx.Exec(kInsert, {each, now});
          if (!r) return r.error();
        }
        return {};
      });
    }
    // The outcome and the end of writing change under one lock, so a waiter sees them together.
    lock.lock();
    batch->err = err;
    batch->done = true;
    writing_ = false;
    // All must wake: callers of this batch to return, and those of the next so that one of them
    // becomes its writer.
    registerCv_.notify_all();
  }
  return mine->err;
}

// Tests for equality, so one credential change is enough to end the validity of earlier sign-ins.
// Epochs start over with the process and mean nothing across a restart.
bool Store::AuthenticationCurrent(std::string_view agent_id, uint64_t epoch) const {
  return epochOf(std::string(rt::TrimSpace(agent_id))) == epoch;
}

// Returns the token in clear, and this is the one time it can be had: the table receives only its
// digest. Issuing again for the same agent replaces the digest, so the earlier token stops
// working.
rt::Result<std::string> Store::Issue(std::string_view agent_id, std::string_view name) {
  const std::string id(rt::TrimSpace(agent_id));
  if (id.empty()) return ErrAgentIDRequired;
  rt::Result<std::string> clean = normalizeName(name);
  if (!clean) return clean.error();

  std::array<unsigned char, 32> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return rt::Wrap("generate agent token", OpenSSLError("RAND_bytes failed"));
  }
  std::string token = std::string(kTokenPrefix) + Base64URL(raw.data(), raw.size());
  // Wipes the random bytes with a call that the compiler does not drop, unlike a plain memset on a
  // buffer that is no longer used.
  OPENSSL_cleanse(raw.data(), raw.size());
  const std::string digest = Sha256Hex(token);
  if (digest.empty()) return rt::Wrap("generate agent token", rt::NewError("SHA-256 failed"));

  // Held from the statement to the epoch change, so two credential changes cannot interleave. The
  // credential lock is taken only after the commit, which lets sign-ins proceed during the write.
  std::lock_guard changes(changeMu_);
  const int64_t now = rt::UnixNow();
  // For an existing agent the update leaves created_at alone, so its registration time and its
  // place in List stay the same.
  rt::Result<int64_t> r = pool_->Exec(
      "INSERT INTO agents (agent_id, name, token_sha256, created_at, token_issued_at)"
      " VALUES (?, ?, ?, ?, ?)"
      " ON CONFLICT(agent_id) DO UPDATE SET name = excluded.name,"
      " token_sha256 = excluded.token_sha256, token_issued_at = excluded.token_issued_at",
      {id, *clean, digest, now, now});
  if (!r) return rt::Wrap("persist agent credential", r.error());
  std::unique_lock lock(credentialMu_);  // committed: only the epoch change is left
  AddKnown(id);
  // A missing entry is created as 0, so an agent's first change makes its epoch 1.
  credentialEpochs_[id] += 1;
  return token;
}

// A name is no credential, so neither the epoch nor the change lock is involved and existing
// sign-ins stay valid.
rt::Error Store::UpdateName(std::string_view agent_id, std::string_view name) {
  const std::string id(rt::TrimSpace(agent_id));
  if (id.empty()) return ErrAgentIDRequired;
  rt::Result<std::string> clean = normalizeName(name);
  if (!clean) return clean.error();

  rt::Result<int64_t> r =
      pool_->Exec("UPDATE agents SET name = ? WHERE agent_id = ?", {*clean, id});
  if (!r) return rt::Wrap("update agent name", r.error());
  if (*r == 0) return ErrAgentNotFound;
  return {};
}

rt::Result<bool> Store::Delete(std::string_view agent_id) {
  const std::string id(rt::TrimSpace(agent_id));
  if (id.empty()) return ErrAgentIDRequired;

  std::lock_guard changes(changeMu_);
  rt::Result<int64_t> r = pool_->Exec("DELETE FROM agents WHERE agent_id = ?", {id});
  if (!r) return rt::Wrap("delete agent", r.error());
  // Nothing was removed, so the epoch stays and no sign-in is ended.
  if (*r == 0) return false;
  std::unique_lock lock(credentialMu_);  // committed: only the epoch change is left
  ForgetKnown(id);
  // The entry is raised, not erased: without it the epoch would read 0 again, and a sign-in made
  // at epoch 0 before the delete would count as current.
  credentialEpochs_[id] += 1;
  return true;
}

namespace {

// Page and page size as List uses them.
void NormalizePage(int64_t& page, int64_t& page_size) {
  // The size is settled first because List divides by it. A zero or negative size means the
  // default, a larger one is cut to the maximum, and pages count from 1.
  if (page_size <= 0) page_size = kDefaultPageSize;
  if (page_size > kMaxPageSize) page_size = kMaxPageSize;
  if (page <= 0) page = 1;
}

}  // namespace

rt::Result<DirectoryPage> Store::List(int64_t page, int64_t page_size, std::string_view status,
                                      const std::vector<std::string>& online_ids) {
  NormalizePage(page, page_size);
  rt::Result<std::string> filter = ParseStatusFilter(status);
  if (!filter) return filter.error();

  std::string_view condition;
  db::Params params;
  // The online ids are encoded and bound only for a filter that has a placeholder for them; for
  // all agents they are ignored.
  if (*filter == kStatusOnline || *filter == kStatusOffline) {
    rt::Result<std::string> ids = EncodeIDs(online_ids);
    if (!ids) return ids.error();
    condition = *filter == kStatusOnline ? kOnlineCondition : kOfflineCondition;
    params.emplace_back(std::move(*ids));
  }

  DirectoryPage out;
  out.Page = page;
  out.PageSize = page_size;

  rt::Result<db::Row> count =
      pool_->QueryRow(std::string("SELECT COUNT(*) FROM agents AS a").append(condition), params);
  if (!count) return rt::Wrap("count filtered agents", count.error());
  out.Total = count->Int64(0);

  // A page far beyond the last row reads as empty instead of overflowing.
  const int64_t offset = page - 1 > std::numeric_limits<int64_t>::max() / page_size
                             ? std::numeric_limits<int64_t>::max()
                             : (page - 1) * page_size;
  // Added after the count has run, since that query has no placeholders for them. The order must
  // follow the SQL text: id array if there is one, then limit, then offset.
  params.emplace_back(page_size);
  params.emplace_back(offset);
  rt::Result<db::Rows> rows = pool_->Query(
      std::string("SELECT a.agent_id, a.name, a.created_at, a.token_issued_at FROM agents AS a")
          .append(condition)
          .append(" ORDER BY a.created_at, a.agent_id LIMIT ? OFFSET ?"),
      params);
  if (!rows) return rt::Wrap("list filtered agent registry", rows.error());
  while (rows->Next()) {
    DirectoryEntry e = ReadEntry(*rows);
    e.HasToken = !rows->IsNull(3);
    if (e.HasToken) e.TokenCreatedAt = Time(std::chrono::seconds(rows->Int64(3)));
    out.Entries.push_back(std::move(e));
  }
  if (rt::Error e = rows->Err()) return rt::Wrap("iterate agent directory", e);
  rows->Close();

  const auto returned = static_cast<int64_t>(out.Entries.size());
  // The first test also keeps the sum from overflowing when the offset was capped. With 45 agents
  // and pages of 20, page 2 gives 20 + 20 < 45 and has more, while page 3 gives 40 + 5 < 45, which
  // is false.
  out.HasMore = offset < out.Total && offset + returned < out.Total;
  return out;
}

// The query leaves out the token columns, so HasToken and TokenCreatedAt are not filled in; List
// is the call that sets them.
rt::Result<std::vector<DirectoryEntry>> Store::Registered() {
  rt::Result<db::Rows> rows =
      pool_->Query("SELECT agent_id, name, created_at FROM agents ORDER BY agent_id");
  if (!rows) return rt::Wrap("query agent directory", rows.error());
  std::vector<DirectoryEntry> out;
  while (rows->Next()) out.push_back(ReadEntry(*rows));
  if (rt::Error e = rows->Err()) return rt::Wrap("iterate agent directory", e);
  rows->Close();
  return out;
}

// This and the functions below take a store that may be null, so callers need no check of their
// own. Without a store no sign-in succeeds, not even one with the gateway token.
rt::Result<uint64_t> AuthenticateAndRegister(Store* store, std::string_view agent_id,
                                             std::string_view token, bool gateway_token_matched) {
  if (store == nullptr) return ErrStoreNotEnabled;
  return store->AuthenticateAndRegister(agent_id, token, gateway_token_matched);
}

bool AuthenticationCurrent(const Store* store, std::string_view agent_id, uint64_t epoch) {
  return store != nullptr && store->AuthenticationCurrent(agent_id, epoch);
}

rt::Result<std::string> Issue(Store* store, std::string_view agent_id, std::string_view name) {
  if (store == nullptr) return ErrStoreNotEnabled;
  return store->Issue(agent_id, name);
}

// Without a store there are no agents, so the answer is the same as for an unknown id; Delete
// below likewise reports that nothing was removed.
rt::Error UpdateName(Store* store, std::string_view agent_id, std::string_view name) {
  if (store == nullptr) return ErrAgentNotFound;
  return store->UpdateName(agent_id, name);
}

rt::Result<bool> Delete(Store* store, std::string_view agent_id) {
  if (store == nullptr) return false;
  return store->Delete(agent_id);
}

rt::Result<DirectoryPage> List(Store* store, int64_t page, int64_t page_size,
                               std::string_view status,
                               const std::vector<std::string>& online_ids) {
  if (store != nullptr) return store->List(page, page_size, status, online_ids);
  // Without a store the result is an empty page that still shows the corrected page numbers. The
  // status filter is not checked on this path.
  NormalizePage(page, page_size);
  DirectoryPage out;
  out.Page = page;
  out.PageSize = page_size;
  return out;
}

rt::Result<std::vector<DirectoryEntry>> Registered(Store* store) {
  if (store == nullptr) return rt::NewError("agent registry is not enabled");
  return store->Registered();
}

}  // namespace bellwick::agenttoken
