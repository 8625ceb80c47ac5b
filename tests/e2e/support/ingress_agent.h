// A test agent that streams runs over the reliable chat ingress: record
// builders with Zstandard projections, and an agent that sends numbered
// batches and collects the gateway's acknowledgements by request id.
//
//   e2e::IngressAgent agent(gw->port(), "agent-1", {"CHAT_INGRESS_V1", "tervald"});
//   std::string rid = agent.Batch(run, conv, 1, {e2e::Token("Hel"), e2e::Terminal(1, 1,
//   entriesJSON)}); std::optional<gw::ChatIngressAck> ack = agent.AckFor(rid);
//   std::optional<gw::GatewayEnvelope> cmd = agent.NextOther();   // chat commands, relayed
//   requests
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "support/peers.h"

namespace bellwick::e2e {

inline constexpr Millis kIngressWait{15000};

// Lower-case hexadecimal SHA-256.
std::string Sha256(std::string_view data);
// One Zstandard frame.
std::string Zstd(std::string_view text);

// A delta record of a "token" event.
gw::ChatIngressRecord Token(const std::string& text);
// Fills a checkpoint or terminal with a correct projection of `text`.
void Project(gw::ChatIngressCheckpoint* m, std::string_view text, uint64_t covers,
             uint64_t revision);
void Project(gw::ChatIngressTerminal* m, std::string_view text, uint64_t covers, uint64_t revision);
gw::ChatIngressRecord Checkpoint(uint64_t covers, uint64_t revision, std::string_view text);
// A terminal record, state "completed".
gw::ChatIngressRecord Terminal(uint64_t covers, uint64_t revision, std::string_view text);

// Flood material. A JSON array of exactly `bytes` bytes (strings of 1000
// letters; a few KiB compressed); `n` checkpoints of one batch from sequence
// 1, each a projection of `text`; an AgentClientFrame of about `bytes` bytes
// holding one batch of empty records (two bytes each on the wire) under
// request id `rid`.
std::string ArrayText(size_t bytes);
std::vector<gw::ChatIngressRecord> Checkpoints(size_t n, const std::string& text);
std::string EmptyRecordsFrame(size_t bytes, const std::string& rid);

class IngressAgent {
 public:
  IngressAgent(uint16_t port, std::string id,
               std::vector<std::string> capabilities = {"CHAT_INGRESS_V1"});
  bool ok() const { return agent_ != nullptr; }
  TestAgent& agent() { return *agent_; }

  // Sends one batch under a fresh request id and returns the id.
  std::string Batch(const std::string& run, const std::string& conv, uint64_t first,
                    std::vector<gw::ChatIngressRecord> records);
  std::string Send(const std::function<void(gw::AgentEnvelope&)>& fill);

  // The acknowledgements under `rid`, waiting until there are `n`.
  std::vector<gw::ChatIngressAck> Acks(const std::string& rid, size_t n = 1,
                                       Millis limit = kIngressWait);
  std::optional<gw::ChatIngressAck> AckFor(const std::string& rid, Millis limit = kIngressWait);
  std::optional<std::chrono::steady_clock::time_point> AckedAt(const std::string& rid);
  size_t AckCount(const std::string& rid);
  // The next envelope that is not an acknowledgement (chat commands, relayed requests).
  std::optional<gw::GatewayEnvelope> NextOther(Millis limit = kIngressWait);
  // Envelopes other than acknowledgements received so far and not taken.
  size_t OthersWaiting();

 private:
  std::string NextID() { return "ing-" + std::to_string(++next_); }

  struct Got {
    std::string rid;
    gw::ChatIngressAck ack;
    std::chrono::steady_clock::time_point at;
  };
  std::unique_ptr<TestAgent> agent_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Got> acks_;
  std::deque<gw::GatewayEnvelope> others_;
  std::atomic<int> next_{0};
};

}  // namespace bellwick::e2e
