#pragma once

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
//
// Also here are what the families of index rows beside this header
// (queries, outline, links, graph, transcript jobs) share: walking a
// statement's rows and reading text columns, and the path-keyed hash.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "client/error/command_error.hpp"
#include "sqlstore/store.hpp"

namespace nolvi::kernel::config {
class AppState;
}  // namespace nolvi::kernel::config

namespace nolvi::kernel::cache_db {

inline constexpr std::string_view kStoreName = "cache.db";
inline constexpr std::string_view kLogTarget = "nolvi_client_lib::kernel::cache_db";

// The five migrations of the cache schema, in version order. Their texts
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

// The lookup over the configuration's vault list; `state` must outlive it.
ConfiguredVaultLookup configured_vaults(config::AppState& state);

// The folder of the configured vault `vault_id` (compared byte for byte),
// a path written relative taken from the configuration file's folder; the
// list's Config error, or Vault "unknown vault: {id}" for an id that is not
// listed or can't name a store folder.
Result<std::filesystem::path> configured_vault_path(config::AppState& state,
                                                    std::string_view vault_id);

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
// `wanted` read-only connections beside `conn`, on the file it reads, for
// a read that runs in parts at once (each helper on one thread at a time);
// opened on first use and closed with `conn`. Nothing when they can't be
// had: a store without a file of its own, a file that can't be opened
// again, a path that names another file now. A helper sees the store as
// committed, so a read that needs it to see what `conn` sees holds a read
// transaction of its own on `conn` (no commit lands while it reads) and
// no write. A span given earlier is void once more are asked for.
std::optional<std::span<sqlstore::Connection>> reading_helpers(sqlstore::Connection& conn,
                                                               std::size_t wanted);
// Closes `conn` after its reading helpers. SQLite copies a store's log
// into the store and removes it (and its index) only when the last
// connection to the file in the process closes, and only a connection that
// may write does so; helpers closed after `conn` would leave the whole log
// for the next start to recover and read through.
void close_with_helpers(sqlstore::Connection& conn);
// A transaction begun on `conn` when it is in none (nothing when it is, or
// when BEGIN fails): a read in it sees one state of the store, and so do
// the helpers while it is held, once `conn` has read.
std::optional<sqlstore::Transaction> hold_store(sqlstore::Connection& conn);
// Calls `run(i)` once for each part number i below `parts`, part 0 on this
// thread and the others each on a thread of its own, and returns when all
// are done. A part whose thread can't be started runs here after part 0.
// `run` must not throw.
template <class Run>
void in_parts(std::size_t parts, Run&& run) {
  std::vector<std::size_t> here = {0};
  std::vector<std::jthread> running;
  running.reserve(parts > 0 ? parts - 1 : 0);
  for (std::size_t i = 1; i < parts; ++i) {
    try {
      running.emplace_back([&run, i] { run(i); });
    } catch (...) {
      here.push_back(i);
    }
  }
  for (std::size_t i : here) run(i);
}
// The cache's fault policy on its own (see sqlstore::settle_fault).
Result<std::optional<sqlstore::Connection>> settle_fault(
    const std::filesystem::path& path, sqlstore::StoreFault fault,
    const sqlstore::StoreSpec& spec = store_spec());

// Moves a damaged store file (and its journal and log) aside; see
// sqlstore::quarantine_file.
Result<std::filesystem::path> quarantine_file(std::string_view store_name,
                                              const std::filesystem::path& path,
                                              std::string_view reason);

// ---- Reading rows ----

// Walks a statement's rows, handing each to `take` (which may refuse a row
// with a Result); the first failure ends the walk, a step's as the cache's
// store error.
template <class Take>
Result<void> each_row(sqlstore::Statement& st, Take&& take) {
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(to_command_error(row.error()));
    if (!*row) return {};
    if constexpr (std::is_void_v<std::invoke_result_t<Take&, sqlstore::Statement&>>) {
      take(st);
    } else if (auto taken = take(st); !taken) {
      return taken;
    }
  }
}

// Reads the current row's text columns into the given strings; a NULL or
// unreadable one is the store's invalid-column error.
Result<void> read_text_columns(const sqlstore::Statement& row,
                               std::initializer_list<std::pair<int, std::string*>> columns);

// Finds a page's rows by a string_view without building a string.
struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace nolvi::kernel::cache_db
