#pragma once

// One asset revision's bytes moving to or from the relay: published in
// sealed parts under an upload session that survives a cut-short round, and
// fetched in parts, each checked against the reference, then opened:
//
//   auto out = transfer::publish_asset(round, db, vault_id, vault, key, row.asset, revision,
//                                      root, row.path, size, reg_hash, *mark);
//   auto got = transfer::fetch_asset_parts(round, vault, key, asset, revision, blob, *mark);

#include <sys/stat.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/db/assets.hpp"
#include "client/features/sync/drive/assets/moving.hpp"
#include "client/features/sync/drive/assets/scan.hpp"
#include "client/features/sync/relay_client/round_relay.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::drive::assets::transfer {

inline constexpr std::string_view kLogTarget =
    "nolvi_client_lib::features::sync::drive::assets::transfer";

// Sealed asset bytes travel in parts of this many bytes.
inline constexpr std::size_t kAssetPartSize = 1'032'192;

// Every part acknowledged; the token commits the session.
struct Covered {
  std::string token;
  friend bool operator==(const Covered&, const Covered&) = default;
};
// The round's budget ran out between parts; the session row keeps `sent`.
struct Yielded {
  friend bool operator==(const Yielded&, const Yielded&) = default;
};
using AssetUploadOutcome = std::variant<Covered, Yielded>;

// Seals `plaintext` (whose SHA-256 is `plain_hash`) for `revision` and
// sends it in parts under the asset's upload session, resuming a session
// of the same revision and bytes from its last acknowledged part with its
// stored nonce and token, or opening a new one with a fresh nonce. Each
// acknowledged part counts in `mark` and is recorded in the row; between
// parts a spent budget yields. A 410 on a part is "the relay no longer
// has this upload (410 upload expired)".
Result<AssetUploadOutcome> upload_asset_parts(
    relay_client::RoundRelay& relay, db::SyncDb& db, std::string_view vault_id,
    const sync_protocol::Id16& vault, const sync_protocol::Key& key, const AssetId& asset,
    const db::AssetRevision& revision, std::span<const std::uint8_t> plaintext,
    const sync_protocol::Digest& plain_hash, lane::InFlightMark& mark);

// What publishing one revision's bytes came to.
struct Published {
  friend bool operator==(const Published&, const Published&) = default;
};
struct NotLanded {  // the entry was superseded; nothing committed
  friend bool operator==(const NotLanded&, const NotLanded&) = default;
};
struct Refused {
  AssetCause cause;
  friend bool operator==(const Refused&, const Refused&) = default;
};
struct FileLeft {
  friend bool operator==(const FileLeft&, const FileLeft&) = default;
};
struct Changed {  // the file no longer hashes to the register's hash
  friend bool operator==(const Changed&, const Changed&) = default;
};
using PublishOutcome = std::variant<Published, NotLanded, Refused, FileLeft, Changed, Yielded>;

// The relay has no room: the marker `absorb_storage_full` turns a
// RelayStorageFull failure into, after its warning.
struct NoRoom {
  friend bool operator==(const NoRoom&, const NoRoom&) = default;
};
template <class T>
using Absorbed = std::variant<T, NoRoom>;

// Passes `result` through, except a RelayStorageFull failure (through any
// wrapping), which is warned about and becomes `NoRoom`.
template <class T>
Result<Absorbed<T>> absorb_storage_full(std::string_view vault_id, const AssetId& asset,
                                        Result<T> result);
bool is_storage_full(const CommandError& error);
void warn_no_room(std::string_view vault_id, const AssetId& asset, const CommandError& error);

template <class T>
Result<Absorbed<T>> absorb_storage_full(std::string_view vault_id, const AssetId& asset,
                                        Result<T> result) {
  if (result) return Absorbed<T>(std::in_place_index<0>, std::move(*result));
  if (!is_storage_full(result.error())) return std::unexpected(std::move(result.error()));
  warn_no_room(vault_id, asset, result.error());
  return Absorbed<T>(std::in_place_index<1>);
}

// The commit's answer as the asset's outcome: "committed" publishes and
// keeps the session; the others delete it first (a failed delete is the
// error): "missing_parts" and "hash_mismatch" refuse with `TransferFailed`,
// "superseded" is `NotLanded`.
Result<PublishOutcome> settle_commit(db::SyncDb& db, std::string_view vault_id,
                                     const AssetId& asset,
                                     relay_client::AssetCommitOutcome outcome);

// Publishes the bytes of `revision` at `rel` under `root`: refuses a size
// above the asset cap untouched, commits a covered session of the revision
// without reading the file, else reads the file (at most the cap), checks
// it still hashes to `expected_hash`, uploads it in parts (opening one new
// session when the relay dropped the old one) and commits. The relay's
// "no room" is `Refused(Quota)`. What it holds in memory is counted in the
// sync transfers' bytes in flight until it returns.
Result<PublishOutcome> publish_asset(relay_client::RoundRelay& relay, db::SyncDb& db,
                                     std::string_view vault_id, const sync_protocol::Id16& vault,
                                     const sync_protocol::Key& key, const AssetId& asset,
                                     const db::AssetRevision& revision,
                                     const std::filesystem::path& root, std::string_view rel,
                                     std::uint64_t expected_size,
                                     const sync_protocol::Digest& expected_hash,
                                     lane::InFlightMark& mark);

// ---- The fetch in parts ----

// The most ciphertext one revision's bytes may be: the asset cap and the
// 16-byte tag.
inline constexpr std::uint64_t kCiphertextCap = scan::kAssetSizeCap + 16;

// The opened plaintext of a fetched revision.
struct FetchedBytes {
  std::vector<std::uint8_t> plaintext;
  friend bool operator==(const FetchedBytes&, const FetchedBytes&) = default;
};
// The relay no longer serves bytes under this revision and reference.
struct Replaced {
  friend bool operator==(const Replaced&, const Replaced&) = default;
};
using FetchOutcome = std::variant<FetchedBytes, Replaced, Yielded>;

// Brings the sealed bytes of `revision` under `blob` from the relay part
// by part from byte 0, each part checked against the reference and the
// bytes assembled so far, then opens them under `key` bound to the vault,
// the asset and the revision. Each part counts in `mark` and is reported;
// between parts a spent budget yields and drops what was assembled. A
// reference past the ciphertext cap is refused before anything is asked,
// and one of 0 bytes asks nothing (and cannot open). Twice the reference's
// length counts in the sync transfers' bytes in flight until it returns.
Result<FetchOutcome> fetch_asset_parts(relay_client::RoundRelay& relay,
                                       const sync_protocol::Id16& vault,
                                       const sync_protocol::Key& key, const AssetId& asset,
                                       const db::AssetRevision& revision,
                                       const db::AssetBlobRef& blob, lane::InFlightMark& mark);

}  // namespace nolvi::features::sync::drive::assets::transfer
