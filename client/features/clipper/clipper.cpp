/*
 * Finds the capture inbox for a host manifest and writes clip records into it. inbox_folder turns
 * the manifest's path into the marker's path, reads a data root from that marker, and falls back
 * to default_inbox_dir when either step yields nothing. No state is kept between calls, so a
 * marker rewritten meanwhile counts from the next call on.
 */
#include "client/features/clipper/clipper.hpp"

#include "client/base/json_strict.hpp"
#include "client/base/private_dirs.hpp"
#include "client/features/capture/capture.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/paths.hpp"
#include "text/text.hpp"

namespace nolvi::features::clipper {

std::optional<std::filesystem::path> read_data_root_marker(const std::filesystem::path& marker) {
  // One byte past the ceiling tells an oversized marker from a full one.
  auto bytes = kernel::fs::read_regular_at_most(marker, kMaxMarkerBytes + 1);
  if (!bytes || bytes->size() > kMaxMarkerBytes) return std::nullopt;
  const std::string text(bytes->begin(), bytes->end());
  // The whole file is checked, not just the line used: one invalid byte further down also refuses
  // the marker.
  if (base::json_strict::to_valid_utf8(text) != text) return std::nullopt;
  std::string_view first = text;
  // Without a line feed, find gives npos and substr keeps the whole text, so the final line feed
  // is optional.
  first = first.substr(0, first.find('\n'));
  first = text::trim_white_space(first);
  if (first.empty()) return std::nullopt;
  return std::filesystem::path(first);
}

std::optional<std::filesystem::path> marker_path(const std::filesystem::path& manifest) {
  const std::filesystem::path folder = manifest.parent_path();
  if (folder.empty()) return std::nullopt;
  // The name comes from kHostName, not from the manifest's own file name: "/a/x.json" gives
  // "/a/app.nolvi.clipper.data-root".
  return folder / (std::string(kHostName) + ".data-root");
}

std::optional<std::filesystem::path> default_inbox_dir() {
  const kernel::paths::LocationSources sources = kernel::paths::data_dir_sources();
  if (!sources.override_path && !sources.platform) return std::nullopt;
  return kernel::paths::resolve_data_dir(sources) / "inbox";
}

std::optional<std::filesystem::path> inbox_folder(const std::filesystem::path& manifest) {
  if (const auto marker = marker_path(manifest)) {
    if (const auto root = read_data_root_marker(*marker)) return *root / "inbox";
  }
  return default_inbox_dir();
}

std::string capture_day(const std::optional<std::string>& captured_at,
                        std::chrono::system_clock::time_point now) {
  return features::capture::capture_day(captured_at, now, std::nullopt);
}

Result<void> stage_record(const std::filesystem::path& inbox, std::string_view id,
                          std::string_view json) {
  // The folder has to exist before the record can be written into it.
  if (std::error_code ec = base::create_private_dirs(inbox)) {
    return std::unexpected(CommandError::io(IoError::from_errno(ec.value())));
  }
  return kernel::fs::write_atomic(inbox / (std::string(id) + ".json"), json, false);
}

}  // namespace nolvi::features::clipper
