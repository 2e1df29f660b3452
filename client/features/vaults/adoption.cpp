/*
 * Hands the stores kept under a folder's old id to its new one. `adopt` takes the old entry off
 * the list, renames the store folder within the data root, and then lists the folder under the new
 * id; a step that fails undoes those before it, last one first. Connections still open under the
 * old id are dropped only once the new entry is committed. `find_moved_store` checks whether the
 * new id already has a store and that the data root can be read.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/fs/unique_fd.hpp"

namespace nolvi::features::vaults::adoption {
namespace {

namespace stdfs = std::filesystem;
namespace config = kernel::config;

constexpr std::string_view kTarget = "nolvi_client_lib::features::vaults";

// `errno` is passed in as a value, so callers must read it straight after the failing call, before
// another call can change it.
CommandError io_from_errno(int error, std::string_view context) {
  return CommandError::io(IoError::from_errno(error, context));
}

// Every store folder under the data root moves within that one folder.
Result<void> move_store(const stdfs::path& data_root, std::string_view from, std::string_view to,
                        const stdfs::path& shown, const kernel::fs::RenameAt& rename) {
  kernel::fs::UniqueFd root(::open(data_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(io_from_errno(errno, "open the data folder"));
  const std::string source(from);
  const std::string destination(to);
  // Both names are relative to the one open descriptor, so source and destination are in the same
  // folder even if the data root's path changes meanwhile. A destination that already exists makes
  // the rename fail instead of being replaced.
  auto moved = kernel::fs::rename_folder_no_replace_at(root.get(), source.c_str(), root.get(),
                                                       destination.c_str(), shown, rename);
  // A rename changes the parent folder's entries, so it is the data root, not the moved folder,
  // that has to be synced for the new name to last through a crash.
  if (moved) ::fsync(root.get());
  return moved;
}

// The next use of the old id's stores opens them at their new place.
void drop_connections(platform::shell::App& app, std::string_view old_id) {
  // Open files follow a renamed folder, so a connection kept under the old id would go on using
  // stores that now belong to the new one. Failures are only logged, because the adoption is
  // already committed by then.
  if (auto cache = app.states().try_get<kernel::cache_db::CacheDb>()) {
    if (auto closed = cache->close_vault(old_id); !closed) {
      log::warn(kTarget, "could not drop an adopted store's cache connection",
                {{"error", closed.error().message()}});
    }
  }
  if (auto sync = app.states().try_get<sync::db::SyncDb>()) {
    if (auto closed = sync->close_vault(old_id); !closed) {
      log::warn(kTarget, "could not drop an adopted store's sync connection",
                {{"error", closed.error().message()}});
    }
  }
  if (auto history = app.states().try_get<history::db::HistoryDb>()) history->release(old_id);
}

}  // namespace

Result<std::optional<MovedStore>> find_moved_store(const stdfs::path& data_root,
                                                   config::AppState& state,
                                                   std::string_view new_id) {
  auto own = kernel::cache_db::vault_store_dir(data_root, new_id);
  if (!own) return std::unexpected(std::move(own.error()));
  struct stat st {};
  // Only a clear "does not exist" lets the search go on. A store already under the new id means
  // there is nothing to adopt, and other errors are treated the same way. `lstat` doesn't follow
  // links, so even a dangling link counts as present.
  if (::lstat(own->c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;

  auto listed = config::vaults(state);
  if (!listed) return std::unexpected(std::move(listed.error()));

  // The left-behind store folders are read, so that a data root that can't
  // be listed is reported; none of them is taken for the folder's own yet:
  // nothing in a store tells which folder it belonged to.
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(data_root.c_str()));
  if (!dir) {
    // Without a data root there can be no left-behind store, so this is an empty answer, not an
    // error.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(io_from_errno(errno, "list the data folder"));
  }
  // `readdir` returns null both at the end and on failure, and only `errno` tells them apart. It
  // is cleared before each call, so that a value left from earlier is not taken for a failure of
  // the listing.
  for (errno = 0; ::readdir(dir.get()) != nullptr; errno = 0) {
  }
  if (errno != 0) return std::unexpected(io_from_errno(errno, "list the data folder"));
  return std::nullopt;
}

Result<Vault> adopt(platform::shell::App& app, const stdfs::path& data_root,
                    const MovedStore& store, std::string_view new_id,
                    const stdfs::path& canonical_path, const kernel::fs::RenameAt& rename) {
  auto state = app.states().try_get<config::AppState>();
  if (!state) {
    return std::unexpected(
        CommandError::io(IoError(IoErrorKind::Other, "the configuration is not registered")));
  }
  auto folder = resolve_new_vault(canonical_path.native(), std::nullopt, data_root);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // The id comes from the caller, while the name and path are resolved from the folder as it is
  // now, not copied from the old entry.
  const Vault adopted{std::string(new_id), folder->vault.name, folder->vault.path};

  // Both folders are worked out before the first change, so an id that can't name a store is
  // refused with list and stores untouched. `new_dir` is shown in errors of the move, `old_dir` in
  // those of the move back.
  auto old_dir = kernel::cache_db::vault_store_dir(data_root, store.old_id);
  if (!old_dir) return std::unexpected(std::move(old_dir.error()));
  auto new_dir = kernel::cache_db::vault_store_dir(data_root, new_id);
  if (!new_dir) return std::unexpected(std::move(new_dir.error()));

  // Only an entry this adoption took off the list is put back when it fails:
  // one removed since the search stays removed.
  bool retired_entry = false;
  if (store.listed) {
    auto retired = config::commit_document(*state, [&](config::Document& doc) -> Result<void> {
      auto kept = keep_unless_id(doc, store.old_id);
      if (!kept) return std::unexpected(std::move(kept.error()));
      // True only if this commit really took the entry off. If the search saw old id "a1" listed
      // but the user removed it since, this stays false and no rollback brings it back.
      retired_entry = kept->has_value();
      return {};
    });
    if (!retired) return std::unexpected(std::move(retired.error()));
  }

  if (auto moved = move_store(data_root, store.old_id, new_id, *new_dir, rename); !moved) {
    if (retired_entry) put_back_retired_entry(*state, *store.listed);
    return std::unexpected(std::move(moved.error()));
  }

  // Forgetting the closed vault and listing the new one are a single commit, so the saved list
  // can't hold one change without the other.
  auto listed = config::commit_document(*state, [&](config::Document& doc) -> Result<void> {
    if (auto forgot = forget_closed_vault(doc, store.old_id); !forgot) return forgot;
    return insert_vault_entry(doc, adopted.id, adopted.name, adopted.path);
  });
  if (!listed) {
    // Undone in reverse: stores first, then the list entry. If the stores can't go back, the old
    // entry stays off, since it would name an id whose store folder is now elsewhere. The caller
    // gets the commit's error, not that of the move back.
    if (auto back = move_store(data_root, new_id, store.old_id, *old_dir, rename); !back) {
      log::warn(kTarget,
                "could not move the stores of an adoption that failed back where they were",
                {{"error", back.error().message()}});
    } else if (retired_entry) {
      put_back_retired_entry(*state, *store.listed);
    }
    return std::unexpected(std::move(listed.error()));
  }

  drop_connections(app, store.old_id);
  return adopted;
}

}  // namespace nolvi::features::vaults::adoption
