/*
 * Runs SQL on one SQLite file through a small pool of connections and guards the file's folder
 * with a lock. Open prepares the folder and file, builds the DB around a shared PoolState and
 * dials the first connection. A DB call takes a lease from PoolState::Acquire, works on its Conn,
 * and the connection goes back when the last shared_ptr to it dies: at the end of the call, or for
 * Query when the Rows is finished. Transaction keeps one lease for BEGIN, the callback and the
 * COMMIT or ROLLBACK. The pool's counters change under its mutex, while opening, closing and
 * rolling back connections happen outside it.
 */
#include "db/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "observability/log.h"
#include "rt/text.h"

namespace bellwick::db {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// Must run before the next call on the same connection, because SQLite keeps only the latest
// message. A null handle means SQLite could not even allocate the connection.
rt::Error SqliteError(sqlite3* db) {
  return rt::NewError(db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

// Takes the error number as an argument so that callers can save errno before a later system call
// overwrites it.
rt::Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return rt::NewError(std::string(op) + " " + path + ": " + std::strerror(err));
}

// The directory part of a path: "" for a bare name, "/" for a file at the root.
std::string DirName(const std::string& path) {
  // "data/gw.db" gives "data", "a//b" gives "a", "/gw.db" gives "/" and "gw.db" gives "".
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  std::string dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "/" : dir;
}

// Creates `dir` and every missing parent with mode 0700. Directories that
// already exist keep their modes.
rt::Error MkdirAll(const std::string& dir) {
  struct stat st {};
  // Stat comes first, so an existing folder ends the recursion without any mkdir. Something other
  // than a folder at that path is reported as ENOTDIR.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return ErrnoError("mkdir", dir, ENOTDIR);
  }
  std::string parent = DirName(dir);
  // Parents are made first. The recursion stops at a bare name, whose parent is "", and at the
  // root, which is its own parent.
  if (!parent.empty() && parent != dir) {
    if (rt::Error err = MkdirAll(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    // Another process or thread may have made the folder since the stat above; that counts as
    // success as long as it is a folder. errno is saved first because this second stat can change
    // it.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return ErrnoError("mkdir", dir, err);
  }
  return {};
}

// Creates the database file with mode 0600 when it does not exist yet, so it
// is never readable by others, not even between creation and the chmod. A
// failure here is left for SQLite to report when it opens the file.
void CreateOwnerOnly(const std::string& path) {
  // O_EXCL makes this fail on an existing file, which is then left untouched. The umask can only
  // take bits away from 0600, so the new file is never wider than that.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

rt::Error ChmodOwnerOnly(const std::string& path, bool may_be_missing) {
  if (::chmod(path.c_str(), 0600) == 0) return {};
  int err = errno;
  // Only ENOENT is forgiven, and only for files that need not exist; a refused chmod is still an
  // error.
  if (may_be_missing && err == ENOENT) return {};
  return ErrnoError("chmod", path, err);
}

// True when [p, end) holds only blanks and semicolons.
bool OnlyBlank(const char* p, const char* end) {
  // A null pointer counts as blank. SQL comments do not, since only white space and semicolons are
  // skipped.
  for (; p != nullptr && p < end; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') return false;
  }
  return true;
}

rt::Error ArgCountError(size_t want, size_t got) {
  return rt::NewError("sql: expected " + std::to_string(want) + " arguments, got " +
                      std::to_string(got));
}

// Binds the statement's parameters from params, starting at *next and leaving *next just past the
// last one used, so consecutive statements share one list. The caller must have checked that
// enough parameters remain; nothing is checked here.
rt::Error Bind(sqlite3* db, sqlite3_stmt* stmt, const Params& params, size_t* next) {
  int n = sqlite3_bind_parameter_count(stmt);
  for (int i = 1; i <= n; ++i, ++*next) {
    const Param& p = params[*next];
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(p)) {
      rc = sqlite3_bind_null(stmt, i);
    } else if (const auto* v = std::get_if<int64_t>(&p)) {
      rc = sqlite3_bind_int64(stmt, i, *v);
    } else if (const auto* d = std::get_if<double>(&p)) {
      rc = sqlite3_bind_double(stmt, i, *d);
    } else if (const auto* s = std::get_if<std::string>(&p)) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes. A Rows steps its statement after Query has
      // returned, when the caller's params may be gone.
      rc = sqlite3_bind_text64(stmt, i, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (const auto* b = std::get_if<Blob>(&p)) {
      // A zero-length zeroblob keeps an empty Blob an empty blob value, distinct from NULL.
      rc = b->bytes.empty()
               ? sqlite3_bind_zeroblob(stmt, i, 0)
               : sqlite3_bind_blob64(stmt, i, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return SqliteError(db);
  }
  return {};
}

// Owns a prepared statement and finalizes it on every way out of a scope; finalizing null does
// nothing. Release hands the statement to the caller and leaves the guard empty.
struct StmtGuard {
  sqlite3_stmt* stmt = nullptr;
  ~StmtGuard() { sqlite3_finalize(stmt); }
  sqlite3_stmt* Release() { return std::exchange(stmt, nullptr); }
};

std::string DoubleText(double d) {
  // to_chars writes the shortest text that reads back as the same double, such as "2.5" for 2.5.
  // That is at most 24 characters, so the buffer cannot run out.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Conn: one SQLite connection, used by one caller at a time (the pool hands
// it out under a lease).

class Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db) {}
  // A null handle is accepted here, which Dial relies on when SQLite could not allocate one.
  ~Conn() { sqlite3_close_v2(db_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Opens a connection on `path` in write-ahead-log mode with the busy
  // time-out set.
  static rt::Result<std::unique_ptr<Conn>> Dial(const std::string& path) {
    sqlite3* raw = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // SQLite usually returns a handle even when opening fails, and that handle must be closed too.
    // So the Conn takes it before the result is checked, and the message is read while the handle
    // is still alive.
    auto conn = std::make_unique<Conn>(raw);
    if (rc != SQLITE_OK) return SqliteError(raw);
    sqlite3_extended_result_codes(raw, 1);
    // The time-out first, so switching the journal waits for other connections.
    for (const char* pragma : {"PRAGMA busy_timeout=5000", "PRAGMA journal_mode=WAL"}) {
      // Opening alone does not read the file. Switching the journal mode does, so a file that is
      // not a database is first noticed here.
      rt::Result<int64_t> r = conn->Exec(pragma, {});
      if (!r) return r.error();
    }
    return conn;
  }

  // Every write goes through here (DB::Exec, a transaction's statements,
  // its BEGIN and COMMIT): a failure is logged (WARN "database write
  // failed" with SQLite's message, never the statement's values), the first
  // and every hundredth.
  rt::Result<int64_t> Exec(std::string_view sql, const Params& params) {
    rt::Result<int64_t> r = ExecStatements(sql, params);
    if (!r) {
      // One counter serves every connection of the process, because the static belongs to the
      // function and not to the Conn.
      static observability::Thinned failed;
      if (failed.Tick()) {
        observability::Warn("database write failed",
                            {{"err", r.error()}, {"count", failed.Count()}});
      }
    }
    return r;
  }

  // Runs the statements of sql one after another and returns the sum of the rows they changed.
  // Outside a transaction each statement commits by itself, so when a later one fails the earlier
  // ones stay in effect; Transaction makes a group all or nothing.
  rt::Result<int64_t> ExecStatements(std::string_view sql, const Params& params) {
    int64_t changed = 0;
    size_t next = 0;
    const char* p = sql.data();
    const char* end = sql.data() + sql.size();
    while (p < end) {
      StmtGuard g;
      const char* tail = nullptr;
      // The length is passed because a string_view need not end in a NUL. SQLite compiles the
      // first statement only and points tail at the rest.
      if (sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &g.stmt, &tail) != SQLITE_OK) {
        return SqliteError(db_);
      }
      p = tail != nullptr ? tail : end;
      if (g.stmt == nullptr) continue;  // blank or comment only
      size_t need = static_cast<size_t>(sqlite3_bind_parameter_count(g.stmt));
      bool last = OnlyBlank(p, end);
      // Too few parameters are caught before the statement runs. Too many can be told only at the
      // last statement: with two statements of one "?" each and three parameters, the first passes
      // (1 of 3) and the second fails (2 of 3).
      if (next + need > params.size() || (last && next + need != params.size())) {
        return ArgCountError(next + need, params.size());
      }
      if (rt::Error err = Bind(db_, g.stmt, params, &next)) return err;
      int64_t before = sqlite3_total_changes64(db_);
      int rc;
      while ((rc = sqlite3_step(g.stmt)) == SQLITE_ROW) {
      }
      if (rc != SQLITE_DONE) return SqliteError(db_);
      // sqlite3_changes64 keeps the count of the last INSERT, UPDATE or DELETE. Without comparing
      // the totals, a CREATE INDEX after a three-row insert would report 3 instead of 0.
      if (sqlite3_total_changes64(db_) != before) changed += sqlite3_changes64(db_);
    }
    if (next != params.size()) return ArgCountError(next, params.size());
    return changed;
  }

  // Prepares one statement with its parameters bound.
  rt::Result<sqlite3_stmt*> Prepare(std::string_view sql, const Params& params) {
    StmtGuard g;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &g.stmt, &tail) !=
        SQLITE_OK) {
      return SqliteError(db_);
    }
    if (g.stmt == nullptr) return rt::NewError("sql: empty query");
    // What follows the first statement would be silently ignored by SQLite, so it is refused
    // instead.
    if (!OnlyBlank(tail, sql.data() + sql.size())) {
      return rt::NewError("sql: a query holds one statement only");
    }
    size_t need = static_cast<size_t>(sqlite3_bind_parameter_count(g.stmt));
    if (need != params.size()) return ArgCountError(need, params.size());
    size_t next = 0;
    if (rt::Error err = Bind(db_, g.stmt, params, &next)) return err;
    // The caller now owns the statement; on the error returns above the guard finalizes it.
    return g.Release();
  }

  // Takes the lease itself and not just the Conn, because the Rows must keep the connection out of
  // the pool while its statement is alive. No row is read yet, so errors at run time appear in
  // Rows::Next.
  static rt::Result<Rows> Query(const std::shared_ptr<Conn>& self, std::string_view sql,
                                const Params& params) {
    rt::Result<sqlite3_stmt*> stmt = self->Prepare(sql, params);
    if (!stmt) return stmt.error();
    return Rows(self, *stmt);
  }

  // Copies the first row into cells and finalizes the statement before returning, so the Row needs
  // no connection. Further rows are not looked at.
  rt::Result<Row> QueryRow(std::string_view sql, const Params& params) {
    rt::Result<sqlite3_stmt*> prepared = Prepare(sql, params);
    if (!prepared) return prepared.error();
    StmtGuard g{*prepared};
    int rc = sqlite3_step(g.stmt);
    if (rc == SQLITE_DONE) return ErrNoRows;
    if (rc != SQLITE_ROW) return SqliteError(db_);
    int n = sqlite3_column_count(g.stmt);
    std::vector<Cell> cells;
    cells.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      switch (sqlite3_column_type(g.stmt, i)) {
        case SQLITE_NULL:
          cells.emplace_back(nullptr);
          break;
        case SQLITE_INTEGER:
          cells.emplace_back(static_cast<int64_t>(sqlite3_column_int64(g.stmt, i)));
          break;
        case SQLITE_FLOAT:
          cells.emplace_back(sqlite3_column_double(g.stmt, i));
          break;
        // Text and blobs both become string cells. SQLite gives a null pointer for an empty blob,
        // which then reads as an empty string.
        default: {
          const void* data = sqlite3_column_blob(g.stmt, i);
          int len = sqlite3_column_bytes(g.stmt, i);
          cells.emplace_back(
              std::string(static_cast<const char*>(data), data ? static_cast<size_t>(len) : 0));
        }
      }
    }
    return Row(std::move(cells));
  }

  // SQLite turns autocommit off between BEGIN and the COMMIT or ROLLBACK, including a rollback it
  // performs by itself after some errors.
  bool InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }
  sqlite3* raw() const { return db_; }

 private:
  sqlite3* db_;
};

// ---------------------------------------------------------------------------
// The pool. Connections are opened on demand up to kMaxOpenConns; a caller
// that finds none free waits on the condition variable. A connection is handed
// out as a shared_ptr whose deleter gives it back, so a Rows or a transaction
// keeps its connection exactly as long as it lives. The state is shared with
// every lease, so leases may outlive the DB object itself.

struct PoolState : std::enable_shared_from_this<PoolState> {
  explicit PoolState(std::string p) : path(std::move(p)) {}

  std::string path;
  // Guards idle, open and closed. The path is not changed after construction and is read without
  // the lock.
  std::mutex mu;
  std::condition_variable freed;
  std::vector<Conn*> idle;
  int open = 0;  // connections in existence, idle or leased
  bool closed = false;

  // Prefers an idle connection, then dials a new one while fewer than kMaxOpenConns exist, and
  // otherwise sleeps until one is freed. The loop checks everything again after each wake-up,
  // since another caller may have taken the connection or the pool may have closed.
  rt::Result<std::shared_ptr<Conn>> Acquire() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      if (closed) return ErrClosed;
      if (!idle.empty()) {
        Conn* c = idle.back();
        idle.pop_back();
        return Lease(c);
      }
      if (open < DB::kMaxOpenConns) break;
      freed.wait(lock);
    }
    // The slot is reserved before the lock is dropped, so callers dialing at the same time cannot
    // pass the limit together. Dialing may wait for a busy file, and holding the mutex would stall
    // the whole pool.
    ++open;
    lock.unlock();
    rt::Result<std::unique_ptr<Conn>> dialed = Conn::Dial(path);
    lock.lock();
    // The pool may have closed during the dial. In both cases the reserved slot is given up and
    // one waiter is woken to try it; without that a waiter could sleep on although a slot is free.
    if (!dialed || closed) {
      --open;
      freed.notify_one();
      if (!dialed) return dialed.error();
      lock.unlock();
      dialed->reset();
      return ErrClosed;
    }
    return Lease(dialed->release());
  }

  // The deleter holds a reference to the state, which keeps the mutex and counters alive until the
  // last lease ends. shared_from_this requires that the PoolState itself is owned by a shared_ptr.
  std::shared_ptr<Conn> Lease(Conn* c) {
    std::shared_ptr<PoolState> self = shared_from_this();
    return std::shared_ptr<Conn>(c, [self](Conn* conn) { self->Release(conn); });
  }

  void Release(Conn* c) {
    // A connection never goes back with a transaction still open on it.
    if (c->InTransaction()) sqlite3_exec(c->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    {
      // Nulling c marks the connection as kept, so the delete below does nothing. After Close the
      // connection is not put back: it leaves the count here and is deleted once the lock is
      // released.
      std::lock_guard<std::mutex> lock(mu);
      if (!closed && static_cast<int>(idle.size()) < DB::kMaxIdleConns) {
        idle.push_back(c);
        c = nullptr;
      } else {
        --open;
      }
    }
    freed.notify_one();
    delete c;
  }

  void Close() {
    std::vector<Conn*> drop;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (closed) return;
      closed = true;
      // Only idle connections are closed here. Leased ones stay counted in open until Release
      // finds the pool closed and deletes them.
      drop.swap(idle);
      open -= static_cast<int>(drop.size());
    }
    // Every waiter must wake to see closed and return ErrClosed; notify_one would leave the others
    // asleep.
    freed.notify_all();
    for (Conn* c : drop) delete c;
  }

  bool IsOpen() {
    std::lock_guard<std::mutex> lock(mu);
    return !closed;
  }
};

struct DB::Pool {
  std::shared_ptr<PoolState> state;
};

// ---------------------------------------------------------------------------
// Row

bool Row::IsNull(size_t i) const {
  // An index past the end reads as NULL in the accessors here, whereas operator[] throws.
  return i >= cells_.size() || std::holds_alternative<std::nullptr_t>(cells_[i]);
}

std::string Row::Text(size_t i) const { return NullableText(i).value_or(std::string()); }

std::optional<std::string> Row::NullableText(size_t i) const {
  if (i >= cells_.size()) return std::nullopt;
  const Cell& c = cells_[i];
  if (const auto* s = std::get_if<std::string>(&c)) return *s;
  if (const auto* v = std::get_if<int64_t>(&c)) return std::to_string(*v);
  if (const auto* d = std::get_if<double>(&c)) return DoubleText(*d);
  return std::nullopt;
}

// A double loses its fraction, so 2.9 reads 2. Text is read up to the first character that is not
// part of the number: "42abc" gives 42, while "abc", " 42" and a number too large for int64_t give
// 0.
int64_t Row::Int64(size_t i) const {
  if (i >= cells_.size()) return 0;
  const Cell& c = cells_[i];
  if (const auto* v = std::get_if<int64_t>(&c)) return *v;
  if (const auto* d = std::get_if<double>(&c)) return static_cast<int64_t>(*d);
  if (const auto* s = std::get_if<std::string>(&c)) {
    int64_t out = 0;
    std::from_chars(s->data(), s->data() + s->size(), out);
    return out;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Rows

Rows::Rows(std::shared_ptr<Conn> conn, sqlite3_stmt* stmt) : conn_(std::move(conn)), stmt_(stmt) {}

// The source is left finished, with no statement and no lease, so its Next returns false and its
// destructor does nothing.
Rows::Rows(Rows&& other) noexcept
    : conn_(std::move(other.conn_)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      err_(std::move(other.err_)),
      done_(std::exchange(other.done_, true)),
      row_(std::exchange(other.row_, false)) {}

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    // Finalizes the current statement and gives its connection back before the other result's are
    // taken over.
    Close();
    conn_ = std::move(other.conn_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    err_ = std::move(other.err_);
    done_ = std::exchange(other.done_, true);
    row_ = std::exchange(other.row_, false);
  }
  return *this;
}

Rows::~Rows() { Close(); }

bool Rows::Next() {
  row_ = false;
  if (done_ || stmt_ == nullptr) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    row_ = true;
    return true;
  }
  // The message is read before Close, which drops the lease; after that another thread may be
  // using the connection.
  if (rc != SQLITE_DONE) err_ = SqliteError(conn_->raw());
  Close();  // the end of the rows gives the connection back
  return false;
}

// Guards the column reads: SQLite leaves them undefined unless the statement is on a row and the
// index is in range. Before the first Next and after the last row, cells therefore read as NULL.
bool Rows::HasCell(int col) const {
  return row_ && stmt_ != nullptr && col >= 0 && col < sqlite3_column_count(stmt_);
}

bool Rows::IsNull(int col) const {
  return !HasCell(col) || sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

std::optional<std::string> Rows::NullableText(int col) const {
  if (IsNull(col)) return std::nullopt;
  // The text is fetched before its length, because the fetch may convert the value and
  // sqlite3_column_bytes then gives the length of the converted form.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int len = sqlite3_column_bytes(stmt_, col);
  return std::string(data != nullptr ? data : "", data != nullptr ? static_cast<size_t>(len) : 0);
}

std::string Rows::Text(int col) const { return NullableText(col).value_or(std::string()); }

int64_t Rows::Int64(int col) const {
  return IsNull(col) ? 0 : static_cast<int64_t>(sqlite3_column_int64(stmt_, col));
}

double Rows::Float64(int col) const { return IsNull(col) ? 0 : sqlite3_column_double(stmt_, col); }

// Can be called repeatedly. The statement is finalized before the lease is dropped, so the
// connection never returns to the pool with this statement still active.
void Rows::Close() {
  row_ = false;
  done_ = true;
  if (stmt_ != nullptr) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
  conn_.reset();
}

// ---------------------------------------------------------------------------
// Transactions

namespace {

class TxImpl final : public Tx {
 public:
  explicit TxImpl(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

  rt::Result<int64_t> Exec(std::string_view sql, const Params& params) override {
    return conn_->Exec(sql, params);
  }
  rt::Result<Rows> Query(std::string_view sql, const Params& params) override {
    return Conn::Query(conn_, sql, params);
  }
  rt::Result<Row> QueryRow(std::string_view sql, const Params& params) override {
    return conn_->QueryRow(sql, params);
  }

  void Rollback() {
    done_ = true;
    // SQLite may already have rolled back by itself after a serious error, and a second ROLLBACK
    // would then fail and be logged.
    if (conn_->InTransaction()) (void)conn_->Exec("ROLLBACK", {});
  }

  rt::Error Commit() {
    done_ = true;
    rt::Result<int64_t> r = conn_->Exec("COMMIT", {});
    if (!r) {
      // A failed COMMIT can leave the transaction open, for instance when the file is busy. It is
      // rolled back, and the caller gets the error of the COMMIT.
      if (conn_->InTransaction()) (void)conn_->Exec("ROLLBACK", {});
      return r.error();
    }
    return {};
  }

  bool done() const { return done_; }

 private:
  std::shared_ptr<Conn> conn_;
  bool done_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------
// DB

DB::DB(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}

// Leases may still be out at this point; they keep the PoolState alive and close their connections
// when they end.
DB::~DB() { Close(); }

bool DB::Enabled() const { return pool_ != nullptr && pool_->state->IsOpen(); }

void DB::Close() {
  if (pool_ != nullptr) pool_->state->Close();
}

rt::Result<int64_t> DB::Exec(std::string_view sql, const Params& params) {
  if (pool_ == nullptr) return ErrClosed;
  rt::Result<std::shared_ptr<Conn>> conn = pool_->state->Acquire();
  if (!conn) return conn.error();
  return (*conn)->Exec(sql, params);
}

rt::Result<Rows> DB::Query(std::string_view sql, const Params& params) {
  if (pool_ == nullptr) return ErrClosed;
  rt::Result<std::shared_ptr<Conn>> conn = pool_->state->Acquire();
  if (!conn) return conn.error();
  return Conn::Query(*conn, sql, params);
}

rt::Result<Row> DB::QueryRow(std::string_view sql, const Params& params) {
  if (pool_ == nullptr) return ErrClosed;
  rt::Result<std::shared_ptr<Conn>> conn = pool_->state->Acquire();
  if (!conn) return conn.error();
  return (*conn)->QueryRow(sql, params);
}

// A write made inside fn through the DB instead of the Tx uses another connection, and it would
// wait for this transaction's write lock until the busy time-out ends it.
rt::Error DB::Transaction(const std::function<rt::Error(Tx&)>& fn) {
  if (pool_ == nullptr) return ErrClosed;
  rt::Result<std::shared_ptr<Conn>> conn = pool_->state->Acquire();
  if (!conn) return conn.error();
  // IMMEDIATE takes the write lock at once, so waiting for another writer happens here, before fn
  // has done anything.
  rt::Result<int64_t> begun = (*conn)->Exec("BEGIN IMMEDIATE", {});
  if (!begun) return begun.error();
  TxImpl tx(*conn);
  // Covers an exception from fn. It is declared after tx and conn and so runs before either is
  // destroyed; after a normal Commit or Rollback done() is true and it does nothing.
  struct RollbackUnlessDone {
    TxImpl& tx;
    ~RollbackUnlessDone() {
      if (!tx.done()) tx.Rollback();
    }
  } guard{tx};
  rt::Error err = fn(tx);
  if (err) {
    tx.Rollback();
    return err;
  }
  return tx.Commit();
}

// ---------------------------------------------------------------------------
// The data folder's lock

std::string DataFolderOf(std::string_view raw_path) {
  std::string dir = DirName(std::string(rt::TrimASCIISpace(raw_path)));
  return dir.empty() ? "." : dir;
}

rt::Result<int> LockDataFolder(std::string_view raw_path) {
  const std::string dir = DataFolderOf(raw_path);
  if (dir != ".") {
    if (rt::Error err = MkdirAll(dir)) return rt::Wrap("create data folder", err);
  }
  const std::string file = (dir == "/" ? "" : dir) + "/gateway.lock";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return ErrnoError("open", file, errno);
  // The lock belongs to this opening of the file, so a second call conflicts even within the same
  // process. LOCK_NB reports that at once as EWOULDBLOCK instead of waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return rt::Wrap(dir, ErrDataFolderInUse);
    return ErrnoError("flock", file, err);
  }
  // The caller owns the descriptor, and closing it gives up the lock. The lock file itself stays
  // in the folder.
  return fd;
}

// ---------------------------------------------------------------------------
// Open

rt::Result<std::shared_ptr<DB>> Open(std::string_view raw_path) {
  std::string path(rt::TrimASCIISpace(raw_path));
  if (path.empty()) return rt::NewError("gateway database path is required");

  std::string dir = DirName(path);
  if (!dir.empty() && dir != ".") {
    if (rt::Error err = MkdirAll(dir)) return rt::Wrap("create sqlite directory", err);
  }

  // c_str() would end at the NUL, and a different, shorter path would be opened.
  if (path.find('\0') != std::string::npos) {
    return rt::Wrap("open sqlite", rt::NewError("path holds a NUL byte"));
  }
  if (int rc = sqlite3_initialize(); rc != SQLITE_OK) {
    return rt::Wrap("open sqlite", rt::NewError(sqlite3_errstr(rc)));
  }
  auto pool = std::make_unique<DB::Pool>();
  pool->state = std::make_shared<PoolState>(path);
  std::shared_ptr<DB> handle(new DB(std::move(pool)));

  // Has to come before the first Acquire, since SQLite would otherwise create the file with its
  // own default mode.
  CreateOwnerOnly(path);
  {
    // The ping: the first connection, which also switches the file to WAL.
    rt::Result<std::shared_ptr<Conn>> first = handle->pool_->state->Acquire();
    if (!first) {
      handle->Close();
      return rt::Wrap("ping sqlite", first.error());
    }
  }

  // SQLite gives "-wal" and "-shm" the mode of the main file, so once it is
  // 0600 later ones are too; narrow the ones already made from a wider file.
  for (const auto& [file, may_be_missing] :
       {std::pair{path, false}, std::pair{path + "-wal", true}, std::pair{path + "-shm", true}}) {
    if (rt::Error err = ChmodOwnerOnly(file, may_be_missing)) {
      handle->Close();
      return rt::Wrap("chmod sqlite file", err);
    }
  }
  return handle;
}

}  // namespace bellwick::db
