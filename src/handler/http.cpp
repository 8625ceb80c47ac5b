/*
 * Encodes JSON answers, maps agent failures to HTTP statuses and texts, and waits for an agent's
 * reply. Both JSON writers dump the value, pass the text through one shared escaping step, and
 * only then touch the response. A failed wait yields an error that errorMessage puts into words,
 * while an error payload from the agent gets its status from GatewayErrorStatus.
 */
#include "handler/http.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "rt/select.h"

namespace bellwick::handler {

namespace {

// HTML-safe escapes of an encoded JSON text, and the final line feed.
std::string FinishJSON(const std::string& raw) {
  std::string out;
  out.reserve(raw.size() + 1);
  // Outside strings JSON text holds none of these bytes, so every one found
  // is inside a string.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    switch (c) {
      case '<':
        out.append("\\u003c");
        break;
      case '>':
        out.append("\\u003e");
        break;
      case '&':
        out.append("\\u0026");
        break;
      case '\xe2':
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
        if (i + 2 < raw.size() && raw[i + 1] == '\x80' &&
            (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
          out.append(raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029");
          // Two here and one from the loop step over the character's three bytes; another E2
          // sequence, such as E2 82 AC, is copied unchanged.
          i += 2;
          break;
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

}  // namespace

std::string EncodeJSON(const nlohmann::json& value) {
  // Without the replace handler dump throws on invalid UTF-8. The false leaves non-ASCII text as
  // raw UTF-8, so FinishJSON must find U+2028 and U+2029 itself.
  return FinishJSON(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string EncodeOrderedJSON(const nlohmann::ordered_json& value) {
  return FinishJSON(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void writeJSON(net::ResponseWriter& w, int status, const nlohmann::json& value) {
  // Encoded first, so that an exception here leaves the response untouched.
  std::string body = EncodeJSON(value);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

void writeOrderedJSON(net::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  std::string body = EncodeOrderedJSON(value);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

void writeError(net::ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, nlohmann::json{{"error", std::string(message)}});
}

int GatewayErrorStatus(const gateway::v2::ErrorResponse* payload) {
  if (payload == nullptr) return 502;
  switch (payload->code()) {
    case 400:
    case 401:
    case 403:
    case 404:
    case 409:
      return payload->code();
    default:
      return 502;
  }
}

std::string errorMessage(const rt::Error& err, std::string_view fallback) {
  if (!err) return std::string(fallback);
  // Is also matches a wrapped error, so added context does not hide the cause.
  if (rt::Is(err, rt::ErrDeadlineExceeded)) return "request timed out";
  if (rt::Is(err, rt::ErrCanceled)) return "request canceled";
  if (rt::Is(err, session::ErrAgentOffline)) return "agent offline";
  return err.Message();
}

boost::asio::awaitable<rt::Result<session::AgentEnvelopePtr>> waitForEnvelope(
    rt::ContextPtr ctx, rt::ChanPtr<session::AgentEnvelopePtr> replies, rt::ContextPtr done) {
  rt::WaitOn on;
  on.And(done);
  on.And(ctx);
  auto r = co_await rt::RecvFirst(std::move(on), replies);
  switch (r.status) {
    case rt::RecvStatus::kOk:
      co_return std::move(r.Item<0>());
    case rt::RecvStatus::kCanceled:
      // The status does not tell which signal ended the wait. The caller's context is asked first,
      // so its deadline is reported even when the stream has ended too.
      if (ctx && ctx->Done()) co_return ctx->Err();
      co_return session::ErrAgentOffline;
    case rt::RecvStatus::kClosed:
      co_return session::ErrAgentOffline;
    default:
      co_return rt::ErrDeadlineExceeded;
  }
}

std::string newRequestID() {
  // One generator must not be used by two threads at once, so each thread builds its own on first
  // use and keeps it.
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

}  // namespace bellwick::handler
