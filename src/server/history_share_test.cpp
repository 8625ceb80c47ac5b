#include "server/history_share.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "rt/context.h"

namespace bellwick::server {
namespace {

using namespace std::chrono_literals;

double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// The request's time is divided among the agents still to be asked: with
// 120 s and three agents the first gets 40 s; when it answers at once, the
// second gets about 60 s of what is left, the last all of it.
TEST(PerAgentShareTimeout, DividesTheTimeLeftAmongTheAgentsStillToAsk) {
  struct Case {
    std::string name;
    std::chrono::seconds budget;  // 0: no deadline
    int remaining;
    double want_seconds;
  } cases[] = {
      {"first of three", 120s, 3, 40}, {"second of three", 120s, 2, 60},
      {"last", 120s, 1, 120},          {"at least a second each", 2s, 3, 1},
      {"no deadline", 0s, 3, 5},       {"nobody left", 120s, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::ContextPtr ctx = c.budget > 0s ? rt::WithTimeout(rt::Background(), c.budget)
                                       : rt::WithCancel(rt::Background());
    // The share is computed from the time left when asked: allow for the
    // moments between making the context and asking.
    EXPECT_NEAR(Seconds(perAgentShareTimeout(ctx, c.remaining)), c.want_seconds, 0.5);
    ctx->Cancel();
  }

  // The split as the resolver makes it: 40 s for the first agent, and once
  // that agent has used 30 s of it, 45 s each for the two still to ask.
  rt::ContextPtr ctx = rt::WithDeadline(rt::Background(), rt::Clock::now() + 120s);
  EXPECT_NEAR(Seconds(perAgentShareTimeout(ctx, 3)), 40, 0.5);
  rt::ContextPtr later = rt::WithDeadline(rt::Background(), *ctx->Deadline() - 30s);
  EXPECT_NEAR(Seconds(perAgentShareTimeout(later, 2)), 45, 0.5);
  // A deadline already passed still leaves each agent its second.
  rt::ContextPtr spent = rt::WithDeadline(rt::Background(), rt::Clock::now() - 1s);
  EXPECT_EQ(perAgentShareTimeout(spent, 2), std::chrono::nanoseconds(1s));
  EXPECT_EQ(perAgentShareTimeout(nullptr, 2), std::chrono::nanoseconds(5s));
}

}  // namespace
}  // namespace bellwick::server
