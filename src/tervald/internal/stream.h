// The reading side of a provider call: its watchdog, the reader that feeds
// the watchdog, and the two reply forms (a server-sent event stream and one
// JSON completion). Used by provider.cpp; tested on in-memory bodies.
//
//   auto [wd, call_ctx] = internal::newStreamWatchdog(run_ctx, idle, kRoundHardCap);
//   ... send the request on call_ctx ...
//   rt::Result<Completion> got = internal::consumeStream(*response, *wd, onDelta);
//   // got.error(): "provider response: provider stream stalled: ...", ...
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "rt/context.h"
#include "rt/error.h"
#include "tervald/http_client.h"
#include "tervald/provider.h"

namespace bellwick::tervald::internal {

// Starts a thread that runs `f`; throws std::system_error when none can be
// made (the process or user is at its thread limit). `role` names the thread
// for the fault of setThreadStartFault.
std::thread startThread(std::string_view role, std::function<void()> f);
// Test seam: while set, `fault(role)` is called before each thread is
// started by startThread and may throw as a failed start does. Empty: none.
void setThreadStartFault(std::function<void(std::string_view role)> fault);

// How a watchdog names what it watches in its reasons and errors.
struct watchdogTexts {
  std::string_view prefix = "provider stream ";  // before the reason in annotate()
  std::string_view peer = "the provider";  // "stalled: no data from <peer> for 2m0s (idle timeout)"
  std::string_view cap = "the per-round hard cap";  // "exceeded <cap> of 15m0s"
};

// Cancels one call when its reply stays silent longer than `idle` (0 or
// less: never) or when the call outlives `hardCap`. Its thread ticks every
// idle/8, at least every 1 s and at most every 20 ms, and ends with the
// call's context. Destroying the watchdog cancels that context and joins the
// thread. The provider's texts are the default; fetch_url has its own.
class streamWatchdog {
 public:
  streamWatchdog(const rt::ContextPtr& parent, std::chrono::nanoseconds idle,
                 std::chrono::nanoseconds hardCap, watchdogTexts texts = {});
  ~streamWatchdog();
  streamWatchdog(const streamWatchdog&) = delete;
  streamWatchdog& operator=(const streamWatchdog&) = delete;

  // The call's context: a child of the run's, ended by cancel().
  const rt::ContextPtr& context() const { return ctx_; }
  void cancel() { ctx_->Cancel(); }
  // A read returned data now.
  void mark();
  // The prefix and the reason ("provider stream <reason>") when the watchdog
  // fired, else `err` itself.
  rt::Error annotate(const rt::Error& err) const;
  // Why it fired; empty while it has not.
  std::string reason() const;

  // The tick of an idle time-out.
  static std::chrono::nanoseconds tickFor(std::chrono::nanoseconds idle);

 private:
  void run();
  void fire(std::string reason);

  rt::ContextPtr ctx_;
  const std::chrono::nanoseconds idle_;
  const std::chrono::nanoseconds hardCap_;
  const watchdogTexts texts_;
  const rt::TimePoint started_;
  std::atomic<int64_t> lastRead_;  // steady-clock nanoseconds of the last read with data
  mutable std::mutex mu_;
  std::string reason_;  // guarded by mu_; set once, before the cancel
  std::thread thread_;
};

// Makes the watchdog, and with it the call's context, and starts its thread.
std::pair<std::unique_ptr<streamWatchdog>, rt::ContextPtr> newStreamWatchdog(
    const rt::ContextPtr& parent, std::chrono::nanoseconds idle,
    std::chrono::nanoseconds hardCap = kRoundHardCap, watchdogTexts texts = {});

// A body whose every read that returns data marks the watchdog.
class progressReader final : public Reader {
 public:
  progressReader(Reader& body, streamWatchdog& wd) : body_(body), wd_(wd) {}
  rt::Result<size_t> Read(char* buf, size_t n) override;

 private:
  Reader& body_;
  streamWatchdog& wd_;
};

// Limits of the reply readers.
inline constexpr size_t kStreamLineStart = 64 * 1024;   // first size of the line buffer
inline constexpr size_t kStreamLineMax = 1 << 20;       // longest line, line feed included
inline constexpr size_t kErrorBodyMax = 1 << 20;        // read of an error reply
inline constexpr size_t kJSONBodyMax = kRoundReplyMax;  // read of a one-shot reply
inline constexpr size_t kErrorBodyShown = 512;          // error body bytes kept in the message

// A line of a stream was longer than kStreamLineMax.
inline const rt::Error ErrStreamLineTooLong = rt::NewError("stream line too long");

// Reads a server-sent event stream to its end or "[DONE]", through a
// progressReader on `wd`. What the stream gathers (text and tool calls) is
// held once and at most kRoundReplyMax bytes of it; the chunk that would go
// beyond ends the read, without reaching `onDelta`. Errors: "provider
// response: %w" (a read failure or an over-long line, annotated by `wd`, or
// ErrRoundReplyTooLarge), "provider error mid-stream: %s", "provider returned
// no choices".
rt::Result<Completion> consumeStream(Reader& body, streamWatchdog& wd, const DeltaFunc& onDelta);

// Reads one JSON completion (at most kJSONBodyMax bytes). Errors:
// "provider response: %w", "provider response is not valid JSON: %w",
// "provider error: %s", "provider returned no choices".
rt::Result<Completion> completeFromJSON(Reader& body);

// Reads at most `limit` bytes of `body`.
rt::Result<std::string> readAtMost(Reader& body, size_t limit);

// The calls gathered by index, ordered by index.
std::vector<ToolCall> orderedToolCalls(std::map<int64_t, ToolCall>&& byIndex);

}  // namespace bellwick::tervald::internal
