#include "server/history_share.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <utility>

#include "handler/chat_request.h"
#include "handler/http.h"
#include "proto/v2/gateway.pb.h"
#include "server/routes.h"

namespace bellwick::server {

namespace v2 = gateway::v2;
using google::protobuf::FieldDescriptor;

namespace {

template <class T>
bool ParseDecimal(const std::string& s, T* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

template <class T>
T CutNumber(const nlohmann::json& v) {
  if (v.is_number_integer()) return static_cast<T>(v.get<int64_t>());
  if (v.is_number_unsigned()) return static_cast<T>(v.get<uint64_t>());
  double d = std::trunc(v.get<double>());
  if (!(d >= static_cast<double>(std::numeric_limits<T>::min()) && d <= static_cast<double>(std::numeric_limits<T>::max()))) {
    return 0;
  }
  return static_cast<T>(d);
}

}  // namespace

void coerceProtoJSONScalarOrMessage(nlohmann::json& value, const FieldDescriptor* field, bool use_proto_names) {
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

void coerceProtoJSONField(nlohmann::json& value, const FieldDescriptor* field, bool use_proto_names) {
  if (field->is_repeated() && value.is_array()) {
    for (nlohmann::json& item : value) coerceProtoJSONScalarOrMessage(item, field, use_proto_names);
    return;
  }
  coerceProtoJSONScalarOrMessage(value, field, use_proto_names);
}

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
  opts.always_print_primitive_fields = true;
  opts.preserve_proto_field_names = use_proto_names;
  std::string text;
  if (!google::protobuf::util::MessageToJsonString(*message, &text, opts).ok()) return nlohmann::json::object();
  nlohmann::json out = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (out.is_discarded() || !out.is_object()) return nlohmann::json::object();
  coerceProtoJSONNumbers(out, message->GetDescriptor(), use_proto_names);
  return out;
}

nlohmann::json conversationSummaryPayload(const google::protobuf::Message* summary) {
  return protoJSONPayload(summary, true);
}

std::chrono::nanoseconds perAgentShareTimeout(const rt::ContextPtr& ctx, int remaining) {
  std::optional<rt::TimePoint> deadline = ctx ? ctx->Deadline() : std::nullopt;
  if (!deadline || remaining <= 0) return std::chrono::seconds(5);
  auto left = *deadline - rt::Clock::now();
  auto share = std::chrono::duration_cast<std::chrono::nanoseconds>(left) / remaining;
  return std::max<std::chrono::nanoseconds>(share, std::chrono::seconds(1));
}

boost::asio::awaitable<rt::Result<session::AgentEnvelopePtr>> resolveHistoryShareAcrossAgents(
    rt::ContextPtr ctx, session::ManagerPtr sessions, std::string prefix, std::string token) {
  std::vector<std::string> ids = sessions->ConnectedAgentIDs();
  if (ids.empty()) co_return session::ErrAgentOffline;
  const int n = static_cast<int>(ids.size());
  session::AgentEnvelopePtr last_answer;
  rt::Error last_err;
  for (int i = 0; i < n; ++i) {
    const std::string& id = ids[static_cast<size_t>(i)];
    rt::ContextPtr agent_ctx = n > 1 ? rt::WithTimeout(ctx, perAgentShareTimeout(ctx, n - i)) : ctx;
    auto env = std::make_shared<v2::GatewayEnvelope>();
    env->set_request_id(prefix + "-" + id);
    env->set_timestamp(static_cast<int64_t>(std::time(nullptr)));
    env->mutable_history_share_resolve()->set_token(token);
    rt::Result<session::AgentEnvelopePtr> answer =
        co_await sessions->AwaitUnaryResponse(agent_ctx, id, env->request_id(), env);
    if (n > 1) agent_ctx->Cancel();
    if (!answer) {
      last_err = answer.error();
      continue;
    }
    if (!(*answer)->has_error() && (*answer)->has_history_share_resolve_resp()) co_return *answer;
    last_answer = *answer;
  }
  if (last_answer) co_return last_answer;
  co_return last_err;
}

void writePublicHistoryShareError(net::ResponseWriter& w, int status, const std::string& message) {
  writeJSON(w, status, nlohmann::json{{"error", handler::TrimSpace(message)}});
}

namespace {

boost::asio::awaitable<void> ServeShare(session::ManagerPtr sessions, std::chrono::nanoseconds timeout,
                                        net::Request& req, net::ResponseWriter& w) {
  const std::string token = handler::TrimSpace(req.PathValue("token"));
  if (token.empty()) co_return writePublicHistoryShareError(w, 404, "share not found");
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = std::chrono::seconds(120);
  rt::ContextPtr ctx = rt::WithTimeout(req.Context(), timeout);
  const std::string prefix = "public-history-share-" + handler::newRequestID();
  rt::Result<session::AgentEnvelopePtr> answer =
      co_await resolveHistoryShareAcrossAgents(ctx, sessions, prefix, token);
  ctx->Cancel();
  if (!answer) {
    const rt::Error& err = answer.error();
    if (rt::Is(err, session::ErrAgentOffline)) co_return writePublicHistoryShareError(w, 503, "agent offline");
    if (rt::Is(err, rt::ErrDeadlineExceeded)) co_return writePublicHistoryShareError(w, 504, "request timed out");
    co_return writePublicHistoryShareError(w, 500, "share request failed");
  }
  const v2::AgentEnvelope& a = **answer;
  if (a.has_error()) co_return writePublicHistoryShareError(w, handler::GatewayErrorStatus(&a.error()), a.error().message());
  if (!a.has_history_share_resolve_resp()) co_return writePublicHistoryShareError(w, 502, "unexpected agent response");
  const v2::HistoryShareResolveResponse& r = a.history_share_resolve_resp();
  writeJSON(w, 200,
            nlohmann::json{{"conversation", r.has_conversation() ? conversationSummaryPayload(&r.conversation())
                                                                 : nlohmann::json(nullptr)},
                           {"conversation_id", r.conversation_id()},
                           {"messages_json", r.messages_json()},
                           {"redact_tool_content", r.redact_tool_content()},
                           {"total_message_count", r.total_message_count()}});
}

}  // namespace

net::Handler HistoryShareHandler(session::ManagerPtr sessions, std::chrono::nanoseconds request_timeout) {
  return [sessions, request_timeout](net::Request& req, net::ResponseWriter& w) -> net::Task {
    return ServeShare(sessions, request_timeout, req, w);
  };
}

}  // namespace bellwick::server
