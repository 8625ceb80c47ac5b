#include "rt/heap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "rt/context.h"
#include "rt/internal/test_util.h"
#include "rt/runtime.h"

namespace bellwick::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::RunOn;

// The trimmer asks how much lies free each period and trims only after an
// answer above the threshold; it ends with its context.
TEST(HeapTest, TrimsOnlyWhenMoreThanTheThresholdLiesFree) {
  IoPool pool(2);
  const std::vector<size_t> answers = {10, 100, 50, 51, 0, 1 << 30};
  std::mutex mu;
  size_t asked = 0;
  std::vector<size_t> trimmedAfter;  // the answers that a trim followed
  ContextPtr ctx = Context::WithCancel(nullptr);
  HeapTrimmer ops;
  ops.heldFree = [&] {
    std::lock_guard lock(mu);
    const size_t a = asked < answers.size() ? answers[asked] : 0;
    ++asked;
    if (asked == answers.size()) ctx->Cancel();
    return a;
  };
  ops.trim = [&] {
    std::lock_guard lock(mu);
    trimmedAfter.push_back(answers[asked - 1]);
  };
  const bool ok = RunOn(pool, [](ContextPtr c, HeapTrimmer o) -> awaitable<void> {
    co_await TrimHeapEvery(c, 1ms, 50, std::move(o));
  }(ctx, ops));
  EXPECT_TRUE(ok);
  std::lock_guard lock(mu);
  EXPECT_EQ(asked, answers.size()) << "it went on after its context ended";
  EXPECT_EQ(trimmedAfter, (std::vector<size_t>{100, 51, size_t{1} << 30}));
}

}  // namespace
}  // namespace bellwick::rt
