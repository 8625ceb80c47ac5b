/*
 * Checks the counters' names, order and arithmetic. The first test reads the process-wide record
 * and expects zeros, so it relies on nothing in the process having counted before it. The other
 * tests count on a local ProtoUsage, which keeps their changes out of that shared record.
 */
#include "observability/proto_usage.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace bellwick::observability {
namespace {

// Written out by hand rather than expanded from the macro list, so a renamed, dropped or moved
// counter fails the test. The order is the report order.
const std::vector<std::string> kWantKeys = {
    "v2_browser_connections_total",
    "v2_browser_connections_active",
    "v2_browser_requests_total",
    "v2_agent_connects_total",
    "v2_agent_active",
    "v2_agent_inbound_overflows_total",
    "v2_terminal_connects_total",
    "chat_ingress_gaps_total",
    "chat_ingress_checkpoint_requests_total",
    "chat_ingress_checkpoints_committed_total",
    "chat_ingress_replay_requests_total",
    "chat_ingress_terminals_committed_total",
    "chat_ingress_fragment_rejects_total",
    "websocket_writer_closes_total",
    "websocket_queue_byte_overflows_total",
    "mesh_inbound_total",
    "mesh_outbound_total",
    "mesh_verify_failed_total",
    "mesh_replay_rejected_total",
    "mesh_rate_limited_total",
    "mesh_trust_mismatch_total",
    "mesh_oversized_total",
    "mesh_dispatch_total",
    "mesh_dispatch_failed_total",
    "mesh_governance_denied_total",
    "mesh_invoke_total",
    "mesh_invoke_denied_total",
    "mesh_invoke_failed_total",
    "mesh_task_created_total",
    "mesh_task_completed_total",
    "mesh_task_failed_total",
    "mesh_task_canceled_total",
    "mesh_task_input_required_total",
    "mesh_task_webhook_total",
    "mesh_task_webhook_failed_total",
};

TEST(ProtoUsage, FreshProcessReportsEveryKeyAtZero) {
  std::map<std::string, int64_t> snap = Usage().Snapshot();
  ASSERT_EQ(snap.size(), kWantKeys.size());
  for (const std::string& k : kWantKeys) {
    auto it = snap.find(k);
    ASSERT_NE(it, snap.end()) << k;
    EXPECT_EQ(it->second, 0) << k;
  }
  // The map is sorted by key, so only Ordered can show the report order.
  std::vector<std::string> ordered;
  for (auto& [k, v] : Usage().Ordered()) ordered.push_back(k);
  EXPECT_EQ(ordered, kWantKeys);

  int mesh = 0;
  // rfind with position 0 matches only at the start of the key, so this counts keys by prefix.
  for (auto& [k, v] : snap) mesh += k.rfind("mesh_", 0) == 0 ? 1 : 0;
  EXPECT_EQ(mesh, 20);
}

TEST(ProtoUsage, FieldsMapToTheirKeys) {
  ProtoUsage u;
  u.v2_agent_connects_total.fetch_add(1);
  u.v2_agent_active.fetch_add(1);
  u.v2_agent_active.fetch_sub(1);
  u.mesh_task_webhook_failed_total.fetch_add(3);
  u.v2_browser_connections_total.fetch_add(2);
  std::map<std::string, int64_t> snap = u.Snapshot();
  EXPECT_EQ(snap["v2_agent_connects_total"], 1);
  EXPECT_EQ(snap["v2_agent_active"], 0);
  EXPECT_EQ(snap["mesh_task_webhook_failed_total"], 3);
  EXPECT_EQ(snap["v2_browser_connections_total"], 2);
  int64_t sum = 0;
  for (auto& [k, v] : snap) sum += v;
  // 1 + 0 + 3 + 2 = 6, so an add that landed in some other counter would change the sum.
  EXPECT_EQ(sum, 6);  // nothing else moved
}

TEST(ProtoUsage, ConcurrentChangesAddUp) {
  ProtoUsage u;
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&u] {
      for (int i = 0; i < kEach; ++i) {
        u.v2_browser_requests_total.fetch_add(1);
        u.v2_browser_connections_active.fetch_add(1);
        u.v2_browser_connections_active.fetch_sub(1);
        // Reads while other threads write; the values are in flux and are dropped. The exact
        // checks wait until every thread has joined.
        if (i % 100 == 0) (void)u.Snapshot();
      }
    });
  }
  for (auto& th : threads) th.join();
  std::map<std::string, int64_t> snap = u.Snapshot();
  // 8 * 20000 = 160000; a lost update would leave it lower.
  EXPECT_EQ(snap["v2_browser_requests_total"], int64_t{kThreads} * kEach);
  EXPECT_EQ(snap["v2_browser_connections_active"], 0);
}

}  // namespace
}  // namespace bellwick::observability
