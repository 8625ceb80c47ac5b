// A fake OpenAI-compatible chat-completions server for tests, on
// 127.0.0.1 with an ephemeral port. It logs every request and answers each
// with the next scripted reply.
//
//   tervald::testing::FakeProvider fake;
//   fake.Push(tervald::testing::Reply::Stream()
//                 .Content("Hel").Pause(50ms).Content("lo")
//                 .ToolCall(0, "call_1", "function", "read_", "{\"pa")
//                 .ToolCall(0, "", "", "file", "th\":\"a\"}")
//                 .Finish("tool_calls").Done());
//   fake.Push(tervald::testing::Reply::Status(429, std::string(2000, 'x')));
//   fake.Push(tervald::testing::Reply::JSON(R"({"choices":[{"message":{"content":"hi"}}]})"));
//   fake.Push(tervald::testing::Reply::Stream().Content("a").Stall());   // silent until the client
//   goes fake.Push(tervald::testing::Reply::Silent());                        // not even a header
//
//   auto provider = tervald::NewProvider(fake.BaseURL(), "key", "model", 4096, 2s);
//   ...
//   ASSERT_TRUE(fake.WaitForRequests(1, 10s));
//   tervald::testing::RecordedRequest req = fake.Requests()[0];
//   req.method;                        // "POST"
//   req.target;                        // "/v1/chat/completions"
//   req.Header("Authorization");       // "Bearer key"
//   req.JSON()["stream"];              // true
//   fake.WaitForDisconnects(1, 10s);   // a stalled or paused reply saw the client leave
//   fake.WaitForClosedConnections(1, 10s);   // any connection that has ended, idle ones too
//
// A stream reply sends its header at once (200, "text/event-stream",
// chunked) and then each step as one chunk of its own; Pause and Stall watch
// the connection, so a client that goes away is counted as a disconnect
// right then. A request without a scripted reply gets the fallback (500
// "no scripted reply" unless SetFallback changed it). Connections are kept
// alive between requests, as a real service does. Everything runs on the
// fake's own event-loop thread; the methods are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/context.h"
#include "tervald/toolset.h"

namespace bellwick::tervald::testing {

// The bound on a test's wait for something that comes at once.
inline constexpr std::chrono::seconds kWait{20};

// A tool's answer as one text: the result, or "error: " and the failure.
inline std::string Call(const Toolset& tools, const std::string& name, const nlohmann::json& args,
                        rt::ContextPtr ctx = rt::Background()) {
  std::optional<Tool> t = tools.Find(name);
  if (!t) return "no tool " + name;
  rt::Result<std::string> r = t->Run(ctx, args);
  return r ? *r : "error: " + r.error().Message();
}

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  int connection = 0;  // the connection it came on, counted from 1

  // The first value of a header field (case-insensitive name); "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The body as JSON; a discarded value when it is not JSON.
  nlohmann::json JSON() const;
};

// A scripted reply.
class Reply {
 public:
  // 200 "text/event-stream", chunked; the steps below make its body.
  static Reply Stream();
  // A whole body with a Content-Length.
  static Reply JSON(std::string body, int status = 200);
  static Reply Status(int status, std::string body, std::string contentType = "application/json");
  // No header and no body: the request waits until the client goes away.
  static Reply Silent();

  // The reason phrase of the status line (the standard one by default).
  Reply& Reason(std::string reason);
  Reply& Header(std::string name, std::string value);

  // ---- Steps of a stream, each sent by itself ----
  // "data: " + the chunk + "\n\n".
  Reply& Event(const nlohmann::json& chunk);
  // An event whose first choice's delta carries this content.
  Reply& Content(std::string_view piece);
  // An event with one tool-call delta; empty texts are left out.
  Reply& ToolCall(int index, std::string_view id, std::string_view type, std::string_view name,
                  std::string_view arguments);
  // An event with this finish reason.
  Reply& Finish(std::string_view reason = "stop");
  // "data: [DONE]\n\n".
  Reply& Done();
  // Bytes as they are.
  Reply& Raw(std::string bytes);
  // Waits before the next step (ends early when the client goes away).
  Reply& Pause(std::chrono::nanoseconds d);
  // Sends nothing more and waits until the client goes away.
  Reply& Stall();
  // Waits until `gate` has ended (the test ends it; the client is not
  // watched meanwhile).
  Reply& Until(rt::ContextPtr gate);
  // `n` Content events of `piece`, sent in batches of about 64 KiB: as fast
  // as the connection takes them. The batch is made once, whatever `n`.
  Reply& Repeat(std::string_view piece, size_t n);
  // Content events of `piece` without end, as fast as the client reads.
  Reply& Forever(std::string_view piece);
  // Content events of `bytes` bytes of random letters and digits in all
  // (which Zstandard cannot shrink below about three quarters), made batch
  // by batch as they are sent.
  Reply& RandomContent(size_t bytes, uint32_t seed = 1);
  // Closes the connection after the steps instead of ending the body.
  Reply& Cut();

  struct Step {
    // kRepeat sends `data` `times` times; kRandom sends `times` bytes of
    // random content.
    enum Kind { kWrite, kPause, kStall, kRepeat, kRandom, kUntil } kind = kWrite;
    std::string data;
    std::chrono::nanoseconds pause{0};
    uint64_t times = 0;
    uint32_t seed = 0;
    rt::ContextPtr gate;
  };
  // What the server sends.
  int status = 200;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  bool streamed = false;  // chunked steps; else `body` with a Content-Length
  bool silent = false;
  bool cut = false;
  std::string body;
  std::vector<Step> steps;
};

// `n` random letters, digits, "+" and "/" from `seed` (not 0): text that
// Zstandard cannot shrink below about three quarters.
std::string RandomText(size_t n, uint32_t seed);

// What Reply::Until waits for: closed until Open() or the gate's end (so a
// failing test never leaves a reply waiting).
//
//   tervald::testing::Gate gate;
//   fake.Push(Reply::Stream().Content("a").Until(gate.ctx()).Content("b").Done());
//   ... gate.Open();
class Gate {
 public:
  Gate() : ctx_(rt::WithCancel(nullptr)) {}
  ~Gate() { ctx_->Cancel(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  const rt::ContextPtr& ctx() const { return ctx_; }
  void Open() { ctx_->Cancel(); }

 private:
  rt::ContextPtr ctx_;
};

// A fresh directory tree for the tools' tests, removed with the object.
//
//   tervald::testing::TempTree t;
//   t.Write("sub/a.txt", "A");          // parents made as needed
//   t.Link("out", "/etc");              // a symbolic link
//   t.Fifo("pipe");
//   t.Path("sub/a.txt");                // the absolute path (links of the temp root resolved)
class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& Root() const { return root_; }
  std::string Path(std::string_view rel) const;
  void Mkdir(std::string_view rel) const;
  // Writes the file; `mode` when not 0 (the executable stand-ins).
  void Write(std::string_view rel, std::string_view content, unsigned mode = 0) const;
  void Link(std::string_view rel, std::string_view target) const;
  void Fifo(std::string_view rel) const;
  // The file's content; "" when it cannot be read.
  std::string Read(std::string_view rel) const;
  bool Exists(std::string_view rel) const;

 private:
  std::string root_;
};

class FakeProvider {
 public:
  FakeProvider();
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  uint16_t Port() const;
  // "http://127.0.0.1:<port>/v1".
  std::string BaseURL() const;

  // Appends a reply to the script; requests take them in arrival order.
  void Push(Reply reply);
  // The reply for requests beyond the script.
  void SetFallback(Reply reply);

  std::vector<RecordedRequest> Requests() const;
  // True once `n` requests have arrived; false when `timeout` passed first.
  bool WaitForRequests(size_t n, std::chrono::nanoseconds timeout) const;
  // Replies cut short because the client went away.
  size_t Disconnects() const;
  bool WaitForDisconnects(size_t n, std::chrono::nanoseconds timeout) const;
  // Connections accepted so far, and those that have ended since.
  size_t Connections() const;
  size_t ClosedConnections() const;
  bool WaitForClosedConnections(size_t n, std::chrono::nanoseconds timeout) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace bellwick::tervald::testing
