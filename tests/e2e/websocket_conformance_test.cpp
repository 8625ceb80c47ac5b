// The WebSocket layer of the real gateway against frames written by hand, on
// "/ws/v2" and "/ws/v2/agent": fragments and control frames, the protocol
// errors and their close codes (before and after the hello), the read
// limits, frames that do not decode, frames without a payload, text
// messages, the origin rule, refused hellos that must hold nothing, and
// hostile chat ingress that is refused while the agent stays connected.
#include <gtest/gtest.h>
#include <zstd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "proto/v2/gateway_ws.pb.h"
#include "support/gateway_process.h"
#include "support/gateway_test.h"
#include "support/ingress_agent.h"
#include "support/peers.h"
#include "support/raw_frame.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;
namespace gw = ::bellwick::gateway::v2;

constexpr uint64_t kMebibyte = 1 << 20;
constexpr uint64_t kHelloLimit = 64 << 10;  // what any endpoint reads before the hello

// One endpoint: its path, its hello, how its hello answer reads, and its
// read limit once the hello has succeeded.
struct Endpoint {
  std::string name;
  std::string path;
  std::function<std::string()> hello;
  // The hello answer's ok and message, when `m` is one.
  std::function<std::optional<std::pair<bool, std::string>>(const WsMessage& m)> answer;
  uint64_t limit;
};

std::optional<std::pair<bool, std::string>> AgentAnswer(const WsMessage& m) {
  gw::AgentServerFrame f;
  if (!m.binary() || !f.ParseFromString(m.data) || !f.has_hello()) return std::nullopt;
  return std::make_pair(f.hello().ok(), f.hello().message());
}

std::optional<std::pair<bool, std::string>> BrowserAnswer(const WsMessage& m) {
  gw::WebServerFrame f;
  if (!m.binary() || !f.ParseFromString(m.data) || !f.has_hello()) return std::nullopt;
  return std::make_pair(f.hello().ok(), f.hello().message());
}

const Endpoint kAgentEndpoint{"agent", "/ws/v2/agent",
                              [] {
                                gw::AgentClientFrame f;
                                *f.mutable_hello() = AgentHello("agent-conformance");
                                return f.SerializeAsString();
                              },
                              AgentAnswer, 64 * kMebibyte};
const Endpoint kBrowser{"browser", "/ws/v2", [] { return BrowserHello().SerializeAsString(); },
                        BrowserAnswer, 4 * kMebibyte};

std::string StatusGet(std::string_view request_id, std::string_view agent_id) {
  gw::WebClientFrame f;
  f.set_request_id(std::string(request_id));
  f.set_agent_id(std::string(agent_id));
  f.mutable_status_get();
  return f.SerializeAsString();
}

// A length-delimited field the schema does not know (number 1000).
std::string UnknownField(std::string_view bytes) {
  std::string out = "\xC2\x3E";  // field 1000, wire type 2
  uint64_t n = bytes.size();
  do {
    out.push_back(static_cast<char>((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
    n >>= 7;
  } while (n != 0);
  return out + std::string(bytes);
}

class Conformance : public WithGateway<::testing::TestWithParam<Endpoint>> {
 protected:
  void SetUp() override { Start(); }
  const Endpoint& ep() const { return GetParam(); }

  // A connection on the endpoint, read in the background.
  std::unique_ptr<WsPeer> Open(PeerOptions opt = {}) {
    opt.port = port();
    opt.path = ep().path;
    auto p = WsPeer::Connect(opt);
    if (!p.ok()) {
      ADD_FAILURE() << p.error().Message();
      return nullptr;
    }
    (*p)->StartReading();
    return std::move(*p);
  }

  // The first hello answer that arrives (other messages are passed over).
  std::optional<std::pair<bool, std::string>> HelloAnswer(WsPeer& p) {
    while (std::optional<WsMessage> m = p.Next()) {
      if (auto a = ep().answer(*m)) return a;
    }
    return std::nullopt;
  }

  // Opens a connection and signs in.
  std::unique_ptr<WsPeer> SignedIn() {
    auto p = Open();
    if (!p) return nullptr;
    EXPECT_TRUE(p->SendBinary(ep().hello()));
    auto a = HelloAnswer(*p);
    EXPECT_TRUE(a && a->first) << (a ? a->second : "no answer");
    return p;
  }
};

// ---- Fragments, control frames, close ---------------------------------------------------------

TEST_P(Conformance, FragmentedHelloWithAPingBetweenIsOneMessageAndControlFramesAreAnswered) {
  auto p = Open();
  ASSERT_TRUE(p);
  const std::string hello = ep().hello();
  const size_t third = hello.size() / 3;
  ASSERT_TRUE(p->WriteAll(
      RawFrame{.payload = hello.substr(0, third), .fin = false}.Encode() +
      RawFrame{.opcode = 0x0, .payload = hello.substr(third, third), .fin = false}.Encode() +
      RawFrame{.opcode = 0x9, .payload = "between"}.Encode() +
      RawFrame{.opcode = 0x0, .payload = hello.substr(2 * third)}.Encode()));
  auto a = HelloAnswer(*p);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->first) << a->second;
  EXPECT_TRUE(p->WaitPong("between"));

  const std::string p125(125, 'p');
  ASSERT_TRUE(p->WriteAll(RawFrame{.opcode = 0x9, .payload = p125}.Encode()));
  EXPECT_TRUE(p->WaitPong(p125));

  ASSERT_TRUE(p->WriteAll(RawFrame{.opcode = 0x8, .payload = CloseBody(1000, "done")}.Encode()));
  ASSERT_TRUE(p->WaitClosed());
  EXPECT_EQ(p->CloseCode(), 1000);
}

// Each case on a fresh connection, before the hello and after it: the
// gateway answers with a close frame carrying the case's code.
TEST_P(Conformance, ProtocolErrorsCloseWithTheirCode) {
  struct Case {
    std::string name;
    std::function<std::string(uint64_t limit)> bytes;
    uint16_t code;
  };
  auto one = [](RawFrame f) { return [f](uint64_t) { return f.Encode(); }; };
  auto two = [](RawFrame a, RawFrame b) {
    return [a, b](uint64_t) { return a.Encode() + b.Encode(); };
  };
  const std::vector<Case> cases = {
      {"126-byte ping", one({.opcode = 0x9, .payload = std::string(126, 'p')}), 1002},
      {"fragmented ping",
       two({.opcode = 0x9, .payload = "a", .fin = false}, {.opcode = 0x0, .payload = "b"}), 1002},
      {"continuation of nothing", one({.opcode = 0x0, .payload = "x"}), 1002},
      {"message inside a message", two({.payload = "a", .fin = false}, {.payload = "b"}), 1002},
      {"RSV1", one({.payload = "x", .rsv = 4}), 1002},
      {"opcode 3", one({.opcode = 0x3, .payload = "x"}), 1002},
      {"opcode 11", one({.opcode = 0xB, .payload = "x"}), 1002},
      {"unmasked", one({.payload = "x", .masked = false}), 1002},
      {"1-byte close", one({.opcode = 0x8, .payload = "\x03"}), 1002},
      {"close code 999", one({.opcode = 0x8, .payload = CloseBody(999)}), 1002},
      {"close code 1005", one({.opcode = 0x8, .payload = CloseBody(1005)}), 1002},
      {"length in a longer form than needed", one({.payload = "x", .width = 2}), 1002},
      {"text not UTF-8", one({.opcode = 0x1, .payload = "bad \xc0\xaf"}), 1007},
      {"text not UTF-8 across fragments",
       two({.opcode = 0x1, .payload = "ok \xce", .fin = false}, {.opcode = 0x0, .payload = "A"}),
       1007},
      {"text cut inside a character before an empty last fragment",
       two({.opcode = 0x1, .payload = "cut \xe2\x82", .fin = false},
           {.opcode = 0x0, .payload = ""}),
       1007},
      {"header declaring the limit + 1",
       [](uint64_t limit) { return RawFrame{.declared = limit + 1}.Encode(); }, 1009},
      {"header declaring 2^63-1", one({.declared = (uint64_t{1} << 63) - 1}), 1009},
  };
  for (bool after_hello : {false, true}) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(tc.name + (after_hello ? " after the hello" : " before the hello"));
      auto p = after_hello ? SignedIn() : Open();
      ASSERT_TRUE(p);
      ASSERT_TRUE(p->WriteAll(tc.bytes(after_hello ? ep().limit : kHelloLimit)));
      ASSERT_TRUE(p->WaitClosed());
      EXPECT_EQ(p->CloseCode(), tc.code);
    }
  }
}

// A frame that does not decode as the endpoint's frame (cut short, or a
// string that is not UTF-8 at some depth) ends the connection without an
// answer, before and after the hello.
TEST_P(Conformance, UndecodableFramesEndTheConnectionWithoutAnAnswer) {
  const bool agent = ep().path == kAgentEndpoint.path;
  const std::string hello = ep().hello();
  struct Case {
    std::string name;
    std::string frame;
    bool after_hello;
  };
  // Field numbers: AgentClientFrame hello 1, envelope 2; WebClientFrame
  // request_id 1, hello 2, agent_request 3; ClientHello token 3; the
  // envelopes' request_id 1.
  const std::vector<Case> cases = {
      {"hello cut short", hello.substr(0, hello.size() - 1), false},
      {"not UTF-8 in the hello's token",
       agent ? std::string("\x0a\x03\x1a\x01\xff", 5) : std::string("\x12\x03\x1a\x01\xff", 5),
       false},
      {"not UTF-8 in the frame",
       agent ? std::string("\x12\x03\x0a\x01\xff", 5) : std::string("\x0a\x01\xff", 3), true},
      {"not UTF-8 inside the envelope",
       agent ? std::string("\x12\x05\x0a\x03ok\xff", 7) : std::string("\x1a\x05\x0a\x03ok\xff", 7),
       true},
      {"envelope cut short",
       agent ? std::string("\x12\x05\x0a\x03ok", 6) : std::string("\x1a\x05\x0a\x03ok", 6), true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto p = tc.after_hello ? SignedIn() : Open();
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->SendBinary(tc.frame));
    ASSERT_TRUE(p->WaitClosed());
    EXPECT_FALSE(p->CloseCode().has_value()) << "close code " << *p->CloseCode();
    if (!agent || !tc.after_hello) continue;
    // The agent is offline again.
    auto watcher = TestBrowser::SignIn(port());
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(Eventually([&] {
      watcher->SendBytes(StatusGet("st", "agent-conformance"));
      auto st = watcher->Answer("st");
      return st && st->has_status() && !st->status().online();
    }));
  }
}

// A first frame that holds no hello is refused "hello frame is required"
// with close 4401; text before the hello is skipped, never taken as one.
TEST_P(Conformance, FirstFrameWithoutAHelloIsRefusedAndTextIsSkipped) {
  {
    auto p = Open();
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->SendBinary(UnknownField("only this")));
    auto a = HelloAnswer(*p);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->first);
    EXPECT_EQ(a->second, "hello frame is required");
    ASSERT_TRUE(p->WaitClosed());
    EXPECT_EQ(p->CloseCode(), 4401);
  }
  auto p = Open();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->SendText(ep().hello()));  // a hello in a text message is no hello
  ASSERT_TRUE(p->SendBinary(ep().hello()));
  auto a = HelloAnswer(*p);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->first) << a->second;
}

INSTANTIATE_TEST_SUITE_P(Endpoints, Conformance, ::testing::Values(kAgentEndpoint, kBrowser),
                         [](const ::testing::TestParamInfo<Endpoint>& i) { return i.param.name; });

// ---- Per endpoint -------------------------------------------------------------------------

class ConformanceGateway : public WithGateway<> {};

// "/ws/v2" reads a message of exactly 4 MiB and ends the connection (1009)
// for one byte more, whole or in fragments.
TEST_F(ConformanceGateway, BrowserReadsExactly4MiB) {
  Start();
  gw::WebClientFrame f;
  f.set_request_id("big");
  f.mutable_status_get();  // no agent id: answered with a local error
  const std::string base = f.SerializeAsString();
  const size_t padding =
      4 * kMebibyte - base.size() - 6;  // the unknown field's tag (2) and length (4 bytes)
  const std::string exact = base + UnknownField(std::string(padding, 'x'));
  ASSERT_EQ(exact.size(), 4 * kMebibyte);

  auto b = TestBrowser::SignIn(port());
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->SendBytes(exact));
  EXPECT_EQ(b->LocalError("big"), "agent_id is required");

  // The gateway refuses at the header and reads no further: the rest of the
  // write may fail.
  b->SendBytes(exact + "x");
  ASSERT_TRUE(b->peer().WaitClosed());
  EXPECT_EQ(b->peer().CloseCode(), 1009);

  auto c = TestBrowser::SignIn(port());
  ASSERT_TRUE(c);
  c->peer().WriteAll(
      RawFrame{.payload = exact.substr(0, 2 * kMebibyte), .fin = false}.Encode() +
      RawFrame{.opcode = 0x0, .payload = exact.substr(2 * kMebibyte) + "x"}.Encode());
  ASSERT_TRUE(c->peer().WaitClosed());
  EXPECT_EQ(c->peer().CloseCode(), 1009);
}

// After the hello a browser frame without a payload, and an agent_request
// whose envelope holds only a member the schema does not know, are answered
// with local errors; text (even holding a hello) is skipped. The agent
// endpoint ignores frames and envelopes without a payload and reads on.
TEST_F(ConformanceGateway, FramesWithoutAPayloadAfterTheHello) {
  Start();
  auto agent = TestAgent::SignIn(port(), {.id = "agent-quiet"});
  ASSERT_TRUE(agent);
  auto b = TestBrowser::SignIn(port());
  ASSERT_TRUE(b);

  gw::WebClientFrame empty;
  empty.set_request_id("e-1");
  empty.set_agent_id("agent-quiet");
  ASSERT_TRUE(b->Send(empty));
  EXPECT_EQ(b->LocalError("e-1"), "frame payload is required");

  gw::WebClientFrame request;
  request.set_request_id("e-2");
  request.set_agent_id("agent-quiet");
  request.mutable_agent_request()->set_request_id("q-1");
  std::string bytes = request.SerializeAsString();
  // The envelope (field 3) with one more, unknown member: nested anew.
  gw::GatewayEnvelope env;
  env.set_request_id("q-1");
  const std::string inner = env.SerializeAsString() + UnknownField("?");
  request.clear_agent_request();
  bytes = request.SerializeAsString() + "\x1a" + std::string(1, static_cast<char>(inner.size())) +
          inner;
  ASSERT_TRUE(b->SendBytes(bytes));
  EXPECT_EQ(b->LocalError("e-2"), "agent_request payload is required");

  ASSERT_TRUE(b->peer().SendText(BrowserHello("again").SerializeAsString()));
  ASSERT_TRUE(b->SendBytes(StatusGet("s-1", "agent-quiet")));
  // The first answer to come is the status: the text was no second hello.
  auto st = b->WaitFor([](const gw::WebServerFrame& f) { return !f.request_id().empty(); });
  ASSERT_TRUE(st);
  EXPECT_EQ(st->request_id(), "s-1") << st->DebugString();
  EXPECT_TRUE(st->has_status()) << st->DebugString();

  // The agent: a frame holding only an unknown field, an envelope holding
  // only one, and a hello as text, then a runtime report that shows in the
  // status: the connection read past the others.
  ASSERT_TRUE(agent->peer().SendBinary(UnknownField("x")));
  ASSERT_TRUE(agent->peer().SendBinary(
      "\x12" + std::string(1, static_cast<char>(UnknownField("y").size())) + UnknownField("y")));
  gw::AgentClientFrame hello;
  *hello.mutable_hello() = AgentHello("agent-quiet");
  ASSERT_TRUE(agent->peer().SendText(hello.SerializeAsString()));
  gw::AgentEnvelope report;
  report.set_request_id("runtime-report");
  report.mutable_runtime_status()->set_worker_id("still-reading");
  report.mutable_runtime_status()->set_state("ready");
  ASSERT_TRUE(agent->SendEnvelope(report));
  ASSERT_TRUE(Eventually([&] {
    b->SendBytes(StatusGet("s-2", "agent-quiet"));
    auto f = b->Answer("s-2");
    return f && f->has_status() && f->status().online() &&
           f->status().runtime_worker_id() == "still-reading";
  }));
  EXPECT_FALSE(agent->peer().Closed());
}

// The origin rule on both endpoints.
TEST_F(ConformanceGateway, OriginRule) {
  Start();
  const std::string self = "http://127.0.0.1:" + std::to_string(port());
  struct Case {
    std::optional<std::string> origin;
    int status;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 101},
      {self, 101},
      {"http://localhost:1", 101},
      {"http://[::1]:5", 101},
      {"null", 403},
      {"http://10.0.0.1", 403},
      {"http://127.0.0.1.evil.test", 403},
      {"http://127.0.0.1x:" + std::to_string(port()), 403},
      {"http://[::1].evil", 403},
  };
  for (const char* path : {"/ws/v2", "/ws/v2/agent"}) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(std::string(path) + " Origin " + tc.origin.value_or("(none)"));
      PeerOptions opt{.port = port(), .path = path};
      if (tc.origin) opt.headers = {{"Origin", *tc.origin}};
      int status = 0;
      auto p = WsPeer::Connect(opt, &status);
      EXPECT_EQ(status, tc.status);
      EXPECT_EQ(p.ok(), tc.status == 101);
    }
  }
}

// A refused hello is answered, closed with 4401 and the connection cut at
// once, without waiting for the peer's close answer: peers that never
// answer hold nothing. With the write time-out at 120 s, 130 refused browser
// hellos (more than the 128 browser connections allowed) left unread do not
// keep a browser out, and each refused connection ends long before the
// write time-out. The terminal endpoint's 1013 refusal alike.
TEST_F(ConformanceGateway, RefusedHellosHoldNothing) {
  Start({"-websocket-write-timeout=120s", "-max-terminal-connections=1"});
  std::vector<std::unique_ptr<WsPeer>> refused;
  for (int i = 0; i < 130; ++i) {
    auto p = WsPeer::Connect({.port = port(), .path = "/ws/v2", .answer_close = false});
    ASSERT_TRUE(p.ok()) << i << ": " << p.error().Message();
    ASSERT_TRUE((*p)->SendBinary(BrowserHello("h", "wrong-token").SerializeAsString()));
    auto m = (*p)->Next();  // the refused hello; the close frame behind it stays unread
    ASSERT_TRUE(m && BrowserAnswer(*m)) << i;
    EXPECT_EQ(BrowserAnswer(*m)->second, "unauthorized");
    refused.push_back(std::move(*p));
  }
  auto b = TestBrowser::SignIn(port());
  ASSERT_TRUE(b);
  for (auto& p : refused) {
    ASSERT_TRUE(p->WaitClosed());
    EXPECT_EQ(p->CloseCode(), 4401);
    EXPECT_TRUE(p->WaitEof(30s));
  }

  // The terminal endpoint (one connection allowed): four upgrade while its
  // slot is free; the first to say hello takes it, the others get 1013.
  std::vector<std::unique_ptr<WsPeer>> terminals;
  for (int i = 0; i < 4; ++i) {
    auto p = WsPeer::Connect({.port = port(), .path = "/ws/v2/terminal", .answer_close = false});
    ASSERT_TRUE(p.ok()) << i << ": " << p.error().Message();
    terminals.push_back(std::move(*p));
  }
  for (size_t i = 0; i < terminals.size(); ++i) {
    SCOPED_TRACE(i);
    gw::TerminalClientFrame hello;
    *hello.mutable_hello() = TerminalHello(gw::CLIENT_ROLE_AGENT, "agent-t" + std::to_string(i));
    ASSERT_TRUE(terminals[i]->Send(hello));
    auto m = terminals[i]->Next();
    gw::TerminalServerFrame answer;
    ASSERT_TRUE(m && answer.ParseFromString(m->data) && answer.has_hello());
    if (i == 0) {
      EXPECT_TRUE(answer.hello().ok()) << answer.hello().message();
      continue;
    }
    EXPECT_FALSE(answer.hello().ok());
    ASSERT_TRUE(terminals[i]->WaitClosed());
    EXPECT_EQ(terminals[i]->CloseCode(), 1013);
    EXPECT_EQ(terminals[i]->CloseReason(), "too many terminal connections");
    EXPECT_TRUE(terminals[i]->WaitEof(30s));
  }
}

// A Zstandard frame of `text` whose header asks for a window of 2^`window_log`
// bytes (no content size, so the window is not shrunk to fit).
std::string ZstdWithWindow(std::string_view text, int window_log) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  std::string out(ZSTD_compressBound(text.size()) + 64, '\0');
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  // The input goes in as the start of a stream, so its size is not known
  // when the frame header is made.
  ZSTD_inBuffer i{text.data(), text.size(), 0};
  EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(c, &o, &i, ZSTD_e_continue)));
  ZSTD_inBuffer none{nullptr, 0, 0};
  const size_t left = ZSTD_compressStream2(c, &o, &none, ZSTD_e_end);
  ZSTD_freeCCtx(c);
  EXPECT_EQ(left, 0u);
  out.resize(o.pos);
  return out;
}

// Records and notices built to hurt are each refused with their code; the
// agent stays connected and its run goes on.
TEST_F(ConformanceGateway, HostileIngressIsRefusedAndTheAgentStaysConnected) {
  Start();
  IngressAgent agent(port(), "agent-hostile");
  ASSERT_TRUE(agent.ok());
  const std::string run = "run-h", conv = "conv-h";
  auto ack = [&](const std::string& rid) {
    std::optional<gw::ChatIngressAck> a = agent.AckFor(rid);
    return a ? a->error_code() : std::string("<no answer>");
  };
  ASSERT_EQ(ack(agent.Batch(run, conv, 1, {Token("one")})), "");

  // Checkpoints: 80 MiB of zeros declared as 1 KiB; a frame that needs a
  // 128 MiB window.
  gw::ChatIngressRecord bomb = Checkpoint(1, 1, "[]");
  bomb.mutable_checkpoint()->set_compressed_projection(Zstd(std::string(80 * kMebibyte, '\0')));
  bomb.mutable_checkpoint()->set_uncompressed_bytes(1024);
  EXPECT_EQ(ack(agent.Batch(run, conv, 2, {bomb})), "projection_too_large");
  gw::ChatIngressRecord window = Checkpoint(1, 1, "[]");
  window.mutable_checkpoint()->set_compressed_projection(ZstdWithWindow("[]", 27));
  EXPECT_EQ(ack(agent.Batch(run, conv, 2, {window})), "invalid_projection_compression");

  // Fragments past each limit.
  const std::string record = Token("two").SerializeAsString();
  struct Case {
    std::string name;
    std::function<void(gw::ChatIngressFragment&)> spoil;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"source_seq 0", [](gw::ChatIngressFragment& f) { f.set_source_seq(0); }, "invalid_fragment"},
      {"count 0", [](gw::ChatIngressFragment& f) { f.set_fragment_count(0); },
       "invalid_fragment_index"},
      {"count 2081", [](gw::ChatIngressFragment& f) { f.set_fragment_count(2081); },
       "invalid_fragment_index"},
      {"index = count", [](gw::ChatIngressFragment& f) { f.set_fragment_index(1); },
       "invalid_fragment_index"},
      {"empty chunk", [](gw::ChatIngressFragment& f) { f.clear_encoded_record_chunk(); },
       "fragment_chunk_too_large"},
      {"65,537-byte chunk",
       [](gw::ChatIngressFragment& f) {
         f.set_encoded_record_chunk(std::string(65537, 'x'));
         f.set_encoded_record_bytes(65537);
       },
       "fragment_chunk_too_large"},
      {"declared 0", [](gw::ChatIngressFragment& f) { f.set_encoded_record_bytes(0); },
       "fragment_record_too_large"},
      {"declared 68,157,441",
       [](gw::ChatIngressFragment& f) { f.set_encoded_record_bytes(68157441); },
       "fragment_record_too_large"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string rid = agent.Send([&](gw::AgentEnvelope& env) {
      gw::ChatIngressFragment* f = env.mutable_chat_ingress_fragment();
      f->set_run_id(run);
      f->set_conversation_id(conv);
      f->set_source_seq(2);
      f->set_fragment_index(0);
      f->set_fragment_count(1);
      f->set_encoded_record_chunk(record);
      f->set_encoded_record_bytes(record.size());
      f->set_sha256(Sha256(record));
      tc.spoil(*f);
    });
    EXPECT_EQ(ack(rid), tc.code);
  }

  // A resume entry without next_seq.
  const std::string resume = agent.Send([&](gw::AgentEnvelope& env) {
    gw::ChatIngressRunResume* r = env.mutable_chat_ingress_resume()->add_runs();
    r->set_run_id(run);
    r->set_conversation_id(conv);
  });
  EXPECT_EQ(ack(resume), "invalid_resume");

  // Still connected, and the run goes on where it was.
  std::optional<gw::ChatIngressAck> next = agent.AckFor(agent.Batch(run, conv, 2, {Token("two")}));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->action(), gw::ChatIngressAck::CONTINUE) << next->ShortDebugString();
  EXPECT_EQ(next->committed_through(), 2u);
  EXPECT_FALSE(agent.agent().peer().Closed());
}

}  // namespace
}  // namespace bellwick::e2e
