/*
 * Hands vault items and a few application folders to the desktop through an `Opener`, and binds
 * these operations to shell commands. A command handler first reads its arguments and rejects bad
 * ones, then runs the operation inside `run_blocking` and answers with its result. Vault
 * operations turn a vault id and a relative path into an absolute path under the vault's root.
 * Opening a file then checks its type, its kind and its first bytes before the opener is called,
 * while revealing goes straight to the opener.
 */
#include "client/features/explorer/explorer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "client/features/clipper/clipper.hpp"
#include "client/features/storage/storage.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "client/kernel/paths.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/blocking.hpp"

namespace nolvi::features::explorer {

namespace {

namespace stdfs = std::filesystem;

CommandError not_a_file(std::string_view rel_path) {
  return CommandError::invalid_path(std::string(rel_path) + " is not a file on this device");
}

CommandError not_handed_over(std::string_view rel_path) {
  return CommandError::invalid_path(std::string(rel_path) +
                                    " is not a kind of file Nolvi opens in another app");
}

// Success becomes an empty result; a failure keeps the opener's text inside an Io error, so
// callers deal with one error type only.
Result<void> opened(const platform::opener::OpenResult& result) {
  if (result) return {};
  return std::unexpected(CommandError::io(IoError(IoErrorKind::Other, result.error())));
}

struct VaultItem {
  stdfs::path root;
  stdfs::path path;  // absolute, under the root
};

// The root is returned beside the resolved path because `runs_when_opened` opens the file again
// from the root, not through the absolute path. A failure of either lookup is passed on unchanged.
Result<VaultItem> vault_item(kernel::config::AppState& state, std::string_view vault_id,
                             std::string_view rel_path) {
  auto root = vaults::resolve_vault_root(state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto path = kernel::fs::resolve_vault_path(*root, rel_path);
  if (!path) return std::unexpected(std::move(path.error()));
  return VaultItem{std::move(*root), std::move(*path)};
}

// Computed at compile time: the starts are 4, 2 and 15 bytes long, so 15 bytes of a file are
// enough to test them. A longer entry in `kLaunchableStarts` raises the limit by itself.
constexpr std::size_t kLongestStart = [] {
  std::size_t longest = 0;
  for (std::string_view start : kLaunchableStarts) {
    if (start.size() > longest) longest = start.size();
  }
  return longest;
}();

// Whether the desktop would run the file rather than show it: an execute
// bit, or the first bytes of a program, script or launcher. The file is
// opened below the root without following a link anywhere, and without
// waiting on a FIFO swapped in since it was looked at.
Result<bool> runs_when_opened(const stdfs::path& root, std::string_view rel_path) {
  // O_NONBLOCK lets the open of a FIFO return even when it has no writer, and O_NOCTTY keeps a
  // terminal device from becoming the controlling terminal.
  auto fd = kernel::fs::open_in_vault(root, rel_path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct stat st {};
  // Type and mode come from the descriptor, so they describe the very file whose bytes are read
  // below, whatever the path names by now.
  if (::fstat(fd->get(), &st) != 0) {
    return std::unexpected(CommandError::io(IoError::from_errno(errno)));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_file(rel_path));
  // One execute bit for owner, group or others is enough: mode 0744 ends here with true, 0644 goes
  // on to the byte check.
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return true;
  auto head = kernel::fs::read_at_most(*fd, kLongestStart);
  if (!head) return std::unexpected(std::move(head.error()));
  const std::string_view bytes(reinterpret_cast<const char*>(head->data()), head->size());
  // A file shorter than a start can't match it, so an empty file without execute bits gives false.
  for (std::string_view start : kLaunchableStarts) {
    if (bytes.starts_with(start)) return true;
  }
  return false;
}

}  // namespace

Result<void> open_in_default_app(kernel::config::AppState& state, platform::opener::Opener& opener,
                                 std::string_view vault_id, std::string_view rel_path) {
  auto item = vault_item(state, vault_id, rel_path);
  if (!item) return std::unexpected(std::move(item.error()));
  // A FIFO, socket or device is no file to hand over either.
  std::error_code ec;
  // `symlink_status` looks at the link itself, so a link to a regular file is refused too.
  const stdfs::file_status status = stdfs::symlink_status(item->path, ec);
  if (ec || !stdfs::is_regular_file(status)) return std::unexpected(not_a_file(rel_path));
  if (!storage::is_openable(rel_path)) return std::unexpected(not_handed_over(rel_path));
  // Holds an error, or a bool: a check that couldn't be made passes its own error on, while a file
  // that would run is refused as a kind not handed over.
  auto runs = runs_when_opened(item->root, rel_path);
  if (!runs) return std::unexpected(std::move(runs.error()));
  if (*runs) return std::unexpected(not_handed_over(rel_path));
  return opened(opener.open(item->path));
}

Result<void> reveal_in_file_manager(kernel::config::AppState& state,
                                    platform::opener::Opener& opener, std::string_view vault_id,
                                    std::string_view rel_path) {
  // Resolving the path is the only test here; the item itself isn't opened, so its type and
  // contents don't matter.
  auto item = vault_item(state, vault_id, rel_path);
  if (!item) return std::unexpected(std::move(item.error()));
  return opened(opener.reveal(item->path));
}

Result<void> reveal_app_location(platform::opener::Opener& opener, AppLocation location) {
  switch (location) {
    case AppLocation::ClipperManifest: {
      const auto folder = kernel::paths::firefox_native_messaging_dir();
      if (!folder) {
        return std::unexpected(
            CommandError::clipper("Firefox has no native-messaging directory on this platform"));
      }
      // `reveal` gets the path of the manifest file, whereas the other locations pass a folder to
      // `open`.
      return opened(opener.reveal(*folder / (std::string(clipper::kHostName) + ".json")));
    }
    case AppLocation::ClipperDataRoot: return opened(opener.open(kernel::paths::data_dir()));
    case AppLocation::VoiceModels: break;
  }
  return opened(opener.open(kernel::paths::models_dir()));
}

namespace {

namespace args = platform::shell::args;
using platform::shell::Invocation;

// The vault item a command names, read before anything runs.
struct ItemArgs {
  std::string vault_id;
  std::string rel_path;
};

// Rejects the call itself at the first argument that fails, so a caller that gets nullopt must
// return without answering again.
std::optional<ItemArgs> read_item(Invocation& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) {
    call.reply.reject(vault_id.error());
    return std::nullopt;
  }
  auto rel_path = args::required<std::string>(call, "relPath");
  if (!rel_path) {
    call.reply.reject(rel_path.error());
    return std::nullopt;
  }
  return ItemArgs{std::move(*vault_id), std::move(*rel_path)};
}

// The shared course of the vault commands: `action` is called with the state, an opener, the vault
// id and the relative path, and its result becomes the reply.
template <class Action>
void item_command(Invocation&& call, Action action) {
  auto item = read_item(call);
  if (!item) return;
  auto state = args::state_or_reject<kernel::config::AppState>(call, "state");
  if (!state) return;
  // The lambda refers to locals of this function, which outlive it because its result is awaited
  // here.
  auto done = platform::shell::run_blocking(call, [&]() -> Result<void> {
    platform::opener::XdgOpener opener;
    return action(*state, opener, item->vault_id, item->rel_path);
  });
  platform::shell::answer(call.reply, done);
}

void open_in_default_app_command(Invocation&& call) {
  item_command(std::move(call), &open_in_default_app);
}

void reveal_in_file_manager_command(Invocation&& call) {
  item_command(std::move(call), &reveal_in_file_manager);
}

void reveal_app_location_command(Invocation&& call) {
  auto location = args::required_variant<AppLocation>(call, "location", kAppLocationNames);
  if (!location) return void(call.reply.reject(location.error()));
  auto done = platform::shell::run_blocking(call, [&]() -> Result<void> {
    platform::opener::XdgOpener opener;
    return reveal_app_location(opener, *location);
  });
  platform::shell::answer(call.reply, done);
}

// Static storage, so the span `commands` returns stays valid after the call.
constexpr platform::shell::CommandBinding kCommands[] = {
    {"open_in_default_app", &open_in_default_app_command},
    {"reveal_in_file_manager", &reveal_in_file_manager_command},
    {"reveal_app_location", &reveal_app_location_command},
};

}  // namespace

std::span<const platform::shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::explorer
