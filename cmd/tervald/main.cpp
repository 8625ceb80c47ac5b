// The headless agent runtime's entry: settings, a root context that an
// interrupt or terminate signal cancels, then the runtime until it ends.
//
//   tervald -h       usage, exit status 2 (as for any bad command line, and a
//                    boolean setting's variable that holds another word)
//   tervald ...      runs until SIGINT/SIGTERM: exit status 0; a start-up
//                    failure logs "ostrivo-tervald stopped": exit status 1
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "flags/flags.h"
#include "observability/log.h"
#include "rt/context.h"
#include "rt/failure.h"
#include "tervald/config.h"
#include "tervald/serve.h"

namespace bellwick::tervald {
namespace {

// Turns SIGINT and SIGTERM into the cancellation of a context. The two
// signals are blocked in every thread (threads started later inherit the
// mask) and taken by one thread with sigwait; Stop wakes that thread with
// SIGUSR2 and joins it, which releases the registration.
class SignalWatch {
 public:
  explicit SignalWatch(rt::ContextPtr ctx) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this, ctx] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0) continue;
        if (sig == SIGUSR2 && stopping_.load()) return;
        if (sig == SIGINT || sig == SIGTERM) ctx->Cancel();
      }
    });
  }
  ~SignalWatch() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    stopping_.store(true);
    pthread_kill(thread_.native_handle(), SIGUSR2);
    thread_.join();
  }

 private:
  sigset_t set_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The token and the provider key may sit in this process's environment and
// memory: no process of the same user (a command the model runs) may read
// /proc/<pid>/environ or attach to it. A closed pipe of a child is an error
// of the write, not the end of the runtime.
void Harden() {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  ::signal(SIGPIPE, SIG_IGN);
#if defined(__SANITIZE_ADDRESS__)
  // The leak check at exit attaches to the process the way a debugger does.
  std::atexit([] { ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0); });
#endif
}

int Run(int argc, char** argv) {
  Harden();
  observability::SetupLogging();
  rt::SetFailureHook(observability::LogRuntimeFailure);  // failed tasks and handlers go to the log
  Config cfg;
  flags::FlagSet fs("ostrivo-tervald", &std::cerr);
  rt::Error badSetting = cfg.RegisterFlags(fs);
  InstallUsage(fs);
  if (badSetting) {
    std::cerr << "ostrivo-tervald: " << badSetting.Message() << "\n";
    std::cerr.flush();
    return 2;
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (fs.Parse(args)) {
    std::cerr.flush();
    return 2;
  }

  rt::ContextPtr root = rt::WithCancel(nullptr);
  SignalWatch signals(root);
  if (rt::Error err = Serve(root, cfg)) {
    observability::Error("ostrivo-tervald stopped", {{"error", err}});
    return 1;
  }
  observability::Info("ostrivo-tervald stopped");
  signals.Stop();
  return 0;
}

}  // namespace
}  // namespace bellwick::tervald

int main(int argc, char** argv) { return bellwick::tervald::Run(argc, argv); }
