#pragma once

#include <string>
#include <string_view>

#include "client/base/build_version.hpp"

namespace nolvi::lib {

// This build's version (major.minor.patch) and source revision.
inline constexpr std::string_view kVersion = base::build::kVersion;
inline constexpr std::string_view kRevision = base::build::kRevision;
// "nolvi-client-v0.65.0+43d9cdd81": logged at start and sent as the relay
// client's user agent.
inline constexpr std::string_view kBuildIdentity = "nolvi-client-v0.65.0+43d9cdd81";

std::string build_identity();

}  // namespace nolvi::lib
