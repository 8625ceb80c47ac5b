/*
 * Groups a task's streamed text into numbered chunks, keeps the newest ones in memory and hands
 * each to the publisher. Pieces collect in the stream's buffer until it is long enough; closing
 * sends the rest as the last chunk. Both paths end in emitTaskChunk, which records under the lock
 * and publishes after releasing it.
 */
#include "mesh/task_stream.h"

#include "observability/log.h"
#include "rt/utf8.h"

namespace bellwick::mesh {

// The NUL keeps pairs apart that would join to the same text, such as "ab" with "c" and "a" with
// "bc".
std::string taskRunKey(std::string_view caller, std::string_view taskID) {
  std::string key;
  key.reserve(caller.size() + 1 + taskID.size());
  key.append(caller);
  key.push_back('\0');
  key.append(taskID);
  return key;
}

// Numbering restarts at 1 on the new stream, while chunks already in the task's tail stay there.
std::shared_ptr<taskChunkStream> TaskStreams::startTaskStream(std::string_view caller,
                                                              std::string_view taskID) {
  auto stream = std::make_shared<taskChunkStream>();
  std::lock_guard lock(mu_);
  taskStreams_[taskRunKey(caller, taskID)] = stream;
  return stream;
}

std::shared_ptr<taskChunkStream> TaskStreams::taskStreamFor(std::string_view caller,
                                                            std::string_view taskID) const {
  std::lock_guard lock(mu_);
  auto it = taskStreams_.find(taskRunKey(caller, taskID));
  return it == taskStreams_.end() ? nullptr : it->second;
}

TaskStreams::Progress TaskStreams::streamTaskProgress(std::string caller, std::string taskID,
                                                      std::shared_ptr<taskChunkStream> stream) {
  // The callback holds the stream alive but only a plain pointer to this object, which must
  // outlive it.
  return [this, caller = std::move(caller), taskID = std::move(taskID),
          stream = std::move(stream)](const std::string& piece) {
    stream->buffer += piece;
    // Pieces are never split: ten-character pieces go out as chunks of 50, and one piece of 200 as
    // a single chunk.
    if (rt::RuneCount(stream->buffer) < kMinChunkChars) return;
    ++stream->seq;
    std::string text = std::move(stream->buffer);
    stream->buffer.clear();
    stream->emitted += text;
    emitTaskChunk(caller, taskID, stream->seq, std::move(text), false);
  };
}

void TaskStreams::closeTaskStream(std::string_view caller, std::string_view taskID,
                                  std::string_view finalText) {
  std::shared_ptr<taskChunkStream> stream;
  {
    std::lock_guard lock(mu_);
    auto it = taskStreams_.find(taskRunKey(caller, taskID));
    if (it == taskStreams_.end()) return;
    stream = std::move(it->second);
    // Unregistering first makes a second close find nothing, so a stream closes once. The lock
    // must end here because emitTaskChunk takes the same mutex.
    taskStreams_.erase(it);
  }
  const std::string sent = stream->emitted + stream->buffer;
  std::string closing = std::move(stream->buffer);
  stream->buffer.clear();
  // With 50 characters sent, "xyz" buffered and a final text adding "tail", the chunk is
  // "xyztail". A final text that differs adds nothing, and if nothing was received all of it goes
  // out here.
  if (finalText.starts_with(sent)) closing.append(finalText.substr(sent.size()));
  ++stream->seq;
  emitTaskChunk(caller, taskID, stream->seq, std::move(closing), true);
}

void TaskStreams::emitTaskChunk(std::string_view caller, std::string_view taskID, int64_t seq,
                                std::string text, bool last) {
  taskChunkEvent event{std::string(taskID), seq, text, last};
  {
    std::lock_guard lock(mu_);
    const std::string key = taskRunKey(caller, taskID);
    auto [it, fresh] = taskChunks_.try_emplace(key);
    // A task enters the order with its first chunk only, so later chunks do not delay its
    // eviction.
    if (fresh) taskChunkOrder_.push_back(key);
    it->second.push_back(TaskChunk{seq, std::move(text), last});
    while (it->second.size() > kTailChunks) it->second.pop_front();
    while (taskChunkOrder_.size() > kTailTasks) {
      std::string oldest = std::move(taskChunkOrder_.front());
      taskChunkOrder_.pop_front();
      if (oldest != key) taskChunks_.erase(oldest);
    }
  }
  if (!publish_) return;
  if (rt::Error err = publish_("task." + event.TaskID + ".chunk", event)) {
    observability::Warn("could not publish a task chunk",
                        {{"task", event.TaskID}, {"seq", seq}, {"error", err}});
  }
}

std::vector<TaskChunk> TaskStreams::taskTail(std::string_view caller, std::string_view taskID,
                                             int64_t n) const {
  // Without this check a negative n would become a huge size_t below and return the whole tail.
  if (n <= 0) return {};
  std::lock_guard lock(mu_);
  auto it = taskChunks_.find(taskRunKey(caller, taskID));
  if (it == taskChunks_.end()) return {};
  const auto& chunks = it->second;
  const size_t take = std::min(chunks.size(), static_cast<size_t>(n));
  return std::vector<TaskChunk>(chunks.end() - static_cast<std::ptrdiff_t>(take), chunks.end());
}

}  // namespace bellwick::mesh
