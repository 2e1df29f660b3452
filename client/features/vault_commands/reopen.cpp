/*
 * Puts a closed vault back on the list, provided the store and the folder still match what the
 * caller was shown. The checks run from cheap to costly and write nothing to the list: a valid
 * store name, not listed, same sync identity, then the folder's key. A folder that still has the
 * store's id gets a plain list entry, while one with another id must have its stores adopted. In
 * both cases a sync round is requested at the end, and the active vault is left as it is.
 */
#include <algorithm>

#include "client/base/path_text.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/features/vault_commands/vault_commands.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "client/kernel/fs/caller_path.hpp"
#include "client/kernel/paths.hpp"
#include "text/text.hpp"

namespace nolvi::features::vault_commands {
namespace {

namespace config = kernel::config;

CommandError stale(ReopenStaleReason reason) { return CommandError::reopen_stale(reason); }

// The sync identity recorded in the closed store, read on a read-only
// connection of its own: the store is looked at, never created, migrated or
// kept open. Through the registered handle, whose disk-full record it feeds;
// without one through a read-only handle of its own.
Result<std::optional<sync::db::VaultId>> recorded_identity(platform::shell::App& app,
                                                           const std::filesystem::path& data_root,
                                                           std::string_view store_id) {
  if (auto registered = app.states().try_get<sync::db::SyncDb>()) {
    return registered->open_vault_store(store_id, true);
  }
  // This handle lives for one call and closes on return. It gets a fresh exhaustion record, so
  // what it meets does not reach the app's own.
  sync::db::SyncDb own(data_root, kernel::exhaustion::ExhaustionState(), true);
  return own.open_vault_store(store_id, true);
}

}  // namespace

Result<VaultEntry> reopen_vault(platform::shell::App& app, std::string_view store_id,
                                std::string_view vault_hex, std::string_view path,
                                const AdoptionProbe& probe) {
  auto state = app.states().try_get<config::AppState>();
  if (!state) {
    return std::unexpected(
        CommandError::io(IoError(IoErrorKind::Other, "the configuration is not registered")));
  }
  const std::filesystem::path data_root = kernel::paths::data_dir();
  // An id that is no store folder's name ("..", a path, the capture inbox)
  // must never reach the store opener.
  if (auto dir = kernel::cache_db::vault_store_dir(data_root, store_id); !dir) {
    return std::unexpected(std::move(dir.error()));
  }

  auto listed = config::vaults(*state);
  if (!listed) return std::unexpected(std::move(listed.error()));
  // A listed id means another action brought the vault back since the caller looked. Going on
  // would try to list the same store twice.
  if (std::any_of(listed->begin(), listed->end(),
                  [&](const vaults::Vault& v) { return v.id == store_id; })) {
    return std::unexpected(stale(ReopenStaleReason::AlreadyOpen));
  }

  auto identity = recorded_identity(app, data_root, store_id);
  // The two layers differ: a failed result is a store that could not be read, while a good result
  // without a value is a store that is gone or has no identity. The first error's details are
  // dropped in favour of the reason code.
  if (!identity) return std::unexpected(stale(ReopenStaleReason::Unreadable));
  if (!*identity) return std::unexpected(stale(ReopenStaleReason::Gone));
  // White space around the caller's hex is forgiven, but the digits are compared as text, so
  // letter case matters.
  if (vaults::vault_id_hex(VaultId{**identity}) != text::trim_white_space(vault_hex)) {
    return std::unexpected(stale(ReopenStaleReason::OtherVault));
  }

  auto folder_path = kernel::fs::absolute_caller_path(path);
  if (!folder_path) return std::unexpected(std::move(folder_path.error()));
  auto canonical = vaults::canonicalize_lenient(*folder_path);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  // The key is the id this folder has now. Comparing it with `store_id` decides between the two
  // ways below.
  auto key = vaults::canonical_root_with_key(*canonical);
  if (!key) return std::unexpected(std::move(key.error()));

  std::string id;
  // The folder kept its id, so its stores are already in the right place and a list entry is
  // enough. For example, store "a1" and key "a1" insert an entry; store "a1" and key "b2" go to
  // the probe instead.
  if (*key == store_id) {
    auto folder = vaults::resolve_new_vault(canonical->native(), std::nullopt, data_root);
    if (!folder) return std::unexpected(std::move(folder.error()));
    auto committed = config::commit_document(*state, [&](config::Document& doc) {
      return vaults::insert_vault_entry(doc, folder->vault.id, folder->vault.name,
                                        folder->vault.path);
    });
    if (!committed) return std::unexpected(std::move(committed.error()));
    id = folder->vault.id;
  } else {
    auto found = probe(*key);
    if (!found) return std::unexpected(std::move(found.error()));
    // Finding some store is not enough: it must be the one the caller named. If the probe reports
    // "c3" while "a1" was asked for, nothing is moved and the mismatch is returned.
    if (!*found || (*found)->old_id != store_id) {
      return std::unexpected(
          CommandError::reopen_folder_mismatch(base::utf8_lossy(canonical->native())));
    }
    auto adopted = vaults::adoption::adopt(app, data_root, **found, *key, *canonical);
    if (!adopted) return std::unexpected(std::move(adopted.error()));
    id = adopted->id;
  }

  // Comes after the list was written, so the round is asked for a vault that is already listed.
  // After an adoption `id` is the folder's new key, not `store_id`. Without a scheduler the reopen
  // still succeeds.
  if (auto scheduler = app.states().try_get<sync::scheduler::Scheduler>()) {
    scheduler->request_round(id);
  }
  return vaults::vault_entry_for(*state, id);
}

}  // namespace nolvi::features::vault_commands
