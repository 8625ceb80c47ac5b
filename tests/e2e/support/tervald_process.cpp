/*
 * Turns the options into an environment, starts the program inside a temporary folder and returns
 * one object that owns both. StartSignedIn adds a wait for the sign-in line, and Stop pairs a
 * signal with the wait for the exit.
 */
#include "support/tervald_process.h"

#include "support/paths.h"

namespace bellwick::e2e {

std::string AgentEndpoint(uint16_t port) {
  return "ws://127.0.0.1:" + std::to_string(port) + "/ws/v2/agent";
}

std::string TervaldPath() { return BinDir() + "/tervald"; }

rt::Result<std::unique_ptr<TervaldProcess>> TervaldProcess::Start(TervaldOptions o) {
  std::unique_ptr<TervaldProcess> t(new TervaldProcess());
  std::vector<std::string> env;
  // An empty value leaves the variable out altogether.
  auto set = [&](const char* name, const std::string& value) {
    if (!value.empty()) env.push_back(std::string(name) + "=" + value);
  };
  set("BELLWICK_TERVALD_GATEWAY", o.gateway);
  set("BELLWICK_TERVALD_ID", o.agent_id);
  set("BELLWICK_TERVALD_TOKEN", o.token);
  set("BELLWICK_TERVALD_PROVIDER_URL", o.provider_url);
  set("BELLWICK_TERVALD_PROVIDER_KEY", o.provider_key);
  set("BELLWICK_TERVALD_PROVIDER_MODEL", o.model);
  if (o.workdir) set("BELLWICK_TERVALD_WORKDIR", t->dir_.path());
  for (const std::string& item : o.env) {
    const std::string name = item.substr(0, item.find('='));
    // Names are compared up to the "=", so an item replaces the default of that name instead of
    // standing beside it; "NAME=" sets it to empty.
    std::erase_if(env, [&](const std::string& e) { return e.substr(0, e.find('=')) == name; });
    env.push_back(item);
  }
  rt::Result<std::unique_ptr<Process>> p = Process::Start(
      {.path = TervaldPath(), .args = o.args, .env = TestEnv(env), .cwd = t->dir_.path()});
  if (!p) return p.error();
  // process_ is declared after dir_ and so destroyed first: the child is gone before its folder is
  // removed.
  t->process_ = std::move(*p);
  return t;
}

rt::Result<std::unique_ptr<TervaldProcess>> TervaldProcess::StartSignedIn(TervaldOptions options,
                                                                          Millis within) {
  rt::Result<std::unique_ptr<TervaldProcess>> t = Start(std::move(options));
  if (!t) return t.error();
  if (!(*t)->process().WaitForStderr("tervald signed into the gateway", within)) {
    // The text is copied before `t` dies and takes the child with it.
    return rt::NewError("tervald did not sign in; its standard error:\n" +
                        (*t)->process().Stderr());
  }
  return t;
}

std::optional<ExitStatus> TervaldProcess::Stop(int sig, Millis timeout) {
  process_->Signal(sig);
  return process_->WaitExit(timeout);
}

}  // namespace bellwick::e2e
