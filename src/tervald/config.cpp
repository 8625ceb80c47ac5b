/*
 * Fills the settings from environment variables and command-line flags and then checks the result.
 * RegisterFlags passes the fields that have a flag through a Registrar, which overwrites the field
 * with the environment's value where that reads and then registers the flag on the same field, so
 * a later parse of the command line has the last word. Validate is meant to run after that parse
 * and reports the first rule that fails. The readers take the environment as a function, so a
 * caller can supply variables of its own.
 */
#include "tervald/config.h"

#include <sys/stat.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "flags/flags.h"
#include "flags/parse.h"
#include "rt/json_text.h"
#include "rt/text.h"

namespace bellwick::tervald {
namespace {

// "BELLWICK_TERVALD_" + the option name upper-cased with "_" for "-".
std::string EnvKey(std::string_view option) { return flags::EnvName("BELLWICK_TERVALD_", option); }

// Registers options whose defaults are the fields' values, replaced by the
// environment's where it reads.
struct Registrar {
  flags::FlagSet& fs;
  const Getenv& env;
  rt::Error err;  // the first environment value that a setting cannot take

  // An empty `key` means that the variable's name is derived from the option's name; a non-empty
  // one replaces it.
  void Text(std::string* p, const char* name, const char* help, unsigned opts = flags::kNone,
            std::string key = "") {
    *p = getenv(env, key.empty() ? EnvKey(name) : key, *p);
    // The field already holds the environment's value here, so that value becomes the default the
    // usage prints, unless `opts` hides it.
    fs.StringVar(p, name, *p, help, opts);
  }
  // Text that does not read as a number leaves the default in place without an error, unlike a
  // wrong word in Bool.
  void Int(int64_t* p, const char* name, const char* help) {
    *p = getenvInt(env, EnvKey(name), *p);
    fs.IntVar(p, name, *p, help);
  }
  // Calls boolWord directly instead of getenvBool, which would turn a wrong word such as
  // "disabled" into the default and hide the mistake.
  void Bool(bool* p, const char* name, const char* help) {
    const std::string key = EnvKey(name);
    const std::string raw = env(key);
    const std::string_view v = rt::TrimSpace(raw);
    if (!v.empty()) {
      if (std::optional<bool> b = boolWord(v)) {
        *p = *b;
      } else if (!err) {
        err = rt::NewError(key + "=" + rt::Quote(v) + ": the setting \"" + name + "\" takes " +
                           std::string(kBoolWords));
      }
    }
    // Reached after a wrong word too, with the field unchanged, so the command line can still be
    // parsed with this flag in it.
    fs.BoolVar(p, name, *p, help);
  }
  void Dur(Duration* p, const char* name, const char* help) {
    *p = getenvDuration(env, EnvKey(name), *p);
    fs.DurationVar(p, name, *p, help);
  }
};

bool Blank(std::string_view s) { return rt::TrimSpace(s).empty(); }

std::string LowerScheme(std::string_view url) {
  size_t sep = url.find("://");
  return flags::ToLowerASCII(rt::TrimSpace(url.substr(0, sep == std::string_view::npos ? 0 : sep)));
}

// True when the URL names a loopback host: 127.0.0.0/8, ::1 or "localhost".
// A URL that does not parse is not refused here: the dialler reads URLs
// with the same parser and cannot dial it either.
bool LoopbackOrUnparsable(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return true;
  switch (u->host_type()) {
    case boost::urls::host_type::ipv4:
      return u->host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6:
      return u->host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      // The whole name must match, so "localhost.evil.example" does not count as loopback.
      return flags::ToLowerASCII(std::string(u->encoded_host())) == "localhost";
    default:
      return false;
  }
}

}  // namespace

Getenv ProcessEnv() {
  return [](const std::string& name) -> std::string {
    // std::getenv gives a null pointer for an unset variable, from which a std::string must not be
    // built. Unset and empty look the same to callers.
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
  };
}

std::string getenv(const Getenv& env, const std::string& key, std::string def) {
  const std::string raw = env(key);
  std::string v(rt::TrimSpace(raw));
  // A variable of blanks counts as unset, so the environment cannot clear a text setting that has
  // a default.
  return v.empty() ? def : v;
}

int64_t getenvInt(const Getenv& env, const std::string& key, int64_t def) {
  // Keep the value in a named variable: `v` is a view into it and would dangle on a temporary.
  const std::string raw = env(key);
  std::string_view v = rt::TrimSpace(raw);
  if (v.empty()) return def;
  // Base 10 only: "-3" reads as -3, while "0x10" does not read and gives `def`.
  rt::Result<int64_t> n = flags::ParseInt(v, 10);
  return n ? *n : def;
}

// The empty optional keeps "not one of the words" apart from false. Empty text also ends there, so
// a caller that treats blank as unset must test for it first.
std::optional<bool> boolWord(std::string_view value) {
  std::string v = flags::ToLowerASCII(rt::TrimSpace(value));
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return std::nullopt;
}

bool getenvBool(const Getenv& env, const std::string& key, bool def) {
  return boolWord(env(key)).value_or(def);
}

Duration getenvDuration(const Getenv& env, const std::string& key, Duration def) {
  const std::string raw = env(key);
  std::string_view v = rt::TrimSpace(raw);
  if (v.empty()) return def;
  // A number needs its unit: "1m30s" reads as 90 seconds, "90" does not read and gives `def`, and
  // a bare "0" is accepted.
  rt::Result<std::chrono::nanoseconds> d = flags::ParseDuration(v);
  return d ? *d : def;
}

// The flag set writes through pointers to this object's fields when it parses, so the Config must
// stay in place until then.
rt::Error Config::RegisterFlags(flags::FlagSet& fs, const Getenv& env) {
  Registrar r{fs, env, {}};
  r.Text(&GatewayURL, "gateway", "agent WebSocket endpoint of the gateway (ws:// or wss://)");
  // The variable's name is given here because it does not follow the option:
  // BELLWICK_TERVALD_AGENT_ID is not read.
  r.Text(&AgentID, "agent-id", "this worker's agent id in the gateway's directory", flags::kNone,
         "BELLWICK_TERVALD_ID");
  // The token from the environment is this flag's default by now, and without the option the help
  // text would print it.
  r.Text(&Token, "token", "gateway token or per-agent token", flags::kHideDefault);
  r.Text(&Name, "name", "friendly name shown in the agent directory");
  r.Text(&ProviderURL, "provider-url",
         "OpenAI-compatible chat-completions base URL (e.g. https://api.openai.com/v1)");
  r.Text(&ProviderKey, "provider-key", "provider API key held by this worker", flags::kHideDefault);
  r.Text(&ProviderModel, "provider-model", "model id passed to the provider");
  r.Int(&MaxTokens, "max-tokens", "token cap for one completion request");
  r.Int(&MaxRounds, "max-rounds", "bound on one turn's tool-use rounds");
  r.Text(&Workdir, "workdir", "sandbox root for the file tools and shell working directory");
  r.Int(&Concurrency, "concurrency", "how many turns may execute at once (extra commands queue)");
  r.Bool(&ShellEnabled, "shell", "enable the run_command tool");
  r.Bool(&FetchEnabled, "fetch", "enable the fetch_url tool");
  r.Text(
      &SkillsDir, "skills-dir",
      "directory of SKILL.md collections exposed to the worker (read-only; empty disables skills)");
  r.Text(&LumbrexInstancesDir, "lumbrex-instances",
         "directory of Lumbrex instances (sondrel_menu.json + bridge.py each); empty disables the "
         "Lumbrex tools");
  r.Text(&LumbrexEngine, "lumbrex-engine",
         "path to the sondrel engine binary (default: \"sondrel\" on PATH)");
  r.Text(&LumbrexCact, "lumbrex-cact",
         "path to sondrel3.cact weights (default: sondrel3.cact beside the engine)");
  r.Text(&LumbrexPython, "lumbrex-python",
         "python interpreter that runs instance bridges (default: python3)");
  r.Dur(&CommandTimeout, "command-timeout", "timeout for one shell command");
  r.Dur(&RequestTimeout, "request-timeout",
        "idle timeout for one streamed provider request (max silence between bytes; rounds are "
        "hard-capped at 15m)");
  r.Int(
      &ContextBudgetTokens, "context-budget-tokens",
      "estimated-token budget for one turn's model-visible history; above it old tool results are "
      "elided and middle exchanges drop (0 disables)");
  r.Int(&ContextKeepToolResults, "context-keep-tool-results",
        "how many of the newest tool results stay verbatim when the context budget fires");
  r.Bool(&ContextSummarize, "context-summarize",
         "reserved: summarize over-budget regions via the provider instead of eliding (not yet "
         "implemented; the mechanical ladder applies)");
  r.Bool(&StreamDeltas, "stream-deltas",
         "emit the provider's streamed content deltas as chat-ingress token records (best-effort; "
         "checkpoints and the terminal stay authoritative)");
  r.Bool(&AllowInsecureGateway, "allow-insecure-gateway",
         "allow a plain ws:// gateway endpoint on a host that is not loopback (the token then "
         "travels unencrypted)");
  return r.err;
}

// The order of the rules is part of the result, since one message is returned even when several
// rules fail. Nothing is changed: blanks around a value are ignored for a check but stay in the
// field.
rt::Error Config::Validate() const {
  if (Blank(GatewayURL)) return rt::NewError("the gateway endpoint is required");
  if (GatewayURL.find("://") == std::string::npos) {
    return rt::NewError("the gateway endpoint must be a ws:// or wss:// URL");
  }
  if (Blank(AgentID)) {
    return rt::NewError("an agent id is required — this is the worker's address in the directory");
  }
  if (Blank(Token)) return rt::NewError("a gateway or per-agent token is required");
  if (Blank(ProviderURL) || Blank(ProviderModel)) {
    return rt::NewError(
        "a provider base URL and model are required — the tervald executes real turns");
  }
  if (std::string scheme = LowerScheme(ProviderURL); scheme != "http" && scheme != "https") {
    return rt::NewError("the provider base URL must be an http:// or https:// URL");
  }
  if (Blank(Workdir))
    return rt::NewError("a workdir is required — it is the sandbox root for the tools");
  // Trimmed for the call because a flag's value is stored as typed. stat follows symbolic links,
  // so a link to a directory passes.
  if (struct stat st{}; ::stat(std::string(rt::TrimSpace(Workdir)).c_str(), &st) != 0) {
    // Saved at once, because building the message may allocate and change errno.
    const int e = errno;
    return rt::NewError("the workdir " + rt::Quote(Workdir) +
                        " cannot be used: " + std::strerror(e));
  } else if (!S_ISDIR(st.st_mode)) {
    return rt::NewError("the workdir " + rt::Quote(Workdir) + " is not a directory");
  }
  if (Concurrency < 1) return rt::NewError("concurrency must be at least 1");
  if (MaxRounds < 1) return rt::NewError("max-rounds must be at least 1");
  if (ContextBudgetTokens < 0) {
    return rt::NewError("context-budget-tokens must be 0 (off) or a positive token estimate");
  }
  // With the budget off the number of kept results is not checked, so 0 and 0 pass together, while
  // a budget of 100 with 0 kept results fails.
  if (ContextBudgetTokens >= 1 && ContextKeepToolResults < 1) {
    return rt::NewError(
        "context-keep-tool-results must be at least 1 when the context budget is on");
  }
  if (!AllowInsecureGateway && IsPlainGatewayURL(GatewayURL) && !LoopbackOrUnparsable(GatewayURL)) {
    return rt::NewError(
        "a ws:// gateway endpoint must be a loopback host; use wss:// or allow-insecure-gateway");
  }
  return {};
}

void InstallUsage(flags::FlagSet& fs) {
  // The closure refers to the flag set that stores it, so the set must not be moved or copied and
  // then used through the new object.
  fs.SetUsage([&fs] {
    fs.Output() << "ostrivo-tervald — the Ostrivo headless agent runtime\n"
                   "\n"
                   "Signs into a ostrivo-gateway as an attached agent and serves\n"
                   "remote chat turns with real tool use, several in parallel.\n"
                   "\n";
    fs.PrintDefaults();
  });
}

// Text without "://" has an empty scheme and gives false.
bool IsPlainGatewayURL(std::string_view url) {
  std::string scheme = LowerScheme(url);
  return scheme == "ws" || scheme == "http";
}

std::string RedactURL(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  size_t start = sep + 3;
  // Limits the search for '@' to the authority, so that one in the path or query, as in "?x=@y",
  // is left alone.
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? end : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out.append(url.substr(start + at + 1));
  return out;
}

}  // namespace bellwick::tervald
