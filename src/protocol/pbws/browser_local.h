// The agent list that the browser's `agent_list` request is answered with.
//
//   gw::AgentListResult r = pbws::mergeAgentList(*registered, manager->AgentStatuses());
#pragma once

#include <vector>

#include "auth/agenttoken/store.h"
#include "proto/v2/gateway_ws.pb.h"
#include "session/status.h"

namespace bellwick::pbws {

namespace gw = ::bellwick::gateway::v2;

// One entry per status record with the registered name of its id (empty when
// not registered), then one entry with only `agent_id` and `name` per
// registered agent without a status record; sorted by agent id in byte order.
gw::AgentListResult mergeAgentList(const std::vector<agenttoken::DirectoryEntry>& registered,
                                   const std::vector<session::Status>& statuses);

}  // namespace bellwick::pbws
