// What one agent sends is bounded before the work it causes: floods of
// large checkpoints, of empty records, of resume entries and of decodes from
// many agents. The heap figures are the test process's own
// (the ingress and the frame decode run in it); the others go through the
// real gateway program. Each prints its figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/pbws/agent_frame.h"
#include "rt/runtime.h"
#include "session/conv_store.h"
#include "session/ingress.h"
#include "support/gateway_process.h"
#include "support/heap_peak.h"
#include "support/ingress_agent.h"
#include "support/peers.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ack = gw::ChatIngressAck;

constexpr size_t kMiBytes = 1 << 20;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ---- Heap of the ingress and of the frame decode ----------------------------------------

// Six checkpoints of large projections in one batch: each is decoded and
// committed before the next is decoded, so the batch never holds more than
// one decoded projection (all six at once would be three times the bound).
// The projections are 16 MiB here (the validation of a 64 MiB one takes 5 s
// in the sanitizer build, and a loaded machine runs many such tests at
// once); the benchmark's batch flood has 24 of the 64 MiB ones.
TEST(AgentFloods, CheckpointsOfOneBatchAreDecodedOneAtATime) {
  rt::IoPool pool(2);
  session::conversationStreamStore::Callbacks cb;
  cb.isOnline = [](std::string_view) { return true; };
  cb.retainFinishedSnapshot = [](std::string_view) { return false; };
  auto store = std::make_shared<session::conversationStreamStore>(
      boost::asio::any_io_executor(), std::move(cb), session::ConvStoreOptions{});
  auto ingress = std::make_shared<session::chatIngress>(store);
  constexpr size_t kCheckpoints = 6;
  constexpr size_t kProjection = 16 * kMiBytes;
  auto batch = std::make_shared<gw::ChatIngressBatch>();
  batch->set_run_id("run-1");
  batch->set_conversation_id("conv-1");
  batch->set_first_seq(1);
  size_t wire = 0;
  {
    const std::string text = ArrayText(kProjection);
    for (gw::ChatIngressRecord& r : Checkpoints(kCheckpoints, text))
      *batch->add_records() = std::move(r);
    wire = batch->ByteSizeLong();
  }

  HeapPeak peak;
  auto done = boost::asio::co_spawn(
      pool.Executor(), ingress->ingestChatIngressBatch("agent-1", batch), boost::asio::use_future);
  ASSERT_EQ(done.wait_for(170s), std::future_status::ready);
  session::AckRef ack = done.get();
  const size_t growth = peak.Growth();
  std::printf(
      "%zu checkpoints of %zu MiB (%.1f KiB on the wire): peak heap growth %.1f MiB (bound %zu "
      "MiB)\n",
      kCheckpoints, kProjection / kMiBytes, wire / 1024.0, growth / double(kMiBytes),
      2 * kProjection / kMiBytes);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->action(), Ack::CONTINUE) << ack->ShortDebugString();
  EXPECT_EQ(ack->committed_through(), kCheckpoints);
  EXPECT_LT(growth, 2 * kProjection);
}

// A 16 MiB batch of empty records decodes into a bounded batch (a decode
// of all of them took a hundred times the wire size), and the agent gets the
// refusal of the batch.
TEST(AgentFloods, ABatchOfEmptyRecordsStaysNearItsWireSizeAndIsRefused) {
  constexpr size_t kWire = 16 * kMiBytes;
  {
    std::string bytes = EmptyRecordsFrame(kWire, "rid-1");
    gw::AgentClientFrame frame;
    HeapPeak peak;
    ASSERT_FALSE(pbws::DecodeAgentClientFrame(std::move(bytes), frame));
    const size_t growth = peak.Growth();
    std::printf(
        "16 MiB batch of empty records: %d records decoded, peak heap growth %.1f MiB (bound %zu "
        "MiB)\n",
        frame.envelope().chat_ingress_batch().records_size(), growth / double(kMiBytes),
        4 * kWire / kMiBytes);
    EXPECT_EQ(frame.envelope().chat_ingress_batch().records_size(),
              static_cast<int>(session::kMaxChatIngressBatchRecords + 1));
    EXPECT_LT(growth, 4 * kWire);
  }

  auto g = GatewayProcess::Start({});
  ASSERT_TRUE(g.ok()) << g.error().Message();
  IngressAgent agent((*g)->port(), "agent-empty-records");
  ASSERT_TRUE(agent.ok());
  ASSERT_TRUE(agent.agent().peer().SendBinary(EmptyRecordsFrame(kWire, "rid-empty")));
  std::optional<Ack> ack = agent.AckFor("rid-empty", 60s);
  ASSERT_TRUE(ack) << "no answer to the batch";
  EXPECT_EQ(ack->action(), Ack::REJECTED);
  EXPECT_EQ(ack->error_code(), "invalid_batch");
  EXPECT_EQ(ack->error_message(), "chat ingress batch carries more than 1024 records");
  // The agent stays signed in and its next batch is taken.
  std::string rid = agent.Batch("run-after", "conv-after", 1, {Token("x")});
  std::optional<Ack> next = agent.AckFor(rid);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->action(), Ack::CONTINUE);
}

// ---- Through the gateway ------------------------------------------------------------------

// While 16 agents keep decodes busy (each one batch of 24 checkpoints of
// 64 MiB whose text is not JSON: decompressed, hashed and scanned, then
// refused), a fresh agent signs in and the operator re-issues a token:
// neither waits for the decodes, which run on a pool of their own. (The
// agents are 16 and not 16 sessions of one agent: a replaced session's
// envelopes are not dispatched, so only what each one had handed over
// before the next signed in would be decoding.)
TEST(AgentFloods, SignInAndTokenReissueDoNotQueueBehindDecodes) {
  auto g = GatewayProcess::Start({});
  ASSERT_TRUE(g.ok()) << g.error().Message();
  GatewayProcess& gwp = **g;
  const std::string fresh = "agent-2a3b4c5d-6e7f-4a8b-9c0d-1e2f3a4b5c6d";

  // Not JSON: an array that never closes, so the whole text is scanned.
  std::string text = ArrayText(64 * kMiBytes);
  text.back() = ' ';
  const std::vector<gw::ChatIngressRecord> records = Checkpoints(24, text);
  std::string().swap(text);
  std::vector<std::unique_ptr<IngressAgent>> flooders;
  for (int i = 0; i < 16; ++i) {
    auto a = std::make_unique<IngressAgent>(gwp.port(), "agent-flood-" + std::to_string(i));
    ASSERT_TRUE(a->ok()) << "flooding agent " << i;
    a->Batch("run-flood", "conv-flood", 1, records);
    flooders.push_back(std::move(a));
  }

  const Clock::time_point t0 = Clock::now();
  auto signedIn = std::async(std::launch::async,
                             [&] { return std::make_unique<IngressAgent>(gwp.port(), fresh); });
  ASSERT_EQ(signedIn.wait_for(10s), std::future_status::ready)
      << "the fresh agent's sign-in queued";
  const double signInMs = Ms(Clock::now() - t0);
  std::unique_ptr<IngressAgent> agent = signedIn.get();
  ASSERT_TRUE(agent->ok());

  const Clock::time_point t1 = Clock::now();
  auto reissued = std::async(std::launch::async, [&] {
    return gwp.Fetch(
        {.method = "POST", .target = "/api/agents/" + fresh + "/token", .headers = {gwp.Bearer()}});
  });
  ASSERT_EQ(reissued.wait_for(10s), std::future_status::ready) << "the token re-issue queued";
  const double reissueMs = Ms(Clock::now() - t1);
  rt::Result<HttpResponse> r = reissued.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 200) << r->body;
  std::printf("16 agents flooding decodes: fresh sign-in %.1f ms, token re-issue %.1f ms\n",
              signInMs, reissueMs);

  // Each flooding batch is refused after the decode of its first checkpoint.
  for (auto& a : flooders) {
    std::optional<Ack> ack = a->AckFor("ing-1", 120s);
    ASSERT_TRUE(ack) << "a flooding batch was not answered";
    EXPECT_EQ(ack->error_code(), "invalid_projection_json") << ack->ShortDebugString();
  }
}

// A resume of 100,000 runs is answered for its first 512 runs and refused
// for the rest (one answer more), all of them delivered, while another
// agent's batches are acknowledged meanwhile.
TEST(AgentFloods, ALargeResumeIsAnsweredWithinItsBoundAndAnotherAgentIsAcknowledged) {
  auto g = GatewayProcess::Start({});
  ASSERT_TRUE(g.ok()) << g.error().Message();
  IngressAgent victim((*g)->port(), "agent-victim");
  IngressAgent flooder((*g)->port(), "agent-resumer");
  ASSERT_TRUE(victim.ok() && flooder.ok());
  const std::string rid = flooder.Send([](gw::AgentEnvelope& env) {
    for (int i = 0; i < 100000; ++i) {
      gw::ChatIngressRunResume* r = env.mutable_chat_ingress_resume()->add_runs();
      r->set_run_id("run-" + std::to_string(i));
      r->set_conversation_id("conv-resume");
      r->set_next_seq(1);
    }
  });
  double slowest = 0;
  for (uint64_t seq = 1; seq <= 20; ++seq) {
    const Clock::time_point t = Clock::now();
    std::optional<Ack> ack = victim.AckFor(victim.Batch("run-v", "conv-v", seq, {Token("v")}));
    slowest = std::max(slowest, Ms(Clock::now() - t));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->committed_through(), seq);
  }
  std::vector<Ack> acks = flooder.Acks(rid, session::kMaxChatIngressResumeRuns + 1, 60s);
  std::printf(
      "resume of 100000 runs: %zu answers; another agent's slowest of 20 acknowledgements %.1f "
      "ms\n",
      acks.size(), slowest);
  ASSERT_EQ(acks.size(), session::kMaxChatIngressResumeRuns + 1);
  for (size_t i = 0; i < session::kMaxChatIngressResumeRuns; ++i) {
    EXPECT_EQ(acks[i].action(), Ack::SEND_CHECKPOINT);
    EXPECT_EQ(acks[i].run_id(), "run-" + std::to_string(i));
  }
  EXPECT_EQ(acks.back().error_code(), "invalid_resume");
  // Still signed in: a batch after the resume is answered.
  std::optional<Ack> after =
      flooder.AckFor(flooder.Batch("run-0", "conv-resume", 1, {Checkpoint(0, 1, "[]")}));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->action(), Ack::CONTINUE) << after->ShortDebugString();
}

}  // namespace
}  // namespace bellwick::e2e
