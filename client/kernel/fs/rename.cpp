#include "client/kernel/fs/rename.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/fs/unique_fd.hpp"
#include "client/kernel/fs/vault_path.hpp"

namespace nolvi::kernel::fs {
namespace {

namespace stdfs = std::filesystem;

CommandError io_errno(int e) { return CommandError::io(IoError::from_errno(e)); }

// A page path cut at its last "/": the folder (empty at the top) and the
// name.
std::pair<std::string_view, std::string> split_last(std::string_view rel) {
  const auto cut = rel.rfind('/');
  if (cut == std::string_view::npos) return {std::string_view(), std::string(rel)};
  return {rel.substr(0, cut), std::string(rel.substr(cut + 1))};
}

}  // namespace

int rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

bool is_no_replace_unsupported(int error) {
  return error == EINVAL || error == ENOTSUP || error == ENOSYS;
}

CommandError atomic_move_unsupported(const stdfs::path& destination) {
  return CommandError::io(
      IoError(IoErrorKind::Unsupported,
              fmt::format("this filesystem can't move a folder atomically; nothing was moved: {}",
                          destination.string())));
}

Result<void> rename_folder_no_replace_at(int from_dir, const char* from, int to_dir, const char* to,
                                         const stdfs::path& shown, const RenameAt& rename) {
  const int e = rename(from_dir, from, to_dir, to);
  if (e == 0) return {};
  // Without the flag the only rename left would replace an empty folder
  // at the destination: refuse rather than risk it.
  if (is_no_replace_unsupported(e)) return std::unexpected(atomic_move_unsupported(shown));
  return std::unexpected(io_errno(e));
}

Result<void> move_in_vault(const stdfs::path& root, std::string_view from, std::string_view to,
                           MoveKind kind, const RenameAt& rename) {
  // The name checks of both whole paths come first, with their refusals.
  for (std::string_view rel : {from, to}) {
    if (auto checked = resolve_vault_path(root, rel); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  auto [from_folder, from_name] = split_last(from);
  auto [to_folder, to_name] = split_last(to);
  auto from_dir = open_dir_in_vault(root, from_folder, false);
  if (!from_dir) return std::unexpected(std::move(from_dir.error()));
  auto to_dir = open_dir_in_vault(root, to_folder, false);
  if (!to_dir) return std::unexpected(std::move(to_dir.error()));

  if (kind == MoveKind::Folder) {
    auto moved = rename_folder_no_replace_at(from_dir->get(), from_name.c_str(), to_dir->get(),
                                             to_name.c_str(), root / std::string(to), rename);
    if (!moved) return moved;
  } else {
    const int e = detail::move_with_retry(
        [&] {
          return detail::move_no_replace(from_dir->get(), from_name.c_str(), to_dir->get(),
                                         to_name.c_str(), rename);
        },
        [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });
    if (e != 0) return std::unexpected(io_errno(e));
  }
  // The move is durable once both folders' entries are on the device. It
  // has happened either way, so a failed flush does not make it a failure:
  // callers would then leave history and the index at the old name.
  sync_folder(to_dir->get());
  sync_folder(from_dir->get());
  return {};
}

}  // namespace nolvi::kernel::fs
