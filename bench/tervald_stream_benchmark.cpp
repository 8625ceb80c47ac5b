// The headless runtime's token path, end to end: a fake chat-completions
// provider in this process, the tervald program, the gateway program and a
// browser on "/ws/v2" in this process, all over loopback.
//
//   build-rel/bench/tervald_stream_benchmark
//   build-rel/bench/tervald_stream_benchmark --benchmark_filter=FirstToken
//
// Cases:
//   BM_FirstToken/<runs>/<path>  time from the first byte the agent has to
//                                the browser's first token event, <runs>
//                                conversations at once; path 0: tervald (the
//                                provider's first streamed byte: its request
//                                arrives and the first piece follows at
//                                once), path 1: the floor, the same gateway
//                                and browser fed by a test agent that sends
//                                its delta as soon as the command arrives
//   BM_Pieces/<n>                one run whose reply is n 1-character pieces
//                                sent as fast as the provider can
//   BM_ToolCalls/<n>             one run whose first reply asks for n tool
//                                calls (list_dir) in one round, the second
//                                answers "done": time from the command to
//                                the browser's run_finished (over the
//                                runtime's cap of calls per round, the run
//                                fails at once)
// Figures (counters):
//   p50_ms, p99_ms               first-token latency over every run
//   pieces_per_s, deltas_per_s   at the browser (first request -> last token)
//   pieces_per_delta             pieces coalesced into one token event
//   provider_alone_pieces_per_s  the provider client with a null callback on
//                                the same stream, in this process
//   ratio_to_provider_alone      pieces_per_s / provider_alone_pieces_per_s
//   run_end_ms                   command to run_finished (BM_ToolCalls)
// Runs against the gateway and tervald programs of the same build tree;
// build it in Release without sanitizers for meaningful figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "support/gateway_process.h"
#include "support/peers.h"
#include "support/tervald_process.h"
#include "tervald/ingress.h"
#include "tervald/provider.h"
#include "tervald/testing.h"

namespace bellwick {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
namespace gw = ::bellwick::gateway::v2;
using tervald::testing::FakeProvider;
using tervald::testing::Reply;

constexpr e2e::Millis kWait{30000};
const std::string kAgent = "agent-tervald-bench";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A record for the floor agent's batches.
gw::ChatIngressRecord Checkpoint(uint64_t seq, const std::string& prompt, bool terminal) {
  rt::Result<tervald::Projection> p = tervald::newProjection({tervald::UserEntry(prompt)});
  gw::ChatIngressRecord r;
  auto fill = [&](auto* m) {
    m->set_covers_through_seq(seq - 1);
    m->set_revision(seq);
    m->set_compressed_projection(p->compressed);
    m->set_uncompressed_bytes(p->json.size());
    m->set_sha256(p->sha256);
  };
  if (terminal) {
    fill(r.mutable_terminal());
    r.mutable_terminal()->set_state("completed");
    r.mutable_terminal()->set_content_complete(true);
  } else {
    fill(r.mutable_checkpoint());
  }
  return r;
}

// One gateway, one browser, and either tervald (with the fake provider) or
// the floor agent.
class Rig {
 public:
  explicit Rig(bool floor) : floor_(floor) {
    auto g = e2e::GatewayProcess::Start(
        {.args = {"-chat-start-timeout=30s", "-chat-render-start-timeout=30s"}});
    if (!g) {
      error_ = g.error().Message();
      return;
    }
    gateway_ = std::move(*g);
    if (floor_) {
      e2e::AgentOptions o;
      o.id = kAgent;
      o.on_envelope = [this](e2e::TestAgent& a, const gw::GatewayEnvelope& env) {
        FloorAnswer(a, env);
      };
      agent_ = e2e::TestAgent::SignIn(gateway_->port(), std::move(o));
      if (!agent_) error_ = "the floor agent did not sign in";
    } else {
      auto t = e2e::TervaldProcess::Start(
          {.gateway = "ws://127.0.0.1:" + std::to_string(gateway_->port()) + "/ws/v2/agent",
           .agent_id = kAgent,
           .provider_url = provider_.BaseURL(),
           .env = {"BELLWICK_TERVALD_CONCURRENCY=8"}});
      if (!t) {
        error_ = t.error().Message();
        return;
      }
      tervald_ = std::move(*t);
      if (!tervald_->process().WaitForStderr("tervald signed into the gateway", kWait)) {
        error_ = "tervald did not sign in: " + tervald_->process().Stderr();
        return;
      }
      watcher_ = std::thread([this] { WatchRequests(); });
    }
    browser_ = e2e::TestBrowser::SignIn(gateway_->port());
    if (!browser_) error_ = "the browser did not sign in";
  }
  ~Rig() {
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
    if (tervald_) tervald_->Stop(SIGTERM, kWait);
    agent_.reset();
    if (gateway_) gateway_->Stop(SIGTERM, kWait);
  }
  const std::string& error() const { return error_; }
  FakeProvider& provider() { return provider_; }

  // When the agent got the first byte of each conversation's answer.
  std::optional<Clock::time_point> Started(const std::string& conv) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = started_.find(conv);
    if (it == started_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<Clock::time_point> WaitStarted(const std::string& conv) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, kWait, [&] { return started_.count(conv) > 0; });
    auto it = started_.find(conv);
    if (it == started_.end()) return std::nullopt;
    return it->second;
  }

  // Why the rig cannot run `conv` (its start or the subscription failed);
  // "" when it is subscribed.
  std::string Ready(const std::string& conv) {
    if (!error_.empty()) return error_;
    return Subscribe(conv) ? "" : "subscription failed";
  }
  bool Subscribe(const std::string& conv) {
    std::string rid = browser_->Request(kAgent, [&](gw::WebClientFrame& f) {
      f.mutable_chat_subscribe()->set_conversation_id(conv);
    });
    auto a = browser_->Answer(rid, kWait);
    return a && a->has_chat_subscribed();
  }
  void Submit(const std::string& conv) {
    browser_->Request(kAgent, [&](gw::WebClientFrame& f) {
      auto* c = f.mutable_chat_command();
      c->set_type("chat.submit");
      c->mutable_request()->set_conversation_id(conv);
      c->mutable_request()->set_client_request_id("req-" + conv);
      c->mutable_request()->set_message("go " + conv);
    });
  }
  // Hands each chat event's payload and arrival to `seen` until a
  // run_finished; when that arrived, or nullopt when none came.
  std::optional<Clock::time_point> UntilFinished(
      const std::function<void(const json&, Clock::time_point)>& seen) {
    for (;;) {
      auto ev = NextEvent();
      if (!ev) return std::nullopt;
      json p = json::parse(ev->first.payload_json());
      if (p["type"] == "run_finished") return ev->second;
      seen(p, ev->second);
    }
  }
  // The next chat event of any conversation, and when it arrived.
  std::optional<std::pair<gw::ChatStreamEvent, Clock::time_point>> NextEvent() {
    auto f =
        browser_->WaitFor([](const gw::WebServerFrame& x) { return x.has_chat_event(); }, kWait);
    if (!f) return std::nullopt;
    return std::make_pair(f->chat_event(), Clock::now());
  }

 private:
  void Mark(const std::string& conv) {
    std::lock_guard<std::mutex> lock(mu_);
    started_.emplace(conv, Clock::now());
    cv_.notify_all();
  }
  // The provider's request arrives; its reply's first piece is written
  // right after it.
  void WatchRequests() {
    size_t seen = 0;
    while (!stop_) {
      if (!provider_.WaitForRequests(seen + 1, 200ms)) continue;
      auto reqs = provider_.Requests();
      for (; seen < reqs.size(); ++seen) {
        json body = reqs[seen].JSON();
        if (!body.is_object()) continue;
        std::string prompt = body["messages"][1]["content"];
        Mark(prompt.substr(3));
      }
    }
  }
  // The floor agent: a checkpoint, the token delta (the clock starts), the
  // terminal.
  void FloorAnswer(e2e::TestAgent& a, const gw::GatewayEnvelope& env) {
    if (!env.has_chat_command() || env.chat_command().type() != "chat.submit") return;
    const std::string run = env.request_id();
    const std::string conv = env.chat_command().request().conversation_id();
    const std::string prompt = env.chat_command().request().message();
    auto send = [&](uint64_t seq, gw::ChatIngressRecord r) {
      gw::AgentEnvelope out;
      out.set_request_id("ingress-" + run + "-" + std::to_string(seq));
      auto* b = out.mutable_chat_ingress_batch();
      b->set_run_id(run);
      b->set_conversation_id(conv);
      b->set_first_seq(seq);
      *b->add_records() = std::move(r);
      a.SendEnvelope(out);
    };
    send(1, Checkpoint(1, prompt, false));
    gw::ChatIngressRecord delta;
    delta.mutable_delta()->set_event_json(tervald::TokenEvent(1, "x").dump());
    delta.mutable_delta()->set_worker_id(kAgent);
    Mark(conv);
    send(2, std::move(delta));
    send(3, Checkpoint(3, prompt, true));
  }

  bool floor_;
  std::string error_;
  FakeProvider provider_;
  std::unique_ptr<e2e::GatewayProcess> gateway_;
  std::unique_ptr<e2e::TervaldProcess> tervald_;
  std::unique_ptr<e2e::TestAgent> agent_;
  std::unique_ptr<e2e::TestBrowser> browser_;
  std::thread watcher_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Clock::time_point> started_;
};

void BM_FirstToken(benchmark::State& state) {
  const int runs = static_cast<int>(state.range(0));
  const bool floor = state.range(1) == 1;
  const int rounds = runs == 1 ? 200 : 60;
  for (auto _ : state) {
    Rig rig(floor);
    if (!rig.error().empty()) {
      state.SkipWithError(rig.error().c_str());
      return;
    }
    std::vector<double> lat;
    auto t0 = Clock::now();
    // A browser may send 100 frames a second (a burst of 200): each round's
    // subscriptions and commands start 11 ms apart on average, so the rate
    // limit never answers in the runtime's place.
    auto next = Clock::now();
    for (int r = 0; r < rounds; ++r) {
      std::this_thread::sleep_until(next);
      next = Clock::now() + std::chrono::milliseconds(11 * 2 * runs);
      std::vector<std::string> convs;
      for (int i = 0; i < runs; ++i) {
        convs.push_back("c" + std::to_string(r) + "-" + std::to_string(i));
        if (!rig.Subscribe(convs.back())) {
          state.SkipWithError("subscription failed");
          return;
        }
        if (!floor) rig.provider().Push(Reply::Stream().Content("x").Finish().Done());
      }
      for (const auto& c : convs) rig.Submit(c);
      std::map<std::string, Clock::time_point> first;
      size_t finished = 0;
      while (finished < convs.size()) {
        auto ev = rig.NextEvent();
        if (!ev) {
          state.SkipWithError("a run did not finish");
          return;
        }
        json p = json::parse(ev->first.payload_json());
        if (p["type"] == "token") first.emplace(ev->first.conversation_id(), ev->second);
        if (p["type"] == "run_finished") ++finished;
      }
      for (const auto& c : convs) {
        auto started = rig.Started(c);
        if (started && first.count(c)) lat.push_back(Ms(first[c] - *started));
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    state.counters["p50_ms"] = Percentile(lat, 0.50);
    state.counters["p99_ms"] = Percentile(lat, 0.99);
    state.counters["samples"] = static_cast<double>(lat.size());
  }
}
BENCHMARK(BM_FirstToken)
    ->ArgNames({"runs", "floor"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_Pieces(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    // The provider client alone, null callback, same stream.
    double alone = 0;
    {
      FakeProvider fake;
      fake.SetFallback(Reply::Stream().Repeat("x", n).Finish().Done());
      auto provider = tervald::NewProvider(fake.BaseURL(), "k", "m", 4096, 2min);
      auto a0 = Clock::now();
      auto got = provider->complete(rt::Background(), {{"user", "go"}}, {}, nullptr);
      if (!got || got->Text.size() != n) {
        state.SkipWithError("the provider alone lost pieces");
        return;
      }
      alone = static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - a0).count();
    }
    Rig rig(false);
    if (std::string why = rig.Ready("pieces"); !why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    rig.provider().Push(Reply::Stream().Repeat("x", n).Finish().Done());
    rig.Submit("pieces");
    size_t pieces = 0, deltas = 0;
    Clock::time_point last{};
    if (!rig.UntilFinished([&](const json& p, Clock::time_point at) {
          if (p["type"] != "token") return;
          pieces += p["text"].get<std::string>().size();
          ++deltas;
          last = at;
        })) {
      state.SkipWithError("the run did not finish");
      return;
    }
    auto started = rig.WaitStarted("pieces");
    if (!started || pieces != n) {
      state.SkipWithError("pieces were lost");
      return;
    }
    const double secs = std::chrono::duration<double>(last - *started).count();
    state.SetIterationTime(secs);
    state.counters["pieces_per_s"] = static_cast<double>(pieces) / secs;
    state.counters["deltas_per_s"] = static_cast<double>(deltas) / secs;
    state.counters["pieces_per_delta"] = static_cast<double>(pieces) / static_cast<double>(deltas);
    state.counters["provider_alone_pieces_per_s"] = alone;
    state.counters["ratio_to_provider_alone"] = static_cast<double>(pieces) / secs / alone;
  }
}
BENCHMARK(BM_Pieces)->Arg(200000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ToolCalls(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Rig rig(false);
    if (std::string why = rig.Ready("calls"); !why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    Reply calls = Reply::Stream();
    for (int i = 0; i < n; ++i)
      calls.ToolCall(i, "call_" + std::to_string(i), "function", "list_dir", "{}");
    rig.provider().Push(calls.Finish("tool_calls").Done());
    rig.provider().SetFallback(Reply::Stream().Content("done").Finish().Done());
    const auto t0 = Clock::now();
    rig.Submit("calls");
    std::optional<Clock::time_point> end = rig.UntilFinished([](const json&, Clock::time_point) {});
    if (!end) {
      state.SkipWithError("the run did not finish");
      return;
    }
    const double secs = std::chrono::duration<double>(*end - t0).count();
    state.SetIterationTime(secs);
    state.counters["run_end_ms"] = secs * 1000;
    state.counters["calls"] = n;
  }
}
BENCHMARK(BM_ToolCalls)
    ->Arg(128)
    ->Arg(1000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bellwick

BENCHMARK_MAIN();
