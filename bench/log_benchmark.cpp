// Lines per second through the process logger: formatting alone, and whole
// records written by the real writer to /dev/null from one or many threads.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "observability/log.h"
#include "rt/error.h"

namespace obs = bellwick::observability;

namespace {

// Made once before the benchmarks run, so the loops time logging an error and not creating one.
const bellwick::rt::Error kErr = bellwick::rt::NewError("connection reset by peer");

void BM_FormatLine(benchmark::State& state) {
  auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    std::string line = obs::FormatLine(now, obs::Level::kInfo, "agent dropped",
                                       {{"agent_id", "agent-7f3a"},
                                        {"session_id", "s 42"},
                                        {"wait", std::chrono::milliseconds(1500)},
                                        {"err", kErr}});
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatLine);

void BM_LogToDevNull(benchmark::State& state) {
  // Shared by a run's threads, but only thread 0 touches it, before and after the loop, where the
  // library holds the threads at a barrier.
  static int fd = -1;
  if (state.thread_index() == 0) {
    fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    obs::SetupLogging();
    obs::SetOutputFdForTest(fd);
  }
  for (auto _ : state) {
    obs::Info("agent dropped", {{"agent_id", "agent-7f3a"},
                                {"session_id", "s 42"},
                                {"wait", std::chrono::milliseconds(1500)},
                                {"err", kErr}});
  }
  // Counts add up over threads: 4 threads with 1000 iterations each report 4000 lines.
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Comes before the close, so the logger does not keep a descriptor number the system may
    // reuse.
    obs::SetOutputFdForTest(-1);
    ::close(fd);
  }
}
// Wall time includes waits between threads, which CPU time would miss.
BENCHMARK(BM_LogToDevNull)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_DebugDropped(benchmark::State& state) {
  // The field list is built before the call, so its cost counts even when nothing is written.
  for (auto _ : state) obs::Debug("hidden", {{"k", 1}});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DebugDropped);

}  // namespace

BENCHMARK_MAIN();
