// The gateway program: reads its settings, builds the process's long-lived
// objects in a fixed order, serves HTTP(S) until an interrupt or terminate
// signal, then shuts down in order (HTTP server, event loops, mesh,
// database) and ends without destroying what other threads may still hold.
//
// Exit statuses: 0 after an orderly shutdown or a help request, 1 when the
// data folder is held by another gateway ("gateway.lock" beside the
// database), or the database, the agent registry, the route table or the
// HTTP listener fails,
// 2 for a bad command line or a missing gateway token.
#include <signal.h>

#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/agenttoken/store.h"
#include "config/config.h"
#include "db/db.h"
#include "handler/mesh_api.h"
#include "mesh/agent_id.h"
#include "mesh/manager.h"
#include "mesh_invoker.h"
#include "meshstate/store.h"
#include "net/server.h"
#include "observability/log.h"
#include "rt/chan.h"
#include "rt/failure.h"
#include "rt/heap.h"
#include "rt/loop_pool.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "server/http_server.h"
#include "session/manager.h"

namespace bellwick::gateway {
namespace {

namespace natsx = mesh::natsx;

using namespace std::chrono_literals;

// Time the graceful HTTP shutdown may take.
constexpr auto kShutdownTimeout = 10s;
// The heap is trimmed when more than this lies free at a look (once a minute).
constexpr auto kHeapTrimPeriod = 60s;
constexpr size_t kHeapTrimMinFree = 32u << 20;

[[noreturn]] void exitNow(int status);

// Writes one ERROR line and ends the process at once with status 1; no
// clean-up action runs.
[[noreturn]] void fatal(std::string_view msg, observability::Attrs attrs) {
  observability::Error(msg, attrs);
  exitNow(1);
}

// The signal's name as the operating-system interface gives it.
std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

// Clean-up actions, run in reverse order of registration at shutdown.
class Cleanups {
 public:
  void Add(std::function<void()> fn) { actions_.push_back(std::move(fn)); }
  void RunReverse() {
    for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) (*it)();
    actions_.clear();
  }

 private:
  std::vector<std::function<void()>> actions_;
};

// Flushes the standard streams and ends the process with `status`. Nothing
// is destroyed on the way: no destructor of a static or of a caller's local
// runs while other threads may still use it.
[[noreturn]] void exitNow(int status) {
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(status);
}

// The event loops of the process. Made once and never destroyed: WebSocket
// connections outlive the HTTP server's shutdown (it does not track them), and
// their timers, channel waits and blocking calls post to these loops until the
// process ends. Shutdown stops the loops and joins their threads, so nothing
// runs on them any more; a late post from the timer service or the blocking
// pool then lands in a stopped, still valid io_context and is never run.
struct eventLoops {
  // The shared event loop every background task runs on, and one loop per
  // usable core for the HTTP connections (each stays on the loop that accepted it).
  rt::IoPool pool;
  rt::LoopPool loops;

  void StopAndJoin() {
    loops.Stop();
    pool.Stop();
    loops.Join();
    pool.Join();
  }
};

// One line at start: the HTTP connection cap and the descriptor limit; a
// warning when the limit cannot hold every cap filled at once.
void logConnectionCaps(const config::Config& cfg, uint64_t descriptorLimit) {
  const int64_t needed = config::DescriptorsNeeded(cfg);
  if (static_cast<uint64_t>(needed) <= descriptorLimit) {
    observability::Info("HTTP connection cap", {{"max_http_connections", cfg.MaxHTTPConnections},
                                                {"descriptor_limit", descriptorLimit},
                                                {"descriptors_needed", needed}});
    return;
  }
  observability::Warn(
      "descriptor limit cannot hold the connection maxima",
      {{"max_http_connections", cfg.MaxHTTPConnections},
       {"descriptor_limit", descriptorLimit},
       {"descriptors_needed", needed},
       {"hint",
        "raise the open-files limit (LimitNOFILE= in a systemd unit, ulimit -n in a shell)"}});
}

[[noreturn]] void Run(int argc, char** argv) {
  // 1-2: logger, settings (a bad command line or a missing token ends here).
  observability::SetupLogging();
  rt::SetFailureHook(observability::LogRuntimeFailure);  // failed tasks and handlers go to the log
  // The soft descriptor limit goes up to the hard one before the settings
  // derive the HTTP connection cap from it.
  const uint64_t descriptorLimit = config::RaiseDescriptorLimit();
  const config::Config cfg = config::Load(argc, argv, mesh::DefaultAgentID);
  logConnectionCaps(cfg, descriptorLimit);

  eventLoops& runtime = *new eventLoops();  // lives until the process ends (see eventLoops)
  rt::IoPool& pool = runtime.pool;
  rt::LoopPool& loops = runtime.loops;

  // 3: the session manager.
  session::ManagerPtr sessions = session::NewManager(pool.Executor());

  // Memory that bursts of connections and emptied retention windows leave
  // free goes back to the system once a minute.
  rt::Spawn(pool.Executor(), rt::TrimHeapEvery(rt::Background(), kHeapTrimPeriod, kHeapTrimMinFree),
            "heap trimmer");

  // 4: the database; closed last.
  Cleanups cleanups;
  rt::Result<std::shared_ptr<db::DB>> opened = db::Open(cfg.AgentDB);
  if (!opened) fatal("open gateway db failed", {{"path", cfg.AgentDB}, {"err", opened.error()}});
  std::shared_ptr<db::DB> database = *opened;
  // Calls that come after the close (a WebSocket still running) get
  // db::ErrClosed; the handle itself lives as long as anyone holds it.
  cleanups.Add([database] { database->Close(); });

  // One gateway per data folder: a second one on the same folder would
  // keep its own sessions over the same registry, and a revocation made
  // through one would not reach the agents signed in at the other. The lock
  // (beside the database, whose folder Open made) is held until the
  // process ends; only the database's opening comes before it.
  if (rt::Result<int> lock = db::LockDataFolder(cfg.AgentDB); !lock) {
    if (rt::Is(lock.error(), db::ErrDataFolderInUse)) {
      fatal("gateway data folder is in use by another gateway",
            {{"path", db::DataFolderOf(cfg.AgentDB)}});
    }
    fatal("lock gateway data folder failed",
          {{"path", db::DataFolderOf(cfg.AgentDB)}, {"err", lock.error()}});
  }

  // 5-6: the agent registry.
  rt::Result<std::shared_ptr<agenttoken::Store>> store = agenttoken::NewStore(database);
  if (!store) fatal("init agent token store failed", {{"err", store.error()}});
  observability::Info("agent registry db ready", {{"path", cfg.AgentDB}});
  observability::Info("agent authentication accepts gateway token or per-agent token");

  // 7-11: the mesh manager (always made, so the mesh routes exist), the
  // local-agents provider and the invoker over the session manager, the mesh
  // state store on the same database, then the start; a failed start leaves
  // the gateway running without the mesh.
  const mesh::Config meshConfig = config::MeshConfig(cfg);
  mesh::ManagerPtr mesh = mesh::NewManager(meshConfig);
  mesh->SetLocalAgentsProvider(localAgentsFromSessions(sessions, *store, meshConfig));
  mesh->SetLocalInvoker(std::make_shared<desktopMeshInvoker>(sessions, pool.Executor()));
  if (rt::Result<std::shared_ptr<meshstate::Store>> state = meshstate::NewStore(database); !state) {
    observability::Warn(
        "mesh state will not be persisted; trust pins, reputation and approvals will reset on "
        "restart",
        {{"err", state.error()}});
  } else {
    mesh->SetStateStore(*state);
    mesh->SetTaskStore(*state);
  }
  if (rt::Error err = mesh->Start(rt::Background())) {
    observability::Error("mesh bridge failed to start", {{"err", natsx::RedactURL(err.Message())}});
  }
  cleanups.Add([mesh] { mesh->Stop(); });

  // 12: the route table: health, the three WebSocket endpoints, the
  // authenticated API behind the bearer check (the mesh API last) and the web client.
  server::MeshRoutes meshRoutes = [mesh](server::RouteTable& table) {
    return handler::RegisterMeshRoutes(mesh, [&table](std::string_view pattern, net::Handler h) {
      return table.HandleAPI(pattern, std::move(h));
    });
  };
  rt::Result<net::Handler> routes =
      server::NewHTTPServerWithMesh(cfg, sessions, *store, meshRoutes);
  if (!routes) fatal("build route table failed", {{"err", routes.error()}});

  // 13: the HTTP server.
  rt::Result<net::TrustedProxies> trusted = net::TrustedProxies::Parse(cfg.TrustedProxies);
  if (!trusted) fatal("invalid trusted proxies", {{"err", trusted.error()}});
  net::ServerOptions options;
  options.trusted_proxies = *trusted;
  options.addr = cfg.HTTPAddr;
  options.handler = *routes;
  options.read_header_timeout = 10s;
  options.idle_timeout = 120s;
  options.tls_cert_file = cfg.TLSCert;
  options.tls_key_file = cfg.TLSKey;
  options.max_connections = static_cast<size_t>(cfg.MaxHTTPConnections);
  // An answer's writes must keep moving as a WebSocket's must.
  options.write_timeout = cfg.WebSocketWriteTimeout;
  options.loops = &loops;
  auto http = std::make_shared<net::Server>(pool.Executor(), std::move(options));

  // 15: the signal queue, subscribed before the port opens: a SIGTERM sent
  // as soon as the port answers must shut down cleanly, not kill the
  // process. Once subscribed, further signals no longer end the process;
  // only the first is read.
  auto signals_q = rt::MakeChan<int>(1);
  boost::asio::signal_set signals(pool.Context(), SIGINT, SIGTERM);
  signals.async_wait([signals_q](const boost::system::error_code& ec, int signo) {
    if (!ec) signals_q->TrySend(signo);
  });

  // 14: the error queue and the listener. Listening resolves the address
  // with a blocking look-up, so it happens on a thread of its own; serving
  // then runs on the event loop.
  auto errors = rt::MakeChan<rt::Error>(1);
  std::thread([http, errors, addr = cfg.HTTPAddr, ex = pool.Executor(),
               noProxyTrusted = trusted->empty()] {
    observability::Info("HTTP listening", {{"addr", addr}});
    if (rt::Error err = http->Listen()) {
      errors->TrySend(err);
      return;
    }
    if (noProxyTrusted && http->OnLoopback()) {
      // Behind a reverse proxy on this host every client would be one
      // source, sharing one per-source share of every bound.
      observability::Info(
          "HTTP listener is on loopback and no proxy is trusted: behind a reverse proxy every "
          "client counts as one source (see -trusted-proxies)",
          {{"addr", addr}});
    }
    rt::Spawn(
        ex,
        [](std::shared_ptr<net::Server> s,
           rt::ChanPtr<rt::Error> errs) -> boost::asio::awaitable<void> {
          rt::Error err = co_await s->Serve();
          if (err && !rt::Is(err, net::ErrServerClosed)) errs->TrySend(err);
        }(http, errors),
        "http listener");
  }).detach();

  // 16: a signal or a listener failure, whichever comes first.
  auto got = rt::RecvFirstBlocking(rt::WaitOn{}, signals_q, errors);
  if (got.Got<1>()) fatal("server error", {{"err", got.Item<1>()}});
  observability::Info("received signal, shutting down", {{"signal", SignalName(got.Item<0>())}});

  // Shutdown: the HTTP server within 10 s (it stops accepting; upgraded
  // connections are not waited for). Then every event loop stops and its
  // thread is joined: the connections still open and the background tasks
  // run no further, and the clean-ups (mesh, then database, in reverse
  // order) run with nothing else on the loops. The process then ends without
  // tearing anything down (exitNow).
  if (rt::Error err = http->Shutdown(rt::DeadlineAfter(kShutdownTimeout))) {
    observability::Warn("http shutdown error", {{"err", err}});
  }
  runtime.StopAndJoin();
  cleanups.RunReverse();
  exitNow(0);
}

}  // namespace
}  // namespace bellwick::gateway

int main(int argc, char** argv) { bellwick::gateway::Run(argc, argv); }
