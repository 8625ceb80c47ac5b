// The skills library: folders of instructions, each with a "SKILL.md" whose
// front matter names the skill and describes it, loaded once at start-up
// and named in the system prompt.
//
//   rt::Result<std::vector<tervald::Skill>> skills = tervald::LoadSkills(cfg.SkillsDir);
//   if (!skills) return skills.error();            // "read skills directory: …"
//   auto [name, description] = tervald::parseSkillFrontmatter(text);
//   std::string section = tervald::PromptSection(*skills);   // "" without skills
//
// A skill directory without a readable "SKILL.md" is left out; a skill
// without a name in its front matter is named after its directory, one
// without a description gets "(no description)". The library is never
// written to; the read_skill and read_skill_file tools (toolset.h) read from
// the disk on every call.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/error.h"

namespace bellwick::tervald {

struct Skill {
  std::string Name;
  std::string Description;
  std::string Dir;  // the trimmed skills directory joined with the folder's name
};

// The skills sorted by name in byte order; an empty or blank directory
// setting gives none.
rt::Result<std::vector<Skill>> LoadSkills(std::string_view dir);

// The name and the description that the front matter declares (each
// possibly empty).
std::pair<std::string, std::string> parseSkillFrontmatter(std::string_view text);

// The section that follows the fixed system prompt: empty without skills,
// else a "## Skills" heading, the instructions and one line per skill.
std::string PromptSection(const std::vector<Skill>& skills);

}  // namespace bellwick::tervald
