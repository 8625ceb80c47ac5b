/*
 * Turns protobuf messages into bytes and back with errors in place of crashes, and decides which
 * ids a gateway frame to a browser carries. Decoding passes through a process-wide log handler
 * that a thread-local pointer redirects for the length of one parse, which is how a bare parse
 * failure gains the name of the bad field. The id half rests on one table, AnswerIdsFor: pushes
 * take its result without the request id, and ApplyIds writes either result into the frame. Since
 * the table is looked up by payload member, the payload has to be set before any ids are filled
 * in.
 */
#include "protocol/shared/wire.h"

#include <google/protobuf/stubs/logging.h>

#include <climits>
#include <cstdint>

#include "rt/text.h"

namespace bellwick::shared {
namespace {

namespace pb = google::protobuf;

// The runtime reports a string field with invalid UTF-8 through its log
// handler and then fails the parse. While a decode runs on this thread, log
// lines land here instead of on standard error, so the decode can name the
// field in its error and a peer sending such frames cannot flood the log.
thread_local std::string* t_decode_log = nullptr;
// The handler replaced at start-up. When it is null, lines logged outside a decode are dropped.
pb::LogHandler* g_previous_log_handler = nullptr;

// The runtime has one handler per process, so the thread-local pointer is what keeps decodes on
// different threads apart.
void RouteProtobufLog(pb::LogLevel level, const char* filename, int line,
                      const std::string& message) {
  // A fatal line goes through even during a decode, because the runtime ends the process after it.
  if (t_decode_log != nullptr && level != pb::LOGLEVEL_FATAL) {
    // Only the first line is kept, so the error names the first field reported.
    if (t_decode_log->empty()) *t_decode_log = message;
    return;
  }
  if (g_previous_log_handler != nullptr) g_previous_log_handler(level, filename, line, message);
}

// Installed during static initialisation, before any thread can log.
[[maybe_unused]] const bool g_log_handler_installed = [] {
  g_previous_log_handler = pb::SetLogHandler(&RouteProtobufLog);
  return true;
}();

// Scoped redirect of this thread's log lines. It restores the earlier pointer rather than null, so
// captures can nest. The sink must outlive it.
class DecodeLogCapture {
 public:
  explicit DecodeLogCapture(std::string& sink) : saved_(t_decode_log) { t_decode_log = &sink; }
  ~DecodeLogCapture() { t_decode_log = saved_; }
  DecodeLogCapture(const DecodeLogCapture&) = delete;
  DecodeLogCapture& operator=(const DecodeLogCapture&) = delete;

 private:
  std::string* saved_;
};

// "String field 'pkg.Msg.field' contains invalid UTF-8 data ..." -> reason.
std::string DecodeFailureReason(const std::string& log) {
  if (log.find("invalid UTF-8") != std::string::npos) {
    size_t open = log.find('\'');
    // For "String field 'a.B.c' contains", open is 13 and close is 19, so substr(14, 5) gives
    // a.B.c.
    size_t close = open == std::string::npos ? open : log.find('\'', open + 1);
    if (close != std::string::npos) {
      return "invalid UTF-8 in string field " + log.substr(open + 1, close - open - 1);
    }
    return "invalid UTF-8 in a string field";
  }
  // Broken structure leaves no UTF-8 line in the log, and neither does an empty log.
  return "malformed protobuf data";
}

using Case = gw::WebServerFrame::PayloadCase;

}  // namespace

rt::Error EncodeTo(const google::protobuf::Message& msg, std::string& out) {
  const size_t size = msg.ByteSizeLong();
  if (size > static_cast<size_t>(INT_MAX)) {
    out.clear();
    return rt::NewError("encode " + msg.GetDescriptor()->name() + ": message of " +
                        std::to_string(size) + " bytes exceeds the 2 GiB encoding limit");
  }
  // The array serialiser does no bounds check, so the buffer must have its full size first, and
  // msg must not change after ByteSizeLong.
  out.resize(size);
  // Sizes were just computed and cached by ByteSizeLong.
  msg.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out.data()));
  return {};
}

rt::Error DecodeInto(std::string_view bytes, google::protobuf::Message& msg) {
  msg.Clear();
  // ParseFromArray takes an int length, so a larger size would not survive the cast below.
  if (bytes.size() > static_cast<size_t>(INT_MAX)) {
    return rt::NewError("decode " + msg.GetDescriptor()->name() + ": frame of " +
                        std::to_string(bytes.size()) + " bytes exceeds the 2 GiB decoding limit");
  }
  std::string log;
  bool ok;
  {
    DecodeLogCapture capture(log);
    ok = msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  }
  if (ok) return {};
  msg.Clear();  // never hand out a half-filled message
  return rt::NewError("decode " + msg.GetDescriptor()->name() + ": " + DecodeFailureReason(log));
}

// Without a default case, a compiler that warns about unhandled enumerators points at a new
// member. Unlisted values get neither id.
FrameIds AnswerIdsFor(Case member) {
  switch (member) {
    case gw::WebServerFrame::kHello:
    case gw::WebServerFrame::kLocalError:
    case gw::WebServerFrame::kChatActivities:
    case gw::WebServerFrame::kAck:
    case gw::WebServerFrame::kChatCancelled:
    case gw::WebServerFrame::kAgentList:
      return {.echo_request_id = true, .agent_id = false};
    case gw::WebServerFrame::kAgentResponse:
    case gw::WebServerFrame::kStatus:
    case gw::WebServerFrame::kChatSubscribed:
    case gw::WebServerFrame::kChatAccepted:
      return {.echo_request_id = true, .agent_id = true};
    case gw::WebServerFrame::kChatEvent:
    case gw::WebServerFrame::kChatCommandUpdate:
    case gw::WebServerFrame::kChatSubscriptionReset:
    case gw::WebServerFrame::kChatActivity:
    case gw::WebServerFrame::kHistoryEvent:
    case gw::WebServerFrame::kSettingsEvent:
    case gw::WebServerFrame::kTerminalEvent:
    case gw::WebServerFrame::kSftpEvent:
    case gw::WebServerFrame::kChatQueueEvent:
    case gw::WebServerFrame::kTunnelState:
    case gw::WebServerFrame::kProcessState:
    case gw::WebServerFrame::kWorkspaceActivity:
      return {.echo_request_id = false, .agent_id = true};
    case gw::WebServerFrame::kPing:
    case gw::WebServerFrame::PAYLOAD_NOT_SET:
      break;
  }
  return {};
}

// For example, kStatus gives both ids as an answer and only the agent id as a push.
FrameIds PushIdsFor(Case member) {
  FrameIds ids = AnswerIdsFor(member);
  ids.echo_request_id = false;
  return ids;
}

namespace {
// Clears as well as sets, so a reused frame keeps no id from before.
void ApplyIds(gw::WebServerFrame& out, FrameIds ids, std::string_view request_id,
              std::string_view agent_id) {
  if (ids.echo_request_id) {
    out.set_request_id(rt::Trimmed(request_id));
  } else {
    out.clear_request_id();
  }
  if (ids.agent_id) {
    out.set_agent_id(rt::Trimmed(agent_id));
  } else {
    out.clear_agent_id();
  }
}
}  // namespace

void FillAnswerIds(gw::WebServerFrame& out, std::string_view request_id,
                   std::string_view agent_id) {
  ApplyIds(out, AnswerIdsFor(out.payload_case()), request_id, agent_id);
}

void FillAnswerIds(gw::WebServerFrame& out, const gw::WebClientFrame& in) {
  FillAnswerIds(out, in.request_id(), in.agent_id());
}

void FillPushIds(gw::WebServerFrame& out, std::string_view agent_id) {
  ApplyIds(out, PushIdsFor(out.payload_case()), {}, agent_id);
}

// An unset payload or a member added later falls to the default and needs an agent id.
bool RequiresAgentId(gw::WebClientFrame::PayloadCase member) {
  switch (member) {
    case gw::WebClientFrame::kHello:
    case gw::WebClientFrame::kPong:
    case gw::WebClientFrame::kAgentList:
    case gw::WebClientFrame::kChatActivities:
      return false;
    default:
      return true;
  }
}

gw::WebServerFrame LocalErrorFrame(const gw::WebClientFrame& in, std::string_view message) {
  gw::WebServerFrame out;
  out.mutable_local_error()->set_message(std::string(message));
  FillAnswerIds(out, in);
  return out;
}

}  // namespace bellwick::shared
