/*
 * Gives a model named tools and carries out their calls: files under a root directory, shell
 * commands, web fetches, data queries and skill files. The constructor's options decide which
 * tools exist; `Tools` pairs a JSON schema with a closure for each, and `Find` picks one by name.
 * The `run` methods shown here take arguments from a JSON object, check them and return text or an
 * error, with file content and output cut by `capOutput`. Paths from the model go through
 * `containedIn` before a file is touched, unless they name the root itself. The closures hold a
 * pointer to the `Toolset`, which must outlive them and stay in place.
 */
#include "tervald/toolset.h"

#include <algorithm>
#include <atomic>

#include "rt/json_text.h"
#include "rt/text.h"
#include "tervald/config.h"
#include "tervald/http_client.h"
#include "tervald/internal/child.h"
#include "tervald/internal/stream.h"
#include "tervald/text.h"

namespace bellwick::tervald {
namespace {

using ojson = nlohmann::ordered_json;

// Shared by all toolsets of the process and kept as a plain count so that it can be atomic.
// Relaxed order is enough, since no other data is published along with it.
std::atomic<int64_t> gCommandTimeoutNs{std::chrono::nanoseconds(std::chrono::minutes(3)).count()};

const rt::Error ErrInvalidArgument = rt::NewError("invalid argument");

// A member as text: missing or not a JSON string counts as empty.
std::string Arg(const nlohmann::json& args, const char* key) {
  // `find` on a value that is not an object gives `end()`, so arguments of the wrong shape read as
  // empty instead of throwing.
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return "";
  return it->get<std::string>();
}
// The copy is made while the string from `Arg` still exists, so a view into it would not dangle.
std::string TrimmedArg(const nlohmann::json& args, const char* key) {
  return std::string(rt::TrimSpace(Arg(args, key)));
}

// A C string ends at its first NUL, so a system call would see a shorter text than the one checked
// here. Callers refuse such input before using it.
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// "verb "path": cause"
rt::Error Failed(std::string_view verb, const std::string& path, const rt::Error& cause) {
  return rt::Wrap(std::string(verb) + " " + rt::Quote(path), cause);
}

ojson Member(const char* description) {
  return ojson{{"type", "string"}, {"description", description}};
}

// The ordered JSON type keeps members in the order they are added. `required` is left out when
// nothing is required, as for `list_dir`, where a missing path is allowed.
ojson Schema(ojson properties, std::vector<std::string> required = {}) {
  ojson s;
  s["type"] = "object";
  // Null becomes `{}`, so `properties` is an object even for a tool without arguments.
  s["properties"] = properties.is_null() ? ojson::object() : std::move(properties);
  if (!required.empty()) s["required"] = required;
  return s;
}

constexpr const char* kPathHelp = "Path relative to the work directory.";
constexpr const char* kSkillHelp = "The skill name exactly as listed in the system prompt.";

}  // namespace

std::chrono::nanoseconds commandTimeout() {
  return std::chrono::nanoseconds(gCommandTimeoutNs.load(std::memory_order_relaxed));
}

// Takes effect for commands and fetches that start later; a running one keeps the bound it read at
// its start.
void setCommandTimeout(std::chrono::nanoseconds d) {
  gCommandTimeoutNs.store(d.count(), std::memory_order_relaxed);
}

Toolset::Toolset(ToolsetOptions options)
    : root_(std::move(options.root)),
      shell_(options.shell),
      fetch_(options.fetch),
      fetchDeadline_(options.fetchDeadline),
      fetchIdle_(options.fetchIdle),
      lumbrex_(std::move(options.lumbrex)) {
  // The key is copied from the name before the skill is moved into the map. Of two skills with the
  // same name, the first stays.
  for (Skill& s : options.skills) skills_.emplace(s.Name, std::move(s));
  // `runFetch` uses the client without a null test, which holds because `fetch_url` is listed
  // under the same flag.
  if (fetch_) http_ = std::make_shared<HttpClient>();
}

// Builds the list anew on each call, in a fixed order. A tool that is switched off is absent, and
// since `Find` searches this list, it cannot be found by name either.
std::vector<Tool> Toolset::Tools() const {
  std::vector<Tool> out;
  auto add = [&out](const char* name, const char* description, ojson parameters, auto run) {
    out.push_back(Tool{name, description, std::move(parameters), std::move(run)});
  };
  add("read_file", "Read a text file inside the work directory. Returns the file content.",
      Schema({{"path", Member(kPathHelp)}}, {"path"}),
      [this](const rt::ContextPtr&, const nlohmann::json& a) { return runReadFile(a); });
  add("write_file", "Write a text file inside the work directory, creating parent directories.",
      Schema({{"path", Member(kPathHelp)}, {"content", Member("The full file content to write.")}},
             {"path", "content"}),
      [this](const rt::ContextPtr&, const nlohmann::json& a) { return runWriteFile(a); });
  add("list_dir", "List the entries of a directory inside the work directory.",
      Schema(
          {{"path",
            Member("Directory path relative to the work directory; empty means the work directory "
                   "itself.")}}),
      [this](const rt::ContextPtr&, const nlohmann::json& a) { return runListDir(a); });
  if (shell_) {
    add("run_command",
        "Run a shell command with the work directory as cwd. Returns stdout and stderr. Each "
        "command is bounded "
        "by the configured timeout.",
        Schema({{"command", Member("The shell command line to run.")}}, {"command"}),
        [this](const rt::ContextPtr& ctx, const nlohmann::json& a) { return runCommand(ctx, a); });
  }
  if (fetch_) {
    add("fetch_url",
        "Fetch a URL over HTTPS and return the response body (text). GET only, size-capped.",
        Schema({{"url", Member("The http:// or https:// URL to fetch.")}}, {"url"}),
        [this](const rt::ContextPtr& ctx, const nlohmann::json& a) { return runFetch(ctx, a); });
  }
  // The two tools come as a pair: the names that `lumbrex_query` expects are those that
  // `lumbrex_instances` lists.
  if (lumbrex_) {
    add("lumbrex_instances",
        "List the installed Lumbrex data instances. Each exposes validated read probes over one "
        "live data "
        "source (MySQL, Cloudflare, AWS, ...).",
        Schema(ojson::object()),
        [this](const rt::ContextPtr&, const nlohmann::json&) { return runLumbrexInstances(); });
    add("lumbrex_query",
        "Ask one Lumbrex instance a question in plain language. The on-device sondrel model "
        "selects a read probe "
        "and the instance's own bridge executes it, returning a small validated JSON digest. "
        "Prefer this over "
        "raw shell commands when the question is about the instance's data.",
        Schema({{"instance", Member("The instance name exactly as listed by lumbrex_instances.")},
                {"question",
                 Member("The question, phrased like the instance's canonical probe questions.")}},
               {"instance", "question"}),
        [this](const rt::ContextPtr& ctx, const nlohmann::json& a) {
          return runLumbrexQuery(ctx, a);
        });
  }
  // Without skills, neither reader is offered, as there would be no valid name to pass.
  if (!skills_.empty()) {
    add("read_skill",
        "Load a skill's SKILL.md instructions from the library by name. Do this before following a "
        "skill.",
        Schema({{"skill", Member(kSkillHelp)}}, {"skill"}),
        [this](const rt::ContextPtr&, const nlohmann::json& a) { return runReadSkill(a); });
    add("read_skill_file",
        "Read a supporting file inside a skill's directory (references, scripts).",
        Schema({{"skill", Member(kSkillHelp)},
                {"path", Member("Path relative to the skill's directory.")}},
               {"skill", "path"}),
        [this](const rt::ContextPtr&, const nlohmann::json& a) { return runReadSkillFile(a); });
  }
  return out;
}

std::optional<Tool> Toolset::Find(std::string_view name) const {
  for (Tool& t : Tools()) {
    // The list is a temporary of this call, so the match can be moved out of it.
    if (t.Name == name) return std::move(t);
  }
  return std::nullopt;
}

std::vector<Skill> Toolset::Skills() const {
  std::vector<Skill> out;
  for (const auto& [name, s] : skills_) out.push_back(s);  // the map is in byte order
  return out;
}

// ---- Files ----

rt::Result<Beneath> Toolset::resolvePath(const std::string& path) const {
  const std::string cleaned = cleanPath(path);
  // The root itself needs no containment test, because nothing from the caller is joined to it.
  if (cleaned == ".") return unchecked(root_);
  // An absolute path is refused here, not joined under the root as `runReadSkillFile` does, so
  // "/etc/hosts" gives an error and not a look at etc/hosts in the work directory. `front` relies
  // on `cleanPath` returning at least one character.
  if (cleaned.front() == '/') {
    return rt::NewError("path " + rt::Quote(path) + " must be relative to the work directory");
  }
  // Tested after cleaning and joining, so that a path such as "a/../../b" is judged by where it
  // leads and not by how it starts.
  std::optional<Beneath> at = containedIn(root_, joinPath(root_, cleaned));
  if (!at) return rt::NewError("path " + rt::Quote(path) + " escapes the work directory");
  return *at;
}

rt::Result<std::string> Toolset::runReadFile(const nlohmann::json& args) const {
  const std::string path = TrimmedArg(args, "path");
  // Tested before the path is resolved, so the error names the path as the caller gave it,
  // trimmed.
  if (HasNul(path)) return Failed("read", path, ErrInvalidArgument);
  rt::Result<Beneath> at = resolvePath(path);
  if (!at) return at.error();
  // One byte more than the limit is enough for `capOutput` to see that the file is longer. A file
  // of exactly `kToolOutputLimit` bytes comes back whole, and one byte more brings the notice.
  rt::Result<std::string> text = readRegular(*at, kToolOutputLimit + 1);
  if (!text) return Failed("read", path, text.error());
  return capOutput(*text, kToolOutputLimit);
}

rt::Result<std::string> Toolset::runWriteFile(const nlohmann::json& args) const {
  const std::string path = TrimmedArg(args, "path");
  rt::Result<Beneath> at = HasNul(path)
                               ? rt::Result<Beneath>(Failed("write", path, ErrInvalidArgument))
                               : resolvePath(path);
  if (!at) return at.error();
  auto content = args.find("content");
  // `Arg` is not used here, because it turns a missing member into "" and the call would then
  // write an empty file. An explicit empty string is accepted and does just that.
  if (content == args.end() || !content->is_string()) {
    return rt::NewError("write " + rt::Quote(path) + ": content must be a string");
  }
  // A reference into `args` saves a copy of a content that may be large; `args` outlives the
  // write.
  const std::string& text = content->get_ref<const std::string&>();
  if (rt::Error err = writeFile(*at, text)) return Failed("write", path, err);
  return "wrote " + std::to_string(text.size()) + " bytes to " + path;
}

rt::Result<std::string> Toolset::runListDir(const nlohmann::json& args) const {
  const std::string path = TrimmedArg(args, "path");
  if (HasNul(path)) return Failed("list", path, ErrInvalidArgument);
  rt::Result<Beneath> at = resolvePath(path);
  if (!at) return at.error();
  rt::Result<std::vector<DirEntry>> entries = listDir(*at);
  if (!entries) return Failed("list", path, entries.error());
  // Says so in words, since an empty result could be taken for a failure.
  if (entries->empty()) return std::string("(empty directory)");
  std::string out;
  // One entry per line, with its kind and a tab before the name and no line break at the end. A
  // directory sub and a file a.txt give "dir\tsub\nfile\ta.txt" when `listDir` returns them in
  // that order.
  for (const DirEntry& e : *entries) {
    if (!out.empty()) out += '\n';
    out += (e.dir ? "dir\t" : "file\t") + e.name;
  }
  return capOutput(out, kToolOutputLimit);
}

// ---- Commands ----

rt::Result<std::string> Toolset::runCommand(const rt::ContextPtr& ctx,
                                            const nlohmann::json& args) const {
  // Trimmed only for the emptiness test, so the shell receives the command exactly as given, with
  // its own leading or trailing white space.
  const std::string command = Arg(args, "command");
  if (rt::TrimSpace(command).empty())
    return rt::NewError("run_command: command must be a non-empty string");
  internal::ChildResult r;
  if (HasNul(command)) {
    // Stored as the failure of a command that was not started, so it is reported in the same form
    // as others, with empty output.
    r.failure = ErrInvalidArgument;
  } else {
    // The command is bound by the caller's context as well as by the timeout, whichever ends
    // first.
    rt::ContextPtr bounded = rt::WithTimeout(ctx, commandTimeout());
    r = internal::RunChild(bounded, {.path = "/bin/sh",
                                     .argv = {"sh", "-c", command},
                                     .dir = root_,
                                     .env = internal::ChildEnv({}),
                                     .input = "",
                                     .mergeOutput = true,
                                     .stdoutCap = kToolOutputLimit + 1});
  }
  // A failed command is a result and not an error, so the output collected up to the failure
  // reaches the caller after the "command failed: " line.
  if (r.failure)
    return "command failed: " + r.failure.Message() + "\n" + capOutput(r.out, kToolOutputLimit);
  return capOutput(r.out, kToolOutputLimit);
}

// ---- Fetch ----

rt::Result<std::string> Toolset::runFetch(const rt::ContextPtr& ctx,
                                          const nlohmann::json& args) const {
  const std::string url = TrimmedArg(args, "url");
  if (url.empty()) return rt::NewError("fetch_url: url is required");
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    return rt::NewError("fetch_url: only http and https URLs are supported");
  }
  if (HasNul(url)) return Failed("fetch", url, ErrInvalidArgument);
  HttpRequest req{"GET", url, {{"User-Agent", "ostrivo-tervald/" + std::string(kVersion)}}, ""};
  req.max_redirects = 10;
  // Declared before the response: every way out closes the response first
  // and then ends the fetch's context (the watchdog's destructor).
  auto [wd, fetchCtx] = internal::newStreamWatchdog(
      ctx, fetchIdle_,
      fetchDeadline_ > std::chrono::nanoseconds::zero() ? fetchDeadline_ : commandTimeout(),
      {.prefix = "", .peer = "the server", .cap = "the fetch deadline"});
  // The watchdog gets two limits: `fetchIdle_`, and for the fetch as a whole `fetchDeadline_`, or
  // `commandTimeout()` when that is zero or negative.
  rt::Result<std::unique_ptr<HttpResponse>> res = http_->Do(fetchCtx, req);
  if (!res) {
    // Returned as it is, without the "fetch" prefix and the watchdog's annotation, which the other
    // failures get.
    if (rt::Is(res.error(), ErrUnusableURL)) return res.error();
    return Failed("fetch", url, wd->annotate(res.error()));
  }
  HttpResponse& r = **res;
  // Decided on the status before any of the body is read, so the text of an error page is not
  // returned.
  if (r.Status() >= 400)
    return rt::NewError("fetch " + rt::Quote(url) + ": status " + r.StatusLine());
  internal::progressReader reader(r, *wd);
  std::string body;
  char buf[16384];
  // Runs until the body is one byte over the limit or the response ends, so an endless response
  // stops too. The size asked for is at least 1, as the loop condition keeps the body within the
  // limit. Were the limit 20000, the first read would ask for 16384 bytes and, if it got them all,
  // the second for 20001 - 16384 = 3617.
  while (body.size() <= kFetchOutputLimit) {
    rt::Result<size_t> n =
        reader.Read(buf, std::min(sizeof buf, kFetchOutputLimit + 1 - body.size()));
    if (!n) return Failed("fetch", url, wd->annotate(n.error()));
    // Zero bytes mark the end of the body.
    if (*n == 0) break;
    body.append(buf, *n);
  }
  return capOutput(body, kFetchOutputLimit);
}

// ---- Skills ----

rt::Result<Skill> Toolset::resolveSkill(std::string_view rawName) const {
  const std::string name(rt::TrimSpace(rawName));
  // The name is only a key into the map and not part of a path, so a skill that was not given to
  // the constructor cannot be reached.
  auto it = skills_.find(name);
  if (it == skills_.end()) {
    return rt::NewError("no skill " + rt::Quote(name) +
                        " in the library (use a name from the system prompt)");
  }
  return it->second;
}

rt::Result<std::string> Toolset::runReadSkill(const nlohmann::json& args) const {
  rt::Result<Skill> skill = resolveSkill(Arg(args, "skill"));
  if (!skill) return skill.error();
  // `unchecked` fits here because the directory comes from the constructor's options and the file
  // name is fixed.
  rt::Result<std::string> text =
      readRegular(unchecked(joinPath(skill->Dir, "SKILL.md")), kSkillOutputLimit + 1);
  if (!text) return rt::Wrap("read skill " + rt::Quote(skill->Name), text.error());
  return capOutput(*text, kSkillOutputLimit);
}

rt::Result<std::string> Toolset::runReadSkillFile(const nlohmann::json& args) const {
  rt::Result<Skill> skill = resolveSkill(Arg(args, "skill"));
  if (!skill) return skill.error();
  const std::string path = TrimmedArg(args, "path");
  // Built once for the two failures below, so both name the skill and the file in the same words.
  const std::string phrase = "read skill " + rt::Quote(skill->Name) + " file " + rt::Quote(path);
  if (HasNul(path)) return rt::Wrap(phrase, ErrInvalidArgument);
  // An absolute path is joined under the skill's directory like any other.
  std::optional<Beneath> at = containedIn(skill->Dir, joinPath(skill->Dir, cleanPath(path)));
  if (!at) return rt::NewError("path " + rt::Quote(path) + " escapes the skill directory");
  // Skill texts have a limit of their own, and the extra byte again shows whether the file went
  // past it.
  rt::Result<std::string> text = readRegular(*at, kSkillOutputLimit + 1);
  if (!text) return rt::Wrap(phrase, text.error());
  return capOutput(*text, kSkillOutputLimit);
}

// Names are joined by commas without spaces, in the order of `Tools`. With the optional tools off,
// the result is "read_file,write_file,list_dir".
std::string toolNames(const Toolset& tools) {
  std::string out;
  for (const Tool& t : tools.Tools()) {
    if (!out.empty()) out += ',';
    out += t.Name;
  }
  return out;
}

}  // namespace bellwick::tervald
