#include "handler/files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "handler/multipart.h"

namespace bellwick::handler {
namespace {

constexpr std::string_view kType = "multipart/form-data; boundary=imp0rt";
constexpr uint64_t kMiB = 1 << 20;

// An import form streamed through the parser in 1 MiB reads, so that no
// body is ever held whole: one file part of each size (bytes that are not a
// delimiter), then one "paths" value per entry of `paths`.
std::unique_ptr<MultipartForm> StreamForm(const std::vector<uint64_t>& sizes,
                                          const std::vector<std::string>& paths) {
  rt::Result<MultipartParser> p = MultipartParser::New(kType, {});
  EXPECT_TRUE(p.ok());
  if (!p.ok()) return nullptr;
  const std::string block(kMiB, 'd');
  auto feed = [&](std::string_view s) { ASSERT_FALSE(p->Feed(s)) << "parser refused the form"; };
  for (size_t i = 0; i < sizes.size(); ++i) {
    feed("--imp0rt\r\nContent-Disposition: form-data; name=\"files\"; filename=\"f" +
         std::to_string(i) + "\"\r\n\r\n");
    for (uint64_t left = sizes[i]; left > 0;) {
      const uint64_t n = std::min<uint64_t>(left, block.size());
      feed(std::string_view(block.data(), n));
      left -= n;
    }
    feed("\r\n");
  }
  for (const std::string& path : paths)
    feed("--imp0rt\r\nContent-Disposition: form-data; name=\"paths\"\r\n\r\n" + path + "\r\n");
  feed("--imp0rt--\r\n");
  EXPECT_FALSE(p->Finish());
  return p->TakeForm();
}

std::vector<std::string> Paths(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(" dir/f" + std::to_string(i) + " ");
  return out;
}

// The byte and file limits hold at their exact edges, counted over all the
// files of the form as they were streamed in.
TEST(PlanDirectoryImport, LimitsAtTheirEdges) {
  struct Case {
    std::string name;
    std::vector<uint64_t> sizes;
    std::vector<std::string> paths;  // one per file unless set
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"200 MiB in one file", {200 * kMiB}, {}, 0, ""},
      {"one byte more", {200 * kMiB + 1}, {}, 413, "uploaded directory is too large"},
      {"200 MiB over three files", {150 * kMiB, 50 * kMiB - 1, 1}, {}, 0, ""},
      {"one byte more over three files",
       {150 * kMiB, 50 * kMiB, 1},
       {},
       413,
       "uploaded directory is too large"},
      {"2000 files", std::vector<uint64_t>(2000, 0), {}, 0, ""},
      {"2001 files",
       std::vector<uint64_t>(2001, 0),
       {},
       413,
       "uploaded directory has too many files"},
      {"no files", {}, {"a"}, 400, "files is required"},
      {"a path short", {1, 2, 3}, {"a", "b"}, 400, "paths must align with files"},
      {"a blank path", {1, 2}, {"a", " \t "}, 400, "paths must align with files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> paths = c.paths.empty() ? Paths(c.sizes.size()) : c.paths;
    std::unique_ptr<MultipartForm> form = StreamForm(c.sizes, paths);
    ASSERT_TRUE(form);
    ImportPlan plan = planDirectoryImport(*form);
    EXPECT_EQ(plan.status, c.status);
    EXPECT_EQ(plan.message, c.message);
    if (c.status != 0) continue;
    uint64_t want_total = 0;
    ASSERT_EQ(plan.files.size(), c.sizes.size());
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      want_total += c.sizes[i];
      EXPECT_EQ(plan.files[i].path, "dir/f" + std::to_string(i));
      EXPECT_EQ(static_cast<uint64_t>(plan.files[i].file->Size()), c.sizes[i]);
      EXPECT_EQ(plan.files[i].file->FileName(), "f" + std::to_string(i));
    }
    EXPECT_EQ(plan.total, want_total);
  }
}

}  // namespace
}  // namespace bellwick::handler
