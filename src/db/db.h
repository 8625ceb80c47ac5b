// The gateway's handle on its one SQLite file: a pool of at most 4 connections,
// each in write-ahead-log mode with a busy time-out of 5000 ms.
//
//   rt::Result<std::shared_ptr<db::DB>> h = db::Open("data/gateway.db");
//   if (!h) fatal(h.error());
//   std::shared_ptr<db::DB> d = *h;
//
//   rt::Result<int64_t> n = d->Exec("UPDATE agents SET name = ? WHERE agent_id = ?", {name, id});
//   rt::Result<db::Rows> rows = d->Query("SELECT agent_id, name FROM agents ORDER BY agent_id",
//   {}); while (rows->Next()) use(rows->Text(0), rows->NullableText(1)); if (rt::Error e =
//   rows->Err()) ...; rt::Result<db::Row> row = d->QueryRow("SELECT count(*) FROM agents", {}); if
//   (rt::Is(row.error(), db::ErrNoRows)) ...; rt::Error e = d->Transaction([&](db::Tx& tx) ->
//   rt::Error { ...tx.Exec(...)...; return {}; });
//
// Every call blocks its thread (SQLite is synchronous): callers on an event
// loop run it through rt::Offload. The handle is safe for concurrent use; a
// fifth concurrent user waits for a free connection. Exec accepts several
// statements separated by ";" (the parameters are bound to them in order).
// After Close every call fails with ErrClosed, also for callers still waiting
// for a connection; a Rows or transaction already under way finishes on its
// connection, which closes when it is released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rt/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace bellwick::db {

// The recognisable "no row" outcome of QueryRow.
inline const rt::Error ErrNoRows = rt::NewError("sql: no rows in result set");
// Any use of a closed handle.
inline const rt::Error ErrClosed = rt::NewError("sql: database is closed");

struct Blob {
  std::string bytes;
};

// A positional "?" parameter.
using Param = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;
using Params = std::vector<Param>;

// A cell read from a row.
using Cell = std::variant<std::nullptr_t, int64_t, double, std::string>;

// One fully read row (QueryRow's result).
class Row {
 public:
  explicit Row(std::vector<Cell> cells) : cells_(std::move(cells)) {}
  size_t size() const { return cells_.size(); }
  bool IsNull(size_t i) const;
  std::string Text(size_t i) const;  // NULL reads ""
  std::optional<std::string> NullableText(size_t i) const;
  int64_t Int64(size_t i) const;  // NULL reads 0
  const Cell& operator[](size_t i) const { return cells_.at(i); }

 private:
  std::vector<Cell> cells_;
};

class Conn;

// A multi-row result read row by row. Holds its connection until it is read
// to its end, closed or destroyed.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Steps to the next row; false at the end or on error (see Err).
  bool Next();
  std::string Text(int col) const;
  std::optional<std::string> NullableText(int col) const;
  int64_t Int64(int col) const;
  double Float64(int col) const;  // NULL reads 0
  bool IsNull(int col) const;
  // The error that ended iteration, if any.
  rt::Error Err() const { return err_; }
  void Close();

 private:
  friend class Conn;
  Rows(std::shared_ptr<Conn> conn, sqlite3_stmt* stmt);
  bool HasCell(int col) const;
  std::shared_ptr<Conn> conn_;
  sqlite3_stmt* stmt_ = nullptr;
  rt::Error err_;
  bool done_ = false;
  bool row_ = false;  // positioned on a row
};

// Statements bound to one connection: a transaction's view.
class Tx {
 public:
  virtual ~Tx() = default;
  virtual rt::Result<int64_t> Exec(std::string_view sql, const Params& params) = 0;
  virtual rt::Result<Rows> Query(std::string_view sql, const Params& params) = 0;
  virtual rt::Result<Row> QueryRow(std::string_view sql, const Params& params) = 0;
};

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // True while the pool is open.
  bool Enabled() const;
  // Closes the pool; later calls fail with ErrClosed. Safe to call twice.
  void Close();

  // Runs one statement; returns the number of rows it changed.
  rt::Result<int64_t> Exec(std::string_view sql, const Params& params = {});
  rt::Result<Rows> Query(std::string_view sql, const Params& params = {});
  // The first row, or ErrNoRows.
  rt::Result<Row> QueryRow(std::string_view sql, const Params& params = {});
  // BEGIN IMMEDIATE; fn; COMMIT (ROLLBACK when fn returns an error or throws),
  // all on one connection. The Tx is valid only inside fn.
  rt::Error Transaction(const std::function<rt::Error(Tx&)>& fn);

  // The pool's limits, for tests.
  static constexpr int kMaxOpenConns = 4;
  static constexpr int kMaxIdleConns = 4;

  struct Pool;  // internal

 private:
  friend rt::Result<std::shared_ptr<DB>> Open(std::string_view path);
  explicit DB(std::unique_ptr<Pool> pool);
  std::unique_ptr<Pool> pool_;
};

// Opens or creates the database at `path` (trimmed). Missing parent folders
// are created with mode 0700; a new database file is created with mode 0600
// before SQLite opens it, and an existing one, with its "-wal" and "-shm"
// files, is narrowed to 0600.
rt::Result<std::shared_ptr<DB>> Open(std::string_view path);

// The folder of the database at `path` ("." for a bare name), where Open
// keeps the file and LockDataFolder its lock.
std::string DataFolderOf(std::string_view path);

// ErrDataFolderInUse: another process holds the lock of LockDataFolder.
inline const rt::Error ErrDataFolderInUse = rt::NewError("data folder is in use");

// Takes an exclusive lock (flock) on "gateway.lock" in the folder of the
// database at `path` (trimmed), creating the folder as Open does and the
// file with mode 0600. The lock is held through the descriptor it returns,
// which is kept open for the life of the process: one process per data
// folder. ErrDataFolderInUse (wrapped with the folder) when another process
// holds it; other failures name the file.
rt::Result<int> LockDataFolder(std::string_view path);

// Enabled for a possibly absent handle.
inline bool Enabled(const DB* db) { return db != nullptr && db->Enabled(); }

}  // namespace bellwick::db
