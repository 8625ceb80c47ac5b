// Streamed task answers: the agent's pieces of text grouped into chunks of at
// least 48 characters, published as "task.<id>.chunk" events, and the newest
// chunks of recent tasks kept for "task.get" tails.
//
//   mesh::TaskStreams streams([&](const std::string& type, const mesh::taskChunkEvent& ev) {
//     return agent ? agent->Emit(type, ev) : rt::Error();      // the mesh's publisher
//   });
//   streams.startTaskStream(caller, id);                        // when a streamed task is accepted
//   if (auto s = streams.taskStreamFor(caller, id)) req.Progress =
//   streams.streamTaskProgress(caller, id, s);
//   ... invoke ...
//   streams.closeTaskStream(caller, id, taskResultText(result));  // completed or failed
//   std::vector<mesh::TaskChunk> tail = streams.taskTail(caller, id, 2);
//
// Streams and tails live in memory only: at most 128 chunks per task for the
// 256 tasks that most recently began producing chunks. The tables are
// guarded by the object's own lock, taken for short sections and never
// while publishing, so callers may hold their task lock around any call. A
// stream's text state is touched without the lock: by the progress callback
// while the invocation runs and by closeTaskStream after it returned, never
// both at once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mesh/task.h"
#include "rt/error.h"

namespace bellwick::mesh {

// The key of a task's in-memory tables: caller, one NUL byte, task id.
std::string taskRunKey(std::string_view caller, std::string_view taskID);

struct taskChunkStream {
  int64_t seq = 0;      // number of the last chunk sent; 0 before the first
  std::string emitted;  // everything already sent
  std::string buffer;   // received, not yet sent
};

class TaskStreams {
 public:
  static constexpr size_t kMinChunkChars = 48;
  static constexpr size_t kTailChunks = 128;
  static constexpr size_t kTailTasks = 256;

  // Publishes one chunk event of the given type ("task.<id>.chunk"). Returns
  // no error when there is nothing to publish to.
  using Publisher =
      std::function<rt::Error(const std::string& eventType, const taskChunkEvent& event)>;
  using Progress = std::function<void(const std::string&)>;

  explicit TaskStreams(Publisher publish) : publish_(std::move(publish)) {}

  // Registers a new stream for the task, replacing an earlier one.
  std::shared_ptr<taskChunkStream> startTaskStream(std::string_view caller,
                                                   std::string_view taskID);
  std::shared_ptr<taskChunkStream> taskStreamFor(std::string_view caller,
                                                 std::string_view taskID) const;
  // The invoker's progress callback for a run of the task on `stream`.
  Progress streamTaskProgress(std::string caller, std::string taskID,
                              std::shared_ptr<taskChunkStream> stream);
  // Sends the closing chunk (what is still buffered, and the rest of
  // `finalText` when it extends what was sent) and unregisters the stream;
  // nothing without one.
  void closeTaskStream(std::string_view caller, std::string_view taskID,
                       std::string_view finalText);
  // Records one chunk in the task's tail and publishes it.
  void emitTaskChunk(std::string_view caller, std::string_view taskID, int64_t seq,
                     std::string text, bool last);
  // A copy of the task's newest n chunks, oldest first.
  std::vector<TaskChunk> taskTail(std::string_view caller, std::string_view taskID,
                                  int64_t n) const;

 private:
  Publisher publish_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<taskChunkStream>> taskStreams_;
  std::unordered_map<std::string, std::deque<TaskChunk>> taskChunks_;
  std::deque<std::string> taskChunkOrder_;
};

}  // namespace bellwick::mesh
