// The tools' hot paths, against their floors.
//
// - BM_SpawnFloor: posix_spawn of `/bin/sh -c true` and waitpid in a plain
//   loop, nothing else: the floor of any command.
// - BM_RunCommandTrue: run_command "true" through the toolset (pipes, pidfd,
//   the environment without secrets, the capped result). Reports p50 and
//   p99 in microseconds and `p99_vs_floor`, its p99 over the floor's (the
//   target is at most 1.3).
// - BM_TimeoutKill: "sleep 30 & sleep 30" under a 100 ms command time-out:
//   the background sleep holds the pipe; `late_ms` is how long after the
//   time-out the call returned (the target is at most 50 ms).
// - BM_ReadFile64KiB: read_file of a 64 KiB file; p50 and p99 in
//   microseconds (the target for p99 is at most 500).
// Run BM_SpawnFloor before BM_RunCommandTrue (the default order) for the ratio.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "tervald/testing.h"
#include "tervald/toolset.h"

namespace tervald = bellwick::tervald;
namespace rt = bellwick::rt;
using namespace std::chrono_literals;

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double floorP99 = 0;

// Sets p50 and p99 (microseconds) and returns the p99.
double Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return 0;
  std::sort(us.begin(), us.end());
  const double p50 = us[us.size() / 2];
  const double p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  return p99;
}

template <class F>
void Timed(benchmark::State& state, std::vector<double>& us, F f) {
  for (auto _ : state) {
    auto start = Clock::now();
    f();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

void BM_SpawnFloor(benchmark::State& state) {
  std::vector<double> us;
  char sh[] = "sh", c[] = "-c", t[] = "true";
  char* argv[] = {sh, c, t, nullptr};
  Timed(state, us, [&] {
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return;
    int status = 0;
    waitpid(pid, &status, 0);
  });
  floorP99 = Percentiles(state, us);
}

void BM_RunCommandTrue(benchmark::State& state) {
  tervald::testing::TempTree t;
  tervald::Toolset tools({.root = t.Root(), .shell = true, .fetch = false});
  tervald::Tool run = *tools.Find("run_command");
  const nlohmann::json args = {{"command", "true"}};
  std::vector<double> us;
  Timed(state, us, [&] { benchmark::DoNotOptimize(run.Run(rt::Background(), args)); });
  const double p99 = Percentiles(state, us);
  if (floorP99 > 0) state.counters["p99_vs_floor"] = p99 / floorP99;
}

void BM_TimeoutKill(benchmark::State& state) {
  tervald::testing::TempTree t;
  tervald::Toolset tools({.root = t.Root(), .shell = true, .fetch = false});
  tervald::Tool run = *tools.Find("run_command");
  const nlohmann::json args = {{"command", "sleep 30 & sleep 30"}};
  tervald::setCommandTimeout(100ms);
  double worst = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(run.Run(rt::Background(), args));
    worst = std::max(
        worst, std::chrono::duration<double, std::milli>(Clock::now() - start - 100ms).count());
  }
  tervald::setCommandTimeout(std::chrono::minutes(3));
  state.counters["late_ms"] = worst;
}

void BM_ReadFile64KiB(benchmark::State& state) {
  tervald::testing::TempTree t;
  t.Write("f.txt", std::string(64 * 1024, 'x'));
  tervald::Toolset tools({.root = t.Root(), .shell = false, .fetch = false});
  tervald::Tool read = *tools.Find("read_file");
  const nlohmann::json args = {{"path", "f.txt"}};
  std::vector<double> us;
  Timed(state, us, [&] { benchmark::DoNotOptimize(read.Run(rt::Background(), args)); });
  Percentiles(state, us);
}

}  // namespace

BENCHMARK(BM_SpawnFloor)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunCommandTrue)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TimeoutKill)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFile64KiB)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
