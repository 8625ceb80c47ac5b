/*
 * Performs one chat-completions round over HTTP. The public call wraps an inner exchange that
 * builds the JSON body, starts a watchdog, sends the request and hands the response to a stream or
 * one-shot reader according to its content type. Failures come back as error values whose prefix
 * tells whether the request or the response failed, and the configured key is taken out of their
 * text on the way. The members are set once at construction and read from const methods.
 */
#include "tervald/provider.h"

#include <system_error>
#include <tuple>

#include "flags/parse.h"
#include "rt/text.h"
#include "tervald/http_client.h"
#include "tervald/internal/stream.h"
#include "tervald/text.h"

namespace bellwick::tervald {

using json = nlohmann::ordered_json;

// `Unusable` stays out of the JSON. The arguments are stored as a string, so their JSON text is
// escaped inside the body: {"path":"a"} is sent as "{\"path\":\"a\"}".
void to_json(json& j, const ToolCall& call) {
  j = json::object();
  j["id"] = call.ID;
  j["type"] = call.Type;
  j["function"] =
      json::object({{"name", call.Function.Name}, {"arguments", call.Function.Arguments}});
}

void to_json(json& j, const Message& message) {
  j = json::object();
  j["role"] = message.Role;
  j["content"] = message.Content;
  if (!message.ToolCallID.empty()) j["tool_call_id"] = message.ToolCallID;
  if (!message.ToolCalls.empty()) j["tool_calls"] = message.ToolCalls;
}

Provider::Provider(std::string baseURL, std::string apiKey, std::string model, int64_t maxTokens,
                   std::chrono::nanoseconds idleTimeout, std::chrono::nanoseconds hardCap)
    : baseURL_(std::move(baseURL)),
      apiKey_(std::move(apiKey)),
      model_(std::move(model)),
      maxTokens_(maxTokens),
      idleTimeout_(idleTimeout),
      hardCap_(hardCap),
      client_(std::make_unique<HttpClient>()) {}

// Defined here because the header only declares HttpClient, and destroying the unique_ptr needs
// the complete type.
Provider::~Provider() = default;

std::shared_ptr<Provider> NewProvider(std::string_view baseURL, std::string_view apiKey,
                                      std::string_view model, int64_t maxTokens,
                                      std::chrono::nanoseconds idleTimeout,
                                      std::chrono::nanoseconds hardCap) {
  std::string_view base = rt::TrimSpace(baseURL);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::make_shared<Provider>(std::string(base), std::string(rt::TrimSpace(apiKey)),
                                    std::string(rt::TrimSpace(model)), maxTokens, idleTimeout,
                                    hardCap);
}

json Provider::completionRequest(const std::vector<Message>& messages,
                                 const std::vector<json>& tools) const {
  json req = json::object();
  req["model"] = model_;
  req["messages"] = messages;
  if (!tools.empty()) req["tools"] = tools;
  if (maxTokens_ > 0) req["max_tokens"] = maxTokens_;
  req["stream"] = true;
  return req;
}

// The search resumes after the three stars just written, so a secret that itself consists of stars
// cannot match its own replacement and loop forever. With "kkk" and "kk" the result is "***k".
std::string RedactSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

rt::Result<Completion> Provider::complete(const rt::ContextPtr& ctx,
                                          const std::vector<Message>& messages,
                                          const std::vector<json>& tools,
                                          const DeltaFunc& onDelta) const {
  rt::Result<Completion> got = exchange(ctx, messages, tools, onDelta);
  // The provider may echo the key (a "wrong key sk-..." answer): the text
  // goes on to the log and the browser without it.
  if (!got && !apiKey_.empty() && got.error().Message().find(apiKey_) != std::string::npos) {
    // The new error carries the text alone. An error without the key is returned untouched, so
    // callers can still match its cause with rt::Is.
    return rt::NewError(RedactSecret(got.error().Message(), apiKey_));
  }
  return got;
}

rt::Result<Completion> Provider::exchange(const rt::ContextPtr& ctx,
                                          const std::vector<Message>& messages,
                                          const std::vector<json>& tools,
                                          const DeltaFunc& onDelta) const {
  HttpRequest req;
  req.method = "POST";
  req.url = baseURL_ + "/chat/completions";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + apiKey_}};
  try {
    // Invalid UTF-8 in a message or tool text is written as the replacement character; the default
    // handler would throw and fail the round.
    req.body =
        completionRequest(messages, tools).dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return rt::NewError(e.what());
  }

  // Declared before the response: every way out closes the response first
  // and then cancels the call (the watchdog's destructor).
  std::unique_ptr<internal::streamWatchdog> wd;
  rt::ContextPtr callCtx;
  try {
    // The watchdog needs a thread, and failing to start one throws; it becomes an ordinary error
    // before anything is sent.
    std::tie(wd, callCtx) = internal::newStreamWatchdog(ctx, idleTimeout_, hardCap_);
  } catch (const std::system_error& e) {
    return rt::NewError(std::string("provider request: cannot start the stream watchdog: ") +
                        e.what());
  }
  rt::Result<std::unique_ptr<HttpResponse>> sent = client_->Do(callCtx, req);
  if (!sent) {
    // A URL that cannot be used was never sent: its error goes back as it is.
    if (rt::Is(sent.error(), ErrUnusableURL)) return sent.error();
    // annotate() puts the watchdog's reason, such as the idle timeout, in place of the bare
    // cancellation it caused.
    return rt::Wrap("provider request", wd->annotate(sent.error()));
  }
  std::unique_ptr<HttpResponse> res = std::move(*sent);

  if (res->Status() >= 400) {
    rt::Result<std::string> body = internal::readAtMost(*res, internal::kErrorBodyMax);
    if (!body) return rt::Wrap("provider response", body.error());
    // The key is removed before the cut. The other way round, a key lying across the limit would
    // leave its first part in the text, which complete() could not find by searching for the whole
    // key.
    return rt::NewError(
        "provider status " + res->StatusLine() + ": " +
        capOutput(RedactSecret(std::move(*body), apiKey_), internal::kErrorBodyShown));
  }
  // Content types ignore case and may carry parameters, so "Text/Event-Stream; charset=utf-8" must
  // match too. Anything else, including a missing header, is read as one JSON completion.
  if (flags::ToLowerASCII(res->Header("Content-Type")).find("text/event-stream") !=
      std::string::npos) {
    return internal::consumeStream(*res, *wd, onDelta);
  }
  return internal::completeFromJSON(*res);
}

}  // namespace bellwick::tervald
