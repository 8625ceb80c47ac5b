// What a browser connection pushes about agents: the conversions of the
// session manager's records into browser payloads, and the encoded frames of
// pushed events shared by every browser connection.
//
//   gw::StatusEvent ev = pbws::statusEvent(manager->Status("agent-1"));
//   wscore::Bytes b = pbws::sharedStatusFrame(tagged.AgentID, tagged.Event);
//   // b is the same object for every connection that pushes this status
//
// A status broadcast hands each browser's forwarder its own copy of the same
// record; the first forwarder to see it encodes the frame and the others find
// the bytes in a small striped cache (one slot per stripe, keyed by agent and
// record), so N browsers cost one encoding.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "proto/v2/gateway_ws.pb.h"
#include "session/conv_store.h"
#include "session/status.h"
#include "transport/wscore/frame.h"

namespace bellwick::pbws {

namespace gw = ::bellwick::gateway::v2;

// The status conversion: every field one to one; `name` stays empty.
gw::StatusEvent statusEvent(const session::Status& st);

// The encoded pushed `status` frame: no request id, `agent_id` = `agentTag`
// as given, `status` = statusEvent(st). Null only when encoding fails.
wscore::Bytes sharedStatusFrame(const std::string& agentTag, const session::Status& st);

// The list item of the chat activities answer: the run's fields together
// with its conversation id, working directory and agent id.
gw::ChatRunActivity chatRunActivityListItem(const session::RunActivity& a);

// Most bytes the items of one chat activities answer take: a fraction of the
// browser's data lane, so that the answer always fits it beside other frames.
inline constexpr size_t kChatActivitiesAnswerBytes = 4 << 20;

// The chat activities answer: the list items in the given order while their
// encoded size stays within `maxBytes`; `truncated` set when some were left out.
gw::ChatActivitiesResult chatActivitiesResult(const std::vector<session::RunActivity>& activities,
                                              size_t maxBytes = kChatActivitiesAnswerBytes);

}  // namespace bellwick::pbws
