/*
 * Checks path cleaning, the containment test and the file operations against a temporary tree with
 * real links. The last test changes the tree between containedIn and the opens, since the two
 * steps must hold up separately.
 */
#include "tervald/sandbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tervald/testing.h"

namespace bellwick::tervald {
namespace {

using testing::TempTree;

TEST(SandboxPaths, CleaningAndJoining) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {{"", "."},
                        {".", "."},
                        {"a//b/./c/", "a/b/c"},
                        {"a/../..", ".."},
                        {"/../a", "/a"},
                        {"a/b/../../..", ".."},
                        {"//x//", "/x"},
                        {"../../a/./b", "../../a/b"}};
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(joinPath("/w/", "/etc/x"), "/w/etc/x");
  EXPECT_EQ(joinPath("/w", "../x"), "/x");
  EXPECT_EQ(joinPath("", "a/"), "a");
}

// "up" points at the tree's top, so "root/up/x" resolves beside the root, not below it. "rootx"
// shares the root's letters but not its closing slash.
TEST(SandboxPaths, ContainmentFollowsLinksAndTakesTheRestAsWritten) {
  TempTree t;
  t.Mkdir("root/d");
  t.Link("root/up", "..");
  t.Link("alias", t.Path("root"));
  EXPECT_TRUE(withinRoot(t.Path("root"), t.Path("root")));
  EXPECT_TRUE(withinRoot(t.Path("root"), t.Path("root/d/new/deeper")));
  EXPECT_FALSE(withinRoot(t.Path("root"), t.Path("root/up/x")));
  EXPECT_FALSE(withinRoot(t.Path("root"), t.Path("rootx")));
  EXPECT_TRUE(withinRoot(t.Path("alias"), t.Path("root/d")));  // the root's own links are resolved
  EXPECT_FALSE(withinRoot(t.Path("gone"), t.Path("gone")));
  // "alias/d" exists and resolves to "root/d"; "new" does not exist and is put back as written.
  std::optional<Beneath> at = containedIn(t.Path("alias"), t.Path("alias/d/new"));
  ASSERT_TRUE(at);
  EXPECT_EQ(at->root, t.Path("root"));
  EXPECT_EQ(at->rel, "d/new");
}

TEST(SandboxFiles, ALinkSwappedInAfterTheCheckIsNotFollowed) {
  TempTree t;
  t.Write("root/d/f", "inside");
  t.Write("outside/f", "outside");
  std::optional<Beneath> at = containedIn(t.Path("root"), t.Path("root/d/f"));
  ASSERT_TRUE(at);
  // Succeeds before the swap, so the failure below can only come from the link.
  ASSERT_TRUE(readRegular(*at, 100));
  // The directory becomes a link out between the check and the open.
  std::filesystem::remove_all(t.Path("root/d"));
  t.Link("root/d", t.Path("outside"));
  rt::Result<std::string> read = readRegular(*at, 100);
  EXPECT_FALSE(read) << *read;
  // An rt::Error is true when it holds a failure. mkdirat accepts the existing name "d", then
  // entering it fails because it is a link.
  EXPECT_TRUE(writeFile(*at, "x"));
  EXPECT_FALSE(listDir(Beneath{at->root, "d"}));
  EXPECT_EQ(t.Read("outside/f"), "outside");
}

}  // namespace
}  // namespace bellwick::tervald
