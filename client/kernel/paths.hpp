#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "client/error/command_error.hpp"

// The base locations the application keeps outside the vaults, resolved
// afresh from the environment and the user's known folders on every call.
// Nothing here creates a folder or touches a file.
namespace nolvi::kernel::paths {

// Where a location came from.
enum class PathSource { Override, Platform, Fallback };

std::string_view path_source_name(PathSource source);

// The two inputs of one location. The override is the raw value of the
// location's environment variable, present whenever the variable exists
// (also when empty), used verbatim.
struct LocationSources {
  std::optional<std::filesystem::path> override_path;
  std::optional<std::filesystem::path> platform;

  PathSource source() const;
};

// The raw value of an environment variable; an empty value counts as set.
std::optional<std::filesystem::path> env_override(const char* name);

// The override when present; otherwise the platform folder (or the
// temporary-files folder when absent) with each segment appended.
std::filesystem::path resolve_with_override(
    const std::optional<std::filesystem::path>& override_path,
    const std::optional<std::filesystem::path>& platform,
    std::initializer_list<std::string_view> segments);

// Data root: `NOLVI_DATA`, else base/nolvi/vaults.
LocationSources data_dir_sources();
std::filesystem::path resolve_data_dir(const LocationSources& sources);
std::filesystem::path data_dir();

// The capture inbox: the data root joined with "inbox". The inbox sits
// beside the vaults' store folders, which is why no vault may have the id
// "inbox".
std::filesystem::path default_inbox_dir();

// Where Firefox looks for the native-messaging host manifests of this user:
// the profile folder joined with ".mozilla/native-messaging-hosts"; none
// when there is no profile folder.
std::optional<std::filesystem::path> firefox_native_messaging_dir();

// Log folder: `NOLVI_STATE` itself, else base/nolvi/logs.
LocationSources log_dir_sources();
std::filesystem::path resolve_log_dir(const LocationSources& sources);
// The log folder from the environment of the moment.
std::filesystem::path resolve_state_dir();

// State directory: `NOLVI_STATE`, else base/nolvi.
std::filesystem::path state_dir();
// "session.json" in the state directory.
std::filesystem::path session_file();
// The update-check clock file beside the session file.
std::filesystem::path update_marker_file();
// Speech models: `NOLVI_MODELS`, else base/nolvi/models.
std::filesystem::path models_dir();
// Downloaded updates: base/nolvi/updates, no override.
std::filesystem::path updates_dir();

// What start-up logs about the locations; it holds no path.
struct StartupPaths {
  PathSource config_source;
  bool config_exists;
  PathSource data_source;
  bool data_exists;
  PathSource log_source;
  bool log_exists;

  // "StartupPaths { config_source: Override, config_exists: true, ... }"
  std::string debug() const;
  bool operator==(const StartupPaths&) const = default;
};

StartupPaths startup_paths();

// Fails with ExportDestinationInLogDir when `destination` resolves to a path
// inside `protected_dir` (whole components compared); succeeds when either
// cannot be resolved.
Result<void> resolves_inside(const std::filesystem::path& protected_dir,
                             const std::filesystem::path& destination);

// Where a file the user saves out of Nolvi may not go, named in the
// `DestinationRefused` refusal.
inline constexpr std::string_view kRelativePlace = "a relative path";
inline constexpr std::string_view kStatePlace = "Nolvi's state directory";
inline constexpr std::string_view kDataPlace = "Nolvi's data root";

// Checks a destination the user picked (already decoded from a file URL):
// a relative path (which the program's working folder would complete), or
// one inside the state directory or the data root (both resolved to their
// canonical form, a destination that does not exist yet through its
// folder), is refused with DestinationRefused naming the place. A folder
// that cannot be resolved does not refuse.
Result<void> check_destination(const std::filesystem::path& destination);

}  // namespace nolvi::kernel::paths
