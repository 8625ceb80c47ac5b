// Test support: the mesh settings of a test peer on a test nats-server,
// broadcast discovery with a short window and no heartbeats to wait for.
//
//   mesh::Config c = mesh::internal::TestMeshConfig(nats.url(), "a");
#pragma once

#include <chrono>
#include <string>

#include "mesh/config.h"

namespace bellwick::mesh::internal {

inline Config TestMeshConfig(const std::string& url, const std::string& id) {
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

}  // namespace bellwick::mesh::internal
