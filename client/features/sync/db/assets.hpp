#pragma once

// The asset plane and the part sessions: one row per attachment identity
// with its delete intents, staged upload sessions and the plane's cursor,
// and beside them the staged snapshot and compaction uploads of pages.
// `SyncDb` runs these tables' calls; the rows' types are here for the
// rounds' asset legs and the status.
//
//   auto rows = db.asset_rows(vault_id);
//   auto sets = AssetSets::gather(db, vault_id, *rows, *intents, actor);

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/features/sync/db/store.hpp"
#include "sync-protocol/assets.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/version_vector.hpp"

namespace nolvi::features::sync::db {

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
using AssetRevision = sync_protocol::assets::AssetRevision;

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

// ---- End of the asset plane ----

// ---- Part sessions ----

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

}  // namespace nolvi::features::sync::db
