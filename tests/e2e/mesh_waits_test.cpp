// Mesh calls that wait long for a silent peer (a subscriber on its inbox on
// a real nats-server that never answers) do not hold up agent sign-in, which
// needs the shared blocking pool; past their own bound they are refused at
// once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "handler/mesh_api.h"
#include "mesh/internal/test_natsd.h"
#include "mesh/nats.h"
#include "support/mesh_peers.h"
#include "support/peers.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace natsx = mesh::natsx;

// Counts the requests that reach a subscriber that never answers.
struct SilentPeer {
  std::mutex mu;
  std::condition_variable cv;
  int requests = 0;
  bool WaitRequests(int n, Millis limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return requests >= n; });
  }
};

TEST(MeshWaits, SignInStaysQuickWhileDispatchesWaitForASilentPeer) {
  mesh::internal::TestNatsServer nats;
  ASSERT_TRUE(nats.ok()) << nats.failure();
  auto g = StartMeshGateway({.url = nats.url(), .id = "a"});
  ASSERT_TRUE(g.ok()) << g.error().Message();
  GatewayProcess& gw = **g;
  ASSERT_TRUE(Eventually(
      [&] { return MeshCall(gw, "GET", "/api/mesh/status").body.value("connected", false); },
      Millis(30000)));

  rt::Result<natsx::ConnPtr> raw = natsx::Connect(nats.url(), {});
  ASSERT_TRUE(raw.ok()) << raw.error().Message();
  SilentPeer silent;
  auto sub = (*raw)->Subscribe("mesh.agent.silent.inbox", [&](natsx::Msg) {
    std::lock_guard lock(silent.mu);
    ++silent.requests;
    silent.cv.notify_all();
  });
  ASSERT_TRUE(sub.ok()) << sub.error().Message();
  ASSERT_FALSE((*raw)->Flush(natsx::Millis(5000)));

  constexpr int kWaiting = 20;  // more than the shared blocking pool's 16 threads
  const std::string body =
      json{{"target", "silent"}, {"skill", "ping"}, {"timeoutMs", 15000}}.dump();
  std::atomic<int> answered{0};
  std::vector<int> statuses(handler::kMaxMeshWaits, 0);
  std::vector<std::thread> calls;
  calls.reserve(handler::kMaxMeshWaits);
  auto dispatch = [&](size_t i) {
    calls.emplace_back([&, i] {
      statuses[i] = MeshCall(gw, "POST", "/api/mesh/dispatch", body).status;
      answered.fetch_add(1);
    });
  };
  for (size_t i = 0; i < kWaiting; ++i) dispatch(i);
  ASSERT_TRUE(silent.WaitRequests(kWaiting, 30s)) << silent.requests;

  const auto start = std::chrono::steady_clock::now();
  auto agent = TestAgent::SignIn(gw.port(), {.id = "agent-quick"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(agent);
  EXPECT_EQ(answered.load(), 0) << "the sign-in came after the waits ended";
  EXPECT_LT(took, 1s);

  // Up to the bound every call waits; one more is refused at once.
  for (size_t i = kWaiting; i < handler::kMaxMeshWaits; ++i) dispatch(i);
  ASSERT_TRUE(silent.WaitRequests(static_cast<int>(handler::kMaxMeshWaits), 30s))
      << silent.requests;
  ApiAnswer over = MeshCall(gw, "POST", "/api/mesh/dispatch", body);
  EXPECT_EQ(over.status, 503);
  EXPECT_EQ(over.body.value("error", ""), handler::kMeshWaitsFullText);
  EXPECT_EQ(answered.load(), 0);

  for (auto& t : calls) t.join();
  for (size_t i = 0; i < statuses.size(); ++i)
    EXPECT_EQ(statuses[i], 502) << i;  // the peer never answered
}

}  // namespace
}  // namespace bellwick::e2e
