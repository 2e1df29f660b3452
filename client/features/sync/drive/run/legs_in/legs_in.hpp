#pragma once

// The inbound side of a round. Here: page ingest, which turns what one
// registered page file holds on disk into sync state. The file's bytes
// become own frames against the page's ingestion baseline; a page new to
// sync is seeded first (from its birth bytes when page history has them);
// a page the relay holds and this device has no baseline for takes the
// relay's snapshot as its baseline, with an adopt-over decision when the
// local file differs. A deleted page, a missing file, a pending adoption
// or an open identity question ingest nothing, but the page's hash is
// still recorded for the later legs.
//
//   leg::IngestScratch scratch;
//   if (auto r = legs_in::ingest_page(ctx, st, "notes/a.md", scratch); !r) return r;  // round over
//   st.ingest.at(page).content_hash ...
//
// A failure that concerns only the page is logged, recorded as a page
// failure with the path skipped for the rest of the round, and absorbed;
// a failure of the whole round (`drive::leg::is_round_scoped`) is returned.
// Runs on the sync worker thread and holds the vault's resident page map
// for the whole page, the relay client only around the targeted fetch.
//
// Also here: the registry window (the registry stream's frames, fetched
// whole across the relay's continuations and accepted in one call), the
// stop when none of them opens under the vault's key, and the sweep, which
// walks the relay's whole view of the vault in steps and leaves the
// registry's follow-up and the replica's reconciliation to the leg:
//
//   auto report = legs_in::fetch_registry_window(relay.scope(), db, vault, key, local, replica);
//   if (report->unreadable) return legs_in::unreadable_key_stop(state, local, vault, client);
//
//   auto swept = legs_in::run_sweep(ctx, st, relay, replica, residency, pages);
//   auto end = legs_in::close_sweep(ctx, relay, replica, *swept, leg_report, round_report);
//
// These run inside the inbound leg, which holds the resident page map and
// the relay client for its whole length.
//
// Before the replica is restored, the round ingests every registered page
// that preparation did not set aside, and stops quietly when the vault is
// replaced under it:
//
//   auto stop = legs_in::ingest_registered_pages(ctx, st, st.scratch);  // true: stop
//
// The inbound leg itself: the poll (or the window), the sweep when due,
// then the tail; the driver calls it after the replica is restored:
//
//   auto stop = legs_in::run_inbound(ctx, st, *st.replica, st.cursor == 0);  // true: stop
//
// After the inbound leg, the pages that still wait for a first ingest or
// an onboarding decision:
//
//   auto stop = legs_in::run_new_and_declined_pages(ctx, st, replica);  // true: stop
//
// After the poll (and the sweep and registry reconciliation when due), the
// leg's tail settles what the register intake left, queues the durable
// failures for repair or onboarding, checks that the vault folder is still
// the vault, converges contest losers, applies the round's page effects
// and gives the page files found without an identity a fresh one:
//
//   legs_in::TailContext tc{relay, replica, leg_report, round_report, journaled, cursor == 0};
//   auto stop = legs_in::run_tail(ctx, st, tc);

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>

#include "client/error/command_error.hpp"
#include "client/features/sync/drive/exchange/exchange.hpp"
#include "client/features/sync/drive/leg/leg.hpp"
#include "client/features/sync/drive/page/page.hpp"
#include "client/features/sync/drive/registry/registry.hpp"
#include "client/features/sync/relay_client/round_relay.hpp"
#include "client/kernel/fs/vault_path.hpp"

namespace nolvi::features::sync::drive::run::legs_in {

inline constexpr std::string_view kLegsInTarget =
    "nolvi_client_lib::features::sync::drive::run::legs_in";
inline constexpr std::string_view kRoundScopedIngest =
    "round-scoped failure in ingest; aborting the round";
inline constexpr std::string_view kPageIngestFailed =
    "page ingest failed; continuing with the rest";

// The request deadline of the targeted fetch of a page without a baseline.
inline constexpr std::chrono::seconds kTargetedFetchLimit{120};

// Ingests the page at `path`: records its IngestRecord in `st.ingest` and
// its hash in `scratch` (not for a deleted page), or nothing for a path
// without a page id. Success covers an absorbed page failure. `stats`, the
// vault's folders opened once for a pass over many pages, lets a file
// whose entry shows its settled stamp go unopened. `births`, the births
// read ahead for the pages a pass is about to ingest, spares a page new to
// sync the read of its own.
Result<void> ingest_page(leg::RoundContext& ctx, leg::RoundState& st, std::string_view path,
                         leg::IngestScratch& scratch, kernel::fs::EntryStats* stats = nullptr,
                         page::BirthsAhead* births = nullptr);

// Whether the register stored at the page's path is a tombstone; no path
// or no register is not. A register that does not decode is "corrupt
// local register for {path}: {error}".
Result<bool> page_register_tombstoned(db::SyncDb& db, std::string_view local_id,
                                      const db::PageId& page);

// Whether the page has a stored baseline, its bytes left unread: one that
// does not decode fails the page where its bytes are read (the restore of
// its replica, its ingest), not the poll that asks; a page the relay names
// only by its snapshot is then left as a page this device already holds.
Result<bool> has_baseline(db::SyncDb& db, std::string_view local_id, const db::PageId& page);

// Where a page stands against the relay's summary of it. `OwnAhead`: the
// relay holds every other device's frames as this device does, and of this
// device's own log exactly a prefix that covers what it confirmed
// (`confirmed`); the rest are own frames not pushed yet, which the push leg
// sends, so there is nothing to catch up on. Anything else that differs
// (another device's frames on one side only, an own log that forks from
// the relay's, or one the relay holds less of than it confirmed) is
// `Behind`.
enum class Standing : std::uint8_t { InStep, OwnAhead, Behind };
Standing page_standing(const relay_client::Summary& relay, const sync_protocol::Forest& forest,
                       sync_engine::ActorId own, std::uint64_t confirmed);

// Re-ships this device's own frames of a resident page from what the
// relay holds of them (`served`, empty for a page the relay does not
// know): lowers the page's re-ship floor to the relay's count when that is
// below it (stored as well), and queues every stored own frame above the
// floor that is not pending yet, keeping the pending frames in seq order.
// A stored frame that does not decode is "corrupt stored frame: {error}".
Result<void> reship_own_frames(replica::PageReplica& replica, db::SyncDb& db,
                               std::string_view vault_id,
                               const relay_client::VersionVector& served);

using HistoryKeys = std::set<std::pair<std::uint64_t, std::uint64_t>>;

inline constexpr std::string_view kUnreadableVault = "relay vault unreadable under the current key";
inline constexpr std::string_view kNoSnapshot =
    "could not snapshot this device's shared history; the sweep skips the history plane";
inline constexpr std::string_view kLegsOutTarget =
    "nolvi_client_lib::features::sync::drive::run::legs_out";

// Called between two window requests; an error ends the window.
using BetweenRequests = std::function<Result<void>()>;

// The registry stream's frames the relay holds beyond the replica's "have"
// (the other actors' counts and this device's own seqs), fetched in as
// many targeted requests as the relay's continuations ask for, then
// accepted together. Any failure, a continuation not after the one before
// ("the relay's registry window did not advance at (actor, seq)") among
// them, leaves every frame unapplied.
Result<registry::IntakeReport> fetch_registry_window(const relay_client::RelayScope& relay,
                                                     db::SyncDb& db, const db::VaultId& vault,
                                                     const sync_protocol::Key& key,
                                                     std::string_view local_id,
                                                     db::RegistryReplica& replica,
                                                     const BetweenRequests& between = {});

// The round's elapsed-budget check without a boundary's other work, for
// use inside a leg's hold of the resident map and the relay client.
Result<void> check_round_time(leg::RoundContext& ctx);

// No served registry frame opened: records the key-refused verdict, offers
// a rejoin when the relay names a successor (once a generation), warns
// kUnreadableVault and stops the round. Only a poisoned state lock fails.
Result<leg::LegEnd> unreadable_key_stop(state::SyncState& state, std::string_view local_id,
                                        const db::VaultId& vault, relay_client::RelayClient& relay);

// The registers of the replica the local registry does not hold as they
// are, handed to the register application: a page without a registered
// path always, one whose stored register differs in any field.
Result<registry::IntakeReport> reconcile_replica_registers(db::RegistryReplica& replica,
                                                           db::SyncDb& db,
                                                           std::string_view local_id,
                                                           const sync_protocol::Key& key);

// What a sweep leaves for its close.
struct SweepOutcome {
  // The registry's summary on the relay differs from the replica's, or
  // the relay showed none while the replica holds frames.
  bool registry_behind = false;
  // The relay's version vector of the registry stream (empty when the
  // sweep saw no registry result).
  relay_client::VersionVector registry_server_vv;
};

// Walks the relay's pages, its asset register (and, with a history
// snapshot, its history keys) from "sweep_start" to the last
// "sweep_continue": marks what is behind, unknown to the relay, or without
// a baseline in `st`'s sets, re-ships own frames the relay lacks, applies
// the served asset registers to the vault's files and sets the asset
// cursor to the register's capture once its walk ends, raises the change
// cursor to the sweep's capture and records the history keys the relay
// holds. Every answer that lacks a part, a walk cursor that does not
// advance and a failed register apply end it.
Result<SweepOutcome> run_sweep(leg::RoundContext& ctx, leg::RoundState& st,
                               relay_client::RoundRelay& relay, db::RegistryReplica& replica,
                               const exchange::ResidencyPair& residency, state::PageMap& pages);

// After a sweep: the registry follow-up when it found the registry
// behind (the window, then this device's frames the relay lacks pushed
// into `round_report`), then the replica's reconciliation into
// `leg_report` and the vault marked registry-settled. Stop when the
// window's frames do not open under the key.
Result<leg::LegEnd> close_sweep(leg::RoundContext& ctx, relay_client::RoundRelay& relay,
                                db::RegistryReplica& replica, const SweepOutcome& swept,
                                registry::IntakeReport& leg_report,
                                registry::IntakeReport& round_report);

// Ingests every registered path (in path order) not in `st.skipped_paths`,
// checking the round's elapsed budget and the vault after each page. True
// (with the progress cleared and "vault lineage replaced mid-round") when
// the vault went or was replaced; an ingest, budget or store error ends it.
Result<bool> ingest_registered_pages(leg::RoundContext& ctx, leg::RoundState& st,
                                     leg::IngestScratch& scratch);

// The same as the driver runs it, over the round's scratch map.
Result<leg::LegEnd> ingest_registered_leg(leg::RoundContext& ctx, leg::RoundState& st);

inline constexpr std::string_view kLoserConvergeFailed =
    "could not converge a contest loser; retrying next round";
inline constexpr std::string_view kRegistrationFailed = "new page registration failed; skipped";

// What the inbound leg's tail works with besides the round.
struct TailContext {
  relay_client::RoundRelay& relay;
  db::RegistryReplica& replica;
  // What this leg's register intake left: superseded local deletes,
  // refusal texts, refused registers, displacements, journaled frames.
  registry::IntakeReport& leg;
  // The round's report: registry news the page effects meet, which the
  // late-effects pass works off.
  registry::IntakeReport& round_report;
  // Seqs of the round's own registry frames still to reach the relay.
  std::vector<std::uint64_t>& journaled;
  // The leg took the whole registry window rather than polling.
  bool cursor_is_zero = false;
  // The vault's resident page map when the caller holds it, as the page
  // effects take it.
  state::PageMap* pages = nullptr;
  exchange::ResidencyPair pair{};
};

// The tail, in order: the vault's verdict flags cleared; superseded local
// deletes noted (kind 1) unless the leg took the window; refusal texts as
// "(registry)" records; each durable failure queued for repair (with a
// baseline) or onboarding (without); the vault folder checked through the
// round's witness probe; contest losers converged (a failure is only
// logged); the page effects applied (on their failure the late-effects
// pass still runs before the error ends the leg); the page files without
// a page id registered, a failing one recorded and skipped. False on
// success; every other error ends the leg.
Result<bool> run_tail(leg::RoundContext& ctx, leg::RoundState& st, TailContext& tc);

// The page effects over the leg's displacements, then the leg's refused
// registers applied again while each pass applies some of them, each
// pass's news settled as the tail settles the leg's and its effects
// applied. Own registry frames journaled on the way land on `tc.journaled`.
Result<void> apply_page_effects(leg::RoundContext& ctx, leg::RoundState& st, TailContext& tc);

// Stores the fresh live register of a page just given its id at `path`,
// by this device, now.
Result<void> register_new_page(leg::RoundContext& ctx, std::string_view path,
                               const db::PageId& page);

inline constexpr std::string_view kPageReadFailed = "page read failed; continuing with the rest";

// After the inbound leg: ingests the pages it registered as new (checking
// the budget and the vault after each; true when the vault went), brings
// back the declined pages whose register is live again and the registered
// pages without a baseline (nor a decline or an adoption) whose file the
// round found missing, then walks the onboard set: a tombstoned page is declined (durably), one
// with a baseline goes to repair, one with a readable local file is ingested (which takes the
// relay's snapshot as its baseline); the rest wait. An unreadable file is warned about, skipped and
// recorded as a page failure; every other error ends the step.
Result<bool> run_new_and_declined_pages(leg::RoundContext& ctx, leg::RoundState& st,
                                        const db::RegistryReplica& replica);

// The same as the driver runs it, over the round's restored replica.
Result<leg::LegEnd> new_and_declined_leg(leg::RoundContext& ctx, leg::RoundState& st);

inline constexpr std::string_view kPollTarget =
    "nolvi_client_lib::features::sync::drive::batch_round::poll";
inline constexpr std::string_view kHistoryCursorUnread =
    "could not read the history cursor; history waits a round";
inline constexpr std::string_view kWindowDrainFailed =
    "the truncated registry window's drain failed; this poll commits what it read and the "
    "remainder waits for the next registry change or the sweep";

// The inbound leg, holding the vault's resident page map and the relay
// client throughout: with a change cursor of 0 the registry window,
// otherwise one poll (pending reports, then a few probes of pages with a
// baseline and no registry row, in rotation; only the first slice goes)
// whose answer lands in one transaction; then the sweep when due (asked
// for, after the window, or after "cursor_over_advanced", which sets the
// cursor back to 0) and the tail. True: the round stops quietly (the
// registry does not open under the key, or the vault went).
Result<bool> run_inbound(leg::RoundContext& ctx, leg::RoundState& st, db::RegistryReplica& replica,
                         bool cursor_is_zero);

// The same as the driver runs it, over the round's restored replica and
// the cursor as the round found it.
Result<leg::LegEnd> inbound_leg(leg::RoundContext& ctx, leg::RoundState& st);

// The poll's report items, one a pending report, in the given order.
std::vector<relay_client::PageRequest> poll_items_from_reports(
    const std::vector<std::pair<db::PageId, relay_client::VersionVector>>& reports);

// `pages` (ascending) started at the first page above `after`, wrapping
// round; unchanged without a cursor.
std::vector<db::PageId> rotate_after(std::vector<db::PageId> pages,
                                     const std::optional<db::PageId>& after);

// Appends a probe item (a page without a report) for each page.
void append_probe_items(std::vector<relay_client::PageRequest>& items,
                        const std::vector<db::PageId>& probes);

// Whether some actor's seq in the relay's vector is above the device's
// (an actor the device lacks counts 0).
bool served_goes_beyond(const relay_client::VersionVector& relay,
                        const relay_client::VersionVector& device);

// Whether the page holds, with the downloaded frames, everything the
// relay's vector names: never when the relay counts an own seq this device
// has not minted, nor when another actor's frames leave a gap after what
// the page holds (they would be held back, not applied).
bool downloads_cover_served(const replica::PageReplica& replica,
                            const relay_client::VersionVector& relay,
                            std::span<const sync_protocol::Envelope> frames);

// Applies the downloaded frames in order; the frames applied (to store)
// and the page's new frontier. The first failure ends it.
Result<db::ReceivedPage> apply_downloaded_frames(replica::PageReplica& replica,
                                                 const sync_protocol::Key& key,
                                                 std::span<const sync_protocol::Envelope> frames);

// Adds the listed keys to the set of history keys the relay holds.
void note_relay_history_keys(HistoryKeys& held,
                             std::span<const relay_client::HistoryCoordinate> listed);

}  // namespace nolvi::features::sync::drive::run::legs_in
