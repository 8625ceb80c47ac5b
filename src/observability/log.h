// The process logger: one structured text line per record on standard error.
//
//   observability::SetupLogging();                       // once, first thing in main
//   observability::Info("HTTP listening", {{"addr", addr}});
//   observability::Warn("agent dropped", {{"agent_id", id}, {"err", err}});
//
//   static observability::Thinned overflow;               // first and every 100th
//   if (overflow.Tick()) observability::Warn("queue overflow", {{"agent_id", id}});
//
// Lines look like
//   time=2026-12-15T19:22:15.123+00:00 level=INFO msg="HTTP listening" addr=127.0.0.1:8080
// The time is local time in RFC 3339 form with milliseconds and always a
// numeric offset ("+00:00" when local time is UTC, never "Z"). A value, and the
// message, is written in double quotes with Go-style escapes (\" \\ \n \t \xNN
// \uXXXX) when it is empty or holds a blank, "=", a quote or a control character.
// Attributes keep the order the caller gives. Messages are fixed texts; every
// variable part goes into an attribute. DEBUG records are dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "rt/error.h"
#include "rt/failure.h"

namespace bellwick::observability {

enum class Level { kDebug, kInfo, kWarn, kError };

// One attribute value. Durations print in the compact unit form ("1m30s", "300ms").
struct Value {
  using Variant =
      std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds>;
  Variant v;

  Value(std::string s) : v(std::move(s)) {}                     // NOLINT
  Value(std::string_view s) : v(std::string(s)) {}              // NOLINT
  Value(const char* s) : v(std::string(s ? s : "")) {}          // NOLINT
  Value(int i) : v(static_cast<int64_t>(i)) {}                  // NOLINT
  Value(long i) : v(static_cast<int64_t>(i)) {}                 // NOLINT
  Value(long long i) : v(static_cast<int64_t>(i)) {}            // NOLINT
  Value(unsigned i) : v(static_cast<uint64_t>(i)) {}            // NOLINT
  Value(unsigned long i) : v(static_cast<uint64_t>(i)) {}       // NOLINT
  Value(unsigned long long i) : v(static_cast<uint64_t>(i)) {}  // NOLINT
  Value(double d) : v(d) {}                                     // NOLINT
  Value(bool b) : v(b) {}                                       // NOLINT
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d)  // NOLINT
      : v(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Value(const rt::Error& e) : v(e.Message()) {}  // NOLINT: errors print as their text
};

struct Attr {
  std::string_view key;
  Value value;
};

using Attrs = std::initializer_list<Attr>;

// Installs the process logger (standard error, INFO and above). Cannot fail.
void SetupLogging();

void Log(Level level, std::string_view msg, Attrs attrs = {});
inline void Debug(std::string_view msg, Attrs attrs = {}) { Log(Level::kDebug, msg, attrs); }
inline void Info(std::string_view msg, Attrs attrs = {}) { Log(Level::kInfo, msg, attrs); }
inline void Warn(std::string_view msg, Attrs attrs = {}) { Log(Level::kWarn, msg, attrs); }
inline void Error(std::string_view msg, Attrs attrs = {}) { Log(Level::kError, msg, attrs); }

// The runtime's failure hook (rt/failure.h) as an ERROR record: msg is the
// failure ("task failed", "event loop handler failed"), then task (when
// named) and err. Start-up installs it: rt::SetFailureHook(LogRuntimeFailure).
void LogRuntimeFailure(const rt::Failure& f);

// Formats one record exactly as the logger writes it (without the newline);
// `now` is the record's time. Exposed for tests and for other sinks.
std::string FormatLine(std::chrono::system_clock::time_point now, Level level, std::string_view msg,
                       Attrs attrs);

// Compact duration text: "0s", "300ms", "1.5s", "1m30s", "168h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Redirects the logger's output (tests capture lines this way). A null sink
// restores standard error. The sink receives whole lines, newline included,
// one call per line, never concurrently.
using Sink = void (*)(std::string_view line, void* arg);
void SetSinkForTest(Sink sink, void* arg);

// Sends the logger's own writes (used when no sink is set) to `fd` instead of
// standard error; a negative fd restores standard error. For tests of the
// real write path.
void SetOutputFdForTest(int fd);

// A counter for log lines that can repeat quickly: Tick() is true for the first
// occurrence and every hundredth after it (1, 101, 201, ...). Thread-safe.
class Thinned {
 public:
  explicit Thinned(uint64_t every = 100) : every_(every) {}
  bool Tick() { return count_.fetch_add(1, std::memory_order_relaxed) % every_ == 0; }
  uint64_t Count() const { return count_.load(std::memory_order_relaxed); }

 private:
  uint64_t every_;
  std::atomic<uint64_t> count_{0};
};

// Thinned counters, one per kind (a refusal's reason, say), so that a flood
// of one kind does not thin out the lines of another. Kinds are fixed texts;
// past kMaxKinds distinct ones, the rest share one counter. Thread-safe.
//
//   static observability::ThinnedByKind refusals;
//   if (uint64_t n = refusals.Tick(reason)) observability::Warn("sign-in refused", {{"reason",
//   reason}, {"count", n}});
class ThinnedByKind {
 public:
  static constexpr size_t kMaxKinds = 64;
  // The kind's count with this occurrence (1, 101, 201, ...) when its line
  // is to be written; 0 otherwise.
  uint64_t Tick(std::string_view kind);

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::unique_ptr<Thinned>>> kinds_;  // guarded by mu_
  Thinned rest_;
};

}  // namespace bellwick::observability
