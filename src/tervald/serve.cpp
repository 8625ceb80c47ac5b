/*
 * Wires the provider, skills, toolset, gateway link and runner together, then blocks the calling
 * thread until the link's coroutine finishes. Commands and cancellations reach the runner through
 * callbacks on the link, while the runner holds the link it was built with. Steps that can fail at
 * start-up come before the pool and the workers, so an early return leaves no worker to stop.
 */
#include "tervald/serve.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "observability/log.h"
#include "rt/runtime.h"
#include "rt/text.h"
#include "tervald/link.h"
#include "tervald/provider.h"
#include "tervald/runner.h"
#include "tervald/toolset.h"

namespace bellwick::tervald {

rt::Error Serve(rt::ContextPtr root, const Config& cfg) {
  if (rt::Error err = cfg.Validate()) return err;
  if (cfg.AllowInsecureGateway && IsPlainGatewayURL(cfg.GatewayURL)) {
    observability::Warn("tervald gateway link is not encrypted",
                        {{"gateway", RedactURL(cfg.GatewayURL)}});
  }

  std::shared_ptr<Provider> provider = NewProvider(
      cfg.ProviderURL, cfg.ProviderKey, cfg.ProviderModel, cfg.MaxTokens, cfg.RequestTimeout);
  rt::Result<std::vector<Skill>> skills = LoadSkills(cfg.SkillsDir);
  if (!skills) return skills.error();
  // Counted now because the vector is moved into the toolset before the log line needs it.
  const size_t skillCount = skills->size();
  std::optional<LumbrexConfig> lumbrex;
  // A blank directory leaves the optional empty, and the toolset gets no such configuration.
  if (!rt::TrimSpace(cfg.LumbrexInstancesDir).empty()) {
    lumbrex = LumbrexConfig{cfg.LumbrexInstancesDir, cfg.LumbrexEngine, cfg.LumbrexCact,
                            cfg.LumbrexPython};
  }
  Toolset tools({.root = cfg.Workdir,
                 .shell = cfg.ShellEnabled,
                 .fetch = cfg.FetchEnabled,
                 .skills = std::move(*skills),
                 .lumbrex = std::move(lumbrex)});
  // With zero or less no call is made, so the timeout already in force stays.
  if (cfg.CommandTimeout > Duration::zero()) setCommandTimeout(cfg.CommandTimeout);

  // The link's coroutines and the writes of the workers' records.
  rt::IoPool pool(2);
  // Order matters: the runner needs the link and the link needs the pool, and destruction runs the
  // other way round. The callbacks hold `runner` by reference, so they are set before link.Run
  // starts.
  Client link(cfg, pool.Executor());
  Runner runner(cfg, provider, tools, link);
  link.onCommand = [&runner](const std::string& rid, const gw::ChatCommandRequest& c) {
    runner.SubmitChatCommand(rid, c);
  };
  link.onCancel = [&runner](const std::string& conversation) {
    runner.CancelConversation(conversation);
  };
  link.onDisconnect = [&runner] { runner.DropAll("gateway link lost"); };
  link.activeRuns = [&runner] { return runner.ActiveRuns(); };
  // The workers are started before the link runs, so they are there when the first command
  // arrives.
  runner.Start(root, cfg.Concurrency);

  observability::Info("ostrivo tervald starting", {{"agent_id", cfg.AgentID},
                                                   {"gateway", RedactURL(cfg.GatewayURL)},
                                                   {"model", cfg.ProviderModel},
                                                   {"workdir", cfg.Workdir},
                                                   {"concurrency", cfg.Concurrency},
                                                   {"tools", toolNames(tools)},
                                                   {"skills", skillCount}});

  // link.Run executes on the pool's threads; get() holds this thread until it returns its error.
  rt::Error err =
      boost::asio::co_spawn(pool.Executor(), link.Run(root), boost::asio::use_future).get();
  // The link holds no connection any more (and has dropped the runs), so
  // records of runs still ending fail at once; the workers end with the
  // root context.
  runner.Join();
  return err;
}

}  // namespace bellwick::tervald
