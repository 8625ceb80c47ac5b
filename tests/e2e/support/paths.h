// The folders a process-level test works from: the build tree's programs and
// the source tree. Both are fixed when the build is configured.
//
//   std::string gateway = e2e::BinDir() + "/gateway";
//   std::string dist = e2e::SourceDir() + "/web/dist";
#pragma once

#include <string>

namespace bellwick::e2e {

// The build tree's bin/ folder (gateway, tervald).
const std::string& BinDir();
// The root of the source tree.
const std::string& SourceDir();

}  // namespace bellwick::e2e
