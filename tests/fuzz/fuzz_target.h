// What a fuzz target (src/<package>/<name>_fuzz.cpp) defines: libFuzzer's
// entry point, which aborts when the code under test breaks a promise (the
// sanitizers catch the rest), and the target's seeds.
//
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { ... }
//   std::vector<std::string> bellwick::fuzz::Seeds() { return {...}; }
//
// The same file builds two ways (cmake/package.cmake): as a libFuzzer
// program, which starts its corpus from the seeds, and as a unit test that
// replays the seeds and every input that once failed
// (tests/fuzz/findings/<name>_fuzz/).
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace bellwick::fuzz {

// Inputs that reach the target's interesting paths; taken from the unit
// tests' fixtures where they have them.
std::vector<std::string> Seeds();

// Aborts with `what` when `ok` is false: a broken promise is a finding.
inline void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz: broken promise: %s\n", what);
  std::abort();
}

// Plain references the targets check the code under test against.
inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Takes bytes off the front of a fuzz input: a selector byte, a length, the rest.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }
  uint8_t Byte() {
    if (rest_.empty()) return 0;
    const uint8_t b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // Up to `max` bytes, the count taken from the next byte.
  std::string_view Bytes(size_t max) {
    size_t n = Byte();
    if (n > max) n = max;
    if (n > rest_.size()) n = rest_.size();
    std::string_view out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return out;
  }
  // The text up to the next NUL byte (or the end).
  std::string_view Field() {
    const size_t nul = rest_.find('\0');
    std::string_view out = rest_.substr(0, nul);
    rest_.remove_prefix(nul == std::string_view::npos ? rest_.size() : nul + 1);
    return out;
  }
  std::string_view Rest() {
    std::string_view out = rest_;
    rest_ = {};
    return out;
  }

 private:
  std::string_view rest_;
};

// Fields joined by NUL bytes, the form Input::Field reads back.
inline std::string Fields(std::initializer_list<std::string_view> fields) {
  std::string out;
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out.push_back('\0');
    first = false;
    out.append(f);
  }
  return out;
}

}  // namespace bellwick::fuzz
