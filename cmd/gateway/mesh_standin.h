// The gateway's mesh manager until the agent mesh is built into the program:
// it connects to nothing and always reports the mesh as not connected.
//
//   auto mesh = std::make_shared<gateway::MeshStandIn>(cfg.MeshEnabled);
//   if (rt::Error err = mesh->Start()) observability::Error("mesh bridge failed to start", {{"err", err}});
//   ...
//   mesh->Stop();
//
// With the mesh disabled (the default) Start succeeds without connecting, as
// the real manager's does. With it enabled Start fails, because there is
// nothing here that could connect; the gateway then runs without the mesh.
#pragma once

#include <atomic>

#include "rt/error.h"

namespace bellwick::gateway {

inline const rt::Error ErrMeshNotConnected = rt::NewError("mesh is not connected");
inline const rt::Error ErrMeshUnavailable =
    rt::NewError("mesh support is not built into this gateway");

class MeshStandIn {
 public:
  explicit MeshStandIn(bool enabled) : enabled_(enabled) {}

  bool Enabled() const { return enabled_; }
  // Always false: nothing is ever connected.
  bool Connected() const { return false; }

  rt::Error Start() {
    if (enabled_) return ErrMeshUnavailable;
    started_ = true;
    return {};
  }
  void Stop() { started_ = false; }
  bool Started() const { return started_; }

 private:
  const bool enabled_;
  std::atomic<bool> started_{false};
};

}  // namespace bellwick::gateway
