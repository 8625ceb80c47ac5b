// The chat-completions provider client: one call of complete() is one round
// of a turn against an OpenAI-compatible service.
//
//   std::shared_ptr<tervald::Provider> provider = tervald::NewProvider(
//       cfg.ProviderURL, cfg.ProviderKey, cfg.ProviderModel, cfg.MaxTokens, cfg.RequestTimeout);
//
//   std::vector<tervald::Message> messages = {{"system", prompt}, {"user", question}};
//   rt::Result<tervald::Completion> got = provider->complete(
//       run_ctx, messages, tool_descriptions,
//       [&](std::string_view fragment) { coalescer.add(fragment); });   // streamed replies only
//   if (!got) return rt::Wrap("round 1", got.error());
//   use(got->Text, got->ToolCalls);
//
// complete() blocks its thread until the reply is complete or has failed:
// call it from a worker thread (or through rt::Offload), never on an event
// loop. The request is a POST to <base URL>/chat/completions with "stream"
// true; the reply is read as server-sent events when its content type says
// "text/event-stream", otherwise as one JSON completion. Each call has a
// watchdog thread that cancels the call after `idleTimeout` without data
// (the wait for the response header counts as silence) or after the hard
// cap, and the error then names the reason:
//   "provider request: provider stream stalled: no data from the provider for 2m0s (idle timeout)"
//   "provider response: provider stream exceeded the per-round hard cap of 15m0s"
// A stream that gathers more than kRoundReplyMax ends there, and a reply of
// more than kMaxToolCallsPerRound calls fails as soon as it names one more:
//   "provider response: the reply is over the round's cap of 8 MiB of text and tool calls"
//   "provider response: the reply asks for more than 128 tool calls in one round"
// An error text relayed from the provider never shows the configured key
// (it reads "***" instead).
// Cancelling the caller's context ends the exchange at once. A Provider is
// read-only after NewProvider and shared by every worker; its HTTP client
// keeps a pool of connections (256 idle in all, 64 per host, 90 s idle).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "rt/context.h"
#include "rt/error.h"

namespace bellwick::tervald {

class HttpClient;

// The function a tool call names, with its arguments as JSON text (never
// parsed here).
struct ToolCallFunction {
  std::string Name{};       // "name"
  std::string Arguments{};  // "arguments"

  bool operator==(const ToolCallFunction&) const = default;
};

// One function call requested by the model.
struct ToolCall {
  std::string ID{};             // "id"
  std::string Type{};           // "type": "function" unless the provider names another
  ToolCallFunction Function{};  // "function"
  // Why the call must not run (an event of the stream that carried it could
  // not be read, so its arguments may lack a part); never sent.
  std::string Unusable{};

  bool operator==(const ToolCall&) const = default;
};

// One entry of the conversation sent to the provider.
struct Message {
  std::string Role{};        // "role": "system", "user", "assistant" or "tool"
  std::string Content{};     // "content": always written
  std::string ToolCallID{};  // "tool_call_id": on a "tool" message; left out when empty
  std::vector<ToolCall>
      ToolCalls{};  // "tool_calls": on an "assistant" message; left out when empty

  bool operator==(const Message&) const = default;
};

// JSON forms, keys in the order above.
void to_json(nlohmann::ordered_json& j, const ToolCall& call);
void to_json(nlohmann::ordered_json& j, const Message& message);

// What one round returns.
struct Completion {
  std::string Text;                 // trimmed of surrounding white space
  std::vector<ToolCall> ToolCalls;  // in the provider's order (by index on a stream)
};

// Called on the calling thread with each non-empty streamed content
// fragment, untrimmed, in arrival order. It holds up the reading of the
// stream while it runs.
using DeltaFunc = std::function<void(std::string_view fragment)>;

// The most text and tool calls (ids, types, names and arguments) that one
// round gathers: a one-shot reply is read to at most this many bytes, and a
// stream that gathers more fails the round with ErrRoundReplyTooLarge.
inline constexpr size_t kRoundReplyMax = 8 << 20;
inline const rt::Error ErrRoundReplyTooLarge =
    rt::NewError("the reply is over the round's cap of 8 MiB of text and tool calls");

// The most tool calls one round may ask for (distinct indexes on a stream);
// a reply that asks for more fails the round with ErrTooManyToolCalls at
// once, and none of its calls runs.
inline constexpr size_t kMaxToolCallsPerRound = 128;
inline const rt::Error ErrTooManyToolCalls =
    rt::NewError("the reply asks for more than 128 tool calls in one round");
// What a tool call counts toward kRoundReplyMax besides its texts, so that
// deltas that only name a new index are not free.
inline constexpr size_t kToolCallCost = 256;

// The longest a single call may take, whatever the provider sends.
inline constexpr std::chrono::nanoseconds kRoundHardCap = std::chrono::minutes(15);

class Provider {
 public:
  // Use NewProvider.
  Provider(std::string baseURL, std::string apiKey, std::string model, int64_t maxTokens,
           std::chrono::nanoseconds idleTimeout, std::chrono::nanoseconds hardCap);
  ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // One round: sends `messages` and `tools` (each element a JSON-ready tool
  // description; "tools" is left out when there are none) and reads the
  // reply. `onDelta` may be empty. Safe to call from many threads at once.
  rt::Result<Completion> complete(const rt::ContextPtr& ctx, const std::vector<Message>& messages,
                                  const std::vector<nlohmann::ordered_json>& tools,
                                  const DeltaFunc& onDelta) const;

  // The request body of a call, as complete() sends it.
  nlohmann::ordered_json completionRequest(const std::vector<Message>& messages,
                                           const std::vector<nlohmann::ordered_json>& tools) const;

 private:
  // complete() before the key is taken out of its error.
  rt::Result<Completion> exchange(const rt::ContextPtr& ctx, const std::vector<Message>& messages,
                                  const std::vector<nlohmann::ordered_json>& tools,
                                  const DeltaFunc& onDelta) const;

  std::string baseURL_;  // trimmed, without trailing "/"
  std::string apiKey_;
  std::string model_;
  int64_t maxTokens_;                     // 0 or less: no "max_tokens"
  std::chrono::nanoseconds idleTimeout_;  // 0 or less: no idle check
  std::chrono::nanoseconds hardCap_;
  std::unique_ptr<HttpClient> client_;
};

// `text` with every occurrence of `secret` written "***" (unchanged when the
// secret is empty).
std::string RedactSecret(std::string text, std::string_view secret);

// Trims the base URL (and strips every trailing "/"), the key and the model;
// builds the HTTP client. Cannot fail. `hardCap` is kRoundHardCap outside
// tests.
std::shared_ptr<Provider> NewProvider(std::string_view baseURL, std::string_view apiKey,
                                      std::string_view model, int64_t maxTokens,
                                      std::chrono::nanoseconds idleTimeout,
                                      std::chrono::nanoseconds hardCap = kRoundHardCap);

}  // namespace bellwick::tervald
