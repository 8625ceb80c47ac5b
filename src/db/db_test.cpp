/*
 * Tests the database handle against real SQLite files in temporary folders. The helpers at the top
 * give each test its own folder and restore the process's umask and working folder afterwards. A
 * table of cases covers Open, and the PoolTest fixture opens a new database per test for pooling,
 * statements, transactions and closing. Waiting is checked with futures: a short time-out shows
 * that a caller blocks, and a long one limits how long its wake-up may take. Raw SQLite
 * connections prepare or inspect files without going through the pool.
 */
#include "db/db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "observability/log_capture.h"

namespace bellwick::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives the permission bits without the file type. A path that cannot be read gives a value that
// equals no real mode, so a missing file fails the comparison instead of passing by accident.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

// A fresh folder that is removed with its contents at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "bw-db-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the writable buffer of a std::string and not
    // a literal.
    char* made = mkdtemp(tmpl.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from reporting a failure by exception, which must
    // not leave a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Keeps the umask at 0 for the test, so every mode checked below comes from
// the code under test and not from the process's mask.
class NoUmask {
 public:
  // umask returns the previous mask, which the destructor puts back. The mask belongs to the whole
  // process, so it would otherwise carry over into later tests.
  NoUmask() : old_(::umask(0)) {}
  ~NoUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Restores the working folder, which one case of the Open table changes.
class CwdGuard {
 public:
  CwdGuard() : old_(fs::current_path()) {}
  ~CwdGuard() { fs::current_path(old_); }

 private:
  fs::path old_;
};

void WriteFile(const std::string& path, const std::string& bytes) {
  // The stream is a temporary, so the file is flushed and closed by the end of this statement.
  std::ofstream(path, std::ios::binary) << bytes;
}

// A raw SQLite connection outside the pool, for preparing and inspecting files.
struct RawConn {
  sqlite3* db = nullptr;
  explicit RawConn(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  }
  ~RawConn() { sqlite3_close_v2(db); }
  // Runs all statements in the text and returns SQLite's result code, stopping at the first
  // failure.
  int Exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
};

// Throws instead of using ASSERT, which cannot be used in a function that returns a value.
// GoogleTest reports the exception as a failure of the test.
std::shared_ptr<DB> MustOpen(const std::string& path) {
  rt::Result<std::shared_ptr<DB>> h = Open(path);
  if (!h) throw std::runtime_error("open failed: " + h.error().Message());
  return *h;
}

// ---------------------------------------------------------------------------
// Open

struct OpenCase {
  // One call of Open with its preparation and expected outcome. The defaults let a success case
  // leave out the error fields and an error case leave out the check.
  const char* name;
  // Prepares the folder and gives the path to open (may keep a raw
  // connection alive in `hold`).
  std::function<std::string(const TempDir&, std::unique_ptr<RawConn>& hold)> setup;
  std::string want_err = {};  // empty: success; otherwise the whole text or its prefix
  bool err_is_prefix = false;
  std::string want_cause = {};  // text of the wrapped cause, when checked
  // Runs while the database is still open, because the "-wal" and "-shm" files vanish when the
  // last connection closes.
  std::function<void(const TempDir&, const std::string& path)> check = {};
};

TEST(Open, Cases) {
  // With a mask of 022, for example, a folder made with mode 0777 would show 0755, and a mode that
  // is too wide could go unnoticed.
  NoUmask no_umask;
  const OpenCase cases[] = {
      {"empty path", [](const TempDir&, auto&) { return std::string(); },
       "gateway database path is required"},
      {"white space only", [](const TempDir&, auto&) { return std::string(" \t\n "); },
       "gateway database path is required"},
      {"bare file name creates no folder",
       [](const TempDir& t, auto&) {
         fs::create_directory(t / "work");
         // A bare name is resolved against the working folder, so the case moves into an empty one
         // whose contents can be listed afterwards.
         fs::current_path(t / "work");
         return std::string("  gw.db \n");  // trimmed
       },
       "", false, "",
       [](const TempDir& t, const std::string&) {
         std::set<std::string> names;
         // Looks for folders and for the trimmed name only; SQLite's side files may be present too
         // and are not counted.
         for (const auto& e : fs::directory_iterator(t / "work")) {
           EXPECT_FALSE(e.is_directory()) << e.path();
           names.insert(e.path().filename().string());
         }
         EXPECT_TRUE(names.count("gw.db"));
         EXPECT_EQ(ModeOf(t / "work/gw.db"), 0600u);
       }},
      {"existing 0755 folder keeps its mode",
       [](const TempDir& t, auto&) {
         fs::create_directory(t / "data");
         ::chmod((t / "data").c_str(), 0755);
         return t / "data/gw.db";
       },
       "", false, "",
       [](const TempDir& t, const std::string& p) {
         // Open narrows the three database files but not a folder that was there before it.
         EXPECT_EQ(ModeOf(t / "data"), 0755u);
         EXPECT_EQ(ModeOf(p), 0600u);
         EXPECT_EQ(ModeOf(p + "-wal"), 0600u);
         EXPECT_EQ(ModeOf(p + "-shm"), 0600u);
       }},
      {"missing nested folders are created 0700",
       [](const TempDir& t, auto&) {
         fs::create_directory(t / "keep");
         ::chmod((t / "keep").c_str(), 0755);
         return t / "keep/a/b/gw.db";
       },
       "", false, "",
       [](const TempDir& t, const std::string& p) {
         // Only the two folders that were missing get 0700; the existing parent keeps the mode set
         // above.
         EXPECT_EQ(ModeOf(t / "keep"), 0755u);
         EXPECT_EQ(ModeOf(t / "keep/a"), 0700u);
         EXPECT_EQ(ModeOf(t / "keep/a/b"), 0700u);
         EXPECT_EQ(ModeOf(p), 0600u);
         EXPECT_EQ(ModeOf(p + "-wal"), 0600u);
         EXPECT_EQ(ModeOf(p + "-shm"), 0600u);
       }},
      {"existing 0644 database is narrowed with its wal and shm",
       [](const TempDir& t, std::unique_ptr<RawConn>& hold) {
         std::string p = t / "old.db";
         // The raw connection stays open in hold while Open runs. If it closed here, SQLite would
         // remove the side files and there would be no 0644 ones left to narrow.
         hold = std::make_unique<RawConn>(p);
         hold->Exec(
             "PRAGMA journal_mode=WAL; CREATE TABLE kept(v TEXT); INSERT INTO kept VALUES('x')");
         ::chmod(p.c_str(), 0644);
         ::chmod((p + "-wal").c_str(), 0644);
         ::chmod((p + "-shm").c_str(), 0644);
         return p;
       },
       "", false, "",
       [](const TempDir&, const std::string& p) {
         EXPECT_EQ(ModeOf(p), 0600u);
         EXPECT_EQ(ModeOf(p + "-wal"), 0600u);
         EXPECT_EQ(ModeOf(p + "-shm"), 0600u);
       }},
      {"not a database",
       [](const TempDir& t, auto&) {
         // The bytes lack SQLite's header. The file already exists, so it is not created anew, and
         // the failure comes from the first connection, which explains the "ping sqlite" text.
         WriteFile(t / "junk.db", std::string(8192, 'j'));
         return t / "junk.db";
       },
       "ping sqlite: file is not a database", false, "file is not a database"},
      {"path is a folder",
       [](const TempDir& t, auto&) {
         // Creating the file fails silently on a folder, and the error comes from SQLite's own
         // attempt to open it. Only the prefix is compared, so the test does not depend on
         // SQLite's wording.
         fs::create_directory(t / "adir");
         return t / "adir";
       },
       "ping sqlite: ", true},
      {"folder cannot be created under a regular file",
       [](const TempDir& t, auto&) {
         // "plain/sub" does not exist, so its parent is tried, and that turns out to be a regular
         // file.
         WriteFile(t / "plain", "x");
         return t / "plain/sub/gw.db";
       },
       "create sqlite directory: ", true, ""},
      {"NUL byte in the path",
       [](const TempDir& t, auto&) { return (t / "a") + std::string(1, '\0') + "b.db"; },
       "open sqlite: path holds a NUL byte", false, "path holds a NUL byte"},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    // Declared after the TempDir and so destroyed before it: the process leaves the folder before
    // it is removed.
    CwdGuard cwd;
    // Also declared after the TempDir, so a raw connection is closed while its files still exist.
    std::unique_ptr<RawConn> hold;
    std::string path = c.setup(t, hold);
    rt::Result<std::shared_ptr<DB>> h = Open(path);
    if (c.want_err.empty()) {
      ASSERT_TRUE(h.ok()) << h.error().Message();
      EXPECT_TRUE((*h)->Enabled());
      // A write shows that the handle works, and it goes through WAL, so the side files exist when
      // check looks at their modes.
      rt::Result<int64_t> n = (*h)->Exec("CREATE TABLE IF NOT EXISTS t(v TEXT)");
      EXPECT_TRUE(n.ok()) << n.error().Message();
      if (c.check) c.check(t, path);
      (*h)->Close();
      continue;
    }
    ASSERT_FALSE(h.ok());
    std::string msg = h.error().Message();
    if (c.err_is_prefix) {
      // rfind with position 0 can match only at the start, which makes this a prefix test. The
      // next line demands some text after the prefix, so an error without a cause fails.
      EXPECT_EQ(msg.rfind(c.want_err, 0), 0u) << msg;
      EXPECT_GT(msg.size(), c.want_err.size()) << "no cause in " << msg;
    } else {
      EXPECT_EQ(msg, c.want_err);
    }
    if (!c.want_cause.empty()) {
      EXPECT_EQ(h.error().Cause().Message(), c.want_cause);
    }
  }
}

TEST(Open, CreateDirectoryCauseIsInspectable) {
  TempDir t;
  WriteFile(t / "plain", "x");
  rt::Result<std::shared_ptr<DB>> h = Open(t / "plain/sub/gw.db");
  ASSERT_FALSE(h.ok());
  // Phrase gives the added context alone and Cause the error below it, so a caller can look at
  // either without parsing the joined message.
  EXPECT_EQ(h.error().Phrase(), "create sqlite directory");
  EXPECT_NE(h.error().Cause().Message().find("Not a directory"), std::string::npos)
      << h.error().Message();
}

TEST(Open, ExistingDataSurvivesAndLaterWalFilesAreOwnerOnly) {
  // Without a mask, the modes of the side files checked below come from the main file alone.
  NoUmask no_umask;
  TempDir t;
  std::string p = t / "gw.db";
  {
    auto d = MustOpen(p);
    ASSERT_TRUE(d->Exec("CREATE TABLE kv(k TEXT PRIMARY KEY, v TEXT)").ok());
    ASSERT_TRUE(d->Exec("INSERT INTO kv VALUES(?, ?)", {std::string("a"), std::string("1")}).ok());
    d->Close();
  }
  // Every connection is closed: SQLite removed the side files.
  EXPECT_FALSE(fs::exists(p + "-wal"));
  // A later writer recreates them from the main file's mode, whatever the umask.
  {
    RawConn raw(p);
    ASSERT_EQ(raw.Exec("PRAGMA journal_mode=WAL; INSERT INTO kv VALUES('b', '2')"), SQLITE_OK);
    // Checked inside the block, since the raw connection removes the side files again when it
    // closes.
    EXPECT_EQ(ModeOf(p + "-wal"), 0600u);
    EXPECT_EQ(ModeOf(p + "-shm"), 0600u);
  }
  auto d = MustOpen(p);
  rt::Result<Row> row = d->QueryRow("SELECT count(*) FROM kv");
  ASSERT_TRUE(row.ok()) << row.error().Message();
  // One row was written through the pool and one by the raw connection.
  EXPECT_EQ(row->Int64(0), 2);
}

// ---------------------------------------------------------------------------
// Pool

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { d_ = MustOpen(dir_ / "gw.db"); }
  // Declared before the handle, so the handle is destroyed first and the folder is removed after
  // it.
  TempDir dir_;
  std::shared_ptr<DB> d_;
};

// Four held results pin four connections; each reports WAL and the busy
// time-out, and a fifth user waits until one is given back.
TEST_F(PoolTest, FourConnectionsEachConfiguredAndAFifthWaits) {
  std::vector<Rows> held;
  for (int i = 0; i < DB::kMaxOpenConns; ++i) {
    rt::Result<Rows> r = d_->Query("SELECT * FROM pragma_journal_mode, pragma_busy_timeout");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_TRUE(r->Next()) << r->Err().Message();
    EXPECT_EQ(r->Text(0), "wal") << "connection " << i;
    EXPECT_EQ(r->Int64(1), 5000) << "connection " << i;
    // Moving the Rows keeps its lease, so every turn of the loop forces the pool to open another
    // connection.
    held.push_back(std::move(*r));
  }

  // The lambda holds its own shared_ptr, so the handle stays alive for as long as the thread uses
  // it.
  auto fifth = std::async(std::launch::async, [d = d_] {
    rt::Result<Row> r = d->QueryRow("SELECT 7");
    return r.ok() ? r->Int64(0) : int64_t{-1};
  });
  EXPECT_EQ(fifth.wait_for(100ms), std::future_status::timeout) << "fifth user did not wait";
  // Closing one result gives its connection back, which must wake the waiting thread.
  held.back().Close();
  ASSERT_EQ(fifth.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fifth.get(), 7);
}

TEST_F(PoolTest, CloseWakesAWaitingUserWithErrClosed) {
  std::vector<Rows> held;
  for (int i = 0; i < DB::kMaxOpenConns; ++i) {
    // Query takes its connection before any row is read, so not calling Next is enough to use up
    // the pool.
    rt::Result<Rows> r = d_->Query("SELECT 1");
    ASSERT_TRUE(r.ok());
    held.push_back(std::move(*r));
  }
  auto waiter = std::async(std::launch::async, [d = d_] { return d->Exec("SELECT 1").error(); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  // No connection has been given back at this point, so the wake-up can come only from Close.
  d_->Close();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(rt::Is(waiter.get(), ErrClosed));
  // Results still held finish on their own connections.
  ASSERT_TRUE(held[0].Next());
  EXPECT_EQ(held[0].Int64(0), 1);
}

TEST_F(PoolTest, ManyThreadsShareThePool) {
  ASSERT_TRUE(d_->Exec("CREATE TABLE n(v INTEGER)").ok());
  // Three times as many threads as connections, so callers must wait for each other. Writers on
  // different connections also meet at SQLite's write lock, where the busy time-out has to absorb
  // the wait.
  constexpr int kThreads = 12, kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!d_->Exec("INSERT INTO n VALUES(?)", {int64_t{t * 1000 + i}}).ok()) ++failures;
        // The result is never read. Its destructor must return the connection, or the pool would
        // run dry after a few turns and the test would hang.
        rt::Result<Rows> rows = d_->Query("SELECT v FROM n LIMIT 3");
        if (!rows.ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 12 threads with 25 inserts each make 300 rows.
  EXPECT_EQ(d_->QueryRow("SELECT count(*) FROM n")->Int64(0), kThreads * kEach);
}

// ---------------------------------------------------------------------------
// Statements

TEST_F(PoolTest, ExecReportsChangedRows) {
  // Dereferencing the result takes the changed-row count directly. Creating a table changes no
  // rows and gives 0.
  ASSERT_EQ(*d_->Exec("CREATE TABLE a(id INTEGER PRIMARY KEY, name TEXT)"), 0);
  EXPECT_EQ(*d_->Exec("INSERT INTO a(name) VALUES (?), (?), (?)",
                      {std::string("x"), std::string("y"), std::string("y")}),
            3);
  // The table holds x, y and y, so two rows match.
  EXPECT_EQ(*d_->Exec("UPDATE a SET name = ? WHERE name = ?", {std::string("z"), std::string("y")}),
            2);
  EXPECT_EQ(*d_->Exec("DELETE FROM a WHERE name = ?", {std::string("none")}), 0);
  // The last statement that changed rows counted 2, before a DELETE that matched none. Creating an
  // index must report 0 and not repeat an older count.
  EXPECT_EQ(*d_->Exec("CREATE INDEX a_name ON a(name)"), 0);
  // Several statements in one text, parameters bound in order.
  EXPECT_EQ(*d_->Exec("INSERT INTO a(name) VALUES (?); DELETE FROM a WHERE name = ?;",
                      {std::string("w"), std::string("x")}),
            2);
}

TEST_F(PoolTest, StatementErrors) {
  ASSERT_TRUE(d_->Exec("CREATE TABLE u(k TEXT PRIMARY KEY)").ok());
  ASSERT_TRUE(d_->Exec("INSERT INTO u VALUES(?)", {std::string("a")}).ok());
  struct Case {
    const char* sql;
    Params params;
    // Only a part is compared, as the full wording of a syntax error belongs to SQLite.
    std::string want;  // a part of the message
  } cases[] = {
      {"INSERT INTO u VALUES(?)", {std::string("a")}, "UNIQUE constraint failed: u.k"},
      {"SELEC 1", {}, "syntax error"},
      {"INSERT INTO u VALUES(?)", {}, "sql: expected 1 arguments, got 0"},
      {"INSERT INTO u VALUES(?)",
       {std::string("b"), std::string("c")},
       "sql: expected 1 arguments, got 2"},
  };
  for (const Case& c : cases) {
    rt::Result<int64_t> r = d_->Exec(c.sql, c.params);
    ASSERT_FALSE(r.ok()) << c.sql;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
  // The row "b" was not inserted: surplus parameters are refused before the statement runs, not
  // after.
  EXPECT_EQ(d_->QueryRow("SELECT count(*) FROM u")->Int64(0), 1);
  // Query accepts a single statement, unlike Exec, which runs several.
  EXPECT_FALSE(d_->Query("SELECT 1; SELECT 2").ok());
}

// A failed write leaves a WARN line with SQLite's message, the first and
// every hundredth, never a value of the statement.
TEST_F(PoolTest, FailedWritesAreLoggedThinnedWithoutTheirValues) {
  ASSERT_TRUE(d_->Exec("CREATE TABLE w(k TEXT PRIMARY KEY)").ok());
  const std::string secret = "tok-3b1f9e";
  // The first insert succeeds and is made before the capture begins. Each later one repeats the
  // key and breaks the constraint.
  ASSERT_TRUE(d_->Exec("INSERT INTO w VALUES(?)", {secret}).ok());
  observability::LogCapture logs;
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(d_->Exec("INSERT INTO w VALUES(?)", {secret}).ok());
  const std::vector<std::string> lines = logs.Matching("msg=\"database write failed\"");
  ASSERT_EQ(lines.size(), 2u);  // 200 failures in a row hold two hundredths
  for (const std::string& l : lines) {
    EXPECT_NE(l.find("level=WARN"), std::string::npos) << l;
    EXPECT_NE(l.find("UNIQUE constraint failed: w.k"), std::string::npos) << l;
    EXPECT_EQ(l.find(secret), std::string::npos) << l;
  }
  // Reads do not pass through the logging path, so the number of captured lines must stay the
  // same.
  EXPECT_TRUE(d_->QueryRow("SELECT count(*) FROM w").ok());
  EXPECT_EQ(logs.Matching("msg=\"database write failed\"").size(), 2u) << "reads are not writes";
}

// One holder of a data folder at a time: a second lock of the same folder
// fails with ErrDataFolderInUse until the first descriptor is closed.
TEST(LockDataFolder, OneHolderAtATime) {
  TempDir dir;
  const std::string db = dir / "nested/gw.db";
  // The "nested" folder does not exist yet; taking the lock creates it.
  rt::Result<int> first = LockDataFolder(db);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(ModeOf(dir / "nested/gateway.lock"), 0600u);
  // The spaces are trimmed, so this names the same folder. The conflict arises within one process
  // because flock ties the lock to each separate opening of the file.
  rt::Result<int> second = LockDataFolder(" " + db + " ");
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(rt::Is(second.error(), ErrDataFolderInUse)) << second.error().Message();
  EXPECT_EQ(second.error().Message(), (dir / "nested") + ": data folder is in use");
  EXPECT_EQ(DataFolderOf(db), (dir / "nested"));
  EXPECT_EQ(DataFolderOf("gw.db"), ".");
  ::close(*first);
  // The lock file is still there, but with the first descriptor closed nobody holds it, so an
  // existing file alone does not block a new holder.
  rt::Result<int> again = LockDataFolder(db);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  ::close(*again);
}

TEST_F(PoolTest, ParametersAreDataNotSql) {
  ASSERT_TRUE(d_->Exec("CREATE TABLE p(s TEXT, i INTEGER, f REAL, b BLOB)").ok());
  // Pasted into the statement's text, this would close the string and drop the table. Bound as a
  // parameter it must come back unchanged.
  const std::string hostile = "x'); DROP TABLE p; --";
  // The length is given because the text holds a NUL, at which a plain literal would be cut off.
  const std::string bytes("\x00\x01\xff", 3);
  ASSERT_TRUE(d_->Exec("INSERT INTO p VALUES(?, ?, ?, ?)",
                       {hostile, int64_t{-9007199254740993}, 2.5, Blob{bytes}})
                  .ok());
  rt::Result<Row> row = d_->QueryRow("SELECT s, i, f, b FROM p WHERE s = ?", {hostile});
  ASSERT_TRUE(row.ok()) << row.error().Message();
  EXPECT_EQ(row->Text(0), hostile);
  // This is -(2^53 + 1), which a double cannot hold exactly, so any detour through floating point
  // would change it.
  EXPECT_EQ(row->Int64(1), -9007199254740993);
  // std::get throws if the cell has another type, so this also checks that a REAL column arrives
  // as a double.
  EXPECT_EQ(std::get<double>((*row)[2]), 2.5);
  EXPECT_EQ(row->Text(3), bytes);
}

TEST_F(PoolTest, QueryRowWithoutRowGivesErrNoRows) {
  ASSERT_TRUE(d_->Exec("CREATE TABLE e(v TEXT)").ok());
  rt::Result<Row> row = d_->QueryRow("SELECT v FROM e WHERE v = ?", {std::string("missing")});
  ASSERT_FALSE(row.ok());
  // An empty result is told apart from a real failure by comparing with ErrNoRows, not by its
  // text.
  EXPECT_TRUE(rt::Is(row.error(), ErrNoRows));
}

TEST_F(PoolTest, NullsReadAsEmptyOrAbsent) {
  ASSERT_TRUE(d_->Exec("CREATE TABLE nn(id INTEGER, name TEXT, n INTEGER)").ok());
  // The two nullptr parameters fill name and n of the first row; the second row is written out as
  // a contrast.
  ASSERT_TRUE(d_->Exec("INSERT INTO nn VALUES (1, ?, ?), (2, 'bob', 42)", {nullptr, nullptr}).ok());

  rt::Result<Rows> rows = d_->Query("SELECT id, name, n FROM nn ORDER BY id");
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(rows->Next());
  EXPECT_TRUE(rows->IsNull(1));
  EXPECT_EQ(rows->NullableText(1), std::nullopt);
  EXPECT_EQ(rows->Text(1), "");
  // A NULL number reads as 0, so a caller who needs the difference has to ask IsNull.
  EXPECT_EQ(rows->Int64(2), 0);
  ASSERT_TRUE(rows->Next());
  EXPECT_FALSE(rows->IsNull(1));
  EXPECT_EQ(rows->NullableText(1), std::optional<std::string>("bob"));
  EXPECT_EQ(rows->Int64(2), 42);
  EXPECT_FALSE(rows->Next());
  EXPECT_TRUE(rows->Err().ok());
  EXPECT_FALSE(rows->Next());  // stays at the end

  // The same checks on a Row, which keeps copied cells and has its own accessors instead of
  // reading from a live statement.
  rt::Result<Row> row = d_->QueryRow("SELECT name, n FROM nn WHERE id = 1");
  ASSERT_TRUE(row.ok());
  EXPECT_TRUE(row->IsNull(0));
  EXPECT_EQ(row->NullableText(0), std::nullopt);
  EXPECT_EQ(row->Text(0), "");
  EXPECT_EQ(row->Int64(1), 0);
}

TEST_F(PoolTest, RowsReportsAnErrorThatEndsIteration) {
  // abs() of the smallest integer overflows at run time, on the second row.
  rt::Result<Rows> rows =
      d_->Query("SELECT abs(v) FROM (SELECT 1 AS v UNION ALL SELECT -9223372036854775808)");
  // Query only prepares the statement, so it succeeds even though stepping will fail.
  ASSERT_TRUE(rows.ok());
  int seen = 0;
  while (rows->Next()) ++seen;
  EXPECT_EQ(seen, 1);
  // Next returns false both at the end and on an error, so Err is the only way to learn that rows
  // are missing.
  EXPECT_NE(rows->Err().Message().find("integer overflow"), std::string::npos)
      << rows->Err().Message();
}

// ---------------------------------------------------------------------------
// Transactions

TEST_F(PoolTest, TransactionStaysOnOneConnection) {
  ASSERT_TRUE(d_->Exec("CREATE TABLE tx(v INTEGER)").ok());
  rt::Error err = d_->Transaction([&](Tx& tx) -> rt::Error {
    // A temporary table lives on one connection only.
    if (auto r = tx.Exec("CREATE TEMP TABLE scratch(v INTEGER)", {}); !r) return r.error();
    // Works only if this statement runs on the connection that created the table; on another one
    // "scratch" would not exist.
    if (auto r = tx.Exec("INSERT INTO scratch VALUES (5)", {}); !r) return r.error();
    if (auto r = tx.Exec("INSERT INTO tx SELECT v FROM scratch", {}); !r) return r.error();
    rt::Result<Row> inside = tx.QueryRow("SELECT count(*) FROM tx", {});
    // The transaction sees its own uncommitted row.
    EXPECT_EQ(inside->Int64(0), 1);
    // Another connection does not see the uncommitted row.
    EXPECT_EQ(d_->QueryRow("SELECT count(*) FROM tx")->Int64(0), 0);
    // The result is local to the callback, so its statement is finalized before the COMMIT.
    rt::Result<Rows> rows = tx.Query("SELECT v FROM scratch", {});
    EXPECT_TRUE(rows.ok() && rows->Next() && rows->Int64(0) == 5);
    return {};
  });
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(d_->QueryRow("SELECT count(*) FROM tx")->Int64(0), 1);
}

TEST_F(PoolTest, TransactionRollsBackOnErrorAndOnThrow) {
  ASSERT_TRUE(d_->Exec("CREATE TABLE rb(v INTEGER)").ok());
  const rt::Error kStop = rt::NewError("stop");
  rt::Error err = d_->Transaction([&](Tx& tx) -> rt::Error {
    EXPECT_TRUE(tx.Exec("INSERT INTO rb VALUES (1)", {}).ok());
    return kStop;
  });
  // Transaction passes on the callback's own error, which is still recognised as kStop.
  EXPECT_TRUE(rt::Is(err, kStop));
  EXPECT_EQ(d_->QueryRow("SELECT count(*) FROM rb")->Int64(0), 0);

  // The exception must reach the caller, and the insert must be undone on the way.
  EXPECT_THROW(d_->Transaction([&](Tx& tx) -> rt::Error {
    EXPECT_TRUE(tx.Exec("INSERT INTO rb VALUES (2)", {}).ok());
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(d_->QueryRow("SELECT count(*) FROM rb")->Int64(0), 0);

  // The pool still works and no connection was left inside a transaction.
  for (int i = 0; i < DB::kMaxOpenConns + 1; ++i) {
    // BEGIN fails on a connection that is already inside a transaction, so one left behind by the
    // rollbacks above would show up here.
    ASSERT_TRUE(d_->Transaction([](Tx& tx) -> rt::Error {
                    // The error of a successful Exec is the empty one, which tells Transaction to
                    // commit.
                    return tx.Exec("INSERT INTO rb VALUES (3)", {}).error();
                  }).ok());
  }
  EXPECT_EQ(d_->QueryRow("SELECT count(*) FROM rb")->Int64(0), DB::kMaxOpenConns + 1);
}

// ---------------------------------------------------------------------------
// Close

TEST_F(PoolTest, EveryCallAfterCloseGivesErrClosed) {
  ASSERT_TRUE(d_->Exec("CREATE TABLE c(v INTEGER)").ok());
  // Taken before the close and kept, to check below that a running result outlives both the pool
  // and the handle.
  rt::Result<Rows> open_rows = d_->Query("SELECT 1");
  ASSERT_TRUE(open_rows.ok());
  d_->Close();
  d_->Close();  // twice is fine
  EXPECT_FALSE(d_->Enabled());
  EXPECT_FALSE(Enabled(d_.get()));
  EXPECT_FALSE(Enabled(nullptr));
  EXPECT_TRUE(rt::Is(d_->Exec("INSERT INTO c VALUES (1)").error(), ErrClosed));
  EXPECT_TRUE(rt::Is(d_->Query("SELECT 1").error(), ErrClosed));
  EXPECT_TRUE(rt::Is(d_->QueryRow("SELECT 1").error(), ErrClosed));
  // Records whether the callback was called: with no connection to be had, it must not run at all.
  bool ran = false;
  EXPECT_TRUE(rt::Is(d_->Transaction([&](Tx&) -> rt::Error {
    ran = true;
    return {};
  }),
                     ErrClosed));
  EXPECT_FALSE(ran);
  // A result taken before Close still reads, and closes its connection when done.
  ASSERT_TRUE(open_rows->Next());
  EXPECT_EQ(open_rows->Int64(0), 1);
  d_.reset();  // the handle goes away before the result
  // Reaching the end gives the connection back to a pool whose handle is gone. That works because
  // the lease itself keeps the pool's state alive.
  EXPECT_FALSE(open_rows->Next());
}

TEST(Close, RacesWithLateCallers) {
  TempDir t;
  auto d = MustOpen(t / "gw.db");
  ASSERT_TRUE(d->Exec("CREATE TABLE r(v INTEGER)").ok());
  std::vector<std::thread> threads;
  // ok counts successful writes and shows when the threads are under way. bad counts failures
  // other than ErrClosed, the only error a caller may see from the race.
  std::atomic<int> bad{0}, ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        rt::Result<int64_t> r = d->Exec("INSERT INTO r VALUES (1)");
        if (r.ok()) {
          ++ok;
        } else if (!rt::Is(r.error(), ErrClosed)) {
          ++bad;
        }
        rt::Result<Rows> rows = d->Query("SELECT v FROM r LIMIT 1");
        // The result is dropped at the end of each turn, so connections are also being given back
        // while Close runs.
        if (rows.ok()) rows->Next();
      }
    });
  }
  // Close while the callers are busy: once some of them have got through.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ok.load() < 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Some threads may now be waiting for a connection, dialing one or using one; each of these must
  // end in success or ErrClosed.
  d->Close();
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(rt::Is(d->Exec("SELECT 1").error(), ErrClosed));
}

}  // namespace
}  // namespace bellwick::db
