#pragma once

#include <string_view>

// This build's version and source revision, the two parts of its build
// version string "0.65.0+43d9cdd81". Every layer reads them from here:
//
//   std::string text = fmt::format("{}+{}", base::build::kVersion, base::build::kRevision);
namespace nolvi::base::build {

// The package version (major.minor.patch).
inline constexpr std::string_view kVersion = "0.65.0";
// The source revision the build came from: nine lowercase hexadecimal digits.
inline constexpr std::string_view kRevision = "43d9cdd81";
// The two joined with "+".
inline constexpr std::string_view kVersionString = "0.65.0+43d9cdd81";

static_assert(kVersionString.size() == kVersion.size() + 1 + kRevision.size() &&
              kVersionString.starts_with(kVersion) && kVersionString.ends_with(kRevision));

}  // namespace nolvi::base::build
