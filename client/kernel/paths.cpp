/*
 * Each folder is worked out anew on every call from an environment override, the platform's folder
 * or the temporary folder, in that order; nothing is cached and nothing is created here. The
 * *_sources functions gather the candidates and the resolve_* functions choose among them, so a
 * caller can supply its own candidates. startup_paths reports which candidate won and whether the
 * place exists. The checks at the end resolve links in a destination and compare it with the
 * program's own folders.
 */
#include "client/kernel/paths.hpp"

#include <limits.h>
#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "client/base/echo.hpp"
#include "client/base/path_text.hpp"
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

// std::filesystem::canonical needs the whole path to exist, so a path with a missing last name
// gives none too. The error code form keeps it from throwing.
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
  // Reached only by a value outside the enumeration.
  return "Fallback";
}

// Must test in the same order as resolve_with_override, or the reported source would not be the
// one the folder came from.
PathSource LocationSources::source() const {
  if (override_path) return PathSource::Override;
  if (platform) return PathSource::Platform;
  return PathSource::Fallback;
}

// A variable that is set counts as an override whatever it holds; only an unset one gives none.
std::optional<stdfs::path> env_override(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return stdfs::path(value);
}

// An override is taken as it stands, without the segments. With the segments "nolvi" and "vaults",
// an override of /srv/a gives /srv/a, while a platform folder of /srv/a gives /srv/a/nolvi/vaults.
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

// Returns the log folder, not the folder of state_dir(). The two are the same only when
// NOLVI_STATE is set; otherwise the logs lie in "logs" below the state folder.
stdfs::path resolve_state_dir() { return resolve_log_dir(log_dir_sources()); }

// Reads the same variable as the log folder but adds only "nolvi", so without overrides this
// folder holds the logs, the vaults, the models and the updates.
stdfs::path state_dir() {
  return resolve_with_override(env_override("NOLVI_STATE"), platform::local_app_data(), {"nolvi"});
}

stdfs::path session_file() { return state_dir() / "session.json"; }

// Swaps the last name of the session file's path, which keeps the marker beside it.
stdfs::path update_marker_file() { return session_file().replace_filename("update-check-day"); }

stdfs::path models_dir() {
  return resolve_with_override(env_override("NOLVI_MODELS"), platform::local_app_data(),
                               {"nolvi", "models"});
}

// The one folder here without an environment override.
stdfs::path updates_dir() {
  return resolve_with_override(std::nullopt, platform::local_app_data(), {"nolvi", "updates"});
}

// Gives the kind of each source and whether the place exists, but none of the paths themselves.
std::string StartupPaths::debug() const {
  return fmt::format(
      "StartupPaths {{ config_source: {}, config_exists: {}, data_source: {}, data_exists: {}, "
      "log_source: {}, log_exists: {} }}",
      path_source_name(config_source), config_exists, path_source_name(data_source), data_exists,
      path_source_name(log_source), log_exists);
}

// Each set of sources is read once and used for both the source and the existence check, so the
// two describe the same path.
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

// The canonical form of a path that need not exist yet: its deepest
// existing folder resolved, the missing names after it as written. None
// when nothing resolves, or a missing name is "..".
std::optional<stdfs::path> canonical_leniently(const stdfs::path& path) {
  // Names are collected from the end of the path backwards and put back in reverse. If only /srv
  // exists, /srv/out/a.txt collects "a.txt" then "out", and the result is the resolved /srv
  // followed by out/a.txt.
  std::vector<stdfs::path> missing;
  stdfs::path at = path;
  for (;;) {
    // A relative path runs out of names before anything resolves; the empty rest then stands for
    // the current folder.
    if (auto found = canonical_or_none(at.empty() ? stdfs::path(".") : at)) {
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) *found /= *it;
      return found;
    }
    // "logs/new/" names the folder "new": its last name is the one before
    // the trailing separator.
    if (!at.has_filename() && at.has_relative_path()) at = at.parent_path();
    // At the root no name is left to strip, so the loop ends here. A ".." after a missing folder
    // can't be resolved, since what it leads to depends on a folder that is not there.
    if (!at.has_filename() || at.filename() == "..") return std::nullopt;
    // A "." adds nothing to the path and is dropped, so it can't upset the later comparison by
    // names.
    if (at.filename() != ".") missing.push_back(at.filename());
    at = at.parent_path();
  }
}

// Whether `destination`, already in its lenient canonical form, lies
// inside `dir` in its canonical form; false when either did not resolve.
bool lies_inside(const stdfs::path& dir, const std::optional<stdfs::path>& destination) {
  if (!destination) return false;
  // Both sides must be canonical, because the comparison goes by path text: a link to the folder
  // would otherwise look like another place.
  std::optional<stdfs::path> prot = canonical_or_none(dir);
  return prot && fs::path_starts_with(*destination, *prot);
}

}  // namespace

// Succeeds when the destination lies outside the folder, and fails with the log folder error when
// it lies inside.
Result<void> resolves_inside(const stdfs::path& protected_dir, const stdfs::path& destination) {
  if (lies_inside(protected_dir, canonical_leniently(destination))) {
    return std::unexpected(CommandError::export_destination_in_log_dir());
  }
  return {};
}

// The checks on the text come first and need no file system access; the two folder checks follow.
// The first refusal is the one reported, so a destination inside both folders is named as the
// state folder.
Result<void> check_destination(const stdfs::path& destination) {
  // The system would stop reading the path at the NUL and write elsewhere.
  if (destination.native().find('\0') != std::string::npos) {
    return std::unexpected(CommandError::invalid_path("a path can't contain a NUL character"));
  }
  // No call of the system takes a longer one.
  if (destination.native().size() >= PATH_MAX) {
    // PATH_MAX counts the closing NUL, so a path of exactly that many bytes is already too long:
    // with 4096, the longest accepted path has 4095 bytes.
    return std::unexpected(CommandError::invalid_path(
        fmt::format("path too long: {}", base::utf8_lossy(base::echoed(destination.native())))));
  }
  if (!destination.is_absolute()) {
    // A relative path would be resolved against whatever the current folder happens to be.
    return std::unexpected(CommandError::destination_refused(std::string(kRelativePlace)));
  }
  // Resolved once for both folders: every resolution walks the path.
  const std::optional<stdfs::path> dest = canonical_leniently(destination);
  if (lies_inside(state_dir(), dest)) {
    return std::unexpected(CommandError::destination_refused(std::string(kStatePlace)));
  }
  // Needed beside the state check because NOLVI_DATA or NOLVI_STATE can place the data folder
  // outside the state folder. With neither set it lies inside, and the check above has already
  // refused the path.
  if (lies_inside(data_dir(), dest)) {
    return std::unexpected(CommandError::destination_refused(std::string(kDataPlace)));
  }
  return {};
}

}  // namespace nolvi::kernel::paths
