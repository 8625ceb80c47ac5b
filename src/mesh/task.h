// Mesh task records: the executor's `Task`, the caller's `TaskStub`, chunks
// of streamed answers, their JSON forms, the seven states with the
// transition table, task id rules and the agents' input-request convention.
//
//   if (!mesh::canTransition(t.State, mesh::TaskState::kWorking)) ...;
//   if (rt::Error err = mesh::validateTaskID(id)) return mesh::codedError(2001, err.Message());
//   auto [question, found] = mesh::extractTaskInputRequest(mesh::taskResultText(result));
//   std::string json = mesh::MarshalTask(t);
//
// Raw JSON members (arguments, result) are written as they are; times are
// RFC 3339 in UTC with up to nine fraction digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mesh/mesh_time.h"
#include "rt/error.h"

namespace bellwick::mesh {

namespace TaskState {
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kWorking = "working";
inline constexpr std::string_view kInputRequired = "input-required";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCanceled = "canceled";
inline constexpr std::string_view kRejected = "rejected";
}  // namespace TaskState

// The seven states in table order.
const std::vector<std::string_view>& TaskStates();
bool isTerminalState(std::string_view state);
// The states `from` may move to (empty for terminal and unknown states).
const std::vector<std::string_view>& taskTransitions(std::string_view from);
bool canTransition(std::string_view from, std::string_view to);

struct Task {
  std::string TaskID;
  std::string Caller;
  std::string CallerFingerprint;
  std::string Agent;
  std::string Operation;
  std::string Arguments;  // raw JSON
  std::string State;
  std::string Result;  // raw JSON
  std::string ErrorCode;
  std::string ErrorMessage;
  std::string TraceID;
  bool Stream = false;
  bool AllowInput = false;
  std::string PendingInput;
  std::string Conversation;
  Time CreatedAt{};
  Time UpdatedAt{};
  friend bool operator==(const Task&, const Task&) = default;
};

struct TaskStub {
  std::string TaskID;
  std::string Target;
  std::string Skill;
  std::string State;
  std::string Result;  // raw JSON
  std::string ErrorMessage;
  std::string NotifyURL;
  bool CompletedSync = false;
  std::string PendingInput;
  Time CreatedAt{};
  Time UpdatedAt{};
  friend bool operator==(const TaskStub&, const TaskStub&) = default;
};

struct TaskChunk {
  int64_t Seq = 0;
  std::string Text;
  bool Last = false;
  friend bool operator==(const TaskChunk&, const TaskChunk&) = default;
};

struct TaskWithChunks {
  Task task;
  std::vector<TaskChunk> Chunks;
};

struct TaskHandle {
  std::string TaskID;
  std::string State;
  Time CreatedAt{};
  std::string GetTask = "task.get";
  std::string Note;
};

struct TaskFilter {
  std::string Caller;
  std::vector<std::string> States;
  Time Before{};
  std::string BeforeTaskID;
  int Limit = 0;  // below 1: 50
};

struct taskEvent {
  std::string TaskID;
  std::string Caller;
  std::string State;
  Time UpdatedAt{};
  std::string ErrorCode;
  std::string ErrorMessage;
};

struct taskChunkEvent {
  std::string TaskID;
  int64_t Seq = 0;
  std::string Text;
  bool Last = false;
};

struct pendingTaskEvent {
  taskEvent event;
  Time arrived{};
};

std::string MarshalTask(const Task& t);
std::string MarshalTaskWithChunks(const TaskWithChunks& t);
std::string MarshalTaskStub(const TaskStub& s);
std::string MarshalTaskHandle(const TaskHandle& h);
std::string MarshalTaskEvent(const taskEvent& e);
std::string MarshalTaskChunkEvent(const taskChunkEvent& e);
rt::Result<Task> ParseTask(std::string_view json);
rt::Result<TaskStub> ParseTaskStub(std::string_view json);
// A task object with its "chunks" (none when the member is absent).
rt::Result<TaskWithChunks> ParseTaskWithChunks(std::string_view json);
rt::Result<TaskHandle> ParseTaskHandle(std::string_view json);
rt::Result<taskEvent> ParseTaskEvent(std::string_view json);

// Checks the id trimmed of surrounding white space (it is not changed).
rt::Error validateTaskID(std::string_view id);
// The question of the last "[[INPUT_REQUIRED:…]]" line with a non-empty question.
std::pair<std::string, bool> extractTaskInputRequest(std::string_view answer);
// The "text" member of a result object when it is a string; empty otherwise.
std::string taskResultText(std::string_view result);

}  // namespace bellwick::mesh
