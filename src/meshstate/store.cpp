/*
 * Keeps trust pins, reputation, approvals and mailbox floors in SQLite tables, behind a Store that
 * holds only the database handle. NewStore must succeed first, since it creates the tables that
 * the other methods query. Saves are upserts on the agent, consumer or approval id, and the
 * columns left out of the update part keep their first values. Most loads hand back their rows
 * together with an error, so a caller has to look at both.
 */
#include "meshstate/store.h"

#include <nlohmann/json.hpp>

#include "mesh/mesh_time.h"
#include "rt/json_depth.h"
#include "rt/json_text.h"
#include "rt/text.h"

namespace bellwick::meshstate {
namespace {

using mesh::FormatTime;
using mesh::FormatTimeFixed;
using mesh::ParseTime;

// Run on every start, which IF NOT EXISTS makes harmless. It also means that a column added here
// does not reach a table that already exists. The floor table is keyed by consumer alone, so each
// consumer has one floor, for one stream.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS mesh_trust_pins ("
    " agent_id TEXT PRIMARY KEY,"
    " fingerprint TEXT NOT NULL,"
    " first_seen TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS mesh_reputation ("
    " agent_id TEXT PRIMARY KEY,"
    " score REAL NOT NULL,"
    " successes INTEGER NOT NULL,"
    " failures INTEGER NOT NULL,"
    " updated_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS mesh_approvals ("
    " id TEXT PRIMARY KEY,"
    " requester TEXT NOT NULL,"
    " target TEXT NOT NULL,"
    " skill TEXT NOT NULL,"
    " status TEXT NOT NULL,"
    " decided_by TEXT NOT NULL DEFAULT '',"
    " reason TEXT NOT NULL DEFAULT '',"
    " requested_at TEXT NOT NULL,"
    " decided_at TEXT,"
    " input_json TEXT)",
    "CREATE TABLE IF NOT EXISTS mesh_mailbox_floor ("
    " consumer TEXT PRIMARY KEY,"
    " stream_created INTEGER NOT NULL,"
    " stream_seq INTEGER NOT NULL,"
    " updated_at TEXT NOT NULL)",
};

}  // namespace

// Stops at the first statement that fails, so a caller gets a Store only when all its tables are
// in place.
rt::Result<std::shared_ptr<Store>> NewStore(std::shared_ptr<db::DB> database) {
  if (!database) return rt::NewError("mesh state store requires a database");
  if (!database->Enabled()) return rt::NewError("mesh state store requires a database pool");
  for (const char* stmt : kSchema) {
    if (auto r = database->Exec(stmt); !r) return rt::Wrap("init mesh state schema", r.error());
  }
  auto store = std::make_shared<Store>(std::move(database));
  if (rt::Error err = store->initTaskSchema()) return err;
  return store;
}

mesh::Loaded<mesh::PeerPin> Store::LoadTrustPins() {
  rt::Result<db::Rows> rows =
      db_->Query("SELECT agent_id, fingerprint FROM mesh_trust_pins ORDER BY agent_id");
  if (!rows) return {{}, rt::Wrap("load mesh trust pins", rows.error())};
  std::vector<mesh::PeerPin> pins;
  while (rows->Next()) pins.push_back({rows->Text(0), rows->Text(1)});
  // Err() tells a normal end of rows from a read that broke off. In the second case the pins read
  // so far are returned along with the error.
  return {std::move(pins), rows->Err()};
}

rt::Error Store::SaveTrustPin(const mesh::PeerPin& pin) {
  // Trimmed before both the check and the write, so an id with stray spaces updates the existing
  // pin and does not add a second one.
  std::string id = rt::Trimmed(pin.AgentID), fp = rt::Trimmed(pin.Fingerprint);
  if (id.empty() || fp.empty())
    return rt::NewError("mesh trust pin requires an agent id and a fingerprint");
  // Saving the same fingerprint again changes nothing, because of the WHERE clause. A different
  // one replaces the old, but first_seen is not in the update and keeps the time of the agent's
  // first pin.
  auto r = db_->Exec(
      "INSERT INTO mesh_trust_pins (agent_id, fingerprint, first_seen) VALUES (?, ?, ?) "
      "ON CONFLICT(agent_id) DO UPDATE SET fingerprint = excluded.fingerprint "
      "WHERE mesh_trust_pins.fingerprint <> excluded.fingerprint",
      {id, fp, FormatTime(mesh::Now())});
  if (!r) return rt::Wrap("save mesh trust pin", r.error());
  return {};
}

// The row must match the stream's creation value too, so a floor saved for an earlier stream is
// ignored. With 50 saved for creation value 100, a load for 200 returns 0, just as for an unknown
// consumer.
rt::Result<uint64_t> Store::LoadMailboxFloor(const std::string& consumer, int64_t streamCreated) {
  rt::Result<db::Rows> rows = db_->Query(
      "SELECT stream_seq FROM mesh_mailbox_floor WHERE consumer = ? AND stream_created = ?",
      {consumer, streamCreated});
  if (!rows) return rt::Wrap("load the mailbox floor", rows.error());
  uint64_t seq = 0;
  if (rows->Next()) seq = static_cast<uint64_t>(rows->Int64(0));
  // Without this check, a failed read would look like a floor of 0.
  if (rt::Error err = rows->Err()) return rt::Wrap("load the mailbox floor", err);
  return seq;
}

rt::Error Store::SaveMailboxFloor(const std::string& consumer, int64_t streamCreated,
                                  uint64_t seq) {
  // The last save wins: the sequence is stored as given, even if it is lower than the one before.
  // It goes in as a signed 64-bit integer, the type SQLite has, and LoadMailboxFloor casts it
  // back.
  auto r = db_->Exec(
      "INSERT INTO mesh_mailbox_floor (consumer, stream_created, stream_seq, updated_at) VALUES "
      "(?, ?, ?, ?) "
      "ON CONFLICT(consumer) DO UPDATE SET stream_created = excluded.stream_created, "
      "stream_seq = excluded.stream_seq, updated_at = excluded.updated_at",
      {consumer, streamCreated, static_cast<int64_t>(seq), FormatTime(mesh::Now())});
  if (!r) return rt::Wrap("save the mailbox floor", r.error());
  return {};
}

mesh::Loaded<mesh::Reputation> Store::LoadReputation() {
  rt::Result<db::Rows> rows =
      db_->Query("SELECT agent_id, score, successes, failures, updated_at FROM mesh_reputation");
  if (!rows) return {{}, rt::Wrap("load mesh reputation", rows.error())};
  std::vector<mesh::Reputation> out;
  while (rows->Next()) {
    mesh::Reputation r;
    r.AgentID = rows->Text(0);
    r.Score = rows->Float64(1);
    r.Successes = rows->Int64(2);
    r.Failures = rows->Int64(3);
    // A time that cannot be parsed becomes the zero time, so the record itself is still loaded.
    r.UpdatedAt = ParseTime(rows->Text(4)).value_or(mesh::Time{});
    out.push_back(std::move(r));
  }
  return {std::move(out), rows->Err()};
}

rt::Error Store::SaveReputation(const mesh::Reputation& r) {
  if (rt::TrimSpace(r.AgentID).empty()) return rt::NewError("mesh reputation requires an agent id");
  // The zero time stands for "not set" and is replaced by the current time.
  mesh::Time at = r.UpdatedAt == mesh::Time{} ? mesh::Now() : r.UpdatedAt;
  auto res = db_->Exec(
      "INSERT INTO mesh_reputation (agent_id, score, successes, failures, updated_at) VALUES (?, "
      "?, ?, ?, ?) "
      "ON CONFLICT(agent_id) DO UPDATE SET score = excluded.score, successes = excluded.successes, "
      "failures = excluded.failures, updated_at = excluded.updated_at",
      {r.AgentID, r.Score, r.Successes, r.Failures, FormatTime(at)});
  if (!res) return rt::Wrap("save mesh reputation", res.error());
  return {};
}

mesh::Loaded<mesh::Approval> Store::LoadApprovals(int64_t limit) {
  std::string sql =
      "SELECT id, requester, target, skill, status, decided_by, reason, requested_at, decided_at, "
      "input_json "
      "FROM mesh_approvals ORDER BY requested_at DESC, id DESC";
  db::Params params;
  // Zero or a negative limit loads every approval. Otherwise the newest ones are returned, with
  // the id deciding between equal times.
  if (limit > 0) {
    sql += " LIMIT ?";
    params.push_back(limit);
  }
  rt::Result<db::Rows> rows = db_->Query(sql, params);
  if (!rows) return {{}, rt::Wrap("load mesh approvals", rows.error())};
  std::vector<mesh::Approval> out;
  while (rows->Next()) {
    mesh::Approval a;
    a.ID = rows->Text(0);
    a.Requester = rows->Text(1);
    a.Target = rows->Text(2);
    a.Skill = rows->Text(3);
    a.Status = rows->Text(4);
    a.DecidedBy = rows->Text(5);
    a.Reason = rows->Text(6);
    a.RequestedAt = ParseTime(rows->Text(7)).value_or(mesh::Time{});
    // Stays unset both for NULL, an approval without a decision time, and for text that does not
    // parse.
    if (std::optional<std::string> d = rows->NullableText(8)) a.DecidedAt = ParseTime(*d);
    if (std::optional<std::string> in = rows->NullableText(9); in && !in->empty()) {
      nlohmann::json j = rt::ParseJson<nlohmann::json>(*in);
      // Input that is broken or a JSON null is left unset, and the rest of the approval is kept.
      if (!j.is_discarded() && !j.is_null()) a.Input = std::move(j);
    }
    out.push_back(std::move(a));
  }
  return {std::move(out), rows->Err()};
}

rt::Error Store::SaveApproval(const mesh::Approval& a, int64_t keep) {
  if (rt::TrimSpace(a.ID).empty()) return rt::NewError("mesh approval requires an id");
  db::Param decided = nullptr;
  if (a.DecidedAt) decided = FormatTimeFixed(*a.DecidedAt);
  db::Param input = nullptr;
  // No input, a JSON null and a value that cannot be written all end up as SQL NULL, so a bad
  // input does not stop the decision from being saved.
  if (a.Input && !a.Input->is_null()) {
    try {
      input = rt::WriteJSON(*a.Input);
    } catch (const std::exception&) {
      input = nullptr;
    }
  }
  // Tells a transaction that never started from one whose body ran. Errors from the body already
  // carry their own prefix, so only the first kind gets one below.
  bool ran = false;
  rt::Error err = db_->Transaction([&](db::Tx& tx) -> rt::Error {
    ran = true;
    // For a known id only the decision is updated. Requester, target, skill, request time and
    // input stay as first saved.
    auto up = tx.Exec(
        "INSERT INTO mesh_approvals (id, requester, target, skill, status, decided_by, reason, "
        "requested_at, "
        "decided_at, input_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET status = excluded.status, decided_by = excluded.decided_by, "
        "reason = excluded.reason, decided_at = excluded.decided_at",
        {a.ID, a.Requester, a.Target, a.Skill, a.Status, a.DecidedBy, a.Reason,
         FormatTimeFixed(a.RequestedAt), decided, input});
    if (!up) return rt::Wrap("save mesh approval", up.error());
    if (keep > 0) {
      // Keeps the newest rows by request time, not by time of saving. With keep at 2 and requests
      // from 10:00, 10:01 and 10:02, the one from 10:00 goes, even if it is the one just saved.
      // The text order is right only with the fixed fraction: otherwise "05Z" would sort after
      // "05.5Z".
      auto trim = tx.Exec(
          "DELETE FROM mesh_approvals WHERE id NOT IN "
          "(SELECT id FROM mesh_approvals ORDER BY requested_at DESC, id DESC LIMIT ?)",
          {keep});
      if (!trim) return rt::Wrap("trim mesh approvals", trim.error());
    }
    return {};
  });
  if (err && !ran) return rt::Wrap("save mesh approval", err);
  return err;
}

}  // namespace bellwick::meshstate
