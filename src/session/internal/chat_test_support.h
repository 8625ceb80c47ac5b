// Test helpers for the conversation stream store: a store on a hand-moved
// clock with an online switch, and short ways to read streams and queues.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "session/conv_store.h"
#include "session/internal/test_support.h"

namespace bellwick::session::testing {

class StoreTest : public ::testing::Test {
 public:
  void SetUp() override { Make({}); }

  // A fresh store with these limits and no executor: the reaper never runs
  // by itself; tests call reap() directly.
  void Make(ConvStoreLimits limits) {
    conversationStreamStore::Callbacks cb;
    cb.isOnline = [this](std::string_view) { return online_.load(); };
    cb.retainFinishedSnapshot = [this](std::string_view) { return retain_.load(); };
    cb.clock = clock_.Fn();
    store_ = std::make_shared<conversationStreamStore>(boost::asio::any_io_executor(),
                                                       std::move(cb), ConvStoreOptions{limits, {}});
  }

  WallTime Now() const { return clock_.Now(); }

  // The stream of (agent, conv), created when missing. Stays valid until the
  // reaper removes it.
  conversationStream& Stream(const std::string& conv, const std::string& agent = "agent-1") {
    return *store_->WithLock(
        [&](conversationStreamStore& s) { return s.streamLocked(agent, conv, Now()); });
  }

  ConversationEventPtr Append(const std::string& conv, const std::string& run,
                              const std::string& type, nlohmann::json payload = nullptr,
                              const std::string& agent = "agent-1") {
    return store_->WithLock([&](conversationStreamStore& s) {
      return s.appendEventLocked(*s.streamLocked(agent, conv, Now()), run, type, std::move(payload),
                                 Now());
    });
  }

  // The types of the buffered events, oldest first.
  std::vector<std::string> Types(const std::string& conv, const std::string& agent = "agent-1") {
    std::vector<std::string> out;
    store_->WithLock([&](conversationStreamStore& s) {
      if (auto* st = s.findStreamLocked(agent, conv))
        for (const auto& ev : st->events) out.push_back(ev->Type);
    });
    return out;
  }

  std::vector<int64_t> Seqs(const std::vector<ConversationEventPtr>& events) {
    std::vector<int64_t> out;
    for (const auto& ev : events) out.push_back(ev->Seq);
    return out;
  }

  WallTime Advance(std::chrono::nanoseconds d) {
    clock_.Advance(d);
    return Now();
  }

  ManualClock clock_;
  std::atomic<bool> online_{true};
  std::atomic<bool> retain_{false};
  std::shared_ptr<conversationStreamStore> store_;
};

inline nlohmann::json UserMessage(std::string text) {
  return nlohmann::json{{"type", "user_message"}, {"message", std::move(text)}};
}

}  // namespace bellwick::session::testing
