// Small HTTP helpers shared by the gateway's REST handlers.
//
//   handler::writeJSON(w, 200, {{"agent_id", id}, {"deleted", true}});
//   handler::writeError(w, 404, "agent not found");            // {"error":"agent not found"}
//
//   rt::Result<session::AgentEnvelopePtr> answer =
//       co_await handler::waitForEnvelope(ctx, stream->Replies(), stream->Done());
//   if (!answer) {
//     handler::writeError(w, 504, handler::errorMessage(answer.error(), "agent request failed"));
//   } else if ((*answer)->has_error()) {
//     handler::writeError(w, handler::GatewayErrorStatus(&(*answer)->error()),
//                         (*answer)->error().message());
//   }
//
//   std::string rid = handler::newRequestID();   // "3f0c...-4...-...", 36 characters
//
// JSON answers: map keys in byte order, "<", ">", "&" (and U+2028, U+2029)
// written as \u003c, \u003e, \u0026 (\u2028, \u2029), invalid UTF-8
// replaced by U+FFFD, one line feed at the end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "net/http.h"
#include "proto/v2/gateway.pb.h"
#include "rt/chan.h"
#include "rt/context.h"
#include "rt/error.h"
#include "session/agent_session.h"

namespace bellwick::handler {

// The JSON text of `value` by the rules above, line feed included.
std::string EncodeJSON(const nlohmann::json& value);

// The same for an object whose keys keep the order they were set in (the
// answers that follow a record's field order).
std::string EncodeOrderedJSON(const nlohmann::ordered_json& value);

// Sets "Content-Type: application/json", the status, and writes the value.
void writeJSON(net::ResponseWriter& w, int status, const nlohmann::json& value);
void writeOrderedJSON(net::ResponseWriter& w, int status, const nlohmann::ordered_json& value);
// writeJSON with {"error": message}.
void writeError(net::ResponseWriter& w, int status, std::string_view message);

// The HTTP status for an agent's error payload: its code when it is 400,
// 401, 403, 404 or 409; 502 for any other code and for no payload.
int GatewayErrorStatus(const gateway::v2::ErrorResponse* payload);

// The text for a failed agent request: `fallback` for no error, "request
// timed out" for a passed deadline, "request canceled" for a cancellation,
// "agent offline" for session::ErrAgentOffline, else the error's own text.
std::string errorMessage(const rt::Error& err, std::string_view fallback);

// The first of: an answer on `replies` (returned; the queue closed gives
// session::ErrAgentOffline), the end of the reply stream's `done` signal
// (ErrAgentOffline), the end of `ctx` (its error).
boost::asio::awaitable<rt::Result<session::AgentEnvelopePtr>> waitForEnvelope(
    rt::ContextPtr ctx, rt::ChanPtr<session::AgentEnvelopePtr> replies, rt::ContextPtr done);

// A new random version-4 UUID, canonical lower-case form.
std::string newRequestID();

}  // namespace bellwick::handler
