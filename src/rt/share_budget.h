// A budget (bytes, or places) that every caller draws on, with a share per
// key (a source, an agent) so that one key never holds all of it: a take
// over either bound is refused at once, never queued.
//
//   auto uploads = std::make_shared<rt::ShareBudget>(256 << 20, 128 << 20);  // total, per key
//   std::optional<rt::ShareBudget::Hold> hold = uploads->TryTake(agent_id, size);
//   if (!hold) { answer 503 "too many uploads"; co_return; }
//   ...                                       // the bytes are given back when `hold` goes
//
// A take of more than the share (or the total) is refused even when nothing
// is held. Thread-safe; a Hold may outlive the handle it came from.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace bellwick::rt {

class ShareBudget : public std::enable_shared_from_this<ShareBudget> {
 public:
  // `per_key` 0: no share per key, only the total.
  ShareBudget(uint64_t total, uint64_t per_key) : total_(total), per_key_(per_key) {}
  ShareBudget(const ShareBudget&) = delete;
  ShareBudget& operator=(const ShareBudget&) = delete;

  // `n` units held under `key` until the Hold goes (or Release).
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept
        : budget_(std::move(o.budget_)), key_(std::move(o.key_)), n_(std::exchange(o.n_, 0)) {}
    Hold& operator=(Hold&& o) noexcept {
      if (this != &o) {
        Release();
        budget_ = std::move(o.budget_);
        key_ = std::move(o.key_);
        n_ = std::exchange(o.n_, 0);
      }
      return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { Release(); }

    uint64_t Size() const { return n_; }
    void Release() {
      if (budget_ && n_ > 0) budget_->give(key_, n_);
      budget_.reset();
      n_ = 0;
    }

   private:
    friend class ShareBudget;
    Hold(std::shared_ptr<ShareBudget> b, std::string key, uint64_t n)
        : budget_(std::move(b)), key_(std::move(key)), n_(n) {}
    std::shared_ptr<ShareBudget> budget_;
    std::string key_;
    uint64_t n_ = 0;
  };

  // None when `n` does not fit the total or the key's share. The budget
  // must be held by a shared_ptr.
  std::optional<Hold> TryTake(std::string_view key, uint64_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    if (n > total_ || held_ > total_ - n) return std::nullopt;
    std::string k(key);
    if (per_key_ > 0) {
      uint64_t& mine = by_key_[k];
      if (n > per_key_ || mine > per_key_ - n) {
        if (mine == 0) by_key_.erase(k);
        return std::nullopt;
      }
      mine += n;
    }
    held_ += n;
    return Hold(shared_from_this(), std::move(k), n);
  }

  uint64_t Held() const {
    std::lock_guard<std::mutex> lock(mu_);
    return held_;
  }
  uint64_t HeldBy(std::string_view key) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = by_key_.find(std::string(key));
    return it == by_key_.end() ? 0 : it->second;
  }
  uint64_t Total() const { return total_; }
  uint64_t PerKey() const { return per_key_; }

 private:
  void give(const std::string& key, uint64_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    held_ -= n;
    if (per_key_ == 0) return;
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return;
    it->second -= n;
    if (it->second == 0) by_key_.erase(it);
  }

  const uint64_t total_;
  const uint64_t per_key_;
  mutable std::mutex mu_;
  uint64_t held_ = 0;                                 // guarded by mu_
  std::unordered_map<std::string, uint64_t> by_key_;  // guarded by mu_
};

}  // namespace bellwick::rt
