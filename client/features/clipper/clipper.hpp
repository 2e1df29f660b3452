#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "client/error/command_error.hpp"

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

}  // namespace nolvi::features::clipper
