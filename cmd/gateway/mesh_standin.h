// The gateway's mesh manager until the agent mesh's connection is built into
// the program: it checks the mesh settings and loads or mints the mesh
// identity as the real manager's start does, then reports that it cannot
// connect; the mesh is always reported as not connected.
//
//   auto mesh = std::make_shared<gateway::MeshStandIn>(config::MeshConfig(cfg));
//   if (rt::Error err = mesh->Start()) observability::Error("mesh bridge failed to start", {{"err", err}});
//   ...
//   mesh->Stop();
//
// With the mesh disabled (the default) Start logs that nothing will connect
// and succeeds. With it enabled Start fails with the settings' first
// problem, with the identity's problem, or, once both hold, with
// ErrMeshUnavailable; the gateway then runs without the mesh.
#pragma once

#include <atomic>

#include "flags/parse.h"
#include "mesh/config.h"
#include "mesh/identity.h"
#include "observability/log.h"
#include "rt/error.h"

namespace bellwick::gateway {

inline const rt::Error ErrMeshNotConnected = rt::NewError("mesh is not connected");
inline const rt::Error ErrMeshUnavailable =
    rt::NewError("mesh support is not built into this gateway");

// The agent id every fresh install of the desktop application shares.
inline constexpr std::string_view kSharedDefaultAgentID = "vemra/ostrivo";

class MeshStandIn {
 public:
  explicit MeshStandIn(mesh::Config config) : config_(std::move(config)) {}

  bool Enabled() const { return config_.Enabled; }
  // Always false: nothing is ever connected.
  bool Connected() const { return false; }

  rt::Error Start() {
    if (rt::Error err = config_.Validate()) return err;
    if (!config_.Enabled) {
      observability::Info("mesh bridge disabled; nothing will connect");
      started_ = true;
      return {};
    }
    rt::Result<mesh::LoadedIdentity> loaded = mesh::LoadIdentity(config_.IdentityPath, config_.AgentID);
    if (!loaded) return loaded.error();
    const mesh::Identity& id = *loaded->identity;
    if (loaded->minted) {
      observability::Info("minted mesh identity",
                          {{"agentId", id.AgentID}, {"fingerprint", id.Fingerprint}, {"path", config_.IdentityPath}});
    }
    if (flags::TrimSpace(id.AgentID) == kSharedDefaultAgentID) {
      observability::Warn(
          "mesh agent id is the shared default; this edge cannot federate",
          {{"agentId", id.AgentID},
           {"impact", "any peer using the same default is dropped as self, and routing to this id is ambiguous"},
           {"fix",
            "set -mesh-agent-id to a unique value such as <org>/<site>/<edge>, then remove the identity file to "
            "mint a new identity"}});
    }
    return ErrMeshUnavailable;
  }
  void Stop() { started_ = false; }
  bool Started() const { return started_; }

 private:
  const mesh::Config config_;
  std::atomic<bool> started_{false};
};

}  // namespace bellwick::gateway
