// Test fixtures holding a gateway: one started by each test, or one shared
// by the whole suite.
//
//   class MyTest : public e2e::WithGateway<> {};                 // or
//   WithGateway<::testing::TestWithParam<P>> TEST_F(MyTest, X) {
//   Start({"-max-browser-connections=1"}); auto b = TestBrowser::SignIn(port()); ... }
//
//   class Shared : public e2e::WithSuiteGateway<Shared> {
//    public:
//     static GatewayOptions Options() { return {.args = {"-request-timeout=3s"}}; }   // optional
//   };
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/gateway_process.h"

namespace bellwick::e2e {

template <class Base = ::testing::Test>
class WithGateway : public Base {
 protected:
  // Starts the gateway with these further arguments; a failure fails the test.
  void Start(std::vector<std::string> args = {}) {
    auto g = GatewayProcess::Start({.args = std::move(args)});
    ASSERT_TRUE(g.ok()) << g.error().Message();
    gw_ = std::move(*g);
  }
  uint16_t port() const { return gw_->port(); }

  std::unique_ptr<GatewayProcess> gw_;
};

// One gateway for the suite, started with `Suite::Options()` (defaults when
// the suite has none). Each test fails at once without it, and the suite
// fails when the gateway ended before the suite did.
template <class Suite>
class WithSuiteGateway : public ::testing::Test {
 public:
  static GatewayOptions Options() { return {}; }

 protected:
  static void SetUpTestSuite() {
    auto g = GatewayProcess::Start(Suite::Options());
    ASSERT_TRUE(g.ok()) << g.error().Message();
    gateway_ = std::move(*g);
  }
  static void TearDownTestSuite() {
    if (gateway_ && gateway_->process().Exited())
      ADD_FAILURE() << "the gateway ended:\n" << gateway_->process().Stderr();
    gateway_.reset();
  }
  void SetUp() override { ASSERT_NE(gateway_, nullptr); }
  static uint16_t port() { return gateway_->port(); }

  static inline std::unique_ptr<GatewayProcess> gateway_;
};

}  // namespace bellwick::e2e
