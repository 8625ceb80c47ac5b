// What a turn may do besides talking: the tools offered to the model, the
// lookup of a called tool by name, and the tools themselves (files in the
// work directory, commands, URL fetch, the skills library, Lumbrex queries).
//
//   tervald::Toolset tools({.root = cfg.Workdir, .shell = cfg.ShellEnabled, .fetch =
//   cfg.FetchEnabled,
//                           .skills = skills, .lumbrex = lumbrexConfig});
//   for (const tervald::Tool& t : tools.Tools()) describe(t.Name, t.Description, t.Parameters);
//   if (std::optional<tervald::Tool> t = tools.Find("read_file")) {
//     rt::Result<std::string> out = t->Run(runCtx, {{"path", "notes.txt"}});
//   }
//
// The list is built afresh on each call of Tools() and has the same content
// for the life of the process: read_file, write_file and list_dir always,
// run_command with `shell`, fetch_url with `fetch`, the two Lumbrex tools
// with a Lumbrex configuration and the two skill tools with at least one
// skill. A tool answers with a text or an error; a command that fails is a
// text ("command failed: …"). Results are capped (capOutput): 65,536 bytes
// for files, listings and command output, 131,072 for skill files, 262,144
// for fetched bodies. A fetch ends within its deadline (the command time-out
// unless set) and after kFetchIdleLimit without data.
//
// Child processes (run_command, the Sondrel engine, the bridge) get the
// runtime's environment without its "BELLWICK_TERVALD_…" variables, run in a
// process group of their own that is killed at the command time-out or when
// the run is cancelled, and are always reaped. The tools take no locks;
// the Toolset is read-only after construction and shared by the workers.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/context.h"
#include "rt/error.h"
#include "tervald/lumbrex.h"
#include "tervald/sandbox.h"
#include "tervald/skills.h"

namespace bellwick::tervald {

class HttpClient;

struct Tool {
  std::string Name;
  std::string Description;
  nlohmann::ordered_json Parameters;  // the JSON schema of the arguments
  // Takes the run's context and the decoded arguments (an object).
  std::function<rt::Result<std::string>(const rt::ContextPtr& ctx, const nlohmann::json& args)> Run;
};

inline constexpr size_t kToolOutputLimit = 65536;
inline constexpr size_t kSkillOutputLimit = 131072;
inline constexpr size_t kFetchOutputLimit = 262144;

// The process-wide time-out of one child process: 3 minutes until start-up
// sets another (before any turn runs).
std::chrono::nanoseconds commandTimeout();
void setCommandTimeout(std::chrono::nanoseconds d);

// fetch_url's bounds: the whole fetch must end within its deadline (by
// default the command time-out), and a fetch that gets no byte for the idle
// limit (the wait for the response header included) fails at once.
inline constexpr std::chrono::nanoseconds kFetchIdleLimit = std::chrono::seconds(30);

struct ToolsetOptions {
  std::string root;  // the work directory
  bool shell = true;
  bool fetch = true;
  std::chrono::nanoseconds fetchDeadline{0};  // 0 or less: the command time-out
  std::chrono::nanoseconds fetchIdle = kFetchIdleLimit;
  std::vector<Skill> skills;             // of two with one name, one is kept
  std::optional<LumbrexConfig> lumbrex;  // the Lumbrex tools, when present
};

class Toolset {
 public:
  explicit Toolset(ToolsetOptions options = {});

  // The tools in their fixed order.
  std::vector<Tool> Tools() const;
  // The tool of exactly this name, or nothing.
  std::optional<Tool> Find(std::string_view name) const;
  // The skills sorted by name in byte order.
  std::vector<Skill> Skills() const;

 private:
  // Where a path argument lies inside the work directory, or why not.
  rt::Result<Beneath> resolvePath(const std::string& path) const;
  rt::Result<Skill> resolveSkill(std::string_view name) const;

  rt::Result<std::string> runReadFile(const nlohmann::json& args) const;
  rt::Result<std::string> runWriteFile(const nlohmann::json& args) const;
  rt::Result<std::string> runListDir(const nlohmann::json& args) const;
  rt::Result<std::string> runCommand(const rt::ContextPtr& ctx, const nlohmann::json& args) const;
  rt::Result<std::string> runFetch(const rt::ContextPtr& ctx, const nlohmann::json& args) const;
  rt::Result<std::string> runReadSkill(const nlohmann::json& args) const;
  rt::Result<std::string> runReadSkillFile(const nlohmann::json& args) const;
  rt::Result<std::string> runLumbrexInstances() const;
  rt::Result<std::string> runLumbrexQuery(const rt::ContextPtr& ctx,
                                          const nlohmann::json& args) const;

  std::string root_;
  bool shell_;
  bool fetch_;
  std::chrono::nanoseconds fetchDeadline_;  // 0 or less: the command time-out
  std::chrono::nanoseconds fetchIdle_;
  std::map<std::string, Skill> skills_;
  std::optional<LumbrexConfig> lumbrex_;
  std::shared_ptr<HttpClient> http_;  // fetch_url's client
};

// The tools' names in the toolset's order, joined by ",".
std::string toolNames(const Toolset& tools);

}  // namespace bellwick::tervald
