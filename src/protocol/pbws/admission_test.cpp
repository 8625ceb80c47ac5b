// Admission of connections: the pre-hello pool on its own (eviction order,
// slots, release, many threads at once), then the endpoints over real
// WebSockets on 127.0.0.1: silent peers hold no slots, a hello into a full
// endpoint is refused with its text, a refusal lets go at once, and the read
// limit stays small until the hello.
#include "protocol/pbws/admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "protocol/pbws/internal/test_agent.h"
#include "protocol/pbws/internal/test_gateway.h"
#include "protocol/pbws/server.h"

namespace bellwick::pbws {
namespace {

using namespace std::chrono_literals;
namespace gw = ::bellwick::gateway::v2;
using testing::AgentHello;
using testing::kGatewayToken;
using testing::TestAgent;
using testing::TestGateway;
using testing::WaitFor;

// ---- The pool on its own -------------------------------------------------------------

struct Peer {
  std::atomic<int> cuts{0};
  std::unique_ptr<admission> adm;
};

using Counter = std::shared_ptr<std::atomic<int64_t>>;

void Enter(Peer& p, const preHelloPoolPtr& pool, const Counter& counter, int64_t max,
           const std::string& source = "s") {
  p.adm = std::make_unique<admission>(
      pool, source, [&p] { p.cuts.fetch_add(1); }, counter, max, "too many test connections");
}

// A clock the test moves by hand.
struct FakeClock {
  std::chrono::steady_clock::time_point t{};
  preHelloPoolOptions Options(size_t perSource = 0) {
    preHelloPoolOptions o;
    o.perSource = perSource;
    o.now = [this] { return t; };
    return o;
  }
};

TEST(PreHelloPool, AFullPoolCutsTheOldestOnlyOnceItWaitedTooLong) {
  FakeClock clock;
  auto pool = std::make_shared<preHelloPool>(3, clock.Options(/*perSource=*/3));
  Counter counter = std::make_shared<std::atomic<int64_t>>(0);
  Peer p[7];
  for (int i = 0; i < 3; ++i) Enter(p[i], pool, counter, 10);
  EXPECT_EQ(pool->size(), 3u);

  // Nobody has waited longer than an honest hello needs: the newcomer is
  // refused, and it holds nothing.
  clock.t += kPreHelloEvictAfter - 1ms;
  Enter(p[3], pool, counter, 10);
  EXPECT_TRUE(p[3].adm->refused());
  EXPECT_EQ(p[3].adm->admit(), admission::kEvicted);
  EXPECT_EQ(pool->refusals(), 1u);
  EXPECT_EQ(pool->evictions(), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p[i].cuts.load(), 0) << i;
  p[3].adm.reset();
  EXPECT_EQ(pool->size(), 3u);

  // Past that time the oldest makes way.
  clock.t += 1ms;
  Enter(p[3], pool, counter, 10);
  EXPECT_FALSE(p[3].adm->refused());
  EXPECT_EQ(p[0].cuts.load(), 1);
  EXPECT_EQ(pool->size(), 3u);
  EXPECT_EQ(pool->evictions(), 1u);
  EXPECT_EQ(p[0].adm->admit(), admission::kEvicted);
  EXPECT_EQ(counter->load(), 0);

  // An admitted connection leaves the pool: the next newcomer finds room, and
  // the one after pushes out the oldest still waiting (p[2], not p[1]).
  EXPECT_EQ(p[1].adm->admit(), admission::kAdmitted);
  EXPECT_EQ(counter->load(), 1);
  EXPECT_EQ(pool->size(), 2u);
  Enter(p[4], pool, counter, 10);
  EXPECT_EQ(pool->size(), 3u);
  Enter(p[5], pool, counter, 10);
  EXPECT_EQ(p[2].cuts.load(), 1);
  EXPECT_EQ(p[1].cuts.load(), 0);
  for (int i : {3, 4, 5}) EXPECT_EQ(p[i].cuts.load(), 0) << i;

  // A dropped waiting connection gives its place back; an evicted one
  // (already out) changes nothing when dropped.
  p[3].adm.reset();
  EXPECT_EQ(pool->size(), 2u);
  p[0].adm.reset();
  p[2].adm.reset();
  EXPECT_EQ(pool->size(), 2u);
  p[1].adm.reset();
  EXPECT_EQ(counter->load(), 0);
  p[4].adm.reset();
  p[5].adm.reset();
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_EQ(pool->evictions(), 2u);
}

// The place is asked for before the upgrade, the cut given after it: a
// place taken in between is cut as soon as there is something to cut.
TEST(PreHelloPool, APlaceTakenBeforeItsSocketExistedIsCutOnceItDoes) {
  FakeClock clock;
  auto pool = std::make_shared<preHelloPool>(1, clock.Options());
  Counter counter = std::make_shared<std::atomic<int64_t>>(0);
  auto early = std::make_unique<admission>(pool, "s", nullptr, counter, 10, "full");
  clock.t += kPreHelloEvictAfter;
  Peer newcomer;
  Enter(newcomer, pool, counter, 10);
  ASSERT_FALSE(newcomer.adm->refused());
  int cuts = 0;
  early->setCut([&] { ++cuts; });
  EXPECT_EQ(cuts, 1);
  EXPECT_EQ(early->admit(), admission::kEvicted);
  // A cut given while the place is held waits for an eviction.
  int newcomerCuts = 0;
  newcomer.adm->setCut([&] { ++newcomerCuts; });
  EXPECT_EQ(newcomerCuts, 0);
  clock.t += kPreHelloEvictAfter;
  Peer third;
  Enter(third, pool, counter, 10);
  EXPECT_EQ(newcomerCuts, 1);
  EXPECT_EQ(newcomer.cuts.load(), 0);  // the cut given last counts
}

// One source holds at most its share of the places: past it, a newcomer
// from that source may only take the place of that source's own oldest,
// while the other sources find room.
TEST(PreHelloPool, EachSourceHoldsAtMostItsShare) {
  FakeClock clock;
  auto pool = std::make_shared<preHelloPool>(8, clock.Options());
  ASSERT_EQ(pool->perSource(), 8 / kPreHelloSourceShare);
  Counter counter = std::make_shared<std::atomic<int64_t>>(0);
  Peer honest, x[4], y;
  Enter(honest, pool, counter, 10, "10.0.0.1");
  clock.t += 500ms;
  Enter(x[0], pool, counter, 10, "10.0.0.9");
  Enter(x[1], pool, counter, 10, "10.0.0.9");
  Enter(x[2], pool, counter, 10, "10.0.0.9");
  EXPECT_TRUE(x[2].adm->refused());
  Enter(y, pool, counter, 10, "10.0.0.2");
  EXPECT_FALSE(y.adm->refused());
  // Later the source's own oldest makes way, not the older peer of another.
  clock.t += kPreHelloEvictAfter;
  Enter(x[3], pool, counter, 10, "10.0.0.9");
  EXPECT_FALSE(x[3].adm->refused());
  EXPECT_EQ(x[0].cuts.load(), 1);
  EXPECT_EQ(honest.cuts.load(), 0);
  EXPECT_EQ(pool->size(), 4u);
  EXPECT_EQ(honest.adm->admit(), admission::kAdmitted);
}

// Many threads enter, admit and drop at once: the pool never holds more
// than its capacity, no more slots are granted than the maximum, only
// connections that were not admitted are cut, each evicted one exactly once,
// and everything is given back.
TEST(PreHelloPool, ManyThreadsAtOnce) {
  constexpr size_t kPlaces = 16;
  constexpr int64_t kSlots = 4;
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  // Every place may be taken at once; each thread is a source of its own
  // with a quarter of the places.
  preHelloPoolOptions poolOptions;
  poolOptions.evictAfter = std::chrono::steady_clock::duration::zero();
  auto pool = std::make_shared<preHelloPool>(kPlaces, poolOptions);
  Counter counter = std::make_shared<std::atomic<int64_t>>(0);
  std::atomic<int64_t> cuts{0};
  std::atomic<bool> tooMany{false};
  std::atomic<int64_t> granted{0};  // admissions holding a slot
  // What each admission answered (the first time asked) and how often it was cut.
  struct Record {
    std::atomic<int> cuts{0};
    std::optional<admission::result> answer;
  };
  std::vector<std::vector<std::shared_ptr<Record>>> records(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<uint32_t>(t) * 7919u + 1u);
      struct Held {
        std::shared_ptr<Record> rec;
        std::unique_ptr<admission> adm;
      };
      std::vector<Held> held;
      for (int i = 0; i < kRounds; ++i) {
        const unsigned op = rng() % 4;
        if (op < 2 || held.empty()) {
          auto rec = std::make_shared<Record>();
          records[t].push_back(rec);
          auto adm = std::make_unique<admission>(
              pool, "thread-" + std::to_string(t),
              [rec, &cuts] {
                rec->cuts.fetch_add(1);
                cuts.fetch_add(1);
              },
              counter, kSlots, "full");
          if (pool->size() > kPlaces) tooMany = true;
          held.push_back(Held{rec, std::move(adm)});
        } else if (op == 2) {
          Held& h = held[rng() % held.size()];
          const admission::result r = h.adm->admit();
          if (!h.rec->answer) {
            h.rec->answer = r;
            // Counted once the slot is held, uncounted before it is given
            // back: never above the slots really held. (The counter itself
            // may pass the maximum for a moment while a refusal backs out.)
            if (r == admission::kAdmitted && granted.fetch_add(1) + 1 > kSlots) tooMany = true;
          }
        } else {
          auto it = held.begin() + static_cast<std::ptrdiff_t>(rng() % held.size());
          if (it->rec->answer == admission::kAdmitted) granted.fetch_sub(1);
          held.erase(it);
        }
      }
      for (const Held& h : held) {
        if (h.rec->answer == admission::kAdmitted) granted.fetch_sub(1);
      }
      held.clear();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(tooMany.load());
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_EQ(counter->load(), 0);
  EXPECT_EQ(static_cast<uint64_t>(cuts.load()), pool->evictions());
  EXPECT_GT(pool->evictions(), 0u);
  int evicted = 0, admitted = 0;
  for (const auto& perThread : records) {
    for (const auto& rec : perThread) {
      EXPECT_LE(rec->cuts.load(), 1);
      if (rec->answer == admission::kAdmitted) {
        ++admitted;
        EXPECT_EQ(rec->cuts.load(), 0);
      }
      if (rec->answer == admission::kEvicted) {
        ++evicted;
        EXPECT_EQ(rec->cuts.load(), 1);
      }
    }
  }
  EXPECT_GT(evicted, 0);
  EXPECT_GT(admitted, 0);
}

// ---- The endpoints ---------------------------------------------------------------------

std::unique_ptr<TestAgent> Dial(TestGateway& g, const std::string& path, int* status = nullptr) {
  testing::AgentDialOptions opts;
  opts.port = g.port();
  opts.path = path;
  auto a = TestAgent::Dial(g.pool(), std::move(opts), status);
  if (!a) return nullptr;
  return std::move(*a);
}

rt::Result<gw::ServerHello> SignInAs(TestAgent& a, const std::string& path, const std::string& id) {
  if (path == "/ws/v2") return a.BrowserHello(kGatewayToken);
  return a.Hello(AgentHello(id, kGatewayToken));
}

// Silent peers fill the pre-hello pools of both endpoints and lose their
// places to newer ones; signed-in peers still find their slots.
TEST(Admission, SilentPeersHoldNoSlotsAndMakeWayForNewcomers) {
  ServerOptions opt;
  opt.preHelloPool = 4;
  opt.preHello.evictAfter = std::chrono::steady_clock::duration::zero();
  opt.preHello.perSource = 4;  // every peer dials from 127.0.0.1
  TestGateway g(
      [](ServerSettings& c) {
        c.MaxAgentConnections = 2;
        c.MaxBrowserConnections = 1;
        c.HeartbeatPeriod = 1h;
      },
      opt);
  struct Endpoint {
    std::string path;
    const preHelloPool& pool;
  };
  const Endpoint endpoints[] = {{"/ws/v2/agent", g.server()->AgentPreHello()},
                                {"/ws/v2", g.server()->BrowserPreHello()}};
  std::vector<std::unique_ptr<TestAgent>> silent;
  for (const Endpoint& e : endpoints) {
    SCOPED_TRACE(e.path);
    for (int i = 0; i < 6; ++i) {
      silent.push_back(Dial(g, e.path));
      ASSERT_TRUE(silent.back());
      // One at a time, so the pool's order is the dialling order.
      ASSERT_TRUE(WaitFor(
          [&] { return e.pool.evictions() + e.pool.size() == static_cast<size_t>(i + 1); }));
    }
    EXPECT_EQ(e.pool.size(), 4u);
    EXPECT_EQ(e.pool.evictions(), 2u);
  }
  // The two oldest of each endpoint were cut without a word.
  for (size_t base : {size_t{0}, size_t{6}}) {
    for (size_t i = base; i < base + 2; ++i) {
      auto end = silent[i]->WaitEnd();
      ASSERT_TRUE(end.ok()) << i << ": " << end.error().Message();
      EXPECT_FALSE(end->has_value()) << i;
    }
  }
  EXPECT_EQ(g.server()->AgentConnections(), 0);
  EXPECT_EQ(g.server()->BrowserConnections(), 0);

  // Newcomers sign in; each took the place of the oldest silent peer.
  auto agent1 = Dial(g, "/ws/v2/agent");
  auto agent2 = Dial(g, "/ws/v2/agent");
  auto browser = Dial(g, "/ws/v2");
  ASSERT_TRUE(agent1 && agent2 && browser);
  rt::Result<gw::ServerHello> h1 = SignInAs(*agent1, "/ws/v2/agent", "agent-1");
  rt::Result<gw::ServerHello> h2 = SignInAs(*agent2, "/ws/v2/agent", "agent-2");
  rt::Result<gw::ServerHello> hb = SignInAs(*browser, "/ws/v2", "");
  for (const auto* h : {&h1, &h2, &hb}) {
    ASSERT_TRUE(h->ok()) << h->error().Message();
    EXPECT_TRUE((*h)->ok()) << (*h)->message();
  }
  EXPECT_TRUE(g.sm()->IsOnline("agent-1"));
  EXPECT_TRUE(g.sm()->IsOnline("agent-2"));
  EXPECT_EQ(g.server()->AgentConnections(), 2);
  EXPECT_EQ(g.server()->BrowserConnections(), 1);

  // Now the slots are all held by signed-in peers: 503 with the texts.
  for (const Endpoint& e : endpoints) {
    int status = 0;
    EXPECT_FALSE(Dial(g, e.path, &status)) << e.path;
    EXPECT_EQ(status, 503) << e.path;
  }
}

// With every pre-hello place held by peers that have not waited long, a
// newcomer is refused (503) before the upgrade; the waiting ones are still
// served, and a place they free is taken by the next newcomer.
TEST(Admission, AnUpgradeWithNoPlaceItMayTakeIsRefused) {
  ServerOptions opt;
  opt.preHelloPool = 2;
  opt.preHello.perSource = 2;
  TestGateway g([](ServerSettings& c) { c.HeartbeatPeriod = 1h; }, opt);
  struct Endpoint {
    std::string path;
    const preHelloPool& pool;
  };
  const Endpoint endpoints[] = {{"/ws/v2/agent", g.server()->AgentPreHello()},
                                {"/ws/v2", g.server()->BrowserPreHello()}};
  for (const Endpoint& e : endpoints) {
    SCOPED_TRACE(e.path);
    auto a = Dial(g, e.path);
    auto b = Dial(g, e.path);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(WaitFor([&] { return e.pool.size() == 2; }));
    int status = 0;
    EXPECT_FALSE(Dial(g, e.path, &status));
    EXPECT_EQ(status, 503);
    EXPECT_EQ(e.pool.refusals(), 1u);
    EXPECT_EQ(e.pool.evictions(), 0u);
    rt::Result<gw::ServerHello> h = SignInAs(*a, e.path, "agent-a");
    ASSERT_TRUE(h.ok()) << h.error().Message();
    EXPECT_TRUE(h->ok());
    auto c = Dial(g, e.path);
    EXPECT_TRUE(c);
  }
}

// Peers that upgraded while a slot was free but say hello after the last
// one was taken are refused with the endpoint's text and close 1013.
TEST(Admission, HelloIntoAFullEndpointIsRefusedWithItsText) {
  TestGateway g([](ServerSettings& c) {
    c.MaxAgentConnections = 1;
    c.MaxBrowserConnections = 1;
    c.HeartbeatPeriod = 1h;
  });
  struct Case {
    std::string path;
    std::string text;
  };
  const Case cases[] = {{"/ws/v2/agent", "too many agent connections"},
                        {"/ws/v2", "too many browser connections"}};
  std::vector<std::unique_ptr<TestAgent>> signedIn;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto first = Dial(g, tc.path);
    auto late = Dial(g, tc.path);
    ASSERT_TRUE(first && late);
    signedIn.push_back(std::move(first));
    rt::Result<gw::ServerHello> ok = SignInAs(*signedIn.back(), tc.path, "agent-first");
    ASSERT_TRUE(ok.ok()) << ok.error().Message();
    EXPECT_TRUE(ok->ok());
    rt::Result<gw::ServerHello> refused = SignInAs(*late, tc.path, "agent-late");
    ASSERT_TRUE(refused.ok()) << refused.error().Message();
    EXPECT_FALSE(refused->ok());
    EXPECT_EQ(refused->message(), tc.text);
    EXPECT_EQ(refused->session_id(), "");
    auto end = late->WaitEnd();
    ASSERT_TRUE(end.ok()) << end.error().Message();
    ASSERT_TRUE(end->has_value());
    EXPECT_EQ((*end)->code, kCloseTryAgainLater);
    EXPECT_EQ((*end)->reason, tc.text);
  }
  EXPECT_FALSE(g.sm()->IsOnline("agent-late"));
  EXPECT_TRUE(g.sm()->IsOnline("agent-first"));
  EXPECT_EQ(g.server()->AgentConnections(), 1);
  EXPECT_EQ(g.server()->BrowserConnections(), 1);
}

// A refused hello is answered, closed with 4401 and let go of at once: the
// gateway does not wait for the peer's close answer (this peer never gives
// one), even with a write time-out of an hour.
TEST(Admission, RefusedHelloLetsGoAtOnce) {
  TestGateway g([](ServerSettings& c) {
    c.WebSocketWriteTimeout = 1h;
    c.HeartbeatPeriod = 1h;
  });
  struct Case {
    std::string path;
    const preHelloPool& pool;
  };
  const Case cases[] = {{"/ws/v2/agent", g.server()->AgentPreHello()},
                        {"/ws/v2", g.server()->BrowserPreHello()}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto a = Dial(g, tc.path);
    ASSERT_TRUE(a);
    rt::Result<gw::ServerHello> h = tc.path == "/ws/v2"
                                        ? a->BrowserHello("wrong-token")
                                        : a->Hello(AgentHello("agent-x", "wrong-token"));
    ASSERT_TRUE(h.ok()) << h.error().Message();
    EXPECT_FALSE(h->ok());
    EXPECT_EQ(h->message(), "unauthorized");
    // Nothing reads on this side now, so no close answer goes back.
    EXPECT_TRUE(WaitFor([&] { return tc.pool.size() == 0; }));
    auto end = a->WaitEnd();
    ASSERT_TRUE(end.ok()) << end.error().Message();
    ASSERT_TRUE(end->has_value());
    EXPECT_EQ((*end)->code, 4401);
    EXPECT_EQ((*end)->reason, "unauthorized");
  }
  EXPECT_EQ(g.server()->AgentConnections(), 0);
  EXPECT_EQ(g.server()->BrowserConnections(), 0);
}

// Until its hello a connection may send messages of 64 KiB at most; once
// signed in, the endpoint's own limit holds: a 60 MiB agent message arrives
// whole.
TEST(Admission, ReadLimitIsSmallUntilTheHello) {
  auto big = std::make_shared<std::promise<std::string>>();
  ServerOptions opt;
  opt.dispatch = [big](session::AgentSessionPtr,
                       session::AgentEnvelopePtr env) -> boost::asio::awaitable<void> {
    if (env->request_id() == "big" && env->has_upload_readable_files_resp() &&
        env->upload_readable_files_resp().skipped_size() == 1) {
      big->set_value(env->upload_readable_files_resp().skipped(0));
    }
    co_return;
  };
  TestGateway g([](ServerSettings& c) { c.HeartbeatPeriod = 1h; }, opt);

  for (const std::string path : {"/ws/v2/agent", "/ws/v2"}) {
    SCOPED_TRACE(path);
    // Text before the hello is skipped, up to the limit; one byte more ends
    // the connection with 1009.
    auto fits = Dial(g, path);
    ASSERT_TRUE(fits);
    ASSERT_FALSE(fits->SendText(std::string(static_cast<size_t>(kHelloReadLimit), 't')));
    rt::Result<gw::ServerHello> h = SignInAs(*fits, path, "agent-fits");
    ASSERT_TRUE(h.ok()) << h.error().Message();
    EXPECT_TRUE(h->ok());
    auto over = Dial(g, path);
    ASSERT_TRUE(over);
    ASSERT_FALSE(over->SendText(std::string(static_cast<size_t>(kHelloReadLimit) + 1, 't')));
    auto end = over->WaitEnd();
    ASSERT_TRUE(end.ok()) << end.error().Message();
    ASSERT_TRUE(end->has_value());
    EXPECT_EQ((*end)->code, 1009);
  }

  auto agent = Dial(g, "/ws/v2/agent");
  ASSERT_TRUE(agent);
  rt::Result<gw::ServerHello> h = agent->Hello(AgentHello("agent-big", kGatewayToken));
  ASSERT_TRUE(h.ok()) << h.error().Message();
  ASSERT_TRUE(h->ok());
  EXPECT_EQ(h->max_message_bytes(), 67108864u);
  std::string payload(60 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>('a' + (i * 131 + i / 4099) % 26);
  gw::AgentEnvelope env;
  env.set_request_id("big");
  env.mutable_upload_readable_files_resp()->add_skipped(payload);
  rt::Error sent = agent->SendEnvelope(env, 120s);
  ASSERT_FALSE(sent) << sent.Message();
  auto got = big->get_future();
  ASSERT_EQ(got.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(got.get() == payload) << "the 60 MiB message arrived altered";
}

}  // namespace
}  // namespace bellwick::pbws
