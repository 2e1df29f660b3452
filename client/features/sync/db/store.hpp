#pragma once

// The sync store's ground floor: the names every family of tables shares
// (ids, the store's file name and log target, the migrations), how a
// vault's "sync.db" is found, opened and checked, the errors an open gives,
// and the small row helpers the families' statements are written with.
// Each family's header (frames, registry, assets, identity, collection)
// stands on this one; `SyncDb` in sync_db.hpp is the handle over them all.
//
//   auto rows = rows::collect<PageId>(conn, "SELECT page FROM sync_failures", {},
//                                     [](sqlstore::Statement& st) -> Result<PageId> { ... });

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/kernel/fs/vault_parent.hpp"
#include "sqlstore/connection.hpp"
#include "sqlstore/migration.hpp"
#include "sqlstore/store.hpp"
#include "sync-engine/ids.hpp"
#include "sync-mappings-wire/baseline.hpp"
#include "sync-mappings-wire/registers.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/version_vector.hpp"

namespace nolvi::features::sync::db {

using sync_protocol::Bytes;
using PageId = sync_protocol::PageId;
// A 32-byte BLAKE2b digest of a page's stored sync state.
using PageStateDigest = std::array<std::uint8_t, 32>;
// A hash of a page id, for the tables that every page of a vault is
// looked up in during a round: a lookup in an ordered table of thousands
// of pages is a walk of a dozen nodes scattered over the heap.
struct PageIdHash {
  std::size_t operator()(const PageId& page) const {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::memcpy(&low, page.data(), sizeof low);
    std::memcpy(&high, page.data() + sizeof low, sizeof high);
    return static_cast<std::size_t>(low ^ (high * 0x9e3779b97f4a7c15ULL));
  }
};
// What this device last knew to be on disk for a page: the path of its
// file, the digest of the page's stored state the file then held and the
// folder it was in (none when that could not be told), and the wall clock
// (ms since 1970) of the round that first found the file gone under this
// very note, if one has.
struct OnDiskNote {
  PageId page{};
  std::string path;
  PageStateDigest state{};
  std::optional<kernel::fs::FolderIdentity> folder;
  std::optional<std::uint64_t> missing_since_ms;
  friend bool operator==(const OnDiskNote&, const OnDiskNote&) = default;
};
using VaultId = sync_protocol::VaultId;
using RootId = sync_protocol::Id16;
using sync_engine::ActorId;
using sync_engine::Hlc;
using sync_mappings_wire::Baseline;
using sync_mappings_wire::PageRegister;
using sync_protocol::VersionVector;

// The page id the registry's own frames are logged under: sixteen zeros.
inline constexpr PageId kRegistryPage{};

inline constexpr std::string_view kStoreName = "sync.db";
inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::sync::db";
inline constexpr std::chrono::milliseconds kReadOnlyBusyTimeout{500};
inline constexpr std::string_view kPoisoned = "sync-db lock poisoned";
inline constexpr std::string_view kSlowOpen =
    "a vault's first sync store open was slow; every vault's sync calls waited on it";
inline constexpr std::string_view kOpened = "opened a vault's sync store";
inline constexpr std::string_view kStartedAfresh =
    "a damaged sync store that names no vault identity was set aside and a fresh one opened";

// V1__sync, V2__asset_held, V3__asset_kept, V4__owed_snapshots, in version
// order. Frozen texts.
const std::vector<sqlstore::Migration>& migrations();

// The demand to rebuild a vault's sync state: the store file failed to
// open or failed a check in a way only starting afresh cures, and was left
// as it was. Carried inside an io error of kind other; its cause is the
// error that made the open fail (the migration step's own refusal among
// them, which tells a store from a newer build).
class ReseedRequired final : public ErrorValue {
 public:
  explicit ReseedRequired(CommandError error) : error_(std::move(error)) {}
  const CommandError& error() const { return error_; }
  // "this vault's sync data can't be used. Rebuild sync state: <cause>".
  std::string text() const override;
  std::string debug() const override;
  std::unique_ptr<ErrorValue> clone() const override;
  const CommandError* cause() const override { return &error_; }

  // An Io error of kind other holding ReseedRequired(error).
  static CommandError wrap(CommandError error);
  // The demand in the chain of causes of `error`, or null.
  static const ReseedRequired* find(const CommandError& error);

 private:
  CommandError error_;
};

// Why a vault's sync store did not open, as far as the user can act on it:
// it was written by a newer build (update the app), its migration history
// does not fit this build (rebuild its sync state), or anything else.
enum class StoreOpenVerdict : std::uint8_t { NewerBuild, Divergent, Other };
// Reads only the error, through its chain of causes (a rebuild demand or a
// damage mark is looked through to the io error inside it): an unreadable
// migration ledger or a divergent migration is Divergent; a recorded
// version this build lacks is NewerBuild when it lies above every version
// the sync store ships, else Divergent; an operating-system error and
// everything else is Other.
StoreOpenVerdict store_open_verdict(const IoError& error);

// The store's spec for the shared opener: name, migrations (run with
// foreign keys off), distrusted schema and the busy timeout.
sqlstore::StoreSpec store_spec(std::chrono::milliseconds busy_timeout = sqlstore::kBusyTimeout);

namespace connection {

// The vault's store folder (an id that is not one safe folder name is
// refused: "unknown vault: <id>") joined with "sync.db".
Result<std::filesystem::path> sync_db_path(const std::filesystem::path& data_root,
                                           std::string_view vault_id);

// Creates the store's folders (0700) and file (0600) as needed, opens it
// and runs the open checks and migrations.
Result<sqlstore::Connection> open_read_write(
    const std::filesystem::path& path,
    std::chrono::milliseconds busy_timeout = sqlstore::kBusyTimeout);
// The same over an existing file only: nothing when there is none.
Result<std::optional<sqlstore::Connection>> open_sync_db_at(
    const std::filesystem::path& path,
    std::chrono::milliseconds busy_timeout = sqlstore::kBusyTimeout);
// Read-only, 500 ms busy timeout, no check or migration: a store written by
// any version reads as it is. A missing file fails the open.
Result<sqlstore::Connection> open_read_only(const std::filesystem::path& path);
// The same, with nothing for a missing file.
Result<std::optional<sqlstore::Connection>> open_file_read_only(const std::filesystem::path& path);

// Marks corruption met by an operation (SQLITE_CORRUPT or SQLITE_NOTADB
// directly inside the io error) as StoreDamage; errors already marked, and
// rebuild demands, pass unchanged.
CommandError into_sync_db_error(CommandError error);

// The warning kSlowOpen for an open of a second or more, else the debug
// event kOpened; both with `vault_id` and `elapsed_ms`.
void log_store_open(std::string_view vault_id, std::chrono::steady_clock::duration elapsed);

// Exactly 16 bytes; else "page_registry.page_id is not 16 bytes".
Result<PageId> page_id_from_blob(std::span<const std::uint8_t> bytes);

// A store error as the program's error: Io of kind other around the SQLite
// failure.
CommandError store_error(const sqlstore::StoreError& error);

}  // namespace connection

namespace codec {

// The stored version-vector encoding (a varint count, then actor and
// counter varints per entry, actors ascending; the empty vector is 0x00).
Bytes encode_version_vector(const VersionVector& vv);
// Decodes a stored vector; a failure is the sync error "<label>: " and the
// decoder's message. Bytes after the last entry are ignored.
Result<VersionVector> decode_labelled_version_vector(std::string_view label,
                                                     std::span<const std::uint8_t> bytes);

}  // namespace codec

namespace rows {

// A blob column: none for NULL, the column-type error for anything else.
Result<std::optional<Bytes>> read_blob_column(sqlstore::Statement& st, int column);
// A blob column that may not be NULL.
Result<Bytes> read_required_blob(sqlstore::Statement& st, int column);

// A value bound to one parameter: NULL, an integer, a text or a blob.
using Param =
    std::variant<std::monostate, std::int64_t, std::string_view, std::span<const std::uint8_t>>;
// The cached statement with `params` bound to ?1, ?2, ... in order.
Result<sqlstore::CachedStatement> prepare_bound(sqlstore::Connection& conn, std::string_view sql,
                                                std::initializer_list<Param> params);
// Prepares, binds and runs one statement that gives no rows.
Result<void> run(sqlstore::Connection& conn, std::string_view sql,
                 std::initializer_list<Param> params);

// Runs `sql` with `path` bound to ?1 and gives the first row's blob in
// column 0, or none without a row.
Result<std::optional<Bytes>> blob_for_path(sqlstore::Connection& conn, std::string_view sql,
                                           std::string_view path);
// The same with any parameters bound.
Result<std::optional<Bytes>> first_blob(sqlstore::Connection& conn, std::string_view sql,
                                        std::initializer_list<Param> params);
// Whether `sql` with `params` bound gives any row.
Result<bool> any_row(sqlstore::Connection& conn, std::string_view sql,
                     std::initializer_list<Param> params);

// A text column that may not be NULL; another type is the column-type error.
Result<std::string> read_required_text(sqlstore::Statement& st, int column);

// Every row of `sql` (with `params` bound) as `read_row` reads it, in the
// statement's order; the first failure ends the read.
template <class Row, class ReadRow>
Result<std::vector<Row>> collect(sqlstore::Connection& conn, std::string_view sql,
                                 std::initializer_list<Param> params, ReadRow&& read_row) {
  auto st = prepare_bound(conn, sql, params);
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<Row> out;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return std::unexpected(connection::store_error(row.error()));
    if (!*row) return out;
    Result<Row> read = read_row(**st);
    if (!read) return std::unexpected(std::move(read.error()));
    out.push_back(std::move(*read));
  }
}

// An integer column that may not be NULL; another type is the column-type
// error.
Result<std::int64_t> read_required_int(sqlstore::Statement& st, int column);

// Exactly N bytes, else the sync error `fault`.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> exact_bytes(std::span<const std::uint8_t> bytes,
                                                std::string_view fault) {
  if (bytes.size() != N) return std::unexpected(CommandError::sync(std::string(fault)));
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

}  // namespace rows

// A page as messages show it: "PageId([0, 1, ..., 15])", the bytes in
// decimal.
std::string page_id_debug(const PageId& page);
// The error of a page's stored mapping that does not decode, with the
// decoder's own words.
CommandError corrupt_page_mapping(const PageId& page, std::string_view detail);

// Statements more than one operation runs.
namespace statements {

inline constexpr std::string_view kUpsertFrontier =
    "INSERT INTO sync_frontier (page, vv) VALUES (?1, ?2)\n"
    "                 ON CONFLICT(page) DO UPDATE SET vv = excluded.vv";
inline constexpr std::string_view kUpsertReport =
    "INSERT INTO sync_reports (page, last_acked) VALUES (?1, ?2)\n"
    "                 ON CONFLICT(page) DO UPDATE SET last_acked = excluded.last_acked";
inline constexpr std::string_view kDeletePartSession =
    "DELETE FROM sync_part_sessions WHERE page = ?1 AND kind = ?2";

}  // namespace statements

}  // namespace nolvi::features::sync::db
