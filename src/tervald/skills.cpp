/*
 * Loads the skill folders and writes the prompt section that names them. LoadSkills lists the
 * directory, passes each folder's SKILL.md through parseSkillFrontmatter and fills in what is not
 * declared; PromptSection turns the result into text. A directory that cannot be listed is an
 * error, while a single unreadable skill is just skipped.
 */
#include "tervald/skills.h"

#include <algorithm>
#include <limits>

#include "flags/parse.h"
#include "rt/text.h"
#include "tervald/sandbox.h"
#include "tervald/text.h"

namespace bellwick::tervald {
namespace {

constexpr std::string_view kSkillFile = "SKILL.md";

// A value after its key: white space, then quote characters at both ends.
std::string_view Unquote(std::string_view v) {
  v = rt::TrimSpace(v);
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

}  // namespace

// Reads line by line up to the closing "---", or to the end of the text if there is none. Only the
// two known keys are kept, in any letter case.
std::pair<std::string, std::string> parseSkillFrontmatter(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    lines.push_back(
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::string name, description;
  if (lines.empty() || rt::TrimSpace(lines[0]) != "---") return {name, description};

  std::string* current = nullptr;  // the key whose indented lines follow
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view raw = lines[i];
    std::string_view line = rt::TrimSpace(raw);
    if (line == "---") break;
    // Blank and comment lines leave `current` alone, so a value may go on after them.
    if (line.empty() || line.front() == '#') continue;
    // Indentation shows only in `raw`, as `line` is trimmed. `raw` cannot be empty here, since
    // `line` is not.
    if (raw.front() == ' ' || raw.front() == '\t') {
      if (current) {
        if (!current->empty()) *current += ' ';
        *current += line;
      }
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      current = nullptr;
      continue;
    }
    std::string key = flags::ToLowerASCII(rt::TrimSpace(line.substr(0, colon)));
    std::string_view value = Unquote(line.substr(colon + 1));
    if (key == "name") {
      current = &name;
    } else if (key == "description") {
      current = &description;
    } else {
      // Indented lines below an unknown key must not be added to the name or description before
      // it.
      current = nullptr;
      continue;
    }
    // A block marker (">", "|", ">-", "|-") leaves the value to the
    // indented lines.
    if (value.empty() || value == ">" || value == "|" || value.back() == '-') continue;
    *current = std::string(value);
  }
  return {name, description};
}

rt::Result<std::vector<Skill>> LoadSkills(std::string_view dirSetting) {
  const std::string dir(rt::TrimSpace(dirSetting));
  std::vector<Skill> out;
  if (dir.empty()) return out;
  rt::Result<std::vector<DirEntry>> entries = listDir(unchecked(dir));
  if (!entries) return rt::Wrap("read skills directory", entries.error());
  for (const DirEntry& e : *entries) {
    // A link to a directory is not a directory here, so linked skill folders are left out.
    if (!e.dir) continue;
    const std::string skillDir = joinPath(dir, e.name);
    rt::Result<std::string> text =
        readRegular(unchecked(joinPath(skillDir, kSkillFile)), std::numeric_limits<size_t>::max());
    if (!text) continue;
    auto [name, description] = parseSkillFrontmatter(*text);
    out.push_back(Skill{name.empty() ? e.name : name,
                        description.empty() ? "(no description)" : description, skillDir});
  }
  // The entries arrive sorted by folder name, and a stable sort keeps that order among skills that
  // declare the same name.
  std::stable_sort(out.begin(), out.end(),
                   [](const Skill& a, const Skill& b) { return a.Name < b.Name; });
  return out;
}

std::string PromptSection(const std::vector<Skill>& skills) {
  if (skills.empty()) return "";
  std::string out =
      "\n\n## Skills\n\n"
      "A library of skills is available. Before performing a task that matches one, "
      "load it with the read_skill tool and follow its instructions. "
      "Available skills:\n";
  // Each skill stays on one line of the list, with a long description cut at 240.
  for (const Skill& s : skills) out += "- " + s.Name + ": " + oneLine(s.Description, 240) + "\n";
  return out;
}

}  // namespace bellwick::tervald
