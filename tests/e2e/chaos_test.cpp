// Chaos against the real gateway: 8 agents stream runs over the reliable chat
// ingress to 16 browsers while a monkey cuts random sockets (a shutdown or a
// TCP reset) every 100-500 ms. Agents sign in again and resend from the
// acknowledged committed_through + 1; browsers sign in again and resubscribe
// from the last seq they saw, in the stream epoch they saw it in. When the
// dust settles every browser must have seen each conversation's events once,
// in order, a fresh subscriber must find every run whole, and the gateway
// must hold no run, no connection and no error line.
//
// CHAOS_SECONDS sets how long the monkey works (30 by default) and
// CHAOS_SEED its seed (random by default; printed, so a failing run can be
// repeated with the same choices).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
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
using nlohmann::json;

constexpr int kAgents = 8;
constexpr int kBrowsers = 16;
constexpr int kMinDeltas = 20, kMaxDeltas = 60;
// Longer than any wait of a healthy gateway on a loaded CI machine under
// ASan; reaching one is a fault, not a slow answer.
constexpr Millis kAckWait{30000};
constexpr Millis kSignInWait{30000};
constexpr Millis kSettleWait{60000};

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  return (end && *end == '\0') ? n : fallback;
}

// Everything the peers find wrong, reported once at the end (the first
// ones in full; a broken gateway can produce thousands).
class Faults {
 public:
  void Add(std::string what) {
    std::lock_guard lock(mu_);
    if (list_.size() < 50) list_.push_back(std::move(what));
    ++count_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& f : list_) out += "  " + f + "\n";
    if (count_ > list_.size())
      out += "  ... and " + std::to_string(count_ - list_.size()) + " more\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> list_;
  size_t count_ = 0;
};

// FNV-1a over the descriptions of a conversation's events, in order: two
// views of a conversation agree when their chains and lengths agree.
uint64_t Chain(uint64_t h, const std::string& item) {
  for (unsigned char c : item) h = (h ^ c) * 1099511628211ull;
  return (h ^ 0xff) * 1099511628211ull;  // an item separator
}
constexpr uint64_t kChainStart = 14695981039346656037ull;

// A stream event as the checks compare it: its type, run and what
// distinguishes it within the run.
std::string Describe(const json& ev) {
  const std::string type = ev.value("type", "");
  std::string out = type + " " + ev.value("run_id", "");
  if (type == "token") out += " " + ev.value("text", "");
  if (type == "run_content_snapshot") out += " " + ev.value("entries_json", "");
  if (type == "run_finished") out += " " + ev.value("status", "") + ev.value("error_code", "");
  return out;
}

std::string DeltaText(const std::string& run, uint64_t i) { return run + ".d" + std::to_string(i); }
std::string Projection(const std::string& run, uint64_t n) {
  return json::array({{{"id", run + ".a"}, {"kind", "assistant"}, {"text", DeltaText(run, n)}}})
      .dump();
}

// The events a run leaves in its conversation.
std::vector<std::string> RunEvents(const std::string& run, uint64_t deltas) {
  std::vector<std::string> out{"run_started " + run};
  for (uint64_t i = 1; i <= deltas; ++i) out.push_back("token " + run + " " + DeltaText(run, i));
  out.push_back("run_content_snapshot " + run + " " + Projection(run, deltas));
  out.push_back("run_finished " + run + " completed");
  return out;
}

// The socket the monkey may cut: whichever connection its owner holds now.
class Target {
 public:
  virtual ~Target() = default;
  // Cuts the current connection; false when there is none.
  virtual bool Cut(bool reset) = 0;
};

// The connection of a peer (a TestAgent or a TestBrowser): replaced by its
// owner's thread, cut by the monkey's.
template <class Peer>
class Held : public Target {
 public:
  bool Cut(bool reset) override {
    std::lock_guard lock(mu_);
    if (!peer_) return false;
    reset ? peer_->peer().Reset() : peer_->peer().Abort();
    return true;
  }
  // Ends the connection for good.
  void Leave() { Swap(nullptr); }

 protected:
  Peer* Current() {
    std::lock_guard lock(mu_);
    return peer_.get();
  }
  // The old connection is shut down outside the lock.
  void Swap(std::unique_ptr<Peer> next) {
    std::unique_ptr<Peer> old;
    std::lock_guard lock(mu_);
    old = std::move(peer_);
    peer_ = std::move(next);
  }

 private:
  std::mutex mu_;
  std::unique_ptr<Peer> peer_;
};

// Calls `attempt` (which answers "" on success, else what went wrong) until
// it succeeds or the sign-in wait has passed; the latter is a fault of `who`.
bool SignInAgain(const std::string& who, Faults& faults,
                 const std::function<std::string()>& attempt) {
  const auto deadline = Clock::now() + kSignInWait;
  std::string last;
  while (Clock::now() < deadline) {
    last = attempt();
    if (last.empty()) return true;
    std::this_thread::sleep_for(50ms);  // a short back-off before the next try
  }
  faults.Add(who + ": could not sign in again within 30 s: " + last);
  return false;
}

// ---- Agents -----------------------------------------------------------------------------

struct AckTally {
  std::atomic<int> acks{0}, resends{0}, signIns{0};
};

class ChaosAgent : public Held<TestAgent> {
 public:
  ChaosAgent(uint16_t port, int index, uint64_t seed, Faults& faults, AckTally& tally)
      : port_(port),
        id_("agent-chaos-" + std::to_string(index)),
        conv_("conv-chaos-" + std::to_string(index)),
        rng_(seed),
        faults_(faults),
        tally_(tally) {}

  const std::string& id() const { return id_; }
  const std::string& conv() const { return conv_; }
  // The runs streamed to the end, in order, with their delta counts.
  const std::vector<std::pair<std::string, uint64_t>>& runs() const { return runs_; }

  // Streams whole runs until `stop`, then ends the run under way.
  void Run(const std::atomic<bool>& stop) {
    for (int k = 1; !stop.load(); ++k) {
      const std::string run = id_ + "-run-" + std::to_string(k);
      const uint64_t n = std::uniform_int_distribution<uint64_t>(kMinDeltas, kMaxDeltas)(rng_);
      if (!StreamRun(run, n)) return;
      runs_.emplace_back(run, n);
    }
  }

 private:
  // n deltas and a terminal, records 1..n+1, in batches of 1-5 with up to
  // `window` of them unacknowledged (as a runtime streams without waiting).
  // After a cut the agent signs in again and resends from the acknowledged
  // committed_through + 1.
  bool StreamRun(const std::string& run, uint64_t n) {
    const uint64_t total = n + 1;
    const size_t window = std::uniform_int_distribution<size_t>(1, 4)(rng_);
    struct Sent {
      std::string rid;
      uint64_t first, count;
    };
    std::deque<Sent> inFlight;
    uint64_t committed = 0, next = 1;
    TestAgent* a = Current();
    while (committed < total) {
      if (!a || a->peer().Closed()) {
        if (!SignIn()) return false;
        a = Current();
        if (committed > 0 || !inFlight.empty()) tally_.resends++;
        inFlight.clear();
        next = committed + 1;
      }
      if (inFlight.size() < window && next <= total) {
        const uint64_t count = std::min<uint64_t>(
            std::uniform_int_distribution<uint64_t>(1, 5)(rng_), total - next + 1);
        gw::AgentEnvelope env;
        const std::string rid = id_ + "-b" + std::to_string(++nextBatch_);
        env.set_request_id(rid);
        auto* b = env.mutable_chat_ingress_batch();
        b->set_run_id(run);
        b->set_conversation_id(conv_);
        b->set_first_seq(next);
        for (uint64_t s = next; s < next + count; ++s)
          *b->add_records() =
              s <= n ? Token(DeltaText(run, s)) : Terminal(n, 1, Projection(run, n));
        if (!a->SendEnvelope(env)) {
          a = nullptr;
          continue;
        }
        inFlight.push_back({rid, next, count});
        next += count;
        // A paced stream, as a model writes tokens; it also keeps a
        // conversation well inside its 4096 buffered events.
        std::this_thread::sleep_for(Millis(std::uniform_int_distribution<int>(30, 90)(rng_)));
        if (inFlight.size() < window && next <= total) continue;
      }
      const Sent sent = inFlight.front();
      std::optional<gw::ChatIngressAck> ack = WaitAck(sent.rid, a);
      if (!ack) {
        if (!a->peer().Closed()) {
          faults_.Add(id_ + ": no acknowledgement of " + sent.rid + " within 30 s");
          a->peer().Abort();
        }
        a = nullptr;
        continue;
      }
      inFlight.pop_front();
      tally_.acks++;
      const uint64_t last = sent.first + sent.count - 1;
      const std::string where =
          id_ + " " + run + " records " + std::to_string(sent.first) + "-" + std::to_string(last);
      if (ack->action() != gw::ChatIngressAck::CONTINUE) {
        faults_.Add(where + ": " + ack->ShortDebugString());
        return false;  // the gateway wants something this agent cannot give
      }
      if (ack->run_id() != run || ack->conversation_id() != conv_ ||
          ack->expected_next() != ack->committed_through() + 1 || ack->committed_through() < last ||
          ack->committed_through() < committed || ack->committed_through() > total ||
          ack->terminal_committed() != (ack->committed_through() == total)) {
        faults_.Add(where + ": wrong acknowledgement " + ack->ShortDebugString());
        return false;
      }
      committed = ack->committed_through();
    }
    return true;
  }

  bool SignIn() {
    Swap(nullptr);
    return SignInAgain(id_, faults_, [&]() -> std::string {
      AgentOptions o{.id = id_};
      o.on_envelope = [this](TestAgent&, const gw::GatewayEnvelope& env) {
        if (!env.has_chat_ingress_ack()) return;
        {
          std::lock_guard lock(ackMu_);
          acks_[env.request_id()] = env.chat_ingress_ack();
        }
        ackCv_.notify_all();
      };
      int status = 0;
      auto a = TestAgent::Connect(port_, std::move(o), &status);
      if (!a.ok()) return a.error().Message() + " (HTTP " + std::to_string(status) + ")";
      rt::Result<gw::ServerHello> h = (*a)->Hello((*a)->Hello());
      if (!h.ok()) return h.error().Message();
      if (!h->ok()) return h->message();
      (*a)->Start();
      tally_.signIns++;
      Swap(std::move(*a));
      return "";
    });
  }

  std::optional<gw::ChatIngressAck> WaitAck(const std::string& rid, TestAgent* a) {
    const auto deadline = Clock::now() + kAckWait;
    std::unique_lock lock(ackMu_);
    for (;;) {
      if (auto it = acks_.find(rid); it != acks_.end()) {
        gw::ChatIngressAck ack = it->second;
        acks_.erase(it);
        return ack;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      // The cut connection does not signal this queue: look at it now and then.
      if (ackCv_.wait_for(lock, 50ms) == std::cv_status::timeout && a->peer().Closed()) {
        if (auto it = acks_.find(rid); it != acks_.end()) continue;
        return std::nullopt;
      }
    }
  }

  const uint16_t port_;
  const std::string id_, conv_;
  std::mt19937_64 rng_;
  Faults& faults_;
  AckTally& tally_;
  int nextBatch_ = 0;
  std::vector<std::pair<std::string, uint64_t>> runs_;

  std::mutex ackMu_;
  std::condition_variable ackCv_;
  std::map<std::string, gw::ChatIngressAck> acks_;
};

// ---- Browsers ---------------------------------------------------------------------------

struct Followed {
  std::string agent, conv;
};

class ChaosBrowser : public Held<TestBrowser> {
 public:
  ChaosBrowser(uint16_t port, int index, std::vector<Followed> followed, Faults& faults)
      : port_(port), name_("browser-" + std::to_string(index)), faults_(faults) {
    for (auto& f : followed) views_.push_back({std::move(f)});
  }

  struct View {
    Followed what;
    std::string epoch;
    int64_t last = 0;
    uint64_t chain = kChainStart;
  };
  const std::vector<View>& views() const { return views_; }
  int resets() const { return resets_; }
  int signIns() const { return signIns_; }

  // Follows the conversations, signing in again whenever the connection is
  // cut, until `done` holds for the views.
  void Run(const std::function<bool(const std::vector<View>&)>& done,
           const std::atomic<bool>& giveUp) {
    while (!giveUp.load() && !done(views_)) {
      TestBrowser* b = Current();
      if (!b || b->peer().Closed()) {
        if (!SignIn()) return;
        continue;
      }
      std::optional<gw::WebServerFrame> f = b->Next(100ms);
      if (f) Handle(*b, *f);
    }
  }

 private:
  enum class State { kSubscribing, kLive, kRenewing };

  bool SignIn() {
    Swap(nullptr);
    return SignInAgain(name_, faults_, [&]() -> std::string {
      auto b = TestBrowser::Connect(port_);
      if (!b.ok()) return b.error().Message();
      std::optional<gw::WebServerFrame> h = (*b)->Hello();
      if (!h) return "no hello answer";
      if (!h->hello().ok()) return h->hello().message();
      ++signIns_;
      pending_.clear();
      state_.assign(views_.size(), State::kSubscribing);
      for (size_t i = 0; i < views_.size(); ++i) Subscribe(**b, i);
      Swap(std::move(*b));
      return "";
    });
  }

  // Asks for conversation `i` from the last seq seen, in its epoch.
  void Subscribe(TestBrowser& b, size_t i) {
    const View& v = views_[i];
    std::string rid = b.Request(v.what.agent, [&](gw::WebClientFrame& f) {
      auto* s = f.mutable_chat_subscribe();
      s->set_conversation_id(v.what.conv);
      s->set_after_seq(v.last);
      s->set_stream_epoch(v.epoch);
    });
    pending_[rid] = i;
  }

  std::optional<size_t> ViewOf(const std::string& agent, const std::string& conv) const {
    for (size_t i = 0; i < views_.size(); ++i)
      if (views_[i].what.agent == agent && views_[i].what.conv == conv) return i;
    return std::nullopt;
  }

  void Accept(size_t i, int64_t seq, const json& payload) {
    View& v = views_[i];
    const std::string where = name_ + " " + v.what.conv + " seq " + std::to_string(seq);
    if (seq <= v.last) {
      faults_.Add(where + ": a repeat (last seen " + std::to_string(v.last) + ")");
      return;
    }
    if (seq != v.last + 1) faults_.Add(where + ": a gap after " + std::to_string(v.last));
    if (payload.value("seq", int64_t{-1}) != seq ||
        payload.value("conversation_id", "") != v.what.conv)
      faults_.Add(where + ": payload does not match its frame: " + payload.dump());
    v.last = seq;
    v.chain = Chain(v.chain, Describe(payload));
  }

  void Handle(TestBrowser& b, const gw::WebServerFrame& f) {
    if (f.has_chat_subscribed() || f.has_local_error()) {
      auto it = pending_.find(f.request_id());
      if (it == pending_.end()) return;
      const size_t i = it->second;
      pending_.erase(it);
      View& v = views_[i];
      if (f.has_local_error()) {
        faults_.Add(name_ + " " + v.what.conv +
                    ": subscribe refused: " + f.local_error().message());
        return;
      }
      const gw::ChatSubscribeResult& r = f.chat_subscribed();
      const std::string where = name_ + " " + v.what.conv + " after " + std::to_string(v.last);
      if (r.reset())
        faults_.Add(where + ": the resubscription was reset (epoch " + r.stream_epoch() + ")");
      if (!v.epoch.empty() && r.stream_epoch() != v.epoch)
        faults_.Add(where + ": the epoch changed to " + r.stream_epoch() + " without a reset");
      v.epoch = r.stream_epoch();
      for (const std::string& text : r.events_json()) {
        json ev = json::parse(text, nullptr, false);
        if (!ev.is_object()) {
          faults_.Add(where + ": a replayed event that is no JSON object");
          continue;
        }
        Accept(i, ev.value("seq", int64_t{0}), ev);
      }
      if (v.last != r.latest_seq())
        faults_.Add(where + ": the replay ends at " + std::to_string(v.last) + ", latest_seq is " +
                    std::to_string(r.latest_seq()));
      state_[i] = State::kLive;
      return;
    }
    if (f.has_chat_event()) {
      std::optional<size_t> i = ViewOf(f.agent_id(), f.chat_event().conversation_id());
      if (!i) return;
      if (state_[*i] == State::kRenewing)
        return;  // the ended subscription's tail; the renewal replays it
      if (state_[*i] == State::kSubscribing) {
        faults_.Add(name_ + " " + views_[*i].what.conv + ": chat_event before chat_subscribed");
        return;
      }
      json ev = json::parse(f.chat_event().payload_json(), nullptr, false);
      Accept(*i, f.chat_event().seq(), ev.is_object() ? ev : json::object());
      return;
    }
    if (f.has_chat_subscription_reset()) {
      // The subscription ended (its queue overflowed): renew it from here.
      std::optional<size_t> i = ViewOf(f.agent_id(), f.chat_subscription_reset().conversation_id());
      if (!i) return;
      ++resets_;
      state_[*i] = State::kRenewing;
      Subscribe(b, *i);
    }
  }

  const uint16_t port_;
  const std::string name_;
  Faults& faults_;
  std::vector<View> views_;
  std::vector<State> state_;
  std::map<std::string, size_t> pending_;  // subscribe request id -> view
  int resets_ = 0, signIns_ = 0;
};

// ---- The monkey -------------------------------------------------------------------------

struct MonkeyTally {
  int cuts = 0, resets = 0;
};

MonkeyTally Monkey(std::vector<Target*> targets, uint64_t seed, Clock::time_point until) {
  std::mt19937_64 rng(seed);
  MonkeyTally t;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(Millis(std::uniform_int_distribution<int>(100, 500)(rng)));
    Target* victim = targets[std::uniform_int_distribution<size_t>(0, targets.size() - 1)(rng)];
    const bool reset = std::bernoulli_distribution(0.5)(rng);
    if (victim->Cut(reset)) {
      ++t.cuts;
      t.resets += reset;
    }
  }
  return t;
}

int64_t Counter(GatewayProcess& gw, const std::string& name) {
  auto r = gw.Fetch({.target = "/api/status", .headers = {gw.Bearer()}});
  if (!r.ok() || r->status != 200) return -1;
  json j = json::parse(r->body, nullptr, false);
  if (!j.is_object() || !j["protocol_usage"].is_object()) return -1;
  return j["protocol_usage"].value(name, int64_t{-1});
}

TEST(Chaos, CutSocketsLoseAndRepeatNothing) {
  const uint64_t seconds = EnvNumber("CHAOS_SECONDS", 30);
  const uint64_t seed =
      EnvNumber("CHAOS_SEED", std::random_device{}() | (uint64_t(std::random_device{}()) << 32));
  std::cout << "chaos: seed " << seed << " (CHAOS_SEED), " << seconds << " s (CHAOS_SECONDS)"
            << std::endl;
  SCOPED_TRACE("CHAOS_SEED=" + std::to_string(seed));

  auto started = GatewayProcess::Start({});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  GatewayProcess& gw = **started;

  Faults faults;
  AckTally tally;
  std::vector<std::unique_ptr<ChaosAgent>> agents;
  std::vector<Followed> followed;
  for (int i = 0; i < kAgents; ++i) {
    agents.push_back(std::make_unique<ChaosAgent>(gw.port(), i, seed + 1 + i, faults, tally));
    followed.push_back({agents.back()->id(), agents.back()->conv()});
  }
  std::vector<std::unique_ptr<ChaosBrowser>> browsers;
  for (int i = 0; i < kBrowsers; ++i)
    browsers.push_back(std::make_unique<ChaosBrowser>(gw.port(), i, followed, faults));

  // What each conversation must hold once the agents are done: set before
  // the browsers are told to stop at it.
  std::mutex wantMu;
  std::optional<std::map<std::string, std::pair<int64_t, uint64_t>>>
      want;  // conv -> (events, chain)
  auto caughtUp = [&](const std::vector<ChaosBrowser::View>& views) {
    std::lock_guard lock(wantMu);
    if (!want) return false;
    for (const auto& v : views)
      if (v.last < want->at(v.what.conv).first) return false;
    return true;
  };
  std::atomic<bool> stopAgents{false}, giveUp{false};
  std::vector<std::thread> threads;
  for (auto& b : browsers) threads.emplace_back([&, b = b.get()] { b->Run(caughtUp, giveUp); });
  for (auto& a : agents) threads.emplace_back([&, a = a.get()] { a->Run(stopAgents); });

  std::vector<Target*> targets;
  for (auto& a : agents) targets.push_back(a.get());
  for (auto& b : browsers) targets.push_back(b.get());
  const MonkeyTally monkey = Monkey(targets, seed, Clock::now() + std::chrono::seconds(seconds));

  // The agents end the runs under way and leave.
  stopAgents = true;
  for (int i = kBrowsers; i < kBrowsers + kAgents; ++i) threads[i].join();
  std::map<std::string, std::vector<std::string>> expected;  // conv -> its events, in order
  {
    std::lock_guard lock(wantMu);
    want.emplace();
    for (auto& a : agents) {
      std::vector<std::string>& events = expected[a->conv()];
      for (const auto& [run, n] : a->runs())
        for (std::string& e : RunEvents(run, n)) events.push_back(std::move(e));
      uint64_t chain = kChainStart;
      for (const std::string& e : events) chain = Chain(chain, e);
      (*want)[a->conv()] = {static_cast<int64_t>(events.size()), chain};
    }
  }
  // The browsers read on until they have caught up (or the wait is over).
  std::thread timer([&] {
    const auto deadline = Clock::now() + kSettleWait;
    while (Clock::now() < deadline && !giveUp.load()) std::this_thread::sleep_for(100ms);
    giveUp = true;
  });
  for (int i = 0; i < kBrowsers; ++i) threads[i].join();
  giveUp = true;
  timer.join();

  int runs = 0, browserSignIns = 0, browserResets = 0;
  for (auto& a : agents) runs += static_cast<int>(a->runs().size());
  for (auto& b : browsers) {
    browserSignIns += b->signIns();
    browserResets += b->resets();
  }
  std::cout << "chaos: " << monkey.cuts << " sockets cut (" << monkey.resets << " by reset), "
            << runs << " runs, " << tally.acks << " acknowledgements, " << tally.resends
            << " resends after " << tally.signIns << " agent sign-ins, " << browserSignIns
            << " browser sign-ins, " << browserResets << " subscription resets" << std::endl;
  EXPECT_EQ(faults.Count(), 0u) << "faults:\n" << faults.Text();
  EXPECT_GT(monkey.cuts, 0);
  for (auto& a : agents) EXPECT_FALSE(a->runs().empty()) << a->id() << " finished no run";

  // Every browser saw each conversation's events once and in order.
  for (auto& b : browsers) {
    for (const auto& v : b->views()) {
      const auto& [events, chain] = want->at(v.what.conv);
      EXPECT_EQ(v.last, events) << v.what.conv << ": a browser stopped short";
      EXPECT_EQ(v.chain, chain) << v.what.conv
                                << ": a browser saw other events than the agent streamed";
    }
  }

  // A fresh subscriber finds every run whole: run_started, its deltas once
  // and in order, its snapshot, run_finished "completed".
  {
    auto fresh = TestBrowser::SignIn(gw.port());
    ASSERT_TRUE(fresh);
    for (auto& a : agents) {
      std::string rid = fresh->Request(a->id(), [&](gw::WebClientFrame& f) {
        f.mutable_chat_subscribe()->set_conversation_id(a->conv());
      });
      auto r = fresh->Answer(rid);
      ASSERT_TRUE(r && r->has_chat_subscribed()) << (r ? r->ShortDebugString() : "no answer");
      const std::vector<std::string>& want_events = expected[a->conv()];
      std::vector<std::string> got;
      int64_t firstSeq = 0;
      for (const std::string& text : r->chat_subscribed().events_json()) {
        json ev = json::parse(text, nullptr, false);
        if (firstSeq == 0) firstSeq = ev.value("seq", int64_t{0});
        got.push_back(Describe(ev));
      }
      EXPECT_EQ(r->chat_subscribed().latest_seq(), static_cast<int64_t>(want_events.size()))
          << a->conv();
      // Only a long run can fill the 4096-event buffer; the replay is then its newest part.
      if (want_events.size() <= 4096) {
        EXPECT_EQ(firstSeq, 1) << a->conv();
      }
      ASSERT_LE(got.size(), want_events.size()) << a->conv();
      const std::vector<std::string> tail(
          want_events.end() - static_cast<std::ptrdiff_t>(got.size()), want_events.end());
      EXPECT_EQ(got, tail) << a->conv();
    }
    std::string rid =
        fresh->Request("", [](gw::WebClientFrame& f) { f.mutable_chat_activities(); });
    auto acts = fresh->Answer(rid);
    ASSERT_TRUE(acts && acts->has_chat_activities())
        << (acts ? acts->ShortDebugString() : "no answer");
    EXPECT_EQ(acts->chat_activities().running_conversations_size(), 0) << acts->ShortDebugString();
  }

  // With every peer gone the gateway holds no connection.
  for (auto& a : agents) a->Leave();
  for (auto& b : browsers) b->Leave();
  EXPECT_TRUE(Eventually([&] { return Counter(gw, "v2_agent_active") == 0; }, 30s))
      << "v2_agent_active " << Counter(gw, "v2_agent_active");
  EXPECT_TRUE(Eventually([&] { return Counter(gw, "v2_browser_connections_active") == 0; }, 30s))
      << "v2_browser_connections_active " << Counter(gw, "v2_browser_connections_active");

  std::optional<ExitStatus> st = gw.Stop(SIGTERM, 30s);
  ASSERT_TRUE(st.has_value()) << "the gateway did not exit";
  EXPECT_TRUE(st->exited && st->code == 0) << "exit " << st->code << " signal " << st->signal;
  const std::string err = gw.process().Stderr();
  for (const char* report : {"task failed", "Sanitizer", "runtime error:"}) {
    const size_t at = err.find(report);
    EXPECT_EQ(at, std::string::npos)
        << err.substr(at == std::string::npos ? 0 : (at > 2000 ? at - 2000 : 0), 8000);
  }
}

}  // namespace
}  // namespace bellwick::e2e
