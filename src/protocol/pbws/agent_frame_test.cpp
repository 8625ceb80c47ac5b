#include "protocol/pbws/agent_frame.h"

#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "session/ingress.h"
#include "session/terminals.h"
#include "session/tunnels.h"

namespace bellwick::pbws {
namespace {

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) * 7) >> 3);
  return s;
}

gw::AgentClientFrame BodyFrame(size_t bodySize, int seed = 1) {
  gw::AgentClientFrame f;
  gw::AgentEnvelope* env = f.mutable_envelope();
  env->set_request_id("req-1");
  gw::TunnelFrame* t = env->mutable_tunnel_frame();
  t->set_stream_id("h-0123");
  t->set_kind(gw::TUNNEL_FRAME_KIND_HTTP_RESPONSE_BODY);
  t->set_body(Pattern(bodySize, seed));
  return f;
}

// A length-delimited field, encoded by the runtime.
std::string Field(uint32_t number, const std::string& value) {
  google::protobuf::UnknownFieldSet set;
  set.AddLengthDelimited(static_cast<int>(number), value);
  std::string out;
  set.SerializeToString(&out);
  return out;
}

// DecodeAgentClientFrame gives what DecodeInto gives: the same error or
// none, and then the same message.
void ExpectSameAsDecodeInto(const std::string& bytes, const std::string& name) {
  gw::AgentClientFrame want, got;
  const rt::Error wantErr = shared::DecodeInto(bytes, want);
  const rt::Error gotErr = DecodeAgentClientFrame(bytes, got);
  ASSERT_EQ(static_cast<bool>(wantErr), static_cast<bool>(gotErr)) << name;
  if (wantErr) {
    EXPECT_EQ(gotErr.Message(), wantErr.Message()) << name;
    return;
  }
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, want)) << name;
  EXPECT_EQ(got.envelope().tunnel_frame().body(), want.envelope().tunnel_frame().body()) << name;
}

TEST(DecodeAgentClientFrame, DecodesAsTheWholeMessageWould) {
  std::vector<std::pair<std::string, std::string>> cases;
  for (size_t n :
       {size_t{0}, size_t{1}, kLiftedTunnelBodyMin - 1, kLiftedTunnelBodyMin, size_t{300000}}) {
    cases.emplace_back("a body of " + std::to_string(n), BodyFrame(n).SerializeAsString());
  }
  {
    // Headers, a status and an unknown field before the body.
    gw::AgentClientFrame f = BodyFrame(70000);
    gw::TunnelFrame* t = f.mutable_envelope()->mutable_tunnel_frame();
    t->set_status(200);
    gw::TunnelHeader* h = t->add_headers();
    h->set_name("Content-Type");
    h->set_value("text/html");
    t->GetReflection()->MutableUnknownFields(t)->AddVarint(500, 7);
    std::string bytes = f.SerializeAsString();
    cases.emplace_back("fields before the body", bytes);
  }
  {
    // Fields after the body: decoded the ordinary way.
    gw::AgentClientFrame f = BodyFrame(70000);
    f.mutable_envelope()->mutable_tunnel_frame()->set_error("after");
    cases.emplace_back("a field after the body", f.SerializeAsString());
  }
  {
    // The same fields given twice: an earlier body, an earlier frame with a
    // stream id of its own, an earlier envelope; the last values win, the
    // messages merge.
    const std::string firstTunnel =
        Field(8, Pattern(20000, 2)) + Field(1, "h-first") + Field(9, "kept");
    const std::string lastTunnel =
        Field(1, "h-last") + Field(8, "short") + Field(8, Pattern(40000, 3));
    const std::string envelope = Field(1, "req-a") + Field(82, firstTunnel) + Field(82, lastTunnel);
    cases.emplace_back("repeated fields", Field(2, Field(1, "req-0")) + Field(2, envelope));
    // A hello between two envelopes clears the first.
    gw::AgentClientFrame hello;
    hello.mutable_hello()->set_agent_id("a");
    const std::string helloField = hello.SerializeAsString();
    cases.emplace_back("a hello between envelopes",
                       Field(2, Field(1, "req-0")) + helloField + Field(2, envelope));
    cases.emplace_back("a hello after the envelope", Field(2, envelope) + helloField);
  }
  {
    // A string before the body that is not UTF-8: the whole decode fails,
    // with the same words.
    const std::string tunnel = Field(1, std::string("\xff\xfe", 2)) + Field(8, Pattern(30000, 4));
    cases.emplace_back("bad UTF-8 before the body", Field(2, Field(82, tunnel)));
  }
  {
    // Lengths that overrun, a group, a field number 0.
    std::string bytes = BodyFrame(30000).SerializeAsString();
    std::string overrun = bytes;
    overrun.pop_back();
    cases.emplace_back("cut short by one byte", overrun);
    cases.emplace_back("a byte too many", bytes + std::string(1, '\x08'));
    cases.emplace_back("a group in front", std::string("\x0b\x0c", 2) + bytes);
    cases.emplace_back("field number 0 in front", std::string("\x00\x00", 2) + bytes);
  }
  for (const auto& [name, bytes] : cases) ExpectSameAsDecodeInto(bytes, name);
}

// Every cut of a body frame, and a changed byte at every place of its head:
// never a different answer from the ordinary decoding.
TEST(DecodeAgentClientFrame, CutAndAlteredFramesDecodeAsTheWholeMessageWould) {
  gw::AgentClientFrame f = BodyFrame(kLiftedTunnelBodyMin + 100);
  gw::TunnelHeader* h = f.mutable_envelope()->mutable_tunnel_frame()->add_headers();
  h->set_name("X-A");
  h->set_value("b");
  const std::string bytes = f.SerializeAsString();
  const size_t head = bytes.size() - f.envelope().tunnel_frame().body().size();
  for (size_t cut = head + kLiftedTunnelBodyMin - 20; cut <= bytes.size(); ++cut) {
    ExpectSameAsDecodeInto(bytes.substr(0, cut), "cut at " + std::to_string(cut));
  }
  for (size_t at = 0; at < head; ++at) {
    for (unsigned char v : {0x00, 0x02, 0x0a, 0x7f, 0x80, 0xff}) {
      std::string altered = bytes;
      altered[at] = static_cast<char>(v);
      ExpectSameAsDecodeInto(altered, "byte " + std::to_string(at) + " = " + std::to_string(v));
    }
  }
}

// The body is the message's own buffer: what is decoded holds its bytes
// exactly, for a body that the encoder placed last.
TEST(DecodeAgentClientFrame, TakesTheBodyOfALargeFrame) {
  gw::AgentClientFrame f = BodyFrame(1 << 20, 9);
  gw::TunnelHeader* h = f.mutable_envelope()->mutable_tunnel_frame()->add_headers();
  h->set_name("X-A");
  h->set_value("b");
  std::string bytes = f.SerializeAsString();
  const char* buffer = bytes.data();
  gw::AgentClientFrame got;
  ASSERT_FALSE(DecodeAgentClientFrame(std::move(bytes), got));
  EXPECT_EQ(got.envelope().tunnel_frame().body().data(), buffer) << "the body was copied";
  ASSERT_EQ(got.envelope().tunnel_frame().headers_size(), 1);
  EXPECT_EQ(got.envelope().tunnel_frame().headers(0).name(), "X-A");
  EXPECT_EQ(got.envelope().request_id(), "req-1");
  EXPECT_EQ(got.envelope().tunnel_frame().stream_id(), "h-0123");
  EXPECT_EQ(got.envelope().tunnel_frame().kind(), gw::TUNNEL_FRAME_KIND_HTTP_RESPONSE_BODY);
  EXPECT_TRUE(got.envelope().tunnel_frame().body() == f.envelope().tunnel_frame().body());
}

// ---- Bounded repeated members -------------------------------------------------------

// Each bounded member keeps its first RepeatedCaps() entries whatever the
// frame carries, counted over every occurrence of the enclosing messages (a
// decode merges them), past an unknown group, and with the fields around the
// member as they were; a frame within the caps decodes as the whole message.
TEST(DecodeAgentClientFrame, KeepsAtMostTheCapOfEachBoundedMember) {
  auto fill = [](int n, auto add) {
    gw::AgentClientFrame f;
    gw::AgentEnvelope* env = f.mutable_envelope();
    env->set_request_id("req-1");
    for (int i = 0; i < n; ++i) add(*env, i);
    return f;
  };
  struct Case {
    const char* name;
    size_t cap;
    std::function<gw::AgentClientFrame(int)> frame;
    std::function<int(const gw::AgentEnvelope&)> count;
  };
  const std::vector<Case> cases = {
      {"batch records", session::kMaxChatIngressBatchRecords + 1,
       [&](int n) {
         auto f = fill(
             n, [](gw::AgentEnvelope& e, int) { e.mutable_chat_ingress_batch()->add_records(); });
         f.mutable_envelope()->mutable_chat_ingress_batch()->set_run_id("run-1");
         return f;
       },
       [](const gw::AgentEnvelope& e) { return e.chat_ingress_batch().records_size(); }},
      {"resume runs", session::kMaxChatIngressResumeRuns + 1,
       [&](int n) {
         return fill(n, [](gw::AgentEnvelope& e, int i) {
           e.mutable_chat_ingress_resume()->add_runs()->set_run_id("r" + std::to_string(i));
         });
       },
       [](const gw::AgentEnvelope& e) { return e.chat_ingress_resume().runs_size(); }},
      {"terminal sessions", session::kMaxTerminalSessionsPerAgent + 1,
       [&](int n) {
         return fill(
             n, [](gw::AgentEnvelope& e, int) { e.mutable_terminal_response()->add_sessions(); });
       },
       [](const gw::AgentEnvelope& e) { return e.terminal_response().sessions_size(); }},
      {"desired tunnels", session::kMaxDesiredTunnels + 1,
       [&](int n) {
         return fill(n,
                     [](gw::AgentEnvelope& e, int) { e.mutable_tunnel_desired()->add_tunnels(); });
       },
       [](const gw::AgentEnvelope& e) { return e.tunnel_desired().tunnels_size(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int cap = static_cast<int>(c.cap);
    for (int n : {0, cap, cap + 1, 100000}) {
      SCOPED_TRACE(n);
      std::string bytes = c.frame(n).SerializeAsString();
      gw::AgentClientFrame got;
      ASSERT_FALSE(DecodeAgentClientFrame(bytes, got));
      EXPECT_EQ(c.count(got.envelope()), std::min(n, cap));
      EXPECT_EQ(got.envelope().request_id(), "req-1");
      if (n <= cap) {
        gw::AgentClientFrame whole;
        ASSERT_FALSE(shared::DecodeInto(bytes, whole));
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, whole));
      }
    }
  }

  // The batch split over two envelope fields and two batch fields, with an
  // unknown group in front: the entries are counted over all of them.
  gw::AgentClientFrame head;
  head.mutable_envelope()->mutable_chat_ingress_batch()->set_run_id("run-1");
  for (int i = 0; i < 1000; ++i)
    head.mutable_envelope()->mutable_chat_ingress_batch()->add_records();
  std::string bytes = head.SerializeAsString();
  gw::ChatIngressBatch more;
  for (int i = 0; i < 1000; ++i) more.add_records();
  gw::AgentEnvelope second;
  *second.mutable_chat_ingress_batch() = more;
  google::protobuf::UnknownFieldSet group;
  group.AddGroup(7)->AddVarint(1, 1);
  std::string front;
  group.SerializeToString(&front);
  bytes =
      front + bytes + Field(gw::AgentClientFrame::kEnvelopeFieldNumber, second.SerializeAsString());
  gw::AgentClientFrame got;
  ASSERT_FALSE(DecodeAgentClientFrame(bytes, got));
  EXPECT_EQ(got.envelope().chat_ingress_batch().records_size(),
            static_cast<int>(session::kMaxChatIngressBatchRecords + 1));
  EXPECT_EQ(got.envelope().chat_ingress_batch().run_id(), "run-1");
  EXPECT_EQ(CountRepeated(bytes, RepeatedCaps()[0].path), 2000u);
}

}  // namespace
}  // namespace bellwick::pbws
