#pragma once

// The legs' vocabulary: what one sync round of one vault hands each of its
// legs, and what a leg answers. The driver (drive/run/round) builds the
// round's read-only context and its working state and calls the legs in
// their fixed order; a leg fails the round, stops it (successfully, at once)
// or lets the next one run. Legs and the pieces they use include this door,
// never the driver.
//
//   Result<LegEnd> inbound_leg(RoundContext& ctx, RoundState& st) {
//     auto stop = boundary(ctx);                  // between two pages
//     if (!stop) return std::unexpected(std::move(stop.error()));
//     if (*stop) return LegEnd::Stop;
//     ...
//   }
//
// Between legs and between pages a leg calls `boundary`: the round runs out
// of time there (never in the middle of a leg), serves the scheduler's
// waiting requests, keeps the resident pages within their budget, and stops
// quietly when the vault is gone or superseded. Because any request may be
// served at a boundary, no leg keeps a reference into the sync state or a
// store connection across one. The boundaries are the driver's own code.
//
// `is_round_scoped` decides whether a leg's error ends the round or only
// the page it was about.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/error/command_error.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/page_write/page_write.hpp"
#include "client/features/sync/drive/registry/registry.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/relay_client/batch.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/recovery/recovery_store.hpp"
#include "client/kernel/vault_change.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::history::db {
class HistoryDb;
}
namespace nolvi::kernel::cache_db {
class CacheDb;
}

namespace nolvi::features::sync::drive::leg {

using Instant = std::chrono::steady_clock::time_point;
using RoundBudget = relay_client::RoundBudget;

// The elapsed budget of one round, the rerun after a refused token
// included.
inline constexpr std::chrono::seconds kRoundLimit{120};

inline constexpr std::string_view kTarget = "nolvi_client_lib::features::sync::drive::run::round";
inline constexpr std::string_view kNotEnabled = "vault is not enabled for sync";
inline constexpr std::string_view kLocked = "vault is locked; unlock it first";
inline constexpr std::string_view kLineageReplaced = "vault lineage replaced mid-round";
inline constexpr std::string_view kOutOfTime =
    "this sync round ran out of time and will resume on the next one";

// A budget opened at `now`: 120 s, nothing counted yet.
RoundBudget open_budget(Instant now);

// What the scheduler lends a round besides its stores: its own callbacks.
struct RoundCallbacks {
  // Background activity changed.
  std::function<void()> activity_changed;
  // Serves the scheduler's waiting requests, the deferred kinds left queued.
  std::function<void()> serve_requests;
  // Whether `serve_requests` would serve a request now. Unset, one may
  // wait at any time. A leg that holds a read transaction of the store
  // over several pages gives it back only to serve (a request may write
  // the store through another connection).
  std::function<bool()> requests_waiting;
  // "sync://progress" and "sync://asset-progress".
  state::ProgressSink progress;
  std::function<void(const nlohmann::ordered_json&)> asset_progress;
  // Hands one asset transfer's progress to `asset_progress`, when set, in
  // the event's shape.
  void report_asset(const std::string& path, std::uint64_t transferred, std::uint64_t total_bytes,
                    std::uint64_t done, std::uint64_t total) const;
  // The vault folder is still the recorded vault (success) or not.
  std::function<Result<void>(const std::filesystem::path&)> witness_probe;
  // After a round that wrote pages: emits "vault://changed" with the scope
  // and reconciles the vault's notifications.
  std::function<void(const kernel::vault_change::VaultChangeScope&)> vault_changed;
};

struct RoundContext;
struct RoundState;

// How a leg ended when it did not fail.
enum class LegEnd : std::uint8_t { Continue, Stop };
using Leg = std::function<Result<LegEnd>(RoundContext&, RoundState&)>;

// The legs, in the order they run.
enum class LegSlot : std::uint8_t {
  Prepare,
  IngestRegistered,
  RestoreReplica,
  Inbound,
  NewAndDeclined,
  Repair,
  Push,
  Projection,
  Asset,
  History,
  Frontier,
};
inline constexpr std::size_t kLegCount = 11;
using Legs = std::array<Leg, kLegCount>;

// This build's legs: a leg that is not here yet lets the next one run.
// The driver defines it: it alone includes every leg.
Legs default_legs();

// The scheduler's inputs of one round.
struct RoundInputs {
  relay_client::SharedRelayClient& relay;
  db::SyncDb& sync_db;
  kernel::account::UnlockedKeys& unlocked;
  kernel::account::AccountStore& account;
  state::SyncState& state;
  kernel::fs::FileWriteLock& write_lock;
  // The account-write capability, when the account holds one.
  std::optional<sync_protocol::Key> account_write;
  // The vault's history store and cache index, when it has them.
  history::db::HistoryDb* history = nullptr;
  kernel::cache_db::CacheDb* cache = nullptr;
  // The unsaved-edit recovery slots, when the application keeps them.
  kernel::recovery::RecoveryStore* recovery = nullptr;
  // The disk-full latches the round's file moves report to.
  kernel::exhaustion::ExhaustionState exhaustion;
  // Flushes an open folder the round wrote page files in: 0 or an errno
  // value; tests make it fail.
  std::function<int(int)> sync_folder = kernel::fs::sync_folder;
  std::string local_id;
  std::filesystem::path folder;
  std::string name;
  // A sweep of the vault is due; the scheduler's own flag, passed on.
  bool sweep_due = false;
  bool second_flag = false;
  RoundCallbacks callbacks;
  // The monotonic clock of the budget, and the wall clock in milliseconds
  // since 1970; tests fix both.
  std::function<Instant()> clock = [] { return std::chrono::steady_clock::now(); };
  std::function<std::uint64_t()> wall_ms;
  Legs legs = default_legs();
};

// The round's read-only context; legs change only what it refers to.
struct RoundContext {
  db::VaultId vault{};
  RoundInputs& inputs;
  RoundBudget& budget;
  // Copies for the round, wiped when the context goes.
  sync_protocol::Key generation_key;
  std::optional<sync_protocol::Key> root_key;
  bool root_named = false;
  std::optional<db::RootId> root_id;
  std::uint64_t device_actor = 0;
  // The root this device holds for the vault, as the round found it; the
  // root gate holds the relay's copy against it.
  std::optional<kernel::account::StoredVaultRoot> held_root;
  // The replicas' access tick when the running leg began: the boundary's
  // eviction takes the pages the leg has used before those it has not.
  std::uint64_t leg_from = 0;

  std::string_view local_id() const { return inputs.local_id; }
};

// What the round remembers of one ingested page; the projection leg takes
// its hash as the content it expects to find in the file.
struct IngestRecord {
  db::PageId page{};
  // FNV-1a 64 of the bytes read; of no bytes for a missing file or a
  // deleted page.
  std::uint64_t content_hash = 0;
  // The page's baseline came from the relay, or an adopt-over decision
  // waits for it.
  bool adopted = false;
  // The page had no baseline and this device seeded it in this round.
  bool seeded = false;
  // The page's register is a tombstone: no file was read.
  bool tombstoned = false;
  friend bool operator==(const IngestRecord&, const IngestRecord&) = default;
};

// Page path to the content hash ingest read there, handed from the
// registered-page ingest to the inbound leg and the push.
using IngestScratch = std::map<std::string, std::uint64_t, std::less<>>;

// A page whose ingest framed its file's text and left a state that
// projects to it (`RoundState::framed_agreeing`): the digests of that text
// and of the rows its merge engine is rebuilt from then
// (`exchange::page_merge_agreement`), the hash of the bytes read, and the
// stamp of the file as read when it was settled then (none when it was
// not): a file that still shows that stamp holds those very bytes.
struct FramedPage {
  state::AgreedPage seen;
  std::uint64_t content_hash = 0;
  std::optional<kernel::fs::FileStamp> stamp;
};

// The round's working state, filled and read by the legs.
struct RoundState {
  // Page to its ingest record; a page ingested twice keeps the last one.
  std::map<db::PageId, IngestRecord> ingest;
  // What the registered-page ingest read, for the legs after it.
  IngestScratch scratch;
  std::vector<state::PageFailure> page_failures;
  std::vector<std::string> new_page_paths;
  std::set<db::PageId> registered_pages;
  std::set<std::string, std::less<>> skipped_paths;
  // The pages the repair and onboarding drain catches up one by one: with
  // a stored baseline (repair), without one (onboarding); and the pages
  // owed a snapshot, which that drain only counts.
  std::set<db::PageId> ingest_set;
  std::set<db::PageId> onboard_set;
  std::set<db::PageId> unsettled_set;
  // The poll's asset and history answers, taken by the asset and history
  // legs; empty when the poll carried none.
  std::optional<relay_client::AssetResponse> asset_answer;
  std::optional<relay_client::HistoryResponse> history_answer;
  // The poll asked for the history plane: an empty history slot then says
  // the relay keeps no plane for this generation.
  bool history_asked = false;
  // The inbound legs stored the vault's poll cursor in this round.
  bool cursor_committed = false;
  // The history plane's two sweep slots; both filled when the sweep's
  // history plane ran to its end.
  bool shared_history_keys_filled = false;
  bool relay_history_keys_filled = false;
  // This device's shared history keys as the sweep's snapshot found them,
  // the keys the relay holds and the history capture cursor: the first
  // with its slot, the other two when the plane walked to its end.
  std::set<std::pair<std::uint64_t, std::uint64_t>> shared_history_keys;
  std::set<std::pair<std::uint64_t, std::uint64_t>> relay_history_keys;
  std::optional<std::uint64_t> history_capture;
  bool sweep_done = false;
  std::pair<std::uint32_t, std::uint32_t> progress{0, 0};
  // The page cursor as the round found it.
  std::uint64_t cursor = 0;
  // The round's registry replica, once restored.
  std::optional<db::RegistryReplica> replica;
  // Registry news the round's legs took in, worked off by the late-effects
  // pass, and seqs of own registry frames journaled for the registry push.
  registry::IntakeReport news;
  std::vector<std::uint64_t> journaled;
  // The pages with a live register whose file the ingest found gone
  // (their record's hash is of no bytes), for the projection to settle.
  std::set<db::PageId> missing_files;
  // The pages whose ingest framed their file's text and left a state that
  // projects to it. While the file and the rows still hold, the projection
  // knows the file current without building the page's engine: the push's
  // confirmations since do not change what the page projects to.
  std::map<db::PageId, FramedPage> framed_agreeing;
  // The projections of pages the repair and onboarding leg settled and the
  // residency budget then evicted, which the projection leg writes without
  // rebuilding their replicas.
  page_write::KeptProjections kept_projections;
  // The pages an earlier round found gone from disk (`db::OnDiskNote`'s
  // `missing`), as the registered-page ingest found them; each leaves the
  // set once its file is found there again.
  std::set<db::PageId> missing_on_disk;
  // A page kept because its file went with its folder was logged.
  bool removal_held_logged = false;
  // A page kept unwritten because its drive is not mounted was logged.
  bool drive_away_logged = false;
  // Whether the folder name of page paths (the key) falls through to the
  // empty mount point of a drive that is not mounted, for the pages this
  // device has no note of there: told once a folder a round.
  std::map<std::string, bool, std::less<>> drive_away_folders;
  // The note below a folder (the key: the nearest folder standing at a
  // missing folder's name) whose file was on another device than the
  // folder there, as the store told it once a round: the projection's and
  // the file moves' look-ups share it.
  std::map<std::string, std::optional<db::OnDiskNote>, std::less<>> notes_off_device;
  // The poll's answer may have left out some of what the relay holds: its
  // list of changed pages was as long as the relay makes one, or pages
  // came back cut short. No page file found gone is taken as removed.
  bool poll_cut = false;
};

// ---- Boundaries ----

// Out of time (at least 120 s since the budget opened): the warning "sync
// round exceeded its elapsed budget" and Sync kOutOfTime. Otherwise the
// waiting requests are served, then the resident pages evicted down to
// their budget with `bytes_in_use` counted as held (a failure is logged
// and dropped).
Result<void> check_elapsed_budget(RoundContext& ctx, std::uint64_t bytes_in_use);

// Whether the scheduler has a request for the round to serve now (see
// RoundCallbacks::requests_waiting): false when the round serves none.
bool requests_waiting(const RoundContext& ctx);

// The vault is gone: its store holds no vault id or another one, or its
// round mark is the supersede mark (a poisoned mark lock reads as not).
Result<bool> vault_gone(db::SyncDb& db, state::SyncState& state, std::string_view local_id,
                        const db::VaultId& vault);

// True when the vault is gone (as vault_gone says), after its progress is
// cleared and kLineageReplaced logged under `log_target`: the leg stops
// the round.
Result<bool> stop_if_replaced(RoundContext& ctx, std::string_view log_target);

// Both checks, in order; true when the leg stops the round (progress
// cleared, kLineageReplaced logged).
Result<bool> boundary(RoundContext& ctx, std::uint64_t bytes_in_use = 0);

// The round's end after a push or projection leg stopped it: with both
// history sweep slots filled, the vault leaves the history mark set.
Result<void> finish_early(RoundContext& ctx, RoundState& state);

// Logs a late-effects pass that failed on an ending round, and drops it.
void log_late_effects_failure(std::string_view local_id, const Result<void>& pass);

// A fresh live register for the page stored under its path.
Result<void> put_fresh_register(db::SyncDb& db, std::string_view local_id,
                                const db::RegisterChange& change);

// Whether the error ends the round (true) or only skips its page.
bool is_round_scoped(const CommandError& error);

// The registry replica's estimated size in bytes, which a leg counts as
// held at a boundary.
std::uint64_t frames_payload_estimate(const db::RegistryReplica& replica);

}  // namespace nolvi::features::sync::drive::leg
