#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/error/command_error.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/platform/shell/invocation.hpp"

// The browser clipper's side of the capture inbox: where the native-
// messaging host finds the inbox (the data-root marker the desktop
// application leaves beside the host manifest), which day a clip belongs
// to, and staging a clip's record there.
//
//   auto inbox = clipper::inbox_folder(manifest_path);
//   std::string day = clipper::capture_day(request.captured_at);
//   if (auto staged = clipper::stage_record(*inbox, id, json); !staged) ...
//
// The host itself (framing, limits, replies) lives with the entry.
//
// Connecting Firefox writes the host manifest that lets the browser start
// this executable as the host, and the data-root marker beside it; the
// status tells whether both still match this installation:
//
//   auto status = clipper::connect_firefox();   // "connected"
//   auto now = clipper::current_status();       // "nolviMoved" once the executable moved
namespace nolvi::features::clipper {

// The clipper extension's id, which the browser passes as the second
// argument, and the host's native-messaging name (its manifest's "name").
inline constexpr std::string_view kExtensionId = "clipper@nolvi.app";
inline constexpr std::string_view kHostName = "app.nolvi.clipper";

// The marker file is a path; anything longer is not one of ours.
inline constexpr std::size_t kMaxMarkerBytes = 16 * 1024;

// The data root written in the marker: its first line, white space trimmed
// from both ends. None when the file is absent, not a regular file (a link,
// FIFO or device is refused without waiting on it), unreadable, longer than
// kMaxMarkerBytes, not UTF-8, or blank.
std::optional<std::filesystem::path> read_data_root_marker(const std::filesystem::path& marker);

// The marker beside a manifest: "<manifest folder>/<host name>.data-root";
// none when the manifest path has no folder.
std::optional<std::filesystem::path> marker_path(const std::filesystem::path& manifest);

// The default capture inbox, "<data root>/inbox", with the data root
// resolved as the desktop application does; none when there is no data root.
std::optional<std::filesystem::path> default_inbox_dir();

// "<marker's data root>/inbox", else the default inbox.
std::optional<std::filesystem::path> inbox_folder(const std::filesystem::path& manifest);

// The clip's day: the first ten characters of `captured_at` when they are a
// real calendar date "YYYY-MM-DD", else the UTC day of `now`.
std::string capture_day(
    const std::optional<std::string>& captured_at,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Writes the record's JSON as "<inbox>/<id>.json" (replacing, atomically).
// The inbox is created private (0700) and the record is 0600: both hold
// clipped text.
Result<void> stage_record(const std::filesystem::path& inbox, std::string_view id,
                          std::string_view json);

// ---- Connecting Firefox ----

inline constexpr std::string_view kHostDescription = "Nolvi browser clipper host";
// A manifest is a few hundred bytes; a larger file is not one of ours.
inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;

// What the browser's manifest folder says about this installation.
enum class ClipperState : std::uint8_t { NotSetUp, NolviMoved, Connected, DataFolderMoved };
// "notSetUp", "nolviMoved", "connected", "dataFolderMoved".
std::string_view clipper_state_text(ClipperState state);

struct ClipperStatus {
  ClipperState state = ClipperState::NotSetUp;
  std::string manifest_path;  // empty without a manifest folder
  bool manifest_present = false;
  std::string data_root;
  bool operator==(const ClipperStatus&) const = default;
};
// {"state", "manifestPath", "manifestPresent", "dataRoot"}.
nlohmann::ordered_json to_json(const ClipperStatus& status);

// The executable the browser should start: `APPIMAGE` when set, else the
// running executable, made canonical when it can be. Fails only when the
// running executable can't be named.
Result<std::string> host_executable_path();

// This installation's data root, as the marker holds it.
std::string data_root_text();

// The manifest naming `executable` as the host: two-space indentation, no
// line feed at the end.
std::string host_manifest(std::string_view executable);

// Reads "<folder>/<host name>.json" and the marker beside it. Never fails:
// a missing, unreadable, invalid or foreign manifest is "notSetUp".
ClipperStatus firefox_status(const std::optional<std::filesystem::path>& folder,
                             std::string_view executable, std::string_view data_root);

// The status for the executable, manifest folder and data root of now.
Result<ClipperStatus> current_status();

// Writes the manifest, then the marker (the data root and a line feed),
// each replaced whole, and answers the status. Clipper "Firefox has no
// native-messaging directory on this platform" without a profile folder.
Result<ClipperStatus> connect_firefox();

// When the last clip was filed into the vault, in Unix milliseconds: none
// before the first (or for a time before 1970). The id must name a store
// folder, and the vault have one or be configured: else Vault "unknown
// vault: <id>".
Result<std::optional<std::uint64_t>> last_clip_ms(
    kernel::cache_db::CacheDb& cache, const kernel::cache_db::ConfiguredVaultLookup& is_configured,
    std::string_view vault_id);

// clipper_firefox_status, clipper_connect_firefox and clipper_last_clip.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::clipper
