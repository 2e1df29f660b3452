#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/error/command_error.hpp"
#include "client/features/files/deletes.hpp"
#include "client/features/files/paths.hpp"
#include "client/features/history/timeline/timeline.hpp"
#include "client/features/sync/asset_status/asset_status.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/assets/lane.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/fs/walk.hpp"
#include "client/platform/shell/invocation.hpp"

namespace nolvi::kernel::account {
class AccountStore;
}
namespace nolvi::kernel::sync_status {
class SyncState;
}
namespace nolvi::features::history::db {
class HistoryDb;
}
namespace nolvi::features::sync::scheduler {
class Scheduler;
}
namespace nolvi::platform::shell {
class App;
}

// Storage: what a vault holds on disk, told file by file, and the clean-up
// of attachments no note mentions any more.
//
//   storage::kind_of("assets/photo.JPG")      // FileKind::Image
//   storage::is_openable("Notes/a.md")        // false: notes stay in Nolvi
//   auto walk = storage::walk::walk_vault(root);          // never fails; walk.partial
//   auto sums = storage::storage_summary(state, data_root, vault_id);
//   auto sources = storage::sources_of(app);              // the registered stores
//   auto inv = storage::build_inventory(sources, vault_id, root);
//   auto report = storage::unmentioned_report(state, sources, vault_id);
//   auto done = storage::clean_unused(state, lock, sources, vault_id, requests);
//
// Measuring never fails on one unreadable entry: it is left out, logged,
// and the result says `partial`. The inventory and the reports only read;
// the clean-up deletes (to the Trash) one path at a time under
// `FileWriteLock`, and never a file a note mentions at that moment.
namespace nolvi::features::storage {

using Json = nlohmann::ordered_json;

// ------------------------------------------------------------------ kinds

enum class FileKind : std::uint8_t { Note, Image, Audio, Sidecar, Video, Document, Other };

// "note", "image", "audio", "sidecar", "video", "document", "other".
std::string_view kind_text(FileKind kind);

// The extension of a path's file name (the text after the last "/" or
// "\"): what follows the name's last ".", in ASCII lower case; empty when
// the name has no "." or begins with its only one (".hidden").
std::string kind_extension(std::string_view rel_path);

// The first kind that fits: a note (see `walk::is_note_path`), an image,
// an audio file, a transcript sidecar ("vtt"), other when the name has no
// extension, a video, a document, else other. A ".md" under "assets/" is a
// document: attachments are never pages.
FileKind kind_of(std::string_view rel_path);

// True for images, audio, sidecars, videos and documents, except the
// extensions "svg", "doc", "xls", "ppt", "odt", "ods" and "odp"; false for
// notes and other files.
bool is_openable(std::string_view rel_path);

// ---------------------------------------------------------------- records

// The sync lifecycle of one attachment and its status entry, as the asset
// lane tells them.
using sync::drive::assets::lane::asset_state_text;
using sync::drive::assets::lane::AssetState;
using sync::drive::assets::lane::AssetStatus;
using sync::drive::assets::lane::write_asset_status;

inline constexpr std::uint64_t kAssetCapBytes = sync::drive::assets::scan::kAssetSizeCap;

// Where a file's current bytes came from; page history's own record.
using LastSyncedFrom = history::timeline::DeviceSpec;

// How far a delete reaches: the sync side's own scope.
using sync::asset_status::DeleteScope;

// {"kind": "this_device" | "other_device" | "external"} or {"kind":
// "device", "name": ...}.
Json write_last_synced_from(const LastSyncedFrom& origin);
// "everywhere" or "local-only".
Json write_delete_scope(DeleteScope scope);
// Exactly "everywhere" or "local-only"; anything else is the reader's
// complaint (an unknown variant, or a value that is no text).
std::expected<DeleteScope, std::string> read_delete_scope(const Json& value);
Json write_note_refs(std::span<const files::NoteRef> notes);
Json write_path_failures(std::span<const files::PathFailure> failures);

// ------------------------------------------------------------------- walk

namespace walk {

// A page of the vault: the extension is exactly "md" (lower case) and the
// path does not lie under "assets/".
bool is_note_path(std::string_view rel_path);

inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::storage::walk";
inline constexpr std::string_view kUnreadable =
    "a vault entry is unreadable; the storage figures are partial";
inline constexpr std::string_view kUnrepresentable =
    "a vault file's path is not representable; the storage figures are partial";
inline constexpr std::string_view kSizeUnreadable =
    "a vault file's size is unreadable; the storage figures are partial";

struct VaultFile {
  // Milliseconds since 1970; none for a file dated before then.
  std::optional<std::uint64_t> modified_ms;
  std::string rel_path;
  std::uint64_t size_bytes = 0;
  bool is_note = false;
  bool operator==(const VaultFile&) const = default;
};

struct VaultWalk {
  std::vector<VaultFile> files;  // by rel_path, byte order
  bool partial = false;
};

// Every ordinary file below `root` (the folder itself may be reached
// through a link; links below it are not followed), sorted by rel_path.
// Hidden names below the root (and all beneath a hidden folder) and
// Nolvi's temporary files are left out; so is whatever can't be read, with
// a warning and `partial`. Never fails.
VaultWalk walk_vault(const std::filesystem::path& root,
                     kernel::fs::DirReader& reader = kernel::fs::system_dir_reader());

}  // namespace walk

// ---------------------------------------------------------------- summary

struct StorageSummary {
  std::uint32_t notes_count = 0;
  std::uint64_t notes_bytes = 0;
  std::uint32_t attachments_count = 0;
  std::uint64_t attachments_bytes = 0;
  std::uint64_t app_data_bytes = 0;
  std::uint64_t history_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool partial = false;
};
Json write_summary(const StorageSummary& summary);

// The vault's notes and everything else in it, and its store folder below
// `data_root`: files named "history.db..." directly in it as history, all
// else (hidden and temporary files too) as app data.
Result<StorageSummary> storage_summary(
    kernel::config::AppState& state, const std::filesystem::path& data_root,
    std::string_view vault_id, kernel::fs::DirReader& reader = kernel::fs::system_dir_reader());

// -------------------------------------------------------------- inventory

// Where a file stands with sync.
enum class Standing : std::uint8_t {
  SyncOff,
  Synced,
  Syncing,
  NotSynced,
  StaysHere,
  NeedsAttention
};
// "sync-off", "synced", "syncing", "not-synced", "stays-here", "needs-attention".
std::string_view standing_text(Standing standing);

// What the asset lane says of a row of the sync store's asset plane.
// Without a registered lane a vault's attachments are told without a sync
// view.
class AssetLane {
 public:
  virtual ~AssetLane() = default;
  // 0 or 1 while a transfer is owed (1: an upload), 2 when nothing is.
  virtual std::uint8_t classify_asset_row(const sync::db::AssetSets& context,
                                          const sync::db::AssetRow& row) = 0;
  virtual AssetStatus asset_status_entry(const sync::db::AssetRow& row, bool in_flight,
                                         std::uint8_t pending_class) = 0;
};

// The sync side's asset lane behind this door; the start-up registers it.
std::shared_ptr<AssetLane> sync_asset_lane();

// The stores the inventory and the clean-up read, each null when absent.
struct Sources {
  std::filesystem::path data_root;
  std::shared_ptr<sync::db::SyncDb> sync_db;
  std::shared_ptr<kernel::account::AccountStore> account;
  std::shared_ptr<kernel::sync_status::SyncState> sync_state;
  std::shared_ptr<history::db::HistoryDb> history;
  std::shared_ptr<AssetLane> lane;
  std::shared_ptr<kernel::exhaustion::ExhaustionState> exhaustion;
  std::shared_ptr<sync::scheduler::Scheduler> scheduler;
};
// The registered ones, with the data root of this run.
Sources sources_of(platform::shell::App& app);

struct AssetEntry {
  std::optional<std::uint64_t> writer;
  AssetStatus lifecycle;
};

using OriginContext = history::timeline::DeviceContext;

// What the inventory learns from a vault's sync store.
struct SyncView {
  bool sync_on = false;
  // Page path -> whether this device has changes of it not yet shipped.
  std::optional<std::map<std::string, bool, std::less<>>> registry;
  std::map<std::string, std::size_t, std::less<>> owners;  // path -> index in `entries`
  std::vector<AssetEntry> entries;                         // the store's row order
  OriginContext origin;
};

struct InventoryRow {
  std::string rel_path;
  std::string name;
  FileKind kind = FileKind::Other;
  std::uint64_t size_bytes = 0;
  std::optional<std::uint64_t> modified_ms;
  bool on_disk = false;
  Standing standing = Standing::SyncOff;
  bool openable = false;
  std::optional<LastSyncedFrom> last_synced_from;
  std::optional<AssetStatus> lifecycle;
  bool restorable = false;
  bool deletable = false;
  DeleteScope delete_scope = DeleteScope::LocalOnly;
};

struct StorageInventory {
  std::string vault_id;
  std::vector<InventoryRow> rows;  // by rel_path, byte order
};
Json write_inventory(const StorageInventory& inventory);

// Every file of the vault folder, and every attachment the sync store
// knows that is not on disk, with its standing, lifecycle and whether and
// how far it may be deleted. Fails on a sync store or sync state that
// can't be read; a missing store, account or lane is no failure.
Result<StorageInventory> build_inventory(const Sources& sources, std::string_view vault_id,
                                         const std::filesystem::path& root);

Standing standing_of(std::string_view rel_path, const AssetStatus* lifecycle, const SyncView* view);
LastSyncedFrom origin_of(std::uint64_t actor, const OriginContext& context);

namespace scan {

// Why the asset lane would not carry the path as an attachment, or none
// when it would: an empty path, one beginning or ending with "/", an empty
// or unstorable component or one beginning with ".", Nolvi's temporary
// file, or a file type the lane does not carry (not an image, audio file
// or "vtt" sidecar).
std::optional<std::string> asset_path_refusal(std::string_view rel_path);

// Rows with a register entry above those without, then by revision
// counter, actor and the asset id's bytes.
std::strong_ordering revision_order(const sync::db::AssetRow& a, const sync::db::AssetRow& b);
// A row claims its path unless its register entry is a tombstone and it
// keeps no local hash.
bool is_live_claim(const sync::db::AssetRow& row);

}  // namespace scan

// --------------------------------------------------------------- mentions

// The notes that mention the file name of `rel_path` (which need not
// exist, only resolve), in listing order, never the note at `rel_path`.
Result<std::vector<files::NoteRef>> mentioning_notes(kernel::config::AppState& state,
                                                     std::string_view vault_id,
                                                     std::string_view rel_path);

struct CountAndBytes {
  std::uint32_t count = 0;
  std::uint64_t bytes = 0;
  void add(std::uint64_t size) {
    ++count;
    bytes += size;
  }
};

struct UnmentionedDeletable {
  std::string rel_path;
  DeleteScope scope = DeleteScope::LocalOnly;
};

struct UnmentionedReport {
  std::vector<std::string> rel_paths;
  CountAndBytes unmentioned;
  std::vector<UnmentionedDeletable> deletable;
  CountAndBytes deletable_total;
  CountAndBytes everywhere;
  CountAndBytes local_only;
};
Json write_unmentioned(const UnmentionedReport& report);

// The attachments under "assets" no note mentions, which of them the
// inventory lets go and how far.
Result<UnmentionedReport> unmentioned_report(kernel::config::AppState& state,
                                             const Sources& sources, std::string_view vault_id);

// ---------------------------------------------------------------- deletes

namespace asset_status {

using sync::asset_status::kLogTarget;

// What becomes of an audio file's transcript sidecar.
enum class SidecarMode : std::uint8_t { Everywhere = 0, HereOnly = 1, Leave = 2 };

struct ScopedDelete {
  bool stayed_here = true;
  std::optional<std::string> sidecar;  // its path, when it went too
  bool sidecar_stayed_here = true;
};

// Given an attachment's file name: is a note using it now?
using Recheck = std::function<Result<bool>(std::string_view name)>;

// Deletes the attachment `rel_path` through the sync side's shared delete
// (`sync::asset_status::delete_asset`), asking `recheck` about its name
// (and its sidecar's): everywhere when not `local_only` and the vault
// syncs, else on this device only. Without a sync store handle the delete
// stays here. A disk-full failure marks the vault.
Result<ScopedDelete> delete_asset_scoped(sync::db::SyncDb* db,
                                         kernel::exhaustion::ExhaustionState* exhaustion,
                                         const std::filesystem::path& root,
                                         std::string_view vault_id, std::string_view rel_path,
                                         bool local_only, SidecarMode sidecar,
                                         const Recheck& recheck);

}  // namespace asset_status

// ---------------------------------------------------------------- cleanup

namespace cleanup {

inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::storage::cleanup";
inline constexpr std::string_view kFailed = "unused cleanup: one path failed; continuing";

// Logs the failure and appends it to `failures`.
void log_failed_path(std::vector<files::PathFailure>& failures, std::string_view rel_path,
                     CommandError error);
// The same step under the name the file operations know it by.
inline void record_failed_path(std::vector<files::PathFailure>& failures, std::string_view rel_path,
                               CommandError error) {
  log_failed_path(failures, rel_path, std::move(error));
}

}  // namespace cleanup

struct UnusedAsset {
  std::string rel_path;
  DeleteScope scope = DeleteScope::LocalOnly;
};

struct CleanupReport {
  std::uint32_t deleted = 0;
  std::uint32_t deleted_everywhere = 0;
  std::uint32_t deleted_here = 0;
  std::uint32_t now_used = 0;
  std::vector<files::PathFailure> failures;
  std::uint64_t bytes_freed = 0;
};
Json write_cleanup(const CleanupReport& report);

// The last unused-attachment scan of one clean-up run.
struct ScanCache {
  std::uint64_t sequence = 0;  // the write sequence number it stands at
  std::map<std::string, std::uint64_t, std::less<>> sizes;  // scanned path -> size
  std::set<std::string, std::less<>> unmentioned;           // names no note mentions
};

// What a clean-up run lets tests watch and step into.
struct CleanupProbe {
  std::uint32_t scans = 0;     // unused-attachment scans run
  std::uint32_t rechecks = 0;  // names re-checked under a path's hold
  // The longest one path's hold of `FileWriteLock` lasted, in nanoseconds.
  std::uint64_t longest_hold_ns = 0;
  // Called before each scan, once the lock is released again.
  std::function<void()> before_scan;
  // Called before each path's hold is taken, with the path.
  std::function<void(std::string_view)> before_hold;
};

// Deletes the requested attachments that are still unmentioned, each under
// its own hold of `lock`. The scan runs outside the lock; a path whose hold
// shows another writer since the scan has its name re-checked under the
// hold, and the scan is run again before the next path. Failures of single
// paths are listed; the run fails only on an unknown vault, the inventory,
// a poisoned lock or a failed scan.
Result<CleanupReport> clean_unused(kernel::config::AppState& state, kernel::fs::FileWriteLock& lock,
                                   const Sources& sources, std::string_view vault_id,
                                   std::span<const UnusedAsset> requests,
                                   CleanupProbe* probe = nullptr);

// storage_summary, storage_inventory, storage_mentions, storage_unmentioned,
// storage_clean_unused.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::storage
