#pragma once

// The asset lane's view of the disk: which files of a vault folder are
// attachments, what their bytes hash to, and how the vault's `sync_assets`
// rows follow the folder. A sync round (and enabling sync on a vault) runs
// one scan on the sync worker thread before acting on the rows it returns:
//
//   fs::FileWriteLock& lock = ...;
//   auto rows = scan::scan_assets(db, lock, vault_id, vault_folder);
//   if (!rows) return std::unexpected(rows.error());
//
// The scan hashes a file only when its size or modified time changed, keeps
// an identity across a rename when the bytes say so without doubt, and
// never overwrites a file the user may want: where two identities claim one
// path and the file there is not the owner's, the file is moved aside under
// a conflict-copy name (`preserve_conflict_copy`), which later scans find
// as a new file.
//
// Beside the scan, the same door holds what acts on one asset's file:
// `project` writes fetched bytes at an asset's path and moves a deleted
// asset's file to the trash, `apply` settles the bytes an arriving register
// entry displaces, and `lane` judges what each row owes and how the status
// list shows it:
//
//   auto placed = project::place_fetched_asset(lock, exhaustion, db, vault_id, root, asset,
//                                              "assets/photo.png", bytes, expected, held);
//   auto owes = lane::classify_asset_row(sets, row);
//
// A round's lane turns the rows into register writes (delete intents and
// withdrawals become tombstones first) and pushes them; the other devices'
// entries come back through `apply::apply_asset_registers`, one relay page
// at a time:
//
//   auto owed = lane::plan_tombstones(rows, db, lock, exhaustion, vault_id, root, actor, complete);
//   auto pushed = lane::push_register(rows, owed->tombstones, account, db, relay, vault_id,
//                                     vault, key, actor, registry_at);
//   auto applied = apply::apply_asset_registers(db, lock, exhaustion, vault_id, vault, key, actor,
//                                               root, page, kept, restored, progress);
//
// Each transfer of a round runs under a mark that shows its path as in
// flight and counts it in the round's tally; the upload leg publishes one
// revision's bytes, in parts that survive a cut-short round:
//
//   lane::ProgressContext ctx{round.scope().tally, state, vault_id, sink};
//   auto mark = lane::InFlightMark::begin(ctx, row.path, size);
//   auto out = transfer::publish_asset(round, db, vault_id, vault, key, row.asset, revision,
//                                      root, row.path, size, reg_hash, *mark);
//   // a failure: moving::degrade_failed_transfer(vault_id, row.asset, row.path, out.error())
//   mark->finish();
//   moving::log_round_transfers(ctx);
//
// Files at asset paths come from peers, so they are opened without
// following a link in any component. A link at an asset path counts as
// bytes that are not the asset's: it is declined or moved aside as a link,
// and its target is never read, written or trashed. Files are hashed as a
// stream, so a file of any size costs one chunk of memory.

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

#include <nlohmann/json.hpp>
#include "client/error/command_error.hpp"

#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/relay_client/round_relay.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/fs/unique_fd.hpp"
#include "client/kernel/witness/witness.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::platform::shell {
class App;
}

namespace nolvi::features::sync::drive::assets {

using db::AssetCause;
using db::AssetId;
using db::AssetRow;

// Wall-clock time in whole seconds since 1970 (0 before); tests fix it.
using UnixClock = std::function<std::int64_t()>;
std::int64_t system_unix_secs();

// The conflict-copy name of the vault-relative `rel` for `attempt` (0 to
// 999) at `unix_secs`: same folder, the stem, ".conflict-YYYYMMDD-HHMMSS",
// "-N" from attempt 1 on, then the extension when the name has one
// ("assets/photo.png" -> "assets/photo.conflict-20250303-140509-1.png"). A
// leading "." does not start an extension.
std::string conflict_copy_name(std::string_view rel, std::int64_t unix_secs, unsigned attempt);

// Moves the file at `rel` aside to the first conflict-copy name that no
// `reserved` path, no live asset row and no entry on disk holds, without
// ever replacing anything; the copy's vault-relative path. The stamp is
// taken once. The caller holds `FileWriteLock`. Failures: a path the vault
// refuses, the store's errors, a failed move (the file stays), or after
// 1000 taken names InvalidPath "too many conflict-copy name collisions for
// {rel}" (the file stays).
Result<std::string> preserve_conflict_copy(db::SyncDb& db, std::string_view vault_id,
                                           const std::filesystem::path& root, std::string_view rel,
                                           std::span<const std::string> reserved,
                                           const UnixClock& clock = system_unix_secs);

// Files are hashed in chunks of this many bytes.
inline constexpr std::size_t kReadChunk = 65'536;

// A stream of bytes passed through SHA-256.
struct StreamedHash {
  sync_protocol::Digest digest{};
  std::uint64_t size = 0;   // the bytes streamed
  bool over_limit = false;  // stopped once more than the limit was read
};

// Reads `fd` to its end in chunks of `kReadChunk`, hashing as it goes;
// stops early, marked over the limit, once more than `limit` bytes were
// read. A read failure is an Io error naming `shown`.
Result<StreamedHash> hash_stream(int fd, std::string_view shown, std::uint64_t limit = UINT64_MAX);

// The path of the entry at the vault-relative `rel`: the refusals of
// `fs::resolve_vault_path`, except that the last component may itself be a
// link, which is then meant as an entry (moved aside as a link, never
// followed). Links among the folders above are refused.
Result<std::filesystem::path> resolve_asset_entry(const std::filesystem::path& root,
                                                  std::string_view rel);

// What the vault-relative `rel` holds, looked at without following a link.
struct FileAtPath {
  enum class Kind : std::uint8_t { Absent, Link, File };
  Kind kind = Kind::Absent;
  StreamedHash hashed;  // File only
};

// The entry at `rel`: nothing, a link (never followed or read), or a
// regular file and its streamed hash. A link in a folder above, or a path
// the vault refuses, is the refusal; anything there that is not a regular
// file (a folder, a FIFO) is an InvalidInput Io error; read failures are
// Io errors.
Result<FileAtPath> hash_file_at(const std::filesystem::path& root, std::string_view rel);

}  // namespace nolvi::features::sync::drive::assets

namespace nolvi::features::sync::drive::assets::scan {

inline constexpr std::string_view kLogTarget =
    "nolvi_client_lib::features::sync::drive::assets::scan";

// Files above this many bytes stay local-only.
inline constexpr std::uint64_t kAssetSizeCap = 26'214'400;
enum class AssetPathVerdict : std::uint8_t {
  Malformed,
  Hidden,
  OwnTempFile,
  NotEmbeddable,
  Counts
};

// Whether the vault-relative `rel` names an attachment, judged component by
// component from the left: a malformed path (empty, leading or trailing
// "/", an empty component, a backslash), a hidden folder or file, one of
// the program's temporary files, a file no page can embed, or `Counts`.
AssetPathVerdict classify_asset_path(std::string_view rel);

// One attachment the walk found.
struct WalkedFile {
  std::string path;  // vault-relative
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  friend bool operator==(const WalkedFile&, const WalkedFile&) = default;
};

// A file's modified time in Unix milliseconds; a time before 1970 is 0.
std::int64_t mtime_to_unix_ms(const struct timespec& mtime);

struct Excluded {  // the file stays local-only, unhashed
  AssetCause cause;
  friend bool operator==(const Excluded&, const Excluded&) = default;
};
struct Hashed {
  sync_protocol::Digest digest{};
  friend bool operator==(const Hashed&, const Hashed&) = default;
};
struct Vanished {  // gone when it was opened
  friend bool operator==(const Vanished&, const Vanished&) = default;
};
using AssetReadOutcome = std::variant<Excluded, Hashed, Vanished>;

// Opens a vault file for reading without following links; tests put in one
// that watches or changes the file first.
using Opener = std::function<Result<kernel::fs::UniqueFd>(const std::filesystem::path& root,
                                                          std::string_view rel)>;
Result<kernel::fs::UniqueFd> open_for_read(const std::filesystem::path& root, std::string_view rel);

// Reads one walked file: over the cap or with a path too long for the
// register it is excluded without being opened; otherwise its bytes are
// streamed through SHA-256, and a file that grows past the cap while being
// read is excluded after all. A file gone at the open is `Vanished`; other
// open and read failures are Io errors.
Result<AssetReadOutcome> read_and_hash(const std::filesystem::path& root, const WalkedFile& file,
                                       const Opener& open = open_for_read);

struct ScanOptions {
  UnixClock clock = system_unix_secs;  // stamps conflict copies
  Opener open = open_for_read;
};

// Brings the vault's asset rows up to date with its folder and returns all
// of them in identity order. Changed rows are written in one transaction at
// the end; a scan that changes nothing writes nothing. An error ends the
// scan: conflict copies already made and orphan rows already deleted stay
// so, nothing else is written.
Result<std::vector<AssetRow>> scan_assets(db::SyncDb& db, kernel::fs::FileWriteLock& write_lock,
                                          std::string_view vault_id,
                                          const std::filesystem::path& root,
                                          const ScanOptions& options = {});

// The vault folder identity recorded in the vault's cache database, read
// from the data root the application's cache state holds; none when that
// state is not registered.
std::optional<kernel::witness::RecordedIdentity> recorded_vault_witness(platform::shell::App& app,
                                                                        std::string_view vault_id);

// The same lookup as a callable bound to the application.
using WitnessLookup =
    std::function<std::optional<kernel::witness::RecordedIdentity>(std::string_view vault_id)>;
WitnessLookup witness_lookup(platform::shell::App& app);

}  // namespace nolvi::features::sync::drive::assets::scan

namespace nolvi::features::sync::drive::assets::project {

inline constexpr std::string_view kLogTarget =
    "nolvi_client_lib::features::sync::drive::assets::project";

// What a delete of an asset did to the file at its path; the codes are the
// numbers the status and log readers use.
enum class TombstoneVerdict : std::uint8_t {
  Done = 0,                // the file held the witnessed bytes; it is in the trash
  AlreadyGone = 1,         // no file at the path
  DeclinedReused = 2,      // another asset claims the path, or nothing here records a file there
  DeclinedEdited = 3,      // the bytes are not the witnessed ones (a link counts so)
  DeclinedReferenced = 4,  // a note still links the file; set by the lane, never returned here
};
std::string_view verdict_name(TombstoneVerdict verdict);

// What placing fetched bytes did.
struct Placement {
  enum class Kind : std::uint8_t {
    Written,         // the bytes are the file now; an occupant went to `preserved` first
    AlreadyInPlace,  // the file already held the bytes; nothing written
    ReplacedHeld,    // the held predecessor was overwritten
    IdentityMoved,   // the path no longer belongs to this asset
    Deleted,         // a delete intent names the asset, or its held file is gone
  };
  Kind kind = Kind::Written;
  std::optional<std::string> preserved;  // Written only: the occupant's copy
  friend bool operator==(const Placement&, const Placement&) = default;
};

// How writes and trash moves reach the disk, and the conflict copies'
// clock; tests put in failing ones.
using VaultWrite =
    std::function<Result<void>(const std::filesystem::path& root, std::string_view rel,
                               std::string_view bytes, bool create_new)>;
using TrashMove = std::function<Result<void>(const std::filesystem::path& path)>;
// The desktop's trash.
Result<void> move_to_system_trash(const std::filesystem::path& path);
struct Hooks {
  VaultWrite write = kernel::fs::write_atomic_in_vault;
  TrashMove trash = move_to_system_trash;
  UnixClock clock = system_unix_secs;
};

// Writes the fetched `bytes` of `asset` at `rel`, refusing to destroy
// anything that is not provably the asset's own: bytes that do not hash to
// `expected` fail with the Sync error "asset AssetId([...]) opened to bytes
// its own register entry does not describe" before anything is touched;
// under `lock`, a path that another asset (or none) owns is
// `IdentityMoved`, a delete intent or a vanished held predecessor
// `Deleted`, equal bytes `AlreadyInPlace`, the held predecessor is
// overwritten (`ReplacedHeld`), and any other occupant (a link too) is
// moved aside as a conflict copy before the write. A failed write is fed to
// `exhaustion` for the vault and returned; a copy already made stays.
Result<Placement> place_fetched_asset(kernel::fs::FileWriteLock& lock,
                                      const kernel::exhaustion::ExhaustionState& exhaustion,
                                      db::SyncDb& db, std::string_view vault_id,
                                      const std::filesystem::path& root, const AssetId& asset,
                                      std::string_view rel, std::span<const std::uint8_t> bytes,
                                      const sync_protocol::Digest& expected,
                                      const std::optional<sync_protocol::Digest>& held,
                                      const Hooks& hooks = {});

// Whether the delete of `asset` may move the file at `rel` to the trash,
// and does so when it may: only a file that hashes to `witnessed` goes
// (`Done`); a trash failure is fed to `exhaustion` and returned. The
// caller holds `FileWriteLock`.
Result<TombstoneVerdict> check_tombstone(const kernel::exhaustion::ExhaustionState& exhaustion,
                                         db::SyncDb& db, std::string_view vault_id,
                                         const std::filesystem::path& root, const AssetId& asset,
                                         std::string_view rel,
                                         const std::optional<sync_protocol::Digest>& witnessed,
                                         const Hooks& hooks = {});

}  // namespace nolvi::features::sync::drive::assets::project

namespace nolvi::features::sync::drive::assets::apply {

inline constexpr std::string_view kLogTarget =
    "nolvi_client_lib::features::sync::drive::assets::apply";

// One local asset file as the store records it.
struct LocalFacts {
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;  // Unix milliseconds; 0 before 1970
  std::optional<sync_protocol::Digest> hash;
  friend bool operator==(const LocalFacts&, const LocalFacts&) = default;

  // The facts of the file at `path` whose `size` bytes were just read and
  // hashed to `hash`: only the modified time comes from the file (its
  // metadata, the path not followed); a failure to read it is an Io error.
  static Result<LocalFacts> of_file(const std::filesystem::path& path, std::uint64_t size,
                                    const sync_protocol::Digest& hash);
};

// What became of the bytes an arriving register entry displaced.
struct Gone {
  friend bool operator==(const Gone&, const Gone&) = default;
};
struct AlreadyTheWinners {
  LocalFacts facts;
  friend bool operator==(const AlreadyTheWinners&, const AlreadyTheWinners&) = default;
};
struct Kept {  // at the new path when one was given; facts from before the move
  LocalFacts facts;
  friend bool operator==(const Kept&, const Kept&) = default;
};
struct Preserved {  // the conflict copy's vault path
  std::string path;
  friend bool operator==(const Preserved&, const Preserved&) = default;
};
using DisplacedBytes = std::variant<Gone, AlreadyTheWinners, Kept, Preserved>;

// The forms log fields show: "LocalFacts { size: 5, mtime_ms: 0, hash:
// Some([1, 2, ...]) }", "Kept(LocalFacts { ... })", "Preserved(\"a.png\")".
std::string debug_form(const LocalFacts& facts);
std::string debug_form(const DisplacedBytes& outcome);

// Whether the file at `rel` still hashes to `expected`, read under `lock`.
// Never fails: no file (or a link) is false, and a path that can't be
// resolved, locked or read is false after a warning.
bool witness_bytes(std::string_view vault_id, kernel::fs::FileWriteLock& lock,
                   const std::filesystem::path& root, std::string_view rel,
                   const sync_protocol::Digest& expected);

// Settles the file at `rel` under `lock`: none is `Gone`; the winner's
// bytes `AlreadyTheWinners`; a base's bytes `Kept` (moved to `new_rel`
// when given); anything else, a link too, is moved aside as a conflict
// copy named outside `batch` (`Preserved`). The first failure is returned.
Result<DisplacedBytes> settle_displaced_bytes(
    db::SyncDb& db, std::string_view vault_id, kernel::fs::FileWriteLock& lock,
    const std::filesystem::path& root, std::string_view rel, const sync_protocol::Digest& winner,
    const std::optional<sync_protocol::Digest>& base,
    const std::optional<sync_protocol::Digest>& second_base,
    const std::optional<std::string>& new_rel, std::span<const std::string> batch,
    const UnixClock& clock = system_unix_secs);

// Moves the file at the vault path `from` to `to`, first moving an
// occupant there aside as a conflict copy named outside `batch` and making
// the folders on the way. Never replaces anything. The caller holds
// `FileWriteLock`.
Result<void> move_kept_file(db::SyncDb& db, std::string_view vault_id,
                            const std::filesystem::path& root, std::string_view from,
                            std::string_view to, std::span<const std::string> batch,
                            const UnixClock& clock = system_unix_secs);

// One progress report of the asset plane: the path being transferred
// (empty for a report that only says the rows moved) and its counts.
struct AssetProgress {
  std::string path;
  std::uint64_t transferred = 0;
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  friend bool operator==(const AssetProgress&, const AssetProgress&) = default;
};
using AssetProgressSink = std::function<void(const AssetProgress&)>;

// One page of the relay's asset register as a poll served it.
struct RegisterPage {
  std::vector<relay_client::AssetRecord> records;
  std::optional<std::uint64_t> through;  // the register position the page covers
};

// What applying one page did.
struct RegisterApply {
  std::size_t rows_written = 0;
  // A record did not open under the key, so the cursor stayed where it was
  // and the relay serves the page again; the page counts as incomplete.
  bool cursor_held = false;
};

// Applies one register page to the vault's rows and files, record by
// record in page order: new and newer entries are taken, older ones and
// equal ones already held are passed over, tombstones trash the local file
// when it is provably the deleted bytes, moves follow the identity, and
// local bytes no entry accounts for are kept or moved aside as conflict
// copies. Appends to `kept` the paths where a tombstone left the file, and
// to `restored` the paths where a live entry replaced this device's own
// tombstone (also when the page fails part-way). Records that open but do
// not frame, or name a path the plane may not carry, are dropped and the
// cursor passes them; a record that does not open holds the cursor, while
// the page's other records still apply. A store or file failure ends the
// page at once, earlier rows kept, the cursor unchanged.
Result<RegisterApply> apply_asset_registers(
    db::SyncDb& db, kernel::fs::FileWriteLock& lock,
    const kernel::exhaustion::ExhaustionState& exhaustion, std::string_view vault_id,
    const sync_protocol::Id16& vault, const sync_protocol::Key& key, std::uint64_t actor,
    const std::filesystem::path& root, const RegisterPage& page, std::vector<std::string>& kept,
    std::vector<std::string>& restored, const AssetProgressSink& progress,
    const project::Hooks& hooks = {});

// The notices of what an apply did to the files, whatever its result: each
// attachment a peer's delete left in place ("asset-kept-after-peer-delete"),
// then each a peer's edit brought back over this device's own delete
// ("asset-restored-after-peer-edit"). The first failure ends it.
Result<void> raise_notices(state::SyncState& state, std::string_view vault_id,
                           const std::vector<std::string>& kept,
                           const std::vector<std::string>& restored);

}  // namespace nolvi::features::sync::drive::assets::apply

namespace nolvi::features::sync::drive::assets::lane {

// The register revision's bytes, or the kept slot's while the revision has
// none yet.
struct FetchTarget {
  enum class Kind : std::uint8_t { Current, Kept };
  Kind kind = Kind::Current;
  db::AssetRevision revision;
  db::AssetBlobRef blob;
  std::optional<sync_protocol::Digest> hash;  // Current only: the register's hash
  friend bool operator==(const FetchTarget&, const FetchTarget&) = default;
};

// The file at the path is the kept predecessor of a newer live revision at
// the same path.
bool is_holding(const AssetRow& row);
std::optional<FetchTarget> fetch_target(const AssetRow& row);
bool wants_fetch(const AssetRow& row);
// This device wrote the revision, holds its bytes and has not uploaded them.
bool owes_publish(const AssetRow& row, std::uint64_t actor);
// The file differs from what the register says (or the register has none).
bool owes_register_write(const AssetRow& row);

// What a row owes, as the lane plans it.
enum class AssetClass : std::uint8_t { Fetch = 0, Upload = 1, Nothing = 2 };
AssetClass classify_asset_row(const db::AssetSets& sets, const AssetRow& row);

// The sync lifecycle of one attachment as the status list tells it.
enum class AssetState : std::uint8_t {
  Loaded = 0,
  Missing = 1,
  Pending = 2,
  Transferring = 3,
  Failed = 4,
  LocalOnly = 5,
  Removed = 6,
};
// "loaded", "missing", "pending", "transferring", "failed", "local-only",
// "removed".
std::string_view asset_state_text(AssetState state);

// One entry of the asset status list.
struct AssetStatus {
  std::string path;
  AssetId asset_id{};
  AssetState state = AssetState::Loaded;
  std::optional<AssetCause> cause;
  std::uint64_t size_bytes = 0;
  std::uint64_t cap_bytes = scan::kAssetSizeCap;
  bool restorable = false;
  bool deletable = false;
  bool owed_up = false;
  bool bytes_local = false;
  bool held = false;
  friend bool operator==(const AssetStatus&, const AssetStatus&) = default;
};

// {"path", "asset_id" (32 lower-case hex digits), "state", "cause" (null
// when none), "size_bytes", "cap_bytes", "restorable", "deletable",
// "owed_up", "bytes_local", "held"}, in that order.
nlohmann::ordered_json write_asset_status(const AssetStatus& status);

// The status list's entry for `row`; `in_flight` when its path is being
// transferred, `owes` its classification (`Nothing` when the caller did not
// classify).
AssetStatus asset_status_entry(const AssetRow& row, bool in_flight, AssetClass owes);

// What the disk holds at `rel`: its size and modified time with `hash`
// carried along, or none when nothing is there. A path the vault refuses
// (a link in it too) and other failures are errors.
Result<std::optional<db::AssetLocal>> probe_local_file(
    const std::filesystem::path& root, std::string_view rel,
    const std::optional<sync_protocol::Digest>& hash);

// Whether the relay already holds every byte of the row's register
// revision: an upload session for exactly that revision is covered.
Result<bool> upload_covered(db::SyncDb& db, std::string_view vault_id, const AssetRow& row);

inline constexpr std::string_view kLogTarget =
    "nolvi_client_lib::features::sync::drive::assets::lane";

// "AssetRevision { counter: 42, actor: 7 }".
std::string revision_debug(const db::AssetRevision& revision);

// ---- Delete intents and withdrawal ----

// Whether some note of the vault at `root` links the file `name`.
using MentionCheck =
    std::function<Result<bool>(const std::filesystem::path& root, std::string_view name)>;
struct DischargeHooks {
  project::Hooks project;
  MentionCheck mentioned;  // empty: the vault's notes are read
};

// The assets this round's push tombstones, in the order they were added,
// and the delete intents as they stand afterwards.
struct TombstonePlan {
  std::vector<AssetId> tombstones;
  std::vector<db::AssetIntent> intents;
};

// Discharges each new delete intent once, under `lock`: a file a note
// still links is `DeclinedReferenced`; otherwise the projection's check
// moves the witnessed file to the trash. `Done`, or `AlreadyGone` with
// nothing recording the file elsewhere, marks the intent trashed (the
// tombstone is owed until the relay stores it); any other verdict clears
// the intent, so nothing publishes. Then, only when `register_complete`,
// withdraws this device's own register entries whose bytes are published
// nowhere and whose file is gone at both its paths. Held hashes of
// tombstoned rows are cleared in `rows`. Every store, file and note failure
// ends the plan; intents already trashed or cleared stay so.
Result<TombstonePlan> plan_tombstones(std::vector<AssetRow>& rows, db::SyncDb& db,
                                      kernel::fs::FileWriteLock& lock,
                                      const kernel::exhaustion::ExhaustionState& exhaustion,
                                      std::string_view vault_id, const std::filesystem::path& root,
                                      std::uint64_t actor, bool register_complete,
                                      const DischargeHooks& hooks = {});

// ---- The register push ----

// At most this many register writes leave in one round.
inline constexpr std::size_t kRegisterWriteCap = 128;

// One planned register write.
struct RegisterWrite {
  AssetId asset{};
  std::string path;
  sync_protocol::Digest hash{};  // all zero for a tombstone of an entry never written
  std::uint64_t size = 0;
  std::optional<sync_protocol::Digest> base;  // the bytes this device last held there
  bool tombstone = false;
  std::size_t row = 0;  // its position in the lane's rows
  db::AssetRevision revision;
  friend bool operator==(const RegisterWrite&, const RegisterWrite&) = default;
};

// The highest register counter this device drew for `vault`, read under
// the account store's lock; 0 without a row. A negative stored value is
// the store's conversion error.
Result<std::uint64_t> read_counter_floor(kernel::account::AccountStore& store, std::uint64_t actor,
                                         const sync_protocol::Id16& vault);
// Raises the floor to `floor` (never lowers it), reported to the data
// root's disk-full latch. A floor beyond a signed 64-bit value is refused.
Result<void> raise_counter_floor(kernel::account::AccountStore& store, std::uint64_t actor,
                                 const sync_protocol::Id16& vault, std::uint64_t floor);

// The writes this round owes, in row order and at most the cap, all at
// `revision`: tombstones for `tombstones` whose entry is not one yet, and
// the local file of every row that owes a register write and is not
// excluded.
std::vector<RegisterWrite> plan_register_writes(std::span<const AssetRow> rows,
                                                std::span<const AssetId> tombstones,
                                                std::uint64_t actor,
                                                const db::AssetRevision& revision,
                                                std::string_view vault_id);

// Seals each write's entry under `key` with a fresh nonce, bound to the
// vault, the asset and the revision.
std::vector<relay_client::AssetWrite> seal_register_writes(std::span<const RegisterWrite> writes,
                                                           const sync_protocol::Id16& vault,
                                                           const sync_protocol::Key& key);

// The answer's asset member, or the sync error "a register push was not
// answered on its plane".
Result<const relay_client::AssetResponse*> register_answer(
    const relay_client::BatchResponse& answer);

// What one register push did.
struct RegisterPush {
  std::vector<RegisterWrite> writes;  // as planned and sent
  bool withheld = false;              // the relay withheld the push; nothing applied
};

// Plans, seals and pushes this round's register writes in one exchange and
// applies the relay's verdict to each write's row (in `rows` and the
// store). The counter floor is raised before anything is sent. Nothing
// planned is nothing sent. "write_refused" is the WriteRefused error; a
// store failure ends the push with the rows before it written.
Result<RegisterPush> push_register(std::vector<AssetRow>& rows, std::span<const AssetId> tombstones,
                                   kernel::account::AccountStore& account, db::SyncDb& db,
                                   relay_client::HistoryRelay& relay, std::string_view vault_id,
                                   const sync_protocol::Id16& vault, const sync_protocol::Key& key,
                                   std::uint64_t actor, std::uint64_t registry_at);

}  // namespace nolvi::features::sync::drive::assets::lane

namespace nolvi::features::sync::drive::assets::lane {

// ---- Transfer marks and the round's transfer budget ----

// A round's transfers stop starting new parts once they moved this many
// bytes.
inline constexpr std::uint64_t kRoundTransferBudget = 33'554'432;

// What the round's transfers did; the lane raises the counters.
struct TransferTally {
  std::uint32_t done = 0;     // finished, whatever the outcome
  std::uint32_t planned = 0;  // uploads plus fetches planned, set before the legs
  std::uint32_t uploaded = 0;
  std::uint32_t fetched = 0;
  std::uint32_t replaced = 0;
  std::uint32_t failed = 0;
};

// One progress record for the front end's "sync://asset-progress".
struct TransferProgress {
  std::string path;
  std::uint64_t transferred = 0;
  std::uint64_t total = 0;
  std::uint32_t done = 0;
  std::uint32_t planned = 0;
  friend bool operator==(const TransferProgress&, const TransferProgress&) = default;
};
using TransferProgressSink = std::function<void(const TransferProgress&)>;

// What every transfer of one round shares.
struct ProgressContext {
  const relay_client::RoundBudget& budget;  // the round's start and allowed duration
  state::SyncState& state;
  std::string vault_id;  // the local id
  TransferProgressSink progress;
  std::uint64_t bytes_spent = 0;
  TransferTally tally;
};

// Whether the round's transfers should stop: more than 33,554,431 bytes
// moved, or the round's allowed duration elapsed since its start (a clock
// that went backwards counts as no time), by the round's clock or at `now`.
bool budget_spent(const relay_client::RoundBudget& budget, std::uint64_t bytes_spent);
bool budget_spent(const relay_client::RoundBudget& budget, std::uint64_t bytes_spent,
                  std::chrono::steady_clock::time_point now);

// The guard of one running transfer: its path sits in the vault's in-flight
// set from `begin` until `finish` or `release` (or the guard's end, which
// releases).
class InFlightMark {
 public:
  // Marks the path and reports progress 0 of `total`; fails only on a
  // poisoned sync-state lock.
  static Result<InFlightMark> begin(ProgressContext& context, std::string path,
                                    std::uint64_t total);
  InFlightMark(InFlightMark&& other) noexcept;
  InFlightMark& operator=(InFlightMark&&) = delete;
  InFlightMark(const InFlightMark&) = delete;
  ~InFlightMark();

  // Counts `bytes` moved for this transfer and for the round.
  void advance(std::uint64_t bytes);
  void report() const;
  // Transferred = total, one more done, mark cleared, progress reported.
  void finish();
  // Clears the mark without counting.
  void release();

  ProgressContext& context() const { return *context_; }
  const std::string& path() const { return path_; }
  std::uint64_t total() const { return total_; }
  std::uint64_t transferred() const { return transferred_; }

 private:
  InFlightMark(ProgressContext& context, std::string path, std::uint64_t total)
      : context_(&context), path_(std::move(path)), total_(total) {}
  ProgressContext* context_;
  std::string path_;
  std::uint64_t total_ = 0;
  std::uint64_t transferred_ = 0;
  bool active_ = true;
};

}  // namespace nolvi::features::sync::drive::assets::lane

namespace nolvi::features::sync::drive::assets::moving {

inline constexpr std::string_view kLogTarget =
    "nolvi_client_lib::features::sync::drive::assets::moving";

// Removes the mark's path from the vault's in-flight set; a poisoned lock
// is logged and dropped (the next round's snapshot clears it).
void clear_in_flight(const lane::InFlightMark& mark);

// `TransferFailed` for a failure of this asset alone, after a warning; the
// error itself when it concerns the whole round.
Result<AssetCause> degrade_failed_transfer(std::string_view vault_id, const AssetId& asset,
                                           std::string_view path, const CommandError& error);

// The round's one summary line of its transfers; nothing when none was
// planned.
void log_round_transfers(const lane::ProgressContext& context);

}  // namespace nolvi::features::sync::drive::assets::moving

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

namespace nolvi::features::sync::drive::assets::lane {

// ---- The lane ----

// The positions in `rows` (in scan order) the fetch leg visits: rows that
// want a fetch, own their path, have no delete intent and are not below
// `fetch_from`. A row claims its path unless it is a register tombstone
// without a hashed file; among the rows claiming one path the owner is the
// greatest in identity order (the later on a tie).
std::vector<std::size_t> fetch_candidates(std::span<const AssetRow> rows,
                                          std::span<const db::AssetIntent> intents,
                                          const std::optional<AssetId>& fetch_from);

// What one round's lane is given beside the relay and the stores.
struct LaneInputs {
  std::string vault_id;  // the local id
  sync_protocol::Id16 vault{};
  const sync_protocol::Key& key;  // seals register entries and asset bytes
  std::uint64_t actor = 0;
  std::filesystem::path root;
  std::uint64_t registry_at = 0;
  // The round read the asset register to its end and applied it cleanly.
  bool register_complete = false;
  TransferProgressSink progress;
  DischargeHooks discharge;  // tests put in failing or watching ones
  project::Hooks project;
};

// One round of the vault's asset lane: scan, discharge intents and
// withdraw, push the register writes, then upload what this device owes
// and fetch what it wants under one transfer budget, each fetched file
// placed under `lock`. Every failure of one asset ends on its row as a
// cause; the lane fails only on its own machinery (scan, store, register
// push, a probe, a mark, a round-scoped transfer error, a placement that
// fails for anything but a name this device cannot store). The fetch
// cursor is stored only when the fetch leg ends normally. The rows as the
// lane left them.
Result<std::vector<AssetRow>> run_asset_lane(relay_client::RoundRelay& relay, db::SyncDb& db,
                                             kernel::account::AccountStore& account,
                                             state::SyncState& state,
                                             kernel::fs::FileWriteLock& lock,
                                             const kernel::exhaustion::ExhaustionState& exhaustion,
                                             const LaneInputs& in);

}  // namespace nolvi::features::sync::drive::assets::lane
