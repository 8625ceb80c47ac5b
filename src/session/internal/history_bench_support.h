// Shared by the headless history benchmarks (the in-process one beside the
// session package and the load driver in bench/): the transcript a
// conversation of the benchmarks holds, and percentiles of measured times.
#pragma once

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace bellwick::session::testing {

// `entries` transcript entries of conversation `conv`, 120 characters of
// text each, cycling through the four kinds the headless runtime writes.
inline std::string BenchTranscript(int conv, int entries) {
  static const char* kinds[] = {"user", "assistant", "tool_call", "tool_result"};
  nlohmann::json a = nlohmann::json::array();
  for (int i = 0; i < entries; ++i) {
    const std::string kind = kinds[i % 4];
    std::string text = kind + " " + std::to_string(conv) + "/" + std::to_string(i) + " ";
    text.resize(120, 'x');
    a.push_back({{"id", kind.substr(0, 1) + std::to_string(i)}, {"kind", kind}, {"text", text}});
  }
  return a.dump();
}

// The p-quantile (0..1) of `v`; 0 for none.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace bellwick::session::testing
