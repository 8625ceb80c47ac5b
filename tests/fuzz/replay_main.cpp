// Main of a fuzz target's replay test: the target's seeds, then every file in
// the folder given as --findings=<dir> (inputs that once failed; the folder
// may be missing while there are none), each fed to LLVMFuzzerTestOneInput.
// A broken promise aborts the program, which fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_target.h"

namespace {

std::string findings_dir;

void Feed(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

TEST(FuzzReplay, Seeds) {
  const std::vector<std::string> seeds = bellwick::fuzz::Seeds();
  ASSERT_FALSE(seeds.empty()) << "a fuzz target needs seeds";
  for (size_t i = 0; i < seeds.size(); ++i) {
    SCOPED_TRACE("seed " + std::to_string(i));
    Feed(seeds[i]);
  }
}

TEST(FuzzReplay, Findings) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  if (!findings_dir.empty() && fs::is_directory(findings_dir)) {
    for (const fs::directory_entry& e : fs::directory_iterator(findings_dir)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    SCOPED_TRACE(f.filename().string());
    std::ifstream in(f, std::ios::binary);
    ASSERT_TRUE(in) << f;
    Feed(std::string(std::istreambuf_iterator<char>(in), {}));
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  constexpr std::string_view kFlag = "--findings=";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.substr(0, kFlag.size()) == kFlag) findings_dir = std::string(a.substr(kFlag.size()));
  }
  return RUN_ALL_TESTS();
}
