/*
 * Lists the installed data instances and answers a question from one of them by running two child
 * processes in turn. A query checks the instance name, settles the engine, weights and
 * interpreter, lets the engine choose a probe, checks that choice, and only then starts the
 * bridge. A failed step returns an error that names it, and nothing after it runs. An empty list
 * and a question that matches no probe are ordinary text results, not errors. Both methods read
 * their settings through lumbrex_, which must be set.
 */
#include "tervald/lumbrex.h"

#include <sys/stat.h>

#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "rt/json_text.h"
#include "rt/text.h"
#include "tervald/internal/child.h"
#include "tervald/sandbox.h"
#include "tervald/text.h"
#include "tervald/toolset.h"

namespace bellwick::tervald {
namespace {

constexpr std::string_view kMenu = "sondrel_menu.json";
// The children's stderr is captured to one byte more than this, so a text of exactly 400 bytes can
// be told from a longer one.
constexpr size_t kStderrShown = 400;
constexpr size_t kEngineOutputLimit = 8 << 20;

// Follows symbolic links and is true for a directory as well; any failure of stat, not only a
// missing file, reads as false.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// 1 to 64 bytes of "a"-"z", "_" and digits, no digit first, not "__" first.
bool ValidProbeName(std::string_view s) {
  // The name ends up in getattr on the bridge module, where a leading "__" would reach Python's
  // own attributes such as "__dict__". A single leading "_" is allowed.
  if (s.empty() || s.size() > 64 || s.substr(0, 2) == "__") return false;
  if (s.front() >= '0' && s.front() <= '9') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Missing or null fields keep their defaults, while a field of the wrong type is an error that
// names the type found. The text "null" gives an empty selection with confidence 0.
rt::Result<sondrelSelection> ParseSelection(std::string_view text) {
  using ojson = nlohmann::ordered_json;
  sondrelSelection sel;
  // Checked before the parse, so text nested too deeply is refused before a tree is built from it.
  if (!rt::JsonDepthWithin(text)) return rt::NewError(std::string(kJSONTooDeep));
  ojson j;
  try {
    j = ojson::parse(text);
  } catch (const ojson::exception& e) {
    return rt::NewError(e.what());
  }
  if (j.is_null()) return sel;
  if (!j.is_object())
    return rt::NewError(std::string("cannot read a JSON ") + j.type_name() + " as a selection");
  if (auto c = j.find("confidence"); c != j.end() && !c->is_null()) {
    if (!c->is_number())
      return rt::NewError(std::string("\"confidence\" is a JSON ") + c->type_name() +
                          ", not a number");
    sel.Confidence = c->get<double>();
  }
  auto calls = j.find("function_calls");
  if (calls == j.end() || calls->is_null()) return sel;
  if (!calls->is_array()) {
    return rt::NewError(std::string("\"function_calls\" is a JSON ") + calls->type_name() +
                        ", not an array");
  }
  for (const ojson& call : *calls) {
    sondrelCall out;
    // A null entry still becomes a call, with an empty name. So [null] ends as an invalid probe
    // name in the query, while [] ends as "no probe selected".
    if (!call.is_null()) {
      if (!call.is_object())
        return rt::NewError(std::string("a function call is a JSON ") + call.type_name());
      if (auto n = call.find("name"); n != call.end() && !n->is_null()) {
        if (!n->is_string())
          return rt::NewError(std::string("a function call's \"name\" is a JSON ") +
                              n->type_name());
        out.Name = n->get<std::string>();
      }
      if (auto a = call.find("arguments"); a != call.end()) {
        // Written back as compact JSON with the keys in their original order. A missing field
        // leaves Arguments empty, but an explicit null becomes the text "null".
        out.Arguments = a->dump(-1, ' ', false, ojson::error_handler_t::replace);
      }
    }
    sel.FunctionCalls.push_back(std::move(out));
  }
  return sel;
}

std::string Confidence(double v) {
  char buf[64];
  // Rounds to two places, so 0.914 gives "0.91"; a huge value is cut to the buffer instead of
  // overrunning it.
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

// Gives one line per instance, the name, a tab and the count, such as "sales", a tab, "12 probes".
rt::Result<std::string> Toolset::runLumbrexInstances() const {
  rt::Result<std::vector<DirEntry>> entries = listDir(unchecked(lumbrex_->InstancesDir));
  if (!entries) return rt::Wrap("lumbrex_instances", entries.error());
  std::string out;
  for (const DirEntry& e : *entries) {
    if (!e.dir) continue;
    rt::Result<std::string> menu =
        readRegular(unchecked(joinPath(joinPath(lumbrex_->InstancesDir, e.name), kMenu)),
                    std::numeric_limits<size_t>::max());
    // A directory without a readable menu is not taken for an instance and is skipped without an
    // error.
    if (!menu) continue;
    nlohmann::json parsed = rt::ParseJson<nlohmann::json>(*menu);
    // A menu that holds something other than an array is still listed, with 0 probes.
    const size_t probes = parsed.is_array() ? parsed.size() : 0;
    if (!out.empty()) out += '\n';
    out += e.name + "\t" + std::to_string(probes) + " probes";
  }
  if (out.empty()) return std::string("(no Lumbrex instances installed)");
  return out;
}

rt::Result<std::string> Toolset::runLumbrexQuery(const rt::ContextPtr& ctx,
                                                 const nlohmann::json& args) const {
  // A missing key, a value that is not a string and a blank string all give an empty text, so one
  // check below covers the three.
  auto text = [&](const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_string()
               ? std::string(rt::TrimSpace(it->get_ref<const std::string&>()))
               : std::string();
  };
  const std::string instance = text("instance");
  const std::string question = text("question");
  if (instance.empty() || question.empty())
    return rt::NewError("lumbrex_query: instance and question are required");
  // The name must stay a single directory directly under InstancesDir. The test for ".." is broad
  // and also refuses a name such as "a..b".
  if (instance.find('/') != std::string::npos || instance.find('\\') != std::string::npos ||
      instance.find("..") != std::string::npos) {
    return rt::NewError("lumbrex_query: invalid instance name " + rt::Quote(instance));
  }
  const std::string dir = joinPath(lumbrex_->InstancesDir, instance);
  const std::string menu = joinPath(dir, kMenu);
  struct stat st {};
  // A NUL would end the path early for stat: "sales", a NUL and more text would find the directory
  // "sales" and pass, so it is ruled out first.
  if (instance.find('\0') != std::string::npos || ::stat(menu.c_str(), &st) != 0) {
    return rt::NewError("lumbrex_query: instance " + rt::Quote(instance) +
                        " not found (run lumbrex_instances first)");
  }

  std::string engine = lumbrex_->Engine;
  if (engine.empty()) {
    // Stays in place when neither name is found, so that the lookup further down fails and reports
    // the error.
    engine = "sondrel";
    for (const char* name : {"sondrel.exe", "sondrel"}) {
      if (rt::Result<std::string> found = internal::LookPath(name)) {
        engine = *found;
        break;
      }
    }
  }
  std::string weights = lumbrex_->Cact;
  if (weights.empty()) {
    // Takes the engine's directory with its slash: "/opt/s/sondrel" gives "/opt/s/", and a bare
    // name gives ".". If no weights file is there, the bare file name goes to the engine.
    const std::string beside = joinPath(
        engine.find('/') == std::string::npos ? "." : engine.substr(0, engine.rfind('/') + 1),
        "sondrel3.cact");
    weights = Exists(beside) ? beside : "sondrel3.cact";
  }
  const std::string python = lumbrex_->Python.empty() ? "python3" : lumbrex_->Python;

  // Selection by the engine.
  internal::ChildResult sel;
  rt::Result<std::string> enginePath = internal::LookPath(engine);
  if (!enginePath) {
    sel.failure = enginePath.error();
  } else if (question.find('\0') != std::string::npos) {
    sel.failure = rt::NewError("invalid argument");
  } else {
    // Each child gets a fresh time-out under ctx, so a whole query may take about twice
    // commandTimeout().
    sel = internal::RunChild(
        rt::WithTimeout(ctx, commandTimeout()),
        {.path = *enginePath,
         .argv = {*enginePath, "--model", weights, "--tools", menu, "--prompt", question},
         .dir = "",
         .env = internal::ChildEnv({}),
         .input = "",
         .stdoutCap = kEngineOutputLimit + 1,
         .stderrCap = kStderrShown + 1});
  }
  if (sel.failure) {
    return rt::NewError("lumbrex_query: engine selection failed: " + sel.failure.Message() + ": " +
                        capOutput(sel.err, kStderrShown));
  }
  rt::Result<sondrelSelection> chosen = ParseSelection(rt::TrimSpace(sel.out));
  if (!chosen) return rt::Wrap("lumbrex_query: engine output unparseable", chosen.error());
  if (chosen->FunctionCalls.empty()) {
    return "no probe selected (confidence " + Confidence(chosen->Confidence) +
           ") — rephrase closer to the instance's canonical questions";
  }
  // Only the first call is run; further ones in the engine's answer are ignored.
  const sondrelCall& call = chosen->FunctionCalls.front();
  if (!ValidProbeName(call.Name)) {
    return rt::NewError("lumbrex_query: engine selected invalid probe name " +
                        rt::Quote(call.Name));
  }

  // The probe, through the instance's bridge, with a time-out of its own.
  internal::ChildResult run;
  rt::Result<std::string> pythonPath = internal::LookPath(python);
  if (!pythonPath) {
    run.failure = pythonPath.error();
  } else {
    // With "-c", Python's sys.argv starts at "-c" itself, so the directory is argv[1] and the
    // probe argv[2], as the script expects. The script writes non-ASCII text unescaped, so
    // PYTHONIOENCODING fixes its output to UTF-8 whatever the locale.
    run =
        internal::RunChild(rt::WithTimeout(ctx, commandTimeout()),
                           {.path = *pythonPath,
                            .argv = {*pythonPath, "-c", std::string(kBridgeScript), dir, call.Name},
                            .dir = "",
                            .env = internal::ChildEnv({"SONDREL_TELEMETRY=0", "DO_NOT_TRACK=1",
                                                       "PYTHONIOENCODING=utf-8"}),
                            .input = call.Arguments,
                            .stdoutCap = kToolOutputLimit + 1,
                            .stderrCap = kStderrShown + 1});
  }
  if (run.failure) {
    return rt::NewError("lumbrex_query: bridge execution failed for " + call.Name + ": " +
                        run.failure.Message() + ": " + capOutput(run.err, kStderrShown));
  }
  return capOutput(run.out, kToolOutputLimit);
}

}  // namespace bellwick::tervald
