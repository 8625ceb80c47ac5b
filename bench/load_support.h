// Helpers shared by the load benchmarks: the open-file limit, a process's
// memory and CPU time from /proc, and the bookkeeping of a fleet of clients
// signing in at once.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "rt/chan.h"
#include "rt/context.h"

namespace bellwick::bench {

inline void RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// VmRSS of a process in KiB.
inline int64_t RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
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

struct Fleet {
  rt::ContextPtr stop = rt::WithCancel(rt::Background());
  std::atomic<int> signedIn{0};
  std::atomic<int> failed{0};
  std::atomic<int> ended{0};
  rt::ChanPtr<int> slots;                                  // sign-ins in flight
  rt::ChanPtr<int> settled = rt::MakeChan<int>(1 << 20);  // one item per finished sign-in

  void Settle(bool ok) {
    (ok ? signedIn : failed).fetch_add(1);
    (void)slots->TryRecv();
    (void)settled->TrySend(1);
  }
};

}  // namespace bellwick::bench
