// What a turn may do besides talking: the tools offered to the model and the
// lookup of a called tool by name.
//
//   tervald::Toolset tools({.root = cfg.Workdir, .shell = cfg.ShellEnabled, .fetch = cfg.FetchEnabled});
//   for (const tervald::Tool& t : tools.Tools()) describe(t.Name, t.Description, t.Parameters);
//   if (std::optional<tervald::Tool> t = tools.Find("read_file")) {
//     rt::Result<std::string> out = t->Run(runCtx, args);
//   }
//
// The list is built afresh on each call of Tools() and has the same content
// for the life of the process. No tool is built in yet: the list is empty,
// so requests to the provider carry no "tools".
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/context.h"
#include "rt/error.h"

namespace bellwick::tervald {

struct Tool {
  std::string Name;
  std::string Description;
  nlohmann::ordered_json Parameters;  // the JSON schema of the arguments
  // Takes the run's context and the decoded arguments (an object).
  std::function<rt::Result<std::string>(const rt::ContextPtr& ctx, const nlohmann::json& args)> Run;
};

struct ToolsetOptions {
  std::string root;  // the work directory
  bool shell = true;
  bool fetch = true;
};

class Toolset {
 public:
  explicit Toolset(ToolsetOptions options = {}) : options_(std::move(options)) {}

  // The tools in their fixed order.
  std::vector<Tool> Tools() const;
  // The tool of exactly this name, or nothing.
  std::optional<Tool> Find(std::string_view name) const;

 private:
  ToolsetOptions options_;
};

// The tools' names in the toolset's order, joined by ",".
std::string toolNames(const Toolset& tools);

}  // namespace bellwick::tervald
