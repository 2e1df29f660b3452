#pragma once

#include <string>
#include <string_view>

namespace nolvi::lib {

// This build's version (major.minor.patch) and source revision.
inline constexpr std::string_view kVersion = "0.65.0";
inline constexpr std::string_view kRevision = "43d9cdd81";
// "nolvi-client-v0.65.0+43d9cdd81": logged at start and sent as the relay
// client's user agent.
inline constexpr std::string_view kBuildIdentity = "nolvi-client-v0.65.0+43d9cdd81";

std::string build_identity();

}  // namespace nolvi::lib
