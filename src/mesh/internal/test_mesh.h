// Test helpers of the mesh tests: the settings of a test peer on a
// nats-server and a bounded wait for a condition.
//
//   mesh::Config c = mesh::internal::testPeerConfig(nats.url(), "b");
//   ASSERT_TRUE(mesh::internal::eventually([&] { return ran.load() == 1; }));
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "mesh/config.h"

namespace bellwick::mesh::internal {

// A peer with skills and invoke on, broadcast discovery and no heartbeats
// to speak of.
inline Config testPeerConfig(const std::string& url, const std::string& id) {
  using namespace std::chrono_literals;
  Config c = DefaultConfig();
  c.Enabled = true;
  c.URL = url;
  c.AgentID = id;
  c.Name = id;
  c.RegistryMode = "broadcast";
  c.DiscoveryWindow = 500ms;
  c.HeartbeatInterval = 1h;
  c.SkillsEnabled = true;
  c.AllowRemoteInvoke = true;
  return c;
}

// Waits up to 30 s for `pred`.
template <class F>
bool eventually(F pred) {
  using namespace std::chrono_literals;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

}  // namespace bellwick::mesh::internal
