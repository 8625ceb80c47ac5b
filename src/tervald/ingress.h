// A run's chat-ingress records: numbering, the four record kinds, the
// transcript projection they carry and the coalescing of streamed text into
// token deltas.
//
//   tervald::ingress in(runID, convID, [&](uint64_t seq, const gw::ChatIngressRecord& r) {
//     return sink.SendIngress(runID, convID, seq, r);
//   });
//   std::vector<tervald::Entry> transcript = {tervald::UserEntry(prompt)};
//   in.checkpoint(transcript);               // seq 1, covers 0
//   tervald::deltaCoalescer c(in, agentID, /*round=*/1);
//   c.add("Hel");                            // the round's first piece goes at once
//   c.add("lo");                             // buffered: under 48 characters, under 150 ms
//   c.flush();                               // after the provider call
//   in.heartbeat();                          // from the run's heartbeat thread
//   in.terminal(transcript, "completed", "", "");
//
// Every record takes the next sequence number (1, 2, 3, ...) and the same
// revision, under the run's ingress lock, which is held until the send has
// returned: the run's worker and its heartbeat thread send one sequence. A
// failed send keeps its number (but a record refused as too large, which
// was never written, leaves it to the next one); nothing is resent. The first failed delta
// silences the run's deltas; checkpoints, heartbeats and the terminal go on.
// Projections are built (JSON, Zstandard, SHA-256) before the lock is taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "rt/error.h"

namespace bellwick::tervald {

namespace gw = ::bellwick::gateway::v2;

// One transcript entry: {"id", "kind", "text"} and "attachments" when the
// list is present (the user entry "u1" carries an empty one).
struct Entry {
  std::string ID;
  std::string Kind;  // "user", "assistant", "tool_call", "tool_result"
  std::string Text;
  std::optional<std::vector<nlohmann::ordered_json>> Attachments;
};

// The run's first entry: "u1", kind "user", the prompt, no attachments ([]).
Entry UserEntry(std::string prompt);

// The entries as the projection's JSON array (invalid UTF-8 replaced).
std::string ProjectionJSON(const std::vector<Entry>& entries);

struct Projection {
  std::string compressed;  // one Zstandard frame at the default level
  std::string sha256;      // 64 lower-case hex digits of `json`
  std::string json;
};
// Builds the projection; safe to call from many threads at once. JSON
// longer than `maxJSON` bytes is refused with ErrRecordTooLarge before it is
// compressed.
rt::Result<Projection> newProjection(const std::vector<Entry>& entries,
                                     uint64_t maxJSON = UINT64_MAX);

// The largest message the gateway's agent endpoint reads (its read limit,
// also announced as the hello's max_message_bytes); a larger one makes it
// close the connection, and every run on it is lost.
inline constexpr uint64_t kGatewayMessageLimit = 64ull << 20;
// The cause of a record refused because its message would be larger than the
// gateway's limit; nothing was sent and no connection was touched.
inline const rt::Error ErrRecordTooLarge = rt::NewError("record over the gateway's message limit");

// The largest compressed projection a checkpoint or terminal record carries:
// the gateway's message limit less room for the rest of the frame (ids,
// hash, state, error text). A larger one is refused with ErrRecordTooLarge
// before a number is taken.
inline constexpr uint64_t kRecordHeadroom = 1 << 20;
inline constexpr uint64_t kMaxProjectionBytes = kGatewayMessageLimit - kRecordHeadroom;
// The largest projection JSON (uncompressed) the gateway takes; a larger one
// is refused with ErrRecordTooLarge before a number is taken, like one too
// large compressed, so that the run still ends with its prompt-only terminal.
inline constexpr uint64_t kMaxProjectionJSONBytes = 64ull << 20;

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);

class ingress {
 public:
  using Send = std::function<rt::Error(uint64_t seq, const gw::ChatIngressRecord& record)>;
  using Build = std::function<gw::ChatIngressRecord(uint64_t seq, uint64_t revision)>;

  ingress(std::string runID, std::string conversationID, Send send);
  ingress(const ingress&) = delete;
  ingress& operator=(const ingress&) = delete;

  // Numbers, builds and sends one record under the run's lock.
  rt::Error emit(const Build& build);
  rt::Error checkpoint(const std::vector<Entry>& entries);
  rt::Error terminal(const std::vector<Entry>& entries, std::string_view state,
                     std::string_view errorCode, std::string_view errorMessage);
  // Best effort: nothing is sent once a delta of this run has failed.
  rt::Error delta(const nlohmann::json& event, std::string_view workerID);
  rt::Error heartbeat();

  const std::string& runID() const { return runID_; }
  const std::string& conversationID() const { return conversationID_; }

 private:
  rt::Error emitLocked(const Build& build);

  std::mutex mu_;
  const std::string runID_;
  const std::string conversationID_;
  uint64_t nextSeq_ = 1;   // guarded by mu_
  uint64_t revision_ = 0;  // guarded by mu_
  Send send_;
  bool deltasDead_ = false;  // guarded by mu_
};

// One round's coalescer of streamed text: a piece goes out at once when the
// buffer then holds 48 characters or more, or when 150 ms have passed since
// the last flush (the round's first piece always does); the rest waits for
// the next piece or for flush(). There is no timer.
class deltaCoalescer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kFlushChars = 48;
  static constexpr std::chrono::milliseconds kFlushEvery{150};

  // `now` is for tests; null: the steady clock.
  deltaCoalescer(ingress& in, std::string workerID, int64_t round,
                 std::function<Clock::time_point()> now = nullptr);

  void add(std::string_view piece);
  void flush();

 private:
  ingress& in_;
  const std::string workerID_;
  const int64_t round_;
  std::function<Clock::time_point()> now_;
  std::string buf_;
  size_t chars_ = 0;
  Clock::time_point lastFlush_ = Clock::time_point::min();
};

// The token event of a round: {"round", "text", "type": "token"}.
nlohmann::json TokenEvent(int64_t round, std::string_view text);

}  // namespace bellwick::tervald
