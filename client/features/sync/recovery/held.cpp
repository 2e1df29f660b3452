// The held sync stores: the store-base walk that finds them and settles
// what an interrupted recovery left, setting a live store aside, closing a
// staged one, and the lookups the recovery paths ask.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/recovery/recovery.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/fs/rename.hpp"
#include "client/kernel/fs/walk.hpp"

namespace nolvi::features::sync::recovery {

Result<std::vector<kernel::config::Vault>> configured_vaults(kernel::config::AppState& state) {
  auto list = kernel::config::vaults(state);
  if (!list) return std::unexpected(std::move(list.error()));
  const std::filesystem::path base = state.config_path().parent_path();
  for (auto& v : *list) v.path = kernel::config::absolutize_root(v.path, base).string();
  return list;
}

namespace held {
namespace {

// Whether the folder's "sync.db" is there: a path that runs through a file
// holds none; any other failure to look is Io.
Result<bool> live_store_present(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat((folder / std::string(db::kStoreName)).c_str(), &st) == 0) return true;
  const int code = errno;
  if (code == ENOENT || code == ENOTDIR) return false;
  return std::unexpected(CommandError::io(IoError::from_errno(code)));
}

// The staged stores of a folder, sorted by name; their journals travel
// with them and are not stores of their own.
Result<std::vector<std::filesystem::path>> staged_stores(const std::filesystem::path& folder) {
  auto entries = kernel::fs::system_dir_reader().read(folder, true);
  if (!entries) {
    if (entries.error().is_io(IoErrorKind::NotFound) ||
        entries.error().is_io(IoErrorKind::NotADirectory))
      return std::vector<std::filesystem::path>{};
    return std::unexpected(std::move(entries.error()));
  }
  std::vector<std::string> names;
  for (auto& e : *entries) {
    if (e.type != kernel::fs::EntryType::File) continue;
    if (!e.name.starts_with(kStagingPrefix) || e.name.ends_with("-journal")) continue;
    names.push_back(std::move(e.name));
  }
  std::sort(names.begin(), names.end());
  std::vector<std::filesystem::path> out;
  for (const auto& n : names) out.push_back(folder / n);
  return out;
}

// Renames `from`, whose name is `from_prefix` and a suffix, to `to_prefix`
// and the same suffix in its folder, never over another file: a taken name
// gets "-2", "-3", ... A journal left beside it goes along.
Result<std::filesystem::path> rename_keeping_suffix(const std::filesystem::path& from,
                                                    std::string_view from_prefix,
                                                    std::string_view to_prefix) {
  const std::filesystem::path folder = from.parent_path();
  const std::string suffix = from.filename().string().substr(from_prefix.size());
  constexpr int kNames = 1000;
  for (int n = 1; n <= kNames; ++n) {
    std::string target = std::string(to_prefix) + suffix;
    if (n > 1) target += "-" + std::to_string(n);
    const std::filesystem::path to = folder / target;
    const int moved = kernel::fs::detail::move_with_retry(
        [&] {
          return kernel::fs::rename_no_replace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
        },
        [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });
    if (moved == EEXIST) continue;
    if (moved != 0) {
      return std::unexpected(CommandError::io(IoError::from_errno(moved, "renaming a sync store")));
    }
    const std::filesystem::path journal = from.string() + "-journal";
    const std::filesystem::path journal_to = to.string() + "-journal";
    (void)kernel::fs::rename_no_replace_at(AT_FDCWD, journal.c_str(), AT_FDCWD, journal_to.c_str());
    return to;
  }
  return std::unexpected(CommandError::io(
      IoError(IoErrorKind::AlreadyExists, "no free name for a sync store set aside")));
}

std::optional<Id> store_vault(db::SyncDb& db, std::string_view folder) {
  auto id = db.open_vault_store(folder);
  if (!id || !*id) return std::nullopt;
  return **id;
}

// Settles the staged stores of a folder that is no configured vault's.
Result<void> resolve_staged(db::SyncDb& db, AccountStore& store, const HeldScan& scan,
                            const std::string& folder) {
  const std::filesystem::path dir = db.data_root() / folder;
  auto staged = staged_stores(dir);
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (staged->empty()) return {};
  for (;;) {
    auto present = live_store_present(dir);
    if (!present) return std::unexpected(std::move(present.error()));
    if (staged->empty()) return {};
    if (!*present) {
      // The newest staged store is the one the interrupted recovery set
      // aside last: it becomes live again.
      const std::filesystem::path newest = staged->back();
      staged->pop_back();
      if (auto r = db.install_staged_store(folder, newest); !r) return r;
      if (held_by_another_vault(db, store, scan.configured, folder)) {
        auto aside = set_aside_live_store(db, folder, kClosed);
        if (!aside) return std::unexpected(std::move(aside.error()));
      }
      continue;
    }
    if (held_by_another_vault(db, store, scan.configured, folder)) {
      for (const auto& s : *staged) {
        if (auto r = close_staged_store(s); !r) return std::unexpected(std::move(r.error()));
      }
      return {};
    }
    return std::unexpected(
        CommandError::sync(std::to_string(staged->size()) +
                           " sync stores staged for a fresh copy are left beside a live one"));
  }
}

// Looks among the folders with a held identity for `match`.
Lookup lookup(const HeldScan& scan, const std::function<bool(const std::string&)>& match) {
  Lookup out;
  for (const auto& [folder, vault] : scan.identities) {
    if (!match(folder)) continue;
    if (scan.configured.contains(folder)) return Lookup{true, std::nullopt};
    // `identities` is ordered by folder id: the first held one is the
    // smallest.
    if (!out.store) out.store = HeldStore{folder, vault};
  }
  return out;
}

}  // namespace

Result<HeldScan> scan_store_base(db::SyncDb& db, AccountStore& store,
                                 kernel::config::AppState& state) {
  HeldScan scan;
  auto vaults = configured_vaults(state);
  if (!vaults) return std::unexpected(std::move(vaults.error()));
  for (const auto& v : *vaults) scan.configured.insert(v.id);

  auto names = kernel::fs::list_subfolder_names(db.data_root());
  if (!names) return std::unexpected(std::move(names.error()));
  // The capture inbox and anything else that cannot be a store folder
  // lives beside the store folders; it holds no sync store.
  std::erase_if(*names,
                [](const std::string& n) { return !kernel::cache_db::is_store_folder_name(n); });

  for (const auto& folder : *names) {
    if (scan.configured.contains(folder)) continue;
    if (auto r = resolve_staged(db, store, scan, folder); !r) {
      log::warn(kLogTarget, "a sync store staged for a fresh copy could not be resolved",
                {{"vault_id", folder}, {"error", r.error().message()}});
      scan.failures.emplace_back(folder, std::move(r.error()));
    }
  }

  names = kernel::fs::list_subfolder_names(db.data_root());
  if (!names) return std::unexpected(std::move(names.error()));
  std::erase_if(*names,
                [](const std::string& n) { return !kernel::cache_db::is_store_folder_name(n); });
  std::sort(names->begin(), names->end());
  for (const auto& folder : *names) {
    auto id = db.open_vault_store(folder);
    if (!id) {
      log::warn(kLogTarget, "a local sync store could not be read while walking the store base",
                {{"vault_id", folder}, {"error", id.error().message()}});
      scan.failures.emplace_back(folder, std::move(id.error()));
    } else if (*id) {
      scan.identities.emplace(folder, **id);
    }
    const bool named = id && *id;
    if (!named && !scan.configured.contains(folder)) continue;
    auto row = store.load_vault_root(folder);
    if (!row) {
      log::warn(kLogTarget, "a local vault's root could not be read while walking the store base",
                {{"vault_id", folder}, {"error", row.error().message()}});
      scan.failures.emplace_back(folder, std::move(row.error()));
    } else if (*row) {
      scan.roots.emplace_back(folder, (*row)->root);
    }
  }
  return scan;
}

Result<std::optional<std::filesystem::path>> set_aside_live_store(db::SyncDb& db,
                                                                  std::string_view folder,
                                                                  std::string_view reason) {
  // The store's own set-aside moves "sync.db" under its locks, the cached
  // connection dropped first; the file it leaves is no live store, so no
  // connection can hold it while it takes the reason's name.
  auto aside = db.set_aside_store(folder);
  if (!aside || !*aside) return aside;
  const std::string from_prefix = std::string(db::kStoreName) + ".replaced-";
  const std::string to_prefix = std::string(db::kStoreName) + "." + std::string(reason) + "-";
  auto renamed = rename_keeping_suffix(**aside, from_prefix, to_prefix);
  if (renamed) return std::optional<std::filesystem::path>(std::move(*renamed));
  // It goes back to being the live store rather than stay under a name no
  // walk looks for.
  if (auto back = db.install_staged_store(folder, **aside); !back) {
    log::warn(kLogTarget, "a sync store set aside could not be put back",
              {{"vault_id", folder}, {"error", back.error().message()}});
  }
  return std::unexpected(std::move(renamed.error()));
}

Result<std::filesystem::path> close_staged_store(const std::filesystem::path& staged) {
  const std::string name = staged.filename().string();
  if (!base::is_valid_utf8(name) || !name.starts_with(kStagingPrefix)) {
    return std::unexpected(
        CommandError::io(IoError(IoErrorKind::Other, "not a staged sync store")));
  }
  auto closed = rename_keeping_suffix(staged, kStagingPrefix, kClosedPrefix);
  if (!closed) return std::unexpected(std::move(closed.error()));
  return staged.parent_path();
}

std::optional<Id> local_root_of(db::SyncDb& db, AccountStore& store, std::string_view folder) {
  if (auto row = store.load_vault_root(folder); row && *row) return (*row)->root;
  auto cached = db.identity_root(folder);
  if (cached && *cached) return (*cached)->root;
  return std::nullopt;
}

bool held_by_another_vault(db::SyncDb& db, AccountStore& store,
                           const std::set<std::string, std::less<>>& configured,
                           std::string_view folder) {
  const std::optional<Id> own_vault = store_vault(db, folder);
  std::optional<std::optional<Id>> own_root;
  for (const auto& other : configured) {
    if (other == folder) continue;
    const std::optional<Id> vault = store_vault(db, other);
    if (!vault) continue;
    if (own_vault && *own_vault == *vault) return true;
    if (!own_root) own_root = local_root_of(db, store, folder);
    if (!*own_root) continue;
    if (local_root_of(db, store, other) == **own_root) return true;
  }
  return false;
}

Lookup held_store_by_vault(const HeldScan& scan, const Id& vault) {
  return lookup(scan, [&](const std::string& folder) {
    auto it = scan.identities.find(folder);
    return it != scan.identities.end() && it->second == vault;
  });
}

Lookup held_store_by_root(const HeldScan& scan, const Id& root) {
  std::set<std::string, std::less<>> of_root;
  for (const auto& [folder, r] : scan.roots) {
    if (r == root) of_root.insert(folder);
  }
  return lookup(scan, [&](const std::string& folder) { return of_root.contains(folder); });
}

std::vector<std::string> held_stores_of(const HeldScan& scan, const Id& vault,
                                        const std::optional<Id>& root) {
  std::set<std::string> out;
  for (const auto& [folder, v] : scan.identities) {
    if (v == vault && !scan.configured.contains(folder)) out.insert(folder);
  }
  if (root) {
    for (const auto& [folder, r] : scan.roots) {
      if (r == *root && !scan.configured.contains(folder)) out.insert(folder);
    }
  }
  return {out.begin(), out.end()};
}

}  // namespace held
}  // namespace nolvi::features::sync::recovery
