// Terminal streams through the gateway on loopback, against a plain
// WebSocket echo on the same machine as the floor.
//
//   build-rel/bench/terminal_benchmark
//   build-rel/bench/terminal_benchmark --benchmark_filter=Output/10
//
// Benchmarks and their figures (counters):
//   Output/N     the agent side sends 16 KiB "output" frames, N browser sides
//                attached to the session receive them: mb_per_s is what one
//                browser receives per second (MiB), the slowest of them
//   OutputFloor  16 KiB frames echoed by a plain WebSocket server, the same
//                window in flight: mb_per_s of the echoed stream
//   Keystroke    a browser side's 1-byte "input" goes to the agent side,
//                which answers with one "output" frame; one keystroke in
//                flight: p50_us, p99_us per round trip
//   KeystrokeFloor  the same frame echoed by the plain server
// The agent keeps at most kWindow frames ahead of the slowest browser: the
// gateway never waits for a browser (a browser side 1024 frames behind is
// cut), so a real agent's output is bounded by the terminal itself. The
// gateway program of the same build tree runs on one half of the cores and
// the load generator on the other (build in Release without sanitizers for
// meaningful figures).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "load_support.h"
#include "net/server.h"
#include "net/websocket.h"
#include "proto/v2/gateway.pb.h"
#include "proto/v2/gateway_ws.pb.h"
#include "rt/chan.h"
#include "rt/loop_pool.h"
#include "rt/runtime.h"
#include "support/gateway_process.h"

namespace bellwick {
namespace {

using namespace std::chrono_literals;
namespace gw = ::bellwick::gateway::v2;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

constexpr const char* kAgentID = "agent-bench";
constexpr const char* kSession = "s1";
constexpr size_t kFrameBytes = 16 << 10;
constexpr uint64_t kOutputFrames = 20000;
// In frames, not bytes: 256 frames of 16 KiB are 4 MiB under way to the slowest browser. Keep it
// well below the 1024 frames at which a browser side is cut.
constexpr uint64_t kWindow = 256;
// Measured round trips only; both keystroke benchmarks run 500 more before them and leave those
// out of the figures.
constexpr int kKeystrokes = 5000;
constexpr size_t kLoops = 4;  // loop 0: the agent; the others: browsers

// Bridges the benchmark's own thread to a loop: the task is spawned on `ex` and the caller blocks
// until its result comes through a channel. Never call it from the loop that `ex` belongs to,
// since the wait would block the thread the task needs. T must be default-constructible, because
// T{} stands for "no result".
template <class T, class Executor>
T RunOn(const Executor& ex, awaitable<T> task) {
  // Room for one item lets TrySend store the result even when the caller has not begun to wait.
  // The channel is shared, so a task that finishes after the caller gave up still has somewhere to
  // write.
  auto done = rt::MakeChan<T>(1);
  // The coroutine lambda takes the task and channel as parameters, which are moved or copied into
  // its frame. Captures would live in the temporary lambda and be gone by the time the coroutine
  // resumes.
  rt::Spawn(
      ex,
      [](awaitable<T> t, rt::ChanPtr<T> out) -> awaitable<void> {
        (void)out->TrySend(co_await std::move(t));
      }(std::move(task), done),
      "bench task");
  rt::RecvResult<T> r = done->RecvBlocking(120s);
  // After 120 s without a result the caller gets a null socket, false or an empty vector, and each
  // caller treats that as failure. The task itself is not cancelled here.
  return r.ok() ? std::move(*r.item) : T{};
}

// Opens a loopback WebSocket, offering the same subprotocol that the echo server accepts. A failed
// dial becomes a null pointer and its error is dropped, so callers can only test for null.
awaitable<net::WebSocketPtr> Dial(uint16_t port, std::string path) {
  net::DialOptions d;
  d.url = "ws://127.0.0.1:" + std::to_string(port) + path;
  d.subprotocols = {"bellwick.v2.pb"};
  rt::Result<net::WebSocketPtr> ws = co_await net::Dial(std::move(d));
  co_return ws ? *ws : nullptr;
}

// The next frame of the given type that decodes, or none.
template <class Frame>
awaitable<std::optional<Frame>> ReadFrame(const net::WebSocketPtr& ws) {
  for (;;) {
    // The 10 s limit covers one message, not the whole search: a message that does not decode is
    // passed over and the wait starts afresh.
    rt::Result<net::Message> m = co_await ws->ReadMessage(10s);
    if (!m) co_return std::nullopt;
    Frame f;
    if (f.ParseFromString(m->data)) co_return f;
  }
}

// The agent on the agent endpoint: turns both Remote switches on and
// announces the session, then stays signed in.
awaitable<net::WebSocketPtr> SignInAgent(uint16_t port) {
  // The caller must keep the returned socket for as long as the agent is to stay signed in;
  // Terminals does so in agentEnvelopes.
  net::WebSocketPtr ws = co_await Dial(port, "/ws/v2/agent");
  if (!ws) co_return nullptr;
  gw::AgentClientFrame hello;
  gw::ClientHello* h = hello.mutable_hello();
  h->set_protocol_version(2);
  h->set_role(gw::CLIENT_ROLE_AGENT);
  h->set_token(e2e::kTestGatewayToken);
  h->set_agent_id(kAgentID);
  h->add_capabilities("CHAT_INGRESS_V1");
  // WriteBinary yields an error value, so a true result means the write failed. The same test is
  // used for each write below.
  if (co_await ws->WriteBinary(hello.SerializeAsString(), 10s)) co_return nullptr;
  std::optional<gw::AgentServerFrame> answer = co_await ReadFrame<gw::AgentServerFrame>(ws);
  // An answer that holds something other than a hello fails here too: protobuf then returns a
  // default hello, whose ok is false.
  if (!answer || !answer->hello().ok()) co_return nullptr;
  gw::AgentClientFrame settings;
  settings.mutable_envelope()->mutable_settings_sync()->set_settings_json(
      R"({"remote":{"enableWebTerminal":true,"enableWebSshTerminal":true}})");
  gw::AgentClientFrame created;
  gw::TerminalEvent* ev = created.mutable_envelope()->mutable_terminal_event();
  ev->set_kind("created");
  ev->set_session_id(kSession);
  ev->mutable_session()->set_id(kSession);
  ev->mutable_session()->set_kind("local");
  // The settings go out before the session is announced. Neither write waits for an answer, so the
  // gateway may still be working on them when this returns; BM_Output's warm-up loop allows for
  // that.
  if (co_await ws->WriteBinary(settings.SerializeAsString(), 10s)) co_return nullptr;
  if (co_await ws->WriteBinary(created.SerializeAsString(), 10s)) co_return nullptr;
  co_return ws;
}

// Signs in one side of the terminal endpoint; `role` alone decides between agent and browser, and
// both name the same agent id so that they meet. Returns null unless the hello is answered with
// ok.
awaitable<net::WebSocketPtr> SignInTerminal(uint16_t port, gw::ClientRole role) {
  net::WebSocketPtr ws = co_await Dial(port, "/ws/v2/terminal");
  if (!ws) co_return nullptr;
  gw::TerminalClientFrame hello;
  hello.mutable_hello()->set_protocol_version(2);
  hello.mutable_hello()->set_role(role);
  hello.mutable_hello()->set_token(e2e::kTestGatewayToken);
  hello.mutable_hello()->set_agent_id(kAgentID);
  if (co_await ws->WriteBinary(hello.SerializeAsString(), 10s)) co_return nullptr;
  std::optional<gw::TerminalServerFrame> answer = co_await ReadFrame<gw::TerminalServerFrame>(ws);
  co_return answer && answer->hello().ok() ? ws : nullptr;
}

// Builds a serialized frame for the bench session. The sequence number is left unset and reads as
// 0, so code that matches answers by number builds its own frames.
std::string ClientFrame(std::string kind, std::string stream, std::string data = "") {
  gw::TerminalClientFrame f;
  f.mutable_frame()->set_kind(std::move(kind));
  f.mutable_frame()->set_stream_id(std::move(stream));
  f.mutable_frame()->set_session_id(kSession);
  f.mutable_frame()->set_data(std::move(data));
  return f.SerializeAsString();
}

// A gateway with the agent signed in on both endpoints and `browsers`
// browser sides attached to the session (their attach frames read off the
// agent side).
struct Terminals {
  // Declared first and therefore destroyed last, after the sockets that are connected to it. Null
  // when the gateway did not start.
  std::unique_ptr<e2e::GatewayProcess> gateway;
  net::WebSocketPtr agentEnvelopes, agent;
  std::vector<net::WebSocketPtr> browsers;
  // Empty means that everything is in place; otherwise the other members may be filled only in
  // part.
  std::string error;
};

// Builds the set-up in a fixed order: gateway, agent on both endpoints, then the browsers one by
// one. On failure it returns what exists so far with `error` set, and the caller still has to pass
// that to StopTerminals.
Terminals StartTerminals(rt::LoopPool& loops, const bench::CoreSplit& cores, int browsers) {
  Terminals t;
  {
    // Covers only the start of the gateway, since a child process inherits the CPU affinity of the
    // thread that creates it. The inner block ends the pinning before this thread goes on with the
    // load side.
    std::optional<bench::ScopedAffinity> onServerCores;
    if (cores.ok) onServerCores.emplace(cores.server);
    auto g = e2e::GatewayProcess::Start({});
    if (!g) {
      t.error = g.error().Message();
      return t;
    }
    t.gateway = std::move(*g);
  }
  const uint16_t port = t.gateway->port();
  // The envelope endpoint comes first because that sign-in also announces the session the terminal
  // sides refer to.
  t.agentEnvelopes = RunOn(loops.At(0), SignInAgent(port));
  t.agent = RunOn(loops.At(0), SignInTerminal(port, gw::CLIENT_ROLE_AGENT));
  if (!t.agentEnvelopes || !t.agent) {
    t.error = "agent sign-in failed";
    return t;
  }
  for (int i = 0; i < browsers; ++i) {
    // Spreads browsers over loops 1 to 3 and leaves loop 0 to the agent. With 10 browsers, numbers
    // 0, 3, 6 and 9 share loop 1, and loops 2 and 3 get three each.
    const auto loop = loops.At(1 + static_cast<size_t>(i) % (kLoops - 1));
    net::WebSocketPtr b = RunOn(loop, SignInTerminal(port, gw::CLIENT_ROLE_BROWSER));
    if (!b) {
      t.error = "browser sign-in failed";
      return t;
    }
    // Waits until the agent side has read this browser's attach before the next browser starts, so
    // the frame read belongs to this one. It also takes the attach off the socket: BM_Keystroke's
    // echo answers whatever it reads and would otherwise send an output frame for it.
    const bool attached =
        RunOn(loop, [](net::WebSocketPtr b, net::WebSocketPtr agent, int i) -> awaitable<bool> {
          if (co_await b->WriteBinary(ClientFrame("attach", "terminal-" + std::to_string(i)), 10s))
            co_return false;
          std::optional<gw::TerminalServerFrame> seen =
              co_await ReadFrame<gw::TerminalServerFrame>(agent);
          co_return seen && seen->frame().kind() == "attach";
        }(b, t.agent, i));
    if (!attached) {
      t.error = "attach did not reach the agent side";
      return t;
    }
    t.browsers.push_back(std::move(b));
  }
  return t;
}

// Works on a partly filled Terminals, hence the null checks. Call it while the loops still run;
// the client sockets go first, then the gateway gets SIGTERM and up to 10 s to exit.
void StopTerminals(Terminals& t) {
  for (auto& b : t.browsers) b->Abort();
  if (t.agent) t.agent->Abort();
  if (t.agentEnvelopes) t.agentEnvelopes->Abort();
  if (t.gateway) (void)t.gateway->Stop(SIGTERM, 10s);
}

// Counts the "output" frames one browser receives, `frames` in all.
awaitable<bool> CountOutput(net::WebSocketPtr b, uint64_t frames,
                            std::shared_ptr<std::atomic<uint64_t>> got) {
  // The counter is atomic because SendOutput reads it from another loop to hold its window.
  // Messages are counted without being decoded, which keeps parsing cost out of the throughput
  // figure.
  while (got->load() < frames) {
    rt::Result<net::Message> m = co_await b->ReadMessage(10s);
    if (!m) co_return false;
    got->fetch_add(1);
  }
  co_return true;
}

// Sends `frames` output frames, never more than kWindow ahead of the
// slowest counter.
awaitable<bool> SendOutput(net::WebSocketPtr agent, uint64_t frames,
                           std::vector<std::shared_ptr<std::atomic<uint64_t>>> counters) {
  // One frame is reused for the whole run; only its sequence number changes, though it is
  // serialized anew for each send.
  gw::TerminalClientFrame f;
  f.mutable_frame()->set_kind("output");
  f.mutable_frame()->set_session_id(kSession);
  f.mutable_frame()->set_data(std::string(kFrameBytes, 'o'));
  const auto ex = co_await boost::asio::this_coro::executor;
  for (uint64_t sent = 0; sent < frames;) {
    // Starts at the upper limit so that the smallest counter wins. If the slowest browser has 100
    // frames, sending goes on until 356 are out; then 356 - 100 reaches 256 and the sender waits.
    uint64_t slowest = frames;
    for (const auto& c : counters) slowest = std::min(slowest, c->load());
    if (sent - slowest >= kWindow) {
      // Requeues the coroutine behind other work on its loop, so socket work there gets its turn
      // while the window is full. It polls rather than sleeps, which lets sending resume soon
      // after a counter moves.
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
      continue;
    }
    // Numbers start at 0, and `sent` already includes this frame while its write is awaited.
    f.mutable_frame()->set_seq(sent++);
    if (co_await agent->WriteBinary(f.SerializeAsString(), 10s)) co_return false;
  }
  co_return true;
}

void BM_Output(benchmark::State& state) {
  const int browsers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const bench::CoreSplit cores = bench::SplitCores();
    // Declared before the terminals, so on every return the sockets are destroyed before the loops
    // they were opened on.
    rt::LoopPool loops(kLoops);
    if (cores.ok) bench::PinLoops(loops, cores.load);
    Terminals t = StartTerminals(loops, cores, browsers);
    if (!t.error.empty()) {
      state.SkipWithError(t.error.c_str());
      StopTerminals(t);
      return;
    }
    // The switches and the session may still be on their way: frames go out
    // until the first browser shows one.
    auto warm = std::make_shared<std::atomic<uint64_t>>(0);
    // At most 200 rounds of one frame each. The sender gets a fresh counter at 0, so the window
    // never holds it back, and each browser then has 20 ms to show a message. None of this is
    // timed.
    for (int i = 0; i < 200 && warm->load() == 0; ++i) {
      (void)RunOn(loops.At(0),
                  SendOutput(t.agent, 1, {std::make_shared<std::atomic<uint64_t>>(0)}));
      std::this_thread::sleep_for(10ms);
      for (auto& b : t.browsers)
        (void)RunOn(loops.At(1), [](net::WebSocketPtr b, auto warm) -> awaitable<bool> {
          rt::Result<net::Message> m = co_await b->ReadMessage(20ms);
          if (m) warm->fetch_add(1);
          co_return true;
        }(b, warm));
    }
    std::vector<std::shared_ptr<std::atomic<uint64_t>>> counters;
    // One slot per browser and one to spare, so no reader's TrySend can find the channel full
    // while the main thread is still busy in SendOutput.
    auto done = rt::MakeChan<bool>(static_cast<size_t>(browsers) + 1);
    const auto start = Clock::now();
    for (int i = 0; i < browsers; ++i) {
      counters.push_back(std::make_shared<std::atomic<uint64_t>>(0));
      rt::Spawn(
          loops.At(1 + static_cast<size_t>(i) % (kLoops - 1)),
          [](net::WebSocketPtr b, auto c, rt::ChanPtr<bool> done) -> awaitable<void> {
            (void)done->TrySend(co_await CountOutput(b, kOutputFrames, c));
          }(t.browsers[i], counters.back(), done),
          "bench browser");
    }
    // The readers are spawned first and share their counters with the sender, which paces itself
    // by them. This blocks until the last frame is written, not until it has arrived.
    const bool sent = RunOn(loops.At(0), SendOutput(t.agent, kOutputFrames, counters));
    bool ok = sent;
    // Collects a result for every browser even after a failure, so the clock stops only when the
    // slowest one has reported.
    for (int i = 0; i < browsers; ++i) {
      auto r = done->RecvBlocking(120s);
      ok = ok && r.ok() && *r.item;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    // The volume is that of one browser and is not multiplied by their number: 312.5 MiB in 0.5 s
    // gives 625, whether 1 or 10 browsers were attached.
    state.counters["mb_per_s"] = kOutputFrames * kFrameBytes / seconds / (1 << 20);
    state.counters["errors"] = ok ? 0 : 1;
    // Sockets and gateway are shut down while the loops can still run their handlers; only then
    // are the loops stopped and their threads joined.
    StopTerminals(t);
    loops.Stop();
    loops.Join();
  }
}
// The argument is the number of browsers. Manual time keeps the gateway start, sign-ins and
// warm-up out of the reported time, and one iteration is enough because each one sets up a whole
// gateway.
BENCHMARK(BM_Output)->Arg(1)->Arg(10)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

// Needs at least one sample, since size() - 1 would wrap around on an empty vector; both callers
// check first. The vector is taken by value because it is sorted here.
void Percentiles(benchmark::State& state, std::vector<int64_t> nanos) {
  std::sort(nanos.begin(), nanos.end());
  auto pct = [&](double p) {
    // With 5000 sorted samples p50 reads index 2500 and p99 index 4950. The min keeps a `p` of 1
    // inside the vector, and dividing by 1e3 turns nanoseconds into microseconds.
    return nanos[std::min(nanos.size() - 1, static_cast<size_t>(p * nanos.size()))] / 1e3;
  };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
}

void BM_Keystroke(benchmark::State& state) {
  for (auto _ : state) {
    const bench::CoreSplit cores = bench::SplitCores();
    rt::LoopPool loops(kLoops);
    if (cores.ok) bench::PinLoops(loops, cores.load);
    Terminals t = StartTerminals(loops, cores, 1);
    if (!t.error.empty()) {
      state.SkipWithError(t.error.c_str());
      StopTerminals(t);
      return;
    }
    // The agent side answers every input with one output frame.
    rt::Spawn(
        loops.At(0),
        [](net::WebSocketPtr agent) -> awaitable<void> {
          gw::TerminalClientFrame out;
          out.mutable_frame()->set_kind("output");
          out.mutable_frame()->set_session_id(kSession);
          for (;;) {
            std::optional<gw::TerminalServerFrame> in =
                co_await ReadFrame<gw::TerminalServerFrame>(agent);
            // The echo has no other stop signal: it ends when a read fails, be it from the aborted
            // socket or after 10 s without a message.
            if (!in) co_return;
            out.mutable_frame()->set_data(in->frame().data());
            // Returning the sequence number is what lets the browser side tell the answer to this
            // keystroke from other frames.
            out.mutable_frame()->set_seq(in->frame().seq());
            if (co_await agent->WriteBinary(out.SerializeAsString(), 10s)) co_return;
          }
        }(t.agent),
        "bench agent echo");
    std::vector<int64_t> nanos =
        RunOn(loops.At(1), [](net::WebSocketPtr b) -> awaitable<std::vector<int64_t>> {
          std::vector<int64_t> out;
          gw::TerminalClientFrame in;
          in.mutable_frame()->set_kind("input");
          in.mutable_frame()->set_stream_id("terminal-0");
          in.mutable_frame()->set_session_id(kSession);
          in.mutable_frame()->set_data("k");
          // The first 500 round trips only warm up the path. All 5500 must fit into RunOn's 120 s,
          // about 21 ms each, or the result comes back empty.
          for (int i = 0; i < 500 + kKeystrokes; ++i) {
            in.mutable_frame()->set_seq(static_cast<uint64_t>(i));
            // The clock starts before serialization and stops after the answer is parsed, so the
            // client's own encoding and decoding are part of each sample.
            const auto t0 = Clock::now();
            if (co_await b->WriteBinary(in.SerializeAsString(), 10s))
              co_return std::vector<int64_t>{};
            // Skips frames that are not the output for keystroke i. The next keystroke is sent
            // only after the match, which keeps exactly one in flight.
            for (;;) {
              std::optional<gw::TerminalServerFrame> f =
                  co_await ReadFrame<gw::TerminalServerFrame>(b);
              if (!f) co_return std::vector<int64_t>{};
              if (f->frame().kind() == "output" && f->frame().seq() == static_cast<uint64_t>(i))
                break;
            }
            if (i >= 500)
              out.push_back(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
          }
          co_return out;
        }(t.browsers[0]));
    if (nanos.empty()) {
      state.SkipWithError("keystrokes did not come back");
    } else {
      Percentiles(state, std::move(nanos));
      // A fixed second satisfies manual timing and says nothing about speed; the latencies are in
      // the p50_us and p99_us counters.
      state.SetIterationTime(1);
    }
    StopTerminals(t);
    loops.Stop();
    loops.Join();
  }
}
BENCHMARK(BM_Keystroke)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- The floor: a plain WebSocket echo
// -----------------------------------------------------------

struct Echo {
  // The pool runs the server's Serve coroutine, while `loops` is handed to the server through its
  // options. The server holds a raw pointer to the loops, so the declaration order matters: the
  // server member is released before them.
  rt::IoPool pool{1};
  std::unique_ptr<rt::LoopPool> loops;
  std::shared_ptr<net::Server> server;
};

std::unique_ptr<Echo> StartEcho(const bench::CoreSplit& cores) {
  auto e = std::make_unique<Echo>();
  // One loop per server core, to give the floor the same half of the machine as the gateway; 4
  // loops when the cores could not be split.
  e->loops =
      std::make_unique<rt::LoopPool>(cores.ok ? static_cast<size_t>(CPU_COUNT(&cores.server)) : 4);
  if (cores.ok) bench::PinLoops(*e->loops, cores.server);
  net::ServerOptions opt;
  // Port 0 lets the system choose a free port, which callers read from server->Port() once Listen
  // has succeeded.
  opt.addr = "127.0.0.1:0";
  opt.loops = e->loops.get();
  opt.handler = [](net::Request& req, net::ResponseWriter& w) -> net::Task {
    net::UpgradeOptions up;
    up.subprotocols = {"bellwick.v2.pb"};
    rt::Result<net::WebSocketPtr> ws = co_await net::Upgrade(req, w, up);
    if (!ws) co_return;
    // Sends each message back as received, without decoding it, until a read or write fails. The
    // read has no time limit, so an idle connection stays open.
    for (;;) {
      rt::Result<net::Message> m = co_await (*ws)->ReadMessage();
      if (!m) co_return;
      if (co_await (*ws)->WriteBinary(m->data, 10s)) co_return;
    }
  };
  e->server = std::make_shared<net::Server>(e->pool.Executor(), std::move(opt));
  // A true result is an error, as with WriteBinary; callers get null and skip the benchmark.
  if (e->server->Listen()) return nullptr;
  rt::Spawn(
      e->pool.Executor(),
      [](std::shared_ptr<net::Server> s) -> awaitable<void> { co_await s->Serve(); }(e->server),
      "echo server");
  return e;
}

// Closes the server while its loops and pool still run, then stops and joins the loops before the
// pool. Each Stop must come before its Join, which waits for the threads to end.
void StopEcho(Echo& e) {
  e.server->Close();
  e.loops->Stop();
  e.loops->Join();
  e.pool.Stop();
  e.pool.Join();
}

void BM_OutputFloor(benchmark::State& state) {
  for (auto _ : state) {
    const bench::CoreSplit cores = bench::SplitCores();
    std::unique_ptr<Echo> echo = StartEcho(cores);
    if (!echo) {
      state.SkipWithError("echo listen failed");
      return;
    }
    rt::LoopPool loops(kLoops);
    if (cores.ok) bench::PinLoops(loops, cores.load);
    net::WebSocketPtr c = RunOn(loops.At(0), Dial(echo->server->Port(), "/echo"));
    if (!c) {
      state.SkipWithError("echo dial failed");
      return;
    }
    auto got = std::make_shared<std::atomic<uint64_t>>(0);
    auto done = rt::MakeChan<bool>(1);
    const auto start = Clock::now();
    // The same connection carries both directions: loop 1 counts the echoes while loop 0 sends,
    // and `got` ties the two together so that the window works as in BM_Output.
    rt::Spawn(
        loops.At(1),
        [](net::WebSocketPtr c, auto got, rt::ChanPtr<bool> done) -> awaitable<void> {
          (void)done->TrySend(co_await CountOutput(c, kOutputFrames, got));
        }(c, got, done),
        "echo reader");
    const bool sent = RunOn(loops.At(0), SendOutput(c, kOutputFrames, {got}));
    auto r = done->RecvBlocking(120s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["mb_per_s"] = kOutputFrames * kFrameBytes / seconds / (1 << 20);
    state.counters["errors"] = sent && r.ok() && *r.item ? 0 : 1;
    c->Abort();
    loops.Stop();
    loops.Join();
    StopEcho(*echo);
  }
}
BENCHMARK(BM_OutputFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_KeystrokeFloor(benchmark::State& state) {
  for (auto _ : state) {
    const bench::CoreSplit cores = bench::SplitCores();
    std::unique_ptr<Echo> echo = StartEcho(cores);
    if (!echo) {
      state.SkipWithError("echo listen failed");
      return;
    }
    rt::LoopPool loops(kLoops);
    if (cores.ok) bench::PinLoops(loops, cores.load);
    // A failed dial is not handled here: the coroutine below returns an empty vector for a null
    // socket, which leads to the skip.
    net::WebSocketPtr c = RunOn(loops.At(1), Dial(echo->server->Port(), "/echo"));
    std::vector<int64_t> nanos =
        RunOn(loops.At(1), [](net::WebSocketPtr c) -> awaitable<std::vector<int64_t>> {
          std::vector<int64_t> out;
          if (!c) co_return out;
          // Serialized once, before the loop, so unlike BM_Keystroke the samples hold no encoding
          // or decoding. With one message in flight the next one read is its echo, and no sequence
          // number is needed.
          const std::string bytes = ClientFrame("input", "terminal-0", "k");
          for (int i = 0; i < 500 + kKeystrokes; ++i) {
            const auto t0 = Clock::now();
            if (co_await c->WriteBinary(bytes, 10s)) co_return std::vector<int64_t>{};
            if (!co_await c->ReadMessage(10s)) co_return std::vector<int64_t>{};
            if (i >= 500)
              out.push_back(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
          }
          co_return out;
        }(c));
    if (nanos.empty()) {
      state.SkipWithError("echo failed");
    } else {
      Percentiles(state, std::move(nanos));
      state.SetIterationTime(1);
    }
    if (c) c->Abort();
    loops.Stop();
    loops.Join();
    StopEcho(*echo);
  }
}
BENCHMARK(BM_KeystrokeFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bellwick

BENCHMARK_MAIN();
