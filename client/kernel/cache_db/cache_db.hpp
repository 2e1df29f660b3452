#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "sqlstore/store.hpp"

// The per-vault cache store "cache.db": its schema migrations, where a
// vault's store folder is, and opening the store through the shared opener
// with the cache's fault policy (a damaged cache is deleted and created
// afresh: everything in it can be rebuilt or is disposable). Store failures
// come out as CommandError::Io holding an io error of kind other whose
// inner value is the SqliteFailure (or UnreadableHistory), so the
// corruption and disk-full tests can look through them.
//
//   auto dir = cache_db::vault_store_dir(data_root, vault_id);
//   if (!dir) return std::unexpected(dir.error());
//   auto conn = cache_db::open_at(*dir / cache_db::kStoreName);
//
// The other stores (history, sync, account) open through the same opener
// with their own spec; they use `store_env` and `to_command_error` from
// here, and `quarantine_file` for their damaged files.
namespace nolvi::kernel::cache_db {

inline constexpr std::string_view kStoreName = "cache.db";
inline constexpr std::string_view kLogTarget = "nolvi_client_lib::kernel::cache_db";

// The four migrations of the cache schema, in version order. Their texts
// are frozen: a schema change is a new version.
const std::vector<sqlstore::Migration>& migrations();

// The cache store's spec: its name, migrations and delete-and-recreate
// policy. Tests shorten the busy timeout.
sqlstore::StoreSpec store_spec(std::chrono::milliseconds busy_timeout = sqlstore::kBusyTimeout);

// The opener's view of the application: log events under `log_target`
// (each store passes its module's own), paths logged redacted, moves
// without replacement and with the file layer's retries.
sqlstore::Env store_env(std::string_view log_target);

CommandError to_command_error(const sqlstore::StoreError& error);

// The Io case whose inner error is (or, through a store-damage mark, holds)
// an SQLite failure with SQLITE_CORRUPT or SQLITE_NOTADB.
bool is_corruption(const CommandError& error);
// Whether the chain of causes holds UnreadableHistory.
bool is_ledger_unreadable(const CommandError& error);

// ---- Store folders ----

// True when `id` can name a vault's store folder: one storable folder name
// other than ".", ".." and "inbox" (in any letter case).
bool is_store_folder_name(std::string_view id);

// The vault's store folder: the data root joined with the id. The id must
// be one storable folder name other than ".", "..", and "inbox" (the
// capture inbox lives beside the store folders); else Vault "unknown
// vault: <id>".
Result<std::filesystem::path> vault_store_dir(const std::filesystem::path& data_root,
                                              std::string_view vault_id);
// The store folder joined with "cache.db".
Result<std::filesystem::path> cache_db_path(const std::filesystem::path& data_root,
                                            std::string_view vault_id);

// Answers whether the configuration lists a vault with exactly this id; a
// failure to read the list is returned as it is.
using ConfiguredVaultLookup = std::function<Result<bool>(std::string_view vault_id)>;

// Success when the store folder exists as a folder or the configuration
// lists the id; else Vault "unknown vault: <id>".
Result<void> require_known_vault(const std::filesystem::path& store_dir, std::string_view vault_id,
                                 const ConfiguredVaultLookup& is_configured);

// ---- Opening ----

// Opens the store, creating its folder (owner-only) and file as needed.
Result<sqlstore::Connection> open_at(const std::filesystem::path& path,
                                     const sqlstore::StoreSpec& spec = store_spec());
// Opens or creates the file in a folder that must exist: nothing when the
// folder is missing or the file vanished under the fault policy.
Result<std::optional<sqlstore::Connection>> open_store_in_existing_dir(
    const std::filesystem::path& path, const sqlstore::StoreSpec& spec = store_spec());
// Opens only an existing store: nothing when there is none; creates nothing.
Result<std::optional<sqlstore::Connection>> open_existing_store(
    const std::filesystem::path& path, const sqlstore::StoreSpec& spec = store_spec());
// The cache's fault policy on its own (see sqlstore::settle_fault).
Result<std::optional<sqlstore::Connection>> settle_fault(
    const std::filesystem::path& path, sqlstore::StoreFault fault,
    const sqlstore::StoreSpec& spec = store_spec());

// Moves a damaged store file (and its journal) aside; see
// sqlstore::quarantine_file.
Result<std::filesystem::path> quarantine_file(std::string_view store_name,
                                              const std::filesystem::path& path,
                                              std::string_view reason);

}  // namespace nolvi::kernel::cache_db
