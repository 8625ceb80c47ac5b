// A browser on "/ws/v2" of the in-process test gateway, driven from the
// test's own thread.
//
//   pbws::testing::TestGateway g;
//   pbws::testing::Browser b(g);
//   ASSERT_TRUE(b.SignIn());
//   ASSERT_TRUE(b.Send(frame));
//   std::optional<gw::WebServerFrame> answer = b.Answer("r1");   // pushed frames passed over
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "protocol/pbws/internal/test_agent.h"
#include "protocol/pbws/internal/test_gateway.h"
#include "protocol/shared/wire.h"

namespace bellwick::pbws::testing {

class Browser {
 public:
  explicit Browser(TestGateway& g) : g_(g) {
    auto a = TestAgent::Dial(g.pool(), {.port = g.port(), .path = "/ws/v2"});
    EXPECT_TRUE(a.ok()) << a.error().Message();
    if (a) conn_ = std::move(*a);
  }
  bool Send(const gw::WebClientFrame& f) { return conn_ && !conn_->SendBytes(shared::Encode(f)); }
  // The next frame that is not a heartbeat ping.
  std::optional<gw::WebServerFrame> Next(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    for (;;) {
      auto f = StartTask(g_.pool().Executor(), conn_->ws()->ReadMessage(timeout));
      rt::Result<net::Message> m = f.get();
      if (!m) return std::nullopt;
      auto frame = shared::Decode<gw::WebServerFrame>(m->data);
      if (!frame.ok()) return std::nullopt;
      if (!frame->has_ping()) return *frame;
    }
  }
  // The first frame answering `requestID` (pushed events are passed over).
  std::optional<gw::WebServerFrame> Answer(const std::string& requestID) {
    for (;;) {
      auto f = Next();
      if (!f || f->request_id() == requestID) return f;
    }
  }
  bool SignIn() {
    gw::WebClientFrame hello;
    hello.set_request_id("hello");
    hello.mutable_hello()->set_protocol_version(2);
    hello.mutable_hello()->set_role(gw::CLIENT_ROLE_BROWSER);
    hello.mutable_hello()->set_token(kGatewayToken);
    if (!Send(hello)) return false;
    auto answer = Next();
    return answer && answer->has_hello() && answer->hello().ok();
  }
  void Abort() { conn_->ws()->Abort(); }

 private:
  TestGateway& g_;
  std::unique_ptr<TestAgent> conn_;
};

}  // namespace bellwick::pbws::testing
