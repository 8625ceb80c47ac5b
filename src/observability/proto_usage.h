// The process-wide protocol usage counters: 35 named signed 64-bit counters,
// changed only by atomic adds and reported by the status route and the mesh.
//
//   observability::Usage().v2_agent_connects_total.fetch_add(1);
//   observability::Usage().v2_agent_active.fetch_add(1);
//   ...
//   observability::Usage().v2_agent_active.fetch_sub(1);
//
//   std::map<std::string, int64_t> m = observability::Usage().Snapshot();  // all 35 keys
//
// Snapshot reads the counters one after the other, so it is not one instant's
// picture of all of them. Counters start at zero with each process.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bellwick::observability {

// The counters in report order; each name is both the field and the key.
#define BELLWICK_PROTO_USAGE_COUNTERS(X)      \
  X(v2_browser_connections_total)             \
  X(v2_browser_connections_active)            \
  X(v2_browser_requests_total)                \
  X(v2_agent_connects_total)                  \
  X(v2_agent_active)                          \
  X(v2_agent_inbound_overflows_total)         \
  X(v2_terminal_connects_total)               \
  X(chat_ingress_gaps_total)                  \
  X(chat_ingress_checkpoint_requests_total)   \
  X(chat_ingress_checkpoints_committed_total) \
  X(chat_ingress_replay_requests_total)       \
  X(chat_ingress_terminals_committed_total)   \
  X(chat_ingress_fragment_rejects_total)      \
  X(websocket_writer_closes_total)            \
  X(websocket_queue_byte_overflows_total)     \
  X(mesh_inbound_total)                       \
  X(mesh_outbound_total)                      \
  X(mesh_verify_failed_total)                 \
  X(mesh_replay_rejected_total)               \
  X(mesh_rate_limited_total)                  \
  X(mesh_trust_mismatch_total)                \
  X(mesh_oversized_total)                     \
  X(mesh_dispatch_total)                      \
  X(mesh_dispatch_failed_total)               \
  X(mesh_governance_denied_total)             \
  X(mesh_invoke_total)                        \
  X(mesh_invoke_denied_total)                 \
  X(mesh_invoke_failed_total)                 \
  X(mesh_task_created_total)                  \
  X(mesh_task_completed_total)                \
  X(mesh_task_failed_total)                   \
  X(mesh_task_canceled_total)                 \
  X(mesh_task_input_required_total)           \
  X(mesh_task_webhook_total)                  \
  X(mesh_task_webhook_failed_total)

struct ProtoUsage {
#define BELLWICK_PROTO_USAGE_FIELD(name) std::atomic<int64_t> name{0};
  BELLWICK_PROTO_USAGE_COUNTERS(BELLWICK_PROTO_USAGE_FIELD)
#undef BELLWICK_PROTO_USAGE_FIELD

  static constexpr size_t kCount = 35;

  // The keys in report order.
  static const std::array<std::string_view, kCount>& Keys();

  // A fresh map holding every key with its current value.
  std::map<std::string, int64_t> Snapshot() const;
  // The same values in report order.
  std::vector<std::pair<std::string, int64_t>> Ordered() const;
};

// The one process-wide record.
ProtoUsage& Usage();

}  // namespace bellwick::observability
