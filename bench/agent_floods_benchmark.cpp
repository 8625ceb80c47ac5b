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
// Then four floods of work that one message causes, each on a fresh
// gateway, with the peak resident size during the flood (VmHWM, started
// anew before it) above the size before it:
//
//   batch        one batch of 24 checkpoints whose 64 MiB projections are a
//                few KiB each on the wire (decoded one at a time: ~64 MiB)
//   empty        a 16 MiB batch of empty records (refused "invalid_batch";
//                the decode keeps 1,025 of its 8 million records)
//   resume       three resumes of 1.5 million runs under new run ids (each
//                answered for 512 runs and refused for the rest; the agent's
//                cursors stay within 1,024), and the slowest of another
//                agent's acknowledgements meanwhile
//   terminal     300 terminal sessions with 1 MiB titles (refused as
//                oversized), then 300 of 12 KiB (kept up to 4 MiB), and 4
//                browsers that sign in and read nothing (the hello replay)
//
//   build-rel/bench/agent_floods_benchmark [deltas|floods|all]   (default all)
//
// Runs against the gateway program of the same build tree; build it in
// Release without sanitizers for meaningful figures.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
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
    std::printf("%-14s sent %7.1f MiB  rss %7.1f MiB  growth %7.1f MiB  (%s)\n", phase, sent_mib,
                now / 1024.0, (now - start_kib) / 1024.0, bound);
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
bool Acked(e2e::IngressAgent& agent, const std::string& run, const std::string& conv,
           uint64_t first, std::vector<gw::ChatIngressRecord> records) {
  const uint64_t last = first + records.size() - 1;
  const std::string rid = agent.Batch(run, conv, first, std::move(records));
  std::optional<gw::ChatIngressAck> ack = agent.AckFor(rid, 60s);
  const bool ok =
      ack && ack->action() == gw::ChatIngressAck::CONTINUE && ack->committed_through() >= last;
  if (!ok) {
    static int shown = 0;
    if (shown++ < 5) {
      std::fprintf(stderr, "%s: %s\n", conv.c_str(),
                   ack ? ack->ShortDebugString().c_str() : "no acknowledgement");
    }
  }
  return ok;
}

int StreamPhases() {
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
    if (!Acked(agent, "run-deltas", "conv-deltas", seq++,
               {e2e::Checkpoint(0, 1, Transcript(1024))}))
      ++missing;
    double sent = 0;
    while (sent < 280 * kMiB) {
      std::vector<gw::ChatIngressRecord> records;
      for (int i = 0; i < 16; ++i) records.push_back(e2e::Token(delta));
      if (!Acked(agent, "run-deltas", "conv-deltas", seq, std::move(records))) ++missing;
      seq += 16;
      sent += 16.0 * delta.size();
    }
    meter.Report("deltas", sent / kMiB,
                 "stream: 4096 events / 8 MiB after the 16 MiB protected range");
  }

  // Checkpoints of large, well-compressed projections.
  {
    const std::string text = Transcript(4 << 20);
    for (int i = 0; i < 49; ++i) {
      const std::string id = std::to_string(i);
      if (!Acked(agent, "run-ckpt-" + id, "conv-ckpt-" + id, 1, {e2e::Checkpoint(0, 1, text)}))
        ++missing;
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

// ---- Floods of work from one message ----------------------------------------------------

// The peak resident size of a flood above the size before it.
struct PeakMeter {
  pid_t pid;
  int64_t before_kib = 0;
  explicit PeakMeter(pid_t p) : pid(p) {
    bench::ResetPeakRss(pid);
    before_kib = bench::RssKiB(pid);
  }
  void Report(const char* flood, const std::string& note) const {
    const int64_t peak = bench::PeakRssKiB(pid);
    std::printf("%-9s rss before %7.1f MiB  peak %7.1f MiB  peak growth %7.1f MiB  (%s)\n", flood,
                before_kib / 1024.0, peak / 1024.0, (peak - before_kib) / 1024.0, note.c_str());
    std::fflush(stdout);
  }
};

struct Flood {
  std::unique_ptr<e2e::GatewayProcess> gateway;
  std::unique_ptr<e2e::IngressAgent> agent;
  bool Start(const std::string& id) {
    auto g = e2e::GatewayProcess::Start({});
    if (!g.ok()) {
      std::fprintf(stderr, "gateway: %s\n", g.error().Message().c_str());
      return false;
    }
    gateway = std::move(*g);
    agent = std::make_unique<e2e::IngressAgent>(gateway->port(), id,
                                                std::vector<std::string>{"CHAT_INGRESS_V1"});
    if (!agent->ok()) std::fprintf(stderr, "the agent did not sign in\n");
    std::this_thread::sleep_for(1s);
    return agent->ok();
  }
  pid_t pid() const { return gateway->process().pid(); }
};

int BatchFlood() {
  Flood f;
  if (!f.Start("agent-batch")) return 1;
  std::vector<gw::ChatIngressRecord> records = e2e::Checkpoints(24, e2e::ArrayText(64u << 20));
  size_t wire = 0;
  for (const auto& r : records) wire += r.ByteSizeLong();
  PeakMeter meter(f.pid());
  const auto t0 = std::chrono::steady_clock::now();
  const std::string rid = f.agent->Batch("run-batch", "conv-batch", 1, std::move(records));
  std::optional<gw::ChatIngressAck> ack = f.agent->AckFor(rid, 600s);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  char note[160];
  std::snprintf(note, sizeof note, "%.1f KiB on the wire, %s in %.1f s", wire / 1024.0,
                ack ? gw::ChatIngressAck::Action_Name(ack->action()).c_str() : "no answer", secs);
  meter.Report("batch", note);
  return ack ? 0 : 1;
}

int EmptyRecordsFlood() {
  Flood f;
  if (!f.Start("agent-empty")) return 1;
  const std::string frame = e2e::EmptyRecordsFrame(16u << 20, "rid-empty");
  PeakMeter meter(f.pid());
  f.agent->agent().peer().SendBinary(frame);
  std::optional<gw::ChatIngressAck> ack = f.agent->AckFor("rid-empty", 600s);
  meter.Report("empty", std::string("16 MiB on the wire: ") +
                            (ack ? ack->error_code() + " " + ack->error_message()
                                 : std::string("no answer")));
  return 0;
}

int ResumeFlood() {
  Flood f;
  if (!f.Start("agent-resume")) return 1;
  e2e::IngressAgent victim(f.gateway->port(), "agent-victim");
  if (!victim.ok()) return 1;
  PeakMeter meter(f.pid());
  double slowest = 0;
  size_t answers = 0;
  uint64_t seq = 1;
  for (int round = 0; round < 3; ++round) {
    const std::string rid = f.agent->Send([&](gw::AgentEnvelope& env) {
      for (int i = 0; i < 1500000; ++i) {
        gw::ChatIngressRunResume* r = env.mutable_chat_ingress_resume()->add_runs();
        r->set_run_id("r" + std::to_string(round) + "-" + std::to_string(i));
        r->set_conversation_id("conv-resume");
        r->set_next_seq(1);
      }
    });
    // Another agent's acknowledgements while the resume is handled.
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
      const auto t = std::chrono::steady_clock::now();
      std::optional<gw::ChatIngressAck> ack =
          victim.AckFor(victim.Batch("run-v", "conv-v", seq++, {e2e::Token("v")}));
      if (!ack) break;
      slowest = std::max(
          slowest,
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    }
    std::this_thread::sleep_for(2s);  // the answers arrive (or the session ends)
    answers += f.agent->AckCount(rid);
  }
  char note[200];
  std::snprintf(note, sizeof note,
                "3 x 1.5M runs: %zu answers; another agent's slowest acknowledgement %.1f ms",
                answers, slowest);
  meter.Report("resume", note);
  return 0;
}

int TerminalFlood() {
  Flood f;
  if (!f.Start("agent-terminal")) return 1;
  f.agent->Send([](gw::AgentEnvelope& env) {
    env.mutable_settings_sync()->set_settings_json(R"({"remote":{"enableWebTerminal":true}})");
  });
  PeakMeter meter(f.pid());
  auto sessions = [&](const char* prefix, size_t title) {
    const std::string text(title, 't');
    for (int i = 0; i < 300; ++i) {
      f.agent->Send([&](gw::AgentEnvelope& env) {
        gw::TerminalEvent* ev = env.mutable_terminal_event();
        ev->set_kind("created");
        ev->set_session_id(prefix + std::to_string(i));
        ev->mutable_session()->set_id(prefix + std::to_string(i));
        ev->mutable_session()->set_title(text);
      });
    }
  };
  sessions("big-", 1 << 20);
  sessions("mid-", 12 << 10);
  (void)f.agent->AckFor(f.agent->Batch("run-pace", "conv-pace", 1, {e2e::Token("p")}), 120s);
  std::vector<std::unique_ptr<e2e::TestBrowser>> browsers;
  for (int i = 0; i < 4; ++i) {
    auto b = e2e::TestBrowser::Connect(f.gateway->port(), {.background = false});
    if (!b.ok()) break;
    (*b)->Send(e2e::BrowserHello());  // and never read
    browsers.push_back(std::move(*b));
  }
  std::this_thread::sleep_for(5s);  // the replays are queued
  meter.Report("terminal", "300 x 1 MiB + 300 x 12 KiB sessions, 4 stalled browsers");
  return 0;
}

int Main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "all";
  int rc = 0;
  if (what == "all" || what == "deltas") rc |= StreamPhases();
  if (what == "all" || what == "floods") {
    rc |= BatchFlood();
    rc |= EmptyRecordsFlood();
    rc |= ResumeFlood();
    rc |= TerminalFlood();
  }
  return rc;
}

}  // namespace
}  // namespace bellwick

int main(int argc, char** argv) { return bellwick::Main(argc, argv); }
