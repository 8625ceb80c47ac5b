#include "protocol/pbws/internal/event_families.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rt/runtime.h"

namespace bellwick::pbws::internal {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// Two families of different item types, each counting its ends, and a send
// that records every frame it is given and answers `accept`.
class EventFamiliesTest : public ::testing::Test {
 protected:
  template <class T>
  EventFamily<T> Family(rt::ChanPtr<T> q, std::string_view kind, std::atomic<int>& ends,
                        std::function<std::string(const T&)> text) {
    return EventFamily<T>{std::move(q), [&ends] { ends.fetch_add(1); },
                          [text](const T& v) -> wscore::Bytes {
                            std::string s = text(v);
                            if (s.empty()) return nullptr;  // skipped
                            return std::make_shared<const std::string>(std::move(s));
                          },
                          kind};
  }

  // Starts the forwarder; `accept(n)` answers the n-th send (from 0).
  void Start(std::function<bool(size_t)> accept = nullptr) {
    EventFamilies all(
        Family<int>(ints_, "int", intEnds_,
                    [](const int& v) { return v < 0 ? "" : std::to_string(v); }),
        Family<std::string>(texts_, "text", textEnds_, [](const std::string& v) { return v; }));
    auto send = [this, accept](BuiltEvent ev) -> awaitable<bool> {
      std::lock_guard<std::mutex> lock(mu_);
      const size_t n = sent_.size();
      sent_.push_back(std::string(ev.kind) + ":" + *ev.bytes);
      co_return !accept || accept(n);
    };
    finished_ = boost::asio::co_spawn(
        pool_.Executor(), ForwardFamilies(done_, std::move(all), send), boost::asio::use_future);
  }
  // True once `pred` holds, false when 10 s pass first.
  static bool Eventually(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // What was sent, once `n` frames were (or the wait gave up).
  std::vector<std::string> WaitSent(size_t n) {
    Eventually([&] {
      std::lock_guard<std::mutex> lock(mu_);
      return sent_.size() >= n;
    });
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  bool Finished() { return finished_.wait_for(10s) == std::future_status::ready; }
  void TearDown() override {
    done_->Cancel();
    if (finished_.valid()) finished_.wait();
  }

  rt::IoPool pool_{2};
  rt::ContextPtr done_ = rt::WithCancel(nullptr);
  rt::ChanPtr<int> ints_ = rt::MakeChan<int>(128);
  rt::ChanPtr<std::string> texts_ = rt::MakeChan<std::string>(128);
  std::atomic<int> intEnds_{0}, textEnds_{0};
  std::mutex mu_;
  std::vector<std::string> sent_;
  std::future<void> finished_;
};

// Each family keeps its queue's order; with both waiting, the rounds take
// one of each in turn, so the busy family does not hold back the other. A
// null frame is skipped and its family goes on.
TEST_F(EventFamiliesTest, RoundsTakeOneOfEachFamilyInItsOrder) {
  for (int i : {1, 2, -1, 3, 4}) ASSERT_EQ(ints_->TrySend(i), rt::SendStatus::kOk);
  ASSERT_EQ(texts_->TrySend("a"), rt::SendStatus::kOk);
  ASSERT_EQ(texts_->TrySend("b"), rt::SendStatus::kOk);
  Start();
  EXPECT_EQ(WaitSent(6),
            (std::vector<std::string>{"int:1", "text:a", "int:2", "text:b", "int:3", "int:4"}));

  // Later events, one family at a time, after the forwarder has parked.
  ASSERT_EQ(texts_->TrySend("c"), rt::SendStatus::kOk);
  EXPECT_EQ(WaitSent(7).back(), "text:c");
  ASSERT_EQ(ints_->TrySend(5), rt::SendStatus::kOk);
  EXPECT_EQ(WaitSent(8).back(), "int:5");
  EXPECT_EQ(intEnds_.load() + textEnds_.load(), 0);
}

// A family whose queue closes ends alone, once what it holds has gone out;
// the other goes on. The end of `done` ends the rest, each family once.
TEST_F(EventFamiliesTest, AClosedFamilyEndsAloneAndDoneEndsTheRest) {
  Start();
  ASSERT_EQ(ints_->TrySend(7), rt::SendStatus::kOk);
  ints_->Close();
  EXPECT_EQ(WaitSent(1), (std::vector<std::string>{"int:7"}));
  ASSERT_TRUE(Eventually([&] { return intEnds_.load() == 1; }));
  ASSERT_EQ(texts_->TrySend("x"), rt::SendStatus::kOk);
  EXPECT_EQ(WaitSent(2).back(), "text:x");
  EXPECT_EQ(textEnds_.load(), 0);
  done_->Cancel();
  ASSERT_TRUE(Finished());
  EXPECT_EQ(intEnds_.load(), 1);
  EXPECT_EQ(textEnds_.load(), 1);
}

// A send that answers false (the connection closed) stops the forwarder and
// ends every family; what was not taken stays in its queue.
TEST_F(EventFamiliesTest, AFailedSendEndsEveryFamily) {
  for (int i : {1, 2, 3}) ASSERT_EQ(ints_->TrySend(i), rt::SendStatus::kOk);
  Start([](size_t n) { return n < 1; });
  ASSERT_TRUE(Finished());
  EXPECT_EQ(WaitSent(2), (std::vector<std::string>{"int:1", "int:2"}));
  EXPECT_EQ(intEnds_.load(), 1);
  EXPECT_EQ(textEnds_.load(), 1);
  EXPECT_EQ(ints_->Size(), 1u);
}

}  // namespace
}  // namespace bellwick::pbws::internal
