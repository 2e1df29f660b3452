#include "client/kernel/paths.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "client/kernel/config/location.hpp"
#include "client/kernel/fs/names.hpp"
#include "client/platform/known_folders.hpp"

namespace nolvi::kernel::paths {
namespace {

namespace stdfs = std::filesystem;

// Metadata readable; any failure counts as "does not exist".
bool metadata_readable(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<stdfs::path> canonical_or_none(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path c = stdfs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

}  // namespace

std::string_view path_source_name(PathSource source) {
  switch (source) {
    case PathSource::Override: return "Override";
    case PathSource::Platform: return "Platform";
    case PathSource::Fallback: return "Fallback";
  }
  return "Fallback";
}

PathSource LocationSources::source() const {
  if (override_path) return PathSource::Override;
  if (platform) return PathSource::Platform;
  return PathSource::Fallback;
}

std::optional<stdfs::path> env_override(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return stdfs::path(value);
}

stdfs::path resolve_with_override(const std::optional<stdfs::path>& override_path,
                                  const std::optional<stdfs::path>& platform,
                                  std::initializer_list<std::string_view> segments) {
  if (override_path) return *override_path;
  stdfs::path out = platform ? *platform : platform::temp_dir();
  for (std::string_view s : segments) out /= s;
  return out;
}

LocationSources data_dir_sources() {
  return {env_override("NOLVI_DATA"), platform::local_app_data()};
}

stdfs::path resolve_data_dir(const LocationSources& sources) {
  return resolve_with_override(sources.override_path, sources.platform, {"nolvi", "vaults"});
}

stdfs::path data_dir() { return resolve_data_dir(data_dir_sources()); }

stdfs::path default_inbox_dir() { return data_dir() / "inbox"; }

std::optional<stdfs::path> firefox_native_messaging_dir() {
  auto profile = platform::profile_dir();
  if (!profile) return std::nullopt;
  return *profile / ".mozilla" / "native-messaging-hosts";
}

LocationSources log_dir_sources() {
  return {env_override("NOLVI_STATE"), platform::local_app_data()};
}

stdfs::path resolve_log_dir(const LocationSources& sources) {
  return resolve_with_override(sources.override_path, sources.platform, {"nolvi", "logs"});
}

stdfs::path resolve_state_dir() { return resolve_log_dir(log_dir_sources()); }

stdfs::path state_dir() {
  return resolve_with_override(env_override("NOLVI_STATE"), platform::local_app_data(), {"nolvi"});
}

stdfs::path session_file() { return state_dir() / "session.json"; }

stdfs::path update_marker_file() { return session_file().replace_filename("update-check-day"); }

stdfs::path models_dir() {
  return resolve_with_override(env_override("NOLVI_MODELS"), platform::local_app_data(),
                               {"nolvi", "models"});
}

stdfs::path updates_dir() {
  return resolve_with_override(std::nullopt, platform::local_app_data(), {"nolvi", "updates"});
}

std::string StartupPaths::debug() const {
  return fmt::format(
      "StartupPaths {{ config_source: {}, config_exists: {}, data_source: {}, data_exists: {}, "
      "log_source: {}, log_exists: {} }}",
      path_source_name(config_source), config_exists, path_source_name(data_source), data_exists,
      path_source_name(log_source), log_exists);
}

StartupPaths startup_paths() {
  LocationSources config = config::config_file_sources();
  LocationSources data = data_dir_sources();
  LocationSources logs = log_dir_sources();
  auto config_file = config::resolve_config_file(config);
  return StartupPaths{
      .config_source = config.source(),
      .config_exists = config_file.has_value() && metadata_readable(*config_file),
      .data_source = data.source(),
      .data_exists = metadata_readable(resolve_data_dir(data)),
      .log_source = logs.source(),
      .log_exists = metadata_readable(resolve_log_dir(logs)),
  };
}

namespace {

// Whether `destination` lies inside `dir`, both in canonical form; a
// destination that does not exist yet is resolved through its folder. None
// when either cannot be resolved.
std::optional<bool> lies_inside(const stdfs::path& dir, const stdfs::path& destination) {
  std::optional<stdfs::path> dest = canonical_or_none(destination);
  // "logs/new/" names the folder "new": its last name is the one before the
  // trailing separator.
  stdfs::path named = destination;
  if (!named.has_filename() && named.has_relative_path()) named = named.parent_path();
  if (!dest && named.has_filename()) {
    // A destination that does not exist yet: resolve its folder instead
    // (no folder part means the current folder).
    stdfs::path parent = named.parent_path();
    if (auto folder = canonical_or_none(parent.empty() ? stdfs::path(".") : parent)) {
      dest = *folder / named.filename();
    }
  }
  std::optional<stdfs::path> prot = canonical_or_none(dir);
  if (!dest || !prot) return std::nullopt;
  return fs::path_starts_with(*dest, *prot);
}

}  // namespace

Result<void> resolves_inside(const stdfs::path& protected_dir, const stdfs::path& destination) {
  if (lies_inside(protected_dir, destination).value_or(false)) {
    return std::unexpected(CommandError::export_destination_in_log_dir());
  }
  return {};
}

Result<void> check_destination(const stdfs::path& destination) {
  if (!destination.is_absolute()) {
    return std::unexpected(CommandError::destination_refused(std::string(kRelativePlace)));
  }
  if (lies_inside(state_dir(), destination).value_or(false)) {
    return std::unexpected(CommandError::destination_refused(std::string(kStatePlace)));
  }
  if (lies_inside(data_dir(), destination).value_or(false)) {
    return std::unexpected(CommandError::destination_refused(std::string(kDataPlace)));
  }
  return {};
}

}  // namespace nolvi::kernel::paths
