// Helpers of the mesh tests that run against a real nats-server: a settings
// record for a quick agent, a fresh identity, waiting on a condition, the
// process's thread count, captured log lines and the fixture with its server.
//
//   class MyTest : public mesh::internal::MeshNatsTest {};
//   TEST_F(MyTest, X) {
//     auto a = mesh::NewAgent(mesh::internal::IdentityFor("a"),
//     mesh::internal::QuickConfig(nats.url(), "a")); mesh::internal::LogCapture logs;
//     ...
//     EXPECT_TRUE(mesh::internal::Eventually([&] { return logs.Count("mailbox message handled") ==
//     1; }));
//   }
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mesh/config.h"
#include "mesh/envelope.h"
#include "mesh/identity.h"
#include "mesh/internal/test_natsd.h"
#include "observability/log_capture.h"

namespace bellwick::mesh::internal {

// Broadcast discovery in a short window, no heartbeat during a test, skills
// and invoke on.
inline Config QuickConfig(const std::string& url, const std::string& id) {
  Config c = DefaultConfig();
  c.Enabled = true;
  c.URL = url;
  c.AgentID = id;
  c.Name = id;
  c.RegistryMode = "broadcast";
  c.DiscoveryWindow = std::chrono::milliseconds(500);
  c.HeartbeatInterval = std::chrono::hours(1);
  c.SkillsEnabled = true;
  c.AllowRemoteInvoke = true;
  return c;
}

inline IdentityPtr IdentityFor(const std::string& id) { return *GenerateIdentity(id); }

// `depth` nested arrays around `inner`: "[[0]]" for 2.
inline std::string Nested(int depth, std::string_view inner = "0") {
  return std::string(static_cast<size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<size_t>(depth), ']');
}

// The bytes of envelope `e` with `payload` as its payload text, signed by
// `by` when present. Unlike marshal this writes a payload of any depth.
inline std::string WithRawPayload(Envelope e, const std::string& payload, const Identity* by) {
  e.Payload = payload;
  if (by) (void)Sign(by, e);
  e.Payload = "0";
  std::string wire = *marshal(e);
  const std::string slot = "\"payload\":0";
  return wire.replace(wire.find(slot), slot.size(), "\"payload\":" + payload);
}

// Asks `pred` every 20 ms for up to `limit`.
template <class F>
bool Eventually(F pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// Threads of this process now.
inline int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

// The logger's lines while it lives, looked up by their message.
class LogCapture : public observability::LogCapture {
 public:
  // Lines whose message is `msg`.
  std::vector<std::string> With(std::string_view msg) const {
    return Matching("msg=\"" + std::string(msg) + "\"");
  }
  size_t Count(std::string_view msg) const { return With(msg).size(); }
};

class MeshNatsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(nats.ok()) << nats.failure(); }
  TestNatsServer nats;
};

}  // namespace bellwick::mesh::internal
