// Fuzz target of the three client frames. The first byte picks the frame type
// (AgentClientFrame, WebClientFrame, TerminalClientFrame); the rest is the
// WebSocket message. Promises: what decodes encodes to bytes that decode to
// the same encoding again, with the same unknown fields at the top; a frame's
// hello passes vetHello only when it is one the endpoint may accept; a
// browser's agent_request either is refused with a text by the request guard
// or passes with its history paging inside the guard's bounds.
#include <google/protobuf/unknown_field_set.h>

#include <boost/asio/io_context.hpp>

#include "fuzz/fuzz_target.h"
#include "protocol/pbws/guard.h"
#include "protocol/pbws/hello.h"
#include "protocol/shared/internal/wire_fixtures.h"
#include "protocol/shared/wire.h"
#include "rt/text.h"

namespace gw = bellwick::gateway::v2;
namespace pbws = bellwick::pbws;
namespace shared = bellwick::shared;
namespace fuzz = bellwick::fuzz;

namespace {

// Handed to vetHello as the gateway's own token. Two seeds carry it, one padded with spaces, so
// mutation starts close to hellos with the right token.
constexpr std::string_view kGatewayToken = "gw-token";

// Asks vetHello for a verdict and then checks the accepted properties again from the hello itself.
// A null hello stands for a frame without one and has to come back refused.
void CheckVet(const gw::ClientHello* hello, gw::ClientRole endpoint) {
  const pbws::Vetted v = pbws::vetHello(hello, endpoint, kGatewayToken);
  if (!v.ok) {
    // The list is closed: a refusal text added to vetHello has to be added here too, or the target
    // fails on it.
    fuzz::Require(v.refusal == pbws::kHelloRequired || v.refusal == pbws::kUnsupportedVersion ||
                      v.refusal == pbws::kUnexpectedRole || v.refusal == pbws::kUnauthorized ||
                      v.refusal == pbws::kAgentIDRequired,
                  "a refusal is one of the hello texts");
    return;
  }
  // The null test stands first in the condition so that protocol_version() is not called on a
  // missing hello.
  fuzz::Require(hello != nullptr && hello->protocol_version() == pbws::kProtocolVersion,
                "an accepted hello names protocol 2");
  fuzz::Require(hello->role() == gw::CLIENT_ROLE_UNSPECIFIED || hello->role() == endpoint,
                "an accepted hello has no role or the endpoint's");
  if (endpoint == gw::CLIENT_ROLE_AGENT) {
    fuzz::Require(!bellwick::rt::TrimSpace(hello->agent_id()).empty(),
                  "an accepted agent names itself");
  } else {
    // Compared after trimming, so the seed token " gw-token " counts as equal.
    fuzz::Require(bellwick::rt::TrimSpace(hello->token()) == kGatewayToken,
                  "an accepted browser has the gateway token");
  }
}

void CheckAgentRequest(const gw::WebClientFrame& frame) {
  if (!frame.has_agent_request()) return;
  // A session manager with no agents, never run: the guard only reads it.
  static boost::asio::io_context* loop = new boost::asio::io_context;
  // Both statics are built once and shared by later inputs. The loop is allocated and not deleted,
  // so it still exists when sm is destroyed at exit.
  static bellwick::session::ManagerPtr sm = bellwick::session::NewManager(loop->get_executor());
  // A copy, because the frame is const and the guard rewrites history paging in the envelope it is
  // given.
  gw::GatewayEnvelope env = frame.agent_request();
  if (bellwick::rt::Error refused = pbws::vetAgentRequest(*sm, "agent-1", &env)) {
    fuzz::Require(!refused.Message().empty(), "a refused agent_request says why");
    return;
  }
  fuzz::Require(env.payload_case() != gw::GatewayEnvelope::PAYLOAD_NOT_SET,
                "a relayed request has a payload");
  if (env.has_history_list()) {
    // The r2 seed leaves page unset, which reads 0, and asks for 500 per page; after the guard it
    // must read page 1, size 200.
    fuzz::Require(env.history_list().page() >= 1, "history pages count from 1");
    fuzz::Require(env.history_list().page_size() >= 1 &&
                      env.history_list().page_size() <= pbws::kHistoryMaxPageSize,
                  "history pages hold 1 to 200 conversations");
  }
}

// Overload resolution prefers this plain function for WebClientFrame; the other two frame types
// take the empty template below.
void CheckFrame(const gw::WebClientFrame& frame) { CheckAgentRequest(frame); }
template <class Frame>
void CheckFrame(const Frame&) {}

template <class Frame>
void Check(std::string_view bytes) {
  bellwick::rt::Result<Frame> first = shared::Decode<Frame>(bytes);
  if (!first) {
    fuzz::Require(!first.error().Message().empty(), "a decode failure says why");
    return;
  }
  // The input is not compared with its own encoding, since protobuf accepts several byte forms of
  // one message, such as fields in another order. Stability is required from this first encoding
  // on.
  const std::string encoded = shared::Encode(*first);
  bellwick::rt::Result<Frame> second = shared::Decode<Frame>(encoded);
  fuzz::Require(second.ok(), "an encoded frame decodes");
  fuzz::Require(shared::Encode(*second) == encoded, "decode and encode are stable");
  const auto& u1 = first->GetReflection()->GetUnknownFields(*first);
  const auto& u2 = second->GetReflection()->GetUnknownFields(*second);
  fuzz::Require(u1.field_count() == u2.field_count(), "unknown fields are kept");

  // hello() on a frame without one returns a default instance, so absence has to be passed on as
  // null.
  const gw::ClientHello* hello = first->has_hello() ? &first->hello() : nullptr;
  // The hello is vetted for both endpoints whatever the frame type, which also covers roles that
  // do not belong to the frame.
  CheckVet(hello, gw::CLIENT_ROLE_AGENT);
  CheckVet(hello, gw::CLIENT_ROLE_BROWSER);
  CheckFrame(*first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t kind = in.Byte();
  const std::string_view bytes = in.Rest();
  // The remainder gives every byte value a frame type; the seeds use 0, 1 and 2 directly.
  switch (kind % 3) {
    case 0:
      Check<gw::AgentClientFrame>(bytes);
      break;
    case 1:
      Check<gw::WebClientFrame>(bytes);
      break;
    default:
      Check<gw::TerminalClientFrame>(bytes);
      break;
  }
  return 0;
}

std::vector<std::string> bellwick::fuzz::Seeds() {
  std::vector<std::string> out;
  // Puts the type byte in front, the layout LLVMFuzzerTestOneInput takes apart.
  auto add = [&](char kind, std::string bytes) { out.push_back(std::string(1, kind) + bytes); };
  add(0, shared::internal::kAgentHello);

  gw::AgentClientFrame agent;
  agent.mutable_envelope()->ParseFromString(shared::internal::kEnvelopeWithUnknowns);
  add(0, shared::Encode(agent));

  gw::WebClientFrame browser;
  browser.set_request_id("r1");
  gw::ClientHello* h = browser.mutable_hello();
  h->set_protocol_version(2);
  h->set_role(gw::CLIENT_ROLE_BROWSER);
  h->set_token(" gw-token ");
  add(1, shared::Encode(browser));
  // The message is reused, so Clear keeps the earlier request id and hello out of the next seed.
  browser.Clear();
  browser.set_request_id("r2");
  browser.set_agent_id("agent-1");
  browser.mutable_agent_request()->set_request_id("q");
  browser.mutable_agent_request()->mutable_history_list()->set_page_size(500);
  add(1, shared::Encode(browser));
  browser.Clear();
  browser.mutable_chat_subscribe()->set_conversation_id("c1");
  add(1, shared::Encode(browser));

  gw::TerminalClientFrame term;
  // No role is set here, which leads into the unspecified-role branch of CheckVet.
  term.mutable_hello()->set_protocol_version(2);
  term.mutable_hello()->set_agent_id("agent-1");
  term.mutable_hello()->set_token("gw-token");
  add(2, shared::Encode(term));
  term.Clear();
  term.mutable_frame()->set_session_id("t1");
  term.mutable_frame()->set_data("ls\n");
  add(2, shared::Encode(term));
  return out;
}
