/*
 * Tests the conversions and shared frames that browser connections push about agents. One fully
 * filled status record feeds both the field-by-field check and the frame cache check. The cache
 * behind sharedStatusFrame lives as long as the process, so frames stay in it from one call to the
 * next, and the checks compare pointers as well as bytes. The activity tests cover a single list
 * item and then an answer cut to a byte limit.
 */
#include "protocol/pbws/browser_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "protocol/shared/wire.h"

namespace bellwick::pbws {
namespace {

// Every field differs from its default and the three times differ from each other, so a dropped or
// swapped field shows up in the checks.
session::Status Full() {
  session::Status st;
  st.Online = true;
  st.AgentReady = true;
  st.ChatRuntimeReady = true;
  st.AgentID = "agent-1";
  st.AgentVersion = "2.0.1";
  st.SessionID = "0d8f1c7e-3a52-4b1e-9a43-5f1b7d2c9e10";
  st.ConnectedSince = 1700000001;
  st.LastHeartbeat = 1700000002;
  st.RuntimeState = "busy";
  st.RuntimeLastHeartbeat = 1700000003;
  st.RuntimeWorkerID = "w-7";
  st.RuntimeVisible = true;
  st.RuntimeActiveRunCount = 4;
  return st;
}

TEST(StatusEvent, EveryFieldOneToOneNameEmpty) {
  gw::StatusEvent ev = statusEvent(Full());
  EXPECT_TRUE(ev.online());
  EXPECT_TRUE(ev.agent_ready());
  EXPECT_TRUE(ev.chat_runtime_ready());
  EXPECT_EQ(ev.agent_id(), "agent-1");
  EXPECT_EQ(ev.agent_version(), "2.0.1");
  EXPECT_EQ(ev.session_id(), "0d8f1c7e-3a52-4b1e-9a43-5f1b7d2c9e10");
  EXPECT_EQ(ev.connected_since(), 1700000001);
  EXPECT_EQ(ev.last_heartbeat(), 1700000002);
  EXPECT_EQ(ev.runtime_state(), "busy");
  EXPECT_EQ(ev.runtime_last_heartbeat(), 1700000003);
  EXPECT_EQ(ev.runtime_worker_id(), "w-7");
  EXPECT_TRUE(ev.runtime_visible());
  EXPECT_EQ(ev.runtime_active_run_count(), 4u);
  // A status record carries no display name; mergeAgentList sets it afterwards from the registry.
  EXPECT_EQ(ev.name(), "");
}

TEST(SharedStatusFrame, OneEncodingSharedByEveryConnection) {
  const session::Status st = Full();
  wscore::Bytes first = sharedStatusFrame("agent-1", st);
  ASSERT_TRUE(first);
  rt::Result<gw::WebServerFrame> f = shared::Decode<gw::WebServerFrame>(*first);
  ASSERT_TRUE(f.ok());
  // An empty request id marks a pushed frame; answers to requests carry the id of their request.
  EXPECT_EQ(f->request_id(), "");
  EXPECT_EQ(f->agent_id(), "agent-1");
  ASSERT_TRUE(f->has_status());
  EXPECT_EQ(f->status().SerializeAsString(), statusEvent(st).SerializeAsString());

  // Many forwarders, each with its own copy of the broadcast record.
  std::vector<wscore::Bytes> got(8);
  std::vector<std::thread> ts;
  // Each thread writes only its own element and the vector is already at full size, so no lock is
  // needed; the joins come before the reads.
  for (size_t i = 0; i < got.size(); ++i)
    ts.emplace_back([&, i] { got[i] = sharedStatusFrame("agent-1", session::Status(st)); });
  for (auto& t : ts) t.join();
  // Same object, not just equal bytes. This holds because the call above filled the slot before
  // the threads started; threads that all missed at once could each return their own encoding.
  for (const auto& b : got) EXPECT_EQ(b.get(), first.get());

  // A changed record, or the same record under another tag, is encoded anew.
  session::Status changed = st;
  changed.RuntimeState = "ready";
  // The slot is picked by the tag alone, so this record replaces the earlier one there. The old
  // frame stays valid because the test still holds it.
  wscore::Bytes other = sharedStatusFrame("agent-1", changed);
  EXPECT_NE(other.get(), first.get());
  EXPECT_NE(*other, *first);
  wscore::Bytes tagged = sharedStatusFrame(" agent-1", st);
  rt::Result<gw::WebServerFrame> g = shared::Decode<gw::WebServerFrame>(*tagged);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->agent_id(), " agent-1");  // the tag as the broadcast gave it
}

TEST(ChatRunActivityListItem, CarriesConversationWorkdirAndAgent) {
  session::RunActivity a;
  a.ConversationID = "conv-1";
  a.AgentID = "agent-9";
  a.RunID = "chat-command-1";
  a.ClientRequestID = "cr-1";
  a.State = "running";
  a.ToolStatus = "compacting";
  a.ToolStatusIsCompaction = true;
  a.StartedSeq = 12;
  a.Workdir = "/home/u/p";
  // Milliseconds that are not a whole second, so rounding to seconds would be caught.
  a.UpdatedAt = session::WallTime(std::chrono::milliseconds(1700000000123));
  gw::ChatRunActivity item = chatRunActivityListItem(a);
  EXPECT_EQ(item.run_id(), "chat-command-1");
  EXPECT_EQ(item.state(), "running");
  EXPECT_EQ(item.started_seq(), 12);
  EXPECT_EQ(item.updated_at_ms(), 1700000000123);
  EXPECT_EQ(item.tool_status(), "compacting");
  EXPECT_TRUE(item.tool_status_is_compaction());
  EXPECT_EQ(item.client_request_id(), "cr-1");
  EXPECT_EQ(item.conversation_id(), "conv-1");
  EXPECT_EQ(item.workdir(), "/home/u/p");
  EXPECT_EQ(item.agent_id(), "agent-9");
}

// The answer never outgrows its byte bound: items that do not fit are left
// out and flagged, the encoded frame stays within the bound, and a list that
// fits is answered whole and unflagged.
TEST(ChatActivitiesResult, CutToTheBoundWithAFlag) {
  std::vector<session::RunActivity> list;
  for (int i = 0; i < 40; ++i) {
    session::RunActivity a;
    a.ConversationID = "conv-" + std::to_string(i);
    a.AgentID = "agent-1";
    a.RunID = "run-" + std::to_string(i);
    a.State = "running";
    a.Workdir = std::string(i == 3 ? 5000 : 100, 'w');  // one large item among small ones
    list.push_back(std::move(a));
  }
  // The default limit is 4 MiB, far above these 40 items.
  const gw::ChatActivitiesResult whole = chatActivitiesResult(list);
  EXPECT_FALSE(whole.truncated());
  EXPECT_EQ(whole.running_conversations_size(), 40);

  constexpr size_t kBound = 2000;
  const gw::ChatActivitiesResult cut = chatActivitiesResult(list, kBound);
  EXPECT_TRUE(cut.truncated());
  // Holds because the count starts at 2 bytes for the flag and adds 6 per item for tag and length,
  // which is never too little.
  EXPECT_LE(cut.ByteSizeLong(), kBound);
  // Stops the test here if there are too few items, since index 3 is read below.
  ASSERT_GT(cut.running_conversations_size(), 3);
  // Each item counts for at least 100 + 6 bytes, so at most 18 fit into 2000.
  EXPECT_LT(cut.running_conversations_size(), 40);
  // In order, the large item left out, the small ones after it kept.
  EXPECT_EQ(cut.running_conversations(2).conversation_id(), "conv-2");
  // The 5000-byte item exceeds the limit by itself and is skipped, so conv-4 moves up to index 3.
  EXPECT_EQ(cut.running_conversations(3).conversation_id(), "conv-4");

  EXPECT_EQ(chatActivitiesResult({}, kBound).running_conversations_size(), 0);
  EXPECT_FALSE(chatActivitiesResult({}, kBound).truncated());
}

}  // namespace
}  // namespace bellwick::pbws
