// The gateway token check: one constant-time comparison used by the WebSocket
// hello and by the guard in front of every "/api/" route.
//
//   if (auth::ValidateToken(hello.token(), cfg.Token)) ...     // trims, hashes, compares
//
//   auth::Middleware guard = auth::HTTPMiddleware(cfg.Token);
//   // in the route table, for every "/api/" request:
//   if (std::optional<auth::JSONError> refusal = guard.Check(req["Authorization"])) {
//     respond(refusal->status, refusal->content_type, refusal->body);  // 401
//     {"error":"unauthorized"}\n
//   } else {
//     next(req);
//   }
//
// The HTTP server is not known here: the caller passes the first value of the
// request's "Authorization" header (empty when the header is missing) and
// writes the answer itself. Every refusal is the same 401 answer, whatever was
// wrong, and nothing is logged. All functions are free of state and safe to
// call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bellwick::auth {

// True when both texts are non-empty after trimming and equal. The trimmed
// texts are hashed with SHA-256 and the digests compared in constant time, so
// the time taken does not depend on where they differ or on their lengths.
bool ValidateToken(std::string_view presented, std::string_view expected);

// True when `header` (trimmed) is "Bearer" in any letter case, one blank
// (U+0020), and a token that ValidateToken accepts against `expected`.
// Further blanks before the token are allowed; a tab as separator is not.
bool ValidateBearerHeader(std::string_view header, std::string_view expected);

// A JSON error answer: the status, the "Content-Type" value and the body.
struct JSONError {
  int status = 0;
  std::string content_type = "application/json";
  std::string body;
};

// The answer {"error": message} followed by a line feed, with "<", ">" and "&"
// written as \u003c, \u003e and \u0026 (HTML-safe JSON).
JSONError MakeJSONError(int status, std::string_view message);

// The guard for authenticated HTTP routes, made once from the gateway token.
class Middleware {
 public:
  explicit Middleware(std::string token) : token_(std::move(token)) {}

  // No value: the request may go to the next handler. Otherwise the 401
  // answer {"error":"unauthorized"} to send instead of calling it.
  std::optional<JSONError> Check(std::string_view authorization_header) const;

  // The same decision as a predicate.
  bool Allows(std::string_view authorization_header) const {
    return ValidateBearerHeader(authorization_header, token_);
  }

 private:
  std::string token_;
};

// The guard for the gateway token `token`.
Middleware HTTPMiddleware(std::string token);

// The guard's decision without a Middleware object.
std::optional<JSONError> CheckRequest(std::string_view authorization_header,
                                      std::string_view token);

}  // namespace bellwick::auth
