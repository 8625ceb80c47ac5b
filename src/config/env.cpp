// Environment readers: how a variable's text becomes a setting's default.
#include <cstdlib>

#include "config/config.h"
#include "flags/parse.h"
#include "rt/text.h"

namespace bellwick::config {

Getenv ProcessEnv() {
  return [](const std::string& name) -> std::string {
    const char* v = std::getenv(name.c_str());
    // getenv returns null for an unset name, and a std::string must not be built from null, so
    // unset and empty both come back as an empty string.
    return v ? std::string(v) : std::string();
  };
}

int64_t getenvInt(const Getenv& env, const std::string& key, int64_t def) {
  std::string v = env(key);
  if (v.empty()) return def;
  auto n = flags::ParseInt(v, 10);
  // Zero and negative numbers fall back to def as unparsable text does, so "0" cannot switch a
  // setting off through this reader.
  if (!n || *n <= 0) return def;
  return *n;
}

int64_t getenvInt64(const Getenv& env, const std::string& key, int64_t def) {
  return getenvInt(env, key, def);
}

double getenvFloat(const Getenv& env, const std::string& key, double def) {
  std::string v = env(key);
  if (v.empty()) return def;
  auto f = flags::ParseFloat(rt::TrimSpace(v));
  // Zero is accepted here, unlike in getenvInt; "-0.5" gives def.
  if (!f || *f < 0) return def;
  return *f;
}

Duration getenvDuration(const Getenv& env, const std::string& key, Duration def) {
  std::string v = env(key);
  if (v.empty()) return def;
  auto d = flags::ParseDuration(v);
  if (!d) return def;
  return *d;
}

bool getenvBool(const Getenv& env, const std::string& key, bool def) {
  // Trimming and lowercasing first lets " Yes " count as true; unrecognised words give def, not
  // false.
  std::string v = flags::ToLowerASCII(rt::TrimSpace(env(key)));
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return def;
}

}  // namespace bellwick::config
