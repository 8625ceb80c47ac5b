// Helpers shared by the load benchmarks: the open-file limit, a process's
// memory and CPU time from /proc, the machine's cores split between the
// server and the load generator, and the bookkeeping of a fleet of clients
// signing in at once.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "net/websocket.h"
#include "proto/v2/gateway_ws.pb.h"
#include "rt/chan.h"
#include "rt/context.h"
#include "rt/loop_pool.h"
#include "rt/runtime.h"
#include "support/gateway_process.h"

namespace bellwick::bench {

inline void RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// A "Vm...:" line of a process's status in KiB (-1 when missing).
inline int64_t StatusKiB(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
  }
  return -1;
}

// VmRSS of a process in KiB.
inline int64_t RssKiB(pid_t pid) { return StatusKiB(pid, "VmRSS:"); }
// VmHWM (the peak resident size since the start or ResetPeakRss) in KiB.
inline int64_t PeakRssKiB(pid_t pid) { return StatusKiB(pid, "VmHWM:"); }
// Starts the peak resident size anew from the current one.
inline void ResetPeakRss(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// utime + stime of a process in seconds.
inline double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The cores of this process's affinity mask in two halves: the server under
// test runs on the first, the load generator on the second, so that neither
// waits for a core the other holds. Both are empty with fewer than two cores.
struct CoreSplit {
  cpu_set_t server;
  cpu_set_t load;
  bool ok = false;
};
inline CoreSplit SplitCores() {
  CoreSplit split;
  CPU_ZERO(&split.server);
  CPU_ZERO(&split.load);
  cpu_set_t all;
  CPU_ZERO(&all);
  if (sched_getaffinity(0, sizeof(all), &all) != 0) return split;
  const int n = CPU_COUNT(&all);
  if (n < 2) return split;
  for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE && seen < n; ++cpu) {
    if (!CPU_ISSET(cpu, &all)) continue;
    CPU_SET(cpu, seen < n / 2 ? &split.server : &split.load);
    ++seen;
  }
  split.ok = true;
  return split;
}

// Limits the calling thread to `cores` while it lives, restoring the mask
// it had. A process started meanwhile keeps the limit (and sizes its pools by it).
class ScopedAffinity {
 public:
  explicit ScopedAffinity(const cpu_set_t& cores) {
    CPU_ZERO(&saved_);
    active_ = sched_getaffinity(0, sizeof(saved_), &saved_) == 0 &&
              sched_setaffinity(0, sizeof(cores), &cores) == 0;
  }
  ~ScopedAffinity() {
    if (active_) sched_setaffinity(0, sizeof(saved_), &saved_);
  }
  ScopedAffinity(const ScopedAffinity&) = delete;
  ScopedAffinity& operator=(const ScopedAffinity&) = delete;

 private:
  cpu_set_t saved_;
  bool active_ = false;
};

// Limits every thread of `loops` to `cores`.
inline void PinLoops(rt::LoopPool& loops, const cpu_set_t& cores) {
  for (size_t i = 0; i < loops.Size(); ++i) {
    std::promise<void> done;
    boost::asio::post(loops.At(i), [&] {
      pthread_setaffinity_np(pthread_self(), sizeof(cores), &cores);
      done.set_value();
    });
    done.get_future().wait();
  }
}

// The loopback address the `i`th client of a load driver dials from:
// 127.0.0.2 ... 127.0.0.(1 + kSourceAddresses), in turn, so that a fleet
// is several sources to the gateway, as clients of a shared gateway are,
// rather than one source holding every connection.
inline constexpr int kSourceAddresses = 8;
inline std::string SourceAddress(int i) {
  return "127.0.0." + std::to_string(2 + i % kSourceAddresses);
}

// A WebSocket on `path` of 127.0.0.1:`port` offering "bellwick.v2.pb", made
// from `from` (any loopback address; empty: the system's choice); null when it fails.
inline boost::asio::awaitable<net::WebSocketPtr> DialEndpoint(uint16_t port, std::string path,
                                                              std::string from = {}) {
  net::DialOptions d;
  d.url = "ws://127.0.0.1:" + std::to_string(port) + path;
  d.subprotocols = {"bellwick.v2.pb"};
  d.local_address = std::move(from);
  rt::Result<net::WebSocketPtr> ws = co_await net::Dial(std::move(d));
  co_return ws ? *ws : nullptr;
}

// The CPU time (user + system) that the threads of `loops` have used, in
// seconds: the server side of an in-process server.
inline double LoopCpuSeconds(rt::LoopPool& loops) {
  double total = 0;
  for (size_t i = 0; i < loops.Size(); ++i) {
    std::promise<double> done;
    boost::asio::post(loops.At(i), [&] {
      timespec ts{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      done.set_value(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
    });
    total += done.get_future().get();
  }
  return total;
}

// System calls and context switches of a process over a window, counted by
// `perf stat -p` (the raw_syscalls:sys_enter tracepoint): Start before the
// window, Stop after it. Without perf, or where the kernel does not let it
// count, Stop gives nothing and the counters are left out.
// (/proc/<pid>/io does not do: its syscr/syscw count read and write calls
// but not recvmsg/sendmsg, which the sockets use.)
class SyscallCounter {
 public:
  struct Counts {
    double syscalls = 0;
    double contextSwitches = 0;
  };
  void Start(pid_t pid) {
    path_ =
        "/tmp/bellwick-bench-perf-" + std::to_string(getpid()) + "-" + std::to_string(pid) + ".csv";
    std::remove(path_.c_str());
    const std::string target = std::to_string(pid);
    std::vector<std::string> args = {
        "perf", "stat", "-x", ",",  "-e", "raw_syscalls:sys_enter,context-switches",
        "-p",   target, "-o", path_};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&perf_, "perf", &fa, nullptr, argv.data(), environ) != 0) perf_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // perf attaches to the threads before it counts: give it the time to.
    if (perf_ > 0) usleep(300 * 1000);
  }
  std::optional<Counts> Stop() {
    if (perf_ <= 0) return std::nullopt;
    kill(perf_, SIGINT);
    int status = 0;
    waitpid(perf_, &status, 0);
    perf_ = -1;
    std::ifstream in(path_);
    std::string line;
    Counts c;
    int found = 0;
    while (std::getline(in, line)) {
      // count,unit,event,...
      const size_t a = line.find(',');
      if (a == std::string::npos || a == 0) continue;
      const size_t b = line.find(',', a + 1);
      if (b == std::string::npos) continue;
      const size_t e = line.find(',', b + 1);
      const std::string event =
          line.substr(b + 1, e == std::string::npos ? std::string::npos : e - b - 1);
      char* end = nullptr;
      const double v = std::strtod(line.c_str(), &end);
      if (end == line.c_str()) continue;  // "<not supported>", "<not counted>"
      if (event == "raw_syscalls:sys_enter") c.syscalls = v, ++found;
      if (event == "context-switches") c.contextSwitches = v, ++found;
    }
    std::remove(path_.c_str());
    if (found == 0) return std::nullopt;
    return c;
  }
  ~SyscallCounter() {
    if (perf_ > 0) (void)Stop();
  }

 private:
  pid_t perf_ = -1;
  std::string path_;
};

// Sets syscalls_per_event and switches_per_event from `counts` over
// `events`, or says once why they are left out.
inline void ReportSyscalls(benchmark::State& state,
                           const std::optional<SyscallCounter::Counts>& counts, double events) {
  if (!counts) {
    std::printf(
        "syscalls_per_event left out: perf stat could not count the gateway's system calls here\n");
    return;
  }
  if (events <= 0) return;
  state.counters["syscalls_per_event"] = counts->syscalls / events;
  state.counters["switches_per_event"] = counts->contextSwitches / events;
}

// An agent signed in on "/ws/v2/agent" with the test gateway token and the
// reliable chat-ingress capability; null when refused.
inline boost::asio::awaitable<net::WebSocketPtr> SignInAgent(uint16_t port, std::string agentID,
                                                             std::string from = {}) {
  using namespace std::chrono_literals;
  net::WebSocketPtr ws = co_await DialEndpoint(port, "/ws/v2/agent", std::move(from));
  if (!ws) co_return nullptr;
  gateway::v2::AgentClientFrame hello;
  gateway::v2::ClientHello* h = hello.mutable_hello();
  h->set_protocol_version(2);
  h->set_role(gateway::v2::CLIENT_ROLE_AGENT);
  h->set_token(e2e::kTestGatewayToken);
  h->set_agent_id(std::move(agentID));
  h->set_agent_version("1.0.0");
  h->add_capabilities("CHAT_INGRESS_V1");
  if (co_await ws->WriteBinary(hello.SerializeAsString(), 10s)) co_return nullptr;
  rt::Result<net::Message> m = co_await ws->ReadMessage(10s);
  if (!m) co_return nullptr;
  gateway::v2::AgentServerFrame f;
  if (!f.ParseFromString(m->data) || !f.has_hello() || !f.hello().ok()) co_return nullptr;
  co_return ws;
}

// Sign-ins a load driver keeps in flight at most. The gateway refuses a
// source's connections beyond 256 not yet served
// (net::kMaxUnservedPerSource): half of that keeps a burst of clients clear
// of it even when they all dial from one address.
inline constexpr int kSignInsInFlight = 128;

// One line with the sign-ins refused; with any, the run is skipped with the
// reason rather than reporting figures of a smaller load than asked for.
inline bool ReportRefusals(benchmark::State& state, int refused, int total) {
  std::printf("sign-ins refused: %d of %d\n", refused, total);
  if (refused == 0) return true;
  const std::string why =
      std::to_string(refused) + " of " + std::to_string(total) + " sign-ins refused";
  state.SkipWithError(why.c_str());
  return false;
}

// The end of a fleet's run: its clients told to stop, the gateway stopped,
// then the clients' pool.
inline void EndFleetRun(const rt::ContextPtr& stop, e2e::GatewayProcess& gateway,
                        rt::IoPool& pool) {
  stop->Cancel();
  (void)gateway.Stop(SIGTERM, std::chrono::seconds(10));
  pool.Stop();
  pool.Join();
}

struct Fleet {
  rt::ContextPtr stop = rt::WithCancel(rt::Background());
  std::atomic<int> signedIn{0};
  std::atomic<int> failed{0};
  std::atomic<int> ended{0};
  rt::ChanPtr<int> slots;                                 // sign-ins in flight
  rt::ChanPtr<int> settled = rt::MakeChan<int>(1 << 20);  // one item per finished sign-in

  void Settle(bool ok) {
    (ok ? signedIn : failed).fetch_add(1);
    (void)slots->TryRecv();
    (void)settled->TrySend(1);
  }
};

}  // namespace bellwick::bench
