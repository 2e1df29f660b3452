// The outbound side of a round: the projection leg, the asset leg, the
// history leg and the frontier leg, the round's last.
//
// The projection leg brings every registered page file up to date with
// the page's merged sync state once the inbound legs merged the relay's
// frames and the local edits were ingested. A page file is written only
// over the bytes the round read (the ingest record's hash); a file edited
// since is ingested as a local edit and written once more, then left for
// the next round. On the way the leg rules on pending adopt-over
// decisions: a file that still holds the adopted bytes and equals the
// projection settles the adoption, any other file abandons it (the page's
// sync rows go) and raises the decision to the user. For each page it
// holds the resident page map, and inside it the file write lock; the
// round's boundary checks run between pages, outside both.
//
// The frontier leg, while the heartbeat holds a fork-detection demand on
// the vault, gathers the vault's registry view and report coordinates,
// runs the frontier check with the relay and leaves the resulting page
// claim (or its absence) where the heartbeat's next attestation takes it.
// Then it closes the round in the sync state: the final progress, the last
// sync time, the last error and failed-page count, the round mark, and the
// resident pages evicted down to their budget. A frontier check that
// cannot run or does not pass costs the vault its claim and nothing else:
// the round still succeeds. Only a poisoned heartbeat or entries lock
// fails the leg.
//
//   legs[LegSlot::Projection] = projection_leg;         // the round's own wrapper
//   legs[LegSlot::Frontier] = legs_out::frontier_leg;   // the driver's last entry
//   auto end = legs_out::run_projection_leg(ctx, st);   // Stop: the vault went away
//
// The asset leg applies the asset registers the round's poll brought
// back to the vault's files, raises a notice for each asset a peer's
// delete left in place or a peer's edit brought back over this device's
// own delete, then runs the vault's asset lane (scan, register push,
// uploads and fetches) with the round's relay client. The lane may
// withdraw this device's dead register entries only when the apply read
// the register to its end. A failure of the apply or the lane costs one
// failure for "assets" each and the round goes on, unless the lane's
// failure is the whole round's.
//
//   legs[LegSlot::Asset] = legs_out::asset_leg;
//
// The history leg shares the vault's page history when this device holds
// the vault's history key and the vault has a history store and a root:
// it lands the relay's history answer (the poll's, or one of its own),
// folds once per process run the records a newer build wrote, sweeps when
// the inbound sweep walked the history plane and the history is caught up,
// keeps the history pages bound to the registry's sync pages (retiring
// those of deleted pages), prunes after anything landed, then publishes
// and fetches history texts. A failure that is not the whole round's costs
// only this leg: one failure for "history", and the round goes on.
//
//   legs[LegSlot::History] = legs_out::run_history_leg;
//
// All legs run on the sync worker thread.

#include <cstddef>
#include <functional>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/features/sync/db/registry.hpp"
#include "client/features/sync/drive/history_lane/context.hpp"
#include "client/features/sync/drive/leg/leg.hpp"
#include "client/features/sync/drive/state/state.hpp"

namespace nolvi::features::sync::drive::run::legs_out {

inline constexpr std::string_view kTarget =
    "nolvi_client_lib::features::sync::drive::run::legs_out";
inline constexpr std::string_view kReadFailed = "page read failed; continuing with the rest";
inline constexpr std::string_view kStale = "projection stale; file changed mid-round";
inline constexpr std::string_view kRoundScoped =
    "round-scoped failure in projection; aborting the round";
inline constexpr std::string_view kPageFailed = "page projection failed; continuing with the rest";

// Called before each write of a page, with its path and the attempt (0,
// then 1 after the file was found changed); tests edit the file here.
using BeforeWrite = std::function<void(std::string_view path, int attempt)>;

// Projects and writes every registered page of the vault in path order.
// Page failures are recorded in `st.page_failures`; a store failure on a
// register, a register that does not decode, a round-scoped error, a spent
// budget and a failed vault-gone check end the leg with the error. Stop
// when the vault went away.
// `sync_file` flushes a written page file before it is moved into place
// (0 or an errno value; several at once, on several threads);
// `sync_filesystem` flushes a whole file system through a descriptor on
// it, for a stretch with many files there (`kernel::fs::StagedFlush`);
// tests make them fail. Unset, the system's flushes; with `sync_file` set
// and `sync_filesystem` unset, every file is flushed by `sync_file`.
Result<leg::LegEnd> run_projection_leg(leg::RoundContext& ctx, leg::RoundState& st,
                                       const BeforeWrite& before_write = {},
                                       const std::function<int(int)>& sync_file = {},
                                       const std::function<int(int)>& sync_filesystem = {});

inline constexpr std::string_view kCheckIncomplete = "the frontier check did not complete";
inline constexpr std::string_view kEvictionSkipped =
    "residency eviction skipped at the round boundary";

// Whether one of the heartbeat's four demand tables names the vault, asked
// in table order; a test that fails counts as no and the next is asked.
bool heartbeat_demands_vault(state::SyncState& state, std::string_view local_id);

// The frontier check when a demand stands, then the round's close-out;
// `replica` (none when the round restored none) is counted as held at the
// closing eviction.
Result<void> run_frontier_leg(leg::RoundContext& ctx, leg::RoundState& st,
                              const db::RegistryReplica* replica);

// The leg as the driver runs it, over the round's own replica.
Result<leg::LegEnd> frontier_leg(leg::RoundContext& ctx, leg::RoundState& st);

inline constexpr std::string_view kAssetApplyFailed =
    "asset register apply failed; continuing with the rest";
inline constexpr std::string_view kAssetRoundScoped =
    "round-scoped failure in the asset lane; aborting the round";
inline constexpr std::string_view kAssetLaneFailed = "asset lane failed; continuing with the rest";
// The failure path of the asset leg's own failures.
inline constexpr std::string_view kAssetsPath = "assets";

// Applies the poll's asset answer (taken from `st`) with its notices, then
// runs the asset lane; success also when the apply or the lane failed
// without ending the round. A poisoned relay client lock, a cursor that
// cannot be read, a notice that cannot be recorded and a round-scoped lane
// failure end the leg.
Result<void> run_asset_leg(leg::RoundContext& ctx, leg::RoundState& st);
// The leg as the driver runs it.
Result<leg::LegEnd> asset_leg(leg::RoundContext& ctx, leg::RoundState& st);

inline constexpr std::string_view kHistoryRoundScoped =
    "round-scoped failure in the history leg; aborting the round";
inline constexpr std::string_view kHistoryFailed = "history leg failed; continuing with the rest";
// The failure path of a history leg that failed alone.
inline constexpr std::string_view kHistoryPath = "history";

inline constexpr std::string_view kBindingBudgetSpent =
    "the history identity pass reached the round budget; the rest follows next round";

// The history leg's identity pass over the vault's page registry, in path
// order: a deleted page's bound history pages are retired at its path; a
// live page's path is claimed for its bound history pages, or a page never
// seen takes the identity every device derives for it (not while
// `behind`: the relay may still deliver the one another device gave it),
// and the history pages living there are bound to it, their keys joined.
// Once the round's time is spent (the relay adapter's `budget_spent`) it
// stops before the next path, logs kBindingBudgetSpent and succeeds with
// what it did recorded; the next round's pass takes up the rest.
Result<void> bind_registry_pages(history_lane::HistoryLaneContext& cx, bool behind);

// Shares the vault's page history in this round; success also when there
// was nothing to do or the leg failed without ending the round.
Result<void> history_leg(leg::RoundContext& ctx, leg::RoundState& st);
// The leg as the driver runs it.
Result<leg::LegEnd> run_history_leg(leg::RoundContext& ctx, leg::RoundState& st);

}  // namespace nolvi::features::sync::drive::run::legs_out
