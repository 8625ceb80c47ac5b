// Captures the lines the process logger writes while it lives (for tests):
// it sets the logger's sink at construction and clears it at destruction, so
// at most one lives at a time.
//
//   observability::LogCapture logs;
//   ... code that logs ...
//   EXPECT_EQ(logs.Count("msg=\"agent connected\""), 1u);
//   std::optional<std::string> line = logs.Wait({"run failed", "run_id=r1"}, 5s);
//
// Lines keep their trailing newline, as the sink receives them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "observability/log.h"

namespace bellwick::observability {

class LogCapture {
 public:
  LogCapture() { SetSinkForTest(&LogCapture::Sink, this); }
  ~LogCapture() { SetSinkForTest(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, in the order written.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // The lines holding `needle`.
  std::vector<std::string> Matching(std::string_view needle) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const std::string& l : lines_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  size_t Count(std::string_view needle) const { return Matching(needle).size(); }
  // The first line holding every one of `needles`.
  std::optional<std::string> Find(const std::vector<std::string>& needles) const {
    std::lock_guard<std::mutex> lock(mu_);
    return FindLocked(needles, 0);
  }
  // The first line from the `from`th on that holds every one of `needles`,
  // waiting up to `limit` for it to be written.
  std::optional<std::string> Wait(const std::vector<std::string>& needles,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10),
                                  size_t from = 0) const {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<std::string> hit;
    cv_.wait_for(lock, limit, [&] { return (hit = FindLocked(needles, from)).has_value(); });
    return hit;
  }

 private:
  static void Sink(std::string_view line, void* arg) {
    auto* self = static_cast<LogCapture*>(arg);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->lines_.emplace_back(line);
    self->cv_.notify_all();
  }
  std::optional<std::string> FindLocked(const std::vector<std::string>& needles,
                                        size_t from) const {
    for (size_t i = from; i < lines_.size(); ++i) {
      bool all = true;
      for (const std::string& n : needles) all = all && lines_[i].find(n) != std::string::npos;
      if (all) return lines_[i];
    }
    return std::nullopt;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace bellwick::observability
