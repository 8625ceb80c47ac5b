// Frames on the wire: encoding, decoding and the id echo of browser answers.
//
//   namespace gw = bellwick::gateway::v2;
//
//   rt::Result<gw::WebClientFrame> in = shared::Decode<gw::WebClientFrame>(bytes);
//   if (!in) return in.error();       // "decode WebClientFrame: ..."
//
//   gw::WebServerFrame out;
//   out.mutable_ack()->set_ok(true);
//   shared::FillAnswerIds(out, *in);  // request_id / agent_id as the member wants
//   ws.write(shared::Encode(out));
//
// Every WebSocket message of the three endpoints is one of the six frame
// messages (AgentClientFrame, AgentServerFrame, TerminalClientFrame,
// TerminalServerFrame, WebClientFrame, WebServerFrame); Encode and Decode work
// for those and for any other generated message of the schema.
//
// Decoding keeps fields that the schema does not know and Encode writes them
// back unchanged, so a relayed envelope passes them on. A string field holding
// invalid UTF-8 fails the whole decode with an error; the protobuf runtime's
// own log line for it is swallowed, so a peer cannot flood the log.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "proto/v2/gateway.pb.h"
#include "proto/v2/gateway_ws.pb.h"
#include "rt/error.h"

namespace bellwick::shared {

namespace gw = ::bellwick::gateway::v2;

// Encodes `msg` into `out` (replacing its contents). Fails only for a message
// whose encoding would pass the runtime's 2 GiB limit:
// "encode <MessageName>: message of <n> bytes exceeds the 2 GiB encoding limit".
rt::Error EncodeTo(const google::protobuf::Message& msg, std::string& out);

// Decodes `bytes` into `msg` (cleared first). Errors read
// "decode <MessageName>: <reason>".
rt::Error DecodeInto(std::string_view bytes, google::protobuf::Message& msg);

// The binary encoding of one frame. Frames are bounded far below the 2 GiB
// limit of the runtime; a message past it encodes as an empty string (use
// EncodeTo where the size is not bounded by a read limit).
template <class M>
std::string Encode(const M& msg) {
  static_assert(std::is_base_of_v<google::protobuf::Message, M>,
                "Encode takes a generated message");
  std::string out;
  if (EncodeTo(msg, out)) out.clear();
  return out;
}

// One frame from its binary encoding, or an error "decode <MessageName>: ...".
template <class M>
rt::Result<M> Decode(std::string_view bytes) {
  static_assert(std::is_base_of_v<google::protobuf::Message, M>,
                "Decode takes a generated message");
  M msg;
  if (rt::Error err = DecodeInto(bytes, msg)) return err;
  return msg;
}

// ---------------------------------------------------------------------------
// request_id and agent_id of the gateway's frames to a browser
// ---------------------------------------------------------------------------

// What one WebServerFrame member carries in the frame's two plain fields.
struct FrameIds {
  // Answer: the request_id of the browser frame answered. Push: always empty.
  bool echo_request_id = false;
  // The id of the agent that the answer or pushed event comes from.
  bool agent_id = false;
};

// The ids of a frame that answers a browser frame. `status` answers echo the
// request id; events such as `chat_event` keep it empty even when sent in
// answer to something.
FrameIds AnswerIdsFor(gw::WebServerFrame::PayloadCase member);

// The ids of a pushed frame (no browser frame answered): request_id is empty.
FrameIds PushIdsFor(gw::WebServerFrame::PayloadCase member);

// Sets `out.request_id` and `out.agent_id` for an answer whose payload is
// already set: the request id and agent id given (trimmed) where the member
// carries them, empty otherwise.
void FillAnswerIds(gw::WebServerFrame& out, std::string_view request_id, std::string_view agent_id);

// The same, taking both ids from the browser frame answered.
void FillAnswerIds(gw::WebServerFrame& out, const gw::WebClientFrame& in);

// Sets the ids of a pushed frame whose payload is already set: request_id
// empty, agent_id (trimmed) where the member carries it.
void FillPushIds(gw::WebServerFrame& out, std::string_view agent_id);

// Whether a browser frame with this member must name its agent: every member
// but `hello`, `pong`, `agent_list` and `chat_activities` is answered
// "agent_id is required" when the trimmed `agent_id` is empty.
bool RequiresAgentId(gw::WebClientFrame::PayloadCase member);

// A `local_error` answer to `in`: the gateway fills `message` only (code 0).
gw::WebServerFrame LocalErrorFrame(const gw::WebClientFrame& in, std::string_view message);

}  // namespace bellwick::shared
