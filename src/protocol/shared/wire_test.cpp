// Golden frames written byte by byte from the field tables (tag = number << 3
// | wire type; 0 varint, 2 length-delimited), decoded, checked field by field
// and encoded again to the same bytes.
#include "protocol/shared/wire.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "protocol/shared/internal/wire_fixtures.h"

// Fixtures are laid out one field per line with the bytes on the left; keep
// the formatter away from them.
// clang-format off
namespace bellwick::shared {
namespace {

using namespace std::string_literals;
using internal::kAgentHello;
using internal::kEnvelopeWithUnknowns;

// Renders bytes as lower-case pairs, so "\x0a\xff" becomes "0a ff" and a failed comparison prints
// readable text. The loop variable is unsigned because a negative char shifted right would index
// before the start of the digit table.
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Decodes `bytes` as M, requires success and that encoding gives `bytes` back.
template <class M>
M RoundTrip(const std::string& bytes) {
  // Works in both directions: the bytes are decoded, then the decoded message is encoded and
  // compared with the input. Callers check the fields of the returned message afterwards, since
  // equal bytes alone would also result if a field had merely been kept as unknown.
  rt::Result<M> decoded = Decode<M>(bytes);
  // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and this function
  // has to return an M.
  EXPECT_TRUE(decoded.ok()) << decoded.error().Message();
  // After a failed decode the caller gets an empty message, so its own checks fail in the normal
  // way instead of reading a result that holds an error.
  if (!decoded) return M();
  // Equality needs fixtures in the form the runtime writes: known fields in ascending number
  // order, varints in their shortest form and no zero values for fields without presence. A valid
  // frame laid out differently would decode but fail here.
  EXPECT_EQ(Hex(Encode(*decoded)), Hex(bytes));
  return *std::move(decoded);
}

// ---------------------------------------------------------------------------
// Hello pair
// ---------------------------------------------------------------------------

const std::string kRefusedServerHello =
    "\x0a\x2c"                         // AgentServerFrame.hello (1), 44 bytes; ok false: absent
    "\x12\x0c" "unauthorized"          //   message (2)
    "\x20\x80\xe2\xcf\xaa\x06"         //   server_time (4) = 1700000000
    "\x28\x0f"                         //   heartbeat_period_seconds (5) = 15
    "\x30\x80\x80\x80\x20"             //   max_message_bytes (6) = 67108864
    "\x3a\x0f" "CHAT_INGRESS_V1"s;     //   capabilities (7)

// Covers both directions of the handshake. The server half is a refusal, which shows how a message
// looks when its main flag is false and therefore missing from the bytes.
TEST(WireTest, HelloPair) {
  gw::AgentClientFrame client = RoundTrip<gw::AgentClientFrame>(kAgentHello);
  // Stops the test on a wrong member. Reading hello() while another member is set would return a
  // default instance, and the checks below would then fail one by one without showing the cause.
  ASSERT_EQ(client.payload_case(), gw::AgentClientFrame::kHello);
  const gw::ClientHello& hello = client.hello();
  EXPECT_EQ(hello.protocol_version(), 2u);
  EXPECT_EQ(hello.role(), gw::CLIENT_ROLE_AGENT);
  EXPECT_EQ(hello.token(), "gw-token");
  EXPECT_EQ(hello.agent_id(), "agent-1");
  EXPECT_EQ(hello.agent_version(), "0.3.0");
  EXPECT_EQ(hello.client_name(), "ostrivo-tervald");
  EXPECT_EQ(hello.client_version(), "0.3.0");
  // The size has to be asserted before indexing, because reading a repeated field past its end is
  // not allowed.
  ASSERT_EQ(hello.capabilities_size(), 3);
  EXPECT_EQ(hello.capabilities(0), "CHAT_INGRESS_V1");
  EXPECT_EQ(hello.capabilities(1), "task");
  EXPECT_EQ(hello.capabilities(2), "tervald");

  gw::AgentServerFrame server = RoundTrip<gw::AgentServerFrame>(kRefusedServerHello);
  ASSERT_EQ(server.payload_case(), gw::AgentServerFrame::kHello);
  const gw::ServerHello& answer = server.hello();
  // The fixture has no bytes for ok, so false comes from the proto3 default.
  EXPECT_FALSE(answer.ok());
  EXPECT_EQ(answer.message(), "unauthorized");
  // Also absent from the bytes. A plain string field does not tell "not sent" from "sent empty".
  EXPECT_EQ(answer.session_id(), "");
  // The varint 80 e2 cf aa 06 holds seven bits per byte, lowest group first: 98 * 2^7 + 79 * 2^14
  // + 42 * 2^21 + 6 * 2^28 = 1700000000.
  EXPECT_EQ(answer.server_time(), 1700000000);
  EXPECT_EQ(answer.heartbeat_period_seconds(), 15u);
  // Three bytes of 80 contribute zero bits and the last adds 0x20 * 2^21, which is 67108864, or 64
  // MiB.
  EXPECT_EQ(answer.max_message_bytes(), 67108864u);
  ASSERT_EQ(answer.capabilities_size(), 1);
  EXPECT_EQ(answer.capabilities(0), "CHAT_INGRESS_V1");

  // The same bytes built through the generated setters.
  gw::AgentServerFrame built;
  // Calling mutable_hello selects the oneof member, so no separate step sets the payload case.
  gw::ServerHello* h = built.mutable_hello();
  // Setting false adds no bytes, which is why the result can match a fixture without field 1.
  h->set_ok(false);
  h->set_message("unauthorized");
  h->set_server_time(1700000000);
  h->set_heartbeat_period_seconds(15);
  h->set_max_message_bytes(67108864);
  h->add_capabilities("CHAT_INGRESS_V1");
  // This message never came from a decode, so the match shows that the encoder produces the bytes
  // by itself and does not just repeat what was read.
  EXPECT_EQ(Hex(Encode(built)), Hex(kRefusedServerHello));
}

// ---------------------------------------------------------------------------
// Browser frames
// ---------------------------------------------------------------------------

TEST(WireTest, WebClientFrameAgentIdAmongMemberNumbers) {
  // The plain agent_id field sits between payload members in number, and its tag shows that: 13 <<
  // 3 | 2 is 6a, followed by 72 for member 14. Plain fields and payload members are written in one
  // common number order.
  const std::string bytes =
      "\x0a\x02" "r1"                  // request_id (1)
      "\x6a\x07" "agent-1"             // agent_id (13), a plain field
      "\x72\x00"s;                     // agent_list (14), empty AgentListRequest
  gw::WebClientFrame frame = RoundTrip<gw::WebClientFrame>(bytes);
  EXPECT_EQ(frame.request_id(), "r1");
  EXPECT_EQ(frame.agent_id(), "agent-1");
  // A member of length 0 still selects the payload. Only the tag has to be present, so an empty
  // request differs from no request.
  EXPECT_EQ(frame.payload_case(), gw::WebClientFrame::kAgentList);
}

// Field 16 is the first whose tag takes two bytes: 16 << 3 | 2 is 130, written as 82 01. The
// pushed-event cases start with this field because their member numbers, 20 and up, come after it
// in the encoding.
const std::string kAgentIdField = "\x82\x01\x07" "agent-1"s;  // WebServerFrame.agent_id (16)

// One golden frame for a server member, with the payload case it must select and a check of its
// fields. WebServerFrameMembers does the shared work, so a new entry supplies only what differs.
struct ServerFrameCase {
  const char* name;
  // A std::string rather than a character pointer, because frames may contain zero bytes. For the
  // same reason the literals end in the s suffix, which keeps the full length.
  std::string bytes;
  gw::WebServerFrame::PayloadCase member;
  // Runs as a function of its own, so an ASSERT inside it leaves only that check and the loop goes
  // on to the next case.
  std::function<void(const gw::WebServerFrame&)> check;
};

// When editing a literal, keep the breaks between escapes and text. A hex escape takes in every
// hex digit that follows, so "\x01" "b" is two bytes while "\x01b" would be a single escape. Each
// length byte must also be changed by hand: in agent_list the entry has 2 + 3 + 3 = 8 bytes, and
// the member around it has 2 + 8 = 10.
std::vector<ServerFrameCase> ServerFrameCases() {
  return {
      {"agent_list (17)",
       "\x0a\x02" "r1"                 // request_id (1)
       "\x8a\x01\x0a"                  // agent_list (17), 10 bytes
       "\x0a\x08"                      //   agents (1), StatusEvent, 8 bytes
       "\x08\x01"                      //     online (1) = true
       "\x22\x01" "b"                  //     agent_id (4)
       "\x72\x01" "B"s,                //     name (14)
       gw::WebServerFrame::kAgentList,
       [](const gw::WebServerFrame& f) {
         EXPECT_EQ(f.request_id(), "r1");
         // The frame's own agent_id stays empty, while the entry in the list has an agent_id of
         // its own, "b". The two are separate fields at different levels.
         EXPECT_EQ(f.agent_id(), "");
         ASSERT_EQ(f.agent_list().agents_size(), 1);
         EXPECT_TRUE(f.agent_list().agents(0).online());
         EXPECT_EQ(f.agent_list().agents(0).agent_id(), "b");
         EXPECT_EQ(f.agent_list().agents(0).name(), "B");
       }},
      {"history_event (20)",
       kAgentIdField +
           "\xa2\x01\x15"              // history_event (20), 21 bytes
           "\x0a\x06" "upsert"         //   kind (1)
           "\x12\x07"                  //   conversation (2), 7 bytes
           "\x0a\x02" "c1"             //     id (1)
           "\x12\x01" "T"              //     title (2)
           "\x1a\x02" "c1"s,           //   conversation_id (3)
       gw::WebServerFrame::kHistoryEvent,
       [](const gw::WebServerFrame& f) {
         EXPECT_EQ(f.history_event().kind(), "upsert");
         // The id inside the conversation and the conversation_id beside it both hold "c1" but are
         // encoded separately, as fields 1 and 3 of different messages, so both are checked.
         EXPECT_EQ(f.history_event().conversation().id(), "c1");
         EXPECT_EQ(f.history_event().conversation().title(), "T");
         EXPECT_EQ(f.history_event().conversation_id(), "c1");
       }},
      {"settings_event (21)",
       kAgentIdField +
           "\xaa\x01\x04"              // settings_event (21), 4 bytes
           "\x0a\x02" "{}"s,           //   settings_json (1)
       gw::WebServerFrame::kSettingsEvent,
       [](const gw::WebServerFrame& f) { EXPECT_EQ(f.settings_event().settings_json(), "{}"); }},
      {"terminal_event (22)",
       kAgentIdField +
           "\xb2\x01\x14"              // terminal_event (22), 20 bytes
           "\x0a\x06" "output"         //   kind (1)
           "\x12\x02" "s1"             //   session_id (2)
           "\x2a\x02\x00\xff"          //   data (5), raw bytes
           "\x30\x0a"                  //   output_start_offset (6) = 10
           "\x38\x0c"s,                //   output_end_offset (7) = 12
       gw::WebServerFrame::kTerminalEvent,
       [](const gw::WebServerFrame& f) {
         EXPECT_EQ(f.terminal_event().kind(), "output");
         EXPECT_EQ(f.terminal_event().session_id(), "s1");
         // The s suffix matters on the expected side too. As a plain literal this would end at its
         // zero byte and compare as an empty string.
         EXPECT_EQ(f.terminal_event().data(), "\x00\xff"s);
         // The offsets fit the payload of this fixture: 12 - 10 is 2, the number of data bytes.
         // The codec does not check that relation.
         EXPECT_EQ(f.terminal_event().output_start_offset(), 10u);
         EXPECT_EQ(f.terminal_event().output_end_offset(), 12u);
       }},
      {"sftp_event (23)",
       kAgentIdField +
           "\xba\x01\x16"              // sftp_event (23), 22 bytes
           "\x0a\x08" "progress"       //   kind (1)
           "\x12\x0a"                  //   transfer (2), 10 bytes
           "\x0a\x02" "t1"             //     id (1)
           "\x40\x05"                  //     bytes_done (8) = 5
           "\x48\x0a"                  //     bytes_total (9) = 10
           "\x50\x01"s,                //     files_done (10) = 1
       gw::WebServerFrame::kSftpEvent,
       [](const gw::WebServerFrame& f) {
         EXPECT_EQ(f.sftp_event().kind(), "progress");
         EXPECT_EQ(f.sftp_event().transfer().id(), "t1");
         // Numbers 8 to 10 still fit in one tag byte: 8 << 3 is 40 hex, 9 << 3 is 48 and 10 << 3
         // is 50. The transfer is 4 + 2 + 2 + 2 = 10 bytes long.
         EXPECT_EQ(f.sftp_event().transfer().bytes_done(), 5u);
         EXPECT_EQ(f.sftp_event().transfer().bytes_total(), 10u);
         EXPECT_EQ(f.sftp_event().transfer().files_done(), 1u);
       }},
      {"chat_queue_event (24)",
       kAgentIdField +
           "\xc2\x01\x0b"              // chat_queue_event (24), 11 bytes
           "\x0a\x02" "c1"             //   conversation_id (1)
           "\x12\x02" "[]"             //   snapshot_json (2)
           "\x18\xac\x02"s,            //   revision (3) = 300
       gw::WebServerFrame::kChatQueueEvent,
       [](const gw::WebServerFrame& f) {
         EXPECT_EQ(f.chat_queue_event().conversation_id(), "c1");
         EXPECT_EQ(f.chat_queue_event().snapshot_json(), "[]");
         // A value above 127 needs a second varint byte: ac 02 is 44 + 2 * 128 = 300. That makes
         // the member 4 + 4 + 3 = 11 bytes.
         EXPECT_EQ(f.chat_queue_event().revision(), 300u);
       }},
      {"tunnel_state (25)",
       kAgentIdField +
           "\xca\x01\x22"              // tunnel_state (25), 34 bytes
           "\x0a\x16"                  //   tunnels (1), TunnelStatus, 22 bytes
           "\x0a\x02" "t1"             //     id (1)
           "\x12\x01" "s"              //     slug (2)
           "\x2a\x05" "/t/s/"          //     public_path (5)
           "\x52\x06"                  //     local (10), 6 bytes
           "\x0a\x02" "ok"             //       status (1)
           "\x28\x07"                  //       rtt_ms (5) = 7
           "\x10\x02"                  //   revision (2) = 2
           "\x18\x01"                  //   agent_online (3) = true
           "\x22\x04"                  //   relay (4), 4 bytes
           "\x0a\x02" "ok"s,           //     status (1)
       gw::WebServerFrame::kTunnelState,
       [](const gw::WebServerFrame& f) {
         // The deepest of the server cases: the status and rtt_ms of local lie inside a tunnel,
         // which lies inside the snapshot. A change there shifts three lengths: 6 for local, 22
         // for the tunnel and 34 for the member.
         const gw::TunnelStateSnapshot& s = f.tunnel_state();
         ASSERT_EQ(s.tunnels_size(), 1);
         EXPECT_EQ(s.tunnels(0).id(), "t1");
         EXPECT_EQ(s.tunnels(0).slug(), "s");
         EXPECT_EQ(s.tunnels(0).public_path(), "/t/s/");
         EXPECT_EQ(s.tunnels(0).local().status(), "ok");
         EXPECT_EQ(s.tunnels(0).local().rtt_ms(), 7u);
         EXPECT_EQ(s.revision(), 2u);
         EXPECT_TRUE(s.agent_online());
         // Checked before the status, because relay() on a message without one returns a default
         // instance instead of failing.
         EXPECT_TRUE(s.has_relay());
         EXPECT_EQ(s.relay().status(), "ok");
       }},
      {"process_state (26)",
       kAgentIdField +
           "\xd2\x01\x0e"              // process_state (26), 14 bytes
           "\x0a\x0a"                  //   processes (1), 10 bytes
           "\x0a\x02" "p1"             //     id (1)
           "\x30\x2a"                  //     pid (6) = 42
           "\x48\x05"                  //     finished_at (9) = 5
           "\x50\x00"                  //     exit_code (10) = 0, present
           "\x10\x03"s,                //   revision (2) = 3
       gw::WebServerFrame::kProcessState,
       [](const gw::WebServerFrame& f) {
         const gw::ManagedProcessRecord& p = f.process_state().processes(0);
         EXPECT_EQ(p.id(), "p1");
         EXPECT_EQ(p.pid(), 42u);
         // These two fields track presence, so the has_ methods can tell a process without an end
         // time or exit code from one that recorded zero.
         EXPECT_TRUE(p.has_finished_at());
         EXPECT_EQ(p.finished_at(), 5);
         // The fixture spells out the zero as 50 00. Without presence tracking the encoder would
         // leave those two bytes out and the round trip would no longer match.
         EXPECT_TRUE(p.has_exit_code());
         EXPECT_EQ(p.exit_code(), 0);
         EXPECT_EQ(f.process_state().revision(), 3u);
       }},
      {"workspace_activity (27)",
       kAgentIdField +
           "\xda\x01\x0f"              // workspace_activity (27), 15 bytes
           "\x0a\x02" "/w"             //   workdir (1)
           "\x10\x09"                  //   revision (2) = 9
           "\x18\x01"                  //   fs (3) = true
           "\x2a\x05" "a.txt"s,        //   changed_paths (5)
       gw::WebServerFrame::kWorkspaceActivity,
       [](const gw::WebServerFrame& f) {
         EXPECT_EQ(f.workspace_activity().workdir(), "/w");
         EXPECT_EQ(f.workspace_activity().revision(), 9u);
         EXPECT_TRUE(f.workspace_activity().fs());
         // No bytes stand for git, so it reads as false. Beside fs, which is sent as true, this
         // shows that the two flags are not mixed up.
         EXPECT_FALSE(f.workspace_activity().git());
         ASSERT_EQ(f.workspace_activity().changed_paths_size(), 1);
         EXPECT_EQ(f.workspace_activity().changed_paths(0), "a.txt");
       }},
  };
}

TEST(WireTest, WebServerFrameMembers) {
  // The vector returned by the call lives until the loop ends, so the references to its elements
  // stay valid throughout.
  for (const ServerFrameCase& c : ServerFrameCases()) {
    // Adds the case name to failures reported in this pass, including those raised inside
    // RoundTrip and the check function.
    SCOPED_TRACE(c.name);
    gw::WebServerFrame frame = RoundTrip<gw::WebServerFrame>(c.bytes);
    // Ends the whole test on a wrong member, before the case's check could read defaults from a
    // payload that is not there.
    ASSERT_EQ(frame.payload_case(), c.member);
    // The agent_list case is the one answer in the table: it has a request id and no agent id, and
    // its check function tests both. The other entries begin with kAgentIdField.
    if (c.member != gw::WebServerFrame::kAgentList) {
      EXPECT_EQ(frame.request_id(), "");  // pushed events
      EXPECT_EQ(frame.agent_id(), "agent-1");
    }
    c.check(frame);
  }
}

// ---------------------------------------------------------------------------
// Agent envelopes
// ---------------------------------------------------------------------------

const std::string kEnvelopeHead =
    "\x0a\x02" "q1"                    // AgentEnvelope.request_id (1)
    "\x10\x05"s;                       // AgentEnvelope.timestamp (2) = 5

// The envelope counterpart of ServerFrameCase. Its bytes start with kEnvelopeHead, so the loop can
// test request_id and timestamp once for the whole table.
struct EnvelopeCase {
  const char* name;
  std::string bytes;
  gw::AgentEnvelope::PayloadCase member;
  std::function<void(const gw::AgentEnvelope&)> check;
};

TEST(WireTest, AgentEnvelopeMembers) {
  // Member numbers here run from 56 to 77, so their tags take two bytes. For 56, 56 << 3 | 2 is
  // 450, which is 66 + 3 * 128 and is written as c2 03. The head fields 1 and 2 come first because
  // the encoder writes in number order.
  const EnvelopeCase cases[] = {
      {"history_workdirs_resp (56)",
       kEnvelopeHead +
           "\xc2\x03\x0a"              // history_workdirs_resp (56), 10 bytes
           "\x0a\x08"                  //   workdirs (1), 8 bytes
           "\x0a\x02" "/w"             //     path (1)
           "\x10\x02"                  //     conversation_count (2) = 2
           "\x18\x07"s,                //     updated_at (3) = 7
       gw::AgentEnvelope::kHistoryWorkdirsResp,
       [](const gw::AgentEnvelope& e) {
         ASSERT_EQ(e.history_workdirs_resp().workdirs_size(), 1);
         EXPECT_EQ(e.history_workdirs_resp().workdirs(0).path(), "/w");
         // The entry is 4 + 2 + 2 = 8 bytes and its tag and length add two more, which gives the
         // 0a in front of the member.
         EXPECT_EQ(e.history_workdirs_resp().workdirs(0).conversation_count(), 2);
         EXPECT_EQ(e.history_workdirs_resp().workdirs(0).updated_at(), 7);
       }},
      {"chat_control (70)",
       kEnvelopeHead +
           "\xb2\x04\x18"              // chat_control (70), 24 bytes
           "\x0a\x05" "run-1"          //   request_id (1)
           "\x1a\x02" "c1"             //   conversation_id (3)
           "\x20\x02"                  //   run_epoch (4) = 2
           "\x2a\x07" "started"        //   type (5)
           "\x48\x04"s,                //   seq (9) = 4
       gw::AgentEnvelope::kChatControl,
       [](const gw::AgentEnvelope& e) {
         // This request_id belongs to the control message and holds "run-1". The envelope has its
         // own, "q1", which the loop checks, so a mix-up of the two levels would show.
         EXPECT_EQ(e.chat_control().request_id(), "run-1");
         EXPECT_EQ(e.chat_control().conversation_id(), "c1");
         // Field 2 is not in the bytes. The fixture goes from number 1 to 3, and the fields after
         // the gap must still land in the right place.
         EXPECT_EQ(e.chat_control().run_epoch(), 2);
         EXPECT_EQ(e.chat_control().type(), "started");
         EXPECT_EQ(e.chat_control().seq(), 4);
       }},
      {"runtime_status (71)",
       kEnvelopeHead +
           "\xba\x04\x28"              // runtime_status (71), 40 bytes
           "\x0a\x02" "w1"             //   worker_id (1)
           "\x12\x05" "ready"          //   state (2)
           "\x18\x01"                  //   visible (3) = true
           "\x20\x01"                  //   active_run_count (4) = 1
           "\x28\x05"                  //   timestamp (5) = 5
           "\x32\x04"                  //   active_runs (6), 4 bytes
           "\x0a\x02" "r1"             //     run_id (1)
           "\x3a\x0f"                  //   finished_runs (7), 15 bytes
           "\x0a\x02" "r0"             //     run_id (1)
           "\x1a\x09" "completed"s,    //     state (3)
       gw::AgentEnvelope::kRuntimeStatus,
       [](const gw::AgentEnvelope& e) {
         // Two repeated fields follow each other, active_runs as 6 and finished_runs as 7.
         // Different run ids, "r1" and "r0", make a swap visible. The sizes add up as 4 + 7 + 2 +
         // 2 + 2 + 6 + 17 = 40, written as 28 hex.
         const gw::RuntimeStatusEvent& s = e.runtime_status();
         EXPECT_EQ(s.worker_id(), "w1");
         EXPECT_EQ(s.state(), "ready");
         EXPECT_TRUE(s.visible());
         EXPECT_EQ(s.active_run_count(), 1u);
         EXPECT_EQ(s.timestamp(), 5);
         ASSERT_EQ(s.active_runs_size(), 1);
         EXPECT_EQ(s.active_runs(0).run_id(), "r1");
         ASSERT_EQ(s.finished_runs_size(), 1);
         EXPECT_EQ(s.finished_runs(0).run_id(), "r0");
         EXPECT_EQ(s.finished_runs(0).state(), "completed");
       }},
      {"settings_reset_ssh_known_host_resp (72)",
       kEnvelopeHead +
           "\xc2\x04\x02"              // settings_reset_ssh_known_host_resp (72), 2 bytes
           "\x08\x03"s,                //   deleted (1) = 3
       gw::AgentEnvelope::kSettingsResetSshKnownHostResp,
       [](const gw::AgentEnvelope& e) {
         // The tag c2 04 shares its first byte with c2 03 of member 56. Only the second byte tells
         // 72 from 56, so this entry also tests that the whole tag is read.
         EXPECT_EQ(e.settings_reset_ssh_known_host_resp().deleted(), 3u);
       }},
      {"sftp_response (73)",
       kEnvelopeHead +
           "\xca\x04\x21"              // sftp_response (73), 33 bytes
           "\x0a\x04" "list"           //   action (1)
           "\x12\x02" "/r"             //   path (2)
           "\x1a\x13"                  //   entries (3), 19 bytes
           "\x0a\x04" "/r/a"           //     path (1)
           "\x12\x01" "a"              //     name (2)
           "\x1a\x04" "file"           //     kind (3)
           "\x20\x01"                  //     size_bytes (4) = 1
           "\x28\x02"                  //     mtime (5) = 2
           "\x28\x01"s,                //   exists (5) = true
       gw::AgentEnvelope::kSftpResponse,
       [](const gw::AgentEnvelope& e) {
         // The byte 28 appears twice at the end of this fixture, first as mtime inside the entry
         // and then as exists in the response. Both are field 5 of their own message, and the
         // entry's length of 19 is what separates them.
         const gw::SftpResponse& r = e.sftp_response();
         EXPECT_EQ(r.action(), "list");
         EXPECT_EQ(r.path(), "/r");
         ASSERT_EQ(r.entries_size(), 1);
         EXPECT_EQ(r.entries(0).path(), "/r/a");
         EXPECT_EQ(r.entries(0).name(), "a");
         EXPECT_EQ(r.entries(0).kind(), "file");
         // size_bytes and mtime hold different values, 1 and 2, so that swapped fields would be
         // noticed.
         EXPECT_EQ(r.entries(0).size_bytes(), 1u);
         EXPECT_EQ(r.entries(0).mtime(), 2u);
         EXPECT_TRUE(r.exists());
       }},
      {"sftp_event (74)",
       kEnvelopeHead +
           "\xd2\x04\x17"              // sftp_event (74), 23 bytes
           "\x0a\x04" "done"           //   kind (1)
           "\x12\x0f"                  //   transfer (2), 15 bytes
           "\x0a\x02" "t1"             //     id (1)
           "\x22\x09" "completed"s,    //     status (4)
       gw::AgentEnvelope::kSftpEvent,
       [](const gw::AgentEnvelope& e) {
         // The inner transfer takes 4 + 11 = 15 bytes, and with its tag and length plus 6 bytes
         // for kind the event comes to 23, or 17 hex.
         EXPECT_EQ(e.sftp_event().kind(), "done");
         EXPECT_EQ(e.sftp_event().transfer().id(), "t1");
         EXPECT_EQ(e.sftp_event().transfer().status(), "completed");
       }},
      {"chat_queue_resp (75)",
       kEnvelopeHead +
           "\xda\x04\x08"              // chat_queue_resp (75), 8 bytes
           "\x08\x01"                  //   accepted (1) = true
           "\x12\x02" "ok"             //   message (2)
           "\x30\x04"s,                //   revision (6) = 4
       gw::AgentEnvelope::kChatQueueResp,
       [](const gw::AgentEnvelope& e) {
         // Small on purpose of layout: 2 + 4 + 2 = 8 bytes. The numbers jump from 2 to 6, and the
         // fields in between are simply not sent.
         EXPECT_TRUE(e.chat_queue_resp().accepted());
         EXPECT_EQ(e.chat_queue_resp().message(), "ok");
         EXPECT_EQ(e.chat_queue_resp().revision(), 4u);
       }},
      {"chat_queue_event (76)",
       kEnvelopeHead +
           "\xe2\x04\x06"              // chat_queue_event (76), 6 bytes
           "\x0a\x02" "c1"             //   conversation_id (1)
           "\x18\x01"s,                //   revision (3) = 1
       gw::AgentEnvelope::kChatQueueEvent,
       [](const gw::AgentEnvelope& e) {
         // Only the conversation id and the revision are sent, so the member is 4 + 2 = 6 bytes.
         EXPECT_EQ(e.chat_queue_event().conversation_id(), "c1");
         EXPECT_EQ(e.chat_queue_event().revision(), 1u);
       }},
      {"chat_runtime_snapshot (77)",
       kEnvelopeHead +
           "\xea\x04\x22"              // chat_runtime_snapshot (77), 34 bytes
           "\x0a\x02" "c1"             //   conversation_id (1)
           "\x12\x02" "r1"             //   run_id (2)
           "\x2a\x07" "running"        //   state (5)
           "\x40\x07"                  //   revision (8) = 7
           "\x4a\x02" "[]"             //   entries_json (9)
           "\x52\x07" "Reading"        //   tool_status (10)
           "\x58\x01"s,                //   tool_status_is_compaction (11) = true
       gw::AgentEnvelope::kChatRuntimeSnapshot,
       [](const gw::AgentEnvelope& e) {
         // The member adds up to 4 + 4 + 9 + 2 + 4 + 9 + 2 = 34 bytes. Its last field, number 11,
         // has the tag 58, since 11 << 3 is 88.
         const gw::ChatRuntimeSnapshot& s = e.chat_runtime_snapshot();
         EXPECT_EQ(s.conversation_id(), "c1");
         EXPECT_EQ(s.run_id(), "r1");
         EXPECT_EQ(s.state(), "running");
         EXPECT_EQ(s.revision(), 7);
         EXPECT_EQ(s.entries_json(), "[]");
         EXPECT_EQ(s.tool_status(), "Reading");
         EXPECT_TRUE(s.tool_status_is_compaction());
       }},
  };
  for (const EnvelopeCase& c : cases) {
    SCOPED_TRACE(c.name);
    gw::AgentEnvelope env = RoundTrip<gw::AgentEnvelope>(c.bytes);
    // The head is checked before the member, so a mistake in the shared prefix shows up in every
    // case as a request_id or timestamp failure.
    EXPECT_EQ(env.request_id(), "q1");
    EXPECT_EQ(env.timestamp(), 5);
    // Needed before c.check, whose accessors would return default instances for a member that is
    // not set.
    ASSERT_EQ(env.payload_case(), c.member);
    c.check(env);
  }
}

TEST(WireTest, ChatIngressBatchWithTerminalRecord) {
  // Three nested levels whose lengths depend on each other. The terminal's fields take 2 + 2 + 6 +
  // 2 + 4 + 2 + 8 + 12 + 6 = 44 bytes, and its tag and length make the record 46. Adding a byte to
  // any text means raising both lengths as well as the one directly before the text.
  const std::string bytes =
      "\x0a\x02" "r1"                  // run_id (1)
      "\x12\x02" "c1"                  // conversation_id (2)
      "\x18\x03"                       // first_seq (3) = 3
      "\x22\x2e"                       // records (4), 46 bytes
      "\x1a\x2c"                       //   terminal (3), 44 bytes
      "\x08\x02"                       //     covers_through_seq (1) = 2
      "\x10\x01"                       //     revision (2) = 1
      "\x1a\x04\x28\xb5\x2f\xfd"       //     compressed_projection (3)
      "\x20\x02"                       //     uncompressed_bytes (4) = 2
      "\x2a\x02" "ab"                  //     sha256 (5)
      "\x30\x01"                       //     content_complete (6) = true
      "\x42\x06" "failed"              //     state (8)
      "\x4a\x0a" "tool_error"          //     error_code (9)
      "\x52\x04" "boom"s;              //     error_message (10)
  gw::ChatIngressBatch batch = RoundTrip<gw::ChatIngressBatch>(bytes);
  EXPECT_EQ(batch.run_id(), "r1");
  EXPECT_EQ(batch.conversation_id(), "c1");
  EXPECT_EQ(batch.first_seq(), 3u);
  ASSERT_EQ(batch.records_size(), 1);
  // A record holds one of several payloads. The terminal is read only after its case is confirmed,
  // for the same reason as with the frames above.
  ASSERT_EQ(batch.records(0).payload_case(), gw::ChatIngressRecord::kTerminal);
  const gw::ChatIngressTerminal& t = batch.records(0).terminal();
  EXPECT_EQ(t.covers_through_seq(), 2u);
  EXPECT_EQ(t.revision(), 1u);
  // A plain literal is enough here because these four bytes contain no zero.
  EXPECT_EQ(t.compressed_projection(), "\x28\xb5\x2f\xfd");
  EXPECT_EQ(t.uncompressed_bytes(), 2u);
  // Two letters pass as a digest because decoding carries the field as it is. It neither hashes
  // the projection nor compares uncompressed_bytes with anything.
  EXPECT_EQ(t.sha256(), "ab");
  EXPECT_TRUE(t.content_complete());
  // Absent from the bytes and therefore false, unlike content_complete just above, which is sent
  // as true.
  EXPECT_FALSE(t.history_required());
  EXPECT_EQ(t.state(), "failed");
  EXPECT_EQ(t.error_code(), "tool_error");
  EXPECT_EQ(t.error_message(), "boom");
}

TEST(WireTest, ImportDirectoryDeprecatedFilesStillDecode) {
  const std::string bytes =
      "\x0a\x04" "proj"                // name (1)
      "\x1a\x0b"                       // files (3, deprecated), 11 bytes
      "\x0a\x05" "a.txt"               //   relative_path (1)
      "\x12\x02" "hi"                  //   content (2)
      "\x22\x02" "x1"                  // transfer_id (4)
      "\x28\x01"s;                     // operation (5) = START
  // The old files list and the newer transfer_id and operation appear in one message, which shows
  // that they can be read side by side. The file entry is 7 + 2 + 2 = 11 bytes.
  gw::ImportDirectoryRequest req = RoundTrip<gw::ImportDirectoryRequest>(bytes);
  EXPECT_EQ(req.name(), "proj");
#pragma GCC diagnostic push
// Reading the deprecated field is the point here.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  ASSERT_EQ(req.files_size(), 1);
  // The path and content come from one nested file entry, so the name outside it, "proj", is a
  // field of the request and not of the file.
  EXPECT_EQ(req.files(0).relative_path(), "a.txt");
  EXPECT_EQ(req.files(0).content(), "hi");
#pragma GCC diagnostic pop
  EXPECT_EQ(req.transfer_id(), "x1");
  EXPECT_EQ(req.operation(), gw::IMPORT_DIRECTORY_OPERATION_START);

  // An ABORT carries the transfer id and the operation only; an empty file's
  // WRITE_CHUNK has no chunk on the wire.
  gw::ImportDirectoryRequest abort;
  abort.set_transfer_id("x1");
  abort.set_operation(gw::IMPORT_DIRECTORY_OPERATION_ABORT);
  // The expected bytes are two fields only: transfer_id as 22 02 with its text, and operation as
  // 28 04. Fields that were not set add nothing, so there is no placeholder for name or path.
  EXPECT_EQ(Hex(Encode(abort)), Hex("\x22\x02" "x1" "\x28\x04"s));
  gw::ImportDirectoryRequest empty_file;
  empty_file.set_transfer_id("x1");
  empty_file.set_operation(gw::IMPORT_DIRECTORY_OPERATION_WRITE_CHUNK);
  empty_file.set_relative_path("e");
  // Setting empty bytes on a field without presence writes nothing. The call is here to show that
  // it makes no difference to the encoding.
  empty_file.set_chunk("");
  empty_file.set_file_complete(true);
  // After the transfer id and operation 2 come relative_path as 42 01 65 and file_complete as 58
  // 01, with nothing for the chunk between them. The "e" is kept in its own literal because it is
  // a hex digit and would otherwise join the escape before it.
  EXPECT_EQ(Hex(Encode(empty_file)), Hex("\x22\x02" "x1" "\x28\x02" "\x42\x01" "e" "\x58\x01"s));
}

// ---------------------------------------------------------------------------
// Unknown fields, presence, open enums
// ---------------------------------------------------------------------------

TEST(WireTest, UnknownFieldsSurviveDecodeAndEncode) {
  // The byte comparison in RoundTrip does the main work: if decoding dropped a field it does not
  // know, the encoding would come out shorter than the fixture.
  gw::AgentEnvelope env = RoundTrip<gw::AgentEnvelope>(kEnvelopeWithUnknowns);
  // The known member must still be recognised with unknown fields in the same message.
  EXPECT_EQ(env.payload_case(), gw::AgentEnvelope::kPong);
  EXPECT_EQ(env.pong().timestamp(), 5);

  // An envelope whose only payload-like field is a reserved number has no payload.
  gw::AgentEnvelope only_reserved =
      RoundTrip<gw::AgentEnvelope>("\x0a\x02" "q1" "\x9a\x04\x02" "zz"s);
  // The tag 9a 04 is 26 + 4 * 128 = 538, which is field 67 with wire type 2. That number is not in
  // the oneof, so its bytes are kept as unknown and the payload case stays unset.
  EXPECT_EQ(only_reserved.payload_case(), gw::AgentEnvelope::PAYLOAD_NOT_SET);
}

TEST(WireTest, UnknownFieldsSurviveRelayInsideAgentResponse) {
  // The length 11 hex is the size of kEnvelopeWithUnknowns, 17 bytes, written out by hand. If that
  // fixture changes size, this byte has to change too, or the agent_id behind it will be read as
  // part of the envelope.
  const std::string frame_bytes =
      "\x0a\x02" "r1"                  // request_id (1)
      "\x1a\x11" +                     // agent_response (3), 17 bytes
      kEnvelopeWithUnknowns +
      "\x82\x01\x07" "agent-1"s;       // agent_id (16)

  // Decoding the whole frame keeps the nested unknowns.
  gw::WebServerFrame decoded = RoundTrip<gw::WebServerFrame>(frame_bytes);
  ASSERT_EQ(decoded.payload_case(), gw::WebServerFrame::kAgentResponse);
  // Encodes the nested envelope alone, so the result must equal the fixture without the frame's
  // tag, length and ids.
  EXPECT_EQ(Hex(Encode(decoded.agent_response())), Hex(kEnvelopeWithUnknowns));

  // The relay path: the agent's envelope decoded on its own and moved into a
  // new browser frame answering the browser's request.
  rt::Result<gw::AgentEnvelope> from_agent = Decode<gw::AgentEnvelope>(kEnvelopeWithUnknowns);
  // The result is dereferenced below, so the test has to stop here when the decode failed.
  ASSERT_TRUE(from_agent.ok()) << from_agent.error().Message();
  gw::WebServerFrame relayed;
  // Swap exchanges the contents, unknown fields included, and leaves from_agent holding the empty
  // envelope. It also selects agent_response as the payload, which FillAnswerIds needs to find in
  // place.
  relayed.mutable_agent_response()->Swap(&*from_agent);
  // An agent_response answer carries both ids. If this came before the payload was set, both would
  // be cleared and the comparison would fail.
  FillAnswerIds(relayed, "r1", "agent-1");
  // Matching the hand-written frame shows that relaying gives the same bytes as if the frame had
  // been encoded in one piece.
  EXPECT_EQ(Hex(Encode(relayed)), Hex(frame_bytes));
}

TEST(WireTest, ExplicitPresence) {
  namespace util = google::protobuf::util;
  // TunnelMutation.ttl_seconds: absent and 0 differ on the wire and in JSON.
  const std::string no_ttl = "\x0a\x06" "update"s;
  // Differs from no_ttl by the two bytes 28 00, field 5 with the value 0. Both must survive the
  // round trip unchanged, so neither may turn into the other.
  const std::string ttl_zero = "\x0a\x06" "update" "\x28\x00"s;
  gw::TunnelMutation absent = RoundTrip<gw::TunnelMutation>(no_ttl);
  gw::TunnelMutation zero = RoundTrip<gw::TunnelMutation>(ttl_zero);
  EXPECT_FALSE(absent.has_ttl_seconds());
  EXPECT_TRUE(zero.has_ttl_seconds());
  // The value alone could not tell the two messages apart, since ttl_seconds() reads 0 for absent
  // as well. Only has_ttl_seconds does.
  EXPECT_EQ(zero.ttl_seconds(), 0u);
  std::string absent_json, zero_json;
  // The status is asserted first, because the text is of no use when the conversion failed.
  ASSERT_TRUE(util::MessageToJsonString(absent, &absent_json).ok());
  ASSERT_TRUE(util::MessageToJsonString(zero, &zero_json).ok());
  // The JSON printer leaves out an absent field under its default options.
  EXPECT_EQ(absent_json, R"({"action":"update"})");
  // A present zero is printed, and the name appears in lower camel case, ttlSeconds, instead of
  // the schema's ttl_seconds.
  EXPECT_EQ(zero_json, R"({"action":"update","ttlSeconds":0})");

  // ManagedProcessRecord: a running process has neither finished_at nor
  // exit_code; one that ended with code 0 has exit_code present.
  gw::ManagedProcessRecord running =
      RoundTrip<gw::ManagedProcessRecord>("\x0a\x02" "p1" "\x58\x01"s);
  // The bytes hold only the id and field 11, so neither of the two optional fields may report a
  // value.
  EXPECT_FALSE(running.has_finished_at());
  EXPECT_FALSE(running.has_exit_code());
  gw::ManagedProcessRecord ended = RoundTrip<gw::ManagedProcessRecord>("\x0a\x02" "p1" "\x50\x00"s);
  // The pair 50 00 is field 10 with the value 0. Presence is what marks the process as ended, so
  // code must ask has_exit_code and not test exit_code against zero.
  EXPECT_TRUE(ended.has_exit_code());
  EXPECT_EQ(ended.exit_code(), 0);
  std::string ended_json;
  ASSERT_TRUE(util::MessageToJsonString(ended, &ended_json).ok());
  EXPECT_EQ(ended_json, R"({"id":"p1","exitCode":0})");

  // ChatFileOpenRequest.line present and 0; end_line and column absent.
  gw::ChatFileOpenRequest open = RoundTrip<gw::ChatFileOpenRequest>("\x1a\x01" "a" "\x28\x00"s);
  EXPECT_TRUE(open.has_line());
  EXPECT_EQ(open.line(), 0u);
  EXPECT_FALSE(open.has_end_line());
  EXPECT_FALSE(open.has_column());

  // A proto3 field without `optional` is not written when zero.
  gw::ServerHello refused;
  refused.set_ok(false);
  // An empty string is the correct encoding of a message whose fields are all at their defaults.
  // Encode returns the same for a message past the size limit, so an empty result does not show by
  // itself which of the two happened.
  EXPECT_EQ(Encode(refused), "");
}

TEST(WireTest, UnknownEnumNumbersStayNumbers) {
  // AgentEnvelope.chat_event (10) holding ChatEvent.type (1) = 12.
  const std::string event_bytes = "\x52\x02" "\x08\x0c"s;
  // The tag 52 is 10 << 3 | 2 and opens a two-byte event, in which 08 0c sets field 1 to 12.
  gw::AgentEnvelope env = RoundTrip<gw::AgentEnvelope>(event_bytes);
  // Proto3 enums are open, so a number without a name is stored in the field itself. The cast to
  // int is there because no enumerator exists to compare with.
  EXPECT_EQ(static_cast<int>(env.chat_event().type()), 12);
  // Shows that 12 really has no name. If the schema ever defines it, this line fails and the test
  // needs another unused number.
  EXPECT_FALSE(gw::ChatEvent::ChatEventType_IsValid(env.chat_event().type()));

  // TunnelFrame.kind (2) = 99.
  const std::string frame_bytes = "\x0a\x03" "h-1" "\x10\x63"s;
  gw::TunnelFrame frame = RoundTrip<gw::TunnelFrame>(frame_bytes);
  // 63 hex is 99. The round trip above already showed that the number is written back as it came,
  // so a relay does not need to know the kind.
  EXPECT_EQ(static_cast<int>(frame.kind()), 99);
  EXPECT_FALSE(gw::TunnelFrameKind_IsValid(frame.kind()));
}

// ---------------------------------------------------------------------------
// Decode failures
// ---------------------------------------------------------------------------

TEST(WireTest, InvalidUtf8FailsTheWholeFrame) {
  // The runtime reports the full name of the field, package included, so each expected text is one
  // of these prefixes plus the message and field.
  const char* kAgentFrameUtf8 =
      "decode AgentClientFrame: invalid UTF-8 in string field bellwick.gateway.v2.";
  const char* kWebFrameUtf8 =
      "decode WebClientFrame: invalid UTF-8 in string field bellwick.gateway.v2.";
  // The cases decode different frame types, so each stores a callable that returns the error
  // instead of bytes and a type.
  struct Case {
    const char* name;
    std::function<rt::Error()> decode;
    std::string error;
  };
  const Case cases[] = {
      {"hello token",
       // hello (1) { token (3) = ff fe }
       [] { return Decode<gw::AgentClientFrame>("\x0a\x04" "\x1a\x02\xff\xfe"s).error(); },
       std::string(kAgentFrameUtf8) + "ClientHello.token"},
      {"repeated capability",
       // hello (1) { capabilities (8) = "a", capabilities (8) = c3 28 (broken two-byte sequence) }
       [] {
         // The first capability, "a", is valid, yet nothing is returned, because one bad element
         // fails the whole frame. The byte c3 announces a two-byte character, and 28 is not a
         // continuation byte, which would lie between 80 and bf.
         return Decode<gw::AgentClientFrame>("\x0a\x07" "\x42\x01" "a" "\x42\x02\xc3\x28"s).error();
       },
       std::string(kAgentFrameUtf8) + "ClientHello.capabilities"},
      {"browser request id",
       // request_id (1) = 80, agent_list (14) {}
       [] { return Decode<gw::WebClientFrame>("\x0a\x01\x80" "\x72\x00"s).error(); },
       std::string(kWebFrameUtf8) + "WebClientFrame.request_id"},
      {"three levels down in an agent request",
       // agent_request (3) { history_prefix (34) { base_message_ref (3) {
       //   role (5) = ed a0 80 } } }:
       // ed a0 80 would be a UTF-16 surrogate, which UTF-8 forbids
       [] {
         // The error names the message that declares the field, ChatMessageRef, and not the path
         // through the frame. The lengths nest as 5 = 2 + 3, 7 = 2 + 5 and 10 = 2 + 1 + 7, the 2
         // being the two-byte tag 92 02 of field 34.
         return Decode<gw::WebClientFrame>(
             "\x1a\x0a" "\x92\x02\x07" "\x1a\x05" "\x2a\x03\xed\xa0\x80"s).error();
       },
       std::string(kWebFrameUtf8) + "ChatMessageRef.role"},
      {"agent envelope",
       // envelope (2) { tunnel_frame (82) { stream_id (1) = c0 af (overlong) } }
       [] {
         // c0 af spells "/" (2f) in two bytes. UTF-8 requires the shortest form, so this is
         // invalid although its bits give a real character.
         return Decode<gw::AgentClientFrame>("\x12\x07" "\x92\x05\x04" "\x0a\x02\xc0\xaf"s).error();
       },
       std::string(kAgentFrameUtf8) + "TunnelFrame.stream_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts directly before the decode, so that the captured text can come from nothing else in
    // this pass.
    testing::internal::CaptureStderr();
    rt::Error err = c.decode();
    // Collected before the first ASSERT. A return with the capture still open would leave standard
    // error redirected for whatever runs next.
    std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(logged, "") << "the runtime's own log line must not reach standard error";
  }

  // bytes fields carry anything: chat_event (10) { payload_json (3) = ff }.
  gw::WebServerFrame raw = RoundTrip<gw::WebServerFrame>("\x52\x03" "\x1a\x01\xff"s);
  EXPECT_EQ(raw.chat_event().payload_json(), "\xff");
}

TEST(WireTest, MalformedBytesGiveAnErrorNeverACrash) {
  // One text serves for all these inputs, because none of them makes the runtime log an invalid
  // UTF-8 line and DecodeFailureReason then falls back to its general reason.
  const std::string malformed = "decode AgentClientFrame: malformed protobuf data";
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each entry breaks a different rule: a length of 5 with two bytes left, the forbidden field
  // number 0, a varint longer than the ten bytes that 64 bits can need, and the undefined wire
  // type 7, where 0f is 1 << 3 | 7. The last entry tests depth instead of a single bad byte.
  const Case cases[] = {
      {"length past the end", "\x0a\x05" "\x08\x02"s},
      {"field number 0", "\x00\x00"s},
      {"varint of eleven bytes", std::string(10, '\xff') + "\x01"s},
      {"wire type 7", "\x0f\x00"s},
      {"unclosed unknown groups nested deeper than the recursion limit", []() {
         std::string s;
         // c3 0c is 67 + 12 * 128 = 1603, which is 200 << 3 | 3. Repeating it 5000 times goes far
         // past the runtime's default limit of 100 levels, so parsing must stop with an error
         // instead of using up the stack.
         for (int i = 0; i < 5000; ++i) s += "\xc3\x0c";  // start group, field 200
         return s;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Result<gw::AgentClientFrame> r = Decode<gw::AgentClientFrame>(c.bytes);
    // Asserted because error() is read next and has meaning only for a failed result.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), malformed);
  }

  // Every cut of a valid frame either decodes or fails with an error.
  int failed = 0;
  // Begins with 0 bytes, which decode as an empty message, and stops one short of the full length,
  // which HelloPair already covers.
  for (size_t n = 0; n < kAgentHello.size(); ++n) {
    std::string_view cut = std::string_view(kAgentHello).substr(0, n);
    rt::Result<gw::AgentClientFrame> r = Decode<gw::AgentClientFrame>(cut);
    if (!r.ok()) {
      // A cut can fall inside a string, but the reason must still be the general one, since the
      // missing bytes are a fault of structure and not of UTF-8.
      EXPECT_EQ(r.error().Message(), malformed) << "cut at " << n;
      ++failed;
    }
  }
  // Only the empty cut is a whole frame.
  EXPECT_EQ(failed, static_cast<int>(kAgentHello.size()) - 1);
}

TEST(WireTest, ProtobufLogsOutsideDecodeStillReachStandardError) {
  // No decode is active on this thread, so RouteProtobufLog finds a null t_decode_log and passes
  // the line to the handler it replaced. Together with InvalidUtf8FailsTheWholeFrame this pins
  // down both branches.
  testing::internal::CaptureStderr();
  GOOGLE_LOG(WARNING) << "outside any decode";
  std::string logged = testing::internal::GetCapturedStderr();
  // Searches instead of comparing the whole text, because the runtime's handler puts the level and
  // source position in front of the message.
  EXPECT_NE(logged.find("outside any decode"), std::string::npos);
}

// ---------------------------------------------------------------------------
// request_id / agent_id of frames to the browser
// ---------------------------------------------------------------------------

TEST(WireTest, AnswerAndPushIdsPerMember) {
  // Expected ids for one member, written out independently of the switch in AnswerIdsFor so that
  // an accidental change there is caught. Pushes need no column, as their request id is empty
  // throughout.
  struct Case {
    int number;           // WebServerFrame member
    bool answer_request;  // an answer echoes the request id
    bool agent;           // the frame names the agent
  };
  const Case cases[] = {
      {2, true, false},  {3, true, true},   {4, true, false},  {5, false, false}, {6, true, true},
      {7, true, true},   {8, true, true},   {9, true, false},  {10, false, true}, {11, false, true},
      {12, false, true}, {13, false, true}, {14, true, false}, {15, true, false}, {17, true, false},
      {20, false, true}, {21, false, true}, {22, false, true}, {23, false, true}, {24, false, true},
      {25, false, true}, {26, false, true}, {27, false, true},
  };
  const google::protobuf::Descriptor* d = gw::WebServerFrame::descriptor();
  // Ties the table to the schema: a member added to the oneof makes the counts differ until it
  // gets a row here. The numbers 1 and 16 are missing from the rows because they are the plain
  // fields request_id and agent_id.
  ASSERT_EQ(std::size(cases), static_cast<size_t>(d->FindOneofByName("payload")->field_count()));
  for (const Case& c : cases) {
    const google::protobuf::FieldDescriptor* f = d->FindFieldByNumber(c.number);
    // Stops on a number that the schema lacks, since the pointer is used on the next lines.
    ASSERT_NE(f, nullptr);
    SCOPED_TRACE(f->name());
    gw::WebServerFrame frame;
    // Selects the member by its number through reflection and leaves it empty. Which ids are
    // filled depends on the member alone, so no payload content is needed.
    frame.GetReflection()->MutableMessage(&frame, f);
    // Old values are planted so that a member without an id has to clear the field. Leaving it
    // untouched would fail the checks below.
    frame.set_request_id("stale");
    frame.set_agent_id("stale");

    // Both ids are trimmed, Unicode spaces (U+00A0, U+3000) included.
    FillAnswerIds(frame, " r1\t", "\xc2\xa0" "agent-1\xe3\x80\x80");
    EXPECT_EQ(frame.request_id(), c.answer_request ? "r1" : "");
    EXPECT_EQ(frame.agent_id(), c.agent ? "agent-1" : "");

    // Reuses the frame that has just been filled as an answer. For a member such as 3 the request
    // id goes from "r1" to empty, while the agent id is written again.
    FillPushIds(frame, " agent-1 ");
    EXPECT_EQ(frame.request_id(), "");
    EXPECT_EQ(frame.agent_id(), c.agent ? "agent-1" : "");
  }
}

TEST(WireTest, MembersThatNeedAnAgentId) {
  // Walks the schema instead of a fixed list, so a member added later is tested as well and is
  // expected to need an agent id unless its name is put in the set.
  const google::protobuf::OneofDescriptor* payload =
      gw::WebClientFrame::descriptor()->FindOneofByName("payload");
  const std::set<std::string> without = {"hello", "pong", "agent_list", "chat_activities"};
  for (int i = 0; i < payload->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* f = payload->field(i);
    // The generated PayloadCase values equal the field numbers, which makes this cast valid.
    auto member = static_cast<gw::WebClientFrame::PayloadCase>(f->number());
    EXPECT_EQ(RequiresAgentId(member), without.count(f->name()) == 0) << f->name();
  }
}

TEST(WireTest, AnswerIdsFromTheBrowserFrame) {
  gw::WebClientFrame in;
  // The spaces around both ids show that values taken from a browser frame are trimmed just like
  // ids passed in directly.
  in.set_request_id(" req-9 ");
  in.set_agent_id(" agent-1 ");
  // The member of the request has no influence on the result. The ids depend on the member of the
  // answer, as the three answers below show for one and the same request.
  in.mutable_chat_unsubscribe()->set_conversation_id("c1");

  gw::WebServerFrame ack;
  ack.mutable_ack()->set_ok(true);
  FillAnswerIds(ack, in);
  EXPECT_EQ(ack.request_id(), "req-9");
  // Empty although the request named an agent, because an ack is listed without an agent id.
  EXPECT_EQ(ack.agent_id(), "");

  gw::WebServerFrame err = LocalErrorFrame(in, "agent_id is required");
  ASSERT_EQ(err.payload_case(), gw::WebServerFrame::kLocalError);
  EXPECT_EQ(err.local_error().message(), "agent_id is required");
  // A code of 0 is not written, so the encoding below has only the message inside local_error: 20
  // characters (14 hex) plus tag and length give 22, or 16 hex.
  EXPECT_EQ(err.local_error().code(), 0);
  EXPECT_EQ(err.request_id(), "req-9");
  EXPECT_EQ(err.agent_id(), "");
  // request_id (1) "req-9", local_error (4) { message (2) }
  EXPECT_EQ(Hex(Encode(err)),
            Hex("\x0a\x05" "req-9" "\x22\x16" "\x12\x14" "agent_id is required"s));

  gw::WebServerFrame event;
  event.mutable_chat_event()->set_conversation_id("c1");
  FillAnswerIds(event, in);  // even in answer to something, an event carries no request id
  EXPECT_EQ(event.request_id(), "");
  // The opposite of the ack: the event drops the request id and keeps the agent id, trimmed from "
  // agent-1 ".
  EXPECT_EQ(event.agent_id(), "agent-1");
}

}  // namespace
}  // namespace bellwick::shared
// clang-format on
