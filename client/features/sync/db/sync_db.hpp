#pragma once

// A vault's sync state lives in "sync.db" in the vault's store folder below
// the data root. `SyncDb` is the one handle the process reads and writes
// every vault's sync store through: it keeps at most one connection per
// vault, opens a vault's store on the first call that needs it, and runs
// every call of every vault under one lock, so all sync-store work is
// serialised. Registered once at start-up (read-write); the doctor builds
// its own read-only one.
//
//   auto cursor = db.with_conn(vault_id, [](sqlstore::Connection& c) -> Result<std::uint64_t> {
//     auto st = c.prepare_cached("SELECT through FROM sync_cursor WHERE id = 0");
//     ...
//   });
//
// A store that fails to open, a check or a migration is never touched: a
// fault that only rebuilding the sync state cures comes back as a rebuild
// demand (ReseedRequired); a passing one (a lock held too long, a full
// disk) comes back as the plain store error and the next call tries again.
// Corruption met by an operation on an open store is marked StoreDamage.

#include <algorithm>
#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "client/base/poison_mutex.hpp"
#include "client/error/command_error.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "sqlstore/connection.hpp"
#include "sqlstore/migration.hpp"
#include "sqlstore/store.hpp"
#include "sync-engine/engine.hpp"
#include "sync-engine/ids.hpp"
#include "sync-mappings-wire/baseline.hpp"
#include "sync-mappings-wire/op_record.hpp"
#include "sync-mappings-wire/registers.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/envelope.hpp"
#include "sync-protocol/merkle.hpp"
#include "sync-protocol/secret.hpp"
#include "sync-protocol/version_vector.hpp"

namespace nolvi::features::sync::db {

using sync_protocol::Bytes;
using PageId = sync_protocol::PageId;
// A 32-byte BLAKE2b digest of a page's stored sync state.
using PageStateDigest = std::array<std::uint8_t, 32>;
using VaultId = sync_protocol::VaultId;
using RootId = sync_protocol::Id16;
using sync_engine::ActorId;
using sync_engine::Hlc;
using sync_mappings_wire::Baseline;
using sync_mappings_wire::PageRegister;
using sync_protocol::VersionVector;

// The page id the registry's own frames are logged under: sixteen zeros.
inline constexpr PageId kRegistryPage{};

// One stored frame of a page's log, as it travels.
struct FrameRow {
  ActorId actor = 0;
  std::uint64_t seq = 0;
  Bytes frame;
  friend bool operator==(const FrameRow&, const FrameRow&) = default;
};

// A sealed registry frame written into the frame log in the same
// transaction as the registry change it records.
struct JournalFrame {
  Bytes frame;
  ActorId actor = 0;
  std::uint64_t seq = 0;
};

// What a register is stamped from: the new register must exceed `floor`
// (normally the stamp of the one stored for the path) and the clock.
struct RegisterChange {
  std::string path;
  Hlc floor;
  std::uint64_t now_ms = 0;
  ActorId actor = 0;
  PageId page{};
  bool removed = false;
};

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

// The old location of a page a registry change moves, and what the file on
// disk still owes: nothing (it is already in place), or a pending move with
// or without the content mark of the bytes that were at `from_path`.
struct Relocation {
  enum class Move { Nothing, Pending, PendingMarked };
  std::string from_path;
  Move move = Move::Nothing;
  std::array<std::uint8_t, 32> mark{};  // read only for PendingMarked
};

namespace frame_log {

// Logs `frame` at (page, actor, seq); a coordinate already stored keeps
// its first bytes and the call still succeeds.
Result<void> insert(sqlstore::Connection& conn, const PageId& page, ActorId actor,
                    std::uint64_t seq, std::span<const std::uint8_t> frame);
// The journal step of a registry change: the frame under the registry
// page, or nothing without one.
Result<void> journal(sqlstore::Connection& conn, const std::optional<JournalFrame>& frame);

}  // namespace frame_log

// The register clock: one hybrid clock row every register this device
// stamps rises above. Called inside an open transaction, so a rolled-back
// change leaves the clock as it was.
namespace register_clock {

Result<Hlc> read(sqlstore::Connection& conn);
Result<void> write(sqlstore::Connection& conn, Hlc clock);
// One tick above the clock and the change's floor, or (now_ms, 0) when the
// wall clock is ahead of both; the logical half saturates.
Hlc next(Hlc clock, Hlc floor, std::uint64_t now_ms);
// Reads the clock, ticks, writes the new stamp back and gives the register.
Result<PageRegister> stamp(sqlstore::Connection& conn, const RegisterChange& change);

}  // namespace register_clock

namespace registry {

// A path a peer may name for a page: relative, non-empty segments, none
// "." or "..", no backslash and no NUL. Registry writers refuse any other
// before touching the store ("unsafe page path in the registry: <quoted path>").
Result<void> check_path(std::string_view path);

// The apply step every registry change ends in, inside the caller's open
// transaction: journal, relocation (old rows out first, so one page never
// holds two paths), the register and registry row, then the companion,
// stamped here above everything before it.
Result<void> apply_registry_change(sqlstore::Connection& conn, std::string_view path,
                                   const PageId& page, std::span<const std::uint8_t> blob,
                                   const std::optional<Relocation>& relocation,
                                   const std::optional<JournalFrame>& journal,
                                   const std::optional<RegisterChange>& companion);

}  // namespace registry

namespace baselines {

// The page's baseline row replaced by `encoded` (a baseline's byte form),
// inside whatever transaction the caller holds.
Result<void> upsert(sqlstore::Connection& conn, const PageId& page,
                    std::span<const std::uint8_t> encoded);

}  // namespace baselines

namespace identity {

// The identity row's vault id: none without a row; a NULL or non-blob
// column fails with the column-type error, a blob of another length with
// "sync_identity.vault_id is not 16 bytes".
Result<std::optional<VaultId>> read_vault_id(sqlstore::Connection& conn);

}  // namespace identity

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

}  // namespace rows

// ---- Fresh page identities ----

namespace connection {

// The register clock's tick, under the name the sync round stamps its
// ruled registers by; inside the caller's transaction.
Result<PageRegister> stamp_register(sqlstore::Connection& conn, const RegisterChange& change);

}  // namespace connection

namespace rows {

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

}  // namespace rows

// What minting a fresh identity asks of the calling round's registry
// replica and registry key. `frame` seals the displaced page's stamped
// tombstone into a registry frame when it is newer than the replica's
// register for that page, and leaves the replica as it was: the change
// that journals the frame may still roll back. `apply` hands the frame
// made last to the replica, once that change has committed, and gives the
// frame's seq.
class MintFraming {
 public:
  virtual ~MintFraming() = default;
  virtual std::optional<JournalFrame> frame(const PageRegister& tombstone) = 0;
  virtual std::uint64_t apply() = 0;
};

// A path's fresh identity and the registry seqs its change journaled (none
// or one), which the caller adds to the list it later has collected.
struct MintedIdentity {
  PageId page{};
  std::vector<std::uint64_t> journaled;
};

// ---- End of fresh page identities ----

// A page's garbage-collection checkpoint as stored: the cut its state
// covers, the floor at or below which frames may be gone, and the encoded
// snapshot, never decoded here.
struct GcCheckpoint {
  VersionVector cut;
  VersionVector floor;
  Bytes state;

  // Every floor counter a multiple of 64; else the sync error "corrupt gc
  // checkpoint: floor coordinate (<actor>,<counter>) is not leaf-aligned"
  // for the first in actor order.
  static Result<void> check_floor_aligned(const VersionVector& floor);
};

// What a part upload carries; stored as its label.
enum class PartKind { Snapshot, Compaction };
// "snapshot" or "compaction".
std::string_view part_kind_label(PartKind kind);
std::optional<PartKind> part_kind_from_label(std::string_view label);

// A stored part upload: the sealed artifact and, for a compaction, the
// checkpoint it leaves behind.
struct PartSession {
  PageId page{};
  PartKind kind = PartKind::Snapshot;
  std::string token;
  std::array<std::uint8_t, 32> sha256{};
  std::array<std::uint8_t, 24> nonce{};
  Bytes ciphertext;
  std::optional<VersionVector> cut;
  std::optional<VersionVector> floor;
  std::optional<Bytes> state;
  bool covered = false;
};

// ---- A page's small durable facts ----

// Why a page sits in the failures set, stored as its label: the relay's
// five refusal reasons under its own names, and a refused compaction.
enum class FailureReason { Equivocation, Gap, Quota, Mismatch, Other, CompactionRefused };
// "equivocation", "gap", "quota", "mismatch", "other", "compaction_refused".
std::string_view failure_reason_label(FailureReason reason);

// The user's one ruling on a file standing at a tombstoned path. Stored as
// its label, so a change to the variants never reinterprets a stored row.
enum class IdentityRuling { Same, New, Delete };
// "same", "new" or "delete".
std::string_view identity_ruling_label(IdentityRuling ruling);
// Exactly one of the three labels; any other text (other case included)
// is no ruling.
std::optional<IdentityRuling> identity_ruling_from_label(std::string_view label);

// ---- Registry paths, adoptions and identity questions ----

// The store's one test for an own frame the relay has not confirmed, over a
// frame `f` left-joined to its `sync_confirmed` row `c`: above the confirmed
// point, or above the re-ship floor when one is armed below it. The status's
// unshipped flags and the push's frame selection share it.
inline constexpr std::string_view kUnconfirmedOwnFrame =
    "f.seq > MIN( COALESCE(c.through, 0), COALESCE(c.reship_from, COALESCE(c.through, 0)) )";

// A ruled register before its stamp: the stamp lands above `floor` (the
// stamp of the page's own register) and the register clock, at the
// handle's wall clock when that is ahead of both.
struct UnstampedRegister {
  std::string path;
  PageId page{};
  ActorId actor = 0;
  bool removed = false;
  Hlc floor;
};

namespace rows {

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

}  // namespace rows

// ---- End of registry paths, adoptions and identity questions ----

// ---- The asset plane ----
//
// One `sync_assets` row per attachment identity joins what the relay's
// asset register says about it (the register half, with the slot the relay
// keeps for the last committed upload) and what this device's disk holds
// (the local half). Beside the rows: delete intents, staged upload
// sessions and the plane's own cursor. Unsigned values keep their 64 bits
// in signed columns; lengths are checked after the store lock is released.

using AssetId = sync_protocol::Id16;
// "AssetId([0, 1, ..., 15])", the bytes in decimal.
std::string asset_id_debug(const AssetId& asset);
// Exactly 16 bytes, else the sync error "corrupt asset id in sync.db".
Result<AssetId> asset_id_from_blob(std::span<const std::uint8_t> bytes);

// The coordinate of one asset register entry.
struct AssetRevision {
  std::uint64_t counter = 0;
  std::uint64_t actor = 0;
  friend auto operator<=>(const AssetRevision&, const AssetRevision&) = default;
};

// Where the sealed bytes of one version lie on the relay.
struct AssetBlobRef {
  sync_protocol::Id16 seal{};
  std::int64_t total_len = 0;
  sync_protocol::Nonce nonce{};
  friend bool operator==(const AssetBlobRef&, const AssetBlobRef&) = default;
};

// The last version whose upload committed, kept beside an entry that has
// no bytes yet.
struct AssetKeptSlot {
  AssetRevision revision;
  AssetBlobRef blob;
  friend bool operator==(const AssetKeptSlot&, const AssetKeptSlot&) = default;
};

struct AssetRegister {
  AssetRevision revision;
  std::string path;  // the path the entry names
  sync_protocol::Digest hash{};
  std::int64_t size = 0;
  bool tombstone = false;
  std::optional<AssetBlobRef> blob;  // none while nothing is uploaded
  std::optional<AssetKeptSlot> kept;
  friend bool operator==(const AssetRegister&, const AssetRegister&) = default;
};

struct AssetLocal {
  std::int64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::optional<sync_protocol::Digest> hash;  // none until one is recorded
  friend bool operator==(const AssetLocal&, const AssetLocal&) = default;
};

// Why an asset does not sync; stored as its label.
enum class AssetCause { TooLarge, PathTooLong, Quota, TransferFailed };
// "too-large", "path-too-long", "quota" or "transfer-failed".
std::string_view asset_cause_label(AssetCause cause);
// Exactly one of the four labels; any other text is no cause.
std::optional<AssetCause> parse_asset_cause(std::string_view label);

// Orders rows by identity: no register half first, then revision counter,
// actor and the asset's bytes.
struct AssetIdentityKey {
  std::optional<AssetRevision> revision;
  AssetId asset{};
  friend auto operator<=>(const AssetIdentityKey&, const AssetIdentityKey&) = default;
};

struct AssetRow {
  AssetId asset{};
  std::string path;                  // a tombstoned identity keeps its last path
  std::optional<AssetRegister> reg;  // the register half
  std::optional<AssetLocal> local;   // none when no file is held
  std::optional<AssetRevision> materialized;
  bool restore = false;
  std::optional<AssetCause> cause;
  // Only while a predecessor file is kept at the path: its hash.
  std::optional<sync_protocol::Digest> held_hash;
  friend bool operator==(const AssetRow&, const AssetRow&) = default;

  // No register half, a register that is no tombstone, or a local half
  // with a hash.
  bool is_live() const;
  AssetIdentityKey identity_key() const;
  // By path bytes, then live first, then identity from the highest down:
  // a path's owner comes first among its rows.
  static bool path_before(const AssetRow& a, const AssetRow& b);
};

// Every column of `sync_assets`, in the order the row reader takes them.
inline constexpr std::string_view kAssetColumns =
    "asset, path, rev_counter, rev_actor, reg_path, reg_hash, reg_size, tombstone, blob_seal, "
    "blob_total_len, blob_nonce, local_size, local_mtime_ms, local_hash, mat_counter, mat_actor, "
    "restore, cause, held_hash, kept_counter, kept_actor, kept_seal, kept_total_len, kept_nonce";

namespace assets {

// Whether an entry for `path` at `size` fits the relay's register: its
// encoding with both hashes present is at most 1024 bytes.
bool path_within_register_limit(std::string_view path, std::uint64_t size);

}  // namespace assets

// A recorded delete of an attachment, before and after its file is trashed.
struct AssetIntent {
  std::string path;
  AssetId asset{};
  bool trashed = false;
  friend bool operator==(const AssetIntent&, const AssetIntent&) = default;
};

// The one staged upload in flight for an asset.
struct AssetSession {
  AssetRevision revision;
  std::string token;
  sync_protocol::Nonce nonce{};
  sync_protocol::Digest sha256{};
  std::int64_t total_len = 0;
  sync_protocol::Digest plain_hash{};
  std::int64_t sent = 0;
  bool covered = false;
  friend bool operator==(const AssetSession&, const AssetSession&) = default;
};

class SyncDb;

// What classifying asset rows needs beside them: each path's owner, the
// assets with a delete intent and those whose covered upload is at exactly
// their register's revision. Valid while the rows it was built from are.
struct AssetSets {
  std::map<std::string, AssetId> owners;
  std::set<AssetId> intent_assets;
  std::set<AssetId> covered_current;
  std::uint64_t device_actor = 0;

  // Reads the covered sessions (the one store call) and builds the sets
  // from `rows` and `intents`, in any order.
  static Result<AssetSets> gather(SyncDb& db, std::string_view vault_id,
                                  std::span<const AssetRow> rows,
                                  std::span<const AssetIntent> intents, std::uint64_t device_actor);
};

namespace rows {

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

// ---- End of the asset plane ----

// A position in a page's frame stream; cursors order by actor, then seq.
struct PageCursor {
  ActorId actor = 0;
  std::uint64_t seq = 0;
  friend auto operator<=>(const PageCursor&, const PageCursor&) = default;
  // "PageCursor { actor: 3, seq: 10 }", as messages show it.
  std::string text() const;
};

// A page as messages show it: "PageId([0, 1, ..., 15])", the bytes in
// decimal.
std::string page_id_debug(const PageId& page);

// What restoring, replaying and checking a page's stored state decode with.
namespace drive {

// A checkpoint's stored state: the compaction codec, then snapshot
// validation; either failure is the sync error "corrupt gc checkpoint: "
// and its message.
Result<sync_engine::Snapshot> decode_stored_compaction(std::span<const std::uint8_t> state);

}  // namespace drive

namespace keys {

// Opens a stored frame as an op frame of `vault` and `page` at the
// envelope's actor, seq and nonce, and decodes the payload (format 2, or
// format 1 upgraded; `legacy` tells which). Failures are texts: "not an op
// frame" (its kind byte says snapshot or register), "AEAD open rejected",
// or "op blob undecodable: " and the codec's message.
std::expected<sync_mappings_wire::FrameOp, std::string> open_stored_frame(
    const sync_protocol::Key& key, const VaultId& vault, const PageId& page,
    const sync_protocol::Envelope& envelope);

}  // namespace keys

enum class KeySource { Derived };

// The vault's permanent root as cached in the identity row.
struct CachedRoot {
  RootId root{};
  Bytes wrapped_root;
  KeySource key_source = KeySource::Derived;
  std::optional<Bytes> kit_wrap;  // none, never empty
  std::int64_t epoch = 0;
};

// ---- The identity row, store copies and transition intents ----

// The vault's identity as sync reads it from the store.
struct SyncIdentity {
  std::optional<VaultId> vault_id;
  std::optional<Bytes> wrapped_dek;
  bool enabled = false;
};

// What a store probe makes of an identity row whose vault id is NULL:
// the column-type error, or no vault id (the row names no vault yet).
enum class NullVaultId { Fails, ReadsAsNone };

namespace identity {

// read_vault_id, with a NULL vault id read as `null_id` says.
Result<std::optional<VaultId>> read_vault_id(sqlstore::Connection& conn, NullVaultId null_id);
// The wrapped data key: none without a row or for NULL, else the blob of
// any length; another type fails with the column-type error.
Result<std::optional<Bytes>> read_wrapped_dek(sqlstore::Connection& conn);
// The enabled flag: false without a row, any non-zero integer true;
// another type fails with the column-type error.
Result<bool> read_enabled(sqlstore::Connection& conn);

}  // namespace identity

// A page file operation's intent, stated before the file changes: a move
// of `path` to `dest`, or a deletion of `path` (no `dest`). Paths are
// vault-relative and compared as exact bytes.
struct TransitionIntent {
  std::string path;
  std::optional<std::string> dest;

  static TransitionIntent move(std::string path, std::string dest) {
    return {std::move(path), std::move(dest)};
  }
  static TransitionIntent deletion(std::string path) { return {std::move(path), std::nullopt}; }
  bool is_move() const { return dest.has_value(); }
  // "move" or "delete", as stored.
  std::string_view kind() const { return is_move() ? "move" : "delete"; }
  friend bool operator==(const TransitionIntent&, const TransitionIntent&) = default;
};

// The intent a fold found at a path before writing it, if any.
struct PriorIntent {
  std::string path;
  std::optional<TransitionIntent> prior;
  friend bool operator==(const PriorIntent&, const PriorIntent&) = default;
};

// A fold's intents in the caller's order, and one prior per distinct path
// in order of first appearance: what a withdrawal puts back.
struct FoldedIntents {
  std::vector<TransitionIntent> intents;
  std::vector<PriorIntent> priors;
};

namespace intents {

// A stored row: kind exactly "move" with a destination is a move; every
// other row reads as a deletion of its path. Never fails.
TransitionIntent decode_stored_intent(std::string path, std::string_view kind,
                                      std::optional<std::string> dest);

}  // namespace intents

// Deletes the row that holds exactly this intent (path, kind and
// destination); another row at the path, or none, is left as it is.
Result<void> delete_transition_intent(sqlstore::Connection& conn, const TransitionIntent& intent);

inline constexpr std::string_view kWithdrawFailed =
    "could not withdraw the intents of a failed transition";

// ---- End of the identity row, store copies and transition intents ----

// ---- Polls, report coordinates, compaction bookkeeping and failures ----

// A frame a poll delivered for a page.
struct ReceivedFrame {
  ActorId actor = 0;
  std::uint64_t seq = 0;
  Bytes frame;
};

// A page a poll delivered: its frames and its new receive frontier, which
// replaces the stored one whole.
struct ReceivedPage {
  std::vector<ReceivedFrame> frames;
  PageId page{};
  VersionVector frontier;
};

// The frontier the relay acknowledged for a page.
struct AckedReport {
  PageId page{};
  VersionVector last_acked;
};

// One poll's result: SyncDb::commit_ingest lands it whole or not at all.
struct IngestBatch {
  std::vector<ReceivedPage> received;
  std::vector<AckedReport> acked;
  std::int64_t through = 0;  // the change cursor only ever rises to it
};

// Sets `vv`'s entry for `own` to the larger of the highest own seq still
// logged and the gc cut's own counter (frames below the floor are gone),
// unless both are 0. A cut that does not decode fails "decode gc cut: ".
Result<void> fold_own_coordinate(VersionVector& vv, ActorId own,
                                 std::optional<std::uint64_t> highest_seq,
                                 std::optional<std::span<const std::uint8_t>> cut);

// A staged compaction upload's checkpoint.
struct CompactionCheckpoint {
  VersionVector cut;
  VersionVector floor;
  Bytes state;
};

// A failed page's stored reason as read: the relay's refusal reasons, a
// refused compaction, or no known reason.
enum class RefusalReason { Equivocation, Gap, Quota, Mismatch, CompactionRefused, Unattributed };

// Reads one failure row: the page (exactly 16 bytes, else the page-id
// error) and its reason, exact labels only; NULL and "other" are
// unattributed, any other text too, with a warning. The one reader of a
// stored failure, for the round's listings and the status alike.
Result<std::pair<PageId, RefusalReason>> parse_refusal_reason(
    std::span<const std::uint8_t> page, const std::optional<std::string>& reason);

// What the status says of a failed page: a republish of its compaction is
// owed, its cause is unknown, or the round retries it.
enum class FailureCause { Retrying, Unattributed, Republishing };
// "retrying", "unattributed" or "republishing".
std::string_view failure_cause_label(FailureCause cause);

// The pinned-frontier watch as stored.
struct AdvisoryWatch {
  std::int64_t since_ms = 0;
  std::int64_t frames_since = 0;
  std::int64_t frames_now = 0;
};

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

// ---- End of polls, report coordinates, compaction bookkeeping and failures ----

// ---- Registry frames ----
//
// Page registers travel between devices as registry frames: sealed
// envelopes of kind Register under the all-zero page, one log per device
// actor numbered from 1. For one round or one registry command a device
// holds a RegistryReplica built from its stored registry frames; framing
// decides whether a register deserves a new frame and seals it, applying
// takes a frame into the replica, and collection ships what is owed.
//
//   auto framed = frames::collect_register_changes(replica, key, stamped);
//   ... journal framed->frame inside the registry change, commit ...
//   if (framed) journaled.push_back(frames::apply_own_registry_frame(replica, std::move(*framed)));
//   db.collect_registry_frames(push, actor, key, vault_id, std::move(journaled), replica);

// A peer's registry frame that arrived ahead of a gap in its actor's log,
// held until the frames before it come: the register it carries and the
// frame's bytes as they are logged.
struct StashedRegisterFrame {
  PageRegister reg;
  Bytes frame;
};

// A vault's registry state during one round or command. A plain value of
// the thread that built it; it takes no locks.
struct RegistryReplica {
  ActorId actor = 0;
  VaultId vault{};
  // The vault's folder, where the files a registry change moves are read.
  std::filesystem::path vault_root;
  // The highest seq taken in from each other actor's log.
  VersionVector version_vector;
  // Peers' frames waiting for a gap before them to close, by (actor, seq).
  std::map<std::pair<ActorId, std::uint64_t>, StashedRegisterFrame> stash;
  // Per-actor Merkle trees over every registry frame applied so far.
  sync_protocol::Forest forest;
  // The seq this device's next registry frame takes.
  std::uint64_t next_seq = 1;
  // The winning register of every page.
  sync_mappings_wire::RegisterMap registers;
  // Registers applied with a stamp half at or above 2^61, by page: the
  // merge drops them, and without this record the walk would frame the
  // same stored register again every time.
  sync_mappings_wire::RegisterMap out_of_range;
};

// One framing's view of a replica: its registers read only, and a copy of
// its next seq that framing advances, so a rolled-back registry change
// leaves the replica untouched.
struct FramingContext {
  const sync_protocol::Key& key;
  const sync_mappings_wire::RegisterMap& registers;
  VaultId vault{};
  ActorId actor = 0;
  std::uint64_t next_seq = 1;
};

// A sealed registry frame: the envelope, its encoded bytes and the
// register it carries.
struct FramedRegister {
  sync_protocol::Envelope envelope;
  Bytes frame;
  PageRegister reg;
};

// The most registry envelopes one push carries (and journaled seqs one
// query asks for).
inline constexpr std::size_t kRegistryBatch = 2048;

// Hands one batch of registry envelopes (journaled frames first) to the
// relay as this device's register push; the caller binds the relay client,
// round state, store, key and vault. A refusal is the push's own error.
using RegistryPush = std::function<Result<void>(std::vector<sync_protocol::Envelope> batch,
                                                RegistryReplica& replica)>;

namespace frames {

// A frame for `reg` when it is newer (stamp, then actor) than the
// context's register for its page, or the page has none; it takes the
// context's next seq. None otherwise.
std::optional<FramedRegister> frame_register_change(FramingContext& context,
                                                    const PageRegister& reg);
// Seals `payload` as the frame (kind, vault, page, actor, seq) under a
// fresh random nonce: no two frames share one, even with equal payloads.
sync_protocol::Envelope seal_envelope(const sync_protocol::Key& key, sync_protocol::FrameKind kind,
                                      const VaultId& vault, const PageId& page, ActorId actor,
                                      std::uint64_t seq, std::span<const std::uint8_t> payload);
// Seals `reg` as the registry frame (vault, all-zero page, actor, seq)
// under a fresh random nonce.
FramedRegister seal_register_frame(const sync_protocol::Key& key, const VaultId& vault,
                                   ActorId actor, std::uint64_t seq, const PageRegister& reg);
// Takes the frame into the replica: a leaf of its actor's tree, the
// out-of-range record when a stamp half reaches 2^61, and the merge.
sync_protocol::Envelope apply_registry_frame(RegistryReplica& replica, FramedRegister framed);

// Frames one stamped register against a copy of the replica's state; the
// replica is not changed.
std::optional<FramedRegister> collect_register_changes(const RegistryReplica& replica,
                                                       const sync_protocol::Key& key,
                                                       const PageRegister& reg);
// Takes an own frame made by collect_register_changes into the replica,
// raising its next seq past the frame's; gives the frame's seq. The seq
// must be the next of the replica's own tree.
std::uint64_t apply_own_registry_frame(RegistryReplica& replica, FramedRegister framed);

}  // namespace frames

struct SyncDbOptions {
  // The read-write openers' wait on a locked store (tests shorten it).
  std::chrono::milliseconds busy_timeout = sqlstore::kBusyTimeout;
  // Milliseconds since the Unix epoch for the registers this handle stamps;
  // unset, the system clock (0 before 1970). Tests fix it.
  std::function<std::uint64_t()> wall_clock_ms;
};

class SyncDb {
 public:
  using Op = std::function<Result<void>(sqlstore::Connection&)>;

  SyncDb(std::filesystem::path data_root, kernel::exhaustion::ExhaustionState exhaustion,
         bool read_only, SyncDbOptions options = {});

  const std::filesystem::path& data_root() const { return data_root_; }
  bool read_only() const { return read_only_; }

  // ---- The three call forms ----

  // Runs `op` once on the vault's connection, opening (and on a read-write
  // handle creating) the store first when needed. For operations that only
  // read.
  template <class F>
  auto with_conn(std::string_view vault_id, F&& op) {
    return call(vault_id, Form::Read, std::forward<F>(op));
  }
  // The same for operations that change rows; the outcome feeds the data
  // root's disk-full latch when it failed or changed a row.
  template <class F>
  auto with_conn_write(std::string_view vault_id, F&& op) {
    return call(vault_id, Form::Write, std::forward<F>(op));
  }
  // Reads a store that exists: none, with nothing created or cached, when
  // the vault has no "sync.db".
  template <class F>
  auto with_existing_conn(std::string_view vault_id, F&& op) -> Result<
      std::optional<typename std::invoke_result_t<F, sqlstore::Connection&>::value_type>> {
    using T = typename std::invoke_result_t<F, sqlstore::Connection&>::value_type;
    std::optional<T> out;
    auto ran = run(vault_id, Form::Existing, [&](sqlstore::Connection& c) -> Result<void> {
      auto r = op(c);
      if (!r) return std::unexpected(std::move(r.error()));
      out.emplace(std::move(*r));
      return {};
    });
    if (!ran) return std::unexpected(std::move(ran.error()));
    return out;
  }

  // The vault's read calls, while one lives, share one read transaction,
  // so that a stretch of reads (a page's facts) takes the store's shared
  // lock and looks for a hot journal once. A write call or a transaction
  // ends it first, and so does a read that changed rows, so every write
  // still commits on its own; a failure to begin leaves the reads one by
  // one. Hold it over reads only: another connection's writer waits for
  // its end.
  class ReadBatch {
   public:
    ReadBatch(ReadBatch&& other) noexcept
        : db_(std::exchange(other.db_, nullptr)), vault_id_(std::move(other.vault_id_)) {}
    ReadBatch& operator=(ReadBatch&&) = delete;
    ReadBatch(const ReadBatch&) = delete;
    ReadBatch& operator=(const ReadBatch&) = delete;
    ~ReadBatch() { end(); }
    void end();

   private:
    friend class SyncDb;
    ReadBatch(SyncDb& db, std::string_view vault_id) : db_(&db), vault_id_(vault_id) {}
    SyncDb* db_;
    std::string vault_id_;
  };
  [[nodiscard]] ReadBatch batch_reads(std::string_view vault_id);

  // The vault's write calls made on this thread, while one lives, share
  // one transaction, so that a stretch of writes (one relay answer's, a
  // few pages') commits and flushes the store once; the transactions those
  // calls begin are savepoints inside it. Nothing it holds is on disk
  // before `commit`: a crash loses the writes since the last commit and
  // nothing before them. A call of another thread on the vault, and the
  // closing, deleting or replacing of its store, commit what it holds
  // first, so they never see or lose a write of it. Hold one over writes
  // that depend on each other only through the store, and never across a
  // boundary where waiting requests are served. One at a time: another
  // begun while one lives is nothing.
  class WriteBatch {
   public:
    WriteBatch(WriteBatch&& other) noexcept
        : db_(std::exchange(other.db_, nullptr)), vault_id_(std::move(other.vault_id_)) {}
    WriteBatch& operator=(WriteBatch&&) = delete;
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;
    // Commits, logging a failure.
    ~WriteBatch();
    // Commits what the batch holds and ends it. The error of the commit,
    // or of an earlier one, or the rollback a failed statement made: then
    // some of the batch's writes are not in the store.
    Result<void> commit();

   private:
    friend class SyncDb;
    WriteBatch(SyncDb* db, std::string_view vault_id) : db_(db), vault_id_(vault_id) {}
    SyncDb* db_;
    std::string vault_id_;
  };
  [[nodiscard]] WriteBatch batch_writes(std::string_view vault_id);

  // ---- Store files ----

  // Drops the vault's connection and deletes its "sync.db" (and journal);
  // whether a store file was removed. A path that runs through a file
  // reads as no store.
  Result<bool> discard_store(std::string_view vault_id);
  // Drops the vault's connection and moves `staged` over its "sync.db",
  // replacing it (the old journal goes too). A failed move leaves `staged`
  // where it was: it may be the only copy of a vault's sync history.
  Result<void> install_staged_store(std::string_view vault_id, const std::filesystem::path& staged);
  // Drops the vault's cached connection, closing it; the file stays.
  Result<void> close_vault(std::string_view vault_id);
  // The vault id stored in the vault's existing store: through its cached
  // connection when it has one, else on a private one under the vault's
  // open lock only (not cached): none without a store file or identity
  // row. `read_only_probe` opens read-only without checks, as a read-only
  // handle always does. `null_id` says what a NULL vault id reads as.
  Result<std::optional<VaultId>> open_vault_store(std::string_view vault_id,
                                                  bool read_only_probe = false,
                                                  NullVaultId null_id = NullVaultId::Fails);

  // ---- Identity ----

  // None when the vault has no identity (on a read-write handle a missing
  // store is created first).
  Result<std::optional<VaultId>> vault_id(std::string_view vault_id);
  Result<std::optional<CachedRoot>> identity_root(std::string_view vault_id);
  // Replaces the cached root, its wraps and epoch together; never touches
  // the vault id, the wrapped key or the enabled flag.
  Result<void> store_identity_root(std::string_view vault_id, const RootId& root,
                                   std::span<const std::uint8_t> wrapped_root,
                                   std::optional<std::span<const std::uint8_t>> kit_wrap,
                                   std::int64_t epoch);

  // ---- The identity row, store copies and transition intents ----

  // The identity, read from an existing store only (none, nothing
  // created, without a "sync.db"); a row without a vault id, or a NULL
  // one, fails with the column-type error.
  Result<std::optional<SyncIdentity>> load_identity(std::string_view vault_id);
  Result<std::optional<Bytes>> wrapped_dek(std::string_view vault_id);
  Result<bool> is_enabled(std::string_view vault_id);
  // Flips the flag alone; a store without the row is left as it is.
  Result<void> set_enabled(std::string_view vault_id, bool enabled);
  // Each writes its one column, creating the row (enabled) when absent.
  Result<void> store_wrapped_dek(std::string_view vault_id, std::span<const std::uint8_t> wrapped);
  Result<void> store_vault_id(std::string_view vault_id, const VaultId& id);
  // Replaces the vault id, the wrapped key and the cached root together,
  // and leaves the row enabled; a failure keeps the row as it was.
  Result<void> install_identity(std::string_view vault_id,
                                const kernel::account::StoredVaultRoot& root,
                                std::span<const std::uint8_t> wrapped_dek);
  // Drops the vault's connection and moves its "sync.db" (and journal)
  // aside to "sync.db.<reason>-<unix seconds>"; gives the new name, or none
  // when there was no store file (a stray journal is deleted).
  Result<std::optional<std::filesystem::path>> set_aside_store(
      std::string_view vault_id, std::string_view reason = "replaced");
  // A compacted, consistent copy of the vault's existing store written to
  // `destination`, which must be valid UTF-8 (else InvalidPath) and absent
  // or empty (else SQLite's refusal, the file untouched). An absent one is
  // created 0600 first and removed again when the copy fails. Without a
  // store: ExportStoreUnopenable, nothing written.
  Result<void> export_store_copy(std::string_view vault_id,
                                 const std::filesystem::path& destination);

  // States the intents in one transaction, each replacing its path's row,
  // and gives what they replaced; a failure leaves none of them.
  Result<FoldedIntents> fold_transition_intents(std::string_view vault_id,
                                                std::vector<TransitionIntent> intents);
  // Undoes a fold whose file operation failed: its intents that still
  // stand go and its priors come back where no row stands now. A failure
  // is logged (kWithdrawFailed) and the intents stay.
  void withdraw_transition_intents(std::string_view vault_id, FoldedIntents folded);
  // Whether a stated intent names `path` as its source or destination.
  Result<bool> path_in_transition(std::string_view vault_id, std::string_view path);
  // Removes the intent if its row still holds exactly it.
  Result<void> discharge_transition_intent(std::string_view vault_id,
                                           const TransitionIntent& intent);

  // ---- End of the identity row, store copies and transition intents ----

  // ---- Polls, report coordinates, compaction bookkeeping and failures ----

  // The actor's frames of the page above `after`, by seq, at most `limit`
  // (a negative limit: all).
  Result<std::vector<Bytes>> frames_after(std::string_view vault_id, const PageId& page,
                                          ActorId actor, std::uint64_t after, std::int64_t limit);
  Result<bool> has_frames_after(std::string_view vault_id, const PageId& page, ActorId actor,
                                std::uint64_t after);
  // One transaction: every frame (a stored coordinate keeps its bytes),
  // each page's frontier replaced, the reports, the cursor raised.
  Result<void> commit_ingest(std::string_view vault_id, const IngestBatch& batch);
  // None without a report; "decode last_acked: ..." when it does not decode.
  Result<std::optional<VersionVector>> last_acked(std::string_view vault_id, const PageId& page);
  // The registry page's frontier (empty without one) with `actor`'s own
  // coordinate folded in.
  Result<VersionVector> page_report_coordinates(std::string_view vault_id, ActorId actor);
  // The same for every page with a frontier, a frame of `actor` or a gc
  // checkpoint; the first row that fails fails the whole map.
  Result<std::map<PageId, VersionVector>> report_rows(std::string_view vault_id, ActorId actor);
  // `last_acked` of every page `report_rows` lists that has one, in one
  // read; the first that does not decode fails all as `last_acked` does.
  Result<std::map<PageId, VersionVector>> acked_reports(std::string_view vault_id, ActorId actor);
  Result<std::map<PageId, std::int64_t>> confirmed_for_actor(std::string_view vault_id,
                                                             ActorId actor);
  // The poll's probe rotation cursor; none without one.
  Result<std::optional<PageId>> probe_after(std::string_view vault_id);
  // Each keeps the other cursor; a missing row starts at through 0.
  Result<void> set_probe_after(std::string_view vault_id, const PageId& page);
  Result<void> advance_cursor(std::string_view vault_id, std::int64_t through);
  // The one backward move of the change cursor: to 0.
  Result<void> reset_change_cursor(std::string_view vault_id);
  // The actor's frames above the page's confirmed-through (registry page
  // left out), low 32 bits.
  Result<std::uint32_t> unconfirmed_frame_count(std::string_view vault_id, ActorId actor);

  // Owes the relay a republish of the page's compaction; a row already
  // there, parked or not, stays as it is.
  Result<void> queue_republish(std::string_view vault_id, const PageId& page);
  // Parks an owed republish the relay refused against `refused_against`.
  Result<void> park_republish(std::string_view vault_id, const PageId& page,
                              const VersionVector& refused_against);
  Result<bool> republish_owed(std::string_view vault_id, const PageId& page);
  // Discharges the owed republish, with the staged compaction session when
  // `drop_session`, in one transaction.
  Result<void> drop_compaction_republish(std::string_view vault_id, bool drop_session,
                                         const PageId& page);
  // None without a session or a cut.
  Result<std::optional<VersionVector>> compaction_session_cut(std::string_view vault_id,
                                                              const PageId& page);
  // None without a session; one missing its cut, floor or state fails.
  Result<std::optional<CompactionCheckpoint>> compaction_session_checkpoint(
      std::string_view vault_id, const PageId& page);
  // From what the relay reports of the page: queues a republish when the
  // checkpoint's floor and cut both exceed it, discharges an owed one when
  // the relay's prune floor covers the checkpoint's floor.
  Result<void> note_compaction_republish(std::string_view vault_id, const PageId& page,
                                         const VersionVector& prune_floor,
                                         const VersionVector& server_vv);

  // Blobs as page ids, in order; the first of another length fails all.
  static Result<std::vector<PageId>> collect_page_ids(const std::vector<Bytes>& blobs);
  // Every failed page, the registry page included, ascending.
  Result<std::vector<PageId>> failed_pages(std::string_view vault_id);
  // (label, cause) of every failed page but the registry page, ascending:
  // the page's path, or "page PageId([...])".
  Result<std::vector<std::pair<std::string, FailureCause>>> failed_page_causes(
      std::string_view vault_id);
  Result<std::optional<AdvisoryWatch>> advisory_watch(std::string_view vault_id);

  // ---- End of polls, report coordinates, compaction bookkeeping and failures ----

  // ---- Forgetting pages and pending purges ----

  // Deletes the page's frames, frontier, baseline, report, failure,
  // declined mark, part sessions, owed snapshot and adoption in one
  // transaction.
  Result<void> forget_page(std::string_view vault_id, const PageId& page);
  Result<void> add_pending_purge(std::string_view vault_id, const PageId& page);
  Result<void> clear_pending_purge(std::string_view vault_id, const PageId& page);
  // Marks in the order they were added, at most `limit`.
  Result<std::vector<PageId>> pending_purges(std::string_view vault_id, std::int64_t limit);
  // The change cursor; 0 without a row.
  Result<std::uint64_t> cursor(std::string_view vault_id);
  // The stored register blob of `path`, undecoded; `sql` is the lookup
  // statement every caller passes.
  Result<std::optional<Bytes>> load_page_register_blob(std::string_view vault_id,
                                                       std::string_view sql, std::string_view path);

  // ---- Frame log ----

  // Every frame of the page, by actor (as stored, signed) then seq.
  Result<std::vector<FrameRow>> page_frames(std::string_view vault_id, const PageId& page);
  // Deletes, actor by actor, the page's frames at or below the floor's
  // coordinate. Not atomic: a failure leaves earlier actors trimmed, which
  // the next prune with the same floor completes.
  Result<void> prune_frames(std::string_view vault_id, const PageId& page,
                            const VersionVector& floor);
  // Logs a registry frame and raises the register clock to the stamp it
  // carries (stamps with a half at or above 2^61 never move the clock), in
  // one transaction.
  Result<void> store_registry_frame(std::string_view vault_id, ActorId actor, std::uint64_t seq,
                                    std::span<const std::uint8_t> frame, const PageRegister& reg);

  // ---- Page registry and registers ----

  Result<std::optional<PageId>> page_id_for_path(std::string_view vault_id, std::string_view path);
  Result<std::optional<std::string>> path_for_page(std::string_view vault_id, const PageId& page);
  // (path, removed) for every registry row in path order; a vault without a
  // store has none. A path without a register, or with one that does not
  // decode (warned about), reads as live.
  Result<std::vector<std::pair<std::string, bool>>> registry_with_registers(
      std::string_view vault_id);
  // Every registry path with its page id, read at once; a vault without a
  // store has none.
  Result<std::map<std::string, PageId, std::less<>>> registry_page_ids(std::string_view vault_id);
  // Stamps the change and stores its register alone (the registry row is
  // left as it is); gives the stamped register.
  Result<PageRegister> put_page_registers(std::string_view vault_id, const RegisterChange& change);
  // Journals `frame` and removes the path's register and registry row.
  Result<void> delete_page_register(std::string_view vault_id, std::string_view path,
                                    const std::optional<JournalFrame>& frame);

  // Stamps the change and applies it as one registry change; gives the
  // register exactly as stored.
  Result<PageRegister> write_registry_entry(std::string_view vault_id, const RegisterChange& change,
                                            const std::optional<Relocation>& relocation,
                                            const std::optional<JournalFrame>& journal);
  // Stores a register stamped elsewhere (already encoded) as one registry
  // change, with an optional companion stamped here.
  Result<void> apply_registry_entry(std::string_view vault_id, std::string_view path,
                                    const PageId& page, std::span<const std::uint8_t> blob,
                                    const std::optional<Relocation>& relocation,
                                    const std::optional<JournalFrame>& journal,
                                    const std::optional<RegisterChange>& companion);

  // ---- Frontier and confirmations ----

  // Replaces the page's receive frontier whole.
  Result<void> store_frontier(std::string_view vault_id, const PageId& page,
                              const VersionVector& vv);
  // None without a row; an undecodable blob fails "decode sync frontier: ...".
  Result<std::optional<VersionVector>> frontier(std::string_view vault_id, const PageId& page);
  // Raises `through` (never lowers it), replaces the advisory, keeps the
  // re-ship floor.
  Result<void> confirm_through(std::string_view vault_id, const PageId& page, ActorId actor,
                               std::uint64_t through, const VersionVector& advisory);
  // Arms (a floor) or disarms (none) the re-ship floor, keeping `through`
  // and the advisory; a new row starts at through 0 and an empty advisory.
  Result<void> set_reship_from(std::string_view vault_id, const PageId& page, ActorId actor,
                               std::optional<std::uint64_t> floor);

  // ---- Baselines ----

  // The page's stored baseline bytes; none when it was never seeded here.
  Result<std::optional<Bytes>> load_baseline(std::string_view vault_id, const PageId& page);
  // Whether the page has a stored baseline, its bytes left unread.
  Result<bool> has_baseline(std::string_view vault_id, const PageId& page);
  // The same decoded; bytes that do not decode fail "corrupt page mapping
  // for page PageId([...]): <codec's message>".
  Result<std::optional<Baseline>> load_decoded_baseline(std::string_view vault_id,
                                                        const PageId& page);
  // Replaces the page's baseline (one autocommit statement; the bytes
  // already stored write nothing).
  Result<void> store_baseline(std::string_view vault_id, const PageId& page,
                              const Baseline& baseline);
  // A digest of every stored row the page's restored replica rests on
  // (baseline, frontier, checkpoint, frame log, confirmations). Two equal
  // digests mean a restore would build the same replica.
  Result<PageStateDigest> page_state_digest(std::string_view vault_id, const PageId& page);

  // ---- Registry paths, adoptions and identity questions ----
  //
  // Every path a writer here takes passes registry::check_path before the
  // store is touched.

  // Every registered path, bytewise ascending.
  Result<std::vector<std::string>> registry_paths(std::string_view vault_id);
  // Pages with a baseline but no registered path, ascending by their bytes;
  // one stored page of the wrong length fails the list.
  Result<std::vector<PageId>> orphan_baseline_pages(std::string_view vault_id);
  // The page was seeded over local bytes that differed (their FNV-1a hash):
  // stores the seeded baseline and the hash together, replacing both.
  Result<void> record_adoption(std::string_view vault_id, const PageId& page,
                               std::span<const std::uint8_t> baseline, std::uint64_t adopted_hash);
  // The file matched its projection: stores the baseline and ends the
  // adoption (none is fine) together.
  Result<void> settle_adoption(std::string_view vault_id, const PageId& page,
                               std::span<const std::uint8_t> baseline);
  // The path's page id; a path without one is registered under a fresh
  // random id. The lookup and the registration share one lock hold and one
  // transaction, so two callers racing for one path get one id, and a
  // stored id is never replaced. A registered path writes nothing.
  Result<PageId> ensure_page_id(std::string_view vault_id, std::string_view path);
  // Carries out a "same" (map_path clear) or "new" (map_path set: the path
  // is pointed at the register's page) ruling in one transaction: stamps
  // the register at the handle's wall clock, stores it at `path` and
  // deletes the path's identity question.
  Result<void> write_ruled_register(std::string_view vault_id, std::string_view path, bool map_path,
                                    const UnstampedRegister& reg);
  // (path, whether `actor` has a frame of the path's page the relay has not
  // confirmed) for every registered path that is not a tombstone; a path
  // without a register, or with one that does not decode, is listed. In no
  // particular order.
  Result<std::vector<std::pair<std::string, bool>>> registry_with_unshipped_flags(
      std::string_view vault_id, ActorId actor);

  // Records the question at `path` about `page`; a question already there
  // keeps its page and ruling.
  Result<void> record_pending_identity(std::string_view vault_id, std::string_view path,
                                       const PageId& page);
  // The questions without a ruling, by path; one page of the wrong length
  // fails the list.
  Result<std::vector<std::pair<std::string, PageId>>> unruled_pending_identities(
      std::string_view vault_id);
  // Rules the unruled question at `path`; false when there is none or it
  // was ruled already (the first ruling stands).
  Result<bool> rule_pending_identity(std::string_view vault_id, std::string_view path,
                                     IdentityRuling ruling);
  // Deleting a question that is not there succeeds.
  Result<void> delete_pending_identity(std::string_view vault_id, std::string_view path);
  // The source path of every pending file move.
  Result<std::set<std::string>> pending_move_sources(std::string_view vault_id);

  // ---- End of registry paths, adoptions and identity questions ----

  // ---- The asset plane ----

  // Every row, ascending by asset bytes; one row that does not decode
  // fails the whole read.
  Result<std::vector<AssetRow>> asset_rows(std::string_view vault_id);
  Result<std::optional<AssetRow>> asset_row(std::string_view vault_id, const AssetId& asset);
  // The live row at `path` greatest in identity order, if any.
  Result<std::optional<AssetRow>> live_asset_at_path(std::string_view vault_id,
                                                     std::string_view path);
  // Replaces the row whole (one statement).
  Result<void> put_asset(std::string_view vault_id, const AssetRow& row);
  // Replaces every row in one transaction, all or none; an empty list
  // writes nothing.
  Result<void> put_assets(std::string_view vault_id, std::span<const AssetRow* const> rows);
  // Rows refused as too large or with a path too long for the register.
  Result<std::uint32_t> refused_asset_count(std::string_view vault_id);

  // Every intent, by path bytes.
  Result<std::vector<AssetIntent>> asset_intents(std::string_view vault_id);
  // Records (or replaces) the untrashed intent at `path`; the asset must
  // have a row (the foreign key refuses it otherwise).
  Result<void> put_asset_intent(std::string_view vault_id, std::string_view path,
                                const AssetId& asset);
  Result<void> trash_asset_intent(std::string_view vault_id, std::string_view path);
  Result<void> delete_asset_intent(std::string_view vault_id, std::string_view path);
  Result<void> delete_asset_intents_of(std::string_view vault_id, const AssetId& asset);

  Result<std::optional<AssetSession>> asset_session(std::string_view vault_id,
                                                    const AssetId& asset);
  Result<void> delete_asset_session(std::string_view vault_id, const AssetId& asset);
  // The sessions whose `covered` is exactly 1, with their revisions.
  Result<std::map<AssetId, AssetRevision>> covered_asset_sessions(std::string_view vault_id);
  // Where the fetch leg resumes; none without a cursor row or a value.
  Result<std::optional<AssetId>> asset_fetch_from(std::string_view vault_id);
  // Creates the cursor row at `through` 0 when there is none.
  Result<void> set_asset_fetch_from(std::string_view vault_id, const std::optional<AssetId>& asset);
  // The applied position in the asset register; none without a cursor row.
  Result<std::optional<std::int64_t>> asset_cursor(std::string_view vault_id);
  // Sets `through` to exactly `through`, lower or higher.
  Result<void> set_asset_cursor(std::string_view vault_id, std::int64_t through);
  // Raises `through` to `through`; it never goes down.
  Result<void> advance_asset_cursor(std::string_view vault_id, std::int64_t through);

  // ---- End of the asset plane ----

  // ---- Garbage-collection checkpoints ----

  // Replaces the page's checkpoint whole, in one transaction that first
  // refuses (sync error, row unchanged) a cut below the stored cut for any
  // actor, a floor that is not leaf-aligned, or a floor above its own cut:
  // the prune that follows would otherwise drop frames the state lacks.
  Result<void> store_gc(std::string_view vault_id, const PageId& page, const VersionVector& cut,
                        const VersionVector& floor, std::span<const std::uint8_t> state);
  // The stored (cut, floor); none without a row. Failures "corrupt gc cut:
  // ..." then "corrupt gc floor: ...". Alignment is not checked.
  Result<std::optional<std::pair<VersionVector, VersionVector>>> gc_cut_floor(
      std::string_view vault_id, const PageId& page);
  // The whole checkpoint, decoded as gc_cut_floor does, state as stored.
  Result<std::optional<GcCheckpoint>> gc_checkpoint(std::string_view vault_id, const PageId& page);

  // ---- Fresh page identities ----

  // Gives `path` a fresh random page id in one registry change. Whatever
  // page the path held is displaced: its tombstone, stamped above the
  // stored register, is journaled as a registry frame when `framing` makes
  // one, and the new live register is stamped above that. The stored
  // register is read inside the change's own transaction, so a register
  // written just before is displaced too, never silently overwritten.
  // A stored register that does not decode fails "corrupt local register
  // for <path>: <decoder's message>" and changes nothing.
  Result<MintedIdentity> mint_page_identity(std::string_view vault_id, MintFraming& framing,
                                            std::string_view path, ActorId actor);
  // The same, framing against the calling round's registry replica under
  // the registry key; the replica takes the frame only after the commit.
  Result<MintedIdentity> mint_page_identity(std::string_view vault_id, RegistryReplica& replica,
                                            const sync_protocol::Key& registry_key,
                                            std::string_view path, ActorId actor);

  // ---- Part sessions ----

  // Every stored (page, kind), pages ascending and "compaction" first; an
  // unknown kind label or a malformed page id fails the whole list.
  Result<std::vector<std::pair<PageId, PartKind>>> part_session_keys(std::string_view vault_id);
  // None without a row; a wrong-sized sha256 or nonce, or an undecodable
  // cut or floor, fails.
  Result<std::optional<PartSession>> part_session(std::string_view vault_id, const PageId& page,
                                                  PartKind kind);
  // Neither creates a row; both succeed on a missing one.
  Result<void> delete_part_session(std::string_view vault_id, const PageId& page, PartKind kind);
  Result<void> set_part_session_covered(std::string_view vault_id, const PageId& page,
                                        PartKind kind, bool covered);

  // ---- Owed snapshots ----

  // The pages marked as owing the relay their snapshot, ascending.
  Result<std::vector<PageId>> owed_snapshots(std::string_view vault_id);
  // Marks the pages (a page marked stays so) in one transaction.
  Result<void> owe_snapshots(std::string_view vault_id, std::span<const PageId> pages);
  // The relay holds the page's snapshot; succeeds on an unmarked page.
  Result<void> settle_owed_snapshot(std::string_view vault_id, const PageId& page);

  // ---- A page's failures, report, adoption, identity question and move ----

  // Adds the page to the failures set; a page already there keeps its
  // reason and sentence.
  Result<void> mark_page_failed(std::string_view vault_id, const PageId& page);
  // Adds the page or replaces its reason and sentence together (a missing
  // sentence clears the stored one).
  Result<void> record_page_failure(std::string_view vault_id, const PageId& page,
                                   FailureReason reason, std::optional<std::string_view> sentence);
  Result<void> clear_page_failure(std::string_view vault_id, const PageId& page);
  // Replaces the frontier the relay last acknowledged for the page.
  Result<void> store_report(std::string_view vault_id, const PageId& page,
                            const VersionVector& last_acked);
  // The stored FNV-1a hash as the signed integer with the same bits; none
  // without a pending adoption.
  Result<std::optional<std::int64_t>> adopted_hash(std::string_view vault_id, const PageId& page);
  // The page of the question pending at `path` and its ruling, if ruled;
  // none without a question.
  Result<std::optional<std::pair<PageId, std::optional<IdentityRuling>>>> pending_identity(
      std::string_view vault_id, std::string_view path);
  Result<void> delete_pending_move(std::string_view vault_id, const PageId& page);

  // ---- Registry frames ----

  // Ships every registry frame this device owes, in batches of at most
  // kRegistryBatch: first the frames the journaled seqs name (consumed),
  // then a fresh frame, stored and applied, for each stored register newer
  // than the replica's register for its page. Nothing owed pushes nothing.
  // A failed push ends the call with its error; frames stay stored.
  Result<void> collect_registry_frames(const RegistryPush& push, ActorId actor,
                                       const sync_protocol::Key& registry_key,
                                       std::string_view vault_id,
                                       std::vector<std::uint64_t> journaled,
                                       RegistryReplica& replica);

  // Whether the vault has a cached connection (for tests and diagnostics).
  bool is_cached(std::string_view vault_id);
  // The vaults whose connection is cached, in id order; Io "sync-db lock
  // poisoned" on a broken lock.
  Result<std::vector<std::string>> open_vault_ids();

 private:
  enum class Form { Read, Write, Existing };

  template <class F>
  auto call(std::string_view vault_id, Form form, F&& op)
      -> std::invoke_result_t<F, sqlstore::Connection&> {
    using R = std::invoke_result_t<F, sqlstore::Connection&>;
    if constexpr (std::is_void_v<typename R::value_type>) {
      return run(vault_id, form, [&](sqlstore::Connection& c) -> Result<void> { return op(c); });
    } else {
      std::optional<typename R::value_type> out;
      auto ran = run(vault_id, form, [&](sqlstore::Connection& c) -> Result<void> {
        auto r = op(c);
        if (!r) return std::unexpected(std::move(r.error()));
        out.emplace(std::move(*r));
        return {};
      });
      if (!ran) return std::unexpected(std::move(ran.error()));
      return std::move(*out);
    }
  }

  void end_read_batch(std::string_view vault_id);
  Result<void> end_write_batch();
  // Before a call on the vault's connection: opens the write batch for a
  // write of its thread, commits it for a call of another thread.
  void settle_write_batch(std::string_view vault_id, sqlstore::Connection& conn, Form form);
  // Commits the batch's transaction on `conn`, keeping its failure.
  void commit_batched(sqlstore::Connection& conn);
  // The connection call. Existing form: `op` is not run when there is no
  // store file (`out` stays unset by it).
  Result<void> run(std::string_view vault_id, Form form, const Op& op);
  // Runs the opener `open` of the store at `path` (under its open lock),
  // for the three call forms. On a read-write handle a store that fails as
  // damaged and names no vault identity holds nothing: it is set aside as
  // "corrupt" with its journal and `open` runs once more, on a fresh store.
  // A damaged store that names one keeps failing. (open_vault_store, which
  // walks of the store base use, reads stores as they are.)
  template <class Open>
  auto open_or_start_afresh(std::string_view vault_id, const std::filesystem::path& path, Open open)
      -> decltype(open());
  std::shared_ptr<std::mutex> open_lock(const std::string& vault_id);
  // Takes the map lock, then the vault's open lock, and drops the cached
  // connection; `then` runs with both held.
  template <class F>
  auto with_store_locked(std::string_view vault_id, F&& then)
      -> std::invoke_result_t<F, std::map<std::string, sqlstore::Connection, std::less<>>&>;

  using ConnectionMap = std::map<std::string, sqlstore::Connection, std::less<>>;

  std::filesystem::path data_root_;
  kernel::exhaustion::ExhaustionState exhaustion_;
  base::PoisonMutex<ConnectionMap> connections_;
  std::mutex open_locks_mutex_;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> open_locks_;
  bool read_only_;
  SyncDbOptions options_;
  // The open write batch, under the map lock.
  struct OpenWriteBatch {
    std::string vault_id;
    std::thread::id owner;
    // The first failure of a commit or a rollback that lost writes.
    std::optional<CommandError> failure;
  };
  std::optional<OpenWriteBatch> write_batch_;
};

}  // namespace nolvi::features::sync::db
