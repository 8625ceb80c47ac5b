// Many producers and consumers, coroutines and plain threads, race on a few
// small channels with random time-outs, context deadlines, multi-channel
// selects, drop-oldest sends and closes in mid-flight. Every item is counted:
// an item whose send reported kOk is received exactly once (or was reported
// dropped by SendDropOldest); an item whose send failed is never received.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "rt/chan.h"
#include "rt/context.h"
#include "rt/internal/test_util.h"
#include "rt/runtime.h"
#include "rt/select.h"

namespace bellwick::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

constexpr int kChans = 3;
constexpr int kCoroProducers = 6;
constexpr int kThreadProducers = 3;
constexpr int kProducers = kCoroProducers + kThreadProducers;
constexpr int kItemsPerProducer = 1500;
constexpr int kCoroConsumers = 4;    // two single-channel, two selecting
constexpr int kThreadConsumers = 2;  // one single-channel, one selecting

using Item = uint64_t;
inline Item MakeItem(int producer, int seq) {
  return static_cast<Item>(producer) * kItemsPerProducer + seq;
}

struct Ledger {
  // Per item: how often a send of it reported kOk, how often it was received,
  // how often SendDropOldest reported it dropped.
  std::vector<std::atomic<int>> sent, received, dropped;
  std::atomic<int> producers_left{kProducers};
  std::atomic<int> consumers_left{kCoroConsumers + kThreadConsumers};
  std::atomic<int> timeouts{0}, cancels{0}, closed_sends{0};
  std::array<ChanPtr<Item>, kChans> chans;
  ContextPtr root = Context::WithCancel(nullptr);
  ChanPtr<int> finished = MakeChan<int>(64);  // one token per finished actor

  Ledger()
      : sent(kProducers * kItemsPerProducer),
        received(kProducers * kItemsPerProducer),
        dropped(kProducers * kItemsPerProducer) {
    chans[0] = MakeChan<Item>(1);
    chans[1] = MakeChan<Item>(2);
    chans[2] = MakeChan<Item>(4);
  }
  void Received(Item it) { received[it].fetch_add(1, std::memory_order_relaxed); }
  void Done() { finished->TrySend(1); }
};

// Outcome of one send attempt, recorded in the ledger. True when the item is
// placed (kOk); false means try again (elsewhere).
bool Record(Ledger& l, Item it, SendStatus s) {
  switch (s) {
    case SendStatus::kOk:
      l.sent[it].fetch_add(1, std::memory_order_relaxed);
      return true;
    case SendStatus::kTimeout:
      l.timeouts++;
      return false;
    case SendStatus::kCanceled:
      l.cancels++;
      return false;
    case SendStatus::kClosed:
      l.closed_sends++;
      return false;
    case SendStatus::kFull:
      return false;
  }
  return false;
}

// Sends every item of `id` somewhere; items that every channel refuses
// (all closed) stay unsent.
awaitable<void> CoroProducer(Ledger* l, int id) {
  std::mt19937 rng(id * 7919 + 1);
  for (int seq = 0; seq < kItemsPerProducer; ++seq) {
    Item it = MakeItem(id, seq);
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto& ch = l->chans[rng() % kChans];
      SendStatus s;
      switch (rng() % 5) {
        case 0:
          s = ch->TrySend(it);
          break;
        case 1: {
          ContextPtr ctx = Context::WithTimeout(l->root, std::chrono::microseconds(rng() % 500));
          s = co_await ch->Send(it, ctx);
          break;
        }
        case 2: {
          std::optional<Item> dropped;
          s = ch->SendDropOldest(it, &dropped);
          if (dropped) l->dropped[*dropped].fetch_add(1, std::memory_order_relaxed);
          break;
        }
        default:
          s = co_await ch->Send(it, nullptr, std::chrono::microseconds(rng() % 800));
          break;
      }
      if (Record(*l, it, s)) break;
    }
  }
  l->producers_left--;
  l->Done();
}

void ThreadProducer(Ledger* l, int id) {
  std::mt19937 rng(id * 104729 + 3);
  for (int seq = 0; seq < kItemsPerProducer; ++seq) {
    Item it = MakeItem(id, seq);
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto& ch = l->chans[rng() % kChans];
      SendStatus s = rng() % 4 == 0 ? ch->TrySend(it)
                                    : ch->SendBlocking(it, std::chrono::microseconds(rng() % 800));
      if (Record(*l, it, s)) break;
    }
  }
  l->producers_left--;
  l->Done();
}

// Receives from one channel at a time; finishes once it has seen every
// channel closed and drained in a row.
awaitable<void> CoroConsumer(Ledger* l, int id) {
  std::mt19937 rng(id * 31 + 5);
  for (int c = id % kChans, closed = 0; closed < kChans; c = (c + 1) % kChans) {
    RecvResult<Item> r;
    if (rng() % 2) {
      ContextPtr ctx = Context::WithTimeout(l->root, std::chrono::microseconds(rng() % 600));
      r = co_await l->chans[c]->Recv(ctx);
    } else {
      r = co_await l->chans[c]->Recv(std::chrono::microseconds(rng() % 600));
    }
    if (r.ok()) l->Received(*r.item);
    closed = r.status == RecvStatus::kClosed ? closed + 1 : 0;
  }
  l->consumers_left--;
  l->Done();
}

void ThreadConsumer(Ledger* l, int id) {
  std::mt19937 rng(id * 37 + 11);
  for (int c = id % kChans, closed = 0; closed < kChans; c = (c + 1) % kChans) {
    RecvResult<Item> r;
    if (rng() % 3 == 0) {
      std::optional<Item> it = l->chans[c]->TryRecv();
      if (it) {
        r.status = RecvStatus::kOk;
        r.item = it;
      } else {
        r = l->chans[c]->RecvBlocking(std::chrono::microseconds(rng() % 600));
      }
    } else {
      r = l->chans[c]->RecvBlocking(std::chrono::microseconds(rng() % 600));
    }
    if (r.ok()) l->Received(*r.item);
    closed = r.status == RecvStatus::kClosed ? closed + 1 : 0;
  }
  l->consumers_left--;
  l->Done();
}

template <class... T>
void CountSelected(Ledger& l, Selected<T...>& r) {
  if (!r.ok()) return;
  std::apply([&](auto&... items) { ((items ? l.Received(*items) : void()), ...); }, r.items);
}

// Selects over every open channel with a context deadline and a deadline of
// its own; drops a channel once it reports closed and drained.
awaitable<void> CoroSelector(Ledger* l, int id) {
  std::mt19937 rng(id * 131 + 9);
  std::array<ChanPtr<Item>, kChans> live = l->chans;
  for (int open = kChans; open > 0;) {
    ContextPtr ctx = Context::WithTimeout(l->root, std::chrono::microseconds(rng() % 700));
    auto r = co_await RecvFirst(WaitOn(ctx).For(std::chrono::microseconds(rng() % 900)), live[0],
                                live[1], live[2]);
    CountSelected(*l, r);
    if (r.status == RecvStatus::kClosed) {
      live[r.index] = nullptr;
      --open;
    }
  }
  l->consumers_left--;
  l->Done();
}

void ThreadSelector(Ledger* l, int id) {
  std::mt19937 rng(id * 17 + 13);
  std::array<ChanPtr<Item>, kChans> live = l->chans;
  for (int open = kChans; open > 0;) {
    ContextPtr ctx = Context::WithTimeout(l->root, std::chrono::microseconds(rng() % 700));
    auto r = RecvFirstBlocking(WaitOn(ctx).For(std::chrono::microseconds(rng() % 900)), live[0],
                               live[1], live[2]);
    CountSelected(*l, r);
    if (r.status == RecvStatus::kClosed) {
      live[r.index] = nullptr;
      --open;
    }
  }
  l->consumers_left--;
  l->Done();
}

TEST(StressTest, EveryItemArrivesExactlyOnceThroughRacesAndCloses) {
  IoPool pool(4);
  Ledger l;
  std::vector<std::thread> threads;
  for (int i = 0; i < kCoroConsumers; ++i) {
    if (i % 2 == 0) {
      Spawn(pool, CoroConsumer(&l, i), "consumer");
    } else {
      Spawn(pool, CoroSelector(&l, i), "selector");
    }
  }
  threads.emplace_back(ThreadConsumer, &l, 100);
  threads.emplace_back(ThreadSelector, &l, 101);
  for (int i = 0; i < kCoroProducers; ++i) Spawn(pool, CoroProducer(&l, i), "producer");
  for (int i = kCoroProducers; i < kProducers; ++i) threads.emplace_back(ThreadProducer, &l, i);

  // Close the smallest channel while producers are still busy, the rest once
  // every producer is done.
  int finished = 0;
  auto wait_finished = [&] {
    RecvResult<int> r = l.finished->RecvBlocking(testing::kTestDeadline);
    ASSERT_EQ(r.status, RecvStatus::kOk) << "an actor did not finish in time";
    ++finished;
  };
  wait_finished();
  l.chans[0]->Close();
  while (l.producers_left.load() > 0) {
    wait_finished();
    if (::testing::Test::HasFatalFailure()) break;
  }
  l.chans[1]->Close();
  l.chans[2]->Close();
  while (finished < kProducers + kCoroConsumers + kThreadConsumers) {
    wait_finished();
    if (::testing::Test::HasFatalFailure()) break;
  }
  for (std::thread& t : threads) t.join();

  int sent = 0, received = 0, dropped = 0, bad = 0;
  for (size_t it = 0; it < l.sent.size(); ++it) {
    int s = l.sent[it].load(), r = l.received[it].load(), d = l.dropped[it].load();
    sent += s;
    received += r;
    dropped += d;
    if (s > 1 || r + d != s) {
      if (++bad <= 10)
        ADD_FAILURE() << "item " << it << ": sent " << s << ", received " << r << ", dropped " << d;
    }
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(received + dropped, sent);
  // The run must really have raced: time-outs, context ends and closed sends all happened.
  EXPECT_GT(l.timeouts.load(), 0);
  EXPECT_GT(l.cancels.load(), 0);
  EXPECT_GT(l.closed_sends.load(), 0);
  EXPECT_GT(received, kProducers * kItemsPerProducer / 2);
  for (const auto& ch : l.chans) EXPECT_EQ(ch->WaitersForTest(), 0u);
  EXPECT_EQ(l.root->CallbackCountForTest(), 0u);
}

}  // namespace
}  // namespace bellwick::rt
