// The data root's folders, as the worker's bodies look at them.

#include <sys/stat.h>

#include <cerrno>

#include "client/features/sync/db/folders.hpp"

namespace nolvi::features::sync::db {

Result<std::vector<std::string>> list_dir_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return names;
    return std::unexpected(CommandError::io(IoError::from_errno(ec.value(), folder.string())));
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec)
    return std::unexpected(CommandError::io(IoError::from_errno(ec.value(), folder.string())));
  return names;
}

Result<std::vector<std::string>> list_vault_folders(const std::filesystem::path& folder) {
  auto names = list_dir_names(folder);
  if (!names) return std::unexpected(names.error());
  std::vector<std::string> folders;
  for (std::string& name : *names) {
    const std::filesystem::path path = folder / name;
    struct stat st {};
    // lstat: a link to a folder is not one of the data root's folders.
    if (::lstat(path.c_str(), &st) != 0) {
      const int code = errno;
      // Gone between the listing and the look: nothing to list.
      if (code == ENOENT) continue;
      return std::unexpected(CommandError::io(IoError::from_errno(code, path.string())));
    }
    if (S_ISDIR(st.st_mode)) folders.push_back(std::move(name));
  }
  return folders;
}

}  // namespace nolvi::features::sync::db
