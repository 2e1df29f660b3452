#pragma once

// The user's side of the attachment plane: what sync knows of each
// attachment of a vault, asking for one to be fetched again, and deleting
// one here or on every device.
//
//   auto reply = asset_status::gather_asset_states(db, &state, vault_id, actor);
//   asset_status::write_reply(*reply);          // {"vault_id", "assets", "totals"}
//   asset_status::log_totals_if_changed(memory, db, &state, vault_id, actor);  // after a round
//   asset_status::restore_asset(db, vault_id, "00ff...");  // fetched on a later round
//   auto done = asset_status::delete_asset(db, exhaustion, root, vault_id, "assets/a.png",
//                                          DeleteScope::Everywhere, std::nullopt,
//                                          asset_files::asset_mentioned_in_notes);
//
// Nothing here talks to the relay. A delete that is to reach the other
// devices is recorded as a durable intent in `sync_asset_intents` before
// the file is touched; the file goes to the Trash only when it still holds
// the bytes the row describes, and the next round publishes the tombstone.
// Every refusal clears the intent again, so no tombstone ever publishes
// for a delete that did not happen. Deletes run under `FileWriteLock`,
// which the caller holds.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/base/poison_mutex.hpp"
#include "client/error/command_error.hpp"
#include "client/features/asset_files/asset_files.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/assets/lane.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "client/kernel/sync_status/sync_state.hpp"
#include "client/platform/shell/invocation.hpp"

namespace nolvi::features::sync::asset_status {

inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::sync::asset_status";

using drive::assets::lane::AssetState;
using drive::assets::lane::AssetStatus;

// ------------------------------------------------------------------ status

// Counts over the entries of one vault. A "loaded" entry that still owes
// an upload or keeps a predecessor counts as pending, so the seven state
// counts always add up to `total`.
struct AssetTotals {
  std::uint32_t total = 0;
  std::uint32_t loaded = 0;
  std::uint32_t missing = 0;
  std::uint32_t pending = 0;
  std::uint32_t transferring = 0;
  std::uint32_t failed = 0;
  std::uint32_t local_only = 0;
  std::uint32_t removed = 0;
  friend bool operator==(const AssetTotals&, const AssetTotals&) = default;
};

struct AssetStatusReply {
  std::string vault_id;
  std::vector<AssetStatus> assets;
  AssetTotals totals;
};

AssetTotals count_totals(std::span<const AssetStatus> entries);

// {"total", "loaded", "missing", "pending", "transferring", "failed",
// "local_only", "removed"}, in that order.
nlohmann::ordered_json write_totals(const AssetTotals& totals);
// {"vault_id", "assets", "totals"}.
nlohmann::ordered_json write_reply(const AssetStatusReply& reply);

// One entry for every asset row of the vault: by path bytes, a path's live
// row first, then the newest register revision and the highest id. `state`
// (null: nothing is in flight) tells which paths are being transferred;
// without `actor` nothing is classified as owed. A vault without a sync
// store has no rows, and none is made by asking. Any store read error, or
// a poisoned state, fails the whole call.
Result<AssetStatusReply> gather_asset_states(db::SyncDb& db, kernel::sync_status::SyncState* state,
                                             std::string_view vault_id,
                                             std::optional<std::uint64_t> actor);

// The totals last logged per vault, kept by the sync worker.
struct TotalsMemory {
  base::PoisonMutex<std::map<std::string, AssetTotals, std::less<>>> last;
};

// After a vault's round: logs "asset totals changed" with the eight counts
// when they differ from the ones last logged for the vault (always the
// first time). A failed gathering is only logged at debug level.
void log_totals_if_changed(TotalsMemory& memory, db::SyncDb& db,
                           kernel::sync_status::SyncState* state, std::string_view vault_id,
                           std::optional<std::uint64_t> actor);

// ----------------------------------------------------------------- restore

// Exactly 32 hexadecimal digits (either case), two a byte; else none.
std::optional<db::AssetId> parse_asset_id(std::string_view text);

// Marks the asset `asset_id` (its text as given) for an explicit fetch on a
// later round and clears its failure cause; every other column stays.
// InvalidPath "invalid asset id: {text}", or "{text} is not an asset this
// vault knows about; nothing was restored".
Result<void> restore_asset(db::SyncDb& db, std::string_view vault_id, std::string_view asset_id);

// ------------------------------------------------------------------ delete

enum class DeleteScope : std::uint8_t { Everywhere, LocalOnly };
// "Everywhere" or "LocalOnly", as the logs name a scope.
std::string_view scope_name(DeleteScope scope);

// What becomes of an audio file's transcript sidecar: deleted the way its
// own sync row allows, on this device only, or left where it is (the
// clean-up of unused files, for a sidecar it was not asked to delete).
enum class SidecarScope : std::uint8_t { Everywhere, LocalOnly, Leave };

// Sidecar outcomes.
inline constexpr std::uint8_t kSidecarReplicates = 0;  // intent recorded, file trashed
inline constexpr std::uint8_t kSidecarLocal = 1;       // trashed on this device only
inline constexpr std::uint8_t kSidecarStays = 2;       // kept, or there was none

struct DeleteOutcome {
  // Everywhere: the sidecar's path unless it stayed. Local only: the
  // trashed sidecar's path, if any.
  std::optional<std::string> path;
  std::uint8_t sidecar = kSidecarStays;
  bool local_only = false;
  friend bool operator==(const DeleteOutcome&, const DeleteOutcome&) = default;
};

// Whether some note of the vault at the root references a file name.
using NoteReference = asset_files::MentionTest;

// Deletes the attachment `rel_path`. Everywhere on a vault that syncs: the
// live row at the path is required (else the "hasn't synced this file
// yet" refusal), the intent is recorded, a note referencing the file
// refuses (AttachmentInUse), and the tombstone check trashes the file only
// when it holds the row's bytes (else the "was not the file this delete
// described" refusal); then the transcript sidecar follows by its own
// rules. Otherwise the local delete runs, and a full disk marks the vault.
// A store error after the intent was recorded leaves it for the lane.
Result<DeleteOutcome> delete_asset(db::SyncDb& db,
                                   const kernel::exhaustion::ExhaustionState& exhaustion,
                                   const std::filesystem::path& root, std::string_view vault_id,
                                   std::string_view rel_path, DeleteScope scope,
                                   std::optional<SidecarScope> sidecar,
                                   const NoteReference& referenced,
                                   const drive::assets::project::Hooks& hooks = {});

// Clears the intent at `rel_path`, then gives InvalidPath with `sentence`;
// the clearing's own error instead when it fails.
CommandError refuse_delete(std::string_view vault_id, std::string_view rel_path, db::SyncDb& db,
                           std::string_view reason, std::string sentence);

// Logs why and deletes the intent at `path`; no intent there is no error.
Result<void> clear_refused_delete_intent(std::string_view vault_id, std::string_view path,
                                         db::SyncDb& db, std::string_view reason);

// The transcript sidecar at `sidecar_path` after its recording went: kept
// while a note references it; with a live row (unless on this device only)
// deleted like its recording, a declined check keeping it and its intent
// cleared; otherwise moved to the Trash when it exists.
Result<std::uint8_t> delete_sidecar(db::SyncDb& db,
                                    const kernel::exhaustion::ExhaustionState& exhaustion,
                                    const std::filesystem::path& root, std::string_view vault_id,
                                    std::string_view sidecar_path,
                                    std::optional<SidecarScope> scope,
                                    const NoteReference& referenced,
                                    const drive::assets::project::Hooks& hooks = {});

// ---------------------------------------------------------------- commands

// sync_asset_status, sync_restore_asset, sync_delete_asset_everywhere.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::sync::asset_status
