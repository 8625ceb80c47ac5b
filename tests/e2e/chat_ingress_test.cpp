// The reliable chat ingress against the real gateway: a test agent on
// "/ws/v2/agent" streams numbered records (deltas, checkpoints, terminals,
// fragments, resume notices) and reads the acknowledgements; a test browser
// on "/ws/v2" follows the conversation and checks what reaches it.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "proto/v2/gateway_ws.pb.h"
#include "support/gateway_process.h"
#include "support/ingress_agent.h"
#include "support/peers.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ack = gw::ChatIngressAck;
using Rec = gw::ChatIngressRecord;
using nlohmann::json;

constexpr Millis kIngressWait{15000};

void ExpectAck(const std::optional<Ack>& a, Ack::Action action, const std::string& code,
               uint64_t committed, bool terminal = false) {
  ASSERT_TRUE(a) << "no acknowledgement";
  EXPECT_EQ(a->action(), action) << a->ShortDebugString();
  EXPECT_EQ(a->error_code(), code) << a->ShortDebugString();
  EXPECT_EQ(a->committed_through(), committed);
  EXPECT_EQ(a->expected_next(), committed + 1);
  EXPECT_EQ(a->terminal_committed(), terminal);
}

// A browser that follows conversations and reads their chat events.
class Watcher {
 public:
  explicit Watcher(std::unique_ptr<TestBrowser> b) : b_(std::move(b)) {}
  bool ok() const { return b_ != nullptr; }
  TestBrowser& browser() { return *b_; }

  void Subscribe(const std::string& agent, const std::string& conv) {
    std::string rid = b_->Request(agent, [&](gw::WebClientFrame& f) {
      f.mutable_chat_subscribe()->set_conversation_id(conv);
    });
    auto a = b_->Answer(rid);
    ASSERT_TRUE(a && a->has_chat_subscribed()) << (a ? a->ShortDebugString() : "no answer");
  }
  // The next chat event of `conv`: the payload as sent (keys in their order).
  std::optional<nlohmann::ordered_json> Next(const std::string& conv, Millis limit = kIngressWait) {
    auto f = b_->WaitFor(
        [&](const gw::WebServerFrame& x) {
          return x.has_chat_event() && x.chat_event().conversation_id() == conv;
        },
        limit);
    if (!f) return std::nullopt;
    auto j = nlohmann::ordered_json::parse(f->chat_event().payload_json(), nullptr, false);
    EXPECT_TRUE(j.is_object()) << f->chat_event().payload_json();
    EXPECT_EQ(j["seq"], f->chat_event().seq());
    return j;
  }

 private:
  std::unique_ptr<TestBrowser> b_;
};

void ExpectByteOrderedKeys(const nlohmann::ordered_json& ev) {
  std::vector<std::string> keys;
  for (auto it = ev.begin(); it != ev.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << ev.dump();
  for (const char* k : {"conversation_id", "run_id", "seq", "type"})
    EXPECT_TRUE(ev.contains(k)) << k << " missing in " << ev.dump();
}

class ChatIngressE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    GatewayOptions o;
    o.args = {"-chat-start-timeout=30s", "-chat-render-start-timeout=30s"};
    auto g = GatewayProcess::Start(std::move(o));
    ASSERT_TRUE(g.ok()) << g.error().Message();
    gateway_ = std::move(*g);
  }
  void TearDown() override {
    if (gateway_) gateway_->Stop(SIGTERM, 10s);
  }
  std::unique_ptr<IngressAgent> NewAgent(const std::string& id) {
    auto a = std::make_unique<IngressAgent>(gateway_->port(), id);
    EXPECT_TRUE(a->ok());
    return a;
  }
  std::unique_ptr<Watcher> NewWatcher() {
    auto w = std::make_unique<Watcher>(TestBrowser::SignIn(gateway_->port()));
    EXPECT_TRUE(w->ok());
    return w;
  }

  std::unique_ptr<GatewayProcess> gateway_;
};

// The whole road: the browser submits, the agent streams a delta and a
// terminal with a compressed projection, the browser sees every event.
TEST_F(ChatIngressE2E, SubmitStreamAndFinish) {
  auto agent = NewAgent("agent-1");
  auto watcher = NewWatcher();
  ASSERT_TRUE(agent->ok() && watcher->ok());
  watcher->Subscribe("agent-1", "conv-1");

  std::string rid = watcher->browser().Request("agent-1", [](gw::WebClientFrame& f) {
    auto* c = f.mutable_chat_command();
    c->set_type("chat.submit");
    c->mutable_request()->set_conversation_id("conv-1");
    c->mutable_request()->set_client_request_id("req-1");
    c->mutable_request()->set_message("hello");
    c->mutable_request()->set_execution_mode("tools");
  });
  auto accepted = watcher->browser().Answer(rid);
  ASSERT_TRUE(accepted && accepted->has_chat_accepted())
      << (accepted ? accepted->ShortDebugString() : "none");
  const std::string run = accepted->chat_accepted().run_id();
  auto command = agent->NextOther();
  ASSERT_TRUE(command && command->has_chat_command());
  EXPECT_EQ(command->request_id(), run);

  const std::string b1 = agent->Batch(run, "conv-1", 1, {Token("Hel")});
  ExpectAck(agent->AckFor(b1), Ack::CONTINUE, "", 1);
  const std::string projection =
      R"([{"id":"u1","kind":"user","text":"hello"},{"id":"a1","kind":"assistant","text":"Hel"}])";
  Rec last = Terminal(1, 1, projection);
  last.mutable_terminal()->set_content_complete(true);
  const std::string b2 = agent->Batch(run, "conv-1", 2, {last});
  ExpectAck(agent->AckFor(b2), Ack::CONTINUE, "", 2, true);
  auto ack = agent->AckFor(b2);
  EXPECT_EQ(ack->run_id(), run);
  EXPECT_EQ(ack->conversation_id(), "conv-1");

  const std::vector<std::string> want = {"user_message", "run_started", "token",
                                         "run_content_snapshot", "run_finished"};
  std::vector<nlohmann::ordered_json> got;
  for (size_t i = 0; i < want.size(); ++i) {
    auto ev = watcher->Next("conv-1");
    ASSERT_TRUE(ev) << "event " << i << " missing";
    got.push_back(*ev);
  }
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(got[i].dump());
    EXPECT_EQ(got[i]["type"], want[i]);
    EXPECT_EQ(got[i]["seq"], static_cast<int64_t>(i) + 1);
    EXPECT_EQ(got[i]["run_id"], run);
    EXPECT_EQ(got[i]["conversation_id"], "conv-1");
    ExpectByteOrderedKeys(got[i]);
  }
  EXPECT_EQ(got[2]["text"], "Hel");
  EXPECT_EQ(got[3]["entries_json"], projection);
  EXPECT_EQ(got[3]["sha256"], Sha256(projection));
  EXPECT_EQ(got[3]["content_complete"], true);
  EXPECT_EQ(got[4]["status"], "completed");
}

// Gaps, checkpoints, refused records and replays of committed batches.
TEST_F(ChatIngressE2E, GapsRefusalsAndReplays) {
  auto agent = NewAgent("agent-1");
  auto watcher = NewWatcher();
  ASSERT_TRUE(agent->ok() && watcher->ok());
  watcher->Subscribe("agent-1", "conv-g");
  const std::string run = "run-g";

  ExpectAck(agent->AckFor(agent->Batch(run, "conv-g", 1, {Token("a")})), Ack::CONTINUE, "", 1);
  auto gap = agent->AckFor(agent->Batch(run, "conv-g", 3, {Token("c")}));
  ExpectAck(gap, Ack::REPLAY_FROM_EXPECTED, "sequence_gap", 1);
  EXPECT_EQ(gap->error_message(), "producer sequence gap detected");
  auto again = agent->AckFor(agent->Batch(run, "conv-g", 3, {Token("c")}));
  ExpectAck(again, Ack::SEND_CHECKPOINT, "checkpoint_required", 1);
  EXPECT_EQ(again->error_message(), "gateway cursor is outside the retained replay window");

  // Refused records, each with its code.
  Rec badHash = Checkpoint(1, 1, "[]");
  badHash.mutable_checkpoint()->set_sha256(std::string(64, '0'));
  ExpectAck(agent->AckFor(agent->Batch(run, "conv-g", 2, {badHash})), Ack::REJECTED,
            "projection_hash_mismatch", 1);
  Rec tooLarge = Checkpoint(1, 1, "[]");
  tooLarge.mutable_checkpoint()->set_uncompressed_bytes(64ull * 1024 * 1024 + 1);
  ExpectAck(agent->AckFor(agent->Batch(run, "conv-g", 2, {tooLarge})), Ack::REJECTED,
            "projection_too_large", 1);
  ExpectAck(agent->AckFor(agent->Batch(run, "conv-g", 2, {Rec()})), Ack::REJECTED, "invalid_record",
            1);

  // The gap bridged by a checkpoint, then a replay of committed batches.
  ExpectAck(agent->AckFor(agent->Batch(run, "conv-g", 3, {Checkpoint(2, 1, "[]"), Token("d")})),
            Ack::CONTINUE, "", 4);
  ExpectAck(agent->AckFor(agent->Batch(run, "conv-g", 1, {Token("a")})), Ack::CONTINUE, "", 4);
  ExpectAck(agent->AckFor(agent->Batch(run, "conv-g", 3, {Checkpoint(2, 1, "[]"), Token("d")})),
            Ack::CONTINUE, "", 4);
  ExpectAck(agent->AckFor(agent->Batch(run, "conv-g", 5, {Token("e")})), Ack::CONTINUE, "", 5);

  // The browser saw each record once, in order.
  std::vector<std::string> seen;
  for (;;) {
    auto ev = watcher->Next("conv-g");
    ASSERT_TRUE(ev);
    std::string t = (*ev)["type"];
    if (t == "token") t += ":" + (*ev)["text"].get<std::string>();
    seen.push_back(t);
    if (t == "token:e") break;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"run_started", "token:a", "run_content_snapshot",
                                            "token:d", "token:e"}));
}

// A record sent in fragments is joined and committed; a reconnecting agent
// resumes its run and the browser sees every event exactly once.
TEST_F(ChatIngressE2E, FragmentsAndResume) {
  auto agent = NewAgent("agent-1");
  auto watcher = NewWatcher();
  ASSERT_TRUE(agent->ok() && watcher->ok());
  watcher->Subscribe("agent-1", "conv-f");
  const std::string run = "run-f";
  ExpectAck(agent->AckFor(agent->Batch(run, "conv-f", 1, {Token("one")})), Ack::CONTINUE, "", 1);

  // A checkpoint of about 200 KiB in four chunks, sent in the order 3, 1, 0, 2.
  std::string text = "[";
  for (int i = 0; i < 2000; ++i) {
    if (i) text += ",";
    text += json{{"id", "a" + std::to_string(i)},
                 {"kind", "assistant"},
                 {"text", std::string(80, 'x') + std::to_string(i * 7919)}}
                .dump();
  }
  text += "]";
  Rec cp = Checkpoint(1, 1, text);
  const std::string bytes = cp.SerializeAsString();
  const size_t n = 4, step = (bytes.size() + n - 1) / n;
  ASSERT_LE(step, 65536u);
  std::vector<std::string> rids;
  for (size_t i : {3u, 1u, 0u, 2u}) {
    rids.push_back(agent->Send([&](gw::AgentEnvelope& env) {
      auto* f = env.mutable_chat_ingress_fragment();
      f->set_run_id(run);
      f->set_conversation_id("conv-f");
      f->set_source_seq(2);
      f->set_fragment_index(static_cast<uint32_t>(i));
      f->set_fragment_count(n);
      f->set_encoded_record_chunk(bytes.substr(i * step, step));
      f->set_encoded_record_bytes(bytes.size());
      f->set_sha256(Sha256(bytes));
    }));
  }
  ExpectAck(agent->AckFor(rids.back()), Ack::CONTINUE, "", 2);
  for (size_t i = 0; i + 1 < rids.size(); ++i) EXPECT_EQ(agent->AckCount(rids[i]), 0u);

  // The agent sends record 3 but loses the connection before reading its
  // answer; a new connection resumes.
  agent->Batch(run, "conv-f", 3, {Token("three")});
  agent->AckFor(agent->Batch(run, "conv-f", 4, {Token("four")}));
  agent.reset();
  auto back = NewAgent("agent-1");
  ASSERT_TRUE(back->ok());
  const std::string resume = back->Send([&](gw::AgentEnvelope& env) {
    auto* r = env.mutable_chat_ingress_resume();
    auto* e = r->add_runs();
    e->set_run_id(run);
    e->set_conversation_id("conv-f");
    e->set_replay_from_seq(3);
    e->set_replay_through_seq(4);
    e->set_next_seq(5);
    auto* unknown = r->add_runs();
    unknown->set_run_id("run-unknown");
    unknown->set_conversation_id("conv-f");
    unknown->set_next_seq(9);
  });
  auto acks = back->Acks(resume, 2);
  ASSERT_EQ(acks.size(), 2u);
  ExpectAck(acks[0], Ack::CONTINUE, "", 4);  // nothing is missing
  ExpectAck(acks[1], Ack::SEND_CHECKPOINT, "checkpoint_required", 0);
  // The agent replays what it was unsure of and goes on.
  ExpectAck(
      back->AckFor(back->Batch(run, "conv-f", 3, {Token("three"), Token("four"), Token("five")})),
      Ack::CONTINUE, "", 5);
  ExpectAck(back->AckFor(back->Batch(run, "conv-f", 6, {Terminal(5, 2, "[]")})), Ack::CONTINUE, "",
            6, true);

  std::vector<std::string> seen;
  for (;;) {
    auto ev = watcher->Next("conv-f");
    ASSERT_TRUE(ev);
    std::string t = (*ev)["type"];
    if (t == "token") t += ":" + (*ev)["text"].get<std::string>();
    if (t == "run_content_snapshot") {
      EXPECT_EQ((*ev)["history_required"], false);
    }
    seen.push_back(t);
    if (t == "run_finished") break;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"run_started", "token:one", "run_content_snapshot",
                                            "token:three", "token:four", "token:five",
                                            "run_content_snapshot", "run_finished"}));
}

// While one agent's 32 MiB checkpoint is decoded, another agent's small
// batches are still acknowledged. The figures are reported, not asserted.
TEST_F(ChatIngressE2E, IngressStaysResponsiveDuringLargeCheckpoint) {
  auto big = NewAgent("agent-big");
  auto small = NewAgent("agent-small");
  ASSERT_TRUE(big->ok() && small->ok());
  ExpectAck(small->AckFor(small->Batch("run-s", "conv-s", 1, {Token("warm")})), Ack::CONTINUE, "",
            1);

  // 32 MiB of transcript that compresses to a few MiB.
  std::string text = "[";
  uint64_t x = 88172645463325252ull;
  while (text.size() < 32u * 1024 * 1024) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    if (text.size() > 1) text += ",";
    text += "{\"id\":\"a" + std::to_string(x % 100000) + "\",\"kind\":\"assistant\",\"text\":\"" +
            std::string(200, static_cast<char>('a' + x % 26)) + std::to_string(x) + "\"}";
  }
  text += "]";
  Rec cp = Checkpoint(0, 1, text);
  std::printf("[ figures  ] checkpoint: %zu bytes of JSON, %zu compressed\n", text.size(),
              cp.checkpoint().compressed_projection().size());

  const auto sentAt = Clock::now();
  const std::string bigRid = big->Batch("run-b", "conv-b", 1, {cp});
  std::vector<double> latenciesMs;
  uint64_t seq = 2;
  bool bigDone = false;
  while (!bigDone && Clock::now() - sentAt < 120s) {
    const auto t0 = Clock::now();
    const std::string rid =
        small->Batch("run-s", "conv-s", seq, {Token("t" + std::to_string(seq))});
    auto a = small->AckFor(rid, 30000ms);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->action(), Ack::CONTINUE);
    EXPECT_EQ(a->committed_through(), seq);
    latenciesMs.push_back(
        std::chrono::duration<double, std::milli>(*small->AckedAt(rid) - t0).count());
    ++seq;
    bigDone = big->AckedAt(bigRid).has_value();
  }
  auto bigAck = big->AckFor(bigRid, 120000ms);
  ExpectAck(bigAck, Ack::CONTINUE, "", 1);
  const double bigMs =
      std::chrono::duration<double, std::milli>(*big->AckedAt(bigRid) - sentAt).count();
  std::sort(latenciesMs.begin(), latenciesMs.end());
  ASSERT_FALSE(latenciesMs.empty());
  const double median = latenciesMs[latenciesMs.size() / 2];
  const double worst = latenciesMs.back();
  std::printf(
      "[ figures  ] 32 MiB checkpoint acknowledged after %.1f ms; meanwhile %zu small "
      "batches, ack latency median %.2f ms, max %.2f ms\n",
      bigMs, latenciesMs.size(), median, worst);
  RecordProperty("big_checkpoint_ms", std::to_string(bigMs));
  RecordProperty("small_ack_median_ms", std::to_string(median));
  RecordProperty("small_ack_max_ms", std::to_string(worst));
}

// A browser that stops reading falls behind its conversation: once its
// socket, its writer's lane and its subscription queue are full, the
// gateway ends the subscription with a reset instead of holding the events
// or the agent back.
TEST(ChatIngressOverflow, StalledSubscriberGetsAResetAndTheAgentIsNeverHeldBack) {
  GatewayOptions o;
  // Long enough that the stalled browser is neither written off nor timed
  // out while it is not reading.
  o.args = {"-chat-start-timeout=30s", "-chat-render-start-timeout=30s",
            "-websocket-write-timeout=120s", "-websocket-heartbeat-period=120s"};
  auto g = GatewayProcess::Start(std::move(o));
  ASSERT_TRUE(g.ok()) << g.error().Message();
  std::unique_ptr<GatewayProcess> gateway = std::move(*g);

  IngressAgent agent(gateway->port(), "agent-r");
  ASSERT_TRUE(agent.ok());
  // Reads its socket only while the test waits for a frame.
  Watcher watcher(TestBrowser::SignIn(gateway->port(), {.background = false}));
  ASSERT_TRUE(watcher.ok());
  watcher.Subscribe("agent-r", "conv-r");

  std::string rid = watcher.browser().Request("agent-r", [](gw::WebClientFrame& f) {
    auto* c = f.mutable_chat_command();
    c->set_type("chat.submit");
    c->mutable_request()->set_conversation_id("conv-r");
    c->mutable_request()->set_client_request_id("req-r");
    c->mutable_request()->set_message("go");
    c->mutable_request()->set_execution_mode("tools");
  });
  auto accepted = watcher.browser().Answer(rid);
  ASSERT_TRUE(accepted && accepted->has_chat_accepted());
  const std::string run = accepted->chat_accepted().run_id();

  // About 48 MiB of deltas, far more than loopback buffers and the lanes
  // hold; every batch is acknowledged while the browser reads nothing.
  const std::string text(2048, 'x');
  uint64_t seq = 1;
  for (int b = 0; b < 48; ++b) {
    std::vector<Rec> records;
    for (int i = 0; i < 512; ++i) records.push_back(Token(text));
    const std::string id = agent.Batch(run, "conv-r", seq, std::move(records));
    ExpectAck(agent.AckFor(id), Ack::CONTINUE, "", seq + 511);
    seq += 512;
  }

  auto reset = watcher.browser().WaitFor(
      [](const gw::WebServerFrame& f) { return f.has_chat_subscription_reset(); }, Millis{60000});
  ASSERT_TRUE(reset) << "no chat_subscription_reset";
  EXPECT_EQ(reset->agent_id(), "agent-r");
  EXPECT_TRUE(reset->request_id().empty());
  EXPECT_EQ(reset->chat_subscription_reset().conversation_id(), "conv-r");

  // The connection stays usable: a new subscription is answered.
  watcher.Subscribe("agent-r", "conv-r");
  gateway->Stop(SIGTERM, 10s);
}

}  // namespace
}  // namespace bellwick::e2e
