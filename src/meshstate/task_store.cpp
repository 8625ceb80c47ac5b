// The task tables of the mesh state store: executor tasks ("mesh_tasks") and
// caller-side stubs ("mesh_task_stubs"), with their column migrations.
#include <string>
#include <utility>

#include "mesh/mesh_time.h"
#include "meshstate/store.h"
#include "rt/json_text.h"
#include "rt/text.h"

namespace bellwick::meshstate {
namespace {

// A task is keyed by caller and task id together, a stub by task id alone. The JSON columns may be
// NULL, which stands for an empty string in the structs. IF NOT EXISTS leaves an older table as it
// is, so a column added here also needs a migration below. The stub table's pending_input comes
// from its migration even in a new database, which makes it the last column there.
constexpr const char* kTaskTables[] = {
    "CREATE TABLE IF NOT EXISTS mesh_tasks ("
    " caller_id TEXT NOT NULL,"
    " task_id TEXT NOT NULL,"
    " caller_fingerprint TEXT NOT NULL DEFAULT '',"
    " agent TEXT NOT NULL DEFAULT '',"
    " operation TEXT NOT NULL DEFAULT '',"
    " arguments_json TEXT,"
    " state TEXT NOT NULL,"
    " result_json TEXT,"
    " error_code TEXT NOT NULL DEFAULT '',"
    " error_message TEXT NOT NULL DEFAULT '',"
    " trace_id TEXT NOT NULL DEFAULT '',"
    " stream INTEGER NOT NULL DEFAULT 0,"
    " allow_input INTEGER NOT NULL DEFAULT 0,"
    " pending_input TEXT NOT NULL DEFAULT '',"
    " conversation_id TEXT NOT NULL DEFAULT '',"
    " created_at TEXT NOT NULL,"
    " updated_at TEXT NOT NULL,"
    " PRIMARY KEY (caller_id, task_id))",
    "CREATE TABLE IF NOT EXISTS mesh_task_stubs ("
    " task_id TEXT PRIMARY KEY,"
    " target TEXT NOT NULL,"
    " skill TEXT NOT NULL DEFAULT '',"
    " state TEXT NOT NULL,"
    " result_json TEXT,"
    " error_message TEXT NOT NULL DEFAULT '',"
    " notify_url TEXT NOT NULL DEFAULT '',"
    " completed_sync INTEGER NOT NULL DEFAULT 0,"
    " created_at TEXT NOT NULL,"
    " updated_at TEXT NOT NULL)",
};

// One added column: statement runs when table has no such column, and error is the prefix put on
// its failure.
struct columnMigration {
  const char* table;
  const char* column;
  const char* statement;
  const char* error;
};

// Columns that databases written before them lack.
constexpr columnMigration kTaskMigrations[] = {
    {"mesh_task_stubs", "notify_url",
     "ALTER TABLE mesh_task_stubs ADD COLUMN notify_url TEXT NOT NULL DEFAULT ''",
     "migrate mesh_task_stubs notify_url column"},
    {"mesh_tasks", "stream", "ALTER TABLE mesh_tasks ADD COLUMN stream INTEGER NOT NULL DEFAULT 0",
     "migrate mesh_tasks stream column"},
    {"mesh_tasks", "allow_input",
     "ALTER TABLE mesh_tasks ADD COLUMN allow_input INTEGER NOT NULL DEFAULT 0",
     "migrate mesh_tasks allow_input column"},
    {"mesh_tasks", "pending_input",
     "ALTER TABLE mesh_tasks ADD COLUMN pending_input TEXT NOT NULL DEFAULT ''",
     "migrate mesh_tasks pending_input column"},
    {"mesh_tasks", "conversation_id",
     "ALTER TABLE mesh_tasks ADD COLUMN conversation_id TEXT NOT NULL DEFAULT ''",
     "migrate mesh_tasks conversation_id column"},
    {"mesh_task_stubs", "pending_input",
     "ALTER TABLE mesh_task_stubs ADD COLUMN pending_input TEXT NOT NULL DEFAULT ''",
     "migrate mesh_task_stubs pending_input column"},
};

// The order here fixes the indexes scanTask reads, 0 for caller_id up to 16 for updated_at, so the
// two must change together. Naming the columns keeps that order in migrated databases, where added
// columns sit at the end of the table.
constexpr const char* kTaskColumns =
    "SELECT caller_id, task_id, caller_fingerprint, agent, operation, arguments_json, state, "
    "result_json, "
    "error_code, error_message, trace_id, stream, allow_input, pending_input, conversation_id, "
    "created_at, "
    "updated_at FROM mesh_tasks";

// Read by scanStub by position, from 0 for task_id to 10 for updated_at. pending_input is read at
// 7 although it is the table's last column.
constexpr const char* kStubColumns =
    "SELECT task_id, target, skill, state, result_json, error_message, notify_url, pending_input, "
    "completed_sync, created_at, updated_at FROM mesh_task_stubs";

// Used by both list methods when the given limit is below 1.
constexpr int kDefaultListLimit = 50;

// Stores an empty string as SQL NULL. The scan functions turn NULL back into an empty string, so a
// saved record loads equal to what was passed.
db::Param nullWhenEmpty(const std::string& s) {
  if (s.empty()) return nullptr;
  return s;
}

// The stored time text: exactly "YYYY-MM-DDTHH:MM:SS.fffffffffZ".
rt::Result<mesh::Time> parseTaskTime(const std::string& text) {
  // Thirty characters: 19 for the date and time down to seconds, the point at index 19, nine
  // digits at 20 to 28, and the Z at 29. \"2025-03-01T09:30:05.12Z\" has only 23 and is refused,
  // since text of another length would not sort in time order beside the rest.
  bool shaped = text.size() == 30 && text[10] == 'T' && text[19] == '.' && text[29] == 'Z';
  // Testing shaped first stops the loop at the first character that is not a digit, and keeps it
  // from indexing into text that is too short.
  for (size_t i = 20; shaped && i < 29; ++i) shaped = text[i] >= '0' && text[i] <= '9';
  std::optional<mesh::Time> t;
  // The shape test looks only at the separators and the fraction; whether the rest makes a time is
  // left to ParseTime.
  if (shaped) t = mesh::ParseTime(text);
  if (!t) {
    return rt::NewError("parsing time " + rt::JSONString(text) +
                        ": not a UTC time with nine fraction digits");
  }
  return *t;
}

// One row of the task select.
rt::Result<mesh::Task> scanTask(const db::Rows& row) {
  // The indexes follow kTaskColumns, so the row must come from that select.
  mesh::Task t;
  t.Caller = row.Text(0);
  t.TaskID = row.Text(1);
  t.CallerFingerprint = row.Text(2);
  t.Agent = row.Text(3);
  t.Operation = row.Text(4);
  t.Arguments = row.NullableText(5).value_or("");
  t.State = row.Text(6);
  t.Result = row.NullableText(7).value_or("");
  t.ErrorCode = row.Text(8);
  t.ErrorMessage = row.Text(9);
  t.TraceID = row.Text(10);
  t.Stream = row.Int64(11) != 0;
  t.AllowInput = row.Int64(12) != 0;
  t.PendingInput = row.NullableText(13).value_or("");
  t.Conversation = row.NullableText(14).value_or("");
  // A time that does not parse fails the whole row, and the prefix says which column it was.
  // created_at is read first, so it is the one reported when both are bad.
  rt::Result<mesh::Time> created = parseTaskTime(row.Text(15));
  if (!created) return rt::Wrap("parse mesh task created_at", created.error());
  t.CreatedAt = *created;
  rt::Result<mesh::Time> updated = parseTaskTime(row.Text(16));
  if (!updated) return rt::Wrap("parse mesh task updated_at", updated.error());
  t.UpdatedAt = *updated;
  return t;
}

// The stub counterpart of scanTask, with indexes that follow kStubColumns. Its errors already name
// the stub column, and the methods below pass them on without another prefix.
rt::Result<mesh::TaskStub> scanStub(const db::Rows& row) {
  mesh::TaskStub s;
  s.TaskID = row.Text(0);
  s.Target = row.Text(1);
  s.Skill = row.Text(2);
  s.State = row.Text(3);
  s.Result = row.NullableText(4).value_or("");
  s.ErrorMessage = row.Text(5);
  s.NotifyURL = row.Text(6);
  s.PendingInput = row.NullableText(7).value_or("");
  s.CompletedSync = row.Int64(8) != 0;
  rt::Result<mesh::Time> created = parseTaskTime(row.Text(9));
  if (!created) return rt::Wrap("parse stub created_at", created.error());
  s.CreatedAt = *created;
  rt::Result<mesh::Time> updated = parseTaskTime(row.Text(10));
  if (!updated) return rt::Wrap("parse stub updated_at", updated.error());
  s.UpdatedAt = *updated;
  return s;
}

}  // namespace

// Writes the one form parseTaskTime accepts. With nine fraction digits in each text, SQL can
// compare and sort times as strings: 05.12 becomes 05.120000000Z and sorts before 05.200000000Z.
// With the zeros trimmed, 05Z would sort after 05.2Z.
std::string formatTaskTime(mesh::Time t) { return mesh::FormatTimeFixed(t); }

// Creates the tables first, because the migrations alter them, and then adds the columns that are
// not there. It stops at the first failure. Running it again on a complete schema changes nothing,
// since existing tables and columns are skipped.
rt::Error Store::initTaskSchema() {
  for (const char* stmt : kTaskTables) {
    if (auto r = db_->Exec(stmt); !r) return rt::Wrap("init mesh task schema", r.error());
  }
  for (const columnMigration& m : kTaskMigrations) {
    // SQLite's ALTER TABLE fails on a column that already exists, so the check is what lets this
    // run at each start.
    if (taskColumnExists(m.table, m.column)) continue;
    if (auto r = db_->Exec(m.statement); !r) return rt::Wrap(m.error, r.error());
  }
  return {};
}

// Looks through the table's column list for an exact, case-sensitive match. An unknown table has
// no rows there and gives false.
bool Store::taskColumnExists(std::string_view table, std::string_view column) {
  // Only the two fixed table names reach this; a pragma takes no parameters.
  rt::Result<db::Rows> rows = db_->Query("PRAGMA table_info(" + std::string(table) + ")");
  // A failed query also gives false, as the result has no place for an error.
  if (!rows) return false;
  while (rows->Next()) {
    if (rows->Text(1) == column) return true;
  }
  return false;
}

// Inserts the task, or replaces every other column of the row with the same caller and id,
// created_at included. Fields left empty in t therefore clear what was stored, and a caller must
// pass the full record.
rt::Error Store::SaveTask(const mesh::Task& t) {
  // Trimming serves only this check. The ids are stored as passed, so \" acme/a\" and \"acme/a\"
  // are two callers.
  if (rt::TrimSpace(t.Caller).empty() || rt::TrimSpace(t.TaskID).empty()) {
    return rt::NewError("mesh task requires a caller and a task id");
  }
  // The values are bound by position and must follow the column list. A new column has to be added
  // to that list, to the placeholders, to the update part and to the values.
  auto r = db_->Exec(
      "INSERT INTO mesh_tasks (caller_id, task_id, caller_fingerprint, agent, operation, "
      "arguments_json, state, "
      "result_json, error_code, error_message, trace_id, stream, allow_input, pending_input, "
      "conversation_id, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(caller_id, task_id) DO UPDATE SET caller_fingerprint = "
      "excluded.caller_fingerprint, "
      "agent = excluded.agent, operation = excluded.operation, arguments_json = "
      "excluded.arguments_json, "
      "state = excluded.state, result_json = excluded.result_json, error_code = "
      "excluded.error_code, "
      "error_message = excluded.error_message, trace_id = excluded.trace_id, stream = "
      "excluded.stream, "
      "allow_input = excluded.allow_input, pending_input = excluded.pending_input, "
      "conversation_id = excluded.conversation_id, created_at = excluded.created_at, "
      "updated_at = excluded.updated_at",
      {t.Caller, t.TaskID, t.CallerFingerprint, t.Agent, t.Operation, nullWhenEmpty(t.Arguments),
       t.State, nullWhenEmpty(t.Result), t.ErrorCode, t.ErrorMessage, t.TraceID, int64_t{t.Stream},
       int64_t{t.AllowInput}, t.PendingInput, t.Conversation, formatTaskTime(t.CreatedAt),
       formatTaskTime(t.UpdatedAt)});
  if (!r) return rt::Wrap("save mesh task", r.error());
  return {};
}

// Has three outcomes: an error, an empty optional when no such task exists, and the task. The ids
// are compared as given, without trimming.
rt::Result<std::optional<mesh::Task>> Store::GetTask(std::string_view caller,
                                                     std::string_view taskID) {
  rt::Result<db::Rows> rows =
      db_->Query(std::string(kTaskColumns) + " WHERE caller_id = ? AND task_id = ?",
                 {std::string(caller), std::string(taskID)});
  if (!rows) return rows.error();
  if (!rows->Next()) {
    // Next returns false both at the end and on a failure, so Err has to be asked before the task
    // is reported as absent.
    if (rt::Error err = rows->Err()) return err;
    return std::optional<mesh::Task>();
  }
  rt::Result<mesh::Task> t = scanTask(*rows);
  if (!t) return t.error();
  return std::optional<mesh::Task>(std::move(*t));
}

// Builds the WHERE clause from the filter fields that are set. Each condition adds its values to
// params at the same moment, so the placeholders and the values stay in one order.
rt::Result<std::vector<mesh::Task>> Store::ListTasks(const mesh::TaskFilter& f) {
  std::vector<std::string> conds;
  db::Params params;
  // A blank caller sets no condition and lists the tasks of all callers.
  if (std::string caller(rt::TrimSpace(f.Caller)); !caller.empty()) {
    conds.push_back("caller_id = ?");
    params.push_back(std::move(caller));
  }
  if (!f.States.empty()) {
    // Writes one placeholder for each state: two states give \"state IN (?,?)\". An empty list is
    // left out above, so it means any state.
    std::string in = "state IN (";
    for (size_t i = 0; i < f.States.size(); ++i) {
      in += i ? ",?" : "?";
      params.push_back(f.States[i]);
    }
    conds.push_back(in + ")");
  }
  if (f.Before != mesh::Time{}) {
    // Compares the pair as a whole: with 10:00 and \"b\" it keeps tasks created before 10:00 and
    // those at 10:00 with an id below \"b\". With an empty id nothing at 10:00 qualifies, as no
    // text sorts below an empty one.
    conds.push_back("(created_at, task_id) < (?, ?)");
    params.push_back(formatTaskTime(f.Before));
    params.push_back(f.BeforeTaskID);
  }
  std::string sql = kTaskColumns;
  for (size_t i = 0; i < conds.size(); ++i) sql += (i ? " AND " : " WHERE ") + conds[i];
  // The order uses the same pair as the bound above. That lets a caller pass the last task of one
  // page as the bound of the next without losing or repeating tasks that share a time.
  sql += " ORDER BY created_at DESC, task_id DESC LIMIT ?";
  params.push_back(int64_t{f.Limit < 1 ? kDefaultListLimit : f.Limit});

  rt::Result<db::Rows> rows = db_->Query(sql, params);
  if (!rows) return rt::Wrap("list mesh tasks", rows.error());
  std::vector<mesh::Task> out;
  while (rows->Next()) {
    rt::Result<mesh::Task> t = scanTask(*rows);
    // One unreadable row fails the whole list; the tasks read so far are dropped.
    if (!t) return rt::Wrap("scan mesh task", t.error());
    out.push_back(std::move(*t));
  }
  if (rt::Error err = rows->Err()) return err;
  return out;
}

// Deletes tasks in one of the four finished states that were last updated before the cutoff, and
// returns how many went. A task updated exactly at the cutoff stays, and so does an unfinished one
// however old it is.
rt::Result<int64_t> Store::PruneTasks(mesh::Time cutoff) {
  auto r = db_->Exec(
      "DELETE FROM mesh_tasks WHERE updated_at < ? AND state IN ('completed', 'failed', "
      "'canceled', 'rejected')",
      {formatTaskTime(cutoff)});
  if (!r) return rt::Wrap("prune mesh tasks", r.error());
  return *r;
}

// Works like SaveTask with the task id as the whole key: a second save replaces every other
// column, created_at included. A blank id is refused, and any other id is stored untrimmed.
rt::Error Store::SaveTaskStub(const mesh::TaskStub& s) {
  if (rt::TrimSpace(s.TaskID).empty()) return rt::NewError("mesh task stub requires a task id");
  auto r = db_->Exec(
      "INSERT INTO mesh_task_stubs (task_id, target, skill, state, result_json, error_message, "
      "notify_url, "
      "pending_input, completed_sync, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?) "
      "ON CONFLICT(task_id) DO UPDATE SET target = excluded.target, skill = excluded.skill, "
      "state = excluded.state, result_json = excluded.result_json, error_message = "
      "excluded.error_message, "
      "notify_url = excluded.notify_url, pending_input = excluded.pending_input, "
      "completed_sync = excluded.completed_sync, created_at = excluded.created_at, "
      "updated_at = excluded.updated_at",
      {s.TaskID, s.Target, s.Skill, s.State, nullWhenEmpty(s.Result), s.ErrorMessage, s.NotifyURL,
       s.PendingInput, int64_t{s.CompletedSync}, formatTaskTime(s.CreatedAt),
       formatTaskTime(s.UpdatedAt)});
  if (!r) return rt::Wrap("save mesh task stub", r.error());
  return {};
}

// An unknown id gives an empty optional and no error, as in GetTask. Query errors get a prefix
// here, while scan errors carry their own.
rt::Result<std::optional<mesh::TaskStub>> Store::GetTaskStub(std::string_view taskID) {
  rt::Result<db::Rows> rows =
      db_->Query(std::string(kStubColumns) + " WHERE task_id = ?", {std::string(taskID)});
  if (!rows) return rt::Wrap("get mesh task stub", rows.error());
  if (!rows->Next()) {
    if (rt::Error err = rows->Err()) return rt::Wrap("get mesh task stub", err);
    return std::optional<mesh::TaskStub>();
  }
  rt::Result<mesh::TaskStub> s = scanStub(*rows);
  if (!s) return s.error();
  return std::optional<mesh::TaskStub>(std::move(*s));
}

// Lists the newest stubs first. A zero time sets no bound, and any other keeps only stubs created
// strictly before it. The bound is a time alone, with no id to separate stubs of the same time.
rt::Result<std::vector<mesh::TaskStub>> Store::ListTaskStubs(mesh::Time before, int limit) {
  std::string sql = kStubColumns;
  db::Params params;
  if (before != mesh::Time{}) {
    sql += " WHERE created_at < ?";
    params.push_back(formatTaskTime(before));
  }
  sql += " ORDER BY created_at DESC LIMIT ?";
  params.push_back(int64_t{limit <= 0 ? kDefaultListLimit : limit});
  rt::Result<db::Rows> rows = db_->Query(sql, params);
  if (!rows) return rt::Wrap("list mesh task stubs", rows.error());
  std::vector<mesh::TaskStub> out;
  while (rows->Next()) {
    rt::Result<mesh::TaskStub> s = scanStub(*rows);
    if (!s) return s.error();
    out.push_back(std::move(*s));
  }
  if (rt::Error err = rows->Err()) return err;
  return out;
}

}  // namespace bellwick::meshstate
