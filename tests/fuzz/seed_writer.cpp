// Starts a libFuzzer program's corpus from its target's seeds: the first
// argument that is not a flag names the corpus folder; each seed missing
// from it is written there as "seed-<hash>" before fuzzing begins.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  namespace fs = std::filesystem;
  for (int i = 1; i < *argc; ++i) {
    const std::string_view arg = (*argv)[i];
    if (arg.empty() || arg.front() == '-') continue;
    std::error_code ec;
    fs::create_directories(arg, ec);
    if (!fs::is_directory(arg, ec)) return 0;
    for (const std::string& seed : bellwick::fuzz::Seeds()) {
      uint64_t h = 14695981039346656037ull;  // FNV-1a
      for (unsigned char c : seed) h = (h ^ c) * 1099511628211ull;
      char name[32];
      std::snprintf(name, sizeof name, "seed-%016llx", static_cast<unsigned long long>(h));
      const fs::path path = fs::path(arg) / name;
      if (fs::exists(path, ec)) continue;
      std::ofstream(path, std::ios::binary)
          .write(seed.data(), static_cast<std::streamsize>(seed.size()));
    }
    return 0;
  }
  return 0;
}
