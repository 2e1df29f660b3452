/*
 * Works out from an asset row what a round owes it and what the status list shows for it. The
 * predicates read only the row and build on each other: is_holding feeds fetch_target, wants_fetch
 * and owes_register_write, and classify_asset_row ranks the answers with the help of the round's
 * sets. The disk and the store are asked only by probe_local_file and upload_covered, which can
 * therefore fail. The transfer legs choose their rows with the same predicates, so a change here
 * moves both the status and the work done.
 */
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/assets/lane.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "sync-protocol/hex.hpp"

namespace nolvi::features::sync::drive::assets::lane {

namespace {

// A row without a register entry is not live here, even with a file on disk.
bool is_live(const AssetRow& row) { return row.reg && !row.reg->tombstone; }

// A file can be known before its hash is; such a row passes row.local but fails this test.
bool local_hashed(const AssetRow& row) { return row.local && row.local->hash; }

// Causes that keep a file out of sync for what it is, not for a failure.
bool excluded(const std::optional<AssetCause>& cause) {
  // An empty optional equals neither value, so a row without a cause is not excluded.
  return cause == AssetCause::TooLarge || cause == AssetCause::PathTooLong;
}

// The order of the tests decides: an exclusion hides a running transfer, and a local file outranks
// the register. Example: no cause, no file, a live entry and nothing in flight give Removed when
// materialized is set, since this device once had the bytes, and Pending otherwise.
AssetState state_of(const AssetRow& row, bool in_flight) {
  const bool local = row.local.has_value();
  if (excluded(row.cause)) return AssetState::LocalOnly;
  if (!row.cause) {
    if (local) return in_flight ? AssetState::Transferring : AssetState::Loaded;
    if (!is_live(row)) return AssetState::Missing;
    if (in_flight) return AssetState::Transferring;
    return row.materialized ? AssetState::Removed : AssetState::Pending;
  }
  // A quota refusal or a failed transfer.
  if (local) return in_flight ? AssetState::Transferring : AssetState::Failed;
  if (!is_live(row)) return AssetState::Missing;
  return in_flight ? AssetState::Transferring : AssetState::Failed;
}

}  // namespace

// Example: the file and held_hash are both A and the live register entry says B, so the row is
// holding. Editing the file to C ends that, and so does a path that differs from the register's;
// owes_register_write then sees the change.
bool is_holding(const AssetRow& row) {
  return row.held_hash && local_hashed(row) && *row.local->hash == *row.held_hash && is_live(row) &&
         row.reg->hash != *row.held_hash && row.reg->path == row.path;
}

std::optional<FetchTarget> fetch_target(const AssetRow& row) {
  if (!is_live(row)) return std::nullopt;
  const db::AssetRegister& reg = *row.reg;
  if (reg.blob) {
    // A hashed file normally ends the need, because differing bytes are a local change to be
    // written to the register. A held file is the exception: it is the older version waiting to be
    // replaced.
    if (!row.local || !row.local->hash || is_holding(row)) {
      return FetchTarget{FetchTarget::Kind::Current, reg.revision, *reg.blob, reg.hash};
    }
    return std::nullopt;
  }
  if (local_hashed(row) || !reg.kept) return std::nullopt;
  return FetchTarget{FetchTarget::Kind::Kept, reg.kept->revision, reg.kept->blob, std::nullopt};
}

bool wants_fetch(const AssetRow& row) {
  // Once materialized is set, a missing file counts as removed here and stays away until restore
  // is set. Placing a kept file also sets materialized, so is_holding is what lets the newer
  // revision through when its blob arrives.
  return fetch_target(row) && (!row.materialized || row.restore || is_holding(row));
}

// The hash test ties the upload to the bytes the entry describes. An empty materialized differs
// from the revision, so a first upload passes; after publishing they are equal, which prevents a
// second upload before the register shows the blob.
bool owes_publish(const AssetRow& row, std::uint64_t actor) {
  return is_live(row) && !row.reg->blob && local_hashed(row) && *row.local->hash == row.reg->hash &&
         row.reg->revision.actor == actor && row.materialized != row.reg->revision;
}

bool owes_register_write(const AssetRow& row) {
  // Writing a held file would put the older bytes over the newer revision it stands in for.
  if (!row.local || is_holding(row)) return false;
  if (!row.reg) return row.local->hash.has_value();
  if (!row.local->hash) return false;
  return row.reg->tombstone || row.reg->hash != *row.local->hash ||
         row.reg->size != row.local->size || row.reg->path != row.path;
}

AssetClass classify_asset_row(const db::AssetSets& sets, const AssetRow& row) {
  if (excluded(row.cause)) return AssetClass::Nothing;
  const auto owner = sets.owners.find(row.path);
  // The sets name one owner for a path, so two assets sharing it are not both classed as a fetch
  // into the same file.
  if (wants_fetch(row) && owner != sets.owners.end() && owner->second == row.asset &&
      !sets.intent_assets.contains(row.asset)) {
    return AssetClass::Fetch;
  }
  if (owes_publish(row, sets.device_actor) || owes_register_write(row)) return AssetClass::Upload;
  if (sets.covered_current.contains(row.asset) && !row.local) {
    // The bytes are on the relay; only the commit of the entry is owed.
    return is_live(row) && !row.reg->blob ? AssetClass::Upload : AssetClass::Nothing;
  }
  return AssetClass::Nothing;
}

AssetStatus asset_status_entry(const AssetRow& row, bool in_flight, AssetClass owes) {
  AssetStatus entry;
  entry.path = row.path;
  entry.asset_id = row.asset;
  entry.state = state_of(row, in_flight);
  entry.cause = row.cause;
  entry.held = is_holding(row);
  // For a held row the register's size belongs to bytes that are not here yet, so the size of the
  // file on disk is shown. With neither an entry nor a file it stays 0.
  if (row.reg && !entry.held) {
    entry.size_bytes = static_cast<std::uint64_t>(row.reg->size);
  } else if (row.local) {
    entry.size_bytes = static_cast<std::uint64_t>(row.local->size);
  }
  entry.restorable = entry.state == AssetState::Removed ||
                     (entry.state == AssetState::Failed && fetch_target(row).has_value());
  entry.deletable = is_live(row) || (row.local && !excluded(row.cause));
  entry.owed_up = owes == AssetClass::Upload;
  entry.bytes_local = row.local.has_value();
  return entry;
}

std::string_view asset_state_text(AssetState state) {
  // Without a default label the compiler can warn when a state is added and not handled.
  switch (state) {
    case AssetState::Loaded: return "loaded";
    case AssetState::Missing: return "missing";
    case AssetState::Pending: return "pending";
    case AssetState::Transferring: return "transferring";
    case AssetState::Failed: return "failed";
    case AssetState::LocalOnly: return "local-only";
    case AssetState::Removed: break;
  }
  return "removed";
}

// ordered_json keeps insertion order where plain json sorts its keys, so the order of these
// statements is the order of the output.
nlohmann::ordered_json write_asset_status(const AssetStatus& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["path"] = s.path;
  out["asset_id"] = sync_protocol::hex_lower(s.asset_id);
  out["state"] = asset_state_text(s.state);
  out["cause"] =
      s.cause ? nlohmann::ordered_json(db::asset_cause_label(*s.cause)) : nlohmann::ordered_json();
  out["size_bytes"] = s.size_bytes;
  out["cap_bytes"] = s.cap_bytes;
  out["restorable"] = s.restorable;
  out["deletable"] = s.deletable;
  out["owed_up"] = s.owed_up;
  out["bytes_local"] = s.bytes_local;
  out["held"] = s.held;
  return out;
}

Result<std::optional<db::AssetLocal>> probe_local_file(
    const std::filesystem::path& root, std::string_view rel,
    const std::optional<sync_protocol::Digest>& hash) {
  auto path = kernel::fs::resolve_vault_path(root, rel);
  if (!path) return std::unexpected(std::move(path.error()));
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    // Only ENOENT means absent. Taking EACCES or ENOTDIR as absent could withdraw an entry whose
    // file merely could not be reached.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(
        CommandError::io(IoError::from_errno(errno, fmt::format("stat {}", rel))));
  }
  return db::AssetLocal{static_cast<std::int64_t>(st.st_size), scan::mtime_to_unix_ms(st.st_mtim),
                        hash};
}

Result<bool> upload_covered(db::SyncDb& db, std::string_view vault_id, const AssetRow& row) {
  if (!row.reg) return false;
  auto session = db.asset_session(vault_id, row.asset);
  if (!session) return std::unexpected(std::move(session.error()));
  // A session left from an older revision covers other bytes, so the revisions must match; no
  // session at all is false, not an error.
  return *session && (*session)->revision == row.reg->revision && (*session)->covered;
}

}  // namespace nolvi::features::sync::drive::assets::lane
