#include "auth/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include "auth/internal/text.h"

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

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto u_escape = [&](unsigned cp) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
  };
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          u_escape(c);
          break;
        default:
          if (c < 0x20) {
            u_escape(c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; anything invalid becomes U+FFFD.
    size_t n = 0;
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4, cp = c & 0x07;
    }
    bool ok = n != 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok && ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF))) {
      ok = false;
    }
    if (!ok) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      u_escape(cp);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

}  // namespace

bool ValidateToken(std::string_view presented, std::string_view expected) {
  presented = internal::TrimSpace(presented);
  expected = internal::TrimSpace(expected);
  if (presented.empty() || expected.empty()) return false;
  Digest a{}, b{};
  if (!Sha256(presented, a) || !Sha256(expected, b)) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ValidateBearerHeader(std::string_view header, std::string_view expected) {
  header = internal::TrimSpace(header);
  if (header.empty()) return false;
  const size_t blank = header.find(' ');
  if (blank == std::string_view::npos) return false;
  if (!EqualFoldASCII(header.substr(0, blank), "Bearer")) return false;
  return ValidateToken(header.substr(blank + 1), expected);
}

JSONError MakeJSONError(int status, std::string_view message) {
  JSONError e;
  e.status = status;
  e.body = "{\"error\":";
  AppendJSONString(e.body, message);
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
