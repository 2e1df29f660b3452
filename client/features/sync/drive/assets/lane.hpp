#pragma once

// A round's asset lane: what each row owes and how the status list shows
// it, the delete intents discharged and this device's entries withdrawn,
// the register writes planned, sealed and pushed, and the lane's round that
// runs them with the transfers:
//
//   auto owes = lane::classify_asset_row(sets, row);
//   auto owed = lane::plan_tombstones(rows, db, lock, exhaustion, vault_id, root, actor, complete);
//   auto pushed = lane::push_register(rows, owed->tombstones, account, db, relay, vault_id,
//                                     vault, key, actor, registry_at);
//   auto left = lane::run_asset_lane(relay, db, account, state, lock, exhaustion, inputs);

#include <sys/stat.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/db/assets.hpp"
#include "client/features/sync/drive/assets/moving.hpp"
#include "client/features/sync/drive/assets/project.hpp"
#include "client/features/sync/drive/assets/scan.hpp"
#include "client/features/sync/relay_client/round_relay.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::drive::state {
class SyncState;
}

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
