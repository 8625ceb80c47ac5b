/*
 * Answers public requests for a shared history by asking the connected agents for its token and
 * writing the outcome as JSON. ServeShare checks the token and takes a place, then Resolve joins
 * the Flight running for that token or starts one. Run asks the agents, encodes the answer once,
 * stores it in the flight and ends `done`, which wakes the waiting requests. One mutex guards the
 * place counts, the flight map and each flight's result and waiter count, and it is not held
 * across a co_await. The protobuf-to-JSON helpers shape the conversation part of the answer.
 */
#include "server/history_share.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "handler/http.h"
#include "net/source.h"
#include "proto/v2/gateway.pb.h"
#include "rt/runtime.h"
#include "rt/text.h"
#include "rt/utf8.h"
#include "server/routes.h"

namespace bellwick::server {

namespace v2 = gateway::v2;
using google::protobuf::FieldDescriptor;

namespace {

// from_chars skips no leading space and reports overflow, and the end check refuses trailing text.
// On "12x" it returns false although *out already holds 12, so use *out only after true.
template <class T>
bool ParseDecimal(const std::string& s, T* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Fractions are cut toward zero, so 3.9 gives 3 and -3.9 gives -3. A floating value outside T
// gives 0, because casting it would be undefined; the negated test sends NaN the same way.
template <class T>
T CutNumber(const nlohmann::json& v) {
  if (v.is_number_integer()) return static_cast<T>(v.get<int64_t>());
  if (v.is_number_unsigned()) return static_cast<T>(v.get<uint64_t>());
  double d = std::trunc(v.get<double>());
  if (!(d >= static_cast<double>(std::numeric_limits<T>::min()) &&
        d <= static_cast<double>(std::numeric_limits<T>::max()))) {
    return 0;
  }
  return static_cast<T>(d);
}

}  // namespace

// Changes the value in place, by the field's declared type and not by how the text looks: "42"
// becomes a number in an int64 field and stays a string in a string field. A 64-bit string that
// does not parse in full is left as it was.
void coerceProtoJSONScalarOrMessage(nlohmann::json& value, const FieldDescriptor* field,
                                    bool use_proto_names) {
  switch (field->type()) {
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_GROUP:
      if (value.is_object()) coerceProtoJSONNumbers(value, field->message_type(), use_proto_names);
      return;
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_SFIXED64: {
      int64_t n = 0;
      if (value.is_string() && ParseDecimal(value.get<std::string>(), &n)) value = n;
      return;
    }
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64: {
      uint64_t n = 0;
      if (value.is_string() && ParseDecimal(value.get<std::string>(), &n)) value = n;
      return;
    }
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_SINT32:
    case FieldDescriptor::TYPE_SFIXED32:
      if (value.is_number()) value = CutNumber<int32_t>(value);
      return;
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_FIXED32:
      if (value.is_number()) value = CutNumber<uint32_t>(value);
      return;
    default:
      return;
  }
}

// The descriptor gives a repeated field its element type, so each array item is handled like a
// single value of that field.
void coerceProtoJSONField(nlohmann::json& value, const FieldDescriptor* field,
                          bool use_proto_names) {
  if (field->is_repeated() && value.is_array()) {
    for (nlohmann::json& item : value) coerceProtoJSONScalarOrMessage(item, field, use_proto_names);
    return;
  }
  coerceProtoJSONScalarOrMessage(value, field, use_proto_names);
}

// Walks the descriptor's fields and looks each one up in the object, calling itself through the
// two functions above for nested messages. `use_proto_names` must match the choice made when the
// JSON was printed: a field conversation_id is printed as "conversationId" otherwise, and its key
// would not be found. Looking up with find keeps absent fields from being added as nulls.
void coerceProtoJSONNumbers(nlohmann::json& object, const google::protobuf::Descriptor* descriptor,
                            bool use_proto_names) {
  if (!object.is_object() || descriptor == nullptr) return;
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    const std::string& key = use_proto_names ? field->name() : field->json_name();
    auto it = object.find(key);
    if (it == object.end()) continue;
    coerceProtoJSONField(*it, field, use_proto_names);
  }
}

nlohmann::json protoJSONPayload(const google::protobuf::Message* message, bool use_proto_names) {
  if (message == nullptr) return nullptr;
  google::protobuf::util::JsonPrintOptions opts;
  // Without this, fields holding zero, false or an empty string would be missing from the output.
  opts.always_print_primitive_fields = true;
  opts.preserve_proto_field_names = use_proto_names;
  std::string text;
  if (!google::protobuf::util::MessageToJsonString(*message, &text, opts).ok())
    return nlohmann::json::object();
  nlohmann::json out = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // A message whose canonical JSON is not an object, such as a Timestamp, which prints as a
  // string, ends as {} too.
  if (out.is_discarded() || !out.is_object()) return nlohmann::json::object();
  coerceProtoJSONNumbers(out, message->GetDescriptor(), use_proto_names);
  return out;
}

// Keeps the field names of the .proto file, in the same style as the other keys of the answer,
// such as "conversation_id".
nlohmann::json conversationSummaryPayload(const google::protobuf::Message* summary) {
  return protoJSONPayload(summary, true);
}

std::chrono::nanoseconds perAgentShareTimeout(const rt::ContextPtr& ctx, int remaining) {
  std::optional<rt::TimePoint> deadline = ctx ? ctx->Deadline() : std::nullopt;
  if (!deadline || remaining <= 0) return std::chrono::seconds(5);
  auto left = *deadline - rt::Clock::now();
  auto share = std::chrono::duration_cast<std::chrono::nanoseconds>(left) / remaining;
  // The floor also lifts a negative share: one second past the deadline with two agents gives -0.5
  // s, raised to 1 s.
  return std::max<std::chrono::nanoseconds>(share, std::chrono::seconds(1));
}

boost::asio::awaitable<rt::Result<session::AgentEnvelopePtr>> resolveHistoryShareAcrossAgents(
    rt::ContextPtr ctx, session::ManagerPtr sessions, std::string prefix, std::string token) {
  // The list is taken once, so an agent that connects during the loop is not asked.
  std::vector<std::string> ids = sessions->ConnectedAgentIDs();
  if (ids.empty()) co_return session::ErrAgentOffline;
  const int n = static_cast<int>(ids.size());
  session::AgentEnvelopePtr last_answer;
  rt::Error last_err;
  for (int i = 0; i < n; ++i) {
    // Refers into `ids`, which lives in the coroutine frame and is not changed, so it stays valid
    // across the co_await.
    const std::string& id = ids[static_cast<size_t>(i)];
    // The share is worked out anew for each agent, and n - i counts the one about to be asked:
    // three agents give the divisors 3, 2 and 1. Time that a quick agent leaves unused thus passes
    // to the later ones.
    rt::ContextPtr agent_ctx = n > 1 ? rt::WithTimeout(ctx, perAgentShareTimeout(ctx, n - i)) : ctx;
    auto env = std::make_shared<v2::GatewayEnvelope>();
    // The agent's id is part of the request id, so each agent in the loop is asked under an id of
    // its own.
    env->set_request_id(prefix + "-" + id);
    env->set_timestamp(static_cast<int64_t>(std::time(nullptr)));
    env->mutable_history_share_resolve()->set_token(token);
    rt::Result<session::AgentEnvelopePtr> answer =
        co_await sessions->AwaitUnaryResponse(agent_ctx, id, env->request_id(), env);
    // With a single agent, agent_ctx is the caller's own context, which must not be cancelled
    // here.
    if (n > 1) agent_ctx->Cancel();
    if (!answer) {
      last_err = answer.error();
      continue;
    }
    if (!(*answer)->has_error() && (*answer)->has_history_share_resolve_resp()) co_return *answer;
    // An error from one agent does not settle the matter, since another may hold the share. It is
    // kept in case none does.
    last_answer = *answer;
  }
  // An agent's answer outranks a failure to get one, even a later failure: if the first agent
  // reports an error and the second times out, the first one's answer is returned.
  if (last_answer) co_return last_answer;
  co_return last_err;
}

void writePublicHistoryShareError(net::ResponseWriter& w, int status, const std::string& message) {
  writeJSON(w, status, nlohmann::json{{"error", rt::Trimmed(message)}});
}

// One look-up of a token across the agents, shared by every request that
// asks for that token while it runs. It ends early when all of them leave.
struct ShareLookups::Flight {
  rt::ContextPtr ctx;                             // the look-up's own time
  rt::ContextPtr done = rt::WithCancel(nullptr);  // ends once `result` is set
  ShareAnswerRef result;                          // guarded by ShareLookups::mu_
  size_t waiters = 0;                             // guarded by ShareLookups::mu_
};

ShareLookups::ShareLookups(session::ManagerPtr sessions) : sessions_(std::move(sessions)) {}

bool ShareLookups::Admit(const std::string& host) {
  std::lock_guard<std::mutex> lock(mu_);
  if (total_ >= kMaxShareLookups) return false;
  // The index adds a zero entry for a new host. Zero is below the per-address bound, so a refusal
  // on the next line concerns an entry already in use and leaves no empty one behind.
  size_t& mine = per_address_[host];
  if (mine >= kMaxShareLookupsPerAddress) return false;
  ++mine;
  ++total_;
  return true;
}

// Call it once for each Admit that returned true: the counts are unsigned and would wrap below
// zero. Erasing an entry at zero keeps the map to hosts with a request in progress.
void ShareLookups::Leave(const std::string& host) {
  std::lock_guard<std::mutex> lock(mu_);
  --total_;
  auto it = per_address_.find(host);
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

size_t ShareLookups::ActiveForTest() const {
  std::lock_guard<std::mutex> lock(mu_);
  return total_;
}

// The flight is found or made, and the request counted in it, under one lock. The last waiter to
// leave therefore cannot end a flight between another request's finding it and joining it.
boost::asio::awaitable<rt::Result<ShareAnswerRef>> ShareLookups::Resolve(
    rt::ContextPtr req_ctx, std::string token, std::chrono::nanoseconds timeout) {
  std::shared_ptr<Flight> flight;
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = flights_.find(token);
    if (it != flights_.end()) {
      flight = it->second;
    } else {
      flight = std::make_shared<Flight>();
      // The null parent keeps the look-up independent of the request that starts it, which may
      // leave while others still wait. Its time is set by that first request; the `timeout` of one
      // that joins is not used.
      flight->ctx =
          rt::WithTimeout(nullptr, std::chrono::duration_cast<rt::Clock::duration>(timeout));
      flights_.emplace(token, flight);
      start = true;
    }
    ++flight->waiters;
  }
  if (start) {
    // The look-up runs as a coroutine of its own, so it does not end with this request.
    // shared_from_this requires that the object is owned by a shared_ptr.
    rt::Spawn(co_await boost::asio::this_coro::executor, Run(shared_from_this(), flight, token),
              "history share look-up");
  }
  // Wakes at the look-up's end or at the request's, whichever comes first.
  rt::ContextPtr wake = rt::WithCancel(req_ctx);
  rt::Context::Registration reg = flight->done->OnDone([wake] { wake->Cancel(); });
  co_await wake->Wait();
  reg.Reset();
  ShareAnswerRef result;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The result is tested before the request's own end, so a request that finds both gets the
    // answer. The waiter count is then left alone, as a finished flight is no longer in the map.
    if (flight->result) {
      result = flight->result;
    } else if (--flight->waiters == 0) {
      // The request ended first; the last one to leave ends the look-up.
      auto it = flights_.find(token);
      if (it != flights_.end() && it->second == flight) flights_.erase(it);
      // The flight left the map under this same lock, so a later request for the token starts
      // afresh instead of joining a cancelled look-up.
      flight->ctx->Cancel();
    }
  }
  if (result) co_return result;
  co_return req_ctx && req_ctx->Done() ? req_ctx->Err() : rt::ErrCanceled;
}

// Takes its arguments by value, so the coroutine frame keeps the look-ups object and the flight
// alive even after the requests have gone.
boost::asio::awaitable<void> ShareLookups::Run(std::shared_ptr<ShareLookups> self,
                                               std::shared_ptr<Flight> flight, std::string token) {
  rt::Result<session::AgentEnvelopePtr> answer = rt::ErrCanceled;
  try {
    const std::string prefix = "public-history-share-" + handler::newRequestID();
    answer = co_await resolveHistoryShareAcrossAgents(flight->ctx, self->sessions_, prefix, token);
  } catch (const std::exception& e) {
    // An exception becomes an ordinary error, so that the steps below still run; if it escaped,
    // `done` would not be ended and waiters would stay until their own requests end.
    answer = rt::NewError(std::string("share request failed: ") + e.what());
  }
  flight->ctx->Cancel();
  // Encoded once for every request of the look-up; the envelope goes here.
  ShareAnswerRef encoded = encodeShareAnswer(answer);
  answer = rt::ErrCanceled;
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    // Storing the result and leaving the map happen under one lock: a request either joined before
    // and reads this result, or starts a new look-up. Answers are not cached beyond that.
    flight->result = std::move(encoded);
    auto it = self->flights_.find(token);
    // When all waiters left early, the token may already belong to a newer flight, which must stay
    // in the map; hence the comparison.
    if (it != self->flights_.end() && it->second == flight) self->flights_.erase(it);
  }
  // Must come after the result is stored: a waiter woken earlier would find none and count itself
  // as leaving.
  flight->done->Cancel();
}

namespace {

// Holds one request's place among the share look-ups.
class Admission {
 public:
  Admission(ShareLookups& lookups, std::string host) : lookups_(lookups), host_(std::move(host)) {
    admitted_ = lookups_.Admit(host_);
  }
  ~Admission() {
    // A refused request holds no place, and leaving anyway would give away another request's.
    if (admitted_) lookups_.Leave(host_);
  }
  // A copy would leave the same place twice.
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  bool admitted() const { return admitted_; }

 private:
  ShareLookups& lookups_;
  std::string host_;
  bool admitted_ = false;
};

// `req` and `w` are held by reference across suspensions, so both must outlive this coroutine.
// Token checks come first, so a malformed request takes no place.
boost::asio::awaitable<void> ServeShare(std::shared_ptr<ShareLookups> lookups,
                                        std::chrono::nanoseconds timeout, net::Request& req,
                                        net::ResponseWriter& w) {
  const std::string token = rt::Trimmed(req.PathValue("token"));
  if (token.empty()) co_return writePublicHistoryShareError(w, 404, "share not found");
  // The token travels in a protobuf string: UTF-8 only.
  if (!rt::IsValidUTF8(token))
    co_return writePublicHistoryShareError(w, 400, "invalid share token");
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = std::chrono::seconds(120);
  const std::string source = net::SourceOf(req.RemoteAddr());
  Admission place(*lookups, source);
  if (!place.admitted()) co_return net::WriteText(w, 503, std::string(kShareLookupsBusy));
  rt::Result<ShareAnswerRef> answer = co_await lookups->Resolve(req.Context(), token, timeout);
  // The request's own end (its error, answered as a look-up's would be).
  const ShareAnswerRef a =
      answer ? *answer : encodeShareAnswer(rt::Result<session::AgentEnvelopePtr>(answer.error()));
  // The place is held, and the bytes counted, until the answer is written.
  std::optional<rt::ShareBudget::Hold> bytes = lookups->TakeAnswerBytes(source, a->body.size());
  // Each request counts the full body, although requests of one look-up share the buffer. With 20
  // MiB answers, one source can have three being written (60 MiB); a fourth would make 80, over
  // its 64 MiB, and is refused.
  if (!bytes) co_return net::WriteText(w, 503, std::string(kShareLookupsBusy));
  w.Header().Set("Content-Type", a->contentType);
  w.WriteHeader(a->status);
  w.WriteView(a->body);  // `a` outlives the flush
  (void)co_await w.Flush();
}

}  // namespace

// Tells three failures apart: no answer at all (503, 504 or 500), an error sent by the agent
// (status derived from that error, with its message), and an answer of another kind (502). Success
// keeps the record's default status of 200.
ShareAnswerRef encodeShareAnswer(const rt::Result<session::AgentEnvelopePtr>& outcome) {
  auto out = std::make_shared<ShareAnswer>();
  auto error = [&](int status, const std::string& message) {
    out->status = status;
    out->body = handler::EncodeJSON(nlohmann::json{{"error", rt::Trimmed(message)}});
    return out;
  };
  if (!outcome) {
    const rt::Error& err = outcome.error();
    if (rt::Is(err, session::ErrAgentOffline)) return error(503, "agent offline");
    if (rt::Is(err, rt::ErrDeadlineExceeded)) return error(504, "request timed out");
    return error(500, "share request failed");
  }
  const v2::AgentEnvelope& a = **outcome;
  if (a.has_error()) return error(handler::GatewayErrorStatus(&a.error()), a.error().message());
  if (!a.has_history_share_resolve_resp()) return error(502, "unexpected agent response");
  const v2::HistoryShareResolveResponse& r = a.history_share_resolve_resp();
  // An absent conversation is written as null, not left out. messages_json is put in as the agent
  // sent it, without being parsed here.
  out->body = handler::EncodeJSON(nlohmann::json{
      {"conversation", r.has_conversation() ? conversationSummaryPayload(&r.conversation())
                                            : nlohmann::json(nullptr)},
      {"conversation_id", r.conversation_id()},
      {"messages_json", r.messages_json()},
      {"redact_tool_content", r.redact_tool_content()},
      {"total_message_count", r.total_message_count()}});
  return out;
}

namespace {}  // namespace

// Each call makes its own ShareLookups, so limits and joined look-ups apply to that handler alone.
// Use the other overload to share them between handlers.
net::Handler HistoryShareHandler(session::ManagerPtr sessions,
                                 std::chrono::nanoseconds request_timeout) {
  return HistoryShareHandler(std::make_shared<ShareLookups>(std::move(sessions)), request_timeout);
}

net::Handler HistoryShareHandler(std::shared_ptr<ShareLookups> lookups,
                                 std::chrono::nanoseconds request_timeout) {
  return [lookups, request_timeout](net::Request& req, net::ResponseWriter& w) -> net::Task {
    // `lookups` is passed by value, so the running coroutine has its own reference and does not
    // depend on this closure.
    return ServeShare(lookups, request_timeout, req, w);
  };
}

}  // namespace bellwick::server
