// The provider client alone: how many streamed pieces per second it reads,
// decodes and hands to its delta callback, against the fake chat-completions
// server on 127.0.0.1.
//
// Each iteration is one complete() call whose reply is a stream of
// 1-character content events written as fast as the server can (batches of
// about 64 KiB). The callback only counts. Reported: `pieces/s` and
// `MB/s` of stream bytes. This is the ceiling the runtime's token path is
// measured against (the runtime adds coalescing and the gateway link on
// top).
#include <benchmark/benchmark.h>

#include "tervald/provider.h"
#include "tervald/testing.h"

namespace tervald = bellwick::tervald;
namespace rt = bellwick::rt;
using namespace std::chrono_literals;

namespace {

void BM_StreamedPieces(benchmark::State& state) {
  const size_t pieces = static_cast<size_t>(state.range(0));
  tervald::testing::FakeProvider fake;
  fake.SetFallback(tervald::testing::Reply::Stream().Repeat("x", pieces).Finish().Done());
  auto provider = tervald::NewProvider(fake.BaseURL(), "k", "m", 4096, 2min);
  const std::vector<tervald::Message> messages = {{"user", "go"}};
  size_t seen = 0;
  tervald::DeltaFunc count = [&seen](std::string_view) { ++seen; };
  for (auto _ : state) {
    rt::Result<tervald::Completion> got = provider->complete(rt::Background(), messages, {}, count);
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(got->Text.data());
  }
  if (seen != pieces * state.iterations()) state.SkipWithError("pieces were lost");
  // One event: data: {"choices":[{"index":0,"delta":{"content":"x"}}]}\n\n
  const double eventBytes = 58;
  state.counters["pieces/s"] =
      benchmark::Counter(static_cast<double>(seen), benchmark::Counter::kIsRate);
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(seen) * eventBytes / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamedPieces)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
