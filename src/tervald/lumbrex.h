// Local Lumbrex data instances, one directory each with a Sondrel menu
// ("sondrel_menu.json", a JSON array of read probes) and a bridge module
// ("bridge.py"). A query runs two processes one after the other: the
// Sondrel engine selects a probe from the menu, then the interpreter runs
// that probe through the instance's bridge (kBridgeScript).
//
//   tervald::LumbrexConfig lx{.InstancesDir = cfg.LumbrexInstancesDir, .Engine = cfg.LumbrexEngine,
//                             .Cact = cfg.LumbrexCact, .Python = cfg.LumbrexPython};
//   tervald::Toolset tools({..., .lumbrex = lx});   // offers lumbrex_instances and lumbrex_query
//
//   engine:  <engine> --model <weights> --tools <dir>/sondrel_menu.json --prompt <question>
//            stdout: {"function_calls":[{"name":"get_rows","arguments":{...}}],"confidence":0.91}
//   bridge:  <python> -c <kBridgeScript> <dir> get_rows     (stdin: the arguments JSON)
//            stdout: {"probe": "get_rows", "result": ...}
//
// The engine and the interpreter are looked up in the absolute entries of
// PATH only and run by the absolute path found.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bellwick::tervald {

struct LumbrexConfig {
  std::string InstancesDir;  // the directory of instance directories
  std::string Engine;        // empty: "sondrel" found on PATH
  std::string Cact;          // empty: "sondrel3.cact" beside the engine
  std::string Python;        // empty: "python3"
};

// The probe selected by the engine.
struct sondrelCall {
  std::string Name;
  std::string Arguments;  // raw JSON text; empty when missing
};
struct sondrelSelection {
  std::vector<sondrelCall> FunctionCalls;
  double Confidence = 0;
};

// The bridge, handed to the interpreter as one "-c" argument; the instance
// directory and the probe's name reach it only as its arguments.
inline constexpr std::string_view kBridgeScript = R"py(import json, sys
sys.path.insert(0, sys.argv[1])
import bridge
probe = getattr(bridge, sys.argv[2])
args = json.load(sys.stdin)
result = probe(**args)
sys.stdout.write(json.dumps({"probe": sys.argv[2], "result": result}, ensure_ascii=False, default=str) + "\n")
)py";

}  // namespace bellwick::tervald
