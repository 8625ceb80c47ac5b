// Pieces of the mesh agent shared by its source files: the registry client
// and the running mailbox consumer, with the subject-safe quoting the
// agent's texts use.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "mesh/agent.h"
#include "mesh/nats.h"

namespace bellwick::mesh {

// The registry bucket and the agent's writes to it; `mu` is held across
// every put and delete, and a closed client writes nothing again.
class registryClient {
 public:
  registryClient(std::shared_ptr<natsx::KV> kv, std::string bucket, Duration ttl)
      : kv(std::move(kv)), bucket(std::move(bucket)), ttl(ttl) {}
  rt::Error publish(const Manifest& m);
  rt::Error remove(const std::string& agentID);
  bool expired(const Manifest& m, int64_t createdNanos, Time now) const;
  void discard(const std::string& key);

  const std::shared_ptr<natsx::KV> kv;
  const std::string bucket;
  const Duration ttl;
  std::mutex mu;
  bool closed = false;
};

struct mailboxRun {
  std::unique_ptr<natsx::Consumption> consume;
  std::shared_ptr<natsx::JetStream> stream;
  std::string name;
};

namespace internal {
// %q: the value in double quotes with backslash escapes.
std::string Quote(std::string_view s);
}  // namespace internal

}  // namespace bellwick::mesh
