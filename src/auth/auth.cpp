/*
 * Decides whether a presented credential matches the expected token, and builds the JSON answer
 * for a refusal. CheckRequest hands the header to ValidateBearerHeader, which checks the scheme
 * and leaves the rest to ValidateToken; Middleware::Check takes the same path with its stored
 * token. A failure at any step ends in plain false, so the answer cannot tell which step refused.
 */
#include "auth/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include "rt/json_text.h"
#include "rt/text.h"

namespace bellwick::auth {

namespace {

using Digest = std::array<unsigned char, 32>;

// SHA-256 of `s`; false when OpenSSL fails.
bool Sha256(std::string_view s, Digest& out) {
  unsigned int len = 0;
  return EVP_Digest(s.data(), s.size(), out.data(), &len, EVP_sha256(), nullptr) == 1 &&
         len == out.size();
}

// Case-insensitive equality for ASCII letters. No character outside ASCII
// case-folds to a letter of "Bearer", so this is full case folding for it.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool ValidateToken(std::string_view presented, std::string_view expected) {
  presented = rt::TrimSpace(presented);
  expected = rt::TrimSpace(expected);
  // Without this test two blank texts would have equal digests, and a blank expected token would
  // match a blank presented one.
  if (presented.empty() || expected.empty()) return false;
  Digest a{}, b{};
  // Both digests start zero-filled, so comparing them after two failed hashes would report a
  // match.
  if (!Sha256(presented, a) || !Sha256(expected, b)) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ValidateBearerHeader(std::string_view header, std::string_view expected) {
  header = rt::TrimSpace(header);
  if (header.empty()) return false;
  const size_t blank = header.find(' ');
  if (blank == std::string_view::npos) return false;
  if (!EqualFoldASCII(header.substr(0, blank), "Bearer")) return false;
  // The extra blank in "Bearer  tok" stays in the substring " tok" and is trimmed by
  // ValidateToken.
  return ValidateToken(header.substr(blank + 1), expected);
}

JSONError MakeJSONError(int status, std::string_view message) {
  JSONError e;
  e.status = status;
  e.body = "{\"error\":";
  // The call writes the surrounding quotes too, so the literals around it have none.
  rt::AppendJSONStringShortEscapes(e.body, message);
  e.body += "}\n";
  return e;
}

std::optional<JSONError> Middleware::Check(std::string_view authorization_header) const {
  return CheckRequest(authorization_header, token_);
}

Middleware HTTPMiddleware(std::string token) { return Middleware(std::move(token)); }

std::optional<JSONError> CheckRequest(std::string_view authorization_header,
                                      std::string_view token) {
  if (ValidateBearerHeader(authorization_header, token)) return std::nullopt;
  return MakeJSONError(401, "unauthorized");
}

}  // namespace bellwick::auth
