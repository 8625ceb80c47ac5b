#include "mesh/agent_id.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <climits>
#include <random>
#include <stdexcept>

namespace bellwick::mesh {

std::string sanitizeSubjectToken(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char raw : s) {
    unsigned char c = static_cast<unsigned char>(raw);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::string RandomAlnum(size_t n) {
  static constexpr std::string_view kAlphabet =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // 62 * 4 = 248: bytes at or above it are redrawn so every character is equally likely.
  constexpr unsigned kLimit = 248;
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    unsigned char buf[32];
    if (RAND_bytes(buf, sizeof buf) != 1) {
      // The system generator is not available: fall back to the library's.
      std::random_device rd;
      for (auto& b : buf) b = static_cast<unsigned char>(rd());
    }
    for (unsigned char b : buf) {
      if (out.size() == n) break;
      if (b < kLimit) out.push_back(kAlphabet[b % kAlphabet.size()]);
    }
  }
  return out;
}

std::string DefaultAgentIDFor(std::string_view hostname) {
  std::string token = sanitizeSubjectToken(hostname);
  if (token.empty()) token = RandomAlnum(8);
  return std::string(kAgentIDPrefix) + token;
}

std::string DefaultAgentID() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return DefaultAgentIDFor("");
  return DefaultAgentIDFor(buf);
}

}  // namespace bellwick::mesh
