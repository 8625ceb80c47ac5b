// The public history share: "GET /api/public/history-shares/{token}", no
// sign-in. The gateway does not know which agent holds a share, so it asks
// each connected agent in turn (in byte order of their ids), dividing the
// request's time among them, and answers with the first that resolves it.
//
//   routes->Handle("GET /api/public/history-shares/{token}",
//                  server::HistoryShareHandler(sessions, cfg.RequestTimeout));
//   // 200 {"conversation": {...} or null, "conversation_id", "messages_json",
//   //      "redact_tool_content", "total_message_count"}
//
// Look-ups are bounded: at most kMaxShareLookups requests at once, and
// kMaxShareLookupsPerAddress from one source (net::SourceOf); a request over either
// is answered 503 "share lookups are busy" (plain text) at once. Requests for
// a token whose look-up is running wait for that look-up instead of starting
// another; it ends early when every one of them has left. The answer is
// encoded once, when the look-up ends, and each request writes it from that
// one buffer, holding its place until it is written; the answer bytes being
// written are bounded too (kShareAnswerBytesInFlight, per source
// kShareAnswerBytesInFlightPerSource), past them the same 503.
//
// protoJSONPayload turns a message into plain JSON: the canonical mapping
// with every field written, then the 64-bit integers (strings in that
// mapping) made JSON numbers again by the message's descriptor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net/http.h"
#include "rt/context.h"
#include "rt/error.h"
#include "rt/share_budget.h"
#include "session/manager.h"

namespace google::protobuf {
class Message;
class Descriptor;
class FieldDescriptor;
}  // namespace google::protobuf

namespace bellwick::server {

inline constexpr std::string_view kShareLookupsBusy = "share lookups are busy";
inline constexpr size_t kMaxShareLookups = 64;
inline constexpr size_t kMaxShareLookupsPerAddress = 8;
// Answer bytes being written to share clients, in total and per source: a
// request takes its answer's size before writing it and keeps it until the
// answer is written (the answer itself is one buffer for every request of
// its look-up). Past either bound: 503 "share lookups are busy".
inline constexpr uint64_t kShareAnswerBytesInFlight = 268435456;          // 256 MiB
inline constexpr uint64_t kShareAnswerBytesInFlightPerSource = 67108864;  // 64 MiB

// A look-up's answer as every request of it writes it: encoded once.
struct ShareAnswer {
  int status = 200;
  std::string contentType = "application/json; charset=utf-8";
  std::string body;
};
using ShareAnswerRef = std::shared_ptr<const ShareAnswer>;
// The answer to a look-up's outcome (the agent's envelope, or its error).
ShareAnswerRef encodeShareAnswer(const rt::Result<session::AgentEnvelopePtr>& outcome);

// The share requests being served and the look-ups they wait on.
class ShareLookups : public std::enable_shared_from_this<ShareLookups> {
 public:
  explicit ShareLookups(session::ManagerPtr sessions);

  // A place for one request from `host`; false over either bound. Every
  // true is followed by one Leave.
  bool Admit(const std::string& host);
  void Leave(const std::string& host);
  // The look-up's answer for `token`: joins the one running for it, or starts
  // one with `timeout`. Ends with the request's context too (its error).
  boost::asio::awaitable<rt::Result<ShareAnswerRef>> Resolve(rt::ContextPtr req_ctx,
                                                             std::string token,
                                                             std::chrono::nanoseconds timeout);
  // Room for writing `n` answer bytes to `host`; none over either bound.
  std::optional<rt::ShareBudget::Hold> TakeAnswerBytes(const std::string& host, uint64_t n) {
    return answerBytes_->TryTake(host, n);
  }
  size_t ActiveForTest() const;

 private:
  struct Flight;
  static boost::asio::awaitable<void> Run(std::shared_ptr<ShareLookups> self,
                                          std::shared_ptr<Flight> flight, std::string token);

  session::ManagerPtr sessions_;
  mutable std::mutex mu_;
  size_t total_ = 0;                                                  // guarded by mu_
  std::unordered_map<std::string, size_t> per_address_;               // guarded by mu_
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;  // guarded by mu_
  std::shared_ptr<rt::ShareBudget> answerBytes_ = std::make_shared<rt::ShareBudget>(
      kShareAnswerBytesInFlight, kShareAnswerBytesInFlightPerSource);
};

net::Handler HistoryShareHandler(session::ManagerPtr sessions,
                                 std::chrono::nanoseconds request_timeout);
net::Handler HistoryShareHandler(std::shared_ptr<ShareLookups> lookups,
                                 std::chrono::nanoseconds request_timeout);

// Asks the connected agents one after the other; the first answer holding a
// HistoryShareResolveResponse wins. Otherwise the last agent's answer, or,
// when none answered, the last error (ErrAgentOffline with no agent).
boost::asio::awaitable<rt::Result<session::AgentEnvelopePtr>> resolveHistoryShareAcrossAgents(
    rt::ContextPtr ctx, session::ManagerPtr sessions, std::string prefix, std::string token);

// The time given to one agent when `remaining` agents are still to be asked:
// 5 s without a deadline (or with nothing left); otherwise the time left
// divided among them, at least 1 s.
std::chrono::nanoseconds perAgentShareTimeout(const rt::ContextPtr& ctx, int remaining);

// {"error": message trimmed}.
void writePublicHistoryShareError(net::ResponseWriter& w, int status, const std::string& message);

// The message as plain JSON (null for none; {} when it cannot be encoded).
nlohmann::json protoJSONPayload(const google::protobuf::Message* message, bool use_proto_names);
void coerceProtoJSONNumbers(nlohmann::json& object, const google::protobuf::Descriptor* descriptor,
                            bool use_proto_names);
void coerceProtoJSONField(nlohmann::json& value, const google::protobuf::FieldDescriptor* field,
                          bool use_proto_names);
void coerceProtoJSONScalarOrMessage(nlohmann::json& value,
                                    const google::protobuf::FieldDescriptor* field,
                                    bool use_proto_names);
nlohmann::json conversationSummaryPayload(const google::protobuf::Message* summary);

}  // namespace bellwick::server
