#include "session/internal/fanout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "rt/loop_pool.h"
#include "rt/runtime.h"
#include "session/internal/chat_test_support.h"

namespace bellwick::session {
namespace {

using internal::loopWaker;
using internal::subscriberBell;

using namespace std::chrono_literals;
using nlohmann::json;
using testing::StoreTest;

// What one follower saw, filled in by its forwarder on its loop.
struct seen {
  std::vector<int64_t> replay;
  std::vector<int64_t> live;
  rt::RecvStatus end = rt::RecvStatus::kTimeout;
  bool overflowed = false;
  rt::ChanPtr<int> finished = rt::MakeChan<int>(1);
  rt::ChanPtr<int64_t> progress = rt::MakeChan<int64_t>(4096);  // each live number taken
};

// Takes live events with Next until the subscription ends or `ctx` does;
// `hold` (when set) must be received from before each take.
boost::asio::awaitable<void> Follow(ConversationSubscription sub, std::shared_ptr<seen> out,
                                    rt::ContextPtr ctx, rt::ChanPtr<int> hold) {
  for (const auto& ev : sub.Events) out->replay.push_back(ev->Seq);
  for (;;) {
    if (hold && !(co_await hold->Recv(ctx)).ok()) {
      out->end = rt::RecvStatus::kCanceled;
      break;
    }
    rt::RecvResult<ConversationEventPtr> r = co_await sub.Next(ctx);
    if (!r.ok()) {
      out->end = r.status;
      break;
    }
    out->live.push_back((*r.item)->Seq);
    (void)out->progress->TrySend((*r.item)->Seq);
  }
  out->overflowed = sub.Overflowed();
  sub.Cleanup();
  (void)out->finished->TrySend(1);
}

class FanoutTest : public StoreTest {
 public:
  void TearDown() override {
    stop_->Cancel();
    loops_.Stop();
    loops_.Join();
  }
  // Subscribes on loop `loop` and starts its forwarder there.
  std::shared_ptr<seen> Follower(size_t loop, int64_t afterSeq = 0,
                                 rt::ChanPtr<int> hold = nullptr) {
    auto sub = store_->SubscribeConversationStream("agent-1", "c1", afterSeq, "", loops_.At(loop));
    EXPECT_TRUE(sub && sub->Bell);
    if (!sub) return nullptr;
    bells_[loop].push_back(sub->Bell);
    auto out = std::make_shared<seen>();
    rt::Spawn(loops_.At(loop), Follow(std::move(*sub), out, stop_, std::move(hold)),
              "test follower");
    return out;
  }
  static bool Finished(const std::shared_ptr<seen>& s) {
    return s->finished->RecvBlocking(10s).ok();
  }
  void EndStream() {
    store_->WithLock([](conversationStreamStore& s) {
      for (auto& [id, sub] : s.findStreamLocked("agent-1", "c1")->subscribers) sub->close();
    });
  }
  std::shared_ptr<loopWaker> WakerOf(size_t loop) {
    return bells_[loop].empty() ? nullptr : bells_[loop].front()->loop;
  }
  // True once every follower on `loop` is parked: a task on the loop yields
  // to it until their flags are clear (a bounded number of turns).
  bool AllParked(size_t loop) {
    auto bells = bells_[loop];
    auto result = rt::MakeChan<bool>(1);
    rt::Spawn(
        loops_.At(loop),
        [](std::vector<std::shared_ptr<subscriberBell>> bells, rt::ChanPtr<bool> result,
           rt::LoopPool::Executor ex) -> boost::asio::awaitable<void> {
          for (int turn = 0; turn < 100000; ++turn) {
            bool parked = true;
            for (const auto& b : bells) parked = parked && !b->signalled.load();
            if (parked) {
              (void)result->TrySend(true);
              co_return;
            }
            co_await boost::asio::post(ex, boost::asio::use_awaitable);
          }
          (void)result->TrySend(false);
        }(bells, result, loops_.At(loop)),
        "test parked probe");
    auto r = result->RecvBlocking(10s);
    return r.ok() && *r.item && !bells.empty();
  }
  // Holds the loop's thread until the returned queue gets an item.
  rt::ChanPtr<int> Block(size_t loop) {
    auto gate = rt::MakeChan<int>(1);
    auto entered = rt::MakeChan<int>(1);
    boost::asio::post(loops_.At(loop), [gate, entered] {
      (void)entered->TrySend(1);
      (void)gate->RecvBlocking(10s);
    });
    (void)entered->RecvBlocking(10s);
    return gate;
  }
  static std::vector<int64_t> Range(int64_t from, int64_t to) {
    std::vector<int64_t> out;
    for (int64_t i = from; i <= to; ++i) out.push_back(i);
    return out;
  }

  rt::LoopPool loops_{3};
  std::vector<std::shared_ptr<subscriberBell>> bells_[3];  // the followers' bells by loop
  rt::ContextPtr stop_ = rt::WithCancel(rt::Background());
};

// With every follower of a loop parked, an event costs that loop one post,
// however many followers it has.
TEST_F(FanoutTest, OneEventPostsEachLoopOnceForAllItsParkedFollowers) {
  constexpr int kPerLoop = 20;
  std::vector<std::shared_ptr<seen>> followers;
  for (int i = 0; i < 3 * kPerLoop; ++i) followers.push_back(Follower(i % 3));
  std::vector<rt::ChanPtr<int>> gates;
  for (size_t loop = 0; loop < 3; ++loop) {
    ASSERT_TRUE(AllParked(loop));
    gates.push_back(Block(loop));
  }
  Append("c1", "r1", "token");  // the loops are blocked: their wakers cannot run yet
  for (size_t loop = 0; loop < 3; ++loop) EXPECT_EQ(WakerOf(loop)->Posts(), 1) << "loop " << loop;
  for (const auto& g : gates) (void)g->TrySend(1);
  for (const auto& f : followers) ASSERT_TRUE(f->progress->RecvBlocking(10s).ok());
  EndStream();
  for (const auto& f : followers) {
    ASSERT_TRUE(Finished(f));
    EXPECT_EQ(f->live, Range(1, 1));
    EXPECT_EQ(f->end, rt::RecvStatus::kClosed);
  }
  EXPECT_NE(WakerOf(0), WakerOf(1));
}

// Followers spread over three loops each get every event once and in order,
// whether the committer is a plain thread or one of the loops.
TEST_F(FanoutTest, FollowersOnSeveralLoopsGetEveryEventInOrder) {
  constexpr int kEvents = 200;  // below the queue size: nobody can overflow
  std::vector<std::shared_ptr<seen>> followers;
  for (int i = 0; i < 30; ++i) followers.push_back(Follower(i % 3));
  std::thread producer([&] {
    for (int i = 0; i < kEvents / 2; ++i) Append("c1", "r1", "token");
  });
  producer.join();
  auto fromLoop = rt::MakeChan<int>(1);
  rt::Spawn(
      loops_.At(1),
      [](FanoutTest* t, rt::ChanPtr<int> done) -> boost::asio::awaitable<void> {
        for (int i = 0; i < kEvents / 2; ++i) t->Append("c1", "r1", "token");
        (void)done->TrySend(1);
        co_return;
      }(this, fromLoop),
      "test producer");
  ASSERT_TRUE(fromLoop->RecvBlocking(10s).ok());
  EndStream();
  for (const auto& f : followers) {
    ASSERT_TRUE(Finished(f));
    EXPECT_EQ(f->live, Range(1, kEvents));
    EXPECT_EQ(f->end, rt::RecvStatus::kClosed);
    EXPECT_FALSE(f->overflowed);
  }
}

// A loop that commits a burst holds its wake-ups of other loops until the
// burst is over: one post per follower loop for the whole burst, and every
// event still arrives.
TEST_F(FanoutTest, BurstFromALoopWakesEachFollowerLoopOnceAfterIt) {
  constexpr int kEvents = 50;
  std::vector<std::shared_ptr<seen>> followers;
  for (int i = 0; i < 6; ++i) followers.push_back(Follower(1 + i % 2));
  ASSERT_TRUE(AllParked(1));
  ASSERT_TRUE(AllParked(2));
  auto postsDuringBurst = rt::MakeChan<int64_t>(2);
  rt::Spawn(
      loops_.At(0),
      [](FanoutTest* t, rt::ChanPtr<int64_t> out) -> boost::asio::awaitable<void> {
        for (int i = 0; i < kEvents; ++i) t->Append("c1", "r1", "token");
        (void)out->TrySend(t->WakerOf(1)->Posts());
        (void)out->TrySend(t->WakerOf(2)->Posts());
        co_return;
      }(this, postsDuringBurst),
      "test burst");
  for (int loop = 1; loop <= 2; ++loop) {
    auto posts = postsDuringBurst->RecvBlocking(10s);
    ASSERT_TRUE(posts.ok());
    EXPECT_EQ(*posts.item, 0) << "loop " << loop << " was woken during the burst";
  }
  for (const auto& f : followers) {
    for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(f->progress->RecvBlocking(10s).ok());
  }
  EXPECT_EQ(WakerOf(1)->Posts(), 1);
  EXPECT_EQ(WakerOf(2)->Posts(), 1);
  EndStream();
  for (const auto& f : followers) {
    ASSERT_TRUE(Finished(f));
    EXPECT_EQ(f->live, Range(1, kEvents));
  }
}

// A loop that never goes quiet still wakes its followers: the hold is
// bounded, so they see events while the committer goes on committing. The
// committer does not stop for the follower's thread to be scheduled (on a
// loaded machine that takes longer than any fixed number of commits); it
// stops when the follower has seen an event, or gives up after 10 s.
TEST_F(FanoutTest, LoopThatKeepsCommittingStillWakesItsFollowers) {
  std::shared_ptr<seen> follower = Follower(1);
  ASSERT_TRUE(AllParked(1));
  auto result = rt::MakeChan<int>(1);
  rt::Spawn(
      loops_.At(0),
      [](FanoutTest* t, std::shared_ptr<seen> f, rt::ChanPtr<int> result,
         rt::LoopPool::Executor ex) -> boost::asio::awaitable<void> {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (int i = 1; std::chrono::steady_clock::now() < deadline; ++i) {
          t->Append("c1", "r1", "token");
          co_await boost::asio::post(ex, boost::asio::use_awaitable);
          if (f->progress->TryRecv()) {
            (void)result->TrySend(i);
            co_return;
          }
        }
        (void)result->TrySend(0);
      }(this, follower, result, loops_.At(0)),
      "test busy committer");
  auto r = result->RecvBlocking(20s);
  ASSERT_TRUE(r.ok());
  EXPECT_GT(*r.item, 0) << "the follower saw nothing while the committer was busy";
}

// A follower that stops taking is reset after 256 queued events, exactly as
// without loops; its neighbour on the same loop goes on.
TEST_F(FanoutTest, StalledFollowerOverflowsAndItsLoopNeighbourGoesOn) {
  auto hold = rt::MakeChan<int>(kStreamSubscriberQueueSize + 8);
  std::shared_ptr<seen> slow = Follower(0, 0, hold);
  std::shared_ptr<seen> fast = Follower(0);
  for (size_t i = 0; i < kStreamSubscriberQueueSize; ++i) {
    Append("c1", "r1", "token");
    ASSERT_TRUE(fast->progress->RecvBlocking(10s).ok());  // keeps up
  }
  store_->WithLock([&](conversationStreamStore& s) {
    EXPECT_EQ(s.findStreamLocked("agent-1", "c1")->subscribers.size(), 2u);
  });
  Append("c1", "r1", "token");  // the 257th finds the slow queue full
  store_->WithLock([&](conversationStreamStore& s) {
    EXPECT_EQ(s.findStreamLocked("agent-1", "c1")->subscribers.size(), 1u);
  });
  for (size_t i = 0; i < kStreamSubscriberQueueSize + 1; ++i)
    ASSERT_EQ(hold->TrySend(1), rt::SendStatus::kOk);
  ASSERT_TRUE(Finished(slow));
  EXPECT_EQ(slow->live, Range(1, kStreamSubscriberQueueSize));
  EXPECT_EQ(slow->end, rt::RecvStatus::kClosed);
  EXPECT_TRUE(slow->overflowed);

  Append("c1", "r1", "token");
  EndStream();
  ASSERT_TRUE(Finished(fast));
  EXPECT_EQ(fast->live, Range(1, kStreamSubscriberQueueSize + 2));
  EXPECT_FALSE(fast->overflowed);
}

// Subscribing while events are committed: replay, then live, without a gap
// or a duplicate, on every loop.
TEST_F(FanoutTest, SubscribingDuringCommitsJoinsReplayAndLiveWithoutGapOrDuplicate) {
  constexpr int kEvents = 240;  // below the queue size: nobody can overflow
  std::atomic<int64_t> committed{0};
  std::thread producer([&] {
    for (int i = 0; i < kEvents; ++i) {
      Append("c1", "r1", "token");
      committed.store(i + 1);
      if (i % 50 == 0) std::this_thread::yield();
    }
  });
  std::vector<std::shared_ptr<seen>> followers;
  for (int i = 0; i < 12; ++i) {
    while (committed.load() < i * kEvents / 12) std::this_thread::yield();
    followers.push_back(Follower(i % 3));
  }
  producer.join();
  EndStream();
  for (const auto& f : followers) {
    ASSERT_TRUE(Finished(f));
    std::vector<int64_t> all = f->replay;
    all.insert(all.end(), f->live.begin(), f->live.end());
    EXPECT_EQ(all, Range(1, kEvents));
  }
}

// A parked follower wakes for the clean-up (kClosed) and for its context's
// end (kCanceled) without any event.
TEST_F(FanoutTest, ParkedFollowerWakesForCleanupAndForItsContext) {
  auto sub = store_->SubscribeConversationStream("agent-1", "c1", 0, "", loops_.At(2));
  ASSERT_TRUE(sub);
  std::function<void()> cleanup = sub->Cleanup;
  bells_[2] = {sub->Bell};
  auto closed = std::make_shared<seen>();
  rt::Spawn(loops_.At(2), Follow(std::move(*sub), closed, stop_, nullptr), "test follower");
  ASSERT_TRUE(AllParked(2));
  cleanup();
  ASSERT_TRUE(Finished(closed));
  EXPECT_EQ(closed->end, rt::RecvStatus::kClosed);
  EXPECT_TRUE(closed->live.empty());

  auto ctx = rt::WithCancel(rt::Background());
  auto again = store_->SubscribeConversationStream("agent-1", "c1", 0, "", loops_.At(2));
  ASSERT_TRUE(again);
  bells_[2] = {again->Bell};
  auto canceled = std::make_shared<seen>();
  rt::Spawn(loops_.At(2), Follow(std::move(*again), canceled, ctx, nullptr), "test follower");
  ASSERT_TRUE(AllParked(2));
  ctx->Cancel();
  ASSERT_TRUE(Finished(canceled));
  EXPECT_EQ(canceled->end, rt::RecvStatus::kCanceled);
}

TEST(SharedEventBytesTest, FirstReaderMakesTheBytesForEveryoneWithTheSameKey) {
  sharedEventBytes slot;
  int made = 0;
  auto make = [&](std::string text) {
    return [&made, text] {
      ++made;
      return std::make_shared<const std::string>(text);
    };
  };
  sharedEventBytes::Bytes a = slot.GetOrMake("k1", make("one"));
  sharedEventBytes::Bytes b = slot.GetOrMake("k1", make("two"));
  EXPECT_EQ(a, b);  // the same object
  EXPECT_EQ(*b, "one");
  sharedEventBytes::Bytes other = slot.GetOrMake("k2", make("three"));
  EXPECT_EQ(*other, "three");  // another key gets its own bytes, not kept
  EXPECT_EQ(slot.GetOrMake("k1", make("four")), a);
  EXPECT_EQ(made, 2);

  sharedEventBytes failing;  // a failed make keeps nothing
  EXPECT_EQ(failing.GetOrMake("k", [] { return sharedEventBytes::Bytes(); }), nullptr);
  EXPECT_EQ(*failing.GetOrMake("k", make("five")), "five");

  // Readers racing for the first make all end up with bytes equal to the kept ones.
  sharedEventBytes raced;
  std::vector<std::thread> readers;
  std::mutex mu;
  std::vector<sharedEventBytes::Bytes> got;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      auto b = raced.GetOrMake("k", [] { return std::make_shared<const std::string>("same"); });
      std::lock_guard<std::mutex> lock(mu);
      got.push_back(b);
    });
  }
  for (auto& t : readers) t.join();
  auto kept = raced.GetOrMake("k", [] { return std::make_shared<const std::string>("late"); });
  EXPECT_EQ(*kept, "same");
  for (const auto& b : got) EXPECT_EQ(*b, "same");
}

}  // namespace
}  // namespace bellwick::session
