/*
 * Judges a caller's path text by its form alone, without touching the file system, so an accepted
 * path may still not exist.
 */
#include "client/kernel/fs/caller_path.hpp"

#include <climits>

#include <fmt/format.h>

#include "client/base/echo.hpp"
#include "client/base/path_text.hpp"

namespace nolvi::kernel::fs {

Result<std::filesystem::path> absolute_caller_path(std::string_view text) {
  auto shown = [&] { return base::utf8_lossy(base::echoed(text)); };
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(CommandError::invalid_path("a path can't contain a NUL character"));
  }
  // PATH_MAX counts the closing NUL: where it is 4096, 4095 bytes is the longest text accepted.
  if (text.size() >= PATH_MAX) {
    return std::unexpected(CommandError::invalid_path(fmt::format("path too long: {}", shown())));
  }
  // Empty text is refused here too.
  if (!text.starts_with('/')) {
    return std::unexpected(
        CommandError::invalid_path(fmt::format("not an absolute path: {}", shown())));
  }
  return std::filesystem::path(text);
}

}  // namespace nolvi::kernel::fs
