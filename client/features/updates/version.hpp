#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/platform/shell/invocation.hpp"

// Release versions and this build's identity: the version, platform and
// architecture the updater names this build by.
//
//   auto v = updates::UpdateVersion::parse("1.4.0");   // none unless X.Y.Z
namespace nolvi::features::updates {

// A release version: three unsigned 64-bit numbers, compared number by
// number, major first.
struct UpdateVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  // Exactly three parts joined by "."; each one or more decimal digits
  // without a leading zero (a lone 0 is allowed) that fits 64 bits.
  static std::optional<UpdateVersion> parse(std::string_view text);
  // The three numbers in decimal joined by dots.
  std::string text() const;

  friend auto operator<=>(const UpdateVersion&, const UpdateVersion&) = default;
};

// The running version in a build version string: the part before its first
// "+" (the whole string without one), read as an UpdateVersion.
std::optional<UpdateVersion> running_version(std::string_view build_version);

// ------------------------------------------------------------ build identity

// This platform as the updater names it.
inline constexpr std::string_view kOsName = "linux";
#if defined(__aarch64__)
inline constexpr std::string_view kArchName = "aarch64";
#else
inline constexpr std::string_view kArchName = "x86_64";
#endif

// {"version": the package version, "os", "arch"}, members in that order.
platform::shell::Json build_identity_json(std::string_view package_version);

// The updater's build configuration: where updates come from, whose key
// signs them, the product site the notes and offers link to, and whether
// this executable replaces itself (the bundle marker).
struct UpdaterSettings {
  std::string endpoint;    // base address, no trailing slash; empty: none
  std::string site;        // the product site, no trailing slash; empty: none
  std::string public_key;  // base64 of a minisign public-key file; empty: none
  bool self_update = false;
};

// The settings this executable was built with. In a test build the file
// named by NOLVI_TEST_UPDATER may move the endpoint and set the bundle
// marker; the key stays the built one.
const UpdaterSettings& built_in_updater();

}  // namespace nolvi::features::updates
