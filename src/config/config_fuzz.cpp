// Fuzz target of the settings readers. The first byte picks the reader: the
// value parsers of package flags on the rest of the input, or config::Load
// with the command line and the environment taken from the input (NUL-separated
// fields; a field "NAME=value" after a lone "--env" field is an environment
// variable). Promises: every parsed integer, float and boolean reads back
// from its own text; Load either gives settings with a gateway token or
// fails with exit status 0 or 2.
#include <cmath>
#include <map>
#include <sstream>

#include "config/config.h"
#include "flags/parse.h"
#include "fuzz/fuzz_target.h"
#include "rt/json_text.h"
#include "rt/text.h"

namespace flags = bellwick::flags;
namespace rt = bellwick::rt;
namespace config = bellwick::config;
namespace fuzz = bellwick::fuzz;

namespace {

void Values(std::string_view s) {
  for (int base : {0, 10}) {
    auto i = flags::ParseInt(s, base);
    if (!i) continue;
    auto back = flags::ParseInt(std::to_string(*i), 10);
    fuzz::Require(back.ok() && *back == *i, "a parsed integer reads back");
  }
  if (auto f = flags::ParseFloat(s)) {
    auto back = flags::ParseFloat(flags::FormatFloat(*f));
    fuzz::Require(back.ok() && (*back == *f || (std::isnan(*back) && std::isnan(*f))),
                  "a parsed float reads back from its shortest text");
  }
  if (auto b = flags::ParseBool(s)) {
    auto back = flags::ParseBool(*b ? "true" : "false");
    fuzz::Require(back.ok() && *back == *b, "a parsed boolean reads back");
  }
  if (auto d = flags::ParseDuration(s)) {
    (void)d->count();
  }
  (void)rt::Quote(s);
  (void)rt::TrimSpace(s);
}

void Load(fuzz::Input& in) {
  std::vector<std::string> args{"gateway"};
  std::map<std::string, std::string> env;
  bool in_env = false;
  while (!in.empty()) {
    const std::string_view field = in.Field();
    if (field == "--env") {
      in_env = true;
    } else if (in_env) {
      const size_t eq = field.find('=');
      if (eq != std::string_view::npos)
        env[std::string(field.substr(0, eq))] = std::string(field.substr(eq + 1));
    } else {
      args.emplace_back(field);
    }
  }
  std::ostringstream out;
  config::LoadOptions options;
  options.getenv = [&env](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  options.output = &out;
  options.default_mesh_agent_id = [] { return std::string("gateway-fuzz"); };
  options.descriptor_limit = 1024;
  config::LoadResult r = config::Load(args, options);
  if (r.config) {
    fuzz::Require(!rt::TrimSpace(r.config->Token).empty(), "loaded settings have a gateway token");
    fuzz::Require(r.config->MaxBrowserConnections > 0 && r.config->MaxAgentConnections > 0,
                  "connection limits are positive");
  } else {
    fuzz::Require(r.exit_status == 0 || r.exit_status == 2, "a failed load ends with 0 or 2");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  if (in.Byte() & 1) {
    Load(in);
  } else {
    Values(in.Rest());
  }
  return 0;
}

std::vector<std::string> bellwick::fuzz::Seeds() {
  auto values = [](std::string_view s) { return std::string(1, '\0') + std::string(s); };
  auto load = [](std::initializer_list<std::string_view> fields) {
    return std::string(1, '\1') + Fields(fields);
  };
  return {
      values("0x1f"),
      values("-0o17"),
      values("0b1_01"),
      values("9223372036854775808"),
      values("-9223372036854775808"),
      values("1h2m3.5s"),
      values("-1.5µs"),
      values("0x1p-2"),
      values("1e400"),
      values("NaN"),
      values("True"),
      values("\"quoted\\\xff\""),
      load({"-token", "s3cret", "--http-addr=:8080", "-max-browser-connections=0"}),
      load({"-token=", "--env", "BELLWICK_GATEWAY_TOKEN= tok ",
            "BELLWICK_GATEWAY_MAX_AGENT_CONNECTIONS=-5"}),
      load({"-help"}),
      load({"--env", "BELLWICK_GATEWAY_TOKEN=t", "BELLWICK_GATEWAY_HEARTBEAT_PERIOD=1h",
            "BELLWICK_GATEWAY_MESH_ENABLED=yes"}),
      load({"-token", "t", "-heartbeat-period", "-3s", "-mesh-enabled=maybe"}),
  };
}
