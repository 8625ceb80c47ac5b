/*
 * Checks the task and stub tables of the store: saving and loading, listing by page, pruning,
 * migrating older tables and reporting errors. The fixture opens an empty database file for each
 * test, but the test makes the store itself, so it can first create tables in an older layout.
 * Making the store then creates or migrates the tables. Records go in through the store and are
 * compared whole after loading, while raw SQL looks at the stored text or plants values the save
 * methods would not write.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "mesh/mesh_time.h"
#include "meshstate/store.h"

namespace bellwick::meshstate {
namespace {

using namespace std::chrono_literals;

// A malformed time text makes value() throw, so a typing error in a test fails it at once.
mesh::Time At(const char* text) { return mesh::ParseTime(text).value(); }

// Builds a task with only the key, state and times set. Both times are equal, so a test that needs
// an update time of its own sets it afterwards.
mesh::Task Task(std::string caller, std::string id, const char* created,
                std::string state = "queued") {
  mesh::Task t;
  t.Caller = std::move(caller);
  t.TaskID = std::move(id);
  t.State = std::move(state);
  t.CreatedAt = At(created);
  t.UpdatedAt = t.CreatedAt;
  return t;
}

// Fills the columns that have no default in the stub table and leaves the rest empty.
mesh::TaskStub Stub(std::string id, const char* created) {
  mesh::TaskStub s;
  s.TaskID = std::move(id);
  s.Target = "acme/b";
  s.State = "working";
  s.CreatedAt = At(created);
  s.UpdatedAt = s.CreatedAt;
  return s;
}

// Reduces a list to its ids in the order given, so one comparison checks both which tasks came
// back and how they were sorted.
std::vector<std::string> IDs(const std::vector<mesh::Task>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t.TaskID);
  return out;
}

// Holds the database only. Each test calls Open when it wants the store, because that call is what
// creates or migrates the tables.
class MeshTaskStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp puts the real name in place of the X characters.
    char tmpl[] = "/tmp/meshtasks-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto opened = db::Open(dir_ + "/gateway.db");
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    db_ = *opened;
  }
  void TearDown() override {
    db_->Close();
    std::filesystem::remove_all(dir_);
  }
  // Uses EXPECT because the ASSERT macros return without a value and so work only in void
  // functions. On failure the result is null. Calling it twice makes two stores on the same
  // database.
  std::shared_ptr<Store> Open() {
    auto s = NewStore(db_);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : nullptr;
  }
  // A failed query comes back as its message in angle brackets, so the mismatch printed by the
  // test shows the cause.
  std::string Cell(const std::string& sql) {
    auto row = db_->QueryRow(sql);
    return row.ok() ? row->Text(0) : "<" + row.error().Message() + ">";
  }
  // Every column of a table as "name type notnull default" lines.
  std::string Columns(const std::string& table) {
    auto rows = db_->Query("PRAGMA table_info(" + table + ")");
    std::string out;
    while (rows->Next()) {
      // In table_info, columns 1 to 4 are the name, the type, the NOT NULL flag and the default. A
      // column without a default leaves the last part empty, so its line ends in a space.
      out += rows->Text(1) + " " + rows->Text(2) + " " + rows->Text(3) + " " + rows->Text(4) + "\n";
    }
    return out;
  }

  std::string dir_;
  std::shared_ptr<db::DB> db_;
};

TEST_F(MeshTaskStoreTest, TasksRoundTripAndUpsertPerCallerAndID) {
  auto store = Open();
  // Every field is set to something other than empty or false, so a column left out of the save or
  // the load makes the comparison below fail.
  mesh::Task full = Task("acme/a", "t-1", "2025-03-01T09:30:05.12Z", "input-required");
  full.CallerFingerprint = "sha256:00112233";
  full.Agent = "agent-7";
  full.Operation = "task";
  full.Arguments = R"({"prompt":"hi"})";
  full.Result = R"({"text":"partial"})";
  full.ErrorCode = "x";
  full.ErrorMessage = "why";
  full.TraceID = "trace";
  full.Stream = true;
  full.AllowInput = true;
  full.PendingInput = "which file?";
  full.Conversation = "conv-1";
  // A step of 1500 ms makes the update time 06.62, different from the creation time 05.12, so
  // mixing up the two columns would show.
  full.UpdatedAt = full.CreatedAt + 1500ms;
  ASSERT_FALSE(store->SaveTask(full));
  auto back = store->GetTask("acme/a", "t-1");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, full);
  // The fraction .12 is stored padded to nine digits, the form in which stored text sorts by time.
  EXPECT_EQ(Cell("SELECT created_at FROM mesh_tasks"), "2025-03-01T09:30:05.120000000Z");

  // The second save replaces every column, the creation time included.
  mesh::Task second = Task("acme/a", "t-1", "2025-03-02T00:00:00Z", "completed");
  ASSERT_FALSE(store->SaveTask(second));
  // The first star opens the result and the second the optional inside it. Equality with second
  // also shows that the old agent, arguments and flags are gone.
  EXPECT_EQ(**store->GetTask("acme/a", "t-1"), second);
  EXPECT_EQ(Cell("SELECT arguments_json IS NULL AND result_json IS NULL FROM mesh_tasks"), "1")
      << "empty arguments and result are stored as NULL";

  // The same id under another caller is a task of its own; ids are not trimmed.
  ASSERT_FALSE(store->SaveTask(Task("acme/c", "t-1", "2025-03-01T00:00:00Z")));
  // The spaces make this a third key beside acme/a and acme/c, hence the count of 3.
  ASSERT_FALSE(store->SaveTask(Task(" acme/a", "t-1 ", "2025-03-01T00:00:00Z")));
  EXPECT_EQ(Cell("SELECT count(*) FROM mesh_tasks"), "3");
  EXPECT_EQ((*store->GetTask("acme/c", "t-1"))->State, "queued");
  EXPECT_EQ((*store->GetTask("acme/a", "t-1"))->State, "completed");
  auto missing = store->GetTask("acme/a", "t-2");
  // A task that does not exist is a successful answer with no value, not an error.
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  // Spaces, a tab and an empty text all count as blank, and one blank part of the key is enough
  // for refusal.
  for (auto [caller, id] : {std::pair{" ", "t"}, std::pair{"acme/a", "\t"}, std::pair{"", ""}}) {
    EXPECT_EQ(store->SaveTask(Task(caller, id, "2025-03-01T00:00:00Z")).Message(),
              "mesh task requires a caller and a task id")
        << "caller " << caller << " id " << id;
  }
}

TEST_F(MeshTaskStoreTest, StoredTimesSortAsTimesAndOnlyTheFixedFormReads) {
  auto store = Open();
  // Saved out of time order on purpose. With trimmed fractions the text \"05Z\" would sort above
  // \"05.2Z\" and put whole first; padded to nine digits, it comes last as it should by time.
  ASSERT_FALSE(store->SaveTask(Task("c", "later", "2025-03-01T09:30:05.2Z")));
  ASSERT_FALSE(store->SaveTask(Task("c", "earlier", "2025-03-01T09:30:05.12Z")));
  ASSERT_FALSE(store->SaveTask(Task("c", "whole", "2025-03-01T09:30:05Z")));
  auto listed = store->ListTasks({.Caller = "c"});
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  EXPECT_EQ(IDs(*listed), (std::vector<std::string>{"later", "earlier", "whole"}));
  EXPECT_EQ(listed->at(1).CreatedAt, At("2025-03-01T09:30:05.12Z"));

  // A time written in any other form is a read error.
  ASSERT_TRUE(
      db_->Exec(
             "UPDATE mesh_tasks SET updated_at = '2025-03-01T09:30:05.12Z' WHERE task_id = 'whole'")
          .ok());
  // The planted text is a valid time with a short fraction, so the error comes from the check on
  // the form alone.
  auto bad = store->GetTask("c", "whole");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "parse mesh task updated_at: parsing time \"2025-03-01T09:30:05.12Z\": not a UTC time "
            "with nine "
            "fraction digits");
  // One bad row among the three fails the whole list. The error is the one GetTask gave, behind
  // the list's own prefix.
  auto badList = store->ListTasks({});
  ASSERT_FALSE(badList.ok());
  EXPECT_EQ(badList.error().Message(), "scan mesh task: " + bad.error().Message());
  // An offset of +00:00 means UTC too, but it is not the stored form and is refused.
  ASSERT_TRUE(db_->Exec("UPDATE mesh_tasks SET created_at = '2025-03-01T09:30:05+00:00' WHERE "
                        "task_id = 'later'")
                  .ok());
  EXPECT_EQ(store->GetTask("c", "later").error().Phrase(), "parse mesh task created_at");
}

TEST_F(MeshTaskStoreTest, ListTasksPagesOnCreationTimeAndID) {
  auto store = Open();
  // Three tasks share one creation time; the id breaks the tie.
  for (const char* id : {"b", "a", "c"})
    ASSERT_FALSE(store->SaveTask(Task("acme/x", id, "2025-03-01T10:00:00Z")));
  // Task d is newer than the three that share a time and e is older, so the pages have to cross
  // into the tie and out of it again.
  ASSERT_FALSE(store->SaveTask(Task("acme/x", "d", "2025-03-01T11:00:00Z", "failed")));
  ASSERT_FALSE(store->SaveTask(Task("acme/x", "e", "2025-03-01T09:00:00Z", "working")));
  ASSERT_FALSE(store->SaveTask(Task("acme/y", "f", "2025-03-01T10:30:00Z")));

  std::vector<std::string> seen;
  // The filter's caller is trimmed, unlike the ids in SaveTask and GetTask, so the padded name
  // still finds acme/x.
  mesh::TaskFilter page{.Caller = "  acme/x ", .Limit = 2};
  // The pages are d c, then b a, then e, and the fourth is empty and ends the loop. The limit of
  // five rounds keeps a bound that fails to advance from looping forever.
  for (int i = 0; i < 5; ++i) {
    auto got = store->ListTasks(page);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    if (got->empty()) break;
    for (const auto& t : *got) seen.push_back(t.TaskID);
    // Time and id of the last task have to move together. After the first page they are 10:00 and
    // \"c\", which lets b and a follow although they share that time.
    page.Before = got->back().CreatedAt;
    page.BeforeTaskID = got->back().TaskID;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"d", "c", "b", "a", "e"}));

  // No caller is set, so tasks of all callers are searched. The order is by creation time, not by
  // the order of the states.
  EXPECT_EQ(IDs(*store->ListTasks({.States = {"failed", "working"}})),
            (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(IDs(*store->ListTasks({.States = {"Failed"}})), std::vector<std::string>{})
      << "states are compared as given";
  // A bound without an id keeps only what was created strictly before it.
  EXPECT_EQ(IDs(*store->ListTasks({.Before = At("2025-03-01T10:00:00Z")})),
            (std::vector<std::string>{"e"}));
  // At 10:00 only a sorts below \"b\", so b itself, c and the later tasks are left out.
  EXPECT_EQ(IDs(*store->ListTasks({.Before = At("2025-03-01T10:00:00Z"), .BeforeTaskID = "b"})),
            (std::vector<std::string>{"a", "e"}));

  // There are 52 tasks, more than the default limit of 50, so the sizes tell the default from a
  // limit that was asked for. No limit and a negative one both give 50, and 51 is taken as it
  // stands.
  for (int i = 0; i < 52; ++i) {
    ASSERT_FALSE(store->SaveTask(Task("acme/z", "n" + std::to_string(i), "2025-03-02T00:00:00Z")));
  }
  EXPECT_EQ(store->ListTasks({.Caller = "acme/z"})->size(), 50u);
  EXPECT_EQ(store->ListTasks({.Caller = "acme/z", .Limit = -1})->size(), 50u);
  EXPECT_EQ(store->ListTasks({.Caller = "acme/z", .Limit = 51})->size(), 51u);
}

TEST_F(MeshTaskStoreTest, PruneRemovesOnlyOldFinishedTasks) {
  auto store = Open();
  const mesh::Time cutoff = At("2025-03-10T00:00:00Z");
  // Each row pairs a state and an update time with whether the task should survive. One nanosecond
  // before the cutoff is old enough, while the cutoff itself is not; the unfinished states stay at
  // ten days old.
  struct Row {
    const char* id;
    const char* state;
    mesh::Time updated;
    bool kept;
  } rows[] = {
      {"old-failed", "failed", cutoff - 1ns, false},
      {"old-completed", "completed", cutoff - 24h, false},
      {"old-canceled", "canceled", cutoff - 24h, false},
      {"old-rejected", "rejected", cutoff - 24h, false},
      {"at-cutoff", "failed", cutoff, true},
      {"old-working", "working", cutoff - 240h, true},
      {"old-input", "input-required", cutoff - 240h, true},
      {"old-queued", "queued", cutoff - 240h, true},
  };
  for (const Row& r : rows) {
    // All tasks share a creation time before the cutoff, so at-cutoff survives only if pruning
    // goes by the update time.
    mesh::Task t = Task("c", r.id, "2025-03-01T00:00:00Z", r.state);
    t.UpdatedAt = r.updated;
    ASSERT_FALSE(store->SaveTask(t));
  }
  // This stub is older than the cutoff, so it would be gone if pruning touched the stub table.
  ASSERT_FALSE(store->SaveTaskStub(Stub("stub", "2025-01-01T00:00:00Z")));
  auto n = store->PruneTasks(cutoff);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, 4);
  for (const Row& r : rows) EXPECT_EQ(store->GetTask("c", r.id)->has_value(), r.kept) << r.id;
  EXPECT_EQ(Cell("SELECT count(*) FROM mesh_task_stubs"), "1") << "stubs are never pruned";
}

TEST_F(MeshTaskStoreTest, StubsRoundTripAndListByCreationTime) {
  auto store = Open();
  // Each field gets a value that differs from its default, as in the task test, so a forgotten
  // column breaks the comparison.
  mesh::TaskStub full = Stub("s-1", "2025-03-01T09:30:05.12Z");
  full.Skill = "invoke";
  full.State = "completed";
  full.Result = R"({"text":"done"})";
  full.ErrorMessage = "none";
  full.NotifyURL = "https://hooks.example/t";
  full.CompletedSync = true;
  full.PendingInput = "q?";
  full.UpdatedAt += 2s;
  ASSERT_FALSE(store->SaveTaskStub(full));
  auto back = store->GetTaskStub("s-1");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(**back, full);

  // The replacement moves the creation time back to 08:00, and the paging below relies on that to
  // make s-1 the oldest stub.
  mesh::TaskStub replaced = Stub("s-1", "2025-03-01T08:00:00Z");
  ASSERT_FALSE(store->SaveTaskStub(replaced));
  EXPECT_EQ(**store->GetTaskStub("s-1"), replaced);
  // There is still a single row here, so this reads the replaced stub: its empty result became
  // NULL.
  EXPECT_EQ(Cell("SELECT result_json IS NULL FROM mesh_task_stubs"), "1");
  EXPECT_FALSE(store->GetTaskStub("s-2")->has_value());
  EXPECT_EQ(store->SaveTaskStub(Stub(" \n", "2025-03-01T00:00:00Z")).Message(),
            "mesh task stub requires a task id");

  // Two stubs share the creation time of the last one on the first page:
  // the next page starts strictly before that time, so one of them is on neither.
  ASSERT_FALSE(store->SaveTaskStub(Stub("s-2", "2025-03-01T10:00:00Z")));
  ASSERT_FALSE(store->SaveTaskStub(Stub("s-3", "2025-03-01T10:00:00Z")));
  ASSERT_FALSE(store->SaveTaskStub(Stub("s-4", "2025-03-01T11:00:00Z")));
  auto first = store->ListTaskStubs(mesh::Time{}, 2);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_EQ(first->size(), 2u);
  // Only the first entry is checked by id. The second is s-2 or s-3, which share 10:00, and the
  // query sets no order between them.
  EXPECT_EQ(first->at(0).TaskID, "s-4");
  // The bound is 10:00 whichever of the two came back, so s-1 at 08:00 is the only stub left.
  auto next = store->ListTaskStubs(first->back().CreatedAt, 2);
  ASSERT_TRUE(next.ok());
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ(next->at(0).TaskID, "s-1");
  // A limit of 0 falls back to the default of 50, enough for all four stubs.
  EXPECT_EQ(store->ListTaskStubs(mesh::Time{}, 0)->size(), 4u);

  ASSERT_TRUE(
      db_->Exec("UPDATE mesh_task_stubs SET created_at = 'yesterday' WHERE task_id = 's-4'").ok());
  EXPECT_EQ(store->GetTaskStub("s-4").error().Phrase(), "parse stub created_at");
  // The list reports the same phrase as the single read, because scan errors of stubs get no list
  // prefix.
  EXPECT_EQ(store->ListTaskStubs(mesh::Time{}, 0).error().Phrase(), "parse stub created_at");
}

// Builds the older tables by hand before the store is made. Creating the tables then leaves them
// as they are, and the missing columns have to come from the migrations.
TEST_F(MeshTaskStoreTest, OldDatabaseIsMigratedOnceAndKeepsItsRows) {
  // The task tables as they were before the six later columns.
  ASSERT_TRUE(
      db_->Exec("CREATE TABLE mesh_tasks (caller_id TEXT NOT NULL, task_id TEXT NOT NULL, "
                "caller_fingerprint TEXT NOT NULL DEFAULT '', agent TEXT NOT NULL DEFAULT '', "
                "operation TEXT NOT NULL DEFAULT '', arguments_json TEXT, state TEXT NOT NULL, "
                "result_json TEXT, error_code TEXT NOT NULL DEFAULT '', "
                "error_message TEXT NOT NULL DEFAULT '', trace_id TEXT NOT NULL DEFAULT '', "
                "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY (caller_id, "
                "task_id))")
          .ok());
  ASSERT_TRUE(
      db_->Exec(
             "CREATE TABLE mesh_task_stubs (task_id TEXT PRIMARY KEY, target TEXT NOT NULL, "
             "skill TEXT NOT NULL DEFAULT '', state TEXT NOT NULL, result_json TEXT, "
             "error_message TEXT NOT NULL DEFAULT '', completed_sync INTEGER NOT NULL DEFAULT 0, "
             "created_at TEXT NOT NULL, updated_at TEXT NOT NULL)")
          .ok());
  // The times are already in the nine-digit form, because the migrations add columns and do not
  // rewrite values.
  ASSERT_TRUE(
      db_->Exec("INSERT INTO mesh_tasks (caller_id, task_id, state, created_at, updated_at) VALUES "
                "('acme/a', 'old', 'completed', '2025-03-01T09:30:05.120000000Z', "
                "'2025-03-01T09:30:06.000000000Z')")
          .ok());
  ASSERT_TRUE(
      db_->Exec(
             "INSERT INTO mesh_task_stubs (task_id, target, state, completed_sync, created_at, "
             "updated_at) VALUES ('old', 'acme/b', 'failed', 1, '2025-03-01T09:30:05.120000000Z', "
             "'2025-03-01T09:30:06.000000000Z')")
          .ok());

  // This call runs the migrations, so it has to come after the old tables and rows are in place.
  auto store = Open();
  ASSERT_TRUE(store);
  for (const char* col : {"stream", "allow_input", "pending_input", "conversation_id"}) {
    EXPECT_TRUE(store->taskColumnExists("mesh_tasks", col)) << col;
  }
  EXPECT_TRUE(store->taskColumnExists("mesh_task_stubs", "notify_url"));
  EXPECT_TRUE(store->taskColumnExists("mesh_task_stubs", "pending_input"));
  EXPECT_FALSE(store->taskColumnExists("mesh_task_stubs", "Notify_url")) << "names match exactly";
  // SQLite answers table_info for an unknown table with no rows, so the result is false and not an
  // error.
  EXPECT_FALSE(store->taskColumnExists("no_such_table", "task_id"));

  auto task = store->GetTask("acme/a", "old");
  ASSERT_TRUE(task.ok()) << task.error().Message();
  ASSERT_TRUE(task->has_value());
  // The old value has to survive, while the four added columns read as the defaults from their
  // ALTER statements: false flags and empty texts.
  EXPECT_EQ((*task)->State, "completed");
  EXPECT_FALSE((*task)->Stream);
  EXPECT_FALSE((*task)->AllowInput);
  EXPECT_EQ((*task)->PendingInput, "");
  EXPECT_EQ((*task)->Conversation, "");
  auto stub = store->GetTaskStub("old");
  ASSERT_TRUE(stub.ok()) << stub.error().Message();
  // completed_sync was stored as 1 before the migration. It still loads as true because the select
  // names its columns and does not depend on their place in the table.
  EXPECT_TRUE((*stub)->CompletedSync);
  EXPECT_EQ((*stub)->NotifyURL, "");
  EXPECT_EQ((*stub)->PendingInput, "");

  // The migrated tables take full records.
  mesh::Task fresh = Task("acme/a", "new", "2025-03-02T00:00:00Z", "input-required");
  // These fields go to columns that the migration added, so the comparison below shows that they
  // can be written and read.
  fresh.Stream = true;
  fresh.PendingInput = "which?";
  fresh.Conversation = "c1";
  ASSERT_FALSE(store->SaveTask(fresh));
  EXPECT_EQ(**store->GetTask("acme/a", "new"), fresh);

  // A second open finds every column and changes nothing.
  const std::string version = Cell("PRAGMA schema_version");
  const std::string tasks = Columns("mesh_tasks"), stubs = Columns("mesh_task_stubs");
  ASSERT_TRUE(Open());
  EXPECT_EQ(Cell("PRAGMA schema_version"), version);
  EXPECT_EQ(Columns("mesh_tasks"), tasks);
  EXPECT_EQ(Columns("mesh_task_stubs"), stubs);
  // The migrated row and the one saved after it are both still there.
  EXPECT_EQ(Cell("SELECT count(*) FROM mesh_tasks"), "2");
}

TEST_F(MeshTaskStoreTest, NewDatabaseHasTheColumnsInTableOrder) {
  ASSERT_TRUE(Open());
  // The added task columns appear where the CREATE statement puts them, before the times, not at
  // the end as in a migrated table.
  EXPECT_EQ(
      Columns("mesh_tasks"),
      "caller_id TEXT 1 \ntask_id TEXT 1 \ncaller_fingerprint TEXT 1 ''\nagent TEXT 1 ''\n"
      "operation TEXT 1 ''\narguments_json TEXT 0 \nstate TEXT 1 \nresult_json TEXT 0 \n"
      "error_code TEXT 1 ''\nerror_message TEXT 1 ''\ntrace_id TEXT 1 ''\nstream INTEGER 1 0\n"
      "allow_input INTEGER 1 0\npending_input TEXT 1 ''\nconversation_id TEXT 1 ''\n"
      "created_at TEXT 1 \nupdated_at TEXT 1 \n");
  // pending_input stands last because its migration adds it in a new database as well. task_id
  // shows 0 for NOT NULL, since SQLite does not set that flag for a text primary key declared
  // without it.
  EXPECT_EQ(Columns("mesh_task_stubs"),
            "task_id TEXT 0 \ntarget TEXT 1 \nskill TEXT 1 ''\nstate TEXT 1 \nresult_json TEXT 0 \n"
            "error_message TEXT 1 ''\nnotify_url TEXT 1 ''\ncompleted_sync INTEGER 1 0\ncreated_at "
            "TEXT 1 \n"
            "updated_at TEXT 1 \npending_input TEXT 1 ''\n");
}

TEST_F(MeshTaskStoreTest, FailuresCarryTheirOperation) {
  auto store = Open();
  // The store was made while the handle was open, so what fails below is each single call and not
  // the opening.
  db_->Close();
  const std::string closed = db::ErrClosed.Message();
  EXPECT_EQ(store->SaveTask(Task("c", "t", "2025-03-01T00:00:00Z")).Message(),
            "save mesh task: " + closed);
  EXPECT_EQ(store->SaveTaskStub(Stub("t", "2025-03-01T00:00:00Z")).Message(),
            "save mesh task stub: " + closed);
  EXPECT_EQ(store->ListTasks({}).error().Message(), "list mesh tasks: " + closed);
  EXPECT_EQ(store->ListTaskStubs(mesh::Time{}, 0).error().Message(),
            "list mesh task stubs: " + closed);
  EXPECT_EQ(store->PruneTasks(mesh::Now()).error().Message(), "prune mesh tasks: " + closed);
  EXPECT_EQ(store->GetTaskStub("t").error().Message(), "get mesh task stub: " + closed);
  // GetTask puts no prefix on a query error, so this checks which error it is and not a message
  // text.
  EXPECT_TRUE(rt::Is(store->GetTask("c", "t").error(), db::ErrClosed));
  // The column does exist, but this method can only answer yes or no, and a failed query counts as
  // no.
  EXPECT_FALSE(store->taskColumnExists("mesh_tasks", "task_id"));
}

}  // namespace
}  // namespace bellwick::meshstate
