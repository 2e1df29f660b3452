#include "client/base/private_dirs.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace nolvi::base {

std::error_code create_private_dirs(const std::filesystem::path& folder) {
  if (folder.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    int err = errno;
    if (err != EEXIST) return {err, std::generic_category()};
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

}  // namespace nolvi::base
