// The persistence interface for mesh tasks (executor side) and task stubs
// (caller side). The meshstate Store implements it on the gateway database;
// without one installed the mesh refuses asynchronous tasks, serves no task
// skills and neither keeps nor follows stubs.
//
//   if (rt::Error e = store->SaveTask(task)) log(e);        // upsert per (caller, task id)
//   rt::Result<std::optional<mesh::Task>> t = store->GetTask(caller, id);
//   if (t && *t) use(**t);                                    // found
//   mesh::TaskFilter f{.Caller = caller, .Limit = 20};
//   auto page = store->ListTasks(f);                          // newest first
//   f.Before = page->back().CreatedAt;                        // next page
//   f.BeforeTaskID = page->back().TaskID;
//
// Every call blocks on the database (run it off the event loops).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "mesh/task.h"
#include "rt/error.h"

namespace bellwick::mesh {

class TaskStore {
 public:
  virtual ~TaskStore() = default;
  // The task of that caller and id exactly; none when there is no such row.
  virtual rt::Result<std::optional<Task>> GetTask(std::string_view caller,
                                                  std::string_view taskID) = 0;
  virtual rt::Result<std::optional<TaskStub>> GetTaskStub(std::string_view taskID) = 0;
  // Stubs created strictly before `before` (any time for the zero time),
  // newest first; at most `limit`, or 50 when it is 0 or less.
  virtual rt::Result<std::vector<TaskStub>> ListTaskStubs(Time before, int limit) = 0;
  // Newest first, paged on (CreatedAt, TaskID).
  virtual rt::Result<std::vector<Task>> ListTasks(const TaskFilter& filter) = 0;
  // Deletes the tasks in a final state last updated before `cutoff`; the
  // number deleted.
  virtual rt::Result<int64_t> PruneTasks(Time cutoff) = 0;
  virtual rt::Error SaveTask(const Task& task) = 0;
  virtual rt::Error SaveTaskStub(const TaskStub& stub) = 0;
};

}  // namespace bellwick::mesh
