// What one agent can make the gateway hold, against the per-agent bounds of
// its conversation streams and chat-queue records. One agent floods a fresh
// gateway in four phases, and the gateway's resident memory is read after
// each (after the gateway's heap trimmer has run, from /proc):
//
//   deltas       a checkpoint, then 280 MiB of 64 KiB deltas into one
//                conversation (bounded by the stream's own limits once the
//                protected range passes 16 MiB: 4096 events, 8 MiB)
//   checkpoints  49 conversations, each one checkpoint of a 4 MiB text
//                (about 10 KiB on the wire)
//   conversations 150 conversations of one 1 MiB delta each
//   queue        150 chat-queue reports of 1 MiB under new conversation ids
//
// The streams of one agent together hold at most 64 MiB of events and kept
// snapshots, and its chat-queue records at most 16 MiB; each line prints the
// growth since the start beside those bounds. The figures include what the
// allocator keeps after the trim, so they are an upper bound of what is held.
//
//   build-rel/bench/agent_floods_benchmark
//
// Runs against the gateway program of the same build tree; build it in
// Release without sanitizers for meaningful figures.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "load_support.h"
#include "support/gateway_process.h"
#include "support/ingress_agent.h"

namespace bellwick {
namespace {

using namespace std::chrono_literals;
namespace gw = ::bellwick::gateway::v2;

constexpr double kMiB = 1024.0 * 1024.0;
// Before each reading: the gateway's heap trimmer gives freed memory back
// once a minute.
constexpr std::chrono::seconds kSettle{65};

struct Meter {
  pid_t pid;
  int64_t start_kib;
  void Report(const char* phase, double sent_mib, const char* bound) const {
    std::this_thread::sleep_for(kSettle);
    const int64_t now = bench::RssKiB(pid);
    std::printf("%-14s sent %7.1f MiB  rss %7.1f MiB  growth %7.1f MiB  (%s)\n", phase, sent_mib, now / 1024.0,
                (now - start_kib) / 1024.0, bound);
    std::fflush(stdout);
  }
};

// A projection of about `bytes` of JSON: assistant entries of 200 letters.
std::string Transcript(size_t bytes) {
  std::string text = "[";
  for (int i = 0; text.size() < bytes; ++i) {
    if (i) text += ",";
    text += "{\"id\":\"a" + std::to_string(i) + "\",\"kind\":\"assistant\",\"text\":\"" +
            std::string(200, static_cast<char>('a' + i % 26)) + "\"}";
  }
  return text + "]";
}

// Sends one batch and waits for its acknowledgement; false when none came
// or it did not commit the batch.
bool Acked(e2e::IngressAgent& agent, const std::string& run, const std::string& conv, uint64_t first,
           std::vector<gw::ChatIngressRecord> records) {
  const uint64_t last = first + records.size() - 1;
  const std::string rid = agent.Batch(run, conv, first, std::move(records));
  std::optional<gw::ChatIngressAck> ack = agent.AckFor(rid, 60s);
  const bool ok = ack && ack->action() == gw::ChatIngressAck::CONTINUE && ack->committed_through() >= last;
  if (!ok) {
    static int shown = 0;
    if (shown++ < 5) {
      std::fprintf(stderr, "%s: %s\n", conv.c_str(), ack ? ack->ShortDebugString().c_str() : "no acknowledgement");
    }
  }
  return ok;
}

int Main() {
  auto g = e2e::GatewayProcess::Start({});
  if (!g.ok()) {
    std::fprintf(stderr, "gateway: %s\n", g.error().Message().c_str());
    return 1;
  }
  e2e::GatewayProcess& gw = **g;
  e2e::IngressAgent agent(gw.port(), "agent-flood", {"CHAT_INGRESS_V1"});
  if (!agent.ok()) {
    std::fprintf(stderr, "the agent did not sign in\n");
    return 1;
  }
  std::this_thread::sleep_for(1s);
  const Meter meter{gw.process().pid(), bench::RssKiB(gw.process().pid())};
  std::printf("start          rss %7.1f MiB\n", meter.start_kib / 1024.0);
  int missing = 0;

  // One conversation: a checkpoint protects what follows it until the
  // protected range is full; 280 MiB of deltas then meet the stream limits.
  {
    const std::string delta(64 << 10, 'd');
    uint64_t seq = 1;
    if (!Acked(agent, "run-deltas", "conv-deltas", seq++, {e2e::Checkpoint(0, 1, Transcript(1024))})) ++missing;
    double sent = 0;
    while (sent < 280 * kMiB) {
      std::vector<gw::ChatIngressRecord> records;
      for (int i = 0; i < 16; ++i) records.push_back(e2e::Token(delta));
      if (!Acked(agent, "run-deltas", "conv-deltas", seq, std::move(records))) ++missing;
      seq += 16;
      sent += 16.0 * delta.size();
    }
    meter.Report("deltas", sent / kMiB, "stream: 4096 events / 8 MiB after the 16 MiB protected range");
  }

  // Checkpoints of large, well-compressed projections.
  {
    const std::string text = Transcript(4 << 20);
    for (int i = 0; i < 49; ++i) {
      const std::string id = std::to_string(i);
      if (!Acked(agent, "run-ckpt-" + id, "conv-ckpt-" + id, 1, {e2e::Checkpoint(0, 1, text)})) ++missing;
    }
    meter.Report("checkpoints", 49 * 4.0, "agent: 64 MiB of events and snapshots");
  }

  // Many conversations of one large delta each.
  {
    const std::string delta(1 << 20, 'c');
    for (int i = 0; i < 150; ++i) {
      const std::string id = std::to_string(i);
      if (!Acked(agent, "run-conv-" + id, "conv-many-" + id, 1, {e2e::Token(delta)})) ++missing;
    }
    meter.Report("conversations", 150.0, "agent: 256 streams, 64 MiB");
  }

  // Chat-queue reports under new ids (no acknowledgement: paced by a
  // round trip of a small batch every ten reports).
  {
    const std::string snapshot = "\"" + std::string((1 << 20) - 2, 'q') + "\"";
    for (int i = 0; i < 150; ++i) {
      agent.Send([&](gw::AgentEnvelope& env) {
        gw::ChatQueueEvent* q = env.mutable_chat_queue_event();
        q->set_conversation_id("conv-queue-" + std::to_string(i));
        q->set_snapshot_json(snapshot);
        q->set_revision(1);
      });
      if (i % 10 == 9 && !Acked(agent, "run-pace", "conv-pace", static_cast<uint64_t>(i / 10 + 1),
                                {e2e::Token("p")})) {
        ++missing;
      }
    }
    meter.Report("queue", 150.0, "agent: 256 records, 16 MiB");
  }

  if (missing) std::printf("batches not committed: %d\n", missing);
  return missing == 0 ? 0 : 1;
}

}  // namespace
}  // namespace bellwick

int main() { return bellwick::Main(); }
