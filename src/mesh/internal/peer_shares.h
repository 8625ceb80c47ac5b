// Shares of one bounded resource (inbox workers, task runs, stash room)
// between the peers that spend it. Each sender key holds at most `perKey`
// places; the keys this process met for the first time (a key made a moment
// ago costs nothing, so per-key shares alone do not bound an outsider) hold
// at most `newGroup` places together, so configured and earlier-pinned
// peers always find the rest. The owner bounds the total and holds its own
// lock around every call.
//
//   internal::peerShares shares(kPerSender, kNewKeys);
//   if (!shares.take(key, newKey)) return busy();
//   ... work ...
//   shares.give(key, newKey);
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

namespace bellwick::mesh::internal {

class peerShares {
 public:
  peerShares(size_t perKey, size_t newGroup) : perKey_(perKey), newGroup_(newGroup) {}

  // One more place for `key`; false when its share or the new keys' group
  // is spent.
  bool take(const std::string& key, bool newKey) {
    if (newKey && newHeld_ >= newGroup_) return false;
    size_t& mine = held_[key];
    if (mine >= perKey_) {
      if (mine == 0) held_.erase(key);
      return false;
    }
    ++mine;
    if (newKey) ++newHeld_;
    return true;
  }

  // Gives back a place taken with the same key and flag.
  void give(const std::string& key, bool newKey) {
    auto it = held_.find(key);
    if (it == held_.end()) return;
    if (--it->second == 0) held_.erase(it);
    if (newKey && newHeld_ > 0) --newHeld_;
  }

  size_t held(const std::string& key) const {
    auto it = held_.find(key);
    return it == held_.end() ? 0 : it->second;
  }
  size_t newHeld() const { return newHeld_; }
  size_t perKey() const { return perKey_; }
  size_t newGroup() const { return newGroup_; }

 private:
  size_t perKey_;
  size_t newGroup_;
  std::unordered_map<std::string, size_t> held_;
  size_t newHeld_ = 0;
};

}  // namespace bellwick::mesh::internal
