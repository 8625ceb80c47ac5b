// A test fixture holding one gateway started by the test.
//
//   class MyTest : public e2e::WithGateway<> {};                 // or WithGateway<::testing::TestWithParam<P>>
//   TEST_F(MyTest, X) { Start({"-max-browser-connections=1"}); auto b = TestBrowser::SignIn(port()); ... }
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

}  // namespace bellwick::e2e
