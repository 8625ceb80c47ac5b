/*
 * Covers the front matter parser on bare strings, the library loaded from a temporary tree
 * together with its prompt text, and the two skill tools called through a Toolset. The expected
 * strings are compared whole, so a change to the prompt's or an error's wording has to be made
 * here too.
 */
#include "tervald/skills.h"

#include <gtest/gtest.h>

#include "tervald/testing.h"
#include "tervald/text.h"
#include "tervald/toolset.h"

namespace bellwick::tervald {
namespace {

using json = nlohmann::json;
using testing::Call;
using testing::TempTree;

TEST(SkillFrontmatter, NamesAndDescriptionsInEveryForm) {
  struct Case {
    std::string text, name, description;
  };
  // In the folded case ">-" stores nothing, the comment and the blank line are passed over, and
  // the two indented lines join with one space. In the "lit" case the key "other" ends the
  // description, so "not this" is dropped. A value ending in "-" counts as a block marker, which
  // leaves both "a-" and "b|-" empty.
  const Case cases[] = {
      {"---\nname: \"Report writer\"\ndescription: 'Writes reports'\n---\nbody", "Report writer",
       "Writes reports"},
      {"---\nName: upper\nDESCRIPTION: shouting\n---\n", "upper", "shouting"},
      {"---\r\nname: crlf\r\ndescription: lines end in CR LF\r\n---\r\n", "crlf",
       "lines end in CR LF"},
      {"---\nname: folded\ndescription: >-\n  first line\n# a comment\n\n  second line\n---\n",
       "folded", "first line second line"},
      {"---\nname: lit\ndescription: |\n  one\n  two\nother: x\n  not this\n---\n", "lit",
       "one two"},
      {"---\nname: a-\ndescription: b|-\n---\n", "", ""},
      {"no front matter\nname: x\n", "", ""},
      {"---\nname: open\ndescription: never closed\n", "open", "never closed"},
      {"---\nname: first\nname: second\ndescription:\n---\n", "second", ""},
      {"---\nname: keep\nname:\n  more\n---\n", "keep more", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    auto [name, description] = parseSkillFrontmatter(c.text);
    EXPECT_EQ(name, c.name) << c.text;
    EXPECT_EQ(description, c.description) << c.text;
  }
}

TEST(SkillLibrary, LoadsSortsFallsBackAndJoinsThePrompt) {
  TempTree t;
  t.Write("skills/b-skill/SKILL.md", "no front matter");
  // 300 characters exceed the 240 that the prompt shows, so this skill exercises the cut.
  t.Write("skills/a-skill/SKILL.md",
          "---\nname: a-skill\ndescription: " + std::string(300, 'd') + "\n---\n");
  t.Write("skills/z/SKILL.md", "---\nname: Middle\ndescription: two\n  lines\n---\n");
  // Neither this folder without a SKILL.md nor the loose plain.md below becomes a skill, which
  // leaves three.
  t.Mkdir("skills/without");
  t.Write("skills/plain.md", "---\nname: plain\n---\n");
  // The spaces around the path are trimmed before it is used, so Dir below carries none.
  rt::Result<std::vector<Skill>> got = LoadSkills(" " + t.Path("skills") + " ");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Name, "Middle");  // byte order: capitals first
  EXPECT_EQ((*got)[0].Dir, t.Path("skills/z"));
  EXPECT_EQ((*got)[1].Name, "a-skill");
  EXPECT_EQ((*got)[2].Name, "b-skill");
  EXPECT_EQ((*got)[2].Description, "(no description)");

  // The description "two" and its indented "lines" appear joined, and the cut one ends in "…"
  // after 240 characters.
  EXPECT_EQ(PromptSection(*got),
            "\n\n## Skills\n\nA library of skills is available. Before performing a task that "
            "matches one, load it "
            "with the read_skill tool and follow its instructions. Available skills:\n"
            "- Middle: two lines\n"
            "- a-skill: " +
                std::string(240, 'd') +
                "…\n"
                "- b-skill: (no description)\n");
  EXPECT_EQ(PromptSection({}), "");

  // A blank setting means no library and is no error, unlike the missing directory below.
  rt::Result<std::vector<Skill>> none = LoadSkills("  ");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  rt::Result<std::vector<Skill>> missing = LoadSkills(t.Path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "read skills directory: No such file or directory");
}

TEST(SkillTools, ReadSkillAndItsFilesInsideTheSkillDirectory) {
  TempTree t;
  const std::string md = "---\nname: writer\n---\nSteps.\n";
  t.Write("skills/writer/SKILL.md", md);
  t.Write("skills/writer/refs/style.txt", "style");
  // Makes "/etc/passwd" a file of the skill itself: a leading slash must lead below the skill
  // directory and not to the system's file.
  t.Write("skills/writer/etc/passwd", "inside");
  t.Write("skills/writer/big.txt", std::string(140000, 'x'));
  t.Write("skills/other/SKILL.md", "other");
  // The link's target is inside the library but outside this skill, and that already counts as an
  // escape.
  t.Link("skills/writer/out", t.Path("skills/other/SKILL.md"));
  // Nothing writes to this FIFO, so a read that waited for a writer would hang the test.
  t.Fifo("skills/writer/fifo");
  rt::Result<std::vector<Skill>> skills = LoadSkills(t.Path("skills"));
  ASSERT_TRUE(skills);
  Toolset tools({.root = t.Root(), .shell = false, .fetch = false, .skills = *skills});

  // The name is trimmed but matched with its case, so "Writer" below finds nothing.
  EXPECT_EQ(Call(tools, "read_skill", {{"skill", " writer "}}), md);
  EXPECT_EQ(Call(tools, "read_skill", {{"skill", "Writer"}}),
            R"(error: no skill "Writer" in the library (use a name from the system prompt))");
  struct Case {
    std::string path, want;
  };
  // The empty path stands for the skill directory itself, hence "Is a directory". big.txt holds
  // 140,000 bytes, of which 131,072 come back, followed by the notice.
  const Case cases[] = {
      {"refs/style.txt", "style"},
      {"/etc/passwd", "inside"},
      {"../other/SKILL.md", R"(error: path "../other/SKILL.md" escapes the skill directory)"},
      {"out", R"(error: path "out" escapes the skill directory)"},
      {"", R"(error: read skill "writer" file "": Is a directory)"},
      {"nope", R"(error: read skill "writer" file "nope": No such file or directory)"},
      {"fifo", R"(error: read skill "writer" file "fifo": not a regular file)"},
      {"big.txt", std::string(131072, 'x') + std::string(kOutputTruncatedNotice)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Call(tools, "read_skill_file", {{"skill", "writer"}, {"path", c.path}}), c.want)
        << c.path;
  }
}

}  // namespace
}  // namespace bellwick::tervald
