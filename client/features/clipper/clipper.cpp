#include "client/features/clipper/clipper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "client/base/json_strict.hpp"
#include "client/base/private_dirs.hpp"
#include "client/features/capture/capture.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/fs/unique_fd.hpp"
#include "client/kernel/paths.hpp"
#include "text/text.hpp"

namespace nolvi::features::clipper {

namespace {

// The whole file, when it is a regular file of at most `limit` bytes.
std::optional<std::string> read_small_regular_file(const std::filesystem::path& path,
                                                   std::size_t limit) {
  kernel::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit) return std::nullopt;
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The file may have grown since it was measured.
    if (out.size() > limit) return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> read_data_root_marker(const std::filesystem::path& marker) {
  std::optional<std::string> text = read_small_regular_file(marker, kMaxMarkerBytes);
  if (!text || base::json_strict::to_valid_utf8(*text) != *text) return std::nullopt;
  std::string_view first = *text;
  first = first.substr(0, first.find('\n'));
  first = text::trim_white_space(first);
  if (first.empty()) return std::nullopt;
  return std::filesystem::path(first);
}

std::optional<std::filesystem::path> marker_path(const std::filesystem::path& manifest) {
  const std::filesystem::path folder = manifest.parent_path();
  if (folder.empty()) return std::nullopt;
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
  if (std::error_code ec = base::create_private_dirs(inbox)) {
    return std::unexpected(CommandError::io(IoError::from_errno(ec.value())));
  }
  return kernel::fs::write_atomic(inbox / (std::string(id) + ".json"), json, false);
}

}  // namespace nolvi::features::clipper
