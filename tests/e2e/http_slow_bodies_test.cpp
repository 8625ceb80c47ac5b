// The gateway's route table behind its HTTP server, in this process, with a
// short header time set through the server's options: clients that send a
// request header and then trickle (or stop sending) the body, without a
// token, are cut within the header time, and meanwhile an agent signs in.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "auth/agenttoken/store.h"
#include "config/config.h"
#include "db/db.h"
#include "net/server.h"
#include "rt/loop_pool.h"
#include "rt/runtime.h"
#include "server/http_server.h"
#include "session/manager.h"
#include "support/http_client.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;

// The gateway's objects as start-up builds them, with the HTTP server's
// header time given here.
class InProcessGateway {
 public:
  explicit InProcessGateway(std::chrono::nanoseconds header_time) {
    config::LoadOptions lo;
    lo.getenv = [](const std::string&) { return std::string(); };
    config::LoadResult loaded = config::Load(
        {"gateway", "-token", kTestGatewayToken, "-agent-db", dir_.Join("gateway.db")}, lo);
    if (!loaded.config) throw std::runtime_error("settings did not load");
    cfg_ = *loaded.config;
    auto opened = db::Open(cfg_.AgentDB);
    if (!opened) throw std::runtime_error(opened.error().Message());
    db_ = *opened;
    auto store = agenttoken::NewStore(db_);
    if (!store) throw std::runtime_error(store.error().Message());
    store_ = *store;
    sessions_ = session::NewManager(pool_.Executor());
    auto routes = server::NewHTTPServerWithMesh(cfg_, sessions_, store_, server::MeshRoutes{});
    if (!routes) throw std::runtime_error(routes.error().Message());

    net::ServerOptions opt;
    opt.addr = "127.0.0.1:0";
    opt.handler = *routes;
    opt.read_header_timeout = header_time;
    opt.idle_timeout = 120s;
    opt.max_connections = static_cast<size_t>(cfg_.MaxHTTPConnections);
    opt.loops = &loops_;
    http_ = std::make_shared<net::Server>(pool_.Executor(), std::move(opt));
    if (rt::Error err = http_->Listen()) throw std::runtime_error(err.Message());
    serving_ = boost::asio::co_spawn(
        pool_.Executor(),
        [](std::shared_ptr<net::Server> s) -> boost::asio::awaitable<void> {
          co_await s->Serve();
        }(http_),
        boost::asio::use_future);
  }
  ~InProcessGateway() {
    http_->Close();
    serving_.wait_for(10s);
    pool_.Stop();
    pool_.Join();
    db_->Close();
  }

  uint16_t port() const { return http_->Port(); }

 private:
  TempDir dir_;
  rt::IoPool pool_{2};
  rt::LoopPool loops_{2};
  config::Config cfg_;
  std::shared_ptr<db::DB> db_;
  std::shared_ptr<agenttoken::Store> store_;
  session::ManagerPtr sessions_;
  std::shared_ptr<net::Server> http_;
  std::future<void> serving_;
};

TEST(HttpSlowBodies, AreCutWithinTheHeaderTimeWhileAnAgentSignsIn) {
  constexpr auto kHeaderTime = 1s;
  InProcessGateway gw(kHeaderTime);
  constexpr int kSlow = 200;
  // A header that promises 100000 bytes of body, then 10 of them. "/healthz"
  // takes only GET, so the web client answers it and leaves the body unread;
  // "/api/status" is refused by the bearer check, which reads nothing either.
  std::vector<std::unique_ptr<HttpConnection>> slow;
  for (int i = 0; i < kSlow; ++i) {
    auto c = HttpConnection::Dial(gw.port());
    ASSERT_TRUE(c.ok()) << i << ": " << c.error().Message();
    std::string target = i % 2 ? "/healthz" : "/api/status";
    ASSERT_FALSE(
        (*c)->Write("POST " + target +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n0123456789"));
    slow.push_back(std::move(*c));
  }
  const auto sent = std::chrono::steady_clock::now();

  auto agent = TestAgent::SignIn(gw.port(), {.id = "agent-beside-slow-bodies"});
  ASSERT_NE(agent, nullptr);

  // Every slow connection ends within the header time (and a margin for a
  // loaded machine), long before 100000 bytes could have come at this pace.
  const auto deadline = sent + kHeaderTime + 15s;
  int closed = 0;
  for (auto& c : slow) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (c->WaitClosed(std::max(left, 1ms))) ++closed;
  }
  EXPECT_EQ(closed, kSlow);

  // The gateway serves as before.
  rt::Result<HttpResponse> health = Fetch(gw.port(), {.target = "/healthz"});
  ASSERT_TRUE(health.ok()) << health.error().Message();
  EXPECT_EQ(health->status, 200);
}

}  // namespace
}  // namespace bellwick::e2e
